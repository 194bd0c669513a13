// The description of an FPGA amplifier: its two public property records and its channel-board
// slot layout, built from the model, the hardware version and the user configuration, with
// three optional per-site files in the working directory that change some values:
// - "vcmd.range": the stimulus range and resolution (every model);
// - "<base>_<index>.comp" ("skiv_0.comp", "castra_0.comp"): slot count and channels per slot;
// - "<base>_<index>.cfg" ("orvane_duo_0.cfg"): the gain count of the voltage-clamp configuration.
// Each file's first line is a header and never read for values. Values a device cannot take are
// ignored. The builder sends nothing and keeps no state but the two process-wide slot overrides.
//
// Threads: the caller's; no lock. The override values are process-wide atomics.
#pragma once

#include "velmoraamp.h"

#include <string>
#include <vector>

namespace OrvanecAPI {

// The slot layout of an FPGA amplifier (see HardwareOpalKelly).
struct OpalKellySlotLayout {
    int channelsPerSlot = 16;
    std::vector<int> slotIds{0, 1, 2, 3, 4, 5, 6, 7};
    int extraSlotId = -1;
};

// Fills both records (all but hwvers and bytes 209 to 247 of the main record, which are left as
// they are), the slot layout and the software stimulus status of the model (3, 4, 6 and 8).
void build_opal_kelly_props(int model, int hwVersion, int userConfig, const std::string& serial,
                            velmora_hw_props* props, velmora_hw_props_ex_01* propsEx01,
                            OpalKellySlotLayout* layout, bool* softwareStimulusStatus);

// Reads the slot override file "<base>_<index>.comp": true when it opened and at least one
// usable "slots" or "chans" value was stored in the process-wide overrides.
bool readSlotOverrides(const std::string& base, int index);
// The slot count and channels per slot last read from a slot override file (2 and 16 at load).
int overrideSlotCount();
int overrideChannelsPerSlot();
// Sets both back to their load values (tests).
void resetSlotOverrides();

// The gain count of the gain-table file "<base>_<index>.cfg", or defaultCount without one.
int readGainCount(const std::string& base, int index, int defaultCount);

} // namespace OrvanecAPI
