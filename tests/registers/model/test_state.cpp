// The register block of a saved device state, checked byte for byte against a block laid out
// by hand: version, then 72 records of a 16-bit count and 32-bit entries.
#include "test_device.h"

#include "registers/registers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

using namespace OrvanecAPI;
using namespace velmora_test;

namespace {

// With n entries a record takes 2 + 4n bytes, so the block takes 2 + 72 x (2 + 4n).
constexpr int kRecords = 72;

// Record numbers (from 1) of some members in the block.
constexpr int kCfast = 1;
constexpr int kCslowA = 2;
constexpr int kBessel = 17;
constexpr int kBesselA = 19;
constexpr int kBesselB = 20;
constexpr int kJpFineEn = 36;
constexpr int kGainReg = 43;
constexpr int kGain = 47;
// The last record of the block, so a value here also shows that nothing before it is missing or
// too long.
constexpr int kOocyteEn = 72;

// A block laid out from the format: every record `entries` long and zero except `values`
// (record -> channel -> value).
std::vector<std::uint8_t> handMadeBlock(int entries,
                                        const std::map<int, std::map<int, std::int32_t>>& values,
                                        std::uint16_t version = 0) {
    std::vector<std::uint8_t> out;
    // Puts the low byte first, whatever the byte order of the host: 132 becomes 84 00 in hex.
    auto u16 = [&out](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    u16(version);
    for (int k = 1; k <= kRecords; ++k) {
        u16(static_cast<std::uint16_t>(entries));
        for (int i = 0; i < entries; ++i) {
            // A record or channel that is not in the map is written as zero, so callers name only
            // what differs.
            std::int32_t v = 0;
            const auto rec = values.find(k);
            if (rec != values.end()) {
                const auto e = rec->second.find(i);
                if (e != rec->second.end()) {
                    v = e->second;
                }
            }
            // Shifting the unsigned form gives the two's complement bytes of a negative value: -1
            // becomes FF FF FF FF, and 256 becomes 00 01 00 00.
            const auto u = static_cast<std::uint32_t>(v);
            for (int shift = 0; shift < 32; shift += 8) {
                out.push_back(static_cast<std::uint8_t>((u >> shift) & 0xFF));
            }
        }
    }
    return out;
}

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterised test contains a slash, which would turn the file name into a
        // path through a directory that does not exist.
        std::replace(name.begin(), name.end(), '/', '_');
        path = ::testing::TempDir() + "registers_state_" + std::to_string(::getpid()) + "_" + name +
               ".bin";
    }
    // The result is ignored because a skipped test may not have created the file.
    void TearDown() override { std::remove(path.c_str()); }

