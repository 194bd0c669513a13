// Calls that fail on request: per device name and kind, how many calls are still to fail and
// with which errno.
#include "failing_calls.h"
#include "lasting.h"

#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "usbsim.h"

namespace {

constexpr int kKinds = 4;
constexpr int kErrorMax = 4095;

struct Pending {
    int error = 0;
    int count = 0;
};

struct State {
    std::mutex mutex;
    std::map<std::pair<std::string, int>, Pending> pending; // (device, kind)
};

State& state() {
    // Never destroyed: a host thread may still call while the process exits.
    static State& s = velmora_sim::lasting<State>();
    return s;
}

bool failingKind(int kind) { return kind != USBSIM_FAIL_EMPTY_READ; }

// USBSIM_OK when the name is attached and the kind applies to it.
int checkDevice(const char* name, int kind) {
    if (kind < 0 || kind >= kKinds)
        return USBSIM_E_INVALID_ARGUMENT;
    if (usbsim_is_open(name) == USBSIM_E_NOT_FOUND)
        return USBSIM_E_NOT_FOUND;
    // Only a Kovo frames packets; its acquisition state is what tells it from a Tavik.
    if (kind == USBSIM_FAIL_KOVO_RESET && usbsim_kovo_acquisition_state(name) == USBSIM_E_NOT_FOUND)
        return USBSIM_E_INVALID_ARGUMENT;
    return USBSIM_OK;
}

} // namespace

namespace usbsim_failing {

bool take(const char* device, int kind, int* result) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.pending.find({device, kind});
    if (found == s.pending.end())
        return false;
    *result = failingKind(kind) ? -found->second.error : 0;
    if (--found->second.count == 0)
        s.pending.erase(found);
    return true;
}

bool carriesKovoReset(const unsigned char* bytes, int count,
                      const std::vector<unsigned char>& partial) {
    std::size_t have = partial.size();
    std::size_t length = have > 0 ? 2 + 2 * std::size_t{partial[0]} : 0;
    for (int i = 0; i < count; ++i) {
        if (have == 0)
            length = 2 + 2 * std::size_t{bytes[i]};
        else if (have == 1 && bytes[i] == 0x80)
            return true;
        if (++have == length)
            have = 0;
    }
    return false;
}

void forget(const char* device) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (device == nullptr) {
        s.pending.clear();
        return;
    }
    for (auto it = s.pending.begin(); it != s.pending.end();)
        it = it->first.first == device ? s.pending.erase(it) : std::next(it);
}

} // namespace usbsim_failing

extern "C" {

int usbsim_fail_next(const char* name, int kind, int error, int count) {
    if (count < 0 || (count > 0 && failingKind(kind) && (error < 1 || error > kErrorMax)))
        return USBSIM_E_INVALID_ARGUMENT;
    // Checked without this part's lock: the bus lock is never taken under it.
    const int checked = checkDevice(name, kind);
    if (checked != USBSIM_OK)
        return checked;
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const std::pair<std::string, int> key{name, kind};
        if (count == 0) {
            s.pending.erase(key);
            return USBSIM_OK;
        }
        Pending& p = s.pending[key];
        p.error = error;
        p.count = p.count > std::numeric_limits<int>::max() - count
                      ? std::numeric_limits<int>::max()
                      : p.count + count;
    }
    if (kind == USBSIM_FAIL_EMPTY_READ)
        usbsim_failing::wakeWaitingReads();
    return USBSIM_OK;
}

int usbsim_fail_pending(const char* name, int kind) {
    const int checked = checkDevice(name, kind);
    if (checked != USBSIM_OK)
        return checked;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.pending.find({name, kind});
    return found == s.pending.end() ? 0 : found->second.count;
}

} // extern "C"
