#include "stimulus/stimulus.h"

#include "device/hardware.h"
#include "stimulus/stimulus_units.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace OrvanecAPI {

namespace {

namespace su = stimulus_units;

// Location lines of verify's checks.
constexpr unsigned kLineSegmentCount = 1092;
constexpr unsigned kLineDeltaCount = 1095;
constexpr unsigned kLineRepeatCount = 1098;
constexpr unsigned kLineSequence = 1102;
constexpr unsigned kLineSegmentFirst = 1108;
constexpr unsigned kLineValueDelta = 1113;
constexpr unsigned kLineDurationDelta = 1116;
// Location lines of the ownership claim's refusals.
constexpr unsigned kLineClaimExclusive = 1145;
constexpr unsigned kLineClaimContention = 1164;

[[noreturn]] void refuse(unsigned line, VELMORA_ERRNUM code) {
    vmu::raise(su::kUnit, line, "verify", code);
}

// The record type's field names are the same in both forms.
template <class Record>
Record leading_ramp_step(const Record& ramp) {
    Record step = ramp;
    step.type = VELMORA_STIMULUS_SEGMENT_SET;
    step.value_delta = 0.0;
    step.ramp_steps = 0;
    return step;
}

// Whether two devices give a level and a duration the same codes and ticks.
bool convertAlike(const su::Units& a, const su::Units& b) {
    return a.rule.zero_code == b.rule.zero_code && a.rule.inverting == b.rule.inverting &&
           a.lsb == b.lsb && a.dlsb == b.dlsb;
}

} // namespace

// The source's ownership fields are read under its mutex: another thread may be claiming or
// releasing it while it is copied.
Vcmd::Vcmd(const Vcmd& other)
    : delta_count(other.delta_count), repeat_count(other.repeat_count), hardware_(other.hardware_),
      segments_(other.segments_), internal_run_flag_(other.internal_run_flag_.load()) {
    const vmu::LockGuard lock(other.ownership_mutex_);
    owned_flag_ = other.owned_flag_;
    exclusive_ = other.exclusive_;
    claim_count_ = other.claim_count_;
}

Vcmd& Vcmd::operator=(const Vcmd& other) {
    if (this != &other) {
        hardware_ = other.hardware_;
        segments_ = other.segments_;
        delta_count = other.delta_count;
        repeat_count = other.repeat_count;
        internal_run_flag_.store(other.internal_run_flag_.load());
    }
    return *this;
}

// A segment of a kind no record carries (to_public leaves the record alone) keeps its codes.
Vcmd::Vcmd(const Vcmd& other, Hardware* device)
    : delta_count(other.delta_count), repeat_count(other.repeat_count), hardware_(device),
      internal_run_flag_(other.internal_run_flag_.load()) {
    const bool alike = convertAlike(su::of(other.hardware_), su::of(device));
    segments_.reserve(other.segments_.size());
    for (const StimulusSegment& s : other.segments_) {
        const bool recorded = s.kind() == kStimulusStep || s.kind() == kStimulusRampUp ||
                              s.kind() == kStimulusRampDown;
        if (alike || !recorded) {
            segments_.emplace_back(device, s);
            continue;
        }
        velmora_stimulus_segment_ex record{};
        s.to_public_ex(&record);
        segments_.emplace_back(device, record);
    }
}

namespace {

// The thread this thread claims stimuli for (StimulusOwnerScope); no thread: itself.
thread_local std::thread::id actingFor{};

} // namespace

std::thread::id stimulus_owner_thread() {
    return actingFor != std::thread::id{} ? actingFor : std::this_thread::get_id();
}

StimulusOwnerScope::StimulusOwnerScope(std::thread::id owner) { actingFor = owner; }

StimulusOwnerScope::~StimulusOwnerScope() { actingFor = std::thread::id{}; }

// The owner text is written with the rest of the state and only by a claim that succeeds, so
// that two claimants never write it at once and a refused one does not rename the owner.
void Vcmd::claim_ownership(int count, bool exclusive_request, const std::string& owner) {
    const vmu::LockGuard lock(ownership_mutex_);
    if (exclusive_request && owned_flag_) {
        vmu::raise(stimulus_units::kUnit, kLineClaimExclusive, "claim_ownership",
                   VELMORA_ERR_DEVICE_CONTENTION);
    }
    if (count > 0 || exclusive_request) {
        const std::thread::id claimant = stimulus_owner_thread();
        if (!owned_flag_ || owner_thread_ == claimant) {
            owned_flag_ = true;
            owner_thread_ = claimant;
            exclusive_ = exclusive_ || exclusive_request;
            claim_count_ = count;
            owner_text_ = owner;
            return;
        }
    }
    if (count == 0) {
        return;
    }
    vmu::raise(stimulus_units::kUnit, kLineClaimContention, "claim_ownership",
               VELMORA_ERR_DEVICE_CONTENTION);
}

