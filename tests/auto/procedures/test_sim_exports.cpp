// The automatic procedures through the C interface on simulated FPGA modules: refused during an
// acquisition of the caller's that they cannot join before anything reaches the module; their windows on the
// durations the module plays; the artifact subtraction back after a failed capture; the caller's
// template emptied by a size of 0; the conversions of the ADC offsets in amperes.
#include "fpga_acquisition_support.h"
#include "procedure_calls.h"

#include "api/orvane3000api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fpga_acquisition_test;

constexpr const char* kOrvanePlus = "SIMORVPLUS";
constexpr const char* kLorimel = "SIMLORIME1";

velmora_stimulus_segment level(double volts, double seconds) {
    return {VELMORA_STIMULUS_SEGMENT_SET, volts, 0.0, seconds, 0.0, 0};
}

// Calls the module received that send something to it (wire-in updates, triggers, pipe
// writes), from index `from` on.
int sendingCalls(const std::string& serial, std::size_t from) {
    const std::vector<fpsim_call> all = calls(serial);
    int n = 0;
    for (std::size_t i = from; i < all.size(); ++i) {
        const int k = all[i].kind;
        n += k == FPSIM_CALL_UPDATE_WIRE_INS || k == FPSIM_CALL_SET_WIRE_IN ||
             k == FPSIM_CALL_TRIGGER_IN || k == FPSIM_CALL_WRITE_PIPE ||
             k == FPSIM_CALL_WRITE_BLOCK_PIPE;
    }
    return n;
}

class SimExports : public SimFixture {
protected:
    void TearDown() override {
        SIM(fpsim_set_pipe_timeout_ms)(1000);
        SimFixture::TearDown();
    }

    // Every procedure, during each run of `runs` (continuous or not) started on the module,
    // returns VELMORA_ERR_DEVICE_CONTENTION at once and sends nothing to it.
    void refusedDuringRuns(const char* serial, const std::vector<bool>& runs,
                           const std::vector<procedures_test::ProcedureCall>& cases);

    // Channel 0 follows stimulus 0 (on a model that selects the stimulus by channel), on the
    // head input with the cell, at gain `gain`.
    void prepare(OpenDevice& d, int gain) {
        if (d.device->identity.model != VELMORA_HW_MODEL_LORIMEL) {
            ASSERT_EQ(velmora_chan_set_stimulus(d.h, 0, 0), VELMORA_ERR_OK);
        }
        ASSERT_EQ(velmora_chan_set_source(d.h, 0, 1), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_chan_set_gain(d.h, 0, gain), VELMORA_ERR_OK);
        const velmora_stimulus_segment own[] = {level(0.0, 0.01), level(0.02, 0.01)};
        ASSERT_EQ(velmora_stimulus_set(d.h, own, 2, 1, 1, 0), VELMORA_ERR_OK);
    }
};

// ---- During an acquisition a procedure cannot join ----------------------------------------------

// While the caller's finite acquisition runs, or a continuous one on a model whose stream cannot
// show where a stimulus started inside it (the Orvane Plus starts its stimuli only with the
// acquisition), every procedure returns VELMORA_ERR_DEVICE_CONTENTION at once and sends nothing
// to the module: no command, no wire-in, no pipe write; the caller's stimulus plays on. The
// module's clock stands still, so the acquisition runs until the test ends it. A call that does
// not return within the bound (one that waits for the acquisition to end) lets the data flow,
// so that the test ends and reports it.
// The Lorimel, which nulls no pipette offset, has its offset nulling left out: it returns at once
// in every state (below).
TEST_F(SimExports, ProceduresAreRefusedDuringAnAcquisitionTheyCannotJoin) {
    const auto cases = procedures_test::everyProcedure(false);
    std::vector<procedures_test::ProcedureCall> lorimelCases;
    std::copy_if(cases.begin(), cases.end(), std::back_inserter(lorimelCases),
                 [](const auto& c) { return std::string(c.name) != "offset nulling"; });
    struct Module {
        const char* serial;
        std::vector<bool> runs; // continuous or finite
        const std::vector<procedures_test::ProcedureCall>& cases;
    };
    for (const Module& module :
         {Module{kOrvanePlus, {false, true}, cases}, Module{kLorimel, {false}, lorimelCases}}) {
        SCOPED_TRACE(module.serial);
        refusedDuringRuns(module.serial, module.runs, module.cases);
    }
}

