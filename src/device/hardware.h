// The device interface: one Hardware object stands behind every open device handle. Every
// export reaches its device through one of the virtual operations below; back ends derive from
// this class and replace what depends on how the device is reached.
//
// What a back end supplies
// - Must override (pure here): getAcquireError, startAcquire, stopAcquire, isAcquiring,
//   isContinuous, setTelegraphEnable, updateTelegraphs.
// - Overrides to reach its device (the defaults refuse with VELMORA_ERR_NOT_IMPLEMENTED, or
//   VELMORA_ERR_NOT_SUPPORTED for the holding level): the raw register writes (sendReg,
//   sendI2C, sendI2Cio, sendAmpReg), the user configurations, saveHardwareToFile, the system
//   monitor, the stimulus and utility outputs, doZap. A back end that can rebuild a device
//   from its saved state has its kind's entry in stateFileReaders (hardware_files.cpp).
// - May override, calling the base body where it extends it: setGain (the base body first),
//   the neutral bodies (startStimulus, stopStimulus, sendInitCommands, configureSlots,
//   setDebugOutput, setDACValue, DiagnosticsRunBoard, getHWVersion, the debug writes), the
//   software stimulus status, the channel and stream-position maps (mapChannelAddress,
//   mapChannel), getChannelCount, getI2DScale, the source and slew labels and the boost
//   enable operations.
// - Leaves alone: everything else is written once here for every back end (argument checks,
//   stored settings, channel operations on registers, calibration tables and files,
//   configuration files, diagnostics, the automatic procedures). A device pair replaces more:
//   it routes the channel operations by channel and runs some operations on both members.
// Only the order of the virtual operations is fixed; derived classes keep it.
//
// Threads
// - Caller's thread: every operation an export reaches, with no library lock held (the
//   enumeration lock is held while a device is opened, so the back end's constructor and what
//   it calls run under it).
// - A device pair's helper threads: the pair runs some operations of its two members at once,
//   one thread per member; each member's operation then runs on that thread.
// - Acquisition, parse and notification threads of a back end: on the FPGA models started by
//   startAcquire and ended by stopAcquire (the Kovo has no notification thread and its packet
//   parser runs while the device is open; the Tavik's transport thread too). The parse thread calls mapChannel, hasSoftwareStimulusStatus and
//   takeSoftwareStimulusStatus and reads stimulusChannels (under stimulusChannelsMutex) and
//   channels; the notification thread reads the callback members and acquireCallbackCount; the
//   FPGA acquisition thread stops the stimuli at the end of a run.
// - Register writes (sendReg and the other raw writes, and the slots bound to register change
//   signals: applyChannelOffsets, updateTelegraphs, applyBoostSettings) run on whichever
//   thread writes the register.
//
// Locks
// - Hardware owns eight locks, each declared with what it guards and where it stands in the
//   lock order (docs/architecture.md, "Lock order and waits"):
//   - stimulusChannelsMutex: the channel sets of the stimuli. setStimulusSelect and
//     enableChannel hold it while they change the sets, every reader holds it while it reads
//     them, and it is never held across a register write; taken before a channel object's
//     lock.
//   - filterLoadMutex: a software-filter load from its plan to its commit, and an FPGA start's
//     check and build of the channels' filters.
//   - calibrationMutex: the active scales and the stored calibration tables, across a whole
//     gain change or calibration switch (register writes included).
//   - activeOffsetsMutex: the ADC offsets and the offset-adjust modes and coefficients that the
//     acquisition threads read (a leaf).
//   - vcmdsMutex: the contents of the stored stimuli (a leaf but for a stimulus's own lock).
//   - gainsWithoutRegisterMutex: the gains of the channels without a gain register (a leaf).
//   - diagnosticsRunMutex: one diagnostics run at a time; diagnosticsMessagesMutex: the
//     messages the getters read (a leaf).
//   Which calls may run beside which (procedures, starts, rebuilds, a close) is decided in the
//   device's gate (gate(), device/device_gate.h), whose mutex is a leaf.
// - Access to the device is serialised by the back end's own locks, taken inside its
//   operations; no operation here is called with one of them held, except getAcquireError
//   (see there).
// - The callback members and acquireCallbackCount are atomics: the caller's thread writes them
//   while the notification thread reads them.
//
// Errors
// - A refused argument or request writes a location line (file, line and function, see
//   vmu::raise) and throws a VELMORA_ERRNUM; operations with a code result return
//   VELMORA_ERR_OK on success. The defaults here name "./hardware" with the fixed line of their
//   site; the refusals of the claims and rebuilds below (beginCallerStart, runTableRebuild) name
//   "hardware_claims".
// - Channel arguments run from 0 to nchans - 1; operations that allow it take 0x8000
//   (kAllChannels) for every channel; a channel outside throws VELMORA_ERR_INVALID_CHANNEL.
// - Errors of the back end's device and of the register writes pass through unchanged.
#pragma once

#include "acquisition/acquisition_channel.h"
#include "device/device_gate.h"
#include "device/hardware_tables.h"
#include "registers/registers.h"
#include "stimulus/stimulus.h"
#include "velmoraamp.h"
#include "vmu/lock.h"
#include "vmu/platform.h"
#include "vmu/text_reader.h"
#include "vmu/vmu.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace OrvanecAPI {

// Channel argument that addresses every channel.
inline constexpr int kAllChannels = 0x8000;

// Where a device's transfers stood when a call first reached it (see confirmTransfers): the
// back end's counts, and the calling thread's (vmu::thread_transfer_count).
struct TransferMark {
    std::uint64_t queued = 0;
    std::uint64_t failed = 0;
    std::uint64_t own = 0;
};

// The arguments of autoCompensate, carried into a worker thread of a device pair.
struct AutoCompArgs {
    double v_hold = 0.0;
    double t_hold = 0.0;
    double v_step = 0.0;
    double t_step = 0.0;
    bool use_leak = false;
    bool reserved = false; // not read: autoCompensate always receives false here
    bool use_cfast = false;
    bool use_cslow_a = false;
    bool use_cslow_b = false;
    bool use_cslow_c = false;
    bool use_cslow_d = false;
    bool update_artifact = false;
    double tuning = 0.0;
    int iterations = 0;
    int stimulus_index = 0;
};

class Hardware {
public:
    // Only back ends and the device pair construct the interface. Reads no device.
    explicit Hardware(int handle);

    // Destroys the members; calls no callback, reads no device and waits for nothing.
    virtual ~Hardware();

    Hardware(const Hardware&) = delete;
    Hardware& operator=(const Hardware&) = delete;

    // ---- State, calibration and configuration files -----------------------------------
    //
    // Called on the caller's thread: by the closing, opening and calibration-file exports, by
    // a back end's constructor and user-configuration change (under the enumeration lock while
    // a device is opened). No lock is taken; the caller runs no other operation on the device
    // meanwhile. Only saveHardwareToFile is a back end's (FPGA, Kovo); the others are written
    // once here (hardware_files.cpp).
    //
    // Calibration block, at the file's position, little-endian, no padding: a 16-bit version
    // 0, then for every user configuration u (0 .. user_config_count - 1, each shaped by
    // getUserConfig(u)) the ADC offsets (int32, [source][gain][high-pass setting][channel]),
    // the scales and the scale offsets (double, [gain][channel] each) and the stimulus DAC
    // offsets (double, [stimulus]), each table as the device holds it.

