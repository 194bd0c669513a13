// Compensation limit file parser: any bytes.
#include "registers/registers_files.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    OrvanecAPI::CompLimits limits;
    OrvanecAPI::parseCompLimits(text, limits);
    // Fields the text never sets are tested too, so the values a new CompLimits starts with must
    // be finite as well as those the parser stores; one NaN or infinity traps.
    for (double v : {limits.cfast, limits.cslow0, limits.cslow1, limits.cslow2, limits.cslow3,
                     limits.jp_min, limits.jp_max, limits.rseries, limits.leak}) {
        if (!std::isfinite(v)) {
            __builtin_trap(); // only finite numbers become limits
        }
    }
    return 0;
}
