// Version-1 block decoder for AVX2: the same table-driven layout as the AVX-512 path, a group
// of eight differences per 256-bit vector in 32-bit lanes, two groups summed per vector.
//
// A group's 16 bytes are loaded into both 128-bit halves; the controls of its width (a table of
// the 17 widths) gather for every difference the four bytes it lies in, in reversed order (a
// big-endian 32-bit number), shift its first bit to bit 31 (a shift per lane) and sign-extend
// it by an arithmetic shift of 32 - w. Two groups are packed into sixteen 16-bit lanes and
// summed as the AVX-512 path sums, the carry between vectors being one add.
//
// Every function carries its own target attribute (vmr_v1_paths.h).
#include "vmr/vmr_v1_paths.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace OrvanecAPI {

namespace {

#define VMR_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define VMR_AVX2 VMR_AVX2_TARGET __attribute__((always_inline)) inline

struct alignas(32) group_controls {
    std::uint8_t gather[32]; // source byte (of the group's 16) of every byte; 0x80: zero
    std::uint32_t align[8];  // left shift that brings each difference's first bit to bit 31
    std::uint32_t extend[8]; // 32 - w
};
static_assert(sizeof(group_controls) == 96);

constexpr group_controls make_group_controls(unsigned w) {
    group_controls t{};
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned bit = j * w;
        const unsigned byte = bit >> 3;
        // Lanes 0-3 in the low half, 4-7 in the high half; both hold the same 16 bytes. A
        // difference ends by bit 8 + 7 + 16 of its first byte, so bytes past the group's 16
        // only ever hold bits below it.
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned source = byte + 3 - k;
            t.gather[4 * j + k] = static_cast<std::uint8_t>(w != 0 && source < 16 ? source : 0x80);
        }
        t.align[j] = bit & 7;
        t.extend[j] = w == 0 ? 0 : 32 - w;
    }
    return t;
}

constexpr unsigned widths_count = 17; // 0 to 16

using group_table = std::array<group_controls, widths_count>;

constexpr group_table make_group_table() {
    group_table all{};
    for (unsigned w = 0; w < widths_count; ++w) {
        all[w] = make_group_controls(w);
    }
    return all;
}

alignas(64) constexpr group_table groups_by_width = make_group_table();

struct alignas(32) lane_shuffles {
    std::uint8_t spread_low[32];
    std::uint8_t last[32];
};

constexpr lane_shuffles make_lane_shuffles() {
    lane_shuffles s{};
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned in_lane = i % 16;
        s.spread_low[i] = static_cast<std::uint8_t>(in_lane < 8 ? 0x80 : 6 + in_lane % 2);
        s.last[i] = static_cast<std::uint8_t>(14 + in_lane % 2);
    }
    return s;
}

constexpr lane_shuffles shuffles = make_lane_shuffles();

VMR_AVX2 __m256i load256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// Running sum of the 16 lanes of x from zero; total gets the sum of all 16 in every lane.
VMR_AVX2 __m256i sum_within(__m256i x, __m256i& total) {
    x = _mm256_add_epi16(x, _mm256_slli_epi64(x, 16));
    x = _mm256_add_epi16(x, _mm256_slli_epi64(x, 32));
    x = _mm256_add_epi16(x, _mm256_shuffle_epi8(x, load256(shuffles.spread_low)));
    const __m256i t = _mm256_shuffle_epi8(x, load256(shuffles.last));
    total = _mm256_add_epi16(t, _mm256_permute2x128_si256(t, t, 0x01));
    return _mm256_add_epi16(x, _mm256_permute2x128_si256(t, t, 0x08));
}

// The eight differences of a group of the width whose controls are t, from the 16 bytes at p.
VMR_AVX2 __m256i unpack_group(const std::uint8_t* p, const group_controls& t) {
    __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    v = _mm256_shuffle_epi8(v, load256(t.gather));
    v = _mm256_sllv_epi32(v, load256(t.align));
    return _mm256_srav_epi32(v, load256(t.extend));
}

// Two groups as sixteen 16-bit lanes in order (the values fit: the pack never saturates).
VMR_AVX2 __m256i unpack_pair(const std::uint8_t* p, const std::uint8_t* second,
                             const group_controls& a, const group_controls& b) {
    const __m256i packed = _mm256_packs_epi32(unpack_group(p, a), unpack_group(second, b));
    return _mm256_permute4x64_epi64(packed, 0xD8);
}

} // namespace

