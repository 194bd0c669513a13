// One stimulus of a device: an ordered list of at most 256 segments, played `delta_count`
// times with the per-iteration deltas of its segments, the whole sequence repeated
// `repeat_count` times.
//
// A device keeps one `Vcmd` per stimulus index (`Hardware::vcmds`). The stimulus operations
// build a temporary one from the caller's segment records, check it with `verify` and hand it
// to the device, which checks it again, keeps a copy and sends its encoding: the staircase
// list or the two 1024-byte images on the FPGA models, the level stream on the Kovo. The
// encoders are pure: they fill a byte vector of the caller and send nothing. Each refuses,
// with a stimulus error and before it changes the vector, what its format cannot carry, so a
// device never plays a stimulus cut short in silence.
//
// Segments and counts have no lock of their own: a stimulus is built and checked by one thread,
// a device's stored stimuli are replaced and copied under the device's lock
// (Hardware::vcmdsMutex), and the acquisition side works on copies of its own. The ownership
// state is shared between threads (the start that claims a playing stimulus, the channels that
// give their claims back on the parse thread, the stop that releases it) and has a mutex of its
// own; the internal-run flag, set by a start and read by the parse thread, is atomic.
#pragma once

#include "stimulus/stimulus_segment.h"
#include "velmoraamp.h"
#include "vmu/lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace OrvanecAPI {

// The thread a stimulus claim names as its owner: the calling thread, or the thread that a
// StimulusOwnerScope on the calling thread acts for.
std::thread::id stimulus_owner_thread();

// For its scope, the stimuli the calling thread claims are claimed in the name of `owner`: a
// device pair's helper thread starts a member's stimulus for the thread of the pair's call, so
// that the caller's own restart of a stimulus it plays is its own, as on a single device.
// Scopes do not nest. Not copyable.
class StimulusOwnerScope {
public:
    explicit StimulusOwnerScope(std::thread::id owner);
    ~StimulusOwnerScope();
    StimulusOwnerScope(const StimulusOwnerScope&) = delete;
    StimulusOwnerScope& operator=(const StimulusOwnerScope&) = delete;
};

class Hardware;

class Vcmd {
public:
    static constexpr int kMaxSegments = 256;

    // An empty stimulus of the device: no segments, delta and repeat counts 1. Without a
    // device it is the element that stimulus tables are filled with.
    explicit Vcmd(Hardware* hw = nullptr) : hardware_(hw) {}

    // A copy has the segments, counts and flags of `other`, and its owned and exclusive flags
    // and claim count, but a mutex of its own, no owner thread and no owner text.
    Vcmd(const Vcmd& other);
    // Takes the device, segments, counts and internal-run flag of `other`; the ownership state
    // of this stimulus stays as it is (a playback copy keeps its own).
    Vcmd& operator=(const Vcmd& other);
    // The stimulus `other` describes, made a stimulus of `device` (which a device pair gives
    // each member: the pair's own stimulus reads the pair's units, and the pair may close
    // before the member plays it). Counts and internal-run flag of `other`, no ownership. Each
    // segment keeps its codes and ticks when both devices turn volts and seconds into codes and
    // ticks alike (DAC rule, value step, duration step); otherwise its volts and seconds, as
    // `other`'s device reads them (already rounded to its steps), are converted again by
    // `device`'s rules. Checks nothing: `device` verifies the result when it loads it.
    Vcmd(const Vcmd& other, Hardware* device);
    ~Vcmd() = default;

    Hardware* hardware() const { return hardware_; }

    // Drops every segment and the device; counts back to 1, internal-run flag cleared. Used
    // on the channels' playback copies, which get a device again with the next assignment.
    void clear();

    void set_internal_run(bool internal) { internal_run_flag_.store(internal); }
    bool internal_run() const { return internal_run_flag_.load(); }

    // Append one public record and return 1, or return 0 and change nothing when 256
    // segments are held. A RAMP record given first is stored as two segments, so that a
    // stimulus never begins with a ramp: a SET at the ramp's level for one step, then the
    // ramp with one step fewer starting one step further.
    int add_segment(const velmora_stimulus_segment& record);
    int add_segment_ex(const velmora_stimulus_segment_ex& record);
    // Appends a SET of these fields when kind is 1 (step) and returns add_segment_ex's
    // result; returns 0 for any other kind.
    int add_step(int kind, double value, double duration, int digital_out, int slew);

    int segment_count() const { return static_cast<int>(segments_.size()); }
    // Segment i, or null when i is outside [0, segment_count).
    const StimulusSegment* segment(int i) const;
    StimulusSegment* segment(int i);

    // Seconds of delta iteration `iteration`, or with a negative iteration of every
    // iteration 0 to delta_count - 1 times repeat_count. A single iteration may lie beyond
    // delta_count - 1 and ignores repeat_count.
    double duration(int iteration) const;
    // duration(iteration) / sample_period + 0.5, truncated: the full 64-bit count. 0 for a
    // sample period that is not finite and above 0 or a duration that is not above 0; a count
    // beyond 64 bits gives UINT64_MAX.
    std::uint64_t sample_count(double sample_period, int iteration) const;

