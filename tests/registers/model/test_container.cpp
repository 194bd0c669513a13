// The register set of a device: absent registers, the build list, lookups, the hw_mode map,
// the slots bound to change signals and the filter value conversions.
#include "test_device.h"

#include "registers/registers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace OrvanecAPI;
using namespace velmora_test;

namespace {

// Reduces the recorded writes to their codes, in the order they were sent, for tests where the
// bus, channel, address and label don't matter.
std::vector<int> codesOf(const TestDevice& hw) {
    std::vector<int> out;
    for (const Write& w : hw.writes) {
        out.push_back(w.code);
    }
    return out;
}

// The default range 0..255 gives a step of exactly 1, so a value and its code are the same number:
// setting 5 sends code 5. The def argument is a raw code held by the endpoint, which the register
// then owns.
std::unique_ptr<RegisterDouble> newDouble(Hardware* hw, const char16_t* label, unsigned address,
                                          int def = 0, double lo = 0, double hi = 255) {
    return std::make_unique<RegisterDouble>(
        hw, lo, hi, std::make_unique<FPGAReg>(hw, label, address, def), "#", u"pF");
}

// With the default max of 1 this is an on/off register, where value 1 is sent as code 255. Passing
// max 255 makes value and code equal. As in newDouble, def is a raw code and not a value.
std::unique_ptr<RegisterInt> newInt(Hardware* hw, const char16_t* label, unsigned address,
                                    int def = 0, int max = 1) {
    return std::make_unique<RegisterInt>(
        hw, max, std::make_unique<FPGAReg>(hw, label, address, def), "#", u"--");
}

TEST(Container, FreshSetHoldsAbsentRegistersThatRememberNothing) {
    TestDevice hw({.channels = 4});
    Registers& r = hw.registers;
    // These compare pointers: absent members of one kind all share a single placeholder object, so
    // code can call through them without a null check.
    EXPECT_EQ(r.cfast, r.null_double);
    EXPECT_EQ(r.bessel_f, r.null_double);
    EXPECT_EQ(r.hpf, r.null_int);
    EXPECT_EQ(r.vcmd_select, r.null_int);
    EXPECT_EQ(r.gain_sel_gain, nullptr); // filled only by the tables that have it
    EXPECT_EQ(r.imodel_on, nullptr);
    EXPECT_TRUE(r.objects.empty());
    // The placeholder's endpoint is a no-op one, which is why the setValue calls below leave
    // hw.writes empty.
    EXPECT_TRUE(r.null_double->getHWReg()->isNop());
    EXPECT_EQ(r.null_double->getUnits(), u"--");
    EXPECT_EQ(r.null_int->getChannelCache()->size(), 132u);

    // The log has to be attached before the write, since it can only record signals raised while
    // it is connected.
    SignalLog hpfSignal(*r.hpf);
    r.hpf->setValue(2, 1);       // absent high-pass filter
    r.leak->setValue(kAll, 0.7); // absent leak
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_EQ(hpfSignal.channels, std::vector<int>{2}); // listeners still hear the write
    // Nothing written through one absent register shows through another.
    EXPECT_EQ(r.gain->getValue(2), 0);
    // hpf and vcmd_select are the same object, so if the 1 written above were kept it would turn
    // up in every member that shares the placeholder. Reading back 0 shows the write was dropped.
    EXPECT_EQ(r.hpf->getValue(2), 0);
    EXPECT_DOUBLE_EQ(r.jp->getValue(0), 0);
    // Defaults come from the objects list. Absent registers are not in it, so the run has nothing
    // to write.
    r.applyDefaults();
    EXPECT_TRUE(hw.writes.empty());
}

TEST(Container, AddOwnsAndListsInBuildOrderAndDefaultsFollowIt) {
    TestDevice hw({.channels = 2});
    Registers& r = hw.registers;
    r.add(r.leak, newDouble(&hw, u"Leak", 0x20, 5));
    // Kept as a raw pointer because the next add makes r.leak refer to another register. The
    // objects list still owns this one, so the pointer stays valid for the check below.
    IRegisterDouble* first = r.leak.get();
    r.add(r.leak, newDouble(&hw, u"Leak2", 0x21, 6)); // a later entry for the same member
    // 255 is the default code, not the value 255; for this on/off register it stands for "on".
    r.add(r.leak_en, newInt(&hw, u"leak_en", 0x22, 255));
    // Three entries for two members: replacing a member does not take the earlier register out of
    // the build list.
    ASSERT_EQ(r.objects.size(), 3u);
    EXPECT_EQ(r.objects[0].get(), static_cast<IRegister*>(first));
    // The lookup follows the member as it is now, so it returns the second leak register and not
    // the first one listed.
    EXPECT_EQ(r.getRegister(VELMORA_REG_LEAK), r.leak.get());

    ::testing::internal::CaptureStderr();
    // Wrapping this pointer in a second unique_ptr gives it two owners for a moment. The refusing
    // add must let go of it before it throws, otherwise the register would be deleted here and
    // again by the container.
    IRegisterDouble* same = r.leak.get();
    // A register the member already owns is refused and left to the member.
    EXPECT_THROW(r.add(r.leak, std::unique_ptr<RegisterDouble>(static_cast<RegisterDouble*>(same))),
                 VELMORA_ERRNUM);
    // An empty pointer is refused too. Neither refusal may leave an entry behind, so the list must
    // still hold three.
    EXPECT_THROW(r.add(r.leak, std::unique_ptr<RegisterDouble>()), VELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.objects.size(), 3u);

    // Disabling only points the member back at the shared placeholder. The register itself stays
    // in objects, which is why its default is still written further down.
    r.disableRegister(r.leak);
    EXPECT_EQ(r.getRegister(VELMORA_REG_LEAK), r.null_double.get());
    r.disableIntRegister(r.leak_en);
    EXPECT_EQ(r.getRegisterEnable(VELMORA_REG_LEAK), r.null_int.get());
    r.applyDefaults(); // replaced and disabled registers still write their defaults, in order
    // The two leak registers appear as separate writes with codes 5 and 6 at their own addresses,
    // each sent once for all channels.
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, kAll, 0x20, 5, u"Leak"},
                                             {Bus::fpga, kAll, 0x21, 6, u"Leak2"},
                                             {Bus::fpga, kAll, 0x22, 255, u"leak_en"}}));
}

