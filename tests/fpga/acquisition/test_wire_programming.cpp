// What the acquisition thread programs into the module at a start and at a stop, per model
// family: the module's call log from the first trigger-in of the start to the last trigger-in
// of the stop, without the read loop's transfers, compared with the family's table. Every
// wire-in is written into the table, also those the simulated module only records.
#include "fpga_acquisition_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace fpga_acquisition_test {
namespace {

using WireProgramming = SimFixture;

std::string hex(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::string wire(unsigned ep, unsigned value, unsigned mask = 0xFFFF) {
    return "wire-in " + hex(ep) + " := " + hex(value) + " mask " + hex(mask);
}
std::string update() { return "update wire-ins"; }
std::string trigger(unsigned ep, unsigned bit) {
    return "trigger-in " + hex(ep) + " bit " + std::to_string(bit);
}
std::string packet(unsigned b0, unsigned b1, unsigned b2, unsigned b3) {
    char text[48];
    std::snprintf(text, sizeof text, "packet 0x90: %02X %02X %02X %02X", b0, b1, b2, b3);
    return text;
}

// The module's log from the first trigger-in 0x42 bit 15 to the last trigger-in 0x5F bit 15,
// each call as the tables write it. Left out: the read loop's pipe reads and overflow checks.
// Writes to pipe-in 0x90 become their 4-byte packets, whether the wrapper merged them or not.
std::vector<std::string> programmed(const std::string& serial) {
    const std::vector<fpsim_call> log = calls(serial);
    std::size_t first = log.size();
    std::size_t last = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        const fpsim_call& c = log[i];
        if (c.kind == FPSIM_CALL_TRIGGER_IN && c.ep == 0x42 && c.value == 15 &&
            first == log.size()) {
            first = i;
        }
        if (c.kind == FPSIM_CALL_TRIGGER_IN && c.ep == 0x5F && c.value == 15) {
            last = i;
        }
    }
    std::vector<std::string> out;
    if (first == log.size() || last == log.size()) {
        out.push_back("no trigger-in 0x42 bit 15 or 0x5F bit 15 in a log of " +
                      std::to_string(log.size()) + " calls");
        return out;
    }
    for (std::size_t i = first; i <= last; ++i) {
        const fpsim_call& c = log[i];
        switch (c.kind) {
        case FPSIM_CALL_READ_BLOCK_PIPE:
        case FPSIM_CALL_UPDATE_WIRE_OUTS:
        case FPSIM_CALL_GET_WIRE_OUT: break;
        case FPSIM_CALL_SET_WIRE_IN:
            out.push_back(wire(static_cast<unsigned>(c.ep), c.value, c.mask));
            break;
        case FPSIM_CALL_UPDATE_WIRE_INS: out.push_back(update()); break;
        case FPSIM_CALL_TRIGGER_IN:
            out.push_back(trigger(static_cast<unsigned>(c.ep), c.value));
            break;
        case FPSIM_CALL_WRITE_BLOCK_PIPE:
            if (c.ep == 0x90 && c.block_size == 2 && c.length % 4 == 0 &&
                c.length <= FPSIM_CALL_DATA_MAX) {
                for (int p = 0; p < c.length; p += 4) {
                    out.push_back(packet(c.data[p], c.data[p + 1], c.data[p + 2], c.data[p + 3]));
                }
                break;
            }
            [[fallthrough]];
        default:
            out.push_back("call of kind " + std::to_string(c.kind) + " to " +
                          hex(static_cast<unsigned>(c.ep)) + ", length " +
                          std::to_string(c.length));
        }
    }
    return out;
}

// The runs every family is programmed for.
enum class RunKind {
    continuous,       // continuous, stimuli started with it, stopped by the caller
    finite,           // the stimulus's samples, stimuli started with it, ends by itself
    continuedStimuli, // continuous, stimuli continued rather than started
};

const char* runName(RunKind run) {
    switch (run) {
    case RunKind::continuous: return "continuous";
    case RunKind::finite: return "finite";
    case RunKind::continuedStimuli: return "continued stimuli";
    }
    return "?";
}

// What a run of the device needs from the test to write its table.
struct RunFacts {
    int channels = 0;
    // The 16-bit words of the stimulus's samples (written to 0x08/0x09 whatever the run).
    std::uint64_t words = 0;
    // A finite run reads its last piece of at most 512 words after wire-in 0x0C := 1.
    bool lastPiece = false;
    // The device's base sample period in whole microseconds (truncated).
    unsigned periodUs = 0;
};

// Opens the module, loads a short stimulus into every stimulus index, makes one run and
// returns what the module received; facts describes the run.
std::vector<std::string> record(const std::string& serial, RunKind run, RunFacts& facts) {
    OpenDevice dev;
    if (!dev.open(serial)) {
        return {};
    }
    HardwareOpalKelly& d = *dev.device;
    const auto stimulus = threeSteps(0.02);
    EXPECT_TRUE(loadEverywhere(dev.h, stimulus));
    const double period = d.hwProps.sample_period_min;
    const std::uint64_t samples = predictedSamples(dev.h, stimulus, period);
    facts.channels = d.hwProps.nchans;
    facts.periodUs = static_cast<unsigned>(period * 1000000.0);
    facts.words = expectedWords(d.identity.model, facts.channels, samples);
    // The read plan of a finite run: whole kilobytes, at most a read block a pass, while more
    // than 512 words are left.
    const std::uint64_t rowBytes = d.identity.model == VELMORA_HW_MODEL_LORIMEL
                                       ? 8
                                       : 2 * static_cast<std::uint64_t>(facts.channels);
    std::uint64_t left = facts.words;
    while (left > 512) {
        left -= std::min(2 * left / 1024 * 1024, rowBytes * 1024) / 2;
    }
    facts.lastPiece = left > 0;

    SIM(fpsim_clear_logs)(serial.c_str());
    switch (run) {
    case RunKind::continuous:
        dev.driveClock();
        EXPECT_EQ(velmora_acquire_start(dev.h, 1, true, true, false, false), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
        break;
    case RunKind::finite:
        EXPECT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_OK);
        EXPECT_EQ(drain(dev.h, 0).values.size(), samples);
        EXPECT_TRUE(eventually([&] { return !d.isAcquiring(); }));
        EXPECT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
        break;
    case RunKind::continuedStimuli:
        dev.driveClock();
        EXPECT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
        break;
    }
    SIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
    return programmed(serial);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Orvane (model 1) and Orvane Plus (model 2): the run's mode, its sample period and word count
// in wire-ins; started and stopped by trigger-ins; wire-in 0x05 is left as it is at the stop.
TEST_F(WireProgramming, OrvaneFamily) {
    struct Case {
        const char* serial;
        int model;
        RunKind run;
    };
    const Case cases[] = {
        {"SIMORVANE1", VELMORA_HW_MODEL_ORVANE, RunKind::continuous},
        {"SIMORVANE1", VELMORA_HW_MODEL_ORVANE, RunKind::finite},
        {"SIMORVANE1", VELMORA_HW_MODEL_ORVANE, RunKind::continuedStimuli},
        {"SIMORVPLUS", VELMORA_HW_MODEL_ORVANE_PLUS, RunKind::continuous},
        {"SIMORVPLUS", VELMORA_HW_MODEL_ORVANE_PLUS, RunKind::finite},
        {"SIMORVPLUS", VELMORA_HW_MODEL_ORVANE_PLUS, RunKind::continuedStimuli},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serial) + ", " + runName(c.run));
        RunFacts f;
        const std::vector<std::string> got = record(c.serial, c.run, f);
        if (HasFatalFailure() || f.channels == 0) {
            return;
        }
        unsigned mode = 0x8000;
        mode |= c.run == RunKind::finite ? 0x4000 : 0;
        mode |= c.run == RunKind::continuedStimuli ? 0x2000 : 0;
        const auto words = static_cast<unsigned>(f.words);
        std::vector<std::string> want = {
            trigger(0x42, 15),          wire(0x01, 0, 0x0002),
            wire(0x05, mode),           wire(0x07, f.periodUs | 0x8000),
            wire(0x08, words & 0xFFFF), wire(0x09, (words >> 16) & 0x7FFF),
            wire(0x0C, 0x0200),
        };
        if (c.model == VELMORA_HW_MODEL_ORVANE) {
            append(want, {wire(0x0A, 0), wire(0x0D, 0),
                          wire(0x0E, static_cast<unsigned>(f.channels)), wire(0x0F, 0)});
        } else {
            want.push_back(wire(0x0E, static_cast<unsigned>(f.channels)));
        }
        append(want, {update(), trigger(0x42, 1)});
        if (c.run == RunKind::finite && f.lastPiece) {
            append(want, {wire(0x0C, 1), update()});
        }
        append(want, {trigger(0x42, 2), trigger(0x40, 2), trigger(0x42, 15), trigger(0x5F, 15)});
        EXPECT_EQ(got, want);
    }
}

