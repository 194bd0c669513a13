// The ADC offset calibration of a device: the active offset table and the offset each channel
// subtracts from its samples, the single-entry reads and writes, the switch that loads or
// clears the active table, and the calibration entry points of the interface.
//
// The active table (calibration.adcOffsets) and the offset-adjust modes and coefficients are
// read by applyChannelOffsets on acquisition threads while the caller's thread may replace or
// edit them: both sides hold activeOffsetsMutex for the table access only, so that a reader
// never sees a table half replaced. The channel's offset itself is an atomic integer.
#include "auto_compensation/auto_frame.h"
#include "auto_compensation/auto_restore.h"
#include "auto_compensation/calibration_access.h"
#include "device/hardware.h"
#include "device/model_traits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_calibrate";

// Location lines of this file's refusals.
constexpr unsigned kLineGetOffsets = 542;
constexpr unsigned kLineSetOffsets = 543;
constexpr unsigned kLineSetOffsetsValue = 544;
constexpr unsigned kLineCalibrateGet = 545;
constexpr unsigned kLineCalibrateSet = 546;
constexpr unsigned kLineApplyTables = 547;
constexpr unsigned kLineMeasureStimulus = 440;
constexpr unsigned kLineMeasureFailed = 461;
constexpr unsigned kLineMeasureClipped = 462;

// Settling time before every measuring sweep, on top of a filter step's own.
constexpr std::int64_t kSettleMs = 250;

// The table indexes of a channel's present settings: its source and gain, and its high-pass
// setting on devices that have one (index 0 on every other device).
struct TableSite {
    int source;
    int gain;
    int filter;
};

TableSite siteOf(Hardware& hw, int channel) {
    return {hw.getSource(channel), hw.getGain(channel),
            hw.hwPropsEx01.supports_hpf ? hw.registers.hpf->getValue(channel) : 0};
}

