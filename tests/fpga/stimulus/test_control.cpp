// Starting and stopping stimuli: the packets and triggers each model receives, the ownership
// claims and channel configuration a start implies, the software start status, and refused
// starts that leave everything as it was.
#include "fpga_stimulus_support.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace OrvanecAPI;
using fpga_stimulus_test::ModelCase;
using fpga_stimulus_test::TestDevice;
using fpga_stimulus_test::thrown;

// Keeps the control packets of the module's command log, in log order. Queued writes appear there
// only once they are performed, so the device must be flushed before this is called.
std::vector<fpsim_command> controls(const TestDevice& d) {
    std::vector<fpsim_command> out;
    for (const fpsim_command& c : d.commands()) {
        if (c.kind == FPSIM_CMD_CONTROL) {
            out.push_back(c);
        }
    }
    return out;
}

// Transfers the module received, leaving out the wire-out update of TestDevice::flush.
int transfers(const TestDevice& d) {
    // A result of 0 means that nothing but wire-out updates reached the module. The count is
    // complete only after a flush, since a write may still sit in the wrapper's queue before that.
    int n = 0;
    for (const fpsim_call& c : d.calls()) {
        n += c.kind == FPSIM_CALL_UPDATE_WIRE_OUTS ? 0 : 1;
    }
    return n;
}

// The channel flags that starting and stopping a stimulus change. For a channel that follows the
// stimulus, a plain start gives {false, false, true}, a continuous one {true, false, false}, and a
// stop clears all three.
struct ChannelMode {
    bool continuous;
    bool internal;
    bool awaiting;
};

// Reads the three flags under the channel's lock, so they belong to one moment. Callers do not
// take that lock themselves.
ChannelMode mode(AcquisitionChannel& ch) {
    const vmu::LockGuard lock(ch.lock);
    return {ch.continuous, ch.useInternalQueue, ch.awaitingStimulus};
}