VMR_AVX2_TARGET bool vmr_v1_decode_groups_avx2(const std::uint8_t* block, std::size_t size,
                                               const std::uint8_t* limit, std::int16_t* out,
                                               std::uint32_t m) {
    const unsigned runs = block[2] + 1u;
    const std::size_t header = 3 + 2 * static_cast<std::size_t>(runs);
    if (header > size) {
        return false;
    }
    const unsigned groups = (m + 6) / 8;
    // One width per group, zero past the last: each run stores its width over the next 32
    // groups, which the next run overwrites from its own first group on.
    alignas(32) std::uint8_t widths[128 + 32] = {};
    unsigned covered = 0;
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned count = block[3 + 2 * r] + 1u;
        if (count > groups - covered) {
            return false;
        }
        const __m256i fill = _mm256_set1_epi8(static_cast<char>(block[4 + 2 * r]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(widths + covered), fill);
        for (unsigned k = 32; k < count; k += 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(widths + covered + k), fill);
        }
        covered += count;
    }
    if (covered != groups) {
        return false;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(widths + groups), _mm256_setzero_si256());
    __m256i most = _mm256_setzero_si256();
    __m256i data = _mm256_setzero_si256();
    for (unsigned i = 0; i < 128; i += 32) {
        const __m256i w = load256(widths + i);
        most = _mm256_max_epu8(most, w);
        data = _mm256_add_epi64(data, _mm256_sad_epu8(w, _mm256_setzero_si256()));
    }
    const __m256i above = _mm256_cmpeq_epi8(_mm256_min_epu8(most, _mm256_set1_epi8(16)), most);
    if (_mm256_movemask_epi8(above) != -1) {
        return false;
    }
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(data), _mm256_extracti128_si256(data, 1));
    const auto data_size = static_cast<std::size_t>(
        _mm_cvtsi128_si64(_mm_add_epi64(halves, _mm_srli_si128(halves, 8))));
    if (header + data_size != size) {
        return false;
    }

    const std::uint8_t* p = block + header;
    const std::uint32_t diffs = m - 1;
    const unsigned pairs = (diffs + 15) / 16;
    std::int16_t* o = out + 1;
    __m256i carry = _mm256_set1_epi16(out[0]);
    for (unsigned k = 0; k < pairs; ++k) {
        const unsigned wa = widths[2 * k];
        const unsigned wb = widths[2 * k + 1];
        const std::uint8_t* second = p + wa;
        __m256i v;
        if (static_cast<std::size_t>(limit - second) >= 16) {
            v = unpack_pair(p, second, groups_by_width[wa], groups_by_width[wb]);
        } else {
            // The last groups of the readable bytes: from a copy, so no load passes the end.
            alignas(16) std::uint8_t copy[48] = {};
            std::memcpy(copy, p, std::min<std::size_t>(32, limit - p));
            v = unpack_pair(copy, copy + wa, groups_by_width[wa], groups_by_width[wb]);
        }
        p = second + wb;
        __m256i total;
        v = _mm256_add_epi16(sum_within(v, total), carry);
        carry = _mm256_add_epi16(carry, total);
        if (k + 1 < pairs) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
        } else {
            alignas(32) std::int16_t last[16];
            _mm256_store_si256(reinterpret_cast<__m256i*>(last), v);
            std::memcpy(o, last, sizeof(std::int16_t) * (diffs - 16 * k));
        }
        o += 16;
    }
    return true;
}

VMR_AVX2_TARGET void vmr_v1_running_sum_avx2(const std::int16_t* d, std::size_t n,
                                             std::int16_t start, std::int16_t* out) {
    __m256i carry = _mm256_set1_epi16(start);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i total;
        const __m256i v = _mm256_add_epi16(sum_within(load256(d + i), total), carry);
        carry = _mm256_add_epi16(carry, total);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
    }
    auto s = static_cast<std::uint16_t>(_mm256_extract_epi16(carry, 0));
    for (; i < n; ++i) {
        s = static_cast<std::uint16_t>(s + static_cast<std::uint16_t>(d[i]));
        out[i] = static_cast<std::int16_t>(s);
    }
}

} // namespace OrvanecAPI
