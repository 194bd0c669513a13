// Value-to-code and code-to-value conversions of the integer and double registers.
#include "test_device.h"

#include "registers/registers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace OrvanecAPI;
using namespace velmora_test;

namespace {

// The default is passed to the endpoint as a raw code, so its meaning depends on the direction:
// over -127..128, code 128 reads as 1 on a forward register and 0 on a reversed one. Both kinds
// come back as RegisterDouble, so the tests exercise the reversed overrides through the base type.
std::unique_ptr<RegisterDouble> makeDouble(Hardware* hw, double lo, double hi, bool reversed,
                                           int defaultCode = 0) {
    auto endpoint = std::make_unique<FPGAReg>(hw, u"reg", 0x10, defaultCode);
    if (reversed) {
        return std::make_unique<RegisterDoubleRev>(hw, lo, hi, std::move(endpoint), "###.#", u"mV");
    }
    return std::make_unique<RegisterDouble>(hw, lo, hi, std::move(endpoint), "###.#", u"mV");
}

// Needs at least one recorded write, because back() on an empty vector is undefined. Call it only
// after something has been sent.
int lastCode(const TestDevice& hw) { return hw.writes.back().code; }

// The table entries fill these fields by position, so inserting or reordering a field shifts every
// case.
struct ValueCase {
    double lo, hi;
    bool reversed;
    double value;
    int code;
};

class ValueToCode : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueToCode, SendsAndCachesTheCode) {
    const ValueCase& c = GetParam();
    TestDevice hw({.channels = 2});
    auto reg = makeDouble(&hw, c.lo, c.hi, c.reversed);
    // The bare conversion, the code sent and the code cached must all agree, so setValue cannot
    // round or limit differently from valueToRaw.
    EXPECT_EQ(reg->valueToRaw(c.value), c.code);
    reg->setValue(1, c.value);
    EXPECT_EQ(lastCode(hw), c.code);
    EXPECT_EQ(reg->getRaw(1), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValueToCode,
    ::testing::Values(
        // forward, 0..255: ends, one step in, rounding and truncation toward zero
        ValueCase{0, 255, false, 0, 0}, ValueCase{0, 255, false, 1, 1},
        ValueCase{0, 255, false, 254, 254}, ValueCase{0, 255, false, 255, 255},
        ValueCase{0, 255, false, 10.5, 11}, ValueCase{0, 255, false, -0.9, 0},
        // beyond the range the nearest end code is sent, never a 9-bit or negative code
        ValueCase{0, 255, false, -1.6, 0}, ValueCase{0, 255, false, 255.5, 255},
        ValueCase{0, 255, false, 1e9, 255}, ValueCase{0, 255, false, -1e9, 0},
        // forward over an offset range
        ValueCase{-127, 128, false, -127, 0}, ValueCase{-127, 128, false, 128, 255},
        ValueCase{0, 200, false, 200.0 / 255, 1},
        // reversed JP over -127..128: code 255 is the minimum
        ValueCase{-127, 128, true, 0, 128}, ValueCase{-127, 128, true, 128, 0},
        ValueCase{-127, 128, true, 127, 1}, ValueCase{-127, 128, true, -127, 255},
        ValueCase{-127, 128, true, -126, 254}, ValueCase{-127, 128, true, 200, 0},
        ValueCase{-127, 128, true, -200, 255}));

// Value and percent are both expected results of the same cached code.
struct CodeCase {
    double lo, hi;
    bool reversed;
    int code;
    double value;
    double percent;
};

class CodeToValue : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeToValue, ReadsTheValueAndPercentOfTheCachedCode) {
    const CodeCase& c = GetParam();
    TestDevice hw({.channels = 2});
    auto reg = makeDouble(&hw, c.lo, c.hi, c.reversed);
    // setRaw stores the code without any conversion, so the reads below are tested independently
    // of valueToRaw.
    reg->setRaw(0, c.code);
    EXPECT_DOUBLE_EQ(reg->getValue(0), c.value);
    // Only channel 0 was set, so this shows that reading all channels reports channel 0 and not a
    // mix of the two.
    EXPECT_DOUBLE_EQ(reg->getValue(kAll), c.value);
    EXPECT_DOUBLE_EQ(reg->getPercent(0), c.percent);
}

