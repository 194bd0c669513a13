// Real recordings through both formats, unfinished files, hostile files and failing disks.
#include "vmr.h"
#include "vmr/vmr_file.h"
#include "vmr/vmr_reader.h"
#include "vmr/vmr_v0.h"
#include "vmr/vmr_v1.h"
#include "vmr_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using vmr_test::bytes;
using vmr_test::samples;
using namespace OrvanecAPI;

namespace {

void write_recording(const std::string& path, std::uint32_t version,
                     const std::vector<samples>& channels, std::uint32_t per_frame,
                     std::uint32_t piece = 4096) {
    int h = -1;
    ASSERT_EQ(vmrw_initialize_old(&h, version, path.c_str(),
                                  static_cast<std::uint16_t>(channels.size()), 1, 1e-4, 16,
                                  per_frame),
              0);
    ASSERT_EQ(vmrw_start_writing_frames(h), 0);
    const std::size_t n = channels.front().size();
    // Interleaved pieces, as an acquisition hands them over.
    for (std::size_t i = 0; i < n; i += piece) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(piece, n - i));
        for (std::size_t c = 0; c < channels.size(); ++c) {
            ASSERT_EQ(vmrw_write_samples(h, static_cast<int>(c), channels[c].data() + i, count), 0);
        }
    }
    ASSERT_EQ(vmrw_finalize(h), 0);
}

// Reads every channel completely; the codes of the reads.
std::vector<VELMORA_ERRNUM> read_all(vmr_reader& reader, std::vector<samples>* out = nullptr) {
    std::vector<VELMORA_ERRNUM> codes;
    const std::uint64_t total = reader.header().total_samples;
    for (int c = 0; c < reader.header().channels; ++c) {
        samples s(static_cast<std::size_t>(std::min<std::uint64_t>(total, 1u << 22)));
        codes.push_back(reader.read(c, 0, static_cast<std::uint32_t>(s.size()), s.data()));
        if (out != nullptr) {
            out->push_back(std::move(s));
        }
    }
    return codes;
}

class VmrVersion : public ::testing::TestWithParam<std::uint32_t> {
protected:
    vmr_test::TempDir dir;
};

} // namespace

// ---- Real recordings ------------------------------------------------------------------------

TEST_P(VmrVersion, EphysRecordingsRoundTripBitExact) {
    const auto recordings = vmr_test::ephys_recordings();
    if (recordings.empty()) {
        GTEST_SKIP() << "no recordings in " << VMR_EPHYS_DIR;
    }
    for (const auto& rec : recordings) {
        // Through the writer and reader, at the library's own frame size ...
        const std::string path = dir.file(rec.name + ".vmr");
        write_recording(path, GetParam(), rec.channels, 16384);
        vmr_reader reader(path.c_str());
        ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK) << rec.name;
        ASSERT_EQ(reader.header().total_samples, rec.channels[0].size()) << rec.name;
        for (std::size_t c = 0; c < rec.channels.size(); ++c) {
            samples out(rec.channels[c].size());
            ASSERT_EQ(reader.read(static_cast<int>(c), 0, static_cast<std::uint32_t>(out.size()),
                                  out.data()),
                      VELMORA_ERR_OK);
            ASSERT_EQ(out, rec.channels[c]) << rec.name << " channel " << c;
        }
        // ... and each channel as one frame straight through the codec.
        vmr_v1_thread_group group;
        for (const auto& s : rec.channels) {
            bytes e;
            samples out;
            const auto n = static_cast<std::uint32_t>(s.size());
            if (GetParam() == 1) {
                vmr_v1_encode(16, s.data(), n, e);
                out.resize(n);
                ASSERT_TRUE(vmr_v1_decode(e.data(), e.size(), n, out.data(), &group));
            } else {
                vmr_v0_encode(16, s.data(), n, e);
                ASSERT_TRUE(vmr_v0_decode(16, e.data(), e.size(), n, out));
            }
            ASSERT_EQ(out, s) << rec.name;
            EXPECT_LT(e.size(), s.size() * 2) << rec.name << " does not compress";
        }
    }
}

// ---- Unfinished files -------------------------------------------------------------------

TEST_P(VmrVersion, TruncatedAnywhereKeepsEveryCompleteFrame) {
    const auto signals = vmr_test::edge_signals(10500, 4);
    const std::vector<samples> channels = {signals[5].values, signals[4].values};
    constexpr std::uint32_t per_frame = 1000;
    const std::string whole = dir.file("whole.vmr");
    write_recording(whole, GetParam(), channels, per_frame, 333);
    const bytes file = vmr_test::read_file(whole);
    vmr_reader finished(whole.c_str());
    ASSERT_EQ(finished.index().size(), 11u);
    const std::uint64_t index_at = finished.header().index_offset;
    std::vector<std::uint64_t> frame_ends(finished.index().begin() + 1, finished.index().end());
    frame_ends.push_back(index_at);

    // A writer killed before finalising leaves the unpatched header and the frames written
    // so far, the last one possibly cut.
    bytes unpatched = file;
    std::fill(unpatched.begin() + 19, unpatched.begin() + 27, 0);
    std::fill(unpatched.begin() + 31, unpatched.begin() + 39, 0);
    std::mt19937 rng(11);
    std::vector<std::size_t> cuts;
    for (std::size_t cut = finished.index()[0]; cut <= index_at; cut += 1 + rng() % 97) {
        cuts.push_back(cut);
    }
    cuts.push_back(index_at);
    for (const std::uint64_t end : frame_ends) {
        cuts.push_back(end);
        cuts.push_back(end - 1);
    }
    const std::string path = dir.file("cut.vmr");
    for (const std::size_t cut : cuts) {
        vmr_test::write_file(path,
                             bytes(unpatched.begin(), unpatched.begin() + static_cast<long>(cut)));
        ::testing::internal::CaptureStdout();
        vmr_reader reader(path.c_str());
        const std::string said = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK) << "cut " << cut;
        EXPECT_NE(said.find("not finalized properly.  Rebuilding index."), std::string::npos);
        // Whole frames before the cut; the short last frame of the recording cannot be told
        // from a cut one without the header's count, so it may go too.
        std::size_t whole_frames = 0;
        while (whole_frames < 10 && frame_ends[whole_frames] <= cut) {
            ++whole_frames;
        }
        ASSERT_EQ(reader.header().total_samples, whole_frames * per_frame) << "cut " << cut;
        std::vector<samples> got;
        for (const auto code : read_all(reader, &got)) {
            ASSERT_EQ(code, VELMORA_ERR_OK) << "cut " << cut;
        }
        for (std::size_t c = 0; c < channels.size(); ++c) {
            ASSERT_EQ(got[c],
                      samples(channels[c].begin(),
                              channels[c].begin() + static_cast<long>(whole_frames * per_frame)))
                << "cut " << cut;
        }
    }

    // Killed while finalising: index partly written, total_samples already patched or not.
    for (const bool total_patched : {false, true}) {
        for (std::size_t cut = index_at; cut <= file.size(); cut += 3) {
            bytes partial(file.begin(), file.begin() + static_cast<long>(cut));
            std::fill(partial.begin() + 31, partial.begin() + 39, 0);
            if (!total_patched) {
                std::fill(partial.begin() + 19, partial.begin() + 27, 0);
            }
            vmr_test::write_file(path, partial);
            ::testing::internal::CaptureStdout();
            vmr_reader reader(path.c_str());
            ::testing::internal::GetCapturedStdout();
            ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK);
            const std::uint64_t expected = total_patched ? 10500 : 10000;
            ASSERT_EQ(reader.header().total_samples, expected) << "cut " << cut;
            std::vector<samples> got;
            for (const auto code : read_all(reader, &got)) {
                ASSERT_EQ(code, VELMORA_ERR_OK);
            }
            EXPECT_EQ(got[0], samples(channels[0].begin(),
                                      channels[0].begin() + static_cast<long>(expected)));
        }
    }
}

