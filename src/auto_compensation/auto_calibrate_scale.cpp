// The scale calibration switch: which scales the channels use, the measured ones of the
// current user configuration or the nominal ones of their gains.
#include "auto_compensation/auto_frame.h"
#include "auto_compensation/auto_restore.h"
#include "auto_compensation/calibration_access.h"
#include "device/hardware.h"
#include "device/model_traits.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_calibrate_scale";

constexpr unsigned kLineEnableTables = 120;
constexpr unsigned kLineScaleStimulus = 130;
constexpr unsigned kLineShortSweep = 132;
constexpr unsigned kLineFlatResponse = 134;
constexpr unsigned kLineJoinedRun = 136;

// The resistance of the model input that turns the test step into a current (ohm).
constexpr double kModelOhms = 1.1e8;

// The test levels of a measured gain, by its feedback resistance.
struct TestLevels {
    double low;
    double high;
    double step;
    double seconds;
};
TestLevels levelsFor(double ohms) {
    if (ohms <= 1e9) {
        return {-0.04, 0.04, 0.08, 0.02};
    }
    if (ohms < 7e9) {
        return {-0.02, 0.02, 0.04, 0.1};
    }
    return {-0.01, 0.01, 0.02, 0.1};
}

// The samples taken from each end of a sweep of n: floor(n / 3) - 10. A sweep too short to
// give one is refused before its results are used.
int endWindow(int n) {
    const int w = n / 3 - 10;
    if (w < 1) {
        vmu::raise(kUnit, kLineShortSweep, "autoScale", VELMORA_ERR_INTERNAL);
    }
    return w;
}

// The sum over i < w of (r[last - i] - r[first + i]), each sample truncated toward zero.
std::int64_t endDifference(const std::vector<double>& r, std::size_t first, std::size_t last,
                           int w) {
    std::int64_t d = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(w); ++i) {
        d += static_cast<std::int64_t>(static_cast<std::int32_t>(r[last - i])) -
             static_cast<std::int64_t>(static_cast<std::int32_t>(r[first + i]));
    }
    return d;
}

void checkStimulus(const Hardware& hw, int stimulus) {
    if (stimulus < 0 || stimulus >= hw.hwProps.nstimuli) {
        vmu::raise(kUnit, kLineScaleStimulus, "autoScale", VELMORA_ERR_INVALID_STIMULUS);
    }
}

// A measured scale must be a finite number other than 0 (a channel whose two sweeps do not
// differ has none). The call then stores nothing.
void checkScale(double scale) {
    if (!std::isfinite(scale) || scale == 0.0) {
        vmu::raise(kUnit, kLineFlatResponse, "autoScale", VELMORA_ERR_INTERNAL);
    }
}

// The Lorimel's measurement compares the loopback input with the 10 mV its formula takes it to
// present for the 1 V command step. Its gains are fixed amplification factors, so a channel's
// scale can differ from the nominal scale of its gain only by the tolerance of its parts, a few
// per cent; a result more than a factor of 2 off measured some other signal (a loopback that
// does not present those 10 mV, a channel at a rail) and is refused like a flat one. The
// current amplifiers' measurement is not held to this: it runs through the head's model input,
// whose resistance sets the result, so it has no such bound.
void checkLoopbackScale(double scale, double nominal) {
    checkScale(scale);
    if (nominal > 0.0 && !(scale >= nominal / 2.0 && scale <= nominal * 2.0)) {
        vmu::raise(kUnit, kLineFlatResponse, "autoScale", VELMORA_ERR_INTERNAL);
    }
}

// The entries a calibration measured, stored together once every gain has been measured.
struct PendingEntry {
    int gain;
    int channel;
    double scale;
    double offset;
};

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

// ---- Channel settings guard -------------------------------------------------------------------

RestoreChannelSettingsOnDestruction::RestoreChannelSettingsOnDestruction(Hardware* hw, int stimulus)
    : hw_(hw), stimulus_(stimulus) {
    for (int c = 0; c < hw_->hwProps.nchans; ++c) {
        leak_.push_back(hw_->registers.leak->getValue(c));
        gain_.push_back(hw_->getGain(c));
        source_.push_back(hw_->getSource(c));
        int filter = 0;
        hw_->ChannelGetHPF(c, &filter);
        filter_.push_back(filter);
    }
}

RestoreChannelSettingsOnDestruction::~RestoreChannelSettingsOnDestruction() {
    try {
        restore();
    } catch (...) {
        // Dropped: see the declaration.
    }
}