TEST(Container, LookupsByRegisterIndex) {
    TestDevice hw({.channels = 1});
    Registers& r = hw.registers;
    // The position in this array is the register index that getRegister expects: 0 is cfast, 6 is
    // leak and 12 is boost_gain. Reordering the entries breaks the check.
    std::shared_ptr<IRegisterDouble>* doubles[] = {
        &r.cfast, &r.cslow_a, &r.cslow_b,   &r.cslow_c,  &r.cslow_d,    &r.rseries,   &r.leak,
        &r.jp,    &r.jp_fine, &r.leak_fine, &r.icmd_adj, &r.boost_freq, &r.boost_gain};
    for (unsigned i = 0; i < 13; ++i) {
        r.add(*doubles[i], newDouble(&hw, u"d", i));
    }
    // Enables start at index 1 because index 0, cfast, has none. The enable for index i therefore
    // sits at position i - 1, so leak_en at position 5 answers to index 6.
    std::shared_ptr<IRegisterInt>* enables[] = {&r.cslow_a_en, &r.cslow_b_en, &r.cslow_c_en,
                                                &r.cslow_d_en, &r.rseries_en, &r.leak_en,
                                                &r.jp_en,      &r.jp_fine_en};
    for (unsigned i = 0; i < 8; ++i) {
        r.add(*enables[i], newInt(&hw, u"e", 100 + i));
    }
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(r.getRegister(i), doubles[i]->get()) << i;
    }
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(r.getRegisterEnable(i), enables[i - 1]->get()) << i;
    }
    // An index outside 0..12 yields nullptr. That differs from a known but disabled register,
    // which yields the placeholder, so a caller with an unchecked index has to test for null.
    for (int i : {-1, 13, 0x8000}) {
        EXPECT_EQ(r.getRegister(i), nullptr) << i;
    }
    // Besides -1, these are valid indexes of double registers that have no enable: 0 and 9 to 12.
    // They give nullptr, not null_int.
    for (int i : {-1, 0, 9, 10, 11, 12}) {
        EXPECT_EQ(r.getRegisterEnable(i), nullptr) << i;
    }
}

