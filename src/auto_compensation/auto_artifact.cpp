// The capacitive artifact: its measurement as a per-channel template (ADC counts per volt of
// level change), which each channel subtracts after every change of its stimulus level, and the
// operations that read, replace, size and switch the template.
#include "auto_compensation/auto_frame.h"
#include "device/hardware.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_artifact";
constexpr unsigned kLineUpdateArguments = 44;
constexpr unsigned kLineUpdatePeriod = 51;
constexpr unsigned kLineUpdateSweep = 79;
constexpr unsigned kLineUpdateCaught = 107;
constexpr unsigned kLineHelperStep = 150;
constexpr unsigned kLineHelperValues = 152;
constexpr unsigned kLineEnableStimulus = 170;
constexpr unsigned kLineSetValues = 190;
constexpr unsigned kLineSetScale = 192;

// Pulses per sweep; samples of the ramp-in of the steady current.
constexpr int kPulses = 10;
constexpr int kRampSamples = 5;

void checkStimulus(Hardware& hw, int stimulus, unsigned line, const char* function) {
    if (stimulus < 0 || stimulus >= hw.hwProps.nstimuli) {
        vmu::raise(kUnit, line, function, VELMORA_ERR_INVALID_STIMULUS);
    }
}

int samplesOf(double seconds, double period) { return static_cast<int>(seconds / period + 0.5); }

// Whether a hold and a step of these durations (finite, above 0) give sample counts whose sum
// fits an int, the type every count and index of the measurement has.
bool countsFit(double tHold, double tStep, double period) {
    constexpr double kMost = std::numeric_limits<int>::max();
    return tHold / period + 0.5 < kMost && tStep / period + 0.5 < kMost &&
           tHold / period + tStep / period + 1.0 < kMost;
}

// The capture's test stimulus on a device and its windows, or the refusal of its arguments.
struct ArtifactPlan {
    Vcmd test;
    double period = 0.0;
    int holdSamples = 0;
    int pulseSamples = 0;
};

