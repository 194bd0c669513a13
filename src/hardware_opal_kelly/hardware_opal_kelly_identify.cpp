// Model identification: which amplifier sits behind an FPGA module.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "hardware_opal_kelly/opal_kelly_units.h"

#include <array>
#include <optional>

namespace OrvanecAPI {

namespace {

struct VersionRange {
    int first;
    int last;
};

// One device type of the device ID: the model it stands for and the hardware versions such a
// module may report. Types without a row are not amplifiers this back end drives.
struct DeviceType {
    std::uint8_t type;
    VELMORA_HW_MODEL model;
    std::array<VersionRange, 3> versions; // unused ranges are {0, -1}
};

constexpr VersionRange kNone{0, -1};

constexpr std::array<DeviceType, 9> kDeviceTypes = {{
    {1, VELMORA_HW_MODEL_NIMBRA, {{{1, 2}, {128, 128}, kNone}}},
    {2, VELMORA_HW_MODEL_ORVANE, {{{1, 1}, {128, 128}, kNone}}},
    {3, VELMORA_HW_MODEL_ORVANE_PLUS, {{{1, 4}, {128, 140}, {142, 146}}}},
    {4, VELMORA_HW_MODEL_SKIV, {{{1, 4}, {128, 131}, kNone}}},
    {5, VELMORA_HW_MODEL_DELVAR, {{{1, 1}, {128, 129}, kNone}}},
    {6, VELMORA_HW_MODEL_CASTRA, {{{1, 3}, {129, 131}, kNone}}},
    {7, VELMORA_HW_MODEL_KELVO, {{{1, 2}, {128, 129}, kNone}}},
    {8, VELMORA_HW_MODEL_LORIMEL, {{{1, 2}, {128, 129}, kNone}}},
    // Orvane Plus version 141 reports a type of its own; type 3 never allows 141.
    {9, VELMORA_HW_MODEL_ORVANE_PLUS, {{{141, 141}, kNone, kNone}}},
}};

// The model of a device type whose version is allowed; nothing otherwise.
std::optional<VELMORA_HW_MODEL> modelOfDevice(std::uint8_t type, std::uint8_t version) {
    for (const DeviceType& row : kDeviceTypes) {
        if (row.type != type) {
            continue;
        }
        for (const VersionRange& range : row.versions) {
            if (version >= range.first && version <= range.last) {
                return row.model;
            }
        }
        return std::nullopt;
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
