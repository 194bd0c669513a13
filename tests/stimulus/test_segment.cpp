// Segment conversions per model family: volts to DAC codes and back, seconds to ticks, ramps,
// deltas, read-back into public records and the segment's own limits.
#include "stimulus_device.h"

#include "stimulus/stimulus_segment.h"

#include <limits>

using namespace velmora_test;
using OrvanecAPI::StimulusSegment;

namespace {

struct CodeCase {
    const StimulusLimits* model;
    double volts;     // in LSBs of the model, or absolute for the range ends
    bool absolute;    // volts is in volts
    int code;         // expected DAC code
    double back_lsbs; // value_at(0) in LSBs
};

TEST(SegmentValue, CodesAndVoltsByFamily) {
    const double max = 1e9; // marks the range ends below
    const CodeCase cases[] = {
        // The nearest step on both signs (halves toward zero).
        // Zero code 512, inverting (Skiv, Delvar, Nimbra, Castra, Kelvo).
        {&kSkiv, 0, false, 512, 0},
        {&kSkiv, 1, false, 511, 1},
        {&kSkiv, -1, false, 513, -1},
        {&kSkiv, 3, false, 509, 3},
        {&kSkiv, -1.7, false, 514, -2},
        {&kSkiv, max, true, 0, 512}, // 0.256 V: 512 steps
        {&kSkiv, -max, true, 1023, -511},
        {&kKelvo, -1, false, 513, -1},
        // Zero code 2048, inverting (Orvane Plus with a voltage command, Kovo).
        {&kOrvanePlus, 0, false, 2048, 0},
        {&kOrvanePlus, 1, false, 2047, 1},
        {&kOrvanePlus, 3, false, 2045, 3},
        {&kOrvanePlus, -1, false, 2049, -1},
        {&kOrvanePlus, max, true, 0, 2048},
        {&kOrvanePlus, -max, true, 4095, -2047},
        {&kKovo, 1, false, 2047, 1},
        {&kKovo, 3, false, 2045, 3},
        {&kKovo, max, true, 0, 2048},
        {&kKovo, -max, true, 4095, -2047},
        // Zero code 2048, plain (Orvane, Orvane Plus in current clamp, Lorimel).
        {&kOrvane, 0, false, 2048, 0},
        {&kOrvane, 1, false, 2049, 1},
        {&kOrvane, -1, false, 2047, -1},
        {&kOrvane, -1.7, false, 2046, -2},
        {&kOrvane, 3, false, 2051, 3},
        {&kOrvane, max, true, 4095, 2047},
        {&kOrvane, -max, true, 0, -2048}, // -0.256 V: -2048 steps
        {&kOrvanePlusIClamp, 1, false, 2049, 1},
        {&kOrvanePlusIClamp, max, true, 4095, 2047},
        {&kOrvanePlusIClamp, -max, true, 1, -2047},
        {&kLorimel, 1, false, 2049, 1},
        {&kLorimel, max, true, 4095, 2047}, // 4.094 V: the DAC's top code
        {&kLorimel, -max, true, 1, -2047},
    };
    for (const CodeCase& c : cases) {
        StimulusDevice hw(*c.model);
        double volts = c.volts * hw.lsb();
        if (c.absolute) {
            volts = c.volts > 0 ? c.model->value_max : c.model->value_min;
        }
        const StimulusSegment s(&hw, 1, volts, 0.1, 0, 0);
        SCOPED_TRACE(std::string(c.model->name) + " " + std::to_string(volts));
        EXPECT_EQ(s.value_code(), c.code);
        EXPECT_DOUBLE_EQ(s.value_at(0), c.back_lsbs * hw.lsb());
        EXPECT_EQ(s.kind(), OrvanecAPI::kStimulusStep);
    }
}

TEST(SegmentValue, ZeroVoltsIsTheZeroCodeOfEveryModel) {
    for (const StimulusLimits& m : all_models()) {
        StimulusDevice hw(m);
        const StimulusSegment s(&hw, set(0.0, 0.1));
        const bool small_dac =
            m.model == VELMORA_HW_MODEL_SKIV || m.model == VELMORA_HW_MODEL_DELVAR ||
            m.model == VELMORA_HW_MODEL_NIMBRA || m.model == VELMORA_HW_MODEL_CASTRA ||
            m.model == VELMORA_HW_MODEL_KELVO;
        EXPECT_EQ(s.value_code(), small_dac ? 512 : 2048) << m.name;
        EXPECT_EQ(s.value_at(0), 0.0) << m.name;
    }
}

TEST(SegmentValue, ValuesThatFitNoCodeAreRefusedNotWrapped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const StimulusLimits& m : {kOrvane, kKovo, kSkiv}) {
        StimulusDevice hw(m);
        for (double v : {nan, inf, -inf, 1e300, -1e300, 1e6}) {
            const StimulusSegment s(&hw, set(v, 0.1));
            EXPECT_EQ(s.check(0), VELMORA_ERR_STIMULUS_INVALID_VALUE) << m.name << " " << v;
        }
        // A delta that fits no code fails from its first played iteration on.
        const StimulusSegment d(&hw, delta(0.0, 1e300, 0.1, 0.0));
        EXPECT_EQ(d.check(0), VELMORA_ERR_OK) << m.name;
        EXPECT_EQ(d.check(1), VELMORA_ERR_STIMULUS_INVALID_VALUE) << m.name;
    }
}

