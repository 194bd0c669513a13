// The channel settings on registers, written once for every back end: gain, source and
// stimulus selection, channel enables and the boost settings that follow the gain; the
// compensation registers, their enables and the front-end switches; the register properties;
// the gain and source labels.
//
// Each operation checks its arguments first (a location line naming "hardware" and the fixed
// line of the check, then the code), so a refusal writes no register. Registers a model does
// not build are the absent-register stand-ins: they take any write, send nothing and read 0.
// The switch getters and the compensation getters therefore need no special case for them.
#include "device/hardware.h"
#include "device/model_traits.h"
#include "vmu/errnum.h"

#include "vmu/vmu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "hardware";

// Location lines of the checks.
constexpr unsigned kLineSetGain = 332;
constexpr unsigned kLineSetGain1 = 347;
constexpr unsigned kLineSetGain2 = 364;
constexpr unsigned kLineGetGain = 377;
constexpr unsigned kLineGetGain1 = 411;
constexpr unsigned kLineGetGain2 = 423;
constexpr unsigned kLineSetSource = 436;
constexpr unsigned kLineGetSource = 448;
constexpr unsigned kLineSetStimulus = 477;
constexpr unsigned kLineGetStimulus = 490;
constexpr unsigned kLineGetBoost = 511;
constexpr unsigned kLineGetBoostSupported = 522;
constexpr unsigned kLineGetIClampEnable = 545;
constexpr unsigned kLineGetVcmdEnable = 567;
constexpr unsigned kLineGetRs100 = 590;
constexpr unsigned kLineGetIclampOn = 613;
constexpr unsigned kLineSetBessel = 626;
constexpr unsigned kLineGetBessel = 641;
constexpr unsigned kLineSetHPF = 656;
constexpr unsigned kLineGetHPF = 670;
constexpr unsigned kLineSetRegChannel = 705;
constexpr unsigned kLineSetRegNone = 713;
constexpr unsigned kLineSetRegRange = 720;
constexpr unsigned kLineRseriesVsLeak = 749;
constexpr unsigned kLineLeakVsRseries = 783;
constexpr unsigned kLineGetRegChannel = 802;
constexpr unsigned kLineGetRegNull = 806;
constexpr unsigned kLineGetRegNone = 813;
constexpr unsigned kLineSetEnableChannel = 834;
constexpr unsigned kLineSetEnableNone = 840;
constexpr unsigned kLineGetEnableChannel = 859;
constexpr unsigned kLineGetEnableNull = 863;
constexpr unsigned kLineGetEnableNone = 869;
constexpr unsigned kLineRegProps = 884;
constexpr unsigned kLineSetDigitalLeak = 926;
constexpr unsigned kLineGetDigitalLeakNull = 948;
constexpr unsigned kLineGetDigitalLeakChannel = 951;
constexpr unsigned kLineSetDigitalLeakEnable = 966;
constexpr unsigned kLineGetDigitalLeakEnableNull = 988;
constexpr unsigned kLineGetDigitalLeakEnableChannel = 991;
constexpr unsigned kLineGetLeak = 1005;
constexpr unsigned kLineSetLeak = 1040;
constexpr unsigned kLineGetJP = 1068;
constexpr unsigned kLineSetJP = 1103;
constexpr unsigned kLineGainLabel = 1259;
constexpr unsigned kLineGain1Label = 1267;
constexpr unsigned kLineGain2Label = 1275;
constexpr unsigned kLineSourceLabel = 1283;
// A stimulus index outside the device's stimuli reaching the stimulus assignment (the
// callers check it; this guards the channel sets).
constexpr unsigned kLineStimulusSelectIndex = 1412;
constexpr unsigned kLineStimulusSelectUnsupported = 1415;
constexpr unsigned kLineStimulusSelectRestore = 1445;
// A utility output outside the device's utility outputs (the register has no entry for it).
constexpr unsigned kLineUtilityIndex = 1497;
constexpr unsigned kLineEnableOwned = 1547;

// The codes a register spans; a percentage maps 0..100 onto them.
constexpr double kCodeSpan = 255.0;
// Utility outputs have register entries 0..127 after the channels.
constexpr int kMaxUtilityOutputs = 128;

// The marker file that switches on the series-resistance and leak test.
constexpr const char* kCheckLeakRseriesFile = "check_leak_rseries";

[[noreturn]] void fail(unsigned line, const char* function, VELMORA_ERRNUM code) {
    vmu::raise(kUnit, line, function, code);
}

// The channel test of the compensation operations: a channel index, or 0x8000 when allowed.
void testChannel(const Hardware* hw, int channel, bool allChannels, unsigned line,
                 const char* function) {
    if (channel >= 0 &&
        (channel < hw->hwProps.nchans || (allChannels && channel == kAllChannels))) {
        return;
    }
    fail(line, function, VELMORA_ERR_INVALID_CHANNEL);
}

