// The frequency-boost estimate on a simulated FPGA module whose head stage has a bandwidth of
// its own at each gain: the kernel the estimate installs is the one that turns the step response
// at the channel's gain into the one at gain index 0, that is the inverse of the simulated pole
// at the channel's gain followed by the pole at gain 0. The expected taps come from the corners
// the test gives the simulator and the module's sample period, not from an earlier run.
#include "api/orvane3000api.h"
#include "auto_compensation/auto_frame.h"
#include "auto_compensation/frequency_boost.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "sim_control.h"
#include "velmoraamp.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using OrvanecAPI::HardwareOpalKelly;

constexpr const char* kModule = "BOOSTORVPLUS";
constexpr double kPi = 3.14159265358979323846;
// The model input as a resistor from the command to ground: the 50 mV test step drives 25 nA,
// 2.5 V at 100 MOhm and 0.25 V (about 1600 counts) at 10 MOhm, without a cell's transient.
constexpr double kModelOhms = 2e6;
constexpr int kMeasuredGain = 1;

// Keeps the kernels the estimate installs.
class Device : public HardwareOpalKelly {
public:
    using HardwareOpalKelly::HardwareOpalKelly;
    void swFilterSet(std::vector<double> kernel, int channel) override {
        installed.emplace_back(channel, kernel);
        HardwareOpalKelly::swFilterSet(std::move(kernel), channel);
    }
    std::vector<std::pair<int, std::vector<double>>> installed;
};

struct BoostCase {
    const char* name;
    double measuredHz; // corner at the measured gain; 0: none
    double gainZeroHz; // corner at gain index 0; 0: none
};

const BoostCase kCases[] = {
    {"pole_at_the_measured_gain_only", 1000.0, 0.0},
    {"slower_pole_at_the_measured_gain", 2500.0, 8000.0},
    {"no_pole_at_either_gain", 0.0, 0.0},
};

// Impulse response of the simulator's first-order pole at hz (a delta without a corner).
std::vector<double> poleImpulse(double hz, double period, std::size_t n) {
    std::vector<double> h(n, 0.0);
    if (hz <= 0.0) {
        h[0] = 1.0;
        return h;
    }
    const double a = 1.0 - std::exp(-2.0 * kPi * hz * period);
    for (std::size_t j = 0; j < n; ++j) {
        h[j] = a * std::pow(1.0 - a, static_cast<double>(j));
    }
    return h;
}

// The causal kernel k with (pole at gain 0) = k * (pole at the measured gain): the measured
// pole's inverse (two taps, 1 / a and -(1 - a) / a) applied to the gain-0 pole's impulse.
std::vector<double> expectedTaps(const BoostCase& c, double period, std::size_t n) {
    const std::vector<double> to = poleImpulse(c.gainZeroHz, period, n);
    double a = 1.0;
    if (c.measuredHz > 0.0) {
        a = 1.0 - std::exp(-2.0 * kPi * c.measuredHz * period);
    }
    std::vector<double> k(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        k[j] = (to[j] - (j > 0 ? (1.0 - a) * to[j - 1] : 0.0)) / a;
    }
    return k;
}

