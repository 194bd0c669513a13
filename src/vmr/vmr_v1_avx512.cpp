// Version-1 block decoder for AVX-512 with VBMI: four groups of eight differences, 32 samples,
// per 512-bit vector.
//
// Groups start on byte boundaries and a group of width w takes w bytes, so two neighbouring
// groups lie within 32 bytes of the first one's start. One vector takes two such pairs, each
// loaded into its own 256-bit half. The controls of a pair come from a table indexed by its two
// widths: a byte permute that puts, for every four differences, the eight bytes they lie in
// into one 64-bit lane in reversed order (so the lane holds them as a big-endian number); a
// multishift that takes from that lane, for every 16-bit lane, the 16 bits whose top is the
// difference's first bit; and the arithmetic right shift by 16 - w that sign-extends it. Four
// differences of width w starting at bit 4w of a group never span more than 64 bits, so one
// 64-bit lane always holds them. Lanes of width-0 groups take their bytes from a zero vector.
//
// A block's run table becomes one width per group before its groups are unpacked. Blocks of
// many runs (real signals have about 60 runs in 128 groups) find every group's run by a
// branchless binary search among the runs' ends, which costs the same whatever the number of
// runs and never stores the widths to memory; blocks of few runs store each run's width.
//
// The running sum adds within 64-bit lanes by shifts, within 128-bit lanes by one byte
// shuffle, and across the four 128-bit lanes by two lane shifts of the lanes' totals; the
// vector's total is found apart from the carry, so the carry from one vector to the next is
// one add.
//
// Every function carries its own target attribute: the library runs on any x86-64 and calls
// these only where the processor has the instructions (vmr_v1_paths.h).
#include "vmr/vmr_v1_paths.h"

// g++ 12 warns that the AVX-512 intrinsics' own unused pass-through operand may be used
// uninitialised wherever they are inlined into a function with a target attribute (fixed in
// g++ 13); the operand is never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace OrvanecAPI {

namespace {

#define VMR_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,bmi2")))
#define VMR_AVX512 VMR_AVX512_TARGET __attribute__((always_inline)) inline

// Controls of two neighbouring groups of widths a and b (a's w bytes first, b's after them),
// for the 16 lanes of 16 bits of one 256-bit half.
struct alignas(32) pair_controls {
    std::uint8_t gather[32];      // source byte of every byte; 0x40 and above: zero
    std::uint8_t extract[32];     // multishift: first bit, within its 64-bit lane, of every byte
    std::uint16_t shift[16];      // 16 - w
    std::uint8_t gather_high[32]; // gather for the pair in a vector's high half (+32)
};
static_assert(sizeof(pair_controls) == 128);

constexpr pair_controls make_pair_controls(unsigned a, unsigned b) {
    pair_controls t{};
    // 64-bit lane q of the half holds differences 4 (q % 2) to 4 (q % 2) + 3 of group q / 2.
    for (unsigned q = 0; q < 4; ++q) {
        const unsigned w = q < 2 ? a : b;
        const unsigned base = q < 2 ? 0 : a;
        const unsigned first = 4 * (q % 2) * w; // first bit of the lane's four differences
        const unsigned byte = first >> 3;
        const unsigned skip = first & 7;
        for (unsigned k = 0; k < 8; ++k) {
            t.gather[8 * q + k] = static_cast<std::uint8_t>(w == 0 ? 0x40 : base + byte + 7 - k);
            t.gather_high[8 * q + k] =
                static_cast<std::uint8_t>(w == 0 ? 0x40 : 0x20 + base + byte + 7 - k);
        }
        for (unsigned j = 0; j < 4; ++j) {
            // Difference j's first bit is bit 63 - skip - j w of the lane; the 16 bits below
            // and including it start at bit 48 - skip - j w (below 0 only for w >= 15, where
            // the wrapped-in low bits are shifted out).
            const int low = 48 - static_cast<int>(skip) - static_cast<int>(j * w);
            t.extract[8 * q + 2 * j] = static_cast<std::uint8_t>(low & 63);
            t.extract[8 * q + 2 * j + 1] = static_cast<std::uint8_t>((low + 8) & 63);
            t.shift[4 * q + j] = static_cast<std::uint16_t>(w == 0 ? 0 : 16 - w);
        }
    }
    return t;
}

constexpr unsigned widths_count = 17; // 0 to 16

using pair_table = std::array<pair_controls, widths_count * widths_count>;

constexpr pair_table make_pair_table() {
    pair_table all{};
    for (unsigned a = 0; a < widths_count; ++a) {
        for (unsigned b = 0; b < widths_count; ++b) {
            all[a * widths_count + b] = make_pair_controls(a, b);
        }
    }
    return all;
}

alignas(64) constexpr pair_table pairs = make_pair_table();

// Byte shuffles within 128-bit lanes: the last 16-bit lane of the low 64 bits into the four
// lanes of the high 64 bits (zero elsewhere), and the last 16-bit lane into all eight.
struct alignas(64) lane_shuffles {
    std::uint8_t spread_low[64];
    std::uint8_t last[64];
};

constexpr lane_shuffles make_lane_shuffles() {
    lane_shuffles s{};
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned in_lane = i % 16;
        s.spread_low[i] = static_cast<std::uint8_t>(in_lane < 8 ? 0x80 : 6 + in_lane % 2);
        s.last[i] = static_cast<std::uint8_t>(14 + in_lane % 2);
    }
    return s;
}

