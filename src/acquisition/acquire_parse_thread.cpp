#include "acquisition/acquire_parse_thread.h"

#include "acquisition/acquisition_channel.h"
#include "device/hardware.h"
#include "device/model_traits.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <new>

namespace OrvanecAPI {

namespace {

// Longest sleep of the body between two looks at the ring.
constexpr std::chrono::milliseconds kWaitSlice{10};

} // namespace

// The frame decoder's output: words and frame ends to the decoupler, events to the notifier.
class AcquireParseThread::FrameOutput final : public FrameSink {
public:
    explicit FrameOutput(AcquireParseThread& parser) : p_(parser) {}

    int mapChannel(int position) override { return p_.hardware->mapChannel(position); }
    bool hasSoftwareStimulusStatus() override { return p_.hardware->hasSoftwareStimulusStatus(); }
    std::uint32_t takeSoftwareStimulusStatus() override {
        return static_cast<std::uint32_t>(p_.hardware->takeSoftwareStimulusStatus());
    }
    void push(int channel, std::int16_t word) override {
        // The decoder bounds channels by the stream's channel count; the buffers are sized by
        // the device's, which a producer could have given differently.
        if (static_cast<std::size_t>(channel) < p_.decoupler.buffers.size()) {
            p_.decoupler.push(channel, word);
        }
    }
    void endFrame(std::uint16_t status) override {
        p_.decoupler.endFrame(p_.withoutOvertakenStarts(status));
    }
    void finish() override { p_.decoupler.finish(); }
    void acquireEvents(bool stimulusStarted) override { p_.postAcquireEvents(stimulusStarted); }
    void stimulusEvents(std::uint16_t status, std::uint64_t totalSamples) override {
        p_.postStimulusEvents(status, totalSamples);
    }
    void streamEnded() override {
        p_.streamEnded.store(true, std::memory_order_release);
        p_.stopRequested.store(true, std::memory_order_release);
        p_.abortRequested.store(true, std::memory_order_release);
        p_.producerCondition->notify_all();
    }

private:
    AcquireParseThread& p_;
};

namespace {

// A channel as the Tavik flush sees it; the flush holds the channel's lock throughout.
class TavikChannel final : public TavikChannelTarget {
public:
    explicit TavikChannel(AcquisitionChannel& channel) : ch_(channel) {}
    bool queueOverflow() override { return ch_.overflow.load(std::memory_order_acquire); }
    void setQueueOverflow() override { ch_.overflow.store(true, std::memory_order_release); }
    // The flush runs with ch_.lock held (TavikOutput::flushChannel); the analysis cannot see
    // that through the decoder's virtual calls.
    std::size_t queuedSamples() override NO_THREAD_SAFETY_ANALYSIS { return ch_.queue.size(); }
    std::int16_t lastRawSample() override NO_THREAD_SAFETY_ANALYSIS { return ch_.lastRaw; }
    void pushSample(std::int16_t sample) override NO_THREAD_SAFETY_ANALYSIS {
        ch_.pushSample(sample);
    }

private:
    AcquisitionChannel& ch_;
};

} // namespace

// The Tavik decoder's output: straight into the channels, no decoupler, no events.
class AcquireParseThread::TavikOutput final : public TavikSink {
public:
    explicit TavikOutput(AcquireParseThread& parser) : p_(parser) {}

