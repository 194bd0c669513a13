// The offset each channel subtracts from its samples: the active ADC offset at the channel's
// present source, gain and high-pass setting, kept in step by the channel operations and the
// register changes, with the leak term of offset-adjust modes 2 and 3; the single-entry reads
// and writes of the active table and their refusals.
#include "calib_device.h"

#include <cstdint>
#include <vector>

using namespace velmora_test;

namespace {

using ChannelOffsets = CalibFixture;

// A stored entry that names its own place, so a wrong lookup shows which index was wrong.
std::int32_t mark(int uc, int s, int g, int h, int c) {
    return 10000 * uc + 1000 * s + 100 * g + 10 * h + c + 1;
}

void markStored(CalibDevice& d) {
    for (int uc = 0; uc < d.calibration.adcOffsetTables.count(); ++uc) {
        auto& t = d.calibration.adcOffsetTables.entry(uc);
        const auto e = t.extents();
        for (int s = 0; s < e[0]; ++s) {
            for (int g = 0; g < e[1]; ++g) {
                for (int h = 0; h < e[2]; ++h) {
                    for (int c = 0; c < e[3]; ++c) {
                        t.at(s, g, h, c) = mark(uc, s, g, h, c);
                    }
                }
            }
        }
    }
}

int storedAsRead(CalibDevice& d, int channel) {
    unsigned raw = 0;
    d.autoCalibrateGet(channel, &raw);
    return static_cast<std::int32_t>(raw);
}

// Through the channel operations (the source through its register's change signal, the gain
// through setGain, the high-pass setting through ChannelSetHPF), every channel takes the entry
// of its new settings. The Nimbra selects gains and sources with one-hot registers; a device
// that does not report high-pass support reads filter index 0 whatever its hpf register holds.
TEST_F(ChannelOffsets, FollowTheChannelSettings) {
    struct Step {
        int channel, source, gain, hpf;
    };
    struct Case {
        const char* name;
        VELMORA_HW_MODEL model;
        int version;
        ConfigShape shape;
        bool hpfSupported;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"Orvane",
         VELMORA_HW_MODEL_ORVANE,
         128,
         {4, 4, 0, 4, 2},
         false,
         {{0, 3, 2, 0}, {1, 1, 3, 0}, {3, 2, 1, 0}, {0, 0, 0, 0}, {2, 3, 3, 0}}},
        {"Nimbra",
         VELMORA_HW_MODEL_NIMBRA,
         0,
         {3, 4, 0, 4, 2},
         false,
         {{0, 2, 3, 0}, {1, 1, 2, 0}, {2, 2, 1, 0}, {0, 0, 0, 0}}},
        {"Lorimel",
         VELMORA_HW_MODEL_LORIMEL,
         128,
         {2, 4, 3, 4, 2},
         true,
         {{0, 1, 2, 3}, {1, 0, 3, 1}, {3, 1, 1, 2}, {0, 0, 0, 0}}},
        {"Lorimel without high-pass support",
         VELMORA_HW_MODEL_LORIMEL,
         128,
         {2, 4, 3, 4, 2},
         false,
         {{0, 1, 2, 3}, {2, 0, 1, 2}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CalibDevice d(k.model, k.version, {k.shape});
        d.hwPropsEx01.supports_hpf = k.hpfSupported;
        markStored(d);
        d.autoCalibrateApply(true);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(d.offsetOf(c), mark(0, d.getSource(c), d.getGain(c), 0, c)) << c;
        }
        for (const Step& s : k.steps) {
            SCOPED_TRACE(::testing::Message() << "channel " << s.channel << " source " << s.source
                                              << " gain " << s.gain);
            ASSERT_EQ(d.ChannelSetSource(s.channel, s.source), VELMORA_ERR_OK);
            ASSERT_EQ(d.ChannelSetGain(s.channel, s.gain), VELMORA_ERR_OK);
            ASSERT_EQ(d.ChannelSetHPF(s.channel, s.hpf), VELMORA_ERR_OK);
            const int h = k.hpfSupported ? s.hpf : 0;
            EXPECT_EQ(d.offsetOf(s.channel), mark(0, s.source, s.gain, h, s.channel));
            EXPECT_EQ(storedAsRead(d, s.channel), mark(0, s.source, s.gain, h, s.channel));
        }
    }
}

// Modes 2 and 3 add leak x coefficient x JP to the entry, truncated toward zero; the other
// modes and a zero factor give the entry alone. A change of the leak or the JP register
// re-applies the offset, and a gain change clears the coefficient.
TEST_F(ChannelOffsets, LeakTermOfTheAdjustModes) {
    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, {ConfigShape{4, 4, 0, 4, 2}});
    d.calibration.adcOffsetTables.at(0, 0, 0, 0, 1) = 5;
    d.autoCalibrateApply(true);
    d.registers.leak_en->setValue(1, 1);
    d.registers.jp_en->setValue(1, 1);
    d.registers.leak->setValue(1, 20.0);
    d.registers.jp->setValue(1, 10.0);
    ASSERT_DOUBLE_EQ(d.getLeak(1), 20.0);
    ASSERT_DOUBLE_EQ(d.getJP(1), 10.0);

