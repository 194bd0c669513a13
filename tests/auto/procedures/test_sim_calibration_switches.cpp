// The calibration switches against other calls of the same program, through the C interface on
// simulated FPGA modules: a scale calibration switch and a gain set on another thread leave
// every channel with its present gain's scale and the gain its caller set; a switch made while
// another thread's procedure runs is refused with VELMORA_ERR_DEVICE_CONTENTION, so the
// procedure's own switch at its end cannot undo it; a refused ADC offset calibration leaves its
// switch as it was. Hooks of the tests' own device classes hold each racing window open, so that
// every case meets the same interleaving on every run.
#include "fpga_acquisition_support.h"
#include "start_gate.h"

#include "api/orvane3000api.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fpga_acquisition_test;

// A module whose gain settings can be held: the first gain setting of channel 0 on the thread
// that armed the hold waits, with the calibration lock held and before the library's own body
// runs, until the test opens it.
class HeldGain : public HardwareOpalKelly {
public:
    using HardwareOpalKelly::HardwareOpalKelly;

    void setGainLocked(int channel, int gain, bool writeRegisters) override
        REQUIRES(calibrationMutex) {
        if (channel == 0 && holdsThisThread()) {
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            changed_.notify_all();
            // Only a hang reaches the bound.
            changed_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; });
        }
        HardwareOpalKelly::setGainLocked(channel, gain, writeRegisters);
    }

    // The next gain setting of channel 0 on the calling thread is held.
    void armOnThisThread() {
        const std::lock_guard<std::mutex> lock(mutex_);
        holder_ = std::this_thread::get_id();
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(2), [this] { return held_; });
    }
    void open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    bool holdsThisThread() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (held_ || holder_ != std::this_thread::get_id()) {
            return false;
        }
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread::id holder_{};
    bool held_ = false;
    bool open_ = false;
};

constexpr const char* kModule = "SIMORVANE1";

// The scale a channel reads through the interface.
double scaleOf(int h, int channel) {
    double scale = 0.0;
    EXPECT_EQ(velmora_acquire_i2d_scale(h, channel, &scale), VELMORA_ERR_OK);
    return scale;
}

int gainOf(int h, int channel) {
    int gain = -1;
    EXPECT_EQ(velmora_chan_get_gain(h, channel, &gain), VELMORA_ERR_OK);
    return gain;
}

class ScaleSwitch : public SimFixture {
protected:
    // Opens the module with the held gain setting and gives the current user configuration
    // measured scales of their own (gain g: 0.001 x (g + 1)), so that every gain's scale differs
    // from every other one, measured or nominal; then reads each gain's scale of channel 0 with
    // the scale calibration on and off, and leaves it off at gain 0.
    bool open() {
        if (!d.open(kModule, [this](const std::string& serial, int h) {
                held = new HeldGain(serial, h, false);
                return held;
            })) {
            return false;
        }
        auto& stored = d.device->calibration.scaleTables.entry(d.device->identity.userConfig);
        for (int g = 0; g < stored.extent(0); ++g) {
            for (int c = 0; c < stored.extent(1); ++c) {
                stored.at(g, c) = 0.001 * (g + 1);
            }
        }
        gains = d.device->hwProps.ngains;
        for (const bool on : {false, true}) {
            EXPECT_EQ(velmora_auto_scale_enable(d.h, on), VELMORA_ERR_OK);
            for (int g = 0; g < gains; ++g) {
                EXPECT_EQ(velmora_chan_set_gain(d.h, 0, g), VELMORA_ERR_OK);
                expected[on ? 1 : 0].push_back(scaleOf(d.h, 0));
            }
        }
        EXPECT_GE(gains, 2);
        for (const auto& scales : expected) {
            for (int g = 1; g < gains; ++g) {
                EXPECT_NE(scales[static_cast<std::size_t>(g)], scales[0]) << "gain " << g;
            }
        }
        EXPECT_EQ(velmora_auto_scale_enable(d.h, false), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_chan_set_gain(d.h, 0, 0), VELMORA_ERR_OK);
        return !::testing::Test::HasFailure();
    }

    double expectedScale(bool on, int gain) const {
        return expected[on ? 1 : 0][static_cast<std::size_t>(gain)];
    }

