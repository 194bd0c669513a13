#include "acquisition/notification_thread.h"

#include "device/hardware.h"
#include "vmu/exit_stops.h"
#include "vmu/platform.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <limits>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/acquisition/notification_thread";

} // namespace

AcquireNotificationThread::AcquireNotificationThread(Hardware* device) : hw(device) {}

namespace {
thread_local bool t_notificationThread = false;
// The device whose notification thread this is.
thread_local Hardware* t_notifyingDevice = nullptr;
// The notification thread this is.
thread_local const AcquireNotificationThread* t_notifier = nullptr;
} // namespace

bool callbacksAwaitedToReturn() {
    return t_notifier != nullptr && t_notifier->endPosted_.load(std::memory_order_acquire);
}

bool onAnyNotificationThread() { return t_notificationThread; }

Hardware* notifyingDevice() { return t_notifyingDevice; }

NotifierStandIn::NotifierStandIn(Hardware* notifier) : previous_(t_notifyingDevice) {
    t_notifyingDevice = notifier;
}

NotifierStandIn::~NotifierStandIn() { t_notifyingDevice = previous_; }

namespace {

// Whether the notification thread of one of `from` waits, directly or through other devices'
// notification threads, for the run of `target`. Each device on the way is held by the call its
// notification thread makes.
bool waitsFor(Hardware* const* from, std::size_t count, const Hardware* target) {
    constexpr std::size_t kMostOpen = 256;
    std::array<Hardware*, kMostOpen> open{};
    std::size_t top = 0;
    for (std::size_t i = 0; i < count && top < kMostOpen; ++i) {
        open[top++] = from[i];
    }
    // A bound on the walk: a chain this long is not met, and a list read while it changes may
    // show an entry twice.
    for (int steps = 0; top > 0 && steps < 4096; ++steps) {
        Hardware* d = open[--top];
        for (std::atomic<Hardware*>& entry : d->notificationWaitsForRunOf) {
            Hardware* next = entry.load(std::memory_order_seq_cst);
            if (next == target) {
                return true;
            }
            if (next != nullptr && top < kMostOpen) {
                open[top++] = next;
            }
        }
    }
    return false;
}

} // namespace

void RunWaitMark::mark(Hardware* const* runsOf, std::size_t count) {
    Hardware* self = t_notifyingDevice;
    if (self == nullptr) {
        return;
    }
    notifier_ = self;
    // Marked first, then the lists read: each of two threads closing one cycle reads after its
    // own mark, so the later reader sees the other's.
    bool refused = false;
    for (std::size_t i = 0; i < count && !refused; ++i) {
        Hardware* runOf = runsOf[i];
        if (runOf == self) {
            // The thread would wait for itself (a pair's member stopped from its own callback).
            refused = true;
            break;
        }
        bool already = false;
        for (std::atomic<Hardware*>& entry : self->notificationWaitsForRunOf) {
            already = already || entry.load(std::memory_order_seq_cst) == runOf;
        }
        if (already) {
            continue;
        }
        bool placed = false;
        for (std::size_t e = 0; e < Hardware::kRunWaits && !placed; ++e) {
            Hardware* expected = nullptr;
            if (self->notificationWaitsForRunOf[e].compare_exchange_strong(
                    expected, runOf, std::memory_order_seq_cst)) {
                entries_[marked_++] = static_cast<int>(e);
                placed = true;
            }
        }
        // More waits at once than the list holds: refused rather than left unchecked.
        refused = !placed;
    }
    if (!refused && waitsFor(runsOf, count, self)) {
        refused = true;
    }
    if (refused) {
        unmark();
        vmu::raise(kUnit, __LINE__, "RunWaitMark", VELMORA_ERR_DEVICE_CONTENTION);
    }
}

void RunWaitMark::unmark() {
    for (std::size_t i = 0; i < marked_; ++i) {
        notifier_->notificationWaitsForRunOf[static_cast<std::size_t>(entries_[i])].store(
            nullptr, std::memory_order_seq_cst);
    }
    marked_ = 0;
}

RunWaitMark::~RunWaitMark() {
    if (notifier_ != nullptr) {
        unmark();
    }
}

