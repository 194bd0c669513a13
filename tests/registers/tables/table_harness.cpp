/*
 * Parses the expected-register tables into cases and simulates from them the writes the defaults
 * should produce. Loading takes two passes: the first sorts lines into named blocks and cases, the
 * second expands "use" lines and interprets each case in line order, so row references resolve to
 * earlier lines. Composite rows hold the row indexes of their parts; Predictor follows these down
 * to rows that send codes and caches the last code per channel for later steps that read it back.
 * A case's number is its position across the tables, and it links caseNames, caseAt and
 * loadCasesMatching.
 */
#include "table_harness.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace velmora_test {

using OrvanecAPI::Registers;

namespace {

// The order of the texts fixes the case numbers, so moving one renumbers the cases after it. The
// separating commas stand here, so each include has to supply a single string expression without
// one.
const char* const kTables[] = {
#include "expected_tables.inc"
    ,
#include "expected_orvane_plus.inc"
    ,
#include "expected_kovo.inc"
};

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return {};
    }
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Empty fields are kept, so positions stay meaningful: "a||b" gives "a", "" and "b", and an empty
// string gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s) {
        if (ch == sep) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(trim(cur));
    return out;
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// Marked noreturn because callers go on to use a value that the failed check guards, such as the
// iterator after a block lookup.
[[noreturn]] void bad(const std::string& line) {
    throw std::runtime_error("bad table line: " + line);
}

// Field order is member, label, endpoint, hexadecimal address, decimal default code, kind,
// "lo..hi", then optional format and units.
ExpRow parsePlain(const std::vector<std::string>& f, const std::string& line) {
    if (f.size() < 7) {
        bad(line);
    }
    ExpRow r;
    r.member = f[0];
    r.label = f[1];
    const std::string& ep = f[2];
    if (ep == "fpga") {
        r.bus = Bus::fpga;
    } else if (ep == "i2c") {
        r.bus = Bus::i2c;
    } else if (ep == "i2cio") {
        r.bus = Bus::i2cio;
    } else if (ep == "shared4") {
        // The channels share one block of addresses on the i2c bus: sendCode adds channel % 4 to
        // the row's address.
        r.bus = Bus::i2c;
        r.share = 4;
    } else {
        bad(line);
    }
    r.address = std::stoi(f[3], nullptr, 16);
    r.def = std::stoi(f[4]);
    r.kind = f[5];
    const auto dots = f[6].find("..");
    if (dots == std::string::npos) {
        bad(line);
    }
    r.lo = std::stod(f[6].substr(0, dots));
    r.hi = std::stod(f[6].substr(dots + 2));
    r.format = f.size() > 7 ? f[7] : "";
    r.units = f.size() > 8 ? f[8] : "";
    return r;
}

// Field 1 holds the kind followed by the names it refers to, field 2 the default, field 3 a list.
// For example "m | choice x | 1 | 0 2 3" gives refs {x}, def 1 and list {0, 2, 3}, so the default
// writes 2 to x.
ExpRow parseComposite(const std::vector<std::string>& f, const std::string& line) {
    ExpRow r;
    r.member = f[0];
    const auto head = words(f[1]);
    if (head.empty()) {
        bad(line);
    }
    r.kind = head[0];
    r.refs.assign(head.begin() + 1, head.end());
    if (f.size() > 2) {
        r.def = std::stoi(f[2]);
    }
    if (f.size() > 3) {
        for (const auto& w : words(f[3])) {
            // For "excl" the list holds member names instead of numbers. Their order matters,
            // because def is a position among them.
            if (r.kind == "excl") {
                r.refs.push_back(w);
            } else {
                r.list.push_back(std::stod(w));
            }
        }
    }
    return r;
}

// Rows of these kinds send def as a raw code to their own address; the other kinds act through the
// rows in parts.
bool isPlain(const std::string& kind) { return kind == "I" || kind == "D" || kind == "R"; }

} // namespace

