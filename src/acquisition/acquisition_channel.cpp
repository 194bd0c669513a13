#include "acquisition/acquisition_channel.h"

#include "device/hardware.h"
#include "device/model_traits.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/acquisition/acquisition_channel";

// Location-line numbers of the channel's refusals; fixed per site.
constexpr unsigned kLineStimulusBusy = 172;
constexpr unsigned kLineArtifactGet = 312;
constexpr unsigned kLineArtifactSet = 324;
constexpr unsigned kLineArtifactSetSize = 327;
constexpr unsigned kLineAutoZero = 381;
constexpr unsigned kLineFilterKernel = 560;
constexpr unsigned kLineFilterEnable = 575;
constexpr unsigned kLineDecimation = 590;
constexpr unsigned kLineReadBuffer = 940;
constexpr unsigned kLineReadPointer = 943;
constexpr unsigned kLineReadError = 948;
constexpr unsigned kLineReadErrorAfterWait = 999;

// Readers wake on every notification; the slice only bounds a wait whose wake-up was missed.
constexpr std::chrono::milliseconds kReadSlice(100);

// A double truncated toward zero into the int range (NaN gives 0), so that no conversion of
// an artifact term is undefined.
long long truncateToInt(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    constexpr double lo = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<int>::max());
    return static_cast<long long>(std::clamp(v, lo, hi));
}

} // namespace

AcquisitionChannel::AcquisitionChannel(Hardware* hw_, int index) : hw(hw_) {
    const vmu::LockGuard guard(lock);
    channelIndex = index;
    if (hw != nullptr && !modelTraits(hw->hwProps.hw_model).twosComplementSamples) {
        const int bits = hw->hwProps.bits_per_sample;
        zeroCode = bits >= 1 && bits <= 31 ? 1 << (bits - 1) : 0;
    }
}

// The source's delivering thread must not run: copies are made while a device builds its
// channel table. The filter copies itself under its own lock.
AcquisitionChannel::AcquisitionChannel(const AcquisitionChannel& other)
    : hw(other.hw), filter(other.filter) {
    const vmu::LockGuard theirs(other.lock);
    const vmu::LockGuard guard(lock);
    overflow.store(other.overflow.load());
    acquiring = other.acquiring;
    enabled = other.enabled;
    useInternalQueue = other.useInternalQueue;
    awaitingStimulus = other.awaitingStimulus;
    continuous = other.continuous;
    samplesTaken = other.samplesTaken;
    channelIndex = other.channelIndex;
    offset.store(other.offset.load());
    lastRaw = other.lastRaw;
    zeroCode = other.zeroCode;
    signedRange = other.signedRange;
    invert = other.invert;
    scale = other.scale;
    queueLimit = other.queueLimit;
    autoZeroEnabled = other.autoZeroEnabled;
    autoZeroWindow = other.autoZeroWindow;
    autoZeroCollecting = other.autoZeroCollecting;
    autoZeroSamples = other.autoZeroSamples;
    autoZeroQueued = other.autoZeroQueued;
    playback = other.playback;
    stimulusIndex = other.stimulusIndex;
    deltaIteration = other.deltaIteration;
    repeatIteration = other.repeatIteration;
    segmentIndex = other.segmentIndex;
    segmentSample = other.segmentSample;
    segmentLength = other.segmentLength;
    lastStep = other.lastStep;
    samplePeriod = other.samplePeriod;
    artifactEnabled = other.artifactEnabled;
    artifact = other.artifact;
    samplePeriodMultiplier = other.samplePeriodMultiplier;
    callbackCount = other.callbackCount;
    skipCount = other.skipCount;
    startSkip = other.startSkip;
    filterClipsSeen = filter.clippedCount();
    playbackStimulus = other.playbackStimulus;
    alignNextRun = other.alignNextRun;
}

AcquisitionChannel::~AcquisitionChannel() = default;

// ---- Sample path ---------------------------------------------------------------------------

