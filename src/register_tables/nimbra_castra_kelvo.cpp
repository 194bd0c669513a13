// The Nimbra (model 5), Castra (model 6) and Kelvo (model 8) register tables.
#include "register_tables/table_rows.h"

#include "device/hardware.h"

namespace OrvanecAPI {

namespace {

using R = Registers;
using namespace tables;
// Register addresses count within one endpoint, so the same number under FPGA and I2C means two
// registers. The Nimbra rows use 0x02 both for rseries on I2C and for rcomp2_en on FPGA.
constexpr auto FPGA = Endpoint::fpga;
constexpr auto I2C = Endpoint::i2c;

// ---- Nimbra: one-hot gain and input selectors --------------------------------------------------

const GainRow kNimbraGains[] = {{u"10M", 9998000}, {u"100M", 9.98e7}, {u"1G", 1e9}, {u"5G", 5e9}};

// Rows that combine registers (the choices and the Bessel pair) stand after the rows of the
// registers they name; keep that order when adding one. The four gain registers answer to the four
// rows of kNimbraGains, one each. Their default positions 1, 0, 0, 0 pick the codes 2, 0, 0, 0
// from {0, 2}, so exactly one gain is on at the start. The two source selectors work alike,
// starting at 2 and 0.
const Row kNimbraRows[] = {
    intReg(&R::vcmd_select, u"vcmd_select", FPGA, 0x1f, 0, 255),
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, 200, "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x21, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_c, u"CSlowC", I2C, 0x22, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_d, u"CSlowD", I2C, 0x23, 0, 0, 47, "##.#", u"pF"),
    rev(&R::jp, u"JP", I2C, 0x20, 128, -127, 128, "###", u"mV"),
    intReg(&R::jp_en, u"jp_en", FPGA, 0x05, 1, 1),
    dbl(&R::leak, u"Leak", I2C, 0x32, 0, 0, 255, "###", u"units"),
    intReg(&R::leak_en, u"leak_en", FPGA, 0x06, 0, 1),
    intReg(&R::vclamp_en, u"vclamp_en", FPGA, 0x01, 1, 1),
    dbl(&R::rseries, u"RSeries", I2C, 0x02, 0, 0, 20000, "#####", u"kOhm"),
    intReg(&R::rseries_en, u"rseries_en", FPGA, 0x03, 0, 1),
    intReg(&R::rcomp2_en, u"rcomp2_en", FPGA, 0x02, 0, 1),
    dbl(&R::bessel_a, u"besselA", I2C, 0x00, 64, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_b, u"besselB", I2C, 0x03, 64, 792, 159155, "##.##", u"kHz"),
    intReg(&R::gain0_reg, u"gain0", FPGA, 0x0b, 0, 255),
    intReg(&R::gain1_reg, u"gain1", FPGA, 0x0c, 0, 255),
    intReg(&R::gain2_reg, u"gain2", FPGA, 0x0d, 0, 255),
    intReg(&R::gain3_reg, u"gain3", FPGA, 0x0e, 0, 255),
    intReg(&R::hwinput0_reg, u"hwinput0", FPGA, 0x08, 0, 255),
    intReg(&R::hwinput1_reg, u"hwinput1", FPGA, 0x09, 0, 255),
    choice(&R::source0, &R::hwinput0_reg, 1, {0, 2}),
    choice(&R::source1, &R::hwinput1_reg, 0, {0, 2}),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    choice(&R::gain0, &R::gain0_reg, 1, {0, 2}),
    choice(&R::gain1, &R::gain1_reg, 0, {0, 2}),
    choice(&R::gain2, &R::gain2_reg, 0, {0, 2}),
    choice(&R::gain3, &R::gain3_reg, 0, {0, 2}),
};

// ---- Castra ------------------------------------------------------------------------------------

const GainRow kCastraGains129[] = {
    {u"100M", 100000000}, {u"5G", 5000000000}, {u"N/A", 1000000}, {u"N/A", 1000000}};
// The label is nominal and the number is the value used: 10M stands for 9090000. The N/A rows hold
// the table at four entries, matching the four gain codes of kCastraCommon4.
const GainRow kCastraGains131[] = {
    {u"10M", 9090000}, {u"100M", 100000000}, {u"N/A", 1000000}, {u"N/A", 1000000}};
const GainRow kCastraGains2[] = {{u"10M", 9090000}, {u"100M", 100000000}};
// Both rows carry the value 10 and differ only in their label, so the position, not the value,
// tells the two settings apart.
const GainRow kCastraGainsFollower[] = {{u"10x 0pF", 10}, {u"10x 55pF", 10}};
const GainRow kCastraGains[] = {
    {u"100M", 91000000}, {u"1G", 1000000000}, {u"N/A", 1000000}, {u"N/A", 1000000}};

// Builds the rows that every Castra variant starts from. Only the gain codes vary, and their
// number must match the rows of the gain table in use. The vector is taken by value because it is
// moved into its row, its single use. The rows for the gain and source choices follow those of the
// registers they draw on.
std::vector<Row> castraCommon(std::vector<double> gainCodes) {
    return {
        intReg(&R::vcmd_select, u"vcmd_select", FPGA, 0x1f, 7, 255),
        dbl(&R::cfast, u"CFast", I2C, 0x32, 0, 0, 200, "###.#", u"pF"),
        dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, 75, "##.#", u"pF"),
        dbl(&R::cslow_b, u"CSlowB", I2C, 0x30, 0, 0, 75, "##.#", u"pF"),
        rev(&R::jp, u"JP", I2C, 0x33, 128, -127, 128, "###", u"mV"),
        sharedDbl(&R::rseries, u"RSeries", 0x00, 0, 4, 0, 20000, "#####", u"kOhm"),
        intReg(&R::gain_reg, u"gain", FPGA, 0x00, 0, 255),
        intReg(&R::hwinput0_reg, u"Head", FPGA, 0x01, 0, 255),
        intReg(&R::rseries_en, u"rseries_en", FPGA, 0x02, 0, 1),
        intReg(&R::jp_en, u"jp_en", FPGA, 0x03, 0, 1),
        intReg(&R::hwinput1_reg, u"Model 1", FPGA, 0x04, 0, 255),
        intReg(&R::zap_en, u"zap_en", FPGA, 0x05, 0, 1),
        intReg(&R::icmp_en, u"icmp_en", FPGA, 0x06, 0, 1),
        choice(&R::gain, &R::gain_reg, 0, std::move(gainCodes)),
        exclusive(&R::source, &R::hwinput_reg, 0, {nullptr, &R::hwinput0_reg, &R::hwinput1_reg}),
    };
}
// Position 0 gives code 1 and the other three give 0, so a register value of 0 does not say which
// of those positions was chosen.
const std::vector<Row> kCastraCommon4 = castraCommon({1, 0, 0, 0});
const std::vector<Row> kCastraCommon2 = castraCommon({1, 0});

// Walked after kCastraCommon2, whose CFast, CSlow, JP and RSeries members it names again. CFast
// and CSlowB trade addresses 0x30 and 0x32, and the CSlow and RSeries ranges grow. The JP range of
// -254 to 256 spans 510 mV, or 2 mV a step over 255 steps; counted down from 256, the default of
// 128 steps lands on 0 mV. The fine row does the same with 0.04 mV steps from 5.12.
const Row kCastra2[] = {
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, 200, "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, 88, "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x32, 0, 0, 88, "##.#", u"pF"),
    rev(&R::jp, u"JP", I2C, 0x33, 128, -254, 256, "###", u"mV"),
    rev(&R::jp_fine, u"jp_fine", I2C, 0x04, 128, -5.08, 5.12, "###", u"mV"),
    dbl(&R::rseries, u"RSeries", I2C, 0x00, 0, 0, 30000, "#####", u"kOhm"),
    rev(&R::icmd_adj, u"Icmd Adj", I2C, 0x33, 128, -254, 256, "###", u"mV"),
};
// User configuration 1: the follower head, with its current-clamp switch.
const Row kCastra2Follower[] = {
    intReg(&R::icmp_en, u"icmp_en", FPGA, 0x06, 1, 1),
    intReg(&R::iclamp_on, u"IclampOn", FPGA, 0x07, 0, 1),
};
// The toNull row must stay behind the row that names iclamp_on, since it is meant to have the last
// word on that member.
const Row kCastra2Other[] = {
    intReg(&R::icmp_en, u"icmp_en", FPGA, 0x06, 0, 1),
    intReg(&R::iclamp_on, u"leak_en", FPGA, 0x07, 0, 1),
    toNull(&R::iclamp_on),
};
// The three toNull rows withdraw members that the common rows have set up, so this table only
// makes sense after kCastraCommon4.
const Row kCastra129[] = {
    toNull(&R::cslow_a),
    toNull(&R::cslow_b),
    toNull(&R::rseries),
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, 200, "###.#", u"pF"),
    rev(&R::jp, u"JP", I2C, 0x33, 128, -254, 256, "###", u"mV"),
    rev(&R::jp_fine, u"jp_fine", I2C, 0x04, 128, -5.08, 5.12, "###", u"mV"),
};
// Same addresses and ranges as the matching rows of kCastra2, without the Icmd Adj row; a change
// to one probably concerns the other.
const Row kCastra131[] = {
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, 200, "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, 88, "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x32, 0, 0, 88, "##.#", u"pF"),
    rev(&R::jp, u"JP", I2C, 0x33, 128, -254, 256, "###", u"mV"),
    rev(&R::jp_fine, u"jp_fine", I2C, 0x04, 128, -5.08, 5.12, "###", u"mV"),
    dbl(&R::rseries, u"RSeries", I2C, 0x00, 0, 0, 30000, "#####", u"kOhm"),
};

