// The system monitor on every model of the simulator's default set: the records of a run
// against the rails the simulated module reports, the multiplexer's selects, a rail out of
// range, the refusals, and a device held by another thread.
#include "fpga_monitor_support.h"

#include "vmu/vmu.h"

#include <chrono>
#include <cmath>
#include <future>
#include <string>

namespace fpga_monitor_test {
namespace {

using namespace OrvanecAPI;

class Monitor : public MonitorFixture {};

// The monitor's quantisation: one step of the 15 V range, three times over on the Lorimel.
constexpr double kTolerance = 0.002;

bool isSlotModel(VELMORA_HW_MODEL m) {
    return m == VELMORA_HW_MODEL_SKIV || m == VELMORA_HW_MODEL_DELVAR ||
           m == VELMORA_HW_MODEL_CASTRA || m == VELMORA_HW_MODEL_KELVO;
}

struct Counts {
    int results = -1;
    int perController = -1;
    int perSlot = -1;
};

Counts run(HardwareOpalKelly& device) {
    Counts c;
    device.SystemMonitorRun(&c.results, &c.perController, &c.perSlot);
    return c;
}

velmora_system_monitor_result get(HardwareOpalKelly& device, int index) {
    velmora_system_monitor_result r{};
    device.SystemMonitorGet(index, &r);
    return r;
}

// Checks every field of a record against what the tables and the simulator's rail say, the
// value against `volts` (the rail's reading after the monitor's corrections).
void expectRecord(const velmora_system_monitor_result& r, const ExpectedRecord& e, double volts) {
    SCOPED_TRACE(vmu::narrow(e.label) + " board " + std::to_string(e.board));
    EXPECT_EQ(std::u16string(r.label), e.label);
    EXPECT_EQ(std::u16string(r.units), e.units);
    EXPECT_EQ(r.board_index, e.board);
    EXPECT_EQ(r.board_result_index, e.index);
    EXPECT_NEAR(r.value, volts, kTolerance);
    EXPECT_EQ(r.value_expected, e.expected);
    EXPECT_EQ(r.value_expected_min, e.min);
    EXPECT_EQ(r.value_expected_max, e.max);
}

// The selects a run sends, in order, and where it leaves the multiplexer.
std::vector<int> runSelects(VELMORA_HW_MODEL model) {
    std::vector<int> s;
    if (isSlotModel(model)) {
        for (int slot = 0; slot < 8; ++slot) {
            for (int k = 0; k < 5; ++k) {
                s.push_back((slot << 4) | k);
            }
        }
        for (int k = 5; k < 16; ++k) {
            s.push_back(k);
        }
        if (model == VELMORA_HW_MODEL_SKIV || model == VELMORA_HW_MODEL_DELVAR) {
            s.push_back(0x0E); // parked
        }
    } else if (model == VELMORA_HW_MODEL_LORIMEL) {
        for (int i = 0; i < 16; ++i) {
            s.push_back(0x80 | i);
        }
        s.push_back(0x02); // the sweep's own park
        s.push_back(0x02); // the park after every use
    }
    return s;
}

class MonitorEveryModel : public MonitorFixture, public ::testing::WithParamInterface<Module> {};

TEST_P(MonitorEveryModel, ARunDescribesEveryRailAsTheModuleReportsIt) {
    const Module& m = GetParam();
    HardwareOpalKelly& device = open(m);
    const std::vector<ExpectedRecord> expected = expectedRecords(m);

    const Counts c = run(device);
    EXPECT_EQ(c.results, static_cast<int>(expected.size()));
    if (isSlotModel(m.model)) {
        EXPECT_EQ(c.perController, 11);
        EXPECT_EQ(c.perSlot, 5);
        EXPECT_EQ(c.results, 11 + 5 * static_cast<int>(m.slots.size()));
    } else {
        EXPECT_EQ(c.perController, c.results);
        EXPECT_EQ(c.perSlot, 0);
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expectRecord(get(device, static_cast<int>(i)), expected[i], expected[i].nominal);
    }
    // Nothing beyond the run's records, nothing before them.
    for (int index : {c.results, -1}) {
        velmora_system_monitor_result untouched{};
        untouched.board_index = 77;
        EXPECT_EQ(codeOf([&] { device.SystemMonitorGet(index, &untouched); }),
                  VELMORA_ERR_INVALID_CHOICE)
            << index;
        EXPECT_EQ(untouched.board_index, 77);
    }

    settle(device);
    EXPECT_EQ(monitorSelects(m.serial, m.model), runSelects(m.model));
    EXPECT_EQ(SIM(fpsim_violation_count)(m.serial), 0);

    // No device describes a dynamic monitor.
    velmora_system_monitor_result info{};
    info.board_index = 5;
    EXPECT_EQ(codeOf([&] { device.SystemMonitorDynamicEnumerateGet(0, &info); }),
              VELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(info.board_index, 5);
}

// One rail pushed outside its limits reads there; every other record stays at its rail.
TEST_P(MonitorEveryModel, ARailOutOfRangeReadsOutsideItsLimits) {
    const Module& m = GetParam();
    const std::vector<ExpectedRecord> expected = expectedRecords(m);
    if (expected.empty()) {
        HardwareOpalKelly& device = open(m);
        const Counts c = run(device);
        EXPECT_EQ(c.results, 0);
        EXPECT_EQ(c.perController, 0);
        EXPECT_EQ(c.perSlot, 0);
        EXPECT_EQ(codeOf([&] { get(device, 0); }), VELMORA_ERR_INVALID_CHOICE);
        EXPECT_TRUE(commands(m.serial).empty());
        return;
    }
    // The main board's +5 V rail of every model with a monitor.
    std::size_t low = expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].board == 0 && expected[i].expected == 5) {
            low = i;
        }
    }
    ASSERT_LT(low, expected.size());
    HardwareOpalKelly& device = open(m);
    ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, expected[low].railBoard, expected[low].railInput, 4.2),
              FPSIM_OK);
    const Counts c = run(device);
    ASSERT_EQ(c.results, static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const velmora_system_monitor_result r = get(device, static_cast<int>(i));
        expectRecord(r, expected[i], i == low ? 4.2 : expected[i].nominal);
    }
    EXPECT_LT(get(device, static_cast<int>(low)).value, expected[low].min);
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, MonitorEveryModel, ::testing::ValuesIn(defaultModules()),
                         [](const auto& p) { return std::string(p.param.serial); });

