// The text reader's stream reads against a formatted input stream in the C locale: for every
// input, a sequence of reads gives the same values and fails at the same read.
#include "vmu/text_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <locale>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using Value = std::variant<std::string, int, double>;

// One step of a plan. viaStream and viaCursor each need a case for every value, or the two sides
// stop being comparable.
enum class Read {
    Token,
    Int,
    Double,
    Line
};

// The reads of `plan` in turn, until the first that fails (which is reported as nothing).
std::vector<std::optional<Value>> viaStream(const std::string& text,
                                            const std::vector<Read>& plan) {
    std::istringstream in(text);
    // The classic locale fixes the decimal point as '.' with no digit grouping, whatever the
    // global locale is.
    in.imbue(std::locale::classic());
    std::vector<std::optional<Value>> out;
    for (Read r : plan) {
        bool ok = false;
        Value v;
        switch (r) {
        case Read::Token: {
            std::string s;
            ok = static_cast<bool>(in >> s);
            v = s;
            break;
        }
        case Read::Int: {
            int i = 0;
            ok = static_cast<bool>(in >> i);
            v = i;
            break;
        }
        case Read::Double: {
            double d = 0.0;
            ok = static_cast<bool>(in >> d);
            v = d;
            break;
        }
        case Read::Line: {
            std::string s;
            ok = static_cast<bool>(std::getline(in, s));
            v = s;
            break;
        }
        }
        // After a failed read v may still hold what the stream stored, such as 2147483647 for an
        // integer that overflowed. It is dropped here, so only the failure itself is compared.
        out.push_back(ok ? std::optional<Value>(v) : std::nullopt);
        // The stream keeps its fail bit, so any further read would fail whatever the text holds.
        if (!ok) {
            break;
        }
    }
    return out;
}

// Runs the same plan on a TextCursor and returns the same shape as viaStream: one entry for each
// read made, the last one empty if that read failed.
std::vector<std::optional<Value>> viaCursor(const std::string& text,
                                            const std::vector<Read>& plan) {
    vmu::TextCursor in(text);
    std::vector<std::optional<Value>> out;
    for (Read r : plan) {
        std::optional<Value> v;
        switch (r) {
        case Read::Token:
            if (auto s = in.token()) {
                // Built as a std::string so that the variant holds the same alternative as in
                // viaStream.
                v = std::string(*s);
            }
            break;
        case Read::Int:
            if (auto i = in.streamInteger()) {
                v = *i;
            }
            break;
        case Read::Double:
            if (auto d = in.streamNumber()) {
                v = *d;
            }
            break;
        case Read::Line:
            if (auto s = in.line()) {
                v = std::string(*s);
            }
            break;
        }
        out.push_back(v);
        if (!v) {
            break;
        }
    }
    return out;
}

// Gives the results as one text, used both for the comparison and for the failure message. With 17
// significant digits two different doubles never print alike, and -0 stays distinct from 0, which
// == would treat as equal. The quotes keep the token "5" apart from the number 5.
std::string show(const std::vector<std::optional<Value>>& reads) {
    std::ostringstream os;
    os.precision(17);
    for (const auto& r : reads) {
        if (!r) {
            os << "<fail> ";
        } else if (const auto* s = std::get_if<std::string>(&*r)) {
            os << '"' << *s << "\" ";
        } else if (const auto* i = std::get_if<int>(&*r)) {
            os << *i << ' ';
        } else {
            os << std::get<double>(*r) << ' ';
        }
    }
    return os.str();
}

// For the text "rf 1" and a plan of token, integer and number, both sides must show "rf" 1 <fail>.
void expectSame(const std::string& text, const std::vector<Read>& plan) {
    const auto a = viaStream(text, plan);
    const auto b = viaCursor(text, plan);
    EXPECT_EQ(show(a), show(b)) << "input: \"" << text << "\"";
}

TEST(TextReader, StreamReadsMatchAFormattedStreamOnTrickyNumbers) {
    const std::vector<Read> words = {Read::Token, Read::Int,    Read::Double,
                                     Read::Token, Read::Double, Read::Int};
    // A read that stops inside a word leaves the rest to the next one. In "rf 1 1.2.3 x 1 1" the
    // number read takes 1.2, the token is .3, and the next number read fails at x.
    for (const char* text : {
             "rf 2 5e8 500M\n",
             "rf 2 5e8 500M 1.5 7",
             "rf -0 -0.0 x .5 +3",
             "rf +-1 2 x 1 1",
             "rf 2147483647 1e308 x 1e309 1",
             "rf -2147483648 -1e308 x -1e309 1",
             "rf 2147483648 1 x 1 1",
             "rf 1 1e x 1 1",
             "rf 1 1e+ x 1 1",
             "rf 1 1E-3 x 1e-400 1",
             "rf 1 4.9e-324 x 2.2250738585072014e-308 1",
             "rf 1 . x 1 1",
             "rf 1 -. x 1 1",
             "rf 1 1.2.3 x 1 1",
             "rf 1 0x10 x 1 1",
             "rf 1 inf x nan 1",
             "rf 1 00012.5000 x 1 1",
             "rf 1 1,5 x 1 1",
             "rf 12abc 1 x 1 1",
             "rf 5e8 1 x 1 1",
             "rf 1 1e5x y 1 1",
             "rf\t1\r\n2\v\f3 x 4 5",
             "",
             "   ",
             "rf 1",
             "rf 1 2",
         }) {
        expectSame(text, words);
    }
}

TEST(TextReader, StreamReadsMatchAFormattedStreamOnRandomText) {
    // Text made of the characters that matter to number reading, in random order.
    const std::string alphabet = "0123456789+-.eE x\t\n\r;";
    // The standard fixes the output of mt19937 for a given seed, and the code takes remainders
    // instead of using a distribution, so a failing text comes back on the next run.
    std::mt19937 rng(20261216);
    // The last plan mixes line reads with number reads: a line read after a number takes what is
    // left of the current line, which may be nothing.
    const std::vector<std::vector<Read>> plans = {
        {Read::Double, Read::Double, Read::Double, Read::Double},
        {Read::Int, Read::Int, Read::Double, Read::Token, Read::Int},
        {Read::Token, Read::Int, Read::Double, Read::Token},
        {Read::Line, Read::Double, Read::Line, Read::Int},
    };
    for (int n = 0; n < 20000; ++n) {
        // The length runs from 0 to 15, so empty texts occur too; the blanks are all overwritten
        // below.
        std::string text(rng() % 16, ' ');
        for (char& ch : text) {
            ch = alphabet[rng() % alphabet.size()];
        }
        expectSame(text, plans[static_cast<std::size_t>(n) % plans.size()]);
        // Stops at the first mismatch, which would otherwise be buried under thousands of similar
        // reports.
        if (HasFailure()) {
            return;
        }
    }
}

// Four reads are more than any of these texts has lines, so each plan runs into the end.
// "a\r\nb\n" gives "a\r" and "b" and then fails: only \n ends a line, the \r stays, and a final \n
// does not start another line.
TEST(TextReader, LinesAreReadAsGetlineReadsThem) {
    for (const char* text : {"a\nb", "a\r\nb\n", "\n\n", "", "only", "x\n"}) {
        expectSame(text, {Read::Line, Read::Line, Read::Line, Read::Line});
    }
}

} // namespace
