// Compensation registers and switches on the register tables of Orvane (1), Orvane Plus (2),
// Nimbra (5), Lorimel (9) and Kovo (10): value and percent access with their limits, the
// series-resistance and leak test, the enables (active low on the Nimbra's JP), the coarse and
// fine pairs, the leak limit, the digital leak, the Bessel and high-pass settings and the
// front-end switches.
#include "channel_settings_fixture.h"

#include <cmath>
#include <fstream>

using namespace velmora_test;

namespace {

constexpr int kOrvane = VELMORA_HW_MODEL_ORVANE;
constexpr int kOrvanePlus = VELMORA_HW_MODEL_ORVANE_PLUS;
constexpr int kDelvar = VELMORA_HW_MODEL_DELVAR;
constexpr int kNimbra = VELMORA_HW_MODEL_NIMBRA;
constexpr int kLorimel = VELMORA_HW_MODEL_LORIMEL;
constexpr int kKovo = VELMORA_HW_MODEL_KOVO;

constexpr auto kReg = [](int r) { return static_cast<VELMORA_REGISTER>(r); };

using ChanReg = ChanOpsFixture;
using ChanPairs = ChanOpsFixture;
using ChanFilters = ChanOpsFixture;
using ChanSwitches = ChanOpsFixture;

// Every check of the compensation operations, in order, with its line; nothing is written.
TEST_F(ChanReg, RefusalsInOrder) {
    auto hw = built(kOrvane, 0);
    TestDevice& d = *hw;
    double v = 0;
    bool b = false;
    int i = 0;
    const char* H = "hardware";
    const char* C = "./hardware";
    const std::vector<Refusal> rows = {
        {"set reg channel 4", [&] { d.ChannelSetReg(kReg(13), 4, 1e9, false); },
         VELMORA_ERR_INVALID_CHANNEL, H, 705, "ChannelSetReg"},
        {"set reg channel -1", [&] { d.ChannelSetReg(kReg(0), -1, 0, false); },
         VELMORA_ERR_INVALID_CHANNEL, H, 705, "ChannelSetReg"},
        {"set reg 13", [&] { d.ChannelSetReg(kReg(13), 0, 1e9, false); },
         static_cast<VELMORA_ERRNUM>(1025), H, 713, "ChannelSetReg"},
        {"set reg -1", [&] { d.ChannelSetReg(kReg(-1), kAll, 0, true); },
         static_cast<VELMORA_ERRNUM>(1025), H, 713, "ChannelSetReg"},
        {"set cfast above max + half step",
         [&] { d.ChannelSetReg(VELMORA_REG_CFAST, 0, 300.0 + 300.0 / 255 * 0.51, false); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 720, "ChannelSetReg"},
        {"set cfast below min - half step",
         [&] { d.ChannelSetReg(VELMORA_REG_CFAST, 0, -300.0 / 255 * 0.51, false); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 720, "ChannelSetReg"},
        {"set cfast NaN", [&] { d.ChannelSetReg(VELMORA_REG_CFAST, 0, std::nan(""), false); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 720, "ChannelSetReg"},
        {"set pct 101", [&] { d.ChannelSetReg(VELMORA_REG_JP, 0, 101.0, true); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 720, "ChannelSetReg"},
        {"set pct -1", [&] { d.ChannelSetReg(VELMORA_REG_JP, 0, -1.0, true); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 720, "ChannelSetReg"},
        {"get reg channel before null", [&] { d.ChannelGetReg(kReg(0), 4, nullptr, false); },
         VELMORA_ERR_INVALID_CHANNEL, H, 802, "ChannelGetReg"},
        {"get reg null before register", [&] { d.ChannelGetReg(kReg(13), 0, nullptr, true); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 806, "ChannelGetReg"},
        {"get reg 13", [&] { d.ChannelGetReg(kReg(13), 0, &v, false); },
         static_cast<VELMORA_ERRNUM>(1026), H, 813, "ChannelGetReg"},
        {"set enable channel 0x8001", [&] { d.ChannelSetRegEnable(kReg(0), 0x8001, true); },
         VELMORA_ERR_INVALID_CHANNEL, H, 834, "ChannelSetRegEnable"},
        {"get enable channel 4", [&] { d.ChannelGetRegEnable(kReg(1), 4, &b); },
         VELMORA_ERR_INVALID_CHANNEL, H, 859, "ChannelGetRegEnable"},
        {"get enable null", [&] { d.ChannelGetRegEnable(kReg(0), 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 863, "ChannelGetRegEnable"},
        {"set digital leak channel 4", [&] { d.ChannelSetDigitalLeak(4, 1.0); },
         VELMORA_ERR_INVALID_CHANNEL, H, 926, "ChannelSetDigitalLeak"},
        {"get digital leak null first", [&] { d.ChannelGetDigitalLeak(9, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 948, "ChannelGetDigitalLeak"},
        {"get digital leak all channels", [&] { d.ChannelGetDigitalLeak(kAll, &v); },
         VELMORA_ERR_INVALID_CHANNEL, H, 951, "ChannelGetDigitalLeak"},
        {"set digital leak enable channel -1", [&] { d.ChannelSetDigitalLeakEnable(-1, true); },
         VELMORA_ERR_INVALID_CHANNEL, H, 966, "ChannelSetDigitalLeakEnable"},
        {"get digital leak enable null", [&] { d.ChannelGetDigitalLeakEnable(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 988, "ChannelGetDigitalLeakEnable"},
        {"get digital leak enable all", [&] { d.ChannelGetDigitalLeakEnable(kAll, &b); },
         VELMORA_ERR_INVALID_CHANNEL, H, 991, "ChannelGetDigitalLeakEnable"},
        {"getLeak all", [&] { d.getLeak(kAll); }, VELMORA_ERR_INVALID_CHANNEL, H, 1005, "getLeak"},
        {"setLeak 4", [&] { d.setLeak(4, 1.0); }, VELMORA_ERR_INVALID_CHANNEL, H, 1040, "setLeak"},
        {"getJP -1", [&] { d.getJP(-1); }, VELMORA_ERR_INVALID_CHANNEL, H, 1068, "getJP"},
        {"setJP all", [&] { d.setJP(kAll, 1.0); }, VELMORA_ERR_INVALID_CHANNEL, H, 1103, "setJP"},
        {"set bessel 256", [&] { d.ChannelSetBessel(0, 256); }, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         H, 626, "ChannelSetBessel"},
        {"set bessel -1", [&] { d.ChannelSetBessel(kAll, -1); }, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         H, 626, "ChannelSetBessel"},
        {"set bessel channel 4", [&] { d.ChannelSetBessel(4, 300); }, VELMORA_ERR_INVALID_CHANNEL,
         C, 208, "checkChannel"},
        {"get bessel null", [&] { d.ChannelGetBessel(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 641, "ChannelGetBessel"},
        {"set hpf 256", [&] { d.ChannelSetHPF(0, 256); }, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H,
         656, "ChannelSetHPF"},
        {"get hpf null", [&] { d.ChannelGetHPF(0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL, H,
         670, "ChannelGetHPF"},
        {"get hpf channel 4", [&] { d.ChannelGetHPF(4, &i); }, VELMORA_ERR_INVALID_CHANNEL, C, 208,
         "checkChannel"},
        {"get boost null", [&] { d.ChannelGetBoostEnable(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 511, "ChannelGetBoostEnable"},
        {"get boost supported null", [&] { d.ChannelGetBoostEnableSupported(nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 522, "ChannelGetBoostEnableSupported"},
        {"get iclamp enable null", [&] { d.ChannelGetIClampEnable(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 545, "ChannelGetIClampEnable"},
        {"get vcmd enable null", [&] { d.ChannelGetVcmdEnable(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 567, "ChannelGetVcmdEnable"},
        {"get rs100 null", [&] { d.ChannelGetRs100Enable(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 590, "ChannelGetRs100Enable"},
        {"get iclampon null", [&] { d.ChannelGetIclampOn(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 613, "ChannelGetIclampOn"},
        {"set rs100 channel 4", [&] { d.ChannelSetRs100Enable(4, true); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"props null", [&] { d.GetRegProps(kReg(0), nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL, H,
         884, "GetRegProps"},
    };
    std::vector<Refusal> all = rows;
    // the registers without an enable register
    for (int r : {0, 9, 10, 11, 12, 13, -1}) {
        all.push_back({"set enable of a register without one",
                       [&d, r] { d.ChannelSetRegEnable(kReg(r), 0, true); },
                       static_cast<VELMORA_ERRNUM>(1027), H, 840, "ChannelSetRegEnable"});
        all.push_back({"get enable of a register without one",
                       [&d, r] {
                           bool out = false;
                           d.ChannelGetRegEnable(kReg(r), kAll, &out);
                       },
                       static_cast<VELMORA_ERRNUM>(1028), H, 869, "ChannelGetRegEnable"});
    }
    expect_refusals(d, all);
}

// Values up to half a step beyond either end pass and reach the end codes; a forward and a
// reversed register never receive a code beyond 0..255.
TEST_F(ChanReg, ValueBoundsReachTheEndCodes) {
    auto hw = built(kNimbra, 0);
    // CFast: I2C 0x30, 0..200 pF, forward
    const double cfLsb = 200.0 / 255;
    ASSERT_EQ(hw->ChannelSetReg(VELMORA_REG_CFAST, 1, -cfLsb / 2, false), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetReg(VELMORA_REG_CFAST, 1, 200.0 + cfLsb / 2, false), VELMORA_ERR_OK);
    // JP: I2C 0x20, -127..128 mV, reversed
    ASSERT_EQ(hw->ChannelSetReg(VELMORA_REG_JP, 2, 128.5, false), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetReg(VELMORA_REG_JP, 2, -127.5, false), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetReg(VELMORA_REG_JP, kAll, 0.0, false), VELMORA_ERR_OK);
    EXPECT_EQ(sent(*hw), (std::vector<Write>{i2c(1, 0x30, 0), i2c(1, 0x30, 255), i2c(2, 0x20, 0),
                                             i2c(2, 0x20, 255), i2c(kAll, 0x20, 128)}));
    double v = 0;
    ASSERT_EQ(hw->ChannelGetReg(VELMORA_REG_JP, 3, &v, false), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(v, 0.0);
    ASSERT_EQ(hw->ChannelGetReg(VELMORA_REG_CFAST, 1, &v, false), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(v, 200.0);
}

// A percentage is a share of the code span whatever the register's units: 0..100 (half a
// code step beyond) passes on a register whose values are a few millivolts, and reads back.
TEST_F(ChanReg, PercentIsCheckedAgainstTheCodeSpan) {
    auto hw = built(kOrvanePlus, 137);
    // JP fine: I2C 0x33, -5.08..5.12 mV, reversed
    const auto jpFine = VELMORA_REG_JP_FINE;
    ASSERT_EQ(hw->ChannelSetReg(jpFine, 0, 50.0, true), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetReg(jpFine, 1, 100.19, true), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetReg(jpFine, 2, -0.19, true), VELMORA_ERR_OK);
    EXPECT_EQ(sent(*hw),
              (std::vector<Write>{i2c(0, 0x33, 127), i2c(1, 0x33, 0), i2c(2, 0x33, 255)}));
    double p = -1;
    ASSERT_EQ(hw->ChannelGetReg(jpFine, 0, &p, true), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(p, 128 * 100.0 / 255);
    ASSERT_EQ(hw->ChannelGetReg(jpFine, 1, &p, true), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(p, 100.0);
    hw->writes.clear();
    const Thrown t = thrown_by([&] { hw->ChannelSetReg(jpFine, 0, 100.2, true); });
    EXPECT_EQ(t.code, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_TRUE(hw->writes.empty());
}

// Registers 11 and 12 are the boost frequency (I2C 0x30) and boost gain (0x23).
TEST_F(ChanReg, BoostRegistersBySelector) {
    auto hw = built(kOrvanePlus, 142);
    ASSERT_EQ(hw->ChannelSetReg(kReg(11), 1, 17.0, false), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetReg(kReg(12), 2, 52.0, false), VELMORA_ERR_OK);
    EXPECT_EQ(sent(*hw), (std::vector<Write>{i2c(1, 0x30, 17), i2c(2, 0x23, 52)}));
    double v = 0;
    ASSERT_EQ(hw->ChannelGetReg(kReg(12), 2, &v, false), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(v, 52.0);
}

// A register the model does not build takes values between 0 and 1 and sends nothing.
TEST_F(ChanReg, AbsentRegisterTakesValuesAndSendsNothing) {
    auto hw = built(kOrvane, 0);
    ASSERT_TRUE(hw->registers.cslow_a->getHWReg()->isNop() == false);
    ASSERT_TRUE(hw->registers.jp_fine->getHWReg()->isNop());
    ASSERT_EQ(hw->ChannelSetReg(VELMORA_REG_JP_FINE, 0, 0.5, false), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetReg(VELMORA_REG_JP_FINE, 0, 1.0, false), VELMORA_ERR_OK);
    EXPECT_TRUE(hw->writes.empty());
    const Thrown t = thrown_by([&] { hw->ChannelSetReg(VELMORA_REG_JP_FINE, 0, 2.0, false); });
    EXPECT_EQ(t.code, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// The series-resistance and leak test runs only while the marker file exists, for registers
// 5 and 6, and refuses a series resistance above the leak resistance.
TEST_F(ChanReg, SeriesResistanceAgainstLeakWithTheMarkerFile) {
    auto hw = built(kOrvane, 0);
    // Orvane: leak 0..255 (reciprocal megaohms), rseries 0..20000 kOhm
    hw->registers.leak->setValue(3, 100.0);            // leak resistance 10 kOhm on channel 3
    hw->registers.rseries->setValue(1, 20000.0 / 255); // one step: 78.43 kOhm on channel 1
    const double rsStep = 20000.0 / 255;
    hw->writes.clear();
    // without the file everything passes
    EXPECT_EQ(hw->ChannelSetReg(VELMORA_REG_RSERIES, 3, 11.0, false), VELMORA_ERR_OK);
    EXPECT_EQ(hw->ChannelSetReg(VELMORA_REG_LEAK, 1, 13.0, false), VELMORA_ERR_OK);
    hw->registers.leak->setValue(3, 100.0);
    hw->registers.rseries->setValue(1, rsStep);
    hw->registers.rseries->setValue(3, 0.0);
    hw->registers.leak->setValue(1, 0.0);

    writeFile("check_leak_rseries", "");
    hw->writes.clear();
    EXPECT_EQ(hw->ChannelSetReg(VELMORA_REG_RSERIES, 3, 10.0, false), VELMORA_ERR_OK);
    EXPECT_EQ(hw->ChannelSetReg(VELMORA_REG_LEAK, 1, 12.0, false), VELMORA_ERR_OK);
    EXPECT_EQ(hw->ChannelSetReg(VELMORA_REG_LEAK, 1, 0.0, false), VELMORA_ERR_OK);
    hw->registers.rseries->setValue(3, 0.0);
    hw->writes.clear();
    TestDevice& d = *hw;
    const auto E = VELMORA_ERR_INVALID_REGISTER_COMBINATION;
    expect_refusals(d, {
                           {"rseries above leak on 3",
                            [&] { d.ChannelSetReg(VELMORA_REG_RSERIES, 3, 10.01, false); }, E,
                            "hardware", 749, "ChannelSetReg"},
                           {"rseries for all: channel 3 fails",
                            [&] { d.ChannelSetReg(VELMORA_REG_RSERIES, kAll, 11.0, false); }, E,
                            "hardware", 749, "ChannelSetReg"},
                           {"leak above series resistance on 1",
                            [&] { d.ChannelSetReg(VELMORA_REG_LEAK, 1, 13.0, false); }, E,
                            "hardware", 783, "ChannelSetReg"},
                           // 10 % of 0..255 is 26 (whole steps): 38.5 kOhm < 78.4 kOhm
                           {"leak percent above series resistance on 1",
                            [&] { d.ChannelSetReg(VELMORA_REG_LEAK, 1, 10.0, true); }, E,
                            "hardware", 783, "ChannelSetReg"},
                       });
    // the file is looked for at every call
    std::filesystem::remove("check_leak_rseries");
    EXPECT_EQ(hw->ChannelSetReg(VELMORA_REG_LEAK, 1, 13.0, false), VELMORA_ERR_OK);
}

// Enables: on is value 1 (code 255 on these 0..1 registers), except the Nimbra's JP enable,
// which is active low.
TEST_F(ChanReg, EnablesAndTheActiveLowJP) {
    {
        auto hw = built(kNimbra, 0);
        ASSERT_EQ(hw->ChannelSetReg(VELMORA_REG_JP, 1, 20.0, false), VELMORA_ERR_OK);
        hw->writes.clear();
        ASSERT_EQ(hw->ChannelSetRegEnable(VELMORA_REG_JP, 1, true), VELMORA_ERR_OK);
        ASSERT_EQ(hw->ChannelSetRegEnable(VELMORA_REG_LEAK, 1, true), VELMORA_ERR_OK);
        EXPECT_EQ(sent(*hw), (std::vector<Write>{fpga(1, 0x05, 0), fpga(1, 0x06, 255)}));
        bool on = false;
        ASSERT_EQ(hw->ChannelGetRegEnable(VELMORA_REG_JP, 1, &on), VELMORA_ERR_OK);
        EXPECT_TRUE(on);
        EXPECT_NEAR(hw->getJP(1), 20.0, 0.5);
        ASSERT_EQ(hw->ChannelSetRegEnable(VELMORA_REG_JP, kAll, false), VELMORA_ERR_OK);
        EXPECT_EQ(sent(*hw).back(), fpga(kAll, 0x05, 255));
        ASSERT_EQ(hw->ChannelGetRegEnable(VELMORA_REG_JP, 1, &on), VELMORA_ERR_OK);
        EXPECT_FALSE(on);
        EXPECT_EQ(hw->getJP(1), 0.0);
    }
    {
        auto hw = built(kOrvane, 0);
        ASSERT_EQ(hw->ChannelSetRegEnable(VELMORA_REG_JP, 2, true), VELMORA_ERR_OK);
        EXPECT_EQ(sent(*hw), (std::vector<Write>{fpga(2, 0x05, 255)}));
        bool on = false;
        ASSERT_EQ(hw->ChannelGetRegEnable(VELMORA_REG_JP, 2, &on), VELMORA_ERR_OK);
        EXPECT_TRUE(on);
        ASSERT_EQ(hw->ChannelGetRegEnable(VELMORA_REG_RSERIES, 2, &on), VELMORA_ERR_OK);
        EXPECT_FALSE(on);
    }
}

// ---- Coarse and fine pairs, leak limit -----------------------------------------------------

// Kovo: leak 0..0.1 with a reversed fine leak, JP -254..256 with a fine JP of -5.08..5.12.
TEST_F(ChanPairs, CoarsePlusFineReadsBackWithinTheFineStep) {
    auto hw = built(kKovo, 9, 2, 4, 10);
    ASSERT_FALSE(hw->registers.leak_fine->getHWReg()->isNop());
    hw->setLeak(1, 0.05);
    EXPECT_NEAR(hw->getLeak(1), 0.05, 0.00078125 / 255);
    hw->registers.jp_en->setValue(2, 1);
    hw->setJP(2, 37.3);
    EXPECT_NEAR(hw->getJP(2), 37.3, 10.2 / 255);
    // the coarse register first, then the fine one
    const auto w = sent(*hw);
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0].address, 0x30);
    EXPECT_EQ(w[1].address, 0x31);
    EXPECT_EQ(w[3].address, 0x00);
    EXPECT_EQ(w[4].address, 0x20);
}

// Values far outside the range (as a procedure may compute) reach the end codes, never a code
// past them that would wrap to the other end.
TEST_F(ChanPairs, OutOfRangeValuesStopAtTheEndCodes) {
    auto hw = built(kKovo, 9, 2, 4, 10);
    hw->setJP(0, 1e6);
    hw->setJP(1, -1e6);
    const auto w = sent(*hw);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], i2c(0, 0x00, 255));
    EXPECT_EQ(w[1], i2c(0, 0x20, 255));
    EXPECT_EQ(w[2], i2c(1, 0x00, 0));
    EXPECT_EQ(w[3], i2c(1, 0x20, 0));
    for (const Write& x : w) {
        EXPECT_GE(x.code, 0);
        EXPECT_LE(x.code, 255);
    }
}

// Without a coarse leak register only the fine one is written; with the leak switched off the
// leak reads 0 whatever the registers hold.
TEST_F(ChanPairs, MissingCoarseAndSwitchedOffLeak) {
    auto hw = built(kKovo, 9, 2, 4, 10);
    hw->registers.disableRegister(hw->registers.leak);
    hw->setLeak(0, -0.0004);
    EXPECT_EQ(sent(*hw).size(), 1u);
    EXPECT_EQ(sent(*hw)[0].address, 0x31);

    auto orvane = built(kOrvane, 0);
    orvane->registers.leak->setValue(2, 50.0);
    orvane->registers.leak_en->setValue(2, 0);
    EXPECT_EQ(orvane->getLeak(2), 0.0);
    orvane->registers.leak_en->setValue(2, 1);
    EXPECT_DOUBLE_EQ(orvane->getLeak(2), 50.0);
}

TEST_F(ChanPairs, LeakLimitFollowsTheSeriesResistance) {
    auto hw = built(kKovo, 9, 2, 4, 10);
    // rseries 0..10000 kOhm, leak 0..0.1
    hw->registers.rseries->setValue(1, 10000.0);
    hw->registers.rseries_en->setValue(1, 0);
    EXPECT_EQ(hw->getLeakLimit(1), 1.0);
    hw->registers.rseries_en->setValue(1, 1);
    // r = 1.1e7 ohms: 1e6 / r = 0.0909 is 90 % of the leak range (whole percent), x 0.8
    EXPECT_DOUBLE_EQ(hw->getLeakLimit(1), 0.72);
    // before a register table is built
    TestDevice plain;
    EXPECT_EQ(plain.getLeakLimit(0), 1.0);
}

// The digital leak stays 0 and off whatever is asked.
TEST_F(ChanPairs, DigitalLeakStaysOff) {
    auto hw = built(kDelvar, 0);
    ASSERT_EQ(hw->ChannelSetDigitalLeak(kAll, 0.5), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetDigitalLeakEnable(2, true), VELMORA_ERR_OK);
    double v = -1;
    bool on = true;
    ASSERT_EQ(hw->ChannelGetDigitalLeak(2, &v), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelGetDigitalLeakEnable(2, &on), VELMORA_ERR_OK);
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(on);
}

// ---- Filters ------------------------------------------------------------------------------

// Every Bessel setting reads back as itself (the register's range is 792..159155 kHz on these
// tables), and the write is the setting's code.
TEST_F(ChanFilters, EveryBesselSettingReadsBack) {
    for (auto [model, version] : {std::pair{kOrvane, 0}, std::pair{kDelvar, 0}}) {
        auto hw = built(model, version);
        for (int s = 0; s <= 255; ++s) {
            ASSERT_EQ(hw->ChannelSetBessel(1, s), VELMORA_ERR_OK);
            int back = -1;
            ASSERT_EQ(hw->ChannelGetBessel(1, &back), VELMORA_ERR_OK);
            EXPECT_EQ(back, s) << "model " << model;
        }
    }
}

// Lorimel: the high-pass register (I2C I/O 0x30) takes the setting, then the offset
// correction runs for the channel argument.
TEST_F(ChanFilters, HighPassWritesThenCorrectsTheOffsets) {
    auto hw = built(kLorimel, 1);
    hw->hwPropsEx01.supports_hpf = true; // as the Lorimel describes itself: settings 0 .. 3
    hw->hwPropsEx01.hpf_value_min = 0;
    hw->hwPropsEx01.hpf_value_max = 3;
    ASSERT_EQ(hw->ChannelSetHPF(2, 3), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetHPF(kAll, 1), VELMORA_ERR_OK);
    EXPECT_EQ(sent(*hw), (std::vector<Write>{Write{Bus::i2cio, 2, 0x30, 3, u""},
                                             Write{Bus::i2cio, kAll, 0x30, 1, u""}}));
    EXPECT_EQ(hw->offsetCalls, (std::vector<int>{2, kAll}));
    int v = -1;
    ASSERT_EQ(hw->ChannelGetHPF(3, &v), VELMORA_ERR_OK);
    EXPECT_EQ(v, 1);
}

// ---- Switches -----------------------------------------------------------------------------

struct SwitchRow {
    const char* what;
    VELMORA_ERRNUM (OrvanecAPI::Hardware::*set)(int, bool);
    VELMORA_ERRNUM (OrvanecAPI::Hardware::*get)(int, bool*);
    int address; // -1: the model lacks the register
    int onCode;  // the code of value 1 (255 on a 0..1 register)
};

// Kovo (variant 9, configuration 10) has every switch but the current-clamp enable.
TEST_F(ChanSwitches, WriteOneOrZeroAndReadBack) {
    using H = OrvanecAPI::Hardware;
    const std::vector<SwitchRow> rows = {
        {"vcmd enable", &H::ChannelSetVcmdEnable, &H::ChannelGetVcmdEnable, 0x19, 255},
        {"rs100", &H::ChannelSetRs100Enable, &H::ChannelGetRs100Enable, 0x1e, 255},
        {"iclamp on", &H::ChannelSetIclampOn, &H::ChannelGetIclampOn, 0x00, 1},
        {"boost", &H::ChannelSetBoostEnable, &H::ChannelGetBoostEnable, 0x1c, 255},
        {"iclamp enable", &H::ChannelSetIClampEnable, &H::ChannelGetIClampEnable, -1, 0},
    };
    for (const SwitchRow& row : rows) {
        SCOPED_TRACE(row.what);
        auto hw = built(kKovo, 9, 2, 4, 10);
        TestDevice& d = *hw;
        ASSERT_EQ((d.*row.set)(0, false), VELMORA_ERR_OK);
        ASSERT_EQ((d.*row.set)(1, true), VELMORA_ERR_OK);
        bool on = false;
        ASSERT_EQ((d.*row.get)(1, &on), VELMORA_ERR_OK);
        EXPECT_EQ(on, row.address >= 0);
        ASSERT_EQ((d.*row.get)(kAll, &on), VELMORA_ERR_OK); // channel 0
        EXPECT_FALSE(on);
        ASSERT_EQ((d.*row.set)(kAll, true), VELMORA_ERR_OK);
        ASSERT_EQ((d.*row.get)(kAll, &on), VELMORA_ERR_OK);
        EXPECT_EQ(on, row.address >= 0);
        if (row.address >= 0) {
            EXPECT_EQ(sent(d),
                      (std::vector<Write>{fpga(0, row.address, 0), fpga(1, row.address, row.onCode),
                                          fpga(kAll, row.address, row.onCode)}));
        } else {
            EXPECT_TRUE(d.writes.empty());
        }
    }
}

// A switch the model lacks remembers nothing, so switching on the current-clamp enable (no
// model has it) never makes another absent switch read as on.
TEST_F(ChanSwitches, AbsentSwitchesShareNoState) {
    auto hw = built(kOrvane, 0);
    ASSERT_EQ(hw->ChannelSetIClampEnable(1, true), VELMORA_ERR_OK);
    ASSERT_EQ(hw->ChannelSetIclampOn(2, true), VELMORA_ERR_OK);
    bool on = true;
    int hpf = -1;
    for (int c : {1, 2}) {
        ASSERT_EQ(hw->ChannelGetBoostEnable(c, &on), VELMORA_ERR_OK);
        EXPECT_FALSE(on);
        ASSERT_EQ(hw->ChannelGetRs100Enable(c, &on), VELMORA_ERR_OK);
        EXPECT_FALSE(on);
        ASSERT_EQ(hw->ChannelGetIclampOn(c, &on), VELMORA_ERR_OK);
        EXPECT_FALSE(on);
        ASSERT_EQ(hw->ChannelGetIClampEnable(c, &on), VELMORA_ERR_OK);
        EXPECT_FALSE(on);
        ASSERT_EQ(hw->ChannelGetHPF(c, &hpf), VELMORA_ERR_OK);
        EXPECT_EQ(hpf, 0);
    }
    EXPECT_TRUE(hw->writes.empty());
}

TEST_F(ChanSwitches, BoostSupportedOnlyWithTheRegister) {
    bool supported = true;
    ASSERT_EQ(built(kOrvane, 0)->ChannelGetBoostEnableSupported(&supported), VELMORA_ERR_OK);
    EXPECT_FALSE(supported);
    ASSERT_EQ(built(kOrvanePlus, 142)->ChannelGetBoostEnableSupported(&supported), VELMORA_ERR_OK);
    EXPECT_TRUE(supported);
}

} // namespace