// Widens char by char without decoding UTF-8, so only ASCII text keeps its meaning.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const std::map<std::string, MemberRef>& memberTable() {
    static const std::map<std::string, MemberRef> table = [] {
        std::map<std::string, MemberRef> t;
#define T_D(n) t[#n] = MemberRef{&Registers::n, nullptr, 'D'};
#define T_I(n) t[#n] = MemberRef{nullptr, &Registers::n, 'I'};
// Members of kind 'U' use the same integer pointer slot as 'I'; only the kind letter tells the two
// apart.
#define T_U(n) t[#n] = MemberRef{nullptr, &Registers::n, 'U'};
        VELMORA_REGISTERS_MEMBERS(T_D, T_I, T_U)
#undef T_D
#undef T_I
#undef T_U
        return t;
    }();
    return table;
}

std::vector<ExpCase> loadCases() { return loadCasesMatching(-1); }

const ExpCase& caseAt(std::size_t index) {
    // Map nodes do not move when others are added, so a returned reference stays valid across
    // later calls. An index past the last case leaves the loaded vector empty, and at(0) throws.
    static std::map<std::size_t, ExpCase> parsed;
    auto it = parsed.find(index);
    if (it == parsed.end()) {
        std::vector<ExpCase> one = loadCasesMatching(static_cast<int>(index));
        it = parsed.emplace(index, std::move(one.at(0))).first;
    }
    return it->second;
}

// Has to recognise case lines and compose names exactly as loadCasesMatching does, or a name would
// no longer stand for the case with the same index.
const std::vector<std::string>& caseNames() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> names;
        for (const char* text : kTables) {
            std::istringstream in(text);
            std::string line;
            while (std::getline(in, line)) {
                line = trim(line);
                if (line.rfind("case ", 0) == 0) {
                    const auto w = words(line);
                    names.push_back("model" + w.at(1) + "_v" + w.at(2) + "_uc" + w.at(3));
                }
            }
        }
        return names;
    }();
    return all;
}

