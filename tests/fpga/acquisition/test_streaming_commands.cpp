// Commands sent while a module streams: they reach it without waiting for the acquisition
// thread's read block to fill, and the stream goes on without a lost or reordered sample. The
// module's clock is moved by the test, by less than a read block's time, so a command that
// waited for the block in progress would never arrive.
#include "okacq_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace okacq_test {
namespace {

using StreamingCommands = SimFixture;

struct StreamingCase {
    const char* serial;
    const char* model;
};

// Time a command may take to arrive, by the wall clock: only a command stuck behind a read
// that cannot end reaches it.
constexpr auto kHang = std::chrono::seconds(60);

TEST_F(StreamingCommands, AGainChangeReachesTheModuleBeforeTheReadBlockFills) {
    const std::vector<StreamingCase> cases = {
        {"SIMCASTRA2", "Castra, 384 channels, command packets"},
        {"SIMORVPLUS", "Orvane Plus, command packets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        OpenDevice dev;
        ASSERT_TRUE(dev.open(c.serial));
        const int h = dev.h;
        const std::string serial = c.serial;
        const double period = dev.device->hwProps.sample_period_min;
        const int channels = dev.device->hwProps.nchans;
        ASSERT_GT(dev.device->hwProps.ngains, 1);

        SIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
        // A read waits for its data until the test moves the clock, never until it times out.
        SIM(fpsim_set_pipe_timeout_ms)(120000);
        ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
        ASSERT_TRUE(eventually([] { return SIM(fpsim_waiting_reads)() > 0; }));
        SIM(fpsim_clear_logs)(serial.c_str());

        // The last channel's gain; the first channel's samples are checked afterwards.
        int gain = 0;
        ASSERT_EQ(velmora_chan_get_gain(h, channels - 1, &gain), VELMORA_ERR_OK);
        // The call returns once the module has the command, which goes between two pieces of the
        // stream's read: the clock must move for the piece in progress to end.
        auto set = std::async(std::launch::async, [h, channels, gain] {
            return velmora_chan_set_gain(h, channels - 1, gain == 0 ? 1 : 0);
        });
        // The clock moves a few rows at a time, each step giving the call a while to finish, up
        // to nine tenths of a read block (1,024 rows): the block in progress cannot end. (The
        // steps keep the stream's read from waiting for rows that never come, whenever the call
        // gets going.)
        const auto step = static_cast<long long>(32 * period * 1e9);
        const int steps = 9 * 1024 / 10 / 32;
        bool done = false;
        for (int i = 0; i < steps && !done; ++i) {
            SIM(fpsim_clock_advance_ns)(step);
            done = set.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
        }
        ASSERT_TRUE(done) << "the gain change waited for the read block in progress";
        EXPECT_EQ(set.get(), VELMORA_ERR_OK);
        const bool arrived = eventually(
            [&] {
                for (const auto& command : commands(serial)) {
                    if (command.kind == FPSIM_CMD_REGISTER) {
                        return true;
                    }
                }
                return false;
            },
            kHang);
        EXPECT_TRUE(arrived) << "the gain change waited for the read block in progress";
        EXPECT_EQ(describe(violations(serial)), "");

        // The stream goes on: two blocks in all, then the stop; every sample of the first
        // channel arrives in order.
        SIM(fpsim_clock_advance_ns)(static_cast<long long>(2.0 * 1024 * period * 1e9));
        ASSERT_TRUE(eventually(
            [&] { return acquisitionInfo(serial).samples_sent >= static_cast<long long>(2048); },
            kHang));
        // The stop is seen when the read block in progress has ended: the clock moves on by a
        // block, and by another when the stop came after that block had begun.
        auto stop = std::async(std::launch::async, [h] { return velmora_acquire_stop(h); });
        for (int block = 0; block < 4; ++block) {
            SIM(fpsim_clock_advance_ns)(static_cast<long long>(1024 * period * 1e9));
            if (stop.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
                break;
            }
        }
        ASSERT_EQ(stop.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(stop.get(), VELMORA_ERR_OK);
        const Drained d = drain(h, 0);
        EXPECT_FALSE(d.hung);
        EXPECT_EQ(d.error, VELMORA_ERR_OK);
        EXPECT_EQ(d.gaps, 0);
        EXPECT_GE(d.values.size(), 2048U);
        const auto words = rawWords(h, 0, d.values);
        EXPECT_EQ(firstBreak(words), words.size());
    }
}

// The clock the other acquisition tests run on (OpenDevice::driveClock) stands while the
// reader holds back; a command the reader sends then waits for the stream read in progress,
// which must still end, as it would on a module that streams on.
TEST_F(StreamingCommands, ACommandFromAReaderThatHoldsBackStillArrivesOnTheDrivenClock) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMORVANE1"));
    const int h = dev.h;
    dev.driveClock(0, 4096);
    // A read that waits this long fails the run: a command stuck behind it would show so.
    SIM(fpsim_set_pipe_timeout_ms)(5000);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    unsigned int held = 0;
    ASSERT_TRUE(eventually([&] {
        return velmora_acquire_samples_available(h, 0, &held) == VELMORA_ERR_OK && held >= 4096 &&
               SIM(fpsim_waiting_reads)() > 0;
    })) << "the clock never brought the channel its 4,096 samples";

    int gain = 0;
    ASSERT_EQ(velmora_chan_get_gain(h, 1, &gain), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_chan_set_gain(h, 1, gain == 0 ? 1 : 0), VELMORA_ERR_OK);
    EXPECT_EQ(dev.device->getAcquireError(0), VELMORA_ERR_OK);
    EXPECT_TRUE(dev.device->isAcquiring());

    // The stream goes on once the reader takes its samples.
    const Drained d = drain(h, 0, 3 * 4096);
    EXPECT_EQ(d.error, VELMORA_ERR_OK);
    EXPECT_EQ(d.gaps, 0);
    EXPECT_GE(d.values.size(), 3U * 4096U);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

} // namespace
} // namespace okacq_test
