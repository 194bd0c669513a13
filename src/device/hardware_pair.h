// HardwarePair: two open devices, A and B, driven as one device behind a handle of its own.
//
// Channels: the pair's channels are A's followed by B's. A channel below A's current channel
// count (read from A at every call, so a user configuration set on A through its own handle
// moves the boundary at once; negative channels included) goes to A unchanged, any other to B
// less A's count, where B's own check refuses one beyond its channels.
//
// Routing groups
// - By channel: the channel settings, channel-object operations and reads. 0x8000 on a setting
//   goes to A, then to B in the calling thread; a getting with 0x8000 is answered by A alone
//   (pair channel 0), and the samples available for 0x8000 are the smaller of both counts.
//   The software filter loads for 0x8000 (swFilterEnable, swFilterSet) first ask both members,
//   A then B, what they would refuse (checkSwFilterEnable, checkSwFilterSet) and load neither
//   when one refuses; a failure a member finds only while it loads is not undone on the other.
// - A only: the descriptions, labels, stimulus objects and counts of a stimulus (A's).
// - Both must agree: isAcquiring, isContinuous, startsStimuliInsideARun,
//   ChannelGetBoostEnableSupported.
// - A then B, in the calling thread: the callbacks (also stored in the pair), startAcquire,
//   the telegraphs, the software stimulus status, the debug output, the calibration switches.
// - Starts: startAcquire and startStimulus first ask both members, A then B, what their start
//   would refuse before it changes anything (checkAcquireStart, checkStimulusStart: argument
//   ranges, a kept filter kernel that does not fit the new window, contention), and start
//   neither when one refuses, so a refused start leaves both members' runs as they were.
//   startAcquire holds both members' caller-start claims from the checks to its end (a sweep
//   holding one refuses it with VELMORA_ERR_DEVICE_CONTENTION first). A failure a member finds
//   only while it starts (a transfer, a stimulus another thread's start holds) is not undone
//   on the other member.
// - A, then B only when A returned 0: setUserConfig, autoArtifactDecayStart, calibrateAll.
// - Both at once, one new thread per member, joined before the call returns: the automatic
//   procedures (autoArtifactUpdate: B on the calling thread), the stimulus loading and control, stopAcquire, the outputs, the queue size;
//   doZap with each member's share of the channel list (a member with none is not called).
// - Diagnostics: A, then B; counts summed, message indexes run through A's, then B's.
// - Refused with VELMORA_ERR_NOT_SUPPORTED: the calibration file and the offset tables, which
//   belong to one device each.
//
// Refusals before acting: every operation that reaches both members first asks both, A then B,
// what their descriptions answer (a stimulus index, a level range, a zap channel, a user
// configuration, the checks of Vcmd::verify and Hardware::checkAutoArtifactUpdate, and for
// 0x8000 the choices and registers of the channel settings), and the procedures,
// setUserConfig and calibrateAll whether each member can run (another thread's procedure, a
// run its sweeps cannot join, a run that forbids a switch of its tables; calibrateAll holds
// both procedure slots on the calling thread to its end). A refusal is thrown with the code
// the member gives and changes neither. What a member finds only while it acts keeps the
// order above.
//
// Helper threads act for the calling thread: a stimulus they start or claim is owned in its
// name (StimulusOwnerScope), so the caller may restart a stimulus it plays, as on one device.
//
// Results: where both members answer with a code, A's code is returned when it is not 0,
// otherwise B's, so a failure of either is never reported as success.
//
// Errors: an error of a member in the calling thread ends the call there (B is not asked after
// A failed). An error inside a worker thread is caught there; the pair waits for both threads
// and then throws A's error if A failed, otherwise B's, on the calling thread, so the export
// returns it as the operation's code (a standard exception becomes VELMORA_ERR_STD_EXCEPTION
// in the export frame). A thread that cannot be created is reported the same way, after the
// thread already started has been waited for.
//
// Membership: the handle table counts an open pair (and a pairing under way) on its members'
// slots (device/device_gate.h, joinPair), so that a member's close is refused before it changes
// anything; two members that reach one device (A paired with a pair containing A) are refused
// before the pair is made, since the pair would run that device's operation twice at once.
//
// Threads: the pair has no lock and no thread of its own beyond a call. While the threads of
// one call run, A and B run the same operation on two different devices, each under its own
// device's locks; the threads share nothing but the caller's arguments (copied, or only read).
#pragma once

