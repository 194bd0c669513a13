// The property builder of the FPGA amplifiers and its three per-site override files.
#include "hardware_opal_kelly/opal_kelly_props.h"

#include "hardware_opal_kelly/fpga_models.h"

#include "vmu/platform.h"
#include "vmu/text_reader.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>

namespace OrvanecAPI {

namespace {

// ---- Reading the files ---------------------------------------------------------------------

using vmu::TextCursor;

bool startsWith(std::string_view word, std::string_view prefix) {
    return word.substr(0, prefix.size()) == prefix;
}

// ---- Process-wide slot overrides -------------------------------------------------------------

constexpr int kLoadSlotCount = 2;
constexpr int kLoadChannelsPerSlot = 16;

std::atomic<int> gOverrideSlotCount{kLoadSlotCount};
std::atomic<int> gOverrideChannelsPerSlot{kLoadChannelsPerSlot};

// ---- Building the records --------------------------------------------------------------------

// A text field: at most N - 1 characters, then zeros to the end of the field.
template <std::size_t N>
void setText(char16_t (&field)[N], std::u16string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::copy_n(text.data(), n, field);
    std::fill(field + n, field + N, u'\0');
}

// Slot ids 0 .. count - 1 (none for a count of 0 or less).
std::vector<int> firstSlots(int count) {
    std::vector<int> ids;
    for (int id = 0; id < count; ++id) {
        ids.push_back(id);
    }
    return ids;
}

constexpr double kFineDurationLsb = 1e-5;
// 2^31 - 1 ticks of 10 us: the module's word has 32 bits of ticks, but a segment's tick count
// is a signed 32-bit number, so a longer segment could not be taken.
constexpr double kFineDurationMax = 2147483647 * 1e-5;

// The values that set one model apart (its row's column, fpga_models.h), applied over the
// defaults before its version rules; a model the back end does not drive gets this one.
constexpr FpgaPropsColumn kUnknownModel{.deviceName = u"Unknown Amp"};

const FpgaPropsColumn& columnOf(int model) {
    if (model < 0 || model >= kModelCodeBound) {
        return kUnknownModel;
    }
    const FpgaModel& row = kFpgaModelTable[static_cast<std::size_t>(model)];
    return row.driven ? row.props : kUnknownModel;
}

void applyDefaults(int model, const std::string& serial, velmora_hw_props& p,
                   velmora_hw_props_ex_01& ex, OpalKellySlotLayout& slots) {
    p.hw_model = static_cast<VELMORA_HW_MODEL>(model);
    setText(p.serial_number, vmu::widen(serial));
    p.user_config_count = 1;
    setText(p.user_config_name, u"Default");
    p.supports_zap = false;
    p.zap_value_min = 0.0;
    p.zap_value_max = 0.0;
    p.zap_value_lsb = 0.0;
    p.sample_period_min = 5e-5;
    p.sample_period_max = 0.001;
    p.sample_period_lsb = 1e-6;
    p.stimulus_segment_duration_lsb = 1e-4;
    p.stimulus_segment_duration_max = 65535 * 1e-4;
    p.stimulus_ramp_step_size = 0.001;
    p.supports_bessel = true;
    p.bessel_value_min = 0;
    p.bessel_value_max = 255;
    p.utility_dac_min = 0.0;
    p.utility_dac_max = 5.0;
    p.utility_dac_lsb = 5.0 / 255;
    p.n_utility_dacs = 8;
    p.bits_per_sample = 16;
    p.ncslows = 4;
    p.supports_async_stimulus = false;
    p.stimulus_delta_count_max = 255;
    p.stimulus_repeat_count_max = 127;
    p.stimulus_ramp_steps_max = 256;
    p.nslots = 0;

    setText(ex.acquire_units, u"A");
    setText(ex.stimulus_units, u"V");
    ex.nslews = 0;
    ex.stimulus_lsb15_min = 0.0; // set from the final resolution at the end of the build
    ex.stimulus_lsb15_max = 0.0;
    ex.supports_hpf = false;
    ex.hpf_value_min = 0;
    ex.hpf_value_max = 0;
    ex.supports_stimulus_select = true;
    ex.supports_stimulus_steering = false;
    ex.aux_value_min = 0;
    ex.aux_value_max = 0;
    ex.aux_enable = false;
    ex.aux_count = 0;
    ex.trigger_in_debounce_min = 0.0;
    ex.trigger_in_debounce_max = 1.0;
    ex.trigger_in_debounce_lsb = 0.01;
    ex.current_clamp = false;
    ex.voltage_clamp = false;
    ex.aux_flag = false;
    ex.supports_telegraph = false;
    ex.ngains1 = 0;
    setText(ex.gain1_name, u"N/A");
    ex.ngains2 = 0;
    setText(ex.gain2_name, u"N/A");

    slots = OpalKellySlotLayout{};
}

void applyColumn(const FpgaPropsColumn& c, velmora_hw_props& p, OpalKellySlotLayout& slots) {
    setText(p.device_name, c.deviceName);
    if (c.nchans >= 0) {
        p.nchans = c.nchans;
    }
    slots.channelsPerSlot = c.channelsPerSlot;
    p.nsources = c.nsources;
    p.ngains = c.ngains;
    p.ncslows = c.ncslows;
    p.nstimuli = c.nstimuli;
    p.max_stimulus_segments = c.maxStimulusSegments;
    p.supports_async_stimulus = c.asyncStimulus;
    p.supports_oscope = false;
    p.supports_vcmd = c.vcmd;
    p.supports_icmd = false;
    p.stimulus_value_min = c.stimulusMin;
    p.stimulus_value_max = c.stimulusMax;
    p.stimulus_value_lsb = c.stimulusLsb;
    if (c.fineDurations) {
        p.stimulus_segment_duration_lsb = kFineDurationLsb;
        p.stimulus_segment_duration_max = kFineDurationMax;
    }
    p.stimulus_ramp_steps_max = c.rampStepsMax;
    p.stimulus_delta_count_max = c.deltaCountMax;
    p.stimulus_repeat_count_max = c.repeatCountMax;
    p.supports_zap = c.zap;
    if (c.zap) {
        p.zap_value_min = -1.0;
        p.zap_value_max = 127.0 / 128;
        p.zap_value_lsb = 1.0 / 128;
    }
    if (!c.bessel) {
        p.supports_bessel = false;
        p.bessel_value_max = 0;
    }
    if (c.oneVoltUtilityDacs) {
        p.utility_dac_max = 1.0;
        p.utility_dac_lsb = 1.0 / 255;
    }
}

// The two user configurations of the clamp models that have them: 0 voltage clamp (gain count
// from the site's gain-table file, never above the count the model's register table holds,
// which p carries on entry), 1 current clamp with the given resolution.
void applyClampConfig(int userConfig, double currentLsb, int negativeSteps, int positiveSteps,
                      double voltageLsb, double voltageMin, double voltageMax, velmora_hw_props& p,
                      velmora_hw_props_ex_01& ex) {
    if (userConfig == 1) {
        setText(p.user_config_name, u"IClamp or I=0");
        setText(ex.acquire_units, u"V");
        setText(ex.stimulus_units, u"A");
        p.supports_vcmd = false;
        p.supports_icmd = true;
        p.stimulus_value_lsb = currentLsb;
        p.stimulus_value_min = -negativeSteps * currentLsb;
        p.stimulus_value_max = positiveSteps * currentLsb;
        ex.current_clamp = true;
        ex.voltage_clamp = false;
    } else if (userConfig == 0) {
        setText(p.user_config_name, u"VClamp");
        setText(ex.acquire_units, u"A");
        setText(ex.stimulus_units, u"V");
        p.ngains = std::min(readGainCount("orvane_duo", 0, 4), p.ngains);
        p.supports_icmd = false;
        p.supports_vcmd = true;
        p.stimulus_value_lsb = voltageLsb;
        p.stimulus_value_min = voltageMin;
        p.stimulus_value_max = voltageMax;
        ex.current_clamp = false;
        ex.voltage_clamp = true;
    }
}

// ---- Variants: what a hardware version changes -----------------------------------------------

struct StimulusRange3 {
    double min;
    double max;
    double lsb;
};

// The two user configurations of a clamp variant (applyClampConfig).
struct ClampConfig {
    double currentLsb;
    int negativeSteps;
    int positiveSteps;
    double voltageLsb;
    double voltageMin;
    double voltageMax;
};

// The board layout of a variant.
struct SlotSet {
    std::vector<int> ids;
    int extraId = -1;
};

// One variant of a model: the hardware versions it covers and the fields it changes, over the
// model's column. Rows apply in table order (a version can match several rows); within a row
// the plain fields apply first, then the slots, then the clamp configuration.
struct VariantRow {
    int model;
    std::vector<int> versions;
    std::optional<int> userConfigCount;
    std::optional<int> ncslows;
    std::optional<int> ngains;
    std::optional<int> bitsPerSample;
    std::optional<int> nchans;
    std::optional<int> nslews;
    std::optional<bool> bessel; // true: Bessel filter, setting range 0..255; false: none
    bool fineDurations = false;
    std::optional<double> samplePeriodMin;
    std::optional<StimulusRange3> stimulus;
    std::optional<SlotSet> slots;
    // The gain count of user configuration 1 (current clamp), where it differs.
    std::optional<int> currentClampGains;
    // The Skiv's two user configurations: 0 "Default", 16 channels per board; 1 "Turbo", 2
    // channels per board at up to 480 kHz.
    bool turboConfig = false;
    std::optional<ClampConfig> clamp;
};

const std::vector<VariantRow>& variantRows() {
    using M = VELMORA_HW_MODEL;
    // Never destroyed: a thread of the caller's may still list or open while the process exits.
    static const std::vector<VariantRow>& rows = *new std::vector<VariantRow>{
        {.model = M::VELMORA_HW_MODEL_ORVANE,
         .versions = {128},
         .stimulus = StimulusRange3{-0.128, 0.1279375, 6.25e-5}},

        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS,
         .versions = {129, 139, 146},
         .fineDurations = true},
        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS,
         .versions = {128, 131, 132, 133, 134, 138},
         .ncslows = 1,
         .ngains = 2,
         .bitsPerSample = 14,
         .bessel = false},
        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS, .versions = {135}, .ncslows = 3, .ngains = 3},
        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS,
         .versions = {137},
         .nslews = 4,
         .stimulus = StimulusRange3{-2.047, 2.048, 0.001}},
        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS,
         .versions = {140},
         .userConfigCount = 2,
         .currentClampGains = 1,
         .clamp = ClampConfig{0.000125 / 2e7, 2047, 2047, 0.000125, -0.255875, 0.256}},
        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS,
         .versions = {145},
         .userConfigCount = 2,
         .clamp = ClampConfig{0.000125 / 2e7, 2047, 2047, 0.000125, -0.255875, 0.256}},
        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS,
         .versions = {144},
         .userConfigCount = 2,
         .clamp = ClampConfig{0.000125 / 1e7, 2047, 2047, 0.000125, -0.255875, 0.256}},
        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS, .versions = {141}, .nchans = 4},
        {.model = M::VELMORA_HW_MODEL_ORVANE_PLUS, .versions = {142}, .ngains = 7},

        {.model = M::VELMORA_HW_MODEL_SKIV,
         .versions = {3},
         .userConfigCount = 2,
         .ngains = 10,
         .bessel = true,
         .slots = SlotSet{{0, 1, 2, 3, 4, 5, 6, 7}},
         .turboConfig = true},
        {.model = M::VELMORA_HW_MODEL_SKIV,
         .versions = {130},
         .userConfigCount = 2,
         .ngains = 10,
         .bessel = true,
         .slots = SlotSet{{0, 1}},
         .turboConfig = true},
        {.model = M::VELMORA_HW_MODEL_SKIV,
         .versions = {4},
         .bessel = true,
         .stimulus = StimulusRange3{-2.044, 2.048, 0.004}},
        {.model = M::VELMORA_HW_MODEL_SKIV, .versions = {131}, .ngains = 2},
        {.model = M::VELMORA_HW_MODEL_SKIV, .versions = {2, 129}, .bessel = true},

        {.model = M::VELMORA_HW_MODEL_DELVAR,
         .versions = {128},
         .slots = SlotSet{{1, 2, 3, 4, 5, 6}, 7}},
        {.model = M::VELMORA_HW_MODEL_DELVAR, .versions = {129}, .slots = SlotSet{{0}, 1}},

        {.model = M::VELMORA_HW_MODEL_NIMBRA, .versions = {1}, .nchans = 1},

        {.model = M::VELMORA_HW_MODEL_CASTRA,
         .versions = {2},
         .userConfigCount = 2,
         .ncslows = 2,
         .ngains = 2,
         .clamp = ClampConfig{5e-9 / 499, 511, 512, 0.0005, -0.2555, 0.256}},
        {.model = M::VELMORA_HW_MODEL_CASTRA,
         .versions = {3},
         .ncslows = 2,
         .ngains = 2,
         .samplePeriodMin = 1e-4},
        {.model = M::VELMORA_HW_MODEL_CASTRA,
         .versions = {129, 130},
         .stimulus = StimulusRange3{-0.511, 0.512, 0.001},
         .slots = SlotSet{{0}}},
        {.model = M::VELMORA_HW_MODEL_CASTRA, .versions = {131}, .ncslows = 2, .ngains = 2},

        {.model = M::VELMORA_HW_MODEL_KELVO,
         .versions = {1, 2},
         .ncslows = 1,
         .ngains = 2,
         .bitsPerSample = 16},
        {.model = M::VELMORA_HW_MODEL_KELVO,
         .versions = {128, 129},
         .ncslows = 1,
         .ngains = 2,
         .bitsPerSample = 14,
         .slots = SlotSet{{0, 1}}},
    };
    return rows;
}

