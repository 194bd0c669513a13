// The stimulus guard gives the holding level back on the DAC code it had, on devices whose level
// conversion adds half a step and truncates toward zero: a plain DAC (code = int(v / lsb + 0.5)
// + 2048) and an inverting one (code = int(-v / lsb + 0.5) + 2048), whose levels read back as the
// values of their codes.
#include "sweep_device.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace procedures_test {
namespace {

using OrvanecAPI::RestoreStimulusOnDestruction;

constexpr double kLsb = 0.000125;

class QuantisingDevice : public SweepDevice {
public:
    explicit QuantisingDevice(bool inverting) : inverting_(inverting) {
        hwProps.stimulus_value_lsb = kLsb;
    }
    void setStimulusHold(double value, int stimulus) override {
        SweepDevice::setStimulusHold(value, stimulus);
        const int sign = inverting_ ? -1 : 1;
        codes[stimulus] = static_cast<int>(sign * value / kLsb + 0.5) + 2048;
        holds.at(static_cast<std::size_t>(stimulus)) = sign * (codes[stimulus] - 2048) * kLsb;
    }
    std::map<int, int> codes;

private:
    bool inverting_;
};

struct HoldCase {
    const char* name;
    bool inverting;
    double hold;
};

const HoldCase kHolds[] = {
    {"plain_negative", false, -0.005},     {"plain_negative_two_steps", false, -2 * kLsb},
    {"plain_positive", false, 0.005},      {"plain_zero", false, 0.0},
    {"inverting_positive", true, 0.005},   {"inverting_positive_two_steps", true, 2 * kLsb},
    {"inverting_negative", true, -0.0049}, {"inverting_full_scale", true, 0.255},
};

class GuardHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(GuardHold, HoldingLevelComesBackOnItsCode) {
    QuantisingDevice d(GetParam().inverting);
    d.setStimulusHold(GetParam().hold, 0);
    const int code = d.codes[0];
    const double level = d.getStimulusHold(0);
    {
        RestoreStimulusOnDestruction guard(&d, 0);
        d.setStimulusHold(0.02, 0);
        d.log.clear();
        guard.restore();
    }
    EXPECT_EQ(d.codes[0], code);
    EXPECT_EQ(d.getStimulusHold(0), level);
    // The stimulus follows the holding level, once.
    ASSERT_FALSE(d.log.empty());
    EXPECT_EQ(d.log.back(), "setVcmd 0 0");
}

INSTANTIATE_TEST_SUITE_P(Dacs, GuardHold, ::testing::ValuesIn(kHolds),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace procedures_test
