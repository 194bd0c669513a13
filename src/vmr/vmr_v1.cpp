#include "vmr/vmr_v1.h"

#include "vmr/vmr_simd.h"
#include "vmr/vmr_v1_paths.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <immintrin.h>
#include <thread>
#include <utility>

namespace OrvanecAPI {

namespace {

__extension__ typedef unsigned __int128 u128;

inline unsigned bit_length(std::uint32_t x) {
    return x == 0 ? 0u : 32u - static_cast<unsigned>(__builtin_clz(x));
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

// Bytes a group decoder reads from the start of a group of width W: the 4-byte window of
// the last difference.
constexpr std::size_t group_read_span(unsigned w) { return ((7 * w) >> 3) + 4; }

// Eight differences of width W from p, added to prev; writes eight samples.
template <unsigned W>
inline void unpack_group(const std::uint8_t* p, std::int16_t* out, std::uint16_t& prev) {
    std::uint16_t s = prev;
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned bit = j * W;
        const std::uint32_t window = load_be32(p + (bit >> 3)) << (bit & 7);
        s = static_cast<std::uint16_t>(s + (static_cast<std::int32_t>(window) >> (32 - W)));
        out[j] = static_cast<std::int16_t>(s);
    }
    prev = s;
}

// count (<= 8) differences of width w from a group whose bytes may end at `end`.
inline void unpack_group_tail(const std::uint8_t* p, const std::uint8_t* end, unsigned w,
                              unsigned count, std::int16_t* out, std::uint16_t& prev) {
    std::uint8_t tmp[24] = {};
    std::memcpy(tmp, p, std::min<std::size_t>(w, static_cast<std::size_t>(end - p)));
    std::uint16_t s = prev;
    for (unsigned j = 0; j < count; ++j) {
        const unsigned bit = j * w;
        const std::uint32_t window = load_be32(tmp + (bit >> 3)) << (bit & 7);
        s = static_cast<std::uint16_t>(s + (static_cast<std::int32_t>(window) >> (32 - w)));
        out[j] = static_cast<std::int16_t>(s);
    }
    prev = s;
}

// One run of `groups` groups of width W; `left` differences remain in the block.
template <unsigned W>
void unpack_run(const std::uint8_t*& p, const std::uint8_t* end, unsigned groups,
                std::uint32_t& left, std::int16_t*& out, std::uint16_t& prev) {
    for (unsigned g = 0; g < groups; ++g) {
        if (left >= 8 && static_cast<std::size_t>(end - p) >= group_read_span(W)) {
            unpack_group<W>(p, out, prev);
            out += 8;
            left -= 8;
        } else {
            const unsigned count = std::min<std::uint32_t>(left, 8);
            unpack_group_tail(p, end, W, count, out, prev);
            out += count;
            left -= count;
        }
        p += W;
    }
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Packs eight differences at w bits each, most significant bit first, into w bytes at p.
// Writes 16 bytes (none for w = 0); those past the w bytes are zero and are overwritten by
// what follows.
inline void pack_group(const std::int16_t* d, unsigned w, std::uint8_t* p) {
    if (w == 0) {
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
    u128 acc = 0;
    for (unsigned j = 0; j < 8; ++j) {
        acc |=
            static_cast<u128>(static_cast<std::uint64_t>(static_cast<std::uint16_t>(d[j])) & mask)
            << (128 - w * (j + 1));
    }
    store_be64(p, static_cast<std::uint64_t>(acc >> 64));
    store_be64(p + 8, static_cast<std::uint64_t>(acc));
}

// The difference of b significant bits in 16-bit arithmetic: (cur - prev) modulo 2^b, read
// as a b-bit two's-complement number (b from 1 to 16).
inline std::int16_t difference16(std::int16_t cur, std::int16_t prev, unsigned b) {
    const auto d = static_cast<std::uint16_t>(static_cast<std::uint16_t>(cur) -
                                              static_cast<std::uint16_t>(prev));
    return static_cast<std::int16_t>(static_cast<std::int16_t>(d << (16 - b)) >> (16 - b));
}

// Width of a group from the OR over its differences d of (2 |d'| + 1) for d != 0 and 0
// for d == 0, where |d'| is d for d >= 0 and -d - 1 below: its bit length.
inline unsigned group_width(std::uint32_t folded) { return bit_length(folded); }

inline std::uint32_t fold(std::int16_t v) {
    const auto magnitude = static_cast<std::uint32_t>(static_cast<std::uint16_t>(v ^ (v >> 15)));
    return v == 0 ? 0u : (magnitude << 1) | 1u;
}

// Writes the run table of a block from its group widths (runs never reach 256 groups in a
// block of 128); returns the header length.
std::size_t write_runs(const std::uint8_t* widths, unsigned groups, std::uint8_t* out) {
    // last[k]: the last group of run k. Branch-free: neighbouring widths are often unequal
    // at random in noisy signals.
    std::uint8_t last[128];
    std::uint8_t width[128];
    unsigned k = 0;
    last[0] = 0;
    width[0] = widths[0];
    for (unsigned g = 1; g < groups; ++g) {
        k += widths[g] != widths[g - 1] ? 1u : 0u;
        last[k] = static_cast<std::uint8_t>(g);
        width[k] = widths[g];
    }
    const unsigned runs = k + 1;
    int previous = -1;
    for (unsigned r = 0; r < runs; ++r) {
        out[3 + 2 * r] = static_cast<std::uint8_t>(last[r] - previous - 1);
        out[4 + 2 * r] = width[r];
        previous = last[r];
    }
    out[2] = static_cast<std::uint8_t>(runs - 1);
    return 3 + 2 * static_cast<std::size_t>(runs);
}

// ---- Portable block encoder ---------------------------------------------------------------

std::size_t encode_block_portable(unsigned b, const std::int16_t* s, std::uint32_t m,
                                  std::uint8_t* out) {
    const std::uint32_t diffs = m - 1;
    const unsigned groups = (m + 6) / 8;
    std::int16_t d[vmr_v1_block_samples + 8];
    std::uint8_t widths[128];
    for (std::uint32_t i = 0; i < diffs; ++i) {
        d[i] = difference16(s[i + 1], s[i], b);
    }
    // The short last group is padded with zero differences.
    for (std::uint32_t i = diffs; i < 8 * groups; ++i) {
        d[i] = 0;
    }
    for (unsigned g = 0; g < groups; ++g) {
        std::uint32_t folded = 0;
        for (unsigned j = 0; j < 8; ++j) {
            folded |= fold(d[8 * g + j]);
        }
        widths[g] = static_cast<std::uint8_t>(group_width(folded));
    }
    std::uint8_t* p = out + write_runs(widths, groups, out);
    for (unsigned g = 0; g < groups; ++g) {
        const unsigned w = widths[g];
        pack_group(d + 8 * g, w, p);
        p += w;
    }
    return static_cast<std::size_t>(p - out);
}

// ---- SSE4.1 block encoder -----------------------------------------------------------------
// Differences eight at a time in 16-bit lanes; a group's width from the largest folded value
// (one minpos over the complement); packing by two multiply-adds that join neighbouring lanes
// into 2w and then 4w bits, and one 128-bit shift that joins the two halves.

__attribute__((target("sse4.1"))) inline unsigned sse_group_width(__m128i v) {
    const __m128i magnitude = _mm_xor_si128(v, _mm_srai_epi16(v, 15));
    __m128i folded = _mm_or_si128(_mm_slli_epi16(magnitude, 1), _mm_set1_epi16(1));
    folded = _mm_andnot_si128(_mm_cmpeq_epi16(v, _mm_setzero_si128()), folded);
    const __m128i least = _mm_minpos_epu16(_mm_xor_si128(folded, _mm_set1_epi16(-1)));
    const auto largest = static_cast<std::uint32_t>(_mm_cvtsi128_si32(least) & 0xFFFF) ^ 0xFFFFu;
    return bit_length(largest);
}

// Packs the eight differences in v (each within w bits signed, w <= 14) into w bytes at p;
// writes 16 bytes like pack_group.
__attribute__((target("sse4.1"))) inline void sse_pack_group(__m128i v, unsigned w,
                                                             std::uint8_t* p) {
    v = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>((1u << w) - 1)));
    // Lane pairs: d[2k] << w | d[2k + 1] (both below 2^14, multipliers below 2^15).
    const __m128i pairs =
        _mm_madd_epi16(v, _mm_set1_epi32(static_cast<int>((1u << 16) | (1u << w))));
    // Pairs of pairs: 4w bits in each 64-bit lane.
    const __m128i quads = _mm_add_epi64(
        _mm_mul_epu32(pairs, _mm_set1_epi64x(static_cast<long long>(std::uint64_t{1} << (2 * w)))),
        _mm_srli_epi64(pairs, 32));
    const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(quads));
    const auto low = static_cast<std::uint64_t>(_mm_extract_epi64(quads, 1));
    const u128 joined = (static_cast<u128>(high) << (4 * w)) | low;
    const u128 acc = (joined << 16) << (112 - 8 * w);
    store_be64(p, static_cast<std::uint64_t>(acc >> 64));
    store_be64(p + 8, static_cast<std::uint64_t>(acc));
}

__attribute__((target("sse4.1"))) std::size_t encode_block_sse(unsigned b, const std::int16_t* s,
                                                               std::uint32_t m, std::uint8_t* out) {
    const std::uint32_t diffs = m - 1;
    const unsigned groups = (m + 6) / 8;
    alignas(16) std::int16_t d[vmr_v1_block_samples];
    std::uint8_t widths[128];
    const __m128i narrow = _mm_cvtsi32_si128(static_cast<int>(16 - b));
    // Every group but the last has its eight differences and the sample after them inside
    // the block.
    for (unsigned g = 0; g + 1 < groups; ++g) {
        const __m128i a = vmr_sse_load(s + 8 * g);
        const __m128i c = vmr_sse_load(s + 8 * g + 1);
        const __m128i v = _mm_sra_epi16(_mm_sll_epi16(_mm_sub_epi16(c, a), narrow), narrow);
        _mm_store_si128(reinterpret_cast<__m128i*>(d + 8 * g), v);
        widths[g] = static_cast<std::uint8_t>(sse_group_width(v));
    }
    {
        const unsigned g = groups - 1;
        for (unsigned j = 0; j < 8; ++j) {
            const std::uint32_t i = 8 * g + j;
            d[i] = i < diffs ? difference16(s[i + 1], s[i], b) : std::int16_t{0};
        }
        widths[g] = static_cast<std::uint8_t>(
            sse_group_width(_mm_load_si128(reinterpret_cast<const __m128i*>(d + 8 * g))));
    }
    std::uint8_t* p = out + write_runs(widths, groups, out);
    for (unsigned g = 0; g < groups; ++g) {
        const unsigned w = widths[g];
        if (w <= 14) {
            sse_pack_group(_mm_load_si128(reinterpret_cast<const __m128i*>(d + 8 * g)), w, p);
        } else {
            pack_group(d + 8 * g, w, p);
        }
        p += w;
    }
    return static_cast<std::size_t>(p - out);
}

using run_decoder = void (*)(const std::uint8_t*&, const std::uint8_t*, unsigned, std::uint32_t&,
                             std::int16_t*&, std::uint16_t&);

template <unsigned... W>
constexpr auto make_run_decoders(std::integer_sequence<unsigned, W...>) {
    return std::array<run_decoder, sizeof...(W)>{{&unpack_run<W + 1>...}};
}

constexpr auto run_decoders = make_run_decoders(std::make_integer_sequence<unsigned, 16>{});

// ---- SSE4.1 block decoder -----------------------------------------------------------------
// The run table is first spread into one width per group, so the groups are then decoded in
// one loop without a branch per run: each group gathers its differences with the tables of
// its width (vmr_simd.h) and adds them to the previous sample in vector registers. Blocks whose
// widths are all up to 9 (16-bit lanes) or all 0 or above 9 (32-bit lanes) take a loop
// without the choice between the two.

enum class lanes {
    narrow,
    wide,
    mixed
};

template <lanes L>
__attribute__((target("sse4.1"), always_inline)) inline __m128i
sse_decode_groups(const std::uint8_t* widths, unsigned groups, const std::uint8_t*& p,
                  __m128i carry, std::int16_t*& out, __m128i& last) {
    for (unsigned g = 0; g < groups; ++g) {
        const unsigned w = widths[g];
        const vmr_unpack_table& t = vmr_unpack[w][0];
        __m128i v;
        if (L == lanes::narrow || (L == lanes::mixed && w <= 9)) {
            v = vmr_sse_unpack_narrow(p, vmr_sse_load(t.shuffle[0]), vmr_sse_load(t.multiply[0]),
                                      _mm_cvtsi32_si128(static_cast<int>(16 - w)));
        } else {
            v = vmr_sse_unpack_wide(p, vmr_sse_load(t.shuffle[0]), vmr_sse_load(t.shuffle[1]),
                                    vmr_sse_load(t.multiply[0]), vmr_sse_load(t.multiply[1]),
                                    _mm_cvtsi32_si128(static_cast<int>(32 - w)));
        }
        v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
        last = _mm_add_epi16(v, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), last);
        carry = _mm_shuffle_epi8(last, _mm_set1_epi16(0x0F0E));
        p += w;
        out += 8;
    }
    return carry;
}

