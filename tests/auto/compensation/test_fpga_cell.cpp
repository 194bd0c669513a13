// The compensation and the artifact capture on simulated FPGA modules of each family, whose
// channels carry a patched cell of known series resistance, membrane and pipette capacitance
// and leak. The expected improvements come from the cell's values and the registers' step
// sizes, not from an earlier run.
#include "api/orvane3000api.h"
#include "auto_compensation/auto_frame.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "sim_control.h"
#include "velmoraamp.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using OrvanecAPI::HardwareOpalKelly;

// The test step: 10 mV for 10 ms after a 10 ms hold at 0 V (200 samples each at 20 kHz).
constexpr double kHoldSeconds = 0.01;
constexpr double kStepSeconds = 0.01;
constexpr double kStep = 0.01;
constexpr int kIterations = 10;

struct ModuleCase {
    const char* serial;
    int deviceType;
    int hwVersion;
    int gain; // gain index used for the measurement
    bool leak;
    bool cfast;
    double membraneResistance;
    double pipetteCapacitance;
};

std::ostream& operator<<(std::ostream& os, const ModuleCase& c) { return os << c.serial; }

// One module of each family: the Orvane (register writes through wires; its leak register acts
// on nothing in the simulated head stage, so the leak is left out), the Orvane Plus (family A)
// and the Kelvo (family B, at its higher gain). The Kelvo's simulated head stage has no
// low-pass filter: unfiltered, the pipette's transient and the membrane's both peak in the
// first sample, where the optimiser's path cannot tell the fast register from the slow one, so
// its cell has no pipette capacitance and only the slow register is set.
const ModuleCase kModules[] = {
    {"CELLORVANE", 2, 1, 2, false, true, 500e6, 6e-12},
    {"CELLORVPLUS", 3, 1, 2, true, true, 500e6, 6e-12},
    {"CELLKELVO", 7, 128, 1, true, false, 100e6, 0.0},
};

fpsim_cell_params cellOf(const ModuleCase& c) {
    fpsim_cell_params p{};
    p.series_resistance = 10e6;
    p.membrane_capacitance = 30e-12;
    p.membrane_resistance = c.membraneResistance;
    p.pipette_capacitance = c.pipetteCapacitance;
    p.offset = 0.0;
    p.noise_rms = 0.0;
    p.seed = 7;
    return p;
}

// The responses of one sweep of the test step, repeat-averaged, baseline removed, in amperes.
std::vector<double> sweep(HardwareOpalKelly& hw, int channel) {
    OrvanecAPI::RestoreStimulusOnDestruction guard(&hw, 0);
    hw.setStimulusHold(0.0, 0);
    std::vector<std::pair<double, double>> steps;
    for (int i = 0; i < kIterations; ++i) {
        steps.emplace_back(0.0, kHoldSeconds);
        steps.emplace_back(kStep, kStepSeconds);
    }
    hw.setVcmd(OrvanecAPI::makeTestStimulus(hw, steps), 0);
    const double period = OrvanecAPI::sweepPeriod(hw);
    const int h = static_cast<int>(kHoldSeconds / period + 0.5);
    const int s = static_cast<int>(kStepSeconds / period + 0.5);
    std::vector<std::vector<double>> responses(static_cast<std::size_t>(hw.hwProps.nchans),
                                               std::vector<double>(static_cast<std::size_t>(s)));
    OrvanecAPI::autoCompensateAcquire(hw, 0, h, s, h / 4, &responses, kIterations, h + s, nullptr,
                                      nullptr, "");
    guard.restore();
    std::vector<double> r = responses[static_cast<std::size_t>(channel)];
    for (double& v : r) {
        v *= hw.getI2DScale(channel);
    }
    return r;
}

double steadyLevel(const std::vector<double>& r) {
    double sum = 0.0;
    for (std::size_t j = 3 * r.size() / 4; j < r.size(); ++j) {
        sum += r[j];
    }
    return sum / static_cast<double>(r.size() - 3 * r.size() / 4);
}

// What a sweep of the test step shows: the capacitive transient (the sum, over the first three
// quarters of the response, of its distance from the filtered step of its own steady current:
// `step` is the front end's response to a step through a resistor, scaled to 1) and the
// steady current.
struct StepShape {
    double transient = 0.0;
    double steady = 0.0;
};

StepShape shapeOf(const std::vector<double>& r, const std::vector<double>& step) {
    StepShape shape;
    shape.steady = steadyLevel(r);
    for (std::size_t j = 0; j < 3 * r.size() / 4; ++j) {
        shape.transient += std::fabs(r[j] - shape.steady * step[j]);
    }
    return shape;
}

