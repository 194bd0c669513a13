/*
 * Gives the suites their access to the simulated FrontPanel library. Control functions are looked
 * up by name in the library named by g_simLibrary, and the log readers copy a module's entries out
 * through them. resetWorld has to load the library before it uses any control function, and settle
 * should come before a log is read if queued writes matter.
 */
#include "fpga_sim.h"

#include "support/sim_symbol.h"

#include "frontpanel/frontpanel_library.h"
#include "hardware_opal_kelly/opal_kelly_props.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

namespace fpga_test {

using namespace OrvanecAPI;

std::string g_simLibrary = "libokFrontPanel.so";

void* simSymbol(const char* name) { return velmora_test::simulatorSymbol(name, g_simLibrary); }

namespace {

// The entries one of a module's logs keeps, oldest first.
template <class Entry>
std::vector<Entry> readLog(const std::string& serial, int (*count)(const char*),
                           int (*first)(const char*), int (*get)(const char*, int, Entry*)) {
    // Entries are numbered from the start of the log, including those no longer kept: with a first
    // of 10 and a count of 25, the 15 entries 10 to 24 are read.
    const int from = first(serial.c_str());
    const int n = count(serial.c_str()) - from;
    // A negative n converted to size_t would ask for an enormous vector.
    std::vector<Entry> out(static_cast<std::size_t>(std::max(n, 0)));
    for (std::size_t i = 0; i < out.size(); ++i) {
        get(serial.c_str(), from + static_cast<int>(i), &out[i]);
    }
    return out;
}

} // namespace

std::vector<fpsim_call> calls(const std::string& serial) {
    return readLog(serial, SIM(fpsim_call_count), SIM(fpsim_call_first), SIM(fpsim_call_get));
}

std::vector<fpsim_command> commands(const std::string& serial) {
    return readLog(serial, SIM(fpsim_command_count), SIM(fpsim_command_first),
                   SIM(fpsim_command_get));
}

std::vector<fpsim_violation> violations(const std::string& serial) {
    return readLog(serial, SIM(fpsim_violation_count), SIM(fpsim_violation_first),
                   SIM(fpsim_violation_get));
}

std::string describe(const fpsim_violation& v) {
    std::ostringstream os;
    os << "code " << v.code << ", call " << v.call_kind << ", ep 0x" << std::hex << v.ep << ": "
       << v.message;
    return os.str();
}

void resetWorld(int pacing) {
    static std::once_flag warmed;
    std::call_once(warmed, [] { std::thread([] {}).join(); });
    vmu::set_sleep_scale(0.0);
    // On failure this returns from resetWorld alone, before the lookups below, which would abort
    // without a loaded library.
    ASSERT_TRUE(loadFrontPanelLibrary()) << "the simulated FrontPanel library did not load";
    SIM(fpsim_attach_defaults)();
    SIM(fpsim_clear_logs)(nullptr);
    SIM(fpsim_set_pacing)(pacing, 1.0);
    SIM(fpsim_set_pipe_timeout_ms)(1000);
    fpgaConfigured().store(false);
    modelIdentified().store(true);
    resetSlotOverrides();
}

// A device without a wrapper has no queue, so there is nothing to wait for.
void settle(HardwareOpalKelly& device) {
    if (device.frontPanel) {
        device.frontPanel->UpdateWireOuts();
    }
}

} // namespace fpga_test