    int mapChannel(int value) override { return p_.hardware->mapChannel(value); }
    int channelCount() override { return p_.hardware->getChannelCount(); }
    void channelMarker(int channel) override {
        AcquisitionChannel* ch = p_.hardware->getQueue(channel);
        {
            const vmu::LockGuard lock(ch->lock);
            ch->onStimulusStart(0);
        }
        ch->condition.notify_all();
    }
    void flushChannel(int channel, TavikFlush& flush) override {
        AcquisitionChannel* ch = p_.hardware->getQueue(channel);
        {
            const vmu::LockGuard lock(ch->lock);
            TavikChannel target(*ch);
            flush.expandInto(target);
        }
        ch->condition.notify_all();
    }

private:
    AcquireParseThread& p_;
};

AcquireParseThread::AcquireParseThread(Hardware* hw, vmu::Mutex* producerMutex_,
                                       vmu::ConditionVariable* producerCondition_,
                                       CircularBuffer<unsigned char>* producerBuffer_)
    : hardware(hw), deviceChannels(&hw->channels), producerMutex(producerMutex_),
      producerBuffer(producerBuffer_), producerCondition(producerCondition_), notifier(hw),
      decoupler(hw) {}

AcquireParseThread::~AcquireParseThread() = default;

void AcquireParseThread::prepareAcquisition(int channelCount, bool hasHeader, int headerBytes,
                                            int samplesPerFrame, bool allStimuliFirst,
                                            bool continuous) {
    {
        const vmu::LockGuard stops(stopsMutex_);
        overtakenBelow_.fill(0);
    }
    const vmu::LockGuard lock(mutex);
    stopRequested.store(false);
    abortRequested.store(false);
    streamEnded.store(false);
    failure_.store(VELMORA_ERR_OK);
    running = true;

    std::error_code ec;
    frameSizesEnabled = std::filesystem::exists("debugFrameSizes", ec);
    if (frameSizesEnabled) {
        // Still open from an earlier acquisition: the stream only takes its failed state.
        if (frameSizesFile.is_open()) {
            frameSizesFile.setstate(std::ios::failbit);
        } else {
            frameSizesFile.open("frame_sizes.txt", std::ios::out | std::ios::trunc);
        }
    }

    const int model = hardware->identity.model;
    tavikStream_ = modelTraits(model).blockStreamOnVersion1 && hardware->identity.hwVersion == 1;
    if (tavikStream_) {
        // A refused layout decodes nothing until the back end gives a valid one.
        (void)tavik_.prepare(tavikConfig_);
    } else {
        FrameStreamConfig config;
        config.model = model;
        config.channelCount = channelCount;
        config.hasHeader = hasHeader;
        config.headerBytes = headerBytes;
        config.samplesPerFrame =
            samplesPerFrame > 0 ? static_cast<std::uint32_t>(samplesPerFrame) : 0;
        config.allStimuliFirst = allStimuliFirst;
        config.continuous = continuous;
        // A refused stream (no channel, no sample per frame, a bad header) decodes nothing.
        (void)frames_.prepare(config);
    }
    decoupler.resize();
    const auto rows = static_cast<std::uint64_t>(std::max(samplesPerFrame, 0));
    const auto words = rows * static_cast<std::uint64_t>(std::max(channelCount, 0));
    frameBytes_ =
        2 * words + (hasHeader ? static_cast<std::uint64_t>(std::max(headerBytes, 0)) : 0);
    // A continuous stream without frame headers opens with a 10-byte lead-in.
    leadBytes_ = !hasHeader && continuous ? 10 : 0;
    framesHandedOver_ = 0;
}

void AcquireParseThread::noteStimulusStop(std::uint32_t stimuli) {
    const vmu::LockGuard stops(stopsMutex_);
    for (std::size_t s = 0; s < overtakenBelow_.size(); ++s) {
        if ((stimuli >> s) & 1U) {
            overtakenBelow_[s] = UINT64_MAX;
        }
    }
}

void AcquireParseThread::noteStimulusStart(std::uint32_t stimuli, std::uint64_t streamBytes) {
    const vmu::LockGuard stops(stopsMutex_);
    for (std::size_t s = 0; s < overtakenBelow_.size(); ++s) {
        if ((stimuli >> s) & 1U) {
            overtakenBelow_[s] = std::min(overtakenBelow_[s], streamBytes);
        }
    }
}

std::uint16_t AcquireParseThread::withoutOvertakenStarts(std::uint16_t status) {
    // The frame's first byte in the stream: a start reported there took effect at it.
    const std::uint64_t at = leadBytes_ + framesHandedOver_ * frameBytes_;
    ++framesHandedOver_;
    if (status == 0) {
        return status;
    }
    const vmu::LockGuard stops(stopsMutex_);
    for (std::size_t s = 0; s < overtakenBelow_.size(); ++s) {
        if (((status >> s) & 1U) != 0 && at < overtakenBelow_[s]) {
            status = static_cast<std::uint16_t>(status & ~(1U << s));
        }
    }
    return status;
}

void AcquireParseThread::stop(bool abort, bool takeLock) {
    if (takeLock) {
        const vmu::LockGuard lock(*producerMutex);
        stopRequested.store(true, std::memory_order_release);
        abortRequested.store(abort, std::memory_order_release);
    } else {
        stopRequested.store(true, std::memory_order_release);
        abortRequested.store(abort, std::memory_order_release);
    }
    producerCondition->notify_all();
}

bool AcquireParseThread::isRunning() {
    const vmu::LockGuard lock(mutex);
    return running;
}

void AcquireParseThread::recordFailure(VELMORA_ERRNUM code) {
    VELMORA_ERRNUM none = VELMORA_ERR_OK;
    failure_.compare_exchange_strong(none, code, std::memory_order_acq_rel);
}

template <class F>
void AcquireParseThread::guarded(F&& f) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        recordFailure(code != VELMORA_ERR_OK ? code : VELMORA_ERR_INTERNAL);
    } catch (...) {
        recordFailure(VELMORA_ERR_SW_BUFFER_OVERFLOW);
    }
}

