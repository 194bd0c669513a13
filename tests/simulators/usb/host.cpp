/*
 * Wraps the libusb calls that the tests repeat and gives each test a known bus. scan() rebuilds
 * the device lists, and find() only walks them, so a change of devices needs a new scan before
 * find() can see it. SetUp attaches the default devices, clears the call log and scans; TearDown
 * releases and closes what is in handles_.
 */
#include "host.h"

namespace usbhost {

std::vector<struct usb_device*> scan() {
    usb_init();
    usb_find_busses();
    usb_find_devices();
    std::vector<struct usb_device*> devices;
    for (usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next)
            devices.push_back(dev);
    return devices;
}

struct usb_device* find(int productId) {
    for (usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next)
            if (dev->descriptor.idVendor == USBSIM_VENDOR && dev->descriptor.idProduct == productId)
                return dev;
    return nullptr;
}

usb_dev_handle* openClaimed(struct usb_device* device) {
    usb_dev_handle* h = device != nullptr ? usb_open(device) : nullptr;
    if (h == nullptr)
        return nullptr;
    // Configuration comes before the claim; if either fails, the handle is closed, so the caller
    // has nothing to clean up.
    if (usb_set_configuration(h, 1) < 0 || usb_claim_interface(h, 0) < 0) {
        usb_close(h);
        return nullptr;
    }
    return h;
}

std::vector<unsigned char> outBytes(const char* name) {
    // The first call asks for the size only; zero or an error code gives an empty vector.
    const int total = usbsim_out_bytes(name, nullptr, 0);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(total > 0 ? total : 0));
    if (total > 0)
        usbsim_out_bytes(name, bytes.data(), total);
    return bytes;
}

void BusTest::SetUp() {
    // The tests move the clock themselves.
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    usbsim_attach_defaults();
    usbsim_calls_clear();
    scan();
}

void BusTest::TearDown() {
    // A test that closes a tracked handle itself must take it out of handles_ first.
    for (usb_dev_handle* h : handles_) {
        usb_release_interface(h, 0);
        usb_close(h);
    }
}

usb_dev_handle* BusTest::open(struct usb_device* device) {
    usb_dev_handle* h = usb_open(device);
    if (h != nullptr)
        handles_.push_back(h);
    return h;
}

usb_dev_handle* BusTest::openClaimedTracked(struct usb_device* device) {
    usb_dev_handle* h = openClaimed(device);
    if (h != nullptr)
        handles_.push_back(h);
    return h;
}

} // namespace usbhost
