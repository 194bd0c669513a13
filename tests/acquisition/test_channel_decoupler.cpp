// The channel decoupler: how a hand-over is split over threads, that a split hand-over gives
// exactly what one thread gives, what every channel gets at every hand-over, and what a
// failing channel does to the others.
#include "acquisition/channel_decoupler.h"
#include "pipeline_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using OrvanecAPI::ChannelDecoupler;
using velmora_test::DeviceShape;
using TestDevice = velmora_test::PipelineDevice;
using velmora_test::PipelineDevice;

TEST(ChannelDecouplerSplit, PartsAreContiguousAndCoverEveryChannel) {
    struct Case {
        int n;
        unsigned processors;
        std::vector<std::pair<int, int>> parts;
    };
    const Case cases[] = {
        {127, 8, {{0, 127}}},
        {128,
         8,
         {{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 80}, {80, 96}, {96, 112}, {112, 128}}},
        {130, 4, {{0, 32}, {32, 65}, {65, 97}, {97, 130}}},
        {256, 1, {{0, 256}}},
        {256, 0, {{0, 256}}},
        {200,
         8,
         {{0, 25}, {25, 50}, {50, 75}, {75, 100}, {100, 125}, {125, 150}, {150, 175}, {175, 200}}},
    };
    for (const Case& c : cases) {
        const int parts = ChannelDecoupler::partCount(c.n, c.processors);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < parts; ++i) {
            got.push_back(ChannelDecoupler::partRange(i, c.n, parts));
        }
        EXPECT_EQ(got, c.parts) << c.n << " channels, " << c.processors << " processors";
    }
    // More processors than channels: some parts are empty, together they still cover [0, n).
    const int parts = ChannelDecoupler::partCount(130, 200);
    ASSERT_EQ(parts, 200);
    int next = 0;
    int empty = 0;
    for (int i = 0; i < parts; ++i) {
        const auto [first, end] = ChannelDecoupler::partRange(i, 130, parts);
        EXPECT_EQ(first, next);
        EXPECT_GE(end, first);
        empty += end == first ? 1 : 0;
        next = end;
    }
    EXPECT_EQ(next, 130);
    EXPECT_EQ(empty, 70);
}

// Feeds the same words and frame ends to a device through a decoupler with `processors`.
void feed(TestDevice& dev, unsigned processors, int frames) {
    ChannelDecoupler d(&dev, processors);
    velmora_test::continuousRun(dev);
    d.resize();
    const int n = dev.getChannelCount();
    for (int f = 0; f < frames; ++f) {
        for (int s = 0; s < 16; ++s) {
            for (int c = 0; c < n; ++c) {
                d.push(c, static_cast<std::int16_t>(velmora_test::FrameStream::payloadWord(
                              static_cast<std::uint64_t>(f * 16 + s), c)));
            }
        }
        d.endFrame(f % 3 == 0 ? 0x1U : 0U);
    }
    d.finish();
}

TEST(ChannelDecouplerSplit, EightThreadsGiveExactlyWhatOneThreadGives) {
    TestDevice one(DeviceShape{.channels = 200});
    TestDevice eight(DeviceShape{.channels = 200});
    feed(one, 1, 20);
    feed(eight, 8, 20);
    for (int c = 0; c < 200; ++c) {
        const auto q1 = velmora_test::queued(one.channels[static_cast<std::size_t>(c)]);
        const auto q8 = velmora_test::queued(eight.channels[static_cast<std::size_t>(c)]);
        EXPECT_EQ(q1.size(), 20U * 16U) << "channel " << c;
        EXPECT_EQ(q1, q8) << "channel " << c;
    }
}

TEST(ChannelDecouplerSplit, WorkersStartOnceAndEndWithTheDecoupler) {
    TestDevice dev(DeviceShape{.channels = 130});
    velmora_test::continuousRun(dev);
    ChannelDecoupler d(&dev, 4);
    d.resize();
    EXPECT_EQ(d.workerCount(), 0U);
    for (int f = 0; f < 5; ++f) {
        d.endFrame(0);
        EXPECT_EQ(d.workerCount(), 3U);
    }
    d.stopWorkers();
    EXPECT_EQ(d.workerCount(), 0U);
    d.flush(); // starts them again
    EXPECT_EQ(d.workerCount(), 3U);
}