void RestoreChannelSettingsOnDestruction::restore() {
    if (restored_) {
        return;
    }
    restored_ = true;
    bool failed = false;
    VELMORA_ERRNUM first = VELMORA_ERR_OK;
    for (int c : stimulusChannelsOf(*hw_, stimulus_)) {
        const auto i = static_cast<std::size_t>(c);
        if (i >= gain_.size()) {
            continue;
        }
        try {
            hw_->registers.leak->setValue(c, leak_[i]);
            hw_->getQueue(c)->setDigitalLeak(0.0);
            hw_->setGain(c, gain_[i], true);
            hw_->setSource(c, source_[i]);
            hw_->ChannelSetHPF(c, filter_[i]);
        } catch (VELMORA_ERRNUM code) {
            if (!failed) {
                first = code;
            }
            failed = true;
        }
    }
    if (failed) {
        throw first;
    }
}

// ---- Scale calibration ----------------------------------------------------------------------

void Hardware::autoScale(bool enable, int stimulus) {
    if (!enable) {
        autoScaleEnable(false);
        return;
    }
    if (modelTraits(identity.model).scaleCalibratedByGain) {
        autoScaleGain(true, stimulus);
        return;
    }
    checkStimulus(*this, stimulus);
    const ProcedureClaim claim(*this, "autoScale");
    const int uc = identity.userConfig;
    Grid<double, 2>& scaleTable = calibration.scaleTables.entry(uc);
    Grid<double, 2>& offsetTable = calibration.scaleOffsetTables.entry(uc);
    const std::vector<int> chans = stimulusChannelsOf(*this, stimulus);

    RestoreStimulusOnDestruction stimulusGuard(this, stimulus);
    RestoreChannelSettingsOnDestruction channelGuard(this, stimulus);
    for (int c : chans) {
        registers.leak->setValue(c, 0.0);
        AcquisitionChannel* channel = getQueue(c);
        channel->setDigitalLeak(0.0);
        channel->setDigitalLeak2(0.0);
    }
    // The stored tables are what a switch copies on another thread.
    const auto store = [this](Grid<double, 2>& table, int g, int c, double value) {
        const vmu::LockGuard lock(calibrationMutex);
        if (table.contains(g, c)) {
            table.at(g, c) = value;
        }
    };
    std::vector<PendingEntry> pending;
    for (int g = 0; g < hwProps.ngains; ++g) {
        const double ohms = static_cast<std::size_t>(g) < feedbackResistances.size()
                                ? feedbackResistances[static_cast<std::size_t>(g)]
                                : 0.0;
        if (ohms <= 1.01e8) {
            for (int c : chans) {
                pending.push_back({g, c, nominalScale(*this, g), 0.0});
            }
            continue;
        }
        const TestLevels t = levelsFor(ohms);
        setStimulusHold(t.low, stimulus);
        setVcmd(
            makeTestStimulus(*this, {{t.low, t.seconds}, {t.high, t.seconds}, {t.high, t.seconds}}),
            stimulus);
        const int n = sweepSampleCount(*this, stimulus);
        const int w = endWindow(n);
        std::vector<std::vector<double>> a(static_cast<std::size_t>(hwProps.nchans),
                                           std::vector<double>(static_cast<std::size_t>(n)));
        std::vector<std::vector<double>> b = a;
        std::vector<double> baselines(a.size(), 0.0);
        for (int c : chans) {
            registers.gain->setValue(c, g);
            setGain(c, g, true);
            setSource(c, 0);
        }
        const std::string name = "auto_scale_u" + std::to_string(uc) + "_g" + std::to_string(g);
        autoCompensateAcquire(*this, stimulus, 0, n, 0, &a, 1, 0, &baselines, nullptr,
                              name + "_A.vmr");
        for (int c : chans) {
            setSource(c, 2);
        }
        autoCompensateAcquire(*this, stimulus, 0, n, 0, &b, 1, 0, &baselines, nullptr,
                              name + "_B.vmr");
        const auto last = static_cast<std::size_t>(n - 1);
        for (int c : chans) {
            const auto i = static_cast<std::size_t>(c);
            const auto dA = static_cast<double>(endDifference(a[i], 0, last, w));
            const auto dB = static_cast<double>(endDifference(b[i], 0, last, w));
            const double scale = (t.step / kModelOhms) / ((dB - dA) / w);
            checkScale(scale);
            pending.push_back({g, c, scale, dA * scale / w / t.step});
        }
    }
    for (const PendingEntry& e : pending) {
        store(scaleTable, e.gain, e.channel, e.scale);
        store(offsetTable, e.gain, e.channel, e.offset);
    }
    autoScaleEnable(true);
    channelGuard.restore();
    stimulusGuard.restore();
}

