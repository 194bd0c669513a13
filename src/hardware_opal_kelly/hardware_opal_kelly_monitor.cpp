// The system monitor of the FPGA device object: the supply rails, references, grounds and a few
// signals behind the monitor multiplexer, measured on demand and described one record each.
//
// A run measures under the wrapper's command and busy locks, both only try-locked (a monitor
// operation never waits behind an acquisition or a command sequence), builds its records aside
// and puts them in place under monitorResultsMutex, so that SystemMonitorGet on another thread
// reads either the previous run's records or the new ones, never a list being rebuilt.
#include "hardware_opal_kelly/opal_kelly_monitor.h"

#include "hardware_opal_kelly/fpga_endpoints.h"
#include "vmu/vmu.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace OrvanecAPI {

namespace {

// Location lines of the monitor's refusals that other parts of the library know by number.
constexpr unsigned kLineRunPointer = 47;
constexpr unsigned kLineRunBusy = 58;
constexpr unsigned kLineDynamicSetCommand = 366;
constexpr unsigned kLineDynamicSetBusy = 386;

// The monitor input selectors of the slot sweep and the Lorimel's register selects.
constexpr std::uint8_t kSlotParkSelector = 0x0E;
constexpr std::uint8_t kLorimelSelect = 0x80;
constexpr std::uint8_t kLorimelPark = 0x02;
constexpr std::uint8_t kLorimelMonitorRegister = 0x01;
using namespace fpga_ep;
// Bit of trigger-in 0x42 that captures the monitor.
constexpr int kTriggerCaptureBit = 3;
constexpr int kCaptureBytes = 32;

// Queues the Lorimel's monitor select: register 1 of channel 0 takes the value.
void lorimelSelect(HardwareOpalKelly& device, std::uint8_t value) {
    device.writeCommand(HardwareOpalKelly::FpgaCommandType::RegisterWrite, value, 0x00,
                        kLorimelMonitorRegister);
}

// The word the multiplexer delivers after a select: the wrapper's wire-out update waits until
// the queued select has reached the module; the second latches the settled converter.
std::uint16_t readMonitorWord(okCUsbFrontPanelDebug& fp) {
    fp.UpdateWireOuts();
    fp.UpdateWireOuts();
    return static_cast<std::uint16_t>(fp.GetWireOutValue(kWireOutMonitor) & 0xFFFF);
}

// One record.
struct Row {
    const char16_t* label;
    double value;
    double expected;
    double min;
    double max;
};

velmora_system_monitor_result makeRecord(const Row& row, const char16_t* units, int board,
                                         int index) {
    velmora_system_monitor_result r{};
    vmu::copy_wstr(row.label, r.label, 32);
    vmu::copy_wstr(units, r.units, 32);
    r.board_index = board;
    r.board_result_index = index;
    r.value = row.value;
    r.value_expected = row.expected;
    r.value_expected_min = row.min;
    r.value_expected_max = row.max;
    return r;
}

void appendRows(std::vector<velmora_system_monitor_result>& out, const std::vector<Row>& rows,
                int board) {
    int index = 0;
    for (const Row& row : rows) {
        out.push_back(makeRecord(row, u"V", board, index++));
    }
}

// Main board of the slot models: the 15 V rails corrected by three times the ground, the 5 V
// quantities by the ground itself, the ground word as read.
std::vector<Row> mainBoardRows(const SlotSweep& w) {
    const double g = monitorVolts5(w.main[15]);
    const auto v15 = [&](int k) { return monitorVolts15(w.main[k]) - 3.0 * g; };
    const auto v5 = [&](int k) { return monitorVolts5(w.main[k]) - g; };
    return {
        {u"+12VA_MON", v15(5), 12, 11, 13},
        {u"-12VA_MON", v15(6), -12, -13, -11},
        {u"+1.21VD", v5(7), 1.21, 1.09, 1.33},
        {u"+2.5VD", v5(8), 2.5, 2.25, 2.75},
        {u"+3.3VD", v5(9), 3.3, 3.0, 3.6},
        {u"+3.3VD_OK", v5(10), 3.3, 3.0, 3.6},
        {u"+2.5VA", v5(11), 2.5, 2.25, 2.75},
        {u"+5VA", v5(12), 5, 4.5, 5.5},
        {u"-5VA", v5(13), -5, -5.5, -4.5},
        {u"VCMD", v5(14), 0, -0.3, 0.3},
        {u"AGND", monitorVolts5(w.main[15]), 0, -0.05, 0.05},
    };
}

// One channel board, corrected by its own ground word.
std::vector<Row> channelBoardRows(const std::array<std::uint16_t, 5>& w) {
    const double g = monitorVolts5(w[4]);
    const auto v5 = [&](int k) { return monitorVolts5(w[static_cast<std::size_t>(k)]) - g; };
    return {
        {u"+5VA", v5(0), 5, 4.5, 5.5},
        {u"+2.5VA", v5(1), 2.5, 2.25, 2.75},
        {u"-5VA", v5(2), -5, -5.5, -4.5},
        {u"+3.3VD", v5(3), 3.3, 3.0, 3.6},
        {u"AGND", monitorVolts5(w[4]), 0, -0.05, 0.05},
    };
}

// The Orvane Plus capture, uncorrected. Words 13-15 carry nothing the module documents.
std::vector<Row> orvanePlusRows(const std::array<std::uint16_t, 16>& w) {
    const auto v5 = [&](int k) { return monitorVolts5(w[static_cast<std::size_t>(k)]); };
    const auto v15 = [&](int k) { return monitorVolts15(w[static_cast<std::size_t>(k)]); };
    return {
        {u"VCMD", v5(0) * -20.0 / 392.0, 0, -1, 1},
        {u"ZAP", v5(1) / -5.0, 0, -1, 1},
        {u"Temp1", v5(2), 0, -1, 1},
        {u"Temp2", v5(3), 0, -1, 1},
        {u"+12 VA MON", v15(4), 12, 11, 13},
        {u"-12 VA MON", v15(5), -12, -13, -11},
        {u"+2.5 VREF", v5(6), 2.5, 2.25, 2.75},
        {u"+1.21 VD", v5(7), 1.21, 1.09, 1.33},
        {u"+2.5 VD", v5(8), 2.5, 2.25, 2.75},
        {u"+3.3 VD", v5(9), 3.3, 3.0, 3.6},
        {u"+2.5 VA", v5(10), 2.5, 2.25, 2.75},
        {u"+5 VA", v5(11), 5, 4.5, 5.5},
        {u"-5 VA", v5(12), -5, -5.5, -4.5},
    };
}

// The Lorimel's sixteen inputs, each read through a divider of three, corrected by the ground
// input (2). Nominal values and limits follow what each label names: the supplies at +-12 V and
// the references and logic rails at their own voltages with the main board's limits; the
// stimulus halves at rest like the main board's VCMD; the ground and the unconnected input at
// 0 with the ground's limits; the supply currents, whose units the module does not state, at 0
// within +-1.
void appendLorimelRecords(std::vector<velmora_system_monitor_result>& out,
                          const std::array<std::uint16_t, 16>& w) {
    const double g = monitorVolts5(w[2]);
    const auto v5 = [&](int k) {
        return 3.0 * (monitorVolts5(w[static_cast<std::size_t>(k)]) - g);
    };
    const auto v15 = [&](int k) {
        return 3.0 * (monitorVolts15(w[static_cast<std::size_t>(k)]) - 3.0 * g);
    };
    const std::vector<std::pair<Row, const char16_t*>> rows = {
        {{u"Stim1half", v5(0), 0, -0.3, 0.3}, u"V"},
        {{u"Stim2half", v5(1), 0, -0.3, 0.3}, u"V"},
        {{u"Ground", 3.0 * monitorVolts5(w[2]), 0, -0.05, 0.05}, u"V"},
        {{u"N/C", v15(3), 0, -0.05, 0.05}, u"V"},
        {{u"+Vsupp", v15(4), 12, 11, 13}, u"V"},
        {{u"-Vsupp", v5(5), -12, -13, -11}, u"V"},
        {{u"+2.5VREF", v5(6), 2.5, 2.25, 2.75}, u"V"},
        {{u"+1.21VD", v5(7), 1.21, 1.09, 1.33}, u"V"},
        {{u"+2.5VD", v5(8), 2.5, 2.25, 2.75}, u"V"},
        {{u"+3.3VD", v5(9), 3.3, 3.0, 3.6}, u"V"},
        {{u"+2.5VA", v5(10), 2.5, 2.25, 2.75}, u"V"},
        {{u"+5VA", v5(11), 5, 4.5, 5.5}, u"V"},
        {{u"-5VA", v5(12), -5, -5.5, -4.5}, u"V"},
        {{u"-2.5VA", v5(13), -2.5, -2.75, -2.25}, u"V"},
        {{u"+Isupp", v5(14), 0, -1, 1}, u"??"},
        {{u"-Isupp", v5(15), 0, -1, 1}, u"??"},
    };
    int index = 0;
    for (const auto& [row, units] : rows) {
        out.push_back(makeRecord(row, units, 0, index++));
    }
}

} // namespace

