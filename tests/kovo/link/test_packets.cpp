// The host-to-device command packets: their bytes, and how they are queued for the transport.
#include "link_support.h"

#include "hardware_kovo/kovo_packets.h"
#include "hardware_kovo/kovo_parser.h"
#include "hardware_kovo/kovo_usb.h"
#include "velmoraamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using kovo_link_test::Bytes;
using kovo_link_test::drain;
using OrvanecAPI::KovoCommandPacket;
using OrvanecAPI::KovoUsb;

struct PacketCase {
    const char* what;
    KovoCommandPacket packet;
    KovoCommandPacket expected;
};

TEST(CommandPackets, BytesOfEveryCommand) {
    using namespace OrvanecAPI;
    const PacketCase cases[] = {
        {"amplifier register",
         ampRegisterWritePacket(16, 0x8123),
         {0x02, 0x82, 0x10, 0x00, 0x23, 0x81}},
        {"amplifier register, high bits cut",
         ampRegisterWritePacket(0x12345, -1),
         {0x02, 0x82, 0x45, 0x23, 0xFF, 0xFF}},
        {"register, all channels",
         registerWritePacket(0x8000, 0x34, 0x1FF),
         {0x02, 0x83, 0x34, 0x00, 0xFF, 0x00}},
        {"I2C register with mode",
         i2cRegisterWritePacket(1, 50, 200, 3),
         {0x02, 0x84, 50, 1, 200, 3}},
        {"I2C register, mode 0",
         i2cRegisterWritePacket(0, 0x133, 7, 0),
         {0x02, 0x84, 0x33, 0, 7, 0}},
        {"I2C I/O register", i2cioRegisterWritePacket(2, 9, 0x101), {0x02, 0x85, 9, 2, 0x01, 0}},
        {"read request",
         registerReadRequestPacket(0x1234, 5),
         {0x02, 0x86, 0x34, 0x12, 0x05, 0x00}},
        {"read request, last id",
         registerReadRequestPacket(64, 1023),
         {0x02, 0x86, 64, 0, 0xFF, 0x03}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.packet, c.expected) << c.what;
    }
}

TEST(CommandPackets, DevicePacketKindTexts) {
    const std::pair<int, std::string> cases[] = {
        {0, "NOP: "},           {1, "Reset Ack: "},        {2, "Error: "},
        {3, "Buffer Credit: "}, {4, "Read Response: "},    {5, "Stimulus Notify: "},
        {6, "Sample Data: "},   {7, "Acquire Stop Ack: "}, {8, "Debug Info: "},
        {9, "Unknown: "},       {200, "Unknown: "},        {255, "Unknown: "},
    };
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(OrvanecAPI::kovoDevicePacketKind(static_cast<std::uint8_t>(type)), text) << type;
    }
}

// Without a device the transport only collects: what the producers queue stays in the ring.
TEST(CommandQueue, PacketsAndNopBlocksGoInWholeAndInOrder) {
    KovoUsb usb(true);
    usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(16, 0x8123));
    usb.queueNopPackets(3);
    usb.queueNopPackets(0);
    usb.queueCommandPacket(OrvanecAPI::registerWritePacket(0x8000, 0x34, 0x1FF));
    EXPECT_EQ(drain(usb.commandRing), (Bytes{0x02, 0x82, 0x10, 0x00, 0x23, 0x81, 0, 0, 0, 0, 0, 0,
                                             0x02, 0x83, 0x34, 0x00, 0xFF, 0x00}));
}

TEST(CommandQueue, ThousandNopsAreTwoThousandZeroBytes) {
    KovoUsb usb(true);
    usb.queueNopPackets(1000);
    EXPECT_EQ(drain(usb.commandRing), Bytes(2000, 0));
}

// A full command ring makes the packet wait for room; with none within the bound it is
// refused with VELMORA_ERR_DEVICE_CONTENTION and the ring keeps what it holds. A packet that
// reaches the end of the storage continues at its start and reads back whole.
TEST(CommandQueue, FullRingRefusesAfterItsWaitAndKeepsItsBytes) {
    KovoUsb usb(true);
    usb.setCommandRoomWait(std::chrono::milliseconds(20));
    const std::size_t capacity = KovoUsb::commandRingBytes;
    // Leave exactly 6 bytes free: a 6-byte packet needs more than its size.
    usb.queueNopPackets(static_cast<int>((capacity - 6) / 2));
    ASSERT_EQ(usb.commandRing.size(), capacity - 6);
    EXPECT_THROW(usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(1, 2)), VELMORA_ERRNUM);
    try {
        usb.queueNopPackets(3);
        FAIL() << "a block without room was taken";
    } catch (VELMORA_ERRNUM code) {
        EXPECT_EQ(code, VELMORA_ERR_DEVICE_CONTENTION);
    }
    EXPECT_EQ(usb.commandRing.size(), capacity - 6);
    EXPECT_EQ(usb.commandRoomWaiters(), 0);

    // Free the front, so the next packet wraps round the end of the storage.
    Bytes head(capacity - 10);
    ASSERT_EQ(usb.commandRing.read(head.data(), head.size()), head.size());
    usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(0x0102, 0x0304));
    EXPECT_EQ(drain(usb.commandRing), (Bytes{0, 0, 0, 0, 0x02, 0x82, 0x02, 0x01, 0x04, 0x03}));
}

