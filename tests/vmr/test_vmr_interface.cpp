// The file layout, the writer, the reader and the exported functions together.
#include "vmr.h"
#include "vmr/vmr_file.h"
#include "vmr/vmr_handles.h"
#include "vmr/vmr_reader.h"
#include "vmr/vmr_writer.h"
#include "vmr_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using vmr_test::bytes;
using vmr_test::samples;

namespace {

// Reads 8 bytes from offset at with no bounds check, so the caller must know that at + 8 lies
// within b. UnfinalisedHeaderFieldsAreZero checks the file's size first for that reason.
std::uint64_t le64(const bytes& b, std::size_t at) {
    return OrvanecAPI::vmr_load_le64(b.data() + at);
}
// The same for 4 bytes: at + 4 must not exceed the size of b.
std::uint32_t le32(const bytes& b, std::size_t at) {
    return OrvanecAPI::vmr_load_le32(b.data() + at);
}

// GoogleTest builds a new fixture for each test, so no test sees another's folder. Within one test
// a loop that calls path() without a name writes over the file of the round before.
class VmrInterface : public ::testing::Test {
protected:
    std::string path(const std::string& name = "r.vmr") const { return dir_.file(name); }

    // Writes the channels' samples (every channel gets its own vector) and finalises.
    void write(const std::string& file, const std::vector<samples>& channels,
               std::uint32_t per_frame, std::uint32_t version = 1) {
        // An ASSERT that fails in here ends write() alone; the calling test goes on and then fails
        // at its own checks on the file.
        int h = -1;
        // The _old form is used because it takes the version; vmrw_initialize has no such
        // parameter.
        ASSERT_EQ(vmrw_initialize_old(&h, version, file.c_str(),
                                      static_cast<std::uint16_t>(channels.size()), 1, 1e-4, 16,
                                      per_frame),
                  0);
        ASSERT_EQ(vmrw_start_writing_frames(h), 0);
        // Each channel is given whole before the next one starts, on this single thread. The
        // writer therefore has to hold a channel's finished frames until the later channels catch
        // up, without making this call wait.
        for (std::size_t c = 0; c < channels.size(); ++c) {
            ASSERT_EQ(vmrw_write_samples(h, static_cast<int>(c), channels[c].data(),
                                         static_cast<std::uint32_t>(channels[c].size())),
                      0);
        }
        // The result is 0 also when the channels have different lengths; the samples that do not
        // make up a common frame set are left out without an error.
        ASSERT_EQ(vmrw_finalize(h), 0);
    }

    vmr_test::TempDir dir_;
};

} // namespace

TEST_F(VmrInterface, FramesSetsIndexAndTotal) {
    // 40000 samples x 2 channels at 16384 per frame: sets of 16384, 16384 and 7232.
    const auto a = vmr_test::edge_signals(40000)[5].values;
    // A different signal from channel 0's, so that channels swapped by the writer or the reader
    // would show.
    const auto b = vmr_test::edge_signals(40000)[4].values;
    write(path(), {a, b}, 16384);
    OrvanecAPI::vmr_reader reader(path().c_str());
    ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK);
    // A finished file ends with its own index, so the reader takes the frame sets from there.
    EXPECT_FALSE(reader.index_rebuilt());
    EXPECT_EQ(reader.header().total_samples, 40000u);
    ASSERT_EQ(reader.index().size(), 3u);
    samples out(40000);
    // One read runs through the three frame sets: 16384 + 16384 + 7232 samples.
    ASSERT_EQ(reader.read(0, 0, 40000, out.data()), VELMORA_ERR_OK);
    EXPECT_EQ(out, a);
    ASSERT_EQ(reader.read(1, 0, 40000, out.data()), VELMORA_ERR_OK);
    EXPECT_EQ(out, b);
    // The last frame holds 7232 samples.
    ASSERT_EQ(reader.load_frame(2, 0), VELMORA_ERR_OK);
}

TEST_F(VmrInterface, ExactMultipleLeavesNoEmptyFrame) {
    // The 200 samples end exactly where the second frame of 100 fills up. Finalising must not add
    // a third set for a frame that has been opened but holds nothing.
    write(path(), {samples(2 * 100, 1)}, 100);
    OrvanecAPI::vmr_reader reader(path().c_str());
    EXPECT_EQ(reader.index().size(), 2u);
    EXPECT_EQ(reader.header().total_samples, 200u);
}

TEST_F(VmrInterface, UnequalChannelsStopAtTheFirstDifference) {
    // 1.5 frames on channel 0, 1.2 frames on channel 1: one frame set.
    write(path(), {samples(150, 1), samples(120, 2)}, 100);
    // The whole frames in common are min(150, 120) / 100 = 1. The rests, 50 and 20 samples, differ
    // and are dropped on both channels, whereas equal rests, such as the 7232 in
    // FramesSetsIndexAndTotal, are kept as a short last set.
    OrvanecAPI::vmr_reader reader(path().c_str());
    EXPECT_EQ(reader.index().size(), 1u);
    EXPECT_EQ(reader.header().total_samples, 100u);
}

