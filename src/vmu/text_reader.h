// Reading the small per-site and per-model text files: the whole file's bytes, and a read
// position over them that never steps outside the text. Numbers are read in the C locale
// whatever the process locale; a CR LF pair ends a line like a lone LF.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vmu {

// "<base>_<index>.<extension>", the name of a per-model or per-site file.
std::string indexed_file_name(std::string_view base, int index, const char* extension);

// The file's bytes; false when it cannot be opened or read (a folder of that name included).
bool read_text_file(const std::string& path, std::string& text);

// A read position in a text. Nothing skips white space unless asked to (skipSpace).
class TextCursor {
public:
    explicit TextCursor(std::string_view text) : s_(text) {}

    bool atEnd() const { return pos_ >= s_.size(); }

    // Past the next line feed (a CR before it belongs to the same line end), or to the end.
    void skipLine();

    // Past blanks, TABs and line ends.
    void skipSpace();

    // The run of characters up to the next blank, TAB or line end; empty at one of them or at
    // the end of the text.
    std::string_view word();

    // The text from here to the next TAB of the current line, the TAB consumed; nothing when
    // the line has no TAB.
    std::optional<std::string_view> upToTab();

    // A decimal integer (optional sign and digits) starting here; nothing (and no move) when
    // there are no digits or the number leaves the int range.
    std::optional<int> integer();

    // A decimal floating-point number (optional sign, fraction and exponent) starting here;
    // nothing (and no move) when there is none or it is not finite (beyond the double range
    // included).
    std::optional<double> number();

    // As number, but a number that is there and not finite is stepped over and comes back as
    // NaN, so that a caller can skip its line rather than end the reading.
    std::optional<double> numberOrNaN();

    // ---- Reads as a formatted input stream in the C locale reads them (operator>>) ----------
    // Each skips white space first; nothing means the stream would have failed there.

    // The next character, or -1 at the end (no white space skipped).
    int peek() const;
    // The rest of the line, its line feed consumed (std::getline); nothing at the end.
    std::optional<std::string_view> line();
    // A run of characters up to white space (>> std::string).
    std::optional<std::string_view> token();
    // A decimal int (>> int): a sign, then digits; nothing without digits or beyond int.
    std::optional<int> streamInteger();
    // A double (>> double): the longest run of sign, digits, one decimal point, one exponent
    // mark and its sign that can start a number, converted whole; nothing when the run is not
    // a whole number ("1e", "-", ".") or lies beyond the double range.
    std::optional<double> streamNumber();

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// The leading integer of a word as atoi reads it, held to the int range; 0 without digits.
int leading_integer(std::string_view word);

// The leading number of a word as atof reads it: 0 when the word does not start with a
// number; nothing when the number is not finite (or beyond double).
std::optional<double> leading_number(std::string_view word);

} // namespace vmu
