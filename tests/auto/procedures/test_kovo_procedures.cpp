// The automatic procedures on the simulated Kovo through the C interface, with the device's
// patched cell: offset nulling brings the current at 0 V to zero within what the pipette-offset
// registers and the noise allow; the compensation shrinks the pipette's charging sample and the
// leak current to within one step of their registers; the holding level the procedures borrow
// comes back on its code; a failure in the middle returns its code and leaves registers,
// stimulus and channel settings as they were (on the device too, when the link survives it).
// The tests that measure move the device's clock themselves (KovoClock), so that the host never
// falls behind the device however busy the machine is.
#include "kovo_clock.h"
#include "kovo_fixture.h"
#include "procedure_calls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr const char* kName = "kovo";
constexpr double kTick = 25e-6;
// The Kovo's pipette-offset registers: JP spans -254 to 256 mV over its 255 codes, JP Fine
// -5.08 to 5.12 mV; the pair is set to the fine register's resolution.
constexpr double kJpFineStep = 10.2 / 255.0 * 1e-3; // volts
// The compensation registers' steps: CFast 200 pF, Leak 0.1 uS over 255 codes.
constexpr double kCfastStep = 200e-12 / 255.0;
constexpr double kLeakStep = 0.1e-6 / 255.0;
// The feedback code of register 3 for 0.5 GOhm, the smallest feedback resistance: the largest
// current before the converter clips.
constexpr int kCodeHalfGigaohm = 15;

usbsim_kovo_cell cellWith(double rm, double cp, double offset, double noise) {
    return {10e6, 30e-12, rm, cp, offset, noise};
}

class KovoProcedures : public KovoTest {
protected:
    void TearDown() override {
        clock_.stop();
        (void)usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0);
        KovoTest::TearDown();
    }

    // Opens a Kovo of this product with this cell on the head input; stimulus 0 carries a
    // stimulus of the caller's own that the procedures borrow and must give back.
    int openWithCell(int product, const usbsim_kovo_cell& cell) {
        const int h = openKovo(kName, product);
        EXPECT_GE(h, 0);
        EXPECT_EQ(usbsim_kovo_set_cell(kName, &cell), USBSIM_OK);
        EXPECT_EQ(velmora_chan_set_source(h, 0, 1), VELMORA_ERR_OK); // "Head (Vclamp)"
        const velmora_stimulus_segment own[] = {levelFor(0.0, 0.005), levelFor(0.02, 0.01),
                                                levelFor(-0.01, 0.005)};
        EXPECT_EQ(velmora_stimulus_set(h, own, 3, 1, 1, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_stimulus_set_hold(h, 0.0, 0), VELMORA_ERR_OK);
        return h;
    }

    // Selects the gain whose feedback code the device receives is `code`; false when none has.
    bool selectFeedbackCode(int h, int code) {
        velmora_hw_props props{};
        EXPECT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);
        for (int g = 0; g < props.ngains; ++g) {
            EXPECT_EQ(velmora_chan_set_gain(h, 0, g), VELMORA_ERR_OK);
            // The register arrives quickly on a quiet machine; on a busy one the gain is judged
            // only once the transport has written everything it held.
            if (waitUntil([&] { return feedbackCode() == code; }, 300)) {
                return true;
            }
            EXPECT_TRUE(settle(h, kName));
            if (feedbackCode() == code) {
                return true;
            }
        }
        return false;
    }
    static int feedbackCode() {
        int value = -1;
        return usbsim_kovo_register_get(kName, USBSIM_SPACE_REGISTER, 0, 3, &value) == USBSIM_OK
                   ? value
                   : 1;
    }

    // One acquisition of the segments on stimulus 0, channel 0's samples in amperes.
    std::vector<double> record(int h, const std::vector<velmora_stimulus_segment>& segments,
                               int repeats = 1) {
        std::vector<double> out;
        EXPECT_EQ(velmora_stimulus_set(h, segments.data(), static_cast<int>(segments.size()), 1,
                                       repeats, 0),
                  VELMORA_ERR_OK);
        double scale = 0.0;
        EXPECT_EQ(velmora_acquire_i2d_scale(h, 0, &scale), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
        std::vector<short> chunk(8192);
        for (int i = 0; i < 1000; ++i) {
            unsigned actual = 0;
            unsigned long long first = 0;
            bool last = false;
            const VELMORA_ERRNUM rc = velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()),
                                                             chunk.data(), &actual, &first, &last);
            EXPECT_EQ(rc, VELMORA_ERR_OK);
            for (unsigned j = 0; j < actual; ++j) {
                out.push_back(chunk[j] * scale);
            }
            if (rc != VELMORA_ERR_OK || last) {
                break;
            }
        }
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        return out;
    }

    // Mean current at 0 V over `seconds`.
    double meanCurrent(int h, double seconds) {
        const std::vector<double> s = record(h, {levelFor(0.0, seconds)});
        EXPECT_FALSE(s.empty());
        double sum = 0.0;
        for (const double v : s) {
            sum += v;
        }
        return s.empty() ? 0.0 : sum / static_cast<double>(s.size());
    }

    // The device's clock, for the tests that let the test move it (KovoClock::start).
    KovoClock clock_{kName};
};