    struct Case {
        int mode;
        double coefficient;
        int offset;
    };
    const Case cases[] = {
        {0, 0.1, 5},    {1, 0.1, 5},    {2, 0.1, 25},     {3, 0.1, 25},
        {7, 0.1, 5},    {2, 0.0, 5},    {3, -0.0385, -2}, // 5 - 7.7 = -2.7
        {2, -0.5, -95}, {3, 0.0135, 7},                   // 5 + 2.7 = 7.7
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " coefficient " << k.coefficient);
        d.offsetAdjustCoefficients[1] = k.coefficient;
        d.autoCompOffsetAdjustModeSet(1, k.mode);
        EXPECT_EQ(d.offsetOf(1), k.offset);
    }

    d.offsetAdjustCoefficients[1] = 0.1;
    d.autoCompOffsetAdjustModeSet(1, 2);
    ASSERT_EQ(d.offsetOf(1), 25);
    d.registers.jp->setValue(1, 20.0);
    EXPECT_EQ(d.offsetOf(1), 45);
    d.registers.leak->setValue(1, 0.0);
    EXPECT_EQ(d.offsetOf(1), 5);
    d.registers.leak->setValue(1, 20.0);
    ASSERT_EQ(d.offsetOf(1), 45);
    ASSERT_EQ(d.ChannelSetGain(1, 0), VELMORA_ERR_OK);
    EXPECT_EQ(d.offsetAdjustCoefficients[1], 0.0);
    EXPECT_EQ(d.offsetOf(1), 5);
}

// Switching the correction off zeroes every channel's offset, the leak term included (the
// coefficients are cleared), without touching the stored table; switching it on brings the
// stored entries back.
TEST_F(ChannelOffsets, SwitchingOffClearsAndOnRestores) {
    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, {ConfigShape{4, 4, 0, 4, 2}});
    markStored(d);
    const auto stored = d.calibration.adcOffsetTables.entry(0);
    d.autoCalibrateApply(true);
    EXPECT_TRUE(d.autoCalibrateEnableGet());
    for (int c = 0; c < 4; ++c) {
        d.registers.leak_en->setValue(c, 1);
        d.registers.jp_en->setValue(c, 1);
        d.registers.leak->setValue(c, 20.0);
        d.registers.jp->setValue(c, 10.0);
        d.offsetAdjustCoefficients[static_cast<std::size_t>(c)] = 0.5;
    }
    d.autoCompOffsetAdjustModeSet(kAll, 3);
    EXPECT_EQ(d.offsetOf(2), 100 + mark(0, 0, 0, 0, 2));

    d.autoCalibrateApply(false);
    EXPECT_FALSE(d.autoCalibrateEnableGet());
    EXPECT_EQ(d.offsetAdjustCoefficients, std::vector<double>(4, 0.0));
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(d.offsetOf(c), 0) << c;
        EXPECT_EQ(storedAsRead(d, c), 0) << c;
    }
    EXPECT_EQ(d.calibration.adcOffsetTables.entry(0), stored);

    d.autoCalibrateApply(true);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(d.offsetOf(c), mark(0, 0, 0, 0, c)) << c;
    }
}

// A single-entry write changes the active entry only: the channel's offset follows at its next
// re-application, and the stored value returns with the next switch.
TEST_F(ChannelOffsets, SingleEntryWritesReachTheChannelAtItsNextApplication) {
    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, {ConfigShape{4, 4, 0, 4, 2}});
    markStored(d);
    d.autoCalibrateApply(true);
    ASSERT_EQ(d.ChannelSetGain(2, 3), VELMORA_ERR_OK);
    const int before = mark(0, 0, 3, 0, 2);
    ASSERT_EQ(d.offsetOf(2), before);

    d.autoCalibrateSet(2, -5);
    EXPECT_EQ(storedAsRead(d, 2), -5);
    EXPECT_EQ(d.offsetOf(2), before);
    EXPECT_EQ(d.calibration.adcOffsetTables.at(0, 0, 3, 0, 2), before);
    ASSERT_EQ(d.ChannelSetGain(2, 3), VELMORA_ERR_OK);
    EXPECT_EQ(d.offsetOf(2), -5);
    // Other settings of the channel keep their own entries.
    ASSERT_EQ(d.ChannelSetGain(2, 1), VELMORA_ERR_OK);
    EXPECT_EQ(d.offsetOf(2), mark(0, 0, 1, 0, 2));

    const double amperes[] = {1e-9, -1e-9, 0.0, 2e-9};
    d.feedbackResistances[1] = 1e8;
    ASSERT_EQ(d.setOffsets(1, amperes), VELMORA_ERR_OK);
    EXPECT_EQ(storedAsRead(d, 2), 0);
    EXPECT_EQ(d.offsetOf(2), mark(0, 0, 1, 0, 2));
    d.applyChannelOffsets(kAll);
    EXPECT_EQ(d.offsetOf(0), mark(0, 0, 0, 0, 0)); // at gain 0, not the gain written
    EXPECT_EQ(d.offsetOf(2), 0);

    d.autoCalibrateApply(true);
    EXPECT_EQ(storedAsRead(d, 2), mark(0, 0, 1, 0, 2));
    d.ChannelSetGain(2, 3);
    EXPECT_EQ(storedAsRead(d, 2), before);
}

