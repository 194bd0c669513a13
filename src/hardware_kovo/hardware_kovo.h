// HardwareKovo: the device object of the Kovo, the small USB amplifier (model 10).
//
// It owns the USB transport (KovoUsb) and the packet parser (PacketParserKovo) and talks to the
// amplifier only through command packets on the transport's command ring, stimulus words on its
// stimulus ring, and the device's packets that the parser handles. The parser pushes the
// samples straight into the channel objects: no notification thread runs, so the caller's
// acquisition and stimulus callbacks are not called for this model.
//
// Sources
// - hardware_kovo.cpp: construction, closing, user configurations, table sizing, the system
//   monitor, the utility DAC, the saved-state refusal.
// - hardware_kovo_props.{h,cpp}: the description records and the model files.
// - kovo_discovery.{h,cpp}: the device listing and the search by serial text.
// - hardware_kovo_commands.cpp: the register writes as command packets.
// - hardware_kovo_config.cpp: gain change, current-clamp switch, boost, telegraphs, labels.
// - hardware_kovo_acquire_stimulus.cpp with hardware_kovo_stream.{h,cpp}: acquisition and
//   stimulus control, holding levels, zap, the stored program and the caller-fed stream.
//
// Threads and locks
// - Per device two threads: the transport thread and the parser thread, from construction to
//   destruction, or to the process's exit when the device is still open then (vmu/exit_stops.h).
//   Every operation here runs on the caller's thread; the register writes are serialised by
//   the transport's command lock and the stimulus appends by its stimulus lock.
// - The parser thread sets the acquisition flags (acquiring, stop acknowledged, device error)
//   and the channels' overflow flags; the operations here read them as atomics.
// - Starts and stops of the acquisition and of the stimuli (startAcquire, stopAcquire,
//   startStimulus, stopStimulus) run one at a time under runControlMutex, whichever thread
//   calls them: a stop that comes while a start is under way waits for it and then ends the
//   run it started, so that the parser's run flags and the channels always tell of the same
//   run and no reader waits on a run that has ended. Taken before the transport's locks, the
//   stimulus-channel sets and the channels' locks; the parser thread never takes it.
//
// Link failure: once the transport has lost the device, every operation that would send
// something throws VELMORA_ERR_DEVICE_INIT_FAILED instead of queueing into a dead link, and
// waits for the device end at once.
#pragma once

#include "device/hardware.h"
#include "velmoraamp.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OrvanecAPI {

class KovoUsb;
class PacketParserKovo;

// Location texts of this back end's throw sites.
inline constexpr const char* kKovoSource = "src/hardware_kovo/hardware_kovo";
inline constexpr const char* kKovoConfigSource = "src/hardware_kovo/hardware_kovo_config";
inline constexpr const char* kKovoAcquireSource =
    "src/hardware_kovo/hardware_kovo_acquire_stimulus";

class HardwareKovo : public Hardware {
public:
    // Opens the Kovo with this serial text, resets it and brings it into user configuration 0.
    // A device that cannot be found throws VELMORA_ERR_DEVICE_OPEN_FAILED, one that cannot be
    // configured or reset VELMORA_ERR_DEVICE_INIT_FAILED; what was built is taken down again
    // (threads joined, device closed).
    HardwareKovo(int handle, const std::u16string& serial);
    // Stops the stimulus and the acquisition on the amplifier (when the link still works, with
    // a bounded wait for the device's acknowledgement), then joins the parser and transport
    // threads and closes the device.
    ~HardwareKovo() override;

    // This back end has no saved state that could be reopened: VELMORA_ERR_NOT_SUPPORTED after
    // a location line, no file written (the closing export then leaves the device open).
    VELMORA_ERRNUM saveHardwareToFile(const char* filename) override;

    // ---- User configurations (hardware_kovo.cpp) -------------------------------------------

    // Fills both records for user configuration 0-4 without applying it. Another index:
    // VELMORA_ERR_INVALID_CHOICE returned, not raised (the export passes it on unreported).
    // Null pointers: VELMORA_ERR_RETURN_POINTER_NULL.
    VELMORA_ERRNUM getUserConfig(int userConfig, velmora_hw_props* props,
                                 velmora_hw_props_ex_01* propsEx01) override;
    // Applies user configuration 0-4: records, tables, register table and its defaults, the
    // AD_ADDR selection, calibration switches, default stimulus, gains, "velconfig.sys", boost
    // settings. Another index: VELMORA_ERR_INVALID_CHOICE; during an acquisition (which reads
    // the channel objects and tables a change replaces): VELMORA_ERR_DEVICE_CONTENTION; nothing
    // changed either way.
    VELMORA_ERRNUM setUserConfig(int userConfig) override;
    int getUserConfigCurrent() override;
    // Sizes the per-channel and per-stimulus tables for the current records.
    void resizeChannelTables();

