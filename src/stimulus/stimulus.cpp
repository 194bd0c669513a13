#include "stimulus/stimulus.h"

#include <cmath>

namespace OrvanecAPI {

namespace {
double iteration_duration(const std::vector<velmora_stimulus_segment>& segments, int iteration) {
    double total = 0.0;
    for (const auto& s : segments) {
        total += s.duration;
        if (s.type == VELMORA_STIMULUS_SEGMENT_DELTA) {
            total += s.duration_delta * iteration;
        }
    }
    return total;
}
} // namespace

std::uint64_t Vcmd::sample_count(double sample_period, int iteration) const {
    if (!(sample_period > 0.0)) {
        return 0;
    }
    double duration = 0.0;
    if (iteration >= 0) {
        duration = iteration_duration(segments, iteration);
    } else {
        for (int i = 0; i < delta_count; ++i) {
            duration += iteration_duration(segments, i);
        }
        duration *= repeat_count;
    }
    const double samples = std::floor(duration / sample_period + 0.5);
    return samples > 0.0 ? static_cast<std::uint64_t>(samples) : 0;
}

} // namespace OrvanecAPI
