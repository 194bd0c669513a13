// The monitor, diagnostics-failure and user-configuration exports through the C interface: an
// Orvane Plus on the simulator and a device with the interface's defaults in the handle table.
#include "export_fixture.h"
#include "fpga_monitor_support.h"

#include "api/orvane3000api.h"

#include <cstring>

namespace fpga_monitor_test {
namespace {

using namespace OrvanecAPI;
using velmora_test::check_rows;
using velmora_test::CheckRow;
using velmora_test::outcome_of;

// The exports' own location lines.
constexpr unsigned kLineMonitorGetNull = 1250;
// These values are compared with the line an export gives for a null result pointer. They are
// fixed numbers, so a change to the line an export passes has to be matched here.
constexpr unsigned kLineFailureNull = 1230;
constexpr unsigned kLineUserConfigNull = 880;
constexpr unsigned kLineUserConfigCurrentNull = 895;

// Devices placed by a test belong to this fixture from then on: place() enters them in the handle
// table and notes the handle, and TearDown deletes them through the table.
class MonitorExports : public MonitorFixture {
protected:
    void SetUp() override {
        MonitorFixture::SetUp();
        // Cleared after the base set-up, so that the test starts with an empty list whatever was
        // reported earlier.
        velmora_test::reported_codes().clear();
    }
    void TearDown() override {
        for (int h : used_) {
            // The pointer is fetched from the table, so the entry can only be set to null after
            // the delete. Setting it to null keeps the table from holding a freed device.
            delete velmora::amp(h);
            velmora::setAmp(h, nullptr);
        }
        // The base cleanup comes last, in the reverse order of SetUp, once the devices are gone.
        MonitorFixture::TearDown();
    }
    // Gives the device a handle, with the recording error callback.
    int place(Hardware* device) {
        int h = -1;
        velmora::hndl_new(&h);
        velmora::setAmp(h, device);
        // Noted so that TearDown also frees the device when a failed ASSERT ends the test early.
        used_.push_back(h);
        // The callback is set per handle, so each placed device needs its own registration.
        EXPECT_EQ(velmora_error_set_callback(h, velmora_test::record_report), VELMORA_ERR_OK);
        return h;
    }
    std::vector<int> used_;
};

// The order of the steps matters. The monitor is read before it has run, then both runs fix the
// counts (13 results, 1 failure) that the refusal rows rely on. The successful calls come last
// because they write to the same record and current that the refusals must leave alone.
TEST_F(MonitorExports, ChecksCodesAndLocationLines) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_ORVANE_PLUS);
    ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, 0, 11, 4.4), FPSIM_OK); // one diagnostics failure
    open(m);
    // Ownership moves from the fixture to the handle table. The raw pointer stays usable for
    // direct calls until TearDown.
    HardwareOpalKelly* fpga = device_.release();
    const int h = place(fpga);
    const int t = place(new velmora_test::TestDevice());
    // The highest handle below the limit, where this test places no device.
    const int bad = velmora::kMaxHandles - 1;

    // The starting values serve as markers: an empty label, a null message and -1, which is no
    // configuration index. They are checked after the table of refusals.
    velmora_system_monitor_result record{};
    velmora_hw_props props{};
    const char16_t* msg = nullptr;
    int current = -1;

    // Before the first monitor run every index is refused.
    for (int index : {0, 1, 12}) {
        const auto o = outcome_of([&] { return velmora_system_monitor_get(h, index, &record); });
        EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHOICE) << index;
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INVALID_CHOICE});
    }
    int results = 0;
    int perController = 0;
    int perSlot = 0;
    fpga->SystemMonitorRun(&results, &perController, &perSlot);
    // With 13 results the valid indexes are 0 to 12, so index 13 in the table below is the first
    // one outside.
    ASSERT_EQ(results, 13);
    int passes = 0;
    int failures = 0;
    fpga->DiagnosticsRun(&passes, &failures);
    // One failure makes index 0 valid and index 1 the count, which the failure checks further down
    // depend on.
    ASSERT_EQ(failures, 1);

    const char* get = "velmora_system_monitor_get";
    const char* dyn = "velmora_system_monitor_dynamic_enumerate_get";
    const char* fail = "velmora_diagnostics_get_failure";
    const char* cfg = "velmora_user_config_get";
    const char* cur = "velmora_user_config_get_current";
    // A location line is given only in the null-pointer rows and is 0 in the others. The last
    // value is true exactly where the call uses the bad handle. The rows that combine a null
    // pointer with that handle fix the order of the checks: pointer first, then handle.
    check_rows({
        {"monitor get: null result", [&] { return velmora_system_monitor_get(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, kLineMonitorGetNull, get, false},
        {"monitor get: null result wins over a bad handle",
         [&] { return velmora_system_monitor_get(bad, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, kLineMonitorGetNull, get, true},
        {"monitor get: bad handle", [&] { return velmora_system_monitor_get(bad, 0, &record); },
         VELMORA_ERR_BAD_HANDLE, 0, get, true},
        {"monitor get: index at the count",
         [&] { return velmora_system_monitor_get(h, 13, &record); }, VELMORA_ERR_INVALID_CHOICE, 0,
         get, false},
        {"monitor get: negative index", [&] { return velmora_system_monitor_get(h, -1, &record); },
         VELMORA_ERR_INVALID_CHOICE, 0, get, false},
        {"monitor get: interface default",
         [&] { return velmora_system_monitor_get(t, 0, &record); }, VELMORA_ERR_NOT_IMPLEMENTED, 0,
         get, false},
        {"dynamic monitor: FPGA device",
         [&] { return velmora_system_monitor_dynamic_enumerate_get(h, 0, &record); },
         VELMORA_ERR_NOT_IMPLEMENTED, 0, dyn, false},
        {"dynamic monitor: null info is not checked",
         [&] { return velmora_system_monitor_dynamic_enumerate_get(h, 3, nullptr); },
         VELMORA_ERR_NOT_IMPLEMENTED, 0, dyn, false},
        {"dynamic monitor: bad handle",
         [&] { return velmora_system_monitor_dynamic_enumerate_get(bad, 0, nullptr); },
         VELMORA_ERR_BAD_HANDLE, 0, dyn, true},
        {"dynamic monitor: interface default",
         [&] { return velmora_system_monitor_dynamic_enumerate_get(t, 0, &record); },
         VELMORA_ERR_NOT_IMPLEMENTED, 0, dyn, false},
        {"failure: null msg", [&] { return velmora_diagnostics_get_failure(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, kLineFailureNull, fail, false},
        {"failure: null msg wins over a bad handle",
         [&] { return velmora_diagnostics_get_failure(bad, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, kLineFailureNull, fail, true},
        {"failure: bad handle", [&] { return velmora_diagnostics_get_failure(bad, 0, &msg); },
         VELMORA_ERR_BAD_HANDLE, 0, fail, true},
        {"user config: null description", [&] { return velmora_user_config_get(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, kLineUserConfigNull, cfg, false},
        {"user config: null description wins over a bad handle",
         [&] { return velmora_user_config_get(bad, 0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL,
         kLineUserConfigNull, cfg, true},
        {"user config: bad handle", [&] { return velmora_user_config_get(bad, 0, &props); },
         VELMORA_ERR_BAD_HANDLE, 0, cfg, true},
        {"user config: interface default", [&] { return velmora_user_config_get(t, 0, &props); },
         VELMORA_ERR_NOT_IMPLEMENTED, 0, cfg, false},
        {"current: null pointer", [&] { return velmora_user_config_get_current(h, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, kLineUserConfigCurrentNull, cur, false},
        {"current: null pointer wins over a bad handle",
         [&] { return velmora_user_config_get_current(bad, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, kLineUserConfigCurrentNull, cur, true},
        {"current: bad handle", [&] { return velmora_user_config_get_current(bad, &current); },
         VELMORA_ERR_BAD_HANDLE, 0, cur, true},
        {"current: interface default", [&] { return velmora_user_config_get_current(t, &current); },
         VELMORA_ERR_NOT_IMPLEMENTED, 0, cur, false},
    });
    // None of the refusals wrote a result.
    EXPECT_EQ(record.label[0], u'\0');
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(current, -1);

    // What succeeds: the record as the device holds it, unreported.
    {
        const auto o = outcome_of([&] { return velmora_system_monitor_get(h, 11, &record); });
        EXPECT_EQ(o.code, VELMORA_ERR_OK);
        EXPECT_TRUE(o.reports.empty());
        // Read directly from the device into a record that also starts from {}, so fields the
        // device leaves unset agree in the byte comparison.
        velmora_system_monitor_result direct{};
        fpga->SystemMonitorGet(11, &direct);
        EXPECT_EQ(std::memcmp(&record, &direct, sizeof record), 0);
        EXPECT_EQ(std::u16string(record.label), u"+5 VA");
    }
    // The failure message by pointer, the same pointer twice; at the count *msg stays as set.
    {
        const char16_t* first = nullptr;
        const char16_t* again = nullptr;
        EXPECT_EQ(velmora_diagnostics_get_failure(h, 0, &first), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_diagnostics_get_failure(h, 0, &again), VELMORA_ERR_OK);
        // Building a string from a null pointer would be undefined, so the test stops here if no
        // message came back.
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first, again);
        // The message carries the reading, 4.40001, not the 4.4 set on the rail, and spells the
        // name without the space in the monitor's label.
        EXPECT_EQ(std::u16string(first), u"+5VA is 4.40001V [0xf0a3]");
        const char16_t* preset = nullptr;
        // The code is the same as for a real failure, so a caller can only recognise the end of
        // the list by setting the pointer to null beforehand.
        const auto o = outcome_of([&] { return velmora_diagnostics_get_failure(h, 1, &preset); });
        EXPECT_EQ(o.code, VELMORA_ERR_OK);
        EXPECT_EQ(preset, nullptr);
        EXPECT_TRUE(o.reports.empty());
        // The interface's device has no failures: 0, *msg untouched.
        EXPECT_EQ(velmora_diagnostics_get_failure(t, 0, &preset), VELMORA_ERR_OK);
        EXPECT_EQ(preset, nullptr);
    }
    // A user configuration is described without being selected; an index outside them is
    // returned as 6 without a report, the record untouched.
    {
        const int count = fpga->hwProps.user_config_count;
        // With a count of zero the loop below would pass without checking anything.
        ASSERT_GT(count, 0);
        for (int index = 0; index < count; ++index) {
            velmora_hw_props described{};
            const auto o =
                outcome_of([&] { return velmora_user_config_get(h, index, &described); });
            EXPECT_EQ(o.code, VELMORA_ERR_OK) << index;
            EXPECT_TRUE(o.reports.empty());
            EXPECT_EQ(described.hw_model, VELMORA_HW_MODEL_ORVANE_PLUS);
        }
        for (int index : {count, -1}) {
            velmora_hw_props untouched{};
            // A marker value that would be lost if the refused call cleared or filled the record.
            untouched.nchans = 4321;
            const auto o =
                outcome_of([&] { return velmora_user_config_get(h, index, &untouched); });
            EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHOICE) << index;
            // Unlike the monitor's index refusal, which is reported to the callback, this one
            // reaches the caller only as the return code.
            EXPECT_TRUE(o.reports.empty()) << index;
            EXPECT_FALSE(o.names(cfg));
            EXPECT_EQ(untouched.nchans, 4321);
        }
        EXPECT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
        // Still 0 after every configuration has been described. The variable held -1 until this
        // call, so the 0 was written by it.
        EXPECT_EQ(current, 0);
    }
}

} // namespace
} // namespace fpga_monitor_test
