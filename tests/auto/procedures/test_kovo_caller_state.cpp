// What the procedures leave of the caller's on the simulated Kovo, through the C interface:
// samples an earlier run left unread, and their overflow, neither make a procedure fail nor
// change under it; an offset nulling refused for its step touches nothing, and one that fails
// part-way, in its refining compensation rounds too, leaves every setting as it was, on the host
// and on the device. The device's clock moves by the test's hand (KovoClock, or the watcher
// that injects the fault), so the host never falls behind it.
#include "kovo_clock.h"
#include "kovo_fixture.h"

#include "api/orvane3000api.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr const char* kName = "kovo";
// The product of the examples: a Kovo of the second family.
constexpr int kProduct = 3;

class KovoCallerState : public KovoTest {
protected:
    void TearDown() override {
        clock_.stop();
        (void)usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0);
        KovoTest::TearDown();
    }

    // A Kovo with a patched cell on the head input; stimulus 0 carries a stimulus of the
    // caller's own.
    int openWithCell() {
        const int h = openKovo(kName, kProduct);
        EXPECT_GE(h, 0);
        const usbsim_kovo_cell cell{10e6, 30e-12, 100e6, 5e-12, 0.01, 1e-12};
        EXPECT_EQ(usbsim_kovo_set_cell(kName, &cell), USBSIM_OK);
        EXPECT_EQ(velmora_chan_set_source(h, 0, 1), VELMORA_ERR_OK); // "Head (Vclamp)"
        const velmora_stimulus_segment own[] = {levelFor(0.0, 0.05), levelFor(0.01, 0.05)};
        EXPECT_EQ(velmora_stimulus_set(h, own, 2, 1, 1, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_stimulus_set_hold(h, 0.0, 0), VELMORA_ERR_OK);
        return h;
    }

    KovoClock clock_{kName};
};

// ---- Samples the caller left unread -------------------------------------------------------------

struct UnreadCase {
    const char* name;
    unsigned limit; // the queue limit; the caller's run takes 4,000 samples
    bool overflows;
};

class KovoUnreadSamples : public KovoCallerState,
                          public ::testing::WithParamInterface<UnreadCase> {};

// The caller's finite run of 0.1 s (4,000 samples) is not read. Each procedure then succeeds,
// and the reads give what the queue held before them, sample for sample, and then the end of
// the run or, where the queue overflowed, VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW.
TEST_P(KovoUnreadSamples, NeitherStopAProcedureNorChangeUnderIt) {
    const UnreadCase& u = GetParam();
    const int h = openWithCell();
    ASSERT_GE(h, 0);
    OrvanecAPI::Hardware* device = velmora::amp(h);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, u.limit), VELMORA_ERR_OK);

    clock_.start(h);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil(
        [&] {
            unsigned available = 0;
            return !device->isAcquiring() ||
                   (velmora_acquire_samples_available(h, 0, &available) == VELMORA_ERR_OK &&
                    (available > u.limit || available >= 4000));
        },
        20000));
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    std::vector<short> unread;
    {
        OrvanecAPI::AcquisitionChannel* channel = device->getQueue(0);
        const vmu::LockGuard lock(channel->lock);
        unread.assign(channel->queue.begin(), channel->queue.end());
    }
    ASSERT_FALSE(unread.empty());
    ASSERT_EQ(unread.size() > u.limit, u.overflows);

    EXPECT_EQ(velmora_auto_artifact_update(h, 0.0, 0.005, 0.01, 0.005, 2, 0), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_auto_comp(h, 0.0, 0.01, 0.005, 0.01, true, false, true, false, false, false,
                                false, false, 0.0, 1, 0),
              VELMORA_ERR_OK);
    EXPECT_EQ(velmora_auto_offset(h, 0.0, 0), VELMORA_ERR_OK);

    std::vector<short> got;
    std::vector<short> chunk(4096);
    VELMORA_ERRNUM end = VELMORA_ERR_OK;
    for (int reads = 0; reads < 1000; ++reads) {
        unsigned n = 0;
        unsigned long long first = 0;
        bool last = false;
        end = velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()), chunk.data(), &n, &first,
                                     &last);
        if (end != VELMORA_ERR_OK || (n == 0 && last)) {
            break;
        }
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(got, unread);
    EXPECT_EQ(end, u.overflows ? VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW : VELMORA_ERR_OK);
}

const UnreadCase kUnreadCases[] = {
    {"overflowed", 1000, true},
    {"within_the_limit", 8000, false},
};

INSTANTIATE_TEST_SUITE_P(Kovo, KovoUnreadSamples, ::testing::ValuesIn(kUnreadCases),
                         [](const auto& c) { return std::string(c.param.name); });

// ---- A failed offset nulling ------------------------------------------------------------------

struct NullingFailure {
    const char* name;
    double jpDelta;
    int failAtSweep; // the acquisition at whose start the device reports an overflow (0: none)
    VELMORA_ERRNUM code;
};

