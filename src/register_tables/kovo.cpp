// The Kovo register table (model 10, the small USB amplifier). Two families by hardware
// version: A (9 to 16) takes its compensation ranges from compLimits and reads the kovo2 limit,
// boost and gain files; B (every other version) has fixed ranges and reads no file. Inside each
// family the configuration code of the selected user configuration picks voltage clamp (10, 11)
// or current clamp (4, 5, 6). The order of the steps is the order of the defaults.
#include "device/hardware.h"
#include "register_tables/table_rows.h"

#include <array>

namespace OrvanecAPI {

namespace {

using R = Registers;
using namespace tables;
using L = CompLimits;
constexpr auto FPGA = Endpoint::fpga;
constexpr auto I2C = Endpoint::i2c;

// 0 pF of CFast falls on code 36 of 255 with a 200 pF span.
constexpr double kCfastOffset = 28.2352941;

// The register rows, by their number (index 0 unused). Rows whose range differs between the
// families are given per family.
std::vector<Row> kovoRows(bool familyA) {
    // Sized to 38 so that a row's number is its index. The Bessel kind is only a filler: numbers 1
    // to 37 are all assigned below for both families, and number 0 must not be passed to addRows.
    std::vector<Row> rows(38, Row(Kind::BesselDefault));
    // Rows 1 and 5 both sit on FPGA address 0, as hwinput_reg and iclamp_on. In current clamp
    // buildKovo walks row 5 after row 1, so the order of the two decides whose default comes last.
    rows[1] = intReg(&R::hwinput_reg, u"head select", FPGA, 0, 0, 255);
    rows[2] = intReg(&R::vcmd_en, u"vcmd_en", FPGA, 25, 1, 1);
    rows[3] = intReg(&R::rs100_en, u"Rs100_en", FPGA, 30, 0, 1);
    rows[4] = intReg(&R::rseries_en, u"rseries_en", FPGA, 26, 0, 1);
    rows[5] = intReg(&R::iclamp_on, u"IclampOn", FPGA, 0, 0, 255);
    rows[6] = intReg(&R::zap_en, u"zap_en", FPGA, 31, 0, 1);
    rows[7] = intReg(&R::jp_en, u"jp_en", FPGA, 24, 0, 1);
    rows[8] = intReg(&R::icmp_en, u"icmp_en", FPGA, 20, 0, 1);
    rows[9] = intReg(&R::oocyte_en, u"oocyte_en", FPGA, 21, 0, 1);
    rows[10] = intReg(&R::force_divider, u"force_divider", FPGA, 1, 0, 1);
    rows[11] = intReg(&R::vcmd_gain, u"vcmd_gain", FPGA, 2, 1, 1);
    rows[12] = intReg(&R::iclamp_range, u"iclamp_range", FPGA, 4, 0, 1);
    rows[13] = intReg(&R::force_impedance, u"force_impedance", FPGA, 5, 0, 1);
    rows[14] = intReg(&R::oscope_15v, u"oscope_15V", FPGA, 27, 0, 1);
    rows[15] = intReg(&R::imodel_on, u"Imodel_On", FPGA, 27, 0, 1);
    // Same register and address as row 15 but with default 1. Family A walks row 15 for current
    // clamp and this one for voltage clamp; row 14 also uses address 27.
    rows[16] = intReg(&R::imodel_on, u"Imodel_On", FPGA, 27, 1, 1);
    rows[17] = intReg(&R::hpf, u"hpf_en", FPGA, 28, 0, 1);
    rows[18] = intReg(&R::hpf10x_en, u"hpf10x_en", FPGA, 29, 0, 1);
    // Shares FPGA address 28 with hpf_en of row 17. Family A never walks row 17, and family B
    // disables hpf before it walks this row.
    rows[19] = intReg(&R::boost_en, u"Boost En", FPGA, 28, 0, 1);
    rows[20] = dbl(&R::bessel_a, u"besselA", I2C, 1, 32, 792, 159155, "##.##", u"kHz");
    rows[21] = dbl(&R::bessel_b, u"besselB", I2C, 3, 32, 792, 159155, "##.##", u"kHz");
    if (familyA) {
        rows[22] = dbl(&R::rseries, u"RSeries", I2C, 2, 0, 0, lim(&L::rseries), "#####", u"kOhm");
        // Both ends are moved down by the offset, so the span stays equal to the limit. With the
        // preset of 200 pF the range is -28.2352941 to 171.7647059, and code 36 gives -28.2352941
        // + 36 * 200 / 255, which is 0 pF.
        rows[23] = dbl(&R::cfast, u"CFast", I2C, 50, 0, -kCfastOffset,
                       lim(&L::cfast, -kCfastOffset), "###.#", u"pF");
        rows[24] = dbl(&R::cslow_a, u"CSlowA", I2C, 33, 0, 0, lim(&L::cslow0), "##.#", u"pF");
        rows[25] = dbl(&R::cslow_b, u"CSlowB", I2C, 34, 0, 0, lim(&L::cslow1), "##.#", u"pF");
        rows[26] = dbl(&R::cslow_c, u"CSlowC", I2C, 35, 0, 0, lim(&L::cslow2), "##.#", u"pF");
        rows[29] = dbl(&R::jp, u"JP", I2C, 0, 128, lim(&L::jp_min), lim(&L::jp_max), "###", u"mV");
    } else {
        rows[22] = dbl(&R::rseries, u"RSeries", I2C, 2, 0, 0, 10000, "#####", u"kOhm");
        rows[23] = dbl(&R::cfast, u"CFast", I2C, 50, 0, 0, 200, "###.#", u"pF");
        rows[24] = dbl(&R::cslow_a, u"CSlowA", I2C, 33, 0, 0, 100, "##.#", u"pF");
        rows[25] = dbl(&R::cslow_b, u"CSlowB", I2C, 34, 0, 0, 100, "##.#", u"pF");
        rows[26] = dbl(&R::cslow_c, u"CSlowC", I2C, 35, 0, 0, 100, "##.#", u"pF");
        rows[29] = dbl(&R::jp, u"JP", I2C, 0, 128, -254, 256, "###", u"mV");
    }
    rows[27] = dbl(&R::leak, u"Leak", I2C, 48, 0, 0, 0.1, "###", u"MOhm-1");
    // The fine range is one 128th of the coarse one: 0.1 / 128 = 0.00078125. It only subtracts,
    // and its upper end is 0.
    rows[28] = rev(&R::leak_fine, u"Leak Fine", I2C, 49, 0, -0.00078125, 0, "###", u"MOhm-1");
    // The fine span of 10.2 mV over 255 steps is 0.04 mV per code, against 2 mV per code for a
    // coarse JP of -254 to 256 mV.
    rows[30] = dbl(&R::jp_fine, u"JP Fine", I2C, 32, 128, -5.08, 5.12, "###", u"mV");
    rows[31] = dbl(&R::gain_s1d, u"gain_s1d", I2C, 16, 128, 0, 255, "###", u"??");
    rows[32] = dbl(&R::gain_s1n, u"gain_s1n", I2C, 18, 128, 0, 255, "###", u"??");
    rows[33] = dbl(&R::gain_s2d, u"gain_s2d", I2C, 17, 128, 0, 255, "###", u"??");
    rows[34] = dbl(&R::gain_s2n, u"gain_s2n", I2C, 19, 128, 0, 255, "###", u"??");
    // Rows 35 and 36 use the I2C addresses of rows 33 and 34 (17 and 19): the boost settings and
    // the second x-gain stage occupy the same hardware registers, so a table needs to decide which
    // pair is active.
    rows[35] = dbl(&R::boost_freq, u"Boost Freq", I2C, 17, 128, 0, 255, "###", u"??");
    rows[36] = dbl(&R::boost_gain, u"Boost Gain", I2C, 19, 128, 0, 255, "###", u"??");
    rows[37] = dbl(&R::icmd_adj, u"Icmd Adj", I2C, 51, 128, -5, 5, "###", u"V");
    return rows;
}
// Both lists are built once at start-up, before any device is known. Family A's limits are
// therefore held as references to CompLimits fields and get their values only when the rows are
// walked.
const std::vector<Row> kRowsA = kovoRows(true);
const std::vector<Row> kRowsB = kovoRows(false);

// Family A's limit preset and limit file.
const Row kLimitsA[] = {
    setLimit(&L::cfast, 200),     setLimit(&L::cslow0, 100),  setLimit(&L::cslow1, 100),
    setLimit(&L::cslow2, 100),    setLimit(&L::jp_min, -254), setLimit(&L::jp_max, 256),
    setLimit(&L::rseries, 10000), readLimits("kovo2"),
};

const Row kBesselPair[] = {dpair(&R::bessel, &R::bessel_a, &R::bessel_b), besselDefault(2.5)};
// Positions follow kS1: None selects code 0, Head 2, Model 1. The choice starts at index 1, so
// Head is the default source.
const Row kSourceHead[] = {choice(&R::source, &R::hwinput_reg, 1, {0, 2, 1, 0})};
// In family A's current clamp the source is the model switch alone: index 0 (Head) clears
// imodel_on and index 1 (Head+Model) sets it.
const Row kSourceImodel[] = {choice(&R::source, &R::imodel_on, 0, {0, 1})};
// The first three codes are those of kSourceHead plus 8, for None, Head and VModel: 0, 2, 1 become
// 8, 10, 9.
const Row kSourceVmodel[] = {choice(&R::source, &R::hwinput_reg, 1, {8, 10, 9, 0})};

using Labels = std::vector<std::u16string>;
// Each label list is in the order of the codes of the source choice it is used with; reordering
// one without the other would make a label select the wrong input.
const Labels kS1 = {u"None", u"Head (Vclamp)", u"Model (Vclamp)"};
const Labels kS2 = {u"Head", u"Head+Model"};
const Labels kS3 = {u"None", u"Head", u"VModel"};
const Labels kS4 = {u"None", u"Head", u"IModel"};

// One x-gain step: its label and the divider and numerator codes of each stage.
struct XGain {
    const char16_t* label;
    // The codes fit a stage gain of 1 + num / div. For 10x that is 1 + 252 / 28 = 10, for 250x it
    // is 1 + 249 / 1 = 250, and the pair 255, 1 gives about 1.
    double div1, num1, div2, num2;
};
// Family A has one stage, so the zeros of the second stage are never turned into choices.
const XGain kXA[] = {{u"1x", 255, 1, 0, 0},
                     {u"10x", 28, 252, 0, 0},
                     {u"40x", 6, 234, 0, 0},
                     {u"100x", 2, 198, 0, 0},
                     {u"250x", 1, 249, 0, 0}};
// The stages multiply. 80x is 1 + 234 / 6 = 40 in the first stage times 1 + 255 / 255 = 2 in the
// second; 160x uses 1 + 255 / 85 = 4 there.
const XGain kXB6[] = {{u"1x", 255, 1, 255, 1},    {u"10x", 28, 252, 255, 1},
                      {u"20x", 13, 247, 255, 1},  {u"40x", 6, 234, 255, 1},
                      {u"80x", 6, 234, 255, 255}, {u"160x", 6, 234, 85, 255}};
constexpr std::size_t kXB5Rows = 5; // X-B5: the first five rows of X-B6

// One feedback gain: label, selector code, resistance in ohms.
struct Feedback {
    const char16_t* label;
    // The value for gain_reg, not the row's position. The tables use 0 for their last gain in
    // several cases, so a code of 0 does not mean that no gain is selected.
    unsigned code;
    double ohms;
};
using FeedbackTable = std::vector<Feedback>;
const FeedbackTable kFA = {{u"10M", 1, 1.0e7},
                           {u"100M", 2, 9.95e7},
                           {u"1G", 4, 1.3953e9},
                           {u"3.3G", 8, 6.6667e9},
                           {u"10G", 0, 2.0e10}};
const FeedbackTable kFA9 = {{u"10M", 1, 1.0e7},
                            {u"100M", 2, 9.9e7},
                            {u"1G", 4, 9.09e8},
                            {u"3.3G", 8, 3.3333e9},
                            {u"10G", 0, 1.0e10}};
const FeedbackTable kFA10 = {{u"0.5G", 15, 5.0e8},   {u"0.7G", 13, 7.0e8}, {u"0.9G", 1, 9.0e8},
                             {u"1.25G", 6, 1.25e9},  {u"1.7G", 2, 1.7e9},  {u"2.5G", 12, 2.5e9},
                             {u"3.3G", 10, 3.333e9}, {u"5G", 8, 5.0e9},    {u"10G", 0, 1.0e10}};
const FeedbackTable kFA11 = {{u"500M", 1, 4.88e8},
                             {u"1G", 2, 9.52e8},
                             {u"2G", 4, 2.222e9},
                             {u"7G", 8, 6.667e9},
                             {u"20G", 0, 2.0e10}};
// Three rows share code 8 and one resistance, which keeps the table at five positions, the length
// of the boost tables. Indexes 2, 3 and 4 therefore select the same hardware gain.
const FeedbackTable kFA12 = {{u"50K", 1, 2.5e5},
                             {u"100K", 2, 5.0e5},
                             {u"NG", 8, 1.0e6},
                             {u"200K", 8, 1.0e6},
                             {u"NG", 8, 1.0e6}};
const FeedbackTable& kFB = kFA9; // labels and codes of F-A, resistances of F-A9
const FeedbackTable kFB5 = {{u"10M", 1, 1.0e7},
                            {u"100M", 2, 1.0e8},
                            {u"1G", 4, 1.0e9},
                            {u"5G", 8, 5.0e9},
                            {u"Capacitive", 128, 1.0e10}};

// The boost lists are indexed by gain position. With the labels of kFA only 3.3G and 10G (indexes
// 3 and 4) enable the boost; the others keep 128, the default of rows 35 and 36.
const std::vector<int> kBoostEnables = {0, 0, 0, 1, 1};
const std::vector<double> kBoostFrequencies = {128, 128, 128, 17, 48};
const std::vector<double> kBoostGains = {128, 128, 128, 52, 178};
const std::vector<double> kCurrentClampFactorsA = {1, 10, 40, 100, 250};
const std::vector<double> kCurrentClampFactorsB = {1, 10, 40, 100, 250, 160, 320};

Labels labelsOf(const FeedbackTable& t) {
    Labels out;
    for (const Feedback& f : t) {
        out.emplace_back(f.label);
    }
    return out;
}
// Codes, labels and resistances are split into parallel lists in table order, so one index
// addresses the same gain in all three.
std::vector<double> codesOf(const FeedbackTable& t) {
    std::vector<double> out;
    for (const Feedback& f : t) {
        out.push_back(f.code);
    }
    return out;
}
std::vector<double> ohmsOf(const FeedbackTable& t) {
    std::vector<double> out;
    for (const Feedback& f : t) {
        out.push_back(f.ohms);
    }
    return out;
}

// Walks the rows in the order given, one at a time, so the caller's list is the order of the
// defaults. A number may come back in a later call to build that register again. Numbers are not
// range-checked and must lie between 1 and 37.
void addRows(Registers& r, const std::vector<Row>& rows, std::initializer_list<int> numbers)
    REQUIRES(tableBuildMutex()) {
    for (int n : numbers) {
        walk(r, std::span<const Row>(&rows[static_cast<std::size_t>(n)], 1));
    }
}

// Stage choices and the x-gain pair. Family A has one stage; family B two.
void addXGain(Registers& r, std::span<const XGain> table, bool twoStages)
    REQUIRES(tableBuildMutex()) {
    Hardware& hw = *r.hw;
    // The labels are appended below, so a list left from an earlier build would otherwise shift
    // every index.
    hw.labels.gain2Labels.clear();
    std::vector<double> div1, num1, div2, num2;
    for (const XGain& x : table) {
        hw.labels.gain2Labels.emplace_back(x.label);
        div1.push_back(x.div1);
        num1.push_back(x.num1);
        div2.push_back(x.div2);
        num2.push_back(x.num2);
    }
    // One choice per code register, all starting at index 0, which is 1x. They stand ahead of the
    // pairs because the pairs are made of them.
    std::vector<Row> rows = {
        choiceD(&R::gain_s1d_sel, &R::gain_s1d, 0, div1),
        choiceD(&R::gain_s1n_sel, &R::gain_s1n, 0, num1),
    };
    // Two levels of pairs let one gain2 index reach four registers. Index 4 of kXB6 (80x) stands
    // for divider 6 and numerator 234 in the first stage and 255 and 255 in the second.
    if (twoStages) {
        rows.push_back(choiceD(&R::gain_s2d_sel, &R::gain_s2d, 0, div2));
        rows.push_back(choiceD(&R::gain_s2n_sel, &R::gain_s2n, 0, num2));
        rows.push_back(ipair(&R::gain_s1_pair, &R::gain_s1d_sel, &R::gain_s1n_sel));
        rows.push_back(ipair(&R::gain_s2_pair, &R::gain_s2d_sel, &R::gain_s2n_sel));
        rows.push_back(ipair(&R::gain2, &R::gain_s1_pair, &R::gain_s2_pair));
    } else {
        rows.push_back(ipair(&R::gain2, &R::gain_s1d_sel, &R::gain_s1n_sel));
    }
    walk(r, rows);
}

const Row kGainReg[] = {intReg(&R::gain_reg, u"gain", FPGA, 3, 1, 255)};

bool isCurrentClamp(int code) { return code == 4 || code == 5 || code == 6; }

// Meant for codes that isCurrentClamp accepts; code 4 gives 0 and code 5 gives 1. Any lower code
// would give a negative raw value.
int iclampRangeOf(int code) { return code - 4; }

// Code 11 gives 2; every other code, 10 included, gives 1.
int vcmdGainOf(int code) { return code == 11 ? 2 : 1; }

} // namespace

void Registers::buildKovo() {
    const int version = hw->identity.hwVersion;
    const int code = hw->identity.propsUserConfig;
    // Any code other than 4, 5 and 6 is built as voltage clamp, so an unknown configuration also
    // takes that path.
    const bool currentClamp = isCurrentClamp(code);
    if (version >= 9 && version <= 16) {
        const std::vector<Row>& rows = kRowsA;
        hw->labels.sourceLabels = kS1;
        addRows(*this, rows, {1});
        walk(*this, kSourceHead);
        // Rows 10, 13, 17 and 18 are left out for this family, as are the second-stage rows 33 and
        // 34 further down.
        addRows(*this, rows, {2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 14, 15});
        addRows(*this, rows, {20, 21});
        walk(*this, kBesselPair);
        // Has to precede rows 22 to 26 and 29, whose ranges are read from these limits.
        walk(*this, kLimitsA);
        addRows(*this, rows, {22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
        addRows(*this, rows, {35, 36, 37});
        // Needs row 37 to have run, since it works on the register which that row creates.
        disableRegister(icmd_adj);
        addRows(*this, rows, {19});
        // G1: the x-gain of the first stage.
        hw->labels.gain1Labels = labelsOf(kFA);
        addXGain(*this, kXA, false);
        if (currentClamp) {
            hw->labels.sourceLabels = kS2;
            // Builds the input register and the model switch again, so that both start from their
            // defaults before the source is redefined as a choice on imodel_on.
            addRows(*this, rows, {1, 15});
            walk(*this, kSourceImodel);
            vcmd_en->setDefaultRaw(0);
            addRows(*this, rows, {5});
            iclamp_range->setDefaultRaw(iclampRangeOf(code));
            // G2: the main gain is the x-gain.
            hw->feedbackResistances = kCurrentClampFactorsA;
            // From here gain and gain2 are one register. Labels and factors have to change with
            // it: index 2 then reads 40x and carries the factor 40.
            gain = gain2;
            hw->labels.gainLabels = hw->labels.gain2Labels;
        } else {
            hw->labels.sourceLabels = kS3;
            addRows(*this, rows, {1});
            walk(*this, kSourceVmodel);
            addRows(*this, rows, {16});
            iclamp_range->setDefaultRaw(0);
            vcmd_en->setDefaultRaw(1);
            vcmd_gain->setDefaultRaw(vcmdGainOf(code));
            // G3: the main gain is the feedback gain, with the boost settings of each gain.
            std::vector<double> codes = codesOf(kFA);
            hw->boostTable.boostEnables = kBoostEnables;
            hw->boostTable.boostFrequencies = kBoostFrequencies;
            hw->boostTable.boostGains = kBoostGains;
            hw->labels.gain1Labels = labelsOf(kFA);
            hw->feedbackResistances = ohmsOf(kFA);
            switch (version) {
            // kFA9 has the labels and codes of kFA, so only the resistances change.
            case 9: hw->feedbackResistances = ohmsOf(kFA9); break;
            case 10:
                codes = codesOf(kFA10);
                hw->labels.gain1Labels = labelsOf(kFA10);
                hw->feedbackResistances = ohmsOf(kFA10);
                break;
            // The codes of kFA11 are again 1, 2, 4, 8, 0, so the list stays as it is while labels
            // and resistances are replaced.
            case 11:
                hw->labels.gain1Labels = labelsOf(kFA11);
                hw->feedbackResistances = ohmsOf(kFA11);
                break;
            case 12:
            case 16:
                codes = codesOf(kFA12);
                hw->labels.gain1Labels = labelsOf(kFA12);
                hw->feedbackResistances = ohmsOf(kFA12);
                break;
            default: break;
            }
            walk(*this, kGainReg);
            // Runs after the built-in boost values are stored and before the rows below copy them,
            // so that what the file supplies reaches the choices.
            loadBoostTable("kovo2", 0);
            std::vector<double> enables(hw->boostTable.boostEnables.begin(),
                                        hw->boostTable.boostEnables.end());
            // The boost choices start at index 0: their tables have five entries.
            const Row boost[] = {
                choice(&R::gain_sel_gain, &R::gain_reg, 1, codes),
                choice(&R::gain_sel_boost_en, &R::boost_en, 0, enables),
                choiceD(&R::gain_sel_boost_freq, &R::boost_freq, 0,
                        hw->boostTable.boostFrequencies),
                choiceD(&R::gain_sel_boost_gain, &R::boost_gain, 0, hw->boostTable.boostGains),
                ipair(&R::gain_pair_a, &R::gain_sel_gain, &R::gain_sel_boost_en),
                ipair(&R::gain_pair_b, &R::gain_sel_boost_freq, &R::gain_sel_boost_gain),
                ipair(&R::gain, &R::gain_pair_a, &R::gain_pair_b),
            };
            walk(*this, boost);
            hw->labels.gainLabels = hw->labels.gain1Labels;
            const Row feedback[] = {choice(&R::gain1, &R::gain_reg, 1, codes)};
            walk(*this, feedback);
            // Replaces the nested pair that the boost rows stored in gain; both names now reach
            // the plain choice on gain_reg.
            gain = gain1;
            loadGainTable("kovo2", 0);
            // The gain file is read after gainLabels was filled, so the labels are copied back to
            // keep gain1 and gain, now one register, under the same names.
            hw->labels.gain1Labels = hw->labels.gainLabels;
        }
    } else {
        const std::vector<Row>& rows = kRowsB;
        // Only versions 3 and 4 are told apart from the rest here; they get the five-step x-gain,
        // every other version of this family the six-step one.
        const int variant = version == 3 ? 0 : version == 4 ? 1 : 2;
        hw->labels.sourceLabels = kS1;
        addRows(*this, rows, {1});
        walk(*this, kSourceHead);
        addRows(*this, rows, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18});
        addRows(*this, rows, {22, 20, 21});
        walk(*this, kBesselPair);
        addRows(*this, rows, {23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 37});
        disableRegister(icmd_adj);
        // Outside versions 3 to 7 FPGA address 28 serves the boost enable, so the high-pass
        // register on that address is switched off before row 19 takes it over.
        if (version < 3 || version > 7) {
            disableIntRegister(hpf);
            addRows(*this, rows, {19});
        }
        // In voltage clamp I2C addresses 17 and 19 go to the boost frequency and gain. The
        // second-stage registers are disabled first so that two registers do not drive one
        // address.
        if (!currentClamp) {
            disableRegister(gain_s2n);
            disableRegister(gain_s2d);
            addRows(*this, rows, {35, 36});
        }
        if (currentClamp) {
            hw->labels.sourceLabels = kS4;
            addRows(*this, rows, {1});
            auto scope =
                std::make_unique<RegisterChoice>(hw, oscope_15v, 0, std::vector<unsigned>{1, 0, 1});
            // Scope and head choices are read at the same index: None is 1 and 16, Head is 0 and
            // 28, IModel is 1 and 24. The head choice starts at index 1, the scope choice at 0.
            auto head = std::make_unique<RegisterChoice>(hw, hwinput_reg, 1,
                                                         std::vector<unsigned>{16, 28, 24, 0});
            // The pair takes ownership of both choices, so the local pointers are empty
            // afterwards.
            add(source, std::make_unique<RegisterPair>(std::move(scope), std::move(head)));
            oscope_15v->setDefaultRaw(1);
            vcmd_en->setDefaultRaw(0);
            addRows(*this, rows, {5});
            iclamp_range->setDefaultRaw(iclampRangeOf(code));
        } else {
            hw->labels.sourceLabels = kS3;
            addRows(*this, rows, {1});
            // Unlike family A, this family keeps the plain head codes in voltage clamp; index 2,
            // labelled VModel, selects code 1.
            walk(*this, kSourceHead);
            oscope_15v->setDefaultRaw(1);
            vcmd_en->setDefaultRaw(1);
            vcmd_gain->setDefaultRaw(vcmdGainOf(code));
        }
        // G4: the x-gain of both stages.
        const std::span<const XGain> xgain(kXB6, variant == 2 ? std::size(kXB6) : kXB5Rows);
        addXGain(*this, xgain, true);
        // G5: the feedback gain.
        hw->feedbackResistances = ohmsOf(kFB);
        hw->labels.gainLabels = labelsOf(kFB);
        walk(*this, kGainReg);
        const Row mainGain[] = {choice(&R::gain, &R::gain_reg, 1, codesOf(kFB))};
        walk(*this, mainGain);
        // Version 5 alone has its own feedback table, with 5G in place of 3.3G and a Capacitive
        // entry on code 128. The variant test adds nothing to the version test, because version 5
        // always has variant 2.
        const FeedbackTable& feedback = variant == 2 && version == 5 ? kFB5 : kFB;
        hw->labels.gain1Labels = labelsOf(feedback);
        // Walked a second time so that gain_reg is back at its default of 1 before the choice for
        // gain1 is attached.
        walk(*this, kGainReg);
        const Row gain1Row[] = {choice(&R::gain1, &R::gain_reg, 1, codesOf(feedback))};
        walk(*this, gain1Row);
        // G6: the main gain by configuration.
        if (currentClamp) {
            // Overrides the main gain and the resistances set above; register, labels and factors
            // are switched together so that an index means the same in each.
            gain = gain2;
            hw->labels.gainLabels = hw->labels.gain2Labels;
            hw->feedbackResistances = kCurrentClampFactorsB;
        } else {
            gain = gain1;
            hw->labels.gainLabels = hw->labels.gain1Labels;
            hw->feedbackResistances = ohmsOf(feedback);
        }
    }
    // The main gain needs no connection of its own: every path above has made it the same register
    // as gain1 or gain2, and a further one would notify twice. The callbacks hold this object's
    // address, so it must stay in place while the registers can signal.
    for (auto* member : {&gain1, &gain2}) {
        (*member)->getSignal().connect([this](int channel) { notifyTelegraphs(channel); });
    }
    bessel->getSignal().connect([this](int channel) { notifyTelegraphs(channel); });
}

} // namespace OrvanecAPI
