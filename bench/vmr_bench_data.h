// The real recordings of the shared data folder for the recording benchmarks: each channel's
// samples and first differences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace velmora_bench {

struct EphysRecording {
    std::string name;
    int rate = 0;
    std::vector<std::vector<std::int16_t>> channels;
    std::vector<std::vector<std::int16_t>> diffs; // first differences (the first sample itself)
    std::size_t samples = 0;                      // over all channels
};

// Every recording listed in dir/MANIFEST.tsv (name, channels, rate, samples per channel) whose
// .i16 file (interleaved little-endian samples) has the listed size.
inline std::vector<EphysRecording> load_ephys(const std::string& dir) {
    std::vector<EphysRecording> all;
    std::ifstream manifest(dir + "/MANIFEST.tsv");
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        EphysRecording rec;
        int channels = 0;
        double rate = 0;
        std::size_t length = 0;
        if (!(fields >> rec.name >> channels >> rate >> length) || channels <= 0) {
            continue;
        }
        std::ifstream in(dir + "/" + rec.name + ".i16", std::ios::binary);
        const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
        const auto count = static_cast<std::size_t>(channels);
        if (raw.size() != length * count * 2) {
            continue;
        }
        rec.rate = static_cast<int>(rate);
        rec.channels.assign(count, std::vector<std::int16_t>(length));
        rec.diffs.assign(count, std::vector<std::int16_t>(length));
        for (std::size_t c = 0; c < count; ++c) {
            for (std::size_t i = 0; i < length; ++i) {
                const std::size_t at = 2 * (i * count + c);
                rec.channels[c][i] =
                    static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[at]) |
                                              static_cast<std::uint8_t>(raw[at + 1]) << 8);
                rec.diffs[c][i] = static_cast<std::int16_t>(rec.channels[c][i] -
                                                            (i == 0 ? 0 : rec.channels[c][i - 1]));
            }
        }
        rec.samples = length * count;
        all.push_back(std::move(rec));
    }
    return all;
}

} // namespace velmora_bench
