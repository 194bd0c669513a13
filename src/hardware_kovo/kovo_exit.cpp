#include "hardware_kovo/kovo_exit.h"

#include "vmu/lock.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace OrvanecAPI {

namespace {

struct ExitStop {
    const void* owner;
    std::function<void()> stop;
    // The process that started the thread: a child made by fork() has none of its parent's
    // threads, and a join there would wait for ever.
    pid_t process;
};

struct ExitStops {
    vmu::Mutex mutex;
    std::vector<ExitStop> entries GUARDED_BY(mutex);
    bool armed GUARDED_BY(mutex) = false;
};

// Never destroyed: the handler and a link closed late in the exit still find it.
ExitStops& exitStops() {
    static auto* stops = new ExitStops();
    return *stops;
}

void stopAllAtExit() {
    ExitStops& s = exitStops();
    const vmu::LockGuard lock(s.mutex);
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
    const vmu::LockGuard lock(s.mutex);
    s.entries.push_back(ExitStop{owner, std::move(stop), ::getpid()});
}

void removeExitStop(const void* owner) {
    ExitStops& s = exitStops();
    const vmu::LockGuard lock(s.mutex);
    std::erase_if(s.entries, [owner](const ExitStop& entry) { return entry.owner == owner; });
}

void armExitStops() {
    ExitStops& s = exitStops();
    const vmu::LockGuard lock(s.mutex);
    if (!s.armed) {
        s.armed = std::atexit(&stopAllAtExit) == 0;
    }
}

} // namespace OrvanecAPI