    OpenDevice d;
    HeldGain* held = nullptr;
    int gains = 0;
    // Channel 0's scale at each gain, scale calibration off and on.
    std::array<std::vector<double>, 2> expected;
};

// The switch stands where it sets channel 0's gain again, with the gain it read before; another
// thread sets gain 1 meanwhile. That gain holds once both calls have returned, with its scale of
// the switched-on calibration: the switch never writes back the gain it read before, and the
// scale never belongs to another gain. The switch goes on once the gain setting has returned or
// waits for the calibration lock.
TEST_F(ScaleSwitch, AndAGainSetMeanwhileLeaveThatGainWithItsScale) {
    ASSERT_TRUE(open());

    VELMORA_ERRNUM switched = VELMORA_ERR_INTERNAL;
    std::thread switcher([&] {
        held->armOnThisThread();
        switched = velmora_auto_scale_enable(d.h, true);
    });
    ASSERT_TRUE(held->waitHeld());

    std::atomic<bool> setterReturnedOrWaits{false};
    held->calibrationWaitHook = [&] { setterReturnedOrWaits.store(true); };
    VELMORA_ERRNUM set = VELMORA_ERR_INTERNAL;
    double scaleAfterSet = 0.0;
    std::thread setter([&] {
        set = velmora_chan_set_gain(d.h, 0, 1);
        scaleAfterSet = scaleOf(d.h, 0);
        setterReturnedOrWaits.store(true);
    });
    EXPECT_TRUE(velmora_test::eventually([&] { return setterReturnedOrWaits.load(); }));
    held->open();
    switcher.join();
    setter.join();

    EXPECT_EQ(switched, VELMORA_ERR_OK);
    EXPECT_EQ(set, VELMORA_ERR_OK);
    EXPECT_TRUE(scaleAfterSet == expectedScale(false, 1) || scaleAfterSet == expectedScale(true, 1))
        << "the scale read after setting gain 1 is " << scaleAfterSet;
    bool on = false;
    ASSERT_EQ(velmora_auto_scale_enable_get(d.h, &on), VELMORA_ERR_OK);
    EXPECT_TRUE(on);
    EXPECT_EQ(gainOf(d.h, 0), 1) << "the switch wrote back the gain it had read";
    EXPECT_EQ(scaleOf(d.h, 0), expectedScale(true, 1));
}

// One thread switches the scale calibration on and off while another sets gains and reads the
// scale after each of its own settings: it is always the scale of the gain just set, measured or
// nominal. Run under ThreadSanitizer, it also shows the tables replaced under the readers' lock.
TEST_F(ScaleSwitch, AgainstGainSettingsGivesEveryReadTheScaleOfItsGain) {
    ASSERT_TRUE(open());
    constexpr int kRounds = 500;
    std::atomic<bool> done{false};
    std::atomic<int> switches{0};
    std::atomic<int> switchFailures{0};
    std::thread switcher([&] {
        for (int i = 0; !done.load(); ++i) {
            if (velmora_auto_scale_enable(d.h, i % 2 == 0) != VELMORA_ERR_OK) {
                switchFailures.fetch_add(1);
            }
            switches.fetch_add(1);
        }
    });
    int wrong = 0;
    int rounds = 0;
    // At least kRounds settings, and as many as it takes the other thread to switch 100 times.
    for (int i = 0; i < kRounds || switches.load() < 100; ++i, ++rounds) {
        const int g = i % 2;
        ASSERT_EQ(velmora_chan_set_gain(d.h, 0, g), VELMORA_ERR_OK);
        const double scale = scaleOf(d.h, 0);
        if (scale != expectedScale(false, g) && scale != expectedScale(true, g)) {
            ++wrong;
        }
    }
    done.store(true);
    switcher.join();
    EXPECT_EQ(wrong, 0) << "of " << rounds << " scales read after a gain setting";
    EXPECT_EQ(switchFailures.load(), 0);
}