    // A device with a few registers of each kind the block carries.
    static void build(TestDevice& hw) {
        Registers& r = hw.registers;
        // With a range of 0 to 255 value and code are the same number, so the tests can compare
        // what they set with what the block holds.
        r.add(r.cfast,
              std::make_unique<RegisterDouble>(
                  &hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"CFast", 1, 0), "#", u"pF"));
        r.add(r.cslow_a,
              std::make_unique<RegisterDouble>(
                  &hw, 0, 47, std::make_unique<FPGAReg>(&hw, u"CSlowA", 2, 0), "#", u"pF"));
        r.add(r.bessel_a,
              std::make_unique<RegisterDouble>(
                  &hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"besselA", 3, 0), "#", u""));
        r.add(r.bessel_b,
              std::make_unique<RegisterDouble>(
                  &hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"besselB", 4, 0), "#", u""));
        // The pair is built from the two section registers, so both must have been added before
        // it.
        r.add(r.bessel, std::make_unique<RegisterDPair>(r.bessel_a, r.bessel_b));
        r.add(r.gain_reg,
              std::make_unique<RegisterInt>(
                  &hw, 255, std::make_unique<FPGAReg>(&hw, u"gain_reg", 5, 0), "#", u""));
        // An index into the list goes to gain_reg as the listed value: index 3 writes 8. gain_reg
        // must exist first.
        r.add(r.gain, std::make_unique<RegisterChoice>(&hw, r.gain_reg, 0,
                                                       std::vector<unsigned>{1, 2, 4, 8}));
        // The range ends at 1, so setting 1 stores code 255.
        r.add(r.oocyte_en,
              std::make_unique<RegisterInt>(
                  &hw, 1, std::make_unique<FPGAReg>(&hw, u"oocyte_en", 6, 0), "#", u""));
    }

    void writeFile(const std::vector<std::uint8_t>& bytes) {
        // Binary mode keeps the bytes as they are. An empty vector still creates the file, with
        // length 0.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> readFile() {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Loads the file into the device; returns the error thrown, or VELMORA_ERR_OK.
    VELMORA_ERRNUM load(TestDevice& hw, std::string* stderrText = nullptr) {
        vmu::FileHandle file(vmu::file_open_read(path.c_str()));
        EXPECT_TRUE(file.valid());
        vmu::file_handle h = file.get();
        ::testing::internal::CaptureStderr();
        // The error is caught here so that the capture of stderr started above is ended on this
        // path too. Otherwise the next capture would find one still open.
        VELMORA_ERRNUM result = VELMORA_ERR_OK;
        try {
            hw.registers.loadStateFromFile(&h);
        } catch (VELMORA_ERRNUM e) {
            result = e;
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (stderrText) {
            *stderrText = err;
        }
        return result;
    }

    std::string path;
};

TEST_F(StateTest, SavedBlockMatchesTheLayoutByteForByte) {
    TestDevice hw({.channels = 4});
    build(hw);
    Registers& r = hw.registers;
    r.cfast->setValue(0, 100);
    r.cfast->setValue(3, 7);
    // Sets both sections to 38 on all channels. The next line changes channel 1 of the second
    // section only, which lets the test tell which section the pair's record follows.
    r.bessel->setValue(kAll, 38);
    r.bessel_b->setValue(1, 40);
    r.gain->setValue(2, 3); // the block holds the chosen index
    r.oocyte_en->setValue(1, 1);
    {
        // The handle lives in its own scope, so the file is closed before it is read back.
        vmu::FileHandle file(vmu::file_create(path.c_str()));
        ASSERT_TRUE(file.valid());
        vmu::file_handle h = file.get();
        r.saveStateToFile(&h);
    }
    const std::map<int, std::map<int, std::int32_t>> expected = {
        {kCfast, {{0, 100}, {3, 7}}},
        {kBessel, {{0, 38}, {1, 38}, {2, 38}, {3, 38}}}, // the pair's record is its first section's
        {kBesselA, {{0, 38}, {1, 38}, {2, 38}, {3, 38}}},
        {kBesselB, {{0, 38}, {1, 40}, {2, 38}, {3, 38}}},
        {kGainReg, {{2, 8}}}, // what the choice wrote to its target
        {kGain, {{2, 3}}},
        {kOocyteEn, {{1, 255}}},
    };
    const std::vector<std::uint8_t> bytes = readFile();
    // Checked before the content, since a wrong length is easier to understand than a difference
    // between two long vectors. The cache has 128 entries more than the device has channels, 132
    // here, and 2 + 72 x (2 + 4 x 132) is 38162.
    EXPECT_EQ(bytes.size(), 38162u); // 37010 + 288 x 4
    EXPECT_EQ(bytes, handMadeBlock(132, expected));
}

TEST_F(StateTest, LoadRestoresCachesWithoutWritingTheDevice) {
    // Entry 131 is the last of the cache and far above the four channels; it must be restored as
    // well. The gain_reg record stays zero although gain holds index 2, as each record is restored
    // by itself.
    writeFile(handMadeBlock(132, {{kCfast, {{0, 100}, {131, 5}}},
                                  {kGain, {{1, 2}}},
                                  {kBesselA, {{2, 17}}},
                                  {kJpFineEn, {{0, 1}}}})); // an absent register's record
    TestDevice hw({.channels = 4});
    build(hw);
    SignalLog cfastLog(*hw.registers.cfast);
    ASSERT_EQ(load(hw), VELMORA_ERR_OK);
    Registers& r = hw.registers;
    EXPECT_DOUBLE_EQ(r.cfast->getValue(0), 100);
    EXPECT_EQ(r.cfast->getChannelCache()->get(131), 5);
    EXPECT_EQ(r.gain->getValue(1), 2);
    EXPECT_EQ(r.bessel_a->getChannelCache()->get(2), 17);
    EXPECT_EQ(r.jp_fine_en->getValue(0), 0); // absent registers remember nothing
    // Loading fills the caches only: no code goes to the device and no listener is called.
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_TRUE(cfastLog.channels.empty());
}

TEST_F(StateTest, RoundTripIntoAFreshDevice) {
    TestDevice saved({.channels = 4});
    build(saved);
    saved.registers.cslow_a->setValue(kAll, 20);
    saved.registers.gain->setValue(3, 1);
    {
        vmu::FileHandle file(vmu::file_create(path.c_str()));
        vmu::file_handle h = file.get();
        saved.registers.saveStateToFile(&h);
    }
    TestDevice restored({.channels = 4});
    build(restored);
    ASSERT_EQ(load(restored), VELMORA_ERR_OK);
    // Compares whole caches, including the entries above the channel count.
    EXPECT_EQ(restored.registers.cslow_a->getChannelCache()->snapshot(),
              saved.registers.cslow_a->getChannelCache()->snapshot());
    EXPECT_EQ(restored.registers.gain->getValue(3), 1);
}

struct BadBlock {
    const char* name;
    // A function rather than the bytes, so each block is built when its test runs.
    std::function<std::vector<std::uint8_t>()> bytes;
    const char* location; // the location line's tail, or "" for any
};

class BadStateTest : public StateTest, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(BadStateTest, IsRefusedAndLeavesEveryRegisterAsItWas) {
    writeFile(GetParam().bytes());
    TestDevice hw({.channels = 4});
    build(hw);
    Registers& r = hw.registers;
    // The values differ from those in the bad blocks, where channel 0 of cfast is 1. If the loader
    // stored the first record before it met the fault further on, cfast would change from 9 to 1.
    r.cfast->setValue(0, 9);
    r.gain->setValue(0, 1);
    r.oocyte_en->setValue(0, 1);
    const auto before = [&r] {
        return std::vector<std::vector<int>>{r.cfast->getChannelCache()->snapshot(),
                                             r.gain->getChannelCache()->snapshot(),
                                             r.oocyte_en->getChannelCache()->snapshot()};
    };
    const auto snapshot = before();
    // Drops the writes made by the setup above, so that an empty list later means the load sent
    // nothing.
    hw.writes.clear();
    std::string err;
    EXPECT_EQ(load(hw, &err), VELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(before(), snapshot);
    EXPECT_TRUE(hw.writes.empty());
    // An empty location is found in any text, so those cases check the error code and the
    // registers only.
    EXPECT_NE(err.find(GetParam().location), std::string::npos) << err;
}

// Takes bytes off the end. The count must not exceed the size, or the subtraction wraps round.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BadStateTest,
    ::testing::Values(
        BadBlock{"version_1",
                 [] {
                     // The layout is right and only the version differs, so the version alone must
                     // cause the refusal.
                     return handMadeBlock(132, {{kCfast, {{0, 1}}}}, 1);
                 },
                 "registers, 3932, loadStateFromFile, throwing from here"},
        BadBlock{"empty", [] { return std::vector<std::uint8_t>{}; },
                 "registers, 3932, loadStateFromFile, throwing from here"},
        BadBlock{"eight_channel_block",
                 [] {
                     // 136 entries are what a device with eight channels would save, against 132
                     // in this one.
                     return handMadeBlock(136, {{kCfast, {{0, 1}}}});
                 },
                 "channelregistercache, 39, loadStateFromFile, throwing from here"},
        BadBlock{"cut_before_a_count",
                 [] {
                     // 530 bytes are one full record, 2 + 4 x 132, so the file ends exactly where
                     // the count of record 72 should begin.
                     return cut(handMadeBlock(132, {{kCfast, {{0, 1}}}}), 530);
                 },
                 "channelregistercache, 39, loadStateFromFile, throwing from here"},
        BadBlock{"cut_inside_the_last_record",
                 [] {
                     // Leaves one byte of the last 32-bit entry. All earlier records are complete,
                     // so the fault appears at the very end.
                     return cut(handMadeBlock(132, {{kCfast, {{0, 1}}}}), 3);
                 },
                 ""},
        BadBlock{"code_above_255",
                 [] {
                     // 256 is the first number above the code range, and it sits in the second
                     // record, behind a valid cfast.
                     return handMadeBlock(132, {{kCfast, {{0, 1}}}, {kCslowA, {{2, 256}}}});
                 },
                 ""},
        BadBlock{"negative_index",
                 [] {
                     // The choice has indexes 0 to 3, so -1 points at nothing.
                     return handMadeBlock(132, {{kCfast, {{0, 1}}}, {kGain, {{0, -1}}}});
                 },
                 ""}),
    [](const ::testing::TestParamInfo<BadBlock>& p) { return p.param.name; });

TEST_F(StateTest, FailedWriteIsAnError) {
    // The file has to exist before it can be opened for reading. A write through that handle then
    // fails.
    writeFile({});
    TestDevice hw({.channels = 4});
    build(hw);
    vmu::FileHandle readOnly(vmu::file_open_read(path.c_str()));
    vmu::file_handle h = readOnly.get();
    vmu::file_handle invalid = vmu::invalid_file_handle;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(hw.registers.saveStateToFile(&h), VELMORA_ERRNUM);
    EXPECT_THROW(hw.registers.saveStateToFile(&invalid), VELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(StateTest, FullDeviceIsAnError) {
    // Writes to this Linux device fail as if no space were left.
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "/dev/full is not available to stand in for a full disk";
    }
    TestDevice hw({.channels = 4});
    build(hw);
    vmu::FileHandle full(
        ::open("/dev/full", O_WRONLY | O_CLOEXEC)); // the file layer opens regular files only
    ASSERT_TRUE(full.valid());
    vmu::file_handle h = full.get();
    ::testing::internal::CaptureStderr();
    // Written as a try block because the value thrown matters here, not just that something is
    // thrown.
    try {
        hw.registers.saveStateToFile(&h);
        ADD_FAILURE() << "a write to a full device reported success";
    } catch (VELMORA_ERRNUM e) {
        EXPECT_EQ(e, VELMORA_ERR_BAD_FILE_FORMAT);
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(StateTest, SingleCacheRecordReader) {
    writeFile(handMadeBlock(132, {{kCfast, {{0, 12}}}}));
    TestDevice hw({.channels = 4});
    build(hw);
    vmu::FileHandle file(vmu::file_open_read(path.c_str()));
    vmu::file_handle h = file.get();
    // Skips the 16-bit version, since the cache reader expects to start at the count of a record.
    ASSERT_EQ(vmu::file_seek(h, 2, SEEK_SET), 2);
    hw.registers.cfast->getChannelCache()->loadStateFromFile(&h);
    EXPECT_EQ(hw.registers.cfast->getChannelCache()->get(0), 12);
    // The next record is read against a cache of another length: refused, cache unchanged.
    ChannelRegisterCache<int> small(&hw, 10);
    ::testing::internal::CaptureStderr();
    // The first read left the file at record 2. Its count of 132 does not match the 10 entries of
    // this cache.
    EXPECT_THROW(small.loadStateFromFile(&h), VELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(small.snapshot(), std::vector<int>(10, 0));
}

} // namespace
