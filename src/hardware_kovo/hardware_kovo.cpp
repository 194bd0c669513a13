#include "hardware_kovo/hardware_kovo.h"

#include "device/hardware_files.h"
#include "hardware_kovo/hardware_kovo_props.h"
#include "hardware_kovo/kovo_sample_parser.h"
#include "hardware_kovo/kovo_usb.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace OrvanecAPI {

namespace {

constexpr int kReadEndpoint = 0x81;
constexpr int kWriteEndpoint = 0x02;

constexpr unsigned kLineStateFile = 85;
constexpr unsigned kLineUtilityIndex = 109;
constexpr unsigned kLineUtilityTelegraph = 116;
constexpr unsigned kLineUtilityRange = 129;
constexpr unsigned kLineUserConfig = 140;
constexpr unsigned kLineUserConfigNull = 150;

// The per-user-configuration tables have five rows.
constexpr int kUserConfigCount = 5;

// How long closing waits for the device to acknowledge the stop.
constexpr int kCloseStopWaitMs = 500;

} // namespace

std::unique_ptr<Hardware> readKovoStateFile(vmu::file_handle*, int) {
    vmu::raise(kKovoSource, kLineStateFile, "HardwareKovo", VELMORA_ERR_BAD_FILE_FORMAT);
}

// ---- Construction and closing ---------------------------------------------------------------

HardwareKovo::HardwareKovo(int deviceHandle, const std::u16string& serial)
    : Hardware(deviceHandle) {
    usb = std::make_unique<KovoUsb>(true);
    parser = std::make_unique<PacketParserKovo>(this, &usb->receiveRing, usb.get());
    identity.model = VELMORA_HW_MODEL_KOVO;
    initError = VELMORA_ERR_OK;

    usb->initialize(serial, kReadEndpoint, kWriteEndpoint);
    identity.hwVersion = usb->productId;
    identity.userConfig = 0;
    serialText = serial;
    identity.serialNumber = vmu::utf8(serial.c_str());

    int code = 0;
    build_kovo_props(VELMORA_HW_MODEL_KOVO, identity.hwVersion, 0, serial, &hwProps, &hwPropsEx01,
                     &downsampleFactor, &code);
    identity.propsUserConfig = code;
    allocateCalibrationTables();
    resizeChannelTables();

    autoCalibrateApply(autoCalibrateEnabled);
    autoScaleEnable(autoScaleEnabled);
    autoOffsetIcmdApply(stimulusDacOffsetsEnabled);

    sendAmpReg(9, 0, u"Monitor Enable");
    const VELMORA_ERRNUM selected = setUserConfig(0);
    if (selected != VELMORA_ERR_OK) {
        vmu::raise(kKovoSource, kLineUserConfig, "HardwareKovo", selected);
    }
    ChannelSetVcmdEnable(kAllChannels, true);
    ChannelSetRs100Enable(kAllChannels, false);
    ChannelSetIclampOn(kAllChannels, false);
    // "IclampOn" is the amplifier's register 0, which also selects the input: the switch above
    // has written over the input that the defaults selected. The device is given the source
    // the library reports, so that a program that records at once gets its signal.
    for (int c = 0; c < hwProps.nchans; ++c) {
        setSource(c, getSource(c));
    }
}

HardwareKovo::~HardwareKovo() {
    try {
        stopOnDevice();
    } catch (...) {
        // A device that cannot be told any more is closed all the same.
    }
    parser.reset();
    usb.reset();
}

VELMORA_ERRNUM HardwareKovo::saveHardwareToFile(const char*) {
    // No saved-state kind of this back end can be reopened: writing nothing and calling it a
    // save would let the caller close a device whose state is nowhere.
    vmu::raise(kKovoSource, __LINE__, "saveHardwareToFile", VELMORA_ERR_NOT_SUPPORTED);
}

