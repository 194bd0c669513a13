// The per-model text files: parsers over the file's bytes, and the readers that find the
// files in the working directory.
#include "registers/registers.h"

#include "device/hardware.h"
#include "vmu/platform.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>

namespace OrvanecAPI {

namespace {

bool isSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A read position in the text. Every step stays inside the text.
class Cursor {
public:
    explicit Cursor(std::string_view text) : s_(text) {}

    bool atEnd() const { return pos_ >= s_.size(); }

    // Past the next line feed (a CR before it belongs to the same line end), or to the end.
    void skipLine() {
        const std::size_t lf = s_.find('\n', pos_);
        pos_ = lf == std::string_view::npos ? s_.size() : lf + 1;
    }

    // Past blanks, TABs and line ends.
    void skipSpace() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) {
            ++pos_;
        }
    }

    // The run of characters up to the next blank, TAB or line end.
    std::string_view word() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !isSpace(s_[pos_])) {
            ++pos_;
        }
        return s_.substr(start, pos_ - start);
    }

    // The text from here to the next TAB of the current line, the TAB consumed; nothing when
    // the line has no TAB.
    std::optional<std::string_view> upToTab() {
        for (std::size_t i = pos_; i < s_.size() && s_[i] != '\n'; ++i) {
            if (s_[i] == '\t') {
                const std::string_view text = s_.substr(pos_, i - pos_);
                pos_ = i + 1;
                return text;
            }
        }
        return std::nullopt;
    }

    // A decimal integer (optional sign and digits) starting here; nothing (and no move) when
    // there are no digits or the number leaves the int range.
    std::optional<int> integer() {
        std::size_t i = pos_;
        bool negative = false;
        if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) {
            negative = s_[i] == '-';
            ++i;
        }
        const std::size_t digits = i;
        long long value = 0;
        while (i < s_.size() && isDigit(s_[i])) {
            value = value * 10 + (s_[i] - '0');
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
        pos_ = i;
        return static_cast<int>(value);
    }

    // A decimal floating-point number (optional sign, fraction and exponent) starting here, in
    // the C locale; nothing (and no move) when there is none or it is not finite.
    std::optional<double> number() {
        std::size_t i = pos_;
        if (i < s_.size() && s_[i] == '+') {
            ++i; // from_chars takes a minus sign only
            if (i < s_.size() && s_[i] == '-') {
                return std::nullopt;
            }
        }
        double value = 0.0;
        const char* first = s_.data() + i;
        const char* last = s_.data() + s_.size();
        const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
        if (ec != std::errc() || !std::isfinite(value)) {
            return std::nullopt;
        }
        pos_ = static_cast<std::size_t>(end - s_.data());
        return value;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// The leading integer of a word as atoi reads it, held to the int range; 0 without digits.
int leadingInteger(std::string_view word) {
    std::size_t i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        negative = word[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < word.size() && isDigit(word[i]); ++i) {
        value =
            std::min<long long>(value * 10 + (word[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The leading number of a word as atof reads it in the C locale: 0 when the word does not
// start with a number; nothing when the number is not finite (or beyond double).
std::optional<double> leadingNumber(std::string_view word) {
    const char* first = word.data();
    const char* last = word.data() + word.size();
    if (first != last && *first == '+') {
        ++first; // from_chars takes a minus sign only
        if (first != last && *first == '-') {
            return 0.0;
        }
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    (void)end;
    if (ec == std::errc::invalid_argument) {
        return 0.0;
    }
    if (ec != std::errc() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The file's bytes; false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& text) {
    vmu::FileHandle file(vmu::file_open_read(path.c_str()));
    if (!file) {
        return false;
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        const std::ptrdiff_t n = vmu::file_read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) {
            return true;
        }
    }
}

std::string fileName(const char* baseName, int index, const char* extension) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "_%d.%s", index, extension);
    return std::string(baseName) + buffer;
}

} // namespace

// ---- Parsers ------------------------------------------------------------------------------

std::u16string decodeLabel(std::string_view bytes) {
    std::u16string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        unsigned cp = 0;
        std::size_t len = 0;
        unsigned lowest = 0;
        if (lead < 0x80) {
            cp = lead;
            len = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1Fu;
            len = 2;
            lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0Fu;
            len = 3;
            lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07u;
            len = 4;
            lowest = 0x10000;
        } else {
            break; // not UTF-8
        }
        if (i + len > bytes.size()) {
            break;
        }
        bool valid = true;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(bytes[i + k]);
            if ((cont & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (cont & 0x3Fu);
        }
        if (!valid || cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            break;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFu)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    if (i == bytes.size()) {
        return out;
    }
    // Not UTF-8: each byte is its Latin-1 character.
    out.clear();
    for (const char ch : bytes) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(ch)));
    }
    return out;
}

void parseGainTable(std::string_view text, std::vector<std::u16string>& labels,
                    std::vector<double>& resistances) {
    Cursor in(text);
    in.skipLine(); // heading
    in.skipSpace();
    if (in.atEnd()) {
        return;
    }
    const int count = leadingInteger(in.word());
    in.skipLine();
    const std::size_t room = std::min(labels.size(), resistances.size());
    for (int i = 0; i < count && static_cast<std::size_t>(i) < room && !in.atEnd(); ++i) {
        const std::optional<std::string_view> label = in.upToTab();
        if (!label) {
            return; // an entry line without a TAB: no label can be told from its value
        }
        in.skipSpace();
        if (in.atEnd()) {
            return;
        }
        const std::optional<double> ohms = leadingNumber(in.word());
        if (!ohms) {
            return;
        }
        in.skipLine();
        labels[static_cast<std::size_t>(i)] = decodeLabel(*label);
        resistances[static_cast<std::size_t>(i)] = *ohms;
    }
}

void parseCompLimits(std::string_view text, CompLimits& limits) {
    struct Field {
        std::string_view name;
        double CompLimits::*member;
    };
    static constexpr Field kFields[] = {
        {"cfast", &CompLimits::cfast},   {"cslow0", &CompLimits::cslow0},
        {"cslow1", &CompLimits::cslow1}, {"cslow2", &CompLimits::cslow2},
        {"cslow3", &CompLimits::cslow3}, {"jp_min", &CompLimits::jp_min},
        {"jp_max", &CompLimits::jp_max}, {"rseries", &CompLimits::rseries},
        {"leak", &CompLimits::leak},
    };
    Cursor in(text);
    for (;;) {
        in.skipLine(); // the heading first, then the rest of each pair's line
        if (in.atEnd()) {
            return;
        }
        in.skipSpace();
        if (in.atEnd()) {
            return;
        }
        const std::string_view key = in.word();
        in.skipSpace();
        const std::optional<double> value = in.number();
        if (!value) {
            return;
        }
        for (const Field& field : kFields) {
            if (key.substr(0, field.name.size()) == field.name) {
                limits.*field.member = *value;
                break;
            }
        }
    }
}

void parseBoostTable(std::string_view text, std::vector<int>& enables,
                     std::vector<double>& frequencies, std::vector<double>& gains) {
    Cursor in(text);
    in.skipLine(); // heading
    in.skipSpace();
    const std::optional<int> count = in.integer();
    if (!count) {
        return;
    }
    in.skipLine();
    const std::size_t room = std::min({enables.size(), frequencies.size(), gains.size()});
    for (int i = 0; i < *count && static_cast<std::size_t>(i) < room; ++i) {
        in.skipSpace();
        const std::optional<int> enable = in.integer();
        in.skipSpace();
        const std::optional<double> frequency = enable ? in.number() : std::nullopt;
        in.skipSpace();
        const std::optional<double> gain = frequency ? in.number() : std::nullopt;
        if (!gain) {
            return;
        }
        in.skipLine();
        const auto k = static_cast<std::size_t>(i);
        enables[k] = *enable;
        frequencies[k] = *frequency;
        gains[k] = *gain;
    }
}

// ---- Readers ----------------------------------------------------------------------------------

void Registers::loadGainTable(const char* baseName, int index) {
    if (baseName == nullptr) {
        return;
    }
    std::string text;
    if (!readFile(fileName(baseName, index, "cfg"), text)) {
        return;
    }
    parseGainTable(text, hw->labels.gainLabels, hw->feedbackResistances);
}

void Registers::loadCompLimits(const char* baseName) {
    if (baseName == nullptr) {
        return;
    }
    std::string text;
    if (!readFile(fileName(baseName, 0, "comp"), text)) {
        return;
    }
    parseCompLimits(text, compLimits);
}

void Registers::loadBoostTable(const char* baseName, int index) {
    if (baseName == nullptr) {
        return;
    }
    const std::string name = fileName(baseName, index, "boost");
    std::string text;
    if (!readFile(name, text)) {
        const std::string line = "Couldn't open " + name + "\n";
        vmu::FileHandle log(vmu::file_create("log_out.txt"));
        if (log) {
            (void)vmu::file_write(log.get(), line.data(),
                                  line.size()); // an unwritable log is no error
        }
        return;
    }
    parseBoostTable(text, hw->boostTable.boostEnables, hw->boostTable.boostFrequencies,
                    hw->boostTable.boostGains);
}

} // namespace OrvanecAPI
