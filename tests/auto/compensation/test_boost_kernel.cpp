// The boost kernel: the causal filter that turns one step response into another.
#include "auto_compensation/frequency_boost.h"
#include "velmoraamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace OrvanecAPI {
namespace {

// A step response through a first-order filter of time constant tau samples.
std::vector<double> stepResponse(std::size_t n, double tau, double amplitude) {
    std::vector<double> r(n);
    for (std::size_t j = 0; j < n; ++j) {
        r[j] = amplitude * (1.0 - std::exp(-static_cast<double>(j + 1) / tau));
    }
    return r;
}

// Convolution of the first 50 samples of `in` with the taps of a kernel laid out newest-last
// (kernel[49] is tap 0).
std::vector<double> convolve(const std::vector<double>& kernel, const std::vector<double>& in) {
    std::vector<double> out(kBoostTaps, 0.0);
    for (std::size_t j = 0; j < out.size(); ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
            out[j] += kernel[static_cast<std::size_t>(kBoostTaps) - 1 - i] * in[j - i];
        }
    }
    return out;
}

TEST(BoostKernel, EqualResponsesGiveTheIdentityKernel) {
    const auto r = stepResponse(200, 4.0, 1e-10);
    const auto kernel = frequencyBoostKernel(r, r);
    ASSERT_EQ(kernel.size(), 100u);
    for (std::size_t i = 0; i < kernel.size(); ++i) {
        EXPECT_NEAR(kernel[i], i == 49 ? 1.0 : 0.0, 1e-12) << i;
    }
}

TEST(BoostKernel, TurnsTheSlowResponseIntoTheFastOne) {
    // The present gain's response is slower and larger than that of gain 0.
    const auto slow = stepResponse(200, 6.0, 5e-10);
    const auto fast = stepResponse(200, 1.5, 1e-10);
    const auto kernel = frequencyBoostKernel(slow, fast);
    ASSERT_EQ(kernel.size(), 100u);
    for (std::size_t i = 50; i < 100; ++i) {
        EXPECT_EQ(kernel[i], 0.0);
    }
    // Over the kernel's span the filtered slow response is the fast one.
    const auto boosted = convolve(kernel, slow);
    for (std::size_t j = 0; j < 50; ++j) {
        EXPECT_NEAR(boosted[j], fast[j], 1e-9 * fast[j]) << j;
    }
}

struct KernelRefusal {
    const char* name;
    std::size_t n;
    double first;
};

const KernelRefusal kRefusals[] = {
    {"responses_shorter_than_the_taps", 49, 1.0},
    {"first_sample_zero", 200, 0.0},
    {"first_sample_not_a_number", 200, std::numeric_limits<double>::quiet_NaN()},
    {"taps_overflow", 200, 1e-300},
};

class BoostKernelRefusal : public ::testing::TestWithParam<KernelRefusal> {};

TEST_P(BoostKernelRefusal, ThrowsInternalRatherThanTapsThatAreNotFinite) {
    const KernelRefusal& c = GetParam();
    std::vector<double> from(c.n, 1.0);
    std::vector<double> to(c.n, 1e300);
    from[0] = c.first;
    try {
        (void)frequencyBoostKernel(from, to);
        FAIL() << "accepted";
    } catch (VELMORA_ERRNUM e) {
        EXPECT_EQ(e, VELMORA_ERR_INTERNAL);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoostKernelRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace OrvanecAPI
