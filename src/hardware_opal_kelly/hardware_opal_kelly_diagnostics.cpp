// The FPGA back end's board step of the diagnostics: a voltage report of the monitored rails,
// read with the system monitor's sweeps, one message line per rail.
//
// The lines go to the lists the running diagnostics build (Hardware::DiagnosticsRun makes them
// the getters' lists when the run ends), so nothing here locks them.
#include "hardware_opal_kelly/opal_kelly_monitor.h"

#include "vmu/vmu.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <ios>
#include <locale>
#include <sstream>
#include <string>

namespace OrvanecAPI {

namespace {

// One Orvane Plus line: the capture word, its text, whether it is read in the 5 V range, the
// nominal value, and the window it passes in (reading + tolerance > nominal, reading < upper).
struct WindowLine {
    std::size_t word;
    const char* text;
    bool fiveVolt;
    double nominal;
    double tolerance;
    double upper;
};

constexpr WindowLine kOrvanePlusLines[] = {
    {4, "+12VA MON is ", false, 12, 1.2, 13.2}, {5, "-12VA MON is ", false, -12, 1.2, -10.8},
    {6, "+2.5VREF is ", true, 2.5, 0.25, 2.75}, {7, "+1.21VD is ", true, 1.21, 0.121, 1.331},
    {8, "+2.5VD is ", true, 2.5, 0.25, 2.75},   {9, "+3.3VD is ", true, 3.3, 0.33, 3.63},
    {10, "+2.5VA is ", true, 2.5, 0.25, 2.75},  {11, "+5VA is ", true, 5, 0.5, 5.5},
    {12, "-5VA is ", true, -5, 0.5, -4.5},
};

// One slot-model line: its name, the word (main-board index 5-15, or channel-board index 0-4),
// the range, the nominal value, and whether the board's ground is subtracted.
struct RailLine {
    const char16_t* name;
    std::size_t word;
    bool fiveVolt;
    double expected;
    bool grounded;
};

constexpr RailLine kMainLines[] = {
    {u"+12VA_MON", 5, false, 12, true}, {u"-12VA_MON", 6, false, -12, true},
    {u"+1.21VD", 7, true, 1.21, true},  {u"+2.5VD", 8, true, 2.5, true},
    {u"+3.3VD", 9, true, 3.3, true},    {u"+3.3VD_OK", 10, true, 3.3, true},
    {u"+2.5VA", 11, true, 2.5, true},   {u"+5VA", 12, true, 5, true},
    {u"-5VA", 13, true, -5, true},      {u"VCMD", 14, true, 0, true},
    {u"AGND", 15, true, 0, false},
};

constexpr RailLine kBoardLines[] = {
    {u"+5VA", 0, true, 5, true},     {u"+2.5VA", 1, true, 2.5, true}, {u"-5VA", 2, true, -5, true},
    {u"+3.3VD", 3, true, 3.3, true}, {u"AGND", 4, true, 0, false},
};

// The lines are built as ASCII text in the classic locale, whatever the process's locale is.
std::ostringstream lineStream() {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    return os;
}

void reportWindows(HardwareOpalKelly& device, const std::array<std::uint16_t, 16>& words) {
    for (const WindowLine& line : kOrvanePlusLines) {
        const std::uint16_t word = words[line.word];
        const double v = line.fiveVolt ? monitorVolts5(word) : monitorVolts15(word);
        std::ostringstream os = lineStream();
        os << line.text << v << "V [0x" << std::hex << word << "]";
        const bool pass = v + line.tolerance > line.nominal && v < line.upper;
        (pass ? device.diagnosticsPassMessages : device.diagnosticsFailureMessages)
            .push_back(vmu::widen(os.str()));
    }
}

void reportSlots(HardwareOpalKelly& device, const SlotSweep& sweep) {
    const double g = monitorVolts5(sweep.main[15]);
    for (const RailLine& line : kMainLines) {
        const double offset = !line.grounded ? 0.0 : (line.fiveVolt ? -g : -3.0 * g);
        device.reportVoltage(std::u16string(u"Slot 0 (MAIN) ") + line.name, line.fiveVolt,
                             sweep.main[line.word], line.expected, offset);
    }
    // A slot id beyond the eight the sweep reads has no words: its board gets no lines.
    for (int slot : device.slotIds) {
        if (slot < 0 || slot >= 8) {
            continue;
        }
        const auto& words = sweep.board[static_cast<std::size_t>(slot)];
        const double gs = monitorVolts5(words[4]);
        const std::u16string prefix = u"Slot " + vmu::widen(std::to_string(slot + 1)) + u" ";
        for (const RailLine& line : kBoardLines) {
            device.reportVoltage(prefix + line.name, line.fiveVolt, words[line.word], line.expected,
                                 line.grounded ? -gs : 0.0);
        }
    }
}

} // namespace

void HardwareOpalKelly::DiagnosticsRunBoard() { DiagnosticsRunVoltageMonitor(); }

void HardwareOpalKelly::DiagnosticsRunVoltageMonitor() {
    if (!frontPanel) {
        vmu::raise(kMonitorSource, __LINE__, "DiagnosticsRunVoltageMonitor",
                   VELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    const MonitorClaim claim(*frontPanel, "DiagnosticsRunVoltageMonitor", __LINE__, __LINE__);
    const FpgaModel row = fpgaModel(identity.model);
    switch (row.voltageReport ? row.monitor : FpgaMonitor::None) {
    case FpgaMonitor::BlockCapture:
        reportWindows(*this, readBlockCapture(*this, "DiagnosticsRunVoltageMonitor"));
        break;
    case FpgaMonitor::SlotSweep: reportSlots(*this, readSlotSweep(*this)); break;
    case FpgaMonitor::RegisterSweep: // the Lorimel's sweep has no voltage report
    case FpgaMonitor::None: break;
    }
    // Parked while the device is still claimed (the Skiv and Delvar sweep moved it; the Lorimel
    // is parked as after every use).
    parkMonitor(*this);
}

void HardwareOpalKelly::reportVoltage(const std::u16string& label, bool fiveVoltRange,
                                      unsigned short word, double expected, double offset) {
    const double v = (fiveVoltRange ? monitorVolts5(word) : monitorVolts15(word)) + offset;
    const double tolerance = std::max(0.1, std::fabs(expected) / 10.0);
    std::ostringstream os = lineStream();
    os << std::setfill(' ') << std::left << std::setw(25) << vmu::narrow(label) << "  is  "
       << std::right << std::setw(8) << std::fixed << std::setprecision(3) << v << "V"
       << std::setw(8) << "0x" << std::hex << word;
    if (!(v + tolerance > expected && expected + tolerance > v)) {
        os << " *Warn* ";
    }
    diagnosticsPassMessages.push_back(vmu::widen(os.str()));
}

} // namespace OrvanecAPI