    // Writes the saved-state file of the device. Default: VELMORA_ERR_NOT_IMPLEMENTED.
    virtual VELMORA_ERRNUM saveHardwareToFile(const char* filename);
    // Writes the calibration block at the file's position in one write and returns
    // VELMORA_ERR_OK; changes nothing in memory. The block is copied from the tables under
    // calibrationMutex, so that a load or a procedure on another thread meanwhile leaves it
    // whole. An invalid handle or a failed write throws
    // VELMORA_ERR_FILE_DOES_NOT_EXIST; tables that do not have the shapes getUserConfig gives
    // throw VELMORA_ERR_INTERNAL.
    virtual VELMORA_ERRNUM saveCalibrationToFile(vmu::file_handle* file);
    // Reads the calibration block from the file's position (leaving it right after the block)
    // into the tables of every user configuration (replaced under calibrationMutex), then
    // switches the ADC offset and scale calibrations on (autoCalibrateEnable, autoScaleEnable,
    // each taking the lock itself). An invalid handle, another version, a block cut short or a
    // scale that is not a finite number throws VELMORA_ERR_BAD_FILE_FORMAT, and the tables and
    // switches stay as they were.
    virtual VELMORA_ERRNUM loadCalibrationFromFile(vmu::file_handle* file);
    // Refuses with VELMORA_ERR_BAD_FILE_FORMAT a calibration block that loadCalibrationFromFile
    // would refuse, or whose size is not calibrationBlockSize: `block` holds the block's bytes
    // and nothing after it. Changes nothing, so a file can be checked before the device it
    // will be read into is set up.
    void checkCalibrationBlock(std::string_view block);
    // Reads "velconfig.sys" in the working directory (readSystemConfig); always "Ok", also
    // when there is no such file.
    virtual std::string loadSystemConfig();
    // Opens and checks a custom amplifier configuration file, then parses its body. Returns
    // empty on success, else "Could not open amplifier config file.", "Not a valid
    // stimulus." or "The version of the stimulus is not compatible with this version of
    // VelmoraLab" (nothing changed then).
    virtual std::string loadCustomAmpConfig(const char* filename);
    // Applies the records of a custom configuration body that address this device; stops at
    // the first field it cannot read. Records with degenerate values (a feedback value or step
    // count not above 0, a range whose maximum is not above its minimum, numbers that are not
    // finite) are ignored. Always returns empty.
    virtual std::string parseCustomAmpConfig(vmu::TextCursor& in);
    // Reads min, max, units and option of one register record into the register member:
    // option "disable" (any case) makes it absent, otherwise range and units are set. False
    // when a field could not be read (the reading stops there).
    virtual bool parseCustomAmpConfigRegister(vmu::TextCursor& in,
                                              std::shared_ptr<IRegisterDouble>& reg);
    // Reads channel (-1: every channel), gain, enable, lpf, gain value and frequency of one
    // boost record and stores the setting; a channel outside the device drops the record.
    // False when a field could not be read (the reading stops there).
    virtual bool parseCustomAmpConfigBoost(vmu::TextCursor& in);

    // The records "rf <gain index> <feedback value> <label>" of a system configuration text:
    // each sets the feedback resistance and the label of a gain index below ngains. Records
    // with another tag (case-sensitive), an index outside, or a value not above 0 are ignored;
    // reading stops at the first field it cannot read. Fields are read as a formatted stream
    // reads them, numbers in the C locale.
    void readSystemConfig(std::string_view text);

    // Sizes the four per-user-configuration calibration tables from getUserConfig of every
    // user configuration (every entry 0; earlier entries are discarded) and makes entry
    // identity.userConfig active. Errors of getUserConfig pass through.
    void allocateCalibrationTables();
    // calibration.activate(identity.userConfig), with calibrationMutex and activeOffsetsMutex
    // held: the active copies change in one step for the threads that read them.
    void activateCalibration() EXCLUDES(calibrationMutex, activeOffsetsMutex);
    // Bytes of the calibration block of this device (from getUserConfig of every user
    // configuration).
    std::int64_t calibrationBlockSize();

    // Reads the body of a saved-state file of one back-end kind from the file's position (just
    // after the frame) and returns the device it describes, built for handle `handle`. A
    // device that cannot be opened comes back with initError set; a body it cannot read
    // throws.
    using StateFileReader = std::unique_ptr<Hardware> (*)(vmu::file_handle* file, int handle);
    // The back ends' readers by kind (kStateKindFpga, kStateKindKovo); an empty entry refuses
    // its kind with VELMORA_ERR_NOT_IMPLEMENTED. The list is filled in hardware_files.cpp;
    // tests put a stand-in there.
    static std::array<StateFileReader, 2>& stateFileReaders();
    // Opens a saved-state file, checks its frame and has the back end of its kind build the
    // device from the body, which must end at the end of the file. A file that cannot be
    // opened throws VELMORA_ERR_FILE_DOES_NOT_EXIST; a file shorter than the frame, with
    // another magic, an unknown kind or bytes after the body throws VELMORA_ERR_BAD_FILE_FORMAT.
    // Errors of the back end's reader pass through; no device is left behind by a throw.
    static std::unique_ptr<Hardware> loadHardwareFromFile(const char* filename, int handle);
    // Writes a saved-state file whole or not at all: the frame with `kind`, then the body that
    // writeBody writes at the file's position (the FPGA back end writes its frame itself). A
    // file that cannot be written throws VELMORA_ERR_FILE_DOES_NOT_EXIST and leaves an
    // earlier file of that name as it was; errors of writeBody pass through likewise.
    static void writeStateFile(const char* filename, std::uint16_t kind,
                               const std::function<void(vmu::file_handle*)>& writeBody);

    // ---- Argument checks --------------------------------------------------------------
    //
    // Any thread, no lock, no device access. Every channel operation calls checkChannel
    // before it changes anything.

    // Accepts 0 <= channel < nchans, and 0x8000 when all channels are allowed; otherwise
    // throws VELMORA_ERR_INVALID_CHANNEL. Changes nothing.
    virtual void checkChannel(int channel, bool allChannelsAllowed);
    // Half-open range of a channel argument: 0x8000 gives [0, nchans), n gives [n, n + 1).
    // Checks nothing; callers call checkChannel first.
    virtual void getChannelRange(int channel, int* first, int* end);

    // ---- User configurations ------------------------------------------------------------
    //
    // Caller's thread (calibrateAll and the pair's members included). A back end's
    // setUserConfig rebuilds the property records and the register table (Registers::build
    // takes the process-wide build lock) and makes the configuration's calibration entries
    // active; the FPGA back end refuses while an acquisition runs, the Kovo only checks its
    // link. FPGA, Kovo and the pair override them.

    // Default of the three: VELMORA_ERR_NOT_IMPLEMENTED.
    virtual VELMORA_ERRNUM getUserConfig(int userConfig, velmora_hw_props* props,
                                         velmora_hw_props_ex_01* propsEx01);
    virtual VELMORA_ERRNUM setUserConfig(int userConfig);
    virtual int getUserConfigCurrent();

    // ---- Callbacks and error state ------------------------------------------------------
    //
    // The setters run on the caller's thread and store atomically; the notification thread
    // reads the stored values at each notification, so a change takes effect at the next one.

    // Stored unchecked; a null function removes the callback.
    virtual void setErrorCallback(velmora_error_callback callback);
    virtual void setAcquireCallback(velmora_acquire_callback callback);
    // Stores the stimulus callback (velmora_stimulus_set_callback); a device pair also passes
    // it to its members, whose notification threads call it.
    virtual void setStimulusCallback(velmora_stimulus_callback callback);
    virtual void setAcquireCallbackCount(int samples);
    virtual int getAcquireCallbackCount();
    // Calls the error callback with (handle, code, message of the code) on the calling thread
    // and returns true; returns false when no callback is set.
    virtual bool notifyError(VELMORA_ERRNUM code);
    // The acquisition error of a channel (0, or the overflow code the back end or the channel
    // recorded). Every back end supplies it. Called by the channel object's read with the
    // channel's lock held: it must not take that lock.
    virtual VELMORA_ERRNUM getAcquireError(int channel) = 0;

    // ---- System monitor (default: VELMORA_ERR_NOT_IMPLEMENTED) ---------------------------
    //
    // Caller's thread. The FPGA back end takes its device lock and refuses with
    // VELMORA_ERR_DEVICE_CONTENTION while an acquisition holds the device; the Kovo takes no
    // lock and stores three zero counts.

    virtual VELMORA_ERRNUM SystemMonitorRun(int* resultCount, int* resultsPerController,
                                            int* resultsPerSlot);
    virtual VELMORA_ERRNUM SystemMonitorGet(int index, velmora_system_monitor_result* result);
    virtual VELMORA_ERRNUM SystemMonitorDynamicEnumerateGet(int index,
                                                            velmora_system_monitor_result* result);
    virtual VELMORA_ERRNUM SystemMonitorDynamicSet(int index);

    // ---- Diagnostics ----------------------------------------------------------------------
    //
    // Caller's thread. DiagnosticsRun runs the steps into lists of its own and then replaces
    // the lists the getters read (ending the life of every message handed out); the stimulus
    // step runs internal acquisitions, so the back end's acquisition threads run meanwhile.
    // Runs on one device follow one another; a getter on another thread sees the previous
    // run's messages or the new ones, never a list being built. Written once here
    // (hardware_diagnostics.cpp); the FPGA back end adds its board step, the pair runs both
    // members and routes the message indexes.