TEST(Container, HwModeMapIsKeyedByAddressBitsFourToSeven) {
    TestDevice hw({.channels = 3});
    Registers& r = hw.registers;
    // Address 0x3A has key 3, its bits four to seven. With no entry under that key the mode reads
    // 0, and a missing entry does not count as uniform.
    EXPECT_EQ(r.getHwMode(0x3A, 2), 0);
    EXPECT_FALSE(r.isHwModeUniform(0x3A));
    // The register's own address, 0x50, plays no part in the lookup. Only the key it is stored
    // under, 3, decides which addresses find it.
    auto mode = std::shared_ptr<IRegisterInt>(newInt(&hw, u"mode", 0x50, 0, 255));
    r.hw_mode[3] = mode;
    mode->setValue(kAll, 4);
    EXPECT_TRUE(r.isHwModeUniform(0x3A));
    // One differing channel out of three is enough to end uniformity.
    mode->setValue(2, 9);
    EXPECT_EQ(r.getHwMode(0x3A, 2), 9);
    // Reading all channels still gives 4, the value channels 0 and 1 hold, although channel 2 now
    // holds 9. Such a read says nothing about a single channel, so uniformity has to be asked for
    // separately.
    EXPECT_EQ(r.getHwMode(0x30, kAll), 4);
    EXPECT_FALSE(r.isHwModeUniform(0x3F));
    // 0x4A has key 4, which holds no entry, so the result falls back to 0.
    EXPECT_EQ(r.getHwMode(0x4A, 2), 0);
}

TEST(Slots, ChannelOffsetsAndTelegraphsReachTheDevice) {
    TestDevice hw({.channels = 4});
    Registers& r = hw.registers;
    r.add(r.leak, newDouble(&hw, u"Leak", 1));
    // The test connects the slots itself. Capturing r by reference is fine because the register
    // set lives inside hw, which lasts as long as the signals do.
    r.leak->getSignal().connect([&r](int ch) { r.notifyChannelOffsets(ch); });
    r.bessel->getSignal().connect([&r](int ch) { r.notifyTelegraphs(ch); }); // absent bessel
    r.leak->setValue(2, 10);
    r.leak->setValue(kAll, 10);
    r.bessel->setValue(1, 3);
    // A write to all channels arrives as one call carrying kAll, not as one call per channel.
    EXPECT_EQ(hw.offsetCalls, (std::vector<int>{2, kAll}));
    // The bessel register is absent and sends nothing, yet its signal still fires and the
    // telegraph update runs once.
    EXPECT_EQ(hw.telegraphCalls, 1);
}

