// Loading a stimulus into a slot of a simulated module of every model: what the module decodes
// equals the stimulus, the header carries the counts the module expects, and refused stimuli
// leave the stored one and the module as they were.
#include "fpga_stimulus_support.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace OrvanecAPI;
using fpga_stimulus_test::ModelCase;
using fpga_stimulus_test::TestDevice;
using fpga_stimulus_test::thrown;

// Distance from stimulus index to module slot. The single stimulus of the Skiv, Castra and Kelvo
// sits in slot 7; on the other models index and slot are the same. Simulator queries take the
// slot, while the device's own methods take the index.
int slotOffset(int model) {
    return model == VELMORA_HW_MODEL_SKIV || model == VELMORA_HW_MODEL_CASTRA ||
                   model == VELMORA_HW_MODEL_KELVO
               ? 7
               : 0;
}

// Fills a segment record from its arguments. Fields not named here stay zero through the empty
// initializer.
velmora_stimulus_segment_ex record(VELMORA_STIMULUS_SEGMENT_TYPE type, double value,
                                   double valueDelta, double duration, double durationDelta,
                                   int rampSteps, int digitalOut) {
    velmora_stimulus_segment_ex r{};
    r.type = type;
    r.value = value;
    r.value_delta = valueDelta;
    r.duration = duration;
    r.duration_delta = durationDelta;
    r.ramp_steps = rampSteps;
    r.digital_out = digitalOut;
    return r;
}

// Steps, a step that moves with every delta iteration, a ramp and digital outputs, played three
// delta iterations and repeated twice; the Orvane's staircase carries ten plain steps.
Vcmd richStimulus(Hardware* hw, int model) {
    // The stimulus is built for this device, whose properties its conversions to codes and ticks
    // depend on, so it has to match the model under test.
    Vcmd v(hw);
    if (model == VELMORA_HW_MODEL_ORVANE) {
        for (int i = 0; i < 10; ++i) {
            // Levels run from -0.02 to 0.02 in five steps, twice, while the durations grow from
            // 0.001 to 0.010. No two entries are alike, so a swapped or dropped one shows in the
            // comparison.
            v.add_segment_ex(record(VELMORA_STIMULUS_SEGMENT_SET, (i % 5 - 2) * 0.01, 0.0,
                                    0.001 * (i + 1), 0.0, 0, 0));
        }
        return v;
    }
    // The ramp's value delta is given as four of the model's own level steps, so it is a whole
    // number of codes on ten-bit and twelve-bit models alike.
    const double lsb = hw->hwProps.stimulus_value_lsb;
    v.add_segment_ex(record(VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.005, 0.0, 0, 0));
    v.add_segment_ex(record(VELMORA_STIMULUS_SEGMENT_DELTA, 0.02, 0.005, 0.010, 0.002, 0, 5));
    v.add_segment_ex(record(VELMORA_STIMULUS_SEGMENT_RAMP, -0.01, 4 * lsb, 0.001, 0.0, 20, 3));
    v.add_segment_ex(record(VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.005, 0.0, 0, 0));
    v.delta_count = 3;
    v.repeat_count = 2;
    return v;
}

// Builds equal steps where only the counts matter. The counts are assigned to the fields directly
// and are not checked here, so a delta count of 0 can be built for the refusal test.
Vcmd steps(Hardware* hw, int count, int deltaCount = 1, int repeatCount = 1) {
    Vcmd v(hw);
    for (int i = 0; i < count; ++i) {
        v.add_step(1, 0.0, 0.1, 0, 0);
    }
    v.delta_count = deltaCount;
    v.repeat_count = repeatCount;
    return v;
}

class LoadTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(LoadTest, TheModuleDecodesTheStimulusOfTheLastSlot) {
    const ModelCase& m = GetParam();
    TestDevice d(m);
    // The last stimulus the model can load (the Delvar's sixteenth is refused, see below).
    const int nstimuli = d.hw->hwProps.nstimuli;
    // The Delvar has 16 stimuli and refuses index 15, so 14 is used there. On the Nimbra this
    // gives index 1 in slot 1, on the Skiv index 0 in slot 7.
    const int index = m.model == VELMORA_HW_MODEL_DELVAR ? nstimuli - 2 : nstimuli - 1;
    const int slot = index + slotOffset(m.model);
    const Vcmd v = richStimulus(d.hw.get(), m.model);
    // Stops here if the stimulus itself is invalid for the model, so that later failures concern
    // the load.
    ASSERT_EQ(v.verify(), VELMORA_ERR_OK);

