// Individual FPGA modules that are identified by their serial number alone, whatever device ID
// they report.
#pragma once

#include "velmoraamp.h"

#include <array>
#include <string_view>

namespace OrvanecAPI {

struct OpalKellyUnit {
    std::string_view serial; // whole text, compared case-sensitively
    VELMORA_HW_MODEL model;
    int hwVersion;
};

// Three groups of units: Orvane with hardware version 0, Orvane with version 128, and Delvar
// with version 128. The deployed serial numbers (ten units in all) are not known to this
// library yet: each group holds one placeholder of the serials' length (10 characters) with a
// '?', which no module serial contains (serials are letters and digits), so no real unit
// matches until the real numbers are entered here.
inline constexpr std::array<OpalKellyUnit, 3> opalKellyUnits = {{
    {"?ORVANE-V0", VELMORA_HW_MODEL_ORVANE, 0},
    {"?ORVANE128", VELMORA_HW_MODEL_ORVANE, 128},
    {"?DELVAR128", VELMORA_HW_MODEL_DELVAR, 128},
}};

} // namespace OrvanecAPI
