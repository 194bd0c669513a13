// Exports of the acquisition family: starting and stopping acquisitions and stimuli, the
// channel and trigger switches, the callbacks, the reads, the queue sizes, the ADC offsets and
// the two device outputs.
//
// Each export makes its own argument checks in a fixed order and forwards to one operation of
// the device. A negative stimulus index or channel is refused before the handle is looked at;
// a comparison with one of the device's counts needs the device, so it follows the handle
// check, and the exports that check around the handle check it once more just before the
// device operation is called.
#include "api/orvane3000api.h"

#include <cstdint>
#include <ostream>

using namespace velmora;
using OrvanecAPI::kAllChannels;

namespace {

// Location lines of the exports' refusals.
constexpr unsigned kLineEnableChannel = 1817;
constexpr unsigned kLineStartPeriod = 1872;
constexpr unsigned kLineStartStimulusIndex = 1893;
constexpr unsigned kLineStartStimulusPeriod = 1896;
constexpr unsigned kLineStartStimuliList = 1926;
constexpr unsigned kLineStartStimuliIndex = 1928;
constexpr unsigned kLineStartStimuliPeriod = 1932;
constexpr unsigned kLineStopStimulusIndex = 1951;
constexpr unsigned kLineReadD = 1983;
constexpr unsigned kLineReadF = 2002;
constexpr unsigned kLineReadI = 2021;
constexpr unsigned kLineClipDetect = 2040;
constexpr unsigned kLineAvailableChannel = 2058;
constexpr unsigned kLineAvailablePointer = 2061;
constexpr unsigned kLineScaleChannel = 2078;
constexpr unsigned kLineScalePointer = 2081;
constexpr unsigned kLineGetOffsetsPointer = 2101;
constexpr unsigned kLineGetOffsetsGain = 2104;
constexpr unsigned kLineGetOffsetsResult = 2107;
constexpr unsigned kLineSetOffsetsGain = 2123;
constexpr unsigned kLineSetOffsetsResult = 2126;

// Largest sample-period multiplier: one sample every 65535 device periods (3.3 s at 20 kHz).
// The multiplier never reaches a device; it is the channels' decimation window, and a larger
// one would leave a run without samples for minutes to days and make every kernel spread over
// the window (auto-downsampling) cost its width again in time and memory at each start.
constexpr int kMaxSamplePeriodMultiplier = 65535;

// Refuses a stimulus index: a negative one before the handle is looked at, one beyond the
// device's stimuli after.
void check_stimulus(const Call& call, int index, unsigned line) {
    call.require(index >= 0, line, VELMORA_ERR_INVALID_STIMULUS);
    const Hardware& device = call.device();
    call.require(index < device.hwProps.nstimuli, line, VELMORA_ERR_INVALID_STIMULUS);
}

// Refuses a channel outside [0, nchans): a negative one before the handle is looked at.
// 0x8000 passes only where `all_allowed`.
void check_channel(const Call& call, int channel, bool all_allowed, unsigned line) {
    call.require(channel >= 0, line, VELMORA_ERR_INVALID_CHANNEL);
    const Hardware& device = call.device();
    call.require(channel < device.hwProps.nchans || (all_allowed && channel == kAllChannels), line,
                 VELMORA_ERR_INVALID_CHANNEL);
}

// The common body of the three reads. The count is widened with its sign: the device refuses a
// negative one. After any failure the caller's count is 0, stored before the frame reports the
// error, whatever the channel had already copied.
//
// The channel writes the first sample's number as a std::uint64_t, which is not the caller's
// unsigned long long: it goes through a copy that starts with the caller's value (the channel
// leaves it alone when it has no run) and is copied back however the read ends. A null pointer
// is passed on as null for the channel to refuse.
template <class Sample>
void read_samples(const Call& call, unsigned line, int chan, int requested, Sample* data,
                  unsigned int* actual_samples, unsigned long long* first_sample_timestamp,
                  bool* last_sample_flag) {
    call.require(actual_samples != nullptr, line, VELMORA_ERR_RETURN_POINTER_NULL);
    std::uint64_t first = first_sample_timestamp != nullptr ? *first_sample_timestamp : 0;
    std::uint64_t* first_out = first_sample_timestamp != nullptr ? &first : nullptr;
    try {
        *actual_samples =
            call.device().read(chan, data, std::int64_t{requested}, first_out, last_sample_flag);
    } catch (...) {
        *actual_samples = 0;
        if (first_out != nullptr) {
            *first_sample_timestamp = first;
        }
        throw;
    }
    if (first_out != nullptr) {
        *first_sample_timestamp = first;
    }
}

// The frame of the three read exports, which differ in the sample type and the line of their
// pointer check.
template <class Sample>
VELMORA_ERRNUM read_export(const char* function, unsigned line, int h, int chan, int requested,
                           Sample* data, unsigned int* actual_samples,
                           unsigned long long* first_sample_timestamp, bool* last_sample_flag) {
    return traced(function,
                  "h, chan, requested_samples, data, actual_samples, first_sample_timestamp, "
                  "last_sample_flag",
                  h, chan, requested, data, actual_samples, first_sample_timestamp,
                  last_sample_flag)
        .run(h, [&](Call& call) {
            read_samples(call, line, chan, requested, data, actual_samples, first_sample_timestamp,
                         last_sample_flag);
        });
}

// The trace line that the list form of the stimulus start writes in place of the Enter and
// Exit lines: the handle, the listed indices, the two flags as 1 or 0 and the multiplier; the
// count is not shown. A null list shows as <NULL>.
void trace_start_stimuli(const char* function, int h, const int* indices, int count, bool start,
                         bool continuous, int multiplier) {
    std::ofstream& trace = trace_file();
    if (!trace.is_open()) {
        return;
    }
    const vmu::LockGuard lock(vmu::trace_mutex());
    trace << "thread_id = ";
    vmu::write_thread_id(trace);
    trace << '\t' << function << '(' << h << ", [";
    if (indices == nullptr) {
        trace << "<NULL>";
    } else {
        for (int i = 0; i < count; ++i) {
            trace << (i > 0 ? "," : "") << indices[i];
        }
    }
    trace << "], " << (start ? 1 : 0) << ", " << (continuous ? 1 : 0) << ", " << multiplier << ");"
          << '\n';
    trace.flush();
}

} // namespace

