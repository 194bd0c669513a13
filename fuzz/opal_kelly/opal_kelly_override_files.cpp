// The property builder's override-file parsers: any bytes, read as each of the three files.
#include "hardware_opal_kelly/opal_kelly_props.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Only values a device can take come out.
    const OrvanecAPI::StimulusRange range = OrvanecAPI::parseStimulusRange(text);
    if ((range.min && !std::isfinite(*range.min)) || (range.max && !std::isfinite(*range.max)) ||
        (range.lsb && !(std::isfinite(*range.lsb) && *range.lsb > 0.0))) {
        __builtin_trap();
    }
    const OrvanecAPI::SlotOverrides slots = OrvanecAPI::parseSlotOverrides(text);
    if ((slots.slotCount && (*slots.slotCount < 0 || *slots.slotCount > 8)) ||
        (slots.channelsPerSlot && *slots.channelsPerSlot != 32 && *slots.channelsPerSlot != 48)) {
        __builtin_trap();
    }
    const std::optional<int> gains = OrvanecAPI::parseGainCount(text);
    if (gains && *gains < 0) {
        __builtin_trap();
    }
    return 0;
}
