// The Kovo link on the simulated amplifier: opening and its reset sequence, credits, packets
// cut across transfers in both directions, every device packet type through the parser, register
// reads, samples into a channel, link faults and the stop of both threads.
#include "link_support.h"

#include "hardware_kovo/kovo_packets.h"
#include "hardware_kovo/kovo_sample_parser.h"
#include "hardware_kovo/kovo_usb.h"
#include "test_device.h"
#include "thread_count.h"
#include "vmu/vmu.h"

// The simulator's control interface, without its own copy of the libusb structures: the
// transport's header has brought in the system's <usb.h>, whose layout that copy mirrors.
#define VELMORA_SIM_USB_ENTRIES_H
#define USBSIM_EXPORT
#include "usbsim.h"

#include "support/eventually.h"
#include "support/usb_sim_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using kovo_link_test::Bytes;
using OrvanecAPI::KovoUsb;
using OrvanecAPI::PacketParserKovo;
using velmora_test::eventually;

constexpr const char* kName = "kovo10";
// "KV10-0001" as the serial text the link opens it by.
const std::u16string kSerial = u"4b5631302d30303031";

void attach(const char* name, int product, const char* serial, bool busy = false) {
    usbsim_device_config c;
    usbsim_config_init(&c, name, product, serial);
    c.busy = busy ? 1 : 0;
    ASSERT_EQ(usbsim_attach(&c), USBSIM_OK);
}

int ampRegister(int address) {
    int value = -1;
    return usbsim_kovo_register_get(kName, USBSIM_SPACE_AMPLIFIER, 0, address, &value) == USBSIM_OK
               ? value
               : -1;
}

// One simulated Kovo, the device clock at fifty times real time (its idle NOPs then come every
// 10 ms, so the transport's reads return often), no pauses.
struct SimKovo : ::testing::Test {
    void SetUp() override {
        vmu::set_sleep_scale(0.0);
        usbsim_detach_all();
        attach(kName, 10, "KV10-0001");
        usbsim_calls_clear();
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 50.0), USBSIM_OK);
    }
    void TearDown() override {
        // A test that stopped the clock: the device's keep-alives come again, so the pending
        // read returns and the transport's thread ends at once.
        (void)usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 50.0);
        link.reset();
        usbsim_detach_all();
        vmu::set_sleep_scale(1.0);
    }
    // Builds the parser first and then opens the link, as the device object does.
    void open(bool creditMode = true) {
        link = std::make_unique<Link>(creditMode);
        link->usb.initialize(kSerial, 0x81, 0x02);
    }
    struct Link {
        explicit Link(bool creditMode) : usb(creditMode) {}
        velmora_test::TestDevice hw{velmora_test::DeviceShape{.channels = 1, .stimuli = 1}};
        KovoUsb usb;
        PacketParserKovo parser{&hw, &usb.receiveRing, &usb};
    };
    std::unique_ptr<Link> link;
};

using Opening = SimKovo;

TEST_F(Opening, DrainNopsResetThenCredits) {
    open();
    EXPECT_EQ(link->usb.productId, 10);
    EXPECT_EQ(link->usb.serial, kSerial);
    EXPECT_EQ(usbsim_is_claimed(kName), 1);

    // Before any write: configuration 1, interface 0, then the 2-byte drain reads.
    std::vector<usbsim_call> calls;
    for (int i = usbsim_call_first(); i < usbsim_call_count(); ++i) {
        usbsim_call c;
        usbsim_call_get(i, &c);
        calls.push_back(c);
    }
    std::size_t firstWrite = 0;
    while (firstWrite < calls.size() && calls[firstWrite].call != USBSIM_CALL_BULK_WRITE) {
        ++firstWrite;
    }
    ASSERT_LT(firstWrite, calls.size());
    bool configured = false;
    bool claimed = false;
    bool drained = false;
    for (std::size_t i = 0; i < firstWrite; ++i) {
        configured = configured || (calls[i].call == USBSIM_CALL_SET_CONFIGURATION &&
                                    calls[i].argument == 1 && calls[i].result == 0);
        claimed = claimed || (calls[i].call == USBSIM_CALL_CLAIM && calls[i].argument == 0 &&
                              calls[i].result == 0);
        drained = drained || (calls[i].call == USBSIM_CALL_BULK_READ && calls[i].size == 2);
    }
    EXPECT_TRUE(configured);
    EXPECT_TRUE(claimed);
    EXPECT_TRUE(drained);
    EXPECT_EQ(usbsim_refusal_count(), 0);

    // 256 NOPs, then the Reset, before anything else.
    Bytes out(600);
    const int total = usbsim_out_bytes(kName, out.data(), static_cast<int>(out.size()));
    ASSERT_GE(total, 514);
    Bytes expected(512, 0);
    expected.push_back(0x00);
    expected.push_back(0x80);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 514), expected);

    // The device's answer: a Reset Ack and the first credits, booked by the transport.
    EXPECT_TRUE(eventually([&] { return link->usb.stimulusCreditsGrantedNow() == 8192; }));
    EXPECT_GE(link->usb.commandCreditsGrantedNow(), 1024);
    EXPECT_TRUE(eventually([&] { return link->parser.packetCount() >= 3; }));
    EXPECT_EQ(link->parser.malformedPacketCount(), 0u);

    // Commands now flow.
    link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(16, 0x1234));
    EXPECT_TRUE(eventually([] { return ampRegister(16) == 0x1234; }));
}