// A writer stopped while finalising, right after the recording's short last frame: no index,
// index_offset not patched, total_samples patched or not. Without the patched count the short
// frame cannot be told from a whole one in every case, and a sample that was never written is
// never handed out: a version-1 group is padded with zero differences, so a short frame also
// decodes at the whole length, repeating its last sample. Version 0 counts the samples of its
// sub-frames, so a whole frame is known as such.
TEST_P(VmrVersion, UnknownLengthOfTheLastFrameNeverInventsSamples) {
    struct Case {
        const char* name;
        std::vector<samples> written; // per channel
        std::uint32_t per_frame;
        bool total_patched;
        std::size_t kept_v1; // samples the rebuilt file holds
        std::size_t kept_v0;
    };
    const samples short_frame = {10, 20, 30, 40, 50};
    const samples repeat = {10, 20, 30, 40, 50, 60, 60, 60};
    const samples change = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<Case> cases = {
        {"short frame, count not patched", {short_frame}, 8, false, 0, 0},
        {"short frame, count patched", {short_frame}, 8, true, 5, 5},
        {"whole frame, then a short one",
         {{1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 30, 40, 50}},
         8,
         false,
         8,
         8},
        {"whole last frame ending in a change", {change}, 8, false, 8, 8},
        // In version 1 the same bytes as the short frame 10 20 30 40 50 60.
        {"whole last frame ending in a repeat", {repeat}, 8, false, 0, 8},
        // One channel that changes at the end shows the frame whole for all.
        {"whole last frame, a repeat on one channel only", {repeat, change}, 8, false, 8, 8},
        // Ten samples take one group more than nine: the layout fixes the count.
        {"whole last frame whose layout fixes its length",
         {{1, 2, 3, 4, 5, 6, 7, 8, 9, 9}},
         10,
         false,
         10,
         10},
    };
    ASSERT_FALSE(vmr_v1_layout_fixes_count(8));
    ASSERT_TRUE(vmr_v1_layout_fixes_count(10));
    const std::string finished = dir.file("finished.vmr");
    const std::string path = dir.file("unfinished.vmr");
    for (const auto& c : cases) {
        write_recording(finished, GetParam(), c.written, c.per_frame);
        std::uint64_t frames_end = 0;
        {
            vmr_reader reader(finished.c_str());
            ASSERT_EQ(reader.header().total_samples, c.written[0].size()) << c.name;
            frames_end = reader.header().index_offset;
        }
        bytes file = vmr_test::read_file(finished);
        file.resize(static_cast<std::size_t>(frames_end));
        std::fill(file.begin() + 31, file.begin() + 39, 0);
        if (!c.total_patched) {
            std::fill(file.begin() + 19, file.begin() + 27, 0);
        }
        vmr_test::write_file(path, file);

        ::testing::internal::CaptureStdout();
        vmr_reader reader(path.c_str());
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK) << c.name;
        EXPECT_TRUE(reader.index_rebuilt()) << c.name;
        const std::size_t kept = GetParam() == 1 ? c.kept_v1 : c.kept_v0;
        ASSERT_EQ(reader.header().total_samples, kept) << c.name;
        for (std::size_t ch = 0; ch < c.written.size(); ++ch) {
            const auto channel = static_cast<int>(ch);
            samples got(kept);
            EXPECT_EQ(reader.read(channel, 0, static_cast<std::uint32_t>(kept), got.data()),
                      VELMORA_ERR_OK)
                << c.name;
            EXPECT_EQ(got, samples(c.written[ch].begin(),
                                   c.written[ch].begin() + static_cast<long>(kept)))
                << c.name << " channel " << ch;
            std::int16_t beyond = 0;
            EXPECT_EQ(reader.read(channel, kept, 1, &beyond), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE)
                << c.name;
        }
    }
}

// A file cut at any frame boundary by a writer that died before finalising keeps every frame
// that another follows; only the last one found can be in doubt, and only in version 1 when its
// layout does not fix its length and it ends on a repeat on every channel. A finished file (its
// header patched) cut there is refused unless every frame is left: it is not the recording its
// header describes. Read through the exported reader, as a program meets it.
TEST(VmrUnfinished, EveryFrameFollowedByAnotherIsKept) {
    constexpr std::size_t whole_frames = 6;
    struct Signal {
        const char* name;
        std::size_t channels;
        // Sample i of channel c, for frames of per_frame samples.
        std::int16_t (*at)(std::size_t c, std::size_t i, std::uint32_t per_frame);
    };
    const std::vector<Signal> signals = {
        {"flat", 2, [](std::size_t, std::size_t, std::uint32_t) -> std::int16_t { return 0; }},
        {"held at full scale", 4,
         [](std::size_t, std::size_t, std::uint32_t) -> std::int16_t { return 32767; }},
        {"noise ending each frame on a repeat", 2,
         [](std::size_t c, std::size_t i, std::uint32_t per_frame) -> std::int16_t {
             const std::size_t j = i % per_frame == per_frame - 1 ? i - 1 : i;
             return static_cast<std::int16_t>((j * 2654435761u + c * 40503u) >> 7);
         }},
        {"noise", 1,
         [](std::size_t, std::size_t i, std::uint32_t) -> std::int16_t {
             return static_cast<std::int16_t>((i * 2246822519u) >> 9);
         }},
    };
    // 8, 1024 and 4096: a shorter last block can take the same bytes; 10 and 1025: it cannot.
    const std::vector<std::uint32_t> frame_sizes = {8, 1024, 4096, 10, 1025};
    ASSERT_FALSE(vmr_v1_layout_fixes_count(1024));
    ASSERT_FALSE(vmr_v1_layout_fixes_count(4096));
    ASSERT_TRUE(vmr_v1_layout_fixes_count(1025));
    vmr_test::TempDir dir;
    const std::string finished = dir.file("finished.vmr");
    const std::string path = dir.file("cut.vmr");
    for (const std::uint32_t version : {0u, 1u}) {
        for (const auto& signal : signals) {
            for (const std::uint32_t per_frame : frame_sizes) {
                // Six whole frames and a short seventh.
                const std::size_t n = whole_frames * per_frame + per_frame / 2 + 1;
                std::vector<samples> channels(signal.channels, samples(n));
                for (std::size_t c = 0; c < signal.channels; ++c) {
                    for (std::size_t i = 0; i < n; ++i) {
                        channels[c][i] = signal.at(c, i, per_frame);
                    }
                }
                write_recording(finished, version, channels, per_frame, 1000);
                std::vector<std::uint64_t> boundaries;
                {
                    vmr_reader reader(finished.c_str());
                    ASSERT_EQ(reader.index().size(), whole_frames + 1);
                    boundaries = reader.index();
                    boundaries.push_back(reader.header().index_offset);
                }
                const bytes file = vmr_test::read_file(finished);
                for (const bool died_before_finalising : {true, false}) {
                    for (std::size_t k = 0; k <= whole_frames + 1; ++k) {
                        bytes cut(file.begin(), file.begin() + static_cast<long>(boundaries[k]));
                        if (died_before_finalising) {
                            std::fill(cut.begin() + 19, cut.begin() + 27, 0); // total_samples
                            std::fill(cut.begin() + 31, cut.begin() + 39, 0); // index_offset
                        }
                        vmr_test::write_file(path, cut);
                        // The frames found whole; the last of them in doubt when its
                        // length is not known.
                        std::size_t kept = std::min(k, whole_frames) * per_frame;
                        if (!died_before_finalising && k == whole_frames + 1) {
                            kept = n;
                        } else if (died_before_finalising && k > 0 && k <= whole_frames &&
                                   version == 1 && !vmr_v1_layout_fixes_count(per_frame)) {
                            bool repeats = true;
                            for (const auto& s : channels) {
                                repeats = repeats && s[k * per_frame - 1] == s[k * per_frame - 2];
                            }
                            kept -= repeats ? per_frame : 0;
                        }
                        const std::string where =
                            std::string(signal.name) + ", version " + std::to_string(version) +
                            ", " + std::to_string(per_frame) + " samples per frame, " +
                            (died_before_finalising ? "unfinished" : "finished") +
                            ", cut after frame " + std::to_string(k);
                        int h = -1;
                        ::testing::internal::CaptureStdout();
                        const int opened = vmrr_open(&h, path.c_str());
                        ::testing::internal::GetCapturedStdout();
                        if (!died_before_finalising && k <= whole_frames) {
                            EXPECT_EQ(opened, VELMORA_ERR_BAD_FILE_FORMAT) << where;
                            EXPECT_EQ(h, -1) << where;
                            continue;
                        }
                        ASSERT_EQ(opened, 0) << where;
                        vmr_file_info info{};
                        ASSERT_EQ(vmrr_get_info(h, &info), 0);
                        EXPECT_EQ(info.total_samples, kept) << where;
                        for (std::size_t c = 0; c < signal.channels && info.total_samples == kept;
                             ++c) {
                            samples got(kept);
                            ASSERT_EQ(vmrr_read_i(h, static_cast<int>(c), 0,
                                                  static_cast<std::uint32_t>(kept), got.data()),
                                      0)
                                << where;
                            ASSERT_TRUE(std::equal(got.begin(), got.end(), channels[c].begin()))
                                << where << ", channel " << c;
                        }
                        vmrr_close(h);
                    }
                }
                // Died while writing the index: it must not be taken for a frame, which
                // would make the short frame before it look followed, hence whole.
                for (std::size_t at = boundaries.back() + 4; at <= file.size(); at += 4) {
                    bytes cut(file.begin(), file.begin() + static_cast<long>(at));
                    std::fill(cut.begin() + 19, cut.begin() + 27, 0);
                    std::fill(cut.begin() + 31, cut.begin() + 39, 0);
                    vmr_test::write_file(path, cut);
                    ::testing::internal::CaptureStdout();
                    vmr_reader reader(path.c_str());
                    ::testing::internal::GetCapturedStdout();
                    EXPECT_EQ(reader.header().total_samples, whole_frames * per_frame)
                        << signal.name << ", version " << version << ", " << per_frame
                        << " samples per frame, index cut at " << at - boundaries.back();
                }
            }
        }
    }
}