    // Writes both counts only when every step completed; a step's error leaves the run with
    // the messages added so far, which the getters then hand out. The pointers are not checked
    // (the exports do).
    virtual void DiagnosticsRun(int* passCount, int* failureCount);
    // A message of the last run, valid until the next run; an index outside the list leaves
    // *message as it was and reports nothing.
    virtual void DiagnosticsGetPass(int index, const char16_t** message);
    virtual void DiagnosticsGetFailure(int index, const char16_t** message);
    // Default: nothing.
    virtual void DiagnosticsRunCommon();
    // Default: nothing; the FPGA back end reports its supply rails.
    virtual void DiagnosticsRunBoard();
    // Plays every stimulus once with every channel following it and checks that each of
    // those channels delivers the stimulus's full sample count; afterwards every channel
    // follows the last stimulus. No export calls it.
    virtual void DiagnosticsRunStimuli();
    // One internal acquisition of stimulus `stimulus`: reads the full sample count of every
    // channel that follows it into results[channel] (grown to hold it). A channel that
    // delivers fewer samples throws VELMORA_ERR_INTERNAL; start and read errors pass through.
    // Once the acquisition has started it is stopped on every way out.
    void DiagnosticsAcquire(int stimulus, std::vector<std::vector<std::int16_t>>& results);

    // ---- Raw register writes ------------------------------------------------------------
    //
    // The transport primitives of the register endpoints (hwreg.h): called on whichever thread
    // writes a register (caller's thread, a pair's helper thread, an automatic procedure, on
    // some models the acquisition thread), never with stimulusChannelsMutex held. The back end
    // serialises them with its command lock and may be called while an acquisition runs.
    // Errors of the device pass through to the register's writer.

    // Default: return VELMORA_ERR_OK and do nothing.
    virtual VELMORA_ERRNUM debugWriteAmpReg(int a, int b, int c);
    virtual VELMORA_ERRNUM debugWriteHWReg(int a, int b, int c);
    virtual VELMORA_ERRNUM debugWriteI2CReg(int a, int b, int c);
    // The raw writes the register endpoints use. Default: VELMORA_ERR_NOT_IMPLEMENTED.
    virtual void sendAmpReg(int address, int value, const char16_t* label);
    virtual void sendReg(int channel, int address, int value, const char16_t* label);
    virtual void sendI2C(int channel, int address, int value, const char16_t* label);
    virtual void sendI2Cio(int channel, int address, int value, const char16_t* label);

    // ---- Channel settings ---------------------------------------------------------------
    //
    // Caller's thread through the channel exports, or a pair's helper thread. They check the
    // channel (VELMORA_ERR_INVALID_CHANNEL), then the value, and write registers; a register
    // write runs its change signal's listeners on the same thread. setStimulusSelect and
    // enableChannel hold stimulusChannelsMutex while they change the channel sets. Written once
    // here (hardware_channel.cpp); the Kovo back end replaces ChannelSetIclampOn and the boost
    // enable operations, the pair routes by channel. enableChannel takes 0x8000 for every
    // channel in turn.

    virtual VELMORA_ERRNUM ChannelSetGain(int channel, int gain);
    virtual VELMORA_ERRNUM ChannelSetGain1(int channel, int value);
    virtual VELMORA_ERRNUM ChannelSetGain2(int channel, int value);
    virtual VELMORA_ERRNUM ChannelGetGain(int channel, int* gain);
    virtual VELMORA_ERRNUM ChannelGetGain1(int channel, int* value);
    virtual VELMORA_ERRNUM ChannelGetGain2(int channel, int* value);
    virtual VELMORA_ERRNUM ChannelSetSource(int channel, int source);
    virtual VELMORA_ERRNUM ChannelGetSource(int channel, int* source);
    virtual VELMORA_ERRNUM ChannelSetStimulus(int channel, int stimulus);
    virtual VELMORA_ERRNUM ChannelGetStimulus(int channel, int* stimulus);
    virtual VELMORA_ERRNUM ChannelSetIClampEnable(int channel, bool enable);
    virtual VELMORA_ERRNUM ChannelGetIClampEnable(int channel, bool* enable);
    virtual VELMORA_ERRNUM ChannelSetVcmdEnable(int channel, bool enable);
    virtual VELMORA_ERRNUM ChannelGetVcmdEnable(int channel, bool* enable);
    virtual VELMORA_ERRNUM ChannelSetRs100Enable(int channel, bool enable);
    virtual VELMORA_ERRNUM ChannelGetRs100Enable(int channel, bool* enable);
    virtual VELMORA_ERRNUM ChannelSetIclampOn(int channel, bool on);
    virtual VELMORA_ERRNUM ChannelGetIclampOn(int channel, bool* on);
    virtual VELMORA_ERRNUM ChannelSetBoostEnable(int channel, bool enable);
    virtual VELMORA_ERRNUM ChannelGetBoostEnable(int channel, bool* enable);
    virtual VELMORA_ERRNUM ChannelGetBoostEnableSupported(bool* supported);
    virtual VELMORA_ERRNUM ChannelSetBessel(int channel, int value);
    virtual VELMORA_ERRNUM ChannelGetBessel(int channel, int* value);
    virtual VELMORA_ERRNUM ChannelSetHPF(int channel, int value);
    virtual VELMORA_ERRNUM ChannelGetHPF(int channel, int* value);
    virtual VELMORA_ERRNUM ChannelSetReg(VELMORA_REGISTER reg, int channel, double value,
                                         bool percent);
    virtual VELMORA_ERRNUM ChannelGetReg(VELMORA_REGISTER reg, int channel, double* value,
                                         bool percent);
    virtual VELMORA_ERRNUM ChannelSetRegEnable(VELMORA_REGISTER reg, int channel, bool enable);
    virtual VELMORA_ERRNUM ChannelGetRegEnable(VELMORA_REGISTER reg, int channel, bool* enable);
    virtual VELMORA_ERRNUM ChannelSetDigitalLeak(int channel, double value);
    virtual VELMORA_ERRNUM ChannelGetDigitalLeak(int channel, double* value);
    virtual VELMORA_ERRNUM ChannelSetDigitalLeakEnable(int channel, bool enable);
    virtual VELMORA_ERRNUM ChannelGetDigitalLeakEnable(int channel, bool* enable);
    virtual double getLeakLimit(int channel);
    virtual double getJP(int channel);
    virtual void setJP(int channel, double value);
    virtual double getLeak(int channel);
    virtual void setLeak(int channel, double value);
    virtual VELMORA_ERRNUM GetRegProps(VELMORA_REGISTER reg, velmora_reg_props* props);
    virtual void enableChannel(int channel, bool enable);

    // ---- Acquisition settings -------------------------------------------------------------
    //
    // Caller's thread, also while an acquisition runs: the channel objects guard what they
    // share with the acquisition threads with their own lock.

