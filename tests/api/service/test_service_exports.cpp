// The service exports through the C interface: their own checks with codes and location lines,
// and what reaches the device behind them: a caller's kernel in every addressed channel, a
// stimulus selection in a utility output's register entry (and on to the module), trigger
// outputs, diagnostics messages and monitor counts, user configurations, and the calibration
// of every user configuration. Simulated FPGA modules where the module shows the effect; test
// devices and device pairs where the check or the sequence is the device interface's own.
#include "export_fixture.h"
#include "sim_control.h"
#include "trace_capture.h"
#include "usb_sim_quiet.h"

#include "api/orvane3000api.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "vmu/vmu.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;

// The location line of checkHandle for a slot that holds no device.
constexpr unsigned kLineEmptySlot = 339;

// A module to attach: serial, device type and hardware version.
struct Module {
    const char* serial;
    int type;
    int version;
};

constexpr Module kOrvanePlus{"SVC-OPL", 3, 1};     // model 2, 16 channels, trigger outputs
constexpr Module kOrvanePlus2{"SVC-OPL2", 3, 140}; // model 2, two user configurations
constexpr Module kDelvar{"SVC-DEL", 5, 128};       // model 4, 96 channels, 16 stimuli
constexpr Module kNimbra{"SVC-NIM", 1, 2};         // model 5
constexpr Module kCastra{"SVC-CAS", 6, 1};         // model 6: selections are index + 7
constexpr Module kKelvo{"SVC-KEL", 7, 128};        // model 8: selections are index + 7

// Where a refusal's location line must come from.
struct Site {
    enum Kind {
        none,    // no line naming the export (a device's own line may be written)
        own,     // the export's own line, at `line`
        device,  // the device's line: `unit` and `function`, at `line` (0: any line)
        anything // not checked (the refusal comes from deep inside the device)
    } kind = none;
    unsigned line = 0;
    const char* unit = nullptr;
    const char* function = nullptr;
};

Site own(unsigned line) { return {Site::own, line, nullptr, nullptr}; }
Site device_site(const char* unit, unsigned line, const char* function) {
    return {Site::device, line, unit, function};
}

// One export call of the check table.
struct Row {
    const char* what;
    const char* exportName;
    std::function<VELMORA_ERRNUM()> call;
    VELMORA_ERRNUM code;
    Site site;
    bool badHandle = false;
};

bool has_line(const Outcome& o, const std::string& unitAndLinePrefix, const char* function,
              unsigned line) {
    for (const std::string& l : o.lines) {
        if (line != 0) {
            if (is_location_line(l, location(unitAndLinePrefix.c_str(), line, function))) {
                return true;
            }
        } else if (l.find(unitAndLinePrefix + ", ") != std::string::npos &&
                   l.find(std::string(", ") + function + ", throwing from here") !=
                       std::string::npos) {
            return true;
        }
    }
    return false;
}

// Code returned; reported once for a good handle and never for a bad one (whose checkHandle
// line is written); the location line the row names, and none naming the export where the
// refusal is not the export's own.
void check_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome o = outcome_of(row.call);
        const std::string lines = ::testing::PrintToString(o.lines);
        EXPECT_EQ(o.code, row.code);
        if (row.code == VELMORA_ERR_OK || row.badHandle) {
            EXPECT_TRUE(o.reports.empty()) << ::testing::PrintToString(o.reports);
        } else {
            EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{row.code});
        }
        if (row.badHandle) {
            EXPECT_TRUE(has_line(o, velmora::kApiSource, "checkHandle", kLineEmptySlot)) << lines;
        }
        switch (row.site.kind) {
        case Site::own: EXPECT_TRUE(o.has_location(row.site.line, row.exportName)) << lines; break;
        case Site::device:
            EXPECT_TRUE(has_line(o, row.site.unit, row.site.function, row.site.line)) << lines;
            EXPECT_FALSE(o.names(row.exportName)) << lines;
            break;
        case Site::none: EXPECT_FALSE(o.names(row.exportName)) << lines; break;
        case Site::anything: break;
        }
    }
}

