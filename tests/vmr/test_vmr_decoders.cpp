// Every version-1 block decoder this processor can run, held against the portable one: the same
// samples from the edge signals and from every real recording, the same verdict on damaged
// blocks, no read past the channel block's last byte, and the same running sum.
#include "vmr/vmr_v1.h"
#include "vmr/vmr_v1_paths.h"
#include "vmr_test_support.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace OrvanecAPI;
using vmr_test::bytes;
using vmr_test::samples;

namespace {

bytes encode(const samples& s, unsigned b = 16) {
    bytes out;
    vmr_v1_encode(b, s.data(), static_cast<std::uint32_t>(s.size()), out);
    return out;
}

struct Decoded {
    bool ok = false;
    samples values;
};

// Decodes n samples on the calling thread with the given path.
Decoded decode_with(vmr_v1_decoder path, const std::uint8_t* data, std::size_t size,
                    std::size_t n) {
    EXPECT_TRUE(vmr_v1_use_decoder(path));
    Decoded d;
    d.values.assign(n, 0);
    d.ok = vmr_v1_decode(data, size, static_cast<std::uint32_t>(n), d.values.data(), nullptr);
    return d;
}

// Signals of the existing codec tests and stretches of one width, short and long (runs of 65
// to 127 groups, which the wider paths fill with more than one store).
std::vector<vmr_test::Signal> signals(std::size_t n) {
    auto all = vmr_test::edge_signals(n, 3);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        all.push_back(
            {"width_stretches_" + std::to_string(seed), vmr_test::width_stretches(n, seed)});
    }
    all.push_back({"long_runs", vmr_test::width_stretches(n, 7, 520, 1016)});
    return all;
}

} // namespace

class VmrV1Paths : public ::testing::TestWithParam<vmr_v1_decoder> {
protected:
    void SetUp() override {
        if (!vmr_v1_decoder_supported(GetParam())) {
            GTEST_SKIP() << "this processor cannot run the " << vmr_v1_decoder_name(GetParam())
                         << " path";
        }
    }
    void TearDown() override { vmr_vector_codecs(true); }