// ---- Offset nulling -------------------------------------------------------------------------

struct OffsetCase {
    const char* name;
    double offset; // volts, the cell's junction offset
};

class KovoOffsetNulling : public KovoProcedures,
                          public ::testing::WithParamInterface<OffsetCase> {};

// The current at 0 V through the cell's 510 MOhm, from a junction offset of a few to tens of
// millivolts, is brought to zero within one step of JP Fine over the cell, one count of the
// channel, and the noise: the cell's 1 pA restarts from its seed at every acquisition, so a
// measurement as long as the nulling's own sweeps (0.1 s) sees the same noise it did, and the
// allowance is for the rounding of that mean only.
TEST_P(KovoOffsetNulling, BringsTheCurrentAtZeroVoltsToZero) {
    const OffsetCase& c = GetParam();
    const usbsim_kovo_cell cell = cellWith(500e6, 5e-12, c.offset, 1e-12);
    const int h = openWithCell(10, cell);
    ASSERT_GE(h, 0);
    clock_.start(h);
    double scale = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(h, 0, &scale), VELMORA_ERR_OK);
    const double resistance = cell.series_resistance + cell.membrane_resistance;
    const double tolerance = kJpFineStep / resistance + scale + 0.05e-12;
    const double before = meanCurrent(h, 0.1);
    EXPECT_NEAR(before, c.offset / resistance, 0.02 * std::fabs(c.offset / resistance) + scale);
    ASSERT_GT(std::fabs(before), 4 * tolerance);

    ASSERT_EQ(velmora_auto_offset(h, 0.0, 0), VELMORA_ERR_OK);

    EXPECT_NEAR(meanCurrent(h, 0.1), 0.0, tolerance);
    // The offset taken off is the junction's, to the resolution of the registers.
    double jp = 0.0;
    double fine = 0.0;
    ASSERT_EQ(velmora_chan_get(h, VELMORA_REG_JP, 0, &jp), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_get(h, VELMORA_REG_JP_FINE, 0, &fine), VELMORA_ERR_OK);
    EXPECT_NEAR((jp + fine) * 1e-3, c.offset, kJpFineStep + scale * resistance);
}

const OffsetCase kOffsets[] = {
    {"twenty_millivolts", 0.020},
    {"minus_thirty_five_millivolts", -0.035},
    {"three_millivolts", 0.003},
};

