#include "api/orvane3000api.h"

#include "acquisition/notification_thread.h"
#include "vmu/enum_text.h"
#include "vmu/vmu.h"

#include <array>
#include <atomic>
#include <iostream>

namespace velmora {

namespace {

// The handle table. Openings choose and fill a slot under the enumeration lock; reads and
// closing take no lock (the caller must not close a handle another call is using). Atomic
// slots keep those unlocked reads well defined.
std::array<std::atomic<Hardware*>, kMaxHandles> g_amps{};

// A caller's callback failed on a device's notification thread: an open device reports
// through reportError (trace line, error callback or console), a device outside the handle
// table only through its error callback.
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
    for (int i = 0; i < kMaxHandles; ++i) {
        if (g_amps[static_cast<std::size_t>(i)].load(std::memory_order_acquire) == nullptr) {
            *h = i;
            return;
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
    }
    g_amps[static_cast<std::size_t>(h)].store(device, std::memory_order_release);
}

void checkHandle(int h) {
    if (h < 0 || h >= kMaxHandles) {
        vmu::raise(kApiSource, 336, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
    if (g_amps[static_cast<std::size_t>(h)].load(std::memory_order_acquire) == nullptr) {
        vmu::raise(kApiSource, 339, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
}

Hardware* amp(int h) { return g_amps[static_cast<std::size_t>(h)].load(std::memory_order_acquire); }

Hardware& Call::device() const {
    checkHandle(handle_);
    Hardware* device = amp(handle_);
    if (reached_ == nullptr) {
        reached_ = device;
        mark_ = device->transferMark();
    }
    return *device;
}

void Call::confirmTransfers() const {
    // A call that sent nothing itself (on this thread or its helpers) has nothing to confirm, and
    // the device is not touched again. A call that closed its device leaves the slot empty; the
    // device is gone with it.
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
        checkHandle(h);
        if (!amp(h)->notifyError(code)) {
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
