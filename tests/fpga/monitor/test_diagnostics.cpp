// The voltage report of the diagnostics on every model of the simulator's default set: its
// lines against the rails the simulated module reports, a rail out of its window or tolerance,
// and a device held by another thread.
#include "fpga_monitor_support.h"

#include "vmu/vmu.h"

#include <string>

namespace fpga_monitor_test {
namespace {

using namespace OrvanecAPI;

class Diagnostics : public MonitorFixture {};

struct Report {
    int passes = -1;
    int failures = -1;
    std::vector<std::u16string> pass;
    std::vector<std::u16string> failure;
};

Report diagnose(HardwareOpalKelly& device) {
    Report r;
    device.DiagnosticsRun(&r.passes, &r.failures);
    for (int i = 0; i < r.passes; ++i) {
        const char16_t* text = nullptr;
        device.DiagnosticsGetPass(i, &text);
        r.pass.emplace_back(text != nullptr ? text : u"<null>");
    }
    for (int i = 0; i < r.failures; ++i) {
        const char16_t* text = nullptr;
        device.DiagnosticsGetFailure(i, &text);
        r.failure.emplace_back(text != nullptr ? text : u"<null>");
    }
    return r;
}

std::string text(const std::vector<std::u16string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += "\n  [" + vmu::narrow(l) + "]";
    }
    return out;
}

// The slot-model line of a label (padded to 25 columns by the test) and its reading.
std::u16string slotLine(const std::string& label, const std::string& reading,
                        const std::string& word, bool warn = false) {
    std::string line = label + std::string(25 - label.size(), ' ') + "  is  " +
                       std::string(8 - reading.size(), ' ') + reading + "V      0x" + word;
    if (warn) {
        line += " *Warn* ";
    }
    return vmu::widen(line);
}

class DiagnosticsEveryModel : public MonitorFixture,
                              public ::testing::WithParamInterface<Module> {};

TEST_P(DiagnosticsEveryModel, TheReportHasOneLinePerRailOfTheModel) {
    const Module& m = GetParam();
    HardwareOpalKelly& device = open(m);
    const Report r = diagnose(device);
    settle(device);
    const std::vector<int> selects = monitorSelects(m.serial, m.model);
    switch (m.model) {
    case VELMORA_HW_MODEL_SKIV:
    case VELMORA_HW_MODEL_DELVAR: {
        EXPECT_EQ(r.passes, 11 + 5 * static_cast<int>(m.slots.size()));
        EXPECT_EQ(r.failures, 0);
        ASSERT_EQ(r.pass.size(), static_cast<std::size_t>(r.passes));
        EXPECT_EQ(r.pass[0], slotLine("Slot 0 (MAIN) +12VA_MON", "12.000", "e666")) << text(r.pass);
        EXPECT_EQ(r.pass[3], slotLine("Slot 0 (MAIN) +2.5VD", "2.500", "c000"));
        EXPECT_EQ(r.pass[8], slotLine("Slot 0 (MAIN) -5VA", "-5.000", "1"));
        EXPECT_EQ(r.pass[10], slotLine("Slot 0 (MAIN) AGND", "0.000", "8000"));
        // The first channel board, named by its slot id + 1.
        const std::string board = "Slot " + std::to_string(m.slots[0] + 1) + " ";
        EXPECT_EQ(r.pass[11], slotLine(board + "+5VA", "5.000", "ffff"));
        EXPECT_EQ(r.pass[14], slotLine(board + "+3.3VD", "3.300", "d47a"));
        EXPECT_EQ(r.pass[15], slotLine(board + "AGND", "0.000", "8000"));
        const std::string last = "Slot " + std::to_string(m.slots.back() + 1) + " AGND";
        EXPECT_EQ(r.pass.back(), slotLine(last, "0.000", "8000"));
        ASSERT_EQ(selects.size(), 52u);
        EXPECT_EQ(selects.back(), 0x0E); // parked again
        break;
    }
    case VELMORA_HW_MODEL_ORVANE_PLUS: {
        EXPECT_EQ(r.passes, 9) << text(r.pass) << text(r.failure);
        EXPECT_EQ(r.failures, 0);
        ASSERT_EQ(r.pass.size(), 9u);
        EXPECT_EQ(r.pass[0], u"+12VA MON is 12.0002V [0xe666]");
        EXPECT_EQ(r.pass[1], u"-12VA MON is -12.0002V [0x199a]");
        EXPECT_EQ(r.pass[2], u"+2.5VREF is 2.50008V [0xc000]");
        EXPECT_EQ(r.pass[3], u"+1.21VD is 1.21006V [0x9efa]");
        EXPECT_EQ(r.pass[8], u"-5VA is -5V [0x1]");
        EXPECT_TRUE(selects.empty());
        break;
    }
    default:
        EXPECT_EQ(r.passes, 0);
        EXPECT_EQ(r.failures, 0);
        // Only the Lorimel's park reaches the module.
        if (m.model == VELMORA_HW_MODEL_LORIMEL) {
            EXPECT_EQ(selects, std::vector<int>{0x02});
        } else {
            EXPECT_TRUE(commands(m.serial).empty());
        }
        break;
    }
    EXPECT_EQ(SIM(fpsim_violation_count)(m.serial), 0);
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, DiagnosticsEveryModel, ::testing::ValuesIn(defaultModules()),
                         [](const auto& p) { return std::string(p.param.serial); });

// The slot models keep every line in the pass list and mark those outside their tolerance
// (never below 0.1 V); the ground words are subtracted where the monitor subtracts them.
TEST_F(Diagnostics, SlotModelLinesOutsideTheirToleranceAreMarked) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_DELVAR);
    HardwareOpalKelly& device = open(m);
    const auto rail = [&](int board, int input, double volts) {
        ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, board, input, volts), FPSIM_OK);
    };
    rail(3, 0, 2.5);   // +5VA of slot id 2 (the Delvar's second board) at half its value
    rail(0, 14, 0.12); // VCMD beyond its 0.1 V tolerance
    rail(0, 12, 4.55); // +5VA of the main board just inside 5 +- 0.5
    const Report r = diagnose(device);
    ASSERT_EQ(r.passes, 41) << text(r.pass);
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.pass[16], slotLine("Slot 3 +5VA", "2.500", "c000", true));
    EXPECT_EQ(r.pass[16].back(), u' ');
    EXPECT_EQ(r.pass[9], slotLine("Slot 0 (MAIN) VCMD", "0.120", "8312", true));
    EXPECT_EQ(r.pass[7], slotLine("Slot 0 (MAIN) +5VA", "4.550", "f47a"));
    int marked = 0;
    for (const auto& line : r.pass) {
        marked += line.find(u"*Warn*") != std::u16string::npos ? 1 : 0;
    }
    EXPECT_EQ(marked, 2);

    // A ground off zero moves the readings of its board.
    rail(3, 0, 5.0);
    rail(3, 4, 0.2);
    const Report g = diagnose(device);
    EXPECT_EQ(g.pass[16], slotLine("Slot 3 +5VA", "4.800", "ffff"));
    EXPECT_EQ(g.pass[20], slotLine("Slot 3 AGND", "0.200", "851f", true));
}

