// Commands sent while a module streams: they reach it without waiting for the acquisition
// thread's read block to fill, and the stream goes on without a lost or reordered sample. The
// module's clock is moved by the test, by less than a read block's time, so a command that
// waited for the block in progress could not arrive in time. Commands of both kinds are sent: a
// channel setting, which goes as queued writes, and a holding level, whose wire-ins and triggers
// are transfers of their own.
#include "fpga_acquisition_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace fpga_acquisition_test {
namespace {

using OrvanecAPI::AcquireThread_OpalKelly;
using StreamingCommands = SimFixture;

struct StreamingCase {
    const char* serial;
    const char* model;
};

// Time a command may take to arrive, by the wall clock: only a command stuck behind a read
// that cannot end reaches it.
constexpr auto kHang = std::chrono::seconds(60);

// Stops the run of handle h on the manual clock. The stop is seen when the read block in
// progress has ended: the clock moves on by a block (`blockNs`), and by another when the stop
// came after that block had begun.
void stopOnTheManualClock(int h, long long blockNs) {
    auto stop = std::async(std::launch::async, [h] { return velmora_acquire_stop(h); });
    for (int block = 0; block < 4; ++block) {
        SIM(fpsim_clock_advance_ns)(blockNs);
        if (stop.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
            break;
        }
    }
    ASSERT_EQ(stop.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(stop.get(), VELMORA_ERR_OK);
}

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
    ASSERT_NO_FATAL_FAILURE(stopOnTheManualClock(h, rows(1024)));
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

// Where the module's stream stands on the manual clock, worked out as the simulator lays out its
// data: the clock time from which the module has sent `bytes` bytes of its stream, and the
// length of the stream's next read after `sent` bytes (pieces of a read block, see
// AcquireThread_OpalKelly::pieceBytes).
struct ManualStream {
    long long startNs = 0;
    fpsim_acquisition_info info{};
    std::size_t piece = 0;
    std::size_t readBlock = 0;

    long long bytesForRows(long long rows) const {
        const long long rowBytes = 2LL * info.channels;
        const long long frame = info.header_bytes + info.samples_per_frame * rowBytes;
        const long long whole = rows / info.samples_per_frame;
        const long long rest = rows % info.samples_per_frame;
        return whole * frame + (rest > 0 ? info.header_bytes + rest * rowBytes : 0);
    }
    long long clockFor(long long bytes) const {
        long long rows = 0;
        while (bytesForRows(rows) < bytes) {
            ++rows;
        }
        return startNs + static_cast<long long>(
                             std::ceil(static_cast<double>(rows) * info.sample_period * 1e9));
    }
    long long nextRead(long long sent) const {
        const auto inBlock = static_cast<std::size_t>(sent) % readBlock;
        return static_cast<long long>(std::min(piece, readBlock - inBlock));
    }
};

bool isCommandCall(int kind) {
    return kind == FPSIM_CALL_SET_WIRE_IN || kind == FPSIM_CALL_UPDATE_WIRE_INS ||
           kind == FPSIM_CALL_TRIGGER_IN;
}

// A holding level is a run of transfers, each taking the transfer lock on its own: the DAC
// words, then the level's wire-in and trigger. Whenever a piece of the stream's read ends while
// one of them waits for the lock, that one goes before the stream reads its next piece, however
// late the command's thread runs. The clock moves only while the stream's read waits for it and
// a transfer of the command waits for the lock, and then by just enough for that read to end;
// the module's call log then holds a transfer of the command before the stream's next read.
TEST_F(StreamingCommands, ATransferOfAHoldingLevelThatWaitsGoesBeforeTheNextPieceOfTheStream) {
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
        okCUsbFrontPanelDebug& fp = *dev.device->frontPanel;

        SIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
        SIM(fpsim_set_pipe_timeout_ms)(120000);
        ManualStream stream;
        stream.startNs = SIM(fpsim_clock_now_ns)();
        ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
        ASSERT_TRUE(eventually([] { return SIM(fpsim_waiting_reads)() > 0; }));
        SIM(fpsim_clear_logs)(serial.c_str());
        stream.info = acquisitionInfo(serial);
        ASSERT_GT(stream.info.channels, 0);
        const auto rowBytes = static_cast<std::size_t>(2 * stream.info.channels);
        stream.piece = AcquireThread_OpalKelly::pieceBytes(rowBytes, stream.info.sample_period);
        stream.readBlock = rowBytes * AcquireThread_OpalKelly::kReadBlockRows;

        const auto callKind = [&serial](int index) {
            fpsim_call call{};
            return SIM(fpsim_call_get)(serial.c_str(), index, &call) == FPSIM_OK ? call.kind : 0;
        };
        // A command's call logged from index `from` on, before the stream's next read.
        const auto commandCallFrom = [&](int from) {
            const int count = SIM(fpsim_call_count)(serial.c_str());
            for (int i = from; i < count; ++i) {
                const int kind = callKind(i);
                if (kind == FPSIM_CALL_READ_BLOCK_PIPE) {
                    return false;
                }
                if (isCommandCall(kind)) {
                    return true;
                }
            }
            return false;
        };
        const auto commandWaitsOnRead = [&fp] {
            return SIM(fpsim_waiting_reads)() > 0 && fp.transfersPending();
        };

        const double level = dev.device->hwProps.stimulus_value_max / 2;
        auto call = std::async(std::launch::async,
                               [h, level] { return velmora_stimulus_set_hold(h, level, 0); });
        // Should the case end early, the data flows freely, so that the command still ends
        // before its future goes.
        struct Unpace {
            ~Unpace() { SIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0); }
        } unpace;
        int pieces = 0;
        int readFirst = 0;
        std::string firstCalls; // the kinds of call from the first such read on
        for (; pieces < 256; ++pieces) {
            ASSERT_TRUE(
                eventually([&] { return held() != before || commandWaitsOnRead(); }, kHang));
            if (held() != before) {
                break;
            }
            const int read = SIM(fpsim_call_count)(serial.c_str());
            const long long sent = acquisitionInfo(serial).bytes_sent;
            const long long until = stream.clockFor(sent + stream.nextRead(sent));
            SIM(fpsim_clock_advance_ns)(until - SIM(fpsim_clock_now_ns)());
            ASSERT_TRUE(
                eventually([&] { return SIM(fpsim_call_count)(serial.c_str()) > read; }, kHang))
                << "the read of the piece never ended";
            ASSERT_EQ(callKind(read), FPSIM_CALL_READ_BLOCK_PIPE);
            // The stream reads on with the command waiting, or the command gets its turn.
            ASSERT_TRUE(eventually(
                [&] {
                    return held() != before || commandCallFrom(read + 1) || commandWaitsOnRead();
                },
                kHang));
            if (!commandCallFrom(read + 1) && readFirst++ == 0) {
                for (int i = read; i < SIM(fpsim_call_count)(serial.c_str()); ++i) {
                    firstCalls += " " + std::to_string(callKind(i));
                }
            }
        }
        EXPECT_GT(pieces, 0) << "the command never waited for the stream";
        EXPECT_EQ(readFirst, 0) << "pieces read before a transfer of the command that waited "
                                   "when the piece before ended, of "
                                << pieces << " pieces read while it was under way; the first "
                                << "such read and the calls after it (FPSIM_CALL_*):" << firstCalls;
        EXPECT_NE(held(), before) << "the module never got the holding level";
        ASSERT_EQ(call.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(call.get(), VELMORA_ERR_OK);
        EXPECT_EQ(describe(violations(serial)), "");

        ASSERT_NO_FATAL_FAILURE(stopOnTheManualClock(
            h, static_cast<long long>(std::ceil(1024 * stream.info.sample_period * 1e9))));
        const Drained d = drain(h, 0);
        EXPECT_EQ(d.error, VELMORA_ERR_OK);
        EXPECT_EQ(d.gaps, 0);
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
