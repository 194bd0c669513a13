// The patched cell seen through the front-end registers of every model: a voltage step gives the
// transient and steady current the cell predicts, through the gain the model's gain registers
// select; compensation, offset, gain, source and filter registers act as set, compensation and
// offset only while the model's switches for them are on. Writes address the host's channel
// numbers the way the host's register transport does.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "acquire.h"

using namespace simtest;

namespace {

constexpr int kReg = FPSIM_SPACE_REGISTER;
constexpr int kI2c = FPSIM_SPACE_I2C;
constexpr int kIo = FPSIM_SPACE_I2C_IO;

struct Write {
    int space;
    int address;
    int value;
};
using Writes = std::vector<Write>;

// A model and variant, the channel under test, and the register writes that select its settings.
struct FrontEndCase {
    ModelUnderTest m;
    int channel;              // host channel
    double lsb;               // volts per stimulus DAC code
    int zero;                 // DAC code of 0 V
    bool inverted;            // higher code = lower volts
    int holdSlot;             // stimulus slot whose holding level the channel follows
    Writes head, none, model; // input source "Head", "None", "Model"
    Writes gain;              // a gain of gainOhms
    double gainOhms;
    Writes gain2; // another gain, of gain2Ohms
    double gain2Ohms;
    Writes slow;       // slow compensation of about 30 pF through 10 MOhm (none: empty)
    Writes fast;       // fast compensation of about 5 pF (none: empty)
    Writes nullOffset; // offset correction of 6 mV (none: empty)
    Writes filter;     // the Bessel filter near its lowest corner (none: empty)
    Writes slowOn;     // the switches the slow compensation needs, on (none: empty)
    Writes slowOff;    // each write switches one of them off
    Writes offsetOn;   // the offset correction's switch, on (none: empty)
    Writes offsetOff;  // and off
};

void PrintTo(const FrontEndCase& c, std::ostream* os) { *os << c.m.name; }

// The model's own cell and the head stage's model cell, both 10 MOhm in series.
constexpr double kRs = 10e6;
constexpr double kCm = 30e-12;
constexpr double kRm = 200e6;
constexpr double kModelRm = 500e6;
constexpr double kOffset = 0.006;
constexpr double kNoise = 0.5e-12;
constexpr double kDt = 50e-6;
constexpr int kStepSample = 128; // one frame at 0 V, two at the step, one back at 0 V
constexpr int kBackSample = 384;

fpsim_cell_params cell(double offset = 0.0, double pipette = 0.0) {
    fpsim_cell_params p{};
    p.series_resistance = kRs;
    p.membrane_capacitance = kCm;
    p.membrane_resistance = kRm;
    p.pipette_capacitance = pipette;
    p.offset = offset;
    p.noise_rms = kNoise;
    p.seed = 11;
    return p;
}

double mean(const std::vector<double>& v, int from, int to) {
    return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / (to - from);
}

// Drives one channel of a module as the host would.
class Rig {
public:
    Rig(const ModelUnderTest& m, int channel) : m_(m), channel_(channel) {
        attach("UNIT", m.deviceType, m.version);
        host_.openConfigured("UNIT", m.design);
        configureSlots(host_, m);
        EXPECT_EQ(fpsim_set_data_mode("UNIT", FPSIM_DATA_CELL), FPSIM_OK);
        for (int p = 0; p < m.channels; ++p) {
            if (channelAt(m, p) == channel)
                position_ = p;
        }
    }

    Host& host() { return host_; }

    void write(const Write& w) { writeRegister(host_, m_, channel_, w.space, w.address, w.value); }
    void write(const Writes& writes) {
        for (const auto& w : writes)
            write(w);
    }

    void hold(int slot, int code) {
        host_.wire(0x16, static_cast<unsigned>(code));
        host_.update();
        host_.trigger(0x44, slot);
    }

