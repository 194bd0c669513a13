// Procedures that meet another call of the same program, through the C interface on simulated
// FPGA modules: a second procedure on the device is refused with VELMORA_ERR_DEVICE_CONTENTION
// and changes nothing, the one that runs completes and gives the caller's stimulus and holding
// level back exactly; a caller's start made while a procedure is about to start its own sweep
// is refused, and no run of the caller's ends without its stop; a sweep joins the caller's run
// only where it can be found in it and measured there; in a current-clamp user
// configuration the procedures refuse levels the stimulus cannot play before anything is sent,
// as arguments also while another thread's procedure runs.
// A gate on the procedures' own acquisition starts (start_gate.h) holds a procedure where the
// other call must meet it, so that every case meets the same interleaving on every run.
#include "fpga_acquisition_support.h"
#include "start_gate.h"

#include "api/orvane3000api.h"
#include "stimulus/stimulus_units.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fpga_acquisition_test;

velmora_stimulus_segment level(double volts, double seconds) {
    return {VELMORA_STIMULUS_SEGMENT_SET, volts, 0.0, seconds, 0.0, 0};
}

// The device of a module whose internal acquisition starts pass the gate first.
using GatedStart = procedures_test::Gated<HardwareOpalKelly>;

// Stimulus 0 and its holding level as the caller and the module have them.
struct CallerStimulus {
    std::vector<velmora_stimulus_segment> segments;
    int deltas = 0;
    int repeats = 0;
    double hold = 0.0;
    int deviceHold = -1;
};

