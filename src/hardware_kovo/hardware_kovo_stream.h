// The words this back end puts into the Kovo transport's stimulus ring besides the stored
// program (whose encoding is Vcmd::encode_stream): the caller-fed stream records and the end
// and stop words. Every word is little-endian, low byte first.
//
// A caller's stream is int16 values, four per sample (outputs 0 to 3 as A, B, C, D); each
// sample becomes one record of three words:
//   word 0 = B & 0x0FFF                          (output 1: the 12-bit DAC level)
//   word 1 = (A & 0x00F0) << 8 | (C & 0x03FF)    (output 0 high nibble, output 2)
//   word 2 = (A & 0x000F) << 12 | (D & 0x03FF)   (output 0 low nibble, output 3)
// so the device plays each record as a level record of its stored programs: output 1 is the
// level and output 0 the eight digital outputs. Higher bits of the values are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvanecAPI {

inline constexpr std::uint16_t kKovoEndWord = 0x8000;
inline constexpr std::uint16_t kKovoStopWord = 0x8001;
// Values per stream sample.
inline constexpr int kKovoStreamOutputs = 4;
// Bytes of one stream record.
inline constexpr std::size_t kKovoStreamRecordBytes = 6;

// Appends the records of `count` values (count / 4 records; a remainder is ignored).
void kovo_pack_stream_records(const std::int16_t* values, std::size_t count,
                              std::vector<std::uint8_t>& out);

// Appends one word.
void kovo_append_word(std::vector<std::uint8_t>& out, std::uint16_t word);

} // namespace OrvanecAPI