    // ---- Fixed answers ------------------------------------------------------------------------
    //
    // The Kovo has no system monitor: a run stores three zero counts (a null pointer:
    // VELMORA_ERR_RETURN_POINTER_NULL, nothing stored), and as a run finds no result, every
    // result index is refused with VELMORA_ERR_INVALID_CHOICE. There is no dynamic monitor:
    // describing or selecting one is VELMORA_ERR_NOT_IMPLEMENTED.

    VELMORA_ERRNUM SystemMonitorRun(int* resultCount, int* resultsPerController,
                                    int* resultsPerSlot) override;
    VELMORA_ERRNUM SystemMonitorGet(int index, velmora_system_monitor_result* result) override;
    VELMORA_ERRNUM SystemMonitorDynamicEnumerateGet(int index,
                                                    velmora_system_monitor_result* result) override;
    VELMORA_ERRNUM SystemMonitorDynamicSet(int index) override;
    // 0xFFFF on every Kovo; the product id is identity.hwVersion.
    int getHWVersion() override;

    // ---- Register writes (hardware_kovo_commands.cpp) ---------------------------------------

    void sendAmpReg(int address, int value, const char16_t* label) override;
    void sendReg(int channel, int address, int value, const char16_t* label) override;
    void sendI2C(int channel, int address, int value, const char16_t* label) override;
    void sendI2Cio(int channel, int address, int value, const char16_t* label) override;
    // count NOP packets as one block on the command ring.
    void queueNopPackets(int count);

    // ---- Channel settings (hardware_kovo_config.cpp) ----------------------------------------

    // The base gain change, then "Cap Discharge Enable" = 0 and the discharge timing.
    void setGainLocked(int channel, int gain, bool writeRegisters) override
        REQUIRES(calibrationMutex);
    VELMORA_ERRNUM ChannelSetIclampOn(int channel, bool on) override;
    VELMORA_ERRNUM ChannelSetBoostEnable(int channel, bool enable) override;
    VELMORA_ERRNUM ChannelGetBoostEnable(int channel, bool* enable) override;
    VELMORA_ERRNUM ChannelGetBoostEnableSupported(bool* supported) override;
    void setUtilityDAC(double value, int index) override;
    // The range check and the register write of a utility DAC output (select 0-3).
    void setUtilityDACInternal(double value, int select);
    void setTelegraphEnable(bool enable) override;
    void updateTelegraphs() override;
    const char16_t* getSlewLabel(int index) override;
    const char16_t* getSourceLabel(int index) override;
    void configureCapDischarge(int period);

    // ---- Acquisition and stimulus (hardware_kovo_acquire_stimulus.cpp) ---------------------

