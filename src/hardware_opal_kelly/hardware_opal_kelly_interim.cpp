// The monitor operations of the FPGA device object, as they stand until a later part of the
// back end replaces them. They send nothing to the module:
// - the monitor park does nothing;
// - every other operation refuses with VELMORA_ERR_NOT_IMPLEMENTED after a location line
//   naming this file.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

namespace OrvanecAPI {

namespace {

constexpr const char* kInterimSource = "src/hardware_opal_kelly/hardware_opal_kelly_interim";

[[noreturn]] void notYet(unsigned line, const char* function) {
    vmu::raise(kInterimSource, line, function, VELMORA_ERR_NOT_IMPLEMENTED);
}

} // namespace

VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorRun(int*, int*, int*) {
    notYet(__LINE__, "SystemMonitorRun");
}
VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorGet(int, velmora_system_monitor_result*) {
    notYet(__LINE__, "SystemMonitorGet");
}
VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorDynamicEnumerateGet(int,
                                                                   velmora_system_monitor_result*) {
    notYet(__LINE__, "SystemMonitorDynamicEnumerateGet");
}
VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorDynamicSet(int) {
    notYet(__LINE__, "SystemMonitorDynamicSet");
}
void HardwareOpalKelly::DiagnosticsRunBoard() { notYet(__LINE__, "DiagnosticsRunBoard"); }
void HardwareOpalKelly::externalMonitorsInit() {}

} // namespace OrvanecAPI
