// Zap pulses and stimulus steering on simulated modules: what each model receives, the zap
// enables of the listed channels, and the refusals that leave the device alone.
#include "fpga_stimulus_support.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace {

using namespace OrvanecAPI;
using fpga_stimulus_test::ModelCase;
using fpga_stimulus_test::TestDevice;
using fpga_stimulus_test::thrown;

// Counts the logged calls other than wire-out updates. A read made only to wait for the queue
// therefore does not spoil a test that expects zero transfers.
int transfers(const TestDevice& d) {
    int n = 0;
    for (const fpsim_call& c : d.calls()) {
        n += c.kind == FPSIM_CALL_UPDATE_WIRE_OUTS ? 0 : 1;
    }
    return n;
}

// A failed read is reported as a non-fatal failure, so the caller still goes on with the returned
// value, which starts at 0.
unsigned wireIn(const TestDevice& d, int ep) {
    unsigned value = 0;
    EXPECT_EQ(FPSIM(fpsim_wire_in_get)(d.serial.c_str(), ep, &value), FPSIM_OK);
    return value;
}

// Keeps the log's order, so a test that expects exactly one command of a kind can check the size
// and then read element 0.
std::vector<fpsim_command> ofKind(const TestDevice& d, int kind) {
    std::vector<fpsim_command> out;
    for (const fpsim_command& c : d.commands()) {
        if (c.kind == kind) {
            out.push_back(c);
        }
    }
    return out;
}

// An amplitude becomes steps of 1/128 in an 8-bit two's-complement field, and a duration becomes
// whole milliseconds. Both are read back from the decoded zap command.
TEST(Zap, OrvanePulseGoesThroughItsWireIns) {
    struct Case {
        double amplitude;
        double duration;
        int steps; // as the 8-bit field carries them
        int ms;
    };
    // 0.5 * 128 gives 64. -0.25 * 128 gives -32, which the field carries as 256 - 32 = 224. The
    // last row holds the top of both ranges: 127 steps, and 65535 ms, the largest value 16 bits
    // can hold.
    const std::vector<Case> cases = {
        {0.5, 0.01, 64, 10},   {-0.25, 0.0025, 224, 3}, // -32 steps, 2.5 ms rounded up
        {-1.0, 0.001, 128, 1},                          // -128 steps
        {0.0, 0.0, 0, 0},      {127.0 / 128.0, 65.535, 127, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amplitude);
        TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_ORVANE));
        int list[2] = {1, 6};
        d.hw->doZap(c.amplitude, c.duration, list, 2);
        d.flush();
        const std::vector<fpsim_command> zaps = ofKind(d, FPSIM_CMD_ZAP);
        // A fatal assertion, because the checks below index element 0 and would read past an empty
        // vector.
        ASSERT_EQ(zaps.size(), 1u);
        EXPECT_EQ(zaps[0].address, 0);
        EXPECT_EQ(zaps[0].value, c.steps);
        EXPECT_EQ(zaps[0].second, c.ms);
        EXPECT_TRUE(d.violations().empty());
    }
}

// These models take the amplitude in a command packet and the duration through wire-in 0x04, so
// each case checks both places. The packet shows up in the log as a DAC pair.
TEST(Zap, PacketModelsSendDurationWordThenZapPacket) {
    struct Case {
        int model;
        double amplitude;
        double duration;
        std::array<unsigned char, 4> packet;
        unsigned durationWord;
    };
    // The first byte is 128 minus the steps, so a positive amplitude gives a low byte: 0.25 is 32
    // steps and 128 - 32 = 0x60, while -0.5 is -64 steps and 128 + 64 = 0xC0. A duration of 0.0004
    // s is 0.4 ms and rounds to 0, so that row is treated like the one with no duration. For
    // -0.997, -127.6 steps would round to -128 and byte 256, hence the limit at -127 and 0xFF.
    const std::vector<Case> cases = {
        {VELMORA_HW_MODEL_ORVANE_PLUS, 0.25, 0.005, {0x60, 0x80, 0x00, 0x10}, 5},
        {VELMORA_HW_MODEL_SKIV, -0.5, 0.02, {0xC0, 0x80, 0x02, 0x10}, 20}, // -64 steps
        // Without a duration the second byte repeats the first and the word is 1.
        {VELMORA_HW_MODEL_DELVAR, 0.0, 0.0, {0x80, 0x80, 0x02, 0x10}, 1},
        {VELMORA_HW_MODEL_CASTRA, 0.99, 0.0004, {0x01, 0x01, 0x02, 0x40}, 1},
        // The packet's lowest level is -127 steps: -1 V and the levels nearer it than to -127
        // steps are given there, never wrapped to byte 0 (+1 V).
        {VELMORA_HW_MODEL_KELVO, -1.0, 1.5, {0xFF, 0x80, 0x02, 0x40}, 1500},
        {VELMORA_HW_MODEL_KELVO, -0.997, 1.5, {0xFF, 0x80, 0x02, 0x40}, 1500},
        {VELMORA_HW_MODEL_SKIV, -0.99, 0.02, {0xFF, 0x80, 0x02, 0x10}, 20},
    };
    for (const Case& c : cases) {
        const ModelCase& m = fpga_stimulus_test::modelCase(c.model);
        SCOPED_TRACE(m.name);
        TestDevice d(m);
        int list[1] = {0};
        d.hw->doZap(c.amplitude, c.duration, list, 1);
        d.flush();
        const std::vector<fpsim_command> zaps = ofKind(d, FPSIM_CMD_DAC_PAIR);
        ASSERT_EQ(zaps.size(), 1u);
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(zaps[0].raw[b], c.packet[static_cast<std::size_t>(b)]) << "byte " << b;
        }
        EXPECT_EQ(wireIn(d, 0x04), c.durationWord);
        EXPECT_TRUE(d.violations().empty());
    }
}