    // Queue limit of every channel object; applies to samples pushed afterwards. Unchecked.
    virtual void setAcquireBufferSize(unsigned samplesPerChannel);
    // Auto-zero of one channel or all, each followed by one applyChannelOffsets for it (on a
    // disable the channel object re-applies the offset itself).
    // Invalid channel: VELMORA_ERR_INVALID_CHANNEL; enable with a window below 1:
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE from the channel object (channels before it keep
    // their new setting).
    virtual void enableAutoZero(int channel, bool enable, int windowSize);

    // ---- Automatic procedures -----------------------------------------------------------
    //
    // Written once here for every back end (src/auto_compensation); the pair runs several of
    // them on both members at once (autoArtifactUpdate runs B on the calling thread). A
    // measuring procedure refuses a stimulus outside 0 .. nstimuli - 1 with
    // VELMORA_ERR_INVALID_STIMULUS before anything changes, refuses a measurement that gives
    // no finite result (sweeps that do not differ, a sweep too short) with VELMORA_ERR_INTERNAL
    // without writing it, and on any failure puts back the stimulus it borrowed and every
    // register and channel setting it changed. They run on the calling
    // thread, play stimuli and run internal acquisitions (the back end's acquisition threads
    // run meanwhile) and refuse with VELMORA_ERR_DEVICE_CONTENTION, before anything changes,
    // another procedure running on the device (claimProcedureSlot) and a caller's acquisition
    // they cannot join (one that is not continuous, or a device that cannot start a stimulus
    // inside a run). applyChannelOffsets is also the slot of the offset-related register changes and of
    // the channel objects' run starts: it runs on the writing thread or an acquisition thread.
    //
    // Calibration switches. The per-user-configuration tables (calibration) hold what the
    // procedures measured; the active copies are what the channels use. A switch loads the
    // current user configuration's entry into its active copy or clears it, and never changes
    // the stored tables; the back ends switch again with the stored flags at every change of
    // user configuration. A switch on a device whose tables have no entry for the current user
    // configuration throws VELMORA_ERR_INTERNAL and changes nothing.
    //
    // Table addressing: the ADC offset of channel c is the active entry at [source][gain]
    // [high-pass setting][c] of the channel's present settings (getSource, getGain, and the hpf
    // register on devices that report supports_hpf, 0 elsewhere).

    // Calibrates every user configuration in turn, then selects the one that was current.
    // On failure the current user configuration and the enable flags are restored before
    // the error leaves.
    virtual VELMORA_ERRNUM calibrateAll();
    // autoCalibrateADC, then (devices reporting supports_icmd) autoOffsetIcmd, both with the
    // arguments; a failure of the first ends it.
    virtual void autoCalibrate(bool enable, int stimulus);
    // autoCalibrateApply, then autoOffsetIcmdEnable, both with the argument.
    virtual void autoCalibrateEnable(bool enable);
    // The flag the last autoCalibrateApply stored.
    virtual bool autoCalibrateEnableGet();
    // Disabled (and always on an Orvane Plus of version 140 reporting supports_icmd):
    // autoCalibrateApply(false), nothing measured. Enabled: measures the ADC offset of the
    // stimulus's channels at 0 V for every source, gain and high-pass setting the model's plan
    // names, into the current user configuration's table, then autoCalibrateApply(true). A
    // channel whose sweep reaches either end of the converter's range (a railed input, an empty
    // board slot) throws VELMORA_ERR_INTERNAL, and the table is then as before the call.
    virtual void autoCalibrateADC(bool enable, int stimulus);
    // Stores the flag; the active ADC offsets := the current user configuration's stored
    // table (enable) or zeros of its shape; every channel's offset-adjust coefficient := 0
    // (nchans of them); then applyChannelOffsets for every channel; all of it with
    // calibrationMutex held.
    virtual void autoCalibrateApply(bool enable) EXCLUDES(calibrationMutex);
    // Writes the offset each channel subtracts from its samples (0x8000: every channel): the
    // active ADC offset of its present settings (0 for settings without an entry), plus, in
    // offset-adjust modes 2 and 3, getLeak x coefficient x getJP, truncated toward zero into
    // the int range. Nothing before the register table is built; a channel without a channel
    // object is left alone (the slot never fails a register write). Called with a channel
    // object's lock held: takes only activeOffsetsMutex, and no channel lock.
    virtual void applyChannelOffsets(int channel);
    // The active ADC offset entry of a channel's present settings, as stored (a signed count).
    // A channel outside the device: VELMORA_ERR_INVALID_CHANNEL; a null pointer:
    // VELMORA_ERR_RETURN_POINTER_NULL; settings without an entry: VELMORA_ERR_INVALID_CHOICE.
    virtual void autoCalibrateGet(int channel, unsigned* value);
    // Stores the value at that entry, with the same refusals; the channel's offset follows at
    // its next applyChannelOffsets. The stored tables keep their value.
    virtual void autoCalibrateSet(int channel, int value);
    // Default: nothing.
    virtual void autoCalibrateHook(bool enable, int stimulus);
    // Disabled: autoScaleEnable(false). Enabled: measures the scale of every gain above 101
    // MOhm through the model input (nominal scales for the others; autoScaleGain on the
    // Lorimel) into the current user configuration's tables, then autoScaleEnable(true).
    virtual void autoScale(bool enable, int stimulus);
    // The Lorimel's measurement, through the loopback input at every gain. Refused with
    // VELMORA_ERR_DEVICE_CONTENTION during any acquisition, before anything changes.
    virtual void autoScaleGain(bool enable, int gain);
    // Stores the flag; the active scales and scale offsets := the current user
    // configuration's stored tables (enable), or the nominal scale of each gain (factor x 5 /
    // 32768 / feedback resistance, the factor 16, 8, 4 or 2 for 12 to 15 bits per sample, else
    // 1; 0 for a gain without a positive resistance) and zero offsets; then, once the register
    // table is built, setGainLocked(c, getGain(c), true) for every channel; all of it with
    // calibrationMutex held, so no gain set on another thread comes between.
    virtual void autoScaleEnable(bool enable) EXCLUDES(calibrationMutex);
    // The flag the last autoScaleEnable stored.
    virtual bool autoScaleEnableGet();
    // Nulls the pipette offset of the channels following the stimulus (nothing on the Lorimel;
    // no JP register: VELMORA_ERR_NOT_SUPPORTED; a step (0: 40 mV) that the JP registers do not
    // reach or that the device cannot play as a command step of as many millivolts:
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, before anything changes): JP where the currents at 0
    // and at the step cross zero, then three autoCompensate rounds without options. A failure
    // part-way, in those rounds too, puts back the JP settings, the leak switch, the offset
    // coefficients and the stimulus.
    virtual void autoOffset(double pipetteOffsetStep, int stimulus);
    // On the Kovo: autoOffsetIcmdDigital with the arguments. Elsewhere a device without the
    // command-current trim register (icmd_adj) or not reporting supports_icmd refuses with
    // 1032, then a stimulus outside 0 .. nstimuli - 1 with VELMORA_ERR_INVALID_STIMULUS, both
    // before anything changes. Disabled (and always on the Castra): the trim of every channel
    // following the stimulus := 0.0. Enabled: sets each channel's trim where its signal at
    // zero command crosses zero.
    virtual void autoOffsetIcmd(bool enable, int stimulus);
    // Default: nothing.
    virtual void autoOffsetIcmdEnable(bool enable);
    // The Kovo's command-current offset. A stimulus outside 0 .. nstimuli - 1 is refused with
    // VELMORA_ERR_INVALID_STIMULUS; otherwise the stimulus's active DAC offset := 0.0 first.
    // Disabled: autoOffsetIcmdApply(false). Without supports_icmd: nothing more. A device
    // other than the Kovo without the trim register: 1033. Enabled: measures the offset in DAC
    // codes into the current user configuration's row, then autoOffsetIcmdApply(true).
    virtual void autoOffsetIcmdDigital(bool enable, int stimulus);
    // The active stimulus DAC offsets := the current user configuration's stored row (enable
    // and supports_icmd), or zeros of its shape. On the Kovo the stimulus DAC reference
    // (amplifier register 64, "Stimulus DAC Reference") is written first: 2048 plus stimulus
    // 0's offset truncated toward zero, or 2048 when not applied; an offset that gives no int
    // code is refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE. A failed write changes nothing.
    // stimulusDacOffsetsEnabled records the argument, so a change of user configuration keeps
    // disabled offsets disabled.
    virtual void autoOffsetIcmdApply(bool enable);
    // Stores the mode of a channel or of all, re-applying each channel's offsets in turn.
    virtual void autoCompOffsetAdjustModeSet(int channel, int mode);
    virtual int autoCompOffsetAdjustModeGet(int channel);
    // Sets the leak, the selected capacitance registers (CFast, CSlowA-D in that order; options
    // whose register the model lacks are dropped), in offset-adjust modes 1 and 3 the pipette
    // offset and in modes 2 and 3 the offset-adjust coefficient of every channel following the
    // stimulus, from `iterations` averaged (hold, step) pairs: a base sweep with all of them at
    // zero, a leak sweep at a first estimate, one sweep per register at full scale, then the
    // optimiser (comp_optimiser.h); updateArtifact also captures the artifact from the
    // predicted residual. The stimulus and its holding level are put back on every way out.
    // Refused before anything changes: a stimulus outside the device
    // (VELMORA_ERR_INVALID_STIMULUS); levels, durations or tuning that are not finite, a zero
    // step, durations not above 0, fewer than one iteration or a step shorter than the
    // optimiser's windows (VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE). A failure on the way (a sweep's
    // code, VELMORA_ERR_INTERNAL for a result that is not a finite number) puts back every
    // register, coefficient and subtraction switch the run changed before it is thrown.
    virtual void autoCompensate(double vHold, double tHold, double vStep, double tStep,
                                bool useLeak, bool reserved, bool useCfast, bool useCslowA,
                                bool useCslowB, bool useCslowC, bool useCslowD, bool updateArtifact,
                                double tuning, int iterations, int stimulus);
    // Unpacks the record into the first form; the second flag is always passed as false.
    virtual void autoCompensate(const AutoCompArgs& args);
    virtual VELMORA_ERRNUM autoArtifactDecayStart(double timeFraction);
    // Measures the artifact template of every channel following the stimulus from `iterations`
    // sweeps of ten (hold, pulse) pairs and switches subtraction on (autoArtifactUpdateHelper);
    // the stimulus comes back and its ownership is released on every way out. Refused before
    // the device is touched: a stimulus outside the device (VELMORA_ERR_INVALID_STIMULUS),
    // values that are not finite, durations not above 0, fewer than one iteration, a pulse of
    // fewer than 4 samples (VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE). A zero step runs the sweeps,
    // then throws VELMORA_ERR_INVALID_STIMULUS with every template as it was.
    virtual VELMORA_ERRNUM autoArtifactUpdate(double holdingLevel, double holdingTime,
                                              double stepLevel, double stepTime, int iterations,
                                              int stimulus);
    // What autoArtifactUpdate with the same arguments refuses before the device is touched,
    // thrown as it throws it; changes nothing. A pair asks both members before either captures.
    void checkAutoArtifactUpdate(double holdingLevel, double holdingTime, double stepLevel,
                                 double stepTime, int iterations, int stimulus);
    // Switches subtraction of the channels following the stimulus (a stimulus outside the
    // device: VELMORA_ERR_INVALID_STIMULUS). The four below reach the channel object
    // (getQueue: VELMORA_ERR_INVALID_CHANNEL outside the device); autoArtifactSet refuses values
    // that are not finite (VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) or that the channel's scale would
    // turn into infinities (VELMORA_ERR_INTERNAL), with the template unchanged.
    virtual void autoArtifactEnable(bool enable, int stimulus);
    virtual double autoArtifactGetCapacitance(int channel);
    virtual int autoArtifactGetSize(int channel);
    virtual void autoArtifactGet(int channel, double* artifact, int maximumSize, int* actualSize);
    virtual void autoArtifactSet(int channel, const double* artifact, int size);
    // Turns averaged pulse responses ([channel][sample], at least pulseSamples per channel of
    // the stimulus) into the templates of the stimulus's channels and switches their
    // subtraction on: the steady current of the pulse's last quarter is removed (ramped in over
    // the first five samples), the template is tapered to zero from artifactDecayStart of the
    // pulse on and scaled to one volt of step. Every template is built before the first is
    // swapped in under its channel's lock; a zero vStep (VELMORA_ERR_INVALID_STIMULUS) or a
    // value that is not finite (VELMORA_ERR_INTERNAL) changes no channel.
    void autoArtifactUpdateHelper(std::vector<std::vector<double>>* responses, int pulseSamples,
                                  double vStep, int stimulus);
    // Installs, on every channel following the stimulus, the software filter that turns its
    // step response at its gain into that at gain index 0 (frequencyBoostKernel), measuring both
    // with ten 50 mV steps of 0.1 s; the gains come back. Nothing calls it (its export refuses).
    // A stimulus outside the device: VELMORA_ERR_INVALID_STIMULUS; fewer than 50 samples per
    // step or a kernel that is not finite: VELMORA_ERR_INTERNAL, with no filter installed and
    // the gains put back.
    virtual void autoFrequencyBoostFilter(int filterWidth, int stimulus);