    // The channel's stream words over four frames: 0 V, the step (two frames), 0 V.
    std::vector<uint16_t> stepWords(const fpsim_cell_params& params, int slot, int zero,
                                    int stepCode) {
        EXPECT_EQ(fpsim_set_cell("UNIT", channel_, &params), FPSIM_OK);
        hold(slot, zero);
        StartOptions o;
        o.startStimuli = false;
        startAcquisition(host_, m_, o);
        std::vector<uint8_t> data;
        std::vector<uint8_t> all;
        for (int f = 0; f < 4; ++f) {
            if (f == 1)
                hold(slot, stepCode);
            if (f == 3)
                hold(slot, zero);
            EXPECT_EQ(host_.read(0xA0, 2, frameBytes(m_), data), frameBytes(m_));
            all.insert(all.end(), data.begin(), data.end());
        }
        stopAcquisition(host_, m_);
        std::vector<uint16_t> out;
        const std::size_t header = m_.header ? 3 : 0;
        const auto frameWords = header + 128 * static_cast<std::size_t>(m_.channels);
        for (std::size_t f = 0; f < 4; ++f) {
            for (std::size_t row = 0; row < 128; ++row) {
                const std::size_t w = f * frameWords + header +
                                      row * static_cast<std::size_t>(m_.channels) +
                                      static_cast<std::size_t>(position_);
                out.push_back(word(all, w));
            }
        }
        return out;
    }

    // The same as signed converter counts (0 V at 0).
    std::vector<double> stepResponse(const fpsim_cell_params& params, int slot, int zero,
                                     int stepCode) {
        std::vector<double> out;
        for (const uint16_t w : stepWords(params, slot, zero, stepCode))
            out.push_back(signedCount(w, sampleBits(m_)));
        return out;
    }

private:
    ModelUnderTest m_;
    int channel_;
    int position_ = -1;
    Host host_;
};

// The membrane's charge after a step of v held for (j + 1) samples, and the current through Rs.
double cellCurrent(double v, int j, double rs = kRs, double rm = kRm, double cm = kCm) {
    const double tau = cm * rs * rm / (rs + rm);
    const double vm = v * rm / (rs + rm) * (1.0 - std::exp(-(j + 1) * kDt / tau));
    return (v - vm) / rs;
}

class CellThroughModel : public SimTest, public ::testing::WithParamInterface<FrontEndCase> {
protected:
    void SetUp() override {
        SimTest::SetUp();
        rig_ = std::make_unique<Rig>(c().m, c().channel);
        rig_->write(c().head);
        rig_->write(c().gain);
    }
    const FrontEndCase& c() const { return GetParam(); }

    int steps() const { return static_cast<int>(std::lround(0.010 / c().lsb)); }
    double stepVolts() const { return steps() * c().lsb; }
    std::vector<double> response(const fpsim_cell_params& p) {
        const int code = c().inverted ? c().zero - steps() : c().zero + steps();
        return rig_->stepResponse(p, c().holdSlot, c().zero, code);
    }
    double codeOf(double amperes, double ohms) const {
        return countsOfVolts(amperes * ohms, sampleBits(c().m));
    }
    double noise() const { return 6.0 * codeOf(kNoise, c().gainOhms) + 1.0; }

