// System configuration reader: any text, on a device of 0 to 7 gains. The reader keeps the
// gain lists at their length and never stores a feedback value that is not a positive number.
#include "test_device.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int gains = size > 0 ? data[0] % 8 : 4;
    velmora_test::TestDevice device({.channels = 2, .gains = gains});
    device.feedbackResistances.assign(static_cast<std::size_t>(gains), 1e6);
    device.labels.gainLabels.assign(static_cast<std::size_t>(gains), u"1M");
    device.readSystemConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    if (device.feedbackResistances.size() != static_cast<std::size_t>(gains) ||
        device.labels.gainLabels.size() != static_cast<std::size_t>(gains)) {
        __builtin_trap();
    }
    for (double ohms : device.feedbackResistances) {
        if (!std::isfinite(ohms) || ohms <= 0.0) {
            __builtin_trap();
        }
    }
    return 0;
}
