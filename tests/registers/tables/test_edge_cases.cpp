// Behaviour of built tables that the row comparison alone does not show: packed bit fields,
// reversed codes, listeners wired by the tables, shared addresses, the hw_mode map and the
// module-serial rule.
#include "register_tables/orvane_plus.h"
#include "table_fixture.h"

#include <gtest/gtest.h>

namespace velmora_test {
namespace {

using namespace OrvanecAPI;

using EdgeTest = TableFixture;

// Drives built register tables for chosen models and variants, then checks the ordered log of
// writes that the test device records. A device comes either from device(), where the test calls
// build() itself, or from opened(), which hands over a built table with an empty log. Each
// setValue or applyDefaults appends to that log, so tests clear it before comparing it whole and
// look at the last entry when only the end state counts. codesAt serves addresses shared by
// several registers: it keeps the write order but pools the channels.
std::vector<int> codesAt(const std::vector<Write>& writes, Bus bus, int address) {
    std::vector<int> out;
    for (const Write& w : writes) {
        if (w.bus == bus && w.address == address) {
            out.push_back(w.code);
        }
    }
    return out;
}

TEST_F(EdgeTest, OrvaneHeadSelectAndEnablesShareOneFpgaRegister) {
    auto hw = device(VELMORA_HW_MODEL_ORVANE, 0);
    Registers& r = hw->registers;
    r.build();
    r.applyDefaults();
    // Its own default, the head field (4), the inverted CSlowA enable (bit 5), the icmp field,
    // then the source choice at index 0 clears the head field: 0x20 stays.
    const std::vector<int> pEn = codesAt(hw->writes, Bus::fpga, 0x0b);
    // One write for the register's own default, then four registers writing four channels each: 1
    // + 4 * 4 = 17. The fatal check also keeps the fixed iterator offsets below inside the vector.
    ASSERT_EQ(pEn.size(), 1u + 4 * 4);
    EXPECT_EQ(pEn[0], 0);
    EXPECT_EQ(std::vector<int>(pEn.begin() + 1, pEn.begin() + 5), std::vector<int>(4, 4));
    // Bit 5 joins the head field: 4 + 32 = 36. A field write must therefore keep the bits its
    // neighbours have already set in the shared code.
    EXPECT_EQ(std::vector<int>(pEn.begin() + 5, pEn.begin() + 9), std::vector<int>(4, 36));
    // The icmp field changes no bit here, yet it still sends the whole code to each channel.
    EXPECT_EQ(std::vector<int>(pEn.begin() + 9, pEn.begin() + 13), std::vector<int>(4, 36));
    EXPECT_EQ(std::vector<int>(pEn.begin() + 13, pEn.end()), std::vector<int>(4, 32));
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(lastCode(hw->writes, Bus::fpga, 0x0b, ch), 0x20);
        EXPECT_EQ(lastCode(hw->writes, Bus::fpga, 0x09, ch), 4);  // gain
        EXPECT_EQ(lastCode(hw->writes, Bus::fpga, 0x0a, ch), 15); // tau_coarse
        EXPECT_EQ(lastCode(hw->writes, Bus::fpga, 0x08, ch), 24); // monitor_addr
        EXPECT_EQ(lastCode(hw->writes, Bus::i2c, 0x00, ch), 73);  // besselA
        EXPECT_EQ(lastCode(hw->writes, Bus::i2c, 0x03, ch), 73);  // besselB
    }
    hw->writes.clear();
    // The enable is inverted, so switching it on clears bit 5 and 0x20 becomes 0x00. Source index
    // 1 then puts the head field back to 4.
    r.cslow_a_en->setValue(1, 1);
    ASSERT_EQ(hw->writes.size(), 1u);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(hw->writes[0], (Write{Bus::fpga, 1, 0x0b, 0x00, u"p_en"}));
    r.source->setValue(1, 1);
    EXPECT_EQ(hw->writes.back(), (Write{Bus::fpga, 1, 0x0b, 0x04, u"p_en"}));
    EXPECT_EQ(lastCode(hw->writes, Bus::fpga, 0x0b, 2), -1); // other channels untouched
}

// The pipette offset runs forward on Orvane and Delvar and reversed on Nimbra.
TEST_F(EdgeTest, PipetteOffsetDirectionByModel) {
    struct Case {
        int model, version;
        double atCode0, atCode128;
    };
    // Orvane rises by 1 per code from -127, so code 128 reads -127 + 128 = 1; Nimbra falls from
    // 128, so the same code reads 0. Skiv steps by 4095 / 255, about 16.06, which puts code 128
    // near 7.53.
    for (const Case& c :
         {Case{VELMORA_HW_MODEL_ORVANE, 0, -127, 1}, Case{VELMORA_HW_MODEL_DELVAR, 0, -127, 1},
          Case{VELMORA_HW_MODEL_NIMBRA, 0, 128, 0},
          Case{VELMORA_HW_MODEL_SKIV, 4, -2048, -2048 + 128 * 4095.0 / 255}}) {
        SCOPED_TRACE(c.model);
        auto hw = opened(c.model, c.version);
        IRegisterDouble& jp = *hw->registers.jp;
        // Nothing has been set yet, so this reads the default, code 128.
        EXPECT_NEAR(jp.getValue(0), c.atCode128, 1e-9);
        auto* reg = dynamic_cast<Reg<double>*>(&jp);
        ASSERT_NE(reg, nullptr);
        // setRaw takes a code instead of a value, which tests the code-to-value direction without
        // relying on the reverse conversion.
        reg->setRaw(0, 0);
        EXPECT_NEAR(jp.getValue(0), c.atCode0, 1e-9);
    }
}

TEST_F(EdgeTest, SkivStimulusSelectIsWrittenButNotReachable) {
    for (int version : {2, 3, 129, 130}) {
        SCOPED_TRACE(version);
        auto hw = device(VELMORA_HW_MODEL_SKIV, version);
        hw->registers.build();
        hw->registers.applyDefaults();
        EXPECT_EQ(lastCode(hw->writes, Bus::fpga, 0x1f, 0), 7);
        // A table entry sends the 7 to 0x1f, but the member still points at the absent register,
        // so the entry is found only through the table itself.
        EXPECT_EQ(hw->registers.vcmd_select, hw->registers.null_int);
    }
    for (int version : {131, 0, 128}) {
        auto hw = device(VELMORA_HW_MODEL_SKIV, version);
        hw->registers.build();
        hw->registers.applyDefaults();
        EXPECT_EQ(lastCode(hw->writes, Bus::fpga, 0x1f, 0), -1) << version;
    }
}

// A Skiv build leaves its limits for every later build in the process.
TEST_F(EdgeTest, SkivLimitsOutliveTheBuild) {
    auto hw = device(VELMORA_HW_MODEL_SKIV, 0);
    hw->registers.build();
    // compLimits is shared by all builds in the process, so it is read under the build mutex,
    // taken once build() has returned.
    const vmu::LockGuard lock(tableBuildMutex());
    EXPECT_EQ(compLimits.cfast, 100);
    EXPECT_EQ(compLimits.cslow0, 75);
    EXPECT_EQ(compLimits.cslow1, 75);
    // From -254 to 256 is 510, which makes 2 per step over 255 steps.
    EXPECT_EQ(compLimits.jp_min, -254);
    EXPECT_EQ(compLimits.jp_max, 256);
    EXPECT_EQ(compLimits.rseries, 20000);
}

TEST_F(EdgeTest, ExclusiveSourceSelectsHeadOrModel) {
    for (int model : {int{VELMORA_HW_MODEL_KELVO}, int{VELMORA_HW_MODEL_CASTRA}}) {
        SCOPED_TRACE(model);
        auto hw = opened(model, 0);
        hw->registers.source->setValue(2, 2);
        // On channel 2 the head enable drops to 0 before the model enable rises to 1, so the two
        // are not on together. Comparing the whole log also proves that nothing else is written.
        EXPECT_EQ(hw->writes, (std::vector<Write>{{Bus::fpga, 2, 0x01, 0, u"Head"},
                                                  {Bus::fpga, 2, 0x04, 1, u"Model 1"}}));
    }
}

TEST_F(EdgeTest, CastraSharedSeriesResistanceAddressesByChannel) {
    auto hw = opened(VELMORA_HW_MODEL_CASTRA, 0, 0);
    hw->registers.rseries->setValue(3, 0.0);
    // One entry is expected: setting channel 3 must not resend the other channels.
    EXPECT_EQ(hw->writes, (std::vector<Write>{{Bus::i2c, 3, 0x03, 0, u"RSeries"}}));
}

TEST_F(EdgeTest, CastraFollowerHeadSwitchesCompensationDuringTheBuild) {
    auto hw = device(VELMORA_HW_MODEL_CASTRA, 2, 1);
    hw->registers.build();
    // Written at once, before any default.
    ASSERT_FALSE(hw->writes.empty());
    // applyDefaults has not run, so these writes come from a listener acting while build() is
    // still wiring the table. Code that counts writes after a build has to clear the log first.
    EXPECT_EQ(hw->writes.back().address, 0x06);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(hw->registers.icmp_en->getValue(ch), 1);
    }
    // For contrast, variant 3 with user configuration 2 leaves the compensation off and has no
    // iclamp_on register.
    auto other = device(VELMORA_HW_MODEL_CASTRA, 3, 2);
    other->registers.build();
    EXPECT_EQ(other->registers.icmp_en->getValue(0), 0);
    EXPECT_EQ(other->registers.iclamp_on, other->registers.null_int);
}

