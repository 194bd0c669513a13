// The simulated cell's slow compensation in its tracking mode: its current follows the cell's own
// membrane time constant and scales with Cslow, so the compensation's effect is linear in the
// register, and Cm (Rm / (Rs + Rm))^2 cancels the membrane transient.
#include "cell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using velmora_sim::CellChannel;
using velmora_sim::CellParams;
using velmora_sim::FrontEnd;

// The current of the samples after a 10 mV step from 0 V, at 20 kHz.
std::vector<double> stepCurrents(const FrontEnd& fe) {
    CellParams p;
    p.pipetteCapacitance = 0.0;
    p.offset = 0.0;
    p.noiseRms = 0.0;
    CellChannel cell(p);
    for (int i = 0; i < 20; ++i) {
        cell.step(0.0, 5e-5, fe);
    }
    std::vector<double> out;
    for (int i = 0; i < 60; ++i) {
        cell.step(0.01, 5e-5, fe);
        out.push_back(cell.lastCurrent());
    }
    return out;
}

TEST(CellSlowTracking, CancelsTheMembraneAndActsLinearly) {
    const CellParams p;
    const double k = p.membraneResistance / (p.seriesResistance + p.membraneResistance);
    const double steady = 0.01 / (p.seriesResistance + p.membraneResistance);
    FrontEnd fe;
    fe.slowTracksCell = true;

    fe.cslow = p.membraneCapacitance * k * k;
    for (const double i : stepCurrents(fe)) {
        EXPECT_NEAR(i, steady, 1e-6 * steady);
    }

    // Half the setting removes half of what the full setting removes, sample by sample.
    fe.cslow = 0.0;
    const auto none = stepCurrents(fe);
    fe.cslow = 40e-12;
    const auto full = stepCurrents(fe);
    fe.cslow = 20e-12;
    const auto half = stepCurrents(fe);
    for (std::size_t j = 0; j < none.size(); ++j) {
        EXPECT_NEAR(half[j], (none[j] + full[j]) / 2.0, 1e-9 * std::fabs(none[0]));
    }
    EXPECT_GT(none[0] - full[0], 0.5 * none[0]);

    // Without the tracking mode the slow compensation needs its series resistance to act.
    fe.slowTracksCell = false;
    EXPECT_EQ(stepCurrents(fe), none) << "a slow setting without Rs_comp acts on nothing";
}

} // namespace
