// The measuring procedures on real register tables with a linear model of the amplifier behind
// the sweeps: each finds the setting the model hides (pipette offset, command-current offset,
// ADC offsets, gain error), and a failure part-way (a failed or short acquisition, or sweeps
// that do not differ) leaves registers, channel settings, tables and the borrowed stimulus as
// they were.
#include "model_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace procedures_test;

namespace {

// Register tables built in an empty working directory, and the procedures' settling pauses
// scaled to nothing.
class CalibFixture : public velmora_test::CalibFixture {
protected:
    void SetUp() override {
        velmora_test::CalibFixture::SetUp();
        vmu::set_sleep_scale(0.0);
    }
};

const ConfigShape kFour{3, 4, 0, 4, 2}; // 3 sources, 4 gains, 4 channels, 2 stimuli

// Gives stimulus 0 a one-step waveform and a holding level that the procedures must put back.
void markStimulus(ModelDevice& d) {
    OrvanecAPI::Vcmd own(&d);
    own.add_step(1, 0.01, 0.05, 0, 0);
    d.vcmds.at(0) = own;
    d.setStimulusHold(-0.02, 0);
}
void expectStimulusBack(ModelDevice& d) {
    EXPECT_EQ(d.vcmds.at(0).segment_count(), 1);
    EXPECT_DOUBLE_EQ(d.holdOf(0), -0.02);
}

// ---- Pipette offset nulling -------------------------------------------------------------------

class OffsetNulling : public CalibFixture {
protected:
    // The current follows the pipette offset less JP, 20 counts per mV.
    static ModelDevice::Signal pipette(std::vector<double> offsetsMv) {
        return [offsetsMv](ModelDevice& d, int c, int, int) {
            return 20.0 * (offsetsMv.at(static_cast<std::size_t>(c)) - d.getJP(c));
        };
    }
};

TEST_F(OffsetNulling, NullsEveryFollowingChannelAndRefines) {
    ModelDevice d(VELMORA_HW_MODEL_ORVANE, 128, {kFour});
    ASSERT_FALSE(d.registers.jp->getHWReg()->isNop());
    d.follow({{0, {0, 2, 3}}});
    markStimulus(d);
    d.signal = pipette({7.0, -30.0, -12.5, 55.0});
    d.registers.leak_en->setValue(0, 1);
    d.registers.leak_en->setValue(2, 0);
    d.autoOffset(0.0, 0);

    const double lsb = d.registers.jp->getLsb();
    EXPECT_NEAR(d.getJP(0), 7.0, lsb);
    EXPECT_NEAR(d.getJP(2), -12.5, lsb);
    EXPECT_NEAR(d.getJP(3), 55.0, lsb);
    EXPECT_EQ(d.registers.jp->getValue(1), d.registers.jp->getDefault()) << "not following";
    EXPECT_EQ(d.registers.leak_en->getValue(0), 1);
    EXPECT_EQ(d.registers.leak_en->getValue(2), 0);
    expectStimulusBack(d);
    // Two sweeps (the second at 40 mV), then three refinements with a 40 mV step.
    EXPECT_EQ(d.events, (std::vector<std::string>{
                            "sweep", "stop", "sweep", "stop", "autoCompensate 0 0.04 1 0",
                            "autoCompensate 0 0.04 1 0", "autoCompensate 0 0.04 1 0"}));
}

// A failure in a sweep, or sweeps that do not differ, leaves JP, its switch, the leak switch
// and the stimulus as they were, with the procedure's own code.
TEST_F(OffsetNulling, FailureLeavesEverythingAsBefore) {
    struct Case {
        const char* name;
        std::optional<int> failAt;
        std::optional<int> shortAt;
        bool flat;
        VELMORA_ERRNUM code;
    };
    const Case cases[] = {
        {"first sweep fails", 0, {}, false, VELMORA_ERR_HW_BUFFER_OVERFLOW},
        {"second sweep short", {}, 1, false, VELMORA_ERR_INTERNAL},
        {"no zero crossing", {}, {}, true, VELMORA_ERR_INTERNAL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ModelDevice d(VELMORA_HW_MODEL_ORVANE, 128, {kFour});
        markStimulus(d);
        d.signal = k.flat ? ModelDevice::Signal([](ModelDevice&, int, int, int) { return 30.0; })
                          : pipette({7.0, 7.0, 7.0, 7.0});
        d.failAtSweep = k.failAt;
        d.shortAtSweep = k.shortAt;
        for (int c = 0; c < 4; ++c) {
            d.registers.leak_en->setValue(c, 1);
            d.registers.jp_en->setValue(c, 0);
            d.registers.jp->setValue(c, 20.0);
        }
        const double jp = d.registers.jp->getValue(0);
        EXPECT_EQ(thrownBy([&] { d.autoOffset(10.0, 0); }), k.code);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(d.registers.leak_en->getValue(c), 1);
            EXPECT_EQ(d.registers.jp_en->getValue(c), 0);
            EXPECT_EQ(d.registers.jp->getValue(c), jp);
        }
        expectStimulusBack(d);
        EXPECT_EQ(std::count(d.events.begin(), d.events.end(), "sweep"),
                  std::count(d.events.begin(), d.events.end(), "stop") + (k.failAt ? 1 : 0));
    }
}

TEST_F(OffsetNulling, RefusalsBeforeAnythingChanges) {
    ModelDevice lorimel(VELMORA_HW_MODEL_LORIMEL, 128, {ConfigShape{2, 4, 3, 4, 2}});
    lorimel.autoOffset(10.0, 0);
    EXPECT_TRUE(lorimel.events.empty());

    ModelDevice d(VELMORA_HW_MODEL_ORVANE_PLUS, 140, {kFour});
    EXPECT_EQ(thrownBy([&] { d.autoOffset(10.0, 2); }), VELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(thrownBy([&] { d.autoOffset(std::nan(""), 0); }), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_TRUE(d.events.empty());
    EXPECT_TRUE(d.writes.empty());
}

// ---- Command-current offset -----------------------------------------------------------------------

using CommandCurrent = CalibFixture;

// The analog trim: the signal follows the trim less each channel's true offset; the trims end
// at the offsets and the channels' settings come back.
TEST_F(CommandCurrent, AnalogTrimFindsTheOffsetAndPutsSettingsBack) {
    ModelDevice d(VELMORA_HW_MODEL_ORVANE_PLUS, 140, {kFour, kFour}, {1}, 1);
    d.setUserConfig(1);
    ASSERT_FALSE(d.registers.icmd_adj->getHWReg()->isNop());
    markStimulus(d);
    const std::vector<double> offsets{12.0, -40.0, 3.0, 90.0};
    d.signal = [&](ModelDevice& m, int c, int, int) {
        return 8.0 * (m.registers.icmd_adj->getValue(c) - offsets.at(static_cast<std::size_t>(c)));
    };
    for (int c = 0; c < 4; ++c) {
        d.setGain(c, 2, true);
        d.setSource(c, 1);
    }
    d.autoOffsetIcmd(true, 0);
    const double lsb = d.registers.icmd_adj->getLsb();
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(d.registers.icmd_adj->getValue(c), offsets[static_cast<std::size_t>(c)], lsb);
        EXPECT_EQ(d.getGain(c), 2);
        EXPECT_EQ(d.getSource(c), 1);
    }
    expectStimulusBack(d);

    // Sweeps that do not differ: the trims and settings stay as they were.
    d.signal = [](ModelDevice&, int, int, int) { return 5.0; };
    std::vector<double> before;
    for (int c = 0; c < 4; ++c) {
        before.push_back(d.registers.icmd_adj->getValue(c));
    }
    EXPECT_EQ(thrownBy([&] { d.autoOffsetIcmd(true, 0); }), VELMORA_ERR_INTERNAL);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(d.registers.icmd_adj->getValue(c), before[static_cast<std::size_t>(c)]);
        EXPECT_EQ(d.getSource(c), 1);
    }
    expectStimulusBack(d);
}

// The Kovo's digital trim: the reference goes 2048, 2068, 2048, then mid-scale plus stimulus
// 0's new offset (truncated); the highest channel's value is the one stored; the switch is on.
// A failure puts the reference and the channels back.
TEST_F(CommandCurrent, DigitalTrimOnTheKovo) {
    ModelDevice d(VELMORA_HW_MODEL_KOVO, 9, {ConfigShape{3, 4, 0, 4, 2}}, {0}, 10);
    d.sampleCount = 4000;
    d.follow({{0, {1, 3}}});
    markStimulus(d);
    const std::map<int, double> offsets{{1, 6.0}, {3, -3.7}};
    d.signal = [&](ModelDevice& m, int c, int, int) {
        const auto it = offsets.find(c);
        return it == offsets.end() ? 0.0 : 25.0 * (m.reference - 2048 - it->second);
    };
    d.autoOffsetIcmd(true, 0);
    EXPECT_EQ(d.references, (std::vector<int>{2048, 2068, 2048, 2044}));
    EXPECT_NEAR(d.calibration.stimulusDacOffsetTables.at(0, 0), -3.7, 0.05);
    EXPECT_TRUE(d.stimulusDacOffsetsEnabled);
    expectStimulusBack(d);

    d.references.clear();
    d.shortAtSweep = d.sweeps + 1;
    EXPECT_EQ(thrownBy([&] { d.autoOffsetIcmd(true, 0); }), VELMORA_ERR_INTERNAL);
    EXPECT_EQ(d.references.back(), 2044) << "the reference of the active offsets again";
    EXPECT_NEAR(d.calibration.stimulusDacOffsetTables.at(0, 0), -3.7, 0.05);
    expectStimulusBack(d);
}

// ---- ADC offset calibration ---------------------------------------------------------------------

class AdcCalibration : public CalibFixture {
protected:
    // A distinct offset for every source, gain and channel, of either sign.
    static double offsetOf(int source, int gain, int c) {
        return (source + 1) * 10.0 * (gain % 2 == 0 ? 1 : -1) + gain * 3 + c;
    }
    static ModelDevice::Signal adc() {
        return [](ModelDevice& d, int c, int, int) {
            return offsetOf(d.getSource(c), d.getGain(c), c);
        };
    }
};

// Which sources each plan selects and which table sources it fills, with the sweeps it makes.
TEST_F(AdcCalibration, PlansFillTheTableFromTheSelectedSource) {
    struct Case {
        const char* name;
        VELMORA_HW_MODEL model;
        int version;
        int uc;
        ConfigShape shape;
        std::map<int, int> selectedFor; // table source -> selected source
        int sweeps;
    };
    const ConfigShape kovoShape{3, 4, 0, 4, 2};
    const Case cases[] = {
        {"default", VELMORA_HW_MODEL_ORVANE_PLUS, 140, 0, kFour, {{0, 0}, {1, 0}, {2, 0}}, 4},
        {"Kovo current clamp",
         VELMORA_HW_MODEL_KOVO,
         9,
         2,
         kovoShape,
         {{0, 1}, {1, 1}, {2, 1}},
         4 + 2},
        {"Kovo voltage clamp",
         VELMORA_HW_MODEL_KOVO,
         9,
         0,
         kovoShape,
         {{0, 0}, {1, 0}, {2, 2}},
         8 + 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<ConfigShape> shapes(5, k.shape);
        ModelDevice d(k.model, k.version, shapes, {}, k.model == VELMORA_HW_MODEL_KOVO ? 10 : 0);
        d.setUserConfig(k.uc);
        markStimulus(d);
        d.signal = adc();
        for (int c = 0; c < 4; ++c) {
            d.setGain(c, 1, true);
            d.setSource(c, 1);
        }
        d.autoCalibrate(true, 0);
        EXPECT_EQ(d.sweeps, k.sweeps);
        const auto& table = d.calibration.adcOffsetTables.entry(k.uc);
        for (const auto& [target, selected] : k.selectedFor) {
            for (int g = 0; g < 4; ++g) {
                for (int c = 0; c < 4; ++c) {
                    EXPECT_EQ(table.at(target, g, 0, c), offsetOf(selected, g, c))
                        << "source " << target << " gain " << g << " channel " << c;
                }
            }
        }
        EXPECT_TRUE(d.autoCalibrateEnableGet());
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(d.getGain(c), 1);
            EXPECT_EQ(d.getSource(c), 1);
            EXPECT_EQ(d.offsetOf(c), table.at(1, 1, 0, c)) << "the new table is active";
        }
        expectStimulusBack(d);
    }
}

// The Lorimel: both stimuli silenced, two sources, the filter steps 0 -> 0 and 3 -> 1..3.
TEST_F(AdcCalibration, LorimelPlan) {
    ModelDevice d(VELMORA_HW_MODEL_LORIMEL, 128, {ConfigShape{2, 4, 3, 4, 2}});
    markStimulus(d);
    d.signal = [](ModelDevice& m, int c, int, int) {
        int filter = 0;
        m.ChannelGetHPF(c, &filter);
        return m.getSource(c) * 100 + filter * 10 + c;
    };
    d.autoCalibrate(true, 0);
    EXPECT_EQ(d.sweeps, 2 * 2 * 4 + 2);
    const auto& table = d.calibration.adcOffsetTables.entry(0);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(table.at(0, 2, 0, c), c);
        EXPECT_EQ(table.at(1, 2, 0, c), 100 + c);
        for (int h = 1; h <= 3; ++h) {
            EXPECT_EQ(table.at(0, 3, h, c), 30 + c);
            EXPECT_EQ(table.at(1, 3, h, c), 130 + c);
        }
    }
    expectStimulusBack(d);
}

