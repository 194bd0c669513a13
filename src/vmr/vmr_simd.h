// Vector (SSE4.1) helpers shared by the frame codecs: unpacking eight most-significant-bit-first
// differences of one width that start at any bit of a byte, and the running sum that turns
// them into samples. Every function here carries its own target attribute, so the library
// builds for any x86-64 and the codecs pick these paths at run time (vmr_vector_codecs).
#pragma once

#include "vmr/vmr_v1_paths.h"

#include <immintrin.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace OrvanecAPI {

// Whether the processor has SSE4.1.
bool vmr_cpu_has_sse41();

// The switch behind vmr_vector_codecs (vmr_v1.h): read with relaxed order on every frame.
extern std::atomic<bool> vmr_use_vector;

// The version-1 block decoder in use (vmr_v1_paths.h), read with relaxed order once per block:
// vmr_v1_unchosen until the first use chooses the best one the processor has (or a caller sets
// one).
extern std::atomic<vmr_v1_decoder> vmr_v1_decoder_in_use;
inline constexpr auto vmr_v1_unchosen = static_cast<vmr_v1_decoder>(-1);

// Runs the trial once and makes its choice the path in use, unless one was set meanwhile;
// returns the path in use.
vmr_v1_decoder vmr_v1_choose_at_first_use();

inline vmr_v1_decoder vmr_v1_decoder_for_block() {
    const vmr_v1_decoder path = vmr_v1_decoder_in_use.load(std::memory_order_relaxed);
    return path != vmr_v1_unchosen ? path : vmr_v1_choose_at_first_use();
}

// Gathering tables for eight differences of width w (1 to 16) whose first bit is bit r (0 to
// 7, most significant first) of the first byte. Widths up to 9 span at most two bytes from
// any bit, so they are gathered into 16-bit lanes: lane j <- bytes bo + 1, bo (bo = the
// byte of difference j's first bit), multiplied by 2^(bit offset) to bring the first bit to
// the top, then shifted right arithmetically by 16 - w. Wider ones go into two vectors of
// 32-bit lanes (bytes bo + 3 .. bo), shifted right by 32 - w. The eight differences end at
// bit r + 8w, within the 16 bytes loaded, except for w = 16 with r > 0.
struct alignas(16) vmr_unpack_table {
    std::uint8_t shuffle[2][16];
    std::uint8_t multiply[2][16]; // w <= 9: 8 x u16 in [0]; else 2 x 4 x u32
};

constexpr vmr_unpack_table vmr_make_unpack_table(unsigned w, unsigned r) {
    vmr_unpack_table t{};
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned bit = r + j * w;
        const unsigned bo = bit >> 3;
        const unsigned shift = bit & 7;
        if (w <= 9) {
            t.shuffle[0][2 * j] = static_cast<std::uint8_t>(bo + 1 < 16 ? bo + 1 : 0x80);
            t.shuffle[0][2 * j + 1] = static_cast<std::uint8_t>(bo < 16 ? bo : 0x80);
            const unsigned m = 1u << shift;
            t.multiply[0][2 * j] = static_cast<std::uint8_t>(m);
            t.multiply[0][2 * j + 1] = static_cast<std::uint8_t>(m >> 8);
        } else {
            for (unsigned k = 0; k < 4; ++k) {
                const unsigned index = bo + 3 - k;
                t.shuffle[j / 4][4 * (j % 4) + k] =
                    static_cast<std::uint8_t>(index < 16 ? index : 0x80);
            }
            const unsigned m = 1u << shift;
            for (unsigned k = 0; k < 4; ++k) {
                t.multiply[j / 4][4 * (j % 4) + k] = static_cast<std::uint8_t>(m >> (8 * k));
            }
        }
    }
    return t;
}

// [w][r] for w 0 to 16 (0 unused) and r 0 to 7.
using vmr_unpack_tables = std::array<std::array<vmr_unpack_table, 8>, 17>;

