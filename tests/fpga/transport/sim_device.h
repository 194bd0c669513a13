// A device object of the FPGA back end on a simulated module, set up by hand: the device is built
// for a serial no module has (so its constructor leaves it inert, without a wrapper), then given
// the identity and slot layout that identification and the property builder would give it, and
// a wrapper opened on a fresh simulated module of that model and configured with the model's
// bit file. The simulator's control interface is reached through the library the loader opened.
#pragma once

#include "fpsim.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

// The address of a control function of the loaded simulator; aborts when it is not loaded.
void* sim_symbol(const char* name);

#define FPSIM(name) (reinterpret_cast<decltype(&::name)>(sim_symbol(#name)))

using Packet = std::array<std::uint8_t, 4>;

// Loads the FrontPanel library and detaches every simulated module.
void resetSimulator();

class SimDevice {
public:
    // Attaches a module of the model (device type and hardware version as the simulator knows
    // them; fpgaVersion 0 keeps the simulator's own word) and sets the device up as above, with
    // the usual slot layout and channel count of that model and version. Logs start empty.
    SimDevice(int model, int hwVersion, unsigned fpgaVersion = 0);

    OrvanecAPI::HardwareOpalKelly& hw() { return *device; }
    const std::string& serial() const { return serial_; }

    // Waits until the wrapper has performed every write queued so far.
    void flush();
    // The module's decoded command log (after a flush).
    std::vector<fpsim_command> commands();
    // The raw bytes of every command packet the module took (after a flush).
    std::vector<Packet> packets();
    // The module's call log as it stands (direct operations are logged as they return).
    std::vector<fpsim_call> calls();
    // Requests the module refused (after a flush).
    std::vector<fpsim_violation> violations();
    // The latched value of a wire-in.
    unsigned wireIn(int ep);
    // A register-file entry, or nothing when it was never written.
    bool storedValue(int space, int slot, int channel, int address, int* value);
    // Latches a wire-in value directly (a starting state for a test).
    void presetWireIn(int ep, unsigned value);
    void clearLogs();

private:
    std::string serial_;
    std::unique_ptr<OrvanecAPI::HardwareOpalKelly> device;
};

// Whether no thread holds the mutex (takes and releases it when free).
inline bool isFree(vmu::Mutex& mutex) {
    if (!mutex.try_lock()) {
        return false;
    }
    mutex.unlock();
    return true;
}

// The simulator's device type for a model.
int deviceTypeOfModel(int model);

// Runs f on its own thread and waits for it; a run that has not ended after a minute is a hang,
// and the test program stops there rather than wait for good.
template <class F>
auto finishes(F f) -> decltype(f()) {
    auto result = std::async(std::launch::async, std::move(f));
    if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end";
        std::abort();
    }
    return result.get();
}

// Runs f with location lines captured; returns the code it threw (0 when it threw none) and
// the captured text in `location`.
VELMORA_ERRNUM thrownCodeImpl(const std::function<void()>& f, std::string* location);
template <class F>
VELMORA_ERRNUM thrownCode(F f, std::string* location) {
    return thrownCodeImpl(std::function<void()>(std::move(f)), location);
}
