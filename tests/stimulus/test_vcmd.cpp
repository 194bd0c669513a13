// The stimulus: appending records (with the split of a leading ramp), verify against each limit
// of the device record in order, sample counts and durations, copies, the ramp step search.
#include "stimulus_device.h"

#include <limits>
#include <vector>

using namespace velmora_test;
using OrvanecAPI::StimulusSegment;
using OrvanecAPI::Vcmd;

namespace {

Vcmd build(StimulusDevice& hw, const std::vector<velmora_stimulus_segment>& records, int deltas = 1,
           int repeats = 1) {
    Vcmd v(&hw);
    for (const auto& r : records) {
        v.add_segment(r);
    }
    v.delta_count = deltas;
    v.repeat_count = repeats;
    return v;
}

TEST(StimulusAppend, LeadingRampIsAStepThenTheRestOfTheRamp) {
    for (const StimulusLimits& m : {kLorimel, kKovo}) {
        StimulusDevice hw(m);
        const double lsb = hw.lsb();
        for (double step : {5 * lsb, -5 * lsb}) {
            const auto record = ramp(40 * lsb, step, 10 * hw.dlsb(), 5);
            Vcmd plain(&hw);
            Vcmd extended(&hw);
            EXPECT_EQ(plain.add_segment(record), 1);
            EXPECT_EQ(extended.add_segment_ex(ex(record, 0x21, 2)), 1);
            for (const Vcmd* v : {&plain, &extended}) {
                SCOPED_TRACE(std::string(m.name) + (v == &plain ? " plain" : " ex"));
                ASSERT_EQ(v->segment_count(), 2);
                const StimulusSegment& first = *v->segment(0);
                const StimulusSegment& rest = *v->segment(1);
                EXPECT_EQ(first.kind(), OrvanecAPI::kStimulusStep);
                EXPECT_DOUBLE_EQ(first.value_at(0),
                                 StimulusSegment(&hw, set(40 * lsb, 1)).value_at(0));
                EXPECT_EQ(first.ticks(), 10);
                EXPECT_EQ(first.delta_code(), 0);
                EXPECT_EQ(rest.kind(),
                          step > 0 ? OrvanecAPI::kStimulusRampUp : OrvanecAPI::kStimulusRampDown);
                EXPECT_EQ(rest.ramp_steps(), 4);
                EXPECT_EQ(rest.ramp_step_code(), 5);
                EXPECT_EQ(rest.ticks(), 10);
                EXPECT_EQ(rest.delta_code(), 0);
                // One step further in the ramp's direction, in both record forms.
                EXPECT_EQ(rest.value_code(),
                          StimulusSegment(&hw, set(40 * lsb + step, 1)).value_code());
                const int out = v == &extended ? 0x21 : 0;
                EXPECT_EQ(first.digital_out(), out);
                EXPECT_EQ(rest.digital_out(), out);
                EXPECT_EQ(rest.slew(), v == &extended ? 2 : 0);
            }
        }
    }
}

TEST(StimulusAppend, AtMost256SegmentsTheRestDropped) {
    StimulusDevice hw(kOrvanePlus);
    Vcmd v(&hw);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(v.add_segment(set(0, 0.01)), 1);
    }
    EXPECT_EQ(v.add_segment(set(0.1, 0.01)), 0);
    EXPECT_EQ(v.add_segment_ex(ex(set(0.1, 0.01))), 0);
    EXPECT_EQ(v.add_step(1, 0.1, 0.01, 0, 0), 0);
    EXPECT_EQ(v.segment_count(), 256);
    EXPECT_EQ(v.segment(255)->value_code(), 2048);
    EXPECT_EQ(v.segment(256), nullptr);
    EXPECT_EQ(v.segment(-1), nullptr);

    // A leading ramp takes two places.
    Vcmd r(&hw);
    int kept = 0;
    kept += r.add_segment(ramp(0, 1e-3, 1e-3, 3));
    for (int i = 0; i < 300; ++i) {
        kept += r.add_segment(set(0, 0.01));
    }
    EXPECT_EQ(kept, 255);
    EXPECT_EQ(r.segment_count(), 256);
}

TEST(StimulusAppend, StepsOfTheAutomaticProcedures) {
    StimulusDevice hw(kNimbra);
    Vcmd v(&hw);
    EXPECT_EQ(v.add_step(2, 0.1, 0.1, 0, 0), 0);
    EXPECT_EQ(v.segment_count(), 0);
    EXPECT_EQ(v.add_step(1, -0.05, 0.1, 3, 1), 1);
    EXPECT_EQ(v.add_step(1, 0.05, 0.2, 0, 0), 1);
    EXPECT_EQ(v.verify(), VELMORA_ERR_OK); // two steps are a stimulus
    EXPECT_EQ(v.segment(0)->value_code(), 612);
    EXPECT_EQ(v.segment(0)->digital_out(), 3);
    EXPECT_DOUBLE_EQ(v.segment(1)->duration_at(0), 0.2);
}

