// The Kovo sample parser: sample words into channel 0 of a test device while an acquisition
// runs, the device's error reports, and the run flags.
#include "link_support.h"

#include "support/eventually.h"

#include "hardware_kovo/kovo_sample_parser.h"
#include "test_device.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using kovo_link_test::Bytes;
using kovo_link_test::feed;
using kovo_link_test::RecordingCreditReceiver;
using OrvanecAPI::CircularBuffer;
using OrvanecAPI::PacketParserKovo;
using OrvanecAPI::ParserThread;

Bytes sampleData(const std::vector<std::uint16_t>& words) {
    Bytes p{static_cast<std::uint8_t>(words.size()), 0x06};
    for (const std::uint16_t w : words) {
        p.push_back(static_cast<std::uint8_t>(w & 0xFF));
        p.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return p;
}

Bytes errorPacket(std::uint16_t code) {
    return {0x01, 0x02, static_cast<std::uint8_t>(code & 0xFF),
            static_cast<std::uint8_t>(code >> 8)};
}

struct SampleParser : ::testing::Test {
    SampleParser() { ring.resize(4096); }
    std::vector<int> queued() {
        auto& ch = hw.channels[0];
        const vmu::LockGuard lock(ch.lock);
        return {ch.queue.begin(), ch.queue.end()};
    }
    void setQueueLimit(std::uint32_t limit) {
        auto& ch = hw.channels[0];
        const vmu::LockGuard lock(ch.lock);
        ch.queueLimit = limit;
    }
    velmora_test::TestDevice hw{velmora_test::DeviceShape{.channels = 1, .stimuli = 1}};
    CircularBuffer<std::uint8_t> ring;
    RecordingCreditReceiver receiver;
    PacketParserKovo parser{&hw, &ring, &receiver, ParserThread::none};
};

TEST_F(SampleParser, WordsGoToChannelZeroInArrivalOrderAfterTheStartSkip) {
    hw.channels[0].setStartSkip(2);
    parser.beginAcquisition(true, false);
    EXPECT_TRUE(parser.acquiring.load());
    EXPECT_TRUE(parser.continuous.load());
    EXPECT_FALSE(parser.internalRun.load());
    feed(ring, sampleData({0x0101, 0x0202, 0x0303}));
    feed(ring, sampleData({}));
    feed(ring, sampleData({0x8000, 0xFFFF}));
    EXPECT_EQ(parser.parsePending(), 3u);
    EXPECT_EQ(queued(), (std::vector<int>{0x0303, -0x8000, -1}));
}

TEST_F(SampleParser, WordsOutsideAnAcquisitionAreDroppedWhole) {
    feed(ring, sampleData({1, 2, 3}));
    feed(ring, {0x02, 0x03, 0x00, 0x00, 0x08, 0x00});
    EXPECT_EQ(parser.parsePending(), 2u);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(receiver.credits, (std::vector<std::pair<int, int>>{{0, 8}}));

    parser.beginAcquisition(false, true);
    feed(ring, sampleData({4}));
    parser.parsePending();
    parser.endAcquisition();
    EXPECT_FALSE(parser.acquiring.load());
    EXPECT_FALSE(parser.internalRun.load());
    feed(ring, sampleData({5}));
    parser.parsePending();
    // The stop keeps what was queued; nothing after it comes in.
    EXPECT_EQ(queued(), (std::vector<int>{4}));
}

TEST_F(SampleParser, QueueOverflowDropsTheRestUntilTheNextStart) {
    setQueueLimit(3);
    parser.beginAcquisition(true, false);
    feed(ring, sampleData({1, 2, 3, 4, 5, 6}));
    feed(ring, sampleData({7, 8}));
    feed(ring, {0x02, 0x03, 0x01, 0x00, 0x09, 0x00});
    EXPECT_EQ(parser.parsePending(), 3u);
    EXPECT_TRUE(hw.channels[0].overflow.load());
    // The channel keeps what it took before the limit; the word at which it overflowed and
    // everything after it are gone.
    const std::vector<int> kept = queued();
    const std::vector<int> sent{1, 2, 3, 4, 5, 6};
    ASSERT_GE(kept.size(), 3u);
    ASSERT_LT(kept.size(), 6u);
    EXPECT_EQ(kept, std::vector<int>(sent.begin(), sent.begin() + static_cast<long>(kept.size())));
    EXPECT_EQ(receiver.credits, (std::vector<std::pair<int, int>>{{1, 9}}));
    // The stop does not clear it, the next start does; what the channel kept and nobody read
    // stays ahead of the new run's words.
    parser.endAcquisition();
    EXPECT_TRUE(hw.channels[0].overflow.load());
    setQueueLimit(100);
    parser.beginAcquisition(true, false);
    EXPECT_FALSE(hw.channels[0].overflow.load());
    feed(ring, sampleData({10, 11}));
    parser.parsePending();
    std::vector<int> expected = kept;
    expected.insert(expected.end(), {10, 11});
    EXPECT_EQ(queued(), expected);
}

struct ErrorCase {
    const char* what;
    Bytes packet;
    bool deviceError;
    std::uint64_t malformed;
};

TEST_F(SampleParser, ErrorPackets) {
    const ErrorCase cases[] = {
        {"code 0", errorPacket(0), true, 0},
        {"code 7", errorPacket(7), true, 0},
        {"code 8", errorPacket(8), false, 0},
        {"code 0xFFFF", errorPacket(0xFFFF), false, 0},
        {"4-byte payload", {0x02, 0x02, 0x01, 0x00, 0x01, 0x00}, false, 1},
        {"no payload", {0x00, 0x02}, false, 1},
    };
    for (const auto& c : cases) {
        parser.beginAcquisition(false, false);
        const std::uint64_t before = parser.malformedPacketCount();
        // The earlier cases' words stay queued (nobody reads them): this case adds one, unless
        // the device reported its overflow, after which no word is handed out (they no longer
        // follow the ones before).
        std::vector<int> expected = queued();
        if (!c.deviceError) {
            expected.push_back(42);
        }
        feed(ring, c.packet);
        feed(ring, sampleData({42})); // still framed after it
        EXPECT_EQ(parser.parsePending(), 2u) << c.what;
        EXPECT_EQ(parser.deviceError.load(), c.deviceError) << c.what;
        EXPECT_EQ(parser.malformedPacketCount() - before, c.malformed) << c.what;
        EXPECT_EQ(queued(), expected) << c.what;
    }
    // Both hooks clear it.
    feed(ring, errorPacket(1));
    parser.parsePending();
    parser.endAcquisition();
    EXPECT_FALSE(parser.deviceError.load());
    feed(ring, errorPacket(1));
    parser.parsePending();
    EXPECT_TRUE(parser.deviceError.load()); // reported outside an acquisition as well
    parser.beginAcquisition(false, false);
    EXPECT_FALSE(parser.deviceError.load());
}

TEST_F(SampleParser, ReverseBits) {
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {0x0001, 0x8000}, {0x00F0, 0x0F00}, {0x1234, 0x2C48}, {0x0000, 0x0000}, {0xFFFF, 0xFFFF},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(PacketParserKovo::reverseBits16(in), out) << in;
        EXPECT_EQ(PacketParserKovo::reverseBits16(out), in) << out;
    }
    parser.setReverseBits(true);
    parser.beginAcquisition(true, false);
    feed(ring, sampleData({0x0001, 0x1234}));
    parser.parsePending();
    EXPECT_EQ(queued(), (std::vector<int>{-0x8000, 0x2C48}));
}

