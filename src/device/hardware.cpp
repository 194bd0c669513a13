// The bodies that belong to the device interface itself: the argument checks, the
// operations that refuse until a back end replaces them, the neutral bodies, the stored
// settings and counts, and the generic operations on the channel and stimulus objects.
#include "device/hardware.h"
#include "device/model_traits.h"

#include "vmu/enum_text.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <memory>
#include <numeric>

namespace OrvanecAPI {

namespace {

// The defaults that come with the interface declaration name it in their location lines as
// "./hardware", each with the fixed line number of its site.
constexpr const char* kHeader = "./hardware";

// The device layer's own refusals of its claims and rebuilds name a unit of their own, so that
// a location line never passes for one of the interface's or the defaults' sites.
constexpr const char* kClaimsUnit = "hardware_claims";
// The numbers keep the refusals apart where the error code cannot: 10 and 21 are both raised as
// VELMORA_ERR_DEVICE_CONTENTION, 20 as VELMORA_ERR_BAD_HANDLE.
constexpr unsigned kLineCallerStartRefused = 10;
constexpr unsigned kLineRebuildClosed = 20;
constexpr unsigned kLineRebuildRefused = 21;

// The common body of the three reads: a negative count is refused before the channel is
// touched, then the channel's object is looked up (getQueue refuses a channel outside the
// device, 0x8000 included) and read from its caller's queue.
template <class T>
unsigned readChannel(Hardware* hw, int channel, T* samples, std::int64_t requested,
                     std::uint64_t* firstSample, bool* lastSample) {
    if (requested < 0) {
        vmu::raise(kHeader, 441, "read", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    // The cast holds only because the sign was tested first: a count of -1 would turn into
    // 18446744073709551615.
    return hw->getQueue(channel)->read(samples, static_cast<std::uint64_t>(requested), firstSample,
                                       lastSample, false);
}

} // namespace

// The register object receives the device's address while the device is still being built, so its
// constructor must not rely on members declared after it or on a derived back end's overrides.
Hardware::Hardware(int handle_) : handle(handle_), registers(this) {}

Hardware::~Hardware() = default;

// ---- State, calibration and configuration files ---------------------------------------

VELMORA_ERRNUM Hardware::saveHardwareToFile(const char*) {
    // No return follows the raise, here or in the other refusing bodies with a return type: they
    // depend on vmu::raise not coming back.
    vmu::raise(kHeader, 193, "saveHardwareToFile", VELMORA_ERR_NOT_IMPLEMENTED);
}

// ---- Argument checks --------------------------------------------------------------------

void Hardware::checkChannel(int channel, bool allChannelsAllowed) {
    // Valid channels run from 0 to nchans - 1, so with nchans 2 channel 1 passes and channel 2
    // raises. A negative number raises as well.
    if (channel >= 0 && channel < hwProps.nchans) {
        return;
    }
    // The marker for all channels counts only where the operation can act on several channels; one
    // that returns a single channel's value passes false and refuses it.
    if (channel == kAllChannels && allChannelsAllowed) {
        return;
    }
    vmu::raise(kHeader, 208, "checkChannel", VELMORA_ERR_INVALID_CHANNEL);
}

// Gives a half-open range, so one loop serves both cases: channel 3 becomes 3 to 4, the marker
// becomes 0 to nchans. Nothing is checked here; callers validate the channel first, or a bad
// number passes straight into the range.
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
VELMORA_ERRNUM Hardware::setUserConfig(int) {
    vmu::raise(kHeader, 228, "setUserConfig", VELMORA_ERR_NOT_IMPLEMENTED);
}
int Hardware::getUserConfigCurrent() {
    vmu::raise(kHeader, 229, "getUserConfigCurrent", VELMORA_ERR_NOT_IMPLEMENTED);
}

// ---- Callbacks and error state ------------------------------------------------------------

void Hardware::setErrorCallback(velmora_error_callback callback) { errorCallback = callback; }
void Hardware::setAcquireCallback(velmora_acquire_callback callback) { acquireCallback = callback; }
void Hardware::setStimulusCallback(velmora_stimulus_callback callback) {
    stimulusCallback = callback;
}
// Kept as given, zero and negative counts included.
void Hardware::setAcquireCallbackCount(int samples) { acquireCallbackCount = samples; }
int Hardware::getAcquireCallbackCount() { return acquireCallbackCount; }

bool Hardware::notifyError(VELMORA_ERRNUM code) {
    // One copy serves both the null test and the call, so both see the same pointer even if the
    // callback is replaced in between.
    const velmora_error_callback callback = errorCallback;
    if (callback == nullptr) {
        return false;
    }
    // Runs on the thread that reports the error. The result then tells the caller whether a
    // callback was there to receive it.
    callback(handle, code, velmora_error_message(code));
    return true;
}

// ---- System monitor ---------------------------------------------------------------------

VELMORA_ERRNUM Hardware::SystemMonitorRun(int*, int*, int*) {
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

void Hardware::DiagnosticsRunCommon() {}
void Hardware::DiagnosticsRunBoard() {}

// ---- Raw register writes ----------------------------------------------------------------

VELMORA_ERRNUM Hardware::debugWriteAmpReg(int, int, int) { return VELMORA_ERR_OK; }
// Reports success without writing anything, so an OK from this body is no proof that a register
// changed. The send functions below raise instead.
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

// ---- Holding levels ---------------------------------------------------------------------------

bool Hardware::holdInRange(double value) const {
    // Absolute tolerance (volts) on both ends; written so that a value that is not a number is
    // outside too.
    constexpr double kTolerance = 1e-14;
    // The tolerance widens both ends by 1e-14. With a maximum of 1.0, a hold of 1 + 5e-15 is
    // accepted and 1 + 2e-14 is not, so a limit that picked up rounding error on its way here
    // still counts as inside.
    return value + kTolerance >= hwProps.stimulus_value_min &&
           value - kTolerance <= hwProps.stimulus_value_max;
}

// ---- Acquisition settings -----------------------------------------------------------------

void Hardware::setAcquireBufferSize(unsigned samplesPerChannel) {
    // A negative nchans is raised to 0 before the cast, which would otherwise make it a huge
    // count.
    const auto n = static_cast<std::size_t>(std::max(hwProps.nchans, 0));
    // Bounded by both the property and the vector, so a channel without an object is passed over
    // here, where getQueue would raise.
    for (std::size_t c = 0; c < n && c < channels.size(); ++c) {
        AcquisitionChannel& channel = channels[c];
        // Each channel is locked on its own, so for a moment some channels have the new limit
        // while later ones still have the old.
        const vmu::LockGuard lock(channel.lock);
        channel.queueLimit = samplesPerChannel;
    }
}

void Hardware::enableAutoZero(int channel, bool enable, int windowSize) {
    checkChannel(channel, true);
    int first = 0;
    int end = 0;
    getChannelRange(channel, &first, &end);
    for (int c = first; c < end; ++c) {
        // The channels are changed one after another. If getQueue or a channel raises part way
        // through, those before it keep their new setting.
        getQueue(c)->enableAutoZero(enable, windowSize);
        // Disabling re-applies the calibrated offset inside the channel already.
        if (enable) {
            applyChannelOffsets(c);
        }
    }
}

// ---- Automatic procedures -------------------------------------------------------------------

void Hardware::autoCompOffsetAdjustModeSet(int channel, int mode) {
    checkChannel(channel, true);
    int first = 0;
    int end = 0;
    getChannelRange(channel, &first, &end);
    for (int c = first; c < end; ++c) {
        {
            // An acquisition thread may be reading the modes (applyChannelOffsets).
            const vmu::LockGuard lock(activeOffsetsMutex);
            // Grows to the end of the addressed range and fills the gap with mode 0, the value the
            // getter reports for a channel never set. Setting channel 3 on an empty list gives
            // four entries, the first three 0. The list is not shortened here.
            if (offsetAdjustModes.size() < static_cast<std::size_t>(end)) {
                offsetAdjustModes.resize(static_cast<std::size_t>(end), 0);
            }
            offsetAdjustModes[static_cast<std::size_t>(c)] = mode;
        }
        // Comes after the mode is stored and the lock released: applyChannelOffsets reads the
        // modes, and must find the new one for the change to take effect now.
        applyChannelOffsets(c);
    }
}

int Hardware::autoCompOffsetAdjustModeGet(int channel) {
    // The marker for all channels is refused, since one returned mode cannot stand for several
    // channels.
    checkChannel(channel, false);
    const auto c = static_cast<std::size_t>(channel);
    // The setter may resize the modes meanwhile.
    const vmu::LockGuard lock(activeOffsetsMutex);
    return c < offsetAdjustModes.size() ? offsetAdjustModes[c] : 0;
}

// ---- Claims of the procedures and of the caller's starts -------------------------------------

void Hardware::beginCallerStart() {
    // A refusal by the gate is reported under startAcquire, not under this function's name.
    if (!gate_->beginCallerStart()) {
        vmu::raise(kClaimsUnit, kLineCallerStartRefused, "startAcquire",
                   VELMORA_ERR_DEVICE_CONTENTION);
    }
}

// Runs the rebuild while the device's slot is entered and taken alone, then gives both back in
// reverse order. An exception from the rebuild reaches the caller after that release.
void runTableRebuild(Hardware& device, const std::function<void()>& rebuild) {
    const int h = device.handle;
    // A device whose handle lies outside the slots, or whose gate is not the one in its slot, is
    // rebuilt without claims. The range is tested first because gateAt must not be asked for a
    // slot that does not exist.
    if (h < 0 || h >= kGateSlots || &device.gate() != &gateAt(h)) {
        rebuild();
        return;
    }
    // The caller holds the device: only a close of its own makes this refuse.
    if (enterSlot(h) == nullptr) {
        vmu::raise(kClaimsUnit, kLineRebuildClosed, "runTableRebuild", VELMORA_ERR_BAD_HANDLE);
    }
    // Declared before the guard, which holds a reference to it: locals are destroyed in reverse
    // order, so the list is still there when the guard's destructor runs.
    std::vector<int> flagged;
    // Set up after the slot is entered and before takeAlone, so a refused claim, a finished
    // rebuild and one that throws all leave by the same path. The flags go back first, while the
    // slot is still held.
    struct Leave {
        int h;
        std::vector<int>& flagged;
        ~Leave() {
            releaseAlone(flagged);
            leaveSlot(h);
        }
    } leave{h, flagged};
    // On refusal the raise below passes through the guard, which hands back whatever was flagged
    // so far and leaves the slot.
    if (!takeAlone(h, flagged)) {
        vmu::raise(kClaimsUnit, kLineRebuildRefused, "runTableRebuild",
                   VELMORA_ERR_DEVICE_CONTENTION);
    }
    rebuild();
}

void Hardware::autoCompensate(const AutoCompArgs& a) {
    // Unpacks the bundle into the overload with separate arguments. The sixth argument has no
    // counterpart taken from the bundle and is fixed at false. The rest go by position, so a
    // change in that overload's order must be repeated here.
    autoCompensate(a.v_hold, a.t_hold, a.v_step, a.t_step, a.use_leak, false, a.use_cfast,
                   a.use_cslow_a, a.use_cslow_b, a.use_cslow_c, a.use_cslow_d, a.update_artifact,
                   a.tuning, a.iterations, a.stimulus_index);
}

VELMORA_ERRNUM Hardware::autoArtifactDecayStart(double timeFraction) {
    // Only remembered here: the fraction is not checked, and the call reports OK for any value.
    artifactDecayStart = timeFraction;
    return VELMORA_ERR_OK;
}

// ---- Stimulus and utility outputs ---------------------------------------------------------

void Hardware::setUtilityDAC(double, int) {
    vmu::raise(kHeader, 389, "setUtilityDAC", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::setTriggerOut(int) {
    vmu::raise(kHeader, 390, "setTriggerOut", VELMORA_ERR_NOT_IMPLEMENTED);
}
void Hardware::setStimulusHold(double, int) {
    // The two holding calls answer NOT_SUPPORTED where their neighbours answer NOT_IMPLEMENTED, so
    // a caller that tells the codes apart sees a difference.
    vmu::raise(kHeader, 392, "setStimulusHold", VELMORA_ERR_NOT_SUPPORTED);
}
double Hardware::getStimulusHold(int) {
    vmu::raise(kHeader, 393, "getStimulusHold", VELMORA_ERR_NOT_SUPPORTED);
}
void Hardware::setVcmd(const Vcmd&, int) {
    vmu::raise(kHeader, 394, "setVcmd", VELMORA_ERR_NOT_IMPLEMENTED);
}
int Hardware::mostStimulusSegments() const {
    // The smaller limit wins: a device that reports more segments than a Vcmd may have is still
    // held to Vcmd::kMaxSegments.
    return std::min(hwProps.max_stimulus_segments, Vcmd::kMaxSegments);
}
// Hands out a pointer into the vector with no lock and no range check. The caller must pass a
// valid stimulus, and the pointer is void once the vector reallocates.
Vcmd* Hardware::getVcmd(int stimulus) { return &vcmds[static_cast<std::size_t>(stimulus)]; }
void Hardware::copyVcmd(int stimulus, Vcmd& into) {
    // Copying under the lock yields a complete command, not one that storeVcmd is halfway through
    // replacing. The stimulus index is the caller's to check.
    const vmu::LockGuard lock(vcmdsMutex);
    into = vcmds[static_cast<std::size_t>(stimulus)];
}
void Hardware::storeVcmd(int stimulus, const Vcmd& vcmd) {
    const vmu::LockGuard lock(vcmdsMutex);
    vcmds[static_cast<std::size_t>(stimulus)] = vcmd;
}
const char16_t* Hardware::getSlewLabel(int) {
    vmu::raise(kHeader, 396, "getSlewLabel", VELMORA_ERR_NOT_IMPLEMENTED);
}
VELMORA_ERRNUM Hardware::setSlew(int, int) {
    vmu::raise(kHeader, 397, "setSlew", VELMORA_ERR_NOT_IMPLEMENTED);
}

// Finds the longest stimulus that can be in use. With nstimuli 2 and four channels selecting 0, 0,
// 1 and 5, the set holds 0 and 1, and the larger of their two counts is returned.
std::uint64_t Hardware::getMaxSampleCount(double samplePeriod) {
    const int nstimuli = hwProps.nstimuli;
    std::set<int> inUse;
    if (modelTraits(identity.model).stimulusSelectedPerChannel) {
        for (int c = 0; c < hwProps.nchans; ++c) {
            const int s = registers.vcmd_select->getValue(c);
            // A selection outside the device's stimuli is ignored, not refused; if no channel has
            // a valid one, the result is 0.
            if (s >= 0 && s < nstimuli) {
                inUse.insert(s);
            }
        }
    } else {
        // Without a selection per channel, only stimulus 0 is measured.
        inUse.insert(0);
    }
    std::uint64_t result = 0;
    for (int s : inUse) {
        // Still needed after the filter above: stimulus 0 is entered unconditionally, and on a
        // device without stimuli this test drops it and leaves the result 0.
        if (s < nstimuli && static_cast<std::size_t>(s) < vcmds.size()) {
            result = std::max(result, getStimulusSampleCount(s, samplePeriod));
        }
    }
    return result;
}

std::uint64_t Hardware::getStimulusSampleCount(int stimulus, double samplePeriod) {
    // The lock is taken for one stimulus at a time, so getMaxSampleCount does not see all commands
    // frozen at one moment.
    const vmu::LockGuard lock(vcmdsMutex);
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
void Hardware::setTriggerInMode(bool activeHigh, double debounceDelay) {
    triggerInActiveHigh = activeHigh;
    triggerInDebounce = debounceDelay;
}

// ---- Acquisition control ------------------------------------------------------------------

bool Hardware::hasSoftwareStimulusStatus() { return false; }
int Hardware::takeSoftwareStimulusStatus() { return 0; }
void Hardware::startStimulus(int*, int, bool, bool, int, bool) {}
// The neutral checks accept any start; a back end with limits of its own has to replace them to
// refuse one.
void Hardware::checkAcquireStart(int, bool, bool, bool, bool) {}
void Hardware::checkStimulusStart(const int*, int, bool, bool, int, bool) {}

// Gives one entry per channel object: the multiplier if a listed stimulus drives the channel,
// otherwise 0. With four channels, stimulus 1 driving channels 0 and 2, and a multiplier of 4,
// starting stimulus 1 gives 4, 0, 4, 0.
std::vector<int> Hardware::startMultipliers(const int* stimuli, int count, int stimulusMultiplier) {
    std::vector<int> multipliers(channels.size(), 0);
    const vmu::LockGuard lock(stimulusChannelsMutex);
    for (int i = 0; i < count; ++i) {
        const auto s = static_cast<std::size_t>(stimuli[i]);
        // Unknown stimuli are skipped without an error, so a caller that wants them refused must
        // check beforehand.
        if (stimuli[i] < 0 || s >= stimulusChannels.size()) {
            continue;
        }
        for (const int c : stimulusChannels[s]) {
            if (c >= 0 && static_cast<std::size_t>(c) < multipliers.size()) {
                multipliers[static_cast<std::size_t>(c)] = stimulusMultiplier;
            }
        }
    }
    return multipliers;
}

std::vector<int> Hardware::allStimuli() const {
    // A negative stimulus count yields an empty list instead of an enormous size.
    std::vector<int> all(static_cast<std::size_t>(std::max(hwProps.nstimuli, 0)));
    std::iota(all.begin(), all.end(), 0);
    return all;
}

std::vector<int> Hardware::acquisitionMultipliers(bool configuresStimuli) {
    const std::vector<int> all = allStimuli();
    // A count of 0 makes startMultipliers pass over the list, so a start that configures no
    // stimuli gets 0 for each channel, not an empty vector.
    return startMultipliers(all.data(), configuresStimuli ? static_cast<int>(all.size()) : 0, 1);
}

// Returns a code instead of raising, and changes no filter itself. The cheap sums run over the
// channels first, then the costlier check runs for each channel asked about.
VELMORA_ERRNUM Hardware::filtersFit(int deviceMultiplier, const std::vector<int>& multipliers,
                                    bool everyChannel) {
    // A channel beyond the end of the list counts as having multiplier 0, so a short or empty
    // vector is allowed.
    const auto entry = [&](std::size_t c) { return c < multipliers.size() ? multipliers[c] : 0; };
    const auto asked = [&](std::size_t c) { return everyChannel || entry(c) != 0; };
    // The windows and the taps first: they cost nothing to work out, the kernels' checks as
    // much as the windows are wide.
    std::uint64_t taps = 0;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const std::uint64_t t = channels[c].filterTaps(deviceMultiplier, entry(c));
        // The largest 64-bit value is a marker, not a number of taps. It refuses the start only
        // for a channel that is asked about.
        if (t == std::numeric_limits<std::uint64_t>::max() && asked(c)) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE; // the window does not fit an int
        }
        // Channels not asked about are added too, because the bound applies to the device as a
        // whole.
        taps = SoftwareFilter::addDeviceTaps(taps, t);
    }
    if (taps > SoftwareFilter::kMaxDeviceTaps) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    // One object is handed to each filterFits call in turn, so what one channel's check leaves in
    // it is at hand for the next.
    SpreadCheck last;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (!asked(c)) {
            continue;
        }
        const VELMORA_ERRNUM code = channels[c].filterFits(deviceMultiplier, entry(c), &last);
        if (code != VELMORA_ERR_OK) {
            return code;
        }
    }
    return VELMORA_ERR_OK;
}
void Hardware::stopStimulus(int, bool) {}

// ---- Software filter ------------------------------------------------------------------------

namespace {

// The channels a filter operation addresses: one channel, or every channel for 0x8000; any
// other value is refused with a location line naming "hardware" and the operation's line.
void filterChannels(Hardware* hw, int channel, unsigned line, const char* function, int* first,
                    int* end) {
    // The order of tests lets the marker through although it lies above the last channel, while a
    // negative number is refused at once.
    if (channel < 0 || (channel >= hw->hwProps.nchans && channel != kAllChannels)) {
        vmu::raise("hardware", line, function, VELMORA_ERR_INVALID_CHANNEL);
    }
    hw->getChannelRange(channel, first, end);
}

} // namespace

// Every addressed channel's load is worked out before any is made: a refusal changes no
// channel. The taps all the device's channels would apply count against the bound as a start
// counts them: the others' kept kernels over their windows. Without make the call stops there,
// having changed and built nothing.
void Hardware::loadFilters(int first, int end, std::vector<FilterLoad>& loads, unsigned line,
                           const char* function, bool make) {
    lockFilterLoads();
    // Takes over the mutex that lockFilterLoads has just locked, without locking it again, and
    // frees it on each way out, the raises included.
    const vmu::LockGuard loading(filterLoadMutex, vmu::adopt_lock);
    std::uint64_t taps = 0;
    for (int c = first; c < end; ++c) {
        const auto i = static_cast<std::size_t>(c - first);
        // Plans are stored from index 0 whatever the first channel is: for channel 3 alone the
        // plan is loads[0]. The caller must size the list to end - first. Each plan also sees the
        // one before it, and the first gets null.
        getQueue(c)->planFilterLoad(&loads[i], i > 0 ? &loads[i - 1] : nullptr);
        taps = SoftwareFilter::addDeviceTaps(taps, loads[i].applied);
    }
    // Channels outside the range keep their kernels, but their taps use up the same device bound.
    for (int c = 0; c < hwProps.nchans; ++c) {
        if (c < first || c >= end) {
            taps = SoftwareFilter::addDeviceTaps(taps, getQueue(c)->filter.appliedTaps(0));
        }
    }
    if (taps > SoftwareFilter::kMaxDeviceTaps) {
        // Between acquisitions the kernels wait unbuilt for the next start's window, as kernels
        // that do not spread over the last one do; a run's are refused.
        for (FilterLoad& load : loads) {
            // All loads are tested before any is marked deferred. One that is held, or that does
            // not fit even alone, refuses the whole operation.
            if (load.held || !load.fitsAlone) {
                vmu::raise("hardware", line, function, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            }
        }
        for (FilterLoad& load : loads) {
            // The remaining loads are accepted but postponed: their applied taps drop to 0 and the
            // kernel is left for a later start.
            if (load.applied > 0) {
                load.deferred = true;
                load.applied = 0;
            }
        }
    }
    // A check therefore raises the same refusals as a real load up to the bound, but not one that
    // only building a kernel would bring out.
    if (!make) {
        return;
    }
    // Building works on the plans alone. Committing waits for its own loop, so a kernel that fails
    // for the last channel leaves the first ones as they were.
    for (FilterLoad& load : loads) {
        if (SoftwareFilter::buildLoad(&load, &filterSpreads) != VELMORA_ERR_OK) {
            vmu::raise("hardware", line, function, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
    }
    for (int c = first; c < end; ++c) {
        getQueue(c)->commitFilterLoad(loads[static_cast<std::size_t>(c - first)]);
    }
}

// Returns with the mutex locked; the caller must take it over or unlock it, as loadFilters does by
// adopting it.
void Hardware::lockFilterLoads() { filterLoadMutex.lock_noting_wait(filterLoadWaitHook); }

void Hardware::enableFilters(bool enable, int channel, bool make) {
    int first = 0;
    int end = 0;
    filterChannels(this, channel, 1129, "swFilterEnable", &first, &end);
    // One plan per addressed channel, in channel order, as loadFilters expects.
    std::vector<FilterLoad> loads(static_cast<std::size_t>(end - first));
    for (FilterLoad& load : loads) {
        load.enable = enable;
    }
    loadFilters(first, end, loads, 1129, "swFilterEnable", make);
}

void Hardware::setFilters(const std::shared_ptr<const std::vector<double>>& taps, int channel,
                          bool make) {
    int first = 0;
    int end = 0;
    filterChannels(this, channel, 1171, "swFilterSet", &first, &end);
    std::vector<FilterLoad> loads(static_cast<std::size_t>(end - first));
    for (FilterLoad& load : loads) {
        // Each plan shares the same read-only taps, so loading all channels does not copy the
        // kernel for each.
        load.keepTaps = taps;
        load.normalize = true;
    }
    loadFilters(first, end, loads, 1171, "swFilterSet", make);
}

void Hardware::swFilterEnable(bool enable, int channel) { enableFilters(enable, channel, true); }

void Hardware::checkSwFilterEnable(bool enable, int channel) {
    // Goes through the same planning as the real call but builds and commits nothing. The lock is
    // released on return, so a load made in between can still change the outcome.
    enableFilters(enable, channel, false);
}

void Hardware::swFilterSet(std::vector<double> kernel, int channel) {
    // One copy of the taps, kept by every channel it loads into.
    setFilters(std::make_shared<const std::vector<double>>(std::move(kernel)), channel, true);
}

void Hardware::checkSwFilterSet(const std::shared_ptr<const std::vector<double>>& kernel,
                                int channel) {
    setFilters(kernel, channel, false);
}

void Hardware::swFilterAutoDownsample(bool enable, int channel) {
    int first = 0;
    int end = 0;
    filterChannels(this, channel, 1150, "swFilterAutoDownsample", &first, &end);
    for (int c = first; c < end; ++c) {
        // Set directly on each channel, without the plan and the device-wide tap count that
        // enabling or setting a filter goes through.
        getQueue(c)->setAutoDownsample(enable);
    }
}

// ---- Samples ------------------------------------------------------------------------------

unsigned Hardware::getSamplesAvailable(int channel) {
    checkChannel(channel, true);
    int first = 0;
    int end = 0;
    getChannelRange(channel, &first, &end);
    auto waiting = [this](int c) { return static_cast<unsigned>(getQueue(c)->samplesAvailable()); };
    // For all channels the smallest count is returned, so that many can be read from each: 120,
    // 100 and 110 waiting give 100. Starting from the first channel outside the loop means a
    // device with no channels raises in getQueue.
    unsigned result = waiting(first);
    for (int c = first + 1; c < end; ++c) {
        result = std::min(result, waiting(c));
    }
    return result;
}

double Hardware::getI2DScale(int channel) {
    checkChannel(channel, false);
    AcquisitionChannel* queue = getQueue(channel);
    // The scale is read under the channel's lock so that it is not fetched in the middle of an
    // update made under the same lock.
    const vmu::LockGuard lock(queue->lock);
    return queue->scale;
}

bool Hardware::readClipDetect(int channel) {
    checkChannel(channel, false);
    return getQueue(channel)->readClipDetect();
}

unsigned Hardware::read(int channel, std::int16_t* samples, std::int64_t requested,
                        std::uint64_t* firstSample, bool* lastSample) {
    return readChannel(this, channel, samples, requested, firstSample, lastSample);
}
unsigned Hardware::read(int channel, double* samples, std::int64_t requested,
                        std::uint64_t* firstSample, bool* lastSample) {
    return readChannel(this, channel, samples, requested, firstSample, lastSample);
}
unsigned Hardware::read(int channel, float* samples, std::int64_t requested,
                        std::uint64_t* firstSample, bool* lastSample) {
    return readChannel(this, channel, samples, requested, firstSample, lastSample);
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

// ---- Device layout ----------------------------------------------------------------------------

void Hardware::sendInitCommands() {}
void Hardware::configureSlots() {}
// The neutral layout is the identity in both mappings, with no range check: a number comes back as
// it went in.
int Hardware::mapChannelAddress(int channel) { return channel; }
int Hardware::mapChannel(int position) { return position; }

AcquisitionChannel* Hardware::getQueue(int channel) {
    // Both bounds are needed, because the property and the vector are set separately and may
    // differ for a time; indexing by nchans alone could run past the objects.
    if (channel < 0 || channel >= hwProps.nchans ||
        static_cast<std::size_t>(channel) >= channels.size()) {
        vmu::raise(kHeader, 477, "getQueue", VELMORA_ERR_INVALID_CHANNEL);
    }
    // The pointer stays good only until the vector is resized; see resizeChannelVector.
    return &channels[static_cast<std::size_t>(channel)];
}

void resizeChannelVector(Hardware& device, int count) {
    std::vector<AcquisitionChannel>& channels = device.channels;
    // A negative count is treated as 0 and empties the vector.
    const std::size_t wanted = count > 0 ? static_cast<std::size_t>(count) : 0;
    // Shrinking removes channels from the end, so those that remain keep their number and state.
    while (channels.size() > wanted) {
        channels.pop_back();
    }
    if (channels.size() < wanted) {
        const AcquisitionChannel fresh(&device);
        // Reserving may move the existing channels to new storage, which voids pointers from
        // getQueue. No other thread may be using a channel during the resize.
        channels.reserve(wanted);
        while (channels.size() < wanted) {
            channels.push_back(fresh);
        }
    }
    // The added channels are copies of one object and share its index until this loop numbers
    // them. Growing from 2 to 4 keeps channels 0 and 1 and gives the copies 2 and 3.
    for (std::size_t c = 0; c < channels.size(); ++c) {
        AcquisitionChannel& channel = channels[c];
        const vmu::LockGuard lock(channel.lock);
        channel.channelIndex = static_cast<int>(c);
    }
}

// ---- Further device operations ----------------------------------------------------------------

void Hardware::doZap(double, double, int*, int) {
    vmu::raise(kHeader, 483, "doZap", VELMORA_ERR_NOT_IMPLEMENTED);
}
int Hardware::getHWVersion() { return 0; }

// An empty mark, matched by a confirmTransfers that ignores its argument. A back end that tracks
// transfers has to replace the two together.
TransferMark Hardware::transferMark() { return {}; }

void Hardware::confirmTransfers(const TransferMark&) {}

} // namespace OrvanecAPI