// ---- Kelvo -------------------------------------------------------------------------------------

const GainRow kKelvoGains2[] = {
    {u"10M", 8600000}, {u"50M", 50000000}, {u"N/A", 1000000}, {u"N/A", 1000000}};
const GainRow kKelvoGains[] = {
    {u"10M", 10000000}, {u"100M", 100000000}, {u"N/A", 1000000}, {u"N/A", 1000000}};

const Row kKelvoCommon[] = {
    intReg(&R::vcmd_select, u"vcmd_select", FPGA, 0x1f, 7, 255),
    dbl(&R::cfast, u"CFast", I2C, 0x32, 0, 0, 200, "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, 75, "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x30, 0, 0, 75, "##.#", u"pF"),
    rev(&R::jp, u"JP", I2C, 0x33, 128, -127, 128, "###", u"mV"),
    sharedDbl(&R::rseries, u"RSeries", 0x00, 0, 4, 0, 20000, "#####", u"kOhm"),
    intReg(&R::gain_reg, u"gain", FPGA, 0x00, 0, 255),
    choice(&R::gain, &R::gain_reg, 0, {1, 0, 0, 0}),
    intReg(&R::hwinput0_reg, u"Head", FPGA, 0x01, 0, 255),
    intReg(&R::hwinput1_reg, u"Model 1", FPGA, 0x04, 0, 255),
    exclusive(&R::source, &R::hwinput_reg, 0, {nullptr, &R::hwinput0_reg, &R::hwinput1_reg}),
    intReg(&R::rseries_en, u"rseries_en", FPGA, 0x02, 0, 1),
    intReg(&R::jp_en, u"jp_en", FPGA, 0x03, 0, 1),
    intReg(&R::zap_en, u"zap_en", FPGA, 0x05, 0, 1),
};
// The upper ends come from CompLimits through lim, so the limit rows have to be walked first. Leak
// takes I2C address 0x30, which the common rows give to CSlowB, and CSlowB is withdrawn here.
const Row kKelvo1[] = {
    dbl(&R::cfast, u"CFast", I2C, 0x32, 0, 0, lim(&CompLimits::cfast), "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, lim(&CompLimits::cslow0), "##.#", u"pF"),
    toNull(&R::cslow_b),
    dbl(&R::leak, u"Leak", I2C, 0x30, 0, 0, lim(&CompLimits::leak), "##.#", u"MOhm-1"),
    rev(&R::jp, u"JP", I2C, 0x33, 128, lim(&CompLimits::jp_min), lim(&CompLimits::jp_max), "###",
        u"mV"),
    sharedDbl(&R::rseries, u"RSeries", 0x00, 0, 4, 0, lim(&CompLimits::rseries), "#####", u"kOhm"),
};
// Unlike kKelvo1, CFast sits at 0x30 and Leak at 0x32, JP gains a fine register, and RSeries is a
// plain I2C row instead of a shared one.
const Row kKelvo2[] = {
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, lim(&CompLimits::cfast), "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, lim(&CompLimits::cslow0), "##.#", u"pF"),
    toNull(&R::cslow_b),
    dbl(&R::leak, u"Leak", I2C, 0x32, 0, 0, lim(&CompLimits::leak), "##.#", u"MOhm-1"),
    rev(&R::jp, u"JP", I2C, 0x33, 128, lim(&CompLimits::jp_min), lim(&CompLimits::jp_max), "###",
        u"mV"),
    rev(&R::jp_fine, u"jp_fine", I2C, 0x04, 128, -5.08, 5.12, "###", u"mV"),
    dbl(&R::rseries, u"RSeries", I2C, 0x00, 0, 0, lim(&CompLimits::rseries), "#####", u"kOhm"),
};

// Limit presets of the Kelvo heads: the common start, the larger CSlowA and Leak of variant
// 129, and the limit file.
using L = CompLimits;
const Row kKelvoLimits[] = {
    setLimit(&L::cfast, 200),  setLimit(&L::cslow0, 200), setLimit(&L::jp_min, -254),
    setLimit(&L::jp_max, 256), setLimit(&L::leak, 0.5),   setLimit(&L::rseries, 10000),
};
// Changes two presets and relies on kKelvoLimits for the other four: CSlowA rises from 200 to 440
// and Leak from 0.5 to 2.
const Row kKelvoLimits129[] = {setLimit(&L::cslow0, 440), setLimit(&L::leak, 2)};
const Row kKelvoLimitsFile[] = {readLimits("kelvo")};

} // namespace

