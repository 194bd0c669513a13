// The channel's sample path, software-filter stage, runs, lifecycle and settings, driven word
// by word on the test's thread and checked against values worked out by hand.
#include "channel_fixture.h"
#include "spread_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using velmora_test::ChannelFixture;
using velmora_test::codeOf;
using velmora_test::kAll;
using velmora_test::kPeriod;
using Runs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

std::vector<int> repeat(const std::vector<int>& block, int times) {
    std::vector<int> out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}
std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// ---- Numbering and runs ------------------------------------------------------------------

using SamplePath = ChannelFixture;

TEST_F(SamplePath, StartSkipDropsWordsWithoutCountingThem) {
    ch.setStartSkip(2);
    ch.resetForAcquisition();
    push({10, 11, 12, 13});
    EXPECT_EQ(queued(), (std::vector<int>{12, 13}));
    EXPECT_EQ(runs(), (Runs{{0, 2}}));
    EXPECT_EQ(locked([&]() REQUIRES(ch.lock) { return ch.samplesTaken; }), 2u);
    // Every reset skips again.
    ch.resetForAcquisition();
    push({20, 21, 22});
    EXPECT_EQ(queued(), (std::vector<int>{22}));
}

TEST_F(SamplePath, DisabledChannelCountsWordsAndTheNumberingJumps) {
    push({1, 2, 3});
    locked([&]() REQUIRES(ch.lock) { ch.enabled = false; });
    push({4, 5, 6, 7});
    locked([&]() REQUIRES(ch.lock) { ch.enabled = true; });
    push({8, 9});
    EXPECT_EQ(queued(), (std::vector<int>{1, 2, 3, 8, 9}));
    EXPECT_EQ(runs(), (Runs{{0, 3}, {7, 2}}));

    // A read stops at the end of the first run; the next starts at the second run's index.
    auto r = read(100);
    EXPECT_EQ(r.got, 3u);
    EXPECT_EQ(r.first, 0u);
    EXPECT_TRUE(r.end);
    r = read(100);
    EXPECT_EQ(r.samples, (std::vector<int>{8, 9}));
    EXPECT_EQ(r.first, 7u);
    EXPECT_TRUE(r.end); // not acquiring: nothing more is expected
}