// Lane moves for the short last group of c differences (1 to 7): its samples go to lanes 8 - c
// to 7, the previous group's last 8 - c samples to lanes 0 to 7 - c, so the eight lanes are
// stored ending exactly at the block's last sample.
struct tail_shuffles {
    std::uint8_t previous[8][16];
    std::uint8_t current[8][16];
};

constexpr tail_shuffles make_tail_shuffles() {
    tail_shuffles t{};
    for (unsigned c = 1; c < 8; ++c) {
        for (unsigned lane = 0; lane < 8; ++lane) {
            const bool from_previous = lane < 8 - c;
            const unsigned source = from_previous ? lane + c : lane - (8 - c);
            for (unsigned k = 0; k < 2; ++k) {
                t.previous[c][2 * lane + k] =
                    static_cast<std::uint8_t>(from_previous ? 2 * source + k : 0x80);
                t.current[c][2 * lane + k] =
                    static_cast<std::uint8_t>(from_previous ? 0x80 : 2 * source + k);
            }
        }
    }
    return t;
}

constexpr tail_shuffles tail = make_tail_shuffles();

// Decodes the groups of a checked block: widths holds one width per group. Groups whose
// 16-byte load would pass `limit` (the end of the readable bytes, which may lie beyond the
// block) go through the portable decoder. Writes exactly the block's m samples.
__attribute__((target("sse4.1"), always_inline)) inline void
decode_groups_body(const std::uint8_t* block, std::size_t size, std::size_t header,
                   const std::uint8_t* widths, bool narrow, bool wide, const std::uint8_t* limit,
                   std::uint32_t m, std::int16_t* out) {
    const std::uint8_t* p = block + header;
    const std::uint8_t* end = block + size;
    const std::uint32_t diffs = m - 1;
    const unsigned groups = (m + 6) / 8;
    unsigned full = diffs / 8; // groups of eight differences
    // Each group moves p by at most 16 bytes: the groups that can be loaded whole.
    if (limit - p < 16) {
        full = 0;
    } else if (static_cast<std::size_t>(limit - p - 16) < 16 * std::size_t{full}) {
        const auto room = static_cast<std::size_t>(limit - p - 16);
        unsigned loadable = 0;
        std::size_t at = 0;
        while (loadable < full && at <= room) {
            at += widths[loadable];
            ++loadable;
        }
        full = loadable;
    }
    std::int16_t* o = out + 1;
    __m128i carry = _mm_set1_epi16(static_cast<short>(vmr_load_be16(block)));
    __m128i last = carry;
    if (narrow) {
        carry = sse_decode_groups<lanes::narrow>(widths, full, p, carry, o, last);
    } else if (wide) {
        carry = sse_decode_groups<lanes::wide>(widths, full, p, carry, o, last);
    } else {
        carry = sse_decode_groups<lanes::mixed>(widths, full, p, carry, o, last);
    }
    unsigned g = full;
    std::uint32_t left = diffs - 8 * full;
    // The short last group, when the block has a whole group before it and its bytes can be
    // loaded: decoded in place without writing past the block.
    const unsigned c = diffs % 8;
    if (g + 1 == groups && c != 0 && full != 0 && limit - p >= 16) {
        const unsigned w = widths[g];
        const vmr_unpack_table& t = vmr_unpack[w][0];
        __m128i v =
            w <= 9
                ? vmr_sse_unpack_narrow(p, vmr_sse_load(t.shuffle[0]), vmr_sse_load(t.multiply[0]),
                                        _mm_cvtsi32_si128(static_cast<int>(16 - w)))
                : vmr_sse_unpack_wide(p, vmr_sse_load(t.shuffle[0]), vmr_sse_load(t.shuffle[1]),
                                      vmr_sse_load(t.multiply[0]), vmr_sse_load(t.multiply[1]),
                                      _mm_cvtsi32_si128(static_cast<int>(32 - w)));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi16(v, carry);
        const __m128i merged = _mm_or_si128(_mm_shuffle_epi8(last, vmr_sse_load(tail.previous[c])),
                                            _mm_shuffle_epi8(v, vmr_sse_load(tail.current[c])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + c - 8), merged);
        return;
    }
    if (left > 0) {
        auto prev = static_cast<std::uint16_t>(_mm_cvtsi128_si32(carry));
        for (; g < groups && left > 0; ++g) {
            const unsigned w = widths[g];
            if (w == 0) {
                const std::uint32_t k = std::min<std::uint32_t>(left, 8);
                std::fill(o, o + k, static_cast<std::int16_t>(prev));
                o += k;
                left -= k;
            } else {
                run_decoders[w - 1](p, end, 1, left, o, prev);
            }
        }
    }
}

