// The control functions of the injected calibration faults (fpsim.h).
#include <cmath>
#include <memory>
#include <mutex>

#include "fpsim.h"
#include "registry.h"

using fpsim::Module;
using fpsim::Registry;

namespace {

using fpsim::withModule;

// A host channel of the module, or 0x8000 for every channel (stored as -1).
bool channelKey(const Module& m, int channel, int* key) {
    // The 0x8000 test comes before the range check, which would refuse it on a module with fewer
    // channels.
    if (channel == 0x8000) {
        *key = -1;
        return true;
    }
    *key = channel;
    // A refused channel has already been written to key, so callers return before they use it.
    return channel >= 0 && channel < m.channelCount();
}

} // namespace

extern "C" {

int fpsim_set_gain_error(const char* serial, int channel, double fraction) {
    // gainFactor adds 1 to the fraction, so -0.5 gives a factor of 0.5, while -1 would give 0 and
    // anything lower a negative factor.
    if (!std::isfinite(fraction) || fraction <= -1.0)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        int key = 0;
        if (!channelKey(m, channel, &key))
            return FPSIM_E_INVALID_ARGUMENT;
        m.calibrationFaults.setGainError(key, fraction);
        return FPSIM_OK;
    });
}

int fpsim_set_adc_offset(const char* serial, int channel, double feedback_ohms, int counts) {
    // Negated so that NaN is refused too; as part of a map key it would break the ordering of
    // adcOffset_.
    if (!(feedback_ohms > 0.0))
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        int key = 0;
        if (!channelKey(m, channel, &key))
            return FPSIM_E_INVALID_ARGUMENT;
        m.calibrationFaults.setAdcOffset(key, feedback_ohms, counts);
        return FPSIM_OK;
    });
}

int fpsim_set_model_resistor(const char* serial, double ohms) {
    // Zero is accepted: modelResistorCode then returns nothing, which turns the resistor off
    // again.
    if (!(ohms >= 0.0) || !std::isfinite(ohms))
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        m.calibrationFaults.setModelOhms(ohms);
        return FPSIM_OK;
    });
}

int fpsim_set_icmd_offset(const char* serial, int channel, double trim_zero,
                          double counts_per_unit) {
    if (!std::isfinite(trim_zero) || !std::isfinite(counts_per_unit))
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        // 0x8000 is refused here because icmdCounts looks up the exact channel and has no entry
        // for every channel.
        if (channel < 0 || channel >= m.channelCount())
            return FPSIM_E_INVALID_ARGUMENT;
        m.calibrationFaults.setIcmdOffset(channel, trim_zero, counts_per_unit);
        return FPSIM_OK;
    });
}

} // extern "C"
