// The description records of every user configuration and version, the model files that shape
// them, the user-configuration change and the operations with fixed answers.
#include "kovo_fixture.h"

#include "device/hardware_files.h"
#include "hardware_kovo/hardware_kovo_props.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kovo_device_test {
namespace {

using OrvanecAPI::build_kovo_props;
using PropsTest = KovoTest;

// The codes reported to device h's error callback while it lives (one log at a time).
class ErrorLog {
public:
    explicit ErrorLog(int h) : h_(h) {
        log().clear();
        EXPECT_EQ(velmora_error_set_callback(h_, &ErrorLog::record), VELMORA_ERR_OK);
    }
    ~ErrorLog() { (void)velmora_error_set_callback(h_, nullptr); }
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    std::vector<VELMORA_ERRNUM> codes() const { return log(); }
    void clear() { log().clear(); }

private:
    static std::vector<VELMORA_ERRNUM>& log() {
        static std::vector<VELMORA_ERRNUM> codes;
        return codes;
    }
    static void record(int, VELMORA_ERRNUM code, const char16_t*) { log().push_back(code); }
    int h_;
};

struct UserConfigCase {
    int userConfig;
    const char16_t* name;
    bool currentClamp;
    double lsb;
    double minimum;
    double maximum;
};

// Outside 0-4 the records are those of user configuration 0.
const UserConfigCase kUserConfigs[] = {
    {0, u"VClamp Boost (+/-255mV)", false, 0.000125, -0.255875, 0.256},
    {1, u"VClamp Boost (+/-2.048V)", false, 0.001, -2.047, 2.048},
    {2, u"IClamp (+/-2.5nA)", true, 0.0001221001221001221 / 1e8, -2.5e-9, 2.5e-9},
    {3, u"IClamp (+/-25nA)", true, 0.0001221001221001221 / 9090900,
     -2047.5 * 0.0001221001221001221 / 9090900, 2047.5 * 0.0001221001221001221 / 9090900},
    {4, u"IClamp (+/-25nA)", true, 0.0001221001221001221 / 990100,
     -2047.5 * 0.0001221001221001221 / 990100, 2047.5 * 0.0001221001221001221 / 990100},
    {7, u"VClamp Boost (+/-255mV)", false, 0.000125, -0.255875, 0.256},
    {-1, u"VClamp Boost (+/-255mV)", false, 0.000125, -0.255875, 0.256},
};

TEST_F(PropsTest, RecordsOfEveryUserConfiguration) {
    for (const UserConfigCase& c : kUserConfigs) {
        SCOPED_TRACE(c.userConfig);
        velmora_hw_props p;
        velmora_hw_props_ex_01 x;
        std::memset(&p, 0xA5, sizeof p);
        std::memset(&x, 0xA5, sizeof x);
        int decimation = 0;
        int code = 0;
        build_kovo_props(VELMORA_HW_MODEL_KOVO, 10, c.userConfig, u"4b56", &p, &x, &decimation,
                         &code);
        EXPECT_EQ(decimation, 1);
        EXPECT_EQ(text(p.user_config_name), c.name);
        EXPECT_EQ(text(p.serial_number), u"4b56");
        EXPECT_EQ(p.supports_vcmd, !c.currentClamp);
        EXPECT_EQ(p.supports_icmd, c.currentClamp);
        EXPECT_EQ(p.ngains, c.currentClamp ? 5 : 9);
        EXPECT_NEAR(p.stimulus_value_lsb, c.lsb, c.lsb * 1e-12);
        EXPECT_NEAR(p.stimulus_value_min, c.minimum, std::fabs(c.minimum) * 1e-9);
        EXPECT_NEAR(p.stimulus_value_max, c.maximum, std::fabs(c.maximum) * 1e-9);
        EXPECT_EQ(text(x.acquire_units), c.currentClamp ? u"V" : u"A");
        EXPECT_EQ(text(x.stimulus_units), c.currentClamp ? u"A" : u"V");
        EXPECT_EQ(x.current_clamp, c.currentClamp);
        EXPECT_EQ(x.voltage_clamp, !c.currentClamp);
        EXPECT_DOUBLE_EQ(x.stimulus_lsb15_min, -15 * p.stimulus_value_lsb);
        EXPECT_DOUBLE_EQ(x.stimulus_lsb15_max, 15 * p.stimulus_value_lsb);
        EXPECT_DOUBLE_EQ(x.trigger_in_debounce_lsb, 1.0 / 255.0);
        EXPECT_EQ(text(x.gain1_name), u"VClamp Gain");
        EXPECT_EQ(text(x.gain2_name), u"IClamp Gain");
        EXPECT_EQ(code, c.currentClamp ? c.userConfig + 2 : (c.userConfig == 1 ? 11 : 10));
        // Nothing of the fill pattern survives: every byte is written.
        velmora_hw_props p2;
        std::memset(&p2, 0x00, sizeof p2);
        build_kovo_props(VELMORA_HW_MODEL_KOVO, 10, c.userConfig, u"4b56", &p2, nullptr);
        EXPECT_EQ(std::memcmp(&p, &p2, sizeof p), 0);
    }
}

// By version: the telegraph flag, the first-stage gain count and the voltage-clamp gain count.
TEST_F(PropsTest, RecordsOfEveryVersion) {
    for (int version = 3; version <= 255; ++version) {
        SCOPED_TRACE(version);
        velmora_hw_props p{};
        velmora_hw_props_ex_01 x{};
        build_kovo_props(VELMORA_HW_MODEL_KOVO, version, 0, u"NA", &p, &x);
        const bool telegraph = version == 5 || version == 6 || (version >= 8 && version <= 16);
        EXPECT_EQ(x.supports_telegraph, telegraph);
        EXPECT_EQ(x.ngains1, version == 10 ? 9 : 5);
        EXPECT_EQ(p.ngains, version == 10 ? 9 : 5);
        EXPECT_EQ(p.nsources, 3);
        // In current clamp the first family (9 to 16) offers the head alone or with the model,
        // and only the x-gain: no feedback gain to select.
        const bool firstFamily = version >= 9 && version <= 16;
        for (const int u : {2, 3, 4}) {
            SCOPED_TRACE(u);
            build_kovo_props(VELMORA_HW_MODEL_KOVO, version, u, u"NA", &p, &x);
            EXPECT_EQ(p.nsources, firstFamily ? 2 : 3);
            EXPECT_EQ(x.ngains1, firstFamily ? 0 : 5);
            EXPECT_EQ(x.ngains2, 5);
            EXPECT_EQ(p.ngains, 5);
        }
    }
}

// "vcmd.range" replaces the stimulus range of every user configuration; reading stops at a
// line it cannot read (the file never hangs a listing) and a degenerate range or step is not
// taken.
TEST_F(PropsTest, TheStimulusRangeFile) {
    struct Case {
        const char* label;
        const char* file;
        double minimum;
        double maximum;
        double lsb;
    };
    const Case cases[] = {
        {"all three", "range\nmin -0.1\nmax 0.1\nlsb 0.0001\n", -0.1, 0.1, 0.0001},
        {"longer keys", "range\nminimum -0.2\nmaxval 0.3\n", -0.2, 0.3, 0.000125},
        {"unknown keys ignored", "range\nfoo 3\nlsb 0.0002\n", -0.255875, 0.256, 0.0002},
        {"stops at a bad number", "range\nmin -0.1\nmax abc\nlsb 0.5\n", -0.1, 0.256, 0.000125},
        {"step not above 0", "range\nlsb 0\n", -0.255875, 0.256, 0.000125},
        {"minimum above maximum", "range\nmin 0.2\nmax 0.1\n", -0.255875, 0.256, 0.000125},
        {"heading only", "range\n", -0.255875, 0.256, 0.000125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile("vcmd.range", c.file);
        for (const int u : {0, 2}) {
            velmora_hw_props p{};
            velmora_hw_props_ex_01 x{};
            build_kovo_props(VELMORA_HW_MODEL_KOVO, 10, u, u"NA", &p, &x);
            if (u == 0) {
                EXPECT_DOUBLE_EQ(p.stimulus_value_min, c.minimum);
                EXPECT_DOUBLE_EQ(p.stimulus_value_max, c.maximum);
                EXPECT_DOUBLE_EQ(p.stimulus_value_lsb, c.lsb);
            }
            EXPECT_DOUBLE_EQ(x.stimulus_lsb15_min, -15 * p.stimulus_value_lsb);
            EXPECT_DOUBLE_EQ(x.stimulus_lsb15_max, 15 * p.stimulus_value_lsb);
        }
    }
    // The same file in current clamp: the file holds for every user configuration.
    writeFile("vcmd.range", "range\nmin -0.1\nmax 0.1\nlsb 0.0001\n");
    velmora_hw_props p{};
    velmora_hw_props_ex_01 x{};
    build_kovo_props(VELMORA_HW_MODEL_KOVO, 3, 3, u"NA", &p, &x);
    EXPECT_DOUBLE_EQ(p.stimulus_value_lsb, 0.0001);
    EXPECT_DOUBLE_EQ(x.stimulus_lsb15_min, -0.0015);
    EXPECT_DOUBLE_EQ(x.stimulus_lsb15_max, 0.0015);
}

// "kovo2_0.cfg": the first word of its second line is the voltage-clamp gain count, when it is
// a count the register table can serve (1 up to the version's gain count).
TEST_F(PropsTest, TheGainCountFile) {
    struct Case {
        const char* file;
        int version10;
        int version3;
    };
    const Case cases[] = {
        {"gains\n4\tx\n", 4, 4},
        {"gains\n9\n", 9, 5},
        {"gains\n0\n", 9, 5},
        {"gains\n-3\n", 9, 5},
        {"gains\n99\n", 9, 5},
        {"gains\n", 9, 5},
        {"gains\nabc\n", 9, 5},
        {"gains\n7abc\n", 7, 5},
        {"gains\n00000000000000000000000000000000004\n", 9, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile("kovo2_0.cfg", c.file);
        velmora_hw_props p{};
        build_kovo_props(VELMORA_HW_MODEL_KOVO, 10, 1, u"NA", &p, nullptr);
        EXPECT_EQ(p.ngains, c.version10);
        build_kovo_props(VELMORA_HW_MODEL_KOVO, 3, 0, u"NA", &p, nullptr);
        EXPECT_EQ(p.ngains, c.version3);
        build_kovo_props(VELMORA_HW_MODEL_KOVO, 10, 2, u"NA", &p, nullptr);
        EXPECT_EQ(p.ngains, 5) << "current clamp keeps 5";
    }
}

// Through the interface on an opened device: user configurations, their refusal, and the
// operations this model answers with fixed results.
TEST_F(PropsTest, UserConfigurationsAndFixedAnswersOfAnOpenedDevice) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    int current = -1;
    ASSERT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 0);

    velmora_hw_props p{};
    ASSERT_EQ(velmora_user_config_get(h, 3, &p), VELMORA_ERR_OK);
    EXPECT_EQ(text(p.user_config_name), u"IClamp (+/-25nA)");
    ASSERT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 0) << "getting a user configuration does not apply it";

