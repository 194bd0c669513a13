/*
 * Supplies the common behaviour of a device object: channel checks, remembered settings, access to
 * the per-channel sample queues and the sequences built on them. Operations without a body for the
 * device raise an error carrying a location, while a smaller group of hooks simply does nothing.
 * Channel arguments are either one index or kAllChannels; methods that accept both check the
 * argument, turn it into a half-open range and loop over it. Limits come from hwProps and samples
 * from channels, so both must be filled in before the channel methods are of use.
 */
#include "hardware.h"

#include "enum_text.h"

#include <algorithm>
#include <istream>

namespace OrvanecAPI {

namespace {

// Location texts: the bodies that come with the interface declaration name it "./hardware";
// the main source of the class is "hardware".
constexpr const char* kHeader = "./hardware";
constexpr const char* kSource = "hardware";

// Operations whose bodies belong to parts of the library not present in this build: the
// channel operations on registers, the calibration and configuration files, diagnostics
// and the automatic procedures. They answer VELMORA_ERR_NOT_IMPLEMENTED until then.
[[noreturn]] void not_available(unsigned line, const char* function) {
    // The line comes in as an argument because __LINE__ expands where it is written; used here, it
    // would give the same number for each operation. Being noreturn lets callers with a result
    // type omit a return statement.
    vmu::raise(kSource, line, function, VELMORA_ERR_NOT_IMPLEMENTED);
}

} // namespace

// The registers member receives a pointer to an object still under construction. Members declared
// after it do not exist yet at that moment, so its constructor may keep the pointer but must not
// read them through it.
Hardware::Hardware(int handle_) : handle(handle_), registers(this) {}

// Runs only the destructors of the members; the handle number is not released here.
Hardware::~Hardware() = default;

// ---- State, calibration and configuration files ---------------------------------------

VELMORA_ERRNUM Hardware::saveHardwareToFile(const char*) {
    // The number goes with kHeader and is a fixed literal, so it does not follow edits to this
    // source, whereas calls through not_available pass the current line.
    vmu::raise(kHeader, 193, "saveHardwareToFile", VELMORA_ERR_NOT_IMPLEMENTED);
}
// The parameters are unnamed because no argument is examined: a null file raises the same error as
// a valid one, and nothing is written.
VELMORA_ERRNUM Hardware::saveCalibrationToFile(vmu::file_handle*) {
    not_available(__LINE__, "saveCalibrationToFile");
}
VELMORA_ERRNUM Hardware::loadCalibrationFromFile(vmu::file_handle*) {
    not_available(__LINE__, "loadCalibrationFromFile");
}
std::string Hardware::loadSystemConfig() { not_available(__LINE__, "loadSystemConfig"); }
std::string Hardware::loadCustomAmpConfig(const char*) {
    not_available(__LINE__, "loadCustomAmpConfig");
}
std::string Hardware::parseCustomAmpConfig(std::istream&) {
    not_available(__LINE__, "parseCustomAmpConfig");
}
void Hardware::parseCustomAmpConfigRegister(std::istream&, IRegisterDouble*) {
    not_available(__LINE__, "parseCustomAmpConfigRegister");
}
void Hardware::parseCustomAmpConfigBoost(std::istream&) {
    not_available(__LINE__, "parseCustomAmpConfigBoost");
}

// ---- Argument checks --------------------------------------------------------------------

void Hardware::checkChannel(int channel, bool allChannelsAllowed) {
    // Valid indexes run from 0 to nchans - 1: with 4 channels, 3 passes and 4 raises.
    if (channel >= 0 && channel < hwProps.nchans) {
        return;
    }
    // Accepted only where the caller can handle a range. This test does not look at nchans, so
    // kAllChannels passes even on a device with no channels.
    if (channel == kAllChannels && allChannelsAllowed) {
        return;
    }
    vmu::raise(kHeader, 208, "checkChannel", VELMORA_ERR_INVALID_CHANNEL);
}

// Gives a half-open range for loops of the form first <= c < end. With 4 channels, kAllChannels
// gives 0 and 4, and channel 2 gives 2 and 3. Nothing is validated here, so callers run
// checkChannel first, and both pointers must be valid.
void Hardware::getChannelRange(int channel, int* first, int* end) {
    if (channel == kAllChannels) {
        *first = 0;
        *end = hwProps.nchans;
    } else {
        *first = channel;
        *end = channel + 1;
    }
}

// ---- User configurations ------------------------------------------------------------------

VELMORA_ERRNUM Hardware::getUserConfig(int, velmora_hw_props*, velmora_hw_props_ex_01*) {
    vmu::raise(kHeader, 227, "getUserConfig", VELMORA_ERR_NOT_IMPLEMENTED);
}
// Raises before any state changes. calibrateAll uses this call both to step through the
// configurations and to go back to the starting one.
VELMORA_ERRNUM Hardware::setUserConfig(int) {
    vmu::raise(kHeader, 228, "setUserConfig", VELMORA_ERR_NOT_IMPLEMENTED);
}
int Hardware::getUserConfigCurrent() {
    vmu::raise(kHeader, 229, "getUserConfigCurrent", VELMORA_ERR_NOT_IMPLEMENTED);
}

// ---- Callbacks and error state ------------------------------------------------------------

void Hardware::setErrorCallback(velmora_error_callback callback) { errorCallback = callback; }
void Hardware::setAcquireCallback(velmora_acquire_callback callback) { acquireCallback = callback; }
// Stored as given, without a range check.
void Hardware::setAcquireCallbackCount(int samples) { acquireCallbackCount = samples; }
int Hardware::getAcquireCallbackCount() { return acquireCallbackCount; }

// Hands the code and its message text to the registered callback. The result tells the caller
// whether anyone was informed, so an error without a callback can be handled another way.
bool Hardware::notifyError(VELMORA_ERRNUM code) {
    // Copied once so that the null test and the call use the same pointer, even if the member is
    // replaced in between.
    const velmora_error_callback callback = errorCallback;
    if (callback == nullptr) {
        return false;
    }
    // Runs on the calling thread, so this method returns only after the callback has.
    callback(handle, code, velmora_error_message(code));
    return true;
}

// ---- System monitor ---------------------------------------------------------------------

VELMORA_ERRNUM Hardware::SystemMonitorRun(int*, int*, int*) {
    // Raises without storing through the three pointers, so the caller's variables keep their old
    // values. The other monitor calls behave the same way.
    vmu::raise(kHeader, 239, "SystemMonitorRun", VELMORA_ERR_NOT_IMPLEMENTED);
}
VELMORA_ERRNUM Hardware::SystemMonitorGet(int, velmora_system_monitor_result*) {
    vmu::raise(kHeader, 240, "SystemMonitorGet", VELMORA_ERR_NOT_IMPLEMENTED);
}
VELMORA_ERRNUM Hardware::SystemMonitorDynamicEnumerateGet(int, velmora_system_monitor_result*) {
    vmu::raise(kHeader, 241, "SystemMonitorDynamicEnumerateGet", VELMORA_ERR_NOT_IMPLEMENTED);
}
VELMORA_ERRNUM Hardware::SystemMonitorDynamicSet(int) {
    vmu::raise(kHeader, 242, "SystemMonitorDynamicSet", VELMORA_ERR_NOT_IMPLEMENTED);
}

// ---- Diagnostics ----------------------------------------------------------------------------

void Hardware::DiagnosticsRun(int*, int*) { not_available(__LINE__, "DiagnosticsRun"); }
void Hardware::DiagnosticsGetPass(int, const char16_t**) {
    not_available(__LINE__, "DiagnosticsGetPass");
}
void Hardware::DiagnosticsGetFailure(int, const char16_t**) {
    not_available(__LINE__, "DiagnosticsGetFailure");
}
// Returns normally without testing anything, so completing this step, or the board step after it,
// says nothing about the device.
void Hardware::DiagnosticsRunCommon() {}
void Hardware::DiagnosticsRunBoard() {}
void Hardware::DiagnosticsRunStimuli() { not_available(__LINE__, "DiagnosticsRunStimuli"); }

// ---- Raw register writes ----------------------------------------------------------------

VELMORA_ERRNUM Hardware::debugWriteAmpReg(int, int, int) { return VELMORA_ERR_OK; }
VELMORA_ERRNUM Hardware::debugWriteHWReg(int, int, int) { return VELMORA_ERR_OK; }
VELMORA_ERRNUM Hardware::debugWriteI2CReg(int, int, int) { return VELMORA_ERR_OK; }
void Hardware::sendAmpReg(int, int, const char16_t*) {
    vmu::raise(kHeader, 262, "sendAmpReg", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::sendReg(int, int, int, const char16_t*) {
    vmu::raise(kHeader, 263, "sendReg", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::sendI2C(int, int, int, const char16_t*) {
    vmu::raise(kHeader, 264, "sendI2C", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::sendI2Cio(int, int, int, const char16_t*) {
    vmu::raise(kHeader, 265, "sendI2Cio", VELMORA_ERR_NOT_IMPLEMENTED);
}

// ---- Channel settings -------------------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetGain(int, int) { not_available(__LINE__, "ChannelSetGain"); }
VELMORA_ERRNUM Hardware::ChannelSetGain1(int, int) { not_available(__LINE__, "ChannelSetGain1"); }
VELMORA_ERRNUM Hardware::ChannelSetGain2(int, int) { not_available(__LINE__, "ChannelSetGain2"); }
VELMORA_ERRNUM Hardware::ChannelGetGain(int, int*) { not_available(__LINE__, "ChannelGetGain"); }
VELMORA_ERRNUM Hardware::ChannelGetGain1(int, int*) { not_available(__LINE__, "ChannelGetGain1"); }
VELMORA_ERRNUM Hardware::ChannelGetGain2(int, int*) { not_available(__LINE__, "ChannelGetGain2"); }
VELMORA_ERRNUM Hardware::ChannelSetSource(int, int) { not_available(__LINE__, "ChannelSetSource"); }
VELMORA_ERRNUM Hardware::ChannelGetSource(int, int*) {
    not_available(__LINE__, "ChannelGetSource");
}
VELMORA_ERRNUM Hardware::ChannelSetStimulus(int, int) {
    not_available(__LINE__, "ChannelSetStimulus");
}
VELMORA_ERRNUM Hardware::ChannelGetStimulus(int, int*) {
    not_available(__LINE__, "ChannelGetStimulus");
}
VELMORA_ERRNUM Hardware::ChannelSetIClampEnable(int, bool) {
    not_available(__LINE__, "ChannelSetIClampEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetIClampEnable(int, bool*) {
    not_available(__LINE__, "ChannelGetIClampEnable");
}
VELMORA_ERRNUM Hardware::ChannelSetVcmdEnable(int, bool) {
    not_available(__LINE__, "ChannelSetVcmdEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetVcmdEnable(int, bool*) {
    not_available(__LINE__, "ChannelGetVcmdEnable");
}
VELMORA_ERRNUM Hardware::ChannelSetRs100Enable(int, bool) {
    not_available(__LINE__, "ChannelSetRs100Enable");
}
VELMORA_ERRNUM Hardware::ChannelGetRs100Enable(int, bool*) {
    not_available(__LINE__, "ChannelGetRs100Enable");
}
VELMORA_ERRNUM Hardware::ChannelSetIclampOn(int, bool) {
    not_available(__LINE__, "ChannelSetIclampOn");
}
VELMORA_ERRNUM Hardware::ChannelGetIclampOn(int, bool*) {
    not_available(__LINE__, "ChannelGetIclampOn");
}
VELMORA_ERRNUM Hardware::ChannelSetBoostEnable(int, bool) {
    not_available(__LINE__, "ChannelSetBoostEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetBoostEnable(int, bool*) {
    not_available(__LINE__, "ChannelGetBoostEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetBoostEnableSupported(bool*) {
    not_available(__LINE__, "ChannelGetBoostEnableSupported");
}
VELMORA_ERRNUM Hardware::ChannelSetBessel(int, int) { not_available(__LINE__, "ChannelSetBessel"); }
VELMORA_ERRNUM Hardware::ChannelGetBessel(int, int*) {
    not_available(__LINE__, "ChannelGetBessel");
}
VELMORA_ERRNUM Hardware::ChannelSetHPF(int, int) { not_available(__LINE__, "ChannelSetHPF"); }
VELMORA_ERRNUM Hardware::ChannelGetHPF(int, int*) { not_available(__LINE__, "ChannelGetHPF"); }
VELMORA_ERRNUM Hardware::ChannelSetReg(VELMORA_REGISTER, int, double, bool) {
    not_available(__LINE__, "ChannelSetReg");
}
VELMORA_ERRNUM Hardware::ChannelGetReg(VELMORA_REGISTER, int, double*, bool) {
    not_available(__LINE__, "ChannelGetReg");
}
VELMORA_ERRNUM Hardware::ChannelSetRegEnable(VELMORA_REGISTER, int, bool) {
    not_available(__LINE__, "ChannelSetRegEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetRegEnable(VELMORA_REGISTER, int, bool*) {
    not_available(__LINE__, "ChannelGetRegEnable");
}
VELMORA_ERRNUM Hardware::ChannelSetDigitalLeak(int, double) {
    not_available(__LINE__, "ChannelSetDigitalLeak");
}
VELMORA_ERRNUM Hardware::ChannelGetDigitalLeak(int, double*) {
    not_available(__LINE__, "ChannelGetDigitalLeak");
}
VELMORA_ERRNUM Hardware::ChannelSetDigitalLeakEnable(int, bool) {
    not_available(__LINE__, "ChannelSetDigitalLeakEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetDigitalLeakEnable(int, bool*) {
    not_available(__LINE__, "ChannelGetDigitalLeakEnable");
}
// These helpers return a plain double with no room for an error code; raising keeps a made-up
// number out of the caller's arithmetic.
double Hardware::getLeakLimit(int) { not_available(__LINE__, "getLeakLimit"); }
double Hardware::getJP(int) { not_available(__LINE__, "getJP"); }
void Hardware::setJP(int, double) { not_available(__LINE__, "setJP"); }
double Hardware::getLeak(int) { not_available(__LINE__, "getLeak"); }
void Hardware::setLeak(int, double) { not_available(__LINE__, "setLeak"); }
VELMORA_ERRNUM Hardware::GetRegProps(VELMORA_REGISTER, velmora_reg_props*) {
    not_available(__LINE__, "GetRegProps");
}
void Hardware::enableChannel(int, bool) { not_available(__LINE__, "enableChannel"); }

// ---- Acquisition settings -----------------------------------------------------------------

void Hardware::setAcquireBufferSize(unsigned samplesPerChannel) {
    // Clamped before the cast because a negative int would turn into a huge size_t: -1 would
    // become the largest value of the type.
    const auto n = static_cast<std::size_t>(std::max(hwProps.nchans, 0));
    // Bounded by the container as well as by the channel count, since channels may hold fewer
    // entries than the device reports.
    for (std::size_t c = 0; c < n && c < channels.size(); ++c) {
        // Only the limit changes here; samples already in the queue are not touched by this loop.
        // Channels added later do not get this value from this call.
        channels[c].queue_limit = samplesPerChannel;
    }
}

// Applies one setting to a single channel or to all of them. An invalid channel raises before any
// queue is altered.
void Hardware::enableAutoZero(int channel, bool enable, int windowSize) {
    checkChannel(channel, true);
    int first = 0;
    int end = 0;
    getChannelRange(channel, &first, &end);
    for (int c = first; c < end; ++c) {
        getQueue(c)->enableAutoZero(enable, windowSize);
        // Comes after the queue's change so that the offsets are applied with the new auto-zero
        // state in place.
        applyChannelOffsets(c);
    }
}

// ---- Automatic procedures -------------------------------------------------------------------

VELMORA_ERRNUM Hardware::calibrateAll() {
    // Read before the loop, which selects other configurations and would otherwise lose the
    // starting point.
    const int current = identity.userConfig;
    const bool calibrateWasEnabled = autoCalibrateEnabled;
    const bool scaleWasEnabled = autoScaleEnabled;
    try {
        for (int uc = 0; uc < hwProps.user_config_count; ++uc) {
            setUserConfig(uc);
            // Both switches are turned off on each pass and not once before the loop, because
            // selecting a configuration re-applies them.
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
        // A second error leaving the handler would replace the first, so this attempt gets a try
        // block of its own.
        try {
            setUserConfig(current);
        } catch (...) {
            // The first failure is the one the caller needs to see.
        }
        // With the inner handler finished, the current exception is the original one again, and a
        // bare throw passes it on unchanged.
        throw;
    }
    // Outside the try block: an error in this last selection goes directly to the caller without
    // the recovery above.
    return setUserConfig(current);
}

void Hardware::autoCalibrate(bool, int) { not_available(__LINE__, "autoCalibrate"); }
void Hardware::autoCalibrateEnable(bool) { not_available(__LINE__, "autoCalibrateEnable"); }
// Answers from the remembered switch without asking the device, so it works even where changing
// the switch raises.
bool Hardware::autoCalibrateEnableGet() { return autoCalibrateEnabled; }
void Hardware::autoCalibrateADC(bool, int) { not_available(__LINE__, "autoCalibrateADC"); }
void Hardware::autoCalibrateApply(bool) { not_available(__LINE__, "autoCalibrateApply"); }
// Until the offset tables are in place there is no correction to write.
void Hardware::applyChannelOffsets(int) {}
// An empty body, so calling it is harmless but changes no boost setting.
void Hardware::applyBoostSettings(int) {}
void Hardware::autoCalibrateGet(int, unsigned*) { not_available(__LINE__, "autoCalibrateGet"); }
void Hardware::autoCalibrateSet(int, int) { not_available(__LINE__, "autoCalibrateSet"); }
// A step that does nothing by default; unlike autoCalibrate itself, it returns normally.
void Hardware::autoCalibrateHook(bool, int) {}
void Hardware::autoScale(bool, int) { not_available(__LINE__, "autoScale"); }
void Hardware::autoScaleGain(bool, int) { not_available(__LINE__, "autoScaleGain"); }
void Hardware::autoScaleEnable(bool) { not_available(__LINE__, "autoScaleEnable"); }
bool Hardware::autoScaleEnableGet() { return autoScaleEnabled; }
void Hardware::autoOffset(double, int) { not_available(__LINE__, "autoOffset"); }
void Hardware::autoOffsetIcmd(bool, int) { not_available(__LINE__, "autoOffsetIcmd"); }
// Ignores its argument and stores nothing, while the neighbouring autoOffsetIcmd operations raise.
void Hardware::autoOffsetIcmdEnable(bool) {}
void Hardware::autoOffsetIcmdDigital(bool, int) {
    not_available(__LINE__, "autoOffsetIcmdDigital");
}
void Hardware::autoOffsetIcmdApply(bool) { not_available(__LINE__, "autoOffsetIcmdApply"); }

// Remembers an offset adjustment mode per channel. The mode is stored without a check of its
// value.
void Hardware::autoCompOffsetAdjustModeSet(int channel, int mode) {
    checkChannel(channel, true);
    int first = 0;
    int end = 0;
    getChannelRange(channel, &first, &end);
    // Grows the list on demand and does not shrink it. Starting empty, a call for channel 2 makes
    // 3 entries: channels 0 and 1 get the default 0, and channel 2 then gets the mode.
    if (offsetAdjustModes.size() < static_cast<std::size_t>(end)) {
        offsetAdjustModes.resize(static_cast<std::size_t>(end), 0);
    }
    for (int c = first; c < end; ++c) {
        offsetAdjustModes[static_cast<std::size_t>(c)] = mode;
        // Follows the store so that applying the offsets can already use the new mode.
        applyChannelOffsets(c);
    }
}

// Refuses kAllChannels because a single value could not stand for channels with different modes. A
// channel beyond the end of the list has not been set and reads as 0, the same default that
// growing the list fills in.
int Hardware::autoCompOffsetAdjustModeGet(int channel) {
    checkChannel(channel, false);
    const auto c = static_cast<std::size_t>(channel);
    return c < offsetAdjustModes.size() ? offsetAdjustModes[c] : 0;
}

void Hardware::autoCompensate(double, double, double, double, bool, bool, bool, bool, bool, bool,
                              bool, bool, double, int, int) {
    not_available(__LINE__, "autoCompensate");
}

// Unpacks the struct into the long overload. Eight bool arguments stand in a row there, so
// swapping two would compile silently; keep this order in step with the signature. The sixth
// argument is fixed to false and is not taken from the struct.
void Hardware::autoCompensate(const AutoCompArgs& a) {
    autoCompensate(a.v_hold, a.t_hold, a.v_step, a.t_step, a.use_leak, false, a.use_cfast,
                   a.use_cslow_a, a.use_cslow_b, a.use_cslow_c, a.use_cslow_d, a.update_artifact,
                   a.tuning, a.iterations, a.stimulus_index);
}

// Only records the fraction and reports OK; no range is enforced and no artifact is recomputed at
// this point.
VELMORA_ERRNUM Hardware::autoArtifactDecayStart(double timeFraction) {
    artifactDecayStart = timeFraction;
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::autoArtifactUpdate(double, double, double, double, int, int) {
    not_available(__LINE__, "autoArtifactUpdate");
}
void Hardware::autoArtifactEnable(bool, int) { not_available(__LINE__, "autoArtifactEnable"); }
double Hardware::autoArtifactGetCapacitance(int) {
    not_available(__LINE__, "autoArtifactGetCapacitance");
}
int Hardware::autoArtifactGetSize(int) { not_available(__LINE__, "autoArtifactGetSize"); }
void Hardware::autoArtifactGet(int, double*, int, int*) {
    not_available(__LINE__, "autoArtifactGet");
}
void Hardware::autoArtifactSet(int, const double*, int) {
    not_available(__LINE__, "autoArtifactSet");
}
void Hardware::autoFrequencyBoostFilter(int, int) {
    not_available(__LINE__, "autoFrequencyBoostFilter");
}

// ---- Stimulus and utility outputs ---------------------------------------------------------

void Hardware::setUtilityDAC(double, int) {
    vmu::raise(kHeader, 389, "setUtilityDAC", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::setTriggerOut(int) {
    vmu::raise(kHeader, 390, "setTriggerOut", VELMORA_ERR_NOT_IMPLEMENTED);
}
// Raises NOT_SUPPORTED, as does the getter, where neighbouring outputs raise NOT_IMPLEMENTED, so a
// caller can tell the two cases apart by the code.
void Hardware::setStimulusHold(double, int) {
    vmu::raise(kHeader, 392, "setStimulusHold", VELMORA_ERR_NOT_SUPPORTED);
}
double Hardware::getStimulusHold(int) {
    vmu::raise(kHeader, 393, "getStimulusHold", VELMORA_ERR_NOT_SUPPORTED);
}
void Hardware::setVcmd(const Vcmd&, int) {
    vmu::raise(kHeader, 394, "setVcmd", VELMORA_ERR_NOT_IMPLEMENTED);
}
// Returns the stored element itself, so edits through the pointer change what the sample counts
// below are computed from. The index is not checked: it must be at least 0 and less than
// vcmds.size().
Vcmd* Hardware::getVcmd(int stimulus) { return &vcmds[static_cast<std::size_t>(stimulus)]; }
const char16_t* Hardware::getSlewLabel(int) {
    vmu::raise(kHeader, 396, "getSlewLabel", VELMORA_ERR_NOT_IMPLEMENTED);
}
VELMORA_ERRNUM Hardware::setSlew(int, int) {
    vmu::raise(kHeader, 397, "setSlew", VELMORA_ERR_NOT_IMPLEMENTED);
}

// Finds the longest stimulus in use, in samples at the given period. It first collects the stimuli
// that matter and then takes the largest of their counts; 0 means that none qualified.
std::uint64_t Hardware::getMaxSampleCount(double samplePeriod) {
    const int nstimuli = hwProps.nstimuli;
    std::set<int> inUse;
    // On this model each channel selects its own stimulus through a register. With 2 stimuli and
    // channels selecting 1, 1, 0 and 5, the set becomes 0 and 1: the duplicate merges and the 5 is
    // dropped as out of range.
    if (identity.model == VELMORA_HW_MODEL_DELVAR) {
        for (int c = 0; c < hwProps.nchans; ++c) {
            const int s = registers.vcmd_select->getValue(c);
            if (s >= 0 && s < nstimuli) {
                inUse.insert(s);
            }
        }
    } else {
        // Other models count stimulus 0 alone, whatever their channels are set to.
        inUse.insert(0);
    }
    std::uint64_t result = 0;
    for (int s : inUse) {
        // Still needed after the filter above, because 0 is inserted without a test: a device with
        // no stimuli skips it and the result stays 0. The size test protects the unchecked index
        // in getStimulusSampleCount.
        if (s < nstimuli && static_cast<std::size_t>(s) < vcmds.size()) {
            result = std::max(result, getStimulusSampleCount(s, samplePeriod));
        }
    }
    return result;
}

// Indexes without a check of its own, so direct callers must pass an existing stimulus.
std::uint64_t Hardware::getStimulusSampleCount(int stimulus, double samplePeriod) {
    return vcmds[static_cast<std::size_t>(stimulus)].sample_count(samplePeriod, -1);
}

void Hardware::steerStimulus(int, int, bool) {
    vmu::raise(kHeader, 401, "steerStimulus", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::stimulusStreamInitialize(const std::int16_t*, int) {
    vmu::raise(kHeader, 404, "stimulusStreamInitialize", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::stimulusStreamWrite(const std::int16_t*, int) {
    vmu::raise(kHeader, 405, "stimulusStreamWrite", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::stimulusStreamEnd() {
    vmu::raise(kHeader, 406, "stimulusStreamEnd", VELMORA_ERR_NOT_IMPLEMENTED);
}
// Remembers both values for later use; nothing is sent to the device here.
void Hardware::setTriggerInMode(bool activeHigh, double debounceDelay) {
    triggerInActiveHigh = activeHigh;
    triggerInDebounce = debounceDelay;
}

// ---- Acquisition control ------------------------------------------------------------------

bool Hardware::hasSoftwareStimulusStatus() { return false; }
int Hardware::takeSoftwareStimulusStatus() { return 0; }
// Starting and stopping do nothing here and report nothing; the int pointer is neither read nor
// written.
void Hardware::startStimulus(int*, int, bool, bool, int, bool) {}
void Hardware::stopStimulus(int, bool) {}

// ---- Software filter ----------------------------------------------------------------------

void Hardware::swFilterEnable(bool, int) { not_available(__LINE__, "swFilterEnable"); }
void Hardware::swFilterSet(std::vector<double>, int) { not_available(__LINE__, "swFilterSet"); }
void Hardware::swFilterAutoDownsample(bool, int) {
    not_available(__LINE__, "swFilterAutoDownsample");
}

// ---- Samples ------------------------------------------------------------------------------

unsigned Hardware::getSamplesAvailable(int channel) {
    checkChannel(channel, true);
    int first = 0;
    int end = 0;
    getChannelRange(channel, &first, &end);
    auto waiting = [this](int c) { return static_cast<unsigned>(getQueue(c)->samples.size()); };
    // Seeded from the first channel, because starting at 0 would make the minimum 0 every time. If
    // the device has no channels, getQueue raises here.
    unsigned result = waiting(first);
    for (int c = first + 1; c < end; ++c) {
        result = std::min(result, waiting(c));
    }
    return result;
}

// One scale per channel, so kAllChannels is refused.
double Hardware::getI2DScale(int channel) {
    checkChannel(channel, false);
    return getQueue(channel)->scale;
}

bool Hardware::readClipDetect(int channel) {
    checkChannel(channel, false);
    return getQueue(channel)->readClipDetect();
}

// Relies on getQueue for the range check instead of calling checkChannel, so an invalid channel is
// reported under the name getQueue. The overloads for double and float differ only in the sample
// type handed to the queue.
unsigned Hardware::read(int channel, std::int16_t* samples, unsigned requested,
                        std::uint64_t* firstSample, bool* lastSample) {
    return getQueue(channel)->read(samples, requested, firstSample, lastSample, false);
}
unsigned Hardware::read(int channel, double* samples, unsigned requested,
                        std::uint64_t* firstSample, bool* lastSample) {
    return getQueue(channel)->read(samples, requested, firstSample, lastSample, false);
}
unsigned Hardware::read(int channel, float* samples, unsigned requested, std::uint64_t* firstSample,
                        bool* lastSample) {
    return getQueue(channel)->read(samples, requested, firstSample, lastSample, false);
}

// ---- Channel helpers ------------------------------------------------------------------------

void Hardware::setSource(int, int) { not_available(__LINE__, "setSource"); }
int Hardware::getSource(int) { not_available(__LINE__, "getSource"); }
int Hardware::getGain(int) { not_available(__LINE__, "getGain"); }
void Hardware::setGain(int, int, bool) { not_available(__LINE__, "setGain"); }
void Hardware::setStimulusSelect(int, int, bool) { not_available(__LINE__, "setStimulusSelect"); }
void Hardware::setUtilityStimulusSelect(int, int) {
    not_available(__LINE__, "setUtilityStimulusSelect");
}

// ---- Filter value conversions -------------------------------------------------------------

double Hardware::besselValue2Freq(int value) { return registers.besselValue2Freq(value); }
int Hardware::besselFreq2Value(double khz) { return registers.besselFreq2Value(khz); }
double Hardware::hpfValue2Freq(int value) { return registers.hpfValue2Freq(value); }
int Hardware::hpfFreq2Value(double hz) { return registers.hpfFreq2Value(hz); }

// ---- Back-end switches ------------------------------------------------------------------------

void Hardware::setDebugOutput(bool) {}
void Hardware::setDACValue(int, int) {}

// ---- Counts and labels ----------------------------------------------------------------------

int Hardware::getChannelCount() { return hwProps.nchans; }
int Hardware::getGainCount() { return hwProps.ngains; }
int Hardware::getStimulusCount() { return hwProps.nstimuli; }
const char16_t* Hardware::getGainLabel(int) { not_available(__LINE__, "getGainLabel"); }
const char16_t* Hardware::getGain1Label(int) { not_available(__LINE__, "getGain1Label"); }
const char16_t* Hardware::getGain2Label(int) { not_available(__LINE__, "getGain2Label"); }
const char16_t* Hardware::getSourceLabel(int) { not_available(__LINE__, "getSourceLabel"); }

// ---- Device layout ----------------------------------------------------------------------------

void Hardware::sendInitCommands() {}
void Hardware::configureSlots() {}
// Both mappings are the identity: channel 3 has address 3, and position 3 is channel 3.
int Hardware::mapChannelAddress(int channel) { return channel; }
int Hardware::mapChannel(int position) { return position; }

// The access point to a channel's queue for the methods above. It repeats the range check, so
// callers that skip checkChannel are covered too. The pointer refers to an element of channels and
// must not be kept across a change to that container.
AcquisitionChannel* Hardware::getQueue(int channel) {
    // The negative test comes first, so the cast to size_t is only reached with a non-negative
    // index. Both limits count: with 4 channels reported but 2 queues present, channel 2 is
    // refused.
    if (channel < 0 || channel >= hwProps.nchans ||
        static_cast<std::size_t>(channel) >= channels.size()) {
        vmu::raise(kHeader, 477, "getQueue", VELMORA_ERR_INVALID_CHANNEL);
    }
    return &channels[static_cast<std::size_t>(channel)];
}

// ---- Further device operations ----------------------------------------------------------------

void Hardware::doZap(double, double, int*, int) {
    vmu::raise(kHeader, 483, "doZap", VELMORA_ERR_NOT_IMPLEMENTED);
}
// A constant, not read from the device, so 0 cannot be taken as a real version.
int Hardware::getHWVersion() { return 0; }
// Raises before touching the array, so the caller's offsets keep their previous contents.
VELMORA_ERRNUM Hardware::getOffsets(int, double*) { not_available(__LINE__, "getOffsets"); }
VELMORA_ERRNUM Hardware::setOffsets(int, const double*) { not_available(__LINE__, "setOffsets"); }

} // namespace OrvanecAPI