// The slot models subtract each board's ground (three times over in the 15 V range) and report
// the ground itself as read; the ends of the converter's range read exactly.
TEST_F(Monitor, GroundsAreSubtractedAndTheRangeEndsReadExactly) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_SKIV);
    HardwareOpalKelly& device = open(m);
    const auto rail = [&](int board, int input, double volts) {
        ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, board, input, volts), FPSIM_OK);
    };
    rail(0, 15, 0.02);  // main-board ground
    rail(3, 4, -0.04);  // ground of the board in slot 2
    rail(0, 13, -10.0); // -5VA below the converter's range: word 0x0000
    rail(0, 5, 20.0);   // +12VA_MON above the 15 V range: word 0xFFFF
    const Counts c = run(device);
    ASSERT_EQ(c.results, 51);
    const double g = get(device, 10).value;
    EXPECT_NEAR(g, 0.02, kTolerance);                                    // AGND, as read
    EXPECT_NEAR(get(device, 1).value, -12.0 - 3 * g, 1e-9 + kTolerance); // -12VA_MON
    EXPECT_DOUBLE_EQ(get(device, 0).value, 15.0 - 3 * g);                // 0xFFFF in the 15 V range
    EXPECT_DOUBLE_EQ(get(device, 8).value, -32768.0 * 5.0 / 32767.0 - g); // 0x0000
    EXPECT_NEAR(get(device, 7).value, 5.0 - g, kTolerance);               // +5VA
    // Slot 2 is the third board: records 21 to 25.
    const double gs = get(device, 25).value;
    EXPECT_NEAR(gs, -0.04, kTolerance);
    EXPECT_EQ(get(device, 21).board_index, 3);
    EXPECT_NEAR(get(device, 21).value, 5.0 - gs, kTolerance);
    EXPECT_NEAR(get(device, 23).value, -5.0 - gs, kTolerance);
    // The other boards keep their own (nominal) ground.
    EXPECT_NEAR(get(device, 16).value, 5.0, kTolerance);
}

// The records follow the slot list; the sweep reads all eight slots whatever it holds. A slot
// id beyond the eight has no monitor words and gets no records.
TEST_F(Monitor, TheSlotListDecidesWhichBoardsAreReported) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_SKIV);
    HardwareOpalKelly& device = open(m);
    struct Case {
        std::vector<int> slots;
        int results;
        std::vector<int> boards; // board_index of each channel-board group
    };
    const Case cases[] = {
        {{0, 3}, 21, {1, 4}},
        {{}, 11, {}},
        {{5, 9}, 16, {6}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.slots));
        device.slotIds = k.slots;
        clearLogs(device, m.serial);
        const Counts c = run(device);
        EXPECT_EQ(c.results, k.results);
        EXPECT_EQ(c.perController, 11);
        EXPECT_EQ(c.perSlot, 5);
        for (std::size_t b = 0; b < k.boards.size(); ++b) {
            for (int i = 0; i < 5; ++i) {
                const auto r = get(device, 11 + 5 * static_cast<int>(b) + i);
                EXPECT_EQ(r.board_index, k.boards[b]);
                EXPECT_EQ(r.board_result_index, i);
            }
        }
        settle(device);
        EXPECT_EQ(monitorSelects(m.serial, m.model).size(), 52u);
    }
}

