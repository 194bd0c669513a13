// What the procedures change, through the C interface on simulated FPGA modules: the compensation
// only the registers that are compensation on the model, the calibrations nothing they could not
// measure.
#include "fpga_acquisition_support.h"

#include "api/orvane3000api.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace fpga_acquisition_test;

// Attaches a module of the given kind beside the default set and opens it.
bool attachAndOpen(OpenDevice& d, const char* serial, int deviceType, int version,
                   const std::vector<int>& boards = {}) {
    fpsim_module_config config{};
    SIM(fpsim_config_init)(&config, serial, deviceType, version);
    if (!boards.empty()) {
        config.board_count = static_cast<int>(boards.size());
        for (std::size_t i = 0; i < boards.size(); ++i) {
            config.boards[i] = boards[i];
        }
    }
    EXPECT_EQ(SIM(fpsim_attach)(&config), FPSIM_OK);
    if (!d.open(serial)) {
        return false;
    }
    EXPECT_EQ(SIM(fpsim_set_data_mode)(serial, FPSIM_DATA_CELL), FPSIM_OK);
    return true;
}

// ---- The compensation's registers ------------------------------------------------------------

// What the register exports answer for CFast and CSlow A to C of channel 0, with their codes.
struct StageReadings {
    std::array<VELMORA_ERRNUM, 4> codes{};
    std::array<double, 4> values{};
    double scale = 0.0;

    bool operator==(const StageReadings&) const = default;
};

StageReadings readStages(int h) {
    StageReadings r;
    for (int i = 0; i < 4; ++i) {
        const auto k = static_cast<std::size_t>(i);
        r.codes[k] = velmora_chan_get(h, static_cast<VELMORA_REGISTER>(i), 0, &r.values[k]);
    }
    EXPECT_EQ(velmora_acquire_i2d_scale(h, 0, &r.scale), VELMORA_ERR_OK);
    return r;
}

struct CompensationCase {
    const char* name;
    const char* serial;
    int deviceType;
    int version;
    // The model's CFast is a compensation register: the measurement sets it.
    bool compensates;
};

class CompensationRegisters : public SimFixture,
                              public ::testing::WithParamInterface<CompensationCase> {};

// The Lorimel's variants 1 and 2 keep their amplifier's stage registers (S1 and S2 base and gain)
// where other models keep CFast and CSlow A to C; the compensation asked for every capacitance
// register leaves them, and with them the channel's scale, as they were (variants 128 and 129
// have none there at all). On a model with a fast capacitance compensation (the Orvane Plus) it
// is measured and set.
TEST_P(CompensationRegisters, AreOnlyThoseThatCompensate) {
    const CompensationCase& c = GetParam();
    OpenDevice d;
    ASSERT_TRUE(attachAndOpen(d, c.serial, c.deviceType, c.version));
    if (d.device->identity.model != VELMORA_HW_MODEL_LORIMEL) {
        ASSERT_EQ(velmora_chan_set_stimulus(d.h, 0, 0), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_chan_set_source(d.h, 0, 1), VELMORA_ERR_OK);
        // Full scale, which the cell's pipette capacitance does not need.
        ASSERT_EQ(velmora_chan_set_pct(d.h, VELMORA_REG_CFAST, 0, 100.0), VELMORA_ERR_OK);
    }
    const StageReadings before = readStages(d.h);

    EXPECT_EQ(velmora_auto_comp(d.h, 0.01, 0.005, 0.01, 0.005, true, false, true, true, true, true,
                                true, false, 0.0, 1, 0),
              VELMORA_ERR_OK);

    const StageReadings after = readStages(d.h);
    if (c.compensates) {
        EXPECT_EQ(after.codes[0], VELMORA_ERR_OK);
        EXPECT_NE(after.values[0], before.values[0]) << "CFast was not measured";
        EXPECT_EQ(after.scale, before.scale);
        return;
    }
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(::testing::Message() << "register " << k);
        EXPECT_EQ(after.codes[k], before.codes[k]);
        EXPECT_EQ(after.values[k], before.values[k]);
    }
    EXPECT_EQ(after.scale, before.scale);
}

INSTANTIATE_TEST_SUITE_P(
    Models, CompensationRegisters,
    ::testing::Values(CompensationCase{"Lorimel1", "SIMLORIM01", 8, 1, false},
                      CompensationCase{"Lorimel2", "SIMLORIM02", 8, 2, false},
                      CompensationCase{"Lorimel128", "SIMLORI128", 8, 128, false},
                      CompensationCase{"Lorimel129", "SIMLORI129", 8, 129, false},
                      CompensationCase{"OrvanePlus", "SIMORVPL01", 3, 1, true}),
    [](const ::testing::TestParamInfo<CompensationCase>& info) { return info.param.name; });

// ---- The Lorimel's scale calibration during the caller's run -----------------------------------

// The Lorimel's scale calibration measures with the front end's high-pass filter at its slowest
// corner: inside the caller's continuous run the filter would carry the run's level and every
// earlier sweep into each sweep (the scales came out up to 40 % low). It is refused with
// VELMORA_ERR_DEVICE_CONTENTION before anything reaches the module, and the scale calibration
// stays as it was, stored tables and switch; the caller's run goes on.
class Calibrations : public SimFixture {};

