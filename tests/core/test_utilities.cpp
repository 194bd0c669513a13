/*
 * Checks the helpers of the vmu library against fixed expected results: bounded string copies,
 * narrow and wide text conversion, box and Lanczos kernels, vector printing, the clock and the
 * sleep. Each test builds its own inputs and can run alone or in any order. The sleep scale
 * outlives a test, so the test that changes it puts the old value back.
 */
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

TEST(BoundedCopy, CopiesAtMostSizeMinusOneAndReportsTheFirstLeftOut) {
    struct Case {
        const char16_t* source;
        int size;
        std::u16string copied;
        // 0 when the whole source fitted, else the first character dropped: "ABC" with size 3
        // leaves room for two characters and the terminator, so 'C' comes back.
        int result;
    };
    const Case cases[] = {
        {u"ABC", 4, u"ABC", 0},  {u"ABC", 3, u"AB", 'C'}, {u"ABC", 1, u"", 'A'},
        {u"ABC", 10, u"ABC", 0}, {u"", 1, u"", 0},        {u"", 5, u"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char16_t buffer[16];
        // The filler makes a stray write visible: after "AB" and its terminator, cell 3 must still
        // hold '#'.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(vmu::copy_wstr(c.source, buffer, c.size), c.result);
        EXPECT_EQ(std::u16string(buffer), c.copied);
        // Nothing is written past the terminator.
        EXPECT_EQ(buffer[c.copied.size() + 1], u'#');
    }
    char narrow[4];
    EXPECT_EQ(vmu::copy_cstr("hello", narrow, 4), 'l');
    EXPECT_STREQ(narrow, "hel");
}

TEST(TextConversion, LowBitsOneWaySignExtensionTheOther) {
    char out[4];
    const char16_t wide[] = {0x0141, 0x00E9, 0x0041, 0};
    EXPECT_EQ(vmu::narrow_copy(wide, out, 4), 0);
    // The cast matters where char is signed: 0xE9 would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x41);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0xE9);

    char16_t back[4];
    const char bytes[] = {static_cast<char>(0xE9), 'a', 0};
    vmu::widen_copy(bytes, back, 4);
    // The byte 0xE9 is -23 as a signed char, and widening keeps the sign, giving 0xFFE9 and not
    // 0x00E9.
    EXPECT_EQ(back[0], 0xFFE9);
    EXPECT_EQ(back[1], u'a');

    // Whole strings keep embedded zeros and their length.
    const std::u16string withZero(u"a\0b", 3);
    EXPECT_EQ(vmu::narrow(withZero), std::string("a\0b", 3));
    EXPECT_EQ(vmu::widen(std::string("\x80z", 2)), std::u16string(u"\xFF80z"));

    EXPECT_EQ(vmu::to_string(static_cast<const char*>(nullptr)), "<NULL>");
    EXPECT_EQ(vmu::to_string(static_cast<const char16_t*>(nullptr)), "<NULL>");
    EXPECT_EQ(vmu::to_string(u"\x0141x"), "Ax");
    EXPECT_EQ(vmu::utf8(u"\x00E9\x20AC"), "\xC3\xA9\xE2\x82\xAC");
}

TEST(Kernels, Box) {
    EXPECT_EQ(vmu::box_kernel(4), (std::vector<double>{0.25, 0.25, 0.25, 0.25}));
    EXPECT_TRUE(vmu::box_kernel(0).empty());
    EXPECT_TRUE(vmu::box_kernel(-3).empty());
}

TEST(Kernels, Lanczos) {
    const auto k = vmu::lanczos_kernel(4.0, 2);
    ASSERT_EQ(k.size(), 9u);
    EXPECT_EQ(k[4], 1.0);
    // Neighbouring taps lie 2/4 = 0.5 apart, so this one is sinc(0.5) * sinc(0.25) = 0.6366 *
    // 0.9003. Offsets of 2 and 4 taps land on the zeros at 1 and 2.
    EXPECT_NEAR(k[3], 0.573159, 1e-6);
    EXPECT_NEAR(k[5], 0.573159, 1e-6);
    EXPECT_NEAR(k[1], -0.0636844, 1e-7);
    EXPECT_NEAR(k[2], 0.0, 1e-12);
    EXPECT_NEAR(k[0], 0.0, 1e-12);
    for (std::size_t i = 0; i < k.size(); ++i) {
        EXPECT_EQ(k[i], k[k.size() - 1 - i]);
    }

    const auto k3 = vmu::lanczos_kernel(3.0, 1);
    ASSERT_EQ(k3.size(), 3u);
    EXPECT_NEAR(k3[0], 0.170979, 1e-6);
    EXPECT_EQ(k3[1], 1.0);

    // n = 9 gives as many taps as n = 8.
    EXPECT_EQ(vmu::lanczos_kernel(4.5, 2).size(), 9u);
    EXPECT_EQ(vmu::lanczos_kernel(2.0, 0), std::vector<double>{1.0});
    EXPECT_EQ(vmu::lanczos_kernel(0.0, 5), std::vector<double>{1.0});
    EXPECT_THROW(vmu::lanczos_kernel(2.0, -1), std::length_error);
    EXPECT_THROW(vmu::lanczos_kernel(1e300, 2), std::length_error);
    EXPECT_THROW(vmu::lanczos_kernel(std::nan(""), 2), std::length_error);
}

TEST(VectorOutput, TabBeforeEachElementNewlineAfter) {
    using vmu::operator<<;
    std::ostringstream os;
    os << std::vector<double>{1.5, 2.0};
    EXPECT_EQ(os.str(), "\t1.5\t2\n");
    std::ostringstream empty;
    empty << std::vector<double>{};
    EXPECT_EQ(empty.str(), "\n");
}

TEST(Clock, TimestampIsWholeMillisecondsSinceLoad) {
    const double t = vmu::timestamp();
    EXPECT_GE(t, 0.0);
    // The timestamp is in seconds, so its product with 1000 must be whole up to floating-point
    // rounding.
    EXPECT_NEAR(t * 1000.0, std::round(t * 1000.0), 1e-6);
    EXPECT_GE(vmu::timestamp(), t);
}

TEST(Sleep, ScaledByTheTestHook) {
    const double old = vmu::sleep_scale();
    vmu::set_sleep_scale(0.0);
    const auto start = std::chrono::steady_clock::now();
    vmu::sleep_ms(60000); // would be a minute unscaled
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The check above is an EXPECT, which does not leave the test, so the scale is restored even
    // when it fails.
    vmu::set_sleep_scale(old);
}

} // namespace
