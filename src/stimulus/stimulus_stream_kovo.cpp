/*
 * Turns a stimulus, with its delta iterations and repetitions played out, into one byte stream of
 * levels and hold times closed by an end marker. `plan_stream` makes the checks and works out the
 * exact size; `stream_size` returns that size and `encode_stream` writes from the same plan.
 * `append_stream_level` checks no level range itself, so levels must have passed the plan first.
 * `stream_level_size` counts the bytes that function writes, so the two must change together.
 */
#include "stimulus/stimulus_stream_kovo.h"

#include "device/hardware.h"
#include "stimulus/stimulus.h"
#include "stimulus/stimulus_units.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <limits>

namespace OrvanecAPI {

namespace {

namespace su = stimulus_units;

// Location lines of the stream's refusals.
constexpr unsigned kLineRepeatCount = 1280;
constexpr unsigned kLineDeltaCount = 1283;
constexpr unsigned kLineHoldValue = 1285;
constexpr unsigned kLineDigitalOut = 1287;
constexpr unsigned kLineRampSteps = 1290;
constexpr unsigned kLineDurationFirst = 1293;
constexpr unsigned kLineDurationLast = 1296;
constexpr unsigned kLineLevelFirst = 1299;
constexpr unsigned kLineLevelLast = 1302;
constexpr unsigned kLineRampEnd = 1305;
constexpr unsigned kLineTooLarge = 1310;

constexpr std::size_t kLevelRecordBytes = 6;
constexpr std::size_t kHoldRecordBytes = 4;
constexpr std::size_t kEndMarkerBytes = 2;
// A hold record stores its length less one, so the largest count stands for one tick more.
constexpr std::int64_t kTicksPerHold = kKovoHoldCountMax + 1;
constexpr std::int64_t kLevelMax = 0xFFF;

bool is_ramp(const StimulusSegment& s) {
    return s.kind() == kStimulusRampUp || s.kind() == kStimulusRampDown;
}

bool in_dac(std::int64_t level) { return level >= 0 && level <= kLevelMax; }

void put_word(std::vector<std::uint8_t>& out, unsigned word) {
    out.push_back(static_cast<std::uint8_t>(word));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
}

// What encoding a stimulus takes, worked out (and refused) before anything is written.
struct StreamPlan {
    int repeats = 1;
    int deltas = 1;
    std::int64_t offset = 0;    // code distance of the holding value from 0 V
    std::int64_t ramp_up = 1;   // code change per step of a rising ramp
    std::size_t pass_bytes = 0; // one repetition
    std::size_t bytes = 0;      // the whole stream
};

[[noreturn]] void refuse(unsigned line, const char* function, VELMORA_ERRNUM code) {
    vmu::raise(su::kUnit, line, function, code);
}

StreamPlan plan_stream(const Vcmd& v, bool use_repeat, bool use_delta, double hold_value,
                       const char* function) {
    StreamPlan plan;
    // An empty stimulus returns the default plan before the counts are looked at: its size is 0,
    // without an end marker, and a bad count is not refused.
    if (v.segment_count() == 0) {
        return plan;
    }
    plan.repeats = use_repeat ? v.repeat_count : 1;
    plan.deltas = use_delta ? v.delta_count : 1;
    if (plan.repeats < 1) {
        refuse(kLineRepeatCount, function, VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT);
    }
    if (plan.deltas < 1) {
        refuse(kLineDeltaCount, function, VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT);
    }
    // Only the codes of these two segments are used, not the 0.1 s. Their difference cancels the
    // zero code: on a plain device with zero code 2048, a holding value 100 steps up gives 2148 -
    // 2048 = 100, and a segment of code 2058 is sent as level 2158.
    const StimulusSegment hold(v.hardware(), kStimulusStep, hold_value, 0.1, 0, 0);
    const StimulusSegment zero(v.hardware(), kStimulusStep, 0.0, 0.1, 0, 0);
    if (hold.value_code() == INT32_MIN) {
        refuse(kLineHoldValue, function, VELMORA_ERR_STIMULUS_INVALID_VALUE);
    }
    plan.offset = std::int64_t{hold.value_code()} - zero.value_code();
    const Hardware* hw = v.hardware();
    const bool inverting =
        hw != nullptr && stimulus_dac_rule(hw->identity.model, hw->hwProps.supports_vcmd).inverting;
    // Ramp sizes carry no sign rule, so a rising ramp has to count codes down on an inverting
    // device.
    plan.ramp_up = inverting ? -1 : 1;

    // Every level lasts at least one tick and takes a level record, so the level count bounds
    // the size from below; it is checked before the exact size is summed level by level.
    const std::int64_t last = plan.deltas - 1;
    std::uint64_t levels_per_pass = 0; // one delta iteration
    for (int i = 0; i < v.segment_count(); ++i) {
        const StimulusSegment& s = *v.segment(i);
        if (s.digital_out() < 0 || s.digital_out() > 0xFF) {
            refuse(kLineDigitalOut, function, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
        const std::int64_t first_level = plan.offset + s.value_code();
        if (is_ramp(s)) {
            if (s.ramp_steps() < 1) {
                refuse(kLineRampSteps, function, VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT);
            }
            if (s.ticks() < 1) {
                refuse(kLineDurationFirst, function, VELMORA_ERR_STIMULUS_INVALID_DURATION);
            }
            if (!in_dac(first_level)) {
                refuse(kLineLevelFirst, function, VELMORA_ERR_STIMULUS_INVALID_VALUE);
            }
            // The first step sits at the start level, so n steps make n - 1 changes: from level
            // 1000, 5 rising steps of 10 codes end at 1040 on a plain device. The steps are equal,
            // so the two ends bound the levels between.
            const std::int64_t direction =
                s.kind() == kStimulusRampUp ? plan.ramp_up : -plan.ramp_up;
            const std::int64_t end_level =
                first_level + direction * (s.ramp_steps() - 1) * std::int64_t{s.ramp_step_code()};
            if (!in_dac(end_level)) {
                refuse(kLineRampEnd, function, VELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE);
            }
            levels_per_pass += static_cast<std::uint64_t>(s.ramp_steps());
            continue;
        }
        if (s.ticks() < 1) {
            refuse(kLineDurationFirst, function, VELMORA_ERR_STIMULUS_INVALID_DURATION);
        }
        // Ticks and level change linearly with the iteration, so the first and last iterations
        // cover those between. 100 ticks with a delta of -30 pass for 4 iterations (100 - 90 = 10)
        // and fail for 5 (-20).
        if (s.ticks() + last * s.delta_ticks() < 1) {
            refuse(kLineDurationLast, function, VELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA);
        }
        if (!in_dac(first_level)) {
            refuse(kLineLevelFirst, function, VELMORA_ERR_STIMULUS_INVALID_VALUE);
        }
        if (!in_dac(first_level + last * s.delta_code())) {
            refuse(kLineLevelLast, function, VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA);
        }
        levels_per_pass += 1;
    }
    std::uint64_t levels = 0;
    std::uint64_t least_bytes = 0;
    // Each product is formed only if the one before it fitted, and an overflow counts as too
    // large.
    if (__builtin_mul_overflow(levels_per_pass, static_cast<std::uint64_t>(plan.deltas), &levels) ||
        __builtin_mul_overflow(levels, static_cast<std::uint64_t>(plan.repeats), &levels) ||
        __builtin_mul_overflow(levels, std::uint64_t{kLevelRecordBytes}, &least_bytes) ||
        least_bytes > kKovoStreamMaxBytes - kEndMarkerBytes) {
        refuse(kLineTooLarge, function, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    }

    // Now at most a few million levels: sum the exact size of one repetition.
    std::size_t pass = 0;
    for (int i = 0; i < v.segment_count(); ++i) {
        const StimulusSegment& s = *v.segment(i);
        if (is_ramp(s)) {
            // A ramp's steps last equally long and ignore the deltas, so one product does; a
            // step's length can change with the iteration and then need another number of hold
            // records.
            pass += static_cast<std::size_t>(plan.deltas) *
                    static_cast<std::size_t>(s.ramp_steps()) * stream_level_size(s.ticks());
        } else {
            for (std::int64_t j = 0; j <= last; ++j) {
                pass += stream_level_size(s.ticks() + j * s.delta_ticks());
            }
        }
        if (pass > kKovoStreamMaxBytes) {
            refuse(kLineTooLarge, function, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
        }
    }
    std::size_t total = 0;
    if (__builtin_mul_overflow(pass, static_cast<std::size_t>(plan.repeats), &total) ||
        total > kKovoStreamMaxBytes - kEndMarkerBytes) {
        refuse(kLineTooLarge, function, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    }
    plan.pass_bytes = pass;
    plan.bytes = total + kEndMarkerBytes;
    return plan;
}

} // namespace

std::size_t stream_level_size(std::int64_t ticks) {
    if (ticks <= 0) {
        return 0;
    }
    // The level record itself lasts one tick; the other ticks - 1 go into hold records, rounded
    // up. 1 tick takes 6 bytes, 2 ticks take 6 + 4 = 10, and kTicksPerHold + 2 ticks need a second
    // hold record, 14 bytes.
    const std::int64_t holds = (ticks - 1 + kTicksPerHold - 1) / kTicksPerHold;
    return kLevelRecordBytes + kHoldRecordBytes * static_cast<std::size_t>(holds);
}

void append_stream_level(std::vector<std::uint8_t>& out, int level, std::int64_t ticks,
                         int digital_out, int) {
    if (ticks <= 0) {
        return;
    }
    const unsigned d = static_cast<unsigned>(digital_out);
    out.push_back(static_cast<std::uint8_t>(level));
    out.push_back(static_cast<std::uint8_t>((level >> 8) & 0x0F));
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(d & 0xF0));
    out.push_back(0x00);
    // Only the low four bits of digital_out survive the cut to a byte, negated in its upper half:
    // 0x53 gives 0x50 two bytes earlier and 0xD0 here. Unsigned arithmetic keeps the wrap defined.
    out.push_back(static_cast<std::uint8_t>(0u - 16u * d));
    for (std::int64_t remaining = ticks - 1; remaining > 0;) {
        const std::int64_t n = std::min(remaining, kTicksPerHold);
        // The length less one is split over two words, the upper 14 bits first under the tag
        // 0x4000: a count of 69999 gives 0x4001 and 0x116F.
        const auto c = static_cast<unsigned>(n - 1);
        put_word(out, 0x4000u | ((c >> 16) & 0x3FFFu));
        put_word(out, c & 0xFFFFu);
        remaining -= n;
    }
}

// Hold records start with the tag 0x4000 and the first word of a level record stays below 0x1000,
// so the marker cannot be mistaken for either.
void append_stream_end(std::vector<std::uint8_t>& out) { put_word(out, 0x8000u); }

std::size_t Vcmd::stream_size(bool use_repeat, bool use_delta, double hold_value) const {
    return plan_stream(*this, use_repeat, use_delta, hold_value, "stream_size").bytes;
}

void Vcmd::encode_stream(std::vector<std::uint8_t>& out, bool use_repeat, bool use_delta,
                         double hold_value) const {
    // Planning comes before the clear, so a refusal leaves the caller's bytes as they were.
    const StreamPlan plan = plan_stream(*this, use_repeat, use_delta, hold_value, "encode_stream");
    out.clear();
    if (segments_.empty()) {
        return;
    }
    out.reserve(plan.bytes);
    // The segments are all written for one delta iteration before the next begins, so a segment's
    // changed levels do not follow each other directly unless it is the only one.
    for (int j = 0; j < plan.deltas; ++j) {
        for (const StimulusSegment& s : segments_) {
            const std::int64_t first_level = plan.offset + s.value_code();
            if (is_ramp(s)) {
                const std::int64_t step =
                    (s.kind() == kStimulusRampUp ? plan.ramp_up : -plan.ramp_up) *
                    std::int64_t{s.ramp_step_code()};
                std::int64_t level = first_level;
                for (int k = 0; k < s.ramp_steps(); ++k, level += step) {
                    append_stream_level(out, static_cast<int>(level), s.ticks(), s.digital_out(),
                                        s.slew());
                }
            } else {
                append_stream_level(
                    out, static_cast<int>(first_level + j * std::int64_t{s.delta_code()}),
                    s.ticks() + j * std::int64_t{s.delta_ticks()}, s.digital_out(), s.slew());
            }
        }
    }
    // Every repetition is the same: copy the first one.
    const std::size_t pass = out.size();
    // Resizing before the copies keeps the iterators valid while each copy fills its own block;
    // with one repetition nothing changes.
    out.resize(pass * static_cast<std::size_t>(plan.repeats));
    for (int r = 1; r < plan.repeats; ++r) {
        std::copy_n(out.begin(), pass, out.begin() + static_cast<std::ptrdiff_t>(pass * r));
    }
    append_stream_end(out);
}

} // namespace OrvanecAPI