// Checks both what was sent and in which order: zap is switched off on all channels, then on for
// each listed one, and only then does the pulse go out. Another order could pulse a channel left
// enabled earlier, or miss a listed one.
TEST(Zap, OnlyTheListedChannelsHaveZapEnabled) {
    TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_ORVANE_PLUS));
    // The registers are built here because the test needs the address of zap_en before doZap runs.
    // The logs are cleared afterwards so that anything sent up to then is not counted among the
    // enables.
    d.hw->registers.build();
    const int address = static_cast<int>(d.hw->registers.zap_en->getHWReg()->address);
    d.clearLogs();

    int list[2] = {3, 7};
    d.hw->doZap(0.25, 0.005, list, 2);
    d.flush();

    std::vector<std::array<int, 3>> enables; // channel (-1: all), value, position in the log
    int zapAt = -1;
    const std::vector<fpsim_command> log = d.commands();
    for (std::size_t i = 0; i < log.size(); ++i) {
        const fpsim_command& c = log[i];
        if (c.kind == FPSIM_CMD_REGISTER && c.address == address) {
            enables.push_back({c.all_channels ? -1 : c.channel, c.value, static_cast<int>(i)});
        } else if (c.kind == FPSIM_CMD_DAC_PAIR) {
            zapAt = static_cast<int>(i);
        }
    }
    // The register's own code for "on" (its table may widen the value to the code it sends).
    const int on = d.hw->registers.zap_en->getChannelCache()->get(3);
    // Without this check, a code of 0 for "on" would let the comparisons below pass with the
    // channels still disabled.
    EXPECT_NE(on, 0);
    // For the list {3, 7} the log must hold exactly (-1, 0), (3, on), (7, on). A fourth write, or
    // one write per unlisted channel, fails here before the entries are indexed.
    ASSERT_EQ(enables.size(), 3u);
    EXPECT_EQ(enables[0][0], -1);
    EXPECT_EQ(enables[0][1], 0);
    EXPECT_EQ(enables[1][0], 3);
    EXPECT_EQ(enables[1][1], on);
    EXPECT_EQ(enables[2][0], 7);
    EXPECT_EQ(enables[2][1], on);
    // Also fails when no pulse was sent, since zapAt is then still -1.
    EXPECT_GT(zapAt, enables[2][2]);
    // The device's own view must agree with what was sent: getValue gives the plain 0 or 1, not
    // the wider code compared above, and the channels covered by the broadcast must read 0 as
    // well.
    for (int ch = 0; ch < 16; ++ch) {
        EXPECT_EQ(d.hw->registers.zap_en->getValue(ch), ch == 3 || ch == 7 ? 1 : 0) << ch;
    }
}

