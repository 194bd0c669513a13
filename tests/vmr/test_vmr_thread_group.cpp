// The decoder's thread group: every task's result is written exactly once, by the caller or by
// a worker; the caller takes back the tasks of workers that do not get on and does not wait for
// them; stop while a job is running. Nothing here depends on timing: workers are held at gates
// the test opens.
#include "vmr/vmr_thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using OrvanecAPI::vmr_v1_thread_group;

namespace {

// Where workers can be held: work() waits here while `hold` is set. It must outlive the group,
// since a worker whose task was taken back may still be in work() when the job is over.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    int held = 0; // work() calls that found the gate closed

    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        if (hold) {
            ++held;
            changed.notify_all();
            changed.wait(lock, [this] { return !hold; });
        }
    }
    void wait_for_a_held_worker() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return held > 0; });
    }
    int held_so_far() {
        const std::lock_guard<std::mutex> lock(mutex);
        return held;
    }
    void open() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            hold = false;
        }
        changed.notify_all();
    }
};

// A job that squares inputs: the caller squares straight into `out`; a worker copies the input
// (and the gate) into its scratch area, passes the gate and squares there, and publishes. Every
// write of a result is counted.
struct Squares {
    Squares(unsigned tasks, Gate& g) : in(tasks), out(tasks, 0), writes(tasks), gate(&g) {
        for (unsigned i = 0; i < tasks; ++i) {
            in[i] = 3 * i + 1;
        }
    }

    std::vector<std::uint64_t> in;
    std::vector<std::uint64_t> out;
    std::vector<std::atomic<int>> writes;
    Gate* gate;
    std::atomic<int> caller_tasks{0};
    std::function<void()> on_first_caller_task;

    vmr_v1_thread_group::job job() {
        vmr_v1_thread_group::job j;
        j.tasks = static_cast<unsigned>(in.size());
        j.scratch_bytes = 2 * sizeof(std::uint64_t) + sizeof(Gate*);
        j.context = this;
        j.run = [](void* context, unsigned task) {
            auto* self = static_cast<Squares*>(context);
            if (self->caller_tasks++ == 0 && self->on_first_caller_task) {
                self->on_first_caller_task();
            }
            self->out[task] = self->in[task] * self->in[task];
            self->writes[task]++;
        };
        j.prepare = [](void* context, unsigned task, void* scratch) {
            auto* self = static_cast<Squares*>(context);
            auto* s = static_cast<std::uint64_t*>(scratch);
            s[0] = self->in[task];
            std::memcpy(s + 2, &self->gate, sizeof self->gate);
        };
        j.work = [](void* scratch) {
            auto* s = static_cast<std::uint64_t*>(scratch);
            Gate* held_at = nullptr;
            std::memcpy(&held_at, s + 2, sizeof held_at);
            held_at->pass();
            s[1] = s[0] * s[0];
        };
        j.publish = [](void* context, unsigned task, const void* scratch) {
            auto* self = static_cast<Squares*>(context);
            self->out[task] = static_cast<const std::uint64_t*>(scratch)[1];
            self->writes[task]++;
        };
        return j;
    }

    void expect_each_result_written_once() {
        for (std::size_t i = 0; i < in.size(); ++i) {
            EXPECT_EQ(out[i], in[i] * in[i]) << "task " << i;
            EXPECT_EQ(writes[i].exchange(0), 1) << "task " << i;
            out[i] = 0;
        }
        caller_tasks = 0;
    }
};

} // namespace

TEST(VmrThreadGroup, EveryTaskIsDoneOnceWhateverTheGroupAndTaskCount) {
    // Group sizes below, at and above the task count; many jobs in a row, so that workers
    // meet jobs that are being set up and jobs already finished.
    Gate gate;
    for (const unsigned threads : {1u, 2u, 4u, 8u, 16u}) {
        vmr_v1_thread_group group(threads);
        EXPECT_EQ(group.size(), threads);
        for (const unsigned tasks : {1u, 3u, 8u, 100u, vmr_v1_thread_group::max_tasks}) {
            Squares squares(tasks, gate);
            for (int round = 0; round < 30; ++round) {
                group.run(squares.job());
                squares.expect_each_result_written_once();
            }
        }
    }
}

TEST(VmrThreadGroup, CallerTakesBackTheTasksOfWorkersThatDoNotGetOn) {
    // Every worker that starts a task is held at the gate until the job is over; the caller's
    // first task waits until one is held, so the job has a task only a take-back finishes.
    // The caller finishes the job alone and returns while the workers are held; opened
    // afterwards, their results are dropped, not written a second time.
    Gate gate;
    vmr_v1_thread_group group(4);
    Squares squares(64, gate);
    gate.hold = true;
    squares.on_first_caller_task = [&gate] { gate.wait_for_a_held_worker(); };
    group.run(squares.job());
    const int held = gate.held_so_far();
    EXPECT_GE(held, 1);
    EXPECT_GE(group.taken_back(), static_cast<std::uint64_t>(held));
    gate.open();
    squares.expect_each_result_written_once();
    // The workers are free again and the next jobs go on as usual.
    squares.on_first_caller_task = nullptr;
    for (int round = 0; round < 10; ++round) {
        group.run(squares.job());
        squares.expect_each_result_written_once();
    }
}

TEST(VmrThreadGroup, StopWhileTasksArePending) {
    // A job is running, workers hold tasks at the gate and most tasks are not taken yet when
    // another thread stops the group. The job completes on the caller, every result once; the
    // held workers leave when the gate opens; a later job runs on the caller alone.
    Gate gate;
    vmr_v1_thread_group group(8);
    Squares squares(200, gate);
    gate.hold = true;
    squares.on_first_caller_task = [&] {
        gate.wait_for_a_held_worker();
        std::thread stopper([&] { group.stop(); });
        stopper.join(); // stop returns without waiting for the held workers
    };
    group.run(squares.job());
    squares.expect_each_result_written_once();
    EXPECT_GE(gate.held_so_far(), 1);
    gate.open();
    squares.on_first_caller_task = nullptr;
    group.run(squares.job());
    squares.expect_each_result_written_once();
}

TEST(VmrThreadGroup, DestroyedWhileWorkersSleep) {
    // Workers asleep between jobs (or never given one) end at once when the group goes.
    Gate gate;
    for (int i = 0; i < 20; ++i) {
        vmr_v1_thread_group idle(8);
        vmr_v1_thread_group used(8);
        Squares squares(50, gate);
        used.run(squares.job());
        squares.expect_each_result_written_once();
    }
}
