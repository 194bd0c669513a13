// The version-1 block decoders, one per instruction set, and the choice between them.
//
// Every path decodes a block to the very same samples and refuses the very same malformed
// blocks; they differ only in speed, and which is fastest depends on the processor (a wider
// vector is not always faster: on some processors the AVX2 path runs at half the speed of the
// SSE4.1 one). The first decode chooses the path by a short timed trial of every path the
// processor runs (vmr_v1_best_decoder), unless one was chosen before with vmr_v1_use_decoder;
// tests, fuzz targets and benchmarks switch between them with it to hold each against the
// portable one. The vector paths are compiled with target attributes, so the library itself runs
// on any x86-64 processor.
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

// The fastest path this processor can run: the choice of vmr_v1_run_trial, made once (the
// first call runs the trial, in well under a millisecond; concurrent first calls wait for it).
vmr_v1_decoder vmr_v1_best_decoder();

// Runs the trial afresh: every path the processor runs decodes a built-in frame of 16 blocks,
// the paths taking turns, in vmr_v1_trial_rounds rounds; the choice is vmr_v1_choose_decoder's.
// For benchmarks, which measure its cost and how steady its choice is on a busy machine.
vmr_v1_decoder vmr_v1_run_trial();

// The time one round of the trial takes on a path, in any unit (only compared with each other).
using vmr_v1_trial_round = std::function<double(vmr_v1_decoder)>;

inline constexpr int vmr_v1_trial_rounds = 7;
// How much faster than a wider path a narrower one must be to be chosen over it.
inline constexpr double vmr_v1_trial_margin = 0.05;

// The rule behind vmr_v1_best_decoder, apart from the processor and the clock: supported[p]
// tells whether the processor runs path p (indexed as vmr_v1_all_decoders); `round` times a
// round of the trial on a path and is called for supported paths only (none when only the
// portable one is), vmr_v1_trial_rounds times each, the paths taking turns in an order that
// turns each round. A path counts its fastest round: preemption only ever makes a round slower,
// and a burst of it spans a few calls in a row, not every round of one path. The widest path
// whose fastest round is within vmr_v1_trial_margin of the fastest path's wins, so that noise
// and ties keep the wider path and a narrower one wins only when it is clearly faster.
vmr_v1_decoder vmr_v1_choose_decoder(const std::array<bool, vmr_v1_decoder_count>& supported,
                                     const vmr_v1_trial_round& round);

// Makes every later version-1 decode use the path (before the first decode, the trial is then
// never run); false (and nothing changed) when the processor cannot run it.
// vmr_vector_codecs(true) chooses vmr_v1_best_decoder again, vmr_vector_codecs(false) the
// portable path. Not meant to be switched while another thread decodes (each block reads the
// choice once, so a switch never mixes paths within a block).
bool vmr_v1_use_decoder(vmr_v1_decoder path);

// The path in use (the one chosen by the trial unless another was set).
vmr_v1_decoder vmr_v1_current_decoder();

// out[i] = start + d[0] + ... + d[i] in 16-bit wrap-around arithmetic, for i below n: the
// running sum that the path in use applies to the differences it unpacks, here applied to
// differences held in memory. out may be d.
void vmr_v1_running_sum(const std::int16_t* d, std::size_t n, std::int16_t start,
                        std::int16_t* out);

// ---- The paths' entry points (for vmr_v1.cpp's dispatch) ---------------------------------

// vmr_v1_decode_block on the given path, whichever is in use (for the trial).
bool vmr_v1_decode_block_on(vmr_v1_decoder path, const std::uint8_t* block, std::size_t size,
                            std::int16_t* out, std::uint32_t m);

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
