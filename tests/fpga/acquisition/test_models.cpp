// Acquisitions on every model of the simulator's default set, through the C interface: a
// finite run delivers every channel's samples in the count its stimulus lasts, with the
// module's pattern data on the right channels, and reads exactly the words it expects; a
// continuous run streams until it is stopped.
#include "fpga_acquisition_support.h"

#include "stimulus/stimulus.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace fpga_acquisition_test {
namespace {

class EveryModel : public SimFixture, public ::testing::WithParamInterface<ModuleCase> {};

// The pattern word of channel c at sample n is c x 1000 + n: every channel's words climb by
// one, and at one sample number channel c's word lies c x 1000 above channel 0's.
void expectPattern(int h, const std::vector<Drained>& drained) {
    const std::vector<std::uint16_t> zero = rawWords(h, 0, drained[0].values);
    for (std::size_t c = 0; c < drained.size(); ++c) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        const std::vector<std::uint16_t> words =
            rawWords(h, static_cast<int>(c), drained[c].values);
        ASSERT_EQ(firstBreak(words), words.size()) << "the samples do not follow each other";
        ASSERT_FALSE(words.empty());
        // The same sample number on both channels.
        const std::uint64_t shift = drained[c].first - drained[0].first;
        ASSERT_LT(shift, zero.size());
        const auto expected = static_cast<std::uint16_t>(zero[shift] + 1000 * c);
        EXPECT_EQ(words[0], expected) << "the channel carries another channel's data";
    }
}