TEST_F(SamplePath, QueueLimitStoresAtTheLimitThenDropsAndReportsOnlyWhenDrained) {
    locked([&]() REQUIRES(ch.lock) { ch.queueLimit = 3; });
    push({1, 2, 3, 4}); // the fourth finds exactly 3 queued: still stored
    EXPECT_EQ(queued(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(ch.overflow.load());
    push({5});
    EXPECT_TRUE(ch.overflow.load());
    EXPECT_EQ(queued(), (std::vector<int>{1, 2, 3, 4}));

    // The samples queued before the overflow are handed out first, with no error.
    auto r = read(2);
    EXPECT_EQ(r.samples, (std::vector<int>{1, 2}));
    EXPECT_FALSE(r.end);
    // Nothing more is stored once the overflow was found, even with room again.
    push({6});
    r = read(10);
    EXPECT_EQ(r.samples, (std::vector<int>{3, 4}));
    EXPECT_EQ(r.first, 2u);
    // Only a read that finds nothing left reports it, with the end of the run.
    std::uint64_t first = 0;
    bool end = false;
    std::int16_t buf[4];
    EXPECT_EQ(codeOf([&] { ch.read(buf, 4, &first, &end, false); }),
              VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
    EXPECT_TRUE(end);
    // The numbering went on through the dropped words; a new acquisition clears the overflow.
    EXPECT_EQ(locked([&]() REQUIRES(ch.lock) { return ch.samplesTaken; }), 6u);
    ch.resetForAcquisition();
    EXPECT_FALSE(ch.overflow.load());
    push({7});
    EXPECT_EQ(read(4).samples, (std::vector<int>{7}));
}

TEST_F(SamplePath, AcquisitionErrorOfTheDeviceIsThrownByAReadWithNothingToHandOut) {
    push({1, 2});
    hw.acquireError = VELMORA_ERR_HW_BUFFER_OVERFLOW;
    EXPECT_EQ(read(5).samples, (std::vector<int>{1, 2}));
    std::uint64_t first = 0;
    bool end = false;
    std::int16_t buf[4];
    EXPECT_EQ(codeOf([&] { ch.read(buf, 4, &first, &end, false); }),
              VELMORA_ERR_HW_BUFFER_OVERFLOW);
    EXPECT_TRUE(end);
    EXPECT_EQ(runs(), (Runs{{2, 0}})); // the two samples read were counted off their run
}

// ---- Correction and clamp -------------------------------------------------------------------

TEST_F(SamplePath, CorrectionClampAndClipDetection) {
    struct Case {
        const char* name;
        int zeroCode;
        bool invert;
        int offset;
        int raw;
        int sample;
        bool clipped;
    };
    const Case cases[] = {
        {"zero code gives 0", 2048, false, 0, 2048, 0, false},
        {"raw 0 below zero code 2048", 2048, false, 0, 0, -2048, false},
        {"inverted", 2048, true, 0, 0, 2048, false},
        {"offset subtracted", 0, false, 5, 100, 95, false},
        {"40000 clamps to 32767", 0, false, -10000, 30000, 32767, true},
        {"exactly 32767 is kept and flags", 0, false, -2767, 30000, 32767, true},
        {"32766 does not flag", 0, false, -2766, 30000, 32766, false},
        {"-40000 clamps to -32768", 0, false, 10000, -30000, -32768, true},
        {"a full-scale word flags", 0, false, -1, -32768, -32767, true},
        {"difference wraps in 16 bits", 2048, false, 0, -32768, 30720, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        locked([&]() REQUIRES(ch.lock) {
            ch.zeroCode = c.zeroCode;
            ch.invert = c.invert;
            ch.offset = c.offset;
        });
        ch.resetForAcquisition();
        ch.readClipDetect();
        push({c.raw});
        EXPECT_EQ(queued(), std::vector<int>{c.sample});
        EXPECT_EQ(ch.readClipDetect(), c.clipped);
        EXPECT_FALSE(ch.readClipDetect()); // cleared by the read
    }
}

// ---- Auto-zero -------------------------------------------------------------------------------

TEST_F(SamplePath, AutoZeroHoldsTheWindowBackAndAddsItsMeanToTheOffset) {
    ch.enableAutoZero(true, 4);
    ch.resetForAcquisition();                           // arms the collection
    locked([&]() REQUIRES(ch.lock) { ch.offset = 5; }); // the calibrated offset
    push({10, 11, 13});
    EXPECT_TRUE(queued().empty());
    push({14}); // corrected 5, 6, 8, 9: mean 7 (28 / 4)
    EXPECT_EQ(queued(), (std::vector<int>{5, 6, 8, 9}));
    EXPECT_EQ(locked([&]() REQUIRES(ch.lock) { return ch.offset.load(); }), 12);
    push({20});
    EXPECT_EQ(queued().back(), 8);
    EXPECT_EQ(runs(), (Runs{{0, 5}}));

    // A negative mean truncates toward zero: -1, -2 -> -1.
    ch.resetForAcquisition();
    locked([&]() REQUIRES(ch.lock) { ch.offset = 0; });
    push({-1, -2, 0, 0});
    EXPECT_EQ(locked([&]() REQUIRES(ch.lock) { return ch.offset.load(); }), 0); // -3 / 4 = 0
    ch.resetForAcquisition();
    push({-3, -3, -2, 0}); // -8 / 4 = -2
    EXPECT_EQ(locked([&]() REQUIRES(ch.lock) { return ch.offset.load(); }), -2);
}

TEST_F(SamplePath, InternalRunTakesSamplesAndCancelsAnArmedAutoZero) {
    ch.enableAutoZero(true, 3);
    ch.resetForAcquisition();
    ch.configureAcquisition(false, false, true, 1);
    push({7, 8});
    EXPECT_EQ(internal(), (std::vector<int>{7, 8}));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(runs(), (Runs{{0, 0}}));
    EXPECT_FALSE(locked([&]() REQUIRES(ch.lock) { return ch.autoZeroCollecting; }));
    EXPECT_EQ(ch.takeCallbackCount(true), 0u);
    // Internal reads leave the run records alone.
    auto r = read(10, true);
    EXPECT_EQ(r.samples, (std::vector<int>{7, 8}));
    EXPECT_EQ(runs(), (Runs{{0, 0}}));
}

// Auto-zero holds the window's samples back, but each keeps the number of its word: a run that
// starts while they wait (a stimulus started again, the acquisition's end) first takes them in,
// and a later window never carries them into a run of its own or of the next acquisition. The
// samples they count toward (the window's mean) stay the same. Words equal their numbers before
// the first window's mean is taken off.
TEST_F(SamplePath, AutoZeroSamplesKeepTheirNumbersAcrossARunStart) {
    using Got = std::tuple<std::uint64_t, std::vector<int>>;
    const auto take = [&](std::uint64_t n) {
        const ReadResult r = read(n);
        return Got{r.first, r.samples};
    };
    defineStimulus(0, {set(0.0, 1000)});
    ch.configureAcquisition(false, true, false, 1);
    ch.setAcquiring(true);
    ch.enableAutoZero(true, 4);
    push({0, 1, 2, 3, 4, 5}); // armed by no start yet: stored as they come
    startStimuli(0x1);        // word 6 starts the stimulus and the window
    push({6, 7});
    startStimuli(0x1); // started again at word 8 while 6 and 7 wait
    push({8, 9});      // the window (6, 7, 8, 9) fills: mean 7
    push({10, 11});
    EXPECT_EQ(take(6), (Got{0, {0, 1, 2, 3, 4, 5}}));
    EXPECT_EQ(take(2), (Got{6, {6, 7}}));
    EXPECT_EQ(take(4), (Got{8, {8, 9, 3, 4}}));
    EXPECT_EQ(locked([&]() REQUIRES(ch.lock) { return ch.offset.load(); }), 7);

    // The acquisition ends while words 12 and 13 wait: they are its last samples, and the next
    // acquisition's run 0 holds only its own words.
    startStimuli(0x1);
    push({12, 13});
    ch.finishAcquisition();
    ch.setAcquiring(false);
    EXPECT_EQ(take(10), (Got{12, {5, 6}}));
    ch.resetForAcquisition();
    ch.configureAcquisition(false, true, false, 1);
    ch.setAcquiring(true);
    push({20, 21, 22, 23});
    EXPECT_EQ(runs(), (Runs{{0, 4}}));
}

// ---- Stimulus playback ------------------------------------------------------------------------

// Stimulus 0: 1.0 V for 3 samples, a ramp from 0.5 V rising 0.25 V every 5 samples over 10
// steps, 0.0 V for 2 samples; holding level -0.5 V. Raw words 0, zero code 0, offset 0: every
// sample is minus the artifact term, trunc(lastStep x template[k]) with the template {100, 10}
// restarting at every segment start, every ramp step and the return to the holding level.
TEST_F(SamplePath, PlaybackStepsRampsAndArtifactRestarts) {
    hw.holds = {-0.5, 0.0};
    defineStimulus(0, {set(1.0, 3), ramp(0.5, 0.25, 10, 5), set(0.0, 2)});
    hw.vcmds[0].claim_ownership(1, false, "test");
    locked([&]() REQUIRES(ch.lock) {
        ch.artifactEnabled = true;
        ch.artifact = {100.0, 10.0};
    });
    ch.resetForAcquisition();
    push({0, 0}); // before the start: holding level, no change
    startStimuli(0x1);
    EXPECT_EQ(runs(), (Runs{{0, 2}, {2, 0}}));
    EXPECT_EQ(hw.calls.back(), "offsets 0");

    pushN(3 + 50 + 2, 0);
    const std::vector<int> expected = concat({
        {0, 0},                        // held before the start
        {-150, -15, 0},                // 1.0 V: step of +1.5 V
        {50, 5, 0, 0, 0},              // ramp at 0.5 V: -0.5 V
        repeat({-25, -2, 0, 0, 0}, 9), // nine ramp steps of +0.25 V (2.5 -> 2)
        {275, 27},                     // 0.0 V from 2.75 V (27.5 -> 27)
    });
    EXPECT_EQ(queued(), expected);
    EXPECT_DOUBLE_EQ(locked([&]() REQUIRES(ch.lock) { return ch.stimulusValue; }), 0.0);
    EXPECT_TRUE(hw.vcmds[0].owned());

    // The next word ends the stimulus: back to the holding level, the claim given back, the
    // word not stored and a new empty run at the current number.
    push({0});
    EXPECT_FALSE(hw.vcmds[0].owned());
    EXPECT_DOUBLE_EQ(locked([&]() REQUIRES(ch.lock) { return ch.stimulusValue; }), -0.5);
    EXPECT_EQ(runs(), (Runs{{0, 2}, {2, 55}, {58, 0}}));
    EXPECT_EQ(queued().size(), 57u);
}

TEST_F(SamplePath, ContinuousRunStoresTheReturnToTheHoldingLevel) {
    hw.holds = {-0.5, 0.0};
    defineStimulus(0, {set(1.0, 2)});
    locked([&]() REQUIRES(ch.lock) {
        ch.artifactEnabled = true;
        ch.artifact = {100.0, 10.0};
    });
    ch.configureAcquisition(true, true, false, 1);
    ch.resetForAcquisition();
    startStimuli(0x1);
    pushN(5, 0);
    // 1.0 V from -0.5 V, then back to -0.5 V: the template restarts with the return.
    EXPECT_EQ(queued(), (std::vector<int>{-150, -15, 150, 15, 0}));
    EXPECT_EQ(runs(), (Runs{{0, 5}}));
}

TEST_F(SamplePath, AsyncDeviceDropsWordsWhileWaitingForTheStimulus) {
    hw.setSupportsAsyncStimulus(true);
    defineStimulus(0, {set(0.0, 3)});
    ch.configureAcquisition(true, false, false, 1);
    ch.resetForAcquisition();
    push({1, 2, 3});
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(runs(), (Runs{{3, 0}}));
    startStimuli(0x1);
    // Three played (through the identity filter, whose run-end flush adds nothing), the
    // fourth ends the stimulus, the fifth waits again.
    push({4, 5, 6, 7, 8});
    EXPECT_EQ(queued(), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(runs(), (Runs{{3, 3}, {8, 0}}));
}

// A stimulus start numbers its run from the start: an empty newest run is renumbered, one
// that holds samples keeps them under their own numbers and a new run begins.
TEST_F(SamplePath, StimulusStartRenumbersAnEmptyRunOrStartsANewOne) {
    defineStimulus(0, {set(0.0, 100)});
    push({1, 2, 3});
    startStimuli(0x1);
    EXPECT_EQ(runs(), (Runs{{0, 3}, {3, 0}}));
    push({4});
    EXPECT_EQ(read(10).first, 0u);
    EXPECT_EQ(read(10).first, 3u);

    ch.resetForAcquisition();
    push({1, 2});
    read(10); // the run is emptied by the reader
    startStimuli(0x1);
    EXPECT_EQ(runs(), (Runs{{2, 0}}));

    // A stimulus that lasts no sample leaves the runs alone.
    defineStimulus(1, {set(0.0, 0)});
    locked([&]() REQUIRES(ch.lock) { ch.stimulusIndex = 1; });
    push({5});
    startStimuli(0x2);
    EXPECT_EQ(runs(), (Runs{{2, 1}}));
}

// Segments shorter than a sample (a fifth of one, growing by a fifth with every delta
// iteration): both round to 0 samples in delta iterations 0 and 1 and last 1 or 2 from
// iteration 2 on, 14 samples in all. The playback passes over the silent iterations and
// follows the device to the stimulus's end. A stimulus none of whose segments ever lasts a
// sample, repeated for ever, still ends at once.
TEST_F(SamplePath, SegmentsThatLastNoSampleInEarlyDeltaIterationsDoNotEndTheStimulus) {
    const double tick = kPeriod / 5;
    hw.hwProps.stimulus_segment_duration_lsb = tick;
    defineStimulus(0, {{VELMORA_STIMULUS_SEGMENT_DELTA, 1.0, 0.0, tick, tick, 0},
                       {VELMORA_STIMULUS_SEGMENT_DELTA, 0.5, 0.0, tick, tick, 0}});
    hw.vcmds[0].delta_count = 8;
    hw.vcmds[0].claim_ownership(1, false, "test");
    ch.resetForAcquisition();
    startStimuli(0x1);
    pushN(14, 0);
    EXPECT_EQ(queued().size(), 14u);
    EXPECT_TRUE(hw.vcmds[0].owned());
    push({0}); // the 15th word ends it
    EXPECT_FALSE(hw.vcmds[0].owned());
    EXPECT_EQ(runs(), (Runs{{0, 14}, {15, 0}}));

    defineStimulus(1,
                   {{VELMORA_STIMULUS_SEGMENT_DELTA, 1.0, 0.0, tick, 0.0, 0},
                    {VELMORA_STIMULUS_SEGMENT_DELTA, 0.5, 0.0, tick, 0.0, 0}},
                   0);
    hw.vcmds[1].delta_count = 3;
    hw.vcmds[1].claim_ownership(1, false, "test");
    locked([&]() REQUIRES(ch.lock) { ch.stimulusIndex = 1; });
    startStimuli(0x2);
    push({0});
    EXPECT_FALSE(hw.vcmds[1].owned());
    EXPECT_EQ(queued().size(), 14u);
    EXPECT_EQ(runs(), (Runs{{0, 14}, {16, 0}}));
}

// Past the queue limit the words are dropped, but the playback follows them: the stimulus
// ends on time, gives its claim back and the next run starts at the right number.
TEST_F(SamplePath, DroppedWordsStillAdvanceThePlayback) {
    hw.holds = {0.25, 0.0};
    defineStimulus(0, {set(1.0, 3), set(2.0, 3)});
    hw.vcmds[0].claim_ownership(1, false, "test");
    locked([&]() REQUIRES(ch.lock) { ch.queueLimit = 1; });
    ch.resetForAcquisition();
    startStimuli(0x1);
    pushN(6, 0); // two stored, four dropped
    EXPECT_TRUE(ch.overflow.load());
    EXPECT_EQ(queued().size(), 2u);
    EXPECT_DOUBLE_EQ(locked([&]() REQUIRES(ch.lock) { return ch.stimulusValue; }), 2.0);
    EXPECT_TRUE(hw.vcmds[0].owned());
    push({0});
    EXPECT_FALSE(hw.vcmds[0].owned());
    EXPECT_DOUBLE_EQ(locked([&]() REQUIRES(ch.lock) { return ch.stimulusValue; }), 0.25);
    EXPECT_EQ(runs(), (Runs{{0, 2}, {7, 0}}));
}

// ---- Software filter through the channel ----------------------------------------------------

using FilterStage = ChannelFixture;

TEST_F(FilterStage, IdentityKernelPassesSamplesOneForOne) {
    ch.configureAcquisition(false, true, false, 1);
    startStimuli(0); // frame end: the identity kernel is swapped in
    push({1, 2, 3});
    EXPECT_EQ(queued(), (std::vector<int>{1, 2, 3}));
    ch.finishAcquisition(); // the run's end makes up no sample
    EXPECT_EQ(queued(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(runs(), (Runs{{0, 3}}));
}

TEST_F(FilterStage, MovingAverageOverTheDecimationWindow) {
    hw.downsampleFactor = 4;
    ch.setAutoDownsample(true);
    ch.configureAcquisition(false, true, false, 1); // window 4: taps 250 x 4, divisor 1000
    startStimuli(0);
    push({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    // Output k is centred on input 4k: input 0 starts the warm-up (outside the window), input
    // 1 gives (0+0+0+1)/4, inputs 5 and 9 give (2+3+4+5)/4 and (6+7+8+9)/4, truncated; the
    // samples are numbered 0, 4 and 8.
    EXPECT_EQ(queued(), (std::vector<int>{0, 3, 7}));
    EXPECT_EQ(read(10).first, 0u);
    EXPECT_EQ(runs(), (Runs{{12, 0}}));
}

TEST_F(FilterStage, FiveTapKernelWarmsUpCentredOnTheFirstInput) {
    ch.setFilterKernel({1.0, 1.0, 1.0, 1.0, 1.0}, true, true);
    ch.enableFilter(true);
    ch.configureAcquisition(false, true, false, 1);
    startStimuli(0);
    push({10, 20});
    EXPECT_TRUE(queued().empty());
    push({30, 40, 50});
    EXPECT_EQ(queued(), (std::vector<int>{16, 22, 30}));
    ch.finishAcquisition(); // the outputs centred on inputs 3 and 4, the last one padded
    EXPECT_EQ(queued(), (std::vector<int>{16, 22, 30, 38, 44}));
}

TEST_F(FilterStage, NewKernelAppliesAtTheNextFrameEndAfterTheOldTail) {
    ch.configureAcquisition(false, true, false, 1);
    startStimuli(0);
    push({1, 2});
    ch.setFilterKernel({1.0, 1.0}, true, true);
    ch.enableFilter(true);
    push({3});       // still the identity
    startStimuli(0); // the identity has no tail; the swap
    push({10, 20});
    EXPECT_EQ(queued(), (std::vector<int>{1, 2, 3, 10, 15}));
}

TEST_F(FilterStage, DecimationBeforeTheFirstSwapKeepsEveryWindowsFirstInput) {
    hw.downsampleFactor = 3;
    ch.configureAcquisition(false, true, false, 1);
    push({0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(queued(), (std::vector<int>{0, 3, 6}));
}

// Sample numbers count raw words: with a window of 3 a run's samples stand 3 apart, each run
// starts the window again with its first word, and a new window starts a run of its own.
// The words equal their numbers, so every sample shows where it came from.
TEST_F(FilterStage, DecimatedRunsAreNumberedInRawWords) {
    defineStimulus(0, {set(0.0, 7)});
    ch.configureAcquisition(true, false, false, 3);
    ch.resetForAcquisition();
    push({0, 1, 2, 3, 4});
    startStimuli(0x1);                 // the stimulus starts with word 5
    push({5, 6, 7, 8, 9, 10, 11, 12}); // word 12 ends it and is not stored
    EXPECT_EQ(queued(), (std::vector<int>{0, 3, 5, 8, 11}));
    EXPECT_EQ(runs(), (Runs{{0, 2}, {5, 3}, {13, 0}}));

    using Got = std::tuple<std::uint64_t, std::vector<int>, bool>;
    const auto take = [&](std::uint64_t n) {
        const ReadResult r = read(n);
        return Got{r.first, r.samples, r.end};
    };
    EXPECT_EQ(take(1), (Got{0, {0}, false}));
    EXPECT_EQ(take(10), (Got{3, {3}, true}));
    EXPECT_EQ(take(2), (Got{5, {5, 8}, false}));
    EXPECT_EQ(take(10), (Got{11, {11}, true}));

    // Continuous with window 1, then window 2 while that run holds samples.
    ch.configureAcquisition(false, true, false, 1);
    push({13, 14});
    ch.configureAcquisition(false, true, false, 2);
    push({15, 16, 17});
    EXPECT_EQ(runs(), (Runs{{13, 2}, {15, 2}}));
    EXPECT_EQ(take(10), (Got{13, {13, 14}, true}));
    EXPECT_EQ(take(1), (Got{15, {15}, false}));
    EXPECT_EQ(take(10), (Got{17, {17}, true}));
}

// A stimulus started into a running continuous acquisition with the window unchanged keeps the
// run's grid: the run it starts goes on at the next sample the decimation gives (9 for a start
// at word 7), with a window average as without one, and the reads go on one window apart
// without the run-end flag. The words equal their numbers.
TEST_F(FilterStage, AStimulusStartIntoAContinuousRunKeepsItsGrid) {
    using Got = std::tuple<std::uint64_t, std::vector<int>, bool>;
    const auto take = [&](std::uint64_t n) {
        const ReadResult r = read(n);
        return Got{r.first, r.samples, r.end};
    };
    defineStimulus(0, {set(0.0, 4)});
    for (const bool averaged : {false, true}) {
        SCOPED_TRACE(averaged ? "window average" : "decimation alone");
        ch.setAutoDownsample(averaged);
        ch.configureAcquisition(false, true, false, 3);
        ch.resetForAcquisition();
        ch.setAcquiring(true);
        startStimuli(0); // a frame end: the kernel for the window goes in
        push({0, 1, 2, 3, 4, 5, 6});
        ch.configureAcquisition(true, true, false, 3);
        startStimuli(0x1); // the stimulus starts with word 7, between samples 6 and 9
        push({7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
        // The first run ends with the sample centred on word 6 (averaged with the padding of
        // its last word: 5).
        EXPECT_EQ(take(10), (Got{0, {0, 3, averaged ? 5 : 6}, false}));
        EXPECT_EQ(take(3), (Got{9, {9, 12, 15}, false}));
        ch.finishAcquisition();
        ch.setAcquiring(false);
        EXPECT_EQ(read(10).end, true);
    }
}

// A new window (a stimulus started with another multiplier) numbers its samples from the next
// word, also when the run before was read to its end and waits empty: the decimation starts
// again with that word, which is the run's first sample and carries its number, whatever phase
// of the old window it met. The words equal their numbers.
TEST_F(FilterStage, ANewWindowNumbersFromTheNextWordAfterAReadRun) {
    struct Case {
        int from;
        int to;
        int words; // words at the old window before the change, all read
    };
    for (const Case& k : {Case{2, 1, 3}, Case{3, 2, 4}, Case{2, 3, 1}, Case{1, 2, 5}}) {
        SCOPED_TRACE(::testing::Message()
                     << "window " << k.from << " to " << k.to << " after " << k.words << " words");
        ch.configureAcquisition(false, true, false, k.from);
        ch.resetForAcquisition();
        ch.setAcquiring(true);
        std::vector<int> before(static_cast<std::size_t>(k.words));
        std::iota(before.begin(), before.end(), 0);
        push(before);
        const std::size_t held = queued().size();
        EXPECT_EQ(read(held).got, held);
        ch.configureAcquisition(true, true, false, k.to);
        push({k.words, k.words + 1, k.words + 2, k.words + 3, k.words + 4, k.words + 5});
        const std::size_t after = queued().size();
        const ReadResult r = read(after);
        EXPECT_EQ(r.first, static_cast<std::uint64_t>(k.words));
        std::vector<int> expected;
        for (int n = k.words; n < k.words + 6; n += k.to) {
            expected.push_back(n);
        }
        EXPECT_EQ(r.samples, expected);
        ch.finishAcquisition();
        ch.setAcquiring(false);
    }
}

TEST_F(FilterStage, AClampedFilterOutputSetsTheClipFlag) {
    ch.setFilterKernel({2.0}, false, true);
    ch.enableFilter(true);
    ch.configureAcquisition(false, true, false, 1);
    startStimuli(0);
    push({1000});
    EXPECT_FALSE(ch.readClipDetect());
    push({20000});
    EXPECT_EQ(queued(), (std::vector<int>{2000, 32767}));
    EXPECT_TRUE(ch.readClipDetect());
}

TEST_F(FilterStage, RefusedKernelsChangeNothing) {
    ch.setFilterKernel({1.0, 1.0}, true, true);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(codeOf([&] { ch.setFilterKernel({nan}, true, true); }),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(codeOf([&] {
                  ch.setFilterKernel({1.0, -1.0}, true, false);
              }),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(ch.filter.pendingKernel(), (std::vector<int>{1000, 1000}));
    ch.enableFilter(true);
    ch.configureAcquisition(false, true, false, 1);
    startStimuli(0);
    push({10, 20});
    EXPECT_EQ(queued(), (std::vector<int>{10, 15}));
}

TEST_F(FilterStage, HardwareOperationsAddressOneChannelOrAll) {
    EXPECT_EQ(codeOf([&] { hw.swFilterSet({1.0}, 2); }), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(codeOf([&] { hw.swFilterEnable(true, -1); }), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(codeOf([&] { hw.swFilterAutoDownsample(true, 0x8001); }),
              VELMORA_ERR_INVALID_CHANNEL);
    hw.swFilterSet({0.5, 0.5}, kAll);
    for (auto& c : hw.channels) {
        EXPECT_EQ(c.filter.pendingKernel(), (std::vector<int>{500, 500}));
        EXPECT_EQ(c.filter.pendingDivisor(), 1000);
    }
    hw.swFilterSet({1.0}, 1);
    EXPECT_EQ(hw.channels[0].filter.pendingKernel(), (std::vector<int>{500, 500}));
    EXPECT_EQ(hw.channels[1].filter.pendingKernel(), (std::vector<int>{1000}));
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(codeOf([&] { hw.swFilterSet({inf}, kAll); }), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(hw.channels[0].filter.pendingKernel(), (std::vector<int>{500, 500}));
}

// ---- Notification count ------------------------------------------------------------------------

// Kernels spread over windows up to the widest an acquisition makes, against the spread
// worked out in double precision from the caller's taps, on noise of 1,185 codes RMS. The
// integer filter keeps the taps in whole thousandths at every window, as at window 1, so each
// output may differ from the exact spread by what that truncation moves (worked out here with
// the taps cut to thousandths) and by less than 1 for the truncated quotient; on this noise
// that stays within 20 codes everywhere (16 for the unnormalised random taps, whose gain is
// about 8, already at window 1).
TEST_F(FilterStage, WideWindowsFilterAsTheExactSpreadOfTheTaps) {
    constexpr double kBound = 20.0;
    std::mt19937 random(1185);
    std::normal_distribution<double> noise(0.0, 1185.0);
    for (const auto& kernel : velmora_test::filterTestKernels()) {
        for (const int window : {1, 7, 999, 4096, 65535}) {
            for (const bool normalize : {true, false}) {
                SCOPED_TRACE(kernel.name + " over " + std::to_string(window) +
                             (normalize ? ", normalised" : ""));
                ch.setAutoDownsample(true);
                ch.setFilterKernel(kernel.taps, normalize, true);
                ch.enableFilter(true);
                ch.configureAcquisition(false, true, false, window);
                ch.resetForAcquisition();
                startStimuli(0); // a frame end: the kernel for the window goes in
                // Six outputs at the wide windows, a few hundred at the narrow ones.
                const std::size_t inputs = static_cast<std::size_t>(window) * 6 +
                                           kernel.taps.size() / 2 + window / 2 + 300;
                std::vector<double> x(inputs);
                std::vector<int> words(inputs);
                for (std::size_t i = 0; i < inputs; ++i) {
                    const double v = std::clamp(std::round(noise(random)), -32768.0, 32767.0);
                    x[i] = v;
                    words[i] = static_cast<int>(v);
                }
                push(words);
                const std::vector<int> got = queued();
                ASSERT_EQ(got.size(), velmora_test::outputsOf(inputs, kernel.taps.size(), window));
                std::vector<double> thousandths = kernel.taps;
                for (double& t : thousandths) {
                    t = std::trunc(t * 1000.0) / 1000.0;
                }
                double worst = 0.0;
                int beyond = 0;
                for (std::size_t k = 0; k < got.size(); ++k) {
                    const double want =
                        velmora_test::exactSpreadOutput(kernel.taps, window, normalize, x, k);
                    const double cut =
                        velmora_test::exactSpreadOutput(thousandths, window, normalize, x, k);
                    worst = std::max(worst, std::abs(got[k] - want));
                    if (std::abs(got[k] - want) > 1.0 + std::abs(cut - want) + 1e-6 &&
                        ++beyond <= 3) {
                        ADD_FAILURE() << "output " << k << " is " << got[k] << ", the spread "
                                      << want << " (" << cut << " at whole thousandths)";
                    }
                }
                EXPECT_LE(worst, kBound);
                ch.finishAcquisition();
            }
        }
    }
}

// A kept kernel that does not spread over the window of a run being configured refuses it with
// nothing changed: the channel keeps its window and goes on with its kernel. Between
// acquisitions a kernel that fits on its own is kept whatever the last window was, and a run
// whose window it fits filters with it. 1,100 taps of 2000.0 (2,000,000 each at whole
// thousandths) fit a window of up to 1,073 (their window sums fit an int), not 4,096.
TEST_F(FilterStage, AKernelThatDoesNotFitTheWindowRefusesTheRunNotTheLoad) {
    const std::vector<double> wide(1100, 2000.0);
    ch.setAutoDownsample(true);
    ch.setFilterKernel({0.2, 0.2, 0.2, 0.2, 0.2}, true, true);
    ch.enableFilter(true);
    ch.configureAcquisition(false, true, false, 4096);
    ch.setAcquiring(true);
    // While the run holds its window, a kernel that does not fit it is refused.
    EXPECT_EQ(codeOf([&] { ch.setFilterKernel(wide, true, true); }),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    ch.finishAcquisition();
    ch.setAcquiring(false);
    // Between acquisitions it is kept.
    EXPECT_EQ(codeOf([&] { ch.setFilterKernel(wide, true, true); }), VELMORA_ERR_OK);
    EXPECT_EQ(codeOf([&] { ch.enableFilter(true); }), VELMORA_ERR_OK);
    EXPECT_EQ(ch.filterFits(1, 4096), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(codeOf([&] { ch.configureAcquisition(false, true, false, 4096); }),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    // Nothing changed: the channel's own multiplier is still the run's, 4,096.
    EXPECT_EQ(codeOf([&] { ch.updateDecimation(); }), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(ch.filter.decimationWindow(), 4096);
    EXPECT_EQ(codeOf([&] { ch.configureAcquisition(false, true, false, 999); }), VELMORA_ERR_OK);
    EXPECT_EQ(ch.filter.decimationWindow(), 999);
    ch.resetForAcquisition();
    startStimuli(0);
    std::vector<int> words(4000);
    std::vector<double> x(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<int>(i % 2000) - 1000;
        x[i] = words[i];
    }
    push(words);
    const std::vector<int> got = queued();
    ASSERT_EQ(got.size(), velmora_test::outputsOf(words.size(), wide.size(), 999));
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k], velmora_test::exactSpreadOutput(wide, 999, true, x, k), 1.0);
    }
}

using Notifications = ChannelFixture;

TEST_F(Notifications, WholeBlocksWhileTheStimulusPlaysAndTheRestAfterwards) {
    defineStimulus(0, {set(0.0, 2500)});
    startStimuli(0x1);
    pushN(2500, 0);
    EXPECT_EQ(ch.takeCallbackCount(false), 1024u);
    EXPECT_EQ(ch.takeCallbackCount(false), 1024u);
    EXPECT_EQ(ch.takeCallbackCount(false), 0u);
    push({0}); // the stimulus has played out
    EXPECT_EQ(ch.takeCallbackCount(false), 452u);
    EXPECT_EQ(ch.takeCallbackCount(false), 0u);
}

TEST_F(Notifications, FinalAnnouncesTheRestAndABlockOfZeroAnnouncesNothing) {
    defineStimulus(0, {set(0.0, 3000)});
    startStimuli(0x1);
    pushN(100, 0);
    EXPECT_EQ(ch.takeCallbackCount(false), 0u);
    hw.setAcquireCallbackCount(0);
    EXPECT_EQ(ch.takeCallbackCount(true), 0u);
    hw.setAcquireCallbackCount(-5);
    EXPECT_EQ(ch.takeCallbackCount(true), 0u);
    hw.setAcquireCallbackCount(1024);
    EXPECT_EQ(ch.takeCallbackCount(true), 100u);
    EXPECT_EQ(ch.takeCallbackCount(true), 0u);
}

// ---- Settings ----------------------------------------------------------------------------------

using Settings = ChannelFixture;

TEST_F(Settings, StimulusIndexIsRefusedOnlyWhileTheChannelIsBusy) {
    struct Case {
        const char* name;
        bool enabled;
        bool playing;
        bool continuous;
        bool async;
        bool awaiting;
        bool busy;
    };
    const Case cases[] = {
        {"idle", true, false, false, false, false, false},
        {"playing", true, true, false, false, false, true},
        {"continuous run", true, false, true, false, false, true},
        {"continuous run, synchronous device awaiting", true, false, true, false, true, true},
        {"continuous run awaiting its stimulus, async device", true, false, true, true, true,
         false},
        {"awaiting on an async device", true, false, false, true, true, false},
        {"disabled and playing", false, true, true, false, false, false},
    };
    defineStimulus(0, {set(0.0, 10)});
    hw.holds = {0.5, -0.75};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hw.setSupportsAsyncStimulus(c.async);
        locked([&]() REQUIRES(ch.lock) {
            ch.stimulusIndex = 0;
            ch.stimulusValue = 0.0;
            ch.enabled = c.enabled;
            ch.playback = c.playing ? hw.vcmds[0] : OrvanecAPI::Vcmd();
            ch.continuous = c.continuous;
            ch.awaitingStimulus = c.awaiting;
        });
        EXPECT_EQ(codeOf([&] { ch.set_stimulus_index(1); }),
                  c.busy ? VELMORA_ERR_DEVICE_CONTENTION : VELMORA_ERR_OK);
        locked([&]() REQUIRES(ch.lock) {
            EXPECT_EQ(ch.stimulusIndex, c.busy ? 0 : 1);
            EXPECT_DOUBLE_EQ(ch.stimulusValue, c.busy ? 0.0 : -0.75);
            EXPECT_DOUBLE_EQ(ch.lastStep, c.busy ? 0.0 : -0.75);
            ch.lastStep = 0.0;
            ch.playback.clear();
        });
    }
}

// Stimulus nstimuli (a disabled channel's set) or any index outside the device follows no
// stimulus: holding level 0.0, never looked up, and no start bit plays it.
TEST_F(Settings, StimulusIndexOutsideTheDeviceFollowsNoStimulus) {
    hw.holds = {0.5, 0.5, 9.0};
    defineStimulus(0, {set(1.0, 10)});
    for (const int index : {2, 31, 32, 40, -1}) {
        SCOPED_TRACE(index);
        ch.set_stimulus_index(index);
        EXPECT_DOUBLE_EQ(locked([&]() REQUIRES(ch.lock) { return ch.stimulusValue; }), 0.0);
        ch.resetForAcquisition();
        startStimuli(0xFFFFFFFFu);
        EXPECT_EQ(locked([&]() REQUIRES(ch.lock) { return ch.playback.segment_count(); }), 0);
        push({3});
        EXPECT_EQ(queued(), std::vector<int>{3});
    }
}

TEST_F(Settings, AutoZeroRefusalsAndDisable) {
    ch.enableAutoZero(true, 8);
    hw.calls.clear();
    EXPECT_EQ(codeOf([&] { ch.enableAutoZero(true, 0); }), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(codeOf([&] { ch.enableAutoZero(true, -3); }), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    locked([&]() REQUIRES(ch.lock) {
        EXPECT_TRUE(ch.autoZeroEnabled);
        EXPECT_EQ(ch.autoZeroWindow, 8);
    });
    EXPECT_TRUE(hw.calls.empty());
    EXPECT_EQ(codeOf([&] { ch.enableAutoZero(false, 0); }), VELMORA_ERR_OK);
    EXPECT_FALSE(locked([&]() REQUIRES(ch.lock) { return ch.autoZeroEnabled; }));
    EXPECT_EQ(hw.calls, std::vector<std::string>{"offsets 0"});
}

TEST_F(Settings, ArtifactTemplateAccessors) {
    locked([&]() REQUIRES(ch.lock) { ch.scale = 2.0; });
    const double in[] = {2.0, 4.0, 6.0, 8.0};
    ch.autoArtifactSet(in, 4);
    EXPECT_EQ(locked([&]() REQUIRES(ch.lock) { return ch.artifact; }),
              (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    EXPECT_EQ(ch.autoArtifactGetSize(), 4);

    double out[10] = {};
    int size = -1;
    ch.autoArtifactGet(out, 10, &size);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{2.0, 4.0, 6.0, 8.0}));
    out[0] = 99.0;
    ch.autoArtifactGet(out, 0, &size);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(out[0], 99.0);
    ch.autoArtifactGet(out, 2, &size);
    EXPECT_EQ(size, 2);

    EXPECT_EQ(codeOf([&] { ch.autoArtifactGet(nullptr, 4, &size); }),
              VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(codeOf([&] { ch.autoArtifactGet(out, 4, nullptr); }),
              VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(codeOf([&] { ch.autoArtifactSet(nullptr, 4); }), VELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(codeOf([&] { ch.autoArtifactSet(in, -1); }), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(ch.autoArtifactGetSize(), 4);

    EXPECT_EQ(ch.autoArtifactGetCapacitance(), 0.0);
    locked([&]() REQUIRES(ch.lock) { ch.artifactEnabled = true; });
    EXPECT_DOUBLE_EQ(ch.autoArtifactGetCapacitance(), 10.0 * 2.0 * kPeriod);

    ch.autoArtifactSet(in, 0);
    EXPECT_EQ(ch.autoArtifactGetSize(), 0);
}

TEST_F(Settings, DigitalLeakStoresNothing) {
    ch.setDigitalLeak(3.5);
    ch.setDigitalLeak2(1.5);
    ch.setDigitalLeakEnable(true);
    EXPECT_EQ(ch.getDigitalLeak(), 0.0);
    EXPECT_FALSE(ch.getDigitalLeakEnable());
    locked([&]() REQUIRES(ch.lock) {
        EXPECT_EQ(ch.digitalLeak2, 0.0);
        EXPECT_EQ(ch.digitalLeakScaled, 0.0);
        EXPECT_EQ(ch.digitalLeak2Scaled, 0.0);
    });
}

TEST_F(Settings, ReadRefusesMissingPointers) {
    push({1});
    std::uint64_t first = 0;
    bool end = false;
    std::int16_t buf[2];
    EXPECT_EQ(codeOf([&] { ch.read(static_cast<float*>(nullptr), 1, &first, &end, false); }),
              VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(codeOf([&] { ch.read(buf, 1, nullptr, &end, false); }),
              VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(codeOf([&] { ch.read(buf, 1, &first, nullptr, false); }),
              VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(queued(), std::vector<int>{1}); // nothing taken
    float f[2] = {};
    locked([&]() REQUIRES(ch.lock) { ch.scale = 0.5; });
    EXPECT_EQ(ch.read(f, 2, &first, &end, false), 1u);
    EXPECT_EQ(f[0], 0.5f);
}

TEST_F(Settings, CopyKeepsSettingsAndStartsWithEmptyQueues) {
    locked([&]() REQUIRES(ch.lock) {
        ch.offset = 7;
        ch.scale = 3.0;
        ch.artifact = {1.0};
    });
    ch.setFilterKernel({1.0, 1.0}, true, true);
    push({1, 2});
    OrvanecAPI::AcquisitionChannel copy(ch);
    const vmu::LockGuard lock(copy.lock);
    EXPECT_TRUE(copy.queue.empty());
    EXPECT_TRUE(copy.runs.empty());
    EXPECT_EQ(copy.offset, 7);
    EXPECT_EQ(copy.scale, 3.0);
    EXPECT_EQ(copy.artifact, std::vector<double>{1.0});
    EXPECT_EQ(copy.filter.pendingKernel(), (std::vector<int>{1000, 1000}));
}

} // namespace

// ---- Steady state ---------------------------------------------------------------------------

// A continuous run whose reader keeps up: once the queues have reached their working size,
// frames in and reads out take no new memory (the queues reuse the blocks they free).
TEST_F(SamplePath, ASteadyRunAllocatesNothingOnceWarm) {
    ch.configureAcquisition(false, true, false, 1);
    ch.resetForAcquisition();
    startStimuli(0);
    const auto fresh = [&]() REQUIRES(ch.lock) {
        return ch.queue.get_allocator().pool()->freshAllocations() +
               ch.runs.get_allocator().pool()->freshAllocations();
    };
    std::uint64_t warm = 0;
    for (int frame = 0; frame < 400; ++frame) {
        pushN(128, 0x8000 + frame);
        startStimuli(0);      // the frame end
        if (frame % 3 == 2) { // the reader takes three frames at a time
            EXPECT_EQ(read(3 * 128).got, 3u * 128u);
        }
        if (frame == 40) {
            warm = locked(fresh);
        }
    }
    EXPECT_EQ(locked(fresh), warm);
}

TEST(BlockPool, KeepsFreedBlocksOfOneSizeUpToItsLimit) {
    OrvanecAPI::BlockPool pool;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < OrvanecAPI::BlockPool::kept + 8; ++i) {
        blocks.push_back(pool.allocate(512));
    }
    EXPECT_EQ(pool.freshAllocations(), OrvanecAPI::BlockPool::kept + 8);
    for (void* b : blocks) {
        pool.deallocate(b, 512); // the last 8 go back to the heap
    }
    blocks.clear();
    for (std::size_t i = 0; i < OrvanecAPI::BlockPool::kept; ++i) {
        blocks.push_back(pool.allocate(512));
    }
    EXPECT_EQ(pool.freshAllocations(), OrvanecAPI::BlockPool::kept + 8); // all reused
    void* other = pool.allocate(64);                                     // another size: fresh
    EXPECT_EQ(pool.freshAllocations(), OrvanecAPI::BlockPool::kept + 9);
    pool.deallocate(other, 64);
    for (void* b : blocks) {
        pool.deallocate(b, 512);
    }
}
