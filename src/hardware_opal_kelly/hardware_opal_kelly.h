// HardwareOpalKelly: the device object of every amplifier that sits behind an FPGA USB module
// (Orvane, Orvane Plus, Skiv, Delvar, Nimbra, Castra, Kelvo, Lorimel).
//
// One object exists per opened module. Device enumeration also builds short-lived probe objects
// (probeOnly) that open and identify a module and describe it, and nothing more: they build no
// register table and never write to the FPGA.
//
// Sources
// - hardware_opal_kelly.cpp: construction, opening, FPGA configuration and reset, device
//   initialisation, teardown; user configurations and the table resizing that follows a switch.
// - hardware_opal_kelly_identify.cpp: model identification from the serial and the device ID.
// - opal_kelly_props.{h,cpp}: the property builder and its per-site override files.
// - hardware_opal_kelly_registers.cpp: command packets and the register transport.
// - hardware_opal_kelly_device.cpp: device-level settings (utility DACs, trigger out, slew,
//   slots, channel mappings, FPGA version, stimulus tables).
// - hardware_opal_kelly_interim.cpp: the stimulus, acquisition and monitor operations that a
//   later part of the back end supplies; until then they keep the state they are given and
//   send nothing, or refuse.
//
// Threads and locks
// - Construction, destruction and user-configuration switches run on the caller's thread; the
//   interface holds the enumeration lock while a device is constructed.
// - Every transfer goes through the FrontPanel wrapper (`frontPanel`), which owns the locks:
//   `commandMutex` around one command sequence (a register write, a wire-in sequence),
//   `busyMutex` held by a running acquisition. Lock order: busy, command, the wrapper's own.
// - The register transport may be called from any thread that changes a setting; it reads only
//   what a user-configuration switch writes (model, slot layout, channel count).
//
// Errors: refusals write a location line naming "src/hardware_opal_kelly/hardware_opal_kelly"
// (or the source given at the operation) and throw a VELMORA_ERRNUM.
#pragma once

#include "frontpanel/frontpanel_debug.h"
#include "hardware.h"
#include "velmoraamp.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OrvanecAPI {

// Location text of this back end's throw sites.
inline constexpr const char* kOpalKellySource = "src/hardware_opal_kelly/hardware_opal_kelly";

// Process-wide state shared by every FPGA device object (atomics: devices on different threads
// may read them while another is constructed).
// - fpgaConfigured: cleared by every constructor (probe objects included); set by
//   initializeHardware right after the FPGA was configured.
// - modelIdentified: set by every model identification; cleared by setUserConfig before it
//   initialises the device.
std::atomic<bool>& fpgaConfigured();
std::atomic<bool>& modelIdentified();

// The bit file of a model ("orvane.bit", ...); empty for a model without one.
std::string bitFileOfModel(int model);

// Whether a module of this device type may report this hardware version. Sets modelIdentified.
bool isSupportedDeviceVersion(std::uint8_t type, std::uint8_t version);

class HardwareOpalKelly : public Hardware {
public:
    // Builds the device of the module with this serial number. Never throws for an unusable
    // module: initError then holds VELMORA_ERR_DEVICE_OPEN_FAILED (257) or identification's
    // code, and the object only waits to be destroyed. A full object (probeOnly false) goes on
    // to select user configuration 0, which configures the FPGA, writes every default and sets
    // the device up; a code thrown there leaves the constructor.
    HardwareOpalKelly(const std::string& serial, int handle, bool probeOnly);
    // Stops a running acquisition (full objects whose module is open), then closes the module.
    ~HardwareOpalKelly() override;

    // ---- Opening, identification, initialisation (hardware_opal_kelly.cpp) ----------------

    // Creates the FrontPanel wrapper (logging when "debugOpalKelly" exists in the working
    // directory) and opens the module; on failure the wrapper is released and initError is 257.
    void openDevice(const std::string& serial);
    // Brings an identified and described device into its default state (register table,
    // FPGA configuration and reset, defaults, device set-up).
    void initializeHardware();
    // Configures the FPGA of the model from its bit file beside the FrontPanel library (or in
    // the working directory when the library's folder is unknown); sets initError to 257 when
    // the module refuses the bit file.
    void configureFPGA(int model);
    void resetFPGA();

    // Sets identity.model and identity.hwVersion from the unit table or the device ID (byte 0
    // the device type, byte 1 the version). 0 when identified; 257 when not, both left 0.
    VELMORA_ERRNUM identifyModel(const std::string& serial, const std::string& deviceId);

    // ---- Saved state (later part of the back end) -----------------------------------------
    VELMORA_ERRNUM saveHardwareToFile(const char* filename) override;

    // ---- User configurations (hardware_opal_kelly.cpp) -------------------------------------
    VELMORA_ERRNUM getUserConfig(int userConfig, velmora_hw_props* props,
                                 velmora_hw_props_ex_01* propsEx01) override;
    VELMORA_ERRNUM setUserConfig(int userConfig) override;
    int getUserConfigCurrent() override;
    // Sizes every per-channel, per-gain and per-stimulus table to the current records.
    void resizeChannelTables();

