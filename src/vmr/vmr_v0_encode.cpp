// The version-0 encoder.
//
// The pending differences of the encoder (those not yet written) always form stretches whose
// widths fall from the oldest to the newest, because a new difference promotes every narrower
// pending one to its own width: the width a pending difference j is written at is the widest
// of the differences from j to the newest one. So the pending differences are described by
// the differences wider than every later one: each ends the stretch of its own width, found by
// one scan backwards from the newest difference.
//
// A new difference cuts (writes every pending stretch, then starts again with itself alone)
// when it would promote more than 16 narrower pending differences, that is exactly when it is
// wider than each of the 17 differences before it and those 17 are all pending. (The cut's
// gain over promoting, counted over the merged stretches narrower than it, is then always
// positive: after the merge pass every such stretch but the widest one kept apart from the
// next wider stretch below the new width, so promoting it wastes at least 16 bits plus its
// count; the widest one wastes at least its count; and the widest one can only have joined a
// stretch of the new width or more holding at most 15 differences, leaving more than one
// stretch behind.) Which differences are wider than the 17 before them does not depend on the
// encoder's state, so it is found for thousands of differences at once with a sliding maximum
// over their widths, and the encoder's own work is done once per cut, not once per difference.
#include "vmr/vmr_v0.h"

#include "vmr/vmr_simd.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace OrvanecAPI {

namespace {

// Differences whose widths are worked out at a time.
constexpr std::uint32_t chunk_diffs = 4096;
// A difference cuts when it is wider than each of this many differences before it.
constexpr std::uint32_t window = 17;
// Width given to the positions before the first difference: wider than any difference, so
// that nothing there makes a cut.
constexpr std::uint8_t no_difference = 17;

// ---- Bit writer ---------------------------------------------------------------------------

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// A channel block is written 64 bits at a time: `acc` holds the bits not yet complete in the
// buffer, left-aligned, and every put stores all eight bytes of it at the current byte, then
// moves on by the whole bytes it filled. The bytes past the stream's end that such a store
// touches are room of the buffer, never part of the block. Room is made once per run of
// sub-frames, not per difference.
class block_writer {
public:
    block_writer(std::vector<std::uint8_t>& buffer, std::size_t at)
        : buffer_(buffer), p_(buffer.data() + at), end_(buffer.data() + buffer.size()) {}

    // Makes room for `bits` more bits and the 16 bytes a store may reach past them.
    void reserve(std::uint64_t bits) {
        const auto need = static_cast<std::size_t>((bits + 7) / 8) + 16;
        if (need > static_cast<std::size_t>(end_ - p_)) {
            const auto at = static_cast<std::size_t>(p_ - buffer_.data());
            buffer_.resize(std::max(at + need, 2 * buffer_.size()));
            p_ = buffer_.data() + at;
            end_ = buffer_.data() + buffer_.size();
        }
    }

    // Appends the low n bits of value (n up to 48; value has no bit above them).
    void put(std::uint64_t value, unsigned n) {
        acc_ |= value << (64 - fill_ - n);
        fill_ += n;
        store_be64(p_, acc_);
        p_ += fill_ >> 3;
        acc_ <<= fill_ & ~7u;
        fill_ &= 7;
    }

    // Appends count differences of width w: the low w bits of s[j] - s[j - 1] for j = first,
    // first + 1, ...
    void differences(const std::int16_t* s, std::uint32_t first, std::uint32_t count, unsigned w,
                     bool vector);

    // The end of the block: the byte after the last one holding a bit of it. The unused low
    // bits of that byte are 0.
    std::size_t finish() const {
        return static_cast<std::size_t>(p_ - buffer_.data()) + (fill_ != 0 ? 1 : 0);
    }

private:
    void differences_portable(const std::int16_t* s, std::uint32_t first, std::uint32_t count,
                              unsigned w);

