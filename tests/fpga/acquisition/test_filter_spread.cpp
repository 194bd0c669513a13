// The software filter's kernel spread over the widest decimation window on the Orvane, through
// the C interface: the longest kernel a caller may give loads into every channel at an
// acquisition start and after the run, each channel holding the spread a lone filter builds,
// and one spread is built for all the channels of a call. Filtered reads against the spread
// worked out in double precision from the module's words, and a start refused for a kept kernel
// that does not fit its window.
#include "fpga_acquisition_support.h"
#include "spread_reference.h"
#include "vmu/vmu.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace fpga_acquisition_test {
namespace {

using FilterSpread = SimFixture;
using OrvanecAPI::SoftwareFilter;

constexpr const char* kModule = "SIMORVANE1";
constexpr int kTaps = SoftwareFilter::kMaxTaps;
// The largest sample-period multiplier, and so the widest window at a downsample factor of 1.
constexpr int kWidest = 65535;

TEST_F(FilterSpread, TheLongestKernelOverTheWidestWindowLoadsIntoEveryChannel) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    const int channels = d.hwProps.nchans;
    ASSERT_EQ(channels, 8);
    ASSERT_EQ(d.downsampleFactor, 1);
    const auto pending = [&](int c) {
        return d.channels[static_cast<std::size_t>(c)].filter.pendingKernel();
    };
    const auto builds = [&] { return d.filterSpreads.builds(); };

    // What each channel must hold: a lone filter's spread over the run's window.
    const auto spread = [](const std::vector<double>& taps) {
        SoftwareFilter lone;
        lone.setDecimationWindow(kWidest);
        lone.setAutoDownsample(true);
        EXPECT_EQ(lone.setKernelTaps(taps, true), VELMORA_ERR_OK);
        return lone.pendingKernel();
    };

    std::vector<double> ones(kTaps, 1.0);
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set(h, ones.data(), kTaps, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_OK);
    std::uint64_t before = builds();
    ASSERT_EQ(velmora_acquire_start(h, kWidest, true, false, false, false), VELMORA_ERR_OK);
    EXPECT_EQ(builds() - before, 1U);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);

    // The channels keep the run's window: kernels loaded after it are spread over it.
    std::vector<double> ramp(kTaps);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = 0.5 * static_cast<double>(i % 7) - 1.0;
    }
    const std::vector<int> want = spread(ramp);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kTaps + kWidest - 1));
    before = builds();
    ASSERT_EQ(velmora_sw_filter_set(h, ramp.data(), kTaps, 0x8000), VELMORA_ERR_OK);
    EXPECT_EQ(builds() - before, 1U);
    for (const int c : {0, channels / 2, channels - 1}) {
        EXPECT_EQ(pending(c), want) << "channel " << c;
    }
    before = builds();
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_OK);
    EXPECT_EQ(builds() - before, 0U); // the kept taps are the ones just spread
    EXPECT_EQ(pending(channels - 1), want);
    // The longest Lanczos kernel, to every channel and then to one.
    before = builds();
    ASSERT_EQ(velmora_sw_filter_set_lanczos(h, 65536.0, 1, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set_lanczos(h, 65536.0, 1, 5), VELMORA_ERR_OK);
    EXPECT_EQ(builds() - before, 1U);
    EXPECT_EQ(pending(5), spread(vmu::lanczos_kernel(65536.0, 1)));
    EXPECT_EQ(pending(channels - 1), pending(5));
}

// Reads `outputs` samples of channel c of a continuous run at window (multiplier) and compares
// them with the exact spread of taps over the module's words from the run's first: the word of
// channel c at sample n is (c x 1000 + n) mod 65536, 0x8000 being 0. Each output may differ by
// what the taps' whole thousandths move (worked out with the taps cut to thousandths) and by
// less than 1 for the truncated quotient.
void expectSpread(int h, int c, const std::vector<double>& taps, int window, std::size_t outputs) {
    SCOPED_TRACE("channel " + std::to_string(c) + " over " + std::to_string(window));
    const Drained d = drain(h, c, outputs);
    ASSERT_EQ(d.error, VELMORA_ERR_OK);
    ASSERT_GE(d.values.size(), outputs);
    double scale = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(h, c, &scale), VELMORA_ERR_OK);
    const std::size_t inputs = outputs * static_cast<std::size_t>(window) + taps.size() + window;
    std::vector<double> x(inputs);
    for (std::size_t i = 0; i < inputs; ++i) {
        const std::uint64_t n = d.first + i;
        x[i] = static_cast<double>((static_cast<std::uint64_t>(c) * 1000 + n) & 0xFFFF) - 0x8000;
    }
    std::vector<double> thousandths = taps;
    for (double& t : thousandths) {
        t = std::trunc(t * 1000.0) / 1000.0;
    }
    int beyond = 0;
    for (std::size_t k = 0; k < outputs; ++k) {
        const double got = std::round(d.values[k] / scale);
        const double want = velmora_test::exactSpreadOutput(taps, window, true, x, k);
        const double cut = velmora_test::exactSpreadOutput(thousandths, window, true, x, k);
        if (std::abs(got - want) > 1.0 + std::abs(cut - want) + 1e-6 && ++beyond <= 3) {
            ADD_FAILURE() << "output " << k << " is " << got << ", the spread " << want;
        }
    }
    EXPECT_EQ(beyond, 0);
}

// On the Orvane with automatic downsampling, the box, Lanczos and random kernels filter each
// run as their exact spread over its window, also after a run at another window (the kernel is
// spread again for every start). A kernel that fits a window of 999 but not 4,096 (1,100 taps
// of 2000.0, whose window sums pass the int range from 1,074 on) is kept between runs; a start
// at 4,096 is refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE and leaves the module idle, and a
// start at 999 then filters with it.
TEST_F(FilterSpread, RunsFilterAsTheExactSpreadAndAKernelThatDoesNotFitRefusesTheStart) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    dev.driveClock();
    const auto kernels = velmora_test::filterTestKernels();
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 0x8000), VELMORA_ERR_OK);
    for (std::size_t c = 0; c < kernels.size(); ++c) {
        std::vector<double> taps = kernels[c].taps;
        ASSERT_EQ(velmora_sw_filter_set(h, taps.data(), static_cast<int>(taps.size()),
                                        static_cast<int>(c)),
                  VELMORA_ERR_OK);
    }
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_OK);
    for (const int window : {7, 999, 4096}) {
        ASSERT_EQ(velmora_acquire_start(h, window, true, false, false, false), VELMORA_ERR_OK);
        for (std::size_t c = 0; c < kernels.size(); ++c) {
            SCOPED_TRACE(kernels[c].name);
            expectSpread(h, static_cast<int>(c), kernels[c].taps, window, 20);
        }
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        // The next start keeps what was not read, ahead of its own run: read it out.
        for (int c = 0; c < d.hwProps.nchans; ++c) {
            drain(h, c);
        }
    }

    std::vector<double> wide(1100, 2000.0);
    ASSERT_EQ(velmora_sw_filter_set(h, wide.data(), static_cast<int>(wide.size()), 3),
              VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_start(h, 4096, true, false, false, false),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_FALSE(d.isAcquiring());
    ASSERT_EQ(velmora_acquire_start(h, 999, true, false, false, false), VELMORA_ERR_OK);
    expectSpread(h, 3, wide, 999, 20);
    expectSpread(h, 0, kernels[0].taps, 999, 20);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

} // namespace
} // namespace fpga_acquisition_test
