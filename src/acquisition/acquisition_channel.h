// AcquisitionChannel: one channel of an open device on its way from raw ADC words to the
// caller's reads.
//
// Sample path (pushSample, one raw word at a time, on the delivering thread): the start skip;
// the sample numbering (samplesTaken counts every word after the skip, stored or not); a
// disabled channel or one waiting for its stimulus keeps its newest run empty and renumbered;
// the channel's own copy of the stimulus it follows (playback) is stepped sample by sample so
// that the stimulus level and the size of its latest change are known at every sample; the
// recorded artifact (scaled by that change), the offset and the ADC zero code are subtracted;
// the result is clamped to 16 bits; then it goes to the internal queue (the library's own
// measurement runs), to the auto-zero collection, or through the software filter (decimation
// and FIR) into the main queue, counted in the newest run and in the notification count.
//
// Runs: the main queue is divided into runs of consecutively numbered samples; a new run
// starts wherever the numbering jumps or the window changes. Numbers count raw words: a run's
// samples stand one decimation window apart, and the decimation starts again with every run,
// so that its first sample is (or is centred on) the run's first word, except in a run that
// goes on from the one before with nothing lost (a stimulus started into a continuous
// recording), which stays on the grid of the samples before it. A read never spans two runs:
// it stops at the end of the front run when a later one is queued and reports the end of the
// run. Every sample keeps the number of its own word: the samples auto-zero holds back while
// its window fills are queued in their run when a run starts before the window has filled,
// and a new window, set from the caller's thread at any word, starts its run at the next word.
//
// Overflow: once the main queue holds more than queueLimit samples, the channel stops storing
// until the next resetForAcquisition and sets `overflow`; the samples queued before it stay
// readable, and the reads report the overflow (through Hardware::getAcquireError) only when
// they find the queue empty. Dropped words still advance the stimulus playback, so the
// channel's idea of the stimulus never lags the device. The library's own run (internal queue)
// is bounded the same way by its internal queue (`internalOverflow`; the limit, at least the
// default one), reported to internal reads only; the main queue's overflow is the caller's and
// never reaches them.
//
// Threads and locks
// - `lock` guards everything below that is marked so. The delivering thread (the channel
//   decoupler's workers, a back end's packet parser or block decoder) holds it for a whole
//   batch of pushSample calls and the onStimulusStart that follows, then releases it and
//   notifies `condition`. Readers hold it while they copy and release it while they wait. The
//   lifecycle operations take it themselves and wake the readers afterwards.
// - The amplifier operations that write the settings (enabled, scale, invert, queueLimit,
//   artifactEnabled, artifact, ...) take `lock` for the change; a new value applies from the
//   next word. `offset` is atomic instead: Hardware::applyChannelOffsets writes it both from
//   the channel's own lifecycle operations (lock held) and from register changes on the
//   caller's thread (lock not held), so it takes no lock.
// - Lock order: lock, then the filter's own lock or a stimulus's ownership lock. The Hardware
//   operations called with lock held (getAcquireError, getStimulusHold, getVcmd,
//   applyChannelOffsets, getAcquireCallbackCount) must not take it.
// - Copying a channel copies its settings, stimulus copy, artifact and filter, never its
//   queues, runs or locks (a copy gets fresh ones).
//
// Errors: operations refuse with a location line naming "src/acquisition/acquisition_channel"
// and a thrown VELMORA_ERRNUM (see each operation).
#pragma once

#include "acquisition/block_pool.h"
#include "acquisition/sw_filter.h"
#include "stimulus/stimulus.h"
#include "velmoraamp.h"
#include "vmu/lock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace OrvanecAPI {

class Hardware;

// A channel's queue of 16-bit samples.
using SampleQueue = std::deque<std::int16_t, BlockPoolAllocator<std::int16_t>>;

// A stretch of consecutively numbered samples in a channel's main queue.
// Its numbers count the device's raw words (after the start skip) throughout, as the stimulus
// events do: with decimation its samples stand `step` words apart.
struct SampleRun {
    // Number of the next sample to be read from the run (samplesTaken at the run's start,
    // advanced by step for every sample read).
    std::uint64_t firstIndex = 0;
    // Samples of the run still queued.
    std::uint32_t count = 0;
    // Index increment per sample read: the channel's decimation window while the run was
    // stored (a change of the window starts a new run).
    std::uint32_t step = 1;
    // The run's numbering goes on from the samples queued before it with nothing lost (a
    // stimulus started inside a continuous recording): a read stops at the boundary, without
    // reporting the end of a run.
    bool continues = false;
};

