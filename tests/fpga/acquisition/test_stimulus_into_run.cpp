// A stimulus started into a running continuous acquisition, on every model of the simulator's
// default set (and at sample-period multipliers of 2 and 3), through the C interface on
// the simulator's manual clock. A reader takes whatever channel 0 holds, as a program polling
// velmora_acquire_samples_available does. The acquisition must deliver every sample, numbered
// without a gap, before, during and after the stimulus run; no read may end the channel's run
// before the stop, and no read of the samples there are may wait; the stimulus event names the
// sample where the stream shows the stimulus start, on the models whose stream says it. A
// stimulus stopped during the run (velmora_acquire_stop_stimulus) ends no more of it than its
// level: the channels record on. Under decimation the run keeps one grid across every start.
#include "fpga_acquisition_support.h"

#include <algorithm>
#include <map>
#include <thread>

namespace fpga_acquisition_test {
namespace {

// Where a stimulus started during a run shows.
enum class Shows {
    EventAndData, // the frame header reports the start: an event, and the level from there on
    DataOnly,     // headerless stream: the level plays, but nothing says where it started
    NextRunOnly,  // the model starts its stimuli with an acquisition only: nothing in this run
};

// How the stimulus started into the run ends.
enum class Ending {
    PlaysOut,       // started once, it plays to its end
    Stopped,        // repeated, stopped by velmora_acquire_stop_stimulus(h, 0, false)
    StopCommandOnly // repeated, stopped by velmora_acquire_stop_stimulus(h, 0, true)
};

struct IntoRunCase {
    const char* serial;
    VELMORA_HW_MODEL model;
    int multiplier;
    Ending ending = Ending::PlaysOut;
};

const char* endingName(Ending e) {
    switch (e) {
    case Ending::PlaysOut: return "";
    case Ending::Stopped: return "_stopped";
    case Ending::StopCommandOnly: return "_stop_command_only";
    }
    return "";
}

std::ostream& operator<<(std::ostream& os, const IntoRunCase& c) {
    return os << c.serial << " x" << c.multiplier << endingName(c.ending);
}

std::string intoRunName(const ::testing::TestParamInfo<IntoRunCase>& info) {
    return std::string(info.param.serial) + "_x" + std::to_string(info.param.multiplier) +
           endingName(info.param.ending);
}

std::vector<IntoRunCase> intoRunCases() {
    std::vector<IntoRunCase> cases;
    for (const ModuleCase& m : defaultModules()) {
        cases.push_back({m.serial, m.model, 1});
    }
    cases.push_back({"SIMDELV128", VELMORA_HW_MODEL_DELVAR, 2});
    // A window that does not divide the 128 rows of a frame: the stimulus start meets the
    // decimation in any phase.
    cases.push_back({"SIMKELV128", VELMORA_HW_MODEL_KELVO, 3});
    return cases;
}

std::vector<IntoRunCase> stoppedCases() {
    std::vector<IntoRunCase> cases;
    for (const ModuleCase& m : defaultModules()) {
        cases.push_back({m.serial, m.model, 1, Ending::Stopped});
        cases.push_back({m.serial, m.model, 1, Ending::StopCommandOnly});
    }
    return cases;
}

Shows showsOf(VELMORA_HW_MODEL model) {
    switch (model) {
    case VELMORA_HW_MODEL_ORVANE:
    case VELMORA_HW_MODEL_ORVANE_PLUS: return Shows::NextRunOnly;
    case VELMORA_HW_MODEL_NIMBRA: return Shows::DataOnly;
    default: return Shows::EventAndData;
    }
}

// One read: the number of its first sample, its values, its last-sample flag.
struct Read {
    std::uint64_t first = 0;
    std::vector<double> values;
    bool last = false;
    bool afterStop = false;
};

class StimulusIntoRun : public SimFixture, public ::testing::WithParamInterface<IntoRunCase> {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(dev.open(GetParam().serial));
        StimulusEvents::reset();
        ASSERT_EQ(velmora_stimulus_set_callback(dev.h, &StimulusEvents::callback), VELMORA_ERR_OK);
    }
    void TearDown() override {
        if (dev.device != nullptr) {
            velmora_stimulus_set_callback(dev.h, nullptr);
        }
        dev.close();
        SimFixture::TearDown();
    }

