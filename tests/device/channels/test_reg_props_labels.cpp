// Register properties of every VELMORA_REGISTER on every model table, against the expected
// tables written from the amplifier documentation (the register-table suite's rows); and the
// gain and source labels.
#include "channel_settings_fixture.h"
#include "table_harness.h"

#include <string>

using namespace velmora_test;

namespace {

using ChanProps = ChanOpsFixture;
using ChanLabels = ChanOpsFixture;

// The member behind each selector 0..12, and the member of its enable register.
const char* const kMembers[13] = {"cfast",    "cslow_a",    "cslow_b",   "cslow_c", "cslow_d",
                                  "rseries",  "leak",       "jp",        "jp_fine", "leak_fine",
                                  "icmd_adj", "boost_freq", "boost_gain"};
// Parallel to kMembers: entry i names the enable register of selector i. A null entry makes rowOf
// return null, so selectors 0 and 9 to 12 are expected to report can_be_disabled as false on every
// table.
const char* const kEnables[13] = {
    nullptr, "cslow_a_en", "cslow_b_en", "cslow_c_en", "cslow_d_en", "rseries_en", "leak_en",
    "jp_en", "jp_fine_en", nullptr,      nullptr,      nullptr,      nullptr};

// The row that a member's register came from, or null when the model lacks it.
const ExpRow* rowOf(const ExpCase& c, const char* member) {
    if (member == nullptr) {
        return nullptr;
    }
    const auto it = c.members.find(member);
    // A member can be missing from the map or present with a negative row index, and both mean the
    // model lacks it. The sign has to be tested before the cast below, which would turn -1 into a
    // huge index.
    if (it == c.members.end() || it->second < 0) {
        return nullptr;
    }
    return &c.rows[static_cast<std::size_t>(it->second)];
}

// Copies the field up to its terminator, so that comparisons look at the characters and not at the
// pointers.
std::u16string text(const char16_t* field) { return std::u16string(field); }

TEST_F(ChanProps, EveryRegisterOnEveryTable) {
    for (const ExpCase& c : loadCases()) {
        SCOPED_TRACE(c.name);
        auto hw = built(c.model, c.version, 2, 4, c.userConfig);
        // Starts one below and ends one above the valid selectors 0 to 12. Both outsiders still
        // return VELMORA_ERR_OK, with N/A texts and zeros, and their branch must continue before
        // reg indexes the 13-entry arrays.
        for (int reg = -1; reg <= 13; ++reg) {
            SCOPED_TRACE("register " + std::to_string(reg));
            // Fresh for each selector, so no value carries over from the one before.
            velmora_reg_props p{};
            ASSERT_EQ(hw->GetRegProps(static_cast<VELMORA_REGISTER>(reg), &p), VELMORA_ERR_OK);
            if (reg < 0 || reg > 12) {
                EXPECT_EQ(text(p.label), u"N/A");
                EXPECT_EQ(text(p.units), u"N/A");
                EXPECT_FALSE(p.supported);
                EXPECT_FALSE(p.can_be_disabled);
                EXPECT_EQ(p.v_min, 0.0);
                EXPECT_EQ(p.v_max, 0.0);
                EXPECT_EQ(p.v_lsb, 0.0);
                EXPECT_EQ(p.v_divisions, 0u);
                EXPECT_EQ(p.v_default, 0.0);
                EXPECT_EQ(p.pct_lsb, 0.0);
                continue;
            }
            // 256 codes have 255 steps between them, hence 1/255. These three checks come before
            // the row lookup because they hold even for a register the model lacks.
            EXPECT_DOUBLE_EQ(p.pct_lsb, 1.0 / 255);
            EXPECT_EQ(p.v_divisions, 256u);
            EXPECT_EQ(p.can_be_disabled, rowOf(c, kEnables[reg]) != nullptr);
            const ExpRow* row = rowOf(c, kMembers[reg]);
            // An absent register differs from an invalid selector: its label is empty, its units
            // are "--" and its range is 0 to 1.
            if (row == nullptr) {
                EXPECT_FALSE(p.supported);
                EXPECT_EQ(text(p.label), u"");
                EXPECT_EQ(text(p.units), u"--");
                EXPECT_EQ(p.v_min, 0.0);
                EXPECT_EQ(p.v_max, 1.0);
                EXPECT_DOUBLE_EQ(p.v_lsb, 1.0 / 255);
                continue;
            }
            EXPECT_TRUE(p.supported);
            if (row->kind != "D" && row->kind != "R") {
                continue; // composite registers: described by their own classes
            }
            EXPECT_EQ(text(p.label), u16(row->label));
            EXPECT_EQ(text(p.units), u16(row->units));
            // The added 1 keeps the tolerance above zero when the limit itself is 0. The step and
            // default checks below scale with the span instead, so a row's hi must not lie below
            // its lo.
            EXPECT_NEAR(p.v_min, row->lo, 1e-6 * (1 + std::abs(row->lo)));
            EXPECT_NEAR(p.v_max, row->hi, 1e-6 * (1 + std::abs(row->hi)));
            EXPECT_NEAR(p.v_lsb, (row->hi - row->lo) / 255, 1e-6 * (row->hi - row->lo));
            // An R row counts its code from the other end. With lo 0, hi 510 and def 55, the code
            // becomes 200 and the expected default 400; a D row would give 110.
            const int code = row->kind == "R" ? 255 - row->def : row->def;
            EXPECT_NEAR(p.v_default, row->lo + (row->hi - row->lo) / 255 * code,
                        1e-6 * (row->hi - row->lo));
        }
    }
}

// ---- Labels -------------------------------------------------------------------------------

TEST_F(ChanLabels, GainAndSourceLabels) {
    TestDevice hw;
    hw.hwProps.nsources = 4;
    hw.labels.gainLabels = {u"10M", u"100M", u"1G", u"2G"};
    hw.labels.gain2Labels = {u"x1", u"x2"};
    hw.hwPropsEx01.ngains2 = 2;
    EXPECT_EQ(text(hw.getGainLabel(2)), u"1G");
    EXPECT_EQ(text(hw.getGain2Label(1)), u"x2");
    EXPECT_EQ(text(hw.getSourceLabel(1)), u"Head");
    EXPECT_EQ(text(hw.getSourceLabel(3)), u"Model 2");
    // The source names follow the model at the time of the call: on the same device, source 1
    // changes from Head to Loopback.
    hw.identity.model = VELMORA_HW_MODEL_LORIMEL;
    EXPECT_EQ(text(hw.getSourceLabel(0)), u"Head");
    EXPECT_EQ(text(hw.getSourceLabel(1)), u"Loopback");
    EXPECT_EQ(text(hw.getSourceLabel(2)), u"NA");

    struct Row {
        const char* what;
        std::function<void()> call;
        unsigned line;
        const char* function;
    };
    // Lowered from 4, so source 2, which just answered NA, is now refused by the count.
    hw.hwProps.nsources = 2;
    const std::vector<Row> rows = {
        {"gain ngains", [&] { hw.getGainLabel(4); }, 1259, "getGainLabel"},
        {"gain -1", [&] { hw.getGainLabel(-1); }, 1259, "getGainLabel"},
        {"gain1 without a first stage", [&] { hw.getGain1Label(0); }, 1267, "getGain1Label"},
        {"gain2 ngains2", [&] { hw.getGain2Label(2); }, 1275, "getGain2Label"},
        {"source nsources", [&] { hw.getSourceLabel(2); }, 1283, "getSourceLabel"},
        {"source -1", [&] { hw.getSourceLabel(-1); }, 1283, "getSourceLabel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Thrown t = thrown_by(row.call);
        EXPECT_EQ(t.code, VELMORA_ERR_INVALID_CHOICE);
        // All rows share one error code, so the line and function show which getter refused.
        EXPECT_TRUE(t.at("hardware", row.line, row.function)) << ::testing::PrintToString(t.lines);
    }
    // a bound larger than the list never reads past it
    hw.hwProps.ngains = 9;
    // Index 5 passes the raised count of 9 but lies beyond the four labels, so the list's own size
    // has to refuse it.
    EXPECT_EQ(thrown_by([&] { hw.getGainLabel(5); }).code, VELMORA_ERR_INVALID_CHOICE);
}

} // namespace