void applyTurboConfig(int userConfig, velmora_hw_props& p, OpalKellySlotLayout& slots) {
    if (userConfig == 1) {
        setText(p.user_config_name, u"Turbo");
        slots.channelsPerSlot = 2;
        p.sample_period_min = 1.0 / 480000;
    } else {
        setText(p.user_config_name, u"Default");
        slots.channelsPerSlot = 16;
        p.sample_period_min = 5e-5;
    }
    p.sample_period_max = 0.001;
    p.nchans = static_cast<int>(slots.slotIds.size()) * slots.channelsPerSlot;
}

void applyVariant(const VariantRow& row, int userConfig, velmora_hw_props& p,
                  velmora_hw_props_ex_01& ex, OpalKellySlotLayout& slots) {
    if (row.userConfigCount) {
        p.user_config_count = *row.userConfigCount;
    }
    if (row.ncslows) {
        p.ncslows = *row.ncslows;
    }
    if (row.ngains) {
        p.ngains = *row.ngains;
    }
    if (row.bitsPerSample) {
        p.bits_per_sample = *row.bitsPerSample;
    }
    if (row.nchans) {
        p.nchans = *row.nchans;
    }
    if (row.nslews) {
        ex.nslews = *row.nslews;
    }
    if (row.bessel) {
        p.supports_bessel = *row.bessel;
        if (*row.bessel) {
            p.bessel_value_min = 0;
            p.bessel_value_max = 255;
        }
    }
    if (row.fineDurations) {
        p.stimulus_segment_duration_lsb = kFineDurationLsb;
        p.stimulus_segment_duration_max = kFineDurationMax;
    }
    if (row.samplePeriodMin) {
        p.sample_period_min = *row.samplePeriodMin;
    }
    if (row.stimulus) {
        p.stimulus_value_min = row.stimulus->min;
        p.stimulus_value_max = row.stimulus->max;
        p.stimulus_value_lsb = row.stimulus->lsb;
    }
    if (row.slots) {
        slots.slotIds = row.slots->ids;
        slots.extraSlotId = row.slots->extraId;
    }
    if (row.currentClampGains && userConfig == 1) {
        p.ngains = *row.currentClampGains;
    }
    if (row.turboConfig) {
        applyTurboConfig(userConfig, p, slots);
    }
    if (row.clamp) {
        const ClampConfig& c = *row.clamp;
        applyClampConfig(userConfig, c.currentLsb, c.negativeSteps, c.positiveSteps, c.voltageLsb,
                         c.voltageMin, c.voltageMax, p, ex);
    }
}

