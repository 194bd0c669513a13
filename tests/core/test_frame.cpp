/*
 * Tests the frame that wraps an exported function, using small exports defined here and fake
 * devices in the real handle table. An export passes its name and arguments to traced, and run or
 * run_value calls the body, turns what it returns or throws into the result and reports thrown
 * failures to the device's callback or, without one, to the console. The Frame fixture opens
 * devices and empties their slots after the test, while CallbackLog collects callback calls in one
 * static list. Location lines on standard error show which check failed first. The last test
 * covers the handle table itself, up to its limit.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using velmora::Hardware;
using velmora_test::is_location_line;
using velmora_test::location;
using velmora_test::StreamCapture;
using velmora_test::TestDevice;

// What the body of the test export does.
enum class Body {
    // The return cases and the throw cases are kept apart because the frame treats them
    // differently: a code that is returned passes through unreported, while the same kind of code
    // thrown is reported.
    returns_ok,
    returns_code,
    throws_code,
    throws_zero,
    throws_std,
    throws_other
};

// Asks for the device before looking at the body kind, so a bad handle ends the call first and the
// chosen behaviour is not reached.
VELMORA_ERRNUM test_export(int h, Body body) {
    return velmora::traced("velmora_test_export", "h", h).run(h, [&](velmora::Call& call) {
        call.device();
        switch (body) {
        case Body::returns_ok: return VELMORA_ERR_OK;
        case Body::returns_code: return VELMORA_ERR_INVALID_STIMULUS;
        case Body::throws_code:
            vmu::raise("test_frame", 7, "test_export", VELMORA_ERR_INVALID_CHANNEL);
        // Thrown directly and not through raise, so no location line is written; a thrown zero
        // must come out as success without a report.
        case Body::throws_zero: throw VELMORA_ERR_OK;
        case Body::throws_std: throw std::runtime_error("transport");
        case Body::throws_other: throw 42;
        }
        return VELMORA_ERR_OK;
    });
}

// The orders in which exports check their arguments and their handle. Each refuses a
// negative index with 5 (line 11), a null pointer with 8 (line 12).
VELMORA_ERRNUM handle_first(int h, int* out) {
    // With a bad handle and a null pointer together, the handle decides: device() throws before
    // the pointer is examined. The body returns no value, which run turns into VELMORA_ERR_OK.
    return velmora::traced("velmora_handle_first", "h, out", h, out)
        .run(h, [&](velmora::Call& call) {
            Hardware& device = call.device();
            call.require(out != nullptr, 12, VELMORA_ERR_RETURN_POINTER_NULL);
            *out = device.getChannelCount();
        });
}

// The reverse order: a null pointer is refused with 8 even when the handle is bad too, since the
// handle is looked up only after the check. If that lookup throws, the assignment does not happen
// and the caller's value stays as it was.
VELMORA_ERRNUM check_before_handle(int h, int* out) {
    return velmora::traced("velmora_check_before_handle", "h, out", h, out)
        .run(h, [&](velmora::Call& call) {
            call.require(out != nullptr, 12, VELMORA_ERR_RETURN_POINTER_NULL);
            *out = call.device().getChannelCount();
        });
}

// Three stages in a fixed order: index, handle, pointer. On success the index is added to the
// channel count, so a test can tell that the argument arrived: four channels and index 3 give 7.
VELMORA_ERRNUM checks_around_handle(int h, int index, int* out) {
    return velmora::traced("velmora_checks_around_handle", "h, index, out", h, index, out)
        .run(h, [&](velmora::Call& call) {
            call.require(index >= 0, 11, VELMORA_ERR_INVALID_STIMULUS);
            Hardware& device = call.device();
            call.require(out != nullptr, 12, VELMORA_ERR_RETURN_POINTER_NULL);
            *out = device.getChannelCount() + index;
        });
}

// A count export: the count, or 0 after a reported error.
std::uint64_t count_export(int h, int index) {
    return velmora::traced("velmora_count_export", "h, index", h, index)
        .run_value(h, std::uint64_t{0}, [&](velmora::Call& call) {
            call.require(index >= 0, 11, VELMORA_ERR_INVALID_STIMULUS);
            // Bit 33 lies beyond 32 bits, so a result narrowed on its way through run_value would
            // lose it. With four channels the value is 8589934592 + 4; the index is checked but
            // does not enter it.
            return std::uint64_t{1} << 33 |
                   static_cast<std::uint64_t>(call.device().getChannelCount());
        });
}

// An export that returns the report of a code instead of throwing it.
VELMORA_ERRNUM reporting_export(int h) {
    // The code given to report comes back as its result and is then returned normally. That way
    // the callback is called once: run does not report a returned code a second time.
    return velmora::traced("velmora_reporting_export", "h", h).run(h, [&](velmora::Call& call) {
        call.device();
        return call.report(VELMORA_ERR_NOT_IMPLEMENTED);
    });
}

// The parameter-name literal is counted at compile time; a mismatch does not build (the
// build's compile-fail test shows that).
static_assert(velmora::count_names("") == 0);
// Names are separated by commas, so two commas make three names, and the underscores in
// expanded_segments do not split it. The empty literal has to count as 0 and not 1, for exports
// without parameters.
static_assert(velmora::count_names("h") == 1);
static_assert(velmora::count_names("h, channel, g") == 3);
static_assert(velmora::count_names("h, expanded_segments, delta_count") == 3);

// Records every error callback call.
struct CallbackLog {
    // The message is stored as the pointer received, not as a copy, so a test can compare its
    // address with that of velmora_error_message and can see a null. The thread id shows where the
    // callback ran.
    struct Call {
        int handle;
        VELMORA_ERRNUM code;
        const char16_t* message;
        std::thread::id thread;
    };
    // The callback's signature has no room for a user pointer, so the log has to be reachable
    // without an object. There is no lock: these tests make their failing calls from the test's
    // own thread.
    static std::vector<Call>& calls() {
        static std::vector<Call> c;
        return c;
    }
    static void callback(int handle, VELMORA_ERRNUM code, const char16_t* message) {
        calls().push_back({handle, code, message, std::this_thread::get_id()});
    }
};

// Puts fake devices into handle slots and empties them afterwards.
class Frame : public ::testing::Test {
protected:
    // The log is static and outlives a test, so entries left by an earlier one have to be dropped
    // before the counts mean anything.
    void SetUp() override { CallbackLog::calls().clear(); }
    // The device is deleted while its slot still holds the pointer, as amp(h) is the way to find
    // it; the slot is emptied afterwards so that later tests can use it again.
    void TearDown() override {
        for (int h : used_) {
            delete velmora::amp(h);
            velmora::setAmp(h, nullptr);
        }
    }
    // hndl_new only finds a free slot and does not reserve it; setAmp is what occupies it. Two
    // hndl_new calls without a setAmp between them would return the same handle. The handle is
    // noted in used_ so that TearDown releases the device.
    int open_device() {
        int h = -1;
        velmora::hndl_new(&h);
        velmora::setAmp(h, new TestDevice({.handle = h}));
        used_.push_back(h);
        return h;
    }
    std::vector<int> used_;
};

// Runs each kind of body twice, with a callback and without, and checks four things: the returned
// code, the location lines, the callback and the console. Only raise leaves a location line; the
// standard and the unknown exception are reported without one.
TEST_F(Frame, WhatTheBodyDoesDecidesCodeAndReport) {
    struct Case {
        Body body;
        VELMORA_ERRNUM code;
        bool reported;
        std::size_t location_lines;
    };
    const Case cases[] = {
        {Body::returns_ok, VELMORA_ERR_OK, false, 0},
        {Body::returns_code, VELMORA_ERR_INVALID_STIMULUS, false, 0}, // returned, not thrown
        {Body::throws_code, VELMORA_ERR_INVALID_CHANNEL, true, 1},
        {Body::throws_zero, VELMORA_ERR_OK, false, 0},
        {Body::throws_std, VELMORA_ERR_STD_EXCEPTION, true, 0},
        {Body::throws_other, VELMORA_ERRO_UNKNOWN_EXCEPTION, true, 0},
    };
    const int h = open_device();
    // Both rounds use the same device, so the second also shows that setting a null callback sends
    // reports back to the console.
    for (bool withCallback : {true, false}) {
        ASSERT_EQ(velmora_error_set_callback(h, withCallback ? CallbackLog::callback : nullptr),
                  VELMORA_ERR_OK);
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "body " << static_cast<int>(c.body)
                                              << (withCallback ? " with callback" : " on console"));
            // SetUp empties the log just once per test, so it is cleared again here to count the
            // calls of this case alone.
            CallbackLog::calls().clear();
            StreamCapture err(std::cerr);
            StreamCapture out(std::cout);
            EXPECT_EQ(test_export(h, c.body), c.code);
            EXPECT_EQ(err.lines().size(), c.location_lines);
            if (c.location_lines == 1) {
                EXPECT_TRUE(
                    is_location_line(err.lines()[0], location("test_frame", 7, "test_export")));
            }
            const bool called = !CallbackLog::calls().empty();
            const bool printed = !out.text().empty();
            // A report goes to exactly one place: the callback if there is one, otherwise the
            // console. An unreported case reaches neither.
            EXPECT_EQ(called, c.reported && withCallback);
            EXPECT_EQ(printed, c.reported && !withCallback);
            if (called) {
                ASSERT_EQ(CallbackLog::calls().size(), 1u);
                const auto& call = CallbackLog::calls()[0];
                EXPECT_EQ(call.handle, h);
                EXPECT_EQ(call.code, c.code);
                // This compares addresses: the callback is handed the library's own message
                // pointer, not a copy of the text.
                EXPECT_EQ(call.message, velmora_error_message(c.code));
                EXPECT_EQ(call.thread, std::this_thread::get_id());
            }
            if (printed) {
                const std::string msg = vmu::utf8(velmora_error_message(c.code));
                // For the std::runtime_error case this expects the fixed message of code 16; the
                // exception's own text, "transport", does not appear.
                EXPECT_EQ(out.text(),
                          "Error " + std::to_string(static_cast<int>(c.code)) + ": " + msg + "\n");
            }
        }
    }
}

// Writes the whole line out literally, since the table test above builds its expectation from the
// same message lookup the library offers. No callback was set on this device, so the console is
// used.
TEST_F(Frame, ConsoleLineOfAChannelError) {
    const int h = open_device();
    StreamCapture err(std::cerr);
    StreamCapture out(std::cout);
    EXPECT_EQ(test_export(h, Body::throws_code), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(out.text(), "Error 4: Invalid channel index.\n");
}

// Code 260 has a name but no message. The callback gets the null as it is and must cope with it,
// while the console line puts the enumeration name where the message would stand.
TEST_F(Frame, ACodeWithoutMessageReachesTheCallbackAsNull) {
    const int h = open_device();
    velmora_error_set_callback(h, CallbackLog::callback);
    EXPECT_EQ(velmora::reportError(h, VELMORA_ERR_BAD_FIRMWARE_VERSION),
              VELMORA_ERR_BAD_FIRMWARE_VERSION);
    ASSERT_EQ(CallbackLog::calls().size(), 1u);
    EXPECT_EQ(CallbackLog::calls()[0].message, nullptr);

    velmora_error_set_callback(h, nullptr);
    StreamCapture out(std::cout);
    velmora::reportError(h, VELMORA_ERR_BAD_FIRMWARE_VERSION);
    EXPECT_EQ(out.text(), "Error 260: VELMORA_ERR_BAD_FIRMWARE_VERSION\n");
}

// A callback belongs to a device, so a handle without one has nowhere to report to, and the
// console stays silent as well. The callback set on the valid device h must not be called in its
// place.
TEST_F(Frame, BadHandlesAreReportedToNobody) {
    const int h = open_device();
    velmora_error_set_callback(h, CallbackLog::callback);
    int empty = -1;
    velmora::hndl_new(&empty); // the next free slot, left empty
    struct Case {
        int handle;
        unsigned line;
    };
    // The line tells the two refusals apart: -5, -1 and 1024 lie outside the table and fail at
    // 336, while the empty slot is a valid index without a device and fails at 339.
    for (const Case c : {Case{-5, 336}, Case{1024, 336}, Case{-1, 336}, Case{empty, 339}}) {
        SCOPED_TRACE(c.handle);
        StreamCapture err(std::cerr);
        StreamCapture out(std::cout);
        EXPECT_EQ(test_export(c.handle, Body::throws_code), VELMORA_ERR_BAD_HANDLE);
        // The export's handle check and the reporter's second check each write the line.
        const auto lines = err.lines();
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& line : lines) {
            EXPECT_TRUE(is_location_line(line, location("orvane3000api", c.line, "checkHandle")))
                << line;
        }
        EXPECT_TRUE(out.text().empty());
        EXPECT_TRUE(CallbackLog::calls().empty());

        // The setter goes through the same frame, so it too refuses the handle and leaves two
        // lines, one from its own check and one from the reporter's. A fresh capture keeps them
        // apart from those counted above.
        StreamCapture err2(std::cerr);
        EXPECT_EQ(velmora_error_set_callback(c.handle, CallbackLog::callback),
                  VELMORA_ERR_BAD_HANDLE);
        EXPECT_EQ(err2.lines().size(), 2u);
    }
}

// Handle -1 would leave a location line if it were checked, so the silence shows that code zero
// returns before the handle is looked at.
TEST_F(Frame, ReportingNothingForCodeZero) {
    StreamCapture err(std::cerr);
    EXPECT_EQ(velmora::reportError(-1, VELMORA_ERR_OK), VELMORA_ERR_OK);
    EXPECT_TRUE(err.text().empty());
}

TEST_F(Frame, ChecksRunInTheOrderTheExportWritesThem) {
    const int h = open_device(); // four channels
    int empty = -1;
    velmora::hndl_new(&empty);
    int out = -1;
    struct Case {
        const char* name;
        VELMORA_ERRNUM (*run)(int h, int* out);
        int handle;
        bool null_out;
        VELMORA_ERRNUM code;
        unsigned first_line; // the first location line: 336/339 handle check, 12 the pointer
    };
    // Lambdas without captures convert to the plain function pointer in Case. The last two fix the
    // index argument, 0 being accepted and -1 refused, so that all four share one signature.
    const auto first = [](int hh, int* o) { return handle_first(hh, o); };
    const auto before = [](int hh, int* o) { return check_before_handle(hh, o); };
    const auto around = [](int hh, int* o) { return checks_around_handle(hh, 0, o); };
    const auto around_bad_index = [](int hh, int* o) { return checks_around_handle(hh, -1, o); };
    const Case cases[] = {
        {"handle first, bad handle and null", first, empty, true, VELMORA_ERR_BAD_HANDLE, 339},
        {"handle first, null", first, h, true, VELMORA_ERR_RETURN_POINTER_NULL, 12},
        {"check first, bad handle and null", before, 1024, true, VELMORA_ERR_RETURN_POINTER_NULL,
         12},
        {"check first, bad handle", before, 1024, false, VELMORA_ERR_BAD_HANDLE, 336},
        {"around, bad index and handle", around_bad_index, -5, true, VELMORA_ERR_INVALID_STIMULUS,
         11},
        {"around, bad handle and null", around, -5, true, VELMORA_ERR_BAD_HANDLE, 336},
        {"around, null", around, h, true, VELMORA_ERR_RETURN_POINTER_NULL, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out = -1;
        StreamCapture err(std::cerr);
        StreamCapture console(std::cout);
        EXPECT_EQ(c.run(c.handle, c.null_out ? nullptr : &out), c.code);
        // A refused call must leave the caller's output alone; -1 is set before each case and
        // could not be a channel count.
        EXPECT_EQ(out, -1);
        ASSERT_FALSE(err.lines().empty());
        // Only the first line is examined, because a bad handle adds another when the report is
        // attempted. The commas and blanks around the number keep 12 from matching inside a longer
        // number.
        EXPECT_NE(err.lines()[0].find(", " + std::to_string(c.first_line) + ", "),
                  std::string::npos)
            << err.lines()[0];
    }
    // The export's own location lines name the export.
    StreamCapture err(std::cerr);
    StreamCapture console(std::cout);
    // With a valid handle the reporter's own check passes, so the failed pointer check leaves a
    // single line.
    EXPECT_EQ(checks_around_handle(h, 0, nullptr), VELMORA_ERR_RETURN_POINTER_NULL);
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_TRUE(is_location_line(err.lines()[0],
                                 location("orvane3000api", 12, "velmora_checks_around_handle")));
    EXPECT_EQ(console.text(),
              "Error 8: " + vmu::utf8(velmora_error_message(VELMORA_ERR_RETURN_POINTER_NULL)) +
                  "\n");

    EXPECT_EQ(checks_around_handle(h, 3, &out), VELMORA_ERR_OK);
    EXPECT_EQ(out, 7);
}

// A count has no room for an error code, so failure shows only as the fallback 0 and through the
// report. The bad index calls the callback once; the bad handle also gives 0 but adds no call.
TEST_F(Frame, ValueExportsReturnTheirFallbackAfterAReport) {
    const int h = open_device();
    ASSERT_EQ(velmora_error_set_callback(h, CallbackLog::callback), VELMORA_ERR_OK);
    EXPECT_EQ(count_export(h, 2), (std::uint64_t{1} << 33) + 4);
    EXPECT_TRUE(CallbackLog::calls().empty());

    StreamCapture err(std::cerr);
    EXPECT_EQ(count_export(h, -1), 0u);
    ASSERT_EQ(CallbackLog::calls().size(), 1u);
    EXPECT_EQ(CallbackLog::calls()[0].code, VELMORA_ERR_INVALID_STIMULUS);
    EXPECT_EQ(count_export(1024, 0), 0u);
    EXPECT_EQ(CallbackLog::calls().size(), 1u); // a bad handle reaches no device
}

// Compare the thrown code in the first test: the callback is called here too, but no location line
// appears, since report does not go through raise or require.
TEST_F(Frame, AReportedCodeIsReturnedWithoutALocationLine) {
    const int h = open_device();
    ASSERT_EQ(velmora_error_set_callback(h, CallbackLog::callback), VELMORA_ERR_OK);
    StreamCapture err(std::cerr);
    EXPECT_EQ(reporting_export(h), VELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(err.text().empty());
    ASSERT_EQ(CallbackLog::calls().size(), 1u);
    EXPECT_EQ(CallbackLog::calls()[0].code, VELMORA_ERR_NOT_IMPLEMENTED);
}

// ---- Handle table ---------------------------------------------------------------------------

TEST_F(Frame, LowestFreeSlotAndTheLimit) {
    const int a = open_device();
    const int b = open_device();
    EXPECT_EQ(b, a + 1);
    // Closing a slot makes it the lowest free one again.
    delete velmora::amp(a);
    velmora::setAmp(a, nullptr);
    // Handle a was opened first and so is the first entry. It must go, because the loop below
    // takes used_.size() as the number of filled slots: with a listed twice it would stop one slot
    // early and the refusal would not occur.
    used_.erase(used_.begin());
    int next = -1;
    // Slot a is only looked up here, not filled, so it is still free and becomes the first one the
    // loop takes.
    velmora::hndl_new(&next);
    EXPECT_EQ(next, a);

    // Fill every slot: the 1025th device is refused with a bad handle.
    while (true) {
        int h = -1;
        velmora::hndl_new(&h);
        velmora::setAmp(h, new TestDevice({.handle = h}));
        used_.push_back(h);
        // The size is tested after each device is added, so the loop ends with the table exactly
        // full and does not itself ask for a slot too many. Device b is already counted.
        if (used_.size() == static_cast<std::size_t>(velmora::kMaxHandles)) {
            break;
        }
    }
    StreamCapture err(std::cerr);
    // Starts at 99 so that the check for -1 proves hndl_new overwrites the caller's handle even
    // when it throws, leaving no usable-looking number behind.
    int h = 99;
    EXPECT_THROW(velmora::hndl_new(&h), VELMORA_ERRNUM);
    EXPECT_EQ(h, -1);
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_TRUE(is_location_line(err.lines()[0], location("orvane3000api", 373, "hndl_new")));

    StreamCapture err2(std::cerr);
    // Tries the nearest index outside each end of the table: handles run from 0 to kMaxHandles -
    // 1. Each refusal writes one line, because setAmp is called directly and no export frame adds
    // a report.
    EXPECT_THROW(velmora::setAmp(velmora::kMaxHandles, nullptr), VELMORA_ERRNUM);
    EXPECT_THROW(velmora::setAmp(-1, nullptr), VELMORA_ERRNUM);
    ASSERT_EQ(err2.lines().size(), 2u);
    EXPECT_TRUE(is_location_line(err2.lines()[0], location("orvane3000api", 352, "setAmp")));
}

} // namespace