// A device that keeps talking (here its idle NOPs, every 10 ms at this clock speed, faster than
// the 100 ms reads of the drain) is opened again after a close: the drain gives up on it
// instead of holding the opening for ever.
TEST_F(Opening, ReopeningADeviceThatNeverFallsSilent) {
    open();
    ASSERT_TRUE(eventually([&] { return link->usb.stimulusCreditsGrantedNow() == 8192; }));
    link.reset();
    open();
    EXPECT_TRUE(eventually([&] { return link->usb.stimulusCreditsGrantedNow() == 8192; }));
    link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(16, 7));
    EXPECT_TRUE(eventually([] { return ampRegister(16) == 7; }));
}

struct OpenFailure {
    const char* what;
    VELMORA_ERRNUM code;
    bool openAfterThrow; // the device stays open until the transport is destroyed
};

TEST_F(Opening, Failures) {
    const OpenFailure cases[] = {
        {"unknown serial", VELMORA_ERR_DEVICE_OPEN_FAILED, false},
        {"device held by another program", VELMORA_ERR_DEVICE_OPEN_FAILED, false},
        {"short NOP write", VELMORA_ERR_DEVICE_INIT_FAILED, true},
        {"stalled OUT endpoint", VELMORA_ERR_DEVICE_INIT_FAILED, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const OpenFailure& c = cases[i];
        usbsim_detach_all();
        attach(kName, 10, "KV10-0001", i == 1);
        std::u16string serial = kSerial;
        if (i == 0) {
            serial = u"4B5631302D30303031"; // upper-case digits name no device
        } else if (i == 2) {
            usbsim_inject_fault(kName, USBSIM_FAULT_SHORT, 0x02, 1);
        } else if (i == 3) {
            usbsim_inject_fault(kName, USBSIM_FAULT_STALL, 0x02, 1);
        }
        auto usb = std::make_unique<KovoUsb>(true);
        VELMORA_ERRNUM code = VELMORA_ERR_OK;
        try {
            usb->initialize(serial, 0x81, 0x02);
        } catch (VELMORA_ERRNUM e) {
            code = e;
        }
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(usbsim_is_open(kName) == 1, c.openAfterThrow) << c.what;
        usb.reset();
        EXPECT_EQ(usbsim_is_open(kName), 0) << c.what;
    }
}

// ---- Credits and transfers ----------------------------------------------------------------

// The counters as one consistent look: used is read before granted, and granted only grows.
bool withinCredit(const KovoUsb& usb) {
    const std::int64_t commandUsed = usb.commandCreditsUsedNow();
    const std::int64_t stimulusUsed = usb.stimulusCreditsUsedNow();
    return commandUsed <= usb.commandCreditsGrantedNow() &&
           stimulusUsed <= usb.stimulusCreditsGrantedNow();
}

TEST_F(SimKovo, CreditsAreNeverExceeded) {
    open();
    const int packetsBefore = usbsim_kovo_packet_count(kName);
    std::atomic<bool> done{false};
    std::atomic<bool> exceeded{false};
    std::thread watcher([&] {
        while (!done.load()) {
            if (!withinCredit(link->usb)) {
                exceeded.store(true);
            }
            std::this_thread::yield();
        }
    });
    // 3000 commands (9000 words) against 1024 words granted at the start; 12000 end words
    // against 8192 stimulus words (the idle player drops them and hands the credit back).
    for (int i = 0; i < 3000; ++i) {
        link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(17, i));
    }
    const Bytes endWords = [] {
        Bytes b;
        for (int i = 0; i < 12000; ++i) {
            b.push_back(0x00);
            b.push_back(0x80);
        }
        return b;
    }();
    {
        const vmu::LockGuard lock(link->usb.stimulusMutex);
        ASSERT_TRUE(link->usb.appendStimulus(endWords.data(), endWords.size()));
    }
    EXPECT_TRUE(eventually([&] { return usbsim_kovo_stimulus_words(kName) == 12000; }));
    EXPECT_TRUE(eventually([&] { return ampRegister(17) == 2999; }));
    done.store(true);
    watcher.join();
    EXPECT_FALSE(exceeded.load());
    EXPECT_EQ(usbsim_kovo_stimulus_refusals(kName), 0);
    EXPECT_EQ(link->usb.stimulusCreditsUsedNow(), 12000);
    EXPECT_EQ(link->usb.commandCreditsUsedNow(), 9000);
    EXPECT_EQ(usbsim_kovo_packet_count(kName) - packetsBefore, 3000);
}

