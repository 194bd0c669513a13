// Listing and opening the simulated FPGA modules through the C interface: the device list and
// its bounds, the order of velmora_initialize's refusals with their location lines, what a
// failed opening leaves (nothing open, the handle free, *ph unchanged, no report), the
// FrontPanel library's loading rules, the description of every listed module, and opening and
// closing end to end.
#include "fpga_exports_fixture.h"

#include "frontpanel/frontpanel_debug.h"
#include "thread_count.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace velmora_test;
using namespace fpga_exports_test;

// The text of a fixed-size text field of a record, up to its terminator, which must be there.
template <std::size_t N>
std::u16string field_text(const char16_t (&field)[N]) {
    // If no terminator is found, std::find returns field + N. The expectation does not stop the
    // function, so the string is then built from the N characters of the array and no read goes
    // past it.
    const auto* end = std::find(field, field + N, u'\0');
    EXPECT_NE(end, field + N) << "the text field holds no terminator";
    return std::u16string(field, end);
}

class ListTest : public SimTest {};

// ---- The list and its bounds ------------------------------------------------------------------

TEST_F(ListTest, EnumerateRefusesANullCount) {
    // There is no device to report to, so two traces are expected instead of a callback: the
    // location line of the refusal itself and that of the handle check made while reporting.
    const Outcome o = outcome_of([] { return velmora_enumerate(nullptr); });
    EXPECT_EQ(o.code, VELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_TRUE(o.has_location(571, "velmora_enumerate")) << ::testing::PrintToString(o.lines);
    EXPECT_TRUE(o.has_location(336, "checkHandle")) << "reported under no handle";
    EXPECT_TRUE(o.reports.empty());
}

TEST_F(ListTest, EnumerateGetCopiesTheWholeEntryAndChecksItsIndex) {
    // The list is set directly instead of being enumerated, so its bounds are known here: 0 and 1
    // are valid, 2 is the first index past the end.
    const velmora_hw_props first = listed_record("LIST-0001", 0x11);
    const velmora_hw_props second = listed_record("LIST-0002", 0x22);
    set_device_list({first, second});

    velmora_hw_props record;
    // A byte that the copy skipped would keep 0xEE and fail the memcmp. That includes padding,
    // which a copy made member by member need not carry over.
    std::memset(&record, 0xEE, sizeof record);
    ASSERT_EQ(velmora_enumerate_get(1, &record), VELMORA_ERR_OK);
    EXPECT_EQ(std::memcmp(&record, &second, sizeof record), 0) << "padding bytes included";
    ASSERT_EQ(velmora_enumerate_get(0, &record), VELMORA_ERR_OK);
    EXPECT_EQ(std::memcmp(&record, &first, sizeof record), 0);

    struct Row {
        const char* what;
        int index;
        bool null;
        VELMORA_ERRNUM code;
        unsigned line;
    };
    // The third row is wrong in both ways and expects the index code, which pins the order of the
    // checks: index first, then the record pointer.
    const std::vector<Row> rows = {
        {"negative index", -1, false, VELMORA_ERR_INVALID_DEVICE_INDEX, 613},
        {"index = count", 2, false, VELMORA_ERR_INVALID_DEVICE_INDEX, 613},
        {"index = count with no record", 2, true, VELMORA_ERR_INVALID_DEVICE_INDEX, 613},
        {"no record", 0, true, VELMORA_ERR_RETURN_POINTER_NULL, 615},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The successful copies above and the earlier rows use the same record, so it is refilled
        // for each row. Otherwise the check that it was left alone would start from unknown bytes.
        std::memset(&record, 0xEE, sizeof record);
        const Outcome o = outcome_of(
            [&] { return velmora_enumerate_get(row.index, row.null ? nullptr : &record); });
        EXPECT_EQ(o.code, row.code);
        EXPECT_TRUE(o.has_location(row.line, "velmora_enumerate_get"))
            << ::testing::PrintToString(o.lines);
        EXPECT_TRUE(o.has_location(336, "checkHandle")) << "reported under no handle";
        EXPECT_TRUE(o.reports.empty());
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        EXPECT_TRUE(std::all_of(bytes, bytes + sizeof record, [](auto b) { return b == 0xEE; }))
            << "the record is left as it was";
    }
}

TEST_F(ListTest, AnEmptySimulatorListsNothingAndOpensNothing) {
    // The stale entry and the 99 below make the zeros meaningful: the list must shrink from one
    // entry to none, and the count must really be written.
    set_device_list({listed_record("STALE-0001")});
    int count = 99;
    ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(device_list_size(), 0U) << "an enumeration replaces the list";

    velmora_hw_props record;
    EXPECT_EQ(velmora_enumerate_get(0, &record), VELMORA_ERR_INVALID_DEVICE_INDEX);

    // The next free handle is noted before the refused opening and compared after it. The -7 in h
    // is no valid handle, so any write through the pointer would show.
    const int free = next_free_handle();
    int h = -7;
    // With nothing to list, index 0 is answered with VELMORA_ERR_DEVICE_OPEN_FAILED.
    // VELMORA_ERR_INVALID_DEVICE_INDEX is the answer to a bad index into a list that has entries.
    const Outcome o = outcome_of([&] { return velmora_initialize(&h, 0); });
    EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_TRUE(o.has_location(650, "velmora_initialize")) << ::testing::PrintToString(o.lines);
    EXPECT_TRUE(o.has_location(336, "checkHandle"));
    EXPECT_TRUE(o.reports.empty());
    EXPECT_EQ(h, -7);
    EXPECT_EQ(next_free_handle(), free);
}

// The library that shows no module is unloaded and the second name tried ("okFrontPanel_64.dll",
// absent here); once a library has shown a module it stays, also when none is attached later.
TEST_F(ListTest, TheFrontPanelLibraryStaysOnceItHasShownAModule) {
    // The flag outlives a single test, and once it is set the library is no longer unloaded. The
    // first half below could then not hold, so the result would depend on the order of the tests.
    if (front_panel_devices_seen()) {
        GTEST_SKIP() << "an earlier test of this process has shown the library a module";
    }
    std::ostringstream trace;
    vmu::set_trace_stream(&trace);
    int count = -1;
    // The code is kept and asserted after the stream has been reset. A failing ASSERT returns from
    // the test, and the library would be left with a pointer to the destroyed local stream.
    const VELMORA_ERRNUM empty = velmora_enumerate(&count);
    vmu::set_trace_stream(nullptr);
    ASSERT_EQ(empty, VELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(frontPanelLibraryLoaded());
    // The whole trace is compared, so the warning about the second name must be the only text. The
    // enumeration itself still succeeds, with a count of 0.
    EXPECT_EQ(trace.str(), "Warning: could not load OpalKelly DLL.");

    attach("SEEN-0001", 3, 1);
    vmu::set_trace_stream(&trace);
    // The stream still holds the warning of the first enumeration. Without emptying it, the
    // comparison with an empty trace below would fail.
    trace.str("");
    const VELMORA_ERRNUM shown = velmora_enumerate(&count);
    vmu::set_trace_stream(nullptr);
    ASSERT_EQ(shown, VELMORA_ERR_OK);
    EXPECT_TRUE(frontPanelLibraryLoaded());
    EXPECT_TRUE(front_panel_devices_seen());
    EXPECT_EQ(trace.str(), "");

    // No module is attached again, just as at the first enumeration, which unloaded the library.
    // What differs now is that the library has shown a module in between.
    FPSIM(fpsim_detach_all)();
    ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(frontPanelLibraryLoaded()) << "not unloaded again";
}

// A library that shows no module is not unloaded while a device is open: its objects may still
// be in use.
TEST_F(ListTest, TheFrontPanelLibraryIsNotSwappedWhileADeviceIsOpen) {
    // A library that has already shown a module stays loaded for that reason alone, so the test
    // would pass without proving anything about the open device.
    if (front_panel_devices_seen()) {
        GTEST_SKIP() << "an earlier test of this process has shown the library a module";
    }
    ASSERT_TRUE(loadFrontPanelLibrary());
    open();
    int count = -1;
    // This enumeration finds no module, which is the case that unloads the library when nothing is
    // open. The device opened above is what must prevent it.
    ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(frontPanelLibraryLoaded());
}

// ---- velmora_initialize's refusals ---------------------------------------------------------------

TEST_F(ListTest, InitializeRefusesInOrderAndLeavesEverythingAsItWas) {
    // Two listed devices whose modules are not attached, and the library an earlier
    // enumeration loaded.
    set_device_list({listed_record("GONE-0001"), listed_record("GONE-0002")});
    // Without a loaded library the last row would be refused with VELMORA_ERR_OKLIB_NOT_FOUND
    // before either back end looked for the module.
    ASSERT_TRUE(loadFrontPanelLibrary());
    struct Row {
        const char* what;
        int index;
        bool null;
        VELMORA_ERRNUM code;
        unsigned line;
    };
    // The rows follow the order of the checks: index, then ph, then the opening itself. The third
    // row breaks two rules and must get the index code. A line of 0 marks the row where
    // velmora_initialize adds no location line.
    const std::vector<Row> rows = {
        {"negative index", -1, false, VELMORA_ERR_INVALID_DEVICE_INDEX, 654},
        {"index = count", 2, false, VELMORA_ERR_INVALID_DEVICE_INDEX, 654},
        {"index = count and no ph", 2, true, VELMORA_ERR_INVALID_DEVICE_INDEX, 654},
        {"no ph", 1, true, VELMORA_ERR_RETURN_POINTER_NULL, 662},
        // Neither back end finds it: the USB back end's own refusal is the only line.
        {"the module cannot be opened", 1, false, VELMORA_ERR_DEVICE_OPEN_FAILED, 0},
    };
    const int free = next_free_handle();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int h = -7;
        const Outcome o =
            outcome_of([&] { return velmora_initialize(row.null ? nullptr : &h, row.index); });
        EXPECT_EQ(o.code, row.code);
        if (row.line != 0) {
            EXPECT_TRUE(o.has_location(row.line, "velmora_initialize"))
                << ::testing::PrintToString(o.lines);
        } else {
            EXPECT_TRUE(names_throw_site(o, "initialize")) << ::testing::PrintToString(o.lines);
            EXPECT_FALSE(names_throw_site(o, "velmora_initialize"))
                << ::testing::PrintToString(o.lines);
        }
        EXPECT_TRUE(o.has_location(336, "checkHandle")) << "reported under no handle";
        EXPECT_TRUE(o.reports.empty());
        EXPECT_EQ(h, -7);
        // The comparison is made after each row, so a slot kept by one refusal shows at the row
        // that caused it.
        EXPECT_EQ(next_free_handle(), free) << "the handle is not used up";
        // Neither listed module is attached, so a fresh enumeration would have cut the list from 2
        // entries to 0.
        EXPECT_EQ(device_list_size(), 2U) << "the list is not enumerated again";
    }
}

TEST_F(ListTest, WithoutAFrontPanelLibraryOpeningIsRefusedWith256) {
    attach("NOLIB-0001", 3, 1);
    set_device_list({listed_record("NOLIB-0001")});
    // The module is attached and listed, so the missing library is the one reason left for a
    // refusal. The list is set by hand because an enumeration would load the library.
    unloadFrontPanelLibrary();
    const int free = next_free_handle();
    int h = -7;
    const Outcome o = outcome_of([&] { return velmora_initialize(&h, 0); });
    EXPECT_EQ(o.code, VELMORA_ERR_OKLIB_NOT_FOUND);
    EXPECT_TRUE(names_throw_site(o, "requireFrontPanelLibrary"))
        << ::testing::PrintToString(o.lines);
    // Its location line names its source the short way, as every other one does, never by the
    // path of the tree it was built in.
    const std::regex shortName(R"(^tid=0x[0-9a-f]+; ts=[0-9.e+-]+; )"
                               R"(src/frontpanel/frontpanel_library, [0-9]+, )"
                               R"(requireFrontPanelLibrary, throwing from here$)");
    // regex_match has to match the whole line, so any directory in front of src/ fails it. One
    // matching line is enough, since the outcome also holds other lines, such as those of the
    // handle check.
    EXPECT_TRUE(std::any_of(o.lines.begin(), o.lines.end(), [&](const std::string& l) {
        return std::regex_match(l, shortName);
    })) << ::testing::PrintToString(o.lines);
    EXPECT_EQ(h, -7);
    EXPECT_EQ(next_free_handle(), free);
    EXPECT_EQ(FPSIM(fpsim_is_open)("NOLIB-0001"), 0);

    // The next enumeration loads the library again.
    int count = -1;
    // The module attached above is still there, so the library finds it and stays loaded.
    ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
    EXPECT_TRUE(frontPanelLibraryLoaded());
}

// ---- Listed modules ------------------------------------------------------------------------------

// The description a module is listed with.
struct Listed {
    const char* serial;
    VELMORA_HW_MODEL model;
    const char16_t* name;
    int nchans;
    int nslots;
    int nsources;
    int ngains;
    int ncslows;
    int nstimuli;
    int segments;
    double stimulusMin;
    double stimulusMax;
    // Range and step belong together. -0.256 to 0.255875 in steps of 0.000125 is 4095 steps, or
    // 4096 values; -0.2555 to 0.256 in steps of 0.0005 is 1023 steps, or 1024 values.
    double stimulusLsb;
    double durationLsb;
    double durationMax;
    int userConfigs;
    const char16_t* userConfigName;
    bool bessel;
    // This is kept apart from the bessel flag because it does not follow from it: SIMCASTRA2 has
    // no filter and a maximum of 0, while OPL-D has no filter and still lists 255.
    int besselMax;
    bool zap;
    bool asyncStimulus;
    double utilityMax;
    int bits;
};

constexpr double kShortLsb = 1e-4;
// This is 65535 ticks of 100 us, the largest count an unsigned 16-bit number holds.
constexpr double kShortMax = 6.5535;
// With this tick a segment can last 21474.83647 s, nearly six hours, against 6.5535 s with the
// short one.
constexpr double kLongLsb = 1e-5;
// 2^31 - 1 ticks of 10 us: a segment counts its ticks in a signed 32-bit number.
constexpr double kLongMax = 2147483647 * 1e-5;

// Values compared with a literal here are the same for all modules in the tables below. A module
// that differs in one of them needs a new member in Listed. The checks do not stop at a mismatch,
// so one run shows all the wrong values of an entry.
void expect_listed(const velmora_hw_props& p, const Listed& e) {
    SCOPED_TRACE(e.serial);
    EXPECT_EQ(p.hw_model, e.model);
    EXPECT_EQ(field_text(p.device_name), std::u16string(e.name));
    EXPECT_EQ(field_text(p.serial_number), vmu::widen(e.serial));
    EXPECT_EQ(p.nchans, e.nchans);
    EXPECT_EQ(p.nslots, e.nslots);
    EXPECT_EQ(p.nsources, e.nsources);
    EXPECT_EQ(p.ngains, e.ngains);
    EXPECT_EQ(p.ncslows, e.ncslows);
    EXPECT_EQ(p.nstimuli, e.nstimuli);
    EXPECT_EQ(p.max_stimulus_segments, e.segments);
    EXPECT_EQ(p.n_utility_dacs, 8);
    EXPECT_DOUBLE_EQ(p.stimulus_value_min, e.stimulusMin);
    EXPECT_DOUBLE_EQ(p.stimulus_value_max, e.stimulusMax);
    EXPECT_DOUBLE_EQ(p.stimulus_value_lsb, e.stimulusLsb);
    EXPECT_DOUBLE_EQ(p.stimulus_segment_duration_lsb, e.durationLsb);
    EXPECT_DOUBLE_EQ(p.stimulus_segment_duration_max, e.durationMax);
    EXPECT_EQ(p.user_config_count, e.userConfigs);
    EXPECT_EQ(field_text(p.user_config_name), std::u16string(e.userConfigName));
    EXPECT_EQ(p.supports_bessel, e.bessel);
    EXPECT_EQ(p.bessel_value_min, 0);
    EXPECT_EQ(p.bessel_value_max, e.besselMax);
    EXPECT_EQ(p.supports_zap, e.zap);
    // The zap range is derived from the flag: -128/128 to 127/128 (0.9921875) with zap, and 0 for
    // both bounds without it.
    EXPECT_DOUBLE_EQ(p.zap_value_min, e.zap ? -1.0 : 0.0);
    EXPECT_DOUBLE_EQ(p.zap_value_max, e.zap ? 127.0 / 128.0 : 0.0);
    EXPECT_EQ(p.supports_async_stimulus, e.asyncStimulus);
    EXPECT_TRUE(p.supports_vcmd);
    EXPECT_FALSE(p.supports_icmd);
    EXPECT_DOUBLE_EQ(p.utility_dac_min, 0.0);
    EXPECT_DOUBLE_EQ(p.utility_dac_max, e.utilityMax);
    // The sample periods are in seconds: 50 us is 20 kHz and 1 ms is 1 kHz.
    EXPECT_DOUBLE_EQ(p.sample_period_min, 5e-5);
    EXPECT_DOUBLE_EQ(p.sample_period_max, 0.001);
    EXPECT_EQ(p.bits_per_sample, e.bits);
    EXPECT_EQ(p.hwvers, 0) << "a listed module has not been set up";
}

// Enumerates and reads every entry back through velmora_enumerate_get.
std::vector<velmora_hw_props> enumerate_all() {
    int count = -1;
    EXPECT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
    // If the enumeration fails and leaves count at -1, the cast alone would ask for an enormous
    // vector; max turns that into an empty one. The records start zeroed, so an entry that could
    // not be read has defined contents.
    std::vector<velmora_hw_props> out(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(velmora_enumerate_get(i, &out[static_cast<std::size_t>(i)]), VELMORA_ERR_OK);
    }
    return out;
}

TEST_F(ListTest, EveryModuleOfTheDefaultSetIsListedWithItsDescription) {
    FPSIM(fpsim_attach_defaults)();
    const std::vector<velmora_hw_props> entries = enumerate_all();

    using M = VELMORA_HW_MODEL;
    // clang-format off
    const std::vector<Listed> expected = {
        {"SIMORVANE1", M::VELMORA_HW_MODEL_ORVANE, u"Velmora Orvane", 8, 0, 4, 4, 4, 1, 64,
         -0.256, 0.255875, 0.000125, kShortLsb, kShortMax, 1, u"Default", true, 255, true, false,
         5.0, 16},
        {"SIMORVPLUS", M::VELMORA_HW_MODEL_ORVANE_PLUS, u"Velmora Orvane Plus", 16, 0, 3, 4, 4, 1,
         256, -0.255875, 0.256, 0.000125, kShortLsb, kShortMax, 1, u"Default", true, 255, true,
         false, 5.0, 16},
        {"SIMSKIV003", M::VELMORA_HW_MODEL_SKIV, u"Velmora Skiv", 128, 8, 3, 10, 4, 1, 256,
         -0.2555, 0.256, 0.0005, kShortLsb, kShortMax, 2, u"Default", true, 255, true, true, 5.0,
         16},
        {"SIMDELV128", M::VELMORA_HW_MODEL_DELVAR, u"Velmora Delvar", 96, 6, 3, 3, 4, 16, 64,
         -0.2555, 0.256, 0.0005, kShortLsb, kShortMax, 1, u"Default", true, 255, true, true, 1.0,
         16},
        {"SIMNIMBRA2", M::VELMORA_HW_MODEL_NIMBRA, u"Velmora Nimbra", 2, 0, 3, 4, 4, 2, 64,
         -0.2555, 0.256, 0.0005, kShortLsb, kShortMax, 1, u"Default", true, 255, false, true, 5.0,
         16},
        {"SIMCASTRA2", M::VELMORA_HW_MODEL_CASTRA, u"Velmora Castra", 384, 8, 3, 2, 2, 1, 256,
         -0.2555, 0.256, 0.0005, kLongLsb, kLongMax, 2, u"VClamp", false, 0, true, false, 5.0,
         16},
        {"SIMKELV128", M::VELMORA_HW_MODEL_KELVO, u"Velmora Kelvo", 64, 2, 3, 2, 1, 1, 256,
         -0.2555, 0.256, 0.0005, kLongLsb, kLongMax, 1, u"Default", false, 0, true, false, 5.0,
         14},
        {"SIMLORIME1", M::VELMORA_HW_MODEL_LORIMEL, u"Lorimel", 67, 0, 2, 7, 0, 2, 64, -4.094,
         4.094, 0.002, kLongLsb, kLongMax, 1, u"Default", true, 255, false, true, 5.0, 16},
    };
    // clang-format on
    ASSERT_EQ(entries.size(), expected.size());
    // The size assertion above keeps entries[i] within range. Comparing by index also fixes the
    // order in which the modules are listed.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expect_listed(entries[i], expected[i]);
    }
}