class FpgaCell : public ::testing::TestWithParam<ModuleCase> {
protected:
    void SetUp() override {
        vmu::set_sleep_scale(0.0);
        vmu::set_trace_stream(nullptr);
        attach_test_module();
        const ModuleCase& c = GetParam();
        fpsim_module_config config{};
        FPSIM(fpsim_config_init)(&config, c.serial, c.deviceType, c.hwVersion);
        config.board_count = std::min(config.board_count, 1);
        ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK);
        FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
        ASSERT_EQ(FPSIM(fpsim_set_data_mode)(c.serial, FPSIM_DATA_CELL), FPSIM_OK);
        const fpsim_cell_params cell = cellOf(c);
        ASSERT_EQ(FPSIM(fpsim_set_cell)(c.serial, 0x8000, &cell), FPSIM_OK);
        ASSERT_EQ(FPSIM(fpsim_set_cell_slow_tracking)(c.serial, 1), FPSIM_OK);
        // The device goes into a slot of the handle table, as the opening puts it, so that the
        // procedures run through the exports.
        {
            const vmu::LockGuard lock(velmora::enumerationMutex());
            velmora::hndl_new(&h);
            auto made = std::make_unique<HardwareOpalKelly>(c.serial, h, false);
            ASSERT_EQ(made->initError, VELMORA_ERR_OK);
            hw = made.release();
            velmora::setAmp(h, hw);
        }
        const auto chans = OrvanecAPI::stimulusChannelsOf(*hw, 0);
        ASSERT_FALSE(chans.empty());
        channel = chans.front();
        // The cell is on the head stage's input; the other channels are left out of the sweeps.
        int head = -1;
        for (int i = 0; i < hw->hwProps.nsources; ++i) {
            if (std::u16string(hw->getSourceLabel(i)) == u"Head") {
                head = i;
            }
        }
        ASSERT_GE(head, 0);
        hw->setSource(channel, head);
        hw->setGain(channel, c.gain, true);
        for (const int other : chans) {
            if (other != channel) {
                hw->enableChannel(other, false);
            }
        }
        ASSERT_EQ(OrvanecAPI::stimulusChannelsOf(*hw, 0), std::vector<int>{channel});
        stimulusSegments = hw->getVcmd(0)->segment_count();
        // Compensation is tuned with the filter at a low corner, where the fast and the slow
        // transients peak apart.
        if (!hw->registers.bessel->getHWReg()->isNop()) {
            hw->registers.bessel->setPercent(channel, 80.0);
        }
        // The front end's own step response: the same step through a resistor of the cell's
        // Rs + Rm (a membrane too small to show), scaled to its steady level.
        fpsim_cell_params resistor = cellOf(c);
        resistor.membrane_capacitance = 1e-18;
        resistor.pipette_capacitance = 0.0;
        ASSERT_EQ(FPSIM(fpsim_set_cell)(c.serial, 0x8000, &resistor), FPSIM_OK);
        filterStep = sweep(*hw, channel);
        const double level = steadyLevel(filterStep);
        ASSERT_GT(level, 0.0);
        for (double& v : filterStep) {
            v /= level;
        }
        ASSERT_EQ(FPSIM(fpsim_set_cell)(c.serial, 0x8000, &cell), FPSIM_OK);
    }
    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
        }
        FPSIM(fpsim_detach_all)();
    }

    // Every compensation the test uses at zero, its switches on.
    void zeroCompensation() {
        auto& r = hw->registers;
        for (const int c : OrvanecAPI::stimulusChannelsOf(*hw, 0)) {
            for (const auto& reg : {r.cfast, r.cslow_a, r.leak}) {
                if (!reg->getHWReg()->isNop()) {
                    reg->setPercent(c, 0.0);
                }
            }
            for (const auto& e : {r.cslow_a_en, r.leak_en}) {
                if (!e->getHWReg()->isNop()) {
                    e->setValue(c, 1);
                }
            }
        }
    }

    int h = -1;
    HardwareOpalKelly* hw = nullptr; // owned by the handle table
    int channel = 0;
    int stimulusSegments = 0;
    std::vector<double> filterStep;
};

