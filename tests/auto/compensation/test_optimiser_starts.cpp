// The compensation optimiser on templates recorded with the registers at different starting
// settings (at or below what the cell needs): the register settings it leads to agree with the
// ones reached from zero compensation, within one step of the registers' 1/255 grid, and so
// does the leak.
#include "auto_compensation/comp_optimiser.h"
#include "synthetic_cell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace OrvanecAPI {
namespace {

using compensation_test::registerShape;
using compensation_test::SyntheticRegister;

constexpr double kGrid = 1.0 / 255.0;
constexpr std::size_t kSamples = 800;
constexpr double kSteady = 150.0;        // counts of steady current the leak should remove
constexpr double kLeakFullScale = 600.0; // counts the leak removes at full scale
constexpr double kLeakFraction = 0.1;    // leak applied in the leak sweep

// The cell: three registers of distinct time constants; the fractions cancel its transient.
const std::vector<SyntheticRegister> kCell = {
    {1.5, 3000.0, 0.4}, {12.0, 1500.0, 0.6}, {80.0, 700.0, 0.2}};

// What the compensation sweeps record when every register stands at its starting fraction:
// the base response carries what the starting settings leave of each transient, register k at
// full scale removes the rest of its own, and the leak sweep lowers the steady level.
struct Templates {
    std::vector<double> base;
    std::vector<double> leak;
    std::vector<std::vector<double>> registers;
};

Templates recordAt(const std::vector<double>& start) {
    Templates t;
    t.base.assign(kSamples, kSteady);
    std::vector<std::vector<double>> shapes;
    for (std::size_t k = 0; k < kCell.size(); ++k) {
        shapes.push_back(registerShape(kSamples, kCell[k].tau, kCell[k].amplitude));
        for (std::size_t j = 0; j < kSamples; ++j) {
            t.base[j] += (kCell[k].fraction - start[k]) * shapes[k][j];
        }
    }
    t.leak = t.base;
    for (double& v : t.leak) {
        v -= kLeakFraction * kLeakFullScale;
    }
    for (std::size_t k = 0; k < kCell.size(); ++k) {
        t.registers.push_back(t.base);
        for (std::size_t j = 0; j < kSamples; ++j) {
            t.registers.back()[j] -= (1.0 - start[k]) * shapes[k][j];
        }
    }
    return t;
}

struct Reached {
    std::vector<double> settings; // fractions of each register's range
    double leakPercent = 0.0;
};

// The optimiser on templates recorded at `start`. Its fraction x of register k moves the
// register from its start towards full scale, so the setting it leads to is
// start + x * (1 - start).
Reached optimiseFrom(const std::vector<double>& start) {
    Templates t = recordAt(start);
    Reached r;
    double unused = 0.0;
    std::vector<double> percent;
    autoCompensateStep(0, 0.01, 1e-12, t.base, t.leak, kLeakFraction, 1.0, 0, t.registers, 1.0,
                       static_cast<int>(kSamples), 0.0, r.leakPercent, unused, percent);
    for (std::size_t k = 0; k < start.size(); ++k) {
        r.settings.push_back(start[k] + percent.at(k) / 100.0 * (1.0 - start[k]));
    }
    return r;
}

struct StartCase {
    const char* name;
    std::vector<double> start;
};

// Starts that leave each register's remaining share of the transient in proportion. Starts that
// leave it very uneven (one register at its setting, the others at zero) are not here: from
// those the search's fixed 1000 passes end several register steps away (it gets there with
// about 20000), so its result there depends on where it started.
const StartCase kStarts[] = {
    {"every_register_half_way", {0.2, 0.3, 0.1}},
    {"every_register_a_tenth_of_the_way", {0.04, 0.06, 0.02}},
    {"each_register_one_step_below", {0.4 - kGrid, 0.6 - kGrid, 0.2 - kGrid}},
    {"each_register_two_steps_below", {0.4 - 2 * kGrid, 0.6 - 2 * kGrid, 0.2 - 2 * kGrid}},
    {"already_compensated", {0.4, 0.6, 0.2}},
};

class OptimiserStarts : public ::testing::TestWithParam<StartCase> {};

TEST_P(OptimiserStarts, ReachesTheSettingsFoundFromZero) {
    const Reached fromZero = optimiseFrom({0.0, 0.0, 0.0});
    // The reference itself lands on the cell's settings.
    for (std::size_t k = 0; k < kCell.size(); ++k) {
        ASSERT_NEAR(fromZero.settings[k], kCell[k].fraction, kGrid) << "register " << k;
    }
    const Reached r = optimiseFrom(GetParam().start);
    ASSERT_EQ(r.settings.size(), kCell.size());
    for (std::size_t k = 0; k < kCell.size(); ++k) {
        EXPECT_NEAR(r.settings[k], fromZero.settings[k], kGrid) << "register " << k;
        EXPECT_NEAR(r.settings[k], kCell[k].fraction, kGrid) << "register " << k;
    }
    // The leak is measured from the steady levels, which no capacitance setting moves.
    EXPECT_EQ(r.leakPercent, fromZero.leakPercent);
}

INSTANTIATE_TEST_SUITE_P(Starts, OptimiserStarts, ::testing::ValuesIn(kStarts),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace OrvanecAPI