void HardwareKovo::stopOnDevice() {
    if (!usb || !parser || !linkAlive()) {
        return;
    }
    lockRunControl();
    const vmu::LockGuard control(runControlMutex, vmu::adopt_lock);
    parser->endAcquisition();
    parser->stopAcknowledged = false;
    // The stimulus first, then the acquisition with "Acquire stop." last: its acknowledgement
    // tells that everything before it has reached the device.
    appendStopWords();
    for (int n = 0; n < hwProps.nstimuli; ++n) {
        sendAmpReg(3, 1 << n, u"Stimulus Stop");
    }
    sendAmpReg(4, 0, u"Start/Stop Sync");
    sendAmpReg(10, 1, u"Flush ADC buffer.");
    sendAmpReg(1, 1, u"Acquire stop.");
    (void)waitStopAcknowledged(kCloseStopWaitMs);
}

// ---- User configurations ------------------------------------------------------------------

VELMORA_ERRNUM HardwareKovo::getUserConfig(int userConfig, velmora_hw_props* props,
                                           velmora_hw_props_ex_01* propsEx01) {
    // Answered as the FPGA devices answer: the code, without a report.
    if (userConfig < 0 || userConfig >= kUserConfigCount) {
        return VELMORA_ERR_INVALID_CHOICE;
    }
    if (props == nullptr || propsEx01 == nullptr) {
        vmu::raise(kKovoSource, kLineUserConfigNull, "getUserConfig",
                   VELMORA_ERR_RETURN_POINTER_NULL);
    }
    build_kovo_props(identity.model, identity.hwVersion, userConfig, serialText, props, propsEx01);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM HardwareKovo::setUserConfig(int userConfig) {
    if (userConfig < 0 || userConfig >= kUserConfigCount) {
        vmu::raise(kKovoSource, kLineUserConfig, "setUserConfig", VELMORA_ERR_INVALID_CHOICE);
    }
    requireLink(kKovoSource, kLineUserConfig, "setUserConfig");
    // A running acquisition delivers into the channel objects and follows the stimuli that a
    // change replaces: refused before anything changes, as on the FPGA devices.
    if (gate().runForbidsRebuild(*this)) {
        vmu::raise(kKovoSource, __LINE__, "setUserConfig", VELMORA_ERR_DEVICE_CONTENTION);
    }
    identity.userConfig = userConfig;
    int code = 0;
    build_kovo_props(identity.model, identity.hwVersion, userConfig, serialText, &hwProps,
                     &hwPropsEx01, &downsampleFactor, &code);
    identity.propsUserConfig = code;
    resizeChannelTables();

    const int adValue = kovo_is_current_clamp(userConfig) ? 1 : (boostEnabled ? 1 : 0);
    registers.applyDefaults();
    registers.build();
    sendAmpReg(11, 0, u"AD_ADDR");
    registers.applyDefaults();
    sendAmpReg(11, adValue, u"AD_ADDR");

    autoCalibrateApply(autoCalibrateEnabled);
    autoScaleEnable(autoScaleEnabled);
    autoOffsetIcmdApply(stimulusDacOffsetsEnabled);

    Vcmd idle(this);
    for (int i = 0; i < 3; ++i) {
        (void)idle.add_step(1, 0.0, 0.1, 0, 0);
    }
    for (int s = 0; s < hwProps.nstimuli; ++s) {
        setVcmd(idle, s);
    }
    for (int c = 0; c < hwProps.nchans; ++c) {
        setGain(c, 0, true);
    }
    (void)loadSystemConfig();
    applyBoostSettings(kAllChannels);
    return VELMORA_ERR_OK;
}

int HardwareKovo::getUserConfigCurrent() { return identity.userConfig; }

void HardwareKovo::resizeChannelTables() {
    const int nchans = std::max(hwProps.nchans, 0);
    const int ngains = std::max(hwProps.ngains, 0);
    const int nstimuli = std::max(hwProps.nstimuli, 0);

    activateCalibration();
    boostSettings.resize({nchans, ngains});
    feedbackResistances.resize(static_cast<std::size_t>(std::max(getGainCount(), 0)), 1.0);
    offsetAdjustModes.assign(static_cast<std::size_t>(nchans), 0);
    offsetAdjustCoefficients.assign(static_cast<std::size_t>(nchans), 0.0);
    // New stimulus objects, so that no ownership of the previous ones carries over.
    vcmds.clear();
    vcmds.resize(static_cast<std::size_t>(nstimuli), Vcmd());
    stimulusHolds = std::make_unique<std::atomic<double>[]>(static_cast<std::size_t>(nstimuli));
    for (int i = 0; i < nstimuli; ++i) {
        stimulusHolds[static_cast<std::size_t>(i)].store(0.0);
    }
    {
        const vmu::LockGuard lock(stimulusChannelsMutex);
        stimulusChannels.assign(static_cast<std::size_t>(nstimuli) + 1, std::set<int>{});
        if (nstimuli > 0) {
            for (int c = 0; c < nchans; ++c) {
                stimulusChannels[0].insert(c);
            }
        }
    }
    resizeChannelVector(*this, nchans);
    for (AcquisitionChannel& channel : channels) {
        channel.setStartSkip(2);
    }
}

// ---- Fixed answers --------------------------------------------------------------------------

VELMORA_ERRNUM HardwareKovo::SystemMonitorRun(int* resultCount, int* resultsPerController,
                                              int* resultsPerSlot) {
    if (resultCount == nullptr || resultsPerController == nullptr || resultsPerSlot == nullptr) {
        vmu::raise(kKovoSource, __LINE__, "SystemMonitorRun", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    *resultCount = 0;
    *resultsPerController = 0;
    *resultsPerSlot = 0;
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM HardwareKovo::SystemMonitorGet(int, velmora_system_monitor_result*) {
    // A run measures nothing here, so no index names one of its results.
    vmu::raise(kKovoSource, __LINE__, "SystemMonitorGet", VELMORA_ERR_INVALID_CHOICE);
}

// The amplifier has no dynamic monitor to describe or select.
VELMORA_ERRNUM HardwareKovo::SystemMonitorDynamicEnumerateGet(int, velmora_system_monitor_result*) {
    vmu::raise(kKovoSource, __LINE__, "SystemMonitorDynamicEnumerateGet",
               VELMORA_ERR_NOT_IMPLEMENTED);
}

VELMORA_ERRNUM HardwareKovo::SystemMonitorDynamicSet(int) {
    vmu::raise(kKovoSource, __LINE__, "SystemMonitorDynamicSet", VELMORA_ERR_NOT_IMPLEMENTED);
}

int HardwareKovo::getHWVersion() { return 0xFFFF; }

// ---- Utility DAC ----------------------------------------------------------------------------

void HardwareKovo::setUtilityDAC(double value, int index) {
    if (index < 0 || index >= hwProps.n_utility_dacs) {
        vmu::raise(kKovoSource, kLineUtilityIndex, "setUtilityDAC", VELMORA_ERR_INVALID_CHANNEL);
    }
    // While the telegraph outputs are on, only DAC 0 is the caller's.
    if (telegraphEnabled.load() && index >= 1) {
        vmu::raise(kKovoSource, kLineUtilityTelegraph, "setUtilityDAC",
                   VELMORA_ERR_INVALID_CHANNEL);
    }
    setUtilityDACInternal(value, index);
}

void HardwareKovo::setUtilityDACInternal(double value, int select) {
    const double lsb = hwProps.utility_dac_lsb;
    const double minimum = hwProps.utility_dac_min;
    const double maximum = hwProps.utility_dac_max;
    // Written so that a value that is not a number is refused too.
    if (!(value >= minimum - lsb / 2.0 && value <= maximum + lsb / 2.0)) {
        vmu::raise(kKovoSource, kLineUtilityRange, "setUtilityDACInternal",
                   VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    // The nearest code; the half step taken beyond either end lands on that end's code.
    const int code = std::clamp(static_cast<int>(std::lround(value / lsb)), 0, 0x3FF);
    const int word = code | ((select << 10) & 0x0C00) | 0x8000;
    sendAmpReg(16, word, u"Utility DAC");
}

} // namespace OrvanecAPI
