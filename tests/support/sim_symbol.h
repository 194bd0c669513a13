// A control function of the simulated FrontPanel library, which the amplifier library has
// loaded by name: tests reach the simulator through the same loaded copy. Aborts the test
// program when the library is not loaded or lacks the function (a test would otherwise call
// through a null pointer).
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora_test {

// How many libraries the process has loaded and unloaded so far: while both stay the same, a
// symbol found earlier is still where it was.
inline std::pair<unsigned long long, unsigned long long> libraryLoadCounts() {
    std::pair<unsigned long long, unsigned long long> counts{0, 0};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t size, void* data) {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
                *static_cast<std::pair<unsigned long long, unsigned long long>*>(data) = {
                    info->dlpi_adds, info->dlpi_subs};
            }
            return 1; // the counters are the same in every entry
        },
        &counts);
    return counts;
}

inline void* simulatorSymbol(const char* name, const std::string& library = "libokFrontPanel.so") {
    // Each look-up used to open and close the library; under ThreadSanitizer every open and
    // close re-reads the whole module list, which made a test that looks up often take a
    // minute. The symbols found are kept until a library is loaded or unloaded.
    static std::mutex mutex;
    static std::pair<unsigned long long, unsigned long long> seen{0, 0};
    static std::unordered_map<std::string, void*> found;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto counts = libraryLoadCounts();
    if (counts != seen) {
        found.clear();
        seen = counts;
    }
    const std::string key = library + '\n' + name;
    if (const auto it = found.find(key); it != found.end()) {
        return it->second;
    }
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    void* symbol = handle != nullptr ? ::dlsym(handle, name) : nullptr;
    if (handle != nullptr) {
        ::dlclose(handle);
    }
    if (symbol == nullptr) {
        std::fprintf(stderr, "simulator control function %s not found in %s\n", name,
                     library.c_str());
        std::abort();
    }
    found.emplace(key, symbol);
    return symbol;
}

} // namespace velmora_test