// In a one-channel file a frame's first word is its own size, and the walk that rebuilds the
// index stops at the index a writer stopped while writing it: the frame count, the offsets,
// the magic. A frame of k bytes at frame position k whose next bytes are those of the first
// offset (the header's size) looked like that index, and the walk dropped it and every frame
// after it. Written by a writer killed after each frame (or in the middle of the next), every
// whole frame reads back, but the last one found, which may be in doubt, and the last one
// written when every byte from it to the end of the file is what a cut index would hold: that
// file can be the very bytes of a recording whose short last frame the index followed.
TEST(VmrUnfinished, OneChannelFramesThatLookLikeAnIndexAreKept) {
    struct Case {
        std::uint32_t version;
        std::uint8_t bits;
        std::uint32_t per_frame;
        std::int16_t value;   // every sample
        std::uint64_t header; // bytes before the first frame
        std::size_t frames;
        bool index_like; // a frame begins with the bytes of an index at its position
    };
    const Case cases[] = {
        // The frame and the next bytes match the index's first twelve in the middle of the file.
        {0, 5, 129, 0, 768, 40, true},
        {0, 3, 65, 0, 2560, 40, true},
        {0, 12, 65, 0, 327680, 40, true},
        {0, 1, 129, 0, 12288, 40, true},
        {0, 16, 1, 0, 393216, 40, true},
        // Frames shorter than twelve bytes: only at the end of the file.
        {1, 16, 4, 0, 1280, 12, true},
        {1, 3, 1, 0, 512, 20, true},
        {0, 16, 1, -32768, 128, 40, true},
        {0, 2, 17, 1, 4416, 40, true},
        {0, 5, 129, 0, 769, 40, false},
    };
    vmr_test::TempDir dir;
    const std::string finished = dir.file("finished.vmr");
    const std::string path = dir.file("cut.vmr");
    // Each case stops at its first failure; the others still run.
    std::size_t short_last_identical = 0;
    const auto check = [&](const Case& k) {
        const std::string geometry =
            "version " + std::to_string(k.version) + ", " + std::to_string(k.bits) + " bits, " +
            std::to_string(k.per_frame) + " samples per frame of " + std::to_string(k.value) +
            ", header of " + std::to_string(k.header);
        // n samples, after one metadata item of item bytes, which sizes the header.
        std::uint64_t item = 1;
        const auto record = [&](const std::string& to, std::size_t n) {
            const bytes data(static_cast<std::size_t>(item), 'm');
            const samples signal(n, k.value);
            int h = -1;
            ASSERT_EQ(
                vmrw_initialize_old(&h, k.version, to.c_str(), 1, 1, 1e-4, k.bits, k.per_frame), 0);
            ASSERT_EQ(vmrw_header_metadata_add(h, 1, data.data(),
                                               static_cast<std::uint32_t>(data.size())),
                      0);
            ASSERT_EQ(vmrw_start_writing_frames(h), 0);
            ASSERT_EQ(vmrw_write_samples(h, 0, signal.data(), static_cast<std::uint32_t>(n)), 0);
            ASSERT_EQ(vmrw_finalize(h), 0);
        };
        // Written once to measure the header, then again.
        std::vector<std::uint64_t> boundaries;
        for (std::uint64_t measured = 0; measured != k.header;) {
            if (measured != 0) {
                item += k.header - measured;
            }
            record(finished, k.frames * k.per_frame);
            vmr_reader reader(finished.c_str());
            ASSERT_EQ(reader.index().size(), k.frames) << geometry;
            ASSERT_LT(reader.index()[0], k.header + item) << geometry;
            measured = reader.index()[0];
            boundaries = reader.index();
            boundaries.push_back(reader.header().index_offset);
        }
        const bytes file = vmr_test::read_file(finished);
        // The fixture: a frame other than the first starts with the number of frames before it
        // and then, as far as the frame goes, the first frame's offset, as an index would.
        bool looks_like_an_index = false;
        for (std::size_t f = 1; f < k.frames; ++f) {
            const std::size_t at = static_cast<std::size_t>(boundaries[f]);
            const std::size_t size = static_cast<std::size_t>(boundaries[f + 1]) - at;
            bool same = vmr_load_le32(file.data() + at) == f;
            for (std::size_t i = 4; i < std::min<std::size_t>(12, size) && same; ++i) {
                same = file[at + i] == static_cast<std::uint8_t>(boundaries[0] >> (8 * (i - 4)));
            }
            looks_like_an_index = looks_like_an_index || same;
        }
        EXPECT_EQ(looks_like_an_index, k.index_like) << geometry;

        // What a writer stopped while writing the index after `count` frames would have left.
        const auto index_of = [&](std::size_t count) {
            bytes index(4 + 8 * count);
            for (std::size_t i = 0; i < index.size(); ++i) {
                index[i] = static_cast<std::uint8_t>(
                    i < 4 ? count >> (8 * i) : boundaries[(i - 4) / 8] >> (8 * ((i - 4) % 8)));
            }
            index.insert(index.end(), vmr_magic, vmr_magic + vmr_magic_size);
            return index;
        };
        // A file cut at a frame's end, unfinished.
        const auto unfinished = [](bytes data, std::uint64_t end) {
            data.resize(static_cast<std::size_t>(end));
            std::fill(data.begin() + 19, data.begin() + 27, 0); // total_samples
            std::fill(data.begin() + 31, data.begin() + 39, 0); // index_offset
            return data;
        };
        const bool last_in_doubt =
            k.version == 1 && !vmr_v1_layout_fixes_count(k.per_frame); // every sample repeats
        for (std::size_t whole = 1; whole <= k.frames; ++whole) {
            for (const bool half_of_the_next : {false, true}) {
                if (half_of_the_next && whole == k.frames) {
                    continue;
                }
                std::uint64_t end = boundaries[whole];
                if (half_of_the_next) {
                    end += (boundaries[whole + 1] - end) / 2;
                }
                const bytes cut = unfinished(file, end);
                vmr_test::write_file(path, cut);
                const std::string where = geometry + ", killed after frame " +
                                          std::to_string(whole) +
                                          (half_of_the_next ? " and half of the next" : "");
                // Every frame found is kept but the last, which is in doubt. A frame is not
                // found when every byte from it to the end of the file is what a writer stopped
                // while writing the index there would have left.
                std::size_t found = whole;
                for (std::size_t f = 1; f < whole; ++f) {
                    const auto at = static_cast<long>(boundaries[f]);
                    const bytes index = index_of(f);
                    const auto compared = std::min<long>(static_cast<long>(index.size()),
                                                         static_cast<long>(end) - at);
                    if (std::equal(index.begin(), index.begin() + compared, cut.begin() + at)) {
                        found = f;
                        break;
                    }
                }
                const std::size_t kept =
                    (found - (last_in_doubt && found > 0 ? 1 : 0)) * k.per_frame;
                if (found < whole) {
                    // Frames go only where the file cannot be told from a recording of fewer
                    // samples stopped while writing its index: found frames, or (where the
                    // layout lets a short frame take a whole one's bytes) a short last one.
                    // None of that recording's samples may be invented.
                    bool told_apart = true;
                    for (const bool short_last : {false, true}) {
                        if (short_last && k.per_frame / 2 == 0) {
                            continue;
                        }
                        const std::size_t n =
                            found * k.per_frame - (short_last ? k.per_frame - k.per_frame / 2 : 0);
                        const std::string other = dir.file("other.vmr");
                        record(other, n);
                        const bytes same = vmr_test::read_file(other);
                        if (same.size() >= cut.size() && unfinished(same, end) == cut) {
                            told_apart = told_apart && short_last;
                            short_last_identical += short_last ? 1 : 0;
                            EXPECT_LE(kept, n) << where;
                        }
                    }
                    ASSERT_FALSE(told_apart) << where
                                             << ": frames lost from a file no "
                                                "recording of fewer samples leaves";
                }
                ::testing::internal::CaptureStdout();
                vmr_reader reader(path.c_str());
                ::testing::internal::GetCapturedStdout();
                ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK) << where;
                ASSERT_EQ(reader.header().total_samples, kept) << where;
                samples got(kept, 7);
                ASSERT_EQ(reader.read(0, 0, static_cast<std::uint32_t>(kept), got.data()),
                          VELMORA_ERR_OK)
                    << where;
                ASSERT_EQ(got, samples(kept, k.value)) << where;
            }
        }
    };
    for (const Case& k : cases) {
        check(k);
    }
    EXPECT_GT(short_last_identical, 0u) << "no short last frame took a whole one's bytes";
}

