/*
 * Checks the lines the tracer writes for a call and the texts it makes of argument values. The
 * fixture tests make calls while a TraceCapture is alive, read the captured lines back and use
 * parse to take off the thread and time prefix, which changes from run to run. A
 * scoped_function_tracer writes Enter when it is made and Exit when it is destroyed, so its scope
 * has to end before the lines are read. The TraceValues tests call the text functions directly,
 * without the fixture.
 */
#include "test_support.h"
#include "trace_capture.h"
#include "vmu/trace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using velmora_test::StreamCapture;

// Opens the trace file at a temporary path for one test and reads back what was traced.
class TraceFile : public ::testing::Test {
protected:
    std::vector<std::string> lines() const { return capture_.lines(); }

    // GoogleTest builds a new fixture object for each test, so each one starts with its own
    // capture.
    velmora_test::TraceCapture capture_;
};

// Splits a trace line into its prefix fields and the rest.
struct Parsed {
    // Stays false, with rest empty, when the line does not have the expected prefix.
    bool ok = false;
    std::string rest;
};
// Matches the whole line, not just its start. The time may be plain, as 12.5, or in exponent form,
// as 1.5e+06. The rest is group 3, because group 2 is the optional fraction inside the time.
Parsed parse(const std::string& line) {
    static const std::regex re(
        R"(^tid=0x[0-9a-f]+; ts=([0-9]+(\.[0-9]+)?|[0-9.]+e[+-][0-9]+); (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) {
        return {};
    }
    return {true, m[3].str()};
}

TEST_F(TraceFile, EnterAndExitLinesOfACall) {
    {
        // Names and tuple values are paired by position. The inner block is needed: without it the
        // tracer would still be alive at the read and the Exit line would be missing.
        vmu::scoped_function_tracer tracer("velmora_chan_set_gain", "h, channel, g",
                                           std::make_tuple(0, 1, 2));
    }
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    const Parsed enter = parse(l[0]);
    const Parsed exit = parse(l[1]);
    ASSERT_TRUE(enter.ok) << l[0];
    ASSERT_TRUE(exit.ok) << l[1];
    EXPECT_EQ(enter.rest, "Enter: velmora_chan_set_gain(h=0, channel=1, g=2);");
    // Exit: is followed by two blanks, so that the function names line up with those after Enter:.
    EXPECT_EQ(exit.rest, "Exit:  velmora_chan_set_gain(h=0, channel=1, g=2);");
}

// Both lines print the record behind the same pointer, but at different times: zeros on entry,
// then 106, 119 and 8 once the export has stored them. A tracer that reused its Enter text for the
// Exit line would fail here.
TEST_F(TraceFile, OutParametersShowWhatTheExportStored) {
    velmora_lib_props props{};
    ASSERT_EQ(velmora_get_lib_props(&props), VELMORA_ERR_OK);
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    // The address differs from run to run, so the expected text is put together from the actual
    // pointer.
    const std::string address = vmu::address_text(&props);
    EXPECT_EQ(parse(l[0]).rest, "Enter: velmora_get_lib_props(props=libprops.description=, "
                                "libprops.v_maj=0, libprops.v_min=0, libprops.v_dot=0(" +
                                    address + "));");
    EXPECT_EQ(parse(l[1]).rest, "Exit:  velmora_get_lib_props(props=libprops.description=, "
                                "libprops.v_maj=106, libprops.v_min=119, libprops.v_dot=8(" +
                                    address + "));");
}

