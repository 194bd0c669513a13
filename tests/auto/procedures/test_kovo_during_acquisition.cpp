// The automatic procedures on the simulated Kovo while the caller's continuous acquisition runs,
// through the C interface: each procedure completes with 0 and adds only its own stimulus run,
// the caller's reader goes on receiving every sample, numbered without a gap, and the
// acquisition still runs afterwards; without a reader the procedures complete as well, also
// after the caller's queue has overflowed, and the next call works too. The sweep taken inside
// the acquisition is the one the procedure asked for: the artifact template measured there is
// the one measured on an idle device.
//
// The simulated clock is moved by the test (KovoClock).
#include "kovo_clock.h"
#include "kovo_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr const char* kName = "kovo";
// A bound only a hang reaches.
constexpr auto kHang = KovoClock::kHang;

using Procedure = std::function<VELMORA_ERRNUM(int h)>;

struct ProcedureCase {
    const char* name;
    Procedure run;
};

// The procedures whose sweeps are short enough for a quick test.
const ProcedureCase kProcedures[] = {
    {"compensation",
     [](int h) {
         return velmora_auto_comp(h, 0.0, 0.005, 0.005, 0.005, true, false, true, false, false,
                                  false, false, false, 0.0, 2, 0);
     }},
    {"offset_nulling", [](int h) { return velmora_auto_offset(h, 0.0, 0); }},
    {"artifact_capture",
     [](int h) { return velmora_auto_artifact_update(h, 0.0, 0.01, 0.01, 0.005, 2, 0); }},
};

class KovoDuringAcquisition : public KovoTest {
protected:
    void TearDown() override {
        clock_.stop();
        (void)usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0);
        KovoTest::TearDown();
    }

    int openDevice() {
        const int h = openKovo(kName, 10);
        EXPECT_GE(h, 0);
        const usbsim_kovo_cell cell{10e6, 30e-12, 200e6, 5e-12, 0.0, 0.0};
        EXPECT_EQ(usbsim_kovo_set_cell(kName, &cell), USBSIM_OK);
        EXPECT_EQ(velmora_chan_set_source(h, 0, 1), VELMORA_ERR_OK); // "Head"
        const velmora_stimulus_segment own[] = {levelFor(0.0, 0.005), levelFor(0.02, 0.01)};
        EXPECT_EQ(velmora_stimulus_set(h, own, 2, 1, 1, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_stimulus_set_hold(h, 0.0, 0), VELMORA_ERR_OK);
        EXPECT_TRUE(settle(h, kName));
        return h;
    }

    KovoClock clock_{kName};
};

// The caller's reader takes every sample of the continuous acquisition while the procedures
// run one after the other; the numbering of its reads goes on without a gap across their
// stimulus runs, and samples keep coming after each of them.
TEST_F(KovoDuringAcquisition, ProceduresCompleteWhileTheReaderGetsEverySample) {
    const int h = openDevice();
    ASSERT_GE(h, 0);
    std::atomic<long long> total{0};
    std::atomic<bool> stopReading{false};
    std::atomic<long long> gaps{0};
    std::atomic<int> readError{VELMORA_ERR_OK};
    clock_.start(h, &total);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    std::thread reader([&] {
        std::vector<short> chunk(4000);
        unsigned long long next = 0;
        while (!stopReading.load()) {
            unsigned actual = 0;
            unsigned long long first = 0;
            bool last = false;
            const VELMORA_ERRNUM rc = velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()),
                                                             chunk.data(), &actual, &first, &last);
            if (rc != VELMORA_ERR_OK) {
                readError = rc;
                return;
            }
            if (actual > 0 && first != next) {
                ++gaps;
            }
            next = first + actual;
            total += actual;
        }
    });
    // Waits until the reader has `count` samples more than now; false when it had to stop.
    const auto readerGets = [&](long long count) {
        const long long target = total.load() + count;
        const auto until = std::chrono::steady_clock::now() + kHang;
        while (total.load() < target && readError.load() == VELMORA_ERR_OK &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return total.load() >= target;
    };

    EXPECT_TRUE(readerGets(4000)) << "no samples before the procedures";
    for (const ProcedureCase& c : kProcedures) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(h), VELMORA_ERR_OK);
        // The acquisition runs on, and the reader goes on receiving.
        EXPECT_EQ(usbsim_kovo_acquisition_state(kName), 2);
        EXPECT_TRUE(readerGets(4000)) << "no samples after the procedure";
    }
    stopReading = true;
    clock_.stop();
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    reader.join();
    EXPECT_EQ(readError.load(), VELMORA_ERR_OK);
    EXPECT_EQ(gaps.load(), 0) << "samples of the caller were lost";
}