// Percent follows the value and not the code. On a reversed register code 0 is the maximum and
// reads 100, and code 254 is one step above the minimum, so it reads 100 / 255.
INSTANTIATE_TEST_SUITE_P(Table, CodeToValue,
                         ::testing::Values(CodeCase{0, 255, false, 0, 0, 0},
                                           CodeCase{0, 255, false, 1, 1, 100.0 / 255},
                                           CodeCase{0, 255, false, 254, 254, 254 * 100.0 / 255},
                                           CodeCase{0, 255, false, 255, 255, 100},
                                           CodeCase{0, 200, false, 1, 200.0 / 255, 100.0 / 255},
                                           CodeCase{-127, 128, true, 0, 128, 100},
                                           CodeCase{-127, 128, true, 1, 127, 254 * 100.0 / 255},
                                           CodeCase{-127, 128, true, 128, 0, 127 * 100.0 / 255},
                                           CodeCase{-127, 128, true, 254, -126, 100.0 / 255},
                                           CodeCase{-127, 128, true, 255, -127, 0}));

struct PercentCase {
    bool reversed;
    double percent;
    int code;
};

class PercentToCode : public ::testing::TestWithParam<PercentCase> {};

TEST_P(PercentToCode, SendsTheCode) {
    const PercentCase& c = GetParam();
    TestDevice hw({.channels = 1});
    // The range 0..10 has no influence on the result: a percentage maps straight onto the 255
    // steps between the end codes.
    auto reg = makeDouble(&hw, 0, 10, c.reversed);
    reg->setPercent(0, c.percent);
    EXPECT_EQ(lastCode(hw), c.code);
}

INSTANTIATE_TEST_SUITE_P(Table, PercentToCode,
                         ::testing::Values(PercentCase{false, 0, 0}, PercentCase{false, 0.2, 1},
                                           PercentCase{false, 50, 128},
                                           PercentCase{false, 99.6, 254},
                                           PercentCase{false, 100, 255},
                                           PercentCase{false, 101, 255}, // not 258
                                           PercentCase{false, -5, 0}, PercentCase{true, 0, 255},
                                           PercentCase{true, 0.2, 254}, PercentCase{true, 50, 127},
                                           PercentCase{true, 100, 0}, PercentCase{true, 101, 0}));

struct FractionCase {
    double lo, hi, fraction, value;
};

class FractionToValue : public ::testing::TestWithParam<FractionCase> {};

// The result is a value on the step grid, not a code: the fraction is placed in the range and then
// moved to a multiple of the step.
TEST_P(FractionToValue, SnapsToTheStepGrid) {
    const FractionCase& c = GetParam();
    TestDevice hw({.channels = 1});
    auto reg = makeDouble(&hw, c.lo, c.hi, false);
    EXPECT_DOUBLE_EQ(reg->fractionToValue(c.fraction), c.value);
}

// In the last case the step is 1 and fraction 0 gives 0.5; adding half a step makes 1.0, so the
// result is 1 and lies above the minimum of 0.5.
INSTANTIATE_TEST_SUITE_P(
    Table, FractionToValue,
    ::testing::Values(FractionCase{0, 0.5, 0, 0}, FractionCase{0, 0.5, 1, 0.5},
                      FractionCase{0, 255, 1.0 / 255, 1}, FractionCase{0, 255, 254.0 / 255, 254},
                      // (-127 + 0.5) truncates toward zero: the lowest step reachable is -126
                      FractionCase{-127, 128, 0, -126}, FractionCase{-127, 128, 1, 128},
                      // the grid counts from 0, not from the minimum
                      FractionCase{0.5, 255.5, 0, 1}));

struct PercentOfValueCase {
    double value, percent;
};

class ValueToPercent : public ::testing::TestWithParam<PercentOfValueCase> {};

// The result is a double but holds a whole number. 99.98 of 200 is 49.99 percent and gives 49, so
// a caller must not expect the nearest percent.
TEST_P(ValueToPercent, GivesTheWholePercentTruncated) {
    TestDevice hw({.channels = 1});
    auto reg = makeDouble(&hw, 0, 200, false);
    EXPECT_DOUBLE_EQ(reg->valueToPercent(GetParam().value), GetParam().percent);
}

