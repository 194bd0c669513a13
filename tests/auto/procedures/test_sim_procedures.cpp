// The measuring procedures on simulated FPGA modules of both packet families with the
// simulator's patched cells: pipette offset nulling brings every channel's current to zero
// within the simulated noise, the ADC offset and scale calibrations find what the simulator
// injects, the tables survive a calibration file round trip, and a failure part-way (a failed
// transfer, an unplugged module) returns its code and leaves registers, stimulus and channel
// settings as they were.
#include "auto_compensation/auto_frame.h"
#include "frontpanel/frontpanel_library.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "sim_control.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using OrvanecAPI::HardwareOpalKelly;

// The refinement that follows the offset nulling is the compensation's; these tests look at
// the nulling itself.
class Device : public HardwareOpalKelly {
public:
    using HardwareOpalKelly::HardwareOpalKelly;
    void autoCompensate(double, double, double, double, bool, bool, bool, bool, bool, bool, bool,
                        bool, double, int, int) override {
        ++refinements;
    }
    using HardwareOpalKelly::autoCompensate;
    // Unplugs the module when the acquisition with this number (counted from 1) starts.
    VELMORA_ERRNUM startAcquire(int multiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override {
        if (++starts == unplugAtStart) {
            FPSIM(fpsim_unplug)(identity.serialNumber.c_str());
        }
        return HardwareOpalKelly::startAcquire(multiplier, continuous, startStimuli,
                                               continuousStimuli, startOnTrigger, internalRun);
    }
    int refinements = 0;
    int starts = 0;
    int unplugAtStart = 0;
};

struct Module {
    const char* serial;
    int deviceType;
    int version;
    const char* family;
};
void PrintTo(const Module& m, std::ostream* os) { *os << m.serial; }

template <class F>
VELMORA_ERRNUM codeOf(F&& f) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

template <class T, std::size_t N>
bool same(const OrvanecAPI::UserConfigTables<T, N>& a,
          const OrvanecAPI::UserConfigTables<T, N>& b) {
    if (a.count() != b.count()) {
        return false;
    }
    for (int u = 0; u < a.count(); ++u) {
        if (!(a.entry(u) == b.entry(u))) {
            return false;
        }
    }
    return true;
}

class SimProcedures : public ::testing::TestWithParam<Module> {
protected:
    void SetUp() override {
        vmu::set_sleep_scale(0.0);
        vmu::set_trace_stream(nullptr);
        ASSERT_TRUE(loadFrontPanelLibrary());
        FPSIM(fpsim_detach_all)();
        FPSIM(fpsim_set_pipe_timeout_ms)(1000);
        FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
        fpsim_module_config config{};
        FPSIM(fpsim_config_init)
        (&config, GetParam().serial, GetParam().deviceType, GetParam().version);
        ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK);
        ASSERT_EQ(FPSIM(fpsim_set_data_mode)(serial(), FPSIM_DATA_CELL), FPSIM_OK);
        device = std::make_unique<Device>(serial(), 0, false);
        ASSERT_EQ(device->initError, VELMORA_ERR_OK);
        // Every channel follows stimulus 0, whose waveform and holding level the procedures
        // borrow and must give back.
        // The head input (source 1) carries the cell, at the highest gain (a few picoamperes
        // are then many counts).
        for (int c = 0; c < device->hwProps.nchans; ++c) {
            device->setStimulusSelect(c, 0, true);
            device->setSource(c, 1);
            device->setGain(c, device->hwProps.ngains - 1, true);
        }
        device->setVcmd(OrvanecAPI::makeTestStimulus(*device, {{0.0, 0.01}, {0.02, 0.02}}), 0);
        device->setStimulusHold(0.0, 0);
    }
    void TearDown() override {
        device.reset();
        FPSIM(fpsim_detach_all)();
    }
    const char* serial() const { return GetParam().serial; }

    // The cell of every channel: a distinct pipette junction offset each, 1 pA of noise.
    void patchCells(double firstOffsetVolts) {
        for (int c = 0; c < device->hwProps.nchans; ++c) {
            fpsim_cell_params p{10e6,
                                30e-12,
                                500e6,
                                5e-12,
                                firstOffsetVolts + 0.002 * c,
                                1e-12,
                                static_cast<unsigned>(100 + c)};
            ASSERT_EQ(FPSIM(fpsim_set_cell)(serial(), c, &p), FPSIM_OK);
        }
    }

