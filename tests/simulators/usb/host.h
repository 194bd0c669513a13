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

// Every test starts from the manual clock, the default set, an empty call log and a fresh
// scan.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Handles opened through open() are closed at the end of the test.
    usb_dev_handle* open(struct usb_device* device);
    usb_dev_handle* openClaimedTracked(struct usb_device* device);
    std::vector<usb_dev_handle*> handles_;
};

// A host that holds the claimed Kovo of product 10 ("kovo10") and talks to it in raw bytes.
class KovoHost : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        h_ = openClaimedTracked(find(10));
        ASSERT_NE(h_, nullptr);
    }
    // One bulk write of the bytes, which must all be taken.
    void send(std::vector<unsigned char> bytes) {
        ASSERT_EQ(usb_bulk_write(h_, kOut, reinterpret_cast<char*>(bytes.data()),
                                 static_cast<int>(bytes.size()), 10000),
                  static_cast<int>(bytes.size()));
    }
    // Everything the device has to say now (reads until one waits 10 ms for nothing).
    std::vector<unsigned char> readAll() {
        std::vector<unsigned char> all;
        std::vector<char> chunk(32768);
        for (;;) {
            const int n = usb_bulk_read(h_, kIn, chunk.data(), 32768, 10);
            if (n <= 0)
                break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        }
        return all;
    }
    usb_dev_handle* h_ = nullptr;
};

} // namespace usbhost

#endif
