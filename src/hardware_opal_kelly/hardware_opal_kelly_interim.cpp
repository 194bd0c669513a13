// The stimulus, acquisition, monitor and saved-state operations of the FPGA device object, as
// they stand until the stimulus and acquisition part of the back end replaces them. They send
// nothing to the module:
// - the holding levels and stimuli are checked and kept (setStimulusHold, getStimulusHold,
//   setVcmd), so that the device's initialisation runs through;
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

// The stimulus index must name a stimulus of the records and an entry of the table.
void checkStimulus(unsigned line, const char* function, int stimulus, int nstimuli,
                   std::size_t entries) {
    if (stimulus < 0 || stimulus >= nstimuli || static_cast<std::size_t>(stimulus) >= entries) {
        vmu::raise(kInterimSource, line, function, VELMORA_ERR_INVALID_STIMULUS);
    }
}

} // namespace

VELMORA_ERRNUM HardwareOpalKelly::saveHardwareToFile(const char*) {
    notYet(__LINE__, "saveHardwareToFile");
}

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

void HardwareOpalKelly::setStimulusHold(double value, int stimulus) {
    checkStimulus(__LINE__, "setStimulusHold", stimulus, hwProps.nstimuli, stimulusHolds.size());
    stimulusHolds[static_cast<std::size_t>(stimulus)] = value;
}
double HardwareOpalKelly::getStimulusHold(int stimulus) {
    checkStimulus(__LINE__, "getStimulusHold", stimulus, hwProps.nstimuli, stimulusHolds.size());
    return stimulusHolds[static_cast<std::size_t>(stimulus)];
}
void HardwareOpalKelly::setVcmd(const Vcmd& vcmd, int stimulus) {
    checkStimulus(__LINE__, "setVcmd", stimulus, hwProps.nstimuli, vcmds.size());
    vcmds[static_cast<std::size_t>(stimulus)] = vcmd;
}

void HardwareOpalKelly::steerStimulus(int, int, bool) { notYet(__LINE__, "steerStimulus"); }
bool HardwareOpalKelly::hasSoftwareStimulusStatus() { return softwareStimulusStatus; }
int HardwareOpalKelly::takeSoftwareStimulusStatus() {
    const int mask = softwareStimulusStartMask;
    softwareStimulusStartMask = 0;
    return mask;
}
void HardwareOpalKelly::startStimulus(int*, int, bool, bool, int, bool) {
    notYet(__LINE__, "startStimulus");
}
void HardwareOpalKelly::stopStimulus(int, bool) { notYet(__LINE__, "stopStimulus"); }
void HardwareOpalKelly::setDACValue(int, int) { notYet(__LINE__, "setDACValue"); }
void HardwareOpalKelly::doZap(double, double, int*, int) { notYet(__LINE__, "doZap"); }

} // namespace OrvanecAPI
