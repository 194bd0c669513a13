// Acquisitions on every Kovo product of the simulator's default set, through the C interface as
// a recording program makes them: a freshly opened device records the signal of the source the
// library reports; a continuous run delivers every sample until the stop, whatever its stimuli
// do; a start during a running acquisition keeps the samples nobody has read ahead of the new
// run.
#include "kovo_fixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace kovo_device_test {
namespace {

// The Kovo products the simulator attaches by default.
const int kProducts[] = {3, 4, 5, 8, 10};

constexpr double kTick = 25e-6;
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

double mean(const std::vector<short>& v, std::size_t from, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = from; i < from + count; ++i) {
        sum += v[i];
    }
    return sum / static_cast<double>(count);
}

class EveryProduct : public KovoTest, public ::testing::WithParamInterface<int> {
protected:
    int openProduct() { return openKovo("kovo", GetParam()); }
};

// Opened and recorded at once, with every setting as the opening left it: the reported source
// is the pipette with the cell, and the run shows the cell's answer to a 10 mV step (about 20
// pA through the default cell's 510 MOhm, over 60 codes on any feedback resistance the device
// selects), as it does once the same source is chosen by hand.
TEST_P(EveryProduct, AFreshDeviceRecordsTheSourceItReports) {
    const int h = openProduct();
    ASSERT_GE(h, 0);
    int source = -1;
    ASSERT_EQ(velmora_chan_get_source(h, 0, &source), VELMORA_ERR_OK);
    const char16_t* label = nullptr;
    ASSERT_EQ(velmora_get_source_label(h, source, &label), VELMORA_ERR_OK);
    EXPECT_EQ(text(label), u"Head");

    const velmora_stimulus_segment stepped[] = {levelFor(0.0, 0.02), levelFor(0.01, 0.02)};
    ASSERT_EQ(velmora_stimulus_set(h, stepped, 2, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_stimulus(h, 0, 0), VELMORA_ERR_OK);
    const auto record = [&] {
        EXPECT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
        const Reading r = readUntil(h, 1000000);
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        EXPECT_EQ(r.result, VELMORA_ERR_OK);
        EXPECT_TRUE(r.ended);
        return r.samples;
    };
    const std::vector<short> fresh = record();
    const std::size_t perLevel = static_cast<std::size_t>(0.02 / kTick + 0.5);
    ASSERT_EQ(fresh.size(), 2 * perLevel);
    const std::size_t window = perLevel / 2;
    const double freshStep =
        mean(fresh, 2 * perLevel - window, window) - mean(fresh, perLevel - window, window);
    EXPECT_GT(std::abs(freshStep), 50.0) << "the fresh device recorded no step";

    // The same run with the reported source chosen by hand: the same step.
    ASSERT_EQ(velmora_chan_set_source(h, 0, source), VELMORA_ERR_OK);
    const std::vector<short> chosen = record();
    ASSERT_EQ(chosen.size(), 2 * perLevel);
    const double chosenStep =
        mean(chosen, 2 * perLevel - window, window) - mean(chosen, perLevel - window, window);
    EXPECT_NEAR(freshStep, chosenStep, 0.1 * std::abs(chosenStep));
}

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

// A stimulus started once into a continuous run with no stimuli of its own plays within it: the
// reads go on numbered without a gap across its start and its end, none reports the end of the
// run before the stop, and the step it plays is in the samples.
TEST_P(EveryProduct, AStimulusStartedIntoAContinuousRunLeavesTheRunGoingOn) {
    const int h = openProduct();
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment step[] = {levelFor(0.01, 0.05)};
    ASSERT_EQ(velmora_stimulus_set(h, step, 1, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_stimulus(h, 0, 0), VELMORA_ERR_OK);
    const std::size_t stimulusSamples = 2000;
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    const Reading before = readUntil(h, stimulusSamples);
    ASSERT_EQ(before.result, VELMORA_ERR_OK);
    ASSERT_FALSE(before.ended) << "the run ended before the stimulus started";
    ASSERT_EQ(before.samples.size(), stimulusSamples);
    EXPECT_EQ(before.first, 0U);

    ASSERT_EQ(velmora_acquire_start_stimulus(h, 0, true, false, 1), VELMORA_ERR_OK);
    // Whatever came before the start, the stimulus's samples and as many again after its end.
    const std::size_t enough = 6 * stimulusSamples;
    const Reading after = readUntil(h, enough);
    EXPECT_EQ(after.result, VELMORA_ERR_OK);
    EXPECT_FALSE(after.ended) << "the run ended " << after.samples.size()
                              << " samples after the stimulus's start";
    EXPECT_EQ(after.samples.size(), enough);
    EXPECT_EQ(after.first, before.first + before.samples.size()) << "samples were lost";
    EXPECT_EQ(after.gaps, 0);
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo"), 2) << "the device went on converting";
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    if (after.samples.size() == enough) {
        // The step (10 mV into the default cell, over 50 codes) shows somewhere in the samples
        // after the start, against the level the run held before it.
        const std::size_t window = stimulusSamples / 4;
        const double held = mean(before.samples, stimulusSamples - window, window);
        double largest = 0.0;
        for (std::size_t from = 0; from + window <= after.samples.size(); from += window) {
            largest = std::max(largest, std::abs(mean(after.samples, from, window) - held));
        }
        EXPECT_GT(largest, 50.0) << "the stimulus did not play";
    }
}

// A repeating stimulus stopped with its channels (velmora_acquire_stop_stimulus, continuous
// clear) during a continuous run ends the stimulus, not the run: the reads go on numbered
// without a gap, and none reports the end of the run before the acquisition's stop.
TEST_P(EveryProduct, AStimulusStoppedDuringAContinuousRunLeavesTheRunGoingOn) {
    const int h = openProduct();
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment step[] = {levelFor(0.01, 0.05)};
    ASSERT_EQ(velmora_stimulus_set(h, step, 1, 1, 20, 0), VELMORA_ERR_OK);
    const std::size_t stimulusSamples = 2000;
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, true, false), VELMORA_ERR_OK);
    const Reading before = readUntil(h, stimulusSamples);
    ASSERT_EQ(before.result, VELMORA_ERR_OK);
    ASSERT_FALSE(before.ended) << "the run ended before the stimulus's stop";
    ASSERT_EQ(before.samples.size(), stimulusSamples);
    EXPECT_EQ(before.first, 0U);
    EXPECT_EQ(before.gaps, 0);

    ASSERT_EQ(velmora_acquire_stop_stimulus(h, 0, false), VELMORA_ERR_OK);
    const std::size_t enough = 3 * stimulusSamples;
    const Reading after = readUntil(h, enough);
    EXPECT_EQ(after.result, VELMORA_ERR_OK);
    EXPECT_FALSE(after.ended) << "the run ended " << after.samples.size()
                              << " samples after the stimulus's stop";
    EXPECT_EQ(after.samples.size(), enough);
    EXPECT_EQ(after.first, before.first + before.samples.size()) << "samples were lost";
    EXPECT_EQ(after.gaps, 0);
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo"), 2) << "the device went on converting";
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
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
                         [](const ::testing::TestParamInfo<int>& tested) {
                             return "product" + std::to_string(tested.param);
                         });

