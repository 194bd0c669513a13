#include "hardware_kovo/hardware_kovo.h"

#include "hardware_kovo/hardware_kovo_stream.h"
#include "hardware_kovo/kovo_sample_parser.h"
#include "hardware_kovo/kovo_usb.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr unsigned kLineHoldIndex = 18;
constexpr unsigned kLineHoldGetIndex = 36;
constexpr unsigned kLineVcmdIndex = 44;
constexpr unsigned kLineStreamInitSize = 96;
constexpr unsigned kLineStreamWriteSize = 113;
constexpr unsigned kLineStreamWriteNull = 115;
constexpr unsigned kLineStreamFull = 120;
constexpr unsigned kLineProgramFull = 140;
constexpr unsigned kLineSamplePeriod = 167;
constexpr unsigned kLineInternalRun = 170;
constexpr unsigned kLineFilterWindow = 175;
constexpr unsigned kLineStimulusIndex = 250;
constexpr unsigned kLineStopWordsWait = 262;
constexpr unsigned kLineZapRange = 398;
constexpr unsigned kLineZapCount = 399;
constexpr unsigned kLineZapList = 400;
constexpr unsigned kLineLink = 420;

// The stop wait of stopAcquire.
constexpr int kStopWaitMs = 500;
// NOP packets between "Acquire Start" and "Start/Stop Sync" at an untriggered start.
constexpr int kStartNopCount = 1000;
// How long a stimulus start waits for the last stop words to go ahead of it: the device
// gives their room back as soon as it takes the stop, so only a link that no longer moves
// reaches this.
constexpr int kStopWordsWaitMs = 10000;
// Largest zap duration code: the register carries 16 bits.
constexpr double kZapDurationCodeMax = 65535.0;

// Bytes of the transport's stimulus ring; a block must be smaller than its free space.
constexpr std::size_t kStimulusRingBytes = 16u * 1024u * 1024u;

} // namespace

// ---- Link state -----------------------------------------------------------------------------

void HardwareKovo::requireLink(const char* source, unsigned line, const char* function) const {
    if (!linkAlive()) {
        vmu::raise(source, line, function, VELMORA_ERR_DEVICE_INIT_FAILED);
    }
}

