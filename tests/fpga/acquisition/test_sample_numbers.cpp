// Sample numbers under decimation, through the C interface: with a sample-period multiplier
// above 1, with or without the window average of automatic downsampling, every read's first
// sample number counts the device's own words, so that it lines up with the stimulus events
// and with the module's data, in the first stimulus run of an acquisition and in a later one.
#include "fpga_acquisition_support.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace fpga_acquisition_test {
namespace {

struct DecimationCase {
    const char* serial;
    // Given to velmora_acquire_start; the second run's start multiplies it by restartMultiplier.
    int acquireMultiplier;
    int restartMultiplier;
    bool autoDownsample;
};

std::ostream& operator<<(std::ostream& os, const DecimationCase& c) {
    return os << c.serial << " x" << c.acquireMultiplier << " then x" << c.restartMultiplier
              << (c.autoDownsample ? " averaged" : "");
}

std::string decimationName(const ::testing::TestParamInfo<DecimationCase>& info) {
    const DecimationCase& c = info.param;
    return std::string(c.serial) + "_x" + std::to_string(c.acquireMultiplier) + "_then_x" +
           std::to_string(c.restartMultiplier) + (c.autoDownsample ? "_averaged" : "");
}

// One read: its first sample number and what it took out.
struct Read {
    std::uint64_t first = 0;
    std::vector<double> values;
};

// Reads channel c, `chunk` samples at a time, until `limit` samples of one run were read (the
// last read cut to the limit) or a read ends the run; empty reads are dropped. A continuous
// acquisition goes on recording around its stimuli, and a read stops where a stimulus starts:
// reads that begin before `from` (the stimulus event) are passed over. A read error fails the
// test; a run not read after a minute (a hang) is ended by stopping the acquisition, and fails
// the test.
std::vector<Read> readRun(int h, int c, int chunk, std::size_t limit, std::uint64_t from = 0) {
    std::mutex m;
    std::condition_variable changed;
    bool done = false;
    bool stopped = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!changed.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) {
            stopped = true;
            lock.unlock();
            velmora_acquire_stop(h);
        }
    });
    std::vector<Read> reads;
    std::size_t taken = 0;
    std::vector<double> buffer(static_cast<std::size_t>(chunk));
    for (;;) {
        unsigned int got = 0;
        unsigned long long first = 0;
        bool last = false;
        const VELMORA_ERRNUM code =
            velmora_acquire_read_d(h, c, chunk, buffer.data(), &got, &first, &last);
        if (code != VELMORA_ERR_OK) {
            ADD_FAILURE() << "channel " << c << ": read failed with " << code;
            break;
        }
        if (got > 0 && reads.empty() && first < from) {
            continue;
        }
        if (got > 0) {
            const std::size_t take = std::min<std::size_t>(got, limit - taken);
            reads.push_back({first, {buffer.begin(), buffer.begin() + static_cast<long>(take)}});
            taken += take;
        }
        if (last || taken == limit) {
            break;
        }
    }
    {
        const std::lock_guard lock(m);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
    if (stopped) {
        ADD_FAILURE() << "channel " << c << ": the run did not end";
    }
    return reads;
}

// The word the module sends for channel c at sample n (its pattern data).
std::uint16_t patternWord(int c, std::uint64_t n) {
    return static_cast<std::uint16_t>((static_cast<std::uint64_t>(c) * 1000 + n) & 0xFFFF);
}

// A run of `words` device words decimated by `window`, read in reads: the first read starts at
// `start` (the stimulus event's number, or the first sample of the run's grid at or after it),
// each next read continues it by the window per sample read, the
// run holds one sample per window, and every sample is the module's word at its number (the
// window average of a climbing pattern is that word, give or take the truncation, except where
// the pattern wraps).
void expectRun(int h, int c, const std::vector<Read>& reads, std::uint64_t start,
               std::uint64_t words, int window, bool averaged) {
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front().first, start) << "the run does not start where its stimulus puts it";
    std::size_t total = 0;
    std::uint64_t next = reads.front().first;
    int mismatches = 0;
    for (const Read& r : reads) {
        EXPECT_EQ(r.first, next) << "a read does not continue the one before in device words";
        const std::vector<std::uint16_t> got = rawWords(h, c, r.values);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::uint64_t n = r.first + i * static_cast<std::uint64_t>(window);
            const std::uint16_t want = patternWord(c, n);
            const int diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(got[i] - want));
            const bool nearWrap = want < window + 1 || want > 0xFFFF - window - 1;
            const bool ok = averaged ? (nearWrap || std::abs(diff) <= 1) : diff == 0;
            if (!ok && ++mismatches <= 3) {
                ADD_FAILURE() << "sample number " << n << " carries word " << got[i]
                              << ", the module sent " << want << " there";
            }
        }
        next = r.first + r.values.size() * static_cast<std::uint64_t>(window);
        total += r.values.size();
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(total, (words + static_cast<std::uint64_t>(window) - 1) / window);
}

