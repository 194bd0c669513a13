/*
 * Applies a first-order low-pass to converter codes, with a corner looked up by channel and
 * feedback resistance, and exports the C call that sets those corners. The module takes corner and
 * coefficient once per lane and then runs filter on each sample.
 */
#include "head_bandwidth.h"

#include <cmath>
#include <vector>

#include "fpsim.h"
#include "registry.h"

namespace fpsim {

namespace {
constexpr double kPi = 3.14159265358979323846;
// Relative to b, so 500 MOhm matches within 500 Ohm.
bool sameResistance(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::fabs(b); }
} // namespace

void HeadBandwidth::setCorner(int channel, double feedbackOhms, double hz) {
    std::erase_if(corners_, [&](const Corner& c) {
        return c.channel == channel && sameResistance(feedbackOhms, c.feedbackOhms);
    });
    // The old entry is already gone, so a corner of 0 needs no entry.
    if (hz > 0.0)
        corners_.push_back({channel, feedbackOhms, hz});
    ++generation_;
}

double HeadBandwidth::cornerOf(int channel, double feedbackOhms) const {
    double every = 0.0;
    for (const Corner& c : corners_) {
        if (!sameResistance(feedbackOhms, c.feedbackOhms))
            continue;
        if (c.channel == channel)
            return c.hz;
        // Only remembered: the channel's own corner may follow in the list and wins.
        if (c.channel == -1)
            every = c.hz;
    }
    return every;
}

double HeadBandwidth::coefficient(double hz, double dt) {
    // 1000 Hz at 50 us gives 1 - exp(-0.314) = 0.27.
    return hz > 0.0 ? 1.0 - std::exp(-2.0 * kPi * hz * dt) : 0.0;
}

int HeadBandwidth::filter(Pole& pole, double hz, double coefficient, int code) {
    if (!pole.settled || hz <= 0.0) {
        pole.settled = true;
        pole.level = static_cast<double>(code);
        return code;
    }
    // The level stays unrounded, so steps below half a code still add up.
    pole.level += coefficient * (static_cast<double>(code) - pole.level);
    return static_cast<int>(std::lround(pole.level));
}

} // namespace fpsim

extern "C" int fpsim_set_head_bandwidth(const char* serial, int channel, double feedback_ohms,
                                        double hz) {
    // The negated comparisons refuse NaN too.
    if (!(feedback_ohms > 0.0) || !std::isfinite(feedback_ohms) || !(hz >= 0.0) ||
        !std::isfinite(hz))
        return FPSIM_E_INVALID_ARGUMENT;
    return fpsim::withModule(serial, [&](fpsim::Module& m) {
        if (channel != 0x8000 && (channel < 0 || channel >= m.channelCount()))
            return FPSIM_E_INVALID_ARGUMENT;
        m.headBandwidth.setCorner(channel == 0x8000 ? -1 : channel, feedback_ohms, hz);
        return FPSIM_OK;
    });
}
