// The two amplifier configuration files: "velconfig.sys" (feedback values and labels per gain)
// and the custom amplifier configuration (header, then records for this amplifier and user
// configuration). Each case is a small file in an empty working directory; the device has 4
// gains and 4 channels and a real register table, so register records reach real registers.
#include "files_device.h"
#include "test_support.h"

#include <unistd.h>

#include <cmath>
#include <locale>

using namespace velmora_test;

namespace {

// A decimal comma, to show that the readers do not follow the process's locale.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        saved = std::filesystem::current_path();
        std::filesystem::current_path(folder.path());
        reset();
    }
    void TearDown() override { std::filesystem::current_path(saved); }

    // A new device with 4 gains, 4 channels and the register table of its model.
    void reset() {
        device =
            std::make_unique<FilesDevice>(std::vector<ConfigShape>{{2, 4, 0, 4, 2}}, "12345-A");
        device->registers.build();
        device->feedbackResistances = {1e6, 1e7, 1e8, 1e9};
        device->labels.gainLabels = {u"1M", u"10M", u"100M", u"1G"};
        device->hwProps.stimulus_value_min = -1.0;
        device->hwProps.stimulus_value_max = 1.0;
        device->hwProps.stimulus_value_lsb = 2.0 / 65536;
        device->boostSettings.resize({4, 4});
    }

    std::string custom(const std::string& text) {
        write_file("amp.cfg", text);
        return device->loadCustomAmpConfig("amp.cfg");
    }

    TempFolder folder;
    std::filesystem::path saved;
    std::unique_ptr<FilesDevice> device;
};

struct GainCase {
    const char* what;
    const char* text;
    std::vector<double> ohms;
    std::vector<std::u16string> labels;
};

// Records "rf index value label": only the tag rf (as written), indexes 0..3 and values above
// 0 act; reading ends at the first field that is not what it must be.
TEST_F(ConfigFiles, SystemConfigSetsFeedbackValuesAndLabels) {
    const std::vector<GainCase> cases = {
        {"one record", "rf 2 5e8 500M\n", {1e6, 1e7, 5e8, 1e9}, {u"1M", u"10M", u"500M", u"1G"}},
        {"index outside",
         "rf 4 5e8 X\nrf -1 5e8 Y\n",
         {1e6, 1e7, 1e8, 1e9},
         {u"1M", u"10M", u"100M", u"1G"}},
        {"tag in capitals and other tags",
         "RF 2 5e8 X\nxx 1 5e8 Y\nrf 0 2e6 2M\n",
         {2e6, 1e7, 1e8, 1e9},
         {u"2M", u"10M", u"100M", u"1G"}},
        {"CR LF lines",
         "rf 0 3e6 3M\r\nrf 1 3e7 30M\r\n",
         {3e6, 3e7, 1e8, 1e9},
         {u"3M", u"30M", u"100M", u"1G"}},
        {"a comment ends the reading",
         "rf 0 3e6 3M\n; set gain 1 next\nrf 1 3e7 30M\n",
         {3e6, 1e7, 1e8, 1e9},
         {u"3M", u"10M", u"100M", u"1G"}},
        {"no final line feed",
         "rf 3 7e9 7G",
         {1e6, 1e7, 1e8, 7e9},
         {u"1M", u"10M", u"100M", u"7G"}},
        {"values not above 0 ignored",
         "rf 1 0 Z\nrf 2 -5e8 Y\nrf 3 2e9 2G\n",
         {1e6, 1e7, 1e8, 2e9},
         {u"1M", u"10M", u"100M", u"2G"}},
        {"a value beyond double ends the reading",
         "rf 1 1e999 Big\nrf 0 5e6 5M\n",
         {1e6, 1e7, 1e8, 1e9},
         {u"1M", u"10M", u"100M", u"1G"}},
        {"incomplete last record",
         "rf 0 4e6 4M\nrf 1 4e7\n",
         {4e6, 1e7, 1e8, 1e9},
         {u"4M", u"10M", u"100M", u"1G"}},
    };
    for (const GainCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        write_file("velconfig.sys", c.text);
        EXPECT_EQ(device->loadSystemConfig(), "Ok");
        EXPECT_EQ(device->feedbackResistances, c.ohms);
        EXPECT_EQ(device->labels.gainLabels, c.labels);
    }
    reset();

    // No file: "Ok", nothing changed.
    std::filesystem::remove("velconfig.sys");
    EXPECT_EQ(device->loadSystemConfig(), "Ok");
    EXPECT_EQ(device->feedbackResistances, (std::vector<double>{1e6, 1e7, 1e8, 1e9}));

    // Numbers in the C locale whatever the process's locale says.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    write_file("velconfig.sys", "rf 1 2.5e7 25M\n");
    device->loadSystemConfig();
    std::locale::global(previous);
    EXPECT_EQ(device->feedbackResistances[1], 2.5e7);
}