    d.hw->setVcmd(v, index);
    d.flush();

    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(d.violations().empty()) << d.violations().front().message;
    const fpsim_stimulus_info info = d.stimulus(slot);
    EXPECT_EQ(info.loaded, 1);
    EXPECT_EQ(info.playing, 0);
    // An ASSERT, because the loop below asks the module for as many segments as the stimulus has.
    ASSERT_EQ(info.segment_count, v.segment_count());
    EXPECT_EQ(info.delta_count, v.delta_count);
    EXPECT_EQ(info.repeat_count, v.repeat_count);
    for (int i = 0; i < v.segment_count(); ++i) {
        SCOPED_TRACE(i);
        const StimulusSegment& want = *v.segment(i);
        const fpsim_segment got = d.segment(slot, i);
        // Both sides are codes and ticks: the stimulus's own conversion is compared with what the
        // module decoded. This tests the packing and sending, not the conversion from levels and
        // durations.
        EXPECT_EQ(got.code, want.value_code());
        EXPECT_EQ(got.ticks, want.ticks());
        if (m.model == VELMORA_HW_MODEL_ORVANE) {
            continue; // a staircase carries levels and ticks only
        }
        EXPECT_EQ(got.kind, want.kind());
        // The module reports 0 ramp steps for a plain step, whatever count the stimulus's own
        // segment gives.
        EXPECT_EQ(got.ramp_steps, want.kind() == kStimulusStep ? 0 : want.ramp_steps());
        EXPECT_EQ(got.ramp_step_code, want.ramp_step_code());
        EXPECT_EQ(got.delta_code, want.delta_code());
        EXPECT_EQ(got.delta_ticks, want.delta_ticks());
        EXPECT_EQ(got.digital_out, want.digital_out());
    }
    // The device keeps the copy it loaded.
    EXPECT_EQ(d.hw->getVcmd(index)->segment_count(), v.segment_count());
    EXPECT_EQ(d.hw->getVcmd(index)->delta_count, v.delta_count);
    EXPECT_EQ(d.hw->getVcmd(index)->repeat_count, v.repeat_count);
}

// One run per row of models(), named after the model, so a new row there is covered without a
// change here.
INSTANTIATE_TEST_SUITE_P(EveryModel, LoadTest, ::testing::ValuesIn(fpga_stimulus_test::models()),
                         fpga_stimulus_test::caseName);

// The Orvane takes its stimulus as a plain list and needs a fixed order: stop what is playing, set
// the entry count, arm it by trigger, then send the list. The count must be in place before the
// data arrives.
TEST(StaircaseLoad, EntryCountIsArmedBeforeTheListArrivesAsOneBlock) {
    TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_ORVANE));
    d.hw->setVcmd(richStimulus(d.hw.get(), VELMORA_HW_MODEL_ORVANE), 0);
    d.flush();

    // From the stop trigger on: the stop, the armed count, the list.
    std::vector<std::array<int, 4>> seen; // kind, ep, value, length
    for (const fpsim_call& c : d.calls()) {
        if (c.kind == FPSIM_CALL_SET_WIRE_IN || c.kind == FPSIM_CALL_TRIGGER_IN ||
            c.kind == FPSIM_CALL_WRITE_BLOCK_PIPE) {
            // The third column is the block size for a pipe write and the value for the other
            // calls. Wire-in updates are left out of this list, so the test says nothing about
            // their place.
            seen.push_back(
                {c.kind, c.ep,
                 c.kind == FPSIM_CALL_WRITE_BLOCK_PIPE ? c.block_size : static_cast<int>(c.value),
                 c.length});
        }
    }
    // Ten entries take 40 bytes, four for each. Block size and length are both 40, so the list
    // goes out as a single block.
    const std::vector<std::array<int, 4>> want = {
        {FPSIM_CALL_TRIGGER_IN, 0x40, 2, 0},
        {FPSIM_CALL_SET_WIRE_IN, 0x0B, 10, 0},
        {FPSIM_CALL_TRIGGER_IN, 0x40, 3, 0},
        {FPSIM_CALL_WRITE_BLOCK_PIPE, 0x80, 40, 40},
    };
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i][0], want[i][0]) << i;
        EXPECT_EQ(seen[i][1], want[i][1]) << i;
        EXPECT_EQ(seen[i][2], want[i][2]) << i;
        if (want[i][0] == FPSIM_CALL_WRITE_BLOCK_PIPE) {
            EXPECT_EQ(seen[i][3], want[i][3]) << i;
        }
    }
}