void AcquireParseThread::operator()() {
    std::thread notifierThread;
    guarded([&] {
        notifier.discardEvents();
        notifierThread = std::thread(std::ref(notifier));
    });
    if (failure() == VELMORA_ERR_OK) {
        guarded([&] { passes(); });
    }
    if (failure() != VELMORA_ERR_OK) {
        // Decoding ends with the failure; a producer that watches the flags stops too.
        stopRequested.store(true, std::memory_order_release);
        abortRequested.store(true, std::memory_order_release);
        producerCondition->notify_all();
    }
    endSequence();
    if (notifierThread.joinable()) {
        if (notifier.awaitEnd(notifierThread.get_id())) {
            notifierThread.join();
        } else {
            // A callback called exit(), whose handler ends this thread: the notification
            // thread never returns from it.
            notifierThread.detach();
        }
    }
}

void AcquireParseThread::passes() {
    for (;;) {
        if (stopRequested.load(std::memory_order_acquire) &&
            (abortRequested.load(std::memory_order_acquire) || !ringHasData())) {
            return;
        }
        {
            const vmu::LockGuard lock(*producerMutex);
            if (!ringHasData() && !stopRequested.load(std::memory_order_acquire)) {
                producerCondition->wait_for(*producerMutex, kWaitSlice, [this]() {
                    return ringHasData() || stopRequested.load(std::memory_order_acquire);
                });
            }
        }
        // Decoded with no lock held (the ring needs none): a stop or a start that takes
        // producerMutex is not held up for as long as the stream keeps the ring filled.
        while (ringHasData() && !abortRequested.load(std::memory_order_acquire)) {
            const std::span<unsigned char> stretch = producerBuffer->read_span();
            decode(stretch.data(), stretch.size());
            // The whole stretch counts as consumed, whatever the decoder made of it.
            producerBuffer->consume(stretch.data() + stretch.size());
            condition.notify_all();
        }
    }
}

void AcquireParseThread::endSequence() {
    guarded([&] { decoupler.finish(); });
    guarded([&] { decoupler.stopWorkers(); });
    const int n = std::min(hardware->getChannelCount(), static_cast<int>(deviceChannels->size()));
    for (int c = 0; c < n; ++c) {
        guarded([&] { (*deviceChannels)[static_cast<std::size_t>(c)].finishAcquisition(); });
    }
    guarded([&] { postAcquireEvents(true); });
    {
        const vmu::LockGuard lock(mutex);
        running = false;
    }
    condition.notify_all();
    notifier.postEnd();
}

void AcquireParseThread::decode(const unsigned char* data, std::size_t length) {
    if (tavikStream_) {
        TavikOutput out(*this);
        tavik_.decode(data, length, out);
    } else if (modelTraits(hardware->identity.model).backEnd == ModelBackEnd::None) {
        // No model identified: the bytes are consumed unread.
    } else {
        FrameOutput out(*this);
        frames_.decode(data, length, out);
    }
}

void AcquireParseThread::postStimulusEvents(std::uint16_t status, std::uint64_t sampleIndex) {
    if (status == 0) {
        return;
    }
    {
        const vmu::LockGuard lock(notifier.eventMutex);
        for (int s = 0; s < hardware->hwProps.nstimuli && s < 16; ++s) {
            if (hardware->getVcmd(s)->internal_run()) {
                continue;
            }
            if ((status >> s) & 1U) {
                notifier.postStimulusLocked(s, sampleIndex);
            }
        }
    }
    notifier.eventCondition.notify_all();
}

void AcquireParseThread::postAcquireEvents(bool final) {
    {
        const vmu::LockGuard lock(notifier.eventMutex);
        const int channels = static_cast<int>(deviceChannels->size());
        for (int c = 0; c < hardware->getChannelCount() && c < channels; ++c) {
            AcquisitionChannel& channel = (*deviceChannels)[static_cast<std::size_t>(c)];
            for (;;) {
                const std::uint32_t count = channel.takeCallbackCount(final);
                if (count == 0) {
                    break;
                }
                notifier.postAcquireLocked(c, count);
            }
        }
    }
    notifier.eventCondition.notify_all();
}

} // namespace OrvanecAPI