// A short sweep part-way: the code, the channels' gain, source and filter as before, the
// active table as before, the entries measured so far kept in the stored table.
TEST_F(AdcCalibration, FailurePutsTheChannelsBack) {
    ModelDevice d(VELMORA_HW_MODEL_ORVANE_PLUS, 140, {kFour});
    markStimulus(d);
    d.signal = adc();
    d.fillTables();
    d.autoCalibrateEnable(true);
    const auto active = d.calibration.adcOffsets;
    for (int c = 0; c < 4; ++c) {
        d.setGain(c, 3, true);
        d.setSource(c, 2);
    }
    d.shortAtSweep = 2;
    EXPECT_EQ(thrownBy([&] { d.autoCalibrate(true, 0); }), VELMORA_ERR_INTERNAL);
    EXPECT_EQ(d.calibration.adcOffsets, active);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(d.getGain(c), 3);
        EXPECT_EQ(d.getSource(c), 2);
        EXPECT_EQ(d.calibration.adcOffsetTables.at(0, 1, 1, 0, c), offsetOf(0, 1, c));
    }
    expectStimulusBack(d);
    EXPECT_EQ(thrownBy([&] { d.autoCalibrate(true, 2); }), VELMORA_ERR_INVALID_STIMULUS);
}

// ---- Gain-scale calibration -----------------------------------------------------------------------