// A calibration file saved while another thread loads files of two states holds the tables of
// one of them, never parts of both: the save reads the tables under the lock the load replaces
// them under (which ThreadSanitizer checks too).
TEST_F(ScaleSwitch, ASaveBesideALoadWritesTheTablesOfOneState) {
    ASSERT_TRUE(open());
    char folder[] = "/tmp/velmora_calibration_save_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const auto contents = [&](const char* name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(velmora_calibrate_save(d.h, folder, "a.cal"), VELMORA_ERR_OK);
    // The second state differs in every table (no other thread runs yet).
    auto& tables = d.device->calibration;
    for (int u = 0; u < tables.scaleTables.count(); ++u) {
        for (auto& v : tables.adcOffsetTables.entry(u).values()) {
            v += 3;
        }
        for (auto& v : tables.scaleTables.entry(u).values()) {
            v *= 2.0;
        }
        for (auto& v : tables.scaleOffsetTables.entry(u).values()) {
            v += 0.5;
        }
        for (auto& v : tables.stimulusDacOffsetTables.entry(u).values()) {
            v += 0.25;
        }
    }
    ASSERT_EQ(velmora_calibrate_save(d.h, folder, "b.cal"), VELMORA_ERR_OK);
    const std::string a = contents("a.cal");
    const std::string b = contents("b.cal");
    ASSERT_NE(a, b);

    constexpr int kLoads = 40;
    std::atomic<bool> done{false};
    std::atomic<int> loadFailures{0};
    std::thread loader([&] {
        for (int i = 0; i < kLoads; ++i) {
            if (velmora_calibrate_load(d.h, folder, i % 2 == 0 ? "a.cal" : "b.cal") !=
                VELMORA_ERR_OK) {
                loadFailures.fetch_add(1);
            }
        }
        done.store(true);
    });
    int saves = 0;
    int mixed = 0;
    do {
        ASSERT_EQ(velmora_calibrate_save(d.h, folder, "c.cal"), VELMORA_ERR_OK);
        const std::string c = contents("c.cal");
        mixed += c != a && c != b ? 1 : 0;
        ++saves;
    } while (!done.load());
    loader.join();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(mixed, 0) << "of " << saves << " files saved beside the loads";
    EXPECT_EQ(loadFailures.load(), 0);
}

// ---- Switches during another thread's procedure ---------------------------------------------

using GatedStart = procedures_test::Gated<HardwareOpalKelly>;

// A procedure that ends by switching its calibration on.
struct HolderCase {
    const char* name;
    std::function<VELMORA_ERRNUM(int h)> run;
    // Which switch it turns on: the scale calibration's (else the ADC offset calibration's).
    bool scale;
};

class SwitchDuringProcedure : public SimFixture,
                              public ::testing::WithParamInterface<HolderCase> {};

// The procedure stands at its first sweep's start. Every switch of either calibration made from
// another thread meanwhile is refused with 12 and changes nothing; once the procedure has
// returned, its own calibration is on and the other as the caller left it.
TEST_P(SwitchDuringProcedure, IsRefusedAndChangesNothing) {
    OpenDevice d;
    GatedStart* gated = nullptr;
    ASSERT_TRUE(d.open(kModule, [&](const std::string& serial, int h) {
        gated = new GatedStart(serial, h, false);
        return gated;
    }));
    ASSERT_EQ(SIM(fpsim_set_data_mode)(d.serial.c_str(), FPSIM_DATA_CELL), FPSIM_OK);
    for (int c = 0; c < d.device->hwProps.nchans; ++c) {
        ASSERT_EQ(velmora_chan_set_stimulus(d.h, c, 0), VELMORA_ERR_OK);
    }
    ASSERT_EQ(velmora_auto_scale_enable(d.h, false), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_auto_calibrate_enable(d.h, false), VELMORA_ERR_OK);

    VELMORA_ERRNUM first = VELMORA_ERR_INTERNAL;
    std::thread procedure([&] { first = GetParam().run(d.h); });
    ASSERT_TRUE(gated->gate.waitHeld());

    struct Switch {
        const char* name;
        VELMORA_ERRNUM code;
    };
    const Switch switches[] = {
        {"velmora_auto_scale(false)", velmora_auto_scale(d.h, false, 0)},
        {"velmora_auto_scale_enable(false)", velmora_auto_scale_enable(d.h, false)},
        {"velmora_auto_scale_enable(true)", velmora_auto_scale_enable(d.h, true)},
        {"velmora_auto_calibrate(false)", velmora_auto_calibrate(d.h, false, 0)},
        {"velmora_auto_calibrate_enable(false)", velmora_auto_calibrate_enable(d.h, false)},
        {"velmora_auto_calibrate_enable(true)", velmora_auto_calibrate_enable(d.h, true)},
    };
    bool scaleOn = true;
    bool calibrateOn = true;
    EXPECT_EQ(velmora_auto_scale_enable_get(d.h, &scaleOn), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_auto_calibrate_enable_get(d.h, &calibrateOn), VELMORA_ERR_OK);
    gated->gate.open();
    procedure.join();

    for (const Switch& s : switches) {
        EXPECT_EQ(s.code, VELMORA_ERR_DEVICE_CONTENTION) << s.name;
    }
    EXPECT_FALSE(scaleOn) << "a refused switch turned the scale calibration on";
    if (!GetParam().scale) {
        // The ADC offset calibration switches off before it measures.
        EXPECT_FALSE(calibrateOn) << "a refused switch turned the ADC offset calibration on";
    }
    EXPECT_EQ(first, VELMORA_ERR_OK);
    ASSERT_EQ(velmora_auto_scale_enable_get(d.h, &scaleOn), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_auto_calibrate_enable_get(d.h, &calibrateOn), VELMORA_ERR_OK);
    EXPECT_EQ(scaleOn, GetParam().scale);
    EXPECT_EQ(calibrateOn, !GetParam().scale);
}