    std::vector<std::uint8_t>& buffer_;
    std::uint8_t* p_;       // the byte holding the next bit
    std::uint8_t* end_;     // the end of the buffer
    std::uint64_t acc_ = 0; // bits from p_ on, left-aligned; the rest 0
    unsigned fill_ = 0;     // bits of acc_ in use (below 8 between calls)
};

void block_writer::differences_portable(const std::int16_t* s, std::uint32_t first,
                                        std::uint32_t count, unsigned w) {
    const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
    std::uint64_t acc = acc_;
    unsigned fill = fill_;
    std::uint8_t* p = p_;
    // fill is below 8 before every difference, so 8 + 16 bits fit the word.
    for (std::uint32_t j = first; j < first + count; ++j) {
        const auto d = static_cast<std::uint64_t>(static_cast<std::uint32_t>(s[j] - s[j - 1]));
        acc |= (d & mask) << (64 - fill - w);
        fill += w;
        store_be64(p, acc);
        p += fill >> 3;
        acc <<= fill & ~7u;
        fill &= 7;
    }
    acc_ = acc;
    fill_ = fill;
    p_ = p;
}

__extension__ typedef unsigned __int128 u128;

// Eight differences of one width take exactly w bytes, so within a sub-frame every group of
// eight starts at the same bit r of a byte: each group is packed into 8w bits by two
// multiply-adds that join neighbouring lanes, shifted right by r below the r bits already
// there, and stored as 16 bytes; the group's last r bits carry over into the next byte. Made
// for every width and bit, so that every shift is a constant. The multiply-adds take factors
// below 2^15, so widths 15 and 16 go the portable way.
template <unsigned W, unsigned R>
__attribute__((target("sse4.1"))) void pack_groups_sse(const std::int16_t* s, std::uint32_t groups,
                                                       std::uint8_t*& p, std::uint64_t& acc) {
    const __m128i mask = _mm_set1_epi16(static_cast<short>((1u << W) - 1));
    const __m128i pair = _mm_set1_epi32(static_cast<int>((1u << 16) | (1u << W)));
    const __m128i quad = _mm_set1_epi64x(static_cast<long long>(std::uint64_t{1} << (2 * W)));
    u128 carry = static_cast<u128>(acc) << 64;
    for (std::uint32_t g = 0; g < groups; ++g, s += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 1));
        const __m128i v = _mm_and_si128(_mm_sub_epi16(a, b), mask);
        const __m128i pairs = _mm_madd_epi16(v, pair);
        const __m128i quads = _mm_add_epi64(_mm_mul_epu32(pairs, quad), _mm_srli_epi64(pairs, 32));
        const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(quads));
        const auto low = static_cast<std::uint64_t>(_mm_extract_epi64(quads, 1));
        // The group's 8W bits, left-aligned.
        const u128 group = ((static_cast<u128>(high) << (4 * W)) | low) << (128 - 8 * W);
        const u128 out = carry | (group >> R);
        store_be64(p, static_cast<std::uint64_t>(out >> 64));
        store_be64(p + 8, static_cast<std::uint64_t>(out));
        carry = group << (8 * W - R);
        p += W;
    }
    acc = static_cast<std::uint64_t>(carry >> 64);
}

using group_packer = void (*)(const std::int16_t*, std::uint32_t, std::uint8_t*&, std::uint64_t&);

template <unsigned W, unsigned... R>
constexpr std::array<group_packer, 8> packers_of_width(std::integer_sequence<unsigned, R...>) {
    return {{&pack_groups_sse<W, R>...}};
}

template <unsigned... W>
constexpr std::array<std::array<group_packer, 8>, 15>
make_packers(std::integer_sequence<unsigned, W...>) {
    // Row 0 is never used (no width 0).
    return {{std::array<group_packer, 8>{},
             packers_of_width<W + 1>(std::make_integer_sequence<unsigned, 8>{})...}};
}

