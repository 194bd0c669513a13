// What the device-object tests share beyond the FPGA support (fpga/support/fpga_sim.h): the
// default set of simulated modules with what each should become,
// a fixture that puts the process-wide state back, and an independent oracle of where a
// register's code lands in a module's register file.
#pragma once

#include "fpga/support/fpga_sim.h"
#include "fpsim.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "support/lock_holder.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <condition_variable>
#include <mutex>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fpga_device_test {

using OrvanecAPI::HardwareOpalKelly;

using fpga_test::calls;
using fpga_test::commands;
using fpga_test::describe;
using fpga_test::g_simLibrary;
using fpga_test::settle;
using fpga_test::simSymbol;
using fpga_test::violations;

// One module of the simulator's default set and what the device object should make of it.
struct ModuleCase {
    const char* serial;
    int deviceType;
    int version;
    VELMORA_HW_MODEL model;
    const char* bitFile;
    int nchans;
    // Channel boards (slot models): their slot ids in channel order, channels per board, and the
    // slot of the channels beyond them (-1: none). Empty for the models without boards.
    std::vector<int> slots;
    int channelsPerSlot;
    int extraSlot;
};
std::ostream& operator<<(std::ostream& os, const ModuleCase& c);
const std::vector<ModuleCase>& defaultModules();

// Puts back what the tests rely on: pauses scaled to nothing, the simulator beside the test
// loaded with its default modules attached, empty logs, real-time pacing, the process-wide flags
// and slot overrides at their load values.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};
using fpga_test::resetWorld;

bool isOpen(const std::string& serial);

// This process's thread count once steady; and once down to `expected` (or after a time out).
int threadCount();
int threadCountSettledAt(int expected);

// Builds a full device object of a module into `device` and settles it. False, with the
// failure recorded, when the open threw, failed or described no channel.
bool openFull(const std::string& serial, std::unique_ptr<HardwareOpalKelly>& device);

// Where the code of host channel c of a register lands in the module's register file.
struct SimLocation {
    int space;
    int slot;
    int channel;
    int address;
    bool operator<(const SimLocation& o) const;
};

// One mismatch between the register file and the register caches.
struct RegisterMismatch {
    std::string label;
    int channel;
    SimLocation where;
    int expected;
    int actual; // -1: never written
};
std::ostream& operator<<(std::ostream& os, const RegisterMismatch& m);

// Compares every channel (0 .. nchans - 1) of every register the device's table built that sits
// on a hardware endpoint with the module's register file: the file holds the register's cached
// code where the addressing of the model says it lands. Where several registers land in one
// place, the file holds the code of one of them. `checked` receives the number of places
// compared.
std::vector<RegisterMismatch> compareRegisterFile(HardwareOpalKelly& device, const ModuleCase& m,
                                                  int* checked);

// The register file entry, or -1 when never written.
int simRegister(const std::string& serial, int space, int slot, int channel, int address);
unsigned simWireIn(const std::string& serial, int ep);

using velmora_test::LockHolder;

} // namespace fpga_device_test
