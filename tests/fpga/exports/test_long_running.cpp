// A program that lists, opens and closes a Castra again and again, as one that runs for days
// does: what the simulators keep does not grow with the number of openings.
#include "fpga_exports_fixture.h"
#include "sim_symbol.h"
#include "usbsim.h"

namespace {

using namespace fpga_exports_test;

constexpr const char* kCastra = "LONG-CASTRA";

// The simulated USB bus's records, through the libusb the library loaded.
usbsim_bus_records usbRecords() {
    usbsim_bus_records r{};
    const auto get = reinterpret_cast<decltype(&usbsim_bus_records_get)>(
        velmora_test::simulatorSymbol("usbsim_bus_records_get", "libusb-0.1.so.4"));
    EXPECT_EQ(get(&r), USBSIM_OK);
    return r;
}

using LongRunningTest = SimTest;

TEST_F(LongRunningTest, OpeningsOfACastraKeepTheSimulatorsStoresBounded) {
    attach(kCastra, 6, 2);
    const auto cycle = [] {
        int count = -1;
        ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
        ASSERT_EQ(count, 1);
        int h = -1;
        ASSERT_EQ(velmora_initialize(&h, 0), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    };
    cycle();
    const int registers = FPSIM(fpsim_register_count)(kCastra);
    EXPECT_GT(registers, 0);
    int before = 0;
    for (int i = 0; i < 3; ++i) {
        before = FPSIM(fpsim_command_count)(kCastra);
        cycle();
    }
    EXPECT_EQ(FPSIM(fpsim_register_count)(kCastra), registers)
        << "the register file holds one value per register";
    const int commands = FPSIM(fpsim_command_count)(kCastra);
    EXPECT_GT(commands, before) << "the last opening sent its settings";
    EXPECT_LE(FPSIM(fpsim_command_first)(kCastra), before) << "the last opening's are all kept";
    EXPECT_LE(commands - FPSIM(fpsim_command_first)(kCastra), FPSIM_COMMAND_LOG_MAX);
    EXPECT_LE(FPSIM(fpsim_call_count)(kCastra) - FPSIM(fpsim_call_first)(kCastra),
              FPSIM_CALL_LOG_MAX);
    EXPECT_LE(FPSIM(fpsim_violation_count)(kCastra) - FPSIM(fpsim_violation_first)(kCastra),
              FPSIM_VIOLATION_LOG_MAX);
    // Every listing scans the USB bus too.
    const usbsim_bus_records usb = usbRecords();
    EXPECT_LE(usb.scans, 1) << "only the latest scan, with nothing open";
    EXPECT_EQ(usb.open_handles, 0);
}

} // namespace
