// The filter against values worked out by hand: identity, window average, warm-up, tail
// flush, kernel swap at the frame end, decimation with and without a filter, refusals; kernels
// spread over a decimation window against a tap-by-tap spread kept here.
#include "acquisition/sw_filter.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

using OrvanecAPI::SoftwareFilter;
using OrvanecAPI::SpreadCache;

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

// The spread as one tap at a time: tap i is added to entries i .. i + window - 1, each
// addition truncated toward zero and refused outside the int range. The entries are not
// divided by the window; the divisor is their sum (normalised) or 1000 x window. It takes
// taps x window steps. reduce() then divides entries and divisor by the largest factor of the
// window that divides them all, as the filter does.
struct Spread {
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    std::vector<int> kernel;
    long long divisor = 0;
};

Spread spreadTapByTap(const std::vector<double>& taps, bool normalize, int window) {
    constexpr double intMin = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double intMax = static_cast<double>(std::numeric_limits<int>::max());
    const std::size_t n = taps.size();
    const auto w = static_cast<std::size_t>(window);
    Spread r;
    std::vector<int> kernel(n == 0 ? 0 : n + w - 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = taps[i] * 1000.0;
        if (!std::isfinite(t) || t < intMin || t > intMax) {
            r.code = VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
            return r;
        }
        for (std::size_t j = 0; j < w; ++j) {
            const double sum = static_cast<double>(kernel[i + j]) + t;
            if (sum <= intMin - 1.0 || sum >= intMax + 1.0) {
                r.code = VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
                return r;
            }
            kernel[i + j] = static_cast<int>(sum);
        }
    }
    long long total = 0;
    for (const int k : kernel) {
        total += k;
    }
    r.divisor = 1000LL * window;
    if (normalize && !kernel.empty()) {
        if (total == 0) {
            r.code = VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
            return r;
        }
        r.divisor = total;
    }
    r.kernel = kernel;
    return r;
}

Spread reduce(Spread s, int window) {
    long long common = window;
    for (const int k : s.kernel) {
        common = std::gcd(common, static_cast<long long>(k));
    }
    for (int& k : s.kernel) {
        k = static_cast<int>(k / common);
    }
    s.divisor /= common;
    return s;
}

// What a filter loads for taps with autoDownsample over window: the code, and the pending
// kernel and divisor; a refusal must leave the kernel loaded before (whole taps of 2.0).
Spread spreadByFilter(const std::vector<double>& taps, bool normalize, int window) {
    SoftwareFilter f;
    f.setDecimationWindow(window);
    f.setAutoDownsample(true);
    EXPECT_EQ(f.loadKernel({2.0}, false), VELMORA_ERR_OK);
    const std::vector<int> before = f.pendingKernel();
    const long long beforeDivisor = f.pendingDivisor();
    Spread r;
    r.code = f.loadKernel(taps, normalize);
    r.kernel = f.pendingKernel();
    r.divisor = f.pendingDivisor();
    // The check alone, which the starts and the loads for several channels make before they
    // build anything, refuses what the build refuses.
    EXPECT_EQ(SoftwareFilter::spread(taps, normalize, window, nullptr, nullptr), r.code)
        << "the check alone";
    if (r.code != VELMORA_ERR_OK) {
        EXPECT_EQ(r.kernel, before);
        EXPECT_EQ(r.divisor, beforeDivisor);
    }
    return r;
}

