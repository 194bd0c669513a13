// What the procedures leave of the caller's, through the C interface on a simulated FPGA
// module (the Skiv): samples an earlier run left unread, and their overflow, neither make a
// procedure fail nor change under it, and the caller reads them afterwards exactly as they
// were; an offset nulling refused for its step touches nothing, and one that fails part-way,
// in its refining compensation rounds too, leaves every setting as it was.
#include "fpga_acquisition_support.h"

#include "api/orvane3000api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace fpga_acquisition_test;

constexpr const char* kSkiv = "SIMSKIV003";

velmora_stimulus_segment level(double volts, double seconds) {
    return {VELMORA_STIMULUS_SEGMENT_SET, volts, 0.0, seconds, 0.0, 0};
}

// Calls the module received that send something to it, from index `from` on.
int sendingCalls(const std::string& serial, std::size_t from) {
    const std::vector<fpsim_call> all = calls(serial);
    int n = 0;
    for (std::size_t i = from; i < all.size(); ++i) {
        const int k = all[i].kind;
        n += k == FPSIM_CALL_UPDATE_WIRE_INS || k == FPSIM_CALL_SET_WIRE_IN ||
             k == FPSIM_CALL_TRIGGER_IN || k == FPSIM_CALL_WRITE_PIPE ||
             k == FPSIM_CALL_WRITE_BLOCK_PIPE;
    }
    return n;
}

// Fails the library's own acquisition with this number (counted from 1 at the device's
// opening) with VELMORA_ERR_HW_BUFFER_OVERFLOW before it starts: a procedure then fails at that
// sweep.
class FailingStart : public HardwareOpalKelly {
public:
    using HardwareOpalKelly::HardwareOpalKelly;
    VELMORA_ERRNUM startAcquire(int multiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override {
        if (internalRun && ++internalStarts == failAt) {
            return VELMORA_ERR_HW_BUFFER_OVERFLOW;
        }
        return HardwareOpalKelly::startAcquire(multiplier, continuous, startStimuli,
                                               continuousStimuli, startOnTrigger, internalRun);
    }
    int internalStarts = 0;
    int failAt = 0;
};

class CallerState : public SimFixture {
protected:
    bool open(const OpenDevice::Factory& factory = {}) {
        if (!d.open(kSkiv, factory)) {
            return false;
        }
        EXPECT_EQ(SIM(fpsim_set_data_mode)(kSkiv, FPSIM_DATA_CELL), FPSIM_OK);
        // Every channel follows stimulus 0 on the head input, with the simulator's cell.
        for (int c = 0; c < d.device->hwProps.nchans; ++c) {
            EXPECT_EQ(velmora_chan_set_stimulus(d.h, c, 0), VELMORA_ERR_OK);
            EXPECT_EQ(velmora_chan_set_source(d.h, c, 1), VELMORA_ERR_OK);
        }
        const velmora_stimulus_segment own[] = {level(0.0, 0.01), level(0.02, 0.01)};
        EXPECT_EQ(velmora_stimulus_set(d.h, own, 2, 1, 1, 0), VELMORA_ERR_OK);
        return !::testing::Test::HasFailure();
    }