// A null count pointer: 8 with its location line, the other counts and the records untouched.
// SystemMonitorGet checks the index before the pointer.
TEST_F(Monitor, NullPointersAreRefusedBeforeAnythingIsTouched) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_KELVO);
    HardwareOpalKelly& device = open(m);
    ASSERT_EQ(run(device).results, 21);
    clearLogs(device, m.serial);
    vmu::set_trace_stream(&where_);
    int a = 7;
    int b = 8;
    EXPECT_EQ(codeOf([&] { device.SystemMonitorRun(&a, nullptr, &b); }),
              VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 8);
    EXPECT_EQ(where_.str(), locationText(kMonitorUnit, 47, "SystemMonitorRun"));
    EXPECT_TRUE(commands(m.serial).empty());
    EXPECT_EQ(std::u16string(get(device, 20).label), u"AGND");

    EXPECT_EQ(codeOf([&] { device.SystemMonitorGet(3, nullptr); }),
              VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(codeOf([&] { device.SystemMonitorGet(21, nullptr); }), VELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(codeOf([&] { device.SystemMonitorGet(-1, nullptr); }), VELMORA_ERR_INVALID_CHOICE);
}

// While an acquisition (or another command sequence) holds the device, a run fails at once with
// 12 and its location line, the counts read 0, nothing is sent and the previous records stay.
TEST_F(Monitor, AHeldDeviceRefusesARunAndKeepsThePreviousRecords) {
    for (VELMORA_HW_MODEL model :
         {VELMORA_HW_MODEL_SKIV, VELMORA_HW_MODEL_LORIMEL, VELMORA_HW_MODEL_ORVANE_PLUS}) {
        const Module& m = moduleOf(model);
        SCOPED_TRACE(m.serial);
        HardwareOpalKelly& device = open(m);
        const Counts first = run(device);
        ASSERT_GT(first.results, 0);
        const velmora_system_monitor_result before = get(device, first.results - 1);
        ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, 0, 12, 1.0), FPSIM_OK);
        for (bool busy : {true, false}) {
            SCOPED_TRACE(busy ? "busy lock" : "command lock");
            clearLogs(device, m.serial);
            where_.str("");
            vmu::set_trace_stream(&where_);
            Counts c{9, 9, 9};
            {
                LockHolder holder(busy ? device.frontPanel->busyMutex()
                                       : device.frontPanel->commandMutex());
                EXPECT_EQ(codeOf([&] {
                              device.SystemMonitorRun(&c.results, &c.perController, &c.perSlot);
                          }),
                          VELMORA_ERR_DEVICE_CONTENTION);
            }
            vmu::set_trace_stream(nullptr);
            EXPECT_EQ(c.results, 0);
            EXPECT_EQ(c.perController, 0);
            EXPECT_EQ(c.perSlot, 0);
            EXPECT_EQ(where_.str(), locationText(kMonitorUnit, 58, "SystemMonitorRun"));
            settle(device);
            EXPECT_TRUE(commands(m.serial).empty());
            const velmora_system_monitor_result after = get(device, first.results - 1);
            EXPECT_EQ(std::u16string(after.label), std::u16string(before.label));
            EXPECT_EQ(after.value, before.value);
            EXPECT_EQ(codeOf([&] { get(device, first.results); }), VELMORA_ERR_INVALID_CHOICE);
        }
        // Released: the next run measures again (and sees the changed rail).
        EXPECT_EQ(run(device).results, first.results);
    }
}

// The Lorimel steps its multiplexer through every input whatever the index; other models refuse
// with 1; a held device with 12 at the lock's own location line; nothing is sent on a refusal.
TEST_F(Monitor, DynamicSetStepsTheLorimelThroughItsInputs) {
    std::vector<int> all;
    for (int i = 0; i < 16; ++i) {
        all.push_back(0x80 | i);
    }
    for (const Module& m : defaultModules()) {
        SCOPED_TRACE(m.serial);
        HardwareOpalKelly& device = open(m);
        if (m.model != VELMORA_HW_MODEL_LORIMEL) {
            EXPECT_EQ(codeOf([&] { device.SystemMonitorDynamicSet(0); }),
                      VELMORA_ERR_NOT_IMPLEMENTED);
            settle(device);
            EXPECT_TRUE(commands(m.serial).empty());
            // Both locks were given back.
            EXPECT_EQ(run(device).results, static_cast<int>(expectedRecords(m).size()));
            continue;
        }
        for (int index : {0, 7, -3}) {
            clearLogs(device, m.serial);
            EXPECT_EQ(codeOf([&] { device.SystemMonitorDynamicSet(index); }), VELMORA_ERR_OK);
            settle(device);
            EXPECT_EQ(monitorSelects(m.serial, m.model), all) << index;
        }
        for (bool busy : {true, false}) {
            clearLogs(device, m.serial);
            where_.str("");
            vmu::set_trace_stream(&where_);
            {
                LockHolder holder(busy ? device.frontPanel->busyMutex()
                                       : device.frontPanel->commandMutex());
                EXPECT_EQ(codeOf([&] { device.SystemMonitorDynamicSet(1); }),
                          VELMORA_ERR_DEVICE_CONTENTION);
            }
            vmu::set_trace_stream(nullptr);
            EXPECT_EQ(where_.str(),
                      locationText(kMonitorUnit, busy ? 386 : 366, "SystemMonitorDynamicSet"));
            settle(device);
            EXPECT_TRUE(commands(m.serial).empty());
        }
    }
}

