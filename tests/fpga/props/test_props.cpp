// The property records and slot layout of every FPGA model, version rule and user
// configuration, built without any override file.
#include "props_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using fpga_props_test::build;
using fpga_props_test::Built;

// Every build runs in an empty working directory: no override file is read.
class OpalKellyProps : public fpga_props_test::InWorkDir {};

// Selects the expectations that change together. Current means acquiring in V, commanding in A,
// with supports_icmd and current_clamp set; Voltage means acquiring in A, commanding in V, with
// voltage_clamp set. None leaves both clamp flags clear unless voltageClampFlag asks for one.
enum class Clamp {
    None,
    Voltage,
    Current
};

// What one model, version and user configuration must be described as. Fields after the
// stimulus range hold the value most rows share.
struct Expected {
    // The rows use designated initializers, which must follow the declaration order, so moving a
    // field here means reordering it in every row that names it. A new field needs a default, or
    // the rows that omit it silently expect zero.
    int model, version, userConfig;
    std::u16string name;
    int nchans, nslots, nsources, ngains, ncslows, nstimuli, segments;
    bool async;
    // Stimulus limits and step in the unit of the stimulus: volts, or amperes for rows with
    // Clamp::Current. lsb is also the base of the lsb15 range in the extension record, which is
    // expected to be 15 steps either way.
    double min, max, lsb;
    double rampStep = 0.001;
    // Chooses between two timings. False expects steps of 1e-4 up to 6.5535, which is 65535 steps;
    // true expects steps of 1e-5 up to 2147483647 steps, about 21474.8.
    bool fineDurations = false;
    int rampStepsMax = 256;
    int deltaCountMax = 255;
    int repeatCountMax = 127;
    bool zap = true;
    bool bessel = true;
    // Separate from the bessel flag because the two do not always go together: Orvane Plus version
    // 128 reports no support yet keeps a maximum of 255, while Skiv version 1 reports no support
    // and a maximum of 0.
    int besselMax = 255;
    // True expects the utility DACs to span 0 to 1 instead of 0 to 5. Both ranges are divided into
    // 255 steps, so the expected step changes along with the maximum.
    bool oneVoltDacs = false;
    double samplePeriodMin = 5e-5;
    int bits = 16;
    // The number of user configurations the model and version offer, not the index of the one
    // being described. Skiv version 3 therefore expects 2 in both of its rows, while the name
    // changes from Default to Turbo.
    int configCount = 1;
    std::u16string configName = u"Default";
    // Channels per slot. In rows with slots, nchans equals nslots times cps: Skiv version 3 has 8
    // * 16 = 128 channels by default and 8 * 2 = 16 in Turbo. Keep the three in step when changing
    // a row.
    int cps = 16;
    // Compared as a whole, so the order counts too. Models without slots still expect the full
    // list of eight here, although their nslots is 0; a row with fewer slots has to name its own
    // list.
    std::vector<int> slotIds = {0, 1, 2, 3, 4, 5, 6, 7};
    // -1 stands for no extra slot. Delvar version 128 uses slots 1 to 6 for its 96 channels and
    // expects 7 here, a slot that is not in slotIds and is not counted in nslots.
    int extraSlot = -1;
    Clamp clamp = Clamp::None;     // the second configuration's pair: units, vcmd/icmd, flags
    bool voltageClampFlag = false; // set on some voltage-clamp models without a second pair
    int nslews = 0;
    bool lorimel = false;
    // Cleared in exactly the rows that have Clamp::Current, so that a configuration expects either
    // a voltage or a current command and never both.
    bool vcmd = true;
};

// Names the row in failure messages. Both tests that walk the table need it, as many rows share a
// model and differ only in version or user configuration.
std::string label(const Expected& e) {
    return "model " + std::to_string(e.model) + " version " + std::to_string(e.version) +
           " user configuration " + std::to_string(e.userConfig);
}

