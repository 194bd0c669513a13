#include "api/orvane3000api.h"

#include "acquisition/notification_thread.h"
#include "device/hardware_pair.h"
#include "vmu/enum_text.h"
#include "vmu/vmu.h"

#include <iostream>
#include <utility>
#include <vector>

namespace velmora {

namespace {

using OrvanecAPI::gateAt;

// Location line of a rebuild that other calls keep from the device.
constexpr unsigned kLineRebuildRefused = 395;

// Destroys a device whose slot is kept taken meanwhile, then frees the slot. Called with no lock
// held: the destructor joins the device's threads.
void destroyAndFree(int h, Hardware* device) {
    delete device;
    OrvanecAPI::freeSlot(h);
}

// The slots a call on `device` holds, its own (h) first, then a pair's members' and theirs,
// found once as the device enters the table.
void appendSpan(int h, Hardware* device, std::vector<int>& out) {
    out.push_back(h);
    auto* pair = dynamic_cast<OrvanecAPI::HardwarePair*>(device);
    if (pair == nullptr) {
        return;
    }
    for (Hardware* member : {pair->memberA(), pair->memberB()}) {
        const int m = member != nullptr ? member->handle : -1;
        if (m >= 0 && m < kMaxHandles && amp(m) == member) {
            appendSpan(m, member, out);
        }
    }
}

} // namespace

vmu::LastingMutex g_enumerationMutex;
vmu::LastingMutex& enumerationMutex() { return g_enumerationMutex; }

namespace {

void fillTableSlot(int h, Hardware* device, std::vector<int> pairMembers) {
    if (h < 0 || h >= kMaxHandles) {
        vmu::raise(kApiSource, 352, "setAmp", VELMORA_ERR_BAD_HANDLE);
    }
    std::vector<int> span;
    if (device != nullptr) {
        appendSpan(h, device, span);
        device->attachGate(&gateAt(h));
    }
    OrvanecAPI::fillSlot(h, device, std::move(span), std::move(pairMembers));
}

} // namespace

void hndl_new(int* h) {
    *h = OrvanecAPI::freeSlotIndex();
    if (*h < 0) {
        vmu::raise(kApiSource, 373, "hndl_new", VELMORA_ERR_BAD_HANDLE);
    }
}

void setAmp(int h, Hardware* device) { fillTableSlot(h, device, {}); }

SlotReservation::SlotReservation() : handle_(OrvanecAPI::reserveFreeSlot()) {
    if (handle_ < 0) {
        vmu::raise(kApiSource, 373, "hndl_new", VELMORA_ERR_BAD_HANDLE);
    }
}

SlotReservation::~SlotReservation() {
    if (!filled_) {
        OrvanecAPI::releaseReservation(handle_);
    }
}

void SlotReservation::fill(Hardware* device, std::vector<int> pairMembers) {
    fillTableSlot(handle_, device, std::move(pairMembers));
    filled_ = true;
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
    OrvanecAPI::DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    return gate.closing() ? nullptr : gate.device;
}

bool anySlotTaken() {
    for (int i = 0; i < kMaxHandles; ++i) {
        OrvanecAPI::DeviceGate& gate = gateAt(i);
        const vmu::LockGuard lock(gate.mutex);
        if (gate.device != nullptr) {
            return true;
        }
    }
    return false;
}

bool rebuildWaiting(int h) { return OrvanecAPI::rebuildWaiting(h); }

// ---- Holds of calls on their devices ------------------------------------------------------------

DevicePin::DevicePin(int h) : handle_(h) {
    if (h < 0 || h >= kMaxHandles) {
        vmu::raise(kApiSource, 336, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
    device_ = OrvanecAPI::enterSlot(h);
    if (device_ == nullptr) {
        vmu::raise(kApiSource, 339, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
}

DevicePin::~DevicePin() {
    if (device_ == nullptr) {
        return;
    }
    OrvanecAPI::releaseAlone(flagged_);
    if (Hardware* doomed = OrvanecAPI::leaveSlot(handle_); doomed != nullptr) {
        destroyAndFree(handle_, doomed);
    }
}

void DevicePin::holdAlone(const char* function) {
    if (alone_) {
        return;
    }
    if (!OrvanecAPI::takeAlone(handle_, flagged_)) {
        vmu::raise(kApiSource, kLineRebuildRefused, function, VELMORA_ERR_DEVICE_CONTENTION);
    }
    alone_ = true;
}

// ---- Closing ------------------------------------------------------------------------------------

void finishClosing(int h) {
    if (Hardware* doomed = OrvanecAPI::finishClosing(h); doomed != nullptr) {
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
    // A bad handle addresses no device: the report must not reach one opened into the slot
    // since the call failed.
    const bool toDevice = code != VELMORA_ERR_BAD_HANDLE;
    try {
        std::ofstream& trace = trace_file();
        if (trace.is_open()) {
            const vmu::LockGuard lock(vmu::trace_mutex());
            trace << "thread_id = ";
            vmu::write_thread_id(trace);
            trace << "\tERROR:(" << h << ", " << errnum_name(code) << ");" << '\n';
            trace.flush();
        }
        if (!toDevice) {
            // The handle's check still writes its location line; nothing is reported.
            checkHandle(h);
            return code;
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
