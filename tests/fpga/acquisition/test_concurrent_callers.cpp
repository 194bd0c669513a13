// Several threads of a program at once on one simulated module, through the C interface, while a
// continuous acquisition runs: one replaces the stimulus that plays in it and starts it again,
// one changes that stimulus's holding level, one sets channel settings and one reads them. The
// interface lets any thread call any function: every call succeeds, and under ThreadSanitizer
// (the suite is labelled `threaded`) none of their accesses races with another's or with the
// acquisition's own threads, which copy the stimulus and read its holding level as it plays.
#include "fpga_acquisition_support.h"

#include "support/concurrent_callers.h"

#include <algorithm>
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

    velmora_test::FirstFailure failure;
    velmora_test::runConcurrentCallers(h, shorter, longer, kRounds, kRegister, fast, failure);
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
