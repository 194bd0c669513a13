// The records the entries hand out have the binary layout of the system's libusb 0.1.
#include <gtest/gtest.h>

#include <cstring>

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