    EXPECT_EQ(velmora_user_config_set(h, 7), VELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(velmora_user_config_set(h, -1), VELMORA_ERR_INVALID_CHOICE);
    ASSERT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 0);

    for (const int u : {2, 4, 1, 0}) {
        SCOPED_TRACE(u);
        ASSERT_EQ(velmora_user_config_set(h, u), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
        EXPECT_EQ(current, u);
        velmora_hw_props now{};
        velmora_hw_props_ex_01 ex{};
        ASSERT_EQ(velmora_get_hw_props(h, &now), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_get_hw_props_ex_01(h, &ex), VELMORA_ERR_OK);
        EXPECT_EQ(text(now.user_config_name), text(kUserConfigs[u].name));
        EXPECT_EQ(ex.current_clamp, u >= 2);
    }

    int counts[3] = {-1, -1, -1};
    ASSERT_EQ(velmora_system_monitor_run(h, &counts[0], &counts[1], &counts[2]), VELMORA_ERR_OK);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 0);
    // A run with no result has no record to read.
    velmora_system_monitor_result result;
    std::memset(&result, 0x5A, sizeof result);
    velmora_system_monitor_result untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(velmora_system_monitor_get(h, 0, &result), VELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(std::memcmp(&result, &untouched, sizeof result), 0);

    const char16_t* label = nullptr;
    ASSERT_EQ(velmora_get_slew_label(h, 1, &label), VELMORA_ERR_OK);
    EXPECT_EQ(text(label), u" 0.33uF");
    ASSERT_EQ(velmora_get_slew_label(h, 4, &label), VELMORA_ERR_OK);
    EXPECT_EQ(text(label), u"N/A");
    ASSERT_EQ(velmora_get_slew_label(h, -1, &label), VELMORA_ERR_OK);
    EXPECT_EQ(text(label), u"N/A");
}

// The current-clamp source list of the first family holds two labels, as many as nsources
// offers there: the third index is refused rather than read past the list.
TEST_F(PropsTest, SourceLabelsAreCheckedAgainstTheirList) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const char16_t* label = nullptr;
    ASSERT_EQ(velmora_get_source_label(h, 2, &label), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_get_source_label(h, 3, &label), VELMORA_ERR_INVALID_CHOICE);
    ASSERT_EQ(velmora_user_config_set(h, 2), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_get_source_label(h, 1, &label), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_get_source_label(h, 2, &label), VELMORA_ERR_INVALID_CHOICE);
}

