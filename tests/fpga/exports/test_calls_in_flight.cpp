// Calls that meet a close or a rebuild of their device, through the C interface on simulated
// FPGA modules with the library's threads. A close lets the calls in flight end and refuses
// the ones that begin after it with VELMORA_ERR_BAD_HANDLE; the device goes only once no call
// uses it, and a read waiting for samples returns. A user-configuration switch or a calibration
// of every configuration waits for the calls in flight on the device, and is refused with
// VELMORA_ERR_DEVICE_CONTENTION, changing nothing, while a procedure runs on it. Gates hold a
// call where the other call must meet it, so that every run meets the same interleaving.
#include "fpga_acquisition_support.h"
#include "start_gate.h"

#include "api/orvane3000api.h"
#include "device/device_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fpga_acquisition_test;

// Holds the first gain setting made after arm() at its start, before the device's own body runs,
// until the test opens the gate.
class GainGate {
public:
    void arm() {
        const std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    void atSetGain() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_ || held_) {
            return;
        }
        held_ = true;
        condition_.notify_all();
        // Only a hang reaches the bound.
        condition_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; });
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, std::chrono::minutes(2), [this] { return held_; });
    }
    void open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool armed_ = false;
    bool held_ = false;
    bool open_ = false;
};

// A module whose gain settings pass the gate first. Its calibrations measure nothing, so that a
// calibration of every user configuration is only the switches between them.
class HeldGain : public HardwareOpalKelly {
public:
    HeldGain(const std::string& serial, int h, GainGate& gate)
        : HardwareOpalKelly(serial, h, false), gate_(gate) {}
    void setGain(int channel, int gain, bool writeRegisters) override {
        gate_.atSetGain();
        HardwareOpalKelly::setGain(channel, gain, writeRegisters);
    }
    void autoCalibrate(bool, int) override {}
    void autoScale(bool, int) override {}

private:
    GainGate& gate_;
};

constexpr const char* kOrvane = "SIMORVANE1";
constexpr const char* kSkiv = "SIMSKIV003"; // two user configurations

template <class T>
bool returned(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The result of a call that must return; one that does not within a minute is a hang.
template <class T>
T resultOf(std::future<T>& f) {
    if (f.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "a call did not return";
        std::abort();
    }
    return f.get();
}

class CallsInFlight : public SimFixture {
protected:
    // The clock moves whenever any module's read waits, so a module whose host thread falls
    // behind meanwhile (a sanitizer build, a busy machine) would see its FIFO overflow and its
    // run end before its callbacks ran. These tests are about calls and callbacks: the FIFOs
    // hold whatever the clock makes.
    void SetUp() override {
        SimFixture::SetUp();
        for (const char* serial : {"SIMORVANE1", "SIMORVPLUS", "SIMSKIV003", "SIMDELV128",
                                   "SIMNIMBRA2", "SIMCASTRA2", "SIMKELV128", "SIMLORIME1"}) {
            (void)SIM(fpsim_set_fifo_capacity)(serial, 1LL << 40);
        }
    }

    // The device was closed by the test: nothing is left for the fixture to close.
    void forget() {
        d.h = -1;
        d.device = nullptr;
    }

    OpenDevice d;
};

// ---- Closing ------------------------------------------------------------------------------------

// A gain setting stands at its start while another thread closes the device; a third thread sets
// the gain in a loop until the close has returned. The close waits for the setting in flight,
// which completes on the device; every later call is refused as on a closed handle. Three
// openings, one after the other, each into the slot the last one left.
TEST_F(CallsInFlight, ACloseWaitsForTheCallsOnItsDevice) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("opening " + std::to_string(round));
        GainGate roundGate;
        ASSERT_TRUE(d.open(
            kOrvane, [&](const std::string& s, int h) { return new HeldGain(s, h, roundGate); }));
        const int h = d.h;
        roundGate.arm();
        auto held = std::async(std::launch::async, [h] { return velmora_chan_set_gain(h, 0, 1); });
        ASSERT_TRUE(roundGate.waitHeld());

        std::atomic<bool> closed{false};
        std::vector<VELMORA_ERRNUM> answers;
        std::thread looping([&] {
            int gain = 0;
            while (!closed.load()) {
                answers.push_back(velmora_chan_set_gain(h, 0, gain));
                gain = 1 - gain;
            }
        });
        auto closing = std::async(std::launch::async, [&] {
            const VELMORA_ERRNUM code = velmora_finalize(h);
            closed.store(true);
            return code;
        });
        // The close has begun once the handle refuses new calls.
        ASSERT_TRUE(eventually([&] { return velmora::amp(h) == nullptr || returned(closing); }));
        EXPECT_FALSE(returned(closing)) << "the close returned while a call ran on the device";
        roundGate.open();
        EXPECT_EQ(resultOf(held), VELMORA_ERR_OK);
        EXPECT_EQ(resultOf(closing), VELMORA_ERR_OK);
        looping.join();
        forget();

        for (const VELMORA_ERRNUM code : answers) {
            EXPECT_TRUE(code == VELMORA_ERR_OK || code == VELMORA_ERR_BAD_HANDLE) << code;
        }
        EXPECT_EQ(velmora_chan_set_gain(h, 0, 0), VELMORA_ERR_BAD_HANDLE);
        EXPECT_EQ(SIM(fpsim_is_open)(kOrvane), 0);
    }
}

