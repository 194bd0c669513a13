// The transport's idle rule: an acquisition whose reads keep coming back empty (zero-length
// packets) ends once more than 9999 of them came in a row and at least 10 s have passed since the
// first. The rule's clock is run fast, or held still, so that the 10 s are never waited out; the
// simulated Tavik streams in real time and answers reads with zero-length packets on request.
#include "stm32_support.h"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

namespace {

using OrvanecAPI::HardwareSTM32;
using OrvanecAPI::LibUSB;
using stm32_test::outBytes;
using velmora_test::eventually;

constexpr unsigned char kStart[2] = {0x81, 0x00};
// Ten seconds of the rule's clock pass in ten microseconds: far less than 10000 reads take.
constexpr double kFast = 1e6;
constexpr double kStill = 0.0;

int pendingEmptyReads() { return usbsim_fail_pending("t0", USBSIM_FAIL_EMPTY_READ); }

class IdleRule : public stm32_test::TavikBus {
protected:
    void SetUp() override {
        TavikBus::SetUp();
        attach({{"t0", 0}});
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
    }
    void TearDown() override {
        usb.reset();
        LibUSB::setIdleClockScale(1.0);
        TavikBus::TearDown();
    }
    // Opens the Tavik, starts its stream and has the transport read it.
    void openAndStream() {
        usb = std::make_unique<LibUSB>();
        ASSERT_NO_THROW(usb->initialize());
        ASSERT_TRUE(usb->queueBytes(kStart, 2));
        ASSERT_TRUE(eventually([] { return usbsim_tavik_running("t0") == 1; }));
        run();
    }
    // Starts an acquisition on the open transport, as the device object does.
    void run() {
        usb->runError.store(VELMORA_ERR_OK);
        usb->acquireRequested.store(true);
        usb->wake();
        ASSERT_TRUE(usb->waitAcknowledged(true, std::chrono::seconds(30)));
        ASSERT_TRUE(usb->acquireRunning.load());
    }
    void stop() {
        usb->acquireRequested.store(false);
        usb->wake();
        ASSERT_TRUE(usb->waitAcknowledged(false, std::chrono::seconds(30)));
    }
    // True once the empty reads asked for are used up and a read after them brought bytes (the rule
    // looks at the count after every read, so it did not fire on them); false when the acquisition
    // ended instead.
    bool streamsOnAfterTheEmptyReads() {
        if (!eventually([] { return pendingEmptyReads() == 0; })) {
            return false;
        }
        const std::size_t before = usb->receiveRing.size();
        eventually([this, before] {
            return usb->receiveRing.size() > before || !usb->acquireRunning.load();
        });
        return usb->acquireRunning.load() && usb->receiveRing.size() > before;
    }
    std::unique_ptr<LibUSB> usb;
};

struct IdleCase {
    const char* label;
    double clockScale;
    int emptyReads;
    bool ends;
};

TEST_F(IdleRule, MoreThan9999EmptyReadsOverTenSecondsEndTheRun) {
    const IdleCase cases[] = {
        {"10000 empty reads over 10 s", kFast, 10000, true},
        {"9999 empty reads over 10 s", kFast, 9999, false},
        {"20000 empty reads within 10 s", kStill, 20000, false},
    };
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.label);
        attach({{"t0", 0}});
        LibUSB::setIdleClockScale(c.clockScale);
        openAndStream();
        ASSERT_TRUE(eventually([this] { return usb->receiveRing.size() > 0; }));
        // One more empty read than the case needs: it shows where the rule stopped reading.
        ASSERT_EQ(
            usbsim_fail_next("t0", USBSIM_FAIL_EMPTY_READ, 0, c.emptyReads + (c.ends ? 1 : 0)),
            USBSIM_OK);
        if (c.ends) {
            ASSERT_TRUE(eventually([this] { return !usb->acquireRunning.load(); }));
            EXPECT_EQ(pendingEmptyReads(), 1) << "the run ended at the 10000th empty read";
            EXPECT_FALSE(usb->acquireRequested.load());
            EXPECT_EQ(usb->runError.load(), VELMORA_ERR_HW_BUFFER_OVERFLOW);
            // The transport lives on: it still sends, and a new run reads again.
            EXPECT_FALSE(usb->linkFailed.load());
            const std::size_t sent = outBytes("t0").size();
            ASSERT_TRUE(usb->queueBytes(kStart, 2));
            EXPECT_TRUE(eventually([&] { return outBytes("t0").size() == sent + 2; }));
            run();
            EXPECT_TRUE(streamsOnAfterTheEmptyReads());
        } else {
            EXPECT_TRUE(streamsOnAfterTheEmptyReads());
            EXPECT_TRUE(usb->acquireRequested.load());
            EXPECT_EQ(usb->runError.load(), VELMORA_ERR_OK);
        }
        usb.reset();
    }
}