// [w][r] for w 1 to 14 and r 0 to 7.
constexpr auto group_packers = make_packers(std::make_integer_sequence<unsigned, 14>{});

void block_writer::differences(const std::int16_t* s, std::uint32_t first, std::uint32_t count,
                               unsigned w, bool vector) {
    if (!vector) {
        differences_portable(s, first, count, w);
        return;
    }
    if (w <= 14 && count >= 8) {
        group_packers[w][fill_](s + first, count / 8, p_, acc_);
        first += count & ~7u;
        count &= 7;
    }
    // The rest joined into pieces of at most 48 bits, each put at once.
    const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
    constexpr std::array<std::uint8_t, 17> fits_48 = {0, 48, 24, 16, 12, 9, 8, 6, 6,
                                                      5, 4,  4,  4,  3,  3, 3, 3};
    const unsigned per_put = fits_48[w];
    while (count != 0) {
        const std::uint32_t q = std::min<std::uint32_t>(count, per_put);
        std::uint64_t joined = 0;
        for (std::uint32_t j = first; j < first + q; ++j) {
            joined =
                (joined << w) |
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(s[j] - s[j - 1])) & mask);
        }
        put(joined, q * w);
        first += q;
        count -= q;
    }
}

// ---- Widths -------------------------------------------------------------------------------

// The width of the difference s[i] - s[i - 1] modulo 2^b read as a b-bit signed number v: the
// bit length of 2m + 1 for the magnitude m (v, or -v - 1 below 0), which is 1 for 0 and -1.
inline std::uint8_t width_of(const std::int16_t* s, std::uint32_t i, unsigned shift) {
    const std::uint32_t raw = static_cast<std::uint32_t>(s[i] - s[i - 1]) << shift;
    const std::int32_t v = static_cast<std::int32_t>(raw) >> shift;
    const auto m = static_cast<std::uint32_t>(v ^ (v >> 31));
    return static_cast<std::uint8_t>(32 - __builtin_clz(2 * m + 1));
}

void widths_portable(const std::int16_t* s, std::uint32_t first, std::uint32_t count, unsigned b,
                     std::uint8_t* out) {
    const unsigned shift = 32 - b;
    for (std::uint32_t k = 0; k < count; ++k) {
        out[k] = width_of(s, first + k, shift);
    }
}

// The widths of eight differences s[i + j] - s[i + j - 1] in 16-bit lanes: the bit length of
// each lane x = 2m + 1 from two nibble tables per byte; a high byte that is not zero adds 8 to
// its own bit length and always outweighs the low byte.
__attribute__((target("sse4.1"), always_inline)) inline __m128i
widths8_sse(const std::int16_t* s, std::uint32_t i, __m128i up) {
    // Bit length of a byte: the larger of its high nibble's (plus 4) and its low nibble's.
    const __m128i low_nibble = _mm_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4);
    const __m128i high_nibble = _mm_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8);
    // The same for a high byte, 8 more where it is not zero.
    const __m128i low_nibble8 =
        _mm_setr_epi8(0, 9, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 12, 12, 12, 12);
    const __m128i high_nibble8 =
        _mm_setr_epi8(0, 13, 14, 14, 15, 15, 15, 15, 16, 16, 16, 16, 16, 16, 16, 16);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i - 1));
    const __m128i v = _mm_sra_epi16(_mm_sll_epi16(_mm_sub_epi16(a, c), up), up);
    const __m128i m = _mm_xor_si128(v, _mm_srai_epi16(v, 15));
    const __m128i x = _mm_or_si128(_mm_add_epi16(m, m), _mm_set1_epi16(1));
    const __m128i lo = _mm_and_si128(x, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
    const __m128i plain =
        _mm_max_epu8(_mm_shuffle_epi8(low_nibble, lo), _mm_shuffle_epi8(high_nibble, hi));
    const __m128i plus8 =
        _mm_max_epu8(_mm_shuffle_epi8(low_nibble8, lo), _mm_shuffle_epi8(high_nibble8, hi));
    return _mm_max_epu16(_mm_and_si128(plain, _mm_set1_epi16(0x00FF)), _mm_srli_epi16(plus8, 8));
}