// A table written in place still gets every gain when the device's vectors are shorter.
TEST_F(EdgeTest, GainTableFitsVectorsLeftEmpty) {
    auto hw = device(VELMORA_HW_MODEL_ORVANE, 0);
    // With both vectors emptied, a build that only overwrote existing elements would leave them
    // empty, so it has to size them itself.
    hw->labels.gainLabels.clear();
    hw->feedbackResistances.clear();
    hw->registers.build();
    EXPECT_EQ(hw->labels.gainLabels, (std::vector<std::u16string>{u"10M", u"100M", u"1G", u"2G"}));
    EXPECT_EQ(hw->feedbackResistances, (std::vector<double>{9950000, 9.52e7, 1e9, 2e9}));
}

TEST_F(EdgeTest, LorimelGainTableHasSevenSteps) {
    // Starting with 4 and with 9 entries makes the build both grow and shrink the vectors to
    // seven.
    for (std::size_t before : {std::size_t{4}, std::size_t{9}}) {
        auto hw = device(VELMORA_HW_MODEL_LORIMEL, 1);
        hw->labels.gainLabels.assign(before, u"x");
        hw->feedbackResistances.assign(before, 3.0);
        hw->registers.build();
        EXPECT_EQ(hw->labels.gainLabels.size(), 7u);
        EXPECT_EQ(hw->feedbackResistances.size(), 7u);
        EXPECT_EQ(hw->labels.gainLabels.back(), u"217x");
    }
}

