// Construction, opening, FPGA configuration and reset, device initialisation and teardown of the
// FPGA device object; its user configurations and the table resizing that follows a switch.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "hardware_opal_kelly/fpga_endpoints.h"
#include "hardware_opal_kelly/opal_kelly_props.h"
#include "vmu/exit_stops.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace OrvanecAPI {

namespace {

using namespace fpga_ep;

// Clock of the module: VCO parameters and the output it drives.
constexpr int kPllP = 400;
constexpr int kPllQ = 48;

// The fixed pauses around configuration and reset.
constexpr int kPauseMs = 1000;

// Seconds per tick of the sample-period word of Castra and Kelvo, and the word's offset.
constexpr double kPeriodTick = 2.0833e-8;
constexpr double kPeriodOffset = 2400.0;

// The sample-period word of Castra and Kelvo for the shortest sample period: the ticks beyond
// the word's offset, rounded, truncated toward zero. A period the word cannot carry gives 0.
unsigned samplePeriodWord(double samplePeriod) {
    const double word = samplePeriod / kPeriodTick - kPeriodOffset + 0.5;
    if (!std::isfinite(word) || word <= -2147483648.0 || word >= 2147483648.0) {
        return 0;
    }
    return static_cast<unsigned>(static_cast<int>(word));
}

} // namespace

std::atomic<bool>& fpgaConfigured() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& modelIdentified() {
    static std::atomic<bool> flag{true};
    return flag;
}

std::string bitFileOfModel(int model) { return std::string(fpgaModel(model).bitFile); }

std::string bitFilePath(int model) {
    const std::string name = bitFileOfModel(model);
    if (name.empty()) {
        return {};
    }
    const std::string folder = frontPanelLibraryFolder();
    return folder.empty() ? name : folder + "/" + name;
}

// ---- Construction and teardown --------------------------------------------------------------

HardwareOpalKelly::HardwareOpalKelly(const std::string& serial, int deviceHandle, bool probe)
    : Hardware(deviceHandle), probeOnly(probe) {
    // Every new object makes the next initialisation configure its FPGA again.
    fpgaConfigured().store(false);

    if (!openAndIdentify(serial)) {
        return;
    }
    describe();

    if (probeOnly) {
        return;
    }
    setUserConfig(0);
    if (initError != VELMORA_ERR_OK) {
        // The module refused the bit file: the device is as unusable as one that could not be
        // opened, so it is closed now, like one, and its owner only destroys it.
        frontPanel.reset();
    }
}

bool HardwareOpalKelly::openAndIdentify(const std::string& serial) {
    openDevice(serial);
    if (initError != VELMORA_ERR_OK) {
        return false;
    }
    // From here on the module's own serial stands for the device.
    identity.serialNumber = frontPanel->GetSerialNumber();
    initError = identifyModel(identity.serialNumber, frontPanel->GetDeviceID());
    return initError == VELMORA_ERR_OK;
}

void HardwareOpalKelly::describe() {
    OpalKellySlotLayout layout;
    build_opal_kelly_props(identity.model, identity.hwVersion, identity.propsUserConfig,
                           identity.serialNumber, &hwProps, &hwPropsEx01, &layout,
                           &softwareStimulusStatus);
    channelsPerSlot = layout.channelsPerSlot;
    slotIds = layout.slotIds;
    extraSlotId = layout.extraSlotId;
    allocateCalibrationTables();
}