// A product at a sample-period multiplier.
struct GridCase {
    int product;
    int multiplier;
};

std::ostream& operator<<(std::ostream& os, const GridCase& c) {
    return os << "product " << c.product << " x" << c.multiplier;
}

std::vector<GridCase> gridCases() {
    std::vector<GridCase> cases;
    for (const int product : kProducts) {
        cases.push_back({product, 2});
        cases.push_back({product, 3});
    }
    return cases;
}

class StartsIntoOneRun : public KovoTest, public ::testing::WithParamInterface<GridCase> {};

// A stimulus started again and again into one continuous run at a multiplier, as a program does
// that starts a sweep at a fixed interval and records the whole run at the run's sample
// interval: the device reports each start at whatever word it plays from, and the run keeps one
// grid, a window apart, from its start to its stop; every read starts at the number where the
// one before ended.
TEST_P(StartsIntoOneRun, TheRunKeepsOneGrid) {
    const GridCase& k = GetParam();
    const int h = openKovo("kovo", k.product);
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment step[] = {levelFor(0.01, 0.005)};
    ASSERT_EQ(velmora_stimulus_set(h, step, 1, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_stimulus(h, 0, 0), VELMORA_ERR_OK);
    const auto mult = static_cast<unsigned long long>(k.multiplier);
    ASSERT_EQ(velmora_acquire_start(h, k.multiplier, true, false, false, false), VELMORA_ERR_OK);

    // Reads of 250 samples (the read waits for them), each checked against the grid.
    unsigned long long next = 0;
    int reads = 0;
    int jumps = 0;
    std::vector<short> chunk(250);
    const auto readOn = [&](int count) {
        for (int i = 0; i < count; ++i) {
            unsigned actual = 0;
            unsigned long long first = 0;
            bool last = false;
            ASSERT_EQ(velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()), chunk.data(),
                                             &actual, &first, &last),
                      VELMORA_ERR_OK);
            ASSERT_FALSE(last) << "a read at sample " << first << " ended the run before the stop";
            if (actual == 0) {
                continue;
            }
            if (first != next && ++jumps <= 3) {
                ADD_FAILURE() << "read " << reads << " starts at sample " << first
                              << ", the grid's next sample is " << next;
            }
            ++reads;
            next = first + actual * mult;
        }
    };
    // A start every 1,000 samples (25 to 75 ms at the multipliers); the stimulus lasts 200
    // device periods.
    constexpr int kStarts = 6;
    readOn(4);
    for (int i = 0; i < kStarts && !HasFatalFailure(); ++i) {
        VELMORA_ERRNUM started = VELMORA_ERR_DEVICE_CONTENTION;
        for (int n = 0; started == VELMORA_ERR_DEVICE_CONTENTION && !HasFatalFailure(); ++n) {
            ASSERT_LT(n, 400) << "start " << i << ": the stimulus stayed in use";
            started = velmora_acquire_start_stimulus(h, 0, true, false, 1);
            if (started == VELMORA_ERR_DEVICE_CONTENTION) {
                readOn(1);
            }
        }
        ASSERT_EQ(started, VELMORA_ERR_OK) << "start " << i;
        readOn(4);
    }
    const bool readFailed = HasFatalFailure();
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_FALSE(readFailed);
    EXPECT_EQ(jumps, 0) << "of " << reads << " reads";
    EXPECT_GE(reads, 4 * (kStarts + 1));
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, StartsIntoOneRun, ::testing::ValuesIn(gridCases()),
                         [](const ::testing::TestParamInfo<GridCase>& tested) {
                             return "product" + std::to_string(tested.param.product) + "_x" +
                                    std::to_string(tested.param.multiplier);
                         });

} // namespace
} // namespace kovo_device_test
