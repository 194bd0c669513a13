// What every automatic procedure of a device shares: the guard that gives a borrowed stimulus
// its waveform and holding level back, the sweep routine that plays a loaded test stimulus once
// as an internal run and reduces each following channel's samples to a response, a baseline
// and a step amplitude, and the mean of a response.
//
// A procedure runs on the caller's thread. It takes a ProcedureClaim once its arguments are
// checked, before it changes anything; then it creates a RestoreStimulusOnDestruction for the
// stimulus index it borrows, sets a holding level, loads a test stimulus of constant segments
// (makeTestStimulus) and calls autoCompensateAcquire once per sweep; at its normal end it calls
// restore() on its guards so that a failure to put the stimulus back is reported, and on every
// other way out the guards' destructors put it back.
//
// Errors are thrown as VELMORA_ERRNUM values after a location line naming
// "src/auto_compensation/auto_comp".
#pragma once

#include "device/hardware.h"
#include "stimulus/stimulus.h"

#include <string>
#include <utility>
#include <vector>

namespace OrvanecAPI {

// Keeps a deep copy of one stimulus of a device and its holding level, and puts both back.
// Construction copies the stimulus, then reads the holding level (a device without holding
// levels refuses there, before anything changed). Not copyable.
class RestoreStimulusOnDestruction {
public:
    RestoreStimulusOnDestruction(Hardware* hw, int stimulus);
    // Puts the holding level and then the stimulus back unless restore() already did. A
    // failure here is dropped (with its location line written by the failing operation): the
    // guard is destroyed either at the end of a procedure that already failed, or after an
    // explicit restore(), so there is no result left to replace.
    ~RestoreStimulusOnDestruction();

    RestoreStimulusOnDestruction(const RestoreStimulusOnDestruction&) = delete;
    RestoreStimulusOnDestruction& operator=(const RestoreStimulusOnDestruction&) = delete;

    // Puts the holding level back, then the stimulus; once only. A failure of the holding
    // level is thrown after the stimulus has still been put back (a failure of that is
    // dropped); the guard counts as restored then: its destructor does not try again.
    void restore();

    int stimulus() const { return stimulus_; }

private:
    // The saved holding level on its saved DAC code.
    void restoreHold();

