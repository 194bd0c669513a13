// The Tavik's USB transport on the simulated bus: which device it opens, how its thread sends
// queued bytes, starts and stops reading, and how it ends a run or its link on a fault.
#include "stm32_support.h"

#include <memory>

namespace {

using OrvanecAPI::LibUSB;
using stm32_test::Attached;
using stm32_test::kMs;
using stm32_test::outBytes;
using stm32_test::transfers;
using velmora_test::eventually;

// The two-byte start command. The stop command used further down is 0x80 0x00.
constexpr unsigned char kStart[2] = {0x81, 0x00};

// The bus records a successful open with result 1, so a refused attempt on a busy device does not
// count as opened.
bool openedByHost(const char* name) {
    for (const stm32_test::Transfer& t : transfers(name, USBSIM_CALL_OPEN)) {
        if (t.result == 1) {
            return true;
        }
    }
    return false;
}

// The fixture owns one transport, not yet initialised. Tests that loop over cases attach the
// devices for a case first and then put a new transport in its place.
class TransportTest : public stm32_test::TavikBus {
protected:
    // Opens the first Tavik and has the transport read; with startDevice, the device is sent
    // its start command first (a running transport writes only between two reads, and a read
    // of a silent device lasts the whole time-out).
    void openAndRun(bool startDevice) {
        ASSERT_NO_THROW(usb->initialize());
        if (startDevice) {
            ASSERT_TRUE(usb->queueBytes(kStart, 2));
            ASSERT_TRUE(eventually([] { return usbsim_tavik_running("t0") == 1; }));
        }
        // The request is stored before the wake, so that the woken thread finds it. The thread
        // answers through acquireRunning, which may only be relied on once the acknowledgement has
        // come.
        usb->acquireRequested.store(true);
        usb->wake();
        ASSERT_TRUE(usb->waitAcknowledged(true, std::chrono::seconds(30)));
        ASSERT_TRUE(usb->acquireRunning.load());
    }
    // The transport goes first, so that its thread has been joined before the base fixture takes
    // its turn.
    void TearDown() override {
        usb.reset();
        TavikBus::TearDown();
    }
    std::unique_ptr<LibUSB> usb = std::make_unique<LibUSB>();
};

// A row with a null opened expects initialize to throw result and to leave neither a handle nor a
// thread behind.
struct OpenCase {
    const char* label;
    std::vector<Attached> devices;
    VELMORA_ERRNUM result;
    const char* opened;    // the device the transport holds, or null
    int product;           // its product id
    const char* untouched; // a device that must never be opened
};

TEST_F(TransportTest, OpensTheFirstTavikOnTheBusesAndNoOther) {
    // A device is given as name, product id, bus, vendor and busy flag, with the later ones left
    // out where the default will do. In the bus order row "late" is attached first but sits on bus
    // 2, so "early" on bus 1, product 2, must be the one opened.
    const OpenCase cases[] = {
        {"kovo passed over", {{"k3", 3}, {"t0", 0}}, VELMORA_ERR_OK, "t0", 0, "k3"},
        {"first of two", {{"a", 2}, {"b", 0}}, VELMORA_ERR_OK, "a", 2, "b"},
        {"bus order first", {{"late", 1, 2}, {"early", 2, 1}}, VELMORA_ERR_OK, "early", 2, "late"},
        {"first busy, second never tried",
         {{"a", 0, 1, USBSIM_VENDOR, true}, {"b", 1}},
         VELMORA_ERR_DEVICE_OPEN_FAILED,
         nullptr,
         LibUSB::kNoProduct,
         "b"},
        {"only a kovo",
         {{"k3", 3}},
         VELMORA_ERR_DEVICE_OPEN_FAILED,
         nullptr,
         LibUSB::kNoProduct,
         "k3"},
        {"another vendor",
         {{"x", 0, 1, 0x1234}},
         VELMORA_ERR_DEVICE_OPEN_FAILED,
         nullptr,
         LibUSB::kNoProduct,
         "x"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.label);
        attach(c.devices);
        // The call record is emptied so that openedByHost judges the opens of this row alone.
        usbsim_calls_clear();
        usb = std::make_unique<LibUSB>();
        // initialize reports a failure by throwing its code, so a plain return leaves this at OK.
        VELMORA_ERRNUM got = VELMORA_ERR_OK;
        try {
            usb->initialize();
        } catch (VELMORA_ERRNUM code) {
            got = code;
        }
        EXPECT_EQ(got, c.result);
        if (c.opened != nullptr) {
            EXPECT_EQ(usb->productId, c.product);
            EXPECT_EQ(usbsim_is_open(c.opened), 1);
            EXPECT_EQ(usbsim_is_claimed(c.opened), 1);
            EXPECT_NE(usb->deviceHandle, nullptr);
        } else {
            EXPECT_EQ(usb->deviceHandle, nullptr);
            EXPECT_FALSE(usb->transportThread.joinable());
        }
        // In the busy row "b" is free, so an attempt on it would show here as a successful open. A
        // failed open must end the search, not move it on to the next device.
        EXPECT_FALSE(openedByHost(c.untouched));
        usb.reset();
        if (c.opened != nullptr) {
            EXPECT_EQ(usbsim_is_open(c.opened), 0) << "closed with the transport";
            EXPECT_EQ(usbsim_is_claimed(c.opened), 0);
        }
        // Counted after the reset, so that the release and close made by the destructor are
        // covered too.
        EXPECT_EQ(usbsim_refusal_count(), 0);
    }
}

TEST_F(TransportTest, AnInterfaceHeldElsewhereFailsInitialisationAndClosesTheDevice) {
    attach({{"t0", 0}});
    usb_init();
    usb_find_busses();
    usb_find_devices();
    usb_dev_handle* other = nullptr;
    // Takes the first device on the first bus that has one: the inner loop stops after one open,
    // the outer one as soon as a handle is held.
    for (usb_bus* bus = usb_get_busses(); bus != nullptr && other == nullptr; bus = bus->next) {
        for (struct usb_device* d = bus->devices; d != nullptr; d = d->next) {
            other = usb_open(d);
            break;
        }
    }
    ASSERT_NE(other, nullptr);
    // The configuration is chosen before the interface is claimed, the order libusb expects.
    ASSERT_GE(usb_set_configuration(other, 1), 0);
    ASSERT_GE(usb_claim_interface(other, 0), 0);

    try {
        usb->initialize();
        // The code is checked only in the handler, so a return without a throw has to fail the
        // test here.
        ADD_FAILURE() << "initialize succeeded";
    } catch (VELMORA_ERRNUM code) {
        EXPECT_EQ(code, VELMORA_ERR_DEVICE_INIT_FAILED);
    }
    EXPECT_EQ(usb->deviceHandle, nullptr);
    EXPECT_FALSE(usb->transportThread.joinable());
    // The transport's own handle went; the other one still holds the interface.
    EXPECT_EQ(transfers("t0", USBSIM_CALL_CLOSE).size(), 1u);
    // initialize has already closed the handle and set it to null, so the destructor must find
    // nothing to close.
    usb.reset();
    EXPECT_EQ(transfers("t0", USBSIM_CALL_CLOSE).size(), 1u) << "closed once, not again";
    EXPECT_EQ(usbsim_is_claimed("t0"), 1);
    usb_release_interface(other, 0);
    usb_close(other);
}

TEST_F(TransportTest, QueuedBytesLeaveInWritesOfAtMostSixtyFourBytes) {
    attach({{"t0", 0}});
    ASSERT_NO_THROW(usb->initialize());
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 50; ++i) { // 50 stop commands: 100 bytes the device takes whole
        bytes.push_back(0x80);
        bytes.push_back(0x00);
    }
    // All 100 bytes go in with one call, so the thread finds them together and the split is fixed:
    // 64, then the 36 left. Queued piece by piece, they could leave in other sizes.
    ASSERT_TRUE(usb->queueBytes(bytes.data(), bytes.size()));
    ASSERT_TRUE(eventually([] { return outBytes("t0").size() >= 100; }));
    EXPECT_EQ(outBytes("t0"), bytes);
    std::vector<int> sizes;
    for (const stm32_test::Transfer& t : transfers("t0", USBSIM_CALL_BULK_WRITE)) {
        sizes.push_back(t.size);
        EXPECT_EQ(t.result, t.size);
    }
    EXPECT_EQ(sizes, (std::vector<int>{64, 36}));
    // Both sizes are even, so no two-byte command is cut between the writes: 32 commands go in the
    // first and 18 in the second.
    EXPECT_EQ(usbsim_tavik_unknown_commands("t0"), 0);
    // Not acquiring: the transport never read.
    EXPECT_TRUE(transfers("t0", USBSIM_CALL_BULK_READ).empty());
}

