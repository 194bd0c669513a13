// The three calibration switches across user configurations: each loads the current user
// configuration's stored entry into its active copy or clears it, never changes the stored
// tables, and a change of user configuration applies it again with its stored flag.
#include "calib_device.h"

#include <cstdint>
#include <vector>

using namespace velmora_test;

namespace {

using Switches = CalibFixture;

const std::vector<ConfigShape> kThreeConfigs = {
    ConfigShape{4, 4, 0, 4, 2}, ConfigShape{4, 4, 0, 4, 2}, ConfigShape{4, 4, 0, 4, 2}};

// Channel c's ADC offset entry at the default settings (source 0, gain 0) in each user
// configuration, as FilesDevice::fillTables numbers them.
std::int32_t stored(CalibDevice& d, int uc, int c) {
    return d.calibration.adcOffsetTables.at(uc, 0, 0, 0, c);
}

TEST_F(Switches, ADCOffsetsFollowTheUserConfigurationWithTheirFlag) {
    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, kThreeConfigs);
    d.fillTables();
    const auto tables = d.calibration.adcOffsetTables;

    struct Step {
        const char* what;
        std::function<void()> action;
        bool enabled;
        int offsetsOf; // the user configuration whose entries the channels use; -1: none
    };
    const Step steps[] = {
        {"switched on", [&] { d.autoCalibrateEnable(true); }, true, 0},
        {"user configuration 1", [&] { d.setUserConfig(1); }, true, 1},
        {"switched off", [&] { d.autoCalibrateEnable(false); }, false, -1},
        {"user configuration 2", [&] { d.setUserConfig(2); }, false, -1},
        {"switched on again", [&] { d.autoCalibrateEnable(true); }, true, 2},
        {"user configuration 0", [&] { d.setUserConfig(0); }, true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.action();
        EXPECT_EQ(d.autoCalibrateEnableGet(), s.enabled);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(d.offsetOf(c), s.offsetsOf < 0 ? 0 : stored(d, s.offsetsOf, c)) << c;
        }
        EXPECT_TRUE(d.calibration.adcOffsetTables.entry(0) == tables.entry(0) &&
                    d.calibration.adcOffsetTables.entry(2) == tables.entry(2));
    }
}

// Switched off, every gain scales by its nominal value: 5 V over 32768 counts divided by the
// feedback resistance, times 16, 8, 4 or 2 for samples of 12 to 15 bits; a gain without a
// resistance has none and the channel scales by 1. Switched on, the stored scales of the
// current user configuration apply. The stored tables never change.
TEST_F(Switches, ScalesAreTheStoredOnesOrNominal) {
    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, kThreeConfigs);
    d.fillTables();
    d.feedbackResistances = {1e8, 1e9, 0.0, 1e10};
    const auto scaleTables = d.calibration.scaleTables;
    const auto offsetTables = d.calibration.scaleOffsetTables;

    struct Case {
        int bits;
        int gain;
        double scale;
    };
    const Case cases[] = {
        {12, 0, 2.44140625e-11},
        {16, 0, 1.52587890625e-12},
        {13, 3, 8 * 5.0 / 32768 / 1e10},
        {14, 1, 4 * 5.0 / 32768 / 1e9},
        {15, 0, 2 * 5.0 / 32768 / 1e8},
        {24, 1, 5.0 / 32768 / 1e9},
        {16, 2, 1.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.bits << " bits, gain " << k.gain);
        d.hwProps.bits_per_sample = k.bits;
        ASSERT_EQ(d.ChannelSetGain(kAll, k.gain), VELMORA_ERR_OK);
        d.autoScaleEnable(false);
        EXPECT_FALSE(d.autoScaleEnableGet());
        for (int c = 0; c < 4; ++c) {
            EXPECT_DOUBLE_EQ(d.channelScale(c), k.scale) << c;
            EXPECT_EQ(d.getGain(c), k.gain) << c;
        }
        EXPECT_EQ(d.calibration.scaleOffsets.values()[0], 0.0);
    }

    d.hwProps.bits_per_sample = 16;
    d.ChannelSetGain(0, 1);
    d.ChannelSetGain(1, 3);
    d.autoScaleEnable(true);
    EXPECT_TRUE(d.autoScaleEnableGet());
    EXPECT_EQ(d.channelScale(0), d.calibration.scaleTables.at(0, 1, 0));
    EXPECT_EQ(d.channelScale(1), d.calibration.scaleTables.at(0, 3, 1));
    EXPECT_EQ(d.calibration.scaleOffsets, d.calibration.scaleOffsetTables.entry(0));

    d.setUserConfig(2);
    EXPECT_EQ(d.channelScale(0), d.calibration.scaleTables.at(2, 1, 0));
    EXPECT_EQ(d.channelScale(1), d.calibration.scaleTables.at(2, 3, 1));
    d.autoScaleEnable(false);
    d.setUserConfig(1);
    EXPECT_FALSE(d.autoScaleEnableGet());
    EXPECT_DOUBLE_EQ(d.channelScale(0), 5.0 / 32768 / 1e9);
    EXPECT_EQ(d.calibration.scaleTables.entry(1), scaleTables.entry(1));
    EXPECT_EQ(d.calibration.scaleOffsetTables.entry(1), offsetTables.entry(1));
}

