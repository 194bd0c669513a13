// The active ADC offset table is replaced and edited on the caller's thread while acquisition
// threads re-apply channel offsets (a channel does so at every stimulus start, with its own
// lock held): a re-applying thread sees a whole table, old or new, never one half replaced.
#include "calib_device.h"

#include <atomic>
#include <set>
#include <thread>

using namespace velmora_test;

namespace {

using OffsetsUnderAcquisition = CalibFixture;

TEST_F(OffsetsUnderAcquisition, ReApplyingSeesWholeTablesOnly) {
    CalibDevice d(VELMORA_HW_MODEL_ORVANE, 0, {ConfigShape{4, 4, 0, 4, 2}});
    d.calibration.adcOffsetTables.entry(0).fill(1001);
    d.feedbackResistances[0] = 1e8;
    d.autoCalibrateApply(true);

    std::atomic<bool> done{false};
    std::set<int> seen;
    std::thread acquisition([&] {
        OrvanecAPI::AcquisitionChannel* channel = d.getQueue(1);
        while (!done.load()) {
            {
                const vmu::LockGuard lock(channel->lock);
                d.Hardware::applyChannelOffsets(1);
            }
            seen.insert(channel->offset.load());
        }
    });
    const double amperes[] = {0.0, 2002 * 5.0 / 32768 / 1e8, 0.0, 0.0};
    for (int i = 0; i < 300; ++i) {
        d.autoCalibrateApply(i % 2 == 0);
        d.autoCalibrateSet(1, 3003);
        d.setOffsets(0, amperes);
        d.autoCompOffsetAdjustModeSet(kAll, i % 4);
    }
    done = true;
    acquisition.join();
    for (int v : seen) {
        EXPECT_TRUE(v == 0 || v == 1001 || v == 2002 || v == 3003) << v;
    }
}

} // namespace
