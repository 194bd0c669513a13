// Starts of a device pair of an Orvane (A) and a Nimbra (B) through the C interface, where B's
// channel 0 keeps a filter kernel that fits a window of 999 but not 4,096 (1,100 taps of
// 2000.0): a start that B refuses starts, ends or reconfigures nothing on A either, whether the
// pair was idle or running.
#include "fpga_acquisition_support.h"

#include <functional>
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

} // namespace
} // namespace fpga_acquisition_test
