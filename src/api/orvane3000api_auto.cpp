// Exports of the automatic procedures: compensation, pipette offset nulling, the ADC offset
// and scale calibrations with their switches and single entries, the offset-adjust mode, and
// the artifact templates.
//
// Each export checks its own arguments and calls the device's procedure, which runs on the
// calling thread. A stimulus index is checked against the device (a negative one before the
// handle), a channel against the device's channels, and the numbers a procedure would turn
// into test levels, durations or counts must be finite and in range: a procedure never plays a
// step of nothing, divides by an empty sweep or writes a result that is not a number.
#include "api/orvane3000api.h"
#include "auto_compensation/auto_frame.h"

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <optional>

using namespace velmora;

namespace {

// Location lines of the refusals.
constexpr unsigned kLineScaleStimulus = 2460;
constexpr unsigned kLineScaleEnableGetNull = 2477;
constexpr unsigned kLineCalibrateGetNull = 2537;
constexpr unsigned kLineCalibrateGetChannel = 2539;
constexpr unsigned kLineCalibrateSetChannel = 2556;
constexpr unsigned kLineOffsetStimulus = 2568;
constexpr unsigned kLineOffsetArgument = 2569;
constexpr unsigned kLineCompStimulus = 2647;
constexpr unsigned kLineCompArgument = 2648;
constexpr unsigned kLineArtifactUpdateStimulus = 2693;
constexpr unsigned kLineArtifactUpdateArgument = 2694;
constexpr unsigned kLineArtifactSetChannel = 2712;
constexpr unsigned kLineArtifactGetChannel = 2728;
constexpr unsigned kLineArtifactSizeNull = 2747;
constexpr unsigned kLineArtifactSizeChannel = 2749;
constexpr unsigned kLineCalibrateStimulus = 2771;
constexpr unsigned kLineCalibrateContention = 2772;
constexpr unsigned kLineCalibrateEnableGetNull = 2786;
constexpr unsigned kLineAdjustModeGetNull = 2803;
constexpr unsigned kLineDecayStartArgument = 2819;
constexpr unsigned kLineDecayStartResult = 2822;
constexpr unsigned kLineArtifactEnableStimulus = 2836;
constexpr unsigned kLineCapacitanceNull = 2851;
constexpr unsigned kLineCapacitanceChannel = 2853;

// A stimulus index: a negative one is refused before the handle is looked at, one not below
// the device's stimulus count after.
void checkStimulus(Call& call, int stimulus, unsigned line) {
    call.require(stimulus >= 0, line, VELMORA_ERR_INVALID_STIMULUS);
    call.require(stimulus < call.device().hwProps.nstimuli, line, VELMORA_ERR_INVALID_STIMULUS);
}

// One channel of the device (no all-channels form).
void checkChannel(Call& call, int channel, unsigned line) {
    call.require(channel >= 0 && channel < call.device().hwProps.nchans, line,
                 VELMORA_ERR_INVALID_CHANNEL);
}

bool allFinite(std::initializer_list<double> values) {
    for (double v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// The test steps of the compensation and the artifact capture: finite levels, a step that
// moves, durations above 0 and from one iteration to the most a procedure takes.
void checkSteps(Call& call, double vHold, double tHold, double vStep, double tStep, int iterations,
                unsigned line) {
    call.require(allFinite({vHold, tHold, vStep, tStep}) && vStep != 0.0 && tHold > 0.0 &&
                     tStep > 0.0 && iterations >= 1 &&
                     iterations <= OrvanecAPI::kMostProcedureIterations,
                 line, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// The extra trace line of velmora_auto_artifact_decay_start.
void traceDecayStart(const char* function, int h, double fraction) {
    std::ofstream& trace = trace_file();
    if (!trace.is_open()) {
        return;
    }
    const vmu::LockGuard lock(vmu::trace_mutex());
    trace << "thread_id = ";
    vmu::write_thread_id(trace);
    trace << '\t' << function << '(' << vmu::to_string(h) << ", " << vmu::to_string(fraction)
          << ");" << '\n';
    trace.flush();
}

} // namespace

extern "C" {

// ---- Compensation and offset nulling ---------------------------------------------------------

// Reports "not implemented" for every handle, a bad one included, without asking the device.
VELMORA_API VELMORA_ERRNUM velmora_auto_frequency_boost_filter(int h, int lpf_width, int stimulus) {
    return traced(__func__, "h, lpf_width, stimulus", h, lpf_width, stimulus)
        .run(h, [&](Call& call) { return call.report(VELMORA_ERR_NOT_IMPLEMENTED); });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_set(int h, int channel, double* artifact,
                                                     int size) {
    return traced(__func__, "h, channel, artifact, size", h, channel, artifact, size)
        .run(h, [&](Call& call) {
            checkChannel(call, channel, kLineArtifactSetChannel);
            call.device().autoArtifactSet(channel, artifact, size);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_get(int h, int channel, double* data, int max_size,
                                                     int* actual_size) {
    return traced(__func__, "h, channel, max_size, actual_size", h, channel, max_size, actual_size)
        .run(h, [&](Call& call) {
            checkChannel(call, channel, kLineArtifactGetChannel);
            call.device().autoArtifactGet(channel, data, max_size, actual_size);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_get_size(int h, int channel, int* size) {
    return traced(__func__, "h, channel, size", h, channel, size).run(h, [&](Call& call) {
        call.require(size != nullptr, kLineArtifactSizeNull, VELMORA_ERR_RETURN_POINTER_NULL);
        checkChannel(call, channel, kLineArtifactSizeChannel);
        *size = call.device().autoArtifactGetSize(channel);
    });
}

// The procedure's code comes back as it is; its failures are thrown and reported.
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_update(int h, double v_hold, double t_hold,
                                                        double v_step, double t_step,
                                                        int iterations, int stimulus_index) {
    return traced(__func__, "h, v_hold, t_hold, v_step, t_step, iterations, unused_stimulus_index",
                  h, v_hold, t_hold, v_step, t_step, iterations, stimulus_index)
        .run(h, [&](Call& call) {
            checkStimulus(call, stimulus_index, kLineArtifactUpdateStimulus);
            checkSteps(call, v_hold, t_hold, v_step, t_step, iterations,
                       kLineArtifactUpdateArgument);
            return call.device().autoArtifactUpdate(v_hold, t_hold, v_step, t_step, iterations,
                                                    stimulus_index);
        });
}

// No trace lines. The spare flag never reaches the procedure.
VELMORA_API VELMORA_ERRNUM velmora_auto_comp(int h, double v_hold, double t_hold, double v_step,
                                             double t_step, bool use_leak, bool /*spare*/,
                                             bool use_cfast, bool use_cslow_a, bool use_cslow_b,
                                             bool use_cslow_c, bool use_cslow_d,
                                             bool update_artifact, double tuning, int iterations,
                                             int stimulus_index) {
    return untraced(__func__, h).run([&](Call& call) {
        checkStimulus(call, stimulus_index, kLineCompStimulus);
        checkSteps(call, v_hold, t_hold, v_step, t_step, iterations, kLineCompArgument);
        // Decided here as well as by the procedure: a pair's members decide each for itself,
        // so one of them could start while the other refuses.
        call.require(iterations <= OrvanecAPI::mostCompensationPairs(call.device()),
                     kLineCompArgument, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        call.require(std::isfinite(tuning), kLineCompArgument, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        call.device().autoCompensate(v_hold, t_hold, v_step, t_step, use_leak, false, use_cfast,
                                     use_cslow_a, use_cslow_b, use_cslow_c, use_cslow_d,
                                     update_artifact, tuning, iterations, stimulus_index);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_offset(int h, double jp_delta, int stimulus_index) {
    return traced(__func__, "h, jp_delta, unused_stimulus_index", h, jp_delta, stimulus_index)
        .run(h, [&](Call& call) {
            checkStimulus(call, stimulus_index, kLineOffsetStimulus);
            call.require(std::isfinite(jp_delta), kLineOffsetArgument,
                         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            call.device().autoOffset(jp_delta, stimulus_index);
        });
}

// ---- Single ADC offset entries and the scale calibration -------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate_set(int h, int channel, int offset) {
    return traced(__func__, "h, channel, offset", h, channel, offset).run(h, [&](Call& call) {
        checkChannel(call, channel, kLineCalibrateSetChannel);
        call.device().autoCalibrateSet(channel, offset);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate_get(int h, int channel, int* offset) {
    return traced(__func__, "h, channel, offset", h, channel, offset).run(h, [&](Call& call) {
        call.require(offset != nullptr, kLineCalibrateGetNull, VELMORA_ERR_RETURN_POINTER_NULL);
        checkChannel(call, channel, kLineCalibrateGetChannel);
        unsigned stored = 0;
        call.device().autoCalibrateGet(channel, &stored);
        *offset = static_cast<int>(stored);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_scale_enable_get(int h, bool* enable) {
    return traced(__func__, "h, enable", h, enable).run(h, [&](Call& call) {
        call.require(enable != nullptr, kLineScaleEnableGetNull, VELMORA_ERR_ARGUMENT_POINTER_NULL);
        *enable = call.device().autoScaleEnableGet();
    });
}

// A switch is refused while another thread's procedure runs: the procedure's own switch at its
// end would undo it.
VELMORA_API VELMORA_ERRNUM velmora_auto_scale_enable(int h, bool enable) {
    return traced(__func__, "h, enable", h, enable).run(h, [&](Call& call) {
        const OrvanecAPI::SwitchClaim claim(call.device(), "autoScaleEnable");
        call.device().autoScaleEnable(enable);
    });
}

// Switching off borrows no stimulus, so the index is checked only for a measurement; it is a
// switch, refused while another thread's procedure runs (the measurement claims for itself).
VELMORA_API VELMORA_ERRNUM velmora_auto_scale(int h, bool enable, int stimulus_index) {
    return traced(__func__, "h, enable, unused_stimulus_index", h, enable, stimulus_index)
        .run(h, [&](Call& call) {
            std::optional<OrvanecAPI::SwitchClaim> claim;
            if (enable) {
                checkStimulus(call, stimulus_index, kLineScaleStimulus);
            } else {
                claim.emplace(call.device(), "autoScale");
            }
            call.device().autoScale(enable, stimulus_index);
        });
}

// ---- ADC offset calibration, offset-adjust mode, artifact settings ---------------------------

// Off first, then the hook, then the calibration asked for; the handle is checked before each
// call, and a failure ends the sequence and switches the calibration back as it was.
VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate(int h, bool enable, int unused_stimulus_index) {
    return traced(__func__, "h, enable, unused_stimulus_index", h, enable, unused_stimulus_index)
        .run(h, [&](Call& call) {
            checkStimulus(call, unused_stimulus_index, kLineCalibrateStimulus);
            // A measurement refused during a finite acquisition, or for another procedure,
            // does not switch the active calibration off first: it claims the device before.
            // Switching off is refused for another thread's procedure likewise, whose switch at
            // its end would undo it.
            std::optional<OrvanecAPI::ProcedureClaim> claim;
            std::optional<OrvanecAPI::SwitchClaim> switchClaim;
            auto& device = call.device();
            if (enable) {
                call.require(device.runForSweeps() != Hardware::RunForSweeps::NotJoinable,
                             kLineCalibrateContention, VELMORA_ERR_DEVICE_CONTENTION);
                claim.emplace(device, "autoCalibrate");
            } else {
                switchClaim.emplace(device, "autoCalibrate");
            }
            const bool wasOn = device.autoCalibrateEnableGet();
            try {
                call.device().autoCalibrate(false, unused_stimulus_index);
                call.device().autoCalibrateHook(enable, unused_stimulus_index);
                call.device().autoCalibrate(enable, unused_stimulus_index);
            } catch (...) {
                // The stored table keeps what the failed call stored (nothing of a refused
                // measurement); the switch goes back to the caller's, the first failure out.
                try {
                    device.autoCalibrateApply(wasOn);
                } catch (...) {
                    // Dropped: see above.
                }
                throw;
            }
        });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate_enable(int h, bool enable) {
    return traced(__func__, "h, enable", h, enable).run(h, [&](Call& call) {
        const OrvanecAPI::SwitchClaim claim(call.device(), "autoCalibrateEnable");
        call.device().autoCalibrateEnable(enable);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate_enable_get(int h, bool* enable) {
    return traced(__func__, "h, enable", h, enable).run(h, [&](Call& call) {
        call.require(enable != nullptr, kLineCalibrateEnableGetNull,
                     VELMORA_ERR_ARGUMENT_POINTER_NULL);
        *enable = call.device().autoCalibrateEnableGet();
    });
}

// The channel is the device's to check (0x8000 for every channel) and is not traced.
VELMORA_API VELMORA_ERRNUM
velmora_auto_comp_offset_adjust_mode_set(int h, int channel, VELMORA_OFFSET_ADJUST_MODE mode) {
    return traced(__func__, "h, mode", h, mode).run(h, [&](Call& call) {
        call.device().autoCompOffsetAdjustModeSet(channel, mode);
    });
}

VELMORA_API VELMORA_ERRNUM
velmora_auto_comp_offset_adjust_mode_get(int h, int channel, VELMORA_OFFSET_ADJUST_MODE* mode) {
    return traced(__func__, "h, mode", h, mode).run(h, [&](Call& call) {
        call.require(mode != nullptr, kLineAdjustModeGetNull, VELMORA_ERR_RETURN_POINTER_NULL);
        *mode = call.device().autoCompOffsetAdjustModeGet(channel);
    });
}

// Writes one more trace line with the call; a code the device returns becomes this export's
// error.
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_decay_start(int h, double time_fraction) {
    return traced(__func__, "h, time_fraction", h, time_fraction).run(h, [&](Call& call) {
        traceDecayStart(call.function(), h, time_fraction);
        call.require(std::isfinite(time_fraction), kLineDecayStartArgument,
                     VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        const VELMORA_ERRNUM code = call.device().autoArtifactDecayStart(time_fraction);
        call.require(code == VELMORA_ERR_OK, kLineDecayStartResult, code);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_enable(int h, bool enable, int stimulus_index) {
    return traced(__func__, "h, enable, stimulus_index", h, enable, stimulus_index)
        .run(h, [&](Call& call) {
            checkStimulus(call, stimulus_index, kLineArtifactEnableStimulus);
            call.device().autoArtifactEnable(enable, stimulus_index);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_get_capacitance(int h, int channel,
                                                                 double* capacitance) {
    return traced(__func__, "h, channel, capacitance", h, channel, capacitance)
        .run(h, [&](Call& call) {
            call.require(capacitance != nullptr, kLineCapacitanceNull,
                         VELMORA_ERR_RETURN_POINTER_NULL);
            checkChannel(call, channel, kLineCapacitanceChannel);
            *capacitance = call.device().autoArtifactGetCapacitance(channel);
        });
}

} // extern "C"
