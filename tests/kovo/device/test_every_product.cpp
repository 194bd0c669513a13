// Acquisitions on every Kovo product of the simulator's default set, through the C interface as
// a recording program makes them: a continuous run delivers every sample until the stop,
// whatever its stimuli do; a start during a running acquisition keeps the samples nobody has read ahead of the new
// run.
#include "kovo_fixture.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace kovodev_test {
namespace {

// The Kovo products the simulator attaches by default.
const int kProducts[] = {3, 4, 5, 8, 10};

// A bound only a hang reaches.
constexpr auto kHang = std::chrono::seconds(20);

// What the reads of channel 0 handed out.
struct Reading {
    std::vector<short> samples;
    unsigned long long first = 0; // the number of the first sample
    int gaps = 0;                 // reads that did not start at the number after the last one
    bool ended = false;           // a read reported the end of its run
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
};

// Reads channel 0 until `wanted` samples came, a read reports the end of its run or fails, or
// the hang bound passes.
Reading readUntil(int h, std::size_t wanted) {
    Reading r;
    std::vector<short> chunk(4096);
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    unsigned long long next = 0;
    while (r.samples.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        const auto ask = static_cast<int>(std::min(chunk.size(), wanted - r.samples.size()));
        unsigned actual = 0;
        unsigned long long first = 0;
        bool last = false;
        r.result = velmora_acquire_read_i(h, 0, ask, chunk.data(), &actual, &first, &last);
        if (r.result != VELMORA_ERR_OK) {
            break;
        }
        if (actual > 0) {
            if (r.samples.empty()) {
                r.first = first;
            } else if (first != next) {
                ++r.gaps;
            }
            next = first + actual;
            r.samples.insert(r.samples.end(), chunk.begin(), chunk.begin() + actual);
        }
        if (last) {
            r.ended = true;
            break;
        }
    }
    return r;
}

class EveryProduct : public KovoTest, public ::testing::WithParamInterface<int> {
protected:
    int openProduct() { return openKovo("kovo", GetParam()); }
};

// Continuous runs whose stimuli play once (a 50 ms step, 2000 samples) or not at all go on
// after the stimulus's length: several times as many samples, numbered from 0 without a gap,
// and no read reports the end of the run before the stop.
TEST_P(EveryProduct, AContinuousRunDeliversEverySampleUntilTheStop) {
    const int h = openProduct();
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment step[] = {levelFor(0.01, 0.05)};
    ASSERT_EQ(velmora_stimulus_set(h, step, 1, 1, 1, 0), VELMORA_ERR_OK);
    const std::size_t stimulusSamples = 2000;
    for (const bool startStimuli : {false, true}) {
        SCOPED_TRACE(startStimuli ? "stimuli started with the run" : "no stimuli");
        ASSERT_EQ(velmora_acquire_start(h, 1, true, startStimuli, false, false), VELMORA_ERR_OK);
        const std::size_t enough = 3 * stimulusSamples + 2000;
        const Reading r = readUntil(h, enough);
        EXPECT_EQ(r.result, VELMORA_ERR_OK);
        EXPECT_FALSE(r.ended) << "the run ended after " << r.samples.size() << " samples";
        EXPECT_EQ(r.samples.size(), enough);
        EXPECT_EQ(r.first, 0U);
        EXPECT_EQ(r.gaps, 0);
        EXPECT_EQ(usbsim_kovo_acquisition_state("kovo"), 2) << "the device went on converting";
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        // What the stop left in the queue is not read: the next start keeps it ahead of its
        // run, which is not this case's matter.
        std::vector<short> rest(1 << 18);
        for (bool last = false; !last;) {
            unsigned actual = 0;
            unsigned long long first = 0;
            ASSERT_EQ(velmora_acquire_read_i(h, 0, static_cast<int>(rest.size()), rest.data(),
                                             &actual, &first, &last),
                      VELMORA_ERR_OK);
            if (actual == 0) {
                break;
            }
        }
    }
}

// The first run was read in part when the second start comes: the rest of it is read first,
// numbered on from where the reads stopped and ending with the run's end, then the new run
// from sample 0.
TEST_P(EveryProduct, ASecondStartKeepsTheUnreadSamplesAheadOfTheNewRun) {
    const int h = openProduct();
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    const std::size_t headCount = 500;
    const Reading head = readUntil(h, headCount);
    ASSERT_EQ(head.result, VELMORA_ERR_OK);
    ASSERT_EQ(head.samples.size(), headCount);
    ASSERT_TRUE(waitUntil(
        [&] {
            unsigned available = 0;
            return velmora_acquire_samples_available(h, 0, &available) == VELMORA_ERR_OK &&
                   available >= 1000;
        },
        20000));

    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    const Reading rest = readUntil(h, 1U << 20);
    ASSERT_EQ(rest.result, VELMORA_ERR_OK);
    EXPECT_EQ(rest.first, headCount) << "the samples not yet read were lost";
    EXPECT_TRUE(rest.ended) << "the first run's samples end with its run";
    EXPECT_GE(rest.samples.size(), 1000U);
    EXPECT_EQ(rest.gaps, 0);

    const Reading next = readUntil(h, 1000);
    ASSERT_EQ(next.result, VELMORA_ERR_OK);
    EXPECT_EQ(next.first, 0U) << "the new run is numbered from its own start";
    EXPECT_EQ(next.gaps, 0);
    EXPECT_EQ(next.samples.size(), 1000U);
    EXPECT_FALSE(next.ended);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, EveryProduct, ::testing::ValuesIn(kProducts),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "product" + std::to_string(info.param);
                         });

} // namespace
} // namespace kovodev_test
