#include "vmr/vmr_thread_group.h"

#include "vmr/vmr_v1.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace OrvanecAPI {

namespace {

// A task's state, in the low half of its state word.
enum : std::uint32_t {
    task_free = 0,       // not taken yet, or taken by a worker that has not marked it
    task_copying = 1,    // a worker copies its input: the caller waits
    task_working = 2,    // a worker works on its copy: the caller may take it back
    task_publishing = 3, // a worker copies its results out: the caller waits
    task_done = 4,
    task_taken_back = 5, // the caller runs it
    task_caller = 6,     // the caller took it from the counter
};

constexpr std::uint64_t tag(std::uint32_t generation, std::uint32_t state) {
    return (std::uint64_t{generation} << 32) | state;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void cpu_relax() { __builtin_ia32_pause(); }

// How long a worker looks for the next job before it sleeps: jobs in quick succession find it
// awake, and a worker of an idle reader soon stops taking processor time.
constexpr std::int64_t spin_ns = 30000;
// The bound of a sleeping worker's wait (it is woken at once for a job or stop).
constexpr auto sleep_bound = std::chrono::milliseconds(100);

} // namespace

vmr_v1_thread_group::vmr_v1_thread_group(unsigned threads) {
    if (threads == 0) {
        threads = std::thread::hardware_concurrency();
    }
    size_ = std::max(1u, threads);
    for (unsigned i = 1; i < size_; ++i) {
        threads_.create_thread([this] { worker(); });
    }
}

vmr_v1_thread_group::~vmr_v1_thread_group() {
    stop();
    threads_.join_all();
}

void vmr_v1_thread_group::stop() {
    stop_.store(true);
    {
        // Taken so that a worker between its test of stop_ and its wait cannot miss this.
        const vmu::LockGuard lock(mutex_);
    }
    wake_.notify_all();
}

std::uint32_t vmr_v1_thread_group::wait_for_job(std::uint32_t seen) {
    const auto live = [this, seen]() -> std::uint32_t {
        const auto generation = static_cast<std::uint32_t>(next_.load() >> 32);
        return generation != seen && generation != 0 && (generation & 1) == 0 ? generation : 0;
    };
    const std::int64_t until = now_ns() + spin_ns;
    for (unsigned polls = 0;; ++polls) {
        if (stop_.load(std::memory_order_relaxed)) {
            return 0;
        }
        if (const std::uint32_t generation = live()) {
            return generation;
        }
        if (polls % 16 == 15) {
            if (now_ns() > until) {
                break;
            }
            // Between looks the worker gives way to any other thread ready on its processor:
            // on a busy machine a looking worker must not keep the caller (or anything else)
            // from running; on an idle one nothing is waiting and it looks again at once.
            boost::this_thread::yield();
        } else {
            cpu_relax();
        }
    }
    const vmu::LockGuard lock(mutex_);
    // Counted before the job is looked at again: run() publishes the job before it looks at
    // the count, so one of the two sees the other.
    sleepers_.fetch_add(1);
    std::uint32_t generation = 0;
    while (!stop_.load() && (generation = live()) == 0) {
        wake_.wait_for(mutex_, sleep_bound);
    }
    sleepers_.fetch_sub(1);
    return stop_.load() ? 0 : generation;
}

void vmr_v1_thread_group::worker() {
    try {
        std::vector<unsigned char> scratch;
        std::uint32_t seen = 0;
        for (;;) {
            const std::uint32_t generation = wait_for_job(seen);
            if (generation == 0) {
                return;
            }
            seen = generation;
            work_on(generation, scratch);
        }
    } catch (...) {
        // Out of memory for the scratch area (taken before any task is claimed): this worker
        // leaves, and the caller runs what it would have taken.
    }
}

void vmr_v1_thread_group::work_on(std::uint32_t generation, std::vector<unsigned char>& scratch) {
    // The job's fields, read after its generation was seen live. Should the next job be set
    // up meanwhile, these may be its fields, but then no claim below succeeds: the caller
    // retires the generation before it changes a field.
    const unsigned tasks = tasks_.load(std::memory_order_acquire);
    const std::size_t bytes = scratch_bytes_.load(std::memory_order_acquire);
    void* const context = context_.load(std::memory_order_acquire);
    const auto prepare = prepare_.load(std::memory_order_acquire);
    const auto work = work_.load(std::memory_order_acquire);
    const auto publish = publish_.load(std::memory_order_acquire);
    if (scratch.size() < bytes) {
        scratch.resize(bytes);
    }
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) {
            return;
        }
        std::uint64_t next = next_.load(std::memory_order_acquire);
        const auto task = static_cast<std::uint32_t>(next);
        if (static_cast<std::uint32_t>(next >> 32) != generation || task >= tasks) {
            return;
        }
        if (!next_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
            continue;
        }
        std::uint64_t expected = tag(generation, task_free);
        if (!slots_[task].state.compare_exchange_strong(expected, tag(generation, task_copying),
                                                        std::memory_order_acq_rel)) {
            continue; // the caller took it back before this worker marked it
        }
        slots_[task].taken_at.store(now_ns(), std::memory_order_relaxed);
        prepare(context, task, scratch.data());
        slots_[task].state.store(tag(generation, task_working), std::memory_order_release);
        work(scratch.data());
        expected = tag(generation, task_working);
        if (!slots_[task].state.compare_exchange_strong(expected, tag(generation, task_publishing),
                                                        std::memory_order_acq_rel)) {
            continue; // taken back meanwhile: the caller has run it
        }
        publish(context, task, scratch.data());
        slots_[task].state.store(tag(generation, task_done), std::memory_order_release);
        remaining_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void vmr_v1_thread_group::run(const job& j) {
    if (j.tasks == 0) {
        return;
    }
    const vmu::LockGuard serial(run_mutex_);
    if (size_ == 1 || j.tasks == 1 || j.tasks > max_tasks || stop_.load()) {
        run_alone(j);
        return;
    }
    const bool together = choose_together();
    const std::int64_t start = now_ns();
    if (together) {
        run_together(j);
    } else {
        run_alone(j);
    }
    learn(together, now_ns() - start, j.tasks);
}

void vmr_v1_thread_group::run_alone(const job& j) {
    if (j.run_all != nullptr) {
        j.run_all(j.context);
    } else {
        for (unsigned i = 0; i < j.tasks; ++i) {
            j.run(j.context, i);
        }
    }
    jobs_alone_.fetch_add(1, std::memory_order_relaxed);
}

bool vmr_v1_thread_group::choose_together() {
    if (!warmed_up_) {
        return true;
    }
    if (probe_jobs_ == 0 && (alone_.tasks == 0 || ++since_probe_ >= probe_interval_)) {
        since_probe_ = 0;
        probe_jobs_ = probe_length;
    }
    return probe_jobs_ != 0 ? !prefer_together_ : prefer_together_;
}

void vmr_v1_thread_group::learn(bool together, std::int64_t ns, unsigned tasks) {
    if (!warmed_up_) {
        // The first job on the group also starts its workers: not a fair measure.
        warmed_up_ = true;
        return;
    }
    const double per_task = static_cast<double>(ns) / tasks;
    if (probe_jobs_ == 0) {
        // The preferred way: its time per task over its last hundred or so jobs.
        timing& t = together ? together_ : alone_;
        t.ns = t.ns * timing::keep + static_cast<double>(ns);
        t.tasks = t.tasks * timing::keep + tasks;
    } else {
        probe_[--probe_jobs_] = per_task;
        if (probe_jobs_ != 0) {
            return;
        }
        // A probe of the other way, a few jobs long: the middle one of its times replaces
        // that way's measure, so that one held-up job does not decide.
        std::sort(probe_.begin(), probe_.end());
        timing& t = together ? together_ : alone_;
        t.tasks = timing::fresh_tasks;
        t.ns = probe_[probe_length / 2] * timing::fresh_tasks;
    }
    if (alone_.tasks == 0 || together_.tasks == 0) {
        return;
    }
    // The faster way is taken; the group is taken back only when clearly faster, because a
    // mistake that way costs more (a job on a group that does not run waits for the take-back
    // of its tasks). A probe that confirms the
    // preference puts the next one four times as far away (up to max_probe_interval), so that
    // probing the slower way costs little once the choice is clear; one that overturns it
    // brings the next one near.
    const bool before = prefer_together_;
    prefer_together_ = prefer_together_ ? together_.per_task() <= alone_.per_task()
                                        : together_.per_task() < 0.9 * alone_.per_task();
    if (prefer_together_ != before) {
        probe_interval_ = min_probe_interval;
    } else if (probe_jobs_ == 0 && together == !prefer_together_) {
        probe_interval_ = std::min(4 * probe_interval_, max_probe_interval);
    }
}

void vmr_v1_thread_group::run_together(const job& j) {
    // Retire the previous job's generation (its late workers' claims now fail), set this job
    // up under an odd generation, then make it live under the next even one.
    const auto previous = static_cast<std::uint32_t>(next_.load() >> 32); // even
    const std::uint32_t setting_up = previous + 1;
    const std::uint32_t generation = previous + 2;
    next_.store(tag(setting_up, 0));
    tasks_.store(j.tasks, std::memory_order_release);
    scratch_bytes_.store(j.scratch_bytes, std::memory_order_release);
    context_.store(j.context, std::memory_order_release);
    prepare_.store(j.prepare, std::memory_order_release);
    work_.store(j.work, std::memory_order_release);
    publish_.store(j.publish, std::memory_order_release);
    for (unsigned i = 0; i < j.tasks; ++i) {
        slots_[i].state.store(tag(generation, task_free), std::memory_order_relaxed);
    }
    remaining_.store(j.tasks, std::memory_order_relaxed);
    next_.store(tag(generation, 0));
    if (sleepers_.load() != 0) {
        { const vmu::LockGuard lock(mutex_); }
        wake_.notify_all();
    }
    take_part(generation, j);
}

void vmr_v1_thread_group::take_part(std::uint32_t generation, const job& j) {
    // Tasks from the counter, like any worker, but straight into the results. The fastest of
    // them says what a task costs: a slower one was held up (the caller too may lose its
    // processor), and that must not make the caller wait longer for stalled workers.
    std::int64_t fastest = -1;
    for (;;) {
        std::uint64_t next = next_.load(std::memory_order_acquire);
        const auto task = static_cast<std::uint32_t>(next);
        if (task >= j.tasks) {
            break;
        }
        if (!next_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
            continue;
        }
        slots_[task].state.store(tag(generation, task_caller), std::memory_order_relaxed);
        const std::int64_t start = now_ns();
        j.run(j.context, task);
        const std::int64_t took = now_ns() - start;
        fastest = fastest < 0 ? took : std::min(fastest, took);
        remaining_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (fastest >= 0) {
        task_ns_ = fastest;
    }
    // Every task is taken. Wait for the workers' tasks while they progress; take back a task
    // whose worker has held it a few times as long as a task takes the caller, or that a
    // worker claimed and never marked: that worker is not running. (A worker's task takes
    // longer than the caller's own: it copies its input and its results. The margin keeps a
    // running worker's task from being taken back and done twice; a stalled worker is away
    // for milliseconds.)
    const std::int64_t limit = 4 * task_ns_ + 20000;
    std::array<std::int64_t, max_tasks> unmarked_since{};
    // The tasks are looked at now and then only: a look reads every task's cache line, which
    // the worker holding the task must then fetch back. In between, the caller watches the
    // count of tasks left.
    constexpr std::int64_t look_every_ns = 1000;
    std::int64_t next_look = 0;
    for (unsigned polls = 0; remaining_.load(std::memory_order_acquire) != 0; ++polls) {
        const std::int64_t now = now_ns();
        bool took = false;
        if (now < next_look) {
            cpu_relax();
            continue;
        }
        next_look = now + look_every_ns;
        for (unsigned task = 0; task < j.tasks; ++task) {
            std::uint64_t state = slots_[task].state.load(std::memory_order_acquire);
            const auto what = static_cast<std::uint32_t>(state);
            bool stalled = false;
            if (what == task_free) {
                if (unmarked_since[task] == 0) {
                    unmarked_since[task] = now;
                } else {
                    stalled = now - unmarked_since[task] > limit;
                }
            } else if (what == task_working) {
                stalled = now - slots_[task].taken_at.load(std::memory_order_relaxed) > limit;
            }
            if (stalled &&
                slots_[task].state.compare_exchange_strong(state, tag(generation, task_taken_back),
                                                           std::memory_order_acq_rel)) {
                j.run(j.context, task);
                taken_back_.fetch_add(1, std::memory_order_relaxed);
                remaining_.fetch_sub(1, std::memory_order_acq_rel);
                took = true;
            }
        }
        if (!took) {
            if (polls < 2000) {
                cpu_relax();
            } else {
                boost::this_thread::yield();
            }
        }
    }
}

// ---- Version-1 frames on the group -----------------------------------------------------------

namespace {

struct parallel_decode {
    const std::uint8_t* data;
    std::size_t size;
    std::int16_t* out;
    std::uint32_t n;
    const std::uint32_t* offsets;
    std::uint32_t blocks;
    unsigned tasks;
    std::atomic<bool> failed{false};

    std::uint32_t first(unsigned task) const {
        return static_cast<std::uint32_t>(std::uint64_t{blocks} * task / tasks);
    }
};

// A worker's scratch area for one task: this header, the task's block offsets relative to its
// first block (count + 1 of them), its input bytes, then its samples.
struct task_copy {
    std::uint32_t count;  // blocks
    std::uint32_t n;      // samples from the task's first block to the frame's end
    std::uint32_t bytes;  // input bytes
    std::uint32_t ok;     // set by the work
    std::size_t input_at; // offsets of the parts within the scratch area
    std::size_t samples_at;
};

constexpr std::size_t align64(std::size_t v) { return (v + 63) & ~std::size_t{63}; }

void decode_run(void* context, unsigned task) {
    auto* job = static_cast<parallel_decode*>(context);
    if (!vmr_v1_decode_blocks(job->first(task), job->first(task + 1), job->data, job->size,
                              job->out, job->n, job->offsets)) {
        job->failed.store(true, std::memory_order_relaxed);
    }
}

void decode_run_all(void* context) {
    auto* job = static_cast<parallel_decode*>(context);
    if (!vmr_v1_decode(job->data, job->size, job->n, job->out, nullptr)) {
        job->failed.store(true, std::memory_order_relaxed);
    }
}

void decode_prepare(void* context, unsigned task, void* scratch) {
    const auto* job = static_cast<const parallel_decode*>(context);
    auto* base = static_cast<unsigned char*>(scratch);
    const std::uint32_t first = job->first(task);
    const std::uint32_t end = job->first(task + 1);
    task_copy head{};
    head.count = end - first;
    head.n = job->n - first * vmr_v1_block_samples;
    head.bytes = job->offsets[end] - job->offsets[first];
    const std::size_t offsets_at = align64(sizeof head);
    head.input_at = align64(offsets_at + 4 * (std::size_t{head.count} + 1));
    head.samples_at = align64(head.input_at + head.bytes + 64);
    auto* offsets = reinterpret_cast<std::uint32_t*>(base + offsets_at);
    for (std::uint32_t k = 0; k <= head.count; ++k) {
        offsets[k] = job->offsets[first + k] - job->offsets[first];
    }
    std::memcpy(base + head.input_at, job->data + job->offsets[first], head.bytes);
    std::memcpy(base, &head, sizeof head);
}

void decode_work(void* scratch) {
    auto* base = static_cast<unsigned char*>(scratch);
    task_copy head;
    std::memcpy(&head, base, sizeof head);
    head.ok =
        vmr_v1_decode_blocks(0, head.count, base + head.input_at, head.bytes,
                             reinterpret_cast<std::int16_t*>(base + head.samples_at), head.n,
                             reinterpret_cast<const std::uint32_t*>(base + align64(sizeof head)))
            ? 1
            : 0;
    std::memcpy(base, &head, sizeof head);
}

void decode_publish(void* context, unsigned task, const void* scratch) {
    auto* job = static_cast<parallel_decode*>(context);
    const auto* base = static_cast<const unsigned char*>(scratch);
    task_copy head;
    std::memcpy(&head, base, sizeof head);
    if (head.ok == 0) {
        job->failed.store(true, std::memory_order_relaxed);
    }
    const std::uint32_t start = job->first(task) * vmr_v1_block_samples;
    const std::uint32_t samples = std::min(job->n - start, head.count * vmr_v1_block_samples);
    std::memcpy(job->out + start, base + head.samples_at, samples * sizeof(std::int16_t));
}

} // namespace

bool vmr_v1_decode_parallel(const std::uint8_t* data, std::size_t size, std::uint32_t n,
                            std::int16_t* out, vmr_v1_thread_group& group) {
    const std::uint32_t blocks = vmr_v1_block_count(n);
    // The calling thread's own buffer for the block offsets, kept between frames.
    thread_local std::vector<std::uint32_t> offsets;
    offsets.resize(std::size_t{blocks} + 1);
    if (!vmr_v1_block_offsets(data, size, n, offsets.data())) {
        return false;
    }
    const unsigned tasks =
        std::min<unsigned>(vmr_v1_thread_group::max_tasks,
                           (blocks + vmr_v1_blocks_per_task - 1) / vmr_v1_blocks_per_task);
    parallel_decode job{data, size, out, n, offsets.data(), blocks, tasks};
    std::uint32_t most_blocks = 0;
    std::uint32_t most_bytes = 0;
    for (unsigned t = 0; t < tasks; ++t) {
        most_blocks = std::max(most_blocks, job.first(t + 1) - job.first(t));
        most_bytes = std::max(most_bytes, offsets[job.first(t + 1)] - offsets[job.first(t)]);
    }
    vmr_v1_thread_group::job j;
    j.tasks = tasks;
    j.scratch_bytes = align64(align64(sizeof(task_copy)) + 4 * (std::size_t{most_blocks} + 1)) +
                      align64(std::size_t{most_bytes} + 64) +
                      2 * std::size_t{most_blocks} * vmr_v1_block_samples + 64;
    j.context = &job;
    j.run = &decode_run;
    j.run_all = &decode_run_all;
    j.prepare = &decode_prepare;
    j.work = &decode_work;
    j.publish = &decode_publish;
    group.run(j);
    return !job.failed.load(std::memory_order_relaxed);
}

} // namespace OrvanecAPI
