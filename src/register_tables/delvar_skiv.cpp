// The Delvar register table (model 4) and the Skiv register tables (model 3), whose variants
// 2 and 129 are a Delvar table with one register more.
#include "register_tables/table_rows.h"

#include "device/hardware.h"

namespace OrvanecAPI {

namespace {

using R = Registers;
using namespace tables;
constexpr auto FPGA = Endpoint::fpga;
constexpr auto I2C = Endpoint::i2c;
// Applied by the besselDefault rows, which stand after the rows that build the filter pair or
// nest, because the default is set through that combined register.
constexpr double kBesselKhz = 2.5;

// ---- Delvar ----------------------------------------------------------------------------------

// The Skiv variant 129 head stage on a Delvar board.
const GainRow kDelvarGainsSkiv129[] = {
    {u"5M", 5000000}, {u"500M", 5e8}, {u"5G", 5e9}, {u"N/A", 5e9}};
// Row order is the gain index and has to match the code list of the gain choice in kDelvarTail,
// {1, 2, 4, 4}. Index 1 (500M) selects code 2; the N/A row repeats the resistance of 1G just as
// the fourth code repeats the third.
const GainRow kDelvarGains[] = {{u"100M", 9.1e7}, {u"500M", 5e8}, {u"1G", 1e9}, {u"N/A", 1e9}};

// CFast has a table of its own so that buildDelvar can walk the version-dependent CSlow rows
// between it and the tail while keeping one order of defaults.
const Row kDelvarHead[] = {
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, 200, "###.#", u"pF"),
};
// The three addresses do not follow the letters: A is 0x33, B is 0x31, C is 0x32. The Skiv tables
// put CSlowA at 0x31 and CSlowB at 0x32, so rows cannot be moved between the boards unchanged.
const Row kDelvarCslow82[] = {
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x33, 0, 0, 82, "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x31, 0, 0, 82, "##.#", u"pF"),
    dbl(&R::cslow_c, u"CSlowC", I2C, 0x32, 0, 0, 82, "##.#", u"pF"),
};
const Row kDelvarCslow75[] = {
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x33, 0, 0, 75, "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x31, 0, 0, 75, "##.#", u"pF"),
    dbl(&R::cslow_c, u"CSlowC", I2C, 0x32, 0, 0, 75, "##.#", u"pF"),
};
// Combined registers follow their parts: bessel after besselA and besselB, each choice after the
// register it drives. The fourth entry of both choices repeats the third code, so index 3 selects
// the same hardware setting as index 2.
const Row kDelvarTail[] = {
    dbl(&R::jp, u"JP", I2C, 0x00, 128, -127, 128, "###", u"mV"),
    dbl(&R::rseries, u"RSeries", I2C, 0x01, 0, 0, 10000, "#####", u"kOhm"),
    dbl(&R::bessel_a, u"bessel", I2C, 0x02, 64, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_b, u"besselB", I2C, 0x03, 64, 792, 159155, "##.##", u"kHz"),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(kBesselKhz),
    intReg(&R::vcmd_select, u"vcmd_select", FPGA, 0x1f, 0, 255),
    intReg(&R::jp_en, u"jp_en", FPGA, 0x14, 0, 1),
    intReg(&R::rseries_en, u"rseries_en", FPGA, 0x12, 0, 1),
    intReg(&R::zap_en, u"zap_en", FPGA, 0x13, 0, 1),
    intReg(&R::gain_reg, u"gain", FPGA, 0x10, 0, 255),
    choice(&R::gain, &R::gain_reg, 0, {1, 2, 4, 4}),
    intReg(&R::hwinput_reg, u"hwinput", FPGA, 0x11, 0, 255),
    choice(&R::source, &R::hwinput_reg, 0, {0, 1, 2, 2}),
};

// ---- Skiv ------------------------------------------------------------------------------------

const GainRow kSkivGainsS[] = {{u"5G", 5000000000},  {u"2.5G", 2500000000}, {u"1G", 833000000},
                               {u"700M", 714000000}, {u"500M", 455000000},  {u"300M", 294000000},
                               {u"100M", 98000000},  {u"75M", 74600000},    {u"20M", 19900000},
                               {u"15M", 15800000}};
// Only two gains, and their codes run backwards: the choice in kSkivH is {1, 0}, so index 0 (10M)
// selects code 1 and index 1 (100M) selects code 0.
const GainRow kSkivGainsH[] = {{u"10M", 9090000}, {u"100M", 100000000}};
// The three B tables share the choice {1, 2, 4, 1} of kSkivB. Unlike on the Delvar, the N/A row
// falls back to the code of the first gain, yet it carries its own resistance of 1000000.
const GainRow kSkivGainsB[] = {
    {u"400M", 400000000}, {u"1G", 1000000000}, {u"2G", 2000000000}, {u"N/A", 1000000}};
const GainRow kSkivGainsB128[] = {
    {u"250M", 250000000}, {u"333M", 333000000}, {u"500M", 500000000}, {u"N/A", 1000000}};
const GainRow kSkivGainsB4[] = {
    {u"500M", 506000000}, {u"1.6G", 1600000000}, {u"8G", 8000000000}, {u"N/A", 1000000}};

// Stimulus select of the Skiv boards: written once with its default, then not reachable.
const Row kSkivVcmdSelect[] = {
    intReg(&R::vcmd_select, u"vcmd_select", FPGA, 0x1f, 7, 255),
    toNull(&R::vcmd_select),
};

// The ten gain codes pair with the ten rows of kSkivGainsS by position and are not consecutive:
// index 5 (300M) selects code 7, index 9 (15M) selects code 31. A row added to one list needs its
// partner in the other.
const Row kSkivS[] = {
    intReg(&R::gain_reg, u"gain", FPGA, 0x10, 0, 255),
    choice(&R::gain, &R::gain_reg, 0, {0, 1, 2, 3, 4, 7, 8, 15, 16, 31}),
    intReg(&R::hwinput_reg, u"hwinput", FPGA, 0x11, 0, 255),
    choice(&R::source, &R::hwinput_reg, 0, {0, 1, 2, 2}),
    dbl(&R::bessel_a, u"besselA", I2C, 0x31, 68, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_b, u"besselB", I2C, 0x33, 68, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_c, u"besselC", I2C, 0x10, 68, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_d, u"besselD", I2C, 0x11, 68, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_e, u"besselE", I2C, 0x12, 68, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_f, u"besselF", I2C, 0x13, 68, 792, 159155, "##.##", u"kHz"),
    besselNest(),
    intReg(&R::jp_en, u"jp_en", FPGA, 0x14, 0, 1),
    rev(&R::jp, u"JP", I2C, 0x30, 128, lim(&CompLimits::jp_min), lim(&CompLimits::jp_max), "###",
        u"mV"),
    rev(&R::jp_fine, u"jp_fine", I2C, 0x32, 128, -5.08, 5.12, "###", u"mV"),
    intReg(&R::zap_en, u"zap_en", FPGA, 0x13, 0, 1),
    intReg(&R::vcmd_select, u"vcmd_select", FPGA, 0x1f, 7, 255),
    toNull(&R::vcmd_select),
    besselDefault(kBesselKhz),
};

// This head stage has its own FPGA map, 0x00 to 0x06, where the other Skiv tables use 0x10 and up.
// The source is spread over two registers, one per input; index 0 names no register because it
// selects neither input.
const Row kSkivH[] = {
    intReg(&R::gain_reg, u"gain", FPGA, 0x00, 0, 255),
    choice(&R::gain, &R::gain_reg, 0, {1, 0}),
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, lim(&CompLimits::cfast), "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, lim(&CompLimits::cslow0), "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x32, 0, 0, lim(&CompLimits::cslow1), "##.#", u"pF"),
    rev(&R::jp, u"JP", I2C, 0x33, 128, -254, 256, "###", u"mV"),
    rev(&R::jp_fine, u"jp_fine", I2C, 0x01, 128, -5.08, 5.12, "###", u"mV"),
    dbl(&R::rseries, u"RSeries", I2C, 0x00, 0, 0, lim(&CompLimits::rseries), "#####", u"kOhm"),
    intReg(&R::rseries_en, u"rseries_en", FPGA, 0x02, 0, 1),
    intReg(&R::jp_en, u"jp_en", FPGA, 0x03, 0, 1),
    intReg(&R::zap_en, u"zap_en", FPGA, 0x05, 0, 1),
    intReg(&R::icmp_en, u"icmp_en", FPGA, 0x06, 0, 1),
    intReg(&R::hwinput0_reg, u"Head", FPGA, 0x01, 0, 255),
    intReg(&R::hwinput1_reg, u"Model 1", FPGA, 0x04, 0, 255),
    exclusive(&R::source, &R::hwinput_reg, 0, {nullptr, &R::hwinput0_reg, &R::hwinput1_reg}),
};