// ---- Reading the monitor ---------------------------------------------------------------------

SlotSweep readSlotSweep(HardwareOpalKelly& device) {
    okCUsbFrontPanelDebug& fp = *device.frontPanel;
    SlotSweep sweep;
    const auto select = [&](std::uint8_t selector) {
        device.writeCommand(HardwareOpalKelly::FpgaCommandType::MonitorSelect, selector, 0x00,
                            0x00);
        return readMonitorWord(fp);
    };
    for (std::size_t slot = 0; slot < 8; ++slot) {
        for (std::size_t k = 0; k < 5; ++k) {
            sweep.board[slot][k] = select(static_cast<std::uint8_t>((slot << 4) | k));
        }
    }
    for (std::size_t k = 5; k < 16; ++k) {
        sweep.main[k] = select(static_cast<std::uint8_t>(k));
    }
    return sweep;
}

std::array<std::uint16_t, 16> readRegisterSweep(HardwareOpalKelly& device) {
    okCUsbFrontPanelDebug& fp = *device.frontPanel;
    std::array<std::uint16_t, 16> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        lorimelSelect(device, static_cast<std::uint8_t>(kLorimelSelect | i));
        words[i] = readMonitorWord(fp);
    }
    lorimelSelect(device, kLorimelPark);
    return words;
}

