// The property builder (not written yet: records are left as they are).
#include "hardware_opal_kelly/opal_kelly_props.h"

namespace OrvanecAPI {

void build_opal_kelly_props(int, int, int, const std::string&, velmora_hw_props*,
                            velmora_hw_props_ex_01*, OpalKellySlotLayout*, bool*) {}
bool readSlotOverrides(const std::string&, int) { return false; }
int overrideSlotCount() { return 2; }
int overrideChannelsPerSlot() { return 16; }
void resetSlotOverrides() {}
int readGainCount(const std::string&, int, int defaultCount) { return defaultCount; }

} // namespace OrvanecAPI
