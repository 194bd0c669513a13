// Readers of the per-model text files: the gain table ("%s_%d.cfg"), the compensation limits
// ("%s_%d.comp") and the boost table ("%s_%d.boost"). Each parser works on the file's bytes
// alone, never fails and never reads past them: malformed input ends the reading, and what was
// read before it stays applied. Numbers are read in the C locale whatever the process locale;
// a CR LF pair ends a line like a lone LF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace OrvanecAPI {

// The process-wide compensation limits: the ends of the compensation registers' ranges that
// the register tables build with. The limit file overrides the fields it names.
struct CompLimits {
    double cfast = 200;     // upper end of CFast, pF
    double cslow0 = 47;     // upper end of CSlowA, pF
    double cslow1 = 47;     // upper end of CSlowB, pF
    double cslow2 = 47;     // upper end of CSlowC, pF
    double cslow3 = 50;     // upper end of CSlowD, pF
    double jp_min = -254;   // lower end of JP, mV
    double jp_max = 256;    // upper end of JP, mV
    double rseries = 10000; // upper end of RSeries, kOhm
    double leak = 0.5;      // upper end of Leak, MOhm-1
};

// Gain table: a heading line, a line whose first word is the entry count, then one entry per
// line: the label up to a TAB, then the feedback resistance in ohms (a leading decimal number
// of the word; 0 when the word does not start with one). Entry i replaces labels[i] and
// resistances[i]; reading stops after the count, at the end of the text, when the vectors are
// full, at an entry line without a TAB, or at a value that is not finite. Labels are decoded
// as UTF-8, or byte by byte as Latin-1 when they are not valid UTF-8.
void parseGainTable(std::string_view text, std::vector<std::u16string>& labels,
                    std::vector<double>& resistances);

// Compensation limits: a heading line, then one "key value" pair per line (the rest of the
// line is ignored). A key selects the field whose name it begins with ("leak_fine" sets leak);
// other keys are skipped; a later pair wins. Reading stops at a key without a finite number.
void parseCompLimits(std::string_view text, CompLimits& limits);

// Boost table: a heading line, the entry count, then per line an integer (boost enable) and
// two numbers (boost frequency and boost gain) stored at the entry's index. Reading stops
// after the count, at the end of the text, when the vectors are full, or at an entry whose
// three numbers cannot all be read (that entry is not stored).
void parseBoostTable(std::string_view text, std::vector<int>& enables,
                     std::vector<double>& frequencies, std::vector<double>& gains);

// The label bytes as 16-bit text: UTF-8 when the bytes are valid UTF-8, otherwise each byte as
// its Latin-1 character.
std::u16string decodeLabel(std::string_view bytes);

} // namespace OrvanecAPI