    // The path's and the portable path's decodes of the same bytes, which must agree on
    // success and, when they succeed, on every sample.
    void expect_same(const std::uint8_t* data, std::size_t size, std::size_t n,
                     const std::string& where) {
        const Decoded path = decode_with(GetParam(), data, size, n);
        const Decoded portable = decode_with(vmr_v1_decoder::portable, data, size, n);
        ASSERT_EQ(path.ok, portable.ok) << where;
        if (portable.ok) {
            ASSERT_EQ(path.values, portable.values) << where;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Decoders, VmrV1Paths, ::testing::ValuesIn(vmr_v1_all_decoders),
                         [](const auto& p) { return std::string(vmr_v1_decoder_name(p.param)); });

TEST(VmrV1Paths, BestPathIsInUseAtLoadAndCanBeRun) {
    const vmr_v1_decoder best = vmr_v1_best_decoder();
    EXPECT_TRUE(vmr_v1_decoder_supported(best));
    EXPECT_EQ(vmr_v1_current_decoder(), best);
    EXPECT_TRUE(vmr_v1_decoder_supported(vmr_v1_decoder::portable));
    // A path the processor lacks is refused and leaves the choice alone.
    for (const vmr_v1_decoder path : vmr_v1_all_decoders) {
        if (!vmr_v1_decoder_supported(path)) {
            EXPECT_FALSE(vmr_v1_use_decoder(path)) << vmr_v1_decoder_name(path);
            EXPECT_EQ(vmr_v1_current_decoder(), best);
        }
    }
    vmr_vector_codecs(false);
    EXPECT_EQ(vmr_v1_current_decoder(), vmr_v1_decoder::portable);
    vmr_vector_codecs(true);
    EXPECT_EQ(vmr_v1_current_decoder(), best);
}

// ---- The rule that chooses the path, on a stand-in timing -------------------------------

namespace {

constexpr auto portable = vmr_v1_decoder::portable;
constexpr auto sse41 = vmr_v1_decoder::sse41;
constexpr auto avx2 = vmr_v1_decoder::avx2;
constexpr auto avx512 = vmr_v1_decoder::avx512vbmi;

struct ChoiceCase {
    const char* name;
    std::vector<vmr_v1_decoder> supported;
    // Each path's time per round, taken in turn from its list (a path left out takes 1.0).
    std::map<vmr_v1_decoder, std::vector<double>> rounds;
    // Calls to the timer (counted over all paths, from 0) within [first, end) are preempted:
    // their time grows by 100.
    std::size_t burst_first = 0;
    std::size_t burst_end = 0;
    vmr_v1_decoder expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class VmrV1Choice : public ::testing::TestWithParam<ChoiceCase> {};

const ChoiceCase choice_cases[] = {
    // The processor the rule was first written for: AVX2 at half the speed of SSE4.1.
    {"WideHalfAsFastAsNarrow",
     {portable, sse41, avx2},
     {{portable, {8.0}}, {sse41, {1.0}}, {avx2, {2.0}}},
     0,
     0,
     sse41},
    {"WidestSlowerThanTheNext",
     {portable, sse41, avx2, avx512},
     {{portable, {8.0}}, {sse41, {1.6}}, {avx2, {1.0}}, {avx512, {1.4}}},
     0,
     0,
     avx2},
    {"WidestFastest",
     {portable, sse41, avx2, avx512},
     {{portable, {8.0}}, {sse41, {2.0}}, {avx2, {1.5}}, {avx512, {1.0}}},
     0,
     0,
     avx512},
    {"PortableFastest", {portable, sse41}, {{portable, {1.0}}, {sse41, {3.0}}}, 0, 0, portable},
    // Ties and small differences keep the widest path.
    {"TieKeepsTheWidest",
     {portable, sse41, avx2},
     {{portable, {8.0}}, {sse41, {1.0}}, {avx2, {1.0}}},
     0,
     0,
     avx2},
    {"NarrowAHairFasterKeepsTheWidest",
     {portable, sse41, avx2, avx512},
     {{portable, {8.0}}, {sse41, {0.98}}, {avx2, {0.99}}, {avx512, {1.0}}},
     0,
     0,
     avx512},
    // Among the paths close to the fastest, the widest.
    {"WidestOfTheCloseOnes",
     {portable, sse41, avx2, avx512},
     {{portable, {8.0}}, {sse41, {1.0}}, {avx2, {1.01}}, {avx512, {3.0}}},
     0,
     0,
     avx2},
    // Preempted rounds: a path is as fast as its best round.
    {"PreemptedRoundsOfTheFastest",
     {portable, sse41, avx2},
     {{portable, {8.0}}, {sse41, {1.0, 40.0, 1.0, 25.0}}, {avx2, {2.0}}},
     0,
     0,
     sse41},
    {"PreemptedFirstRoundsOfTheWidest",
     {portable, sse41, avx2},
     {{portable, {8.0}}, {sse41, {2.0}}, {avx2, {90.0, 50.0, 1.0}}},
     0,
     0,
     avx2},
    // A burst of preemption over a third of the calls in a row (as many as one path's rounds,
    // were they run one after the other): every path still gets quiet rounds.
    {"BurstOverAThirdOfTheCalls",
     {portable, sse41, avx2},
     {{portable, {8.0}}, {sse41, {1.0}}, {avx2, {2.0}}},
     7,
     14,
     sse41},
    {"BurstOverTheLastQuarterOfTheCalls",
     {portable, sse41, avx2, avx512},
     {{portable, {8.0}}, {sse41, {2.0}}, {avx2, {1.5}}, {avx512, {1.0}}},
     21,
     28,
     avx512},
    // A path the processor lacks is never chosen (and never run), however fast it would be.
    {"UnsupportedFastestNeverChosen",
     {portable, sse41, avx2},
     {{portable, {8.0}}, {sse41, {2.0}}, {avx2, {1.5}}, {avx512, {0.1}}},
     0,
     0,
     avx2},
    {"UnsupportedWithSupportedAboveIt",
     {portable, avx2},
     {{portable, {8.0}}, {sse41, {0.1}}, {avx2, {1.5}}},
     0,
     0,
     avx2},
    {"OnlyPortable",
     {portable},
     {{portable, {8.0}}, {sse41, {0.1}}, {avx2, {0.1}}, {avx512, {0.1}}},
     0,
     0,
     portable},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(StandInTimings, VmrV1Choice, ::testing::ValuesIn(choice_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(VmrV1Choice, PicksTheFastestSupportedPath) {
    const ChoiceCase& c = GetParam();
    std::array<bool, vmr_v1_decoder_count> supported{};
    for (const vmr_v1_decoder path : c.supported) {
        supported[static_cast<std::size_t>(path)] = true;
    }
    std::size_t calls = 0;
    std::map<vmr_v1_decoder, std::size_t> calls_of;
    const vmr_v1_decoder chosen = vmr_v1_choose_decoder(supported, [&](vmr_v1_decoder path) {
        EXPECT_TRUE(supported[static_cast<std::size_t>(path)])
            << "timed a path the processor lacks: " << vmr_v1_decoder_name(path);
        const auto found = c.rounds.find(path);
        double t = 1.0;
        if (found != c.rounds.end()) {
            t = found->second[calls_of[path] % found->second.size()];
        }
        ++calls_of[path];
        if (calls >= c.burst_first && calls < c.burst_end) {
            t += 100.0;
        }
        ++calls;
        return t;
    });
    EXPECT_EQ(vmr_v1_decoder_name(chosen), std::string(vmr_v1_decoder_name(c.expected)));
}

TEST_P(VmrV1Paths, EdgeSignalsDecodeAsOnThePortablePath) {
    const std::size_t lengths[] = {2,    3,    8,    9,    10,   17,   31,   32,   33,   34,
                                   63,   65,   66,   97,   129,  500,  1023, 1024, 1025, 1026,
                                   1031, 1056, 1057, 2048, 2049, 3000, 4097, 5000};
    for (const auto& signal : signals(5000)) {
        for (const std::size_t n : lengths) {
            const samples s(signal.values.begin(), signal.values.begin() + static_cast<long>(n));
            for (const unsigned b : {16u, 11u, 3u}) {
                const bytes e = encode(s, b);
                const std::string where =
                    signal.name + " n=" + std::to_string(n) + " b=" + std::to_string(b);
                const Decoded d = decode_with(GetParam(), e.data(), e.size(), n);
                ASSERT_TRUE(d.ok) << where;
                if (b == 16) {
                    ASSERT_EQ(d.values, s) << where;
                }
                expect_same(e.data(), e.size(), n, where);
            }
        }
    }
}

TEST_P(VmrV1Paths, RecordingsDecodeExactly) {
    const auto recordings = vmr_test::ephys_recordings();
    if (recordings.empty()) {
        GTEST_SKIP() << "no recordings in " << VMR_EPHYS_DIR;
    }
    vmr_v1_thread_group group(4);
    for (const auto& rec : recordings) {
        for (std::size_t c = 0; c < rec.channels.size(); ++c) {
            const samples& s = rec.channels[c];
            // The library's frames of 16,384 samples, and frames that end inside a group.
            for (const std::size_t per_frame : {16384u, 262145u}) {
                for (std::size_t at = 0; at < s.size(); at += per_frame) {
                    const std::size_t n = std::min(per_frame, s.size() - at);
                    const samples part(s.begin() + static_cast<long>(at),
                                       s.begin() + static_cast<long>(at + n));
                    const bytes e = encode(part);
                    const std::string where = rec.name + " channel " + std::to_string(c) + " at " +
                                              std::to_string(at) + " n=" + std::to_string(n);
                    ASSERT_TRUE(vmr_v1_use_decoder(GetParam()));
                    samples out(n);
                    ASSERT_TRUE(vmr_v1_decode(e.data(), e.size(), static_cast<std::uint32_t>(n),
                                              out.data(), &group))
                        << where;
                    ASSERT_EQ(out, part) << where;
                }
            }
        }
    }
}

// Damaged blocks: every path refuses exactly the blocks the portable path refuses.
TEST_P(VmrV1Paths, DamagedBlocksGetThePortableVerdict) {
    std::mt19937 rng(17);
    for (const auto& signal : signals(2100)) {
        for (const std::size_t n : {9u, 40u, 1024u, 1100u, 2100u}) {
            const samples s(signal.values.begin(), signal.values.begin() + static_cast<long>(n));
            const bytes good = encode(s);
            // Each block's run table and first data bytes: every byte set to values that
            // break counts, widths and sizes in turn.
            const std::size_t blocks = vmr_v1_block_count(static_cast<std::uint32_t>(n));
            std::size_t at = 2 * blocks;
            for (std::size_t k = 0; k < blocks; ++k) {
                const std::size_t size = vmr_load_be16(good.data() + 2 * k);
                const std::size_t header_end = std::min<std::size_t>(size, 3 + 2 * 4 + 4);
                for (std::size_t i = 2; i < header_end; ++i) {
                    for (const std::uint8_t v : {0x00, 0x01, 0x07, 0x10, 0x11, 0x40, 0x7F, 0xFF}) {
                        bytes bad = good;
                        bad[at + i] = v;
                        expect_same(bad.data(), bad.size(), n,
                                    signal.name + " n=" + std::to_string(n) + " block " +
                                        std::to_string(k) + " byte " + std::to_string(i) + "=" +
                                        std::to_string(v));
                        if (HasFatalFailure()) {
                            return;
                        }
                    }
                }
                at += size;
            }
            // Random damage anywhere, with the sizes table kept or not.
            for (int trial = 0; trial < 40; ++trial) {
                bytes bad = good;
                std::uniform_int_distribution<std::size_t> where(0, bad.size() - 1);
                for (int hits = 1 + trial % 3; hits > 0; --hits) {
                    bad[where(rng)] = static_cast<std::uint8_t>(rng());
                }
                expect_same(bad.data(), bad.size(), n,
                            signal.name + " n=" + std::to_string(n) + " trial " +
                                std::to_string(trial));
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

// A channel block that ends exactly where readable memory ends: the vector loads near its
// end must not touch the page after it.
TEST_P(VmrV1Paths, ReadsNothingPastTheChannelBlock) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped =
        ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* base = static_cast<std::uint8_t*>(mapped);
    ASSERT_EQ(::mprotect(base + 2 * page, page, PROT_NONE), 0);
    ASSERT_TRUE(vmr_v1_use_decoder(GetParam()));
    for (const auto& signal : signals(2100)) {
        for (std::size_t n = 2; n <= 2100; n += (n < 80 ? 1 : 37)) {
            const samples s(signal.values.begin(), signal.values.begin() + static_cast<long>(n));
            const bytes e = encode(s);
            ASSERT_LE(e.size(), 2 * page);
            std::uint8_t* at = base + 2 * page - e.size();
            std::memcpy(at, e.data(), e.size());
            samples out(n);
            ASSERT_TRUE(
                vmr_v1_decode(at, e.size(), static_cast<std::uint32_t>(n), out.data(), nullptr))
                << signal.name << " n=" << n;
            ASSERT_EQ(out, s) << signal.name << " n=" << n;
        }
    }
    ::munmap(mapped, 3 * page);
}

// The decoder writes exactly its n samples: neighbours on both sides are left alone.
TEST_P(VmrV1Paths, WritesOnlyItsSamples) {
    ASSERT_TRUE(vmr_v1_use_decoder(GetParam()));
    for (const auto& signal : signals(2100)) {
        for (const std::size_t n : {2u, 9u, 33u, 1024u, 1025u, 1057u, 2100u}) {
            const samples s(signal.values.begin(), signal.values.begin() + static_cast<long>(n));
            const bytes e = encode(s);
            samples out(n + 96, 0x5A5A);
            ASSERT_TRUE(vmr_v1_decode(e.data(), e.size(), static_cast<std::uint32_t>(n),
                                      out.data() + 32, nullptr));
            EXPECT_EQ(samples(out.begin(), out.begin() + 32), samples(32, 0x5A5A));
            EXPECT_EQ(samples(out.begin() + 32, out.begin() + 32 + static_cast<long>(n)), s);
            EXPECT_EQ(samples(out.begin() + 32 + static_cast<long>(n), out.end()),
                      samples(64, 0x5A5A))
                << signal.name << " n=" << n;
        }
    }
}

TEST_P(VmrV1Paths, RunningSumMatchesThePortableOne) {
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> any(INT16_MIN, INT16_MAX);
    ASSERT_TRUE(vmr_v1_use_decoder(GetParam()));
    for (std::size_t n = 0; n <= 200; ++n) {
        samples d(n);
        for (auto& v : d) {
            v = static_cast<std::int16_t>(any(rng));
        }
        const auto start = static_cast<std::int16_t>(any(rng));
        samples expect(n);
        vmr_v1_running_sum_portable(d.data(), n, start, expect.data());
        samples got(n + 8, 0x5A5A);
        vmr_v1_running_sum(d.data(), n, start, got.data());
        ASSERT_EQ(samples(got.begin(), got.begin() + static_cast<long>(n)), expect) << n;
        ASSERT_EQ(samples(got.begin() + static_cast<long>(n), got.end()), samples(8, 0x5A5A));
        // In place.
        vmr_v1_running_sum(d.data(), n, start, d.data());
        ASSERT_EQ(d, expect) << n;
    }
}
