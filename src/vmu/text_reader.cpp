/*
 * Loads text files into memory and parses them with a cursor that moves forward through one text.
 * The integer, number, numberOrNaN and upToTab readers leave the position alone when they fail, so
 * a caller can try another reading at the same place. The stream readers skip leading space and
 * jump to the end of the text on failure, which makes later reads fail too. Returned views point
 * into the cursor's text and are valid only while that text lives. Numbers are read independently
 * of the process's locale.
 */
#include "vmu/text_reader.h"

#include "vmu/platform.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <locale.h>
#include <system_error>

namespace vmu {

namespace {

// Written out rather than calling isspace, which depends on the locale and is undefined for
// negative char values.
bool is_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Keeps "no number here" (null end) apart from "a number that is not finite", because the callers
// treat the two differently.
struct NumberScan {
    const char* end; // one past the number; null when no number starts here
    double value;
    bool finite; // in the double range and neither infinity nor NaN
};

// A number at the start of [first, last), as strtod reads one in the C locale (from_chars
// takes a minus sign only: a plus is stepped over, and "+-" is no number).
NumberScan scan_number(const char* first, const char* last) {
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return {nullptr, 0.0, false};
        }
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // Only text that is no number ends here. For 1e999 from_chars reports out of range, yet still
    // sets end past the digits, so the result has an end but is not finite; "inf" and "nan"
    // convert without error and fail the isfinite test instead.
    if (ec == std::errc::invalid_argument) {
        return {nullptr, 0.0, false};
    }
    return {end, value, ec == std::errc() && std::isfinite(value)};
}

} // namespace

// Base "scan", index 3 and extension "txt" give "scan_3.txt"; the extension comes without its dot.
// The buffer bounds only the suffix: beside the longest index, 18 characters of extension fit.
std::string indexed_file_name(std::string_view base, int index, const char* extension) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%d.%s", index, extension);
    return std::string(base) + suffix;
}

bool read_text_file(const std::string& path, std::string& text) {
    FileHandle file(file_open_read(path.c_str()));
    if (!file) {
        return false;
    }
    // The old content survives a failed open, but a read error further on leaves the part read so
    // far.
    text.clear();
    char buffer[4096];
    for (;;) {
        const std::ptrdiff_t n = file_read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // file_read returns less than asked only at the end of the file. A file of exactly 4096
        // bytes therefore takes a second read, which returns 0.
        if (static_cast<std::size_t>(n) < sizeof buffer) {
            return true;
        }
    }
}

void TextCursor::skipLine() {
    const std::size_t lf = s_.find('\n', pos_);
    pos_ = lf == std::string_view::npos ? s_.size() : lf + 1;
}

void TextCursor::skipSpace() {
    while (pos_ < s_.size() && is_space(s_[pos_])) {
        ++pos_;
    }
}

// Does not skip space first: on a space or at the end the result is empty and the position stays.
std::string_view TextCursor::word() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_])) {
        ++pos_;
    }
    return s_.substr(start, pos_ - start);
}

// The tab must come before the line ends. From "ab\tc" it returns "ab" and stops at "c"; a tab
// right at the position gives an empty field, which differs from nullopt.
std::optional<std::string_view> TextCursor::upToTab() {
    for (std::size_t i = pos_; i < s_.size() && s_[i] != '\n'; ++i) {
        if (s_[i] == '\t') {
            const std::string_view text = s_.substr(pos_, i - pos_);
            pos_ = i + 1;
            return text;
        }
    }
    return std::nullopt;
}

std::optional<int> TextCursor::integer() {
    std::size_t i = pos_;
    bool negative = false;
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) {
        negative = s_[i] == '-';
        ++i;
    }
    const std::size_t digits = i;
    long long value = 0;
    while (i < s_.size() && is_digit(s_[i])) {
        value = value * 10 + (s_[i] - '0');
        // One more than INT_MAX is let through because -2147483648 has that magnitude; the
        // positive case is refused after the sign is applied. Testing at each digit also keeps
        // value from overflowing on long runs.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return std::nullopt;
        }
        ++i;
    }
    if (i == digits) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT_MAX) {
        return std::nullopt;
    }
    // Reached only on success; "12ab" gives 12 and leaves the position at "a".
    pos_ = i;
    return static_cast<int>(value);
}

std::optional<double> TextCursor::number() {
    const NumberScan n = scan_number(s_.data() + pos_, s_.data() + s_.size());
    if (n.end == nullptr || !n.finite) {
        return std::nullopt;
    }
    pos_ = static_cast<std::size_t>(n.end - s_.data());
    return n.value;
}