// 42000 bytes of credit packets at once: reads of 32768 bytes (and, with the short-read fault,
// of 16384) cut packets in two; every credit is still booked once.
TEST_F(SimKovo, PacketsCutAcrossReads) {
    open();
    ASSERT_TRUE(eventually([&] { return link->usb.stimulusCreditsGrantedNow() == 8192; }));
    ASSERT_TRUE(eventually([&] { return link->parser.packetCount() >= 3; }));
    const std::int64_t granted = link->usb.commandCreditsGrantedNow();
    const std::uint64_t packets = link->parser.packetCount();
    Bytes in;
    for (int i = 0; i < 7000; ++i) {
        in.insert(in.end(), {0x02, 0x03, 0x00, 0x00, 0x01, 0x00});
    }
    usbsim_inject_fault(kName, USBSIM_FAULT_SHORT, 0x81, 2);
    ASSERT_EQ(usbsim_queue_in(kName, in.data(), static_cast<int>(in.size())), USBSIM_OK);
    EXPECT_TRUE(eventually([&] { return link->parser.packetCount() >= packets + 7000; }));
    EXPECT_EQ(link->usb.commandCreditsGrantedNow(), granted + 7000);
    EXPECT_EQ(link->parser.malformedPacketCount(), 0u);
}

// Without credits the transport packs up to 65536 bytes per write: 6-byte packets then cross
// the end of a write, and the device still takes every one whole.
TEST_F(SimKovo, PacketsCutAcrossWrites) {
    link = std::make_unique<Link>(false);
    // Without credits each queued command pauses. The fixture turns the pauses into yields,
    // and on a busy processor a yield gives it away for a whole time slice: 20,000 of them took
    // a minute. A pause of a nanosecond wakes as soon as the timer lets it.
    vmu::set_sleep_scale(1e-6);
    for (int i = 0; i < 20000; ++i) {
        link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(18, i));
    }
    vmu::set_sleep_scale(0.0);
    link->usb.initialize(kSerial, 0x81, 0x02);
    EXPECT_TRUE(eventually([&] { return link->usb.commandRing.size() == 0; }));
    EXPECT_TRUE(eventually([] { return ampRegister(18) == 19999; }));
    int largest = 0;
    for (int i = usbsim_call_first(); i < usbsim_call_count(); ++i) {
        usbsim_call c;
        usbsim_call_get(i, &c);
        if (c.call == USBSIM_CALL_BULK_WRITE && c.result > largest) {
            largest = c.result;
        }
    }
    EXPECT_EQ(largest, 65536);
    // Every packet after the Reset: the 20000 register writes and nothing torn.
    const int count = usbsim_kovo_packet_count(kName);
    int writes = 0;
    int value = 0;
    bool inOrder = true;
    for (int i = usbsim_kovo_packet_first(kName); i < count; ++i) {
        usbsim_kovo_packet p;
        usbsim_kovo_packet_get(kName, i, &p);
        if (p.type == 0x82) {
            const int v = p.payload[2] | (p.payload[3] << 8);
            inOrder = inOrder && p.length == 4 && p.payload[0] == 18 && v == (value & 0xFFFF);
            ++value;
            ++writes;
        }
    }
    EXPECT_EQ(writes, 20000);
    EXPECT_TRUE(inOrder);
}

// ---- Device packets through the parser ----------------------------------------------------

