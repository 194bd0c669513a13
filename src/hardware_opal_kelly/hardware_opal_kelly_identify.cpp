// Model identification (not written yet: every module is refused).
#include "hardware_opal_kelly/hardware_opal_kelly.h"

namespace OrvanecAPI {

bool isSupportedDeviceVersion(std::uint8_t, std::uint8_t) {
    modelIdentified().store(true);
    return false;
}

VELMORA_ERRNUM HardwareOpalKelly::identifyModel(const std::string&, const std::string&) {
    modelIdentified().store(true);
    return VELMORA_ERR_DEVICE_OPEN_FAILED;
}

} // namespace OrvanecAPI
