// Acquisitions that are not continuous on the simulated Kovo, read through the C interface the
// way a recording program reads them: the stored stimulus plays its sweeps, every sweep's
// samples arrive in order, and the reads report the end of the run once the stimulus has played,
// without a stop from the caller.
#include "kovo_fixture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr double kTick = 25e-6;

// What the reads of one channel handed out until they reported the end of the run.
struct Reading {
    std::vector<short> samples;
    std::size_t firstsOutOfOrder = 0; // reads whose first sample number was not the next one
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    bool ended = false;          // a read reported the end of its run
    bool stoppedByGuard = false; // the run did not end by itself; the guard stopped it
};

class FiniteRunTest : public KovoTest {
protected:
    // Reads channel 0 in blocks of `block` until a read reports the end of the run or fails.
    // A run that never ends would keep the reads waiting for good: a guard stops the
    // acquisition once `guardSeconds` have passed (many times the run's length), which ends the
    // waiting read, and the reading records that the guard had to do it.
    static Reading readUntilEnd(int h, int block, int guardSeconds) {
        Reading r;
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        std::atomic<bool> guardFired{false};
        std::thread guard([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(guardSeconds), [&] { return finished; })) {
                guardFired = true;
                lock.unlock();
                (void)velmora_acquire_stop(h);
            }
        });
        std::vector<short> chunk(static_cast<std::size_t>(block));
        for (;;) {
            unsigned actual = 0;
            unsigned long long first = 0;
            bool last = false;
            r.result = velmora_acquire_read_i(h, 0, block, chunk.data(), &actual, &first, &last);
            if (r.result != VELMORA_ERR_OK) {
                break;
            }
            if (actual > 0) {
                if (first != r.samples.size()) {
                    ++r.firstsOutOfOrder;
                }
                r.samples.insert(r.samples.end(), chunk.begin(), chunk.begin() + actual);
            }
            if (last) {
                r.ended = true;
                break;
            }
            if (guardFired) {
                break;
            }
        }
        {
            const std::lock_guard<std::mutex> lock(m);
            finished = true;
        }
        cv.notify_all();
        guard.join();
        r.stoppedByGuard = guardFired;
        return r;
    }
};

