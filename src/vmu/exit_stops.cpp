#include "vmu/exit_stops.h"

#include "vmu/lock.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vmu {

namespace {

struct ExitStop {
    const void* owner;
    std::function<void()> stop;
    // The process that started the thread: a child made by fork() has none of its parent's
    // threads, and a join there would wait for ever.
    pid_t process;
};

struct ExitStops {
    Mutex mutex;
    ConditionVariable condition;
    std::vector<ExitStop> entries GUARDED_BY(mutex);
    // The owner whose threads the exit handler is ending (with no lock held), null otherwise.
    const void* ending GUARDED_BY(mutex) = nullptr;
    std::vector<const void*> armedTags GUARDED_BY(mutex);
    std::atomic<std::thread::id> exitThread{};
};

// Never destroyed: the handler and an owner that goes late in the exit still find it.
ExitStops& exitStops() {
    static auto* stops = new ExitStops();
    return *stops;
}

void stopAllAtExit() {
    ExitStops& s = exitStops();
    s.exitThread.store(std::this_thread::get_id());
    const pid_t self = ::getpid();
    // One entry at a time, taken off the list under the lock and ended without it: a thread
    // being joined may take another owner's entry off the list meanwhile (a callback closing a
    // device), and only the owner being ended waits for the handler.
    for (;;) {
        ExitStop entry;
        {
            const LockGuard lock(s.mutex);
            s.ending = nullptr;
            s.condition.notify_all();
            auto it = std::find_if(s.entries.begin(), s.entries.end(),
                                   [self](const ExitStop& e) { return e.process == self; });
            if (it == s.entries.end()) {
                s.entries.clear();
                return;
            }
            entry = std::move(*it);
            s.entries.erase(it);
            s.ending = entry.owner;
        }
        try {
            entry.stop();
        } catch (...) {
            // A thread that cannot be joined is left as it is; the others still end.
        }
    }
}
} // namespace

void addExitStop(const void* owner, std::function<void()> stop) {
    ExitStops& s = exitStops();
    const LockGuard lock(s.mutex);
    s.entries.push_back(ExitStop{owner, std::move(stop), ::getpid()});
}

void removeExitStop(const void* owner) {
    ExitStops& s = exitStops();
    const LockGuard lock(s.mutex);
    std::erase_if(s.entries, [owner](const ExitStop& entry) { return entry.owner == owner; });
    // The handler is ending this owner's threads: the owner must not join them at once.
    while (s.ending == owner) {
        s.condition.wait(s.mutex);
    }
}

void armExitStops(const void* tag) {
    ExitStops& s = exitStops();
    const LockGuard lock(s.mutex);
    if (std::find(s.armedTags.begin(), s.armedTags.end(), tag) == s.armedTags.end() &&
        std::atexit(&stopAllAtExit) == 0) {
        s.armedTags.push_back(tag);
    }
}

std::thread::id exitThread() { return exitStops().exitThread.load(); }

} // namespace vmu