// Each row gives the four raw bytes of one control packet. Bytes 0 and 1 are a mask of slots, low
// byte first; byte 2 is 0 for a start and 1 for a stop; byte 3 is 0x28 or 0xA0 depending on the
// model. Stimuli {15, 3} on the Delvar set bit 15, which is 0x80 in byte 1, and bit 3, which is
// 0x08 in byte 0. Where stimulus 0 plays from slot 7, the mask is 0x80 and not 0x01.
TEST(StimulusControl, StartAndStopPacketsNameTheSlotsOfEachFamily) {
    struct Case {
        const char* name;
        int model;
        bool start;
        std::vector<int> stimuli;
        std::array<unsigned char, 4> packet;
    };
    const std::vector<Case> cases = {
        {"Skiv start, slot 7", VELMORA_HW_MODEL_SKIV, true, {0}, {0x80, 0x00, 0x00, 0x28}},
        {"Delvar start of two", VELMORA_HW_MODEL_DELVAR, true, {0, 1}, {0x03, 0x00, 0x00, 0x28}},
        {"Delvar start, high mask byte",
         VELMORA_HW_MODEL_DELVAR,
         true,
         {15, 3},
         {0x08, 0x80, 0x00, 0x28}},
        {"Castra start, slot 7", VELMORA_HW_MODEL_CASTRA, true, {0}, {0x80, 0x00, 0x00, 0xA0}},
        {"Lorimel start", VELMORA_HW_MODEL_LORIMEL, true, {1}, {0x02, 0x00, 0x00, 0xA0}},
        {"Kelvo stop, slot 7", VELMORA_HW_MODEL_KELVO, false, {0}, {0x80, 0x00, 0x01, 0xA0}},
        {"Nimbra stop", VELMORA_HW_MODEL_NIMBRA, false, {1}, {0x02, 0x00, 0x01, 0x28}},
        {"Delvar stop of the sixteenth",
         VELMORA_HW_MODEL_DELVAR,
         false,
         {15},
         {0x00, 0x80, 0x01, 0x28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice d(fpga_stimulus_test::modelCase(c.model));
        // The rows are const, so a copy supplies the writable list whose data() is passed to
        // startStimulus.
        std::vector<int> list = c.stimuli;
        if (c.start) {
            d.hw->startStimulus(list.data(), static_cast<int>(list.size()), true, false, 1, false);
        } else {
            // A stop takes one index, so the stop rows hold a single stimulus and only the first
            // entry is used.
            d.hw->stopStimulus(list[0], false);
        }
        d.flush();
        const std::vector<fpsim_command> sent = controls(d);
        // Starting two stimuli must still give one packet with both mask bits set. This is an
        // ASSERT because sent[0] is read next.
        ASSERT_EQ(sent.size(), 1u);
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(sent[0].raw[b], c.packet[static_cast<std::size_t>(b)]) << "byte " << b;
        }
        EXPECT_TRUE(d.violations().empty());
    }
}

// These two models receive no control packet. A start leaves the module untouched, and a stop is a
// single trigger on endpoint 0x40 with value 2. The stop passes true for continuous, so the
// trigger is expected even when the claims are to be kept.
TEST(StimulusControl, OrvaneModelsStartWithTheAcquisitionAndStopByTrigger) {
    for (const int model : {VELMORA_HW_MODEL_ORVANE, VELMORA_HW_MODEL_ORVANE_PLUS}) {
        const ModelCase& m = fpga_stimulus_test::modelCase(model);
        SCOPED_TRACE(m.name);
        TestDevice d(m);
        int list[1] = {0};
        d.hw->startStimulus(list, 1, true, false, 1, false);
        d.flush();
        EXPECT_EQ(transfers(d), 0);

        d.hw->stopStimulus(0, true);
        d.flush();
        std::vector<std::array<int, 2>> triggers;
        for (const fpsim_call& c : d.calls()) {
            if (c.kind != FPSIM_CALL_UPDATE_WIRE_OUTS) {
                // Packs endpoint and value into one number to compare: endpoint 0x40 is 64, so
                // value 2 gives 6402.
                triggers.push_back({c.kind, c.ep * 100 + static_cast<int>(c.value)});
            }
        }
        ASSERT_EQ(triggers.size(), 1u);
        EXPECT_EQ(triggers[0][0], FPSIM_CALL_TRIGGER_IN);
        EXPECT_EQ(triggers[0][1], 0x40 * 100 + 2);
        EXPECT_TRUE(d.violations().empty());
    }
}

// On the Orvane Plus a start sends nothing, so the claims and the channel modes show alone.
TEST(StimulusControl, StartClaimsAndConfiguresFollowersAndStopReleasesThem) {
    TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_ORVANE_PLUS));
    // Three channels follow the stimulus; the others are disabled.
    const std::set<int> followers = {2, 5, 9};
    {
        // The lock covers only the change of the sets and is released at the end of this block,
        // before the first start. Entry 0 gets the three followers and entry 1 the other thirteen
        // channels, so each of the 16 channels is in exactly one set.
        const vmu::LockGuard lock(d.hw->stimulusChannelsMutex);
        d.hw->stimulusChannels[0] = followers;
        d.hw->stimulusChannels[1] = {0, 1, 3, 4, 6, 7, 8, 10, 11, 12, 13, 14, 15};
    }
    int list[1] = {0};

    struct Case {
        const char* name;
        bool start;
        bool continuous;
        bool internalArgument;
        bool internalAcquisition;
        ChannelMode followerMode;
    };
    // The rows run on one device, each beginning from what the stop of the row before left. The
    // internal queue is expected when either the argument or the running acquisition is internal.
    // The last row configures the followers as continuous but claims nothing, because start is
    // false.
    const std::vector<Case> cases = {
        {"stimulus run", true, false, false, false, {false, false, true}},
        {"continuous start", true, true, false, false, {true, false, false}},
        {"library's own run", true, false, true, false, {false, true, true}},
        {"during the library's own acquisition", true, false, false, true, {false, true, true}},
        {"continuous without start", false, true, false, false, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the start, which has to see the acquisition's state when it configures the
        // followers.
        d.hw->acquireThread.internalRun.store(c.internalAcquisition);
        d.hw->startStimulus(list, 1, c.start, c.continuous, 3, c.internalArgument);

        EXPECT_EQ(d.hw->acquireThread.stimulusStart.load(), c.start);
        // The stimulus records only the argument. In the fourth row the acquisition alone is
        // internal: the followers use the internal queue while internal_run() stays false.
        EXPECT_EQ(d.hw->getVcmd(0)->internal_run(), c.internalArgument);
        const Vcmd::Ownership own = d.hw->getVcmd(0)->ownership();
        EXPECT_EQ(own.owned, c.start);
        if (c.start) {
            // The 3 is the fifth argument of startStimulus above, and the owner text names the
            // call with the index of the stimulus.
            EXPECT_EQ(own.claim_count, 3);
            EXPECT_EQ(own.owner_text, "startStimulus(0)");
        }
        for (int ch = 0; ch < 16; ++ch) {
            const ChannelMode got = mode(d.hw->channels[static_cast<std::size_t>(ch)]);
            // Channels outside the set must keep {false, false, true} in every row, so a start or
            // stop that reached beyond its followers would fail here.
            const ChannelMode want =
                followers.count(ch) != 0 ? c.followerMode : ChannelMode{false, false, true};
            EXPECT_EQ(got.continuous, want.continuous) << "channel " << ch;
            EXPECT_EQ(got.internal, want.internal) << "channel " << ch;
            EXPECT_EQ(got.awaiting, want.awaiting) << "channel " << ch;
        }

        d.hw->stopStimulus(0, false);
        // This also holds for the last row, where nothing was claimed: stopping an unowned
        // stimulus is accepted and still clears the followers' flags.
        EXPECT_FALSE(d.hw->getVcmd(0)->owned());
        for (const int ch : followers) {
            const ChannelMode got = mode(d.hw->channels[static_cast<std::size_t>(ch)]);
            EXPECT_FALSE(got.continuous || got.internal || got.awaiting) << "channel " << ch;
        }
    }
    d.hw->acquireThread.internalRun.store(false);
}