// Built once on first use and shared by the table tests. The limits are whole multiples of lsb but
// not always symmetric: Orvane version 1 runs from -2048 to 2047 steps of 0.000125, Orvane Plus
// version 1 from -2047 to 2048 of the same step, Skiv version 1 from -511 to 512 steps of 0.0005,
// and Lorimel from -2047 to 2047 steps of 0.002. Changing an lsb therefore means recomputing both
// limits of that row.
const std::vector<Expected>& cases() {
    // clang-format off
    static const std::vector<Expected> rows = {
        // Orvane: a staircase of levels, without deltas, repeats or ramps.
        {.model = 1, .version = 1, .userConfig = 0, .name = u"Velmora Orvane", .nchans = 8,
         .nslots = 0, .nsources = 4, .ngains = 4, .ncslows = 4, .nstimuli = 1, .segments = 64,
         .async = false, .min = -0.256, .max = 0.255875, .lsb = 0.000125, .rampStepsMax = 0,
         .deltaCountMax = 1, .repeatCountMax = 1},
        {.model = 1, .version = 128, .userConfig = 0, .name = u"Velmora Orvane", .nchans = 8,
         .nslots = 0, .nsources = 4, .ngains = 4, .ncslows = 4, .nstimuli = 1, .segments = 64,
         .async = false, .min = -0.128, .max = 0.1279375, .lsb = 6.25e-5, .rampStepsMax = 0,
         .deltaCountMax = 1, .repeatCountMax = 1},
        // Orvane Plus: the ramp step is 4 lsb throughout.
        {.model = 2, .version = 1, .userConfig = 0, .name = u"Velmora Orvane Plus", .nchans = 16,
         .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.255875, .max = 0.256, .lsb = 0.000125, .rampStep = 0.0005,
         .voltageClampFlag = true},
        {.model = 2, .version = 128, .userConfig = 0, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 2, .ncslows = 1, .nstimuli = 1,
         .segments = 256, .async = false, .min = -0.255875, .max = 0.256, .lsb = 0.000125,
         .rampStep = 0.0005, .bessel = false, .bits = 14, .voltageClampFlag = true},
        {.model = 2, .version = 138, .userConfig = 0, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 2, .ncslows = 1, .nstimuli = 1,
         .segments = 256, .async = false, .min = -0.255875, .max = 0.256, .lsb = 0.000125,
         .rampStep = 0.0005, .bessel = false, .bits = 14, .voltageClampFlag = true},
        {.model = 2, .version = 129, .userConfig = 0, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 1,
         .segments = 256, .async = false, .min = -0.255875, .max = 0.256, .lsb = 0.000125,
         .rampStep = 0.0005, .fineDurations = true, .voltageClampFlag = true},
        {.model = 2, .version = 135, .userConfig = 0, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 3, .ncslows = 3, .nstimuli = 1,
         .segments = 256, .async = false, .min = -0.255875, .max = 0.256, .lsb = 0.000125,
         .rampStep = 0.0005, .voltageClampFlag = true},
        {.model = 2, .version = 137, .userConfig = 0, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 1,
         .segments = 256, .async = false, .min = -2.047, .max = 2.048, .lsb = 0.001,
         .rampStep = 0.004, .voltageClampFlag = true, .nslews = 4},
        {.model = 2, .version = 140, .userConfig = 0, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 1,
         .segments = 256, .async = false, .min = -0.255875, .max = 0.256, .lsb = 0.000125,
         .rampStep = 0.0005, .configCount = 2, .configName = u"VClamp",
         .clamp = Clamp::Voltage},
        {.model = 2, .version = 140, .userConfig = 1, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 1, .ncslows = 4, .nstimuli = 1,
         .segments = 256, .async = false, .min = -2047 * 6.25e-12, .max = 2047 * 6.25e-12,
         .lsb = 6.25e-12, .rampStep = 2.5e-11, .configCount = 2,
         .configName = u"IClamp or I=0", .clamp = Clamp::Current, .vcmd = false},
        {.model = 2, .version = 144, .userConfig = 1, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 1,
         .segments = 256, .async = false, .min = -2047 * 1.25e-11, .max = 2047 * 1.25e-11,
         .lsb = 1.25e-11, .rampStep = 5e-11, .configCount = 2,
         .configName = u"IClamp or I=0", .clamp = Clamp::Current, .vcmd = false},
        {.model = 2, .version = 145, .userConfig = 1, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 1,
         .segments = 256, .async = false, .min = -2047 * 6.25e-12, .max = 2047 * 6.25e-12,
         .lsb = 6.25e-12, .rampStep = 2.5e-11, .configCount = 2,
         .configName = u"IClamp or I=0", .clamp = Clamp::Current, .vcmd = false},
        {.model = 2, .version = 141, .userConfig = 0, .name = u"Velmora Orvane Plus", .nchans = 4,
         .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.255875, .max = 0.256, .lsb = 0.000125, .rampStep = 0.0005,
         .voltageClampFlag = true},
        {.model = 2, .version = 142, .userConfig = 0, .name = u"Velmora Orvane Plus",
         .nchans = 16, .nslots = 0, .nsources = 3, .ngains = 7, .ncslows = 4, .nstimuli = 1,
         .segments = 256, .async = false, .min = -0.255875, .max = 0.256, .lsb = 0.000125,
         .rampStep = 0.0005, .voltageClampFlag = true},
        // Skiv
        {.model = 3, .version = 1, .userConfig = 0, .name = u"Velmora Skiv", .nchans = 128,
         .nslots = 8, .nsources = 3, .ngains = 3, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .bessel = false,
         .besselMax = 0},
        {.model = 3, .version = 2, .userConfig = 0, .name = u"Velmora Skiv", .nchans = 128,
         .nslots = 8, .nsources = 3, .ngains = 3, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005},
        {.model = 3, .version = 3, .userConfig = 0, .name = u"Velmora Skiv", .nchans = 128,
         .nslots = 8, .nsources = 3, .ngains = 10, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .configCount = 2},
        {.model = 3, .version = 3, .userConfig = 1, .name = u"Velmora Skiv", .nchans = 16,
         .nslots = 8, .nsources = 3, .ngains = 10, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005,
         .samplePeriodMin = 2.0833333333333334e-6, .configCount = 2, .configName = u"Turbo",
         .cps = 2},
        {.model = 3, .version = 130, .userConfig = 0, .name = u"Velmora Skiv", .nchans = 32,
         .nslots = 2, .nsources = 3, .ngains = 10, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .configCount = 2,
         .slotIds = {0, 1}},
        {.model = 3, .version = 130, .userConfig = 1, .name = u"Velmora Skiv", .nchans = 4,
         .nslots = 2, .nsources = 3, .ngains = 10, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005,
         .samplePeriodMin = 2.0833333333333334e-6, .configCount = 2, .configName = u"Turbo",
         .cps = 2, .slotIds = {0, 1}},
        {.model = 3, .version = 4, .userConfig = 0, .name = u"Velmora Skiv", .nchans = 128,
         .nslots = 8, .nsources = 3, .ngains = 3, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = true, .min = -2.044, .max = 2.048, .lsb = 0.004},
        {.model = 3, .version = 131, .userConfig = 0, .name = u"Velmora Skiv", .nchans = 128,
         .nslots = 8, .nsources = 3, .ngains = 2, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .bessel = false,
         .besselMax = 0},
        // Delvar
        {.model = 4, .version = 1, .userConfig = 0, .name = u"Velmora Delvar", .nchans = 128,
         .nslots = 8, .nsources = 3, .ngains = 3, .ncslows = 4, .nstimuli = 16, .segments = 64,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .oneVoltDacs = true},
        {.model = 4, .version = 128, .userConfig = 0, .name = u"Velmora Delvar", .nchans = 96,
         .nslots = 6, .nsources = 3, .ngains = 3, .ncslows = 4, .nstimuli = 16, .segments = 64,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .oneVoltDacs = true,
         .slotIds = {1, 2, 3, 4, 5, 6}, .extraSlot = 7},
        {.model = 4, .version = 129, .userConfig = 0, .name = u"Velmora Delvar", .nchans = 16,
         .nslots = 1, .nsources = 3, .ngains = 3, .ncslows = 4, .nstimuli = 16, .segments = 64,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .oneVoltDacs = true,
         .slotIds = {0}, .extraSlot = 1},
        // Nimbra
        {.model = 5, .version = 1, .userConfig = 0, .name = u"Velmora Nimbra", .nchans = 1,
         .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 2, .segments = 64,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .zap = false},
        {.model = 5, .version = 2, .userConfig = 0, .name = u"Velmora Nimbra", .nchans = 2,
         .nslots = 0, .nsources = 3, .ngains = 4, .ncslows = 4, .nstimuli = 2, .segments = 64,
         .async = true, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .zap = false},
        // Castra
        {.model = 6, .version = 1, .userConfig = 0, .name = u"Velmora Castra", .nchans = 384,
         .nslots = 8, .nsources = 3, .ngains = 2, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .fineDurations = true,
         .bessel = false, .besselMax = 0, .cps = 48},
        {.model = 6, .version = 2, .userConfig = 0, .name = u"Velmora Castra", .nchans = 384,
         .nslots = 8, .nsources = 3, .ngains = 2, .ncslows = 2, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .fineDurations = true,
         .bessel = false, .besselMax = 0, .configCount = 2, .configName = u"VClamp", .cps = 48,
         .clamp = Clamp::Voltage},
        {.model = 6, .version = 2, .userConfig = 1, .name = u"Velmora Castra", .nchans = 384,
         .nslots = 8, .nsources = 3, .ngains = 2, .ncslows = 2, .nstimuli = 1, .segments = 256,
         .async = false, .min = -511 * 5e-9 / 499, .max = 512 * 5e-9 / 499, .lsb = 5e-9 / 499,
         .fineDurations = true, .bessel = false, .besselMax = 0, .configCount = 2,
         .configName = u"IClamp or I=0", .cps = 48, .clamp = Clamp::Current, .vcmd = false},
        {.model = 6, .version = 3, .userConfig = 0, .name = u"Velmora Castra", .nchans = 384,
         .nslots = 8, .nsources = 3, .ngains = 2, .ncslows = 2, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .fineDurations = true,
         .bessel = false, .besselMax = 0, .samplePeriodMin = 1e-4, .cps = 48},
        {.model = 6, .version = 129, .userConfig = 0, .name = u"Velmora Castra", .nchans = 48,
         .nslots = 1, .nsources = 3, .ngains = 2, .ncslows = 4, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.511, .max = 0.512, .lsb = 0.001, .fineDurations = true,
         .bessel = false, .besselMax = 0, .cps = 48, .slotIds = {0}},
        {.model = 6, .version = 131, .userConfig = 0, .name = u"Velmora Castra", .nchans = 384,
         .nslots = 8, .nsources = 3, .ngains = 2, .ncslows = 2, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .fineDurations = true,
         .bessel = false, .besselMax = 0, .cps = 48},
        // Kelvo
        {.model = 8, .version = 1, .userConfig = 0, .name = u"Velmora Kelvo", .nchans = 256,
         .nslots = 8, .nsources = 3, .ngains = 2, .ncslows = 1, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .fineDurations = true,
         .bessel = false, .besselMax = 0, .cps = 32},
        {.model = 8, .version = 128, .userConfig = 0, .name = u"Velmora Kelvo", .nchans = 64,
         .nslots = 2, .nsources = 3, .ngains = 2, .ncslows = 1, .nstimuli = 1, .segments = 256,
         .async = false, .min = -0.2555, .max = 0.256, .lsb = 0.0005, .fineDurations = true,
         .bessel = false, .besselMax = 0, .bits = 14, .cps = 32, .slotIds = {0, 1}},
        // Lorimel
        {.model = 9, .version = 1, .userConfig = 0, .name = u"Lorimel", .nchans = 67,
         .nslots = 0, .nsources = 2, .ngains = 7, .ncslows = 0, .nstimuli = 2, .segments = 64,
         .async = true, .min = -4.094, .max = 4.094, .lsb = 0.002, .fineDurations = true,
         .rampStepsMax = 16383, .zap = false, .nslews = 4, .lorimel = true},
    };
    // clang-format on
    return rows;
}

