// The software filter's refusals through the C interface on the simulated Orvane and Castra: a
// filter call for every channel that one channel refuses changes no channel, and the windows
// whose kernels would pass the device's bound on the taps its channels apply (or whose window
// does not fit an int) are refused before any channel changes or anything is built, while the
// largest window within the bound starts and holds no more memory than the bound states; a
// start and a filter load on another thread do not interleave their checks and builds.
#include "fpga_acquisition_support.h"
#include "vmu/lock.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_TEST_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_TEST_SANITIZER_HEAP 1
#endif
#if defined(VELMORA_TEST_SANITIZER_HEAP)
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace fpga_acquisition_test {
namespace {

using FilterBounds = SimFixture;
using OrvanecAPI::SoftwareFilter;

// Bytes the process's heap holds now (the sanitizers' allocator, or malloc's).
std::int64_t heapBytes() {
#if defined(VELMORA_TEST_SANITIZER_HEAP)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}

// What a channel's filter would run and how: its pending kernel (the kernel the next swap
// runs, or the one running: its length, divisor and a hash of 64 entries spread over it, read
// from the kernel the channel holds rather than from a copy, which would cost as much memory as
// the channels' own) and its decimation window; and the kernel object, to see which channels
// share one.
struct ChannelFilter {
    std::size_t taps = 0;
    long long divisor = 0;
    std::uint64_t hash = 0;
    int window = 0;
    std::shared_ptr<const OrvanecAPI::SpreadKernel> kernel;
    bool operator==(const ChannelFilter& o) const {
        return taps == o.taps && divisor == o.divisor && hash == o.hash && window == o.window;
    }
};

std::vector<ChannelFilter> filters(HardwareOpalKelly& d) {
    std::vector<ChannelFilter> all;
    for (auto& ch : d.channels) {
        ChannelFilter f;
        f.kernel = ch.filter.pendingSpread();
        if (f.kernel) {
            const std::vector<int>& k = f.kernel->kernel;
            f.taps = k.size();
            f.divisor = f.kernel->divisor;
            f.hash = 14695981039346656037ULL; // FNV-1a
            for (std::size_t i = 0; i < 64 && !k.empty(); ++i) {
                const int e = k[i * (k.size() - 1) / 63];
                f.hash = (f.hash ^ static_cast<std::uint32_t>(e)) * 1099511628211ULL;
            }
        }
        {
            // The active side belongs to whoever holds the channel lock.
            const vmu::LockGuard lock(ch.lock);
            f.window = ch.filter.decimationWindow();
        }
        all.push_back(f);
    }
    return all;
}

// Whether every channel comes to hold a history of n samples, the length of the kernel it runs
// (allocated with its first sample after the kernel's swap): the module streams, as fast as the
// host takes its data, until they do.
bool historiesAre(OpenDevice& dev, std::size_t n) {
    dev.clock()->release();
    const bool all = eventually([&] {
        for (auto& ch : dev.device->channels) {
            const vmu::LockGuard lock(ch.lock);
            if (ch.filter.historyLength() != n) {
                return false;
            }
        }
        return true;
    });
    dev.clock()->watch();
    return all;
}

// The Orvane runs at a window of 4,096 with the 5-tap box on every channel and, on channel 3,
// 1,100 taps of 2000.0, whose window sums pass an int when spread over 4,096. With automatic
// downsampling on every channel, enabling the filter on every channel is refused for channel
// 3; with it on channel 4 alone, loading the wide kernel into every channel is refused for
// channel 4. Neither changes any channel: the pending kernels are as before the call, and the
// kept kernel is still the box.
TEST_F(FilterBounds, AFilterCallForEveryChannelThatOneChannelRefusesChangesNone) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMORVANE1"));
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    ASSERT_EQ(d.hwProps.nchans, 8);
    std::vector<double> wide(1100, 2000.0);
    ASSERT_EQ(velmora_sw_filter_set_box(h, 5, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set(h, wide.data(), static_cast<int>(wide.size()), 3),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 4096, true, false, false, false), VELMORA_ERR_OK);
    const std::vector<ChannelFilter> running = filters(d);

    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 0x8000), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(changedIndices(running, filters(d)), "") << "enable changed these channels";

    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, false, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 4), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_sw_filter_set(h, wide.data(), static_cast<int>(wide.size()), 0x8000),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(changedIndices(running, filters(d)), "") << "the load changed these channels";
    // The kept kernel of channel 0 is still the box: enabling loads it again.
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0), VELMORA_ERR_OK);
    EXPECT_EQ(filters(d)[0], running[0]);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// Starts the stimuli of every stimulus index into the running continuous acquisition with