void applyVariants(int model, int version, int userConfig, velmora_hw_props& p,
                   velmora_hw_props_ex_01& ex, OpalKellySlotLayout& slots) {
    for (const VariantRow& row : variantRows()) {
        if (row.model == model &&
            std::find(row.versions.begin(), row.versions.end(), version) != row.versions.end()) {
            applyVariant(row, userConfig, p, ex, slots);
        }
    }
}

// The board count and the channel count of the board models, after the variant and the site's
// override file ("<base>_0.comp": the Skiv takes its slot count only, the Castra its slot count
// and its channels per board).
void applyBoards(int model, velmora_hw_props& p, OpalKellySlotLayout& slots) {
    const FpgaModel row = fpgaModel(model);
    switch (row.boardCount) {
    case FpgaBoardCount::Fixed: return;
    case FpgaBoardCount::Boards: p.nslots = static_cast<int>(slots.slotIds.size()); break;
    case FpgaBoardCount::BoardsAndChannels:
        p.nslots = static_cast<int>(slots.slotIds.size());
        p.nchans = p.nslots * slots.channelsPerSlot;
        break;
    }
    if (row.overrideFile.empty() || !readSlotOverrides(std::string(row.overrideFile), 0)) {
        return;
    }
    if (row.overrideWidth) {
        // The boards come 32 or 48 channels wide; any other width (the load value when no file
        // has named one) keeps the model's own, which the slot set-up can program.
        const int cps = overrideChannelsPerSlot();
        if (cps == 32 || cps == 48) {
            slots.channelsPerSlot = cps;
        }
    }
    slots.slotIds = firstSlots(overrideSlotCount());
    p.nslots = static_cast<int>(slots.slotIds.size());
    p.nchans = p.nslots * slots.channelsPerSlot;
}