// Compares the values of the records and layout with the table. EXPECT is used throughout, so one
// run reports every differing field of every row instead of stopping at the first.
TEST_F(OpalKellyProps, EachModelVersionAndUserConfiguration) {
    for (const Expected& e : cases()) {
        SCOPED_TRACE(label(e));
        const Built b = build(e.model, e.version, e.userConfig);
        const velmora_hw_props& p = b.props;
        const velmora_hw_props_ex_01& ex = b.ex;

        EXPECT_EQ(p.hw_model, e.model);
        EXPECT_EQ(std::u16string(p.device_name), e.name);
        EXPECT_EQ(std::u16string(p.serial_number), u"SER-1");
        EXPECT_EQ(p.nchans, e.nchans);
        EXPECT_EQ(p.nslots, e.nslots);
        EXPECT_EQ(p.nsources, e.nsources);
        EXPECT_EQ(p.ngains, e.ngains);
        EXPECT_EQ(p.ncslows, e.ncslows);
        // Expected to be the same for every model, so it is a constant here and not a column of
        // the table; the same goes for the oscilloscope flag and the upper limit and step of the
        // sample period below.
        EXPECT_EQ(p.n_utility_dacs, 8);
        EXPECT_EQ(p.nstimuli, e.nstimuli);
        EXPECT_EQ(p.max_stimulus_segments, e.segments);
        EXPECT_EQ(p.supports_async_stimulus, e.async);
        EXPECT_FALSE(p.supports_oscope);
        EXPECT_EQ(p.supports_vcmd, e.vcmd);
        // A current command is expected only in the current-clamp configurations. Orvane Plus
        // version 140 shows the switch: configuration 0 supports vcmd alone, configuration 1 icmd
        // alone.
        EXPECT_EQ(p.supports_icmd, e.clamp == Clamp::Current);
        // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so a limit such as -2047 *
        // 6.25e-12 need not be computed by the same sequence of operations in the builder and in
        // the table.
        EXPECT_DOUBLE_EQ(p.stimulus_value_min, e.min);
        EXPECT_DOUBLE_EQ(p.stimulus_value_max, e.max);
        EXPECT_DOUBLE_EQ(p.stimulus_value_lsb, e.lsb);
        EXPECT_DOUBLE_EQ(p.stimulus_ramp_step_size, e.rampStep);
        EXPECT_DOUBLE_EQ(p.stimulus_segment_duration_lsb, e.fineDurations ? 1e-5 : 1e-4);
        EXPECT_DOUBLE_EQ(p.stimulus_segment_duration_max,
                         e.fineDurations ? 2147483647 * 1e-5 : 6.5535);
        EXPECT_EQ(p.stimulus_delta_count_max, e.deltaCountMax);
        EXPECT_EQ(p.stimulus_repeat_count_max, e.repeatCountMax);
        EXPECT_EQ(p.stimulus_ramp_steps_max, e.rampStepsMax);
        EXPECT_EQ(p.supports_zap, e.zap);
        // The range is that of a signed 8-bit value in steps of 1/128: -128 * 0.0078125 = -1 and
        // 127 * 0.0078125 = 0.9921875. Without zap support, all three numbers must be 0 and not
        // merely be ignored.
        EXPECT_DOUBLE_EQ(p.zap_value_min, e.zap ? -1.0 : 0.0);
        EXPECT_DOUBLE_EQ(p.zap_value_max, e.zap ? 0.9921875 : 0.0);
        EXPECT_DOUBLE_EQ(p.zap_value_lsb, e.zap ? 0.0078125 : 0.0);
        EXPECT_EQ(p.supports_bessel, e.bessel);
        EXPECT_EQ(p.bessel_value_min, 0);
        EXPECT_EQ(p.bessel_value_max, e.besselMax);
        EXPECT_DOUBLE_EQ(p.utility_dac_min, 0.0);
        EXPECT_DOUBLE_EQ(p.utility_dac_max, e.oneVoltDacs ? 1.0 : 5.0);
        EXPECT_DOUBLE_EQ(p.utility_dac_lsb, e.oneVoltDacs ? 1.0 / 255 : 5.0 / 255);
        EXPECT_DOUBLE_EQ(p.sample_period_min, e.samplePeriodMin);
        EXPECT_DOUBLE_EQ(p.sample_period_max, 0.001);
        EXPECT_DOUBLE_EQ(p.sample_period_lsb, 1e-6);
        EXPECT_EQ(p.bits_per_sample, e.bits);
        EXPECT_EQ(p.user_config_count, e.configCount);
        EXPECT_EQ(std::u16string(p.user_config_name), e.configName);

        EXPECT_EQ(b.layout.channelsPerSlot, e.cps);
        EXPECT_EQ(b.layout.slotIds, e.slotIds);
        EXPECT_EQ(b.layout.extraSlotId, e.extraSlot);
        // True for the models whose rows have slots, and false for Orvane, Orvane Plus, Nimbra and
        // Lorimel. A new model with slots has to be considered here as well, because the table has
        // no column for this status.
        EXPECT_EQ(b.softwareStimulusStatus,
                  e.model == 3 || e.model == 4 || e.model == 6 || e.model == 8);

        const bool current = e.clamp == Clamp::Current;
        // The condition groups as (current || e.lorimel), so V is expected for current clamp and
        // also for Lorimel. Lorimel thus has V on both sides, since its stimulus is in V too,
        // whereas current clamp pairs V with A.
        EXPECT_EQ(std::u16string(ex.acquire_units), current || e.lorimel ? u"V" : u"A");
        EXPECT_EQ(std::u16string(ex.stimulus_units), current ? u"A" : u"V");
        EXPECT_EQ(ex.nslews, e.nslews);
        // Fifteen steps either side of zero, whatever the main stimulus range is: an lsb of 0.0005
        // gives -0.0075 to 0.0075. With a current clamp, the same rule yields amperes.
        EXPECT_DOUBLE_EQ(ex.stimulus_lsb15_min, -15 * e.lsb);
        EXPECT_DOUBLE_EQ(ex.stimulus_lsb15_max, 15 * e.lsb);
        EXPECT_EQ(ex.supports_hpf, e.lorimel);
        EXPECT_EQ(ex.hpf_value_min, 0);
        EXPECT_EQ(ex.hpf_value_max, e.lorimel ? 3 : 0);
        // Selecting and steering the stimulus exclude each other: Lorimel expects only steering,
        // the other models only selection.
        EXPECT_EQ(ex.supports_stimulus_select, !e.lorimel);
        EXPECT_EQ(ex.supports_stimulus_steering, e.lorimel);
        EXPECT_EQ(ex.aux_value_min, 0);
        EXPECT_EQ(ex.aux_value_max, e.lorimel ? 63 : 0);
        EXPECT_EQ(ex.aux_enable, e.lorimel);
        EXPECT_EQ(ex.aux_count, e.lorimel ? 16 : 0);
        EXPECT_DOUBLE_EQ(ex.trigger_in_debounce_min, 0.0);
        EXPECT_DOUBLE_EQ(ex.trigger_in_debounce_max, 1.0);
        EXPECT_DOUBLE_EQ(ex.trigger_in_debounce_lsb, 0.01);
        EXPECT_EQ(ex.current_clamp, current);
        // Two kinds of row expect this flag: those with a voltage-clamp configuration beside a
        // current-clamp one, and the single-configuration Orvane Plus rows that set
        // voltageClampFlag. Orvane and Skiv rows expect it clear although they too command a
        // voltage.
        EXPECT_EQ(ex.voltage_clamp, e.clamp == Clamp::Voltage || e.voltageClampFlag);
        EXPECT_FALSE(ex.aux_flag);
        EXPECT_FALSE(ex.supports_telegraph);
        EXPECT_EQ(ex.ngains1, 0);
        EXPECT_EQ(std::u16string(ex.gain1_name), u"N/A");
        EXPECT_EQ(ex.ngains2, 0);
        EXPECT_EQ(std::u16string(ex.gain2_name), u"N/A");
    }
}