// Sixteen widths at a time, the rest one by one.
__attribute__((target("sse4.1"))) void widths_sse(const std::int16_t* s, std::uint32_t first,
                                                  std::uint32_t count, unsigned b,
                                                  std::uint8_t* out) {
    const __m128i up = _mm_cvtsi32_si128(static_cast<int>(16 - b));
    std::uint32_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m128i w =
            _mm_packus_epi16(widths8_sse(s, first + k, up), widths8_sse(s, first + k + 8, up));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), w);
    }
    widths_portable(s, first + k, count - k, b, out + k);
}

// The same with 32 widths at a time; the nibble tables repeat in both 128-bit halves.
__attribute__((target("avx2"), always_inline)) inline __m256i
widths16_avx2(const std::int16_t* s, std::uint32_t i, __m128i up) {
    const __m256i low_nibble =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4));
    const __m256i high_nibble =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8));
    const __m256i low_nibble8 = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 9, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 12, 12, 12, 12));
    const __m256i high_nibble8 = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 13, 14, 14, 15, 15, 15, 15, 16, 16, 16, 16, 16, 16, 16, 16));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i - 1));
    const __m256i v = _mm256_sra_epi16(_mm256_sll_epi16(_mm256_sub_epi16(a, c), up), up);
    const __m256i m = _mm256_xor_si256(v, _mm256_srai_epi16(v, 15));
    const __m256i x = _mm256_or_si256(_mm256_add_epi16(m, m), _mm256_set1_epi16(1));
    const __m256i lo = _mm256_and_si256(x, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    const __m256i plain =
        _mm256_max_epu8(_mm256_shuffle_epi8(low_nibble, lo), _mm256_shuffle_epi8(high_nibble, hi));
    const __m256i plus8 = _mm256_max_epu8(_mm256_shuffle_epi8(low_nibble8, lo),
                                          _mm256_shuffle_epi8(high_nibble8, hi));
    return _mm256_max_epu16(_mm256_and_si256(plain, _mm256_set1_epi16(0x00FF)),
                            _mm256_srli_epi16(plus8, 8));
}

__attribute__((target("avx2"))) void widths_avx2(const std::int16_t* s, std::uint32_t first,
                                                 std::uint32_t count, unsigned b,
                                                 std::uint8_t* out) {
    const __m128i up = _mm_cvtsi32_si128(static_cast<int>(16 - b));
    std::uint32_t k = 0;
    for (; k + 32 <= count; k += 32) {
        // The pack interleaves the halves of its two inputs; the permutation restores order.
        const __m256i w =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(widths16_avx2(s, first + k, up),
                                                         widths16_avx2(s, first + k + 16, up)),
                                     0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), w);
    }
    widths_portable(s, first + k, count - k, b, out + k);
}

// Which widths routine a chunk uses: the processor's best unless the vector paths are off.
enum class width_path {
    portable,
    sse,
    avx2
};

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

const bool have_avx2 = cpu_has_avx2();

// ---- Cuts ---------------------------------------------------------------------------------

