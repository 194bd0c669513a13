// The gain, limit and boost files a table reads from the working directory: which file each
// model and variant reads, what it changes, and that a missing or malformed file leaves the
// built-in values.
#include "table_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmora_test {
namespace {

using namespace OrvanecAPI;

using FilesTest = TableFixture;

using Labels = std::vector<std::u16string>;

// Places small text files in the working directory, builds a table and compares the resulting
// gains, ranges and boost entries with the file or the built-in values. A file has to exist before
// build(), which is what reads it. Gains and boost rows end up in the device's own vectors, while
// limits go through the process-wide compLimits and can outlast the device that read them. readAll
// returns exact bytes for log comparisons, and an empty string if the file cannot be opened.
std::string readAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(FilesTest, GainFileOverridesTheBuiltInGains) {
    // The format is a heading line, a count, then a label, a tab and a resistance per row. The tab
    // lets a label hold a space, and a count of 2 replaces only the first two of four gains.
    writeFile("orvane_0.cfg", "gains\n2\n10 MOhm\t1.5e7\nB\t2e8\n");
    auto hw = device(VELMORA_HW_MODEL_ORVANE, 0);
    hw->registers.build();
    EXPECT_EQ(hw->labels.gainLabels, (Labels{u"10 MOhm", u"B", u"1G", u"2G"}));
    EXPECT_EQ(hw->feedbackResistances, (std::vector<double>{1.5e7, 2e8, 1e9, 2e9}));
}

TEST_F(FilesTest, MalformedGainFileLeavesTheBuiltInGains) {
    // In turn: nothing at all, a missing count, a count that is no number, and a row without a
    // tab. The third shows that a good row is not used after a bad count.
    for (const char* text : {"", "gains\n", "gains\nmany\nA\t1\n", "gains\n4\nno tab here\n"}) {
        writeFile("orvane_0.cfg", text);
        auto hw = device(VELMORA_HW_MODEL_ORVANE, 128);
        hw->registers.build();
        EXPECT_EQ(hw->labels.gainLabels, (Labels{u"100M", u"1.6G", u"5G", u"10G"})) << text;
        EXPECT_EQ(hw->feedbackResistances, (std::vector<double>{9.9e7, 1.667e9, 5e9, 1e10}));
    }
}

// Which file each table reads, and which tables put their own gains back afterwards.
TEST_F(FilesTest, EachModelReadsItsOwnGainFile) {
    // Each file names itself in its first label, and all exist at once, so that label tells which
    // file a build used.
    for (const char* base : {"orvane", "delvar", "skiv", "castra", "kelvo", "orvane_duo"}) {
        writeFile(std::string(base) + "_0.cfg", std::string("g\n1\n") + base + "\t7\n");
    }
    // Variant 144 with user configuration 3 reads this file, while configuration 0 of variant 145
    // reads orvane_duo_0.cfg.
    writeFile("orvane_duo_3.cfg", "g\n1\nduo3\t7\n");
    struct Case {
        int model, version, userConfig;
        std::u16string first;
    };
    for (const Case& c : {
             Case{VELMORA_HW_MODEL_DELVAR, 0, 0, u"delvar"},
             Case{VELMORA_HW_MODEL_SKIV, 2, 0, u"delvar"}, // a Delvar board
             Case{VELMORA_HW_MODEL_SKIV, 3, 0, u"skiv"},
             Case{VELMORA_HW_MODEL_SKIV, 131, 0, u"10M"}, // fixed gains
             Case{VELMORA_HW_MODEL_SKIV, 0, 0, u"skiv"},
             Case{VELMORA_HW_MODEL_NIMBRA, 0, 0, u"10M"}, // reads no gain file
             Case{VELMORA_HW_MODEL_LORIMEL, 1, 0, u"1x"}, // reads no gain file
             Case{VELMORA_HW_MODEL_CASTRA, 0, 0, u"castra"},
             Case{VELMORA_HW_MODEL_CASTRA, 2, 1, u"10x 0pF"}, // follower head: fixed gains
             Case{VELMORA_HW_MODEL_CASTRA, 3, 0, u"10M"},
             Case{VELMORA_HW_MODEL_KELVO, 2, 0, u"kelvo"},
             Case{VELMORA_HW_MODEL_ORVANE_PLUS, 143, 0, u"orvane"},
             Case{VELMORA_HW_MODEL_ORVANE_PLUS, 140, 1, u"10x"},
             Case{VELMORA_HW_MODEL_ORVANE_PLUS, 140, 0, u"orvane"},
             Case{VELMORA_HW_MODEL_ORVANE_PLUS, 144, 1, u"10x"},
             Case{VELMORA_HW_MODEL_ORVANE_PLUS, 144, 3, u"duo3"},
             Case{VELMORA_HW_MODEL_ORVANE_PLUS, 145, 0, u"orvane_duo"},
         }) {
        auto hw = device(c.model, c.version, c.userConfig);
        hw->registers.build();
        // Using at() makes an empty gain list throw instead of reading outside the vector.
        EXPECT_EQ(hw->labels.gainLabels.at(0), c.first)
            << "model " << c.model << " variant " << c.version << " uc " << c.userConfig;
    }
}

TEST_F(FilesTest, LimitFileSetsTheRangesBuiltAfterIt) {
    writeFile("orvane_0.comp", "limits\ncslow0 100\n");
    auto hw = device(VELMORA_HW_MODEL_ORVANE_PLUS, 128);
    hw->registers.build();
    EXPECT_EQ(hw->registers.cslow_a->getMax(), 100);
    // The common CSlowA (entry 23) keeps its constant range.
    auto* common = dynamic_cast<RegisterDouble*>(hw->registers.objects.at(22).get());
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(common->getHWReg()->label, u"CSlowA");
    EXPECT_EQ(common->getMax(), 47);
    // A later limit change does not move a range already built.
    {
        // The limits are shared between builds, so the change is made under the build mutex; the
        // inner block releases it straight away.
        const vmu::LockGuard lock(tableBuildMutex());
        compLimits.cslow0 = 5;
    }
    EXPECT_EQ(hw->registers.cslow_a->getMax(), 100);
}

TEST_F(FilesTest, LimitFilesPerModel) {
    // A single limit file can set several limits, one name and value per line.
    writeFile("kelvo_0.comp", "limits\ncfast 150\nleak 1\n");
    writeFile("orvane_duo_0.comp", "limits\ncslow0 300\n");
    writeFile("skiv_0.comp", "limits\nrseries 5000\n");
    auto kelvo = device(VELMORA_HW_MODEL_KELVO, 1);
    kelvo->registers.build();
    EXPECT_EQ(kelvo->registers.cfast->getMax(), 150);
    EXPECT_EQ(kelvo->registers.leak->getMax(), 1);
    // The build just before took 150 from the file, so 200 also shows that variant 0 does not
    // inherit that leftover.
    auto kelvo0 = device(VELMORA_HW_MODEL_KELVO, 0); // reads no limit file
    kelvo0->registers.build();
    EXPECT_EQ(kelvo0->registers.cfast->getMax(), 200);
    auto duo = device(VELMORA_HW_MODEL_ORVANE_PLUS, 144, 0);
    duo->registers.build();
    EXPECT_EQ(duo->registers.cslow_a->getMax(), 300);
    auto skiv = device(VELMORA_HW_MODEL_SKIV, 0);
    skiv->registers.build();
    // A Skiv build sets rseries to 20000 by itself, so 5000 means the file is applied after the
    // model's own limits.
    EXPECT_EQ(skiv->registers.rseries->getMax(), 5000);
}

TEST_F(FilesTest, MalformedLimitFileLeavesTheBuiltInLimits) {
    // The second text has only one line, which counts as the heading, so its limit is not used.
    for (const char* text : {"", "cslow0 100", "limits\ncslow0 abc\n", "limits\n\n\n"}) {
        writeFile("orvane_0.comp", text);
        // Limits survive a build, so without this a value wrongly taken in one round could carry
        // over into the next.
        resetLimits();
        auto hw = device(VELMORA_HW_MODEL_ORVANE_PLUS, 128);
        hw->registers.build();
        EXPECT_EQ(hw->registers.cslow_a->getMax(), 200) << text;
    }
}

TEST_F(FilesTest, KovoLimitFileMovesTheCapacitanceRange) {
    writeFile("kovo2_0.comp", "limits\ncfast 255\n");
    auto a = device(VELMORA_HW_MODEL_KOVO, 9, 10);
    a->registers.build();
    // The lower end stays at -36 * 200 / 255 = -28.235, and the limit sets the width: -28.235 +
    // 255 = 226.765. Family B keeps its 200 with the same file present.
    EXPECT_NEAR(a->registers.cfast->getMin(), -28.2352941, 1e-9);
    EXPECT_NEAR(a->registers.cfast->getMax(), 226.7647059, 1e-6);
    auto b = device(VELMORA_HW_MODEL_KOVO, 8, 10);
    b->registers.build();
    EXPECT_EQ(b->registers.cfast->getMax(), 200);
}

TEST_F(FilesTest, KovoBoostFileFillsTheBoostTables) {
    // After the count, each row holds an enable, a frequency and a gain. Two rows replace the
    // first two of five entries; the other three stay built in.
    writeFile("kovo2_0.boost", "boost\n2\n1 20 30\n0 40 50\n");
    auto hw = device(VELMORA_HW_MODEL_KOVO, 10, 10);
    hw->registers.build();
    EXPECT_EQ(hw->boostTable.boostEnables, (std::vector<int>{1, 0, 0, 1, 1}));
    EXPECT_EQ(hw->boostTable.boostFrequencies, (std::vector<double>{20, 40, 128, 17, 48}));
    EXPECT_EQ(hw->boostTable.boostGains, (std::vector<double>{30, 50, 128, 52, 178}));
    EXPECT_FALSE(std::filesystem::exists("log_out.txt"));
    // The boost choices copy the tables as read.
    hw->registers.applyDefaults();
    // Defaults pick the first boost entry, whose 20 and 30 go out unchanged as codes.
    EXPECT_EQ(lastCode(hw->writes, Bus::i2c, 17, 0), 20);
    EXPECT_EQ(lastCode(hw->writes, Bus::i2c, 19, 0), 30);
    hw->writes.clear();
    hw->registers.gain_sel_boost_freq->setValue(0, 1);
    EXPECT_EQ(hw->writes, (std::vector<Write>{{Bus::i2c, 0, 17, 40, u"Boost Freq"}}));
}

TEST_F(FilesTest, KovoWithoutBoostFileKeepsTheDefaultsAndSaysSo) {
    // Older text is put there first, so the exact comparison below proves that the log is
    // overwritten, not appended to.
    writeFile("log_out.txt", "old content\nmore\n");
    // The cast gives both list elements one type, as the loop needs. The null round comes first,
    // while no boost file exists yet.
    for (const char* boost : {static_cast<const char*>(nullptr), "boost\n2\nabc\n"}) {
        if (boost != nullptr) {
            writeFile("kovo2_0.boost", boost);
        }
        auto hw = device(VELMORA_HW_MODEL_KOVO, 9, 11);
        hw->registers.build();
        EXPECT_EQ(hw->boostTable.boostEnables, (std::vector<int>{0, 0, 0, 1, 1}));
        EXPECT_EQ(hw->boostTable.boostFrequencies, (std::vector<double>{128, 128, 128, 17, 48}));
        EXPECT_EQ(hw->boostTable.boostGains, (std::vector<double>{128, 128, 128, 52, 178}));
        // The malformed file can be opened, so the message is checked only for the absent one.
        if (boost == nullptr) {
            EXPECT_EQ(readAll("log_out.txt"), "Couldn't open kovo2_0.boost\n");
        }
    }
    // Current clamp reads no boost file at all.
    std::filesystem::remove("log_out.txt");
    // With the boost file gone, an attempt to open it would create the log again, so no log means
    // no attempt.
    std::filesystem::remove("kovo2_0.boost");
    auto cc = device(VELMORA_HW_MODEL_KOVO, 9, 4);
    cc->registers.build();
    EXPECT_FALSE(std::filesystem::exists("log_out.txt"));
}

TEST_F(FilesTest, KovoGainFileRenamesButKeepsTheCodes) {
    writeFile("kovo2_0.cfg", "gains\n2\nAA\t5\nBB\t6\n");
    auto hw = device(VELMORA_HW_MODEL_KOVO, 9, 10);
    hw->registers.build();
    EXPECT_EQ(hw->labels.gainLabels, (Labels{u"AA", u"BB", u"1G", u"3.3G", u"10G"}));
    EXPECT_EQ(hw->labels.gain1Labels, hw->labels.gainLabels);
    EXPECT_EQ(hw->feedbackResistances, (std::vector<double>{5, 6, 9.09e8, 3.3333e9, 1.0e10}));
    hw->registers.gain->setValue(0, 0);
    // The label now comes from the file, but index 0 still sends code 1.
    EXPECT_EQ(hw->writes.back(), (Write{Bus::fpga, 0, 3, 1, u"gain"}));
    // Family B reads no file.
    auto b = device(VELMORA_HW_MODEL_KOVO, 17, 10);
    b->registers.build();
    EXPECT_EQ(b->labels.gainLabels.at(0), u"10M");
}

} // namespace
} // namespace velmora_test
