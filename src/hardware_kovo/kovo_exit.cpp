#include "hardware_kovo/kovo_exit.h"

#include "vmu/lock.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace OrvanecAPI {

namespace {

struct ExitStops {
    vmu::Mutex mutex;
    std::vector<std::pair<const void*, std::function<void()>>> entries GUARDED_BY(mutex);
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
    for (auto& entry : s.entries) {
        try {
            entry.second();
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
    s.entries.emplace_back(owner, std::move(stop));
}

void removeExitStop(const void* owner) {
    ExitStops& s = exitStops();
    const vmu::LockGuard lock(s.mutex);
    std::erase_if(s.entries, [owner](const auto& entry) { return entry.first == owner; });
}

void armExitStops() {
    ExitStops& s = exitStops();
    const vmu::LockGuard lock(s.mutex);
    if (!s.armed) {
        s.armed = std::atexit(&stopAllAtExit) == 0;
    }
}

} // namespace OrvanecAPI