// The SSE4.1 path, for processors without AVX2.
__attribute__((target("sse4.1"))) void decode_groups_sse(const std::uint8_t* block,
                                                         std::size_t size, std::size_t header,
                                                         const std::uint8_t* widths, bool narrow,
                                                         bool wide, const std::uint8_t* limit,
                                                         std::uint32_t m, std::int16_t* out) {
    decode_groups_body(block, size, header, widths, narrow, wide, limit, m, out);
}

// Checks a block of m >= 2 samples and spreads its run table into one width per group
// (widths holds 128 + 16 bytes). narrow: every width is at most 9; wide: every width is 0
// or above 9.
__attribute__((target("sse4.1"))) bool spread_runs_sse(const std::uint8_t* block, std::size_t size,
                                                       std::uint32_t m, std::uint8_t* widths,
                                                       bool& narrow, bool& wide,
                                                       std::size_t& header) {
    const unsigned runs = block[2] + 1u;
    header = 3 + 2 * static_cast<std::size_t>(runs);
    if (header > size) {
        return false;
    }
    const unsigned groups = (m + 6) / 8;
    unsigned covered = 0;
    std::size_t data = 0;
    std::uint32_t seen = 0; // bit w set when some group has width w
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned count = block[3 + 2 * r] + 1u;
        const unsigned w = block[4 + 2 * r];
        if (w > 16 || count > groups - covered) {
            return false;
        }
        const __m128i fill = _mm_set1_epi8(static_cast<char>(w));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(widths + covered), fill);
        for (unsigned k = 16; k < count; k += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(widths + covered + k), fill);
        }
        covered += count;
        data += static_cast<std::size_t>(count) * w;
        seen |= 1u << w;
    }
    narrow = (seen & ~0x3FFu) == 0; // widths 0 to 9 only
    wide = (seen & 0x3FEu) == 0;    // widths 0 and 10 to 16 only
    return covered == groups && header + data == size;
}

} // namespace