TEST_P(VmrVersion, WriterKilledMidWriteLeavesAReadableFile) {
    // A child process records a known signal in small pieces and is killed at a random
    // moment; every frame found in what it left must be exactly what it was given.
    constexpr std::uint32_t per_frame = 500;
    constexpr std::size_t total = 400000;
    const samples signal = vmr_test::edge_signals(total, 21)[5].values;
    std::mt19937 rng(static_cast<std::uint32_t>(GetParam()) + 5);
    for (int round = 0; round < 6; ++round) {
        const std::string path = dir.file("killed" + std::to_string(round) + ".vmr");
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int h = -1;
            if (vmrw_initialize_old(&h, GetParam(), path.c_str(), 2, 1, 1e-4, 16, per_frame) != 0 ||
                vmrw_start_writing_frames(h) != 0) {
                ::_exit(2);
            }
            // The header is on disk: the parent may now kill at any moment.
            const char go = 1;
            (void)!::write(started[1], &go, 1);
            for (std::size_t i = 0; i < total; i += 100) {
                vmrw_write_samples(h, 0, signal.data() + i, 100);
                vmrw_write_samples(h, 1, signal.data() + i, 100);
                ::usleep(100);
            }
            vmrw_finalize(h);
            ::_exit(0);
        }
        char go = 0;
        ::close(started[1]);
        ASSERT_EQ(::read(started[0], &go, 1), 1);
        ::close(started[0]);
        ::usleep(static_cast<useconds_t>(rng() % 150000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::testing::internal::CaptureStdout();
        vmr_reader reader(path.c_str());
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK) << "round " << round;
        const std::uint64_t n = reader.header().total_samples;
        ASSERT_LE(n, total);
        for (int c = 0; c < 2; ++c) {
            samples got(n);
            ASSERT_EQ(reader.read(c, 0, static_cast<std::uint32_t>(n), got.data()), VELMORA_ERR_OK);
            ASSERT_EQ(got, samples(signal.begin(), signal.begin() + static_cast<long>(n)));
        }
    }
}

// ---- Hostile files --------------------------------------------------------------------------

