// What an acquisition start does with the stimuli and with what the channels hold, on every
// model of the simulator's default set, through the C interface: a start without stimuli plays
// none and reports none, while an explicit stimulus start arms the next run (and that run only);
// a continuous run delivers every sample until the stop, whatever its stimuli do; a start during
// a running acquisition ends it and keeps the samples nobody has read ahead of the new run.
#include "fpga_acquisition_support.h"

#include <algorithm>
#include <set>

namespace fpga_acquisition_test {
namespace {

class StartStimuli : public SimFixture, public ::testing::WithParamInterface<ModuleCase> {
protected:
    // Opens the module with its words carrying the command level each channel receives (so a
    // stimulus that plays shows in the data), loads a short 50 mV step into every stimulus, and
    // records the stimulus callback's events.
    void SetUp() override {
        SimFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(dev.open(GetParam().serial));
        ASSERT_EQ(SIM(fpsim_set_data_mode)(dev.serial.c_str(), FPSIM_DATA_COMMAND), FPSIM_OK);
        const auto step = threeSteps(0.02, 0.05);
        ASSERT_TRUE(loadEverywhere(dev.h, step));
        stimulusSamples = predictedSamples(dev.h, step, dev.device->hwProps.sample_period_min);
        ASSERT_GT(stimulusSamples, 0U);
        // The parse thread may lag a whole ring behind under load; what the ring holds at the
        // stop still reaches the queues, which are read to their end after it.
        ASSERT_EQ(velmora_acquire_set_buffer_size(dev.h, 1U << 19), VELMORA_ERR_OK);
        StimulusEvents::reset();
        ASSERT_EQ(velmora_stimulus_set_callback(dev.h, &StimulusEvents::callback), VELMORA_ERR_OK);
        dev.driveClock();
    }
    void TearDown() override {
        if (dev.device != nullptr) {
            velmora_stimulus_set_callback(dev.h, nullptr);
        }
        dev.close();
        SimFixture::TearDown();
    }

    // Several stimulus lengths of channel 0 of a continuous run, which then is stopped, and
    // the rest of the run after the stop: they must come numbered from 0 without a gap, with no
    // error and no hang.
    std::vector<std::uint16_t> recordContinuous() {
        const std::size_t enough = 3 * stimulusSamples + 3000;
        const Drained d = drain(dev.h, 0, enough);
        EXPECT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
        const Drained rest = drain(dev.h, 0);
        EXPECT_FALSE(d.hung || rest.hung);
        EXPECT_EQ(d.error, VELMORA_ERR_OK);
        // A host that falls far behind the module may overflow before the stop (the module's
        // FIFO, the ring, or a queue that the parse thread fills from a full ring at the stop);
        // that loss is reported, never silent.
        EXPECT_TRUE(rest.error == VELMORA_ERR_OK || rest.error == VELMORA_ERR_HW_BUFFER_OVERFLOW ||
                    rest.error == VELMORA_ERR_SW_BUFFER_OVERFLOW ||
                    rest.error == VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW)
            << rest.error;
        EXPECT_EQ(d.values.size(), enough) << "the continuous run stopped delivering";
        EXPECT_EQ(d.first, 0U);
        EXPECT_EQ(d.gaps + rest.gaps, 0) << "the numbering jumped";
        if (!rest.values.empty()) {
            EXPECT_EQ(rest.first, d.first + d.values.size()) << "samples before the stop lost";
        }
        return rawWords(dev.h, 0, d.values);
    }
    static bool allAlike(const std::vector<std::uint16_t>& words) {
        return std::all_of(words.begin(), words.end(), [&](auto w) { return w == words.front(); });
    }

