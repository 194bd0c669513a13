/*
 * Turns error codes, register numbers and hardware model numbers into text for traces and error
 * reports. Error codes go through a constant row array expanded from the shared table, which
 * compile-time checks compare with the public enumeration and hold in ascending order, so that a
 * binary search can find a row. Registers and models index plain name arrays by their value
 * instead. A value without a name falls back to a prefix with the number in hexadecimal, and the
 * stream operators print what the name functions return. Nothing here changes at run time.
 */
#include "vmu/enum_text.h"

#include "vmu/errnum_table.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>

// The public enumeration and the table must agree row for row.
#define VELMORA_CHECK_NAMED(name, value, ...)                                                      \
    static_assert(name == (value), #name " differs between the header and the table");
// Expands to nothing, since these codes have no public constant to compare the value with.
#define VELMORA_CHECK_UNNAMED(internal, value, message)
#define VELMORA_CHECK_NO_MESSAGE(name, value) VELMORA_CHECK_NAMED(name, value)
// The check runs from the table to the header only: a row whose value differs stops the build, but
// a header constant without a row passes unnoticed and prints as a number.
VELMORA_ERRNUM_TABLE(VELMORA_CHECK_NAMED, VELMORA_CHECK_UNNAMED, VELMORA_CHECK_NO_MESSAGE)
#undef VELMORA_CHECK_NAMED
#undef VELMORA_CHECK_UNNAMED
#undef VELMORA_CHECK_NO_MESSAGE

namespace {

// Both pointers refer to string literals, so a row owns nothing and its texts last as long as the
// program.
struct ErrnumRow {
    std::int32_t value;
    const char* name;        // null for the unnamed codes
    const char16_t* message; // null for the code without a message
};

#define VELMORA_ROW(name, value, message) ErrnumRow{value, #name, message},
// The internal name is dropped here, which is why 1025 prints as "VELMORA_ERR_(0x401)" although it
// has a message.
#define VELMORA_ROW_UNNAMED(internal, value, message) ErrnumRow{value, nullptr, message},
#define VELMORA_ROW_NO_MESSAGE(name, value) ErrnumRow{value, #name, nullptr},
constexpr ErrnumRow kErrnumRows[] = {
    VELMORA_ERRNUM_TABLE(VELMORA_ROW, VELMORA_ROW_UNNAMED, VELMORA_ROW_NO_MESSAGE)};
#undef VELMORA_ROW
#undef VELMORA_ROW_UNNAMED
#undef VELMORA_ROW_NO_MESSAGE

// Compares neighbours with >=, so a duplicate value fails the build as well as a misplaced one;
// the search would only ever find the first of two equal rows.
constexpr bool rows_sorted() {
    for (std::size_t i = 1; i < std::size(kErrnumRows); ++i) {
        if (kErrnumRows[i - 1].value >= kErrnumRows[i].value) {
            return false;
        }
    }
    return true;
}
static_assert(rows_sorted(), "the error table is kept in ascending order for the lookup");

const ErrnumRow* find_row(VELMORA_ERRNUM code) {
    const auto value = static_cast<std::int32_t>(code);
    const auto* end = std::end(kErrnumRows);
    // Finds the first row whose value is not below the code. For 18 that is the row of 256, and
    // above 1034 it is the end.
    const auto* it =
        std::lower_bound(std::begin(kErrnumRows), end, value,
                         [](const ErrnumRow& row, std::int32_t v) { return row.value < v; });
    // The end test has to come first, as the end must not be dereferenced. The equality test then
    // turns a near miss, such as 256 found for 18, into null.
    return (it != end && it->value == value) ? it : nullptr;
}

// The position is the register's value, so the order matters and no check here compares it with
// the header. The size is written out: with fewer names than 11 the rest would be null pointers,
// which name_or_hex would turn into a string.
constexpr std::array<const char*, 11> kRegisterNames = {
    "VELMORA_REG_CFAST",   "VELMORA_REG_CSLOW_A",   "VELMORA_REG_CSLOW_B",    "VELMORA_REG_CSLOW_C",
    "VELMORA_REG_CSLOW_D", "VELMORA_REG_RSERIES",   "VELMORA_REG_LEAK",       "VELMORA_REG_JP",
    "VELMORA_REG_JP_FINE", "VELMORA_REG_LEAK_FINE", "VELMORA_REG_ICMD_OFFSET"};

// Indexed by the model's value under the same rule as the register names: a new name goes at the
// position equal to its value.
constexpr std::array<const char*, 11> kModelNames = {
    "VELMORA_HW_MODEL_AUTO_DETECT", "VELMORA_HW_MODEL_ORVANE", "VELMORA_HW_MODEL_ORVANE_PLUS",
    "VELMORA_HW_MODEL_SKIV",        "VELMORA_HW_MODEL_DELVAR", "VELMORA_HW_MODEL_NIMBRA",
    "VELMORA_HW_MODEL_CASTRA",      "VELMORA_HW_MODEL_TAVIK",  "VELMORA_HW_MODEL_KELVO",
    "VELMORA_HW_MODEL_LORIMEL",     "VELMORA_HW_MODEL_KOVO"};

// N is taken from the array passed in, so the range test follows the array when it grows.
template <std::size_t N>
std::string name_or_hex(const std::array<const char*, N>& names, std::int32_t value,
                        const char* prefix) {
    if (value >= 0 && static_cast<std::size_t>(value) < N) {
        return names[static_cast<std::size_t>(value)];
    }
    // The cast keeps the bit pattern, so -1 gives "(0xffffffff)" after the prefix, and register 11
    // gives "VELMORA_REG_(0xb)".
    return std::string(prefix) + "(" + hex_text(static_cast<std::uint32_t>(value)) + ")";
}

} // namespace

std::string hex_text(std::uint32_t value) {
    // A stream of its own keeps the hexadecimal flag from staying set on a caller's stream.
    std::ostringstream os;
    os << "0x" << std::hex << std::nouppercase << value;
    return os.str();
}

std::string errnum_name(VELMORA_ERRNUM code) {
    const ErrnumRow* row = find_row(code);
    // Two cases fall through to the number: no row at all, such as 18, and a row with a null name,
    // such as 1025.
    if (row != nullptr && row->name != nullptr) {
        return row->name;
    }
    return "VELMORA_ERR_(" + hex_text(static_cast<std::uint32_t>(code)) + ")";
}

const char16_t* error_message(VELMORA_ERRNUM code) {
    const ErrnumRow* row = find_row(code);
    // Null means either an unknown code or the row for 260, which has a name only; a caller cannot
    // tell the two apart from this result. The text is a literal and must not be freed.
    return row != nullptr ? row->message : nullptr;
}

std::string register_name(VELMORA_REGISTER value) {
    return name_or_hex(kRegisterNames, static_cast<std::int32_t>(value), "VELMORA_REG_");
}

std::string hw_model_name(VELMORA_HW_MODEL value) {
    return name_or_hex(kModelNames, static_cast<std::int32_t>(value), "VELMORA_HW_MODEL_");
}

// The text is written as one string, so a field width set on the stream applies to the whole name,
// and its number base does not affect the hexadecimal fallback.
std::ostream& operator<<(std::ostream& os, VELMORA_ERRNUM code) { return os << errnum_name(code); }
std::ostream& operator<<(std::ostream& os, VELMORA_REGISTER value) {
    return os << register_name(value);
}
std::ostream& operator<<(std::ostream& os, VELMORA_HW_MODEL value) {
    return os << hw_model_name(value);
}