namespace {

void put32(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void put64(bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace

TEST_P(VmrVersion, HostileFilesGiveErrorsNotCrashes) {
    const auto signals = vmr_test::edge_signals(2500, 8);
    const std::string good_path = dir.file("good.vmr");
    {
        int h = -1;
        ASSERT_EQ(vmrw_initialize_old(&h, GetParam(), good_path.c_str(), 2, 1, 1e-4, 16, 1000), 0);
        ASSERT_EQ(vmrw_header_metadata_add(h, 1, "meta", 4), 0);
        ASSERT_EQ(vmrw_start_writing_frames(h), 0);
        ASSERT_EQ(vmrw_write_samples(h, 0, signals[5].values.data(), 2500), 0);
        ASSERT_EQ(vmrw_write_samples(h, 1, signals[4].values.data(), 2500), 0);
        ASSERT_EQ(vmrw_finalize(h), 0);
    }
    const bytes good = vmr_test::read_file(good_path);
    vmr_reader reference(good_path.c_str());
    ASSERT_EQ(reference.open_error(), VELMORA_ERR_OK);
    const std::size_t meta = 39;
    const std::size_t table = GetParam() == 1 ? 39 + 4 + 4 + 8 + 4 : 39 + 4 + 4;
    const std::size_t frame0 = reference.index()[0];
    const std::size_t frame1 = reference.index()[1];
    const std::uint64_t index_at = reference.header().index_offset;
    ASSERT_EQ(frame0, table + 2 * (8 + 1 + 3));

    struct Case {
        const char* name;
        std::function<void(bytes&)> damage;
        bool opens; // false: the open is refused; true: it opens, a read fails
    };
    const std::vector<Case> cases = {
        {"bad magic", [](bytes& b) { b[0] = 'X'; }, false},
        {"version 2", [](bytes& b) { b[6] = 2; }, false},
        {"version 255", [](bytes& b) { b[6] = 255; }, false},
        {"no channels", [](bytes& b) { b[7] = b[8] = 0; }, false},
        {"65535 channels", [](bytes& b) { b[7] = b[8] = 0xFF; }, false},
        {"bits 0", [](bytes& b) { b[18] = 0; }, false},
        {"bits 17", [](bytes& b) { b[18] = 17; }, false},
        {"samples per frame 0", [](bytes& b) { put32(b, 27, 0); }, false},
        {"samples per frame 2^32-1", [](bytes& b) { put32(b, 27, 0xFFFFFFFF); }, false},
        {"metadata size past the end", [&](bytes& b) { put32(b, meta, 0xFFFFFFF0); },
         GetParam() == 1},
        {"metadata count 2^32-1", [&](bytes& b) { put32(b, meta + 4, 0xFFFFFFFF); },
         GetParam() == 0},
        {"item length past the end", [&](bytes& b) { put32(b, meta + 12, 0x7FFFFFFF); },
         GetParam() == 0},
        {"cut inside the channel table", [&](bytes& b) { b.resize(table + 5); }, false},
        {"frame larger than the file", [&](bytes& b) { put32(b, frame0 + 4, 0x7FFFFFFF); }, true},
        {"block end before its start", [&](bytes& b) { put32(b, frame0 + 4, 2); }, true},
        {"block start inside the table", [&](bytes& b) { put32(b, frame0, 3); }, true},
        {"block bytes garbled",
         [&](bytes& b) {
             for (std::size_t i = frame0 + 8; i < frame1; ++i)
                 b[i] ^= 0x5A;
         },
         true},
        {"block bytes zeroed",
         [&](bytes& b) {
             std::fill(b.begin() + static_cast<long>(frame0 + 8),
                       b.begin() + static_cast<long>(frame1), 0);
         },
         true},
        {"total samples beyond the frames", [&](bytes& b) { put64(b, 19, 1u << 30); }, false},
        {"index count huge", [&](bytes& b) { put32(b, index_at, 0xFFFFFFFF); }, true},
        {"index entry past the end", [&](bytes& b) { put64(b, index_at + 4, 1ull << 60); }, true},
        {"index entries swapped",
         [&](bytes& b) {
             put64(b, index_at + 4, frame1);
             put64(b, index_at + 12, frame0);
         },
         true},
        {"index offset past the end", [&](bytes& b) { put64(b, 31, 1ull << 62); }, true},
        {"index offset inside the header", [&](bytes& b) { put64(b, 31, 3); }, true},
    };
    const std::string path = dir.file("hostile.vmr");
    for (const auto& c : cases) {
        bytes damaged = good;
        c.damage(damaged);
        vmr_test::write_file(path, damaged);
        ::testing::internal::CaptureStdout();
        vmr_reader reader(path.c_str());
        ::testing::internal::GetCapturedStdout();
        if (!c.opens) {
            EXPECT_EQ(reader.open_error(), VELMORA_ERR_BAD_FILE_FORMAT) << c.name;
            EXPECT_EQ(reader.header().channels, 0) << c.name;
            int h = 0;
            EXPECT_EQ(vmrr_open(&h, path.c_str()), VELMORA_ERR_BAD_FILE_FORMAT) << c.name;
            continue;
        }
        // It opens (the index is rebuilt where needed); whatever it hands out is either an
        // error or the recording's true samples.
        ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK) << c.name;
        std::vector<samples> got;
        const auto codes = read_all(reader, &got);
        for (std::size_t ch = 0; ch < codes.size(); ++ch) {
            if (codes[ch] != VELMORA_ERR_OK) {
                EXPECT_EQ(got[ch], samples(got[ch].size(), 0)) << c.name;
            } else {
                const auto& truth = signals[ch == 0 ? 5 : 4].values;
                ASSERT_LE(got[ch].size(), truth.size()) << c.name;
                EXPECT_EQ(got[ch],
                          samples(truth.begin(), truth.begin() + static_cast<long>(got[ch].size())))
                    << c.name;
            }
        }
    }
}

// A finished file tells its frames twice: its index counts and places them, its header gives
// their sample counts (total_samples over samples_per_frame) and, through the channel count and
// the channel table's length, where the first one starts and how each one's end offsets are laid
// out. A header field that a whole index contradicts is refused, never read as an unfinished
// file, whose frames the reader would then find and size by the damaged field: every call gives
// the error 15 or the recording's very samples, none loses or invents samples unsaid. A file
// whose writer stopped before finishing it still reads as the frames it holds.
TEST_P(VmrVersion, DamagedHeaderOfAFinishedFileIsRefusedOrReadExactly) {
    constexpr std::uint32_t per_frame = 64;
    constexpr std::uint32_t total = 3000; // 46 whole frames and one of 56
    const auto signals = vmr_test::edge_signals(total, 44);
    const std::vector<samples> truth = {signals[5].values, signals[4].values};
    const std::string good_path = dir.file("good.vmr");
    write_recording(good_path, GetParam(), truth, per_frame);
    const bytes good = vmr_test::read_file(good_path);
    const std::size_t index_at = static_cast<std::size_t>(vmr_load_le64(good.data() + 31));
    const std::size_t first_label_length = 39 + 4 + 8; // after the empty metadata and a scale

    struct Case {
        std::string name;
        std::function<void(bytes&)> damage;
    };
    // Values of a field that the index contradicts. (A total_samples within the last frame's
    // span, 2945 to 3008 here, or a samples_per_frame that still gives 47 frames, 64 or 65,
    // leaves the counts agreeing; only the frames' decoding can tell those.)
    std::vector<Case> cases;
    for (const std::uint32_t spf :
         {1u, 2u, 32u, 63u, 66u, 100u, 128u, 2999u, 3000u, 4096u, vmr_max_samples_per_frame}) {
        cases.push_back(
            {"samples per frame " + std::to_string(spf), [spf](bytes& b) { put32(b, 27, spf); }});
    }
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2944},
                                  std::uint64_t{3009}, std::uint64_t{1} << 40}) {
        cases.push_back({"total samples " + std::to_string(n), [n](bytes& b) { put64(b, 19, n); }});
    }
    for (const std::uint16_t c : {1, 3, 4, 300}) {
        cases.push_back({"channels " + std::to_string(c), [c](bytes& b) {
                             b[7] = static_cast<std::uint8_t>(c);
                             b[8] = static_cast<std::uint8_t>(c >> 8);
                         }});
    }
    cases.push_back({"version flipped", [](bytes& b) { b[6] ^= 1; }});
    cases.push_back({"metadata size 1", [](bytes& b) { put32(b, 39, 1); }});
    for (const std::uint8_t length : {2, 4}) {
        cases.push_back({"first label length " + std::to_string(length),
                         [=](bytes& b) { b[first_label_length] = length; }});
    }

    // What a user's program meets: "" when every call gave 15 or the recording's samples.
    const std::string path = dir.file("damaged.vmr");
    const auto fault = [&](std::uint64_t expected) -> std::string {
        int h = -1;
        ::testing::internal::CaptureStdout();
        const int opened = vmrr_open(&h, path.c_str());
        ::testing::internal::GetCapturedStdout();
        if (opened != VELMORA_ERR_OK) {
            return opened == VELMORA_ERR_BAD_FILE_FORMAT ? ""
                                                         : "open gave " + std::to_string(opened);
        }
        vmr_file_info info{};
        vmrr_get_info(h, &info);
        std::string said;
        if (info.total_samples != expected || info.channels != 2) {
            said = "opened with " + std::to_string(info.channels) + " channels of " +
                   std::to_string(info.total_samples) + " samples";
        }
        const auto n = static_cast<std::uint32_t>(expected);
        for (int ch = 0; ch < 2 && said.empty(); ++ch) {
            const auto& want = truth[static_cast<std::size_t>(ch)];
            // Whole, and in pieces that straddle the frames either way.
            for (const std::uint32_t piece : {n, per_frame, 47u}) {
                for (std::uint32_t first = 0; first < n && said.empty(); first += piece) {
                    const std::uint32_t count = std::min(piece, n - first);
                    samples got(count, -1);
                    const int code = vmrr_read_i(h, ch, first, count, got.data());
                    const bool exact = std::equal(got.begin(), got.end(), want.begin() + first);
                    if (code == VELMORA_ERR_OK
                            ? !exact
                            : code != VELMORA_ERR_BAD_FILE_FORMAT || got != samples(count, 0)) {
                        said = "channel " + std::to_string(ch) + " samples " +
                               std::to_string(first) + " to " + std::to_string(first + count) +
                               ": code " + std::to_string(code) +
                               (exact ? ", exact" : ", wrong samples");
                    }
                }
            }
        }
        vmrr_close(h);
        return said;
    };
    for (const auto& c : cases) {
        bytes damaged = good;
        c.damage(damaged);
        vmr_test::write_file(path, damaged);
        EXPECT_EQ(fault(total), "") << c.name;
    }

    // A finished file whose index cannot be read where index_offset says: the offset damaged, a
    // byte inserted or lost before the index, the file cut short. Its frames are then walked,
    // and they must hold the header's total_samples exactly, ending at their index; a walk that
    // stops short at the damage is no recording of 3000 samples.
    vmr_reader finished_file(good_path.c_str());
    const std::vector<std::uint64_t> frame_starts = finished_file.index();
    std::vector<Case> unreadable_index;
    std::vector<std::uint64_t> offsets = {
        0, 3, 39, index_at - 1, index_at + 1, good.size(), std::uint64_t{1} << 40};
    for (const std::size_t f : {1u, 2u, 23u, 45u, 46u}) {
        for (const int shift : {-3, -1, 0, 1, 2, 5}) {
            offsets.push_back(frame_starts[f] + static_cast<std::uint64_t>(shift));
        }
    }
    for (const std::uint64_t offset : offsets) {
        unreadable_index.push_back({"index offset " + std::to_string(offset),
                                    [offset](bytes& b) { put64(b, 31, offset); }});
    }
    for (std::size_t at = 39; at <= index_at; at += at + 8 < frame_starts[1] ? 1 : 7) {
        for (const std::uint8_t value : {0x00, 0x5A}) {
            unreadable_index.push_back(
                {"byte " + std::to_string(value) + " inserted at " + std::to_string(at),
                 [at, value](bytes& b) { b.insert(b.begin() + static_cast<long>(at), value); }});
        }
        unreadable_index.push_back({"byte lost at " + std::to_string(at), [at](bytes& b) {
                                        b.erase(b.begin() + static_cast<long>(at));
                                    }});
    }
    for (const std::size_t f : {0u, 1u, 23u, 46u}) {
        for (const std::size_t more : {0u, 5u}) {
            const std::size_t end = f + 1 < frame_starts.size() ? frame_starts[f + 1] : index_at;
            unreadable_index.push_back({"cut at " + std::to_string(end + more), [=](bytes& b) {
                                            b.resize(std::min(end + more, b.size() - 1));
                                        }});
        }
    }
    for (const auto& c : unreadable_index) {
        bytes damaged = good;
        c.damage(damaged);
        vmr_test::write_file(path, damaged);
        EXPECT_EQ(fault(total), "") << c.name;
    }

    // Unfinished: header unpatched, cut at frame ends and inside frames. Without the count the
    // short last frame cannot be told from a cut one, so whole frames are kept.
    bytes unpatched = good;
    std::fill(unpatched.begin() + 19, unpatched.begin() + 27, 0);
    std::fill(unpatched.begin() + 31, unpatched.begin() + 39, 0);
    vmr_reader finished(good_path.c_str());
    const std::vector<std::uint64_t>& starts = finished.index();
    for (const std::size_t frames : {0u, 1u, 2u, 23u, 46u}) {
        const std::size_t end = starts[frames];
        for (const std::size_t cut : {end, end + 5, end + 97}) {
            vmr_test::write_file(
                path, bytes(unpatched.begin(),
                            unpatched.begin() + static_cast<long>(std::min(cut, index_at))));
            EXPECT_EQ(fault(frames * per_frame), "") << "unfinished, cut at " << cut;
        }
    }
    // Stopped between patching total_samples and index_offset: index and trailer written.
    bytes unpointed = good;
    std::fill(unpointed.begin() + 31, unpointed.begin() + 39, 0);
    vmr_test::write_file(path, unpointed);
    EXPECT_EQ(fault(total), "") << "index offset not patched";
}

