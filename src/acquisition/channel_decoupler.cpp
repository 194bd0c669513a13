/*
 * Collects sample words per channel without locking and delivers them at each frame end, alone or
 * with a pool of workers. endFrame posts the task under poolMutex_ and raises generation_; each
 * worker copies the task, runs distribute on its own part and lowers busy_, while the calling
 * thread does the last part and then waits for busy_ to reach 0. That wait is what lets push use
 * the buffers again without a lock. resize has to run before the first push, because the buffers
 * are indexed unchecked.
 */
#include "acquisition/channel_decoupler.h"

#include "device/hardware.h"

#include <sched.h>

namespace OrvanecAPI {

// sched_getaffinity fails when the system's mask does not fit into cpu_set_t, hence the fallback.
// hardware_concurrency may return 0, which partCount turns into a single part.
unsigned ChannelDecoupler::usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    return std::thread::hardware_concurrency();
}

ChannelDecoupler::ChannelDecoupler(Hardware* device, unsigned processors)
    : hw(device), processors_(processors) {}

ChannelDecoupler::~ChannelDecoupler() { stopWorkers(); }

void ChannelDecoupler::setProcessorCount(unsigned processors) { processors_ = processors; }

void ChannelDecoupler::resize() {
    const auto n = static_cast<std::size_t>(std::max(hw->hwProps.nchans, 0));
    buffers.resize(n);
    for (auto& buffer : buffers) {
        buffer.clear();
    }
}

int ChannelDecoupler::partCount(int n, unsigned processors) {
    if (n <= 127 || processors == 0) {
        return 1;
    }
    return static_cast<int>(processors);
}

// One part's end is computed like the next part's start, so rounding leaves neither gap nor
// overlap: 130 channels in 4 parts give [0, 32), [32, 65), [65, 97), [97, 130). With more parts
// than channels some ranges are empty.
std::pair<int, int> ChannelDecoupler::partRange(int i, int n, int parts) {
    // 64-bit products: i * n stays exact for any processor count.
    const auto first = static_cast<int>((std::int64_t{i} * n) / parts);
    const auto end = static_cast<int>((std::int64_t{n} * (i + 1)) / parts);
    return {first, end};
}

void ChannelDecoupler::endFrame(std::uint32_t bits) {
    const int n = hw->getChannelCount();
    const int parts = partCount(n, processors_);
    // Workers from an earlier split are left waiting here; they end only in stopWorkers.
    if (parts == 1) {
        distribute(0, n, bits);
        return;
    }
    const int workers = parts - 1;
    if (threads_.size() != static_cast<std::size_t>(workers)) {
        stopWorkers();
        startWorkers(workers);
    }
    {
        const vmu::LockGuard lock(poolMutex_);
        taskChannels_ = n;
        taskParts_ = parts;
        taskBits_ = bits;
        busy_ = workers;
        // No worker can miss a generation: the next one is posted only after busy_ has dropped to
        // 0.
        ++generation_;
    }
    taskPosted_.notify_all();

    std::exception_ptr own;
    try {
        const auto [first, end] = partRange(parts - 1, n, parts);
        distribute(first, end, bits);
    } catch (...) {
        // Held back until the workers are done, since leaving now would let the caller touch
        // buffers they are still reading.
        own = std::current_exception();
    }
    {
        // Workers catch everything and always report back, so this wait ends.
        const vmu::LockGuard lock(poolMutex_);
        taskFinished_.wait(poolMutex_, [this]() REQUIRES(poolMutex_) { return busy_ == 0; });
    }
    // Workers hold the lower channel ranges, so their slots are checked before own to find the
    // first error in channel order. All slots are emptied before the throw, or the next hand-over
    // would report an old error again.
    for (std::exception_ptr& error : errors_) {
        if (error) {
            const std::exception_ptr first = error;
            for (std::exception_ptr& e : errors_) {
                e = nullptr;
            }
            std::rethrow_exception(first);
        }
    }
    if (own) {
        std::rethrow_exception(own);
    }
}

void ChannelDecoupler::flush() { endFrame(0); }

void ChannelDecoupler::finish() { flush(); }

void ChannelDecoupler::distribute(int first, int end, std::uint32_t bits) {
    std::exception_ptr error;
    for (int c = first; c < end; ++c) {
        std::vector<std::int16_t>& buffer = buffers[static_cast<std::size_t>(c)];
        try {
            AcquisitionChannel* channel = hw->getQueue(c);
            bool wake = false;
            {
                const vmu::LockGuard lock(channel->lock);
                try {
                    channel->pushSamples(buffer.data(), buffer.size());
                    buffer.clear();
                    channel->onStimulusStart(bits);
                } catch (...) {
                    // The words behind the failing one are dropped with it: handing them over
                    // again at the next frame end would number them wrongly.
                    buffer.clear();
                    throw;
                }
                // Every frame end hands over a few samples: the readers are woken only when
                // one of them can get on.
                wake = channel->readersWanted();
            }
            // Notified after the lock is released, so a woken reader does not run straight into
            // it.
            if (wake) {
                channel->condition.notify_all();
            }
        } catch (...) {
            // Also covers a throw from getQueue, which happens before the inner try is entered.
            buffer.clear();
            if (!error) {
                error = std::current_exception();
            }
            try {
                hw->getQueue(c)->condition.notify_all();
            } catch (...) {
            }
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void ChannelDecoupler::startWorkers(int count) {
    std::uint64_t current = 0;
    {
        const vmu::LockGuard lock(poolMutex_);
        quit_ = false;
        busy_ = 0;
        // Read before any thread exists and passed to each worker. If a worker read generation_
        // itself, one that started late could take an already posted hand-over for an old one and
        // sleep through it, and endFrame would wait for ever.
        current = generation_;
    }
    // Sized before the threads start and not resized while they run, because each worker writes
    // its slot without the lock.
    errors_.assign(static_cast<std::size_t>(count), nullptr);
    threads_.reserve(static_cast<std::size_t>(count));
    try {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, i, current]() { workerLoop(i, current); });
        }
    } catch (...) {
        // Those already started are ended before the error leaves.
        stopWorkers();
        throw;
    }
}

void ChannelDecoupler::stopWorkers() {
    if (threads_.empty()) {
        return;
    }
    {
        const vmu::LockGuard lock(poolMutex_);
        quit_ = true;
    }
    taskPosted_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
    // An empty threads_ makes a second stop return at once and the next split hand-over start new
    // workers.
    threads_.clear();
}

void ChannelDecoupler::workerLoop(int part, std::uint64_t seen) {
    for (;;) {
        int n = 0;
        int parts = 0;
        std::uint32_t bits = 0;
        {
            const vmu::LockGuard lock(poolMutex_);
            taskPosted_.wait(poolMutex_, [this, seen]() REQUIRES(poolMutex_) {
                return quit_ || generation_ != seen;
            });
            if (quit_) {
                return;
            }
            seen = generation_;
            n = taskChannels_;
            parts = taskParts_;
            bits = taskBits_;
        }
        try {
            const auto [first, end] = partRange(part, n, parts);
            distribute(first, end, bits);
        } catch (...) {
            errors_[static_cast<std::size_t>(part)] = std::current_exception();
        }
        bool last = false;
        {
            const vmu::LockGuard lock(poolMutex_);
            // Lowering busy_ under the mutex also publishes this worker's error slot and buffer
            // changes to the thread waiting in endFrame.
            last = --busy_ == 0;
        }
        if (last) {
            taskFinished_.notify_all();
        }
    }
}

} // namespace OrvanecAPI