bool vmr_cpu_has_sse41() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") != 0;
}

std::atomic<bool> vmr_use_vector{vmr_cpu_has_sse41()};

bool vmr_vector_codecs(bool enable) {
    vmr_use_vector.store(enable && vmr_cpu_has_sse41());
    vmr_v1_use_decoder(enable ? vmr_v1_best_decoder() : vmr_v1_decoder::portable);
    return vmr_use_vector.load();
}

unsigned vmr_v1_bits_needed(std::int32_t v) {
    if (v == 0) {
        return 0;
    }
    const std::uint32_t magnitude = static_cast<std::uint32_t>(v ^ (v >> 31));
    return bit_length(magnitude) + 1;
}

std::size_t vmr_v1_encode_block(unsigned b, const std::int16_t* s, std::uint32_t m,
                                std::uint8_t* out) {
    vmr_store_be16(out, static_cast<std::uint16_t>(s[0]));
    if (m <= 1) {
        return 2;
    }
    return vmr_use_vector.load(std::memory_order_relaxed) ? encode_block_sse(b, s, m, out)
                                                          : encode_block_portable(b, s, m, out);
}

std::size_t vmr_v1_max_encoded_size(std::uint32_t n) {
    const std::size_t blocks = vmr_v1_block_count(n);
    return 2 * blocks + blocks * vmr_v1_max_block_bytes + 16;
}

