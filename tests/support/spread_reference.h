// The software filter's outputs worked out in double precision from the caller's taps, apart
// from the library's integer kernels: every tap spread over the decimation window, and the
// kernels the filter tests run (a box, a Lanczos kernel, random taps of a fixed seed).
#pragma once

#include "vmu/vmu.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmora_test {

// Output k of a run of inputs x spread over window, the way a filter centres it: on input
// k x window, the kernel's entry j (taps + window - 1 of them, entry j the sum of taps i with
// j - window < i <= j) meeting input k x window + (entries + 1) / 2 - entries + j, inputs
// before the run's first being copies of it. Normalised: divided by the entries' sum; else by
// the window, which keeps the taps' own gain.
inline double exactSpreadOutput(const std::vector<double>& taps, int window, bool normalize,
                                const std::vector<double>& x, std::size_t k) {
    const std::size_t n = taps.size();
    const auto w = static_cast<std::size_t>(window);
    const std::size_t entries = n + w - 1;
    const auto centre = static_cast<long long>(k * w);
    const long long oldest = centre + static_cast<long long>((entries + 1) / 2) - 1 -
                             static_cast<long long>(entries) + 1;
    // Running window sums of the taps give each entry in one step.
    double entry = 0.0;
    double sum = 0.0;
    double out = 0.0;
    for (std::size_t j = 0; j < entries; ++j) {
        if (j < n) {
            entry += taps[j];
        }
        if (j >= w) {
            entry -= taps[j - w];
        }
        const long long at = oldest + static_cast<long long>(j);
        out += entry * x[static_cast<std::size_t>(at < 0 ? 0 : at)];
        sum += entry;
    }
    return normalize ? out / sum : out / static_cast<double>(window);
}

// Inputs whose outputs exist: how many a run of inputs gives at window (the newest input of
// output k is k x window + (entries + 1) / 2 - 1, and the run must reach it).
inline std::size_t outputsOf(std::size_t inputs, std::size_t taps, int window) {
    const auto w = static_cast<std::size_t>(window);
    const std::size_t lag = (taps + w - 1 + 1) / 2 - 1;
    return inputs > lag ? (inputs - lag - 1) / w + 1 : 0;
}

struct NamedKernel {
    std::string name;
    std::vector<double> taps;
};

// The five-tap box of 0.2 each, the Lanczos kernel of width 8 and quality 2 (17 taps) and 31
// random taps in -0.5 .. 1.0 from seed 2024 (their sum is well away from 0).
inline std::vector<NamedKernel> filterTestKernels() {
    std::mt19937 random(2024);
    std::vector<double> taps(31);
    for (double& t : taps) {
        t = -0.5 + 1.5 * static_cast<double>(random()) / 4294967295.0;
    }
    return {{"box5", std::vector<double>(5, 0.2)},
            {"lanczos8q2", vmu::lanczos_kernel(8.0, 2)},
            {"random31", taps}};
}

} // namespace velmora_test