struct TickCase {
    const StimulusLimits* model;
    double ticks; // seconds / dlsb
    int expected;
};

TEST(SegmentDuration, TicksOfSeconds) {
    const TickCase cases[] = {
        // The nearest tick on both signs.
        {&kOrvane, 0.4, 0},          {&kOrvane, 0.6, 1},       {&kOrvane, 2.4, 2},
        {&kOrvane, 2.6, 3},          {&kOrvane, -0.4, 0},      {&kOrvane, -0.6, -1},
        {&kOrvane, -1.6, -2},        {&kOrvane, 65535, 65535}, {&kLorimel, 2.6, 3},
        {&kLorimel, 100000, 100000}, {&kKovo, 2.6, 3},         {&kKovo, 2147483647, 2147483647},
    };
    for (const TickCase& c : cases) {
        StimulusDevice hw(*c.model);
        const StimulusSegment s(&hw, set(0.0, c.ticks * hw.dlsb()));
        EXPECT_EQ(s.ticks(), c.expected) << c.model->name << " " << c.ticks;
        EXPECT_DOUBLE_EQ(s.duration_at(0), c.expected * hw.dlsb());
    }
}

TEST(SegmentDuration, DurationLimitsOfTheDevice) {
    StimulusDevice orvane(kOrvane);
    EXPECT_EQ(StimulusSegment(&orvane, set(0, 65535e-4)).check(0), VELMORA_ERR_OK);
    EXPECT_EQ(StimulusSegment(&orvane, set(0, 65536e-4)).check(0),
              VELMORA_ERR_STIMULUS_INVALID_DURATION);
    EXPECT_EQ(StimulusSegment(&orvane, set(0, 0.4e-4)).check(0),
              VELMORA_ERR_STIMULUS_INVALID_DURATION); // 0 ticks
    EXPECT_EQ(StimulusSegment(&orvane, set(0, -1.0)).check(0),
              VELMORA_ERR_STIMULUS_INVALID_DURATION);
    EXPECT_EQ(StimulusSegment(&orvane, set(0, std::numeric_limits<double>::quiet_NaN())).check(0),
              VELMORA_ERR_STIMULUS_INVALID_DURATION);
    // A segment counts ticks in 32 bits, and the Kovo's record gives 2^31 - 1 of them; a
    // record allowing the device's 2^36 - 1 ticks would still have a longer duration refused,
    // not wrapped.
    StimulusLimits wide = kKovo;
    wide.duration_max = 68719476735 * 2.5e-5;
    for (const StimulusLimits& m : {kKovo, wide}) {
        StimulusDevice kovo(m);
        EXPECT_EQ(StimulusSegment(&kovo, set(0, 2147483647 * 2.5e-5)).check(0), VELMORA_ERR_OK);
        for (double seconds : {2147483648 * 2.5e-5, 60000.0}) {
            EXPECT_EQ(StimulusSegment(&kovo, set(0, seconds)).check(0),
                      VELMORA_ERR_STIMULUS_INVALID_DURATION)
                << seconds;
        }
    }
}

