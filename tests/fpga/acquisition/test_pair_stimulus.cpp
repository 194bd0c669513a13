// A stimulus loaded through a device pair of an Orvane (A: DAC zero code 2048, levels rising
// with the code) and a Nimbra (B: zero code 512, inverted), through the C interface: each
// member loads and keeps a stimulus of its own, in its own codes, which it still plays once the
// pair has closed.
#include "fpga_acquisition_support.h"

#include <cstdint>
#include <vector>

namespace fpga_acquisition_test {
namespace {

using PairStimulus = SimFixture;

// The stimulus as the module of a member decoded it from what it received: counts, then each
// segment's level code and ticks.
std::vector<long long> moduleStimulus(OpenDevice& d, int index) {
    d.device->frontPanel->UpdateWireOuts(); // waits until the module has every queued write
    const int slot = stimulusSlot(d.device->identity.model, index);
    fpsim_stimulus_info info{};
    EXPECT_EQ(SIM(fpsim_stimulus_get)(d.serial.c_str(), slot, &info), FPSIM_OK);
    std::vector<long long> image = {info.loaded, info.segment_count, info.delta_count,
                                    info.repeat_count};
    for (int i = 0; i < info.segment_count; ++i) {
        fpsim_segment s{};
        EXPECT_EQ(SIM(fpsim_stimulus_segment_get)(d.serial.c_str(), slot, i, &s), FPSIM_OK);
        image.push_back(s.code);
        image.push_back(s.ticks);
    }
    return image;
}

// Stimulus 0 of h read back: counts, then each segment's level and duration.
std::vector<double> readBack(int h) {
    velmora_stimulus_segment got[4] = {};
    int count = 0;
    int deltas = 0;
    int repeats = 0;
    EXPECT_EQ(velmora_stimulus_get(h, got, 4, &count, &deltas, &repeats, 0), VELMORA_ERR_OK);
    std::vector<double> values = {static_cast<double>(count), static_cast<double>(deltas),
                                  static_cast<double>(repeats)};
    for (int i = 0; i < count && i < 4; ++i) {
        values.push_back(got[i].value);
        values.push_back(got[i].duration);
    }
    return values;
}

// Each member's module holds the codes the member gives the stimulus when it is loaded on the
// member's own handle, and reading it back on the member gives the caller's levels. After the
// pair has closed, A plays it in a finite run of the stimulus's samples (before, A's stimulus
// still read the pair's units from the closed pair: AddressSanitizer stopped the run).
TEST_F(PairStimulus, EachMemberLoadsAndKeepsAStimulusOfItsOwn) {
    OpenDevice a;
    OpenDevice b;
    ASSERT_TRUE(a.open("SIMORVANE1"));
    ASSERT_TRUE(b.open("SIMNIMBRA2"));
    const std::vector<velmora_stimulus_segment> steps = threeSteps(0.02, 0.05);
    const std::vector<velmora_stimulus_segment> flat = threeSteps(0.02, 0.0);
    const auto load = [](int h, const std::vector<velmora_stimulus_segment>& segments) {
        return velmora_stimulus_set(h, segments.data(), static_cast<int>(segments.size()), 1, 1, 0);
    };

    // What each member's module receives, and what reading it back gives, for the stimulus
    // loaded on the member itself.
    ASSERT_EQ(load(a.h, steps), VELMORA_ERR_OK);
    ASSERT_EQ(load(b.h, steps), VELMORA_ERR_OK);
    const std::vector<long long> ownA = moduleStimulus(a, 0);
    const std::vector<long long> ownB = moduleStimulus(b, 0);
    const std::vector<double> readA = readBack(a.h);
    const std::vector<double> readB = readBack(b.h);
    ASSERT_EQ(load(a.h, flat), VELMORA_ERR_OK);
    ASSERT_EQ(load(b.h, flat), VELMORA_ERR_OK);
    ASSERT_NE(moduleStimulus(b, 0), ownB);

    int hPair = -1;
    ASSERT_EQ(velmora_initialize_pair(&hPair, a.h, b.h), VELMORA_ERR_OK);
    ASSERT_EQ(load(hPair, steps), VELMORA_ERR_OK);
    EXPECT_EQ(moduleStimulus(a, 0), ownA) << "member A";
    EXPECT_EQ(moduleStimulus(b, 0), ownB) << "member B";
    ASSERT_EQ(velmora_finalize(hPair), VELMORA_ERR_OK);

    EXPECT_EQ(readBack(a.h), readA) << "member A";
    EXPECT_EQ(readBack(b.h), readB) << "member B";

    const std::uint64_t samples = predictedSamples(a.h, steps, a.device->hwProps.sample_period_min);
    ASSERT_GT(samples, 0U);
    a.driveClock();
    ASSERT_EQ(velmora_acquire_start(a.h, 1, false, true, false, false), VELMORA_ERR_OK);
    const Drained got = drain(a.h, 0);
    EXPECT_FALSE(got.hung);
    EXPECT_EQ(got.error, VELMORA_ERR_OK);
    EXPECT_EQ(got.values.size(), samples);
    EXPECT_EQ(velmora_acquire_stop(a.h), VELMORA_ERR_OK);
}

} // namespace
} // namespace fpga_acquisition_test
