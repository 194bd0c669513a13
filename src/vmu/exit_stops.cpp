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
    std::vector<ExitStop> entries GUARDED_BY(mutex);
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
    const LockGuard lock(s.mutex);
    const pid_t self = ::getpid();
    for (const ExitStop& entry : s.entries) {
        if (entry.process != self) {
            continue;
        }
        try {
            entry.stop();
        } catch (...) {
            // A thread that cannot be joined is left as it is; the others still end.
        }
    }
    s.entries.clear();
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
