// The stimulus formats of the FPGA amplifiers, written by the Vcmd encoders (declared in
// stimulus.h). All multi-byte fields are little-endian; "code" is a 12-bit DAC code.
//
// Model 1 (Orvane) takes a staircase list: one 4-byte entry per segment, u16 code and u16
// ticks. The list has no delta iterations, repeats, ramps, digital outputs or slews, so
// encode_staircase refuses a stimulus that needs any of them: delta count other than 1 (519),
// repeat count other than 1 (520), a ramp (517), a digital output or slew other than 0 (10),
// a code outside 12 bits (514) or ticks outside 0..65535 (513). A segment of 0 ticks has no
// entry.
//
// Every FPGA model but the Orvane takes a segment image and an extension image of 1024 bytes each:
//   bytes 0-255    table of 64 entries (below)
//   bytes 256-511  64 words for the delta iterations of steps (kind 1), else 0:
//                  segment image   u32 (delta_code & 0xFFF) | (delta_ticks & 0xFFFF) << 16
//                  extension image digital_out, plain slew byte, delta_ticks bits 16-23, 24-31
//   bytes 512-767  the table again
//   bytes 768-1023 zero
// Segment-table entry (u32):
//   ramp up    code | 3 << 12 | (ramp_steps & 0xFF) << 14 | (ticks & 0x3FF) << 22
//   ramp down  code | 2 << 12 | (ramp_steps & 0xFF) << 14 | (ticks & 0x3FF) << 22
//   step       code | (ticks & 0xFFFF) << 16
// Extension-table entry (4 bytes): digital_out, slew byte, then for steps ticks bits 16-23 and
// 24-31; for ramps (ramp_steps bits 8-11) << 4 | ramp_step_code, and (ticks bits 10-15) << 2 |
// ramp_steps bits 12-13.
// Slew byte: (1 when s > 0) | s << 1. In the Orvane Plus's tables s is the slew with its two low
// bits swapped; the word area always uses the slew as it is.
// Entries past the last segment are zero. Delta and repeat counts travel in the back end's
// header, not in the images.
//
// So the images carry 64 segments, a ramp's 14-bit step count, 16-bit ticks per step and 4-bit
// step size, a step's 32-bit ticks and a played delta of 12 signed bits. The image encoders
// refuse, before they touch their output: more than 64 segments (512), a digital output outside 8
// bits or a slew outside the slew byte (2 bits on the Orvane Plus, 7 elsewhere) (10), a code
// outside 12 bits (514), a ramp's ticks outside 16 bits (513), step count outside 14 bits (517) or
// step size outside 4 bits (514), a step of negative ticks (513), and, when delta_count is above
// 1, a delta code outside -2048..2047 or a last-iteration code outside 12 bits (516).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace OrvanecAPI {

inline constexpr std::size_t kStimulusImageBytes = 1024;
inline constexpr int kStimulusImageSegments = 64;

// Stores u16 code and u16 ticks (their low 16 bits) at 16-bit word index word_index and
// word_index + 1 of `buffer` and returns word_index + 2. The words must lie inside the
// buffer (std::out_of_range otherwise).
int write_staircase_entry(std::span<std::uint8_t> buffer, int word_index, int code, int ticks);

} // namespace OrvanecAPI