TEST(SegmentRamp, KindAndStepFromTheSignedStep) {
    struct Case {
        double step_lsbs;
        int kind;
        int code;
    };
    const Case cases[] = {
        {2, OrvanecAPI::kStimulusRampUp, 2},   {-2, OrvanecAPI::kStimulusRampDown, 2},
        {0, OrvanecAPI::kStimulusRampUp, 0},   {-0.4, OrvanecAPI::kStimulusRampDown, 0},
        {2.6, OrvanecAPI::kStimulusRampUp, 3}, {-2.6, OrvanecAPI::kStimulusRampDown, 3},
    };
    // The step is a magnitude: the same on plain and inverting models.
    for (const StimulusLimits& m : {kOrvane, kKovo, kSkiv}) {
        StimulusDevice hw(m);
        for (const Case& c : cases) {
            const StimulusSegment s(&hw, ramp(0.0, c.step_lsbs * hw.lsb(), 5 * hw.dlsb(), 300));
            EXPECT_EQ(s.kind(), c.kind) << m.name << " " << c.step_lsbs;
            EXPECT_EQ(s.ramp_step_code(), c.code) << m.name << " " << c.step_lsbs;
            EXPECT_DOUBLE_EQ(s.ramp_step(), c.code * hw.lsb());
            EXPECT_EQ(s.delta_code(), 0); // no drift of the ramp between delta iterations
            EXPECT_EQ(s.step_count(), 300);
            EXPECT_DOUBLE_EQ(s.duration_at(0), 1500 * hw.dlsb()); // the whole ramp
            EXPECT_DOUBLE_EQ(s.duration_at(7), 1500 * hw.dlsb());
        }
    }
}

TEST(SegmentRamp, StepCountLimits) {
    StimulusDevice hw(kOrvane);
    const double t = 5e-4;
    // No steps: no duration, so 513 before the step count is looked at.
    const StimulusSegment none(&hw, ramp(0, 1e-3, t, 0));
    EXPECT_EQ(none.step_count(), 1);
    EXPECT_EQ(none.check(0), VELMORA_ERR_STIMULUS_INVALID_DURATION);
    EXPECT_EQ(StimulusSegment(&hw, ramp(0, 1e-3, t, 256)).check(0), VELMORA_ERR_OK);
    EXPECT_EQ(StimulusSegment(&hw, ramp(0, 1e-3, 1e-4, 257)).check(0),
              VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT);
    // The first level is checked; the end of the ramp is not.
    EXPECT_EQ(StimulusSegment(&hw, ramp(0.25, 1e-3, t, 100)).check(0), VELMORA_ERR_OK);
    EXPECT_EQ(StimulusSegment(&hw, ramp(0.3, 1e-3, t, 100)).check(0),
              VELMORA_ERR_STIMULUS_INVALID_VALUE);
    // Neither a step nor a ramp.
    StimulusSegment staircase(&hw, set(0, 0.1));
    staircase.set_kind(OrvanecAPI::kStimulusStaircase);
    EXPECT_EQ(staircase.check(0), VELMORA_ERR_STIMULUS_INVALID_DURATION);
    EXPECT_EQ(staircase.duration_at(0), 0.0);
}

struct DeltaCase {
    const StimulusLimits* model;
    double delta_lsbs; // the record's value_delta
    int code;          // stored delta code
    double moved_lsbs; // value_at(1) - value_at(0)
};