INSTANTIATE_TEST_SUITE_P(Offsets, KovoOffsetNulling, ::testing::ValuesIn(kOffsets),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- Capacitance and leak compensation ------------------------------------------------------

// The test step: 1 mV from 0 V, 10 ms each, ten times. Small enough that CFast at full scale
// (up to 200 pF x 1 mV in one 25 us tick, 8 nA) stays inside the converter at 0.5 GOhm. The
// Kovo's inverting DAC takes a level's code as int(-volts / 0.125 mV + 0.5), truncated toward
// zero, which plays a whole number of steps above 0 V one step short: the step is asked for
// half a step higher, so that it plays 8 steps, 1 mV.
constexpr double kStep = 0.001;
constexpr double kStepAsked = kStep + 0.5 * 0.000125;
constexpr double kHold = 0.01;
constexpr double kStepSeconds = 0.01;
constexpr int kIterations = 10;

struct CompCase {
    const char* name;
    int product;
    double cfastAtZero; // farad, CFast at 0 % of its range
};

// Product 10, of the first family (products 9-16), whose CFast spans from -28.24 pF. The
// simulator's feedback resistances are those of product 10's gains; on the other products its
// samples and the host's scales disagree, so they are left out here.
const CompCase kCompCases[] = {
    {"first_family", 10, -28.2352941e-12},
};

class KovoCompensation : public KovoProcedures, public ::testing::WithParamInterface<CompCase> {
protected:
    // The repeat-averaged response to the test step, each repeat less its holding level (the
    // last quarter of its hold), from the first sample at the step level on.
    struct Shape {
        double charging = 0.0; // the first sample above the steady level
        double steady = 0.0;   // the last quarter of the step
    };
    Shape measure(int h) {
        const auto hold = static_cast<std::size_t>(kHold / kTick + 0.5);
        const auto step = static_cast<std::size_t>(kStepSeconds / kTick + 0.5);
        std::vector<double> s =
            record(h, {levelFor(0.0, kHold), levelFor(kStepAsked, kStepSeconds)}, kIterations);
        EXPECT_EQ(s.size(), kIterations * (hold + step));
        std::vector<double> response(step, 0.0);
        for (std::size_t r = 0; r < kIterations && s.size() >= (r + 1) * (hold + step); ++r) {
            const std::size_t start = r * (hold + step);
            double base = 0.0;
            for (std::size_t j = hold - hold / 4; j < hold; ++j) {
                base += s[start + j];
            }
            base /= static_cast<double>(hold / 4);
            for (std::size_t j = 0; j < step; ++j) {
                response[j] += (s[start + hold + j] - base) / kIterations;
            }
        }
        Shape shape;
        for (std::size_t j = 3 * step / 4; j < step; ++j) {
            shape.steady += response[j];
        }
        shape.steady /= static_cast<double>(step - 3 * step / 4);
        shape.charging = response[0] - shape.steady;
        return shape;
    }
};

// The cell's pipette capacitance charges in the tick of the step, together with the first tick
// of the membrane's charging; CFast acts on that tick alone, so the compensation brings its
// excess over the steady level to within one CFast step's charge (the search's result lands on
// the register's grid). The leak current dV / (Rs + Rm) is brought to within one Leak step.
// Both expectations come from the cell's values and the register steps.
TEST_P(KovoCompensation, ShrinksTheChargingTickAndTheLeakToOneRegisterStep) {
    const CompCase& c = GetParam();
    const usbsim_kovo_cell cell = cellWith(20e6, 5e-12, 0.0, 0.0);
    const int h = openWithCell(c.product, cell);
    ASSERT_GE(h, 0);
    clock_.start(h);
    ASSERT_TRUE(selectFeedbackCode(h, kCodeHalfGigaohm));
    ASSERT_EQ(velmora_chan_set_pct(h, VELMORA_REG_CFAST, 0, 0.0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_pct(h, VELMORA_REG_LEAK, 0, 0.0), VELMORA_ERR_OK);
    double scale = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(h, 0, &scale), VELMORA_ERR_OK);

    // What the cell gives without compensation: the pipette's charge (less what CFast at 0 %
    // takes) and the membrane's first tick above the steady current.
    const double rs = cell.series_resistance;
    const double rm = cell.membrane_resistance;
    const double tau = cell.membrane_capacitance * rs * rm / (rs + rm);
    const double steady = kStep / (rs + rm);
    const double membraneFirst =
        (kStep - kStep * rm / (rs + rm) * (1.0 - std::exp(-kTick / tau))) / rs;
    const double chargingBefore =
        (cell.pipette_capacitance - c.cfastAtZero) * kStep / kTick + membraneFirst - steady;
    const Shape before = measure(h);
    EXPECT_NEAR(before.steady, steady, 0.01 * steady + scale);
    EXPECT_NEAR(before.charging, chargingBefore, 0.01 * chargingBefore + scale);

    ASSERT_EQ(velmora_auto_comp(h, 0.0, kHold, kStepAsked, kStepSeconds, true, false, true, false,
                                false, false, false, false, 0.0, kIterations, 0),
              VELMORA_ERR_OK);
    const Shape after = measure(h);

    const double chargingStep = kCfastStep * kStep / kTick;
    EXPECT_LE(std::fabs(after.charging), chargingStep + 2 * scale)
        << "before " << before.charging << ", factor " << chargingBefore / chargingStep;
    EXPECT_LE(std::fabs(after.steady), kLeakStep * kStep + 2 * scale) << "before " << before.steady;
    // The leak went where the cell's conductance is, the CFast where its pipette is.
    double leak = 0.0;
    double cfast = 0.0;
    ASSERT_EQ(velmora_chan_get(h, VELMORA_REG_LEAK, 0, &leak), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_get(h, VELMORA_REG_CFAST, 0, &cfast), VELMORA_ERR_OK);
    EXPECT_NEAR(leak * 1e-6, 1.0 / (rs + rm), kLeakStep + scale / kStep);
    EXPECT_NEAR(cfast * 1e-12, cell.pipette_capacitance + (membraneFirst - steady) * kTick / kStep,
                kCfastStep + 2 * scale * kTick / kStep);
}

INSTANTIATE_TEST_SUITE_P(Families, KovoCompensation, ::testing::ValuesIn(kCompCases),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- The holding level ----------------------------------------------------------------------

// A procedure borrows the stimulus and its holding level and gives them back: the device's
// holding code is the one it had, whichever side of 0 V it lies on. (A level read back is the
// value of its code, which the inverting DAC's conversion would turn into the code one step
// nearer 0 V for levels above 0 V.)
TEST_F(KovoProcedures, HoldingLevelComesBackOnItsCode) {
    const int h = openWithCell(10, cellWith(500e6, 5e-12, 0.0, 0.0));
    ASSERT_GE(h, 0);
    clock_.start(h);
    const double holds[] = {0.005, -0.005, 0.004875, 0.000125, -0.000125, 0.0, 0.1};
    for (const double hold : holds) {
        SCOPED_TRACE(hold);
        ASSERT_EQ(velmora_stimulus_set_hold(h, hold, 0), VELMORA_ERR_OK);
        EXPECT_TRUE(settle(h, kName));
        const int code = ampRegister(kName, 32);
        ASSERT_GE(code, 0);
        ASSERT_EQ(velmora_auto_comp(h, 0.0, 0.005, 0.005, 0.005, false, false, false, false, false,
                                    false, false, false, 0.0, 1, 0),
                  VELMORA_ERR_OK);
        EXPECT_TRUE(settle(h, kName));
        EXPECT_EQ(ampRegister(kName, 32), code);
    }
}

// ---- The compensation's hold-and-step pairs ----------------------------------------------------

// The test stimulus holds two segments per pair and the Kovo's stimulus at most 64: 32 pairs
// run, and more are refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before anything reaches the
// device, leaving the caller's stimulus, its holding level and the compensation as they were.
TEST_F(KovoProcedures, CompensationRunsUpToWhatAStimulusHoldsAndIsRefusedBeyond) {
    const int h = openWithCell(10, cellWith(500e6, 5e-12, 0.0, 0.0));
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_stimulus_set_hold(h, 0.005, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set(h, VELMORA_REG_CFAST, 0, 1.0), VELMORA_ERR_OK);
    clock_.start(h);
    const auto state = [&] {
        std::vector<double> s;
        velmora_stimulus_segment segments[8]{};
        int count = 0;
        int deltas = 0;
        int repeats = 0;
        EXPECT_EQ(velmora_stimulus_get(h, segments, 8, &count, &deltas, &repeats, 0),
                  VELMORA_ERR_OK);
        for (int i = 0; i < count && i < 8; ++i) {
            s.push_back(segments[i].value);
            s.push_back(segments[i].duration);
        }
        double cfast = 0.0;
        EXPECT_EQ(velmora_chan_get(h, VELMORA_REG_CFAST, 0, &cfast), VELMORA_ERR_OK);
        s.push_back(cfast);
        s.push_back(ampRegister(kName, 32)); // the holding level's code on the device
        return s;
    };
    struct Case {
        int iterations;
        VELMORA_ERRNUM code;
    };
    for (const Case c :
         {Case{33, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
          Case{1000, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE}, Case{32, VELMORA_ERR_OK}}) {
        SCOPED_TRACE(c.iterations);
        EXPECT_TRUE(settle(h, kName));
        const std::vector<double> before = state();
        const int packetsBefore = usbsim_kovo_packet_count(kName);
        EXPECT_EQ(velmora_auto_comp(h, 0.0, 0.001, 0.005, 0.001, false, false, true, false, false,
                                    false, false, false, 0.0, c.iterations, 0),
                  c.code);
        if (c.code != VELMORA_ERR_OK) {
            EXPECT_TRUE(settle(h, kName));
            EXPECT_EQ(usbsim_kovo_packet_count(kName), packetsBefore) << "sent to the device";
            EXPECT_EQ(state(), before);
        }
    }
}

// ---- During a finite acquisition ----------------------------------------------------------------

// A finite run's samples end with its stimulus, but the run holds the device until the caller
// stops it: after the last sample has been read, a user-configuration change and a procedure
// are still refused; after the stop both go through.
TEST_F(KovoProcedures, AFiniteRunHoldsTheDeviceUntilItsStop) {
    const int h = openWithCell(10, cellWith(500e6, 5e-12, 0.0, 0.0));
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    std::vector<short> chunk(4096);
    bool last = false;
    std::size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!last && std::chrono::steady_clock::now() < deadline) {
        unsigned actual = 0;
        unsigned long long first = 0;
        ASSERT_EQ(velmora_acquire_read_i(h, 0, static_cast<unsigned>(chunk.size()), chunk.data(),
                                         &actual, &first, &last),
                  VELMORA_ERR_OK);
        total += actual;
    }
    ASSERT_TRUE(last) << "the run's last sample never came";
    EXPECT_GT(total, 0U);

    EXPECT_EQ(velmora_user_config_set(h, 1), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(velmora_auto_offset(h, 0.0, 0), VELMORA_ERR_DEVICE_CONTENTION);
    int current = -1;
    ASSERT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 0);

    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_user_config_set(h, 1), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_user_config_set(h, 0), VELMORA_ERR_OK);
}

// While the caller's finite acquisition runs (the device's clock stands still, so that it runs
// on through the calls), every procedure returns VELMORA_ERR_DEVICE_CONTENTION and sends nothing to the
// device: a register write sent after the calls is the first packet the device receives after
// the start, and the holding level is where the caller put it.
TEST_F(KovoProcedures, RefusedDuringAFiniteAcquisitionWithNothingSent) {
    const auto cases = procedures_test::everyProcedure(true);
    const int h = openWithCell(10, cellWith(500e6, 5e-12, 0.0, 0.0));
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_stimulus_set_hold(h, -0.07, 0), VELMORA_ERR_OK);
    // Longer than the calls take; the clock is stopped below anyway.
    const velmora_stimulus_segment twenty[] = {levelFor(-0.07, 10.0), levelFor(-0.06, 10.0)};
    ASSERT_EQ(velmora_stimulus_set(h, twenty, 2, 1, 1, 0), VELMORA_ERR_OK);
    // The device's clock stands still: the acquisition stays under way however long the calls
    // take, and the simulator has no samples to catch up on a loaded machine.
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state(kName) == 2; }));
    EXPECT_TRUE(settle(h, kName));
    const int hold = ampRegister(kName, 32);
    const int before = usbsim_kovo_packet_count(kName);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(h), VELMORA_ERR_DEVICE_CONTENTION);
    }
    ASSERT_EQ(usbsim_kovo_acquisition_state(kName), 2) << "the acquisition ended too early";
    ASSERT_EQ(velmora_chan_set(h, VELMORA_REG_JP, 0, 12.0), VELMORA_ERR_OK);
    ASSERT_TRUE(waitForPackets(kName, before + 1));
    EXPECT_TRUE(settle(h, kName));
    const std::vector<usbsim_kovo_packet> sent = packets(kName, before);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.size(), 1U) << "the first packet after the start: type 0x" << std::hex
                               << sent.front().type;
    EXPECT_EQ(sent.front().type, 0x84); // the register write
    EXPECT_EQ(ampRegister(kName, 32), hold);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
}

