// The simulated Kovo's patched cell seen through the C interface: a voltage step on a cell of
// known series resistance, membrane capacitance and resistance, pipette capacitance and offset
// gives the capacitive transient, decaying with the cell's time constant, and the steady-state
// current of the step, sample by sample as the device converts them.
//
// The expectations come from the cell's values and the device's documented sample word
// (0x8000 + round(I x Rf x 32768 / 5 V), the command being (reference - level) x 0.125 mV), not
// from a run: with the cell's noise off, every sample is the rounded value of the cell's current
// at its instant, so it lies within half a code of the analytic current.
#include "kovo_fixture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr double kTick = 25e-6;      // one sample and one stimulus tick
constexpr double kDacLsb = 0.000125; // volt per stimulus DAC level
constexpr double kCodesPerVolt = 32768.0 / 5.0;

// The feedback resistance a gain selector code puts in the head stage.
double feedbackOhms(int code) {
    static const std::pair<int, double> table[] = {{15, 5.0e8},   {13, 7.0e8}, {1, 9.0e8},
                                                   {6, 1.25e9},   {2, 1.7e9},  {12, 2.5e9},
                                                   {10, 3.333e9}, {8, 5.0e9},  {0, 1.0e10}};
    for (const auto& [c, ohms] : table) {
        if (c == code) {
            return ohms;
        }
    }
    return 1.0e9;
}

int deviceRegister(int space, int address, int unwritten) {
    int value = 0;
    return usbsim_kovo_register_get("kovo", space, 0, address, &value) == USBSIM_OK ? value
                                                                                    : unwritten;
}

class CellResponseTest : public KovoTest {};

