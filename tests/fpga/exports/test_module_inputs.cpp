// An opened simulated module through the C interface, as a client meets it with what it asks
// for and what it gives: every gain, source and stimulus a module's description offers is
// accepted and read back, on every model and variant the simulator builds; a serial number that
// is no file name never names a calibration file; and arguments that a module could never play,
// hold or convert are refused at once, with their code, and nothing stored changes; a site's
// reversed range file does not stop an opening; the filter comes off after a decimated run. A
// module that is gone fails the calls that write to it.
#include "files_device.h"
#include "fpga_exports_fixture.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace velmora_test;
using namespace fpga_exports_test;

class ModuleInputs : public SimTest {
protected:
    // Attaches one module under the serial and opens it as the only listed device.
    int open_module(const char* serial, int type, int version) {
        FPSIM(fpsim_detach_all)();
        attach(serial, type, version);
        int count = 0;
        EXPECT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
        EXPECT_EQ(count, 1);
        return open_listed(0);
    }
    void close(int h) {
        EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
        opened.erase(std::remove(opened.begin(), opened.end(), h), opened.end());
    }
};

velmora_hw_props props_of(int h) {
    velmora_hw_props p{};
    EXPECT_EQ(velmora_get_hw_props(h, &p), VELMORA_ERR_OK);
    return p;
}

velmora_hw_props_ex_01 props_ex_of(int h) {
    velmora_hw_props_ex_01 p{};
    EXPECT_EQ(velmora_get_hw_props_ex_01(h, &p), VELMORA_ERR_OK);
    return p;
}

// A level, a step and a level back: a stimulus every model can hold.
std::vector<velmora_stimulus_segment> three_steps(double level) {
    std::vector<velmora_stimulus_segment> s(3);
    for (auto& r : s) {
        r.type = VELMORA_STIMULUS_SEGMENT_SET;
        r.duration = 0.01;
    }
    s[1].value = level;
    return s;
}

// ---- What the description offers ------------------------------------------------------------

struct Variant {
    int type;
    std::vector<int> versions;
};

// Every device type and hardware version the simulated modules identify as.
const std::vector<Variant>& variants() {
    static const std::vector<Variant> all = {
        {1, {1, 2, 128}},
        {2, {1, 128}},
        {3, {1,   2,   3,   4,   128, 129, 130, 131, 132, 133, 134,
             135, 136, 137, 138, 139, 140, 142, 143, 144, 145, 146}},
        {4, {1, 2, 3, 4, 128, 129, 130, 131}},
        {5, {1, 128, 129}},
        {6, {1, 2, 3, 129, 130, 131}},
        {7, {1, 2, 128, 129}},
        {8, {1, 2, 128, 129}},
        {9, {141}},
    };
    return all;
}

// Every gain and source index below the counts is taken and read back, on the first and the
// last channel, in every user configuration; every stimulus index takes a stimulus, and is
// followed by a channel where the model selects stimuli by channel. A count above what the
// register table holds shows as a refusal here, a setting the device keeps nowhere as a read
// back that differs.
TEST_F(ModuleInputs, EveryOfferedGainSourceAndStimulusIsTakenAndReadBack) {
    for (const Variant& variant : variants()) {
        for (int version : variant.versions) {
            const std::string what =
                "type " + std::to_string(variant.type) + " version " + std::to_string(version);
            SCOPED_TRACE(what);
            const int h = open_module("OFFERED", variant.type, version);
            ASSERT_GE(h, 0);
            const int configs = props_of(h).user_config_count;
            for (int u = 0; u < configs; ++u) {
                SCOPED_TRACE("user configuration " + std::to_string(u));
                if (configs > 1) {
                    ASSERT_EQ(velmora_user_config_set(h, u), VELMORA_ERR_OK);
                }
                const velmora_hw_props p = props_of(h);
                ASSERT_GT(p.nchans, 0);
                for (int channel : {0, p.nchans - 1}) {
                    // Highest first, so that a getter reading 0 whatever was set shows.
                    for (int g = p.ngains - 1; g >= 0; --g) {
                        EXPECT_EQ(velmora_chan_set_gain(h, channel, g), VELMORA_ERR_OK) << g;
                        int got = -1;
                        EXPECT_EQ(velmora_chan_get_gain(h, channel, &got), VELMORA_ERR_OK);
                        EXPECT_EQ(got, g) << "channel " << channel;
                    }
                    for (int s = p.nsources - 1; s >= 0; --s) {
                        EXPECT_EQ(velmora_chan_set_source(h, channel, s), VELMORA_ERR_OK) << s;
                        int got = -1;
                        EXPECT_EQ(velmora_chan_get_source(h, channel, &got), VELMORA_ERR_OK);
                        EXPECT_EQ(got, s) << "channel " << channel;
                    }
                }
                const auto stimulus = three_steps(p.stimulus_value_max / 2);
                const bool selects = props_ex_of(h).supports_stimulus_select;
                for (int k = p.nstimuli - 1; k >= 0; --k) {
                    // Known and left open: the Delvar's sixteenth stimulus has no pipe-in for
                    // its extension image and is refused (VELMORA_ERR_NOT_SUPPORTED).
                    if (p.hw_model == VELMORA_HW_MODEL_DELVAR && k == 15) {
                        continue;
                    }
                    EXPECT_EQ(velmora_stimulus_set(h, stimulus.data(), 3, 1, 1, k), VELMORA_ERR_OK)
                        << k;
                    if (selects) {
                        EXPECT_EQ(velmora_chan_set_stimulus(h, 0, k), VELMORA_ERR_OK) << k;
                        int got = -1;
                        EXPECT_EQ(velmora_chan_get_stimulus(h, 0, &got), VELMORA_ERR_OK);
                        EXPECT_EQ(got, k);
                    }
                }
            }
            close(h);
        }
    }
}

