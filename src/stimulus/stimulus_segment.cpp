/*
 * Converts stimulus levels and durations between volts and seconds and a device's integer DAC
 * codes and ticks, and keeps one segment in those units. `of` gathers the device's scale, then
 * `code`, `code_offset` and `ticks` round a quantity to an integer, with INT32_MIN marking one
 * that could not be converted. Constructors and setters store the integers without refusing
 * anything; `check` tests them later against the device's limits for one delta iteration. The
 * getters and the `to_public` pair convert back, so they return the rounded quantity rather than
 * the one passed in.
 */
#include "stimulus/stimulus_segment.h"

#include "device/hardware.h"
#include "device/model_traits.h"
#include "stimulus/stimulus_units.h"

#include <cmath>
#include <cstdint>

namespace OrvanecAPI {

StimulusDacRule stimulus_dac_rule(int model, bool supports_vcmd) {
    const ModelTraits& t = modelTraits(model);
    const bool inverting =
        t.stimulusInversion == StimulusInversion::Always ||
        (t.stimulusInversion == StimulusInversion::WhenVcmdSupported && supports_vcmd);
    return {t.stimulusZeroCode, inverting};
}

namespace stimulus_units {

Units of(const Hardware* hw) {
    Units u;
    if (hw == nullptr) {
        // Without a device the default-constructed Units apply, so no conversion dereferences a
        // null pointer.
        return u;
    }
    const velmora_hw_props& p = hw->hwProps;
    u.rule = stimulus_dac_rule(hw->identity.model, p.supports_vcmd);
    u.lsb = p.stimulus_value_lsb;
    u.dlsb = p.stimulus_segment_duration_lsb;
    u.value_min = p.stimulus_value_min;
    u.value_max = p.stimulus_value_max;
    u.duration_max = p.stimulus_segment_duration_max;
    u.ramp_steps_max = p.stimulus_ramp_steps_max;
    return u;
}

// The range test is negated so that a NaN, for which both comparisons are false, is refused too;
// casting it to an integer would be undefined.
std::int32_t nearest(double x) {
    // Every double strictly between these bounds rounds to a 32-bit integer.
    if (!(x > -2147483648.5 && x < 2147483647.5)) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(std::round(x));
}

std::int32_t nearest_step(double x) {
    if (!(x > -2147483648.5 && x < 2147483647.5)) {
        return INT32_MIN;
    }
    // Subtracting a half before the ceiling sends exact halves toward zero: 2.5 gives ceil(2.0) =
    // 2, while 2.6 gives ceil(2.1) = 3. Rounding the magnitude and restoring the sign makes -2.5
    // give -2.
    const double steps = std::ceil(std::fabs(x) - 0.5);
    return static_cast<std::int32_t>(x < 0.0 ? -steps : steps);
}

std::int32_t clamp(std::int64_t x) {
    if (x < INT32_MIN) {
        return INT32_MIN;
    }
    if (x > INT32_MAX) {
        return INT32_MAX;
    }
    return static_cast<std::int32_t>(x);
}

std::int32_t code_offset(const Units& u, double volts) {
    return nearest_step((u.rule.inverting ? -volts : volts) / u.lsb);
}

std::int32_t code(const Units& u, double volts) {
    const std::int32_t offset = code_offset(u, volts);
    // The mark must be caught before the zero code is added: INT32_MIN + 2048 could no longer be
    // told from a converted code.
    if (offset == INT32_MIN) {
        return INT32_MIN;
    }
    // Summed in 64 bits and saturated, since an offset near INT32_MAX plus the zero code leaves
    // the 32-bit range. On an inverting device with zero code 512, a level 10 steps above 0 V has
    // offset -10 and code 502.
    return clamp(std::int64_t{offset} + u.rule.zero_code);
}

std::int32_t ticks(const Units& u, double seconds) { return nearest(seconds / u.dlsb); }

} // namespace stimulus_units

namespace su = stimulus_units;

StimulusSegment::StimulusSegment(Hardware* hw) : hardware_(hw) {}

StimulusSegment::StimulusSegment(Hardware* hw, int, double value, double duration, int digital_out,
                                 int slew)
    : hardware_(hw), digital_out_(digital_out), slew_(slew) {
    const su::Units u = su::of(hardware_);
    value_code_ = su::code(u, value);
    ticks_ = su::ticks(u, duration);
}

StimulusSegment::StimulusSegment(Hardware* hw, const velmora_stimulus_segment& record)
    : hardware_(hw) {
    from_record(record);
}

StimulusSegment::StimulusSegment(Hardware* hw, const velmora_stimulus_segment_ex& record)
    : hardware_(hw), digital_out_(record.digital_out), slew_(record.slew) {
    from_record(record);
}

// Copies first and replaces the device pointer afterwards, so codes and ticks stay the same
// numbers but stand for other volts and seconds if the new device's scale differs.
StimulusSegment::StimulusSegment(Hardware* hw, const StimulusSegment& other)
    : StimulusSegment(other) {
    hardware_ = hw;
}

// Both record forms convert alike: a SET (or any type other than DELTA and RAMP) is a step
// without deltas; a DELTA adds its value and duration deltas, the value delta with the same
// sign rule as the value; a RAMP becomes a rising ramp for a step size of 0 or more and a
// falling one otherwise, with the size's magnitude in codes.
template <class Record>
void StimulusSegment::from_record(const Record& record) {
    const su::Units u = su::of(hardware_);
    kind_ = kStimulusStep;
    value_code_ = su::code(u, record.value);
    ticks_ = su::ticks(u, record.duration);
    // ramp_steps_ is not reset for steps: only constructors call this, so it still has its initial
    // 0.
    delta_code_ = 0;
    ramp_step_code_ = 0;
    delta_ticks_ = 0;
    if (record.type == VELMORA_STIMULUS_SEGMENT_DELTA) {
        delta_code_ = su::code_offset(u, record.value_delta);
        delta_ticks_ = su::ticks(u, record.duration_delta);
    } else if (record.type == VELMORA_STIMULUS_SEGMENT_RAMP) {
        ramp_steps_ = record.ramp_steps;
        // The size is stored without the inverting rule; whoever turns the ramp into codes must
        // derive the direction from the kind and the device's rule together.
        if (record.value_delta >= 0.0) {
            kind_ = kStimulusRampUp;
            ramp_step_code_ = su::nearest_step(record.value_delta / u.lsb);
        } else {
            kind_ = kStimulusRampDown;
            ramp_step_code_ = su::nearest_step(-record.value_delta / u.lsb);
        }
    }
}

// Widened before multiplying, as the product of two 32-bit numbers can need 64 bits.
std::int64_t StimulusSegment::ticks_at(int iteration) const {
    return std::int64_t{ticks_} + std::int64_t{iteration} * delta_ticks_;
}

double StimulusSegment::volts_of(std::int64_t code) const {
    const su::Units u = su::of(hardware_);
    // Undoes `su::code`: on an inverting device with zero code 512, code 502 gives 512 - 502 = 10
    // steps above 0 V.
    const std::int64_t offset =
        u.rule.inverting ? u.rule.zero_code - code : code - u.rule.zero_code;
    return static_cast<double>(offset) * u.lsb;
}

int StimulusSegment::code_of(double volts) const { return su::code(su::of(hardware_), volts); }

double StimulusSegment::value_at(int iteration) const {
    return volts_of(std::int64_t{value_code_} + std::int64_t{iteration} * delta_code_);
}

double StimulusSegment::duration_at(int iteration) const {
    const double dlsb = su::of(hardware_).dlsb;
    switch (kind_) {
    case kStimulusStep: return static_cast<double>(ticks_at(iteration)) * dlsb;
    case kStimulusRampUp:
    // ticks_ is the length of one ramp step, and the iteration plays no part: 20 steps of 50 ticks
    // last 1000 ticks.
    case kStimulusRampDown: return static_cast<double>(std::int64_t{ramp_steps_} * ticks_) * dlsb;
    default: return 0.0;
    }
}

int StimulusSegment::step_count() const {
    if ((kind_ == kStimulusRampUp || kind_ == kStimulusRampDown) && ramp_steps_ > 0) {
        return ramp_steps_;
    }
    return 1;
}

void StimulusSegment::set_value(double volts) { value_code_ = code_of(volts); }

double StimulusSegment::value_delta() const {
    const su::Units u = su::of(hardware_);
    const double codes = static_cast<double>(delta_code_);
    return (u.rule.inverting ? -codes : codes) * u.lsb;
}

void StimulusSegment::set_value_delta(double volts) {
    delta_code_ = su::code_offset(su::of(hardware_), volts);
}

double StimulusSegment::ramp_step() const {
    return static_cast<double>(ramp_step_code_) * su::of(hardware_).lsb;
}

void StimulusSegment::set_ramp_step(double volts) {
    ramp_step_code_ = su::nearest_step(volts / su::of(hardware_).lsb);
}

void StimulusSegment::set_duration(double seconds) {
    ticks_ = su::ticks(su::of(hardware_), seconds);
}

double StimulusSegment::duration_delta() const {
    return static_cast<double>(delta_ticks_) * su::of(hardware_).dlsb;
}

void StimulusSegment::set_duration_delta(double seconds) {
    delta_ticks_ = su::ticks(su::of(hardware_), seconds);
}

// Limits are tested in the order duration, value, ramp count, and the first broken one is
// returned. A ramp of 0 steps therefore fails as a duration of 0 (513), while one with too many
// steps gets 517 only if its total duration and start level pass.
VELMORA_ERRNUM StimulusSegment::check(int iteration) const {
    const su::Units u = su::of(hardware_);
    double d = 0.0;
    switch (kind_) {
    case kStimulusStep: d = static_cast<double>(ticks_at(iteration)) * u.dlsb; break;
    case kStimulusRampUp:
    case kStimulusRampDown:
        d = static_cast<double>(std::int64_t{ramp_steps_} * ticks_) * u.dlsb;
        break;
    default: return VELMORA_ERR_STIMULUS_INVALID_DURATION;
    }
    // Written so that a not-a-number anywhere fails.
    if (!(d > 0.0) || !(d <= u.duration_max)) {
        return VELMORA_ERR_STIMULUS_INVALID_DURATION;
    }
    const double v = value_at(iteration);
    if (!(v >= u.value_min && v <= u.value_max)) {
        return VELMORA_ERR_STIMULUS_INVALID_VALUE;
    }
    if (kind_ != kStimulusStep && (ramp_steps_ <= 0 || ramp_steps_ > u.ramp_steps_max)) {
        return VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT;
    }
    return VELMORA_ERR_OK;
}

template <class Record>
void StimulusSegment::fill_record(Record* record) const {
    const double dlsb = su::of(hardware_).dlsb;
    if (kind_ == kStimulusStep) {
        record->ramp_steps = 0;
        record->value = value_at(0);
        record->duration = static_cast<double>(ticks_) * dlsb;
        record->value_delta = value_delta();
        record->duration_delta = duration_delta();
        // On an inverting device a delta of 0 codes comes back as -0.0, which still compares equal
        // to 0.0, so a step without deltas stays a SET.
        record->type = record->value_delta != 0.0 || record->duration_delta != 0.0
                           ? VELMORA_STIMULUS_SEGMENT_DELTA
                           : VELMORA_STIMULUS_SEGMENT_SET;
    } else if (kind_ == kStimulusRampUp || kind_ == kStimulusRampDown) {
        record->type = VELMORA_STIMULUS_SEGMENT_RAMP;
        record->ramp_steps = ramp_steps_;
        record->value = value_at(0);
        record->value_delta = kind_ == kStimulusRampDown ? -ramp_step() : ramp_step();
        record->duration = static_cast<double>(ticks_) * dlsb;
        record->duration_delta = 0.0;
    }
}

void StimulusSegment::to_public(velmora_stimulus_segment* record) const { fill_record(record); }

void StimulusSegment::to_public_ex(velmora_stimulus_segment_ex* record) const {
    fill_record(record);
    record->digital_out = digital_out_;
    record->slew = slew_;
}

} // namespace OrvanecAPI