// Nobody reads: the caller's queue fills and overflows (its reads report that once they have
// handed out what it stored), but the procedures' own sweeps do not depend on it: two
// procedures in a row complete, and the acquisition still runs.
TEST_F(KovoDuringAcquisition, ProceduresCompleteWithoutAReader) {
    const int h = openDevice();
    ASSERT_GE(h, 0);
    constexpr unsigned kQueueLimit = 20000;
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, kQueueLimit), VELMORA_ERR_OK);
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    // 1 s of samples: twice what the channel holds.
    clock_.advance(h, 1000);
    clock_.start(h);
    for (const ProcedureCase& c : kProcedures) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(h), VELMORA_ERR_OK);
    }
    EXPECT_EQ(usbsim_kovo_acquisition_state(kName), 2);
    clock_.stop();
    std::vector<short> chunk(4 * kQueueLimit);
    unsigned long long stored = 0;
    VELMORA_ERRNUM rc = VELMORA_ERR_OK;
    for (int i = 0; i < 100 && rc == VELMORA_ERR_OK; ++i) {
        unsigned actual = 0;
        unsigned long long first = 0;
        bool last = false;
        rc = velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()), chunk.data(), &actual,
                                    &first, &last);
        stored += actual;
    }
    EXPECT_EQ(rc, VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
    EXPECT_GT(stored, kQueueLimit);
    EXPECT_LT(stored, 2 * kQueueLimit);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// A continuous run whose stimuli are not repeated (or not started at all) goes on past its
// stored stimulus's length: a procedure that comes well after it finds the caller's run still
// recording, takes its sweep there and completes.
TEST_F(KovoDuringAcquisition, ProceduresCompleteInARunWithoutContinuousStimuli) {
    const int h = openDevice();
    ASSERT_GE(h, 0);
    for (const bool startStimuli : {false, true}) {
        SCOPED_TRACE(startStimuli ? "stimuli started once" : "no stimuli");
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
        ASSERT_EQ(velmora_acquire_start(h, 1, true, startStimuli, false, false), VELMORA_ERR_OK);
        // Twenty times the stored stimulus's 15 ms.
        clock_.advance(h, 300);
        clock_.start(h);
        EXPECT_EQ(velmora_auto_offset(h, 0.0, 0), VELMORA_ERR_OK);
        EXPECT_EQ(usbsim_kovo_acquisition_state(kName), 2);
        clock_.stop();
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
}

// The sweep a procedure takes inside the acquisition starts where its stimulus starts: the
// artifact template of a noiseless cell measured there is the one measured on an idle device,
// sample for sample.
TEST_F(KovoDuringAcquisition, TheSweepIsAlignedWithItsStimulus) {
    const int h = openDevice();
    ASSERT_GE(h, 0);
    const auto capture = [&] {
        EXPECT_EQ(velmora_auto_artifact_update(h, 0.0, 0.01, 0.01, 0.005, 2, 0), VELMORA_ERR_OK);
        std::vector<double> t(4096);
        int size = 0;
        EXPECT_EQ(velmora_auto_artifact_get(h, 0, t.data(), static_cast<int>(t.size()), &size),
                  VELMORA_ERR_OK);
        t.resize(static_cast<std::size_t>(std::max(size, 0)));
        return t;
    };
    clock_.start(h);
    const std::vector<double> idle = capture();
    ASSERT_FALSE(idle.empty());
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    const std::vector<double> running = capture();
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    ASSERT_EQ(running.size(), idle.size());
    double scale = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(h, 0, &scale), VELMORA_ERR_OK);
    const double peak = *std::max_element(
        idle.begin(), idle.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    for (std::size_t i = 0; i < idle.size(); ++i) {
        EXPECT_NEAR(running[i], idle[i], 0.02 * std::fabs(peak)) << "sample " << i;
    }
}

} // namespace
} // namespace kovo_device_test

namespace kovo_device_test {
namespace {

// The pipette offset nulling called at once inside the caller's continuous run lands on the
// code it lands on idle, whatever level the caller holds: the procedure's sweeps do not take the
// cell's charging from the caller's holding level (or from the pipette offset it has just
// changed) into their measurement. The caller sets its hold and starts its run (the simulated
// front end starts it settled at that hold) and calls the procedure straight away, as a program
// that nulls the offset at the start of its recording does. A cell whose charging lasts a few
// milliseconds and no noise, on which idle results repeat exactly (the simulated front end
// starts each of the procedure's own acquisitions settled); both product families.
TEST_F(KovoDuringAcquisition, OffsetNullingAtTheCallersHoldLandsWhereItDoesIdle) {
    const double holds[] = {0.0, -0.03, 0.02};
    for (const int product : {3, 10}) {
        SCOPED_TRACE(testing::Message() << "product " << product);
        const int h = openKovo(kName, product);
        ASSERT_GE(h, 0);
        const usbsim_kovo_cell cell{10e6, 300e-12, 200e6, 5e-12, 0.015, 0.0};
        ASSERT_EQ(usbsim_kovo_set_cell(kName, &cell), USBSIM_OK);
        ASSERT_EQ(velmora_chan_set_source(h, 0, 1), VELMORA_ERR_OK); // "Head"
        const auto nulledJP = [&] {
            EXPECT_EQ(velmora_auto_offset(h, 0.0, 0), VELMORA_ERR_OK);
            double jp = 0.0;
            EXPECT_EQ(velmora_chan_get(h, VELMORA_REG_JP, 0, &jp), VELMORA_ERR_OK);
            return jp;
        };
        clock_.start(h);
        const double idle = nulledJP();
        for (const double hold : holds) {
            SCOPED_TRACE(testing::Message() << "hold " << hold << " V");
            ASSERT_EQ(velmora_stimulus_set_hold(h, hold, 0), VELMORA_ERR_OK);
            ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
            EXPECT_EQ(nulledJP(), idle);
            EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        }
        clock_.stop();
        close(h);
        ASSERT_EQ(usbsim_detach(kName), USBSIM_OK);
    }
}

} // namespace
} // namespace kovo_device_test
