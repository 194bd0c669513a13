// AcquireNotificationThread: the one thread that runs the caller's acquisition and stimulus
// callbacks during an acquisition, so that the parse thread never waits on the caller's code.
//
// The parse thread posts small event records into a first-in-first-out queue; this thread
// takes them out one at a time and calls the device's callback for each, with no library lock
// held. Callbacks run strictly in queue order, one at a time, on this thread.
//
// The queue is bounded: while it holds kQueueBound events (a callback slower than the stream,
// or one sample per notification), further acquisition counts are added up per channel instead
// of queued, and go into the queue, one event per channel, as soon as it has room again or
// before the next stimulus or end event. No count is lost and the order of the notifications is
// kept; a caller then gets fewer calls with larger counts. Stimulus events are always queued.
//
// Posting (parse thread only): take eventMutex, append all of one call's events, release it,
// then notify_all eventCondition (after the unlock). The end event (kind 0) ends the thread
// after the batch in which it was taken: events queued behind it are still delivered.
//
// Once the process's exit handler has begun (vmu/exit_stops.h), events are taken out of the
// queue without a call: the caller's code may find its own objects gone by then. A callback
// that calls exit() itself never returns: the parse thread waits for this thread's end
// (awaitEnd) until the exit handler runs on it, then leaves it unjoined.
//
// A callback that throws does not end the thread or the process: the failure is counted,
// written as a location line on standard error (naming the callback) and the next event is
// delivered. It does not reach the device's error callback, which runs only on the thread of
// a call that failed. A callback that stops its own device's acquisition would wait for
// this thread, that is for itself; back ends ask onNotificationThread() and refuse such a
// stop instead.
#pragma once

#include "acquisition/block_pool.h"

#include "velmoraamp.h"
#include "vmu/lock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace OrvanecAPI {

class Hardware;

// Whether the calling thread is a device's notification thread (any device's): a thread that a
// stop joins, so that a call it makes from a callback must not wait for anything that waits for
// that stop.
bool onAnyNotificationThread();

// Whether the calling thread is a device's notification thread whose run is ending: the end
// has been posted, and a stop, a close or the run's own end waits for the callbacks to return.
// A wait that such a thread makes for other threads' holds of a device (a rebuild's, a close's)
// gives up then: a holder may be the thread that waits for it (see docs/architecture.md, "Lock
// order and waits").
bool callbacksAwaitedToReturn();

// How often a notification thread that waits at a gate asks callbacksAwaitedToReturn().
inline constexpr std::chrono::milliseconds kCallbackWaitSlice{5};

// The device whose callbacks the calling thread runs: its notification thread's, or that of the
// thread a device pair's helper thread works for (NotifierStandIn); null on any other thread.
Hardware* notifyingDevice();

// While it lives, makes a device pair's helper thread stand for `notifier`'s notification thread
// (the value of notifyingDevice() on the thread that started the helper): the helper's waits for
// a member's run are that notification thread's waits, and are marked as such.
class NotifierStandIn {
public:
    explicit NotifierStandIn(Hardware* notifier);
    ~NotifierStandIn();
    NotifierStandIn(const NotifierStandIn&) = delete;
    NotifierStandIn& operator=(const NotifierStandIn&) = delete;

private:
    Hardware* previous_;
};

// While it lives, marks that the calling thread, a device's notification thread (or a helper
// standing for it), waits for the runs of `runsOf` to end (a stop or start of other devices, a
// close, a pair's stop or start, each of which joins those devices' threads and so their
// notification threads). Refuses with VELMORA_ERR_DEVICE_CONTENTION, marking nothing, when the
// wait would close a cycle: a device of `runsOf` is the calling thread's own, or its
// notification thread waits, directly or through other devices' notification threads, for the
// run of the calling thread's device. Of two such threads that mark at once, at least one sees
// the other's mark. A device that the thread has marked already is not marked again (the mark
// that made it keeps it). Nothing on any other thread. The devices must stay in place while
// marked (the call that marks holds them).
class RunWaitMark {
public:
    explicit RunWaitMark(Hardware& runOf) {
        Hardware* const one = &runOf;
        mark(&one, 1);
    }
    explicit RunWaitMark(const std::vector<Hardware*>& runsOf) {
        mark(runsOf.data(), runsOf.size());
    }
    ~RunWaitMark();
    RunWaitMark(const RunWaitMark&) = delete;
    RunWaitMark& operator=(const RunWaitMark&) = delete;

private:
    void mark(Hardware* const* runsOf, std::size_t count);
    void unmark();