    std::unique_ptr<Rig> rig_;
};

TEST_P(CellThroughModel, VoltageStepGivesTheCellsTransientAndSteadyCurrentThroughTheGain) {
    const auto codes = response(cell());
    const double v = stepVolts();
    const double g = c().gainOhms;
    EXPECT_NEAR(mean(codes, 10, kStepSample), 0.0, 1.0);
    for (int j = 0; j < 12; ++j) {
        EXPECT_NEAR(codes[static_cast<std::size_t>(kStepSample + j)], codeOf(cellCurrent(v, j), g),
                    noise())
            << "sample " << j;
    }
    EXPECT_NEAR(mean(codes, kBackSample - 100, kBackSample), codeOf(v / (kRs + kRm), g), 1.0);
    EXPECT_LT(codes[kBackSample], -0.5 * codeOf(v / kRs, g)); // back at 0 V the transient reverses
}

// The stream carries what the converter sends: offset binary of the variant's sample width, 0 V
// at 0x8000 (0x2000 at 14 bits), 5 V a half range, saturating at the ends of the range.
TEST_P(CellThroughModel, WordsAreOffsetBinaryOfTheSampleWidth) {
    const int bits = sampleBits(c().m);
    const double g = c().gainOhms;
    fpsim_cell_params quiet = cell();
    quiet.noise_rms = 0.0;
    const auto words = rig_->stepWords(quiet, c().holdSlot, c().zero,
                                       c().inverted ? c().zero - steps() : c().zero + steps());
    for (int i = 0; i < kStepSample; ++i)
        ASSERT_EQ(words[static_cast<std::size_t>(i)], zeroWord(bits)) << "sample " << i;
    // The settled step: v / (Rs + Rm) through the feedback resistance, in counts of 5 V / 2^(b-1).
    const double steady = stepVolts() / (kRs + kRm) * g * zeroWord(bits) / 5.0;
    EXPECT_NEAR(words[kBackSample - 1], zeroWord(bits) + steady, 0.5 + 1e-9);
    for (const uint16_t w : words)
        ASSERT_LT(w, 1 << bits);

    // An offset that drives twice the converter's 5 V pins the words at the ends of the range.
    const double twiceFullScale = 2.0 * 5.0 / g * (kRs + kRm);
    const auto high = rig_->stepWords(cell(twiceFullScale), c().holdSlot, c().zero, c().zero);
    const auto low = rig_->stepWords(cell(-twiceFullScale), c().holdSlot, c().zero, c().zero);
    for (std::size_t i = 0; i < high.size(); ++i) {
        ASSERT_EQ(high[i], (1 << bits) - 1) << "sample " << i;
        ASSERT_EQ(low[i], 0) << "sample " << i;
    }
}

// The variants with a slow compensation; with a fast one; with an offset correction; with
// switches for the slow compensation; with a switch for the offset correction. Each test below
// runs on the variants that have what it needs.
class SlowCompensationThroughModel : public CellThroughModel {};
class FastCompensationThroughModel : public CellThroughModel {};
class OffsetThroughModel : public CellThroughModel {};
class SwitchedSlowCompensationThroughModel : public CellThroughModel {};
class SwitchedOffsetThroughModel : public CellThroughModel {};

TEST_P(SlowCompensationThroughModel, ShrinksTheMembraneTransient) {
    const double v = stepVolts();
    const double g = c().gainOhms;
    const auto bare = response(cell());
    rig_->write(c().slow);
    rig_->write(c().slowOn);
    const auto compensated = response(cell());
    const double steady = codeOf(v / (kRs + kRm), g);
    const double bareTransient = bare[kStepSample] - steady;
    EXPECT_GT(bareTransient, 20.0);
    // What remains is the resistive current rising with the membrane, below the steady level.
    EXPECT_LT(compensated[kStepSample], steady + 0.05 * bareTransient);
    EXPECT_GT(compensated[kStepSample], -noise());
    EXPECT_NEAR(mean(compensated, kBackSample - 100, kBackSample), steady, 1.0);
}

TEST_P(FastCompensationThroughModel, ShrinksThePipetteTransient) {
    // The pipette charges within the step sample: Cp x dV / dt on that sample alone.
    const double v = stepVolts();
    const fpsim_cell_params p = cell(0.0, 5e-12);
    const auto bare = response(p);
    rig_->write(c().fast);
    const auto compensated = response(p);
    const double spike = codeOf(5e-12 * v / kDt, c().gainOhms);
    EXPECT_LT(std::fabs(compensated[kStepSample] - (bare[kStepSample] - spike)), 0.1 * spike);
    EXPECT_NEAR(bare[kStepSample + 1], compensated[kStepSample + 1], noise());
}

TEST_P(OffsetThroughModel, NullingMovesTheBaseline) {
    const fpsim_cell_params p = cell(kOffset);
    const auto offset = response(p);
    EXPECT_NEAR(mean(offset, 10, kStepSample), codeOf(kOffset / (kRs + kRm), c().gainOhms), 1.0);
    rig_->write(c().nullOffset);
    rig_->write(c().offsetOn);
    const auto nulled = response(p);
    EXPECT_NEAR(mean(nulled, 10, kStepSample), 0.0, 1.0);
}

// Written but never switched on, the slow compensation leaves the transient as it is; it acts
// once every switch it needs is on, and stops again when any one of them goes off.
TEST_P(SwitchedSlowCompensationThroughModel, ActsOnlyWhileItsSwitchesAreOn) {
    const double steady = codeOf(stepVolts() / (kRs + kRm), c().gainOhms);
    const double bare = response(cell())[kStepSample];
    ASSERT_GT(bare - steady, 20.0);
    const double shrunk = steady + 0.05 * (bare - steady);

    rig_->write(c().slow);
    EXPECT_NEAR(response(cell())[kStepSample], bare, 1.0) << "switches never written";
    rig_->write(c().slowOn);
    EXPECT_LT(response(cell())[kStepSample], shrunk) << "switches on";
    for (const Write& off : c().slowOff) {
        rig_->write(off);
        EXPECT_NEAR(response(cell())[kStepSample], bare, 1.0)
            << "switch at " << off.address << " off";
        rig_->write(c().slowOn);
        EXPECT_LT(response(cell())[kStepSample], shrunk)
            << "switch at " << off.address << " on again";
    }
}

// The offset correction moves the baseline only while its switch is on, in the switch's polarity.
TEST_P(SwitchedOffsetThroughModel, NullingActsOnlyWhileItsSwitchIsOn) {
    const fpsim_cell_params p = cell(kOffset);
    const double offset = codeOf(kOffset / (kRs + kRm), c().gainOhms);
    const auto baseline = [&] { return mean(response(p), 10, kStepSample); };

    rig_->write(c().nullOffset);
    EXPECT_NEAR(baseline(), offset, 1.0) << "switch never written";
    rig_->write(c().offsetOn);
    EXPECT_NEAR(baseline(), 0.0, 1.0) << "switch on";
    rig_->write(c().offsetOff);
    EXPECT_NEAR(baseline(), offset, 1.0) << "switch off";
}

TEST_P(CellThroughModel, GainSourceAndFilterActAsSet) {
    const fpsim_cell_params p = cell();
    const auto first = response(p);
    rig_->write(c().gain2);
    const auto second = response(p);
    const double ratio = c().gain2Ohms / c().gainOhms;
    EXPECT_NEAR(second[kStepSample], first[kStepSample] * ratio,
                2.0 + noise() * std::max(1.0, ratio));
    rig_->write(c().gain);

    rig_->write(c().none);
    const auto none = response(p);
    EXPECT_EQ(*std::max_element(none.begin(), none.end()), 0.0);
    EXPECT_EQ(*std::min_element(none.begin(), none.end()), 0.0);

    // The head stage's model cell: its own membrane resistance, no noise.
    rig_->write(c().model);
    const auto model = response(p);
    EXPECT_NEAR(model[kStepSample],
                codeOf(cellCurrent(stepVolts(), 0, kRs, kModelRm, 33e-12), c().gainOhms), 1.0);
    EXPECT_NEAR(mean(model, kBackSample - 100, kBackSample),
                codeOf(stepVolts() / (kRs + kModelRm), c().gainOhms), 1.0);
    rig_->write(c().head);

    if (!c().filter.empty()) {
        rig_->write(c().filter);
        const auto filtered = response(p);
        EXPECT_LT(filtered[kStepSample], 0.5 * first[kStepSample]);
        EXPECT_NEAR(mean(filtered, kBackSample - 100, kBackSample),
                    mean(first, kBackSample - 100, kBackSample), 1.5);
    }
}

// Register writes in the three spaces.
Write R(int address, int value) { return {kReg, address, value}; }
Write I(int address, int value) { return {kI2c, address, value}; }

// Codes used below: CSlow 30 pF is 163 of 0..47, 102 of 0..75, 87 of 0..88, 93 of 0..82, 38 of
// 0..200; RSeries 10 MOhm is 255 of 0..10000, 128 of 0..20000, 85 of 0..30000 kOhm; CFast about
// 5 pF is 6 of 0..200, 4 of 0..300, 13 of 0..100; JP 6 mV is 133 forward over -127..128, 122
// reversed over -127..128, 125 reversed over -254..256. Switches are on at 1, but the Nimbra's
// pipette offset switch at 0 and the Orvane's CSlowA switch (bit 5 of p_en) with the bit clear.
std::vector<FrontEndCase> cases() {
    const ModelUnderTest delvar{"Delvar129", 5, 129, "delvar", 4, {0}, 16, 16, true};
    const ModelUnderTest skivS{"Skiv3", 4, 3, "skiv", 3, {0, 1}, 16, 32, true};
    const ModelUnderTest skivH{"Skiv131", 4, 131, "skiv", 3, {0}, 16, 16, true};
    const ModelUnderTest skivB{"Skiv1", 4, 1, "skiv", 3, {0}, 16, 16, true};
    const ModelUnderTest skivD{"Skiv129", 4, 129, "skiv", 3, {0}, 16, 16, true};
    const ModelUnderTest nimbra{"Nimbra2", 1, 2, "nimbra", 5, {}, 0, 2, false};
    const ModelUnderTest castra1{"Castra1", 6, 1, "castra", 6, {0}, 48, 48, true};
    const ModelUnderTest castra2{"Castra2", 6, 2, "castra", 6, {0}, 48, 48, true};
    const ModelUnderTest kelvo128{"Kelvo128", 7, 128, "kelvo", 8, {0}, 32, 32, true};
    const ModelUnderTest kelvo2{"Kelvo2", 7, 2, "kelvo", 8, {0}, 32, 32, true};
    const ModelUnderTest orvane{"Orvane1", 2, 1, "orvane", 1, {}, 0, 8, false};
    const ModelUnderTest plus1{"OrvanePlus1", 3, 1, "orvaneplus", 2, {}, 0, 16, false};
    const ModelUnderTest plus133{"OrvanePlus133", 3, 133, "orvaneplus", 2, {}, 0, 16, false};
    const ModelUnderTest plus141{"OrvanePlus141", 9, 141, "orvaneplus", 2, {}, 0, 4, false};

    const Writes delvarSources[3] = {{R(0x11, 1)}, {R(0x11, 0)}, {R(0x11, 2)}};
    const Writes enableSources[3] = {
        {R(0x01, 1), R(0x04, 0)}, {R(0x01, 0), R(0x04, 0)}, {R(0x01, 0), R(0x04, 1)}};
    const Writes plusSources[3] = {{R(0x19, 2)}, {R(0x19, 0)}, {R(0x19, 1)}};
    return {
        {delvar,
         3,
         0.0005,
         512,
         true,
         0,
         delvarSources[0],
         delvarSources[1],
         delvarSources[2],
         {R(0x10, 4)},
         1e9,
         {R(0x10, 2)},
         5e8,
         {I(0x33, 93), I(0x01, 255)},
         {I(0x30, 6)},
         {I(0x00, 133)},
         {I(0x02, 255)},
         {R(0x12, 1)},
         {R(0x12, 0)},
         {R(0x14, 1)},
         {R(0x14, 0)}},
        // Skiv group D: the Delvar registers with the gains of its own table.
        {skivD,
         5,
         0.0005,
         512,
         true,
         7,
         delvarSources[0],
         delvarSources[1],
         delvarSources[2],
         {R(0x10, 2)},
         5e8,
         {R(0x10, 1)},
         5e6,
         {I(0x33, 93), I(0x01, 255)},
         {I(0x30, 6)},
         {I(0x00, 133)},
         {I(0x02, 255)},
         {R(0x12, 1)},
         {R(0x12, 0)},
         {R(0x14, 1)},
         {R(0x14, 0)}},
        // Skiv group S: no compensation; coarse and fine offsets; the Bessel filter's 2.045 nF.
        {skivS,
         17,
         0.0005,
         512,
         true,
         7,
         delvarSources[0],
         delvarSources[1],
         delvarSources[2],
         {R(0x10, 2)},
         8.33e8,
         {R(0x10, 8)},
         9.8e7,
         {},
         {},
         {I(0x30, 125), I(0x32, 128)},
         {I(0x31, 255)},
         {},
         {},
         {R(0x14, 1)},
         {R(0x14, 0)}},
        {skivH,
         2,
         0.0005,
         512,
         true,
         7,
         enableSources[0],
         enableSources[1],
         enableSources[2],
         {R(0x00, 0)},
         1e8,
         {R(0x00, 1)},
         9090000,
         {I(0x31, 87), I(0x00, 128)},
         {I(0x30, 6)},
         {I(0x33, 125), I(0x01, 128)},
         {},
         {R(0x02, 1)},
         {R(0x02, 0)},
         {R(0x03, 1)},
         {R(0x03, 0)}},
        {skivB,
         0,
         0.0005,
         512,
         true,
         7,
         delvarSources[0],
         delvarSources[1],
         delvarSources[2],
         {R(0x10, 2)},
         1e9,
         {R(0x10, 1)},
         4e8,
         {I(0x31, 102), I(0x33, 128)},
         {I(0x30, 13)},
         {},
         {},
         {R(0x12, 1)},
         {R(0x12, 0)},
         {},
         {}},
        // Nimbra: one-hot gain and input selectors; the pipette offset switch is on at 0.
        {nimbra,
         1,
         0.0005,
         512,
         true,
         0,
         {R(0x08, 0), R(0x09, 2)},
         {R(0x08, 0), R(0x09, 0)},
         {R(0x08, 2), R(0x09, 0)},
         {R(0x0B, 0), R(0x0C, 0), R(0x0D, 2), R(0x0E, 0)},
         1e9,
         {R(0x0B, 0), R(0x0C, 2), R(0x0D, 0), R(0x0E, 0)},
         9.98e7,
         {I(0x31, 163), I(0x02, 128)},
         {I(0x30, 6)},
         {I(0x20, 122)},
         {I(0x00, 255)},
         {R(0x03, 1)},
         {R(0x03, 0)},
         {R(0x05, 0)},
         {R(0x05, 1)}},
        // Castra and Kelvo common tables: channel 5 (6) finds its shared RSeries at 0x01 (0x02).
        {castra1,
         5,
         0.0005,
         512,
         true,
         7,
         enableSources[0],
         enableSources[1],
         enableSources[2],
         {R(0x00, 0)},
         1e9,
         {R(0x00, 1)},
         9.1e7,
         {I(0x31, 102), I(0x01, 128)},
         {I(0x32, 6)},
         {I(0x33, 122)},
         {},
         {R(0x02, 1)},
         {R(0x02, 0)},
         {R(0x03, 1)},
         {R(0x03, 0)}},
        {castra2,
         5,
         0.0005,
         512,
         true,
         7,
         enableSources[0],
         enableSources[1],
         enableSources[2],
         {R(0x00, 0)},
         1e8,
         {R(0x00, 1)},
         9090000,
         {I(0x31, 87), I(0x00, 85)},
         {I(0x30, 6)},
         {I(0x33, 125), I(0x04, 128)},
         {},
         {R(0x02, 1)},
         {R(0x02, 0)},
         {R(0x03, 1)},
         {R(0x03, 0)}},
        {kelvo128,
         6,
         0.0005,
         512,
         true,
         7,
         enableSources[0],
         enableSources[1],
         enableSources[2],
         {R(0x00, 0)},
         1e8,
         {R(0x00, 1)},
         1e7,
         {I(0x31, 38), I(0x02, 255)},
         {I(0x32, 6)},
         {I(0x33, 125)},
         {},
         {R(0x02, 1)},
         {R(0x02, 0)},
         {R(0x03, 1)},
         {R(0x03, 0)}},
        {kelvo2,
         6,
         0.0005,
         512,
         true,
         7,
         enableSources[0],
         enableSources[1],
         enableSources[2],
         {R(0x00, 0)},
         5e7,
         {R(0x00, 1)},
         8600000,
         {I(0x31, 38), I(0x00, 255)},
         {I(0x30, 6)},
         {I(0x33, 125), I(0x04, 128)},
         {},
         {R(0x02, 1)},
         {R(0x02, 0)},
         {R(0x03, 1)},
         {R(0x03, 0)}},
        // Orvane: the head select is bits 0-2 of p_en.
        {orvane,
         2,
         0.000125,
         2048,
         false,
         0,
         {R(0x0B, 4)},
         {R(0x0B, 0)},
         {R(0x0B, 1)},
         {R(0x09, 1)},
         1e9,
         {R(0x09, 2)},
         9.52e7,
         {I(0x21, 163), I(0x02, 128)},
         {I(0x30, 4)},
         {I(0x20, 133)},
         {I(0x00, 255)},
         {R(0x0B, 4), R(0x03, 1)},
         {R(0x0B, 0x24), R(0x03, 0)},
         {R(0x05, 1)},
         {R(0x05, 0)}},
        // Orvane Plus: variant 1 has a reversed CFast (code 249 is 4.7 pF of 0..200).
        {plus1,
         4,
         0.000125,
         2048,
         true,
         0,
         plusSources[0],
         plusSources[1],
         plusSources[2],
         {R(0x18, 2)},
         1e9,
         {R(0x18, 4)},
         1e8,
         {I(0x21, 163), I(0x01, 255)},
         {I(0x32, 249)},
         {I(0x02, 122)},
         {I(0x00, 255)},
         {R(0x12, 1)},
         {R(0x12, 0)},
         {R(0x10, 1)},
         {R(0x10, 0)}},
        {plus133,
         4,
         0.000125,
         2048,
         true,
         0,
         plusSources[0],
         plusSources[1],
         plusSources[2],
         {R(0x18, 2)},
         1e9,
         {R(0x18, 8)},
         1e7,
         {I(0x30, 38), I(0x01, 255)},
         {I(0x32, 6)},
         {I(0x02, 125), I(0x33, 128)},
         {I(0x00, 255)},
         {R(0x12, 1)},
         {R(0x12, 0)},
         {R(0x10, 1)},
         {R(0x10, 0)}},
        {plus141,
         3,
         0.000125,
         2048,
         true,
         0,
         plusSources[0],
         plusSources[1],
         plusSources[2],
         {R(0x18, 2)},
         1e9,
         {R(0x18, 4)},
         1e8,
         {I(0x21, 163), I(0x01, 255)},
         {I(0x32, 4)},
         {I(0x02, 122)},
         {I(0x00, 255)},
         {R(0x12, 1)},
         {R(0x12, 0)},
         {R(0x10, 1)},
         {R(0x10, 0)}},
    };
}

// The cases that have what a test needs.
template <class Need>
std::vector<FrontEndCase> casesWith(Need need) {
    std::vector<FrontEndCase> out;
    for (const auto& c : cases()) {
        if (need(c))
            out.push_back(c);
    }
    return out;
}

std::string caseName(const ::testing::TestParamInfo<FrontEndCase>& param) {
    return param.param.m.name;
}

INSTANTIATE_TEST_SUITE_P(Models, CellThroughModel, ::testing::ValuesIn(cases()), caseName);
INSTANTIATE_TEST_SUITE_P(Models, SlowCompensationThroughModel,
                         ::testing::ValuesIn(casesWith([](const FrontEndCase& c) {
                             return !c.slow.empty();
                         })),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Models, FastCompensationThroughModel,
                         ::testing::ValuesIn(casesWith([](const FrontEndCase& c) {
                             return !c.fast.empty();
                         })),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Models, OffsetThroughModel,
                         ::testing::ValuesIn(casesWith([](const FrontEndCase& c) {
                             return !c.nullOffset.empty();
                         })),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Models, SwitchedSlowCompensationThroughModel,
                         ::testing::ValuesIn(casesWith([](const FrontEndCase& c) {
                             return !c.slow.empty() && !c.slowOn.empty();
                         })),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Models, SwitchedOffsetThroughModel,
                         ::testing::ValuesIn(casesWith([](const FrontEndCase& c) {
                             return !c.nullOffset.empty() && !c.offsetOn.empty();
                         })),
                         caseName);

// The Lorimel records the membrane potential through two amplifier stages into a 5 V converter.
class LorimelCell : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        rig_ = std::make_unique<Rig>(kLorimel, kChannel);
        // Stage 1: base 2, gain 218 (x 110); stage 2: base 255, gain 0 (x 1).
        rig_->write({{kI2c, 0x04, 2},
                     {kI2c, 0x00, 218},
                     {kI2c, 0x31, 255},
                     {kI2c, 0x33, 0},
                     {kIo, 0x00, 0}});
    }
    std::vector<double> response(const fpsim_cell_params& p) {
        return rig_->stepResponse(p, 0, 2048, 2053);
    }
    static double codeOf(double volts) { return countsOfVolts(volts * kGain, 16); }

    static constexpr int kChannel = 40; // stream position 17
    static constexpr double kGain = 110.0;
    const ModelUnderTest kLorimel{"Lorimel1", 8, 1, "lorimel", 9, {}, 0, 67, true};
    std::unique_ptr<Rig> rig_;
};