std::optional<double> TextCursor::numberOrNaN() {
    const NumberScan n = scan_number(s_.data() + pos_, s_.data() + s_.size());
    if (n.end == nullptr) {
        return std::nullopt;
    }
    pos_ = static_cast<std::size_t>(n.end - s_.data());
    // An out-of-range number or an infinity becomes NaN and is stepped over, where number() would
    // refuse it and stay.
    return n.finite ? n.value : std::nan("");
}

int TextCursor::peek() const {
    // Going through unsigned char keeps byte 0xFF at 255, distinct from the -1 that marks the end.
    return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1;
}

// An empty line is an empty view, while nullopt means the end: "a\n\nb" gives "a", "" and "b". A
// final line feed adds no extra line, and a carriage return stays in the result.
std::optional<std::string_view> TextCursor::line() {
    if (atEnd()) {
        return std::nullopt;
    }
    const std::size_t start = pos_;
    const std::size_t lf = s_.find('\n', pos_);
    const std::size_t end = lf == std::string_view::npos ? s_.size() : lf;
    pos_ = lf == std::string_view::npos ? s_.size() : lf + 1;
    return s_.substr(start, end - start);
}

std::optional<std::string_view> TextCursor::token() {
    skipSpace();
    const std::string_view w = word();
    if (w.empty()) {
        return std::nullopt;
    }
    return w;
}

std::optional<int> TextCursor::streamInteger() {
    skipSpace();
    const std::optional<int> value = integer();
    if (!value) {
        // A stream that failed leaves no position worth keeping: the caller stops reading.
        pos_ = s_.size();
    }
    return value;
}

// Works in two steps: it first gathers the longest run of characters that could belong to a
// number, then converts that run as a whole. From "1.5.2" it takes "1.5" and leaves ".2".
std::optional<double> TextCursor::streamNumber() {
    skipSpace();
    const std::size_t n = s_.size();
    std::size_t i = pos_;
    std::string run;
    if (i < n && (s_[i] == '+' || s_[i] == '-')) {
        run += s_[i++];
    }
    bool mantissa = false;
    // Leading zeros shrink to one, so "0007.5" is gathered as "07.5"; that zero also counts as a
    // digit that an exponent may follow.
    while (i < n && s_[i] == '0') {
        if (!mantissa) {
            run += '0';
            mantissa = true;
        }
        ++i;
    }
    bool point = false;
    bool exponent = false;
    while (i < n) {
        const char ch = s_[i];
        if (is_digit(ch)) {
            run += ch;
            mantissa = true;
        } else if (ch == '.' && !point && !exponent) {
            run += '.';
            point = true;
        } else if ((ch == 'e' || ch == 'E') && !exponent && mantissa) {
            run += 'e';
            exponent = true;
            if (++i == n) {
                break;
            }
            // A sign is accepted only directly after the exponent mark; anywhere else it ends the
            // run.
            if (s_[i] != '+' && s_[i] != '-') {
                continue; // the character after the mark is looked at again
            }
            run += s_[i];
        } else {
            break;
        }
        ++i;
    }
    pos_ = i;
    // The run converted as the stream converts it: whole, in the C locale.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const double value = strtod_l(run.c_str(), &end, c_locale);
    // The whole run must convert: "1e" is gathered in full, but strtod stops at the "e", so it
    // fails. Overflow yields infinity and fails too, while a value too small becomes zero or a
    // tiny number and is kept.
    if (end == run.c_str() || *end != '\0' || std::isinf(value)) {
        pos_ = s_.size();
        return std::nullopt;
    }
    return value;
}

int leading_integer(std::string_view word) {
    std::size_t i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        negative = word[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < word.size() && is_digit(word[i]); ++i) {
        // Holding the value at INT_MAX + 1 on each digit prevents overflow however long the word
        // is; the final clamp then gives INT_MAX, or INT_MIN for a negative.
        value =
            std::min<long long>(value * 10 + (word[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Text after the number is ignored, and a word without one counts as zero: "2.5mm" gives 2.5 and
// "abc" gives 0. Only a number that is not finite gives nullopt.
std::optional<double> leading_number(std::string_view word) {
    const NumberScan n = scan_number(word.data(), word.data() + word.size());
    if (n.end == nullptr) {
        return 0.0;
    }
    if (!n.finite) {
        return std::nullopt;
    }
    return n.value;
}

} // namespace vmu