TEST_F(SimKovo, EveryDevicePacketType) {
    open();
    ASSERT_TRUE(eventually([&] { return link->usb.stimulusCreditsGrantedNow() == 8192; }));
    const std::int64_t commandGranted = link->usb.commandCreditsGrantedNow();
    link->parser.beginAcquisition(true, false);
    link->parser.stopAcknowledged.store(false);
    const std::uint64_t packets = link->parser.packetCount();
    const Bytes in{
        0x01, 0x00, 0x11, 0x22,                         // NOP with a payload
        0x00, 0x01,                                     // Reset Ack
        0x01, 0x02, 0x07, 0x00,                         // Error 7: hardware overflow
        0x02, 0x03, 0x02, 0x00, 0x50, 0x00,             // Buffer Credit of an unknown kind
        0x02, 0x04, 0x09, 0x00, 0xAA, 0xBB,             // Read Response nobody asked for
        0x01, 0x05, 0x01, 0x00,                         // Stimulus Notify
        0x03, 0x06, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, // Sample Data
        0x02, 0x02, 0x01, 0x00, 0x02, 0x00,             // Error with two codes: malformed
        0x01, 0x08, 0x00, 0x00,                         // Debug Info
        0x01, 0xC8, 0x00, 0x00,                         // type 200
        0x00, 0x07,                                     // Acquire Stop Ack
    };
    ASSERT_EQ(usbsim_queue_in(kName, in.data(), static_cast<int>(in.size())), USBSIM_OK);
    EXPECT_TRUE(eventually([&] { return link->parser.stopAcknowledged.load(); }));
    EXPECT_GE(link->parser.packetCount(), packets + 11);
    EXPECT_TRUE(link->parser.deviceError.load());
    EXPECT_EQ(link->parser.malformedPacketCount(), 2u);
    // The Sample Data packet is framed, but its words came after the device's overflow report
    // and are not handed out.
    EXPECT_EQ(link->hw.channels[0].samplesAvailable(), 0u);
    EXPECT_EQ(link->usb.commandCreditsGrantedNow(), commandGranted);
}

TEST_F(SimKovo, RegisterReadsFromSeveralThreads) {
    open();
    for (int t = 0; t < 4; ++t) {
        link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(5 + t, 0xBE00 + t));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                char data[4] = {};
                const int n = OrvanecAPI::requestRegisterRead(link->usb, link->parser, 5 + t, data);
                const int value =
                    static_cast<std::uint8_t>(data[0]) | (static_cast<std::uint8_t>(data[1]) << 8);
                if (n != 4 || value != 0xBE00 + t || data[2] != 0 || data[3] != 0) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(link->parser.malformedPacketCount(), 0u);
}

TEST_F(SimKovo, DeviceSamplesReachTheChannel) {
    open();
    // The test moves the clock; an idle device answers the pending read within a step, so the
    // commands below go out at once.
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    ASSERT_EQ(usbsim_kovo_set_keepalive(kName, 1), USBSIM_OK);
    // The clock moves a millisecond at a time, never ahead of the transport's reads and the
    // parser.
    constexpr long long kMillisecondNs = 1000000;
    link->parser.beginAcquisition(true, false);
    link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(0, 1)); // arm
    link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(4, 1)); // start
    const auto unparsed = [&] { return link->usb.receiveRing.size(); };
    EXPECT_TRUE(velmora_test::advanceUntil(kName, kMillisecondNs, unparsed, [&] {
        return link->hw.channels[0].samplesAvailable() >= 1000;
    }));
    link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(4, 0)); // stop
    link->parser.endAcquisition();
    EXPECT_TRUE(velmora_test::advanceUntil(
        kName, kMillisecondNs, unparsed, [] { return usbsim_kovo_acquisition_state(kName) == 0; }));
    // No sample reached the channel that the device did not convert.
    EXPECT_LE(static_cast<long long>(link->hw.channels[0].samplesAvailable()),
              usbsim_kovo_samples_converted(kName));
    EXPECT_EQ(link->parser.malformedPacketCount(), 0u);
}

// ---- Link faults ----------------------------------------------------------------------------

struct FaultCase {
    const char* what;
    int fault;
    int endpoint;
    int count;
    const char* text; // null: the link survives
};

