// The version-1 block decoders, one per instruction set, and the choice between them.
//
// Every path decodes a block to the very same samples and refuses the very same malformed
// blocks; they differ only in speed. The best path the processor has is chosen when the library
// loads (vmr_v1_best_decoder); tests, fuzz targets and benchmarks switch between them with
// vmr_v1_use_decoder to hold each against the portable one. The vector paths are compiled with
// target attributes, so the library itself runs on any x86-64 processor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>

namespace OrvanecAPI {

// Ordered from the plainest to the fastest.
enum class vmr_v1_decoder {
    portable,   // plain C++, a group at a time
    sse41,      // a group of eight differences per 128-bit vector
    avx2,       // a group per 256-bit vector (32-bit lanes), two groups summed per vector
    avx512vbmi, // four groups per 512-bit vector: one byte permute, one bit extract, one shift
};

inline constexpr vmr_v1_decoder vmr_v1_all_decoders[] = {
    vmr_v1_decoder::portable, vmr_v1_decoder::sse41, vmr_v1_decoder::avx2,
    vmr_v1_decoder::avx512vbmi};

inline constexpr std::size_t vmr_v1_decoder_count = std::size(vmr_v1_all_decoders);

// "portable", "sse41", "avx2", "avx512vbmi".
const char* vmr_v1_decoder_name(vmr_v1_decoder path);

// Whether this processor can run the path.
bool vmr_v1_decoder_supported(vmr_v1_decoder path);

// The fastest path this processor can run.
vmr_v1_decoder vmr_v1_best_decoder();

// The time one round of the trial takes on a path, in any unit (only compared with each other).
using vmr_v1_trial_round = std::function<double(vmr_v1_decoder)>;

// The rule behind vmr_v1_best_decoder, apart from the processor and the clock: supported[p]
// tells whether the processor runs path p (indexed as vmr_v1_all_decoders); `round` times a
// round of the trial on a path.
vmr_v1_decoder vmr_v1_choose_decoder(const std::array<bool, vmr_v1_decoder_count>& supported,
                                     const vmr_v1_trial_round& round);

// Makes every later version-1 decode use the path; false (and nothing changed) when the
// processor cannot run it. vmr_vector_codecs(true) chooses vmr_v1_best_decoder again,
// vmr_vector_codecs(false) the portable path. Not meant to be switched while another thread
// decodes (each block reads the choice once, so a switch never mixes paths within a block).
bool vmr_v1_use_decoder(vmr_v1_decoder path);

// The path in use.
vmr_v1_decoder vmr_v1_current_decoder();

// out[i] = start + d[0] + ... + d[i] in 16-bit wrap-around arithmetic, for i below n: the
// running sum that the path in use applies to the differences it unpacks, here applied to
// differences held in memory. out may be d.
void vmr_v1_running_sum(const std::int16_t* d, std::size_t n, std::int16_t start,
                        std::int16_t* out);

// ---- The paths' entry points (for vmr_v1.cpp's dispatch) ---------------------------------

// Decodes the groups of a block of m >= 2 samples of exactly `size` >= 5 bytes whose first
// sample the caller has already stored in out[0]; bytes up to `limit` (at or past the block's
// end) may be read, and exactly out[1..m-1] are written. False when the run table or the data
// size is malformed (the same blocks the portable path refuses); the samples are then
// unspecified. Only for processors that vmr_v1_decoder_supported says can run the path.
bool vmr_v1_decode_groups_avx2(const std::uint8_t* block, std::size_t size,
                               const std::uint8_t* limit, std::int16_t* out, std::uint32_t m);
bool vmr_v1_decode_groups_avx512(const std::uint8_t* block, std::size_t size,
                                 const std::uint8_t* limit, std::int16_t* out, std::uint32_t m);

void vmr_v1_running_sum_portable(const std::int16_t* d, std::size_t n, std::int16_t start,
                                 std::int16_t* out);
void vmr_v1_running_sum_sse41(const std::int16_t* d, std::size_t n, std::int16_t start,
                              std::int16_t* out);
void vmr_v1_running_sum_avx2(const std::int16_t* d, std::size_t n, std::int16_t start,
                             std::int16_t* out);
void vmr_v1_running_sum_avx512(const std::int16_t* d, std::size_t n, std::int16_t start,
                               std::int16_t* out);

} // namespace OrvanecAPI