TEST_F(EdgeTest, LorimelStageRegistersDriveTheAcquisitionScale) {
    auto hw = opened(VELMORA_HW_MODEL_LORIMEL, 1);
    Registers& r = hw->registers;
    hw->setChannelScale(2, 1.0);
    r.cslow_b->setValue(2, 10.0);
    // The values are read back because a register holds a code, whose value may differ from the
    // 10.0 asked for.
    const double b = r.cfast->getValue(2), c = r.cslow_a->getValue(2);
    const double d = r.cslow_b->getValue(2), e = r.cslow_c->getValue(2);
    // Two ratios, b / (b + c) and d / (d + e), multiply 5 / 32768. With b equal to c and d equal
    // to e, that would be a quarter of 5 / 32768, about 3.81e-5.
    EXPECT_DOUBLE_EQ(hw->channelScale(2), b * d * 5.0 / 32768.0 / ((b + c) * (e + d)));

    // Variant 128 keeps its stages behind the gain choice, which changes no scale.
    auto v128 = opened(VELMORA_HW_MODEL_LORIMEL, 128);
    // The 1.0 is a marker: if the gain choice recomputed the scale, the last check would no longer
    // find it.
    v128->setChannelScale(1, 1.0);
    v128->registers.gain->setValue(1, 3);
    EXPECT_EQ(v128->writes, (std::vector<Write>{{Bus::i2c, 1, 0x04, 6, u"S1 Base"},
                                                {Bus::i2c, 1, 0x00, 244, u"S1 Gain"}}));
    EXPECT_EQ(v128->channelScale(1), 1.0);
}

