// The decoder's thread group: worker threads started once (per reader) and fed the tasks of one
// job at a time, the calling thread taking part.
//
// Tasks are handed out by one shared counter, so whichever thread is free takes the next one
// and a worker that wakes late finds nothing left and costs nothing. The caller never waits for
// a worker that is not running: a worker runs its task on a private copy of what the task reads
// and publishes the result only if the task is still its own, so when a worker stalls (taken
// off its processor by a busy machine, or stopped) the caller takes the task back and runs it
// itself; the stalled worker's result is then dropped. The caller waits only while a worker
// copies a task's input or its result, which is short. When every processor is busy anyway,
// the group's threads would only take time from the caller: the caller notices that jobs run
// faster on itself alone and then leaves the workers asleep (see together_). Every wait of a
// worker is bounded and ends at once on stop.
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
        // Optional: every task at once on the caller, when the job runs there alone (the way
        // one thread would do the whole job, without the split into tasks).
        void (*run_all)(void* context) = nullptr;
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
    // Jobs the caller ran alone so far (for benchmarks).
    std::uint64_t jobs_alone() const { return jobs_alone_.load(std::memory_order_relaxed); }

private:
    void worker() EXCLUDES(mutex_);
    void run_alone(const job& j);
    void run_together(const job& j);
    // Whether the next job runs on the group or on the caller alone, and what its time per
    // task says (see together_).
    bool choose_together();
    void learn(bool together, std::int64_t ns, unsigned tasks);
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
    // The counter that every thread of a job touches, the job's fields that they only read,
    // the count of tasks left that each finished task changes, and each task's state sit on
    // cache lines of their own, so that one thread's write does not take another's line.
    alignas(64) std::atomic<std::uint64_t> next_{0};
    alignas(64) std::atomic<unsigned> tasks_{0};
    std::atomic<std::size_t> scratch_bytes_{0};
    std::atomic<void*> context_{nullptr};
    std::atomic<void (*)(void*, unsigned, void*)> prepare_{nullptr};
    std::atomic<void (*)(void*)> work_{nullptr};
    std::atomic<void (*)(void*, unsigned, const void*)> publish_{nullptr};
    std::atomic<bool> stop_{false};
    // Per task: the job's generation (high half) and the task's state (low half); when a
    // worker took it (steady-clock nanoseconds).
    struct alignas(64) task_slot {
        std::atomic<std::uint64_t> state{0};
        std::atomic<std::int64_t> taken_at{0};
    };
    std::array<task_slot, max_tasks> slots_{};
    alignas(64) std::atomic<unsigned> remaining_{0}; // tasks of the job not yet done
    alignas(64) std::atomic<std::uint64_t> taken_back_{0};
    // How long a task takes: the fastest of the caller's own in the last job that gave it one
    // (nanoseconds). A worker's task is taken back once it has run a few times as long.
    std::int64_t task_ns_ = 20000; // caller only (under run_mutex_)

    // When every processor is busy, the group's threads only take processor time from the
    // caller, which must finish every job: a job then runs faster on the caller alone, with
    // the workers asleep. The caller measures both ways and takes the faster one, trying the
    // other now and then, more rarely while it keeps losing. Each way's time per task is taken
    // over its last hundred or so jobs (a probe's over the middle one of its jobs), so that a
    // job held up once does not turn the choice.
    // Caller only (under run_mutex_).
    struct timing {
        static constexpr double keep = 1.0 - 1.0 / 128; // weight of the past per new job
        static constexpr double fresh_tasks = 32;       // weight of a probe's measure
        double ns = 0;
        double tasks = 0;
        double per_task() const { return ns / tasks; }
    };
    static constexpr unsigned min_probe_interval = 8;
    static constexpr unsigned max_probe_interval = 2048;
    static constexpr unsigned probe_length = 3;
    timing together_;
    timing alone_;
    unsigned since_probe_ = 0;
    unsigned probe_interval_ = min_probe_interval;
    unsigned probe_jobs_ = 0; // jobs of the running probe still to come
    std::array<double, probe_length> probe_{};
    bool warmed_up_ = false;
    bool prefer_together_ = true;
    std::atomic<std::uint64_t> jobs_alone_{0};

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
