// The calibrations and the artifact capture on the simulated Kovo, end to end through the C
// interface: the scale calibration measures every gain's scale on the model input (110 MOhm)
// and finds the nominal scales; the ADC offset calibration finds the converter's offsets of
// each input and gain and takes them off the samples; the artifact capture of a noiseless cell
// holds the cell's own transient, sample for sample.
#include "kovo_clock.h"
#include "kovo_fixture.h"

#include <cmath>
#include <string>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr const char* kName = "kovo";
constexpr double kTick = 25e-6;
// Product 10's gains in index order: the feedback code the device receives and its feedback
// resistance.
struct Gain {
    int code;
    double ohm;
};
constexpr Gain kGains[] = {{15, 5.0e8}, {13, 7.0e8},   {1, 9.0e8}, {6, 1.25e9}, {2, 1.7e9},
                           {12, 2.5e9}, {10, 3.333e9}, {8, 5.0e9}, {0, 1.0e10}};
constexpr int kGainCount = static_cast<int>(sizeof kGains / sizeof kGains[0]);
// Head select inputs (low two bits): the "None" source and the model ("VModel").
constexpr int kInputNone = 0;
constexpr int kInputModel = 1;

int feedbackCode() {
    int value = -1;
    return usbsim_kovo_register_get(kName, USBSIM_SPACE_REGISTER, 0, 3, &value) == USBSIM_OK ? value
                                                                                             : 1;
}

class KovoCalibration : public KovoTest {
protected:
    void TearDown() override {
        clock_.stop();
        KovoTest::TearDown();
    }

    int openDevice(const usbsim_kovo_cell& cell) {
        const int h = openKovo(kName, 10);
        EXPECT_GE(h, 0);
        EXPECT_EQ(usbsim_kovo_set_cell(kName, &cell), USBSIM_OK);
        velmora_hw_props props{};
        EXPECT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);
        EXPECT_EQ(props.ngains, kGainCount);
        return h;
    }

    // Gain g on channel 0, once the device has its feedback code.
    static void selectGain(int h, int g) {
        ASSERT_EQ(velmora_chan_set_gain(h, 0, g), VELMORA_ERR_OK);
        ASSERT_TRUE(waitUntil([&] { return feedbackCode() == kGains[g].code; })) << "gain " << g;
    }

    // The mean of `samples` samples of channel 0 at the holding level, in counts.
    static double meanCounts(int h, int samples) {
        const velmora_stimulus_segment level = levelFor(0.0, samples * kTick);
        EXPECT_EQ(velmora_stimulus_set(h, &level, 1, 1, 1, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
        std::vector<short> chunk(static_cast<std::size_t>(samples));
        double sum = 0.0;
        unsigned got = 0;
        for (int i = 0; i < 100 && got < chunk.size(); ++i) {
            unsigned actual = 0;
            unsigned long long first = 0;
            bool last = false;
            EXPECT_EQ(velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size() - got),
                                             chunk.data(), &actual, &first, &last),
                      VELMORA_ERR_OK);
            for (unsigned j = 0; j < actual; ++j) {
                sum += chunk[j];
            }
            got += actual;
            if (last) {
                break;
            }
        }
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        EXPECT_EQ(got, chunk.size());
        return got == 0 ? 0.0 : sum / got;
    }

    KovoClock clock_{kName};
};

// Every gain's scale comes out at the nominal 5 V / 32768 / Rf. The allowance is 1 %: the
// inverting DAC plays a level above 0 V one code short (0.039875 V for the 0.04 V asked), which
// makes the test step up to 0.63 % smaller than the procedure takes it to be.
TEST_F(KovoCalibration, ScaleCalibrationFindsTheNominalScales) {
    const int h = openDevice({10e6, 30e-12, 500e6, 5e-12, 0.005, 1e-12});
    ASSERT_GE(h, 0);
    clock_.start(h);
    ASSERT_EQ(velmora_auto_scale(h, true, 0), VELMORA_ERR_OK);
    bool enabled = false;
    ASSERT_EQ(velmora_auto_scale_enable_get(h, &enabled), VELMORA_ERR_OK);
    EXPECT_TRUE(enabled);
    for (int g = 0; g < kGainCount; ++g) {
        SCOPED_TRACE(g);
        selectGain(h, g);
        double scale = 0.0;
        ASSERT_EQ(velmora_acquire_i2d_scale(h, 0, &scale), VELMORA_ERR_OK);
        const double nominal = 5.0 / 32768.0 / kGains[g].ohm;
        EXPECT_NEAR(scale, nominal, 0.01 * nominal);
    }
}

