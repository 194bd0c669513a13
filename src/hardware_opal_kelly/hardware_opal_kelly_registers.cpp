// Command packets and the register transport (not written yet: every write is refused).
#include "hardware_opal_kelly/hardware_opal_kelly.h"

namespace OrvanecAPI {

namespace {
[[noreturn]] void notYet(const char* function) {
    vmu::raise(kOpalKellySource, 0, function, VELMORA_ERR_NOT_IMPLEMENTED);
}
} // namespace

void HardwareOpalKelly::sendAmpReg(int, int, const char16_t*) { notYet("sendAmpReg"); }
void HardwareOpalKelly::sendReg(int, int, int, const char16_t*) { notYet("sendReg"); }
void HardwareOpalKelly::sendI2C(int, int, int, const char16_t*) { notYet("sendI2C"); }
void HardwareOpalKelly::sendI2Cio(int, int, int, const char16_t*) { notYet("sendI2Cio"); }
void HardwareOpalKelly::sendRegLocked(int, int, int) { notYet("sendRegLocked"); }
void HardwareOpalKelly::writeCommandPacket(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
    notYet("writeCommandPacket");
}

} // namespace OrvanecAPI
