// AcquireParseThread: the consumer side of a back end's acquisition ring. Its body runs on a
// thread that the producer (a back end's acquisition thread or start operation) starts; it
// decodes every contiguous stretch of the ring by device model, hands the words to the
// channels through the ChannelDecoupler, posts notification events and runs the notification
// thread for the length of one acquisition.
//
// Producer's calling order per acquisition: prepareAcquisition, start operator() on a thread,
// write the ring (notifying producerCondition after each write), stop, join. The same object
// serves every acquisition of the device.
//
// Waking: the body waits for data in slices of at most 10 ms and tests the ring before and
// after every slice, so a producer that commits and notifies without taking producerMutex
// (its notification may fall between the test and the wait) delays the data by one slice at
// most, never strands it.
//
// Errors: whatever the decoding or the hand-over throws is caught at the top of the body: the
// body stops decoding, records the code (failure(); a VELMORA_ERRNUM as thrown, anything else
// VELMORA_ERR_SW_BUFFER_OVERFLOW) and still runs its whole end sequence, so the channels are
// finished, the final events and the end event are delivered and the notification thread is
// joined. The producer reads failure() after the join.
//
// Locks: producerMutex is held only while the body tests the ring and waits for data, never
// while it decodes (a stream that keeps the ring filled would hold off every other holder);
// decoding takes the notifier's eventMutex or one channel lock. `mutex` guards running and is
// never held with another lock.
#pragma once

#include "acquisition/block_decoder_tavik.h"
#include "acquisition/channel_decoupler.h"
#include "acquisition/frame_decoder_fpga.h"
#include "acquisition/notification_thread.h"
#include "velmoraamp.h"
#include "vmu/circular_buffer.h"
#include "vmu/lock.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

namespace OrvanecAPI {

class AcquisitionChannel;
class Hardware;

// What a producer needs of its parse thread.
class ParserInterface {
public:
    virtual ~ParserInterface() = default;
    // True from prepareAcquisition until the body has finished its end sequence.
    virtual bool isRunning() = 0;
    // The parse thread's own lock and condition: notified after every advance of the ring's
    // read position and when the body ends.
    virtual vmu::Mutex& getMutex() = 0;
    virtual vmu::ConditionVariable& getCondition() = 0;
    // The stream carried its end mark (until the next prepareAcquisition).
    virtual bool isStreamEnded() = 0;
};

class AcquireParseThread : public ParserInterface {
public:
    // Stores the pointers (none owned); starts no thread.
    AcquireParseThread(Hardware* hardware, vmu::Mutex* producerMutex,
                       vmu::ConditionVariable* producerCondition,
                       CircularBuffer<unsigned char>* producerBuffer);
    // Neither stops nor joins the body's thread: the producer has joined it.
    ~AcquireParseThread() override;

    AcquireParseThread(const AcquireParseThread&) = delete;
    AcquireParseThread& operator=(const AcquireParseThread&) = delete;

    // Before the body's thread starts: clears the flags and the recorded failure, sets
    // running, opens an empty "frame_sizes.txt" when a file "debugFrameSizes" exists in the
    // working directory, starts the decoders' stream state and sizes the decoupler.
    // channelCount: stream positions per cycle; headerBytes counts only with hasHeader.
    void prepareAcquisition(int channelCount, bool hasHeader, int headerBytes, int samplesPerFrame,
                            bool allStimuliFirst, bool continuous) EXCLUDES(mutex);

    // The Tavik block stream's layout (hardware version 1 of the Tavik model), applied at
    // every later prepareAcquisition.
    void prepareTavik(const TavikStreamConfig& config) { tavikConfig_ = config; }

    // Requests the end of the body: with abort the ring's unread data stays unread, else the
    // body decodes everything in the ring first. takeLock: under producerMutex (a body that tests
    // the flags and then waits cannot miss the stop). Wakes producerCondition's waiters afterwards, with no lock held.
    void stop(bool abort, bool takeLock);

    // The thread body (see the header comment). Catches everything.
    void operator()();

    // Decodes one stretch by model: the Tavik model's hardware version 1 as Tavik blocks, a
    // model no back end drives (none identified) not at all (consumed unread), every other
    // model as FPGA frames.
    void decode(const unsigned char* data, std::size_t length);

