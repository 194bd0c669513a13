// The acquisition pipeline through the C interface: a simulated device's producer writes
// frames into the ring, the parse thread decodes them and hands them to the channels, readers
// on their own threads take them out with velmora_acquire_read_d, and the notification thread
// calls the acquisition callback. Every sample must arrive in its channel, in order, once.
#include "api/orvane3000api.h"
#include "stream_device.h"
#include "velmoraamp.h"
#include "vmu/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using velmora_test::DeviceShape;
using velmora_test::StreamDevice;
using velmora_test::streamWord;

// What the plain-function callbacks of the current test record; one test at a time.
struct Recorder {
    // stopFromCallback: the first call stops the acquisition; throw*: every call throws.
    enum class Mode {
        count,
        stopFromCallback,
        throwStd,
        throwCode
    };

    explicit Recorder(int channels) : samples(static_cast<std::size_t>(channels)) {}

    Mode mode = Mode::count;
    std::vector<std::atomic<std::uint64_t>> samples;
    std::atomic<std::uint64_t> calls{0};
    // A callback ran on the thread that opened the device.
    std::atomic<bool> onCallerThread{false};
    std::thread::id caller;

    vmu::Mutex mutex;
    std::vector<VELMORA_ERRNUM> stopResults GUARDED_BY(mutex);
    std::vector<VELMORA_ERRNUM> reports GUARDED_BY(mutex);

    static Recorder*& current() {
        static Recorder* r = nullptr;
        return r;
    }

    static void acquire(int h, int channel, unsigned int count) {
        Recorder& r = *current();
        const std::uint64_t call = r.calls.fetch_add(1);
        if (std::this_thread::get_id() == r.caller) {
            r.onCallerThread.store(true);
        }
        r.samples[static_cast<std::size_t>(channel)].fetch_add(count);
        switch (r.mode) {
        case Mode::count: break;
        case Mode::stopFromCallback: {
            if (call != 0) {
                break;
            }
            const VELMORA_ERRNUM code = velmora_acquire_stop(h);
            const vmu::LockGuard lock(r.mutex);
            r.stopResults.push_back(code);
            break;
        }
        case Mode::throwStd: throw std::runtime_error("callback failed");
        case Mode::throwCode: throw VELMORA_ERR_ACQ_CRC_FAILED;
        }
    }

    static void error(int, VELMORA_ERRNUM code, const char16_t*) {
        Recorder& r = *current();
        const vmu::LockGuard lock(r.mutex);
        r.reports.push_back(code);
    }

    std::vector<VELMORA_ERRNUM> reported() {
        const vmu::LockGuard lock(mutex);
        return reports;
    }
    std::vector<VELMORA_ERRNUM> stops() {
        const vmu::LockGuard lock(mutex);
        return stopResults;
    }
};

// The value velmora_acquire_read_d hands out for channel c's k-th sample: the raw word less
// the 16-bit ADC zero, times the channel's scale.
double expectedValue(std::uint64_t k, int c, double scale) {
    const auto code = static_cast<std::int16_t>(streamWord(k, c) - 0x8000);
    return code * scale;
}

double scaleOf(int c) { return 0.001 * (c + 1); }

// A StreamDevice of the Castra model in a handle slot, with the recording callbacks.
class EndToEnd : public ::testing::Test {
protected:
    void open(int channels, std::uint32_t samplesPerFrame, std::uint64_t frames) {
        velmora::hndl_new(&h);
        dev =
            std::make_unique<StreamDevice>(DeviceShape{h, channels, 2, 4, VELMORA_HW_MODEL_CASTRA});
        velmora::setAmp(h, dev.get());
        recorder = std::make_unique<Recorder>(channels);
        recorder->caller = std::this_thread::get_id();
        Recorder::current() = recorder.get();
        ASSERT_EQ(velmora_error_set_callback(h, &Recorder::error), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_acquire_set_callback(h, &Recorder::acquire, 1024), VELMORA_ERR_OK);
        dev->plan.samplesPerFrame = samplesPerFrame;
        dev->plan.frameLimit = frames;
        dev->plan.blockFrames = 3;
        // A small ring, so the stream wraps it many times.
        dev->plan.ringBytes = 256 * 1024;
        for (int c = 0; c < channels; ++c) {
            dev->setChannelScale(c, scaleOf(c));
        }
    }
    void TearDown() override {
        if (dev) {
            dev->stopAcquire();
            velmora::setAmp(h, nullptr);
            dev.reset();
        }
        Recorder::current() = nullptr;
    }

    // What one channel's reader took out.
    struct Drained {
        std::vector<double> values;
        // Reads whose first-sample number was not the count already read.
        int badTimestamps = 0;
        // The first failed read's code.
        VELMORA_ERRNUM error = VELMORA_ERR_OK;
    };

    // Reads channel c in chunks of `chunk` until a read finds the run ended and nothing left.
    Drained drain(int c, int chunk) {
        Drained d;
        std::vector<double> buffer(static_cast<std::size_t>(chunk));
        for (;;) {
            unsigned int got = 0;
            unsigned long long first = ~0ULL;
            bool last = false;
            const VELMORA_ERRNUM code =
                velmora_acquire_read_d(h, c, chunk, buffer.data(), &got, &first, &last);
            if (code != VELMORA_ERR_OK) {
                d.error = code;
                return d;
            }
            if (got > 0 && first != d.values.size()) {
                ++d.badTimestamps;
            }
            d.values.insert(d.values.end(), buffer.begin(), buffer.begin() + got);
            if (got == 0 && last) {
                return d;
            }
        }
    }