// A packet that waits for room goes in, after everything queued before it, as soon as the
// consumer has taken enough out.
TEST(CommandQueue, AWaitingPacketGoesInOnceRoomIsMade) {
    KovoUsb usb(true);
    const std::size_t capacity = KovoUsb::commandRingBytes;
    usb.queueNopPackets(static_cast<int>((capacity - 6) / 2));
    std::thread producer(
        [&] { usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(0x0102, 0x0304)); });
    for (int i = 0; i < 20000 && usb.commandRoomWaiters() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(usb.commandRoomWaiters(), 1);
    Bytes head(100);
    ASSERT_EQ(usb.commandRing.read(head.data(), head.size()), head.size());
    producer.join();
    Bytes rest = drain(usb.commandRing);
    ASSERT_EQ(rest.size(), capacity - 6 - 100 + 6);
    EXPECT_EQ(Bytes(rest.end() - 6, rest.end()), (Bytes{0x02, 0x82, 0x02, 0x01, 0x04, 0x03}));
}

TEST(StimulusQueue, AppendsWholeWordsOnly) {
    KovoUsb usb(true);
    const Bytes words{0x00, 0x80, 0x01, 0x80};
    const Bytes odd{0x01, 0x02, 0x03};
    const vmu::LockGuard lock(usb.stimulusMutex);
    EXPECT_TRUE(usb.appendStimulus(words.data(), words.size()));
    EXPECT_FALSE(usb.appendStimulus(odd.data(), odd.size()));
    EXPECT_TRUE(usb.appendStimulus(nullptr, 0));
    EXPECT_EQ(drain(usb.stimulusRing), words);
}

} // namespace

// ---- Credit scanner -----------------------------------------------------------------------

namespace {

struct ScanCase {
    const char* what;
    Bytes stream;
    std::int64_t command;
    std::int64_t stimulus;
};

// A stream with one packet of every kind that matters to the scanner, ending in a credit that
// is booked only if everything before it was framed right.
Bytes mixedStream() {
    return {
        0x02, 0x03, 0x00, 0x00, 0x10, 0x00,             // command 16
        0x01, 0x03, 0x01, 0x00,                         // one word: not booked
        0x03, 0x03, 0x01, 0x00, 0x20, 0x00, 0x03, 0x00, // three words: stimulus 32
        0x02, 0x03, 0x02, 0x00, 0x40, 0x00,             // kind 2: neither
        0x03, 0x06, 0x03, 0x03, 0x00, 0x01, 0x02, 0x03, // sample words that look like a credit
        0x00, 0x03,                                     // no payload: not booked
        0x02, 0x03, 0x00, 0x00, 0x00, 0x01,             // command 256
    };
}

TEST(CreditScanner, BooksWhatTheParserPassesOnWhereverTheStreamIsCut) {
    const ScanCase cases[] = {
        {"mixed", mixedStream(), 16 + 256, 32},
        {"amounts add up",
         {0x02, 0x03, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x03, 0x01, 0x00, 0x01, 0x00},
         0,
         0x10000},
        {"longest payload skipped",
         [] {
             Bytes b{0xFF, 0x06};
             b.resize(2 + 510, 0x03);
             b.insert(b.end(), {0x02, 0x03, 0x00, 0x00, 0x05, 0x00});
             return b;
         }(),
         5, 0},
    };
    for (const auto& c : cases) {
        // Whole, then cut once at every position (inside headers, fields and two-byte units).
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            OrvanecAPI::KovoCreditScanner scanner;
            scanner.scan(c.stream.data(), cut);
            scanner.scan(c.stream.data() + cut, c.stream.size() - cut);
            EXPECT_EQ(scanner.commandCredits(), c.command) << c.what << ", cut at " << cut;
            EXPECT_EQ(scanner.stimulusCredits(), c.stimulus) << c.what << ", cut at " << cut;
        }
        // The parser, given the same bytes, passes the same credits on.
        OrvanecAPI::CircularBuffer<std::uint8_t> ring;
        ring.resize(4096);
        kovo_link_test::RecordingCreditReceiver receiver;
        OrvanecAPI::VelmoraPacketParser parser(&ring, &receiver, OrvanecAPI::ParserThread::none);
        kovo_link_test::feed(ring, c.stream);
        parser.parsePending();
        std::int64_t command = 0;
        std::int64_t stimulus = 0;
        for (const auto& [kind, amount] : receiver.credits) {
            command += kind == 0 ? amount : 0;
            stimulus += kind == 1 ? amount : 0;
        }
        EXPECT_EQ(command, c.command) << c.what;
        EXPECT_EQ(stimulus, c.stimulus) << c.what;
    }
}

} // namespace