// Arguments that would give no template, or one that is not a number, are refused before
// the device is touched.
ArtifactPlan planArtifactUpdate(Hardware& hw, double vHold, double tHold, double vStep,
                                double tStep, int iterations, int stimulus) {
    checkStimulus(hw, stimulus, kLineUpdateArguments, "autoArtifactUpdate");
    const double period = hw.hwProps.sample_period_min / static_cast<double>(hw.downsampleFactor);
    if (!std::isfinite(vHold) || !std::isfinite(tHold) || !std::isfinite(vStep) ||
        !std::isfinite(tStep) || iterations < 1 || iterations > kMostProcedureIterations ||
        !(tHold > 0.0) || !(tStep > 0.0) ||
        (period > 0.0 && (!countsFit(tHold, tStep, period) || samplesOf(tStep, period) < 4 ||
                          samplesOf(tHold, period) < 1))) {
        vmu::raise(kUnit, kLineUpdateArguments, "autoArtifactUpdate",
                   VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }

    Vcmd test(&hw);
    test.add_step(1, vHold, tHold, 0, 0);
    for (int p = 0; p < kPulses - 1; ++p) {
        test.add_step(1, vHold + vStep, tStep, 0, 0);
        test.add_step(1, vHold, tHold, 0, 0);
    }
    test.add_step(1, vHold + vStep, tStep, 0, 0);
    refuseLevelsOutsideTheStimulus(test, "autoArtifactUpdate");
    // The windows of the sweeps are those of the hold and the pulse as the device plays them
    // (on its duration grid), so that every repeat is averaged in line with the others. A pulse
    // or hold that the grid makes too short is refused before the device is touched.
    int holdSamples = 0;
    int pulseSamples = 0;
    if (period > 0.0) {
        holdSamples = samplesOf(test.segment(0)->duration_at(0), period);
        pulseSamples = samplesOf(test.segment(1)->duration_at(0), period);
        if (pulseSamples < 4 || holdSamples < 1) {
            vmu::raise(kUnit, kLineUpdateArguments, "autoArtifactUpdate",
                       VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
    }
    return {test, period, holdSamples, pulseSamples};
}

} // namespace

void Hardware::checkAutoArtifactUpdate(double vHold, double tHold, double vStep, double tStep,
                                       int iterations, int stimulus) {
    (void)planArtifactUpdate(*this, vHold, tHold, vStep, tStep, iterations, stimulus);
}

VELMORA_ERRNUM Hardware::autoArtifactUpdate(double vHold, double tHold, double vStep, double tStep,
                                            int iterations, int stimulus) {
    const ArtifactPlan plan =
        planArtifactUpdate(*this, vHold, tHold, vStep, tStep, iterations, stimulus);
    const Vcmd& test = plan.test;
    const double period = plan.period;
    const int holdSamples = plan.holdSamples;
    const int pulseSamples = plan.pulseSamples;
    // Claimed once every argument, the levels included, is found playable: a refused argument
    // is refused as such also while another thread's procedure runs.
    const ProcedureClaim claim(*this, "autoArtifactUpdate");

    const std::vector<int> chans = stimulusChannelsOf(*this, stimulus);
    // The channels' subtraction switches, put back when the capture fails.
    std::vector<bool> wasEnabled;
    for (const int c : chans) {
        AcquisitionChannel* ch = getQueue(c);
        const vmu::LockGuard lock(ch->lock);
        wasEnabled.push_back(ch->artifactEnabled);
    }
    try {
        {
            RestoreStimulusOnDestruction guard(this, stimulus);
            setStimulusHold(vHold, stimulus);
            setVcmd(test, stimulus);

            if (!(period > 0.0)) {
                vmu::raise(kUnit, kLineUpdatePeriod, "autoArtifactUpdate", VELMORA_ERR_INTERNAL);
            }
            // A quarter of the hold.
            const int baselineWindow = holdSamples / 4;
            const int stride = holdSamples + pulseSamples;

            const auto nchans = static_cast<std::size_t>(std::max(hwProps.nchans, 0));
            std::vector<std::vector<double>> sums(nchans);
            std::vector<std::vector<double>> responses(nchans);
            for (const int c : chans) {
                sums[static_cast<std::size_t>(c)].assign(static_cast<std::size_t>(pulseSamples),
                                                         0.0);
                responses[static_cast<std::size_t>(c)].assign(
                    static_cast<std::size_t>(pulseSamples), 0.0);
                AcquisitionChannel* ch = getQueue(c);
                const vmu::LockGuard lock(ch->lock);
                ch->artifactEnabled = false;
            }
            for (int k = 0; k < iterations; ++k) {
                const int rc = autoCompensateAcquire(
                    *this, stimulus, holdSamples, pulseSamples, baselineWindow, &responses, kPulses,
                    stride, nullptr, nullptr, "auto_artifact_update_" + std::to_string(k) + ".vmr");
                if (rc != 0) {
                    vmu::raise(kUnit, kLineUpdateSweep, "autoArtifactUpdate",
                               static_cast<VELMORA_ERRNUM>(rc));
                }
                for (const int c : chans) {
                    auto& sum = sums[static_cast<std::size_t>(c)];
                    const auto& r = responses[static_cast<std::size_t>(c)];
                    for (std::size_t i = 0; i < sum.size(); ++i) {
                        sum[i] += r[i];
                    }
                }
            }
            for (const int c : chans) {
                for (double& v : sums[static_cast<std::size_t>(c)]) {
                    v /= static_cast<double>(iterations);
                }
            }
            autoArtifactUpdateHelper(&sums, pulseSamples, vStep, stimulus);
            guard.restore();
        }
        vcmds[static_cast<std::size_t>(stimulus)].release_ownership(true);
        return VELMORA_ERR_OK;
    } catch (...) {
        vmu::write_location_line(kUnit, kLineUpdateCaught, "autoArtifactUpdate");
        vcmds[static_cast<std::size_t>(stimulus)].release_ownership(true);
        // The templates are installed only by a capture that succeeds: the switches the
        // capture turned off for its sweeps go back as they were.
        for (std::size_t i = 0; i < chans.size(); ++i) {
            AcquisitionChannel* ch = getQueue(chans[i]);
            const vmu::LockGuard lock(ch->lock);
            ch->artifactEnabled = wasEnabled[i];
        }
        throw;
    }
}

void Hardware::autoArtifactUpdateHelper(std::vector<std::vector<double>>* responses,
                                        int pulseSamples, double vStep, int stimulus) {
    // A zero step would divide every template by zero: refused before any template changes.
    if (vStep == 0.0) {
        vmu::raise(kUnit, kLineHelperStep, "autoArtifactUpdateHelper",
                   VELMORA_ERR_INVALID_STIMULUS);
    }
    const std::vector<int> chans = stimulusChannelsOf(*this, stimulus);
    const auto n = static_cast<std::size_t>(std::max(pulseSamples, 0));
    // Every template is built and checked before the first is installed, so a failure leaves
    // all of them as they were.
    std::vector<std::vector<double>> templates;
    for (const int c : chans) {
        const auto cs = static_cast<std::size_t>(c);
        std::vector<double> t(n, 0.0);
        if (n >= 1) {
            if (responses == nullptr || cs >= responses->size() || (*responses)[cs].size() < n) {
                vmu::raise(kUnit, kLineHelperValues, "autoArtifactUpdateHelper",
                           VELMORA_ERR_INTERNAL);
            }
            const auto& r = (*responses)[cs];
            const std::size_t q = n / 4;
            double tail = 0.0;
            if (q > 0) {
                for (std::size_t i = n - q; i < n; ++i) {
                    tail += r[i];
                }
                tail /= static_cast<double>(q);
            }
            // The taper in doubles: any decay start, however large or odd, gives no integer
            // overflow.
            const double g = std::trunc(static_cast<double>(n) * artifactDecayStart);
            const double L = static_cast<double>(n) - g;
            for (std::size_t i = 0; i < n; ++i) {
                const double ramp =
                    i < static_cast<std::size_t>(kRampSamples) ? static_cast<double>(i) / 5.0 : 1.0;
                const double taper =
                    L < 1.0 ? 1.0 : std::min(1.0, 1.0 - (static_cast<double>(i) - g) / L);
                t[i] = (r[i] - tail * ramp) * taper / vStep;
                if (!std::isfinite(t[i])) {
                    vmu::raise(kUnit, kLineHelperValues, "autoArtifactUpdateHelper",
                               VELMORA_ERR_INTERNAL);
                }
            }
        }
        templates.push_back(std::move(t));
    }
    for (std::size_t i = 0; i < chans.size(); ++i) {
        AcquisitionChannel* ch = getQueue(chans[i]);
        const vmu::LockGuard lock(ch->lock);
        ch->artifact.swap(templates[i]);
        ch->artifactEnabled = true;
    }
}

void Hardware::autoArtifactEnable(bool enable, int stimulus) {
    checkStimulus(*this, stimulus, kLineEnableStimulus, "autoArtifactEnable");
    for (const int c : stimulusChannelsOf(*this, stimulus)) {
        AcquisitionChannel* ch = getQueue(c);
        const vmu::LockGuard lock(ch->lock);
        ch->artifactEnabled = enable;
    }
}

double Hardware::autoArtifactGetCapacitance(int channel) {
    return getQueue(channel)->autoArtifactGetCapacitance();
}

int Hardware::autoArtifactGetSize(int channel) { return getQueue(channel)->autoArtifactGetSize(); }

void Hardware::autoArtifactGet(int channel, double* artifact, int maximumSize, int* actualSize) {
    getQueue(channel)->autoArtifactGet(artifact, maximumSize, actualSize);
}

void Hardware::autoArtifactSet(int channel, const double* artifact, int size) {
    AcquisitionChannel* ch = getQueue(channel);
    // A value that is not a number, or a channel scale that would turn the values into
    // infinities, never reaches the template the sample path reads.
    if (artifact != nullptr) {
        double scale = 0.0;
        {
            const vmu::LockGuard lock(ch->lock);
            scale = ch->scale;
        }
        for (int i = 0; i < size; ++i) {
            if (!std::isfinite(artifact[i])) {
                vmu::raise(kUnit, kLineSetValues, "autoArtifactSet",
                           VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            }
            if (!std::isfinite(artifact[i] / scale)) {
                vmu::raise(kUnit, kLineSetScale, "autoArtifactSet", VELMORA_ERR_INTERNAL);
            }
        }
    }
    ch->autoArtifactSet(artifact, size);
}

} // namespace OrvanecAPI