// The base for every version without a branch of its own, and for 128 and 4, which walk a
// correction table over it. The lim() bounds name fields of CompLimits, so the limit tables have
// to be walked first.
const Row kSkivB[] = {
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, lim(&CompLimits::cfast), "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x31, 0, 0, lim(&CompLimits::cslow0), "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x32, 0, 0, lim(&CompLimits::cslow1), "##.#", u"pF"),
    intReg(&R::rseries_en, u"rseries_en", FPGA, 0x12, 0, 1),
    dbl(&R::rseries, u"RSeries", I2C, 0x33, 0, 0, lim(&CompLimits::rseries), "#####", u"kOhm"),
    intReg(&R::gain_reg, u"gain", FPGA, 0x10, 0, 255),
    choice(&R::gain, &R::gain_reg, 0, {1, 2, 4, 1}),
    intReg(&R::hwinput_reg, u"hwinput", FPGA, 0x11, 0, 255),
    choice(&R::source, &R::hwinput_reg, 0, {0, 1, 2, 2}),
};

// Walked after kSkivB to take away what this version does not offer. RSeries itself stays
// reachable; only its enable goes.
const Row kSkivB128[] = {
    toNull(&R::cfast),
    toNull(&R::cslow_a),
    toNull(&R::cslow_b),
    toNull(&R::rseries_en),
};

