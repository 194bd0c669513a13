// The patched-cell model behind a Delvar channel: the current of a voltage step as the cell's
// resistances and capacitances predict it, seen through the gain, source, filter, compensation
// and offset registers the host writes.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "acquire.h"

using namespace simtest;

namespace {

const ModelUnderTest kDelvar{"Delvar129", 5, 129, "delvar", 4, {0}, 16, 16, true};

constexpr double kDt = 50e-6;    // sample period
constexpr double kStep = 0.010;  // volts
constexpr int kStepCode = 492;   // 10 mV on the inverted 10-bit DAC: (512 - 492) x 0.5 mV
constexpr int kStepSample = 100; // 5 ms at 0 V first
constexpr int kBits = 16;        // the Delvar's samples: 0 V at 0x8000, 5/32768 V a count

fpsim_cell_params cell() {
    fpsim_cell_params p{};
    p.series_resistance = 10e6;
    p.membrane_capacitance = 30e-12;
    p.membrane_resistance = 500e6;
    p.pipette_capacitance = 0.0;
    p.offset = 0.0;
    p.noise_rms = 0.5e-12;
    p.seed = 7;
    return p;
}

class Cell : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        attach("UNIT", kDelvar.deviceType, kDelvar.version);
        host_ = std::make_unique<Host>();
        host_->openConfigured("UNIT", kDelvar.design);
        configureSlots(*host_, kDelvar);
        ASSERT_EQ(fpsim_set_data_mode("UNIT", FPSIM_DATA_CELL), FPSIM_OK);
        gain(4); // 1 GOhm feedback
    }

    // Register writes to every channel of the board in slot 0.
    void fpga(int address, int value) {
        ASSERT_EQ(host_->packet(static_cast<uint8_t>(value), 0x01,
                                static_cast<uint8_t>(address | 0x00), 0x0C),
                  4);
    }
    void i2c(int address, int value) {
        ASSERT_EQ(
            host_->packet(static_cast<uint8_t>(value), 0x01, static_cast<uint8_t>(address), 0x1C),
            4);
    }
    void gain(int code) { fpga(0x10, code); }

    // Channel 0's codes over 512 samples of a 0 V to 10 mV step at sample 100.
    std::vector<double> stepResponse(const fpsim_cell_params& params) {
        EXPECT_EQ(fpsim_set_cell("UNIT", 0, &params), FPSIM_OK);
        std::vector<TestSegment> segs(2);
        segs[0].code = 512;
        segs[0].ticks = 50; // 100 us ticks
        segs[1].code = kStepCode;
        segs[1].ticks = 200;
        EXPECT_EQ(host_->packet(0x00, 0x02, 0x00, 0x30), 4);
        EXPECT_EQ(host_->block(0x80, 1024, segmentImage(segs)), 1024);
        EXPECT_EQ(host_->block(0x91, 1024, extensionImage(segs)), 1024);
        EXPECT_EQ(host_->packet(0x01, 0x00, 0x00, 0x28), 4);
        startAcquisition(*host_, kDelvar);
        const int bytes = 4 * frameBytes(kDelvar);
        std::vector<uint8_t> data;
        EXPECT_EQ(host_->read(0xA0, 2, bytes, data), bytes);
        stopAcquisition(*host_, kDelvar);
        std::vector<double> out;
        for (int f = 0; f < 4; ++f) {
            for (int row = 0; row < 128; ++row) {
                const std::size_t w = static_cast<std::size_t>(f) * (3 + 128 * 16) + 3 +
                                      static_cast<std::size_t>(row) * 16;
                out.push_back(signedCount(word(data, w), kBits));
            }
        }
        return out;
    }

    static double codeOf(double amperes, double gainOhms = 1e9) {
        return countsOfVolts(amperes * gainOhms, kBits);
    }

    static double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
        return std::accumulate(v.begin() + static_cast<long>(from),
                               v.begin() + static_cast<long>(to), 0.0) /
               static_cast<double>(to - from);
    }

    std::unique_ptr<Host> host_;
};

TEST_F(Cell, VoltageStepGivesTheTransientAndSteadyCurrentOfTheCell) {
    const fpsim_cell_params p = cell();
    const auto codes = stepResponse(p);
    const double rs = p.series_resistance;
    const double rm = p.membrane_resistance;
    const double tau = p.membrane_capacitance * rs * rm / (rs + rm);
    const double vInf = kStep * rm / (rs + rm);
    const double noise = 6.0 * codeOf(p.noise_rms);

    EXPECT_NEAR(mean(codes, 10, kStepSample), 0.0, noise);
    for (int j = 0; j < 12; ++j) {
        const double vm = vInf * (1.0 - std::exp(-(j + 1) * kDt / tau));
        EXPECT_NEAR(codes[static_cast<std::size_t>(kStepSample + j)], codeOf((kStep - vm) / rs),
                    noise)
            << "sample " << j;
    }
    // Steady state: the step over Rs + Rm, averaged over the last 200 samples of the step.
    EXPECT_NEAR(mean(codes, 300, 500), codeOf(kStep / (rs + rm)), 1.0);
    // Back at 0 V the transient reverses.
    EXPECT_LT(codes[500], -codeOf(0.5 * kStep / rs));
}

