/*
 * Holds the public C records and a few exports against fixed numbers. Sizes and field offsets are
 * worked out here by the C++ compiler and fetched by index from velmora_c_sizeof and
 * velmora_c_offset, and both sides are compared with the same tables, so the order of the entries
 * must match the indexes those two functions use. The other tests call the library-properties and
 * debug exports and look at which bytes or files change.
 */
#include "velmoraamp.h"
#include "vmr.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>

extern "C" std::size_t velmora_c_sizeof(int which);
extern "C" std::size_t velmora_c_offset(int which);

#define VELMORA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#include "record_layout.inc"

namespace {

// The C compiler sees the same layout as the C++ one (the layout checks run in both
// languages; this compares what each actually produced).
TEST(PublicRecords, CAndCxxAgreeOnLayout) {
    const std::size_t sizes[] = {sizeof(velmora_hw_props),
                                 sizeof(velmora_hw_props_ex_01),
                                 sizeof(velmora_reg_props),
                                 sizeof(velmora_lib_props),
                                 sizeof(velmora_stimulus_segment),
                                 sizeof(velmora_stimulus_segment_ex),
                                 sizeof(velmora_system_monitor_result)};
    // The extended segment is the plain one with slew added at its end: slew starts at 48, the
    // size of velmora_stimulus_segment, and its 8 bytes make 56.
    const std::size_t expected[] = {440, 352, 184, 520, 48, 56, 168};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(sizes[i], expected[i]) << i;
        EXPECT_EQ(velmora_c_sizeof(i), expected[i]) << i;
    }
    const std::size_t offsets[] = {offsetof(velmora_hw_props, stimulus_segment_duration_max),
                                   offsetof(velmora_hw_props, user_config_name),
                                   offsetof(velmora_hw_props_ex_01, gain2_name),
                                   offsetof(velmora_reg_props, pct_lsb),
                                   offsetof(velmora_lib_props, description),
                                   offsetof(velmora_stimulus_segment_ex, slew),
                                   offsetof(velmora_system_monitor_result, value_expected_max)};
    const std::size_t expectedOffsets[] = {248, 376, 284, 176, 12, 48, 160};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(offsets[i], expectedOffsets[i]) << i;
        EXPECT_EQ(velmora_c_offset(i), expectedOffsets[i]) << i;
    }
    // The last text field ends exactly at the end of the device description.
    EXPECT_EQ(offsetof(velmora_hw_props, user_config_name) +
                  sizeof(velmora_hw_props{}.user_config_name),
              440u);
}

TEST(PublicRecords, LibraryPropertiesLeaveTheDescriptionAlone) {
    velmora_lib_props props;
    // With every byte at 0xFF, a field that the export clears or sets by mistake shows up as a
    // changed byte.
    std::memset(&props, 0xFF, sizeof props);
    ASSERT_EQ(velmora_get_lib_props(&props), VELMORA_ERR_OK);
    EXPECT_EQ(props.v_maj, 106);
    EXPECT_EQ(props.v_min, 119);
    EXPECT_EQ(props.v_dot, 8);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&props);
    // The three version numbers fill bytes 0 to 11; 12 is the offset of description checked above.
    for (std::size_t i = 12; i < sizeof props; ++i) {
        ASSERT_EQ(bytes[i], 0xFF) << "byte " << i;
    }
}

TEST(PublicRecords, DebugExportsAcceptAnythingAndOpenNothing) {
    // A file left by an earlier run would fail the last check. Removing a file that does not exist
    // is no error.
    std::filesystem::remove("velmora_debug.txt");
    EXPECT_EQ(velmora_debug(nullptr), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_debug("/nonexistent/dir/trace.txt"), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_debug_default(), VELMORA_ERR_OK);
    EXPECT_FALSE(std::filesystem::exists("velmora_debug.txt"));
}

} // namespace
