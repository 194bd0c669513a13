/*
 * Gives the monitor tests simulated modules to open, the monitor records expected for each model,
 * and helpers that read back what a device sent. A test takes a Module from the table, opens it
 * through the fixture, acts on it, and compares the result with expectedRecords or with the
 * selections found in the command log. The simulator keeps that log per serial, so the serial ties
 * the device, the log and the expectations together. Logs are cleared only after the device has
 * settled, so that commands from opening do not count as the test's own.
 */
#include "fpga_monitor_support.h"
#include "support/sim_symbol.h"

#include "frontpanel/frontpanel_library.h"
#include "hardware_opal_kelly/opal_kelly_props.h"
#include "vmu/vmu.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace fpga_monitor_test {

using namespace OrvanecAPI;

std::ostream& operator<<(std::ostream& os, const Module& m) { return os << m.serial; }

// Built once, on the first call, and kept until the program ends, so references to its entries
// stay valid. Slot numbers count from 0 and need not be contiguous from there: the Delvar entry
// uses 1 to 6.
const std::vector<Module>& defaultModules() {
    static const std::vector<Module> modules{
        {"SIMORVANE1", VELMORA_HW_MODEL_ORVANE, {}},
        {"SIMORVPLUS", VELMORA_HW_MODEL_ORVANE_PLUS, {}},
        {"SIMSKIV003", VELMORA_HW_MODEL_SKIV, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"SIMDELV128", VELMORA_HW_MODEL_DELVAR, {1, 2, 3, 4, 5, 6}},
        {"SIMNIMBRA2", VELMORA_HW_MODEL_NIMBRA, {}},
        {"SIMCASTRA2", VELMORA_HW_MODEL_CASTRA, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"SIMKELV128", VELMORA_HW_MODEL_KELVO, {0, 1}},
        {"SIMLORIME1", VELMORA_HW_MODEL_LORIMEL, {}},
    };
    return modules;
}

// Returns a reference, so there is no value for "not found"; asking for a model outside the table
// ends the whole test process.
const Module& moduleOf(VELMORA_HW_MODEL model) {
    for (const Module& m : defaultModules()) {
        if (m.model == model) {
            return m;
        }
    }
    std::abort();
}