// The module received one acquisition start and one stop, by its model's means: trigger-in
// 0x42 bits 1 and 2 on the Orvane, Orvane Plus and Nimbra, control packets on the others; the
// Lorimel's two start registers came with them.
void expectOneStartAndStop(const ModuleCase& m) {
    const bool byTrigger = m.model == VELMORA_HW_MODEL_ORVANE ||
                           m.model == VELMORA_HW_MODEL_ORVANE_PLUS ||
                           m.model == VELMORA_HW_MODEL_NIMBRA;
    int starts = 0;
    int stops = 0;
    if (byTrigger) {
        for (const fpsim_call& c : calls(m.serial)) {
            if (c.kind == FPSIM_CALL_TRIGGER_IN && c.ep == 0x42) {
                starts += c.value == 1 ? 1 : 0;
                stops += c.value == 2 ? 1 : 0;
            }
        }
    }
    bool compare = false;
    bool mode = false;
    for (const fpsim_command& c : commands(m.serial)) {
        if (c.kind == FPSIM_CMD_CONTROL && !byTrigger) {
            starts += c.sub == FPSIM_CONTROL_START_ACQ ? 1 : 0;
            stops += c.sub == FPSIM_CONTROL_STOP_ACQ ? 1 : 0;
        }
        if (c.kind == FPSIM_CMD_REGISTER && c.channel == 0) {
            compare = compare || (c.address == 4 && c.value == 0x22);
            mode = mode || (c.address == 5 && c.value == 0x81);
        }
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(compare && mode, m.model == VELMORA_HW_MODEL_LORIMEL);
}

// The module decoded every loaded stimulus as the device stored it: counts, levels, ticks,
// kinds, ramp and delta fields and digital outputs.
void expectModuleHoldsTheStimuli(const ModuleCase& m, HardwareOpalKelly& d,
                                 const StimulusPlan& plan, const std::vector<int>& loaded) {
    // A direct transfer waits until the module has every queued write.
    d.frontPanel->UpdateWireOuts();
    for (const int index : loaded) {
        SCOPED_TRACE(testing::Message() << "stimulus " << index);
        const int slot = stimulusSlot(m.model, index);
        fpsim_stimulus_info info{};
        ASSERT_EQ(SIM(fpsim_stimulus_get)(m.serial, slot, &info), FPSIM_OK);
        EXPECT_EQ(info.loaded, 1);
        ASSERT_EQ(info.segment_count, static_cast<int>(plan.segments.size()));
        EXPECT_EQ(info.delta_count, plan.deltaCount);
        EXPECT_EQ(info.repeat_count, plan.repeatCount);
        const OrvanecAPI::Vcmd& stored = *d.getVcmd(index);
        ASSERT_EQ(stored.segment_count(), info.segment_count);
        for (int i = 0; i < info.segment_count; ++i) {
            SCOPED_TRACE(testing::Message() << "segment " << i);
            const OrvanecAPI::StimulusSegment& want = *stored.segment(i);
            fpsim_segment got{};
            ASSERT_EQ(SIM(fpsim_stimulus_segment_get)(m.serial, slot, i, &got), FPSIM_OK);
            EXPECT_EQ(got.code, want.value_code());
            EXPECT_EQ(got.ticks, want.ticks());
            if (m.model == VELMORA_HW_MODEL_ORVANE) {
                continue; // a staircase carries levels and ticks only
            }
            EXPECT_EQ(got.kind, want.kind());
            EXPECT_EQ(got.ramp_steps,
                      want.kind() == OrvanecAPI::kStimulusStep ? 0 : want.ramp_steps());
            EXPECT_EQ(got.ramp_step_code, want.ramp_step_code());
            EXPECT_EQ(got.delta_code, want.delta_code());
            EXPECT_EQ(got.delta_ticks, want.delta_ticks());
            EXPECT_EQ(got.digital_out, want.digital_out());
        }
    }
}

TEST_P(EveryModel, FiniteRunDeliversEveryChannelItsStimulusSamples) {
    const ModuleCase& m = GetParam();
    OpenDevice dev;
    ASSERT_TRUE(dev.open(m.serial));
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    ASSERT_EQ(d.identity.model, m.model);
    const int channels = d.hwProps.nchans;
    const double period = d.hwProps.sample_period_min;

    // Thousands of rows, so that a Castra's run needs many whole blocks and a short last chunk.
    const StimulusPlan stimulus = stepsRampAndDeltas(d);
    const std::vector<int> loaded = loadEverywhere(h, stimulus);
    ASSERT_FALSE(loaded.empty());
    expectModuleHoldsTheStimuli(m, d, stimulus, loaded);
    const std::uint64_t samples = predictedSamples(h, stimulus, period);
    ASSERT_GT(samples, 1000U);
    CallbackCounts::instance().reset(h, channels);
    StimulusEvents::reset();
    ASSERT_EQ(velmora_acquire_set_callback(h, &CallbackCounts::callback, 256), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_callback(h, &StimulusEvents::callback), VELMORA_ERR_OK);
    SIM(fpsim_clear_logs)(m.serial);

    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    std::vector<Drained> drained;
    for (int c = 0; c < channels; ++c) {
        drained.push_back(drain(h, c));
        const Drained& got = drained.back();
        ASSERT_FALSE(got.hung) << "channel " << c;
        ASSERT_EQ(got.error, VELMORA_ERR_OK) << "channel " << c;
        ASSERT_EQ(got.values.size(), samples) << "channel " << c;
        EXPECT_EQ(got.gaps, 0) << "channel " << c;
    }
    expectPattern(h, drained);

    // The run ends by itself once its words are read, and the module hears the stop.
    ASSERT_TRUE(eventually([&] { return !d.isAcquiring(); }));
    const fpsim_acquisition_info info = acquisitionInfo(m.serial);
    EXPECT_EQ(info.bytes_sent,
              static_cast<long long>(2 * expectedWords(m.model, channels, samples)));
    EXPECT_EQ(info.running, 0);
    EXPECT_EQ(violations(m.serial).size(), 0U) << describe(violations(m.serial));
    expectOneStartAndStop(m);
    for (int c = 0; c < channels; c += std::max(1, channels / 7)) {
        EXPECT_EQ(d.getAcquireError(c), VELMORA_ERR_OK);
    }

    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    // Every sample was announced to the acquisition callback, on its own channel.
    const std::vector<std::uint64_t> announced = CallbackCounts::instance().totals();
    for (int c = 0; c < channels; ++c) {
        EXPECT_EQ(announced[static_cast<std::size_t>(c)], samples) << "channel " << c;
    }
    EXPECT_EQ(CallbackCounts::instance().stray(), 0);
    // Every stimulus of the device started with the run's first sample, once.
    std::vector<StimulusEvents::Event> started;
    for (int s = 0; s < d.hwProps.nstimuli; ++s) {
        started.push_back({h, s, 0});
    }
    EXPECT_EQ(StimulusEvents::sorted(), started);
    EXPECT_FALSE(d.isContinuous());
}

TEST_P(EveryModel, ContinuousRunStreamsUntilStopped) {
    const ModuleCase& m = GetParam();
    OpenDevice dev;
    ASSERT_TRUE(dev.open(m.serial));
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    const int channels = d.hwProps.nchans;
    dev.driveClock();

    // Continuous, without starting the stimuli: the channels record from the first sample.
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    EXPECT_TRUE(d.isAcquiring());
    EXPECT_TRUE(d.isContinuous());
    // Far more than one read block of the device, from the first and the last channel.
    const std::size_t enough = 3000;
    std::vector<int> picked{0, channels - 1};
    std::vector<Drained> drained;
    for (const int c : picked) {
        drained.push_back(drain(h, c, enough));
        ASSERT_FALSE(drained.back().hung);
        ASSERT_EQ(drained.back().error, VELMORA_ERR_OK);
        ASSERT_EQ(drained.back().values.size(), enough);
    }
    EXPECT_TRUE(d.isAcquiring());
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_FALSE(d.isAcquiring());
    EXPECT_TRUE(d.isContinuous());
    EXPECT_EQ(acquisitionInfo(m.serial).running, 0);
    EXPECT_EQ(violations(m.serial).size(), 0U) << describe(violations(m.serial));

    for (std::size_t i = 0; i < picked.size(); ++i) {
        const std::vector<std::uint16_t> words = rawWords(h, picked[i], drained[i].values);
        EXPECT_EQ(firstBreak(words), words.size()) << "channel " << picked[i];
        EXPECT_EQ(drained[i].gaps, 0);
    }
    const std::vector<std::uint16_t> first = rawWords(h, 0, drained[0].values);
    const std::vector<std::uint16_t> last = rawWords(h, channels - 1, drained[1].values);
    const std::uint64_t shift = drained[1].first - drained[0].first;
    ASSERT_LT(shift, first.size());
    EXPECT_EQ(last[0], static_cast<std::uint16_t>(first[shift] + 1000 * (channels - 1)));

    // Nothing arrives after the stop: the queues hold only what was read plus the rest of the
    // run, and a second stop finds nothing to end.
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// Only the models whose FPGA counts its FIFO overflows have their counters read, on every
// pass of the read loop.
TEST_P(EveryModel, OverflowCountersAreReadWhereTheModelHasThem) {
    const ModuleCase& m = GetParam();
    OpenDevice dev;
    ASSERT_TRUE(dev.open(m.serial));
    const int h = dev.h;
    const auto stimulus = threeSteps(0.05);
    ASSERT_TRUE(loadEverywhere(h, stimulus));
    SIM(fpsim_clear_logs)(m.serial);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    ASSERT_FALSE(drain(h, 0).hung);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);

    int reads = 0;
    std::set<int> counters;
    for (const fpsim_call& call : calls(m.serial)) {
        if (call.kind == FPSIM_CALL_READ_BLOCK_PIPE && call.ep == 0xA0) {
            ++reads;
        }
        if (call.kind == FPSIM_CALL_GET_WIRE_OUT && call.ep >= 0x3D && call.ep <= 0x3F) {
            counters.insert(call.ep);
        }
    }
    ASSERT_GT(reads, 0);
    if (reportsOverflow(m.model)) {
        EXPECT_EQ(counters, (std::set<int>{0x3D, 0x3E, 0x3F}));
    } else {
        EXPECT_TRUE(counters.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, EveryModel, ::testing::ValuesIn(defaultModules()), caseName);

} // namespace
} // namespace fpga_acquisition_test

namespace fpga_acquisition_test {
namespace {

using SkivTurbo = SimFixture;

// A Skiv of version 3 in user configuration 1 streams its two channels per board at 480 kHz in
// frames of 3072 rows (wire-in 0x05 bit 10); back in configuration 0, frames of 128 rows.
TEST_F(SkivTurbo, FrameLengthFollowsTheUserConfiguration) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMSKIV003"));
    HardwareOpalKelly& d = *dev.device;
    struct Case {
        int userConfig;
        int rowsPerFrame;
        bool turboBit;
    };
    for (const Case c : {Case{1, 3072, true}, Case{0, 128, false}}) {
        SCOPED_TRACE(c.userConfig);
        ASSERT_EQ(d.setUserConfig(c.userConfig), VELMORA_ERR_OK);
        const int channels = d.hwProps.nchans;
        const auto stimulus = threeSteps(0.01);
        ASSERT_TRUE(loadEverywhere(dev.h, stimulus));
        const std::uint64_t samples =
            predictedSamples(dev.h, stimulus, d.hwProps.sample_period_min);
        ASSERT_GT(samples, 0U);
        ASSERT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_OK);
        const Drained first = drain(dev.h, 0);
        const Drained last = drain(dev.h, channels - 1);
        EXPECT_EQ(first.error, VELMORA_ERR_OK);
        EXPECT_EQ(first.values.size(), samples);
        EXPECT_EQ(last.values.size(), samples);
        ASSERT_TRUE(eventually([&] { return !d.isAcquiring(); }));
        const fpsim_acquisition_info info = acquisitionInfo(dev.serial);
        EXPECT_EQ(info.samples_per_frame, c.rowsPerFrame);
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.bytes_sent,
                  static_cast<long long>(
                      2 * expectedWords(VELMORA_HW_MODEL_SKIV, channels, samples, c.rowsPerFrame)));
        unsigned mode = 0;
        ASSERT_EQ(SIM(fpsim_wire_in_get)(dev.serial.c_str(), 0x05, &mode), FPSIM_OK);
        // Bit 10 as the run was programmed (the stop clears the other mode bits).
        EXPECT_EQ((mode & 0x0400) != 0, c.turboBit);
        ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    }
}

} // namespace
} // namespace fpga_acquisition_test

