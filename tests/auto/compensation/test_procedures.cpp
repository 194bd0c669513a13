// The artifact capture, the compensation's argument checks and artifact path, and the boost
// estimate on a scripted device: its sweeps deliver the samples the test gives.
#include "sweep_device.h"

#include "auto_compensation/frequency_boost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using procedures_test::SweepDevice;
using procedures_test::WorkDirFixture;
using velmora_test::DeviceShape;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One sweep of a test pattern of `repeats` (hold, pulse) pairs: `hold` counts during the
// holds, pulse[i] + hold during the pulses.
std::vector<std::int16_t> pulseSweep(int holdSamples, const std::vector<double>& pulse, int repeats,
                                     double hold = 0.0) {
    std::vector<std::int16_t> s;
    for (int r = 0; r < repeats; ++r) {
        s.insert(s.end(), static_cast<std::size_t>(holdSamples), static_cast<std::int16_t>(hold));
        for (const double v : pulse) {
            s.push_back(static_cast<std::int16_t>(std::lround(v + hold)));
        }
    }
    return s;
}

// The stimulus grid of a device whose segments last whole ticks of 0.1 ms (one sample).
void useTickGrid(SweepDevice& d) {
    d.hwProps.stimulus_segment_duration_lsb = 1e-4;
    d.hwProps.stimulus_segment_duration_max = 100.0;
}

std::vector<double> templateOf(SweepDevice& d, int channel) {
    std::vector<double> t(static_cast<std::size_t>(d.autoArtifactGetSize(channel)));
    int n = 0;
    d.autoArtifactGet(channel, t.data(), static_cast<int>(t.size()), &n);
    t.resize(static_cast<std::size_t>(n));
    return t;
}

bool subtracting(SweepDevice& d, int channel) {
    OrvanecAPI::AcquisitionChannel* ch = d.getQueue(channel);
    const vmu::LockGuard lock(ch->lock);
    return ch->artifactEnabled;
}

// A device with a period of 0.1 ms whose channels 0 and 2 follow stimulus 0, and whose sweep
// of the artifact's pattern (10 pulses of 100 samples after holds of 100) delivers `pulse` on
// every following channel.
struct ArtifactDevice : SweepDevice {
    explicit ArtifactDevice(const std::vector<double>& pulse) {
        useTickGrid(*this);
        follow(0, {0, 2});
        sampleCount = 2000;
        for (const int c : {0, 2}) {
            samples[c] = pulseSweep(100, pulse, 10, 7.0);
        }
    }
};

class ArtifactCapture : public WorkDirFixture {};