void applyLorimel(velmora_hw_props& p, velmora_hw_props_ex_01& ex) {
    p.stimulus_ramp_step_size = 0.001;
    setText(ex.acquire_units, u"V");
    ex.nslews = 4;
    ex.supports_hpf = true;
    ex.hpf_value_min = 0;
    ex.hpf_value_max = 3;
    ex.supports_stimulus_select = false;
    ex.supports_stimulus_steering = true;
    ex.aux_value_min = 0;
    ex.aux_value_max = 63;
    ex.aux_enable = true;
    ex.aux_count = 16;
}

// The site's stimulus range, over every model and user configuration. The range the file
// leaves (its ends, or the model's where it names none) is taken only when its minimum is below
// its maximum, as the Kovo does: a device has no stimulus in an empty or reversed range, so
// such a pair is ignored and the model's range stays. The resolution is taken on its own.
void applyStimulusRangeFile(velmora_hw_props& p) {
    std::string text;
    if (!vmu::read_text_file("vcmd.range", text)) {
        return;
    }
    const StimulusRange range = parseStimulusRange(text);
    const double minimum = range.min.value_or(p.stimulus_value_min);
    const double maximum = range.max.value_or(p.stimulus_value_max);
    if (minimum < maximum) {
        p.stimulus_value_min = minimum;
        p.stimulus_value_max = maximum;
    }
    if (range.lsb) {
        p.stimulus_value_lsb = *range.lsb;
    }
}

} // namespace

