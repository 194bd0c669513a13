#include "calibration_faults.h"

#include <cmath>

#include "fpsim.h"

namespace fpsim {

double CalibrationFaults::gainFactor(int channel) const {
    auto it = gainError.find(channel);
    if (it == gainError.end())
        it = gainError.find(-1);
    return it == gainError.end() ? 1.0 : 1.0 + it->second;
}

int CalibrationFaults::adcCounts(int channel, double feedbackOhms) const {
    auto it = adcOffset.find({channel, feedbackOhms});
    if (it == adcOffset.end())
        it = adcOffset.find({-1, feedbackOhms});
    return it == adcOffset.end() ? 0 : it->second;
}

std::optional<int> CalibrationFaults::modelResistorCode(const velmora_sim::FrontEnd& fe,
                                                        double command) const {
    if (modelOhms <= 0.0 || fe.source != velmora_sim::FrontEnd::Source::Model ||
        fe.voltageRecording)
        return std::nullopt;
    const double volts = command / modelOhms * fe.gain;
    return static_cast<int>(std::lround(volts / fe.converterFullScale * 32767.0));
}

int CalibrationFaults::icmdCounts(int channel, std::optional<double> trim) const {
    const auto it = icmdOffset.find(channel);
    if (it == icmdOffset.end() || !trim)
        return 0;
    return static_cast<int>(std::lround((*trim - it->second.first) * it->second.second));
}

std::optional<TrimRegister> icmdTrimRegister(int model) {
    // The Orvane Plus heads: "Icmd Adj" on I2C 0x33, -127 to 128 mV over the codes 0-255.
    if (model == 2)
        return TrimRegister{FPSIM_SPACE_I2C, 0x33, -127.0, 128.0};
    return std::nullopt;
}

} // namespace fpsim
