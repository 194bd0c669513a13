// A device that only lends its model and property record to the stimulus code, with the
// stimulus limits of each model family as the property builders set them.
#pragma once

#include "device/hardware.h"
#include "stimulus/stimulus.h"
#include "test_device.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora_test {

// Stimulus fields of a device record; everything else stays zero.
struct StimulusLimits {
    const char* name;
    VELMORA_HW_MODEL model;
    bool supports_vcmd;
    int max_segments;
    double value_min;
    double value_max;
    double value_lsb;
    double duration_lsb;
    double duration_max;
    int ramp_steps_max;
    double ramp_step_size;
};

// FPGA models: 65535 ticks of 0.1 ms (the builders compute 65535 x 1e-4, which is a hair
// above the literal 6.5535), or 2^31 - 1 ticks of 10 us (a segment counts its ticks in a
// signed 32-bit number).
inline constexpr double kShortMax = 65535 * 1e-4;
inline constexpr double kLongMax = 2147483647 * 1e-5;

inline const StimulusLimits kOrvane{
    "Orvane", VELMORA_HW_MODEL_ORVANE, true, 64, -0.256, 0.255875, 0.000125, 1e-4, kShortMax, 256,
    0.001};
inline const StimulusLimits kOrvanePlus{"OrvanePlus", VELMORA_HW_MODEL_ORVANE_PLUS,
                                        true,         256,
                                        -0.255875,    0.256,
                                        0.000125,     1e-4,
                                        kShortMax,    256,
                                        0.0005};
// Orvane Plus in current clamp: no voltage command, so the plain sign rule.
inline const StimulusLimits kOrvanePlusIClamp{"OrvanePlusIClamp",
                                              VELMORA_HW_MODEL_ORVANE_PLUS,
                                              false,
                                              256,
                                              -2047 * 6.25e-12,
                                              2047 * 6.25e-12,
                                              6.25e-12,
                                              1e-4,
                                              kShortMax,
                                              256,
                                              4 * 6.25e-12};
inline const StimulusLimits kSkiv{
    "Skiv", VELMORA_HW_MODEL_SKIV, true, 256, -0.2555, 0.256, 0.0005, 1e-4, kShortMax, 256, 0.001};
inline const StimulusLimits kDelvar{
    "Delvar", VELMORA_HW_MODEL_DELVAR, true, 64, -0.2555, 0.256, 0.0005, 1e-4, kShortMax, 256,
    0.001};
inline const StimulusLimits kNimbra{
    "Nimbra", VELMORA_HW_MODEL_NIMBRA, true, 64, -0.2555, 0.256, 0.0005, 1e-4, kShortMax, 256,
    0.001};
inline const StimulusLimits kCastra{
    "Castra", VELMORA_HW_MODEL_CASTRA, true, 256, -0.2555, 0.256, 0.0005, 1e-5, kLongMax, 256,
    0.001};
inline const StimulusLimits kKelvo{
    "Kelvo", VELMORA_HW_MODEL_KELVO, true, 256, -0.2555, 0.256, 0.0005, 1e-5, kLongMax, 256, 0.001};
inline const StimulusLimits kLorimel{
    "Lorimel", VELMORA_HW_MODEL_LORIMEL, true, 64, -4.094, 4.094, 0.002, 1e-5, kLongMax, 16383,
    0.001};
inline const StimulusLimits kKovo{
    "Kovo", VELMORA_HW_MODEL_KOVO, true, 64,   -0.255875, 0.256, 0.000125,
    2.5e-5, 2147483647 * 2.5e-5,   256,  0.001};

inline const std::vector<StimulusLimits>& all_models() {
    static const std::vector<StimulusLimits> models{
        kOrvane, kOrvanePlus, kOrvanePlusIClamp, kSkiv, kDelvar, kNimbra,
        kCastra, kKelvo,      kLorimel,          kKovo};
    return models;
}

// The shared test device with one stimulus and a model's stimulus limits.
class StimulusDevice : public velmora_test::TestDevice {
public:
    explicit StimulusDevice(const StimulusLimits& limits)
        : TestDevice({.channels = 1, .stimuli = 1, .model = limits.model}) {
        hwProps.supports_vcmd = limits.supports_vcmd;
        hwProps.max_stimulus_segments = limits.max_segments;
        hwProps.stimulus_value_min = limits.value_min;
        hwProps.stimulus_value_max = limits.value_max;
        hwProps.stimulus_value_lsb = limits.value_lsb;
        hwProps.stimulus_ramp_step_size = limits.ramp_step_size;
        hwProps.stimulus_segment_duration_lsb = limits.duration_lsb;
        hwProps.stimulus_segment_duration_max = limits.duration_max;
        hwProps.stimulus_delta_count_max = 255;
        hwProps.stimulus_repeat_count_max = 127;
        hwProps.stimulus_ramp_steps_max = limits.ramp_steps_max;
    }

    double lsb() const { return hwProps.stimulus_value_lsb; }
    double dlsb() const { return hwProps.stimulus_segment_duration_lsb; }
};

// Public records, built field by field.
inline velmora_stimulus_segment set(double value, double duration) {
    return {VELMORA_STIMULUS_SEGMENT_SET, value, 0.0, duration, 0.0, 0};
}
inline velmora_stimulus_segment delta(double value, double value_delta, double duration,
                                      double duration_delta) {
    return {VELMORA_STIMULUS_SEGMENT_DELTA, value, value_delta, duration, duration_delta, 0};
}
inline velmora_stimulus_segment ramp(double value, double step, double step_duration, int steps) {
    return {VELMORA_STIMULUS_SEGMENT_RAMP, value, step, step_duration, 0.0, steps};
}
inline velmora_stimulus_segment_ex ex(const velmora_stimulus_segment& s, int digital_out = 0,
                                      int slew = 0) {
    return {s.type,           s.value,      s.value_delta, s.duration,
            s.duration_delta, s.ramp_steps, digital_out,   slew};
}

// What a call threw: the code (0 when nothing) and the location text it wrote.
struct Thrown {
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    std::string location;
};

// Runs f with location lines sent to a string.
inline Thrown thrown_by(const std::function<void()>& f) {
    std::ostringstream lines;
    vmu::set_trace_stream(&lines);
    Thrown t;
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        t.code = code;
    }
    vmu::set_trace_stream(nullptr);
    t.location = lines.str();
    return t;
}

inline std::string stimulus_location(unsigned line, const char* function) {
    return "src/stimulus/stimulus, " + std::to_string(line) + ", " + function +
           ", throwing from here";
}

} // namespace velmora_test
