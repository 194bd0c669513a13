// Where the handle table's holds meet callbacks, pairs and the calibration state, through the
// C interface on simulated FPGA modules with the library's threads:
// - a thread that holds a pair's member (a call on it, here inside its error callback) and then
//   calls the pair does not wait for a rebuild of the member that waits for that thread;
// - a calibration load during another thread's procedure is refused, as the calibration
//   switches are, and leaves the tables the procedure writes into alone.
#include "fpga_acquisition_support.h"

#include "api/orvane3000api.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using namespace fpga_acquisition_test;

constexpr const char* kOrvane = "SIMORVANE1";
constexpr const char* kSkiv = "SIMSKIV003"; // two user configurations

std::atomic<int> g_member{-1};
std::atomic<int> g_pair{-1};
// The handle the callback calls: the pair's, or (the control) the member's own.
std::atomic<int> g_target{-1};
std::atomic<bool> g_entered{false};
std::atomic<VELMORA_ERRNUM> g_pairAnswer{VELMORA_ERR_INTERNAL};

// The member's error callback: once a rebuild of the member waits for this call, it asks the
// pair for a gain.
void callsThroughThePair(int handle, VELMORA_ERRNUM, const char16_t*) {
    if (handle != g_member.load() || g_entered.exchange(true)) {
        return;
    }
    const bool waiting = velmora_test::eventually(
        [] { return velmora::rebuildWaiting(g_member.load()); }, std::chrono::seconds(10));
    if (!waiting) {
        std::fprintf(stderr, "the rebuild never waited\n");
    }
    int gain = -1;
    g_pairAnswer.store(velmora_chan_get_gain(g_target.load(), 0, &gain));
}

class PinsOfPairs : public SimFixture, public ::testing::WithParamInterface<bool> {};

// Thread 1: a gain setting on member A that A refuses; A's error callback, on thread 1 inside
// the call, asks the pair for a gain. Thread 2: a user-configuration switch of A, made while
// the callback runs. Both calls return, the switch after the call.
// Parameter true: the callback calls the pair; false: the member itself.
TEST_P(PinsOfPairs, AnErrorCallbackOfAMemberCallsThePairWhileTheMemberIsRebuilt) {
    OpenDevice a;
    ASSERT_TRUE(a.open(kSkiv));
    OpenDevice b;
    ASSERT_TRUE(b.open(kOrvane));
    int hp = -1;
    ASSERT_EQ(velmora_initialize_pair(&hp, a.h, b.h), VELMORA_ERR_OK);
    g_member.store(a.h);
    g_pair.store(hp);
    g_target.store(GetParam() ? hp : a.h);
    g_entered.store(false);
    ASSERT_EQ(velmora_error_set_callback(a.h, &callsThroughThePair), VELMORA_ERR_OK);

    const int ha = a.h;
    auto failing =
        std::async(std::launch::async, [ha] { return velmora_chan_set_gain(ha, 0, 99); });
    ASSERT_TRUE(velmora_test::eventually([] { return g_entered.load(); }));
    auto rebuild = std::async(std::launch::async, [ha] { return velmora_user_config_set(ha, 1); });

    const bool failingReturned =
        failing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool rebuildReturned =
        rebuild.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!failingReturned || !rebuildReturned) {
        // The two calls wait for each other: the process cannot end them, so it ends here.
        std::fprintf(stderr,
                     "Deadlock: the call on the member (in its error callback) returned: %d, "
                     "the member's switch returned: %d\n",
                     failingReturned, rebuildReturned);
        std::fflush(stderr);
        std::_Exit(3);
    }
    EXPECT_NE(failing.get(), VELMORA_ERR_OK);
    EXPECT_EQ(g_pairAnswer.load(), VELMORA_ERR_OK);
    EXPECT_EQ(rebuild.get(), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_finalize(hp), VELMORA_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Callback, PinsOfPairs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "CallsThePair" : "CallsTheMember";
                         });

} // namespace

#include "start_gate.h"

#include <filesystem>

namespace {

// The ADC offset calibration stands at its first sweep's start; meanwhile another thread loads
// the calibration file (saved before). The load is refused and the calibration goes on into the
// tables it began with (before, the load freed them under it); afterwards the load is taken.
class CalibrationLoad : public SimFixture {};

TEST_F(CalibrationLoad, DuringAnAdcOffsetCalibrationOfAnotherThreadIsRefused) {
    using Gated = procedures_test::Gated<HardwareOpalKelly>;
    OpenDevice d;
    Gated* gated = nullptr;
    ASSERT_TRUE(d.open(kOrvane, [&](const std::string& serial, int h) {
        gated = new Gated(serial, h, false);
        return gated;
    }));
    ASSERT_EQ(SIM(fpsim_set_data_mode)(d.serial.c_str(), FPSIM_DATA_CELL), FPSIM_OK);
    for (int c = 0; c < d.device->hwProps.nchans; ++c) {
        ASSERT_EQ(velmora_chan_set_stimulus(d.h, c, 0), VELMORA_ERR_OK);
    }
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("load_during_cal_" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(velmora_calibrate_save(d.h, folder.c_str(), "cal.bin"), VELMORA_ERR_OK);

    VELMORA_ERRNUM procedure = VELMORA_ERR_INTERNAL;
    const int h = d.h;
    std::thread calibrating([&] { procedure = velmora_auto_calibrate(h, true, 0); });
    ASSERT_TRUE(gated->gate.waitHeld());
    EXPECT_EQ(velmora_calibrate_load(h, folder.c_str(), "cal.bin"), VELMORA_ERR_DEVICE_CONTENTION);
    gated->gate.open();
    calibrating.join();
    EXPECT_EQ(procedure, VELMORA_ERR_OK);
    EXPECT_EQ(velmora_calibrate_load(h, folder.c_str(), "cal.bin"), VELMORA_ERR_OK);
    std::filesystem::remove_all(folder);
}

} // namespace
