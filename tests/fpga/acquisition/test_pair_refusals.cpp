// A device pair's refused call changes neither member: what the members' descriptions answer
// (stimulus indices, levels, channels, choices, user configurations, procedure arguments) and
// whether each member can run are asked of both before either acts; and a stimulus the pair
// starts is the calling thread's, as on a single device. Through the C interface on pairs of
// simulated modules.
#include "fpga_acquisition_support.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace fpga_acquisition_test {
namespace {

using PairRefusals = SimFixture;

// What a member's module received and what its handle reads back of the settings these calls
// reach: a refused pair call must leave all of it as it was.
struct MemberState {
    int commands = 0;
    std::vector<int> holds; // the hold code of every stimulus slot of the module
    std::vector<double> stimuli;
    std::vector<int> gains;
    std::vector<int> channelStimuli;
    int userConfig = -1;
    bool operator==(const MemberState&) const = default;
};

MemberState stateOf(OpenDevice& d) {
    d.device->frontPanel->UpdateWireOuts(); // waits until the module has every queued write
    MemberState s;
    s.commands = SIM(fpsim_command_count)(d.serial.c_str());
    for (int slot = 0; slot < 16; ++slot) {
        int code = -1;
        EXPECT_EQ(SIM(fpsim_hold_get)(d.serial.c_str(), slot, &code), FPSIM_OK);
        s.holds.push_back(code);
    }
    for (int i = 0; i < d.device->hwProps.nstimuli; ++i) {
        velmora_stimulus_segment got[8] = {};
        int count = 0;
        int deltas = 0;
        int repeats = 0;
        EXPECT_EQ(velmora_stimulus_get(d.h, got, 8, &count, &deltas, &repeats, i), VELMORA_ERR_OK);
        for (int k = 0; k < count && k < 8; ++k) {
            s.stimuli.push_back(got[k].value);
            s.stimuli.push_back(got[k].duration);
        }
    }
    for (int c = 0; c < d.device->hwProps.nchans; ++c) {
        int g = -1;
        EXPECT_EQ(velmora_chan_get_gain(d.h, c, &g), VELMORA_ERR_OK);
        s.gains.push_back(g);
        int stimulus = -1;
        EXPECT_EQ(velmora_chan_get_stimulus(d.h, c, &stimulus), VELMORA_ERR_OK);
        s.channelStimuli.push_back(stimulus);
    }
    EXPECT_EQ(velmora_user_config_get_current(d.h, &s.userConfig), VELMORA_ERR_OK);
    return s;
}

struct Refusal {
    const char* name;
    const char* serialA;
    const char* serialB;
    VELMORA_ERRNUM expected;
    // The call on the pair, given both members.
    std::function<VELMORA_ERRNUM(int pair, OpenDevice& a, OpenDevice& b)> call;
};

VELMORA_ERRNUM loadSteps(int h, double level, int index) {
    const std::vector<velmora_stimulus_segment> steps = threeSteps(0.02, level);
    return velmora_stimulus_set(h, steps.data(), static_cast<int>(steps.size()), 1, 1, index);
}

// Each call is refused with the code the refusing member gives, and neither member's module
// nor settings changed. Before, A acted first: its stimulus, hold, gains, user configuration
// or module changed, and a zap reached A's cell.
TEST_F(PairRefusals, ARefusedCallChangesNeitherMember) {
    const std::vector<Refusal> cases = {
        // Stimulus 1: the Lorimel (A) has it, the Skiv (B) not.
        {"stimulus_set on an index B lacks", "SIMLORIME1", "SIMSKIV003",
         VELMORA_ERR_INVALID_STIMULUS,
         [](int p, OpenDevice&, OpenDevice&) { return loadSteps(p, 0.01, 1); }},
        {"set_hold on an index B lacks", "SIMLORIME1", "SIMSKIV003", VELMORA_ERR_INVALID_STIMULUS,
         [](int p, OpenDevice&, OpenDevice&) { return velmora_stimulus_set_hold(p, 0.01, 1); }},
        {"stop_stimulus on an index B lacks", "SIMLORIME1", "SIMSKIV003",
         VELMORA_ERR_INVALID_STIMULUS,
         [](int p, OpenDevice&, OpenDevice&) {
             return velmora_acquire_stop_stimulus(p, 1, false);
         }},
        // A level inside the Lorimel's range, outside the Skiv's.
        {"stimulus_set with a level beyond B's range", "SIMLORIME1", "SIMSKIV003",
         VELMORA_ERR_STIMULUS_INVALID_VALUE,
         [](int p, OpenDevice&, OpenDevice&) { return loadSteps(p, 2.176, 0); }},
        {"set_hold with a level beyond B's range", "SIMLORIME1", "SIMSKIV003",
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         [](int p, OpenDevice&, OpenDevice&) { return velmora_stimulus_set_hold(p, 2.176, 0); }},
        {"auto_artifact_update with a level beyond B's range", "SIMLORIME1", "SIMSKIV003",
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         [](int p, OpenDevice&, OpenDevice&) {
             return velmora_auto_artifact_update(p, 2.1, 0.01, 0.01, 0.005, 1, 0);
         }},
        {"zap with a channel of neither member", "SIMDELV128", "SIMSKIV003",
         VELMORA_ERR_INVALID_CHANNEL,
         [](int p, OpenDevice& a, OpenDevice& b) {
             int list[2] = {0, a.device->hwProps.nchans + b.device->hwProps.nchans};
             return velmora_stimulus_zap(p, 0.001, 0.496, list, 2);
         }},
        // Gain 7: the Skiv (A) has 10, the Lorimel (B) 7.
        {"chan_set_gain 0x8000 with a gain B lacks", "SIMSKIV003", "SIMLORIME1",
         VELMORA_ERR_INVALID_CHOICE,
         [](int p, OpenDevice& a, OpenDevice& b) {
             const int g = std::min(a.device->hwProps.ngains, b.device->hwProps.ngains);
             EXPECT_LT(g, a.device->hwProps.ngains) << "A lacks the gain too";
             return velmora_chan_set_gain(p, 0x8000, g);
         }},
        // Source 3: the Orvane (A) has 4, the Skiv (B) 3.
        {"chan_set_source 0x8000 with a source B lacks", "SIMORVANE1", "SIMSKIV003",
         VELMORA_ERR_INVALID_CHOICE,
         [](int p, OpenDevice& a, OpenDevice& b) {
             const int s = std::min(a.device->hwProps.nsources, b.device->hwProps.nsources);
             EXPECT_LT(s, a.device->hwProps.nsources) << "A lacks the source too";
             return velmora_chan_set_source(p, 0x8000, s);
         }},
        // Stimulus 1: the Nimbra (A) has it, the Skiv (B) not.
        {"chan_set_stimulus 0x8000 on an index B lacks", "SIMNIMBRA2", "SIMSKIV003",
         VELMORA_ERR_INVALID_STIMULUS,
         [](int p, OpenDevice&, OpenDevice&) { return velmora_chan_set_stimulus(p, 0x8000, 1); }},
        // User configuration 1: the Skiv (A) has it, the Lorimel (B) not.
        {"user_config_set on a configuration B lacks", "SIMSKIV003", "SIMLORIME1",
         VELMORA_ERR_INVALID_CHOICE,
         [](int p, OpenDevice&, OpenDevice&) { return velmora_user_config_set(p, 1); }},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.name);
        OpenDevice a;
        OpenDevice b;
        ASSERT_TRUE(a.open(r.serialA));
        ASSERT_TRUE(b.open(r.serialB));
        int pair = -1;
        ASSERT_EQ(velmora_initialize_pair(&pair, a.h, b.h), VELMORA_ERR_OK);
        const MemberState beforeA = stateOf(a);
        const MemberState beforeB = stateOf(b);
        EXPECT_EQ(r.call(pair, a, b), r.expected);
        EXPECT_TRUE(stateOf(a) == beforeA) << "member A changed";
        EXPECT_TRUE(stateOf(b) == beforeB) << "member B changed";
        EXPECT_EQ(velmora_finalize(pair), VELMORA_ERR_OK);
    }
}

