// The compensation optimiser on synthetic step responses whose cancelling settings are known.
#include "auto_compensation/comp_optimiser.h"
#include "synthetic_cell.h"
#include "velmoraamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace OrvanecAPI {
namespace {

using compensation_test::SyntheticRegister;
using compensation_test::syntheticResponses;

constexpr double kGrid = 1.0 / 255.0;

struct StepResult {
    double leakPercent = -1.0;
    double unused = -1.0;
    std::vector<double> capacitance;
    std::vector<double> residual;
};

StepResult runStep(compensation_test::SyntheticResponses r, double leakFraction, double leakLimit,
                   double tuning) {
    StepResult out;
    autoCompensateStep(0, 0.01, 1e-12, r.base, r.leak, leakFraction, leakLimit, 0, r.registers, 1.0,
                       static_cast<int>(r.base.size()), tuning, out.leakPercent, out.unused,
                       out.capacitance);
    out.residual = r.base;
    return out;
}

struct ConvergenceCase {
    const char* name;
    std::size_t n;
    std::vector<SyntheticRegister> registers;
    double steady;        // counts of steady current the leak should remove
    double leakFullScale; // counts removed by the leak at full scale
    double leakFraction;  // leak applied in the leak sweep (0: no leak sweep)
};

// Cells with different transients, register sets and leaks: the search starts from zero
// compensation every time and must land on each cell's own settings.
const ConvergenceCase kConvergence[] = {
    {"one_register_with_leak", 400, {{2.0, 3000.0, 0.4}}, 300.0, 1000.0, 0.1},
    {"two_registers_with_leak",
     400,
     {{2.0, 3000.0, 0.25}, {15.0, 1500.0, 0.6}},
     120.0,
     500.0,
     0.05},
    {"three_registers_no_leak",
     800,
     {{1.5, 3000.0, 0.4}, {12.0, 1500.0, 0.6}, {80.0, 700.0, 0.2}},
     0.0,
     0.0,
     0.0},
    {"one_register_unused", 400, {{2.0, 2500.0, 0.0}, {20.0, 900.0, 0.45}}, 50.0, 400.0, 0.2},
    {"template_of_4000_samples",
     4000,
     {{2.0, 3000.0, 0.33}, {25.0, 800.0, 0.8}},
     200.0,
     900.0,
     0.1},
};

class OptimiserConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(OptimiserConvergence, FindsTheCellsSettingsOnTheRegisterGrid) {
    const ConvergenceCase& c = GetParam();
    const auto r = syntheticResponses(c.n, c.registers, c.steady, c.leakFullScale, c.leakFraction);
    const StepResult s = runStep(r, c.leakFraction, 1.0, 0.0);

    ASSERT_EQ(s.capacitance.size(), c.registers.size());
    for (std::size_t k = 0; k < c.registers.size(); ++k) {
        EXPECT_NEAR(s.capacitance[k] / 100.0, c.registers[k].fraction, kGrid) << "register " << k;
    }
    // The leak fraction is the steady level over the leak's full scale, truncated to the grid.
    const double leak =
        c.leakFraction > 0.0 ? std::trunc(c.steady / c.leakFullScale * 255.0) / 255.0 : 0.0;
    EXPECT_NEAR(s.leakPercent, 100.0 * leak, 1e-9);
    EXPECT_EQ(s.unused, 0.0);