    // ---- Stimulus and utility outputs ---------------------------------------------------
    //
    // Caller's thread (a pair runs setVcmd, setStimulusHold and setUtilityDAC on both members
    // at once). The back ends load and play stimuli under their command lock; stimulus
    // ownership has its own lock inside Vcmd.

    // Defaults: VELMORA_ERR_NOT_IMPLEMENTED, or VELMORA_ERR_NOT_SUPPORTED for the holding
    // level.
    virtual void setUtilityDAC(double value, int index);
    virtual void setTriggerOut(int index);
    virtual void setStimulusHold(double value, int stimulus);
    virtual double getStimulusHold(int stimulus);
    // A holding level inside the stimulus range the description reports (false for a value
    // that is not a number): what the interface and a pair check before a hold is set.
    bool holdInRange(double value) const;
    virtual void setVcmd(const Vcmd& vcmd, int stimulus);
    // The most segments setVcmd loads: max_stimulus_segments of hwProps, and no more than a
    // Vcmd holds; a back end whose stimulus format carries fewer returns those. Any thread;
    // reads hwProps only, throws nothing. The procedures size their test stimuli by it, so that
    // one the device cannot load is refused before anything is sent.
    virtual int mostStimulusSegments() const;
    // The stimulus object of an index; unchecked, callers pass 0 to nstimuli - 1. For its
    // ownership state (locked inside Vcmd) and internal-run flag (atomic): its segments and
    // counts change under vcmdsMutex, so a thread reads them through copyVcmd.
    virtual Vcmd* getVcmd(int stimulus);
    // `into` takes the segments, counts, device and internal-run flag of stored stimulus
    // `stimulus` (its ownership state stays its own), under vcmdsMutex; index unchecked. Any
    // thread, also with a channel object's lock held. A pair copies its first member's.
    virtual void copyVcmd(int stimulus, Vcmd& into) EXCLUDES(vcmdsMutex);
    // Replaces stored stimulus `stimulus` by `vcmd` as assignment does (its ownership state
    // stays), under vcmdsMutex; index unchecked. The back ends' setVcmd store through it.
    void storeVcmd(int stimulus, const Vcmd& vcmd) EXCLUDES(vcmdsMutex);
    virtual const char16_t* getSlewLabel(int slew);
    virtual VELMORA_ERRNUM setSlew(int choice, int index);
    // Largest sample count of the stimuli in use: on Delvar the stimuli the channels select,
    // elsewhere stimulus 0.
    virtual std::uint64_t getMaxSampleCount(double samplePeriod);
    // Samples of one stimulus over all its iterations and repeats; index unchecked.
    virtual std::uint64_t getStimulusSampleCount(int stimulus, double samplePeriod);
    virtual void steerStimulus(int stimulus, int destination, bool enable);
    virtual void stimulusStreamInitialize(const std::int16_t* samples, int size);
    virtual void stimulusStreamWrite(const std::int16_t* samples, int size);
    virtual void stimulusStreamEnd();
    // Stored unchecked.
    virtual void setTriggerInMode(bool activeHigh, double debounceDelay);

    // ---- Acquisition control --------------------------------------------------------------
    //
    // Caller's thread (the exports, diagnostics and the automatic procedures). startAcquire
    // starts the back end's acquisition threads (those of a run: see Threads above) and returns
    // once the run has started (or throws the start error); stopAcquire returns when they have ended.
    // The parse thread calls hasSoftwareStimulusStatus and takeSoftwareStimulusStatus at the
    // first frame; the FPGA acquisition thread calls stopStimulus at the end of a run.

    // The channel multiplier each channel gets from a start that configures the channels
    // following the count stimuli with stimulusMultiplier (a count of 0: none): that multiplier
    // for those, 0 (the channel's own) for the others.
    std::vector<int> startMultipliers(const int* stimuli, int count, int stimulusMultiplier)
        EXCLUDES(stimulusChannelsMutex);
    // Every stimulus index of the device, 0 .. nstimuli - 1.
    std::vector<int> allStimuli() const;
    // The channel multipliers of an acquisition start's run: when its stimuli configure the
    // channels (configuresStimuli), those that follow a stimulus get 1; the others keep their
    // own (0).
    std::vector<int> acquisitionMultipliers(bool configuresStimuli) EXCLUDES(stimulusChannelsMutex);
    // Whether a start would be refused for its filter windows: VELMORA_ERR_OK, or
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE when a channel's window (downsampleFactor x
    // deviceMultiplier x its entry of multipliers, startMultipliers; an entry of 0 is the
    // channel's own multiplier) does not fit an int, when the kernels every channel would then
    // apply pass SoftwareFilter::kMaxDeviceTaps in all, or when a channel's kept kernel (or the
    // identity) does not spread over its window. Without everyChannel only the channels with
    // an entry other than 0 are asked about their window and kernel; the others count in the
    // sum with their own multipliers. Builds no kernel and changes nothing: the starts ask
    // before anything starts or changes, so that a start refused for it leaves the device as it
    // was and holds nothing more. A start that builds what it checked holds filterLoadMutex
    // from the check to the build.
    VELMORA_ERRNUM filtersFit(int deviceMultiplier, const std::vector<int>& multipliers,
                              bool everyChannel);