class KovoFailedNulling : public KovoCallerState,
                          public ::testing::WithParamInterface<NullingFailure> {
protected:
    struct Settings {
        std::vector<double> values;
        std::vector<int> switches;
        std::vector<velmora_stimulus_segment> segments;
        bool operator==(const Settings& o) const {
            if (values != o.values || switches != o.switches ||
                segments.size() != o.segments.size()) {
                return false;
            }
            for (std::size_t i = 0; i < segments.size(); ++i) {
                if (segments[i].value != o.segments[i].value ||
                    segments[i].duration != o.segments[i].duration) {
                    return false;
                }
            }
            return true;
        }
    };
    static Settings hostSettings(int h) {
        Settings s;
        for (const VELMORA_REGISTER r : {VELMORA_REG_JP, VELMORA_REG_JP_FINE, VELMORA_REG_CFAST,
                                         VELMORA_REG_CSLOW_A, VELMORA_REG_LEAK}) {
            double v = 0.0;
            EXPECT_EQ(velmora_chan_get(h, r, 0, &v), VELMORA_ERR_OK) << r;
            s.values.push_back(v);
        }
        for (const VELMORA_REGISTER r : {VELMORA_REG_JP, VELMORA_REG_LEAK}) {
            bool on = false;
            s.switches.push_back(velmora_chan_get_enable(h, r, 0, &on) == VELMORA_ERR_OK ? on : -1);
        }
        s.segments.resize(16);
        int count = 0;
        int deltas = 0;
        int repeats = 0;
        EXPECT_EQ(velmora_stimulus_get(h, s.segments.data(), 16, &count, &deltas, &repeats, 0),
                  VELMORA_ERR_OK);
        s.segments.resize(static_cast<std::size_t>(std::max(count, 0)));
        return s;
    }
};

// JP at 6 mV and switched off, as the caller left it. The nulling's sweeps are the device's
// acquisitions 1 and 2, its compensation rounds' 3, 4 and 5. A step the JP registers do not
// reach, or that the command cannot play (260 mV: JP and JP Fine reach it, the DAC's 256 mV do
// not), is refused before anything reaches the device; an overflow the device reports at any
// sweep leaves every setting as it was, on the host and on the device.
TEST_P(KovoFailedNulling, LeavesEverySettingAsItWas) {
    const NullingFailure& f = GetParam();
    const int h = openWithCell();
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_chan_set(h, VELMORA_REG_JP, 0, 6.0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_hold(h, 0.005, 0), VELMORA_ERR_OK);
    ASSERT_TRUE(settle(h, kName));
    const Settings host = hostSettings(h);
    ASSERT_EQ(host.switches[0], 0) << "JP starts switched off";
    const std::vector<int> device = offsetAndCompensationRegisters(kName);
    const int packetsBefore = usbsim_kovo_packet_count(kName);

    // The watcher moves the clock a millisecond at a time while the host keeps up, counts the
    // acquisition starts the device receives (Start/Stop Sync, amplifier register 4, bit 0),
    // and reports the overflow once the chosen one converts.
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    std::atomic<bool> done{false};
    std::atomic<bool> injected{false};
    std::thread watcher([&] {
        int seen = packetsBefore;
        int starts = 0;
        while (!done.load()) {
            const std::vector<usbsim_kovo_packet> logged = packets(kName, seen);
            seen += static_cast<int>(logged.size());
            for (const usbsim_kovo_packet& p : logged) {
                starts += p.type == 0x82 && p.length == 4 && p.payload[0] == 4 &&
                          p.payload[1] == 0 && (p.payload[2] & 1) != 0;
            }
            if (f.failAtSweep > 0 && !injected.load() && starts >= f.failAtSweep &&
                usbsim_kovo_acquisition_state(kName) == 2) {
                const unsigned char overflow[] = {0x01, 0x02, 0x01, 0x00};
                injected = usbsim_queue_in(kName, overflow, 4) == USBSIM_OK;
            }
            // The clock moves only while the library has consumed what the device sent.
            if (usbsim_in_pending(kName) + linkUnparsed(h) <= KovoClock::kUnconsumedBytesMax) {
                usbsim_clock_advance_ns(1000000);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const VELMORA_ERRNUM rc = velmora_auto_offset(h, f.jpDelta, 0);
    done = true;
    watcher.join();
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
    EXPECT_EQ(rc, f.code);
    EXPECT_EQ(injected.load(), f.failAtSweep > 0);

    EXPECT_TRUE(hostSettings(h) == host);
    EXPECT_TRUE(settle(h, kName));
    if (f.failAtSweep == 0) {
        EXPECT_EQ(usbsim_kovo_packet_count(kName), packetsBefore) << "sent to the device";
    }
    EXPECT_EQ(offsetAndCompensationRegisters(kName), device);
}

const NullingFailure kNullingFailures[] = {
    {"step_1000_mV", 1000.0, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    {"step_1e300_mV", 1e300, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    {"step_minus_300_mV", -300.0, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    {"step_260_mV_beyond_the_command", 260.0, 0, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    {"first_sweep", 0.0, 1, VELMORA_ERR_HW_BUFFER_OVERFLOW},
    {"first_compensation_round", 0.0, 3, VELMORA_ERR_HW_BUFFER_OVERFLOW},
    {"last_compensation_round", 0.0, 5, VELMORA_ERR_HW_BUFFER_OVERFLOW},
};

INSTANTIATE_TEST_SUITE_P(Kovo, KovoFailedNulling, ::testing::ValuesIn(kNullingFailures),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace kovo_device_test