// The simulated modules, loaded once for the test program; no module attached at the start of a
// test and fixed pauses cut to nothing. Modules and pairs a test opens are closed after it, the
// pairs first (the test devices of the slots are deleted by ExportTest).
class ServiceExports : public ExportTest {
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
    }

    void TearDown() override {
        for (int h : pairs_) {
            EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK) << "pair " << h;
        }
        for (int h : modules_) {
            if (velmora::amp(h) != nullptr) {
                EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK) << "handle " << h;
            }
        }
        FPSIM(fpsim_detach_all)();
        ExportTest::TearDown();
    }

    // Attaches the modules, lists them and opens each (with the recording error callback);
    // their handles in the same order. An empty list (and a failure) when one does not open.
    std::vector<int> openModules(const std::vector<Module>& modules) {
        FPSIM(fpsim_detach_all)();
        for (const Module& m : modules) {
            fpsim_module_config config{};
            FPSIM(fpsim_config_init)(&config, m.serial, m.type, m.version);
            EXPECT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK) << m.serial;
        }
        int count = -1;
        EXPECT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
        EXPECT_EQ(count, static_cast<int>(modules.size()));
        std::vector<int> handles;
        for (int i = 0; i < count; ++i) {
            int h = -1;
            const VELMORA_ERRNUM code = velmora_initialize(&h, i);
            EXPECT_EQ(code, VELMORA_ERR_OK) << modules[static_cast<std::size_t>(i)].serial;
            if (code != VELMORA_ERR_OK) {
                return {};
            }
            modules_.push_back(h);
            EXPECT_EQ(velmora_error_set_callback(h, record_report), VELMORA_ERR_OK);
            handles.push_back(h);
        }
        return handles;
    }
    int openModule(const Module& m) {
        const std::vector<int> handles = openModules({m});
        return handles.empty() ? -1 : handles.front();
    }

    // A pair of two test devices of `channels` channels each, closed after the test.
    int openPair(int channels = 2, TestDevice** a = nullptr, TestDevice** b = nullptr) {
        TestDevice& first = open({.channels = channels});
        TestDevice& second = open({.channels = channels});
        int hp = -1;
        EXPECT_EQ(velmora_initialize_pair(&hp, first.handle, second.handle), VELMORA_ERR_OK);
        pairs_.push_back(hp);
        EXPECT_EQ(velmora_error_set_callback(hp, record_report), VELMORA_ERR_OK);
        if (a != nullptr) {
            *a = &first;
        }
        if (b != nullptr) {
            *b = &second;
        }
        return hp;
    }

    static OrvanecAPI::Hardware& device_of(int h) { return *velmora::amp(h); }

    // Returns once the module has every write the device queued.
    static void settle(int h) {
        auto* fpga = dynamic_cast<OrvanecAPI::HardwareOpalKelly*>(velmora::amp(h));
        ASSERT_NE(fpga, nullptr);
        ASSERT_TRUE(fpga->frontPanel);
        fpga->frontPanel->UpdateWireOuts();
    }

    // The register writes (address, value) the module received since its logs were cleared.
    static std::vector<fpsim_command> register_writes(const char* serial, int address) {
        std::vector<fpsim_command> out;
        const int n = FPSIM(fpsim_command_count)(serial);
        for (int i = FPSIM(fpsim_command_first)(serial); i < n; ++i) {
            fpsim_command c{};
            FPSIM(fpsim_command_get)(serial, i, &c);
            if (c.kind == FPSIM_CMD_REGISTER && c.address == address) {
                out.push_back(c);
            }
        }
        return out;
    }

    // The trigger bits fired on trigger-in 0x40 since the module's logs were cleared.
    static std::vector<unsigned> triggers_fired(const char* serial) {
        std::vector<unsigned> bits;
        const int n = FPSIM(fpsim_call_count)(serial);
        for (int i = FPSIM(fpsim_call_first)(serial); i < n; ++i) {
            fpsim_call c{};
            FPSIM(fpsim_call_get)(serial, i, &c);
            if (c.kind == FPSIM_CALL_TRIGGER_IN && c.ep == 0x40) {
                bits.push_back(c.value);
            }
        }
        return bits;
    }

    static void*& simulator() {
        static void* handle = nullptr;
        return handle;
    }

private:
    std::vector<int> modules_;
    std::vector<int> pairs_;
};

// A test device whose board step of the diagnostics reports the messages a test gives it.
class DiagnosedDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    void DiagnosticsRunBoard() override {
        for (const std::u16string& m : pass) {
            diagnosticsPassMessages.push_back(m);
        }
        for (const std::u16string& m : failures) {
            diagnosticsFailureMessages.push_back(m);
        }
    }
    std::vector<std::u16string> pass;
    std::vector<std::u16string> failures;
};

// A test device with a monitor that measures nothing, as the USB amplifier's: three zero
// counts; and that notes the index of a dynamic selection.
class QuietMonitorDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    VELMORA_ERRNUM SystemMonitorRun(int* count, int* perController, int* perSlot) override {
        *count = 0;
        *perController = 0;
        *perSlot = 0;
        ++runs;
        return VELMORA_ERR_OK;
    }
    VELMORA_ERRNUM SystemMonitorDynamicSet(int index) override {
        selected.push_back(index);
        return VELMORA_ERR_OK;
    }
    int runs = 0;
    std::vector<int> selected;
};

std::vector<int> pending(OrvanecAPI::Hardware& hw, int channel) {
    return hw.channels[static_cast<std::size_t>(channel)].filter.pendingKernel();
}

// ---- Checks ------------------------------------------------------------------------------