    // The step count (1 to max_steps - 1) with which a staircase best follows a straight ramp
    // of `amplitude_mv` millivolts over `duration_ms` milliseconds in whole DAC codes and
    // ticks, or 1000 when none qualifies (also for max_steps below 2). Step counts above 256
    // are not tried.
    int best_ramp_steps(int max_steps, double amplitude_mv, double duration_ms) const;

    // Returns 0, or writes a location line and throws the first limit of the device that the
    // stimulus breaks, in this order: segment count (512), delta count (519), repeat count
    // (520), first and last segment steps (521); then segment by segment its check at
    // iteration 0 (513, 514, 517) and at the last delta iteration (515 for a duration, 516
    // for a value). Changes nothing.
    VELMORA_ERRNUM verify() const;

    // ---- FPGA encodings -------------------------------------------------------------------
    // Each throws a stimulus error (after a location line) and leaves `out` untouched when
    // the stimulus holds something the format cannot carry; see stimulus_encoding_fpga.h.

    // The Orvane: `out` becomes exactly the staircase list, 4 bytes per segment with ticks.
    void encode_staircase(std::vector<std::uint8_t>& out) const;
    // Append the 256-byte segment table or extension table.
    void encode_segment_table(std::vector<std::uint8_t>& out) const;
    void encode_extension_table(std::vector<std::uint8_t>& out) const;
    // `out` becomes the 1024-byte segment image or extension image (every other FPGA model).
    void encode_segment_image(std::vector<std::uint8_t>& out) const;
    void encode_extension_image(std::vector<std::uint8_t>& out) const;

    // ---- Kovo level stream ------------------------------------------------------------------
    // See stimulus_stream_kovo.h.

    // `out` becomes the level stream of the stimulus: every delta iteration when use_delta
    // (else iteration 0 alone), repeated repeat_count times when use_repeat (else once),
    // each level shifted by the code distance of hold_value from 0 V, then the end marker.
    // A stimulus without segments gives an empty stream. Refuses (and leaves `out` alone)
    // a level that does not fit the DAC's 12 bits, a count below 1, a level of no duration
    // and a stream larger than kKovoStreamMaxBytes; the size is known before anything is
    // allocated.
    void encode_stream(std::vector<std::uint8_t>& out, bool use_repeat, bool use_delta,
                       double hold_value) const;
    // The byte length encode_stream would give, with the same refusals.
    std::size_t stream_size(bool use_repeat, bool use_delta, double hold_value) const;

    // ---- Ownership ------------------------------------------------------------------------------
    // A playing stimulus belongs to the start that launched it until every channel following
    // it has given its claim back. Each operation is one critical section under the
    // stimulus's mutex, so a release cannot undo a claim made in between.

    // Claims the stimulus for `count` claimants (the channels that follow it), or exclusively.
    // Throws VELMORA_ERR_DEVICE_CONTENTION after a location line: at line 1145 for an
    // exclusive request while owned by any thread; at line 1164 for a count above 0 while
    // owned by another thread, and for a negative count without an exclusive request. A count
    // of 0 without an exclusive request changes nothing. A successful claim makes the calling
    // thread the owner, replaces the claim count with `count`, keeps an earlier exclusive
    // claim and stores `owner`; a refused one changes nothing.
    void claim_ownership(int count, bool exclusive_request, const std::string& owner)
        EXCLUDES(ownership_mutex_);
    // Ends the ownership: with force always, otherwise unless it was claimed exclusively. The
    // claim count and the owner thread are left as they are.
    void release_ownership(bool force) EXCLUDES(ownership_mutex_);
    // One claimant has finished: the claim count drops by one and, when it falls below 1, a
    // shared ownership ends.
    void release_claim() EXCLUDES(ownership_mutex_);
    bool owned() const EXCLUDES(ownership_mutex_);

    // The ownership state at one moment.
    struct Ownership {
        bool owned = false;
        bool exclusive = false;
        std::int32_t claim_count = 0;
        std::thread::id owner_thread; // no thread until the first claim
        std::string owner_text;
    };
    Ownership ownership() const EXCLUDES(ownership_mutex_);

    int delta_count = 1;  // delta iterations; verify requires 1 to stimulus_delta_count_max
    int repeat_count = 1; // repetitions of the whole sequence; 1 to stimulus_repeat_count_max

private:
    template <class Record>
    int append(const Record& record);
    double total_ticks(int iteration) const;

    Hardware* hardware_;
    std::vector<StimulusSegment> segments_;
    std::atomic<bool> internal_run_flag_{false};

    mutable vmu::Mutex ownership_mutex_;
    bool owned_flag_ GUARDED_BY(ownership_mutex_) = false;
    bool exclusive_ GUARDED_BY(ownership_mutex_) = false;
    std::int32_t claim_count_ GUARDED_BY(ownership_mutex_) = 0;
    std::thread::id owner_thread_ GUARDED_BY(ownership_mutex_);
    std::string owner_text_ GUARDED_BY(ownership_mutex_);
};

} // namespace OrvanecAPI