TEST(Slots, ChannelScaleOfTheTwoStageVariants) {
    TestDevice hw({.channels = 3});
    Registers& r = hw.registers;
    r.add(r.cfast, newDouble(&hw, u"S1 Base", 1));
    r.add(r.cslow_a, newDouble(&hw, u"S1 Gain", 2));
    r.add(r.cslow_b, newDouble(&hw, u"S2 Base", 3));
    r.add(r.cslow_c, newDouble(&hw, u"S2 Gain", 4));
    // Only the two base registers trigger a recalculation. Changing a gain does not, so the test
    // calls updateChannelScale itself after setting one.
    r.cfast->getSignal().connect([&r](int ch) { r.updateChannelScale(ch); });
    r.cslow_b->getSignal().connect([&r](int ch) { r.updateChannelScale(ch); });

    // For this version the bases are left alone as well: they still hold 0 and no write is sent to
    // raise them.
    hw.identity.hwVersion = 7; // no formula: nothing changes
    r.updateChannelScale(kAll);
    EXPECT_DOUBLE_EQ(hw.channelScale(0), 1.0);
    EXPECT_TRUE(hw.writes.empty());

    // Version 2 uses the first stage only: scale = base * (5 / 32768) / (base + gain). With base 1
    // and gain 30 the divisor is 31.
    hw.identity.hwVersion = 2;
    r.cslow_a->setValue(kAll, 30);
    r.updateChannelScale(kAll); // base 0 is first written as 1.0, which runs the slot again
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(r.cfast->getValue(c), 1.0);
        EXPECT_DOUBLE_EQ(hw.channelScale(c), 1.0 * (5.0 / 32768) / 31);
    }
    // This write runs the connected slot, so no explicit call is needed. Base 10 and gain 30 give
    // 10 / 40, a quarter of 5 / 32768, which is 0.00003814697265625.
    r.cfast->setValue(kAll, 10);
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(hw.channelScale(c), 0.00003814697265625);
    }

    // Version 1 multiplies both stages, each as base / (base + gain). Channel 1 has 2 / (2 + 2)
    // and 1 / (1 + 3), so its scale is one eighth of 5 / 32768.
    hw.identity.hwVersion = 1;
    r.cfast->setValue(1, 2);
    r.cslow_a->setValue(1, 2);
    r.cslow_c->setValue(1, 3);
    r.updateChannelScale(1); // S2 Base 0 -> 1.0 as well
    EXPECT_DOUBLE_EQ(r.cslow_b->getValue(1), 1.0);
    EXPECT_DOUBLE_EQ(hw.channelScale(1), 2 * 1 * (5.0 / 32768) / ((2 + 2) * (3 + 1)));
    // Channel 0 keeps its version 2 result, because everything since then addressed channel 1
    // only.
    EXPECT_DOUBLE_EQ(hw.channelScale(0), 0.00003814697265625);
}

TEST(Slots, CslowBMinimumRewritesLowValues) {
    TestDevice hw({.channels = 2});
    Registers& r = hw.registers;
    r.add(r.boost_lpf, newDouble(&hw, u"Boost LPF", 0x30));
    r.boost_lpf->getSignal().connect([&r](int ch) { r.enforceCslowBMinimum(ch); });
    // Sharing the object means sharing one cache and one signal, so the corrected value goes out
    // under the Boost LPF label and address.
    r.cslow_b = r.boost_lpf;       // one register under two names
    r.boost_lpf->setValue(1, 2.4); // code 2: rewritten as 3
    // 2.4 rounds to code 2, which is sent first; the slot runs after the write and sends 3. The
    // device therefore sees the low code briefly before the correction.
    EXPECT_EQ(codesOf(hw), (std::vector<int>{2, 3}));
    hw.writes.clear();
    r.boost_lpf->setValue(kAll, 3.0);
    // 3 is already the minimum, so there is no second write. This is also what ends the chain: the
    // corrected write raises the signal again but needs no further change.
    EXPECT_EQ(codesOf(hw), (std::vector<int>{3}));
    hw.writes.clear();
    r.boost_lpf->setValue(kAll, 0);
    // A correction for all channels stays a single write to all channels.
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, kAll, 0x30, 0, u"Boost LPF"},
                                             {Bus::fpga, kAll, 0x30, 3, u"Boost LPF"}}));
}

