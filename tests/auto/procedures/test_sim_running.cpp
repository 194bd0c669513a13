// The measuring procedures called while the caller's continuous acquisition runs, through the
// C interface on simulated FPGA modules: on the models whose frame headers report where a
// stimulus starts, each procedure completes, and a reader thread that keeps reading the
// caller's samples gets every one of them, numbered without a gap, also after the procedure.
// The models that cannot place a stimulus start inside their running stream refuse the
// procedure, and the caller's run goes on untouched.
//
// The module's clock is moved by the test, and only as far as the acquisition thread and the
// reader have caught up with it, so that neither the module's FIFO nor the caller's queue can
// overflow however late the threads run.
#include "api/orvane3000api.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "sim_control.h"
#include "velmoraamp.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using OrvanecAPI::HardwareOpalKelly;

constexpr const char* kRunSerial = "RUNNING01";
// A bound only a hang reaches.
constexpr auto kHang = std::chrono::seconds(30);

struct ModuleCase {
    const char* name;
    int deviceType;
    int hwVersion;
    VELMORA_ERRNUM expected; // every procedure's result
    bool nullsOffsets;       // the pipette offset nulling works on the model's simulated cell
};

struct ProcedureCase {
    const char* name;
    std::function<VELMORA_ERRNUM(int h)> run;
    bool offsetNulling = false;
};

