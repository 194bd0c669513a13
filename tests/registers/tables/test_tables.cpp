// Every model, variant and user configuration: the built table matches the expected rows
// (class, label, endpoint, address, default, range, resolution, format, units), every member
// holds the register its last row says (or the absent register), the gain table is the
// documented one, and applyDefaults sends the defaults in row order.
#include "table_harness.h"

#include "device/hardware.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace velmora_test {
namespace {

using namespace OrvanecAPI;

// Runs each expected case by index: builds that model, variant and user configuration, then holds
// the result against the case's rows. Both tests step through regs.objects in parallel with the
// rows marked as entries, so the build order is itself under test. The first test records which
// register each row became, and the member check relies on that record. Writes collect in the
// device's log, which is cleared before each step whose writes are compared.
constexpr int kChannels = 4;

// A device of a model and variant, opened as the back ends do it: four empty gain entries.
struct Device {
    Device(int model, int version, int userConfig)
        : hw({.channels = kChannels, .model = static_cast<VELMORA_HW_MODEL>(model)}) {
        // build() is left to the tests, so the identity it selects by is already in place when it
        // runs.
        hw.identity.hwVersion = version;
        hw.identity.propsUserConfig = userConfig;
        hw.labels.gainLabels.assign(4, u"");
        hw.feedbackResistances.assign(4, 0.0);
    }
    TestDevice hw;
};

// The tests build in an empty folder so that no gain, limit or boost file is read, and from
// the initial compensation limits, which every build may change.
class TablesTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        saved = std::filesystem::current_path();
        // The process id keeps test processes running side by side out of each other's folder.
        dir = std::filesystem::temp_directory_path() /
              ("velmora_tables_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        resetLimits();
    }
    void TearDown() override {
        // Leaves the folder before deleting it, so the process does not stay in a directory that
        // no longer exists.
        std::filesystem::current_path(saved);
        std::filesystem::remove_all(dir);
        // compLimits outlives the test, so whatever the build changed is undone here too.
        resetLimits();
    }
    // The initial compensation limits again, under the build lock that guards them.
    static void resetLimits() {
        const vmu::LockGuard lock(tableBuildMutex());
        compLimits = CompLimits{};
    }
    const ExpCase& expected() const { return caseAt(GetParam()); }

    std::filesystem::path saved, dir;
};

// Decides by the endpoint's class, with I2C as the fallback. A null or unknown endpoint would also
// count as I2C, so callers check for null first.
Bus busOf(HWReg* ep) {
    if (dynamic_cast<FPGAReg*>(ep) != nullptr) {
        return Bus::fpga;
    }
    if (dynamic_cast<I2CioReg*>(ep) != nullptr) {
        return Bus::i2cio;
    }
    return Bus::i2c;
}

// One plain register against its row.
void checkPlain(IRegister* reg, const ExpRow& r) {
    SCOPED_TRACE("row " + r.member + " '" + r.label + "'");
    HWReg* ep = reg->getHWReg();
    // A fatal check in a helper ends only the helper, so the remaining rows are still compared.
    ASSERT_NE(ep, nullptr);
    EXPECT_FALSE(ep->isNop());
    EXPECT_EQ(ep->label, u16(r.label));
    EXPECT_EQ(busOf(ep), r.bus);
    EXPECT_EQ(static_cast<int>(ep->address), r.address);
    EXPECT_EQ(ep->defaultCode, r.def);
    auto* shared = dynamic_cast<I2CRegShared*>(ep);
    // A share of 0 in a row stands for an endpoint that is not shared.
    EXPECT_EQ(shared != nullptr ? shared->share : 0, r.share);
    if (r.kind == "I") {
        auto* ri = dynamic_cast<RegisterInt*>(reg);
        ASSERT_NE(ri, nullptr) << "not a RegisterInt";
        EXPECT_EQ(ri->getMin(), 0);
        EXPECT_EQ(ri->getMax(), static_cast<int>(r.hi));
        // Integer division: a top of 255 gives a step of 1, and a top of 1 gives 0.
        EXPECT_EQ(ri->getLsb(), static_cast<int>(r.hi) / 255);
        EXPECT_EQ(ri->getFormat(), r.format);
        EXPECT_EQ(ri->getUnits(), u16(r.units));
        return;
    }
    auto* rd = dynamic_cast<RegisterDouble*>(reg);
    ASSERT_NE(rd, nullptr) << "not a double register";
    // Reversed registers also pass the cast above, so this compares both ways: a reversed register
    // in a plain row fails as well.
    EXPECT_EQ(dynamic_cast<RegisterDoubleRev*>(reg) != nullptr, r.kind == "R");
    EXPECT_NEAR(rd->getMin(), r.lo, 1e-6);
    EXPECT_NEAR(rd->getMax(), r.hi, 1e-6);
    // 256 codes have 255 steps between them, so a range of -127 to 128 steps by 1.
    EXPECT_NEAR(rd->getLsb(), (r.hi - r.lo) / 255, 1e-9);
    EXPECT_EQ(rd->getFormat(), r.format);
    EXPECT_EQ(rd->getUnits(), u16(r.units));
}