// Models this back end does not drive (never produced by identification, but the builder
// must still describe them safely): no channels added, nothing to command.
TEST_F(OpalKellyProps, UnknownModelsGetAnEmptyDescriptionAndKeepTheirChannelCount) {
    // These numbers lie in the gap, beyond the end and below the start of the models in the table,
    // which are 1 to 6, 8 and 9.
    for (const int model : {0, 7, 10, 11, -1}) {
        SCOPED_TRACE(model);
        Built b;
        // The records are cleared first so that the only non-zero input is the channel count set
        // below. A result of 5 then shows that the builder neither resets the count nor adds to
        // it.
        std::memset(&b.props, 0, sizeof b.props);
        std::memset(&b.ex, 0, sizeof b.ex);
        b.props.nchans = 5;
        OrvanecAPI::build_opal_kelly_props(model, 1, 0, "S", &b.props, &b.ex, &b.layout,
                                           &b.softwareStimulusStatus);
        EXPECT_EQ(std::u16string(b.props.device_name), u"Unknown Amp");
        EXPECT_EQ(b.props.nchans, 5);
        for (const int count : {b.props.nslots, b.props.nsources, b.props.ngains, b.props.nstimuli,
                                b.props.max_stimulus_segments}) {
            EXPECT_EQ(count, 0);
        }
        EXPECT_FALSE(b.props.supports_vcmd);
        EXPECT_FALSE(b.props.supports_icmd);
        EXPECT_FALSE(b.props.supports_zap);
        EXPECT_EQ(b.props.stimulus_value_lsb, 0.0);
        // An unknown model still gets a usable layout, with 16 channels per slot and no extra
        // slot, which are also the values most rows of the table share.
        EXPECT_EQ(b.layout.channelsPerSlot, 16);
        EXPECT_EQ(b.layout.extraSlotId, -1);
        EXPECT_FALSE(b.softwareStimulusStatus);
    }
}