HardwareOpalKelly::~HardwareOpalKelly() {
    // No exit handler may end the acquisition thread of a device that is going.
    vmu::removeExitStop(&acquireThread);
    if (!probeOnly && frontPanel) {
        try {
            stopRun(false);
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
        return;
    }
    // The FrontPanel library has opened a module: its state is built, and the exit handler
    // registered now ends this device's threads before the exit destroys it.
    static const char kExitTag = 0;
    vmu::armExitStops(&kExitTag);
}

// ---- FPGA configuration and reset -------------------------------------------------------------

void HardwareOpalKelly::configureFPGA(int model) {
    const std::string path = bitFilePath(model);

    okPLL22150 pll;
    frontPanel->GetPLL22150Configuration(pll);
    vmu::sleep_ms(kPauseMs);
    pll.SetVCOParameters(kPllP, kPllQ);
    pll.SetOutputSource(0, 0);
    pll.SetOutputEnable(0, true);
    frontPanel->SetPLL22150Configuration(pll);

    // The path names the library's folder itself, so the working directory never changes:
    // other threads keep resolving their relative file names where they expect.
    vmu::sleep_ms(kPauseMs);
    const int result = path.empty() ? kFrontPanelNeutralError : frontPanel->ConfigureFPGA(path);
    vmu::sleep_ms(kPauseMs);
    initError = result == 0 ? VELMORA_ERR_OK : VELMORA_ERR_DEVICE_OPEN_FAILED;
}

void HardwareOpalKelly::resetFPGA() {
    vmu::sleep_ms(kPauseMs);
    frontPanel->ResetFPGA();
    vmu::sleep_ms(kPauseMs);
    frontPanel->SetWireInValue(kWireReset, 1, 0xFFFF);
    frontPanel->UpdateWireIns();
    vmu::sleep_ms(kPauseMs);
    frontPanel->SetWireInValue(kWireReset, 0, 0xFFFF);
    frontPanel->UpdateWireIns();
    vmu::sleep_ms(kPauseMs);
    vmu::sleep_ms(kPauseMs);
}

// ---- Device initialisation --------------------------------------------------------------------

void HardwareOpalKelly::initializeHardware() {
    if (!frontPanel) {
        vmu::raise(kOpalKellySource, __LINE__, "initializeHardware",
                   VELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    const int nchans = hwProps.nchans;
    const int nstimuli = hwProps.nstimuli;

    // The FPGA is configured and reset again only when another object was constructed since
    // (it may have opened this module) or the model was identified again.
    if (!fpgaConfigured().load() || modelIdentified().load()) {
        configureFPGA(identity.model);
        if (initError != VELMORA_ERR_OK) {
            // Counted as not done, so that the next initialisation tries it again.
            fpgaConfigured().store(false);
            return;
        }
        fpgaConfigured().store(true);
        resetFPGA();
    }

    // Built once the FPGA holds its design: some tables write a register while they are built.
    registers.build();
    // The new table's registers start from their defaults and the stimulus tables from zero
    // holding levels, so the module is given both at every initialisation, reset or not: the
    // registers then hold what the table says they hold.
    registers.applyDefaults();
    // The Orvane Plus is given every holding level twice.
    const int passes = identity.model == VELMORA_HW_MODEL_ORVANE_PLUS ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (int s = 0; s < nstimuli; ++s) {
            setStimulusHold(0.0, s);
        }
    }

    const FpgaModel row = fpgaModel(identity.model);
    switch (row.setupPeriod) {
    case FpgaSetupPeriod::FromShortestPeriod:
        frontPanel->SetWireInValue(kWireSetupPeriod, samplePeriodWord(hwProps.sample_period_min),
                                   0xFFFF);
        frontPanel->UpdateWireIns();
        break;
    case FpgaSetupPeriod::Zero:
        frontPanel->SetWireInValue(kWireSetupPeriod, 0, 0xFFFF);
        frontPanel->UpdateWireIns();
        break;
    case FpgaSetupPeriod::Untouched: break;
    }

    // The caller holds the busy lock (see the header), so the version word is read here rather
    // than through getHWVersion, which would find that lock taken and refuse.
    frontPanel->UpdateWireOuts();
    hwProps.hwvers = static_cast<std::int32_t>(frontPanel->GetWireOutValue(kWireOutVersion));

    configureSlots();

    frontPanel->SetWireInValue(kWireControl, hwProps.bits_per_sample == 14 ? 1 : 0, 0x0001);

    registers.gain->setValue(kAllChannels, 0);
    setGain(kAllChannels, 0, true);

    if (fpgaModel(hwProps.hw_model).setupHighAfterGains) {
        frontPanel->SetWireInValue(kWireSetupHigh, 0xFFFF, 0xFFFF);
        frontPanel->UpdateWireIns();
    }

    if (identity.model == VELMORA_HW_MODEL_ORVANE_PLUS && identity.hwVersion == 128) {
        frontPanel->SetWireInValue(kWireRegisterAddress, 2, 0x000F);
    }

    if (identity.model == VELMORA_HW_MODEL_DELVAR) {
        // The utility board behind the amplifier channels.
        for (int c = 96; c < 112; ++c) {
            registers.source->setValue(c, 1);
            registers.jp->setValue(c, 0.0);
            registers.gain->setValue(c, 0);
        }
    }

    frontPanel->SetWireInValue(kWireSetupHigh, 0xFFFF, 0xFFFF);
    frontPanel->SetWireInValue(kWireSetupLow, 0, 0xFFFF);
    frontPanel->UpdateWireIns();

    {
        Vcmd standard(this);
        for (int i = 0; i < 3; ++i) {
            standard.add_step(1, 0.0, 0.1, 0, 0);
        }
        for (int s = 0; s < nstimuli; ++s) {
            try {
                setVcmd(standard, s);
            } catch (VELMORA_ERRNUM code) {
                // A slot the model cannot load (the Delvar's sixteenth) keeps the empty
                // stimulus the tables gave it; loading it later is refused the same way.
                if (code != VELMORA_ERR_NOT_SUPPORTED) {
                    throw;
                }
            }
        }
    }

    autoCalibrate(false, 0);
    autoScale(false, 0);
    for (int c = 0; c < nchans; ++c) {
        setGain(c, 0, true);
    }
    if (hwPropsEx01.supports_stimulus_select) {
        for (int c = 0; c < nchans; ++c) {
            setStimulusSelect(c, 0, true);
        }
    }

    for (int d = 0; d < hwProps.n_utility_dacs; ++d) {
        setUtilityDAC(hwProps.utility_dac_min, d);
    }

    externalMonitorsInit();

    if (identity.model == VELMORA_HW_MODEL_ORVANE_PLUS) {
        frontPanel->SetWireInValue(kWireControl, 0, 0x0010);
        frontPanel->UpdateWireIns();
    }
}

// ---- User configurations ----------------------------------------------------------------------

VELMORA_ERRNUM HardwareOpalKelly::getUserConfig(int userConfig, velmora_hw_props* props,
                                                velmora_hw_props_ex_01* propsEx01) {
    if (userConfig < 0 || userConfig >= hwProps.user_config_count) {
        return VELMORA_ERR_INVALID_CHOICE;
    }
    if (props == nullptr || propsEx01 == nullptr) {
        vmu::raise(kOpalKellySource, __LINE__, "getUserConfig", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    const std::string serial = frontPanel ? frontPanel->GetSerialNumber() : identity.serialNumber;
    OpalKellySlotLayout layout;
    bool status = false;
    build_opal_kelly_props(identity.model, identity.hwVersion, userConfig, serial, props, propsEx01,
                           &layout, &status);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM HardwareOpalKelly::setUserConfig(int userConfig) {
    if (userConfig < 0 || userConfig >= hwProps.user_config_count) {
        return VELMORA_ERR_INVALID_CHOICE;
    }
    if (!frontPanel) {
        vmu::raise(kOpalKellySource, __LINE__, "setUserConfig", VELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    // A running acquisition holds the busy lock and reads the channel objects and tables a
    // switch replaces: refuse before anything changes. The lock is then held for the whole
    // switch, so no acquisition (nor a monitor run) can start in the middle of it.
    vmu::Mutex& busy = frontPanel->busyMutex();
    if (gate().runForbidsRebuild(*this)) {
        vmu::raise(kOpalKellySource, __LINE__, "setUserConfig", VELMORA_ERR_DEVICE_CONTENTION);
    }
    if (!busy.try_lock()) {
        vmu::raise(kOpalKellySource, __LINE__, "setUserConfig", VELMORA_ERR_DEVICE_CONTENTION);
    }
    const vmu::LockGuard hold(busy, vmu::adopt_lock);

    // The initialisation below switches the calibration off, as every open does; the switches
    // the device had before the switch are put back at the end.
    const bool calibrateWasEnabled = autoCalibrateEnabled;
    const bool scaleWasEnabled = autoScaleEnabled;
    const bool stimulusOffsetsWereEnabled = stimulusDacOffsetsEnabled;

    identity.propsUserConfig = userConfig;
    identity.userConfig = userConfig;

    if (modelIdentified().load()) {
        modelIdentified().store(false);
    } else if (identity.model == VELMORA_HW_MODEL_CASTRA ||
               identity.model == VELMORA_HW_MODEL_KELVO) {
        registers.iclamp_on->setValue(kAllChannels, 0);
    }

    OpalKellySlotLayout layout;
    build_opal_kelly_props(identity.model, identity.hwVersion, identity.propsUserConfig,
                           frontPanel->GetSerialNumber(), &hwProps, &hwPropsEx01, &layout,
                           &softwareStimulusStatus);
    channelsPerSlot = layout.channelsPerSlot;
    slotIds = layout.slotIds;
    extraSlotId = layout.extraSlotId;

    resizeChannelTables();

    initializeHardware();
    if (initError != VELMORA_ERR_OK) {
        return initError;
    }

    (void)loadSystemConfig();

    autoCalibrateApply(calibrateWasEnabled);
    autoScaleEnable(scaleWasEnabled);
    autoOffsetIcmdApply(stimulusOffsetsWereEnabled);

    applyBoostSettings(kAllChannels);

    if (userConfig == 0 || userConfig == 1) {
        registers.icmp_en->setDefaultRaw(userConfig);
        registers.icmp_en->setValue(kAllChannels, userConfig);
    }
    return VELMORA_ERR_OK;
}

int HardwareOpalKelly::getUserConfigCurrent() { return identity.userConfig; }

void HardwareOpalKelly::resizeChannelTables() {
    const int nchans = std::max(hwProps.nchans, 0);
    const int ngains = std::max(hwProps.ngains, 0);
    const int nstimuli = std::max(hwProps.nstimuli, 0);

    activateCalibration();

    boostSettings.resize({nchans, ngains});

    feedbackResistances.assign(4, 0.0);
    labels.gainLabels.assign(4, std::u16string{});

    offsetAdjustModes.assign(static_cast<std::size_t>(nchans), 0);
    offsetAdjustCoefficients.assign(static_cast<std::size_t>(nchans), 0.0);

    stimulusSteering.resize(static_cast<std::size_t>(nstimuli), 0);

    resizeChannelVector(*this, nchans);

    resizeStimulusTables();

    const int version = identity.hwVersion;
    invertSamples = identity.model == VELMORA_HW_MODEL_ORVANE_PLUS &&
                    (version == 140 || version == 144 || version == 145) &&
                    identity.propsUserConfig == 1;
    for (AcquisitionChannel& channel : channels) {
        const vmu::LockGuard lock(channel.lock);
        channel.invert = invertSamples;
    }
}

} // namespace OrvanecAPI
