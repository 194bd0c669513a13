// The parse thread over a ring that a test producer fills: stop and abort, the full ring,
// the model dispatch, the end mark, split invariance over every frame layout, failures on the
// channel path and a producer that never wakes it.
#include "acquisition/acquire_parse_thread.h"
#include "pipeline_rig.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

using OrvanecAPI::FrameLayout;
using OrvanecAPI::frameLayoutFor;
using OrvanecAPI::frameLayouts;
using velmora_test::CallbackLog;
using velmora_test::Delivered;
using velmora_test::DeviceShape;
using velmora_test::FrameStream;
using velmora_test::ParseRig;
using TestDevice = velmora_test::PipelineDevice;
using velmora_test::PipelineDevice;

const FrameLayout& layoutOf(VELMORA_HW_MODEL model) { return *frameLayoutFor(model); }

std::uint64_t samplesTaken(OrvanecAPI::AcquisitionChannel& ch) {
    const vmu::LockGuard lock(ch.lock);
    return ch.samplesTaken;
}

// The sum of the acquisition counts a channel was told of.
std::uint64_t announced(const std::vector<Delivered>& events, int channel) {
    std::uint64_t sum = 0;
    for (const Delivered& d : events) {
        if (d.kind == 1 && d.index == channel) {
            sum += d.value;
        }
    }
    return sum;
}

TEST(ParseThread, StopDecodesEveryFrameInTheRingThenPostsTheFinalEvents) {
    TestDevice dev(DeviceShape{.channels = 3, .model = VELMORA_HW_MODEL_DELVAR});
    CallbackLog log;
    log.attach(dev);
    velmora_test::continuousRun(dev);
    ParseRig rig(dev);
    FrameStream stream(layoutOf(VELMORA_HW_MODEL_DELVAR), 3, 128);
    stream.frames(20); // 2560 samples per channel: two full blocks, a remainder of 512
    rig.parser.prepareAcquisition(3, true, 6, 128, false, false);
    rig.writer.write(stream.bytes, {0});
    rig.startBody();
    rig.finish(false, true);

    EXPECT_FALSE(rig.parser.isRunning());
    EXPECT_EQ(rig.ring.size(), 0U);
    EXPECT_EQ(rig.parser.failure(), VELMORA_ERR_OK);
    const std::vector<Delivered> events = log.events();
    // Every sample queued was announced (the filter's flush at the end may queue one more
    // than the words taken).
    std::vector<std::size_t> queuedSamples;
    for (int c = 0; c < 3; ++c) {
        auto& ch = dev.channels[static_cast<std::size_t>(c)];
        EXPECT_EQ(samplesTaken(ch), 20U * 128U);
        queuedSamples.push_back(velmora_test::queued(ch).size());
        EXPECT_GE(queuedSamples.back(), 20U * 128U);
        EXPECT_EQ(announced(events, c), queuedSamples.back()) << "channel " << c;
    }
    // Full blocks of 1024 while the stream runs, then the final remainders, channel by
    // channel; nothing after them (the end event is never delivered).
    ASSERT_GE(events.size(), 3U);
    for (int c = 0; c < 3; ++c) {
        const Delivered& last = events[events.size() - 3 + static_cast<std::size_t>(c)];
        EXPECT_EQ(last,
                  (Delivered{1, 0, c, queuedSamples[static_cast<std::size_t>(c)] - 2048, {}}));
    }
    for (std::size_t i = 0; i + 3 < events.size(); ++i) {
        EXPECT_EQ(events[i].value, 1024U);
    }
    const vmu::LockGuard lock(rig.parser.notifier.eventMutex);
    EXPECT_TRUE(rig.parser.notifier.events.empty());
}

TEST(ParseThread, AbortLeavesLaterBytesInTheRing) {
    TestDevice dev(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_DELVAR});
    velmora_test::continuousRun(dev);
    ParseRig rig(dev);
    FrameStream stream(layoutOf(VELMORA_HW_MODEL_DELVAR), 2, 128);
    stream.frames(4);
    rig.parser.prepareAcquisition(2, true, 6, 128, false, false);
    rig.writer.write(stream.bytes, {0});
    rig.parser.stop(true, false);
    rig.startBody();
    rig.join();
    EXPECT_EQ(rig.ring.size(), stream.bytes.size());
    EXPECT_EQ(samplesTaken(dev.channels[0]), 0U);
    EXPECT_FALSE(rig.parser.isRunning());
}

