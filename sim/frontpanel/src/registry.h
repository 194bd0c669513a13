// Process-wide state of the simulator: the attached modules, the live handles, the simulated
// clock and the wake-up used by pipe reads that wait for data.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fpsim.h"
#include "module.h"
#include "recent_log.h"

struct fpsim_device_handle {
    std::shared_ptr<fpsim::Module>
        module;                    // the open module, if any (guarded by the registry mutex)
    std::vector<std::string> list; // serials listed by the last GetDeviceCount
};

struct fpsim_pll_handle {
    fpsim::PllState state;
};

namespace fpsim {

struct Registry {
    std::mutex mutex; // guards every member; taken before any module mutex
    bool loaded = false;
    std::vector<std::shared_ptr<Module>> modules;
    std::set<const fpsim_device_handle*> handles;
    std::set<const fpsim_pll_handle*> plls;
    velmora_sim::RecentLog<fpsim_violation> handleViolations{FPSIM_VIOLATION_LOG_MAX};
};

// The registry, with the initial module set loaded on first use. Lock its mutex to use it.
Registry& registry();
// Loads the initial set when not done yet; the registry mutex must be held.
void ensureLoaded(Registry& r);
std::shared_ptr<Module> findModule(Registry& r, const char* serial);
void recordHandleViolation(Registry& r, int code, int callKind, int ep, const std::string& message);

// Builds the default set; the registry mutex must be held.
void attachDefaultsLocked(Registry& r);
// Parses a configuration file into module configurations; false (with the reason) on error.
bool parseConfigFile(const std::string& path, std::vector<fpsim_module_config>& out,
                     std::string& error);
// Folder of the loaded simulator library, without a trailing slash.
std::string libraryFolder();

// Clock and pacing.
struct PacingSnapshot {
    int mode;
    int64_t nowNs;
    double speed;
    int timeoutMs;
};
PacingSnapshot pacing();
void setPacing(int mode, double speed);
void advanceClock(int64_t ns);
void setTimeoutMs(int ms);

// Wake-ups for waiting reads: every state change that could let a read proceed bumps the sequence.
uint64_t wakeSequence();
void wakeAll();
// Waits until the sequence differs from `seen` or the wall-time deadline in ns (steady clock)
// passes; returns false on the deadline.
bool waitForWake(uint64_t seen, int64_t deadlineSteadyNs);
int64_t steadyNowNs();

// Runs body on the named module with its mutex held, then wakes the waiting reads (the body may
// have changed what they wait for); FPSIM_E_NOT_FOUND when none is attached.
template <class Body>
int withModule(const char* serial, Body&& body) {
    std::shared_ptr<Module> m;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        ensureLoaded(r);
        m = findModule(r, serial);
    }
    if (!m)
        return FPSIM_E_NOT_FOUND;
    int result = FPSIM_OK;
    {
        std::lock_guard lock(m->mutex);
        result = body(*m);
    }
    wakeAll();
    return result;
}

} // namespace fpsim