void AcquireNotificationThread::operator()() {
    t_notificationThread = true;
    t_notifyingDevice = hw;
    t_notifier = this;
    // The callbacks are the caller's code: they run at the normal priority, whatever the
    // priority of the thread that started this one.
    vmu::set_thread_priority(vmu::ThreadPriority::normal);
    thread_.store(std::this_thread::get_id(), std::memory_order_release);
    bool running = true;
    while (running) {
        {
            const vmu::LockGuard lock(eventMutex);
            eventCondition.wait(eventMutex,
                                [this]() REQUIRES(eventMutex) { return !events.empty(); });
        }
        bool more = true;
        while (more) {
            NotificationEvent event;
            {
                const vmu::LockGuard lock(eventMutex);
                event = events.front();
                events.pop_front();
                if (pendingAny_ && events.size() < kQueueBound) {
                    queuePending();
                }
                more = !events.empty();
            }
            if (event.kind == kAcquire || event.kind == kStimulus) {
                deliver(event);
            } else {
                running = false;
            }
        }
    }
    thread_.store(std::thread::id{}, std::memory_order_release);
    {
        const vmu::LockGuard lock(eventMutex);
        ended_ = true;
    }
    eventCondition.notify_all();
}

bool AcquireNotificationThread::awaitEnd(std::thread::id thread) {
    const vmu::LockGuard lock(eventMutex);
    while (!ended_) {
        if (thread == vmu::exitThread()) {
            return false;
        }
        eventCondition.wait_for(eventMutex, kEndSlice);
    }
    return true;
}

void AcquireNotificationThread::discardEvents() {
    const vmu::LockGuard lock(eventMutex);
    events.clear();
    pending_.assign(pending_.size(), 0);
    pendingAny_ = false;
    ended_ = false;
    endPosted_.store(false, std::memory_order_release);
}

void AcquireNotificationThread::postEnd() {
    {
        const vmu::LockGuard lock(eventMutex);
        queuePending();
        events.push_back(NotificationEvent{kEnd, 0, 0});
    }
    endPosted_.store(true, std::memory_order_release);
    eventCondition.notify_all();
}

void AcquireNotificationThread::postAcquireLocked(std::int32_t channel, std::uint32_t count) {
    if (pendingAny_ && events.size() < kQueueBound) {
        queuePending();
    }
    if (!pendingAny_ && events.size() < kQueueBound) {
        events.push_back(NotificationEvent{kAcquire, channel, count});
        return;
    }
    const auto c = static_cast<std::size_t>(channel);
    if (c >= pending_.size()) {
        pending_.resize(c + 1, 0);
    }
    pending_[c] += count;
    pendingAny_ = true;
}

void AcquireNotificationThread::postStimulusLocked(std::int32_t stimulus,
                                                   std::uint64_t sampleIndex) {
    // The counts added up before this start are announced before it.
    queuePending();
    events.push_back(NotificationEvent{kStimulus, stimulus, sampleIndex});
}

void AcquireNotificationThread::queuePending() {
    if (!pendingAny_) {
        return;
    }
    for (std::size_t c = 0; c < pending_.size(); ++c) {
        // A count is announced as an unsigned 32-bit value: a larger sum takes several events.
        while (pending_[c] > 0) {
            const auto part = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(pending_[c], std::numeric_limits<std::uint32_t>::max()));
            events.push_back(NotificationEvent{kAcquire, static_cast<std::int32_t>(c), part});
            pending_[c] -= part;
        }
    }
    pendingAny_ = false;
}

void AcquireNotificationThread::deliver(const NotificationEvent& event) {
    // The process is ending: the caller's code may find its own objects gone.
    if (vmu::exitBegun()) {
        return;
    }
    try {
        if (event.kind == kAcquire) {
            const velmora_acquire_callback callback = hw->acquireCallback.load();
            if (callback != nullptr) {
                callback(hw->handle, event.index, static_cast<unsigned int>(event.value));
            }
        } else {
            const velmora_stimulus_callback callback = hw->stimulusCallback.load();
            if (callback != nullptr) {
                callback(hw->handle, event.index, event.value);
            }
        }
    } catch (VELMORA_ERRNUM code) {
        callbackFailed(event.kind, code);
    } catch (...) {
        callbackFailed(event.kind, VELMORA_ERR_INTERNAL);
    }
}

void AcquireNotificationThread::callbackFailed(std::int32_t kind, VELMORA_ERRNUM code) {
    lastFailure_.store(code, std::memory_order_release);
    failures_.fetch_add(1, std::memory_order_acq_rel);
    // The caller's error callback hears of the calls that fail on the caller's own thread; a
    // callback's failure is none of those. It leaves a line on standard error that names the
    // callback, as a refusal's location line does.
    try {
        vmu::write_location_line(kUnit, __LINE__,
                                 kind == kAcquire ? "velmora_acquire_callback"
                                                  : "velmora_stimulus_callback");
    } catch (...) {
    }
}

} // namespace OrvanecAPI
