// The description records of the Kovo amplifier (model 10) for each user configuration, and
// the two model files in the working directory that shape them: "kovo2_0.cfg" (the gain count
// of the voltage-clamp configurations) and "vcmd.range" (the stimulus range).
#pragma once

#include "velmoraamp.h"

#include <string>

namespace OrvanecAPI {

// The configuration code that the Kovo register table builds from: 10 and 11 boost voltage
// clamp (user configurations 0 and 1), 4, 5 and 6 current clamp (2, 3 and 4). Every index
// outside 0-4 is described as user configuration 0.
int kovo_configuration_code(int userConfig);
bool kovo_is_current_clamp(int userConfig);

// The gain count of the voltage-clamp configurations: the first word of the second line of
// "kovo2_0.cfg" in the working directory, when the file opens and the word is a count from 1
// to `fallback`; otherwise `fallback` (the register table has no more gains than that).
int kovo_read_gain_count(int fallback);

// Fills both records (every byte, the ones the description leaves open with zeros) for a
// model code, a hardware version (the USB product id), a user configuration and a serial text
// (cut to 31 characters). "vcmd.range" in the working directory may replace the stimulus
// range. Outputs, when not null: the decimation factor (1) and the configuration code.
void build_kovo_props(int model, int hwVersion, int userConfig, const std::u16string& serial,
                      velmora_hw_props* props, velmora_hw_props_ex_01* propsEx,
                      int* decimationFactor = nullptr, int* configurationCode = nullptr);

} // namespace OrvanecAPI