class AcquisitionChannel {
public:
    // A new channel of `hw`: enabled, waiting for a stimulus, no run until the first
    // resetForAcquisition. zeroCode from the device's bits_per_sample (0 on the Tavik model,
    // whose back end sets it itself). `index` is written into channelIndex.
    explicit AcquisitionChannel(Hardware* hw, int index = 0);
    // Copies the settings, the stimulus copy and its playback position, the artifact and the
    // filter (kernels and history); the copy has empty queues and runs and its own locks. The
    // digital-leak values, the current segment's ramp state, stimulusValue, clipped and the
    // filter's warm-up start as in a new channel.
    AcquisitionChannel(const AcquisitionChannel& other);
    AcquisitionChannel& operator=(const AcquisitionChannel&) = delete;
    // Does not release a claim of a playing stimulus copy.
    ~AcquisitionChannel();

    // ---- Sample path (delivering thread, lock held by the caller) -------------------------

    // Takes one raw ADC word. True when it was kept (stored, queued internally or collected by
    // auto-zero); false when it was skipped or dropped. The caller notifies `condition` after
    // its batch, once it has released the lock.
    bool pushSample(std::int16_t raw) REQUIRES(lock);
    // pushSample for each of n words in order (one call per hand-over, so the per-word path
    // is compiled into one loop).
    void pushSamples(const std::int16_t* raw, std::size_t n) REQUIRES(lock);
    // After a batch: whether a waiting reader has something to do now (its read can be filled,
    // a run ended, samples stopped being expected, the queue overflowed). A deliverer that
    // hands over often notifies `condition` only then, so that a reader of many samples is not
    // woken for every few of them; lifecycle changes always notify.
    bool readersWanted() const REQUIRES(lock);

    // At a frame end (after the frame's words were pushed): swaps in a pending filter kernel,
    // then starts playing stimulus stimulusIndex when its bit is set in stimulusBits. A new
    // run starts with the stimulus (an empty newest run is renumbered instead). Nothing for a
    // disabled channel or a channel following no stimulus.
    void onStimulusStart(std::uint32_t stimulusBits) REQUIRES(lock);

    // Starts a new run at samplesTaken (renumbers the newest run when it is still empty),
    // after flushing the filter's delayed outputs into the ending run. The decimation starts
    // again with the run, whose step is the current window. continuing: nothing was lost since
    // the samples before (see SampleRun::continues); a renumbered run keeps a loss it follows.
    // A continuing run keeps the decimation's phase instead, and starts at the next sample it
    // gives (unless the window changed since the last run started).
    void startRun(bool continuing = false) REQUIRES(lock);

    // Samples to announce in one acquisition notification, or 0 when nothing is due: whole
    // blocks of Hardware::getAcquireCallbackCount samples while samples are still expected;
    // the remainder once the stimulus has ended or when `final` is set. The caller loops until
    // it returns 0. Runs on the parse thread between frames (it takes the lock: the caller's
    // thread may be changing the run mode meanwhile).
    std::uint32_t takeCallbackCount(bool final) EXCLUDES(lock);

    // ---- Lifecycle (each takes the lock itself and wakes the readers) ---------------------

