// A device of a given model with its register table built and its defaults written, in an
// empty temporary working directory (TableFixture), prepared as a back end prepares it: the
// channel sets sized with every channel in set 0, stimulus selection supported, four sources
// and two utility outputs. The writes of the build are forgotten.
#pragma once

#include "table_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmora_test {

class ChanOpsFixture : public TableFixture {
protected:
    std::unique_ptr<TestDevice> built(int model, int version, int stimuli = 2, int nchans = 4,
                                      int userConfig = 0) {
        auto hw = std::make_unique<TestDevice>(DeviceShape{
            .channels = nchans, .stimuli = stimuli, .model = static_cast<VELMORA_HW_MODEL>(model)});
        hw->identity.hwVersion = version;
        hw->identity.propsUserConfig = userConfig;
        hw->labels.gainLabels.assign(4, u"");
        hw->feedbackResistances.assign(4, 0.0);
        hw->hwProps.nsources = 4;
        hw->hwProps.n_utility_dacs = 2;
        hw->hwPropsEx01.supports_stimulus_select = true;
        hw->registers.build();
        hw->registers.applyDefaults();
        {
            const vmu::LockGuard lock(hw->stimulusChannelsMutex);
            hw->stimulusChannels.assign(static_cast<std::size_t>(stimuli) + 1, {});
            for (int c = 0; c < nchans; ++c) {
                hw->stimulusChannels[0].insert(c);
            }
        }
        hw->writes.clear();
        hw->offsetCalls.clear();
        return hw;
    }
};

// The writes without their labels, for comparison with expected bus, channel, address, code.
inline std::vector<Write> sent(const TestDevice& hw) {
    std::vector<Write> out = hw.writes;
    for (Write& w : out) {
        w.label.clear();
    }
    return out;
}

inline Write fpga(int channel, int address, int code) {
    return Write{Bus::fpga, channel, address, code, u""};
}
inline Write i2c(int channel, int address, int code) {
    return Write{Bus::i2c, channel, address, code, u""};
}

// The channel sets of the device, copied under their lock.
inline std::vector<std::set<int>> sets(TestDevice& hw) {
    const vmu::LockGuard lock(hw.stimulusChannelsMutex);
    return hw.stimulusChannels;
}

// What a call threw (0 when it returned) and the location lines it wrote.
struct Thrown {
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    std::vector<std::string> lines;

    bool at(const char* unit, unsigned line, const char* function) const {
        for (const std::string& l : lines) {
            if (is_location_line(l, location(unit, line, function))) {
                return true;
            }
        }
        return false;
    }
};

template <class F>
Thrown thrown_by(F&& call) {
    StreamCapture err(std::cerr);
    Thrown t;
    try {
        call();
    } catch (VELMORA_ERRNUM code) {
        t.code = code;
    }
    t.lines = err.lines();
    return t;
}

// One refusal: the call, its code and the location line (unit, line, function) it writes.
struct Refusal {
    const char* what;
    std::function<void()> call;
    VELMORA_ERRNUM code;
    const char* unit;
    unsigned line;
    const char* function;
};

inline void expect_refusals(TestDevice& hw, const std::vector<Refusal>& rows) {
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.what);
        hw.writes.clear();
        const Thrown t = thrown_by(row.call);
        EXPECT_EQ(t.code, row.code);
        EXPECT_TRUE(t.at(row.unit, row.line, row.function)) << ::testing::PrintToString(t.lines);
        EXPECT_TRUE(hw.writes.empty()) << "a refusal wrote " << hw.writes.size() << " registers";
    }
}

} // namespace velmora_test