    // ---- Acquisition error (later part of the back end) ------------------------------------
    VELMORA_ERRNUM getAcquireError(int channel) override;

    // ---- System monitor and diagnostics (later part of the back end) -----------------------
    VELMORA_ERRNUM SystemMonitorRun(int* resultCount, int* resultsPerController,
                                    int* resultsPerSlot) override;
    VELMORA_ERRNUM SystemMonitorGet(int index, velmora_system_monitor_result* result) override;
    VELMORA_ERRNUM SystemMonitorDynamicEnumerateGet(int index,
                                                    velmora_system_monitor_result* result) override;
    VELMORA_ERRNUM SystemMonitorDynamicSet(int index) override;
    void DiagnosticsRunBoard() override;
    // Parks the external monitor multiplexers (device initialisation).
    void externalMonitorsInit();

    // ---- Register transport (hardware_opal_kelly_registers.cpp) ----------------------------
    void sendAmpReg(int address, int value, const char16_t* label) override;
    void sendReg(int channel, int address, int value, const char16_t* label) override;
    void sendI2C(int channel, int address, int value, const char16_t* label) override;
    void sendI2Cio(int channel, int address, int value, const char16_t* label) override;
    // The register transfer of sendReg for a caller that already holds the command lock.
    void sendRegLocked(int channel, int address, int value);
    // Queues one 4-byte command packet on block pipe-in 0x90. Nothing without a wrapper.
    void writeCommandPacket(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);

    // ---- Device-level settings (hardware_opal_kelly_device.cpp) ----------------------------
    void setUtilityDAC(double value, int index) override;
    void setTriggerOut(int index) override;

    // ---- Stimulus outputs (later part of the back end) -------------------------------------
    void setStimulusHold(double value, int stimulus) override;
    double getStimulusHold(int stimulus) override;
    void setVcmd(const Vcmd& vcmd, int stimulus) override;

    // ---- Device-level settings (hardware_opal_kelly_device.cpp) ----------------------------
    const char16_t* getSlewLabel(int slew) override;
    VELMORA_ERRNUM setSlew(int choice, int index) override;

    // ---- Stimulus and acquisition control (later part of the back end) ---------------------
    void steerStimulus(int stimulus, int destination, bool enable) override;
    VELMORA_ERRNUM startAcquire(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override;
    bool hasSoftwareStimulusStatus() override;
    int takeSoftwareStimulusStatus() override;
    void startStimulus(int* stimuli, int count, bool start, bool continuous,
                       int samplePeriodMultiplier, bool internalRun) override;
    void stopStimulus(int stimulus, bool continuous) override;
    void stopAcquire() override;
    bool isAcquiring() override;
    bool isContinuous() override;

    // ---- Device-level settings (hardware_opal_kelly_device.cpp) ----------------------------
    void setTelegraphEnable(bool enable) override;
    void updateTelegraphs() override;
    void setDebugOutput(bool enable) override;

    // ---- Stimulus DAC words and zap (later part of the back end) ---------------------------
    void setDACValue(int dac, int code) override;

    // ---- Device layout (hardware_opal_kelly_device.cpp) ------------------------------------
    void sendInitCommands() override;
    void configureSlots() override;
    int mapChannelAddress(int channel) override;
    int mapChannel(int position) override;
    void doZap(double amplitude, double duration, int* channels, int channelCount) override;
    // The FPGA version word (wire-out 0x20). Refused with VELMORA_ERR_DEVICE_CONTENTION while an
    // acquisition holds the device.
    int getHWVersion() override;
    // Empty stimulus objects, zero holding levels and every channel following stimulus 0, for
    // the current stimulus count.
    void resizeStimulusTables();
    // Writes six test words through the loopback wire and reads them back (Orvane Plus,
    // Lorimel; false on the other models).
    bool loopbackTest();

    // ---- Members ------------------------------------------------------------------------------

    // Stored by setDebugOutput; nothing depends on it.
    bool debugOutput = false;
    // The object only reads the module's description.
    const bool probeOnly;
    // Whether the first frame's stimulus status is replaced by the software start mask (models
    // 3, 4, 6, 8); written by the property builder.
    bool softwareStimulusStatus = false;
    // The opened module; empty before openDevice and after a failed open.
    std::shared_ptr<okCUsbFrontPanelDebug> frontPanel;
    // Stimuli started ahead of an acquisition.
    std::int32_t softwareStimulusStartMask = 0;
    // Results of the last supply-rail measurement.
    std::vector<velmora_system_monitor_result> monitorResults;
    // Holding level of every stimulus, [stimulus].
    std::vector<double> stimulusHolds;
    // Channel-board slot layout, written by the property builder: channels per board, the slot
    // ids (0-7) of the boards in channel order, and the slot of channels beyond them (-1: none).
    int channelsPerSlot = 0;
    std::vector<int> slotIds;
    int extraSlotId = 0;
    // Steering code of every stimulus, [stimulus].
    std::vector<std::int32_t> stimulusSteering;
};

} // namespace OrvanecAPI