INSTANTIATE_TEST_SUITE_P(
    Procedures, SwitchDuringProcedure,
    ::testing::Values(HolderCase{"ScaleCalibration",
                                 [](int h) { return velmora_auto_scale(h, true, 0); }, true},
                      HolderCase{"AdcOffsetCalibration",
                                 [](int h) { return velmora_auto_calibrate(h, true, 0); }, false}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return info.param.name; });

// ---- A refused ADC offset calibration ---------------------------------------------------------

class RefusedAdcCalibration : public SimFixture, public ::testing::WithParamInterface<bool> {};

// A Delvar module with one channel board, whose empty slots' channels read the converter's lowest
// code: the ADC offset calibration is refused with VELMORA_ERR_INTERNAL. The calibration is
// switched on or off as it was before the call, and channel 0, which it could measure, keeps the
// offset of the stored table (300 counts at every setting) where the calibration was on.
TEST_P(RefusedAdcCalibration, LeavesTheSwitchAsItWas) {
    const bool wasOn = GetParam();
    constexpr const char* kDelvar = "SIMDELV1BD";
    fpsim_module_config config{};
    SIM(fpsim_config_init)(&config, kDelvar, 5, 128);
    config.board_count = 2;
    config.boards[0] = 1;
    config.boards[1] = 7;
    ASSERT_EQ(SIM(fpsim_attach)(&config), FPSIM_OK);
    OpenDevice d;
    ASSERT_TRUE(d.open(kDelvar));
    ASSERT_EQ(SIM(fpsim_set_data_mode)(kDelvar, FPSIM_DATA_CELL), FPSIM_OK);
    for (int c = 0; c < d.device->hwProps.nchans; ++c) {
        ASSERT_EQ(velmora_chan_set_stimulus(d.h, c, 0), VELMORA_ERR_OK);
    }
    auto& stored = d.device->calibration.adcOffsetTables.entry(d.device->identity.userConfig);
    const auto extents = stored.extents();
    for (int s = 0; s < extents[0]; ++s) {
        for (int g = 0; g < extents[1]; ++g) {
            for (int f = 0; f < extents[2]; ++f) {
                stored.at(s, g, f, 0) = 300;
            }
        }
    }
    const auto table = stored;
    ASSERT_EQ(velmora_auto_calibrate_enable(d.h, wasOn), VELMORA_ERR_OK);
    int before = -1;
    ASSERT_EQ(velmora_auto_calibrate_get(d.h, 0, &before), VELMORA_ERR_OK);
    ASSERT_EQ(before, wasOn ? 300 : 0);

    EXPECT_EQ(velmora_auto_calibrate(d.h, true, 0), VELMORA_ERR_INTERNAL);

    EXPECT_TRUE(d.device->calibration.adcOffsetTables.entry(d.device->identity.userConfig) ==
                table);
    bool on = !wasOn;
    ASSERT_EQ(velmora_auto_calibrate_enable_get(d.h, &on), VELMORA_ERR_OK);
    EXPECT_EQ(on, wasOn);
    int after = -1;
    ASSERT_EQ(velmora_auto_calibrate_get(d.h, 0, &after), VELMORA_ERR_OK);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Switch, RefusedAdcCalibration, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

} // namespace