    // Run mode of the coming run: stimulus run (wait for the stimulus), continuous, internal
    // queue; the sample-period multiplier enters the decimation window, and the filter is
    // reloaded for it. A kept filter kernel that does not spread over the new window is
    // refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (thrown) and nothing changes.
    void configureAcquisition(bool stimulusRun, bool continuous, bool internalRun,
                              int samplePeriodMultiplier) EXCLUDES(lock);
    // Decimation window from the device's downsample factor and multipliers; reloads the
    // filter with its stored enable flag. A new window ends the run (an empty one is
    // renumbered) and starts the next at the next word, as configureAcquisition. Refused
    // as configureAcquisition, with nothing changed. channelMultiplier: the channel's own when
    // 0, else the one it takes (an acquisition start that configures the channel's stimulus
    // with it next).
    void updateDecimation(int channelMultiplier = 0) EXCLUDES(lock);
    // Whether the filter the channel would reload fits the window that deviceMultiplier (the
    // device's sample-period multiplier) and channelMultiplier (0: the channel's own) give:
    // VELMORA_ERR_OK or VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, also for a window (the product of
    // the downsample factor and the two multipliers) beyond an int. The starts ask every
    // channel they configure before anything starts, so that a refusal leaves the device as it
    // was (Hardware::filtersFit). Builds no kernel.
    // last: see SoftwareFilter::fitsWindow.
    VELMORA_ERRNUM filterFits(int deviceMultiplier, int channelMultiplier = 0,
                              SpreadCheck* last = nullptr) EXCLUDES(lock);
    // Taps of the kernel the channel would reload for that window (SoftwareFilter::appliedTaps);
    // the largest value for a window beyond an int.
    std::uint64_t filterTaps(int deviceMultiplier, int channelMultiplier = 0) EXCLUDES(lock);
    // Start of an acquisition: empties queues and runs (run 0 at sample 0), clears overflow,
    // drops the stimulus copy (releasing its claim), re-applies the calibrated offset, arms
    // auto-zero, reads the holding level. With keepUnread the main queue keeps the samples
    // nobody has read, in their runs, and the new run 0 follows them. internalRun: the coming
    // run is the library's own (its samples go to the internal queue); the main queue keeps
    // its unread samples and also its overflow, which the caller's reads still report.
    void resetForAcquisition(bool keepUnread = false, bool internalRun = false) EXCLUDES(lock);
    void setAcquiring(bool on) EXCLUDES(lock);
    // Inside a running continuous acquisition: the channel's next stimulus run, from the start
    // of its stimulus (onStimulusStart) to its end, is also copied into the internal queue,
    // corrected as the main queue's samples are, while the main queue goes on taking every
    // sample in its numbering. The copy does not stop when the main queue overflows, and an
    // internal read does not report that overflow while the copy is due or runs. The internal
    // queue is emptied now; a reset or end of the acquisition ends the copy.
    void copyNextStimulusRun() EXCLUDES(lock);
    // End of a run: flushes the filter, drops the stimulus copy (releasing its claim), leaves
    // stimulus, continuous and internal mode.
    void finishAcquisition() EXCLUDES(lock);
    // A stimulus stopped inside a continuous recording: drops the stimulus copy (releasing its
    // claim; the level is back at the holding value) and a copy of its run still due, and waits
    // for no stimulus, while the recording goes on in its run and numbering, its filter and
    // modes as they are.
    void endStimulusInRecording() EXCLUDES(lock);

    // ---- Settings (caller's thread) --------------------------------------------------------

    // The stimulus the channel follows; stimulus nstimuli means none (a disabled channel).
    // Refused with VELMORA_ERR_DEVICE_CONTENTION while the channel is enabled and its
    // stimulus plays or a continuous run waits on it; nothing changes then.
    void set_stimulus_index(int stimulus) EXCLUDES(lock);
    // Refuses, as set_stimulus_index would once the channel is enabled, a switch of the
    // stimulus this channel follows; changes nothing. For a caller that must find every
    // refusal of several channels before it changes any.
    void refuseStimulusSwitchWhenEnabled() EXCLUDES(lock);
    // enable with samples below 1 or above queueLimit: VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
    // nothing changes (the window's samples are held back until it has filled, and the held
    // samples take at most what the queue may hold). Disabling takes any count and re-applies
    // the calibrated offset.
    void enableAutoZero(bool enable, int samples) EXCLUDES(lock);
    // Words dropped after every reset (the Kovo back end sets 2).
    void setStartSkip(int n) EXCLUDES(lock);

    // Software filter: see SoftwareFilter. Refusals there (VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE)
    // are thrown, with nothing changed.
    void setFilterKernel(const std::vector<double>& taps, bool normalize, bool store)
        EXCLUDES(lock);
    void enableFilter(bool enable) EXCLUDES(lock);
    void setAutoDownsample(bool on) EXCLUDES(lock);
    // SoftwareFilter::planLoad and commitLoad (with the device's spreads), their refusals
    // thrown as setFilterKernel's (a load of the caller's taps) or enableFilter's.
    void planFilterLoad(FilterLoad* load, const FilterLoad* like = nullptr) EXCLUDES(lock);
    void commitFilterLoad(const FilterLoad& load) EXCLUDES(lock);