TEST_F(ListTest, SeveralModulesOfOneModelAreListedInOrderEachWithItsVersion) {
    // A configuration file as a site would keep it: Orvane Plus modules of several versions,
    // with two the back end does not know between them.
    const std::string path =
        (std::filesystem::temp_directory_path() / "fpga_exports_several.conf").string();
    {
        // The inner scope closes the stream, which writes its buffer to the file before the
        // simulator loads it.
        std::ofstream conf(path);
        // Seven modules are attached and five are expected. OPL-X and UNKNOWN stand between known
        // ones, so leaving them out must close the gap: OPL-C gets index 2 and OPL-D index 3.
        // Version 141 is unknown under type 3 but known under type 9.
        conf << "# Orvane Plus rack\n"
                "module OPL-A 3 1\n"
                "module OPL-B 3 137\n"
                "module OPL-X 3 141   # version 141 is a type 9 version\n"
                "module OPL-C 9 141\n"
                "module UNKNOWN 10 1\n"
                "module OPL-D 3 128\n"
                "module OPL-E 3 140\n";
    }
    ASSERT_EQ(FPSIM(fpsim_load_config)(path.c_str()), FPSIM_OK);
    std::remove(path.c_str());
    const std::vector<velmora_hw_props> entries = enumerate_all();

    // The five entries share model and name and differ by type and version: OPL-B has eight times
    // the stimulus range and step (0.001 against 0.000125), OPL-C has 4 channels, OPL-D has 14
    // bits, and OPL-E has two user configurations.
    constexpr auto plus = VELMORA_HW_MODEL_ORVANE_PLUS;
    const char16_t* name = u"Velmora Orvane Plus";
    // clang-format off
    const std::vector<Listed> expected = {
        {"OPL-A", plus, name, 16, 0, 3, 4, 4, 1, 256, -0.255875, 0.256, 0.000125, kShortLsb,
         kShortMax, 1, u"Default", true, 255, true, false, 5.0, 16},
        {"OPL-B", plus, name, 16, 0, 3, 4, 4, 1, 256, -2.047, 2.048, 0.001, kShortLsb, kShortMax,
         1, u"Default", true, 255, true, false, 5.0, 16},
        {"OPL-C", plus, name, 4, 0, 3, 4, 4, 1, 256, -0.255875, 0.256, 0.000125, kShortLsb,
         kShortMax, 1, u"Default", true, 255, true, false, 5.0, 16},
        {"OPL-D", plus, name, 16, 0, 3, 2, 1, 1, 256, -0.255875, 0.256, 0.000125, kShortLsb,
         kShortMax, 1, u"Default", false, 255, true, false, 5.0, 14},
        {"OPL-E", plus, name, 16, 0, 3, 4, 4, 1, 256, -0.255875, 0.256, 0.000125, kShortLsb,
         kShortMax, 2, u"VClamp", true, 255, true, false, 5.0, 16},
    };
    // clang-format on
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expect_listed(entries[i], expected[i]);
    }
}