TEST_F(LorimelCell, StepChargesTheMembraneThroughTheStagesAndFilters) {
    const fpsim_cell_params p = cell();
    const auto codes = response(p);
    const double v = 0.010; // 5 codes of 2 mV
    const double tau = kCm * kRs * kRm / (kRs + kRm);
    const double tolerance = 6.0 * codeOf(kNoise * kRs) + 1.0;
    EXPECT_NEAR(mean(codes, 10, kStepSample), 0.0, 1.0);
    for (int j = 0; j < 12; ++j) {
        const double vm = v * kRm / (kRs + kRm) * (1.0 - std::exp(-(j + 1) * kDt / tau));
        EXPECT_NEAR(codes[static_cast<std::size_t>(kStepSample + j)], codeOf(vm), tolerance)
            << "sample " << j;
    }
    EXPECT_NEAR(mean(codes, kBackSample - 100, kBackSample), codeOf(v * kRm / (kRs + kRm)), 1.0);

    // High-pass at 100 Hz: the held step decays away within the 12.8 ms it lasts.
    rig_->write({kIo, 0x30, 3});
    const auto highPassed = response(p);
    EXPECT_GT(highPassed[kStepSample + 3], 0.8 * codes[kStepSample + 3]);
    EXPECT_LT(std::fabs(highPassed[kBackSample - 1]), 0.01 * codes[kBackSample - 1]);
    rig_->write({kIo, 0x30, 0}); // 0.1 Hz: the step stays
    const auto slowHighPass = response(p);
    EXPECT_GT(slowHighPass[kBackSample - 1], 0.9 * codes[kBackSample - 1]);

    // The Bessel filter near its lowest corner (0.72 kHz) slows the rise.
    rig_->write({kI2c, 0x30, 255});
    const auto filtered = response(p);
    EXPECT_LT(filtered[kStepSample + 1], 0.5 * codes[kStepSample + 1]);
}

