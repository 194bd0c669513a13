// The exports of the automatic procedures on a test device that records what reaches it: every
// refusal with its code, report and location line (a negative stimulus and a null pointer are
// decided before the handle), and what each export passes to the device.
#include "export_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora_test;

namespace {

// Drives the velmora_auto functions of the C interface through a handle, against a device that
// does no real work. A call is either refused in the export or reaches an override of AutoDevice,
// which for nearly all procedures writes its name and arguments as one line of text into the
// inherited list calls and gives a set answer. The tests compare that list as a whole and in
// order, so it has to be emptied between calls whose entries must not mix. The fixture opens a
// device for each test, so a result code or failure switch set in one test does not reach the
// next.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// NaN fails every ordered comparison, so a check written as "below or above a limit" lets it
// through, and an infinity passes a plain greater-than-zero test. The refusal rows feed both kinds
// of number for that reason.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A test device that records the procedures the exports reach and answers the getters.
class AutoDevice : public TestDevice {
public:
    using TestDevice::TestDevice;

    // The entry holds the arguments in the order they are given to log, so a level of 0.0 on
    // stimulus 2 becomes "autoOffset 0 2".
    void autoOffset(double jpDelta, int stimulus) override { log("autoOffset", jpDelta, stimulus); }
    // Stands between the two autoCalibrate calls of one velmora_auto_calibrate. For stimulus 2 the
    // expected list is "autoCalibrate 0 2", "autoCalibrateHook 1 2", "autoCalibrate 1 2", so the
    // entry made here pins the order.
    void autoCalibrateHook(bool enable, int stimulus) override {
        log("autoCalibrateHook", enable, stimulus);
    }
    void autoCalibrate(bool enable, int stimulus) override {
        // Logged ahead of the throw, so that the failing call still appears in the list
        // DeviceCodes compares.
        log("autoCalibrate", enable, stimulus);
        // Only the enabling call fails. The export calls with enable false first, and a throw
        // there would end the sequence before the hook was reached.
        if (calibrateFails && enable) {
            // The failure is the bare code thrown as an exception; the test expects the export to
            // turn it into its return value and one report.
            throw VELMORA_ERR_DEVICE_CONTENTION;
        }
    }
    // The stimulus matters only when enable is true: 3 is then refused in the export, while
    // switching off with stimulus 99 arrives here as "autoScale 0 99".
    void autoScale(bool enable, int stimulus) override { log("autoScale", enable, stimulus); }
    void autoScaleEnable(bool enable) override { log("autoScaleEnable", enable); }
    // Leaves no entry, like autoCalibrateEnableGet, so the rows of both getters expect an empty
    // list and the answer shows only in the caller's flag.
    bool autoScaleEnableGet() override { return true; }
    void autoCalibrateEnable(bool enable) override { log("autoCalibrateEnable", enable); }
    bool autoCalibrateEnableGet() override { return true; }
    // A signed offset travels through an unsigned here. With a 32-bit int, -17 is stored as
    // 4294967279, and the test reads it as -17 again from the int it gave to the export.
    void autoCalibrateGet(int channel, unsigned* value) override {
        log("autoCalibrateGet", channel);
        *value = static_cast<unsigned>(-17);
    }
    void autoCalibrateSet(int channel, int value) override {
        log("autoCalibrateSet", channel, value);
    }
    // The reserved flag is logged with the rest so that its value can be seen: it is the sixth
    // value of the entry, and the forwarding row passes true for it yet expects 0.
    void autoCompensate(double vHold, double tHold, double vStep, double tStep, bool useLeak,
                        bool reserved, bool useCfast, bool useCslowA, bool useCslowB,
                        bool useCslowC, bool useCslowD, bool updateArtifact, double tuning,
                        int iterations, int stimulus) override {
        log("autoCompensate", vHold, tHold, vStep, tStep, useLeak, reserved, useCfast, useCslowA,
            useCslowB, useCslowC, useCslowD, updateArtifact, tuning, iterations, stimulus);
    }
    using Hardware::autoCompensate;
    VELMORA_ERRNUM autoArtifactUpdate(double vHold, double tHold, double vStep, double tStep,
                                      int iterations, int stimulus) override {
        log("autoArtifactUpdate", vHold, tHold, vStep, tStep, iterations, stimulus);
        return artifactUpdateResult;
    }
    void autoArtifactEnable(bool enable, int stimulus) override {
        log("autoArtifactEnable", enable, stimulus);
    }
    // The answer is the same whatever the channel, so the entry, not the result, tells which
    // channel the export asked for.
    double autoArtifactGetCapacitance(int channel) override {
        log("autoArtifactGetCapacitance", channel);
        return 2.5e-12;
    }
    int autoArtifactGetSize(int channel) override {
        log("autoArtifactGetSize", channel);
        return 42;
    }
    // Nothing is written through the data pointer. Only the channel and the caller's maximum are
    // recorded, and a size of 3 is handed back.
    void autoArtifactGet(int channel, double*, int maximumSize, int* actualSize) override {
        log("autoArtifactGet", channel, maximumSize);
        *actualSize = 3;
    }
    // The pointer stays out of the entry because a printed address would change from run to run
    // and could not be compared with a fixed string.
    void autoArtifactSet(int channel, const double*, int size) override {
        log("autoArtifactSet", channel, size);
    }
    // Channel 0x8000 gets as far as the device and is logged in decimal, as 32768, whereas
    // velmora_auto_calibrate_set refuses the same number as an invalid channel.
    void autoCompOffsetAdjustModeSet(int channel, int mode) override {
        log("autoCompOffsetAdjustModeSet", channel, mode);
    }
    int autoCompOffsetAdjustModeGet(int channel) override {
        log("autoCompOffsetAdjustModeGet", channel);
        return 3;
    }
    // A negative fraction such as -3.5 does reach the device; NaN is refused in the export and
    // leaves no entry.
    VELMORA_ERRNUM autoArtifactDecayStart(double fraction) override {
        log("autoArtifactDecayStart", fraction);
        return decayResult;
    }
    // The export answers VELMORA_ERR_NOT_IMPLEMENTED even for a good handle, so an entry made here
    // would fail the empty-list check at the end of Refusals.
    void autoFrequencyBoostFilter(int width, int stimulus) override {
        log("autoFrequencyBoostFilter", width, stimulus);
    }