// A saved-state file of the Kovo kind is refused and opens nothing; closing to a file is
// refused as well (nothing could be reopened from it): no file, a reported error, and the
// device stays open and usable.
TEST_F(PropsTest, SavedStateIsRefusedAndNotWritten) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    ErrorLog errors(h);
    EXPECT_EQ(velmora_finalize_to_file(h, "state.bin"), VELMORA_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(std::filesystem::exists("state.bin"));
    EXPECT_EQ(errors.codes(), std::vector<VELMORA_ERRNUM>{VELMORA_ERR_NOT_SUPPORTED});
    EXPECT_EQ(usbsim_is_open("kovo"), 1);
    int current = -1;
    EXPECT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_chan_set_gain(h, 0, 1), VELMORA_ERR_OK) << "the device is still in use";
    close(h);
    EXPECT_EQ(usbsim_is_open("kovo"), 0);
    // A frame of kind 1 with an empty body.
    writeFile("kovo.state", std::string(OrvanecAPI::kStateMagic) + std::string("\x01\x00", 2));
    int h2 = -1;
    EXPECT_EQ(velmora_initialize_from_file(&h2, "kovo.state"), VELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(usbsim_is_open("kovo"), 0);
}

// Indices and pointers the header refuses get their codes on the Kovo too, and nothing is
// written through a refused call: a user configuration outside 0 .. user_config_count - 1 is
// answered with its code unreported; the monitor, which finds nothing to measure, has no
// result of any index, a run needs all three of its counts, and there is no dynamic monitor.
TEST_F(PropsTest, RefusedIndicesAndPointersGetTheirCodes) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    int counts[3] = {-1, -1, -1};
    velmora_hw_props props;
    velmora_system_monitor_result result;
    struct Case {
        const char* what;
        std::function<VELMORA_ERRNUM()> call;
        VELMORA_ERRNUM code;
        bool reported;
    };
    const Case cases[] = {
        {"user configuration -1", [&] { return velmora_user_config_get(h, -1, &props); },
         VELMORA_ERR_INVALID_CHOICE, false},
        {"user configuration 5", [&] { return velmora_user_config_get(h, 5, &props); },
         VELMORA_ERR_INVALID_CHOICE, false},
        {"user configuration INT_MAX", [&] { return velmora_user_config_get(h, INT_MAX, &props); },
         VELMORA_ERR_INVALID_CHOICE, false},
        {"monitor result 0", [&] { return velmora_system_monitor_get(h, 0, &result); },
         VELMORA_ERR_INVALID_CHOICE, true},
        {"monitor result -1", [&] { return velmora_system_monitor_get(h, -1, &result); },
         VELMORA_ERR_INVALID_CHOICE, true},
        {"monitor result INT_MAX", [&] { return velmora_system_monitor_get(h, INT_MAX, &result); },
         VELMORA_ERR_INVALID_CHOICE, true},
        {"monitor run, null count",
         [&] { return velmora_system_monitor_run(h, nullptr, &counts[1], &counts[2]); },
         VELMORA_ERR_RETURN_POINTER_NULL, true},
        {"monitor run, null per controller",
         [&] { return velmora_system_monitor_run(h, &counts[0], nullptr, &counts[2]); },
         VELMORA_ERR_RETURN_POINTER_NULL, true},
        {"monitor run, null per slot",
         [&] { return velmora_system_monitor_run(h, &counts[0], &counts[1], nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true},
        // No device describes or selects a dynamic monitor.
        {"dynamic monitor 0 described",
         [&] { return velmora_system_monitor_dynamic_enumerate_get(h, 0, &result); },
         VELMORA_ERR_NOT_IMPLEMENTED, true},
        {"dynamic monitor 0 selected", [&] { return velmora_system_monitor_dynamic_set(h, 0); },
         VELMORA_ERR_NOT_IMPLEMENTED, true},
    };
    ErrorLog errors(h);
    // Twice: before the first monitor run and after one.
    for (const bool afterRun : {false, true}) {
        if (afterRun) {
            ASSERT_EQ(velmora_system_monitor_run(h, &counts[0], &counts[1], &counts[2]),
                      VELMORA_ERR_OK);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (afterRun ? ", after a run" : ""));
            std::memset(&props, 0x5A, sizeof props);
            std::memset(&result, 0x5A, sizeof result);
            counts[0] = counts[1] = counts[2] = -7;
            const velmora_hw_props propsBefore = props;
            const velmora_system_monitor_result resultBefore = result;
            errors.clear();
            EXPECT_EQ(c.call(), c.code);
            EXPECT_EQ(errors.codes(), c.reported ? std::vector<VELMORA_ERRNUM>{c.code}
                                                 : std::vector<VELMORA_ERRNUM>{});
            EXPECT_EQ(std::memcmp(&props, &propsBefore, sizeof props), 0);
            EXPECT_EQ(std::memcmp(&result, &resultBefore, sizeof result), 0);
            EXPECT_EQ(counts[0], -7);
            EXPECT_EQ(counts[1], -7);
            EXPECT_EQ(counts[2], -7);
        }
    }
    // The indices that stay valid still answer.
    ASSERT_EQ(velmora_user_config_get(h, 4, &props), VELMORA_ERR_OK);
    EXPECT_EQ(text(props.user_config_name), u"IClamp (+/-25nA)");
}

