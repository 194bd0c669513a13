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

// The window counts the device's words, not the decimated samples: at a multiplier of 4 a
// window of 100 words holds the samples numbered 0 to 96, which come back as they were, and
// the new zero applies from sample 100 on. The simulator's counting pattern is the same in
// every run, so a run without auto-zero shows what each sample was.
TEST_F(AutoZero, TheWindowCountsTheDevicesWords) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    dev.driveClock();
    const auto record = [&](bool zeroing) {
        EXPECT_EQ(velmora_acquire_enable_auto_zero(dev.h, 0, zeroing, 100), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_start(dev.h, 4, true, false, false, false), VELMORA_ERR_OK);
        Drained d = drain(dev.h, 0, 200);
        EXPECT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
        // What the run stored beyond those stays readable ahead of the next run: taken here.
        EXPECT_FALSE(drain(dev.h, 0).hung);
        return d;
    };
    const Drained plain = record(false);
    const Drained zeroed = record(true);
    ASSERT_EQ(plain.values.size(), 200U);
    ASSERT_EQ(zeroed.values.size(), 200U);
    ASSERT_EQ(plain.first, 0U);
    ASSERT_EQ(zeroed.first, 0U);
    // Samples k stand at number 4k.
    for (std::size_t k = 0; k < 25; ++k) {
        EXPECT_EQ(zeroed.values[k], plain.values[k]) << "sample number " << 4 * k;
    }
    const double shift = plain.values[25] - zeroed.values[25];
    EXPECT_NE(shift, 0.0) << "no zero applied from sample number 100";
    for (std::size_t k = 25; k < 200; ++k) {
        EXPECT_DOUBLE_EQ(plain.values[k] - zeroed.values[k], shift) << "sample number " << 4 * k;
    }
}

// A run that ends before the window has filled still delivers the samples it held.
TEST_F(AutoZero, ARunShorterThanTheWindowDeliversItsSamples) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    const auto stimulus = threeSteps(0.02);
    ASSERT_TRUE(loadEverywhere(dev.h, stimulus));
    const std::uint64_t samples =
        predictedSamples(dev.h, stimulus, dev.device->hwProps.sample_period_min);
    ASSERT_EQ(velmora_acquire_enable_auto_zero(dev.h, 0, true, static_cast<int>(samples) + 50),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_OK);
    const Drained d = drain(dev.h, 0);
    EXPECT_FALSE(d.hung);
    EXPECT_EQ(d.error, VELMORA_ERR_OK);
    EXPECT_EQ(d.values.size(), samples);
    ASSERT_TRUE(eventually([&] { return !dev.device->isAcquiring(); }));
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

} // namespace
} // namespace fpga_acquisition_test