// Empty reads at the end of one acquisition do not count against the next: its first empty read
// does not end it.
TEST_F(IdleRule, EachRunCountsItsOwnEmptyReads) {
    LibUSB::setIdleClockScale(kStill);
    openAndStream();
    constexpr int kMany = 1000000;
    ASSERT_EQ(usbsim_fail_next("t0", USBSIM_FAIL_EMPTY_READ, 0, kMany), USBSIM_OK);
    ASSERT_TRUE(eventually([] { return pendingEmptyReads() < kMany - 10000; }));
    stop();
    EXPECT_EQ(usb->runError.load(), VELMORA_ERR_OK) << "the clock stood still";
    ASSERT_EQ(usbsim_fail_next("t0", USBSIM_FAIL_EMPTY_READ, 0, 0), USBSIM_OK);

    LibUSB::setIdleClockScale(kFast);
    ASSERT_EQ(usbsim_fail_next("t0", USBSIM_FAIL_EMPTY_READ, 0, 1), USBSIM_OK);
    run();
    EXPECT_TRUE(streamsOnAfterTheEmptyReads());
    EXPECT_EQ(usb->runError.load(), VELMORA_ERR_OK);
}

// The rule's clock: held still, run fast, run at the steady clock's pace again, never moving back
// at a change; a negative or undefined scale holds it still.
TEST(IdleClock, HeldStillRunFastAndContinuousAcrossChanges) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto pause = [] { std::this_thread::sleep_for(milliseconds(2)); };
    for (const double still : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(still);
        LibUSB::setIdleClockScale(still);
        const auto held = LibUSB::idleClockNow();
        pause();
        EXPECT_EQ(LibUSB::idleClockNow(), held);
    }
    const auto before = LibUSB::idleClockNow();
    LibUSB::setIdleClockScale(kFast);
    const auto fastFrom = LibUSB::idleClockNow();
    EXPECT_GE(fastFrom, before);
    pause();
    const auto fastTo = LibUSB::idleClockNow();
    EXPECT_GE(fastTo - fastFrom, seconds(10)) << "2 ms at a million times the pace";
    LibUSB::setIdleClockScale(1.0);
    const auto normalFrom = LibUSB::idleClockNow();
    EXPECT_GE(normalFrom, fastTo);
    pause();
    const auto normalTo = LibUSB::idleClockNow();
    EXPECT_GE(normalTo - normalFrom, milliseconds(2));
}

// Through the device object: the acquisition the rule ended reports the device's overflow to its
// reader, and the device starts again after a stop.
TEST_F(IdleRule, TheDeviceObjectReportsTheEndAndStartsAgain) {
    LibUSB::setIdleClockScale(kFast);
    HardwareSTM32 hw(0);
    ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
    ASSERT_EQ(hw.startAcquire(1, false, false, false, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([&hw] { return hw.getSamplesAvailable(0) >= 100; }));
    ASSERT_EQ(usbsim_fail_next("t0", USBSIM_FAIL_EMPTY_READ, 0, 10000), USBSIM_OK);
    ASSERT_TRUE(
        eventually([&hw] { return hw.getAcquireError(0) == VELMORA_ERR_HW_BUFFER_OVERFLOW; }));
    EXPECT_FALSE(hw.usb.acquireRequested.load());
    EXPECT_GE(hw.getSamplesAvailable(0), 100u) << "the samples before the end stay";
    hw.stopAcquire();
    EXPECT_EQ(usbsim_tavik_running("t0"), 0);

    ASSERT_EQ(hw.startAcquire(1, false, false, false, false, false), VELMORA_ERR_OK);
    EXPECT_EQ(hw.getAcquireError(0), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([&hw] { return hw.getSamplesAvailable(0) >= 100; }));
    hw.stopAcquire();
    EXPECT_EQ(hw.getAcquireError(0), VELMORA_ERR_OK);
}

} // namespace