// The filter's spread against the tap-by-tap one over short kernels and windows. Where every
// x1000 tap is a whole number, or all taps have one sign, the two are the same; with fractional
// x1000 taps of both signs the tap-by-tap truncation after each addition can move an entry by
// 1, and the normalising divisor by up to the entry count (before the common factor is taken
// out). The refusals are the same: a tap that does not fit, a partial sum beyond the int range
// (also where the finished entry would fit again), a normalised sum of 0.
TEST(SoftwareFilter, SpreadMatchesTheTapByTapSpreadUpToRounding) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> taps;
        std::vector<int> windows;
        bool exact;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {1, 2, 7}, true},
        {"one tap", {1.0}, {1, 2, 3, 7, 1000, 1001}, true},
        {"three taps", {0.25, 0.5, 0.25}, {1, 2, 3, 4, 9}, true},
        {"whole signed", {1.0, -2.0, 3.0, -4.0, 5.5}, {1, 2, 3, 5, 6, 11}, true},
        {"fractional positive", {0.0015, 0.0027, 0.0004, 0.1239}, {1, 2, 3, 4, 8}, true},
        {"fractional negative", {-0.0015, -0.0027, -0.3333}, {1, 2, 3, 5}, true},
        {"fractional signed", {0.0015, -0.0005, 0.0025, -0.0101, 0.0203}, {1, 2, 3, 5, 13}, false},
        {"lanczos", vmu::lanczos_kernel(4.0, 3), {1, 2, 5, 13, 40}, false},
        {"sum 0", {1.0, -1.0}, {1, 2, 3}, true},
        {"box scaled to 0", std::vector<double>(10, 0.001), {1, 999, 1000, 1001, 2000}, true},
        {"not finite", {1.0, nan}, {1, 3}, true},
        {"infinite", {inf, 1.0}, {1, 3}, true},
        {"tap beyond int", {3e6}, {1, 2}, true},
        {"partial sum beyond int", {2e6, 2e6, -2e6}, {1, 2, 3, 4}, true},
        {"partial sum below int", {-2e6, -2e6, 2e6}, {1, 2, 3}, true},
        {"partial sums at the int ends", {2147483.0, -2147483.0, 2147483.0}, {1, 2, 3}, true},
    };
    for (const Case& c : cases) {
        for (const int window : c.windows) {
            for (const bool normalize : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window) +
                             (normalize ? ", normalised" : ""));
                const Spread whole = spreadTapByTap(c.taps, normalize, window);
                const Spread want = reduce(whole, window);
                const Spread got = spreadByFilter(c.taps, normalize, window);
                ASSERT_EQ(got.code, want.code);
                if (want.code != VELMORA_ERR_OK) {
                    continue;
                }
                if (c.exact) {
                    EXPECT_EQ(got.kernel, want.kernel);
                    EXPECT_EQ(got.divisor, want.divisor);
                    continue;
                }
                // Some factor of the window that the filter took out brings its entries back
                // to within 1 of the tap-by-tap ones.
                ASSERT_EQ(got.kernel.size(), whole.kernel.size());
                bool close = false;
                for (int factor = 1; factor <= window && !close; ++factor) {
                    if (window % factor != 0) {
                        continue;
                    }
                    close = std::abs(got.divisor * factor - whole.divisor) <=
                            static_cast<long long>(got.kernel.size());
                    for (std::size_t m = 0; m < got.kernel.size() && close; ++m) {
                        close = std::abs(static_cast<long long>(got.kernel[m]) * factor -
                                         whole.kernel[m]) <= 1;
                    }
                }
                EXPECT_TRUE(close);
            }
        }
    }
}