constexpr lane_shuffles shuffles = make_lane_shuffles();

// Sixteen copies of each width; any width above 16 stands as 17, which the check refuses.
using width_fills = std::array<std::array<std::uint8_t, 16>, widths_count + 1>;

constexpr width_fills make_fills() {
    width_fills f{};
    for (unsigned w = 0; w <= widths_count; ++w) {
        for (auto& b : f[w]) {
            b = static_cast<std::uint8_t>(w);
        }
    }
    return f;
}

alignas(16) constexpr width_fills fills = make_fills();

struct alignas(64) byte_positions {
    std::uint8_t iota[64]; // 0 to 63
};

constexpr byte_positions make_byte_positions() {
    byte_positions b{};
    for (unsigned i = 0; i < 64; ++i) {
        b.iota[i] = static_cast<std::uint8_t>(i);
    }
    return b;
}

constexpr byte_positions bytes_up = make_byte_positions();

// The 64 bytes of a table of `size` bytes from `from` on, zero past its end.
VMR_AVX512 __m512i load_part(const std::uint8_t* table, unsigned size, unsigned from) {
    const unsigned left = size > from ? size - from : 0;
    return _mm512_maskz_loadu_epi8(left >= 64 ? ~0ull : _bzhi_u64(~0ull, left), table + from);
}

// Running sum of the 64 bytes of x (modulo 256): six shifts by 1 to 32 bytes.
VMR_AVX512 __m512i bytes_running_sum(__m512i x) {
    const __m512i iota = _mm512_load_si512(bytes_up.iota);
    for (int k = 1; k < 64; k *= 2) {
        const __m512i from = _mm512_sub_epi8(iota, _mm512_set1_epi8(static_cast<char>(k)));
        x = _mm512_add_epi8(x, _mm512_maskz_permutexvar_epi8(~0ull << k, from, x));
    }
    return x;
}

// Running sum of the 32 lanes of x from zero; total gets the sum of all 32 in every lane.
VMR_AVX512 __m512i sum_within(__m512i x, __m512i& total) {
    const __m512i zero = _mm512_setzero_si512();
    x = _mm512_add_epi16(x, _mm512_slli_epi64(x, 16));
    x = _mm512_add_epi16(x, _mm512_slli_epi64(x, 32));
    x = _mm512_add_epi16(x, _mm512_shuffle_epi8(x, _mm512_load_si512(shuffles.spread_low)));
    // Each 128-bit lane's total in all its lanes, then the totals summed up across lanes.
    const __m512i t = _mm512_shuffle_epi8(x, _mm512_load_si512(shuffles.last));
    const __m512i t1 = _mm512_add_epi16(t, _mm512_alignr_epi64(t, zero, 6));
    const __m512i t2 = _mm512_add_epi16(t1, _mm512_alignr_epi64(t1, zero, 4));
    total = _mm512_shuffle_i64x2(t2, t2, 0xFF);
    // Keeps the compiler from moving the carry into the shuffle above, which would put the
    // shuffle on the chain from one vector's carry to the next.
    __asm__("" : "+v"(total));
    return _mm512_add_epi16(x, _mm512_sub_epi16(t2, t));
}

