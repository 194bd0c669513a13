// A test device with one channel under test, reset for an acquisition, and helpers that push
// words, start stimuli and read back what the channel holds, each under the channel lock.
//
// Units: one duration tick per sample (0.1 ms), stimulus levels in steps of 0.25 V (exact in
// binary, so artifact terms come out exactly as worked out by hand).
#pragma once

#include "test_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace velmora_test {

using OrvanecAPI::AcquisitionChannel;
using OrvanecAPI::SampleRun;

inline constexpr double kPeriod = 1e-4;

struct ChannelFixture : ::testing::Test {
    ChannelFixture() {
        hw.hwProps.sample_period_min = kPeriod;
        hw.hwProps.stimulus_value_lsb = 0.25;
        hw.hwProps.stimulus_segment_duration_lsb = kPeriod;
        hw.hwProps.stimulus_ramp_steps_max = 100;
        hw.holds = {0.0, 0.0};
        ch.resetForAcquisition();
    }

    void push(const std::vector<int>& words) {
        {
            const vmu::LockGuard lock(ch.lock);
            for (const int w : words) {
                ch.pushSample(static_cast<std::int16_t>(w));
            }
        }
        ch.condition.notify_all();
    }
    void pushN(int n, int word) { push(std::vector<int>(static_cast<std::size_t>(n), word)); }

    void startStimuli(std::uint32_t bits) {
        const vmu::LockGuard lock(ch.lock);
        ch.onStimulusStart(bits);
    }

    std::vector<int> queued() {
        const vmu::LockGuard lock(ch.lock);
        return {ch.queue.begin(), ch.queue.end()};
    }
    std::vector<int> internal() {
        const vmu::LockGuard lock(ch.lock);
        return {ch.internalQueue.begin(), ch.internalQueue.end()};
    }
    // The runs as {firstIndex, count} pairs.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> runs() {
        const vmu::LockGuard lock(ch.lock);
        std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
        for (const SampleRun& r : ch.runs) {
            out.emplace_back(r.firstIndex, r.count);
        }
        return out;
    }
    template <class F>
    auto locked(F f) {
        const vmu::LockGuard lock(ch.lock);
        return f();
    }

    // A stimulus step of `value` volts for `samples` samples.
    static velmora_stimulus_segment set(double value, int samples) {
        return {VELMORA_STIMULUS_SEGMENT_SET, value, 0.0, samples * kPeriod, 0.0, 0};
    }
    // A ramp from `first` volts rising by `step` every `perStep` samples, `steps` steps.
    static velmora_stimulus_segment ramp(double first, double step, int steps, int perStep) {
        return {VELMORA_STIMULUS_SEGMENT_RAMP, first, step, perStep * kPeriod, 0.0, steps};
    }
    void defineStimulus(int s, const std::vector<velmora_stimulus_segment>& segments,
                        int repeats = 1) {
        OrvanecAPI::Vcmd& v = hw.vcmds[static_cast<std::size_t>(s)];
        v.clear();
        v = OrvanecAPI::Vcmd(&hw);
        for (const auto& seg : segments) {
            v.add_segment(seg);
        }
        v.repeat_count = repeats;
    }

    struct ReadResult {
        std::uint32_t got = 0;
        std::uint64_t first = 0;
        bool end = false;
        std::vector<int> samples;
    };
    ReadResult read(std::uint64_t count, bool internalQueue = false) {
        ReadResult r;
        std::vector<std::int16_t> buf(static_cast<std::size_t>(count) + 1);
        r.got = ch.read(buf.data(), count, &r.first, &r.end, internalQueue);
        r.samples.assign(buf.begin(), buf.begin() + r.got);
        return r;
    }

    TestDevice hw{DeviceShape{.channels = 2, .stimuli = 2}};
    AcquisitionChannel& ch = hw.channels[0];
};

// The code a call throws, VELMORA_ERR_OK when it returns.
template <class F>
VELMORA_ERRNUM codeOf(F f) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

} // namespace velmora_test