    // Reads what channel 0 holds, never more, until the next sample's number reaches `until`
    // (device sample periods). A read of samples that are there must return some at once and
    // must not end the run. A channel that stores nothing while the module streams on fails
    // the reading (judged by the module's rows sent, not by time).
    void readAvailable(std::uint64_t until) {
        const int h = dev.h;
        const auto mult = static_cast<std::uint64_t>(GetParam().multiplier);
        std::vector<double> buffer(4096);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (next < until) {
            unsigned int available = 0;
            ASSERT_EQ(velmora_acquire_samples_available(h, 0, &available), VELMORA_ERR_OK);
            if (available == 0) {
                const fpsim_acquisition_info info = acquisitionInfo(dev.serial);
                ASSERT_LT(static_cast<std::uint64_t>(info.samples_sent), next + 32768)
                    << "the module streams on, channel 0 stores nothing after sample " << next;
                ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                    << "no samples (a hang): next " << next << ", module running " << info.running
                    << ", rows sent " << info.samples_sent << ", bytes sent " << info.bytes_sent
                    << ", waiting reads " << SIM(fpsim_waiting_reads)() << ", ring "
                    << dev.device->acquireThread.ring.size() << ", acquiring "
                    << dev.device->isAcquiring() << ", run error " << dev.device->getAcquireError(0)
                    << "; " << describe(violations(dev.serial));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const unsigned int want = std::min<unsigned int>(available, 4096);
            unsigned int got = 0;
            unsigned long long first = 0;
            bool last = false;
            ASSERT_EQ(velmora_acquire_read_d(h, 0, static_cast<int>(want), buffer.data(), &got,
                                             &first, &last),
                      VELMORA_ERR_OK);
            ASSERT_GT(got, 0U) << "a read of " << want << " samples that are there got none";
            EXPECT_FALSE(last) << "a read at sample " << first << " ended the run before the stop";
            reads.push_back({first, {buffer.begin(), buffer.begin() + got}, last, false});
            next = first + got * mult;
        }
    }

    // After the stop: the rest of the run, to its end.
    void readRest() {
        std::vector<double> buffer(4096);
        for (int n = 0;; ++n) {
            ASSERT_LT(n, 100000) << "the run never ended after the stop";
            unsigned int got = 0;
            unsigned long long first = 0;
            bool last = false;
            ASSERT_EQ(velmora_acquire_read_d(dev.h, 0, static_cast<int>(buffer.size()),
                                             buffer.data(), &got, &first, &last),
                      VELMORA_ERR_OK);
            if (got > 0) {
                reads.push_back({first, {buffer.begin(), buffer.begin() + got}, last, true});
            }
            if (last) {
                // The read that ends the run may bring nothing: the reads before it had taken
                // every sample when the stop came.
                ended = true;
                return;
            }
            ASSERT_GT(got, 0U) << "a read after the stop got nothing and did not end the run";
        }
    }

    void record(int dataMode);

    OpenDevice dev;
    std::vector<Read> reads;
    // A read after the stop reported the end of the run.
    bool ended = false;
    // The number of the sample after the last one read (device sample periods).
    std::uint64_t next = 0;
    // The number reached when the stimulus was started; the stimulus's length in periods.
    std::uint64_t startedAt = 0;
    std::uint64_t words = 0;
    // A stopped stimulus: the number reached when it was stopped, and the first sample the
    // module sent once it had taken the stop (its level is gone from there on).
    std::uint64_t stoppedAt = 0;
    std::uint64_t heldFrom = 0;
    std::vector<std::uint64_t> events;
    std::map<std::uint64_t, std::uint16_t> wordAt;
};

// The scenario of every case: a continuous acquisition read as it comes, stimulus 0 (2,000
// device periods: 500 at the holding level, 1,000 at 50 mV, 500 at the holding level) started
// into it after 3,000 periods, the run read well past the stimulus run's end, stopped, and read
// to its end. Checks on the way what every reading must meet; leaves the sample words by number
// in wordAt, the stimulus events in events. A stimulus that is stopped is started repeated 20
// times (continuous), stopped once it has played twice, and the run read well past the stop.
void StimulusIntoRun::record(int dataMode) {
    const IntoRunCase& k = GetParam();
    const int h = dev.h;
    ASSERT_EQ(SIM(fpsim_set_data_mode)(dev.serial.c_str(), dataMode), FPSIM_OK);
    const double period = dev.device->hwProps.sample_period_min;
    const auto mult = static_cast<std::uint64_t>(k.multiplier);
    const auto stimulus = threeSteps(2000 * period, 0.05);
    const bool stops = k.ending != Ending::PlaysOut;
    // The Orvane's staircase repeats nothing (it plays no stimulus inside the run anyway).
    const int repeats = stops && k.model != VELMORA_HW_MODEL_ORVANE ? 20 : 1;
    ASSERT_EQ(
        velmora_stimulus_set(h, stimulus.data(), static_cast<int>(stimulus.size()), 1, repeats, 0),
        VELMORA_ERR_OK);
    words = predictedSamples(h, stimulus, period);
    ASSERT_EQ(words, 2000U);
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, 1U << 19), VELMORA_ERR_OK);
    dev.driveClock(0, 4096);

