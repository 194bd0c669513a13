// The gain table, compensation limit and boost table files.
#include "test_device.h"

#include "registers/registers.h"
#include "support/comma_locale.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace OrvanecAPI;
using namespace velmora_test;

namespace {

// The same text with every LF preceded by a CR.
std::string crlf(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n') {
            out += '\r';
        }
        out += ch;
    }
    return out;
}

// The starting resistances 1 to 4 mark entries the parser left alone: a 4 still in the last place
// means the fourth gain was not replaced.
struct GainTable {
    std::vector<std::u16string> labels{u"g0", u"g1", u"g2", u"g3"};
    std::vector<double> ohms{1, 2, 3, 4};
    // Writes over the members in place, so what a file does not supply keeps its earlier content.
    void parse(const std::string& text) { parseGainTable(text, labels, ohms); }
};

TEST(GainTableFile, ReplacesTheEntriesItHolds) {
    // The heading carries a TAB and a value of its own, 5e8, which must not end up in entry 0. The
    // count is one less than the four gains, so g3 and its 4 have to survive. Words after the
    // count and after a value are ignored.
    const std::string text = "Gain table 500 MOhm\t5e8\n"
                             "3 entries\n"
                             "10 MOhm\t1e7\n"
                             "100 MOhm\t1e8 ohms\n"
                             "1 GOhm\t1e9\n";
    // Both line ends must give the same result. A CR left on a line would show up in the
    // comparison if it were taken as part of a label or a value.
    for (const std::string& variant : {text, crlf(text)}) {
        GainTable t;
        t.parse(variant);
        EXPECT_EQ(t.labels,
                  (std::vector<std::u16string>{u"10 MOhm", u"100 MOhm", u"1 GOhm", u"g3"}));
        EXPECT_EQ(t.ohms, (std::vector<double>{1e7, 1e8, 1e9, 4}));
    }
}

TEST(GainTableFile, ValueWordsReadLikeAtofInTheCLocale) {
    GainTable t;
    // Reading stops at the first character that does not fit a number, so 10M gives 10 and x gives
    // 0 without ending the table. Blanks before the value and a plus sign are accepted.
    t.parse("h\n4\na\t10M\nb\tx\nc\t  +2.5e3\nd\t\n-0.5\n");
    // The last value word follows on the line after its TAB.
    EXPECT_EQ(t.ohms, (std::vector<double>{10, 0, 2500, -0.5}));
    EXPECT_EQ(t.labels[3], u"d");
}

