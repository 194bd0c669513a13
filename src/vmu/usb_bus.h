// The one walk over the USB buses (libusb 0.1) that the USB back ends find their devices with,
// and the closing of the handle a transport opened and claimed.
#pragma once

#include <usb.h>

namespace vmu {

// Has libusb find the buses and their devices again, as a walk that should see devices plugged
// in since the last one needs.
inline void usb_rescan() {
    usb_init();
    (void)usb_find_busses();
    (void)usb_find_devices();
}

// Calls `visit` on every device of every bus the last rescan found, in bus order, until it
// returns true; returns that device, or null when it never did.
template <class Visit>
struct usb_device* usb_walk(Visit&& visit) {
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device != nullptr; device = device->next) {
            if (visit(device)) {
                return device;
            }
        }
    }
    return nullptr;
}

// Gives up the claim on interface 0 and closes the handle, when there is one; the handle is
// null afterwards.
inline void usb_release_and_close(usb_dev_handle*& handle) {
    if (handle != nullptr) {
        (void)usb_release_interface(handle, 0);
        (void)usb_close(handle);
        handle = nullptr;
    }
}

} // namespace vmu