std::size_t vmr_v1_encode(unsigned b, const std::int16_t* samples, std::uint32_t n,
                          std::uint8_t* out) {
    const std::uint32_t blocks = vmr_v1_block_count(n);
    std::size_t at = 2 * static_cast<std::size_t>(blocks);
    for (std::uint32_t k = 0; k < blocks; ++k) {
        const std::uint32_t first = k * vmr_v1_block_samples;
        const std::uint32_t m = std::min(vmr_v1_block_samples, n - first);
        const std::size_t size = vmr_v1_encode_block(b, samples + first, m, out + at);
        vmr_store_be16(out + 2 * static_cast<std::size_t>(k), static_cast<std::uint16_t>(size));
        at += size;
    }
    return at;
}

void vmr_v1_encode(unsigned b, const std::int16_t* samples, std::uint32_t n,
                   std::vector<std::uint8_t>& out) {
    const std::size_t table = out.size();
    out.resize(table + vmr_v1_max_encoded_size(n));
    out.resize(table + vmr_v1_encode(b, samples, n, out.data() + table));
}

namespace {

// Decodes one block of m samples from exactly `size` bytes; the bytes up to `limit` (at or
// after the block's end) may be read.
bool decode_block(vmr_v1_decoder path, const std::uint8_t* block, std::size_t size,
                  const std::uint8_t* limit, std::int16_t* out, std::uint32_t m) {
    if (size < 2 || m == 0) {
        return false;
    }
    std::uint16_t prev = vmr_load_be16(block);
    out[0] = static_cast<std::int16_t>(prev);
    if (m == 1) {
        return size == 2;
    }
    if (size < 5) {
        return false;
    }
    switch (path) {
    case vmr_v1_decoder::avx512vbmi: return vmr_v1_decode_groups_avx512(block, size, limit, out, m);
    case vmr_v1_decoder::avx2: return vmr_v1_decode_groups_avx2(block, size, limit, out, m);
    case vmr_v1_decoder::sse41: {
        std::uint8_t widths[128 + 16];
        bool narrow = false;
        bool wide = false;
        std::size_t header = 0;
        if (!spread_runs_sse(block, size, m, widths, narrow, wide, header)) {
            return false;
        }
        decode_groups_sse(block, size, header, widths, narrow, wide, limit, m, out);
        return true;
    }
    case vmr_v1_decoder::portable: break;
    }
    const unsigned runs = block[2] + 1u;
    const std::size_t header = 3 + 2 * static_cast<std::size_t>(runs);
    if (header > size) {
        return false;
    }
    // The run table must cover exactly the block's groups and its data exactly the bytes
    // after the header; then no group can reach outside the block.
    const unsigned groups = (m + 6) / 8;
    unsigned covered = 0;
    std::size_t data = 0;
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned count = block[3 + 2 * r] + 1u;
        const unsigned w = block[4 + 2 * r];
        if (w > 16) {
            return false;
        }
        covered += count;
        data += static_cast<std::size_t>(count) * w;
    }
    if (covered != groups || header + data != size) {
        return false;
    }
    const std::uint8_t* p = block + header;
    const std::uint8_t* end = block + size;
    std::uint32_t left = m - 1;
    std::int16_t* o = out + 1;
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned count = block[3 + 2 * r] + 1u;
        const unsigned w = block[4 + 2 * r];
        if (w == 0) {
            const std::uint32_t n = std::min<std::uint32_t>(left, 8 * count);
            std::fill(o, o + n, static_cast<std::int16_t>(prev));
            o += n;
            left -= n;
        } else {
            run_decoders[w - 1](p, end, count, left, o, prev);
        }
    }
    return true;
}

} // namespace