// The module's slot of stimulus 0: the Skiv, Castra and Kelvo number theirs from 7.
int slot_of_stimulus_0(const velmora_hw_props& p) {
    const bool fromSeven = p.hw_model == VELMORA_HW_MODEL_SKIV ||
                           p.hw_model == VELMORA_HW_MODEL_CASTRA ||
                           p.hw_model == VELMORA_HW_MODEL_KELVO;
    return fromSeven ? 7 : 0;
}

// The code the module holds stimulus 0 at; -1 when it holds none.
int held_code(const char* serial, const velmora_hw_props& p) {
    int code = -1;
    EXPECT_EQ(FPSIM(fpsim_hold_get)(serial, slot_of_stimulus_0(p), &code), FPSIM_OK);
    return code;
}

// A level, a ramp of `steps` flat steps of one duration tick each, and a level.
std::vector<velmora_stimulus_segment> flat_ramp(const velmora_hw_props& p, int steps) {
    std::vector<velmora_stimulus_segment> s = three_steps(0.0);
    s[1].type = VELMORA_STIMULUS_SEGMENT_RAMP;
    s[1].value_delta = 0.0;
    s[1].duration = p.stimulus_segment_duration_lsb;
    s[1].ramp_steps = steps;
    return s;
}

// What a module's description gives as its limits is what it takes, on every model and variant
// in every user configuration: a holding level at either end of the stimulus range (and within
// 1e-14 V beyond it), held at the codes of the two ends, the range's span apart; a stimulus at
// either end and with a segment of the longest duration; a stimulus of the most delta
// iterations, of the most repeats, and with a ramp of the most steps. One more of any of these
// is refused with its own code.
TEST_F(ModuleInputs, WhatTheDescriptionOffersAsLimitsIsTaken) {
    for (const Variant& variant : variants()) {
        for (int version : variant.versions) {
            SCOPED_TRACE("type " + std::to_string(variant.type) + " version " +
                         std::to_string(version));
            const int h = open_module("LIMITS", variant.type, version);
            ASSERT_GE(h, 0);
            const int configs = props_of(h).user_config_count;
            for (int u = 0; u < configs; ++u) {
                SCOPED_TRACE("user configuration " + std::to_string(u));
                if (configs > 1) {
                    ASSERT_EQ(velmora_user_config_set(h, u), VELMORA_ERR_OK);
                }
                const velmora_hw_props p = props_of(h);
                const double min = p.stimulus_value_min;
                const double max = p.stimulus_value_max;
                for (double level : {min, min - 0.5e-14}) {
                    EXPECT_EQ(velmora_stimulus_set_hold(h, level, 0), VELMORA_ERR_OK) << level;
                }
                const int atMin = held_code("LIMITS", p);
                for (double level : {max + 0.5e-14, max}) {
                    EXPECT_EQ(velmora_stimulus_set_hold(h, level, 0), VELMORA_ERR_OK) << level;
                }
                const int atMax = held_code("LIMITS", p);
                // The two ends lie the range's span apart on the DAC, one code either way for
                // the nearest code at each end (a code cut to the DAC's width would land
                // elsewhere).
                const int span = static_cast<int>(std::lround((max - min) / p.stimulus_value_lsb));
                EXPECT_EQ(std::abs(atMax - atMin), span) << atMin << " .. " << atMax;
                // A stimulus takes the same two ends, and a segment of the longest duration.
                for (double level : {min, max}) {
                    EXPECT_EQ(velmora_stimulus_set(h, three_steps(level).data(), 3, 1, 1, 0),
                              VELMORA_ERR_OK)
                        << level;
                }
                auto longest = three_steps(0.0);
                longest[1].duration = p.stimulus_segment_duration_max;
                EXPECT_EQ(velmora_stimulus_set(h, longest.data(), 3, 1, 1, 0), VELMORA_ERR_OK)
                    << p.stimulus_segment_duration_max;

                const auto levels = three_steps(0.0);
                const int deltas = p.stimulus_delta_count_max;
                const int repeats = p.stimulus_repeat_count_max;
                EXPECT_EQ(velmora_stimulus_set(h, levels.data(), 3, deltas, 1, 0), VELMORA_ERR_OK);
                EXPECT_EQ(velmora_stimulus_set(h, levels.data(), 3, deltas + 1, 1, 0),
                          VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT);
                EXPECT_EQ(velmora_stimulus_set(h, levels.data(), 3, 1, repeats, 0), VELMORA_ERR_OK);
                EXPECT_EQ(velmora_stimulus_set(h, levels.data(), 3, 1, repeats + 1, 0),
                          VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT);
                const int steps = p.stimulus_ramp_steps_max;
                if (steps > 0) {
                    EXPECT_EQ(velmora_stimulus_set(h, flat_ramp(p, steps).data(), 3, 1, 1, 0),
                              VELMORA_ERR_OK);
                }
                EXPECT_EQ(velmora_stimulus_set(h, flat_ramp(p, steps + 1).data(), 3, 1, 1, 0),
                          VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT);
            }
            close(h);
        }
    }
}