// Every refusal is decided before the first enable is written and before anything is sent.
TEST(Zap, RefusedPulseChangesNothing) {
    // NaN compares false with every number, so a check written as "below the lowest or above the
    // highest" would let it through. Amplitude and duration each get a case for it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int model;
        double amplitude;
        double duration;
        std::vector<int> channels;
        bool nullList;
        int count; // -1: the list's size
        VELMORA_ERRNUM code;
    };
    // Several cases sit just past a limit that the tests above accept: amplitude 1.0 is 128 steps
    // against 127, and 65.5355 s is 65535.5 ms, which rounds up to 65536 and no longer fits 16
    // bits. In {0, 128} the valid channel comes first, so enabling channels while still checking
    // the list would show up as a transfer.
    const std::vector<Case> cases = {
        {"null list",
         VELMORA_HW_MODEL_SKIV,
         0.1,
         0.01,
         {},
         true,
         2,
         VELMORA_ERR_ARGUMENT_POINTER_NULL},
        {"negative count",
         VELMORA_HW_MODEL_SKIV,
         0.1,
         0.01,
         {0},
         false,
         -1 - 1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"channel count as channel",
         VELMORA_HW_MODEL_SKIV,
         0.1,
         0.01,
         {0, 128},
         false,
         -1,
         VELMORA_ERR_INVALID_CHANNEL},
        {"negative channel",
         VELMORA_HW_MODEL_ORVANE,
         0.1,
         0.01,
         {-1},
         false,
         -1,
         VELMORA_ERR_INVALID_CHANNEL},
        {"all-channels code",
         VELMORA_HW_MODEL_ORVANE,
         0.1,
         0.01,
         {0x8000},
         false,
         -1,
         VELMORA_ERR_INVALID_CHANNEL},
        {"amplitude above the range",
         VELMORA_HW_MODEL_CASTRA,
         1.0,
         0.01,
         {0},
         false,
         -1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"amplitude below the range",
         VELMORA_HW_MODEL_ORVANE,
         -1.5,
         0.01,
         {0},
         false,
         -1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"amplitude not a number",
         VELMORA_HW_MODEL_KELVO,
         nan,
         0.01,
         {0},
         false,
         -1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"negative duration",
         VELMORA_HW_MODEL_DELVAR,
         0.1,
         -0.001,
         {0},
         false,
         -1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"duration beyond the word",
         VELMORA_HW_MODEL_ORVANE,
         0.1,
         65.5355,
         {0},
         false,
         -1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"duration not a number",
         VELMORA_HW_MODEL_ORVANE_PLUS,
         0.1,
         nan,
         {0},
         false,
         -1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        // The Nimbra's records describe no zap: no step size to convert the amplitude with.
        {"model without zap",
         VELMORA_HW_MODEL_NIMBRA,
         0.0,
         0.0,
         {0},
         false,
         -1,
         VELMORA_ERR_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice d(fpga_stimulus_test::modelCase(c.model));
        std::vector<int> list = c.channels;
        // Since -1 stands for the list's size, the negative count under test has to be another
        // value, -2.
        const int count = c.count == -1 ? static_cast<int>(list.size()) : c.count;
        const fpga_stimulus_test::Thrown t = thrown([&] {
            d.hw->doZap(c.amplitude, c.duration, c.nullList ? nullptr : list.data(), count);
        });
        EXPECT_EQ(t.code, c.code);
        EXPECT_TRUE(t.locatedIn("doZap")) << t.trace;
        // Flushing first matters: a write still waiting in the queue would be missing from the
        // log, and the count of 0 would prove nothing.
        d.flush();
        EXPECT_EQ(transfers(d), 0);
    }
}

// No zap circuit: a zap it can take sends nothing; one it could not take anywhere is refused.
TEST(Zap, LorimelDoesNothingAtAll) {
    TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_LORIMEL));
    int list[] = {0, 3};
    d.hw->doZap(0.5, 0.01, list, 2);
    // The pointer is checked even though a valid list has no effect on this model, so a caller's
    // mistake is reported the same way as on models that do zap.
    EXPECT_EQ(thrown([&] { d.hw->doZap(0.5, 0.01, nullptr, 3); }).code,
              VELMORA_ERR_ARGUMENT_POINTER_NULL);
    d.flush();
    EXPECT_EQ(transfers(d), 0);
}