constexpr vmr_unpack_tables vmr_make_unpack_tables() {
    vmr_unpack_tables all{};
    for (unsigned w = 1; w <= 16; ++w) {
        for (unsigned r = 0; r < 8; ++r) {
            all[w][r] = vmr_make_unpack_table(w, r);
        }
    }
    return all;
}

inline constexpr vmr_unpack_tables vmr_unpack = vmr_make_unpack_tables();

#define VMR_SSE41 __attribute__((target("sse4.1"), always_inline)) inline

VMR_SSE41 __m128i vmr_sse_load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// Eight differences of width w <= 9 from the 16 bytes at p, as 16-bit lanes.
VMR_SSE41 __m128i vmr_sse_unpack_narrow(const std::uint8_t* p, __m128i shuffle, __m128i multiply,
                                        __m128i shift) {
    __m128i v = _mm_shuffle_epi8(vmr_sse_load(p), shuffle);
    v = _mm_mullo_epi16(v, multiply);
    return _mm_sra_epi16(v, shift);
}

// Eight differences of width 10 to 16 from the 16 bytes at p, as 16-bit lanes.
VMR_SSE41 __m128i vmr_sse_unpack_wide(const std::uint8_t* p, __m128i shuffle0, __m128i shuffle1,
                                      __m128i multiply0, __m128i multiply1, __m128i shift) {
    const __m128i raw = vmr_sse_load(p);
    __m128i a = _mm_mullo_epi32(_mm_shuffle_epi8(raw, shuffle0), multiply0);
    __m128i b = _mm_mullo_epi32(_mm_shuffle_epi8(raw, shuffle1), multiply1);
    // The arithmetic shift leaves values that fit 16 bits signed: the pack keeps them.
    return _mm_packs_epi32(_mm_sra_epi32(a, shift), _mm_sra_epi32(b, shift));
}

// Running sum of eight differences after carry (the previous sample in every lane), in
// 16-bit wrap-around arithmetic; stores the eight samples and returns the last in every lane.
VMR_SSE41 __m128i vmr_sse_accumulate(__m128i v, __m128i carry, std::int16_t* out) {
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi16(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    return _mm_shuffle_epi8(v, _mm_set1_epi16(0x0F0E));
}

// `groups` groups of eight differences of width w (1 to 16) whose first bit is bit r of p,
// each group w bytes after the one before (8 x w bits); 16 bytes are read from every group's
// start, which the caller has checked lie inside the data. Not for w = 16 with r > 0.
// Returns the last sample in every lane; p and out advance past what was decoded.
__attribute__((target("sse4.1"))) inline __m128i
vmr_sse_unpack_groups(const std::uint8_t*& p, unsigned w, unsigned r, std::size_t groups,
                      __m128i carry, std::int16_t*& out) {
    const vmr_unpack_table& t = vmr_unpack[w][r];
    if (w <= 9) {
        const __m128i shuffle = vmr_sse_load(t.shuffle[0]);
        const __m128i multiply = vmr_sse_load(t.multiply[0]);
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(16 - w));
        for (std::size_t g = 0; g < groups; ++g) {
            carry =
                vmr_sse_accumulate(vmr_sse_unpack_narrow(p, shuffle, multiply, shift), carry, out);
            p += w;
            out += 8;
        }
    } else {
        const __m128i shuffle0 = vmr_sse_load(t.shuffle[0]);
        const __m128i shuffle1 = vmr_sse_load(t.shuffle[1]);
        const __m128i multiply0 = vmr_sse_load(t.multiply[0]);
        const __m128i multiply1 = vmr_sse_load(t.multiply[1]);
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(32 - w));
        for (std::size_t g = 0; g < groups; ++g) {
            carry = vmr_sse_accumulate(
                vmr_sse_unpack_wide(p, shuffle0, shuffle1, multiply0, multiply1, shift), carry,
                out);
            p += w;
            out += 8;
        }
    }
    return carry;
}

} // namespace OrvanecAPI