// Moves the simulator's manual clock by a read block, from a thread of its own that touches no
// device (a close may destroy it meanwhile), whenever moving is on and every module of `serials`
// that streams has a read waiting for it: each has taken what the last move gave it, so that a
// module whose threads a loaded machine holds back is not overrun while another one reads (its
// FIFO would overflow and its run end before a callback). A module that streams while nothing
// reads it (a run that ended on the host's side) holds the clock for at most kLongestHold.
class Clock {
public:
    Clock(double samplePeriod, std::vector<std::string> serials)
        : period_(samplePeriod), serials_(std::move(serials)) {
        SIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
        SIM(fpsim_set_pipe_timeout_ms)(120000);
        thread_ = std::thread([this] {
            const double rows =
                static_cast<double>(OrvanecAPI::AcquireThread_OpalKelly::kReadBlockRows);
            auto lastMove = std::chrono::steady_clock::now();
            while (!quit_.load()) {
                const int waiting = SIM(fpsim_waiting_reads)();
                if (moving_.load() && waiting > 0 &&
                    (waiting >= streaming() ||
                     std::chrono::steady_clock::now() - lastMove > kLongestHold)) {
                    SIM(fpsim_clock_advance_ns)(static_cast<long long>(rows * period_ * 1e9) + 1);
                    lastMove = std::chrono::steady_clock::now();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Clock() {
        quit_.store(true);
        thread_.join();
    }
    void move(bool on) { moving_.store(on); }

private:
    static constexpr std::chrono::milliseconds kLongestHold{250};

    // The modules of serials_ that stream now.
    int streaming() const {
        int count = 0;
        for (const std::string& serial : serials_) {
            const fpsim_acquisition_info info = acquisitionInfo(serial);
            count += info.running != 0 && info.waiting_for_trigger == 0 ? 1 : 0;
        }
        return count;
    }

    double period_;
    std::vector<std::string> serials_;
    std::atomic<bool> moving_{true};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A continuous run whose module then stands still: a read waits for samples. The close stops the
// run (the clock moves again for the stop), the read returns 0, and the device is closed.
TEST_F(CallsInFlight, ACloseEndsAWaitingRead) {
    ASSERT_TRUE(d.open(kOrvane));
    const int h = d.h;
    Clock clock(d.device->hwProps.sample_period_min, {kOrvane});
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    clock.move(false);
    auto reading = std::async(std::launch::async, [h] {
        std::vector<short> samples(1000000);
        unsigned actual = 0;
        unsigned long long first = 0;
        bool last = false;
        return velmora_acquire_read_i(h, 0, 1000000, samples.data(), &actual, &first, &last);
    });
    OrvanecAPI::AcquisitionChannel& channel = d.device->channels[0];
    ASSERT_TRUE(eventually([&] {
        const vmu::LockGuard lock(channel.lock);
        return channel.waitingReaders > 0;
    }));
    clock.move(true);
    EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    forget();
    EXPECT_EQ(resultOf(reading), VELMORA_ERR_OK);
    EXPECT_EQ(SIM(fpsim_is_open)(kOrvane), 0);
}

// ---- Rebuilding a device's tables ---------------------------------------------------------------

struct RebuildCase {
    const char* name;
    std::function<VELMORA_ERRNUM(int h)> call;
    // What the call returns once it has the device.
    VELMORA_ERRNUM expected;
};

// A gain setting stands at its start on a Skiv; a rebuild of the device's tables made meanwhile
// waits for it and returns only after it, and the setting completes on the tables it began with.
TEST_F(CallsInFlight, ARebuildWaitsForTheCallsInFlight) {
    const std::vector<RebuildCase> cases{
        {"user configuration", [](int h) { return velmora_user_config_set(h, 1); }, VELMORA_ERR_OK},
        {"calibration of every configuration", [](int h) { return velmora_calibrate_all(h); },
         VELMORA_ERR_OK},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        GainGate roundGate;
        ASSERT_TRUE(d.open(
            kSkiv, [&](const std::string& s, int h) { return new HeldGain(s, h, roundGate); }));
        ASSERT_EQ(SIM(fpsim_set_data_mode)(kSkiv, FPSIM_DATA_CELL), FPSIM_OK);
        const int h = d.h;
        roundGate.arm();
        auto held = std::async(std::launch::async, [h] { return velmora_chan_set_gain(h, 0, 1); });
        ASSERT_TRUE(roundGate.waitHeld());
        auto rebuild = std::async(std::launch::async, [&] { return c.call(h); });
        ASSERT_TRUE(eventually([&] { return velmora::rebuildWaiting(h) || returned(rebuild); }));
        EXPECT_FALSE(returned(rebuild)) << "the rebuild ran beside a call on the device";
        roundGate.open();
        EXPECT_EQ(resultOf(held), VELMORA_ERR_OK);
        EXPECT_EQ(resultOf(rebuild), c.expected);
        // The device answers on its rebuilt tables.
        EXPECT_EQ(velmora_chan_set_gain(h, 0, 0), VELMORA_ERR_OK);
        d.close();
    }
}

// A gain setting made through a pair stands at its start in member A (a Skiv); a switch of A's
// user configuration through A's own handle waits for it and completes once the setting has.
TEST_F(CallsInFlight, ACallThroughAPairHoldsItsMembers) {
    GainGate memberGate;
    ASSERT_TRUE(
        d.open(kSkiv, [&](const std::string& s, int h) { return new HeldGain(s, h, memberGate); }));
    OpenDevice other;
    ASSERT_TRUE(other.open(kOrvane));
    int hp = -1;
    ASSERT_EQ(velmora_initialize_pair(&hp, d.h, other.h), VELMORA_ERR_OK);
    const int ha = d.h;
    memberGate.arm();
    auto held = std::async(std::launch::async, [hp] { return velmora_chan_set_gain(hp, 0, 1); });
    ASSERT_TRUE(memberGate.waitHeld());
    auto rebuild = std::async(std::launch::async, [ha] { return velmora_user_config_set(ha, 1); });
    ASSERT_TRUE(eventually([&] { return velmora::rebuildWaiting(ha) || returned(rebuild); }));
    EXPECT_FALSE(returned(rebuild)) << "the member's switch ran beside a call through the pair";
    memberGate.open();
    EXPECT_EQ(resultOf(held), VELMORA_ERR_OK);
    EXPECT_EQ(resultOf(rebuild), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_finalize(hp), VELMORA_ERR_OK);
}

// Another device's opening that takes long (an FPGA module's takes seconds): it stands inside the
// device's construction, under the opening lock, until the test lets it go.
class HeldOpening {
public:
    explicit HeldOpening(const char* serial) {
        gate_.arm();
        thread_ = std::thread([this, serial] {
            opened_ = device_.open(serial, [this](const std::string& s, int h) {
                gate_.atSetGain();
                return new HardwareOpalKelly(s, h, false);
            });
        });
    }
    ~HeldOpening() {
        gate_.open();
        thread_.join();
    }
    HeldOpening(const HeldOpening&) = delete;
    HeldOpening& operator=(const HeldOpening&) = delete;

    bool waitHeld() { return gate_.waitHeld(); }
    // Lets the opening go on (also at the end of the opening's life).
    void release() { gate_.open(); }

private:
    GainGate gate_;
    OpenDevice device_;
    bool opened_ = false;
    std::thread thread_;
};

// Whether the call returns while the other opening is still held. The opening stands until the
// test lets it go, so the bound (a minute) is reached only by a call that waits for it, however
// late a thread runs.
template <class T>
bool returnsSoon(std::future<T>& f) {
    return f.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

// While another thread's opening holds the opening lock, a pairing of two open devices, a
// switch of a member's user configuration and a call behind that switch all return; then, with
// the member acquiring, its close is refused with 12 before anything changes: the run goes on
// and the member's calls are answered.
TEST_F(CallsInFlight, APairingAndItsMembersCallsDoNotWaitForAnotherDevicesOpening) {
    ASSERT_TRUE(d.open(kSkiv));
    OpenDevice other;
    ASSERT_TRUE(other.open("SIMDELV128"));
    const int ha = d.h;
    const int hb = other.h;
    HeldOpening opening(kOrvane);
    ASSERT_TRUE(opening.waitHeld());

    auto pairing = std::async(std::launch::async, [&] {
        int hp = -1;
        const VELMORA_ERRNUM code = velmora_initialize_pair(&hp, ha, hb);
        return std::make_pair(code, hp);
    });
    auto switching =
        std::async(std::launch::async, [ha] { return velmora_user_config_set(ha, 1); });
    auto asking = std::async(std::launch::async, [ha] {
        int gain = -1;
        const VELMORA_ERRNUM code = velmora_chan_get_gain(ha, 0, &gain);
        return code;
    });
    // A call that waits for the opening returns once the test ends, before its future goes.
    const std::unique_ptr<HeldOpening, void (*)(HeldOpening*)> releaseAtTheEnd(
        &opening, [](HeldOpening* o) { o->release(); });
    ASSERT_TRUE(returnsSoon(pairing)) << "the pairing waited for another device's opening";
    const auto [pairCode, hp] = pairing.get();
    ASSERT_EQ(pairCode, VELMORA_ERR_OK);
    ASSERT_TRUE(returnsSoon(switching)) << "the member's switch waited for another device";
    EXPECT_EQ(switching.get(), VELMORA_ERR_OK);
    ASSERT_TRUE(returnsSoon(asking)) << "a call on the member waited for another device";
    EXPECT_EQ(asking.get(), VELMORA_ERR_OK);

    ASSERT_EQ(velmora_acquire_start(ha, 1, true, false, true, false), VELMORA_ERR_OK);
    auto closing = std::async(std::launch::async, [ha] { return velmora_finalize(ha); });
    ASSERT_TRUE(returnsSoon(closing)) << "the member's close waited for another device";
    EXPECT_EQ(closing.get(), VELMORA_ERR_DEVICE_CONTENTION);
    int gain = -1;
    EXPECT_EQ(velmora_chan_get_gain(ha, 0, &gain), VELMORA_ERR_OK) << "the member is still open";
    EXPECT_NE(acquisitionInfo(kSkiv).running, 0) << "the refused close stopped the member's run";
    std::vector<short> samples(4096);
    unsigned actual = 0;
    unsigned long long first = 0;
    bool last = false;
    EXPECT_EQ(velmora_acquire_read_i(ha, 0, 4096, samples.data(), &actual, &first, &last),
              VELMORA_ERR_OK);
    EXPECT_EQ(actual, 4096U);
    EXPECT_EQ(velmora_acquire_stop(ha), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_finalize(hp), VELMORA_ERR_OK);
}

// A compensation stands at its first sweep's start; a user-configuration switch meanwhile is
// refused with 12 and changes nothing of the configuration or the description; the compensation
// then completes.
TEST_F(CallsInFlight, ARebuildIsRefusedWhileAProcedureRuns) {
    procedures_test::Gated<HardwareOpalKelly>* gated = nullptr;
    ASSERT_TRUE(d.open(kSkiv, [&](const std::string& s, int h) {
        gated = new procedures_test::Gated<HardwareOpalKelly>(s, h, false);
        return gated;
    }));
    ASSERT_EQ(SIM(fpsim_set_data_mode)(kSkiv, FPSIM_DATA_CELL), FPSIM_OK);
    const int h = d.h;
    velmora_hw_props before{};
    ASSERT_EQ(velmora_get_hw_props(h, &before), VELMORA_ERR_OK);
    auto compensation = std::async(std::launch::async, [h] {
        return velmora_auto_comp(h, 0.0, 0.01, 0.005, 0.01, true, false, true, false, false, false,
                                 false, false, 0.0, 1, 0);
    });
    ASSERT_TRUE(gated->gate.waitHeld());
    EXPECT_EQ(velmora_user_config_set(h, 1), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(velmora_calibrate_all(h), VELMORA_ERR_DEVICE_CONTENTION);
    int current = -1;
    EXPECT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 0);
    gated->gate.open();
    EXPECT_EQ(resultOf(compensation), VELMORA_ERR_OK);
    velmora_hw_props after{};
    ASSERT_EQ(velmora_get_hw_props(h, &after), VELMORA_ERR_OK);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
    EXPECT_EQ(velmora_user_config_get_current(h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 0);
}

// ---- A callback that calls the pair while its stop and a member's switch meet ---------------

std::atomic<int> g_pairHandle{-1};
std::atomic<int> g_switchedMember{-1};
std::atomic<HardwareOpalKelly*> g_switchedDevice{nullptr};
std::atomic<bool> g_callbackEntered{false};
std::atomic<bool> g_callbackWaited{false};
std::atomic<VELMORA_ERRNUM> g_callbackAnswer{VELMORA_ERR_INTERNAL};

// X's acquisition callback, the first time: once the pair's stop has stopped Y (and so holds
// it, waiting for this thread to end) and Y's switch waits for that stop, it asks the pair for
// a gain, as the header allows a callback.
void callsThePairDuringTheStop(int, int, unsigned int) {
    if (g_callbackEntered.exchange(true)) {
        return;
    }
    const bool met = eventually(
        [] {
            return !g_switchedDevice.load()->isAcquiring() &&
                   velmora::rebuildWaiting(g_switchedMember.load());
        },
        std::chrono::seconds(30));
    g_callbackWaited.store(met);
    int gain = -1;
    g_callbackAnswer.store(velmora_chan_get_gain(g_pairHandle.load(), 0, &gain));
}

// A pair of an Orvane (X) and a Skiv (Y) acquires; X's acquisition callback calls the pair; a
// second thread stops the pair, a third switches Y's user configuration. The switch waits for
// the stop's hold on Y, the stop for X's notification thread, which runs the callback: the
// callback's call goes before the switch (it does not wait for a switch that waits for the
// stop), and all three return: the call and the stop with 0, then the switch with 0.
TEST_F(CallsInFlight, ACallbackCallingThePairNeverHangsItsStopAndAMembersSwitch) {
    OpenDevice x;
    ASSERT_TRUE(x.open(kOrvane));
    ASSERT_TRUE(d.open(kSkiv));
    int hp = -1;
    ASSERT_EQ(velmora_initialize_pair(&hp, x.h, d.h), VELMORA_ERR_OK);
    g_pairHandle.store(hp);
    g_switchedMember.store(d.h);
    g_switchedDevice.store(d.device);
    g_callbackEntered.store(false);
    g_callbackWaited.store(false);
    Clock clock(x.device->hwProps.sample_period_min, {kOrvane, kSkiv});
    ASSERT_EQ(velmora_acquire_set_callback(x.h, &callsThePairDuringTheStop, 64), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(hp, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([] { return g_callbackEntered.load(); }));

    auto stop = std::async(std::launch::async, [hp] { return velmora_acquire_stop(hp); });
    ASSERT_TRUE(eventually([&] { return !d.device->isAcquiring(); }));
    const int hy = d.h;
    auto change = std::async(std::launch::async, [hy] { return velmora_user_config_set(hy, 1); });

    EXPECT_EQ(resultOf(stop), VELMORA_ERR_OK);
    EXPECT_EQ(resultOf(change), VELMORA_ERR_OK);
    EXPECT_TRUE(g_callbackWaited.load()) << "the callback never met the switch waiting";
    EXPECT_EQ(g_callbackAnswer.load(), VELMORA_ERR_OK);
    int current = -1;
    EXPECT_EQ(velmora_user_config_get_current(hy, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(velmora_finalize(hp), VELMORA_ERR_OK);
}

// A pair's switch while its member B acquires through its own handle, with no other call in
// flight: refused with 12 before either member changes. A keeps its user configuration and its
// description; once B has stopped, A's own switch goes ahead.
TEST_F(CallsInFlight, APairsSwitchIsRefusedBeforeEitherMemberWhileOneAcquires) {
    OpenDevice b;
    ASSERT_TRUE(d.open(kSkiv));
    ASSERT_TRUE(b.open(kOrvane));
    int hp = -1;
    ASSERT_EQ(velmora_initialize_pair(&hp, d.h, b.h), VELMORA_ERR_OK);
    velmora_hw_props before{};
    ASSERT_EQ(velmora_get_hw_props(d.h, &before), VELMORA_ERR_OK);
    Clock clock(b.device->hwProps.sample_period_min, {kSkiv, kOrvane});
    ASSERT_EQ(velmora_acquire_start(b.h, 1, true, false, true, false), VELMORA_ERR_OK);

    EXPECT_EQ(velmora_user_config_set(hp, 1), VELMORA_ERR_DEVICE_CONTENTION);
    int current = -1;
    EXPECT_EQ(velmora_user_config_get_current(d.h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 0) << "A switched although the pair's switch was refused";
    velmora_hw_props after{};
    ASSERT_EQ(velmora_get_hw_props(d.h, &after), VELMORA_ERR_OK);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);

    EXPECT_EQ(velmora_acquire_stop(b.h), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_user_config_set(d.h, 1), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_user_config_get_current(d.h, &current), VELMORA_ERR_OK);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(velmora_finalize(hp), VELMORA_ERR_OK);
}

// ---- Two devices whose callbacks stop each other ----------------------------------------------

struct CrossStop {
    std::atomic<int> other{-1};
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    std::atomic<VELMORA_ERRNUM> answer{VELMORA_ERR_INTERNAL};
};
CrossStop g_crossA;
CrossStop g_crossB;

// The first callback of each device: once the other device's callback has begun too, stops the
// other device, as the header allows a callback.
void stopTheOther(CrossStop& self, const CrossStop& peer) {
    if (self.entered.exchange(true)) {
        return;
    }
    (void)eventually([&] { return peer.entered.load(); }, std::chrono::seconds(30));
    self.answer.store(velmora_acquire_stop(self.other.load()));
    self.returned.store(true);
}
void aStopsB(int, int, unsigned int) { stopTheOther(g_crossA, g_crossB); }
void bStopsA(int, int, unsigned int) { stopTheOther(g_crossB, g_crossA); }

// A's acquisition callback stops B while B's stops A. Each stop waits for the other device's
// notification thread, which runs the other stop: one of the two is refused with 12 (both, when
// they mark at the same moment), the other stops its device, and both callbacks return. Both
// devices then stop as usual.
TEST_F(CallsInFlight, TwoDevicesWhoseCallbacksStopEachOtherBothReturn) {
    OpenDevice b;
    ASSERT_TRUE(d.open(kOrvane));
    ASSERT_TRUE(b.open(kSkiv));
    for (CrossStop* c : {&g_crossA, &g_crossB}) {
        c->entered.store(false);
        c->returned.store(false);
        c->answer.store(VELMORA_ERR_INTERNAL);
    }
    g_crossA.other.store(b.h);
    g_crossB.other.store(d.h);
    Clock clock(d.device->hwProps.sample_period_min, {kOrvane, kSkiv});
    ASSERT_EQ(velmora_acquire_set_callback(d.h, &aStopsB, 64), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_set_callback(b.h, &bStopsA, 64), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(d.h, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(b.h, 1, true, false, true, false), VELMORA_ERR_OK);

    if (!eventually([] { return g_crossA.returned.load() && g_crossB.returned.load(); },
                    std::chrono::seconds(60))) {
        ADD_FAILURE() << "the two stops wait for each other";
        std::abort();
    }
    const VELMORA_ERRNUM a = g_crossA.answer.load();
    const VELMORA_ERRNUM bAnswer = g_crossB.answer.load();
    EXPECT_TRUE(a == VELMORA_ERR_DEVICE_CONTENTION || bAnswer == VELMORA_ERR_DEVICE_CONTENTION)
        << a << " " << bAnswer;
    for (const VELMORA_ERRNUM code : {a, bAnswer}) {
        EXPECT_TRUE(code == VELMORA_ERR_OK || code == VELMORA_ERR_DEVICE_CONTENTION) << code;
    }
    EXPECT_EQ(velmora_acquire_stop(d.h), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_stop(b.h), VELMORA_ERR_OK);
    EXPECT_FALSE(d.device->isAcquiring());
    EXPECT_FALSE(b.device->isAcquiring());
}

// ---- Rings of callbacks that stop, close or stop through a pair ----------------------------------

// What a callback does to its target.
enum class Act {
    Stop,
    Close
};

// One device's first acquisition callback: once every actor's callback has begun, it acts on its
// target (a module or a pair), as the header allows a callback.
struct Actor {
    Act act = Act::Stop;
    std::atomic<int> target{-1};
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    std::atomic<VELMORA_ERRNUM> answer{VELMORA_ERR_INTERNAL};
};
constexpr std::size_t kMostActors = 3;
std::array<Actor, kMostActors> g_actors;
std::atomic<std::size_t> g_actorCount{0};

template <std::size_t I>
void actorCallback(int, int, unsigned int) {
    Actor& self = g_actors[I];
    if (self.entered.exchange(true)) {
        return;
    }
    (void)eventually(
        [] {
            for (std::size_t i = 0; i < g_actorCount.load(); ++i) {
                if (!g_actors[i].entered.load()) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(30));
    const int target = self.target.load();
    self.answer.store(self.act == Act::Stop ? velmora_acquire_stop(target)
                                            : velmora_finalize(target));
    self.returned.store(true);
}
constexpr std::array<velmora_acquire_callback, kMostActors> kActorCallbacks = {
    &actorCallback<0>, &actorCallback<1>, &actorCallback<2>};

// A ring: the callback of device `on` does `act` to the device (or pair) `target`. Devices 0, 1,
// 2 are an Orvane, a Skiv and a Delvar; 3 is the pair of the Skiv and the Delvar.
struct RingStep {
    std::size_t on;
    Act act;
    std::size_t target;
};
struct Ring {
    const char* name;
    std::vector<RingStep> steps;
};
constexpr std::size_t kPairIndex = 3;

const std::vector<Ring> kRings = {
    {"a close against a stop", {{0, Act::Close, 1}, {1, Act::Stop, 0}}},
    {"two closes", {{0, Act::Close, 1}, {1, Act::Close, 0}}},
    {"a close, then two stops", {{0, Act::Close, 1}, {1, Act::Stop, 2}, {2, Act::Stop, 0}}},
    {"a pair's stop against a member's stop", {{0, Act::Stop, kPairIndex}, {2, Act::Stop, 0}}},
    {"a member's callback stops its pair", {{1, Act::Stop, kPairIndex}}},
    {"a member's callback closes itself", {{1, Act::Close, 1}}},
};

// Every ring of waits that the callbacks would close is broken by refusing one of its calls with
// 12 (more than one, when they mark at the same moment); every other call goes ahead, and every
// callback returns. What is left open and acquiring then stops and closes as usual.
TEST_F(CallsInFlight, CallbacksThatWaitForEachOtherInARingAllReturn) {
    const std::array<const char*, 3> serials = {kOrvane, kSkiv, "SIMDELV128"};
    for (const Ring& ring : kRings) {
        SCOPED_TRACE(ring.name);
        std::array<OpenDevice, 3> devices;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            ASSERT_TRUE(devices[i].open(serials[i]));
        }
        // Only where a callback calls it: a member of a pair cannot be closed.
        int pair = -1;
        if (std::any_of(ring.steps.begin(), ring.steps.end(),
                        [](const RingStep& step) { return step.target == kPairIndex; })) {
            ASSERT_EQ(velmora_initialize_pair(&pair, devices[1].h, devices[2].h), VELMORA_ERR_OK);
        }
        auto handleOf = [&](std::size_t index) {
            return index == kPairIndex ? pair : devices[index].h;
        };
        g_actorCount.store(ring.steps.size());
        for (std::size_t i = 0; i < ring.steps.size(); ++i) {
            Actor& actor = g_actors[i];
            actor.act = ring.steps[i].act;
            actor.target.store(handleOf(ring.steps[i].target));
            actor.entered.store(false);
            actor.returned.store(false);
            actor.answer.store(VELMORA_ERR_INTERNAL);
        }
        Clock clock(devices[0].device->hwProps.sample_period_min, {serials.begin(), serials.end()});
        for (std::size_t i = 0; i < ring.steps.size(); ++i) {
            ASSERT_EQ(
                velmora_acquire_set_callback(devices[ring.steps[i].on].h, kActorCallbacks[i], 64),
                VELMORA_ERR_OK);
        }
        for (const OpenDevice& device : devices) {
            ASSERT_EQ(velmora_acquire_start(device.h, 1, true, false, true, false), VELMORA_ERR_OK);
        }

        const bool allReturned = eventually(
            [&] {
                for (std::size_t i = 0; i < ring.steps.size(); ++i) {
                    if (!g_actors[i].returned.load()) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(60));
        if (!allReturned) {
            std::string state;
            for (std::size_t i = 0; i < ring.steps.size(); ++i) {
                state += " [" + std::to_string(i) + ": entered " +
                         std::to_string(g_actors[i].entered.load()) + ", returned " +
                         std::to_string(g_actors[i].returned.load()) + "]";
            }
            for (const char* serial : serials) {
                const fpsim_acquisition_info info = acquisitionInfo(serial);
                state += std::string(" {") + serial + " running " + std::to_string(info.running) +
                         " overflowed " + std::to_string(info.overflowed) + " sent " +
                         std::to_string(info.samples_sent) + "}";
            }
            ADD_FAILURE() << "the callbacks wait for each other: " << ring.name << state;
            std::abort();
        }
        bool refused = false;
        for (std::size_t i = 0; i < ring.steps.size(); ++i) {
            const VELMORA_ERRNUM code = g_actors[i].answer.load();
            EXPECT_TRUE(code == VELMORA_ERR_OK || code == VELMORA_ERR_DEVICE_CONTENTION) << code;
            refused = refused || code == VELMORA_ERR_DEVICE_CONTENTION;
            if (code == VELMORA_ERR_OK && ring.steps[i].act == Act::Close) {
                devices[ring.steps[i].target].h = -1;
                devices[ring.steps[i].target].device = nullptr;
            }
        }
        EXPECT_TRUE(refused);
        if (pair >= 0) {
            EXPECT_EQ(velmora_acquire_stop(pair), VELMORA_ERR_OK);
            EXPECT_EQ(velmora_finalize(pair), VELMORA_ERR_OK);
        }
        for (OpenDevice& device : devices) {
            if (device.h >= 0) {
                EXPECT_EQ(velmora_acquire_stop(device.h), VELMORA_ERR_OK);
                EXPECT_FALSE(device.device->isAcquiring());
            }
        }
    }
}

// ---- A switch from a callback that waits for a hold across a stop of the callback's device -------

// What keeps the Skiv held while the Delvar is stopped: a pair's stop (the pair of the two holds
// both), or a failed call on the Skiv whose error callback stops the Delvar.
enum class HoldAcrossStop {
    PairStop,
    ErrorCallback
};

struct HeldSwitch {
    // The callback closes the Skiv instead of switching it.
    std::atomic<bool> close{false};
    // The Skiv is held by the failed call's error callback (not by a pair's stop).
    std::atomic<bool> byError{false};
    std::atomic<int> skiv{-1};
    std::atomic<int> delvar{-1};
    std::atomic<bool> entered{false};
    std::atomic<bool> switched{false};
    std::atomic<VELMORA_ERRNUM> switchAnswer{VELMORA_ERR_INTERNAL};
    std::atomic<bool> errorHeld{false};
    std::atomic<VELMORA_ERRNUM> stopAnswer{VELMORA_ERR_INTERNAL};
};
HeldSwitch g_held;

// The Delvar's first acquisition callback: once another thread holds the Skiv, switches its user
// configuration (or closes it), which waits for that hold.
void switchTheHeldSkiv(int, int, unsigned int) {
    if (g_held.entered.exchange(true)) {
        return;
    }
    const int skiv = g_held.skiv.load();
    // The failed call's own hold ends before its report takes the one the error callback runs
    // under: the callback waits for the error callback itself.
    (void)eventually(
        [skiv] {
            return g_held.byError.load() ? g_held.errorHeld.load()
                                         : OrvanecAPI::gateAt(skiv).holds() > 0;
        },
        std::chrono::seconds(30));
    g_held.switchAnswer.store(g_held.close.load() ? velmora_finalize(skiv)
                                                  : velmora_user_config_set(skiv, 1));
    g_held.switched.store(true);
}

// The Skiv's error callback, with the failed call's hold on the Skiv: once the Delvar's callback
// waits for that hold, stops the Delvar.
void stopTheDelvarOnError(int, VELMORA_ERRNUM, const char16_t*) {
    if (g_held.errorHeld.exchange(true)) {
        return;
    }
    const int skiv = g_held.skiv.load();
    (void)eventually(
        [skiv] { return velmora::rebuildWaiting(skiv) || OrvanecAPI::gateAt(skiv).closing(); },
        std::chrono::seconds(30));
    g_held.stopAnswer.store(velmora_acquire_stop(g_held.delvar.load()));
}

struct HeldSwitchCase {
    const char* name;
    HoldAcrossStop form;
    bool close;
};

// A Delvar acquires; its callback switches an idle Skiv's user configuration (or closes it)
// while another thread holds the Skiv across a stop of the Delvar (which waits for that
// callback). The switch (the close) is refused with 12 instead of waiting for the hold, the
// callback returns, and the stop goes ahead; the Skiv stays open with its configuration, and a
// switch afterwards goes ahead.
TEST_F(CallsInFlight, ASwitchFromACallbackNeverWaitsForAHoldAcrossItsDevicesStop) {
    const std::array<HeldSwitchCase, 3> cases = {{
        {"a switch, held by a pair's stop", HoldAcrossStop::PairStop, false},
        {"a switch, held by a failed call", HoldAcrossStop::ErrorCallback, false},
        {"a close, held by a failed call", HoldAcrossStop::ErrorCallback, true},
    }};
    for (const HeldSwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HoldAcrossStop form = c.form;
        g_held.close.store(c.close);
        g_held.byError.store(form == HoldAcrossStop::ErrorCallback);
        OpenDevice skiv;
        OpenDevice delvar;
        ASSERT_TRUE(skiv.open(kSkiv));
        ASSERT_TRUE(delvar.open("SIMDELV128"));
        int pair = -1;
        if (form == HoldAcrossStop::PairStop) {
            ASSERT_EQ(velmora_initialize_pair(&pair, skiv.h, delvar.h), VELMORA_ERR_OK);
        }
        g_held.skiv.store(skiv.h);
        g_held.delvar.store(delvar.h);
        g_held.entered.store(false);
        g_held.switched.store(false);
        g_held.switchAnswer.store(VELMORA_ERR_INTERNAL);
        g_held.errorHeld.store(false);
        g_held.stopAnswer.store(VELMORA_ERR_INTERNAL);
        Clock clock(delvar.device->hwProps.sample_period_min, {kSkiv, "SIMDELV128"});
        if (form == HoldAcrossStop::ErrorCallback) {
            ASSERT_EQ(velmora_error_set_callback(skiv.h, &stopTheDelvarOnError), VELMORA_ERR_OK);
        }
        ASSERT_EQ(velmora_acquire_set_callback(delvar.h, &switchTheHeldSkiv, 64), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_acquire_start(delvar.h, 1, true, false, true, false), VELMORA_ERR_OK);
        ASSERT_TRUE(eventually([] { return g_held.entered.load(); }));

        const int hs = skiv.h;
        auto holding = std::async(std::launch::async, [form, pair, hs] {
            // A channel the Skiv lacks: refused with 5 before the device is touched.
            return form == HoldAcrossStop::PairStop ? velmora_acquire_stop(pair)
                                                    : velmora_chan_set_gain(hs, 4096, 0);
        });
        if (holding.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
            !eventually([] { return g_held.switched.load(); }, std::chrono::seconds(60))) {
            ADD_FAILURE() << "the switch waits for a hold kept across the stop it waits for";
            std::abort();
        }
        const VELMORA_ERRNUM held = holding.get();
        if (form == HoldAcrossStop::PairStop) {
            EXPECT_EQ(held, VELMORA_ERR_OK);
        } else {
            EXPECT_NE(held, VELMORA_ERR_OK);
            EXPECT_EQ(g_held.stopAnswer.load(), VELMORA_ERR_OK);
        }
        EXPECT_EQ(g_held.switchAnswer.load(), VELMORA_ERR_DEVICE_CONTENTION);
        EXPECT_FALSE(delvar.device->isAcquiring());
        int current = -1;
        EXPECT_EQ(velmora_user_config_get_current(skiv.h, &current), VELMORA_ERR_OK);
        EXPECT_EQ(current, 0);
        if (pair >= 0) {
            EXPECT_EQ(velmora_finalize(pair), VELMORA_ERR_OK);
        }
        EXPECT_EQ(velmora_user_config_set(skiv.h, 1), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_user_config_get_current(skiv.h, &current), VELMORA_ERR_OK);
        EXPECT_EQ(current, 1);
    }
}

// ---- Calibration switches on two threads ----------------------------------------------------

// A module whose scale switch passes the gate first.
class HeldScaleSwitch : public HardwareOpalKelly {
public:
    HeldScaleSwitch(const std::string& serial, int h, GainGate& gate)
        : HardwareOpalKelly(serial, h, false), gate_(gate) {}
    void autoScaleEnable(bool enable) override {
        gate_.atSetGain();
        HardwareOpalKelly::autoScaleEnable(enable);
    }

private:
    GainGate& gate_;
};

// A scale switch stands inside its claim of the device; an ADC offset switch made meanwhile on
// another thread waits for it (a switch takes microseconds) instead of being refused, and both
// take effect. Then two threads switch the two calibrations in turn, 200 times each: every
// switch returns 0.
TEST_F(CallsInFlight, TwoCalibrationSwitchesOnTwoThreadsBothSucceed) {
    GainGate gate;
    ASSERT_TRUE(d.open(
        kOrvane, [&](const std::string& s, int h) { return new HeldScaleSwitch(s, h, gate); }));
    const int h = d.h;
    gate.arm();
    auto scale = std::async(std::launch::async, [h] { return velmora_auto_scale_enable(h, true); });
    ASSERT_TRUE(gate.waitHeld());
    auto offset =
        std::async(std::launch::async, [h] { return velmora_auto_calibrate_enable(h, true); });
    // The offset switch waits for the scale switch's claim; nothing shows more than that it has
    // not returned while the scale switch stands.
    EXPECT_EQ(offset.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.open();
    EXPECT_EQ(resultOf(scale), VELMORA_ERR_OK);
    EXPECT_EQ(resultOf(offset), VELMORA_ERR_OK);
    bool on = false;
    EXPECT_EQ(velmora_auto_scale_enable_get(h, &on), VELMORA_ERR_OK);
    EXPECT_TRUE(on);
    EXPECT_EQ(velmora_auto_calibrate_enable_get(h, &on), VELMORA_ERR_OK);
    EXPECT_TRUE(on);

    auto switching = [h](VELMORA_ERRNUM (*sw)(int, bool)) {
        int refused = 0;
        for (int i = 0; i < 200; ++i) {
            refused += sw(h, i % 2 == 0) != VELMORA_ERR_OK ? 1 : 0;
        }
        return refused;
    };
    auto scales = std::async(std::launch::async, switching, &velmora_auto_scale_enable);
    auto offsets = std::async(std::launch::async, switching, &velmora_auto_calibrate_enable);
    EXPECT_EQ(resultOf(scales), 0);
    EXPECT_EQ(resultOf(offsets), 0);
}

} // namespace
