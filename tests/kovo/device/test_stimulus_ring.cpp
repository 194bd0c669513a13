// The Kovo's stimulus words on their way to the device, through the C interface on the
// simulated device: a stop of a stored stimulus longer than the device's buffer, stimuli that
// the host's stimulus ring cannot take, a run whose channel overflows, and the list arguments
// of the stimulus exports, and a stop that meets the link lost on its way.
#include "api/orvane3000api.h"
#include "hardware_kovo/hardware_kovo.h"
#include "hardware_kovo/kovo_usb.h"

// The simulator's control interface, without its own copy of the libusb structures: the
// transport's header has brought in the system's <usb.h>, whose layout that copy mirrors.
#define VELMORA_SIM_USB_ENTRIES_H
#define USBSIM_EXPORT
#include "kovo_fixture.h"
#include "support/eventually.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr double kTick = 25e-6;
constexpr double kLsb = 0.000125;

// DAC code of a level on the Kovo's inverting stimulus DAC (user configuration 0).
// The DAC code of a level: the nearest step, the code counting down as the level rises.
int levelCode(double volts) { return 2048 - static_cast<int>(std::lround(volts / kLsb)); }

velmora_stimulus_segment step(double volts, int ticks) { return levelFor(volts, ticks * kTick); }

std::vector<usbsim_kovo_level_run> playedLevels(const char* name) {
    const long long count = usbsim_kovo_played_levels(name, nullptr, 0);
    std::vector<usbsim_kovo_level_run> runs(static_cast<std::size_t>(std::max(count, 0LL)));
    usbsim_kovo_played_levels(name, runs.data(), static_cast<int>(runs.size()));
    return runs;
}

using velmora_test::eventually;

// Stream values (four per record) of `records` records of that level.
std::vector<short> streamOf(int records, int level) {
    std::vector<short> values(static_cast<std::size_t>(records) * 4, 0);
    for (std::size_t at = 1; at < values.size(); at += 4) {
        values[at] = static_cast<short>(level);
    }
    return values;
}

// A stored stimulus of 64 levels of 100 ticks, repeated 127 times: about 40,600 words, five
// times the device's 8192-word buffer and 20 s of playing. While it plays, the device's buffer
// is full and the rest waits in the host's ring for the room the player gives back. Stopped,
// then followed by another stimulus: the stop reaches the device at once, the device drops what
// it held, and the next start plays the new level and nothing more of the old program. Both
// ways of following it: a stop, a new stimulus and a new acquisition; a new stimulus started
// into the running acquisition.
TEST_F(KovoTest, ALongStoredStimulusStopsAndTheNextOnePlays) {
    struct Case {
        const char* what;
        bool intoTheRunningAcquisition;
    };
    const Case cases[] = {{"stop, load, start", false}, {"load, start the stimulus", true}};
    std::vector<velmora_stimulus_segment> longProgram;
    for (int i = 0; i < 64; ++i) {
        longProgram.push_back(step(0.01 * (i % 5), 100));
    }
    const velmora_stimulus_segment next[] = {step(-0.08, 400)};
    const int nextCode = levelCode(-0.08);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usbsim_detach_all();
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
        const int h = openKovo("kovo", 10);
        ASSERT_GE(h, 0);
        ASSERT_EQ(velmora_stimulus_set(h, longProgram.data(), 64, 1, 127, 0), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_acquire_start(h, 1, true, true, false, false), VELMORA_ERR_OK);
        // Well into the program: the device's buffer is full, the host holds the rest.
        ASSERT_TRUE(
            eventually([] { return usbsim_kovo_played_levels("kovo", nullptr, 0) >= 100; }));
        EXPECT_LT(usbsim_kovo_stimulus_words("kovo"), 40000) << "the host still holds the rest";

        if (c.intoTheRunningAcquisition) {
            ASSERT_EQ(velmora_stimulus_set(h, next, 1, 1, 1, 0), VELMORA_ERR_OK);
            ASSERT_EQ(velmora_acquire_start_stimulus(h, 0, true, false, 1), VELMORA_ERR_OK);
        } else {
            ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
            // The stop reached the device: nothing plays and nothing of the program is left.
            EXPECT_TRUE(eventually([] {
                return usbsim_kovo_stimulus_playing("kovo") == 0 &&
                       usbsim_kovo_stimulus_buffered("kovo") == 0;
            }));
            ASSERT_EQ(velmora_stimulus_set(h, next, 1, 1, 1, 0), VELMORA_ERR_OK);
            ASSERT_EQ(velmora_acquire_start(h, 1, true, true, false, false), VELMORA_ERR_OK);
        }
        // The new level plays, whole, as the last level, and the player ends with it.
        EXPECT_TRUE(eventually([&] {
            const std::vector<usbsim_kovo_level_run> runs = playedLevels("kovo");
            return !runs.empty() && runs.back().level == nextCode && runs.back().ticks == 400 &&
                   usbsim_kovo_stimulus_playing("kovo") == 0;
        })) << "the device went on with the stopped program";
        const std::vector<usbsim_kovo_level_run> runs = playedLevels("kovo");
        EXPECT_EQ(
            std::count_if(runs.begin(), runs.end(),
                          [&](const usbsim_kovo_level_run& r) { return r.level == nextCode; }),
            1);
        EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo"), 0) << "stimulus credits never exceeded";
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        close(h);
    }
}