void Registers::buildNimbra() {
    setGainTable(*hw, kNimbraGains, false);
    walk(*this, kNimbraRows);
    if (hw->identity.hwVersion == 128) {
        // The row has just given vclamp_en a default of 1; this variant starts with 0 instead. It
        // has to follow the walk, which sets up the member used here.
        vclamp_en->setDefaultRaw(0);
    }
}

// Works from general to specific: a gain table for the variant, the gain file, the common rows,
// then the variant's own rows, which name some of the same members again. Variants outside 2, 3,
// 129, 130 and 131 stop at the common rows.
void Registers::buildCastra() {
    const int v = hw->identity.hwVersion;
    const bool twoGains = v == 2 || v == 3;
    if (twoGains) {
        setGainTable(*hw, kCastraGains2, true);
    } else if (v == 129 || v == 130) {
        setGainTable(*hw, kCastraGains129, false);
    } else if (v == 131) {
        setGainTable(*hw, kCastraGains131, false);
    } else {
        setGainTable(*hw, kCastraGains, false);
    }
    // Comes after the built-in table is set, so that the file is applied on top of it and not
    // overwritten by it.
    loadGainTable("castra", 0);
    walk(*this, twoGains ? kCastraCommon2 : kCastraCommon4);
    if (twoGains) {
        const bool followerHead = hw->identity.propsUserConfig == 1;
        walk(*this, kCastra2);
        // The gains follow the head in use, whatever the gain file said.
        setGainTable(*hw, followerHead ? kCastraGainsFollower : kCastraGains2, false);
        // The two arrays differ in length and therefore in type, so both are turned into spans to
        // give the conditional one common type.
        walk(*this, followerHead ? std::span<const Row>(kCastra2Follower)
                                 : std::span<const Row>(kCastra2Other));
        // The follower head needs its compensation switch at once, before the defaults.
        icmp_en->setValue(kAllRegisterChannels, followerHead ? 1 : 0);
    } else if (v == 129 || v == 130) {
        walk(*this, kCastra129);
    } else if (v == 131) {
        walk(*this, kCastra131);
    }
}

// Limits are gathered in layers before the rows that use them. For variant 129, CSlowA's limit
// starts at 200, becomes 440, may then be changed by the limit file, and only after that does
// kKelvo2 take it up.
void Registers::buildKelvo() {
    const int v = hw->identity.hwVersion;
    const bool second = v == 2 || v == 129;
    setGainTable(*hw, second ? kKelvoGains2 : kKelvoGains, false);
    loadGainTable("kelvo", 0);
    walk(*this, kKelvoCommon);
    walk(*this, kKelvoLimits);
    if (v == 129) {
        walk(*this, kKelvoLimits129);
    }
    // Variants other than 1, 2, 128 and 129 match neither branch: they keep the fixed ranges of
    // kKelvoCommon, and the limit file is not read for them.
    if (v == 1 || v == 128) {
        walk(*this, kKelvoLimitsFile);
        walk(*this, kKelvo1);
    } else if (second) {
        walk(*this, kKelvoLimitsFile);
        walk(*this, kKelvo2);
    }
}

} // namespace OrvanecAPI