TEST_F(VmrInterface, ReadingAcrossAFrameBoundaryDecodesEachFrameOnce) {
    samples s(300);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The values rise by 3 from -100 to 797, so no two samples are equal and a read that is
        // off by one position cannot pass.
        s[i] = static_cast<std::int16_t>(i * 3 - 100);
    }
    for (const std::uint32_t version : {0u, 1u}) {
        write(path(), {s}, 100, version);
        OrvanecAPI::vmr_reader reader(path().c_str());
        samples out(4);
        // Samples 98 and 99 come from frame 0, 100 and 101 from frame 1, which makes two decodes.
        // Frame 1 is decoded last and is the one the reader still holds.
        ASSERT_EQ(reader.read(0, 98, 4, out.data()), VELMORA_ERR_OK);
        EXPECT_EQ(out, samples(s.begin() + 98, s.begin() + 102));
        EXPECT_EQ(reader.decode_count(), 2u);
        // The frame held already is not decoded again.
        ASSERT_EQ(reader.read(0, 150, 4, out.data()), VELMORA_ERR_OK);
        EXPECT_EQ(out, samples(s.begin() + 150, s.begin() + 154));
        // Samples 150 to 153 lie inside frame 1, so the count stays at 2.
        EXPECT_EQ(reader.decode_count(), 2u);
        // Past the end is refused and writes zeros.
        EXPECT_EQ(reader.read(0, 299, 2, out.data()), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        // The file has one channel, so channel 1 is the first invalid number.
        EXPECT_EQ(reader.read(1, 0, 1, out.data()), VELMORA_ERR_INVALID_CHANNEL);
    }
}

