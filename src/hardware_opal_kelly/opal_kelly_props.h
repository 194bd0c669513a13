// The description of an FPGA amplifier: its two public property records and its channel-board
// slot layout, built from the model, the hardware version and the user configuration, with
// three optional per-site files in the working directory that change some values:
// - "vcmd.range": the stimulus range and resolution (every model);
// - "<base>_<index>.comp" ("skiv_0.comp", "castra_0.comp"): slot count and channels per slot;
// - "<base>_<index>.cfg" ("orvane_duo_0.cfg"): the gain count of the voltage-clamp configuration.
// Each file's first line is a header and never read for values; after it, each line starts with
// a word. Numbers are read in the C locale whatever the process locale. Values a device cannot
// take are ignored (the line counts as one with an unknown word). The builder sends nothing and
// keeps no state but the two process-wide slot overrides.
//
// Threads: the caller's; no lock. The override values are process-wide atomics.
#pragma once

#include "velmoraamp.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvanecAPI {

// The slot layout of an FPGA amplifier (see HardwareOpalKelly).
struct OpalKellySlotLayout {
    int channelsPerSlot = 16;
    std::vector<int> slotIds{0, 1, 2, 3, 4, 5, 6, 7};
    int extraSlotId = -1;
};

// Fills both records and, when given, the slot layout and the software stimulus status of the
// model (from its row in fpga_models.h: the Skiv, Delvar, Castra and Kelvo). Every named field
// is written except hwvers of the main record (and nchans for a model the builder does not
// know); reserved and padding bytes are never touched. Texts are cut to their field with a
// terminator and the rest of the field zeroed.
// props and propsEx01 must not be null; layout and softwareStimulusStatus may be (a query that
// only wants the records).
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

// ---- The file parsers, over the file's bytes ---------------------------------------------
// Each skips the header line, never reads past the text and never fails: reading stops at the
// first line without a word followed by a number of the kind expected, and what was read before
// it stays. A CR LF pair ends a line like a lone LF.

// "vcmd.range": words beginning with "min", "max" or "lsb" followed by a number. A later line
// wins. Refused (the line is skipped): a number that is not finite, an lsb of 0 or below. The
// builder then takes the range only when its minimum is below its maximum (with the model's
// own end for one the file does not name); otherwise the model's range stays.
struct StimulusRange {
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> lsb;
};
StimulusRange parseStimulusRange(std::string_view text);

// Slot override file: words beginning with "slots" or "chans" followed by an integer (what
// follows its digits on the line is dropped). Refused (the line is skipped): a slot count
// outside 0..8, which the slot words of the FPGA cannot carry; channels per slot other than 32
// or 48, the only board widths of the model that takes them.
struct SlotOverrides {
    std::optional<int> slotCount;
    std::optional<int> channelsPerSlot;
};
SlotOverrides parseSlotOverrides(std::string_view text);

// Gain-table file: the leading decimal integer of the first word after the header line (0 when
// the word starts with neither a digit nor a sign). Nothing when there is no such word or the
// count is negative.
std::optional<int> parseGainCount(std::string_view text);

} // namespace OrvanecAPI
