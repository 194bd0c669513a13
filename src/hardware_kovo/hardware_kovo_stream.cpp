/*
 * Packs caller-fed int16 samples into stimulus records, appended low byte first to a byte vector
 * that keeps whatever it already holds.
 */
#include "hardware_kovo/hardware_kovo_stream.h"

namespace OrvanecAPI {

void kovo_append_word(std::vector<std::uint8_t>& out, std::uint16_t word) {
    out.push_back(static_cast<std::uint8_t>(word & 0xFF));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
}

void kovo_pack_stream_records(const std::int16_t* values, std::size_t count,
                              std::vector<std::uint8_t>& out) {
    const std::size_t records = count / kKovoStreamOutputs;
    out.reserve(out.size() + records * kKovoStreamRecordBytes);
    for (std::size_t r = 0; r < records; ++r) {
        const std::int16_t* v = values + r * kKovoStreamOutputs;
        const auto a = static_cast<std::uint16_t>(v[0]);
        const auto b = static_cast<std::uint16_t>(v[1]);
        const auto c = static_cast<std::uint16_t>(v[2]);
        const auto d = static_cast<std::uint16_t>(v[3]);
        kovo_append_word(out, static_cast<std::uint16_t>(b & 0x0FFF));
        // Output 0 is split over the two last words: a = 0x00A5 puts 0xA000 into this word and
        // 0x5000 into the next. The masks keep each field out of its neighbour's bits, also for
        // negative values.
        kovo_append_word(out, static_cast<std::uint16_t>((a & 0x00F0) << 8 | (c & 0x03FF)));
        kovo_append_word(out, static_cast<std::uint16_t>((a & 0x000F) << 12 | (d & 0x03FF)));
    }
}

} // namespace OrvanecAPI