TEST(ParseThread, AnExactlyFullRingIsDecoded) {
    TestDevice dev(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_SKIV});
    velmora_test::continuousRun(dev);
    FrameStream stream(layoutOf(VELMORA_HW_MODEL_SKIV), 2, 128);
    stream.frames(8);
    ParseRig rig(dev, stream.bytes.size());
    rig.parser.prepareAcquisition(2, true, 6, 128, false, false);
    rig.writer.write(stream.bytes, {0});
    ASSERT_EQ(rig.ring.size(), rig.ring.capacity());
    rig.startBody();
    rig.finish();
    EXPECT_EQ(rig.ring.size(), 0U);
    EXPECT_EQ(samplesTaken(dev.channels[1]), 8U * 128U);
}

TEST(ParseThread, ModelZeroConsumesTheStreamAndDeliversNothing) {
    TestDevice dev(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_DELVAR});
    dev.identity.model = static_cast<VELMORA_HW_MODEL>(0);
    CallbackLog log;
    log.attach(dev);
    velmora_test::continuousRun(dev);
    ParseRig rig(dev);
    FrameStream stream(layoutOf(VELMORA_HW_MODEL_DELVAR), 2, 128);
    stream.frame(0x1);
    stream.frames(9);
    rig.start(layoutOf(VELMORA_HW_MODEL_DELVAR), 2);
    rig.writer.write(stream.bytes, {1000});
    ASSERT_TRUE(rig.waitRingEmpty());
    rig.finish();
    EXPECT_EQ(samplesTaken(dev.channels[0]), 0U);
    EXPECT_TRUE(log.events().empty());
}

// The end mark ends the body without a stop; what follows it is never decoded.
TEST(ParseThread, TheEndMarkEndsTheAcquisitionByItself) {
    for (const VELMORA_HW_MODEL model : {VELMORA_HW_MODEL_SKIV, VELMORA_HW_MODEL_DELVAR}) {
        TestDevice dev(DeviceShape{.channels = 2, .model = model});
        velmora_test::continuousRun(dev);
        ParseRig rig(dev);
        FrameStream stream(layoutOf(model), 2, 128);
        stream.frames(3);
        stream.endMark();
        stream.frames(2);
        rig.start(layoutOf(model), 2);
        EXPECT_FALSE(rig.parser.isStreamEnded());
        rig.writer.write(stream.bytes, {700});
        rig.join();
        EXPECT_TRUE(rig.parser.isStreamEnded()) << model;
        EXPECT_FALSE(rig.parser.isRunning());
        EXPECT_EQ(samplesTaken(dev.channels[0]), 3U * 128U) << model;
        rig.parser.prepareAcquisition(2, true, 6, 128, false, false);
        EXPECT_FALSE(rig.parser.isStreamEnded());
    }
}

TEST(ParseThread, DebugFrameSizesLeavesAnEmptyFrameSizesFile) {
    const std::filesystem::path saved = std::filesystem::current_path();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velmora_frames_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    {
        TestDevice dev(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_DELVAR});
        ParseRig rig(dev);
        rig.parser.prepareAcquisition(2, true, 6, 128, false, false);
        EXPECT_FALSE(std::filesystem::exists("frame_sizes.txt"));
        { std::ofstream marker("debugFrameSizes"); }
        rig.parser.prepareAcquisition(2, true, 6, 128, false, false);
        EXPECT_TRUE(rig.parser.frameSizesEnabled);
    }
    const bool exists = std::filesystem::exists(dir / "frame_sizes.txt");
    const auto size = exists ? std::filesystem::file_size(dir / "frame_sizes.txt") : 1;
    std::filesystem::current_path(saved);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(exists);
    EXPECT_EQ(size, 0U);
}

// What one acquisition of a stream leaves behind: every channel's queue and the callbacks.
struct Outcome {
    std::vector<std::vector<std::int16_t>> queues;
    std::vector<std::uint64_t> taken;
    std::vector<Delivered> events;
};

Outcome acquire(const FrameLayout& layout, const std::vector<unsigned char>& bytes, int channels,
                const std::vector<std::size_t>& blocks, bool allStimuliFirst,
                std::size_t ringBytes) {
    TestDevice dev(DeviceShape{.handle = 1,
                               .channels = channels,
                               .stimuli = 2,
                               .model = static_cast<VELMORA_HW_MODEL>(layout.model)});
    CallbackLog log;
    log.attach(dev);
    dev.setAcquireCallbackCount(100);
    velmora_test::continuousRun(dev);
    ParseRig rig(dev, ringBytes);
    rig.start(layout, channels, 16, allStimuliFirst, false);
    rig.writer.write(bytes, blocks);
    rig.finish();
    Outcome out;
    for (auto& ch : dev.channels) {
        out.queues.push_back(velmora_test::queued(ch));
        out.taken.push_back(samplesTaken(ch));
    }
    out.events = log.events();
    EXPECT_EQ(rig.parser.failure(), VELMORA_ERR_OK);
    return out;
}