// ---- Opening and closing end to end ---------------------------------------------------------------

TEST_F(ListTest, InitializeListsByItselfOpensAndClosingFreesTheModule) {
    // velmora_initialize enumerates by itself when the list is empty, while a list with entries is
    // used as it stands. An entry left by an earlier test would therefore hide the step tested
    // here.
    empty_device_list();
    attach("OPEN-0001", 3, 1);
    const int free = next_free_handle();

    const int h = open_listed(0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(h, free) << "the lowest free handle";
    EXPECT_EQ(device_list_size(), 1U) << "listed by the opening itself";
    EXPECT_EQ(FPSIM(fpsim_is_open)("OPEN-0001"), 1);
    EXPECT_EQ(FPSIM(fpsim_is_configured)("OPEN-0001"), 1);

    // The entry has to be read before the enumeration further down. That one replaces the list,
    // and the module is then open and no longer in it.
    velmora_hw_props listed;
    ASSERT_EQ(velmora_enumerate_get(0, &listed), VELMORA_ERR_OK);
    velmora_hw_props described;
    ASSERT_EQ(velmora_get_hw_props(h, &described), VELMORA_ERR_OK);
    EXPECT_NE(described.hwvers, 0) << "the module's FPGA version, read while it was set up";
    // The version is the one difference allowed between the two records. Copying it over lets a
    // single text comparison cover the rest of what hw_props_text prints.
    described.hwvers = listed.hwvers;
    EXPECT_EQ(vmu::hw_props_text(described), vmu::hw_props_text(listed))
        << "an opened device describes itself as it was listed";

    int count = -1;
    ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
    EXPECT_EQ(count, 0) << "an open module is not listed";

    ASSERT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    EXPECT_EQ(velmora::amp(h), nullptr);
    EXPECT_EQ(FPSIM(fpsim_is_open)("OPEN-0001"), 0);
    // Besides checking the count, this enumeration puts the module back into the list, so that
    // index 0 is valid for the second opening.
    ASSERT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
    EXPECT_EQ(count, 1) << "a closed module is free again";

    int again = -1;
    ASSERT_EQ(velmora_initialize(&again, 0), VELMORA_ERR_OK);
    // The test does not close this second handle itself, so it is recorded in the fixture's list.
    opened.push_back(again);
    EXPECT_EQ(again, h) << "the closed handle is handed out again";
}

TEST_F(ListTest, AModuleThatCannotBeOpenedLeavesNothingOpen) {
    struct Row {
        const char* what;
        // The module is spoiled only after it was listed. Index 0 therefore stays valid, and the
        // refusal comes from the attempt to open the module.
        std::function<void()> spoil; // after the module was listed
        std::function<void()> mend;  // after the opening
    };
    const char* const serial = "SPOIL-0001";
    // The lambdas of the first row capture this pointer by reference, so it is declared before the
    // rows. It holds the module open from spoil until mend resets it.
    std::unique_ptr<okCUsbFrontPanel> other;
    const std::vector<Row> rows = {
        {"opened by someone else",
         [&] {
             other = std::make_unique<okCUsbFrontPanel>();
             // A failing ASSERT leaves only the lambda, so the test would carry on with the
             // opening and the checks after it.
             ASSERT_EQ(other->OpenBySerial(serial), 0);
         },
         [&] { other.reset(); }},
        {"unplugged",
         [&] {
             FPSIM(fpsim_unplug)
             (serial);
         },
         [&] {
             FPSIM(fpsim_replug)
             (serial);
         }},
        {"a device ID of no known model",
         [&] {
             // The serial number stays the same, so the listed entry still leads to a module, but
             // that module now has device ID 10, which is also the ID of the UNKNOWN module left
             // out of the list above.
             FPSIM(fpsim_detach)(serial);
             attach(serial, 0x0A, 1);
         },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from one sound module. The last row, for example, has no mend and leaves
        // its unknown module attached.
        FPSIM(fpsim_detach_all)();
        attach(serial, 3, 1);
        ASSERT_EQ(enumerate_all().size(), 1U);
        // The count is taken after the enumeration, so any thread started by listing belongs to
        // the baseline and only those of the refused opening would show.
        const std::size_t threads = threadCountSteady();
        const int free = next_free_handle();

        row.spoil();
        int h = -7;
        const Outcome o = outcome_of([&] { return velmora_initialize(&h, 0); });
        EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_OPEN_FAILED);
        // The USB back end, tried next, finds no device either and says so; the opening adds no
        // line of its own.
        EXPECT_TRUE(names_throw_site(o, "initialize")) << ::testing::PrintToString(o.lines);
        EXPECT_FALSE(names_throw_site(o, "velmora_initialize"))
            << ::testing::PrintToString(o.lines);
        EXPECT_TRUE(o.reports.empty());
        EXPECT_EQ(h, -7);
        EXPECT_EQ(next_free_handle(), free);
        EXPECT_EQ(threadCountSettledAt(threads), threads)
            << "no worker of the refused device is left";
        // The module is mended before the last check because in the first row the other object
        // holds it open itself. A row given nullptr has an empty function, which tests false.
        if (row.mend) {
            row.mend();
        }
        EXPECT_EQ(FPSIM(fpsim_is_open)(serial), 0) << "the module is not held";
    }
}

TEST_F(ListTest, OpeningsOnSeveralThreadsAtOnceTakeDistinctHandles) {
    const std::vector<std::string> serials = {"MANY-0001", "MANY-0002", "MANY-0003"};
    for (const std::string& serial : serials) {
        attach(serial.c_str(), 1, 2);
    }
    // The list is filled before the threads start. An opening does not enumerate again while the
    // list has entries, so index i means serials[i] for all three threads, although open modules
    // would drop out of a new enumeration.
    ASSERT_EQ(enumerate_all().size(), serials.size());
    // Both vectors have their final size before the threads start. Each thread writes only its own
    // element, so no lock is needed and the addresses passed to velmora_initialize stay valid.
    std::vector<int> handles(serials.size(), -1);
    std::vector<VELMORA_ERRNUM> codes(serials.size(), VELMORA_ERR_INTERNAL);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < serials.size(); ++i) {
            // i is captured by value because the loop goes on changing it while the threads run;
            // the vectors are captured by reference.
            threads.emplace_back(
                [&, i] { codes[i] = velmora_initialize(&handles[i], static_cast<int>(i)); });
        }
        // Joining makes the results visible to this thread before they are read. It is also
        // required because destroying a thread that is still joinable ends the process.
        for (std::thread& t : threads) {
            t.join();
        }
    }
    // The handles that were opened are recorded before the assertion on the codes, which may end
    // the test. If one of three openings fails, the other two are still in the list.
    for (std::size_t i = 0; i < serials.size(); ++i) {
        if (codes[i] == VELMORA_ERR_OK) {
            opened.push_back(handles[i]);
        }
    }
    ASSERT_EQ(codes, std::vector<VELMORA_ERRNUM>(serials.size(), VELMORA_ERR_OK));
    // A copy is sorted because handles must keep its order for the loop below. Equal handles
    // become neighbours: 4, 3, 4 sorts to 3, 4, 4, and adjacent_find stops at the first 4.
    std::vector<int> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << ::testing::PrintToString(handles);
    for (std::size_t i = 0; i < serials.size(); ++i) {
        velmora_hw_props p;
        ASSERT_EQ(velmora_get_hw_props(handles[i], &p), VELMORA_ERR_OK);
        EXPECT_EQ(field_text(p.serial_number), vmu::widen(serials[i]))
            << "handle " << handles[i] << " holds the module of its own index";
        EXPECT_EQ(FPSIM(fpsim_is_open)(serials[i].c_str()), 1);
    }
}

TEST_F(ListTest, AThousandOpeningsAndClosingsLeaveNoThreadBehind) {
    attach("CYCLE-0001", 1, 2); // the smallest model: two channels
    ASSERT_EQ(enumerate_all().size(), 1U);
    const std::size_t threads = threadCountSteady();
    const int free = next_free_handle();
    // One enumeration serves all the cycles, since closing a device leaves the list as it is. The
    // assertions end the test at the first bad cycle instead of failing up to a thousand times.
    for (int cycle = 0; cycle < 1000; ++cycle) {
        int h = -1;
        ASSERT_EQ(velmora_initialize(&h, 0), VELMORA_ERR_OK) << "cycle " << cycle;
        // Each cycle must get the same handle back. A slot that a closing failed to free would
        // show here in the very next cycle.
        ASSERT_EQ(h, free);
        ASSERT_EQ(velmora_finalize(h), VELMORA_ERR_OK) << "cycle " << cycle;
    }
    // One thread left behind per cycle would add up to 1000 here, so even a rare leak stands out
    // from the baseline.
    EXPECT_EQ(threadCountSettledAt(threads), threads);
    EXPECT_EQ(FPSIM(fpsim_is_open)("CYCLE-0001"), 0);
}

} // namespace