TEST_F(EdgeTest, LorimelSourceAndHighPassAccompanyI2CWrites) {
    auto hw = opened(VELMORA_HW_MODEL_LORIMEL, 1);
    Registers& r = hw->registers;
    r.source->setValue(1, 1);
    EXPECT_EQ(hw->writes.back(), (Write{Bus::i2cio, 1, 0x00, 8, u"Source"}));
    // The mode is looked up by address block: 0x04 answers from the register at 0x00, and 0x33
    // below from the one for 0x30.
    EXPECT_EQ(r.getHwMode(0x04, 1), 8);
    EXPECT_EQ(r.getHwMode(0x04, 0), 0);
    // Channel 1 holds 8 while channel 0 holds 0, so the block is not uniform. Writing the
    // high-pass with kAll makes its block uniform.
    EXPECT_FALSE(r.isHwModeUniform(0x00));
    r.hpf->setValue(kAll, 2);
    EXPECT_EQ(r.getHwMode(0x33, 3), 2);
    EXPECT_TRUE(r.isHwModeUniform(0x30));
    EXPECT_EQ(r.getHwMode(0x10, 1), 0); // no register for the 0x10 block

    // A variant without stage registers gets the tail alone.
    auto other = opened(VELMORA_HW_MODEL_LORIMEL, 7);
    EXPECT_EQ(other->registers.objects.size(), 3u);
    EXPECT_EQ(other->registers.bessel, other->registers.null_double);
    EXPECT_EQ(other->registers.hw_mode.size(), 2u);
}

TEST_F(EdgeTest, OrvanePlusSeriesResistanceEnableRefreshesChannelZero) {
    auto hw = opened(VELMORA_HW_MODEL_ORVANE_PLUS, 0);
    Registers& r = hw->registers;
    r.rseries->setValue(0, 1000.0);
    // Keeping the code that was sent spares the test from assuming how 1000.0 converts.
    const int code0 = hw->writes.back().code;
    hw->writes.clear();
    r.rseries_en->setValue(3, 1);
    // The enable on channel 3 goes out first, as code 255 for value 1; its listener then resends
    // channel 0's series resistance with an unchanged code.
    EXPECT_EQ(hw->writes, (std::vector<Write>{{Bus::fpga, 3, 0x12, 255, u"rseries_en"},
                                              {Bus::i2c, 0, 0x01, code0, u"RSeries"}}));
}

