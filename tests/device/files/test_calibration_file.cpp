// The calibration tables and their block: sizing from the user configurations, the block
// written and read byte for byte against a fixture made from the layout by hand, and the
// refusals of blocks that do not fit (cut short, another version, values that are not numbers,
// unusable handles), each leaving the tables and the calibration switches as they were.
#include "files_device.h"
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

using namespace velmora_test;
using OrvanecAPI::CalibrationTables;

namespace {

// The example layout: four user configurations of 2 sources, 4 gains, one high-pass setting,
// 16 channels and 2 stimuli: 2 + 4 x 1552 bytes.
std::vector<ConfigShape> example() { return std::vector<ConfigShape>(4, ConfigShape{}); }

// User configurations of different shapes, one without high-pass settings at all and one with
// four.
std::vector<ConfigShape> mixed() {
    return {ConfigShape{2, 3, 0, 4, 2}, ConfigShape{1, 2, -1, 4, 1}, ConfigShape{3, 2, 3, 2, 4}};
}

bool same_tables(const CalibrationTables& a, const CalibrationTables& b) {
    auto same = [](const auto& x, const auto& y) {
        if (x.count() != y.count()) {
            return false;
        }
        for (int u = 0; u < x.count(); ++u) {
            if (!(x.entry(u) == y.entry(u))) {
                return false;
            }
        }
        return true;
    };
    return same(a.adcOffsetTables, b.adcOffsetTables) && same(a.scaleTables, b.scaleTables) &&
           same(a.scaleOffsetTables, b.scaleOffsetTables) &&
           same(a.stimulusDacOffsetTables, b.stimulusDacOffsetTables) &&
           a.adcOffsets == b.adcOffsets && a.scales == b.scales &&
           a.scaleOffsets == b.scaleOffsets && a.stimulusDacOffsets == b.stimulusDacOffsets;
}

// The block of a device, written into a temporary file, as bytes.
std::string save_block(FilesDevice& d) {
    TempFolder folder;
    const std::string path = folder.file("block");
    vmu::FileHandle f(vmu::file_create(path.c_str()));
    vmu::file_handle h = f.get();
    EXPECT_EQ(d.saveCalibrationToFile(&h), VELMORA_ERR_OK);
    f.close();
    return read_file(path);
}

// Loads bytes into the device from a file; returns the code thrown (0 when none) and, through
// `position`, where the file was left.
VELMORA_ERRNUM load_block(FilesDevice& d, const std::string& bytes,
                          std::int64_t* position = nullptr) {
    static TempFolder folder;
    const std::string path = folder.file("loaded");
    write_file(path, bytes);
    vmu::FileHandle f(vmu::file_open_read(path.c_str()));
    vmu::file_handle h = f.get();
    try {
        d.loadCalibrationFromFile(&h);
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    if (position != nullptr) {
        *position = vmu::file_seek(h, 0, SEEK_CUR);
    }
    return VELMORA_ERR_OK;
}

TEST(CalibrationTables, SizedFromEveryUserConfigurationWithTheCurrentOneActive) {
    FilesDevice d(mixed());
    const auto& t = d.calibration;
    ASSERT_EQ(t.adcOffsetTables.count(), 3);
    EXPECT_EQ(t.adcOffsetTables.entry(0).extents(), (std::array<int, 4>{2, 3, 1, 4}));
    EXPECT_TRUE(t.adcOffsetTables.entry(1).empty()); // hpf_value_max -1: no offset slots
    EXPECT_EQ(t.adcOffsetTables.entry(2).extents(), (std::array<int, 4>{3, 2, 4, 2}));
    EXPECT_EQ(t.scaleTables.entry(2).extents(), (std::array<int, 2>{2, 2}));
    EXPECT_EQ(t.stimulusDacOffsetTables.entry(2).extents(), (std::array<int, 1>{4}));
    for (int u = 0; u < 3; ++u) {
        for (auto v : t.adcOffsetTables.entry(u).values()) {
            EXPECT_EQ(v, 0);
        }
        for (auto v : t.scaleTables.entry(u).values()) {
            EXPECT_EQ(v, 0.0);
        }
    }
    EXPECT_EQ(t.adcOffsets, t.adcOffsetTables.entry(0));

    // Sizing again discards what the tables held and activates the current configuration.
    d.fillTables();
    d.identity.userConfig = 2;
    d.allocateCalibrationTables();
    EXPECT_EQ(d.calibration.adcOffsetTables.entry(2).values()[5], 0);
    EXPECT_EQ(d.calibration.adcOffsets.extents(), (std::array<int, 4>{3, 2, 4, 2}));
    EXPECT_EQ(d.calibrationBlockSize(),
              2 + (4 * 24 + 16 * 12 + 8 * 2) + (16 * 8 + 8) + (4 * 48 + 16 * 4 + 8 * 4));
}

// Every table of every user configuration goes out as it is (configurations 3 and above and
// the stimulus DAC offsets included), in the layout's order, and the save changes nothing in
// memory; two saves give the same bytes.
TEST(CalibrationBlock, WrittenByteForByteAsTheLayoutSays) {
    FilesDevice d(example());
    d.fillTables();
    d.calibration.activate(0);
    const CalibrationTables before = d.calibration;

    const std::string block = save_block(d);
    EXPECT_EQ(block.size(), 6210u);
    EXPECT_EQ(block, block_by_hand(d));
    EXPECT_TRUE(same_tables(d.calibration, before));
    EXPECT_EQ(save_block(d), block);
    // The fourth configuration's first ADC offset and the last DAC offset are in the file.
    std::int32_t offset4 = 0;
    std::memcpy(&offset4, block.data() + 2 + 3 * 1552, 4);
    EXPECT_EQ(offset4, -4001);
    double lastDac = 0.0;
    std::memcpy(&lastDac, block.data() + block.size() - 8, 8);
    EXPECT_EQ(lastDac, d.calibration.stimulusDacOffsetTables.at(3, 1));
    EXPECT_NE(lastDac, 0.0);

    FilesDevice m(mixed());
    m.fillTables();
    EXPECT_EQ(save_block(m), block_by_hand(m));
}

// The hand-made fixture read into a device with zero tables: every table of every user
// configuration as in the fixture, the current configuration's entries active, both
// calibrations switched on, the file left right after the block.
TEST(CalibrationBlock, ReadBackFromTheFixture) {
    FilesDevice source(mixed());
    source.fillTables();
    const std::string fixture = block_by_hand(source);

    FilesDevice d(mixed());
    d.identity.userConfig = 2;
    std::int64_t position = -1;
    ASSERT_EQ(load_block(d, fixture + "tail", &position), VELMORA_ERR_OK);
    EXPECT_EQ(position, static_cast<std::int64_t>(fixture.size()));
    for (int u = 0; u < 3; ++u) {
        EXPECT_EQ(d.calibration.adcOffsetTables.entry(u),
                  source.calibration.adcOffsetTables.entry(u));
        EXPECT_EQ(d.calibration.scaleTables.entry(u), source.calibration.scaleTables.entry(u));
        EXPECT_EQ(d.calibration.scaleOffsetTables.entry(u),
                  source.calibration.scaleOffsetTables.entry(u));
        EXPECT_EQ(d.calibration.stimulusDacOffsetTables.entry(u),
                  source.calibration.stimulusDacOffsetTables.entry(u));
    }
    EXPECT_EQ(d.calls, (std::vector<std::string>{"autoCalibrateEnable 1", "autoScaleEnable 1"}));
    EXPECT_TRUE(d.autoCalibrateEnabled);
    EXPECT_TRUE(d.autoScaleEnabled);

    // The example layout, with a fourth configuration whose offsets are not zero.
    FilesDevice e(example());
    e.fillTables();
    FilesDevice r(example());
    ASSERT_EQ(load_block(r, block_by_hand(e)), VELMORA_ERR_OK);
    EXPECT_EQ(r.calibration.adcOffsetTables.entry(3), e.calibration.adcOffsetTables.entry(3));
    EXPECT_EQ(r.calibration.stimulusDacOffsetTables.entry(3),
              e.calibration.stimulusDacOffsetTables.entry(3));
}

// A block cut at any byte, one of another version and one holding a scale that is not a number
// are refused with VELMORA_ERR_BAD_FILE_FORMAT: the device keeps every table, its active copies
// and its switches, and no calibration is switched on.
TEST(CalibrationBlock, RefusedWhenItDoesNotFitAndNothingChanges) {
    FilesDevice source(mixed());
    source.fillTables();
    const std::string fixture = block_by_hand(source);

    FilesDevice d(mixed());
    d.fillTables();
    for (auto& v : d.calibration.scaleTables.entry(1).values()) {
        v = 7.0;
    }
    d.calibration.activate(0);
    const CalibrationTables before = d.calibration;

    auto expect_refused = [&](const std::string& bytes, const char* what) {
        SCOPED_TRACE(what);
        StreamCapture err(std::cerr);
        EXPECT_EQ(load_block(d, bytes), VELMORA_ERR_BAD_FILE_FORMAT);
        EXPECT_TRUE(same_tables(d.calibration, before));
        EXPECT_TRUE(d.calls.empty());
        EXPECT_FALSE(d.autoCalibrateEnabled);
        EXPECT_FALSE(d.autoScaleEnabled);
        return err.lines();
    };
    for (std::size_t n = 0; n < fixture.size(); ++n) {
        expect_refused(fixture.substr(0, n), ("cut at " + std::to_string(n)).c_str());
    }
    std::string version1 = fixture;
    version1[0] = 1;
    const auto lines = expect_refused(version1, "version 1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_location_line(lines[0], location("hardware", 154, "loadCalibrationFromFile")));

    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        std::string poisoned = fixture;
        // The first scale of user configuration 1: after the version and configuration 0.
        const std::size_t at = 2 + (4 * 24 + 16 * 12 + 8 * 2);
        std::memcpy(poisoned.data() + at, &bad, 8);
        // Configuration 1 has no ADC offset slots, so its first value is a scale.
        expect_refused(poisoned, "scale not a number");
    }
}

// A handle that is not open: the reader refuses it with 15 (line 147), the writer with 14;
// a write that fails (a full device) is reported, never taken for success.
TEST(CalibrationBlock, UnusableHandlesAreReported) {
    FilesDevice d(mixed());
    d.fillTables();
    const CalibrationTables before = d.calibration;
    vmu::file_handle invalid = vmu::invalid_file_handle;
    {
        StreamCapture err(std::cerr);
        EXPECT_THROW(
            {
                try {
                    d.loadCalibrationFromFile(&invalid);
                } catch (VELMORA_ERRNUM code) {
                    EXPECT_EQ(code, VELMORA_ERR_BAD_FILE_FORMAT);
                    throw;
                }
            },
            VELMORA_ERRNUM);
        ASSERT_EQ(err.lines().size(), 1u);
        EXPECT_TRUE(
            is_location_line(err.lines()[0], location("hardware", 147, "loadCalibrationFromFile")));
    }
    EXPECT_TRUE(same_tables(d.calibration, before));

    auto save_code = [&](vmu::file_handle h) {
        StreamCapture err(std::cerr);
        try {
            d.saveCalibrationToFile(&h);
        } catch (VELMORA_ERRNUM code) {
            return code;
        }
        return VELMORA_ERR_OK;
    };
    EXPECT_EQ(save_code(vmu::invalid_file_handle), VELMORA_ERR_FILE_DOES_NOT_EXIST);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) {
        GTEST_SKIP() << "/dev/full cannot be opened here";
    }
    EXPECT_EQ(save_code(full), VELMORA_ERR_FILE_DOES_NOT_EXIST);
    ::close(full);
    EXPECT_TRUE(same_tables(d.calibration, before));
}

// Active offsets in amperes: 1e-9 A at 1e8 ohm is 655 counts (truncated toward zero, -655 for
// the negative value) and reads back as 655 x 5 / 32768 / 1e8; each channel's entry is the one
// at its own source register value. Gains without a table row are refused and nothing moves.
TEST(ActiveOffsets, ConvertBetweenCountsAndAmperesAtEachChannelsSource) {
    FilesDevice d({ConfigShape{2, 2, 0, 2, 1}});
    d.feedbackResistances = {1e8, 1e9};
    // The source register of the test device is absent and reads 0: every channel uses source
    // 0.
    const double set[] = {1e-9, -1e-9};
    ASSERT_EQ(d.Hardware::setOffsets(0, set), VELMORA_ERR_OK);
    EXPECT_EQ(d.calibration.adcOffsets.at(0, 0, 0, 0), 655);
    EXPECT_EQ(d.calibration.adcOffsets.at(0, 0, 0, 1), -655);
    EXPECT_EQ(d.calibration.adcOffsetTables.at(0, 0, 0, 0, 0), 0); // the stored table stays
    double got[2] = {};
    ASSERT_EQ(d.Hardware::getOffsets(0, got), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(got[0], 9.9945068359375e-10);
    EXPECT_DOUBLE_EQ(got[1], -9.9945068359375e-10);

    const auto before = d.calibration.adcOffsets;
    StreamCapture err(std::cerr);
    for (int gain : {-1, 2}) {
        EXPECT_THROW(d.Hardware::getOffsets(gain, got), VELMORA_ERRNUM);
        EXPECT_THROW(d.Hardware::setOffsets(gain, set), VELMORA_ERRNUM);
    }
    d.feedbackResistances[1] = 0.0;
    EXPECT_THROW(d.Hardware::getOffsets(1, got), VELMORA_ERRNUM);
    const double huge[] = {1.0, 1e3};
    d.feedbackResistances[1] = 1e9;
    EXPECT_THROW(d.Hardware::setOffsets(1, huge), VELMORA_ERRNUM);
    EXPECT_EQ(d.calibration.adcOffsets, before);
}

} // namespace
