// What the bus keeps over a long run: the call log and a Kovo's packet log keep their latest
// entries, numbered from their start; scans and closed handles are freed once the host can no
// longer use them.
#include <cerrno>
#include <vector>

#include "host.h"

namespace {

using usbhost::BusTest;
using usbhost::kIn;
using usbhost::kOut;

usbsim_bus_records records() {
    usbsim_bus_records r{};
    EXPECT_EQ(usbsim_bus_records_get(&r), USBSIM_OK);
    return r;
}

TEST_F(BusTest, CallLogKeepsTheLatestCallsNumberedFromTheClear) {
    usb_dev_handle* h = openClaimedTracked(usbhost::find(10));
    ASSERT_NE(h, nullptr);
    const int start = usbsim_call_count();
    const int n = 2 * USBSIM_CALL_LOG_MAX + 3;
    // Each halt cleared is a call on the device: the even ones on the IN endpoint.
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(usb_clear_halt(h, i % 2 == 0 ? kIn : kOut), 0);
    const int count = usbsim_call_count();
    EXPECT_EQ(count, start + n) << "every call is counted, the dropped ones too";
    EXPECT_EQ(usbsim_call_first(), count - USBSIM_CALL_LOG_MAX);
    usbsim_call c{};
    EXPECT_EQ(usbsim_call_get(usbsim_call_first() - 1, &c), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_call_get(count, &c), USBSIM_E_INVALID_ARGUMENT);
    // A count taken before the last calls still starts them.
    for (const int back : {USBSIM_CALL_LOG_MAX, 10, 1}) {
        SCOPED_TRACE(back);
        ASSERT_EQ(usbsim_call_get(count - back, &c), USBSIM_OK);
        EXPECT_EQ(c.call, USBSIM_CALL_CLEAR_HALT);
        EXPECT_EQ(c.argument, (n - back) % 2 == 0 ? kIn : kOut);
    }
    usbsim_calls_clear();
    EXPECT_EQ(usbsim_call_count(), 0);
    EXPECT_EQ(usbsim_call_first(), 0);
}

TEST_F(BusTest, ScansAndClosedHandlesAreFreedOnceTheHostCannotUseThem) {
    for (int i = 0; i < 20; ++i)
        usbhost::scan();
    EXPECT_EQ(records().scans, 1);
    // An open handle keeps the record it was opened from.
    struct usb_device* dev = usbhost::find(10);
    usb_dev_handle* h = usbhost::openClaimed(dev);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 20; ++i)
        usbhost::scan();
    EXPECT_EQ(records().scans, 2);
    ASSERT_EQ(usb_device(h), dev);
    EXPECT_EQ(usb_device(h)->descriptor.idProduct, 10);
    ASSERT_EQ(usb_close(h), 0);
    usbhost::scan();
    EXPECT_EQ(records().scans, 1);

    // Closed handles stay known up to the bound: a late call through the latest is refused as
    // on a closed handle, and counted as a refusal.
    usb_dev_handle* last = nullptr;
    for (int i = 0; i < 2 * USBSIM_CLOSED_HANDLES_KEPT; ++i) {
        last = usb_open(usbhost::find(10));
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(usb_close(last), 0);
    }
    const usbsim_bus_records r = records();
    EXPECT_EQ(r.open_handles, 0);
    EXPECT_EQ(r.closed_handles, USBSIM_CLOSED_HANDLES_KEPT);
    const int refusals = usbsim_refusal_count();
    char byte = 0;
    EXPECT_EQ(usb_bulk_write(last, kOut, &byte, 1, 10), -EBADF);
    EXPECT_EQ(usbsim_refusal_count(), refusals + 1);
}

using KovoLog = usbhost::KovoHost;

TEST_F(KovoLog, PacketLogKeepsTheLatestPacketsNumberedFromTheAttach) {
    const int start = usbsim_kovo_packet_count("kovo10");
    const int n = 2 * USBSIM_KOVO_PACKET_LOG_MAX + 3;
    // Amplifier register 100 written with the packet's number (mod 65536), many to a write.
    for (int done = 0; done < n;) {
        std::vector<unsigned char> bytes;
        for (; done < n && bytes.size() < 6 * 8192; ++done)
            bytes.insert(bytes.end(), {0x02, 0x82, 100, 0x00, static_cast<unsigned char>(done),
                                       static_cast<unsigned char>(done >> 8)});
        send(bytes);
    }
    const int count = usbsim_kovo_packet_count("kovo10");
    EXPECT_EQ(count, start + n) << "every packet is counted, the dropped ones too";
    const int first = usbsim_kovo_packet_first("kovo10");
    EXPECT_EQ(first, count - USBSIM_KOVO_PACKET_LOG_MAX);
    usbsim_kovo_packet p{};
    EXPECT_EQ(usbsim_kovo_packet_get("kovo10", first - 1, &p), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_kovo_packet_get("kovo10", count, &p), USBSIM_E_INVALID_ARGUMENT);
    for (const int back : {USBSIM_KOVO_PACKET_LOG_MAX, 10, 1}) {
        SCOPED_TRACE(back);
        ASSERT_EQ(usbsim_kovo_packet_get("kovo10", count - back, &p), USBSIM_OK);
        EXPECT_EQ(p.type, 0x82);
        ASSERT_EQ(p.length, 4);
        EXPECT_EQ(p.payload[0], 100);
        EXPECT_EQ(p.payload[2] | p.payload[3] << 8, (n - back) & 0xFFFF);
    }
}

} // namespace
