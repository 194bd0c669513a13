// The compensation optimiser: one channel's leak and capacitance register settings from the
// responses to one voltage step, measured with every compensation at zero, with a first leak
// estimate, and with each capacitance register at full scale.
//
// It is a pure function over vectors: no device, no lock, no thread. Its random choices come
// from a generator seeded afresh on every call (CompRandom), so the same responses always give
// the same settings, on every thread and platform.
#pragma once

#include <cstdint>
#include <vector>

namespace OrvanecAPI {

// The generator of the optimiser's random choices: the linear congruential sequence of the
// classic C runtime (x := x * 214013 + 2531011, drawn as bits 16-30 of x, 0 .. 32767), seeded
// with 1. A new generator per call keeps the search repeatable.
class CompRandom {
public:
    explicit CompRandom(std::uint32_t seed = 1) : state_(seed) {}
    int next() {
        state_ = state_ * 214013u + 2531011u;
        return static_cast<int>((state_ >> 16) & 0x7FFFu);
    }

private:
    std::uint32_t state_;
};

// A stretch of the residual of one sign: the sample of its extreme, the extreme, and the
// weighted sum of the absolute residual over the stretch.
struct CompLobe {
    int index = 0;
    double peak = 0.0;
    double area = 0.0;
};

// Larger area first.
bool compareScoreDescending(const CompLobe& a, const CompLobe& b);

// Shortest response the optimiser accepts: its steady window (the last quarter less two
// samples) must hold at least one sample.
inline constexpr int kCompMinimumResponse = 12;

// Chooses the settings of one channel.
// - response (n samples, ADC counts, baseline removed): the base response; on return the
//   predicted residual of the chosen settings (the capacitance fractions truncated to the
//   register's 1/255 grid), which the artifact capture can take as its template source.
// - leakResponse: the response with leakFraction (0 .. 1) of the leak range applied, or empty
//   when no leak is set. leakLimit bounds the leak fraction chosen.
// - registerResponses: one row of n samples per capacitance register at full scale, in the
//   order of the caller's register list; turned in place into each register's effect.
// - unitScale divides the register effects (1.0 from the device procedure); tuning biases the
//   search between under- (tuning < 0) and over-compensation (tuning > 0) and lowers the leak
//   estimate by tuning / 255.
// - leakPercent: the leak setting, percent of its range (0 when no leak response is given, the
//   two steady levels are equal, or leakFraction is not above 0). capacitancePercent: one
//   setting per register row, percent of its range, each within 0 .. 100.
// channel, stepAmplitude, channelScale, reserved and responseLength are carried for the
// caller's bookkeeping and not read; unused is set to 0.
// Refusals (VELMORA_ERR_INTERNAL after a location line): a response shorter than
// kCompMinimumResponse, a leak response or register row of another length than the response,
// a sample that is not a finite number, unitScale 0 or not finite. Nothing is changed then.
void autoCompensateStep(int channel, double stepAmplitude, double channelScale,
                        std::vector<double>& response, const std::vector<double>& leakResponse,
                        double leakFraction, double leakLimit, int reserved,
                        std::vector<std::vector<double>>& registerResponses, double unitScale,
                        int responseLength, double tuning, double& leakPercent, double& unused,
                        std::vector<double>& capacitancePercent);

} // namespace OrvanecAPI