// The Lorimel has no pipette offset to null: its offset nulling returns 0 at once whether the
// device is idle or runs a finite or continuous acquisition, and sends nothing to the module;
// the caller's run goes on. Arguments are still checked first.
TEST_F(SimExports, LorimelOffsetNullingReturnsAtOnceInEveryState) {
    OpenDevice d;
    ASSERT_TRUE(d.open(kLorimel));
    prepare(d, 0);
    ASSERT_EQ(velmora_stimulus_set_hold(d.h, 0.01, 0), VELMORA_ERR_OK);
    int hold = -1;
    ASSERT_EQ(SIM(fpsim_hold_get)(kLorimel, 0, &hold), FPSIM_OK);
    SIM(fpsim_set_pipe_timeout_ms)(600000);

    enum class State {
        Idle,
        Finite,
        Continuous
    };
    for (const State state : {State::Idle, State::Finite, State::Continuous}) {
        SCOPED_TRACE(state == State::Idle     ? "idle"
                     : state == State::Finite ? "finite acquisition"
                                              : "continuous acquisition");
        const bool running = state != State::Idle;
        if (running) {
            // The module's clock stands still: the run lasts until the test ends it.
            SIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
            const bool continuous = state == State::Continuous;
            ASSERT_EQ(velmora_acquire_start(d.h, 1, continuous, true, continuous, false),
                      VELMORA_ERR_OK);
        }
        const int commandsBefore = SIM(fpsim_command_count)(kLorimel);
        const std::size_t callsBefore = calls(kLorimel).size();

        EXPECT_EQ(velmora_auto_offset(d.h, 0.0, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_auto_offset(d.h, 10.0, 1), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_auto_offset(d.h, 0.0, 2), VELMORA_ERR_INVALID_STIMULUS);
        EXPECT_EQ(velmora_auto_offset(d.h, std::nan(""), 0), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

        EXPECT_EQ(SIM(fpsim_command_count)(kLorimel), commandsBefore);
        EXPECT_EQ(sendingCalls(kLorimel, callsBefore), 0);
        int now = -1;
        EXPECT_EQ(SIM(fpsim_hold_get)(kLorimel, 0, &now), FPSIM_OK);
        EXPECT_EQ(now, hold);
        EXPECT_EQ(d.device->isAcquiring(), running);

        if (running) {
            SIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
            EXPECT_EQ(velmora_acquire_stop(d.h), VELMORA_ERR_OK);
        }
    }
}

// Every calibration selects each user configuration in turn, which no acquisition allows: it
// is refused during a continuous run also on the models whose other procedures join one.
TEST_F(SimExports, EveryCalibrationIsRefusedDuringAContinuousRun) {
    std::vector<procedures_test::ProcedureCall> every;
    for (const auto& c : procedures_test::everyProcedure(false)) {
        if (std::string(c.name) == "every calibration") {
            every.push_back(c);
        }
    }
    ASSERT_EQ(every.size(), 1U);
    for (const char* serial : {"SIMSKIV003", "SIMCASTRA2"}) {
        SCOPED_TRACE(serial);
        refusedDuringRuns(serial, {true}, every);
    }
}

void SimExports::refusedDuringRuns(const char* serial, const std::vector<bool>& runs,
                                   const std::vector<procedures_test::ProcedureCall>& cases) {
    OpenDevice d;
    ASSERT_TRUE(d.open(serial));
    prepare(d, 0);
    ASSERT_EQ(velmora_stimulus_set_hold(d.h, 0.01, 0), VELMORA_ERR_OK);
    int hold = -1;
    ASSERT_EQ(SIM(fpsim_hold_get)(serial, 0, &hold), FPSIM_OK);

    // Pipe reads wait as long as only a hang would.
    SIM(fpsim_set_pipe_timeout_ms)(600000);
    for (const bool continuous : runs) {
        SCOPED_TRACE(continuous ? "continuous acquisition" : "finite acquisition");
        SIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
        ASSERT_EQ(velmora_acquire_start(d.h, 1, continuous, true, continuous, false),
                  VELMORA_ERR_OK);

        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(d.device->isAcquiring());
            const int commandsBefore = SIM(fpsim_command_count)(serial);
            const std::size_t callsBefore = calls(serial).size();

            std::mutex m;
            std::condition_variable cv;
            bool returned = false;
            bool blocked = false;
            std::thread watchdog([&] {
                std::unique_lock lock(m);
                if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned; })) {
                    blocked = true;
                    SIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
                }
            });
            const VELMORA_ERRNUM rc = c.call(d.h);
            {
                const std::lock_guard lock(m);
                returned = true;
            }
            cv.notify_all();
            watchdog.join();

            EXPECT_FALSE(blocked) << "the call waited for the acquisition";
            EXPECT_EQ(rc, VELMORA_ERR_DEVICE_CONTENTION);
            EXPECT_EQ(SIM(fpsim_command_count)(serial), commandsBefore);
            EXPECT_EQ(sendingCalls(serial, callsBefore), 0);
            int now = -1;
            EXPECT_EQ(SIM(fpsim_hold_get)(serial, 0, &now), FPSIM_OK);
            EXPECT_EQ(now, hold);
        }

        // The data flows again, so that the acquisition thread's read returns.
        SIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
        if (!continuous) {
            EXPECT_TRUE(eventually([&] { return !d.device->isAcquiring(); }));
        }
        EXPECT_EQ(velmora_acquire_stop(d.h), VELMORA_ERR_OK);
    }
}