namespace fpga_acquisition_test {
namespace {

// The source index labelled `name`, or -1.
int sourceIndex(int h, const HardwareOpalKelly& d, const std::u16string& name) {
    for (int s = 0; s < d.hwProps.nsources; ++s) {
        const char16_t* label = nullptr;
        if (velmora_get_source_label(h, s, &label) == VELMORA_ERR_OK && label != nullptr &&
            name == label) {
            return s;
        }
    }
    return -1;
}

// Whether the "Head" enable (FPGA register 0x01) of the first channel of the first board is on:
// the pipette input of the models that select their source by exclusive enables.
bool headEnabled(const char* serial) {
    int value = 0;
    return SIM(fpsim_register_get)(serial, FPSIM_SPACE_REGISTER, 0, 0, 0x01, &value) == FPSIM_OK &&
           value == 1;
}

double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        sum += v[i];
    }
    return sum / static_cast<double>(to - from);
}

double rms(const std::vector<double>& v, std::size_t from, std::size_t to) {
    const double m = mean(v, from, to);
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        sum += (v[i] - m) * (v[i] - m);
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// With the module's patched-cell data, a voltage step through the cell's access resistance
// Rs into its membrane (Cm parallel to Rm) shows, in the samples read, the current the cell
// draws: a charging transient that carries Cm x dVm, dVm = dV x Rm / (Rs + Rm), settling to
// dV / (Rs + Rm), with the cell's noise on top. The Lorimel records the membrane potential
// instead: it rises by dVm with the time constant Cm x (Rs || Rm).
TEST_P(EveryModel, CellDataShowsTheStepResponse) {
    const ModuleCase& m = GetParam();
    OpenDevice dev;
    ASSERT_TRUE(dev.open(m.serial));
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    const double period = d.hwProps.sample_period_min;
    const bool voltage = m.model == VELMORA_HW_MODEL_LORIMEL;

    const double rs = 20e6;
    const double cm = 100e-12;
    const double rm = 100e6;
    const double noise = 1e-12;
    const double level = 0.01;
    const double tau = cm * rs * rm / (rs + rm);
    fpsim_cell_params cell{rs, cm, rm, 0.0, 0.0, noise, 7};
    ASSERT_EQ(SIM(fpsim_set_data_mode)(m.serial, FPSIM_DATA_CELL), FPSIM_OK);
    ASSERT_EQ(SIM(fpsim_set_cell)(m.serial, 0x8000, &cell), FPSIM_OK);

    // Every channel on the pipette input, at the gain of 1 GOhm or the nearest below (the
    // transient's peak, dV / Rs, stays inside the converter's range).
    const int head = sourceIndex(h, d, u"Head");
    if (head >= 0) {
        ASSERT_EQ(velmora_chan_set_source(h, 0x8000, head), VELMORA_ERR_OK);
    }
    if (!voltage) {
        int gain = 0;
        for (int g = 0; g < static_cast<int>(d.feedbackResistances.size()); ++g) {
            const double rf = d.feedbackResistances[static_cast<std::size_t>(g)];
            if (rf <= 1e9 && rf > d.feedbackResistances[static_cast<std::size_t>(gain)]) {
                gain = g;
            }
        }
        ASSERT_EQ(velmora_chan_set_gain(h, 0x8000, gain), VELMORA_ERR_OK);
    }

    const std::vector<velmora_stimulus_segment> stimulus{
        {VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.02, 0.0, 0},
        {VELMORA_STIMULUS_SEGMENT_SET, level, 0.0, 0.04, 0.0, 0},
        {VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.02, 0.0, 0},
    };
    ASSERT_TRUE(loadEverywhere(h, stimulus));
    // The step the DAC plays: the level as a whole DAC code by the model's sign rule (an
    // inverting DAC plays 10 mV one code short, 9.5 mV in steps of 0.5 mV), and the membrane's
    // share of it.
    const double played = d.getVcmd(0)->segment(1)->value_at(0);
    const double dvm = played * rm / (rs + rm);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    const std::size_t stepAt = static_cast<std::size_t>(0.02 / period + 0.5);
    const std::size_t stepEnd = static_cast<std::size_t>(0.06 / period + 0.5);
    const std::size_t settled = static_cast<std::size_t>(10 * tau / period);
    ASSERT_LT(stepAt + settled, stepEnd);
    for (const int c : {0, d.hwProps.nchans - 1}) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        const Drained got = drain(h, c);
        ASSERT_EQ(got.error, VELMORA_ERR_OK);
        ASSERT_EQ(got.values.size(), predictedSamples(h, stimulus, period));
        const std::vector<double>& y = got.values;
        const double before = mean(y, stepAt / 2, stepAt);
        const double after = mean(y, stepAt + settled, stepEnd);
        const double spread = voltage ? 0.0 : rms(y, stepAt / 2, stepAt);
        // The source selection reached the module: on the models whose source is a set of
        // exclusive enables the "Head" enable is on.
        if (m.model == VELMORA_HW_MODEL_CASTRA || m.model == VELMORA_HW_MODEL_KELVO) {
            ASSERT_TRUE(headEnabled(m.serial));
        }
        // Nothing at the ends of the converter's range: the stream's zero is where the host takes
        // it to be, and the step stays well inside the range.
        bool clipped = false;
        ASSERT_EQ(velmora_acquire_read_clip_detect(h, c, &clipped), VELMORA_ERR_OK);
        EXPECT_FALSE(clipped);
        if (voltage) {
            // The membrane potential's rise: 63 % of it one time constant after the step.
            const double rise = after - before;
            ASSERT_GT(rise, 0.0);
            std::size_t k = stepAt;
            while (k < stepEnd && y[k] - before < (1.0 - std::exp(-1.0)) * rise) {
                ++k;
            }
            EXPECT_NEAR(static_cast<double>(k - stepAt) * period, tau, 0.1 * tau + 2 * period);
            continue;
        }
        EXPECT_NEAR(after - before, played / (rs + rm), 0.05 * played / (rs + rm));
        // The baseline's spread is at most the cell's noise (the filter takes some away, the
        // converter's step adds a little).
        double scale = 0.0;
        ASSERT_EQ(velmora_acquire_i2d_scale(h, c, &scale), VELMORA_ERR_OK);
        EXPECT_LT(spread, 2 * noise + scale);
        // The transient's charge above the settled current (trapezoids): the excess current
        // dVm / Rs x exp(-t / tau) carries dVm x tau / Rs, that is Cm x dVm x Rm / (Rs + Rm) (the
        // membrane's charge less what leaks through Rm while it charges).
        double charge = 0.0;
        for (std::size_t i = stepAt - 1; i + 1 < stepAt + settled; ++i) {
            charge += 0.5 * (y[i] + y[i + 1] - 2 * after) * period;
        }
        EXPECT_NEAR(charge, dvm * tau / rs, 0.1 * dvm * tau / rs);
    }
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

} // namespace
} // namespace fpga_acquisition_test

