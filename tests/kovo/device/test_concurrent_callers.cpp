// Several threads of a program at once on one simulated Kovo, through the C interface, while a
// continuous acquisition runs: one replaces the stimulus that plays in it and starts it again,
// one changes that stimulus's holding level, one sets channel settings and one reads them. The
// interface lets any thread call any function: every call succeeds, and under ThreadSanitizer
// (the suite is labelled `threaded`) none of their accesses races with another's or with the
// packet parser's thread, which copies the stimulus into the channels and reads its holding
// level as it plays.
#include "kovo_fixture.h"

#include "support/concurrent_callers.h"

#include <algorithm>
#include <vector>

namespace kovo_device_test {
namespace {

// Rounds of each thread: enough for the stimulus to start within the run while it is replaced,
// few enough for a second or so under ThreadSanitizer.
constexpr int kRounds = 24;
constexpr double kTick = 25e-6;

class ConcurrentCallersTest : public KovoTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentCallersTest, ReplaceAPlayingStimulusAndSetChannelsFromSeveralThreads) {
    const int h = openKovo("kovo", GetParam());
    ASSERT_GE(h, 0);
    velmora_hw_props props{};
    ASSERT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);
    // Two stimuli of different lengths and segment counts, so that a replacement reallocates
    // what a copy of the other would read.
    const std::vector<velmora_stimulus_segment> shorter = {
        levelFor(0.0, 100 * kTick), levelFor(0.02, 200 * kTick), levelFor(0.0, 100 * kTick)};
    const std::vector<velmora_stimulus_segment> longer = {
        levelFor(0.0, 200 * kTick), levelFor(-0.02, 300 * kTick), levelFor(0.01, 100 * kTick),
        levelFor(0.0, 200 * kTick), levelFor(0.03, 100 * kTick)};
    ASSERT_EQ(velmora_stimulus_set(h, shorter.data(), static_cast<int>(shorter.size()), 1, 1, 0),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_hold(h, 0.01, 0), VELMORA_ERR_OK);
    const int channels = std::min(props.nchans, 8);
    // Each channel's pipette offset is set to what it reads: a store of the same code.
    std::vector<double> offsets(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        ASSERT_EQ(velmora_chan_get(h, VELMORA_REG_JP, c, &offsets[static_cast<std::size_t>(c)]),
                  VELMORA_ERR_OK);
    }
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);

    velmora_test::FirstFailure failure;
    velmora_test::runConcurrentCallers(h, shorter, longer, kRounds, VELMORA_REG_JP, offsets,
                                       failure);
    EXPECT_EQ(failure.code.load(), VELMORA_ERR_OK)
        << (failure.call.load() != nullptr ? failure.call.load() : "");
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// Products 3 and 10: the two families of the Kovo.
INSTANTIATE_TEST_SUITE_P(Products, ConcurrentCallersTest, ::testing::Values(3, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "product" + std::to_string(info.param);
                         });

} // namespace
} // namespace kovo_device_test
