// The command-current offset: the analog trim register of the channels of a stimulus, and on
// the Kovo amplifier the stimulus DAC reference with its per-stimulus offset table.
#include "auto_compensation/auto_frame.h"
#include "auto_compensation/auto_restore.h"
#include "auto_compensation/calibration_access.h"
#include "device/hardware.h"
#include "device/model_traits.h"
#include "vmu/errnum.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_offset_icmd";

// Location lines of this file's refusals.
constexpr unsigned kLineIcmdUnsupported = 20;
constexpr unsigned kLineIcmdStimulus = 21;
constexpr unsigned kLineDigitalStimulus = 187;
constexpr unsigned kLineDigitalUnsupported = 189;
constexpr unsigned kLineApplyTables = 330;
constexpr unsigned kLineApplyReference = 331;
constexpr unsigned kLineIcmdFlat = 139;
constexpr unsigned kLineIcmdFailed = 141;
constexpr unsigned kLineDigitalFlat = 296;
constexpr unsigned kLineDigitalFailed = 298;

// The Kovo amplifier's stimulus DAC reference: amplifier register 64, mid-scale 2048.
constexpr int kDacReferenceAddress = 64;
constexpr int kDacReferenceMid = 2048;
constexpr const char16_t* kDacReferenceLabel = u"Stimulus DAC Reference";
// The test step of the digital trim, in DAC codes, and the samples each sweep keeps.
constexpr int kDacReferenceStep = 20;
constexpr int kDigitalSamples = 2000;
// The source selected on each measured channel, and the settling time before each sweep.
constexpr int kMeasureSource = 2;
constexpr std::int64_t kSettleMs = 2000;

bool hasIcmdTrim(Hardware& hw) {
    IRegisterDouble* trim = hw.registers.icmd_adj.get();
    return trim != nullptr && !trim->getHWReg()->isNop();
}

// A stimulus index must name one of the device's stimuli before it reaches a table or a
// channel set.
void checkStimulus(Hardware& hw, int stimulus, unsigned line, const char* function) {
    if (stimulus < 0 || stimulus >= hw.hwProps.nstimuli) {
        vmu::raise(kUnit, line, function, VELMORA_ERR_INVALID_STIMULUS);
    }
}

std::vector<int> channelsOf(Hardware& hw, int stimulus) { return stimulusChannelsOf(hw, stimulus); }

// The zero-crossing of the line through (0, ia) and (step, ib); a pair of equal means has
// none, and the measurement then fails without writing anything.
double zeroCrossing(double ia, double ib, double step, unsigned line, const char* function) {
    const double at = ia / (ia - ib) * step;
    if (!std::isfinite(at)) {
        vmu::raise(kUnit, line, function, VELMORA_ERR_INTERNAL);
    }
    return at;
}

// The test stimulus of both trims: a zero command of 0.1 s in three segments.
Vcmd zeroCommand(Hardware& hw) {
    return makeTestStimulus(hw, {{0.0, 0.03}, {0.0, 0.04}, {0.0, 0.03}});
}