TEST_F(TransportTest, AStopReadsOnWhileReadsComeBackFullThenAcknowledges) {
    attach({{"t0", 0}});
    openAndRun(true);
    // 200 ms at 12 kHz: 2400 frames of 16 bytes, more than two full reads.
    usbsim_clock_advance_ns(200 * kMs);
    // The request is withdrawn with data still waiting in the device. The thread must drain it
    // before it acknowledges, so the checks after the wait need no polling.
    usb->acquireRequested.store(false);
    usb->wake();
    ASSERT_TRUE(usb->waitAcknowledged(false, std::chrono::seconds(30)));
    EXPECT_EQ(usbsim_in_pending("t0"), 0) << "the device was read until a read came back short";
    // Nobody consumes the ring in this test, so all 38400 bytes are still in it.
    EXPECT_EQ(usb->receiveRing.size(), 2400u * 16u);
    EXPECT_EQ(usb->runError.load(), VELMORA_ERR_OK);
    // Acknowledged: no more reads.
    const std::size_t reads = transfers("t0", USBSIM_CALL_BULK_READ).size();
    // No stop command was sent, so the device goes on producing: 10 ms at 12 kHz is 120 frames
    // that a stray read would find.
    usbsim_clock_advance_ns(10 * kMs);
    ASSERT_TRUE(usb->queueBytes(kStart, 2)); // a write pass, which must not read
    // Two bytes from openAndRun and two from here. Seeing them proves that the thread has made a
    // pass since the count was taken, so an unchanged number of reads means something.
    ASSERT_TRUE(eventually([] { return outBytes("t0").size() == 4; }));
    EXPECT_EQ(transfers("t0", USBSIM_CALL_BULK_READ).size(), reads);
}