    // The predicted residual is small against the transient the settings cancelled.
    double before = 0.0;
    double after = 0.0;
    for (std::size_t j = 0; j < 3 * c.n / 4; ++j) {
        before += std::fabs(r.base[j] - r.base[c.n - 1]);
        after += std::fabs(s.residual[j]);
    }
    EXPECT_LT(after, before / 20.0);
}

INSTANTIATE_TEST_SUITE_P(Cells, OptimiserConvergence, ::testing::ValuesIn(kConvergence),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(Optimiser, RepeatsItsResultCallAfterCall) {
    const auto r =
        syntheticResponses(400, {{2.0, 3000.0, 0.25}, {15.0, 1500.0, 0.6}}, 120.0, 500.0, 0.05);
    const StepResult a = runStep(r, 0.05, 1.0, 0.3);
    const StepResult b = runStep(r, 0.05, 1.0, 0.3);
    EXPECT_EQ(a.capacitance, b.capacitance);
    EXPECT_EQ(a.residual, b.residual);
    EXPECT_EQ(a.leakPercent, b.leakPercent);
}

TEST(Optimiser, GeneratorFollowsTheClassicSequenceFromSeedOne) {
    CompRandom random;
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (const int e : expected) {
        EXPECT_EQ(random.next(), e);
    }
}

struct LeakCase {
    const char* name;
    double steady;
    double leakFraction;
    double leakLimit;
    double tuning;
    bool identicalLeakResponse;
    double expectedPercent;
};

// 0.302 of the range is 77.01 grid steps: truncated to 77, or to 76 once tuning 0.5 lowers it
// by half a step.
const LeakCase kLeak[] = {
    {"extrapolated_and_truncated", 302.0, 0.1, 1.0, 0.0, false, 100.0 * 77 / 255},
    {"tuning_lowers_the_estimate", 302.0, 0.1, 1.0, 0.5, false, 100.0 * 76 / 255},
    {"limited_before_truncation", 302.0, 0.1, 0.2, 0.0, false, 100.0 * 51 / 255},
    {"equal_steady_levels_give_no_leak", 302.0, 0.1, 1.0, 0.0, true, 0.0},
    {"sweep_without_leak_gives_no_leak", 302.0, 0.0, 1.0, 0.0, true, 0.0},
    {"negative_estimate_is_zero", -150.0, 0.1, 1.0, 0.0, false, 0.0},
    {"estimate_beyond_full_scale_is_one", 2500.0, 0.1, 1.0, 0.0, false, 100.0},
};

class OptimiserLeak : public ::testing::TestWithParam<LeakCase> {};

TEST_P(OptimiserLeak, SetsTheLeakFromTheSteadyLevels) {
    const LeakCase& c = GetParam();
    auto r = syntheticResponses(200, {{2.0, 3000.0, 0.5}}, c.steady, 1000.0, 0.1);
    if (c.identicalLeakResponse) {
        r.leak = r.base;
    }
    const StepResult s = runStep(r, c.leakFraction, c.leakLimit, c.tuning);
    EXPECT_NEAR(s.leakPercent, c.expectedPercent, 1e-9);
    EXPECT_TRUE(std::isfinite(s.capacitance.at(0)));
}

INSTANTIATE_TEST_SUITE_P(Cases, OptimiserLeak, ::testing::ValuesIn(kLeak),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(Optimiser, WithoutRegistersOnlyTheLeakIsSetAndTheResponseKeepsItsLevel) {
    auto r = syntheticResponses(200, {}, 300.0, 1000.0, 0.1);
    const StepResult s = runStep(r, 0.1, 1.0, 0.0);
    EXPECT_TRUE(s.capacitance.empty());
    EXPECT_NEAR(s.leakPercent, 100.0 * 76 / 255, 1e-9);
    // The response is as it would be with the chosen leak, not made relative to its level.
    EXPECT_NEAR(s.residual[150], 300.0 - 1000.0 * 76 / 255, 1e-9);
}

struct RefusalCase {
    const char* name;
    std::size_t n;
    int corrupt; // 0 none, 1 NaN in the base, 2 leak of other length, 3 register row of other
                 // length, 4 infinite register sample, 5 unit scale 0
};

const RefusalCase kRefusals[] = {
    {"response_too_short_for_the_steady_window", 11, 0},
    {"not_a_number_in_the_response", 200, 1},
    {"leak_response_of_another_length", 200, 2},
    {"register_row_of_another_length", 200, 3},
    {"infinite_register_sample", 200, 4},
    {"unit_scale_zero", 200, 5},
};

class OptimiserRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OptimiserRefusal, ThrowsInternalAndChangesNothing) {
    const RefusalCase& c = GetParam();
    auto r = syntheticResponses(c.n, {{2.0, 3000.0, 0.5}}, 100.0, 1000.0, 0.1);
    double unitScale = 1.0;
    switch (c.corrupt) {
    case 1: r.base[5] = std::numeric_limits<double>::quiet_NaN(); break;
    case 2: r.leak.pop_back(); break;
    case 3: r.registers[0].push_back(0.0); break;
    case 4: r.registers[0][3] = std::numeric_limits<double>::infinity(); break;
    case 5: unitScale = 0.0; break;
    default: break;
    }
    const auto before = r;
    double leak = -1.0;
    double unused = -1.0;
    std::vector<double> cap{7.0};
    try {
        autoCompensateStep(0, 0.01, 1e-12, r.base, r.leak, 0.1, 1.0, 0, r.registers, unitScale,
                           static_cast<int>(c.n), 0.0, leak, unused, cap);
        FAIL() << "accepted";
    } catch (VELMORA_ERRNUM e) {
        EXPECT_EQ(e, VELMORA_ERR_INTERNAL);
    }
    EXPECT_EQ(leak, -1.0);
    EXPECT_EQ(cap, std::vector<double>{7.0});
    for (std::size_t j = 0; j < r.base.size(); ++j) {
        if (std::isfinite(before.base[j])) {
            EXPECT_EQ(r.base[j], before.base[j]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OptimiserRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace OrvanecAPI