// The DAC reference code for a stimulus DAC offset: mid-scale plus the offset, truncated
// toward zero. An offset that gives no int code is refused.
int dacReferenceCode(double offset) {
    const double code = std::trunc(kDacReferenceMid + offset);
    if (!(code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max())) {
        vmu::raise(kUnit, kLineApplyReference, "autoOffsetIcmdApply",
                   VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    return static_cast<int>(code);
}

} // namespace

void Hardware::autoOffsetIcmd(bool enable, int stimulus) {
    if (modelTraits(identity.model).digitalIcmdTrim) {
        autoOffsetIcmdDigital(enable, stimulus);
        return;
    }
    if (!hasIcmdTrim(*this) || !hwProps.supports_icmd) {
        vmu::raise(kUnit, kLineIcmdUnsupported, "autoOffsetIcmd", errnum::kErrNoIcmdTrim);
    }
    checkStimulus(*this, stimulus, kLineIcmdStimulus, "autoOffsetIcmd");
    // The Castra's trim is not measured: it is cleared like a disabled one.
    if (!enable || modelTraits(identity.model).icmdTrimCleared) {
        for (int c : channelsOf(*this, stimulus)) {
            registers.icmd_adj->setValue(c, 0.0);
        }
        return;
    }
    const ProcedureClaim claim(*this, "autoOffsetIcmd");

    const std::vector<int> chans = channelsOf(*this, stimulus);
    IRegisterDouble* trim = registers.icmd_adj.get();
    const double step = 5 * trim->getLsb();
    // Put back when the measurement fails: the trims and the channel settings.
    SavedRegisters savedTrims;
    for (int c : chans) {
        savedTrims.save(trim, c);
    }
    try {
        SavedChannelSettings settings(*this, chans);
        try {
            RestoreStimulusOnDestruction guard(this, stimulus);
            setStimulusHold(0.0, stimulus);
            setVcmd(zeroCommand(*this), stimulus);
            const int n = sweepSampleCount(*this, stimulus);
            std::vector<std::vector<double>> a(static_cast<std::size_t>(hwProps.nchans));
            std::vector<std::vector<double>> b(a.size());
            for (int c : chans) {
                a.at(static_cast<std::size_t>(c)).assign(static_cast<std::size_t>(n), 0.0);
                b.at(static_cast<std::size_t>(c)).assign(static_cast<std::size_t>(n), 0.0);
            }
            for (int c : chans) {
                setSource(c, kMeasureSource);
            }
            for (int c : chans) {
                trim->setValue(c, 0.0);
            }
            vmu::sleep_ms(kSettleMs);
            autoCompensateAcquire(*this, stimulus, 0, n, 0, &a, 1, 0, nullptr, nullptr,
                                  "auto_offset_icmd_A.vmr");
            for (int c : chans) {
                trim->setValue(c, step);
            }
            vmu::sleep_ms(kSettleMs);
            autoCompensateAcquire(*this, stimulus, 0, n, 0, &b, 1, 0, nullptr, nullptr,
                                  "auto_offset_icmd_B.vmr");
            std::vector<double> nulled;
            for (int c : chans) {
                const auto i = static_cast<std::size_t>(c);
                nulled.push_back(zeroCrossing(windowed_average(a[i].data(), n),
                                              windowed_average(b[i].data(), n), step, kLineIcmdFlat,
                                              "autoOffsetIcmd"));
            }
            for (std::size_t k = 0; k < chans.size(); ++k) {
                trim->setValue(chans[k], nulled[k]);
            }
            settings.restore();
            guard.restore();
        } catch (...) {
            savedTrims.restoreQuietly();
            settings.restoreQuietly();
            throw;
        }
    } catch (...) {
        vmu::write_location_line(kUnit, kLineIcmdFailed, "autoOffsetIcmd");
        throw;
    }
}

void Hardware::autoOffsetIcmdEnable(bool) {}

void Hardware::autoOffsetIcmdDigital(bool enable, int stimulus) {
    checkStimulus(*this, stimulus, kLineDigitalStimulus, "autoOffsetIcmdDigital");
    std::optional<ProcedureClaim> claim;
    if (enable && hwProps.supports_icmd) {
        claim.emplace(*this, "autoOffsetIcmdDigital");
    }
    if (calibration.stimulusDacOffsets.contains(stimulus)) {
        calibration.stimulusDacOffsets.at(stimulus) = 0.0;
    }
    if (!enable) {
        autoOffsetIcmdApply(false);
        return;
    }
    if (!hwProps.supports_icmd) {
        return;
    }
    if (!hasIcmdTrim(*this) && !modelTraits(identity.model).digitalIcmdTrim) {
        vmu::raise(kUnit, kLineDigitalUnsupported, "autoOffsetIcmdDigital",
                   errnum::kErrNoDigitalTrim);
    }

    const std::vector<int> chans = channelsOf(*this, stimulus);
    try {
        SavedChannelSettings settings(*this, chans);
        try {
            std::vector<std::vector<double>> a(static_cast<std::size_t>(hwProps.nchans));
            std::vector<std::vector<double>> b(a.size());
            for (int c : chans) {
                a.at(static_cast<std::size_t>(c)).assign(kDigitalSamples, 0.0);
                b.at(static_cast<std::size_t>(c)).assign(kDigitalSamples, 0.0);
            }
            // The model source: in the configurations that offer two sources (the model
            // switched in beside the head) the second one.
            const int source = std::min(kMeasureSource, hwProps.nsources - 1);
            for (int c : chans) {
                setSource(c, source);
            }
            RestoreStimulusOnDestruction guard(this, stimulus);
            setStimulusHold(0.0, stimulus);
            setVcmd(zeroCommand(*this), stimulus);
            sendAmpReg(kDacReferenceAddress, kDacReferenceMid, kDacReferenceLabel);
            vmu::sleep_ms(kSettleMs);
            autoCompensateAcquire(*this, stimulus, 0, kDigitalSamples, 0, &a, 1, 0, nullptr,
                                  nullptr, "auto_offset_icmd_A.vmr");
            sendAmpReg(kDacReferenceAddress, kDacReferenceMid + kDacReferenceStep,
                       kDacReferenceLabel);
            vmu::sleep_ms(kSettleMs);
            autoCompensateAcquire(*this, stimulus, 0, kDigitalSamples, 0, &b, 1, 0, nullptr,
                                  nullptr, "auto_offset_icmd_B.vmr");
            // Every channel of the stimulus writes the stimulus's one entry: the highest
            // channel's value is the one kept.
            double offset = 0.0;
            for (int c : chans) {
                const auto i = static_cast<std::size_t>(c);
                offset = zeroCrossing(windowed_average(a[i].data(), kDigitalSamples),
                                      windowed_average(b[i].data(), kDigitalSamples),
                                      kDacReferenceStep, kLineDigitalFlat, "autoOffsetIcmdDigital");
            }
            Grid<double, 1>& stored =
                calibration.stimulusDacOffsetTables.entry(identity.userConfig);
            if (!chans.empty() && stored.contains(stimulus)) {
                stored.at(stimulus) = offset;
            }
            settings.restore();
            sendAmpReg(kDacReferenceAddress, kDacReferenceMid, kDacReferenceLabel);
            autoOffsetIcmdApply(true);
            guard.restore();
        } catch (...) {
            // The reference goes back to what the active offsets make of it.
            try {
                autoOffsetIcmdApply(stimulusDacOffsetsEnabled);
            } catch (...) {
                // Dropped: the measurement's failure is the one reported.
            }
            settings.restoreQuietly();
            throw;
        }
    } catch (...) {
        vmu::write_location_line(kUnit, kLineDigitalFailed, "autoOffsetIcmdDigital");
        throw;
    }
}

void Hardware::autoOffsetIcmdApply(bool enable) {
    Grid<double, 1> active =
        calibration_access::storedEntry(calibration.stimulusDacOffsetTables, identity.userConfig,
                                        kUnit, kLineApplyTables, "autoOffsetIcmdApply");
    const bool applied = enable && hwProps.supports_icmd;
    if (!applied) {
        active.fill(0.0);
    }
    if (modelTraits(identity.model).digitalIcmdTrim) {
        // Stimulus 0's offset is the one the reference carries, whichever stimulus was measured.
        const int code =
            applied && active.contains(0) ? dacReferenceCode(active.at(0)) : kDacReferenceMid;
        sendAmpReg(kDacReferenceAddress, code, kDacReferenceLabel);
    }
    // The flag records the argument, like the other two calibration switches: a change of user
    // configuration keeps disabled offsets disabled.
    stimulusDacOffsetsEnabled = enable;
    calibration.stimulusDacOffsets = std::move(active);
}

} // namespace OrvanecAPI
