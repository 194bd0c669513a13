// The packet parser driven on the test's thread: framing of the device packets, the handlers
// of the base parser, the packet log, and the requester ids of register reads.
#include "link_support.h"

#include "hardware_kovo/kovo_parser.h"
#include "hardware_kovo/usb_debug_log.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using kovo_link_test::Bytes;
using kovo_link_test::feed;
using kovo_link_test::RecordingCreditReceiver;
using OrvanecAPI::CircularBuffer;
using OrvanecAPI::ParserThread;
using OrvanecAPI::VelmoraPacketParser;

// Set once any test of this process has handled a packet (the packet log's length base
// depends on whether a packet came before).
bool packetsHandledInThisProcess = false;

struct ParserFixture : ::testing::Test {
    explicit ParserFixture(std::size_t ringBytes = 4096) { ring.resize(ringBytes); }
    std::size_t parse() {
        const std::size_t n = parser.parsePending();
        packetsHandledInThisProcess = packetsHandledInThisProcess || n > 0;
        return n;
    }
    CircularBuffer<std::uint8_t> ring;
    RecordingCreditReceiver receiver;
    VelmoraPacketParser parser{&ring, &receiver, ParserThread::none};
};

using Framing = ParserFixture;

TEST_F(Framing, WholePacketsOnlyAndInOrder) {
    // One byte: nothing happens until the second arrives.
    feed(ring, {0x02});
    EXPECT_EQ(parse(), 0u);
    // Header of a Buffer Credit whose payload is still partly missing.
    feed(ring, {0x03, 0x01, 0x00});
    EXPECT_EQ(parse(), 0u);
    feed(ring, {0x00, 0x01});
    EXPECT_EQ(parse(), 1u);
    EXPECT_EQ(receiver.credits, (std::vector<std::pair<int, int>>{{1, 256}}));
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(parser.malformedPacketCount(), 0u);
}

// Packets without a handler (NOP, Debug Info, unknown types) and handlers that drop their
// payload never disturb the framing of the packet after them.
TEST_F(Framing, DroppedPayloadsKeepTheNextPacketFramed) {
    const Bytes credit{0x02, 0x03, 0x00, 0x00, 0x05, 0x00}; // command credit 5
    feed(ring, {0x02, 0x00, 1, 2, 3, 4});                   // NOP announcing 2 words
    feed(ring, credit);
    feed(ring, {0x01, 0x08, 0xAA, 0xBB}); // Debug Info
    feed(ring, credit);
    feed(ring, {0x03, 200, 1, 2, 3, 4, 5, 6}); // unknown type
    feed(ring, credit);
    feed(ring, {0x01, 0x01, 9, 9, 0x00, 0x05}); // Reset Ack, Stimulus Notify (payloads dropped)
    feed(ring, credit);
    feed(ring, {0x02, 0x06, 1, 2, 3, 4}); // Sample Data: the base parser drops it
    feed(ring, credit);
    EXPECT_EQ(parse(), 11u);
    EXPECT_EQ(receiver.credits, (std::vector<std::pair<int, int>>(5, {0, 5})));
    EXPECT_EQ(parser.malformedPacketCount(), 0u);
}

struct CreditCase {
    const char* what;
    Bytes packet;
    std::vector<std::pair<int, int>> credits;
    std::uint64_t malformed;
};