// Keeps CFast, gain and source of kSkivB, drops the slow and series compensation, then adds zap,
// junction potential and a two-part filter. The removals address registers that kSkivB built, so
// this table cannot be walked on its own.
const Row kSkivB4[] = {
    toNull(&R::cslow_a),
    toNull(&R::cslow_b),
    toNull(&R::rseries_en),
    toNull(&R::rseries),
    intReg(&R::zap_en, u"zap_en", FPGA, 0x13, 0, 1),
    intReg(&R::jp_en, u"jp_en", FPGA, 0x14, 0, 1),
    dbl(&R::jp, u"JP", I2C, 0x00, 128, -2048, 2047, "###", u"mV"),
    dbl(&R::bessel_a, u"besselA", I2C, 0x02, 68, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_b, u"besselB", I2C, 0x03, 68, 792, 159155, "##.##", u"kHz"),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(kBesselKhz),
};

// Limit presets of the Skiv head stages: the common start, then the group's own values and the
// limit file.
using L = CompLimits;
// Starting values for every group. S uses them as they are, while H and B replace some of them;
// jp_min and jp_max are preset nowhere else, so leaving this table out would lose the JP range of
// kSkivS.
const Row kSkivLimits[] = {
    setLimit(&L::cfast, 100),   setLimit(&L::cslow0, 66),  setLimit(&L::cslow1, 66),
    setLimit(&L::jp_min, -254), setLimit(&L::jp_max, 256), setLimit(&L::rseries, 10000),
};
const Row kSkivLimitsS[] = {readLimits("skiv")};
// The limit file is read last, after the presets, so that values it supplies are not overwritten
// by them. The same order holds in kSkivLimitsB.
const Row kSkivLimitsH[] = {
    setLimit(&L::cfast, 200),     setLimit(&L::cslow0, 88), setLimit(&L::cslow1, 88),
    setLimit(&L::rseries, 20000), readLimits("skiv"),
};
const Row kSkivLimitsB[] = {
    setLimit(&L::rseries, 20000),
    setLimit(&L::cslow0, 75),
    setLimit(&L::cslow1, 75),
    readLimits("skiv"),
};

} // namespace

// Also called by buildSkiv for versions 2 and 129, so the model has to be tested together with the
// version: a Delvar whose version is 129 still gets kDelvarGains.
void Registers::buildDelvar() {
    const bool skiv129 =
        hw->identity.model == VELMORA_HW_MODEL_SKIV && hw->identity.hwVersion == 129;
    // Both tables must keep the same number of rows. With equal lengths the conditional yields an
    // array whose size is known; with different lengths it would decay to a pointer and the row
    // count would be lost.
    setGainTable(*hw, skiv129 ? kDelvarGainsSkiv129 : kDelvarGains, false);
    loadGainTable("delvar", 0);
    walk(*this, kDelvarHead);
    walk(*this, hw->identity.hwVersion == 128 ? kDelvarCslow75 : kDelvarCslow82);
    walk(*this, kDelvarTail);
}

void Registers::buildSkiv() {
    const int v = hw->identity.hwVersion;
    // These variants take the Delvar gain file and fixed ranges, and leave before any Skiv limit
    // is set. The extra table then builds vcmd_select again with default 7 in place of the Delvar
    // tail's 0.
    if (v == 2 || v == 129) {
        buildDelvar();
        walk(*this, kSkivVcmdSelect);
        return;
    }
    const bool groupS = v == 3 || v == 130;
    if (groupS) {
        setGainTable(*hw, kSkivGainsS, true);
    } else if (v == 131) {
        setGainTable(*hw, kSkivGainsH, true);
    } else {
        // Version 128 and version 4 have their own resistances; any version not named in this
        // method ends up with kSkivGainsB. All three tables have four rows, which the nested
        // conditional needs to keep the array size.
        setGainTable(*hw, v == 128 ? kSkivGainsB128 : v == 4 ? kSkivGainsB4 : kSkivGainsB, true);
    }
    loadGainTable("skiv", 0);
    // Limits come before the register rows in every branch, because those rows take their ranges
    // from CompLimits when they are walked.
    walk(*this, kSkivLimits);
    if (groupS) {
        walk(*this, kSkivLimitsS);
        walk(*this, kSkivS);
        return;
    }
    if (v == 131) {
        // This head stage's gains are fixed: the gain file read above is undone.
        setGainTable(*hw, kSkivGainsH, true);
        walk(*this, kSkivLimitsH);
        walk(*this, kSkivH);
        return;
    }
    walk(*this, kSkivLimitsB);
    walk(*this, kSkivB);
    // The corrections go last: they remove or replace registers that kSkivB has just built. Walked
    // earlier, they would be undone by it.
    if (v == 128) {
        walk(*this, kSkivB128);
    } else if (v == 4) {
        walk(*this, kSkivB4);
    }
}

} // namespace OrvanecAPI
