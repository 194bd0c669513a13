// Helpers of the recording tests: a temporary folder, whole-file reads and writes, the real
// recordings of the shared data folder and synthetic edge signals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vmr_test {

using bytes = std::vector<std::uint8_t>;
using samples = std::vector<std::int16_t>;

// A fresh folder, removed with its files when the object goes.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/vmr_test_XXXXXX";
        const char* made = ::mkdtemp(name);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempDir() {
        const std::string command = "rm -rf '" + path_ + "'";
        (void)std::system(command.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file in one read; empty when it cannot be read.
inline bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size <= 0) {
        return {};
    }
    bytes out(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), size);
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

inline void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// One recording of the shared data folder: name and samples per channel.
struct Recording {
    std::string name;
    std::vector<samples> channels;
};

// Every recording listed in the folder's MANIFEST.tsv (name, channels, rate, samples per
// channel); empty when the folder is not there.
inline std::vector<Recording> ephys_recordings() {
    std::vector<Recording> out;
    const std::string dir = VMR_EPHYS_DIR;
    std::ifstream manifest(dir + "/MANIFEST.tsv");
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string name;
        int channels = 0;
        double rate = 0;
        std::size_t length = 0;
        if (!(fields >> name >> channels >> rate >> length) || channels <= 0) {
            continue;
        }
        const bytes raw = read_file(dir + "/" + name + ".i16");
        if (raw.size() != length * static_cast<std::size_t>(channels) * 2) {
            continue;
        }
        const auto count = static_cast<std::size_t>(channels);
        Recording rec{name, std::vector<samples>(count, samples(length))};
        for (std::size_t c = 0; c < count; ++c) {
            std::int16_t* to = rec.channels[c].data();
            const std::uint8_t* from = raw.data() + 2 * c;
            for (std::size_t i = 0; i < length; ++i, from += 2 * count) {
                to[i] = static_cast<std::int16_t>(from[0] | (from[1] << 8));
            }
        }
        out.push_back(std::move(rec));
    }
    return out;
}

// Synthetic signals that reach the codecs' corners.
struct Signal {
    std::string name;
    samples values;
};

inline std::vector<Signal> edge_signals(std::size_t n, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<Signal> out;
    out.push_back({"zero", samples(n, 0)});
    out.push_back({"constant", samples(n, -12345)});
    samples steps(n);
    for (std::size_t i = 0; i < n; ++i) {
        steps[i] = (i / 37) % 2 == 0 ? INT16_MIN : INT16_MAX;
    }
    out.push_back({"full_scale_steps", steps});
    samples alternating(n);
    for (std::size_t i = 0; i < n; ++i) {
        alternating[i] = i % 2 == 0 ? INT16_MIN : INT16_MAX;
    }
    out.push_back({"alternating_extremes", alternating});
    samples noise(n);
    std::uniform_int_distribution<int> any(INT16_MIN, INT16_MAX);
    for (auto& v : noise) {
        v = static_cast<std::int16_t>(any(rng));
    }
    out.push_back({"white_noise", noise});
    samples walk(n);
    std::int16_t level = 0;
    std::uniform_int_distribution<int> width(0, 16);
    for (auto& v : walk) {
        // A random walk whose step width changes at random, so every width shows up.
        const int w = width(rng);
        const int span = w == 0 ? 0 : (1 << (w - 1));
        std::uniform_int_distribution<int> step(-span, span == 0 ? 0 : span - 1);
        level = static_cast<std::int16_t>(level + step(rng));
        v = level;
    }
    out.push_back({"random_widths", walk});
    samples ramp(n);
    for (std::size_t i = 0; i < n; ++i) {
        ramp[i] = static_cast<std::int16_t>(i * 7);
    }
    out.push_back({"ramp", ramp});
    return out;
}

// Differences that keep one random width (0 to 16) for stretches of random length
// (shortest to longest samples), so that runs of every width start at every bit offset and end
// at every lane.
inline samples width_stretches(std::size_t n, std::uint32_t seed, int shortest = 1,
                               int longest = 300) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> width(0, 16);
    std::uniform_int_distribution<int> length(shortest, longest);
    samples s(n);
    std::int16_t level = 0;
    for (std::size_t i = 0; i < n;) {
        const int w = width(rng);
        const int span = w == 0 ? 0 : 1 << (w - 1);
        std::uniform_int_distribution<int> step(-span, span == 0 ? 0 : span - 1);
        for (int k = length(rng); k > 0 && i < n; --k, ++i) {
            level = static_cast<std::int16_t>(level + step(rng));
            s[i] = level;
        }
    }
    return s;
}

} // namespace vmr_test
