// Gain, source and stimulus selection, channel enables and the boost settings that follow the
// gain, on the register tables of Delvar (4), Nimbra (5), Kelvo (8), Lorimel (9) and Orvane
// Plus (2): the writes that reach the endpoints, in order and with their codes, what the
// getters read back, and the channel objects and channel sets kept in step.
#include "channel_settings_fixture.h"

using namespace velmora_test;
using OrvanecAPI::AcquisitionChannel;

namespace {

constexpr int kDelvar = VELMORA_HW_MODEL_DELVAR;
constexpr int kNimbra = VELMORA_HW_MODEL_NIMBRA;
constexpr int kKelvo = VELMORA_HW_MODEL_KELVO;
constexpr int kLorimel = VELMORA_HW_MODEL_LORIMEL;
constexpr int kOrvanePlus = VELMORA_HW_MODEL_ORVANE_PLUS;
constexpr int kSkiv = VELMORA_HW_MODEL_SKIV;

using ChanGain = ChanOpsFixture;
using ChanSource = ChanOpsFixture;
using ChanStimulus = ChanOpsFixture;
using ChanEnable = ChanOpsFixture;
using ChanBoost = ChanOpsFixture;

// Sets a channel object's fields as a running acquisition would: a continuous run waiting on
// its stimulus refuses a change of stimulus.
void makeBusy(TestDevice& hw, int channel) {
    AcquisitionChannel& ch = hw.channels[static_cast<std::size_t>(channel)];
    const vmu::LockGuard lock(ch.lock);
    ch.continuous = true;
}

int objectStimulus(TestDevice& hw, int channel) {
    AcquisitionChannel& ch = hw.channels[static_cast<std::size_t>(channel)];
    const vmu::LockGuard lock(ch.lock);
    return ch.stimulusIndex;
}

bool objectEnabled(TestDevice& hw, int channel) {
    AcquisitionChannel& ch = hw.channels[static_cast<std::size_t>(channel)];
    const vmu::LockGuard lock(ch.lock);
    return ch.enabled;
}

// ---- Gain ---------------------------------------------------------------------------------

struct GainRow {
    const char* what;
    int model;
    int version;
    int channel;
    int gain;
    std::vector<Write> writes;
};

TEST_F(ChanGain, WritesReachTheEndpointsInOrderAndReadBack) {
    const std::vector<GainRow> rows = {
        // Delvar: gain register at FPGA 0x10, gain codes 1 2 4 4
        {"delvar gain 0 ch 1", kDelvar, 0, 1, 0, {fpga(1, 0x10, 1)}},
        {"delvar gain 2 ch 3", kDelvar, 0, 3, 2, {fpga(3, 0x10, 4)}},
        {"delvar gain 1 all", kDelvar, 0, kAll, 1, {fpga(kAll, 0x10, 2)}},
        // Kelvo: FPGA 0x00, codes 1 0 ...
        {"kelvo gain 0 ch 2", kKelvo, 0, 2, 0, {fpga(2, 0x00, 1)}},
        {"kelvo gain 1 all", kKelvo, 0, kAll, 1, {fpga(kAll, 0x00, 0)}},
        // Nimbra: one-hot stages gain0..gain3 at FPGA 0x0b..0x0e, "on" is code 2
        {"nimbra gain 2 ch 3",
         kNimbra,
         0,
         3,
         2,
         {fpga(3, 0x0b, 0), fpga(3, 0x0c, 0), fpga(3, 0x0d, 2), fpga(3, 0x0e, 0)}},
        {"nimbra gain 0 all",
         kNimbra,
         0,
         kAll,
         0,
         {fpga(kAll, 0x0b, 2), fpga(kAll, 0x0c, 0), fpga(kAll, 0x0d, 0), fpga(kAll, 0x0e, 0)}},
    };
    for (const GainRow& row : rows) {
        SCOPED_TRACE(row.what);
        auto hw = built(row.model, row.version);
        ASSERT_EQ(hw->ChannelSetGain(row.channel, row.gain), VELMORA_ERR_OK);
        EXPECT_EQ(sent(*hw), row.writes);
        const int first = row.channel == kAll ? 0 : row.channel;
        const int last = row.channel == kAll ? 3 : row.channel;
        for (int c = first; c <= last; ++c) {
            int g = -1;
            ASSERT_EQ(hw->ChannelGetGain(c, &g), VELMORA_ERR_OK);
            EXPECT_EQ(g, row.gain) << "channel " << c;
            EXPECT_EQ(hw->getGain(c), row.gain) << "channel " << c;
        }
        // the offset correction follows every channel the gain reached
        std::vector<int> expectedOffsets;
        for (int c = first; c <= last; ++c) {
            expectedOffsets.push_back(c);
        }
        EXPECT_EQ(hw->offsetCalls, expectedOffsets);
    }
}

// With no stage set, the channel getter says 1 and getGain says 0.
TEST_F(ChanGain, NimbraWithoutAStageSet) {
    auto hw = built(kNimbra, 0);
    for (auto* stage :
         {&hw->registers.gain0, &hw->registers.gain1, &hw->registers.gain2, &hw->registers.gain3}) {
        (*stage)->setValue(1, 0);
    }
    int g = -1;
    ASSERT_EQ(hw->ChannelGetGain(1, &g), VELMORA_ERR_OK);
    EXPECT_EQ(g, 1);
    EXPECT_EQ(hw->getGain(1), 0);
}

// The channel scale follows the calibrated scale table (1.0 for a zero entry), and the
// digital leak and the offset-adjust coefficient go back to 0.
TEST_F(ChanGain, SetGainScalesAndResetsTheChannel) {
    auto hw = built(kDelvar, 0);
    hw->calibration.scales.resize({4, 4});
    hw->calibration.scales.at(2, 1) = 0.125;
    hw->calibration.scales.at(2, 2) = 0.0;
    hw->offsetAdjustCoefficients.assign(4, 7.0);
    hw->setChannelScale(2, 5.0);
    for (AcquisitionChannel& ch : hw->channels) {
        const vmu::LockGuard lock(ch.lock);
        ch.digitalLeak = 3.0;
        ch.digitalLeak2 = 4.0;
    }
    ASSERT_EQ(hw->ChannelSetGain(kAll, 2), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(hw->channelScale(1), 0.125);
    EXPECT_DOUBLE_EQ(hw->channelScale(2), 1.0);
    for (int c = 0; c < 4; ++c) {
        AcquisitionChannel& ch = hw->channels[static_cast<std::size_t>(c)];
        const vmu::LockGuard lock(ch.lock);
        EXPECT_EQ(ch.digitalLeak, 0.0) << c;
        EXPECT_EQ(ch.digitalLeak2, 0.0) << c;
        EXPECT_EQ(hw->offsetAdjustCoefficients[static_cast<std::size_t>(c)], 0.0) << c;
    }
    // a gain beyond the scale table scales by 1 instead of reading outside it
    hw->calibration.scales.resize({2, 4});
    hw->calibration.scales.at(1, 1) = 0.5;
    ASSERT_EQ(hw->ChannelSetGain(1, 1), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(hw->channelScale(1), 0.5);
    ASSERT_EQ(hw->ChannelSetGain(1, 3), VELMORA_ERR_OK);
    EXPECT_DOUBLE_EQ(hw->channelScale(1), 1.0);
}

// The Lorimel's gain register is written twice per gain change, and not at all when the
// registers are not to be written.
TEST_F(ChanGain, LorimelWritesTheGainTwice) {
    auto hw = built(kLorimel, 128);
    SignalLog log(*hw->registers.gain);
    ASSERT_EQ(hw->ChannelSetGain(1, 3), VELMORA_ERR_OK);
    EXPECT_EQ(log.channels, (std::vector<int>{1, 1}));
    log.channels.clear();
    hw->writes.clear();
    hw->setGain(1, 2, false);
    EXPECT_TRUE(log.channels.empty());
    EXPECT_TRUE(hw->writes.empty());
    EXPECT_EQ(hw->getGain(1), 3);
}

// A device whose table builds neither stage register answers the stage setters as the gain
// setter, checks included.
TEST_F(ChanGain, StageSettersForwardWhenTheStagesAreTheGainRegister) {
    TestDevice hw;
    ASSERT_EQ(hw.registers.gain1.get(), hw.registers.gain.get());
    const Thrown t = thrown_by([&] { hw.ChannelSetGain1(0, 4); });
    EXPECT_EQ(t.code, VELMORA_ERR_INVALID_CHOICE);
    EXPECT_TRUE(t.at("hardware", 332, "ChannelSetGain"));
    const Thrown t2 = thrown_by([&] { hw.ChannelSetGain2(0, -1); });
    EXPECT_EQ(t2.code, VELMORA_ERR_INVALID_CHOICE);
    EXPECT_TRUE(t2.at("hardware", 332, "ChannelSetGain"));
    EXPECT_EQ(hw.ChannelSetGain2(0, 3), VELMORA_ERR_OK);
}

// Every check of the gain, source and stimulus operations, in order, before any write.
TEST_F(ChanGain, RefusalsWriteNothing) {
    auto hw = built(kDelvar, 0);
    hw->hwPropsEx01.ngains1 = 2;
    hw->hwPropsEx01.ngains2 = 3;
    // separate stage registers, so the stage setters check their own bounds
    hw->registers.gain1 = hw->registers.hwinput0_reg;
    hw->registers.gain2 = hw->registers.hwinput1_reg;
    TestDevice& d = *hw;
    int i = 0;
    const char* H = "hardware";
    const char* C = "./hardware";
    const std::vector<Refusal> rows = {
        {"set gain channel 4", [&] { d.ChannelSetGain(4, 0); }, VELMORA_ERR_INVALID_CHANNEL, C, 208,
         "checkChannel"},
        {"set gain channel -1 and bad gain", [&] { d.ChannelSetGain(-1, 9); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"set gain ngains", [&] { d.ChannelSetGain(0, 4); }, VELMORA_ERR_INVALID_CHOICE, H, 332,
         "ChannelSetGain"},
        {"set gain -1", [&] { d.ChannelSetGain(kAll, -1); }, VELMORA_ERR_INVALID_CHOICE, H, 332,
         "ChannelSetGain"},
        {"set gain1 ngains1", [&] { d.ChannelSetGain1(0, 2); }, VELMORA_ERR_INVALID_CHOICE, H, 347,
         "ChannelSetGain1"},
        {"set gain2 ngains2", [&] { d.ChannelSetGain2(0, 3); }, VELMORA_ERR_INVALID_CHOICE, H, 364,
         "ChannelSetGain2"},
        {"set gain1 channel 0x8001", [&] { d.ChannelSetGain1(0x8001, 0); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"get gain null", [&] { d.ChannelGetGain(0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL, H,
         377, "ChannelGetGain"},
        {"get gain channel before null", [&] { d.ChannelGetGain(4, nullptr); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"get gain1 null", [&] { d.ChannelGetGain1(0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL,
         H, 411, "ChannelGetGain1"},
        {"get gain2 null", [&] { d.ChannelGetGain2(0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL,
         H, 423, "ChannelGetGain2"},
        {"set source nsources", [&] { d.ChannelSetSource(0, 4); }, VELMORA_ERR_INVALID_CHOICE, H,
         436, "ChannelSetSource"},
        {"set source -1", [&] { d.ChannelSetSource(0, -1); }, VELMORA_ERR_INVALID_CHOICE, H, 436,
         "ChannelSetSource"},
        {"get source null", [&] { d.ChannelGetSource(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 448, "ChannelGetSource"},
        {"set stimulus nstimuli", [&] { d.ChannelSetStimulus(0, 2); }, VELMORA_ERR_INVALID_STIMULUS,
         H, 477, "ChannelSetStimulus"},
        {"set stimulus -1", [&] { d.ChannelSetStimulus(kAll, -1); }, VELMORA_ERR_INVALID_STIMULUS,
         H, 477, "ChannelSetStimulus"},
        {"set stimulus channel 4", [&] { d.ChannelSetStimulus(4, 0); }, VELMORA_ERR_INVALID_CHANNEL,
         C, 208, "checkChannel"},
        {"get stimulus null", [&] { d.ChannelGetStimulus(0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 490, "ChannelGetStimulus"},
        {"get source channel 5", [&] { d.ChannelGetSource(5, &i); }, VELMORA_ERR_INVALID_CHANNEL, C,
         208, "checkChannel"},
        {"boost settings channel 4", [&] { d.applyBoostSettings(4); }, VELMORA_ERR_INVALID_CHANNEL,
         C, 208, "checkChannel"},
    };
    expect_refusals(d, rows);
}

// ---- Source -------------------------------------------------------------------------------

TEST_F(ChanSource, WritesAndReadsBack) {
    {
        // Delvar: source register at FPGA 0x11, codes 0 1 2 2
        auto hw = built(kDelvar, 0);
        ASSERT_EQ(hw->ChannelSetSource(2, 1), VELMORA_ERR_OK);
        ASSERT_EQ(hw->ChannelSetSource(kAll, 2), VELMORA_ERR_OK);
        EXPECT_EQ(sent(*hw), (std::vector<Write>{fpga(2, 0x11, 1), fpga(kAll, 0x11, 2)}));
        int s = -1;
        ASSERT_EQ(hw->ChannelGetSource(3, &s), VELMORA_ERR_OK);
        EXPECT_EQ(s, 2);
    }
    {
        // Nimbra: source0 (FPGA 0x08) for source 2, then source1 (0x09) for source 1; on is 2
        auto hw = built(kNimbra, 0);
        ASSERT_EQ(hw->ChannelSetSource(1, 2), VELMORA_ERR_OK);
        ASSERT_EQ(hw->ChannelSetSource(3, 1), VELMORA_ERR_OK);
        ASSERT_EQ(hw->ChannelSetSource(0, 0), VELMORA_ERR_OK);
        EXPECT_EQ(sent(*hw),
                  (std::vector<Write>{fpga(1, 0x08, 2), fpga(1, 0x09, 0), fpga(3, 0x08, 0),
                                      fpga(3, 0x09, 2), fpga(0, 0x08, 0), fpga(0, 0x09, 0)}));
        for (auto [c, expected] : {std::pair{1, 2}, std::pair{3, 1}, std::pair{0, 0}}) {
            int s = -1;
            ASSERT_EQ(hw->ChannelGetSource(c, &s), VELMORA_ERR_OK);
            EXPECT_EQ(s, expected) << "channel " << c;
        }
    }
}

// ---- Stimulus -----------------------------------------------------------------------------

struct StimulusRow {
    const char* what;
    int model;
    int version;
    int offset; // what the register adds to the stimulus index
};

TEST_F(ChanStimulus, RegisterCarriesTheModelsOffsetAndTheSetsFollow) {
    const std::vector<StimulusRow> rows = {
        {"delvar", kDelvar, 0, 0},
        {"nimbra", kNimbra, 0, 0},
        {"kelvo", kKelvo, 0, 7},
    };
    for (const StimulusRow& row : rows) {
        SCOPED_TRACE(row.what);
        auto hw = built(row.model, row.version, 4);
        ASSERT_EQ(hw->ChannelSetStimulus(1, 3), VELMORA_ERR_OK);
        ASSERT_EQ(hw->ChannelSetStimulus(2, 0), VELMORA_ERR_OK);
        ASSERT_EQ(hw->ChannelSetStimulus(1, 2), VELMORA_ERR_OK);
        EXPECT_EQ(sent(*hw),
                  (std::vector<Write>{fpga(1, 0x1f, 3 + row.offset), fpga(2, 0x1f, 0 + row.offset),
                                      fpga(1, 0x1f, 2 + row.offset)}));
        int s = -1;
        ASSERT_EQ(hw->ChannelGetStimulus(1, &s), VELMORA_ERR_OK);
        EXPECT_EQ(s, 2);
        ASSERT_EQ(hw->ChannelGetStimulus(2, &s), VELMORA_ERR_OK);
        EXPECT_EQ(s, 0);
        EXPECT_EQ(objectStimulus(*hw, 1), 2);
        EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{0, 2, 3}, {}, {1}, {}, {}}));

        // all channels: one register write, every channel object and set follows
        hw->writes.clear();
        ASSERT_EQ(hw->ChannelSetStimulus(kAll, 3), VELMORA_ERR_OK);
        EXPECT_EQ(sent(*hw), (std::vector<Write>{fpga(kAll, 0x1f, 3 + row.offset)}));
        EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{}, {}, {}, {0, 1, 2, 3}, {}}));
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(objectStimulus(*hw, c), 3) << c;
            ASSERT_EQ(hw->ChannelGetStimulus(c, &s), VELMORA_ERR_OK);
            EXPECT_EQ(s, 3) << c;
        }

        // utility outputs: entry nchans + u, with the same offset
        hw->writes.clear();
        hw->setUtilityStimulusSelect(1, 2);
        hw->setUtilityStimulusSelect(0, 1);
        EXPECT_EQ(sent(*hw), (std::vector<Write>{fpga(5, 0x1f, 2 + row.offset),
                                                 fpga(4, 0x1f, 1 + row.offset)}));
        EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{}, {}, {}, {0, 1, 2, 3}, {}}));
    }
}

// A utility output without a register entry is refused before anything is written: an index
// outside the device's utility outputs, negative, or the all-channels value.
TEST_F(ChanStimulus, UtilityIndexOutsideTheOutputsIsRefused) {
    auto hw = built(kKelvo, 0);
    TestDevice& d = *hw;
    const std::vector<Refusal> rows = {
        {"utility n_utility_dacs", [&] { d.setUtilityStimulusSelect(2, 0); },
         VELMORA_ERR_INVALID_CHANNEL, "hardware", 1497, "setUtilityStimulusSelect"},
        {"utility -1", [&] { d.setUtilityStimulusSelect(-1, 0); }, VELMORA_ERR_INVALID_CHANNEL,
         "hardware", 1497, "setUtilityStimulusSelect"},
        {"utility 0x8000", [&] { d.setUtilityStimulusSelect(kAll, 0); },
         VELMORA_ERR_INVALID_CHANNEL, "hardware", 1497, "setUtilityStimulusSelect"},
    };
    expect_refusals(d, rows);
    // at most 128 outputs, whatever the properties claim
    d.hwProps.n_utility_dacs = 1000;
    const Thrown t = thrown_by([&] { d.setUtilityStimulusSelect(128, 0); });
    EXPECT_EQ(t.code, VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_TRUE(d.writes.empty());
}

TEST_F(ChanStimulus, WithoutStimulusSelectionNothingChanges) {
    auto hw = built(kDelvar, 0);
    hw->hwPropsEx01.supports_stimulus_select = false;
    const Thrown t = thrown_by([&] { hw->ChannelSetStimulus(0, 1); });
    EXPECT_EQ(t.code, static_cast<VELMORA_ERRNUM>(1029));
    EXPECT_TRUE(t.at("hardware", 1415, "setStimulusSelect"));
    EXPECT_TRUE(hw->writes.empty());
    EXPECT_EQ(objectStimulus(*hw, 0), 0);
}

// A disabled channel takes the new index in the register only, and joins that stimulus's set
// when it is enabled again.
TEST_F(ChanStimulus, DisabledChannelTakesTheRegisterOnly) {
    auto hw = built(kKelvo, 0, 3);
    hw->Hardware::enableChannel(2, false);
    hw->writes.clear();
    ASSERT_EQ(hw->ChannelSetStimulus(2, 1), VELMORA_ERR_OK);
    EXPECT_EQ(sent(*hw), (std::vector<Write>{fpga(2, 0x1f, 8)}));
    EXPECT_EQ(objectStimulus(*hw, 2), 3); // none
    EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{0, 1, 3}, {}, {}, {2}}));
    hw->Hardware::enableChannel(2, true);
    EXPECT_EQ(objectStimulus(*hw, 2), 1);
    EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{0, 1, 3}, {2}, {}, {}}));
}

// All channels, with the third enabled channel in a run: the first two go back to their
// stimulus, and neither the sets nor the register change.
TEST_F(ChanStimulus, AllChannelsRollBackWhenOneIsBusy) {
    auto hw = built(kDelvar, 0, 3);
    ASSERT_EQ(hw->ChannelSetStimulus(0, 1), VELMORA_ERR_OK);
    hw->Hardware::enableChannel(1, false);
    makeBusy(*hw, 3);
    const auto before = sets(*hw);
    hw->writes.clear();
    const Thrown t = thrown_by([&] { hw->ChannelSetStimulus(kAll, 2); });
    EXPECT_EQ(t.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(t.at("hardware", 1445, "setStimulusSelect")) << ::testing::PrintToString(t.lines);
    EXPECT_EQ(objectStimulus(*hw, 0), 1);
    EXPECT_EQ(objectStimulus(*hw, 1), 3); // disabled, untouched
    EXPECT_EQ(objectStimulus(*hw, 2), 0);
    EXPECT_EQ(objectStimulus(*hw, 3), 0);
    EXPECT_EQ(sets(*hw), before);
    EXPECT_TRUE(hw->writes.empty());
}

// A single busy channel: error 12, the lock released (a second call can take it), nothing
// changed.
TEST_F(ChanStimulus, SingleBusyChannelChangesNothing) {
    auto hw = built(kDelvar, 0, 3);
    makeBusy(*hw, 1);
    const auto before = sets(*hw);
    const Thrown t = thrown_by([&] { hw->ChannelSetStimulus(1, 2); });
    EXPECT_EQ(t.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(sets(*hw), before);
    EXPECT_TRUE(hw->writes.empty());
    ASSERT_EQ(hw->ChannelSetStimulus(2, 2), VELMORA_ERR_OK);
}

// Rebuilding from a restored register (write false, the register already holding the index):
// every enabled channel ends in the set of its restored stimulus and in no other.
TEST_F(ChanStimulus, RestoredIndexLeavesEachChannelInOneSet) {
    auto hw = built(kDelvar, 0, 16);
    const int restored[4] = {5, 0, 15, 5};
    for (int c = 0; c < 4; ++c) {
        hw->registers.vcmd_select->setValue(c, restored[c]);
    }
    hw->writes.clear();
    for (int c = 0; c < 4; ++c) {
        hw->setStimulusSelect(c, restored[c], false);
    }
    EXPECT_TRUE(hw->writes.empty());
    const auto s = sets(*hw);
    for (int c = 0; c < 4; ++c) {
        int count = 0;
        for (const auto& set : s) {
            count += static_cast<int>(set.count(c));
        }
        EXPECT_EQ(count, 1) << "channel " << c;
        EXPECT_EQ(s[static_cast<std::size_t>(restored[c])].count(c), 1u) << "channel " << c;
        EXPECT_EQ(objectStimulus(*hw, c), restored[c]);
    }
    // an index outside the stimuli never reaches the sets
    const Thrown t = thrown_by([&] { hw->setStimulusSelect(0, 16, false); });
    EXPECT_EQ(t.code, VELMORA_ERR_INVALID_STIMULUS);
    EXPECT_TRUE(t.at("hardware", 1412, "setStimulusSelect"));
}

// A Skiv variant without a stimulus-select register reads stimulus 0, not 0 less the offset.
TEST_F(ChanStimulus, AbsentRegisterReadsStimulusZero) {
    auto hw = built(kSkiv, 2, 2);
    ASSERT_TRUE(hw->registers.vcmd_select->getHWReg()->isNop());
    int s = -1;
    ASSERT_EQ(hw->ChannelGetStimulus(1, &s), VELMORA_ERR_OK);
    EXPECT_EQ(s, 0);
    hw->Hardware::enableChannel(1, false);
    hw->Hardware::enableChannel(1, true);
    EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{0, 1, 2, 3}, {}, {}}));
}