// Byte 0 holds the delta count and byte 1 the segment count. Byte 2 has the low four bits of the
// repeat count above the slot, and the low half of byte 3 has the rest of the repeat count. For
// the Castra row, 17 repeats are sent as 16 = 0x10: the 0 joins slot 7 as 0x07 and the 1 ends up
// in 0xC1. For the Delvar row, 127 is sent as 0x7E, giving 0xEE with slot 14 and 0x37.
TEST(StimulusHeader, CarriesCountsAndSlotAsEachFamilyReadsThem) {
    struct Case {
        int model;
        int index;
        int segments;
        int deltaCount;
        int repeatCount;
        std::array<unsigned char, 4> header;
    };
    const std::vector<Case> cases = {
        // Orvane Plus sends the counts themselves, the others the counts less one.
        {VELMORA_HW_MODEL_ORVANE_PLUS, 0, 3, 1, 1, {0x01, 0x03, 0x10, 0x30}},
        {VELMORA_HW_MODEL_SKIV, 0, 3, 1, 1, {0x00, 0x03, 0x07, 0x30}},
        {VELMORA_HW_MODEL_NIMBRA, 1, 3, 1, 1, {0x00, 0x03, 0x01, 0x30}},
        // A repeat field beyond four bits continues in byte 3.
        {VELMORA_HW_MODEL_CASTRA, 0, 5, 2, 17, {0x01, 0x05, 0x07, 0xC1}},
        {VELMORA_HW_MODEL_LORIMEL, 1, 4, 1, 1, {0x00, 0x04, 0x01, 0xC0}},
        {VELMORA_HW_MODEL_DELVAR, 14, 2, 255, 127, {0xFE, 0x02, 0xEE, 0x37}},
        {VELMORA_HW_MODEL_ORVANE_PLUS, 0, 64, 255, 127, {0xFF, 0x40, 0xF0, 0x37}},
    };
    for (const Case& c : cases) {
        const ModelCase& m = fpga_stimulus_test::modelCase(c.model);
        SCOPED_TRACE(m.name + std::string(" stimulus ") + std::to_string(c.index));
        TestDevice d(m);
        const Vcmd v = steps(d.hw.get(), c.segments, c.deltaCount, c.repeatCount);
        d.hw->setVcmd(v, c.index);
        d.flush();

        const int slot = c.index + slotOffset(c.model);
        std::vector<fpsim_command> headers;
        for (const fpsim_command& cmd : d.commands()) {
            if (cmd.kind == FPSIM_CMD_STIMULUS_HEADER) {
                headers.push_back(cmd);
            }
        }
        // One load sends one header, however many segments follow it.
        ASSERT_EQ(headers.size(), 1u);
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(headers[0].raw[b], c.header[static_cast<std::size_t>(b)]) << "byte " << b;
        }
        // Reading back through the module gives the plain counts again, whether the header carried
        // them as they are or less one.
        const fpsim_stimulus_info info = d.stimulus(slot);
        EXPECT_EQ(info.loaded, 1);
        EXPECT_EQ(info.segment_count, c.segments);
        EXPECT_EQ(info.delta_count, c.deltaCount);
        EXPECT_EQ(info.repeat_count, c.repeatCount);
        EXPECT_TRUE(d.violations().empty());
    }
}