bool vmr_v1_decode_block(const std::uint8_t* block, std::size_t size, std::int16_t* out,
                         std::uint32_t m) {
    return decode_block(vmr_v1_decoder_for_block(), block, size, block + size, out, m);
}

bool vmr_v1_decode_block_on(vmr_v1_decoder path, const std::uint8_t* block, std::size_t size,
                            std::int16_t* out, std::uint32_t m) {
    return decode_block(path, block, size, block + size, out, m);
}

bool vmr_v1_block_offsets(const std::uint8_t* data, std::size_t size, std::uint32_t n,
                          std::uint32_t* offsets) {
    const std::uint32_t blocks = vmr_v1_block_count(n);
    if (size < 2 * static_cast<std::size_t>(blocks) || size > 0xFFFFFFFFu) {
        return false;
    }
    std::uint64_t at = 2 * static_cast<std::uint64_t>(blocks);
    offsets[0] = static_cast<std::uint32_t>(at);
    for (std::uint32_t k = 0; k < blocks; ++k) {
        at += vmr_load_be16(data + 2 * static_cast<std::size_t>(k));
        if (at > size) {
            return false;
        }
        offsets[k + 1] = static_cast<std::uint32_t>(at);
    }
    return at == size;
}

bool vmr_v1_decode_blocks(std::uint32_t first, std::uint32_t end, const std::uint8_t* data,
                          std::size_t size, std::int16_t* out, std::uint32_t n,
                          const std::uint32_t* offsets) {
    bool ok = true;
    for (std::uint32_t k = first; k < end; ++k) {
        const std::uint32_t start = k * vmr_v1_block_samples;
        const std::uint32_t m = std::min(vmr_v1_block_samples, n - start);
        ok = decode_block(vmr_v1_decoder_for_block(), data + offsets[k],
                          offsets[k + 1] - offsets[k], data + size, out + start, m) &&
             ok;
    }
    return ok;
}

