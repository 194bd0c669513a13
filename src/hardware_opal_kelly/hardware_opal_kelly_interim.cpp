// The stimulus, acquisition, monitor and saved-state operations of the FPGA device object that a
// later part of the back end supplies. Until then they keep what they are given and send
// nothing, or refuse with VELMORA_ERR_NOT_IMPLEMENTED after a location line naming this file.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

namespace OrvanecAPI {

namespace {
[[noreturn]] void notYet(const char* function) {
    vmu::raise("src/hardware_opal_kelly/hardware_opal_kelly_interim", 0, function,
               VELMORA_ERR_NOT_IMPLEMENTED);
}
} // namespace

VELMORA_ERRNUM HardwareOpalKelly::saveHardwareToFile(const char*) { notYet("saveHardwareToFile"); }
VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorRun(int*, int*, int*) { notYet("SystemMonitorRun"); }
VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorGet(int, velmora_system_monitor_result*) {
    notYet("SystemMonitorGet");
}
VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorDynamicEnumerateGet(int,
                                                                   velmora_system_monitor_result*) {
    notYet("SystemMonitorDynamicEnumerateGet");
}
VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorDynamicSet(int) {
    notYet("SystemMonitorDynamicSet");
}
void HardwareOpalKelly::DiagnosticsRunBoard() { notYet("DiagnosticsRunBoard"); }
void HardwareOpalKelly::externalMonitorsInit() {}
void HardwareOpalKelly::setStimulusHold(double, int) { notYet("setStimulusHold"); }
double HardwareOpalKelly::getStimulusHold(int) { notYet("getStimulusHold"); }
void HardwareOpalKelly::setVcmd(const Vcmd&, int) { notYet("setVcmd"); }
void HardwareOpalKelly::steerStimulus(int, int, bool) { notYet("steerStimulus"); }
bool HardwareOpalKelly::hasSoftwareStimulusStatus() { return softwareStimulusStatus; }
int HardwareOpalKelly::takeSoftwareStimulusStatus() { return 0; }
void HardwareOpalKelly::startStimulus(int*, int, bool, bool, int, bool) { notYet("startStimulus"); }
void HardwareOpalKelly::stopStimulus(int, bool) { notYet("stopStimulus"); }
void HardwareOpalKelly::setDACValue(int, int) { notYet("setDACValue"); }
void HardwareOpalKelly::doZap(double, double, int*, int) { notYet("doZap"); }

} // namespace OrvanecAPI
