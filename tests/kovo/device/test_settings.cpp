// What the channel settings, user configurations, utility outputs, holds and zap send to the
// amplifier, read back from the simulated device's packet log and register stores.
#include "kovo_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace kovo_device_test {
namespace {

class SettingsTest : public KovoTest {
protected:
    // A bound on a wait that only a hang reaches (polls of at least 1 ms).
    static constexpr int kHangMs = 20000;

    // The amplifier-register writes that arrive from now on, once the device has `count` of
    // them (the transport sends in its own time).
    std::vector<AmpWrite> nextAmpWrites(std::size_t count) {
        const std::size_t before = seen_;
        std::vector<AmpWrite> all;
        waitUntil([&] {
            all = ampWrites(name_);
            return all.size() >= before + count;
        });
        seen_ = all.size();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
    }

    // The amplifier-register writes that arrive from now on, once every one of `wanted` is
    // among them: the transport sends in its own time, late on a busy machine, so the wait is
    // bounded only against a hang.
    std::vector<AmpWrite> ampWritesHolding(const std::vector<AmpWrite>& wanted) {
        const std::size_t before = seen_;
        std::vector<AmpWrite> since;
        waitUntil(
            [&] {
                const std::vector<AmpWrite> all = ampWrites(name_);
                since.assign(all.begin() +
                                 static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                             all.end());
                return std::all_of(wanted.begin(), wanted.end(), [&](const AmpWrite& w) {
                    return std::find(since.begin(), since.end(), w) != since.end();
                });
            },
            kHangMs);
        seen_ = before + since.size();
        return since;
    }

    int open(const char* name, int product) {
        name_ = name;
        const int h = openKovo(name, product);
        seen_ = ampWrites(name_).size();
        return h;
    }

    const char* name_ = "";
    std::size_t seen_ = 0;
};

// Opening sends "Monitor Enable" = 0, then selects user configuration 0: AD_ADDR 0, the
// register defaults, AD_ADDR = the boost state (off), then the gain reset's discharge timing.
TEST_F(SettingsTest, OpeningSelectsUserConfigurationZero) {
    const int h = open("kovo", 10);
    ASSERT_GE(h, 0);
    const std::vector<AmpWrite> w = ampWrites("kovo");
    const auto monitor = std::find(w.begin(), w.end(), AmpWrite{9, 0});
    const auto adZero = std::find(monitor, w.end(), AmpWrite{11, 0});
    ASSERT_NE(monitor, w.end());
    ASSERT_NE(adZero, w.end());
    const auto adValue = std::find(adZero + 1, w.end(), AmpWrite{11, 0});
    ASSERT_NE(adValue, w.end()) << "AD_ADDR = boost state (off) after the defaults";
    const std::vector<AmpWrite> discharge = {{17, 0}, {14, 0}, {13, 1800}, {18, 1800}, {19, 180}};
    EXPECT_NE(std::search(adValue, w.end(), discharge.begin(), discharge.end()), w.end());
    EXPECT_EQ(ampRegister("kovo", 64), 2048) << "stimulus DAC reference without an offset";
}

// Each user configuration's register defaults reach the device between AD_ADDR = 0 and
// AD_ADDR = its value, in the table's order for its configuration code: head select first,
// then the clamp switches with the code's values.
TEST_F(SettingsTest, RegisterDefaultsPerConfigurationCode) {
    struct Case {
        int userConfig;
        int adValue;
        int vcmdEnable;  // FPGA 25
        int iclampRange; // FPGA 4
    };
    const Case cases[] = {{2, 1, 0, 0}, {3, 1, 0, 1}, {4, 1, 0, 2}, {1, 0, 1, 0}, {0, 0, 1, 0}};
    const int h = open("kovo", 10);
    ASSERT_GE(h, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userConfig);
        const int from = usbsim_kovo_packet_count("kovo");
        ASSERT_EQ(velmora_user_config_set(h, c.userConfig), VELMORA_ERR_OK);
        ASSERT_TRUE(waitUntil([&] {
            const auto w = ampWrites("kovo", from);
            return std::find(w.begin(), w.end(), AmpWrite{19, 180}) != w.end();
        }));
        const std::vector<usbsim_kovo_packet> p = packets("kovo", from);
        auto isAd = [](const usbsim_kovo_packet& k, int value) {
            return k.type == 0x82 && k.payload[0] == 11 && k.payload[1] == 0 &&
                   k.payload[2] == value && k.payload[3] == 0;
        };
        const auto first = std::find_if(p.begin(), p.end(), [&](auto& k) { return isAd(k, 0); });
        ASSERT_NE(first, p.end());
        const auto last =
            std::find_if(first + 1, p.end(), [&](auto& k) { return isAd(k, c.adValue); });
        ASSERT_NE(last, p.end());
        ASSERT_GT(last - first, 1);
        EXPECT_EQ((first + 1)->type, 0x83);
        EXPECT_EQ((first + 1)->payload[0], 0) << "head select is the first default";
        int vcmdEnable = -1;
        int iclampRange = -1;
        for (auto k = first + 1; k != last; ++k) {
            EXPECT_TRUE(k->type == 0x83 || k->type == 0x84)
                << "only register defaults, not " << k->type << " " << int(k->payload[0]);
            if (k->type == 0x83 && k->payload[0] == 25) {
                vcmdEnable = k->payload[2];
            }
            if (k->type == 0x83 && k->payload[0] == 4) {
                iclampRange = k->payload[2];
            }
        }
        EXPECT_EQ(vcmdEnable, c.vcmdEnable);
        EXPECT_EQ(iclampRange, c.iclampRange);
    }
}