// ---- A failure in the middle ------------------------------------------------------------------

enum class Fault {
    DeviceError, // the device reports a hardware buffer overflow: the link stays up
    Unplug,      // the device goes away: nothing reaches it any more
    StalledOut,  // the OUT endpoint halts: the link fails
};

struct FailureCase {
    const char* name;
    bool compensation; // else the offset nulling
    Fault fault;
    VELMORA_ERRNUM code;
};

const FailureCase kFailures[] = {
    {"nulling_device_error", false, Fault::DeviceError, VELMORA_ERR_HW_BUFFER_OVERFLOW},
    {"nulling_unplugged", false, Fault::Unplug, VELMORA_ERR_DEVICE_INIT_FAILED},
    {"nulling_stalled_out_endpoint", false, Fault::StalledOut, VELMORA_ERR_DEVICE_INIT_FAILED},
    {"compensation_device_error", true, Fault::DeviceError, VELMORA_ERR_HW_BUFFER_OVERFLOW},
    {"compensation_unplugged", true, Fault::Unplug, VELMORA_ERR_DEVICE_INIT_FAILED},
};

class KovoFailure : public KovoProcedures, public ::testing::WithParamInterface<FailureCase> {
protected:
    // The settings a procedure changes, as the host holds them.
    struct HostSettings {
        std::vector<double> registers;
        std::vector<int> enables;
        int gain = -1;
        int source = -1;
        std::vector<velmora_stimulus_segment> segments;
    };
    static bool sameSegments(const std::vector<velmora_stimulus_segment>& a,
                             const std::vector<velmora_stimulus_segment>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].type != b[i].type || a[i].value != b[i].value ||
                a[i].duration != b[i].duration) {
                return false;
            }
        }
        return true;
    }
    HostSettings hostSettings(int h) {
        HostSettings s;
        for (const VELMORA_REGISTER r : {VELMORA_REG_CFAST, VELMORA_REG_CSLOW_A, VELMORA_REG_LEAK,
                                         VELMORA_REG_JP, VELMORA_REG_JP_FINE}) {
            double v = 0.0;
            EXPECT_EQ(velmora_chan_get(h, r, 0, &v), VELMORA_ERR_OK) << r;
            s.registers.push_back(v);
        }
        for (const VELMORA_REGISTER r : {VELMORA_REG_JP, VELMORA_REG_LEAK}) {
            bool on = false;
            // A register without a switch on this model reports an error: kept as -1.
            s.enables.push_back(velmora_chan_get_enable(h, r, 0, &on) == VELMORA_ERR_OK ? on : -1);
        }
        EXPECT_EQ(velmora_chan_get_gain(h, 0, &s.gain), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_chan_get_source(h, 0, &s.source), VELMORA_ERR_OK);
        s.segments.resize(16);
        int count = 0;
        int deltas = 0;
        int repeats = 0;
        EXPECT_EQ(velmora_stimulus_get(h, s.segments.data(), 16, &count, &deltas, &repeats, 0),
                  VELMORA_ERR_OK);
        s.segments.resize(static_cast<std::size_t>(std::max(count, 0)));
        return s;
    }
};

