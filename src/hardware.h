// The device interface: one Hardware object stands behind every open device handle. Every
// export reaches its device through one of the virtual operations below; back ends derive
// from this class and replace what depends on how the device is reached.
//
// Conventions for every operation:
// - It runs on the calling thread (a caller's thread through an export, an acquisition or
//   notification thread, or a helper thread of a device pair). Hardware itself serialises
//   nothing but changes of stimulusChannels (under stimulusChannelsMutex); access to the
//   device is serialised by the back ends' own locks.
// - A refused argument or request is reported by writing a location line and throwing a
//   VELMORA_ERRNUM; operations with a code result return VELMORA_ERR_OK on success.
// - Channel arguments run from 0 to nchans - 1; operations that allow it take 0x8000 for
//   every channel.
//
// The order of the virtual operations is fixed; derived classes keep it.
#pragma once

#include "acquisition/acquisition_channel.h"
#include "registers.h"
#include "stimulus/stimulus.h"
#include "velmoraamp.h"
#include "vmu/lock.h"
#include "vmu/platform.h"
#include "vmu/vmu.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

namespace OrvanecAPI {

// Channel argument that addresses every channel.
inline constexpr int kAllChannels = 0x8000;

// One channel's boost filter setting at one gain.
struct BoostSetting {
    bool enable = false;
    double lpf = 0.0;
    double gain = 0.0;
    double frequency = 0.0;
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

    // Writes the saved-state file of the device. Default: VELMORA_ERR_NOT_IMPLEMENTED.
    virtual VELMORA_ERRNUM saveHardwareToFile(const char* filename);
    // Writes the calibration block to an open file.
    virtual VELMORA_ERRNUM saveCalibrationToFile(vmu::file_handle* file);
    // Reads the calibration block from an open file.
    virtual VELMORA_ERRNUM loadCalibrationFromFile(vmu::file_handle* file);
    // Reads "velconfig.sys"; returns "Ok" or empty on success, else a description.
    virtual std::string loadSystemConfig();
    // Opens and checks a custom amplifier configuration file.
    virtual std::string loadCustomAmpConfig(const char* filename);
    virtual std::string parseCustomAmpConfig(std::istream& in);
    virtual void parseCustomAmpConfigRegister(std::istream& in, IRegisterDouble* reg);
    virtual void parseCustomAmpConfigBoost(std::istream& in);

    // ---- Argument checks --------------------------------------------------------------

    // Accepts 0 <= channel < nchans, and 0x8000 when all channels are allowed; otherwise
    // throws VELMORA_ERR_INVALID_CHANNEL. Changes nothing.
    virtual void checkChannel(int channel, bool allChannelsAllowed);
    // Half-open range of a channel argument: 0x8000 gives [0, nchans), n gives [n, n + 1).
    // Checks nothing; callers call checkChannel first.
    virtual void getChannelRange(int channel, int* first, int* end);

    // ---- User configurations ------------------------------------------------------------

    // Default of the three: VELMORA_ERR_NOT_IMPLEMENTED.
    virtual VELMORA_ERRNUM getUserConfig(int userConfig, velmora_hw_props* props,
                                         velmora_hw_props_ex_01* propsEx01);
    virtual VELMORA_ERRNUM setUserConfig(int userConfig);
    virtual int getUserConfigCurrent();

    // ---- Callbacks and error state ------------------------------------------------------

    // Stored unchecked; a null function removes the callback.
    virtual void setErrorCallback(velmora_error_callback callback);
    virtual void setAcquireCallback(velmora_acquire_callback callback);
    virtual void setAcquireCallbackCount(int samples);
    virtual int getAcquireCallbackCount();
    // Calls the error callback with (handle, code, message of the code) on the calling thread
    // and returns true; returns false when no callback is set.
    virtual bool notifyError(VELMORA_ERRNUM code);
    // The acquisition error of a channel. Every back end supplies it.
    virtual VELMORA_ERRNUM getAcquireError(int channel) = 0;

    // ---- System monitor (default: VELMORA_ERR_NOT_IMPLEMENTED) ---------------------------