void checkComposite(IRegister* reg, const ExpRow& r) {
    SCOPED_TRACE("row " + r.member + " (" + r.kind + ")");
    // Starts as false, so a row kind that matches no branch fails instead of passing unnoticed.
    // Only the class is judged here; codes are checked through the writes.
    bool right = false;
    if (r.kind == "choice") {
        right = dynamic_cast<RegisterChoice*>(reg) != nullptr;
    } else if (r.kind == "choiceD") {
        right = dynamic_cast<RegisterChoiceD*>(reg) != nullptr;
    } else if (r.kind == "field") {
        right = dynamic_cast<RegisterField*>(reg) != nullptr;
    } else if (r.kind == "excl") {
        right = dynamic_cast<RegisterChoiceExclusiveEnable*>(reg) != nullptr;
    } else if (r.kind == "dpair" || r.kind == "nest" || r.kind == "dpairnew") {
        right = dynamic_cast<RegisterDPair*>(reg) != nullptr;
    } else if (r.kind == "ipair") {
        // A RegisterPair would pass the first cast too, so it is ruled out to keep the two kinds
        // apart.
        right = dynamic_cast<RegisterIntPair*>(reg) != nullptr &&
                dynamic_cast<RegisterPair*>(reg) == nullptr;
    } else if (r.kind == "pairnew") {
        right = dynamic_cast<RegisterPair*>(reg) != nullptr;
    }
    EXPECT_TRUE(right) << "wrong class";
}

TEST_P(TablesTest, BuildsTheDocumentedTable) {
    const ExpCase& c = expected();
    Device dev(c.model, c.version, c.userConfig);
    Registers& regs = dev.hw.registers;
    regs.build();

    // Entries, in build order.
    std::vector<int> entryRows;
    for (std::size_t k = 0; k < c.rows.size(); ++k) {
        if (c.rows[k].entry) {
            entryRows.push_back(static_cast<int>(k));
        }
    }
    // Fatal, because the loop below indexes objects by entry number. The list of labels is put
    // together only on failure, with ? for registers that have no single endpoint.
    ASSERT_EQ(regs.objects.size(), entryRows.size()) << [&] {
        std::string list;
        for (const auto& o : regs.objects) {
            HWReg* ep = o->getHWReg();
            list += (ep != nullptr ? vmu::narrow(ep->label) : std::string("?")) + ", ";
        }
        return list;
    }();
    std::map<int, IRegister*> built; // row -> register
    for (std::size_t e = 0; e < entryRows.size(); ++e) {
        const ExpRow& r = c.rows[static_cast<std::size_t>(entryRows[e])];
        IRegister* reg = regs.objects[e].get();
        built[entryRows[e]] = reg;
        if (r.kind == "I" || r.kind == "D" || r.kind == "R") {
            checkPlain(reg, r);
        } else {
            checkComposite(reg, r);
        }
    }

    // Members: the register of their last row, or absent.
    for (const auto& [name, ref] : memberTable()) {
        SCOPED_TRACE("member " + name);
        const auto it = c.members.find(name);
        IRegister* held = ref.get(regs);
        if (it != c.members.end() && it->second >= 0) {
            // at() throws if the member's row is not an entry, instead of adding an empty one.
            EXPECT_EQ(held, built.at(it->second));
        } else if (ref.kind == 'D') {
            EXPECT_EQ(held, regs.null_double.get());
        } else if (ref.kind == 'I') {
            EXPECT_EQ(held, regs.null_int.get());
        } else {
            EXPECT_EQ(held, nullptr);
        }
    }

    if (c.hasGains) {
        // Sizes are fatal because the loop indexes both vectors by the expected count.
        ASSERT_EQ(dev.hw.labels.gainLabels.size(), c.gains.size());
        ASSERT_EQ(dev.hw.feedbackResistances.size(), c.gains.size());
        for (std::size_t g = 0; g < c.gains.size(); ++g) {
            EXPECT_EQ(dev.hw.labels.gainLabels[g], c.gains[g].first) << "gain " << g;
            EXPECT_DOUBLE_EQ(dev.hw.feedbackResistances[g], c.gains[g].second) << "gain " << g;
        }
    }
    if (c.hasSources) {
        EXPECT_EQ(dev.hw.labels.sourceLabels, c.sources);
    }

    // The defaults, in row order, as the rows alone predict them.
    dev.hw.writes.clear();
    regs.applyDefaults();
    const std::vector<Write> expected = predictDefaults(c, kChannels);
    EXPECT_EQ(dev.hw.writes.size(), expected.size());
    // Starts where the expected list ends, so it runs only if there are too many writes. Together
    // with the loop below, it reports each difference instead of stopping at the first.
    for (std::size_t w = expected.size(); w < dev.hw.writes.size(); ++w) {
        ADD_FAILURE() << "extra write " << w << " " << dev.hw.writes[w];
    }
    for (std::size_t w = 0; w < expected.size(); ++w) {
        if (w >= dev.hw.writes.size()) {
            ADD_FAILURE() << "missing write " << w << " " << expected[w];
            continue;
        }
        EXPECT_EQ(dev.hw.writes[w], expected[w]) << "write " << w;
    }
}

