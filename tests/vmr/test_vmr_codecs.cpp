// The two frame codecs on their own: worked byte examples, widths, round trips over edge
// signals and every frame length, and refusal of malformed blocks.
#include "vmr/vmr_v0.h"
#include "vmr/vmr_v1.h"
#include "vmr_test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace OrvanecAPI;
using vmr_test::bytes;
using vmr_test::samples;

namespace {

bytes encode_v1(const samples& s, unsigned b = 16) {
    bytes out;
    vmr_v1_encode(b, s.data(), static_cast<std::uint32_t>(s.size()), out);
    return out;
}

bytes encode_v0(const samples& s, unsigned b = 16) {
    bytes out;
    vmr_v0_encode(b, s.data(), static_cast<std::uint32_t>(s.size()), out);
    return out;
}

samples decode_v1(const bytes& data, std::size_t n, vmr_v1_thread_group* group = nullptr) {
    samples out(n);
    EXPECT_TRUE(
        vmr_v1_decode(data.data(), data.size(), static_cast<std::uint32_t>(n), out.data(), group));
    return out;
}

samples decode_v0(const bytes& data, std::size_t n, unsigned b = 16) {
    samples out;
    EXPECT_TRUE(vmr_v0_decode(b, data.data(), data.size(), static_cast<std::uint32_t>(n), out));
    return out;
}

} // namespace

// ---- Version 1 ----------------------------------------------------------------------------

// Both group decoders: the vector one (where the processor has it) and the portable one.
class VmrV1Decoders : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (vmr_vector_codecs(GetParam()) != GetParam()) {
            GTEST_SKIP() << "this processor has no SSE4.1";
        }
    }
    void TearDown() override { vmr_vector_codecs(true); }
};

INSTANTIATE_TEST_SUITE_P(Decoders, VmrV1Decoders, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "vector" : "portable"; });

TEST(VmrV1, WidthOfADifference) {
    const std::pair<int, unsigned> table[] = {
        {0, 0},  {-1, 1}, {1, 2},  {-2, 2},     {2, 3},       {3, 3},     {-3, 3},
        {-4, 3}, {4, 4},  {-5, 4}, {32767, 16}, {-32768, 16}, {-5536, 14}};
    for (const auto& [v, w] : table) {
        EXPECT_EQ(vmr_v1_bits_needed(v), w) << v;
    }
}

TEST(VmrV1, WorkedBlocks) {
    // One sample: size table 00 02, block = the sample.
    EXPECT_EQ(encode_v1({0x1234}), (bytes{0x00, 0x02, 0x12, 0x34}));
    // 1024 equal samples: sample, 00 (one run), 7F (128 groups), 00 (width 0), no data.
    EXPECT_EQ(encode_v1(samples(1024, 7)), (bytes{0x00, 0x05, 0x00, 0x07, 0x00, 0x7F, 0x00}));
    // 0, 1, 2, 3: one group of three differences of width 2 (01 01 01, then padding).
    EXPECT_EQ(encode_v1({0, 1, 2, 3}),
              (bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x02, 0x54, 0x00}));
    // 1025 samples: two blocks, the second one sample of 2 bytes.
    samples s(1025, 3);
    s[1024] = -2;
    const bytes e = encode_v1(s);
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(vmr_load_be16(e.data()), 5);
    EXPECT_EQ(vmr_load_be16(e.data() + 2), 2);
    EXPECT_EQ(e.size(), 4u + 5 + 2);
    EXPECT_EQ(e[e.size() - 2], 0xFF);
    EXPECT_EQ(e[e.size() - 1], 0xFE);
}

TEST_P(VmrV1Decoders, AlternatingWidthsGiveOneRunPerGroup) {
    // Group g has differences of width 1 (-1) when g is even, width 2 (+1) when odd.
    samples s(1024);
    std::int16_t v = 0;
    s[0] = v;
    for (std::size_t i = 1; i < s.size(); ++i) {
        v = static_cast<std::int16_t>(v + (((i - 1) / 8) % 2 == 0 ? -1 : 1));
        s[i] = v;
    }
    const bytes e = encode_v1(s);
    EXPECT_EQ(e[2 + 2], 127); // 128 runs
    // Header 259 bytes; data 64 groups x 1 byte + 64 x 2 bytes.
    EXPECT_EQ(vmr_load_be16(e.data()), 259 + 64 + 128);
    EXPECT_EQ(decode_v1(e, s.size()), s);
}

