// The shape of a register table: rows of data (member, label, endpoint, address, default
// code, class, range, format, units, and for composite registers what they are built over)
// that one walker turns into registers. Model builders choose the row tables of the device's
// variant, walk them in order and add the few steps their model needs besides (gain tables,
// limit writes, file reads, signal connections).
//
// The order of the rows is the order of Registers::objects and therefore the order in which
// Registers::applyDefaults writes the defaults.
#pragma once

#include "registers/registers.h"

#include <span>
#include <string>
#include <vector>

namespace OrvanecAPI::tables {

using DoubleMember = std::shared_ptr<IRegisterDouble> Registers::*;
using IntMember = std::shared_ptr<IRegisterInt> Registers::*;

// Which endpoint carries a register.
enum class Endpoint {
    none,
    fpga,
    i2c,
    i2cio,
    i2cShared
};

enum class Kind {
    Int,             // RegisterInt over an endpoint, 0..max
    Double,          // RegisterDouble over an endpoint
    DoubleRev,       // RegisterDoubleRev over an endpoint
    Field,           // RegisterField over the register `parent` holds
    Choice,          // RegisterChoice over the register `intTarget` holds
    ChoiceD,         // RegisterChoiceD over the register `doubleTarget` holds
    ExclusiveEnable, // RegisterChoiceExclusiveEnable over `enables`, reporting `intTarget`
    DoublePair,      // RegisterDPair over the registers two double members hold
    IntPair,         // RegisterIntPair over the registers two integer members hold
    BesselNest,      // `bessel`: the six sections a..f driven as one (only the outer pair is
                     // an entry)
    NullDouble,      // no entry: the double member is pointed at the absent register
    NullInt,         // no entry: the integer member is pointed at the absent register
    BesselDefault,   // no entry: bessel's default code := the device's code of `khz`
    Limit,           // no entry: the compLimits field `limit` := `limitValue`
    LimitFile,       // no entry: the limit file of `limitFile` read into compLimits
};

// One end of a range: a constant, or a field of compLimits (plus an offset) read when the
// row is walked, so that a limit file read before the row decides the range.
struct Bound {
    Bound(double constant) : value(constant) {} // NOLINT: a plain number reads as a constant
    explicit Bound(double CompLimits::*field, double offset = 0.0) : value(offset), limit(field) {}
    double resolve() const REQUIRES(tableBuildMutex()) {
        return limit != nullptr ? compLimits.*limit + value : value;
    }

    double value = 0.0;
    double CompLimits::*limit = nullptr;
};

// A compLimits field as a range end.
inline Bound lim(double CompLimits::*field, double offset = 0.0) { return Bound(field, offset); }

struct Row {
    explicit Row(Kind k) : kind(k) {}

    Kind kind;
    DoubleMember doubleMember = nullptr; // the member written (double kinds)
    IntMember intMember = nullptr;       // the member written (integer kinds)
    const char16_t* label = u"";
    Endpoint endpoint = Endpoint::none;
    unsigned address = 0;
    int defaultCode = 0; // endpoint default; default index of a choice; field value
    int share = 0;       // channels per shared I2C address block
    Bound low = 0.0;     // Double kinds: range; Int: low unused, high is the maximum
    Bound high = 0.0;
    const char* format = "";
    const char16_t* units = u"";
    IntMember intTarget = nullptr;       // choice target, field parent, pair a
    IntMember intSecond = nullptr;       // pair b
    DoubleMember doubleTarget = nullptr; // ChoiceD target, pair a
    DoubleMember doubleSecond = nullptr; // pair b
    std::vector<double> list;            // codes of a choice, values of a ChoiceD
    std::vector<IntMember> enables;      // exclusive enables; nullptr stands for "none"
    int mask = 0;
    int shift = 0;
    int invert = 0;
    double khz = 0.0;                    // BesselDefault
    double CompLimits::*limit = nullptr; // Limit
    double limitValue = 0.0;             // Limit
    const char* limitFile = nullptr;     // LimitFile: base name of "<base>_0.comp"
};

// ---- Row makers (one per row shape of the tables) -------------------------------------------

Row intReg(IntMember m, const char16_t* label, Endpoint ep, unsigned address, int def, int max);
Row dbl(DoubleMember m, const char16_t* label, Endpoint ep, unsigned address, int def, Bound low,
        Bound high, const char* format, const char16_t* units);
Row rev(DoubleMember m, const char16_t* label, Endpoint ep, unsigned address, int def, Bound low,
        Bound high, const char* format, const char16_t* units);
// A RegisterDouble over an I2C register shared by `share` channels.
Row sharedDbl(DoubleMember m, const char16_t* label, unsigned address, int def, int share,
              Bound low, Bound high, const char* format, const char16_t* units);
Row field(IntMember m, IntMember parent, int def, int mask, int shift, int invert);
Row choice(IntMember m, IntMember target, int defaultIndex, std::vector<double> codes);
Row choiceD(IntMember m, DoubleMember target, int defaultIndex, std::vector<double> values);
Row exclusive(IntMember m, IntMember target, int defaultIndex, std::vector<IntMember> enables);
Row dpair(DoubleMember m, DoubleMember a, DoubleMember b);
Row ipair(IntMember m, IntMember a, IntMember b);
Row besselNest();
Row toNull(DoubleMember m);
Row toNull(IntMember m);
Row besselDefault(double khz);
// A limit preset: rows after it that take a range from compLimits see the value, unless a
// limit file read in between names the field.
Row setLimit(double CompLimits::*field, double value);
Row readLimits(const char* baseName);

// Builds the rows in order into the device's registers.
void walk(Registers& r, std::span<const Row> rows) REQUIRES(tableBuildMutex());

// ---- Gain tables -----------------------------------------------------------------------------

struct GainRow {
    const char16_t* label;
    double ohms;
};

// Writes the labels and resistances from index 0. With `resize` both vectors first get exactly
// rows.size() entries (new labels empty, new resistances 0.0); without it the rows are written
// in place and a vector too short for them is extended.
void setGainTable(Hardware& hw, std::span<const GainRow> rows, bool resize);

} // namespace OrvanecAPI::tables