TEST_F(TraceFile, AFailingCallWritesItsErrorLineBetweenEnterAndExit) {
    StreamCapture err(std::cerr);
    EXPECT_EQ(velmora_get_lib_props(nullptr), VELMORA_ERR_RETURN_POINTER_NULL);
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(parse(l[0]).rest, "Enter: velmora_get_lib_props(props=<NULL>(0));");
    // The error line starts with thread_id and has no time, so parse would reject it; it is
    // matched with a pattern of its own.
    EXPECT_TRUE(std::regex_match(
        l[1],
        std::regex(R"(thread_id = 0x[0-9a-f]+\tERROR:\(-1, VELMORA_ERR_RETURN_POINTER_NULL\);)")))
        << l[1];
    EXPECT_EQ(parse(l[2]).rest, "Exit:  velmora_get_lib_props(props=<NULL>(0));");
    // The location lines go to the standard error stream: the export's own, then the one of
    // the handle check for "no device".
    const auto e = err.lines();
    ASSERT_EQ(e.size(), 2u);
    // location() gives "orvane3000api, 898, velmora_get_lib_props, throwing from here". The part
    // after the prefix must equal it exactly, the number included.
    EXPECT_TRUE(velmora_test::is_location_line(
        e[0], velmora_test::location("orvane3000api", 898, "velmora_get_lib_props")));
    EXPECT_TRUE(velmora_test::is_location_line(
        e[1], velmora_test::location("orvane3000api", 336, "checkHandle")));
}

TEST_F(TraceFile, ErrorMessageLookupIsTracedByName) {
    // The enum argument appears by name rather than as a number. Both lines show arguments only,
    // so the text that the call returns is not in them.
    velmora_error_message(VELMORA_ERR_INVALID_CHANNEL);
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(parse(l[0]).rest,
              "Enter: velmora_error_message(errnum=VELMORA_ERR_INVALID_CHANNEL);");
    EXPECT_EQ(parse(l[1]).rest,
              "Exit:  velmora_error_message(errnum=VELMORA_ERR_INVALID_CHANNEL);");
}

TEST_F(TraceFile, NothingIsWrittenOnceTheFileIsClosed) {
    // Closed before the first call, so that not even an Enter line can be written. The exports and
    // a tracer made by hand must all cope with this.
    trace_file().close();
    velmora_lib_props props{};
    velmora_get_lib_props(&props);
    velmora_error_message(VELMORA_ERR_OK);
    { vmu::scoped_function_tracer tracer("f", "a", std::make_tuple(1)); }
    EXPECT_TRUE(lines().empty());
}

TEST_F(TraceFile, CallbackAndDebugExportsTraceNothing) {
    StreamCapture err(std::cerr);
    // The bad handle is chosen to provoke one error line. That line proves that the trace file is
    // open, so the absence of Enter and Exit lines means something.
    EXPECT_EQ(velmora_error_set_callback(-3, nullptr), VELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(velmora_debug("trace.txt"), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_debug_default(), VELMORA_ERR_OK);
    // Only the reporter's ERROR line: no Enter or Exit lines for these exports.
    const auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("ERROR:(-3, VELMORA_ERR_BAD_HANDLE);"), std::string::npos);
}

TEST_F(TraceFile, RecordTextsInsideATraceLineDoNotBlock) {
    velmora_hw_props props{};
    props.nchans = 8;
    {
        // The record behind the pointer is turned into text as part of the trace line. If that
        // step had to wait for a lock the writing thread already holds, the test would hang
        // instead of failing a check.
        vmu::scoped_function_tracer tracer("velmora_get_hw_props", "h, hwprops",
                                           std::make_tuple(3, &props));
    }
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].find("Enter: velmora_get_hw_props(h=3, hwprops=hwprops.hw_model="),
              std::string::npos);
    EXPECT_NE(l[0].find("hwprops.nchans=8"), std::string::npos);
}