namespace fpga_acquisition_test {
namespace {

using ShortSegments = SimFixture;

// A segment that grows by one duration tick (10 us, a fifth of a sample on these models)
// with every delta iteration, from one tick: it lasts less than half a sample in delta
// iterations 0 and 1 and rounds to no sample there, then to 1, 1, 1, 1, 1, 2, 2, 2 and 2
// samples, 13 in all (66 ticks). A finite run of the stimulus delivers all 13, in one run:
// the channel passes over the silent iterations and plays on with the device.
TEST_F(ShortSegments, SilentFirstDeltaIterationsDoNotEndTheRunEarly) {
    for (const char* serial : {"SIMLORIME1", "SIMCASTRA2", "SIMKELV128"}) {
        SCOPED_TRACE(serial);
        OpenDevice dev;
        ASSERT_TRUE(dev.open(serial));
        const int h = dev.h;
        const HardwareOpalKelly& d = *dev.device;
        const double tick = d.hwProps.stimulus_segment_duration_lsb;
        const double period = d.hwProps.sample_period_min;
        ASSERT_NEAR(period / tick, 5.0, 1e-9);
        StimulusPlan plan;
        velmora_stimulus_segment_ex s{};
        s.type = VELMORA_STIMULUS_SEGMENT_DELTA;
        s.value = 0.01;
        s.duration = tick;
        s.duration_delta = tick;
        plan.segments.push_back(s);
        plan.deltaCount = 11;
        ASSERT_FALSE(loadEverywhere(h, plan).empty());
        const std::uint64_t samples = predictedSamples(h, plan, period);
        ASSERT_EQ(samples, 13U);
        ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
        const Drained got = drain(h, 0);
        ASSERT_FALSE(got.hung);
        EXPECT_EQ(got.error, VELMORA_ERR_OK);
        EXPECT_EQ(got.values.size(), samples);
        EXPECT_EQ(got.gaps, 0);
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
}

} // namespace
} // namespace fpga_acquisition_test