template <class T>
void requireOut(const T* out, unsigned line, const char* function) {
    if (out == nullptr) {
        fail(line, function, VELMORA_ERR_RETURN_POINTER_NULL);
    }
}

bool present(IRegister* reg) { return reg != nullptr && !reg->getHWReg()->isNop(); }

// What the stimulus-select register holds beyond the stimulus index.
int stimulusOffset(VELMORA_HW_MODEL model) { return modelTraits(model).stimulusSelectOffset; }

// One-hot gain stages, two source switches, JP's enable active low.
bool switchedGainAndSource(const Hardware* hw) {
    return modelTraits(hw->identity.model).switchedGainAndSource;
}

// True when the table left the gain member on the absent-register stand-in, which keeps
// nothing (the Nimbra's one-hot stages are handled apart).
bool gainWithoutRegister(Hardware* hw) {
    return !switchedGainAndSource(hw) && hw->registers.gain == hw->registers.null_int;
}

int keptGain(const Hardware* hw, int channel) {
    const vmu::LockGuard lock(hw->gainsWithoutRegisterMutex);
    const std::vector<int>& kept = hw->gainsWithoutRegister;
    const int c = channel == kAllChannels ? 0 : channel;
    return c >= 0 && static_cast<std::size_t>(c) < kept.size() ? kept[static_cast<std::size_t>(c)]
                                                               : 0;
}

// The one-hot stage set on the channel, or -1 when none is.
int oneHotGainStage(const Hardware* hw, int channel) {
    const IRegisterInt* stages[] = {hw->registers.gain0.get(), hw->registers.gain1.get(),
                                    hw->registers.gain2.get(), hw->registers.gain3.get()};
    for (int g = 0; g < 4; ++g) {
        if (stages[g]->getValue(channel) == 1) {
            return g;
        }
    }
    return -1;
}

void keepGain(Hardware* hw, int channel, int gain) {
    const vmu::LockGuard lock(hw->gainsWithoutRegisterMutex);
    std::vector<int>& kept = hw->gainsWithoutRegister;
    const auto nchans = static_cast<std::size_t>(std::max(hw->hwProps.nchans, 0));
    if (kept.size() < nchans) {
        kept.resize(nchans, 0);
    }
    if (channel == kAllChannels) {
        std::fill(kept.begin(), kept.end(), gain);
    } else if (channel >= 0 && static_cast<std::size_t>(channel) < kept.size()) {
        kept[static_cast<std::size_t>(channel)] = gain;
    }
}

// The channels a channel argument addresses.
std::pair<int, int> rangeOf(Hardware* hw, int channel) {
    int first = 0;
    int end = 0;
    hw->getChannelRange(channel, &first, &end);
    return {first, end};
}

// The channel's stimulus index as the stimulus-select register holds it (less the model's
// offset). A register value that names no stimulus of the device (an absent register on a
// model with an offset reads -7) counts as stimulus 0, so it never indexes the channel sets.
int registerStimulus(Hardware* hw, int channel) {
    if (hw->hwProps.nstimuli <= 1) {
        return 0;
    }
    const int s = hw->registers.vcmd_select->getValue(channel) - stimulusOffset(hw->identity.model);
    return s >= 0 && s < hw->hwProps.nstimuli ? s : 0;
}

bool channelEnabled(AcquisitionChannel* ch) {
    const vmu::LockGuard lock(ch->lock);
    return ch->enabled;
}

int channelStimulus(AcquisitionChannel* ch) {
    const vmu::LockGuard lock(ch->lock);
    return ch->stimulusIndex;
}

// Set s of the channel sets, the vector grown to nstimuli + 1 sets when a back end has not
// sized it yet. Caller holds stimulusChannelsMutex.
std::set<int>& channelSet(Hardware* hw, int s) REQUIRES(hw->stimulusChannelsMutex) {
    const auto wanted = static_cast<std::size_t>(std::max(hw->hwProps.nstimuli, 0)) + 1;
    if (hw->stimulusChannels.size() < wanted) {
        hw->stimulusChannels.resize(wanted);
    }
    return hw->stimulusChannels[static_cast<std::size_t>(s)];
}

// Moves a channel into set `to`, out of whichever other set holds it: the sets are searched
// rather than trusted to match the register, so a channel lies in exactly one set whatever
// the register held before (a restored state, an absent register).
void moveChannel(Hardware* hw, int channel, int to) REQUIRES(hw->stimulusChannelsMutex) {
    channelSet(hw, to); // sizes the vector
    for (std::size_t s = 0; s < hw->stimulusChannels.size(); ++s) {
        if (static_cast<int>(s) != to) {
            hw->stimulusChannels[s].erase(channel);
        }
    }
    channelSet(hw, to).insert(channel);
}