// An Orvane Plus capture that does not arrive is no reading: the run fails with 13 and the
// records of the previous run stay.
TEST_F(Monitor, AFailedCaptureFailsTheRunAndKeepsThePreviousRecords) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_ORVANE_PLUS);
    HardwareOpalKelly& device = open(m);
    ASSERT_EQ(run(device).results, 13);
    ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, 0, 11, 4.0), FPSIM_OK);
    ASSERT_EQ(SIM(fpsim_inject_fault)(m.serial, FPSIM_FAULT_FAILED_READ, 1), FPSIM_OK);
    vmu::set_trace_stream(&where_);
    Counts c{4, 4, 4};
    EXPECT_EQ(codeOf([&] { device.SystemMonitorRun(&c.results, &c.perController, &c.perSlot); }),
              VELMORA_ERR_INTERNAL);
    vmu::set_trace_stream(nullptr);
    EXPECT_EQ(c.results, 0);
    EXPECT_NE(where_.str().find("hardware_opal_kelly_monitor, "), std::string::npos);
    EXPECT_NE(where_.str().find(", SystemMonitorRun, throwing from here"), std::string::npos);
    EXPECT_NEAR(get(device, 11).value, 5.0, kTolerance);
    // The next capture arrives: the new reading.
    EXPECT_EQ(run(device).results, 13);
    EXPECT_NEAR(get(device, 11).value, 4.0, kTolerance);
}

} // namespace
} // namespace fpga_monitor_test

namespace fpga_monitor_test {
namespace {

// A running acquisition holds the device for its whole run: the monitor and the voltage report
// are refused at once, and measure again once it has stopped.
TEST_F(Monitor, ARunningAcquisitionRefusesTheMonitorAndTheReport) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_SKIV);
    HardwareOpalKelly& device = open(m);
    // The module's clock stands still while the run holds the device: no data comes, so no
    // FIFO overflow can end the run early however late its thread runs, and its read waits
    // for the clock rather than for a time.
    SIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
    SIM(fpsim_set_pipe_timeout_ms)(120000);
    const VELMORA_ERRNUM started =
        codeOf([&] { device.startAcquire(1, true, false, false, false, false); });
    ASSERT_EQ(started, VELMORA_ERR_OK);
    ASSERT_TRUE(device.isAcquiring());
    Counts c{3, 3, 3};
    EXPECT_EQ(codeOf([&] { device.SystemMonitorRun(&c.results, &c.perController, &c.perSlot); }),
              VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(c.results, 0);
    int passes = -1;
    int failures = -1;
    EXPECT_EQ(codeOf([&] { device.DiagnosticsRun(&passes, &failures); }),
              VELMORA_ERR_DEVICE_CONTENTION);
    // The stop waits for the read in progress, which the clock ends: it moves by a read block
    // whenever a read waits and the module has sent what the last move released.
    auto stop = std::async(std::launch::async, [&] { device.stopAcquire(); });
    long long sentAtMove = -1;
    const auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (stop.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now(), hang) << "the stop did not return";
        fpsim_acquisition_info info{};
        SIM(fpsim_acquisition_get)(m.serial, &info);
        if (SIM(fpsim_waiting_reads)() > 0 && info.bytes_sent != sentAtMove &&
            info.sample_period > 0.0) {
            sentAtMove = info.bytes_sent;
            SIM(fpsim_clock_advance_ns)(static_cast<long long>(1024 * info.sample_period * 1e9));
        }
    }
    stop.get();
    SIM(fpsim_set_pacing)(FPSIM_PACE_REALTIME, 1.0);
    SIM(fpsim_set_pipe_timeout_ms)(1000);
    EXPECT_EQ(run(device).results, 51);
}

} // namespace
} // namespace fpga_monitor_test
