// The filter against values worked out by hand: identity, window average, warm-up, tail
// flush, kernel swap at the frame end, decimation with and without a filter, refusals.
#include "acquisition/sw_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using OrvanecAPI::SoftwareFilter;

struct Out {
    std::vector<int> v;
    void operator()(std::int16_t s) { v.push_back(s); }
};

void feed(SoftwareFilter& f, Out& out, std::initializer_list<int> inputs) {
    for (int x : inputs) {
        f.filterAndStore(static_cast<std::int16_t>(x), out);
    }
}

TEST(SoftwareFilter, IdentityPassesInputsOneForOneAndFlushesNothing) {
    SoftwareFilter f;
    ASSERT_EQ(f.enableFilter(false), VELMORA_ERR_OK);
    EXPECT_EQ(f.pendingKernel(), std::vector<int>{1000});
    EXPECT_EQ(f.pendingDivisor(), 1000);
    Out out;
    f.applyPendingKernel(out);
    ASSERT_TRUE(f.filterActive());
    feed(f, out, {5, -3, 7});
    f.flush(out);
    feed(f, out, {9});
    f.flush(out);
    EXPECT_EQ(out.v, (std::vector<int>{5, -3, 7, 9})); // a flush makes up no sample
}

TEST(SoftwareFilter, WindowAverageWithAutoDownsample) {
    SoftwareFilter f;
    f.setDecimationWindow(4);
    f.setAutoDownsample(true);
    ASSERT_EQ(f.enableFilter(false), VELMORA_ERR_OK);
    EXPECT_EQ(f.pendingKernel(), (std::vector<int>{250, 250, 250, 250}));
    EXPECT_EQ(f.pendingDivisor(), 1000);
    Out out;
    f.applyPendingKernel(out);
    feed(f, out, {10, 20, 30, 40, 50, 60, 70, 80, 90});
    // Output k is centred on input 4k: the first comes with input 1 of the warm-up, over
    // copies of input 0 and input 1, (10+10+10+20)/4; the next four inputs on, (30+...+60)/4.
    // The warm-up input does not count toward the window.
    EXPECT_EQ(out.v, (std::vector<int>{12, 45}));
    Out neg;
    SoftwareFilter g;
    g.setDecimationWindow(4);
    g.setAutoDownsample(true);
    g.enableFilter(false);
    g.applyPendingKernel(neg);
    feed(g, neg, {-1, -2}); // (-1-1-1-2)/4 = -1.25, truncated toward zero
    EXPECT_EQ(neg.v, std::vector<int>{-1});
}

