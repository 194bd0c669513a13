// One stimulus: its segments, delta iterations and repeat count.
//
// Interim form: holds the segments and counts its samples. Validation, ramp approximation,
// encoding and ownership arrive with the stimulus pipeline.
#pragma once

#include "velmoraamp.h"

#include <cstdint>
#include <vector>

namespace OrvanecAPI {

class Hardware;

class Vcmd {
public:
    explicit Vcmd(Hardware* device = nullptr) : device_(device) {}

    Hardware* device() const { return device_; }

    std::vector<velmora_stimulus_segment> segments;
    int delta_count = 1;  // number of delta iterations
    int repeat_count = 1; // repeats of the whole delta sequence

    // Samples of delta iteration `iteration` at `sample_period` seconds, or with -1 of every
    // iteration times the repeat count; rounded to the nearest integer.
    std::uint64_t sample_count(double sample_period, int iteration) const;

private:
    Hardware* device_;
};

} // namespace OrvanecAPI