// The converter's offset differs by input and gain. The calibration measures the "None" input
// for the sources "None" and "Head" and the model input for "VModel", at every gain, and the
// channel then takes the offset of its present source and gain off its samples. In this
// voltage-clamp configuration no command-current offset is measured.
TEST_F(KovoCalibration, AdcOffsetCalibrationFindsTheConverterOffsets) {
    const int h = openDevice({10e6, 30e-12, 500e6, 5e-12, 0.0, 0.0});
    ASSERT_GE(h, 0);
    const auto offsetOf = [](int input, int g) {
        return input == kInputNone ? 11 + 3 * g : -17 - 5 * g;
    };
    for (int g = 0; g < kGainCount; ++g) {
        for (const int input : {kInputNone, kInputModel}) {
            ASSERT_EQ(usbsim_kovo_set_adc_offset(kName, input, kGains[g].code, offsetOf(input, g)),
                      USBSIM_OK);
        }
    }
    clock_.start(h);
    const int from = usbsim_kovo_packet_count(kName);
    ASSERT_EQ(velmora_auto_calibrate(h, true, 0), VELMORA_ERR_OK);
    // The command-current offset belongs to the current clamp: in this voltage-clamp
    // configuration the stimulus DAC's reference (amplifier register 64) is not measured, and
    // it stays at mid-scale.
    for (const AmpWrite& w : ampWrites(kName, from)) {
        if (w.address == 64) {
            EXPECT_EQ(w.value, 2048);
        }
    }
    EXPECT_EQ(ampRegister(kName, 64), 2048);

    struct Source {
        int index;
        int measuredOn; // the input whose offset the source's entries hold
    };
    const Source sources[] = {{0, kInputNone}, {1, kInputNone}, {2, kInputModel}};
    for (const Source& s : sources) {
        ASSERT_EQ(velmora_chan_set_source(h, 0, s.index), VELMORA_ERR_OK);
        for (int g = 0; g < kGainCount; ++g) {
            SCOPED_TRACE(testing::Message() << "source " << s.index << ", gain " << g);
            ASSERT_EQ(velmora_chan_set_gain(h, 0, g), VELMORA_ERR_OK);
            int offset = 0;
            ASSERT_EQ(velmora_auto_calibrate_get(h, 0, &offset), VELMORA_ERR_OK);
            EXPECT_NEAR(offset, offsetOf(s.measuredOn, g), 1);
        }
    }
    // The samples of the open input at 0 V: the offset is gone.
    ASSERT_EQ(velmora_chan_set_source(h, 0, 0), VELMORA_ERR_OK);
    selectGain(h, 4);
    EXPECT_NEAR(meanCounts(h, 400), 0.0, 1.0) << "without calibration " << offsetOf(kInputNone, 4);
}

