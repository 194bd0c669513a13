// Two small recordings worked out by hand from the file layout, one per format version. The
// writer must produce them byte for byte and the reader must read them back; cut after the
// first frame they are unfinished recordings whose index is rebuilt.
//
// Both hold one channel, a sample interval of 2.5e-5, 16 bits per sample, 4 samples per
// frame, no metadata, the default scale 1.0 and label "Ch1", and the five samples 0, 1, 2, 3,
// 5: one full frame (0, 1, 2, 3) and a last frame of one sample (5).
#include "vmr.h"
#include "vmr_test_support.h"

#include <gtest/gtest.h>

using vmr_test::bytes;

namespace {

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Offsets 0 to 38: the fixed header; the version byte and the index offset differ.
bytes fixed_header(std::uint8_t version, std::uint8_t index_offset) {
    return {
        0x56, 0x4d, 0x52, 0x61, 0x76, 0x65, // 0: "VMRave"
        version,                            // 6: version
        0x01, 0x00,                         // 7: channels = 1 (u16)
        0x00,                               // 9: value_is_rate = 0 (an interval: 1 XOR 1)
        // 10: 2.5e-5 as a double: 2.5e-5 = 1.6384 x 2^-16, so the biased exponent is
        // 1023 - 16 = 1007 = 0x3EF and the fraction 0.6384 x 2^52 = 0xA36E2EB1C432D
        // (rounded): bits 0x3EFA36E2EB1C432D, stored little-endian.
        0x2d, 0x43, 0x1c, 0xeb, 0xe2, 0x36, 0xfa, 0x3e,
        0x10,                                           // 18: bits_per_sample = 16
        0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 19: total_samples = 5 (patched)
        0x04, 0x00, 0x00, 0x00,                         // 27: samples_per_frame = 4
        index_offset, 0, 0, 0, 0, 0, 0, 0,              // 31: index_offset (patched)
    };
}

// Offset 39: metadata block without items, a single u32 0 in both versions.
const bytes no_metadata = {0x00, 0x00, 0x00, 0x00};

// Offset 43: the channel table: scale 1.0 (0x3FF0000000000000 little-endian), label length
// 3, "Ch1". The frames begin at 43 + 8 + 1 + 3 = 55.
const bytes channel_table = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0xf0, 0x3f, 0x03, 0x43, 0x68, 0x31};

// Version 1.
// Frame 0 at 55: samples 0, 1, 2, 3. One block (B = 1) of m = 4 samples:
//   first sample 00 00; (4 + 6) div 8 = 1 group of the 3 differences 1, 1, 1, each of width 2
//   (two's complement 01): one run -> runs - 1 = 00, run entry (groups - 1 = 00, width 02);
//   data 2 bytes: 01 01 01 then 5 x 2 bits of padding = 0101 0100 0000 0000 = 54 00.
//   Block size 2 + 1 + 2 + 2 = 7; channel block = size table 00 07 + 7 bytes = 9 bytes.
//   End-offset table: 4 x 1 + 9 = 13 = 0x0d. Frame size 13: frame 1 starts at 68.
const bytes v1_frame0 = {0x0d, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00,
                         0x00, 0x00, 0x00, 0x02, 0x54, 0x00};