TEST_P(FpgaCell, CompensationShrinksTransientAndLeakAsFarAsTheRegistersAllow) {
    const ModuleCase& c = GetParam();
    auto& r = hw->registers;
    ASSERT_FALSE(r.cfast->getHWReg()->isNop());
    ASSERT_FALSE(r.cslow_a->getHWReg()->isNop());
    ASSERT_TRUE(!c.leak || !r.leak->getHWReg()->isNop());
    zeroCompensation();
    const StepShape before = shapeOf(sweep(*hw, channel), filterStep);

    hw->autoCompensate(0.0, kHoldSeconds, kStep, kStepSeconds, c.leak, false, c.cfast, true, false,
                       false, false, false, 0.0, kIterations, 0);
    const StepShape after = shapeOf(sweep(*hw, channel), filterStep);

    // The cell: the pipette's charge Cp dV in the sample of the step, and the membrane's
    // exponential, which a slow compensation of Cm x k^2 (k = Rm / (Rs + Rm)) cancels.
    const fpsim_cell_params cell = cellOf(c);
    const double k = cell.membrane_resistance / (cell.series_resistance + cell.membrane_resistance);
    const double fast = cell.pipette_capacitance;
    const double slow = cell.membrane_capacitance * k * k;
    // Both transients scale with the uncompensated capacitance; the compensation lands within
    // one register step of each (the search, then the code's rounding), so the transient
    // shrinks at least by the smaller ratio of capacitance to step.
    double transientFactor = slow / (r.cslow_a->getLsb() * 1e-12);
    if (c.cfast) {
        transientFactor = std::min(transientFactor, fast / (r.cfast->getLsb() * 1e-12));
    }
    // Allowance: the rounding of the samples to whole counts, half a count per sample.
    const double rounding = 0.5 * 150 * hw->getI2DScale(channel);
    EXPECT_LT(after.transient, before.transient / transientFactor + rounding)
        << "before " << before.transient << " after " << after.transient << " factor "
        << transientFactor;

    // The leak current of the step, dV / (Rs + Rm), is compensated to within one step of the
    // leak register (the estimate is truncated to its grid).
    // Steady levels are known to within a count of the converter.
    const double leak = kStep / (cell.series_resistance + cell.membrane_resistance);
    const double count = hw->getI2DScale(channel);
    EXPECT_NEAR(before.steady, leak, 0.01 * leak + count);
    if (c.leak) {
        const double leakStep = r.leak->getLsb() * 1e-6 * kStep;
        EXPECT_LE(std::fabs(after.steady), leakStep + count) << "before " << before.steady;
    } else {
        EXPECT_NEAR(after.steady, leak, 0.01 * leak + count);
    }
    // The borrowed stimulus is back.
    EXPECT_EQ(hw->getVcmd(0)->segment_count(), stimulusSegments);
}

TEST_P(FpgaCell, FailedCompensationPutsBackEveryRegisterItChanged) {
    const ModuleCase& c = GetParam();
    auto& r = hw->registers;
    // Settings of the user's that the compensation would change.
    r.cfast->setPercent(channel, 20.0);
    r.cslow_a->setPercent(channel, 40.0);
    if (c.leak) {
        r.leak->setPercent(channel, 10.0);
    }
    std::vector<int> switches;
    for (const auto& e : {r.cslow_a_en, r.leak_en}) {
        switches.push_back(e->getValue(channel));
    }
    const double cfast = r.cfast->getPercent(channel);
    const double cslow = r.cslow_a->getPercent(channel);
    const double leak = r.leak->getPercent(channel);
    // The module's reads fail from the first sweep on: the compensation has set its switches
    // and zeroed every register by then.
    ASSERT_EQ(FPSIM(fpsim_inject_fault)(c.serial, FPSIM_FAULT_FAILED_READ, 1000), FPSIM_OK);
    EXPECT_NE(velmora_auto_comp(h, 0.0, kHoldSeconds, kStep, kStepSeconds, c.leak, false, true,
                                true, false, false, false, false, 0.0, 1, 0),
              VELMORA_ERR_OK);
    EXPECT_EQ(r.cfast->getPercent(channel), cfast);
    EXPECT_EQ(r.cslow_a->getPercent(channel), cslow);
    EXPECT_EQ(r.leak->getPercent(channel), leak);
    EXPECT_EQ(r.cslow_a_en->getValue(channel), switches[0]);
    EXPECT_EQ(r.leak_en->getValue(channel), switches[1]);
    EXPECT_EQ(hw->getVcmd(0)->segment_count(), stimulusSegments);
}

TEST_P(FpgaCell, CapturedArtifactIsSubtractedFromTheNextSteps) {
    zeroCompensation();
    const StepShape before = shapeOf(sweep(*hw, channel), filterStep);
    ASSERT_EQ(hw->autoArtifactUpdate(0.0, kHoldSeconds, kStep, kStepSeconds, 2, 0), VELMORA_ERR_OK);
    EXPECT_GT(hw->autoArtifactGetCapacitance(channel), 0.0);
    const StepShape after = shapeOf(sweep(*hw, channel), filterStep);
    // What stays: the template holds the whole response less the ramped-in steady current, so
    // the filtered rise of the steady current is subtracted with the transient and the residual
    // is at most the steady level over the five ramp-in samples (3 x the level in sample sums)
    // plus that rise (the filter's delay in samples x the level), and the truncation of the
    // subtraction to whole counts (at most one count per sample).
    const fpsim_cell_params cell = cellOf(GetParam());
    const double steady = kStep / (cell.series_resistance + cell.membrane_resistance);
    double delay = 0.0;
    for (std::size_t j = 0; j < 150; ++j) {
        delay += std::fabs(1.0 - filterStep[j]);
    }
    const double counts = 150.0 * hw->getI2DScale(channel);
    EXPECT_LT(after.transient, (3.0 + delay) * steady + counts)
        << "before " << before.transient << " after " << after.transient;
    EXPECT_LT(after.transient, before.transient / 10.0);
}

INSTANTIATE_TEST_SUITE_P(Modules, FpgaCell, ::testing::ValuesIn(kModules),
                         [](const auto& c) { return std::string(c.param.serial); });

} // namespace
