// Device-level settings of the FPGA device object on simulated modules: utility DACs, trigger
// output, slew, the fixed initialisation packets, the slot words, the channel maps, the FPGA
// version word, the stimulus tables and the loopback test, with every refusal.
#include "sim_device.h"

#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

using namespace OrvanecAPI;

namespace {

// Each test opens a simulated module, calls a setting on the device object and then judges the
// result from the module's side: packets() for command packets, callsOf() for wire and trigger
// calls, wireIn() for the latched words and violations() for misuse the simulator recorded. Tests
// that need no module, such as those of the labels and channel maps, build a HardwareOpalKelly on
// a name that matches none and set its public fields directly.
class DeviceSettings : public ::testing::Test {
protected:
    void SetUp() override {
        resetSimulator();
        // With a scale of 0 the library's scaled sleeps cost the tests no real time.
        vmu::set_sleep_scale(0.0);
    }

    // A fresh module of the model, with two utility DACs of 0 .. 100 V in steps of 0.25 V.
    static std::unique_ptr<SimDevice> open(int model, int version) {
        // Detaches the modules of earlier open() calls too, so a test holding two devices must
        // finish its checks on the first before it opens the second.
        FPSIM(fpsim_detach_all)();
        auto sim = std::make_unique<SimDevice>(model, version);
        auto& props = sim->hw().hwProps;
        // These limits decide the expected codes. A step of 0.25 is exact in binary, so 2.0 V
        // gives exactly 8, and the top of the range gives 100 / 0.25 = 400, which no longer fits
        // in 8 bits. With two DACs the valid indices are 0 and 1.
        props.n_utility_dacs = 2;
        props.utility_dac_min = 0.0;
        props.utility_dac_max = 100.0;
        props.utility_dac_lsb = 0.25;
        return sim;
    }

