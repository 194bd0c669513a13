// The dispatcher: models without a table, the channel-offset listener, and rebuilds for a new
// user configuration that neither grow the table nor the traffic of applyDefaults.
#include "table_fixture.h"
#include "table_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace velmora_test {
namespace {

using namespace OrvanecAPI;

using BuildTest = TableFixture;

TEST_F(BuildTest, ModelsWithoutATableKeepOnlyAbsentRegisters) {
    for (int model : {int{VELMORA_HW_MODEL_TAVIK}, int{VELMORA_HW_MODEL_AUTO_DETECT}, 11, -1}) {
        SCOPED_TRACE(model);
        auto hw = device(model, 0);
        Registers& r = hw->registers;
        r.build();
        EXPECT_TRUE(r.objects.empty());
        int absent = 0;
        int empty = 0;
        for (const auto& [name, ref] : memberTable()) {
            IRegister* held = ref.get(r);
            if (ref.kind == 'U') {
                empty += held == nullptr ? 1 : 0;
            } else {
                absent += (held == r.null_double.get() || held == r.null_int.get()) ? 1 : 0;
            }
        }
        EXPECT_EQ(absent, 82);
        EXPECT_EQ(empty, 11);
        r.applyDefaults();
        EXPECT_TRUE(hw->writes.empty());
        // leak, leak_fine, jp and jp_fine share the absent double register, source the
        // absent integer register: one listener per member.
        EXPECT_EQ(r.null_double->getSignal().num_slots(), 4u);
        EXPECT_EQ(r.null_int->getSignal().num_slots(), 1u);
        r.null_double->setValue(2, 1.0);
        EXPECT_EQ(hw->offsetCalls, (std::vector<int>{2, 2, 2, 2}));
        EXPECT_TRUE(hw->writes.empty());
    }
}

// The offset correction follows every write of the registers that enter it, once per write.
TEST_F(BuildTest, OffsetListenerFollowsSourceLeakAndPipetteOffset) {
    auto hw = opened(VELMORA_HW_MODEL_ORVANE, 0);
    Registers& r = hw->registers;
    r.source->setValue(2, 1);
    EXPECT_EQ(hw->offsetCalls, (std::vector<int>{2}));
    hw->offsetCalls.clear();
    r.source->setValue(kAll, 0);
    EXPECT_EQ(hw->offsetCalls, (std::vector<int>{kAll}));
    hw->offsetCalls.clear();
    r.leak->setValue(1, 10.0);
    r.jp->setValue(3, 5.0);
    EXPECT_EQ(hw->offsetCalls, (std::vector<int>{1, 3}));
    // leak_fine and jp_fine are absent on this model: their shared stand-in carries both.
    EXPECT_EQ(r.null_double->getSignal().num_slots(), 2u);
}

// Builds of two devices on two threads each see only their own limit writes: the builds take
// turns, so neither table takes a range from the other's limits.
TEST_F(BuildTest, ConcurrentBuildsKeepTheirOwnLimits) {
    auto kelvo = device(VELMORA_HW_MODEL_KELVO, 129);
    auto plus = device(VELMORA_HW_MODEL_ORVANE_PLUS, 128);
    int kelvoWrong = 0;
    int plusWrong = 0;
    std::thread other([&] {
        for (int i = 0; i < 40; ++i) {
            kelvo->registers.build();
            kelvoWrong += kelvo->registers.cslow_a->getMax() != 440 ? 1 : 0;
        }
    });
    for (int i = 0; i < 40; ++i) {
        plus->registers.build();
        plusWrong += plus->registers.cslow_a->getMax() != 200 ? 1 : 0;
    }
    other.join();
    EXPECT_EQ(kelvoWrong, 0);
    EXPECT_EQ(plusWrong, 0);
}

// A device whose filter conversion fails part-way through its table.
class FailingConversionHardware : public TestDevice {
public:
    using TestDevice::TestDevice;
    int besselFreq2Value(double khz) override {
        if (fail) {
            throw VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        return TestDevice::besselFreq2Value(khz);
    }
    bool fail = true;
};

TEST_F(BuildTest, FailureInABuilderPassesThroughAndReleasesTheBuild) {
    FailingConversionHardware hw({.channels = 4, .model = VELMORA_HW_MODEL_ORVANE});
    hw.labels.gainLabels.assign(4, u"");
    hw.feedbackResistances.assign(4, 0.0);
    EXPECT_THROW(hw.registers.build(), VELMORA_ERRNUM);
    // The entries built before the failure stay; nothing was sent.
    EXPECT_EQ(hw.registers.objects.size(), 30u);
    EXPECT_TRUE(hw.writes.empty());
    // The next build, of this device or another, is not blocked.
    hw.fail = false;
    hw.registers.build();
    EXPECT_EQ(hw.registers.objects.size(), 30u);
    auto other = device(VELMORA_HW_MODEL_DELVAR, 0);
    other->registers.build();
    EXPECT_EQ(other->registers.objects.size(), 17u);
}

struct RebuildCase {
    int model;
    int version;
    int firstConfig;
    int secondConfig;
};

class RebuildTest : public TableFixture, public ::testing::WithParamInterface<RebuildCase> {};

// What a device of this configuration gets when it is opened fresh.
struct Snapshot {
    std::vector<Write> defaults;
    std::vector<std::u16string> labels;
    std::vector<double> resistances;
    std::size_t objects = 0;
};

Snapshot snapshotOf(TestDevice& hw) {
    hw.writes.clear();
    hw.registers.applyDefaults();
    return {hw.writes, hw.labels.gainLabels, hw.feedbackResistances, hw.registers.objects.size()};
}

// A rebuild for another user configuration leaves exactly the table a fresh device of that
// configuration has; alternating many times neither grows the register list, the write
// traffic of the defaults nor the listeners, and releases every register of earlier tables.
TEST_P(RebuildTest, RebuildLeavesOnlyTheNewTable) {
    const RebuildCase p = GetParam();
    Snapshot fresh[2];
    for (int k = 0; k < 2; ++k) {
        auto f = device(p.model, p.version, k == 0 ? p.firstConfig : p.secondConfig);
        f->registers.build();
        fresh[k] = snapshotOf(*f);
        resetLimits();
    }
    ASSERT_FALSE(fresh[0].defaults == fresh[1].defaults) << "the configurations look alike";

    auto hw = device(p.model, p.version, p.firstConfig);
    hw->registers.build();
    std::vector<std::weak_ptr<IRegister>> firstTable(hw->registers.objects.begin(),
                                                     hw->registers.objects.end());
    std::weak_ptr<IRegisterDouble> firstLeak = hw->registers.leak;
    for (int round = 0; round < 40; ++round) {
        const int k = round % 2 == 0 ? 1 : 0;
        hw->identity.propsUserConfig = k == 0 ? p.firstConfig : p.secondConfig;
        // The back end gives the gain table four empty entries before every build.
        hw->labels.gainLabels.assign(4, u"");
        hw->feedbackResistances.assign(4, 0.0);
        resetLimits();
        hw->registers.build();
        const Snapshot now = snapshotOf(*hw);
        ASSERT_EQ(now.objects, fresh[k].objects) << "round " << round;
        ASSERT_EQ(now.defaults, fresh[k].defaults) << "round " << round;
        ASSERT_EQ(now.labels, fresh[k].labels) << "round " << round;
        ASSERT_EQ(now.resistances, fresh[k].resistances) << "round " << round;
        ASSERT_EQ(hw->registers.leak->getSignal().num_slots(),
                  hw->registers.leak == hw->registers.null_double ? 2u : 1u);
        ASSERT_EQ(hw->registers.source->getSignal().num_slots(), 1u);
        // Members only some tables fill hold nothing unless this table filled them.
        for (const auto& [name, ref] : memberTable()) {
            IRegister* held = ref.get(hw->registers);
            if (ref.kind == 'U' && held != nullptr) {
                const auto& objs = hw->registers.objects;
                ASSERT_TRUE(std::any_of(objs.begin(), objs.end(),
                                        [&](const auto& o) { return o.get() == held; }))
                    << name << " holds a register of an earlier table, round " << round;
            }
        }
    }
    for (std::size_t k = 0; k < firstTable.size(); ++k) {
        EXPECT_TRUE(firstTable[k].expired()) << "entry " << k << " of the first table lives on";
    }
    EXPECT_TRUE(firstLeak.expired());
}

std::string rebuildName(const ::testing::TestParamInfo<RebuildCase>& p) {
    return "model" + std::to_string(p.param.model) + "_v" + std::to_string(p.param.version) +
           "_uc" + std::to_string(p.param.firstConfig) + "to" +
           std::to_string(p.param.secondConfig);
}

INSTANTIATE_TEST_SUITE_P(UserConfigurations, RebuildTest,
                         ::testing::Values(RebuildCase{VELMORA_HW_MODEL_CASTRA, 2, 1, 0},
                                           RebuildCase{VELMORA_HW_MODEL_ORVANE_PLUS, 140, 0, 2},
                                           RebuildCase{VELMORA_HW_MODEL_ORVANE_PLUS, 144, 1, 3},
                                           RebuildCase{VELMORA_HW_MODEL_ORVANE_PLUS, 145, 0, 1},
                                           RebuildCase{VELMORA_HW_MODEL_KOVO, 9, 10, 4},
                                           RebuildCase{VELMORA_HW_MODEL_KOVO, 8, 11, 5}),
                         rebuildName);

} // namespace
} // namespace velmora_test