// Every gain change sends the discharge registers after the base change.
TEST_F(SettingsTest, GainChangesSendTheDischargeTiming) {
    const int h = open("kovo", 10);
    ASSERT_GE(h, 0);
    for (const int gain : {3, 8, 0}) {
        ASSERT_EQ(velmora_chan_set_gain(h, 0, gain), VELMORA_ERR_OK);
        const std::vector<AmpWrite> w = nextAmpWrites(5);
        const std::vector<AmpWrite> expected = {
            {17, 0}, {14, 0}, {13, 1800}, {18, 1800}, {19, 180}};
        ASSERT_GE(w.size(), 5U);
        EXPECT_EQ(std::vector<AmpWrite>(w.end() - 5, w.end()), expected);
    }
    EXPECT_EQ(velmora_chan_set_gain(h, 0, 9), VELMORA_ERR_INVALID_CHOICE);
}

// The utility DAC word: code in bits 0-9, select in 10-11, bit 15 set; values outside the range
// (or not numbers) and indexes outside 0-3 are refused and send nothing.
TEST_F(SettingsTest, UtilityDacWordsAndRefusals) {
    const int h = open("kovo", 10);
    ASSERT_GE(h, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        int index;
        VELMORA_ERRNUM code;
        int word;
    };
    const Case cases[] = {
        // The nearest code of 5/1023 V steps: 491.04 and 204.6 steps.
        {2.4, 0, VELMORA_ERR_OK, 0x81EB},
        {1.0, 2, VELMORA_ERR_OK, 0x88CD},
        {5.0, 1, VELMORA_ERR_OK, 0x87FF},
        {0.0, 3, VELMORA_ERR_OK, 0x8C00},
        {5.0 + 5.0 / 1023.0, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0},
        {-0.01, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0},
        {nan, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0},
        {1.0, 4, VELMORA_ERR_INVALID_CHANNEL, 0},
        {1.0, -1, VELMORA_ERR_INVALID_CHANNEL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SCOPED_TRACE(c.index);
        ASSERT_EQ(velmora_utility_dac_set(h, c.value, c.index), c.code);
        if (c.code != VELMORA_ERR_OK) {
            continue;
        }
        const std::vector<AmpWrite> w = nextAmpWrites(1);
        ASSERT_EQ(w.size(), 1U) << "refusals before it sent nothing";
        EXPECT_EQ(w[0], (AmpWrite{16, c.word}));
    }
}

// Telegraph outputs on a version that has them: the gains appear on selects 3 and 2, and
// only DAC 0 stays the caller's. A version without them ignores the switch.
TEST_F(SettingsTest, TelegraphOutputs) {
    const int h = open("kovo8", 8);
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_telegraph_enable(h, true), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_gain1(h, 0, 2), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_gain2(h, 0, 4), VELMORA_ERR_OK);
    // The gains' telegraph words, however late the transport gets them out, at the nearest
    // codes: 204.6 and 920.7 steps of 5/1023 V.
    const auto w = ampWritesHolding({{16, 0x8CCD}, {16, 0x8B99}});
    EXPECT_NE(std::find(w.begin(), w.end(), AmpWrite{16, 0x8CCD}), w.end()) << "1.0 V on 3";
    EXPECT_NE(std::find(w.begin(), w.end(), AmpWrite{16, 0x8B99}), w.end()) << "4.5 V on 2";
    double volts = 0.0;
    ASSERT_EQ(usbsim_kovo_utility_dac("kovo8", 2, &volts), USBSIM_OK);
    EXPECT_DOUBLE_EQ(volts, 921 * 5.0 / 1023);
    EXPECT_EQ(velmora_utility_dac_set(h, 1.0, 1), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(velmora_utility_dac_set(h, 1.0, 0), VELMORA_ERR_OK);
    // The transport sends in order: the caller's DAC word, once it is there, is the last.
    EXPECT_EQ(ampWritesHolding({{16, 0x80CD}}).back(), (AmpWrite{16, 0x80CD}));
    ASSERT_EQ(velmora_telegraph_enable(h, false), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_utility_dac_set(h, 1.0, 1), VELMORA_ERR_OK);
}

TEST_F(SettingsTest, TelegraphOutputsStayOffWhereTheVersionHasNone) {
    const int h = open("kovo7", 7);
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_telegraph_enable(h, true), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_utility_dac_set(h, 1.0, 2), VELMORA_ERR_OK) << "every DAC stays the caller's";
    ASSERT_EQ(velmora_chan_set_gain1(h, 0, 2), VELMORA_ERR_OK);
    for (const AmpWrite& w : nextAmpWrites(6)) {
        EXPECT_FALSE(w.address == 16 && (w.value & 0x0C00) == 0x0C00) << "no telegraph write";
    }
}