// Bits flipped at random in the frames and the index, sometimes with the file cut short. No
// checksum protects the samples, so a flipped bit inside a group's data may still decode to
// wrong samples of the frame it hit (those are counted, not refused); what is asserted: the file
// opens with the recording's length, or is refused (15) when its index cannot be read and the
// frames found do not hold that length; a frame that fails gives an error and zeros only, and
// every frame the damage did not touch reads back exactly.
TEST_P(VmrVersion, RandomDamageStaysInTheFramesItHits) {
    const auto signals = vmr_test::edge_signals(3000, 2);
    const auto& truth = signals[5].values;
    constexpr std::uint32_t per_frame = 700;
    const std::string good_path = dir.file("good.vmr");
    write_recording(good_path, GetParam(), {truth}, per_frame);
    const bytes good = vmr_test::read_file(good_path);
    vmr_reader reference(good_path.c_str());
    ASSERT_EQ(reference.index().size(), 5u);
    const std::size_t frames_at = reference.index()[0];
    std::vector<std::uint64_t> frame_ends(reference.index().begin() + 1, reference.index().end());
    frame_ends.push_back(reference.header().index_offset);
    std::mt19937 rng(GetParam() + 77);
    const std::string path = dir.file("damaged.vmr");
    int wrong = 0;
    int untouched_frames = 0;
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
        bytes damaged = good;
        std::vector<std::size_t> flipped;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) {
            // Damage lands in the frames: header damage is covered above.
            const std::size_t at = frames_at + rng() % (damaged.size() - frames_at);
            damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ (1u << (rng() % 8)));
            flipped.push_back(at);
        }
        if (rng() % 5 == 0) {
            damaged.resize(frames_at + rng() % (damaged.size() - frames_at));
        }
        vmr_test::write_file(path, damaged);
        ::testing::internal::CaptureStdout();
        vmr_reader reader(path.c_str());
        ::testing::internal::GetCapturedStdout();
        if (reader.open_error() != VELMORA_ERR_OK) {
            ASSERT_EQ(reader.open_error(), VELMORA_ERR_BAD_FILE_FORMAT) << "round " << round;
            ++refused;
            continue;
        }
        const std::uint64_t total = reader.header().total_samples;
        ASSERT_EQ(total, truth.size()) << "round " << round;
        ASSERT_LE(reader.index().size(), reference.index().size()) << "round " << round;
        for (std::size_t f = 0; f * per_frame < total; ++f) {
            const std::uint64_t first = f * per_frame;
            const auto n =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(per_frame, total - first));
            samples got(n, -1);
            const VELMORA_ERRNUM code = reader.read(0, first, n, got.data());
            if (code != VELMORA_ERR_OK) {
                ASSERT_EQ(code, VELMORA_ERR_BAD_FILE_FORMAT) << "round " << round << " frame " << f;
                ASSERT_EQ(got, samples(n, 0)) << "round " << round << " frame " << f;
                continue;
            }
            const bool same =
                std::equal(got.begin(), got.end(), truth.begin() + static_cast<long>(first));
            // The frame sits where it did and no flipped byte lies inside it.
            const bool untouched =
                reader.index()[f] == reference.index()[f] &&
                std::none_of(flipped.begin(), flipped.end(), [&](std::size_t at) {
                    return at >= reference.index()[f] && at < frame_ends[f];
                });
            if (untouched) {
                ++untouched_frames;
                ASSERT_TRUE(same) << "round " << round << ": untouched frame " << f << " differs";
            } else {
                wrong += same ? 0 : 1;
            }
        }
    }
    EXPECT_GT(untouched_frames, 0);
    RecordProperty("undetected_damage", wrong);
    RecordProperty("refused", refused);
}