    Hardware* notifier_ = nullptr;
    // The entries of notifier_'s list this mark filled.
    std::array<int, 16> entries_{};
    std::size_t marked_ = 0;
};

// One queued notification, copied by value.
struct NotificationEvent {
    // 1 acquisition progress, 2 stimulus start, any other kind (0 is posted) ends the thread.
    std::int32_t kind = 0;
    // Kind 1: channel; kind 2: stimulus; kind 0: 0.
    std::int32_t index = 0;
    // Kind 1: samples being reported (below 2^32); kind 2: sample index of the stimulus start.
    std::uint64_t value = 0;
};
static_assert(sizeof(NotificationEvent) == 16, "a notification event is 16 bytes");

class AcquireNotificationThread {
public:
    static constexpr std::int32_t kEnd = 0;
    static constexpr std::int32_t kAcquire = 1;
    static constexpr std::int32_t kStimulus = 2;

    // Empty queue; starts no thread. hw is not owned.
    explicit AcquireNotificationThread(Hardware* hw);
    // Queued events are dropped without a call. The owner has joined the thread before.
    ~AcquireNotificationThread() = default;

    AcquireNotificationThread(const AcquireNotificationThread&) = delete;
    AcquireNotificationThread& operator=(const AcquireNotificationThread&) = delete;

    // The thread body: delivers batches of events until a batch held an end event.
    void operator()() EXCLUDES(eventMutex);

    // Drops every queued event undelivered. Only while no notification thread runs; before
    // each start of the thread.
    void discardEvents() EXCLUDES(eventMutex);

    // Waits until the body started since the last discardEvents has returned (true), or until
    // the process's exit handler runs on `thread`, the body's thread (false: a callback called
    // exit(), and the body never returns). Looks at the exit handler every kEndSlice.
    bool awaitEnd(std::thread::id thread) EXCLUDES(eventMutex);
    static constexpr std::chrono::milliseconds kEndSlice{10};

    // Appends the end event under one lock hold, then wakes the thread.
    void postEnd() EXCLUDES(eventMutex);

    // The number of queued events beyond which acquisition counts are added up.
    static constexpr std::size_t kQueueBound = 16384;

    // Posting by the parse thread, under eventMutex: an acquisition count of a channel (queued,
    // or added to the channel's pending count while the queue is full) and a stimulus start
    // (queued behind the pending counts).
    void postAcquireLocked(std::int32_t channel, std::uint32_t count) REQUIRES(eventMutex);
    void postStimulusLocked(std::int32_t stimulus, std::uint64_t sampleIndex) REQUIRES(eventMutex);

    // True on the thread that runs operator() while it runs (inside a callback, say).
    bool onNotificationThread() const {
        return thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
    }

    // Callbacks that threw since construction, and the code of the last one
    // (VELMORA_ERR_INTERNAL for an exception that was not a VELMORA_ERRNUM).
    std::uint64_t callbackFailures() const { return failures_.load(std::memory_order_acquire); }
    VELMORA_ERRNUM lastCallbackError() const {
        return lastFailure_.load(std::memory_order_acquire);
    }

    Hardware* const hw;
    // Guards `events` and nothing else; never held across a callback.
    vmu::Mutex eventMutex;
    // Notified (after the unlock) by every posting call.
    vmu::ConditionVariable eventCondition;
    std::deque<NotificationEvent, BlockPoolAllocator<NotificationEvent>>
        events GUARDED_BY(eventMutex);

private:
    // Queues the pending counts, one event per channel in channel order.
    void queuePending() REQUIRES(eventMutex);

    // Counts added up while the queue was full, per channel; any non-zero while pendingAny_.
    std::vector<std::uint64_t> pending_ GUARDED_BY(eventMutex);
    bool pendingAny_ GUARDED_BY(eventMutex) = false;
    // The body has returned (cleared by discardEvents).
    bool ended_ GUARDED_BY(eventMutex) = false;

    // Calls the callback of one event of kind 1 or 2; exceptions are caught and reported.
    void deliver(const NotificationEvent& event);
    void callbackFailed(std::int32_t kind, VELMORA_ERRNUM code);

    std::atomic<std::thread::id> thread_{};
    // The end event has been posted since the last discardEvents.
    std::atomic<bool> endPosted_{false};
    friend bool callbacksAwaitedToReturn();
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<VELMORA_ERRNUM> lastFailure_{VELMORA_ERR_OK};
};

} // namespace OrvanecAPI
