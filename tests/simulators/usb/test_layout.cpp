// The records the entries hand out have the binary layout of the system's libusb 0.1, and the
// entries are there by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "layout.h"

namespace {

TEST(Layout, EveryFieldTheHostReadsSitsWhereTheSystemHeaderPutsIt) {
    const usb_layout_entry* system = nullptr;
    const usb_layout_entry* ours = nullptr;
    const int systemCount = usb_layout_system(&system);
    const int ourCount = usb_layout_ours(&ours);
    if (systemCount == 0)
        GTEST_SKIP() << "the system's <usb.h> (libusb-dev) is not installed";
    ASSERT_EQ(systemCount, ourCount);
    for (int i = 0; i < ourCount; ++i) {
        ASSERT_STREQ(system[i].name, ours[i].name);
        EXPECT_EQ(system[i].value, ours[i].value) << ours[i].name;
    }
}

} // namespace

namespace {

// The library as the loader sees it: found by its SONAME in its folder, every entry bound by name.
TEST(Exports, EveryEntryTheBackEndsCallIsThere) {
    const std::string path = std::string(VELMORA_USB_SIM_DIR) + "/libusb-0.1.so.4";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"usb_init",
                             "usb_find_busses",
                             "usb_find_devices",
                             "usb_get_busses",
                             "usb_open",
                             "usb_close",
                             "usb_device",
                             "usb_get_string_simple",
                             "usb_set_configuration",
                             "usb_claim_interface",
                             "usb_release_interface",
                             "usb_bulk_write",
                             "usb_bulk_read",
                             "usb_clear_halt",
                             "usb_reset",
                             "usb_strerror",
                             "usbsim_attach",
                             "usbsim_inject_fault",
                             "usbsim_clock_advance_ns",
                             "usbsim_kovo_packet_get"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

} // namespace