extern "C" {

// ---- Acquisition and stimulus control ------------------------------------------------------

// The back ends refuse a multiplier below 1 themselves; the export checks only the handle.
VELMORA_API VELMORA_ERRNUM velmora_acquire_start(int h, int sample_period_multiplier,
                                                 bool continuous, bool start_stimuli,
                                                 bool continuous_stimuli, bool start_on_trigger) {
    return traced(__func__,
                  "h, sample_period_multiplier, continuous, start_stimuli, continuous_stimuli, "
                  "start_on_trigger",
                  h, sample_period_multiplier, continuous, start_stimuli, continuous_stimuli,
                  start_on_trigger)
        .run(h, [&](Call& call) {
            Hardware& device = call.device();
            // One below 1 is the back end's to refuse, with its own location line.
            call.require(sample_period_multiplier <= kMaxSamplePeriodMultiplier, kLineStartPeriod,
                         VELMORA_ERR_INVALID_SAMPLE_PERIOD);
            const VELMORA_ERRNUM code =
                device.startAcquire(sample_period_multiplier, continuous, start_stimuli,
                                    continuous_stimuli, start_on_trigger, false);
            // The back ends throw what fails; a code they return instead is not success.
            if (code != VELMORA_ERR_OK) {
                throw code;
            }
            // A start confirms its own transfers: a close may end its wait, and then the device
            // is not touched again.
            call.skipTransferCheck();
        });
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_stop(int h) {
    return traced(__func__, "h", h).run(h, [&](Call& call) {
        call.device().stopAcquire();
        // A stop has done its work when the library's run has ended: a module that is gone
        // plays nothing either, so its lost stop commands fail nothing.
        call.skipTransferCheck();
    });
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_start_stimulus(int h, int stimulus_index, bool start,
                                                          bool continuous,
                                                          int sample_period_multiplier) {
    return traced(__func__, "h, stimulus_index, start, continuous, sample_period_multiplier", h,
                  stimulus_index, start, continuous, sample_period_multiplier)
        .run(h, [&](Call& call) {
            check_stimulus(call, stimulus_index, kLineStartStimulusIndex);
            call.require(sample_period_multiplier > 0 &&
                             sample_period_multiplier <= kMaxSamplePeriodMultiplier,
                         kLineStartStimulusPeriod, VELMORA_ERR_INVALID_SAMPLE_PERIOD);
            int list[1] = {stimulus_index};
            call.device().startStimulus(list, 1, start, continuous, sample_period_multiplier,
                                        false);
        });
}

// A null list with a positive count is refused before anything else: the indices would be read
// through it.
VELMORA_API VELMORA_ERRNUM velmora_acquire_start_stimuli(int h, int* stimulus_indices,
                                                         int stimulus_count, bool start,
                                                         bool continuous,
                                                         int sample_period_multiplier) {
    trace_start_stimuli(__func__, h, stimulus_indices, stimulus_count, start, continuous,
                        sample_period_multiplier);
    return untraced(__func__, h).run([&](Call& call) {
        call.require(stimulus_indices != nullptr || stimulus_count <= 0, kLineStartStimuliList,
                     VELMORA_ERR_ARGUMENT_POINTER_NULL);
        for (int i = 0; i < stimulus_count; ++i) {
            check_stimulus(call, stimulus_indices[i], kLineStartStimuliIndex);
        }
        call.require(sample_period_multiplier > 0 &&
                         sample_period_multiplier <= kMaxSamplePeriodMultiplier,
                     kLineStartStimuliPeriod, VELMORA_ERR_INVALID_SAMPLE_PERIOD);
        call.device().startStimulus(stimulus_indices, stimulus_count, start, continuous,
                                    sample_period_multiplier, false);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_stop_stimulus(int h, int stimulus_index,
                                                         bool continuous) {
    return traced(__func__, "h, stimulus_index, continuous", h, stimulus_index, continuous)
        .run(h, [&](Call& call) {
            check_stimulus(call, stimulus_index, kLineStopStimulusIndex);
            call.device().stopStimulus(stimulus_index, continuous);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_set_trigger_in_mode(int h, bool active_high,
                                                               double debounce_delay) {
    return traced(__func__, "h, active_high, debounce_delay", h, active_high, debounce_delay)
        .run(h, [&](Call& call) { call.device().setTriggerInMode(active_high, debounce_delay); });
}

// The channel and the window are the device operation's to check.
VELMORA_API VELMORA_ERRNUM velmora_acquire_enable_auto_zero(int h, int channel, bool enable,
                                                            int window_size) {
    return traced(__func__, "h, channel, enable, window_size", h, channel, enable, window_size)
        .run(h, [&](Call& call) { call.device().enableAutoZero(channel, enable, window_size); });
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_enable_channel(int h, int channel, bool enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        check_channel(call, channel, true, kLineEnableChannel);
        call.device().enableChannel(channel, enable);
    });
}

// ---- Settings and callbacks --------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_acquire_set_buffer_size(int h, unsigned int samples_per_chan) {
    return traced(__func__, "h, samples_per_chan", h, samples_per_chan).run(h, [&](Call& call) {
        call.device().setAcquireBufferSize(samples_per_chan);
    });
}

// samples_per_callback is stored but not traced.
VELMORA_API VELMORA_ERRNUM velmora_acquire_set_callback(int h, velmora_acquire_callback f,
                                                        int samples_per_callback) {
    return traced(__func__, "h, f", h, f).run(h, [&](Call& call) {
        call.device().setAcquireCallback(f);
        call.device().setAcquireCallbackCount(samples_per_callback);
    });
}

// Stored in the object behind the handle; the notification thread reads it at each stimulus
// event.
VELMORA_API VELMORA_ERRNUM velmora_stimulus_set_callback(int h, velmora_stimulus_callback f) {
    return traced(__func__, "h, f", h, f).run(h, [&](Call& call) {
        call.device().setStimulusCallback(f);
    });
}

// ---- Samples -------------------------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_acquire_read_i(int h, int chan, int requested_samples,
                                                  short* data, unsigned int* actual_samples,
                                                  unsigned long long* first_sample_timestamp,
                                                  bool* last_sample_flag) {
    return read_export(__func__, kLineReadI, h, chan, requested_samples, data, actual_samples,
                       first_sample_timestamp, last_sample_flag);
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_read_f(int h, int chan, int requested_samples,
                                                  float* data, unsigned int* actual_samples,
                                                  unsigned long long* first_sample_timestamp,
                                                  bool* last_sample_flag) {
    return read_export(__func__, kLineReadF, h, chan, requested_samples, data, actual_samples,
                       first_sample_timestamp, last_sample_flag);
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_read_d(int h, int chan, int requested_samples,
                                                  double* data, unsigned int* actual_samples,
                                                  unsigned long long* first_sample_timestamp,
                                                  bool* last_sample_flag) {
    return read_export(__func__, kLineReadD, h, chan, requested_samples, data, actual_samples,
                       first_sample_timestamp, last_sample_flag);
}

// One channel only: 0x8000 is refused although the device operation would take it.
VELMORA_API VELMORA_ERRNUM velmora_acquire_samples_available(int h, int chan,
                                                             unsigned int* samples_available) {
    return traced(__func__, "h, chan, samples_available", h, chan, samples_available)
        .run(h, [&](Call& call) {
            check_channel(call, chan, false, kLineAvailableChannel);
            call.require(samples_available != nullptr, kLineAvailablePointer,
                         VELMORA_ERR_RETURN_POINTER_NULL);
            *samples_available = call.device().getSamplesAvailable(chan);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_read_clip_detect(int h, int chan,
                                                            bool* clipping_detected) {
    return traced(__func__, "h, chan, clipping_detected", h, chan, clipping_detected)
        .run(h, [&](Call& call) {
            call.require(clipping_detected != nullptr, kLineClipDetect,
                         VELMORA_ERR_RETURN_POINTER_NULL);
            *clipping_detected = call.device().readClipDetect(chan);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_i2d_scale(int h, int chan, double* scale) {
    return traced(__func__, "h, chan, scale", h, chan, scale).run(h, [&](Call& call) {
        check_channel(call, chan, false, kLineScaleChannel);
        call.require(scale != nullptr, kLineScalePointer, VELMORA_ERR_RETURN_POINTER_NULL);
        *scale = call.device().getI2DScale(chan);
    });
}

// ---- ADC offsets ---------------------------------------------------------------------------
//
// The gain index selects a row of the device's offset tables, so one outside [0, ngains) is
// refused rather than passed on.

// A null offs is reported, not thrown: no location line, and before the handle is looked at.
VELMORA_API VELMORA_ERRNUM velmora_acquire_set_offsets(int h, int g, double* offs) {
    return traced(__func__, "h, g, offs", h, g, offs).run(h, [&](Call& call) {
        if (offs == nullptr) {
            return call.report(VELMORA_ERR_RETURN_POINTER_NULL);
        }
        Hardware& device = call.device();
        call.require(g >= 0 && g < device.hwProps.ngains, kLineSetOffsetsGain,
                     VELMORA_ERR_INVALID_CHOICE);
        const VELMORA_ERRNUM code = device.setOffsets(g, offs);
        call.require(code == VELMORA_ERR_OK, kLineSetOffsetsResult, code);
        return VELMORA_ERR_OK;
    });
}

VELMORA_API VELMORA_ERRNUM velmora_acquire_get_offsets(int h, int g, double* offs) {
    return traced(__func__, "h, g, offs", h, g, offs).run(h, [&](Call& call) {
        call.require(offs != nullptr, kLineGetOffsetsPointer, VELMORA_ERR_RETURN_POINTER_NULL);
        Hardware& device = call.device();
        call.require(g >= 0 && g < device.hwProps.ngains, kLineGetOffsetsGain,
                     VELMORA_ERR_INVALID_CHOICE);
        const VELMORA_ERRNUM code = device.getOffsets(g, offs);
        call.require(code == VELMORA_ERR_OK, kLineGetOffsetsResult, code);
    });
}

// ---- Device outputs ------------------------------------------------------------------------

// The index and the value are the device's to check.
VELMORA_API VELMORA_ERRNUM velmora_utility_dac_set(int h, double value, int index) {
    return traced(__func__, "h, value, index", h, value, index).run(h, [&](Call& call) {
        call.device().setUtilityDAC(value, index);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_telegraph_enable(int h, bool enable) {
    return traced(__func__, "h, enable", h, enable).run(h, [&](Call& call) {
        call.device().setTelegraphEnable(enable);
    });
}

} // extern "C"
