// What the monitor suites share beyond the FPGA support (fpga/support/fpga_sim.h) and the lock
// holder (support/lock_holder.h): the default set of simulated modules with the rails each
// reports, and a fixture that puts the process-wide state back and opens a device.
#pragma once

#include "fpga/support/fpga_sim.h"
#include "fpsim.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "support/lock_holder.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace fpga_monitor_test {

using OrvanecAPI::HardwareOpalKelly;

using fpga_test::commands;
using fpga_test::settle;
using fpga_test::simSymbol;

// One module of the simulator's default set.
struct Module {
    const char* serial;
    VELMORA_HW_MODEL model;
    std::vector<int> slots; // slot ids of the channel boards, in channel order
};
std::ostream& operator<<(std::ostream& os, const Module& m);
const std::vector<Module>& defaultModules();
const Module& moduleOf(VELMORA_HW_MODEL model);

// One record the monitor should make: where, what, and the nominal rail of the simulator
// (the volts the record's value should read with every rail at its nominal value).
struct ExpectedRecord {
    std::u16string label;
    std::u16string units;
    int board;
    int index;
    double nominal;
    double expected;
    double min;
    double max;
    // The simulator's monitor input behind the record (fpsim_set_rail's board and input).
    int railBoard;
    int railInput;
};
// The records of a model's monitor run, in order, for its default slot list. Written from the
// monitor tables, independently of the library.
std::vector<ExpectedRecord> expectedRecords(const Module& m);

// Puts back what the tests rely on: pauses scaled to nothing, the simulator loaded with its
// default modules, empty logs, the process-wide flags and slot overrides at their load values.
using fpga_test::resetWorld;

class MonitorFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Opens the full device of a module (FPGA configured, device set up) and clears its logs.
    HardwareOpalKelly& open(const Module& m);
    std::unique_ptr<HardwareOpalKelly> device_;
    std::ostringstream where_; // location lines, as the trace stream receives them
};

// The monitor selects among them: the selector byte of each slot-model select, or the value of
// each Lorimel register-1 write.
std::vector<int> monitorSelects(const std::string& serial, VELMORA_HW_MODEL model);
// Settles the device, then empties the module's logs.
void clearLogs(HardwareOpalKelly& device, const std::string& serial);

// "<source>, <line>, <function>, throwing from here" as the trace stream receives it.
std::string locationText(const char* source, unsigned line, const char* function);
inline constexpr const char* kMonitorUnit = "src/hardware_opal_kelly/hardware_opal_kelly_monitor";

using velmora_test::LockHolder;

// The code a call throws (VELMORA_ERR_OK when it returns).
template <class F>
VELMORA_ERRNUM codeOf(F&& f) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

} // namespace fpga_monitor_test