// The longest kernel a caller may give over the widest window an acquisition makes: entry m
// sums the taps within the window that ends at m, so the whole taps of 1.0 give
// 1000 x (taps summed), rising to 1000 x window and falling again; the window (3 x 5 x 17 x
// 257) and 1000 share the factor 5, taken out of every entry.
TEST(SoftwareFilter, LongestKernelSpreadsOverTheWidestWindow) {
    constexpr int taps = SoftwareFilter::kMaxTaps;
    constexpr int window = 65535;
    SoftwareFilter f;
    f.setDecimationWindow(window);
    f.setAutoDownsample(true);
    ASSERT_EQ(f.setKernelTaps(std::vector<double>(taps, 1.0), true), VELMORA_ERR_OK);
    const std::vector<int> kernel = f.pendingKernel();
    ASSERT_EQ(kernel.size(), static_cast<std::size_t>(taps + window - 1));
    long long total = 0;
    int wrong = 0;
    for (std::size_t m = 0; m < kernel.size(); ++m) {
        const long long rising = static_cast<long long>(m) + 1;
        const long long falling = static_cast<long long>(kernel.size() - m);
        const long long summed = std::min({rising, falling, 1LL * window, 1LL * taps});
        const long long want = 200 * summed;
        total += want;
        if (kernel[m] != want && ++wrong <= 3) {
            ADD_FAILURE() << "entry " << m << " is " << kernel[m] << ", not " << want;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(f.pendingDivisor(), total);
}

// A spread whose entries sum in magnitude beyond what a 64-bit convolution of 16-bit samples
// holds (2^48) is refused, where each entry still fits an int: taps of +-2147483 alternate, so
// that every window sums to 0 or to one tap's value; over 1 the entries stay within the limit,
// over 140,001 (beyond a multiplier's range, reached by a device multiplier times a stimulus
// multiplier) those that hold every tap alone go past it.
TEST(SoftwareFilter, ASpreadBeyondTheConvolutionsRangeIsRefused) {
    std::vector<double> taps(SoftwareFilter::kMaxTaps);
    for (std::size_t i = 0; i < taps.size(); ++i) {
        taps[i] = i % 2 == 0 ? 2147483.0 : -2147483.0;
    }
    std::vector<int> kernel{7};
    long long divisor = 7;
    EXPECT_EQ(SoftwareFilter::spread(taps, true, 1, &kernel, &divisor), VELMORA_ERR_OK);
    EXPECT_EQ(divisor, 2147483000LL);
    kernel = {7};
    divisor = 7;
    EXPECT_EQ(SoftwareFilter::spread(taps, true, 140001, &kernel, &divisor),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(kernel, std::vector<int>{7});
    EXPECT_EQ(divisor, 7);
    // The check alone, with nothing built, agrees.
    EXPECT_EQ(SoftwareFilter::spread(taps, true, 1, nullptr, nullptr), VELMORA_ERR_OK);
    EXPECT_EQ(SoftwareFilter::spread(taps, true, 140001, nullptr, nullptr),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// Filters that load the same taps over the same window through one cache share one spread,
// equal to the one each builds alone; other taps, another window or the other normalize flag
// get their own.
TEST(SoftwareFilter, FiltersSharingACacheGetTheSpreadTheyWouldBuild) {
    SpreadCache cache;
    const std::vector<double> taps = {0.25, 0.5, 0.25};
    struct Load {
        std::vector<double> taps;
        int window;
        bool normalize;
        std::uint64_t builds; // of the cache after the load
    };
    const std::vector<Load> loads = {
        {taps, 3, true, 1},
        {taps, 3, true, 1},
        {taps, 3, true, 1},
        {taps, 4, true, 2},
        {taps, 4, false, 3},
        {{0.25, 0.5, 0.5}, 4, false, 4},
        {{}, 4, false, 5},
        {{}, 4, false, 5},
        // refused, and kept by neither filter: enable spreads the {1.0} they start with
        {{1.0, -1.0}, 4, true, 7},
    };
    for (std::size_t i = 0; i < loads.size(); ++i) {
        const Load& l = loads[i];
        SCOPED_TRACE("load " + std::to_string(i));
        SoftwareFilter shared;
        SoftwareFilter alone;
        for (SoftwareFilter* f : {&shared, &alone}) {
            f->setDecimationWindow(l.window);
            f->setAutoDownsample(true);
        }
        EXPECT_EQ(shared.setKernelTaps(l.taps, l.normalize, &cache),
                  alone.setKernelTaps(l.taps, l.normalize));
        EXPECT_EQ(shared.pendingKernel(), alone.pendingKernel());
        EXPECT_EQ(shared.pendingDivisor(), alone.pendingDivisor());
        EXPECT_EQ(shared.enableFilter(true, &cache), alone.enableFilter(true));
        EXPECT_EQ(shared.pendingKernel(), alone.pendingKernel());
        EXPECT_EQ(cache.builds(), l.builds);
    }
}

} // namespace