// The four models with slots share one list of 11 main records and add five for each slot. Kelvo
// with slots 0 and 1 gives 11 + 2 * 5 = 21 records, and Skiv with eight slots gives 51. The order
// matters where a test compares by position.
std::vector<ExpectedRecord> expectedRecords(const Module& m) {
    std::vector<ExpectedRecord> out;
    switch (m.model) {
    case VELMORA_HW_MODEL_SKIV:
    case VELMORA_HW_MODEL_DELVAR:
    case VELMORA_HW_MODEL_CASTRA:
    case VELMORA_HW_MODEL_KELVO: {
        // The last number in these rows is the second one plus 5, running from 5 to 15. For
        // negative voltages the limits still go from lower to higher, as in -13, -11.
        out = {
            {u"+12VA_MON", u"V", 0, 0, 12, 12, 11, 13, 0, 5},
            {u"-12VA_MON", u"V", 0, 1, -12, -12, -13, -11, 0, 6},
            {u"+1.21VD", u"V", 0, 2, 1.21, 1.21, 1.09, 1.33, 0, 7},
            {u"+2.5VD", u"V", 0, 3, 2.5, 2.5, 2.25, 2.75, 0, 8},
            {u"+3.3VD", u"V", 0, 4, 3.3, 3.3, 3.0, 3.6, 0, 9},
            {u"+3.3VD_OK", u"V", 0, 5, 3.3, 3.3, 3.0, 3.6, 0, 10},
            {u"+2.5VA", u"V", 0, 6, 2.5, 2.5, 2.25, 2.75, 0, 11},
            {u"+5VA", u"V", 0, 7, 5, 5, 4.5, 5.5, 0, 12},
            {u"-5VA", u"V", 0, 8, -5, -5, -5.5, -4.5, 0, 13},
            {u"VCMD", u"V", 0, 9, 0, 0, -0.3, 0.3, 0, 14},
            {u"AGND", u"V", 0, 10, 0, 0, -0.05, 0.05, 0, 15},
        };
        for (int s : m.slots) {
            // Board number 0 is taken by the main records above, so slot 0 becomes 1 and slot 7
            // becomes 8.
            const int b = s + 1;
            out.push_back({u"+5VA", u"V", b, 0, 5, 5, 4.5, 5.5, b, 0});
            out.push_back({u"+2.5VA", u"V", b, 1, 2.5, 2.5, 2.25, 2.75, b, 1});
            out.push_back({u"-5VA", u"V", b, 2, -5, -5, -5.5, -4.5, b, 2});
            out.push_back({u"+3.3VD", u"V", b, 3, 3.3, 3.3, 3.0, 3.6, b, 3});
            out.push_back({u"AGND", u"V", b, 4, 0, 0, -0.05, 0.05, b, 4});
        }
        break;
    }
    case VELMORA_HW_MODEL_ORVANE_PLUS:
        // In the two Temp rows the third and fourth numbers differ, 0.25 against 0. They are equal
        // in the other rows, so only these two would show the fields being swapped.
        out = {
            {u"VCMD", u"V", 0, 0, 0, 0, -1, 1, 0, 0},
            {u"ZAP", u"V", 0, 1, 0, 0, -1, 1, 0, 1},
            {u"Temp1", u"V", 0, 2, 0.25, 0, -1, 1, 0, 2},
            {u"Temp2", u"V", 0, 3, 0.25, 0, -1, 1, 0, 3},
            {u"+12 VA MON", u"V", 0, 4, 12, 12, 11, 13, 0, 4},
            {u"-12 VA MON", u"V", 0, 5, -12, -12, -13, -11, 0, 5},
            {u"+2.5 VREF", u"V", 0, 6, 2.5, 2.5, 2.25, 2.75, 0, 6},
            {u"+1.21 VD", u"V", 0, 7, 1.21, 1.21, 1.09, 1.33, 0, 7},
            {u"+2.5 VD", u"V", 0, 8, 2.5, 2.5, 2.25, 2.75, 0, 8},
            {u"+3.3 VD", u"V", 0, 9, 3.3, 3.3, 3.0, 3.6, 0, 9},
            {u"+2.5 VA", u"V", 0, 10, 2.5, 2.5, 2.25, 2.75, 0, 10},
            {u"+5 VA", u"V", 0, 11, 5, 5, 4.5, 5.5, 0, 11},
            {u"-5 VA", u"V", 0, 12, -5, -5, -5.5, -4.5, 0, 12},
        };
        break;
    case VELMORA_HW_MODEL_LORIMEL:
        out = {
            {u"Stim1half", u"V", 0, 0, 0, 0, -0.3, 0.3, 0, 0},
            {u"Stim2half", u"V", 0, 1, 0, 0, -0.3, 0.3, 0, 1},
            {u"Ground", u"V", 0, 2, 0, 0, -0.05, 0.05, 0, 2},
            {u"N/C", u"V", 0, 3, 0, 0, -0.05, 0.05, 0, 3},
            {u"+Vsupp", u"V", 0, 4, 12, 12, 11, 13, 0, 4},
            {u"-Vsupp", u"V", 0, 5, -12, -12, -13, -11, 0, 5},
            {u"+2.5VREF", u"V", 0, 6, 2.5, 2.5, 2.25, 2.75, 0, 6},
            {u"+1.21VD", u"V", 0, 7, 1.21, 1.21, 1.09, 1.33, 0, 7},
            {u"+2.5VD", u"V", 0, 8, 2.5, 2.5, 2.25, 2.75, 0, 8},
            {u"+3.3VD", u"V", 0, 9, 3.3, 3.3, 3.0, 3.6, 0, 9},
            {u"+2.5VA", u"V", 0, 10, 2.5, 2.5, 2.25, 2.75, 0, 10},
            {u"+5VA", u"V", 0, 11, 5, 5, 4.5, 5.5, 0, 11},
            {u"-5VA", u"V", 0, 12, -5, -5, -5.5, -4.5, 0, 12},
            {u"-2.5VA", u"V", 0, 13, -2.5, -2.5, -2.75, -2.25, 0, 13},
            {u"+Isupp", u"??", 0, 14, 0.1, 0, -1, 1, 0, 14},
            {u"-Isupp", u"??", 0, 15, -0.1, 0, -1, 1, 0, 15},
        };
        break;
    // Orvane and Nimbra end up here and get an empty list: no records are expected from them.
    default: break;
    }
    return out;
}

void MonitorFixture::SetUp() { resetWorld(); }

void MonitorFixture::TearDown() {
    // Detached before the device is destroyed, so that closing it cannot write to a stream that
    // belonged to the finished test body.
    vmu::set_trace_stream(nullptr);
    device_.reset();
}

// The reference stays valid until the next open or TearDown. On a second call the new device is
// constructed before the old one is released, so the two overlap briefly. The check is an EXPECT
// because ASSERT cannot be used in a function that returns a value.
HardwareOpalKelly& MonitorFixture::open(const Module& m) {
    device_ = std::make_unique<HardwareOpalKelly>(m.serial, 1, false);
    EXPECT_EQ(device_->initError, VELMORA_ERR_OK) << m;
    settle(*device_);
    SIM(fpsim_clear_logs)(m.serial);
    return *device_;
}

// Returns the selected values in the order they were logged. Lorimel selects through an ordinary
// register write, so only channel 0, address 1 counts there: a write of 5 to address 1 yields 5,
// and one to address 2 is skipped. The other models have a command kind of their own.
std::vector<int> monitorSelects(const std::string& serial, VELMORA_HW_MODEL model) {
    std::vector<int> out;
    for (const fpsim_command& c : commands(serial)) {
        if (model == VELMORA_HW_MODEL_LORIMEL) {
            if (c.kind == FPSIM_CMD_REGISTER && c.channel == 0 && c.address == 1) {
                out.push_back(c.value);
            }
        } else if (c.kind == FPSIM_CMD_MONITOR_SELECT) {
            out.push_back(c.value);
        }
    }
    return out;
}

void clearLogs(HardwareOpalKelly& device, const std::string& serial) {
    // Comes before the clearing; commands still on their way would otherwise land in the emptied
    // log and be taken for later ones.
    settle(device);
    SIM(fpsim_clear_logs)(serial.c_str());
}

// Builds the exact text of a location line: "a.cpp", 42 and "f" give "a.cpp, 42, f, throwing from
// here".
std::string locationText(const char* source, unsigned line, const char* function) {
    return std::string(source) + ", " + std::to_string(line) + ", " + function +
           ", throwing from here";
}

} // namespace fpga_monitor_test