// Every choice maps each index to its documented code (through its target's value), and
// out-of-list indexes are refused.
TEST_P(TablesTest, ChoicesWriteTheirCodes) {
    const ExpCase& c = expected();
    Device dev(c.model, c.version, c.userConfig);
    Registers& regs = dev.hw.registers;
    regs.build();
    std::size_t e = 0;
    for (const ExpRow& r : c.rows) {
        if (!r.entry) {
            continue;
        }
        // The counter moves for every entry row, before the kind is looked at; otherwise objects
        // and rows would fall out of step at the first entry that is no choice.
        IRegister* reg = regs.objects[e++].get();
        // A negative first part means the choice has no target row to check against.
        if ((r.kind != "choice" && r.kind != "choiceD") || r.parts.at(0) < 0) {
            continue;
        }
        SCOPED_TRACE("choice " + r.member);
        auto* choice = dynamic_cast<IRegisterInt*>(reg);
        ASSERT_NE(choice, nullptr);
        const ExpRow& target = c.rows[static_cast<std::size_t>(r.parts[0])];
        for (std::size_t i = 0; i < r.list.size(); ++i) {
            dev.hw.writes.clear();
            choice->setValue(1, static_cast<int>(i));
            ASSERT_FALSE(dev.hw.writes.empty());
            // Only the last write is judged, so a choice may cause others before it.
            const Write& w = dev.hw.writes.back();
            EXPECT_EQ(w.channel, 1);
            if (target.kind == "field") {
                const int mask = static_cast<int>(target.list[0]);
                const int shift = static_cast<int>(target.list[1]);
                // The mask applies after the shift, so neighbouring bits drop out: code 36 with
                // shift 5 and mask 1 gives 1.
                EXPECT_EQ((w.code >> shift) & mask, static_cast<int>(r.list[i]));
            } else if (target.kind == "I") {
                // Multiplying first keeps precision in integer arithmetic: value 1 with a top of 1
                // gives 255, and with a top of 2 gives 127.
                EXPECT_EQ(w.code, static_cast<int>(r.list[i]) * 255 / static_cast<int>(target.hi));
            } else {
                EXPECT_EQ(w.code, static_cast<int>(r.list[i])); // 0..255 double targets
            }
        }
        // The list size is the first index past the end, so this tests the exact boundary.
        EXPECT_THROW(choice->setValue(1, static_cast<int>(r.list.size())), VELMORA_ERRNUM);
    }
}

std::vector<std::size_t> caseIndexes() {
    // The parameter is just an index, so caseNames and caseAt must keep the same order, or a test
    // would run under another case's name.
    std::vector<std::size_t> indexes(caseNames().size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        indexes[i] = i;
    }
    return indexes;
}

std::string caseName(const ::testing::TestParamInfo<std::size_t>& info) {
    return caseNames().at(info.param);
}

// GoogleTest needs the names from caseName to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(AllModels, TablesTest, ::testing::ValuesIn(caseIndexes()), caseName);

} // namespace
} // namespace velmora_test
