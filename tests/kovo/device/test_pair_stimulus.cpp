// A stimulus loaded through a device pair of two Kovos, through the C interface, where B runs
// user configuration 1 (a stimulus step of 1 mV against A's 0.125 mV): each member keeps a
// stimulus of its own and plays it in its own codes, also after the pair has closed.
#include "kovo_fixture.h"

#include <chrono>
#include <cmath>
#include <vector>

namespace kovo_device_test {
namespace {

using PairStimulusTest = KovoTest;

constexpr double kTick = 25e-6;

velmora_stimulus_segment step(double volts, int ticks) {
    velmora_stimulus_segment s{};
    s.type = VELMORA_STIMULUS_SEGMENT_SET;
    s.value = volts;
    s.duration = ticks * kTick;
    return s;
}

// The level code of the Kovo's inverting stimulus DAC for a stimulus step of lsb volts.
// The DAC code of a level: the nearest step, the code counting down as the level rises.
int levelCode(double volts, double lsb) {
    return 2048 - static_cast<int>(std::lround(volts / lsb));
}

// Reads channel 0 of h until its run ends (ten seconds at most); the samples read.
std::size_t readRun(int h) {
    std::size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool last = false;
    while (!last && std::chrono::steady_clock::now() < deadline) {
        std::vector<short> chunk(1024);
        unsigned actual = 0;
        unsigned long long first = 0;
        EXPECT_EQ(velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()), chunk.data(),
                                         &actual, &first, &last),
                  VELMORA_ERR_OK);
        total += actual;
    }
    EXPECT_TRUE(last) << "the run did not end";
    return total;
}

// The pair loads a stimulus and closes; each member then plays it in a finite run of its own:
// the levels of its own stimulus step, for the stimulus's ticks (before, both members' stimuli
// read the closed pair's units: AddressSanitizer stopped A's start, and B played A's codes).
TEST_F(PairStimulusTest, EachMemberPlaysTheStimulusInItsOwnCodesAfterThePairHasClosed) {
    int hA = -1;
    int hB = -1;
    ASSERT_NO_FATAL_FAILURE(openTwo(&hA, &hB));
    ASSERT_EQ(velmora_user_config_set(hB, 1), VELMORA_ERR_OK);
    velmora_hw_props propsA{};
    velmora_hw_props propsB{};
    ASSERT_EQ(velmora_get_hw_props(hA, &propsA), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_get_hw_props(hB, &propsB), VELMORA_ERR_OK);
    ASSERT_NE(propsA.stimulus_value_lsb, propsB.stimulus_value_lsb);

    int hPair = -1;
    ASSERT_EQ(velmora_initialize_pair(&hPair, hA, hB), VELMORA_ERR_OK);
    const velmora_stimulus_segment segments[] = {step(0.0, 40), step(0.05, 20), step(-0.02, 40)};
    ASSERT_EQ(velmora_stimulus_set(hPair, segments, 3, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_finalize(hPair), VELMORA_ERR_OK);

    struct Member {
        int h;
        const char* name;
        double lsb;
    };
    for (const Member& m : {Member{hA, "kovoA", propsA.stimulus_value_lsb},
                            Member{hB, "kovoB", propsB.stimulus_value_lsb}}) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(settle(m.h, m.name));
        ASSERT_EQ(velmora_acquire_start(m.h, 1, false, true, false, false), VELMORA_ERR_OK);
        EXPECT_EQ(readRun(m.h), 100U);
        ASSERT_TRUE(waitUntil([&] { return usbsim_kovo_played_levels(m.name, nullptr, 0) >= 3; }));
        ASSERT_EQ(velmora_acquire_stop(m.h), VELMORA_ERR_OK);
        usbsim_kovo_level_run runs[3] = {};
        ASSERT_EQ(usbsim_kovo_played_levels(m.name, runs, 3), 3);
        const int ticks[] = {40, 20, 40};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(runs[i].level, levelCode(segments[i].value, m.lsb));
            EXPECT_EQ(runs[i].ticks, ticks[i]);
        }
    }
}

} // namespace
} // namespace kovo_device_test