// A refused load: the stored stimulus is the one loaded before, the module's slot still holds
// it, and nothing at all reached the module (no stop either).
TEST(RefusedLoad, LeavesStoredStimulusAndModuleAlone) {
    struct Case {
        const char* name;
        int model;
        int index;
        VELMORA_ERRNUM code;
        bool fromStimulusCheck; // the stimulus's own checks write the location line
    };
    // The expected code also selects which bad stimulus is built below, so a row with a new code
    // needs a matching branch there. Codes without a branch of their own get a valid stimulus and
    // must fail because of the index.
    const std::vector<Case> cases = {
        {"no segments", VELMORA_HW_MODEL_ORVANE, 0, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT,
         true},
        {"delta count 0", VELMORA_HW_MODEL_LORIMEL, 1, VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT,
         true},
        {"ramp on a staircase", VELMORA_HW_MODEL_ORVANE, 0,
         VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT, true},
        {"65 segments where the records allow 256", VELMORA_HW_MODEL_SKIV, 0,
         VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT, true},
        {"the Delvar's sixteenth slot", VELMORA_HW_MODEL_DELVAR, 15, VELMORA_ERR_NOT_SUPPORTED,
         false},
        {"index beyond the stimuli", VELMORA_HW_MODEL_NIMBRA, 2, VELMORA_ERR_INVALID_STIMULUS,
         false},
        {"negative index", VELMORA_HW_MODEL_CASTRA, -1, VELMORA_ERR_INVALID_STIMULUS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice d(fpga_stimulus_test::modelCase(c.model));
        // Something loaded before, where the slot can take it.
        const bool valid = c.index >= 0 && c.index < d.hw->hwProps.nstimuli;
        // The Delvar's sixteenth slot refuses a valid stimulus too, so nothing can be stored there
        // first.
        const bool preload = valid && c.code != VELMORA_ERR_NOT_SUPPORTED;
        const Vcmd before = steps(d.hw.get(), 2);
        if (preload) {
            d.hw->setVcmd(before, c.index);
            // Flushing before the logs are cleared matters: a write of this first load still in
            // the queue would otherwise be logged later and counted against the refused one.
            d.flush();
            d.clearLogs();
        }

        // Stays empty for the row without segments, which none of the branches below matches.
        Vcmd bad(d.hw.get());
        if (c.code == VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT) {
            bad = steps(d.hw.get(), 2, 0);
        } else if (c.code == VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT) {
            bad.add_step(1, 0.0, 0.01, 0, 0);
            // The ramp stands between two valid steps, so the check has to look past the first
            // segment.
            bad.add_segment_ex(record(VELMORA_STIMULUS_SEGMENT_RAMP, 0.0, 0.001, 0.001, 0, 5, 0));
            bad.add_step(1, 0.0, 0.01, 0, 0);
        } else if (c.code == VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT &&
                   c.model == VELMORA_HW_MODEL_SKIV) {
            bad = steps(d.hw.get(), 65);
        } else if (c.code != VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT) {
            // Seven steps differ from the two loaded before, so a stimulus stored in spite of the
            // refusal would show in its segment count.
            bad = steps(d.hw.get(), 7);
        }

        const fpga_stimulus_test::Thrown t = thrown([&] { d.hw->setVcmd(bad, c.index); });
        EXPECT_EQ(t.code, c.code);
        if (!c.fromStimulusCheck) {
            EXPECT_TRUE(t.locatedIn("setVcmd")) << t.trace;
        }
        d.flush();
        int transfers = 0;
        for (const fpsim_call& call : d.calls()) {
            transfers += call.kind == FPSIM_CALL_UPDATE_WIRE_OUTS ? 0 : 1;
        }
        EXPECT_EQ(transfers, 0);
        if (valid) {
            // The stored count is still 2 from the first load, or 0 where nothing could be loaded.
            EXPECT_EQ(d.hw->getVcmd(c.index)->segment_count(), preload ? 2 : 0);
            if (preload) {
                const fpsim_stimulus_info info = d.stimulus(c.index + slotOffset(c.model));
                EXPECT_EQ(info.loaded, 1);
                EXPECT_EQ(info.segment_count, 2);
            }
        }
    }
}

} // namespace