class ScaleCalibration : public CalibFixture {
protected:
    // Source 0: the open input, an offset only; source 2: the 110 MOhm model resistor to the
    // command, through the gain's resistance with an error of `error` (a fraction).
    static ModelDevice::Signal model(double error, bool flat = false) {
        return [error, flat](ModelDevice& d, int c, int i, int n) {
            const double level = i < n / 3 ? d.holdOf(0) : -d.holdOf(0);
            const double ohms = d.feedbackResistances.at(static_cast<std::size_t>(d.getGain(c)));
            const double counts = level / 1.1e8 * ohms * 32768.0 / 5.0 * (1.0 + error);
            return 25.0 + c + (d.getSource(c) == 2 && !flat ? counts : 0.0);
        };
    }
    static double nominal(double ohms) { return 5.0 / 32768.0 / ohms; }
};

TEST_F(ScaleCalibration, RecoversTheGainErrorAndPutsSettingsBack) {
    ModelDevice d(VELMORA_HW_MODEL_ORVANE_PLUS, 140, {kFour});
    d.feedbackResistances = {1e8, 5e8, 2e9, 1e10};
    d.hwProps.bits_per_sample = 16;
    d.sampleCount = 3000;
    markStimulus(d);
    d.signal = model(0.02);
    for (int c = 0; c < 4; ++c) {
        d.setGain(c, 1, true);
        d.setSource(c, 1);
        d.registers.leak->setValue(c, 0.02);
    }
    const double leak = d.registers.leak->getValue(0);
    d.autoScale(true, 0);
    EXPECT_TRUE(d.autoScaleEnableGet());
    for (int c = 0; c < 4; ++c) {
        EXPECT_DOUBLE_EQ(d.calibration.scaleTables.at(0, 0, c), nominal(1e8)) << "not measured";
        for (int g = 1; g < 4; ++g) {
            const double expected =
                nominal(d.feedbackResistances[static_cast<std::size_t>(g)]) / 1.02;
            EXPECT_NEAR(d.calibration.scaleTables.at(0, g, c) / expected, 1.0, 2e-3) << g;
        }
        EXPECT_EQ(d.getGain(c), 1);
        EXPECT_EQ(d.getSource(c), 1);
        EXPECT_EQ(d.registers.leak->getValue(c), leak);
    }
    expectStimulusBack(d);
}

