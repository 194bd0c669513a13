// A control function of the simulated FrontPanel library, which the amplifier library has
// loaded by name: tests reach the simulator through the same loaded copy. Aborts the test
// program when the library is not loaded or lacks the function (a test would otherwise call
// through a null pointer).
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace velmora_test {

inline void* simulatorSymbol(const char* name) {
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

} // namespace velmora_test