    ASSERT_EQ(velmora_acquire_start(h, k.multiplier, true, false, false, false), VELMORA_ERR_OK);
    readAvailable(3000);
    ASSERT_FALSE(HasFatalFailure());
    startedAt = next;
    ASSERT_EQ(velmora_acquire_start_stimulus(h, 0, true, stops, 1), VELMORA_ERR_OK);
    // The module is at most a queue, a ring and a FIFO ahead of the reader when the start
    // arrives; the run is read well past the stimulus run's end (or its stop).
    if (stops) {
        readAvailable(startedAt + 4 * 4096 * mult + 2 * words);
        if (!HasFatalFailure()) {
            stoppedAt = next;
            const std::size_t logged = commands(dev.serial).size();
            ASSERT_EQ(velmora_acquire_stop_stimulus(h, 0, k.ending == Ending::StopCommandOnly),
                      VELMORA_ERR_OK);
            // Read on until the module has taken the stop (the Orvane models' trigger stops
            // nothing that plays in the run).
            const auto stopTaken = [&] {
                const std::vector<fpsim_command> log = commands(dev.serial);
                for (std::size_t i = logged; i < log.size(); ++i) {
                    if (log[i].kind == FPSIM_CMD_CONTROL &&
                        log[i].sub == FPSIM_CONTROL_STOP_STIMULI) {
                        return true;
                    }
                }
                return showsOf(k.model) == Shows::NextRunOnly;
            };
            for (int n = 0; !stopTaken() && !HasFatalFailure(); ++n) {
                ASSERT_LT(n, 1000) << "the module never took the stop";
                readAvailable(next + 1024);
            }
            heldFrom = static_cast<std::uint64_t>(acquisitionInfo(dev.serial).samples_sent);
            readAvailable(std::max(heldFrom, next) + 4 * 4096 * mult + words + 3000);
        }
    } else {
        readAvailable(startedAt + 4 * 4096 * mult + words + 3000);
    }
    const bool readFailed = HasFatalFailure();
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_FALSE(readFailed);
    readRest();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(reads.empty());
    EXPECT_TRUE(ended) << "the run did not end with the stop";

    // Events: where the stream shows the start, exactly one, for stimulus 0.
    for (const StimulusEvents::Event& e : StimulusEvents::sorted()) {
        EXPECT_EQ(e.h, h);
        EXPECT_EQ(e.stimulus, 0) << e;
        events.push_back(e.position);
    }
    if (showsOf(k.model) == Shows::EventAndData) {
        ASSERT_EQ(events.size(), 1U) << "stimulus events of the stimulus started into the run";
        EXPECT_GE(events[0], startedAt) << "the event precedes the start";
    } else {
        EXPECT_TRUE(events.empty()) << events.size() << " events, the first at " << events[0];
    }