// Frame 1 at 68: the last frame, 5 - 4 = 1 sample (5): one block of one sample, size 2:
//   size table 00 02, block 00 05; end offset 4 + 4 = 8. The index starts at 68 + 8 = 76.
const bytes v1_frame1 = {0x08, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05};
// Index at 76 (0x4c): 2 frames, at 55 (0x37) and 68 (0x44); then the trailer.
const bytes v1_index = {0x02, 0x00, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const bytes trailer = {0x56, 0x4d, 0x52, 0x61, 0x76, 0x65};

// Version 0.
// Frame 0 at 55: bit stream: first sample 0 in 16 bits (00 00); the differences 1, 1, 1 are
//   of width 2 each, promoted together: one sub-frame: selector 0000, width - 1 = 0001, count
//   code 00, count 0011, differences 01 01 01 -> 0000 0001 | 0000 1101 | 0101 + 4 zero bits
//   = 01 0d 50. Stream 5 bytes; end offset 4 + 5 = 9. Frame 1 starts at 64.
const bytes v0_frame0 = {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0d, 0x50};
// Frame 1 at 64: one sample, 5 in 16 bits: 00 05; end offset 4 + 2 = 6. Index at 70 (0x46).
const bytes v0_frame1 = {0x06, 0x00, 0x00, 0x00, 0x00, 0x05};
// Index at 70: 2 frames, at 55 (0x37) and 64 (0x40).
const bytes v0_index = {0x02, 0x00, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

struct Golden {
    unsigned version;
    bytes file;
    std::size_t first_frame_end; // where an unfinished copy is cut
};

std::vector<Golden> goldens() {
    return {
        {1,
         concat({fixed_header(1, 0x4c), no_metadata, channel_table, v1_frame0, v1_frame1, v1_index,
                 trailer}),
         55 + v1_frame0.size()},
        {0,
         concat({fixed_header(0, 0x46), no_metadata, channel_table, v0_frame0, v0_frame1, v0_index,
                 trailer}),
         55 + v0_frame0.size()},
    };
}

const std::int16_t golden_samples[] = {0, 1, 2, 3, 5};

class VmrGolden : public ::testing::TestWithParam<unsigned> {
protected:
    Golden golden() const { return goldens()[GetParam() == 1 ? 0 : 1]; }
    vmr_test::TempDir dir;
};

} // namespace

TEST_P(VmrGolden, HasTheWorkedOutSize) {
    EXPECT_EQ(golden().file.size(), GetParam() == 1 ? 102u : 96u);
}

TEST_P(VmrGolden, WriterReproducesItByteForByte) {
    const std::string path = dir.file("golden.vmr");
    int h = -1;
    ASSERT_EQ(vmrw_initialize_old(&h, GetParam(), path.c_str(), 1, 1, 2.5e-5, 16, 4), 0);
    ASSERT_EQ(vmrw_start_writing_frames(h), 0);
    ASSERT_EQ(vmrw_write_samples(h, 0, golden_samples, 5), 0);
    ASSERT_EQ(vmrw_finalize(h), 0);
    EXPECT_EQ(vmr_test::read_file(path), golden().file);
}

TEST_P(VmrGolden, ReaderReadsIt) {
    const std::string path = dir.file("golden.vmr");
    vmr_test::write_file(path, golden().file);
    int h = -1;
    ASSERT_EQ(vmrr_open(&h, path.c_str()), 0);
    vmr_file_info info{};
    ASSERT_EQ(vmrr_get_info(h, &info), 0);
    EXPECT_EQ(info.version, GetParam());
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.is_interval, 1);
    EXPECT_EQ(info.is_rate, 0);
    EXPECT_DOUBLE_EQ(info.sample_interval, 2.5e-5);
    EXPECT_DOUBLE_EQ(info.sample_rate, 40000.0);
    EXPECT_EQ(info.bits_per_sample, 16);
    EXPECT_EQ(info.total_samples, 5u);
    EXPECT_EQ(info.samples_per_frame, 4u);
    EXPECT_EQ(info.index_offset, GetParam() == 1 ? 76u : 70u);
    int count = -1;
    ASSERT_EQ(vmrr_header_metadata_get_count(h, &count), 0);
    EXPECT_EQ(count, 0);
    char label[8] = {};
    ASSERT_EQ(vmrr_get_channel_label(h, 0, label, sizeof label), 0);
    EXPECT_STREQ(label, "Ch1");
    std::int16_t out[5] = {};
    ASSERT_EQ(vmrr_read_i(h, 0, 0, 5, out), 0);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 5),
              std::vector<std::int16_t>(golden_samples, golden_samples + 5));
    EXPECT_EQ(vmrr_close(h), 0);
}

TEST_P(VmrGolden, UnfinishedCopyRebuildsItsIndex) {
    // Cut after frame 0 with the two patched fields back at 0: what a writer killed before
    // finalising leaves.
    const Golden g = golden();
    bytes cut(g.file.begin(), g.file.begin() + static_cast<long>(g.first_frame_end));
    std::fill(cut.begin() + 19, cut.begin() + 27, 0);
    std::fill(cut.begin() + 31, cut.begin() + 39, 0);
    const std::string path = dir.file("cut.vmr");
    vmr_test::write_file(path, cut);
    int h = -1;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(vmrr_open(&h, path.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "VMR file " + path + " not finalized properly.  Rebuilding index.\n");
    vmr_file_info info{};
    ASSERT_EQ(vmrr_get_info(h, &info), 0);
    EXPECT_EQ(info.total_samples, 4u);
    EXPECT_EQ(info.index_offset, 0u);
    std::int16_t out[4] = {};
    ASSERT_EQ(vmrr_read_i(h, 0, 0, 4, out), 0);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 4),
              std::vector<std::int16_t>(golden_samples, golden_samples + 4));
    EXPECT_NE(vmrr_read_i(h, 0, 4, 1, out), 0);
    EXPECT_EQ(vmrr_close(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, VmrGolden, ::testing::Values(1u, 0u),
                         [](const auto& p) { return "v" + std::to_string(p.param); });
