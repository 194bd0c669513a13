#include "cell.h"

#include <algorithm>
#include <cmath>

namespace velmora_sim {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

CellParams modelCell() {
    CellParams p;
    p.seriesResistance = 10e6;
    p.membraneCapacitance = 33e-12;
    p.membraneResistance = 500e6;
    p.pipetteCapacitance = 0.0;
    p.offset = 0.0;
    p.noiseRms = 0.0;
    return p;
}

CellChannel::CellChannel(const CellParams& params) : params_(params), rng_(params.seed) {}

void CellChannel::setParams(const CellParams& params) {
    params_ = params;
    rng_.seed(params.seed);
    noise_.reset();
    started_ = false;
}

int16_t CellChannel::step(double command, double dt, const FrontEnd& fe) {
    const double rs =
        std::max(params_.seriesResistance * (1.0 - std::clamp(fe.rsCorrection, 0.0, 0.95)), 1.0);
    const double rm = std::max(params_.membraneResistance, 1.0);
    const double cm = std::max(params_.membraneCapacitance, 1e-18);
    const double vp = command + params_.offset - fe.offsetCorrection;

    if (!started_) {
        // Settled at the first command: no transient from an arbitrary initial state.
        vp_ = vp;
        vm_ = vp * rm / (rs + rm);
        vslow_ = vp;
        for (double& f : filter_)
            f = 0.0;
        highPassStarted_ = false;
        started_ = true;
    }

    // Pipette capacitance charges within the step, less what fast compensation supplies; spread
    // over the sample, it is the mean current of the interval.
    const double dvp = vp - vp_;
    const double pipetteCurrent = (params_.pipetteCapacitance - fe.cfast) * dvp / dt;

    // Membrane node: exact response to vp held over dt.
    const double vInf = vp * rm / (rs + rm);
    const double tau = cm * rs * rm / (rs + rm);
    vm_ = vInf + (vm_ - vInf) * std::exp(-dt / tau);
    const double cellCurrent = (vp - vm_) / rs;

    // Slow compensation: the current of its own RC model of the cell, subtracted.
    double slowCurrent = 0.0;
    if (fe.cslow > 0.0 && fe.slowTracksCell) {
        vslow_ = vp + (vslow_ - vp) * std::exp(-dt / tau);
        slowCurrent = (vp - vslow_) * fe.cslow / tau;
    } else if (fe.cslow > 0.0 && fe.rsComp > 0.0) {
        const double tauComp = fe.cslow * fe.rsComp;
        vslow_ = vp + (vslow_ - vp) * std::exp(-dt / tauComp);
        slowCurrent = (vp - vslow_) / fe.rsComp;
    } else {
        vslow_ = vp;
    }

    vp_ = vp;
    const double noise = params_.noiseRms * noise_(rng_);
    double current =
        cellCurrent + pipetteCurrent - slowCurrent - fe.leakConductance * command + noise;
    lastCurrent_ = current;

    double volts = 0.0;
    switch (fe.source) {
    case FrontEnd::Source::Head:
    case FrontEnd::Source::Model:
        // A voltage recorder sees the membrane through the access resistance, with the noise
        // current's drop across it.
        volts = fe.voltageRecording ? (vm_ + noise * rs) * fe.gain : current * fe.gain;
        break;
    case FrontEnd::Source::None: volts = 0.0; break;
    case FrontEnd::Source::Loopback: volts = command * (fe.voltageRecording ? fe.gain : 1.0); break;
    }

    if (fe.highPassHz > 0.0) {
        // One pole; settled at the level of its first sample.
        if (!highPassStarted_) {
            highPass_ = volts;
            highPassStarted_ = true;
        }
        highPass_ += (1.0 - std::exp(-2.0 * kPi * fe.highPassHz * dt)) * (volts - highPass_);
        volts -= highPass_;
    }

    if (fe.filterHz > 0.0) {
        // Four real poles at 1.5 x the corner: close to a four-pole Bessel's step response.
        const double a = 1.0 - std::exp(-2.0 * kPi * fe.filterHz * 1.5 * dt);
        double x = volts;
        for (double& f : filter_) {
            f += a * (x - f);
            x = f;
        }
        volts = x;
    }

    const double code = std::round(volts / fe.converterFullScale * 32767.0);
    return static_cast<int16_t>(std::clamp(code, -32768.0, 32767.0));
}

} // namespace velmora_sim