    // internalRun marks the library's own acquisitions: their samples go to the internal
    // queues and no stimulus notification reaches the caller.
    virtual VELMORA_ERRNUM startAcquire(int samplePeriodMultiplier, bool continuous,
                                        bool startStimuli, bool continuousStimuli,
                                        bool startOnTrigger, bool internalRun) = 0;
    virtual bool hasSoftwareStimulusStatus();
    virtual int takeSoftwareStimulusStatus();
    virtual void startStimulus(int* stimuli, int count, bool start, bool continuous,
                               int samplePeriodMultiplier, bool internalRun);
    virtual void stopStimulus(int stimulus, bool continuous);
    virtual void stopAcquire() = 0;
    // A close made from a callback, before the device goes: ends every thread of the device
    // that runs callbacks (which its destruction would join), marked as a stop from a callback
    // is (RunWaitMark), so that a cycle of waits refuses a call instead of hanging. Nothing on
    // a device whose callbacks run on no thread of its own.
    virtual void endCallbacksForClose() {}
    virtual bool isAcquiring() = 0;
    virtual bool isContinuous() = 0;
    // Whether a stimulus started during a running acquisition begins at a sample the library can
    // find in the stream (the automatic procedures' sweeps need it); true unless a back end says
    // otherwise.
    virtual bool startsStimuliInsideARun() { return true; }
    // What startAcquire and startStimulus with the same arguments would refuse before they
    // change anything (argument ranges, a kept filter kernel that does not fit, a run the start
    // may not touch), thrown as they throw it; nothing changes and nothing is sent. A pair asks
    // both members before it starts either. The caller's start claim (beginCallerStart) is not
    // taken here. The neutral bodies find nothing to refuse.
    virtual void checkAcquireStart(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                                   bool continuousStimuli, bool internalRun);
    virtual void checkStimulusStart(const int* stimuli, int count, bool start, bool continuous,
                                    int samplePeriodMultiplier, bool internalRun);

    // ---- Claims of the automatic procedures and of the caller's starts ----------------------
    //
    // Any thread; each is decided in the device's gate (device/device_gate.h), under its
    // mutex, in a few instructions.
    //
    // One automatic procedure runs on a device at a time. A procedure claims the device's
    // procedure slot at its entry, before it changes any setting, and holds it to its end, so
    // that the stimulus it borrows, its holding level and the registers it saves are changed by
    // no other procedure meanwhile. A procedure called by another (the refining rounds of the
    // offset nulling, the calibrations of calibrateAll) runs inside its caller's claim. The
    // calibration switches of the interface claim the slot too, for their few microseconds:
    // they wait for each other, and a procedure waits for a switch; a procedure refuses both.
    //
    // A sweep decides whether it joins the caller's running acquisition or starts its own, and
    // claims the device's acquisition starts, in one step. While it holds that claim a caller's
    // start is refused with VELMORA_ERR_DEVICE_CONTENTION before the back end does anything, and
    // while a caller's start is under way no sweep takes the claim: no start ends the other's run.

    // The device's gate: its slot's in the handle table, or one of its own outside the table.
    DeviceGate& gate() const { return *gate_; }
    // For the handle table, as the device enters a slot (no procedure or start runs yet).
    void attachGate(DeviceGate* gate) { gate_ = gate != nullptr ? gate : ownGate_.get(); }

    // Takes the procedure slot for the calling thread (DeviceGate::claimProcedureSlot): waits
    // for another thread's switch, false for another thread's procedure. A thread that already
    // holds it gets true and *outermost false, and must not release it.
    bool claimProcedureSlot(SlotClaim kind, bool* outermost) {
        return gate_->claimProcedureSlot(kind, outermost);
    }
    void releaseProcedureSlot() { gate_->releaseProcedureSlot(); }

    // What the device's running acquisition is to the sweeps of the procedure that holds the
    // procedure slot (DeviceGate::runForSweeps, the one statement of that rule).
    using RunForSweeps = DeviceGate::RunForSweeps;
    RunForSweeps runForSweeps() { return gate_->runForSweeps(*this); }
    // What claimSweepStart decided.
    using SweepStart = DeviceGate::SweepStart;
    // Asks runForSweeps and, unless it refuses, takes the claim, in one step. Refused (nothing
    // taken) while a caller's start is under way or a sweep holds the claim, and for a run the
    // sweeps cannot join; a run they can join is joined.
    SweepStart claimSweepStart() { return gate_->claimSweepStart(*this); }
    void releaseSweepStart() { gate_->releaseSweepStart(); }
    // For the procedure that holds the procedure slot: its sweeps only run as acquisitions of
    // their own (a measurement a caller's run would falsify).
    void setSweepsOwnRunOnly(bool on) { gate_->setSweepsOwnRunOnly(on); }
    // Called by a back end's startAcquire for a caller's start (internalRun false), before it
    // changes anything: refused with VELMORA_ERR_DEVICE_CONTENTION while a sweep holds its claim;
    // otherwise the start counts as under way until endCallerStart.
    void beginCallerStart();
    void endCallerStart() { gate_->endCallerStart(); }

    // ---- Software filter ------------------------------------------------------------------
    //
    // Caller's thread, also during an acquisition: each channel object guards its filter with
    // its own lock, and filterLoadMutex keeps the device's loads from interleaving with each
    // other and with a start's check and build of the channels' filters. A channel
    // outside the device: VELMORA_ERR_INVALID_CHANNEL (location line naming "hardware").
    // swFilterEnable and swFilterSet work out the load of every addressed channel before they
    // make any: a kernel a channel's filter refuses is VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE from
    // that channel object, and during a run kernels that would pass
    // SoftwareFilter::kMaxDeviceTaps in all (with the other channels' kernels) are
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE naming "hardware"; no channel changes then. Between
    // acquisitions such kernels are kept unbuilt, as kernels that do not spread over the last
    // run's window are: the next start decides. swFilterAutoDownsample only sets the flag the
    // later loads and starts spread by. Written once here.

    virtual void swFilterEnable(bool enable, int channel);
    virtual void swFilterSet(std::vector<double> kernel, int channel);
    virtual void swFilterAutoDownsample(bool enable, int channel);
    // What swFilterEnable and swFilterSet with the same arguments would refuse before they
    // change anything (the channel, a channel's filter, the bound on the taps), thrown as they
    // throw it; the same steps, stopped before any kernel is built or loaded. A pair asks both
    // members before it loads either.
    virtual void checkSwFilterEnable(bool enable, int channel);
    virtual void checkSwFilterSet(const std::shared_ptr<const std::vector<double>>& kernel,
                                  int channel);

    // Held by the device's filter loads from their plan to their commit (swFilterEnable,
    // swFilterSet), and by a start from its check of the filters (filtersFit) to its last
    // build of a channel's kernel for the run's window, so that no load comes between a check
    // and what it decided: a load is then checked against the windows the start built, or the
    // start against the kernels the load made. Under it a load takes only the channels' filter
    // locks, a start what its build and its stimuli need (never the run control lock); it is
    // never taken while a channel's lock is held, nor held while a start waits for a run's
    // threads.
    vmu::Mutex filterLoadMutex ACQUIRED_BEFORE(AcquisitionChannel::lock, stimulusChannelsMutex);

    // For tests: called on the thread of a filter load that finds filterLoadMutex taken, just
    // before it waits for it; and on the thread of a start between its check of the filters
    // and its build, with filterLoadMutex held (the FPGA back end). Set while no load or start
    // runs.
    std::function<void()> filterLoadWaitHook;
    std::function<void()> filterBuildHook;

protected:
    // The loads of channels first .. end - 1, one per channel in order: planned, counted against
    // SoftwareFilter::kMaxDeviceTaps, then, with make, built and made (see above); line and
    // function name the bound's refusal. Without make nothing is built or changed.
    void loadFilters(int first, int end, std::vector<FilterLoad>& loads, unsigned line,
                     const char* function, bool make) EXCLUDES(filterLoadMutex);
    // Takes filterLoadMutex (after filterLoadWaitHook when it must wait).
    void lockFilterLoads() ACQUIRE(filterLoadMutex);

private:
    // swFilterEnable and swFilterSet (make) and their checks (not make) in one.
    void enableFilters(bool enable, int channel, bool make);
    void setFilters(const std::shared_ptr<const std::vector<double>>& taps, int channel, bool make);

public:
    // ---- Samples ----------------------------------------------------------------------------
    //
    // Caller's thread while the acquisition threads fill the queues: the counts are
    // snapshots, and read waits for samples under the channel's lock (its errors pass
    // through). The pair routes by channel.