// Byte ranges of the records that the builder must never write: hwvers, the reserved block
// and the padding of the main record, the padding of the extension record.
const std::vector<std::pair<std::size_t, std::size_t>> kKeptMain = {
    {132, 136}, {171, 176}, {209, 248}, {277, 280}, {305, 308}, {316, 320}};
// Each pair is a byte offset range whose end is excluded: {177, 180} covers bytes 177, 178 and
// 179. The offsets follow from the record's memory layout, so adding, moving or resizing a field
// means working out these ranges again.
const std::vector<std::pair<std::size_t, std::size_t>> kKeptEx = {
    {132, 136}, {153, 156}, {166, 168}, {177, 180}, {348, 352}};

// True when byte i falls into one of the half-open ranges. For {153, 156}, byte 155 is kept and
// byte 156 has to be written. The ranges need not be sorted, as all of them are tried.
bool kept(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t i) {
    for (const auto& [first, last] : ranges) {
        if (i >= first && i < last) {
            return true;
        }
    }
    return false;
}

// Two builds from records filled with different patterns: every byte outside the kept ranges
// must come out the same (so it was written), every kept byte must still hold its pattern.
TEST_F(OpalKellyProps, WritesEveryFieldAndNoReservedPaddingOrVersionByte) {
    for (const Expected& e : cases()) {
        SCOPED_TRACE(label(e));
        // The two patterns are bitwise complements, so a byte left alone differs between the
        // builds in every bit and cannot match by chance. With a single pattern, an untouched byte
        // could pass for a written value that happened to equal it.
        const Built a = build(e.model, e.version, e.userConfig, "SER-1", 0xA5);
        const Built b = build(e.model, e.version, e.userConfig, "SER-1", 0x5A);
        // Reading the records through unsigned char pointers is allowed by the language for
        // objects of any type, and it reaches the padding that access by field name cannot.
        const auto* pa = reinterpret_cast<const unsigned char*>(&a.props);
        const auto* pb = reinterpret_cast<const unsigned char*>(&b.props);
        for (std::size_t i = 0; i < sizeof(velmora_hw_props); ++i) {
            if (kept(kKeptMain, i)) {
                // ASSERT ends the test at the first wrong byte, since one misplaced field would
                // otherwise give a long run of messages. The rows after it are then not checked
                // until that one is mended.
                ASSERT_EQ(pa[i], 0xA5) << "main record byte " << i;
                ASSERT_EQ(pb[i], 0x5A) << "main record byte " << i;
            } else {
                // Only equality is tested here, not the value; whether the written value is right
                // is the business of the table comparison above. Together the two tests cover a
                // field that is forgotten and one that is wrong.
                ASSERT_EQ(pa[i], pb[i]) << "main record byte " << i << " left unwritten";
            }
        }
        const auto* xa = reinterpret_cast<const unsigned char*>(&a.ex);
        const auto* xb = reinterpret_cast<const unsigned char*>(&b.ex);
        for (std::size_t i = 0; i < sizeof(velmora_hw_props_ex_01); ++i) {
            if (kept(kKeptEx, i)) {
                ASSERT_EQ(xa[i], 0xA5) << "extension byte " << i;
                ASSERT_EQ(xb[i], 0x5A) << "extension byte " << i;
            } else {
                // A field added to the extension record without being filled by the builder shows
                // up here as a difference between the two patterns, even if no expectation names
                // the field.
                ASSERT_EQ(xa[i], xb[i]) << "extension byte " << i << " left unwritten";
            }
        }
    }
}