// Steering one stimulus sends the entries of both, because each of the two registers holds bits of
// both entries. The stored table therefore has to supply the entry that is not being changed.
TEST(Steering, EntriesOfBothStimuliGoOutInterleavedAsRegistersTwoAndThree) {
    struct Case {
        int presetEntry0;
        int stimulus;
        int destination;
        bool enable;
        std::array<int, 2> entries;
        int a;
        int b;
    };
    // An entry is the destination times two plus the enable bit: 5 enabled gives 11, 63 enabled
    // gives 127, 0 disabled gives 0. With entry 1 placed above the seven bits of entry 0, the even
    // bits form register 2 and the odd bits register 3. For {0, 11}, 11 shifted by 7 sets bits 7,
    // 8 and 10: bits 8 and 10 become bits 4 and 5 of a (0x30), and bit 7 becomes bit 3 of b
    // (0x08).
    const std::vector<Case> cases = {
        {0, 1, 5, true, {0, 11}, 0x30, 0x08},
        {7, 1, 5, true, {7, 11}, 0x33, 0x09},
        {0, 0, 63, true, {127, 0}, 0x0F, 0x07},
        {9, 1, 0, false, {9, 0}, 0x01, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stimulus) + " -> " + std::to_string(c.destination));
        TestDevice d(fpga_stimulus_test::modelCase(VELMORA_HW_MODEL_LORIMEL));
        // Set directly in the table, without sending, so the registers can show this entry only if
        // steerStimulus reads it from there.
        d.hw->stimulusSteering[0] = c.presetEntry0;
        d.hw->steerStimulus(c.stimulus, c.destination, c.enable);
        d.flush();
        EXPECT_EQ(d.hw->stimulusSteering[0], c.entries[0]);
        EXPECT_EQ(d.hw->stimulusSteering[1], c.entries[1]);
        // Starting at -1 keeps a failed read from matching an expected value, as those are all
        // positive.
        int a = -1;
        int b = -1;
        EXPECT_EQ(FPSIM(fpsim_register_get)(d.serial.c_str(), FPSIM_SPACE_REGISTER, -1, 0, 2, &a),
                  FPSIM_OK);
        EXPECT_EQ(FPSIM(fpsim_register_get)(d.serial.c_str(), FPSIM_SPACE_REGISTER, -1, 0, 3, &b),
                  FPSIM_OK);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        EXPECT_TRUE(d.violations().empty());
    }
}

// Covers two outcomes that both send nothing: a route refused with an error, and a call that is
// accepted but has no effect on the model.
TEST(Steering, RefusedRouteLeavesTheTableAndTheModuleAlone) {
    struct Case {
        const char* name;
        int model;
        bool flag;
        int stimulus;
        int destination;
        VELMORA_ERRNUM code;
    };
    // The flag decides whether steering is refused as unsupported, and the model decides whether
    // anything is sent, which is why the last row expects no error yet also no transfer. The
    // destination limit comes from the six bits and not from the channel count: 64 is refused
    // although it is below 67.
    const std::vector<Case> cases = {
        {"model without steering", VELMORA_HW_MODEL_SKIV, false, 0, 1, VELMORA_ERR_NOT_SUPPORTED},
        {"stimulus beyond the stimuli", VELMORA_HW_MODEL_LORIMEL, true, 2, 1,
         VELMORA_ERR_INVALID_STIMULUS},
        {"negative stimulus", VELMORA_HW_MODEL_LORIMEL, true, -1, 1, VELMORA_ERR_INVALID_STIMULUS},
        {"negative destination", VELMORA_HW_MODEL_LORIMEL, true, 0, -1, VELMORA_ERR_INVALID_CHOICE},
        // An entry carries six destination bits: 64 would steer to destination 0.
        {"destination 64", VELMORA_HW_MODEL_LORIMEL, true, 0, 64, VELMORA_ERR_INVALID_CHOICE},
        {"the channel count", VELMORA_HW_MODEL_LORIMEL, true, 1, 67, VELMORA_ERR_INVALID_CHOICE},
        {"beyond the channel count", VELMORA_HW_MODEL_LORIMEL, true, 1, 68,
         VELMORA_ERR_INVALID_CHOICE},
        {"steering flag on another model", VELMORA_HW_MODEL_SKIV, true, 0, 1, VELMORA_ERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice d(fpga_stimulus_test::modelCase(c.model));
        // Overrides the property after the device is set up, so that flag and model can be
        // combined freely.
        d.hw->hwPropsEx01.supports_stimulus_steering = c.flag;
        // A copy, not a reference, so that the comparison after the call can reveal a change to
        // the table.
        const std::vector<std::int32_t> before = d.hw->stimulusSteering;
        const fpga_stimulus_test::Thrown t =
            thrown([&] { d.hw->steerStimulus(c.stimulus, c.destination, true); });
        EXPECT_EQ(t.code, c.code);
        // The accepted call throws nothing, so there is no location to look for.
        if (c.code != VELMORA_ERR_OK) {
            EXPECT_TRUE(t.locatedIn("steerStimulus")) << t.trace;
        }
        EXPECT_EQ(d.hw->stimulusSteering, before);
        d.flush();
        EXPECT_EQ(transfers(d), 0);
    }
}

} // namespace