void Hardware::autoScaleGain(bool enable, int stimulus) {
    if (!enable) {
        autoScaleEnable(false);
        return;
    }
    checkStimulus(*this, stimulus);
    const ProcedureClaim claim(*this, "autoScaleGain");
    // The measurement holds the front end's high-pass filter at its slowest corner (seconds to
    // settle): inside the caller's run the filter carries the run's level and every earlier
    // sweep into each sweep, and the scales come out low. Only an idle device measures them,
    // so the sweeps start runs of their own and never join one the caller starts meanwhile.
    const OwnRunSweeps ownRuns(*this);
    if (runForSweeps() == RunForSweeps::NotJoinable) {
        vmu::raise(kUnit, kLineJoinedRun, "autoScaleGain", VELMORA_ERR_DEVICE_CONTENTION);
    }
    const int uc = identity.userConfig;
    Grid<double, 2>& scaleTable = calibration.scaleTables.entry(uc);
    Grid<double, 2>& offsetTable = calibration.scaleOffsetTables.entry(uc);
    const std::vector<int> chans = stimulusChannelsOf(*this, stimulus);
    // The model's two stimuli both carry the test stimulus.
    const int pair = hwProps.nstimuli > 1 ? 2 : 1;

    RestoreStimulusOnDestruction stimulusGuard0(this, 0);
    std::unique_ptr<RestoreStimulusOnDestruction> stimulusGuard1;
    if (pair > 1) {
        stimulusGuard1 = std::make_unique<RestoreStimulusOnDestruction>(this, 1);
    }
    RestoreChannelSettingsOnDestruction channelGuard0(this, 0);
    std::unique_ptr<RestoreChannelSettingsOnDestruction> channelGuard1;
    if (pair > 1) {
        channelGuard1 = std::make_unique<RestoreChannelSettingsOnDestruction>(this, 1);
    }
    for (int c : chans) {
        registers.leak->setValue(c, 0.0);
        AcquisitionChannel* channel = getQueue(c);
        channel->setDigitalLeak(0.0);
        channel->setDigitalLeak2(0.0);
        ChannelSetHPF(c, 0);
    }
    std::vector<PendingEntry> pending;
    for (int g = 0; g < hwProps.ngains; ++g) {
        for (int s = 0; s < pair; ++s) {
            setStimulusHold(-0.5, s);
        }
        const Vcmd test = makeTestStimulus(*this, {{-0.5, 0.1}, {0.5, 0.2}});
        for (int s = 0; s < pair; ++s) {
            setVcmd(test, s);
        }
        const int n = sweepSampleCount(*this, 0);
        const int w = endWindow(n);
        std::vector<std::vector<double>> r(static_cast<std::size_t>(hwProps.nchans),
                                           std::vector<double>(static_cast<std::size_t>(n)));
        std::vector<double> baselines(r.size(), 0.0);
        for (int c : chans) {
            registers.gain->setValue(c, g);
            setGain(c, g, true);
            setSource(c, 1);
        }
        autoCompensateAcquire(*this, stimulus, 0, n, 0, &r, 1, 0, &baselines, nullptr,
                              "auto_scale_u" + std::to_string(uc) + "_g" + std::to_string(g) +
                                  "_A.vmr");
        for (int c : chans) {
            const auto i = static_cast<std::size_t>(c);
            // Five samples in from each end, away from the edges of the sweep.
            const auto d =
                static_cast<double>(endDifference(r[i], 5, static_cast<std::size_t>(n - 5), w));
            const double scale = 0.01 / (d / w);
            checkLoopbackScale(scale, nominalScale(*this, g));
            pending.push_back({g, c, scale, 0.0});
        }
    }
    {
        const vmu::LockGuard lock(calibrationMutex);
        for (const PendingEntry& e : pending) {
            if (scaleTable.contains(e.gain, e.channel)) {
                scaleTable.at(e.gain, e.channel) = e.scale;
            }
            if (offsetTable.contains(e.gain, e.channel)) {
                offsetTable.at(e.gain, e.channel) = 0.0;
            }
        }
    }
    autoScaleEnable(true);
    if (channelGuard1) {
        channelGuard1->restore();
    }
    channelGuard0.restore();
    if (stimulusGuard1) {
        stimulusGuard1->restore();
    }
    stimulusGuard0.restore();
}

void Hardware::autoScaleEnable(bool enable) {
    // The tables and every channel's gain again in one hold: a gain set on another thread
    // meanwhile waits, so no channel keeps the scale of a gain it no longer has and no gain is
    // written back as it was read before that thread changed it.
    const vmu::LockGuard lock(calibrationMutex);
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
            setGainLocked(c, getGain(c), true);
        }
    }
}

bool Hardware::autoScaleEnableGet() { return autoScaleEnabled; }

} // namespace OrvanecAPI
