// What every FPGA suite needs of the simulated FrontPanel library: its control interface reached
// through the library the loader opened, the logs of a module, the process-wide state put back
// between cases, and the wait until a module has every write the device queued.
#pragma once

#include "fpsim.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include <string>
#include <vector>

namespace fpga_test {

// The FrontPanel library the loader opened: the simulator beside the test, unless a test loads
// a copy of it from elsewhere (then it names that copy here, and back afterwards).
extern std::string g_simLibrary;

// The address of a control function of the loaded simulator; aborts when it is not loaded.
void* simSymbol(const char* name);
#define SIM(name) (reinterpret_cast<decltype(&::name)>(fpga_test::simSymbol(#name)))

// Logs of a module.
std::vector<fpsim_call> calls(const std::string& serial);
std::vector<fpsim_command> commands(const std::string& serial);
std::vector<fpsim_violation> violations(const std::string& serial);
// "code <c>, call <k>, ep 0x<ep>: <message>"
std::string describe(const fpsim_violation& v);

// Puts back what the suites rely on: pauses scaled to nothing, the simulator loaded with its
// default modules attached, empty logs, data paced as asked, a pipe time-out of 1 s, the
// process-wide flags and slot overrides at their load values. A thread is started and ended
// once, first: a sanitizer may start a helper thread of its own with a process's first thread,
// and thread counts taken by the tests then compare like with like.
void resetWorld(int pacing = FPSIM_PACE_REALTIME);

// Returns once the module has received every write the device queued before the call (the
// wrapper's direct operations wait for the queue), so its logs and register file are complete.
void settle(OrvanecAPI::HardwareOpalKelly& device);

} // namespace fpga_test
