// The calibration procedures called to switch off: what opening a device relies on (the ADC
// offsets cleared, the nominal scales), the command-current trim cleared on the channels of the
// stimulus, the Kovo's DAC reference back at mid-scale; and the refusals of the procedures.
#include "calib_device.h"

#include <cstdint>
#include <vector>

using namespace velmora_test;

namespace {

using DisabledPaths = CalibFixture;

const ConfigShape kShape{4, 4, 0, 4, 2};

// The writes to one address of one bus, in order, as (channel, code).
std::vector<std::pair<int, int>> writesTo(const CalibDevice& d, Bus bus, int address) {
    std::vector<std::pair<int, int>> out;
    for (const Write& w : d.writes) {
        if (w.bus == bus && w.address == address) {
            out.emplace_back(w.channel, w.code);
        }
    }
    return out;
}

// Opening a device switches the calibration off with the two procedures: whatever was on
// before, every channel then subtracts no offset and scales by its gain's nominal value, and
// nothing refuses, on every kind of register table.
TEST_F(DisabledPaths, OpeningSwitchesTheCalibrationOff) {
    struct Case {
        const char* name;
        VELMORA_HW_MODEL model;
        int version;
        ConfigShape shape;
    };
    const Case cases[] = {
        {"Orvane", VELMORA_HW_MODEL_ORVANE, 128, kShape},
        {"Orvane Plus", VELMORA_HW_MODEL_ORVANE_PLUS, 140, kShape},
        {"Nimbra", VELMORA_HW_MODEL_NIMBRA, 0, ConfigShape{3, 4, 0, 4, 2}},
        {"Lorimel", VELMORA_HW_MODEL_LORIMEL, 128, ConfigShape{2, 4, 3, 4, 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CalibDevice d(k.model, k.version, {k.shape});
        d.fillTables();
        d.feedbackResistances = {1e8, 1e9, 5e9, 1e10};
        d.hwProps.bits_per_sample = 16;
        d.autoCalibrateEnable(true);
        d.autoScaleEnable(true);
        ASSERT_NE(d.offsetOf(1), 0);
        const auto stored = d.calibration.adcOffsetTables.entry(0);

        d.autoCalibrate(false, 0);
        d.autoScale(false, 0);
        EXPECT_FALSE(d.autoCalibrateEnableGet());
        EXPECT_FALSE(d.autoScaleEnableGet());
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(d.offsetOf(c), 0) << c;
            const double rf = d.feedbackResistances[static_cast<std::size_t>(d.getGain(c))];
            EXPECT_DOUBLE_EQ(d.channelScale(c), 5.0 / 32768 / rf) << c;
        }
        EXPECT_EQ(d.calibration.adcOffsetTables.entry(0), stored);
    }
}

// Switched off (and on the Castra also switched on, which it does not measure), the command-
// current trim of every channel following the stimulus becomes 0.0, and nothing else is
// written; channels that follow another stimulus keep theirs. Through autoCalibrate the ADC
// offsets are switched off first.
TEST_F(DisabledPaths, TheCommandCurrentTrimIsClearedOnTheStimulusChannels) {
    struct Case {
        const char* name;
        VELMORA_HW_MODEL model;
        int version;
        std::function<void(CalibDevice&)> call;
        int zeroCode; // the trim register's code for 0.0
    };
    const Case cases[] = {
        {"Orvane Plus, calibration off", VELMORA_HW_MODEL_ORVANE_PLUS, 140,
         [](CalibDevice& d) { d.autoCalibrate(false, 1); }, 127},
        {"Orvane Plus, trim off", VELMORA_HW_MODEL_ORVANE_PLUS, 140,
         [](CalibDevice& d) { d.autoOffsetIcmd(false, 1); }, 127},
        {"Castra, calibration off", VELMORA_HW_MODEL_CASTRA, 2,
         [](CalibDevice& d) { d.autoCalibrate(false, 1); }, 128},
        {"Castra, trim on", VELMORA_HW_MODEL_CASTRA, 2,
         [](CalibDevice& d) { d.autoOffsetIcmd(true, 1); }, 128},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CalibDevice d(k.model, k.version, {kShape, kShape}, {1}, 1);
        d.setUserConfig(1);
        d.fillTables();
        d.autoCalibrateEnable(true);
        d.follow({{0, {1, 3}}, {1, {0, 2}}});
        for (int c = 0; c < 4; ++c) {
            d.registers.icmd_adj->setValue(c, 6.0);
        }
        d.writes.clear();
        k.call(d);
        const std::vector<std::pair<int, int>> expected = {{0, k.zeroCode}, {2, k.zeroCode}};
        EXPECT_EQ(writesTo(d, Bus::i2c, 0x33), expected);
        EXPECT_EQ(d.writes.size(), 2u);
        EXPECT_EQ(d.registers.icmd_adj->getValue(0), 0.0);
        EXPECT_EQ(d.registers.icmd_adj->getValue(1), 6.0);
        EXPECT_EQ(d.registers.icmd_adj->getValue(2), 0.0);
        EXPECT_EQ(d.registers.icmd_adj->getValue(3), 6.0);
    }

    // autoCalibrate clears the ADC offsets before the trim.
    CalibDevice d(VELMORA_HW_MODEL_ORVANE_PLUS, 140, {kShape, kShape}, {1}, 1);
    d.setUserConfig(1);
    d.fillTables();
    d.autoCalibrateEnable(true);
    ASSERT_NE(d.offsetOf(0), 0);
    d.autoCalibrate(false, 0);
    EXPECT_EQ(d.offsetOf(0), 0);
    EXPECT_FALSE(d.autoCalibrateEnableGet());
}

// On the Kovo, switching the calibration off zeroes the stimulus's active DAC offset, returns
// the reference to mid-scale and clears every active offset, the stored row kept. Switched on
// without a command current, only the stimulus's active offset is zeroed.
TEST_F(DisabledPaths, TheKovoReferenceReturnsToMidScale) {
    CalibDevice d(VELMORA_HW_MODEL_KOVO, 9, {ConfigShape{2, 4, 0, 4, 3}}, {0}, 10);
    d.calibration.stimulusDacOffsetTables.at(0, 0) = 4.5;
    d.calibration.stimulusDacOffsetTables.at(0, 1) = -2.0;
    d.calibration.stimulusDacOffsetTables.at(0, 2) = 7.0;
    d.autoOffsetIcmdApply(true);
    ASSERT_EQ(writesTo(d, Bus::amp, 64), (std::vector<std::pair<int, int>>{{-1, 2052}}));

    d.writes.clear();
    d.autoCalibrate(false, 1);
    EXPECT_EQ(writesTo(d, Bus::amp, 64), (std::vector<std::pair<int, int>>{{-1, 2048}}));
    EXPECT_EQ(d.writes.size(), 1u);
    EXPECT_EQ(d.calibration.stimulusDacOffsets, (OrvanecAPI::Grid<double, 1>({3})));
    EXPECT_EQ(d.calibration.stimulusDacOffsetTables.at(0, 0), 4.5);
    EXPECT_EQ(d.calibration.stimulusDacOffsetTables.at(0, 1), -2.0);
    // The switch records that the offsets are off now.
    EXPECT_FALSE(d.stimulusDacOffsetsEnabled);

    d.autoOffsetIcmdApply(true);
    d.hwProps.supports_icmd = false;
    d.writes.clear();
    d.autoOffsetIcmdDigital(true, 2);
    EXPECT_TRUE(d.writes.empty());
    EXPECT_EQ(d.calibration.stimulusDacOffsets.at(0), 4.5);
    EXPECT_EQ(d.calibration.stimulusDacOffsets.at(1), -2.0);
    EXPECT_EQ(d.calibration.stimulusDacOffsets.at(2), 0.0);
}

// Every refusal of the procedures, with its code and location line, before anything is
// written: a device without the trim register and a stimulus the device does not have.
TEST_F(DisabledPaths, Refusals) {
    const auto noTrim = static_cast<VELMORA_ERRNUM>(1032);
    const auto noDigitalTrim = static_cast<VELMORA_ERRNUM>(1033);
    const char* I = "src/auto_compensation/auto_offset_icmd";

    // Orvane: no trim register, though it reports a command current here.
    CalibDevice orvane(VELMORA_HW_MODEL_ORVANE, 0, {kShape}, {0});
    expect_refusals(orvane, {
                                {"calibration off", [&] { orvane.autoCalibrate(false, 0); }, noTrim,
                                 I, 20, "autoOffsetIcmd"},
                                {"trim off", [&] { orvane.autoOffsetIcmd(false, 0); }, noTrim, I,
                                 20, "autoOffsetIcmd"},
                                {"digital trim", [&] { orvane.autoOffsetIcmdDigital(true, 0); },
                                 noDigitalTrim, I, 189, "autoOffsetIcmdDigital"},
                            });

    // Orvane Plus of version 140 in its current-clamp configuration: the trim register exists.
    CalibDevice plus(VELMORA_HW_MODEL_ORVANE_PLUS, 140, {kShape, kShape}, {1}, 1);
    plus.setUserConfig(1);
    expect_refusals(plus, {
                              {"stimulus 2", [&] { plus.autoOffsetIcmd(false, 2); },
                               VELMORA_ERR_INVALID_STIMULUS, I, 21, "autoOffsetIcmd"},
                              {"stimulus -1", [&] { plus.autoCalibrate(false, -1); },
                               VELMORA_ERR_INVALID_STIMULUS, I, 21, "autoOffsetIcmd"},
                          });
    plus.setUserConfig(0);
    expect_refusals(plus,
                    {{"trim without a command current", [&] { plus.autoOffsetIcmd(false, 0); },
                      noTrim, I, 20, "autoOffsetIcmd"}});

    CalibDevice kovo(VELMORA_HW_MODEL_KOVO, 9, {kShape}, {0}, 10);
    kovo.calibration.stimulusDacOffsets.fill(1.5);
    expect_refusals(kovo, {
                              {"stimulus 2", [&] { kovo.autoOffsetIcmd(false, 2); },
                               VELMORA_ERR_INVALID_STIMULUS, I, 187, "autoOffsetIcmdDigital"},
                              {"stimulus -1", [&] { kovo.autoOffsetIcmdDigital(true, -1); },
                               VELMORA_ERR_INVALID_STIMULUS, I, 187, "autoOffsetIcmdDigital"},
                          });
    EXPECT_EQ(kovo.calibration.stimulusDacOffsets.at(0), 1.5);
    EXPECT_EQ(kovo.calibration.stimulusDacOffsets.at(1), 1.5);
}

} // namespace