TEST(Slots, RseriesRefreshAlwaysRewritesChannelZero) {
    TestDevice hw({.channels = 8});
    Registers& r = hw.registers;
    r.add(r.rseries, newDouble(&hw, u"RSeries", 0x40));
    r.add(r.rseries_en, newInt(&hw, u"rseries_en", 0x41));
    r.rseries_en->getSignal().connect([&r](int ch) { r.refreshRseries(ch); });
    // Puts 12 in the cache and then clears the log, so the RSeries write found at the end can only
    // come from the refresh.
    r.rseries->setValue(0, 12);
    hw.writes.clear();
    r.rseries_en->setValue(5, 1);
    // The enable changed on channel 5, but the refresh resends the cached RSeries value on channel
    // 0 and does so after the enable's own write.
    EXPECT_EQ(hw.writes.back(), (Write{Bus::fpga, 0, 0x40, 12, u"RSeries"}));
}

// ---- Filter value conversions -----------------------------------------------------------

class BesselTest : public ::testing::TestWithParam<bool> {
protected:
    // Without this step bessel_f stays the absent placeholder, and the conversions then use a
    // different frequency scale. The parameter runs every test below once for each scale.
    void SetUp() override {
        if (GetParam()) { // a device with a real besselF section
            hw.registers.add(hw.registers.bessel_f, newDouble(&hw, u"besselF", 0x45));
        }
    }
    TestDevice hw{{.channels = 2}};
};

TEST_P(BesselTest, EndsOfTheCodeRange) {
    // Code 0 is the highest frequency and code 255 the lowest. Both scales span the same factor of
    // about 201; only the absolute values differ.
    const double at0 = GetParam() ? 77.826 : 144.69;
    const double at255 = GetParam() ? 0.38720 : 0.71983;
    EXPECT_NEAR(hw.registers.besselValue2Freq(0), at0, at0 * 1e-4);
    EXPECT_NEAR(hw.registers.besselValue2Freq(255), at255, at255 * 1e-4);
    EXPECT_GT(hw.registers.besselValue2Freq(1), hw.registers.besselValue2Freq(2));
    EXPECT_EQ(hw.registers.besselFreq2Value(2.5), GetParam() ? 38 : 73);
    // A frequency above the top of the scale is held at code 0 instead of giving a negative code.
    EXPECT_EQ(hw.registers.besselFreq2Value(200), 0);
    EXPECT_EQ(hw.registers.besselFreq2Value(1e300), 0);
}

TEST_P(BesselTest, EveryCodeRoundTrips) {
    // The frequency is a rounded-free double, so the way back has to round to the nearest code;
    // plain truncation could land one code too low.
    for (int v = 0; v <= 255; ++v) {
        EXPECT_EQ(hw.registers.besselFreq2Value(hw.registers.besselValue2Freq(v)), v) << v;
    }
}