// Every export's own checks in their order, with their codes and location lines; the refusals
// of the device operations behind them pass through with the device's own lines.
TEST_F(ServiceExports, ChecksCodesAndLocationLines) {
    const std::vector<int> handles = openModules({kOrvanePlus, kDelvar});
    ASSERT_EQ(handles.size(), 2U);
    const int opl = handles[0]; // 16 channels, 1 stimulus, 1 user configuration, model 2
    const int del = handles[1]; // 96 channels, 16 stimuli, model 4
    ASSERT_EQ(device_of(opl).hwProps.nchans, 16);
    ASSERT_EQ(device_of(opl).hwProps.user_config_count, 1);
    ASSERT_EQ(device_of(del).hwProps.nchans, 96);
    ASSERT_EQ(device_of(del).hwProps.nstimuli, 16);
    ASSERT_EQ(device_of(del).hwProps.n_utility_dacs, 8);

    // The USB amplifier's model without its back end: the interface's defaults answer.
    TestDevice& kovo = open({.channels = 4, .stimuli = 4, .model = VELMORA_HW_MODEL_KOVO});
    kovo.hwProps.n_utility_dacs = 2;
    const int usb = kovo.handle;
    const int pair = openPair();
    const int bad = kBadHandle;

    double taps[3] = {0.25, 0.5, 0.25};
    const char16_t* text = nullptr;
    int passes = 0;
    int failures = 0;
    int counts[3] = {0, 0, 0};

    constexpr const char* kFilter = "velmora_sw_filter_set";
    constexpr const char* kUtility = "velmora_utility_set_stimulus";
    constexpr const char* kTrigger = "velmora_utility_trigger_out";
    constexpr const char* kPass = "velmora_diagnostics_get_pass";
    constexpr const char* kRun = "velmora_diagnostics_run";
    constexpr const char* kDynamic = "velmora_system_monitor_dynamic_set";
    constexpr const char* kMonitor = "velmora_system_monitor_run";
    constexpr const char* kConfig = "velmora_user_config_set";
    constexpr const char* kCalibrate = "velmora_calibrate_all";
    const Site filterChannel = device_site("hardware", 1171, "swFilterSet");
    const Site utilityOutput = device_site("hardware", 1497, "setUtilityStimulusSelect");

    const std::vector<Row> rows = {
        // ---- velmora_sw_filter_set: the copy, then the handle, then the device's channel test
        {"filter: size -1, bad handle",
         kFilter,
         [&] { return velmora_sw_filter_set(bad, taps, -1, 0); },
         VELMORA_ERR_STD_EXCEPTION,
         {},
         true},
        {"filter: size -1, bad channel",
         kFilter,
         [&] { return velmora_sw_filter_set(opl, taps, -1, 99); },
         VELMORA_ERR_STD_EXCEPTION,
         {}},
        {"filter: size INT_MIN",
         kFilter,
         [&] { return velmora_sw_filter_set(opl, nullptr, INT32_MIN, 0); },
         VELMORA_ERR_STD_EXCEPTION,
         {}},
        {"filter: null kernel with taps, bad handle", kFilter,
         [&] { return velmora_sw_filter_set(bad, nullptr, 3, 0); },
         VELMORA_ERR_ARGUMENT_POINTER_NULL, own(1330), true},
        {"filter: null kernel with taps", kFilter,
         [&] { return velmora_sw_filter_set(opl, nullptr, 3, 0x8000); },
         VELMORA_ERR_ARGUMENT_POINTER_NULL, own(1330)},
        {"filter: bad handle",
         kFilter,
         [&] { return velmora_sw_filter_set(bad, taps, 3, 0); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
        {"filter: channel nchans", kFilter, [&] { return velmora_sw_filter_set(opl, taps, 3, 16); },
         VELMORA_ERR_INVALID_CHANNEL, filterChannel},
        {"filter: channel -1", kFilter, [&] { return velmora_sw_filter_set(opl, taps, 3, -1); },
         VELMORA_ERR_INVALID_CHANNEL, filterChannel},
        {"filter: channel 0x8001", kFilter,
         [&] { return velmora_sw_filter_set(opl, taps, 3, 0x8001); }, VELMORA_ERR_INVALID_CHANNEL,
         filterChannel},
        {"filter: null kernel of no taps",
         kFilter,
         [&] { return velmora_sw_filter_set(opl, nullptr, 0, 0x8000); },
         VELMORA_ERR_OK,
         {}},
        {"filter: one channel",
         kFilter,
         [&] { return velmora_sw_filter_set(opl, taps, 3, 15); },
         VELMORA_ERR_OK,
         {}},

        // ---- velmora_utility_set_stimulus
        {"utility: channel -1, bad handle", kUtility,
         [&] { return velmora_utility_set_stimulus(bad, -1, 0); }, VELMORA_ERR_INVALID_CHANNEL,
         own(1347), true},
        // A negative stimulus is tested after the handle (the channel's test looked at it).
        {"utility: stimulus -1, bad handle",
         kUtility,
         [&] { return velmora_utility_set_stimulus(bad, 0, -1); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
        {"utility: channel -1", kUtility, [&] { return velmora_utility_set_stimulus(del, -1, 0); },
         VELMORA_ERR_INVALID_CHANNEL, own(1347)},
        {"utility: channel nchans", kUtility,
         [&] { return velmora_utility_set_stimulus(del, 96, 0); }, VELMORA_ERR_INVALID_CHANNEL,
         own(1347)},
        {"utility: channel nchans and stimulus -1", kUtility,
         [&] { return velmora_utility_set_stimulus(del, 96, -1); }, VELMORA_ERR_INVALID_CHANNEL,
         own(1347)},
        {"utility: stimulus -1", kUtility, [&] { return velmora_utility_set_stimulus(del, 0, -1); },
         VELMORA_ERR_INVALID_STIMULUS, own(1351)},
        {"utility: stimulus nstimuli + 1", kUtility,
         [&] { return velmora_utility_set_stimulus(del, 0, 17); }, VELMORA_ERR_INVALID_STIMULUS,
         own(1351)},
        {"utility: stimulus nstimuli",
         kUtility,
         [&] { return velmora_utility_set_stimulus(del, 7, 16); },
         VELMORA_ERR_OK,
         {}},
        {"utility: 0x8000 reaches the device, which has no all-outputs form", kUtility,
         [&] { return velmora_utility_set_stimulus(del, 0x8000, 0); }, VELMORA_ERR_INVALID_CHANNEL,
         utilityOutput},
        {"utility: a channel that is no utility output", kUtility,
         [&] { return velmora_utility_set_stimulus(del, 8, 0); }, VELMORA_ERR_INVALID_CHANNEL,
         utilityOutput},
        {"utility: 4 stimuli, stimulus 4",
         kUtility,
         [&] { return velmora_utility_set_stimulus(usb, 1, 4); },
         VELMORA_ERR_OK,
         {}},
        {"utility: 4 stimuli, stimulus 5", kUtility,
         [&] { return velmora_utility_set_stimulus(usb, 1, 5); }, VELMORA_ERR_INVALID_STIMULUS,
         own(1351)},
        {"utility: a pair does nothing",
         kUtility,
         [&] { return velmora_utility_set_stimulus(pair, 3, 0); },
         VELMORA_ERR_OK,
         {}},

        // ---- velmora_utility_trigger_out
        {"trigger: bad handle",
         kTrigger,
         [&] { return velmora_utility_trigger_out(bad, 0); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
        {"trigger: model 2, index 1",
         kTrigger,
         [&] { return velmora_utility_trigger_out(opl, 1); },
         VELMORA_ERR_OK,
         {}},
        {"trigger: model 2, index 2", kTrigger, [&] { return velmora_utility_trigger_out(opl, 2); },
         VELMORA_ERR_INVALID_CHOICE, device_site(OrvanecAPI::kOpalKellySource, 0, "setTriggerOut")},
        {"trigger: another FPGA model",
         kTrigger,
         [&] { return velmora_utility_trigger_out(del, 7); },
         VELMORA_ERR_OK,
         {}},
        {"trigger: no trigger outputs", kTrigger,
         [&] { return velmora_utility_trigger_out(usb, 0); }, VELMORA_ERR_NOT_IMPLEMENTED,
         device_site("./hardware", 390, "setTriggerOut")},

        // ---- velmora_diagnostics_get_pass and velmora_diagnostics_run
        {"get_pass: null msg, bad handle", kPass,
         [&] { return velmora_diagnostics_get_pass(bad, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, own(1219), true},
        {"get_pass: null msg", kPass, [&] { return velmora_diagnostics_get_pass(opl, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, own(1219)},
        {"get_pass: bad handle",
         kPass,
         [&] { return velmora_diagnostics_get_pass(bad, 0, &text); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
        {"get_pass: no message yet",
         kPass,
         [&] { return velmora_diagnostics_get_pass(opl, 0, &text); },
         VELMORA_ERR_OK,
         {}},
        {"run: null fail_count, bad handle", kRun,
         [&] { return velmora_diagnostics_run(bad, &passes, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, own(1201), true},
        {"run: null pass_count, bad handle", kRun,
         [&] { return velmora_diagnostics_run(bad, nullptr, &failures); },
         VELMORA_ERR_RETURN_POINTER_NULL, own(1201), true},
        {"run: both null", kRun, [&] { return velmora_diagnostics_run(opl, nullptr, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, own(1201)},
        {"run: bad handle",
         kRun,
         [&] { return velmora_diagnostics_run(bad, &passes, &failures); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
        {"run: a pair of test devices",
         kRun,
         [&] { return velmora_diagnostics_run(pair, &passes, &failures); },
         VELMORA_ERR_OK,
         {}},

        // ---- the system monitor
        {"dynamic_set: bad handle",
         kDynamic,
         [&] { return velmora_system_monitor_dynamic_set(bad, 0); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
        {"dynamic_set: a pair has no monitor", kDynamic,
         [&] { return velmora_system_monitor_dynamic_set(pair, 0); }, VELMORA_ERR_NOT_IMPLEMENTED,
         device_site("./hardware", 242, "SystemMonitorDynamicSet")},
        {"monitor_run: bad handle",
         kMonitor,
         [&] { return velmora_system_monitor_run(bad, &counts[0], &counts[1], &counts[2]); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
        {"monitor_run: a pair has no monitor", kMonitor,
         [&] { return velmora_system_monitor_run(pair, &counts[0], &counts[1], &counts[2]); },
         VELMORA_ERR_NOT_IMPLEMENTED, device_site("./hardware", 239, "SystemMonitorRun")},

        // ---- velmora_user_config_set: the device's returned code becomes the export's error
        {"user_config: bad handle",
         kConfig,
         [&] { return velmora_user_config_set(bad, 0); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
        {"user_config: user_config_count", kConfig, [&] { return velmora_user_config_set(opl, 1); },
         VELMORA_ERR_INVALID_CHOICE, own(868)},
        {"user_config: -1", kConfig, [&] { return velmora_user_config_set(opl, -1); },
         VELMORA_ERR_INVALID_CHOICE, own(868)},
        {"user_config: 0",
         kConfig,
         [&] { return velmora_user_config_set(opl, 0); },
         VELMORA_ERR_OK,
         {}},

        // ---- velmora_calibrate_all
        {"calibrate_all: bad handle",
         kCalibrate,
         [&] { return velmora_calibrate_all(bad); },
         VELMORA_ERR_BAD_HANDLE,
         {},
         true},
    };
    check_rows(rows);
    EXPECT_EQ(text, nullptr) << "no pass message before a run";
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(failures, 0);
}

// ---- Filter kernels --------------------------------------------------------------------------

// The caller's kernel reaches every channel of a module for 0x8000 and only the addressed one
// otherwise, as the channel loads it (taps x 1000, divided by their sum); the export keeps no
// hold on the caller's array; a kernel of no taps is passed on like any other.
TEST_F(ServiceExports, KernelReachesTheAddressedChannelsOfAModule) {
    const int h = openModule(kDelvar);
    ASSERT_GE(h, 0);
    OrvanecAPI::Hardware& hw = device_of(h);
    const int nchans = hw.hwProps.nchans;
    ASSERT_EQ(nchans, 96);

    std::vector<double> taps = {0.25, 0.5, 0.25};
    ASSERT_EQ(velmora_sw_filter_set(h, taps.data(), 3, 0x8000), VELMORA_ERR_OK);
    taps.assign(3, 9.0); // the caller reuses its array
    for (int c = 0; c < nchans; ++c) {
        ASSERT_EQ(pending(hw, c), (std::vector<int>{250, 500, 250})) << "channel " << c;
        ASSERT_EQ(hw.channels[static_cast<std::size_t>(c)].filter.pendingDivisor(), 1000);
    }

    double pairOfTaps[2] = {1.0, 1.0};
    ASSERT_EQ(velmora_sw_filter_set(h, pairOfTaps, 2, nchans - 1), VELMORA_ERR_OK);
    EXPECT_EQ(pending(hw, nchans - 1), (std::vector<int>{1000, 1000}));
    EXPECT_EQ(pending(hw, nchans - 2), (std::vector<int>{250, 500, 250}));

    ASSERT_EQ(velmora_sw_filter_set(h, nullptr, 0, 5), VELMORA_ERR_OK);
    EXPECT_TRUE(pending(hw, 5).empty());
    EXPECT_EQ(pending(hw, 4), (std::vector<int>{250, 500, 250}));

    // A kernel the channels cannot take changes none of them.
    double notANumber[2] = {1.0, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(velmora_sw_filter_set(h, notANumber, 2, 0x8000), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(pending(hw, 0), (std::vector<int>{250, 500, 250}));
    EXPECT_EQ(pending(hw, nchans - 1), (std::vector<int>{1000, 1000}));
    EXPECT_TRUE(reported_codes() ==
                std::vector<VELMORA_ERRNUM>{VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE});
}

// On a pair the kernel reaches the members' channels: a pair channel by its owner, 0x8000
// every channel of both.
TEST_F(ServiceExports, KernelOnAPairReachesTheMembersChannels) {
    TestDevice* a = nullptr;
    TestDevice* b = nullptr;
    const int hp = openPair(2, &a, &b);
    double taps[2] = {3.0, 1.0};
    ASSERT_EQ(velmora_sw_filter_set(hp, taps, 2, 3), VELMORA_ERR_OK);
    EXPECT_EQ(pending(*b, 1), (std::vector<int>{3000, 1000}));
    EXPECT_NE(pending(*b, 0), (std::vector<int>{3000, 1000}));
    EXPECT_NE(pending(*a, 1), (std::vector<int>{3000, 1000}));

    double box[2] = {0.5, 0.5};
    ASSERT_EQ(velmora_sw_filter_set(hp, box, 2, 0x8000), VELMORA_ERR_OK);
    for (TestDevice* member : {a, b}) {
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(pending(*member, c), (std::vector<int>{500, 500}));
        }
    }
    EXPECT_EQ(velmora_sw_filter_set(hp, box, 2, 4), VELMORA_ERR_INVALID_CHANNEL);
}

// The trace names the handle, the kernel and its size, not the channel; a kernel of no taps
// is not read even for the trace (the pointer given here has nothing behind it).
TEST_F(ServiceExports, FilterTraceShowsNoChannelAndReadsNoEmptyKernel) {
    TestDevice& device = open({.channels = 2});
    const int h = device.handle;
    std::vector<double> storage(1, 0.5);
    double* pastTheEnd = storage.data() + 1;
    double taps[2] = {0.75, 0.25};
    TraceCapture trace;
    ASSERT_EQ(velmora_sw_filter_set(h, pastTheEnd, 0, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set(h, taps, 2, 1), VELMORA_ERR_OK);
    const std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 4U) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("Enter: velmora_sw_filter_set(h=" + std::to_string(h) +
                            ", kernel=<EMPTY>(0x"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(", kernel_size=0);"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find(", kernel=0.75"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(", kernel_size=2);"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("Exit:  velmora_sw_filter_set("), std::string::npos) << lines[3];
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("channel"), std::string::npos) << l;
    }
}

// ---- Utility outputs and trigger outputs ------------------------------------------------------

// The selection lands in utility output 1's entry (nchans + 1) of the stimulus-select register
// and on the module as a register write of it: the stimulus index, plus 7 on Castra and Kelvo;
// the stimulus count itself is written like any other. A channel that is no utility output
// (0x8000 among them) writes no entry and sends nothing.
TEST_F(ServiceExports, UtilityStimulusReachesTheRegisterAndTheModule) {
    struct Case {
        Module module;
        int offset;
        // The simulated Nimbra refuses register writes to channel codes beyond its amplifier
        // channels, which is where the utility outputs' entries go; there only the register
        // entry is checked.
        bool moduleShowsIt;
    };
    const Case cases[] = {
        {kDelvar, 0, true}, {kCastra, 7, true}, {kKelvo, 7, true}, {kNimbra, 0, false}};
    for (const Case& m : cases) {
        SCOPED_TRACE(m.module.serial);
        const int h = openModule(m.module);
        ASSERT_GE(h, 0);
        OrvanecAPI::Hardware& hw = device_of(h);
        const int nchans = hw.hwProps.nchans;
        const int nstimuli = hw.hwProps.nstimuli;
        const int outputs = hw.hwProps.n_utility_dacs;
        ASSERT_GT(outputs, 1);
        ASSERT_GT(nchans, 1);
        auto& select = *hw.registers.vcmd_select;
        settle(h);

        for (const int stimulus : {nstimuli, 0}) {
            FPSIM(fpsim_clear_logs)(m.module.serial);
            ASSERT_EQ(velmora_utility_set_stimulus(h, 1, stimulus), VELMORA_ERR_OK);
            settle(h);
            EXPECT_EQ(select.getValue(nchans + 1), stimulus + m.offset);
            if (!m.moduleShowsIt) {
                continue;
            }
            const std::vector<fpsim_command> writes = register_writes(m.module.serial, 0x1f);
            ASSERT_EQ(writes.size(), 1U) << "stimulus " << stimulus;
            EXPECT_EQ(writes[0].value, stimulus + m.offset);
            EXPECT_FALSE(writes[0].all_channels);
        }
        // The channels keep their own selections.
        EXPECT_EQ(select.getValue(0), m.offset);

        for (const int channel : {outputs, 0x8000}) {
            SCOPED_TRACE(channel);
            FPSIM(fpsim_clear_logs)(m.module.serial);
            EXPECT_EQ(velmora_utility_set_stimulus(h, channel, 1), VELMORA_ERR_INVALID_CHANNEL);
            settle(h);
            EXPECT_TRUE(register_writes(m.module.serial, 0x1f).empty());
            EXPECT_EQ(select.getValue(nchans + 1), m.offset);
            EXPECT_EQ(select.getValue(0), m.offset);
        }
    }
}

// A device whose channels reach beyond 128: the export's channel test lets 8 to 199 and 0x8000
// through, and the device operation refuses every one that is not a utility output before the
// register is touched (its own location line, not the register cache's), so no entry beyond
// the register's nchans + 128 is ever addressed and nothing is sent.
TEST_F(ServiceExports, UtilityChannelsBeyondTheCacheWriteNothing) {
    TestDevice& device = open({.channels = 200, .stimuli = 2, .model = VELMORA_HW_MODEL_DELVAR});
    device.hwProps.n_utility_dacs = 8;
    const int h = device.handle;
    for (const int channel : {8, 127, 128, 199, 0x8000}) {
        SCOPED_TRACE(channel);
        const Outcome o = outcome_of([&] { return velmora_utility_set_stimulus(h, channel, 1); });
        EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INVALID_CHANNEL});
        EXPECT_TRUE(has_line(o, "hardware", "setUtilityStimulusSelect", 1497))
            << ::testing::PrintToString(o.lines);
    }
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(velmora_utility_set_stimulus(h, 7, 2), VELMORA_ERR_OK);
}

// Model 2 fires trigger-in 0x40 bit 4 for output 0 and bit 5 for output 1; another index
// fires nothing; other FPGA models accept every index and fire nothing.
TEST_F(ServiceExports, TriggerOutFiresOnlyOnModel2) {
    const std::vector<int> handles = openModules({kOrvanePlus, kDelvar});
    ASSERT_EQ(handles.size(), 2U);
    const int opl = handles[0];
    const int del = handles[1];
    FPSIM(fpsim_clear_logs)(nullptr);

    EXPECT_EQ(velmora_utility_trigger_out(opl, 0), VELMORA_ERR_OK);
    EXPECT_EQ(triggers_fired(kOrvanePlus.serial), std::vector<unsigned>{4});
    EXPECT_EQ(velmora_utility_trigger_out(opl, 1), VELMORA_ERR_OK);
    EXPECT_EQ(triggers_fired(kOrvanePlus.serial), (std::vector<unsigned>{4, 5}));
    EXPECT_EQ(velmora_utility_trigger_out(opl, -1), VELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(velmora_utility_trigger_out(opl, 2), VELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(triggers_fired(kOrvanePlus.serial), (std::vector<unsigned>{4, 5}));

    for (const int index : {0, 1, 2}) {
        EXPECT_EQ(velmora_utility_trigger_out(del, index), VELMORA_ERR_OK);
    }
    EXPECT_TRUE(triggers_fired(kDelvar.serial).empty());
}

// ---- Diagnostics and the system monitor ------------------------------------------------------

// A run empties both lists and counts the messages of its steps; a pass message is handed out
// by index until the next run; an index outside the list leaves *msg and returns 0. On a pair
// the counts add up and the index runs through A's messages, then B's.
TEST_F(ServiceExports, DiagnosticsCountAndHandOutPassMessages) {
    DiagnosedDevice& device = open<DiagnosedDevice>({.channels = 2});
    const int h = device.handle;
    device.pass = {u"rail 1 ok", u"rail 2 ok", u"rail 3 ok"};
    device.failures = {u"rail 4 low"};
    int passes = -1;
    int failures = -1;
    ASSERT_EQ(velmora_diagnostics_run(h, &passes, &failures), VELMORA_ERR_OK);
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(failures, 1);
    const char16_t* msg = nullptr;
    ASSERT_EQ(velmora_diagnostics_get_pass(h, 2, &msg), VELMORA_ERR_OK);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::u16string(msg), u"rail 3 ok");
    const char16_t* const kept = msg;
    for (const int index : {3, 4, -1, INT32_MAX}) {
        EXPECT_EQ(velmora_diagnostics_get_pass(h, index, &msg), VELMORA_ERR_OK) << index;
        EXPECT_EQ(msg, kept) << index;
    }

    device.pass = {u"again"};
    device.failures = {};
    ASSERT_EQ(velmora_diagnostics_run(h, &passes, &failures), VELMORA_ERR_OK);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(velmora_diagnostics_get_pass(h, 0, &msg), VELMORA_ERR_OK);
    EXPECT_EQ(std::u16string(msg), u"again");
    msg = nullptr;
    ASSERT_EQ(velmora_diagnostics_get_pass(h, 1, &msg), VELMORA_ERR_OK);
    EXPECT_EQ(msg, nullptr);

    DiagnosedDevice& a = open<DiagnosedDevice>({.channels = 2});
    DiagnosedDevice& b = open<DiagnosedDevice>({.channels = 2});
    a.pass = {u"A0", u"A1"};
    b.pass = {u"B0"};
    b.failures = {u"B failed", u"B failed again"};
    int hp = -1;
    ASSERT_EQ(velmora_initialize_pair(&hp, a.handle, b.handle), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_diagnostics_run(hp, &passes, &failures), VELMORA_ERR_OK);
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(failures, 2);
    std::vector<std::u16string> texts;
    for (int i = 0; i < 4; ++i) {
        msg = nullptr;
        EXPECT_EQ(velmora_diagnostics_get_pass(hp, i, &msg), VELMORA_ERR_OK);
        texts.push_back(msg != nullptr ? msg : u"(none)");
    }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"A0", u"A1", u"B0", u"(none)"}));
    EXPECT_EQ(velmora_finalize(hp), VELMORA_ERR_OK);
    EXPECT_TRUE(reported_codes().empty());
}

// A device whose monitor measures nothing (the USB amplifier's) answers three zero counts
// through the export, and a dynamic selection reaches it with its index.
TEST_F(ServiceExports, MonitorCountsAndSelectionReachTheDevice) {
    QuietMonitorDevice& device = open<QuietMonitorDevice>({.model = VELMORA_HW_MODEL_KOVO});
    const int h = device.handle;
    int counts[3] = {-1, -1, -1};
    ASSERT_EQ(velmora_system_monitor_run(h, &counts[0], &counts[1], &counts[2]), VELMORA_ERR_OK);
    EXPECT_EQ(device.runs, 1);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 0);
    ASSERT_EQ(velmora_system_monitor_dynamic_set(h, 5), VELMORA_ERR_OK);
    EXPECT_EQ(device.selected, std::vector<int>{5});
}

// A module's diagnostics report its supply rails: one pass message per rail, readable through
// the export, no failure with every rail at its nominal voltage and at least one with a rail
// far from it.
TEST_F(ServiceExports, ModuleDiagnosticsReportTheRails) {
    const int h = openModule(kOrvanePlus);
    ASSERT_GE(h, 0);
    int passes = -1;
    int failures = -1;
    const Outcome run = outcome_of([&] { return velmora_diagnostics_run(h, &passes, &failures); });
    ASSERT_EQ(run.code, VELMORA_ERR_OK) << ::testing::PrintToString(run.lines);
    EXPECT_GT(passes, 0);
    EXPECT_EQ(failures, 0);
    for (int i = 0; i < passes; ++i) {
        const char16_t* msg = nullptr;
        ASSERT_EQ(velmora_diagnostics_get_pass(h, i, &msg), VELMORA_ERR_OK);
        ASSERT_NE(msg, nullptr) << i;
        EXPECT_FALSE(std::u16string(msg).empty()) << i;
    }
    // +12VA MON (input 4) above its window.
    ASSERT_EQ(FPSIM(fpsim_set_rail)(kOrvanePlus.serial, 0, 4, 13.5), FPSIM_OK);
    ASSERT_EQ(velmora_diagnostics_run(h, &passes, &failures), VELMORA_ERR_OK);
    EXPECT_GE(failures, 1);
}

// A module's monitor measures its rails: the export stores the counts (at least one result,
// per controller and per slot no more than all of them); a dynamic selection, which only the
// Lorimel has, is the device's refusal.
TEST_F(ServiceExports, ModuleMonitorCountsItsResults) {
    const int h = openModule(kOrvanePlus);
    ASSERT_GE(h, 0);
    int counts[3] = {-1, -1, -1};
    const Outcome run = outcome_of(
        [&] { return velmora_system_monitor_run(h, &counts[0], &counts[1], &counts[2]); });
    ASSERT_EQ(run.code, VELMORA_ERR_OK) << ::testing::PrintToString(run.lines);
    EXPECT_GT(counts[0], 0);
    EXPECT_LE(counts[1], counts[0]);
    EXPECT_LE(counts[2], counts[0]);
    EXPECT_EQ(velmora_system_monitor_dynamic_set(h, 0), VELMORA_ERR_NOT_IMPLEMENTED);
}

// ---- User configurations and calibration ------------------------------------------------------

// A module with two user configurations switches to the one selected; an index it does not
// have is the export's error at its own line, reported to the callback, and the module stays
// where it was.
TEST_F(ServiceExports, UserConfigSelectsOrRefusesWithTheDevicesCode) {
    const int h = openModule(kOrvanePlus2);
    ASSERT_GE(h, 0);
    OrvanecAPI::Hardware& hw = device_of(h);
    ASSERT_EQ(hw.hwProps.user_config_count, 2);
    ASSERT_EQ(hw.getUserConfigCurrent(), 0);

    ASSERT_EQ(velmora_user_config_set(h, 1), VELMORA_ERR_OK);
    EXPECT_EQ(hw.getUserConfigCurrent(), 1);
    EXPECT_TRUE(reported_codes().empty());

    const Outcome o = outcome_of([&] { return velmora_user_config_set(h, 2); });
    EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INVALID_CHOICE});
    EXPECT_TRUE(o.has_location(868, "velmora_user_config_set"))
        << ::testing::PrintToString(o.lines);
    EXPECT_EQ(hw.getUserConfigCurrent(), 1);
}

// A test device whose user configurations answer a code: the pair passes A's refusal on, and
// the export reports it at its own line.
class RefusingConfigDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    VELMORA_ERRNUM setUserConfig(int uc) override {
        TestDevice::setUserConfig(uc);
        return uc >= hwProps.user_config_count ? VELMORA_ERR_INVALID_CHOICE : VELMORA_ERR_OK;
    }
};

TEST_F(ServiceExports, UserConfigOnAPairReportsTheMembersCode) {
    RefusingConfigDevice& a = open<RefusingConfigDevice>({.channels = 2});
    RefusingConfigDevice& b = open<RefusingConfigDevice>({.channels = 2});
    a.hwProps.user_config_count = 1;
    b.hwProps.user_config_count = 2;
    int hp = -1;
    ASSERT_EQ(velmora_initialize_pair(&hp, a.handle, b.handle), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_error_set_callback(hp, record_report), VELMORA_ERR_OK);
    const Outcome o = outcome_of([&] { return velmora_user_config_set(hp, 1); });
    EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INVALID_CHOICE});
    EXPECT_TRUE(o.has_location(868, "velmora_user_config_set"))
        << ::testing::PrintToString(o.lines);
    EXPECT_EQ(velmora_user_config_set(hp, 0), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_finalize(hp), VELMORA_ERR_OK);
}

// Every user configuration in turn: selected, both calibrations switched off, offsets then
// scales measured with stimulus 0; then the configuration that was current is selected again.
TEST_F(ServiceExports, CalibrateAllRunsEveryUserConfiguration) {
    TestDevice& device = open({.channels = 2});
    device.hwProps.user_config_count = 3;
    device.identity.userConfig = 1;
    const int h = device.handle;
    ASSERT_EQ(velmora_calibrate_all(h), VELMORA_ERR_OK);
    std::vector<std::string> expected;
    for (int uc = 0; uc < 3; ++uc) {
        expected.push_back("setUserConfig " + std::to_string(uc));
        expected.insert(expected.end(), {"autoCalibrateEnable 0", "autoScaleEnable 0",
                                         "autoCalibrate 1 0", "autoScale 1 0"});
    }
    expected.push_back("setUserConfig 1");
    EXPECT_EQ(device.calls, expected);
    EXPECT_EQ(device.identity.userConfig, 1);
    EXPECT_TRUE(reported_codes().empty());
}

// A step that fails ends the calibration with its code, reported; the device is back in the
// user configuration it had, with its calibration switches as they were.
TEST_F(ServiceExports, CalibrateAllFailureIsReportedAndRestoresTheDevice) {
    TestDevice& device = open({.channels = 2});
    device.hwProps.user_config_count = 3;
    device.identity.userConfig = 2;
    device.autoCalibrateEnabled = true;
    device.autoScaleEnabled = true;
    device.failOn = "autoScale 1 0";
    device.failCode = VELMORA_ERR_INTERNAL;
    const int h = device.handle;
    const Outcome o = outcome_of([&] { return velmora_calibrate_all(h); });
    EXPECT_EQ(o.code, VELMORA_ERR_INTERNAL);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INTERNAL});
    EXPECT_FALSE(o.names("velmora_calibrate_all")) << ::testing::PrintToString(o.lines);
    ASSERT_FALSE(device.calls.empty());
    EXPECT_EQ(device.calls.back(), "setUserConfig 2");
    EXPECT_EQ(device.identity.userConfig, 2);
    EXPECT_TRUE(device.autoCalibrateEnabled);
    EXPECT_TRUE(device.autoScaleEnabled);
}

// A test device whose caller's acquisition runs, continuous, all along.
struct AcquiringDevice : TestDevice {
    using TestDevice::TestDevice;
    bool isAcquiring() override { return true; }
    bool isContinuous() override { return true; }
};

// A continuous run that the procedures' sweeps could join does not refuse the calibration at its
// entry, but its user-configuration switches: a rebuild is refused while the device acquires.
// The refusal is the device layer's and names its own location unit: before, it wrote the
// interface's line 395, which is velmora_user_config_set's refusal, under the name calibrateAll.
TEST_F(ServiceExports, CalibrateAllDuringARunIsRefusedAtItsSwitchWithTheDevicesOwnLocation) {
    auto& device = open<AcquiringDevice>({.channels = 2});
    device.hwProps.user_config_count = 2;
    device.identity.userConfig = 1;
    const int h = device.handle;
    const Outcome o = outcome_of([&] { return velmora_calibrate_all(h); });
    EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_DEVICE_CONTENTION});
    const std::string lines = ::testing::PrintToString(o.lines);
    EXPECT_TRUE(has_line(o, "hardware_claims", "runTableRebuild", 21)) << lines;
    for (const std::string& l : o.lines) {
        EXPECT_EQ(l.find(velmora::kApiSource), std::string::npos) << l;
    }
    EXPECT_EQ(std::count(device.calls.begin(), device.calls.end(), "setUserConfig 0"), 0);
    EXPECT_EQ(device.identity.userConfig, 1);
}

// On a module the calibration measures through acquisitions. Whatever it answers, the module
// ends in the user configuration it had. The module delivers its cells' signal and a
// command-current offset for the trim to cancel: a data pattern that ignores the settings would
// give the scale and trim measurements nothing to measure, which they refuse.
TEST_F(ServiceExports, CalibrateAllOnAModuleEndsInItsUserConfiguration) {
    const int h = openModule(kOrvanePlus2);
    ASSERT_GE(h, 0);
    ASSERT_EQ(FPSIM(fpsim_set_data_mode)(kOrvanePlus2.serial, FPSIM_DATA_CELL), FPSIM_OK);
    OrvanecAPI::Hardware& hw = device_of(h);
    for (int c = 0; c < hw.hwProps.nchans; ++c) {
        ASSERT_EQ(FPSIM(fpsim_set_icmd_offset)(kOrvanePlus2.serial, c, 5.0, 20.0), FPSIM_OK);
    }
    ASSERT_EQ(velmora_user_config_set(h, 1), VELMORA_ERR_OK);
    const Outcome o = outcome_of([&] { return velmora_calibrate_all(h); });
    if (o.code != VELMORA_ERR_OK) {
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{o.code});
    }
    EXPECT_EQ(hw.getUserConfigCurrent(), 1);
    EXPECT_EQ(o.code, VELMORA_ERR_OK) << ::testing::PrintToString(o.lines);
}

} // namespace
