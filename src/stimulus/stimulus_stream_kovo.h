// The Kovo amplifier's stimulus program: a stream of little-endian 16-bit words that the
// device plays in order, written by Vcmd::encode_stream (declared in stimulus.h).
//
// Records and what the device does with them (the one statement of these semantics; the
// simulated Kovo plays by it):
//   level record, 3 words (6 bytes): level bits 0-7; level bits 8-11; 0x00;
//       digital_out & 0xF0; 0x00; (-16 x digital_out) modulo 256.
//       The first word has bits 12-15 clear. The device sets the DAC to the 12-bit level and
//       the digital outputs, and holds them for 1 tick.
//   hold record, 2 words (4 bytes): 0x4000 | (c bits 16-29), then c bits 0-15, for a count c
//       of 0 to 0x3FFFFFFF. Bit 14 of the first word set, bit 15 clear. The device keeps the
//       current level for c + 1 further ticks.
//   end marker, 1 word: 0x8000 (bytes 00 80). The program ends.
// So a level of n ticks is one level record followed, for n >= 2, by hold records whose
// counts plus one add up to n - 1: each carries up to 2^30 ticks. Every n from 1 on has
// exactly one encoding of fewest records; 1 and 2 ticks differ (no hold, and a hold of 0).
//
// A stimulus unrolls into levels in play order: for each repetition, each delta iteration j
// and each segment, a step is one level (its code + j x delta code, its ticks + j x delta
// ticks) and a ramp is one level per step (the first at its code, each next one a step
// further in the ramp's direction: on the Kovo's inverting DAC a rising ramp lowers the code).
// Ramps are the same in every delta iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvanecAPI {

// Largest program encode_stream builds: the Kovo transport's stimulus ring holds 16 MiB and
// takes a block only when it is smaller than its free space, so a longer program could never
// be sent.
inline constexpr std::size_t kKovoStreamMaxBytes = 16u * 1024u * 1024u - 2u;
// Largest count of one hold record.
inline constexpr std::int64_t kKovoHoldCountMax = 0x3FFFFFFF;

// Bytes of one level of `ticks` ticks: 0 for ticks <= 0, else the level record and its hold
// records.
std::size_t stream_level_size(std::int64_t ticks);

// Appends one level of `ticks` ticks (nothing for ticks <= 0). Only the low 12 bits of
// `level` and the low 8 bits of `digital_out` are carried; callers pass values that fit.
// The Kovo has no per-segment slew; `slew` is accepted and not used.
void append_stream_level(std::vector<std::uint8_t>& out, int level, std::int64_t ticks,
                         int digital_out, int slew);

// Appends the end marker.
void append_stream_end(std::vector<std::uint8_t>& out);

} // namespace OrvanecAPI