// A gain whose sweeps do not differ has no scale: the entries of that gain and the active
// scales stay, the switch stays off, the settings and the stimulus come back.
TEST_F(ScaleCalibration, FlatSweepsKeepThePreviousScales) {
    ModelDevice d(VELMORA_HW_MODEL_ORVANE_PLUS, 140, {kFour});
    d.feedbackResistances = {5e8, 5e8, 2e9, 1e10};
    d.hwProps.bits_per_sample = 16;
    d.sampleCount = 600;
    d.calibration.scaleTables.entry(0).fill(1.5e-12);
    markStimulus(d);
    d.signal = model(0.0, true);
    for (int c = 0; c < 4; ++c) {
        d.setGain(c, 2, true);
        d.setSource(c, 1);
    }
    const auto activeBefore = d.calibration.scales;
    EXPECT_EQ(thrownBy([&] { d.autoScale(true, 0); }), VELMORA_ERR_INTERNAL);
    EXPECT_EQ(d.calibration.scaleTables.at(0, 0, 0), 1.5e-12);
    EXPECT_EQ(d.calibration.scales, activeBefore);
    EXPECT_FALSE(d.autoScaleEnableGet());
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(d.getGain(c), 2);
        EXPECT_EQ(d.getSource(c), 1);
    }
    expectStimulusBack(d);

    // A sweep too short for the end windows is refused the same way.
    d.signal = model(0.0);
    d.sampleCount = 32;
    EXPECT_EQ(thrownBy([&] { d.autoScale(true, 0); }), VELMORA_ERR_INTERNAL);
    EXPECT_EQ(thrownBy([&] { d.autoScale(true, 2); }), VELMORA_ERR_INVALID_STIMULUS);
    expectStimulusBack(d);
}

} // namespace