struct ReadFault {
    const char* label;
    int fault;
};

TEST_F(TransportTest, AFailedReadEndsTheRunButNotTheThread) {
    const ReadFault cases[] = {{"time-out", USBSIM_FAULT_TIMEOUT}, {"stall", USBSIM_FAULT_STALL}};
    for (const ReadFault& c : cases) {
        SCOPED_TRACE(c.label);
        attach({{"t0", 0}});
        usbsim_calls_clear();
        usb = std::make_unique<LibUSB>();
        openAndRun(true);
        // Here 0x81 is the endpoint the transport reads from, with the USB direction bit 0x80 set
        // for device to host. It is not the first byte of kStart.
        ASSERT_EQ(usbsim_inject_fault("t0", c.fault, 0x81, 1), USBSIM_OK);
        usbsim_clock_advance_ns(5 * kMs);
        ASSERT_TRUE(eventually([this] { return !usb->acquireRunning.load(); }));
        // These are checked as soon as acquireRunning has dropped, with no further wait, so the
        // transport has to store them before it clears that flag.
        EXPECT_FALSE(usb->acquireRequested.load());
        EXPECT_EQ(usb->runError.load(), VELMORA_ERR_HW_BUFFER_OVERFLOW);
        EXPECT_FALSE(usb->linkFailed.load());
        // The thread still sends.
        const unsigned char stop[2] = {0x80, 0x00};
        ASSERT_TRUE(usb->queueBytes(stop, 2));
        // The start command from openAndRun plus this stop command, two bytes each.
        ASSERT_TRUE(eventually([] { return outBytes("t0").size() == 4; }));
        EXPECT_EQ(usbsim_tavik_running("t0"), 0);
        usb.reset();
    }
}