    // The mean current of every channel over one internal sweep of a 0 V stimulus, in amperes.
    std::vector<double> meanCurrents() {
        OrvanecAPI::RestoreStimulusOnDestruction guard(device.get(), 0);
        device->setStimulusHold(0.0, 0);
        device->setVcmd(OrvanecAPI::makeTestStimulus(*device, {{0.0, 0.05}}), 0);
        std::vector<std::vector<std::int16_t>> samples;
        device->DiagnosticsAcquire(0, samples);
        std::vector<double> means;
        for (int c = 0; c < device->hwProps.nchans; ++c) {
            const auto& s = samples.at(static_cast<std::size_t>(c));
            double sum = 0.0;
            for (std::int16_t v : s) {
                sum += v;
            }
            means.push_back(sum / static_cast<double>(s.size()) * device->getI2DScale(c));
        }
        guard.restore();
        return means;
    }

    // What a failed procedure must leave as it was.
    struct Settings {
        std::vector<int> gains, sources, codes;
        int segments;
        double hold;
        bool operator==(const Settings&) const = default;
    };
    Settings settings() {
        Settings s;
        for (int c = 0; c < device->hwProps.nchans; ++c) {
            s.gains.push_back(device->getGain(c));
            s.sources.push_back(device->getSource(c));
        }
        for (const auto& reg : device->registers.objects) {
            for (int c = 0; c < device->hwProps.nchans; ++c) {
                s.codes.push_back(reg->getChannelCache()->get(c));
            }
        }
        s.segments = device->getVcmd(0)->segment_count();
        s.hold = device->getStimulusHold(0);
        return s;
    }

    std::unique_ptr<Device> device;
};

// Nulling brings every channel's current at 0 V to zero, from junction offsets of several
// millivolts (about 30 to 280 pA through the 510 MOhm cell): within what one code of the coarse
// pipette-offset register moves (the simulated heads act on the coarse register only) and one
// count of the channel (the resolution of the sweeps), plus a margin for the cell's 1 pA of
// noise averaged over the sweep.
TEST_P(SimProcedures, OffsetNullingZeroesEveryChannel) {
    patchCells(0.015);
    const double oneCode = device->registers.jp->getLsb() * 1e-3 / 510e6;
    // One count of the channel is the resolution of the sweeps that place the zero crossing.
    const double tolerance = oneCode + device->getI2DScale(0) + 0.3e-12;
    const std::vector<double> before = meanCurrents();
    for (int c = 0; c < device->hwProps.nchans; ++c) {
        ASSERT_GT(std::fabs(before[static_cast<std::size_t>(c)]), 2 * tolerance) << c;
    }
    device->autoOffset(0.0, 0);
    EXPECT_EQ(device->refinements, 3);
    const std::vector<double> after = meanCurrents();
    for (int c = 0; c < device->hwProps.nchans; ++c) {
        EXPECT_NEAR(after[static_cast<std::size_t>(c)], 0.0, tolerance) << "channel " << c;
    }
    EXPECT_EQ(device->getVcmd(0)->segment_count(), 2);
}

// A transfer that fails part-way, or a module unplugged before the measurement: the code comes
// back and every register, channel setting and the borrowed stimulus are as before.
TEST_P(SimProcedures, FailurePartWayLeavesTheDeviceAsItWas) {
    patchCells(0.004);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"offset nulling", [&] { device->autoOffset(20.0, 0); }},
        {"ADC offsets", [&] { device->autoCalibrate(true, 0); }},
        {"scales", [&] { device->autoScale(true, 0); }},
    };
    // Gains of 101 MOhm and less take the nominal scale without a measurement.
    bool measuresScales = false;
    for (int g = 0; g < device->hwProps.ngains; ++g) {
        measuresScales =
            measuresScales || device->feedbackResistances.at(static_cast<std::size_t>(g)) > 1.01e8;
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.name == std::string("scales") && !measuresScales) {
            continue;
        }
        const Settings before = settings();
        ASSERT_EQ(FPSIM(fpsim_inject_fault)(serial(), FPSIM_FAULT_FAILED_READ, 1000), FPSIM_OK);
        EXPECT_NE(codeOf(k.call), VELMORA_ERR_OK);
        FPSIM(fpsim_inject_fault)(serial(), FPSIM_FAULT_FAILED_READ, 0);
        EXPECT_TRUE(settings() == before);
        EXPECT_FALSE(device->isAcquiring());
    }

    // Unplugged at the second sweep of the ADC offset calibration: the channels' settings as
    // the library holds them are those of before, though the module can no longer be told.
    const Settings before = settings();
    device->starts = 0;
    device->unplugAtStart = 2;
    EXPECT_NE(codeOf([&] { device->autoCalibrate(true, 0); }), VELMORA_ERR_OK);
    EXPECT_TRUE(settings() == before);
    EXPECT_FALSE(device->isAcquiring());
}