    VELMORA_ERRNUM getAcquireError(int channel) override;
    // Starts and stops take runControlMutex (see the header comment).
    VELMORA_ERRNUM startAcquire(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override EXCLUDES(runControlMutex);
    void stopAcquire() override EXCLUDES(runControlMutex);
    bool isAcquiring() override;
    bool isContinuous() override;
    // A start during a running acquisition also sends the stored program (outside stream
    // mode), after stop words that clear what the device still held, so that the stimulus the
    // caller loaded is the one that plays.
    void startStimulus(int* stimuli, int count, bool start, bool continuous,
                       int samplePeriodMultiplier, bool internalRun) override
        EXCLUDES(runControlMutex);
    void stopStimulus(int stimulus, bool continuous) override EXCLUDES(runControlMutex);
    // What startAcquire and startStimulus would refuse before they change anything (the
    // multiplier, a stimulus index, the library's own run, the link, a kept filter kernel that
    // does not fit the new window), by the same checks, without runControlMutex: a start or
    // stop on another thread meanwhile is decided by the start itself.
    void checkAcquireStart(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                           bool continuousStimuli, bool internalRun) override;
    void checkStimulusStart(const int* stimuli, int count, bool start, bool continuous,
                            int samplePeriodMultiplier, bool internalRun) override;
    void setStimulusHold(double volts, int stimulus) override;
    double getStimulusHold(int stimulus) override;
    void doZap(double amplitude, double duration, int* channels, int channelCount) override;

    // ---- Stimulus stream --------------------------------------------------------------------

    void setVcmd(const Vcmd& vcmd, int stimulus) override;
    // Appends the stored program of stimulus 0 to the stimulus ring.
    void sendStimulusProgram();
    void stimulusStreamInitialize(const std::int16_t* samples, int size) override;
    void stimulusStreamWrite(const std::int16_t* samples, int size) override;
    void stimulusStreamEnd() override;

    // ---- State --------------------------------------------------------------------------------

    // Whether the transport still reaches the device.
    bool linkAlive() const;

    // The serial text the device was opened with.
    std::u16string serialText;
    std::unique_ptr<KovoUsb> usb;
    std::unique_ptr<PacketParserKovo> parser;
    std::atomic<bool> telegraphEnabled{false};
    // True while a caller-fed stream replaces the stored program.
    std::atomic<bool> streamActive{false};
    int streamOutputs = 4;
    // The one boost-enable state of the device.
    bool boostEnabled = false;
    // The holding level of each stimulus, in the stimulus's units, as the DAC code stands for.
    // Read by the parse thread while a playback runs, written by the caller's thread.
    std::unique_ptr<std::atomic<double>[]> stimulusHolds;
    // Stimulus stream position just past the last stop words appended.
    std::atomic<std::uint64_t> stopWordsEnd{0};

    // Serialises the starts and stops of the acquisition and of the stimuli (see the header
    // comment). Taken before the stimulus-channel sets, the stored stimuli and the channels'
    // locks (and the link's locks, see kovo_usb.h).
    vmu::Mutex runControlMutex ACQUIRED_BEFORE(stimulusChannelsMutex, vcmdsMutex,
                                               AcquisitionChannel::lock);
    // For tests: called on the thread of a start or stop that finds runControlMutex taken,
    // just before it waits for it. Set while no start or stop runs.
    std::function<void()> runControlWaitHook;
    // For tests: called by startStimulus once it has read whether an acquisition runs, before
    // it sends or configures anything. Set while no stimulus starts.
    std::function<void()> startStimulusHook;

private:
    // Throws VELMORA_ERR_DEVICE_INIT_FAILED (location line naming `function`) when the link to
    // the device is gone.
    void requireLink(const char* source, unsigned line, const char* function) const;
    // Runs `call` on the transport after requireLink. The transport thread can lose the link
    // between the two: the transport's own refusal that follows is raised as requireLink
    // raises it, so the caller meets the device's code whenever the link is what failed.
    template <class Call>
    decltype(auto) onLink(const char* source, unsigned line, const char* function,
                          Call&& call) const;
    // Appends bytes to the stimulus ring as one block (all or nothing); true when stored.
    bool appendStimulus(const std::vector<std::uint8_t>& bytes);
    // Under the stimulus lock: the stimulus words not yet sent are dropped, the two stop
    // words appended (their end noted in stopWordsEnd) and stream mode left. Nothing older
    // can then hold the stop words back.
    void appendStopWords();
    // The device's stop of `stimulus` (register 3) after appendStopWords, then the stimulus
    // appended later is held behind it: the stop drops what the device holds and must not
    // drop the next stimulus.
    void stopOnStimulusRing(int stimulus);
    // Before a stimulus start: the last stop words are sure to reach the device ahead of it,
    // so that they cannot stop the new playback. Throws VELMORA_ERR_DEVICE_INIT_FAILED when
    // the device does not take them in time.
    void waitStopWordsAhead();
    // The stop sequence that closing sends, then a bounded wait for the acknowledgement.
    void stopOnDevice() EXCLUDES(runControlMutex);
    // Takes runControlMutex (after runControlWaitHook when it must wait).
    void lockRunControl() ACQUIRE(runControlMutex);
    // The bodies of stopAcquire and stopStimulus.
    void stopAcquireLocked() REQUIRES(runControlMutex);
    void stopStimulusLocked(int stimulus, bool continuous) REQUIRES(runControlMutex);
    // The refusals of startAcquire after its multiplier check (the library's own run, the
    // link, the filter windows); returns each channel's multiplier for the run
    // (startMultipliers). Changes nothing.
    std::vector<int> refuseAcquireStart(int samplePeriodMultiplier, bool configuresStimuli);
    // The refusals of a stimulus start of count (0 or more) stimuli; changes nothing.
    void refuseStimulusStart(const int* stimuli, int count, bool start, int samplePeriodMultiplier,
                             bool internalRun, bool intoRunningAcquisition);
    // The stimulus start behind startStimulus; sendProgram also sends the stored program.
    // intoRunningAcquisition: the acquisition already converts, and the channels start their
    // copies of the stimuli where the device reports the playback's start.
    void startStimuli(const int* stimuli, int count, bool start, bool continuous,
                      int samplePeriodMultiplier, bool internalRun, bool sendProgram,
                      bool intoRunningAcquisition) REQUIRES(runControlMutex);
    // The run mode of the channels that follow the stimuli (followers[i] those of stimuli[i]).
    // An internal run started into a running continuous acquisition copies its samples for the
    // library and leaves the caller's run as it is.
    void configureFollowers(const int* stimuli, int count,
                            const std::vector<std::vector<int>>& followers, bool start,
                            bool continuous, int samplePeriodMultiplier, bool internalRun,
                            bool intoRunningAcquisition) REQUIRES(runControlMutex);
    // Waits up to timeoutMs for the device's Acquire Stop Ack; true when it came.
    bool waitStopAcknowledged(int timeoutMs);
};

} // namespace OrvanecAPI