    // The clip flag (a sample reached or passed the 16-bit range), cleared by the call.
    bool readClipDetect() EXCLUDES(lock);

    // Digital leak: no correction uses it; the setters store 0.0 / false whatever they are
    // given.
    void setDigitalLeak(double value) EXCLUDES(lock);
    void setDigitalLeak2(double value) EXCLUDES(lock);
    double getDigitalLeak() EXCLUDES(lock);
    void setDigitalLeakEnable(bool enable) EXCLUDES(lock);
    bool getDigitalLeakEnable() EXCLUDES(lock);

    // Artifact template, in physical units per volt of level change at the interface (the
    // channel keeps ADC counts). Get: out or actualSize NULL -> VELMORA_ERR_RETURN_POINTER_NULL;
    // up to maxSize values, *actualSize the number written. Set: in NULL with a size other than
    // 0 -> VELMORA_ERR_ARGUMENT_POINTER_NULL, a negative size ->
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE; nothing changes on a refusal. A size of 0 empties the
    // template and reads no pointer.
    void autoArtifactGet(double* out, int maxSize, int* actualSize) EXCLUDES(lock);
    void autoArtifactSet(const double* in, int size) EXCLUDES(lock);
    // 0.0 unless artifactEnabled; else the template's charge per volt.
    double autoArtifactGetCapacitance() EXCLUDES(lock);
    int autoArtifactGetSize() EXCLUDES(lock);

    // ---- Reading (caller's thread) ---------------------------------------------------------

    // Copies up to `count` samples of the front run (internal: the internal queue) into the
    // one buffer given, as codes, or times `scale` as double or float. Waits on `condition`
    // (waking for every delivered batch; 100 ms slices only bound a missed wake-up) while
    // samples are still expected (enabled, acquiring, and a stimulus playing, a continuous run
    // or a stimulus awaited: a disabled channel's read takes what is queued and returns);
    // returns early at the end of the front run when a later run is queued or the front run is
    // renumbered or given a new window (spacing) while the read waits, with *endOfRun true
    // unless the numbering goes on there at the same spacing with nothing lost
    // (SampleRun::continues). The run records are updated on every pass, so a read never takes
    // samples of two runs or of two spacings.
    // *firstSampleIndex: the number of the first sample copied. Internal reads leave the run
    // records alone. At most 2^32 - 1 samples per call.
    // Refusals: no buffer, or a NULL firstSampleIndex or endOfRun ->
    // VELMORA_ERR_RETURN_POINTER_NULL. An acquisition error (Hardware::getAcquireError) is
    // thrown, with *endOfRun true, only by a read that finds nothing left to hand out: samples
    // queued before the error are delivered first and never lost.
    std::uint32_t read(std::int16_t* samples, std::uint64_t count, std::uint64_t* firstSampleIndex,
                       bool* endOfRun, bool internal) EXCLUDES(lock);
    std::uint32_t read(double* samples, std::uint64_t count, std::uint64_t* firstSampleIndex,
                       bool* endOfRun, bool internal) EXCLUDES(lock);
    std::uint32_t read(float* samples, std::uint64_t count, std::uint64_t* firstSampleIndex,
                       bool* endOfRun, bool internal) EXCLUDES(lock);

    // Samples waiting in the main queue.
    std::size_t samplesAvailable() EXCLUDES(lock);

    // ---- State -------------------------------------------------------------------------------

    // The channel lock and the condition readers wait on (see the header comment).
    mutable vmu::Mutex lock;
    vmu::ConditionVariable condition;

    // Owning device.
    Hardware* const hw;

    // Main queue, internal queue and the runs of the main queue (oldest first).
    // Their blocks are reused (BlockPoolAllocator): a steady acquisition allocates nothing.
    SampleQueue queue GUARDED_BY(lock);
    SampleQueue internalQueue GUARDED_BY(lock);
    std::deque<SampleRun, BlockPoolAllocator<SampleRun>> runs GUARDED_BY(lock);
    // Readers waiting in a read, and the smallest queue size that lets one of them finish
    // (reset when none waits).
    int waitingReaders GUARDED_BY(lock) = 0;
    std::size_t wakeSize GUARDED_BY(lock) = 1;