// The stimulus DAC offsets: the stored row of the current user configuration where the
// configuration has a command current and the switch is on, zeros otherwise. Only the Kovo has
// the DAC reference: 2048 plus stimulus 0's offset truncated toward zero, or 2048. The flag is
// recorded as on whatever the argument.
TEST_F(Switches, StimulusDacOffsetsAndTheDacReference) {
    struct Case {
        const char* name;
        VELMORA_HW_MODEL model;
        bool icmd;
        bool enable;
        std::vector<double> row;
        std::vector<double> active;
        std::vector<Write> writes;
    };
    const Write mid{Bus::amp, -1, 64, 2048, u"Stimulus DAC Reference"};
    auto reference = [](int code) {
        return Write{Bus::amp, -1, 64, code, u"Stimulus DAC Reference"};
    };
    const Case cases[] = {
        {"FPGA on", VELMORA_HW_MODEL_ORVANE_PLUS, true, true, {0.5, -1.25}, {0.5, -1.25}, {}},
        {"FPGA off", VELMORA_HW_MODEL_ORVANE_PLUS, true, false, {0.5, -1.25}, {0, 0}, {}},
        {"FPGA without command current",
         VELMORA_HW_MODEL_ORVANE_PLUS,
         false,
         true,
         {0.5, -1.25},
         {0, 0},
         {}},
        {"Kovo on", VELMORA_HW_MODEL_KOVO, true, true, {-3.7, 9.0}, {-3.7, 9.0}, {reference(2044)}},
        {"Kovo on, positive",
         VELMORA_HW_MODEL_KOVO,
         true,
         true,
         {3.7, -9.0},
         {3.7, -9.0},
         {reference(2051)}},
        {"Kovo off", VELMORA_HW_MODEL_KOVO, true, false, {-3.7, 9.0}, {0, 0}, {mid}},
        {"Kovo without command current",
         VELMORA_HW_MODEL_KOVO,
         false,
         true,
         {-3.7, 9.0},
         {0, 0},
         {mid}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const bool kovo = k.model == VELMORA_HW_MODEL_KOVO;
        CalibDevice d(k.model, kovo ? 9 : 140, {ConfigShape{4, 4, 0, 4, 2}},
                      k.icmd ? std::set<int>{0} : std::set<int>{}, kovo ? 10 : 0);
        auto& row = d.calibration.stimulusDacOffsetTables.entry(0);
        std::copy(k.row.begin(), k.row.end(), row.values().begin());
        d.autoOffsetIcmdApply(k.enable);
        const auto active = d.calibration.stimulusDacOffsets.values();
        EXPECT_EQ(std::vector<double>(active.begin(), active.end()), k.active);
        EXPECT_EQ(d.writes, k.writes);
        EXPECT_EQ(d.stimulusDacOffsetsEnabled, k.enable);
        const auto kept = d.calibration.stimulusDacOffsetTables.entry(0).values();
        EXPECT_EQ(std::vector<double>(kept.begin(), kept.end()), k.row);
    }
}

// On the Kovo the current-clamp user configurations (2, 3 and 4) carry a command current. The
// flag records the last switch: while it is off every change of user configuration writes the
// mid-scale reference and the flag stays off; once switched on, every change writes the
// configuration's own reference.
TEST_F(Switches, TheKovoReferenceFollowsTheUserConfiguration) {
    std::vector<ConfigShape> shapes(5, ConfigShape{4, 4, 0, 4, 2});
    CalibDevice d(VELMORA_HW_MODEL_KOVO, 9, shapes, {2, 3, 4}, 10);
    for (int uc = 0; uc < 5; ++uc) {
        d.calibration.stimulusDacOffsetTables.at(uc, 0) = uc + 0.5;
    }
    struct Step {
        int uc;
        int codeOff;
        int codeOn;
    };
    const Step steps[] = {{2, 2048, 2050}, {3, 2048, 2051}, {0, 2048, 2048}, {4, 2048, 2052}};
    for (const bool on : {false, true}) {
        if (on) {
            d.autoOffsetIcmdApply(true);
        }
        for (const Step& s : steps) {
            SCOPED_TRACE(::testing::Message()
                         << "user configuration " << s.uc << (on ? " on" : " off"));
            d.writes.clear();
            d.setUserConfig(s.uc);
            std::vector<int> codes;
            for (const Write& w : d.writes) {
                if (w.bus == Bus::amp && w.address == 64) {
                    codes.push_back(w.code);
                }
            }
            EXPECT_EQ(codes, std::vector<int>{on ? s.codeOn : s.codeOff});
            EXPECT_EQ(d.stimulusDacOffsetsEnabled, on);
        }
    }
}

// A switch on a device whose tables have no entry for the current user configuration is
// refused and changes nothing; so is a DAC offset that gives the reference no code.
TEST_F(Switches, Refusals) {
    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, kThreeConfigs);
    d.fillTables();
    d.autoCalibrateEnable(true);
    d.identity.userConfig = 3;
    const auto before = d.calibration;
    const std::vector<int> offsets = {d.offsetOf(0), d.offsetOf(1), d.offsetOf(2), d.offsetOf(3)};
    expect_refusals(d,
                    {
                        {"offsets", [&] { d.autoCalibrateApply(false); }, VELMORA_ERR_INTERNAL,
                         "src/auto_compensation/auto_calibrate", 547, "autoCalibrateApply"},
                        {"offsets through the switch", [&] { d.autoCalibrateEnable(false); },
                         VELMORA_ERR_INTERNAL, "src/auto_compensation/auto_calibrate", 547,
                         "autoCalibrateApply"},
                        {"scales", [&] { d.autoScaleEnable(true); }, VELMORA_ERR_INTERNAL,
                         "src/auto_compensation/auto_calibrate_scale", 120, "autoScaleEnable"},
                        {"DAC offsets", [&] { d.autoOffsetIcmdApply(true); }, VELMORA_ERR_INTERNAL,
                         "src/auto_compensation/auto_offset_icmd", 330, "autoOffsetIcmdApply"},
                    });
    EXPECT_TRUE(d.autoCalibrateEnableGet());
    EXPECT_FALSE(d.autoScaleEnableGet());
    EXPECT_FALSE(d.stimulusDacOffsetsEnabled);
    EXPECT_TRUE(d.calibration.adcOffsets == before.adcOffsets &&
                d.calibration.scales == before.scales &&
                d.calibration.stimulusDacOffsets == before.stimulusDacOffsets);
    EXPECT_EQ(offsets,
              (std::vector<int>{d.offsetOf(0), d.offsetOf(1), d.offsetOf(2), d.offsetOf(3)}));

    CalibDevice kovo(VELMORA_HW_MODEL_KOVO, 9, {ConfigShape{4, 4, 0, 4, 2}}, {0}, 10);
    kovo.calibration.stimulusDacOffsetTables.at(0, 0) = 1e300;
    expect_refusals(kovo,
                    {{"a reference beyond every code", [&] { kovo.autoOffsetIcmdApply(true); },
                      VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, "src/auto_compensation/auto_offset_icmd",
                      331, "autoOffsetIcmdApply"}});
    EXPECT_FALSE(kovo.stimulusDacOffsetsEnabled);
    EXPECT_EQ(kovo.calibration.stimulusDacOffsets.at(0), 0.0);
}

} // namespace
