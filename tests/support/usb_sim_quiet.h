// Suites that count the listed devices expect only the simulated FPGA modules they attach; the
// simulated libusb starts with USB amplifiers attached, which the listing would add. This takes
// them off the simulated bus (the library loaded it; nothing happens with a real libusb).
#pragma once

#include <dlfcn.h>

namespace velmora_test {

inline void detachSimulatedUsbDevices() {
    void* library = ::dlopen("libusb-0.1.so.4", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return;
    }
    using DetachAll = void (*)();
    if (void* symbol = ::dlsym(library, "usbsim_detach_all")) {
        reinterpret_cast<DetachAll>(symbol)();
    }
    ::dlclose(library);
}

} // namespace velmora_test