void Vcmd::release_ownership(bool force) {
    const vmu::LockGuard lock(ownership_mutex_);
    if (force) {
        owned_flag_ = false;
        exclusive_ = false;
    } else if (!exclusive_) {
        owned_flag_ = false;
    }
}

// Decrement and release in one hold of the mutex: a claim that slipped in between would
// otherwise lose its ownership to this late release.
void Vcmd::release_claim() {
    const vmu::LockGuard lock(ownership_mutex_);
    if (claim_count_ > std::numeric_limits<std::int32_t>::min()) {
        --claim_count_;
    }
    if (claim_count_ < 1 && !exclusive_) {
        owned_flag_ = false;
    }
}

bool Vcmd::owned() const {
    const vmu::LockGuard lock(ownership_mutex_);
    return owned_flag_;
}

Vcmd::Ownership Vcmd::ownership() const {
    const vmu::LockGuard lock(ownership_mutex_);
    return {owned_flag_, exclusive_, claim_count_, owner_thread_, owner_text_};
}

void Vcmd::clear() {
    segments_.clear();
    hardware_ = nullptr;
    delta_count = 1;
    repeat_count = 1;
    internal_run_flag_.store(false);
}

// Both record forms split a leading ramp alike: the rest of the ramp starts one step (the
// record's value delta) after the first level.
template <class Record>
int Vcmd::append(const Record& record) {
    if (segment_count() >= kMaxSegments) {
        return 0;
    }
    if (segments_.empty() && record.type == VELMORA_STIMULUS_SEGMENT_RAMP) {
        Record rest = record;
        rest.value = record.value + record.value_delta;
        rest.ramp_steps = record.ramp_steps == INT32_MIN ? INT32_MIN : record.ramp_steps - 1;
        segments_.emplace_back(hardware_, leading_ramp_step(record));
        segments_.emplace_back(hardware_, rest);
        return 1;
    }
    segments_.emplace_back(hardware_, record);
    return 1;
}

int Vcmd::add_segment(const velmora_stimulus_segment& record) { return append(record); }

int Vcmd::add_segment_ex(const velmora_stimulus_segment_ex& record) { return append(record); }

int Vcmd::add_step(int kind, double value, double duration, int digital_out, int slew) {
    if (kind != kStimulusStep) {
        return 0;
    }
    velmora_stimulus_segment_ex record{};
    record.type = VELMORA_STIMULUS_SEGMENT_SET;
    record.value = value;
    record.duration = duration;
    record.digital_out = digital_out;
    record.slew = slew;
    return add_segment_ex(record);
}

const StimulusSegment* Vcmd::segment(int i) const {
    if (i < 0 || i >= segment_count()) {
        return nullptr;
    }
    return &segments_[static_cast<std::size_t>(i)];
}

StimulusSegment* Vcmd::segment(int i) {
    return const_cast<StimulusSegment*>(static_cast<const Vcmd*>(this)->segment(i));
}

// Ticks are summed as integers (exactly, up to 2^53) and converted to seconds once, so a
// count does not depend on the order of the segments; the sum over every delta iteration of
// a step is its closed form, so no loop runs delta_count times.
double Vcmd::total_ticks(int iteration) const {
    double total = 0.0;
    if (iteration >= 0) {
        for (const StimulusSegment& s : segments_) {
            if (s.kind() == kStimulusStep) {
                total += static_cast<double>(std::int64_t{s.ticks()} +
                                             std::int64_t{iteration} * s.delta_ticks());
            } else if (s.kind() == kStimulusRampUp || s.kind() == kStimulusRampDown) {
                total += static_cast<double>(std::int64_t{s.ramp_steps()} * s.ticks());
            }
        }
        return total;
    }
    if (delta_count < 1) {
        return 0.0;
    }
    const double d = delta_count;
    const double iterations_sum = d * (d - 1.0) / 2.0; // 0 + 1 + ... + (d - 1)
    for (const StimulusSegment& s : segments_) {
        if (s.kind() == kStimulusStep) {
            total += d * s.ticks() + iterations_sum * s.delta_ticks();
        } else if (s.kind() == kStimulusRampUp || s.kind() == kStimulusRampDown) {
            total += d * static_cast<double>(std::int64_t{s.ramp_steps()} * s.ticks());
        }
    }
    return total * repeat_count;
}

