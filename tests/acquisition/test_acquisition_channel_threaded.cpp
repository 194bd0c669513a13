// Reads on their own threads while the test's thread delivers words the way a back end does:
// a batch of pushSample calls under the channel lock, then a notification.
#include "channel_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using velmora_test::codeOf;

struct ThreadedReads : velmora_test::ChannelFixture {
    ThreadedReads() {
        defineStimulus(0, {set(0.0, 100000)});
        ch.setAcquiring(true);
    }
    std::future<ReadResult> readAsync(std::uint64_t count) {
        return std::async(std::launch::async, [this, count] { return read(count); });
    }
    // Until the reader has taken everything queued (no timing is asserted).
    void waitUntilDrained() {
        while (ch.samplesAvailable() != 0) {
            std::this_thread::yield();
        }
    }
};

TEST_F(ThreadedReads, AReadWaitsWhileTheStimulusPlaysAndEndsWhenAcquiringStops) {
    startStimuli(0x1);
    pushN(300, 4);
    auto reader = readAsync(1000);
    waitUntilDrained();
    ch.setAcquiring(false);
    const ReadResult r = reader.get();
    EXPECT_EQ(r.got, 300u);
    EXPECT_EQ(r.first, 0u);
    EXPECT_TRUE(r.end);
}

TEST_F(ThreadedReads, ABlockedReaderWakesForAPushedSample) {
    ch.configureAcquisition(false, true, false, 1); // continuous: samples keep coming
    auto reader = readAsync(1);
    push({42});
    const ReadResult r = reader.get();
    EXPECT_EQ(r.samples, std::vector<int>{42});
    EXPECT_FALSE(r.end);
}

// The front run empties while the read waits, then the numbering jumps (a disabled word): the
// read returns what it has with the end of the run and never mixes the two numberings.
TEST_F(ThreadedReads, AWaitingReadStopsAtARunBoundaryThatAppearsMeanwhile) {
    locked([&]() REQUIRES(ch.lock) { ch.continuous = true; }); // no filter configured
    auto reader = readAsync(100);
    push({1, 2, 3, 4, 5});
    waitUntilDrained();
    locked([&]() REQUIRES(ch.lock) { ch.enabled = false; });
    push({0});
    locked([&]() REQUIRES(ch.lock) { ch.enabled = true; });
    push({6, 7});
    ch.setAcquiring(false); // a read that crossed the boundary would now return all seven
    ReadResult r = reader.get();
    EXPECT_TRUE(r.end);
    EXPECT_EQ(r.first, 0u);
    // The emptied run was renumbered for the samples after the jump; they are not this read's.
    EXPECT_EQ(r.samples, (std::vector<int>{1, 2, 3, 4, 5}));
    r = read(100);
    EXPECT_EQ(r.first, 6u);
    EXPECT_EQ(r.samples, (std::vector<int>{6, 7}));
}

// A read waits in a continuous run it has emptied when another thread starts a stimulus with
// another multiplier: the samples after that come a new window apart, and the read returns the
// ones it has, with the end of the run, rather than taking samples of two spacings under its
// one first number. The words equal their numbers.
TEST_F(ThreadedReads, AWaitingReadStopsWhereTheWindowChanges) {
    ch.configureAcquisition(false, true, false, 1);
    auto reader = readAsync(100);
    push({0, 1, 2, 3, 4});
    waitUntilDrained();
    ch.configureAcquisition(true, true, false, 2); // the caller's start, multiplier 2
    push({5, 6, 7, 8, 9, 10});
    ch.setAcquiring(false); // a read that crossed the change would now return all eight
    ReadResult r = reader.get();
    EXPECT_EQ(r.first, 0u);
    EXPECT_EQ(r.samples, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(r.end);
    r = read(100);
    EXPECT_EQ(r.first, 5u);
    EXPECT_EQ(r.samples, (std::vector<int>{5, 7, 9}));
}

TEST_F(ThreadedReads, OverflowIsReportedAfterTheQueuedSamples) {
    startStimuli(0x1);
    locked([&]() REQUIRES(ch.lock) { ch.queueLimit = 2; });
    auto reader = readAsync(10);
    push({1, 2, 3, 4, 5});
    const ReadResult r = reader.get();
    EXPECT_EQ(r.samples, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(r.end);
    std::uint64_t first = 0;
    bool end = false;
    std::int16_t buf[4];
    EXPECT_EQ(codeOf([&] { ch.read(buf, 4, &first, &end, false); }),
              VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
    EXPECT_TRUE(end);
}

} // namespace