// The header: comment and empty lines before it are skipped; the version line must follow it
// at once; CR LF line ends are accepted. A refused header changes nothing.
TEST_F(ConfigFiles, CustomConfigHeader) {
    const std::string body = "gain 0 2e6 2M\n";
    const struct {
        const char* what;
        std::string text;
        std::string result;
    } cases[] = {
        {"plain", "VelmoraCustomAmpConfig\nVersion 1\n" + body, ""},
        {"comments and empty lines first",
         "; made by hand\n\n;\nVelmoraCustomAmpConfig\nVersion 1\n" + body, ""},
        {"CR LF", "VelmoraCustomAmpConfig\r\nVersion 1\r\ngain 0 2e6 2M\r\n", ""},
        {"empty line before the version", "VelmoraCustomAmpConfig\n\nVersion 1\n" + body,
         "The version of the stimulus is not compatible with this version of VelmoraLab"},
        {"another version", "VelmoraCustomAmpConfig\nVersion 2\n" + body,
         "The version of the stimulus is not compatible with this version of VelmoraLab"},
        {"another header", "VelmoraStimulus\nVersion 1\n" + body, "Not a valid stimulus."},
        {"header after blanks", "  VelmoraCustomAmpConfig\nVersion 1\n" + body,
         "Not a valid stimulus."},
        {"empty file", "", "Not a valid stimulus."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device->feedbackResistances[0] = 1e6;
        EXPECT_EQ(custom(c.text), c.result);
        EXPECT_EQ(device->feedbackResistances[0], c.result.empty() ? 2e6 : 1e6);
    }
    EXPECT_EQ(device->loadCustomAmpConfig("no such file"), "Could not open amplifier config file.");
    EXPECT_EQ(device->loadCustomAmpConfig(nullptr), "Could not open amplifier config file.");
}

constexpr const char* kHeader = "VelmoraCustomAmpConfig\nVersion 1\n";

// Gain and stimulus records, case-insensitive keywords, records with degenerate values
// ignored, and reading that stops at a field that cannot be read.
TEST_F(ConfigFiles, CustomConfigGainAndStimulusRecords) {
    EXPECT_EQ(custom(std::string(kHeader) + "GAIN 1 2e9 2G\n"
                                            "  gain 2 3e8 300M ; blanks first: still a record\n"
                                            "gain 4 1e5 X\n"
                                            "gain 3 0 Zero\n"
                                            "stimulus -0.2 0.2 4000\n"),
              "");
    EXPECT_EQ(device->feedbackResistances, (std::vector<double>{1e6, 2e9, 3e8, 1e9}));
    EXPECT_EQ(device->labels.gainLabels[1], u"2G");
    EXPECT_EQ(device->hwProps.stimulus_value_min, -0.2);
    EXPECT_EQ(device->hwProps.stimulus_value_max, 0.2);
    EXPECT_DOUBLE_EQ(device->hwProps.stimulus_value_lsb, 0.0001);

    // Degenerate ranges and step counts leave the range as it was.
    custom(std::string(kHeader) + "stimulus 0.2 -0.2 10\nstimulus -1 1 0\nstimulus -1 1 -5\n"
                                  "stimulus 0.5 0.5 10\n");
    EXPECT_EQ(device->hwProps.stimulus_value_min, -0.2);
    EXPECT_DOUBLE_EQ(device->hwProps.stimulus_value_lsb, 0.0001);

    // A field that is not a number ends the reading; what came before stays.
    custom(std::string(kHeader) + "gain 0 5e6 5M\ngain x 1e7 Y\ngain 3 9e9 9G\n");
    EXPECT_EQ(device->feedbackResistances[0], 5e6);
    EXPECT_EQ(device->feedbackResistances[3], 1e9);
}

// Register records: range and units, "disable" in any case makes the register absent, and a
// range whose maximum is not above its minimum is ignored.
TEST_F(ConfigFiles, CustomConfigRegisterRecords) {
    auto& r = device->registers;
    ASSERT_NE(r.cfast, r.null_double) << "the table has a CFast register";
    ASSERT_NE(r.jp, r.null_double) << "the table has a JP register";
    custom(std::string(kHeader) + "cfast 1 50 fF keep\njp -100 100 mV x\n");
    EXPECT_EQ(r.cfast->getMin(), 1.0);
    EXPECT_EQ(r.cfast->getMax(), 50.0);
    EXPECT_EQ(r.cfast->getUnits(), u"fF");
    EXPECT_EQ(r.jp->getMin(), -100.0);

    custom(std::string(kHeader) + "cfast 5 5 pF x\nCFAST 9 2 pF x\n");
    EXPECT_EQ(r.cfast->getMin(), 1.0);
    EXPECT_EQ(r.cfast->getMax(), 50.0);

    custom(std::string(kHeader) + "Cfast 0 100 XX Disable\n");
    EXPECT_EQ(r.cfast, r.null_double);
    // A record on an absent register changes nothing shared by the absent registers.
    const double nullMax = r.null_double->getMax();
    custom(std::string(kHeader) + "cfast 0 999 pF keep\n");
    EXPECT_EQ(r.null_double->getMax(), nullMax);
}

// Amplifier and user-configuration sections select the records that follow; boost records
// store settings for one channel or all, drop channels outside the device and gains outside.
TEST_F(ConfigFiles, CustomConfigSectionsAndBoostRecords) {
    custom(std::string(kHeader) + "amplifier 12345\n"
                                  "gain 0 7e6 skipped\n"
                                  "user_config 0\n"
                                  "gain 1 7e6 skipped\n"
                                  "amplifier 12345-A\n"
                                  "user_config 1\n"
                                  "gain 2 7e6 skipped\n"
                                  "user_config 0\n"
                                  "gain 3 7e6 applied\n"
                                  "amplifier other\n"
                                  "gain 0 8e6 skipped\n");
    EXPECT_EQ(device->feedbackResistances, (std::vector<double>{1e6, 1e7, 1e8, 7e6}));

    {
        StreamCapture err(std::cerr); // the channel check's location line
        custom(std::string(kHeader) + "boost -1 0 1 100 2 50\n"
                                      "boost 9 1 1 1 1 1\n"
                                      "boost 2 1 0 10 20 30\n"
                                      "boost 0 4 1 1 1 1\n");
    }
    for (int c = 0; c < 4; ++c) {
        const auto& s = device->boostSettings.at(c, 0);
        EXPECT_TRUE(s.enable);
        EXPECT_EQ(s.lpf, 100.0);
        EXPECT_EQ(s.gain, 2.0);
        EXPECT_EQ(s.frequency, 50.0);
    }
    EXPECT_FALSE(device->boostSettings.at(2, 1).enable);
    EXPECT_EQ(device->boostSettings.at(2, 1).frequency, 30.0);
    EXPECT_EQ(device->boostSettings.at(1, 1).frequency, 0.0);
}

} // namespace
