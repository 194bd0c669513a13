// The Orvane Plus register table (model 2): a common part every variant gets, a gain table by
// variant, and a block of compensation, boost, follower or user-configuration registers by
// variant.
#include "register_tables/orvane_plus.h"

#include "device/hardware.h"
#include "register_tables/table_rows.h"

#include <algorithm>

namespace OrvanecAPI {

namespace {

using R = Registers;
using namespace tables;
using L = CompLimits;
constexpr auto FPGA = Endpoint::fpga;
constexpr auto I2C = Endpoint::i2c;

// ---- Gain tables ---------------------------------------------------------------------------

const GainRow kG1[] = {{u"10M", 1e7}, {u"100M", 1e8}, {u"1G", 1e9}, {u"5G", 5e9}};
const GainRow kG2[] = {{u"10M", 1e7}, {u"100M", 1e8}, {u"500M", 5e8}, {u"1G", 1e9}};
const GainRow kG3[] = {{u"10M", 1e7}, {u"50M", 5e7}, {u"1G", 1e9}, {u"5G", 5e9}};
// The N/A row is needed to fill index 3. buildOrvanePlus has already written kG1, and a table of
// three rows written in place would leave its 5G label and 5e9 ohms there.
const GainRow kG4[] = {{u"100M", 1e8}, {u"500M", 5e8}, {u"1G", 1e9}, {u"N/A", 1e9}};
const GainRow kG5[] = {{u"100K", 1e5}, {u"100M", 1e8}, {u"1.0G", 1e9}, {u"1.9G", 1.875e9}};
const GainRow kG6[] = {{u"10M", 1e7}, {u"100M", 1e8}, {u"1G", 1e9}, {u"10G", 1e10}};
// Seven rows to go with the seven gain codes of kCommonHead142, matched by position: index 0 is
// 0.3G with code 15, index 6 is 10.0G with code 1. Adding or dropping a row means doing the same
// to that code list.
const GainRow kG7[] = {{u"0.3G", 325814536.3408521},
                       {u"0.5G", 5e8},
                       {u"0.9G", 935251798.561151},
                       {u"1.0G", 1.3e9},
                       {u"3.0G", 3333333333.3333335},
                       {u"5.0G", 5e9},
                       {u"10.0G", 1e10}};
const GainRow kG8[] = {{u"10M", 1e7}, {u"100M", 1e8}, {u"500M", 5e8}, {u"1G", 1e9}};
const GainRow kG9[] = {{u"10M", 1e7}, {u"50M", 5e7}, {u"200M", 2e8}, {u"1G", 1e9}};
const GainRow kX1[] = {{u"10x", 10}, {u"NA", 1}, {u"NA", 1}, {u"NA", 1}};
// Each value is 255 divided by the follower count that kDuoFollowerGain sets at the same index:
// 255/25 = 10.2, 255/8 = 31.875, 255/2 = 127.5 and 255/1 = 255. The labels are rounded, so a
// changed count needs a new value here and perhaps a new label.
const GainRow kX2[] = {{u"10x", 10.2}, {u"30x", 31.875}, {u"120x", 127.5}, {u"250x", 255}};

// ---- Common part -----------------------------------------------------------------------------

std::vector<Row> commonHead(std::vector<double> gainCodes) {
    // The order carries dependencies: gain_reg and hwinput_reg must exist before the choices over
    // them, bessel_a to bessel_f before besselNest joins them, and the nest before besselDefault
    // sets its default code. A choice walked ahead of its target would be built over whatever
    // register the member held before.
    return {
        intReg(&R::gain_reg, u"gain", FPGA, 0x18, 4, 255),
        choice(&R::gain, &R::gain_reg, 0, std::move(gainCodes)),
        intReg(&R::hwinput_reg, u"head select", FPGA, 0x19, 1, 255),
        choice(&R::source, &R::hwinput_reg, 0, {0, 2, 1, 4}),
        dbl(&R::icmd_adj, u"Icmd Adj", I2C, 0x33, 128, -127, 128, "###", u"mV"),
        dbl(&R::rseries, u"RSeries", I2C, 0x01, 0, 0, 10000, "#####", u"kOhm"),
        intReg(&R::vcmd_en, u"vcmd_en", FPGA, 0x11, 1, 1),
        intReg(&R::rseries_en, u"rseries_en", FPGA, 0x12, 0, 1),
        intReg(&R::zap_en, u"zap_en", FPGA, 0x16, 0, 1),
        intReg(&R::jp_en, u"jp_en", FPGA, 0x10, 0, 1),
        intReg(&R::icmp_en, u"icmp_en", FPGA, 0x14, 0, 1),
        intReg(&R::vcmd_slew1_en, u"vcmd_slew1_en", FPGA, 0x01, 0, 1),
        intReg(&R::vcmd_slew2_en, u"vcmd_slew2_en", FPGA, 0x02, 0, 1),
        intReg(&R::oocyte_en, u"oocyte_en", FPGA, 0x15, 0, 1),
        dbl(&R::bessel_a, u"besselA", I2C, 0x00, 32, 792, 159155, "##.##", u"kHz"),
        dbl(&R::bessel_b, u"besselB", I2C, 0x03, 32, 792, 159155, "##.##", u"kHz"),
        dbl(&R::bessel_c, u"besselC", I2C, 0x10, 32, 792, 159155, "##.##", u"kHz"),
        dbl(&R::bessel_d, u"besselD", I2C, 0x11, 32, 792, 159155, "##.##", u"kHz"),
        dbl(&R::bessel_e, u"besselE", I2C, 0x12, 32, 792, 159155, "##.##", u"kHz"),
        dbl(&R::bessel_f, u"besselF", I2C, 0x13, 32, 792, 159155, "##.##", u"kHz"),
        besselNest(),
        besselDefault(2.5),
    };
}
// These tables hold member pointers and numbers, not registers, so one table serves any number of
// devices; the device and the limits are looked up when walk runs. Here gain index 0 stands for
// code 8 and index 3 for code 1.
const std::vector<Row> kCommonHead = commonHead({8, 4, 2, 1});
const std::vector<Row> kCommonHead142 = commonHead({15, 8, 7, 4, 3, 2, 1});

// The head stage's compensation registers with constant ranges.
const Row kCommonComp[] = {
    dbl(&R::cfast, u"CFast", I2C, 0x32, 0, 0, 300, "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x21, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x22, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_c, u"CSlowC", I2C, 0x23, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_d, u"CSlowD", I2C, 0x30, 0, 0, 50, "##.#", u"pF"),
    dbl(&R::leak, u"Leak", I2C, 0x31, 0, 0, 0.5, "###", u"MOhm-1"),
    rev(&R::jp, u"JP", I2C, 0x02, 128, -127, 128, "###", u"mV"),
};

// ---- Compensation blocks ----------------------------------------------------------------------

Row cfastLim(unsigned address = 0x32) {
    return dbl(&R::cfast, u"CFast", I2C, address, 0, 0, lim(&L::cfast), "###.#", u"pF");
}
Row cslow(DoubleMember m, const char16_t* label, unsigned address, Bound high) {
    return dbl(m, label, I2C, address, 0, 0, high, "##.#", u"pF");
}
Row leakRow(Bound high) { return dbl(&R::leak, u"Leak", I2C, 0x31, 0, 0, high, "###", u"MOhm-1"); }
Row jpLim() {
    return rev(&R::jp, u"JP", I2C, 0x02, 128, lim(&L::jp_min), lim(&L::jp_max), "###", u"mV");
}
Row jpFine(unsigned address) {
    // The range is the base jp range scaled by 0.04: -127 gives -5.08 and 128 gives 5.12. The
    // address varies by variant, and 0x33 is also where the common head puts icmd_adj, so a
    // variant that places jp_fine there has icmd_adj made absent as well.
    return rev(&R::jp_fine, u"jp_fine", I2C, address, 128, -5.08, 5.12, "###", u"mV");
}
Row follower(int def) {
    return dbl(&R::follower, u"Follower", I2C, 0x21, def, 0, 255, "###", u"cnt");
}

// Same rows as kBlock3 except for CFast, which is reversed here and starts from code 255 instead
// of 0.
const std::vector<Row> kBlock1 = {
    rev(&R::cfast, u"CFast", I2C, 0x32, 255, 0, lim(&L::cfast), "###.#", u"pF"),
    cslow(&R::cslow_a, u"CSlowA", 0x21, lim(&L::cslow0)),
    cslow(&R::cslow_b, u"CSlowB", 0x22, lim(&L::cslow1)),
    cslow(&R::cslow_c, u"CSlowC", 0x23, lim(&L::cslow2)),
    cslow(&R::cslow_d, u"CSlowD", 0x30, lim(&L::cslow3)),
    leakRow(lim(&L::leak)),
    jpLim(),
};
// The four-CSlow compensation block (variant 3, and the duo heads of variant 145).
const std::vector<Row> kBlock3 = {
    cfastLim(),
    cslow(&R::cslow_a, u"CSlowA", 0x21, lim(&L::cslow0)),
    cslow(&R::cslow_b, u"CSlowB", 0x22, lim(&L::cslow1)),
    cslow(&R::cslow_c, u"CSlowC", 0x23, lim(&L::cslow2)),
    cslow(&R::cslow_d, u"CSlowD", 0x30, lim(&L::cslow3)),
    leakRow(lim(&L::leak)),
    jpLim(),
};
// The single-CSlow heads: Bessel at 5.4 kHz, then the members they lack made absent.
const Row kNarrowTail[] = {
    besselDefault(5.4),  toNull(&R::bessel),  toNull(&R::cslow_b),
    toNull(&R::cslow_c), toNull(&R::cslow_d),
};
// The upper end of Leak is a constant in this table and the next, so a leak value from the limit
// file has no effect on them. That constant, 2 against 0.5, is all that separates the two.
const std::vector<Row> kBlock128Wide = {
    cfastLim(), cslow(&R::cslow_a, u"CSlowA", 0x30, lim(&L::cslow0)), leakRow(2), jpLim()};
const std::vector<Row> kBlock128 = {
    cfastLim(), cslow(&R::cslow_a, u"CSlowA", 0x30, lim(&L::cslow0)), leakRow(0.5), jpLim()};
// CSlowC sits at 0x31, the address leakRow uses elsewhere. leak has to be made absent here because
// kCommonComp, walked earlier for each variant, has already put a register at that address into
// it.
const std::vector<Row> kBlock129 = {
    cfastLim(),
    cslow(&R::cslow_a, u"CSlowA", 0x22, lim(&L::cslow0)),
    cslow(&R::cslow_b, u"CSlowB", 0x23, lim(&L::cslow1)),
    cslow(&R::cslow_c, u"CSlowC", 0x31, lim(&L::cslow2)),
    cslow(&R::cslow_d, u"CSlowD", 0x30, lim(&L::cslow3)),
    jpLim(),
    toNull(&R::leak),
};
// All ranges are constants, so neither kLimitsBase nor a limit file shapes variants 130 and 136,
// and the build walks no limit rows of their own for them. leakMax is the single difference
// between the two.
std::vector<Row> block130(double leakMax) {
    return {
        dbl(&R::cfast, u"CFast", I2C, 0x32, 0, 0, 300, "###.#", u"pF"),
        cslow(&R::cslow_a, u"CSlowA", 0x21, 47),
        cslow(&R::cslow_b, u"CSlowB", 0x22, 47),
        cslow(&R::cslow_c, u"CSlowC", 0x23, 47),
        cslow(&R::cslow_d, u"CSlowD", 0x30, 37),
        leakRow(leakMax),
        rev(&R::jp, u"JP", I2C, 0x02, 128, -127, 128, "###", u"mV"),
    };
}
const std::vector<Row> kBlock130 = block130(0.5);
const std::vector<Row> kBlock136 = block130(2);
// Kept apart from kJp so that buildOrvanePlus can add the hand-built leak pair between the two
// walks; leak then lands between cslow_a and jp in the order of defaults, as it does in kBlock128.
const std::vector<Row> kBlock131Head = {cfastLim(),
                                        cslow(&R::cslow_a, u"CSlowA", 0x30, lim(&L::cslow0))};
const std::vector<Row> kJp = {jpLim()};
const std::vector<Row> kBlock132 = {cfastLim(),
                                    cslow(&R::cslow_a, u"CSlowA", 0x30, lim(&L::cslow0)),
                                    leakRow(lim(&L::leak)), jpLim()};
std::vector<Row> block133(unsigned jpFineAddress) {
    return {cfastLim(), cslow(&R::cslow_a, u"CSlowA", 0x30, lim(&L::cslow0)),
            leakRow(lim(&L::leak)), jpLim(), jpFine(jpFineAddress)};
}
const std::vector<Row> kBlock133 = block133(0x33);
const std::vector<Row> kBlock138 = block133(0x20);
const std::vector<Row> kBlock135 = {
    dbl(&R::cfast, u"CFast", I2C, 0x32, 0, 0, 200, "###.#", u"pF"),
    cslow(&R::cslow_a, u"CSlowA", 0x21, 82),
    cslow(&R::cslow_b, u"CSlowB", 0x22, 82),
    cslow(&R::cslow_c, u"CSlowC", 0x23, 82),
    toNull(&R::cslow_d),
    toNull(&R::leak),
    rev(&R::jp, u"JP", I2C, 0x02, 128, -127, 128, "###", u"mV"),
};
const std::vector<Row> kBlock137 = {
    dbl(&R::cfast, u"CFast", I2C, 0x32, 0, 0, 200, "###.#", u"pF"),
    cslow(&R::cslow_a, u"CSlowA", 0x30, 400),
    leakRow(2),
    rev(&R::jp, u"JP", I2C, 0x02, 128, -254, 256, "###", u"mV"),
    jpFine(0x33),
    toNull(&R::cslow_b),
    toNull(&R::cslow_c),
    toNull(&R::cslow_d),
    toNull(&R::icmd_adj),
};

// ---- Boost and follower blocks ------------------------------------------------------------------

const Row kBoostEnableLpf[] = {
    intReg(&R::boost_en, u"Boost Enable", FPGA, 0x14, 0, 1),
    dbl(&R::boost_lpf, u"Boost LPF", I2C, 0x22, 3, 0, 255, "##.#", u""),
};
// buildOrvanePlus walks this table in two parts, the first two rows and then the rest, with the
// cslow_b assignment in between. Another register row at the front means changing the 2 in both
// calls. The addresses 0x23 and 0x30 are those of CSlowC and CSlowD in kCommonComp, so these two
// members are made absent once the boost registers take them over.
const Row kBoostGainFreq[] = {
    dbl(&R::boost_gain, u"Boost Gain", I2C, 0x23, 0, 0, 255, "##.#", u""),
    dbl(&R::boost_freq, u"Boost Freq.", I2C, 0x30, 255, 0, 255, "##.#", u""),
    toNull(&R::cslow_c),
    toNull(&R::cslow_d),
};
// The follower occupies 0x21, where kCommonComp puts CSlowA. The capacitances therefore move along
// to 0x22, 0x23 and 0x30, which leaves three of them and no cslow_d.
const std::vector<Row> kFollowerBlock = {
    cfastLim(),
    cslow(&R::cslow_a, u"CSlowA", 0x22, lim(&L::cslow0)),
    cslow(&R::cslow_b, u"CSlowB", 0x23, lim(&L::cslow1)),
    cslow(&R::cslow_c, u"CSlowC", 0x30, lim(&L::cslow2)),
    toNull(&R::cslow_d),
    follower(26),
    jpLim(),
    jpFine(0x20),
    toNull(&R::leak),
};

// ---- User-configuration blocks ------------------------------------------------------------------

const Row kSwitches140Follower[] = {
    intReg(&R::hwinput_reg, u"head select", FPGA, 0x19, 1, 255),
    choice(&R::source, &R::hwinput_reg, 0, {0, 0, 4}),
    intReg(&R::icmp_en, u"icmp_en", FPGA, 0x14, 1, 1),
    intReg(&R::oocyte_en, u"icmp_en", FPGA, 0x15, 1, 1),
    intReg(&R::iclamp_on, u"leak_en", FPGA, 0x13, 0, 1),
};
const Row kSwitches140[] = {
    intReg(&R::icmp_en, u"icmp_en", FPGA, 0x14, 0, 1),
    intReg(&R::oocyte_en, u"icmp_en", FPGA, 0x15, 0, 1),
    intReg(&R::iclamp_on, u"leak_en", FPGA, 0x13, 0, 1),
    toNull(&R::iclamp_on),
};
const Row kDuoComp[] = {
    cfastLim(),
    cslow(&R::cslow_a, u"CSlowA", 0x30, lim(&L::cslow0)),
    toNull(&R::cslow_b),
    toNull(&R::cslow_c),
    toNull(&R::cslow_d),
    leakRow(lim(&L::leak)),
    jpLim(),
    jpFine(0x20),
};
const std::vector<Row> kDuoFollower = {follower(128)};
// User configuration 1: the gain drives the follower, the source both head select and oocyte.
const std::vector<Row> kDuoFollowerGain = {
    follower(128),
    choiceD(&R::gain, &R::follower, 0, {25, 8, 2, 1}),
    choice(&R::source_sel_a, &R::hwinput_reg, 0, {0, 0, 4}),
    choice(&R::source_sel_b, &R::oocyte_en, 0, {0, 1, 0}),
    ipair(&R::source, &R::source_sel_a, &R::source_sel_b),
    intReg(&R::icmp_en, u"icmp_en", FPGA, 0x14, 1, 1),
    intReg(&R::iclamp_on, u"leak_en", FPGA, 0x13, 0, 1),
};
// The common head has already built both registers. source has to be repeated together with
// hwinput_reg, because its earlier choice was built over the register hwinput_reg held then, and
// this row replaces that register.
const Row kDuoSource[] = {
    intReg(&R::hwinput_reg, u"head select", FPGA, 0x19, 1, 255),
    choice(&R::source, &R::hwinput_reg, 0, {4, 6, 5, 4}),
};
const Row kDuoSwitches[] = {
    intReg(&R::icmp_en, u"icmp_en", FPGA, 0x14, 0, 1),
    intReg(&R::oocyte_en, u"icmp_en", FPGA, 0x15, 0, 1),
    intReg(&R::iclamp_on, u"leak_en", FPGA, 0x13, 1, 1),
    toNull(&R::iclamp_on),
};

// ---- Limit presets ------------------------------------------------------------------------------

// The limits every variant starts its compensation block from.
const Row kLimitsBase[] = {
    setLimit(&L::cslow0, 47), setLimit(&L::cslow1, 47),  setLimit(&L::cslow2, 47),
    setLimit(&L::cfast, 200), setLimit(&L::cslow3, 50),  setLimit(&L::jp_min, -127),
    setLimit(&L::leak, 0.05), setLimit(&L::jp_max, 128),
};
const Row kLimitsFile[] = {readLimits("orvane")};
// The presets come first and the file last, so a value named in the file wins over the preset.
// With the two swapped, the file's cfast or leak would be overwritten by 300 or 0.5.
const Row kLimits4[] = {setLimit(&L::cfast, 300), setLimit(&L::leak, 0.5), readLimits("orvane")};
const Row kLimitsWideJp200[] = {setLimit(&L::cslow0, 200), setLimit(&L::jp_min, -254),
                                setLimit(&L::jp_max, 256), readLimits("orvane")};
const Row kLimits129[] = {setLimit(&L::cfast, 300), readLimits("orvane")};
const Row kLimits132[] = {setLimit(&L::cslow0, 200), setLimit(&L::leak, 2),
                          setLimit(&L::jp_min, -254), setLimit(&L::jp_max, 256),
                          readLimits("orvane")};
std::vector<Row> limits133(double cslow0) {
    return {setLimit(&L::cslow0, cslow0), setLimit(&L::leak, 2), setLimit(&L::jp_min, -254),
            setLimit(&L::jp_max, 256), readLimits("orvane")};
}
const std::vector<Row> kLimits133 = limits133(200);
const std::vector<Row> kLimits134 = limits133(440);
const Row kLimits143[] = {
    setLimit(&L::cfast, 200),  setLimit(&L::cslow0, 100),  setLimit(&L::cslow1, 100),
    setLimit(&L::cslow2, 100), setLimit(&L::jp_min, -254), setLimit(&L::jp_max, 256),
    readLimits("orvane"),
};
const Row kLimits146[] = {
    setLimit(&L::cslow0, 100), setLimit(&L::cslow1, 100),  setLimit(&L::cslow2, 100),
    setLimit(&L::jp_max, 256), setLimit(&L::jp_min, -254), readLimits("orvane"),
};
// The duo heads: their own block's limits, then (variant 145) those of the four-CSlow block.
const Row kLimitsDuo[] = {
    setLimit(&L::cslow0, 440), setLimit(&L::leak, 2),     setLimit(&L::jp_min, -254),
    setLimit(&L::cfast, 200),  setLimit(&L::jp_max, 256), readLimits("orvane_duo"),
};
// Sets each of the eight fields that kLimitsBase sets. That is needed because kLimitsDuo has just
// left its own values, such as 440 in cslow0, and kLimitsBase is walked only after the duo branch,
// too late for kBlock3.
const Row kLimitsDuo145[] = {
    setLimit(&L::cfast, 300), setLimit(&L::jp_max, 128),  setLimit(&L::cslow0, 47),
    setLimit(&L::cslow1, 47), setLimit(&L::cslow2, 47),   setLimit(&L::cslow3, 50),
    setLimit(&L::leak, 0.5),  setLimit(&L::jp_min, -127), readLimits("orvane_duo"),
};

std::span<const GainRow> gainTableOf(int variant) {
    switch (variant) {
    case 129:
    case 139:
    case 146: return kG2;
    case 134:
    case 138: return kG3;
    case 135: return kG4;
    case 137: return kG5;
    case 141: return kG6;
    case 142: return kG7;
    default: return kG1;
    }
}

} // namespace

// Builds in layers: common registers first, then the gain table, the limits and the variant's
// block. A member registered twice ends up with the later register, so a block overrides
// kCommonComp by being walked after it, and what a variant lacks must be made absent explicitly.
// Limits have to be set before the block that uses them, since a range is fixed when its row is
// walked.
void Registers::buildOrvanePlus() {
    const int v = hw->identity.hwVersion;
    setGainTable(*hw, kG1, false);
    walk(*this, v == 142 ? kCommonHead142 : kCommonHead);
    walk(*this, kCommonComp);

    // Gain table, or the user-configuration blocks that choose their own.
    if (v == 140) {
        walk(*this, kCommonComp); // the block's own compensation registers, same rows
        const int uc = hw->identity.propsUserConfig;
        if (uc == 1 || uc == 2) {
            setGainTable(*hw, kX1, false);
            walk(*this, kSwitches140Follower);
        } else {
            setGainTable(*hw, kG6, false);
            loadGainTable("orvane", 0);
            walk(*this, kSwitches140);
        }
    } else if (v == 144 || v == 145) {
        // The duo variants finish their blocks inside this branch and find no case in the switch
        // below, so their limits must be in place here, ahead of kDuoComp.
        walk(*this, kLimitsDuo);
        walk(*this, kDuoComp);
        if (v == 145) {
            walk(*this, kLimitsDuo145);
            walk(*this, kBlock3);
        }
        walk(*this, kDuoFollower);
        const int uc = hw->identity.propsUserConfig;
        if (uc == 1) {
            setGainTable(*hw, kX2, false);
            walk(*this, kDuoFollowerGain);
        } else {
            setGainTable(*hw, v == 144 ? kG9 : kG6, false);
            walk(*this, kDuoSource);
            loadGainTable("orvane_duo", uc);
            walk(*this, kDuoSwitches);
        }
    } else {
        setGainTable(*hw, gainTableOf(v), v == 142);
        loadGainTable("orvane", 0);
    }

    // compLimits keeps its values from one build to the next. This reset gives each variant below
    // the same start, whatever a previous device's presets or limit file left there.
    walk(*this, kLimitsBase);
    switch (v) {
    case 1:
    case 2:
        walk(*this, kLimitsFile);
        walk(*this, kBlock1);
        break;
    case 3:
    case 4:
        walk(*this, v == 4 ? std::span<const Row>(kLimits4) : std::span<const Row>(kLimitsFile));
        walk(*this, kBlock3);
        break;
    case 128: {
        walk(*this, kLimitsWideJp200);
        const bool wide = std::find(wideLeakModuleSerials.begin(), wideLeakModuleSerials.end(),
                                    hw->identity.serialNumber) != wideLeakModuleSerials.end();
        walk(*this, wide ? kBlock128Wide : kBlock128);
        // Walked last, because the tail undoes common registers. Within it the 5.4 kHz default has
        // to reach the Bessel pair before toNull points bessel at the absent register.
        walk(*this, kNarrowTail);
        break;
    }
    case 129:
    case 139:
        walk(*this, kLimits129);
        walk(*this, kBlock129);
        break;
    case 130: walk(*this, kBlock130); break;
    case 136: walk(*this, kBlock136); break;
    case 131: {
        walk(*this, kLimitsWideJp200);
        walk(*this, kBlock131Head);
        // Leak spread over two sections that only this pair reaches.
        std::unique_ptr<IRegisterDouble> first = std::make_unique<RegisterDouble>(
            hw, 0.0, 2.0, std::make_unique<I2CReg>(hw, u"Leak", 0x31, 0), "###", u"MOhm-1");
        std::unique_ptr<IRegisterDouble> second = std::make_unique<RegisterDouble>(
            hw, 0.0, 2.0, std::make_unique<I2CReg>(hw, u"Leak", 0x33, 0), "###", u"MOhm-1");
        // The pair takes ownership of both halves, and only the pair is passed to add, so neither
        // half gets an entry of its own.
        add(leak, std::make_unique<RegisterDPair>(std::move(first), std::move(second)));
        walk(*this, kJp);
        walk(*this, kNarrowTail);
        break;
    }
    case 132:
        walk(*this, kLimits132);
        walk(*this, kBlock132);
        walk(*this, kNarrowTail);
        break;
    case 133:
    case 134:
    case 138:
        walk(*this, v == 133 ? kLimits133 : kLimits134);
        walk(*this, v == 138 ? kBlock138 : kBlock133);
        loadGainTable("orvane", 0);
        walk(*this, kNarrowTail);
        disableRegister(icmd_adj);
        break;
    case 135: walk(*this, kBlock135); break;
    case 137: walk(*this, kBlock137); break;
    case 142:
        walk(*this, kBoostEnableLpf);
        boost_lpf->getSignal().connect([this](int channel) { enforceCslowBMinimum(channel); });
        walk(*this, std::span<const Row>(kBoostGainFreq).first(2));
        // CSlowB's address carries the boost low-pass setting: both members reach it, so the
        // minimum enforced on cslow_b holds for the boost setting.
        cslow_b = boost_lpf;
        walk(*this, std::span<const Row>(kBoostGainFreq).subspan(2));
        // Connected once gain has its final register; a gain row walked after this would put a new
        // register in the member, without the connection. The lambda copies the device pointer and
        // does not use this object.
        gain->getSignal().connect(
            [device = hw](int channel) { device->applyBoostSettings(channel); });
        break;
    case 143:
        // Replaces the kG1 rows written above. That also covers whatever the first loadGainTable
        // call put at indices 0 to 3, so the load is repeated below.
        setGainTable(*hw, kG8, false);
        walk(*this, kLimits143);
        walk(*this, kFollowerBlock);
        loadGainTable("orvane", 0);
        break;
    case 146:
        walk(*this, kLimits146);
        walk(*this, kFollowerBlock);
        break;
    // Variants 140, 144 and 145 end here with their blocks already built. A version without a case
    // keeps the common registers, the common compensation and kG1 as its built-in gain table.
    default: break;
    }

    rseries_en->getSignal().connect([this](int channel) { refreshRseries(channel); });
}

} // namespace OrvanecAPI