    // Stimulus events of one frame's status (nothing, and no lock, for status 0).
    void postStimulusEvents(std::uint16_t status, std::uint64_t sampleIndex)
        EXCLUDES(notifier.eventMutex);
    // Acquisition events of every channel; final reports the remainders too.
    void postAcquireEvents(bool final) EXCLUDES(notifier.eventMutex);

    bool isRunning() override EXCLUDES(mutex);
    vmu::Mutex& getMutex() override RETURN_CAPABILITY(mutex) { return mutex; }
    vmu::ConditionVariable& getCondition() override { return condition; }
    bool isStreamEnded() override { return streamEnded.load(std::memory_order_acquire); }

    // The acquisition's failure recorded by the body (VELMORA_ERR_OK when none).
    VELMORA_ERRNUM failure() const { return failure_.load(std::memory_order_acquire); }

    // Stops that overtake their starts. A stimulus started into a running acquisition starts
    // at a frame the stream reports, which the channels may reach only after the caller has
    // stopped the stimulus again: that start must not set them playing a stimulus the device
    // has stopped. noteStimulusStop (bit n: stimulus n, stopped now) makes every later start
    // report of those stimuli one the stop overtook; noteStimulusStart (before the start goes
    // out; streamBytes: the stream's bytes published to the ring so far, which its start
    // cannot precede) ends that at its position: reports from there on may be its own. A
    // report the stop overtook still posts its stimulus event (the device did start), but no
    // channel starts playing. Both are cleared at every prepareAcquisition.
    void noteStimulusStop(std::uint32_t stimuli) EXCLUDES(stopsMutex_);
    void noteStimulusStart(std::uint32_t stimuli, std::uint64_t streamBytes) EXCLUDES(stopsMutex_);

    // True on the notification thread while it runs: a back end's stop refuses there, since
    // the stop would wait for the callback that called it.
    bool onNotificationThread() const { return notifier.onNotificationThread(); }

    Hardware* const hardware;
    std::vector<AcquisitionChannel>* const deviceChannels;
    vmu::Mutex* const producerMutex;
    CircularBuffer<unsigned char>* const producerBuffer;
    vmu::ConditionVariable* const producerCondition;

    vmu::Mutex mutex;
    vmu::ConditionVariable condition;
    bool running GUARDED_BY(mutex) = false;
    bool frameSizesEnabled = false;
    // Opened, never written.
    std::ofstream frameSizesFile;

    AcquireNotificationThread notifier;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> streamEnded{false};
    ChannelDecoupler decoupler;

private:
    class FrameOutput;
    class TavikOutput;
    friend class FrameOutput;
    friend class TavikOutput;

    // The pass loop; throws what decoding throws.
    void passes();
    // The end sequence; every step runs, the first failure is recorded.
    void endSequence();
    void recordFailure(VELMORA_ERRNUM code);
    // Runs f, recording what it throws.
    template <class F>
    void guarded(F&& f);
    bool ringHasData() const { return producerBuffer->size() != 0; }

    // The frame's status without the start reports a stop overtook (see noteStimulusStop);
    // called once per frame, in stream order, on the body's thread.
    std::uint16_t withoutOvertakenStarts(std::uint16_t status) EXCLUDES(stopsMutex_);

    // Per stimulus: start reports at stream bytes below this were overtaken by a stop (0: none).
    // A leaf lock.
    vmu::Mutex stopsMutex_;
    std::array<std::uint64_t, 16> overtakenBelow_ GUARDED_BY(stopsMutex_){};
    // The stream's layout for the positions of frames, and the frames handed over so far
    // (body's thread only).
    std::uint64_t frameBytes_ = 0;
    std::uint64_t leadBytes_ = 0;
    std::uint64_t framesHandedOver_ = 0;

    FpgaFrameDecoder frames_;
    TavikBlockDecoder tavik_;
    TavikStreamConfig tavikConfig_{};
    bool tavikStream_ = false;
    std::atomic<VELMORA_ERRNUM> failure_{VELMORA_ERR_OK};
};

} // namespace OrvanecAPI