// The Orvane Plus sorts its lines by their windows: a rail out of its window goes to the
// failure list, in table order.
TEST_F(Diagnostics, OrvanePlusRailsOutOfTheirWindowGoToTheFailureList) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_ORVANE_PLUS);
    HardwareOpalKelly& device = open(m);
    ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, 0, 11, 4.4), FPSIM_OK); // +5VA: 4.4 + 0.5 < 5
    ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, 0, 4, 13.5), FPSIM_OK); // +12VA MON above 13.2
    ASSERT_EQ(SIM(fpsim_set_rail)(m.serial, 0, 7, 1.32), FPSIM_OK); // +1.21VD inside its window
    const Report r = diagnose(device);
    EXPECT_EQ(r.passes, 7) << text(r.pass);
    ASSERT_EQ(r.failures, 2) << text(r.failure);
    EXPECT_EQ(r.failure[0], u"+12VA MON is 13.4999V [0xf332]");
    EXPECT_EQ(r.failure[1], u"+5VA is 4.40001V [0xf0a3]");
    EXPECT_EQ(r.pass[2].substr(0, 12), u"+1.21VD is 1");

    // Getters: the same pointer for the same index until the next run; an index at the count
    // leaves the output as the caller set it.
    const char16_t* first = nullptr;
    const char16_t* again = nullptr;
    device.DiagnosticsGetFailure(1, &first);
    device.DiagnosticsGetFailure(1, &again);
    EXPECT_EQ(first, again);
    const char16_t* untouched = nullptr;
    device.DiagnosticsGetFailure(2, &untouched);
    EXPECT_EQ(untouched, nullptr);
}

// While an acquisition (or another command sequence) holds the device the report fails with 12
// and adds no line; the previous run's messages are gone, as after any run.
TEST_F(Diagnostics, AHeldDeviceFailsTheReportWithNoLine) {
    for (VELMORA_HW_MODEL model : {VELMORA_HW_MODEL_SKIV, VELMORA_HW_MODEL_ORVANE_PLUS}) {
        const Module& m = moduleOf(model);
        SCOPED_TRACE(m.serial);
        HardwareOpalKelly& device = open(m);
        ASSERT_GT(diagnose(device).passes, 0);
        for (bool busy : {true, false}) {
            clearLogs(device, m.serial);
            where_.str("");
            vmu::set_trace_stream(&where_);
            int passes = -3;
            int failures = -3;
            {
                LockHolder holder(busy ? device.frontPanel->busyMutex()
                                       : device.frontPanel->commandMutex());
                EXPECT_EQ(codeOf([&] { device.DiagnosticsRun(&passes, &failures); }),
                          VELMORA_ERR_DEVICE_CONTENTION);
            }
            vmu::set_trace_stream(nullptr);
            EXPECT_EQ(passes, -3);
            EXPECT_EQ(failures, -3);
            EXPECT_EQ(where_.str().rfind(std::string(kMonitorUnit) + ", ", 0), 0u) << where_.str();
            EXPECT_NE(where_.str().find(", DiagnosticsRunVoltageMonitor, throwing from here"),
                      std::string::npos);
            const char16_t marker[] = u"marker";
            const char16_t* out = marker;
            device.DiagnosticsGetPass(0, &out);
            EXPECT_EQ(out, marker);
            settle(device);
            EXPECT_TRUE(commands(m.serial).empty());
        }
    }
}

// A capture that does not arrive: 13, and no line is made of the words that never came.
TEST_F(Diagnostics, AFailedCaptureFailsTheReportWithNoLine) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_ORVANE_PLUS);
    HardwareOpalKelly& device = open(m);
    ASSERT_EQ(SIM(fpsim_inject_fault)(m.serial, FPSIM_FAULT_FAILED_READ, 1), FPSIM_OK);
    int passes = -3;
    int failures = -3;
    vmu::set_trace_stream(&where_);
    EXPECT_EQ(codeOf([&] { device.DiagnosticsRun(&passes, &failures); }), VELMORA_ERR_INTERNAL);
    vmu::set_trace_stream(nullptr);
    const char16_t* out = nullptr;
    device.DiagnosticsGetPass(0, &out);
    device.DiagnosticsGetFailure(0, &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(diagnose(device).passes, 9);
}

} // namespace
} // namespace fpga_monitor_test