struct VerifyCase {
    const char* name;
    std::vector<velmora_stimulus_segment> records;
    int deltas;
    int repeats;
    VELMORA_ERRNUM code;
    unsigned line;
};

// Orvane: 64 segments, values -0.256 to 0.255875 V, 6.5535 s, 255 deltas, 127 repeats, 256
// ramp steps. Each case breaks one limit, most of them also a later one to show the order.
TEST(StimulusVerify, EachLimitWithItsCodeAndLineInOrder) {
    const auto ok = set(0.0, 0.1);
    const auto bad_value = set(0.3, 0.1);
    const auto bad_duration = set(0.0, 7.0);
    const auto rise = ramp(0.0, 1e-3, 1e-3, 10);
    const std::vector<velmora_stimulus_segment> sixty_five(65, ok);
    const std::vector<velmora_stimulus_segment> sixty_four(64, ok);
    const VerifyCase cases[] = {
        {"valid", {ok, delta(0, 0.01, 0.1, 0.01), ok}, 3, 2, VELMORA_ERR_OK, 0},
        {"64 segments", sixty_four, 255, 127, VELMORA_ERR_OK, 0},
        {"no segment", {}, 0, 0, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT, 1092},
        {"65 segments", sixty_five, 0, 1, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT, 1092},
        {"delta count 0", {ok}, 0, 0, VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT, 1095},
        {"delta count 256", {ok}, 256, 1, VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT, 1095},
        {"repeat count 0", {ok, rise}, 1, 0, VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT, 1098},
        {"repeat count 128", {ok}, 1, 128, VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT, 1098},
        {"ends with a ramp",
         {bad_value, rise},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE,
         1102},
        {"duration before value",
         {set(0.3, 7.0)},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_DURATION,
         1108},
        {"duration 0", {ok, set(0.0, 0.0), ok}, 1, 1, VELMORA_ERR_STIMULUS_INVALID_DURATION, 1108},
        {"duration above the maximum",
         {ok, bad_duration},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_DURATION,
         1108},
        {"value above the maximum",
         {ok, bad_value},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_VALUE,
         1108},
        {"value below the minimum",
         {set(-0.2562, 0.1)},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_VALUE,
         1108},
        {"257 ramp steps",
         {ok, ramp(0, 1e-4, 1e-4, 257), ok},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT,
         1108},
        // Segment by segment: segment 0's last iteration before segment 1's first. A duration
        // delta of -0.0501 s is -500 ticks (int(-500.5)).
        {"value at the last iteration",
         {delta(0.25, 0.01, 0.1, 0), bad_duration},
         2,
         1,
         VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA,
         1113},
        {"duration at the last iteration",
         {delta(0, 0, 0.1, -0.0501), bad_value},
         3,
         1,
         VELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA,
         1116},
        {"duration and value at the last iteration",
         {delta(0.25, 0.01, 0.1, -0.0501)},
         3,
         1,
         VELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA,
         1116},
        {"a one-step leading ramp leaves a ramp of no steps",
         {ramp(0, 1e-3, 0.1, 1), ok},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_DURATION,
         1108},
        // A ramp's level does not drift from one delta iteration to the next.
        {"ramp near the top over 255 iterations",
         {ok, ramp(0.2, 1e-4, 1e-3, 10), ok},
         255,
         1,
         VELMORA_ERR_OK,
         0},
    };
    for (const VerifyCase& c : cases) {
        StimulusDevice hw(kOrvane);
        const Vcmd v = build(hw, c.records, c.deltas, c.repeats);
        const Thrown t = thrown_by([&] { EXPECT_EQ(v.verify(), VELMORA_ERR_OK); });
        EXPECT_EQ(t.code, c.code) << c.name;
        EXPECT_EQ(t.location, c.code == VELMORA_ERR_OK ? "" : stimulus_location(c.line, "verify"))
            << c.name;
    }
}