TEST_P(BesselTest, OutOfRangeInputIsRefused) {
    // The values just outside 0..255 check the limits, and the int extremes check that no
    // arithmetic runs on the code before it is tested.
    for (int code : {256, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        ::testing::internal::CaptureStderr();
        try {
            hw.registers.besselValue2Freq(code);
            // ADD_FAILURE does not leave the function, so the capture is still closed below and
            // the remaining codes are still tried.
            ADD_FAILURE() << code;
        } catch (VELMORA_ERRNUM e) {
            EXPECT_EQ(e, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
        // The message is matched word for word, including the number in it, so changing the text
        // on the other side fails here.
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                      "registers, 3761, besselValue2Freq, throwing from here"),
                  std::string::npos);
    }
    // 1e-300 is finite and above 0, but its code would be far beyond the int range, so it is
    // refused like the others.
    const double bad[] = {0.0,
                          -1.0,
                          1e-300,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    ::testing::internal::CaptureStderr();
    for (double f : bad) {
        try {
            hw.registers.besselFreq2Value(f);
            ADD_FAILURE() << f;
        } catch (VELMORA_ERRNUM e) {
            EXPECT_EQ(e, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) << f;
        }
    }
    ::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Capacitance, BesselTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "WithBesselF" : "WithoutBesselF";
                         });

TEST(Bessel, LowCutoffIsNotClamped) {
    TestDevice hw({.channels = 1});
    hw.registers.add(hw.registers.bessel_f, newDouble(&hw, u"besselF", 0x45));
    // 0.3 lies below the 0.38720 of code 255, so the result exceeds 255. Only the high end is held
    // to the range; a caller must check the low end before using the code.
    EXPECT_EQ(hw.registers.besselFreq2Value(0.3), 329);
    EXPECT_EQ(hw.besselFreq2Value(0.3), 329); // the device forwards unchanged
}

TEST(HighPass, LorimelCornersAndThresholds) {
    TestDevice hw({.channels = 1, .model = VELMORA_HW_MODEL_LORIMEL});
    Registers& r = hw.registers;
    // The thresholds lie midway between neighbouring corners: (0.1 + 1) / 2 = 0.55, then 5.5 and
    // 55. A frequency exactly on a threshold takes the higher selector, and infinity takes the
    // highest.
    const std::pair<double, int> toSelector[] = {
        {0.001, 0}, {0.5, 0},  {0.55, 1},
        {5.49, 1},  {5.5, 2},  {54.9, 2},
        {55, 3},    {1000, 3}, {std::numeric_limits<double>::infinity(), 3}};
    for (const auto& [hz, selector] : toSelector) {
        EXPECT_EQ(r.hpfFreq2Value(hz), selector) << hz;
    }
    // Selectors 4 and 255 are within a setting's range but have no corner, so they read 0.0
    // instead of throwing.
    const std::pair<int, double> toHz[] = {{0, 0.1}, {1, 1},   {2, 10},
                                           {3, 100}, {4, 0.0}, {255, 0.0}};
    for (const auto& [selector, hz] : toHz) {
        EXPECT_DOUBLE_EQ(r.hpfValue2Freq(selector), hz) << selector;
    }
    // A corner that is not above 0 and a selector outside a filter setting's 0..255 have no
    // answer.
    ::testing::internal::CaptureStderr();
    // Positive infinity is missing here on purpose: it is accepted above as selector 3.
    for (double hz : {std::numeric_limits<double>::quiet_NaN(), 0.0, -1.0,
                      -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(r.hpfFreq2Value(hz), VELMORA_ERRNUM) << hz;
    }
    for (int selector : {-1, 256, std::numeric_limits<int>::min()}) {
        EXPECT_THROW(r.hpfValue2Freq(selector), VELMORA_ERRNUM) << selector;
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(HighPass, OtherModelsAreRefused) {
    for (int model : {1, 10, 0}) {
        // A fresh device for each model, built from the plain number because the loop runs over
        // ints.
        TestDevice hw({.channels = 1, .model = static_cast<VELMORA_HW_MODEL>(model)});
        ::testing::internal::CaptureStderr();
        try {
            hw.registers.hpfValue2Freq(0);
            ADD_FAILURE();
        } catch (VELMORA_ERRNUM e) {
            // The two directions report different codes, 1030 here and 1031 for frequency to
            // selector, so a caller can tell which one was refused.
            EXPECT_EQ(static_cast<int>(e), 1030);
        }
        try {
            hw.registers.hpfFreq2Value(0);
            ADD_FAILURE();
        } catch (VELMORA_ERRNUM e) {
            EXPECT_EQ(static_cast<int>(e), 1031);
        }
        // One capture covers both calls, so both messages are searched for in the same text.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("registers, 3801, hpfValue2Freq, throwing from here"),
                  std::string::npos);
        EXPECT_NE(err.find("registers, 3816, hpfFreq2Value, throwing from here"),
                  std::string::npos);
    }
}

TEST(Container, FileExists) {
    // The path is a directory, so existing means any entry and not only a regular file. A null
    // path answers false.
    EXPECT_TRUE(file_exists("/"));
    EXPECT_FALSE(file_exists("/no/such/file/anywhere"));
    EXPECT_FALSE(file_exists(nullptr));
}

} // namespace
