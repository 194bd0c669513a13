// What an opened Kovo's description offers, a client gets: in every user configuration of every
// product the simulator can be, each gain of each stage and each source below the counts of the
// records is taken, labelled and read back through the C interface, and the first index past a
// count is refused.
#include "kovo_fixture.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kovo_device_test {
namespace {

using OfferedChoices = KovoTest;

// Product ids of every branch of the register table: the second family with each gain variant
// (3, 4, 5 and the versions without the high-pass filter), the first family with each feedback
// table (9, 10, 11, 12 and 16, 13), and a product past the first family.
constexpr int kProducts[] = {3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 16, 17};

// One stage of choices: its count, and the setter, getter and label of its indices.
struct Stage {
    const char* what;
    int count;
    VELMORA_ERRNUM (*set)(int, int, int);
    VELMORA_ERRNUM (*get)(int, int, int*);
    VELMORA_ERRNUM (*label)(int, int, const char16_t**);
};

class ProductChoices : public KovoTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProductChoices, EveryOfferedGainAndSourceIsTakenLabelledAndReadBack) {
    const int h = openKovo("kovo", GetParam());
    ASSERT_GE(h, 0);
    velmora_hw_props p{};
    ASSERT_EQ(velmora_get_hw_props(h, &p), VELMORA_ERR_OK);
    for (int u = 0; u < p.user_config_count; ++u) {
        SCOPED_TRACE("user configuration " + std::to_string(u));
        ASSERT_EQ(velmora_user_config_set(h, u), VELMORA_ERR_OK);
        velmora_hw_props props{};
        velmora_hw_props_ex_01 ex{};
        ASSERT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_get_hw_props_ex_01(h, &ex), VELMORA_ERR_OK);
        const Stage stages[] = {
            {"gain", props.ngains, velmora_chan_set_gain, velmora_chan_get_gain,
             velmora_get_gain_label},
            {"gain1", ex.ngains1, velmora_chan_set_gain1, velmora_chan_get_gain1,
             velmora_get_gain1_label},
            {"gain2", ex.ngains2, velmora_chan_set_gain2, velmora_chan_get_gain2,
             velmora_get_gain2_label},
            {"source", props.nsources, velmora_chan_set_source, velmora_chan_get_source,
             velmora_get_source_label},
        };
        for (const Stage& stage : stages) {
            SCOPED_TRACE(stage.what);
            EXPECT_GE(stage.count, 0);
            // Highest first, so that a getter that reads 0 whatever was set shows.
            for (int i = stage.count - 1; i >= 0; --i) {
                EXPECT_EQ(stage.set(h, 0, i), VELMORA_ERR_OK) << i;
                int got = -1;
                EXPECT_EQ(stage.get(h, 0, &got), VELMORA_ERR_OK);
                EXPECT_EQ(got, i);
                const char16_t* label = nullptr;
                EXPECT_EQ(stage.label(h, i, &label), VELMORA_ERR_OK) << i;
                EXPECT_TRUE(label != nullptr && label[0] != u'\0') << i;
            }
            EXPECT_EQ(stage.set(h, 0, stage.count), VELMORA_ERR_INVALID_CHOICE);
            const char16_t* label = nullptr;
            EXPECT_EQ(stage.label(h, stage.count, &label), VELMORA_ERR_INVALID_CHOICE);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProduct, ProductChoices, ::testing::ValuesIn(kProducts),
                         [](const ::testing::TestParamInfo<int>& tested) {
                             return "product" + std::to_string(tested.param);
                         });

// The calibration block of a first-family Kovo keeps three table sources in every user
// configuration, also in current clamp, where two sources are offered: a file stored before
// keeps its size and loads. Version 0, then per user configuration the offsets (3 sources x
// ngains gains x 1 filter x 1 channel, 4 bytes each), scales and their offsets (8 bytes each
// per gain) and one stimulus DAC offset.
TEST_F(OfferedChoices, TheCalibrationFileKeepsThreeSourcesPerConfiguration) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const auto blockOf = [](int gains) { return 4 * 3 * gains + 16 * gains + 8; };
    const auto expected = static_cast<std::uintmax_t>(2 + 2 * blockOf(9) + 3 * blockOf(5));
    const std::string folder = std::filesystem::current_path().string();
    ASSERT_EQ(velmora_calibrate_save(h, folder.c_str(), "cal.bin"), VELMORA_ERR_OK);
    EXPECT_EQ(std::filesystem::file_size("cal.bin"), expected);
    EXPECT_EQ(velmora_calibrate_load(h, folder.c_str(), "cal.bin"), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_user_config_set(h, 2), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_calibrate_save(h, folder.c_str(), "cal2.bin"), VELMORA_ERR_OK);
    EXPECT_EQ(std::filesystem::file_size("cal2.bin"), expected);
    EXPECT_EQ(velmora_calibrate_load(h, folder.c_str(), "cal.bin"), VELMORA_ERR_OK);
}

} // namespace
} // namespace kovo_device_test