#include "device/hardware.h"

#include <set>
#include <vector>

namespace OrvanecAPI {

class HardwarePair : public Hardware {
public:
    // A pair at handle h of two open devices, which the caller has found distinct and not
    // overlapping: A's property records with the channel count of both, A's model and
    // version.
    HardwarePair(int h, Hardware* a, Hardware* b);
    // Leaves both members open and running as they are.
    ~HardwarePair() override;

    // Whether the two would reach a common device (each a device itself, or a pair's members).
    static bool overlaps(Hardware* a, Hardware* b);

    Hardware* memberA() const { return ampA; }
    Hardware* memberB() const { return ampB; }

    // ---- State, calibration and configuration files -----------------------------------
    VELMORA_ERRNUM saveCalibrationToFile(vmu::file_handle* file) override;
    VELMORA_ERRNUM loadCalibrationFromFile(vmu::file_handle* file) override;

    // ---- User configurations ------------------------------------------------------------
    VELMORA_ERRNUM getUserConfig(int userConfig, velmora_hw_props* props,
                                 velmora_hw_props_ex_01* propsEx01) override;
    VELMORA_ERRNUM setUserConfig(int userConfig) override;

    // ---- Callbacks and error state ------------------------------------------------------
    void setErrorCallback(velmora_error_callback callback) override;
    void setAcquireCallback(velmora_acquire_callback callback) override;
    void setStimulusCallback(velmora_stimulus_callback callback) override;
    void setAcquireCallbackCount(int samples) override;
    // Stored in the pair and passed on to A, then B.
    void setTriggerInMode(bool activeHigh, double debounceDelay) override;
    VELMORA_ERRNUM getAcquireError(int channel) override;

    // ---- Diagnostics ----------------------------------------------------------------------
    void DiagnosticsRun(int* passCount, int* failureCount) override;
    void DiagnosticsGetPass(int index, const char16_t** message) override;
    void DiagnosticsGetFailure(int index, const char16_t** message) override;

    // ---- Channel settings ---------------------------------------------------------------
    VELMORA_ERRNUM ChannelSetGain(int channel, int gain) override;
    VELMORA_ERRNUM ChannelSetGain1(int channel, int value) override;
    VELMORA_ERRNUM ChannelSetGain2(int channel, int value) override;
    VELMORA_ERRNUM ChannelGetGain(int channel, int* gain) override;
    VELMORA_ERRNUM ChannelGetGain1(int channel, int* value) override;
    VELMORA_ERRNUM ChannelGetGain2(int channel, int* value) override;
    VELMORA_ERRNUM ChannelSetSource(int channel, int source) override;
    VELMORA_ERRNUM ChannelGetSource(int channel, int* source) override;
    VELMORA_ERRNUM ChannelSetStimulus(int channel, int stimulus) override;
    VELMORA_ERRNUM ChannelGetStimulus(int channel, int* stimulus) override;
    VELMORA_ERRNUM ChannelSetIClampEnable(int channel, bool enable) override;
    VELMORA_ERRNUM ChannelGetIClampEnable(int channel, bool* enable) override;
    VELMORA_ERRNUM ChannelSetVcmdEnable(int channel, bool enable) override;
    VELMORA_ERRNUM ChannelGetVcmdEnable(int channel, bool* enable) override;
    VELMORA_ERRNUM ChannelSetRs100Enable(int channel, bool enable) override;
    VELMORA_ERRNUM ChannelGetRs100Enable(int channel, bool* enable) override;
    VELMORA_ERRNUM ChannelSetIclampOn(int channel, bool on) override;
    VELMORA_ERRNUM ChannelGetIclampOn(int channel, bool* on) override;
    VELMORA_ERRNUM ChannelSetBoostEnable(int channel, bool enable) override;
    VELMORA_ERRNUM ChannelGetBoostEnable(int channel, bool* enable) override;
    VELMORA_ERRNUM ChannelGetBoostEnableSupported(bool* supported) override;
    VELMORA_ERRNUM ChannelSetBessel(int channel, int value) override;
    VELMORA_ERRNUM ChannelGetBessel(int channel, int* value) override;
    VELMORA_ERRNUM ChannelSetHPF(int channel, int value) override;
    VELMORA_ERRNUM ChannelGetHPF(int channel, int* value) override;
    VELMORA_ERRNUM ChannelSetReg(VELMORA_REGISTER reg, int channel, double value,
                                 bool percent) override;
    VELMORA_ERRNUM ChannelGetReg(VELMORA_REGISTER reg, int channel, double* value,
                                 bool percent) override;
    VELMORA_ERRNUM ChannelSetRegEnable(VELMORA_REGISTER reg, int channel, bool enable) override;
    VELMORA_ERRNUM ChannelGetRegEnable(VELMORA_REGISTER reg, int channel, bool* enable) override;
    VELMORA_ERRNUM ChannelSetDigitalLeak(int channel, double value) override;
    VELMORA_ERRNUM ChannelGetDigitalLeak(int channel, double* value) override;
    VELMORA_ERRNUM ChannelSetDigitalLeakEnable(int channel, bool enable) override;
    VELMORA_ERRNUM ChannelGetDigitalLeakEnable(int channel, bool* enable) override;
    VELMORA_ERRNUM GetRegProps(VELMORA_REGISTER reg, velmora_reg_props* props) override;
    void enableChannel(int channel, bool enable) override;