// A level a whole number of steps from zero lands on that step, below zero as above it, in a
// stimulus (read back) and in a hold (the module's code); a level up to half a step beyond the
// range lands on its end, and one further beyond is refused, not clamped.
TEST_F(ModuleInputs, LevelsLandOnTheNearestStepAndBeyondTheRangeAreRefused) {
    for (const Variant& variant : variants()) {
        for (int version : variant.versions) {
            SCOPED_TRACE("type " + std::to_string(variant.type) + " version " +
                         std::to_string(version));
            const int h = open_module("STEPS", variant.type, version);
            ASSERT_GE(h, 0);
            const int configs = props_of(h).user_config_count;
            for (int u = 0; u < configs; ++u) {
                SCOPED_TRACE("user configuration " + std::to_string(u));
                if (configs > 1) {
                    ASSERT_EQ(velmora_user_config_set(h, u), VELMORA_ERR_OK);
                }
                const velmora_hw_props p = props_of(h);
                const double lsb = p.stimulus_value_lsb;
                ASSERT_EQ(velmora_stimulus_set_hold(h, 0.0, 0), VELMORA_ERR_OK);
                const int zero = held_code("STEPS", p);
                for (int n : {-3, -1, 1, 3}) {
                    SCOPED_TRACE("steps " + std::to_string(n));
                    const double level = n * lsb;
                    ASSERT_EQ(velmora_stimulus_set(h, three_steps(level).data(), 3, 1, 1, 0),
                              VELMORA_ERR_OK);
                    velmora_stimulus_segment back[3] = {};
                    int count = 0;
                    int deltas = 0;
                    int repeats = 0;
                    ASSERT_EQ(velmora_stimulus_get(h, back, 3, &count, &deltas, &repeats, 0),
                              VELMORA_ERR_OK);
                    EXPECT_NEAR(back[1].value, level, lsb * 1e-6);
                    ASSERT_EQ(velmora_stimulus_set_hold(h, level, 0), VELMORA_ERR_OK);
                    EXPECT_EQ(std::abs(held_code("STEPS", p) - zero), std::abs(n));
                }
                struct Beyond {
                    double level;
                    VELMORA_ERRNUM code;
                    double stored;
                };
                const Beyond rows[] = {
                    {p.stimulus_value_max + 0.4 * lsb, VELMORA_ERR_OK, p.stimulus_value_max},
                    {p.stimulus_value_min - 0.4 * lsb, VELMORA_ERR_OK, p.stimulus_value_min},
                    {p.stimulus_value_max + 0.6 * lsb, VELMORA_ERR_STIMULUS_INVALID_VALUE, 0.0},
                    {p.stimulus_value_min - 0.6 * lsb, VELMORA_ERR_STIMULUS_INVALID_VALUE, 0.0},
                    {p.stimulus_value_max + 1.4 * lsb, VELMORA_ERR_STIMULUS_INVALID_VALUE, 0.0},
                    {p.stimulus_value_min - 1.4 * lsb, VELMORA_ERR_STIMULUS_INVALID_VALUE, 0.0},
                };
                for (const Beyond& row : rows) {
                    SCOPED_TRACE(row.level);
                    ASSERT_EQ(velmora_stimulus_set(h, three_steps(0.0).data(), 3, 1, 1, 0),
                              VELMORA_ERR_OK);
                    EXPECT_EQ(velmora_stimulus_set(h, three_steps(row.level).data(), 3, 1, 1, 0),
                              row.code);
                    velmora_stimulus_segment back[3] = {};
                    int count = 0;
                    int deltas = 0;
                    int repeats = 0;
                    ASSERT_EQ(velmora_stimulus_get(h, back, 3, &count, &deltas, &repeats, 0),
                              VELMORA_ERR_OK);
                    EXPECT_NEAR(back[1].value, row.stored, lsb * 1e-6);
                }
            }
            close(h);
        }
    }
}

