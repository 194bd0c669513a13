// Holding levels and stimulus DAC words on simulated modules of every model: the DAC words and
// the hold code each slot receives, the level the device reports back, refused levels, and
// hold loads from two threads at once.
#include "fpga_stimulus_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace OrvanecAPI;
using fpga_stimulus_test::ModelCase;
using fpga_stimulus_test::TestDevice;
using fpga_stimulus_test::thrown;

int transfers(const TestDevice& d) {
    int n = 0;
    for (const fpsim_call& c : d.calls()) {
        n += c.kind == FPSIM_CALL_UPDATE_WIRE_OUTS ? 0 : 1;
    }
    return n;
}

// Each level is held at the DAC code nearest it on either side of zero, and the device reports
// what that code stands for by the model's conversion: the level asked for where it lies on the
// DAC's grid (0.1 V, the ends of the range), the nearest step where it does not.
TEST(HoldingLevel, EachSlotReceivesItsCodeAndMidScaleAndTheDeviceReportsTheHeldLevel) {
    struct Case {
        int model;
        int stimulus;
        double value;
        int slot;
        int code;
        int midScale;
        double held;
    };
    const std::vector<Case> cases = {
        {VELMORA_HW_MODEL_ORVANE, 0, 0.01006, 0, 2128, 0x800, 0.01},
        {VELMORA_HW_MODEL_ORVANE_PLUS, 0, 0.01006, 0, 1968, 0x800, 0.01},
        {VELMORA_HW_MODEL_SKIV, 0, 0.01012, 7, 492, 0x200, 0.01},
        {VELMORA_HW_MODEL_DELVAR, 15, -0.0303, 15, 573, 0x200, -0.0305},
        {VELMORA_HW_MODEL_NIMBRA, 1, 0.1, 1, 312, 0x200, 0.1},
        {VELMORA_HW_MODEL_CASTRA, 0, -0.2555, 7, 1023, 0x200, -0.2555},
        {VELMORA_HW_MODEL_KELVO, 0, 0.256, 7, 0, 0x200, 0.256},
        {VELMORA_HW_MODEL_LORIMEL, 1, -4.094, 1, 1, 0x800, -4.094},
        // The top of the range is the DAC's top code.
        {VELMORA_HW_MODEL_LORIMEL, 0, 4.094, 0, 0xFFF, 0x800, 4.094},
    };
    for (const Case& c : cases) {
        const ModelCase& m = fpga_stimulus_test::modelCase(c.model);
        SCOPED_TRACE(m.name);
        TestDevice d(m);
        d.hw->setStimulusHold(c.value, c.stimulus);
        d.flush();

        EXPECT_EQ(d.dacWord(2 * c.slot), c.code);
        EXPECT_EQ(d.dacWord(2 * c.slot + 1), c.midScale);
        EXPECT_EQ(d.hold(c.slot), c.code);
        EXPECT_NEAR(d.hw->getStimulusHold(c.stimulus), c.held, 1e-12);
        // Other stimuli keep their level.
        for (int s = 0; s < d.hw->hwProps.nstimuli; ++s) {
            if (s != c.stimulus) {
                EXPECT_EQ(d.hw->getStimulusHold(s), 0.0) << "stimulus " << s;
            }
        }
        EXPECT_TRUE(d.violations().empty());
    }
}

TEST(HoldingLevel, RefusedLevelOrIndexChangesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int model;
        int stimulus;
        double value;
        VELMORA_ERRNUM code;
    };
    const std::vector<Case> cases = {
        {"index beyond the stimuli", VELMORA_HW_MODEL_NIMBRA, 2, 0.0, VELMORA_ERR_INVALID_STIMULUS},
        {"negative index", VELMORA_HW_MODEL_SKIV, -1, 0.0, VELMORA_ERR_INVALID_STIMULUS},
        {"level beyond ten bits", VELMORA_HW_MODEL_SKIV, 0, 1.0,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"level beyond twelve bits", VELMORA_HW_MODEL_LORIMEL, 0, 5.0,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"one step beyond the range's top code", VELMORA_HW_MODEL_LORIMEL, 0, 4.096,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"negative code", VELMORA_HW_MODEL_ORVANE, 0, -0.3, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"not a number", VELMORA_HW_MODEL_CASTRA, 0, nan, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice d(fpga_stimulus_test::modelCase(c.model));
        const fpga_stimulus_test::Thrown t =
            thrown([&] { d.hw->setStimulusHold(c.value, c.stimulus); });
        EXPECT_EQ(t.code, c.code);
        EXPECT_TRUE(t.locatedIn("setStimulusHold")) << t.trace;
        {
            const vmu::LockGuard lock(d.hw->stimulusHoldsMutex);
            for (const double held : d.hw->stimulusHolds) {
                EXPECT_EQ(held, 0.0);
            }
        }
        d.flush();
        EXPECT_EQ(transfers(d), 0);
    }
}