// The stored tables go to a calibration file and come back unchanged into a device whose
// tables were cleared.
TEST_P(SimProcedures, CalibrationSurvivesTheFileRoundTrip) {
    patchCells(0.0);
    device->autoCalibrate(true, 0);
    device->autoScale(true, 0);
    const auto measured = device->calibration;
    char path[] = "/tmp/velmora_procedures_cal_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    vmu::file_handle file = vmu::file_create(path);
    ASSERT_EQ(device->saveCalibrationToFile(&file), VELMORA_ERR_OK);
    vmu::file_close(file);
    device->allocateCalibrationTables();
    device->autoCalibrateEnable(false);
    device->autoScaleEnable(false);
    file = vmu::file_open_read(path);
    ASSERT_EQ(device->loadCalibrationFromFile(&file), VELMORA_ERR_OK);
    vmu::file_close(file);
    std::remove(path);
    EXPECT_TRUE(same(device->calibration.adcOffsetTables, measured.adcOffsetTables));
    EXPECT_TRUE(same(device->calibration.scaleTables, measured.scaleTables));
    EXPECT_TRUE(same(device->calibration.scaleOffsetTables, measured.scaleOffsetTables));
    EXPECT_TRUE(
        same(device->calibration.stimulusDacOffsetTables, measured.stimulusDacOffsetTables));
    EXPECT_TRUE(device->autoCalibrateEnableGet());
    EXPECT_TRUE(device->autoScaleEnableGet());
}

// ADC offsets injected per gain (the open input, source 0, shows only them) are found for every
// gain and table source, and once they are active the channels read zero there.
TEST_P(SimProcedures, AdcCalibrationFindsTheOffsetOfEveryGain) {
    const int gains = device->hwProps.ngains;
    std::vector<int> injected;
    for (int g = 0; g < gains; ++g) {
        injected.push_back((g % 2 == 0 ? 1 : -1) * (17 + 11 * g));
        ASSERT_EQ(FPSIM(fpsim_set_adc_offset)(
                      serial(), 0x8000, device->feedbackResistances.at(static_cast<std::size_t>(g)),
                      injected.back()),
                  FPSIM_OK);
    }
    device->autoCalibrate(true, 0);
    const auto& table = device->calibration.adcOffsetTables.entry(device->identity.userConfig);
    for (int s = 0; s < device->hwProps.nsources; ++s) {
        for (int g = 0; g < gains; ++g) {
            for (int c = 0; c < device->hwProps.nchans; ++c) {
                ASSERT_EQ(table.at(s, g, 0, c), injected[static_cast<std::size_t>(g)])
                    << "source " << s << " gain " << g << " channel " << c;
            }
        }
    }
    for (int g = 0; g < gains; ++g) {
        for (int c = 0; c < device->hwProps.nchans; ++c) {
            device->setSource(c, 0);
            device->setGain(c, g, true);
        }
        const std::vector<double> means = meanCurrents();
        for (int c = 0; c < device->hwProps.nchans; ++c) {
            EXPECT_EQ(means[static_cast<std::size_t>(c)], 0.0) << "gain " << g << " channel " << c;
        }
    }
}

// A gain error injected into the module is what the scale calibration measures through the
// 110 MOhm model input: every measured gain's scale comes out as its nominal scale divided by
// (1 + error), to the resolution of the stimulus DAC's test levels.
TEST_P(SimProcedures, ScaleCalibrationRecoversTheGainError) {
    std::vector<int> measured;
    for (int g = 0; g < device->hwProps.ngains; ++g) {
        if (device->feedbackResistances.at(static_cast<std::size_t>(g)) > 1.01e8) {
            measured.push_back(g);
        }
    }
    if (measured.empty()) {
        GTEST_SKIP() << "every gain of this head is 101 MOhm or less: its scales are nominal, "
                        "nothing is measured";
    }
    ASSERT_EQ(FPSIM(fpsim_set_model_resistor)(serial(), 1.1e8), FPSIM_OK);
    ASSERT_EQ(FPSIM(fpsim_set_gain_error)(serial(), 0x8000, 0.03), FPSIM_OK);
    ASSERT_EQ(FPSIM(fpsim_set_gain_error)(serial(), 1, -0.05), FPSIM_OK);
    device->autoScale(true, 0);
    ASSERT_TRUE(device->autoScaleEnableGet());
    const int bits = device->hwProps.bits_per_sample;
    const double factor = bits >= 12 && bits < 16 ? static_cast<double>(1 << (16 - bits)) : 1.0;
    const auto& table = device->calibration.scaleTables.entry(device->identity.userConfig);
    for (int g : measured) {
        const double nominal =
            factor * 5.0 / 32768 / device->feedbackResistances.at(static_cast<std::size_t>(g));
        // The test step is as exact as the stimulus DAC makes its two levels (the procedure
        // divides by the step it asked for), within 0.2 % beyond that.
        const double ohms = device->feedbackResistances.at(static_cast<std::size_t>(g));
        const double step = ohms <= 1e9 ? 0.08 : ohms < 7e9 ? 0.04 : 0.02;
        const double tolerance = device->hwProps.stimulus_value_lsb / step + 2e-3;
        for (int c = 0; c < device->hwProps.nchans; ++c) {
            const double error = c == 1 ? -0.05 : 0.03;
            EXPECT_NEAR(table.at(g, c) * (1.0 + error) / nominal, 1.0, tolerance)
                << "gain " << g << " channel " << c;
        }
    }
    // The channels' present gains take the measured scales.
    const int g = measured.back();
    device->setGain(1, g, true);
    EXPECT_DOUBLE_EQ(device->getI2DScale(1), table.at(g, 1));
}

