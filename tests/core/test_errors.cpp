/*
 * Pins the texts that callers see for numeric codes: the error message, the enumeration name and
 * the hexadecimal form used where a value has no name. One table drives the main test, which also
 * looks up numbers absent from the table, so an extra entry in the library fails as surely as a
 * missing one. Further tests fix literal fallback texts, compare message pointers between calls
 * and threads, and apply the same fallback rule to register and hardware model names. The tests
 * share only the constant table and need no device or particular order.
 */
#include "velmoraamp.h"
#include "vmu/enum_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// One row of the table. Name and message are independent: 260 has a name but no message, while
// 1025 to 1034 have messages but no name, so a null in one field says nothing about the other.
struct Expected {
    int value;
    const char* name;        // null: no enumeration name
    const char16_t* message; // null: no message
};

// Every documented code with its name and message, exactly as callers see them (including
// "occured" in 13 and the two blanks in 256).
const Expected kExpected[] = {
    {0, "VELMORA_ERR_OK", u"Success!"},
    {1, "VELMORA_ERR_NOT_IMPLEMENTED", u"Function hasn't been implemented yet."},
    {2, "VELMORA_ERR_NOT_SUPPORTED", u"The request is not supported by the hardware."},
    {3, "VELMORA_ERR_BAD_HANDLE", u"Bad handle."},
    {4, "VELMORA_ERR_INVALID_CHANNEL", u"Invalid channel index."},
    {5, "VELMORA_ERR_INVALID_STIMULUS", u"Invalid stimulus index."},
    {6, "VELMORA_ERR_INVALID_CHOICE", u"Invalid register choice."},
    {7, "VELMORA_ERR_ALLCHAN_NOT_ALLOWED", u"Specifying all channels is not allowed here."},
    {8, "VELMORA_ERR_RETURN_POINTER_NULL", u"Return pointer is NULL or invalid."},
    {9, "VELMORA_ERR_ARGUMENT_POINTER_NULL", u"Input data pointer passed to function is NULL."},
    {10, "VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE",
     u"The attempted value set is outside the range of the hardware."},
    {11, "VELMORA_ERR_INVALID_REGISTER_COMBINATION",
     u"Invalid register combination. One of the following constraints was not met: 1) Leak must be "
     u"greater than Rseries when both are converted to Ohms."},
    {12, "VELMORA_ERR_DEVICE_CONTENTION",
     u"Attempting to perform two tasks that require exclusive access to the device."},
    {13, "VELMORA_ERR_INTERNAL", u"An internal error occured in VelmoraAmp.dll"},
    {14, "VELMORA_ERR_FILE_DOES_NOT_EXIST", u"Could not locate file specified."},
    {15, "VELMORA_ERR_BAD_FILE_FORMAT", u"Default settings successfully loaded."},
    {16, "VELMORA_ERR_STD_EXCEPTION", u"An unknown standard exception occurred in VelmoraAmp."},
    {17, "VELMORA_ERRO_UNKNOWN_EXCEPTION", u"An unknown exception occurred in VelmoraAmp."},
    {256, "VELMORA_ERR_OKLIB_NOT_FOUND",
     u"Unable to find the Opal Kelly library.  Is okFrontPanel.dll missing?"},
    {257, "VELMORA_ERR_DEVICE_OPEN_FAILED",
     u"Unable to open the device. Is it powered on and connected?"},
    {258, "VELMORA_ERR_DEVICE_INIT_FAILED",
     u"Device initialization failed. Is there another instance of VelmoraLab running? Are the "
     u"proper firmware files (*.bit) present?"},
    {259, "VELMORA_ERR_INVALID_DEVICE_INDEX",
     u"Attempting to initialize using an invalid device index."},
    {260, "VELMORA_ERR_BAD_FIRMWARE_VERSION", nullptr},
    {512, "VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT",
     u"Number of stimulus segments is less than 3 or exceeds the maximum allowed by hardware."},
    {513, "VELMORA_ERR_STIMULUS_INVALID_DURATION",
     u"Stimulus segment duration not within the valid range of the hardware."},
    {514, "VELMORA_ERR_STIMULUS_INVALID_VALUE",
     u"Stimulus segment amplitude not within the valid range of the hardware."},
    {515, "VELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA",
     u"The stimulus delta_count causes a delta segment's duration to be invalid by the final delta "
     u"iteration."},
    {516, "VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA",
     u"The stimulus delta_count causes a delta segment's value to be invalid by the final delta "
     u"iteration."},
    {517, "VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT",
     u"The number of ramp steps specified for a ramp segment exceeds the maximum ramp steps "
     u"supported by the hardware."},
    {518, "VELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE",
     u"The amplitude at the end of a ramp segment exceeds limits of the hardware."},
    {519, "VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT",
     u"The number of stimulus delta iterations exceeds the limits of the hardware."},
    {520, "VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT",
     u"The number of stimulus repeat iterations exceeds the limits of the hardware."},
    {521, "VELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE",
     u"A stimulus must have 3 or more segments and must start and end with segments of type SET."},
    {522, "VELMORA_ERR_STIMULUS_INVALID_SIZE",
     u"Streaming stimulus size must be a multiple of the number of outputs."},
    {768, "VELMORA_ERR_INVALID_SAMPLE_PERIOD",
     u"Requested sample period not supported by the hardware."},
    {769, "VELMORA_ERR_HW_BUFFER_OVERFLOW",
     u"Hardware buffer overflow detected during acquisition."},
    {770, "VELMORA_ERR_SW_BUFFER_OVERFLOW",
     u"The software skid buffer holding raw usb data overflowed."},
    {771, "VELMORA_ERR_ACQ_CRC_FAILED", u"Corrupted data detected during acquisition."},
    {772, "VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW",
     u"An individual channel's software buffer overflowed."},
    {1025, nullptr, u"The request is not supported by the hardware 01."},
    {1026, nullptr, u"The request is not supported by the hardware 02."},
    {1027, nullptr, u"The request is not supported by the hardware 03."},
    {1028, nullptr, u"The request is not supported by the hardware 04."},
    {1029, nullptr, u"The request is not supported by the hardware 05."},
    {1030, nullptr, u"The request is not supported by the hardware 06."},
    {1031, nullptr, u"The request is not supported by the hardware 07."},
    {1032, nullptr, u"The request is not supported by the hardware 08."},
    {1033, nullptr, u"The request is not supported by the hardware 09."},
    {1034, nullptr, u"The request is not supported by the hardware 10."},
};

