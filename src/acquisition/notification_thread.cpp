#include "acquisition/notification_thread.h"

#include "hardware.h"
#include "orvane3000api.h"
#include "vmu/platform.h"

namespace OrvanecAPI {

AcquireNotificationThread::AcquireNotificationThread(Hardware* device) : hw(device) {}

void AcquireNotificationThread::operator()() {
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
}

void AcquireNotificationThread::discardEvents() {
    const vmu::LockGuard lock(eventMutex);
    events.clear();
}

void AcquireNotificationThread::postEnd() {
    {
        const vmu::LockGuard lock(eventMutex);
        events.push_back(NotificationEvent{kEnd, 0, 0});
    }
    eventCondition.notify_all();
}

void AcquireNotificationThread::deliver(const NotificationEvent& event) {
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
        callbackFailed(code);
    } catch (...) {
        callbackFailed(VELMORA_ERR_INTERNAL);
    }
}

void AcquireNotificationThread::callbackFailed(VELMORA_ERRNUM code) {
    lastFailure_.store(code, std::memory_order_release);
    failures_.fetch_add(1, std::memory_order_acq_rel);
    // An open device reports through the interface's error path (trace line, error callback
    // or console); a device outside the handle table only through its error callback. The
    // error callback is the caller's code too: whatever it throws stays here.
    try {
        const int h = hw->handle;
        if (h >= 0 && h < velmora::kMaxHandles && velmora::amp(h) == hw) {
            velmora::reportError(h, code);
        } else {
            hw->notifyError(code);
        }
    } catch (...) {
    }
}

} // namespace OrvanecAPI
