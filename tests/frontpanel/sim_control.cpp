#include "sim_control.h"

#include "frontpanel/frontpanel_library.h"

#include <dlfcn.h>

#include <cstdlib>

void* sim_symbol(const char* name) {
    void* library = ::dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
    if (library != nullptr) {
        ::dlclose(library);
    }
    if (symbol == nullptr) {
        std::fprintf(stderr, "simulator control function %s not found\n", name);
        std::abort();
    }
    return symbol;
}

void attach_test_module() {
    ASSERT_TRUE(loadFrontPanelLibrary());
    FPSIM(fpsim_detach_all)();
    FPSIM(fpsim_set_pipe_timeout_ms)(1000);
    fpsim_module_config config{};
    FPSIM(fpsim_config_init)(&config, kSerial, 3, 140);
    ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK);
}

std::vector<fpsim_call> sim_calls() {
    std::vector<fpsim_call> calls(static_cast<std::size_t>(FPSIM(fpsim_call_count)(kSerial)));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        FPSIM(fpsim_call_get)(kSerial, static_cast<int>(i), &calls[i]);
    }
    return calls;
}