// A DELTA segment's level moves the way its value delta says on every model, with the same
// rounding as the level itself: a whole number of steps moves by that many on both signs (the
// code the other way on an inverting model), and a fraction goes to the nearest step.
TEST(SegmentDelta, TheLevelMovesTheWayTheCallerAsked) {
    const DeltaCase cases[] = {
        {&kOrvane, 3, 3, 3},
        {&kOrvane, 1, 1, 1},
        {&kOrvane, -1, -1, -1},
        {&kOrvane, -3, -3, -3},
        {&kOrvane, -2.6, -3, -3},
        {&kOrvane, -2.4, -2, -2},
        {&kLorimel, 3, 3, 3},
        {&kLorimel, -3, -3, -3},
        {&kOrvanePlusIClamp, 3, 3, 3},
        {&kOrvanePlusIClamp, -3, -3, -3},
        {&kKovo, 3, -3, 3},
        {&kKovo, 1, -1, 1},
        {&kKovo, -1, 1, -1},
        {&kKovo, -3, 3, -3},
        {&kKovo, 2.6, -3, 3},
        {&kKovo, 0.4, 0, 0},
        {&kOrvanePlus, 3, -3, 3},
        {&kSkiv, 3, -3, 3},
        {&kSkiv, -3, 3, -3},
        {&kCastra, 1, -1, 1},
        {&kCastra, -1, 1, -1},
    };
    for (const DeltaCase& c : cases) {
        StimulusDevice hw(*c.model);
        const double lsb = hw.lsb();
        const auto plain = delta(-10 * lsb, c.delta_lsbs * lsb, 0.01, 0.0);
        for (const StimulusSegment& s :
             {StimulusSegment(&hw, plain), StimulusSegment(&hw, ex(plain))}) {
            SCOPED_TRACE(std::string(c.model->name) + " " + std::to_string(c.delta_lsbs));
            EXPECT_EQ(s.delta_code(), c.code);
            EXPECT_DOUBLE_EQ(s.value_at(1) - s.value_at(0), c.moved_lsbs * lsb);
            EXPECT_DOUBLE_EQ(s.value_at(3) - s.value_at(0), 3 * c.moved_lsbs * lsb);
            EXPECT_DOUBLE_EQ(s.value_delta(), c.moved_lsbs * lsb);
        }
    }
}

TEST(SegmentDelta, DurationDeltaAndTheLastIteration) {
    StimulusDevice hw(kOrvane);
    // 0.1 s shrinking by 0.02 s: -0.02 s is -200 ticks, so 1000, 800, 600, ... ticks, 200 at
    // iteration 4 and none left at iteration 5.
    const StimulusSegment s(&hw, delta(0.0, 0.01, 0.1, -0.02));
    EXPECT_EQ(s.delta_ticks(), -200);
    EXPECT_DOUBLE_EQ(s.duration_at(2), 600 * 1e-4);
    EXPECT_EQ(s.check(4), VELMORA_ERR_OK);
    EXPECT_EQ(s.check(5), VELMORA_ERR_STIMULUS_INVALID_DURATION);
    // 0.01 V per iteration is 80 codes; the range ends at 0.255875 V, iteration 25. At
    // iteration 26 both fail; the duration is tested first.
    EXPECT_EQ(s.check(26), VELMORA_ERR_STIMULUS_INVALID_DURATION);
    const StimulusSegment v(&hw, delta(0.0, 0.01, 0.1, 0.0));
    EXPECT_EQ(v.check(25), VELMORA_ERR_OK);
    EXPECT_EQ(v.check(26), VELMORA_ERR_STIMULUS_INVALID_VALUE);
    // A SET record ignores its deltas; an unknown type is a SET.
    auto ignored = delta(0.0, 0.01, 0.1, 0.01);
    ignored.type = VELMORA_STIMULUS_SEGMENT_SET;
    EXPECT_EQ(StimulusSegment(&hw, ignored).delta_code(), 0);
    ignored.type = static_cast<VELMORA_STIMULUS_SEGMENT_TYPE>(7);
    const StimulusSegment unknown(&hw, ignored);
    EXPECT_EQ(unknown.delta_ticks(), 0);
    velmora_stimulus_segment back{};
    unknown.to_public(&back);
    EXPECT_EQ(back.type, VELMORA_STIMULUS_SEGMENT_SET);
}