std::vector<ExpCase> loadCasesMatching(int only) {
    std::map<std::string, std::vector<std::string>> blocks;
    std::vector<std::pair<std::string, std::vector<std::string>>> caseLines;
    // Points at the section that receives the following lines. Growing caseLines can move its
    // elements, which does no harm because current is set anew right after each emplace_back.
    std::vector<std::string>* current = nullptr;
    for (const char* text : kTables) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            line = trim(line);
            if (line.empty()) {
                continue;
            }
            if (line.front() == '[') {
                // For "[abc]" the bracket is found at 4, so 3 characters are taken: "abc". A block
                // name that appears again adds to the same block.
                current = &blocks[line.substr(1, line.find(']') - 1)];
            } else if (line.rfind("case ", 0) == 0) {
                caseLines.emplace_back(line, std::vector<std::string>{});
                current = &caseLines.back().second;
            } else if (current != nullptr) {
                current->push_back(line);
            } else {
                bad(line);
            }
        }
    }
    // Expands "use" lines.
    std::function<void(const std::vector<std::string>&, std::vector<std::string>&, int)> expand =
        [&](const std::vector<std::string>& in, std::vector<std::string>& out, int depth) {
            // Blocks that use each other in a circle end here with an error instead of recursing
            // without limit.
            if (depth > 8) {
                throw std::runtime_error("blocks nest too deep");
            }
            for (const auto& l : in) {
                if (l.rfind("use ", 0) == 0) {
                    const auto it = blocks.find(trim(l.substr(4)));
                    if (it == blocks.end()) {
                        bad(l);
                    }
                    // The block's lines take the place of the "use" line, so lines after it can
                    // rebind names that the block set.
                    expand(it->second, out, depth + 1);
                } else {
                    out.push_back(l);
                }
            }
        };

    std::vector<ExpCase> cases;
    int number = -1;
    for (const auto& [head, body] : caseLines) {
        // Counts skipped cases too, so that a case has the same number whether it is loaded alone
        // or with the others.
        ++number;
        if (only >= 0 && number != only) {
            continue;
        }
        ExpCase c;
        const auto w = words(head);
        if (w.size() < 4) {
            bad(head);
        }
        c.model = std::stoi(w[1]);
        c.version = std::stoi(w[2]);
        c.userConfig = std::stoi(w[3]);
        c.name = "model" + w[1] + "_v" + w[2] + "_uc" + w[3];
        std::vector<std::string> lines;
        expand(body, lines, 0);
        int pendingHalves = 0;
        for (const auto& l : lines) {
            const auto ws = words(l);
            if (ws[0] == "null") {
                // Only the name becomes absent. A row built earlier under it stays in rows, and
                // predictDefaults still sends its default.
                c.members[ws.at(1)] = -1;
            } else if (ws[0] == "alias") {
                c.members[ws.at(1)] = c.members.at(ws.at(2));
            } else if (ws[0] == "echo") {
                Echo e;
                // The trigger is fixed to a row now, while the target stays a name that is looked
                // up during prediction and so means the member's final row.
                e.trigger = c.members.at(ws.at(1));
                e.target = ws.at(2);
                e.mode = ws.at(3);
                e.count = std::stoi(ws.at(4));
                e.value = ws.size() > 5 ? std::stod(ws[5]) : 0.0;
                c.echoes.push_back(e);
            } else if (ws[0] == "default") {
                // Applied by predictDefaults and the checks through the row's resolved parts.
                const int row = c.members.at(ws.at(1));
                const int code = std::stoi(ws.at(2));
                // Recursive because the parts of a nest can be pairs themselves: the code passes
                // down to the rows that send something. On a choice or excl row the number is an
                // index, not a code.
                std::function<void(int)> set = [&](int k) {
                    if (k < 0) {
                        return;
                    }
                    ExpRow& r = c.rows[static_cast<std::size_t>(k)];
                    if (r.kind == "dpair" || r.kind == "ipair" || r.kind == "nest" ||
                        r.kind == "dpairnew") {
                        for (int p : r.parts) {
                            set(p);
                        }
                    } else {
                        r.def = code;
                    }
                };
                set(row);
            } else if (ws[0] == "gains") {
                c.hasGains = true;
                c.gains.clear();
                for (const auto& g : split(l.substr(6), ';')) {
                    // Searching from the right lets a gain label contain '=' itself.
                    const auto eq = g.rfind('=');
                    c.gains.emplace_back(u16(trim(g.substr(0, eq))), std::stod(g.substr(eq + 1)));
                }
            } else if (ws[0] == "sources") {
                c.hasSources = true;
                c.sources.clear();
                for (const auto& s : split(l.substr(8), ';')) {
                    c.sources.push_back(u16(s));
                }
            } else {
                const auto f = split(l, '|');
                const bool half = f[0] == "+";
                ExpRow r;
                if (half) {
                    std::vector<std::string> g(f.begin() + 1, f.end());
                    // The empty string replaces the "+", so a half has the same field positions as
                    // a full row, with no member name.
                    g.insert(g.begin(), "");
                    r = (g.size() > 1 && words(g[1]).size() > 0 &&
                         (words(g[1])[0] == "choice" || words(g[1])[0] == "choiceD"))
                            ? parseComposite(g, l)
                            : parsePlain(g, l);
                    // Keeps predictDefaults from sending the half by itself; its defaults go out
                    // once, through the pair.
                    r.entry = false;
                } else {
                    // Composite rows use at most four fields, so seven or more mark a plain row.
                    r = f.size() >= 7 ? parsePlain(f, l) : parseComposite(f, l);
                }
                // Gives the row a name stands for at this line; "-" or a register not set yet
                // gives -1, and a name Registers does not have is an error. Rebinding the name
                // later does not change parts already resolved.
                const auto member = [&](const std::string& name) {
                    if (name == "-") {
                        return -1;
                    }
                    if (memberTable().count(name) == 0) {
                        bad(l);
                    }
                    const auto it = c.members.find(name);
                    return it == c.members.end() ? -1 : it->second;
                };
                if (r.kind == "nest") {
                    for (const char* s :
                         {"bessel_a", "bessel_b", "bessel_c", "bessel_d", "bessel_e", "bessel_f"}) {
                        r.parts.push_back(member(s));
                    }
                } else {
                    for (const auto& ref : r.refs) {
                        r.parts.push_back(member(ref));
                    }
                }
                c.rows.push_back(r);
                const int index = static_cast<int>(c.rows.size()) - 1;
                if (half) {
                    if (pendingHalves <= 0) {
                        bad(l);
                    }
                    // Finds the pair from the end of rows. With the pair at row 10, the first half
                    // makes the size 12 and 12 - 1 - 1 = 10; the second makes it 13 and 13 - 1 - 2
                    // = 10. This holds only if both halves directly follow their pair.
                    c.rows[c.rows.size() - 1 - static_cast<std::size_t>(3 - pendingHalves)]
                        .parts.push_back(index);
                    --pendingHalves;
                    continue;
                }
                if (memberTable().count(r.member) == 0) {
                    bad(l);
                }
                if (r.kind == "dpairnew" || r.kind == "pairnew") {
                    pendingHalves = 2;
                }
                // A later row for the same member takes over the name, while the earlier row
                // remains in rows.
                c.members[r.member] = index;
            }
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

namespace {

// What applyDefaults does, from the expected rows alone.
class Predictor {
public:
    Predictor(const ExpCase& c_, int n_)
        : c(c_), n(n_), cache(c_.rows.size(), std::vector<int>(static_cast<std::size_t>(n_), 0)) {}

    // Sends the default of row k and, for a composite, of its parts. Calls must follow table
    // order, since fields and echoes read codes cached by earlier ones.
    void defaultOf(int k) {
        if (k < 0) {
            return;
        }
        const ExpRow& r = row(k);
        if (isPlain(r.kind)) {
            sendCode(k, 0x8000, r.def);
            for (const Echo& e : c.echoes) {
                if (e.trigger != k) {
                    continue;
                }
                // An echo needs a target that is present, since the index goes straight into the
                // cache. If the target has not been written yet, "ch0" repeats the initial 0. Echo
                // writes do not trigger further echoes.
                const int t = c.members.at(e.target);
                for (int i = 0; i < e.count; ++i) {
                    if (e.mode == "ch0") {
                        sendCode(t, 0, cache[static_cast<std::size_t>(t)][0]);
                    } else {
                        for (int ch = 0; ch < n; ++ch) {
                            setDouble(t, ch, e.value);
                        }
                    }
                }
            }
        } else if (r.kind == "field") {
            fieldWrite(k, 0x8000, r.def);
        } else if (r.kind == "choice") {
            setInt(r.parts.at(0), 0x8000, static_cast<int>(entry(r)));
        } else if (r.kind == "choiceD") {
            // The fraction is dropped before the conversion to a code, so an entry of 2.5 is
            // written as 2.0.
            setDouble(r.parts.at(0), 0x8000, std::trunc(entry(r)));
        } else if (r.kind == "excl") {
            // The other enables are cleared in list order before the chosen one is set: with three
            // parts and def 1 the writes go to parts 0, 2 and then 1. Absent parts send nothing.
            const auto idx = static_cast<std::size_t>(r.def);
            for (std::size_t e = 0; e < r.parts.size(); ++e) {
                if (e != idx) {
                    setInt(r.parts[e], 0x8000, 0);
                }
            }
            setInt(r.parts.at(idx), 0x8000, 1);
        } else {
            for (int p : r.parts) { // pairs and the nest
                defaultOf(p);
            }
        }
    }

    std::vector<Write> writes;

private:
    const ExpRow& row(int k) const { return c.rows[static_cast<std::size_t>(k)]; }
    // The code or value a choice writes at its default index.
    static double entry(const ExpRow& r) { return r.list.at(static_cast<std::size_t>(r.def)); }

    void store(int k, int channel, int code) {
        auto& v = cache[static_cast<std::size_t>(k)];
        if (channel == 0x8000) {
            std::fill(v.begin(), v.end(), code);
        } else {
            v[static_cast<std::size_t>(channel)] = code;
        }
    }

    void sendCode(int k, int channel, int code) {
        const ExpRow& r = row(k);
        // Clamped before it is stored, so the cache holds the code that was sent.
        code = std::clamp(code, 0, 255);
        store(k, channel, code);
        if (r.share > 0) {
            const int first = channel == 0x8000 ? 0 : channel;
            const int end = channel == 0x8000 ? n : channel + 1;
            // A write to all channels has to be split here because each channel has its own
            // address: with 4 channels and address 0x10 it becomes four writes, to 0x10 through
            // 0x13. Without sharing it stays one write to channel 0x8000.
            for (int ch = first; ch < end; ++ch) {
                writes.push_back(Write{r.bus, ch, r.address + ch % r.share, code, u16(r.label)});
            }
        } else {
            writes.push_back(Write{r.bus, channel, r.address, code, u16(r.label)});
        }
    }

    // An integer written as a value: codes of an integer register scale by 255 / max.
    void setInt(int k, int channel, int value) {
        if (k < 0) {
            return;
        }
        const ExpRow& r = row(k);
        if (r.kind == "field") {
            fieldWrite(k, channel, value);
        } else if (r.kind == "I") {
            // Integer division drops the remainder: with a maximum of 127, the value 64 gives
            // 16320 / 127 = 128.
            sendCode(k, channel, value * 255 / static_cast<int>(r.hi));
        } else {
            throw std::runtime_error("integer write to " + r.member);
        }
    }

    void setDouble(int k, int channel, double value) {
        if (k < 0) {
            return;
        }
        const ExpRow& r = row(k);
        // Rounds to the nearest code, and kind "R" is mirrored only after that. With a range of
        // -200..200 the value 0 gives 127.5 + 0.5 = 128, and 127 when reversed; mirroring before
        // rounding would give 128 again.
        const int forward = static_cast<int>((value - r.lo) * 255 / (r.hi - r.lo) + 0.5);
        sendCode(k, channel, r.kind == "R" ? 255 - forward : forward);
    }

    // Replaces the field's bits in the parent's cached code and keeps the rest, one channel at a
    // time because the other bits can differ between channels. The parent must be present.
    void fieldWrite(int k, int channel, int value) {
        const ExpRow& r = row(k);
        const int parent = r.parts.at(0);
        const auto mask = static_cast<unsigned>(r.list.at(0));
        const auto shift = static_cast<unsigned>(r.list.at(1));
        const auto invert = static_cast<unsigned>(r.list.at(2));
        const int first = channel == 0x8000 ? 0 : channel;
        const int end = channel == 0x8000 ? n : channel + 1;
        for (int ch = first; ch < end; ++ch) {
            const auto p = static_cast<unsigned>(
                cache[static_cast<std::size_t>(parent)][static_cast<std::size_t>(ch)]);
            // Mask and invert apply before the shift. With mask 3, shift 2, invert 0 and a parent
            // code of 15, the value 1 gives (15 & ~12) | 4 = 7; with invert 3 it gives 3 | 8 = 11.
            const unsigned bits = ((static_cast<unsigned>(value) & mask) ^ invert) << shift;
            // setInt scales the merged number like any other value, so it arrives unchanged only
            // if the parent's maximum is 255.
            setInt(parent, ch, static_cast<int>((p & ~(mask << shift)) | bits));
        }
    }

    // Held by reference, so the case must outlive the predictor.
    const ExpCase& c;
    int n;
    // Last code sent for each row and channel, 0 until the first write. Composite rows have a slot
    // too, but codes are stored only for the rows that send them.
    std::vector<std::vector<int>> cache;
};

} // namespace

std::vector<Write> predictDefaults(const ExpCase& c, int nchans) {
    Predictor p(c, nchans);
    // Visits rows in table order, which sets the order of the predicted writes. A row that a dpair
    // or ipair refers to by name is sent twice: as its own entry and again through the pair.
    for (std::size_t k = 0; k < c.rows.size(); ++k) {
        if (c.rows[k].entry) {
            p.defaultOf(static_cast<int>(k));
        }
    }
    return p.writes;
}

} // namespace velmora_test
