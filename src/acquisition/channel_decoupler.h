// ChannelDecoupler: buffers the frame decoder's sample words per channel and hands each
// channel's words to its AcquisitionChannel in one go, under the channel's lock, at every frame
// end and at the end of every decode call. A channel's lock is thus taken once per hand-over
// instead of once per sample, and a reader sees either none or all of one hand-over's words,
// together with the stimulus start that follows them.
//
// Above 127 channels a hand-over is split into P contiguous parts of the channel range (P the
// processor count), part i = [(i*n)/P, (n*(i+1))/P): P - 1 workers take the first parts and
// the calling thread the last one. The workers are started once, at the first split hand-over
// of an acquisition, and fed every later hand-over; stopWorkers (the parse thread's end, or the
// destructor) ends and joins them. Every channel belongs to exactly one thread per hand-over,
// so the result is the same as with one thread.
//
// Errors: a channel whose hand-over throws still gets its buffer emptied, its lock released
// and its readers woken; the hand-over goes on with the other channels, every part is
// finished, and the first error (in channel order) is rethrown on the calling thread once all
// parts are done. Workers never outlive the decoupler.
//
// Threads: only the parse thread calls push, endFrame, flush, finish and stopWorkers; resize
// runs before it starts. The buffers need no lock: during a hand-over each channel's buffer
// is touched by one thread only, and the hand-over returns after every part has finished.
// Steady state allocates nothing: buffers keep their capacity and the workers stay.
#pragma once

#include "vmu/lock.h"

#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace OrvanecAPI {

class Hardware;

class ChannelDecoupler {
public:
    // The processors this process may run on (its affinity mask; the system's count where the
    // mask cannot be read): a process pinned to two cores splits into two parts, not into as
    // many as the machine has.
    static unsigned usableProcessors();

    // processors: the processor count that decides the split (0 counts as 1); by default the
    // usable ones.
    explicit ChannelDecoupler(Hardware* hw, unsigned processors = usableProcessors());
    // Stops and joins the workers.
    ~ChannelDecoupler();

    ChannelDecoupler(const ChannelDecoupler&) = delete;
    ChannelDecoupler& operator=(const ChannelDecoupler&) = delete;

    // Processor count of later hand-overs (0 counts as 1). Not during a hand-over.
    void setProcessorCount(unsigned processors);

    // Drops every buffered word and sizes the buffers to the device's channel count.
    void resize();

    // Appends a word to the channel's buffer; no lock, no range check (the decoder passes
    // channels in [0, channel count)).
    void push(int channel, std::int16_t word) {
        buffers[static_cast<std::size_t>(channel)].push_back(word);
    }

    // Hands every channel's words over, then onStimulusStart(bits) on every channel (also
    // with bits 0 and no words), then wakes the channel's readers.
    void endFrame(std::uint32_t bits);
    // endFrame(0).
    void flush();
    // flush().
    void finish();

    // Hands over channels [first, end) on the calling thread (see the header comment for
    // errors).
    void distribute(int first, int end, std::uint32_t bits);

    // Ends and joins the workers (they start again at the next split hand-over).
    void stopWorkers();

    // Number of parts of a hand-over of n channels with this processor count.
    static int partCount(int n, unsigned processors);
    // Channel range [first, end) of part i of P parts of n channels.
    static std::pair<int, int> partRange(int i, int n, int parts);

    // Workers currently started.
    std::size_t workerCount() const { return threads_.size(); }

    Hardware* const hw;
    // The raw words of each channel, in arrival order, not yet handed over.
    std::vector<std::vector<std::int16_t>> buffers;

private:
    void startWorkers(int count);
    // Serves the hand-overs posted after generation `seen`, part `part` of each.
    void workerLoop(int part, std::uint64_t seen);

    unsigned processors_;

    // The workers' task board.
    vmu::Mutex poolMutex_;
    vmu::ConditionVariable taskPosted_;   // a hand-over (or the stop) was posted
    vmu::ConditionVariable taskFinished_; // the last busy worker finished its part
    std::uint64_t generation_ GUARDED_BY(poolMutex_) = 0;
    int busy_ GUARDED_BY(poolMutex_) = 0;
    bool quit_ GUARDED_BY(poolMutex_) = false;
    int taskChannels_ GUARDED_BY(poolMutex_) = 0;
    int taskParts_ GUARDED_BY(poolMutex_) = 0;
    std::uint32_t taskBits_ GUARDED_BY(poolMutex_) = 0;
    // One slot per worker, written by that worker during a hand-over and read by the calling
    // thread after it (the pool mutex orders the two).
    std::vector<std::exception_ptr> errors_;
    std::vector<std::thread> threads_;
};

} // namespace OrvanecAPI