    // Samples waiting in a channel's queue; for 0x8000 the smallest count over all channels.
    virtual unsigned getSamplesAvailable(int channel);
    // Physical units per ADC count of a channel.
    virtual double getI2DScale(int channel);
    // The channel's clip flag, cleared by the read.
    virtual bool readClipDetect(int channel);
    // The channel object's read from the caller's queue (AcquisitionChannel::read). A
    // negative count is refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before the channel is
    // touched.
    virtual unsigned read(int channel, std::int16_t* samples, std::int64_t requested,
                          std::uint64_t* firstSample, bool* lastSample);
    virtual unsigned read(int channel, double* samples, std::int64_t requested,
                          std::uint64_t* firstSample, bool* lastSample);
    virtual unsigned read(int channel, float* samples, std::int64_t requested,
                          std::uint64_t* firstSample, bool* lastSample);

    // ---- Channel helpers --------------------------------------------------------------------
    //
    // Called by the channel settings, the user-configuration changes and the automatic
    // procedures, on their thread. setStimulusSelect holds stimulusChannelsMutex while it
    // changes the sets. Written once here. setGain takes calibrationMutex (a wait for it calls
    // calibrationWaitHook first) and runs setGainLocked, which writes the gain
    // (writeRegisters) and installs the active scale of that gain; a caller that holds the lock
    // already (autoScaleEnable) calls setGainLocked. A back end that adds to a gain setting
    // replaces setGainLocked and calls the base body first.

    virtual void setSource(int channel, int source);
    virtual int getSource(int channel);
    virtual int getGain(int channel);
    virtual void setGain(int channel, int gain, bool writeRegisters) EXCLUDES(calibrationMutex);
    virtual void setGainLocked(int channel, int gain, bool writeRegisters)
        REQUIRES(calibrationMutex);
    virtual void setStimulusSelect(int channel, int stimulus, bool writeRegister);
    virtual void setUtilityStimulusSelect(int utility, int stimulus);
    // Applies the boost settings of the channel's current gain (0x8000: every channel). Bound
    // to the gain register's change signal by the Orvane Plus register table, so it runs on
    // the thread that writes the gain. A channel or gain without an entry in boostSettings
    // keeps its boost registers as they are.
    void applyBoostSettings(int channel);

    // ---- Telegraph outputs ------------------------------------------------------------------
    //
    // Back-end operations. updateTelegraphs is also the slot of the gain and filter register
    // changes on the Kovo: it runs on the thread that writes those registers.

    virtual void setTelegraphEnable(bool enable) = 0;
    virtual void updateTelegraphs() = 0;

    // ---- Filter value conversions (forwarded to the register set) ------------------------
    //
    // Any thread; no device access. The register tables call besselFreq2Value while they
    // build. Errors of the conversions pass through.

    virtual double besselValue2Freq(int value);
    virtual int besselFreq2Value(double khz);
    virtual double hpfValue2Freq(int value);
    virtual int hpfFreq2Value(double hz);

    // ---- Back-end switches (default: nothing) --------------------------------------------
    //
    // Caller's thread; the FPGA back end takes its command lock.

    virtual void setDebugOutput(bool enable);
    virtual void setDACValue(int dac, int code);

    // ---- Counts and labels ------------------------------------------------------------------
    //
    // Any thread: the register caches ask getChannelCount on every all-channels write. The
    // labels point into the device's labels, valid until they are next replaced; an index
    // outside the list: VELMORA_ERR_INVALID_CHOICE.

    virtual int getChannelCount();
    virtual int getGainCount();
    virtual int getStimulusCount();
    virtual const char16_t* getGainLabel(int gain);
    virtual const char16_t* getGain1Label(int index);
    virtual const char16_t* getGain2Label(int index);
    virtual const char16_t* getSourceLabel(int source);

    // ---- Device layout ----------------------------------------------------------------------
    //
    // mapChannel runs on the parse thread for every stream position and mapChannelAddress on
    // every register write: both read only what a user-configuration change sets, with no
    // lock. getQueue hands out a channel object of the device (no all-channels form).

    virtual void sendInitCommands();
    virtual void configureSlots();
    // Hardware channel number used by register writes. Default: the channel itself.
    virtual int mapChannelAddress(int channel);
    // Channel of a position of the acquisition data stream. Default: the position itself.
    virtual int mapChannel(int position);
    // The channel object of a channel; no all-channels form. Invalid: INVALID_CHANNEL.
    virtual AcquisitionChannel* getQueue(int channel);

    // ---- Further device operations ----------------------------------------------------------
    //
    // Caller's thread. doZap is a back end's (under its command lock); getOffsets and
    // setOffsets work on the active ADC offsets.

    // A zap pulse of `amplitude` volts for `duration` seconds on the listed channels (the
    // export takes the two values the other way round).
    virtual void doZap(double amplitude, double duration, int* channels, int channelCount);
    virtual int getHWVersion();
    // For every channel c, offsets[c] := the active ADC offset at the channel's source, the
    // gain and its high-pass setting (0 on devices without one), in amperes: counts x 5 / 32768
    // / the gain's feedback resistance. A gain outside 0 .. ngains - 1 (or without a positive
    // feedback resistance), or a channel setting outside the table, throws
    // VELMORA_ERR_INVALID_CHOICE and writes nothing; a null buffer:
    // VELMORA_ERR_RETURN_POINTER_NULL.
    virtual VELMORA_ERRNUM getOffsets(int gain, double* offsets);
    // The inverse: stores int(offsets[c] x resistance x 32768 / 5), truncated toward zero, for
    // every channel; the channels' offset corrections follow at their next application. The
    // same refusals, and VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a value whose count is not a
    // finite 32-bit number, VELMORA_ERR_ARGUMENT_POINTER_NULL for a null buffer; nothing is
    // stored after a refusal. The stored tables keep their values.
    virtual VELMORA_ERRNUM setOffsets(int gain, const double* offsets);

    // ---- Transfers of one call ----------------------------------------------------------------
    //
    // Caller's thread. The interface layer takes a mark when a call first reaches the device and
    // confirms against it when the call has succeeded. A back end whose writes are performed
    // after the call that makes them (the FPGA back end queues them) waits there, when the call
    // made transfers of its own, until those queued so far have been performed, and throws
    // VELMORA_ERR_DEVICE_INIT_FAILED when a transfer failed since the mark and the device no
    // longer answers: a write to a device that is gone is never reported as done. The defaults
    // do nothing, for back ends that report a failed transfer in the operation that makes it.
    virtual TransferMark transferMark();
    virtual void confirmTransfers(const TransferMark& mark);

    // ---- Members ------------------------------------------------------------------------------
    //
    // The back end fills them while it opens the device (and on a change of user
    // configuration); after that they change only through the operations above, on the
    // threads those name. Tables of more than one index are grids (hardware_tables.h).