// The offset of a channel in modes with a leak term: truncated toward zero and kept within
// the int range; a term that is not a number leaves the table's offset alone.
int adjustedOffset(double adjusted, int base) {
    if (std::isnan(adjusted)) {
        return base;
    }
    return static_cast<int>(std::clamp(std::trunc(adjusted),
                                       static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

// The feedback resistance of a gain for the conversions between counts and amperes; a gain
// outside the device's gains or without a positive resistance is refused.
double feedbackResistance(Hardware& hw, int gain, unsigned line, const char* function) {
    const bool known = gain >= 0 && gain < hw.hwProps.ngains &&
                       static_cast<std::size_t>(gain) < hw.feedbackResistances.size();
    const double ohms = known ? hw.feedbackResistances[static_cast<std::size_t>(gain)] : 0.0;
    if (!(ohms > 0.0 && std::isfinite(ohms))) {
        vmu::raise(kUnit, line, function, VELMORA_ERR_INVALID_CHOICE);
    }
    return ohms;
}

// The source and filter indexes of every channel, for the operations that take the gain as
// an argument.
std::vector<TableSite> sitesAtGain(Hardware& hw, int gain) {
    std::vector<TableSite> sites;
    for (int c = 0; c < hw.hwProps.nchans; ++c) {
        TableSite site = siteOf(hw, c);
        site.gain = gain;
        sites.push_back(site);
    }
    return sites;
}

// What the ADC offset calibration measures on a model in a user configuration: which source it
// selects and which table sources that fills, which filter value and which table filter
// indexes (with the filter's extra settling time), which stimuli carry the test stimulus, and
// whether one unused sweep runs before and after the measurement.
struct MeasurementPlan {
    struct SourceStep {
        int select;
        std::vector<int> targets;
    };
    struct FilterStep {
        int select;
        std::vector<int> targets;
        std::int64_t settleMs;
    };
    std::vector<SourceStep> sources;
    std::vector<FilterStep> filters;
    std::vector<int> silenced;
    bool dummySweeps = false;
};

MeasurementPlan planFor(const Hardware& hw, int stimulus) {
    MeasurementPlan plan;
    std::vector<int> allSources;
    for (int s = 0; s < hw.hwProps.nsources; ++s) {
        allSources.push_back(s);
    }
    plan.sources = {{0, allSources}};
    plan.filters = {{0, {0}, 0}};
    plan.silenced = {stimulus};
    const int uc = hw.identity.userConfig;
    switch (modelTraits(hw.identity.model).calibrationSwitching) {
    case CalibrationSwitching::Common: break;
    case CalibrationSwitching::OrvanePlus:
        if (uc == 1) {
            plan.sources = {{2, {0, 1, 2}}};
        }
        break;
    case CalibrationSwitching::Castra:
        if (uc == 1) {
            plan.sources = {{0, {0, 1, 2}}};
        }
        break;
    case CalibrationSwitching::Lorimel:
        plan.sources = {{0, {0}}, {1, {1}}};
        plan.filters = {{0, {0}, 0}, {3, {1, 2, 3}, 500}};
        plan.silenced = {0, 1};
        plan.dummySweeps = true;
        break;
    case CalibrationSwitching::Kovo:
        if (uc == 2 || uc == 3 || uc == 4) {
            plan.sources = {{1, {0, 1, 2}}};
        } else {
            plan.sources = {{0, {0, 1}}, {2, {2}}};
        }
        plan.dummySweeps = true;
        break;
    }
    return plan;
}

// The ADC offset of a channel's sweep of 0 V: the mean of its samples, rounded to the nearest
// count (halves away from zero). A sweep that reaches either end of the converter's range (an
// input driven to the rail, or a slot without a channel board, which reads a flat word at the
// lowest code) shows no offset: nothing, then.
std::optional<std::int32_t> measuredOffset(const Hardware& hw, const std::vector<double>& samples) {
    const int bits = hw.hwProps.bits_per_sample;
    const std::int64_t half = bits >= 2 && bits <= 16 ? std::int64_t{1} << (bits - 1) : 32768;
    std::int64_t sum = 0;
    for (const double v : samples) {
        const auto x = static_cast<std::int64_t>(v);
        if (x <= -half || x >= half - 1) {
            return std::nullopt;
        }
        sum += x;
    }
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count == 0) {
        return std::int32_t{0};
    }
    const std::int64_t rounding = count / 2;
    return static_cast<std::int32_t>((sum >= 0 ? sum + rounding : sum - rounding) / count);
}

} // namespace

// ---- Channel offsets --------------------------------------------------------------------------

void Hardware::applyChannelOffsets(int channel) {
    // Before the register table is built no setting names a table entry.
    if (registers.objects.empty()) {
        return;
    }
    int first = channel;
    int end = channel + 1;
    if (channel == kAllChannels) {
        first = 0;
        end = hwProps.nchans;
    }
    for (int c = first; c < end; ++c) {
        if (c < 0 || c >= hwProps.nchans || static_cast<std::size_t>(c) >= channels.size()) {
            continue;
        }
        const TableSite site = siteOf(*this, c);
        const auto index = static_cast<std::size_t>(c);
        int base = 0;
        int mode = 0;
        double coefficient = 0.0;
        {
            const vmu::LockGuard lock(activeOffsetsMutex);
            const Grid<std::int32_t, 4>& table = calibration.adcOffsets;
            if (table.contains(site.source, site.gain, site.filter, c)) {
                base = table.at(site.source, site.gain, site.filter, c);
            }
            mode = index < offsetAdjustModes.size() ? offsetAdjustModes[index] : 0;
            coefficient =
                index < offsetAdjustCoefficients.size() ? offsetAdjustCoefficients[index] : 0.0;
        }
        int value = base;
        if (mode == 2 || mode == 3) {
            value = adjustedOffset(getLeak(c) * coefficient * getJP(c) + base, base);
        }
        getQueue(c)->offset.store(value);
    }
}

// ---- The active table -------------------------------------------------------------------------

void Hardware::autoCalibrateApply(bool enable) {
    // The stored table is what the ADC offset calibration writes; the switch and every
    // channel's offset are one step for a gain set on another thread (see calibrationMutex).
    const vmu::LockGuard calibrationLock(calibrationMutex);
    Grid<std::int32_t, 4> active =
        calibration_access::storedEntry(calibration.adcOffsetTables, identity.userConfig, kUnit,
                                        kLineApplyTables, "autoCalibrateApply");
    if (!enable) {
        active.fill(0);
    }
    {
        const vmu::LockGuard lock(activeOffsetsMutex);
        autoCalibrateEnabled = enable;
        calibration.adcOffsets = std::move(active);
        offsetAdjustCoefficients.assign(static_cast<std::size_t>(std::max(hwProps.nchans, 0)), 0.0);
    }
    applyChannelOffsets(kAllChannels);
}

bool Hardware::autoCalibrateEnableGet() { return autoCalibrateEnabled; }

void Hardware::autoCalibrateGet(int channel, unsigned* value) {
    checkChannel(channel, false);
    if (value == nullptr) {
        vmu::raise(kUnit, kLineCalibrateGet, "autoCalibrateGet", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    const TableSite site = siteOf(*this, channel);
    const vmu::LockGuard lock(activeOffsetsMutex);
    const Grid<std::int32_t, 4>& table = calibration.adcOffsets;
    if (!table.contains(site.source, site.gain, site.filter, channel)) {
        vmu::raise(kUnit, kLineCalibrateGet, "autoCalibrateGet", VELMORA_ERR_INVALID_CHOICE);
    }
    *value = static_cast<unsigned>(table.at(site.source, site.gain, site.filter, channel));
}

void Hardware::autoCalibrateSet(int channel, int value) {
    checkChannel(channel, false);
    const TableSite site = siteOf(*this, channel);
    const vmu::LockGuard lock(activeOffsetsMutex);
    Grid<std::int32_t, 4>& table = calibration.adcOffsets;
    if (!table.contains(site.source, site.gain, site.filter, channel)) {
        vmu::raise(kUnit, kLineCalibrateSet, "autoCalibrateSet", VELMORA_ERR_INVALID_CHOICE);
    }
    table.at(site.source, site.gain, site.filter, channel) = value;
}

VELMORA_ERRNUM Hardware::getOffsets(int gain, double* offsets) {
    const double ohms = feedbackResistance(*this, gain, kLineGetOffsets, "getOffsets");
    if (offsets == nullptr) {
        vmu::raise(kUnit, kLineGetOffsets, "getOffsets", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    const std::vector<TableSite> sites = sitesAtGain(*this, gain);
    std::vector<double> amperes(sites.size());
    {
        const vmu::LockGuard lock(activeOffsetsMutex);
        const Grid<std::int32_t, 4>& table = calibration.adcOffsets;
        for (std::size_t c = 0; c < sites.size(); ++c) {
            const TableSite& s = sites[c];
            if (!table.contains(s.source, s.gain, s.filter, c)) {
                vmu::raise(kUnit, kLineGetOffsets, "getOffsets", VELMORA_ERR_INVALID_CHOICE);
            }
            amperes[c] = table.at(s.source, s.gain, s.filter, c) * 5.0 / 32768.0 / ohms;
        }
    }
    std::copy(amperes.begin(), amperes.end(), offsets);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::setOffsets(int gain, const double* offsets) {
    const double ohms = feedbackResistance(*this, gain, kLineSetOffsets, "setOffsets");
    if (offsets == nullptr) {
        vmu::raise(kUnit, kLineSetOffsets, "setOffsets", VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    const std::vector<TableSite> sites = sitesAtGain(*this, gain);
    std::vector<std::int32_t> counts(sites.size());
    for (std::size_t c = 0; c < sites.size(); ++c) {
        const double value = std::trunc(offsets[c] * ohms * 32768.0 / 5.0);
        if (!(value >= std::numeric_limits<std::int32_t>::min() &&
              value <= std::numeric_limits<std::int32_t>::max())) {
            vmu::raise(kUnit, kLineSetOffsetsValue, "setOffsets",
                       VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
        counts[c] = static_cast<std::int32_t>(value);
    }
    const vmu::LockGuard lock(activeOffsetsMutex);
    Grid<std::int32_t, 4>& table = calibration.adcOffsets;
    for (std::size_t c = 0; c < sites.size(); ++c) {
        const TableSite& s = sites[c];
        if (!table.contains(s.source, s.gain, s.filter, c)) {
            vmu::raise(kUnit, kLineSetOffsets, "setOffsets", VELMORA_ERR_INVALID_CHOICE);
        }
    }
    for (std::size_t c = 0; c < sites.size(); ++c) {
        const TableSite& s = sites[c];
        table.at(s.source, s.gain, s.filter, c) = counts[c];
    }
    return VELMORA_ERR_OK;
}

// ---- Entry points of the interface -----------------------------------------------------------

void Hardware::autoCalibrate(bool enable, int stimulus) {
    // Refused whole: neither measurement starts after the other was refused.
    std::optional<ProcedureClaim> claim;
    if (enable) {
        claim.emplace(*this, "autoCalibrate");
    }
    autoCalibrateADC(enable, stimulus);
    if (hwProps.supports_icmd) {
        autoOffsetIcmd(enable, stimulus);
    }
}

void Hardware::autoCalibrateEnable(bool enable) {
    autoCalibrateApply(enable);
    autoOffsetIcmdEnable(enable);
}

VELMORA_ERRNUM Hardware::calibrateAll() {
    // Refused before the first user configuration is selected.
    const ProcedureClaim claim(*this, "calibrateAll");
    const int current = identity.userConfig;
    const bool calibrateWasEnabled = autoCalibrateEnabled;
    const bool scaleWasEnabled = autoScaleEnabled;
    // Each switch rebuilds the tables that other calls on the device use: it runs alone.
    auto select = [this](int uc) {
        VELMORA_ERRNUM code = VELMORA_ERR_OK;
        runTableRebuild(*this, [&] { code = setUserConfig(uc); });
        return code;
    };
    try {
        for (int uc = 0; uc < hwProps.user_config_count; ++uc) {
            select(uc);
            autoCalibrateEnable(false);
            autoScaleEnable(false);
            autoCalibrate(true, 0);
            autoScale(true, 0);
        }
    } catch (...) {
        // Leave the device as the caller had it: its user configuration with its
        // calibration switches, which selecting the configuration re-applies.
        autoCalibrateEnabled = calibrateWasEnabled;
        autoScaleEnabled = scaleWasEnabled;
        try {
            select(current);
        } catch (...) {
            // The first failure is the one the caller needs to see.
        }
        throw;
    }
    return select(current);
}

void Hardware::autoCalibrateHook(bool, int) {}

void Hardware::autoCalibrateADC(bool enable, int stimulus) {
    // The Orvane Plus of hardware version 140 keeps its ADC offsets uncorrected in the user
    // configurations with a command-current offset.
    const int keptOffOn = modelTraits(identity.model).adcOffsetsKeptOffOnVersion;
    const bool keptOff = keptOffOn != 0 && identity.hwVersion == keptOffOn && hwProps.supports_icmd;
    if (!enable || keptOff) {
        autoCalibrateApply(false);
        return;
    }
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        vmu::raise(kUnit, kLineMeasureStimulus, "autoCalibrateADC", VELMORA_ERR_INVALID_STIMULUS);
    }
    const ProcedureClaim claim(*this, "autoCalibrateADC");
    const MeasurementPlan plan = planFor(*this, stimulus);
    const std::vector<int> chans = stimulusChannelsOf(*this, stimulus);
    SavedChannelSettings settings(*this, chans);
    std::vector<std::shared_ptr<RestoreStimulusOnDestruction>> guards;
    for (int s : plan.silenced) {
        if (s >= 0 && s < hwProps.nstimuli) {
            guards.push_back(std::make_shared<RestoreStimulusOnDestruction>(this, s));
        }
    }
    setStimulusHold(0.0, stimulus);
    {
        const Vcmd test = makeTestStimulus(*this, {{0.0, 0.03}, {0.0, 0.03}, {0.0, 0.03}});
        for (const auto& guard : guards) {
            setVcmd(test, guard->stimulus());
        }
    }
    const int n = sweepSampleCount(*this, stimulus);
    // Each channel's samples, kept whole so that a clipped sweep is seen.
    std::vector<std::vector<double>> samples(static_cast<std::size_t>(std::max(hwProps.nchans, 0)));
    for (int c : chans) {
        samples.at(static_cast<std::size_t>(c)).assign(static_cast<std::size_t>(n), 0.0);
    }
    const std::string uc = std::to_string(identity.userConfig);
    const auto sweepOnce = [&](const std::string& name) {
        autoCompensateAcquire(*this, stimulus, 0, n, 0, &samples, 1, 0, nullptr, nullptr, name);
    };

    Grid<std::int32_t, 4>& table = calibration.adcOffsetTables.entry(identity.userConfig);
    // A measurement refused for a channel it could not measure stores nothing of this call.
    // The stored table is read and written under calibrationMutex: a switch copies it.
    const Grid<std::int32_t, 4> stored = [&] {
        const vmu::LockGuard lock(calibrationMutex);
        return table;
    }();
    try {
        if (plan.dummySweeps) {
            sweepOnce("auto_calibrate_dummy_acq.vmr");
        }
        for (const auto& source : plan.sources) {
            for (int c : chans) {
                setSource(c, source.select);
            }
            for (const auto& filter : plan.filters) {
                for (int c : chans) {
                    ChannelSetHPF(c, filter.select);
                }
                for (int g = 0; g < hwProps.ngains; ++g) {
                    for (int c : chans) {
                        registers.gain->setValue(c, g);
                        setGain(c, g, true);
                    }
                    vmu::sleep_ms(filter.settleMs + kSettleMs);
                    sweepOnce("auto_calibrate_u" + uc + "_s" + std::to_string(source.select) +
                              "_h" + std::to_string(filter.select) + "_g" + std::to_string(g) +
                              ".vmr");
                    std::vector<std::int32_t> offsets;
                    for (int c : chans) {
                        const std::optional<std::int32_t> offset =
                            measuredOffset(*this, samples[static_cast<std::size_t>(c)]);
                        if (!offset) {
                            {
                                const vmu::LockGuard lock(calibrationMutex);
                                table = stored;
                            }
                            vmu::raise(kUnit, kLineMeasureClipped, "autoCalibrateADC",
                                       VELMORA_ERR_INTERNAL);
                        }
                        offsets.push_back(*offset);
                    }
                    // Table sources and filter indexes the configuration does not have are
                    // left out (a plan names fixed ones).
                    const vmu::LockGuard lock(calibrationMutex);
                    for (int s : source.targets) {
                        for (int h : filter.targets) {
                            for (std::size_t k = 0; k < chans.size(); ++k) {
                                if (table.contains(s, g, h, chans[k])) {
                                    table.at(s, g, h, chans[k]) = offsets[k];
                                }
                            }
                        }
                    }
                }
            }
        }
        settings.restore();
        autoCalibrateApply(true);
        if (plan.dummySweeps) {
            sweepOnce("auto_calibrate_dummy_acq.vmr");
        }
    } catch (...) {
        // Every setting the measurement changed goes back; the entries measured so far stay in
        // the stored table, and the active table is not reloaded.
        settings.restoreQuietly();
        vmu::write_location_line(kUnit, kLineMeasureFailed, "autoCalibrateADC");
        throw;
    }
    for (const auto& guard : guards) {
        guard->restore();
    }
}

} // namespace OrvanecAPI