TEST_P(VmrV1Decoders, FullScaleStepDecodesExactly) {
    const samples s = {-30000, 30000};
    const bytes e = encode_v1(s);
    // The difference 60000 is -5536 modulo 65536: width 14.
    EXPECT_EQ(e[2 + 4], 14);
    EXPECT_EQ(decode_v1(e, 2), s);
}

TEST_P(VmrV1Decoders, RoundTripsEveryLengthUpToThreeBlocks) {
    for (const auto& signal : vmr_test::edge_signals(3 * 1024 + 1)) {
        for (std::size_t n = 1; n <= signal.values.size(); ++n) {
            const samples s(signal.values.begin(), signal.values.begin() + static_cast<long>(n));
            const bytes e = encode_v1(s);
            samples out(n);
            ASSERT_TRUE(vmr_v1_decode(e.data(), e.size(), static_cast<std::uint32_t>(n), out.data(),
                                      nullptr))
                << signal.name << " n=" << n;
            ASSERT_EQ(out, s) << signal.name << " n=" << n;
        }
    }
}

TEST_P(VmrV1Decoders, RoundTripsLargeFramesOnAThreadGroup) {
    vmr_v1_thread_group group(4);
    for (const std::size_t n : {16384u, 65535u, 262144u, 262145u, 1u << 24}) {
        // One signal of the largest frame is enough: the first, all zero; the others are not
        // even made.
        const auto signals = n == (1u << 24)
                                 ? std::vector<vmr_test::Signal>{{"zero", samples(n, 0)}}
                                 : vmr_test::edge_signals(n, static_cast<std::uint32_t>(n));
        for (const auto& signal : signals) {
            const bytes e = encode_v1(signal.values);
            ASSERT_EQ(decode_v1(e, n, &group), signal.values) << signal.name << " n=" << n;
        }
    }
}

TEST_P(VmrV1Decoders, FewerSignificantBitsReproduceDifferencesInRange) {
    std::mt19937 rng(5);
    for (unsigned b = 1; b <= 16; ++b) {
        // Differences within the signed range of b bits are reproduced exactly.
        const int span = 1 << (b - 1);
        std::uniform_int_distribution<int> step(-span, span - 1);
        samples s(2000);
        std::int16_t v = 0;
        for (auto& x : s) {
            v = static_cast<std::int16_t>(v + step(rng));
            x = v;
        }
        EXPECT_EQ(decode_v1(encode_v1(s, b), s.size()), s) << "b=" << b;
    }
}

TEST(VmrV1, MalformedBlocksAreRefused) {
    samples out(1024);
    // A block of m >= 2 samples shorter than 5 bytes.
    const bytes short_block = {0x00, 0x04, 0x12, 0x34, 0x00, 0x00};
    EXPECT_FALSE(vmr_v1_decode(short_block.data(), short_block.size(), 4, out.data(), nullptr));
    // Sizes that do not add up to the channel block.
    bytes good = encode_v1({0, 1, 2, 3});
    bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(vmr_v1_decode(longer.data(), longer.size(), 4, out.data(), nullptr));
    // A run table that covers more groups than the block holds.
    bytes runs = good;
    runs[2 + 3] = 1;
    EXPECT_FALSE(vmr_v1_decode(runs.data(), runs.size(), 4, out.data(), nullptr));
    // A width above 16.
    bytes wide = good;
    wide[2 + 4] = 17;
    EXPECT_FALSE(vmr_v1_decode(wide.data(), wide.size(), 4, out.data(), nullptr));
    // Asked for more samples than the block holds.
    EXPECT_FALSE(vmr_v1_decode(good.data(), good.size(), 1025, out.data(), nullptr));
    // The frame object refuses and holds no samples afterwards.
    vmr_file_header header;
    header.bits_per_sample = 16;
    vmr_v1_frame frame(&header, nullptr, nullptr);
    EXPECT_FALSE(frame.decode(short_block.data(), short_block.size(), 4));
    EXPECT_TRUE(frame.samples.empty());
}