// Serials of any length reach the record cut to 31 characters with a terminator; the other
// texts of the record stay intact next to them.
TEST_F(OpalKellyProps, SerialNumberIsCutToItsFieldWithATerminator) {
    struct Case {
        std::string serial;
        std::u16string expected;
    };
    const std::string s31(31, 'A');
    const std::u16string w31(31, u'A');
    // The lengths sit around the limit of 31: empty, 8, exactly 31, one too many at 32, and far
    // too many at 56. The last two must give the same text as the 31-character serial.
    for (const Case& c : {Case{"", u""}, Case{"FPW-0001", u"FPW-0001"}, Case{s31, w31},
                          Case{s31 + "B", w31}, Case{s31 + "BCDEFGHIJKLMNOPQRSTUVWXYZ", w31}}) {
        SCOPED_TRACE(c.serial);
        const Built b = build(2, 1, 0, c.serial);
        // Looked at before the conversion below, which reads up to the first zero and so depends
        // on this terminator for a serial that fills the field.
        EXPECT_EQ(b.props.serial_number[31], u'\0');
        EXPECT_EQ(std::u16string(b.props.serial_number), c.expected);
        EXPECT_EQ(std::u16string(b.props.device_name), u"Velmora Orvane Plus");
        // The builder leaves hwvers alone, so it still holds the fill pattern of the fixture, 0xA5
        // in each byte. The cast is needed because the literal does not fit a signed int.
        EXPECT_EQ(b.props.hwvers, static_cast<int>(0xA5A5A5A5));
    }
}