VMR_AVX512 __m512i join(__m256i low, __m256i high) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// Two 32-byte rows, the first in the low half: a load and a masked broadcast load, which
// takes no shuffle unit.
VMR_AVX512 __m512i join_rows(const void* low, const void* high) {
    return _mm512_mask_broadcast_i64x4(
        _mm512_castsi256_si512(_mm256_load_si256(static_cast<const __m256i*>(low))), 0xF0,
        _mm256_load_si256(static_cast<const __m256i*>(high)));
}

VMR_AVX512 __m256i load256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// The 32 differences of two pairs whose bytes are in the two halves of source.
VMR_AVX512 __m512i unpack_quad(__m512i source, const pair_controls& a, const pair_controls& b) {
    // The second pair's bytes are in the high half: its source indices are 32 up.
    const __m512i gather = join_rows(a.gather, b.gather_high);
    __m512i v = _mm512_permutex2var_epi8(source, gather, _mm512_setzero_si512());
    v = _mm512_multishift_epi64_epi8(join_rows(a.extract, b.extract), v);
    return _mm512_srav_epi16(v, join_rows(a.shift, b.shift));
}

// Up to 32 bytes at p, none at or past limit.
VMR_AVX512 __m256i load_before(const std::uint8_t* p, const std::uint8_t* limit) {
    const auto room = static_cast<unsigned>(std::min<std::size_t>(32, limit - p));
    return _mm512_castsi512_si256(_mm512_maskz_loadu_epi8(_bzhi_u32(0xFFFFFFFFu, room), p));
}

// Group widths of a block whose run table has `runs` entries (at most `groups`) by a binary
// search of each group's run among the runs' ends: a fixed cost, whatever the number of runs.
// False when the counts do not add up to the groups or a width is above 16.
VMR_AVX512 bool widths_by_search(const std::uint8_t* block, unsigned runs, unsigned groups,
                                 __m512i& w0, __m512i& w1) {
    // The run table: counts less one in the even bytes, widths in the odd ones; runs 0-63
    // from its first 128 bytes, runs 64-127 from the next 128.
    const std::uint8_t* table_bytes = block + 3;
    const unsigned table_size = 2 * runs;
    const __m512i t0 = load_part(table_bytes, table_size, 0);
    const __m512i t1 = load_part(table_bytes, table_size, 64);
    const __m512i t2 = load_part(table_bytes, table_size, 128);
    const __m512i t3 = load_part(table_bytes, table_size, 192);
    const __m512i iota = _mm512_load_si512(bytes_up.iota);
    const __m512i even = _mm512_add_epi8(iota, iota);
    const __m512i odd = _mm512_add_epi8(even, _mm512_set1_epi8(1));
    const __m512i less_lo = _mm512_permutex2var_epi8(t0, even, t1);
    const __m512i less_hi = _mm512_permutex2var_epi8(t2, even, t3);
    const __m512i run_w_lo = _mm512_permutex2var_epi8(t0, odd, t1);
    const __m512i run_w_hi = _mm512_permutex2var_epi8(t2, odd, t3);
    const __m512i zero = _mm512_setzero_si512();
    // The counts must add up to the groups; then each is at most 128 and their running sums
    // fit a byte.
    const auto total = static_cast<unsigned>(_mm512_reduce_add_epi64(_mm512_add_epi64(
                           _mm512_sad_epu8(less_lo, zero), _mm512_sad_epu8(less_hi, zero)))) +
                       runs;
    if (total != groups) {
        return false;
    }
    const __mmask64 runs_lo = runs >= 64 ? ~0ull : _bzhi_u64(~0ull, runs);
    const __mmask64 runs_hi = runs > 64 ? _bzhi_u64(~0ull, runs - 64) : 0;
    const __m512i most = _mm512_set1_epi8(16);
    if ((_mm512_mask_cmpgt_epu8_mask(runs_lo, run_w_lo, most) |
         _mm512_mask_cmpgt_epu8_mask(runs_hi, run_w_hi, most)) != 0) {
        return false;
    }
    // End of every run (its last group + 1); 255 past the last run.
    const __m512i one = _mm512_set1_epi8(1);
    const __m512i end_lo = _mm512_mask_blend_epi8(runs_lo, _mm512_set1_epi8(-1),
                                                  bytes_running_sum(_mm512_add_epi8(less_lo, one)));
    const __m512i end_hi = _mm512_mask_blend_epi8(
        runs_hi, _mm512_set1_epi8(-1),
        _mm512_add_epi8(bytes_running_sum(_mm512_maskz_add_epi8(runs_hi, less_hi, one)),
                        _mm512_permutexvar_epi8(_mm512_set1_epi8(63), end_lo)));
    // Run of every group: the number of runs that end at or before it, by a branchless
    // binary search over the ends (runs 0-63 end at 64 at the latest, so groups 0-63 need only
    // those).
    const __m512i g_lo = iota;
    const __m512i g_hi = _mm512_add_epi8(iota, _mm512_set1_epi8(64));
    __m512i run_lo = zero;
    __m512i run_hi = zero;
    {
        const __m512i probe = _mm512_permutex2var_epi8(end_lo, _mm512_set1_epi8(63), end_hi);
        run_hi =
            _mm512_mask_mov_epi8(run_hi, _mm512_cmple_epu8_mask(probe, g_hi), _mm512_set1_epi8(64));
    }
    for (int step = 32; step >= 1; step /= 2) {
        const __m512i s = _mm512_set1_epi8(static_cast<char>(step));
        const __m512i s1 = _mm512_set1_epi8(static_cast<char>(step - 1));
        const __m512i probe_lo = _mm512_permutexvar_epi8(_mm512_add_epi8(run_lo, s1), end_lo);
        run_lo = _mm512_mask_add_epi8(run_lo, _mm512_cmple_epu8_mask(probe_lo, g_lo), run_lo, s);
        const __m512i probe_hi =
            _mm512_permutex2var_epi8(end_lo, _mm512_add_epi8(run_hi, s1), end_hi);
        run_hi = _mm512_mask_add_epi8(run_hi, _mm512_cmple_epu8_mask(probe_hi, g_hi), run_hi, s);
    }
    const __mmask64 first_half = groups >= 64 ? ~0ull : _bzhi_u64(~0ull, groups);
    const __mmask64 second_half = groups > 64 ? _bzhi_u64(~0ull, groups - 64) : 0;
    w0 = _mm512_maskz_permutex2var_epi8(first_half, run_w_lo, run_lo, run_w_hi);
    w1 = _mm512_maskz_permutex2var_epi8(second_half, run_w_lo, run_hi, run_w_hi);
    return true;
}