    // ---- Acquisition settings -------------------------------------------------------------
    void setAcquireBufferSize(unsigned samplesPerChannel) override;
    void enableAutoZero(int channel, bool enable, int windowSize) override;

    // ---- Automatic procedures -----------------------------------------------------------
    VELMORA_ERRNUM calibrateAll() override;
    void autoCalibrate(bool enable, int stimulus) override;
    void autoCalibrateEnable(bool enable) override;
    void autoCalibrateApply(bool enable) override;
    void applyChannelOffsets(int channel) override;
    void autoCalibrateGet(int channel, unsigned* value) override;
    void autoCalibrateSet(int channel, int value) override;
    void autoCalibrateHook(bool enable, int stimulus) override;
    void autoScale(bool enable, int stimulus) override;
    void autoScaleEnable(bool enable) override;
    void autoOffset(double pipetteOffsetStep, int stimulus) override;
    void autoCompOffsetAdjustModeSet(int channel, int mode) override;
    int autoCompOffsetAdjustModeGet(int channel) override;
    void autoCompensate(double vHold, double tHold, double vStep, double tStep, bool useLeak,
                        bool reserved, bool useCfast, bool useCslowA, bool useCslowB,
                        bool useCslowC, bool useCslowD, bool updateArtifact, double tuning,
                        int iterations, int stimulus) override;
    using Hardware::autoCompensate;
    VELMORA_ERRNUM autoArtifactDecayStart(double timeFraction) override;
    VELMORA_ERRNUM autoArtifactUpdate(double holdingLevel, double holdingTime, double stepLevel,
                                      double stepTime, int iterations, int stimulus) override;
    void autoArtifactEnable(bool enable, int stimulus) override;
    double autoArtifactGetCapacitance(int channel) override;
    int autoArtifactGetSize(int channel) override;
    void autoArtifactGet(int channel, double* artifact, int maximumSize, int* actualSize) override;
    void autoArtifactSet(int channel, const double* artifact, int size) override;

    // ---- Stimulus and utility outputs ---------------------------------------------------
    void setUtilityDAC(double value, int index) override;
    void setTriggerOut(int index) override;
    void setStimulusHold(double value, int stimulus) override;
    // Each member loads the stimulus made its own (Vcmd's device constructor): its device is
    // the member, its codes and ticks the member's, and the member's checks apply.
    void setVcmd(const Vcmd& vcmd, int stimulus) override;
    // The smaller of the members' counts: a stimulus loads into both.
    int mostStimulusSegments() const override;
    Vcmd* getVcmd(int stimulus) override;
    void copyVcmd(int stimulus, Vcmd& into) override;
    std::uint64_t getMaxSampleCount(double samplePeriod) override;
    std::uint64_t getStimulusSampleCount(int stimulus, double samplePeriod) override;

