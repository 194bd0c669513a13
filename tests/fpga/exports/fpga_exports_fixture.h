// What the suites of this folder share: the simulated FPGA modules kept loaded for the whole
// test program, a device list filled by hand, the handle table's state, and the outcome of one
// export call.
#pragma once

#include "export_fixture.h"
#include "sim_control.h"
#include "usb_sim_quiet.h"

#include "api/orvane3000api.h"
#include "frontpanel/frontpanel_library.h"
#include "vmu/vmu.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace fpga_exports_test {

using velmora_test::Outcome;
using velmora_test::outcome_of;

// A description record with every byte set to `fill`, then the model and the serial number.
inline velmora_hw_props listed_record(const char* serial, unsigned char fill = 0x5A) {
    velmora_hw_props record;
    std::memset(&record, fill, sizeof record);
    record.hw_model = VELMORA_HW_MODEL_ORVANE_PLUS;
    vmu::widen_copy(serial, record.serial_number,
                    static_cast<int>(std::size(record.serial_number)));
    return record;
}

// Replaces the device list as an enumeration would.
inline void set_device_list(const std::vector<velmora_hw_props>& records) {
    const vmu::LockGuard lock(velmora::g_enumerationMutex);
    velmora::g_devices = records;
}

inline std::size_t device_list_size() {
    const vmu::LockGuard lock(velmora::g_enumerationMutex);
    return velmora::g_devices.size();
}

inline bool front_panel_devices_seen() {
    const vmu::LockGuard lock(velmora::g_enumerationMutex);
    return velmora::g_frontPanelDevicesSeen;
}

// The slot the next opening takes.
inline int next_free_handle() {
    int h = -1;
    velmora::hndl_new(&h);
    return h;
}

// True when one of the lines is a location line naming `function` at the end.
inline bool names_throw_site(const Outcome& o, const std::string& function) {
    for (const std::string& l : o.lines) {
        if (l.find(", " + function + ", throwing from here") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The simulated modules: loaded once for the test program and held, so that the simulator keeps
// its modules when the library's FrontPanel loader lets go of it; no module attached at the start
// of a test; fixed pauses of the devices cut to nothing. Handles a test opens through `opened`
// are closed after it.
class SimTest : public velmora_test::ExportTest {
protected:
    static void SetUpTestSuite() {
        vmu::set_sleep_scale(0.0);
        if (simulator() == nullptr) {
            simulator() = ::dlopen("libokFrontPanel.so", RTLD_NOW);
        }
    }

    void SetUp() override {
        ExportTest::SetUp();
        ASSERT_NE(simulator(), nullptr)
            << "the simulated FrontPanel library is not on the run path";
        FPSIM(fpsim_detach_all)();
        FPSIM(fpsim_clear_logs)(nullptr);
        FPSIM(fpsim_set_pipe_timeout_ms)(1000);
        velmora_test::detachSimulatedUsbDevices();
        ASSERT_EQ(velmora::kMaxHandles - 1, kBadHandle);
    }

    void TearDown() override {
        for (int h : opened) {
            if (velmora::amp(h) != nullptr) {
                EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK) << "handle " << h;
            }
        }
        FPSIM(fpsim_detach_all)();
        ExportTest::TearDown();
    }

    // Attaches one module of that device type and version.
    static void attach(const char* serial, int type, int version) {
        fpsim_module_config config{};
        FPSIM(fpsim_config_init)(&config, serial, type, version);
        ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK) << serial;
    }

    // Empties the device list through an enumeration with nothing attached.
    static void empty_device_list() {
        FPSIM(fpsim_detach_all)();
        int count = -1;
        ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
        ASSERT_EQ(count, 0);
    }

    // Opens listed device `index` with the recording error callback and returns its handle,
    // which is closed after the test; -1 (and a failure) when it does not open.
    int open_listed(int index) {
        int h = -1;
        const Outcome o = outcome_of([&] { return velmora_initialize(&h, index); });
        EXPECT_EQ(o.code, VELMORA_ERR_OK) << ::testing::PrintToString(o.lines);
        if (o.code != VELMORA_ERR_OK) {
            return -1;
        }
        opened.push_back(h);
        EXPECT_EQ(velmora_error_set_callback(h, velmora_test::record_report), VELMORA_ERR_OK);
        return h;
    }

    static void*& simulator() {
        static void* handle = nullptr;
        return handle;
    }

    std::vector<int> opened;
};

} // namespace fpga_exports_test
