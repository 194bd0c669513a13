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
// The bit file as the FPGA is configured from it: in the folder the FrontPanel library was
// loaded from ("<folder>/skiv.bit"), or the bare name, relative to the working directory, when
// that folder is unknown. Empty for a model without a bit file.
std::string bitFilePath(int model);

// Gives the device `count` channel objects (none for a count below 1): surplus objects go from
// the end, the others keep their settings, new ones are copies of one fresh channel object of
// the device; then every object's channelIndex is its position.
void resizeChannelVector(Hardware& device, int count);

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
    // Brings an identified and described device into its default state: when no FPGA was
    // configured since the last object was constructed (or the model was identified since the
    // last switch), configures and resets the FPGA; then builds the register table, writes
    // every register default and zero holding levels, and sets the device up (slots, gains,
    // default stimuli, calibration switched off, utility outputs, monitor park). The caller
    // holds the wrapper's busy lock, so nothing called here may take it. When the module
    // refuses the bit file it returns at once with initError 257, nothing written and the
    // configuration still counted as not done. Errors of the operations it calls pass through.
    // Refused with 257 without a module.
    void initializeHardware();
    // Configures the FPGA of the model from bitFilePath(model) after setting the module's
    // clock; the working directory is never changed. initError := 0 when the module accepted
    // the bit file, 257 when it refused it (or the model has none). Pauses about 3 s.
    void configureFPGA(int model);
    // Resets the FPGA and pulses its reset wire. Pauses about 5 s.
    void resetFPGA();

    // Sets identity.model and identity.hwVersion from the unit table or the device ID (byte 0
    // the device type, byte 1 the version). 0 when identified; 257 when not, both left 0.
    VELMORA_ERRNUM identifyModel(const std::string& serial, const std::string& deviceId);

    // ---- Saved state (later part of the back end) -----------------------------------------
    VELMORA_ERRNUM saveHardwareToFile(const char* filename) override;

    // ---- User configurations (hardware_opal_kelly.cpp) -------------------------------------

    // Builds the records of a user configuration into the caller's records; the device does
    // not change. VELMORA_ERR_INVALID_CHOICE (returned, no location line) for an index outside
    // 0 .. user_config_count - 1; a null record: VELMORA_ERR_RETURN_POINTER_NULL.
    VELMORA_ERRNUM getUserConfig(int userConfig, velmora_hw_props* props,
                                 velmora_hw_props_ex_01* propsEx01) override;
    // Switches the device to a user configuration: records, slot layout and every table
    // rebuilt, the device initialised again, calibration and boost settings re-applied.
    // - VELMORA_ERR_INVALID_CHOICE, returned, nothing changed: index outside the records'
    //   user_config_count.
    // - VELMORA_ERR_DEVICE_CONTENTION, thrown, nothing changed: an acquisition runs, or another
    //   thread holds the busy lock. The switch holds that lock from here to its end.
    // - VELMORA_ERR_DEVICE_OPEN_FAILED, returned: the module refused the bit file (initError
    //   257); the switch stops there. Thrown when the device has no module.
    // Codes thrown by the operations it calls pass through, the steps before them done.
    VELMORA_ERRNUM setUserConfig(int userConfig) override;
    int getUserConfigCurrent() override;
    // Sizes every per-channel, per-gain and per-stimulus table to the current records: the
    // active calibration tables of the current user configuration, boost settings, feedback
    // resistances and gain labels (4 empty entries until the register table fills them),
    // offset-adjust tables, steering codes (kept where they exist), channel objects, stimulus
    // tables, and the sample inversion of an Orvane Plus 140/144/145 in current clamp.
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
    // Parks the external monitor multiplexers. Called by initializeHardware, whose caller holds
    // the busy lock: it must not take that lock itself.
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
