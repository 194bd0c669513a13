// Gain table file parser: any bytes, any table length.
#include "registers/registers_files.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first byte chooses how many gains the device has (0 to 15).
    const std::size_t gains = size > 0 ? data[0] % 16 : 4;
    std::vector<std::u16string> labels(gains);
    std::vector<double> ohms(gains, 1.0);
    OrvanecAPI::parseGainTable(text, labels, ohms);
    if (labels.size() != gains || ohms.size() != gains) {
        __builtin_trap(); // the reader never changes the table's length
    }
    return 0;
}