// Boost: version 8 switches it through AD_ADDR, the others through the boost register; in a
// current-clamp configuration the request succeeds and changes nothing.
TEST_F(SettingsTest, BoostEnable) {
    {
        const int h = open("kovo8", 8);
        ASSERT_GE(h, 0);
        ASSERT_EQ(velmora_chan_set_boost_enable(h, 0, true), VELMORA_ERR_OK);
        EXPECT_EQ(nextAmpWrites(1).back(), (AmpWrite{11, 1}));
        bool enabled = false;
        ASSERT_EQ(velmora_chan_get_boost_enable(h, 0, &enabled), VELMORA_ERR_OK);
        EXPECT_TRUE(enabled);
        // A later change of user configuration keeps the state in AD_ADDR.
        ASSERT_EQ(velmora_user_config_set(h, 1), VELMORA_ERR_OK);
        const auto w = nextAmpWrites(8);
        const auto zero = std::find(w.begin(), w.end(), AmpWrite{11, 0});
        ASSERT_NE(zero, w.end());
        EXPECT_NE(std::find(zero + 1, w.end(), AmpWrite{11, 1}), w.end());
        close(h);
        usbsim_detach_all();
    }
    {
        const int h = open("kovo10", 10);
        ASSERT_GE(h, 0);
        ASSERT_EQ(velmora_chan_set_boost_enable(h, 0x8000, true), VELMORA_ERR_OK);
        int value = -1;
        ASSERT_TRUE(waitUntil([&] {
            return usbsim_kovo_register_get("kovo10", USBSIM_SPACE_REGISTER, 0, 28, &value) ==
                       USBSIM_OK &&
                   value == 255;
        })) << "the enable's range 0-1 spans the register's codes";
        ASSERT_EQ(velmora_user_config_set(h, 2), VELMORA_ERR_OK);
        bool supported = true;
        ASSERT_EQ(velmora_chan_get_boost_enable_supported(h, &supported), VELMORA_ERR_OK);
        EXPECT_FALSE(supported);
        ASSERT_EQ(velmora_chan_set_boost_enable(h, 0, false), VELMORA_ERR_OK);
        bool enabled = false;
        ASSERT_EQ(velmora_chan_get_boost_enable(h, 0, &enabled), VELMORA_ERR_OK);
        EXPECT_TRUE(enabled) << "unchanged in current clamp";
        EXPECT_EQ(velmora_chan_set_boost_enable(h, 1, true), VELMORA_ERR_INVALID_CHANNEL);
    }
}