// The last case shows that values below the minimum are not limited: -10 of 200 gives -5.
INSTANTIATE_TEST_SUITE_P(Table, ValueToPercent,
                         ::testing::Values(PercentOfValueCase{0, 0}, PercentOfValueCase{2, 1},
                                           PercentOfValueCase{99.98, 49},
                                           PercentOfValueCase{99.9, 49},
                                           PercentOfValueCase{100, 50}, PercentOfValueCase{198, 99},
                                           PercentOfValueCase{200, 100},
                                           PercentOfValueCase{-10, -5}));

TEST(Conversions, NonFiniteInputIsRefusedBeforeAnythingChanges) {
    TestDevice hw({.channels = 2});
    auto reg = makeDouble(&hw, 0, 10, false);
    // Puts a recognisable code in the cache and clears the log, so the checks at the end can tell
    // that no refused call changed either.
    reg->setRaw(0, 7);
    hw.writes.clear();
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    ::testing::internal::CaptureStderr();
    for (double v : bad) {
        EXPECT_THROW(reg->setValue(0, v), VELMORA_ERRNUM);
        EXPECT_THROW(reg->setPercent(0, v), VELMORA_ERRNUM);
        EXPECT_THROW(reg->setDefault(v), VELMORA_ERRNUM);
        EXPECT_THROW(reg->fractionToValue(v), VELMORA_ERRNUM);
        EXPECT_THROW(reg->valueToPercent(v), VELMORA_ERRNUM);
    }
    // Finite, but the step count would not fit an int, and converting such a double to int is
    // undefined. It has to be refused before the conversion.
    EXPECT_THROW(reg->fractionToValue(1e12), VELMORA_ERRNUM); // beyond the int range
    ::testing::internal::GetCapturedStderr();
    // Refusal must come before any side effect: nothing sent, the cached 7 still there and the
    // default code still 0.
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_EQ(reg->getRaw(0), 7);
    EXPECT_EQ(reg->getHWReg()->defaultCode, 0);
}