// The artifact template of a noiseless cell with its pipette capacitance uncompensated: the
// averaged current after each step, less the steady current ramped in over five samples, faded
// out over the last fifth of the pulse, per volt of step. The current after a step dV is the
// pipette's charge Cp dV in the first tick and the membrane's exponential
// dV Rm / (Rs + Rm) / Rs e^{-(k + 1) dt / tau} above the steady dV / (Rs + Rm).
TEST_F(KovoCalibration, ArtifactCaptureHoldsTheCellsTransient) {
    const double rs = 10e6, cm = 30e-12, rm = 200e6, cp = 5e-12;
    const int h = openDevice({rs, cm, rm, cp, 0.0, 0.0});
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_chan_set_source(h, 0, 1), VELMORA_ERR_OK); // "Head"
    ASSERT_EQ(velmora_chan_set(h, VELMORA_REG_CFAST, 0, 0.0), VELMORA_ERR_OK);
    selectGain(h, 0); // 0.5 GOhm: the pipette's 2 nA stay inside the converter
    double scale = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(h, 0, &scale), VELMORA_ERR_OK);
    clock_.start(h);
    // A step below 0 V: the DAC plays it exactly (-0.01 V is 80 codes).
    const double vStep = -0.01, tHold = 0.01, tStep = 0.005;
    ASSERT_EQ(velmora_auto_artifact_update(h, 0.0, tHold, vStep, tStep, 2, 0), VELMORA_ERR_OK);
    const int n = static_cast<int>(tStep / kTick + 0.5);
    std::vector<double> templ(static_cast<std::size_t>(n) + 10);
    int size = 0;
    ASSERT_EQ(velmora_auto_artifact_get(h, 0, templ.data(), static_cast<int>(templ.size()), &size),
              VELMORA_ERR_OK);
    ASSERT_EQ(size, n);

    const double tau = cm * rs * rm / (rs + rm);
    const auto current = [&](int k) { // per volt of step
        return (k == 0 ? cp / kTick : 0.0) +
               rm / (rs + rm) / rs * std::exp(-(k + 1) * kTick / tau) + 1.0 / (rs + rm);
    };
    double tail = 0.0;
    for (int k = n - n / 4; k < n; ++k) {
        tail += current(k);
    }
    tail /= n / 4;
    const int g = static_cast<int>(n * 0.8);
    const double fade = n - g;
    for (int k = 0; k < n; ++k) {
        const double ramp = k < 5 ? k / 5.0 : 1.0;
        const double taper = std::min(1.0, 1.0 - (k - g) / fade);
        const double expected = (current(k) - tail * ramp) * taper;
        // One count of the converter, per volt of the step.
        EXPECT_NEAR(templ[static_cast<std::size_t>(k)], expected, scale / std::fabs(vStep))
            << "sample " << k;
    }
    double capacitance = 0.0;
    ASSERT_EQ(velmora_auto_artifact_get_capacitance(h, 0, &capacitance), VELMORA_ERR_OK);
    EXPECT_GT(capacitance, cp);
}

// Calibrating every user configuration of an idle device succeeds on both families: the ADC
// offsets and scales in voltage clamp, and in current clamp the ADC offsets and the command
// current's offset, which the stimulus DAC's reference nulls, measured on the model source (the
// simulated device answers the reference's test step there). The device is back in its user
// configuration afterwards, with the scale calibration on, and, as every selection of a user
// configuration leaves them, the channel's gain, Bessel setting and offset-adjust mode at their
// defaults.
class KovoCalibrateAll : public KovoCalibration, public ::testing::WithParamInterface<int> {};

TEST_P(KovoCalibrateAll, EveryUserConfigurationIsCalibrated) {
    const int h = openKovo(kName, GetParam());
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_user_config_set(h, 1), VELMORA_ERR_OK);
    const auto settings = [h] {
        int gain = -1;
        int bessel = -1;
        VELMORA_OFFSET_ADJUST_MODE mode = -1;
        EXPECT_EQ(velmora_chan_get_gain(h, 0, &gain), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_chan_get_bessel(h, 0, &bessel), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_auto_comp_offset_adjust_mode_get(h, 0, &mode), VELMORA_ERR_OK);
        return std::vector<int>{gain, bessel, mode};
    };
    const std::vector<int> defaults = settings();
    ASSERT_EQ(velmora_chan_set_gain(h, 0, defaults[0] == 2 ? 3 : 2), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_bessel(h, 0, defaults[1] == 100 ? 200 : 100), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_auto_comp_offset_adjust_mode_set(h, 0, defaults[2] + 1), VELMORA_ERR_OK);
    ASSERT_NE(settings(), defaults);
    clock_.start(h);
    ASSERT_EQ(velmora_calibrate_all(h), VELMORA_ERR_OK);
    int current = -1;
    ASSERT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 1);
    bool enabled = false;
    ASSERT_EQ(velmora_auto_scale_enable_get(h, &enabled), VELMORA_ERR_OK);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(settings(), defaults);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, KovoCalibrateAll, ::testing::Values(3, 10),
                         [](const ::testing::TestParamInfo<int>& tested) {
                             return "product" + std::to_string(tested.param);
                         });

} // namespace
} // namespace kovo_device_test