TEST_F(VmrInterface, HeaderFieldsAndDefaults) {
    int h = -1;
    // The fourth argument, 0, makes 20000.0 a rate and not an interval.
    ASSERT_EQ(vmrw_initialize(&h, path().c_str(), 3, 0, 20000.0, 16, 1000), 0);
    ASSERT_EQ(vmrw_set_channel_scale(h, 1, 0.5), 0);
    // Three channels are numbered 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(vmrw_set_channel_scale(h, 3, 2.0), VELMORA_ERR_INVALID_CHANNEL);
    const std::string long_label(300, 'x');
    // Labels longer than 255 bytes are accepted and cut; the length read back further down is 255,
    // not 300.
    ASSERT_EQ(vmrw_set_channel_label(h, 2, long_label.c_str(), 300), 0);
    EXPECT_EQ(vmrw_set_channel_label(h, 0, "a", -1), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    ASSERT_EQ(vmrw_header_metadata_add(h, 7, "ab", 2), 0);
    // A null pointer is accepted with length 0 and gives an empty item, which version 1 keeps and
    // counts.
    ASSERT_EQ(vmrw_header_metadata_add(h, 8, nullptr, 0), 0);
    ASSERT_EQ(vmrw_header_metadata_add(h, 9, "hello", 5), 0);
    // The key 0xFFFF cannot be used by a caller: it is the key under which a version-0 file's
    // single item reads back (see VersionZeroKeepsOnlyTheFirstItem).
    EXPECT_EQ(vmrw_header_metadata_add(h, 0xFFFF, "x", 1), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    ASSERT_EQ(vmrw_start_writing_frames(h), 0);
    // Given after the header was written: not in the file.
    ASSERT_EQ(vmrw_header_metadata_add(h, 10, "late", 4), 0);
    // Accepted with 0 like the late item, yet channel 0 reads back with the default scale 1.0,
    // because the header has already been written.
    ASSERT_EQ(vmrw_set_channel_scale(h, 0, 9.0), 0);
    const std::int16_t three[] = {3, 3, 3};
    for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(vmrw_write_samples(h, c, three, 3), 0);
    }
    ASSERT_EQ(vmrw_finalize(h), 0);

    const bytes file = vmr_test::read_file(path());
    // The flag byte is is_interval exclusive-or 1, so the 0 given above is stored as 1.
    EXPECT_EQ(file[9], 1); // a rate
    // Metadata: 4 + (8 + 2) + (8 + 0) + (8 + 5) = 35.
    EXPECT_EQ(le32(file, 39), 35u);
    // The item count is the first field after the metadata size at 39. The size covers this count
    // and the items but not its own 4 bytes. The empty item counts, the late one does not.
    EXPECT_EQ(le32(file, 43), 3u);

    int r = -1;
    ASSERT_EQ(vmrr_open(&r, path().c_str()), 0);
    vmr_file_info info{};
    ASSERT_EQ(vmrr_get_info(r, &info), 0);
    EXPECT_EQ(info.is_rate, 1);
    EXPECT_EQ(info.is_interval, 0);
    EXPECT_DOUBLE_EQ(info.sample_rate, 20000.0);
    // The reader fills in both forms whichever was stored: 1 / 20000 = 0.00005.
    EXPECT_DOUBLE_EQ(info.sample_interval, 0.00005);
    int count = 0;
    ASSERT_EQ(vmrr_header_metadata_get_count(r, &count), 0);
    EXPECT_EQ(count, 3);
    int key = 0;
    int size = 0;
    // Items are asked for by position and not by key: position 2 is the third item added, with key
    // 9.
    ASSERT_EQ(vmrr_header_metadata_get_info(r, 2, &key, &size), 0);
    EXPECT_EQ(key, 9);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(vmrr_header_metadata_get_info(r, 3, &key, &size), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    char text[8] = "zzzzzzz";
    // The size given includes the terminator, so 4 bytes hold "hel" and a zero.
    ASSERT_EQ(vmrr_header_metadata_get_cstr(r, 2, text, 4), 0);
    EXPECT_STREQ(text, "hel");
    ASSERT_EQ(vmrr_header_metadata_get_cstr(r, 2, text, 1), 0);
    EXPECT_EQ(text[0], '\0');
    // With room for 1 byte only the terminator is written; the 'e' is left from the call before.
    EXPECT_EQ(text[1], 'e');
    text[0] = 'q';
    ASSERT_EQ(vmrr_header_metadata_get_cstr(r, 2, text, 0), 0);
    // With room for 0 bytes nothing is written, not even a terminator, so the marker survives.
    EXPECT_EQ(text[0], 'q');
    char raw[8] = {};
    // The buffer may be larger than the item. The raw bytes are "ab"; raw was zeroed beforehand,
    // so the string built from it ends after them.
    ASSERT_EQ(vmrr_header_metadata_get(r, 0, raw, 8), 0);
    EXPECT_EQ(std::string(raw), "ab");
    double scale = 0;
    ASSERT_EQ(vmrr_get_channel_scale(r, 1, &scale), 0);
    EXPECT_EQ(scale, 0.5);
    ASSERT_EQ(vmrr_get_channel_scale(r, 0, &scale), 0);
    EXPECT_EQ(scale, 1.0);
    int length = 0;
    ASSERT_EQ(vmrr_get_channel_label_length(r, 2, &length), 0);
    EXPECT_EQ(length, 255);
    ASSERT_EQ(vmrr_get_channel_label_length(r, 1, &length), 0);
    // Channel 1 was given no label and gets a default one. Default labels count from 1, so channel
    // 1 is "Ch2".
    EXPECT_EQ(length, 3);
    char label[8] = {};
    ASSERT_EQ(vmrr_get_channel_label(r, 1, label, sizeof label), 0);
    EXPECT_STREQ(label, "Ch2");
    double d[3] = {};
    ASSERT_EQ(vmrr_read_d(r, 1, 0, 3, d), 0);
    // The stored sample 3 times channel 1's scale 0.5 gives 1.5.
    EXPECT_EQ(d[2], 1.5);
    float f[3] = {};
    ASSERT_EQ(vmrr_read_f(r, 1, 0, 3, f), 0);
    EXPECT_EQ(f[0], 1.5f);
    // Samples 2 and 3 are asked for but the last one is 2, so the whole read is refused instead of
    // being shortened.
    EXPECT_EQ(vmrr_read_d(r, 1, 2, 2, d), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(vmrr_get_channel_scale(r, 3, &scale), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(vmrr_close(r), 0);
    // The first close made the handle invalid, and an invalid handle gives 1.
    EXPECT_EQ(vmrr_close(r), 1);
}

TEST_F(VmrInterface, VersionZeroKeepsOnlyTheFirstItem) {
    int h = -1;
    ASSERT_EQ(vmrw_initialize_old(&h, 0, path().c_str(), 1, 1, 1e-4, 16, 10), 0);
    ASSERT_EQ(vmrw_header_metadata_add(h, 5, "first", 5), 0);
    ASSERT_EQ(vmrw_header_metadata_add(h, 6, "second", 6), 0);
    ASSERT_EQ(vmrw_start_writing_frames(h), 0);
    // A started writer that was given no samples still finishes a readable file, with a total of
    // 0.
    ASSERT_EQ(vmrw_finalize(h), 0);
    int r = -1;
    ASSERT_EQ(vmrr_open(&r, path().c_str()), 0);
    int count = 0;
    int key = 0;
    int size = 0;
    ASSERT_EQ(vmrr_header_metadata_get_count(r, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(vmrr_header_metadata_get_info(r, 0, &key, &size), 0);
    // Version 0 does not keep the item's key: the 5 given above is lost and 0xFFFF stands in its
    // place. The second item is dropped although its add returned 0.
    EXPECT_EQ(key, 0xFFFF);
    EXPECT_EQ(size, 5);
    vmr_file_info info{};
    ASSERT_EQ(vmrr_get_info(r, &info), 0);
    EXPECT_EQ(info.total_samples, 0u);
    EXPECT_EQ(vmrr_close(r), 0);
}

TEST_F(VmrInterface, TheThreeReadsAnswerAlike) {
    // vmrr_read_i, _d and _f check channel, range and pointer in one order: a first sample
    // beyond the end is refused also when no sample is asked for, a first sample at the end
    // with no samples is not.
    write(path(), {samples(10, 3), samples(10, 4)}, 4);
    int r = -1;
    ASSERT_EQ(vmrr_open(&r, path().c_str()), 0);
    struct Case {
        int channel;
        std::uint64_t first;
        std::uint32_t count;
        bool null_out;
        int expected;
    };
    // Rows that break two rules at once fix the order of the checks: channel 2 with first 11 gives
    // the channel error, so channel comes before range; first 12 with a null pointer gives the
    // range error, so range comes before pointer. A null pointer alone is accepted as long as no
    // sample is asked for.
    const Case cases[] = {
        {0, 0, 10, false, 0},
        {1, 3, 7, false, 0},
        {0, 10, 0, false, 0},
        {0, 0, 0, true, 0},
        {0, 10, 0, true, 0},
        {0, 11, 0, false, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {0, 11, 0, true, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {1, UINT64_MAX, 0, false, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {0, 10, 1, false, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {0, 5, 6, false, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {0, 12, 1, true, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {0, 0, 1, true, VELMORA_ERR_RETURN_POINTER_NULL},
        {2, 0, 1, false, VELMORA_ERR_INVALID_CHANNEL},
        {-1, 0, 0, false, VELMORA_ERR_INVALID_CHANNEL},
        {2, 0, 1, true, VELMORA_ERR_INVALID_CHANNEL},
        {2, 11, 0, false, VELMORA_ERR_INVALID_CHANNEL},
    };
    for (const Case& k : cases) {
        std::int16_t i[10] = {};
        double d[10] = {};
        float f[10] = {};
        const auto where = "channel " + std::to_string(k.channel) + ", first " +
                           std::to_string(k.first) + ", count " + std::to_string(k.count) +
                           (k.null_out ? ", out null" : "");
        EXPECT_EQ(vmrr_read_i(r, k.channel, k.first, k.count, k.null_out ? nullptr : i), k.expected)
            << where;
        EXPECT_EQ(vmrr_read_d(r, k.channel, k.first, k.count, k.null_out ? nullptr : d), k.expected)
            << where;
        EXPECT_EQ(vmrr_read_f(r, k.channel, k.first, k.count, k.null_out ? nullptr : f), k.expected)
            << where;
        // A count of 0 has to be left out here, since k.count - 1 would wrap round to a huge
        // index.
        if (k.expected == 0 && k.count != 0 && !k.null_out) {
            // Each channel holds one constant value and has the default scale 1.0, so the double
            // and float reads give the same number as the raw one.
            const std::int16_t value = k.channel == 0 ? 3 : 4;
            EXPECT_EQ(i[k.count - 1], value) << where;
            EXPECT_EQ(d[k.count - 1], value) << where;
            EXPECT_EQ(f[k.count - 1], value) << where;
        }
    }
    EXPECT_EQ(vmrr_close(r), 0);
}

TEST_F(VmrInterface, NoMetadataIsFourZeroBytes) {
    for (const std::uint32_t version : {0u, 1u}) {
        write(path(), {samples(5, 1)}, 10, version);
        const bytes file = vmr_test::read_file(path());
        // Without items the size field is 0 and no item count follows it, so the first channel's
        // entry starts at 43.
        EXPECT_EQ(le32(file, 39), 0u);
        // The entry is an 8-byte scale and then the label's length byte, 3, at offset 51.
        EXPECT_EQ(file[43 + 8], 3); // "Ch1" follows the scale directly
    }
}

TEST_F(VmrInterface, WriterHandles) {
    int first = -1;
    int second = -1;
    ASSERT_EQ(vmrw_initialize(&first, path("a.vmr").c_str(), 1, 1, 1.0, 16, 16), 0);
    ASSERT_EQ(vmrw_initialize(&second, path("b.vmr").c_str(), 1, 1, 1.0, 16, 16), 0);
    EXPECT_NE(first, second);
    ASSERT_EQ(vmrw_finalize(first), VELMORA_ERR_NOT_SUPPORTED); // never started: no file
    // A finalize that returns an error still gives the handle up, so the second call finds nothing
    // and returns 1.
    EXPECT_EQ(vmrw_finalize(first), 1);
    int again = -1;
    ASSERT_EQ(vmrw_initialize(&again, path("c.vmr").c_str(), 1, 1, 1.0, 16, 16), 0);
    EXPECT_EQ(again, first); // the lowest free slot
    // The values are one below the range, one past the last of the 131072 slots, and the last slot
    // itself, which is in range but not in use. All three must give the same 1.
    for (const int bad : {-1, 131072, 131071}) {
        const std::int16_t s = 0;
        EXPECT_EQ(vmrw_set_channel_scale(bad, 0, 1.0), 1);
        EXPECT_EQ(vmrw_set_channel_label(bad, 0, "x", 1), 1);
        EXPECT_EQ(vmrw_header_metadata_add(bad, 1, "x", 1), 1);
        EXPECT_EQ(vmrw_start_writing_frames(bad), 1);
        EXPECT_EQ(vmrw_write_samples(bad, 0, &s, 1), 1);
        EXPECT_EQ(vmrw_finalize(bad), 1);
        EXPECT_EQ(vmrr_close(bad), 1);
        // The pointer is null and a sample is asked for, yet the result is 1: the handle is
        // checked before the other arguments.
        EXPECT_EQ(vmrr_read_i(bad, 0, 0, 1, nullptr), 1);
    }
    ASSERT_EQ(vmrw_start_writing_frames(again), 0);
    ASSERT_EQ(vmrw_start_writing_frames(second), 0);
    EXPECT_EQ(vmrw_finalize(again), 0);
    EXPECT_EQ(vmrw_finalize(second), 0);
}

TEST_F(VmrInterface, WriterArgumentsAreChecked) {
    // Starts at a value that is neither -1 nor untouched-looking, so that the check below shows
    // the refused call wrote -1.
    int h = 5;
    EXPECT_EQ(vmrw_initialize_old(&h, 2, path().c_str(), 1, 1, 1.0, 16, 16),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(vmrw_initialize(&h, path().c_str(), 0, 1, 1.0, 16, 16),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(vmrw_initialize(&h, path().c_str(), 1, 1, 1.0, 0, 16),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(vmrw_initialize(&h, path().c_str(), 1, 1, 1.0, 17, 16),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(vmrw_initialize(&h, path().c_str(), 1, 1, 1.0, 16, 0),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    // The largest frame is 2^24 samples, which PositionsBeyondFourBillionSamples uses; this is one
    // more.
    EXPECT_EQ(vmrw_initialize(&h, path().c_str(), 1, 1, 1.0, 16, (1u << 24) + 1),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    // A null path and a null handle pointer have codes of their own: the first is an argument, the
    // second a place for a result.
    EXPECT_EQ(vmrw_initialize(&h, nullptr, 1, 1, 1.0, 16, 16), VELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(vmrw_initialize(nullptr, path().c_str(), 1, 1, 1.0, 16, 16),
              VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(vmrw_initialize(&h, dir_.file("no/such/folder.vmr").c_str(), 1, 1, 1.0, 16, 16),
              VELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(h, -1);

    ASSERT_EQ(vmrw_initialize(&h, path().c_str(), 2, 1, 1.0, 16, 16), 0);
    const std::int16_t s[2] = {1, 2};
    EXPECT_EQ(vmrw_write_samples(h, 0, s, 2), VELMORA_ERR_NOT_SUPPORTED); // not started
    ASSERT_EQ(vmrw_start_writing_frames(h), 0);
    EXPECT_EQ(vmrw_write_samples(h, 2, s, 2), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(vmrw_write_samples(h, -1, s, 2), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(vmrw_write_samples(h, 0, nullptr, 2), VELMORA_ERR_ARGUMENT_POINTER_NULL);
    // The pointer is not looked at when there are no samples. Compare the line above, where the
    // same null with a count of 2 is refused.
    EXPECT_EQ(vmrw_write_samples(h, 0, nullptr, 0), 0);
    EXPECT_EQ(vmrw_finalize(h), 0);
}

TEST_F(VmrInterface, ReaderRefusesWhatIsNotARecording) {
    // Any value but -1 will do, so that the checks show a failed open resets the handle.
    int h = 7;
    EXPECT_EQ(vmrr_open(&h, path("missing.vmr").c_str()), VELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(h, -1);
    vmr_test::write_file(path("text.vmr"), bytes{'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(vmrr_open(&h, path("text.vmr").c_str()), VELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(vmrr_open(&h, nullptr), VELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(vmrr_open(nullptr, path("text.vmr").c_str()), VELMORA_ERR_RETURN_POINTER_NULL);
    vmr_file_info info{};
    EXPECT_EQ(vmrr_get_info(-1, &info), 1);
    EXPECT_EQ(vmrr_get_info(131072, &info), 1);
    // 131071 is within the range of slots but no reader was opened there, so it answers like the
    // numbers outside the range.
    EXPECT_EQ(vmrr_get_info(131071, &info), 1);
}

TEST_F(VmrInterface, UnfinalisedHeaderFieldsAreZero) {
    int h = -1;
    // The three non-zero bytes differ, so a wrong byte order would show, and the value, 10531008,
    // stays below the limit of 2^24.
    ASSERT_EQ(vmrw_initialize(&h, path().c_str(), 1, 1, 1.0, 16, 0x00A0B0C0), 0);
    ASSERT_EQ(vmrw_start_writing_frames(h), 0);
    // The file is read while the writer is still open: the header has to be on disk when
    // vmrw_start_writing_frames returns.
    const bytes file = vmr_test::read_file(path());
    ASSERT_GE(file.size(), 39u);
    // The total at 19 and the index offset at 31 are known only at the end, so they stay 0 until
    // finalize fills them in; the samples per frame at 27 are there from the start.
    EXPECT_EQ(le64(file, 19), 0u);
    EXPECT_EQ(le32(file, 27), 0x00A0B0C0u);
    EXPECT_EQ(le64(file, 31), 0u);
    EXPECT_EQ(file[9], 0); // an interval
    ASSERT_EQ(vmrw_finalize(h), 0);
}

TEST_F(VmrInterface, ConcurrentProducersOnOneWriter) {
    // One thread per channel, small pieces: the producers wait for one another and for the
    // disk, every sample arrives, and nothing deadlocks.
    constexpr int channels = 4;
    // 20000 / 64 = 312.5, so each channel ends in a half-full frame of 32 samples, which is kept
    // because the channels are equally long.
    constexpr std::uint32_t per_frame = 64;
    int h = -1;
    ASSERT_EQ(vmrw_initialize(&h, path().c_str(), channels, 1, 1.0, 16, per_frame), 0);
    ASSERT_EQ(vmrw_start_writing_frames(h), 0);
    std::vector<samples> data(channels);
    std::vector<std::thread> producers;
    for (int c = 0; c < channels; ++c) {
        // The vector got its full size before the first thread starts, so filling a later channel
        // does not move the ones that running producers read.
        data[static_cast<std::size_t>(c)] =
            vmr_test::edge_signals(20000, static_cast<std::uint32_t>(c))[5].values;
        // c is captured by value, because the loop changes it while the thread runs.
        producers.emplace_back([&, c] {
            const auto& s = data[static_cast<std::size_t>(c)];
            // Pieces of 37 do not divide a frame of 64, so many calls run across a frame boundary.
            // The last piece has 20000 - 540 * 37 = 20 samples.
            for (std::size_t i = 0; i < s.size(); i += 37) {
                const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(37, s.size() - i));
                // EXPECT keeps the loop going after a failure; leaving it early would starve the
                // other channels of this one's frames and could leave their producers waiting.
                EXPECT_EQ(vmrw_write_samples(h, c, s.data() + i, n), 0);
            }
        });
    }
    // The joins come before finalize, since a write that finalize meets or that follows it is
    // refused.
    for (auto& t : producers) {
        t.join();
    }
    ASSERT_EQ(vmrw_finalize(h), 0);
    OrvanecAPI::vmr_reader reader(path().c_str());
    ASSERT_EQ(reader.header().total_samples, 20000u);
    for (int c = 0; c < channels; ++c) {
        samples out(20000);
        ASSERT_EQ(reader.read(c, 0, 20000, out.data()), VELMORA_ERR_OK);
        EXPECT_EQ(out, data[static_cast<std::size_t>(c)]);
    }
}

TEST_F(VmrInterface, ProducerWaitsAtFourQueuedFramesPerChannelAndResumesWhenDrained) {
    // The writing thread is held before its first frame set, so nothing leaves the queues.
    // The producer fills whole frames in turn on two channels; once every channel holds
    // three full frames and an open one, its next call waits. Released, the writing thread
    // drains the queues and the producer finishes. No step depends on timing: the test
    // waits for the hooks' signals.
    constexpr int channels = 2;
    constexpr std::uint32_t per_frame = 4096; // large enough for a queue limit of three
    constexpr int frames = 10;
    // The writer is built directly and not through a handle, because the hooks and queued_frames
    // are its own methods.
    OrvanecAPI::vmr_writer writer(1, path().c_str(), channels, 1, 1.0, 16, per_frame);
    ASSERT_EQ(writer.init_error(), VELMORA_ERR_OK);
    std::mutex mutex;
    std::condition_variable changed;
    bool writer_held = false;
    bool released = false;
    int waits = 0;
    OrvanecAPI::vmr_writer::test_hooks hooks;
    // Runs on the writing thread. Once released is set it stays set, so calls for later frame sets
    // pass straight through.
    hooks.before_write_set = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        writer_held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    // Runs on the producer's thread when its call has to wait. It must only signal and return, or
    // the producer would not get to the wait itself.
    hooks.on_wait = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        ++waits;
        changed.notify_all();
    };
    // The hooks have to be in place before the start, or the writing thread could pass its first
    // frame set unheld.
    writer.set_test_hooks(std::move(hooks));
    ASSERT_EQ(writer.start_writing_frames(), VELMORA_ERR_OK);

    std::vector<samples> data(channels);
    for (int c = 0; c < channels; ++c) {
        data[static_cast<std::size_t>(c)] =
            vmr_test::edge_signals(per_frame * frames, static_cast<std::uint32_t>(c + 1))[4].values;
    }
    std::atomic<int> calls{0};
    std::thread producer([&] {
        for (int f = 0; f < frames; ++f) {
            for (int c = 0; c < channels; ++c) {
                EXPECT_EQ(
                    writer.write_samples(
                        c, data[static_cast<std::size_t>(c)].data() + f * per_frame, per_frame),
                    VELMORA_ERR_OK);
                // Counted after the call has returned, so a call that is waiting is not included.
                ++calls;
            }
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Both conditions are needed: the writing thread must be held, so that no queue drains,
        // and the producer must have reached its wait, so that the numbers below no longer change.
        changed.wait(lock, [&] { return writer_held && waits > 0; });
    }
    // Three calls per channel went through; the fourth on channel 0 waits.
    EXPECT_EQ(calls.load(), 3 * channels);
    // Three calls filled three frames, and the empty frame opened after them counts as the fourth.
    EXPECT_EQ(writer.queued_frames(0), 4u);
    EXPECT_EQ(writer.queued_frames(1), 4u);
    {
        // The flag is set under the mutex, so the writing thread cannot miss it between testing
        // the condition and going to sleep.
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    // The writer is still used by the producer until this join, so finalize has to come after it.
    producer.join();
    EXPECT_EQ(calls.load(), frames * channels);
    ASSERT_EQ(writer.finalize(), VELMORA_ERR_OK);

    OrvanecAPI::vmr_reader reader(path().c_str());
    ASSERT_EQ(reader.header().total_samples, std::uint64_t{per_frame} * frames);
    for (int c = 0; c < channels; ++c) {
        samples out(per_frame * frames);
        ASSERT_EQ(reader.read(c, 0, per_frame * frames, out.data()), VELMORA_ERR_OK);
        EXPECT_EQ(out, data[static_cast<std::size_t>(c)]);
    }
}

TEST_F(VmrInterface, PositionsBeyondFourBillionSamples) {
    // 257 frames of 2^24 samples (4.3e9 per channel), made by repeating one encoded frame.
    // Within a frame sample i is i / 1024 (one constant block per 1024 samples, 5 bytes
    // each); frame 256 alone has its first block's sample changed to 0x7777.
    constexpr std::uint32_t per_frame = 1u << 24;
    constexpr std::uint32_t frames = 257;
    samples steps(per_frame);
    for (std::uint32_t i = 0; i < per_frame; ++i) {
        // 2^24 / 1024 gives 16384 steps, so the values run from 0 to 16383 and fit in 16 bits.
        steps[i] = static_cast<std::int16_t>(i / 1024);
    }
    int h = -1;
    ASSERT_EQ(vmrw_initialize(&h, path("one.vmr").c_str(), 1, 1, 1.0, 16, per_frame), 0);
    ASSERT_EQ(vmrw_start_writing_frames(h), 0);
    ASSERT_EQ(vmrw_write_samples(h, 0, steps.data(), per_frame), 0);
    ASSERT_EQ(vmrw_finalize(h), 0);
    const bytes one = vmr_test::read_file(path("one.vmr"));
    // The header's 39 fixed bytes, the 4-byte metadata size (0 here), then the channel's 8-byte
    // scale, label length byte and the 3 bytes of "Ch1": 55 in all.
    const std::size_t frame_start = 39 + 4 + 9 + 3;
    // The index follows the frames directly, so with a single frame its offset is also the frame's
    // end.
    const std::uint64_t index_at = le64(one, 31);
    const bytes frame(one.begin() + static_cast<long>(frame_start),
                      one.begin() + static_cast<long>(index_at));
    // 4 bytes of end offset for the one channel, then a 2-byte size and 5 bytes of data for each
    // of the 16384 blocks: 114692 bytes. The patch below relies on this layout.
    ASSERT_EQ(frame.size(), 4u + 16384 * (2 + 5));
    bytes big(one.begin(), one.begin() + static_cast<long>(frame_start));
    std::vector<std::uint64_t> offsets;
    for (std::uint32_t f = 0; f < frames; ++f) {
        // The offset is taken before the frame is appended, so it is the frame's first byte.
        offsets.push_back(big.size());
        big.insert(big.end(), frame.begin(), frame.end());
    }
    // The first sample of block 0 follows the end-offset table and the 16384 block sizes.
    big[offsets.back() + 4 + 2 * 16384] = 0x77;
    big[offsets.back() + 4 + 2 * 16384 + 1] = 0x77;
    // Has to be taken before the appender adds the index to the same vector.
    const std::uint64_t index_offset = big.size();
    OrvanecAPI::vmr_byte_appender put(big);
    put.u32(frames);
    for (const auto o : offsets) {
        put.u64(o);
    }
    put.bytes("VMRave", 6);
    // The product is 4311744512, beyond 32 bits, so the cast must come before the multiplication.
    const std::uint64_t total = std::uint64_t{per_frame} * frames;
    for (int i = 0; i < 8; ++i) {
        // The copied header still holds the one-frame file's total and index offset; both are
        // replaced, lowest byte first.
        big[19 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total >> (8 * i));
        big[31 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index_offset >> (8 * i));
    }
    vmr_test::write_file(path("big.vmr"), big);
    int r = -1;
    ASSERT_EQ(vmrr_open(&r, path("big.vmr").c_str()), 0);
    vmr_file_info info{};
    ASSERT_EQ(vmrr_get_info(r, &info), 0);
    EXPECT_EQ(info.total_samples, total);
    std::int16_t out[3] = {};
    // Frame 255's last samples run into frame 256's first.
    const std::uint64_t at = (std::uint64_t{1} << 32) - 1;
    ASSERT_EQ(vmrr_read_i(r, 0, at, 3, out), 0);
    EXPECT_EQ(out[0], 16383);
    // A position cut to 32 bits would land at the start of frame 0 and give 0 here, not 0x7777.
    EXPECT_EQ(out[1], 0x7777);
    EXPECT_EQ(out[2], 0x7777);
    ASSERT_EQ(vmrr_read_i(r, 0, (std::uint64_t{1} << 32) + 5 * 1024 + 3, 1, out), 0);
    // Offset 5 * 1024 + 3 within frame 256 lies in block 5, which the patch left alone.
    EXPECT_EQ(out[0], 5);
    ASSERT_EQ(vmrr_read_i(r, 0, total - 1, 1, out), 0);
    EXPECT_EQ(out[0], 16383);
    EXPECT_EQ(vmrr_close(r), 0);
}

TEST_F(VmrInterface, FramesThatCanOutgrowTheirOffsetsAreRefused) {
    // A frame's end offsets are 32 bits wide: a geometry whose frame can exceed 4 GiB - 1 bytes
    // at the codec's worst is refused before a file exists. The worst channel block is 2309
    // bytes per 1024 samples in version 1 and (19 n + 71) / 8 bytes in version 0, with 4 bytes
    // of offset per channel; the limits lie where the raw samples of a frame reach 3.3 GiB.
    struct Case {
        std::uint32_t version;
        std::uint16_t channels;
        std::uint32_t per_frame;
        bool accepted;
    };
    // For version 1 with 2^24 samples a channel needs 16384 * 2309 + 4 = 37830660 bytes: 113
    // channels make 4274864580, below 2^32, and 114 make 4312695240, above it. A part block counts
    // as a whole one: with 65535 channels 28672 samples are 28 blocks and fit, one sample more
    // makes 29 and does not.
    const Case cases[] = {
        {1, 113, 1u << 24, true}, {1, 114, 1u << 24, false}, {1, 135, 1u << 24, false},
        {0, 107, 1u << 24, true}, {0, 108, 1u << 24, false}, {1, 65535, 28672, true},
        {1, 65535, 28673, false}, {1, 65535, 33000, false},  {0, 65535, 27589, true},
        {0, 65535, 27590, false}, {1, 384, 4960256, true},   {1, 384, 4960257, false},
        {1, 384, 5600000, false}, {0, 384, 4709388, true},   {0, 384, 4709389, false},
        {1, 1, 1u << 24, true},   {0, 65535, 1, true},
    };
    for (const Case& k : cases) {
        // Each case has a file name of its own, so the existence check cannot see a file left by
        // another case.
        const std::string file = path(std::to_string(k.version) + "_" + std::to_string(k.channels) +
                                      "_" + std::to_string(k.per_frame) + ".vmr");
        int h = 7;
        const int result =
            vmrw_initialize_old(&h, k.version, file.c_str(), k.channels, 1, 1e-4, 16, k.per_frame);
        // Looked up right after the call, before anything else touches the path, so it shows what
        // initialize itself did.
        const bool exists = ::access(file.c_str(), F_OK) == 0;
        if (k.accepted) {
            EXPECT_EQ(result, 0) << file;
            EXPECT_TRUE(exists) << file;
            EXPECT_EQ(vmrw_finalize(h), VELMORA_ERR_NOT_SUPPORTED) << file; // never started
        } else {
            EXPECT_EQ(result, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) << file;
            EXPECT_EQ(h, -1) << file;
            EXPECT_FALSE(exists) << file;
        }
    }
}

TEST_F(VmrInterface, IsIntervalIsZeroOrOne) {
    // The flag byte stores is_interval exclusive-or 1: any value but 0 and 1 would turn an
    // interval into a rate, so it is refused before a file exists.
    struct Case {
        std::uint32_t version;
        std::uint8_t is_interval;
        int result;
    };
    // Refused values are tried in both versions, since the two go through different exported
    // functions below.
    const Case cases[] = {
        {1, 0, 0},
        {1, 1, 0},
        {1, 2, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {0, 1, 0},
        {0, 3, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {1, 255, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    };
    for (const Case& k : cases) {
        // to_string turns the 8-bit flag into a number; appended directly it would be taken as a
        // character.
        const std::string file =
            path("v" + std::to_string(k.version) + "_" + std::to_string(k.is_interval) + ".vmr");
        int h = 7;
        const int result =
            k.version == 1
                ? vmrw_initialize(&h, file.c_str(), 1, k.is_interval, 5e-5, 16, 10)
                : vmrw_initialize_old(&h, k.version, file.c_str(), 1, k.is_interval, 5e-5, 16, 10);
        ASSERT_EQ(result, k.result) << file;
        if (result != 0) {
            EXPECT_EQ(h, -1) << file;
            EXPECT_NE(::access(file.c_str(), F_OK), 0) << file;
            // A refused call gave no handle, so there is nothing to finalise or read back.
            continue;
        }
        ASSERT_EQ(vmrw_start_writing_frames(h), 0);
        ASSERT_EQ(vmrw_finalize(h), 0);
        int r = -1;
        ASSERT_EQ(vmrr_open(&r, file.c_str()), 0);
        vmr_file_info info{};
        ASSERT_EQ(vmrr_get_info(r, &info), 0);
        EXPECT_EQ(info.is_interval, k.is_interval) << file;
        EXPECT_EQ(info.is_rate, 1 - k.is_interval) << file;
        // The number given comes back in the field that the flag selects: 5e-5 as an interval for
        // 1, as a rate for 0. It must be exactly equal, as it is stored and not computed.
        EXPECT_EQ(k.is_interval == 1 ? info.sample_interval : info.sample_rate, 5e-5) << file;
        EXPECT_EQ(vmrr_close(r), 0);
    }
}

TEST_F(VmrInterface, VersionZeroRefusesAnEmptyFirstItem) {
    // A version-0 file keeps the first item's bytes behind their length, and a length of 0 is
    // what a file without items holds: an empty first item would read back as no item. It is
    // refused, and the next item becomes the first. Empty items are kept in version 1, and
    // after the first in version 0 (where the file drops them with every later item).
    struct Case {
        std::uint32_t version;
        std::vector<std::pair<std::string, int>> items; // bytes, result of the add
        int count;                                      // items read back
        std::string first;                              // the first item's bytes
    };
    // In the first row the refused empty item does not use up the first place, so "kept" is stored
    // and read back. In the third row the empty item comes second: its add returns 0, but the file
    // holds one item.
    const Case cases[] = {
        {0, {{"", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE}, {"kept", 0}}, 1, "kept"},
        {0, {{"", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE}}, 0, ""},
        {0, {{"first", 0}, {"", 0}}, 1, "first"},
        {1, {{"", 0}, {"next", 0}}, 2, ""},
    };
    for (const Case& k : cases) {
        int h = -1;
        ASSERT_EQ(vmrw_initialize_old(&h, k.version, path().c_str(), 1, 1, 1e-4, 16, 10), 0);
        std::uint32_t key = 1;
        for (const auto& [text, result] : k.items) {
            // An empty item is passed as a null pointer with length 0. The key moves on also after
            // a refused item, hence key - 1 in the message.
            EXPECT_EQ(vmrw_header_metadata_add(h, key++, text.empty() ? nullptr : text.data(),
                                               static_cast<std::uint32_t>(text.size())),
                      result)
                << "v" << k.version << " item " << key - 1;
        }
        ASSERT_EQ(vmrw_start_writing_frames(h), 0);
        ASSERT_EQ(vmrw_finalize(h), 0);
        int r = -1;
        ASSERT_EQ(vmrr_open(&r, path().c_str()), 0);
        int count = -1;
        ASSERT_EQ(vmrr_header_metadata_get_count(r, &count), 0);
        EXPECT_EQ(count, k.count) << "v" << k.version;
        // In the second row nothing was stored, so there is no item 0 to ask for.
        if (count > 0) {
            int item_key = 0;
            int size = -1;
            ASSERT_EQ(vmrr_header_metadata_get_info(r, 0, &item_key, &size), 0);
            // The buffer takes its length from the item's info. For version 1's empty first item
            // that is 0, and got stays empty.
            std::string got(static_cast<std::size_t>(size), '\0');
            ASSERT_EQ(vmrr_header_metadata_get(r, 0, got.data(), static_cast<std::uint32_t>(size)),
                      0);
            EXPECT_EQ(got, k.first) << "v" << k.version;
        }
        EXPECT_EQ(vmrr_close(r), 0);
    }
}

// A call refused because every writer slot is taken leaves the file at its path as it was, and
// so does one refused for its arguments.
TEST_F(VmrInterface, RefusedWriterLeavesTheFileAsItWas) {
    const std::string kept_path = path("kept.vmr");
    const bytes kept = {1, 2, 3, 4, 5, 6, 7, 8};
    vmr_test::write_file(kept_path, kept);
    int h = 0;
    // With a limit of 0 no slot counts as free, which gives the full table without opening 131072
    // writers.
    OrvanecAPI::vmr_limit_writer_slots(0);
    const int full = vmrw_initialize(&h, kept_path.c_str(), 1, 1, 1e-4, 16, 64);
    // The limit applies to the whole process, so it is put back before any check can end the test
    // and leave later tests without slots.
    OrvanecAPI::vmr_limit_writer_slots(131072);
    EXPECT_EQ(full, VELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(h, -1);
    // The slot has to be secured before the file is opened for writing, or these 8 bytes would be
    // gone.
    EXPECT_EQ(vmr_test::read_file(kept_path), kept);
    EXPECT_EQ(vmrw_initialize(&h, kept_path.c_str(), 1, 1, 1e-4, 17, 64),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(vmr_test::read_file(kept_path), kept);
    // The slot the refused calls held is free again.
    ASSERT_EQ(vmrw_initialize(&h, kept_path.c_str(), 1, 1, 1e-4, 16, 64), 0);
    EXPECT_EQ(vmrw_finalize(h), VELMORA_ERR_NOT_SUPPORTED);
}
