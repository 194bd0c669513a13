// Auto-zero through the C interface on a simulated module: a channel holds a window's samples
// back until the window has filled, so a window is at most the channel's queue limit; a larger
// one is refused and leaves the window the channel had, which a run then fills and delivers.
#include "fpga_acquisition_support.h"

#include <climits>
#include <cstdint>

namespace fpga_acquisition_test {
namespace {

using AutoZero = SimFixture;

constexpr const char* kModule = "SIMORVPLUS";

// A window above the channel's queue limit is refused, at the default limit and at one the
// caller set, for one channel or all of them; switching auto-zero off takes any count.
TEST_F(AutoZero, AWindowAboveTheQueueLimitIsRefused) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    struct Case {
        unsigned bufferSize; // the queue limit; 262,144 is the default
        int channel;
        int window;
        VELMORA_ERRNUM code;
    };
    const Case cases[] = {
        {262144, 0, 262144, VELMORA_ERR_OK},
        {262144, 0, 262145, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {262144, 0, INT_MAX, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {262144, 0x8000, INT_MAX, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {1000, 3, 1000, VELMORA_ERR_OK},
        {1000, 3, 1001, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {1000, 0x8000, 1001, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "buffer " << c.bufferSize << ", channel " << c.channel
                                          << ", window " << c.window);
        ASSERT_EQ(velmora_acquire_set_buffer_size(dev.h, c.bufferSize), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_enable_auto_zero(dev.h, c.channel, true, c.window), c.code);
        EXPECT_EQ(velmora_acquire_enable_auto_zero(dev.h, c.channel, false, c.window),
                  VELMORA_ERR_OK);
    }
}

// The queue limit is the run's length and the window as large: a larger window is refused, and
// the run fills the one the channel kept, which delivers every sample of the run, as the channel
// without auto-zero does.
TEST_F(AutoZero, ARefusedWindowLeavesTheOneBeforeWhichTheRunFills) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    const auto stimulus = threeSteps(0.02);
    ASSERT_TRUE(loadEverywhere(dev.h, stimulus));
    const std::uint64_t samples =
        predictedSamples(dev.h, stimulus, dev.device->hwProps.sample_period_min);
    ASSERT_GT(samples, 100U);
    const int window = static_cast<int>(samples);
    ASSERT_EQ(velmora_acquire_set_buffer_size(dev.h, static_cast<unsigned>(samples)),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_enable_auto_zero(dev.h, 0, true, window), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_enable_auto_zero(dev.h, 0, true, window + 1),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(velmora_acquire_enable_auto_zero(dev.h, 0, true, INT_MAX),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

    ASSERT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_OK);
    for (const int c : {0, 1}) {
        SCOPED_TRACE(c == 0 ? "channel 0, auto-zero" : "channel 1");
        const Drained d = drain(dev.h, c);
        EXPECT_FALSE(d.hung);
        EXPECT_EQ(d.error, VELMORA_ERR_OK);
        EXPECT_EQ(d.values.size(), samples);
        EXPECT_EQ(d.first, 0U);
    }
    ASSERT_TRUE(eventually([&] { return !dev.device->isAcquiring(); }));
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

} // namespace
} // namespace fpga_acquisition_test