// The second argument of stopStimulus decides what is given up: false releases the claim and
// resets the followers, as the test above shows, while true keeps both. Channel 0 follows stimulus
// 0 in the support's default layout.
TEST(StimulusControl, StopWithContinuousLeavesClaimsAndChannels) {
    TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_ORVANE_PLUS));
    int list[1] = {0};
    d.hw->startStimulus(list, 1, true, true, 1, false);
    d.hw->stopStimulus(0, true);
    EXPECT_TRUE(d.hw->getVcmd(0)->owned());
    EXPECT_TRUE(mode(d.hw->channels[0]).continuous);
}

// A refused start claims nothing, collects nothing, configures no channel and sends nothing.
TEST(StimulusControl, RefusedStartChangesNothing) {
    struct Case {
        const char* name;
        std::vector<int> stimuli;
        bool nullList;
        int ownedElsewhere; // -1: none
        VELMORA_ERRNUM code;
    };
    // In the index and ownership rows the bad entry comes after at least one good one. A start
    // that checked and claimed entry by entry would leave the earlier stimuli claimed, which the
    // loop over all stimuli below would show.
    const std::vector<Case> cases = {
        {"third index beyond the stimuli", {0, 1, 16}, false, -1, VELMORA_ERR_INVALID_STIMULUS},
        {"negative index", {2, -1}, false, -1, VELMORA_ERR_INVALID_STIMULUS},
        {"null list", {0, 1}, true, -1, VELMORA_ERR_ARGUMENT_POINTER_NULL},
        {"second stimulus owned by another start",
         {0, 1, 2},
         false,
         1,
         VELMORA_ERR_DEVICE_CONTENTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_DELVAR));
        if (c.ownedElsewhere >= 0) {
            // The claim comes from a different thread than the start, and the join makes sure it
            // is in place before the start runs.
            std::thread([&] {
                d.hw->getVcmd(c.ownedElsewhere)->claim_ownership(1, false, "elsewhere");
            }).join();
        }
        // Cleared first, so that a true value afterwards can only come from the refused start.
        d.hw->acquireThread.stimulusStart.store(false);
        std::vector<int> list = c.stimuli;

        const fpga_stimulus_test::Thrown t = thrown([&] {
            // Continuous is true here so that a channel configured in spite of the refusal would
            // show its continuous flag below.
            d.hw->startStimulus(c.nullList ? nullptr : list.data(), static_cast<int>(list.size()),
                                true, true, 1, false);
        });
        EXPECT_EQ(t.code, c.code);
        EXPECT_TRUE(t.locatedIn("startStimulus")) << t.trace;
        for (int s = 0; s < d.hw->hwProps.nstimuli; ++s) {
            EXPECT_EQ(d.hw->getVcmd(s)->owned(), s == c.ownedElsewhere) << "stimulus " << s;
        }
        if (c.ownedElsewhere >= 0) {
            EXPECT_EQ(d.hw->getVcmd(c.ownedElsewhere)->ownership().owner_text, "elsewhere");
        }
        // The Delvar does collect a software status, so 0 here means the refused stimuli were not
        // added to it.
        EXPECT_EQ(d.hw->takeSoftwareStimulusStatus(), 0);
        EXPECT_FALSE(d.hw->acquireThread.stimulusStart.load());
        for (AcquisitionChannel& ch : d.hw->channels) {
            EXPECT_FALSE(mode(ch).continuous);
        }
        d.flush();
        EXPECT_EQ(transfers(d), 0);
    }
}

