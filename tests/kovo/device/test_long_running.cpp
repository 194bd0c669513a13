// A program that lists and opens a Kovo again and again, as one that runs for days does: the
// simulated bus keeps the records the host may still use and no more, whatever the number of
// listings and openings.
#include "kovo_fixture.h"

namespace kovo_device_test {
namespace {

using LongRunningTest = KovoTest;

usbsim_bus_records busRecords() {
    usbsim_bus_records r{};
    EXPECT_EQ(usbsim_bus_records_get(&r), USBSIM_OK);
    return r;
}

void listTimes(int times) {
    for (int i = 0; i < times; ++i) {
        int count = -1;
        ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
        ASSERT_EQ(count, 1);
    }
}

TEST_F(LongRunningTest, ListingsAndOpeningsKeepTheBusRecordsBounded) {
    attach("kovo", 10, "KV-0001");
    // Every listing scans the bus and opens the Kovo for its serial; every opening finds it.
    const int listings = USBSIM_CLOSED_HANDLES_KEPT / 2 + 4;
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        listTimes(listings);
        int h = -1;
        ASSERT_EQ(velmora_initialize(&h, 0), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    }
    usbsim_bus_records r = busRecords();
    EXPECT_EQ(r.open_handles, 0);
    EXPECT_LE(r.scans, 1) << "only the latest scan, with nothing open";
    EXPECT_LE(r.closed_handles, USBSIM_CLOSED_HANDLES_KEPT);

    // An open device keeps the scan it was opened from, and works on after many listings that
    // freed the others.
    const int h = open(0);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(settle(h, "kovo"));
    listTimes(listings);
    r = busRecords();
    EXPECT_LE(r.scans, 2) << "the latest scan and the open device's";
    EXPECT_EQ(r.open_handles, 1);
    EXPECT_LE(r.closed_handles, USBSIM_CLOSED_HANDLES_KEPT);
    const int from = usbsim_kovo_packet_count("kovo");
    ASSERT_EQ(velmora_chan_set_gain(h, 0, 3), VELMORA_ERR_OK);
    EXPECT_TRUE(waitForPackets("kovo", from + 1)) << "the open device no longer hears the host";
    EXPECT_LE(usbsim_kovo_packet_count("kovo") - usbsim_kovo_packet_first("kovo"),
              USBSIM_KOVO_PACKET_LOG_MAX);
    EXPECT_LE(usbsim_call_count() - usbsim_call_first(), USBSIM_CALL_LOG_MAX);
}

} // namespace
} // namespace kovo_device_test