// Turns a message pointer into a string so that EXPECT_EQ compares the characters and not the
// addresses. A null pointer becomes a visible marker, which keeps a missing message distinct from
// an empty one and avoids building a string from null.
std::u16string text(const char16_t* p) { return p != nullptr ? std::u16string(p) : u"<null>"; }

// Indexes the table by value, then asks the library about many numbers, listed or not. A number
// outside the table must give a null message and the fallback name; a listed one must match its
// row.
TEST(ErrorCodes, EveryCodeHasItsNameAndMessage) {
    std::map<int, const Expected*> byValue;
    for (const auto& e : kExpected) {
        byValue[e.value] = &e;
    }
    // A value entered twice would overwrite its earlier row and leave the map smaller than the
    // table, so this count catches duplicates as well as lost rows: 18 + 5 + 11 + 5 + 10 = 49.
    // Adding a code to the table means raising this number too.
    ASSERT_EQ(byValue.size(), 49u);
    // Every value in and around the documented ranges, plus the extremes.
    std::vector<int> values = {-1, INT32_MIN, INT32_MAX, 2048};
    // Running through 0 to 1100 without a break covers the gaps between the groups, such as 18 to
    // 255, and the numbers just past a group, such as 773 or 1035.
    for (int v = 0; v <= 1100; ++v) {
        values.push_back(v);
    }
    for (int v : values) {
        SCOPED_TRACE(v);
        const auto code = static_cast<VELMORA_ERRNUM>(v);
        const auto it = byValue.find(v);
        if (it == byValue.end()) {
            EXPECT_EQ(velmora_error_message(code), nullptr);
            // The cast to unsigned gives negative codes their 32-bit two's complement digits, so
            // -1 is expected as 0xffffffff and INT32_MIN as 0x80000000, without a minus sign.
            EXPECT_EQ(errnum_name(code),
                      "VELMORA_ERR_(" + hex_text(static_cast<std::uint32_t>(v)) + ")");
            continue;
        }
        const Expected& e = *it->second;
        EXPECT_EQ(text(velmora_error_message(code)), text(e.message));
        // Rows without a name still had their message checked above; for them the name must be the
        // same hexadecimal fallback that unknown numbers get, e.g. 1025 gives VELMORA_ERR_(0x401).
        if (e.name != nullptr) {
            EXPECT_EQ(errnum_name(code), e.name);
        } else {
            EXPECT_EQ(errnum_name(code),
                      "VELMORA_ERR_(" + hex_text(static_cast<std::uint32_t>(v)) + ")");
        }
    }
}