bool AcquisitionChannel::pushSample(std::int16_t raw) {
    if (skipCount > 0) {
        --skipCount;
        return false;
    }
    ++samplesTaken;
    lastRaw = raw;
    if (!enabled) {
        startRun();
        return false;
    }
    const bool playing = playback.segment_count() > 0;
    if (hw->hwProps.supports_async_stimulus && !playing && (awaitingStimulus || !continuous)) {
        startRun();
        return false;
    }
    if (playing && !advancePlayback()) {
        return false;
    }
    if ((segmentKind == kStimulusRampUp || segmentKind == kStimulusRampDown) &&
        rampStepStart + rampStepLength == segmentSample) {
        rampStepStart = segmentSample;
        lastStep = rampStep;
        stimulusValue += rampStep;
    }
    // Past the queue limit the word is dropped, but only after the playback has followed it,
    // so the channel's idea of the stimulus stays in step with the device. A copy of the
    // stimulus run into the internal queue still takes it. The library's own run is bounded by
    // the internal queue it fills: the caller's unread samples and their overflow are not its.
    const bool full =
        useInternalQueue
            ? internalOverflow || internalQueue.size() > std::max(queueLimit, kDefaultQueueLimit)
            : overflow.load(std::memory_order_relaxed) || queue.size() > queueLimit;
    if (full) {
        if (useInternalQueue) {
            internalOverflow = true;
        } else {
            overflow.store(true);
        }
        if (!copyingRun) {
            ++segmentSample;
            return false;
        }
    }

    long long a = 0;
    if (artifactEnabled && segmentSample >= rampStepStart) {
        const std::uint64_t k = segmentSample - rampStepStart;
        if (k < artifact.size()) {
            a = truncateToInt(lastStep * artifact[static_cast<std::size_t>(k)]);
        }
    }
    auto d = static_cast<std::int16_t>(raw - zeroCode);
    if (invert) {
        d = static_cast<std::int16_t>(-d);
    }
    long long x = static_cast<long long>(d) - (a + offset.load(std::memory_order_relaxed));
    constexpr long long hi = std::numeric_limits<std::int16_t>::max();
    constexpr long long lo = std::numeric_limits<std::int16_t>::min();
    if (x >= hi || x <= lo || d == hi || d == lo) {
        clipped = true;
        x = std::clamp(x, lo, hi);
    }
    const auto sample = static_cast<std::int16_t>(x);
    ++segmentSample;

    if (copyingRun) {
        internalQueue.push_back(sample);
        if (full) {
            return true;
        }
    }

    if (useInternalQueue) {
        // The window's samples so far belong to the main queue's run, before this word.
        storeHeldSamples();
        internalQueue.push_back(sample);
        autoZeroCollecting = false;
        return true;
    }
    if (autoZeroCollecting) {
        autoZeroSamples.push_back(sample);
        if (autoZeroSamples.size() < static_cast<std::size_t>(std::max(autoZeroWindow, 1))) {
            return true;
        }
        // The collected samples were corrected with the calibrated offset already: their mean
        // is what remains, so it is added to that offset.
        long long sum = 0;
        for (const std::int16_t v : autoZeroSamples) {
            sum += v;
        }
        const long long mean = sum / static_cast<long long>(autoZeroSamples.size());
        offset = static_cast<int>(std::clamp<long long>(
            offset + mean, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        storeHeldSamples();
        autoZeroSamples.clear();
        autoZeroQueued = 0;
        autoZeroCollecting = false;
        return true;
    }
    filterSample(sample);
    return true;
}

void AcquisitionChannel::pushSamples(const std::int16_t* raw, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        pushSample(raw[i]);
    }
}

bool AcquisitionChannel::advancePlayback() {
    const int segments = playback.segment_count();
    int entered = 0;
    bool silent = false;
    while (segmentSample >= segmentLength) {
        bool finished = false;
        if (++segmentIndex >= segments) {
            segmentIndex = 0;
            if (++deltaIteration >= playback.delta_count) {
                deltaIteration = 0;
                ++repeatIteration;
                finished = playback.repeat_count != 0 && repeatIteration >= playback.repeat_count;
            }
        }
        // A whole pass over segments that last 0 samples: when no delta iteration gives any
        // segment a sample, the loop would never end, and the stimulus is treated as played
        // out. Otherwise it goes on, to a segment that lasts a sample or to the stimulus's
        // end, within one pass over the delta iterations.
        if (++entered == segments + 1) {
            silent = !playbackLastsASample();
        }
        if (silent) {
            finished = true;
        }
        if (finished) {
            endPlayback();
            const double h = holdingLevel(stimulusIndex);
            lastStep = h - stimulusValue;
            stimulusValue = h;
            segmentSample = 0;
            if (!continuous) {
                startRun();
                return false;
            }
            return true;
        }
        enterSegment();
    }
    return true;
}

bool AcquisitionChannel::playbackLastsASample() const {
    for (int i = 0; i < std::max(playback.delta_count, 1); ++i) {
        for (int k = 0; k < playback.segment_count(); ++k) {
            if (samplesFor(playback.segment(k)->duration_at(i)) != 0) {
                return true;
            }
        }
    }
    return false;
}

void AcquisitionChannel::enterSegment() {
    const StimulusSegment* s = playback.segment(segmentIndex);
    if (s == nullptr) {
        segmentLength = 0;
        return;
    }
    segmentKind = s->kind();
    segmentSample = 0;
    segmentLength = samplesFor(s->duration_at(deltaIteration));
    const int steps = std::max(s->step_count(), 1);
    rampStepLength = segmentLength / static_cast<std::uint64_t>(steps);
    rampStepStart = 0;
    if (segmentKind == kStimulusRampUp) {
        rampStep = s->ramp_step();
    } else if (segmentKind == kStimulusRampDown) {
        rampStep = -s->ramp_step();
    } else {
        valueDelta = s->value_delta();
    }
    const double v = s->value_at(deltaIteration);
    lastStep = v - stimulusValue;
    stimulusValue = v;
}

void AcquisitionChannel::endPlayback() {
    // The claim goes back to the stimulus that was copied, even if the channel has been set to
    // follow another one since (a disabled channel may be).
    if (playback.segment_count() > 0 && playbackStimulus >= 0 &&
        playbackStimulus < hw->hwProps.nstimuli) {
        hw->getVcmd(playbackStimulus)->release_claim();
    }
    playbackStimulus = -1;
    playback.clear();
    copyingRun = false;
    // The level is back at the holding value: no ramp continues, and the artifact template
    // restarts with the return.
    segmentKind = 0;
    rampStepStart = 0;
}

bool AcquisitionChannel::followsStimulus() const {
    return stimulusIndex >= 0 && stimulusIndex < hw->hwProps.nstimuli;
}

double AcquisitionChannel::holdingLevel(int stimulus) const {
    if (stimulus < 0 || stimulus >= hw->hwProps.nstimuli) {
        return 0.0;
    }
    return hw->getStimulusHold(stimulus);
}

std::uint64_t AcquisitionChannel::samplesFor(double seconds) const {
    const double period = samplePeriod / static_cast<double>(std::max(hw->downsampleFactor, 1));
    const double n = seconds / period + 0.5;
    if (!(n >= 1.0)) { // also NaN and a period of 0
        return 0;
    }
    if (n >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(n);
}

void AcquisitionChannel::filterSample(std::int16_t sample) {
    filter.filterAndStore(sample, [this](std::int16_t v) { storeFromFilter(v); });
    noteFilterClips();
}

void AcquisitionChannel::flushFilter() {
    filter.flush([this](std::int16_t v) { storeFromFilter(v); });
    noteFilterClips();
}

void AcquisitionChannel::storeHeldSamples() {
    for (std::size_t i = autoZeroQueued; i < autoZeroSamples.size(); ++i) {
        filterSample(autoZeroSamples[i]);
    }
    autoZeroQueued = autoZeroSamples.size();
}

void AcquisitionChannel::noteFilterClips() {
    const std::uint64_t clips = filter.clippedCount();
    if (clips != filterClipsSeen) {
        filterClipsSeen = clips;
        clipped = true;
    }
}

void AcquisitionChannel::storeOutput(std::int16_t sample) {
    // A flush after the overflow stores nothing either: the queue stays as it was when the
    // overflow was found.
    if (overflow.load(std::memory_order_relaxed)) {
        return;
    }
    if (runs.empty()) {
        runs.push_back(SampleRun{samplesTaken, 0,
                                 static_cast<std::uint32_t>(filter.decimationWindow()), false});
    }
    queue.push_back(sample);
    ++runs.back().count;
    ++callbackCount;
}

void AcquisitionChannel::onStimulusStart(std::uint32_t stimulusBits) {
    if (!enabled) {
        return;
    }
    filter.applyPendingKernel([this](std::int16_t v) { storeFromFilter(v); });
    noteFilterClips();
    if (!followsStimulus() || stimulusIndex >= 32 ||
        (stimulusBits & (std::uint32_t{1} << stimulusIndex)) == 0) {
        return;
    }
    // A stimulus that starts while none plays starts from its holding level, which the device
    // has output since the level was set: the first segment's step is taken from there, not
    // from a level the channel saw before the holding level changed (a procedure that joins a
    // continuous run sets its own). A restart during playback steps from the current level.
    if (playback.segment_count() == 0) {
        stimulusValue = holdingLevel(stimulusIndex);
    }
    hw->copyVcmd(stimulusIndex, playback);
    playbackStimulus = stimulusIndex;
    awaitingStimulus = false;
    copyingRun = copyArmed;
    copyArmed = false;
    deltaIteration = 0;
    repeatIteration = 0;
    segmentIndex = 0;
    segmentSample = 0;
    rampStepStart = 0;
    lastStep = 0.0;
    const StimulusSegment* first = playback.segment(0);
    segmentKind = first != nullptr ? first->kind() : 0;
    hw->applyChannelOffsets(channelIndex);
    if (autoZeroEnabled) {
        autoZeroCollecting = true;
    }
    if (first == nullptr) {
        segmentLength = 0;
        return;
    }
    enterSegment();
    if (segmentLength != 0) {
        // The stimulus starts a run of its own: an empty newest run is renumbered, one that
        // holds samples keeps their numbers and ends here. In a continuous recording nothing
        // is lost there.
        startRun(continuous);
    }
}

void AcquisitionChannel::startRun(bool continuing) {
    // The samples auto-zero holds back came before the run start: they end the run before it,
    // under their own numbers, and still count toward the window's mean.
    storeHeldSamples();
    if (filter.filterActive()) {
        flushFilter();
    }
    // A run that goes on from the samples before it stays on their grid, so that the numbers a
    // reader reads on through it stand one window apart from the acquisition's start to its
    // stop: its first sample is the next one the decimation gives (a stimulus start between two
    // samples of the grid has its step in the later one). Any other run, and the first one
    // after the window changed during the acquisition, aligns the decimation on its first
    // input: that input gives its first sample (or the one centred on it), so sample k of the
    // run stands at samplesTaken + k x the window.
    if (!continuing || alignNextRun) {
        filter.resetDecimation();
    }
    alignNextRun = false;
    const std::uint64_t first = samplesTaken + static_cast<std::uint64_t>(filter.decimationPhase());
    const auto step = static_cast<std::uint32_t>(filter.decimationWindow());
    if (!runs.empty() && runs.back().count == 0) {
        runs.back().firstIndex = first;
        runs.back().step = step;
        runs.back().continues = runs.back().continues && continuing;
        return;
    }
    runs.push_back(SampleRun{first, 0, step, continuing});
}

std::uint32_t AcquisitionChannel::takeCallbackCount(bool final) {
    const vmu::LockGuard guard(lock);
    const int n = hw->getAcquireCallbackCount();
    if (n <= 0) {
        return 0;
    }
    const auto block = static_cast<std::uint32_t>(n);
    if (callbackCount >= block) {
        callbackCount -= block;
        return block;
    }
    if (final || (playback.segment_count() == 0 && (awaitingStimulus || !continuous))) {
        const std::uint32_t rest = callbackCount;
        callbackCount = 0;
        return rest;
    }
    return 0;
}

// ---- Lifecycle -------------------------------------------------------------------------------

long long AcquisitionChannel::windowFor(int deviceMultiplier, int channelMultiplier) const {
    const long long product =
        static_cast<long long>(hw->downsampleFactor) * deviceMultiplier * channelMultiplier;
    return std::max<long long>(product, 1);
}

VELMORA_ERRNUM AcquisitionChannel::applyDecimation(int channelMultiplier) {
    const long long product = windowFor(hw->samplePeriodMultiplier, channelMultiplier);
    if (product > std::numeric_limits<int>::max()) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    const auto window = static_cast<int>(product);
    // The kernel first: a channel never filters with a kernel built for another window.
    if (const VELMORA_ERRNUM code = filter.reloadKernel(window, filterSpreads());
        code != VELMORA_ERR_OK) {
        return code;
    }
    samplePeriodMultiplier = channelMultiplier;
    if (window != filter.decimationWindow()) {
        // The samples so far keep their spacing (those auto-zero holds back and the filter's
        // delayed outputs end their run at the old window). The new window numbers a run of its
        // own from the next word, with which its decimation starts: an empty newest run is
        // renumbered there, whatever phase of the old window the word met, and a read that
        // waits on it stops at the change of spacing.
        storeHeldSamples();
        if (filter.filterActive()) {
            flushFilter();
        }
        filter.setDecimationWindow(window);
        if (!runs.empty()) {
            startRun();
        }
    }
    return VELMORA_ERR_OK;
}

long long AcquisitionChannel::startWindow(int deviceMultiplier, int channelMultiplier) {
    int multiplier = channelMultiplier;
    if (multiplier == 0) {
        const vmu::LockGuard guard(lock);
        multiplier = samplePeriodMultiplier;
    }
    return windowFor(deviceMultiplier, multiplier);
}

VELMORA_ERRNUM AcquisitionChannel::filterFits(int deviceMultiplier, int channelMultiplier,
                                              SpreadCheck* last) {
    const long long window = startWindow(deviceMultiplier, channelMultiplier);
    if (window > std::numeric_limits<int>::max()) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    return filter.fitsWindow(static_cast<int>(window), last);
}

std::uint64_t AcquisitionChannel::filterTaps(int deviceMultiplier, int channelMultiplier) {
    const long long window = startWindow(deviceMultiplier, channelMultiplier);
    if (window > std::numeric_limits<int>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return filter.appliedTaps(static_cast<int>(window));
}

void AcquisitionChannel::configureAcquisition(bool stimulusRun, bool continuous_, bool internalRun,
                                              int multiplier) {
    {
        const vmu::LockGuard guard(lock);
        const int window = filter.decimationWindow();
        if (const VELMORA_ERRNUM code = applyDecimation(multiplier); code != VELMORA_ERR_OK) {
            vmu::raise(kUnit, kLineDecimation, "configureAcquisition", code);
        }
        awaitingStimulus = stimulusRun && !continuous_;
        continuous = continuous_;
        // During an acquisition the samples stored so far fix where the next one stands: the
        // decimation keeps its phase unless the window changed, and a new window is aligned on
        // the next stimulus start.
        if (!acquiring || filter.decimationWindow() != window) {
            filter.resetDecimation();
            alignNextRun = acquiring;
        }
        useInternalQueue = internalRun;
    }
    // A read that waits on a run a new window has ended returns what it has.
    condition.notify_all();
}

void AcquisitionChannel::updateDecimation(int channelMultiplier) {
    {
        const vmu::LockGuard guard(lock);
        const int multiplier = channelMultiplier != 0 ? channelMultiplier : samplePeriodMultiplier;
        if (const VELMORA_ERRNUM code = applyDecimation(multiplier); code != VELMORA_ERR_OK) {
            vmu::raise(kUnit, kLineDecimation, "updateDecimation", code);
        }
    }
    condition.notify_all();
}

void AcquisitionChannel::resetForAcquisition(bool keepUnread, bool internalRun) {
    {
        const vmu::LockGuard guard(lock);
        // Samples auto-zero still holds back are the last run's (finishAcquisition queues them;
        // a reset without it as well), never the new run's.
        storeHeldSamples();
        samplePeriod = hw->hwProps.sample_period_min;
        filter.resetHistory();
        if (keepUnread || internalRun) {
            std::erase_if(runs, [](const SampleRun& r) { return r.count == 0; });
        } else {
            runs.clear();
            queue.clear();
        }
        samplesTaken = 0;
        startRun();
        internalQueue.clear();
        internalOverflow = false;
        copyArmed = false;
        if (!internalRun) {
            overflow.store(false);
        }
        endPlayback();
        hw->applyChannelOffsets(channelIndex);
        if (autoZeroEnabled) {
            autoZeroCollecting = true;
        }
        stimulusValue = holdingLevel(stimulusIndex);
        segmentSample = 0;
        segmentLength = 0;
        rampStepStart = 0;
        segmentIndex = 0;
        skipCount = startSkip;
        deltaIteration = 0;
        repeatIteration = 0;
        lastStep = 0.0;
    }
    condition.notify_all();
}

void AcquisitionChannel::setAcquiring(bool on) {
    {
        const vmu::LockGuard guard(lock);
        acquiring = on;
    }
    if (!on) {
        filter.releaseWindow();
    }
    condition.notify_all();
}

void AcquisitionChannel::finishAcquisition() {
    {
        const vmu::LockGuard guard(lock);
        storeHeldSamples();
        if (filter.filterActive()) {
            flushFilter();
        }
        endPlayback();
        awaitingStimulus = false;
        continuous = false;
        useInternalQueue = false;
        copyArmed = false;
    }
    condition.notify_all();
}

void AcquisitionChannel::endStimulusInRecording() {
    {
        const vmu::LockGuard guard(lock);
        if (playback.segment_count() > 0) {
            endPlayback();
            const double h = holdingLevel(stimulusIndex);
            lastStep = h - stimulusValue;
            stimulusValue = h;
            segmentSample = 0;
        }
        awaitingStimulus = false;
        copyArmed = false;
    }
    condition.notify_all();
}

void AcquisitionChannel::copyNextStimulusRun() {
    {
        const vmu::LockGuard guard(lock);
        internalQueue.clear();
        copyArmed = true;
        copyingRun = false;
    }
    condition.notify_all();
}

// ---- Settings --------------------------------------------------------------------------------

namespace {

// The channel's stimulus may not change while it plays, or while a continuous run records
// through it (unless the device starts stimuli on its own and the channel waits for one).
bool stimulusSwitchBusy(const AcquisitionChannel& ch, bool enabled) REQUIRES(ch.lock) {
    return enabled &&
           (ch.playback.segment_count() > 0 ||
            (ch.continuous && !(ch.hw->hwProps.supports_async_stimulus && ch.awaitingStimulus)));
}

} // namespace

void AcquisitionChannel::refuseStimulusSwitchWhenEnabled() {
    const vmu::LockGuard guard(lock);
    if (stimulusSwitchBusy(*this, true)) {
        vmu::raise(kUnit, kLineStimulusBusy, "set_stimulus_index", VELMORA_ERR_DEVICE_CONTENTION);
    }
}

void AcquisitionChannel::set_stimulus_index(int stimulus) {
    const vmu::LockGuard guard(lock);
    if (stimulusSwitchBusy(*this, enabled)) {
        vmu::raise(kUnit, kLineStimulusBusy, "set_stimulus_index", VELMORA_ERR_DEVICE_CONTENTION);
    }
    // Read before anything changes: a back end that refuses the level leaves the channel as
    // it was.
    const double h = holdingLevel(stimulus);
    stimulusIndex = stimulus;
    segmentSample = 0;
    lastStep = h - stimulusValue;
    stimulusValue = h;
}

void AcquisitionChannel::enableAutoZero(bool enable, int samples) {
    if (enable && samples < 1) {
        vmu::raise(kUnit, kLineAutoZero, "enableAutoZero", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    const vmu::LockGuard guard(lock);
    // The window's samples are held back until it has filled, then queued at once: a window
    // the queue could not take would hold the channel's samples back beyond what the caller
    // keeps of it, for as long as the window takes to fill.
    if (enable && static_cast<std::uint32_t>(samples) > queueLimit) {
        vmu::raise(kUnit, kLineAutoZero, "enableAutoZero", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    autoZeroWindow = samples;
    autoZeroEnabled = enable;
    if (!enable) {
        hw->applyChannelOffsets(channelIndex);
    }
}

void AcquisitionChannel::setStartSkip(int n) {
    const vmu::LockGuard guard(lock);
    startSkip = n;
}

void AcquisitionChannel::setFilterKernel(const std::vector<double>& taps, bool normalize,
                                         bool store) {
    SpreadCache* shared = filterSpreads();
    const VELMORA_ERRNUM code = store ? filter.setKernelTaps(taps, normalize, shared)
                                      : filter.loadKernel(taps, normalize, shared);
    if (code != VELMORA_ERR_OK) {
        vmu::raise(kUnit, kLineFilterKernel, "setFilterKernel", code);
    }
}

void AcquisitionChannel::enableFilter(bool enable) {
    const VELMORA_ERRNUM code = filter.enableFilter(enable, filterSpreads());
    if (code != VELMORA_ERR_OK) {
        vmu::raise(kUnit, kLineFilterEnable, "enableFilter", code);
    }
}

namespace {

// A refused load, thrown as setFilterKernel's (a load of the caller's taps) or enableFilter's.
void refuseFilterLoad(const FilterLoad& load, VELMORA_ERRNUM code) {
    if (code == VELMORA_ERR_OK) {
        return;
    }
    if (load.keepTaps) {
        vmu::raise(kUnit, kLineFilterKernel, "setFilterKernel", code);
    }
    vmu::raise(kUnit, kLineFilterEnable, "enableFilter", code);
}

} // namespace

void AcquisitionChannel::planFilterLoad(FilterLoad* load, const FilterLoad* like) {
    refuseFilterLoad(*load, filter.planLoad(load, like));
}

void AcquisitionChannel::commitFilterLoad(const FilterLoad& load) {
    refuseFilterLoad(load, filter.commitLoad(load, filterSpreads()));
}

void AcquisitionChannel::setAutoDownsample(bool on) { filter.setAutoDownsample(on); }

SpreadCache* AcquisitionChannel::filterSpreads() const {
    return hw != nullptr ? &hw->filterSpreads : nullptr;
}

bool AcquisitionChannel::readClipDetect() {
    const vmu::LockGuard guard(lock);
    const bool was = clipped;
    clipped = false;
    return was;
}

void AcquisitionChannel::setDigitalLeak(double) {
    const vmu::LockGuard guard(lock);
    digitalLeak = 0.0;
    digitalLeakScaled = 0.0;
}

void AcquisitionChannel::setDigitalLeak2(double) {
    const vmu::LockGuard guard(lock);
    digitalLeak2 = 0.0;
    digitalLeak2Scaled = 0.0;
}

double AcquisitionChannel::getDigitalLeak() {
    const vmu::LockGuard guard(lock);
    return digitalLeak;
}

void AcquisitionChannel::setDigitalLeakEnable(bool) {
    const vmu::LockGuard guard(lock);
    digitalLeakEnabled = false;
}

bool AcquisitionChannel::getDigitalLeakEnable() {
    const vmu::LockGuard guard(lock);
    return digitalLeakEnabled;
}

void AcquisitionChannel::autoArtifactGet(double* out, int maxSize, int* actualSize) {
    if (out == nullptr || actualSize == nullptr) {
        vmu::raise(kUnit, kLineArtifactGet, "autoArtifactGet", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    const vmu::LockGuard guard(lock);
    if (maxSize < 1) {
        *actualSize = 0;
        return;
    }
    const std::size_t k = std::min(static_cast<std::size_t>(maxSize), artifact.size());
    for (std::size_t i = 0; i < k; ++i) {
        out[i] = artifact[i] * scale;
    }
    *actualSize = static_cast<int>(k);
}

void AcquisitionChannel::autoArtifactSet(const double* in, int size) {
    if (in == nullptr && size != 0) {
        vmu::raise(kUnit, kLineArtifactSet, "autoArtifactSet", VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    if (size < 0) {
        vmu::raise(kUnit, kLineArtifactSetSize, "autoArtifactSet",
                   VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    // Built outside the lock; the delivering thread sees the old template or the new one.
    std::vector<double> values(in, in + size);
    const vmu::LockGuard guard(lock);
    for (double& v : values) {
        v /= scale;
    }
    artifact.swap(values);
}

double AcquisitionChannel::autoArtifactGetCapacitance() {
    const vmu::LockGuard guard(lock);
    if (!artifactEnabled) {
        return 0.0;
    }
    double sum = 0.0;
    for (const double v : artifact) {
        sum += v;
    }
    return sum * scale * hw->hwProps.sample_period_min;
}

int AcquisitionChannel::autoArtifactGetSize() {
    const vmu::LockGuard guard(lock);
    return static_cast<int>(artifact.size());
}

// ---- Reading ---------------------------------------------------------------------------------

// A disabled channel stores nothing, so no sample is expected of it: its readers take what is
// queued at once.
bool AcquisitionChannel::samplesExpected() const {
    return acquiring && enabled && (playback.segment_count() > 0 || continuous || awaitingStimulus);
}

bool AcquisitionChannel::readersWanted() const {
    return waitingReaders > 0 &&
           (queue.size() >= wakeSize || internalQueue.size() >= wakeSize || runs.size() > 1 ||
            !samplesExpected() || overflow.load() || internalOverflow);
}

// The run records are brought up to date on every pass, so whatever leaves the queue is
// counted off its run even when the read throws or waits, and a read that waits stops at the
// end of the front run as soon as a later run exists.
template <class Put>
std::uint32_t AcquisitionChannel::readSamples(Put put, std::uint64_t count,
                                              std::uint64_t* firstSampleIndex, bool* endOfRun,
                                              bool internal) {
    if (firstSampleIndex == nullptr || endOfRun == nullptr) {
        vmu::raise(kUnit, kLineReadPointer, "read", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    *endOfRun = false;
    // The result is 32 bits wide.
    count = std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max());
    std::uint32_t got = 0;
    bool waited = false;

    const vmu::LockGuard guard(lock);
    SampleQueue& q = internal ? internalQueue : queue;
    // Number and spacing the next sample taken must have to belong to the samples already
    // copied.
    std::uint64_t next = 0;
    std::uint32_t spacing = 0;
    for (;;) {
        std::size_t available = q.size();
        if (!runs.empty() && got == 0) {
            *firstSampleIndex = runs.front().firstIndex;
        }
        if (!internal && !runs.empty()) {
            if (runs.size() > 1 && runs.front().count == 0) {
                runs.pop_front();
                // A run that goes on with nothing lost is read on by a read that has taken
                // nothing yet.
                if (got == 0 && runs.front().continues) {
                    continue;
                }
                *endOfRun = !runs.front().continues;
                break;
            }
            // An emptied front run renumbered while this read waited starts a new numbering;
            // one renumbered back (a decimated run aligned on a stimulus start) lost nothing.
            // One given a new window (a stimulus started with another multiplier) ends the
            // run of the samples copied: they are one spacing apart.
            if (got > 0 && (runs.front().firstIndex != next || runs.front().step != spacing)) {
                *endOfRun = runs.front().firstIndex > next || runs.front().step != spacing;
                break;
            }
            available = std::min<std::size_t>(available, runs.front().count);
        }
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, count));
        for (std::uint32_t i = 0; i < n; ++i) {
            put(got + i, q.front());
            q.pop_front();
        }
        got += n;
        count -= n;
        if (!internal && !runs.empty() && n > 0) {
            SampleRun& front = runs.front();
            front.firstIndex += static_cast<std::uint64_t>(n) * front.step;
            front.count -= n;
            next = front.firstIndex;
            spacing = front.step;
            if (runs.size() > 1 && front.count == 0) {
                runs.pop_front();
                *endOfRun = !runs.front().continues;
                break;
            }
        }
        if (count == 0) {
            break;
        }
        // Nothing left to hand out now.
        const VELMORA_ERRNUM error = readError(internal);
        if (error != VELMORA_ERR_OK) {
            if (got > 0) {
                break; // the samples go out; the next read reports the error
            }
            *endOfRun = true;
            vmu::raise(kUnit, waited ? kLineReadErrorAfterWait : kLineReadError, "read", error);
        }
        if (!samplesExpected()) {
            *endOfRun = true;
            break;
        }
        // Woken when the rest of the request is there (no more than a quarter of the queue
        // limit, which the queue can always reach), not for every hand-over on the way.
        const std::size_t need = static_cast<std::size_t>(
            std::max<std::uint64_t>(1, std::min<std::uint64_t>(count, queueLimit / 4)));
        wakeSize = waitingReaders == 0 ? need : std::min(wakeSize, need);
        ++waitingReaders;
        condition.wait_for(lock, kReadSlice, [&, this]() REQUIRES(lock) {
            // The runs and the overflow of the main queue are the caller's: an internal read
            // does not end with them.
            const bool runChanged =
                !internal && got > 0 && !runs.empty() &&
                (runs.front().firstIndex != next || runs.front().step != spacing);
            return q.size() >= need || !samplesExpected() || (!internal && runs.size() > 1) ||
                   runChanged || (internal ? internalOverflow : overflow.load()) ||
                   readError(internal) != VELMORA_ERR_OK;
        });
        if (--waitingReaders == 0) {
            wakeSize = 1;
        }
        waited = true;
    }
    return got;
}

VELMORA_ERRNUM AcquisitionChannel::readError(bool internal) const {
    const VELMORA_ERRNUM error = hw->getAcquireError(channelIndex);
    if (!internal || (error != VELMORA_ERR_OK && error != VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW)) {
        return error;
    }
    return internalOverflow ? VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW : VELMORA_ERR_OK;
}

std::uint32_t AcquisitionChannel::read(std::int16_t* samples, std::uint64_t count,
                                       std::uint64_t* firstSampleIndex, bool* endOfRun,
                                       bool internal) {
    if (samples == nullptr) {
        vmu::raise(kUnit, kLineReadBuffer, "read", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    return readSamples([samples](std::uint32_t i, std::int16_t v) { samples[i] = v; }, count,
                       firstSampleIndex, endOfRun, internal);
}

std::uint32_t AcquisitionChannel::read(double* samples, std::uint64_t count,
                                       std::uint64_t* firstSampleIndex, bool* endOfRun,
                                       bool internal) {
    if (samples == nullptr) {
        vmu::raise(kUnit, kLineReadBuffer, "read", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    return readSamples([this, samples](std::uint32_t i, std::int16_t v)
                           REQUIRES(lock) { samples[i] = v * scale; },
                       count, firstSampleIndex, endOfRun, internal);
}

std::uint32_t AcquisitionChannel::read(float* samples, std::uint64_t count,
                                       std::uint64_t* firstSampleIndex, bool* endOfRun,
                                       bool internal) {
    if (samples == nullptr) {
        vmu::raise(kUnit, kLineReadBuffer, "read", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    return readSamples(
        [this, samples](std::uint32_t i, std::int16_t v)
            REQUIRES(lock) { samples[i] = static_cast<float>(v) * static_cast<float>(scale); },
        count, firstSampleIndex, endOfRun, internal);
}

std::size_t AcquisitionChannel::samplesAvailable() {
    const vmu::LockGuard guard(lock);
    return queue.size();
}

} // namespace OrvanecAPI
