// The frame of the automatic procedures: the stimulus guard, the sweep routine and the mean.
#include "auto_compensation/auto_frame.h"
#include "device/model_traits.h"

#include "vmr.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_comp";

// Location lines of the frame's refusals.
constexpr unsigned kLineAverageEmpty = 39;
constexpr unsigned kLineContention = 624;
constexpr unsigned kLineEntryContention = 620;
constexpr unsigned kLineEntryLevels = 621;
constexpr unsigned kLineShortRead = 694;
constexpr unsigned kLineStimulus = 610;
constexpr unsigned kLineGeometry = 612;
constexpr unsigned kLineContainers = 614;
constexpr unsigned kLineSampleCount = 616;
constexpr unsigned kLineSweepError = 690;

// Samples per frame of the sweeps' debug recordings.
constexpr std::uint32_t kDumpFrameSamples = 16384;

// Where the response of a channel goes; null when the routine keeps no response for it.
using ResponseSlot = std::function<std::vector<double>*(int channel)>;

// The integer quotient of a window sum, rounded to the nearest integer with halves away from
// zero, so that a constant signal comes back as itself for either sign.
std::int64_t roundedMean(std::int64_t sum, std::int64_t count) {
    const std::int64_t half = count / 2;
    return (sum >= 0 ? sum + half : sum - half) / count;
}

// A debug recording of one sweep, open only while a trace stream is set and the procedure
// named the sweep; closed once, on every way out.
class SweepDump {
public:
    SweepDump(Hardware& hw, int stimulus, const std::string& name, const std::vector<int>& chans,
              double period) {
        if (vmu::trace_stream() == nullptr || name.empty()) {
            return;
        }
        const std::string path = "s" + std::to_string(stimulus) + "_" + name;
        if (vmrw_initialize(&handle_, path.c_str(), static_cast<std::uint16_t>(chans.size()), 1,
                            period, 16, kDumpFrameSamples) != 0) {
            handle_ = -1;
            return;
        }
        for (std::size_t i = 0; i < chans.size(); ++i) {
            AcquisitionChannel* channel = hw.getQueue(chans[i]);
            double scale = 1.0;
            {
                const vmu::LockGuard lock(channel->lock);
                scale = channel->scale;
            }
            const std::string label = "ch " + std::to_string(chans[i]);
            vmrw_set_channel_scale(handle_, static_cast<int>(i), scale);
            vmrw_set_channel_label(handle_, static_cast<int>(i), label.c_str(),
                                   static_cast<int>(label.size()));
        }
        vmrw_start_writing_frames(handle_);
    }
    ~SweepDump() { close(); }
    SweepDump(const SweepDump&) = delete;
    SweepDump& operator=(const SweepDump&) = delete;

    void write(int position, const std::int16_t* samples, std::uint32_t count) {
        if (handle_ >= 0) {
            vmrw_write_samples(handle_, position, samples, count);
        }
    }
    void close() {
        if (handle_ >= 0) {
            vmrw_finalize(handle_);
            handle_ = -1;
        }
    }

private:
    int handle_ = -1;
};

// How long a sweep may take: the stream may carry the sweep's samples and this much more before
// the channel's copy is complete (it covers the stimulus start's way to the module and the
// stream's latency), and the wall clock may pass the sweep's length and a margin that also
// covers a slow, loaded host. A sweep not complete by then never will be: its stimulus start
// was lost from the stream, or the stream stopped. The stream's margin counts only once as
// much time has passed on the host as well: a device clock that runs ahead of real time (a
// simulated one) carries it in less, while the host may still be sending the start.
constexpr double kSweepStreamMarginSeconds = 2.0;
constexpr std::chrono::seconds kSweepWallMargin(60);
// A wait re-checks the bounds at least this often.
constexpr std::chrono::milliseconds kSweepWaitSlice(100);

// The words a channel has taken since the sweep began (its samplesTaken, counted on across a
// restart of the numbering by the sweep's own acquisition).
class StreamWatch {
public:
    void start(std::uint64_t taken) {
        seen_ = taken;
        streamed_ = 0;
    }
    void see(std::uint64_t taken) {
        streamed_ += taken >= seen_ ? taken - seen_ : taken;
        seen_ = taken;
    }
    std::uint64_t streamed() const { return streamed_; }

private:
    std::uint64_t seen_ = 0;
    std::uint64_t streamed_ = 0;
};

