// The per-model text files: parsers over the file's bytes, and the readers that find the
// files in the working directory.
#include "registers/registers.h"

#include "device/hardware.h"
#include "vmu/platform.h"
#include "vmu/text_reader.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>

namespace OrvanecAPI {

namespace {

using vmu::TextCursor;

} // namespace

// ---- Parsers ------------------------------------------------------------------------------

std::u16string decodeLabel(std::string_view bytes) {
    // Decoding is all or nothing. Each malformed sequence leaves the loop with i short of the end,
    // and the test after the loop uses that to discard the partial text and start again as
    // Latin-1.
    std::u16string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        unsigned cp = 0;
        std::size_t len = 0;
        // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80
        // decodes to 0, which is below 0x80.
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
        // The sequence is cut off by the end of the bytes. A lone E9 announces three bytes, stops
        // here and ends up as the Latin-1 character U+00E9.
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
        // Surrogate values and anything above 0x10FFFF are not valid UTF-8 content, even when the
        // byte pattern fits.
        if (!valid || cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            break;
        }
        if (cp >= 0x10000) {
            // Code points above 16 bits become a surrogate pair: U+1F600 leaves 0xF600, whose
            // upper bits give D83D and whose lower ten bits give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFu)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    // Also true for an empty input, which returns an empty label.
    if (i == bytes.size()) {
        return out;
    }
    // Not UTF-8: each byte is its Latin-1 character.
    out.clear();
    // The cast through unsigned char matters where char is signed: byte E9 would otherwise widen
    // to FFE9.
    for (const char ch : bytes) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(ch)));
    }
    return out;
}

void parseGainTable(std::string_view text, std::vector<std::u16string>& labels,
                    std::vector<double>& resistances) {
    TextCursor in(text);
    in.skipLine(); // heading
    in.skipSpace();
    if (in.atEnd()) {
        return;
    }
    const int count = vmu::leading_integer(in.word());
    in.skipLine();
    // The vectors are never grown; the shorter one caps how many entries the file can replace,
    // whatever count it declares.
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
        const std::optional<double> ohms = vmu::leading_number(in.word());
        if (!ohms) {
            return;
        }
        in.skipLine();
        // Both halves are stored only once the whole entry has been read, so a broken line cannot
        // replace a label and leave the old resistance beside it.
        labels[static_cast<std::size_t>(i)] = decodeLabel(*label);
        resistances[static_cast<std::size_t>(i)] = *ohms;
    }
}

void parseCompLimits(std::string_view text, CompLimits& limits) {
    struct Field {
        std::string_view name;
        // A pointer to member lets one loop assign whichever field the key selects.
        double CompLimits::*member;
    };
    static constexpr Field kFields[] = {
        {"cfast", &CompLimits::cfast},   {"cslow0", &CompLimits::cslow0},
        {"cslow1", &CompLimits::cslow1}, {"cslow2", &CompLimits::cslow2},
        {"cslow3", &CompLimits::cslow3}, {"jp_min", &CompLimits::jp_min},
        {"jp_max", &CompLimits::jp_max}, {"rseries", &CompLimits::rseries},
        {"leak", &CompLimits::leak},
    };
    TextCursor in(text);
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
        // The number is read before the key is looked up, so an unknown key without a number ends
        // the reading too.
        if (!value) {
            return;
        }
        for (const Field& field : kFields) {
            // No name in the table is a prefix of another, so the table order does not affect the
            // match. A new field must keep this or stand before the shorter name. A key shorter
            // than the name, such as "cslow", matches nothing.
            if (key.substr(0, field.name.size()) == field.name) {
                limits.*field.member = *value;
                break;
            }
        }
    }
}

void parseBoostTable(std::string_view text, std::vector<int>& enables,
                     std::vector<double>& frequencies, std::vector<double>& gains) {
    TextCursor in(text);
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
        // Each number is read only if the one before it was found, so a gain that is present
        // proves that all three are, and the dereferences below rely on it.
        const std::optional<double> frequency = enable ? in.number() : std::nullopt;
        in.skipSpace();
        const std::optional<double> gain = frequency ? in.number() : std::nullopt;
        if (!gain) {
            return;
        }
        in.skipLine();
        // Nothing of an entry is stored before this point, which keeps the three vectors in step
        // with each other.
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
    // A file that cannot be read is not an error: the labels and resistances already in place stay
    // in use.
    if (!vmu::read_text_file(vmu::indexed_file_name(baseName, index, "cfg"), text)) {
        return;
    }
    // Overwrites the device's own vectors in place, so they must have their final size before this
    // call; with empty vectors nothing is stored.
    parseGainTable(text, hw->labels.gainLabels, hw->feedbackResistances);
}

void Registers::loadCompLimits(const char* baseName) {
    if (baseName == nullptr) {
        return;
    }
    std::string text;
    // The index is fixed at 0, so one limits file serves each base name.
    if (!vmu::read_text_file(vmu::indexed_file_name(baseName, 0, "comp"), text)) {
        return;
    }
    // Only the limits change here. A register built earlier keeps the range it copied at
    // construction, so the limits have to be loaded before the registers that use them are built.
    parseCompLimits(text, compLimits);
}

void Registers::loadBoostTable(const char* baseName, int index) {
    if (baseName == nullptr) {
        return;
    }
    const std::string name = vmu::indexed_file_name(baseName, index, "boost");
    std::string text;
    // Unlike the other two readers, a boost file that cannot be read leaves a line in the log; the
    // table keeps its contents.
    if (!vmu::read_text_file(name, text)) {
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