TEST(GainTableFile, CountsAndEndsBoundTheReading) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> ohms;
    };
    // Every case starts from 1, 2, 3, 4, so the expected vector shows how many entries were taken
    // before the reading stopped. A count of 9 is cut to the four gains. A count with no digits
    // acts like 0, while one too large for 64 bits still lets the entry that is there be read.
    // After a bad line nothing more is taken: the entry for c is well formed, yet the third value
    // stays 3.
    const Case cases[] = {
        {"more_entries_than_gains", "h\n9\na\t10\nb\t11\nc\t12\nd\t13\ne\t14\n", {10, 11, 12, 13}},
        {"file_ends_early", "h\n3\na\t10\n", {10, 2, 3, 4}},
        {"zero_count", "h\n0\na\t10\n", {1, 2, 3, 4}},
        {"negative_count", "h\n-2\na\t10\n", {1, 2, 3, 4}},
        {"count_word_without_digits", "h\nmany\na\t10\n", {1, 2, 3, 4}},
        {"heading_only", "a\t10\n", {1, 2, 3, 4}},
        {"empty", "", {1, 2, 3, 4}},
        {"line_without_tab_stops", "h\n3\na\t10\nno tab here 11\nc\t12\n", {10, 2, 3, 4}},
        {"infinite_value_stops", "h\n3\na\t10\nb\t1e999\nc\t12\n", {10, 2, 3, 4}},
        {"nan_value_stops", "h\n3\na\t10\nb\tnan\n", {10, 2, 3, 4}},
        {"label_without_value", "h\n2\na\t10\nb\t", {10, 2, 3, 4}},
        {"huge_count", "h\n99999999999999999999\na\t10\n", {10, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        GainTable t;
        t.parse(c.text);
        EXPECT_EQ(t.ohms, c.ohms) << c.name;
    }
}

TEST(GainTableFile, LongWordsAndLabels) {
    GainTable t;
    // Neither the words nor the labels may be cut at a fixed length: the count is a 1 behind a
    // long run of zeros, the label has 300 characters and the value 201 digits. The value still
    // fits a double, as 1 followed by 200 zeros is 1e200.
    const std::string longLabel(300, 'L');
    const std::string longValue = "1" + std::string(200, '0');
    t.parse("h\n0000000000000000000000000000000000000000000000000000000000000000000000001\n" +
            longLabel + "\t" + longValue + "\n");
    EXPECT_EQ(t.labels[0], std::u16string(300, u'L'));
    EXPECT_DOUBLE_EQ(t.ohms[0], 1e200);
}

TEST(GainTableFile, LabelsAreUtf8OrLatin1) {
    // The literal is split before the A because a hex escape takes all hex digits that follow it,
    // and A is one.
    EXPECT_EQ(decodeLabel("10 \xC2\xB5"
                          "A"),
              u"10 \u00B5A"); // UTF-8
    EXPECT_EQ(decodeLabel("caf\xC3\xA9"), u"caf\u00E9");
    // Four UTF-8 bytes become one code point above U+FFFF, which takes two char16_t units.
    EXPECT_EQ(decodeLabel("\xF0\x9F\x98\x80"), u"\U0001F600"); // outside the BMP
    EXPECT_EQ(decodeLabel("10 \xB5"
                          "A"),
              u"10 \u00B5A"); // Latin-1
    // In UTF-8 this byte opens a three-byte sequence, and nothing follows it, so the label is read
    // as Latin-1 with one character for each byte.
    EXPECT_EQ(decodeLabel("\xE9"), u"\u00E9");
    EXPECT_EQ(decodeLabel("\xC0\x80"), u"\u00C0\u0080");           // overlong: not UTF-8
    EXPECT_EQ(decodeLabel("\xED\xA0\x80"), u"\u00ED\u00A0\u0080"); // a surrogate: not UTF-8
    GainTable t;
    // The same fallback has to work for a label that comes out of a whole file, not only for a
    // direct call of decodeLabel.
    t.parse("h\n1\n\xE9t\xE9\t1\n");
    EXPECT_EQ(t.labels[0], u"\u00E9t\u00E9");
}

TEST(CompLimitsFile, KeysSelectFieldsByPrefix) {
    // A key matches when it starts with a field name, not the other way round: leak_fine sets
    // leak, but cslow is too short for cslow0 or cslow1. A key that matches nothing is passed over
    // and the reading goes on. Of two lines for one field the later wins, so cslow0 ends at 40.
    const std::string text = "cfast 100\n" // the heading is never read
                             "cfast 150 pF\n"
                             "leak_fine 2\n" // begins with leak
                             "CFAST 9\n"     // case matters
                             "cslow 5\n"     // begins no field name
                             "chans 8\n"
                             "slots 2\n"
                             "cslow0 30\n"
                             "cslow0 40\n"
                             "jp_min -1.5e2\n"
                             "jp_max +300\n"
                             "\n"
                             "rseries\t 2000"; // no final line end
    for (const std::string& variant : {text, crlf(text)}) {
        CompLimits limits;
        parseCompLimits(variant, limits);
        EXPECT_EQ(limits.cfast, 150);
        EXPECT_EQ(limits.leak, 2);
        EXPECT_EQ(limits.cslow0, 40);
        // No line names cslow1, so it keeps the value a new CompLimits starts with.
        EXPECT_EQ(limits.cslow1, 47);
        EXPECT_EQ(limits.jp_min, -150);
        EXPECT_EQ(limits.jp_max, 300);
        EXPECT_EQ(limits.rseries, 2000);
    }
}

TEST(CompLimitsFile, KeyWithoutANumberEndsTheReading) {
    // The number after leak is in turn a word, absent, too large for a double, and not a number.
    // Each time cfast, read before it, stays at 120, leak keeps its initial 0.5, and a cslow0 line
    // further down has no effect. This is stricter than the gain table, where a word without
    // digits counts as 0.
    for (const char* text :
         {"h\ncfast 120\nleak pF\ncslow0 30\n", "h\ncfast 120\nleak",
          "h\ncfast 120\nleak 1e999\ncslow0 30\n", "h\ncfast 120\nleak nan\ncslow0 30\n"}) {
        CompLimits limits;
        parseCompLimits(text, limits);
        EXPECT_EQ(limits.cfast, 120) << text;
        EXPECT_EQ(limits.leak, 0.5) << text;
        EXPECT_EQ(limits.cslow0, 47) << text;
    }
}

// The three vectors run in parallel, one index for each entry. The last two entries differ from
// the first three, so a shifted write would show.
struct BoostVectors {
    std::vector<int> enables{0, 0, 0, 1, 1};
    std::vector<double> freqs{128, 128, 128, 17, 48};
    std::vector<double> gains{128, 128, 128, 52, 178};
};

TEST(BoostTableFile, ReplacesTheEntriesItHolds) {
    // Blanks and TABs both separate the numbers, text after the third number is ignored, and a
    // negative gain is kept as it is. With a count of 2, entries 2 to 4 must stay as they were.
    const std::string text = "boost\n2\n1 17.5 52 first\n0\t100 -3\n";
    for (const std::string& variant : {text, crlf(text)}) {
        BoostVectors v;
        parseBoostTable(variant, v.enables, v.freqs, v.gains);
        EXPECT_EQ(v.enables, (std::vector<int>{1, 0, 0, 1, 1}));
        EXPECT_EQ(v.freqs, (std::vector<double>{17.5, 100, 128, 17, 48}));
        EXPECT_EQ(v.gains, (std::vector<double>{52, -3, 128, 52, 178}));
    }
}

TEST(BoostTableFile, MalformedEntriesStopTheReading) {
    struct Case {
        const char* text;
        std::vector<int> enables;
    };
    // The first three enables start at 0, so each 1 among them is an entry that was taken. In the
    // line with abc the enable itself is readable, but it stays 0: an entry is not stored until
    // its numbers have been read. The same holds for an entry with only two numbers. The
    // 99999999999 does not fit an int.
    const Case cases[] = {
        {"b\n9\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n", {1, 1, 1, 1, 1}},
        {"b\n3\n1 1 1\n1 abc 1\n1 1 1\n", {1, 0, 0, 1, 1}},
        {"b\n3\n1 1 1\n1 1\n", {1, 0, 0, 1, 1}},
        {"b\n3\n1 1 1\n99999999999 1 1\n", {1, 0, 0, 1, 1}},
        {"b\nnone\n1 1 1\n", {0, 0, 0, 1, 1}},
        {"b\n-1\n1 1 1\n", {0, 0, 0, 1, 1}},
        {"", {0, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        BoostVectors v;
        parseBoostTable(c.text, v.enables, v.freqs, v.gains);
        EXPECT_EQ(v.enables, c.enables) << c.text;
    }
}

// Parses a limit file, a gain file and a reversed register's text under the current locale.
void expectLocaleIndependentNumbers() {
    CompLimits limits;
    // A reader that expected a comma would stop at the point and return 9 instead of 9.9e7.
    parseCompLimits("h\ncfast 9.9e7\n", limits);
    EXPECT_EQ(limits.cfast, 9.9e7);
    GainTable t;
    t.parse("h\n1\na\t2.5\n");
    EXPECT_EQ(t.ohms[0], 2.5);
    TestDevice hw({.channels = 1});
    // In a reversed register the highest code stands for the lowest value, so code 255 gives the
    // lower limit, -5.08. Here the conversion runs the other way, from number to text.
    RegisterDoubleRev rev(&hw, -5.08, 20, std::make_unique<NopReg>(nullptr, u"", 0, 0), "#", u"");
    rev.setRaw(0, 255);
    EXPECT_EQ(rev.getText(), u"-5.08");
}

TEST(TextFiles, NumbersIgnoreADecimalCommaInTheGlobalStreamLocale) {
    // The object needs a name: an unnamed temporary would already be destroyed when the check
    // runs.
    const velmora_test::CommaStreamLocale comma;
    expectLocaleIndependentNumbers();
}

TEST(TextFiles, NumbersIgnoreADecimalCommaInTheCLocale) {
    const velmora_test::CommaCLocale comma;
    // Which locales exist depends on the machine. Without a comma locale the check would pass
    // without testing anything, so the test reports a skip instead.
    if (!comma.installed()) {
        GTEST_SKIP() << "no comma-decimal C locale (de_DE, fr_FR) is installed";
    }
    expectLocaleIndependentNumbers();
}

// Runs a test inside an empty working directory of its own.
class TextFileReaders : public ::testing::Test {
protected:
    void SetUp() override {
        previous = std::filesystem::current_path();
        // The process id and the test name keep runs that happen at the same time out of each
        // other's files.
        dir = std::filesystem::path(::testing::TempDir()) /
              ("registers_files_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        // compLimits is shared by the whole process, so it is copied here under its mutex and put
        // back in TearDown.
        const vmu::LockGuard lock(tableBuildMutex());
        savedLimits = compLimits;
    }
    void TearDown() override {
        {
            const vmu::LockGuard lock(tableBuildMutex());
            compLimits = savedLimits;
        }
        // Leave the directory before deleting it, so that the process does not stay in one that is
        // gone. The error_code overload keeps a failed removal from throwing.
        std::filesystem::current_path(previous);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }
    // A file that does not exist reads as an empty string.
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path previous;
    std::filesystem::path dir;
    CompLimits savedLimits;
};

TEST_F(TextFileReaders, GainTableByBaseAndIndex) {
    TestDevice hw({.channels = 2});
    hw.labels.gainLabels = {u"a", u"b", u"c", u"d"};
    hw.feedbackResistances = {1, 2, 3, 4};
    hw.registers.loadGainTable("orvane", 0); // no file: the table stays
    EXPECT_EQ(hw.feedbackResistances, (std::vector<double>{1, 2, 3, 4}));
    // The file name is made of the base, an underscore, the index and the extension. Its count of
    // 1 replaces the first gain only.
    write("orvane_duo_2.cfg", "h\n1\n10x\t5e8\n");
    hw.registers.loadGainTable("orvane_duo", 2);
    EXPECT_EQ(hw.labels.gainLabels[0], u"10x");
    EXPECT_EQ(hw.feedbackResistances, (std::vector<double>{5e8, 2, 3, 4}));
}

TEST_F(TextFileReaders, CompLimitsAreProcessWide) {
    // Held for the whole body because the test reads and writes compLimits directly. It is
    // released when the body ends, before TearDown locks the same mutex.
    const vmu::LockGuard lock(tableBuildMutex());
    write("skiv_0.comp", "h\ncfast 100\n");
    Registers::loadCompLimits("skiv");
    EXPECT_EQ(compLimits.cfast, 100);
    compLimits.cfast = 200;             // the next builder writes its own value first ...
    Registers::loadCompLimits("kelvo"); // ... and a missing file keeps it
    EXPECT_EQ(compLimits.cfast, 200);
}

TEST_F(TextFileReaders, MissingBoostFileIsLoggedOnce) {
    TestDevice hw({.channels = 1});
    hw.boostTable.boostEnables = {0, 1};
    hw.boostTable.boostFrequencies = {128, 17};
    hw.boostTable.boostGains = {128, 52};
    hw.registers.loadBoostTable("kovo2", 0);
    // The log lands in the working directory. The comparison is exact, so after the second failure
    // the file must hold that one line and no longer the first.
    EXPECT_EQ(read("log_out.txt"), "Couldn't open kovo2_0.boost\n");
    hw.registers.loadBoostTable("kovo3", 1);
    EXPECT_EQ(read("log_out.txt"), "Couldn't open kovo3_1.boost\n");
    EXPECT_EQ(hw.boostTable.boostEnables, (std::vector<int>{0, 1}));
    // Once the file exists, its single entry replaces entry 0 and leaves entry 1 alone.
    write("kovo2_0.boost", "b\n1\n1 20 30\n");
    hw.registers.loadBoostTable("kovo2", 0);
    EXPECT_EQ(hw.boostTable.boostEnables, (std::vector<int>{1, 1}));
    EXPECT_EQ(hw.boostTable.boostFrequencies, (std::vector<double>{20, 17}));
    EXPECT_EQ(hw.boostTable.boostGains, (std::vector<double>{30, 52}));
}

} // namespace