// The same by storing each run's width over the next 16 groups (the next run overwrites from
// its own first group on; longer runs store more): cheaper for blocks of few runs.
VMR_AVX512 bool widths_by_stores(const std::uint8_t* block, unsigned runs, unsigned groups,
                                 __m512i& w0, __m512i& w1) {
    alignas(64) std::uint8_t widths[128 + 16];
    unsigned covered = 0;
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned count = block[3 + 2 * r] + 1u;
        if (count > groups - covered) {
            return false;
        }
        const __m128i fill = _mm_load_si128(reinterpret_cast<const __m128i*>(
            fills[std::min<unsigned>(block[4 + 2 * r], 17)].data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(widths + covered), fill);
        for (unsigned k = 16; k < count; k += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(widths + covered + k), fill);
        }
        covered += count;
    }
    if (covered != groups) {
        return false;
    }
    const __mmask64 first_half = groups >= 64 ? ~0ull : _bzhi_u64(~0ull, groups);
    const __mmask64 second_half = groups > 64 ? _bzhi_u64(~0ull, groups - 64) : 0;
    w0 = _mm512_maskz_loadu_epi8(first_half, widths);
    w1 = _mm512_maskz_loadu_epi8(second_half, widths + 64);
    const __m512i most = _mm512_set1_epi8(16);
    return (_mm512_cmpgt_epu8_mask(w0, most) | _mm512_cmpgt_epu8_mask(w1, most)) == 0;
}

// Blocks of up to this many runs take widths_by_stores, the others widths_by_search.
constexpr unsigned few_runs = 32;

} // namespace