TEST_F(TraceFile, ConcurrentCallsNeverMixTheirLines) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; i and
        // the tracer are local to each thread.
        threads.emplace_back([t] {
            for (int i = 0; i < kCalls; ++i) {
                vmu::scoped_function_tracer tracer("velmora_chan_set_gain", "h, channel, g",
                                                   std::make_tuple(t, i, 2.5));
            }
        });
    }
    // After the joins every tracer has been destroyed, so all Exit lines are written before the
    // file is read.
    for (auto& th : threads) {
        th.join();
    }
    const auto l = lines();
    // 4 threads with 200 calls and 2 lines each give 1600 lines.
    ASSERT_EQ(l.size(), static_cast<std::size_t>(kThreads * kCalls * 2));
    static const std::regex body(
        R"((Enter: |Exit:  )velmora_chan_set_gain\(h=[0-3], channel=[0-9]+, g=2\.5\);)");
    // The order of the lines is left open, since whole lines of different threads may alternate. A
    // line broken up by another one would fail the prefix or the body pattern.
    for (const auto& line : l) {
        const Parsed p = parse(line);
        ASSERT_TRUE(p.ok) << line;
        ASSERT_TRUE(std::regex_match(p.rest, body)) << line;
    }
}

// ---- Value texts --------------------------------------------------------------------------

void acquire_cb(int, int, unsigned) {}

