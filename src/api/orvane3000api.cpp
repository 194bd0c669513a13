#include "api/orvane3000api.h"

#include "acquisition/notification_thread.h"
#include "device/hardware_pair.h"
#include "vmu/enum_text.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace velmora {

namespace {

// One slot of the handle table.
struct Slot {
    // The device, owned by the table; null while the slot is free.
    Hardware* device = nullptr;
    // Set by a closing: new calls are refused, the device goes once no call holds it.
    bool closing = false;
    // The closing thread held the device itself: its last hold destroys it.
    bool destroyOnRelease = false;
    // One entry per hold of a call in flight: the thread that holds it.
    std::vector<std::thread::id> holders;
    // The thread that waits for or has the device alone (none: every call may run).
    std::thread::id alone{};
};

// How long a closing or a rebuild waits for the calls in flight before it looks again at what
// may keep them waiting (an acquisition, a start, a procedure). Every hold that ends wakes them
// at once; the slice only bounds how late they see a run that began meanwhile.
constexpr std::chrono::milliseconds kDrainSlice{10};

// Location line of a rebuild that other calls keep from the device.
constexpr unsigned kLineRebuildRefused = 395;

vmu::Mutex g_tableMutex;
// Notified whenever a hold ends, a device is had alone or released, or a slot is emptied.
vmu::ConditionVariable g_tableChanged;
std::array<Slot, kMaxHandles> g_slots GUARDED_BY(g_tableMutex);

Slot& slotAt(int h) REQUIRES(g_tableMutex) { return g_slots[static_cast<std::size_t>(h)]; }

bool slotHolds(int h, const Hardware* device) EXCLUDES(g_tableMutex) {
    const vmu::LockGuard lock(g_tableMutex);
    return slotAt(h).device == device;
}

// Holds of threads other than `self` on a slot.
std::size_t othersHolding(const Slot& slot, std::thread::id self) {
    return static_cast<std::size_t>(std::count_if(slot.holders.begin(), slot.holders.end(),
                                                  [self](std::thread::id t) { return t != self; }));
}

bool holds(const Slot& slot, std::thread::id self) {
    return std::find(slot.holders.begin(), slot.holders.end(), self) != slot.holders.end();
}

// Whether the rebuild of thread `rebuilder` waits for `self`: self holds a slot the rebuild is
// to have alone.
bool rebuildWaitsFor(std::thread::id rebuilder, std::thread::id self) REQUIRES(g_tableMutex) {
    return std::any_of(g_slots.begin(), g_slots.end(), [&](const Slot& slot) {
        return slot.alone == rebuilder && holds(slot, self);
    });
}

// Appends the slots of a pair's members (and of their members), found by their handles.
void appendMemberSlots(Hardware* device, std::vector<int>& out) REQUIRES(g_tableMutex) {
    auto* pair = dynamic_cast<OrvanecAPI::HardwarePair*>(device);
    if (pair == nullptr) {
        return;
    }
    for (Hardware* member : {pair->memberA(), pair->memberB()}) {
        const int h = member != nullptr ? member->handle : -1;
        if (h >= 0 && h < kMaxHandles && slotAt(h).device == member) {
            out.push_back(h);
            appendMemberSlots(member, out);
        }
    }
}

// Whether something may keep a call on the device waiting for as long as a run lasts.
bool mayWaitForARun(Hardware& device) {
    return device.isAcquiring() || device.callerStartUnderWay();
}

bool procedureOfAnotherThread(const Hardware& device, std::thread::id self) {
    const std::thread::id owner = device.procedureSlotOwner.load();
    return owner != std::thread::id{} && owner != self;
}

// Destroys a device whose slot is kept taken meanwhile, then frees the slot. Called with no lock
// held: the destructor joins the device's threads.
void destroyAndFree(int h, Hardware* device) EXCLUDES(g_tableMutex) {
    delete device;
    {
        const vmu::LockGuard lock(g_tableMutex);
        slotAt(h) = Slot{};
    }
    g_tableChanged.notify_all();
}

// The device layer's rebuilds inside a longer call (calibrateAll's switches) run alone on the
// device, as a rebuilding export does; the calling thread holds the device already. A device
// outside the handle table rebuilds directly.
void rebuildAlone(Hardware& device, const std::function<void()>& rebuild) {
    const int h = device.handle;
    if (h < 0 || h >= kMaxHandles || !slotHolds(h, &device)) {
        rebuild();
        return;
    }
    DevicePin pin(h);
    pin.holdAlone("calibrateAll");
    rebuild();
}

// A caller's callback failed on a device's notification thread: an open device reports
// through reportError (trace line, error callback or console), a device outside the handle
// table (or being closed) only through its error callback.
void reportCallbackFailure(Hardware& device, VELMORA_ERRNUM code) {
    const int h = device.handle;
    if (h >= 0 && h < kMaxHandles && amp(h) == &device) {
        reportError(h, code);
    } else {
        device.notifyError(code);
    }
}

} // namespace