// Spells the results out as literals. The table test builds its fallback text with hex_text
// itself, so a fault in that function would appear on both sides there and pass unnoticed. Digits
// are lower case without leading zeros, and zero still yields one digit: 1034 = 4 * 256 + 10 gives
// 0x40a.
TEST(ErrorCodes, NameFallbacksAndHexText) {
    EXPECT_EQ(errnum_name(static_cast<VELMORA_ERRNUM>(1034)), "VELMORA_ERR_(0x40a)");
    EXPECT_EQ(errnum_name(static_cast<VELMORA_ERRNUM>(1025)), "VELMORA_ERR_(0x401)");
    EXPECT_EQ(errnum_name(static_cast<VELMORA_ERRNUM>(-1)), "VELMORA_ERR_(0xffffffff)");
    EXPECT_EQ(errnum_name(VELMORA_ERRO_UNKNOWN_EXCEPTION), "VELMORA_ERRO_UNKNOWN_EXCEPTION");
    EXPECT_EQ(errnum_name(VELMORA_ERR_BAD_FIRMWARE_VERSION), "VELMORA_ERR_BAD_FIRMWARE_VERSION");
    EXPECT_EQ(hex_text(0), "0x0");
    EXPECT_EQ(hex_text(255), "0xff");
    EXPECT_EQ(hex_text(0xDEADBEEF), "0xdeadbeef");
}

// Callers may keep the returned pointer, so a repeated lookup must give the same address and not
// merely equal text. EXPECT_EQ on two char16_t pointers compares the addresses.
TEST(ErrorCodes, MessagesAreStableAcrossCallsAndThreads) {
    // An unknown code in between must not disturb later lookups.
    EXPECT_EQ(velmora_error_message(static_cast<VELMORA_ERRNUM>(999)), nullptr);
    const char16_t* first = velmora_error_message(VELMORA_ERR_INVALID_CHANNEL);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(velmora_error_message(VELMORA_ERR_INVALID_CHANNEL), first);

    std::vector<std::thread> threads;
    // The vector gets its full size before a thread starts. Each thread then writes just its own
    // element and nothing reallocates, so the writes need no lock.
    std::vector<const char16_t*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back(
            [&seen, i] { seen[i] = velmora_error_message(VELMORA_ERR_INVALID_CHANNEL); });
    }
    // Joining comes before the results are read: it makes the threads' writes visible here, and a
    // std::thread destroyed while still joinable would end the process.
    for (auto& t : threads) {
        t.join();
    }
    for (const char16_t* p : seen) {
        EXPECT_EQ(p, first);
    }
}

// Registers and models are separate enumerations, but both have a name for 10 and none for 11, so
// one table of numbers can test the two functions on either side of that edge. The fallback keeps
// the prefix of its own enumeration and formats the number as for error codes, -1 again becoming
// 0xffffffff.
TEST(EnumerationNames, RegistersAndModels) {
    struct Case {
        int value;
        std::string reg;
        std::string model;
    };
    const Case cases[] = {
        {0, "VELMORA_REG_CFAST", "VELMORA_HW_MODEL_AUTO_DETECT"},
        {7, "VELMORA_REG_JP", "VELMORA_HW_MODEL_TAVIK"},
        {10, "VELMORA_REG_ICMD_OFFSET", "VELMORA_HW_MODEL_KOVO"},
        {11, "VELMORA_REG_(0xb)", "VELMORA_HW_MODEL_(0xb)"},
        {255, "VELMORA_REG_(0xff)", "VELMORA_HW_MODEL_(0xff)"},
        {-1, "VELMORA_REG_(0xffffffff)", "VELMORA_HW_MODEL_(0xffffffff)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(register_name(static_cast<VELMORA_REGISTER>(c.value)), c.reg);
        EXPECT_EQ(hw_model_name(static_cast<VELMORA_HW_MODEL>(c.value)), c.model);
    }
}

} // namespace
