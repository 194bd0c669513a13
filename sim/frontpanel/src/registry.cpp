/*
 * Runs the simulated clock, the wake-up counter for blocked readers, and the loading and lookup of
 * modules. Clock, counter and registry are lasting objects, each with its own mutex; clock and
 * wake functions lock for themselves, while functions that take a Registry expect its mutex to be
 * held. ensureLoaded fills the module list once, from fpsim.conf beside the library or else from a
 * built-in set. Changing the pace, advancing the clock or building that set ends in wakeAll, so
 * that a reader in waitForWake looks again.
 */
#include "registry.h"
#include "lasting.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fpsim {

namespace {

// Real time by default, so a host that never touches the control interface sees a module that
// delivers data at its sample rate.
struct Clock {
    std::mutex mutex;
    int mode = FPSIM_PACE_REALTIME;
    double speed = 1.0;
    int64_t manualNs = 0;
    int64_t simBase = 0;
    int64_t realBase = steadyNowNs();
    int timeoutMs = 1000;
};

Clock& clock() {
    // Never destroyed, as the rest of the simulator's state: a host thread may still call while
    // the process exits.
    static Clock& c = velmora_sim::lasting<Clock>();
    return c;
}

struct Wake {
    std::mutex mutex;
    std::condition_variable condition;
    uint64_t sequence = 0;
};

Wake& wake() {
    static Wake& w = velmora_sim::lasting<Wake>();
    return w;
}

// Needs c.mutex held. Any mode but manual follows the steady clock: at speed 2.0, 3 ms after
// realBase the result is simBase plus 6 ms.
int64_t simNowLocked(const Clock& c) {
    if (c.mode == FPSIM_PACE_MANUAL)
        return c.manualNs;
    return c.simBase +
           static_cast<int64_t>(static_cast<double>(steadyNowNs() - c.realBase) * c.speed);
}

void addDefault(Registry& r, const char* serial, int type, int version) {
    fpsim_module_config cfg;
    fpsim_config_init(&cfg, serial, type, version);
    r.modules.push_back(std::make_shared<Module>(cfg));
}

} // namespace

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t simNowNs() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    return simNowLocked(c);
}

PacingSnapshot pacing() {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    return {c.mode, simNowLocked(c), c.speed, c.timeoutMs};
}

void setPacing(int mode, double speed) {
    {
        Clock& c = clock();
        std::lock_guard lock(c.mutex);
        // The time is read under the old mode and becomes the base of both modes, so the clock
        // does not jump: 5 s of real time at speed 2.0 from zero reads 10 s, and a switch to
        // manual holds it there.
        const int64_t now = simNowLocked(c);
        c.mode = mode;
        // Zero, negative and NaN speeds all fail this comparison and become 1.0.
        c.speed = speed > 0.0 ? speed : 1.0;
        c.manualNs = now;
        c.simBase = now;
        c.realBase = steadyNowNs();
    }
    wakeAll();
}

void advanceClock(int64_t ns) {
    {
        Clock& c = clock();
        std::lock_guard lock(c.mutex);
        // Only manual mode reads manualNs; in another mode the sum does not move the time, and the
        // next setPacing overwrites it.
        if (ns > 0)
            c.manualNs += ns;
    }
    wakeAll();
}

void setTimeoutMs(int ms) {
    Clock& c = clock();
    std::lock_guard lock(c.mutex);
    c.timeoutMs = std::max(ms, 0);
}

// A reader takes this number before it checks its condition and passes it to waitForWake; a change
// in between then ends the wait at once.
uint64_t wakeSequence() {
    Wake& w = wake();
    std::lock_guard lock(w.mutex);
    return w.sequence;
}

void wakeAll() {
    Wake& w = wake();
    {
        // The sequence changes under the mutex, so a waiter cannot test the old value and then
        // sleep through the notification.
        std::lock_guard lock(w.mutex);
        ++w.sequence;
    }
    w.condition.notify_all();
}

bool waitForWake(uint64_t seen, int64_t deadlineSteadyNs) {
    Wake& w = wake();
    std::unique_lock lock(w.mutex);
    const auto deadline =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineSteadyNs));
    // The predicate absorbs spurious wake-ups. If the deadline has already passed, the result
    // still tells whether the sequence moved.
    return w.condition.wait_until(lock, deadline, [&] { return w.sequence != seen; });
}

Registry& registry() {
    static Registry& r = velmora_sim::lasting<Registry>();
    return r;
}

std::string libraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&fpsim_module_count), &info) == 0 ||
        info.dli_fname == nullptr)
        return ".";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    // A path such as /opt/sim/libx.so gives /opt/sim; a file directly under the root gives an
    // empty string, to which /name can still be appended.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void attachDefaultsLocked(Registry& r) {
    // Handles can share ownership of a module and keep it alive after clear, so each is detached
    // and unplugged first. The guard ends with each pass, before clear can destroy the mutex.
    for (auto& m : r.modules) {
        std::lock_guard lock(m->mutex);
        m->attached = false;
        m->unplug();
    }
    r.modules.clear();
    addDefault(r, "SIMORVANE1", 2, 1);
    addDefault(r, "SIMORVPLUS", 3, 1);
    addDefault(r, "SIMSKIV003", 4, 3);
    addDefault(r, "SIMDELV128", 5, 128);
    addDefault(r, "SIMNIMBRA2", 1, 2);
    addDefault(r, "SIMCASTRA2", 6, 2);
    addDefault(r, "SIMKELV128", 7, 128);
    addDefault(r, "SIMLORIME1", 8, 1);
    wakeAll();
}