    // A sample was dropped at the queue limit since the last reset (reported as
    // VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW by the back ends' getAcquireError, which may read it
    // without the lock).
    std::atomic<bool> overflow{false};
    // The library's own run dropped a sample at the limit of the internal queue since the last
    // reset (reported as VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW to internal reads).
    bool internalOverflow GUARDED_BY(lock) = false;

    // Run state.
    bool acquiring GUARDED_BY(lock) = false;
    bool enabled GUARDED_BY(lock) = true;
    bool useInternalQueue GUARDED_BY(lock) = false;
    bool awaitingStimulus GUARDED_BY(lock) = true;
    bool continuous GUARDED_BY(lock) = false;
    std::uint64_t samplesTaken GUARDED_BY(lock) = 0;
    int channelIndex GUARDED_BY(lock) = 0;

    // Correction.
    std::atomic<int> offset{0};
    std::int16_t lastRaw GUARDED_BY(lock) = 0;
    int zeroCode GUARDED_BY(lock) = 0;
    bool signedRange GUARDED_BY(lock) = true;
    bool invert GUARDED_BY(lock) = false;
    double scale GUARDED_BY(lock) = 1.0;
    bool clipped GUARDED_BY(lock) = false;
    // The main queue's limit, the caller's (velmora_acquire_set_buffer_size). The internal
    // queue's is never below the default: a procedure's sweeps do not depend on how many
    // samples the caller chose to keep.
    static constexpr std::uint32_t kDefaultQueueLimit = 0x40000;
    std::uint32_t queueLimit GUARDED_BY(lock) = kDefaultQueueLimit;

    // Auto-zero.
    bool autoZeroEnabled GUARDED_BY(lock) = false;
    int autoZeroWindow GUARDED_BY(lock) = 20;
    bool autoZeroCollecting GUARDED_BY(lock) = false;
    std::vector<std::int16_t> autoZeroSamples GUARDED_BY(lock);
    // The leading collected samples already queued: a run start (a stimulus started again,
    // a new window, the acquisition's end) queues the samples held back before it, in the run
    // they belong to; they still count toward the window's mean.
    std::size_t autoZeroQueued GUARDED_BY(lock) = 0;

    // Stimulus playback.
    Vcmd playback GUARDED_BY(lock);
    int stimulusIndex GUARDED_BY(lock) = 0;
    int deltaIteration GUARDED_BY(lock) = 0;
    int repeatIteration GUARDED_BY(lock) = 0;
    int segmentIndex GUARDED_BY(lock) = 0;
    std::uint64_t segmentSample GUARDED_BY(lock) = 0;
    std::uint64_t segmentLength GUARDED_BY(lock) = 0;
    int segmentKind GUARDED_BY(lock) = 0;
    std::uint64_t rampStepLength GUARDED_BY(lock) = 0;
    std::uint64_t rampStepStart GUARDED_BY(lock) = 0;
    double valueDelta GUARDED_BY(lock) = 0.0;
    double rampStep GUARDED_BY(lock) = 0.0;
    double lastStep GUARDED_BY(lock) = 0.0;
    double stimulusValue GUARDED_BY(lock) = 0.0;
    double samplePeriod GUARDED_BY(lock) = 0.0;

    // Artifact subtraction: ADC counts per volt of level change, one value per sample after
    // the change.
    bool artifactEnabled GUARDED_BY(lock) = false;
    std::vector<double> artifact GUARDED_BY(lock);

    // Decimation and notification count.
    int samplePeriodMultiplier GUARDED_BY(lock) = 1;
    std::uint32_t callbackCount GUARDED_BY(lock) = 0;

    // Digital leak (stored, unused).
    bool digitalLeakEnabled GUARDED_BY(lock) = false;
    double digitalLeak GUARDED_BY(lock) = 0.0;
    double digitalLeak2 GUARDED_BY(lock) = 0.0;
    double digitalLeakScaled GUARDED_BY(lock) = 0.0;
    double digitalLeak2Scaled GUARDED_BY(lock) = 0.0;