// Switching a record from a longer text to a shorter one leaves no tail of the old text.
TEST_F(OpalKellyProps, ShorterTextLeavesNothingOfTheOldOneInItsField) {
    // Not const, unlike the other builds, because the same record is passed to the builder a
    // second time. Configuration 1 comes first as it has the longer name, which the ASSERT below
    // confirms before the switch is tried.
    Built b = build(2, 140, 1);
    ASSERT_EQ(std::u16string(b.props.user_config_name), u"IClamp or I=0");
    OrvanecAPI::build_opal_kelly_props(2, 140, 0, "S", &b.props, &b.ex, &b.layout, nullptr);
    EXPECT_EQ(std::u16string(b.props.user_config_name), u"VClamp");
    // VClamp fills indices 0 to 5, so index 6 is its terminator. The old name had 13 characters
    // and would leave its end in 7 to 12 if only the new text and one zero were written. Checking
    // up to 31 covers the whole field.
    for (std::size_t i = 6; i < 32; ++i) {
        EXPECT_EQ(b.props.user_config_name[i], u'\0') << i;
    }
}

// A query wants only the records: the layout and status pointers may be null.
TEST_F(OpalKellyProps, RecordsAloneWhenNoLayoutIsWanted) {
    const Built full = build(3, 3, 1);
    velmora_hw_props p;
    velmora_hw_props_ex_01 ex;
    // The pattern and the serial have to match those the fixture uses by default, as seen in the
    // kept hwvers bytes and the expected SER-1 above. The bytes the builder skips would otherwise
    // differ and fail the comparison.
    std::memset(&p, 0xA5, sizeof p);
    std::memset(&ex, 0xA5, sizeof ex);
    OrvanecAPI::build_opal_kelly_props(3, 3, 1, "SER-1", &p, &ex, nullptr, nullptr);
    // memcmp includes padding and reserved bytes, so this shows that leaving out the layout and
    // status changes nothing at all in the records, including bytes that no field comparison would
    // reach.
    EXPECT_EQ(std::memcmp(&p, &full.props, sizeof p), 0);
    EXPECT_EQ(std::memcmp(&ex, &full.ex, sizeof ex), 0);
}

} // namespace