// A Kovo reports no high-pass filter (version 3 among them, whose register table has a
// high-pass register): a setting 0 .. 255 is taken and does nothing, and every channel reads
// back 0, as it reports; a setting beyond 255 is refused as on every device.
TEST_F(SettingsTest, HighPassOfAVersionThatReportsNoneReadsBackZero) {
    const int h = open("kovo3", 3);
    ASSERT_GE(h, 0);
    velmora_hw_props_ex_01 x{};
    ASSERT_EQ(velmora_get_hw_props_ex_01(h, &x), VELMORA_ERR_OK);
    ASSERT_FALSE(x.supports_hpf);
    for (int v : {5, 1, 255, 0}) {
        EXPECT_EQ(velmora_chan_set_hpf(h, 0, v), VELMORA_ERR_OK) << v;
        int back = -1;
        ASSERT_EQ(velmora_chan_get_hpf(h, 0, &back), VELMORA_ERR_OK);
        EXPECT_EQ(back, 0) << v;
    }
    EXPECT_EQ(velmora_chan_set_hpf(h, 0, 256), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// Holding levels: the DAC code of the inverting stimulus DAC goes to register 32.
TEST_F(SettingsTest, HoldingLevels) {
    const int h = open("kovo", 10);
    ASSERT_GE(h, 0);
    struct Case {
        double volts;
        int code;
    };
    // 400 steps of 125 uV either side of the zero code.
    for (const Case& c : {Case{0.05, 1648}, Case{-0.05, 2448}, Case{0.0, 2048}}) {
        SCOPED_TRACE(c.volts);
        ASSERT_EQ(velmora_stimulus_set_hold(h, c.volts, 0), VELMORA_ERR_OK);
        EXPECT_EQ(nextAmpWrites(1).back(), (AmpWrite{32, c.code}));
    }
    EXPECT_EQ(velmora_stimulus_set_hold(h, 0.01, 1), VELMORA_ERR_INVALID_STIMULUS);
}

// Zap: amplitude code from the top of the range, duration in 25 us steps; values that would
// wrap the 16-bit duration or are not numbers are refused before anything is sent.
TEST_F(SettingsTest, Zap) {
    const int h = open("kovo", 10);
    ASSERT_GE(h, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double duration;
        double amplitude;
        VELMORA_ERRNUM code;
        int valueCode;
        int durationCode;
    };
    const Case cases[] = {
        {0.001, 1.0, VELMORA_ERR_OK, 0, 40},
        {0.001, 0.0, VELMORA_ERR_OK, 2048, 40},
        {65535 * 25e-6, -0.99951171875, VELMORA_ERR_OK, 4095, 65535},
        {0.001, 1.1, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, 0},
        {0.001, nan, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, 0},
        {2.0, 0.5, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, 0},
        {-50e-6, 0.5, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, 0},
        {0.0, 0.5, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, 0},
        {nan, 0.5, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, 0},
    };
    int channel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        SCOPED_TRACE(c.amplitude);
        ASSERT_EQ(velmora_stimulus_zap(h, c.duration, c.amplitude, &channel, 1), c.code);
        if (c.code != VELMORA_ERR_OK) {
            continue;
        }
        const std::vector<AmpWrite> w = nextAmpWrites(2);
        ASSERT_EQ(w.size(), 2U);
        EXPECT_EQ(w[0], (AmpWrite{5, c.valueCode}));
        EXPECT_EQ(w[1], (AmpWrite{6, c.durationCode}));
    }
    int enabled = -1;
    ASSERT_EQ(usbsim_kovo_register_get("kovo", USBSIM_SPACE_REGISTER, 0, 31, &enabled), USBSIM_OK);
    EXPECT_EQ(enabled, 255) << "zap_en of the listed channel (range 0-1 on codes 0-255)";
    int bad = 3;
    EXPECT_EQ(velmora_stimulus_zap(h, 0.001, 0.5, &bad, 1), VELMORA_ERR_INVALID_CHANNEL);
}

} // namespace
} // namespace kovo_device_test

// ---- A full command ring ------------------------------------------------------------------