bool HardwareKovo::waitStopAcknowledged(int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    while (!parser->stopAcknowledged.load()) {
        if (!linkAlive() ||
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- Acquisition ----------------------------------------------------------------------------

VELMORA_ERRNUM HardwareKovo::getAcquireError(int channel) {
    AcquisitionChannel* queue = getQueue(channel);
    if (!linkAlive()) {
        return VELMORA_ERR_DEVICE_INIT_FAILED;
    }
    if (parser->deviceError.load()) {
        return VELMORA_ERR_HW_BUFFER_OVERFLOW;
    }
    if (queue->overflow.load()) {
        return VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
    }
    return VELMORA_ERR_OK;
}

std::vector<int> HardwareKovo::refuseAcquireStart(int multiplier, bool configuresStimuli) {
    if (parser->internalRun.load()) {
        vmu::raise(kKovoAcquireSource, kLineInternalRun, "startAcquire",
                   VELMORA_ERR_DEVICE_CONTENTION);
    }
    requireLink(kKovoAcquireSource, kLineLink, "startAcquire");
    // A kept filter kernel that does not fit its channel's window refuses the start before
    // anything changes.
    std::vector<int> multipliers = acquisitionMultipliers(configuresStimuli);
    if (const VELMORA_ERRNUM fits = filtersFit(multiplier, multipliers, true);
        fits != VELMORA_ERR_OK) {
        vmu::raise(kKovoAcquireSource, kLineFilterWindow, "startAcquire", fits);
    }
    return multipliers;
}

void HardwareKovo::checkAcquireStart(int multiplier, bool continuous, bool startStimuliFlag,
                                     bool continuousStimuli, bool) {
    if (multiplier < 1) {
        vmu::raise(kKovoAcquireSource, kLineSamplePeriod, "startAcquire",
                   VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    }
    static_cast<void>(
        refuseAcquireStart(multiplier, startStimuliFlag || continuousStimuli || continuous));
}

VELMORA_ERRNUM HardwareKovo::startAcquire(int multiplier, bool continuous, bool startStimuliFlag,
                                          bool continuousStimuli, bool startOnTrigger,
                                          bool internalRun) {
    if (multiplier < 1) {
        vmu::raise(kKovoAcquireSource, kLineSamplePeriod, "startAcquire",
                   VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    }
    // A caller's start is refused while a procedure's sweep has claimed the device's starts.
    const CallerStartClaim callerStart(*this, internalRun);
    // A stop or another start on another thread waits for this one to finish (and this one
    // for them): the run flags and the channels are switched together.
    lockRunControl();
    const vmu::LockGuard control(runControlMutex, vmu::adopt_lock);
    const std::vector<int> all = allStimuli();
    const std::vector<int> multipliers =
        refuseAcquireStart(multiplier, startStimuliFlag || continuousStimuli || continuous);
    if (parser->acquiring.load()) {
        stopAcquireLocked();
    }
    if (!parser->stopAcknowledged.load()) {
        stopAcquireLocked();
    }
    if (!streamActive.load()) {
        sendStimulusProgram();
    }
    parser->stopAcknowledged = false;
    samplePeriodMultiplier = multiplier;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        channels[c].updateDecimation(c < multipliers.size() ? multipliers[c] : 0);
    }
    parser->beginAcquisition(continuous, internalRun);

    // A continuous run records every sample until the stop: its channels are in continuous
    // mode also when its stimuli play once or not at all, rather than ending their run with
    // the stimulus and dropping what the device converts after it.
    startStimuli(all.data(), static_cast<int>(all.size()), startStimuliFlag,
                 continuousStimuli || continuous, 1, internalRun, false, false);
    // The stimuli start with the conversions only when this start plays them: a run started
    // without them leaves every channel following none (each still takes its pending filter
    // kernel here).
    const std::uint32_t started = startStimuliFlag ? 0xFFFF : 0;
    for (AcquisitionChannel& channel : channels) {
        const vmu::LockGuard lock(channel.lock);
        channel.onStimulusStart(started);
    }

    // TriggerIn Mode: bit 0 start on trigger, bit 1 set, bit 2 active high, bits 8-15 the
    // debounce count in steps of the record's debounce step.
    int debounce = 0;
    const double step = hwPropsEx01.trigger_in_debounce_lsb;
    const double steps = step > 0.0 ? triggerInDebounce / step : 0.0;
    if (std::isfinite(steps) && steps >= 0.0 && steps < static_cast<double>(INT_MAX)) {
        debounce = static_cast<int>(steps) & 0xFF;
    }
    const int mode = (startOnTrigger ? 1 : 0) | 2 | (triggerInActiveHigh ? 4 : 0) | debounce << 8;
    sendAmpReg(7, mode, u"TriggerIn Mode");
    sendAmpReg(0, 1, u"Acquire Start");
    if (!startOnTrigger) {
        queueNopPackets(kStartNopCount);
        sendAmpReg(4, 1, u"Start/Stop Sync");
    }
    return VELMORA_ERR_OK;
}

void HardwareKovo::lockRunControl() { runControlMutex.lock_noting_wait(runControlWaitHook); }

void HardwareKovo::stopAcquire() {
    lockRunControl();
    const vmu::LockGuard control(runControlMutex, vmu::adopt_lock);
    stopAcquireLocked();
}

void HardwareKovo::stopAcquireLocked() {
    parser->endAcquisition();
    parser->stopAcknowledged = false;
    requireLink(kKovoAcquireSource, kLineLink, "stopAcquire");
    sendAmpReg(4, 0, u"Start/Stop Sync");
    sendAmpReg(1, 1, u"Acquire stop.");
    sendAmpReg(10, 1, u"Flush ADC buffer.");
    for (int n = 0; n < hwProps.nstimuli; ++n) {
        stopStimulusLocked(n, false);
    }
    // No acknowledgement in time is not an error: the next start stops once more.
    (void)waitStopAcknowledged(kStopWaitMs);
}

bool HardwareKovo::isAcquiring() { return parser->acquiring.load(); }

bool HardwareKovo::isContinuous() { return parser->continuous.load(); }

// ---- Stimulus control -----------------------------------------------------------------------

void HardwareKovo::startStimulus(int* stimuli, int count, bool start, bool continuous,
                                 int multiplier, bool internalRun) {
    lockRunControl();
    const vmu::LockGuard control(runControlMutex, vmu::adopt_lock);
    const bool running = parser->acquiring.load();
    if (startStimulusHook) {
        startStimulusHook();
    }
    const bool sendProgram = start && running && !streamActive.load();
    startStimuli(stimuli, count, start, continuous, multiplier, internalRun, sendProgram, running);
}

void HardwareKovo::refuseStimulusStart(const int* stimuli, int count, bool start, int multiplier,
                                       bool internalRun, bool intoRunningAcquisition) {
    for (int i = 0; i < count; ++i) {
        if (stimuli[i] < 0 || stimuli[i] >= hwProps.nstimuli) {
            vmu::raise(kKovoAcquireSource, kLineStimulusIndex, "startStimulus",
                       VELMORA_ERR_INVALID_STIMULUS);
        }
    }
    requireLink(kKovoAcquireSource, kLineLink, "startStimulus");
    // The channels that follow the stimuli take the multiplier (unless the run is only copied
    // for the library): a kept filter kernel that does not fit a new window refuses the start
    // before anything is claimed or sent.
    if (!(start && internalRun && intoRunningAcquisition && parser->continuous.load())) {
        const VELMORA_ERRNUM fits =
            filtersFit(samplePeriodMultiplier, startMultipliers(stimuli, count, multiplier), false);
        if (fits != VELMORA_ERR_OK) {
            vmu::raise(kKovoAcquireSource, kLineFilterWindow, "startStimulus", fits);
        }
    }
}

void HardwareKovo::checkStimulusStart(const int* stimuli, int count, bool start, bool continuous,
                                      int multiplier, bool internalRun) {
    if (!start && !continuous) {
        return;
    }
    refuseStimulusStart(stimuli, std::max(count, 0), start, multiplier, internalRun,
                        parser->acquiring.load());
}

void HardwareKovo::startStimuli(const int* stimuli, int count, bool start, bool continuous,
                                int multiplier, bool internalRun, bool sendProgram,
                                bool intoRunningAcquisition) {
    if (!start && !continuous) {
        return;
    }
    // A count of 0 or less is an empty list.
    count = std::max(count, 0);
    refuseStimulusStart(stimuli, count, start, multiplier, internalRun, intoRunningAcquisition);
    std::vector<std::vector<int>> followers(static_cast<std::size_t>(count));
    {
        const vmu::LockGuard lock(stimulusChannelsMutex);
        for (int i = 0; i < count; ++i) {
            const std::set<int>& set = stimulusChannels[static_cast<std::size_t>(stimuli[i])];
            followers[static_cast<std::size_t>(i)].assign(set.begin(), set.end());
        }
    }
    if (start) {
        if (sendProgram) {
            // The device may still hold an earlier copy of the program: the stop clears it, so
            // that the start below plays the stimulus loaded now.
            stopOnStimulusRing(0);
            sendStimulusProgram();
        }
        waitStopWordsAhead();
        int mask = 0;
        for (int i = 0; i < count; ++i) {
            const int k = stimuli[i];
            vcmds[static_cast<std::size_t>(k)].claim_ownership(
                static_cast<int>(followers[static_cast<std::size_t>(i)].size()), false,
                "startStimulus(" + std::to_string(k) + ")");
            mask |= 1 << k;
        }
        if (intoRunningAcquisition) {
            // The device reports where in its samples the playback starts: the channels are
            // ready for it before the start goes out, and start their copy of the stimulus
            // there.
            configureFollowers(stimuli, count, followers, start, continuous, multiplier,
                               internalRun, true);
            parser->expectStimulusStart(static_cast<std::uint32_t>(mask));
            sendAmpReg(2, mask, u"Stimulus start mask");
            return;
        }
        sendAmpReg(2, mask, u"Stimulus start mask");
    }
    configureFollowers(stimuli, count, followers, start, continuous, multiplier, internalRun,
                       false);
}

void HardwareKovo::configureFollowers(const int* stimuli, int count,
                                      const std::vector<std::vector<int>>& followers, bool start,
                                      bool continuous, int multiplier, bool internalRun,
                                      bool intoRunningAcquisition) {
    // The library's own run inside the caller's continuous acquisition: the caller keeps every
    // sample, and the run's samples are also copied for the library.
    const bool copy = start && internalRun && intoRunningAcquisition && parser->continuous.load();
    // A continuous acquisition records every sample until its stop, whatever its stimuli do: a
    // stimulus started into it plays inside the channels' continuous recording (its run starts
    // where the device reports the start), rather than ending their run with it and dropping
    // what the device goes on converting.
    const bool keepRecording = continuous || (intoRunningAcquisition && parser->continuous.load());
    for (int i = 0; i < count; ++i) {
        const int k = stimuli[i];
        vcmds[static_cast<std::size_t>(k)].set_internal_run(internalRun);
        for (const int c : followers[static_cast<std::size_t>(i)]) {
            AcquisitionChannel& channel = channels[static_cast<std::size_t>(c)];
            if (copy) {
                channel.copyNextStimulusRun();
            } else if (start) {
                channel.configureAcquisition(true, keepRecording, internalRun, multiplier);
            } else {
                channel.configureAcquisition(false, true, internalRun, multiplier);
            }
        }
    }
}

void HardwareKovo::stopStimulus(int stimulus, bool continuous) {
    lockRunControl();
    const vmu::LockGuard control(runControlMutex, vmu::adopt_lock);
    stopStimulusLocked(stimulus, continuous);
}

void HardwareKovo::stopStimulusLocked(int stimulus, bool continuous) {
    stopOnStimulusRing(stimulus);
    if (continuous) {
        return;
    }
    // The device's report of a start the channels still wait for comes too late: the stop has
    // overtaken it, and the channels must not set out on what the device no longer plays.
    parser->forgetStimulusStart(1u << stimulus);
    std::vector<int> followers;
    {
        const vmu::LockGuard lock(stimulusChannelsMutex);
        const std::set<int>& set = stimulusChannels[static_cast<std::size_t>(stimulus)];
        followers.assign(set.begin(), set.end());
    }
    // A continuous acquisition records every sample until its stop, whatever its stimuli do:
    // the channels of a stimulus stopped during it go on recording (finished, they would leave
    // continuous mode and end their run with the stop). The end of the run finishes them.
    const bool keepRecording = parser->acquiring.load() && parser->continuous.load();
    for (const int c : followers) {
        AcquisitionChannel& channel = channels[static_cast<std::size_t>(c)];
        if (keepRecording) {
            channel.endStimulusInRecording();
        } else {
            channel.finishAcquisition();
        }
    }
    vcmds[static_cast<std::size_t>(stimulus)].release_ownership(false);
}

void HardwareKovo::setStimulusHold(double volts, int stimulus) {
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        vmu::raise(kKovoAcquireSource, kLineHoldIndex, "setStimulusHold",
                   VELMORA_ERR_INVALID_STIMULUS);
    }
    const StimulusSegment level(this, VELMORA_STIMULUS_SEGMENT_SET, volts, 0.1, 0, 0);
    sendAmpReg(32 + stimulus, level.value_code(), u"Stimulus Hold");
    stimulusHolds[static_cast<std::size_t>(stimulus)].store(level.value_at(0));
}

double HardwareKovo::getStimulusHold(int stimulus) {
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        vmu::raise(kKovoAcquireSource, kLineHoldGetIndex, "getStimulusHold",
                   VELMORA_ERR_INVALID_STIMULUS);
    }
    return stimulusHolds[static_cast<std::size_t>(stimulus)].load();
}

void HardwareKovo::doZap(double amplitude, double duration, int* channelList, int channelCount) {
    const double lsb = hwProps.stimulus_segment_duration_lsb;
    // Written so that values that are not numbers are refused too; the duration must fit the
    // 16-bit register rather than wrap.
    if (!(amplitude >= hwProps.zap_value_min && amplitude <= hwProps.zap_value_max) ||
        !(duration > 0.0 && duration / lsb + 0.5 < kZapDurationCodeMax + 1.0)) {
        vmu::raise(kKovoAcquireSource, kLineZapRange, "doZap", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (channelCount < 0) {
        vmu::raise(kKovoAcquireSource, kLineZapCount, "doZap", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (channelCount > 0 && channelList == nullptr) {
        vmu::raise(kKovoAcquireSource, kLineZapList, "doZap", VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    for (int i = 0; i < channelCount; ++i) {
        checkChannel(channelList[i], false);
    }
    for (int i = 0; i < channelCount; ++i) {
        registers.zap_en->setValue(channelList[i], 1);
    }
    sendAmpReg(5,
               static_cast<int>((hwProps.zap_value_max - amplitude) / hwProps.zap_value_lsb + 0.5),
               u"Zap Value");
    sendAmpReg(6, static_cast<int>(duration / lsb + 0.5), u"Zap Duration");
}

// ---- Stored program and caller-fed stream ---------------------------------------------------

void HardwareKovo::setVcmd(const Vcmd& vcmd, int stimulus) {
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        vmu::raise(kKovoAcquireSource, kLineVcmdIndex, "setVcmd", VELMORA_ERR_INVALID_STIMULUS);
    }
    (void)vcmd.verify();
    // A stimulus the level stream cannot carry is refused now, not at the next start.
    (void)vcmd.stream_size(true, true, 0.0);
    storeVcmd(stimulus, vcmd);
    stopStimulus(stimulus, true);
}

void HardwareKovo::sendStimulusProgram() {
    if (vcmds.empty()) {
        return;
    }
    std::vector<std::uint8_t> program;
    {
        const vmu::LockGuard lock(vcmdsMutex);
        vcmds[0].encode_stream(program, true, true, 0.0);
    }
    // A program the ring cannot take behind what it still holds is not dropped in silence:
    // the device would play nothing, or what it held before.
    if (!appendStimulus(program)) {
        vmu::raise(kKovoAcquireSource, kLineProgramFull, "sendStimulusProgram",
                   VELMORA_ERR_SW_BUFFER_OVERFLOW);
    }
}

void HardwareKovo::waitStopWordsAhead() {
    if (!usb->waitStimulusAhead(stopWordsEnd.load(), kStopWordsWaitMs)) {
        requireLink(kKovoAcquireSource, kLineLink, "startStimulus");
        vmu::raise(kKovoAcquireSource, kLineStopWordsWait, "startStimulus",
                   VELMORA_ERR_DEVICE_INIT_FAILED);
    }
}

namespace {

// Refuses a stream size that is negative, not a multiple of the outputs, or too large to ever
// fit the stimulus ring; returns the byte count of its records.
std::size_t streamBytes(int size, unsigned line, const char* function) {
    if (size < 0 || size % kKovoStreamOutputs != 0) {
        vmu::raise(kKovoAcquireSource, line, function, VELMORA_ERR_STIMULUS_INVALID_SIZE);
    }
    const std::size_t bytes =
        static_cast<std::size_t>(size / kKovoStreamOutputs) * kKovoStreamRecordBytes;
    if (bytes >= kStimulusRingBytes) {
        vmu::raise(kKovoAcquireSource, line, function, VELMORA_ERR_STIMULUS_INVALID_SIZE);
    }
    return bytes;
}

} // namespace

void HardwareKovo::stimulusStreamInitialize(const std::int16_t* samples, int size) {
    (void)streamBytes(size, kLineStreamInitSize, "stimulusStreamInitialize");
    if (size > 0 && samples == nullptr) {
        vmu::raise(kKovoAcquireSource, kLineStreamInitSize, "stimulusStreamInitialize",
                   VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    stopStimulus(0, false);
    stimulusStreamWrite(samples, size);
    streamActive = true;
}

void HardwareKovo::stimulusStreamWrite(const std::int16_t* samples, int size) {
    const std::size_t bytes = streamBytes(size, kLineStreamWriteSize, "stimulusStreamWrite");
    if (bytes == 0) {
        return;
    }
    if (samples == nullptr) {
        vmu::raise(kKovoAcquireSource, kLineStreamWriteNull, "stimulusStreamWrite",
                   VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    requireLink(kKovoAcquireSource, kLineLink, "stimulusStreamWrite");
    std::vector<std::uint8_t> records;
    records.reserve(bytes);
    kovo_pack_stream_records(samples, static_cast<std::size_t>(size), records);
    // A block the ring cannot take now is not dropped in silence: the caller learns that
    // nothing of it was queued and may write it again once the device has played more.
    if (!appendStimulus(records)) {
        vmu::raise(kKovoAcquireSource, kLineStreamFull, "stimulusStreamWrite",
                   VELMORA_ERR_SW_BUFFER_OVERFLOW);
    }
}

void HardwareKovo::stimulusStreamEnd() {
    std::vector<std::uint8_t> end;
    kovo_append_word(end, kKovoEndWord);
    (void)appendStimulus(end);
}

} // namespace OrvanecAPI
