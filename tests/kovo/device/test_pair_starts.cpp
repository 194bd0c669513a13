// Starts of a device pair of two Kovos through the C interface, where B's channel 0 keeps a
// filter kernel that fits a window of 1 but not of 4,096 (1,100 taps of 2000.0, spread over the
// window): a start that B refuses sends no start to A either, whether the pair was idle or
// running.
#include "kovo_fixture.h"

#include <functional>
#include <vector>

namespace kovo_device_test {
namespace {

using PairStartsTest = KovoTest;

// Closes the pair before the fixture closes its members.
struct PairHandle {
    int h = -1;
    ~PairHandle() {
        if (h >= 0) {
            EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
        }
    }
};

// The "Acquire Start" (register 0) and "Stimulus start mask" (register 2) writes among these.
int startWrites(const std::vector<AmpWrite>& writes) {
    int n = 0;
    for (const AmpWrite& w : writes) {
        n += (w.address == 0 && w.value == 1) || w.address == 2 ? 1 : 0;
    }
    return n;
}

// The pair idle, then running at 1: a start that B refuses with
// VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE sends A's device no start and leaves its acquisition as
// it was.
TEST_F(PairStartsTest, AStartTheSecondMemberRefusesSendsNoStartToTheFirst) {
    int hA = -1;
    int hB = -1;
    ASSERT_NO_FATAL_FAILURE(openTwo(&hA, &hB));
    PairHandle pair;
    ASSERT_EQ(velmora_initialize_pair(&pair.h, hA, hB), VELMORA_ERR_OK);
    const velmora_stimulus_segment level[] = {levelFor(0.01, 0.02)};
    ASSERT_EQ(velmora_stimulus_set(pair.h, level, 1, 1, 1, 0), VELMORA_ERR_OK);
    std::vector<double> wide(1100, 2000.0);
    ASSERT_EQ(velmora_sw_filter_auto_downsample(hB, true, 0x8000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_set(hB, wide.data(), static_cast<int>(wide.size()), 0),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_sw_filter_enable(hB, true, 0), VELMORA_ERR_OK);

    const auto refusedWithoutStartOnA = [&](const std::function<VELMORA_ERRNUM()>& call) {
        ASSERT_TRUE(settle(hA, "kovoA"));
        const int stateA = usbsim_kovo_acquisition_state("kovoA");
        const int from = usbsim_kovo_packet_count("kovoA");
        EXPECT_EQ(call(), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        ASSERT_TRUE(settle(hA, "kovoA"));
        EXPECT_EQ(startWrites(ampWrites("kovoA", from)), 0) << "A was sent a start";
        EXPECT_EQ(usbsim_kovo_acquisition_state("kovoA"), stateA);
    };
    {
        SCOPED_TRACE("an idle pair started at 4096");
        refusedWithoutStartOnA(
            [&] { return velmora_acquire_start(pair.h, 4096, true, false, false, false); });
    }
    ASSERT_EQ(velmora_acquire_start(pair.h, 1, true, false, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovoA") == 2; }));
    {
        SCOPED_TRACE("stimulus 0 started at 4096 in a pair running at 1");
        refusedWithoutStartOnA(
            [&] { return velmora_acquire_start_stimulus(pair.h, 0, true, false, 4096); });
    }
    EXPECT_EQ(velmora_acquire_stop(pair.h), VELMORA_ERR_OK);
}

} // namespace
} // namespace kovo_device_test