TEST(StimulusVerify, FirstSegmentMustBeAStep) {
    StimulusDevice hw(kOrvane);
    Vcmd v = build(hw, {set(0, 0.1), set(0, 0.1)});
    v.segment(0)->set_kind(OrvanecAPI::kStimulusRampDown);
    const Thrown t = thrown_by([&] { v.verify(); });
    EXPECT_EQ(t.code, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE);
    EXPECT_EQ(t.location, stimulus_location(1102, "verify"));
    // A stimulus without a device has no limits to meet.
    const Vcmd orphan;
    EXPECT_EQ(thrown_by([&] { orphan.verify(); }).code, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
}

struct CountCase {
    const char* name;
    std::vector<velmora_stimulus_segment> records;
    int deltas;
    int repeats;
    int iteration;
    double period;
    std::uint64_t samples;
};

TEST(StimulusCount, TotalAndPartialCounts) {
    const auto step = set(0.0, 0.1);                  // 1000 ticks of 0.1 ms
    const auto growing = delta(0.0, 0.01, 0.1, 0.02); // 1000, 1200, 1400, ... ticks
    const auto rise = ramp(0.0, 1e-3, 5e-4, 10);      // 10 steps of 5 ticks
    const CountCase cases[] = {
        {"3 deltas, 2 repeats", {step}, 3, 2, -1, 1e-4, 6000},
        {"growing duration", {growing}, 3, 2, -1, 1e-4, 7200},
        {"one iteration", {growing}, 3, 2, 2, 1e-4, 1400},
        {"an iteration past the delta count", {growing}, 3, 2, 5, 1e-4, 2000},
        {"iteration 0", {step, rise, step}, 2, 3, 0, 2e-4, 1025},
        {"with a ramp", {step, rise, step}, 2, 3, -1, 2e-4, 6150},
        {"half a sample rounds up", {set(0, 3e-4)}, 1, 1, -1, 2e-4, 2},
        {"a third of a sample", {set(0, 1e-4)}, 1, 1, -1, 3e-4, 0},
    };
    for (const CountCase& c : cases) {
        StimulusDevice hw(kOrvane);
        const Vcmd plain = build(hw, c.records, c.deltas, c.repeats);
        Vcmd extended(&hw);
        for (const auto& r : c.records) {
            extended.add_segment_ex(ex(r, 1, 1));
        }
        extended.delta_count = c.deltas;
        extended.repeat_count = c.repeats;
        EXPECT_EQ(plain.sample_count(c.period, c.iteration), c.samples) << c.name;
        EXPECT_EQ(extended.sample_count(c.period, c.iteration), c.samples) << c.name;
        EXPECT_NEAR(plain.duration(c.iteration), static_cast<double>(c.samples) * c.period,
                    c.period)
            << c.name;
    }
}

TEST(StimulusCount, CountsPast32BitsAreKeptWhole) {
    // 256 segments of 6.5535 s, 255 delta iterations, 127 repeats: a valid stimulus of
    // 54.3 million seconds, 1,086,643,699,200 samples of 50 us.
    StimulusDevice hw(kOrvanePlus);
    const Vcmd v =
        build(hw, std::vector<velmora_stimulus_segment>(256, set(0.0, 65535e-4)), 255, 127);
    EXPECT_EQ(v.verify(), VELMORA_ERR_OK);
    EXPECT_EQ(v.sample_count(5e-5, -1), 1086643699200ull);
    EXPECT_GT(v.sample_count(5e-5, -1), std::uint64_t{1} << 32);
    EXPECT_EQ(v.sample_count(5e-5, 0), 256ull * 131070ull);
}

TEST(StimulusCount, PeriodsThatCountNothing) {
    StimulusDevice hw(kOrvane);
    const Vcmd v = build(hw, {set(0.0, 0.1)});
    for (double period : {0.0, -1e-4, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(v.sample_count(period, -1), 0u) << period;
    }
    EXPECT_EQ(v.sample_count(1e-300, -1), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Vcmd(&hw).sample_count(1e-4, -1), 0u);
    // Counts of an unchecked stimulus stay defined: negative durations count nothing, and a
    // huge delta count costs no more than a small one.
    Vcmd odd = build(hw, {set(0.0, -0.1)}, std::numeric_limits<int>::max(), 5);
    EXPECT_EQ(odd.sample_count(1e-4, -1), 0u);
    odd.delta_count = -3;
    EXPECT_EQ(odd.sample_count(1e-4, -1), 0u);
}

TEST(StimulusCopies, CopiesAreDeepAndClearDropsTheDevice) {
    StimulusDevice hw(kKovo);
    Vcmd original = build(hw, {set(0.0, 0.1), set(0.01, 0.1)}, 3, 4);
    original.set_internal_run(true);
    Vcmd copy(original);
    copy.segment(1)->set_value(-0.01);
    EXPECT_NE(copy.segment(1)->value_code(), original.segment(1)->value_code());
    EXPECT_EQ(copy.delta_count, 3);
    EXPECT_EQ(copy.repeat_count, 4);
    EXPECT_TRUE(copy.internal_run());

    Vcmd playback;
    playback = original;
    EXPECT_EQ(playback.hardware(), &hw);
    EXPECT_EQ(playback.segment_count(), 2);
    playback.clear();
    EXPECT_EQ(playback.hardware(), nullptr);
    EXPECT_EQ(playback.segment_count(), 0);
    EXPECT_EQ(playback.delta_count, 1);
    EXPECT_EQ(playback.repeat_count, 1);
    EXPECT_FALSE(playback.internal_run());
    EXPECT_EQ(original.segment_count(), 2);
}

// Every field that makes a segment what the device plays.
std::vector<long long> fieldsOf(const Vcmd& v) {
    std::vector<long long> f = {v.segment_count(), v.delta_count, v.repeat_count};
    for (int i = 0; i < v.segment_count(); ++i) {
        const StimulusSegment& s = *v.segment(i);
        f.insert(f.end(), {s.kind(), s.value_code(), s.ticks(), s.delta_code(), s.delta_ticks(),
                           s.ramp_step_code(), s.ramp_steps(), s.digital_out(), s.slew()});
        EXPECT_EQ(s.hardware(), v.hardware()) << "segment " << i;
    }
    return f;
}

// A stimulus made another device's: the device's own, with the codes that device gives the
// levels the stimulus holds (a model with another zero code, sign and step), or the very codes
// where both devices convert alike (-0.3 mV is 2.4 steps below zero on the Orvane, held at
// -0.25 mV, and stays there). It is not owned, whatever the source is.
TEST(StimulusCopies, AStimulusMadeAnotherDevicesHasThatDevicesCodes) {
    StimulusDevice orvane(kOrvane);
    StimulusDevice nimbra(kNimbra);
    StimulusDevice otherOrvane(kOrvane);
    const std::vector<velmora_stimulus_segment> records = {
        set(0.0, 0.01), delta(0.05, 0.01, 0.02, 0.001), ramp(0.01, -0.001, 0.001, 10)};
    Vcmd original = build(orvane, records, 3, 2);
    original.claim_ownership(1, false, "start");
    const Vcmd onNimbra(original, &nimbra);
    EXPECT_EQ(onNimbra.hardware(), &nimbra);
    EXPECT_EQ(fieldsOf(onNimbra), fieldsOf(build(nimbra, records, 3, 2)));
    EXPECT_FALSE(onNimbra.owned());

    Vcmd rounded = build(orvane, {set(-0.0003, 0.005), set(0.0, 0.001)});
    ASSERT_EQ(rounded.segment(0)->value_code(), 2046);
    rounded.claim_ownership(1, false, "start");
    const Vcmd onOtherOrvane(rounded, &otherOrvane);
    EXPECT_EQ(onOtherOrvane.hardware(), &otherOrvane);
    EXPECT_EQ(fieldsOf(onOtherOrvane), fieldsOf(rounded));
    EXPECT_FALSE(onOtherOrvane.owned());
}

TEST(StimulusRampSteps, StaircaseThatBestFollowsARamp) {
    // 1 mV codes and 1 ms ticks: a 4 mV ramp over 4 ms. One step misses most of the area,
    // two steps less, four equal steps of one code and one tick least; 3, 5, 6 and 8 steps
    // cannot reach 4 mV in whole codes.
    StimulusLimits unit = kOrvane;
    unit.value_lsb = 0.001;
    unit.duration_lsb = 0.001;
    StimulusDevice hw(unit);
    const Vcmd v(&hw);
    struct Case {
        int max_steps;
        double amplitude;
        double duration;
        int steps;
    };
    const Case cases[] = {
        {5, 4, 4, 4},      {4, 4, 4, 2},
        {3, 4, 4, 2},      {2, 4, 4, 1},
        {1, 4, 4, 1000},   {0, 4, 4, 1000},
        {100000, 4, 4, 4}, {5, 0, 4, 1000},
        {5, 4, 0, 1000},   {5, std::numeric_limits<double>::quiet_NaN(), 4, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(v.best_ramp_steps(c.max_steps, c.amplitude, c.duration), c.steps)
            << c.max_steps << " " << c.amplitude << " " << c.duration;
    }
    EXPECT_EQ(Vcmd().best_ramp_steps(5, 4, 4), 1000);
}

} // namespace