// A caller-fed stream runs ahead of a device that does not play it yet: the device takes its
// 8192 words, the host's 16 MiB ring the rest. A block the ring cannot take is refused with 770,
// whole: the ring keeps what it had, and a block that fits goes in after it.
TEST_F(KovoTest, AFullStimulusRingRefusesAStreamBlock) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const std::vector<short> head = streamOf(1000, 100);
    ASSERT_EQ(velmora_stimulus_stream_initialize(h, head.data(), static_cast<int>(head.size())),
              VELMORA_ERR_OK);
    const std::vector<short> big = streamOf(2000000, 200); // 12,000,000 bytes of records
    ASSERT_EQ(velmora_stimulus_stream_write(h, big.data(), static_cast<int>(big.size())),
              VELMORA_ERR_OK);
    const std::vector<short> more = streamOf(1000000, 300); // 6,000,000 bytes: too many now
    EXPECT_EQ(velmora_stimulus_stream_write(h, more.data(), static_cast<int>(more.size())),
              VELMORA_ERR_SW_BUFFER_OVERFLOW);
    const std::vector<short> small = streamOf(100000, 400); // 600,000 bytes: room for these
    EXPECT_EQ(velmora_stimulus_stream_write(h, small.data(), static_cast<int>(small.size())),
              VELMORA_ERR_OK);
    // What the device took: its whole buffer, within its credit.
    EXPECT_TRUE(eventually([] { return usbsim_kovo_stimulus_buffered("kovo") == 8192; }));
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo"), 0);
}

