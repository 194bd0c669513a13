// The device wrapper's queue and worker on a simulated module: merging, order across threads,
// the worker's lifetime, and a module unplugged while transfers are under way.
#include "sim_control.h"

#include "frontpanel/frontpanel_debug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// An open, configured module behind a wrapper without logging; the simulator's call log starts
// empty.
class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        attach_test_module();
        device = std::make_unique<okCUsbFrontPanelDebug>("hw_log.txt", false);
        ASSERT_EQ(device->OpenBySerial(kSerial), 0);
        ASSERT_EQ(device->ConfigureFPGA(frontPanelLibraryFolder() + "/orvaneplus.bit"), 0);
        FPSIM(fpsim_clear_logs)(nullptr);
    }

    // The write calls the module received, in order, as (kind, ep, block size, length).
    static std::vector<std::vector<int>> writes() {
        std::vector<std::vector<int>> out;
        for (const auto& c : sim_calls()) {
            if (c.kind == FPSIM_CALL_WRITE_PIPE || c.kind == FPSIM_CALL_WRITE_BLOCK_PIPE) {
                out.push_back({c.kind, c.ep,
                               c.kind == FPSIM_CALL_WRITE_BLOCK_PIPE ? c.block_size : 0, c.length});
            }
        }
        return out;
    }

    std::unique_ptr<okCUsbFrontPanelDebug> device;
};

constexpr int P = FPSIM_CALL_WRITE_PIPE;
constexpr int B = FPSIM_CALL_WRITE_BLOCK_PIPE;

struct QueuedWrite {
    bool block;
    int ep;
    int blockSize;
    int length;
};

struct MergeCase {
    const char* name;
    std::vector<QueuedWrite> queued;
    std::vector<std::vector<int>> performed;
};