TEST(SegmentRecords, ReadBackDescribesTheSegmentInTheRecordsOwnTerms) {
    StimulusDevice hw(kLorimel); // plain rule, 2 mV and 10 us
    const double lsb = hw.lsb();
    struct Case {
        velmora_stimulus_segment_ex record;
        VELMORA_STIMULUS_SEGMENT_TYPE type;
    };
    const Case cases[] = {
        {ex(set(10 * lsb, 0.5), 3, 1), VELMORA_STIMULUS_SEGMENT_SET},
        {ex(delta(10 * lsb, 4 * lsb, 0.5, 0.01), 0x55, 2), VELMORA_STIMULUS_SEGMENT_DELTA},
        {ex(delta(10 * lsb, 0.0, 0.5, 0.01)), VELMORA_STIMULUS_SEGMENT_DELTA},
        {ex(delta(10 * lsb, 0.0, 0.5, 0.0)), VELMORA_STIMULUS_SEGMENT_SET},
        {ex(ramp(10 * lsb, 2 * lsb, 5e-5, 40)), VELMORA_STIMULUS_SEGMENT_RAMP},
        {ex(ramp(10 * lsb, -2 * lsb, 5e-5, 40), 1, 3), VELMORA_STIMULUS_SEGMENT_RAMP},
    };
    for (const Case& c : cases) {
        const StimulusSegment s(&hw, c.record);
        velmora_stimulus_segment_ex back{};
        back.value = 99.0;
        s.to_public_ex(&back);
        velmora_stimulus_segment plain{};
        s.to_public(&plain);
        auto expected = c.record;
        expected.type = c.type;
        SCOPED_TRACE(static_cast<int>(c.record.type));
        EXPECT_EQ(back.type, expected.type);
        EXPECT_DOUBLE_EQ(back.value, expected.value);
        EXPECT_DOUBLE_EQ(back.value_delta, expected.value_delta); // signed, also for ramps
        EXPECT_DOUBLE_EQ(back.duration, expected.duration);       // of one ramp step
        EXPECT_DOUBLE_EQ(back.duration_delta, expected.duration_delta);
        EXPECT_EQ(back.ramp_steps, expected.ramp_steps);
        EXPECT_EQ(back.digital_out, expected.digital_out);
        EXPECT_EQ(back.slew, expected.slew);
        EXPECT_EQ(plain.type, back.type);
        EXPECT_DOUBLE_EQ(plain.value_delta, back.value_delta);
        // Built again from what was read, the segment is the same.
        const StimulusSegment again(&hw, back);
        EXPECT_EQ(again.kind(), s.kind());
        EXPECT_EQ(again.value_code(), s.value_code());
        EXPECT_EQ(again.delta_code(), s.delta_code());
        EXPECT_EQ(again.ticks(), s.ticks());
        EXPECT_EQ(again.delta_ticks(), s.delta_ticks());
        EXPECT_EQ(again.ramp_step_code(), s.ramp_step_code());
        EXPECT_EQ(again.ramp_steps(), s.ramp_steps());
    }
}

TEST(SegmentRecords, ReadBackGivesTheLevelTheDacPlays) {
    // A level lands on the nearest step, on a plain and an inverting model alike; the
    // read-back reports the level actually played, a whole level as it was asked.
    struct Case {
        double asked_lsbs;
        double played_lsbs;
    };
    const Case cases[] = {{3, 3}, {-3, -3}, {3.4, 3}, {-3.4, -3}, {3.6, 4}, {-3.6, -4}};
    for (const StimulusLimits& m : {kKovo, kOrvane}) {
        StimulusDevice hw(m);
        for (const Case& c : cases) {
            const StimulusSegment s(&hw, set(c.asked_lsbs * hw.lsb(), 0.1));
            velmora_stimulus_segment back{};
            s.to_public(&back);
            EXPECT_DOUBLE_EQ(back.value, c.played_lsbs * hw.lsb()) << m.name << " " << c.asked_lsbs;
        }
    }
}

TEST(SegmentSetters, OperationsOnAnExistingSegment) {
    StimulusDevice hw(kKovo);
    StimulusSegment s(&hw);
    EXPECT_EQ(s.kind(), OrvanecAPI::kStimulusStep);
    EXPECT_EQ(s.value_code(), 0);
    s.set_value(-5 * hw.lsb());
    EXPECT_EQ(s.value_code(), 2053);
    s.set_value_delta(-5 * hw.lsb());
    EXPECT_DOUBLE_EQ(s.value_at(1), -10 * hw.lsb());
    s.set_duration(10 * hw.dlsb());
    s.set_duration_delta(2 * hw.dlsb());
    EXPECT_DOUBLE_EQ(s.duration_delta(), 2 * hw.dlsb());
    EXPECT_DOUBLE_EQ(s.duration_at(3), 16 * hw.dlsb());
    s.set_ramp_step(4 * hw.lsb());
    EXPECT_EQ(s.ramp_step_code(), 4);
    // Without a device nothing converts and nothing passes.
    StimulusSegment orphan(nullptr, set(0.1, 0.1));
    EXPECT_EQ(orphan.value_at(0), 0.0);
    EXPECT_NE(orphan.check(0), VELMORA_ERR_OK);
}

} // namespace
