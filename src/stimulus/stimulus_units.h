// The conversion constants of a device as the stimulus code reads them, and the integer
// conversions every stimulus file shares. Internal to src/stimulus.
#pragma once

#include "stimulus/stimulus_segment.h"

#include <cstdint>

namespace OrvanecAPI {

class Hardware;

namespace stimulus_units {

// Location lines of the stimulus code name this unit.
inline constexpr const char* kUnit = "src/stimulus/stimulus";

// What a conversion or a check reads of a device. A null device gives zero limits and
// constants, so that everything stays defined and every check fails.
struct Units {
    StimulusDacRule rule;
    double lsb = 0.0;
    double dlsb = 0.0;
    double value_min = 0.0;
    double value_max = 0.0;
    double duration_max = 0.0;
    int ramp_steps_max = 0;
};

Units of(const Hardware* hw);

// x rounded to the nearest integer, halves away from zero (tick counts); INT32_MIN for a
// not-a-number or a result outside 32 bits.
std::int32_t nearest(double x);
// x rounded to the nearest integer, halves toward zero (code steps): a level a whole number of
// steps from the zero code lands on that code on both sides of it, and a range that ends half
// a step beyond a code (the Kovo's current clamp, +/-2047.5 steps) keeps its ends on the codes
// inside it. INT32_MIN as for `nearest`.
std::int32_t nearest_step(double x);
// x limited to the 32-bit range.
std::int32_t clamp(std::int64_t x);
// The code offset of `volts` from the zero code, with the device's sign rule.
std::int32_t code_offset(const Units& u, double volts);
// The DAC code of `volts`: zero code plus offset; INT32_MIN when the offset does not fit.
std::int32_t code(const Units& u, double volts);
// Ticks of `seconds`.
std::int32_t ticks(const Units& u, double seconds);

} // namespace stimulus_units
} // namespace OrvanecAPI
