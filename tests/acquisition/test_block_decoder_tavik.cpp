#include "acquisition/block_decoder_tavik.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace OrvanecAPI;

class Channel : public TavikChannelTarget {
public:
    bool queueOverflow() override { return overflow; }
    void setQueueOverflow() override { overflow = true; }
    std::size_t queuedSamples() override { return samples.size(); }
    std::int16_t lastRawSample() override { return last; }
    void pushSample(std::int16_t s) override { samples.push_back(s); }
    bool overflow = false;
    std::int16_t last = 0;
    std::vector<std::int16_t> samples;
};

class Sink : public TavikSink {
public:
    int mapChannel(int value) override { return value; }
    int channelCount() override { return 2; }
    void channelMarker(int channel) override { markers.push_back(channel); }
    void flushChannel(int channel, TavikFlush& flush) override {
        flushed.push_back(channel);
        flush.expandInto(channels[static_cast<std::size_t>(channel)]);
    }
    Channel channels[2];
    std::vector<int> markers;
    std::vector<int> flushed;
};

// Marker 0; blocks with start slots 0, 1 and 1 again (which replaces the one before);
// a block start for an unmapped channel whose bytes are skipped; marker 1.
const std::vector<unsigned char> fixture = {
    0x00, 0xFF,                         // marker: channel 0
    0x00, 0x00, 0x01, 0x23, 0x05, 0x67, // slot 0: 0x123, 0x567
    0x01, 0x00, 0xFA, 0xBC, 0x1D, 0xEF, // slot 1: 0xABC, 0xDEF
    0x00, 0x00, 0x00, 0x11, 0x12, 0x22, // slot 1 again: 0x011, 0x222
    0x09, 0x00, 0x77, 0x77, 0x77, 0x77, // unmapped block start: skipped
    0x01, 0xFF,                         // marker: channel 1
};

TEST(TavikBlockDecoder, FixtureExpandsSlotsPositionByPosition) {
    TavikBlockDecoder d;
    ASSERT_EQ(d.prepare({4, 2, 100}), VELMORA_ERR_OK);
    Sink sink;
    sink.channels[0].last = static_cast<std::int16_t>(0x7456);
    EXPECT_EQ(d.decode(fixture.data(), fixture.size(), sink), fixture.data() + fixture.size());
    EXPECT_EQ(sink.markers, (std::vector<int>{0, 1}));
    // The first marker flushes channel 0 with no block: its last raw sample, 12 bits.
    ASSERT_EQ(sink.flushed, (std::vector<int>{0, 0}));
    EXPECT_EQ(sink.channels[0].samples,
              (std::vector<std::int16_t>{0x456, 0x456, 0x456, 0x456, 0x123, 0x011, 0x567, 0x222}));
    EXPECT_EQ(d.collectedBlocks(), 0U);
}

TEST(TavikBlockDecoder, SplitAtEveryOffsetGivesTheSameSamples) {
    Sink whole;
    TavikBlockDecoder d;
    d.prepare({4, 2, 100});
    d.decode(fixture.data(), fixture.size(), whole);
    for (std::size_t cut = 0; cut <= fixture.size(); ++cut) {
        Sink split;
        TavikBlockDecoder e;
        e.prepare({4, 2, 100});
        const unsigned char* p = e.decode(fixture.data(), cut, split);
        const std::size_t done = static_cast<std::size_t>(p - fixture.data());
        e.decode(p, fixture.size() - done, split);
        EXPECT_EQ(split.channels[0].samples, whole.channels[0].samples) << "cut " << cut;
        EXPECT_EQ(split.markers, whole.markers) << "cut " << cut;
    }
}

TEST(TavikBlockDecoder, QueueLimitAndOverflowStopTheFlush) {
    TavikBlockDecoder d;
    d.prepare({4, 2, 1});
    Sink sink;
    d.decode(fixture.data(), fixture.size(), sink);
    // Limit 1: the first flush pushes two samples, then marks the overflow; the second flush
    // gives nothing.
    EXPECT_EQ(sink.channels[0].samples.size(), 2U);
    EXPECT_TRUE(sink.channels[0].overflow);
}

TEST(TavikBlockDecoder, UnusableSizesAreRefusedAndZeroSlotsPushNothing) {
    TavikBlockDecoder d;
    for (std::uint32_t bytes : {0U, 2U, 5U}) {
        EXPECT_EQ(d.prepare({bytes, 2, 100}), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    Sink sink;
    EXPECT_EQ(d.decode(fixture.data(), fixture.size(), sink), fixture.data());
    ASSERT_EQ(d.prepare({4, 0, 100}), VELMORA_ERR_OK);
    d.decode(fixture.data(), fixture.size(), sink);
    EXPECT_TRUE(sink.channels[0].samples.empty());
}

} // namespace
