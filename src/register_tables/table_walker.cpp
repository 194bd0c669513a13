/*
 * Turns rows of register data into the live registers of a device, and rebuilds a device's whole
 * table under one lock. A build empties the old table, points members at absent registers, lets
 * the builder for the device's model walk its rows, and then connects the channel-offset signals.
 * Row makers only fill in a Row; nothing touches a device until walk passes the row to walkRow,
 * which creates a register or changes a member, a default or a limit. Rows act strictly in order,
 * because later ones read the registers and the shared compLimits that earlier ones wrote.
 */
#include "register_tables/table_rows.h"

#include "device/hardware.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <memory>

namespace OrvanecAPI {

namespace tables {

namespace {

constexpr const char* kSource = "registers";

// Makes the hardware side of a plain register; composite rows never come here, as they work
// through registers already made. The caller owns the result and passes it straight into the
// register. Only i2cShared uses row.share, so the other makers can leave it at 0. Endpoint::none,
// the value a new Row starts with, ends in the raise below.
std::unique_ptr<HWReg> makeEndpoint(Hardware* hw, const Row& row) {
    switch (row.endpoint) {
    case Endpoint::fpga:
        return std::make_unique<FPGAReg>(hw, row.label, row.address, row.defaultCode);
    case Endpoint::i2c:
        return std::make_unique<I2CReg>(hw, row.label, row.address, row.defaultCode);
    case Endpoint::i2cio:
        return std::make_unique<I2CioReg>(hw, row.label, row.address, row.defaultCode);
    case Endpoint::i2cShared:
        return std::make_unique<I2CRegShared>(hw, row.label, row.address, row.defaultCode,
                                              row.share);
    case Endpoint::none: break;
    }
    // A register row without an endpoint is a fault of the table itself.
    vmu::raise(kSource, 28, "makeEndpoint", VELMORA_ERR_INTERNAL);
}

// Turns the doubles of a row into register codes, dropping any fraction: 15.0 gives 15, 2.9 gives
// 2, -3 gives 0 and 70000 gives 65535. The limiting must come before the cast, as converting an
// out-of-range double to unsigned is undefined. Each input yields one code, so positions, which
// are the choice indices, stay as they were.
std::vector<unsigned> codesOf(const std::vector<double>& list) {
    std::vector<unsigned> codes;
    codes.reserve(list.size());
    for (double v : list) {
        // A code from a file may be anything: negative or NaN becomes 0, a huge one is cut.
        codes.push_back(v >= 0 ? static_cast<unsigned>(std::min(v, 65535.0)) : 0u);
    }
    return codes;
}

// Composite kinds take the register a member holds right now, so their targets must have been
// walked earlier in this build. Ranges are likewise resolved here, once, and a later change to
// compLimits does not move them.
void walkRow(Registers& r, const Row& row) REQUIRES(tableBuildMutex()) {
    Hardware* hw = r.hw;
    switch (row.kind) {
    case Kind::Int:
        r.add(r.*row.intMember,
              std::make_unique<RegisterInt>(hw, static_cast<int>(row.high.resolve()),
                                            makeEndpoint(hw, row), row.format, row.units));
        return;
    case Kind::Double:
        r.add(r.*row.doubleMember,
              std::make_unique<RegisterDouble>(hw, row.low.resolve(), row.high.resolve(),
                                               makeEndpoint(hw, row), row.format, row.units));
        return;
    case Kind::DoubleRev:
        r.add(r.*row.doubleMember,
              std::make_unique<RegisterDoubleRev>(hw, row.low.resolve(), row.high.resolve(),
                                                  makeEndpoint(hw, row), row.format, row.units));
        return;
    case Kind::Field:
        r.add(r.*row.intMember,
              std::make_unique<RegisterField>(hw, r.*row.intTarget, row.defaultCode, row.mask,
                                              row.shift, row.invert));
        return;
    case Kind::Choice:
        r.add(r.*row.intMember, std::make_unique<RegisterChoice>(
                                    hw, r.*row.intTarget, row.defaultCode, codesOf(row.list)));
        return;
    case Kind::ChoiceD:
        r.add(r.*row.intMember, std::make_unique<RegisterChoiceD>(hw, r.*row.doubleTarget,
                                                                  row.defaultCode, row.list));
        return;
    case Kind::ExclusiveEnable: {
        // A null entry is carried over as a null register instead of being skipped, so that each
        // enable keeps its index in the choice.
        std::vector<std::shared_ptr<IRegisterInt>> enables;
        for (IntMember m : row.enables) {
            enables.push_back(m != nullptr ? r.*m : nullptr);
        }
        r.add(r.*row.intMember, std::make_unique<RegisterChoiceExclusiveEnable>(
                                    hw, r.*row.intTarget, row.defaultCode, std::move(enables)));
        return;
    }
    case Kind::DoublePair:
        r.add(r.*row.doubleMember,
              std::make_unique<RegisterDPair>(r.*row.doubleTarget, r.*row.doubleSecond));
        return;
    case Kind::IntPair:
        r.add(r.*row.intMember,
              std::make_unique<RegisterIntPair>(r.*row.intTarget, r.*row.intSecond));
        return;
    case Kind::BesselNest: {
        // Sections a..f in write order: (a b) then ((c d) (e f)); only the outer pair is listed.
        std::unique_ptr<IRegisterDouble> ab =
            std::make_unique<RegisterDPair>(r.bessel_a, r.bessel_b);
        std::unique_ptr<IRegisterDouble> cd =
            std::make_unique<RegisterDPair>(r.bessel_c, r.bessel_d);
        std::unique_ptr<IRegisterDouble> ef =
            std::make_unique<RegisterDPair>(r.bessel_e, r.bessel_f);
        std::unique_ptr<IRegisterDouble> cdef =
            std::make_unique<RegisterDPair>(std::move(cd), std::move(ef));
        r.add(r.bessel, std::make_unique<RegisterDPair>(std::move(ab), std::move(cdef)));
        return;
    }
    case Kind::NullDouble: r.disableRegister(r.*row.doubleMember); return;
    case Kind::NullInt: r.disableIntRegister(r.*row.intMember); return;
    // The code is worked out per device from the frequency and goes to the register bessel holds
    // now, so this row belongs after the one that fills bessel.
    case Kind::BesselDefault: r.bessel->setDefaultRaw(hw->besselFreq2Value(row.khz)); return;
    case Kind::Limit: compLimits.*row.limit = row.limitValue; return;
    case Kind::LimitFile: Registers::loadCompLimits(row.limitFile); return;
    }
}

} // namespace

// The maximum travels in the high bound as a double and walkRow casts it back to int, which loses
// nothing because a double holds every 32-bit int exactly. The label is kept as a pointer, here
// and in the other makers, so it must outlive the row, as a string literal does.
Row intReg(IntMember m, const char16_t* label, Endpoint ep, unsigned address, int def, int max) {
    Row row(Kind::Int);
    row.intMember = m;
    row.label = label;
    row.endpoint = ep;
    row.address = address;
    row.defaultCode = def;
    row.high = static_cast<double>(max);
    return row;
}

namespace {
Row doubleRow(Kind kind, DoubleMember m, const char16_t* label, Endpoint ep, unsigned address,
              int def, Bound low, Bound high, const char* format, const char16_t* units) {
    Row row(kind);
    row.doubleMember = m;
    row.label = label;
    row.endpoint = ep;
    row.address = address;
    row.defaultCode = def;
    row.low = low;
    row.high = high;
    row.format = format;
    row.units = units;
    return row;
}
} // namespace

Row dbl(DoubleMember m, const char16_t* label, Endpoint ep, unsigned address, int def, Bound low,
        Bound high, const char* format, const char16_t* units) {
    return doubleRow(Kind::Double, m, label, ep, address, def, low, high, format, units);
}

Row rev(DoubleMember m, const char16_t* label, Endpoint ep, unsigned address, int def, Bound low,
        Bound high, const char* format, const char16_t* units) {
    return doubleRow(Kind::DoubleRev, m, label, ep, address, def, low, high, format, units);
}

Row sharedDbl(DoubleMember m, const char16_t* label, unsigned address, int def, int share,
              Bound low, Bound high, const char* format, const char16_t* units) {
    Row row = doubleRow(Kind::Double, m, label, Endpoint::i2cShared, address, def, low, high,
                        format, units);
    row.share = share;
    return row;
}

Row field(IntMember m, IntMember parent, int def, int mask, int shift, int invert) {
    Row row(Kind::Field);
    row.intMember = m;
    row.intTarget = parent;
    row.defaultCode = def;
    row.mask = mask;
    row.shift = shift;
    row.invert = invert;
    return row;
}

Row choice(IntMember m, IntMember target, int defaultIndex, std::vector<double> codes) {
    Row row(Kind::Choice);
    row.intMember = m;
    row.intTarget = target;
    row.defaultCode = defaultIndex;
    row.list = std::move(codes);
    return row;
}

Row choiceD(IntMember m, DoubleMember target, int defaultIndex, std::vector<double> values) {
    Row row(Kind::ChoiceD);
    row.intMember = m;
    row.doubleTarget = target;
    row.defaultCode = defaultIndex;
    row.list = std::move(values);
    return row;
}

Row exclusive(IntMember m, IntMember target, int defaultIndex, std::vector<IntMember> enables) {
    Row row(Kind::ExclusiveEnable);
    row.intMember = m;
    row.intTarget = target;
    row.defaultCode = defaultIndex;
    row.enables = std::move(enables);
    return row;
}

Row dpair(DoubleMember m, DoubleMember a, DoubleMember b) {
    Row row(Kind::DoublePair);
    row.doubleMember = m;
    row.doubleTarget = a;
    row.doubleSecond = b;
    return row;
}

Row ipair(IntMember m, IntMember a, IntMember b) {
    Row row(Kind::IntPair);
    row.intMember = m;
    row.intTarget = a;
    row.intSecond = b;
    return row;
}

Row besselNest() { return Row(Kind::BesselNest); }

Row toNull(DoubleMember m) {
    Row row(Kind::NullDouble);
    row.doubleMember = m;
    return row;
}

Row toNull(IntMember m) {
    Row row(Kind::NullInt);
    row.intMember = m;
    return row;
}

Row besselDefault(double khz) {
    Row row(Kind::BesselDefault);
    row.khz = khz;
    return row;
}

Row setLimit(double CompLimits::*field, double value) {
    Row row(Kind::Limit);
    row.limit = field;
    row.limitValue = value;
    return row;
}

Row readLimits(const char* baseName) {
    Row row(Kind::LimitFile);
    row.limitFile = baseName;
    return row;
}

void walk(Registers& r, std::span<const Row> rows) {
    for (const Row& row : rows) {
        walkRow(r, row);
    }
}

// Indices past the table survive when resize is false: four rows written over seven entries change
// 0 to 3 and leave 4 to 6, while with resize the vectors shrink to four. The two vectors are
// checked separately, since one may be shorter than the other, and both must reach rows.size()
// before the loop indexes them.
void setGainTable(Hardware& hw, std::span<const GainRow> rows, bool resize) {
    // Written in place, a vector shorter than the table still gets every row.
    if (resize || hw.labels.gainLabels.size() < rows.size()) {
        hw.labels.gainLabels.resize(rows.size());
    }
    if (resize || hw.feedbackResistances.size() < rows.size()) {
        hw.feedbackResistances.resize(rows.size(), 0.0);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        hw.labels.gainLabels[i] = rows[i].label;
        hw.feedbackResistances[i] = rows[i].ohms;
    }
}

} // namespace tables

// ---- The dispatcher ---------------------------------------------------------------------------

// Kept for the process's life, as every lock a thread of the library may take while the
// process's exit runs the static destructors.
vmu::Mutex& tableBuildMutex() {
    static vmu::Mutex& mutex = *new vmu::Mutex;
    return mutex;
}

// The lock spans the whole build, because compLimits is shared by the builds of all devices and
// another build in between would change the ranges of this one. The old table goes first, then
// resetToNull gives members an absent register, and only then may a builder run, since
// besselDefault rows and the connections at the end dereference members without a check.
void Registers::build() {
    const vmu::LockGuard lock(tableBuildMutex());
    // A rebuild replaces the previous table whole: its registers (and the connections their
    // signals carry) are released here, so neither memory nor the defaults written by
    // applyDefaults grow with each rebuild, and no member reaches a register of an earlier
    // table. The members that only some tables fill are emptied as they were before the
    // first build.
    objects.clear();
    hw_mode.clear();
#define VELMORA_KEEP(name)
#define VELMORA_EMPTY(name) name.reset();
    // The macro list sorts members into three groups; the first two are passed over here and only
    // the third is reset to empty pointers.
    VELMORA_REGISTERS_MEMBERS(VELMORA_KEEP, VELMORA_KEEP, VELMORA_EMPTY)
#undef VELMORA_KEEP
#undef VELMORA_EMPTY
    resetToNull();
    switch (hw->identity.model) {
    case VELMORA_HW_MODEL_ORVANE: buildOrvane(); break;
    case VELMORA_HW_MODEL_ORVANE_PLUS: buildOrvanePlus(); break;
    case VELMORA_HW_MODEL_SKIV: buildSkiv(); break;
    case VELMORA_HW_MODEL_DELVAR: buildDelvar(); break;
    case VELMORA_HW_MODEL_NIMBRA: buildNimbra(); break;
    case VELMORA_HW_MODEL_CASTRA: buildCastra(); break;
    case VELMORA_HW_MODEL_KELVO: buildKelvo(); break;
    case VELMORA_HW_MODEL_LORIMEL: buildLorimel(); break;
    case VELMORA_HW_MODEL_KOVO: buildKovo(); break;
    case VELMORA_HW_MODEL_AUTO_DETECT:
    case VELMORA_HW_MODEL_TAVIK: break; // no table: every member keeps its absent register
    }
    // An unknown model code falls through the switch the same way: absent registers only.
    for (auto* member : {&leak, &leak_fine, &jp, &jp_fine}) {
        (*member)->getSignal().connect([this](int channel) { notifyChannelOffsets(channel); });
    }
    // Like the loop above, this comes after the builder, because the builder puts new registers
    // into the members and a connection made earlier would stay on the replaced ones. It runs for
    // models without a table too, so source must be non-null by then.
    source->getSignal().connect([this](int channel) { notifyChannelOffsets(channel); });
}

} // namespace OrvanecAPI