class Contention : public SimFixture, public ::testing::WithParamInterface<ModuleCase> {
protected:
    // Opens the module with the gate; every channel follows stimulus 0 on the head input, and
    // stimulus 0 holds the caller's +5 mV for 30 ms, -5 mV for 40 ms, three times, at 2 mV.
    bool open() {
        if (!d.open(GetParam().serial, [this](const std::string& serial, int h) {
                gated = new GatedStart(serial, h, false);
                return gated;
            })) {
            return false;
        }
        EXPECT_EQ(SIM(fpsim_set_data_mode)(d.serial.c_str(), FPSIM_DATA_CELL), FPSIM_OK);
        for (int c = 0; c < d.device->hwProps.nchans; ++c) {
            EXPECT_EQ(velmora_chan_set_stimulus(d.h, c, 0), VELMORA_ERR_OK);
            static_cast<void>(velmora_chan_set_source(d.h, c, 1));
        }
        const velmora_stimulus_segment own[] = {level(0.005, 0.03), level(-0.005, 0.04)};
        EXPECT_EQ(velmora_stimulus_set(d.h, own, 2, 1, 3, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_stimulus_set_hold(d.h, 0.002, 0), VELMORA_ERR_OK);
        return !::testing::Test::HasFailure();
    }

    CallerStimulus stimulus0() {
        CallerStimulus s;
        s.segments.resize(32);
        int count = 0;
        EXPECT_EQ(
            velmora_stimulus_get(d.h, s.segments.data(), 32, &count, &s.deltas, &s.repeats, 0),
            VELMORA_ERR_OK);
        s.segments.resize(static_cast<std::size_t>(std::max(count, 0)));
        s.hold = d.device->getStimulusHold(0);
        EXPECT_EQ(
            SIM(fpsim_hold_get)(d.serial.c_str(), stimulusSlot(GetParam().model, 0), &s.deviceHold),
            FPSIM_OK);
        return s;
    }

    static void expectSame(const CallerStimulus& a, const CallerStimulus& b) {
        ASSERT_EQ(a.segments.size(), b.segments.size()) << "segments of stimulus 0";
        for (std::size_t i = 0; i < a.segments.size(); ++i) {
            EXPECT_EQ(a.segments[i].value, b.segments[i].value) << "segment " << i;
            EXPECT_EQ(a.segments[i].duration, b.segments[i].duration) << "segment " << i;
        }
        EXPECT_EQ(a.deltas, b.deltas);
        EXPECT_EQ(a.repeats, b.repeats);
        EXPECT_EQ(a.hold, b.hold);
        EXPECT_EQ(a.deviceHold, b.deviceHold);
    }

    OpenDevice d;
    GatedStart* gated = nullptr;
};

// ---- A second procedure ------------------------------------------------------------------------

using SecondProcedure = Contention;

// One thread's artifact capture stands at its first sweep's start; the other thread's artifact
// capture and offset nulling on the same stimulus are refused with 12. Should a refused call get
// as far as a sweep, it waits there until the first capture has returned, which is when a call
// that had changed stimulus 0 would put back what it found. The capture completes, and the
// caller's stimulus and holding level are exactly as the caller set them.
TEST_P(SecondProcedure, IsRefusedAndChangesNothing) {
    ASSERT_TRUE(open());
    const CallerStimulus before = stimulus0();
    ASSERT_EQ(before.segments.size(), 2U);
    ASSERT_EQ(velmora_auto_calibrate_enable(d.h, true), VELMORA_ERR_OK);

    std::atomic<bool> firstReturned{false};
    gated->gate.onLaterStart([&] {
        gated->gate.open();
        static_cast<void>(velmora_test::eventually([&] { return firstReturned.load(); }));
    });
    VELMORA_ERRNUM first = VELMORA_ERR_INTERNAL;
    std::thread capture([&] {
        first = velmora_auto_artifact_update(d.h, 0.0, 0.005, 0.01, 0.005, 1, 0);
        firstReturned.store(true);
    });
    ASSERT_TRUE(gated->gate.waitHeld());

    const VELMORA_ERRNUM secondCapture =
        velmora_auto_artifact_update(d.h, 0.0, 0.005, 0.01, 0.005, 1, 0);
    const VELMORA_ERRNUM nulling = velmora_auto_offset(d.h, 0.0, 0);
    // The ADC-offset calibration first switches the calibration off, but only once it holds
    // the device.
    const VELMORA_ERRNUM calibration = velmora_auto_calibrate(d.h, true, 0);
    bool calibrationOn = false;
    EXPECT_EQ(velmora_auto_calibrate_enable_get(d.h, &calibrationOn), VELMORA_ERR_OK);
    gated->gate.open();
    capture.join();

    EXPECT_EQ(secondCapture, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(nulling, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(calibration, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(calibrationOn) << "a refused calibration switched the calibration off";
    EXPECT_EQ(first, VELMORA_ERR_OK);
    EXPECT_EQ(gated->gate.starts(), 1) << "a refused procedure ran a sweep";
    expectSame(before, stimulus0());
}

// ---- The caller's start -----------------------------------------------------------------------

using CallersStart = Contention;

// A procedure on an idle module has decided to run its sweep as its own acquisition and stands
// before starting it when the caller starts a continuous run: the caller's start is refused
// with 12 (the procedure did not join, so its own run would otherwise end the caller's). Had the
// start been taken, the caller's run would have to be still running after the procedure.
TEST_P(CallersStart, IsRefusedWhileAProcedureStartsItsOwnRun) {
    ASSERT_TRUE(open());
    VELMORA_ERRNUM capture = VELMORA_ERR_INTERNAL;
    std::thread procedure(
        [&] { capture = velmora_auto_artifact_update(d.h, 0.0, 0.005, 0.01, 0.005, 1, 0); });
    ASSERT_TRUE(gated->gate.waitHeld());

    const VELMORA_ERRNUM start = velmora_acquire_start(d.h, 1, true, false, false, false);
    gated->gate.open();
    procedure.join();

    EXPECT_EQ(start, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(capture, VELMORA_ERR_OK);
    if (start == VELMORA_ERR_OK) {
        EXPECT_TRUE(d.device->isAcquiring()) << "the caller's run ended without its stop";
    } else {
        EXPECT_FALSE(d.device->isAcquiring());
    }
    EXPECT_EQ(velmora_acquire_stop(d.h), VELMORA_ERR_OK);
}

// Skiv: the sweep starts its stimulus, then the acquisition; Castra: the acquisition starts the
// stimulus.
const ModuleCase kGatedModules[] = {
    {"SIMSKIV003", VELMORA_HW_MODEL_SKIV},
    {"SIMCASTRA2", VELMORA_HW_MODEL_CASTRA},
};

INSTANTIATE_TEST_SUITE_P(Models, SecondProcedure, ::testing::ValuesIn(kGatedModules), caseName);
INSTANTIATE_TEST_SUITE_P(Models, CallersStart, ::testing::ValuesIn(kGatedModules), caseName);

// ---- Which running acquisition a sweep joins ---------------------------------------------------

// A sweep decides when it starts whether it joins the caller's running acquisition. It joins a
// continuous one, except on a module whose stream does not show where a stimulus started inside
// a run (the Orvane), and except while the procedure asked for runs of its own (the Lorimel's
// scale calibration, which a caller's run would falsify): a caller's run started after the
// procedure's entry then refuses the sweep rather than being joined.
using OrvanecAPI::Hardware;

struct JoinCase {
    const char* serial;
    bool ownRunsOnly;
    Hardware::SweepStart decided;
};

class SweepJoin : public SimFixture, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(SweepJoin, DecidedWithTheCallersRun) {
    OpenDevice d;
    ASSERT_TRUE(d.open(GetParam().serial));
    EXPECT_EQ(d.device->claimSweepStart(), Hardware::SweepStart::Own) << "idle";
    d.device->releaseSweepStart();
    ASSERT_EQ(velmora_acquire_start(d.h, 1, true, false, false, false), VELMORA_ERR_OK);
    d.device->setSweepsOwnRunOnly(GetParam().ownRunsOnly);
    const Hardware::SweepStart decided = d.device->claimSweepStart();
    if (decided != Hardware::SweepStart::Refused) {
        d.device->releaseSweepStart();
    }
    d.device->setSweepsOwnRunOnly(false);
    EXPECT_EQ(decided, GetParam().decided);
    EXPECT_TRUE(d.device->isAcquiring());
    EXPECT_EQ(velmora_acquire_stop(d.h), VELMORA_ERR_OK);
}

const JoinCase kJoinCases[] = {
    {"SIMSKIV003", false, Hardware::SweepStart::Joined},
    {"SIMLORIME1", false, Hardware::SweepStart::Joined},
    {"SIMLORIME1", true, Hardware::SweepStart::Refused},
    {"SIMORVANE1", false, Hardware::SweepStart::Refused},
};

INSTANTIATE_TEST_SUITE_P(Models, SweepJoin, ::testing::ValuesIn(kJoinCases), [](const auto& info) {
    return std::string(info.param.serial) + (info.param.ownRunsOnly ? "_OwnRunsOnly" : "");
});

// ---- Levels of a current-clamp configuration -------------------------------------------------

struct ClampCase {
    const char* serial;
    VELMORA_HW_MODEL model;
    int deviceType; // 0: a module of the default set
    int hwVersion;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.serial; }

class CurrentClampLevels : public SimFixture, public ::testing::WithParamInterface<ClampCase> {};

// In user configuration 1 the stimulus carries amperes: holding levels and steps in the
// millivolt range are far outside it. The compensation and the artifact capture refuse them
// with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before anything reaches the module, and stimulus 0
// stays as it was.
TEST_P(CurrentClampLevels, AreRefusedBeforeTheModuleIsTouched) {
    const ClampCase& c = GetParam();
    if (c.deviceType != 0) {
        fpsim_module_config config{};
        SIM(fpsim_config_init)(&config, c.serial, c.deviceType, c.hwVersion);
        ASSERT_EQ(SIM(fpsim_attach)(&config), FPSIM_OK);
    }
    OpenDevice d;
    ASSERT_TRUE(d.open(c.serial));
    ASSERT_EQ(velmora_user_config_set(d.h, 1), VELMORA_ERR_OK);
    ASSERT_TRUE(d.device->hwPropsEx01.current_clamp);
    for (int ch = 0; ch < d.device->hwProps.nchans; ++ch) {
        ASSERT_EQ(velmora_chan_set_stimulus(d.h, ch, 0), VELMORA_ERR_OK);
    }
    std::vector<velmora_stimulus_segment> before(8);
    int count = 0;
    int deltas = 0;
    int repeats = 0;
    ASSERT_EQ(velmora_stimulus_get(d.h, before.data(), 8, &count, &deltas, &repeats, 0),
              VELMORA_ERR_OK);
    const double hold = d.device->getStimulusHold(0);
    const std::size_t callsBefore = calls(c.serial).size();

    EXPECT_EQ(velmora_auto_comp(d.h, 0.0, 0.01, 0.005, 0.01, true, false, true, false, false, false,
                                false, false, 0.0, 1, 0),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(velmora_auto_artifact_update(d.h, 0.0, 0.005, 0.01, 0.005, 1, 0),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

    int sent = 0;
    const std::vector<fpsim_call> all = calls(c.serial);
    for (std::size_t i = callsBefore; i < all.size(); ++i) {
        const int k = all[i].kind;
        sent += k == FPSIM_CALL_UPDATE_WIRE_INS || k == FPSIM_CALL_SET_WIRE_IN ||
                k == FPSIM_CALL_TRIGGER_IN || k == FPSIM_CALL_WRITE_PIPE ||
                k == FPSIM_CALL_WRITE_BLOCK_PIPE;
    }
    EXPECT_EQ(sent, 0) << "calls that sent something to the module";
    std::vector<velmora_stimulus_segment> after(8);
    int countAfter = 0;
    ASSERT_EQ(velmora_stimulus_get(d.h, after.data(), 8, &countAfter, &deltas, &repeats, 0),
              VELMORA_ERR_OK);
    ASSERT_EQ(countAfter, count);
    for (int i = 0; i < std::min(count, 8); ++i) {
        EXPECT_EQ(after[static_cast<std::size_t>(i)].value,
                  before[static_cast<std::size_t>(i)].value);
    }
    EXPECT_EQ(d.device->getStimulusHold(0), hold);
}

// The same refusal while another thread's artifact capture (levels within the current-clamp
// range) stands at its sweep's start: the levels are arguments, refused as such before the
// device is claimed, not met as contention.
using AnotherProcedure = SimFixture;

TEST_F(AnotherProcedure, RunsWhileCurrentClampLevelsAreRefusedAsArguments) {
    OpenDevice d;
    GatedStart* gated = nullptr;
    ASSERT_TRUE(d.open("SIMCASTRA2", [&](const std::string& serial, int h) {
        gated = new GatedStart(serial, h, false);
        return gated;
    }));
    ASSERT_EQ(velmora_user_config_set(d.h, 1), VELMORA_ERR_OK);
    ASSERT_TRUE(d.device->hwPropsEx01.current_clamp);
    for (int ch = 0; ch < d.device->hwProps.nchans; ++ch) {
        ASSERT_EQ(velmora_chan_set_stimulus(d.h, ch, 0), VELMORA_ERR_OK);
    }
    const double step = OrvanecAPI::stimulus_units::of(d.device).value_max / 4;
    VELMORA_ERRNUM first = VELMORA_ERR_INTERNAL;
    std::thread capture(
        [&] { first = velmora_auto_artifact_update(d.h, 0.0, 0.005, step, 0.005, 1, 0); });
    const bool held = gated->gate.waitHeld();

    const VELMORA_ERRNUM comp = velmora_auto_comp(d.h, 0.0, 0.01, 0.005, 0.01, true, false, true,
                                                  false, false, false, false, false, 0.0, 1, 0);
    const VELMORA_ERRNUM artifact =
        velmora_auto_artifact_update(d.h, 0.0, 0.005, 0.01, 0.005, 1, 0);
    gated->gate.open();
    capture.join();

    ASSERT_TRUE(held) << "the first capture returned " << first << " before its sweep";
    EXPECT_EQ(comp, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(artifact, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(first, VELMORA_ERR_OK);
}

const ClampCase kClampCases[] = {
    {"SIMCASTRA2", VELMORA_HW_MODEL_CASTRA, 0, 0},
    {"SIMORVP140", VELMORA_HW_MODEL_ORVANE_PLUS, 3, 140},
};

INSTANTIATE_TEST_SUITE_P(Models, CurrentClampLevels, ::testing::ValuesIn(kClampCases),
                         [](const auto& info) { return std::string(info.param.serial); });

} // namespace