// ---- Parsers ------------------------------------------------------------------------------

namespace {

// "<key> <value>" pairs, one per line after a header line, up to the first line without a key
// or without a value that `read` takes; `use` gets each pair (the rest of its line is ignored).
template <class Read, class Use>
void forEachPair(std::string_view text, Read read, Use use) {
    TextCursor in(text);
    in.skipLine(); // header
    for (;;) {
        in.skipSpace();
        const std::string_view word = in.word();
        if (word.empty()) {
            return;
        }
        in.skipSpace();
        const auto value = read(in);
        if (!value) {
            return;
        }
        in.skipLine();
        use(word, *value);
    }
}

} // namespace

StimulusRange parseStimulusRange(std::string_view text) {
    StimulusRange range;
    forEachPair(
        text, [](TextCursor& in) { return in.numberOrNaN(); },
        [&range](std::string_view word, double value) {
            if (!std::isfinite(value)) {
                return;
            }
            if (startsWith(word, "min")) {
                range.min = value;
            } else if (startsWith(word, "max")) {
                range.max = value;
            } else if (startsWith(word, "lsb") && value > 0.0) {
                range.lsb = value;
            }
        });
    return range;
}

SlotOverrides parseSlotOverrides(std::string_view text) {
    SlotOverrides overrides;
    forEachPair(
        text, [](TextCursor& in) { return in.integer(); },
        [&overrides](std::string_view word, int value) {
            if (startsWith(word, "slots") && value >= 0 && value <= 8) {
                overrides.slotCount = value;
            } else if (startsWith(word, "chans") && (value == 32 || value == 48)) {
                overrides.channelsPerSlot = value;
            }
        });
    return overrides;
}