TEST(TraceValues, PairListsAndScalars) {
    std::ostringstream os;
    vmu::print_tuple(os, vmu::split_names("h, channel, enable"), std::make_tuple(0, 1, true));
    EXPECT_EQ(os.str(), "h=0, channel=1, enable=1");

    // The names are cut at the commas alone: the blank after a comma stays with the name, and an
    // empty name keeps its place, so the names still match the tuple values by position.
    EXPECT_EQ(vmu::split_names("h, r, chan, value"),
              (std::vector<std::string>{"h", " r", " chan", " value"}));
    EXPECT_EQ(vmu::split_names("a,,b"), (std::vector<std::string>{"a", "", "b"}));

    struct Case {
        std::string text;
        std::string expected;
    };
    // Floating-point values get six significant digits, so 1234567.5 becomes 1.23457e+06, and the
    // exponent form starts below 0.0001. 4000000000 does not fit a signed 32-bit integer and would
    // show a wrong conversion. Registers, errors and models print their names, and the unnamed
    // register 12 falls back to hexadecimal 0xc; segment types and offset modes print as plain
    // numbers.
    const Case cases[] = {
        {vmu::to_string(false), "0"},
        {vmu::to_string(true), "1"},
        {vmu::to_string(-7), "-7"},
        {vmu::to_string(4000000000u), "4000000000"},
        {vmu::to_string(12.345), "12.345"},
        {vmu::to_string(1234567.5), "1.23457e+06"},
        {vmu::to_string(0.0001), "0.0001"},
        {vmu::to_string(0.00001), "1e-05"},
        {vmu::to_string(2.0), "2"},
        {vmu::to_string(VELMORA_REG_CFAST), "VELMORA_REG_CFAST"},
        {vmu::to_string(static_cast<VELMORA_REGISTER>(12)), "VELMORA_REG_(0xc)"},
        {vmu::to_string(VELMORA_ERR_BAD_HANDLE), "VELMORA_ERR_BAD_HANDLE"},
        {vmu::to_string(VELMORA_HW_MODEL_LORIMEL), "VELMORA_HW_MODEL_LORIMEL"},
        {vmu::to_string(VELMORA_STIMULUS_SEGMENT_RAMP), "2"},
        {vmu::to_string(static_cast<VELMORA_OFFSET_ADJUST_MODE>(3)), "3"},
        {vmu::to_string(static_cast<const char*>("folder")), "folder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(TraceValues, PointerForms) {
    int five = 5;
    // A pointer prints as the value it points to, followed by its address in parentheses. Null has
    // no value to read, so it must be recognised before the pointer is followed.
    EXPECT_EQ(vmu::to_string(&five), "5(" + vmu::address_text(&five) + ")");
    EXPECT_TRUE(std::regex_match(vmu::address_text(&five), std::regex("0x[0-9a-f]+")));
    EXPECT_EQ(vmu::to_string(static_cast<int*>(nullptr)), "<NULL>(0)");
    EXPECT_EQ(vmu::to_string(static_cast<double*>(nullptr)), "<NULL>(0)");

    short s = -3;
    float f = 0.25f;
    // 1 shifted left by 40 is 1099511627776, which needs more than 32 bits and would be cut short
    // by a narrower conversion.
    unsigned long long big = 1ull << 40;
    bool b = true;
    EXPECT_EQ(vmu::to_string(&s), "-3(" + vmu::address_text(&s) + ")");
    EXPECT_EQ(vmu::to_string(&f), "0.25(" + vmu::address_text(&f) + ")");
    EXPECT_EQ(vmu::to_string(&big), "1099511627776(" + vmu::address_text(&big) + ")");
    EXPECT_EQ(vmu::to_string(&b), "1(" + vmu::address_text(&b) + ")");

    // A function pointer has no value to read, so a callback that is set prints 1(1) and not its
    // address. The casts give the argument the callback type that selects this form.
    EXPECT_EQ(vmu::to_string(static_cast<velmora_acquire_callback>(acquire_cb)), "1(1)");
    EXPECT_EQ(vmu::to_string(static_cast<velmora_acquire_callback>(nullptr)), "<NULL>(0)");
    EXPECT_EQ(vmu::to_string(static_cast<velmora_stimulus_callback>(nullptr)), "<NULL>(0)");

    // A writable char pointer shows its first character as the value and the whole text where
    // other pointers show the address; for null the parentheses stay empty. A const char pointer
    // prints only its text, as "folder" does in the table above.
    char name[] = "abc.dat";
    EXPECT_EQ(vmu::to_string(name), "a(abc.dat)");
    EXPECT_EQ(vmu::to_string(static_cast<char*>(nullptr)), "<NULL>()");

    // A label out-parameter shows two addresses, never the label.
    const char16_t* label = u"Gain";
    const char16_t** out = &label;
    EXPECT_EQ(vmu::to_string(out), vmu::address_text(label) + "(" + vmu::address_text(out) + ")");
    // The outer pointer is valid here and only the label it points to is null, so the first
    // address becomes 0 while the second is still printed.
    const char16_t* none = nullptr;
    EXPECT_EQ(vmu::to_string(&none), "0(" + vmu::address_text(&none) + ")");
}

TEST(TraceValues, SegmentArrays) {
    const velmora_stimulus_segment segments[2] = {
        {VELMORA_STIMULUS_SEGMENT_SET, 0.01, 0, 0.5, 0, 0},
        {VELMORA_STIMULUS_SEGMENT_RAMP, -0.02, 0.001, 1, 0.25, 10},
    };
    // A count of 0 and a null array both give an empty pair of brackets. With null the count of 5
    // must be ignored, or the first element would be read through a null pointer.
    EXPECT_EQ(vmu::to_string(vmu::trace_array<velmora_stimulus_segment>(segments, 0)), "\n[\n];");
    EXPECT_EQ(vmu::to_string(vmu::trace_array<velmora_stimulus_segment>(nullptr, 5)), "\n[\n];");
    // Each segment takes one line, indented by two blanks and closed by a comma, the last one
    // included. The type appears as its number, 0 for SET and 2 for RAMP.
    EXPECT_EQ(
        vmu::to_string(vmu::trace_array<velmora_stimulus_segment>(segments, 2)),
        "\n[\n"
        "  segment.type=0, segment.value=0.01, segment.value_delta=0, segment.duration=0.5, "
        "segment.duration_delta=0, segment.ramp_steps=0,\n"
        "  segment.type=2, segment.value=-0.02, segment.value_delta=0.001, segment.duration=1, "
        "segment.duration_delta=0.25, segment.ramp_steps=10,\n"
        "];");
    // The fields after the type count up from 1 to 7, so two of them swapped in the text would
    // show.
    const velmora_stimulus_segment_ex ex{VELMORA_STIMULUS_SEGMENT_DELTA, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(
        vmu::segment_ex_text(ex),
        "segment.type=1, segment.value=1, segment.value_delta=2, segment.duration=3, "
        "segment.duration_delta=4, segment.ramp_steps=5, segment.digital_out=6, segment.slew=7");
}

TEST(TraceValues, RecordTexts) {
    velmora_hw_props p{};
    p.hw_model = VELMORA_HW_MODEL_DELVAR;
    // 32 is the capacity of the text field in char16_t units, not in bytes.
    vmu::copy_wstr(u"Delvar", p.device_name, 32);
    // A text field without a terminator prints its full length and no further.
    std::fill(std::begin(p.serial_number), std::end(p.serial_number), u'7');
    p.n_utility_dacs = 2;
    p.nstimuli = 16;
    p.supports_icmd = true;
    p.stimulus_segment_duration_max = 10;
    p.supports_bessel = true;
    p.bessel_value_min = 1;
    p.user_config_count = 3;
    // The escape takes all four hex digits, so the last character is U+0144. Only its low byte,
    // 0x44, reaches the text, which is why the checks below expect DefaultD.
    vmu::copy_wstr(u"Default\x0144", p.user_config_name, 32);
    const std::string text = vmu::hw_props_text(p);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The 32 sevens must be followed directly by the separator and hwvers.
    EXPECT_EQ(text.rfind("hwprops.hw_model=VELMORA_HW_MODEL_DELVAR, hwprops.device_name=Delvar, "
                         "hwprops.serial_number=" +
                             std::string(32, '7') + ", hwprops.hwvers=0, ",
                         0),
              0u)
        << text;
    // The groups join with ", " like the pairs inside them.
    EXPECT_NE(text.find("hwprops.n_utility_dacs=2, hwprops.nstimuli=16"), std::string::npos);
    EXPECT_NE(text.find("hwprops.supports_icmd=1, hwprops.stimulus_segment_duration_max=10"),
              std::string::npos);
    EXPECT_NE(text.find("hwprops.supports_bessel=1, hwprops.bessel_value_min=1"),
              std::string::npos);
    EXPECT_NE(text.find("hwprops.user_config_count=3, hwprops.user_config_name=DefaultD"),
              std::string::npos);
    // "=DefaultD" is 9 characters long: the text ends with the last field and has no separator
    // after it.
    EXPECT_EQ(text.substr(text.size() - 9), "=DefaultD");

    velmora_hw_props_ex_01 ex{};
    ex.supports_hpf = true;
    ex.hpf_value_max = 3;
    // The whole text is compared, which also shows that just the three hpf fields are printed,
    // although the record holds others such as gain2_name.
    EXPECT_EQ(vmu::hw_props_ex_01_text(ex),
              "hwprops.supports_hpf=1, hwprops.hpf_value_min=0, hwprops.hpf_value_max=3");

    velmora_reg_props r{};
    vmu::copy_wstr(u"Cfast", r.label, 32);
    vmu::copy_wstr(u"pF", r.units, 32);
    r.supported = true;
    r.v_max = 10;
    r.v_divisions = 256;
    // Fields that were not set print as 0 and are not left out. v_lsb stays 0 even with a maximum
    // of 10 and 256 divisions: the text shows what is stored and derives nothing.
    EXPECT_EQ(vmu::reg_props_text(r),
              "regprops.label=Cfast, regprops.units=pF, regprops.supported=1, "
              "regprops.can_be_disabled=0, regprops.v_min=0, regprops.v_max=10, regprops.v_lsb=0, "
              "regprops.v_divisions=256, regprops.v_default=0, regprops.pct_lsb=0");

    velmora_system_monitor_result m{};
    vmu::copy_wstr(u"+5VA", m.label, 32);
    vmu::copy_wstr(u"V", m.units, 32);
    m.value = 5.01;
    // As with the register record, the board indexes and the expected values appear as 0 although
    // nothing set them, so the list of fields is the same for every result.
    EXPECT_EQ(
        vmu::monitor_result_text(m),
        "result.label=+5VA, result.units=V, result.board_index=0, result.board_result_index=0, "
        "result.value=5.01, result.value_expected=0, result.value_expected_min=0, "
        "result.value_expected_max=0");
}

} // namespace