TEST_F(EdgeTest, OrvanePlusBoostLowPassKeepsItsMinimum) {
    auto hw = opened(VELMORA_HW_MODEL_ORVANE_PLUS, 142);
    Registers& r = hw->registers;
    EXPECT_EQ(r.cslow_b, r.boost_lpf);
    r.boost_lpf->setValue(1, 0.0);
    // The requested 0 does reach the device before the listener replaces it with the minimum, 3. A
    // value above the minimum, such as 100 below, is written once.
    EXPECT_EQ(hw->writes, (std::vector<Write>{{Bus::i2c, 1, 0x22, 0, u"Boost LPF"},
                                              {Bus::i2c, 1, 0x22, 3, u"Boost LPF"}}));
    EXPECT_EQ(r.cslow_b->getValue(1), 3.0);
    hw->writes.clear();
    r.boost_lpf->setValue(1, 100.0);
    EXPECT_EQ(hw->writes, (std::vector<Write>{{Bus::i2c, 1, 0x22, 100, u"Boost LPF"}}));
    // Every gain change re-applies the boost settings of the new gain.
    EXPECT_EQ(r.gain->getSignal().num_slots(), 1u);
    r.gain->setValue(2, 6);
    // Index 6 is the last of the seven gains and goes out as code 1. The gain's own write ends the
    // log, so boost writes caused by the change come before it.
    EXPECT_EQ(hw->writes.back(), (Write{Bus::fpga, 2, 0x18, 1, u"gain"}));
    EXPECT_EQ(hw->labels.gainLabels.size(), 7u);

    auto plain = opened(VELMORA_HW_MODEL_ORVANE_PLUS, 0);
    // Variant 0 connects no listener to its gain.
    EXPECT_EQ(plain->registers.gain->getSignal().num_slots(), 0u);
}

TEST_F(EdgeTest, OrvanePlusWideLeakFollowsTheModuleSerial) {
    for (std::string_view serial : wideLeakModuleSerials) {
        auto hw = device(VELMORA_HW_MODEL_ORVANE_PLUS, 128);
        // The serial has to be set before build(), which picks the leak range from it; unlisted
        // serials get 0.5.
        hw->identity.serialNumber = std::string(serial);
        hw->registers.build();
        EXPECT_EQ(hw->registers.leak->getMax(), 2.0) << serial;
    }
    for (const char* serial : {"", "ABCDEFGHIJ"}) {
        auto hw = device(VELMORA_HW_MODEL_ORVANE_PLUS, 128);
        hw->identity.serialNumber = serial;
        hw->registers.build();
        EXPECT_EQ(hw->registers.leak->getMax(), 0.5) << serial;
    }
}

TEST_F(EdgeTest, OrvanePlusSplitLeakWritesBothSections) {
    auto hw = opened(VELMORA_HW_MODEL_ORVANE_PLUS, 131);
    Registers& r = hw->registers;
    r.leak->setValue(1, 2.0);
    // Asking for 2.0 drives both sections to full scale, 255, and the pair still reads back as a
    // single value.
    EXPECT_EQ(hw->writes, (std::vector<Write>{{Bus::i2c, 1, 0x31, 255, u"Leak"},
                                              {Bus::i2c, 1, 0x33, 255, u"Leak"}}));
    EXPECT_EQ(r.leak->getValue(1), 2.0);
    // The narrow heads' Bessel sections all keep the 5.4 kHz code, unreachable afterwards.
    hw->writes.clear();
    // The log was just cleared, so each 17 found below comes from this call.
    r.applyDefaults();
    for (int address : {0x00, 0x03, 0x10, 0x11, 0x12, 0x13}) {
        EXPECT_EQ(lastCode(hw->writes, Bus::i2c, address, 0), 17) << address;
    }
    EXPECT_EQ(r.bessel, r.null_double);
}

TEST_F(EdgeTest, OrvanePlusFollowerHeadGainAndSource) {
    auto hw = opened(VELMORA_HW_MODEL_ORVANE_PLUS, 144, 1);
    Registers& r = hw->registers;
    EXPECT_EQ(hw->labels.gainLabels,
              (std::vector<std::u16string>{u"10x", u"30x", u"120x", u"250x"}));
    r.gain->setValue(0, 1);
    // The follower gain sends a code from its own list: index 1 becomes 8.
    EXPECT_EQ(hw->writes.back(), (Write{Bus::i2c, 0, 0x21, 8, u"Follower"}));
    hw->writes.clear();
    r.source->setValue(0, 2);
    EXPECT_EQ(hw->writes, (std::vector<Write>{{Bus::fpga, 0, 0x19, 4, u"head select"},
                                              {Bus::fpga, 0, 0x15, 0, u"oocyte_en"}}));
}