TEST_F(LorimelCell, LoopbackShowsTheCommandThroughTheStages) {
    rig_->write({kIo, 0x00, 8});
    const auto codes = response(cell());
    EXPECT_NEAR(codes[kStepSample - 1], 0.0, 0.5);
    EXPECT_NEAR(codes[kStepSample], codeOf(0.010), 1.0);
    EXPECT_NEAR(codes[kBackSample - 1], codeOf(0.010), 1.0);
}

// Cells are placed by the host's channel numbers, also where only part of each board is in use:
// on Skiv Turbo the host numbers 2 channels per board.
TEST_F(SimTest, SkivTurboCellsFollowTheHostsChannelNumbers) {
    const ModelUnderTest m{"Skiv3Turbo", 4, 3, "skiv", 3, {0, 1, 2, 3, 4, 5, 6, 7}, 2, 16, true};
    attach("UNIT", m.deviceType, m.version);
    Host host;
    host.openConfigured("UNIT", m.design);
    configureSlots(host, m);
    ASSERT_EQ(fpsim_set_data_mode("UNIT", FPSIM_DATA_CELL), FPSIM_OK);
    fpsim_cell_params marked = cell(0.05);
    marked.noise_rms = 0.0;
    ASSERT_EQ(fpsim_set_cell("UNIT", 3, &marked), FPSIM_OK); // slot index 1, second channel

    host.trigger(0x42, 15);
    host.wire(0x1D, 0);
    host.wire(0x05, 0, 0xF3FF);
    host.wire(0x0C, 0x0200);
    host.wire(0x13, 2);
    host.wire(0x05, 0x0400, 0x0400);
    host.update();
    host.packet(0, 0, 2, 0x28);
    std::vector<uint8_t> frame;
    const int bytes = frameBytes(m, 3072);
    ASSERT_EQ(host.read(0xA0, 2, bytes, frame), bytes);
    // The default cell: 5 mV over 510 MOhm; the marked one: 50 mV over 210 MOhm (1 GOhm gain).
    const double marked_code = countsOfVolts(0.05 / (kRs + kRm) * 1e9, 16);
    const double default_code = countsOfVolts(0.005 / 510e6 * 1e9, 16);
    for (int p = 0; p < m.channels; ++p) {
        const double w = signedCount(word(frame, 3 + 100 * 16 + static_cast<std::size_t>(p)), 16);
        const double expected = channelAt(m, p) == 3 ? marked_code : default_code;
        EXPECT_NEAR(w, expected, 0.2 * default_code) << "channel " << channelAt(m, p);
    }
}

} // namespace
