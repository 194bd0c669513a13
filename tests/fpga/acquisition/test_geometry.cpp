// The stream geometry of each model and the read plan of a finite acquisition: the plan reads
// exactly the words expected, in reads the module accepts, with the last-chunk signal once.
#include "hardware_opal_kelly/acquire_thread_opal_kelly.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using OrvanecAPI::AcquireThread_OpalKelly;
using OrvanecAPI::FpgaReadChunk;

// A read the simulated module accepts: whole blocks of 1024 bytes, or at most 1024 bytes in
// blocks of 2.
bool acceptedShape(const FpgaReadChunk& c) {
    if (c.bytes == 0) {
        return false;
    }
    if (c.blockSize == 1024) {
        return c.bytes % 1024 == 0;
    }
    return c.blockSize == 2 && c.bytes <= 1024 && c.bytes % 2 == 0;
}

TEST(ReadPlan, FiniteRunsReadExactlyTheirWordsInAcceptedReads) {
    const std::vector<std::size_t> readBlocks{8 * 1024, 2 * 2 * 1024, 2 * 16 * 1024,
                                              2 * 384 * 1024};
    const std::vector<std::uint64_t> counts{1,    2,    511,        512,  513,    1023,     1024,
                                            1537, 4096, 4096 + 511, 6291, 786435, 100000001};
    for (const std::size_t block : readBlocks) {
        for (const std::uint64_t words : counts) {
            SCOPED_TRACE(testing::Message() << "read block " << block << ", words " << words);
            std::uint64_t left = words;
            int passes = 0;
            int lastChunks = 0;
            while (left > 0) {
                const FpgaReadChunk c = AcquireThread_OpalKelly::nextChunk(false, left, block);
                ASSERT_TRUE(acceptedShape(c)) << c.bytes << " bytes in blocks of " << c.blockSize;
                ASSERT_LE(c.bytes, block);
                ASSERT_LE(c.bytes, 2 * left);
                lastChunks += c.last ? 1 : 0;
                // The module hears of the last chunk before the read of 2-byte blocks that
                // ends the run, and of no other.
                EXPECT_EQ(c.last, c.blockSize == 2);
                if (c.last) {
                    EXPECT_EQ(c.bytes, 2 * left);
                }
                left -= c.bytes / 2;
                ++passes;
            }
            EXPECT_LE(lastChunks, 1);
            if (words <= 512) {
                EXPECT_EQ(passes, 1);
            }
        }
    }
    EXPECT_EQ(AcquireThread_OpalKelly::nextChunk(false, 0, 8192).bytes, 0U);
}

TEST(ReadPlan, ContinuousRunsReadWholeBlocks) {
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1} << 40}) {
        const FpgaReadChunk c = AcquireThread_OpalKelly::nextChunk(true, left, 2 * 16 * 1024);
        EXPECT_EQ(c.bytes, 2U * 16U * 1024U);
        EXPECT_EQ(c.blockSize, 1024);
        EXPECT_FALSE(c.last);
    }
}

struct GeometryCase {
    const char* name;
    int model;
    int version;
    int userConfig;
    int channels;
    std::uint64_t samples;
    std::size_t rowBytes;
    int samplesPerFrame;
    bool header;
    std::uint64_t words;
};

TEST(StreamGeometry, ByModelVersionAndUserConfig) {
    const std::vector<GeometryCase> cases{
        {"orvane", 1, 1, 0, 8, 1000, 16, 128, false, 8000},
        {"orvane plus", 2, 1, 0, 16, 0, 32, 128, false, 0},
        {"nimbra", 5, 2, 0, 2, 3, 4, 128, false, 6},
        {"skiv, one whole frame", 3, 3, 0, 128, 128, 256, 128, true, 128 * 128 + 3},
        {"skiv, a frame and a row", 3, 3, 0, 128, 129, 256, 128, true, 129 * 128 + 6},
        {"skiv turbo", 3, 3, 1, 16, 3073, 32, 3072, true, 3073 * 16 + 6},
        {"skiv 130 turbo", 3, 130, 1, 4, 10, 8, 3072, true, 43},
        {"skiv 130 in configuration 0", 3, 130, 0, 4, 10, 8, 128, true, 43},
        {"skiv 4 has no turbo", 3, 4, 1, 16, 10, 32, 128, true, 163},
        {"delvar", 4, 128, 0, 96, 256, 192, 128, true, 96 * 256 + 6},
        {"castra", 6, 2, 0, 384, 1, 768, 128, true, 387},
        {"kelvo", 8, 128, 0, 64, 0, 128, 128, true, 0},
        {"lorimel rows are 8 bytes", 9, 1, 0, 67, 200, 8, 128, true, 67 * 200 + 6},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto g = AcquireThread_OpalKelly::geometryFor(c.model, c.version, c.userConfig,
                                                            c.channels, c.samples);
        EXPECT_EQ(g.rowBytes, c.rowBytes);
        // 262,144 of the rows the stream carries, two bytes per channel: on the Lorimel too,
        // where a ring of 8-byte rows held 15,650 rows of its 67 channels.
        EXPECT_EQ(g.ringBytes, std::size_t{2} * static_cast<std::size_t>(c.channels) * 262144);
        EXPECT_EQ(g.readBlockBytes, c.rowBytes * 1024);
        EXPECT_EQ(g.samplesPerFrame, c.samplesPerFrame);
        EXPECT_EQ(g.hasHeader, c.header);
        EXPECT_EQ(g.headerBytes, c.header ? 6 : 2);
        EXPECT_EQ(g.words, c.words);
    }
}

} // namespace