void expectDead(SimKovo::Link& l, const std::string& text) {
    for (int round = 0; round < 2; ++round) {
        try {
            l.usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(1, 1));
            ADD_FAILURE() << "a command was taken on a dead link";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), text);
        }
        EXPECT_THROW(l.usb.queueNopPackets(10), std::logic_error);
        EXPECT_THROW(l.usb.checkLink(), std::logic_error);
        {
            const vmu::LockGuard lock(l.usb.stimulusMutex);
            const std::uint8_t word[2] = {0x00, 0x80};
            EXPECT_THROW(l.usb.appendStimulus(word, 2), std::logic_error);
        }
        char data[4];
        EXPECT_THROW(OrvanecAPI::requestRegisterRead(l.usb, l.parser, 16, data), std::logic_error);
    }
}

TEST_F(SimKovo, FaultsAreReportedByEveryLaterCall) {
    const FaultCase cases[] = {
        {"stalled IN endpoint", USBSIM_FAULT_STALL, 0x81, 1, "KovoUsb read failed."},
        {"stalled OUT endpoint", USBSIM_FAULT_STALL, 0x02, 1, "KovoUsb write failed."},
        {"short write", USBSIM_FAULT_SHORT, 0x02, 1, "KovoUsb write failed."},
        {"write time-out", USBSIM_FAULT_TIMEOUT, 0x02, 1, "KovoUsb write failed."},
        {"read time-outs", USBSIM_FAULT_TIMEOUT, 0x81, 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        usbsim_detach_all();
        attach(kName, 10, "KV10-0001");
        open();
        ASSERT_TRUE(eventually([&] { return link->usb.stimulusCreditsGrantedNow() == 8192; }));
        ASSERT_EQ(usbsim_inject_fault(kName, c.fault, c.endpoint, c.count), USBSIM_OK);
        try {
            link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(16, 1));
        } catch (const std::logic_error& e) {
            // The read thread can meet a fault on the IN endpoint before the command goes in;
            // the command then reports it already.
            ASSERT_NE(c.text, nullptr) << e.what();
            EXPECT_EQ(c.endpoint, 0x81);
            EXPECT_EQ(e.what(), std::string(c.text));
        }
        if (c.text == nullptr) {
            EXPECT_TRUE(eventually([] { return ampRegister(16) == 1; }));
            link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(16, 2));
            EXPECT_TRUE(eventually([] { return ampRegister(16) == 2; }));
            EXPECT_FALSE(link->usb.linkFailed());
            EXPECT_NO_THROW(link->usb.checkLink());
        } else {
            EXPECT_TRUE(eventually([&] { return link->usb.linkFailed(); }));
            expectDead(*link, c.text);
        }
        link.reset();
        EXPECT_EQ(usbsim_is_open(kName), 0);
    }
}

TEST_F(SimKovo, UnplugIsReportedAndTheHandleStillClosed) {
    open();
    ASSERT_TRUE(eventually([&] { return link->usb.stimulusCreditsGrantedNow() == 8192; }));
    ASSERT_EQ(usbsim_unplug(kName), USBSIM_OK);
    EXPECT_TRUE(eventually([&] { return link->usb.linkFailed(); }));
    try {
        link->usb.checkLink();
        ADD_FAILURE() << "an unplugged device reads as alive";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("KovoUsb ", 0), 0u) << e.what();
    }
    EXPECT_THROW(link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(1, 1)),
                 std::logic_error);
    link.reset();
    bool closed = false;
    for (int i = usbsim_call_first(); i < usbsim_call_count(); ++i) {
        usbsim_call c;
        usbsim_call_get(i, &c);
        closed = closed || c.call == USBSIM_CALL_CLOSE;
    }
    EXPECT_TRUE(closed);
}

// ---- Threads ----------------------------------------------------------------------------

TEST_F(SimKovo, BothThreadsEndWithTheirObjects) {
    // The baseline counts the runtime's own helper (ThreadSanitizer starts one with the first
    // thread): it stays, so waiting for the count to come back below it would only time out.
    const std::size_t before = velmora_test::threadCountSteady();
    open();
    EXPECT_EQ(velmora_test::threadCountNow(), before + 2);
    link.reset();
    EXPECT_EQ(velmora_test::threadCountSettledAt(before), before);

    // Also after the link has died, and with traffic in flight.
    open();
    link->usb.queueNopPackets(1000);
    ASSERT_EQ(usbsim_unplug(kName), USBSIM_OK);
    link.reset();
    EXPECT_EQ(velmora_test::threadCountSettledAt(before), before);

    // A transport whose opening failed has no thread to stop.
    {
        KovoUsb usb(true);
        EXPECT_THROW(usb.initialize(u"none", 0x81, 0x02), VELMORA_ERRNUM);
    }
    EXPECT_EQ(velmora_test::threadCountSettledAt(before), before);
}

} // namespace
