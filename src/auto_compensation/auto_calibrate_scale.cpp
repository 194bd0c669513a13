// The scale calibration switch: which scales the channels use, the measured ones of the
// current user configuration or the nominal ones of their gains.
#include "auto_compensation/calibration_access.h"
#include "hardware.h"

#include <cmath>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_calibrate_scale";

constexpr unsigned kLineEnableTables = 120;
// The measuring half of the scale calibration, still a stand-in.
constexpr unsigned kLineMeasureScale = 302;

// Amperes per ADC count of a gain as its feedback resistance gives it: full scale 5 V over
// 32768 counts of a 16-bit sample, times 2 for every bit the device's samples have less. A
// gain without a positive feedback resistance has no nominal scale: 0, which the gain setting
// takes as "uncalibrated" and replaces by 1.
double nominalScale(const Hardware& hw, int gain) {
    double factor = 1.0;
    switch (hw.hwProps.bits_per_sample) {
    case 12: factor = 16.0; break;
    case 13: factor = 8.0; break;
    case 14: factor = 4.0; break;
    case 15: factor = 2.0; break;
    default: break;
    }
    const auto g = static_cast<std::size_t>(gain);
    const double ohms = g < hw.feedbackResistances.size() ? hw.feedbackResistances[g] : 0.0;
    if (!(ohms > 0.0 && std::isfinite(ohms))) {
        return 0.0;
    }
    return factor * 0.000152587890625 / ohms;
}

} // namespace

void Hardware::autoScale(bool enable, int) {
    if (!enable) {
        autoScaleEnable(false);
        return;
    }
    calibration_access::measurementNotWritten(kLineMeasureScale, "autoScale");
}

void Hardware::autoScaleEnable(bool enable) {
    const int uc = identity.userConfig;
    Grid<double, 2> scales = calibration_access::storedEntry(calibration.scaleTables, uc, kUnit,
                                                             kLineEnableTables, "autoScaleEnable");
    Grid<double, 2> scaleOffsets = calibration_access::storedEntry(
        calibration.scaleOffsetTables, uc, kUnit, kLineEnableTables, "autoScaleEnable");
    if (!enable) {
        for (int g = 0; g < scales.extent(0); ++g) {
            const double nominal = nominalScale(*this, g);
            for (int c = 0; c < scales.extent(1); ++c) {
                scales.at(g, c) = nominal;
            }
        }
        scaleOffsets.fill(0.0);
    }
    autoScaleEnabled = enable;
    calibration.scales = std::move(scales);
    calibration.scaleOffsets = std::move(scaleOffsets);
    // Every channel takes the scale of its present gain (nothing to take before the register
    // table is built).
    if (!registers.objects.empty()) {
        for (int c = 0; c < hwProps.nchans; ++c) {
            setGain(c, getGain(c), true);
        }
    }
}

bool Hardware::autoScaleEnableGet() { return autoScaleEnabled; }

} // namespace OrvanecAPI
