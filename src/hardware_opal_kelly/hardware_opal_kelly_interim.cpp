// The acquisition, monitor and saved-state operations of the FPGA device object, as they stand
// until the acquisition part of the back end replaces them. They send nothing to the module:
// - the acquisition state answers "idle" (stopAcquire, isAcquiring, isContinuous,
//   getAcquireError) and the monitor park does nothing;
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

VELMORA_ERRNUM HardwareOpalKelly::saveHardwareToFile(const char*) {
    notYet(__LINE__, "saveHardwareToFile");
}

VELMORA_ERRNUM HardwareOpalKelly::getAcquireError(int) { return VELMORA_ERR_OK; }

VELMORA_ERRNUM HardwareOpalKelly::startAcquire(int, bool, bool, bool, bool, bool) {
    notYet(__LINE__, "startAcquire");
}
void HardwareOpalKelly::stopAcquire() {}
bool HardwareOpalKelly::isAcquiring() { return false; }
bool HardwareOpalKelly::isContinuous() { return false; }

} // namespace OrvanecAPI
