// The decoder's thread group: worker threads started once (per reader) and fed the tasks of one
// job at a time, the calling thread taking part.
//
// Tasks are handed out by one shared counter, so whichever thread is free takes the next one
// and a worker that wakes late finds nothing left and costs nothing. The caller never waits for
// a worker that is not running: a worker runs its task on a private copy of what the task reads
// and publishes the result only if the task is still its own, so when a worker stalls (taken
// off its processor by a busy machine, or stopped) the caller takes the task back and runs it
// itself; the stalled worker's result is then dropped. The caller waits only while a worker
// copies a task's input or its result, which is short. Every wait of a worker is bounded and
// ends at once on stop.
#pragma once

#include "vmu/lock.h"

#include <boost/thread/thread.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvanecAPI {

class vmr_v1_thread_group {
public:
    // A job of `tasks` tasks (at most max_tasks). The caller runs a task straight into its
    // results (`run`); a worker copies what the task reads into its scratch area of
    // scratch_bytes while the job's inputs are certain to exist (`prepare`), works on that copy
    // alone (`work`, which must not touch the context), and copies its results out
    // (`publish`) only if the task is still its own. A task may thus be worked twice, but its
    // results are written by exactly one thread, once.
    struct job {
        unsigned tasks = 0;
        std::size_t scratch_bytes = 0;
        void* context = nullptr;
        void (*run)(void* context, unsigned task) = nullptr;
        void (*prepare)(void* context, unsigned task, void* scratch) = nullptr;
        void (*work)(void* scratch) = nullptr;
        void (*publish)(void* context, unsigned task, const void* scratch) = nullptr;
    };

    static constexpr unsigned max_tasks = 256;

    // threads 0 takes the system's count of hardware threads (at least 1); the group starts
    // threads - 1 workers, the caller being the last thread.
    explicit vmr_v1_thread_group(unsigned threads = 0);
    // Stops and joins the workers.
    ~vmr_v1_thread_group();
    vmr_v1_thread_group(const vmr_v1_thread_group&) = delete;
    vmr_v1_thread_group& operator=(const vmr_v1_thread_group&) = delete;

    unsigned size() const { return size_; }

    // Runs every task of the job (each result published once) and returns when all are done.
    // Concurrent callers are served one at a time.
    void run(const job& j) EXCLUDES(run_mutex_, mutex_);

    // Asks the workers to end: each finishes the task it holds (a task the caller took back
    // is dropped) and leaves. A job running meanwhile completes on the caller; later jobs run
    // on the caller alone. Does not wait for the workers (the destructor joins them).
    void stop() EXCLUDES(mutex_);

    // Tasks the caller took back from stalled workers so far (for tests and benchmarks).
    std::uint64_t taken_back() const { return taken_back_.load(std::memory_order_relaxed); }

private:
    void worker() EXCLUDES(mutex_);
    // Waits until a job newer than `seen` is live or stop; returns its generation, 0 on stop.
    std::uint32_t wait_for_job(std::uint32_t seen) EXCLUDES(mutex_);
    void work_on(std::uint32_t generation, std::vector<unsigned char>& scratch);
    // The caller's share: tasks from the counter, then the stalled ones.
    void take_part(std::uint32_t generation, const job& j);

    unsigned size_;
    // Held by run() for a whole job, so that jobs of concurrent callers never overlap; it
    // guards no member.
    vmu::Mutex run_mutex_;

    // The job, published without a lock. `next_` holds the job's generation (high half) and
    // the next task to hand out (low half); an odd generation means a job is being set up.
    // The job's fields are atomics, so a worker that reads them while the next job is set up
    // reads no torn value; it notices the change when its claim on `next_` fails.
    std::atomic<std::uint64_t> next_{0};
    std::atomic<unsigned> tasks_{0};
    std::atomic<std::size_t> scratch_bytes_{0};
    std::atomic<void*> context_{nullptr};
    std::atomic<void (*)(void*, unsigned, void*)> prepare_{nullptr};
    std::atomic<void (*)(void*)> work_{nullptr};
    std::atomic<void (*)(void*, unsigned, const void*)> publish_{nullptr};
    // Per task: the job's generation (high half) and the task's state (low half); when a
    // worker took it (steady-clock nanoseconds).
    std::array<std::atomic<std::uint64_t>, max_tasks> state_{};
    std::array<std::atomic<std::int64_t>, max_tasks> taken_at_{};
    std::atomic<unsigned> remaining_{0}; // tasks of the job not yet done
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> taken_back_{0};
    // How long the caller's own tasks take (nanoseconds, a running average): a worker's task
    // is taken back once it has run a few times as long.
    std::int64_t task_ns_ = 20000; // caller only (under run_mutex_)

    // Where workers sleep between jobs.
    vmu::Mutex mutex_;
    vmu::ConditionVariable wake_;       // a job was published, or stop
    std::atomic<unsigned> sleepers_{0}; // workers asleep or about to be (changed under mutex_)
    boost::thread_group threads_;
};

// Decodes a whole version-1 channel block of n samples into out on the group, the blocks cut
// into tasks of vmr_v1_blocks_per_task (vmr_v1_decode uses it for large frames). False when
// the block is malformed.
bool vmr_v1_decode_parallel(const std::uint8_t* data, std::size_t size, std::uint32_t n,
                            std::int16_t* out, vmr_v1_thread_group& group);

} // namespace OrvanecAPI