    // Start skip.
    int skipCount GUARDED_BY(lock) = 0;
    int startSkip GUARDED_BY(lock) = 0;

    // Decimation and FIR filter; its active side belongs to whoever holds `lock`.
    SoftwareFilter filter;

private:
    // One corrected sample into the filter, and the filter's outputs into the main queue, the
    // newest run and the notification count; a clamped filter output sets `clipped`.
    void filterSample(std::int16_t sample) REQUIRES(lock);
    void storeOutput(std::int16_t sample) REQUIRES(lock);
    // storeOutput as the filter's store callable. The filter knows nothing of the channel
    // lock, so the analysis cannot follow it; every call of the filter that stores runs in a
    // function that REQUIRES(lock).
    void storeFromFilter(std::int16_t sample) NO_THREAD_SAFETY_ANALYSIS { storeOutput(sample); }
    // The filter's delayed outputs into the newest run (a run end).
    void flushFilter() REQUIRES(lock);
    // The samples auto-zero holds back and has not queued yet through the filter into the
    // newest run, whose next numbers are theirs (a run end, or the window filled).
    void storeHeldSamples() REQUIRES(lock);
    void noteFilterClips() REQUIRES(lock);
    // Steps the playback over segment ends before the current word; false when the word ends
    // a non-continuous stimulus and is not kept.
    bool advancePlayback() REQUIRES(lock);
    // Whether some segment of playback lasts at least one sample in some delta iteration.
    bool playbackLastsASample() const REQUIRES(lock);
    // Makes segment segmentIndex of playback (delta iteration deltaIteration) the current one.
    void enterSegment() REQUIRES(lock);
    // Gives the claim on the followed stimulus back and empties playback.
    void endPlayback() REQUIRES(lock);
    // Whether stimulusIndex names one of the device's stimuli (nstimuli and beyond: none).
    bool followsStimulus() const REQUIRES(lock);
    // The holding level of a stimulus; 0.0 for an index that names no stimulus.
    double holdingLevel(int stimulus) const;
    // Samples of a stretch of `seconds` at the channel's input rate, rounded.
    std::uint64_t samplesFor(double seconds) const REQUIRES(lock);
    // Still waiting for samples: enabled, acquiring, and a stimulus playing, a continuous run
    // or a stimulus awaited.
    bool samplesExpected() const REQUIRES(lock);
    // Decimation window from the device's factors and the channel multiplier given; reloads
    // the filter's kernel for it first, and changes nothing (returning the refusal) when the
    // kernel does not fit it or the window does not fit an int.
    VELMORA_ERRNUM applyDecimation(int channelMultiplier) REQUIRES(lock);
    // The window of the device's downsample factor and the two multipliers (at least 1; it
    // may pass an int, and is refused then).
    long long windowFor(int deviceMultiplier, int channelMultiplier) const;
    // windowFor with channelMultiplier 0 taken as the channel's own.
    long long startWindow(int deviceMultiplier, int channelMultiplier) EXCLUDES(lock);
    // The device's last spread filter kernel, which its channels share (none without a device).
    SpreadCache* filterSpreads() const;

    template <class Put>
    std::uint32_t readSamples(Put put, std::uint64_t count, std::uint64_t* firstSampleIndex,
                              bool* endOfRun, bool internal) EXCLUDES(lock);

    // The filter's clipped count already reported through `clipped`.
    std::uint64_t filterClipsSeen GUARDED_BY(lock) = 0;
    // The stimulus whose claim playback holds (stimulusIndex when it started).
    int playbackStimulus GUARDED_BY(lock) = -1;
    // copyNextStimulusRun: the copy waits for the next stimulus start, or runs.
    bool copyArmed GUARDED_BY(lock) = false;
    bool copyingRun GUARDED_BY(lock) = false;
    // The window changed during the acquisition: the next run aligns the decimation on its
    // start even when it goes on from the samples before it.
    bool alignNextRun GUARDED_BY(lock) = false;
    // The acquisition error a read reports (Hardware::getAcquireError); for an internal read
    // the internal queue's overflow in place of the main queue's.
    VELMORA_ERRNUM readError(bool internal) const REQUIRES(lock);
};

} // namespace OrvanecAPI