TEST_F(WrapperTest, ConsecutiveWritesToOneEndpointBecomeOneTransfer) {
    const std::vector<MergeCase> cases = {
        {"five command packets",
         {{true, 0x90, 2, 4},
          {true, 0x90, 2, 4},
          {true, 0x90, 2, 4},
          {true, 0x90, 2, 4},
          {true, 0x90, 2, 4}},
         {{B, 0x90, 2, 20}}},
        {"pipe and block pipe to one endpoint",
         {{false, 0x80, 0, 4}, {true, 0x80, 4, 4}},
         {{P, 0x80, 0, 4}, {B, 0x80, 4, 4}}},
        {"another endpoint between",
         {{true, 0x90, 2, 4}, {true, 0x80, 4, 4}, {true, 0x90, 2, 4}},
         {{B, 0x90, 2, 4}, {B, 0x80, 4, 4}, {B, 0x90, 2, 4}}},
        {"a second block size keeps the first",
         {{true, 0x90, 2, 4}, {true, 0x90, 4, 8}},
         {{B, 0x90, 2, 12}}},
    };
    // The read below waits for data that never comes until the case ends it; the time-out
    // only bounds a hang.
    FPSIM(fpsim_set_pipe_timeout_ms)(60000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FPSIM(fpsim_clear_logs)(nullptr);
        // A read that waits for data holds the transfer lock, so the worker cannot take the
        // writes before all of them are queued.
        std::atomic<bool> readReturned{false};
        std::thread reader([this, &readReturned] {
            unsigned char buffer[64];
            (void)device->ReadFromBlockPipeOut(0xA0, 2, 64, buffer);
            readReturned = true;
        });
        // The module's read waiting for data means the wrapper holds its transfer lock.
        while (FPSIM(fpsim_waiting_reads)() == 0 && !readReturned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(readReturned) << "the read did not wait, so nothing held the writes back";
        const std::vector<unsigned char> bytes(16, 0);
        for (const auto& w : c.queued) {
            const int result = w.block ? device->WriteToBlockPipeIn(w.ep, w.blockSize, w.length,
                                                                    bytes.data(), true)
                                       : device->WriteToPipeIn(w.ep, w.length, bytes.data(), true);
            EXPECT_EQ(result, w.length);
        }
        // The read ends as a timed-out transfer, and the worker takes the writes.
        FPSIM(fpsim_inject_fault)(kSerial, FPSIM_FAULT_TIMEOUT, 1);
        reader.join();
        (void)device->GetWireOutValue(0x20);
        EXPECT_EQ(writes(), c.performed);
    }
}

TEST_F(WrapperTest, ADirectOperationFollowsTheWritesQueuedBeforeItOnAnyThread) {
    // Each thread queues a write to its own endpoint, its length telling the round, then sets a
    // wire-in of its own to the round: the module must see every write before its wire-in.
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            const std::vector<unsigned char> bytes(2 * kRounds, 0);
            for (int round = 0; round < kRounds; ++round) {
                device->WriteToBlockPipeIn(0x80 + t, 2, 2 * (round + 1), bytes.data(), true);
                device->SetWireInValue(0x04 + t, static_cast<unsigned>(round), 0xFFFFFFFFU);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<int> lastWrite(kThreads, -1);
    std::vector<int> wires(kThreads, 0);
    for (const auto& c : sim_calls()) {
        if (c.kind == FPSIM_CALL_WRITE_BLOCK_PIPE) {
            const int t = c.ep - 0x80;
            ASSERT_TRUE(t >= 0 && t < kThreads);
            lastWrite[t] = c.length / 2 - 1;
        } else if (c.kind == FPSIM_CALL_SET_WIRE_IN) {
            const int t = c.ep - 0x04;
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_EQ(lastWrite[t], static_cast<int>(c.value))
                << "thread " << t << " set its wire-in before its write reached the module";
            ++wires[t];
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wires[t], kRounds);
        EXPECT_EQ(lastWrite[t], kRounds - 1);
    }

    // Handed from one thread to another: the write queued by the first comes before the read
    // made by the second once the first has let it go.
    FPSIM(fpsim_clear_logs)(nullptr);
    for (int round = 0; round < 50; ++round) {
        const unsigned char bytes[4] = {};
        std::thread writer([this, &bytes] { device->WriteToBlockPipeIn(0x90, 2, 4, bytes, true); });
        writer.join();
        std::thread reader([this] { (void)device->GetWireOutValue(0x20); });
        reader.join();
    }
    int pending = 0;
    for (const auto& c : sim_calls()) {
        if (c.kind == FPSIM_CALL_WRITE_BLOCK_PIPE) {
            ++pending;
        } else if (c.kind == FPSIM_CALL_GET_WIRE_OUT) {
            EXPECT_EQ(pending, 1);
            pending = 0;
        }
    }
}

TEST_F(WrapperTest, DestroyingTheWrapperPerformsTheWritesStillQueued) {
    const unsigned char bytes[4] = {};
    for (int i = 0; i < 100; ++i) {
        device->WriteToBlockPipeIn(i % 2 == 0 ? 0x80 : 0x81, 4, 4, bytes, true);
    }
    device.reset();
    const auto performed = writes();
    ASSERT_EQ(performed.size(), 100U);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(performed[static_cast<std::size_t>(i)][1], i % 2 == 0 ? 0x80 : 0x81);
    }
    EXPECT_EQ(FPSIM(fpsim_is_open)(kSerial), 0);

    // Made and destroyed at once, with and without writes pending: no worker is left behind
    // (the sanitizers see any that touches a destroyed wrapper).
    for (int i = 0; i < 200; ++i) {
        okCUsbFrontPanelDebug brief("hw_log.txt", false);
        if (i % 2 == 0) {
            brief.WriteToPipeIn(0x80, 4, bytes, true);
        }
    }
}

TEST_F(WrapperTest, AWriterThatNeverPausesDoesNotHoldDirectOperationsBack) {
    // The writer never leaves the queue quiet for the quiet interval, at a pace the module keeps
    // up with; the direct operations must still get their turn.
    std::atomic<bool> done{false};
    std::thread writer([this, &done] {
        const unsigned char bytes[4] = {};
        while (!done.load()) {
            device->WriteToBlockPipeIn(0x90, 2, 4, bytes, true);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    finishes([this] {
        for (int i = 0; i < 5; ++i) {
            (void)device->GetWireOutValue(0x20);
        }
    });
    done.store(true);
    writer.join();
}

// The serial query (also the check that the module is still there) goes to the library under
// the transfer lock, as every transfer does: it waits for a read in progress instead of meeting
// it on the device.
TEST_F(WrapperTest, TheSerialQueryWaitsForATransferInProgress) {
    // No acquisition runs, so the read waits for data until it times out.
    FPSIM(fpsim_set_pipe_timeout_ms)(2000);
    std::thread reader([this] {
        unsigned char buffer[1024];
        (void)device->ReadFromBlockPipeOut(0xA0, 1024, 1024, buffer);
    });
    while (FPSIM(fpsim_waiting_reads)() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(finishes([this] { return device->GetSerialNumber(); }), kSerial);
    reader.join();
    // The module logs a read when it ends: the query came after it.
    std::vector<int> order;
    for (const auto& c : sim_calls()) {
        if (c.kind == FPSIM_CALL_READ_BLOCK_PIPE || c.kind == FPSIM_CALL_GET_SERIAL) {
            order.push_back(c.kind);
        }
    }
    EXPECT_EQ(order, (std::vector<int>{FPSIM_CALL_READ_BLOCK_PIPE, FPSIM_CALL_GET_SERIAL}));
}

TEST_F(WrapperTest, AModuleUnpluggedMidTransferGivesAnErrorNotAHang) {
    // No acquisition runs, so the read waits for data until the module goes.
    FPSIM(fpsim_set_pipe_timeout_ms)(5000);
    auto read = std::async(std::launch::async, [this] {
        unsigned char buffer[1024];
        return device->ReadFromBlockPipeOut(0xA0, 1024, 1024, buffer);
    });
    // The read is waiting in the module when the module goes.
    bool waiting = false;
    while (!(waiting = FPSIM(fpsim_waiting_reads)() != 0) &&
           read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting) << "the read returned before it waited, so the unplug met no transfer";
    ASSERT_EQ(FPSIM(fpsim_unplug)(kSerial), FPSIM_OK);
    const int result = finishes([&read] { return read.get(); });
    EXPECT_LT(result, 0);

    // Later transfers: a queued write still reports its length; the next direct operation
    // returns the module's error at once, after the worker has dealt with the write.
    const unsigned char bytes[4] = {};
    EXPECT_EQ(device->WriteToBlockPipeIn(0x90, 2, 4, bytes, true), 4);
    EXPECT_EQ(finishes([this] { return device->ActivateTriggerIn(0x40, 0); }), FPSIM_E_UNPLUGGED);
    unsigned char buffer[16];
    EXPECT_EQ(finishes([this, &buffer] { return device->ReadFromPipeOut(0xA0, 16, buffer); }),
              FPSIM_E_UNPLUGGED);
    finishes([this] { device.reset(); });
}

// Confirming waits until the writes queued so far have been performed, and tells whether a
// transfer since the mark failed on a module that no longer answers. A transfer the module
// refuses while it answers is the caller's own fault and is not reported as a module gone; a
// thread that sent nothing has nothing to confirm.
TEST_F(WrapperTest, ConfirmingTellsWhetherTransfersReachedAModuleThatAnswers) {
    const unsigned char bytes[4] = {};
    FrontPanelTransferMark mark = device->transferMark();
    EXPECT_EQ(device->WriteToBlockPipeIn(0x90, 2, 4, bytes, true), 4);
    EXPECT_EQ(device->WriteToPipeIn(0x70, 4, bytes, true), 4); // no pipe-in: refused
    EXPECT_EQ(device->WriteToBlockPipeIn(0x80, 4, 4, bytes, true), 4);
    EXPECT_TRUE(device->confirmTransfers(mark));
    // Performed by then, though nothing else waited for the queue.
    EXPECT_EQ(writes(),
              (std::vector<std::vector<int>>{{B, 0x90, 2, 4}, {P, 0x70, 0, 4}, {B, 0x80, 4, 4}}));

    ASSERT_EQ(FPSIM(fpsim_unplug)(kSerial), FPSIM_OK);
    mark = device->transferMark();
    EXPECT_TRUE(device->confirmTransfers(mark)) << "nothing was transferred since the mark";

    struct Transfer {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Transfer> transfers = {
        {"queued block-pipe write", [&] { device->WriteToBlockPipeIn(0x90, 2, 4, bytes, true); }},
        {"queued pipe write", [&] { device->WriteToPipeIn(0x80, 4, bytes, true); }},
        {"unqueued block-pipe write",
         [&] { device->WriteToBlockPipeIn(0x90, 2, 4, bytes, false); }},
        {"unqueued pipe write", [&] { device->WriteToPipeIn(0x80, 4, bytes, false); }},
        {"wire-in value", [&] { device->SetWireInValue(0x01, 1, 0xFFFF); }},
        {"trigger-in", [&] { device->ActivateTriggerIn(0x40, 0); }},
    };
    for (const Transfer& t : transfers) {
        SCOPED_TRACE(t.what);
        mark = device->transferMark();
        t.make();
        EXPECT_FALSE(device->confirmTransfers(mark));
    }

    // Another thread's failed transfer is not this thread's to answer for; confirming every
    // thread's transfers finds it.
    mark = device->transferMark();
    std::thread([&] { device->WriteToBlockPipeIn(0x90, 2, 4, bytes, true); }).join();
    EXPECT_TRUE(device->confirmTransfers(mark));
    EXPECT_FALSE(device->confirmEveryTransfer(mark));
}

} // namespace