// Bit k of cuts (64 to a word) is set when difference k of a chunk of `count` is wider than
// each of the `window` differences before it: w[k + window] against w[k] .. w[k + window - 1].
// The maximum over 2, 4, 8 and 16 neighbours is taken in turn (loops left to the compiler to
// vectorise), then sixteen comparisons give sixteen bits. scratch holds count + window + 16
// bytes; w is read up to 16 bytes past the chunk.
__attribute__((always_inline)) inline void find_cuts(const std::uint8_t* w, std::uint32_t count,
                                                     std::uint64_t* cuts, std::uint8_t* scratch) {
    const std::uint32_t span = count + window + 15; // with the widths read past the chunk
    std::uint8_t* m = scratch;
    for (std::uint32_t k = 0; k + 1 < span; ++k) {
        m[k] = std::max(w[k], w[k + 1]); // w[k .. k + 1]
    }
    for (std::uint32_t k = 0; k + 3 < span; ++k) {
        m[k] = std::max(m[k], m[k + 2]); // w[k .. k + 3]
    }
    for (std::uint32_t k = 0; k + 7 < span; ++k) {
        m[k] = std::max(m[k], m[k + 4]); // w[k .. k + 7]
    }
    for (std::uint32_t k = 0; k + 15 < span; ++k) {
        m[k] = std::max(m[k], m[k + 8]); // w[k .. k + 15]
    }
    // The 17 before difference k are w[k .. k + 16]: m[k] and w[k + 16].
    for (std::uint32_t k = 0; k < count; k += 16) {
        const __m128i before =
            _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + k)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k + window - 1)));
        const __m128i self = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k + window));
        // Widths are at most 17, so the signed comparison serves.
        const auto bits =
            static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(self, before)) & 0xFFFF);
        if (k % 64 == 0) {
            cuts[k / 64] = 0;
        }
        cuts[k / 64] |= bits << (k % 64);
    }
    if (count % 64 != 0) {
        cuts[count / 64] &= (std::uint64_t{1} << (count % 64)) - 1;
    }
}

// ---- Pending differences ------------------------------------------------------------------

// The widest of w[0 .. length - 1] (length >= 1), sixteen at a time (SSE2, every x86-64 has
// it).
inline unsigned widest_of(const std::uint8_t* w, std::uint32_t length) {
    if (length < 16) {
        std::uint8_t widest = 0;
        for (std::uint32_t k = 0; k < length; ++k) {
            widest = std::max(widest, w[k]);
        }
        return widest;
    }
    // The last load overlaps the one before it rather than running past the end.
    __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + length - 16));
    for (std::uint32_t k = 0; k + 16 < length; k += 16) {
        acc = _mm_max_epu8(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
    }
    acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 8));
    acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 4));
    acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 2));
    acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(acc) & 0xFF);
}

// The last k below `end` with w[k] > v; there is one. Sixteen at a time from the end.
inline std::uint32_t last_wider(const std::uint8_t* w, std::uint32_t end, unsigned v) {
    const __m128i limit = _mm_set1_epi8(static_cast<char>(v));
    while (end >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + end - 16));
        // Widths are at most 17, so the signed comparison serves.
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(x, limit)));
        if (mask != 0) {
            return end - 16 + static_cast<std::uint32_t>(31 - __builtin_clz(mask));
        }
        end -= 16;
    }
    std::uint32_t k = end - 1;
    while (w[k] <= v) {
        --k;
    }
    return k;
}

// The differences from `first` on that are not written yet, as their stretches: stretch k has
// width width_[k] and ends with difference last_[k]; widths fall and ends rise with k, and the
// first stretch starts at first_.
class pending {
public:
    explicit pending(std::uint32_t first) : first_(first) {}

    std::uint32_t first() const { return first_; }

    // Takes in the differences a .. e (a <= e, after every one taken so before), whose widths
    // are w[a - base] ...
    void take(const std::uint8_t* w, std::uint32_t base, std::uint32_t a, std::uint32_t e) {
        const std::uint8_t* from = w + (a - base);
        const std::uint32_t length = e - a + 1;
        const unsigned piece = widest_of(from, length);
        // The stretches no wider than these differences are promoted to their widths.
        while (size_ != 0 && width_[size_ - 1] <= piece) {
            --size_;
        }
        // From the newest back, each difference wider than every later one of the piece ends
        // a stretch of its width: met narrowest first, so they are pushed in reverse.
        std::array<std::uint8_t, 17> widths;
        std::array<std::uint32_t, 17> ends;
        unsigned found = 0;
        unsigned seen = 0;
        std::uint32_t k = length; // widths from[0 .. k - 1] not yet looked at
        while (seen < piece) {
            const std::uint32_t j = last_wider(from, k, seen);
            seen = from[j];
            widths[found] = static_cast<std::uint8_t>(seen);
            ends[found] = a + j;
            ++found;
            k = j;
        }
        while (found != 0) {
            --found;
            width_[size_] = widths[found];
            last_[size_] = ends[found];
            ++size_;
        }
    }