TEST_F(Framing, BufferCreditPayloadLengths) {
    const CreditCase cases[] = {
        {"4 bytes", {0x02, 0x03, 0x01, 0x00, 0x00, 0x01}, {{1, 256}}, 0},
        {"8 bytes: the first 4 count",
         {0x04, 0x03, 0x00, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         {{0, 16}},
         0},
        {"2 bytes: dropped", {0x01, 0x03, 0x05, 0x00}, {}, 1},
        {"no payload: dropped", {0x00, 0x03}, {}, 1},
        {"kind 2 is passed on", {0x02, 0x03, 0x02, 0x00, 0x07, 0x00}, {{2, 7}}, 0},
    };
    for (const auto& c : cases) {
        receiver.credits.clear();
        const std::uint64_t before = parser.malformedPacketCount();
        feed(ring, c.packet);
        feed(ring, {0x00, 0x07}); // a packet after it, which must still be framed
        parser.stopAcknowledged.store(false);
        EXPECT_EQ(parse(), 2u) << c.what;
        EXPECT_EQ(receiver.credits, c.credits) << c.what;
        EXPECT_EQ(parser.malformedPacketCount() - before, c.malformed) << c.what;
        EXPECT_TRUE(parser.stopAcknowledged.load()) << c.what;
    }
}

TEST_F(Framing, AcquireStopAckWithOrWithoutPayloadSetsTheFlag) {
    EXPECT_TRUE(parser.stopAcknowledged.load());
    parser.stopAcknowledged.store(false);
    feed(ring, {0x00, 0x07});
    parse();
    EXPECT_TRUE(parser.stopAcknowledged.load());
    parser.stopAcknowledged.store(false);
    feed(ring, {0x01, 0x07, 0x12, 0x34});
    parse();
    EXPECT_TRUE(parser.stopAcknowledged.load());
}

// A small ring, so that headers and payloads land across the wrap of its data.
struct SmallRing : ParserFixture {
    SmallRing() : ParserFixture(16) {}
};

TEST_F(SmallRing, HeadersAndPayloadsAcrossTheWrap) {
    // A filler byte and a 6-byte packet move the start by 7 each time: over 16 rounds the
    // packet starts at every offset of the 16-byte ring.
    for (int shift = 0; shift < 16; ++shift) {
        receiver.credits.clear();
        feed(ring, {0xEE});
        std::uint8_t skip = 0;
        ring.read(&skip, 1);
        feed(ring, {0x02, 0x03, 0x01, 0x00, static_cast<std::uint8_t>(shift), 0x02});
        EXPECT_EQ(parse(), 1u) << shift;
        EXPECT_EQ(receiver.credits, (std::vector<std::pair<int, int>>{{1, 0x200 + shift}}))
            << shift;
    }
}

// ---- Packet log -------------------------------------------------------------------------

// Runs in a temporary working directory with the trace stream set.
struct PacketLog : ParserFixture {
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kovo_link_log_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        vmu::set_trace_stream(nullptr);
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
    static std::string fileText(const char* name) {
        std::ifstream in(name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
    std::filesystem::path old;
    std::ostringstream trace;
};

TEST_F(PacketLog, NothingIsCreatedWithoutTheTraceStream) {
    OrvanecAPI::open_usb_debug_logs();
    feed(ring, {0x02, 0x03, 0x01, 0x00, 0x00, 0x01});
    parse();
    EXPECT_FALSE(std::filesystem::exists("usb_pkt_log.txt"));
    EXPECT_FALSE(std::filesystem::exists("usb_raw_log.txt"));
}

TEST_F(PacketLog, OneTextPerPacketAndASecondOpeningStopsTheFile) {
    if (packetsHandledInThisProcess) {
        GTEST_SKIP() << "the first packet's decimal length needs a process of its own (ctest "
                        "runs this case alone)";
    }
    {
        std::ofstream stale("usb_pkt_log.txt");
        stale << "from an earlier run";
    }
    vmu::set_trace_stream(&trace);
    OrvanecAPI::open_usb_debug_logs();
    ASSERT_TRUE(std::filesystem::exists("usb_raw_log.txt"));
    EXPECT_EQ(fileText("usb_pkt_log.txt"), "");

    feed(ring, {0x05, 0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); // 10 bytes, the first packet: decimal
    feed(ring, {0x05, 0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); // later ones: hexadecimal
    feed(ring, {0x02, 0x03, 0x01, 0x00, 0x00, 0x01});
    feed(ring, {0x00, 0xC8});
    EXPECT_EQ(parse(), 4u);
    EXPECT_EQ(fileText("usb_pkt_log.txt"),
              "\nD->H Packet Sample Data: [10] : 0506 0102 0304 0506 0708 090a "
              "\nD->H Packet Sample Data: [a] : 0506 0102 0304 0506 0708 090a "
              "\nD->H Packet Buffer Credit: [4] : 0203 0100 0001 "
              "\nD->H Packet Unknown: [0] : 00c8 ");
    EXPECT_EQ(fileText("usb_raw_log.txt"), "");

    // A second opening leaves the open streams failed: the file keeps what it has.
    const std::string before = fileText("usb_pkt_log.txt");
    OrvanecAPI::open_usb_debug_logs();
    feed(ring, {0x00, 0x01});
    EXPECT_EQ(parse(), 1u);
    EXPECT_EQ(fileText("usb_pkt_log.txt"), before);
}

// ---- Requester ids ------------------------------------------------------------------------

using Requesters = ParserFixture;

Bytes readResponse(int id, const Bytes& data) {
    Bytes p{static_cast<std::uint8_t>((data.size() + 2) / 2), 0x04, static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(id >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

TEST_F(Requesters, IdsInTurnUntilNoneIsLeft) {
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(parser.reserveRequesterID(), i);
    }
    try {
        parser.reserveRequesterID();
        FAIL() << "a 1025th id was handed out";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Packet parser ran out of requester ids.");
    }
    // An id handed back goes to the back of the line.
    feed(ring, readResponse(7, {1, 2}));
    parse();
    char data[4] = {};
    EXPECT_EQ(parser.waitForResponse(7, data, 4), 2);
    EXPECT_EQ(parser.reserveRequesterID(), 7);
}

TEST_F(Requesters, ReusedInTurnNotAtOnce) {
    const int first = parser.reserveRequesterID();
    EXPECT_EQ(first, 0);
    feed(ring, readResponse(first, {1, 2, 3, 4}));
    parse();
    char data[4];
    EXPECT_EQ(parser.waitForResponse(first, data, 4), 4);
    EXPECT_EQ(parser.reserveRequesterID(), 1);
}

struct ResponseCase {
    const char* what;
    std::vector<Bytes> responses; // data of each Read Response for the id, in order
    int length;
    int result;
    Bytes copied;
};

TEST_F(Requesters, ResponsesAreCopiedUpToTheLength) {
    const ResponseCase cases[] = {
        {"4 bytes, length 4", {{1, 2, 3, 4}}, 4, 4, {1, 2, 3, 4}},
        {"4 bytes, length 2", {{1, 2, 3, 4}}, 2, 2, {1, 2}},
        {"only the id", {{}}, 4, 0, {}},
        {"two responses before the wait", {{1, 2}, {3, 4, 5, 6}}, 5, 5, {1, 2, 3, 4, 5}},
        {"length 0", {{1, 2}}, 0, 0, {}},
        {"negative length", {{1, 2}}, -3, 0, {}},
    };
    for (const auto& c : cases) {
        const int id = parser.reserveRequesterID();
        for (const Bytes& r : c.responses) {
            feed(ring, readResponse(id, r));
        }
        parse();
        char data[8] = {};
        EXPECT_EQ(parser.waitForResponse(id, data, c.length), c.result) << c.what;
        EXPECT_EQ(Bytes(data, data + c.copied.size()), c.copied) << c.what;
        EXPECT_EQ(data[c.copied.size()], 0) << c.what << ": copied beyond the length";
    }
    EXPECT_EQ(parser.malformedPacketCount(), 0u);
}

// Device bytes never index past the pool and never reach a caller who did not ask for them.
TEST_F(Requesters, BadResponsesAreDroppedAndCounted) {
    const int id = parser.reserveRequesterID();
    const Bytes cases[] = {
        readResponse(1024, {1, 2}),   // no such id
        readResponse(0xFFFF, {1, 2}), // no such id
        {0x00, 0x04},                 // no id at all
        readResponse(id + 1, {9, 9}), // an id nobody holds
    };
    for (const Bytes& packet : cases) {
        feed(ring, packet);
    }
    feed(ring, readResponse(id, {5, 6}));
    EXPECT_EQ(parse(), 5u);
    EXPECT_EQ(parser.malformedPacketCount(), 4u);
    char data[4] = {};
    EXPECT_EQ(parser.waitForResponse(id, data, 4), 2);
    EXPECT_EQ(Bytes(data, data + 2), (Bytes{5, 6}));
    // The answer for the id nobody held was not kept for its next holder.
    EXPECT_EQ(parser.reserveRequesterID(), id + 1);
    EXPECT_EQ(parser.waitForResponse(id + 1, data, 4, 0), -1);
}

TEST_F(Requesters, AWaitWithoutAnswerTimesOutAndALateAnswerIsDropped) {
    const int id = parser.reserveRequesterID();
    char data[4] = {1, 1, 1, 1};
    EXPECT_EQ(parser.waitForResponse(id, data, 4, 20), -1);
    EXPECT_EQ(data[0], 1);
    // The late answer finds the id free and is dropped.
    feed(ring, readResponse(id, {2, 2}));
    parse();
    EXPECT_EQ(parser.malformedPacketCount(), 1u);
    // The id went back to the pool exactly once.
    for (int i = 1; i < 1024; ++i) {
        ASSERT_NE(parser.reserveRequesterID(), id);
    }
    EXPECT_EQ(parser.reserveRequesterID(), id);
    EXPECT_THROW(parser.reserveRequesterID(), std::logic_error);
}

TEST_F(Requesters, WaitingOnAnIdNotHeldIsRefused) {
    char data[4];
    EXPECT_THROW(parser.waitForResponse(3, data, 4, 0), std::logic_error);
    EXPECT_THROW(parser.waitForResponse(-1, data, 4, 0), std::logic_error);
    EXPECT_THROW(parser.waitForResponse(1024, data, 4, 0), std::logic_error);
    // The pool is intact: still 1024 ids, 0 first.
    EXPECT_EQ(parser.reserveRequesterID(), 0);
}

// A waiter on another thread wakes when the answer is handled.
TEST_F(Requesters, AWaiterWakesWhenTheAnswerArrives) {
    const int id = parser.reserveRequesterID();
    int result = -2;
    char data[4] = {};
    std::thread waiter([&] { result = parser.waitForResponse(id, data, 4, 60000); });
    feed(ring, readResponse(id, {4, 3, 2, 1}));
    parse();
    waiter.join();
    EXPECT_EQ(result, 4);
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{4, 3, 2, 1}));
}

} // namespace