// A step up and back down on a cell with a time constant of 37.5 samples: every sample of both
// edges and of the settled levels matches the cell's current within half a code, the transient's
// time constant read from the samples is Rs Cm Rm / (Rs + Rm), and the settled levels differ by
// the step over Rs + Rm.
TEST_F(CellResponseTest, VoltageStepShowsTheCellsTransientAndSteadyState) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    usbsim_kovo_cell cell{};
    cell.series_resistance = 20e6;
    cell.membrane_capacitance = 50e-12;
    cell.membrane_resistance = 300e6;
    cell.pipette_capacitance = 2e-12;
    cell.offset = 0.003;
    cell.noise_rms = 0.0;
    ASSERT_EQ(usbsim_kovo_set_cell("kovo", &cell), USBSIM_OK);
    const double rs = cell.series_resistance;
    const double rm = cell.membrane_resistance;
    const double cm = cell.membrane_capacitance;
    const double tau = cm * rs * rm / (rs + rm);

    // The pipette input, the smallest feedback resistance (full scale 10 nA: the step's charging
    // peak of about 2.5 nA stays inside), and no fast capacitance compensation.
    ASSERT_TRUE(selectSource(h, u"Head"));
    ASSERT_EQ(velmora_chan_set_gain(h, 0, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set(h, VELMORA_REG_CFAST, 0, 0.0), VELMORA_ERR_OK);

    constexpr int kBefore = 400; // 10.7 time constants of the settled start
    constexpr int kStep = 1200;  // 32 time constants: settled before it ends
    constexpr int kAfter = 1200;
    constexpr double kStepVolts = 0.02;
    const velmora_stimulus_segment segments[] = {levelFor(0.0, kBefore * kTick),
                                                 levelFor(kStepVolts, kStep * kTick),
                                                 levelFor(0.0, kAfter * kTick)};
    ASSERT_EQ(velmora_stimulus_set(h, segments, 3, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    std::vector<short> samples;
    bool ended = false;
    while (!ended && samples.size() < kBefore + kStep + kAfter) {
        std::vector<short> chunk(4096);
        unsigned actual = 0;
        unsigned long long first = 0;
        ASSERT_EQ(velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()), chunk.data(),
                                         &actual, &first, &ended),
                  VELMORA_ERR_OK);
        ASSERT_EQ(first, samples.size());
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + actual);
    }
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(kBefore + kStep + kAfter));

    // The front end as the device holds it: the feedback resistance of the selected gain, the
    // pipette input, the compensations the opening left (the slow one must be off: its model is
    // not this test's), and the levels the stimulus DAC played.
    const double rf = feedbackOhms(deviceRegister(USBSIM_SPACE_REGISTER, 3, 1));
    ASSERT_EQ(deviceRegister(USBSIM_SPACE_REGISTER, 0, 2) & 3, 2) << "the pipette input";
    const double cfast =
        (-28.2352941 + deviceRegister(USBSIM_SPACE_I2C, 50, 36) * 200.0 / 255.0) * 1e-12;
    ASSERT_LT(std::abs(cfast), 1e-16) << "CFast 0 pF is code 36";
    const int cslow = deviceRegister(USBSIM_SPACE_I2C, 33, 0) +
                      deviceRegister(USBSIM_SPACE_I2C, 34, 0) +
                      deviceRegister(USBSIM_SPACE_I2C, 35, 0);
    ASSERT_TRUE(cslow == 0 || deviceRegister(USBSIM_SPACE_I2C, 2, 0) == 0)
        << "slow capacitance compensation is on";
    const double leak = deviceRegister(USBSIM_SPACE_I2C, 48, 0) * 0.1 / 255.0 * 1e-6;
    double offsetCorrection = 0.0;
    if (deviceRegister(USBSIM_SPACE_REGISTER, 24, 0) != 0) {
        offsetCorrection = (-254.0 + deviceRegister(USBSIM_SPACE_I2C, 0, 128) * 510.0 / 255.0 +
                            -5.08 + deviceRegister(USBSIM_SPACE_I2C, 32, 128) * 10.2 / 255.0) *
                           1e-3;
    }
    const double reference = deviceRegister(USBSIM_SPACE_AMPLIFIER, 64, 2048);
    std::vector<usbsim_kovo_level_run> played(4);
    ASSERT_EQ(usbsim_kovo_played_levels("kovo", played.data(), 4), 3);
    ASSERT_EQ(played[0].ticks, kBefore);
    ASSERT_EQ(played[1].ticks, kStep);
    ASSERT_EQ(played[2].ticks, kAfter);
    const double low = (reference - played[0].level) * kDacLsb;
    const double high = (reference - played[1].level) * kDacLsb;
    ASSERT_EQ(played[2].level, played[0].level);
    // The DAC's step is the requested one to within a level.
    ASSERT_LE(std::abs(high - low - kStepVolts), kDacLsb * (1.0 + 1e-9));

    // The analytic current at every sample: the membrane charges through Rs toward
    // vp Rm / (Rs + Rm) with time constant tau; a word is taken at the end of its tick, and the
    // pipette capacitance's charge spreads over the tick of an edge. The cell starts settled at
    // the holding level, which the device's two pipeline words (dropped by the channel) see.
    const double hold =
        (reference - (deviceRegister(USBSIM_SPACE_AMPLIFIER, 32, 2048) & 0x0FFF)) * kDacLsb;
    auto pipette = [&](double command) { return command + cell.offset - offsetCorrection; };
    double vm = pipette(hold) * rm / (rs + rm);
    double vpBefore = pipette(hold);
    std::vector<double> expected;
    for (int word = -2; word < static_cast<int>(samples.size()); ++word) {
        const bool stepped = word >= kBefore && word < kBefore + kStep;
        const double command = word < 0 ? hold : stepped ? high : low;
        const double vp = pipette(command);
        const double vInf = vp * rm / (rs + rm);
        vm = vInf + (vm - vInf) * std::exp(-kTick / tau);
        const double current = (vp - vm) / rs +
                               (cell.pipette_capacitance - cfast) * (vp - vpBefore) / kTick -
                               leak * command;
        vpBefore = vp;
        if (word >= 0) {
            expected.push_back(current * rf * kCodesPerVolt);
        }
    }
    std::size_t outside = 0;
    std::size_t firstOutside = samples.size();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i] - expected[i]) > 0.5 + 1e-6) {
            ++outside;
            firstOutside = std::min(firstOutside, i);
        }
    }
    EXPECT_EQ(outside, 0U) << "first at sample " << firstOutside << ": "
                           << (firstOutside < samples.size() ? samples[firstOutside] : 0)
                           << " where the cell gives "
                           << (firstOutside < samples.size() ? expected[firstOutside] : 0.0);

    // The same in the terms of the cell: the settled levels (means of the last 200 samples of
    // each level, each within half a code of the exact value) differ by the step over
    // Rs + Rm; the transient's time constant from two samples of the decay above the settled
    // level.
    auto settled = [&](std::size_t end) {
        double sum = 0.0;
        for (std::size_t i = end - 200; i < end; ++i) {
            sum += samples[i];
        }
        return sum / 200.0;
    };
    const double atLow = settled(kBefore);
    const double atHigh = settled(kBefore + kStep);
    const double stepCodes = (high - low) * (1.0 / (rs + rm) - leak) * rf * kCodesPerVolt;
    EXPECT_NEAR(atHigh - atLow, stepCodes, 1.0) << "the steady-state current dV / (Rs + Rm)";
    EXPECT_NEAR(atLow, (pipette(low) / (rs + rm) - leak * low) * rf * kCodesPerVolt, 0.5)
        << "the holding current carries the cell's offset";

    // Two samples of the decay two time constants apart (the first after the edge's tick, which
    // holds the pipette's charge): each above the settled level by y within one code (half a
    // code for the sample, half for the settled mean), so ln(y1 / y2) is known within
    // 1 / y1 + 1 / y2 and tau within that share of itself.
    const std::size_t j1 = kBefore + 1;
    const auto span = static_cast<std::size_t>(std::lround(2.0 * tau / kTick));
    const std::size_t j2 = j1 + span;
    const double y1 = samples[j1] - atHigh;
    const double y2 = samples[j2] - atHigh;
    ASSERT_GT(y2, 50.0);
    const double measured = static_cast<double>(span) * kTick / std::log(y1 / y2);
    const double relative = (1.0 / y1 + 1.0 / y2) / std::log(y1 / y2);
    EXPECT_NEAR(measured, tau, tau * relative) << "tau = Rs Cm Rm / (Rs + Rm)";
    // And the transient's size: the membrane's share of the step over Rs, one tick into the
    // decay.
    const double peak = (high - low) * rm / (rs * (rs + rm)) * std::exp(-2.0 * kTick / tau);
    EXPECT_NEAR(y1, peak * rf * kCodesPerVolt, 1.0);
}

} // namespace
} // namespace kovo_device_test