// With its own thread the parser delivers as the bytes arrive, and stops cleanly.
TEST(SampleParserThread, DeliversAndStops) {
    velmora_test::TestDevice hw{velmora_test::DeviceShape{.channels = 1, .stimuli = 1}};
    CircularBuffer<std::uint8_t> ring;
    ring.resize(4096);
    RecordingCreditReceiver receiver;
    {
        PacketParserKovo parser(&hw, &ring, &receiver);
        parser.beginAcquisition(true, false);
        std::thread producer([&] {
            for (std::uint16_t i = 0; i < 50; ++i) {
                kovo_link_test::feed(ring, sampleData({i, static_cast<std::uint16_t>(i + 1000)}));
            }
        });
        producer.join();
        // A packet is counted once its words are delivered: wait for the count, then look.
        EXPECT_TRUE(velmora_test::eventually([&] { return parser.packetCount() == 50; }));
        EXPECT_EQ(hw.channels[0].samplesAvailable(), 100u);
    }
    // A header whose payload never comes does not hold up the stop.
    {
        PacketParserKovo parser(&hw, &ring, &receiver);
        kovo_link_test::feed(ring, {0x10, 0x06, 1, 2});
        EXPECT_TRUE(velmora_test::eventually([&] { return ring.size() == 2; }));
    }
}

} // namespace
