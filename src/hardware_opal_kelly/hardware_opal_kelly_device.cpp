// Device-level settings and channel mapping (not written yet: refused or neutral).
#include "hardware_opal_kelly/hardware_opal_kelly.h"

namespace OrvanecAPI {

namespace {
[[noreturn]] void notYet(const char* function) {
    vmu::raise(kOpalKellySource, 0, function, VELMORA_ERR_NOT_IMPLEMENTED);
}
} // namespace

void HardwareOpalKelly::setUtilityDAC(double, int) { notYet("setUtilityDAC"); }
void HardwareOpalKelly::setTriggerOut(int) { notYet("setTriggerOut"); }
const char16_t* HardwareOpalKelly::getSlewLabel(int) { return u"??F"; }
VELMORA_ERRNUM HardwareOpalKelly::setSlew(int, int) { notYet("setSlew"); }
void HardwareOpalKelly::setTelegraphEnable(bool) {}
void HardwareOpalKelly::updateTelegraphs() {}
void HardwareOpalKelly::setDebugOutput(bool enable) { debugOutput = enable; }
void HardwareOpalKelly::sendInitCommands() {}
void HardwareOpalKelly::configureSlots() { notYet("configureSlots"); }
int HardwareOpalKelly::mapChannelAddress(int channel) { return channel; }
int HardwareOpalKelly::mapChannel(int position) { return position; }
int HardwareOpalKelly::getHWVersion() { notYet("getHWVersion"); }
void HardwareOpalKelly::resizeStimulusTables() { notYet("resizeStimulusTables"); }
bool HardwareOpalKelly::loopbackTest() { return false; }

} // namespace OrvanecAPI