// ---- Channel enables ----------------------------------------------------------------------

TEST_F(ChanEnable, MovesBetweenItsStimulusAndTheDisabledSet) {
    auto hw = built(kKelvo, 0, 2);
    ASSERT_EQ(hw->ChannelSetStimulus(3, 1), VELMORA_ERR_OK);
    hw->writes.clear();
    hw->Hardware::enableChannel(3, false);
    EXPECT_FALSE(objectEnabled(*hw, 3));
    EXPECT_EQ(objectStimulus(*hw, 3), 2); // nstimuli: no stimulus
    EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{0, 1, 2}, {}, {3}}));
    // twice: nothing more
    hw->Hardware::enableChannel(3, false);
    EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{0, 1, 2}, {}, {3}}));
    hw->Hardware::enableChannel(3, true);
    EXPECT_TRUE(objectEnabled(*hw, 3));
    EXPECT_EQ(objectStimulus(*hw, 3), 1);
    EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{0, 1, 2}, {3}, {}}));
    // the register is never written
    EXPECT_TRUE(hw->writes.empty());
    // 0x8000 disables every channel in turn
    hw->Hardware::enableChannel(kAll, false);
    EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{}, {}, {0, 1, 2, 3}}));
}

// While the channel's stimulus is owned by a running stimulation: 12 at its line, no change.
TEST_F(ChanEnable, OwnedStimulusRefuses) {
    auto hw = built(kDelvar, 0, 2);
    ASSERT_EQ(hw->ChannelSetStimulus(2, 1), VELMORA_ERR_OK);
    hw->vcmds[1].claim_ownership(0, true, "test");
    const Thrown t = thrown_by([&] { hw->Hardware::enableChannel(2, false); });
    EXPECT_EQ(t.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(t.at("hardware", 1547, "enableChannel"));
    EXPECT_TRUE(objectEnabled(*hw, 2));
    EXPECT_EQ(sets(*hw), (std::vector<std::set<int>>{{0, 1, 3}, {2}, {}}));
    hw->vcmds[1].release_ownership(true);
    hw->Hardware::enableChannel(2, false);
    EXPECT_FALSE(objectEnabled(*hw, 2));
}

// Enabling a channel whose run is in progress: the flag goes back, the sets stay.
TEST_F(ChanEnable, BusyChannelKeepsItsFlag) {
    auto hw = built(kDelvar, 0, 2);
    hw->Hardware::enableChannel(1, false);
    makeBusy(*hw, 1);
    const auto before = sets(*hw);
    const Thrown t = thrown_by([&] { hw->Hardware::enableChannel(1, true); });
    EXPECT_EQ(t.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_FALSE(objectEnabled(*hw, 1));
    EXPECT_EQ(sets(*hw), before);
}

// ---- Boost settings -----------------------------------------------------------------------

// On the Orvane Plus (variant 142) every gain write applies the boost setting of the new gain:
// the boost enable (FPGA 0x14, on is code 255), then low-pass (I2C 0x22), gain (0x23) and
// frequency (0x30).
TEST_F(ChanBoost, FollowTheGainPerChannelAndForAll) {
    auto hw = built(kOrvanePlus, 142);
    hw->hwProps.ngains = 7;
    hw->boostSettings.resize({4, 7});
    hw->boostSettings.at(1, 2) = {true, 10.0, 20.0, 30.0};
    hw->boostSettings.at(0, 3) = {false, 4.0, 5.0, 6.0};
    hw->boostSettings.at(2, 3) = {true, 40.0, 50.0, 60.0};
    ASSERT_EQ(hw->ChannelSetGain(1, 2), VELMORA_ERR_OK);
    const std::vector<Write> w = sent(*hw);
    ASSERT_GE(w.size(), 5u);
    EXPECT_EQ(w[0].address, 0x18); // the gain register comes first
    EXPECT_EQ(std::vector<Write>(w.end() - 4, w.end()),
              (std::vector<Write>{fpga(1, 0x14, 255), i2c(1, 0x22, 10), i2c(1, 0x23, 20),
                                  i2c(1, 0x30, 30)}));
    bool on = false;
    ASSERT_EQ(hw->ChannelGetBoostEnable(1, &on), VELMORA_ERR_OK);
    EXPECT_TRUE(on);

    hw->writes.clear();
    ASSERT_EQ(hw->ChannelSetGain(kAll, 3), VELMORA_ERR_OK);
    std::vector<Write> boost;
    for (const Write& x : sent(*hw)) {
        if (x.address == 0x14 || (x.bus == Bus::i2c && (x.address == 0x23 || x.address == 0x30))) {
            boost.push_back(x);
        }
    }
    EXPECT_EQ(boost, (std::vector<Write>{fpga(0, 0x14, 0), i2c(0, 0x23, 5), i2c(0, 0x30, 6),
                                         fpga(1, 0x14, 0), i2c(1, 0x23, 0), i2c(1, 0x30, 0),
                                         fpga(2, 0x14, 255), i2c(2, 0x23, 50), i2c(2, 0x30, 60),
                                         fpga(3, 0x14, 0), i2c(3, 0x23, 0), i2c(3, 0x30, 0)}));
}

// Before the back end has sized the boost table, a gain change writes only the gain.
TEST_F(ChanBoost, WithoutSettingsOnlyTheGainIsWritten) {
    auto hw = built(kOrvanePlus, 142);
    ASSERT_EQ(hw->ChannelSetGain(2, 1), VELMORA_ERR_OK);
    EXPECT_EQ(sent(*hw), (std::vector<Write>{fpga(2, 0x18, 8)}));
}

TEST_F(ChanBoost, NoChannelsWritesNothing) {
    auto hw = built(kDelvar, 0, 2, 0);
    hw->boostSettings.resize({1, 4});
    hw->applyBoostSettings(kAll);
    EXPECT_TRUE(hw->writes.empty());
}

} // namespace