// ---- Frame decoding ---------------------------------------------------------------------

bool vmr_v1_decode(const std::uint8_t* data, std::size_t size, std::uint32_t n, std::int16_t* out,
                   vmr_v1_thread_group* group) {
    const std::uint32_t blocks = vmr_v1_block_count(n);
    unsigned tasks = 1;
    if (group != nullptr && group->size() > 1 && blocks >= vmr_v1_min_group_blocks) {
        tasks = (blocks + vmr_v1_blocks_per_task - 1) / vmr_v1_blocks_per_task;
    }
    if (tasks <= 1) {
        // One thread: the blocks in order, each found from the one before; the sizes are
        // checked to add up to the channel block first.
        if (size < 2 * static_cast<std::size_t>(blocks) || size > 0xFFFFFFFFu) {
            return false;
        }
        std::uint64_t total = 2 * static_cast<std::uint64_t>(blocks);
        for (std::uint32_t k = 0; k < blocks; ++k) {
            total += vmr_load_be16(data + 2 * static_cast<std::size_t>(k));
        }
        if (total != size) {
            return false;
        }
        bool ok = true;
        std::size_t at = 2 * static_cast<std::size_t>(blocks);
        for (std::uint32_t k = 0; k < blocks; ++k) {
            const std::uint32_t start = k * vmr_v1_block_samples;
            const std::uint32_t m = std::min(vmr_v1_block_samples, n - start);
            const std::size_t length = vmr_load_be16(data + 2 * static_cast<std::size_t>(k));
            ok = decode_block(vmr_v1_decoder_for_block(), data + at, length, data + size,
                              out + start, m) &&
                 ok;
            at += length;
        }
        return ok;
    }
    return vmr_v1_decode_parallel(data, size, n, out, *group);
}

// ---- Frame ------------------------------------------------------------------------------

bool vmr_v1_frame::decode(const std::uint8_t* data, std::size_t size, std::uint32_t n) {
    // Every block takes 2 bytes in the size table and 2 at least itself, so fewer bytes
    // cannot hold n samples: refused before a buffer of n samples is made.
    if (size < 4 * static_cast<std::size_t>(vmr_v1_block_count(n))) {
        samples.clear();
        return false;
    }
    samples.resize(n);
    const bool ok = n == 0 ? size == 0 : vmr_v1_decode(data, size, n, samples.data(), group_);
    if (!ok) {
        samples.clear();
    }
    return ok;
}

void vmr_v1_frame::encode() {
    const unsigned b = header != nullptr ? header->bits_per_sample : 16u;
    const auto n = static_cast<std::uint32_t>(samples.size());
    // The buffer only grows, so a frame reused by the writer is not cleared every time.
    const std::size_t room = vmr_v1_max_encoded_size(n);
    if (encoded_bytes_.size() < room) {
        encoded_bytes_.resize(room);
    }
    encoded_size_ = vmr_v1_encode(b, samples.data(), n, encoded_bytes_.data());
    mark_encoded();
}

bool vmr_v1_frame::write(vmu::file_handle file) const {
    return vmu::file_write(file, encoded_bytes_.data(), encoded_size_);
}

void vmr_v1_frame::append_encoded(std::vector<std::uint8_t>& out) const {
    out.insert(out.end(), encoded_bytes_.begin(),
               encoded_bytes_.begin() + static_cast<std::ptrdiff_t>(encoded_size_));
}

} // namespace OrvanecAPI