// A channel block of n samples ending in a repeated sample also decodes as n - 1 samples
// exactly when vmr_v1_layout_fixes_count(n) says the count is not fixed; the reader relies on
// it to keep or drop the last frame of an unfinished file.
TEST(VmrV1, LayoutFixesTheCountExactlyWhenAShorterReadFails) {
    samples out(2 * 1024 + 40);
    for (std::uint32_t n = 2; n <= 2 * 1024 + 20; ++n) {
        samples s(n, 7);
        const bytes e = encode_v1(s);
        ASSERT_TRUE(vmr_v1_decode(e.data(), e.size(), n, out.data(), nullptr)) << n;
        EXPECT_EQ(vmr_v1_decode(e.data(), e.size(), n - 1, out.data(), nullptr),
                  !vmr_v1_layout_fixes_count(n))
            << n;
    }
    EXPECT_TRUE(vmr_v1_layout_fixes_count(1));
}

// ---- Vector and portable paths ----------------------------------------------------------

namespace {

// Restores the vector paths at the end of a test.
struct VectorPaths {
    ~VectorPaths() { vmr_vector_codecs(true); }
};

} // namespace

TEST(VmrCodecs, VectorAndPortablePathsGiveTheSameBytesAndSamples) {
    if (!vmr_vector_codecs(true)) {
        GTEST_SKIP() << "this processor has no SSE4.1";
    }
    const VectorPaths restore;
    auto signals = vmr_test::edge_signals(5000, 11);
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        signals.push_back(
            {"width_stretches_" + std::to_string(seed), vmr_test::width_stretches(5000, seed)});
    }
    const std::size_t lengths[] = {1, 2, 7, 8, 9, 10, 17, 1023, 1024, 1025, 1026, 1031, 2049, 5000};
    for (const auto& signal : signals) {
        for (const std::size_t n : lengths) {
            const samples s(signal.values.begin(), signal.values.begin() + static_cast<long>(n));
            for (const unsigned b : {16u, 12u, 5u, 1u}) {
                const auto count = static_cast<std::uint32_t>(n);
                bytes v1[2];
                bytes v0[2];
                samples v1_out[2];
                samples v0_out[2];
                bool v1_ok[2];
                bool v0_ok[2];
                for (const bool vector : {true, false}) {
                    ASSERT_EQ(vmr_vector_codecs(vector), vector);
                    v1[vector] = encode_v1(s, b);
                    v0[vector] = encode_v0(s, b);
                }
                for (const bool vector : {true, false}) {
                    vmr_vector_codecs(vector);
                    v1_out[vector].assign(n, 0);
                    v1_ok[vector] = vmr_v1_decode(v1[0].data(), v1[0].size(), count,
                                                  v1_out[vector].data(), nullptr);
                    v0_ok[vector] =
                        vmr_v0_decode(b, v0[0].data(), v0[0].size(), count, v0_out[vector]);
                }
                const std::string where =
                    signal.name + " n=" + std::to_string(n) + " b=" + std::to_string(b);
                ASSERT_EQ(v1[1], v1[0]) << where;
                ASSERT_EQ(v0[1], v0[0]) << where;
                ASSERT_TRUE(v1_ok[0] && v1_ok[1] && v0_ok[0] && v0_ok[1]) << where;
                ASSERT_EQ(v1_out[1], v1_out[0]) << where;
                ASSERT_EQ(v0_out[1], v0_out[0]) << where;
                if (b == 16) {
                    ASSERT_EQ(v1_out[1], s) << where;
                    ASSERT_EQ(v0_out[1], s) << where;
                }
            }
        }
    }
}

TEST(VmrCodecs, VersionZeroSubFramesAtEveryWidthAndBitOffset) {
    // Hand-made streams: a first sample of 16 bits, a leading sub-frame of 1 to 8
    // differences of width 1 (with its 14-bit header it leaves every bit offset within a
    // byte), then sub-frames of every width with 1 to 20 differences; both paths decode
    // them to the samples written.
    const VectorPaths restore;
    std::mt19937 rng(9);
    for (unsigned w = 1; w <= 16; ++w) {
        for (unsigned lead = 0; lead < 8; ++lead) {
            for (unsigned count = 1; count <= 20; ++count) {
                bytes stream;
                vmr_bit_writer out(stream);
                out.write(0x1234, 16);
                samples expect = {0x1234};
                const auto sub_frame = [&](unsigned width, unsigned k) {
                    out.write(0, 4);
                    out.write(width - 1, 4);
                    out.write(k <= 15 ? 0 : 1, 2);
                    out.write(k, k <= 15 ? 4 : 8);
                    const int span = 1 << (width - 1);
                    std::uniform_int_distribution<int> step(-span, span - 1);
                    for (unsigned j = 0; j < k; ++j) {
                        const int d = step(rng);
                        out.write(static_cast<std::uint32_t>(d), width);
                        expect.push_back(static_cast<std::int16_t>(expect.back() + d));
                    }
                };
                sub_frame(1, lead + 1);
                sub_frame(w, count);
                sub_frame(3, 5); // something after it, which the vector path may overwrite
                out.finish();
                for (const bool vector : {true, false}) {
                    vmr_vector_codecs(vector);
                    samples got;
                    ASSERT_TRUE(vmr_v0_decode(16, stream.data(), stream.size(),
                                              static_cast<std::uint32_t>(expect.size()), got));
                    ASSERT_EQ(got, expect) << "w=" << w << " lead=" << lead << " count=" << count
                                           << " vector=" << vector;
                }
            }
        }
    }
}

