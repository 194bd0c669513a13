// One piece of a stimulus waveform in device units: a level held for a number of duration
// ticks, optionally changing by a fixed number of DAC codes and ticks from one delta iteration
// to the next, or a ramp of equal steps.
//
// A segment points at its device (not owned); every conversion reads the device's model and
// property record (`Hardware::identity.model`, `Hardware::hwProps`) at the time it runs:
//   lsb  = stimulus_value_lsb (volts per DAC code), dlsb = stimulus_segment_duration_lsb
//   (seconds per tick);
//   DAC code of v volts: step(v / lsb) + zero code on the plain models (1, 2 without
//   supports_vcmd, 7, 9), step(-v / lsb) + zero code on the inverting ones (3, 4, 5, 6,
//   8 with zero code 512; 2 with supports_vcmd and 10 with zero code 2048);
//   ticks of s seconds: round(s / dlsb);
// step() is the nearest integer, halves toward zero, and round() the nearest, halves away from
// zero, on both signs: a level a whole number of steps from zero lands on that step, and a
// level more than half a step outside the device's range gets a code outside it, which `check`
// refuses with 514. A value that is not a number or whose code or tick count does not fit 32
// bits converts to INT32_MIN, which `check` then refuses (513 for a duration, 514 for a value),
// so no conversion is undefined and no such segment passes.
//
// Codes are carried in the DAC's direction: on an inverting model a rising level lowers the
// code. Delta codes follow the same sign rule as the level, so `value_at` of later delta
// iterations moves the way the caller's value delta says on every model.
#pragma once

#include "velmoraamp.h"

#include <cstdint>

namespace OrvanecAPI {

class Hardware;

// Kinds of a segment. Staircase is produced by no constructor and refused by `check`.
enum StimulusSegmentKind : std::int32_t {
    kStimulusStep = 1,
    kStimulusRampUp = 2,
    kStimulusRampDown = 3,
    kStimulusStaircase = 4
};

// How a device turns volts into DAC codes.
struct StimulusDacRule {
    int zero_code = 2048;
    bool inverting = false;
};

// The rule of a model; `supports_vcmd` matters on the Orvane Plus only.
StimulusDacRule stimulus_dac_rule(int model, bool supports_vcmd);

class StimulusSegment {
public:
    // A step with every other field zero.
    explicit StimulusSegment(Hardware* hw);
    // A level of `value` volts held for `duration` seconds; always a step, whatever `kind`
    // says. The back ends' holding-level setters read its `value_code` and `value_at` (0).
    StimulusSegment(Hardware* hw, int kind, double value, double duration, int digital_out,
                    int slew);
    // From the public records (conversion described in the .cpp); the plain record carries
    // no digital output and no slew.
    StimulusSegment(Hardware* hw, const velmora_stimulus_segment& record);
    StimulusSegment(Hardware* hw, const velmora_stimulus_segment_ex& record);
    // `other`'s kind, codes, ticks and fields, unconverted, on device hw.
    StimulusSegment(Hardware* hw, const StimulusSegment& other);

    Hardware* hardware() const { return hardware_; }

    int kind() const { return kind_; }
    void set_kind(int kind) { kind_ = kind; }
    int ticks() const { return ticks_; }
    int delta_ticks() const { return delta_ticks_; }
    int value_code() const { return value_code_; }
    int delta_code() const { return delta_code_; }
    // Size of each ramp step in DAC codes; the direction is in the kind.
    int ramp_step_code() const { return ramp_step_code_; }
    int ramp_steps() const { return ramp_steps_; }
    int digital_out() const { return digital_out_; }
    int slew() const { return slew_; }

    // Volts of the level (steps) or of the first ramp step at delta iteration `iteration`.
    double value_at(int iteration) const;
    // Seconds: steps (ticks + iteration x delta ticks) x dlsb; ramps the whole ramp
    // (steps x ticks x dlsb); other kinds 0.
    double duration_at(int iteration) const;
    // Output steps of the segment: the ramp step count (at least 1) for ramps, else 1.
    int step_count() const;

    // value_code := DAC code of `volts`.
    void set_value(double volts);
    // Volts by which the level moves per delta iteration, in the caller's direction.
    double value_delta() const;
    void set_value_delta(double volts);
    // Volts per ramp step (never negative for a segment built from a record).
    double ramp_step() const;
    void set_ramp_step(double volts);
    void set_duration(double seconds);
    double duration_delta() const;
    void set_duration_delta(double seconds);

    // 0, or the first limit of the device that the segment breaks at delta iteration
    // `iteration`: 513 for a duration (or a kind that is neither step nor ramp), 514 for a
    // value, 517 for a ramp step count. Throws nothing. The value at the end of a ramp is not
    // tested.
    VELMORA_ERRNUM check(int iteration) const;

    // Fill a public record so that building a segment from it gives this segment again:
    // steps as SET or DELTA, ramps as RAMP with the signed step size and the duration of one
    // step. The _ex form also writes digital_out and slew. A segment of another kind leaves
    // the record's segment fields as they were.
    void to_public(velmora_stimulus_segment* record) const;
    void to_public_ex(velmora_stimulus_segment_ex* record) const;

private:
    template <class Record>
    void from_record(const Record& record);
    template <class Record>
    void fill_record(Record* record) const;
    int code_of(double volts) const;
    double volts_of(std::int64_t code) const;
    std::int64_t ticks_at(int iteration) const;

    Hardware* hardware_;
    std::int32_t kind_ = kStimulusStep;
    std::int32_t ticks_ = 0;
    std::int32_t delta_ticks_ = 0;
    std::int32_t value_code_ = 0;
    std::int32_t delta_code_ = 0;
    std::int32_t ramp_step_code_ = 0;
    std::int32_t ramp_steps_ = 0;
    std::int32_t digital_out_ = 0;
    std::int32_t slew_ = 0;
};

} // namespace OrvanecAPI