// calibrate_all on a pair whose B acquires through its own handle is refused before A is
// calibrated: before, A was calibrated and reset and then B refused.
TEST_F(PairRefusals, CalibrateAllIsRefusedBeforeAWhenBCannotRun) {
    OpenDevice a;
    OpenDevice b;
    ASSERT_TRUE(a.open("SIMSKIV003"));
    ASSERT_TRUE(b.open("SIMCASTRA2"));
    int pair = -1;
    ASSERT_EQ(velmora_initialize_pair(&pair, a.h, b.h), VELMORA_ERR_OK);
    a.driveClock(); // so that A's calibration, where it runs, ends within seconds
    b.driveClock();
    ASSERT_EQ(velmora_acquire_start(b.h, 1, true, false, false, false), VELMORA_ERR_OK);
    const MemberState beforeA = stateOf(a);
    EXPECT_EQ(velmora_calibrate_all(pair), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(stateOf(a) == beforeA) << "member A changed";
    EXPECT_EQ(velmora_acquire_stop(b.h), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_finalize(pair), VELMORA_ERR_OK);
}

// Every channel's artifact template of a member, as its handle reads it back.
std::vector<std::vector<double>> templatesOf(OpenDevice& d) {
    std::vector<std::vector<double>> all;
    for (int c = 0; c < d.device->hwProps.nchans; ++c) {
        int size = -1;
        EXPECT_EQ(velmora_auto_artifact_get_size(d.h, c, &size), VELMORA_ERR_OK);
        std::vector<double> values(static_cast<std::size_t>(std::max(size, 0)));
        int actual = 0;
        if (size > 0) {
            EXPECT_EQ(velmora_auto_artifact_get(d.h, c, values.data(), size, &actual),
                      VELMORA_ERR_OK);
        }
        all.push_back(values);
    }
    return all;
}

// An artifact update on a pair whose A (an Orvane Plus, which starts its stimuli only with an
// acquisition) runs the caller's continuous acquisition is refused before B captures: before,
// A refused with VELMORA_ERR_DEVICE_CONTENTION while B ran its sweep and replaced its templates.
TEST_F(PairRefusals, ArtifactUpdateIsRefusedBeforeBWhenACannotJoinItsRun) {
    OpenDevice a;
    OpenDevice b;
    ASSERT_TRUE(a.open("SIMORVPLUS"));
    ASSERT_TRUE(b.open("SIMKELV128"));
    int pair = -1;
    ASSERT_EQ(velmora_initialize_pair(&pair, a.h, b.h), VELMORA_ERR_OK);
    a.driveClock();
    b.driveClock(); // so that B's sweep, where it runs, ends within a second
    ASSERT_EQ(velmora_acquire_start(a.h, 1, true, false, false, false), VELMORA_ERR_OK);
    const auto beforeA = templatesOf(a);
    const auto beforeB = templatesOf(b);
    EXPECT_EQ(velmora_auto_artifact_update(pair, 0.0, 0.01, 0.01, 0.005, 1, 0),
              VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(templatesOf(a) == beforeA) << "member A's templates changed";
    EXPECT_TRUE(templatesOf(b) == beforeB) << "member B's templates changed";
    EXPECT_EQ(velmora_acquire_stop(a.h), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_finalize(pair), VELMORA_ERR_OK);
}

// The calling thread restarts the stimulus it started on the pair, as it may on each member:
// before, the pair's helper threads owned it and the restart was refused with
// VELMORA_ERR_DEVICE_CONTENTION.
TEST_F(PairRefusals, TheCallersOwnRestartOfItsStimulusIsAccepted) {
    OpenDevice a;
    OpenDevice b;
    ASSERT_TRUE(a.open("SIMSKIV003"));
    ASSERT_TRUE(b.open("SIMLORIME1"));
    const std::vector<velmora_stimulus_segment> steps = threeSteps(0.5, 0.01);
    int pair = -1;
    ASSERT_EQ(velmora_initialize_pair(&pair, a.h, b.h), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set(pair, steps.data(), static_cast<int>(steps.size()), 1, 1, 0),
              VELMORA_ERR_OK);
    for (int h : {a.h, b.h, pair}) {
        SCOPED_TRACE(h == pair ? "pair" : "member");
        ASSERT_EQ(velmora_acquire_start_stimulus(h, 0, true, false, 1), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_start_stimulus(h, 0, true, false, 1), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_stop_stimulus(h, 0, false), VELMORA_ERR_OK);
    }
    EXPECT_EQ(velmora_finalize(pair), VELMORA_ERR_OK);
}

} // namespace
} // namespace fpga_acquisition_test