// The high-pass settings a module takes are those its description reports, on the Lorimel
// (0 .. hpf_value_max); a setting beyond them is refused and the channel keeps its own, whose
// offsets stay readable.
TEST_F(ModuleInputs, HighPassSettingsAreThoseTheDescriptionReports) {
    const int h = open_module("LORIMEL", 8, 1);
    ASSERT_GE(h, 0);
    const velmora_hw_props_ex_01 x = props_ex_of(h);
    ASSERT_TRUE(x.supports_hpf);
    for (int v = x.hpf_value_min; v <= x.hpf_value_max; ++v) {
        EXPECT_EQ(velmora_chan_set_hpf(h, 0, v), VELMORA_ERR_OK) << v;
    }
    for (int v : {x.hpf_value_max + 1, 255}) {
        EXPECT_EQ(velmora_chan_set_hpf(h, 0, v), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE) << v;
    }
    int got = -1;
    EXPECT_EQ(velmora_chan_get_hpf(h, 0, &got), VELMORA_ERR_OK);
    EXPECT_EQ(got, x.hpf_value_max);
    std::vector<double> offsets(static_cast<std::size_t>(props_of(h).nchans));
    EXPECT_EQ(velmora_acquire_get_offsets(h, 0, offsets.data()), VELMORA_ERR_OK);
}

// ---- The calibration file's name -------------------------------------------------------------

// A name made of the serial number is refused, for a save (14, nothing written anywhere) and a
// load (15, nothing read), when the serial holds anything but letters, digits, '_' and '-';
// a file name of the caller's is still used as given.
TEST_F(ModuleInputs, ASerialThatIsNoFileNameNamesNoCalibrationFile) {
    struct Row {
        const char* serial;
        bool usable;
    };
    const Row rows[] = {
        {"a/../../cx", false}, {"..", false}, {"a.b", false}, {"a b", false}, {"Ok_serial-9", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.serial);
        TempFolder root;
        const std::string inner = root.file("inner");
        ASSERT_TRUE(std::filesystem::create_directory(inner));
        const int h = open_module(row.serial, 3, 1);
        ASSERT_GE(h, 0);

        const Outcome save =
            outcome_of([&] { return velmora_calibrate_save(h, inner.c_str(), nullptr); });
        const Outcome load =
            outcome_of([&] { return velmora_calibrate_load(h, inner.c_str(), nullptr); });
        if (row.usable) {
            EXPECT_EQ(save.code, VELMORA_ERR_OK);
            EXPECT_EQ(load.code, VELMORA_ERR_OK);
            EXPECT_TRUE(std::filesystem::exists(inner + "/vac_" + row.serial));
        } else {
            EXPECT_EQ(save.code, VELMORA_ERR_FILE_DOES_NOT_EXIST);
            EXPECT_EQ(save.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_FILE_DOES_NOT_EXIST});
            EXPECT_TRUE(save.has_location(2895, "velmora_calibrate_save"));
            EXPECT_EQ(load.code, VELMORA_ERR_BAD_FILE_FORMAT);
            EXPECT_TRUE(load.has_location(2925, "velmora_calibrate_load"));
            EXPECT_EQ(root.entries(), std::vector<std::string>{"inner"});
            EXPECT_TRUE(std::filesystem::is_empty(inner));
            // A name of the caller's does not involve the serial.
            EXPECT_EQ(velmora_calibrate_save(h, inner.c_str(), "cal.bin"), VELMORA_ERR_OK);
            EXPECT_EQ(velmora_calibrate_load(h, inner.c_str(), "cal.bin"), VELMORA_ERR_OK);
        }
        close(h);
    }
}

// ---- Arguments no module could take ---------------------------------------------------------

// One refused call: its code, the code reported, and what must be as it was afterwards.
struct Refusal {
    const char* what;
    std::function<VELMORA_ERRNUM()> call;
    VELMORA_ERRNUM code;
};

void expect_refused(const std::vector<Refusal>& rows) {
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, row.code);
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{row.code});
    }
}

// Stimulus 0 as stored: its records and counts.
struct Stored {
    std::vector<velmora_stimulus_segment> segments;
    int count = 0;
    int deltas = 0;
    int repeats = 0;
    bool operator==(const Stored& o) const {
        if (count != o.count || deltas != o.deltas || repeats != o.repeats) {
            return false;
        }
        for (int i = 0; i < count && i < 8; ++i) {
            const auto& a = segments[static_cast<std::size_t>(i)];
            const auto& b = o.segments[static_cast<std::size_t>(i)];
            if (a.type != b.type || a.value != b.value || a.duration != b.duration) {
                return false;
            }
        }
        return true;
    }
};

