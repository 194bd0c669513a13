// What the calibration switches share: the lookup of the current user configuration's stored
// tables.
#pragma once

#include "device/hardware.h"
#include "vmu/vmu.h"

namespace OrvanecAPI::calibration_access {

// The current user configuration's entry of a per-user-configuration table. A device whose
// tables have no entry for it (never sized, or a user configuration beyond them) is not set
// up to switch its calibration: VELMORA_ERR_INTERNAL after a location line of the caller's
// site.
template <class T, std::size_t N>
const Grid<T, N>& storedEntry(const UserConfigTables<T, N>& tables, int userConfig,
                              const char* unit, unsigned line, const char* function) {
    if (userConfig < 0 || userConfig >= tables.count()) {
        vmu::raise(unit, line, function, VELMORA_ERR_INTERNAL);
    }
    return tables.entry(userConfig);
}

} // namespace OrvanecAPI::calibration_access