// ---- Version 0 ----------------------------------------------------------------------------

TEST(VmrV0, WidthOfADifference) {
    const std::pair<int, unsigned> table[] = {{0, 1},  {-1, 1},  {1, 2},       {-2, 2},
                                              {2, 3},  {3, 3},   {-4, 3},      {4, 4},
                                              {-5, 4}, {127, 8}, {-32768, 16}, {32767, 16}};
    for (const auto& [v, w] : table) {
        EXPECT_EQ(vmr_v0_bits_needed(v), w) << v;
    }
}

TEST(VmrV0, BitWriterAndReader) {
    bytes out;
    vmr_bit_writer w(out);
    w.write(0x5, 3);
    w.write(0xABCD, 16);
    w.write(1, 1);
    w.finish();
    // 101 1010101111001101 1 -> 1011 0101 0111 1001 1011 (pad 0000)
    EXPECT_EQ(out, (bytes{0xB5, 0x79, 0xB0}));
    vmr_bit_reader r(out.data(), out.size());
    std::uint32_t v = 0;
    std::int32_t sv = 0;
    ASSERT_TRUE(r.read(3, v));
    EXPECT_EQ(v, 5u);
    ASSERT_TRUE(r.read_signed(16, sv));
    EXPECT_EQ(sv, static_cast<std::int16_t>(0xABCD));
    ASSERT_TRUE(r.read(1, v));
    EXPECT_EQ(v, 1u);
    ASSERT_TRUE(r.read(4, v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(r.read(1, v));
    EXPECT_EQ(v, 0u);
}

TEST(VmrV0, WorkedStreams) {
    // One sample: its two bytes.
    EXPECT_EQ(encode_v0({0x1234}), (bytes{0x12, 0x34}));
    // 100 equal samples: one sub-frame of width 1 with 99 differences (count code 1):
    // 16 + 4 + 4 + 2 + 8 + 99 = 133 bits, 17 bytes.
    const bytes equal = encode_v0(samples(100, -3));
    ASSERT_EQ(equal.size(), 17u);
    EXPECT_EQ(equal[0], 0xFF);
    EXPECT_EQ(equal[1], 0xFD);
    EXPECT_EQ(equal[2], 0x00); // selector 0000, width - 1 = 0000
    EXPECT_EQ(equal[3], 0x58); // count code 01, then 99 = 0110 0011: 01 011000 ...
    EXPECT_EQ(decode_v0(equal, 100), samples(100, -3));
}

namespace {

// Parses a version-0 stream of n samples into its sub-frames (width, count).
std::vector<std::pair<unsigned, unsigned>> sub_frames(const bytes& stream, std::size_t n) {
    std::vector<std::pair<unsigned, unsigned>> out;
    vmr_bit_reader r(stream.data(), stream.size());
    std::uint32_t v = 0;
    r.read(16, v);
    std::size_t have = 1;
    while (have < n) {
        std::uint32_t sel = 0, w = 0, code = 0, count = 0;
        if (!r.read(4, sel) || !r.read(4, w) || !r.read(2, code) ||
            !r.read(4 * (code + 1), count)) {
            break;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            r.read(w + 1, v);
        }
        out.emplace_back(w + 1, count);
        have += count;
    }
    return out;
}

samples from_differences(const std::vector<int>& diffs) {
    samples s = {0};
    for (const int d : diffs) {
        s.push_back(static_cast<std::int16_t>(s.back() + d));
    }
    return s;
}

} // namespace

TEST(VmrV0, NarrowStretchesArePromotedOrCut) {
    using frames = std::vector<std::pair<unsigned, unsigned>>;
    // Ten differences of width 2, then one of width 6: promoted, one sub-frame.
    std::vector<int> d(10, 1);
    d.push_back(16);
    samples s = from_differences(d);
    EXPECT_EQ(sub_frames(encode_v0(s), s.size()), (frames{{6, 11}}));
    EXPECT_EQ(decode_v0(encode_v0(s), s.size()), s);
    // Twenty of width 3, then one of width 5: cost 20 x 2 - 16 = 24, so a cut.
    d.assign(20, 3);
    d.push_back(-16);
    s = from_differences(d);
    EXPECT_EQ(sub_frames(encode_v0(s), s.size()), (frames{{3, 20}, {5, 1}}));
    EXPECT_EQ(decode_v0(encode_v0(s), s.size()), s);
    // A long stretch of one width is split at 65535 differences.
    s = samples(70000, 0);
    EXPECT_EQ(sub_frames(encode_v0(s), s.size()), (frames{{1, 65535}, {1, 4464}}));
    EXPECT_EQ(decode_v0(encode_v0(s), s.size()), s);
}

TEST(VmrV0, RoundTripsEveryLengthAndSignal) {
    for (const auto& signal : vmr_test::edge_signals(3 * 1024 + 1)) {
        for (std::size_t n = 1; n <= signal.values.size(); n += (n < 600 ? 1 : 7)) {
            const samples s(signal.values.begin(), signal.values.begin() + static_cast<long>(n));
            samples out;
            const bytes e = encode_v0(s);
            ASSERT_TRUE(vmr_v0_decode(16, e.data(), e.size(), static_cast<std::uint32_t>(n), out))
                << signal.name << " n=" << n;
            ASSERT_EQ(out, s) << signal.name << " n=" << n;
        }
    }
    for (const std::size_t n : {65535u, 65536u, 65537u, 262144u, 1u << 24}) {
        // At the longest length only the first signal, all zero: the others are not even made.
        const auto signals = n == (1u << 24)
                                 ? std::vector<vmr_test::Signal>{{"zero", samples(n, 0)}}
                                 : vmr_test::edge_signals(n, 9);
        for (const auto& signal : signals) {
            ASSERT_EQ(decode_v0(encode_v0(signal.values), n), signal.values)
                << signal.name << " n=" << n;
        }
    }
}

TEST(VmrV0, FewerSignificantBitsReproduceDifferencesInRange) {
    std::mt19937 rng(3);
    for (unsigned b = 1; b <= 16; ++b) {
        const int span = 1 << (b - 1);
        std::uniform_int_distribution<int> step(-span, span - 1);
        samples s(3000);
        std::int16_t v = static_cast<std::int16_t>(-span); // the first sample fits b bits
        for (auto& x : s) {
            x = v;
            v = static_cast<std::int16_t>(v + step(rng));
        }
        EXPECT_EQ(decode_v0(encode_v0(s, b), s.size(), b), s) << "b=" << b;
    }
}

TEST(VmrV0, MalformedStreamsAreRefused) {
    samples out;
    const bytes e = encode_v0({1, 2, 3, 4, 5});
    // Cut off before the last difference.
    EXPECT_FALSE(vmr_v0_decode(16, e.data(), e.size() - 1, 5, out));
    EXPECT_TRUE(out.empty());
    // Asked for more samples than the stream holds.
    EXPECT_FALSE(vmr_v0_decode(16, e.data(), e.size(), 6, out));
    // A first selector other than 0.
    bytes bad = e;
    bad[2] |= 0x80;
    EXPECT_FALSE(vmr_v0_decode(16, bad.data(), bad.size(), 5, out));
    // A sub-frame count beyond the frame's samples.
    EXPECT_FALSE(vmr_v0_decode(16, e.data(), e.size(), 3, out));
    // Bits per sample outside 1 to 16.
    EXPECT_FALSE(vmr_v0_decode(0, e.data(), e.size(), 5, out));
    EXPECT_FALSE(vmr_v0_decode(17, e.data(), e.size(), 5, out));
    // An empty stream holds not even the first sample.
    EXPECT_FALSE(vmr_v0_decode(16, nullptr, 0, 1, out));
}