    // Writes every pending difference, the last being difference e, then starts again from
    // e + 1.
    void write(block_writer& out, const std::int16_t* s, std::uint32_t e, bool vector);

private:
    std::uint32_t first_;
    unsigned size_ = 0; // stretches
    std::array<std::uint8_t, 17> width_{};
    std::array<std::uint32_t, 17> last_{};
};

void pending::write(block_writer& out, const std::int16_t* s, std::uint32_t e, bool vector) {
    const unsigned stretches = size_;
    // The widths are read in place: take() has just stored them a byte at a time, and a copy
    // made by whole words would wait for those stores.
    const std::array<std::uint8_t, 17>& width = width_;
    std::array<std::uint32_t, 17> count;
    std::uint32_t before = first_ - 1;
    for (unsigned k = 0; k < stretches; ++k) {
        count[k] = last_[k] - before;
        before = last_[k];
    }
    // The merge pass, from the narrowest stretch up: a stretch joins the next wider one when
    // that one is at most 15 bits wide and promoting the stretch wastes no more than 15 bits;
    // a joined count can join again further up. Stretches of 15 and 16 bits never join.
    for (unsigned k = stretches; k-- > 1;) {
        const unsigned a = width[k];
        const unsigned t = width[k - 1];
        if (a <= 14 && t <= 15 && static_cast<std::uint64_t>(t - a) * count[k] <= 15) {
            count[k - 1] += count[k];
            count[k] = 0;
        }
    }
    // Room for the whole run at once: every difference at 16 bits and the longest header for
    // every sub-frame.
    const std::uint32_t total = e + 1 - first_;
    out.reserve(16 * std::uint64_t{total} +
                26 * (std::uint64_t{stretches} + total / vmr_v0_max_sub_frame + 1));
    std::uint32_t start = first_;
    for (unsigned k = 0; k < stretches; ++k) {
        const unsigned w = width[k];
        for (std::uint32_t left = count[k]; left != 0;) {
            const std::uint32_t c = std::min(left, vmr_v0_max_sub_frame);
            // Selector 0, width - 1, count code and count as one field; the count code is the
            // number of 4-bit digits the count needs, less one.
            const unsigned code = (32u - static_cast<unsigned>(__builtin_clz(c)) - 1) / 4;
            const unsigned count_bits = 4 * (code + 1);
            out.put((std::uint64_t{w - 1} << (2 + count_bits)) |
                        (std::uint64_t{code} << count_bits) | c,
                    10 + count_bits);
            out.differences(s, start, c, w, vector);
            start += c;
            left -= c;
        }
    }
    first_ = e + 1;
    size_ = 0;
}

} // namespace

unsigned vmr_v0_bits_needed(std::int32_t v) {
    const auto magnitude = static_cast<std::uint32_t>(v ^ (v >> 31));
    return (magnitude == 0 ? 0u : 32u - static_cast<unsigned>(__builtin_clz(magnitude))) + 1;
}