TEST_F(Calibrations, LorimelScaleCalibrationIsRefusedDuringTheCallersRun) {
    constexpr const char* kLorimel = "SIMLORIME1";
    OpenDevice d;
    ASSERT_TRUE(d.open(kLorimel));
    ASSERT_EQ(SIM(fpsim_set_data_mode)(kLorimel, FPSIM_DATA_CELL), FPSIM_OK);
    const int uc = d.device->identity.userConfig;
    const auto stored = d.device->calibration.scaleTables.entry(uc);
    bool wasEnabled = true;
    ASSERT_EQ(velmora_auto_scale_enable_get(d.h, &wasEnabled), VELMORA_ERR_OK);
    double scale = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(d.h, 0, &scale), VELMORA_ERR_OK);

    ASSERT_EQ(velmora_acquire_start(d.h, 1, true, false, false, false), VELMORA_ERR_OK);
    const int commandsBefore = SIM(fpsim_command_count)(kLorimel);
    EXPECT_EQ(velmora_auto_scale(d.h, true, 0), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(SIM(fpsim_command_count)(kLorimel), commandsBefore);
    EXPECT_TRUE(d.device->isAcquiring());
    EXPECT_EQ(velmora_acquire_stop(d.h), VELMORA_ERR_OK);

    EXPECT_TRUE(d.device->calibration.scaleTables.entry(uc) == stored);
    bool enabled = !wasEnabled;
    ASSERT_EQ(velmora_auto_scale_enable_get(d.h, &enabled), VELMORA_ERR_OK);
    EXPECT_EQ(enabled, wasEnabled);
    double now = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(d.h, 0, &now), VELMORA_ERR_OK);
    EXPECT_EQ(now, scale);
}

// On the simulated Lorimel the measurement's input (source 1) loops the 1 V command step back
// unattenuated, so the formula's 10 mV test signal is not what it sees, and the result lies
// about 60 times below the channel's scale. It is refused with VELMORA_ERR_INTERNAL, as the
// other models' flat sweeps are, and nothing of the calibration changes.
TEST_F(Calibrations, LorimelScaleOfAnotherSignalIsRefusedAndNothingChanges) {
    constexpr const char* kLorimel = "SIMLORIME1";
    OpenDevice d;
    ASSERT_TRUE(d.open(kLorimel));
    const int uc = d.device->identity.userConfig;
    const auto stored = d.device->calibration.scaleTables.entry(uc);
    const auto offsets = d.device->calibration.scaleOffsetTables.entry(uc);
    bool wasEnabled = true;
    ASSERT_EQ(velmora_auto_scale_enable_get(d.h, &wasEnabled), VELMORA_ERR_OK);
    double scale = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(d.h, 0, &scale), VELMORA_ERR_OK);

    EXPECT_EQ(velmora_auto_scale(d.h, true, 0), VELMORA_ERR_INTERNAL);

    EXPECT_TRUE(d.device->calibration.scaleTables.entry(uc) == stored);
    EXPECT_TRUE(d.device->calibration.scaleOffsetTables.entry(uc) == offsets);
    bool enabled = !wasEnabled;
    ASSERT_EQ(velmora_auto_scale_enable_get(d.h, &enabled), VELMORA_ERR_OK);
    EXPECT_EQ(enabled, wasEnabled);
    double now = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(d.h, 0, &now), VELMORA_ERR_OK);
    EXPECT_EQ(now, scale);
}

// ---- The ADC offset calibration of a channel it cannot measure ---------------------------------

// A Delvar module with one channel board: the channels of the empty slots read the converter's
// lowest code, a flat word. The ADC offset calibration refuses that measurement with
// VELMORA_ERR_INTERNAL and stores nothing of the call, for the channels it could measure
// neither; the channels' settings are back.
TEST_F(Calibrations, AdcCalibrationRefusesAChannelAtTheRail) {
    constexpr const char* kDelvar = "SIMDELV1BD";
    OpenDevice d;
    ASSERT_TRUE(attachAndOpen(d, kDelvar, 5, 128, {1, 7}));
    const int nchans = d.device->hwProps.nchans;
    for (int c = 0; c < nchans; ++c) {
        ASSERT_EQ(velmora_chan_set_stimulus(d.h, c, 0), VELMORA_ERR_OK);
    }
    ASSERT_EQ(velmora_chan_set_gain(d.h, 0, 1), VELMORA_ERR_OK);
    const int uc = d.device->identity.userConfig;
    const auto stored = d.device->calibration.adcOffsetTables.entry(uc);

    EXPECT_EQ(velmora_auto_calibrate(d.h, true, 0), VELMORA_ERR_INTERNAL);

    EXPECT_TRUE(d.device->calibration.adcOffsetTables.entry(uc) == stored);
    int gain = -1;
    ASSERT_EQ(velmora_chan_get_gain(d.h, 0, &gain), VELMORA_ERR_OK);
    EXPECT_EQ(gain, 1);
    EXPECT_FALSE(d.device->isAcquiring());
}

} // namespace
