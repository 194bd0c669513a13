// Commands sent while a module streams: they reach it without waiting for the acquisition
// thread's read block to fill, and the stream goes on without a lost or reordered sample. The
// module's clock is moved by the test, by less than a read block's time, so a command that
// waited for the block in progress could not arrive in time. Commands of both kinds are sent: a
// channel setting, which goes as queued writes, and a holding level, whose wire-ins and triggers
// are transfers of their own.
#include "fpga_acquisition_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace fpga_acquisition_test {
namespace {

using StreamingCommands = SimFixture;

struct StreamingCase {
    const char* serial;
    const char* model;
};

// Time a command may take to arrive, by the wall clock: only a command stuck behind a read
// that cannot end reaches it.
constexpr auto kHang = std::chrono::seconds(60);

// Streams from the device's module on the simulator's manual clock and, while the stream's read
// block is in progress, calls `send` from a thread of its own; `arrived` tells whether the module
// has the command. The call returns once the module has the command, which goes between two
// pieces of the stream's read: the clock must move for the piece in progress to end. The clock
// moves a few rows at a time, each step giving the call a while to finish, up to nine tenths of
// a read block (1,024 rows): the block in progress cannot end, so a command that waited for it
// fails here. (The steps keep the stream's read from waiting for rows that never come, whenever
// the call gets going.) Then the stream goes on: two blocks in all, then the stop; every sample
// of the first channel arrives in order.
void sendWhileStreaming(OpenDevice& dev, const std::function<VELMORA_ERRNUM()>& send,
                        const std::function<bool()>& arrived) {
    const int h = dev.h;
    const std::string serial = dev.serial;
    const double period = dev.device->hwProps.sample_period_min;
    const auto rows = [period](double n) { return static_cast<long long>(n * period * 1e9); };

    SIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
    // A read waits for its data until the test moves the clock, never until it times out.
    SIM(fpsim_set_pipe_timeout_ms)(120000);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([] { return SIM(fpsim_waiting_reads)() > 0; }));
    SIM(fpsim_clear_logs)(serial.c_str());

    auto call = std::async(std::launch::async, send);
    const int steps = 9 * 1024 / 10 / 32;
    bool done = false;
    for (int i = 0; i < steps && !done; ++i) {
        SIM(fpsim_clock_advance_ns)(rows(32));
        done = call.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    }
    EXPECT_TRUE(done) << "the command waited for the read block in progress";
    // A command that waited gets through as the blocks end; the case goes on from there.
    for (int block = 0; block < 64 && !done; ++block) {
        SIM(fpsim_clock_advance_ns)(rows(1024));
        done = call.wait_for(std::chrono::milliseconds(250)) == std::future_status::ready;
    }
    ASSERT_EQ(call.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(call.get(), VELMORA_ERR_OK);
    EXPECT_TRUE(eventually(arrived, kHang)) << "the module never got the command";
    EXPECT_EQ(describe(violations(serial)), "");

    SIM(fpsim_clock_advance_ns)(rows(2.0 * 1024));
    ASSERT_TRUE(eventually(
        [&] { return acquisitionInfo(serial).samples_sent >= static_cast<long long>(2048); },
        kHang));
    // The stop is seen when the read block in progress has ended: the clock moves on by a
    // block, and by another when the stop came after that block had begun.
    auto stop = std::async(std::launch::async, [h] { return velmora_acquire_stop(h); });
    for (int block = 0; block < 4; ++block) {
        SIM(fpsim_clock_advance_ns)(rows(1024));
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

const std::vector<StreamingCase>& streamingCases() {
    static const std::vector<StreamingCase> cases = {
        {"SIMCASTRA2", "Castra, 384 channels, command packets"},
        {"SIMORVPLUS", "Orvane Plus, command packets"},
    };
    return cases;
}

// A gain change goes to the module as queued writes, which the stream's reads let go first.
TEST_F(StreamingCommands, AGainChangeReachesTheModuleBeforeTheReadBlockFills) {
    for (const auto& c : streamingCases()) {
        SCOPED_TRACE(c.model);
        OpenDevice dev;
        ASSERT_TRUE(dev.open(c.serial));
        const int h = dev.h;
        const int channels = dev.device->hwProps.nchans;
        ASSERT_GT(dev.device->hwProps.ngains, 1);
        // The last channel's gain; the first channel's samples are checked afterwards.
        int gain = 0;
        ASSERT_EQ(velmora_chan_get_gain(h, channels - 1, &gain), VELMORA_ERR_OK);
        const std::string serial = c.serial;
        sendWhileStreaming(
            dev,
            [h, channels, gain] {
                return velmora_chan_set_gain(h, channels - 1, gain == 0 ? 1 : 0);
            },
            [&serial] {
                for (const auto& command : commands(serial)) {
                    if (command.kind == FPSIM_CMD_REGISTER) {
                        return true;
                    }
                }
                return false;
            });
    }
}

// A holding level goes to the module as wire-ins and triggers, each a transfer of its own that
// takes the transfer lock between two pieces of the stream's read, without the queue.
TEST_F(StreamingCommands, AHoldingLevelReachesTheModuleBeforeTheReadBlockFills) {
    for (const auto& c : streamingCases()) {
        SCOPED_TRACE(c.model);
        OpenDevice dev;
        ASSERT_TRUE(dev.open(c.serial));
        const int h = dev.h;
        const std::string serial = c.serial;
        const int slot = stimulusSlot(dev.device->identity.model, 0);
        const auto held = [&serial, slot] {
            int code = -1;
            EXPECT_EQ(SIM(fpsim_hold_get)(serial.c_str(), slot, &code), FPSIM_OK);
            return code;
        };
        const int before = held();
        const double level = dev.device->hwProps.stimulus_value_max / 2;
        sendWhileStreaming(
            dev, [h, level] { return velmora_stimulus_set_hold(h, level, 0); },
            [&held, before] { return held() != before; });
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
} // namespace fpga_acquisition_test