namespace kovo_device_test {
namespace {

// Settings that meet a full command ring: the link is stopped (ParserPause with a stimulus word
// waiting) and the ring filled, so that no command packet fits until the pause ends.
class FullCommandRingTest : public SettingsTest {
protected:
    // Stops the link's transport and fills the ring; the pause is released by the test.
    void stopAndFill(int h, ParserPause& pause) {
        (void)pause;
        ASSERT_TRUE(queueStimulusEndWord(h));
        ASSERT_TRUE(fillCommandRing(h));
    }

    // Waits until the device has taken the ring's backlog: the transport holds back only the
    // last NOPs of the filling when fewer than 6 bytes are left (a command packet takes them
    // along), and a read has begun since, which follows the write of what it took.
    bool backlogTaken(int h) const {
        if (!waitUntil([h] { return linkHolds(h) < 6; }, kHangMs)) {
            return false;
        }
        const long long reads = usbsim_reads_begun(name_);
        return waitUntil([&] { return usbsim_reads_begun(name_) > reads; }, kHangMs);
    }

    // The Bessel register pair of channel 0 as the device holds it (addresses 1 and 3).
    std::vector<int> besselRegisters() const {
        std::vector<int> out;
        for (const int address : {1, 3}) {
            int v = -1;
            (void)usbsim_kovo_register_get(name_, USBSIM_SPACE_I2C, 0, address, &v);
            out.push_back(v);
        }
        return out;
    }
};

// Settings made faster than the device takes them wait for room and are all kept: the last
// of them is what the getters read and, once the device has taken the ring's backlog, what it
// holds.
TEST_F(FullCommandRingTest, SettingsWaitForRoomAndAreAllKept) {
    const int h = open("kovo", 10);
    ASSERT_GE(h, 0);
    const std::vector<int> bessels = {10, 200, 77, 140};
    const std::vector<int> gains = {3, 1, 5, 2};
    std::vector<VELMORA_ERRNUM> codes;
    std::atomic<bool> done{false};
    {
        ParserPause pause;
        stopAndFill(h, pause);
        std::thread setter([&] {
            for (std::size_t i = 0; i < bessels.size(); ++i) {
                codes.push_back(velmora_chan_set_bessel(h, 0, bessels[i]));
                codes.push_back(velmora_chan_set_gain(h, 0, gains[i]));
            }
            done = true;
        });
        // The first setting meets the full ring; it waits (or, refused, returns at once).
        EXPECT_TRUE(waitUntil([&] { return commandRoomWaiters(h) > 0 || done; }, kHangMs));
        pause.release();
        setter.join();
    }
    EXPECT_EQ(codes, std::vector<VELMORA_ERRNUM>(8, VELMORA_ERR_OK));
    int bessel = -1;
    int gain = -1;
    EXPECT_EQ(velmora_chan_get_bessel(h, 0, &bessel), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_chan_get_gain(h, 0, &gain), VELMORA_ERR_OK);
    EXPECT_EQ(bessel, bessels.back());
    EXPECT_EQ(gain, gains.back());
    // The device receives the settings after the 4 MiB of NOPs ahead of them.
    const std::vector<int> before = besselRegisters();
    ASSERT_TRUE(backlogTaken(h));
    EXPECT_NE(besselRegisters(), before);
}

// A device that takes no command for the whole wait: the setting is refused with
// VELMORA_ERR_DEVICE_CONTENTION and changes nothing, neither the getter's value nor, once the
// link moves again, the device's registers.
TEST_F(FullCommandRingTest, ASettingTheDeviceNeverTakesIsRefusedAndChangesNothing) {
    const int h = open("kovo", 10);
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_chan_set_bessel(h, 0, 40), VELMORA_ERR_OK);
    ASSERT_TRUE(settle(h, name_));
    const std::vector<int> held = besselRegisters();
    ASSERT_TRUE(setCommandRoomWait(h, 200));
    {
        ParserPause pause;
        stopAndFill(h, pause);
        EXPECT_EQ(velmora_chan_set_bessel(h, 0, 220), VELMORA_ERR_DEVICE_CONTENTION);
        int bessel = -1;
        EXPECT_EQ(velmora_chan_get_bessel(h, 0, &bessel), VELMORA_ERR_OK);
        EXPECT_EQ(bessel, 40);
    }
    ASSERT_TRUE(backlogTaken(h));
    EXPECT_EQ(besselRegisters(), held);
}

} // namespace
} // namespace kovo_device_test