// The register value of a switch getter: non-zero means on; 0x8000 reads channel 0.
bool readSwitch(IRegisterInt* reg, int channel) { return reg->getValue(channel) != 0; }

// Value range of a register for ChannelSetReg: the bounds themselves and half a step beyond
// them pass, as they still round to the end codes.
bool inValueRange(IRegisterDouble* r, double value) {
    const double h = r->getLsb() / 2;
    return value >= r->getMin() - h && value <= r->getMax() + h;
}

// A percentage for ChannelSetReg: 0..100 with half a code step beyond either end.
bool inPercentRange(double percent) {
    const double h = 100.0 / kCodeSpan / 2;
    return percent >= -h && percent <= 100.0 + h;
}

bool markerFilePresent() {
    std::FILE* f = std::fopen(kCheckLeakRseriesFile, "rb");
    if (f == nullptr) {
        return false;
    }
    std::fclose(f);
    return true;
}

// Writes value + half a step, held to the register's range, so that a value in the top
// half-step (or beyond either end, as the automatic procedures may compute) reaches the end
// code instead of a code past it.
void writeRounded(IRegisterDouble* r, int channel, double value) {
    r->setValue(channel, std::clamp(value + r->getLsb() / 2, r->getMin(), r->getMax()));
}

// Source labels: the Lorimel reports its own four (headFirstSourceLabels), every other model
// these.
const char16_t* const kSourceLabels[4] = {u"None", u"Head", u"Model", u"Model 2"};
const char16_t* const kLorimelSourceLabels[4] = {u"Head", u"Loopback", u"NA", u"NA"};

const char16_t* labelAt(const std::vector<std::u16string>& labels, int index, int bound,
                        unsigned line, const char* function) {
    if (index < 0 || index >= bound || static_cast<std::size_t>(index) >= labels.size()) {
        fail(line, function, VELMORA_ERR_INVALID_CHOICE);
    }
    return labels[static_cast<std::size_t>(index)].c_str();
}

} // namespace

