// Exports of the service family: loading a caller's filter kernel, routing a stimulus to a
// utility output, firing a trigger output, the diagnostics and the supply-rail monitor, and the
// user configurations with their calibration.
//
// Each export makes its own checks and calls one device operation. Only
// velmora_user_config_set looks at the code its operation returns (a refused configuration is
// reported as this export's own error); the others return 0 once their operation has returned
// and learn of failures from what it throws.
#include "api/orvane3000api.h"

#include <new>
#include <string>
#include <vector>

using namespace velmora;

namespace {

// The kernel argument as the trace shows it: like any buffer, its first tap and its address,
// but the tap only when the size says there is one (an empty kernel is never read).
struct KernelArgument {
    const double* taps;
    int size;
};

std::string to_string(const KernelArgument& kernel) {
    if (kernel.taps != nullptr && kernel.size > 0) {
        return vmu::to_string(kernel.taps);
    }
    const std::string shown = kernel.taps != nullptr ? "<EMPTY>" : "<NULL>";
    return shown + "(" + vmu::address_text(kernel.taps) + ")";
}

// Location lines of the refusals.
constexpr unsigned kLineUserConfigRefused = 868;
constexpr unsigned kLineDiagnosticsRunNull = 1201;
constexpr unsigned kLineDiagnosticsPassNull = 1219;
constexpr unsigned kLineFilterKernelNull = 1330;
constexpr unsigned kLineFilterKernelSize = 1331;
constexpr unsigned kLineUtilityChannel = 1347;
constexpr unsigned kLineUtilityStimulus = 1351;

// The channel argument that addresses every channel.
constexpr int kAllChannels = 0x8000;

} // namespace

extern "C" {

// The kernel is copied before the handle is looked at, so a negative size fails as an
// allocation would (VELMORA_ERR_STD_EXCEPTION) whatever the handle; a null kernel with taps to
// read is refused there too instead of being read, and so is a kernel longer than a channel's
// filter takes, before anything is copied. The channel is the device's to check and is not
// traced.
VELMORA_API VELMORA_ERRNUM velmora_sw_filter_set(int h, double* kernel, int kernel_size,
                                                 int channel) {
    return traced(__func__, "h, kernel, kernel_size", h, KernelArgument{kernel, kernel_size},
                  kernel_size)
        .run(h, [&](Call& call) {
            if (kernel_size < 0) {
                throw std::bad_array_new_length();
            }
            call.require(kernel != nullptr || kernel_size == 0, kLineFilterKernelNull,
                         VELMORA_ERR_ARGUMENT_POINTER_NULL);
            call.require(kernel_size <= OrvanecAPI::SoftwareFilter::kMaxTaps, kLineFilterKernelSize,
                         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            std::vector<double> taps;
            if (kernel_size > 0) {
                taps.assign(kernel, kernel + kernel_size);
            }
            call.device().swFilterSet(std::move(taps), channel);
        });
}

// The stimulus count itself passes (the utility output's "none"); the device refuses a
// channel it has no utility output for, 0x8000 among them.
VELMORA_API VELMORA_ERRNUM velmora_utility_set_stimulus(int h, int channel, int stimulus_index) {
    return traced(__func__, "h, channel, stimulus_index", h, channel, stimulus_index)
        .run(h, [&](Call& call) {
            call.require(channel >= 0, kLineUtilityChannel, VELMORA_ERR_INVALID_CHANNEL);
            const int nchans = call.device().hwProps.nchans;
            call.require(channel < nchans || channel == kAllChannels, kLineUtilityChannel,
                         VELMORA_ERR_INVALID_CHANNEL);
            call.require(stimulus_index >= 0, kLineUtilityStimulus, VELMORA_ERR_INVALID_STIMULUS);
            const int nstimuli = call.device().hwProps.nstimuli;
            call.require(stimulus_index <= nstimuli, kLineUtilityStimulus,
                         VELMORA_ERR_INVALID_STIMULUS);
            call.device().setUtilityStimulusSelect(channel, stimulus_index);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_utility_trigger_out(int h, int index) {
    return traced(__func__, "h, index", h, index).run(h, [&](Call& call) {
        call.device().setTriggerOut(index);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_diagnostics_get_pass(int h, int pass_index,
                                                        const char16_t** msg) {
    return traced(__func__, "h, pass_index, msg", h, pass_index, msg).run(h, [&](Call& call) {
        call.require(msg != nullptr, kLineDiagnosticsPassNull, VELMORA_ERR_RETURN_POINTER_NULL);
        call.device().DiagnosticsGetPass(pass_index, msg);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_diagnostics_run(int h, int* pass_count, int* fail_count) {
    return traced(__func__, "h, pass_count, fail_count", h, pass_count, fail_count)
        .run(h, [&](Call& call) {
            call.require(pass_count != nullptr && fail_count != nullptr, kLineDiagnosticsRunNull,
                         VELMORA_ERR_RETURN_POINTER_NULL);
            call.device().DiagnosticsRun(pass_count, fail_count);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_system_monitor_dynamic_set(int h, int monitor_index) {
    return traced(__func__, "h, monitor_index", h, monitor_index).run(h, [&](Call& call) {
        call.device().SystemMonitorDynamicSet(monitor_index);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_system_monitor_run(int h, int* result_count,
                                                      int* results_per_controller,
                                                      int* results_per_slot) {
    return traced(__func__, "h, result_count, results_per_controller, results_per_slot", h,
                  result_count, results_per_controller, results_per_slot)
        .run(h, [&](Call& call) {
            call.device().SystemMonitorRun(result_count, results_per_controller, results_per_slot);
        });
}

// The device answers a configuration it does not have with a code; it becomes this export's
// error, reported like any other.
VELMORA_API VELMORA_ERRNUM velmora_user_config_set(int h, int user_config) {
    return traced(__func__, "h, user_config", h, user_config).run(h, [&](Call& call) {
        // The switch rebuilds the device's registers and channel objects: no other call runs
        // on the device meanwhile.
        const VELMORA_ERRNUM code = call.deviceAlone().setUserConfig(user_config);
        call.require(code == VELMORA_ERR_OK, kLineUserConfigRefused, code);
    });
}

// What the calibration's final reselection returns is not looked at; failures of the steps
// are thrown.
VELMORA_API VELMORA_ERRNUM velmora_calibrate_all(int h) {
    // Each user-configuration switch of the calibration runs alone on the device
    // (runTableRebuild); the measurements between them run beside other calls, as every
    // procedure's do.
    return traced(__func__, "h", h).run(h, [&](Call& call) { call.device().calibrateAll(); });
}

} // extern "C"