TEST_P(VmrVersion, DamagedFrameIsNeverServedFromAnEarlierDecode) {
    const auto signals = vmr_test::edge_signals(3000, 6);
    const std::string path = dir.file("r.vmr");
    write_recording(path, GetParam(), {signals[5].values}, 1000);
    vmr_reader reader(path.c_str());
    samples out(1000);
    ASSERT_EQ(reader.read(0, 0, 1000, out.data()), VELMORA_ERR_OK);
    // Frame 1 loses all but one byte of its block: it no longer decodes.
    const std::uint64_t frame1 = reader.index()[1];
    bytes file = vmr_test::read_file(path);
    file[frame1] = 5;
    file[frame1 + 1] = file[frame1 + 2] = file[frame1 + 3] = 0;
    vmr_test::write_file(path, file);
    vmr_reader damaged(path.c_str());
    ASSERT_EQ(damaged.read(0, 0, 1000, out.data()), VELMORA_ERR_OK);
    EXPECT_EQ(damaged.read(0, 1000, 1000, out.data()), VELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(out, samples(1000, 0));
    EXPECT_EQ(damaged.read(0, 999, 2, out.data()), VELMORA_ERR_BAD_FILE_FORMAT);
    ASSERT_EQ(damaged.read(0, 2000, 1000, out.data()), VELMORA_ERR_OK);
    EXPECT_EQ(out, samples(signals[5].values.begin() + 2000, signals[5].values.end()));
}

// ---- Failing disks ----------------------------------------------------------------------

TEST_P(VmrVersion, MovedIndexEntryIsRefusedNotReadFromTheWrongBytes) {
    // One entry of a finished file's index moved by 1 to 4 bytes either way, still in order.
    // The frame it points at, and the frame before it, no longer end where the index says:
    // reading them gives 15 and zeros; every other frame reads back exactly. (Flat channels
    // make small blocks that can still decode from a few bytes off: a version-0 last frame
    // moved by 4 bytes either way did, with wrong samples.)
    constexpr std::uint32_t per_frame = 64;
    constexpr std::uint32_t total = 20 * per_frame + 3; // 21 frames, the last of 3 samples
    const auto signals = vmr_test::edge_signals(total, 45);
    const std::vector<samples> truth = {signals[0].values, signals[1].values, signals[2].values};
    const std::string good_path = dir.file("good.vmr");
    write_recording(good_path, GetParam(), truth, per_frame);
    const bytes good = vmr_test::read_file(good_path);
    const auto index_at = static_cast<std::size_t>(vmr_load_le64(good.data() + 31));
    const std::uint32_t frames = vmr_load_le32(good.data() + index_at);
    ASSERT_EQ(frames, 21u);
    const auto entry = [&](std::uint32_t f) { return index_at + 4 + 8 * std::size_t{f}; };
    const std::string path = dir.file("moved.vmr");
    std::vector<std::string> wrong;
    int copies = 0;
    // The first frames (the index's first entry is also checked at opening), one in the middle
    // and the last ones (the last frame ends at the index).
    for (const std::uint32_t f : {0u, 1u, 10u, 19u, 20u}) {
        const std::uint64_t at = vmr_load_le64(good.data() + entry(f));
        for (const int shift : {-4, -3, -2, -1, 1, 2, 3, 4}) {
            const std::uint64_t moved = at + static_cast<std::uint64_t>(shift);
            const std::uint64_t before = f == 0 ? 39 : vmr_load_le64(good.data() + entry(f - 1));
            const std::uint64_t after =
                f + 1 < frames ? vmr_load_le64(good.data() + entry(f + 1)) : index_at;
            if (moved <= before || moved >= after) {
                continue;
            }
            ++copies;
            bytes damaged = good;
            put64(damaged, entry(f), moved);
            vmr_test::write_file(path, damaged);
            int h = -1;
            ::testing::internal::CaptureStdout();
            const int opened = vmrr_open(&h, path.c_str());
            ::testing::internal::GetCapturedStdout();
            if (opened != VELMORA_ERR_OK) {
                if (opened != VELMORA_ERR_BAD_FILE_FORMAT) {
                    wrong.push_back("open gave " + std::to_string(opened));
                }
                continue;
            }
            vmr_file_info info{};
            ASSERT_EQ(vmrr_get_info(h, &info), 0);
            ASSERT_EQ(info.total_samples, total);
            for (int c = 0; c < 3; ++c) {
                for (std::uint32_t g = 0; g < frames; ++g) {
                    const std::uint32_t first = g * per_frame;
                    const std::uint32_t n = std::min(per_frame, total - first);
                    samples got(n, -1);
                    const int code = vmrr_read_i(h, c, first, n, got.data());
                    const bool exact = std::equal(
                        got.begin(), got.end(), truth[static_cast<std::size_t>(c)].begin() + first);
                    const bool refused =
                        code == VELMORA_ERR_BAD_FILE_FORMAT && got == samples(n, 0);
                    const bool hit = g == f || g + 1 == f;
                    if (code == VELMORA_ERR_OK ? !exact : !refused || !hit) {
                        wrong.push_back("entry " + std::to_string(f) + " moved by " +
                                        std::to_string(shift) + ": channel " + std::to_string(c) +
                                        " frame " + std::to_string(g) + " gave " +
                                        std::to_string(code) +
                                        (code == VELMORA_ERR_OK ? " with wrong samples" : ""));
                    }
                }
            }
            vmrr_close(h);
        }
    }
    EXPECT_GE(copies, 30);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " faults, the first: " << wrong.front();
}

TEST_P(VmrVersion, RaisedTotalOfAFinishedFileWithinItsLastFrame) {
    // total_samples raised while the index still agrees (the last frame grows). Version 0 counts
    // the samples of its sub-frames: the last frame is refused. A version-1 frame shows its
    // count only to within its last group of eight: a raise that needs another group is refused,
    // one within the group reads the extra samples as copies of the last one (the format cannot
    // tell them apart). Every frame before the last reads back exactly.
    constexpr std::uint32_t per_frame = 64;
    constexpr std::uint32_t whole = 46 * per_frame;
    constexpr std::uint32_t total = whole + 50; // the last frame's 49 differences: six groups
                                                // of eight and one of a single difference
    const auto signals = vmr_test::edge_signals(total, 46);
    const samples& truth = signals[5].values;
    const std::string good_path = dir.file("good.vmr");
    write_recording(good_path, GetParam(), {truth}, per_frame);
    const bytes good = vmr_test::read_file(good_path);
    const std::string path = dir.file("raised.vmr");
    for (std::uint32_t raised = total + 1; raised <= whole + per_frame; ++raised) {
        bytes damaged = good;
        put64(damaged, 19, raised);
        vmr_test::write_file(path, damaged);
        int h = -1;
        ASSERT_EQ(vmrr_open(&h, path.c_str()), 0);
        samples before(whole);
        ASSERT_EQ(vmrr_read_i(h, 0, 0, whole, before.data()), 0);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), truth.begin()));
        const std::uint32_t n = raised - whole;
        samples got(n, -1);
        const int code = vmrr_read_i(h, 0, whole, n, got.data());
        // Up to 57 samples (56 differences, seven groups) the layout stays the same.
        const bool within_group = GetParam() == 1 && n <= 57;
        if (within_group) {
            EXPECT_EQ(code, 0) << raised;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + 50, truth.begin() + whole));
            EXPECT_EQ(samples(got.begin() + 50, got.end()), samples(n - 50, truth.back()));
        } else {
            EXPECT_EQ(code, VELMORA_ERR_BAD_FILE_FORMAT) << raised;
            EXPECT_EQ(got, samples(n, 0)) << raised;
        }
        vmrr_close(h);
    }
}

// A version-0 block ends with its last sample: only the low bits of its last byte, written 0,
// may follow. A block read at a count that ends earlier (a lowered total_samples, a version-1
// block under a version byte set to 0) is refused, never read short.
TEST(VmrVersion0, BitsLeftAfterTheSamplesAreRefused) {
    vmr_test::TempDir dir;
    const std::string good_path = dir.file("good.vmr");
    const std::string path = dir.file("damaged.vmr");
    // Whatever opens must read every sample exactly or give 15 and zeros; "" when it does.
    const auto fault = [&](const samples& truth, std::uint64_t total) -> std::string {
        int h = -1;
        ::testing::internal::CaptureStdout();
        const int opened = vmrr_open(&h, path.c_str());
        ::testing::internal::GetCapturedStdout();
        if (opened != VELMORA_ERR_OK) {
            return opened == VELMORA_ERR_BAD_FILE_FORMAT ? ""
                                                         : "open gave " + std::to_string(opened);
        }
        std::string said;
        for (std::uint64_t first = 0; first < total && said.empty(); ++first) {
            std::int16_t got = -1;
            const int code = vmrr_read_i(h, 0, first, 1, &got);
            if (code == VELMORA_ERR_OK ? got != truth[first]
                                       : code != VELMORA_ERR_BAD_FILE_FORMAT || got != 0) {
                said = "sample " + std::to_string(first) + ": code " + std::to_string(code) +
                       ", value " + std::to_string(got);
            }
        }
        vmrr_close(h);
        return said;
    };

    // A version-1 file of one sample per frame: each block is 00 02 and the sample, which a
    // version-0 reader would take for a first sample of 2 with 16 bits left.
    samples ramp(60);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<std::int16_t>(100 + 3 * i);
    }
    write_recording(good_path, 1, {ramp}, 1);
    bytes file = vmr_test::read_file(good_path);
    file[6] = 0;
    vmr_test::write_file(path, file);
    EXPECT_EQ(fault(ramp, ramp.size()), "") << "version-1 blocks read as version 0";

    // The last frame: 20 differences of width 3, then one of width 5: two sub-frames. A total
    // lowered by one sample ends that frame right after its first sub-frame.
    samples steps(64 + 22);
    for (std::size_t i = 0; i < 64; ++i) {
        steps[i] = static_cast<std::int16_t>(i % 5);
    }
    for (std::size_t i = 65; i < 85; ++i) {
        steps[i] = static_cast<std::int16_t>(steps[i - 1] + 2);
    }
    steps[85] = static_cast<std::int16_t>(steps[84] + 10);
    write_recording(good_path, 0, {steps}, 64);
    file = vmr_test::read_file(good_path);
    put64(file, 19, steps.size() - 1);
    vmr_test::write_file(path, file);
    EXPECT_EQ(fault(steps, steps.size() - 1), "") << "total lowered onto a sub-frame boundary";
    {
        // Its samples are the recording's, but not all of them: the last frame is refused.
        int h = -1;
        ASSERT_EQ(vmrr_open(&h, path.c_str()), VELMORA_ERR_OK);
        samples got(21, -1);
        EXPECT_EQ(vmrr_read_i(h, 0, 64, 21, got.data()), VELMORA_ERR_BAD_FILE_FORMAT);
        EXPECT_EQ(got, samples(21, 0));
        vmrr_close(h);
    }

    // The codec itself: a padding bit set, a byte appended.
    const samples flat(100, 7); // 133 bits: three bits of padding
    bytes block;
    vmr_v0_encode(16, flat.data(), 100, block);
    ASSERT_EQ(block.size(), 17u);
    samples out;
    ASSERT_TRUE(vmr_v0_decode(16, block.data(), block.size(), 100, out));
    bytes padded = block;
    padded.back() |= 1;
    EXPECT_FALSE(vmr_v0_decode(16, padded.data(), padded.size(), 100, out));
    bytes longer = block;
    longer.push_back(0);
    EXPECT_FALSE(vmr_v0_decode(16, longer.data(), longer.size(), 100, out));
}