TEST(StimulusControl, StopOutsideTheStimuliIsRefusedAndSendsNothing) {
    for (const int model : {VELMORA_HW_MODEL_ORVANE, VELMORA_HW_MODEL_CASTRA}) {
        TestDevice d(fpga_stimulus_test::modelCase(model));
        // Both models have a single stimulus, so 1 is the first index past the end. On the Castra
        // that stimulus sits in slot 7, yet the index is checked against the stimuli.
        for (const int stimulus : {-1, 1, 9}) {
            const fpga_stimulus_test::Thrown t =
                thrown([&] { d.hw->stopStimulus(stimulus, true); });
            EXPECT_EQ(t.code, VELMORA_ERR_INVALID_STIMULUS) << stimulus;
            EXPECT_TRUE(t.locatedIn("stopStimulus")) << t.trace;
        }
        d.flush();
        EXPECT_EQ(transfers(d), 0);
    }
}

// With start and continuous both false the call returns before it looks at the list, so neither
// the indices 99 and -4 nor a null pointer raises an error. The start flag is set to true
// beforehand to show that it is not rewritten either.
TEST(StimulusControl, NeitherStartNorContinuousChecksAndChangesNothing) {
    TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_DELVAR));
    d.hw->acquireThread.stimulusStart.store(true);
    int list[2] = {99, -4};
    d.hw->startStimulus(list, 2, false, false, 1, false);
    d.hw->startStimulus(nullptr, 5, false, false, 1, false);
    EXPECT_TRUE(d.hw->acquireThread.stimulusStart.load());
    d.flush();
    EXPECT_EQ(transfers(d), 0);
}

TEST(StimulusControl, SoftwareStatusCollectsStimuliStartedWhileIdleOnce) {
    struct Case {
        int model;
        bool softwareStatus;
        std::vector<std::vector<int>> starts;
        int collected;
    };
    // The collected value has one bit per stimulus started: 4 and 15 in two separate starts add up
    // to 0x10 | 0x8000 = 0x8010. Models without a software status collect 0 whatever is started.
    const std::vector<Case> cases = {
        {VELMORA_HW_MODEL_ORVANE_PLUS, false, {{0}}, 0},
        {VELMORA_HW_MODEL_DELVAR, true, {{0, 1}}, 0x3},
        {VELMORA_HW_MODEL_DELVAR, true, {{4}, {15}}, 0x8010},
        // Bit i is the stimulus index, not the slot.
        {VELMORA_HW_MODEL_SKIV, true, {{0}}, 0x1},
        {VELMORA_HW_MODEL_CASTRA, true, {{0}}, 0x1},
        {VELMORA_HW_MODEL_LORIMEL, false, {{0, 1}}, 0},
    };
    for (const Case& c : cases) {
        const ModelCase& m = fpga_stimulus_test::modelCase(c.model);
        SCOPED_TRACE(m.name);
        TestDevice d(m);
        EXPECT_EQ(d.hw->hasSoftwareStimulusStatus(), c.softwareStatus);
        for (std::vector<int> list : c.starts) {
            d.hw->startStimulus(list.data(), static_cast<int>(list.size()), true, false, 1, false);
        }
        EXPECT_EQ(d.hw->takeSoftwareStimulusStatus(), c.collected);
        // Taking the status also clears it, so a second take finds nothing.
        EXPECT_EQ(d.hw->takeSoftwareStimulusStatus(), 0);
    }
}

} // namespace