namespace {

// The encoder, made once for every widths routine; the find_cuts loops inlined here are
// vectorised for the processor the wrapper below is made for.
template <width_path Path>
__attribute__((always_inline)) inline std::size_t
encode(unsigned b, const std::int16_t* s, std::uint32_t n, std::vector<std::uint8_t>& buffer,
       std::size_t at) {
    block_writer out(buffer, at);
    out.reserve(b);
    out.put(static_cast<std::uint16_t>(s[0]) & ((1u << b) - 1), b);

    constexpr bool vector = Path != width_path::portable;
    // widths[k]: the width of difference c0 - window + k of the chunk starting at c0.
    // (16 more bytes of each: the vector loops read whole vectors past the chunk's end.)
    std::array<std::uint8_t, window + chunk_diffs + 16> widths;
    std::array<std::uint64_t, chunk_diffs / 64> cuts;
    std::array<std::uint8_t, window + chunk_diffs + 32> scratch;
    pending left(1);
    for (std::uint32_t c0 = 1; c0 < n;) {
        const std::uint32_t count = std::min(chunk_diffs, n - c0);
        const std::uint32_t c1 = c0 + count;
        // The window before the chunk: differences from 1 on, the rest no difference at all.
        const std::uint32_t from = c0 > window ? c0 - window : 1;
        const std::uint32_t lead = window - (c0 - from);
        std::fill(widths.begin(), widths.begin() + lead, no_difference);
        if constexpr (Path == width_path::avx2) {
            widths_avx2(s, from, c1 - from, b, widths.data() + lead);
        } else if constexpr (Path == width_path::sse) {
            widths_sse(s, from, c1 - from, b, widths.data() + lead);
        } else {
            widths_portable(s, from, c1 - from, b, widths.data() + lead);
        }
        std::fill_n(widths.begin() + window + count, 16, std::uint8_t{0});
        find_cuts(widths.data(), count, cuts.data(), scratch.data());
        const std::uint8_t* w = widths.data() + window; // w[i - c0]: difference i
        for (std::uint32_t word = 0; word < (count + 63) / 64; ++word) {
            for (std::uint64_t bits = cuts[word]; bits != 0; bits &= bits - 1) {
                const std::uint32_t i =
                    c0 + 64 * word + static_cast<std::uint32_t>(__builtin_ctzll(bits));
                if (i < left.first() + window) {
                    continue; // fewer than 17 narrower differences are pending
                }
                if (i > c0) {
                    left.take(w, c0, std::max(left.first(), c0), i - 1);
                }
                left.write(out, s, i - 1, vector);
            }
        }
        left.take(w, c0, std::max(left.first(), c0), c1 - 1);
        c0 = c1;
    }
    left.write(out, s, n - 1, vector);
    return out.finish();
}

std::size_t encode_portable(unsigned b, const std::int16_t* s, std::uint32_t n,
                            std::vector<std::uint8_t>& buffer, std::size_t at) {
    return encode<width_path::portable>(b, s, n, buffer, at);
}

__attribute__((target("sse4.1"))) std::size_t encode_sse(unsigned b, const std::int16_t* s,
                                                         std::uint32_t n,
                                                         std::vector<std::uint8_t>& buffer,
                                                         std::size_t at) {
    return encode<width_path::sse>(b, s, n, buffer, at);
}

__attribute__((target("avx2"))) std::size_t encode_avx2(unsigned b, const std::int16_t* s,
                                                        std::uint32_t n,
                                                        std::vector<std::uint8_t>& buffer,
                                                        std::size_t at) {
    return encode<width_path::avx2>(b, s, n, buffer, at);
}

} // namespace

std::size_t vmr_v0_encode_at(unsigned b, const std::int16_t* s, std::uint32_t n,
                             std::vector<std::uint8_t>& buffer, std::size_t at) {
    if (n == 0) {
        return at;
    }
    if (!vmr_use_vector.load(std::memory_order_relaxed)) {
        return encode_portable(b, s, n, buffer, at);
    }
    return have_avx2 ? encode_avx2(b, s, n, buffer, at) : encode_sse(b, s, n, buffer, at);
}

void vmr_v0_encode(unsigned b, const std::int16_t* s, std::uint32_t n,
                   std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + 2 * static_cast<std::size_t>(n) + 64);
    out.resize(vmr_v0_encode_at(b, s, n, out, at));
}

} // namespace OrvanecAPI
