// The three per-site files that change what the property builder reports: the stimulus range
// ("vcmd.range"), the slot overrides ("skiv_0.comp", "castra_0.comp") and the voltage-clamp
// gain count ("orvane_duo_0.cfg"). Parsers first, then their effect on whole builds.
#include "props_fixture.h"
#include "support/comma_locale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using fpga_props_test::build;
using fpga_props_test::Built;
using OrvanecAPI::parseGainCount;
using OrvanecAPI::parseSlotOverrides;
using OrvanecAPI::parseStimulusRange;

std::string show(std::optional<double> v) { return v ? std::to_string(*v) : "none"; }
std::string show(std::optional<int> v) { return v ? std::to_string(*v) : "none"; }

// ---- Parsers ----------------------------------------------------------------------------------

TEST(StimulusRangeText, KeysValuesAndRefusals) {
    struct Case {
        std::string text;
        std::optional<double> min, max, lsb;
    };
    const std::vector<Case> cases = {
        {"", {}, {}, {}},
        {"min -0.5\n", {}, {}, {}}, // the header is never read for values
        {"range\nmin -0.1\nmax 0.2\nlsb 0.001\n", -0.1, 0.2, 0.001},
        {"range\nminimum -0.3\nmaximal 0.4\nlsbits 0.002", -0.3, 0.4, 0.002},
        {"range\nmi -0.3\nMIN -0.3\nMax 1\n", {}, {}, {}},
        {"range\nmin -0.1 V lower end\nmax 0.2 ; upper\n", -0.1, 0.2, {}},
        {"range\r\nmin -0.1\r\nmax 0.2\r\n", -0.1, 0.2, {}},
        {"range\n\n  \tmin\t-0.1\n\n\nmax   .25\n", -0.1, 0.25, {}},
        {"range\nmin\n-0.1\nmax 0.2\n", -0.1, 0.2, {}}, // a value on the next line
        {"range\nmin -0.1\nmin -0.2\n", -0.2, {}, {}},  // a later line wins
        {"range\nmin 1,5\n", 1.0, {}, {}},              // no decimal comma
        {"range\nmin +2e-1\n", 0.2, {}, {}},
        {"range\nunit 7\nlsb 0.01\n", {}, {}, 0.01},
        // Reading stops at the first line without a number.
        {"range\nmin -0.1\nbogus\nmax 0.3\n", -0.1, {}, {}},
        {"range\nmin -0.1\nmax high\nlsb 0.5\n", -0.1, {}, {}},
        {"range\nmin +-1\nmax 0.3\n", {}, {}, {}},
        // Refused values are skipped, the lines after them still count.
        {"range\nlsb 0\nlsb -0.001\nmax 0.3\n", {}, 0.3, {}},
        {"range\nlsb 0.002\nlsb 0\n", {}, {}, 0.002},
        {"range\nmin nan\nmax inf\nlsb infinity\nmin -0.2\n", -0.2, {}, {}},
        {"range\nmin -1e999\nmax 1e999\nlsb 1e-999\nmax 0.3\n", {}, 0.3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const OrvanecAPI::StimulusRange r = parseStimulusRange(c.text);
        EXPECT_EQ(r.min, c.min) << show(r.min);
        EXPECT_EQ(r.max, c.max) << show(r.max);
        EXPECT_EQ(r.lsb, c.lsb) << show(r.lsb);
    }
}

TEST(SlotOverrideText, KeysValuesAndRefusals) {
    struct Case {
        std::string text;
        std::optional<int> slots, chans;
    };
    const std::vector<Case> cases = {
        {"", {}, {}},
        {"slots 3 chans 32\n", {}, {}}, // the header is never read for values
        {"comp\nslots 3\nchans 32\n", 3, 32},
        {"comp\nslotsUsed 4\nchansPerSlot 48\nchannels 32\n", 4, 48}, // first five characters
        {"comp\nslot 4\nchan 32\nSLOTS 4\n", {}, {}},
        {"comp\ncfast 200\nslots 5\njp_min -254\nrseries 10000\nchans 48\n", 5, 48},
        {"comp\nslots 4.7 boards\n", 4, {}},
        {"comp\r\nslots 6\r\nchans 32\r\n", 6, 32},
        // The slot count the FPGA's slot words can carry: 0..8.
        {"comp\nslots 0\n", 0, {}},
        {"comp\nslots 8\n", 8, {}},
        {"comp\nslots 9\nslots -1\nslots 1000\n", {}, {}},
        {"comp\nslots 9\nslots 2\n", 2, {}},
        {"comp\nslots 2\nslots 9\n", 2, {}},
        // The board widths there are: 32 and 48.
        {"comp\nchans 16\nchans 0\nchans -32\nchans 64\nchans 2\n", {}, {}},
        {"comp\nchans 32\nchans 24\n", {}, 32},
        // Reading stops at the first line without an integer.
        {"comp\nslots abc\nchans 32\n", {}, {}},
        {"comp\nleak .5\nslots 3\n", {}, {}},
        {"comp\nslots 99999999999\nchans 32\n", {}, {}},
        {"comp\nslots 3\nchans\n", 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const OrvanecAPI::SlotOverrides o = parseSlotOverrides(c.text);
        EXPECT_EQ(o.slotCount, c.slots) << show(o.slotCount);
        EXPECT_EQ(o.channelsPerSlot, c.chans) << show(o.channelsPerSlot);
    }
}

TEST(GainCountText, FirstWordAfterTheHeader) {
    struct Case {
        std::string text;
        std::optional<int> count;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"gains\n", {}},
        {"6\n", {}}, // the header is never read for values
        {"gains\n6\n", 6},
        {"gains\n6\tentries\n2 MOhm\t2e6\n", 6},
        {"gains\r\n3\r\n", 3},
        {"gains\n\n   7\n", 7},
        {"gains\n12abc\n", 12},
        {"gains\n+5\n", 5},
        {"gains\nGain\t1e6\n", 0}, // a label where the count belongs
        {"gains\n0\n", 0},
        {"gains\n-3\n", {}}, // no negative count of gains
        {"gains\n99999999999\n", 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<int> n = parseGainCount(c.text);
        EXPECT_EQ(n, c.count) << show(n);
    }
}

// The three files read the same in any locale of the process.
void expectLocaleIndependentNumbers() {
    EXPECT_EQ(parseStimulusRange("r\nmin -0.125\n").min, -0.125);
    EXPECT_EQ(parseSlotOverrides("c\nslots 3.5\n").slotCount, 3);
}

TEST(OverrideText, NumbersIgnoreADecimalCommaInTheGlobalStreamLocale) {
    const velmora_test::CommaStreamLocale comma;
    expectLocaleIndependentNumbers();
}

TEST(OverrideText, NumbersIgnoreADecimalCommaInTheCLocale) {
    const velmora_test::CommaCLocale comma;
    if (!comma.installed()) {
        GTEST_SKIP() << "no comma-decimal C locale (de_DE, fr_FR) is installed";
    }
    expectLocaleIndependentNumbers();
}

// ---- Files in the working directory -----------------------------------------------------------

class OverrideFiles : public fpga_props_test::InWorkDir {
protected:
    // The bytes of both records equal, and the layouts.
    static void expectSame(const Built& a, const Built& b) {
        EXPECT_EQ(std::memcmp(&a.props, &b.props, sizeof a.props), 0);
        EXPECT_EQ(std::memcmp(&a.ex, &b.ex, sizeof a.ex), 0);
        EXPECT_EQ(a.layout.channelsPerSlot, b.layout.channelsPerSlot);
        EXPECT_EQ(a.layout.slotIds, b.layout.slotIds);
        EXPECT_EQ(a.layout.extraSlotId, b.layout.extraSlotId);
    }

    // A build's records and layout with the slot fields replaced, for comparing a build that
    // read a slot override with the one that did not.
    static Built withSlots(Built b, int cps, std::vector<int> ids) {
        b.layout.channelsPerSlot = cps;
        b.layout.slotIds = std::move(ids);
        b.props.nslots = static_cast<int>(b.layout.slotIds.size());
        b.props.nchans = b.props.nslots * cps;
        return b;
    }

    struct Config {
        int model, version, userConfig;
    };
};

TEST_F(OverrideFiles, NoFileLeavesTheBuiltInValues) {
    EXPECT_FALSE(OrvanecAPI::readSlotOverrides("skiv", 0));
    EXPECT_FALSE(OrvanecAPI::readSlotOverrides("castra", 0));
    EXPECT_EQ(OrvanecAPI::readGainCount("orvane_duo", 0, 4), 4);
    EXPECT_EQ(OrvanecAPI::readGainCount("orvane_duo", 0, 9), 9);
    EXPECT_EQ(OrvanecAPI::overrideSlotCount(), 2);
    EXPECT_EQ(OrvanecAPI::overrideChannelsPerSlot(), 16);
}

// The range file replaces the stimulus range and resolution, and with the resolution the
// +-15 lsb pair, on every model and user configuration: nothing else.
TEST_F(OverrideFiles, StimulusRangeChangesRangeResolutionAndTheirLsbPairOnly) {
    const std::vector<Config> configs = {{1, 1, 0}, {2, 1, 0},   {2, 140, 1}, {3, 3, 1},
                                         {6, 2, 1}, {8, 128, 0}, {9, 1, 0},   {0, 0, 0}};
    std::vector<Built> plain;
    for (const Config& c : configs) {
        plain.push_back(build(c.model, c.version, c.userConfig));
    }
    writeFile("vcmd.range", "stimulus range\nmin -0.1\nmax 0.15\nlsb 0.002\n");
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const Config& c = configs[i];
        SCOPED_TRACE(std::to_string(c.model) + "/" + std::to_string(c.version) + "/" +
                     std::to_string(c.userConfig));
        Built expected = plain[i];
        expected.props.stimulus_value_min = -0.1;
        expected.props.stimulus_value_max = 0.15;
        expected.props.stimulus_value_lsb = 0.002;
        expected.ex.stimulus_lsb15_min = -15 * 0.002;
        expected.ex.stimulus_lsb15_max = 15 * 0.002;
        expectSame(build(c.model, c.version, c.userConfig), expected);
    }
}

TEST_F(OverrideFiles, StimulusRangeFileWithOnlyRefusedValuesChangesNothing) {
    const Built plain = build(2, 137, 0);
    for (const std::string text : {"hdr\nlsb 0\nlsb -0.5\nmin nan\nmax inf\nmin 1e999\n",
                                   "min -9 max 9 lsb 1\n", "hdr\nbogus\nmin -9\n", ""}) {
        SCOPED_TRACE(text);
        writeFile("vcmd.range", text);
        expectSame(build(2, 137, 0), plain);
    }
    std::filesystem::remove("vcmd.range");
    std::filesystem::create_directory("vcmd.range"); // a folder of that name
    expectSame(build(2, 137, 0), plain);
}

// A range the file leaves empty or reversed, with the model's own end where it names one end
// only, is ignored and the model's range stays; the file's resolution is still taken. What a
// later line corrects is taken.
TEST_F(OverrideFiles, StimulusRangeThatIsEmptyOrReversedKeepsTheModelsRange) {
    struct Case {
        const char* text;
        std::optional<double> min, max; // none: the model's own
        std::optional<double> lsb;
    };
    const std::vector<Case> cases = {
        {"h\nmin 5\nmax -5\nlsb 0.001\n", {}, {}, 0.001},
        {"h\nmin 0.1\nmax 0.1\n", {}, {}, {}},
        {"h\nmin 50\n", {}, {}, {}},  // above the model's maximum
        {"h\nmax -50\n", {}, {}, {}}, // below the model's minimum
        {"h\nmin 0.1\n", 0.1, {}, {}},
        {"h\nmax -0.1\n", {}, -0.1, {}},
        {"h\nmin 5\nmax -5\nmin -1\nmax 1\n", -1.0, 1.0, {}},
    };
    const std::vector<Config> configs = {{1, 1, 0}, {3, 1, 0}, {9, 1, 0}};
    for (const Config& config : configs) {
        std::filesystem::remove("vcmd.range");
        const Built plain = build(config.model, config.version, config.userConfig);
        ASSERT_LT(plain.props.stimulus_value_min, -0.1);
        ASSERT_GT(plain.props.stimulus_value_max, 0.1);
        ASSERT_LT(plain.props.stimulus_value_max, 50.0);
        ASSERT_GT(plain.props.stimulus_value_min, -50.0);
        for (const Case& c : cases) {
            SCOPED_TRACE("model " + std::to_string(config.model) + ": " + c.text);
            writeFile("vcmd.range", c.text);
            Built expected = plain;
            expected.props.stimulus_value_min = c.min.value_or(plain.props.stimulus_value_min);
            expected.props.stimulus_value_max = c.max.value_or(plain.props.stimulus_value_max);
            if (c.lsb) {
                expected.props.stimulus_value_lsb = *c.lsb;
                expected.ex.stimulus_lsb15_min = -15 * *c.lsb;
                expected.ex.stimulus_lsb15_max = 15 * *c.lsb;
            }
            const Built got = build(config.model, config.version, config.userConfig);
            EXPECT_EQ(got.props.stimulus_value_min, expected.props.stimulus_value_min);
            EXPECT_EQ(got.props.stimulus_value_max, expected.props.stimulus_value_max);
            expectSame(got, expected);
        }
    }
}

// The file is read again at every build: a changed file takes effect at the next one.
TEST_F(OverrideFiles, StimulusRangeIsReadAgainAtEveryBuild) {
    writeFile("vcmd.range", "hdr\nmax 0.2\n");
    EXPECT_EQ(build(3, 1, 0).props.stimulus_value_max, 0.2);
    writeFile("vcmd.range", "hdr\nmax 0.3\n");
    EXPECT_EQ(build(3, 1, 0).props.stimulus_value_max, 0.3);
    std::filesystem::remove("vcmd.range");
    EXPECT_EQ(build(3, 1, 0).props.stimulus_value_max, 0.256);
}

// The Skiv takes the slot count of its file; channels per slot come from its own layout.
TEST_F(OverrideFiles, SkivSlotCount) {
    struct Case {
        std::string text;
        Config config;
        int cps;
        std::vector<int> slots;
    };
    const std::vector<Case> cases = {
        {"comp\nslots 3\n", {3, 1, 0}, 16, {0, 1, 2}},
        {"comp\nslots 3\n", {3, 3, 1}, 2, {0, 1, 2}},
        {"comp\nslots 3\nchans 48\n", {3, 130, 0}, 16, {0, 1, 2}},
        {"comp\nslots 0\n", {3, 1, 0}, 16, {}},
        {"comp\nslots 8\n", {3, 130, 1}, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " on " + std::to_string(c.config.version));
        OrvanecAPI::resetSlotOverrides();
        const Built plain = build(c.config.model, c.config.version, c.config.userConfig);
        writeFile("skiv_0.comp", c.text);
        const Built b = build(c.config.model, c.config.version, c.config.userConfig);
        std::filesystem::remove("skiv_0.comp");
        expectSame(b, withSlots(plain, c.cps, c.slots));
    }
}

// A file with only a channels-per-slot value still counts as an override for the Skiv, which
// then takes the process-wide slot count: 2 at load, or the last one any file gave.
TEST_F(OverrideFiles, SkivWithOnlyChannelsPerSlotTakesTheProcessWideSlotCount) {
    const Built plain = build(3, 1, 0);
    writeFile("skiv_0.comp", "comp\nchans 32\n");
    expectSame(build(3, 1, 0), withSlots(plain, 16, {0, 1}));

    writeFile("castra_0.comp", "comp\nslots 5\n");
    ASSERT_TRUE(OrvanecAPI::readSlotOverrides("castra", 0));
    expectSame(build(3, 1, 0), withSlots(plain, 16, {0, 1, 2, 3, 4}));
}

TEST_F(OverrideFiles, CastraSlotCountAndChannelsPerSlot) {
    struct Case {
        std::string text;
        Config config;
        int cps;
        std::vector<int> slots;
    };
    const std::vector<Case> cases = {
        {"comp\nslots 2\nchans 32\n", {6, 1, 0}, 32, {0, 1}},
        {"comp\nchans 32\nslots 3\n", {6, 129, 0}, 32, {0, 1, 2}},
        {"comp\nslots 1\nchans 48\n", {6, 2, 1}, 48, {0}},
        {"comp\nslots 0\nchans 32\n", {6, 1, 0}, 32, {}},
        // Without a width in any file the boards keep their own 48 channels.
        {"comp\nslots 3\n", {6, 1, 0}, 48, {0, 1, 2}},
        // Without a count in any file the process-wide 2 slots apply.
        {"comp\nchans 32\n", {6, 129, 0}, 32, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " on " + std::to_string(c.config.version));
        OrvanecAPI::resetSlotOverrides();
        const Built plain = build(c.config.model, c.config.version, c.config.userConfig);
        writeFile("castra_0.comp", c.text);
        const Built b = build(c.config.model, c.config.version, c.config.userConfig);
        std::filesystem::remove("castra_0.comp");
        expectSame(b, withSlots(plain, c.cps, c.slots));
    }
}

// A value read from the Skiv's file serves a later Castra build whose file lacks that word.
TEST_F(OverrideFiles, OverrideValuesLastForTheProcess) {
    const Built plain = build(6, 1, 0);
    writeFile("skiv_0.comp", "comp\nchans 32\nslots 4\n");
    build(3, 1, 0);
    std::filesystem::remove("skiv_0.comp");
    EXPECT_EQ(OrvanecAPI::overrideSlotCount(), 4);
    EXPECT_EQ(OrvanecAPI::overrideChannelsPerSlot(), 32);

    writeFile("castra_0.comp", "comp\nslots 1\n");
    expectSame(build(6, 1, 0), withSlots(plain, 32, {0}));
    // Without its file the Castra is back to its own layout; the values stay stored.
    std::filesystem::remove("castra_0.comp");
    expectSame(build(6, 1, 0), plain);
    EXPECT_EQ(OrvanecAPI::overrideSlotCount(), 1);
}

// Values no device can take leave the records, the layout and the stored overrides alone.
TEST_F(OverrideFiles, RefusedSlotValuesChangeNothing) {
    const std::vector<Config> configs = {{3, 1, 0}, {3, 3, 1}, {6, 1, 0}, {6, 129, 0}};
    for (const std::string text :
         {"comp\nslots 9\nchans 20\n", "comp\nslots -1\nchans 0\nchans -48\n",
          "comp\nslots 1000000\nchans 16\n", "slots 3 chans 32\n", "comp\ncfast 100\n", ""}) {
        SCOPED_TRACE(text);
        for (const Config& c : configs) {
            const Built plain = build(c.model, c.version, c.userConfig);
            writeFile("skiv_0.comp", text);
            writeFile("castra_0.comp", text);
            EXPECT_FALSE(OrvanecAPI::readSlotOverrides("skiv", 0));
            const Built b = build(c.model, c.version, c.userConfig);
            std::filesystem::remove("skiv_0.comp");
            std::filesystem::remove("castra_0.comp");
            expectSame(b, plain);
            EXPECT_EQ(OrvanecAPI::overrideSlotCount(), 2);
            EXPECT_EQ(OrvanecAPI::overrideChannelsPerSlot(), 16);
        }
    }
}

// Only the Skiv and the Castra read slot override files.
TEST_F(OverrideFiles, OtherModelsReadNoSlotOverrides) {
    const std::vector<Config> configs = {{1, 1, 0}, {2, 1, 0},   {4, 128, 0}, {5, 2, 0},
                                         {8, 1, 0}, {8, 128, 0}, {9, 1, 0}};
    std::vector<Built> plain;
    for (const Config& c : configs) {
        plain.push_back(build(c.model, c.version, c.userConfig));
    }
    for (const char* base : {"skiv", "castra", "delvar", "kelvo"}) {
        writeFile(std::string(base) + "_0.comp", "comp\nslots 1\nchans 32\n");
    }
    for (std::size_t i = 0; i < configs.size(); ++i) {
        SCOPED_TRACE(configs[i].model);
        expectSame(build(configs[i].model, configs[i].version, configs[i].userConfig), plain[i]);
    }
    EXPECT_EQ(OrvanecAPI::overrideSlotCount(), 2);
}

// The gain-count file sets the gain count of the voltage-clamp configuration of the Orvane
// Plus 140, 144, 145 and the Castra 2, up to the count their register tables hold (what they
// describe without the file), and nothing else anywhere.
TEST_F(OverrideFiles, GainCountOfTheVoltageClampConfigurations) {
    const std::vector<Config> affected = {{2, 140, 0}, {2, 144, 0}, {2, 145, 0}, {6, 2, 0}};
    const std::vector<Config> unaffected = {{2, 140, 1}, {2, 144, 1}, {6, 2, 1}, {2, 1, 0},
                                            {2, 142, 0}, {6, 1, 0},   {3, 3, 0}, {9, 1, 0}};
    struct FileCase {
        std::string text;
        int gains;
    };
    const std::vector<FileCase> files = {
        {"gains\n6\nA\t1e6\n", 6}, {"gains\nA\t1e6\n", 0}, {"gains\n-2\n", 4}, {"gains\n", 4}};
    std::vector<Built> plainAffected, plainUnaffected;
    for (const Config& c : affected) {
        plainAffected.push_back(build(c.model, c.version, c.userConfig));
    }
    for (const Config& c : unaffected) {
        plainUnaffected.push_back(build(c.model, c.version, c.userConfig));
    }
    for (const FileCase& f : files) {
        SCOPED_TRACE(f.text);
        writeFile("orvane_duo_0.cfg", f.text);
        for (std::size_t i = 0; i < affected.size(); ++i) {
            Built expected = plainAffected[i];
            expected.props.ngains = std::min(f.gains, plainAffected[i].props.ngains);
            expectSame(build(affected[i].model, affected[i].version, affected[i].userConfig),
                       expected);
        }
        for (std::size_t i = 0; i < unaffected.size(); ++i) {
            expectSame(build(unaffected[i].model, unaffected[i].version, unaffected[i].userConfig),
                       plainUnaffected[i]);
        }
    }
    // Another index or base is another file.
    EXPECT_EQ(OrvanecAPI::readGainCount("orvane_duo", 1, 4), 4);
    EXPECT_EQ(OrvanecAPI::readGainCount("orvane", 0, 4), 4);
    writeFile("orvane_duo_0.cfg", "gains\n6\n");
    EXPECT_EQ(OrvanecAPI::readGainCount("orvane_duo", 0, 4), 6);
}

} // namespace
