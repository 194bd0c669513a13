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
// - hardware_opal_kelly_stimulus.cpp: stimulus loading, start and stop, holding levels,
//   steering, stimulus DAC words and zap pulses.
// - hardware_opal_kelly_state.cpp: the saved-state file (writing it, and the device rebuilt
//   from it).
// - hardware_opal_kelly_acquisition.cpp with acquire_thread_opal_kelly.{h,cpp}: acquisition
//   start and stop, and the acquisition thread.
// - hardware_opal_kelly_monitor.cpp, hardware_opal_kelly_diagnostics.cpp: the system monitor
//   and the voltage report of the diagnostics.
//
// Threads and locks
// - Construction, destruction and user-configuration switches run on the caller's thread; the
//   interface holds the enumeration lock while a device is constructed.
// - Every transfer goes through the FrontPanel wrapper (`frontPanel`), which owns the locks:
//   `commandMutex` around one command sequence (a register write, a wire-in sequence),
//   `busyMutex` held by a running acquisition. Lock order: busy, command, the wrapper's own
//   (the monitor's claim takes command and busy without waiting, so it cannot deadlock).
// - The register transport may be called from any thread that changes a setting; it reads only
//   what a user-configuration switch writes (model, slot layout, channel count).
//
// Errors: refusals write a location line naming "src/hardware_opal_kelly/hardware_opal_kelly"
// (or the source given at the operation) and throw a VELMORA_ERRNUM.
#pragma once

#include "device/hardware.h"
#include "frontpanel/frontpanel_debug.h"
#include "hardware_opal_kelly/acquire_thread_opal_kelly.h"
#include "hardware_opal_kelly/fpga_models.h"
#include "velmoraamp.h"