TEST(SoftwareFilter, InactiveFilterDecimatesOnly) {
    SoftwareFilter f;
    f.setDecimationWindow(3);
    Out out;
    feed(f, out, {0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(out.v, (std::vector<int>{0, 3, 6}));
    f.flush(out); // nothing to flush without an active filter
    EXPECT_EQ(out.v.size(), 3U);
}

// With a window above 1 the outputs stay centred on every second input (0, 2, 4, ...): the
// warm-up of a kernel, at the start and after a swap, does not shift the window, so the
// owner can number output k as input k x window.
TEST(SoftwareFilter, DecimatedOutputsStayCentredOnWholeWindowsThroughWarmUpsAndSwaps) {
    SoftwareFilter f;
    f.setDecimationWindow(2);
    ASSERT_EQ(f.setKernelTaps({1, 1, 1}, true), VELMORA_ERR_OK);
    ASSERT_EQ(f.enableFilter(true), VELMORA_ERR_OK);
    Out out;
    f.applyPendingKernel(out);
    feed(f, out, {0, 10, 20, 30, 40, 50, 60});
    // Centred on inputs 0 (with copies of it before), 2 and 4.
    EXPECT_EQ(out.v, (std::vector<int>{3, 20, 40}));
    ASSERT_EQ(f.setKernelTaps({1, 1, 1, 1, 1}, true), VELMORA_ERR_OK);
    ASSERT_EQ(f.enableFilter(true), VELMORA_ERR_OK);
    f.applyPendingKernel(out); // the old tail: centred on input 6, padded with a copy of it
    feed(f, out, {70, 80, 90, 100, 110, 120});
    // The new kernel warms up on inputs 7 and 8; centred on input 8 (copies of input 7
    // before it) and on input 10.
    EXPECT_EQ(out.v, (std::vector<int>{3, 20, 40, 56, 82, 100}));
}

TEST(SoftwareFilter, FiveTapWarmUpAndTail) {
    SoftwareFilter f;
    ASSERT_EQ(f.setKernelTaps({1, 2, 4, 2, 1}, true), VELMORA_ERR_OK);
    ASSERT_EQ(f.enableFilter(true), VELMORA_ERR_OK);
    EXPECT_EQ(f.pendingDivisor(), 10000);
    Out out;
    f.applyPendingKernel(out);
    feed(f, out, {10, 20});
    EXPECT_TRUE(out.v.empty()); // the first two inputs give no output
    feed(f, out, {30, 40});
    // Centred on input 0 (copies of it before): (10+20+40+2*20+30)/10 = 14; then
    // (10+20+4*20+2*30+40)/10 = 21. The flush pads with 40 to bring out the outputs centred
    // on inputs 2 and 3: 29, 36; one output per input, none centred beyond the last.
    f.flush(out);
    EXPECT_EQ(out.v, (std::vector<int>{14, 21, 29, 36}));
}

TEST(SoftwareFilter, FractionalTapsTruncateAndNormalisedConstantPasses) {
    SoftwareFilter f;
    ASSERT_EQ(f.setKernelTaps({0.3333, 0.3333, 0.3333}, true), VELMORA_ERR_OK);
    f.enableFilter(true);
    EXPECT_EQ(f.pendingKernel(), (std::vector<int>{333, 333, 333}));
    EXPECT_EQ(f.pendingDivisor(), 999);
    Out out;
    f.applyPendingKernel(out);
    feed(f, out, {300, 300, 300});
    EXPECT_EQ(out.v, (std::vector<int>{300, 300}));
}

TEST(SoftwareFilter, KernelSwapsOnlyAtTheFrameEndAfterTheOldTail) {
    SoftwareFilter f;
    f.enableFilter(false);
    Out out;
    f.applyPendingKernel(out);
    feed(f, out, {1, 2});
    ASSERT_EQ(f.setKernelTaps({0.5, 0.5}, true), VELMORA_ERR_OK);
    ASSERT_EQ(f.enableFilter(true), VELMORA_ERR_OK);
    feed(f, out, {3}); // still the identity
    EXPECT_TRUE(f.kernelPending());
    f.applyPendingKernel(out); // frame end: the identity has no tail, then the new kernel
    EXPECT_FALSE(f.kernelPending());
    feed(f, out, {10, 20});
    EXPECT_EQ(out.v, (std::vector<int>{1, 2, 3, 10, 15}));
    f.applyPendingKernel(out); // nothing pending: no flush
    EXPECT_EQ(out.v.size(), 5U);
}

TEST(SoftwareFilter, RefusedKernelsLeaveThePendingKernel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> refused = {
        {nan}, {1.0, inf}, {3e6}, {-3e6}, {1.0, -1.0}, {0.0001},
    };
    for (const auto& taps : refused) {
        SoftwareFilter f;
        ASSERT_EQ(f.setKernelTaps({1.0, 1.0}, true), VELMORA_ERR_OK);
        EXPECT_EQ(f.setKernelTaps(taps, true), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE)
            << taps.size() << " taps, first " << taps[0];
        EXPECT_EQ(f.pendingKernel(), (std::vector<int>{1000, 1000}));
        ASSERT_EQ(f.enableFilter(true), VELMORA_ERR_OK); // the kept taps are the old ones
        EXPECT_EQ(f.pendingKernel(), (std::vector<int>{1000, 1000}));
    }
    // Not normalised, a zero sum has the fixed divisor and is accepted.
    SoftwareFilter g;
    EXPECT_EQ(g.setKernelTaps({1.0, -1.0}, false), VELMORA_ERR_OK);
    EXPECT_EQ(g.pendingDivisor(), 1000);
}

TEST(SoftwareFilter, EmptyTapsGiveAnInactiveFilter) {
    SoftwareFilter f;
    ASSERT_EQ(f.setKernelTaps({}, true), VELMORA_ERR_OK);
    f.enableFilter(true);
    Out out;
    f.applyPendingKernel(out);
    EXPECT_FALSE(f.filterActive());
    feed(f, out, {4, 5});
    EXPECT_EQ(out.v, (std::vector<int>{4, 5}));
}

// The empty kernel takes the filter off over any decimation window, normalised or not: it is
// accepted, loads nothing, and the channel only decimates (every window-th input).
TEST(SoftwareFilter, EmptyTapsTakeTheFilterOffOverAnyDecimationWindow) {
    for (const int window : {1, 2, 3, 65535}) {
        for (const bool normalize : {true, false}) {
            SCOPED_TRACE("window " + std::to_string(window) + (normalize ? ", normalised" : ""));
            SoftwareFilter f;
            f.setDecimationWindow(window);
            f.setAutoDownsample(true);
            ASSERT_EQ(f.setKernelTaps({100.0, 100.0}, normalize), VELMORA_ERR_OK);
            ASSERT_FALSE(f.pendingKernel().empty());
            EXPECT_EQ(f.setKernelTaps({}, normalize), VELMORA_ERR_OK);
            EXPECT_TRUE(f.pendingKernel().empty());
            EXPECT_EQ(f.enableFilter(true), VELMORA_ERR_OK); // loads the kept (empty) taps
            EXPECT_EQ(f.loadKernel({}, normalize), VELMORA_ERR_OK);
            Out out;
            f.applyPendingKernel(out);
            EXPECT_FALSE(f.filterActive());
            feed(f, out, {4, 5, 6, 7});
            std::vector<int> decimated;
            for (int i = 0; i < 4; i += window) {
                decimated.push_back(4 + i);
            }
            EXPECT_EQ(out.v, decimated);
        }
    }
}

TEST(SoftwareFilter, OvershootClampsInsteadOfWrapping) {
    SoftwareFilter f;
    ASSERT_EQ(f.setKernelTaps({2.0}, false), VELMORA_ERR_OK);
    f.enableFilter(true);
    Out out;
    f.applyPendingKernel(out);
    feed(f, out, {30000, -30000, 100});
    EXPECT_EQ(out.v, (std::vector<int>{32767, -32768, 200}));
    EXPECT_EQ(f.clippedCount(), 2U);
}

} // namespace
