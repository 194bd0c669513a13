// Step responses of a synthetic cell for the optimiser: every compensation acts linearly, so the
// settings that cancel the transient and the leak are known exactly.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace compensation_test {

// The transient of one capacitance register at full scale, in ADC counts: an exponential of
// time constant tau (samples) seen through a first-order filter of time constant 1.2 samples, so
// that slower registers peak later, as they do behind the amplifier's filter.
inline std::vector<double> registerShape(std::size_t n, double tau, double amplitude) {
    constexpr double filterTau = 1.2;
    std::vector<double> s(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double t = static_cast<double>(j);
        s[j] =
            amplitude * (std::exp(-t / tau) - std::exp(-t / filterTau)) * tau / (tau - filterTau);
    }
    return s;
}

struct SyntheticRegister {
    double tau;       // samples
    double amplitude; // counts of its effect at full scale
    double fraction;  // the setting that cancels the cell's share of the transient, 0 .. 1
};

// The responses the device procedure would measure: base (no compensation), leak (leakFraction
// of the leak range applied; the range's full scale removes leakFullScale counts of steady
// current) and one row per register at full scale.
struct SyntheticResponses {
    std::vector<double> base;
    std::vector<double> leak;
    std::vector<std::vector<double>> registers;
};

inline SyntheticResponses syntheticResponses(std::size_t n,
                                             const std::vector<SyntheticRegister>& regs,
                                             double steady, double leakFullScale,
                                             double leakFraction) {
    SyntheticResponses r;
    r.base.assign(n, steady);
    std::vector<std::vector<double>> shapes;
    for (const auto& g : regs) {
        shapes.push_back(registerShape(n, g.tau, g.amplitude));
        for (std::size_t j = 0; j < n; ++j) {
            r.base[j] += g.fraction * shapes.back()[j];
        }
    }
    if (leakFraction > 0.0) {
        r.leak = r.base;
        for (double& v : r.leak) {
            v -= leakFraction * leakFullScale;
        }
    }
    for (const auto& s : shapes) {
        r.registers.push_back(r.base);
        for (std::size_t j = 0; j < n; ++j) {
            r.registers.back()[j] -= s[j];
        }
    }
    return r;
}

} // namespace compensation_test