    // Every sample of channel c, in order, once, and nothing more.
    static void expectComplete(const Drained& d, int c, std::uint64_t perChannel) {
        EXPECT_EQ(d.error, VELMORA_ERR_OK) << "channel " << c;
        EXPECT_EQ(d.badTimestamps, 0) << "channel " << c;
        ASSERT_EQ(d.values.size(), perChannel) << "channel " << c;
        for (std::uint64_t k = 0; k < perChannel; ++k) {
            if (d.values[k] != expectedValue(k, c, scaleOf(c))) {
                ADD_FAILURE() << "channel " << c << " sample " << k << ": " << d.values[k]
                              << " instead of " << expectedValue(k, c, scaleOf(c));
                return;
            }
        }
    }

    int h = -1;
    std::unique_ptr<StreamDevice> dev;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(EndToEnd, EveryChannelReceivesEverySampleInOrderOnce) {
    constexpr int channels = 384;
    constexpr std::uint32_t perFrame = 24;
    constexpr std::uint64_t frames = 100;
    // 2400: two callbacks of 1024 and one of the rest.
    constexpr std::uint64_t perChannel = perFrame * frames;
    open(channels, perFrame, frames);

    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    std::vector<Drained> drained(channels);
    std::vector<std::thread> readers;
    for (int c = 0; c < channels; ++c) {
        // Chunks of different lengths cut the channels' streams at different places.
        readers.emplace_back(
            [&, c] { drained[static_cast<std::size_t>(c)] = drain(c, 61 + c % 7 * 45); });
    }
    // Readers still running must be joined, so a failed wait only fails the test.
    EXPECT_TRUE(dev->waitProducerDone());
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    for (auto& t : readers) {
        t.join();
    }

    for (int c = 0; c < channels; ++c) {
        expectComplete(drained[static_cast<std::size_t>(c)], c, perChannel);
        EXPECT_EQ(recorder->samples[static_cast<std::size_t>(c)].load(), perChannel)
            << "callback total of channel " << c;
    }
    EXPECT_EQ(recorder->calls.load(), 3U * channels);
    EXPECT_FALSE(recorder->onCallerThread.load());
    EXPECT_EQ(dev->framesProduced.load(), frames);
    EXPECT_EQ(dev->parser.failure(), VELMORA_ERR_OK);
    EXPECT_EQ(dev->getAcquireError(0), VELMORA_ERR_OK);
    EXPECT_TRUE(recorder->reported().empty());
    EXPECT_FALSE(dev->isAcquiring());
}

TEST_F(EndToEnd, StartRefusesABadMultiplierAndASecondStart) {
    open(4, 8, 0);
    EXPECT_EQ(velmora_acquire_start(h, 0, true, false, false, false),
              VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    EXPECT_FALSE(dev->isAcquiring());
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_start(h, 1, true, false, false, false),
              VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(dev->isAcquiring());
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_FALSE(dev->isAcquiring());
    // A stop of a device that is not acquiring changes nothing.
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_EQ(recorder->reported(), (std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INVALID_SAMPLE_PERIOD,
                                                                 VELMORA_ERR_DEVICE_CONTENTION}));
}

// Callbacks that stop the acquisition or throw: a stop is refused (and, an export's failure,
// reported to the error callback on the thread that called it), a throw is counted without
// reaching the error callback, and the run goes on and delivers everything.
TEST_F(EndToEnd, CallbacksThatStopOrThrowDoNotEndTheRun) {
    constexpr int channels = 16;
    constexpr std::uint32_t perFrame = 24;
    constexpr std::uint64_t frames = 100;
    constexpr std::uint64_t perChannel = perFrame * frames;
    constexpr std::uint64_t callsPerRun = 3 * channels;

    struct Case {
        Recorder::Mode mode;
        // What the error callback receives, and how often.
        VELMORA_ERRNUM reported;
        std::uint64_t reports;
    };
    const Case cases[] = {
        {Recorder::Mode::stopFromCallback, VELMORA_ERR_DEVICE_CONTENTION, 1},
        {Recorder::Mode::throwStd, VELMORA_ERR_INTERNAL, 0},
        {Recorder::Mode::throwCode, VELMORA_ERR_ACQ_CRC_FAILED, 0},
    };
    open(channels, perFrame, frames);
    std::uint64_t failures = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.mode));
        auto fresh = std::make_unique<Recorder>(channels);
        fresh->caller = std::this_thread::get_id();
        fresh->mode = k.mode;
        Recorder::current() = fresh.get();
        recorder = std::move(fresh);

        ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
        ASSERT_TRUE(dev->waitProducerDone());
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);

        for (int c = 0; c < channels; ++c) {
            expectComplete(drain(c, 1000), c, perChannel);
        }
        EXPECT_EQ(recorder->calls.load(), callsPerRun);
        EXPECT_EQ(recorder->reported(), std::vector<VELMORA_ERRNUM>(k.reports, k.reported));
        if (k.mode == Recorder::Mode::stopFromCallback) {
            EXPECT_EQ(recorder->stops(),
                      std::vector<VELMORA_ERRNUM>{VELMORA_ERR_DEVICE_CONTENTION});
        } else {
            failures += callsPerRun;
        }
        EXPECT_EQ(dev->parser.notifier.callbackFailures(), failures);
        EXPECT_EQ(dev->parser.failure(), VELMORA_ERR_OK);
    }
}

} // namespace