// Before the register table is built no setting names an entry, and a channel without a
// channel object is left alone: neither fails the register write that called for it.
TEST_F(ChannelOffsets, NothingToApplyBeforeTheTableOrBeyondTheChannels) {
    FilesDevice bare({ConfigShape{2, 4, 0, 4, 2}});
    bare.calibration.adcOffsets.fill(9);
    bare.getQueue(1)->offset.store(7);
    bare.Hardware::applyChannelOffsets(kAll);
    bare.Hardware::applyChannelOffsets(1);
    EXPECT_EQ(bare.getQueue(1)->offset.load(), 7);

    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, {ConfigShape{4, 4, 0, 4, 2}});
    markStored(d);
    d.autoCalibrateApply(true);
    for (int channel : {-1, 4, 0x7fff, 0x8001}) {
        d.Hardware::applyChannelOffsets(channel);
    }
    d.hwProps.nchans = 6; // more channels reported than channel objects
    d.Hardware::applyChannelOffsets(kAll);
    d.Hardware::applyChannelOffsets(5);
    d.hwProps.nchans = 4;
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(d.offsetOf(c), mark(0, 0, 0, 0, c));
    }
}

// Every refusal of the single-entry operations, with its code and location line; nothing is
// written and the active table stays as it was.
TEST_F(ChannelOffsets, Refusals) {
    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, {ConfigShape{4, 4, 0, 4, 2}});
    markStored(d);
    d.autoCalibrateApply(true);
    CalibDevice lorimel(VELMORA_HW_MODEL_LORIMEL, 128, {ConfigShape{2, 4, 3, 4, 2}});
    lorimel.feedbackResistances.assign(4, 1e8);
    lorimel.autoCalibrateApply(true);
    // A setting the table has no row for: ChannelSetHPF refuses it, so only the register
    // written directly holds one.
    EXPECT_THROW(lorimel.ChannelSetHPF(1, 7), VELMORA_ERRNUM);
    lorimel.registers.hpf->setValue(1, 7);
    unsigned raw = 0;
    double amperes[4] = {};
    const char* H = "./hardware";
    const char* A = "src/auto_compensation/auto_calibrate";
    const auto table = d.calibration.adcOffsets;
    expect_refusals(d, {
                           {"get channel 4", [&] { d.autoCalibrateGet(4, &raw); },
                            VELMORA_ERR_INVALID_CHANNEL, H, 208, "checkChannel"},
                           {"get every channel", [&] { d.autoCalibrateGet(kAll, &raw); },
                            VELMORA_ERR_INVALID_CHANNEL, H, 208, "checkChannel"},
                           {"set channel -1", [&] { d.autoCalibrateSet(-1, 3); },
                            VELMORA_ERR_INVALID_CHANNEL, H, 208, "checkChannel"},
                           {"set every channel", [&] { d.autoCalibrateSet(kAll, 3); },
                            VELMORA_ERR_INVALID_CHANNEL, H, 208, "checkChannel"},
                           {"get into null", [&] { d.autoCalibrateGet(0, nullptr); },
                            VELMORA_ERR_RETURN_POINTER_NULL, A, 545, "autoCalibrateGet"},
                           {"amperes into null", [&] { d.getOffsets(1, nullptr); },
                            VELMORA_ERR_RETURN_POINTER_NULL, A, 542, "getOffsets"},
                           {"amperes from null", [&] { d.setOffsets(1, nullptr); },
                            VELMORA_ERR_ARGUMENT_POINTER_NULL, A, 543, "setOffsets"},
                           {"amperes at gain 4", [&] { d.getOffsets(4, amperes); },
                            VELMORA_ERR_INVALID_CHOICE, A, 542, "getOffsets"},
                       });
    EXPECT_EQ(d.calibration.adcOffsets, table);

    const auto lorimelTable = lorimel.calibration.adcOffsets;
    expect_refusals(lorimel,
                    {
                        {"get at a setting outside", [&] { lorimel.autoCalibrateGet(1, &raw); },
                         VELMORA_ERR_INVALID_CHOICE, A, 545, "autoCalibrateGet"},
                        {"set at a setting outside", [&] { lorimel.autoCalibrateSet(1, 3); },
                         VELMORA_ERR_INVALID_CHOICE, A, 546, "autoCalibrateSet"},
                        {"amperes at a setting outside", [&] { lorimel.getOffsets(0, amperes); },
                         VELMORA_ERR_INVALID_CHOICE, A, 542, "getOffsets"},
                    });
    EXPECT_EQ(lorimel.calibration.adcOffsets, lorimelTable);
}

} // namespace
