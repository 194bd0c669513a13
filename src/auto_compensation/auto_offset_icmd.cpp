// The command-current offset: the analog trim register of the channels of a stimulus, and on
// the Kovo amplifier the stimulus DAC reference with its per-stimulus offset table.
#include "auto_compensation/calibration_access.h"
#include "hardware.h"

#include <cmath>
#include <limits>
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
// The measuring halves, still stand-ins.
constexpr unsigned kLineMeasureIcmd = 307;
constexpr unsigned kLineMeasureDigital = 310;

constexpr auto kErrNoIcmdTrim = static_cast<VELMORA_ERRNUM>(1032);
constexpr auto kErrNoDigitalTrim = static_cast<VELMORA_ERRNUM>(1033);

// The Kovo amplifier's stimulus DAC reference: amplifier register 64, mid-scale 2048.
constexpr int kDacReferenceAddress = 64;
constexpr int kDacReferenceMid = 2048;
constexpr const char16_t* kDacReferenceLabel = u"Stimulus DAC Reference";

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

// The channels that follow a stimulus, in ascending order, copied under the sets' lock so that
// no register is written while it is held.
std::vector<int> channelsOf(Hardware& hw, int stimulus) {
    const vmu::LockGuard lock(hw.stimulusChannelsMutex);
    const auto s = static_cast<std::size_t>(stimulus);
    if (s >= hw.stimulusChannels.size()) {
        return {};
    }
    return {hw.stimulusChannels[s].begin(), hw.stimulusChannels[s].end()};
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
    if (identity.model == VELMORA_HW_MODEL_KOVO) {
        autoOffsetIcmdDigital(enable, stimulus);
        return;
    }
    if (!hasIcmdTrim(*this) || !hwProps.supports_icmd) {
        vmu::raise(kUnit, kLineIcmdUnsupported, "autoOffsetIcmd", kErrNoIcmdTrim);
    }
    checkStimulus(*this, stimulus, kLineIcmdStimulus, "autoOffsetIcmd");
    // The Castra's trim is not measured: it is cleared like a disabled one.
    if (!enable || identity.model == VELMORA_HW_MODEL_CASTRA) {
        for (int c : channelsOf(*this, stimulus)) {
            registers.icmd_adj->setValue(c, 0.0);
        }
        return;
    }
    calibration_access::measurementNotWritten(kLineMeasureIcmd, "autoOffsetIcmd");
}

void Hardware::autoOffsetIcmdEnable(bool) {}

void Hardware::autoOffsetIcmdDigital(bool enable, int stimulus) {
    checkStimulus(*this, stimulus, kLineDigitalStimulus, "autoOffsetIcmdDigital");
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
    if (!hasIcmdTrim(*this) && identity.model != VELMORA_HW_MODEL_KOVO) {
        vmu::raise(kUnit, kLineDigitalUnsupported, "autoOffsetIcmdDigital", kErrNoDigitalTrim);
    }
    calibration_access::measurementNotWritten(kLineMeasureDigital, "autoOffsetIcmdDigital");
}

void Hardware::autoOffsetIcmdApply(bool enable) {
    Grid<double, 1> active =
        calibration_access::storedEntry(calibration.stimulusDacOffsetTables, identity.userConfig,
                                        kUnit, kLineApplyTables, "autoOffsetIcmdApply");
    const bool applied = enable && hwProps.supports_icmd;
    if (!applied) {
        active.fill(0.0);
    }
    if (identity.model == VELMORA_HW_MODEL_KOVO) {
        // Stimulus 0's offset is the one the reference carries, whichever stimulus was measured.
        const int code =
            applied && active.contains(0) ? dacReferenceCode(active.at(0)) : kDacReferenceMid;
        sendAmpReg(kDacReferenceAddress, code, kDacReferenceLabel);
    }
    // The flag records that the offsets were applied, not the argument: the next change of
    // user configuration loads the stored offsets again, also after a disabling call.
    stimulusDacOffsetsEnabled = true;
    calibration.stimulusDacOffsets = std::move(active);
}

} // namespace OrvanecAPI
