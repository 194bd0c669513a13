// Shared fixture of the Tavik tests: every test starts from a bus it describes itself, an empty
// call log and the simulated clock moved by hand.
#pragma once

#include "hardware_stm32/hardware_stm32.h"

// The simulator's control interface. Its header brings the simulator's own declarations of the
// libusb entries, which the library's <usb.h> already gives with the same layout: they are left
// out here.
#define VELMORA_SIM_USB_ENTRIES_H
#define USBSIM_EXPORT
#include "usbsim.h"

#include "support/eventually.h"
#include "support/usb_sim_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace stm32_test {

constexpr long long kMs = 1000000; // simulated nanoseconds

struct Attached {
    const char* name;
    int product;
    int bus = 1;
    int vendor = USBSIM_VENDOR;
    bool busy = false;
};

class TavikBus : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Replaces the attached set by these devices, in this order.
    static void attach(const std::vector<Attached>& devices);
};

// The bytes the device received on its OUT endpoint.
std::vector<unsigned char> outBytes(const char* name);
// The sizes of the bulk transfers the host made to a device in one direction (endpoint 0x02 or
// 0x81), with their results.
struct Transfer {
    int size;
    int result;
};
std::vector<Transfer> transfers(const char* name, int call);

// Runs `call` (a stop, or a start over a running acquisition) while the device's clock stands
// still. The transport sends a command only once its read has returned, and a silent device
// ends a read only with its time-out: whenever the device has nothing queued, an empty read
// (a zero-length packet) ends the waiting one instead, so the command goes out at once and the
// device produces nothing more. What is left of them is dropped afterwards.
void withWaitingReadsEnded(const char* name, const std::function<void()>& call);

// A copy of a channel's queue as it stands.
std::vector<std::int16_t> queuedSamples(OrvanecAPI::Hardware& hw, int channel);

} // namespace stm32_test