// A reader is woken by the hand-over that lets it get on: a read of 48 samples waits through
// hand-overs of 16 and returns the 48 words in order after the third; an empty hand-over after
// the channel stopped expecting samples ends a waiting read with what it has.
TEST(ChannelDecouplerHandOver, AHandOverWakesTheReadersThatCanGetOn) {
    for (const unsigned processors : {1U, 4U}) {
        TestDevice dev(DeviceShape{.channels = 130});
        velmora_test::continuousRun(dev);
        ChannelDecoupler d(&dev, processors);
        d.resize();
        const int watched[] = {0, 64, 129};
        const auto waitUntilReading = [&dev](int channel, int readers) {
            auto& ch = dev.channels[static_cast<std::size_t>(channel)];
            for (;;) {
                {
                    const vmu::LockGuard lock(ch.lock);
                    if (ch.waitingReaders == readers) {
                        return;
                    }
                }
                std::this_thread::yield();
            }
        };
        std::vector<std::future<std::vector<std::int16_t>>> reads;
        for (const int c : watched) {
            reads.push_back(std::async(std::launch::async, [&dev, c] {
                std::vector<std::int16_t> out(48);
                std::uint64_t first = 0;
                bool end = false;
                const std::uint32_t got = dev.channels[static_cast<std::size_t>(c)].read(
                    out.data(), out.size(), &first, &end, false);
                out.resize(got);
                return out;
            }));
        }
        for (const int c : watched) {
            waitUntilReading(c, 1);
        }
        for (int f = 0; f < 3; ++f) {
            for (int s = 0; s < 16; ++s) {
                for (int c = 0; c < 130; ++c) {
                    d.push(c, static_cast<std::int16_t>(c * 100 + f * 16 + s));
                }
            }
            d.endFrame(0);
        }
        for (std::size_t i = 0; i < reads.size(); ++i) {
            ASSERT_EQ(reads[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
            const std::vector<std::int16_t> got = reads[i].get();
            ASSERT_EQ(got.size(), 48U) << processors << " processors";
            for (int k = 0; k < 48; ++k) {
                EXPECT_EQ(got[static_cast<std::size_t>(k)], watched[i] * 100 + k);
            }
        }

        // The samples stop being expected without a wake-up of their own; the next hand-over,
        // empty, wakes the reader, which returns nothing more than there is.
        auto& ch = dev.channels[64];
        auto pending = std::async(std::launch::async, [&ch] {
            std::vector<std::int16_t> out(1000);
            std::uint64_t first = 0;
            bool end = false;
            return ch.read(out.data(), out.size(), &first, &end, false);
        });
        waitUntilReading(64, 1);
        {
            const vmu::LockGuard lock(ch.lock);
            ch.acquiring = false;
        }
        d.flush();
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(pending.get(), 0U);
    }
}

// A device that notes, whenever a channel takes up its stimulus, how many words channel 0
// has taken by then (one thread hands over here, and channel 0 comes first).
class StartWatchDevice : public PipelineDevice {
public:
    StartWatchDevice() : PipelineDevice(DeviceShape{.channels = 2, .stimuli = 1}) {}
    // Runs inside channel 0's onStimulusStart, on the handing-over thread, under its lock.
    void copyVcmd(int stimulus, OrvanecAPI::Vcmd& into) override NO_THREAD_SAFETY_ANALYSIS {
        takenAtStart.push_back(channels[0].samplesTaken);
        PipelineDevice::copyVcmd(stimulus, into);
    }
    std::vector<std::uint64_t> takenAtStart;
};

// The words buffered before a frame end belong to the frames before it: they reach the
// channel before the stimulus that starts at that frame end.
TEST(ChannelDecouplerHandOver, WordsAreHandedOverBeforeTheStimulusStarts) {
    StartWatchDevice dev;
    velmora_test::continuousRun(dev);
    ChannelDecoupler d(&dev, 1);
    d.resize();
    for (int i = 0; i < 5; ++i) {
        d.push(0, 100);
        d.push(1, 100);
    }
    d.endFrame(0x1);
    ASSERT_FALSE(dev.takenAtStart.empty());
    EXPECT_EQ(dev.takenAtStart.front(), 5U);
}

// A channel whose hand-over fails: every other channel is still handed over, on every
// thread, the failing channel's buffer is emptied, and the first failure reaches the caller
// once every part has finished.
class FailingChannelDevice : public TestDevice {
public:
    explicit FailingChannelDevice(int count) : PipelineDevice(DeviceShape{.channels = count}) {}
    OrvanecAPI::AcquisitionChannel* getQueue(int channel) override {
        if (channel == failing1 || channel == failing2) {
            throw channel == failing1 ? VELMORA_ERR_INVALID_CHANNEL : VELMORA_ERR_INTERNAL;
        }
        return PipelineDevice::getQueue(channel);
    }
    int failing1 = -1;
    int failing2 = -1;
};

TEST(ChannelDecouplerHandOver, AFailingChannelLeavesTheOthersHandedOverAndTheFirstErrorLeaves) {
    for (const unsigned processors : {1U, 8U}) {
        FailingChannelDevice dev(200);
        velmora_test::continuousRun(dev);
        dev.failing1 = 60;
        dev.failing2 = 150;
        ChannelDecoupler d(&dev, processors);
        d.resize();
        for (int c = 0; c < 200; ++c) {
            d.push(c, 5);
            d.push(c, 6);
        }
        try {
            d.endFrame(0);
            ADD_FAILURE() << "no error";
        } catch (VELMORA_ERRNUM code) {
            EXPECT_EQ(code, VELMORA_ERR_INVALID_CHANNEL) << processors << " processors";
        }
        for (int c = 0; c < 200; ++c) {
            EXPECT_TRUE(d.buffers[static_cast<std::size_t>(c)].empty());
            const std::size_t expected = (c == 60 || c == 150) ? 0U : 2U;
            EXPECT_EQ(velmora_test::queued(dev.channels[static_cast<std::size_t>(c)]).size(),
                      expected)
                << "channel " << c;
        }
        // The decoupler goes on working after the failure.
        dev.failing1 = dev.failing2 = -1;
        d.push(60, 9);
        d.finish();
        EXPECT_EQ(velmora_test::queued(dev.channels[60]).size(), 1U);
    }
}

TEST(ChannelDecouplerHandOver, ResizeDropsWordsLeftFromAnInterruptedAcquisition) {
    TestDevice dev(DeviceShape{.channels = 3});
    velmora_test::continuousRun(dev);
    ChannelDecoupler d(&dev, 1);
    d.resize();
    d.push(1, 42);
    d.resize();
    d.finish();
    EXPECT_TRUE(velmora_test::queued(dev.channels[1]).empty());
}

} // namespace