// Stored sweeps of a hold, a 10 mV step and a hold, read in blocks until the run ends: each case
// reads the whole stimulus's samples, numbered from 0 without a gap, the run ends by itself, and
// every sweep shows its step where the stimulus put it.
TEST_F(FiniteRunTest, StoredSweepsArriveAndTheRunEnds) {
    struct Case {
        const char* what;
        int product;
        double holdBefore, step, holdAfter; // seconds
        int sweeps;
        int block;
        bool setHold; // a holding level of -70 mV first, as a recording program sets it
    };
    const Case cases[] = {
        {"the example's recording: five sweeps, read in blocks of 4096", 10, 0.02, 0.06, 0.02, 5,
         4096, true},
        {"one sweep, read in blocks larger than the run", 10, 0.005, 0.01, 0.005, 1, 100000, false},
        {"many short sweeps on another product, small blocks", 3, 0.002, 0.003, 0.002, 40, 333,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usbsim_detach_all();
        const int h = openKovo("kovo", c.product);
        ASSERT_GE(h, 0);
        if (c.setHold) {
            ASSERT_EQ(velmora_stimulus_set_hold(h, -0.07, 0), VELMORA_ERR_OK);
        }
        const velmora_stimulus_segment sweep[3] = {
            levelFor(0.0, c.holdBefore), levelFor(0.01, c.step), levelFor(0.0, c.holdAfter)};
        ASSERT_EQ(velmora_stimulus_set(h, sweep, 3, 1, c.sweeps, 0), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_chan_set_stimulus(h, 0, 0), VELMORA_ERR_OK);
        ASSERT_TRUE(selectSource(h, u"Head"));
        const auto perSweep =
            static_cast<std::size_t>(std::lround((c.holdBefore + c.step + c.holdAfter) / kTick));
        const std::size_t expected = perSweep * static_cast<std::size_t>(c.sweeps);
        ASSERT_EQ(velmora_stimulus_index_sample_count(h, 0, kTick), expected);

        ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
        const double runSeconds = static_cast<double>(expected) * kTick;
        const Reading r = readUntilEnd(h, c.block, 60 + static_cast<int>(runSeconds * 100));
        EXPECT_FALSE(r.stoppedByGuard) << "the run did not end by itself";
        EXPECT_EQ(r.result, VELMORA_ERR_OK);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.samples.size(), expected);
        // The reads took the run in order: each starts at the number after the samples before.
        EXPECT_EQ(r.firstsOutOfOrder, 0U);

        // Every sweep shows its step: the default cell's 10 mV through 510 MOhm is about 20 pA,
        // over 60 codes on the smallest feedback resistance (0.5 GOhm), where the samples of a
        // settled level vary by a few codes of noise.
        const std::size_t before = static_cast<std::size_t>(std::lround(c.holdBefore / kTick));
        const std::size_t stepped = static_cast<std::size_t>(std::lround(c.step / kTick));
        const std::size_t window = std::min<std::size_t>(40, before / 2);
        int sweepsWithStep = 0;
        for (int s = 0; s < c.sweeps && r.samples.size() == expected; ++s) {
            const std::size_t base = static_cast<std::size_t>(s) * perSweep;
            double held = 0.0;
            double up = 0.0;
            for (std::size_t k = 0; k < window; ++k) {
                held += r.samples[base + before - window + k];
                up += r.samples[base + before + stepped - window + k];
            }
            if (std::abs(up - held) / static_cast<double>(window) > 50.0) {
                ++sweepsWithStep;
            }
        }
        EXPECT_EQ(sweepsWithStep, c.sweeps);

        // The run ended on its own: the device is still converting until the caller stops.
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        close(h);
    }
}

// The end of such a run is counted from the samples: the channel follows the stimulus sample by
// sample and ends the run at the first sample after it. The device converts only as its clock
// moves, so with the simulated clock standing still nothing arrives and a read waits for good
// (the way a program that never lets that clock run hangs). Moved by hand: a read of the samples
// converted so far returns them with the run still going, and once the device has converted past
// the stimulus the next read returns the rest with the end of the run.
TEST_F(FiniteRunTest, TheRunEndsWhenTheDeviceHasConvertedTheStimulus) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    constexpr int kTicks = 1000;
    const velmora_stimulus_segment stimulus[] = {levelFor(0.01, kTicks * kTick)};
    ASSERT_EQ(velmora_stimulus_set(h, stimulus, 1, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    // The start reaches the device without its clock: the transport writes after each read,
    // which returns on the device's answers or its time-out.
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }));
    EXPECT_EQ(usbsim_kovo_samples_converted("kovo"), 2) << "only the two pipeline words";

    // 598 ticks: 600 words, three whole packets of 200; the channel drops the first two.
    constexpr long long kTickNs = 25000;
    usbsim_clock_advance_ns(598 * kTickNs);
    std::vector<short> buffer(kTicks);
    unsigned actual = 0;
    unsigned long long first = 0;
    bool last = true;
    ASSERT_EQ(velmora_acquire_read_i(h, 0, 598, buffer.data(), &actual, &first, &last),
              VELMORA_ERR_OK);
    EXPECT_EQ(actual, 598U);
    EXPECT_EQ(first, 0U);
    EXPECT_FALSE(last) << "the stimulus is still playing";

    // Past the stimulus's end by a packet: the rest of the stimulus's samples, and the end.
    usbsim_clock_advance_ns((kTicks - 598 + 200) * kTickNs);
    ASSERT_EQ(velmora_acquire_read_i(h, 0, kTicks, buffer.data(), &actual, &first, &last),
              VELMORA_ERR_OK);
    EXPECT_EQ(actual, static_cast<unsigned>(kTicks - 598));
    EXPECT_EQ(first, 598U);
    EXPECT_TRUE(last);

    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

} // namespace
} // namespace kovo_device_test