std::array<std::uint16_t, 16> readBlockCapture(HardwareOpalKelly& device, const char* function) {
    okCUsbFrontPanelDebug& fp = *device.frontPanel;
    std::array<unsigned char, kCaptureBytes> bytes{};
    fp.ActivateTriggerIn(kTriggerAcquisition, kTriggerCaptureBit);
    const int got = fp.ReadFromBlockPipeOut(kPipeCapture, 2, kCaptureBytes, bytes.data());
    if (got != kCaptureBytes) {
        // A module that is gone is told apart from a capture that came back short.
        vmu::raise(kMonitorSource, __LINE__, function,
                   fp.GetSerialNumber().empty() ? VELMORA_ERR_DEVICE_INIT_FAILED
                                                : VELMORA_ERR_INTERNAL);
    }
    std::array<std::uint16_t, 16> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return words;
}

void parkMonitor(HardwareOpalKelly& device) {
    const FpgaModel row = fpgaModel(device.identity.model);
    if (!row.parksMonitor) {
        return;
    }
    switch (row.monitor) {
    case FpgaMonitor::SlotSweep:
        device.writeCommand(HardwareOpalKelly::FpgaCommandType::MonitorSelect, kSlotParkSelector,
                            0x00, 0x00);
        break;
    case FpgaMonitor::RegisterSweep: lorimelSelect(device, kLorimelPark); break;
    case FpgaMonitor::None:
    case FpgaMonitor::BlockCapture: break; // nothing to park
    }
}

// The analysis cannot follow a lock pair taken by try-lock in one function and released in
// another; the claim's scope is what holds them.
MonitorClaim::MonitorClaim(okCUsbFrontPanelDebug& frontPanel, const char* function,
                           unsigned commandLine, unsigned busyLine) NO_THREAD_SAFETY_ANALYSIS
    : frontPanel_(frontPanel) {
    if (!frontPanel_.busyMutex().try_lock()) {
        vmu::raise(kMonitorSource, busyLine, function, VELMORA_ERR_DEVICE_CONTENTION);
    }
    if (!frontPanel_.commandMutex().try_lock()) {
        frontPanel_.busyMutex().unlock();
        vmu::raise(kMonitorSource, commandLine, function, VELMORA_ERR_DEVICE_CONTENTION);
    }
}

MonitorClaim::~MonitorClaim() NO_THREAD_SAFETY_ANALYSIS {
    frontPanel_.commandMutex().unlock();
    frontPanel_.busyMutex().unlock();
}

// ---- Operations --------------------------------------------------------------------------------

VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorRun(int* resultCount, int* resultsPerController,
                                                   int* resultsPerSlot) {
    if (resultCount == nullptr || resultsPerController == nullptr || resultsPerSlot == nullptr) {
        vmu::raise(kMonitorSource, kLineRunPointer, "SystemMonitorRun",
                   VELMORA_ERR_RETURN_POINTER_NULL);
    }
    *resultCount = 0;
    *resultsPerController = 0;
    *resultsPerSlot = 0;
    if (!frontPanel) {
        vmu::raise(kMonitorSource, __LINE__, "SystemMonitorRun", VELMORA_ERR_DEVICE_OPEN_FAILED);
    }

    std::vector<velmora_system_monitor_result> fresh;
    int perController = 0;
    int perSlot = 0;
    {
        const MonitorClaim claim(*frontPanel, "SystemMonitorRun", kLineRunBusy, kLineRunBusy);
        switch (fpgaModel(identity.model).monitor) {
        case FpgaMonitor::SlotSweep: {
            const SlotSweep sweep = readSlotSweep(*this);
            appendRows(fresh, mainBoardRows(sweep), 0);
            perController = 11;
            // A slot id beyond the eight the sweep reads has no words: its board gets no records.
            for (int slot : slotIds) {
                if (slot >= 0 && slot < 8) {
                    appendRows(fresh, channelBoardRows(sweep.board[static_cast<std::size_t>(slot)]),
                               slot + 1);
                }
            }
            perSlot = 5;
            break;
        }
        case FpgaMonitor::RegisterSweep:
            appendLorimelRecords(fresh, readRegisterSweep(*this));
            perController = static_cast<int>(fresh.size());
            break;
        case FpgaMonitor::BlockCapture:
            appendRows(fresh, orvanePlusRows(readBlockCapture(*this, "SystemMonitorRun")), 0);
            perController = static_cast<int>(fresh.size());
            break;
        case FpgaMonitor::None: break;
        }
        // Parked while the device is still claimed, so that no other command finds the
        // multiplexer away from its rest position.
        parkMonitor(*this);
    }

    const int count = static_cast<int>(fresh.size());
    {
        const vmu::LockGuard lock(monitorResultsMutex);
        monitorResults.swap(fresh);
    }
    *resultsPerController = perController;
    *resultsPerSlot = perSlot;
    *resultCount = count;
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorGet(int index,
                                                   velmora_system_monitor_result* result) {
    const vmu::LockGuard lock(monitorResultsMutex);
    if (index < 0 || static_cast<std::size_t>(index) >= monitorResults.size()) {
        vmu::raise(kMonitorSource, __LINE__, "SystemMonitorGet", VELMORA_ERR_INVALID_CHOICE);
    }
    if (result == nullptr) {
        vmu::raise(kMonitorSource, __LINE__, "SystemMonitorGet", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    *result = monitorResults[static_cast<std::size_t>(index)];
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM
HardwareOpalKelly::SystemMonitorDynamicEnumerateGet(int /*index*/,
                                                    velmora_system_monitor_result* /*result*/) {
    vmu::raise(kMonitorSource, __LINE__, "SystemMonitorDynamicEnumerateGet",
               VELMORA_ERR_NOT_IMPLEMENTED);
}

// The index selects nothing: the Lorimel steps its multiplexer through every input and leaves
// it at the last (input 15) until the next park.
VELMORA_ERRNUM HardwareOpalKelly::SystemMonitorDynamicSet(int /*index*/) {
    if (!frontPanel) {
        vmu::raise(kMonitorSource, __LINE__, "SystemMonitorDynamicSet",
                   VELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    const MonitorClaim claim(*frontPanel, "SystemMonitorDynamicSet", kLineDynamicSetCommand,
                             kLineDynamicSetBusy);
    if (fpgaModel(identity.model).monitor != FpgaMonitor::RegisterSweep) {
        vmu::raise(kMonitorSource, __LINE__, "SystemMonitorDynamicSet",
                   VELMORA_ERR_NOT_IMPLEMENTED);
    }
    for (std::uint8_t i = 0; i < 16; ++i) {
        lorimelSelect(*this, static_cast<std::uint8_t>(kLorimelSelect | i));
    }
    return VELMORA_ERR_OK;
}

// Device initialisation holds the busy lock already (see the header): only the command lock is
// taken here, and waited for, since an initialisation must not fail because a setting is being
// written on another thread.
void HardwareOpalKelly::externalMonitorsInit() {
    if (!frontPanel) {
        return;
    }
    const vmu::LockGuard lock(frontPanel->commandMutex());
    parkMonitor(*this);
}

} // namespace OrvanecAPI
