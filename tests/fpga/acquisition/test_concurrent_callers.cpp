// Several threads of a program at once on one simulated module, through the C interface, while a
// continuous acquisition runs: one replaces the stimulus that plays in it and starts it again,
// one changes that stimulus's holding level, one sets channel settings and one reads them. The
// interface lets any thread call any function: every call succeeds, and under ThreadSanitizer
// (the suite is labelled `threaded`) none of their accesses races with another's or with the
// acquisition's own threads, which copy the stimulus and read its holding level as it plays.
#include "fpga_acquisition_support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace fpga_acquisition_test {
namespace {

// Rounds of each thread: enough for the stimulus to start within the run while it is replaced,
// few enough for a second or so under ThreadSanitizer.
constexpr int kRounds = 12;
constexpr VELMORA_REGISTER kRegister = VELMORA_REG_CFAST;

class ConcurrentCallers : public SimFixture, public ::testing::WithParamInterface<ModuleCase> {
protected:
    void TearDown() override {
        dev.close();
        SimFixture::TearDown();
    }

    OpenDevice dev;
};

// The first code other than 0 that any thread's calls returned, with the call it came from.
struct FirstFailure {
    std::atomic<int> code{VELMORA_ERR_OK};
    std::atomic<const char*> call{nullptr};
    void note(const char* what, VELMORA_ERRNUM result) {
        int expected = VELMORA_ERR_OK;
        if (result != VELMORA_ERR_OK && code.compare_exchange_strong(expected, result)) {
            call.store(what);
        }
    }
};

TEST_P(ConcurrentCallers, ReplaceAPlayingStimulusAndSetChannelsFromSeveralThreads) {
    ASSERT_TRUE(dev.open(GetParam().serial));
    const int h = dev.h;
    velmora_hw_props props{};
    ASSERT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);
    const double period = props.sample_period_min;
    // Two stimuli of different lengths and segment counts, so that a replacement reallocates
    // what a copy of the other would read.
    const std::vector<velmora_stimulus_segment> shorter = threeSteps(300 * period);
    std::vector<velmora_stimulus_segment> longer = threeSteps(600 * period, -0.01);
    longer.insert(longer.end(), shorter.begin(), shorter.end());
    ASSERT_EQ(velmora_stimulus_set(h, shorter.data(), static_cast<int>(shorter.size()), 1, 1, 0),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_hold(h, 0.01, 0), VELMORA_ERR_OK);
    const int channels = std::min(props.nchans, 8);
    // Each channel's fast capacitance is set to what it reads: a store of the same code.
    std::vector<double> fast(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        ASSERT_EQ(velmora_chan_get(h, kRegister, c, &fast[static_cast<std::size_t>(c)]),
                  VELMORA_ERR_OK);
    }

    // The module streams as fast as the acquisition thread reads, whoever reads the samples.
    dev.driveClock();
    dev.clock()->release();
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);

    FirstFailure failure;
    // The holding level changes, and the settings are read, for as long as the stimulus is
    // replaced and started again, so that they meet the acquisition's threads reading them.
    std::atomic<bool> replaced{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto& s = i % 2 == 0 ? longer : shorter;
            failure.note("velmora_stimulus_set",
                         velmora_stimulus_set(h, s.data(), static_cast<int>(s.size()), 1, 1, 0));
            failure.note("velmora_acquire_start_stimulus",
                         velmora_acquire_start_stimulus(h, 0, true, true, 1));
        }
        replaced.store(true);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 4 * kRounds || !replaced.load(); ++i) {
            failure.note("velmora_stimulus_set_hold",
                         velmora_stimulus_set_hold(h, i % 2 == 0 ? -0.01 : 0.01, 0));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            for (int c = 0; c < channels; ++c) {
                failure.note("velmora_chan_set_gain", velmora_chan_set_gain(h, c, i % 2));
                failure.note("velmora_chan_set",
                             velmora_chan_set(h, kRegister, c, fast[static_cast<std::size_t>(c)]));
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 4 * kRounds || !replaced.load(); ++i) {
            int gain = -1;
            failure.note("velmora_chan_get_gain", velmora_chan_get_gain(h, i % channels, &gain));
            double value = 0.0;
            failure.note("velmora_chan_get", velmora_chan_get(h, kRegister, i % channels, &value));
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failure.code.load(), VELMORA_ERR_OK)
        << (failure.call.load() != nullptr ? failure.call.load() : "");
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// The models whose stimulus plays inside a continuous run, with and without a stream that
// reports its starts, and with the register packets of their own.
INSTANTIATE_TEST_SUITE_P(Models, ConcurrentCallers,
                         ::testing::Values(ModuleCase{"SIMSKIV003", VELMORA_HW_MODEL_SKIV},
                                           ModuleCase{"SIMNIMBRA2", VELMORA_HW_MODEL_NIMBRA},
                                           ModuleCase{"SIMLORIME1", VELMORA_HW_MODEL_LORIMEL}),
                         caseName);

} // namespace
} // namespace fpga_acquisition_test