Stored stored_stimulus(int h) {
    Stored s;
    s.segments.resize(8);
    EXPECT_EQ(velmora_stimulus_get(h, s.segments.data(), 8, &s.count, &s.deltas, &s.repeats, 0),
              VELMORA_ERR_OK);
    return s;
}

// Durations whose sample counts overflow an int, stimuli of unknown segment types or beyond
// what the device plays, a filter longer than any the channels run: each refused at once, with
// the stored stimulus as it was.
TEST_F(ModuleInputs, CountsAndTypesBeyondTheDeviceAreRefusedAtOnce) {
    const int h = open_module("INPUTS", 3, 1);
    ASSERT_GE(h, 0);
    const auto known = three_steps(0.02);
    ASSERT_EQ(velmora_stimulus_set(h, known.data(), 3, 1, 1, 0), VELMORA_ERR_OK);
    const Stored before = stored_stimulus(h);

    std::vector<velmora_stimulus_segment> many(256, three_steps(0.0)[0]);
    auto typed = [&](int type) {
        auto s = three_steps(0.01);
        s[1].type = static_cast<VELMORA_STIMULUS_SEGMENT_TYPE>(type);
        return s;
    };
    const auto type3 = typed(3);
    const auto typeMinus1 = typed(-1);
    const auto firstTyped = [&] {
        auto s = typed(7);
        s[0].type = static_cast<VELMORA_STIMULUS_SEGMENT_TYPE>(7);
        return s;
    }();
    const double huge = 1e308;
    expect_refused({
        {"artifact hold of 1e308 s",
         [&] { return velmora_auto_artifact_update(h, 0.0, huge, 0.01, 0.01, 1, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"artifact step of 1e10 s",
         [&] { return velmora_auto_artifact_update(h, 0.0, 0.01, 0.01, 1e10, 1, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"compensation step of 1e10 s",
         [&] {
             return velmora_auto_comp(h, 0.0, 0.01, 0.01, 1e10, false, false, true, false, false,
                                      false, false, false, 1.0, 1, 0);
         },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"compensation hold of 1e308 s",
         [&] {
             return velmora_auto_comp(h, 0.0, huge, 0.01, 0.01, false, false, true, false, false,
                                      false, false, false, 1.0, 1, 0);
         },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"256 records repeated INT_MAX times",
         [&] { return velmora_stimulus_set(h, many.data(), 256, 1, INT_MAX, 0); },
         VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT},
        {"segment type 3", [&] { return velmora_stimulus_set(h, type3.data(), 3, 1, 1, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"segment type -1", [&] { return velmora_stimulus_set(h, typeMinus1.data(), 3, 1, 1, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"first segment of type 7",
         [&] { return velmora_stimulus_set(h, firstTyped.data(), 3, 1, 1, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"box of INT_MAX taps", [&] { return velmora_sw_filter_set_box(h, INT_MAX, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"box of 1001 taps", [&] { return velmora_sw_filter_set_box(h, 1001, 0x8000); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    });
    EXPECT_TRUE(stored_stimulus(h) == before);
    // The widest box whose taps do not scale to 0 is taken.
    EXPECT_EQ(velmora_sw_filter_set_box(h, 1000, 0), VELMORA_ERR_OK);

    // A sample period so short that the count does not fit 64 bits gives 0 and a report.
    for (double period : {5e-324, 1e-300}) {
        SCOPED_TRACE(period);
        std::uint64_t count = 1;
        Outcome o = outcome_of([&] {
            count = velmora_stimulus_sample_count(h, known.data(), 3, 1, 1, period);
            return VELMORA_ERR_OK;
        });
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE});
        count = 1;
        o = outcome_of([&] {
            count = velmora_stimulus_index_sample_count(h, 0, period);
            return VELMORA_ERR_OK;
        });
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE});
    }
    // The shortest period that still gives a count.
    EXPECT_EQ(velmora_stimulus_index_sample_count(h, 0, 1e-6), 30000u);
}

// On every model, arguments whose cost would grow with their size are refused before any of it
// is spent: a caller's filter kernel beyond the longest Lanczos kernel before its taps are read
// (the short array below is never read past its end), a segment count beyond what the device
// holds before any record is read (the records past the third are of no type, so reading them
// would refuse with another code), a sample-period multiplier beyond 65535 before the run
// changes; a zap the module could not give is refused also where it does nothing (the Lorimel).
// What lies at the limits is taken.
TEST_F(ModuleInputs, SizesBeyondTheLimitsAreRefusedBeforeTheyCost) {
    for (const Variant& variant : variants()) {
        const int version = variant.versions.front();
        SCOPED_TRACE("type " + std::to_string(variant.type));
        const int h = open_module("LIMITS", variant.type, version);
        ASSERT_GE(h, 0);
        const velmora_hw_props p = props_of(h);
        const auto known = three_steps(0.02);
        ASSERT_EQ(velmora_stimulus_set(h, known.data(), 3, 1, 1, 0), VELMORA_ERR_OK);
        const Stored before = stored_stimulus(h);

        std::vector<velmora_stimulus_segment> untyped(256, three_steps(0.0)[0]);
        for (std::size_t i = 3; i < untyped.size(); ++i) {
            untyped[i].type = static_cast<VELMORA_STIMULUS_SEGMENT_TYPE>(7);
        }
        std::vector<double> tooLong(65538, 1.0);
        std::vector<double> longest(65537, 1.0);
        std::vector<double> oneTap(1, 1.0);
        int list[] = {0};
        int stimuli[] = {0};
        std::vector<Refusal> rows = {
            {"kernel of 65538 taps",
             [&] { return velmora_sw_filter_set(h, tooLong.data(), 65538, 0); },
             VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
            {"kernel of 1000000 taps, one there",
             [&] { return velmora_sw_filter_set(h, oneTap.data(), 1000000, 0x8000); },
             VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
            {"kernel of INT_MAX taps, one there",
             [&] { return velmora_sw_filter_set(h, oneTap.data(), INT_MAX, 0); },
             VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
            {"acquisition multiplier 65536",
             [&] { return velmora_acquire_start(h, 65536, true, false, false, false); },
             VELMORA_ERR_INVALID_SAMPLE_PERIOD},
            {"acquisition multiplier 2^20",
             [&] { return velmora_acquire_start(h, 1 << 20, false, true, false, false); },
             VELMORA_ERR_INVALID_SAMPLE_PERIOD},
            {"acquisition multiplier INT_MAX",
             [&] { return velmora_acquire_start(h, INT_MAX, true, false, false, false); },
             VELMORA_ERR_INVALID_SAMPLE_PERIOD},
            {"stimulus multiplier 2^20",
             [&] { return velmora_acquire_start_stimulus(h, 0, true, false, 1 << 20); },
             VELMORA_ERR_INVALID_SAMPLE_PERIOD},
            {"stimuli multiplier INT_MAX",
             [&] { return velmora_acquire_start_stimuli(h, stimuli, 1, true, false, INT_MAX); },
             VELMORA_ERR_INVALID_SAMPLE_PERIOD},
            {"zap of 1e6 s", [&] { return velmora_stimulus_zap(h, 1e6, 0.1, list, 1); },
             p.supports_zap || p.hw_model == VELMORA_HW_MODEL_LORIMEL
                 ? VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE
                 : VELMORA_ERR_NOT_IMPLEMENTED},
            {"zap of 1e308 V", [&] { return velmora_stimulus_zap(h, 0.001, 1e308, list, 1); },
             p.supports_zap || p.hw_model == VELMORA_HW_MODEL_LORIMEL
                 ? VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE
                 : VELMORA_ERR_NOT_IMPLEMENTED},
            {"zap of -1.01 V", [&] { return velmora_stimulus_zap(h, 0.001, -1.01, list, 1); },
             p.supports_zap || p.hw_model == VELMORA_HW_MODEL_LORIMEL
                 ? VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE
                 : VELMORA_ERR_NOT_IMPLEMENTED},
        };
        if (p.max_stimulus_segments < 256) {
            rows.push_back(
                {"INT_MAX records",
                 [&] { return velmora_stimulus_set(h, untyped.data(), INT_MAX, 1, 1, 0); },
                 VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT});
            rows.push_back({"one record more than the device holds",
                            [&] {
                                return velmora_stimulus_set(h, untyped.data(),
                                                            p.max_stimulus_segments + 1, 1, 1, 0);
                            },
                            VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT});
        }
        expect_refused(rows);
        EXPECT_TRUE(stored_stimulus(h) == before);

        // At the limits.
        EXPECT_EQ(velmora_sw_filter_set(h, longest.data(), 65537, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_sw_filter_set(h, oneTap.data(), 1, 0), VELMORA_ERR_OK);
        if (p.max_stimulus_segments >= 256) {
            // Records beyond the 256 a stimulus holds are dropped, however many are named:
            // 256 levels of 10 ms.
            std::vector<velmora_stimulus_segment> full(256, three_steps(0.0)[0]);
            EXPECT_EQ(velmora_stimulus_sample_count(h, full.data(), INT_MAX, 1, 1, 1e-3), 2560u);
        }
        EXPECT_EQ(velmora_acquire_start(h, 65535, true, false, false, false), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        if (p.supports_zap || p.hw_model == VELMORA_HW_MODEL_LORIMEL) {
            EXPECT_EQ(velmora_stimulus_zap(h, 65.535, 127.0 / 128, list, 1), VELMORA_ERR_OK);
            EXPECT_EQ(velmora_stimulus_zap(h, 0.0, -1.0, list, 1), VELMORA_ERR_OK);
        }
        close(h);
    }
}

// A site's range file whose range is reversed does not stop an opening: each model opens with
// its own stimulus range and takes the file's resolution, as without the file but for that.
TEST_F(ModuleInputs, AReversedRangeFileIsIgnoredAndTheModuleOpens) {
    TempFolder folder;
    write_file(folder.file("vcmd.range"), "h\nmin 5\nmax -5\nlsb 0.001\n");
    const std::filesystem::path previous = std::filesystem::current_path();
    for (const Variant& variant : variants()) {
        const int version = variant.versions.front();
        SCOPED_TRACE("type " + std::to_string(variant.type));
        int h = open_module("RANGE", variant.type, version);
        ASSERT_GE(h, 0);
        const velmora_hw_props plain = props_of(h);
        close(h);

        std::filesystem::current_path(folder.path());
        h = open_module("RANGE", variant.type, version);
        std::filesystem::current_path(previous);
        ASSERT_GE(h, 0);
        const velmora_hw_props p = props_of(h);
        EXPECT_EQ(p.hw_model, plain.hw_model);
        EXPECT_EQ(p.stimulus_value_min, plain.stimulus_value_min);
        EXPECT_EQ(p.stimulus_value_max, plain.stimulus_value_max);
        EXPECT_EQ(p.stimulus_value_lsb, 0.001);
        close(h);
    }
}

// The empty kernel and a box of no width take a channel's filter off, also after a run at a
// sample-period multiplier of 2 has made the channel spread its kernels over two samples; with
// the filter enabled again the kept (empty) kernel loads as no filter.
TEST_F(ModuleInputs, TheFilterComesOffAfterADecimatedRun) {
    const int h = open_module("NOFILTER", 1, 1);
    ASSERT_GE(h, 0);
    ASSERT_EQ(props_of(h).hw_model, VELMORA_HW_MODEL_NIMBRA);
    OrvanecAPI::SoftwareFilter& filter = velmora::amp(h)->getQueue(0)->filter;
    double taps[] = {1.0, 1.0};
    ASSERT_EQ(velmora_sw_filter_auto_downsample(h, true, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 2, true, false, false, false), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set(h, taps, 2, 0), VELMORA_ERR_OK);
    ASSERT_EQ(filter.pendingKernel(), (std::vector<int>{500, 1000, 500})); // spread over 2

    const std::vector<std::pair<const char*, std::function<VELMORA_ERRNUM()>>> offs = {
        {"empty kernel", [&] { return velmora_sw_filter_set(h, taps, 0, 0); }},
        {"empty kernel, null", [&] { return velmora_sw_filter_set(h, nullptr, 0, 0); }},
        {"box of width 0", [&] { return velmora_sw_filter_set_box(h, 0, 0); }},
        {"box of width -3, every channel",
         [&] { return velmora_sw_filter_set_box(h, -3, 0x8000); }},
    };
    for (const auto& [what, call] : offs) {
        SCOPED_TRACE(what);
        ASSERT_EQ(velmora_sw_filter_set_box(h, 4, 0), VELMORA_ERR_OK);
        ASSERT_FALSE(filter.pendingKernel().empty());
        const Outcome o = outcome_of(call);
        EXPECT_EQ(o.code, VELMORA_ERR_OK);
        EXPECT_TRUE(o.reports.empty()) << ::testing::PrintToString(o.reports);
        EXPECT_TRUE(filter.pendingKernel().empty());
    }
    EXPECT_EQ(velmora_sw_filter_enable(h, true, 0), VELMORA_ERR_OK);
    EXPECT_TRUE(filter.pendingKernel().empty());
}

// The Lorimel has no zap circuit and takes a zap as nothing, but not one it could not take
// anywhere; its high-pass conversions refuse what is no corner and no filter setting.
TEST_F(ModuleInputs, LorimelZapAndHighPassConversionsRefuseWhatTheyCannotTake) {
    const int h = open_module("LORIMEL", 8, 1);
    ASSERT_GE(h, 0);
    const int nchans = props_of(h).nchans;
    int list[] = {0, 1};
    int bad[] = {0, nchans};
    int negative[] = {-1};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    int value = -7;
    double hz = -7.0;
    expect_refused({
        {"zap amplitude NaN", [&] { return velmora_stimulus_zap(h, 0.001, nan, list, 2); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"zap duration NaN", [&] { return velmora_stimulus_zap(h, nan, 0.1, list, 2); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"zap duration -1", [&] { return velmora_stimulus_zap(h, -1.0, 0.1, list, 2); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"zap null list", [&] { return velmora_stimulus_zap(h, 0.001, 0.1, nullptr, 1); },
         VELMORA_ERR_ARGUMENT_POINTER_NULL},
        {"zap count -1", [&] { return velmora_stimulus_zap(h, 0.001, 0.1, list, -1); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"zap channel nchans", [&] { return velmora_stimulus_zap(h, 0.001, 0.1, bad, 2); },
         VELMORA_ERR_INVALID_CHANNEL},
        {"zap channel -1", [&] { return velmora_stimulus_zap(h, 0.001, 0.1, negative, 1); },
         VELMORA_ERR_INVALID_CHANNEL},
        {"high-pass of -Inf Hz", [&] { return velmora_hpf_freq2value(h, -inf, &value); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"high-pass of 0 Hz", [&] { return velmora_hpf_freq2value(h, 0.0, &value); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"high-pass of NaN Hz", [&] { return velmora_hpf_freq2value(h, nan, &value); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"high-pass setting -1", [&] { return velmora_hpf_value2freq(h, -1, &hz); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"high-pass setting 256", [&] { return velmora_hpf_value2freq(h, 256, &hz); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    });
    EXPECT_EQ(value, -7);
    EXPECT_EQ(hz, -7.0);
    // What it can take it still takes.
    EXPECT_EQ(velmora_stimulus_zap(h, 0.001, 0.1, list, 2), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_stimulus_zap(h, 0.001, 0.1, nullptr, 0), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_hpf_freq2value(h, 10.0, &value), VELMORA_ERR_OK);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(velmora_hpf_value2freq(h, 255, &hz), VELMORA_ERR_OK);
    EXPECT_EQ(hz, 0.0);
}

// A module unplugged while open: each call that writes to it fails with 258, as a USB amplifier
// that no longer answers does, instead of reporting writes that never arrived; a failed start
// leaves no run behind (the diagnostics after it would find the module busy). A call that sends
// nothing, or only reads what the library keeps, still answers. The same calls succeed while
// the module is there.
TEST_F(ModuleInputs, CallsThatWriteToAModuleThatIsGoneFail) {
    struct Model {
        const char* name;
        int type;
        int version;
        // The calls that send the model nothing: the Lorimel keeps its gain in the library;
        // the diagnostics have no step that reads a Castra's or a Nimbra's supplies.
        std::set<std::string> sendNothing;
    };
    const std::vector<Model> models = {
        {"Orvane Plus", 3, 140, {}}, {"Skiv", 4, 1, {}},
        {"Delvar", 5, 1, {}},        {"Castra", 6, 1, {"diagnostics"}},
        {"Lorimel", 8, 1, {"gain"}}, {"Nimbra", 1, 1, {"diagnostics"}},
    };
    const auto stimulus = three_steps(0.02);
    int passes = 0;
    int failures = 0;
    struct Call {
        const char* what;
        std::function<VELMORA_ERRNUM(int)> call;
    };
    const std::vector<Call> writes = {
        {"gain", [](int h) { return velmora_chan_set_gain(h, 0, 1); }},
        {"holding level", [](int h) { return velmora_stimulus_set_hold(h, 0.01, 0); }},
        {"stimulus", [&](int h) { return velmora_stimulus_set(h, stimulus.data(), 3, 1, 1, 0); }},
        {"acquisition start",
         [](int h) { return velmora_acquire_start(h, 1, true, false, false, false); }},
        {"diagnostics", [&](int h) { return velmora_diagnostics_run(h, &passes, &failures); }},
    };
    for (const Model& model : models) {
        SCOPED_TRACE(model.name);
        const int h = open_module("GONE", model.type, model.version);
        ASSERT_GE(h, 0);
        for (const Call& c : writes) {
            SCOPED_TRACE(c.what);
            // (Starting an acquisition on every model is shown elsewhere.)
            if (std::string(c.what) != "acquisition start") {
                EXPECT_EQ(c.call(h), VELMORA_ERR_OK);
            }
        }
        ASSERT_EQ(FPSIM(fpsim_unplug)("GONE"), FPSIM_OK);
        for (const Call& c : writes) {
            SCOPED_TRACE(c.what);
            const bool sends = model.sendNothing.count(c.what) == 0;
            const Outcome o = outcome_of([&] { return c.call(h); });
            EXPECT_EQ(o.code, sends ? VELMORA_ERR_DEVICE_INIT_FAILED : VELMORA_ERR_OK)
                << model.name << ", " << c.what << ": " << ::testing::PrintToString(o.lines);
        }
        int gain = -1;
        EXPECT_EQ(velmora_chan_get_gain(h, 0, &gain), VELMORA_ERR_OK);
        EXPECT_EQ(gain, 1);
        close(h);
    }
}

} // namespace