TEST(HoldingLevel, ReadingOutsideTheStimuliIsRefused) {
    TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_LORIMEL));
    for (const int stimulus : {-1, 2}) {
        const fpga_stimulus_test::Thrown t = thrown([&] { d.hw->getStimulusHold(stimulus); });
        EXPECT_EQ(t.code, VELMORA_ERR_INVALID_STIMULUS) << stimulus;
        EXPECT_TRUE(t.locatedIn("getStimulusHold")) << t.trace;
    }
}

// Two threads load the holds of two stimuli over and over. Replaying the module's call log
// (wire-ins latch on update, the hold trigger loads the latched code) shows which code each
// hold trigger loaded: never the other stimulus's.
TEST(HoldingLevel, HoldLoadsFromTwoThreadsNeverCrossOver) {
    TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_DELVAR));
    constexpr int kRounds = 600;
    struct Load {
        int stimulus;
        double value;
        int code;
    };
    const Load loads[2] = {{3, 0.05, 412}, {9, -0.05, 612}};
    std::vector<std::thread> threads;
    for (const Load& l : loads) {
        threads.emplace_back([&d, l] {
            for (int i = 0; i < kRounds; ++i) {
                d.hw->setStimulusHold(l.value, l.stimulus);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    d.flush();

    unsigned pending = 0;
    unsigned latched = 0;
    int triggers = 0;
    for (const fpsim_call& c : d.calls()) {
        if (c.kind == FPSIM_CALL_SET_WIRE_IN && c.ep == 0x16) {
            pending = (pending & ~c.mask) | (c.value & c.mask);
        } else if (c.kind == FPSIM_CALL_UPDATE_WIRE_INS) {
            latched = pending;
        } else if (c.kind == FPSIM_CALL_TRIGGER_IN && c.ep == 0x44) {
            ++triggers;
            const Load& l = static_cast<int>(c.value) == loads[0].stimulus ? loads[0] : loads[1];
            ASSERT_EQ(static_cast<int>(c.value), l.stimulus);
            ASSERT_EQ(latched, static_cast<unsigned>(l.code)) << "hold trigger " << triggers;
        }
    }
    EXPECT_EQ(triggers, 2 * kRounds);
    EXPECT_EQ(d.hold(3), 412);
    EXPECT_EQ(d.hold(9), 612);
}

TEST(StimulusDac, WordCarriesIndexAndCodeInTheModelsFields) {
    struct Case {
        int model;
        int dac;
        int code;
        int stored; // the code as the field carries it
    };
    const std::vector<Case> cases = {
        {VELMORA_HW_MODEL_ORVANE, 1, 0xFFF, 0xFFF},   {VELMORA_HW_MODEL_ORVANE_PLUS, 0, 1234, 1234},
        {VELMORA_HW_MODEL_LORIMEL, 3, 0x1234, 0x234}, {VELMORA_HW_MODEL_DELVAR, 63, 0x3FF, 0x3FF},
        {VELMORA_HW_MODEL_DELVAR, 5, 0x7FF, 0x3FF},   {VELMORA_HW_MODEL_NIMBRA, 3, 700, 700},
        {VELMORA_HW_MODEL_CASTRA, 40, 1, 1},
    };
    for (const Case& c : cases) {
        const ModelCase& m = fpga_stimulus_test::modelCase(c.model);
        SCOPED_TRACE(m.name + std::string(" DAC ") + std::to_string(c.dac));
        TestDevice d(m);
        d.hw->setDACValue(c.dac, c.code);
        d.flush();
        EXPECT_EQ(d.dacWord(c.dac), c.stored);
        EXPECT_TRUE(d.violations().empty());
    }
}

} // namespace
