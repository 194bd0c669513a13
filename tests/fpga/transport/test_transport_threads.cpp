// Register writes from several threads at once: each write's wire-in sequence or packet series
// reaches the module whole, each thread's writes arrive in its order, writes go on while an
// acquisition holds the device, and the FPGA version read refuses to wait for one.
#include "sim_device.h"

#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <map>
#include <thread>

using namespace OrvanecAPI;

namespace {

class TransportThreads : public ::testing::Test {
protected:
    void SetUp() override {
        resetSimulator();
        vmu::set_sleep_scale(0.0);
    }
};

constexpr int kThreads = 4;
constexpr int kRounds = 200;

// Holds the device's busy lock on its own thread, as a running acquisition does, until
// released.
class BusyHolder {
public:
    explicit BusyHolder(vmu::Mutex& busy)
        : thread([&busy, this] {
              const vmu::LockGuard lock(busy);
              held.set_value();
              release.get_future().wait();
          }) {
        held.get_future().wait();
    }
    ~BusyHolder() {
        release.set_value();
        thread.join();
    }
    BusyHolder(const BusyHolder&) = delete;
    BusyHolder& operator=(const BusyHolder&) = delete;

private:
    std::promise<void> held;
    std::promise<void> release;
    std::thread thread;
};

TEST_F(TransportThreads, OrvaneWireSequencesAreNeverInterleaved) {
    SimDevice sim(VELMORA_HW_MODEL_ORVANE, 1);
    // Thread t writes channel t at address t + 1 with values that name the thread and the round,
    // register writes on even rounds and I2C writes on odd ones: a write whose wires were
    // overwritten by another thread's before its trigger would arrive with a mixed triple.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sim, &start, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const int value = (t << 8) | round;
                if (round % 2 == 0) {
                    sim.hw().sendReg(t, t + 1, value, u"User");
                } else {
                    sim.hw().sendI2C(t, t + 1, value, u"User");
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto commands = sim.commands();
    ASSERT_EQ(commands.size(), static_cast<std::size_t>(kThreads * kRounds));
    std::map<int, int> nextRound;
    for (const auto& c : commands) {
        const int t = c.value >> 8;
        const int round = c.value & 0xFF;
        ASSERT_TRUE(t >= 0 && t < kThreads) << c.value;
        EXPECT_EQ(c.channel, 7 - t);
        EXPECT_EQ(c.address, t + 1);
        EXPECT_EQ(c.kind, round % 2 == 0 ? FPSIM_CMD_REGISTER : FPSIM_CMD_I2C);
        EXPECT_EQ(round, nextRound[t]++) << "thread " << t;
    }
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(TransportThreads, LorimelPacketSeriesStayWholeAmongOtherWrites) {
    SimDevice sim(VELMORA_HW_MODEL_LORIMEL, 1);
    sim.hw().registers.build();
    const auto modes = sim.hw().registers.hw_mode.at(0)->getChannelCache();
    for (int c = 0; c < 67; ++c) {
        modes->store(c, c % 2);
    }
    constexpr int kSeries = 40;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    // Two threads send all-channel I2C writes that go out as one packet per channel; two others
    // send single register writes in between.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&sim, &start, t] {
            start.arrive_and_wait();
            for (int s = 0; s < kSeries; ++s) {
                sim.hw().sendI2C(kAllChannels, 0x05, (t << 4) | s, u"User");
            }
        });
    }
    for (int t = 2; t < kThreads; ++t) {
        threads.emplace_back([&sim, &start, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                sim.hw().sendReg(t, 4, round, u"User");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto commands = sim.commands();
    ASSERT_EQ(commands.size(), static_cast<std::size_t>(2 * kSeries * 67 + 2 * kRounds));
    std::map<int, int> nextRound;
    std::size_t i = 0;
    int series = 0;
    while (i < commands.size()) {
        const auto& c = commands[i];
        if (c.kind == FPSIM_CMD_REGISTER) {
            EXPECT_EQ(c.value, nextRound[c.channel]++) << "channel " << c.channel;
            ++i;
            continue;
        }
        ASSERT_EQ(c.kind, FPSIM_CMD_I2C);
        ASSERT_LE(i + 67, commands.size());
        for (int ch = 0; ch < 67; ++ch) {
            const auto& p = commands[i + static_cast<std::size_t>(ch)];
            ASSERT_EQ(p.kind, FPSIM_CMD_I2C) << "series broken at channel " << ch;
            EXPECT_EQ(p.channel, ch);
            EXPECT_EQ(p.value, c.value);
            EXPECT_EQ(p.hw_mode, ch % 2);
        }
        i += 67;
        ++series;
    }
    EXPECT_EQ(series, 2 * kSeries);
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(TransportThreads, SettingsChangeWhileAnAcquisitionHoldsTheDevice) {
    SimDevice sim(VELMORA_HW_MODEL_CASTRA, 1);
    const BusyHolder acquisition(sim.hw().frontPanel->busyMutex());
    finishes([&] {
        sim.hw().sendReg(50, 3, 7, u"User");
        sim.hw().sendI2C(kAllChannels, 4, 9, u"User");
    });
    EXPECT_EQ(sim.packets(),
              (std::vector<Packet>{{0x07, 0x02, 0x83, 0x20}, {0x09, 0xFF, 0x04, 0x70}}));
}

TEST_F(TransportThreads, AHolderOfTheCommandLockWritesRegistersThroughTheLockedForm) {
    SimDevice sim(VELMORA_HW_MODEL_LORIMEL, 1);
    vmu::Mutex& command = sim.hw().frontPanel->commandMutex();
    {
        const vmu::LockGuard held(command);
        // The write itself must not take the lock again (it would wait for good here).
        finishes([&] {
            sim.hw().sendRegLocked(0, 4, 0x22);
            sim.hw().sendRegLocked(kAllChannels, 5, 0x81);
        });
    }
    EXPECT_EQ(sim.packets(),
              (std::vector<Packet>{{0x22, 0x00, 0x04, 0x20}, {0x81, 0x80, 0x05, 0x20}}));
}

TEST_F(TransportThreads, VersionReadRefusesWhileAnotherThreadHoldsTheDevice) {
    SimDevice sim(VELMORA_HW_MODEL_SKIV, 1, 0x00040101U);
    {
        const BusyHolder acquisition(sim.hw().frontPanel->busyMutex());
        std::string location;
        EXPECT_EQ(thrownCode([&] { (void)sim.hw().getHWVersion(); }, &location),
                  VELMORA_ERR_DEVICE_CONTENTION);
        EXPECT_EQ(location.rfind("src/hardware_opal_kelly/hardware_opal_kelly, ", 0), 0u)
            << location;
        EXPECT_NE(location.find(", getHWVersion, throwing from here"), std::string::npos)
            << location;
        EXPECT_TRUE(sim.calls().empty()) << "nothing was read";
    }
    EXPECT_EQ(sim.hw().getHWVersion(), 0x00040101);
}

} // namespace
