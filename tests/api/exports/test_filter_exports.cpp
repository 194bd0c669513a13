// The software-filter exports through the C interface: the kernels they build reach the
// addressed channels (as the integer taps and divisor each channel loads), the channel
// selector is the device's to check, and the Lanczos width and quality are refused where the
// kernel cannot be built.
#include "export_fixture.h"
#include "vmu/vmu.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

using namespace velmora_test;

namespace {

constexpr const char* kLanczos = "velmora_sw_filter_set_lanczos";

using FilterExports = ExportTest;

std::vector<int> pending(TestDevice& device, int channel) {
    return device.channels[static_cast<std::size_t>(channel)].filter.pendingKernel();
}
int divisor(TestDevice& device, int channel) {
    return device.channels[static_cast<std::size_t>(channel)].filter.pendingDivisor();
}

// The handle first, then the kernel, then the device's check of the selector. A refusal
// loads nothing into any channel.
TEST_F(FilterExports, ChecksInOrder) {
    TestDevice& device = open({.channels = 4});
    const int h = device.handle;
    const int bad = kBadHandle;
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<CheckRow> rows = {
        {"set_box bad handle", [&] { return velmora_sw_filter_set_box(bad, 4, 0); },
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"set_lanczos bad handle, negative width",
         [&] { return velmora_sw_filter_set_lanczos(bad, -4.0, 2, 0); }, VELMORA_ERR_BAD_HANDLE, 0,
         nullptr, true},
        {"auto_downsample bad handle",
         [&] { return velmora_sw_filter_auto_downsample(bad, true, 0); }, VELMORA_ERR_BAD_HANDLE, 0,
         nullptr, true},
        {"enable bad handle", [&] { return velmora_sw_filter_enable(bad, true, 0); },
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        // the kernel construction fails before the channel is looked at
        {"set_lanczos width -4.0", [&] { return velmora_sw_filter_set_lanczos(h, -4.0, 2, 0); },
         VELMORA_ERR_STD_EXCEPTION, 0, kLanczos, false},
        {"set_lanczos quality -1, bad channel",
         [&] { return velmora_sw_filter_set_lanczos(h, 3.0, -1, 9); }, VELMORA_ERR_STD_EXCEPTION, 0,
         kLanczos, false},
        {"set_lanczos width NaN",
         [&] {
             return velmora_sw_filter_set_lanczos(h, std::numeric_limits<double>::quiet_NaN(), 2,
                                                  0);
         },
         VELMORA_ERR_STD_EXCEPTION, 0, kLanczos, false},
        // kernels too large to keep are refused before anything is allocated
        {"set_lanczos n 65537", [&] { return velmora_sw_filter_set_lanczos(h, 65537.0, 1, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 3188, kLanczos, false},
        {"set_lanczos n 2^31, bad channel",
         [&] { return velmora_sw_filter_set_lanczos(h, 1073741824.0, 2, 9); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 3188, kLanczos, false},
        {"set_lanczos infinite width",
         [&] { return velmora_sw_filter_set_lanczos(h, inf, 3, 0x8000); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 3188, kLanczos, false},
        {"set_lanczos both at their ends",
         [&] { return velmora_sw_filter_set_lanczos(h, 1e300, INT32_MAX, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 3188, kLanczos, false},
        // the selector: the device operations refuse it
        {"set_box channel nchans", [&] { return velmora_sw_filter_set_box(h, 4, 4); },
         VELMORA_ERR_INVALID_CHANNEL, 0, nullptr, false},
        {"set_box channel -1", [&] { return velmora_sw_filter_set_box(h, 4, -1); },
         VELMORA_ERR_INVALID_CHANNEL, 0, nullptr, false},
        {"set_lanczos channel 0x8001",
         [&] { return velmora_sw_filter_set_lanczos(h, 4.0, 2, 0x8001); },
         VELMORA_ERR_INVALID_CHANNEL, 0, nullptr, false},
        {"auto_downsample channel nchans",
         [&] { return velmora_sw_filter_auto_downsample(h, true, 4); }, VELMORA_ERR_INVALID_CHANNEL,
         0, nullptr, false},
        {"enable channel -1", [&] { return velmora_sw_filter_enable(h, true, -1); },
         VELMORA_ERR_INVALID_CHANNEL, 0, nullptr, false},
    };
    check_rows(rows);
    for (int c = 0; c < 4; ++c) {
        EXPECT_FALSE(device.channels[static_cast<std::size_t>(c)].filter.kernelPending()) << c;
    }
}

// The largest accepted Lanczos kernel: n = 65536, 65537 taps.
TEST_F(FilterExports, LanczosAtTheLimitIsLoaded) {
    TestDevice& device = open({.channels = 1});
    ASSERT_EQ(velmora_sw_filter_set_lanczos(device.handle, 32768.0, 2, 0), VELMORA_ERR_OK);
    ASSERT_EQ(pending(device, 0).size(), 65537u);
    EXPECT_EQ(pending(device, 0)[32768], 1000);
}

// The standard kernels, as every addressed channel loads them: taps times 1000, truncated,
// divided at run time by their sum.
TEST_F(FilterExports, KernelsReachTheAddressedChannels) {
    TestDevice& device = open({.channels = 4});
    const int h = device.handle;
    struct Row {
        const char* what;
        std::function<VELMORA_ERRNUM()> call;
        std::vector<int> taps; // empty: no filter
        int divisor;
    };
    const Row rows[] = {
        {"box 4",
         [&] { return velmora_sw_filter_set_box(h, 4, 0x8000); },
         {250, 250, 250, 250},
         1000},
        {"box 1: the identity",
         [&] { return velmora_sw_filter_set_box(h, 1, 0x8000); },
         {1000},
         1000},
        {"box 0: no filter", [&] { return velmora_sw_filter_set_box(h, 0, 0x8000); }, {}, 1000},
        {"box -3: no filter", [&] { return velmora_sw_filter_set_box(h, -3, 0x8000); }, {}, 1000},
        {"lanczos 4.0 x 2: n 8, 9 taps",
         [&] { return velmora_sw_filter_set_lanczos(h, 4.0, 2, 0x8000); },
         {0, -63, 0, 573, 1000, 573, 0, -63, 0},
         2020},
        {"lanczos 2.5 x 3: n 7, 7 taps",
         [&] { return velmora_sw_filter_set_lanczos(h, 2.5, 3, 0x8000); },
         {29, -112, 207, 1000, 207, -112, 29},
         1248},
        {"lanczos width 0: the single tap",
         [&] { return velmora_sw_filter_set_lanczos(h, 0.0, 2, 0x8000); },
         {1000},
         1000},
        {"lanczos n 1: the single tap",
         [&] { return velmora_sw_filter_set_lanczos(h, 1.5, 1, 0x8000); },
         {1000},
         1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.call(), VELMORA_ERR_OK);
        for (int c = 0; c < 4; ++c) {
            SCOPED_TRACE(c);
            EXPECT_EQ(pending(device, c), row.taps);
            EXPECT_EQ(divisor(device, c), row.divisor);
        }
    }
    EXPECT_TRUE(reported_codes().empty());
}

// One channel: the others keep what they had. Disabling loads the identity, enabling loads
// the kernel kept for that channel again.
TEST_F(FilterExports, OneChannelAndTheEnableSwitch) {
    TestDevice& device = open({.channels = 4});
    const int h = device.handle;
    ASSERT_EQ(velmora_sw_filter_set_box(h, 2, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set_box(h, 4, 3), VELMORA_ERR_OK);
    EXPECT_EQ(pending(device, 3), (std::vector<int>{250, 250, 250, 250}));
    EXPECT_EQ(pending(device, 2), (std::vector<int>{500, 500}));

    ASSERT_EQ(velmora_sw_filter_enable(h, false, 3), VELMORA_ERR_OK);
    EXPECT_EQ(pending(device, 3), std::vector<int>{1000});
    EXPECT_EQ(pending(device, 2), (std::vector<int>{500, 500}));
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 3), VELMORA_ERR_OK);
    EXPECT_EQ(pending(device, 3), (std::vector<int>{250, 250, 250, 250}));
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_OK);
    EXPECT_EQ(pending(device, 0), (std::vector<int>{500, 500}));
    EXPECT_EQ(pending(device, 3), (std::vector<int>{250, 250, 250, 250}));
}

// Auto-downsampling spreads the kernels loaded afterwards over the channel's decimation
// window, on the addressed channel only.
TEST_F(FilterExports, AutoDownsampleReachesTheAddressedChannel) {
    TestDevice& device = open({.channels = 2});
    const int h = device.handle;
    for (auto& channel : device.channels) {
        channel.filter.setDecimationWindow(2);
    }
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 1), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set_box(h, 2, 0x8000), VELMORA_ERR_OK);
    EXPECT_EQ(pending(device, 0), (std::vector<int>{500, 500}));
    EXPECT_EQ(pending(device, 1), (std::vector<int>{250, 500, 250}));
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, false, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set_box(h, 2, 1), VELMORA_ERR_OK);
    EXPECT_EQ(pending(device, 1), (std::vector<int>{500, 500}));
}

// A kernel loaded into every channel is spread once when the channels share a decimation
// window, and each channel holds the spread a lone filter builds for its own window.
TEST_F(FilterExports, OneSpreadServesEveryChannelOfTheWindow) {
    TestDevice& device = open({.channels = 8});
    const int h = device.handle;
    const auto alone = [](const std::vector<double>& taps, int window) {
        OrvanecAPI::SoftwareFilter f;
        f.setDecimationWindow(window);
        f.setAutoDownsample(true);
        EXPECT_EQ(f.setKernelTaps(taps, true), VELMORA_ERR_OK);
        return f.pendingKernel();
    };
    for (auto& channel : device.channels) {
        channel.filter.setDecimationWindow(3);
    }
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 0x8000), VELMORA_ERR_OK);
    std::vector<double> taps = {0.1, 0.7, -0.3, 0.5};
    const struct {
        const char* name;
        std::function<VELMORA_ERRNUM()> load;
        std::vector<double> taps;
        std::uint64_t builds;
    } loads[] = {
        {"caller's kernel", [&] { return velmora_sw_filter_set(h, taps.data(), 4, 0x8000); }, taps,
         1},
        {"box", [&] { return velmora_sw_filter_set_box(h, 5, 0x8000); }, vmu::box_kernel(5), 1},
        {"enable", [&] { return velmora_sw_filter_enable(h, true, 0x8000); }, vmu::box_kernel(5),
         0},
        {"lanczos", [&] { return velmora_sw_filter_set_lanczos(h, 6.0, 2, 0x8000); },
         vmu::lanczos_kernel(6.0, 2), 1},
    };
    for (const auto& load : loads) {
        SCOPED_TRACE(load.name);
        const std::uint64_t before = device.filterSpreads.builds();
        ASSERT_EQ(load.load(), VELMORA_ERR_OK);
        EXPECT_EQ(device.filterSpreads.builds() - before, load.builds);
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(pending(device, c), alone(load.taps, 3)) << "channel " << c;
        }
    }
    // A channel with a window of its own gets the spread for it.
    device.channels[6].filter.setDecimationWindow(4);
    ASSERT_EQ(velmora_sw_filter_set(h, taps.data(), 4, 0x8000), VELMORA_ERR_OK);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(pending(device, c), alone(taps, c == 6 ? 4 : 3)) << "channel " << c;
    }
}

} // namespace