    // Numbering: from 0, each read going on where the one before ended, on one grid across the
    // stimulus start.
    EXPECT_EQ(reads.front().first, 0U);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const Read& r = reads[i];
        if (i > 0) {
            const Read& p = reads[i - 1];
            const std::uint64_t end = p.first + p.values.size() * mult;
            EXPECT_EQ(r.first, end)
                << "read " << i << " starts at sample " << r.first << ", the read before ended at "
                << end << (r.afterStop ? " (after the stop)" : "");
        }
        const std::vector<std::uint16_t> w = rawWords(h, 0, r.values);
        for (std::size_t j = 0; j < w.size(); ++j) {
            wordAt[r.first + j * mult] = w[j];
        }
    }
    EXPECT_EQ(violations(dev.serial).size(), 0U) << describe(violations(dev.serial));
}

// The words carry the command level of channel 0: the stimulus plays where the event says, for
// its length, and the run goes on after it.
TEST_P(StimulusIntoRun, EverySampleComesAndTheRunGoesOn) {
    const IntoRunCase& k = GetParam();
    record(FPSIM_DATA_COMMAND);
    ASSERT_FALSE(HasFatalFailure());
    const auto mult = static_cast<std::uint64_t>(k.multiplier);
    const std::uint64_t part = words / 4;
    const std::uint64_t lastNumber = wordAt.rbegin()->first;
    const std::uint16_t hold = wordAt.begin()->second;
    std::vector<std::uint64_t> atLevel;
    std::map<std::uint16_t, int> levels;
    for (const auto& [n, w] : wordAt) {
        if (w != hold) {
            atLevel.push_back(n);
            ++levels[w];
        }
    }
    // On the run's grid from 0, one window apart: those from `part` to `3 part` after the
    // stimulus start.
    const auto samplesBefore = [&](std::uint64_t n) { return (n + mult - 1) / mult; };
    const auto levelSamplesAfter = [&](std::uint64_t start) {
        return static_cast<std::size_t>(samplesBefore(start + 3 * part) -
                                        samplesBefore(start + part));
    };
    switch (showsOf(k.model)) {
    case Shows::EventAndData:
        ASSERT_FALSE(atLevel.empty()) << "the stimulus did not play";
        EXPECT_GE(atLevel.front(), events[0] + part) << "the level came before the event says";
        EXPECT_LT(atLevel.back(), events[0] + 3 * part) << "the level outlasted the stimulus";
        EXPECT_EQ(atLevel.size(), levelSamplesAfter(events[0]))
            << "samples of the stimulus's level";
        EXPECT_EQ(levels.size(), 1U);
        EXPECT_GE(lastNumber, events[0] + words + 3000) << "the run ended with the stimulus";
        break;
    case Shows::DataOnly:
        ASSERT_FALSE(atLevel.empty()) << "the stimulus did not play";
        EXPECT_GE(atLevel.front(), startedAt);
        EXPECT_EQ(atLevel.size(), levelSamplesAfter(0)) << "samples of the stimulus's level";
        EXPECT_LT(atLevel.back() - atLevel.front(), 2 * part) << "the level is not one stretch";
        EXPECT_EQ(levels.size(), 1U);
        EXPECT_GE(lastNumber, atLevel.back() + part + 3000) << "the run ended with the stimulus";
        break;
    case Shows::NextRunOnly:
        EXPECT_TRUE(atLevel.empty()) << "a stimulus played inside the run on " << k.serial;
        break;
    }
}

