// The library as the loader sees it: found by file name in its folder, every entry bound by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Each entry is looked up with dlsym through the handle of this one library, so it passes only
// under its exact unmangled name. The list is kept by hand: an entry the loader starts to bind has
// to be added here too, or its absence goes unnoticed.
TEST(Exports, EveryEntryTheLoaderBindsIsThere) {
    const std::string path = std::string(VELMORA_FRONTPANEL_SIM_DIR) + "/libokFrontPanel.so";
    // RTLD_NOW resolves the library's undefined functions during the load, so an unresolved one
    // fails here and not at a later call. RTLD_LOCAL keeps its symbols out of the global scope.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Stops the test, because on glibc a null handle means the default search scope, and the
    // lookups below would search the whole program.
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"okUsbFrontPanel_Construct",
                             "okUsbFrontPanel_Destruct",
                             "okUsbFrontPanel_GetDeviceCount",
                             "okUsbFrontPanel_GetDeviceListSerial",
                             "okUsbFrontPanel_OpenBySerial",
                             "okUsbFrontPanel_GetSerialNumber",
                             "okUsbFrontPanel_GetDeviceID",
                             "okUsbFrontPanel_GetPLL22150Configuration",
                             "okUsbFrontPanel_SetPLL22150Configuration",
                             "okUsbFrontPanel_ConfigureFPGA",
                             "okUsbFrontPanel_ResetFPGA",
                             "okUsbFrontPanel_UpdateWireIns",
                             "okUsbFrontPanel_SetWireInValue",
                             "okUsbFrontPanel_UpdateWireOuts",
                             "okUsbFrontPanel_GetWireOutValue",
                             "okUsbFrontPanel_ActivateTriggerIn",
                             "okUsbFrontPanel_UpdateTriggerOuts",
                             "okUsbFrontPanel_WriteToPipeIn",
                             "okUsbFrontPanel_WriteToBlockPipeIn",
                             "okUsbFrontPanel_ReadFromPipeOut",
                             "okUsbFrontPanel_ReadFromBlockPipeOut",
                             "okPLL22150_Construct",
                             "okPLL22150_Destruct",
                             "okPLL22150_SetVCOParameters",
                             "okPLL22150_SetOutputSource",
                             "okPLL22150_SetOutputEnable",
                             "fpsim_attach",
                             "fpsim_set_pacing"}) {
        // A missing name does not stop the loop, so one run reports them all.
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // Internal names stay hidden.
    EXPECT_EQ(dlsym(lib, "_ZN5fpsim8registryEv"), nullptr);
    dlclose(lib);
}

} // namespace
