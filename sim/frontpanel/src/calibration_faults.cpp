/*
 * Keeps the injected calibration errors and turns them into a gain factor, added counts or a
 * converter code for a given channel. Each setter overwrites its entry and advances the shared
 * generation, so a user of derived values can tell that they are stale. The lookups change nothing
 * and give a neutral result when no entry fits.
 */
#include "calibration_faults.h"

#include <cmath>

#include "fpsim.h"

namespace fpsim {

void CalibrationFaults::setGainError(int channel, double fraction) {
    gainError_[channel] = fraction;
    ++generation_;
}

void CalibrationFaults::setAdcOffset(int channel, double feedbackOhms, int counts) {
    adcOffset_[{channel, feedbackOhms}] = counts;
    ++generation_;
}

void CalibrationFaults::setModelOhms(double ohms) {
    modelOhms_ = ohms;
    ++generation_;
}

void CalibrationFaults::setIcmdOffset(int channel, double trimZero, double countsPerUnit) {
    icmdOffset_[channel] = {trimZero, countsPerUnit};
    ++generation_;
}

double CalibrationFaults::gainFactor(int channel) const {
    // A channel's own entry wins over the one at -1: with 0.01 at -1 and 0 at channel 2, channel 2
    // gets 1.0 and the others 1.01.
    auto it = gainError_.find(channel);
    if (it == gainError_.end())
        it = gainError_.find(-1);
    return it == gainError_.end() ? 1.0 : 1.0 + it->second;
}

int CalibrationFaults::adcCounts(int channel, double feedbackOhms) const {
    // The resistance is compared exactly, so it must be the same double that was set.
    auto it = adcOffset_.find({channel, feedbackOhms});
    if (it == adcOffset_.end())
        it = adcOffset_.find({-1, feedbackOhms});
    return it == adcOffset_.end() ? 0 : it->second;
}

std::optional<int> CalibrationFaults::modelResistorCode(const velmora_sim::FrontEnd& fe,
                                                        double command) const {
    if (modelOhms_ <= 0.0 || fe.source != velmora_sim::FrontEnd::Source::Model ||
        fe.voltageRecording)
        return std::nullopt;
    const double volts = command / modelOhms_ * fe.gain;
    // A voltage of half the full scale gives 16383.5, which lround takes to 16384.
    return static_cast<int>(std::lround(volts / fe.converterFullScale * 32767.0));
}

int CalibrationFaults::icmdCounts(int channel, std::optional<double> trim) const {
    const auto it = icmdOffset_.find(channel);
    if (it == icmdOffset_.end() || !trim)
        return 0;
    // With a zero at 10 and 4 counts per unit, a trim of 12.5 gives 10 counts.
    return static_cast<int>(std::lround((*trim - it->second.first) * it->second.second));
}

std::optional<TrimRegister> icmdTrimRegister(int model) {
    // The Orvane Plus heads: "Icmd Adj" on I2C 0x33, -127 to 128 mV over the codes 0-255.
    if (model == 2)
        return TrimRegister{FPSIM_SPACE_I2C, 0x33, -127.0, 128.0};
    return std::nullopt;
}

} // namespace fpsim