// ---- The windows of the sweeps ---------------------------------------------------------------

// The module plays a level for a whole number of stimulus ticks of two samples: a duration off
// that grid plays as its value on the grid, and the capture's windows follow what is played.
// Its template is then the one of the duration on the grid, also where the asked durations
// would have put the pulses' windows past the sweep or out of line with each other. The cell
// is quiet, so that equal sweeps give equal templates.
TEST_F(SimExports, ArtifactTemplateOffTheDurationGridIsTheOneOnIt) {
    struct Case {
        const char* name;
        double hold, step;         // asked
        double gridHold, gridStep; // as played
    };
    const Case cases[] = {
        {"step a third of a tick long", 0.002, 0.01003, 0.002, 0.01},
        {"step half a tick long", 0.002, 0.01005, 0.002, 0.0101},
        {"hold a third of a tick long", 0.00203, 0.01, 0.002, 0.01},
    };
    OpenDevice d;
    ASSERT_TRUE(d.open(kOrvanePlus));
    ASSERT_NEAR(d.device->hwProps.stimulus_segment_duration_lsb,
                2 * d.device->hwProps.sample_period_min, 1e-12);
    ASSERT_EQ(SIM(fpsim_set_data_mode)(kOrvanePlus, FPSIM_DATA_CELL), FPSIM_OK);
    const fpsim_cell_params quiet{10e6, 30e-12, 500e6, 5e-12, 0.0, 0.0, 1};
    ASSERT_EQ(SIM(fpsim_set_cell)(kOrvanePlus, 0x8000, &quiet), FPSIM_OK);
    prepare(d, 0);

    const auto capture = [&](double hold, double step, std::vector<double>& out) {
        const VELMORA_ERRNUM rc = velmora_auto_artifact_update(d.h, 0.0, hold, 0.005, step, 1, 0);
        int size = 0;
        EXPECT_EQ(velmora_auto_artifact_get_size(d.h, 0, &size), VELMORA_ERR_OK);
        out.assign(static_cast<std::size_t>(std::max(size, 0)), 0.0);
        int got = 0;
        EXPECT_EQ(velmora_auto_artifact_get(d.h, 0, out.data(), size, &got), VELMORA_ERR_OK);
        return rc;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> onGrid;
        ASSERT_EQ(capture(c.gridHold, c.gridStep, onGrid), VELMORA_ERR_OK);
        ASSERT_FALSE(onGrid.empty());
        const auto peak = std::max_element(onGrid.begin(), onGrid.end(), [](double a, double b) {
            return std::fabs(a) < std::fabs(b);
        });
        ASSERT_GT(std::fabs(*peak), 0.0);
        ASSERT_LT(peak - onGrid.begin(), 5); // the transient follows the step's edge

        std::vector<double> offGrid;
        EXPECT_EQ(capture(c.hold, c.step, offGrid), VELMORA_ERR_OK);
        ASSERT_EQ(offGrid.size(), onGrid.size());
        for (std::size_t i = 0; i < onGrid.size(); ++i) {
            ASSERT_NEAR(offGrid[i], onGrid[i], 1e-9 * std::fabs(*peak)) << "sample " << i;
        }
    }
}

// ---- The compensation's hold-and-step pairs --------------------------------------------------

struct PairsCase {
    const char* serial;
    int iterations;
    VELMORA_ERRNUM code;
};

class CompensationPairs : public SimExports, public ::testing::WithParamInterface<PairsCase> {};

