// Starts and filter calls of a device pair of an Orvane (A) and a Nimbra (B) through the C
// interface, where B's channel 0 keeps a filter kernel that fits a window of 999 but not 4,096
// (1,100 taps of 2000.0): a start that B refuses starts, ends or reconfigures nothing on A
// either, whether the pair was idle or running, and a filter call for every channel that B
// refuses loads nothing on A.
#include "fpga_acquisition_support.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace fpga_acquisition_test {
namespace {

using PairStarts = SimFixture;

// What a member's run is: the device's view, the module's, and each channel's window.
struct MemberRun {
    bool acquiring = false;
    int multiplier = 0;
    long long moduleStarts = 0;
    int moduleRunning = 0;
    double modulePeriod = 0.0;
    std::vector<int> windows;
    // Samples queued on channel 0; counted only while idle (a run keeps adding to them).
    unsigned idleQueued = 0;

    bool operator==(const MemberRun& o) const {
        return acquiring == o.acquiring && multiplier == o.multiplier &&
               moduleStarts == o.moduleStarts && moduleRunning == o.moduleRunning &&
               modulePeriod == o.modulePeriod && windows == o.windows && idleQueued == o.idleQueued;
    }
};

std::ostream& operator<<(std::ostream& os, const MemberRun& r) {
    os << (r.acquiring ? "acquiring" : "idle") << " at " << r.multiplier << ", module starts "
       << r.moduleStarts << (r.moduleRunning != 0 ? " running" : " stopped") << " at "
       << r.modulePeriod << " s, queued " << r.idleQueued << ", windows";
    for (const int w : r.windows) {
        os << ' ' << w;
    }
    return os;
}

MemberRun runOf(OpenDevice& d) {
    MemberRun r;
    HardwareOpalKelly& device = *d.device;
    r.acquiring = device.isAcquiring();
    r.multiplier = device.samplePeriodMultiplier.load();
    const fpsim_acquisition_info info = acquisitionInfo(d.serial);
    r.moduleStarts = info.starts;
    r.moduleRunning = info.running;
    r.modulePeriod = info.sample_period;
    for (auto& channel : device.channels) {
        const vmu::LockGuard lock(channel.lock);
        r.windows.push_back(channel.filter.decimationWindow());
    }
    if (!r.acquiring) {
        EXPECT_EQ(velmora_acquire_samples_available(d.h, 0, &r.idleQueued), VELMORA_ERR_OK);
    }
    return r;
}

// Closes the pair before its members' OpenDevice objects close them.
struct PairHandle {
    int h = -1;
    ~PairHandle() {
        if (h >= 0) {
            EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
        }
    }
};

// Each case: the pair idle or running at a window, then a start that B refuses with
// VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (its kernel does not fit the new window). Each member's
// run is the same before and after the refused call.
TEST_F(PairStarts, AStartOneMemberRefusesLeavesBothAsTheyWere) {
    struct Row {
        const char* what;
        int runningAt; // 0: idle
        std::function<VELMORA_ERRNUM(int)> refused;
    };
    const std::vector<Row> rows = {
        {"an idle pair started at 4096", 0,
         [](int h) { return velmora_acquire_start(h, 4096, true, false, false, false); }},
        {"a pair running at 999 started at 4096", 999,
         [](int h) { return velmora_acquire_start(h, 4096, true, false, false, false); }},
        {"stimulus 0 started at 500 in a pair running at 10", 10,
         [](int h) { return velmora_acquire_start_stimulus(h, 0, true, false, 500); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OpenDevice a;
        OpenDevice b;
        ASSERT_TRUE(a.open("SIMORVANE1"));
        ASSERT_TRUE(b.open("SIMNIMBRA2"));
        PairHandle pair;
        ASSERT_EQ(velmora_initialize_pair(&pair.h, a.h, b.h), VELMORA_ERR_OK);
        const int countA = a.device->hwProps.nchans;
        const int channels = countA + b.device->hwProps.nchans;
        for (int c = 0; c < channels; ++c) {
            // Where a model selects no stimulus per channel, its channels follow stimulus 0.
            static_cast<void>(velmora_chan_set_stimulus(pair.h, c, 0));
        }
        std::vector<double> wide(1100, 2000.0);
        ASSERT_EQ(velmora_sw_filter_auto_downsample(pair.h, true, 0x8000), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_sw_filter_set(pair.h, wide.data(), static_cast<int>(wide.size()), countA),
                  VELMORA_ERR_OK);
        ASSERT_EQ(velmora_sw_filter_enable(pair.h, true, countA), VELMORA_ERR_OK);
        if (row.runningAt > 0) {
            ASSERT_EQ(velmora_acquire_start(pair.h, row.runningAt, true, false, false, false),
                      VELMORA_ERR_OK);
        }
        const MemberRun beforeA = runOf(a);
        const MemberRun beforeB = runOf(b);

        EXPECT_EQ(row.refused(pair.h), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

        EXPECT_EQ(runOf(a), beforeA) << "member A";
        EXPECT_EQ(runOf(b), beforeB) << "member B";
        EXPECT_EQ(velmora_acquire_stop(pair.h), VELMORA_ERR_OK);
    }
}

// What a channel's filter would run and keep: its pending kernel (the object, so that a load of
// equal taps still shows), its decimation window, and the taps a reload at window 1 would apply
// (the kept kernel's length when the filter is requested, else 1).
struct ChannelFilter {
    std::shared_ptr<const OrvanecAPI::SpreadKernel> pending;
    int window = 0;
    std::uint64_t requestedTaps = 0;
    bool operator==(const ChannelFilter& o) const {
        return pending == o.pending && window == o.window && requestedTaps == o.requestedTaps;
    }
};

std::vector<ChannelFilter> filtersOf(OpenDevice& d) {
    std::vector<ChannelFilter> all;
    for (auto& channel : d.device->channels) {
        ChannelFilter f;
        f.pending = channel.filter.pendingSpread();
        f.requestedTaps = channel.filter.appliedTaps(1);
        {
            const vmu::LockGuard lock(channel.lock);
            f.window = channel.filter.decimationWindow();
        }
        all.push_back(f);
    }
    return all;
}

// The pair runs at 4,096 with every channel keeping the 5-tap box: A's filters off and not
// spread, B's spread over their windows and on, except B's channel 0, which keeps 1,100 taps of
// 2000.0 (whose spread over the window passes an int) with its filter off. A filter call for
// every channel that B refuses for that window loads nothing on A either: every channel of both
// members keeps its pending kernel, window and request, and A's kept kernel is still the box.
TEST_F(PairStarts, AFilterCallForEveryChannelThatOneMemberRefusesChangesNeither) {
    std::vector<double> wide(1100, 2000.0);
    struct Row {
        const char* what;
        std::function<VELMORA_ERRNUM(int)> refused;
    };
    const std::vector<Row> rows = {
        {"enable every channel's filter",
         [](int h) { return velmora_sw_filter_enable(h, true, 0x8000); }},
        {"load the wide kernel into every channel",
         [&wide](int h) {
             return velmora_sw_filter_set(h, wide.data(), static_cast<int>(wide.size()), 0x8000);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OpenDevice a;
        OpenDevice b;
        ASSERT_TRUE(a.open("SIMORVANE1"));
        ASSERT_TRUE(b.open("SIMNIMBRA2"));
        PairHandle pair;
        ASSERT_EQ(velmora_initialize_pair(&pair.h, a.h, b.h), VELMORA_ERR_OK);
        const int countA = a.device->hwProps.nchans;
        const int channels = countA + b.device->hwProps.nchans;
        ASSERT_GT(channels, countA + 1);
        ASSERT_EQ(velmora_sw_filter_set_box(pair.h, 5, 0x8000), VELMORA_ERR_OK);
        for (int c = countA; c < channels; ++c) {
            ASSERT_EQ(velmora_sw_filter_auto_downsample(pair.h, true, c), VELMORA_ERR_OK);
            if (c > countA) {
                ASSERT_EQ(velmora_sw_filter_enable(pair.h, true, c), VELMORA_ERR_OK);
            }
        }
        ASSERT_EQ(velmora_sw_filter_set(pair.h, wide.data(), static_cast<int>(wide.size()), countA),
                  VELMORA_ERR_OK);
        ASSERT_EQ(velmora_acquire_start(pair.h, 4096, true, false, false, false), VELMORA_ERR_OK);
        const std::vector<ChannelFilter> beforeA = filtersOf(a);
        const std::vector<ChannelFilter> beforeB = filtersOf(b);

        EXPECT_EQ(row.refused(pair.h), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);

        EXPECT_EQ(changedIndices(beforeA, filtersOf(a)), "") << "member A's changed channels";
        EXPECT_EQ(changedIndices(beforeB, filtersOf(b)), "") << "member B's changed channels";
        // A's kept kernel: enabling its channel 0 loads the box (5 taps, not spread).
        ASSERT_EQ(velmora_sw_filter_enable(pair.h, true, 0), VELMORA_ERR_OK);
        EXPECT_EQ(a.device->channels[0].filter.appliedTaps(1), 5u);
        EXPECT_EQ(velmora_acquire_stop(pair.h), VELMORA_ERR_OK);
    }
}

} // namespace
} // namespace fpga_acquisition_test