    // ---- Acquisition control --------------------------------------------------------------
    VELMORA_ERRNUM startAcquire(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override;
    bool hasSoftwareStimulusStatus() override;
    int takeSoftwareStimulusStatus() override;
    void startStimulus(int* stimuli, int count, bool start, bool continuous,
                       int samplePeriodMultiplier, bool internalRun) override;
    // A's refusal, then B's.
    void checkAcquireStart(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                           bool continuousStimuli, bool internalRun) override;
    void checkStimulusStart(const int* stimuli, int count, bool start, bool continuous,
                            int samplePeriodMultiplier, bool internalRun) override;
    void stopStimulus(int stimulus, bool continuous) override;
    void stopAcquire() override;
    bool isAcquiring() override;
    bool isContinuous() override;
    bool startsStimuliInsideARun() override;

    // ---- Software filter ------------------------------------------------------------------
    void swFilterEnable(bool enable, int channel) override;
    void swFilterSet(std::vector<double> kernel, int channel) override;
    void swFilterAutoDownsample(bool enable, int channel) override;
    // A's refusal, then B's (0x8000), or the owner's.
    void checkSwFilterEnable(bool enable, int channel) override;
    void checkSwFilterSet(const std::shared_ptr<const std::vector<double>>& kernel,
                          int channel) override;

    // ---- Samples ----------------------------------------------------------------------------
    unsigned getSamplesAvailable(int channel) override;
    double getI2DScale(int channel) override;
    bool readClipDetect(int channel) override;
    unsigned read(int channel, std::int16_t* samples, std::int64_t requested,
                  std::uint64_t* firstSample, bool* lastSample) override;
    unsigned read(int channel, double* samples, std::int64_t requested, std::uint64_t* firstSample,
                  bool* lastSample) override;
    unsigned read(int channel, float* samples, std::int64_t requested, std::uint64_t* firstSample,
                  bool* lastSample) override;

    // ---- Channel helpers --------------------------------------------------------------------
    void setSource(int channel, int source) override;
    int getSource(int channel) override;
    int getGain(int channel) override;
    void setGain(int channel, int gain, bool writeRegisters) override;
    // Each member writes its register, whatever writeRegister says: the pair has none.
    void setStimulusSelect(int channel, int stimulus, bool writeRegister) override;
    // Does nothing: neither member's utility outputs change.
    void setUtilityStimulusSelect(int utility, int stimulus) override;

    // ---- Telegraph outputs, filter conversions, switches, labels --------------------------
    void setTelegraphEnable(bool enable) override;
    void updateTelegraphs() override;
    double besselValue2Freq(int value) override;
    int besselFreq2Value(double khz) override;
    void setDebugOutput(bool enable) override;
    void setDACValue(int dac, int code) override;
    const char16_t* getGainLabel(int gain) override;
    const char16_t* getGain1Label(int index) override;
    const char16_t* getGain2Label(int index) override;

    // ---- Further device operations ----------------------------------------------------------
    void doZap(double amplitude, double duration, int* channels, int channelCount) override;
    int getHWVersion() override;
    VELMORA_ERRNUM getOffsets(int gain, double* offsets) override;
    VELMORA_ERRNUM setOffsets(int gain, const double* offsets) override;
    // The calling thread's transfer count; when the thread made transfers since (its own or
    // through the call's helper threads, whose counts are added to it), each member confirms all
    // its transfers so far (A, then B).
    TransferMark transferMark() override;
    void confirmTransfers(const TransferMark& mark) override;

private:
    // A procedure on `stimulus`: each member's stimuli, then whether each can run (another
    // thread's procedure, an acquisition its sweeps cannot join), A's refusal first.
    void checkProcedure(int stimulus, const char* function);

    // Device A; its channels come first. Not owned.
    Hardware* const ampA;
    // Device B; its channels follow A's. Not owned.
    Hardware* const ampB;
    // A's pass and failure counts, then B's, from the pair's last diagnostics run.
    int diagnosticsCounts[4] = {0, 0, 0, 0};
};

} // namespace OrvanecAPI
