// A recording program that knows nothing of the simulator: it lists the amplifiers, opens a
// Kovo among them, loads a short stimulus and reads every channel until the samples the
// stimulus predicts have arrived. The simulated devices are left as they start (this suite has
// its own process), so they play in real time as the real ones do.
#include "velmoraamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Reads channel `channel` until `expected` samples have come or a read reports the end of the
// run; the samples read.
std::uint64_t readChannel(int h, int channel, std::uint64_t expected, bool* ended) {
    std::vector<short> block(4096);
    std::uint64_t got = 0;
    while (got < expected) {
        unsigned actual = 0;
        unsigned long long first = 0;
        bool last = false;
        if (velmora_acquire_read_i(h, channel, static_cast<int>(block.size()), block.data(),
                                   &actual, &first, &last) != VELMORA_ERR_OK) {
            break;
        }
        got += actual;
        if (last) {
            *ended = true;
            break;
        }
    }
    return got;
}

TEST(DefaultPacing, AKovoRecordsAsItIsFoundWithoutAnyChoiceOfClock) {
    int count = 0;
    ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
    int kovo = -1;
    for (int i = 0; i < count && kovo < 0; ++i) {
        velmora_hw_props p{};
        ASSERT_EQ(velmora_enumerate_get(i, &p), VELMORA_ERR_OK);
        if (p.hw_model == VELMORA_HW_MODEL_KOVO) {
            kovo = i;
        }
    }
    ASSERT_GE(kovo, 0) << "the simulated USB bus lists a Kovo from the start";
    int h = -1;
    ASSERT_EQ(velmora_initialize(&h, kovo), VELMORA_ERR_OK);
    velmora_hw_props p{};
    ASSERT_EQ(velmora_get_hw_props(h, &p), VELMORA_ERR_OK);
    ASSERT_EQ(p.hw_model, VELMORA_HW_MODEL_KOVO);

    // A hold, a 10 mV step and a hold, 20 ms in all, on every channel.
    const velmora_stimulus_segment sweep[3] = {
        {VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.005, 0.0, 0},
        {VELMORA_STIMULUS_SEGMENT_SET, 0.01, 0.0, 0.01, 0.0, 0},
        {VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.005, 0.0, 0},
    };
    ASSERT_EQ(velmora_stimulus_set(h, sweep, 3, 1, 1, 0), VELMORA_ERR_OK);
    for (int c = 0; c < p.nchans; ++c) {
        ASSERT_EQ(velmora_chan_set_stimulus(h, c, 0), VELMORA_ERR_OK);
    }
    const std::uint64_t expected = velmora_stimulus_index_sample_count(h, 0, p.sample_period_min);
    ASSERT_EQ(expected, 800U);

    // The Kovo takes the callbacks and calls neither: a program reads its samples.
    static std::atomic<int> callbacks{0};
    ASSERT_EQ(velmora_acquire_set_callback(
                  h, [](int, int, unsigned) { ++callbacks; }, 64),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_callback(h, [](int, int, unsigned long long) { ++callbacks; }),
              VELMORA_ERR_OK);

    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    // A device whose clock stands still sends nothing, and the reads would wait for good: a
    // guard stops the acquisition after a bound that only such a hang reaches (the run lasts
    // 20 ms), which ends the waiting read.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::atomic<bool> guardFired{false};
    std::thread guard([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) {
            guardFired = true;
            lock.unlock();
            (void)velmora_acquire_stop(h);
        }
    });
    std::vector<std::uint64_t> got(static_cast<std::size_t>(p.nchans), 0);
    std::vector<char> ended(static_cast<std::size_t>(p.nchans), 0);
    for (int c = 0; c < p.nchans; ++c) {
        bool last = false;
        got[static_cast<std::size_t>(c)] = readChannel(h, c, expected, &last);
        ended[static_cast<std::size_t>(c)] = last ? 1 : 0;
    }
    {
        const std::lock_guard<std::mutex> lock(m);
        finished = true;
    }
    cv.notify_all();
    guard.join();

    EXPECT_FALSE(guardFired) << "the reads waited for samples that never came";
    for (int c = 0; c < p.nchans; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(got[static_cast<std::size_t>(c)], expected);
    }
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_EQ(callbacks.load(), 0);
    EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
}

} // namespace