    OpenDevice d;
};

// ---- Samples the caller left unread -------------------------------------------------------------

struct UnreadCase {
    const char* name;
    // The queue limit, as a fraction of the samples the caller's run takes per channel.
    double limitPerRun;
};

class UnreadSamples : public CallerState, public ::testing::WithParamInterface<UnreadCase> {};

// The caller's finite run takes 0.1 s of samples on every channel and the caller reads none.
// Then each procedure succeeds, and every channel's reads give what its queue held before the
// procedures, sample for sample, and then the end of the run, or, where the queue overflowed,
// VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW as they would have without the procedures.
TEST_P(UnreadSamples, NeitherStopAProcedureNorChangeUnderIt) {
    ASSERT_TRUE(open());
    velmora_hw_props props{};
    ASSERT_EQ(velmora_get_hw_props(d.h, &props), VELMORA_ERR_OK);
    const velmora_stimulus_segment run[] = {level(0.0, 0.05), level(0.01, 0.05)};
    ASSERT_EQ(velmora_stimulus_set(d.h, run, 2, 1, 1, 0), VELMORA_ERR_OK);
    const double perRun = 0.1 / props.sample_period_min;
    const auto limit = static_cast<unsigned>(perRun * GetParam().limitPerRun);
    const bool overflows = limit < perRun;
    ASSERT_EQ(velmora_acquire_set_buffer_size(d.h, limit), VELMORA_ERR_OK);

    ASSERT_EQ(velmora_acquire_start(d.h, 1, false, true, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([&] { return !d.device->isAcquiring(); }));
    ASSERT_EQ(velmora_acquire_stop(d.h), VELMORA_ERR_OK);

    std::vector<std::vector<short>> unread;
    for (int c = 0; c < props.nchans; ++c) {
        OrvanecAPI::AcquisitionChannel* channel = d.device->getQueue(c);
        const vmu::LockGuard lock(channel->lock);
        unread.emplace_back(channel->queue.begin(), channel->queue.end());
        ASSERT_FALSE(unread.back().empty()) << "channel " << c;
        ASSERT_EQ(unread.back().size() > limit, overflows) << "channel " << c;
    }

    EXPECT_EQ(velmora_auto_artifact_update(d.h, 0.0, 0.005, 0.01, 0.005, 2, 0), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_auto_comp(d.h, 0.0, 0.01, 0.005, 0.01, true, false, true, false, false, false,
                                false, false, 0.0, 1, 0),
              VELMORA_ERR_OK);
    EXPECT_EQ(velmora_auto_offset(d.h, 0.0, 0), VELMORA_ERR_OK);

    for (int c = 0; c < props.nchans; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        std::vector<short> got;
        std::vector<short> chunk(4096);
        VELMORA_ERRNUM end = VELMORA_ERR_OK;
        for (int reads = 0; reads < 1000; ++reads) {
            unsigned n = 0;
            unsigned long long first = 0;
            bool last = false;
            end = velmora_acquire_read_i(d.h, c, static_cast<int>(chunk.size()), chunk.data(), &n,
                                         &first, &last);
            if (end != VELMORA_ERR_OK || (n == 0 && last)) {
                break;
            }
            if (got.empty()) {
                EXPECT_EQ(first, 0U);
            }
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        }
        EXPECT_EQ(got, unread[static_cast<std::size_t>(c)]);
        EXPECT_EQ(end, overflows ? VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW : VELMORA_ERR_OK);
    }
}

const UnreadCase kUnreadCases[] = {
    {"overflowed", 0.25},
    {"within_the_limit", 2.0},
};

INSTANTIATE_TEST_SUITE_P(Skiv, UnreadSamples, ::testing::ValuesIn(kUnreadCases),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- A failed offset nulling ------------------------------------------------------------------

struct NullingFailure {
    const char* name;
    double jpDelta;
    int failAtSweep; // the library's own acquisition that fails (0: none)
    VELMORA_ERRNUM code;
    bool touchesDevice;
};

class FailedNulling : public CallerState, public ::testing::WithParamInterface<NullingFailure> {
protected:
    // What the nulling and its compensation rounds may change, channel by channel, as the
    // caller reads it, and the stimulus and holding level it borrows.
    struct Settings {
        std::vector<double> values;
        std::vector<int> switches;
        std::vector<velmora_stimulus_segment> segments;
        double hold = 0.0;
        int deviceHold = -1;
    };
    Settings settings(int channels) {
        Settings s;
        for (int c = 0; c < channels; ++c) {
            for (const VELMORA_REGISTER r : {VELMORA_REG_JP, VELMORA_REG_JP_FINE, VELMORA_REG_CFAST,
                                             VELMORA_REG_LEAK, VELMORA_REG_CSLOW_A}) {
                double v = std::nan("");
                static_cast<void>(velmora_chan_get(d.h, r, c, &v));
                s.values.push_back(v);
            }
            for (const VELMORA_REGISTER r : {VELMORA_REG_JP, VELMORA_REG_LEAK}) {
                bool on = false;
                s.switches.push_back(
                    velmora_chan_get_enable(d.h, r, c, &on) == VELMORA_ERR_OK ? on : -1);
            }
        }
        s.segments.resize(16);
        int count = 0;
        int deltas = 0;
        int repeats = 0;
        EXPECT_EQ(velmora_stimulus_get(d.h, s.segments.data(), 16, &count, &deltas, &repeats, 0),
                  VELMORA_ERR_OK);
        s.segments.resize(static_cast<std::size_t>(std::max(count, 0)));
        s.hold = d.device->getStimulusHold(0);
        EXPECT_EQ(SIM(fpsim_hold_get)(kSkiv, stimulusSlot(VELMORA_HW_MODEL_SKIV, 0), &s.deviceHold),
                  FPSIM_OK);
        return s;
    }
    static void expectSame(const Settings& a, const Settings& b) {
        EXPECT_EQ(a.switches, b.switches);
        ASSERT_EQ(a.values.size(), b.values.size());
        for (std::size_t i = 0; i < a.values.size(); ++i) {
            EXPECT_TRUE(a.values[i] == b.values[i] ||
                        (std::isnan(a.values[i]) && std::isnan(b.values[i])))
                << "value " << i << ": " << a.values[i] << " then " << b.values[i];
        }
        ASSERT_EQ(a.segments.size(), b.segments.size());
        for (std::size_t i = 0; i < a.segments.size(); ++i) {
            EXPECT_EQ(a.segments[i].value, b.segments[i].value);
            EXPECT_EQ(a.segments[i].duration, b.segments[i].duration);
        }
        EXPECT_EQ(a.hold, b.hold);
        EXPECT_EQ(a.deviceHold, b.deviceHold);
    }
};

// The nulling's sweeps are the library's acquisitions 1 and 2, its three compensation rounds'
// sweeps 3, 4 and 5. A step the JP registers do not reach is refused before anything is sent;
// a failure at any sweep leaves every setting as the caller had it (JP at 6 mV, switched off).
TEST_P(FailedNulling, LeavesEverySettingAsItWas) {
    const NullingFailure& f = GetParam();
    int failAt = f.failAtSweep;
    ASSERT_TRUE(open([failAt](const std::string& serial, int h) {
        auto* device = new FailingStart(serial, h, false);
        device->failAt = failAt;
        return device;
    }));
    velmora_hw_props props{};
    ASSERT_EQ(velmora_get_hw_props(d.h, &props), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set(d.h, VELMORA_REG_JP, 0, 6.0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_hold(d.h, 0.01, 0), VELMORA_ERR_OK);
    const Settings before = settings(props.nchans);
    ASSERT_FALSE(before.switches.empty());
    ASSERT_EQ(before.switches[0], 0) << "JP starts switched off";
    const std::size_t callsBefore = calls(kSkiv).size();

    EXPECT_EQ(velmora_auto_offset(d.h, f.jpDelta, 0), f.code);

    if (!f.touchesDevice) {
        EXPECT_EQ(sendingCalls(kSkiv, callsBefore), 0);
    }
    expectSame(before, settings(props.nchans));
}

const NullingFailure kNullingFailures[] = {
    {"step_1000_mV", 1000.0, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, false},
    {"step_minus_1000_mV", -1000.0, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, false},
    {"step_1e300_mV", 1e300, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, false},
    {"first_sweep", 0.0, 1, VELMORA_ERR_HW_BUFFER_OVERFLOW, true},
    {"second_sweep", 0.0, 2, VELMORA_ERR_HW_BUFFER_OVERFLOW, true},
    {"first_compensation_round", 0.0, 3, VELMORA_ERR_HW_BUFFER_OVERFLOW, true},
    {"last_compensation_round", 0.0, 5, VELMORA_ERR_HW_BUFFER_OVERFLOW, true},
};

INSTANTIATE_TEST_SUITE_P(Skiv, FailedNulling, ::testing::ValuesIn(kNullingFailures),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