TEST_F(Cell, SlowCompensationShrinksTheMembraneTransient) {
    const fpsim_cell_params p = cell();
    const auto bare = stepResponse(p);
    // CSlowA code 93 is 29.9 pF of 82 pF; RSeries code 255 is 10 MOhm, switched on.
    i2c(0x33, 93);
    i2c(0x01, 255);
    fpga(0x12, 1);
    const auto compensated = stepResponse(p);
    const double steady = codeOf(kStep / (p.series_resistance + p.membrane_resistance));
    const double bareTransient = bare[kStepSample] - steady;
    const double compTransient = compensated[kStepSample] - steady;
    EXPECT_GT(bareTransient, 2000.0);
    EXPECT_LT(std::fabs(compTransient), 0.05 * bareTransient);
    EXPECT_NEAR(mean(compensated, 300, 500), steady, 1.0);
}

TEST_F(Cell, FastCompensationShrinksThePipetteTransient) {
    fpsim_cell_params p = cell();
    p.pipette_capacitance = 5e-12;
    const auto bare = stepResponse(p);
    i2c(0x30, 6); // CFast 4.7 pF of 200 pF
    const auto compensated = stepResponse(p);
    // The pipette charges within the step sample: Cp x dV / dt on that sample alone.
    const double spike = codeOf(p.pipette_capacitance * kStep / kDt);
    EXPECT_NEAR(bare[kStepSample] - compensated[kStepSample],
                codeOf(6 * 200.0 / 255.0 * 1e-12 * kStep / kDt), 8.0);
    EXPECT_LT(compensated[kStepSample] - (bare[kStepSample] - spike), 0.1 * spike);
    EXPECT_NEAR(bare[kStepSample + 1], compensated[kStepSample + 1], 8.0);
}

TEST_F(Cell, OffsetNullingMovesTheBaseline) {
    fpsim_cell_params p = cell();
    p.offset = 0.005;
    const double offsetCurrent = codeOf(p.offset / (p.series_resistance + p.membrane_resistance));
    const auto offset = stepResponse(p);
    EXPECT_NEAR(mean(offset, 10, kStepSample), offsetCurrent, 1.0);
    i2c(0x00, 132); // JP code 132 is 5 mV
    fpga(0x14, 1);  // JP switched on
    const auto nulled = stepResponse(p);
    EXPECT_NEAR(mean(nulled, 10, kStepSample), 0.0, 1.0);
}

TEST_F(Cell, GainSourceAndFilterShapeWhatTheConverterSees) {
    const fpsim_cell_params p = cell();
    const auto full = stepResponse(p);
    gain(2); // 500 MOhm
    const auto half = stepResponse(p);
    EXPECT_NEAR(half[kStepSample], full[kStepSample] / 2.0, 4.0);

    gain(4);
    i2c(0x02, 255); // Bessel at 0.72 kHz
    const auto filtered = stepResponse(p);
    EXPECT_LT(filtered[kStepSample], 0.5 * full[kStepSample]);
    EXPECT_NEAR(mean(filtered, 300, 500), mean(full, 300, 500), 1.5);

    fpga(0x11, 1); // source index 1, "Head": the cell
    const auto head = stepResponse(p);
    EXPECT_NEAR(head[kStepSample], filtered[kStepSample], 8.0);
    fpga(0x11, 0); // source index 0, "None": nothing at the input
    const auto none = stepResponse(p);
    EXPECT_EQ(*std::max_element(none.begin(), none.end()), 0.0);
    EXPECT_EQ(*std::min_element(none.begin(), none.end()), 0.0);
}

TEST_F(Cell, NoiseIsRepeatableFromItsSeed) {
    fpsim_cell_params p = cell();
    p.noise_rms = 5e-12;
    const auto first = stepResponse(p);
    const auto second = stepResponse(p);
    EXPECT_EQ(first, second);
    p.seed = 8;
    const auto other = stepResponse(p);
    EXPECT_NE(first, other);
    // The noise has the asked size: 5 pA rms over the flat stretch before the step.
    double sum = 0.0;
    for (int i = 10; i < kStepSample; ++i)
        sum += first[static_cast<std::size_t>(i)] * first[static_cast<std::size_t>(i)];
    EXPECT_NEAR(std::sqrt(sum / (kStepSample - 10)), codeOf(5e-12), 0.3 * codeOf(5e-12));
}

} // namespace