// Nimbra (model 5): its stream mode and word count in wire-ins, started and stopped by
// trigger-ins, wire-in 0x05 cleared at the stop.
TEST_F(WireProgramming, NimbraFamily) {
    for (const RunKind run : {RunKind::continuous, RunKind::finite}) {
        SCOPED_TRACE(runName(run));
        RunFacts f;
        const std::vector<std::string> got = record("SIMNIMBRA2", run, f);
        if (HasFatalFailure() || f.channels == 0) {
            return;
        }
        const auto words = static_cast<unsigned>(f.words);
        std::vector<std::string> want = {
            trigger(0x42, 15),
            wire(0x01, 0, 0x0002),
            wire(0x05, 0),
            wire(0x10, 3),
            wire(0x11, 0),
            wire(0x0C, 0x0200),
            wire(0x13, 1),
            wire(0x1D, 1),
            wire(0x08, words & 0xFFFF),
            wire(0x09, (words >> 16) & 0x7FFF),
            update(),
            trigger(0x42, 1),
        };
        if (run == RunKind::finite && f.lastPiece) {
            append(want, {wire(0x0C, 1), update()});
        }
        append(want, {trigger(0x42, 2), trigger(0x40, 2), wire(0x05, 0, 0xF3FF), update(),
                      trigger(0x42, 15), trigger(0x5F, 15)});
        EXPECT_EQ(got, want);
    }
}

