// The calibration switches on a device of the FPGA back end, opened on the simulated Orvane
// Plus: opening leaves the correction off and the channels at their nominal scales, and the
// switches follow the user configurations.
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "sim_control.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

namespace {

using OrvanecAPI::HardwareOpalKelly;

// 5 V over 32768 counts divided by the gain's feedback resistance, times 2 for every bit the
// samples have less than 16 (down to 12).
double nominal(HardwareOpalKelly& hw, int channel) {
    const int bits = hw.hwProps.bits_per_sample;
    const double factor = bits >= 12 && bits < 16 ? static_cast<double>(1 << (16 - bits)) : 1.0;
    const double rf = hw.feedbackResistances.at(static_cast<std::size_t>(hw.getGain(channel)));
    return factor * 5.0 / 32768 / rf;
}

TEST(OpenedFpgaDevice, SwitchesFollowTheUserConfigurations) {
    vmu::set_sleep_scale(0.0);
    attach_test_module();
    HardwareOpalKelly hw(kSerial, 0, false);
    ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
    ASSERT_GE(hw.hwProps.user_config_count, 2);
    EXPECT_FALSE(hw.autoCalibrateEnableGet());
    EXPECT_FALSE(hw.autoScaleEnableGet());
    for (int c = 0; c < hw.hwProps.nchans; ++c) {
        EXPECT_EQ(hw.getQueue(c)->offset.load(), 0) << c;
        EXPECT_DOUBLE_EQ(hw.getI2DScale(c), nominal(hw, c)) << c;
    }

    for (int u = 0; u < hw.calibration.adcOffsetTables.count(); ++u) {
        hw.calibration.adcOffsetTables.entry(u).fill(3 * (u + 1));
    }
    hw.autoCalibrateEnable(true);
    for (int c = 0; c < hw.hwProps.nchans; ++c) {
        EXPECT_EQ(hw.getQueue(c)->offset.load(), 3) << c;
    }
    // The current-clamp configuration has a command current: switching the calibration off
    // there also clears the command-current trim of the channels following stimulus 0.
    ASSERT_EQ(hw.setUserConfig(1), VELMORA_ERR_OK);
    ASSERT_TRUE(hw.hwProps.supports_icmd);
    EXPECT_TRUE(hw.autoCalibrateEnableGet());
    for (int c = 0; c < hw.hwProps.nchans; ++c) {
        EXPECT_EQ(hw.getQueue(c)->offset.load(), 6) << c;
        hw.registers.icmd_adj->setValue(c, 4.0);
    }
    hw.autoCalibrate(false, 0);
    EXPECT_FALSE(hw.autoCalibrateEnableGet());
    for (int c = 0; c < hw.hwProps.nchans; ++c) {
        EXPECT_EQ(hw.getQueue(c)->offset.load(), 0) << c;
        EXPECT_EQ(hw.registers.icmd_adj->getValue(c), 0.0) << c;
    }
}

} // namespace
