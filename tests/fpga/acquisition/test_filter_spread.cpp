// The software filter's kernel spread over the widest decimation window on the Orvane, through
// the C interface: the longest kernel a caller may give loads into every channel at an
// acquisition start and after the run, each channel holding the spread a lone filter builds,
// and one spread is built for all the channels of a call.
#include "fpga_acquisition_support.h"
#include "vmu/vmu.h"

#include <cstdint>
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

} // namespace
} // namespace fpga_acquisition_test