// Opening an unfinished file walks its frames through a window of the file: a few reads of the
// file per window, not a few per frame, counted as the process's read system calls. What the
// walk keeps is as before: every sample of the writer's file, none of the crafted one's frames
// (a 1-byte block does not decode).
TEST(VmrUnfinished, WalkingSmallFramesReadsTheFileInLargePieces) {
    const auto read_calls = []() -> long {
        std::ifstream io("/proc/self/io");
        std::string name;
        long value = 0;
        while (io >> name >> value) {
            if (name == "syscr:") {
                return value;
            }
        }
        return -1;
    };
    if (read_calls() < 0) {
        GTEST_SKIP() << "no read count in /proc/self/io";
    }
    vmr_test::TempDir dir;
    constexpr std::uint32_t n = 60000;
    const samples truth = vmr_test::edge_signals(n, 47)[5].values;
    const std::string written = dir.file("written.vmr");
    write_recording(written, 1, {truth}, 1);
    bytes file = vmr_test::read_file(written);
    file.resize(static_cast<std::size_t>(vmr_load_le64(file.data() + 31)));
    std::fill(file.begin() + 19, file.begin() + 27, 0);
    std::fill(file.begin() + 31, file.begin() + 39, 0);
    vmr_test::write_file(written, file); // 8 bytes a frame
    bytes crafted_bytes(file.begin(), file.begin() + 39 + 4 + 8 + 1 + 3);
    for (std::uint32_t f = 0; f < 100000; ++f) {
        const std::uint8_t frame[5] = {5, 0, 0, 0, static_cast<std::uint8_t>(f)};
        crafted_bytes.insert(crafted_bytes.end(), frame, frame + 5);
    }
    const std::string crafted = dir.file("crafted.vmr");
    vmr_test::write_file(crafted, crafted_bytes);

    struct Case {
        const std::string& path;
        std::size_t size;
        std::uint64_t kept;
    };
    for (const Case& k : {Case{written, file.size(), n}, Case{crafted, crafted_bytes.size(), 0}}) {
        SCOPED_TRACE(k.path);
        ::testing::internal::CaptureStdout();
        const long before = read_calls();
        int h = -1;
        const int opened = vmrr_open(&h, k.path.c_str());
        const long reads = read_calls() - before;
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(opened, 0);
        // At most one read of the file per 4 KiB of it, and a few more.
        EXPECT_LE(reads, static_cast<long>(k.size / 4096) + 16);
        vmr_file_info info{};
        ASSERT_EQ(vmrr_get_info(h, &info), 0);
        EXPECT_EQ(info.total_samples, k.kept);
        samples got(k.kept);
        EXPECT_EQ(vmrr_read_i(h, 0, 0, static_cast<std::uint32_t>(k.kept), got.data()), 0);
        EXPECT_EQ(got, samples(truth.begin(), truth.begin() + static_cast<long>(k.kept)));
        vmrr_close(h);
    }
}

TEST_P(VmrVersion, FullDiskIsReported) {
    int h = -1;
    ASSERT_EQ(vmrw_initialize_old(&h, GetParam(), "/dev/full", 1, 1, 1.0, 16, 100), 0);
    EXPECT_EQ(vmrw_start_writing_frames(h), VELMORA_ERR_INTERNAL);
    const samples s(1000, 3);
    // Calls that fill a frame and calls that do not report the failure alike.
    EXPECT_EQ(vmrw_write_samples(h, 0, s.data(), 1000), VELMORA_ERR_INTERNAL);
    EXPECT_EQ(vmrw_write_samples(h, 0, s.data(), 10), VELMORA_ERR_INTERNAL);
    EXPECT_EQ(vmrw_finalize(h), VELMORA_ERR_INTERNAL);
}

TEST_P(VmrVersion, WriteFailingMidRecordingIsReported) {
    // The child limits its file size, so a write fails part way through the recording, as on
    // a disk that fills up; the writer must say so, in every call from the first that does
    // (most calls fill no frame: ten make one).
    const std::string path = dir.file("limited.vmr");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 20000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int h = -1;
        if (vmrw_initialize_old(&h, GetParam(), path.c_str(), 1, 1, 1.0, 16, 1000) != 0 ||
            vmrw_start_writing_frames(h) != 0) {
            ::_exit(3);
        }
        const samples noise = vmr_test::edge_signals(100000, 3)[4].values;
        int first_error = 0;
        bool ok_after_error = false;
        for (std::size_t i = 0; i < noise.size(); i += 100) {
            const int r = vmrw_write_samples(h, 0, noise.data() + i, 100);
            if (r != 0 && first_error == 0) {
                first_error = r;
            }
            ok_after_error = ok_after_error || (first_error != 0 && r == 0);
        }
        const int final_result = vmrw_finalize(h);
        // 10: both failed with the write error; 11: only finalize; 12: a call after the first
        // failed one returned 0; 1: nothing reported.
        if (final_result == VELMORA_ERR_INTERNAL) {
            ::_exit(ok_after_error ? 12 : first_error == VELMORA_ERR_INTERNAL ? 10 : 11);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) << WEXITSTATUS(status);
}

INSTANTIATE_TEST_SUITE_P(Versions, VmrVersion, ::testing::Values(1u, 0u),
                         [](const auto& p) { return "v" + std::to_string(p.param); });

TEST(VmrReaderMemory, DecodedFramesStayWithinAConstantWhateverTheChannels) {
    // Three channels, one frame of 2^24 samples each, every block of 1024 equal samples in 7
    // bytes (its size and 5 bytes of block): about 115 KB of file per channel, 32 MiB once
    // decoded. Reading every channel in turn keeps no more than vmr_reader_cache_bytes (two
    // such frames), evicting the channel read longest ago; two channels read in alternation
    // are both kept.
    constexpr std::uint16_t channels = 3;
    constexpr std::uint32_t per_frame = vmr_max_samples_per_frame;
    constexpr std::uint32_t blocks = per_frame / 1024;
    const vmr_test::TempDir dir;
    vmr_file_header header;
    header.version = 1;
    header.channels = channels;
    header.bits_per_sample = 16;
    header.samples_per_frame = per_frame;
    header.total_samples = per_frame;
    header.scales.assign(channels, 1.0);
    header.labels.assign(channels, "");
    bytes file = header.serialize();
    const std::uint64_t frame_at = file.size();
    vmr_byte_appender put(file);
    const std::uint32_t block_bytes = 2 * blocks + 5 * blocks;
    for (std::uint32_t c = 0; c < channels; ++c) {
        put.u32(4 * channels + (c + 1) * block_bytes);
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t k = 0; k < blocks; ++k) {
            put.u8(0x00);
            put.u8(0x05);
        }
        for (std::uint32_t k = 0; k < blocks; ++k) {
            // Sample 50 * c + 1 (big-endian), one run of 128 groups of width 0.
            put.u8(0x00);
            put.u8(static_cast<std::uint8_t>(50 * c + 1));
            put.u8(0x00);
            put.u8(0x7F);
            put.u8(0x00);
        }
    }
    const std::uint64_t index_at = file.size();
    put.u32(1);
    put.u64(frame_at);
    put.bytes(vmr_magic, vmr_magic_size);
    for (int i = 0; i < 8; ++i) {
        file[31 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index_at >> (8 * i));
    }
    ASSERT_LT(file.size(), std::size_t{channels} * 120000);
    vmr_test::write_file(dir.file("many.vmr"), file);

    vmr_reader reader(dir.file("many.vmr").c_str());
    ASSERT_EQ(reader.open_error(), VELMORA_ERR_OK);
    const auto check = [&](int c) {
        samples out(3, -1);
        ASSERT_EQ(reader.read(c, per_frame - 3, 3, out.data()), VELMORA_ERR_OK);
        EXPECT_EQ(out, samples(3, static_cast<std::int16_t>(50 * c + 1))) << "channel " << c;
        EXPECT_LE(reader.cached_bytes(), vmr_reader_cache_bytes);
    };
    for (int c = 0; c < channels; ++c) {
        check(c); // the third evicts channel 0
    }
    EXPECT_EQ(reader.decode_count(), 3u);
    // Channels 1 and 2 were read last: alternating between them decodes nothing.
    for (int i = 0; i < 4; ++i) {
        check(1 + i % 2);
    }
    EXPECT_EQ(reader.decode_count(), 3u);
    // Channel 0 comes back (one decode) and evicts channel 1, read longest ago, not 2.
    check(0);
    check(2);
    EXPECT_EQ(reader.decode_count(), 4u);
}
