// Procedures that meet another call of the same program on the simulated Kovo, through the C
// interface: a second procedure on the device is refused with VELMORA_ERR_DEVICE_CONTENTION and
// changes nothing, and the one that runs gives the caller's stimulus and holding level back
// exactly; a caller's start made while a procedure is about to start its own sweep is refused,
// and no run of the caller's ends without its stop. A gate on the procedures' own acquisition
// starts (start_gate.h) holds a procedure where the other call must meet it; the device's clock
// moves by the test's hand (KovoClock).
#include "kovo_clock.h"
#include "kovo_fixture.h"
#include "start_gate.h"

#include "api/orvane3000api.h"
#include "hardware_kovo/hardware_kovo.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr const char* kName = "kovo";
// The product of the examples: a Kovo of the second family.
constexpr int kProduct = 3;

// The Kovo whose internal acquisition starts pass the gate first.
using GatedKovo = procedures_test::Gated<OrvanecAPI::HardwareKovo>;

struct CallerStimulus {
    std::vector<velmora_stimulus_segment> segments;
    int deltas = 0;
    int repeats = 0;
    double hold = 0.0;
};

class KovoContention : public KovoTest {
protected:
    void TearDown() override {
        clock_.stop();
        if (h_ >= 0) {
            EXPECT_EQ(velmora_finalize(h_), VELMORA_ERR_OK);
        }
        (void)usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0);
        KovoTest::TearDown();
    }

    // A gated Kovo with a patched cell on the head input, put in a handle slot as the opening
    // would; stimulus 0 holds the caller's +5 mV for 30 ms, -5 mV for 40 ms, three times, at
    // 2 mV. The clock moves by the test's hand from here.
    bool open() {
        attach(kName, kProduct, "KV-0001");
        const auto list = enumerate();
        if (list.size() != 1U) {
            ADD_FAILURE() << list.size() << " devices listed";
            return false;
        }
        std::u16string serial;
        for (const char16_t c : list[0].serial_number) {
            if (c == u'\0') {
                break;
            }
            serial.push_back(c);
        }
        {
            const vmu::LockGuard lock(velmora::enumerationMutex());
            velmora::hndl_new(&h_);
            auto made = std::make_unique<GatedKovo>(h_, serial);
            if (made->initError != VELMORA_ERR_OK) {
                ADD_FAILURE() << "opening failed with " << made->initError;
                h_ = -1;
                return false;
            }
            device_ = made.get();
            velmora::setAmp(h_, made.release());
        }
        EXPECT_TRUE(settle(h_, kName));
        const usbsim_kovo_cell cell{10e6, 30e-12, 100e6, 5e-12, 0.01, 1e-12};
        EXPECT_EQ(usbsim_kovo_set_cell(kName, &cell), USBSIM_OK);
        EXPECT_EQ(velmora_chan_set_source(h_, 0, 1), VELMORA_ERR_OK); // "Head (Vclamp)"
        const velmora_stimulus_segment own[] = {levelFor(0.005, 0.03), levelFor(-0.005, 0.04)};
        EXPECT_EQ(velmora_stimulus_set(h_, own, 2, 1, 3, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_stimulus_set_hold(h_, 0.002, 0), VELMORA_ERR_OK);
        clock_.start(h_);
        return !::testing::Test::HasFailure();
    }

    CallerStimulus stimulus0() {
        CallerStimulus s;
        s.segments.resize(32);
        int count = 0;
        EXPECT_EQ(velmora_stimulus_get(h_, s.segments.data(), 32, &count, &s.deltas, &s.repeats, 0),
                  VELMORA_ERR_OK);
        s.segments.resize(static_cast<std::size_t>(std::max(count, 0)));
        s.hold = device_->getStimulusHold(0);
        return s;
    }

    int h_ = -1;
    GatedKovo* device_ = nullptr;
    KovoClock clock_{kName};
};

// One thread's artifact capture stands at its first sweep's start; the other thread's artifact
// capture and offset nulling are refused with 12 (a refused call that reaches a sweep waits there
// until the capture has returned). The capture completes and stimulus 0 and its holding level
// are exactly the caller's.
TEST_F(KovoContention, ASecondProcedureIsRefusedAndChangesNothing) {
    ASSERT_TRUE(open());
    const CallerStimulus before = stimulus0();
    ASSERT_EQ(before.segments.size(), 2U);

    std::atomic<bool> firstReturned{false};
    device_->gate.onLaterStart([&] {
        device_->gate.open();
        static_cast<void>(waitUntil([&] { return firstReturned.load(); }, 120000));
    });
    VELMORA_ERRNUM first = VELMORA_ERR_INTERNAL;
    std::thread capture([&] {
        first = velmora_auto_artifact_update(h_, 0.0, 0.005, 0.01, 0.005, 1, 0);
        firstReturned.store(true);
    });
    ASSERT_TRUE(device_->gate.waitHeld());

    const VELMORA_ERRNUM secondCapture =
        velmora_auto_artifact_update(h_, 0.0, 0.005, 0.01, 0.005, 1, 0);
    const VELMORA_ERRNUM nulling = velmora_auto_offset(h_, 0.0, 0);
    device_->gate.open();
    capture.join();

    EXPECT_EQ(secondCapture, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(nulling, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(first, VELMORA_ERR_OK);
    EXPECT_EQ(device_->gate.starts(), 1) << "a refused procedure ran a sweep";
    const CallerStimulus after = stimulus0();
    ASSERT_EQ(after.segments.size(), before.segments.size());
    for (std::size_t i = 0; i < before.segments.size(); ++i) {
        EXPECT_EQ(after.segments[i].value, before.segments[i].value) << "segment " << i;
        EXPECT_EQ(after.segments[i].duration, before.segments[i].duration) << "segment " << i;
    }
    EXPECT_EQ(after.deltas, before.deltas);
    EXPECT_EQ(after.repeats, before.repeats);
    EXPECT_EQ(after.hold, before.hold);
}

// A procedure on an idle device stands before starting its own sweep when the caller starts a
// continuous run: the caller's start is refused with 12, and the procedure completes. Had the
// start been taken, the caller's run would have to be still running after the procedure.
TEST_F(KovoContention, TheCallersStartIsRefusedWhileAProcedureStartsItsOwnRun) {
    ASSERT_TRUE(open());
    VELMORA_ERRNUM capture = VELMORA_ERR_INTERNAL;
    std::thread procedure(
        [&] { capture = velmora_auto_artifact_update(h_, 0.0, 0.005, 0.01, 0.005, 1, 0); });
    ASSERT_TRUE(device_->gate.waitHeld());

    const VELMORA_ERRNUM start = velmora_acquire_start(h_, 1, true, false, false, false);
    device_->gate.open();
    procedure.join();

    EXPECT_EQ(start, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(capture, VELMORA_ERR_OK);
    if (start == VELMORA_ERR_OK) {
        EXPECT_TRUE(device_->isAcquiring()) << "the caller's run ended without its stop";
    } else {
        EXPECT_FALSE(device_->isAcquiring());
    }
    EXPECT_EQ(velmora_acquire_stop(h_), VELMORA_ERR_OK);
}

} // namespace
} // namespace kovo_device_test