// The test stimulus holds two segments per pair and a module's stimulus at most 64 segments (the
// stimulus images; the Orvane's own limit), whatever max_stimulus_segments reports: 32 pairs
// run, and more are refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before anything reaches the
// module, leaving the caller's stimulus, its holding level and the compensation as they were.
TEST_P(CompensationPairs, RunUpToWhatAStimulusHoldsAndAreRefusedBeyond) {
    const PairsCase& p = GetParam();
    OpenDevice d;
    ASSERT_TRUE(d.open(p.serial));
    prepare(d, 0);
    ASSERT_EQ(velmora_stimulus_set_hold(d.h, 0.01, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set(d.h, VELMORA_REG_CFAST, 0, 1.0), VELMORA_ERR_OK);
    const int model = d.device->identity.model;
    const auto state = [&] {
        std::vector<double> s;
        velmora_stimulus_segment segments[8]{};
        int count = 0;
        int deltas = 0;
        int repeats = 0;
        EXPECT_EQ(velmora_stimulus_get(d.h, segments, 8, &count, &deltas, &repeats, 0),
                  VELMORA_ERR_OK);
        for (int i = 0; i < count && i < 8; ++i) {
            s.push_back(segments[i].value);
            s.push_back(segments[i].duration);
        }
        s.push_back(d.device->getStimulusHold(0));
        int deviceHold = -1;
        EXPECT_EQ(SIM(fpsim_hold_get)(p.serial, stimulusSlot(model, 0), &deviceHold), FPSIM_OK);
        s.push_back(deviceHold);
        double cfast = std::nan("");
        EXPECT_EQ(velmora_chan_get(d.h, VELMORA_REG_CFAST, 0, &cfast), VELMORA_ERR_OK);
        s.push_back(cfast);
        return s;
    };
    const std::vector<double> before = state();
    const std::size_t callsBefore = calls(p.serial).size();

    EXPECT_EQ(velmora_auto_comp(d.h, 0.0, 0.001, 0.005, 0.001, false, false, true, false, false,
                                false, false, false, 0.0, p.iterations, 0),
              p.code);

    if (p.code != VELMORA_ERR_OK) {
        EXPECT_EQ(sendingCalls(p.serial, callsBefore), 0);
        EXPECT_EQ(state(), before);
    }
}

const PairsCase kPairsCases[] = {
    {"SIMORVANE1", 32, VELMORA_ERR_OK},
    {"SIMORVANE1", 33, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    {"SIMSKIV003", 32, VELMORA_ERR_OK},
    {"SIMSKIV003", 33, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    {"SIMSKIV003", 1000, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    {"SIMNIMBRA2", 32, VELMORA_ERR_OK},
    {"SIMNIMBRA2", 33, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
};

INSTANTIATE_TEST_SUITE_P(Modules, CompensationPairs, ::testing::ValuesIn(kPairsCases),
                         [](const auto& c) {
                             return std::string(c.param.serial) + "_" +
                                    std::to_string(c.param.iterations);
                         });

// ---- Failures ----------------------------------------------------------------------------------

// A capture that fails part-way (the module's transfers fail) switches the subtraction of its
// channels back on, with the template it had: the channel's capacitance, which reads 0 while
// subtraction is off, is what it was.
TEST_F(SimExports, FailedArtifactCaptureSwitchesTheSubtractionBackOn) {
    OpenDevice d;
    ASSERT_TRUE(d.open(kOrvanePlus));
    prepare(d, 0);
    std::vector<double> own(40);
    for (std::size_t i = 0; i < own.size(); ++i) {
        own[i] = 1e-9 / static_cast<double>(i + 1);
    }
    ASSERT_EQ(velmora_auto_artifact_set(d.h, 0, own.data(), static_cast<int>(own.size())),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_auto_artifact_enable(d.h, true, 0), VELMORA_ERR_OK);
    double before = 0.0;
    ASSERT_EQ(velmora_auto_artifact_get_capacitance(d.h, 0, &before), VELMORA_ERR_OK);
    ASSERT_NE(before, 0.0);

    ASSERT_EQ(SIM(fpsim_inject_fault)(kOrvanePlus, FPSIM_FAULT_FAILED_READ, 1000), FPSIM_OK);
    EXPECT_NE(velmora_auto_artifact_update(d.h, 0.0, 0.01, 0.005, 0.01, 1, 0), VELMORA_ERR_OK);
    SIM(fpsim_inject_fault)(kOrvanePlus, FPSIM_FAULT_FAILED_READ, 0);

    double after = 0.0;
    ASSERT_EQ(velmora_auto_artifact_get_capacitance(d.h, 0, &after), VELMORA_ERR_OK);
    EXPECT_EQ(after, before);
    std::vector<double> now(own.size() + 1);
    int got = 0;
    ASSERT_EQ(velmora_auto_artifact_get(d.h, 0, now.data(), static_cast<int>(now.size()), &got),
              VELMORA_ERR_OK);
    ASSERT_EQ(got, static_cast<int>(own.size()));
    for (std::size_t i = 0; i < own.size(); ++i) {
        EXPECT_NEAR(now[i], own[i], 1e-12 * own[i]) << i;
    }
}

// ---- The caller's artifact template ------------------------------------------------------------

// A size of 0 empties a channel's template and reads no pointer, a null one included; a null
// template with values, or a negative size, is refused with the template as it was.
TEST_F(SimExports, ArtifactTemplateOfSizeZeroEmptiesItWithoutReadingThePointer) {
    OpenDevice d;
    ASSERT_TRUE(d.open(kOrvanePlus));
    std::vector<double> own(40, 1e-9);
    const auto sizeOf = [&](int channel) {
        int size = -1;
        EXPECT_EQ(velmora_auto_artifact_get_size(d.h, channel, &size), VELMORA_ERR_OK);
        return size;
    };
    struct Case {
        const char* what;
        double* artifact;
        int size;
        VELMORA_ERRNUM code;
    };
    const Case cases[] = {
        {"null with 3 values", nullptr, 3, VELMORA_ERR_ARGUMENT_POINTER_NULL},
        {"null with size -1", nullptr, -1, VELMORA_ERR_ARGUMENT_POINTER_NULL},
        {"size -1", own.data(), -1, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"null with size 0", nullptr, 0, VELMORA_ERR_OK},
        {"size 0", own.data(), 0, VELMORA_ERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(velmora_auto_artifact_set(d.h, 1, own.data(), static_cast<int>(own.size())),
                  VELMORA_ERR_OK);
        EXPECT_EQ(velmora_auto_artifact_set(d.h, 1, c.artifact, c.size), c.code);
        EXPECT_EQ(sizeOf(1), c.code == VELMORA_ERR_OK ? 0 : static_cast<int>(own.size()));
    }
}

// ---- The ADC offsets in amperes -----------------------------------------------------------------

// An offset in amperes becomes counts of 5 V / 32768 across the gain's feedback resistance,
// truncated toward zero, and comes back as the current of those counts; the counts are the
// channel's active offset at that gain.
TEST_F(SimExports, OffsetsInAmperesConvertThroughTheFeedbackResistance) {
    struct Case {
        double ohms;
        double amperes;
        int counts;
        double readBack;
    };
    const Case cases[] = {
        {1e8, 1e-9, 655, 9.9945068359375e-10},
        {1e8, -1e-9, -655, -9.9945068359375e-10},
        {1e8, 2e-12, 1, 1.52587890625e-12},
        {1e8, -2e-12, -1, -1.52587890625e-12}, // not -2: toward zero
        {1e9, 1e-10, 655, 9.9945068359375e-11},
        {1e9, -3e-13, -1, -1.52587890625e-13},
        {1e10, 1e-11, 655, 9.9945068359375e-12},
        {1e10, 1.6e-14, 1, 1.52587890625e-14},
    };
    OpenDevice d;
    ASSERT_TRUE(d.open(kOrvanePlus));
    const std::vector<double>& resistances = d.device->feedbackResistances;
    const int nchans = d.device->hwProps.nchans;
    int tried = 0;
    for (const Case& c : cases) {
        const auto at = std::find(resistances.begin(), resistances.end(), c.ohms);
        if (at == resistances.end()) {
            continue;
        }
        ++tried;
        const int gain = static_cast<int>(at - resistances.begin());
        SCOPED_TRACE(::testing::Message()
                     << c.ohms << " Ohm (gain " << gain << "), " << c.amperes << " A");
        std::vector<double> amperes(static_cast<std::size_t>(nchans), 0.0);
        amperes[1] = c.amperes;
        ASSERT_EQ(velmora_acquire_set_offsets(d.h, gain, amperes.data()), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_chan_set_gain(d.h, 1, gain), VELMORA_ERR_OK);
        int counts = 0;
        ASSERT_EQ(velmora_auto_calibrate_get(d.h, 1, &counts), VELMORA_ERR_OK);
        EXPECT_EQ(counts, c.counts);
        std::vector<double> back(static_cast<std::size_t>(nchans), 1.0);
        ASSERT_EQ(velmora_acquire_get_offsets(d.h, gain, back.data()), VELMORA_ERR_OK);
        EXPECT_DOUBLE_EQ(back[1], c.readBack);
        EXPECT_EQ(back[0], 0.0);
    }
    EXPECT_GE(tried, 2) << "the module has too few of the table's feedback resistances";
}

} // namespace