// How long a sweep started inside the caller's run first holds the procedure's own first level.
// Idle, a sweep starts with the acquisition it starts itself, on a front end that has held the
// procedure's holding level and settings since they were written. Inside a run the stream goes
// on, and a start sent right after the procedure changed the holding level (from the caller's)
// or the pipette offset would take the cell's charging into the sweep, every result leaning
// toward the caller's hold. The lead-in is played as part of the stimulus, after the settings
// have gone out, and is cut from the copied run by its exact sample count: it needs no bound on
// the stream's latency. 50 ms are many time constants of a patched cell's charging (3 ms for
// 300 pF behind 10 MOhm) and cost little against the procedures' seconds; a front end's slow
// high-pass filter is not waited for (idle sweeps do not wait for it either).
constexpr double kJoinedLeadInSeconds = 0.05;
// Lead-in lengths tried, from the shortest of kJoinedLeadInSeconds on, for one that lies on both
// the sweep's sample grid and the stimulus's duration grid.
constexpr int kLeadInGridTries = 1000;

// Loads into `stimulus` its stored stimulus with the first segment held `lead-in` longer and
// returns the lead-in's length in sweep samples, with `original` the stimulus as stored; returns
// 0 (and leaves the stored stimulus as it was) when the stimulus cannot take one: a first
// segment that is not a plain step, delta or repeat counts, a segment the device cannot hold that
// long or a stimulus it refuses, or no length on both grids. The sweep then starts without a
// lead-in, as it did before.
int loadLeadIn(Hardware& hw, int stimulus, double period, std::uint64_t count, Vcmd& original) {
    hw.copyVcmd(stimulus, original);
    StimulusSegment* first = original.segment(0);
    if (!(period > 0.0) || first == nullptr || first->kind() != kStimulusStep ||
        first->delta_ticks() != 0 || original.delta_count != 1 || original.repeat_count != 1) {
        return 0;
    }
    Vcmd led(original);
    StimulusSegment* held = led.segment(0);
    const double base = first->duration_at(0);
    const auto shortest = static_cast<int>(std::ceil(kJoinedLeadInSeconds / period));
    for (int samples = shortest; samples < shortest + kLeadInGridTries; ++samples) {
        const double lead = samples * period;
        held->set_duration(base + lead);
        if (held->check(0) != VELMORA_ERR_OK) {
            return 0;
        }
        if (std::fabs(held->duration_at(0) - base - lead) > 1e-6 * period) {
            continue;
        }
        try {
            hw.setVcmd(led, stimulus);
        } catch (...) {
            // Refused (a Kovo level stream too long, say): the stored stimulus is unchanged.
            return 0;
        }
        if (hw.getStimulusSampleCount(stimulus, period) !=
            count + static_cast<std::uint64_t>(samples)) {
            hw.setVcmd(original, stimulus);
            return 0;
        }
        return samples;
    }
    return 0;
}

// Until when, and over how many words of the stream, a sweep of `count` samples may run.
struct SweepBounds {
    std::uint64_t words;
    // The stream's bound holds from here on.
    std::chrono::steady_clock::time_point wordsFrom;
    std::chrono::steady_clock::time_point deadline;
};

SweepBounds sweepBounds(std::uint64_t count, double period) {
    const double length = static_cast<double>(count) * period;
    const double margin = period > 0.0 ? kSweepStreamMarginSeconds / period : 0.0;
    const auto wall = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::isfinite(length) ? std::min(length, 1e6) : 1e6));
    const auto now = std::chrono::steady_clock::now();
    return {count + static_cast<std::uint64_t>(std::min(margin, 1e15)),
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(kSweepStreamMarginSeconds)),
            now + wall + kSweepWallMargin};
}