INSTANTIATE_TEST_SUITE_P(Families, SimProcedures,
                         ::testing::Values(Module{"AP-PLUS140", 3, 140, "A"},
                                           Module{"AP-KELVO128", 7, 128, "B"},
                                           Module{"AP-CASTRA129", 6, 129, "B2"}),
                         [](const ::testing::TestParamInfo<Module>& p) {
                             const std::string family = p.param.family;
                             return std::string(family == "A"   ? "FamilyA_OrvanePlus"
                                                : family == "B" ? "FamilyB_Kelvo"
                                                                : "FamilyB_Castra");
                         });

// The command-current offset in the current-clamp configuration of the Orvane Plus: the trim
// of every channel ends where the injected offset is cancelled, to one code of the trim, and
// the channels then read zero within what half a code leaves.
TEST(SimCommandCurrent, TrimCancelsTheOffsetInCurrentClamp) {
    vmu::set_sleep_scale(0.0);
    ASSERT_TRUE(loadFrontPanelLibrary());
    FPSIM(fpsim_detach_all)();
    FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
    const char* serial = "AP-PLUSICMD";
    fpsim_module_config config{};
    FPSIM(fpsim_config_init)(&config, serial, 3, 140);
    ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK);
    ASSERT_EQ(FPSIM(fpsim_set_data_mode)(serial, FPSIM_DATA_CELL), FPSIM_OK);
    Device device(serial, 0, false);
    ASSERT_EQ(device.initError, VELMORA_ERR_OK);
    ASSERT_EQ(device.setUserConfig(1), VELMORA_ERR_OK);
    ASSERT_TRUE(device.hwProps.supports_icmd);
    const int nchans = device.hwProps.nchans;
    constexpr double kCountsPerMv = 20.0;
    for (int c = 0; c < nchans; ++c) {
        device.setStimulusSelect(c, 0, true);
        ASSERT_EQ(FPSIM(fpsim_set_icmd_offset)(serial, c, -30.0 + 7.5 * c, kCountsPerMv), FPSIM_OK);
    }
    device.setVcmd(OrvanecAPI::makeTestStimulus(device, {{0.0, 0.01}}), 0);
    device.setStimulusHold(0.0, 0);

    device.autoCalibrate(true, 0);
    const double lsb = device.registers.icmd_adj->getLsb();
    for (int c = 0; c < nchans; ++c) {
        EXPECT_NEAR(device.registers.icmd_adj->getValue(c), -30.0 + 7.5 * c, lsb) << c;
    }
    // Source 2 (the model input, quiet at 0 V) shows the offset alone.
    for (int c = 0; c < nchans; ++c) {
        device.setSource(c, 2);
    }
    std::vector<std::vector<std::int16_t>> samples;
    device.setVcmd(OrvanecAPI::makeTestStimulus(device, {{0.0, 0.02}}), 0);
    device.DiagnosticsAcquire(0, samples);
    for (int c = 0; c < nchans; ++c) {
        const auto& s = samples.at(static_cast<std::size_t>(c));
        double sum = 0.0;
        for (std::int16_t v : s) {
            sum += v;
        }
        EXPECT_LE(std::fabs(sum / static_cast<double>(s.size())), kCountsPerMv * lsb / 2 + 1) << c;
    }
    FPSIM(fpsim_detach_all)();
}

} // namespace