// A user configuration is not changed under a running acquisition: the change is refused with
// VELMORA_ERR_DEVICE_CONTENTION, reported, and the device keeps its configuration, its
// description and its run; once the acquisition is stopped the same change goes through.
TEST_F(PropsTest, AUserConfigurationChangeIsRefusedDuringAnAcquisition) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    velmora_hw_props before{};
    ASSERT_EQ(velmora_get_hw_props(h, &before), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, true, false), VELMORA_ERR_OK);
    // Every packet of the start has arrived once the device converts.
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }, 20000));
    const int packets = usbsim_kovo_packet_count("kovo");
    {
        ErrorLog errors(h);
        EXPECT_EQ(velmora_user_config_set(h, 2), VELMORA_ERR_DEVICE_CONTENTION);
        EXPECT_EQ(errors.codes(), std::vector<VELMORA_ERRNUM>{VELMORA_ERR_DEVICE_CONTENTION});
    }
    int current = -1;
    ASSERT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 0);
    velmora_hw_props after{};
    ASSERT_EQ(velmora_get_hw_props(h, &after), VELMORA_ERR_OK);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
    // The run goes on.
    std::vector<short> chunk(1000);
    unsigned actual = 0;
    unsigned long long first = 0;
    bool last = false;
    ASSERT_EQ(velmora_acquire_read_i(h, 0, 1000, chunk.data(), &actual, &first, &last),
              VELMORA_ERR_OK);
    EXPECT_EQ(actual, 1000U);
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo"), 2);

    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    // Nothing of the change reached the device: a change always writes AD_ADDR, and what was
    // queued before the stop has arrived once the device acknowledged it.
    const std::vector<AmpWrite> sent = ampWrites("kovo", packets);
    EXPECT_EQ(
        std::count_if(sent.begin(), sent.end(), [](const AmpWrite& w) { return w.address == 11; }),
        0);
    EXPECT_EQ(velmora_user_config_set(h, 2), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 2);
}

} // namespace
} // namespace kovo_device_test