// multiplier m: the channels that follow them take the window 65,535 x m.
VELMORA_ERRNUM startStimuliAt(int h, std::vector<int>& loaded, int m) {
    return velmora_acquire_start_stimuli(h, loaded.data(), static_cast<int>(loaded.size()), true,
                                         false, m);
}

// The channels of a device whose decimation window is w.
int channelsAt(HardwareOpalKelly& d, int w) {
    int n = 0;
    for (const ChannelFilter& f : filters(d)) {
        n += f.window == w ? 1 : 0;
    }
    return n;
}

// On the Castra (384 channels), the 5-tap box spread over the window of every channel: an
// acquisition at 65,535 takes 384 x 65,539 taps, within the bound (2^26). Stimuli started into
// it at a multiplier of 3 would spread each channel's box over 196,605 and pass the bound: they
// are refused, before any channel changes and without holding any memory more. At 2 (131,070,
// 384 x 131,074 taps, the widest within the bound) they start, and the taps they add hold no
// more than the bound states (6 bytes a tap: the history and the one shared spread come to
// about 2); a 65,537-tap kernel loaded into every channel during that run would pass the bound
// and is refused, changing nothing, while after the run it is taken for the next start.
TEST_F(FilterBounds, OnTheCastraWindowsPastTheBoundAreRefusedAndTheLargestWithinItStarts) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMCASTRA2"));
    // The module streams only for the commands, the stop and historiesAre: 384 channels
    // delivered all along would keep the delivering threads busy for the whole test.
    dev.driveClock(0, 0);
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    const int channels = d.hwProps.nchans;
    ASSERT_EQ(channels, 384);
    ASSERT_EQ(d.downsampleFactor, 1);
    std::vector<int> loaded = loadEverywhere(h, stepsRampAndDeltas(d));
    ASSERT_FALSE(loaded.empty());
    ASSERT_EQ(velmora_sw_filter_set_box(h, 5, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_OK);

    ASSERT_EQ(velmora_acquire_start(h, 65535, true, false, false, false), VELMORA_ERR_OK);
    ASSERT_EQ(channelsAt(d, 65535), channels);
    ASSERT_TRUE(historiesAre(dev, 65535 + 4));
    const std::vector<ChannelFilter> running = filters(d);

    const std::int64_t before = heapBytes();
    EXPECT_EQ(startStimuliAt(h, loaded, 3), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_TRUE(d.isAcquiring());
    EXPECT_EQ(changedIndices(running, filters(d)), "")
        << "the refused start changed these channels";
    // Nothing was built: the heap moved by no more than the running acquisition's own traffic
    // (a spread over the refused window would be 786 KB, and each channel's history 393 KB).
    EXPECT_LT(heapBytes() - before, std::int64_t{8} << 20);

    ASSERT_EQ(startStimuliAt(h, loaded, 2), VELMORA_ERR_OK);
    EXPECT_EQ(channelsAt(d, 2 * 65535), channels) << "the channels following the stimuli";
    ASSERT_TRUE(historiesAre(dev, 2 * 65535 + 4));
    // The wider window holds at most the bound's 6 bytes for each tap it adds.
    const std::int64_t added = std::int64_t{channels} * 65535;
    EXPECT_LE(heapBytes() - before, 6 * added);

    // One spread, held by every channel.
    const std::vector<ChannelFilter> wider = filters(d);
    ASSERT_TRUE(wider[0].kernel);
    EXPECT_EQ(std::count_if(wider.begin(), wider.end(),
                            [&](const ChannelFilter& f) { return f.kernel == wider[0].kernel; }),
              channels);
    std::vector<double> longest(SoftwareFilter::kMaxTaps, 1.0);
    EXPECT_EQ(velmora_sw_filter_set(h, longest.data(), static_cast<int>(longest.size()), 0x8000),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(changedIndices(wider, filters(d)), "") << "the refused load changed these channels";
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);

    // Between acquisitions the same load is taken unbuilt, as a kernel that does not spread over
    // the last run's window is: the next start decides.
    EXPECT_EQ(velmora_sw_filter_set(h, longest.data(), static_cast<int>(longest.size()), 0x8000),
              VELMORA_ERR_OK);
    EXPECT_TRUE(d.channels[0].filter.pendingKernel().empty());
    // What the next start would decide (the device's own check, before anything changes):
    // 65,535 spreads it within the bound, 65,535 x 2 not.
    EXPECT_EQ(d.filtersFit(65535, std::vector<int>(channels, 1), true), VELMORA_ERR_OK);
    EXPECT_EQ(d.filtersFit(65535, std::vector<int>(channels, 2), true),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// On the Orvane without automatic downsampling (the identity, one tap, whatever the window), a
// stimulus multiplier makes the window 65,535 x m: up to 32,768 it fits an int and starts with
// that window, beyond it the start is refused rather than given a window cut to 2^31 - 1.
// With automatic downsampling the box's spread over 65,535 x 129 on each of the 8 channels
// passes the bound (65,535 x 128 is the widest within it), and 65,535 x 1,024 is refused too.
TEST_F(FilterBounds, OnTheOrvaneAWindowIsTheTrueProductWithinTheBoundOrRefused) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMORVANE1"));
    dev.driveClock(0, 0); // the module streams only for the commands and the stops
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    const int channels = d.hwProps.nchans;
    std::vector<int> loaded = loadEverywhere(h, stepsRampAndDeltas(d));
    ASSERT_FALSE(loaded.empty());
    ASSERT_EQ(velmora_sw_filter_set_box(h, 5, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_OK);
    struct Case {
        bool autoDownsample;
        int multiplier;
        VELMORA_ERRNUM code;
    };
    const Case cases[] = {
        {false, 32768, VELMORA_ERR_OK},
        {false, 32769, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {false, 65535, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {true, 129, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {true, 1024, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "65535 x " << k.multiplier << (k.autoDownsample ? ", spread" : ""));
        ASSERT_EQ(velmora_sw_filter_auto_downsample(h, k.autoDownsample, 0x8000), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_acquire_start(h, 65535, true, false, false, false), VELMORA_ERR_OK);
        const std::vector<ChannelFilter> running = filters(d);
        EXPECT_EQ(startStimuliAt(h, loaded, k.multiplier), k.code);
        if (k.code == VELMORA_ERR_OK) {
            EXPECT_EQ(channelsAt(d, 65535 * k.multiplier), channels);
        } else {
            EXPECT_EQ(changedIndices(running, filters(d)), "") << "the refused start changed these";
        }
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
}

// The taps the device's channels apply in all: the lengths of the kernels they hold.
std::uint64_t appliedTaps(HardwareOpalKelly& d) {
    std::uint64_t taps = 0;
    for (const ChannelFilter& f : filters(d)) {
        taps += f.taps;
    }
    return taps;
}

// The channels that hold no kernel spread over their own window (automatic downsampling on).
std::string misfits(HardwareOpalKelly& d) {
    const std::vector<ChannelFilter> all = filters(d);
    return indicesWhere(all.size(), [&](std::size_t c) {
        return !all[c].kernel || all[c].kernel->window != all[c].window;
    });
}

// Runs start on a thread of its own, held by the device's filterBuildHook between its check of
// the filters and its build, while another thread loads taps into every channel; the start goes
// on once the load has returned or waits for the device's filter loads. The start's code and
// the load's.
std::pair<VELMORA_ERRNUM, VELMORA_ERRNUM>
startBesideLoad(OpenDevice& dev, const std::function<VELMORA_ERRNUM()>& start,
                std::vector<double>& taps) {
    HardwareOpalKelly& d = *dev.device;
    std::atomic<bool> checked{false};
    std::atomic<bool> released{false};
    std::atomic<bool> loadWaits{false};
    std::atomic<bool> loaded{false};
    std::atomic<bool> started{false};
    bool held = false; // the start's thread only
    d.filterBuildHook = [&] {
        if (!held) {
            held = true;
            checked = true;
            eventually([&] { return released.load(); });
        }
    };
    d.filterLoadWaitHook = [&] { loadWaits = true; };
    VELMORA_ERRNUM startCode = VELMORA_ERR_OK;
    VELMORA_ERRNUM loadCode = VELMORA_ERR_OK;
    std::thread starter([&] {
        startCode = start();
        started = true;
    });
    EXPECT_TRUE(eventually([&] { return checked.load() || started.load(); }));
    std::thread loader([&] {
        loadCode = velmora_sw_filter_set(dev.h, taps.data(), static_cast<int>(taps.size()), 0x8000);
        loaded = true;
    });
    EXPECT_TRUE(eventually([&] { return loaded.load() || loadWaits.load(); }));
    released = true;
    starter.join();
    loader.join();
    d.filterBuildHook = nullptr;
    d.filterLoadWaitHook = nullptr;
    return {startCode, loadCode};
}

// On the Castra, with the 5-tap box spread over every channel's window, a start to the window
// 131,070 (384 x 131,074 taps, within the bound) is held after its check of the filters while
// another thread loads the longest kernel into every channel, which over the windows of 65,535
// before the start fits the bound (384 x 131,071 taps) and over the start's passes it (384 x
// 196,606): a stimulus start into a continuous acquisition at 65,535 with multiplier 2, and an
// acquisition start at 65,535 of channels whose own multiplier is 2. The load and the start
// do not interleave: one of them is refused, the device's channels apply no more taps than
// the bound, and each channel holds a kernel spread over its window.
TEST_F(FilterBounds, AStartAndALoadBesideItNeverBuildPastTheBound) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMCASTRA2"));
    dev.driveClock(0, 0); // the module streams only for the commands and the stops
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    std::vector<int> loaded = loadEverywhere(h, stepsRampAndDeltas(d));
    ASSERT_FALSE(loaded.empty());
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_enable(h, true, 0x8000), VELMORA_ERR_OK);
    std::vector<double> longest(SoftwareFilter::kMaxTaps, 1.0);
    struct Case {
        const char* start;
        bool running; // a continuous acquisition at 65,535 runs meanwhile
        std::function<VELMORA_ERRNUM()> call;
    };
    const Case cases[] = {
        {"stimuli into the run", true, [&] { return startStimuliAt(h, loaded, 2); }},
        // The channels keep the multiplier the stimulus start gave them.
        {"acquisition", false,
         [&] { return velmora_acquire_start(h, 65535, false, false, false, false); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.start);
        ASSERT_EQ(velmora_sw_filter_set_box(h, 5, 0x8000), VELMORA_ERR_OK);
        if (k.running) {
            ASSERT_EQ(velmora_acquire_start(h, 65535, true, false, false, false), VELMORA_ERR_OK);
        }
        const auto [started, load] = startBesideLoad(dev, k.call, longest);
        EXPECT_TRUE(started != VELMORA_ERR_OK || load != VELMORA_ERR_OK)
            << "both the start and the load were taken";
        EXPECT_LE(appliedTaps(d), SoftwareFilter::kMaxDeviceTaps);
        EXPECT_EQ(misfits(d), "") << "channels whose kernel is not spread over their window";
        if (started == VELMORA_ERR_OK) {
            EXPECT_EQ(channelsAt(d, 2 * 65535), d.hwProps.nchans);
        }
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
}

} // namespace
} // namespace fpga_acquisition_test
