// The loader against the simulated FrontPanel library: every entry is bound under its name and
// each operation of the device class reaches the entry it names, with its arguments.
#include "sim_control.h"

#include "frontpanel/frontpanel_debug.h"
#include "frontpanel/frontpanel_library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <set>

namespace {

TEST(FrontPanelBinding, LoadsTheLibraryFromTheRunPathAndBindsEveryEntry) {
    ASSERT_TRUE(loadFrontPanelLibrary());
    EXPECT_TRUE(frontPanelLibraryLoaded());
    EXPECT_TRUE(loadFrontPanelLibrary()) << "a second load keeps the loaded library";
    EXPECT_FALSE(frontPanelLibraryFolder().empty());

    // 21 device entries and 5 clock-configuration entries, each a function of the library.
    ASSERT_EQ(frontPanelEntryCount(), 26);
    // RTLD_NOLOAD yields a handle only for a library already in the process, so a non-null result
    // shows that the loader opened this one. The handle adds a reference, which the dlclose below
    // gives back.
    void* library = ::dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    std::set<std::string> names;
    for (int i = 0; i < frontPanelEntryCount(); ++i) {
        const std::string name = frontPanelEntryName(i);
        names.insert(name);
        EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
    }
    ::dlclose(library);
    EXPECT_EQ(names.size(), 26U) << "no entry is listed twice";
    EXPECT_TRUE(names.count("okUsbFrontPanel_ReadFromBlockPipeOut"));
    EXPECT_TRUE(names.count("okPLL22150_SetOutputEnable"));
}

// Walks one module through open, PLL, configuration, wires, triggers and pipes, then reads the
// simulator's log to see what arrived. Results cast to void don't matter here: the call only has
// to show up in the log.
TEST(FrontPanelBinding, EveryOperationReachesItsEntry) {
    attach_test_module();
    // With a second module the count must be 2 and index 1 must give another serial, so a binding
    // that dropped the index would be noticed.
    fpsim_module_config other{};
    FPSIM(fpsim_config_init)(&other, "FPW-0002", 4, 0);
    ASSERT_EQ(FPSIM(fpsim_attach)(&other), FPSIM_OK);

    okCUsbFrontPanel device;
    ASSERT_EQ(device.GetDeviceCount(), 2);
    EXPECT_EQ(device.GetDeviceListSerial(0), kSerial);
    EXPECT_EQ(device.GetDeviceListSerial(1), "FPW-0002");
    EXPECT_EQ(device.OpenBySerial("no such module"), FPSIM_E_NOT_FOUND);
    ASSERT_EQ(device.OpenBySerial(kSerial), 0);
    EXPECT_EQ(FPSIM(fpsim_is_open)(kSerial), 1);
    EXPECT_EQ(device.GetSerialNumber(), kSerial);
    const std::string id = device.GetDeviceID();
    ASSERT_GE(id.size(), 2U);
    // Where char is signed, the version byte 140 would read as -116; the cast keeps the comparison
    // in 0 to 255.
    EXPECT_EQ(static_cast<unsigned char>(id[0]), 3);
    EXPECT_EQ(static_cast<unsigned char>(id[1]), 140);

    {
        okPLL22150 pll;
        EXPECT_EQ(device.GetPLL22150Configuration(pll), 0);
        EXPECT_TRUE(pll.SetVCOParameters(400, 48));
        EXPECT_TRUE(pll.SetOutputSource(0, 0));
        EXPECT_TRUE(pll.SetOutputEnable(0, true));
        EXPECT_FALSE(pll.SetOutputSource(9, 0)) << "the library's refusal passes through";
        EXPECT_EQ(device.SetPLL22150Configuration(pll), 0);
    }
    EXPECT_LT(device.ConfigureFPGA(frontPanelLibraryFolder() + "/skiv.bit"), 0)
        << "a bit file of another design is refused by the module";
    ASSERT_EQ(device.ConfigureFPGA(frontPanelLibraryFolder() + "/orvaneplus.bit"), 0);
    EXPECT_EQ(FPSIM(fpsim_is_configured)(kSerial), 1);
    EXPECT_EQ(device.ResetFPGA(), 0);

    EXPECT_EQ(device.SetWireInValue(0x03, 0x1234, 0xFFFF), 0);
    // SetWireInValue only stages the value on the host; this call sends it, so the latched value
    // is read after it.
    device.UpdateWireIns();
    unsigned int latched = 0;
    ASSERT_EQ(FPSIM(fpsim_wire_in_get)(kSerial, 0x03, &latched), FPSIM_OK);
    EXPECT_EQ(latched, 0x1234U);
    device.UpdateWireOuts();
    (void)device.GetWireOutValue(0x20);
    (void)device.ActivateTriggerIn(0x40, 0);
    device.UpdateTriggerOuts();
    const unsigned char bytes[4] = {0, 0, 0, 0};
    (void)device.WriteToPipeIn(0x80, 4, bytes);
    (void)device.WriteToBlockPipeIn(0x90, 2, 4, bytes);
    // No data is coming for the two reads below; a zero time-out keeps each from waiting out the
    // 1000 ms set at attach.
    FPSIM(fpsim_set_pipe_timeout_ms)(0);
    unsigned char buffer[8] = {};
    (void)device.ReadFromPipeOut(0xA0, 8, buffer);
    (void)device.ReadFromBlockPipeOut(0xA0, 8, 8, buffer);

    // The argument checks in this loop run only for calls that were logged, so the kinds are
    // collected as well, and the loop after it fails for a kind that never arrived.
    std::set<int> kinds;
    for (const auto& call : sim_calls()) {
        kinds.insert(call.kind);
        if (call.kind == FPSIM_CALL_SET_PLL) {
            EXPECT_EQ(call.pll_p, 400);
            EXPECT_EQ(call.pll_q, 48);
        }
        if (call.kind == FPSIM_CALL_SET_WIRE_IN) {
            EXPECT_EQ(call.ep, 0x03);
            EXPECT_EQ(call.value, 0x1234U);
            EXPECT_EQ(call.mask, 0xFFFFU);
        }
        if (call.kind == FPSIM_CALL_WRITE_BLOCK_PIPE) {
            EXPECT_EQ(call.ep, 0x90);
            // Block size 2 and length 4 differ on purpose of the check: swapped arguments would
            // show here.
            EXPECT_EQ(call.block_size, 2);
            EXPECT_EQ(call.length, 4);
        }
    }
    for (int kind = FPSIM_CALL_OPEN; kind <= FPSIM_CALL_READ_BLOCK_PIPE; ++kind) {
        // The device object is still open at this point and closes the module only when it is
        // destroyed, so no close can be expected in the log yet.
        if (kind != FPSIM_CALL_CLOSE) {
            EXPECT_TRUE(kinds.count(kind)) << "no call of kind " << kind << " reached the module";
        }
    }
}

TEST(FrontPanelBinding, DestroyingTheDeviceClosesTheModule) {
    attach_test_module();
    {
        // The inner block ends the wrapper's life before the next check. The simulator is asked by
        // serial, so the answer doesn't depend on the destroyed object.
        okCUsbFrontPanelDebug device("hw_log.txt", false);
        ASSERT_EQ(device.OpenBySerial(kSerial), 0);
        EXPECT_EQ(FPSIM(fpsim_is_open)(kSerial), 1);
    }
    EXPECT_EQ(FPSIM(fpsim_is_open)(kSerial), 0);
    okCUsbFrontPanelDebug again("hw_log.txt", false);
    EXPECT_EQ(again.OpenBySerial(kSerial), 0) << "the module is free for the next device object";
}

} // namespace