TEST(Conversions, RangeMustBeFiniteAndIncreasing) {
    TestDevice hw({.channels = 1});
    auto reg = makeDouble(&hw, 0, 10, false);
    ::testing::internal::CaptureStderr();
    // An empty range would make the step 0, and conversions divide by the step. A falling range is
    // refused as well; reversal is the job of the register type, not of swapped limits.
    EXPECT_THROW(reg->setRange(5, 5), VELMORA_ERRNUM);
    EXPECT_THROW(reg->setRange(5, 1), VELMORA_ERRNUM);
    EXPECT_THROW(reg->setRange(0, std::numeric_limits<double>::infinity()), VELMORA_ERRNUM);
    EXPECT_THROW(reg->setRange(std::numeric_limits<double>::quiet_NaN(), 1), VELMORA_ERRNUM);
    // An integer register takes only a maximum, so a maximum of 0 is its form of an empty range
    // and the constructor refuses it.
    EXPECT_THROW(RegisterInt(&hw, 0, std::make_unique<NopReg>(nullptr, u"", 0, 0), "#", u""),
                 VELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
    // The refused calls left the earlier range in place, not half of a new one.
    EXPECT_EQ(reg->getMin(), 0);
    EXPECT_EQ(reg->getMax(), 10);
    reg->setRange(-1, 1);
    // The range is divided by 255 and not 256, because 256 codes have 255 steps between them. That
    // is what lets both ends be reached exactly.
    EXPECT_DOUBLE_EQ(reg->getLsb(), 2.0 / 255);
}

TEST(Conversions, DefaultsOfForwardAndReversedRegisters) {
    TestDevice hw({.channels = 1});
    auto jp = makeDouble(&hw, -127, 128, true, 128);
    // The default is code 128, and on this reversed register 128 steps down from the maximum of
    // 128 is 0.
    EXPECT_DOUBLE_EQ(jp->getDefault(), 0);
    // The maximum maps to code 0 on a reversed register. Reading the default back converts it to
    // 128 again.
    jp->setDefault(128);
    EXPECT_EQ(jp->getHWReg()->defaultCode, 0);
    EXPECT_DOUBLE_EQ(jp->getDefault(), 128);
    auto fwd = makeDouble(&hw, 0, 255, false, 38);
    EXPECT_DOUBLE_EQ(fwd->getDefault(), 38);
    fwd->setDefaultRaw(300); // held to the code span
    EXPECT_EQ(fwd->getHWReg()->defaultCode, 255);
    EXPECT_TRUE(hw.writes.empty()); // defaults are written only by applyDefault
}

// readBack differs from value wherever the value was limited, such as 256 stored as 255.
struct IntCase {
    int max;
    int value;
    int code;
    int readBack;
};

class IntegerRegister : public ::testing::TestWithParam<IntCase> {};

// The value is scaled by 255 / max. With max 3, value 2 is sent as 170 and 170 * 3 / 255 reads
// back as 2; with max 1, value 1 is sent as 255.
TEST_P(IntegerRegister, ConvertsInIntegers) {
    const IntCase& c = GetParam();
    TestDevice hw({.channels = 1});
    RegisterInt reg(&hw, c.max, std::make_unique<FPGAReg>(&hw, u"en", 3, 0), "#", u"--");
    reg.setValue(0, c.value);
    EXPECT_EQ(lastCode(hw), c.code);
    EXPECT_EQ(reg.getValue(0), c.readBack);
}

INSTANTIATE_TEST_SUITE_P(Table, IntegerRegister,
                         ::testing::Values(IntCase{1, 0, 0, 0}, IntCase{1, 1, 255, 1},
                                           IntCase{1, 2, 255, 1}, // not the 9-bit 510
                                           IntCase{1, -1, 0, 0}, IntCase{255, 0, 0, 0},
                                           IntCase{255, 1, 1, 1}, IntCase{255, 254, 254, 254},
                                           IntCase{255, 255, 255, 255}, IntCase{255, 256, 255, 255},
                                           IntCase{255, std::numeric_limits<int>::max(), 255, 255},
                                           IntCase{3, 2, 170, 2}));

TEST(IntegerRegister, EnableReadsOneOnlyAtTheTopCode) {
    TestDevice hw({.channels = 1});
    RegisterInt en(&hw, 1, std::make_unique<FPGAReg>(&hw, u"en", 3, 200), "#", u"--");
    // Reading back uses integer division, so with max 1 even code 254 gives 254 / 255 = 0. Only
    // 255 counts as on.
    en.setRaw(0, 1);
    EXPECT_EQ(en.getValue(0), 0);
    en.setRaw(0, 254);
    EXPECT_EQ(en.getValue(0), 0);
    en.setRaw(0, 255);
    EXPECT_EQ(en.getValue(0), 1);
    // The step is an integer too: 1 / 255 truncates to 0.
    EXPECT_EQ(en.getLsb(), 0);
    EXPECT_EQ(en.getDefault(), 0); // a zero step makes every default read 0
    // With max 255 the step is 1, so the default code 24 reads as 24.
    RegisterInt sel(&hw, 255, std::make_unique<FPGAReg>(&hw, u"sel", 4, 24), "#", u"--");
    EXPECT_EQ(sel.getDefault(), 24);
    // The text shows the current value, which is still 0, and not the default of 24.
    EXPECT_EQ(sel.getText(), u"0");
    sel.setValue(0, 17);
    EXPECT_EQ(sel.getText(), u"17");
}

TEST(Conversions, TextOfDoubleRegisters) {
    TestDevice hw({.channels = 1});
    auto fwd = makeDouble(&hw, 0, 1, false);
    // A forward register gives its label as text, whereas the reversed one below gives its current
    // value.
    EXPECT_EQ(fwd->getText(), u"reg");
    auto rev = makeDouble(&hw, -5.08, 20, true);
    rev->setRaw(0, 255);
    // The text is not cut to the one decimal of the "###.#" format, and a whole number such as 20
    // is shown without decimals.
    EXPECT_EQ(rev->getText(), u"-5.08");
    rev->setRaw(0, 0);
    EXPECT_EQ(rev->getText(), u"20");
}

} // namespace