// The words carry the module's pattern (channel 0's word at sample n is n mod 2^16, read back
// here up to the model's zero code): every sample's number is the module's own, before, during
// and after the stimulus run.
TEST_P(StimulusIntoRun, EverySampleCarriesTheModulesNumber) {
    record(FPSIM_DATA_PATTERN);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(wordAt.begin()->first, 0U);
    const std::uint16_t zero = wordAt.begin()->second;
    int wrong = 0;
    for (const auto& [n, w] : wordAt) {
        if (w != static_cast<std::uint16_t>((n + zero) & 0xFFFF) && ++wrong <= 3) {
            ADD_FAILURE() << "sample " << n << " carries the module's word " << w;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << wordAt.size() << " samples";
    EXPECT_GE(wordAt.rbegin()->first, startedAt + words + 3000);
}

INSTANTIATE_TEST_SUITE_P(Models, StimulusIntoRun, ::testing::ValuesIn(intoRunCases()), intoRunName);

// The same run with the stimulus stopped while it repeats, by a stop that releases it and its
// channels or by the stop command alone: the channels go on recording every sample until the
// acquisition's stop, and the module's level is gone from the stop on.
class StimulusStoppedInRun : public StimulusIntoRun {};

TEST_P(StimulusStoppedInRun, TheChannelsRecordOn) {
    const IntoRunCase& k = GetParam();
    record(FPSIM_DATA_COMMAND);
    ASSERT_FALSE(HasFatalFailure());
    const std::uint64_t lastNumber = wordAt.rbegin()->first;
    EXPECT_GE(lastNumber, std::max(heldFrom, stoppedAt) + words + 3000)
        << "the run ended with the stimulus's stop";
    const std::uint16_t hold = wordAt.begin()->second;
    std::vector<std::uint64_t> atLevel;
    for (const auto& [n, w] : wordAt) {
        if (w != hold) {
            atLevel.push_back(n);
        }
    }
    if (showsOf(k.model) == Shows::NextRunOnly) {
        EXPECT_TRUE(atLevel.empty()) << "a stimulus played inside the run on " << k.serial;
        return;
    }
    ASSERT_FALSE(atLevel.empty()) << "the stimulus did not play";
    EXPECT_GE(atLevel.front(), startedAt);
    EXPECT_LT(atLevel.back(), heldFrom) << "the level outlasted the stop";
}

INSTANTIATE_TEST_SUITE_P(Models, StimulusStoppedInRun, ::testing::ValuesIn(stoppedCases()),
                         intoRunName);

// A stimulus started again and again into one continuous run, as a program does that starts a
// sweep at a fixed interval and records the whole run at the run's sample interval: the run
// keeps one grid, a window apart, from its start to its stop, whatever phase of the window each
// start meets, and each stimulus's step is in the first sample of the grid at or after it. On
// every model whose stream shows the starts (the others' channels see no start inside a run),
// at multipliers 2 and 3.
std::vector<IntoRunCase> repeatedStartCases() {
    std::vector<IntoRunCase> cases;
    for (const ModuleCase& m : defaultModules()) {
        if (showsOf(m.model) == Shows::EventAndData) {
            cases.push_back({m.serial, m.model, 2});
            cases.push_back({m.serial, m.model, 3});
        }
    }
    return cases;
}

class StimulusStartsInRun : public StimulusIntoRun {};

TEST_P(StimulusStartsInRun, TheRunKeepsOneGrid) {
    const IntoRunCase& k = GetParam();
    const int h = dev.h;
    ASSERT_EQ(SIM(fpsim_set_data_mode)(dev.serial.c_str(), FPSIM_DATA_COMMAND), FPSIM_OK);
    const double period = dev.device->hwProps.sample_period_min;
    const auto mult = static_cast<std::uint64_t>(k.multiplier);
    // 100 device periods at the holding level, 200 at 50 mV, 100 at the holding level.
    const auto stimulus = threeSteps(400 * period, 0.05);
    ASSERT_EQ(velmora_stimulus_set(h, stimulus.data(), static_cast<int>(stimulus.size()), 1, 1, 0),
              VELMORA_ERR_OK);
    words = predictedSamples(h, stimulus, period);
    ASSERT_EQ(words, 400U);
    const std::uint64_t part = words / 4;
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, 1U << 19), VELMORA_ERR_OK);
    dev.driveClock(0, 1024);
    const auto eventsSoFar = [&] {
        std::vector<std::uint64_t> positions;
        for (const StimulusEvents::Event& e : StimulusEvents::sorted()) {
            if (e.h == h && e.stimulus == 0) {
                positions.push_back(e.position);
            }
        }
        return positions;
    };

    constexpr int kStarts = 6;
    ASSERT_EQ(velmora_acquire_start(h, k.multiplier, true, false, false, false), VELMORA_ERR_OK);
    readAvailable(1000);
    for (int i = 0; i < kStarts && !HasFatalFailure(); ++i) {
        // The stimulus is free once every channel that follows it has played it out.
        VELMORA_ERRNUM started = VELMORA_ERR_DEVICE_CONTENTION;
        for (int n = 0; started == VELMORA_ERR_DEVICE_CONTENTION && !HasFatalFailure(); ++n) {
            ASSERT_LT(n, 1000) << "start " << i << ": the stimulus stayed in use";
            started = velmora_acquire_start_stimulus(h, 0, true, false, 1);
            if (started == VELMORA_ERR_DEVICE_CONTENTION) {
                readAvailable(next + 256 * mult);
            }
        }
        ASSERT_EQ(started, VELMORA_ERR_OK) << "start " << i;
        for (int n = 0; eventsSoFar().size() <= static_cast<std::size_t>(i); ++n) {
            ASSERT_LT(n, 1000) << "start " << i << " was never reported";
            readAvailable(next + 256 * mult);
        }
        readAvailable(eventsSoFar().back() + words + 500);
    }
    const bool readFailed = HasFatalFailure();
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_FALSE(readFailed);
    readRest();
    ASSERT_FALSE(HasFatalFailure());
    events = eventsSoFar();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kStarts));

    // One grid: from 0, each read where the one before ended.
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front().first, 0U);
    int jumps = 0;
    for (std::size_t i = 1; i < reads.size(); ++i) {
        const std::uint64_t end = reads[i - 1].first + reads[i - 1].values.size() * mult;
        if (reads[i].first != end && ++jumps <= 3) {
            ADD_FAILURE() << "read " << i << " starts at sample " << reads[i].first
                          << ", the grid's next sample is " << end;
        }
    }
    EXPECT_EQ(jumps, 0) << "of " << reads.size() << " reads";

    // Each step where the grid meets it: a sample is at the stimulus's level exactly when its
    // number lies in a level part of a stimulus run.
    for (const Read& r : reads) {
        const std::vector<std::uint16_t> w = rawWords(h, 0, r.values);
        for (std::size_t j = 0; j < w.size(); ++j) {
            wordAt[r.first + j * mult] = w[j];
        }
    }
    const std::uint16_t hold = wordAt.begin()->second;
    int wrong = 0;
    for (const auto& [n, w] : wordAt) {
        const bool inLevel =
            std::any_of(events.begin(), events.end(), [&, at = n](std::uint64_t e) {
                return at >= e + part && at < e + 3 * part;
            });
        if ((w != hold) != inLevel && ++wrong <= 3) {
            ADD_FAILURE() << "sample " << n << (inLevel ? " is not at" : " is at")
                          << " the stimulus's level (word " << w << ", hold " << hold << ")";
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << wordAt.size() << " samples";
    EXPECT_EQ(violations(dev.serial).size(), 0U) << describe(violations(dev.serial));
}

INSTANTIATE_TEST_SUITE_P(Models, StimulusStartsInRun, ::testing::ValuesIn(repeatedStartCases()),
                         intoRunName);

// The caller stops a stimulus it has just started into the run before the channels reach the
// frame that reports its start: here the parse thread is held (behind the notification events'
// lock) while the module streams the start frame and then takes the stop. The channels must
// not set out on the stimulus the module has stopped. An artifact template on channel 0 shows
// every level change the channel believes in, as a dent in the simulator's counting pattern:
// none may appear.
TEST_F(SimFixture, AStopThatOvertakesItsStartLeavesTheChannelsStill) {
    for (const char* serial : {"SIMSKIV003", "SIMDELV128", "SIMKELV128", "SIMLORIME1"}) {
        SCOPED_TRACE(serial);
        OpenDevice dev;
        ASSERT_TRUE(dev.open(serial));
        const int h = dev.h;
        HardwareOpalKelly& d = *dev.device;
        dev.driveClock();
        const double period = d.hwProps.sample_period_min;
        // Two levels of 3,000 rows each: longer than the module's reads.
        const double part = 3000 * period;
        const velmora_stimulus_segment levels[] = {
            {VELMORA_STIMULUS_SEGMENT_SET, 0.05, 0.0, part, 0.0, 0},
            {VELMORA_STIMULUS_SEGMENT_SET, -0.05, 0.0, part, 0.0, 0},
        };
        ASSERT_EQ(velmora_stimulus_set(h, levels, 2, 1, 1, 0), VELMORA_ERR_OK);
        double scale = 0.0;
        ASSERT_EQ(velmora_acquire_i2d_scale(h, 0, &scale), VELMORA_ERR_OK);
        // 1,000 counts at a 50 mV step.
        std::vector<double> dent(8, 1000.0 * scale / 0.05);
        ASSERT_EQ(velmora_auto_artifact_set(h, 0, dent.data(), static_cast<int>(dent.size())),
                  VELMORA_ERR_OK);
        ASSERT_EQ(velmora_auto_artifact_enable(h, true, 0), VELMORA_ERR_OK);

        ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
        const Drained before = drain(h, 0, 1000);
        ASSERT_EQ(before.error, VELMORA_ERR_OK);
        fpsim_acquisition_info info{};
        {
            const vmu::LockGuard held(d.acquireThread.parser.notifier.eventMutex);
            // A call waits for its command to reach the module, behind the stream's read in
            // progress; with the parse thread held the clock driver stands, so the clock moves
            // here until the call returns.
            const auto whileTheClockMoves = [&](auto call) {
                std::atomic<bool> done{false};
                std::atomic<VELMORA_ERRNUM> code{VELMORA_ERR_INTERNAL};
                std::thread caller([&] {
                    code = call();
                    done = true;
                });
                const bool returned = eventually([&] {
                    SIM(fpsim_clock_advance_ns)(static_cast<long long>(16 * period * 1e9));
                    return done.load();
                });
                caller.join();
                return returned ? code.load() : VELMORA_ERR_INTERNAL;
            };
            ASSERT_EQ(whileTheClockMoves(
                          [&] { return velmora_acquire_start_stimulus(h, 0, true, false, 1); }),
                      VELMORA_ERR_OK);
            const int slot = stimulusSlot(d.identity.model, 0);
            // The module starts it at a frame it sends, and sends two more frames.
            fpsim_stimulus_info stimulus{};
            ASSERT_TRUE(eventually([&] {
                SIM(fpsim_clock_advance_ns)(static_cast<long long>(16 * period * 1e9));
                return SIM(fpsim_stimulus_get)(serial, slot, &stimulus) == FPSIM_OK &&
                       stimulus.playing != 0;
            })) << "the module never played the stimulus";
            SIM(fpsim_clock_advance_ns)(static_cast<long long>(256 * period * 1e9));
            info = acquisitionInfo(serial);
            // The ring takes whole reads: the clock moves on until the one holding those
            // frames is in.
            ASSERT_TRUE(eventually([&] {
                SIM(fpsim_clock_advance_ns)(static_cast<long long>(16 * period * 1e9));
                return d.acquireThread.bytesPublished.load() >=
                       static_cast<std::uint64_t>(info.bytes_sent);
            })) << "the start frame never reached the ring";
            info = acquisitionInfo(serial);
            ASSERT_EQ(
                whileTheClockMoves([&] { return velmora_acquire_stop_stimulus(h, 0, false); }),
                VELMORA_ERR_OK);
        }
        const auto rest = static_cast<std::size_t>(info.samples_sent) +
                          static_cast<std::size_t>(3.0 * part / period) - before.values.size();
        const Drained after = drain(h, 0, rest);
        ASSERT_EQ(after.error, VELMORA_ERR_OK);
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        std::vector<double> all = before.values;
        all.insert(all.end(), after.values.begin(), after.values.end());
        const auto words = rawWords(h, 0, all);
        EXPECT_EQ(firstBreak(words), words.size())
            << "of " << words.size() << " samples; the module sent " << info.samples_sent
            << " rows before the stop";
    }
}

} // namespace
} // namespace fpga_acquisition_test