// The models of framed streams (Skiv, Delvar, Castra, Kelvo, Lorimel): their stream mode in
// wire-ins, started and stopped by command packets, wire-in 0x05 cleared at the stop.
TEST_F(WireProgramming, PacketFamily) {
    struct Case {
        const char* serial;
        int model;
        unsigned commandByte; // byte 3 of a control packet
    };
    const Case cases[] = {
        {"SIMSKIV003", VELMORA_HW_MODEL_SKIV, 0x28},
        {"SIMDELV128", VELMORA_HW_MODEL_DELVAR, 0x28},
        {"SIMCASTRA2", VELMORA_HW_MODEL_CASTRA, 0xA0},
        {"SIMKELV128", VELMORA_HW_MODEL_KELVO, 0xA0},
        {"SIMLORIME1", VELMORA_HW_MODEL_LORIMEL, 0xA0},
    };
    for (const Case& c : cases) {
        for (const RunKind run : {RunKind::continuous, RunKind::finite}) {
            SCOPED_TRACE(std::string(c.serial) + ", " + runName(run));
            RunFacts f;
            const std::vector<std::string> got = record(c.serial, run, f);
            if (HasFatalFailure() || f.channels == 0) {
                return;
            }
            std::vector<std::string> want = {
                trigger(0x42, 15),  wire(0x01, 0, 0x0002), wire(0x1D, 0), wire(0x05, 0, 0xF3FF),
                wire(0x0C, 0x0200), wire(0x13, 2),         update(),
            };
            if (c.model == VELMORA_HW_MODEL_LORIMEL) {
                // The comparator and mode registers of channel 0.
                append(want, {packet(0x22, 0x00, 0x04, 0x20), packet(0x81, 0x00, 0x05, 0x20)});
            }
            if (c.model == VELMORA_HW_MODEL_SKIV) {
                // Hardware version 3, user configuration 0: 128-sample frames.
                want.push_back(wire(0x05, 0, 0x0400));
            }
            append(want, {update(), packet(0x00, 0x00, 0x02, c.commandByte)});
            if (run == RunKind::finite && f.lastPiece) {
                append(want, {wire(0x0C, 1), update()});
            }
            append(want, {packet(0x00, 0x00, 0x03, c.commandByte), wire(0x05, 0, 0xF3FF), update(),
                          trigger(0x42, 15), trigger(0x5F, 15)});
            EXPECT_EQ(got, want);
        }
    }
}

} // namespace
} // namespace fpga_acquisition_test