// A stored program that the ring cannot take behind what it still holds is refused with 770 at
// the start, not dropped: the device would play something else. A stop frees the ring; then the
// same start sends and plays it.
TEST_F(KovoTest, AStoredProgramTheRingCannotTakeIsRefused) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    // 64 one-tick levels, 120 delta iterations, 127 repetitions: 5,852,162 bytes.
    std::vector<velmora_stimulus_segment> program;
    for (int i = 0; i < 64; ++i) {
        program.push_back(step(0.02 + 0.0005 * i, 1));
    }
    ASSERT_EQ(velmora_stimulus_set(h, program.data(), 64, 120, 127, 0), VELMORA_ERR_OK);
    // Stream records written without a stream started wait in the ring: 12,000,000 bytes, of
    // which the device, not playing, takes 16,384.
    const std::vector<short> waiting = streamOf(2000000, 200);
    ASSERT_EQ(velmora_stimulus_stream_write(h, waiting.data(), static_cast<int>(waiting.size())),
              VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_start(h, 1, true, true, false, false),
              VELMORA_ERR_SW_BUFFER_OVERFLOW);

    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([] { return usbsim_kovo_played_levels("kovo", nullptr, 0) >= 64; }));
    const std::vector<usbsim_kovo_level_run> runs = playedLevels("kovo");
    EXPECT_EQ(runs.front().level, levelCode(0.02));
    EXPECT_EQ(runs[63].level, levelCode(0.02 + 0.0005 * 63));
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// A finite run whose channel overflows because nobody reads it: the channel stores no more, but
// it still follows the device's stimulus word by word, so the run ends where the stimulus ends
// and the stimulus is given back (the channel may then be switched off without contention).
TEST_F(KovoTest, AnOverflowedChannelStillFollowsTheStimulusToItsEnd) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment stimulus[] = {step(0.01, 4000)};
    ASSERT_EQ(velmora_stimulus_set(h, stimulus, 1, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_set_stimulus(h, 0, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, 1000), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    // The device has converted well past the stimulus.
    ASSERT_TRUE(eventually([] { return usbsim_kovo_samples_converted("kovo") >= 4002 + 400; }));
    // The samples stored before the overflow are there to read.
    std::vector<short> buffer(5000);
    unsigned actual = 0;
    unsigned long long first = 0;
    bool last = false;
    EXPECT_EQ(velmora_acquire_read_i(h, 0, 5000, buffer.data(), &actual, &first, &last),
              VELMORA_ERR_OK);
    EXPECT_EQ(first, 0U);
    EXPECT_GE(actual, 1000U);
    EXPECT_LE(actual, 1001U);
    // Once the channel has taken the words up to the stimulus's end, the stimulus is free.
    EXPECT_TRUE(eventually([&] {
        return velmora_acquire_enable_channel(h, 0, false) == VELMORA_ERR_OK;
    })) << "the stimulus stayed claimed after the device had played it";
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// The list arguments of the stimulus exports: a start list of 0 or fewer entries checks no
// index and starts the empty set (start mask 0 on the device); a zap refuses a null list with
// entries and a negative count, before anything reaches the device.
TEST_F(KovoTest, StimulusListArguments) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    int list[1] = {7}; // not a stimulus of this device, and never read
    for (const int count : {-1, 0}) {
        SCOPED_TRACE(count);
        const int from = usbsim_kovo_packet_count("kovo");
        EXPECT_EQ(velmora_acquire_start_stimuli(h, list, count, true, false, 1), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_start_stimuli(h, nullptr, count, true, false, 1), VELMORA_ERR_OK);
        EXPECT_TRUE(waitForPackets("kovo", from + 2));
        EXPECT_EQ(ampWrites("kovo", from), (std::vector<AmpWrite>{{2, 0}, {2, 0}}));
    }

    struct ZapCase {
        const char* what;
        int* channels;
        int count;
        VELMORA_ERRNUM expected;
    };
    int channel0[1] = {0};
    const ZapCase zaps[] = {
        {"a null list with an entry", nullptr, 1, VELMORA_ERR_ARGUMENT_POINTER_NULL},
        {"a negative count", channel0, -1, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"a negative count and a null list", nullptr, -1, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    };
    for (const ZapCase& z : zaps) {
        SCOPED_TRACE(z.what);
        EXPECT_EQ(velmora_stimulus_zap(h, 0.001, 0.1, z.channels, z.count), z.expected);
    }
    // A zap that is refused writes neither the zap value nor the zap duration.
    EXPECT_EQ(velmora_stimulus_zap(h, 0.001, 0.1, channel0, 1), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([] { return ampRegister("kovo", 6) == 40; }));
    std::vector<AmpWrite> zapWrites;
    for (const AmpWrite& w : ampWrites("kovo")) {
        if (w.address == 5 || w.address == 6) {
            zapWrites.push_back(w);
        }
    }
    EXPECT_EQ(zapWrites.size(), 2U) << "only the zap that was accepted reached the device";
}

// Whether thread `tid` of this process waits in the kernel for a lock (a futex wait).
bool waitsForALock(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

// The link is lost after a stop has looked at it and while the stop waits for the stimulus
// ring's lock: the stop reports the device's code, as it does when the link was gone before it
// began, and not the transport's own refusal as an unknown failure.
TEST_F(KovoTest, AStopThatMeetsTheLinkLostOnItsWayReportsTheDevicesCode) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    auto* kovo = dynamic_cast<OrvanecAPI::HardwareKovo*>(velmora::amp(h));
    ASSERT_NE(kovo, nullptr);
    OrvanecAPI::KovoUsb& usb = *kovo->usb;

    std::atomic<pid_t> stopThread{0};
    std::atomic<int> rc{VELMORA_ERR_OK};
    usb.stimulusMutex.lock();
    std::thread stop([&] {
        stopThread = static_cast<pid_t>(::syscall(SYS_gettid));
        rc = velmora_acquire_stop_stimulus(h, 0, true);
    });
    // The stop waits for the ring (nothing else it does before waits for a lock here).
    const bool waiting =
        eventually([&] { return stopThread != 0 && waitsForALock(stopThread.load()); });
    const bool unplugged = usbsim_unplug("kovo") == USBSIM_OK;
    const bool lost = eventually([&] { return !kovo->linkAlive(); });
    usb.stimulusMutex.unlock();
    stop.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(unplugged);
    ASSERT_TRUE(lost);
    EXPECT_EQ(rc.load(), VELMORA_ERR_DEVICE_INIT_FAILED);
}

} // namespace
} // namespace kovo_device_test
