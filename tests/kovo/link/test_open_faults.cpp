// The Kovo link's opening when the device refuses a step of it: its configuration, its interface
// or the Reset. A refused configuration or interface closes the device at once; a refused Reset
// leaves it open and claimed, without a transport thread, until the object goes. Either way the
// object's end leaves the device closed and released, and a new link opens it.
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

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

using OrvanecAPI::KovoUsb;
using OrvanecAPI::PacketParserKovo;
using velmora_test::eventually;

constexpr const char* kName = "kovo5";
// "KV5-0001" as the serial text the link opens it by.
const std::u16string kSerial = u"4b56352d30303031";

// The parser over the link's receive ring, built first, as the device object does.
struct Link {
    velmora_test::TestDevice hw{velmora_test::DeviceShape{.channels = 1, .stimuli = 1}};
    KovoUsb usb{true};
    PacketParserKovo parser{&hw, &usb.receiveRing, &usb};
};

int callsOf(int call, int result) {
    int n = 0;
    for (int i = 0; i < usbsim_call_count(); ++i) {
        usbsim_call c{};
        if (usbsim_call_get(i, &c) == USBSIM_OK && c.call == call && c.result == result &&
            std::string(c.name) == kName) {
            ++n;
        }
    }
    return n;
}

struct OpenFault {
    const char* label;
    int kind; // USBSIM_FAIL_*
    int error;
    bool openAfterThrow; // the device stays open and claimed until the link goes
};

TEST(KovoOpenFaults, ARefusedStepGives258AndTheEndOfTheLinkLeavesTheDeviceFree) {
    vmu::set_sleep_scale(0.0);
    const OpenFault cases[] = {
        {"configuration refused", USBSIM_FAIL_SET_CONFIGURATION, EIO, false},
        {"interface claimed elsewhere", USBSIM_FAIL_CLAIM, EBUSY, false},
        {"Reset stalled", USBSIM_FAIL_KOVO_RESET, EPIPE, true},
        {"Reset timed out", USBSIM_FAIL_KOVO_RESET, ETIMEDOUT, true},
    };
    const std::size_t threads = velmora_test::threadCountSteady();
    for (const OpenFault& c : cases) {
        SCOPED_TRACE(c.label);
        usbsim_detach_all();
        usbsim_device_config config;
        usbsim_config_init(&config, kName, 5, "KV5-0001");
        ASSERT_EQ(usbsim_attach(&config), USBSIM_OK);
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 50.0), USBSIM_OK);
        ASSERT_EQ(usbsim_fail_next(kName, c.kind, c.error, 1), USBSIM_OK);
        usbsim_calls_clear();

        auto link = std::make_unique<Link>();
        VELMORA_ERRNUM code = VELMORA_ERR_OK;
        try {
            link->usb.initialize(kSerial, 0x81, 0x02);
        } catch (VELMORA_ERRNUM e) {
            code = e;
        }
        EXPECT_EQ(code, VELMORA_ERR_DEVICE_INIT_FAILED);
        EXPECT_EQ(usbsim_fail_pending(kName, c.kind), 0);
        EXPECT_EQ(usbsim_is_open(kName), c.openAfterThrow ? 1 : 0);
        EXPECT_EQ(usbsim_is_claimed(kName), c.openAfterThrow ? 1 : 0);
        // Only the parser's thread runs: the transport thread never started.
        EXPECT_EQ(velmora_test::threadCountSettledAt(threads + 1), threads + 1);
        if (c.openAfterThrow) {
            // The 256 NOPs went out, the Reset did not.
            EXPECT_EQ(usbsim_out_bytes(kName, nullptr, 0), 512);
        }

        link.reset();
        EXPECT_EQ(usbsim_is_open(kName), 0);
        EXPECT_EQ(usbsim_is_claimed(kName), 0);
        EXPECT_EQ(callsOf(USBSIM_CALL_CLOSE, 0), callsOf(USBSIM_CALL_OPEN, 1));
        EXPECT_EQ(callsOf(USBSIM_CALL_RELEASE, 0), c.openAfterThrow ? 1 : 0);
        EXPECT_EQ(usbsim_refusal_count(), 0) << "nothing through a closed handle";
        EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);

        // The device accepts the step again: a new link opens it and commands flow.
        link = std::make_unique<Link>();
        ASSERT_NO_THROW(link->usb.initialize(kSerial, 0x81, 0x02));
        link->usb.queueCommandPacket(OrvanecAPI::ampRegisterWritePacket(16, 0x0ABC));
        EXPECT_TRUE(eventually([] {
            int value = -1;
            return usbsim_kovo_register_get(kName, USBSIM_SPACE_AMPLIFIER, 0, 16, &value) ==
                       USBSIM_OK &&
                   value == 0x0ABC;
        }));
        link.reset();
        EXPECT_EQ(usbsim_is_open(kName), 0);
    }
    usbsim_detach_all();
    vmu::set_sleep_scale(1.0);
}

} // namespace