    OpenDevice dev;
    std::uint64_t stimulusSamples = 0;
};

// Starts with and without the stimuli, one after another on one device: what was asked for
// plays, what was not does not, and the events say the same.
TEST_P(StartStimuli, AStartWithoutStimuliPlaysNoneAndReportsNone) {
    if (dev.device == nullptr) {
        return;
    }
    struct Case {
        const char* name;
        bool startStimulusFirst; // velmora_acquire_start_stimulus (0) while idle, before the start
        bool startStimuli;       // the start's own argument
        bool plays;
    };
    const Case cases[] = {
        {"fresh device, no stimuli", false, false, false},
        {"stimuli with the start", false, true, true},
        {"after a run with stimuli, none", false, false, false},
        {"stimulus 0 started before", true, false, true},
        {"after the armed run, none", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StimulusEvents::reset();
        if (c.startStimulusFirst) {
            ASSERT_EQ(velmora_acquire_start_stimulus(dev.h, 0, true, false, 1), VELMORA_ERR_OK);
        }
        ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, c.startStimuli, false, false),
                  VELMORA_ERR_OK);
        const std::vector<std::uint16_t> words = recordContinuous();
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(!allAlike(words), c.plays) << "channel 0's command level";
        const auto events = StimulusEvents::sorted();
        if (c.plays) {
            const StimulusEvents::Event first{dev.h, 0, 0};
            EXPECT_NE(std::find(events.begin(), events.end(), first), events.end())
                << "no event for stimulus 0 at sample 0";
        } else {
            EXPECT_TRUE(events.empty()) << events.size() << " events, first " << events.front();
        }
    }
    EXPECT_EQ(violations(dev.serial).size(), 0U) << describe(violations(dev.serial));
}

// A continuous run with stimuli that play once goes on delivering after they have played.
TEST_P(StartStimuli, AContinuousRunDeliversEverySampleUntilTheStop) {
    if (dev.device == nullptr) {
        return;
    }
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, true, false, false), VELMORA_ERR_OK);
    EXPECT_FALSE(recordContinuous().empty());
}

// The first run was read in part when the second start comes: the rest of it is read first,
// numbered on from where the reads stopped and ending with the run's end, then the new run
// from sample 0.
TEST_P(StartStimuli, ASecondStartKeepsTheUnreadSamplesAheadOfTheNewRun) {
    if (dev.device == nullptr) {
        return;
    }
    const int h = dev.h;
    ASSERT_EQ(SIM(fpsim_set_data_mode)(dev.serial.c_str(), FPSIM_DATA_PATTERN), FPSIM_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    const std::size_t headCount = 500;
    const Drained head = drain(h, 0, headCount);
    ASSERT_EQ(head.error, VELMORA_ERR_OK);
    ASSERT_EQ(head.values.size(), headCount);
    ASSERT_TRUE(eventually([&] {
        unsigned int available = 0;
        return velmora_acquire_samples_available(h, 0, &available) == VELMORA_ERR_OK &&
               available >= 1000;
    }));

    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    std::vector<double> values = head.values;
    std::vector<double> buffer(4096);
    bool last = false;
    bool firstRead = true;
    for (int reads = 0; !last; ++reads) {
        ASSERT_LT(reads, 10000) << "the first run never ended";
        unsigned int got = 0;
        unsigned long long first = 0;
        ASSERT_EQ(velmora_acquire_read_d(h, 0, static_cast<int>(buffer.size()), buffer.data(), &got,
                                         &first, &last),
                  VELMORA_ERR_OK);
        if (firstRead) {
            ASSERT_EQ(first, headCount) << "the samples not yet read were lost";
            firstRead = false;
        }
        values.insert(values.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_GE(values.size(), headCount + 1000);
    const std::vector<std::uint16_t> words = rawWords(h, 0, values);
    EXPECT_EQ(firstBreak(words), words.size());

    const Drained next = drain(h, 0, 1000);
    ASSERT_EQ(next.error, VELMORA_ERR_OK);
    EXPECT_EQ(next.first, 0U) << "the new run is numbered from its own start";
    EXPECT_EQ(next.gaps, 0);
    EXPECT_EQ(next.values.size(), 1000U);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, StartStimuli, ::testing::ValuesIn(defaultModules()), caseName);

} // namespace
} // namespace fpga_acquisition_test