    virtual VELMORA_ERRNUM SystemMonitorRun(int* resultCount, int* resultsPerController,
                                            int* resultsPerSlot);
    virtual VELMORA_ERRNUM SystemMonitorGet(int index, velmora_system_monitor_result* result);
    virtual VELMORA_ERRNUM SystemMonitorDynamicEnumerateGet(int index,
                                                            velmora_system_monitor_result* result);
    virtual VELMORA_ERRNUM SystemMonitorDynamicSet(int index);

    // ---- Diagnostics ----------------------------------------------------------------------

    virtual void DiagnosticsRun(int* passCount, int* failureCount);
    virtual void DiagnosticsGetPass(int index, const char16_t** message);
    virtual void DiagnosticsGetFailure(int index, const char16_t** message);
    // Default: nothing.
    virtual void DiagnosticsRunCommon();
    // Default: nothing; the FPGA back end reports its supply rails.
    virtual void DiagnosticsRunBoard();
    virtual void DiagnosticsRunStimuli();

    // ---- Raw register writes ------------------------------------------------------------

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

    // Queue limit of every channel object; applies to samples pushed afterwards. Unchecked.
    virtual void setAcquireBufferSize(unsigned samplesPerChannel);
    // Auto-zero of one channel or all, each followed by applyChannelOffsets for it.
    // Invalid channel: VELMORA_ERR_INVALID_CHANNEL; enable with a window below 1:
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE from the channel object (channels before it keep
    // their new setting).
    virtual void enableAutoZero(int channel, bool enable, int windowSize);

    // ---- Automatic procedures -----------------------------------------------------------

    // Calibrates every user configuration in turn, then selects the one that was current.
    // On failure the current user configuration and the enable flags are restored before
    // the error leaves.
    virtual VELMORA_ERRNUM calibrateAll();
    virtual void autoCalibrate(bool enable, int stimulus);
    virtual void autoCalibrateEnable(bool enable);
    virtual bool autoCalibrateEnableGet();
    virtual void autoCalibrateADC(bool enable, int stimulus);
    virtual void autoCalibrateApply(bool enable);
    // Recomputes and writes the offset correction of a channel or of all (0x8000).
    virtual void applyChannelOffsets(int channel);
    virtual void autoCalibrateGet(int channel, unsigned* value);
    virtual void autoCalibrateSet(int channel, int value);
    // Default: nothing.
    virtual void autoCalibrateHook(bool enable, int stimulus);
    virtual void autoScale(bool enable, int stimulus);
    virtual void autoScaleGain(bool enable, int gain);
    virtual void autoScaleEnable(bool enable);
    virtual bool autoScaleEnableGet();
    virtual void autoOffset(double pipetteOffsetStep, int stimulus);
    virtual void autoOffsetIcmd(bool enable, int stimulus);
    // Default: nothing.
    virtual void autoOffsetIcmdEnable(bool enable);
    virtual void autoOffsetIcmdDigital(bool enable, int stimulus);
    virtual void autoOffsetIcmdApply(bool enable);
    // Stores the mode of a channel or of all, re-applying each channel's offsets in turn.
    virtual void autoCompOffsetAdjustModeSet(int channel, int mode);
    virtual int autoCompOffsetAdjustModeGet(int channel);
    virtual void autoCompensate(double vHold, double tHold, double vStep, double tStep,
                                bool useLeak, bool reserved, bool useCfast, bool useCslowA,
                                bool useCslowB, bool useCslowC, bool useCslowD, bool updateArtifact,
                                double tuning, int iterations, int stimulus);
    // Unpacks the record into the first form; the second flag is always passed as false.
    virtual void autoCompensate(const AutoCompArgs& args);
    virtual VELMORA_ERRNUM autoArtifactDecayStart(double timeFraction);
    virtual VELMORA_ERRNUM autoArtifactUpdate(double holdingLevel, double holdingTime,
                                              double stepLevel, double stepTime, int iterations,
                                              int stimulus);
    virtual void autoArtifactEnable(bool enable, int stimulus);
    virtual double autoArtifactGetCapacitance(int channel);
    virtual int autoArtifactGetSize(int channel);
    virtual void autoArtifactGet(int channel, double* artifact, int maximumSize, int* actualSize);
    virtual void autoArtifactSet(int channel, const double* artifact, int size);
    virtual void autoFrequencyBoostFilter(int filterWidth, int stimulus);

    // ---- Stimulus and utility outputs ---------------------------------------------------

    // Defaults: VELMORA_ERR_NOT_IMPLEMENTED, or VELMORA_ERR_NOT_SUPPORTED for the holding
    // level.
    virtual void setUtilityDAC(double value, int index);
    virtual void setTriggerOut(int index);
    virtual void setStimulusHold(double value, int stimulus);
    virtual double getStimulusHold(int stimulus);
    virtual void setVcmd(const Vcmd& vcmd, int stimulus);
    // The stimulus object of an index; unchecked, callers pass 0 to nstimuli - 1.
    virtual Vcmd* getVcmd(int stimulus);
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
    virtual bool isAcquiring() = 0;
    virtual bool isContinuous() = 0;

    // ---- Software filter ------------------------------------------------------------------

    virtual void swFilterEnable(bool enable, int channel);
    virtual void swFilterSet(std::vector<double> kernel, int channel);
    virtual void swFilterAutoDownsample(bool enable, int channel);

    // ---- Samples ----------------------------------------------------------------------------

    // Samples waiting in a channel's queue; for 0x8000 the smallest count over all channels.
    virtual unsigned getSamplesAvailable(int channel);
    // Physical units per ADC count of a channel.
    virtual double getI2DScale(int channel);
    // The channel's clip flag, cleared by the read.
    virtual bool readClipDetect(int channel);
    // The channel object's read from the caller's queue.
    virtual unsigned read(int channel, std::int16_t* samples, unsigned requested,
                          std::uint64_t* firstSample, bool* lastSample);
    virtual unsigned read(int channel, double* samples, unsigned requested,
                          std::uint64_t* firstSample, bool* lastSample);
    virtual unsigned read(int channel, float* samples, unsigned requested,
                          std::uint64_t* firstSample, bool* lastSample);

    // ---- Channel helpers --------------------------------------------------------------------

    virtual void setSource(int channel, int source);
    virtual int getSource(int channel);
    virtual int getGain(int channel);
    virtual void setGain(int channel, int gain, bool writeRegisters);
    virtual void setStimulusSelect(int channel, int stimulus, bool writeRegister);
    virtual void setUtilityStimulusSelect(int utility, int stimulus);
    // Applies the boost settings of the channel's current gain (0x8000: every channel). Bound
    // to the gain register's change signal by the Orvane Plus register table. Interim: does
    // nothing until the boost channel operations exist.
    void applyBoostSettings(int channel);

    // ---- Telegraph outputs ------------------------------------------------------------------

    virtual void setTelegraphEnable(bool enable) = 0;
    virtual void updateTelegraphs() = 0;

    // ---- Filter value conversions (forwarded to the register set) ------------------------

    virtual double besselValue2Freq(int value);
    virtual int besselFreq2Value(double khz);
    virtual double hpfValue2Freq(int value);
    virtual int hpfFreq2Value(double hz);

    // ---- Back-end switches (default: nothing) --------------------------------------------

    virtual void setDebugOutput(bool enable);
    virtual void setDACValue(int dac, int code);

    // ---- Counts and labels ------------------------------------------------------------------

    virtual int getChannelCount();
    virtual int getGainCount();
    virtual int getStimulusCount();
    virtual const char16_t* getGainLabel(int gain);
    virtual const char16_t* getGain1Label(int index);
    virtual const char16_t* getGain2Label(int index);
    virtual const char16_t* getSourceLabel(int source);

    // ---- Device layout ----------------------------------------------------------------------

    virtual void sendInitCommands();
    virtual void configureSlots();
    // Hardware channel number used by register writes. Default: the channel itself.
    virtual int mapChannelAddress(int channel);
    // Channel of a position of the acquisition data stream. Default: the position itself.
    virtual int mapChannel(int position);
    // The channel object of a channel; no all-channels form. Invalid: INVALID_CHANNEL.
    virtual AcquisitionChannel* getQueue(int channel);

    // ---- Further device operations ----------------------------------------------------------

    virtual void doZap(double duration, double amplitude, int* channels, int channelCount);
    virtual int getHWVersion();
    virtual VELMORA_ERRNUM getOffsets(int gain, double* offsets);
    virtual VELMORA_ERRNUM setOffsets(int gain, const double* offsets);

    // ---- Members ------------------------------------------------------------------------------

    int handle;
    int model = 0;
    int hwVersion = 0;
    int hwRevision = 0;
    int propsUserConfig = 0;
    int userConfig = 0;
    velmora_hw_props hwProps{};
    velmora_hw_props_ex_01 hwPropsEx01{};
    VELMORA_ERRNUM initError = VELMORA_ERR_OK;
    // Written by the caller's thread, read by the notification thread.
    std::atomic<velmora_acquire_callback> acquireCallback{nullptr};
    std::atomic<velmora_stimulus_callback> stimulusCallback{nullptr};
    std::atomic<velmora_error_callback> errorCallback{nullptr};
    std::atomic<int> acquireCallbackCount{1024};
    std::vector<Vcmd> vcmds;
    // nstimuli + 1 sets: set s < nstimuli holds the enabled channels that follow stimulus s,
    // the last set the disabled channels. Guarded by stimulusChannelsMutex.
    std::vector<std::set<int>> stimulusChannels GUARDED_BY(stimulusChannelsMutex);
    vmu::Mutex stimulusChannelsMutex;
    std::vector<AcquisitionChannel> channels;
    int samplePeriodMultiplier = 1;
    int downsampleFactor = 1;
    // Serial number of the FPGA module as the module reports it; set by the FPGA back end when
    // the device is opened, written into the saved-state file and read by the Orvane Plus
    // register table.
    std::string serialNumber;
    // [user configuration][source][gain][filter setting][channel]
    std::vector<std::vector<std::vector<std::vector<std::vector<std::int32_t>>>>> adcOffsetTables;
    // [user configuration][gain][channel]
    std::vector<std::vector<std::vector<double>>> scaleTables;
    std::vector<std::vector<std::vector<double>>> scaleOffsetTables;
    // [user configuration][stimulus]
    std::vector<std::vector<double>> stimulusDacOffsetTables;
    // Active copies of the current user configuration's rows.
    std::vector<std::vector<std::vector<std::vector<std::int32_t>>>> adcOffsets;
    std::vector<std::vector<double>> scales;
    std::vector<std::vector<double>> scaleOffsets;
    std::vector<double> stimulusDacOffsets;
    // [channel][gain]
    std::vector<std::vector<BoostSetting>> boostSettings;
    bool autoCalibrateEnabled = false;
    bool autoScaleEnabled = false;
    bool stimulusDacOffsetsEnabled = false;
    std::vector<double> feedbackResistances;
    // [gain] Boost enable code, boost frequency value and boost gain value of each gain, as
    // the boost table file and the Kovo register table give them. Empty until a table sizes
    // them.
    std::vector<int> boostEnables;
    std::vector<double> boostFrequencies;
    std::vector<double> boostGains;
    std::vector<int> offsetAdjustModes;
    std::vector<double> offsetAdjustCoefficients;
    std::vector<std::u16string> gainLabels;
    std::vector<std::u16string> gain1Labels;
    std::vector<std::u16string> gain2Labels;
    std::vector<std::u16string> sourceLabels;
    std::vector<std::u16string> diagnosticsPassMessages;
    std::vector<std::u16string> diagnosticsFailureMessages;
    Registers registers;
    double artifactDecayStart = 0.8;
    bool triggerInActiveHigh = true;
    double triggerInDebounce = 0.001;
    bool invertSamples = false;
};

} // namespace OrvanecAPI