class BoostSim : public ::testing::TestWithParam<BoostCase> {
protected:
    void SetUp() override {
        vmu::set_sleep_scale(0.0);
        vmu::set_trace_stream(nullptr);
        attach_test_module();
        fpsim_module_config config{};
        FPSIM(fpsim_config_init)(&config, kModule, 3, 1);
        config.board_count = std::min(config.board_count, 1);
        ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK);
        FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
        ASSERT_EQ(FPSIM(fpsim_set_data_mode)(kModule, FPSIM_DATA_CELL), FPSIM_OK);
        ASSERT_EQ(FPSIM(fpsim_set_model_resistor)(kModule, kModelOhms), FPSIM_OK);
        {
            const vmu::LockGuard lock(velmora::enumerationMutex());
            velmora::hndl_new(&h);
            auto made = std::make_unique<Device>(kModule, h, false);
            ASSERT_EQ(made->initError, VELMORA_ERR_OK);
            hw = made.release();
            velmora::setAmp(h, hw);
        }
        const auto chans = OrvanecAPI::stimulusChannelsOf(*hw, 0);
        ASSERT_FALSE(chans.empty());
        channel = chans.front();
        int model = -1;
        for (int i = 0; i < hw->hwProps.nsources; ++i) {
            if (std::u16string(hw->getSourceLabel(i)) == u"Model") {
                model = i;
            }
        }
        ASSERT_GE(model, 0);
        ASSERT_EQ(velmora_chan_set_source(h, channel, model), VELMORA_ERR_OK);
        for (const int other : chans) {
            if (other != channel) {
                ASSERT_EQ(velmora_acquire_enable_channel(h, other, false), VELMORA_ERR_OK);
            }
        }
        ASSERT_EQ(OrvanecAPI::stimulusChannelsOf(*hw, 0), std::vector<int>{channel});
    }
    void TearDown() override {
        if (h >= 0) {
            EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
        }
        FPSIM(fpsim_detach_all)();
    }

    // The feedback resistance of a gain as the channel's scale gives it: a count is 5 V / 32768
    // at the converter, and a current I gives I x Rf volts there.
    double feedbackOhms(int gain) {
        int previous = -1;
        EXPECT_EQ(velmora_chan_get_gain(h, channel, &previous), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_chan_set_gain(h, channel, gain), VELMORA_ERR_OK);
        double scale = 0.0;
        EXPECT_EQ(velmora_acquire_i2d_scale(h, channel, &scale), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_chan_set_gain(h, channel, previous), VELMORA_ERR_OK);
        return 5.0 / 32768.0 / scale;
    }

    int h = -1;
    Device* hw = nullptr; // owned by the handle table
    int channel = 0;
};

TEST_P(BoostSim, InstalledKernelIsTheSimulatedPolesBoost) {
    const BoostCase& c = GetParam();
    ASSERT_EQ(FPSIM(fpsim_set_head_bandwidth)(kModule, channel, feedbackOhms(kMeasuredGain),
                                              c.measuredHz),
              FPSIM_OK);
    ASSERT_EQ(FPSIM(fpsim_set_head_bandwidth)(kModule, channel, feedbackOhms(0), c.gainZeroHz),
              FPSIM_OK);
    ASSERT_EQ(velmora_chan_set_gain(h, channel, kMeasuredGain), VELMORA_ERR_OK);
    const int segments = hw->getVcmd(0)->segment_count();

    // The interface does not offer the estimate: it says so and leaves the device alone.
    EXPECT_EQ(velmora_auto_frequency_boost_filter(h, 0, 0), VELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(hw->installed.empty());

    hw->autoFrequencyBoostFilter(0, 0);
    fpsim_acquisition_info info{};
    ASSERT_EQ(FPSIM(fpsim_acquisition_get)(kModule, &info), FPSIM_OK);
    ASSERT_GT(info.sample_period, 0.0);

    ASSERT_EQ(hw->installed.size(), 1U);
    EXPECT_EQ(hw->installed[0].first, channel);
    const std::vector<double>& kernel = hw->installed[0].second;
    ASSERT_EQ(kernel.size(), static_cast<std::size_t>(OrvanecAPI::kBoostKernelLength));
    const auto taps = static_cast<std::size_t>(OrvanecAPI::kBoostTaps);
    const std::vector<double> expected = expectedTaps(c, info.sample_period, taps);
    // The kernel lists its taps last first, then zeros. The responses are whole counts, about
    // 1600 of them at gain 0 for the step: each tap is known to a few parts in a thousand of the
    // first.
    const double tolerance = 0.005 * std::fabs(expected[0]);
    for (std::size_t j = 0; j < taps; ++j) {
        EXPECT_NEAR(kernel[taps - 1 - j], expected[j], tolerance) << "tap " << j;
    }
    for (std::size_t j = taps; j < kernel.size(); ++j) {
        EXPECT_EQ(kernel[j], 0.0) << "padding " << j;
    }
    // The channel's gain and the borrowed stimulus are back.
    int gain = -1;
    EXPECT_EQ(velmora_chan_get_gain(h, channel, &gain), VELMORA_ERR_OK);
    EXPECT_EQ(gain, kMeasuredGain);
    EXPECT_EQ(hw->getVcmd(0)->segment_count(), segments);
}

INSTANTIATE_TEST_SUITE_P(Corners, BoostSim, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