    Hardware* hw_;
    int stimulus_;
    Vcmd saved_;
    double savedHold_;
    bool restored_ = false;
};

// A test stimulus for the device: the constant segments (level in volts, duration in seconds)
// in order, appended with Vcmd::add_step (kind SET, digital output 0, slew 0).
Vcmd makeTestStimulus(Hardware& hw, const std::vector<std::pair<double, double>>& steps);

// The channels that follow a stimulus, in ascending order (none for an index without a set).
// Copied under the sets' lock, so that the caller may write registers for them afterwards.
std::vector<int> stimulusChannelsOf(Hardware& hw, int stimulus);

// Refuses a procedure called while the device runs an acquisition that its sweeps cannot join
// (Hardware::runForSweeps), with VELMORA_ERR_DEVICE_CONTENTION and a location line naming
// `procedure`. Procedures call it at their entry (ProcedureClaim does), before they change a
// setting or send anything to the device: their sweeps would be refused anyway, and everything
// changed until then would reach the device in the middle of the caller's recording.
void refuseAcquisitionItCannotJoin(Hardware& hw, const char* procedure);

// The device's procedure slot (Hardware::claimProcedureSlot), for a call that must not meet a
// procedure: a calibration switch made through the interface (the scale and ADC offset
// calibrations switched on or off) or a calibration load. Another thread's switch is waited for
// (it takes microseconds); while a procedure of another thread holds the slot, refused with
// VELMORA_ERR_DEVICE_CONTENTION and a location line naming `operation`, so that the
// procedure's own switch at its end cannot undo it; never refused for an acquisition. Inside a
// procedure's claim, on its thread, it claims nothing more. Not copyable.
class SwitchClaim {
public:
    SwitchClaim(Hardware& hw, const char* operation, SlotClaim kind = SlotClaim::Switch);
    ~SwitchClaim();
    SwitchClaim(const SwitchClaim&) = delete;
    SwitchClaim& operator=(const SwitchClaim&) = delete;

private:
    Hardware& hw_;
    bool outermost_ = false;
};

// A procedure's claim on its device, taken at its entry after its argument checks and before
// it changes a setting or sends anything, held to its end: the device's procedure slot as a
// procedure (it waits for another thread's switch), then refuseAcquisitionItCannotJoin.
// Another procedure running on the device, from another thread, is refused with
// VELMORA_ERR_DEVICE_CONTENTION and a location line naming `procedure`; a refused claim holds
// nothing. A procedure called inside another's claim, on its thread, claims nothing more. Not
// copyable.
class ProcedureClaim {
public:
    ProcedureClaim(Hardware& hw, const char* procedure);
    ProcedureClaim(const ProcedureClaim&) = delete;
    ProcedureClaim& operator=(const ProcedureClaim&) = delete;

private:
    SwitchClaim slot_;
};

// For its scope, the sweeps of the procedure holding the slot start runs of their own and are
// refused rather than join a run a caller starts meanwhile (Hardware::setSweepsOwnRunOnly).
class OwnRunSweeps {
public:
    explicit OwnRunSweeps(Hardware& hw) : hw_(hw) { hw_.setSweepsOwnRunOnly(true); }
    ~OwnRunSweeps() { hw_.setSweepsOwnRunOnly(false); }
    OwnRunSweeps(const OwnRunSweeps&) = delete;
    OwnRunSweeps& operator=(const OwnRunSweeps&) = delete;

private:
    Hardware& hw_;
};

// Refuses, with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE and a location line naming `procedure`, a
// test stimulus with a segment the device would refuse (a level outside the stimulus's range, a
// duration it cannot play): the caller's levels are checked before the holding level or the
// stimulus is touched, in whatever units the user configuration gives the stimulus.
void refuseLevelsOutsideTheStimulus(const Vcmd& test, const char* procedure);

// The most sweeps (artifact capture) or hold-and-step pairs (capacitance compensation) one
// procedure call takes: far above what a measurement needs, and a bound on its duration.
inline constexpr int kMostProcedureIterations = 1000;

// The most hold-and-step pairs the capacitance compensation takes on a device: its test stimulus
// holds two segments per pair, so half of what the device loads (mostStimulusSegments), and at
// most kMostProcedureIterations. More pairs would build a stimulus the device refuses.
int mostCompensationPairs(Hardware& hw);

// The sample period of the procedures' sweeps: sample_period_min / downsampleFactor.
double sweepPeriod(const Hardware& hw);

// The number of samples one sweep of a loaded stimulus holds at the sweeps' period. A
// stimulus whose count does not fit a sample buffer is refused with VELMORA_ERR_INTERNAL.
int sweepSampleCount(Hardware& hw, int stimulus);

// One sweep of stimulus `stimulus` as an internal run, reduced per following channel c (all
// results indexed by channel number; the containers are sized by the caller and never
// resized):
// - baseline b: the mean of the samples at j + r x repeatStride for the `repeats` repeats r and
//   j in holdSamples - baselineWindow .. holdSamples - 1, rounded to the nearest integer
//   (halves away from zero, for either sign); 0 when baselineWindow is 0;
// - step s: the integer mean of the last third (trunc(responseSamples / 3) samples) of every
//   repeat's response, taken at (r + 1) x (holdSamples + responseSamples) - 1 - t, minus b; 0
//   when that third is empty;
// - response: (*responses)[c][j] for j < responseSamples: the repeat average of
//   sample[holdSamples + r x repeatStride + j] - b.
// baselines and steps may be null. A running acquisition that is not continuous is refused
// with VELMORA_ERR_DEVICE_CONTENTION before anything starts; during a continuous one only the
// stimulus is started and the acquisition keeps running; otherwise the routine starts its own
// acquisition and stops it on every way out. A geometry whose windows leave the sweep, fewer
// than one repeat where a window needs one, or result containers too small for the channels
// and windows are refused with VELMORA_ERR_INTERNAL before anything starts. A channel that
// delivers fewer samples than the sweep holds: VELMORA_ERR_INTERNAL (results of earlier
// channels stay). With a trace stream set and a dump name, the sweep's samples are also
// recorded in "s<stimulus>_<dumpName>" in the working directory. Returns 0.
int autoCompensateAcquire(Hardware& hw, int stimulus, int holdSamples, int responseSamples,
                          int baselineWindow, std::vector<std::vector<double>>* responses,
                          int repeats, int repeatStride, std::vector<double>* baselines,
                          std::vector<double>* steps, std::string dumpName);

// The same sweep, the response of channel c going to (*table)[c][slot] (the capacitance
// compensation's per-register table); no baselines or steps are kept.
int autoCompensateAcquire(Hardware& hw, int stimulus, int holdSamples, int responseSamples,
                          int baselineWindow, std::vector<std::vector<std::vector<double>>>* table,
                          int slot, int repeats, int repeatStride, std::string dumpName);

// The mean of values[0] .. values[n - 1]. n below 1: VELMORA_ERR_INTERNAL, values not read.
double windowed_average(const double* values, int n);

} // namespace OrvanecAPI