// ---- Gain ---------------------------------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetGain(int channel, int gain) {
    checkChannel(channel, true);
    if (gain < 0 || gain >= hwProps.ngains) {
        fail(kLineSetGain, "ChannelSetGain", VELMORA_ERR_INVALID_CHOICE);
    }
    setGain(channel, gain, true);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelSetGain1(int channel, int value) {
    if (registers.gain1.get() == registers.gain.get()) {
        return ChannelSetGain(channel, value);
    }
    checkChannel(channel, true);
    if (value < 0 || value >= hwPropsEx01.ngains1) {
        fail(kLineSetGain1, "ChannelSetGain1", VELMORA_ERR_INVALID_CHOICE);
    }
    registers.gain1->setValue(channel, value);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelSetGain2(int channel, int value) {
    if (registers.gain2.get() == registers.gain.get()) {
        return ChannelSetGain(channel, value);
    }
    checkChannel(channel, true);
    if (value < 0 || value >= hwPropsEx01.ngains2) {
        fail(kLineSetGain2, "ChannelSetGain2", VELMORA_ERR_INVALID_CHOICE);
    }
    registers.gain2->setValue(channel, value);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetGain(int channel, int* gain) {
    checkChannel(channel, true);
    requireOut(gain, kLineGetGain, "ChannelGetGain");
    if (switchedGainAndSource(this)) {
        // None set reads as gain 1 here (getGain says 0).
        const int stage = oneHotGainStage(this, channel);
        *gain = stage >= 0 ? stage : 1;
    } else if (gainWithoutRegister(this)) {
        *gain = keptGain(this, channel);
    } else {
        *gain = registers.gain->getValue(channel);
    }
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetGain1(int channel, int* value) {
    checkChannel(channel, true);
    requireOut(value, kLineGetGain1, "ChannelGetGain1");
    *value = registers.gain1->getValue(channel);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetGain2(int channel, int* value) {
    checkChannel(channel, true);
    requireOut(value, kLineGetGain2, "ChannelGetGain2");
    *value = registers.gain2->getValue(channel);
    return VELMORA_ERR_OK;
}

int Hardware::getGain(int channel) {
    if (switchedGainAndSource(this)) {
        const int stage = oneHotGainStage(this, channel);
        return stage >= 0 ? stage : 0;
    }
    if (gainWithoutRegister(this)) {
        return keptGain(this, channel);
    }
    return registers.gain->getValue(channel);
}

void Hardware::setGain(int channel, int gain, bool writeRegisters) {
    // The gain and the scale it installs change together: a scale calibration switch on another
    // thread comes before or after both (see calibrationMutex).
    calibrationMutex.lock_noting_wait(calibrationWaitHook);
    const vmu::LockGuard calibrationLock(calibrationMutex, vmu::adopt_lock);
    setGainLocked(channel, gain, writeRegisters);
}

void Hardware::setGainLocked(int channel, int gain, bool writeRegisters) {
    if (writeRegisters) {
        if (switchedGainAndSource(this)) {
            registers.gain0->setValue(channel, gain == 0 ? 1 : 0);
            registers.gain1->setValue(channel, gain == 1 ? 1 : 0);
            registers.gain2->setValue(channel, gain == 2 ? 1 : 0);
            registers.gain3->setValue(channel, gain == 3 ? 1 : 0);
        } else if (gainWithoutRegister(this)) {
            keepGain(this, channel, gain);
        } else {
            registers.gain->setValue(channel, gain);
        }
    }
    const auto [first, end] = rangeOf(this, channel);
    Grid<double, 2>& scales = calibration.scales;
    for (int c = first; c < end; ++c) {
        // An uncalibrated gain (a zero entry, or none in the table) scales by 1.
        const double entry = scales.contains(gain, c) ? scales.at(gain, c) : 0.0;
        AcquisitionChannel* ch = getQueue(c);
        {
            const vmu::LockGuard lock(ch->lock);
            ch->scale = entry != 0.0 ? entry : 1.0;
        }
        ch->setDigitalLeak(0.0);
        ch->setDigitalLeak2(0.0);
        {
            // An acquisition thread may be reading the coefficients (applyChannelOffsets).
            const vmu::LockGuard lock(activeOffsetsMutex);
            if (static_cast<std::size_t>(c) < offsetAdjustCoefficients.size()) {
                offsetAdjustCoefficients[static_cast<std::size_t>(c)] = 0.0;
            }
        }
        applyChannelOffsets(c);
    }
    // The Lorimel's gain register drives the stage registers whose listeners compute the
    // channel scale; writing it again lets that scale replace the table's.
    if (writeRegisters && modelTraits(identity.model).gainWrittenTwice) {
        registers.gain->setValue(channel, gain);
    }
}

// ---- Source -------------------------------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetSource(int channel, int source) {
    checkChannel(channel, true);
    if (source < 0 || source >= hwProps.nsources) {
        fail(kLineSetSource, "ChannelSetSource", VELMORA_ERR_INVALID_CHOICE);
    }
    setSource(channel, source);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetSource(int channel, int* source) {
    checkChannel(channel, true);
    requireOut(source, kLineGetSource, "ChannelGetSource");
    *source = getSource(channel);
    return VELMORA_ERR_OK;
}

void Hardware::setSource(int channel, int source) {
    // The source registers only need to exist: on some models the source is a choice whose
    // own endpoint is the null register while each choice writes a register of its own (the
    // Castra's and the Kelvo's input enables), so "present" would skip every write.
    if (switchedGainAndSource(this)) {
        if (registers.source0 != nullptr && registers.source1 != nullptr) {
            registers.source0->setValue(channel, source == 2 ? 1 : 0);
            registers.source1->setValue(channel, source == 1 ? 1 : 0);
        }
        return;
    }
    if (registers.source != nullptr) {
        registers.source->setValue(channel, source);
    }
}

int Hardware::getSource(int channel) {
    if (switchedGainAndSource(this)) {
        if (registers.source0->getValue(channel) == 1) {
            return 2;
        }
        return registers.source1->getValue(channel) == 1 ? 1 : 0;
    }
    return registers.source->getValue(channel);
}

// ---- Stimulus selection -------------------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetStimulus(int channel, int stimulus) {
    checkChannel(channel, true);
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        fail(kLineSetStimulus, "ChannelSetStimulus", VELMORA_ERR_INVALID_STIMULUS);
    }
    setStimulusSelect(channel, stimulus, true);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetStimulus(int channel, int* stimulus) {
    checkChannel(channel, true);
    requireOut(stimulus, kLineGetStimulus, "ChannelGetStimulus");
    *stimulus = registerStimulus(this, channel == kAllChannels ? 0 : channel);
    return VELMORA_ERR_OK;
}

void Hardware::setStimulusSelect(int channel, int stimulus, bool writeRegister) {
    if (!hwPropsEx01.supports_stimulus_select) {
        fail(kLineStimulusSelectUnsupported, "setStimulusSelect", errnum::kErrNoStimulusSelect);
    }
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        fail(kLineStimulusSelectIndex, "setStimulusSelect", VELMORA_ERR_INVALID_STIMULUS);
    }
    if (channel != kAllChannels) {
        AcquisitionChannel* ch = getQueue(channel);
        if (channelEnabled(ch)) {
            const vmu::LockGuard lock(stimulusChannelsMutex);
            ch->set_stimulus_index(stimulus);
            moveChannel(this, channel, stimulus);
        }
    } else {
        // Switch every enabled channel's object first; if one refuses (a run in progress),
        // the ones already switched go back, so the channels, the sets and the register stay
        // as they were.
        std::vector<std::pair<int, int>> switched; // channel, previous stimulus
        try {
            for (int c = 0; c < hwProps.nchans; ++c) {
                AcquisitionChannel* ch = getQueue(c);
                if (!channelEnabled(ch)) {
                    continue;
                }
                const int previous = channelStimulus(ch);
                ch->set_stimulus_index(stimulus);
                switched.emplace_back(c, previous);
            }
        } catch (...) {
            for (auto it = switched.rbegin(); it != switched.rend(); ++it) {
                try {
                    getQueue(it->first)->set_stimulus_index(it->second);
                } catch (...) {
                    // The channel was just switched, so it is free to switch back.
                }
            }
            vmu::write_location_line(kUnit, kLineStimulusSelectRestore, "setStimulusSelect");
            throw;
        }
        const vmu::LockGuard lock(stimulusChannelsMutex);
        for (const auto& entry : switched) {
            moveChannel(this, entry.first, stimulus);
        }
    }
    if (writeRegister) {
        registers.vcmd_select->setValue(channel, stimulus + stimulusOffset(identity.model));
    }
}

void Hardware::setUtilityStimulusSelect(int utility, int stimulus) {
    // Utility u is entry nchans + u of the register; an index without an entry would write
    // past the register's cache.
    const int outputs = std::min(hwProps.n_utility_dacs, kMaxUtilityOutputs);
    if (utility < 0 || utility >= outputs) {
        fail(kLineUtilityIndex, "setUtilityStimulusSelect", VELMORA_ERR_INVALID_CHANNEL);
    }
    registers.vcmd_select->setValue(hwProps.nchans + utility,
                                    stimulus + stimulusOffset(identity.model));
}

void Hardware::enableChannel(int channel, bool enable) {
    if (channel == kAllChannels) {
        // Every channel or none: each refusal is found before any channel changes.
        for (int c = 0; c < hwProps.nchans; ++c) {
            AcquisitionChannel* ch = getQueue(c);
            if (channelEnabled(ch) == enable) {
                continue;
            }
            const int cur = registerStimulus(this, c);
            if (static_cast<std::size_t>(cur) < vcmds.size() &&
                vcmds[static_cast<std::size_t>(cur)].owned()) {
                fail(kLineEnableOwned, "enableChannel", VELMORA_ERR_DEVICE_CONTENTION);
            }
            if (enable) {
                ch->refuseStimulusSwitchWhenEnabled();
            }
        }
        for (int c = 0; c < hwProps.nchans; ++c) {
            Hardware::enableChannel(c, enable);
        }
        return;
    }
    AcquisitionChannel* ch = getQueue(channel);
    const bool was = channelEnabled(ch);
    if (was == enable) {
        return;
    }
    const int cur = registerStimulus(this, channel);
    if (static_cast<std::size_t>(cur) < vcmds.size() &&
        vcmds[static_cast<std::size_t>(cur)].owned()) {
        fail(kLineEnableOwned, "enableChannel", VELMORA_ERR_DEVICE_CONTENTION);
    }
    const int nstimuli = std::max(hwProps.nstimuli, 0);
    const int destination = enable ? cur : nstimuli;
    {
        const vmu::LockGuard lock(ch->lock);
        ch->enabled = enable;
    }
    // A read waiting on a channel now disabled expects nothing more of it.
    ch->condition.notify_all();
    const vmu::LockGuard lock(stimulusChannelsMutex);
    try {
        ch->set_stimulus_index(destination);
    } catch (...) {
        const vmu::LockGuard channelLock(ch->lock);
        ch->enabled = was;
        throw;
    }
    moveChannel(this, channel, destination);
}

void Hardware::applyBoostSettings(int channel) {
    checkChannel(channel, true);
    const auto [first, end] = rangeOf(this, channel);
    for (int c = first; c < end; ++c) {
        const int g = registers.gain->getValue(c);
        // A channel or gain without a setting (before a back end has sized the table) keeps
        // its boost registers as they are.
        if (!boostSettings.contains(c, g)) {
            continue;
        }
        const BoostSetting s = boostSettings.at(c, g);
        ChannelSetBoostEnable(c, s.enable);
        registers.boost_lpf->setValue(c, s.lpf);
        registers.boost_gain->setValue(c, s.gain);
        registers.boost_freq->setValue(c, s.frequency);
    }
}

// ---- Front-end switches -------------------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetIClampEnable(int channel, bool enable) {
    checkChannel(channel, true);
    registers.iclamp_en->setValue(channel, enable ? 1 : 0);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelGetIClampEnable(int channel, bool* enable) {
    checkChannel(channel, true);
    requireOut(enable, kLineGetIClampEnable, "ChannelGetIClampEnable");
    *enable = readSwitch(registers.iclamp_en.get(), channel);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelSetVcmdEnable(int channel, bool enable) {
    checkChannel(channel, true);
    registers.vcmd_en->setValue(channel, enable ? 1 : 0);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelGetVcmdEnable(int channel, bool* enable) {
    checkChannel(channel, true);
    requireOut(enable, kLineGetVcmdEnable, "ChannelGetVcmdEnable");
    *enable = readSwitch(registers.vcmd_en.get(), channel);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelSetRs100Enable(int channel, bool enable) {
    checkChannel(channel, true);
    registers.rs100_en->setValue(channel, enable ? 1 : 0);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelGetRs100Enable(int channel, bool* enable) {
    checkChannel(channel, true);
    requireOut(enable, kLineGetRs100, "ChannelGetRs100Enable");
    *enable = readSwitch(registers.rs100_en.get(), channel);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelSetIclampOn(int channel, bool on) {
    checkChannel(channel, true);
    registers.iclamp_on->setValue(channel, on ? 1 : 0);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelGetIclampOn(int channel, bool* on) {
    checkChannel(channel, true);
    requireOut(on, kLineGetIclampOn, "ChannelGetIclampOn");
    *on = readSwitch(registers.iclamp_on.get(), channel);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelSetBoostEnable(int channel, bool enable) {
    checkChannel(channel, true);
    registers.boost_en->setValue(channel, enable ? 1 : 0);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelGetBoostEnable(int channel, bool* enable) {
    checkChannel(channel, true);
    requireOut(enable, kLineGetBoost, "ChannelGetBoostEnable");
    *enable = readSwitch(registers.boost_en.get(), channel);
    return VELMORA_ERR_OK;
}
VELMORA_ERRNUM Hardware::ChannelGetBoostEnableSupported(bool* supported) {
    requireOut(supported, kLineGetBoostSupported, "ChannelGetBoostEnableSupported");
    *supported = present(registers.boost_en.get());
    return VELMORA_ERR_OK;
}

// ---- Bessel and high-pass filters ---------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetBessel(int channel, int value) {
    checkChannel(channel, true);
    if (value < 0 || value > 255) {
        fail(kLineSetBessel, "ChannelSetBessel", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    IRegisterDouble* r = registers.bessel.get();
    r->setValue(channel, r->getMin() + r->getLsb() * value);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetBessel(int channel, int* value) {
    checkChannel(channel, true);
    requireOut(value, kLineGetBessel, "ChannelGetBessel");
    IRegisterDouble* r = registers.bessel.get();
    // Rounded to the nearest setting: the quotient of a stored setting falls a rounding error
    // either side of the whole number, and truncating it would read back one setting lower.
    const double steps = (r->getValue(channel) - r->getMin()) / r->getLsb();
    *value = static_cast<int>(std::floor(steps + 0.5));
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelSetHPF(int channel, int value) {
    checkChannel(channel, true);
    if (value < 0 || value > 255) {
        fail(kLineSetHPF, "ChannelSetHPF", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    // Only the settings the description reports: the offset tables hold those and no more. A
    // device that reports no high-pass filter takes the setting and does nothing with it.
    if (!hwPropsEx01.supports_hpf) {
        return VELMORA_ERR_OK;
    }
    if (value < hwPropsEx01.hpf_value_min || value > hwPropsEx01.hpf_value_max) {
        fail(kLineSetHPF, "ChannelSetHPF", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    registers.hpf->setValue(channel, value);
    applyChannelOffsets(channel);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetHPF(int channel, int* value) {
    checkChannel(channel, true);
    requireOut(value, kLineGetHPF, "ChannelGetHPF");
    *value = hwPropsEx01.supports_hpf ? registers.hpf->getValue(channel) : 0;
    return VELMORA_ERR_OK;
}

// ---- Compensation registers -----------------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetReg(VELMORA_REGISTER reg, int channel, double value,
                                       bool percent) {
    testChannel(this, channel, true, kLineSetRegChannel, "ChannelSetReg");
    IRegisterDouble* r = registers.getRegister(reg);
    if (r == nullptr) {
        fail(kLineSetRegNone, "ChannelSetReg", errnum::kErrNoRegisterWrite);
    }
    // A percentage is a share of the code span, whatever the register's units; it is tested
    // as such and turned into the register's value for the test of the leak pair.
    const bool inRange = percent ? inPercentRange(value) : inValueRange(r, value);
    if (!inRange) {
        fail(kLineSetRegRange, "ChannelSetReg", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if ((reg == VELMORA_REG_RSERIES || reg == VELMORA_REG_LEAK) && markerFilePresent()) {
        const double v =
            percent ? r->fractionToValue(std::clamp(value, 0.0, 100.0) / 100.0) : value;
        const auto [first, end] = rangeOf(this, channel);
        for (int c = first; c < end; ++c) {
            if (reg == VELMORA_REG_RSERIES && present(registers.leak.get())) {
                const double leak = registers.leak->getValue(c);
                if (leak > 0 && 1000.0 * v > 1000000.0 / leak) {
                    fail(kLineRseriesVsLeak, "ChannelSetReg",
                         VELMORA_ERR_INVALID_REGISTER_COMBINATION);
                }
            }
            if (reg == VELMORA_REG_LEAK && present(registers.rseries.get())) {
                const double rs = registers.rseries->getValue(c);
                if (v > 0 && 1000.0 * rs > 1000000.0 / v) {
                    fail(kLineLeakVsRseries, "ChannelSetReg",
                         VELMORA_ERR_INVALID_REGISTER_COMBINATION);
                }
            }
        }
    }
    if (percent) {
        r->setPercent(channel, value);
    } else {
        r->setValue(channel, value);
    }
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetReg(VELMORA_REGISTER reg, int channel, double* value,
                                       bool percent) {
    testChannel(this, channel, true, kLineGetRegChannel, "ChannelGetReg");
    requireOut(value, kLineGetRegNull, "ChannelGetReg");
    IRegisterDouble* r = registers.getRegister(reg);
    if (r == nullptr) {
        fail(kLineGetRegNone, "ChannelGetReg", errnum::kErrNoRegisterRead);
    }
    *value = percent ? r->getPercent(channel) : r->getValue(channel);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelSetRegEnable(VELMORA_REGISTER reg, int channel, bool enable) {
    testChannel(this, channel, true, kLineSetEnableChannel, "ChannelSetRegEnable");
    IRegisterInt* e = registers.getRegisterEnable(reg);
    if (e == nullptr) {
        fail(kLineSetEnableNone, "ChannelSetRegEnable", errnum::kErrNoEnableWrite);
    }
    // The Nimbra's JP enable is active low.
    const bool activeLow = switchedGainAndSource(this) && e == registers.jp_en.get();
    e->setValue(channel, enable != activeLow ? 1 : 0);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetRegEnable(VELMORA_REGISTER reg, int channel, bool* enable) {
    testChannel(this, channel, true, kLineGetEnableChannel, "ChannelGetRegEnable");
    requireOut(enable, kLineGetEnableNull, "ChannelGetRegEnable");
    IRegisterInt* e = registers.getRegisterEnable(reg);
    if (e == nullptr) {
        fail(kLineGetEnableNone, "ChannelGetRegEnable", errnum::kErrNoEnableRead);
    }
    const bool activeLow = switchedGainAndSource(this) && e == registers.jp_en.get();
    *enable = activeLow ? e->getValue(channel) == 0 : e->getValue(channel) != 0;
    return VELMORA_ERR_OK;
}

// ---- Digital leak (kept at zero) ------------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetDigitalLeak(int channel, double) {
    testChannel(this, channel, true, kLineSetDigitalLeak, "ChannelSetDigitalLeak");
    const auto [first, end] = rangeOf(this, channel);
    for (int c = first; c < end; ++c) {
        getQueue(c)->setDigitalLeak(0.0);
    }
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetDigitalLeak(int channel, double* value) {
    requireOut(value, kLineGetDigitalLeakNull, "ChannelGetDigitalLeak");
    testChannel(this, channel, false, kLineGetDigitalLeakChannel, "ChannelGetDigitalLeak");
    *value = getQueue(channel)->getDigitalLeak();
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelSetDigitalLeakEnable(int channel, bool) {
    testChannel(this, channel, true, kLineSetDigitalLeakEnable, "ChannelSetDigitalLeakEnable");
    const auto [first, end] = rangeOf(this, channel);
    for (int c = first; c < end; ++c) {
        getQueue(c)->setDigitalLeakEnable(false);
    }
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::ChannelGetDigitalLeakEnable(int channel, bool* enable) {
    requireOut(enable, kLineGetDigitalLeakEnableNull, "ChannelGetDigitalLeakEnable");
    testChannel(this, channel, false, kLineGetDigitalLeakEnableChannel,
                "ChannelGetDigitalLeakEnable");
    *enable = getQueue(channel)->getDigitalLeakEnable();
    return VELMORA_ERR_OK;
}

// ---- Coarse and fine pairs, leak limit ------------------------------------------------------

namespace {

void setPair(IRegisterDouble* coarse, IRegisterDouble* fine, int channel, double value) {
    if (present(coarse)) {
        writeRounded(coarse, channel, value);
        value -= coarse->getValue(channel);
    }
    if (present(fine)) {
        writeRounded(fine, channel, value);
    }
}

double getPair(IRegisterDouble* coarse, IRegisterDouble* fine, int channel) {
    double result = present(coarse) ? coarse->getValue(channel) : 0.0;
    if (present(fine)) {
        result += fine->getValue(channel);
    }
    return result;
}

} // namespace

double Hardware::getJP(int channel) {
    testChannel(this, channel, false, kLineGetJP, "getJP");
    IRegisterInt* e = registers.jp_en.get();
    if (present(e)) {
        const bool on =
            switchedGainAndSource(this) ? e->getValue(channel) == 0 : e->getValue(channel) != 0;
        if (!on) {
            return 0.0;
        }
    }
    return getPair(registers.jp.get(), registers.jp_fine.get(), channel);
}

void Hardware::setJP(int channel, double value) {
    testChannel(this, channel, false, kLineSetJP, "setJP");
    setPair(registers.jp.get(), registers.jp_fine.get(), channel, value);
}

double Hardware::getLeak(int channel) {
    testChannel(this, channel, false, kLineGetLeak, "getLeak");
    IRegisterInt* e = registers.leak_en.get();
    if (present(e) && e->getValue(channel) == 0) {
        return 0.0;
    }
    return getPair(registers.leak.get(), registers.leak_fine.get(), channel);
}

void Hardware::setLeak(int channel, double value) {
    testChannel(this, channel, false, kLineSetLeak, "setLeak");
    setPair(registers.leak.get(), registers.leak_fine.get(), channel, value);
}

double Hardware::getLeakLimit(int channel) {
    if (!registers.rseries || registers.rseries_en->getValue(channel) == 0) {
        return 1.0;
    }
    const double r =
        std::max(registers.rseries->getLsb(), 1000.0 * registers.rseries->getValue(channel)) * 1.1;
    if (r == 0.0) {
        return 1.0;
    }
    return registers.leak->valueToPercent(1000000.0 / r) / 100.0 * 0.8;
}

// ---- Register properties --------------------------------------------------------------------

VELMORA_ERRNUM Hardware::GetRegProps(VELMORA_REGISTER reg, velmora_reg_props* props) {
    requireOut(props, kLineRegProps, "GetRegProps");
    IRegisterDouble* r = registers.getRegister(reg);
    if (r == nullptr) {
        vmu::copy_wstr(u"N/A", props->label, 32);
        vmu::copy_wstr(u"N/A", props->units, 32);
        props->supported = false;
        props->can_be_disabled = false;
        props->v_min = 0.0;
        props->v_max = 0.0;
        props->v_lsb = 0.0;
        props->v_divisions = 0;
        props->v_default = 0.0;
        props->pct_lsb = 0.0;
        return VELMORA_ERR_OK;
    }
    const std::u16string units = r->getUnits();
    vmu::copy_wstr(r->getHWReg()->label.c_str(), props->label, 32);
    vmu::copy_wstr(units.c_str(), props->units, 32);
    props->supported = present(r);
    props->v_min = r->getMin();
    props->v_max = r->getMax();
    props->v_lsb = r->getLsb();
    props->v_divisions = 256;
    props->v_default = r->getDefault();
    props->pct_lsb = 1.0 / kCodeSpan;
    props->can_be_disabled = present(registers.getRegisterEnable(reg));
    return VELMORA_ERR_OK;
}

// ---- Labels -----------------------------------------------------------------------------------

const char16_t* Hardware::getGainLabel(int gain) {
    return labelAt(labels.gainLabels, gain, hwProps.ngains, kLineGainLabel, "getGainLabel");
}

const char16_t* Hardware::getGain1Label(int index) {
    return labelAt(labels.gain1Labels, index, hwPropsEx01.ngains1, kLineGain1Label,
                   "getGain1Label");
}

const char16_t* Hardware::getGain2Label(int index) {
    return labelAt(labels.gain2Labels, index, hwPropsEx01.ngains2, kLineGain2Label,
                   "getGain2Label");
}

const char16_t* Hardware::getSourceLabel(int source) {
    if (source < 0 || source >= hwProps.nsources || source >= 4) {
        fail(kLineSourceLabel, "getSourceLabel", VELMORA_ERR_INVALID_CHOICE);
    }
    const auto i = static_cast<std::size_t>(source);
    return modelTraits(identity.model).headFirstSourceLabels ? kLorimelSourceLabels[i]
                                                             : kSourceLabels[i];
}

} // namespace OrvanecAPI