TEST_F(TransportTest, ASilentDeviceEndsTheRunAfterTheReadTimeOut) {
    attach({{"t0", 0}});
    openAndRun(false); // the device was never started: it sends nothing
    ASSERT_TRUE(eventually([this] { return !usb->acquireRunning.load(); }));
    EXPECT_FALSE(usb->acquireRequested.load());
    EXPECT_EQ(usb->runError.load(), VELMORA_ERR_HW_BUFFER_OVERFLOW);
    EXPECT_FALSE(usb->linkFailed.load());
    const std::vector<stm32_test::Transfer> reads = transfers("t0", USBSIM_CALL_BULK_READ);
    ASSERT_FALSE(reads.empty());
    // The run ended on a read of full size that came back negative. Silence is thus handled like
    // an injected read fault: the run stops with the hardware overflow, and the link stays up.
    EXPECT_EQ(reads.back().size, LibUSB::kReadSize);
    EXPECT_LT(reads.back().result, 0);
}

TEST_F(TransportTest, AFullReceiveRingEndsTheRunWithTheSoftwareOverflow) {
    attach({{"t0", 0}});
    openAndRun(true);
    // 25 s at 12 kHz: 4.8 MB, more than the ring holds; nobody consumes it.
    usbsim_clock_advance_ns(25000 * kMs);
    ASSERT_TRUE(eventually([this] { return !usb->acquireRunning.load(); }));
    EXPECT_EQ(usb->runError.load(), VELMORA_ERR_SW_BUFFER_OVERFLOW);
    EXPECT_LE(usb->receiveRing.size(), LibUSB::kRingBytes);
    // The run ends once the free room is smaller than one full read, so the ring may stop short of
    // its capacity, but by less than kReadSize.
    EXPECT_GT(usb->receiveRing.size(), LibUSB::kRingBytes - LibUSB::kReadSize);
    EXPECT_GT(usbsim_in_pending("t0"), 0) << "what did not fit stays in the device";
}

struct WriteFault {
    const char* label;
    int fault;
};

TEST_F(TransportTest, AFailedWriteEndsTheLinkForGood) {
    const WriteFault cases[] = {{"short write", USBSIM_FAULT_SHORT},
                                {"write time-out", USBSIM_FAULT_TIMEOUT},
                                {"unplugged", USBSIM_FAULT_UNPLUG}};
    for (const WriteFault& c : cases) {
        SCOPED_TRACE(c.label);
        attach({{"t0", 0}});
        usbsim_calls_clear();
        usb = std::make_unique<LibUSB>();
        ASSERT_NO_THROW(usb->initialize());
        // The fault is set on endpoint 0x02, the one written to, before anything is queued, so
        // that the first write meets it.
        ASSERT_EQ(usbsim_inject_fault("t0", c.fault, 0x02, 1), USBSIM_OK);
        ASSERT_TRUE(usb->queueBytes(kStart, 2));
        ASSERT_TRUE(eventually([this] { return usb->linkFailed.load(); }));
        // A start asked for afterwards is never acknowledged, and the wait says so at once.
        usb->acquireRequested.store(true);
        EXPECT_FALSE(usb->waitAcknowledged(true, std::chrono::seconds(30)));
        EXPECT_FALSE(usb->acquireRunning.load());
        // Taken as a baseline instead of a fixed number, since the failed write may itself have
        // left bytes in the record.
        const std::size_t sent = outBytes("t0").size();
        // queueBytes still accepts bytes after the link has failed. They stay in the queue, as no
        // thread is left to send them.
        ASSERT_TRUE(usb->queueBytes(kStart, 2));
        usb.reset(); // joins the ended thread
        EXPECT_EQ(outBytes("t0").size(), sent) << "nothing is sent after the failure";
        EXPECT_EQ(usbsim_is_open("t0"), 0);
    }
}

TEST_F(TransportTest, DestructionWhileReadingJoinsTheThreadAndReleasesTheDevice) {
    attach({{"t0", 0}});
    openAndRun(false); // blocked in a read of a silent device
    // The destructor has to see the thread out of its read before it releases the interface and
    // closes the handle. A call through a closed handle would show in the refusal count.
    usb.reset();
    EXPECT_EQ(usbsim_is_open("t0"), 0);
    EXPECT_EQ(usbsim_is_claimed("t0"), 0);
    EXPECT_EQ(transfers("t0", USBSIM_CALL_RELEASE).size(), 1u);
    EXPECT_TRUE(outBytes("t0").empty()) << "closing sends nothing";
    EXPECT_EQ(usbsim_refusal_count(), 0);
}

} // namespace