    // Index of the device in the handle table; first argument of every callback.
    int handle;
    // Model, versions, user configurations and serial number.
    DeviceIdentity identity;
    // The description records of the current user configuration; their counts (nchans,
    // nsources, ngains, nstimuli, user_config_count) bound every index.
    velmora_hw_props hwProps{};
    velmora_hw_props_ex_01 hwPropsEx01{};
    // Error of a back-end constructor that could not open its device; the opening code deletes
    // a device whose initError is not 0.
    VELMORA_ERRNUM initError = VELMORA_ERR_OK;
    // Written by the caller's thread, read by the notification thread.
    std::atomic<velmora_acquire_callback> acquireCallback{nullptr};
    std::atomic<velmora_stimulus_callback> stimulusCallback{nullptr};
    std::atomic<velmora_error_callback> errorCallback{nullptr};
    std::atomic<int> acquireCallbackCount{1024};
    // The devices whose runs this device's notification thread waits to end (a stop, a start or
    // a close made from one of its callbacks, a pair's stop or start, whose helper threads wait
    // for its members in its name), null in the free entries: see RunWaitMark.
    static constexpr std::size_t kRunWaits = 16;
    std::array<std::atomic<Hardware*>, kRunWaits> notificationWaitsForRunOf{};
    // One stimulus object per stimulus index. The vector is sized when the device is built or
    // its user configuration changes. The segments, counts and device of its stimuli change
    // only under vcmdsMutex (storeVcmd), and whatever may meet another thread reads them under
    // it (copyVcmd, getStimulusSampleCount, the Kovo's program encoding); the ownership state
    // has its own lock inside Vcmd, the internal-run flag is atomic.
    std::vector<Vcmd> vcmds;
    // Guards the contents of the stored stimuli (see vcmds). Nothing is taken under it but a
    // stimulus's ownership lock (a copy reads the ownership state); it is taken after a channel
    // object's lock, the command lock and the transfer lock, and never held across a transfer.
    mutable vmu::Mutex vcmdsMutex ACQUIRED_AFTER(AcquisitionChannel::lock);
    // nstimuli + 1 sets: set s < nstimuli holds the enabled channels that follow stimulus s,
    // the last set the disabled channels. Guarded by stimulusChannelsMutex, which is taken
    // before a channel object's lock (a channel moves between the sets with its stimulus index).
    std::vector<std::set<int>> stimulusChannels GUARDED_BY(stimulusChannelsMutex);
    vmu::Mutex stimulusChannelsMutex ACQUIRED_BEFORE(AcquisitionChannel::lock);
    // The last filter kernel spread over a decimation window for one of the channels: a kernel
    // loaded into every channel, or reloaded for each at an acquisition start, is spread once.
    SpreadCache filterSpreads;
    // One channel object per channel, indexed by channel; getQueue hands them out.
    std::vector<AcquisitionChannel> channels;
    // Sample-period multiplier of the current or last acquisition (startAcquire writes it; a
    // stimulus start and the channel objects read it on other threads).
    std::atomic<int> samplePeriodMultiplier{1};
    // Factor of the channel decimation and of the automatic procedures' sample counts.
    int downsampleFactor = 1;
    // The calibration tables of every user configuration and their active copies. The
    // caller's thread changes them; calibration.adcOffsets is also read on acquisition threads
    // (applyChannelOffsets), so every access to it that may meet an acquisition holds
    // activeOffsetsMutex. The active scales and scale offsets, and the stored entries the
    // switches copy and the procedures write, are read and replaced under calibrationMutex.
    CalibrationTables calibration;
    // The calibration state shared by the callers' threads: the active scales and scale
    // offsets, the switches' copies of the stored tables and the procedures' writes into them.
    // Held across a whole gain change (setGain: the gain's registers, then the scale of that
    // gain) and across a whole switch (autoScaleEnable: the tables, then every channel's gain
    // again; autoCalibrateApply: the table, then every channel's offset), so that a channel's
    // scale always belongs to its present gain and a switch never writes back a gain read
    // before another thread changed it. Not recursive: what runs under it calls the locked
    // variants (setGainLocked). The gain writes are transfers, so it is no leaf: taken after
    // the FPGA back end's busy lock, before the command and transfer locks, a channel object's
    // lock and activeOffsetsMutex, and never taken with any of those held.
    vmu::Mutex calibrationMutex ACQUIRED_BEFORE(AcquisitionChannel::lock, activeOffsetsMutex,
                                                gainsWithoutRegisterMutex);
    // For tests: called on the thread of a gain setting that finds calibrationMutex taken, just
    // before it waits for it. Set while no gain is set.
    std::function<void()> calibrationWaitHook;
    // Guards calibration.adcOffsets, and offsetAdjustModes and offsetAdjustCoefficients
    // wherever they change while an acquisition may run. Held only around those accesses:
    // never across a register write or another operation, and taken after a channel object's
    // lock (applyChannelOffsets runs with one held), never before one.
    vmu::Mutex activeOffsetsMutex ACQUIRED_AFTER(AcquisitionChannel::lock);
    // Boost filter setting of every channel at every gain, [channel][gain]; applied by
    // applyBoostSettings.
    Grid<BoostSetting, 2> boostSettings;
    // Whether the ADC offset correction, the measured scales and the stimulus DAC offsets are
    // in use; kept across user-configuration changes. The first two are read by the getters on
    // any thread and stored by their switches under calibrationMutex.
    std::atomic<bool> autoCalibrateEnabled{false};
    std::atomic<bool> autoScaleEnabled{false};
    bool stimulusDacOffsetsEnabled = false;
    // Feedback resistance (current clamp: x-gain factor) of every gain index, [gain]; written
    // with the gain labels by the register tables and the gain table files.
    std::vector<double> feedbackResistances;
    // The boost filter of every feedback gain (Kovo register table, boost table file).
    BoostTable boostTable;
    // Offset-adjust mode and coefficient of every channel, [channel]; read on acquisition
    // threads by applyChannelOffsets (see activeOffsetsMutex).
    std::vector<int> offsetAdjustModes;
    std::vector<double> offsetAdjustCoefficients;
    // Gain, gain-stage and source labels.
    DeviceLabels labels;
    // Diagnostics messages. The steps of a run append to diagnosticsPassMessages and
    // diagnosticsFailureMessages, which only the running diagnostics touch (diagnosticsRunMutex
    // keeps runs apart); at its end, also when a step failed, the run moves them into the lists
    // the getters read, under diagnosticsMessagesMutex, so a getter never sees a list being
    // rebuilt. A text handed out stays valid until the next run moves its list away.
    vmu::Mutex diagnosticsRunMutex ACQUIRED_BEFORE(diagnosticsMessagesMutex, stimulusChannelsMutex);
    std::vector<std::u16string> diagnosticsPassMessages;
    std::vector<std::u16string> diagnosticsFailureMessages;
    vmu::Mutex diagnosticsMessagesMutex;
    std::vector<std::u16string> diagnosticsPassResults GUARDED_BY(diagnosticsMessagesMutex);
    std::vector<std::u16string> diagnosticsFailureResults GUARDED_BY(diagnosticsMessagesMutex);
    // Every named register of the device; the back end builds the set of its model.
    Registers registers;
    // The gain index last set on each channel where the register table has no gain register
    // (the Lorimel's variants 1 and 2 keep their amplification in the stage registers), so
    // that getGain reads back what ChannelSetGain accepted; a channel never set reads 0. Used
    // on any thread that sets or reads a gain, and on the acquisition threads by
    // applyChannelOffsets. Guarded by gainsWithoutRegisterMutex, a leaf lock.
    mutable vmu::Mutex gainsWithoutRegisterMutex ACQUIRED_AFTER(AcquisitionChannel::lock);
    std::vector<int> gainsWithoutRegister GUARDED_BY(gainsWithoutRegisterMutex);
    // Start of the decay fit of the capacitive artifact, as a time fraction.
    double artifactDecayStart = 0.8;
    // Polarity and debounce delay (seconds) of the trigger input.
    bool triggerInActiveHigh = true;
    double triggerInDebounce = 0.001;
    // Sample inversion that the FPGA back end copies into every channel object.
    bool invertSamples = false;
    // The gate in use, and the device's own for its life outside the handle table.
    std::unique_ptr<DeviceGate> ownGate_ = std::make_unique<DeviceGate>();
    DeviceGate* gate_ = ownGate_.get();
};

// A caller's start as a scope: beginCallerStart at construction when `internalRun` is false,
// endCallerStart at destruction or release(). The back ends' startAcquire hold one until the run
// has started or failed.
class CallerStartClaim {
public:
    CallerStartClaim(Hardware& hw, bool internalRun) : hw_(internalRun ? nullptr : &hw) {
        if (hw_ != nullptr) {
            hw_->beginCallerStart();
        }
    }
    ~CallerStartClaim() { release(); }
    // Ends the claim before the scope does: a start whose wait a close may end releases it while
    // the device is still certain to exist.
    void release() {
        if (hw_ != nullptr) {
            hw_->endCallerStart();
            hw_ = nullptr;
        }
    }
    CallerStartClaim(const CallerStartClaim&) = delete;
    CallerStartClaim& operator=(const CallerStartClaim&) = delete;

private:
    Hardware* hw_;
};

// A rebuild of a device's tables inside a longer operation (calibrateAll's user-configuration
// switches), made by a thread that holds the device in the handle table: runs once no other call
// is on the device (takeAlone), and throws VELMORA_ERR_DEVICE_CONTENTION where the gate refuses
// that wait (location line "hardware_claims", 21, naming runTableRebuild). A device outside the
// handle table rebuilds directly.
void runTableRebuild(Hardware& device, const std::function<void()>& rebuild);

// Gives the device `count` channel objects (none for a count below 1): surplus objects go from
// the end, the others keep their settings, new ones are copies of one fresh channel object of
// the device; then every object's channelIndex is its position.
void resizeChannelVector(Hardware& device, int count);

} // namespace OrvanecAPI