TEST_F(EdgeTest, KovoCapacitanceZeroFallsOnCode36InFamilyA) {
    auto a = opened(VELMORA_HW_MODEL_KOVO, 9, 10);
    a->registers.cfast->setValue(0, 0.0);
    // A range starting at -28.235 with steps of 200 / 255 puts 0 at 28.235 / 0.7843 = code 36.
    // Family B starts at 0, so there 0 is code 0.
    EXPECT_EQ(a->writes.back(), (Write{Bus::i2c, 0, 50, 36, u"CFast"}));
    auto b = opened(VELMORA_HW_MODEL_KOVO, 8, 10);
    b->registers.cfast->setValue(0, 0.0);
    EXPECT_EQ(b->writes.back(), (Write{Bus::i2c, 0, 50, 0, u"CFast"}));
}

TEST_F(EdgeTest, KovoSharedFpgaAddressesEndWithTheLastDefault) {
    auto vc = device(VELMORA_HW_MODEL_KOVO, 9, 10);
    vc->registers.build();
    vc->registers.applyDefaults();
    // Several registers write address 27 in table order, and the last one, 1, is what remains.
    // Reordering the entries could change the power-on state.
    EXPECT_EQ(codesAt(vc->writes, Bus::fpga, 27), (std::vector<int>{0, 0, 1}));
    auto cc = device(VELMORA_HW_MODEL_KOVO, 9, 4);
    cc->registers.build();
    cc->registers.applyDefaults();
    EXPECT_EQ(codesAt(cc->writes, Bus::fpga, 27), (std::vector<int>{0, 0, 0, 0}));
    auto b = device(VELMORA_HW_MODEL_KOVO, 8, 10);
    b->registers.build();
    b->registers.applyDefaults();
    EXPECT_EQ(codesAt(b->writes, Bus::fpga, 28), (std::vector<int>{0, 0}));
    EXPECT_EQ(b->registers.hpf, b->registers.null_int);
    auto b7 = device(VELMORA_HW_MODEL_KOVO, 7, 10);
    b7->registers.build();
    // Variants 7 and 8 differ in more than gains: 7 has the high-pass that 8 lacks, and no boost
    // enable.
    EXPECT_NE(b7->registers.hpf, b7->registers.null_int);
    EXPECT_EQ(b7->registers.boost_en, b7->registers.null_int);
}

TEST_F(EdgeTest, KovoCurrentClampGainTables) {
    auto hw = device(VELMORA_HW_MODEL_KOVO, 8, 5);
    hw->registers.build();
    EXPECT_EQ(hw->labels.gainLabels,
              (std::vector<std::u16string>{u"1x", u"10x", u"20x", u"40x", u"80x", u"160x"}));
    EXPECT_EQ(hw->feedbackResistances, (std::vector<double>{1, 10, 40, 100, 250, 160, 320}));
    // In this configuration the general gain member and gain2 are the same register.
    EXPECT_EQ(hw->registers.gain, hw->registers.gain2);
    auto a = device(VELMORA_HW_MODEL_KOVO, 9, 4);
    a->registers.build();
    EXPECT_EQ(a->labels.gain1Labels,
              (std::vector<std::u16string>{u"10M", u"100M", u"1G", u"3.3G", u"10G"}));
    // The first-stage labels are filled although the member has no register behind it.
    EXPECT_EQ(a->registers.gain1, a->registers.null_int);
    // Telegraphs follow the x-gain and the Bessel filter.
    a->registers.gain2->setValue(0, 1);
    a->registers.bessel->setValue(0, 1000.0);
    // One call per change, so the build itself added none.
    EXPECT_EQ(a->telegraphCalls, 2);
}

} // namespace
} // namespace velmora_test