TEST_F(ArtifactCapture, TemplateRemovesTheRampedSteadyCurrentAndTapersTheEnd) {
    struct Case {
        const char* name;
        std::vector<double> pulse;
        std::map<std::size_t, double> expected; // template element -> counts per volt
    };
    // A pulse of steady current alone leaves only the ramp-in's remainder; a pulse whose last
    // quarter averages zero keeps its values, tapered from 80 % of the pulse on.
    std::vector<double> steady(100, 100.0);
    std::vector<double> zeroTail(100, 500.0);
    for (std::size_t i = 75; i < 99; ++i) {
        zeroTail[i] = i % 2 == 0 ? 40.0 : -40.0;
    }
    zeroTail[99] = 0.0;
    const double vStep = 0.02;
    const Case cases[] = {
        {"steady_current",
         steady,
         {{0, 100 / vStep}, {1, 80 / vStep}, {4, 20 / vStep}, {5, 0.0}, {99, 0.0}}},
        {"zero_tail",
         zeroTail,
         {{0, 500 / vStep},
          {80, 40 / vStep},
          {81, -40 * 0.95 / vStep},
          {90, 40 * 0.5 / vStep},
          {98, 40 * 0.1 / vStep},
          {99, 0.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactDevice d(c.pulse);
        d.holds[0] = -0.07;
        ASSERT_EQ(d.autoArtifactUpdate(-0.06, 0.01, vStep, 0.01, 1, 0), VELMORA_ERR_OK);
        for (const int ch : {0, 2}) {
            const auto t = templateOf(d, ch);
            ASSERT_EQ(t.size(), 100u);
            for (const auto& [i, v] : c.expected) {
                EXPECT_NEAR(t[i], v, 1e-9) << "channel " << ch << " element " << i;
            }
            EXPECT_TRUE(subtracting(d, ch));
        }
        EXPECT_EQ(d.autoArtifactGetSize(1), 0) << "a channel not following the stimulus";
        EXPECT_FALSE(subtracting(d, 1));
        // The borrowed stimulus and its holding level are back, and owned by nobody.
        EXPECT_EQ(d.holds[0], -0.07);
        EXPECT_EQ(d.vcmds[0].segment_count(), 0);
        EXPECT_EQ(d.log.front(), "setStimulusHold -0.06 0");
        EXPECT_EQ(d.log.back(), "setVcmd 0 0");
    }
}

TEST_F(ArtifactCapture, IterationsAreAveraged) {
    ArtifactDevice d(std::vector<double>(100, 0.0));
    std::vector<double> a(100, 0.0);
    std::vector<double> b(100, 0.0);
    a[10] = 300.0;
    b[10] = 100.0;
    d.sweeps = {{{0, pulseSweep(100, a, 10)}, {2, pulseSweep(100, a, 10)}},
                {{0, pulseSweep(100, b, 10)}, {2, pulseSweep(100, b, 10)}}};
    ASSERT_EQ(d.autoArtifactUpdate(0.0, 0.01, 0.05, 0.01, 2, 0), VELMORA_ERR_OK);
    EXPECT_NEAR(templateOf(d, 0)[10], 200.0 / 0.05, 1e-9);
    EXPECT_EQ(d.deliveries, 2u);
}

TEST_F(ArtifactCapture, ZeroStepRunsTheSweepsButChangesNoTemplate) {
    ArtifactDevice d(std::vector<double>(100, 50.0));
    const double old[] = {1.0, 2.0, 3.0};
    d.autoArtifactSet(0, old, 3);
    d.autoArtifactEnable(true, 0);
    try {
        d.autoArtifactUpdate(0.0, 0.01, 0.0, 0.01, 1, 0);
        FAIL() << "accepted";
    } catch (VELMORA_ERRNUM e) {
        EXPECT_EQ(e, VELMORA_ERR_INVALID_STIMULUS);
    }
    EXPECT_EQ(d.deliveries, 1u);
    EXPECT_EQ(templateOf(d, 0), std::vector<double>({1.0, 2.0, 3.0}));
    EXPECT_EQ(d.autoArtifactGetSize(2), 0);
    // Subtraction is back on where the failed update switched it off; the stimulus is back.
    EXPECT_TRUE(subtracting(d, 0));
    EXPECT_EQ(d.vcmds[0].segment_count(), 0);
}

TEST_F(ArtifactCapture, RefusesArgumentsBeforeTouchingTheDevice) {
    struct Case {
        const char* name;
        double vHold, tHold, vStep, tStep;
        int iterations, stimulus;
        VELMORA_ERRNUM code;
    };
    const Case cases[] = {
        {"no_iteration", 0.0, 0.01, 0.01, 0.01, 0, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"pulse_of_three_samples", 0.0, 0.01, 0.01, 0.0003, 1, 0,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"hold_not_a_number", kNaN, 0.01, 0.01, 0.01, 1, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"infinite_hold_time", 0.0, kInf, 0.01, 0.01, 1, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"step_not_a_number", 0.0, 0.01, kNaN, 0.01, 1, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"negative_stimulus", 0.0, 0.01, 0.01, 0.01, 1, -1, VELMORA_ERR_INVALID_STIMULUS},
        {"stimulus_past_the_last", 0.0, 0.01, 0.01, 0.01, 1, 2, VELMORA_ERR_INVALID_STIMULUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactDevice d(std::vector<double>(100, 0.0));
        d.autoArtifactEnable(true, 0);
        try {
            d.autoArtifactUpdate(c.vHold, c.tHold, c.vStep, c.tStep, c.iterations, c.stimulus);
            FAIL() << "accepted";
        } catch (VELMORA_ERRNUM e) {
            EXPECT_EQ(e, c.code);
        }
        EXPECT_TRUE(d.log.empty());
        EXPECT_TRUE(subtracting(d, 0));
    }
}

TEST_F(ArtifactCapture, SweepThatDoesNotHoldThePatternIsRefusedAndTheStimulusRestored) {
    // The device plays one sample less than the requested durations need.
    ArtifactDevice d(std::vector<double>(100, 0.0));
    d.sampleCount = 1999;
    try {
        d.autoArtifactUpdate(0.0, 0.01, 0.01, 0.01, 1, 0);
        FAIL() << "accepted";
    } catch (VELMORA_ERRNUM e) {
        EXPECT_EQ(e, VELMORA_ERR_INTERNAL);
    }
    EXPECT_EQ(d.holds[0], 0.0);
    EXPECT_EQ(d.vcmds[0].segment_count(), 0);
    EXPECT_EQ(d.autoArtifactGetSize(0), 0);
}

TEST(ArtifactAccess, SetGetScaleAndCapacitance) {
    SweepDevice d;
    d.follow(0, {0, 1});
    d.hwProps.sample_period_min = 5e-5;
    const double values[] = {2e-9, -1e-9, 4e-9};
    d.autoArtifactSet(1, values, 3);
    {
        OrvanecAPI::AcquisitionChannel* ch = d.getQueue(1);
        const vmu::LockGuard lock(ch->lock);
        EXPECT_FALSE(ch->artifactEnabled) << "setting a template does not switch it on";
        ch->scale = 2.0;
    }
    // Stored in counts at scale 1: read back at scale 2 they come out doubled.
    double out[5] = {};
    int n = -1;
    d.autoArtifactGet(1, out, 5, &n);
    ASSERT_EQ(n, 3);
    EXPECT_DOUBLE_EQ(out[2], 8e-9);
    d.autoArtifactGet(1, out, 0, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(d.autoArtifactGetCapacitance(1), 0.0);
    d.autoArtifactEnable(true, 0);
    EXPECT_NEAR(d.autoArtifactGetCapacitance(1), 5e-9 * 2.0 * 5e-5, 1e-24);

    // Values that are not numbers, or that the channel's scale would turn into infinities,
    // never reach the template.
    const double bad[][2] = {{1.0, kNaN}, {kInf, 0.0}};
    for (const auto& b : bad) {
        EXPECT_THROW(d.autoArtifactSet(1, b, 2), VELMORA_ERRNUM);
    }
    {
        OrvanecAPI::AcquisitionChannel* ch = d.getQueue(1);
        const vmu::LockGuard lock(ch->lock);
        ch->scale = 1e-300;
    }
    const double huge[] = {1e300};
    EXPECT_THROW(d.autoArtifactSet(1, huge, 1), VELMORA_ERRNUM);
    EXPECT_EQ(d.autoArtifactGetSize(1), 3);
    EXPECT_THROW(d.autoArtifactGetSize(4), VELMORA_ERRNUM);
    EXPECT_THROW(d.autoArtifactEnable(true, 2), VELMORA_ERRNUM);
}

class Compensation : public WorkDirFixture {};

TEST_F(Compensation, RefusesArgumentsBeforeTouchingTheDevice) {
    struct Case {
        const char* name;
        double vHold, tHold, vStep, tStep, tuning;
        int iterations, stimulus;
        VELMORA_ERRNUM code;
    };
    const Case cases[] = {
        {"no_iteration", 0.0, 0.01, 0.01, 0.01, 0.0, 0, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"zero_step", 0.0, 0.01, 0.0, 0.01, 0.0, 1, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"step_of_eleven_samples", 0.0, 0.01, 0.01, 0.0011, 0.0, 1, 0,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"tuning_not_a_number", 0.0, 0.01, 0.01, 0.01, kNaN, 1, 0,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"infinite_step", 0.0, 0.01, kInf, 0.01, 0.0, 1, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"negative_hold_time", 0.0, -0.01, 0.01, 0.01, 0.0, 1, 0,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"stimulus_past_the_last", 0.0, 0.01, 0.01, 0.01, 0.0, 1, 2, VELMORA_ERR_INVALID_STIMULUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SweepDevice d;
        d.follow(0, {0});
        try {
            // The test device records autoCompensate; the library's own body is called.
            d.Hardware::autoCompensate(c.vHold, c.tHold, c.vStep, c.tStep, true, false, true, true,
                                       true, true, true, true, c.tuning, c.iterations, c.stimulus);
            FAIL() << "accepted";
        } catch (VELMORA_ERRNUM e) {
            EXPECT_EQ(e, c.code);
        }
        EXPECT_TRUE(d.log.empty());
    }
}

TEST_F(Compensation, WithoutRegistersOnlyTheBaseSweepRunsAndTheArtifactIsCaptured) {
    // A device without compensation registers drops every option but the artifact: one sweep
    // of 3 (hold, step) pairs of 100 samples each.
    SweepDevice d;
    useTickGrid(d);
    d.follow(0, {1});
    d.sampleCount = 600;
    std::vector<double> pulse(100, 60.0);
    pulse[0] = 900.0;
    d.samples[1] = pulseSweep(100, pulse, 3);
    d.Hardware::autoCompensate(-0.07, 0.01, 0.01, 0.01, true, false, true, true, true, true, true,
                               true, 0.0, 3, 0);
    EXPECT_EQ(d.deliveries, 1u);
    const auto t = templateOf(d, 1);
    ASSERT_EQ(t.size(), 100u);
    EXPECT_NEAR(t[0], 900.0 / 0.01, 1e-6);
    EXPECT_NEAR(t[50], 0.0, 1e-6);
    EXPECT_TRUE(subtracting(d, 1));
    EXPECT_EQ(d.vcmds[0].segment_count(), 0);
}

// Records the gains and filters the boost estimate sets; gain index g scales by (g + 1) x 1e-12.
struct BoostDevice : SweepDevice {
    BoostDevice() {
        useTickGrid(*this);
        follow(0, {0, 1});
        sampleCount = 20000;
        gains = {3, 2, 0, 0};
    }
    int getGain(int channel) override { return gains.at(static_cast<std::size_t>(channel)); }
    void setGain(int channel, int gain, bool) override {
        log.push_back("setGain " + std::to_string(channel) + " " + std::to_string(gain));
        if (gainFails == gain) {
            throw VELMORA_ERR_INVALID_CHOICE;
        }
        gains.at(static_cast<std::size_t>(channel)) = gain;
        OrvanecAPI::AcquisitionChannel* ch = getQueue(channel);
        const vmu::LockGuard lock(ch->lock);
        ch->scale = (gain + 1) * 1e-12;
    }
    void swFilterSet(std::vector<double> kernel, int channel) override {
        kernels[channel] = std::move(kernel);
    }
    std::vector<int> gains;
    int gainFails = -1;
    std::map<int, std::vector<double>> kernels;
};

// A ramp of `slope` counts per sample that levels off after 60 samples: proportional responses
// stay exact in 16-bit counts.
std::vector<std::int16_t> rampSweep(double slope) {
    std::vector<double> pulse(1000);
    for (std::size_t j = 0; j < pulse.size(); ++j) {
        pulse[j] = slope * static_cast<double>(std::min<std::size_t>(j + 1, 60));
    }
    return pulseSweep(1000, pulse, 10);
}

std::vector<std::int16_t> boostSweep(double tau, double amplitude) {
    std::vector<double> pulse(1000);
    for (std::size_t j = 0; j < pulse.size(); ++j) {
        pulse[j] = amplitude * (1.0 - std::exp(-static_cast<double>(j + 1) / tau));
    }
    return pulseSweep(1000, pulse, 10);
}

class BoostEstimate : public WorkDirFixture {};

TEST_F(BoostEstimate, InstallsTheKernelOfTheTwoResponsesAndPutsTheGainsBack) {
    BoostDevice d;
    {
        OrvanecAPI::AcquisitionChannel* ch = d.getQueue(0);
        const vmu::LockGuard lock(ch->lock);
        ch->scale = 4e-12;
    }
    d.setGain(1, 2, true);
    d.log.clear();
    // Channel 0: the same response in amperes at both gains (the counts scale with the gain);
    // channel 1: a slow response at its gain, a fast one at gain 0.
    d.sweeps = {{{0, rampSweep(10.0)}, {1, boostSweep(8.0, 1000.0)}},
                {{0, rampSweep(40.0)}, {1, boostSweep(2.0, 3000.0)}}};
    d.autoFrequencyBoostFilter(0, 0);

    ASSERT_EQ(d.kernels.size(), 2u);
    const auto& identity = d.kernels[0];
    ASSERT_EQ(identity.size(), 100u);
    for (std::size_t i = 0; i < identity.size(); ++i) {
        EXPECT_NEAR(identity[i], i == 49 ? 1.0 : 0.0, 1e-9) << i;
    }
    // The filter of channel 1 turns its slow response (amperes) into the fast one.
    std::vector<double> slow(1000);
    std::vector<double> fast(1000);
    for (std::size_t j = 0; j < 1000; ++j) {
        const double x = static_cast<double>(j + 1);
        slow[j] = std::round(1000.0 * (1.0 - std::exp(-x / 8.0))) * 3e-12;
        fast[j] = std::round(3000.0 * (1.0 - std::exp(-x / 2.0))) * 1e-12;
    }
    const auto expected = OrvanecAPI::frequencyBoostKernel(slow, fast);
    ASSERT_EQ(d.kernels[1].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(d.kernels[1][i], expected[i], 1e-9 * (std::fabs(expected[i]) + 1.0)) << i;
    }
    EXPECT_EQ(d.gains, (std::vector<int>{3, 2, 0, 0}));
    EXPECT_EQ(d.log.back(), "setVcmd 0 0");
}

TEST_F(BoostEstimate, FailureAfterTheGainChangePutsTheGainsBack) {
    BoostDevice d;
    // Channel 0 does not respond at its own gain: no kernel can be computed for it.
    d.sweeps = {
        {{0, pulseSweep(1000, std::vector<double>(1000, 0.0), 10)}, {1, boostSweep(3.0, 1000.0)}},
        {{0, boostSweep(3.0, 1000.0)}, {1, boostSweep(3.0, 1000.0)}}};
    try {
        d.autoFrequencyBoostFilter(0, 0);
        FAIL() << "accepted";
    } catch (VELMORA_ERRNUM e) {
        EXPECT_EQ(e, VELMORA_ERR_INTERNAL);
    }
    EXPECT_TRUE(d.kernels.empty()) << "no filter is installed before every kernel is known";
    EXPECT_EQ(d.gains, (std::vector<int>{3, 2, 0, 0}));
    EXPECT_EQ(d.vcmds[0].segment_count(), 0);
}

TEST_F(BoostEstimate, RefusesAStimulusOutsideTheDevice) {
    BoostDevice d;
    EXPECT_THROW(d.autoFrequencyBoostFilter(0, 2), VELMORA_ERRNUM);
    EXPECT_THROW(d.autoFrequencyBoostFilter(0, -1), VELMORA_ERRNUM);
    EXPECT_TRUE(d.log.empty());
}

} // namespace
