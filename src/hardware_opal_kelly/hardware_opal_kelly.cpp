// Construction, opening and teardown of the FPGA device object.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "hardware_opal_kelly/opal_kelly_props.h"

#include <filesystem>
#include <system_error>

namespace OrvanecAPI {

std::atomic<bool>& fpgaConfigured() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& modelIdentified() {
    static std::atomic<bool> flag{true};
    return flag;
}

std::string bitFileOfModel(int model) {
    switch (model) {
    case VELMORA_HW_MODEL_ORVANE: return "orvane.bit";
    case VELMORA_HW_MODEL_ORVANE_PLUS: return "orvaneplus.bit";
    case VELMORA_HW_MODEL_SKIV: return "skiv.bit";
    case VELMORA_HW_MODEL_DELVAR: return "delvar.bit";
    case VELMORA_HW_MODEL_NIMBRA: return "nimbra.bit";
    case VELMORA_HW_MODEL_CASTRA: return "castra.bit";
    case VELMORA_HW_MODEL_KELVO: return "kelvo.bit";
    case VELMORA_HW_MODEL_LORIMEL: return "lorimel.bit";
    default: return {};
    }
}

HardwareOpalKelly::HardwareOpalKelly(const std::string& serial, int handle, bool probe)
    : Hardware(handle), probeOnly(probe) {
    // Every new object makes the next initialisation configure its FPGA again.
    fpgaConfigured().store(false);

    openDevice(serial);
    if (initError != VELMORA_ERR_OK) {
        return;
    }
    // From here on the module's own serial stands for the device.
    identity.serialNumber = frontPanel->GetSerialNumber();
    initError = identifyModel(identity.serialNumber, frontPanel->GetDeviceID());
    if (initError != VELMORA_ERR_OK) {
        return;
    }

    OpalKellySlotLayout layout;
    build_opal_kelly_props(identity.model, identity.hwVersion, identity.propsUserConfig,
                           identity.serialNumber, &hwProps, &hwPropsEx01, &layout,
                           &softwareStimulusStatus);
    channelsPerSlot = layout.channelsPerSlot;
    slotIds = layout.slotIds;
    extraSlotId = layout.extraSlotId;
    allocateCalibrationTables();

    if (!probeOnly) {
        setUserConfig(0);
    }
}

HardwareOpalKelly::~HardwareOpalKelly() {
    if (!probeOnly && frontPanel) {
        try {
            stopAcquire();
        } catch (...) {
            // A destructor reports nothing; the module is closed below whatever the stop did.
        }
    }
    // The wrapper performs what is still queued, stops its worker and closes the module.
    frontPanel.reset();
}

void HardwareOpalKelly::openDevice(const std::string& serial) {
    frontPanel.reset();
    initError = VELMORA_ERR_OK;
    std::error_code ignored;
    const bool logging = std::filesystem::exists("debugOpalKelly", ignored);
    frontPanel = std::make_shared<okCUsbFrontPanelDebug>("hw_log.txt", logging);
    if (frontPanel->OpenBySerial(serial) != 0) {
        frontPanel.reset();
        initError = VELMORA_ERR_DEVICE_OPEN_FAILED;
    }
}

} // namespace OrvanecAPI

// ---- Not written yet ----------------------------------------------------------------------

namespace OrvanecAPI {

void HardwareOpalKelly::initializeHardware() {
    vmu::raise(kOpalKellySource, 0, "initializeHardware", VELMORA_ERR_NOT_IMPLEMENTED);
}
void HardwareOpalKelly::configureFPGA(int) {}
void HardwareOpalKelly::resetFPGA() {}
VELMORA_ERRNUM HardwareOpalKelly::getUserConfig(int, velmora_hw_props*, velmora_hw_props_ex_01*) {
    return VELMORA_ERR_NOT_IMPLEMENTED;
}
VELMORA_ERRNUM HardwareOpalKelly::setUserConfig(int) { return VELMORA_ERR_NOT_IMPLEMENTED; }
int HardwareOpalKelly::getUserConfigCurrent() { return identity.userConfig; }
void HardwareOpalKelly::resizeChannelTables() {}

} // namespace OrvanecAPI