double Vcmd::duration(int iteration) const {
    return total_ticks(iteration) * su::of(hardware_).dlsb;
}

std::uint64_t Vcmd::sample_count(double sample_period, int iteration) const {
    if (!std::isfinite(sample_period) || !(sample_period > 0.0)) {
        return 0;
    }
    const double samples = duration(iteration) / sample_period + 0.5;
    if (!(samples >= 1.0)) {
        return 0;
    }
    // 2^64 is exact in a double; anything from there on saturates.
    if (samples >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(samples);
}

int Vcmd::best_ramp_steps(int max_steps, double amplitude_mv, double duration_ms) const {
    constexpr int kMostSteps = 256;
    const su::Units u = su::of(hardware_);
    const double q = u.lsb * 1000.0;  // millivolts per code
    const double r = u.dlsb * 1000.0; // milliseconds per tick
    const double a = amplitude_mv;
    const double b = duration_ms;
    int result = 1000;
    if (max_steps < 2) {
        return result;
    }
    // The error terms divide by the amplitude and the duration; without a ramp or without
    // device constants no step count can qualify.
    if (!std::isfinite(a) || a == 0.0 || !std::isfinite(b) || !(b > 0.0) || !(q > 0.0) ||
        !(r > 0.0)) {
        return result;
    }
    const int last = std::min(max_steps, kMostSteps) - 1;
    double best = 1e101;
    for (int n = 1; n <= last; ++n) {
        const double s = su::nearest_step(a / n / q) * q;
        const double t = su::nearest(b / n / r) * r;
        const double amplitude_error = n * s - a;
        const double duration_error = n * t - b;
        double area_error = 0.0;
        for (int j = 0; j < n; ++j) {
            const double h = j * s;
            const double l = j * t;
            const double m = l * a / b;
            const double o = (l + t) * a / b;
            double e = 0.0;
            if (m < h && h < o) {
                const double rising = ((l + t) - h * b / a) * (o - h) * 0.5;
                const double falling = (h * b / a - l) * (h - m) * 0.5;
                e = rising * rising + falling * falling;
            } else {
                const double under = (o - m) * t;
                const double over = (h - m) * (h - o);
                e = under * under + over * over;
            }
            area_error += e;
        }
        if (amplitude_error > -0.5 && amplitude_error < 0.5 && duration_error > -1.0 &&
            duration_error <= 0.0 && area_error < best) {
            best = area_error;
            result = n;
        }
    }
    return result;
}

VELMORA_ERRNUM Vcmd::verify() const {
    const velmora_hw_props empty{};
    const velmora_hw_props& p = hardware_ != nullptr ? hardware_->hwProps : empty;
    const int n = segment_count();
    if (n < 1 || n > p.max_stimulus_segments) {
        refuse(kLineSegmentCount, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    }
    if (delta_count < 1 || delta_count > p.stimulus_delta_count_max) {
        refuse(kLineDeltaCount, VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT);
    }
    if (repeat_count < 1 || repeat_count > p.stimulus_repeat_count_max) {
        refuse(kLineRepeatCount, VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT);
    }
    if (segments_.front().kind() != kStimulusStep || segments_.back().kind() != kStimulusStep) {
        refuse(kLineSequence, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE);
    }
    for (const StimulusSegment& s : segments_) {
        const VELMORA_ERRNUM first = s.check(0);
        if (first != VELMORA_ERR_OK) {
            refuse(kLineSegmentFirst, first);
        }
        const VELMORA_ERRNUM last = s.check(delta_count - 1);
        if (last == VELMORA_ERR_STIMULUS_INVALID_VALUE) {
            refuse(kLineValueDelta, VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA);
        }
        if (last == VELMORA_ERR_STIMULUS_INVALID_DURATION) {
            refuse(kLineDurationDelta, VELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA);
        }
    }
    return VELMORA_ERR_OK;
}

} // namespace OrvanecAPI