// Where the ring and the producer's blocks cut the stream changes nothing of what the
// channels and the callbacks see, for every model's frame layout.
TEST(ParseThread, WhereTheStreamIsCutChangesNothing) {
    std::mt19937 random(20261214);
    for (const FrameLayout& layout : frameLayouts) {
        const int channels = 5;
        FrameStream stream(layout, channels, 16);
        stream.frame(0x1);
        stream.frames(7);
        stream.frame(0x2);
        stream.frames(12);
        stream.frame(0x3);
        stream.frames(3);
        const bool headerless = !layout.hasHeader;
        // Whole: one block that fills the ring exactly. Cut: a small ring that wraps, early
        // wraps included, and blocks of random even sizes; then word by word.
        const Outcome whole =
            acquire(layout, stream.bytes, channels, {0}, headerless, stream.bytes.size());
        std::vector<std::size_t> blocks;
        for (int i = 0; i < 64; ++i) {
            blocks.push_back(2 * (1 + random() % 300));
        }
        const Outcome cut = acquire(layout, stream.bytes, channels, blocks, headerless, 1026);
        const Outcome words = acquire(layout, stream.bytes, channels, {2}, headerless, 1026);
        for (int c = 0; c < channels; ++c) {
            EXPECT_EQ(whole.taken[static_cast<std::size_t>(c)], 25U * 16U)
                << "model " << layout.model << " channel " << c;
        }
        EXPECT_EQ(whole.queues, cut.queues) << "model " << layout.model;
        EXPECT_EQ(whole.queues, words.queues) << "model " << layout.model;
        EXPECT_EQ(whole.events, cut.events) << "model " << layout.model;
        EXPECT_EQ(whole.events, words.events) << "model " << layout.model;
        std::size_t stimulusEvents = 0;
        for (const Delivered& d : whole.events) {
            stimulusEvents += d.kind == 2 ? 1 : 0;
        }
        // Header layouts: stimuli 0, 1 and both; headerless: every stimulus at sample 0.
        EXPECT_EQ(stimulusEvents, headerless ? 2U : 4U) << "model " << layout.model;
    }
}

// A failure on the channel path ends the acquisition with the failure recorded, and the end
// sequence still runs: the channels are finished, the final events delivered, the
// notification thread joined.
class FailingMapDevice : public TestDevice {
public:
    FailingMapDevice()
        : PipelineDevice(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_DELVAR}) {}
    int mapChannel(int position) override {
        if (++words == failAt) {
            throw VELMORA_ERR_INVALID_CHANNEL;
        }
        return position;
    }
    int words = 0;
    int failAt = 0;
};

