// Boost table file parser: any bytes, any vector length.
#include "registers/registers_files.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the vector length and also stays in the parsed text: a file starting
    // with '3' (0x33, 51) gets 51 % 8 = 3 entries.
    const std::size_t gains = size > 0 ? data[0] % 8 : 5;
    std::vector<int> enables(gains);
    std::vector<double> frequencies(gains);
    std::vector<double> boostGains(gains);
    OrvanecAPI::parseBoostTable(text, enables, frequencies, boostGains);
    for (std::size_t i = 0; i < gains; ++i) {
        // Entries the parser leaves alone are still 0.0 from construction and pass.
        if (!std::isfinite(frequencies[i]) || !std::isfinite(boostGains[i])) {
            __builtin_trap();
        }
    }
    if (enables.size() != gains) {
        __builtin_trap();
    }
    return 0;
}