vmu::RecursiveMutex g_enumerationMutex;
vmu::RecursiveMutex& enumerationMutex() { return g_enumerationMutex; }

void hndl_new(int* h) {
    {
        const vmu::LockGuard lock(g_tableMutex);
        for (int i = 0; i < kMaxHandles; ++i) {
            if (slotAt(i).device == nullptr) {
                *h = i;
                return;
            }
        }
    }
    *h = -1;
    vmu::raise(kApiSource, 373, "hndl_new", VELMORA_ERR_BAD_HANDLE);
}

void setAmp(int h, Hardware* device) {
    if (h < 0 || h >= kMaxHandles) {
        vmu::raise(kApiSource, 352, "setAmp", VELMORA_ERR_BAD_HANDLE);
    }
    if (device != nullptr) {
        // Before the device is in the table: its notification thread then reports a failed
        // callback as an error of its handle.
        OrvanecAPI::setCallbackFailureReport(&reportCallbackFailure);
        OrvanecAPI::setTableRebuildGuard(&rebuildAlone);
    }
    {
        const vmu::LockGuard lock(g_tableMutex);
        Slot& slot = slotAt(h);
        slot = Slot{};
        slot.device = device;
    }
    g_tableChanged.notify_all();
}

void checkHandle(int h) {
    if (h < 0 || h >= kMaxHandles) {
        vmu::raise(kApiSource, 336, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
    if (amp(h) == nullptr) {
        vmu::raise(kApiSource, 339, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
}

Hardware* amp(int h) {
    const vmu::LockGuard lock(g_tableMutex);
    const Slot& slot = slotAt(h);
    return slot.closing ? nullptr : slot.device;
}

bool anySlotTaken() {
    const vmu::LockGuard lock(g_tableMutex);
    return std::any_of(g_slots.begin(), g_slots.end(),
                       [](const Slot& slot) { return slot.device != nullptr; });
}

bool rebuildWaiting(int h) {
    const vmu::LockGuard lock(g_tableMutex);
    const Slot& slot = slotAt(h);
    return slot.alone != std::thread::id{} && othersHolding(slot, slot.alone) > 0;
}

// ---- Holds of calls on their devices ------------------------------------------------------------

DevicePin::DevicePin(int h) : handle_(h) {
    if (h < 0 || h >= kMaxHandles) {
        vmu::raise(kApiSource, 336, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
    const std::thread::id self = std::this_thread::get_id();
    {
        const vmu::LockGuard lock(g_tableMutex);
        for (;;) {
            Slot& slot = slotAt(h);
            if (slot.device == nullptr || slot.closing) {
                break;
            }
            slots_.assign(1, h);
            appendMemberSlots(slot.device, slots_);
            // A call waits for a rebuild on any of the slots it takes, unless the rebuild waits
            // for this thread: the thread holds a slot the rebuild is to have alone (a call on
            // the device, or on a pair's member whose callback calls the pair). That rebuild
            // has not begun, and the hold taken here keeps it waiting until this call ends.
            const bool waits =
                std::any_of(slots_.begin(), slots_.end(), [&](int s) REQUIRES(g_tableMutex) {
                    const std::thread::id alone = slotAt(s).alone;
                    return alone != std::thread::id{} && alone != self &&
                           !rebuildWaitsFor(alone, self);
                });
            if (!waits) {
                for (const int s : slots_) {
                    slotAt(s).holders.push_back(self);
                }
                device_ = slot.device;
                break;
            }
            g_tableChanged.wait(g_tableMutex);
        }
    }
    if (device_ == nullptr) {
        slots_.clear();
        vmu::raise(kApiSource, 339, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
}

DevicePin::~DevicePin() {
    if (device_ == nullptr) {
        return;
    }
    const std::thread::id self = std::this_thread::get_id();
    Hardware* doomed = nullptr;
    {
        const vmu::LockGuard lock(g_tableMutex);
        for (const int s : slots_) {
            Slot& slot = slotAt(s);
            auto it = std::find(slot.holders.begin(), slot.holders.end(), self);
            if (it != slot.holders.end()) {
                slot.holders.erase(it);
            }
        }
        for (const int s : flagged_) {
            slotAt(s).alone = std::thread::id{};
        }
        Slot& own = slotAt(handle_);
        if (own.device == device_ && own.closing && own.destroyOnRelease && own.holders.empty()) {
            doomed = own.device;
        }
    }
    g_tableChanged.notify_all();
    if (doomed != nullptr) {
        destroyAndFree(handle_, doomed);
    }
}

void DevicePin::holdAlone(const char* function) {
    if (alone_) {
        return;
    }
    const std::thread::id self = std::this_thread::get_id();
    std::vector<Hardware*> devices;
    bool refused = false;
    {
        const vmu::LockGuard lock(g_tableMutex);
        for (const int s : slots_) {
            const Slot& slot = slotAt(s);
            devices.push_back(slot.device);
            refused = refused || (slot.alone != std::thread::id{} && slot.alone != self);
        }
        if (!refused) {
            // A slot this thread has alone already (a rebuild inside one) stays the outer's.
            for (const int s : slots_) {
                Slot& slot = slotAt(s);
                if (slot.alone != self) {
                    slot.alone = self;
                    flagged_.push_back(s);
                }
            }
        }
    }
    for (Hardware* device : devices) {
        refused = refused || procedureOfAnotherThread(*device, self);
    }
    while (!refused) {
        {
            const vmu::LockGuard lock(g_tableMutex);
            const bool drained =
                std::all_of(slots_.begin(), slots_.end(), [&](int s) REQUIRES(g_tableMutex) {
                    return othersHolding(slotAt(s), self) == 0;
                });
            if (drained) {
                alone_ = true;
                return;
            }
            g_tableChanged.wait_for(g_tableMutex, kDrainSlice);
        }
        for (Hardware* device : devices) {
            refused = refused || procedureOfAnotherThread(*device, self) || mayWaitForARun(*device);
        }
    }
    if (!flagged_.empty()) {
        {
            const vmu::LockGuard lock(g_tableMutex);
            for (const int s : flagged_) {
                slotAt(s).alone = std::thread::id{};
            }
        }
        flagged_.clear();
        g_tableChanged.notify_all();
    }
    vmu::raise(kApiSource, kLineRebuildRefused, function, VELMORA_ERR_DEVICE_CONTENTION);
}

// ---- Closing ------------------------------------------------------------------------------------

bool markClosing(int h, Hardware* device) {
    {
        const vmu::LockGuard lock(g_tableMutex);
        Slot& slot = slotAt(h);
        if (slot.device != device || slot.device == nullptr || slot.closing) {
            return false;
        }
        slot.closing = true;
    }
    // A call waiting for a rebuild on the device is refused now rather than after it.
    g_tableChanged.notify_all();
    return true;
}

void unmarkClosing(int h) {
    {
        const vmu::LockGuard lock(g_tableMutex);
        slotAt(h).closing = false;
    }
    g_tableChanged.notify_all();
}

bool othersDone(int h) {
    const std::thread::id self = std::this_thread::get_id();
    const vmu::LockGuard lock(g_tableMutex);
    if (othersHolding(slotAt(h), self) == 0) {
        return true;
    }
    g_tableChanged.wait_for(g_tableMutex, kDrainSlice);
    return othersHolding(slotAt(h), self) == 0;
}

void finishClosing(int h) {
    Hardware* doomed = nullptr;
    {
        const vmu::LockGuard lock(g_tableMutex);
        Slot& slot = slotAt(h);
        if (slot.holders.empty()) {
            doomed = slot.device;
        } else {
            slot.destroyOnRelease = true;
        }
    }
    if (doomed != nullptr) {
        destroyAndFree(h, doomed);
    }
}

// ---- The export frame ---------------------------------------------------------------------

Hardware& Call::device() const {
    // Once held, the device stays the call's to its end, a close meanwhile included.
    if (!pin_) {
        pin_.emplace(handle_);
    }
    Hardware* device = &pin_->device();
    if (reached_ == nullptr) {
        reached_ = device;
        mark_ = device->transferMark();
    }
    return *device;
}

Hardware& Call::deviceAlone() const {
    Hardware& device = this->device();
    pin_->holdAlone(function_);
    return device;
}

void Call::confirmTransfers() const {
    // A call that sent nothing itself (on this thread or its helpers) has nothing to confirm, and
    // the device is not touched again. A call that closed its device leaves the slot empty (the
    // device goes when the call's hold ends).
    if (!confirm_ || reached_ == nullptr || vmu::thread_transfer_count() == mark_.own) {
        return;
    }
    if (amp(handle_) == reached_) {
        reached_->confirmTransfers(mark_);
    }
}

void Call::fail(unsigned line, VELMORA_ERRNUM code) const {
    vmu::raise(kApiSource, line, function_, code);
}

VELMORA_ERRNUM reportError(int h, VELMORA_ERRNUM code) {
    if (code == VELMORA_ERR_OK) {
        return code;
    }
    try {
        std::ofstream& trace = trace_file();
        if (trace.is_open()) {
            const vmu::LockGuard lock(vmu::trace_mutex());
            trace << "thread_id = ";
            vmu::write_thread_id(trace);
            trace << "\tERROR:(" << h << ", " << errnum_name(code) << ");" << '\n';
            trace.flush();
        }
        const DevicePin pin(h);
        if (!pin.device().notifyError(code)) {
            const char16_t* message = error_message(code);
            // A code without a message shows its name instead.
            const std::string text = message != nullptr ? vmu::utf8(message) : errnum_name(code);
            // The whole line in one write, under the lock of the library's console lines, so
            // that the lines of two threads never mix.
            const std::string line =
                "Error " + std::to_string(static_cast<std::int32_t>(code)) + ": " + text + '\n';
            const vmu::LockGuard lock(vmu::trace_mutex());
            std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
            std::cout.flush();
        }
    } catch (VELMORA_ERRNUM) {
        // No device to report to: the handle check has written its location line.
    }
    return code;
}

} // namespace velmora