TEST(ParseThread, AFailureWhileDecodingEndsTheAcquisitionWithTheEndSequence) {
    FailingMapDevice dev;
    // The decoder asks each stream position's channel once per stream: position 1, asked at
    // the second word of the first frame.
    dev.failAt = 2;
    CallbackLog log;
    log.attach(dev);
    dev.setAcquireCallbackCount(10000);
    velmora_test::continuousRun(dev);
    ParseRig rig(dev);
    FrameStream stream(layoutOf(VELMORA_HW_MODEL_DELVAR), 2, 128);
    stream.frames(6);
    rig.start(layoutOf(VELMORA_HW_MODEL_DELVAR), 2);
    rig.writer.write(stream.bytes, {0});
    rig.join(); // ends by itself
    EXPECT_EQ(rig.parser.failure(), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_FALSE(rig.parser.isRunning());
    EXPECT_TRUE(rig.parser.stopRequested);
    // The word before the failure reached its channel and was announced by the final events;
    // nothing after it was decoded.
    const std::vector<Delivered> events = log.events();
    for (int c = 0; c < 2; ++c) {
        auto& ch = dev.channels[static_cast<std::size_t>(c)];
        EXPECT_EQ(samplesTaken(ch), c == 0 ? 1U : 0U);
        EXPECT_EQ(announced(events, c), velmora_test::queued(ch).size());
    }
    // The next acquisition of the same object starts clean.
    rig.parser.prepareAcquisition(2, true, 6, 128, false, false);
    EXPECT_EQ(rig.parser.failure(), VELMORA_ERR_OK);
}

// The same for a failure inside a channel's hand-over, under the channel's lock: a stimulus
// start whose offset correction throws. The lock is released on the way out (the end
// sequence takes it again to finish the channel).
class FailingOffsetsDevice : public PipelineDevice {
public:
    FailingOffsetsDevice()
        : PipelineDevice(
              DeviceShape{.channels = 2, .stimuli = 1, .model = VELMORA_HW_MODEL_DELVAR}) {}
    void applyChannelOffsets(int) override {
        if (armed) {
            throw VELMORA_ERR_DEVICE_CONTENTION;
        }
    }
    std::atomic<bool> armed{false};
};

TEST(ParseThread, AFailureInsideAChannelHandOverEndsTheAcquisitionWithTheEndSequence) {
    FailingOffsetsDevice dev;
    CallbackLog log;
    log.attach(dev);
    velmora_test::continuousRun(dev);
    dev.armed = true;
    ParseRig rig(dev);
    FrameStream stream(layoutOf(VELMORA_HW_MODEL_DELVAR), 2, 128);
    stream.frames(2);
    stream.frame(0x1);
    stream.frames(2);
    rig.start(layoutOf(VELMORA_HW_MODEL_DELVAR), 2);
    rig.writer.write(stream.bytes, {0});
    rig.join(); // ends by itself
    EXPECT_EQ(rig.parser.failure(), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_FALSE(rig.parser.isRunning());
    const std::vector<Delivered> events = log.events();
    for (int c = 0; c < 2; ++c) {
        auto& ch = dev.channels[static_cast<std::size_t>(c)];
        EXPECT_EQ(samplesTaken(ch), 2U * 128U) << "channel " << c;
        EXPECT_EQ(announced(events, c), velmora_test::queued(ch).size());
    }
}

// A producer that commits without the lock and never notifies still has its data decoded.
TEST(ParseThread, DataFromAProducerThatNeverNotifiesIsNotStranded) {
    TestDevice dev(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_DELVAR});
    velmora_test::continuousRun(dev);
    ParseRig rig(dev);
    rig.writer.underMutex = false;
    rig.writer.notify = false;
    FrameStream stream(layoutOf(VELMORA_HW_MODEL_DELVAR), 2, 128);
    stream.frames(5);
    rig.start(layoutOf(VELMORA_HW_MODEL_DELVAR), 2);
    rig.writer.write(stream.bytes, {512});
    EXPECT_TRUE(rig.waitRingEmpty());
    EXPECT_EQ(samplesTaken(dev.channels[1]), 4U * 128U + 128U);
    rig.finish();
}

// A producer that keeps the ring from running dry, committing without the lock as the back
// ends do: a stop that takes the producer lock gets it while the stream still flows, not only
// at a moment when the parse thread has caught up with it. (Such moments come by chance, so a
// few runs are tried.)
TEST(ParseThread, AStopIsNotHeldOffByAStreamThatKeepsTheRingFilled) {
    TestDevice dev(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_DELVAR});
    FrameStream stream(layoutOf(VELMORA_HW_MODEL_DELVAR), 2, 128);
    stream.frames(8);
    const std::size_t frameBytes = stream.bytes.size() / 8;
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        velmora_test::continuousRun(dev);
        ParseRig rig(dev);
        rig.writer.underMutex = false;
        rig.start(layoutOf(VELMORA_HW_MODEL_DELVAR), 2);
        std::atomic<bool> feeding{true};
        // Once the stop is through nothing drains the ring: the producer must not wait for room.
        rig.writer.feeding = &feeding;
        std::thread producer([&] {
            while (feeding.load()) {
                rig.writer.write(stream.bytes, {frameBytes});
            }
        });
        EXPECT_TRUE(
            velmora_test::eventually([&] { return samplesTaken(dev.channels[0]) >= 16U * 128U; }));

        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            rig.parser.stop(false, true);
            stopped.store(true);
        });
        const bool inTime =
            velmora_test::eventually([&] { return stopped.load(); }, std::chrono::seconds(5));
        // The stream pauses: a stop held off gets in now.
        feeding.store(false);
        producer.join();
        stopper.join();
        rig.join();
        EXPECT_TRUE(inTime) << "the stop waited for the stream to pause";
        EXPECT_EQ(rig.parser.failure(), VELMORA_ERR_OK);
        EXPECT_FALSE(rig.parser.isRunning());
        if (!inTime) {
            break;
        }
    }
}

// The Tavik model's block stream goes straight into the channels, without events.
TEST(ParseThread, TavikBlocksReachTheirChannel) {
    TestDevice dev(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_TAVIK});
    dev.identity.hwVersion = 1;
    velmora_test::continuousRun(dev);
    ParseRig rig(dev);
    rig.parser.prepareTavik({4, 1, 1000});
    // Marker for channel 0, one block of two words (start slot 0), marker for channel 1.
    const std::vector<unsigned char> bytes = {0x00, 0xFF, 0x00, 0x00, 0x0A,
                                              0xBC, 0x00, 0x12, 0x01, 0xFF};
    rig.start(layoutOf(VELMORA_HW_MODEL_TAVIK), 2);
    rig.writer.write(bytes, {0});
    rig.finish();
    // The first marker flushes the channel of the previous stream (0) with no block: one
    // sample per word position from its last raw sample; the second one the block's two.
    EXPECT_EQ(samplesTaken(dev.channels[0]), 4U);
    EXPECT_EQ(samplesTaken(dev.channels[1]), 0U);
}

} // namespace