    // The calls of a kind, as (ep, value, mask).
    static std::vector<std::vector<unsigned>> callsOf(SimDevice& sim, int kind) {
        // Entries keep the order of the log, so comparing the whole vector checks the order as
        // well as the number of calls of that kind.
        std::vector<std::vector<unsigned>> out;
        for (const auto& c : sim.calls()) {
            if (c.kind == kind) {
                out.push_back({static_cast<unsigned>(c.ep), c.value, c.mask});
            }
        }
        return out;
    }
};

// The code is value / 0.25 with the fraction dropped, and only its low byte is sent: 1.3 V gives
// 5.2 and so 5, 70 V gives 280 = 0x118 and so 0x18, 100 V gives 400 = 0x190 and so 0x90. The third
// byte is 0x08 plus the DAC index. The last byte is 0x20 or 0x80 by model, because the two packet
// families place the command type at different bits.
TEST_F(DeviceSettings, UtilityDacCodeReachesTheModelsDac) {
    struct Case {
        const char* name;
        int model;
        int version;
        int index;
        double value;
        std::vector<Packet> packets;
        int code; // the DAC's code in the module afterwards
    };
    const std::vector<Case> cases = {
        {"Orvane Plus, truncated code", 2, 140, 1, 1.3, {{0x05, 0x00, 0x09, 0x20}}, 5},
        {"Skiv, only the low 8 bits of 280", 3, 1, 1, 70.0, {{0x18, 0x00, 0x09, 0x20}}, 0x18},
        {"Delvar", 4, 128, 0, 2.0, {{0x08, 0x00, 0x08, 0x20}}, 8},
        {"Nimbra", 5, 2, 1, 0.0, {{0x00, 0x00, 0x09, 0x20}}, 0},
        {"Castra", 6, 1, 0, 2.0, {{0x08, 0x00, 0x08, 0x80}}, 8},
        {"Kelvo, the top of the range", 8, 128, 1, 100.0, {{0x90, 0x00, 0x09, 0x80}}, 0x90},
        {"Lorimel, a register write to channel 0", 9, 1, 1, 1.3, {{0x05, 0x00, 0x09, 0x20}}, 5},
        {"Orvane, nothing to write", 1, 1, 1, 1.3, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = open(c.model, c.version);
        sim->hw().setUtilityDAC(c.value, c.index);
        EXPECT_EQ(sim->packets(), c.packets);
        EXPECT_TRUE(sim->violations().empty());
        // Starting at -1, which is no DAC code, keeps a read that fills in nothing from passing as
        // code 0.
        int code = -1;
        EXPECT_EQ(FPSIM(fpsim_utility_dac_get)(sim->serial().c_str(), c.index, &code), FPSIM_OK);
        EXPECT_EQ(code, c.code);
    }
}

// The mode picks the trigger bit on endpoint 0x40: mode 0 fires bit 4 and mode 1 fires bit 5. The
// mask column is 0 because a trigger call carries no mask.
TEST_F(DeviceSettings, TriggerOutputOnTheOrvanePlusOnly) {
    auto sim = open(2, 140);
    sim->hw().setTriggerOut(0);
    sim->hw().setTriggerOut(1);
    EXPECT_EQ(callsOf(*sim, FPSIM_CALL_TRIGGER_IN),
              (std::vector<std::vector<unsigned>>{{0x40, 4, 0}, {0x40, 5, 0}}));
    EXPECT_TRUE(sim->violations().empty());

    // Elsewhere any index is accepted and nothing is sent.
    auto skiv = open(3, 1);
    skiv->hw().setTriggerOut(7);
    EXPECT_TRUE(skiv->calls().empty());
}

// The choice is a two-bit number placed in bits 2 and 3 of wire 0x01 with its bits exchanged:
// choice 1 (01) sets bit 3, giving 0x0008, and choice 2 (10) sets bit 2, giving 0x0004.
TEST_F(DeviceSettings, SlewChoiceBitsGoOutSwappedAndLeaveTheOtherBitsOfTheWire) {
    auto sim = open(2, 137);
    sim->hw().hwPropsEx01.nslews = 4;
    // Bits 0, 1 and 4 are set beforehand and lie outside the slew field, so a write that replaced
    // the whole word would lose them.
    sim->presetWireIn(0x01, 0x0013);
    struct Step {
        int choice;
        unsigned bits;
    };
    // The steps run on one device without a reset between them. Going from 1 to 2, and from 3 to
    // 0, passes only if the old slew bits are cleared before the new ones are set.
    for (const Step s : {Step{1, 0x0008}, Step{2, 0x0004}, Step{3, 0x000C}, Step{0, 0x0000}}) {
        SCOPED_TRACE(s.choice);
        EXPECT_EQ(sim->hw().setSlew(s.choice, 0), VELMORA_ERR_OK);
        EXPECT_EQ(sim->wireIn(0x01), 0x0013U | s.bits);
    }
}

// These requests are answered through the return value, not by throwing, unlike a bad slew choice
// on a model that has slews. The first case also fixes the order of the checks: a Skiv given
// stimulus -1 reports the bad stimulus, not 1034, so the index is looked at before the model.
TEST_F(DeviceSettings, SlewRequestsThatAreNotSupportedReturnTheirCode) {
    struct Case {
        const char* name;
        int model;
        int version;
        int index;
        VELMORA_ERRNUM code;
    };
    const std::vector<Case> cases = {
        {"bad stimulus on a Skiv", 3, 1, -1, VELMORA_ERR_INVALID_STIMULUS},
        {"bad stimulus on an Orvane Plus", 2, 137, 1, VELMORA_ERR_INVALID_STIMULUS},
        {"Skiv", 3, 1, 0, static_cast<VELMORA_ERRNUM>(1034)},
        {"Lorimel, which has slew labels", 9, 1, 1, static_cast<VELMORA_ERRNUM>(1034)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = open(c.model, c.version);
        sim->hw().hwPropsEx01.nslews = 4;
        std::string location;
        // The inner check compares the returned code, while the outer one proves that nothing was
        // thrown, for which thrownCode gives VELMORA_ERR_OK.
        EXPECT_EQ(thrownCode([&] { EXPECT_EQ(sim->hw().setSlew(1, c.index), c.code); }, &location),
                  VELMORA_ERR_OK);
        EXPECT_TRUE(location.empty()) << location;
        EXPECT_TRUE(sim->calls().empty());
    }
}

TEST_F(DeviceSettings, SlewLabels) {
    struct Case {
        int model;
        int version;
        int slew;
        std::u16string label;
    };
    const std::vector<Case> cases = {
        {9, 1, 0, u" 0.01uF"},   {9, 1, 1, u" 0.33uF"}, {2, 137, 2, u"10.00uF"},
        {2, 137, 3, u"10.33uF"}, {9, 1, 4, u"??F"},     {9, 1, -1, u"??F"},
        {3, 1, 0, u"??F"},       {2, 140, 0, u"??F"},
    };
    // The label needs only the identity, so one unopened device is re-labelled for each case.
    HardwareOpalKelly hw("no-such-module", 0, true);
    for (const auto& c : cases) {
        hw.identity.model = static_cast<VELMORA_HW_MODEL>(c.model);
        hw.identity.hwVersion = c.version;
        EXPECT_EQ(std::u16string(hw.getSlewLabel(c.slew)), c.label)
            << c.model << "/" << c.version << " slew " << c.slew;
    }
}

// Both packets go out in this order or not at all. The models that get them are the slot-less and
// slotted ones from 2 to 5; the others listed must stay silent.
TEST_F(DeviceSettings, FixedInitialisationPacketsOnlyWhereTheDesignHasThem) {
    const std::vector<Packet> both = {{0x80, 0x80, 0x02, 0x10}, {0x80, 0x80, 0x03, 0x10}};
    struct Case {
        int model;
        int version;
        bool sent;
    };
    for (const Case c :
         {Case{2, 140, true}, Case{3, 1, true}, Case{4, 128, true}, Case{5, 2, true},
          Case{1, 1, false}, Case{6, 1, false}, Case{8, 128, false}, Case{9, 1, false}}) {
        SCOPED_TRACE(c.model);
        auto sim = open(c.model, c.version);
        sim->hw().sendInitCommands();
        EXPECT_EQ(sim->packets(), c.sent ? both : std::vector<Packet>{});
        EXPECT_TRUE(sim->violations().empty());
    }
}

TEST_F(DeviceSettings, SlotWordsAreLatchedTogether) {
    struct Case {
        const char* name;
        int model;
        int version;
        int channelsPerSlot;
        // Position in this list is the position in the packed words, and the value is the slot
        // number stored there.
        std::vector<int> slotIds;
        unsigned wire05Before;
        // Bit 11 (0x0800) is the slot-mode bit, set for 32 channels per slot and cleared for 48.
        // The remaining bits must survive, hence 0x0FFF becoming 0x07FF, and models without this
        // mode leave the word as it was, as with 0x0123 on the Skiv.
        unsigned wire05;
        // The first five slot ids, three bits each from bit 0 up. Boards 0, 1, 2 give 1<<3 | 2<<6
        // = 0x0088.
        unsigned wire1B;
        // Ids six to eight fill bits 0 to 8, and the number of boards minus one sits in bits 13 to
        // 15. Eight boards give 5 | 6<<3 | 7<<6 | 7<<13 = 0xE1F5. The count wraps in its three
        // bits: no boards gives 7 (0xE000), nine gives 0.
        unsigned wire1C;
    };
    const std::vector<Case> cases = {
        {"Castra, 32 per slot, three boards", 6, 1, 32, {0, 1, 2}, 0, 0x0800, 0x0088, 0x4000},
        {"Castra, 48 per slot clears only the slot-mode bit",
         6,
         1,
         48,
         {0},
         0x0FFF,
         0x07FF,
         0x0000,
         0x0000},
        {"Kelvo", 8, 128, 32, {0, 1}, 0, 0x0800, 0x0008, 0x2000},
        {"Skiv, eight boards", 3, 1, 16, {0, 1, 2, 3, 4, 5, 6, 7}, 0x0123, 0x0123, 0x4688, 0xE1F5},
        {"Delvar, boards 1-6", 4, 128, 16, {1, 2, 3, 4, 5, 6}, 0, 0, 0x58D1, 0xA006},
        {"Skiv without boards", 3, 1, 16, {}, 0, 0, 0x0000, 0xE000},
        {"Skiv, a ninth entry is not sent and ids keep three bits",
         3,
         1,
         16,
         {9, 1, 2, 3, 4, 5, 6, 7, 7},
         0,
         0,
         0x4689,
         0x01F5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = open(c.model, c.version);
        sim->hw().channelsPerSlot = c.channelsPerSlot;
        sim->hw().slotIds = c.slotIds;
        sim->presetWireIn(0x05, c.wire05Before);
        sim->hw().configureSlots();
        EXPECT_EQ(sim->wireIn(0x05), c.wire05);
        EXPECT_EQ(sim->wireIn(0x1B), c.wire1B);
        EXPECT_EQ(sim->wireIn(0x1C), c.wire1C);
        const auto calls = sim->calls();
        ASSERT_FALSE(calls.empty());
        // Wire values take effect in the module only at the update, so a single update after the
        // last write keeps it from seeing a half-written slot layout.
        EXPECT_EQ(calls.back().kind, FPSIM_CALL_UPDATE_WIRE_INS);
        EXPECT_EQ(callsOf(*sim, FPSIM_CALL_UPDATE_WIRE_INS).size(), 1u);
    }
    // Slots are filled in here as well, so the silence comes from the model and not from an empty
    // layout.
    for (const int model : {1, 2, 5, 9}) {
        SCOPED_TRACE(model);
        auto sim = open(model, model == 2 ? 140 : 1);
        sim->hw().slotIds = {0, 1};
        sim->hw().channelsPerSlot = 16;
        sim->hw().configureSlots();
        EXPECT_TRUE(sim->calls().empty());
    }
}

// On slot models position p is channel p / boards of board p % boards. With three boards of 48,
// position 3 is channel 1 of board 0, and 143 is channel 47 of board 2, so 96 + 47 = 143. The
// Orvane counts down from nchans - 1. The Lorimel alternates between two halves of 32 up to
// position 63 and runs straight after that. With no boards there is nothing to divide by, and the
// position is returned unchanged.
TEST_F(DeviceSettings, ChannelMaps) {
    struct Case {
        const char* name;
        int model;
        int nchans;
        int channelsPerSlot;
        std::vector<int> slotIds;
        std::vector<int> positions;
        std::vector<int> channels;
    };
    const std::vector<Case> cases = {
        {"Orvane, backwards", 1, 8, 0, {}, {0, 3, 7}, {7, 4, 0}},
        {"Skiv, two boards of 16", 3, 32, 16, {0, 1}, {0, 1, 2, 3, 31}, {0, 16, 1, 17, 31}},
        {"Castra, three boards of 48",
         6,
         144,
         48,
         {0, 1, 2},
         {0, 1, 2, 3, 143},
         {0, 48, 96, 1, 143}},
        {"Lorimel, alternating halves, then straight",
         9,
         67,
         0,
         {},
         {0, 1, 2, 63, 64, 66},
         {0, 32, 1, 63, 64, 66}},
        {"Orvane Plus, straight", 2, 16, 0, {}, {0, 15}, {0, 15}},
        {"a slot model without boards, straight", 8, 0, 32, {}, {0, 5}, {0, 5}},
    };
    HardwareOpalKelly hw("no-such-module", 0, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw.identity.model = static_cast<VELMORA_HW_MODEL>(c.model);
        hw.hwProps.nchans = c.nchans;
        hw.channelsPerSlot = c.channelsPerSlot;
        hw.slotIds = c.slotIds;
        std::vector<int> channels;
        for (const int p : c.positions) {
            channels.push_back(hw.mapChannel(p));
        }
        EXPECT_EQ(channels, c.channels);
    }

    // Over whole rows each map meets every channel once.
    struct Row {
        int model;
        int boards;
        int perBoard;
    };
    for (const Row r : {Row{6, 8, 48}, Row{8, 2, 32}, Row{4, 7, 16}, Row{3, 5, 16}}) {
        hw.identity.model = static_cast<VELMORA_HW_MODEL>(r.model);
        hw.channelsPerSlot = r.perBoard;
        hw.slotIds.assign(static_cast<std::size_t>(r.boards), 0);
        std::iota(hw.slotIds.begin(), hw.slotIds.end(), 0);
        std::set<int> seen;
        for (int p = 0; p < r.boards * r.perBoard; ++p) {
            seen.insert(hw.mapChannel(p));
        }
        // As many distinct results as positions rules out duplicates, and the largest being the
        // last channel rules out overshoot.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(r.boards * r.perBoard)) << r.model;
        EXPECT_EQ(*seen.rbegin(), r.boards * r.perBoard - 1) << r.model;
    }

    hw.identity.model = VELMORA_HW_MODEL_ORVANE;
    hw.hwProps.nchans = 8;
    // The address map is separate from the display map: only the reversal of the Orvane applies.
    // The Skiv interleaves in mapChannel, yet address 5 stays 5 here. kAllChannels is a marker and
    // must come through unreversed.
    EXPECT_EQ(hw.mapChannelAddress(0), 7);
    EXPECT_EQ(hw.mapChannelAddress(7), 0);
    EXPECT_EQ(hw.mapChannelAddress(kAllChannels), kAllChannels);
    for (const int model : {2, 3, 6, 9}) {
        hw.identity.model = static_cast<VELMORA_HW_MODEL>(model);
        EXPECT_EQ(hw.mapChannelAddress(5), 5) << model;
        EXPECT_EQ(hw.mapChannelAddress(kAllChannels), kAllChannels) << model;
    }
}

TEST_F(DeviceSettings, HardwareVersionIsTheWholeWireOutWord) {
    FPSIM(fpsim_detach_all)();
    SimDevice sim(6, 1, 0xDEADBEEFU);
    // The word has its top bit set, so it is compared as unsigned to check all 32 bits.
    EXPECT_EQ(static_cast<unsigned>(sim.hw().getHWVersion()), 0xDEADBEEFU);
    // The busy lock is free again afterwards.
    EXPECT_TRUE(isFree(sim.hw().frontPanel->busyMutex()));

    HardwareOpalKelly unopened("no-such-module", 0, true);
    EXPECT_EQ(unopened.getHWVersion(), 0);
}

// The tables start longer than needed and full of old data, so entries that are merely cut off or
// kept would show up. The resize goes by nstimuli and nchans, which must be set first.
TEST_F(DeviceSettings, ResizedStimulusTablesAreEmptyAndEveryChannelFollowsStimulusZero) {
    HardwareOpalKelly hw("no-such-module", 0, true);
    hw.hwProps.nstimuli = 2;
    hw.hwProps.nchans = 3;
    hw.vcmds.assign(5, Vcmd(&hw));
    ASSERT_EQ(hw.vcmds[0].add_step(1, 0.1, 0.1, 0, 0), 1);
    {
        const vmu::LockGuard lock(hw.stimulusHoldsMutex);
        hw.stimulusHolds.assign(5, 1.5);
    }
    {
        const vmu::LockGuard lock(hw.stimulusChannelsMutex);
        hw.stimulusChannels.assign(6, std::set<int>{7, 8});
    }
    hw.resizeStimulusTables();
    ASSERT_EQ(hw.vcmds.size(), 2u);
    for (const auto& v : hw.vcmds) {
        EXPECT_EQ(v.segment_count(), 0);
        // The old entries were bound to hw; the new ones are default entries without a device.
        EXPECT_EQ(v.hardware(), nullptr);
    }
    {
        const vmu::LockGuard lock(hw.stimulusHoldsMutex);
        EXPECT_EQ(hw.stimulusHolds, (std::vector<double>{0.0, 0.0}));
    }
    const vmu::LockGuard lock(hw.stimulusChannelsMutex);
    // This table has one entry more than there are stimuli, three for two, and only the first is
    // filled, with channels 0 to nchans - 1.
    EXPECT_EQ(hw.stimulusChannels,
              (std::vector<std::set<int>>{{0, 1, 2}, std::set<int>{}, std::set<int>{}}));
}

// Each word is written to wire 0x1E with a full mask and read back once. The closing 0xFFFF,
// 0x0000, 0xFFFF drives each of the 16 bits down and up again, which shows a stuck line.
TEST_F(DeviceSettings, LoopbackSendsAllSixWordsAndComparesTheEcho) {
    const std::vector<std::vector<unsigned>> words = {
        {0x1E, 0x7ECE, 0xFFFF}, {0x1E, 0x11A5, 0xFFFF}, {0x1E, 0xC001, 0xFFFF},
        {0x1E, 0xFFFF, 0xFFFF}, {0x1E, 0x0000, 0xFFFF}, {0x1E, 0xFFFF, 0xFFFF}};
    for (const int model : {2, 9}) {
        SCOPED_TRACE(model);
        auto sim = open(model, model == 2 ? 140 : 1);
        EXPECT_TRUE(sim->hw().loopbackTest());
        EXPECT_EQ(callsOf(*sim, FPSIM_CALL_SET_WIRE_IN), words);
        EXPECT_EQ(callsOf(*sim, FPSIM_CALL_GET_WIRE_OUT).size(), 6u);
    }
    auto skiv = open(3, 1);
    EXPECT_FALSE(skiv->hw().loopbackTest());
    EXPECT_TRUE(skiv->calls().empty());

    // A module that no longer answers fails the test, and every word is still tried.
    auto gone = open(2, 140);
    ASSERT_EQ(FPSIM(fpsim_unplug)(gone->serial().c_str()), FPSIM_OK);
    EXPECT_FALSE(gone->hw().loopbackTest());
    std::size_t wireWrites = 0;
    // Calls to the unplugged module are counted from the violations. Six of them show that the
    // test does not stop at the first mismatch.
    for (const auto& v : gone->violations()) {
        wireWrites += v.call_kind == FPSIM_CALL_SET_WIRE_IN ? 1 : 0;
    }
    EXPECT_EQ(wireWrites, 6u);
}

// Checks come before any traffic, so a refusal leaves the module untouched. The Orvane case shows
// that the range is checked even where there would be nothing to write.
TEST_F(DeviceSettings, RefusalsWriteTheirLocationAndSendNothing) {
    struct Case {
        const char* name;
        int model;
        int version;
        std::function<void(HardwareOpalKelly&)> call;
        VELMORA_ERRNUM code;
        const char* function;
    };
    // Comparisons with NaN are false, so a check written only as "below minimum or above maximum"
    // would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"utility DAC index below 0", 2, 140,
         [](HardwareOpalKelly& hw) { hw.setUtilityDAC(1.0, -1); }, VELMORA_ERR_INVALID_CHANNEL,
         "setUtilityDAC"},
        {"utility DAC index beyond the DACs", 6, 1,
         [](HardwareOpalKelly& hw) { hw.setUtilityDAC(1.0, 2); }, VELMORA_ERR_INVALID_CHANNEL,
         "setUtilityDAC"},
        {"utility DAC value below the range", 2, 140,
         [](HardwareOpalKelly& hw) { hw.setUtilityDAC(-0.1, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, "setUtilityDAC"},
        {"utility DAC value above the range on an Orvane", 1, 1,
         [](HardwareOpalKelly& hw) { hw.setUtilityDAC(100.5, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, "setUtilityDAC"},
        {"utility DAC value that is not a number", 9, 1,
         [nan](HardwareOpalKelly& hw) { hw.setUtilityDAC(nan, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, "setUtilityDAC"},
        {"utility DAC without a code step", 3, 1,
         [](HardwareOpalKelly& hw) {
             // The step is the divisor of the code, so a zero must be refused before the division.
             hw.hwProps.utility_dac_lsb = 0.0;
             hw.setUtilityDAC(1.0, 0);
         },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, "setUtilityDAC"},
        {"trigger output mode 2", 2, 140, [](HardwareOpalKelly& hw) { hw.setTriggerOut(2); },
         VELMORA_ERR_INVALID_CHOICE, "setTriggerOut"},
        {"slew choice beyond the four", 2, 137,
         [](HardwareOpalKelly& hw) {
             hw.hwPropsEx01.nslews = 4;
             (void)hw.setSlew(4, 0);
         },
         VELMORA_ERR_INVALID_CHOICE, "setSlew"},
        {"slew on an Orvane Plus without slew choices", 2, 140,
         [](HardwareOpalKelly& hw) { (void)hw.setSlew(0, 0); }, VELMORA_ERR_INVALID_CHOICE,
         "setSlew"},
        {"Castra with 40 channels per slot", 6, 1,
         [](HardwareOpalKelly& hw) {
             // Only 32 and 48 have a slot mode on the Castra. The refusal has to precede the first
             // wire write.
             hw.channelsPerSlot = 40;
             hw.configureSlots();
         },
         VELMORA_ERR_INTERNAL, "configureSlots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = open(c.model, c.version);
        std::string location;
        EXPECT_EQ(thrownCode([&] { c.call(sim->hw()); }, &location), c.code);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test on
        // the source file name.
        EXPECT_EQ(location.rfind("src/hardware_opal_kelly/hardware_opal_kelly, ", 0), 0u)
            << location;
        EXPECT_NE(location.find(std::string(", ") + c.function + ", throwing from here"),
                  std::string::npos)
            << location;
        // calls() is read before commands(), because fetching the commands makes a wire-out call
        // of its own.
        EXPECT_TRUE(sim->calls().empty());
        EXPECT_TRUE(sim->commands().empty());
        EXPECT_TRUE(isFree(sim->hw().frontPanel->commandMutex()));
    }
}

TEST_F(DeviceSettings, WithoutAModuleTheSettingsSendNothingAndDoNotFail) {
    HardwareOpalKelly hw("no-such-module", 0, true);
    ASSERT_FALSE(hw.frontPanel);
    hw.hwProps.nstimuli = 1;
    hw.hwPropsEx01.nslews = 4;
    hw.channelsPerSlot = 32;
    hw.slotIds = {0, 1};
    // The values set above are valid for each of these models, so it is the absence of a module
    // that is tested. setSlew still answers by model: the Orvane Plus reports success, the others
    // 1034.
    for (const int model : {2, 6, 9}) {
        hw.identity.model = static_cast<VELMORA_HW_MODEL>(model);
        EXPECT_EQ(thrownCode(
                      [&] {
                          hw.setTriggerOut(1);
                          EXPECT_EQ(hw.setSlew(3, 0), model == 2
                                                          ? VELMORA_ERR_OK
                                                          : static_cast<VELMORA_ERRNUM>(1034));
                          hw.configureSlots();
                          hw.sendInitCommands();
                          EXPECT_FALSE(hw.loopbackTest());
                      },
                      nullptr),
                  VELMORA_ERR_OK)
            << model;
    }
}

} // namespace