// Appends one configuration per module line to out. On failure the entries from earlier lines stay
// in out, so a caller must check the result before using them.
bool parseConfigFile(const std::string& path, std::vector<fpsim_module_config>& out,
                     std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const auto hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword))
            continue;
        const std::string where = path + ":" + std::to_string(lineNo) + ": ";
        if (keyword != "module") {
            error = where + "unknown keyword " + keyword;
            return false;
        }
        std::string serial;
        int type = 0;
        int version = 0;
        if (!(words >> serial >> type >> version) || serial.size() >= FPSIM_SERIAL_MAX ||
            type < 0 || type > 255 || version < 0 || version > 255) {
            error = where + "expected: module <serial> <device type> <hw version>";
            return false;
        }
        fpsim_module_config cfg;
        fpsim_config_init(&cfg, serial.c_str(), type, version);
        std::string option;
        while (words >> option) {
            const auto eq = option.find('=');
            const std::string key = option.substr(0, eq);
            const std::string value =
                eq == std::string::npos ? std::string() : option.substr(eq + 1);
            try {
                if (key == "fpga") {
                    cfg.fpga_version = static_cast<unsigned>(std::stoul(value, nullptr, 0));
                } else if (key == "boards") {
                    // The list replaces whatever fpsim_config_init set: boards=1,4 stores 1 and 4
                    // with a count of 2, and an empty value leaves no boards.
                    cfg.board_count = 0;
                    std::istringstream ids(value);
                    std::string id;
                    while (std::getline(ids, id, ',')) {
                        const int slot = std::stoi(id);
                        if (slot < 0 || slot > 7 || cfg.board_count >= FPSIM_SLOTS)
                            throw std::invalid_argument("slot");
                        cfg.boards[cfg.board_count++] = slot;
                    }
                } else if (key == "id") {
                    // Two hex digits make a byte: 0AFF gives length 2 and the bytes 0x0A and 0xFF.
                    if (value.size() % 2 != 0 || value.size() / 2 > FPSIM_DEVICE_ID_MAX)
                        throw std::invalid_argument("id");
                    cfg.device_id_length = static_cast<int>(value.size() / 2);
                    for (std::size_t i = 0; i < value.size() / 2; ++i) {
                        cfg.device_id[i] = static_cast<unsigned char>(
                            std::stoul(value.substr(2 * i, 2), nullptr, 16));
                    }
                } else if (key == "rail") {
                    // The form is board:input:volts. For 2:5:3.3 the colons are at 1 and 3, giving
                    // board 2, input 5 and 3.3 V.
                    const auto c1 = value.find(':');
                    const auto c2 = value.find(':', c1 == std::string::npos ? c1 : c1 + 1);
                    if (c1 == std::string::npos || c2 == std::string::npos ||
                        cfg.rail_count >= FPSIM_RAILS_MAX) {
                        throw std::invalid_argument("rail");
                    }
                    fpsim_rail& rail = cfg.rails[cfg.rail_count++];
                    rail.board = std::stoi(value.substr(0, c1));
                    rail.input = std::stoi(value.substr(c1 + 1, c2 - c1 - 1));
                    rail.volts = std::stod(value.substr(c2 + 1));
                    if (rail.board < 0 || rail.board > FPSIM_SLOTS || rail.input < 0 ||
                        rail.input > 15) {
                        throw std::invalid_argument("rail");
                    }
                } else {
                    throw std::invalid_argument("key");
                }
            } catch (const std::exception&) {
                // Reached by the throws above and by number conversions that find no number or one
                // out of range.
                error = where + "bad option " + option;
                return false;
            }
        }
        for (const auto& other : out) {
            if (serial == other.serial) {
                error = where + "duplicate serial " + serial;
                return false;
            }
        }
        out.push_back(cfg);
    }
    return true;
}

void ensureLoaded(Registry& r) {
    if (r.loaded)
        return;
    // Set before the work, so the file is tried only once, whatever comes of it.
    r.loaded = true;
    std::vector<fpsim_module_config> configs;
    std::string error;
    const std::string path = libraryFolder() + "/fpsim.conf";
    std::ifstream probe(path);
    // A file that cannot be opened or parsed gives the default set; one that parses but names no
    // module adds none.
    if (probe && parseConfigFile(path, configs, error)) {
        for (const auto& c : configs)
            r.modules.push_back(std::make_shared<Module>(c));
    } else {
        attachDefaultsLocked(r);
    }
}

// Needs the registry mutex held. The result shares ownership, so withModule can release that mutex
// and go on using the module.
std::shared_ptr<Module> findModule(Registry& r, const char* serial) {
    if (serial == nullptr)
        return nullptr;
    for (auto& m : r.modules) {
        if (m->serial == serial)
            return m;
    }
    return nullptr;
}

void recordHandleViolation(Registry& r, int code, int callKind, int ep,
                           const std::string& message) {
    // Zeroed first, so that a message cut to the buffer size less one still ends in a zero byte.
    fpsim_violation v{};
    v.code = code;
    v.call_kind = callKind;
    v.ep = ep;
    const std::size_t n = std::min(sizeof v.message - 1, message.size());
    std::memcpy(v.message, message.data(), n);
    r.handleViolations.push(v);
}

} // namespace fpsim
