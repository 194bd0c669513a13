// Custom amplifier configuration body: any text, on a device with a real register table. The
// parser never throws, keeps the stimulus range and every register range it sets ordered and
// finite, stores only finite boost settings and never stores a non-positive feedback value.
#include "test_device.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool ordered(double min, double max) {
    return std::isfinite(min) && std::isfinite(max) && min < max;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora_test::TestDevice device({.channels = 4, .gains = 4});
    device.registers.build();
    device.feedbackResistances.assign(4, 1e6);
    device.labels.gainLabels.assign(4, u"1M");
    device.hwProps.stimulus_value_min = -1.0;
    device.hwProps.stimulus_value_max = 1.0;
    device.hwProps.stimulus_value_lsb = 1.0 / 32768;
    device.boostSettings.resize({4, 4});
    // The serial number "A1", so that amplifier sections can address the device.
    device.hwProps.serial_number[0] = u'A';
    device.hwProps.serial_number[1] = u'1';

    vmu::TextCursor in(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!device.parseCustomAmpConfig(in).empty()) {
        __builtin_trap();
    }
    const velmora_hw_props& p = device.hwProps;
    if (!ordered(p.stimulus_value_min, p.stimulus_value_max) || !(p.stimulus_value_lsb > 0.0) ||
        !std::isfinite(p.stimulus_value_lsb)) {
        __builtin_trap();
    }
    for (double ohms : device.feedbackResistances) {
        if (!(ohms > 0.0) || !std::isfinite(ohms)) {
            __builtin_trap();
        }
    }
    for (int r = 0; r <= 12; ++r) {
        OrvanecAPI::IRegisterDouble* reg = device.registers.getRegister(r);
        if (reg != nullptr && reg != device.registers.null_double.get() &&
            !ordered(reg->getMin(), reg->getMax())) {
            __builtin_trap();
        }
    }
    for (const OrvanecAPI::BoostSetting& s : device.boostSettings.values()) {
        if (!std::isfinite(s.lpf) || !std::isfinite(s.gain) || !std::isfinite(s.frequency)) {
            __builtin_trap();
        }
    }
    return 0;
}