// The fault comes once the procedure's first sweep converts on the device: by then the
// procedure has put its registers at their test settings.
TEST_P(KovoFailure, ReturnsTheCodeAndLeavesEverythingAsItWas) {
    const FailureCase& c = GetParam();
    const int h = openWithCell(10, cellWith(100e6, 5e-12, 0.01, 1e-12));
    ASSERT_GE(h, 0);
    // Settings of the user's that the procedures would change.
    ASSERT_EQ(velmora_chan_set(h, VELMORA_REG_JP, 0, 12.0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_pct(h, VELMORA_REG_CFAST, 0, 20.0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_pct(h, VELMORA_REG_LEAK, 0, 10.0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_hold(h, 0.005, 0), VELMORA_ERR_OK);
    EXPECT_TRUE(settle(h, kName));
    const HostSettings host = hostSettings(h);
    const std::vector<int> device = offsetAndCompensationRegisters(kName);

    // The simulated clock moves by the watcher's hand from here on, a millisecond at a time,
    // and the watcher looks at the device between two moves: the fault lands within the first
    // millisecond of the first sweep however late the threads are scheduled.
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    std::atomic<bool> done{false};
    std::atomic<bool> injected{false};
    std::thread watcher([&] {
        while (!done.load()) {
            if (!injected.load() && usbsim_kovo_acquisition_state(kName) == 2) {
                switch (c.fault) {
                case Fault::DeviceError: {
                    const unsigned char overflow[] = {0x01, 0x02, 0x01, 0x00};
                    injected = usbsim_queue_in(kName, overflow, 4) == USBSIM_OK;
                    break;
                }
                case Fault::Unplug: injected = usbsim_unplug(kName) == USBSIM_OK; break;
                case Fault::StalledOut:
                    injected = usbsim_inject_fault(kName, USBSIM_FAULT_STALL, 0x02, 1) == USBSIM_OK;
                    break;
                }
            }
            usbsim_clock_advance_ns(1000000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const VELMORA_ERRNUM rc = c.compensation
                                  ? velmora_auto_comp(h, 0.0, 0.05, 0.005, 0.05, true, false, true,
                                                      true, false, false, false, false, 0.0, 2, 0)
                                  : velmora_auto_offset(h, 0.0, 0);
    done = true;
    watcher.join();
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
    ASSERT_TRUE(injected.load());
    EXPECT_EQ(rc, c.code);

    // The host's settings are the user's again, also when the device cannot be told.
    const HostSettings now = hostSettings(h);
    EXPECT_EQ(now.registers, host.registers);
    EXPECT_EQ(now.enables, host.enables);
    EXPECT_EQ(now.gain, host.gain);
    EXPECT_EQ(now.source, host.source);
    EXPECT_TRUE(sameSegments(now.segments, host.segments));
    if (c.fault == Fault::DeviceError) {
        // The link is up: the device got its registers and holding level back, and works on.
        EXPECT_TRUE(settle(h, kName));
        EXPECT_EQ(offsetAndCompensationRegisters(kName), device);
        EXPECT_FALSE(record(h, {levelFor(0.0, 0.01)}).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, KovoFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace kovo_device_test