class DecimatedNumbers : public SimFixture, public ::testing::WithParamInterface<DecimationCase> {};

// A 1000-word stimulus played twice in one continuous acquisition, read in blocks of 300:
// both runs are numbered in device words, as the stimulus events are. The second run starts at
// its event when its start changes the window; with the same window the acquisition keeps its
// grid, and the run starts at the grid's first sample at or after the event.
TEST_P(DecimatedNumbers, ReadsCountDeviceWordsAndMeetTheStimulusEvents) {
    const DecimationCase& k = GetParam();
    OpenDevice dev;
    ASSERT_TRUE(dev.open(k.serial));
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    const double period = d.hwProps.sample_period_min;
    const auto stimulus = threeSteps(1000 * period);
    const std::uint64_t words = predictedSamples(h, stimulus, period);
    ASSERT_EQ(words, 1000U);
    ASSERT_TRUE(loadEverywhere(h, stimulus));
    std::vector<int> loaded;
    for (int s = 0; s < d.hwProps.nstimuli; ++s) {
        if (d.getVcmd(s)->segment_count() > 0) {
            loaded.push_back(s);
        }
    }
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, k.autoDownsample, 0x8000), VELMORA_ERR_OK);
    StimulusEvents::reset();
    ASSERT_EQ(velmora_stimulus_set_callback(h, &StimulusEvents::callback), VELMORA_ERR_OK);
    dev.driveClock();

    const std::vector<int> picked{0, 1};
    const int firstWindow = k.acquireMultiplier;
    const int secondWindow = k.acquireMultiplier * k.restartMultiplier;
    std::map<int, std::vector<Read>> firstRun;
    std::map<int, std::vector<Read>> secondRun;
    ASSERT_EQ(velmora_acquire_start(h, k.acquireMultiplier, true, true, false, false),
              VELMORA_ERR_OK);
    const auto samplesOf = [&](int window) {
        return static_cast<std::size_t>((words + static_cast<std::uint64_t>(window) - 1) /
                                        static_cast<std::uint64_t>(window));
    };
    for (const int c : picked) {
        firstRun[c] = readRun(h, c, 300, samplesOf(firstWindow));
    }
    ASSERT_EQ(velmora_acquire_start_stimuli(h, loaded.data(), static_cast<int>(loaded.size()), true,
                                            false, k.restartMultiplier),
              VELMORA_ERR_OK);
    // The channels record on around the restart: their second stimulus run begins where the
    // stream reports the start. The clock moves freely until it has (a few frames, which the
    // queues hold), then by the readers again.
    const auto stimulusOf = [&](int c) {
        const vmu::LockGuard lock(d.channels[static_cast<std::size_t>(c)].lock);
        return d.channels[static_cast<std::size_t>(c)].stimulusIndex;
    };
    const auto eventsOf = [&](int s) {
        std::vector<std::uint64_t> events;
        for (const StimulusEvents::Event& e : StimulusEvents::sorted()) {
            if (e.h == h && e.stimulus == s) {
                events.push_back(e.position);
            }
        }
        return events;
    };
    dev.clock()->release();
    ASSERT_TRUE(eventually([&] {
        return std::all_of(picked.begin(), picked.end(),
                           [&](int c) { return eventsOf(stimulusOf(c)).size() >= 2; });
    })) << "no second stimulus start reported";
    dev.clock()->watch();
    for (const int c : picked) {
        secondRun[c] = readRun(h, c, 300, samplesOf(secondWindow), eventsOf(stimulusOf(c))[1]);
    }
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_FALSE(HasFailure());

    for (const int c : picked) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        const int s = stimulusOf(c);
        const std::vector<std::uint64_t> events = eventsOf(s);
        ASSERT_EQ(events.size(), 2U) << "stimulus " << s;
        ASSERT_GT(events[1], events[0] + words);
        {
            SCOPED_TRACE("first run");
            expectRun(h, c, firstRun[c], events[0], words, firstWindow, k.autoDownsample);
        }
        {
            SCOPED_TRACE("second run");
            std::uint64_t start = events[1];
            if (secondWindow == firstWindow) {
                const auto w = static_cast<std::uint64_t>(firstWindow);
                start = events[0] + (events[1] - events[0] + w - 1) / w * w;
            }
            expectRun(h, c, secondRun[c], start, words, secondWindow, k.autoDownsample);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, DecimatedNumbers,
                         ::testing::Values(DecimationCase{"SIMDELV128", 2, 1, false},
                                           DecimationCase{"SIMDELV128", 1, 3, true},
                                           DecimationCase{"SIMSKIV003", 3, 1, true},
                                           DecimationCase{"SIMLORIME1", 2, 2, true}),
                         decimationName);

} // namespace
} // namespace fpga_acquisition_test
