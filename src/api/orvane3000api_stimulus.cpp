// Exports of the stimulus family: defining and reading back stimuli, counting their samples,
// the holding levels, streamed output, steering, the slew choice and zap pulses.
//
// Defining, reading and counting go through three operations shared by the plain and the
// extended segment record; they check their arguments, build or copy a `Vcmd` and throw what
// they refuse, naming themselves in the location line. The exports run them in the frame, which
// reports the code under the caller's handle. The other exports forward to one operation of the
// device, which refuses what its back end cannot do.
#include "api/orvane3000api.h"

#include "stimulus/stimulus.h"

#include <cmath>
#include <cstdint>
#include <limits>

using namespace velmora;
using OrvanecAPI::Vcmd;

namespace {

// Location lines of the operations' refusals.
constexpr unsigned kLineGetPointers = 2230;
constexpr unsigned kLineGetIndex = 2233;
constexpr unsigned kLineSetSegments = 2168;
constexpr unsigned kLineSetIndex = 2171;
constexpr unsigned kLineSegmentType = 2177;
constexpr unsigned kLineCountSegments = 2304;
constexpr unsigned kLineCountPeriod = 2307;
constexpr unsigned kLineCountRange = 2316;
constexpr unsigned kLineIndexCountIndex = 2336;
constexpr unsigned kLineIndexCountPeriod = 2339;
constexpr unsigned kLineHoldIndex = 2361;
constexpr unsigned kLineHoldValue = 2365;

// The two record forms differ only in how a record becomes a segment and back.
void append(Vcmd& v, const velmora_stimulus_segment& r) { v.add_segment(r); }
void append(Vcmd& v, const velmora_stimulus_segment_ex& r) { v.add_segment_ex(r); }
void to_record(const OrvanecAPI::StimulusSegment& s, velmora_stimulus_segment* r) {
    s.to_public(r);
}
void to_record(const OrvanecAPI::StimulusSegment& s, velmora_stimulus_segment_ex* r) {
    s.to_public_ex(r);
}

// What Vcmd::sample_count gives for a count of 2^64 or more; no count it computes below that
// reaches it, since doubles that large are multiples of 4096.
constexpr std::uint64_t kSaturatedCount = std::numeric_limits<std::uint64_t>::max();

bool valid_period(double sample_period) {
    return std::isfinite(sample_period) && sample_period > 0.0;
}

// Refuses a stimulus index: a negative one before the handle is looked at, one beyond the
// device's stimuli after. Returns the device.
Hardware& device_of_stimulus(const Call& call, int index, unsigned line) {
    call.require(index >= 0, line, VELMORA_ERR_INVALID_STIMULUS);
    Hardware& device = call.device();
    call.require(index < device.hwProps.nstimuli, line, VELMORA_ERR_INVALID_STIMULUS);
    return device;
}

bool known_type(VELMORA_STIMULUS_SEGMENT_TYPE type) {
    switch (type) {
    case VELMORA_STIMULUS_SEGMENT_SET:
    case VELMORA_STIMULUS_SEGMENT_DELTA:
    case VELMORA_STIMULUS_SEGMENT_RAMP: return true;
    }
    return false;
}

// A stimulus of the device built from the caller's records and counts, checked with verify
// (which throws what it refuses). Records beyond the 256 a stimulus holds are dropped unread;
// verify then measures the count kept against the device's segment limit. A record count
// above a limit below 256 fails that check whatever the records hold (a leading ramp only
// adds a segment), so no record is read then and verify refuses the empty stimulus with the
// same code: the count is the first check, and a count up to INT_MAX costs nothing. A kept
// record of a type the enumeration does not name is refused first: it would be stored as
// another type.
template <class Record>
Vcmd verified_stimulus(const Call& call, Hardware& device, const Record* segments,
                       int segment_count, int delta_count, int repeat_count) {
    Vcmd v(&device);
    const int limit = device.hwProps.max_stimulus_segments;
    const bool countRefused = limit < Vcmd::kMaxSegments && segment_count > limit;
    for (int i = 0; !countRefused && i < segment_count && v.segment_count() < Vcmd::kMaxSegments;
         ++i) {
        call.require(known_type(segments[i].type), kLineSegmentType,
                     VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        append(v, segments[i]);
    }
    v.delta_count = delta_count;
    v.repeat_count = repeat_count;
    v.verify();
    return v;
}

// Copies stimulus `index` out: its full segment count, at most segments_max records (a
// caller sees a cut read by the count exceeding segments_max), its delta and repeat counts.
// Nothing is written when a check fails.
template <class Record>
void get_stimulus(int h, Record* segments, int segments_max, int* segments_in_stimulus,
                  int* delta_count, int* repeat_count, int index) {
    const Call call("velmora_stimulus_get_helper", h);
    call.require(segments_in_stimulus != nullptr && delta_count != nullptr &&
                     repeat_count != nullptr,
                 kLineGetPointers, VELMORA_ERR_RETURN_POINTER_NULL);
    // Records would be written through a null array.
    call.require(segments != nullptr || segments_max <= 0, kLineGetPointers,
                 VELMORA_ERR_RETURN_POINTER_NULL);
    Hardware& device = device_of_stimulus(call, index, kLineGetIndex);
    Vcmd copy;
    device.copyVcmd(index, copy);
    const int count = copy.segment_count();
    for (int i = 0; i < count && i < segments_max; ++i) {
        to_record(*copy.segment(i), &segments[i]);
    }
    *segments_in_stimulus = count;
    *delta_count = copy.delta_count;
    *repeat_count = copy.repeat_count;
}

// Replaces stimulus `index` of the device; a stimulus that fails verify leaves the stored one
// as it was.
template <class Record>
void set_stimulus(int h, const Record* segments, int segment_count, int delta_count,
                  int repeat_count, int index) {
    const Call call("velmora_stimulus_set_helper", h);
    call.require(segments != nullptr, kLineSetSegments, VELMORA_ERR_ARGUMENT_POINTER_NULL);
    Hardware& device = device_of_stimulus(call, index, kLineSetIndex);
    const Vcmd v =
        verified_stimulus(call, device, segments, segment_count, delta_count, repeat_count);
    device.setVcmd(v, index);
    call.confirmTransfers();
}

// Samples of the stimulus over every delta iteration and repeat; nothing reaches the device.
template <class Record>
std::uint64_t count_samples(int h, const Record* segments, int segment_count, int delta_count,
                            int repeat_count, double sample_period) {
    const Call call("velmora_stimulus_sample_count_helper", h);
    call.require(segments != nullptr, kLineCountSegments, VELMORA_ERR_ARGUMENT_POINTER_NULL);
    Hardware& device = call.device();
    call.require(valid_period(sample_period), kLineCountPeriod, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const std::uint64_t count =
        verified_stimulus(call, device, segments, segment_count, delta_count, repeat_count)
            .sample_count(sample_period, -1);
    call.require(count != kSaturatedCount, kLineCountRange, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    return count;
}

// The count of one pass (delta and repeat counts 1) in 32 bits; a count that does not fit is
// refused rather than wrapped.
template <class Record>
std::uint32_t count_samples_partial(int h, const Record* segments, int segment_count,
                                    double sample_period) {
    const std::uint64_t count = count_samples(h, segments, segment_count, 1, 1, sample_period);
    const Call call("velmora_stimulus_sample_count_helper", h);
    call.require(count <= std::numeric_limits<std::uint32_t>::max(), kLineCountRange,
                 VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    return static_cast<std::uint32_t>(count);
}

} // namespace

extern "C" {

// ---- Defining and reading stimuli ---------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_stimulus_get(int h, velmora_stimulus_segment* segments,
                                                int segments_max, int* segments_in_stimulus,
                                                int* delta_count, int* repeat_count, int index) {
    return traced(__func__, "h, segments, segments_max, segments_in_stimulus", h, segments,
                  segments_max, segments_in_stimulus)
        .run(h, [&](Call&) {
            get_stimulus(h, segments, segments_max, segments_in_stimulus, delta_count, repeat_count,
                         index);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_stimulus_get_ex(int h, velmora_stimulus_segment_ex* segments,
                                                   int segments_max, int* segments_in_stimulus,
                                                   int* delta_count, int* repeat_count, int index) {
    return traced(__func__, "h, segments, segments_max, segments_in_stimulus", h, segments,
                  segments_max, segments_in_stimulus)
        .run(h, [&](Call&) {
            get_stimulus(h, segments, segments_max, segments_in_stimulus, delta_count, repeat_count,
                         index);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_stimulus_set(int h, const velmora_stimulus_segment* segments,
                                                int segment_count, int delta_count,
                                                int repeat_count, int index) {
    return traced(__func__, "h, expanded_segments, delta_count, repeat_count, index", h,
                  vmu::trace_array(segments, segment_count), delta_count, repeat_count, index)
        .run(h, [&](Call&) {
            set_stimulus(h, segments, segment_count, delta_count, repeat_count, index);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_stimulus_set_ex(int h,
                                                   const velmora_stimulus_segment_ex* segments,
                                                   int segment_count, int delta_count,
                                                   int repeat_count, int index) {
    return traced(__func__, "h, expanded_segments, delta_count, repeat_count, index", h,
                  vmu::trace_array(segments, segment_count), delta_count, repeat_count, index)
        .run(h, [&](Call&) {
            set_stimulus(h, segments, segment_count, delta_count, repeat_count, index);
        });
}

// ---- Sample counts ---------------------------------------------------------------------------

VELMORA_API uint64_t velmora_stimulus_sample_count(int h, const velmora_stimulus_segment* segments,
                                                   int segment_count, int delta_count,
                                                   int repeat_count, double sample_period) {
    return traced(__func__, "h, segments, segment_count, delta_count, repeat_count, sample_period",
                  h, segments, segment_count, delta_count, repeat_count, sample_period)
        .run_value(h, std::uint64_t{0}, [&](Call&) {
            return count_samples(h, segments, segment_count, delta_count, repeat_count,
                                 sample_period);
        });
}

VELMORA_API uint64_t velmora_stimulus_sample_count_ex(int h,
                                                      const velmora_stimulus_segment_ex* segments,
                                                      int segment_count, int delta_count,
                                                      int repeat_count, double sample_period) {
    return traced(__func__, "h, segments, segment_count, delta_count, repeat_count, sample_period",
                  h, segments, segment_count, delta_count, repeat_count, sample_period)
        .run_value(h, std::uint64_t{0}, [&](Call&) {
            return count_samples(h, segments, segment_count, delta_count, repeat_count,
                                 sample_period);
        });
}

// delta_iteration is traced and otherwise unused: the count is of one pass.
VELMORA_API uint32_t velmora_stimulus_sample_count_partial(int h,
                                                           const velmora_stimulus_segment* segments,
                                                           int segment_count, int delta_iteration,
                                                           double sample_period) {
    return traced(__func__, "h, segments, segment_count, delta_iteration, sample_period", h,
                  segments, segment_count, delta_iteration, sample_period)
        .run_value(h, std::uint32_t{0}, [&](Call&) {
            return count_samples_partial(h, segments, segment_count, sample_period);
        });
}

VELMORA_API uint32_t velmora_stimulus_sample_count_partial_ex(
    int h, const velmora_stimulus_segment_ex* segments, int segment_count, int delta_iteration,
    double sample_period) {
    return traced(__func__, "h, segments, segment_count, delta_iteration, sample_period", h,
                  segments, segment_count, delta_iteration, sample_period)
        .run_value(h, std::uint32_t{0}, [&](Call&) {
            return count_samples_partial(h, segments, segment_count, sample_period);
        });
}

VELMORA_API uint64_t velmora_stimulus_index_sample_count(int h, int index, double sample_period) {
    return traced(__func__, "h, index, sample_period", h, index, sample_period)
        .run_value(h, std::uint64_t{0}, [&](Call& call) {
            Hardware& device = device_of_stimulus(call, index, kLineIndexCountIndex);
            call.require(valid_period(sample_period), kLineIndexCountPeriod,
                         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            const std::uint64_t count = device.getStimulusSampleCount(index, sample_period);
            call.require(count != kSaturatedCount, kLineIndexCountPeriod,
                         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            return count;
        });
}

// ---- Holding levels and output ------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_stimulus_set_hold(int h, double value, int index) {
    return traced(__func__, "h, value, index", h, value, index).run(h, [&](Call& call) {
        Hardware& device = device_of_stimulus(call, index, kLineHoldIndex);
        call.require(device.holdInRange(value), kLineHoldValue, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        device.setStimulusHold(value, index);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_stimulus_stream_initialize(int h, const short* data, int size) {
    return traced(__func__, "h, data, size", h, data, size).run(h, [&](Call& call) {
        call.device().stimulusStreamInitialize(data, size);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_stimulus_stream_write(int h, const short* data, int size) {
    return traced(__func__, "h, data, size", h, data, size).run(h, [&](Call& call) {
        call.device().stimulusStreamWrite(data, size);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_stimulus_stream_end(int h) {
    return traced(__func__, "h", h).run(h, [&](Call& call) { call.device().stimulusStreamEnd(); });
}

VELMORA_API VELMORA_ERRNUM velmora_stimulus_steer(int h, int stimulus_index, int destination_index,
                                                  bool enable) {
    return traced(__func__, "h, stimulus_index, destination_index, enable", h, stimulus_index,
                  destination_index, enable)
        .run(h, [&](Call& call) {
            call.device().steerStimulus(stimulus_index, destination_index, enable);
        });
}

// The caller gives the duration first; the device operation takes the amplitude first.
VELMORA_API VELMORA_ERRNUM velmora_stimulus_zap(int h, double duration, double amplitude,
                                                int* channel_list, int channel_count) {
    return traced(__func__, "h, duration, amplitude, channel_list, channel_count", h, duration,
                  amplitude, channel_list, channel_count)
        .run(h, [&](Call& call) {
            call.device().doZap(amplitude, duration, channel_list, channel_count);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_stimulus_set_slew(int h, int choice, int index) {
    return traced(__func__, "h, choice, index", h, choice, index).run(h, [&](Call& call) {
        return call.device().setSlew(choice, index);
    });
}

} // extern "C"
