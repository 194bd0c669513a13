// Model identification: which amplifier sits behind an FPGA module.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "hardware_opal_kelly/opal_kelly_units.h"

#include <optional>

namespace OrvanecAPI {

namespace {

// The model a device type stands for (its row's device types) when the version is one such a
// module may report; nothing otherwise. Types no row names are not amplifiers this back end
// drives.
std::optional<VELMORA_HW_MODEL> modelOfDevice(std::uint8_t type, std::uint8_t version) {
    for (const FpgaModel& row : kFpgaModelTable) {
        for (const FpgaDeviceType& t : row.deviceTypes) {
            if (t.type != type) {
                continue;
            }
            for (const FpgaVersionRange& range : t.versions) {
                if (version >= range.first && version <= range.last) {
                    return row.model;
                }
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

bool isSupportedDeviceVersion(std::uint8_t type, std::uint8_t version) {
    modelIdentified().store(true);
    return modelOfDevice(type, version).has_value();
}

VELMORA_ERRNUM HardwareOpalKelly::identifyModel(const std::string& serial,
                                                const std::string& deviceId) {
    modelIdentified().store(true);
    identity.model = VELMORA_HW_MODEL_AUTO_DETECT;
    identity.hwVersion = 0;

    for (const OpalKellyUnit& unit : opalKellyUnits) {
        if (serial == unit.serial) {
            identity.model = unit.model;
            identity.hwVersion = unit.hwVersion;
            return VELMORA_ERR_OK;
        }
    }

    if (deviceId.size() < 2) {
        return VELMORA_ERR_DEVICE_OPEN_FAILED;
    }
    const auto type = static_cast<std::uint8_t>(deviceId[0]);
    const auto version = static_cast<std::uint8_t>(deviceId[1]);
    if (!isSupportedDeviceVersion(type, version)) {
        return VELMORA_ERR_DEVICE_OPEN_FAILED;
    }
    identity.model = *modelOfDevice(type, version);
    identity.hwVersion = version;
    return VELMORA_ERR_OK;
}

} // namespace OrvanecAPI