std::optional<int> parseGainCount(std::string_view text) {
    TextCursor in(text);
    in.skipLine(); // header
    in.skipSpace();
    const std::string_view word = in.word();
    if (word.empty()) {
        return std::nullopt;
    }
    const int count = vmu::leading_integer(word);
    if (count < 0) {
        return std::nullopt;
    }
    return count;
}

// ---- Readers ----------------------------------------------------------------------------------

bool readSlotOverrides(const std::string& base, int index) {
    std::string text;
    if (!vmu::read_text_file(vmu::indexed_file_name(base, index, "comp"), text)) {
        return false;
    }
    const SlotOverrides overrides = parseSlotOverrides(text);
    if (overrides.slotCount) {
        gOverrideSlotCount.store(*overrides.slotCount);
    }
    if (overrides.channelsPerSlot) {
        gOverrideChannelsPerSlot.store(*overrides.channelsPerSlot);
    }
    return overrides.slotCount || overrides.channelsPerSlot;
}

int overrideSlotCount() { return gOverrideSlotCount.load(); }

int overrideChannelsPerSlot() { return gOverrideChannelsPerSlot.load(); }

void resetSlotOverrides() {
    gOverrideSlotCount.store(kLoadSlotCount);
    gOverrideChannelsPerSlot.store(kLoadChannelsPerSlot);
}

int readGainCount(const std::string& base, int index, int defaultCount) {
    std::string text;
    if (!vmu::read_text_file(vmu::indexed_file_name(base, index, "cfg"), text)) {
        return defaultCount;
    }
    return parseGainCount(text).value_or(defaultCount);
}

// ---- The builder --------------------------------------------------------------------------

void build_opal_kelly_props(int model, int hwVersion, int userConfig, const std::string& serial,
                            velmora_hw_props* props, velmora_hw_props_ex_01* propsEx01,
                            OpalKellySlotLayout* layout, bool* softwareStimulusStatus) {
    velmora_hw_props& p = *props;
    velmora_hw_props_ex_01& ex = *propsEx01;
    OpalKellySlotLayout slots;

    applyDefaults(model, serial, p, ex, slots);
    applyColumn(columnOf(model), p, slots);
    if (model == VELMORA_HW_MODEL_ORVANE_PLUS) {
        ex.voltage_clamp = true;
    }
    applyVariants(model, hwVersion, userConfig, p, ex, slots);
    applyBoards(model, p, slots);
    if (model == VELMORA_HW_MODEL_ORVANE_PLUS) {
        p.stimulus_ramp_step_size = 4 * p.stimulus_value_lsb;
    } else if (model == VELMORA_HW_MODEL_LORIMEL) {
        applyLorimel(p, ex);
    }
    applyStimulusRangeFile(p);
    ex.stimulus_lsb15_min = -15 * p.stimulus_value_lsb;
    ex.stimulus_lsb15_max = 15 * p.stimulus_value_lsb;

    if (layout != nullptr) {
        *layout = std::move(slots);
    }
    if (softwareStimulusStatus != nullptr) {
        *softwareStimulusStatus = fpgaModel(model).softwareStimulusStatus;
    }
}

} // namespace OrvanecAPI
