// A device with a real model's register table and user configurations of its own shape, whose
// calibration operations are the interface's own bodies (the recording test device replaces
// them), and whose change of user configuration does for the calibration what a back end's
// does: new counts, offset-adjust state cleared, the three switches applied again with their
// stored flags. Built in the empty working directory of TableFixture.
#pragma once

#include "channel_settings_fixture.h"
#include "files_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace velmora_test {

class CalibDevice : public FilesDevice {
public:
    // `icmdConfigs`: the user configurations that report supports_icmd. Every channel follows
    // stimulus 0.
    // `propsUserConfig`: the configuration code the register table is built for.
    CalibDevice(VELMORA_HW_MODEL model, int version, std::vector<ConfigShape> shapes,
                std::set<int> icmdConfigs = {}, int propsUserConfig = 0)
        : FilesDevice(std::move(shapes)), icmd(std::move(icmdConfigs)) {
        identity.model = model;
        hwProps.hw_model = model;
        identity.hwVersion = version;
        identity.propsUserConfig = propsUserConfig;
        hwProps.supports_icmd = icmd.count(0) > 0;
        hwPropsEx01.supports_hpf = model == VELMORA_HW_MODEL_LORIMEL;
        labels.gainLabels.assign(4, u"");
        feedbackResistances.assign(4, 0.0);
        registers.build();
        registers.applyDefaults();
        offsetAdjustModes.assign(static_cast<std::size_t>(hwProps.nchans), 0);
        offsetAdjustCoefficients.assign(static_cast<std::size_t>(hwProps.nchans), 0.0);
        follow({{0, allChannels()}});
        writes.clear();
        calls.clear();
        offsetCalls.clear();
    }

    // The interface's own bodies.
    void applyChannelOffsets(int channel) override {
        offsetCalls.push_back(channel);
        Hardware::applyChannelOffsets(channel);
    }
    void autoCalibrateEnable(bool enable) override { Hardware::autoCalibrateEnable(enable); }
    void autoScaleEnable(bool enable) override { Hardware::autoScaleEnable(enable); }
    void autoCalibrate(bool enable, int stimulus) override {
        Hardware::autoCalibrate(enable, stimulus);
    }
    void autoScale(bool enable, int stimulus) override { Hardware::autoScale(enable, stimulus); }
    VELMORA_ERRNUM getOffsets(int gain, double* offsets) override {
        return Hardware::getOffsets(gain, offsets);
    }
    VELMORA_ERRNUM setOffsets(int gain, const double* offsets) override {
        return Hardware::setOffsets(gain, offsets);
    }

    // A back end's change of user configuration, as far as the calibration goes. The channel
    // count stays (the channel objects are not rebuilt here).
    VELMORA_ERRNUM setUserConfig(int uc) override {
        const ConfigShape& s = configs.at(static_cast<std::size_t>(uc));
        identity.userConfig = uc;
        identity.propsUserConfig = uc;
        hwProps.nsources = s.sources;
        hwProps.ngains = s.gains;
        hwProps.nstimuli = s.stimuli;
        hwPropsEx01.hpf_value_max = s.hpfMax;
        hwProps.supports_icmd = icmd.count(uc) > 0;
        offsetAdjustModes.assign(static_cast<std::size_t>(hwProps.nchans), 0);
        offsetAdjustCoefficients.assign(static_cast<std::size_t>(hwProps.nchans), 0.0);
        autoCalibrateApply(autoCalibrateEnabled);
        autoScaleEnable(autoScaleEnabled);
        autoOffsetIcmdApply(stimulusDacOffsetsEnabled);
        return VELMORA_ERR_OK;
    }

    // Which channels follow which stimulus; channels not named follow none.
    void follow(const std::vector<std::pair<int, std::set<int>>>& sets) {
        const vmu::LockGuard lock(stimulusChannelsMutex);
        stimulusChannels.assign(static_cast<std::size_t>(hwProps.nstimuli) + 1, {});
        for (const auto& [stimulus, members] : sets) {
            stimulusChannels.at(static_cast<std::size_t>(stimulus)) = members;
        }
    }

    std::set<int> allChannels() const {
        std::set<int> all;
        for (int c = 0; c < hwProps.nchans; ++c) {
            all.insert(c);
        }
        return all;
    }

    // The offset channel c subtracts from its samples.
    int offsetOf(int c) { return getQueue(c)->offset.load(); }

    std::set<int> icmd;
};

// A test whose devices build register tables in an empty working directory.
class CalibFixture : public TableFixture {};

} // namespace velmora_test