// Reads up to `count` samples of a channel's internal queue into `buffer`; returns how many
// came. Fewer come when the acquisition ends first (an acquisition error is thrown then, as a
// read reports it), or when the sweep passes its bounds. Never waits past the bounds: the
// channel's own read waits as long as samples are expected, so it is only asked for samples
// that are queued.
std::uint64_t readSweep(AcquisitionChannel* channel, std::int16_t* buffer, std::uint64_t count,
                        StreamWatch& watch, const SweepBounds& bounds) {
    std::uint64_t got = 0;
    while (got < count) {
        std::uint64_t ready = 0;
        VELMORA_ERRNUM error = VELMORA_ERR_OK;
        {
            const vmu::LockGuard lock(channel->lock);
            for (;;) {
                watch.see(channel->samplesTaken);
                ready = std::min<std::uint64_t>(channel->internalQueue.size(), count - got);
                if (ready > 0) {
                    break;
                }
                // The main queue's overflow is the caller's (samples it left unread, or the run
                // a copy joined) and stops no sweep; the sweep's own run is bounded by the
                // internal queue.
                VELMORA_ERRNUM e = channel->hw->getAcquireError(channel->channelIndex);
                if (e == VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) {
                    e = VELMORA_ERR_OK;
                }
                if (e == VELMORA_ERR_OK && channel->internalOverflow) {
                    e = VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
                }
                if (e != VELMORA_ERR_OK) {
                    error = e;
                    break;
                }
                const auto now = std::chrono::steady_clock::now();
                if (!channel->acquiring ||
                    (watch.streamed() > bounds.words && now >= bounds.wordsFrom) ||
                    now >= bounds.deadline) {
                    break;
                }
                // Woken by the deliverer once the rest of the sweep is there (as a read is).
                const std::size_t need = static_cast<std::size_t>(std::max<std::uint64_t>(
                    1, std::min<std::uint64_t>(count - got, channel->queueLimit / 4)));
                channel->wakeSize =
                    channel->waitingReaders == 0 ? need : std::min(channel->wakeSize, need);
                ++channel->waitingReaders;
                channel->condition.wait_for(channel->lock,
                                            std::min<std::chrono::steady_clock::duration>(
                                                kSweepWaitSlice, bounds.deadline - now));
                if (--channel->waitingReaders == 0) {
                    channel->wakeSize = 1;
                }
            }
        }
        // An error once the queued samples are taken, as the channel's read reports it.
        if (error != VELMORA_ERR_OK) {
            vmu::raise(kUnit, kLineSweepError, "autoCompensateAcquire", error);
        }
        if (ready == 0) {
            break;
        }
        std::uint64_t first = 0;
        bool endOfRun = false;
        const std::uint32_t n = channel->read(buffer + got, ready, &first, &endOfRun, true);
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

// Gives a sweep's claim on the device's starts back on every way out.
class SweepStartRelease {
public:
    explicit SweepStartRelease(Hardware& hw) : hw_(hw) {}
    ~SweepStartRelease() { hw_.releaseSweepStart(); }
    SweepStartRelease(const SweepStartRelease&) = delete;
    SweepStartRelease& operator=(const SweepStartRelease&) = delete;

private:
    Hardware& hw_;
};

// The sweep itself (both forms of autoCompensateAcquire).
void sweep(Hardware& hw, int stimulus, int hold, int response, int window, int repeats, int stride,
           const ResponseSlot& slot, std::vector<double>* baselines, std::vector<double>* steps,
           const std::string& dumpName) {
    // Joining the caller's run or starting our own is decided with the claim on the device's
    // starts, and the claim holds to the end of the sweep: a caller's start meanwhile is
    // refused, where it would otherwise end the run the sweep started or joined.
    const Hardware::SweepStart decided = hw.claimSweepStart();
    if (decided == Hardware::SweepStart::Refused) {
        vmu::raise(kUnit, kLineContention, "autoCompensateAcquire", VELMORA_ERR_DEVICE_CONTENTION);
    }
    const SweepStartRelease release(hw);
    const bool acquiring = decided == Hardware::SweepStart::Joined;
    if (stimulus < 0 || stimulus >= hw.hwProps.nstimuli) {
        vmu::raise(kUnit, kLineStimulus, "autoCompensateAcquire", VELMORA_ERR_INVALID_STIMULUS);
    }
    const int n = sweepSampleCount(hw, stimulus);
    const double period = sweepPeriod(hw);

    // Every window must lie inside the sweep, and a window to average needs a repeat.
    const int third = response / 3;
    const auto lastIndex = [&](std::int64_t r, std::int64_t j) {
        return static_cast<std::int64_t>(hold) + r * stride + j;
    };
    bool geometryOk = hold >= 0 && response >= 0 && window >= 0 && repeats >= 0 && stride >= 0;
    if (geometryOk && (window > 0 || third > 0 || response > 0)) {
        geometryOk = repeats >= 1;
    }
    if (geometryOk && window > 0) {
        geometryOk = hold - window >= 0 && lastIndex(repeats - 1, -1) < n;
    }
    if (geometryOk && response > 0) {
        geometryOk = lastIndex(repeats - 1, response - 1) < n;
    }
    if (geometryOk && third > 0) {
        geometryOk = static_cast<std::int64_t>(repeats) * (hold + response) - 1 < n;
    }
    if (!geometryOk) {
        vmu::raise(kUnit, kLineGeometry, "autoCompensateAcquire", VELMORA_ERR_INTERNAL);
    }

    const std::vector<int> chans = stimulusChannelsOf(hw, stimulus);
    for (int c : chans) {
        const auto index = static_cast<std::size_t>(c);
        std::vector<double>* target = slot ? slot(c) : nullptr;
        const bool fits = (baselines == nullptr || index < baselines->size()) &&
                          (steps == nullptr || index < steps->size()) &&
                          (response == 0 || (target != nullptr &&
                                             target->size() >= static_cast<std::size_t>(response)));
        if (!fits) {
            vmu::raise(kUnit, kLineContainers, "autoCompensateAcquire", VELMORA_ERR_INTERNAL);
        }
    }

    int stimuli[] = {stimulus};
    bool ownAcquisition = false;
    // Inside the caller's run the sweep's copy begins with a lead-in of `lead` samples, cut off
    // below; the stimulus as the procedure stored it goes back once the sweep is over.
    int lead = 0;
    Vcmd original(&hw);
    // On a way out by a failure: the failure is the one reported, and should the stimulus not go
    // back, the procedure's stimulus guard still puts the caller's back.
    const auto dropLeadIn = [&]() noexcept {
        if (lead > 0) {
            try {
                hw.setVcmd(original, stimulus);
            } catch (...) {
            }
        }
    };
    if (acquiring) {
        lead = loadLeadIn(hw, stimulus, period, static_cast<std::uint64_t>(n), original);
        try {
            hw.startStimulus(stimuli, 1, true, false, 1, true);
        } catch (...) {
            dropLeadIn();
            throw;
        }
    } else {
        if (modelTraits(hw.identity.model).proceduresStartStimulusFirst) {
            hw.startStimulus(stimuli, 1, true, true, 1, true);
            const VELMORA_ERRNUM started = hw.startAcquire(1, true, false, false, false, true);
            if (started != VELMORA_ERR_OK) {
                throw started;
            }
        } else {
            const VELMORA_ERRNUM started = hw.startAcquire(1, false, true, false, false, true);
            if (started != VELMORA_ERR_OK) {
                throw started;
            }
        }
        ownAcquisition = true;
    }
    // The stream each channel carries once the start has gone out bounds its sweep: what it
    // carried while the host was still sending the start (a busy host, a slow link) says
    // nothing about a start lost on its way.
    std::vector<StreamWatch> watches(chans.size());
    for (std::size_t i = 0; i < chans.size(); ++i) {
        AcquisitionChannel* channel = hw.getQueue(chans[i]);
        const vmu::LockGuard lock(channel->lock);
        watches[i].start(channel->samplesTaken);
    }

    // From here the routine's own acquisition is stopped and the dump closed on every way out:
    // a device left acquiring would refuse the caller's next acquisition.
    const std::uint64_t copied = static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(lead);
    std::vector<std::int16_t> copy(static_cast<std::size_t>(copied), 0);
    const std::int16_t* const buffer = copy.data() + lead;
    const SweepBounds bounds = sweepBounds(copied, period);
    SweepDump dump(hw, stimulus, dumpName, chans, period);
    try {
        for (std::size_t i = 0; i < chans.size(); ++i) {
            const int c = chans[i];
            const auto index = static_cast<std::size_t>(c);
            const std::uint64_t got =
                readSweep(hw.getQueue(c), copy.data(), copied, watches[i], bounds);
            if (got > static_cast<std::uint64_t>(lead)) {
                dump.write(static_cast<int>(i), buffer,
                           static_cast<std::uint32_t>(got - static_cast<std::uint64_t>(lead)));
            }
            if (got != copied) {
                dump.close();
                if (ownAcquisition) {
                    ownAcquisition = false;
                    hw.stopAcquire();
                }
                if (std::ostream* trace = vmu::trace_stream()) {
                    const vmu::LockGuard lock(vmu::trace_mutex());
                    *trace << "actual!=sample ----> " << got << " != " << copied << "\n";
                }
                vmu::raise(kUnit, kLineShortRead, "autoCompensateAcquire", VELMORA_ERR_INTERNAL);
            }

            std::int64_t b = 0;
            if (window > 0) {
                std::int64_t sum = 0;
                for (int r = 0; r < repeats; ++r) {
                    for (int j = hold - window; j < hold; ++j) {
                        sum += buffer[static_cast<std::size_t>(j + r * stride)];
                    }
                }
                b = roundedMean(sum, static_cast<std::int64_t>(repeats) * window);
            }
            if (baselines != nullptr) {
                (*baselines)[index] = static_cast<double>(b);
            }

            std::int64_t s = 0;
            if (third > 0) {
                std::int64_t sum = 0;
                for (int t = 0; t < third; ++t) {
                    for (int r = 0; r < repeats; ++r) {
                        const std::int64_t at =
                            static_cast<std::int64_t>(r + 1) * (hold + response) - 1 - t;
                        sum += buffer[static_cast<std::size_t>(at)];
                    }
                }
                s = sum / (static_cast<std::int64_t>(third) * repeats) - b;
            }
            if (steps != nullptr) {
                (*steps)[index] = static_cast<double>(s);
            }

            if (response > 0) {
                std::vector<double>& out = *slot(c);
                for (int r = 0; r < repeats; ++r) {
                    for (int j = 0; j < response; ++j) {
                        const double v = static_cast<double>(
                            buffer[static_cast<std::size_t>(hold + r * stride + j)] - b);
                        double& cell = out[static_cast<std::size_t>(j)];
                        cell = r == 0 ? v : cell + v;
                        if (r == repeats - 1) {
                            cell /= repeats;
                        }
                    }
                }
            }
        }
    } catch (...) {
        dump.close();
        if (ownAcquisition) {
            try {
                hw.stopAcquire();
            } catch (...) {
                // The failure of the sweep is the one the caller needs to see.
            }
        }
        dropLeadIn();
        throw;
    }
    dump.close();
    if (ownAcquisition) {
        hw.stopAcquire();
    }
    if (lead > 0) {
        hw.setVcmd(original, stimulus);
    }
}

// A copy of the stored stimulus, taken as another thread may replace it.
Vcmd storedStimulus(Hardware& hw, int stimulus) {
    Vcmd copy;
    hw.copyVcmd(stimulus, copy);
    return copy;
}

} // namespace

// ---- Stimulus guard -------------------------------------------------------------------------

RestoreStimulusOnDestruction::RestoreStimulusOnDestruction(Hardware* hw, int stimulus)
    : hw_(hw), stimulus_(stimulus), saved_(storedStimulus(*hw, stimulus)),
      savedHold_(hw->getStimulusHold(stimulus)) {}

RestoreStimulusOnDestruction::~RestoreStimulusOnDestruction() {
    try {
        restore();
    } catch (...) {
        // Dropped: see the declaration.
    }
}

void RestoreStimulusOnDestruction::restore() {
    if (restored_) {
        return;
    }
    restored_ = true;
    // The stimulus goes back also when the holding level cannot (a device that no longer
    // answers takes neither, but the stored stimulus is the caller's again, not the test's).
    std::exception_ptr holdFailure;
    try {
        restoreHold();
    } catch (...) {
        holdFailure = std::current_exception();
    }
    if (!holdFailure) {
        hw_->setVcmd(saved_, stimulus_);
        return;
    }
    try {
        hw_->setVcmd(saved_, stimulus_);
    } catch (...) {
        // The holding level's failure is the one reported.
    }
    std::rethrow_exception(holdFailure);
}

// A holding level read back is the value of its DAC code, and the code of that value is not
// always the same code: the level conversion adds half a step and truncates toward zero, so a
// level below the zero code of a plain DAC (above it on an inverting one) comes back one code
// nearer zero, and every procedure would move the holding level by a step. When the level read
// back differs, it is set again one step further from zero, the middle of the saved code's
// interval under either rule; should that not give it either, the plain setting stays.
void RestoreStimulusOnDestruction::restoreHold() {
    hw_->setStimulusHold(savedHold_, stimulus_);
    const double lsb = hw_->hwProps.stimulus_value_lsb;
    if (savedHold_ == 0.0 || !(lsb > 0.0) || hw_->getStimulusHold(stimulus_) == savedHold_) {
        return;
    }
    hw_->setStimulusHold(savedHold_ + std::copysign(lsb, savedHold_), stimulus_);
    if (hw_->getStimulusHold(stimulus_) != savedHold_) {
        hw_->setStimulusHold(savedHold_, stimulus_);
    }
}

// ---- Helpers of the procedures --------------------------------------------------------------

Vcmd makeTestStimulus(Hardware& hw, const std::vector<std::pair<double, double>>& steps) {
    Vcmd test(&hw);
    for (const auto& [level, seconds] : steps) {
        test.add_step(1, level, seconds, 0, 0);
    }
    return test;
}

std::vector<int> stimulusChannelsOf(Hardware& hw, int stimulus) {
    const vmu::LockGuard lock(hw.stimulusChannelsMutex);
    if (stimulus < 0 || static_cast<std::size_t>(stimulus) >= hw.stimulusChannels.size()) {
        return {};
    }
    const std::set<int>& set = hw.stimulusChannels[static_cast<std::size_t>(stimulus)];
    return {set.begin(), set.end()};
}

void refuseAcquisitionItCannotJoin(Hardware& hw, const char* procedure) {
    if (hw.runForSweeps() == Hardware::RunForSweeps::NotJoinable) {
        vmu::raise(kUnit, kLineEntryContention, procedure, VELMORA_ERR_DEVICE_CONTENTION);
    }
}

SwitchClaim::SwitchClaim(Hardware& hw, const char* operation, SlotClaim kind) : hw_(hw) {
    if (!hw.claimProcedureSlot(kind, &outermost_)) {
        vmu::raise(kUnit, kLineEntryContention, operation, VELMORA_ERR_DEVICE_CONTENTION);
    }
}

SwitchClaim::~SwitchClaim() {
    if (outermost_) {
        hw_.releaseProcedureSlot();
    }
}

// The slot first: a refusal after it gives the slot back as the member goes.
ProcedureClaim::ProcedureClaim(Hardware& hw, const char* procedure)
    : slot_(hw, procedure, SlotClaim::Procedure) {
    refuseAcquisitionItCannotJoin(hw, procedure);
}

void refuseLevelsOutsideTheStimulus(const Vcmd& test, const char* procedure) {
    for (int i = 0; i < test.segment_count(); ++i) {
        if (test.segment(i)->check(0) != VELMORA_ERR_OK) {
            vmu::raise(kUnit, kLineEntryLevels, procedure, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
    }
}

int mostCompensationPairs(Hardware& hw) {
    return std::min(hw.mostStimulusSegments() / 2, kMostProcedureIterations);
}

double sweepPeriod(const Hardware& hw) {
    return hw.hwProps.sample_period_min / (hw.downsampleFactor > 0 ? hw.downsampleFactor : 1);
}

int sweepSampleCount(Hardware& hw, int stimulus) {
    const std::uint64_t count = hw.getStimulusSampleCount(stimulus, sweepPeriod(hw));
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        vmu::raise(kUnit, kLineSampleCount, "autoCompensateAcquire", VELMORA_ERR_INTERNAL);
    }
    return static_cast<int>(count);
}

// ---- Sweep routine ----------------------------------------------------------------------------

int autoCompensateAcquire(Hardware& hw, int stimulus, int holdSamples, int responseSamples,
                          int baselineWindow, std::vector<std::vector<double>>* responses,
                          int repeats, int repeatStride, std::vector<double>* baselines,
                          std::vector<double>* steps, std::string dumpName) {
    const ResponseSlot slot = [responses](int c) -> std::vector<double>* {
        const auto index = static_cast<std::size_t>(c);
        return responses != nullptr && index < responses->size() ? &(*responses)[index] : nullptr;
    };
    sweep(hw, stimulus, holdSamples, responseSamples, baselineWindow, repeats, repeatStride, slot,
          baselines, steps, dumpName);
    return 0;
}

int autoCompensateAcquire(Hardware& hw, int stimulus, int holdSamples, int responseSamples,
                          int baselineWindow, std::vector<std::vector<std::vector<double>>>* table,
                          int slot, int repeats, int repeatStride, std::string dumpName) {
    const ResponseSlot at = [table, slot](int c) -> std::vector<double>* {
        const auto index = static_cast<std::size_t>(c);
        if (table == nullptr || index >= table->size() || slot < 0 ||
            static_cast<std::size_t>(slot) >= (*table)[index].size()) {
            return nullptr;
        }
        return &(*table)[index][static_cast<std::size_t>(slot)];
    };
    sweep(hw, stimulus, holdSamples, responseSamples, baselineWindow, repeats, repeatStride, at,
          nullptr, nullptr, dumpName);
    return 0;
}

double windowed_average(const double* values, int n) {
    if (n < 1) {
        vmu::raise(kUnit, kLineAverageEmpty, "windowed_average", VELMORA_ERR_INTERNAL);
    }
    double sum = values[0];
    for (int i = 1; i < n; ++i) {
        sum += values[i];
    }
    return sum / n;
}

} // namespace OrvanecAPI
