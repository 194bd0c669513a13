// Several threads of a program at once on one open device, through the C interface, while the
// device runs a continuous acquisition: one replaces stimulus 0 by turns with two stimuli and
// starts it again, one changes stimulus 0's holding level, one sets the gain and a register of
// each channel, and one reads them back. The holding level changes, and the settings are read,
// for as long as the stimulus is replaced and started again, so that they meet the
// acquisition's threads reading them as a stimulus starts.
#pragma once

#include "velmoraamp.h"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace velmora_test {

// The first code other than 0 that any thread's calls returned, with the call it came from.
struct FirstFailure {
    std::atomic<int> code{VELMORA_ERR_OK};
    std::atomic<const char*> call{nullptr};
    void note(const char* what, VELMORA_ERRNUM result) {
        int expected = VELMORA_ERR_OK;
        if (result != VELMORA_ERR_OK && code.compare_exchange_strong(expected, result)) {
            call.store(what);
        }
    }
};

// Runs the four callers on handle h for `rounds` replacements of the stimulus, and notes in
// `failure` the first call that failed. `reg` is set on channel c to values[c] (what it read, so
// that every store keeps the code) and read back; each channel's gain is set to 0 and 1 by turns.
inline void runConcurrentCallers(int h, const std::vector<velmora_stimulus_segment>& shorter,
                                 const std::vector<velmora_stimulus_segment>& longer, int rounds,
                                 VELMORA_REGISTER reg, const std::vector<double>& values,
                                 FirstFailure& failure) {
    const int channels = static_cast<int>(values.size());
    std::atomic<bool> replaced{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            const auto& s = i % 2 == 0 ? longer : shorter;
            failure.note("velmora_stimulus_set",
                         velmora_stimulus_set(h, s.data(), static_cast<int>(s.size()), 1, 1, 0));
            failure.note("velmora_acquire_start_stimulus",
                         velmora_acquire_start_stimulus(h, 0, true, true, 1));
        }
        replaced.store(true);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 4 * rounds || !replaced.load(); ++i) {
            failure.note("velmora_stimulus_set_hold",
                         velmora_stimulus_set_hold(h, i % 2 == 0 ? -0.01 : 0.01, 0));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            for (int c = 0; c < channels; ++c) {
                failure.note("velmora_chan_set_gain", velmora_chan_set_gain(h, c, i % 2));
                failure.note("velmora_chan_set",
                             velmora_chan_set(h, reg, c, values[static_cast<std::size_t>(c)]));
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 4 * rounds || !replaced.load(); ++i) {
            int gain = -1;
            failure.note("velmora_chan_get_gain", velmora_chan_get_gain(h, i % channels, &gain));
            double value = 0.0;
            failure.note("velmora_chan_get", velmora_chan_get(h, reg, i % channels, &value));
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
}

} // namespace velmora_test
