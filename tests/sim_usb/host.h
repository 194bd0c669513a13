// The host side of the tests: scans and opens devices through the libusb entries only.
#ifndef VELMORA_TESTS_SIM_USB_HOST_H
#define VELMORA_TESTS_SIM_USB_HOST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usbsim.h"

namespace usbhost {

constexpr int kIn = 0x81;
constexpr int kOut = 0x02;

// usb_init, usb_find_busses, usb_find_devices, then every device in bus order.
std::vector<struct usb_device*> scan();
// The first device of the vendor with that product id in the latest scan, or null.
struct usb_device* find(int productId);
// Opens, sets configuration 1 and claims interface 0; null when any step fails.
usb_dev_handle* openClaimed(struct usb_device* device);
// The bytes of a device's OUT log.
std::vector<unsigned char> outBytes(const char* name);

// Every test starts from the default set, an empty call log and a fresh scan.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Handles opened through open() are closed at the end of the test.
    usb_dev_handle* open(struct usb_device* device);
    usb_dev_handle* openClaimedTracked(struct usb_device* device);
    std::vector<usb_dev_handle*> handles_;
};

} // namespace usbhost

#endif
