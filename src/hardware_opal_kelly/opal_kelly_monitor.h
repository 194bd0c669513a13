// The monitor converter of the FPGA modules, as the system monitor and the voltage diagnostics
// read it: the word conversions and the three ways a model's words are read.
//
// Each read sends and reads through the device's FrontPanel wrapper and takes no lock itself:
// the caller holds the wrapper's command and busy locks around it, so that no other command
// sequence moves the multiplexer in the middle of a sweep.
#pragma once

#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include <array>
#include <cstdint>

namespace OrvanecAPI {

// Location text of the monitor's and the voltage report's throw sites.
inline constexpr const char* kMonitorSource = "src/hardware_opal_kelly/hardware_opal_kelly_monitor";

// A monitor word is offset binary: 0x8000 is 0 V, 0xFFFF the top of the range.
inline double monitorVolts5(std::uint16_t word) {
    return (static_cast<double>(word) - 32768.0) * (5.0 / 32767.0);
}
inline double monitorVolts15(std::uint16_t word) {
    return (static_cast<double>(word) - 32768.0) * (15.0 / 32767.0);
}

// The words of a slot sweep: board[s][k] is word k (0-4) of the channel board in slot s
// (0-7), main[k] main-board word k (5-15; 0-4 unused).
struct SlotSweep {
    std::array<std::array<std::uint16_t, 5>, 8> board{};
    std::array<std::uint16_t, 16> main{};
};

// Slot sweep (Skiv, Delvar, Castra, Kelvo): selects and reads all eight slots' five words, then
// the main board's words 5-15, whichever slots are in use. The multiplexer stays at the last
// selector (0x0F).
SlotSweep readSlotSweep(HardwareOpalKelly& device);

// Register sweep (Lorimel): selects and reads inputs 0-15, then parks the multiplexer.
std::array<std::uint16_t, 16> readRegisterSweep(HardwareOpalKelly& device);

// Block capture (Orvane Plus): the sixteen words of one capture. A capture that does not
// deliver its 32 bytes throws after a location line naming `function` (words that never came
// are not readings): VELMORA_ERR_DEVICE_INIT_FAILED when the module is gone, else
// VELMORA_ERR_INTERNAL.
std::array<std::uint16_t, 16> readBlockCapture(HardwareOpalKelly& device, const char* function);

// Parks the multiplexer where the model keeps it between uses (Skiv and Delvar at selector
// 0x0E, Lorimel at its park value); other models have nothing to park. The caller holds the
// command lock, and the busy lock or an equivalent claim on the device.
void parkMonitor(HardwareOpalKelly& device);

// Takes the wrapper's busy lock, then its command lock (the lock order), without waiting for
// either; when one is held elsewhere, releases what it took and throws
// VELMORA_ERR_DEVICE_CONTENTION after a location line naming `function` at `busyLine` or
// `commandLine`. Releases both when it goes.
class MonitorClaim {
public:
    MonitorClaim(okCUsbFrontPanelDebug& frontPanel, const char* function, unsigned commandLine,
                 unsigned busyLine);
    ~MonitorClaim();
    MonitorClaim(const MonitorClaim&) = delete;
    MonitorClaim& operator=(const MonitorClaim&) = delete;

private:
    okCUsbFrontPanelDebug& frontPanel_;
};

} // namespace OrvanecAPI