VMR_AVX512_TARGET bool vmr_v1_decode_groups_avx512(const std::uint8_t* block, std::size_t size,
                                                   const std::uint8_t* limit, std::int16_t* out,
                                                   std::uint32_t m) {
    const unsigned runs = block[2] + 1u;
    const std::size_t header = 3 + 2 * static_cast<std::size_t>(runs);
    if (header > size) {
        return false;
    }
    const unsigned groups = (m + 6) / 8;
    if (runs > groups) {
        return false; // every run holds a group at least
    }
    __m512i w0;
    __m512i w1;
    if (!(runs <= few_runs ? widths_by_stores(block, runs, groups, w0, w1)
                           : widths_by_search(block, runs, groups, w0, w1))) {
        return false;
    }
    // The widths' sum is the data's size.
    const __m512i zero = _mm512_setzero_si512();
    const auto data = static_cast<std::size_t>(
        _mm512_reduce_add_epi64(_mm512_sad_epu8(_mm512_add_epi8(w0, w1), zero)));
    if (header + data != size) {
        return false;
    }
    // Per pair of groups: the byte offset of its controls in the table, and its bytes.
    alignas(64) std::uint16_t control[64];
    alignas(64) std::uint16_t bytes[64];
    // a 17 + b: the first group's width in the low byte of each pair.
    const __m512i index = _mm512_set1_epi16(static_cast<short>(1 << 8 | widths_count));
    const __m512i entry = _mm512_set1_epi16(static_cast<short>(sizeof(pair_controls)));
    const __m512i ones = _mm512_set1_epi16(0x0101);
    _mm512_store_si512(control, _mm512_mullo_epi16(_mm512_maddubs_epi16(w0, index), entry));
    _mm512_store_si512(control + 32, _mm512_mullo_epi16(_mm512_maddubs_epi16(w1, index), entry));
    _mm512_store_si512(bytes, _mm512_maddubs_epi16(w0, ones));
    _mm512_store_si512(bytes + 32, _mm512_maddubs_epi16(w1, ones));

    const auto* table = reinterpret_cast<const std::uint8_t*>(pairs.data());
    const std::uint8_t* p = block + header;
    const std::uint32_t diffs = m - 1;
    const unsigned quads = (diffs + 31) / 32;
    std::int16_t* o = out + 1;
    __m512i carry = _mm512_set1_epi16(out[0]);
    for (unsigned q = 0; q < quads; ++q) {
        const auto& a = *reinterpret_cast<const pair_controls*>(table + control[2 * q]);
        const auto& b = *reinterpret_cast<const pair_controls*>(table + control[2 * q + 1]);
        const std::uint8_t* second = p + bytes[2 * q];
        __m512i source;
        if (static_cast<std::size_t>(limit - second) >= 32) {
            source = _mm512_mask_broadcast_i64x4(_mm512_castsi256_si512(load256(p)), 0xF0,
                                                 load256(second));
        } else {
            source = join(load_before(p, limit), load_before(second, limit));
        }
        p = second + bytes[2 * q + 1];
        __m512i total;
        const __m512i v = _mm512_add_epi16(sum_within(unpack_quad(source, a, b), total), carry);
        carry = _mm512_add_epi16(carry, total);
        if (q + 1 < quads) {
            _mm512_storeu_si512(o, v);
        } else {
            _mm512_mask_storeu_epi16(o, _bzhi_u32(0xFFFFFFFFu, diffs - 32 * q), v);
        }
        o += 32;
    }
    return true;
}

VMR_AVX512_TARGET void vmr_v1_running_sum_avx512(const std::int16_t* d, std::size_t n,
                                                 std::int16_t start, std::int16_t* out) {
    __m512i carry = _mm512_set1_epi16(start);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m512i total;
        const __m512i v = _mm512_add_epi16(sum_within(_mm512_loadu_si512(d + i), total), carry);
        carry = _mm512_add_epi16(carry, total);
        _mm512_storeu_si512(out + i, v);
    }
    if (i < n) {
        const __mmask32 rest = _bzhi_u32(0xFFFFFFFFu, static_cast<unsigned>(n - i));
        __m512i total;
        const __m512i v =
            _mm512_add_epi16(sum_within(_mm512_maskz_loadu_epi16(rest, d + i), total), carry);
        _mm512_mask_storeu_epi16(out + i, rest, v);
    }
}

} // namespace OrvanecAPI
