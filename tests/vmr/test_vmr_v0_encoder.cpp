// The version-0 encoder against the plain one (vmr_v0_reference.h), byte for byte: every real
// recording, the edge signals, signals made to cut sub-frames at every width, every number of
// significant bits; and the buffer handling of the encoder that writes into kept room.
#include "vmr/vmr_v0.h"
#include "vmr_test_support.h"
#include "vmr_v0_reference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace OrvanecAPI;
using vmr_test::bytes;
using vmr_test::samples;

namespace {

bytes reference(const std::int16_t* s, std::size_t n, unsigned b) {
    bytes out;
    vmr_test::reference_v0_encode(b, s, static_cast<std::uint32_t>(n), out);
    return out;
}

// The library's encoder on the vector path where the processor has one, and on the portable
// path; both must give the same bytes.
bytes encoded(const std::int16_t* s, std::size_t n, unsigned b) {
    bytes out[2];
    for (const bool vector : {false, true}) {
        vmr_vector_codecs(vector);
        vmr_v0_encode(b, s, static_cast<std::uint32_t>(n), out[vector]);
    }
    vmr_vector_codecs(true);
    EXPECT_EQ(out[0], out[1]) << "vector and portable paths differ, n=" << n << " b=" << b;
    return out[0];
}

// Stretches of one random width (1 to 16) and random length (1 to max_length): short ones cut
// sub-frames often, with every count code and every merge.
samples width_stretches(std::size_t n, int max_length, std::mt19937& rng) {
    std::uniform_int_distribution<int> width(1, 16);
    std::uniform_int_distribution<int> length(1, max_length);
    samples s(n);
    std::int16_t level = 0;
    for (std::size_t i = 0; i < n;) {
        const int w = width(rng);
        // Differences of exactly width w: -2^(w-1) .. -2^(w-2) - 1 or 2^(w-2) .. 2^(w-1) - 1.
        const int high = 1 << (w - 1);
        const int low = w == 1 ? 0 : 1 << (w - 2);
        std::uniform_int_distribution<int> magnitude(low, high - 1);
        std::bernoulli_distribution negative(0.5);
        for (int k = length(rng); k > 0 && i < n; --k, ++i) {
            const int m = magnitude(rng);
            level = static_cast<std::int16_t>(level + (negative(rng) ? -m - 1 : m));
            s[i] = level;
        }
    }
    return s;
}

} // namespace

TEST(VmrV0Encoder, MatchesThePlainEncoderOnEveryRecording) {
    const auto recordings = vmr_test::ephys_recordings();
    if (recordings.empty()) {
        GTEST_SKIP() << "no recordings in " << VMR_EPHYS_DIR;
    }
    for (const auto& rec : recordings) {
        for (std::size_t c = 0; c < rec.channels.size(); ++c) {
            const samples& s = rec.channels[c];
            // The library's frame size, a size that leaves short last frames, and the whole
            // channel as one frame.
            for (const std::size_t per_frame : {std::size_t{16384}, std::size_t{1000}, s.size()}) {
                for (const unsigned b : {16u, 12u}) {
                    for (std::size_t at = 0; at < s.size(); at += per_frame) {
                        const std::size_t n = std::min(per_frame, s.size() - at);
                        ASSERT_EQ(encoded(s.data() + at, n, b), reference(s.data() + at, n, b))
                            << rec.name << " channel " << c << " frame at " << at << " of " << n
                            << " b=" << b;
                    }
                }
            }
        }
    }
}

TEST(VmrV0Encoder, MatchesThePlainEncoderOnEdgeAndStretchSignals) {
    std::mt19937 rng(5);
    auto signals = vmr_test::edge_signals(20000, 3);
    for (const int max_length : {3, 20, 40, 300}) {
        for (int k = 0; k < 4; ++k) {
            signals.push_back({"stretches_" + std::to_string(max_length) + "_" + std::to_string(k),
                               width_stretches(20000, max_length, rng)});
        }
    }
    // A long stretch of one width past the sub-frame limit, then a wider difference.
    samples flat(70000, 7);
    flat.back() = 300;
    signals.push_back({"past_sub_frame_limit", flat});
    const std::size_t lengths[] = {1, 2, 3, 17, 18, 19, 100, 4097, 20000};
    for (const auto& signal : signals) {
        for (std::size_t n : lengths) {
            n = std::min(n, signal.values.size());
            for (unsigned b = 1; b <= 16; ++b) {
                ASSERT_EQ(encoded(signal.values.data(), n, b),
                          reference(signal.values.data(), n, b))
                    << signal.name << " n=" << n << " b=" << b;
            }
        }
        ASSERT_EQ(encoded(signal.values.data(), signal.values.size(), 16),
                  reference(signal.values.data(), signal.values.size(), 16))
            << signal.name << " whole";
    }
}

TEST(VmrV0Encoder, KeptRoomIsReusedAndBytesBeforeTheBlockStay) {
    std::mt19937 rng(8);
    const samples wide = width_stretches(5000, 40, rng);
    const samples calm(5000, 3);
    const bytes wide_block = reference(wide.data(), wide.size(), 16);
    const bytes calm_block = reference(calm.data(), calm.size(), 16);
    // A buffer far too small grows; a large one left from a wide frame serves a calm one, and
    // the bytes past the calm block's end do not make it into the block.
    std::vector<std::uint8_t> buffer(3, 0xEE);
    std::size_t end = vmr_v0_encode_at(16, wide.data(), 5000, buffer, 3);
    ASSERT_GE(buffer.size(), end);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 3), bytes(3, 0xEE));
    EXPECT_EQ(bytes(buffer.begin() + 3, buffer.begin() + static_cast<long>(end)), wide_block);
    end = vmr_v0_encode_at(16, calm.data(), 5000, buffer, 0);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + static_cast<long>(end)), calm_block);
    // Appending keeps what the vector held.
    bytes appended = {1, 2};
    vmr_v0_encode(16, calm.data(), 5000, appended);
    ASSERT_EQ(appended.size(), 2 + calm_block.size());
    EXPECT_EQ(appended[0], 1);
    EXPECT_EQ(appended[1], 2);
    EXPECT_TRUE(std::equal(calm_block.begin(), calm_block.end(), appended.begin() + 2));
    // No samples: no bytes.
    EXPECT_EQ(vmr_v0_encode_at(16, calm.data(), 0, buffer, 5), 5u);
}
