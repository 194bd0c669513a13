/*
 * Resets the loaded simulator to one known module for the suites and returns copies of the calls
 * that module has logged.
 */
#include "sim_control.h"
#include "support/sim_symbol.h"

#include "frontpanel/frontpanel_library.h"

#include <dlfcn.h>

#include <cstdlib>

void* sim_symbol(const char* name) { return velmora_test::simulatorSymbol(name); }

void attach_test_module() {
    ASSERT_TRUE(loadFrontPanelLibrary());
    FPSIM(fpsim_detach_all)();
    FPSIM(fpsim_set_pipe_timeout_ms)(1000);
    fpsim_module_config config{};
    FPSIM(fpsim_config_init)(&config, kSerial, 3, 140);
    ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK);
}

std::vector<fpsim_call> sim_calls() {
    // The log may start above zero, so the size is count minus first: 3 and 10 give seven entries,
    // indices 3 to 9.
    const int first = FPSIM(fpsim_call_first)(kSerial);
    std::vector<fpsim_call> calls(
        static_cast<std::size_t>(FPSIM(fpsim_call_count)(kSerial) - first));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        FPSIM(fpsim_call_get)(kSerial, first + static_cast<int>(i), &calls[i]);
    }
    return calls;
}