    // Both result codes start as VELMORA_ERR_OK so that the forwarding rows see success;
    // DeviceCodes sets them before its calls.
    VELMORA_ERRNUM artifactUpdateResult = VELMORA_ERR_OK;
    VELMORA_ERRNUM decayResult = VELMORA_ERR_OK;
    bool calibrateFails = false;

private:
    // Takes any mix of streamable arguments. The fold over the comma operator works from left to
    // right, writing a space and then the value. The stream keeps its default format, so a bool
    // prints as 0 or 1, 0.0 as 0 and -0.07 as -0.07, with at most six significant digits. The
    // expected strings of the tests depend on this format.
    template <class... T>
    void log(const char* name, const T&... values) {
        std::ostringstream text;
        text << name;
        ((text << ' ' << values), ...);
        calls.push_back(text.str());
    }
};

class AutoExports : public ExportTest {
protected:
    void SetUp() override {
        ExportTest::SetUp();
        // Channels 0 to 3 and stimuli 0 to 2 are valid, which makes channel 4 and stimulus 3 in
        // the rows the first indexes past the end. Changing the shape means changing those rows.
        device = &open<AutoDevice>(DeviceShape{.channels = 4, .stimuli = 3});
        // Stimuli of 64 segments: the compensation takes up to 32 hold-and-step pairs.
        device->hwProps.max_stimulus_segments = 64;
        // The calls go through this handle as a client's would; the device pointer serves to set
        // answers and read the entries.
        h = device->handle;
    }
    // Set by SetUp and not deleted here.
    AutoDevice* device = nullptr;
    int h = -1;
};

// Every refusal of the exports' own: stimulus indexes (negative ones before the handle), null
// pointers (before the handle), channels, and numbers that are not finite or out of range;
// the handle check of the others; and the frequency boost filter, which is never available.
TEST_F(AutoExports, Refusals) {
    // A row that joins this handle to a second fault expects the code of the check that runs
    // first. The number of stimuli belongs to the device, so with this handle stimulus 2 ends in
    // VELMORA_ERR_BAD_HANDLE, while -1 is wrong for any device.
    const int bad = kBadHandle;
    const auto five = VELMORA_ERR_INVALID_STIMULUS;
    const auto range = VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    const auto chan = VELMORA_ERR_INVALID_CHANNEL;
    // Rows that expect this code carry 0 in the line column, as the two boost filter rows do; the
    // rows for an export's own argument checks carry the line of that check.
    const auto handle = VELMORA_ERR_BAD_HANDLE;
    double data[4] = {};
    int size = 0;
    // Null pointers have two codes: the two getters that return a bool like this one expect
    // VELMORA_ERR_ARGUMENT_POINTER_NULL, the other four null rows VELMORA_ERR_RETURN_POINTER_NULL.
    bool flag = false;
    int mode = 0;
    double capacitance = 0.0;
    // Fixes the eight flags, so that a row can spoil one number and keep the others valid. An
    // iteration is a hold and a step, two segments: 32 iterations fill the 64 segments the fixture
    // allows, and 33 need 66. INT_MAX stands for a count that no longer fits an int once doubled.
    const auto comp = [](int hh, double vHold, double tHold, double vStep, double tStep,
                         double tuning, int iterations, int stimulus) {
        return velmora_auto_comp(hh, vHold, tHold, vStep, tStep, true, true, true, false, false,
                                 false, false, false, tuning, iterations, stimulus);
    };
    // The artifact update takes neither flags nor tuning. Its rows refuse 0, 1001 and INT_MAX
    // iterations, while 5 iterations pass in ForwardToTheDevice.
    const auto update = [](int hh, double vHold, double tHold, double vStep, double tStep,
                           int iterations, int stimulus) {
        return velmora_auto_artifact_update(hh, vHold, tHold, vStep, tStep, iterations, stimulus);
    };
    // clang-format off
    const std::vector<CheckRow> rows = {
        {"boost filter", [&] { return velmora_auto_frequency_boost_filter(h, 3, 0); }, VELMORA_ERR_NOT_IMPLEMENTED, 0, "velmora_auto_frequency_boost_filter", false},
        {"boost filter, bad handle", [&] { return velmora_auto_frequency_boost_filter(bad, 3, 0); }, VELMORA_ERR_NOT_IMPLEMENTED, 0, "velmora_auto_frequency_boost_filter", true},

        {"offset, stimulus -1, bad handle", [&] { return velmora_auto_offset(bad, 0, -1); }, five, 2568, "velmora_auto_offset", true},
        {"offset, stimulus 3", [&] { return velmora_auto_offset(h, 0, 3); }, five, 2568, "velmora_auto_offset", false},
        {"offset, stimulus 2, bad handle", [&] { return velmora_auto_offset(bad, 0, 2); }, handle, 0, "velmora_auto_offset", true},
        {"offset, NaN", [&] { return velmora_auto_offset(h, kNaN, 0); }, range, 2569, "velmora_auto_offset", false},
        {"offset, infinite", [&] { return velmora_auto_offset(h, -kInf, 0); }, range, 2569, "velmora_auto_offset", false},

        {"comp, stimulus -1, bad handle", [&] { return comp(bad, 0, 0.1, 0.01, 0.1, 0, 1, -1); }, five, 2647, "velmora_auto_comp", true},
        {"comp, stimulus 3", [&] { return comp(h, 0, 0.1, 0.01, 0.1, 0, 1, 3); }, five, 2647, "velmora_auto_comp", false},
        {"comp, no iterations", [&] { return comp(h, 0, 0.1, 0.01, 0.1, 0, 0, 0); }, range, 2648, "velmora_auto_comp", false},
        {"comp, 33 pairs, 66 segments", [&] { return comp(h, 0, 0.1, 0.01, 0.1, 0, 33, 0); }, range, 2648, "velmora_auto_comp", false},
        {"comp, 1001 iterations", [&] { return comp(h, 0, 0.1, 0.01, 0.1, 0, 1001, 0); }, range, 2648, "velmora_auto_comp", false},
        {"comp, INT_MAX iterations", [&] { return comp(h, 0, 0.1, 0.01, 0.1, 0, INT_MAX, 0); }, range, 2648, "velmora_auto_comp", false},
        {"comp, no step", [&] { return comp(h, 0, 0.1, 0.0, 0.1, 0, 1, 0); }, range, 2648, "velmora_auto_comp", false},
        {"comp, no step time", [&] { return comp(h, 0, 0.1, 0.01, 0.0, 0, 1, 0); }, range, 2648, "velmora_auto_comp", false},
        {"comp, negative hold time", [&] { return comp(h, 0, -0.1, 0.01, 0.1, 0, 1, 0); }, range, 2648, "velmora_auto_comp", false},
        {"comp, NaN level", [&] { return comp(h, kNaN, 0.1, 0.01, 0.1, 0, 1, 0); }, range, 2648, "velmora_auto_comp", false},
        {"comp, NaN tuning", [&] { return comp(h, 0, 0.1, 0.01, 0.1, kNaN, 1, 0); }, range, 2648, "velmora_auto_comp", false},

        {"update, stimulus -1, bad handle", [&] { return update(bad, 0, 0.1, 0.01, 0.1, 1, -1); }, five, 2693, "velmora_auto_artifact_update", true},
        {"update, stimulus 3", [&] { return update(h, 0, 0.1, 0.01, 0.1, 1, 3); }, five, 2693, "velmora_auto_artifact_update", false},
        {"update, no iterations", [&] { return update(h, 0, 0.1, 0.01, 0.1, 0, 0); }, range, 2694, "velmora_auto_artifact_update", false},
        {"update, 1001 iterations", [&] { return update(h, 0, 0.1, 0.01, 0.1, 1001, 0); }, range, 2694, "velmora_auto_artifact_update", false},
        {"update, INT_MAX iterations", [&] { return update(h, 0, 0.1, 0.01, 0.1, INT_MAX, 0); }, range, 2694, "velmora_auto_artifact_update", false},
        {"update, no step", [&] { return update(h, 0, 0.1, 0.0, 0.1, 1, 0); }, range, 2694, "velmora_auto_artifact_update", false},
        {"update, infinite step time", [&] { return update(h, 0, 0.1, 0.01, kInf, 1, 0); }, range, 2694, "velmora_auto_artifact_update", false},

        {"artifact enable, stimulus -1, bad handle", [&] { return velmora_auto_artifact_enable(bad, true, -1); }, five, 2836, "velmora_auto_artifact_enable", true},
        {"artifact enable, stimulus 3", [&] { return velmora_auto_artifact_enable(h, true, 3); }, five, 2836, "velmora_auto_artifact_enable", false},
        {"calibrate, stimulus -1, bad handle", [&] { return velmora_auto_calibrate(bad, true, -1); }, five, 2771, "velmora_auto_calibrate", true},
        {"calibrate, stimulus 3", [&] { return velmora_auto_calibrate(h, true, 3); }, five, 2771, "velmora_auto_calibrate", false},
        {"calibrate, bad handle", [&] { return velmora_auto_calibrate(bad, true, 0); }, handle, 0, "velmora_auto_calibrate", true},
        {"scale, stimulus 3", [&] { return velmora_auto_scale(h, true, 3); }, five, 2460, "velmora_auto_scale", false},
        {"scale, stimulus -1, bad handle", [&] { return velmora_auto_scale(bad, true, -1); }, five, 2460, "velmora_auto_scale", true},
        {"scale off, bad handle", [&] { return velmora_auto_scale(bad, false, -1); }, handle, 0, "velmora_auto_scale", true},

        {"artifact size, null, bad handle", [&] { return velmora_auto_artifact_get_size(bad, 0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL, 2747, "velmora_auto_artifact_get_size", true},
        {"calibrate get, null, bad handle", [&] { return velmora_auto_calibrate_get(bad, 0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL, 2537, "velmora_auto_calibrate_get", true},
        {"scale enable get, null, bad handle", [&] { return velmora_auto_scale_enable_get(bad, nullptr); }, VELMORA_ERR_ARGUMENT_POINTER_NULL, 2477, "velmora_auto_scale_enable_get", true},
        {"calibrate enable get, null, bad handle", [&] { return velmora_auto_calibrate_enable_get(bad, nullptr); }, VELMORA_ERR_ARGUMENT_POINTER_NULL, 2786, "velmora_auto_calibrate_enable_get", true},
        {"adjust mode get, null, bad handle", [&] { return velmora_auto_comp_offset_adjust_mode_get(bad, 0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL, 2803, "velmora_auto_comp_offset_adjust_mode_get", true},
        {"capacitance, null, bad handle", [&] { return velmora_auto_artifact_get_capacitance(bad, 0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL, 2851, "velmora_auto_artifact_get_capacitance", true},

        {"calibrate get, channel 4", [&] { return velmora_auto_calibrate_get(h, 4, &size); }, chan, 2539, "velmora_auto_calibrate_get", false},
        {"calibrate get, channel -1", [&] { return velmora_auto_calibrate_get(h, -1, &size); }, chan, 2539, "velmora_auto_calibrate_get", false},
        {"calibrate set, channel 0x8000", [&] { return velmora_auto_calibrate_set(h, 0x8000, 1); }, chan, 2556, "velmora_auto_calibrate_set", false},
        {"artifact set, channel 4", [&] { return velmora_auto_artifact_set(h, 4, data, 4); }, chan, 2712, "velmora_auto_artifact_set", false},
        {"artifact get, channel -1", [&] { return velmora_auto_artifact_get(h, -1, data, 4, &size); }, chan, 2728, "velmora_auto_artifact_get", false},
        {"artifact size, channel 4", [&] { return velmora_auto_artifact_get_size(h, 4, &size); }, chan, 2749, "velmora_auto_artifact_get_size", false},
        {"capacitance, channel 4", [&] { return velmora_auto_artifact_get_capacitance(h, 4, &capacitance); }, chan, 2853, "velmora_auto_artifact_get_capacitance", false},

        {"decay start, NaN", [&] { return velmora_auto_artifact_decay_start(h, kNaN); }, range, 2819, "velmora_auto_artifact_decay_start", false},
        {"decay start, bad handle", [&] { return velmora_auto_artifact_decay_start(bad, 0.5); }, handle, 0, "velmora_auto_artifact_decay_start", true},
        {"scale enable, bad handle", [&] { return velmora_auto_scale_enable(bad, true); }, handle, 0, "velmora_auto_scale_enable", true},
        {"calibrate enable, bad handle", [&] { return velmora_auto_calibrate_enable(bad, true); }, handle, 0, "velmora_auto_calibrate_enable", true},
        {"adjust mode set, bad handle", [&] { return velmora_auto_comp_offset_adjust_mode_set(bad, 0, 2); }, handle, 0, "velmora_auto_comp_offset_adjust_mode_set", true},
        {"adjust mode get, bad handle", [&] { return velmora_auto_comp_offset_adjust_mode_get(bad, 0, &mode); }, handle, 0, "velmora_auto_comp_offset_adjust_mode_get", true},
        {"scale enable get, bad handle", [&] { return velmora_auto_scale_enable_get(bad, &flag); }, handle, 0, "velmora_auto_scale_enable_get", true},
    };
    // clang-format on
    check_rows(rows);
    // Checked once for all rows: a refused call that still reached a logging override would have
    // left its entry, and the message prints the list to show which one.
    EXPECT_TRUE(device->calls.empty()) << ::testing::PrintToString(device->calls);
}

// What each export passes to the device and hands back.
TEST_F(AutoExports, ForwardToTheDevice) {
    double data[4] = {};
    // The lambdas of the rows capture these variables by reference and the results are read after
    // the loop, so they are declared outside it.
    int size = 0;
    int offset = 0;
    bool flag = false;
    int mode = 0;
    double capacitance = 0.0;
    struct Row {
        const char* what;
        std::function<VELMORA_ERRNUM()> call;
        // The complete list the call must leave, in order; an empty one means that no entry may
        // appear.
        std::vector<std::string> calls;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"offset", [&] { return velmora_auto_offset(h, 0.0, 2); }, {"autoOffset 0 2"}},
        {"comp: the spare flag never reaches the device",
         [&] { return velmora_auto_comp(h, -0.07, 0.1, 0.01, 0.2, true, true, false, true, false, true, false, true, 0.5, 3, 1); },
         {"autoCompensate -0.07 0.1 0.01 0.2 1 0 0 1 0 1 0 1 0.5 3 1"}},
        {"comp, 32 pairs", [&] { return velmora_auto_comp(h, 0.0, 0.1, 0.01, 0.1, false, false, false, false, false, false, false, false, 0.0, 32, 0); },
         {"autoCompensate 0 0.1 0.01 0.1 0 0 0 0 0 0 0 0 0 32 0"}},
        {"artifact update", [&] { return velmora_auto_artifact_update(h, -0.07, 0.1, 0.01, 0.2, 5, 2); }, {"autoArtifactUpdate -0.07 0.1 0.01 0.2 5 2"}},
        {"artifact enable", [&] { return velmora_auto_artifact_enable(h, true, 1); }, {"autoArtifactEnable 1 1"}},
        {"artifact set", [&] { return velmora_auto_artifact_set(h, 3, data, 4); }, {"autoArtifactSet 3 4"}},
        {"artifact get", [&] { return velmora_auto_artifact_get(h, 2, data, 4, &size); }, {"autoArtifactGet 2 4"}},
        {"artifact size", [&] { return velmora_auto_artifact_get_size(h, 1, &size); }, {"autoArtifactGetSize 1"}},
        {"capacitance", [&] { return velmora_auto_artifact_get_capacitance(h, 1, &capacitance); }, {"autoArtifactGetCapacitance 1"}},
        {"decay start", [&] { return velmora_auto_artifact_decay_start(h, -3.5); }, {"autoArtifactDecayStart -3.5"}},
        {"calibrate off first, then the hook", [&] { return velmora_auto_calibrate(h, true, 2); }, {"autoCalibrate 0 2", "autoCalibrateHook 1 2", "autoCalibrate 1 2"}},
        {"calibrate enable", [&] { return velmora_auto_calibrate_enable(h, false); }, {"autoCalibrateEnable 0"}},
        {"calibrate enable get", [&] { return velmora_auto_calibrate_enable_get(h, &flag); }, {}},
        {"calibrate set", [&] { return velmora_auto_calibrate_set(h, 3, -5); }, {"autoCalibrateSet 3 -5"}},
        {"calibrate get", [&] { return velmora_auto_calibrate_get(h, 0, &offset); }, {"autoCalibrateGet 0"}},
        {"scale", [&] { return velmora_auto_scale(h, true, 2); }, {"autoScale 1 2"}},
        {"scale off, any stimulus", [&] { return velmora_auto_scale(h, false, 99); }, {"autoScale 0 99"}},
        {"scale enable", [&] { return velmora_auto_scale_enable(h, true); }, {"autoScaleEnable 1"}},
        {"scale enable get", [&] { return velmora_auto_scale_enable_get(h, &flag); }, {}},
        {"adjust mode set, every channel", [&] { return velmora_auto_comp_offset_adjust_mode_set(h, 0x8000, 7); }, {"autoCompOffsetAdjustModeSet 32768 7"}},
        {"adjust mode get", [&] { return velmora_auto_comp_offset_adjust_mode_get(h, 2, &mode); }, {"autoCompOffsetAdjustModeGet 2"}},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The assertions in this loop are the same lines for every row, so a failure needs the
        // row's name to be traced.
        SCOPED_TRACE(row.what);
        // Each row is compared with the whole list, so entries of the row before would make it
        // fail.
        device->calls.clear();
        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, VELMORA_ERR_OK);
        EXPECT_TRUE(o.reports.empty());
        EXPECT_EQ(device->calls, row.calls);
    }
    // The artifact get and artifact size rows share this variable. The size row comes later, so
    // the 42 of autoArtifactGetSize is what remains; swapping the two rows would change the value
    // found here.
    EXPECT_EQ(size, 42);
    EXPECT_EQ(offset, -17);
    EXPECT_TRUE(flag);
    EXPECT_EQ(mode, 3);
    // The comparison allows a few units in the last place and so scales with the value. A fixed
    // tolerance such as 1e-9 would also accept 0 for a number as small as 2.5e-12.
    EXPECT_DOUBLE_EQ(capacitance, 2.5e-12);
}

// The codes a device answers with: the artifact update's code comes back unreported, the decay
// start's is reported with the export's location line, and a failed calibration ends the
// sequence at once.
TEST_F(AutoExports, DeviceCodes) {
    // The arguments of the call below pass the export's own checks, so this code can only have
    // come from the device.
    device->artifactUpdateResult = VELMORA_ERR_INVALID_CHOICE;
    Outcome o =
        outcome_of([&] { return velmora_auto_artifact_update(h, 0, 0.1, 0.01, 0.1, 1, 0); });
    EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHOICE);
    EXPECT_TRUE(o.reports.empty());

    device->decayResult = VELMORA_ERR_INVALID_CHOICE;
    o = outcome_of([&] { return velmora_auto_artifact_decay_start(h, 0.5); });
    EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHOICE);
    // Comparing the whole vector asks for exactly one report, so a code reported twice would fail
    // as well.
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INVALID_CHOICE});
    EXPECT_TRUE(o.has_location(2822, "velmora_auto_artifact_decay_start"));

    device->calibrateFails = true;
    // The update and decay calls above have left their entries, which would otherwise stand before
    // the calibration's three.
    device->calls.clear();
    o = outcome_of([&] { return velmora_auto_calibrate(h, true, 0); });
    EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_DEVICE_CONTENTION});
    // The last entry is the call that threw, and nothing follows it: the export makes no further
    // device call that would be logged, such as switching the calibration off again.
    EXPECT_EQ(device->calls, (std::vector<std::string>{"autoCalibrate 0 0", "autoCalibrateHook 1 0",
                                                       "autoCalibrate 1 0"}));
}

} // namespace