// Moves the module's clock by blocks of rows, from the acquisition's start, while the stream's
// rows and the reader's samples are at most a few blocks behind it.
class ClockDriver {
public:
    ClockDriver(double period, const std::atomic<long long>& readerTotal)
        : period_(period), readerTotal_(readerTotal) {}
    ~ClockDriver() { stop(); }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Once the reader has stopped, the clock follows the acquisition thread alone: stopping the
    // acquisition waits for the thread's pending read, which only a moving clock completes.
    void leaveTheReader() { followReader_.store(false); }

private:
    static constexpr long long kRows = 512;
    static constexpr long long kAhead = 4 * 1024;
    void run() {
        while (!stop_.load()) {
            fpsim_acquisition_info info{};
            FPSIM(fpsim_acquisition_get)(kRunSerial, &info);
            const bool caughtUp =
                advanced_ - info.samples_sent < kAhead &&
                (!followReader_.load() || info.samples_sent - readerTotal_.load() < 4 * kAhead);
            if (caughtUp) {
                advanced_ += kRows;
                FPSIM(fpsim_clock_advance_ns)
                (static_cast<long long>(static_cast<double>(kRows) * period_ * 1e9));
            } else {
                std::this_thread::yield();
            }
        }
    }
    const double period_;
    const std::atomic<long long>& readerTotal_;
    long long advanced_ = 0;
    std::atomic<bool> followReader_{true};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The caller's reader of channel 0: counts the samples (in the device sample periods they
// cover) and the gaps in their numbering.
class CallerReader {
public:
    // step: the device sample periods between two of the caller's samples (the multiplier of
    // the caller's acquisition).
    explicit CallerReader(int h, unsigned long long step = 1) : h_(h), step_(step) {}
    ~CallerReader() { stop(); }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Waits until the reader has `count` device sample periods' samples more than now.
    bool gets(long long count) const {
        const long long target = total.load() + count;
        const auto until = std::chrono::steady_clock::now() + kHang;
        while (total.load() < target && error.load() == VELMORA_ERR_OK &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return total.load() >= target;
    }

    std::atomic<long long> total{0};
    std::atomic<long long> gaps{0};
    std::atomic<int> error{VELMORA_ERR_OK};

private:
    void run() {
        std::vector<short> chunk(4096);
        bool first = true;
        unsigned long long next = 0;
        while (!stop_.load()) {
            unsigned got = 0;
            unsigned long long at = 0;
            bool last = false;
            const VELMORA_ERRNUM rc = velmora_acquire_read_i(h_, 0, static_cast<int>(chunk.size()),
                                                             chunk.data(), &got, &at, &last);
            if (rc != VELMORA_ERR_OK) {
                error = rc;
                return;
            }
            if (got > 0) {
                if (!first && at != next) {
                    ++gaps;
                }
                first = false;
                next = at + got * step_;
                total += static_cast<long long>(got * step_);
            }
        }
    }
    const int h_;
    const unsigned long long step_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ProceduresWhileAcquiring : public ::testing::Test {
protected:
    void SetUp() override {
        vmu::set_sleep_scale(0.0);
        vmu::set_trace_stream(nullptr);
        ASSERT_TRUE(loadFrontPanelLibrary());
    }
    void TearDown() override {
        closeModule();
        FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
        FPSIM(fpsim_detach_all)();
    }

    // Builds the device of a handle; the module's own class unless a test gives another.
    using Factory = std::function<std::unique_ptr<HardwareOpalKelly>(int handle)>;

    void openModule(const ModuleCase& m, const Factory& factory = {}) {
        FPSIM(fpsim_detach_all)();
        FPSIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
        // A read waits for its data until the clock has moved, never until it times out.
        FPSIM(fpsim_set_pipe_timeout_ms)(120000);
        fpsim_module_config config{};
        FPSIM(fpsim_config_init)(&config, kRunSerial, m.deviceType, m.hwVersion);
        ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK);
        ASSERT_EQ(FPSIM(fpsim_set_data_mode)(kRunSerial, FPSIM_DATA_CELL), FPSIM_OK);
        const vmu::LockGuard lock(velmora::enumerationMutex());
        velmora::hndl_new(&h);
        auto made =
            factory ? factory(h) : std::make_unique<HardwareOpalKelly>(kRunSerial, h, false);
        ASSERT_EQ(made->initError, VELMORA_ERR_OK);
        hw = made.release();
        velmora::setAmp(h, hw);
        ASSERT_EQ(velmora_chan_set_source(h, 0, 1), VELMORA_ERR_OK); // the head input
        const velmora_stimulus_segment own[] = {
            {VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.01, 0.0, 0},
            {VELMORA_STIMULUS_SEGMENT_SET, 0.02, 0.0, 0.02, 0.0, 0},
        };
        ASSERT_EQ(velmora_stimulus_set(h, own, 2, 1, 1, 0), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_stimulus_set_hold(h, 0.0, 0), VELMORA_ERR_OK);
    }
    // Starts the caller's continuous acquisition, the module's clock and the caller's reader,
    // and waits for the reader's first samples.
    void startCallerRun(CallerReader& reader, ClockDriver& clock, int multiplier = 1) {
        ASSERT_EQ(velmora_acquire_start(h, multiplier, true, false, false, false), VELMORA_ERR_OK);
        // The clock's rows count from the start.
        clock.start();
        reader.start();
        EXPECT_TRUE(reader.gets(4000)) << "no samples before the procedures";
    }
    // Stops the reader, then the caller's acquisition, then the clock.
    void stopCallerRun(CallerReader& reader, ClockDriver& clock) {
        reader.stop();
        clock.leaveTheReader();
        EXPECT_EQ(finishes([&] { return velmora_acquire_stop(h); }), VELMORA_ERR_OK);
        clock.stop();
    }
    void closeModule() {
        if (h >= 0) {
            EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
            h = -1;
            hw = nullptr;
        }
    }

    int h = -1;
    HardwareOpalKelly* hw = nullptr;
};

TEST_F(ProceduresWhileAcquiring, CompleteWhileTheCallerReadsEverySample) {
    const std::vector<ModuleCase> modules = {
        {"Skiv, frame headers", 4, 1, VELMORA_ERR_OK, false},
        {"Lorimel, frame headers", 8, 1, VELMORA_ERR_OK, true},
        {"Orvane Plus, stimuli start only with the acquisition", 3, 140,
         VELMORA_ERR_DEVICE_CONTENTION, true},
    };
    const std::vector<ProcedureCase> procedures = {
        {"capacitance compensation",
         [](int hh) {
             return velmora_auto_comp(hh, 0.0, 0.01, 0.01, 0.01, false, false, true, false, false,
                                      false, false, false, 0.0, 1, 0);
         }},
        {"artifact capture",
         [](int hh) { return velmora_auto_artifact_update(hh, 0.0, 0.01, 0.01, 0.005, 2, 0); }},
        {"pipette offset nulling", [](int hh) { return velmora_auto_offset(hh, 0.0, 0); }, true},
    };
    for (const ModuleCase& m : modules) {
        SCOPED_TRACE(m.name);
        openModule(m);
        if (HasFatalFailure()) {
            return;
        }
        CallerReader reader(h);
        ClockDriver clock(hw->hwProps.sample_period_min, reader.total);
        startCallerRun(reader, clock);
        ASSERT_FALSE(HasFatalFailure());
        const auto readerGets = [&](long long count) { return reader.gets(count); };

        for (const ProcedureCase& p : procedures) {
            if (p.offsetNulling && !m.nullsOffsets) {
                continue;
            }
            SCOPED_TRACE(p.name);
            EXPECT_EQ(finishes([&] { return p.run(h); }), m.expected);
            EXPECT_TRUE(hw->isAcquiring()) << "the caller's acquisition ended";
            EXPECT_TRUE(readerGets(4000)) << "no samples after the procedure";
        }
        stopCallerRun(reader, clock);
        EXPECT_EQ(reader.error.load(), VELMORA_ERR_OK);
        EXPECT_EQ(reader.gaps.load(), 0) << "samples of the caller were lost";
        fpsim_acquisition_info info{};
        FPSIM(fpsim_acquisition_get)(kRunSerial, &info);
        EXPECT_EQ(info.overflowed, 0);
        closeModule();
    }
}

} // namespace

namespace {

// The sweep a procedure takes inside the caller's acquisition starts where its stimulus starts:
// the artifact template of a noiseless cell measured there is the one measured on an idle
// module, sample for sample.
TEST_F(ProceduresWhileAcquiring, TheSweepIsAlignedWithItsStimulus) {
    openModule({"Skiv", 4, 1, VELMORA_ERR_OK, false});
    ASSERT_FALSE(HasFatalFailure());
    fpsim_cell_params cell{10e6, 30e-12, 500e6, 5e-12, 0.0, 0.0, 1};
    ASSERT_EQ(FPSIM(fpsim_set_cell)(kRunSerial, 0x8000, &cell), FPSIM_OK);
    const auto capture = [&] {
        EXPECT_EQ(
            finishes([&] { return velmora_auto_artifact_update(h, 0.0, 0.01, 0.01, 0.005, 2, 0); }),
            VELMORA_ERR_OK);
        std::vector<double> t(4096);
        int size = 0;
        EXPECT_EQ(velmora_auto_artifact_get(h, 0, t.data(), static_cast<int>(t.size()), &size),
                  VELMORA_ERR_OK);
        t.resize(static_cast<std::size_t>(std::max(size, 0)));
        return t;
    };
    FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
    const std::vector<double> idle = capture();
    ASSERT_FALSE(idle.empty());

    FPSIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
    CallerReader reader(h);
    ClockDriver clock(hw->hwProps.sample_period_min, reader.total);
    startCallerRun(reader, clock);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<double> running = capture();
    stopCallerRun(reader, clock);

    ASSERT_EQ(running.size(), idle.size());
    const double peak = *std::max_element(
        idle.begin(), idle.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    ASSERT_GT(std::fabs(peak), 0.0);
    for (std::size_t i = 0; i < idle.size(); ++i) {
        EXPECT_NEAR(running[i], idle[i], 0.02 * std::fabs(peak)) << "sample " << i;
    }
}

// The same under decimation: with the caller's run at multiplier 3, the procedure's sweep still
// starts where its stimulus starts (the sweep takes every sample of the stimulus run, whatever
// the caller's grid), and the caller's samples stay on their run's grid across the procedure's
// stimulus start, numbered without a gap.
TEST_F(ProceduresWhileAcquiring, TheSweepIsAlignedWithItsStimulusUnderTheCallersMultiplier) {
    openModule({"Skiv", 4, 1, VELMORA_ERR_OK, false});
    ASSERT_FALSE(HasFatalFailure());
    fpsim_cell_params cell{10e6, 30e-12, 500e6, 5e-12, 0.0, 0.0, 1};
    ASSERT_EQ(FPSIM(fpsim_set_cell)(kRunSerial, 0x8000, &cell), FPSIM_OK);
    const auto capture = [&] {
        EXPECT_EQ(
            finishes([&] { return velmora_auto_artifact_update(h, 0.0, 0.01, 0.01, 0.005, 2, 0); }),
            VELMORA_ERR_OK);
        std::vector<double> t(4096);
        int size = 0;
        EXPECT_EQ(velmora_auto_artifact_get(h, 0, t.data(), static_cast<int>(t.size()), &size),
                  VELMORA_ERR_OK);
        t.resize(static_cast<std::size_t>(std::max(size, 0)));
        return t;
    };
    FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
    const std::vector<double> idle = capture();
    ASSERT_FALSE(idle.empty());

    constexpr int kMultiplier = 3;
    FPSIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
    CallerReader reader(h, kMultiplier);
    ClockDriver clock(hw->hwProps.sample_period_min, reader.total);
    startCallerRun(reader, clock, kMultiplier);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<double> running = capture();
    EXPECT_TRUE(reader.gets(4000)) << "no samples after the procedure";
    stopCallerRun(reader, clock);
    EXPECT_EQ(reader.error.load(), VELMORA_ERR_OK);
    EXPECT_EQ(reader.gaps.load(), 0) << "the caller's samples left their grid";

    ASSERT_EQ(running.size(), idle.size());
    const double peak = *std::max_element(
        idle.begin(), idle.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    ASSERT_GT(std::fabs(peak), 0.0);
    for (std::size_t i = 0; i < idle.size(); ++i) {
        EXPECT_NEAR(running[i], idle[i], 0.02 * std::fabs(peak)) << "sample " << i;
    }
}

} // namespace

namespace {

// A procedure that joins the caller's run plays its stimulus from the holding level it set
// itself, not from the caller's: with an artifact template captured and the caller holding
// away from the procedure's level, the pipette offset nulling comes out as on an idle module.
TEST_F(ProceduresWhileAcquiring, OffsetNullingAtTheCallersHoldWithATemplate) {
    openModule({"Kelvo", 7, 128, VELMORA_ERR_OK, true});
    ASSERT_FALSE(HasFatalFailure());
    // A noiseless cell with a junction offset on every channel, at the highest gain.
    fpsim_cell_params cell{10e6, 30e-12, 500e6, 5e-12, 0.015, 0.0, 1};
    ASSERT_EQ(FPSIM(fpsim_set_cell)(kRunSerial, 0x8000, &cell), FPSIM_OK);
    for (int c = 0; c < hw->hwProps.nchans; ++c) {
        ASSERT_EQ(velmora_chan_set_source(h, c, 1), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_chan_set_gain(h, c, hw->hwProps.ngains - 1), VELMORA_ERR_OK);
    }
    FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
    ASSERT_EQ(
        finishes([&] { return velmora_auto_artifact_update(h, 0.0, 0.01, 0.01, 0.005, 2, 0); }),
        VELMORA_ERR_OK);
    int size = 0;
    ASSERT_EQ(velmora_auto_artifact_get_size(h, 0, &size), VELMORA_ERR_OK);
    ASSERT_GT(size, 0);
    ASSERT_EQ(velmora_stimulus_set_hold(h, -0.03, 0), VELMORA_ERR_OK);

    const auto nulledJP = [&] {
        EXPECT_EQ(finishes([&] { return velmora_auto_offset(h, 0.0, 0); }), VELMORA_ERR_OK);
        double jp = 0.0;
        EXPECT_EQ(velmora_chan_get(h, VELMORA_REG_JP, 0, &jp), VELMORA_ERR_OK);
        return jp;
    };
    const double idle = nulledJP();

    FPSIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
    CallerReader reader(h);
    ClockDriver clock(hw->hwProps.sample_period_min, reader.total);
    startCallerRun(reader, clock);
    ASSERT_FALSE(HasFatalFailure());
    const double running = nulledJP();
    stopCallerRun(reader, clock);

    EXPECT_NE(idle, 0.0);
    // Within one code of the pipette-offset register (the stale step put it two codes off, 10
    // against 14). The simulator samples a row when it sends it, and the stream reads behind the
    // procedure's commands: when few rows go out between the procedure's hold change and its
    // sweep's start, the cell is still charging from the caller's hold in the first sweep, and
    // a run on a busy host once came out one code off (12).
    EXPECT_NEAR(running, idle, 1.5 * hw->registers.jp->getLsb());
}

} // namespace

namespace {

// A procedure inside the caller's run whose stimulus start the stream never shows (a frame
// lost on its way) cannot get its sweep: it fails with VELMORA_ERR_INTERNAL once the stream has
// carried the sweep and a margin, instead of waiting for good, and leaves the borrowed stimulus
// and its holding level as they were. The caller's run goes on without a gap, and the next
// procedure, whose start the stream shows, completes.
TEST_F(ProceduresWhileAcquiring, ASweepWhoseStartIsLostFailsAndPutsBack) {
    openModule({"Skiv", 4, 1, VELMORA_ERR_OK, false});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(velmora_stimulus_set_hold(h, -0.03, 0), VELMORA_ERR_OK);
    const double hold = hw->getStimulusHold(0);

    CallerReader reader(h);
    ClockDriver clock(hw->hwProps.sample_period_min, reader.total);
    startCallerRun(reader, clock);
    ASSERT_FALSE(HasFatalFailure());
    const auto capture = [&] {
        return finishes(
            [&] { return velmora_auto_artifact_update(h, 0.0, 0.01, 0.01, 0.005, 1, 0); });
    };
    ASSERT_EQ(FPSIM(fpsim_inject_fault)(kRunSerial, FPSIM_FAULT_LOST_START, 1), FPSIM_OK);
    EXPECT_EQ(capture(), VELMORA_ERR_INTERNAL);
    EXPECT_EQ(hw->getStimulusHold(0), hold);
    EXPECT_EQ(hw->getVcmd(0)->segment_count(), 2) << "the caller's stimulus is not back";
    EXPECT_TRUE(hw->isAcquiring()) << "the caller's acquisition ended";
    EXPECT_TRUE(reader.gets(4000)) << "no samples after the procedure";

    EXPECT_EQ(capture(), VELMORA_ERR_OK);
    EXPECT_TRUE(reader.gets(4000));
    stopCallerRun(reader, clock);
    EXPECT_EQ(reader.error.load(), VELMORA_ERR_OK);
    EXPECT_EQ(reader.gaps.load(), 0) << "samples of the caller were lost";
}

// A host slow to send a procedure's stimulus start into the caller's run: the stream carries
// `lag` more of the caller's samples before the start goes out, as a module streams on while
// its host is busy. Only the stream after the start went out bounds the sweep.
class SlowToStart : public HardwareOpalKelly {
public:
    SlowToStart(int h, long long lag) : HardwareOpalKelly(kRunSerial, h, false), lag_(lag) {}
    void startStimulus(int* stimuli, int count, bool start, bool continuous, int multiplier,
                       bool internalRun) override {
        const std::atomic<long long>* total = readerTotal.load();
        if (start && internalRun && isAcquiring() && total != nullptr) {
            const long long target = total->load() + lag_;
            const auto until = std::chrono::steady_clock::now() + kHang;
            while (total->load() < target && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            lagged.store(total->load() >= target);
        }
        HardwareOpalKelly::startStimulus(stimuli, count, start, continuous, multiplier,
                                         internalRun);
    }
    // The caller's reader's count of samples (none watched until it is set).
    std::atomic<const std::atomic<long long>*> readerTotal{nullptr};
    std::atomic<bool> lagged{false};

private:
    const long long lag_;
};

TEST_F(ProceduresWhileAcquiring, ASweepWhoseStartTheHostSendsLateCompletes) {
    // Two and a quarter seconds of the caller's samples at 20 kHz go by before the start goes
    // out: more than the stream may carry beyond a sweep before it counts as lost.
    SlowToStart* device = nullptr;
    openModule({"Skiv", 4, 1, VELMORA_ERR_OK, false}, [&](int handle) {
        auto made = std::make_unique<SlowToStart>(handle, 45000);
        device = made.get();
        return made;
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_DOUBLE_EQ(hw->hwProps.sample_period_min, 1.0 / 20000.0);
    CallerReader reader(h);
    device->readerTotal.store(&reader.total);
    ClockDriver clock(hw->hwProps.sample_period_min, reader.total);
    startCallerRun(reader, clock);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(
        finishes([&] { return velmora_auto_artifact_update(h, 0.0, 0.01, 0.01, 0.005, 1, 0); }),
        VELMORA_ERR_OK);
    EXPECT_TRUE(device->lagged.load()) << "the stream did not carry the lag before the start";
    EXPECT_TRUE(hw->isAcquiring()) << "the caller's acquisition ended";
    EXPECT_TRUE(reader.gets(4000)) << "no samples after the procedure";
    stopCallerRun(reader, clock);
    EXPECT_EQ(reader.error.load(), VELMORA_ERR_OK);
    EXPECT_EQ(reader.gaps.load(), 0) << "samples of the caller were lost";
}

} // namespace

namespace {

// The pipette offset nulling called inside the caller's run right after the caller changed its
// hold lands on the code it lands on idle: the procedure's sweeps hold its own level and its
// pipette offset long enough, as played on the module, that the cell's charging from the
// caller's hold or from the procedure's own offset change stays out of them. A noiseless cell
// with a junction offset, at the highest gain; the idle result does not depend on the caller's
// hold, which the procedure replaces with its own.
TEST_F(ProceduresWhileAcquiring, OffsetNullingRightAfterTheCallersHoldChangeLandsWhereItDoesIdle) {
    const ModuleCase modules[] = {
        {"Delvar", 5, 128, VELMORA_ERR_OK, true},
        {"Kelvo", 7, 128, VELMORA_ERR_OK, true},
    };
    for (const ModuleCase& m : modules) {
        SCOPED_TRACE(m.name);
        openModule(m);
        ASSERT_FALSE(HasFatalFailure());
        fpsim_cell_params cell{10e6, 300e-12, 500e6, 5e-12, 0.015, 0.0, 1};
        ASSERT_EQ(FPSIM(fpsim_set_cell)(kRunSerial, 0x8000, &cell), FPSIM_OK);
        for (int c = 0; c < hw->hwProps.nchans; ++c) {
            ASSERT_EQ(velmora_chan_set_source(h, c, 1), VELMORA_ERR_OK);
            ASSERT_EQ(velmora_chan_set_gain(h, c, hw->hwProps.ngains - 1), VELMORA_ERR_OK);
        }
        const auto nulledJP = [&] {
            EXPECT_EQ(finishes([&] { return velmora_auto_offset(h, 0.0, 0); }), VELMORA_ERR_OK);
            double jp = 0.0;
            EXPECT_EQ(velmora_chan_get(h, VELMORA_REG_JP, 0, &jp), VELMORA_ERR_OK);
            return jp;
        };
        FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
        const double idle = nulledJP();
        EXPECT_NE(idle, 0.0);

        FPSIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
        CallerReader reader(h);
        ClockDriver clock(hw->hwProps.sample_period_min, reader.total);
        startCallerRun(reader, clock);
        ASSERT_FALSE(HasFatalFailure());
        for (const double hold : {-0.03, 0.02}) {
            SCOPED_TRACE(testing::Message() << "hold " << hold << " V");
            ASSERT_EQ(velmora_stimulus_set_hold(h, hold, 0), VELMORA_ERR_OK);
            EXPECT_EQ(nulledJP(), idle);
        }
        stopCallerRun(reader, clock);
        EXPECT_EQ(reader.gaps.load(), 0);
        closeModule();
    }
}

} // namespace