#include <array>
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
    // openDevice, then the module's own serial and the model identified from it and the device
    // ID; false (initError set) when either failed.
    bool openAndIdentify(const std::string& serial);
    // The property records, slot layout and calibration tables of the identified model in its
    // user configuration.
    void describe();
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

    // ---- Saved state (hardware_opal_kelly_state.cpp) ---------------------------------------
    //
    // The body of a saved-state file of kind 0, after the frame, little-endian, no padding: u16
    // version 0, u16 serial length n, the n serial bytes (no terminator), the calibration block
    // (Hardware::saveCalibrationToFile), then the back-end state: u16 version 0, the register
    // block (Registers::saveStateToFile), one int32 steering code per stimulus (nstimuli of
    // user configuration 0) and the bytes autoCalibrateEnabled, autoScaleEnabled,
    // stimulusDacOffsetsEnabled (0 or 1). The file ends there. The user configuration is not
    // kept: a restored device is in user configuration 0.

    // Rebuilds a device from an open saved-state file positioned just after the frame (the
    // caller keeps and closes the handle). Reads the serial, opens and identifies that module
    // (initError 257 or identification's code, nothing more read, when that fails), describes
    // and initialises the device as an opening does (user configuration 0, FPGA configured),
    // then restores the calibration, the register codes (sent to the module, so that it holds
    // what the registers report), the steering codes, the calibration switches and each
    // channel's scale and stimulus set. A body that is cut short, has another version, does
    // not match the device's shape or goes on past its end throws VELMORA_ERR_BAD_FILE_FORMAT
    // (the module is then closed again with the object), before the FPGA is configured
    // (checkStateBody); a bad handle throws it too. Errors of the device set-up pass through.
    HardwareOpalKelly(vmu::file_handle* file, int handle);
    // Writes the saved-state file whole or not at all (an earlier file of that name stays as it
    // was on any failure). A file that cannot be written: VELMORA_ERR_FILE_DOES_NOT_EXIST. A
    // device in a user configuration whose channel or stimulus count differs from user
    // configuration 0's cannot be restored from its state: VELMORA_ERR_NOT_SUPPORTED before any
    // file is made. Writes nothing to the module and takes no lock.
    VELMORA_ERRNUM saveHardwareToFile(const char* filename) override;
    // Writes the back-end state at the file's position. A failed write throws
    // VELMORA_ERR_FILE_DOES_NOT_EXIST (the register block's own writer throws
    // VELMORA_ERR_BAD_FILE_FORMAT).
    void saveBackEndState(vmu::file_handle* file);
    // Reads the back-end state from the file's position and applies it to a device under
    // construction whose register table is built and written: every register code that the
    // file changes on a channel is sent again through its register (codes beyond the channel
    // count keep what the table wrote), then each channel's scale follows its restored gain,
    // the steering codes are stored (sent at the next steering operation) and the calibration
    // switches are re-applied. Everything is read and checked before anything is applied:
    // another version, a block cut short, a register count that differs from the table's, a
    // switch byte other than 0 or 1, or bytes after the last field throw
    // VELMORA_ERR_BAD_FILE_FORMAT with nothing changed.
    void loadStateFromFile(vmu::file_handle* file);
    // Refuses with VELMORA_ERR_BAD_FILE_FORMAT a body whose part from the file's position (the
    // calibration block) to the end of the file does not fit the device as described: another
    // size, or any field loadCalibrationFromFile or loadStateFromFile would refuse. Needs only
    // the description, not the register table, and leaves the file's position where it was.
    void checkStateBody(vmu::file_handle file);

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

    // ---- Acquisition error (hardware_opal_kelly_acquisition.cpp) ----------------------------

    // The error of the current or last acquisition, first match: the FPGA's overflow or the
    // stream's end mark (VELMORA_ERR_HW_BUFFER_OVERFLOW), no room in the byte ring
    // (VELMORA_ERR_SW_BUFFER_OVERFLOW), what else ended the run on the acquisition thread (a
    // failed pipe read or a module gone: VELMORA_ERR_HW_BUFFER_OVERFLOW; anything thrown
    // there), the parser's failure, then the channel's queue overflow
    // (VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW); else VELMORA_ERR_OK. The errors of the run itself
    // show once the samples before them are in the channels (acquireThread.errorsSettled), so
    // that a reader gets those first. The channel is looked up last
    // (outside the device: VELMORA_ERR_INVALID_CHANNEL). Takes no lock: the channel's read
    // calls it with the channel's lock held.
    VELMORA_ERRNUM getAcquireError(int channel) override;

    // ---- System monitor (hardware_opal_kelly_monitor.cpp) ----------------------------------
    //
    // The monitor converter behind the multiplexer: a slot sweep on the Skiv, Delvar, Castra and
    // Kelvo (the main board and every channel board in slotIds), a register sweep on the
    // Lorimel, a block capture on the Orvane Plus; the Orvane and the Nimbra have none.
    // Failures are thrown after a location line naming
    // "src/hardware_opal_kelly/hardware_opal_kelly_monitor".

    // Measures the monitor and replaces monitorResults with one record per quantity; stores the
    // record count, the main board's records (or all of a single-board model's) and the records
    // per channel board (5 on the slot models, else 0). A null pointer:
    // VELMORA_ERR_RETURN_POINTER_NULL, nothing touched. Otherwise the three counts are 0 until
    // the run succeeds, and the previous records stay when it fails: VELMORA_ERR_DEVICE_CONTENTION
    // when an acquisition or another thread holds the wrapper's busy or command lock (never
    // waited for); when an Orvane Plus capture does not deliver its words, VELMORA_ERR_INTERNAL
    // (VELMORA_ERR_DEVICE_INIT_FAILED when the module is gone).
    // The multiplexer is parked again before the locks are released.
    VELMORA_ERRNUM SystemMonitorRun(int* resultCount, int* resultsPerController,
                                    int* resultsPerSlot) override;
    // Copies record `index` of the last run: VELMORA_ERR_INVALID_CHOICE outside the records,
    // then VELMORA_ERR_RETURN_POINTER_NULL for a null result. Never sees a half-built list.
    VELMORA_ERRNUM SystemMonitorGet(int index, velmora_system_monitor_result* result) override;
    // No dynamic monitor is described: VELMORA_ERR_NOT_IMPLEMENTED, the record untouched.
    VELMORA_ERRNUM SystemMonitorDynamicEnumerateGet(int index,
                                                    velmora_system_monitor_result* result) override;
    // Lorimel: steps the multiplexer through inputs 0-15 (the index is not used) and leaves it at
    // input 15. VELMORA_ERR_DEVICE_CONTENTION as for a run; VELMORA_ERR_NOT_IMPLEMENTED on every
    // other model. Nothing is sent after a refusal.
    VELMORA_ERRNUM SystemMonitorDynamicSet(int index) override;
    // Parks the monitor multiplexer (Skiv and Delvar at selector 0x0E, the Lorimel at its park
    // value; other models have nothing to park). Called by initializeHardware, whose caller
    // holds the busy lock: it takes only the command lock, and waits for it.
    void externalMonitorsInit();

    // ---- Voltage diagnostics (hardware_opal_kelly_diagnostics.cpp) -------------------------

    // The board step of the diagnostics: DiagnosticsRunVoltageMonitor.
    void DiagnosticsRunBoard() override;
    // Appends one line per monitored quantity to the run's message lists: the Orvane Plus sorts
    // its nine rails into passes and failures by a window around each nominal value; the Skiv
    // and the Delvar write every rail of the main board and of each board in slotIds into the
    // pass list, marking those outside their tolerance; other models add nothing. Refusals as
    // for a monitor run (VELMORA_ERR_DEVICE_CONTENTION, VELMORA_ERR_INTERNAL), with no line
    // added.
    void DiagnosticsRunVoltageMonitor();
    // Appends one slot-model line to the pass list: the label in 25 columns, "  is  ", the
    // reading (the word in the 5 V or the 15 V range, plus offset) in 8 columns with three
    // decimals, "V", "0x" in 8 columns and the word in hexadecimal, then " *Warn* " when the
    // reading is not within max(0.1, |expected| / 10) of expected.
    void reportVoltage(const std::u16string& label, bool fiveVoltRange, unsigned short word,
                       double expected, double offset);

    // ---- Register transport (hardware_opal_kelly_registers.cpp) ----------------------------
    //
    // Command packets: every setting of the packet models reaches the FPGA as one 4-byte packet
    // on block pipe-in 0x90 (block size 2, queued: the caller never waits for the transfer, and
    // the wrapper's worker sends the packets in the order they were queued). Byte 3 carries the
    // command type in its high bits and a small field below it; bytes 0-2 belong to the command.

    // The command type of a packet.
    enum class FpgaCommandType : std::uint8_t {
        RegisterWrite = 1,
        DacPair = 2, // zap level, fixed initialisation; the I/O-expander write on the Lorimel
        I2CWrite = 3,
        UtilityDac = 4,
        Control = 5, // byte 2 is an FpgaControl sub-command
        StimulusHeader = 6,
        MonitorSelect = 7,
    };

    // Sub-commands of a control packet (byte 2).
    enum class FpgaControl : std::uint8_t {
        StartStimuli = 0,
        StopStimulus = 1,
        StartAcquisition = 2,
        StopAcquisition = 3,
    };

    // Where a model's packets carry the command type (FpgaPacketFamily, from the model's row
    // in fpga_models.h): family A (Orvane Plus, Skiv, Delvar, Nimbra), family B (Castra, Kelvo,
    // Lorimel); the Orvane has no packet pipe (its writes go through wire-ins), and neither has
    // any other model code.
    using PacketFamily = FpgaPacketFamily;
    static PacketFamily packetFamilyOfModel(int model);

    // One command packet in pipe order (bytes[0] is sent first).
    struct FpgaCommandPacket {
        std::array<std::uint8_t, 4> bytes{};
        bool operator==(const FpgaCommandPacket&) const = default;
    };

    // The packet of a command in a family: bytes 0-2 as given, byte 3 the type in the family's
    // high bits and the low bits of `field` below it (3 bits in family A, 5 in family B).
    // Family None has no packets: the result is all zero.
    static FpgaCommandPacket makeCommandPacket(PacketFamily family, FpgaCommandType type,
                                               std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                                               int field = 0);

    // Register writes address one channel or every channel (0x8000). On the slot models a write
    // names the channel-board slots by a mask (from slotIds; a slot id outside 0-7 sets no bit)
    // and the channel within its board; a single channel beyond the listed boards goes to
    // extraSlotId on the Skiv and the Delvar (an I2C write to slot 7) and to no board on the
    // Castra and the Kelvo. Values are sent as given, cut to their fields; the callers check
    // channels and ranges. Every write holds the wrapper's command lock for its whole sequence
    // (the Orvane's three wire-ins and trigger, the Lorimel's packet series), never the busy
    // lock, so settings may change while an acquisition runs. Without a wrapper nothing is sent
    // and nothing fails. A single-channel write on a slot model whose channelsPerSlot is not
    // positive cannot be addressed: VELMORA_ERR_INTERNAL, nothing sent. The label is neither
    // sent nor logged.

    // Not supported by this back end: VELMORA_ERR_NOT_IMPLEMENTED.
    void sendAmpReg(int address, int value, const char16_t* label) override;
    // Register write: one packet (the Orvane: wire-ins 0x01-0x03 and trigger-in 0x41 bit 0).
    void sendReg(int channel, int address, int value, const char16_t* label) override;
    // I2C write: one packet (the Orvane: wire-ins and trigger-in 0x41 bit 2). On the Lorimel each
    // packet carries the channel's hw_mode (Registers::getHwMode); an all-channel write whose
    // hw_mode differs between channels goes out as one packet per channel, in channel order.
    void sendI2C(int channel, int address, int value, const char16_t* label) override;
    // I/O-expander write of the Lorimel; VELMORA_ERR_NOT_IMPLEMENTED on every other model.
    void sendI2Cio(int channel, int address, int value, const char16_t* label) override;
    // The register write of sendReg for a caller that holds the command lock already.
    void sendRegLocked(int channel, int address, int value);
    // Queues one command packet on block pipe-in 0x90. Nothing without a wrapper.
    void writeCommandPacket(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);
    // Queues the packet of a command in the family of the device's model (makeCommandPacket);
    // a model without packets gets nothing. Takes no lock: callers whose command must not be
    // split from others hold the command lock.
    void writeCommand(FpgaCommandType type, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                      int field = 0);

    // ---- Device-level settings (hardware_opal_kelly_device.cpp) ----------------------------

    // Sets utility DAC `index` to `value` volts: the code int(value / utility_dac_lsb), its low 8
    // bits, as a utility DAC packet (the Lorimel: register write "Utility DAC" to channel 0,
    // address index + 8). The Orvane checks and sends nothing. An index outside 0 ..
    // n_utility_dacs - 1: VELMORA_ERR_INVALID_CHANNEL; a value outside [utility_dac_min,
    // utility_dac_max], not a number, or with no integer code: VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
    // The packet is queued without the command lock.
    void setUtilityDAC(double value, int index) override;
    // Orvane Plus: trigger output mode `index` (0 or 1; otherwise VELMORA_ERR_INVALID_CHOICE)
    // through trigger-in 0x40 bit 4 or 5, under the command lock. Other models: nothing.
    void setTriggerOut(int index) override;

    // ---- Stimulus outputs (hardware_opal_kelly_stimulus.cpp) -------------------------------
    //
    // A stimulus index i is slot k of the FPGA: k = i + 7 on Skiv, Castra and Kelvo, k = i
    // elsewhere. The slot numbers the stimulus pipes, the stimulus header, the start and stop
    // mask bits, the hold trigger and the hold DAC indices 2k and 2k + 1.

    // Loads the holding level of a stimulus: DAC 2k receives the level's code and DAC 2k + 1
    // mid-scale (setDACValue), then wire-in 0x16 the code and trigger-in 0x44 bit k loads it,
    // under the command lock. stimulusHolds keeps the volts that the code stands for. An index
    // outside 0 .. nstimuli - 1: VELMORA_ERR_INVALID_STIMULUS; a level whose code the DAC cannot
    // take: VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE; nothing changes then.
    void setStimulusHold(double value, int stimulus) override;
    // The stored holding level (VELMORA_ERR_INVALID_STIMULUS outside the range). Takes no lock:
    // the channels call it with their own lock held.
    double getStimulusHold(int stimulus) override;
    // Loads a stimulus into its slot without starting it: verifies and encodes it, pauses
    // 100 ms, stops the slot (stopStimulus with continuous set), stores the copy in vcmds, then
    // sends it under the command lock: the staircase (Orvane: entry count on wire-in 0x0B,
    // trigger-in 0x40 bit 3, the list on pipe-in 0x80) or the header packet and the segment and
    // extension images (pipe-ins 0x80 + k and 0x91 + k). Refused before anything is paused,
    // stopped, stored or sent: a stimulus that fails verification or that its format cannot
    // carry (its stimulus error, 512 for more than the 64 segments an image holds); an index
    // outside 0 .. nstimuli - 1 (VELMORA_ERR_INVALID_STIMULUS); a slot whose extension pipe lies
    // beyond the pipe-ins (Delvar stimulus 15: VELMORA_ERR_NOT_SUPPORTED).
    void setVcmd(const Vcmd& vcmd, int stimulus) override;
    // Hardware's count, and on the models that load images no more than the 64 segments an
    // image holds (the Orvane Plus, Skiv, Castra and Kelvo report 256).
    int mostStimulusSegments() const override;

    // ---- Device-level settings (hardware_opal_kelly_device.cpp) ----------------------------

    // The label of a slew choice on the Orvane Plus version 137 and the Lorimel; "??F" for
    // any other index or device. Static texts.
    const char16_t* getSlewLabel(int slew) override;
    // The slew choice of the whole device (the stimulus index is only checked): returns
    // VELMORA_ERR_INVALID_STIMULUS for an index outside 0 .. nstimuli - 1, then 1034 on every
    // model but the Orvane Plus; a choice outside 0 .. nslews - 1 throws
    // VELMORA_ERR_INVALID_CHOICE. Writes wire-in 0x01 bits 2-3 under the command lock.
    VELMORA_ERRNUM setSlew(int choice, int index) override;

    // ---- Stimulus and acquisition control -----------------------------------------------------
    //
    // The stimulus operations here are in hardware_opal_kelly_stimulus.cpp, the acquisition
    // operations in hardware_opal_kelly_acquisition.cpp.

    // Routes a stimulus to a destination (Lorimel): the steering entry becomes
    // (destination << 1) | enable and the entries of both stimuli go out, interleaved bit by
    // bit, as registers 2 and 3 of channel 0. A device without steering support:
    // VELMORA_ERR_NOT_SUPPORTED; an index outside 0 .. nstimuli - 1:
    // VELMORA_ERR_INVALID_STIMULUS; other steering models change nothing; a destination outside
    // 0 .. min(nchans, 63) (an entry carries six destination bits): VELMORA_ERR_INVALID_CHOICE,
    // the table unchanged.
    void steerStimulus(int stimulus, int destination, bool enable) override;
    // Starts an acquisition (hardware_opal_kelly_acquisition.cpp): ends a run still going (or joins
    // one that ended by itself), starts every stimulus with startStimulus (start as given,
    // continuous when the run or the stimuli are, multiplier 1), writes "acquire start" into the
    // device log, runs acquireThread on a new thread and returns once the run has started: with
    // start on trigger, once the trigger has made data flow. A stop made meanwhile ends the wait
    // and the call returns 0 with nothing acquired. Refused before anything changes: a multiplier
    // below 1 (VELMORA_ERR_INVALID_SAMPLE_PERIOD); an internal run going, or a call from the
    // device's notification thread (VELMORA_ERR_DEVICE_CONTENTION). Thrown after the stimuli
    // were started: another task holds the module (VELMORA_ERR_DEVICE_CONTENTION), or the run
    // failed before its data flowed (its error); either way every stimulus is stopped. A
    // failed start never leaves internalRun set. Codes of startStimulus pass through, no
    // thread started.
    // The filters are checked before anything changes, and again, then built, under
    // filterLoadMutex once the previous run has ended.
    VELMORA_ERRNUM startAcquire(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override EXCLUDES(filterLoadMutex);
    // softwareStimulusStatus (the models whose row sets it: Skiv, Delvar, Castra, Kelvo).
    bool hasSoftwareStimulusStatus() override;
    // softwareStimulusStartMask, which is cleared in the same step.
    int takeSoftwareStimulusStatus() override;
    // With start or continuous set: checks every index (VELMORA_ERR_INVALID_STIMULUS, a null
    // list with a positive count VELMORA_ERR_ARGUMENT_POINTER_NULL, nothing changed); with
    // start claims each stimulus for the channels that follow it (a refused claim releases
    // the claims made before it and passes VELMORA_ERR_DEVICE_CONTENTION on, nothing sent),
    // records the stimuli in softwareStimulusStartMask when the model needs it and no
    // acquisition runs, and queues the start packet (Skiv to Lorimel; Orvane and Orvane Plus
    // start their stimuli with the acquisition). Then every channel that follows a listed
    // stimulus is configured for the run. acquireThread.stimulusStart records start.
    // An internal start into a running continuous acquisition leaves the channels' run as it
    // is: each following channel copies the stimulus run into its internal queue from the
    // frame whose header reports the start (AcquisitionChannel::copyNextStimulusRun), armed
    // before the start packet goes out. On the models whose stream cannot report it (Orvane,
    // Orvane Plus, Nimbra) that start is refused with VELMORA_ERR_DEVICE_CONTENTION before
    // anything changes.
    // Holds filterLoadMutex from its check of the filters to the channels' configuration.
    void startStimulus(int* stimuli, int count, bool start, bool continuous,
                       int samplePeriodMultiplier, bool internalRun) override
        EXCLUDES(filterLoadMutex);
    // Only the models whose frame headers report a stimulus start (Skiv to Lorimel).
    bool startsStimuliInsideARun() override;
    // The refusals startAcquire makes before it changes anything, nothing changed: a multiplier
    // below 1, an internal run going or a call from the notification thread, a kept filter
    // kernel that does not fit the run's window.
    void checkAcquireStart(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                           bool continuousStimuli, bool internalRun) override;
    // acquisitionMultipliers(configuresStimuli); refuses, with filtersFit's code, a run of the
    // acquisition's multiplier that would give a channel a window its kept filter kernel does
    // not fit.
    std::vector<int> runMultipliers(int multiplier, bool configuresStimuli, const char* function);
    // The refusals startStimulus makes before it claims or sends anything (stimulusStartRefusals);
    // a stimulus another thread's start holds is found only by the start's claim.
    void checkStimulusStart(const int* stimuli, int count, bool start, bool continuous,
                            int samplePeriodMultiplier, bool internalRun) override;
    // For a start or continuous start of n listed stimuli: refuses a null list, an index outside
    // the device, an internal start into a run the stream cannot report, and a kept filter
    // kernel that does not fit a following channel's new window, with the codes above. Returns
    // whether the start goes into the running continuous acquisition as the library's own run.
    bool stimulusStartRefusals(const int* stimuli, int n, bool start, int multiplier,
                               bool internalRun);
    // Stops a stimulus on the device (a stop packet, or on Orvane and Orvane Plus trigger-in
    // 0x40 bit 2, which stops every stimulus); without continuous also ends the run of every
    // channel that follows it and releases the stimulus. An index outside 0 .. nstimuli - 1:
    // VELMORA_ERR_INVALID_STIMULUS, nothing sent. Also called on the acquisition thread at the
    // end of a run.
    void stopStimulus(int stimulus, bool continuous) override;
    // Ends the acquisition (hardware_opal_kelly_acquisition.cpp): asks a run that is going or
    // starting to stop, waits until its thread has ended (the thread drains the parser, sends
    // the stop commands and stops the stimuli), then stops every stimulus once more; with
    // nothing running it still joins a finished thread and stops every stimulus. Refused with
    // VELMORA_ERR_DEVICE_CONTENTION on the device's notification thread (it would wait for the
    // callback that called it).
    void stopAcquire() override;
    void endCallbacksForClose() override { stopRun(true); }
    // stopAcquire; with mayRefuse false (the destructor) no cycle check refuses it.
    void stopRun(bool mayRefuse);
    // From the handshake of a run to its end.
    bool isAcquiring() override;
    // The continuous flag of the last start.
    bool isContinuous() override;

    // ---- Device-level settings (hardware_opal_kelly_device.cpp) ----------------------------
    // The FPGA models have no telegraph outputs: both do nothing.
    void setTelegraphEnable(bool enable) override;
    void updateTelegraphs() override;

    // ---- Stimulus DAC words and zap (hardware_opal_kelly_stimulus.cpp) ----------------------

    // Writes one stimulus DAC word under the command lock: wire-in 0x00, then trigger-in 0x40
    // bit 0. The word holds a 6-bit index over a 10-bit code on the Skiv, Delvar, Nimbra,
    // Castra and Kelvo, a 2-bit index over a 12-bit code elsewhere; higher bits are cut off.
    void setDACValue(int dac, int code) override;

    // ---- Device layout (hardware_opal_kelly_device.cpp) ------------------------------------

    // Queues the two fixed initialisation packets (DAC pairs 80 80 02 and 80 80 03) on the
    // models of packet family A; the others have no such command and get nothing.
    void sendInitCommands() override;
    // Skiv, Delvar, Castra, Kelvo: writes the slot ids (three bits each, wire-ins 0x1B and 0x1C)
    // and the slot count - 1 (0x1C bits 13-15), on the Castra and Kelvo also the 32-channel
    // slot mode (0x05 bit 11), and latches them together. A Castra or Kelvo whose
    // channelsPerSlot is neither 32 nor 48 throws VELMORA_ERR_INTERNAL before anything is
    // written. No lock of its own (device initialisation).
    void configureSlots() override;
    // The hardware channel of a register write: the Orvane numbers its channels backwards;
    // 0x8000 and every other model pass unchanged.
    int mapChannelAddress(int channel) override;
    // The channel of a position of an acquisition row: reversed on the Orvane, interleaved
    // across the boards on the slot models, alternating halves in the first 64 positions on the
    // Lorimel, the position itself otherwise (also on a slot model without boards).
    int mapChannel(int position) override;
    // A zap pulse (hardware_opal_kelly_stimulus.cpp): zap enabled on the listed channels only,
    // then the pulse under the command lock (Orvane: wire-ins 0x02-0x04 and trigger-in 0x41
    // bit 1; the others: the duration on wire-in 0x04 and a zap packet). Nothing reaches the
    // Lorimel, which has no zap circuit, once its arguments pass. Refused before anything
    // changes: a device whose records describe no zap, the Lorimel excepted
    // (VELMORA_ERR_NOT_IMPLEMENTED, as for every device without zap); an amplitude outside
    // zap_value_min .. zap_value_max (on the Lorimel: not finite) or a duration that is
    // negative, not a number or beyond 65.535 s (on the Lorimel: negative or not finite)
    // (VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE); a null list with a positive count
    // (VELMORA_ERR_ARGUMENT_POINTER_NULL), a negative count (VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE)
    // or a listed channel outside 0 .. nchans - 1 (VELMORA_ERR_INVALID_CHANNEL).
    void doZap(double amplitude, double duration, int* channels, int channelCount) override;
    // The FPGA version word (wire-out 0x20); 0 without a wrapper. Try-locks the busy lock and
    // throws VELMORA_ERR_DEVICE_CONTENTION at once when an acquisition (or any other holder)
    // has it, so it never waits behind a run.
    int getHWVersion() override;
    // The wrapper's mark; confirming waits for the queued writes and throws
    // VELMORA_ERR_DEVICE_INIT_FAILED, after a location line, when a transfer failed since the
    // mark and the module no longer answers. Nothing to confirm without a wrapper.
    TransferMark transferMark() override;
    void confirmTransfers(const TransferMark& mark) override;
    // Empty stimulus objects, zero holding levels and every channel following stimulus 0, for
    // the current stimulus count (nstimuli + 1 channel sets, the last empty). Takes
    // stimulusChannelsMutex for the channel sets.
    void resizeStimulusTables();
    // Writes six test words through the loopback wire and reads them back (Orvane Plus,
    // Lorimel; false on the other models and without a wrapper). Every word is sent even after
    // a mismatch; true when all six came back.
    bool loopbackTest();

    // ---- Members ------------------------------------------------------------------------------

    // The object only reads the module's description.
    const bool probeOnly;
    // Whether the first frame's stimulus status is replaced by the software start mask (models
    // 3, 4, 6, 8); written by the property builder.
    bool softwareStimulusStatus = false;
    // The opened module; empty before openDevice and after a failed open.
    std::shared_ptr<okCUsbFrontPanelDebug> frontPanel;
    // Stimuli started ahead of an acquisition: bit i for stimulus index i, set by startStimulus
    // while no acquisition runs, taken (and cleared) by the frame decoder at the first frame of
    // the next one. Atomic: the two sides run on different threads and take no lock for it.
    std::atomic<std::int32_t> softwareStimulusStartMask{0};
    // Results of the last supply-rail measurement. A run builds its records aside and swaps
    // them in under monitorResultsMutex, which the reader takes too.
    vmu::Mutex monitorResultsMutex;
    std::vector<velmora_system_monitor_result> monitorResults GUARDED_BY(monitorResultsMutex);
    // Holding level of every stimulus, [stimulus]: set on the caller's thread, read by the
    // acquisition's threads as a stimulus starts and ends. Guarded by stimulusHoldsMutex, a leaf
    // lock (taken after a channel object's lock, never held across a transfer).
    vmu::Mutex stimulusHoldsMutex;
    std::vector<double> stimulusHolds GUARDED_BY(stimulusHoldsMutex);
    // Channel-board slot layout, written by the property builder: channels per board, the slot
    // ids (0-7) of the boards in channel order, and the slot of channels beyond them (-1: none).
    int channelsPerSlot = 0;
    std::vector<int> slotIds;
    int extraSlotId = 0;
    // Steering code of every stimulus, [stimulus].
    std::vector<std::int32_t> stimulusSteering;
    // The producer of the device's acquisitions, and the thread that runs it for the current or
    // last run (joined by stopAcquire, or by the next startAcquire). Declared last: the thread
    // object reads the members above.
    AcquireThread_OpalKelly acquireThread{this};
    boost::thread acquireThreadHandle;
};

} // namespace OrvanecAPI
