// A Tavik that refuses its configuration or its interface when opened: the transport throws
// VELMORA_ERR_DEVICE_INIT_FAILED with the device closed again and no thread started, the device
// object keeps the code as its init error and refuses to start, nothing is left behind, and the
// device opens and streams once it accepts the step again.
#include "stm32_support.h"

#include "support/thread_count.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>

namespace {

using OrvanecAPI::HardwareSTM32;
using OrvanecAPI::LibUSB;
using stm32_test::kMs;
using stm32_test::transfers;
using velmora_test::eventually;

// The result of f, run on a thread of its own. A call that has not returned after a generous
// bound is a hang: it is reported and ends the program, since it cannot be abandoned. A
// liveness bound, not a measure of speed.
template <class F>
auto returnsInBoundedTime(F f) {
    auto result = std::async(std::launch::async, std::move(f));
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the call has not returned after 60 s";
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    return result.get();
}

VELMORA_ERRNUM codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

// Successful calls of a kind the host made on the device.
std::size_t succeeded(int call) {
    std::size_t n = 0;
    for (const stm32_test::Transfer& t : transfers("t", call)) {
        n += t.result == (call == USBSIM_CALL_OPEN ? 1 : 0) ? 1 : 0;
    }
    return n;
}

struct OpenFault {
    const char* label;
    int kind; // USBSIM_FAIL_*
    int error;
};

const OpenFault kFaults[] = {
    {"configuration refused", USBSIM_FAIL_SET_CONFIGURATION, EIO},
    {"configuration timed out", USBSIM_FAIL_SET_CONFIGURATION, ETIMEDOUT},
    {"interface claimed elsewhere", USBSIM_FAIL_CLAIM, EBUSY},
    {"interface refused", USBSIM_FAIL_CLAIM, EIO},
};

using OpenFaults = stm32_test::TavikBus;

// Nothing to release (nothing was claimed), one close for the one open, and no call through the
// closed handle when the transport goes.
void expectClosedOnce() {
    EXPECT_EQ(usbsim_is_open("t"), 0);
    EXPECT_EQ(usbsim_is_claimed("t"), 0);
    EXPECT_EQ(succeeded(USBSIM_CALL_OPEN), 1u);
    EXPECT_EQ(succeeded(USBSIM_CALL_CLOSE), 1u);
    EXPECT_EQ(usbsim_refusal_count(), 0);
}

TEST_F(OpenFaults, TheTransportClosesTheDeviceAndANewTransportOpensIt) {
    for (const OpenFault& c : kFaults) {
        SCOPED_TRACE(c.label);
        attach({{"t", 2}});
        ASSERT_EQ(usbsim_fail_next("t", c.kind, c.error, 1), USBSIM_OK);
        usbsim_calls_clear();
        {
            LibUSB usb;
            EXPECT_EQ(returnsInBoundedTime([&usb] { return codeOf([&usb] { usb.initialize(); }); }),
                      VELMORA_ERR_DEVICE_INIT_FAILED);
            EXPECT_EQ(usbsim_fail_pending("t", c.kind), 0);
            EXPECT_EQ(usb.deviceHandle, nullptr);
            EXPECT_FALSE(usb.transportThread.joinable());
            EXPECT_FALSE(usb.waitAcknowledged(true, std::chrono::milliseconds(0)));
        }
        expectClosedOnce();

        LibUSB usb;
        ASSERT_NO_THROW(usb.initialize());
        EXPECT_EQ(usb.productId, 2);
        EXPECT_EQ(usbsim_is_claimed("t"), 1);
    }
}

TEST_F(OpenFaults, TheDeviceObjectReportsItLeavesNoThreadAndTheDeviceWorksAfterwards) {
    const std::size_t threads = velmora_test::threadCountSteady();
    for (const OpenFault& c : kFaults) {
        SCOPED_TRACE(c.label);
        attach({{"t", 0}});
        ASSERT_EQ(usbsim_fail_next("t", c.kind, c.error, 1), USBSIM_OK);
        usbsim_calls_clear();
        {
            const auto hw = returnsInBoundedTime([] { return std::make_unique<HardwareSTM32>(0); });
            EXPECT_EQ(hw->initError, VELMORA_ERR_DEVICE_INIT_FAILED);
            EXPECT_EQ(hw->identity.hwVersion, 255);
            EXPECT_EQ(hw->getChannelCount(), 0);
            EXPECT_EQ(
                codeOf([&hw] { (void)hw->startAcquire(1, false, false, false, false, false); }),
                VELMORA_ERR_DEVICE_INIT_FAILED);
            EXPECT_FALSE(hw->isAcquiring());
            EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);
        }
        expectClosedOnce();
        EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);

        // The device accepts its opening again: a new device object streams from it.
        {
            HardwareSTM32 hw(0);
            ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
            ASSERT_EQ(hw.getChannelCount(), 8);
            ASSERT_EQ(hw.startAcquire(1, false, false, false, false, false), VELMORA_ERR_OK);
            usbsim_clock_advance_ns(5 * kMs);
            EXPECT_TRUE(eventually([&hw] { return hw.getSamplesAvailable(0) >= 60; }));
            stm32_test::withWaitingReadsEnded("t", [&hw] { hw.stopAcquire(); });
            EXPECT_EQ(hw.getAcquireError(0), VELMORA_ERR_OK);
        }
        EXPECT_EQ(usbsim_is_open("t"), 0);
        EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);
    }
}

} // namespace
