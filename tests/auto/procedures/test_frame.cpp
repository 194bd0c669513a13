// The frame of the automatic procedures on a scripted device: the window arithmetic of a sweep
// (baseline rounding for either sign, step amplitude, repeat-averaged response), how a sweep
// starts and stops acquisitions in each device state, its refusals before anything starts, the
// short read, the debug recordings, the mean, and the stimulus guard.
#include "sweep_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace procedures_test;
using OrvanecAPI::autoCompensateAcquire;
using OrvanecAPI::RestoreStimulusOnDestruction;
using OrvanecAPI::windowed_average;

namespace {

using Responses = std::vector<std::vector<double>>;

std::vector<std::int16_t> words(std::initializer_list<int> values) {
    std::vector<std::int16_t> out;
    for (int v : values) {
        out.push_back(static_cast<std::int16_t>(v));
    }
    return out;
}

// What a thrown code was; VELMORA_ERR_OK when nothing was thrown.
template <class F>
VELMORA_ERRNUM codeOf(F&& f) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

using Frame = WorkDirFixture;

// The baseline is the window mean rounded to the nearest count for either sign (halves away
// from zero): a constant offset comes back as itself, positive or negative.
TEST_F(Frame, BaselineRoundsToNearestForEitherSign) {
    struct Case {
        std::vector<std::int16_t> window; // the 4 samples before the response
        double baseline;
    };
    const Case cases[] = {
        {words({3, 3, 3, 2}), 3},      // 11 / 4 = 2.75
        {words({-3, -3, -3, -2}), -3}, // -2.75
        {words({5, 5, 5, 5}), 5},      {words({-5, -5, -5, -5}), -5},
        {words({3, 2, 3, 2}), 3},      // 2.5
        {words({-3, -2, -3, -2}), -3}, // -2.5
        {words({1, 0, 0, 0}), 0},      // 0.25
        {words({-1, 0, 0, 0}), 0},
    };
    for (const Case& k : cases) {
        SweepDevice d;
        d.sampleCount = 6;
        d.follow(0, {1});
        std::vector<std::int16_t> s = k.window;
        s.push_back(100);
        s.push_back(100);
        d.samples[1] = s;
        Responses responses(4, std::vector<double>(2, -1.0));
        std::vector<double> baselines(4, -7.0);
        autoCompensateAcquire(d, 0, 4, 2, 4, &responses, 1, 6, &baselines, nullptr, "");
        EXPECT_EQ(baselines[1], k.baseline) << ::testing::PrintToString(k.window);
        EXPECT_EQ(baselines[0], -7.0) << "a channel that does not follow the stimulus";
        EXPECT_EQ(responses[1], (std::vector<double>{100 - k.baseline, 100 - k.baseline}));
    }
}

// Two repeats: the baseline takes the window before each repeat, the step the last third of
// each response, the response the average of the repeats.
TEST_F(Frame, RepeatsAverageTheResponseAndTheWindows) {
    SweepDevice d;
    d.sampleCount = 12;
    d.follow(0, {0, 2});
    //               hold      response (S = 4)  | hold      response
    d.samples[0] = words({10, 10, 20, 22, 24, 26, 12, 12, 30, 32, 34, 36});
    d.samples[2] = words({-4, -4, 0, 0, 0, 0, -4, -4, 0, 0, 0, 0});
    Responses responses(3, std::vector<double>(4, 0.0));
    std::vector<double> baselines(3, 0.0);
    std::vector<double> steps(3, 0.0);
    autoCompensateAcquire(d, 0, 2, 4, 2, &responses, 2, 6, &baselines, &steps, "");
    EXPECT_EQ(baselines[0], 11);
    EXPECT_EQ(responses[0], (std::vector<double>{14, 16, 18, 20}));
    // Last third: one sample per repeat at indices 5 and 11: (26 + 36) / 2 - 11.
    EXPECT_EQ(steps[0], 20);
    EXPECT_EQ(baselines[2], -4);
    EXPECT_EQ(steps[2], 4);
    EXPECT_EQ(responses[2], (std::vector<double>{4, 4, 4, 4}));
}

// Without a baseline window the response is the raw samples; a response of fewer than three
// samples has no step.
TEST_F(Frame, NoWindowMeansNoBaselineAndShortResponsesNoStep) {
    for (int s : {0, 1, 2, 3}) {
        SweepDevice d;
        d.sampleCount = 6;
        d.follow(1, {0});
        d.samples[0] = words({7, 8, 9, 10, 11, 12});
        Responses responses(1, std::vector<double>(static_cast<std::size_t>(s), 0.0));
        std::vector<double> baselines(1, -1.0);
        std::vector<double> steps(1, -1.0);
        autoCompensateAcquire(d, 1, 0, s, 0, &responses, 1, s, &baselines, &steps, "");
        EXPECT_EQ(baselines[0], 0);
        EXPECT_EQ(steps[0], s < 3 ? 0 : 9) << s;
        const std::vector<double> raw{7, 8, 9};
        EXPECT_EQ(responses[0], std::vector<double>(raw.begin(), raw.begin() + s));
    }
}

// How the sweep runs in each state of the device: its own acquisition (stimulus first on the
// Skiv and Delvar), only a stimulus during a continuous acquisition, and nothing at all during
// a finite one.
TEST_F(Frame, StartsAndStopsByDeviceState) {
    struct Case {
        const char* name;
        VELMORA_HW_MODEL model;
        bool acquiring;
        bool continuous;
        VELMORA_ERRNUM code;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"own acquisition",
         VELMORA_HW_MODEL_ORVANE_PLUS,
         false,
         false,
         VELMORA_ERR_OK,
         {"startAcquire 1 0 1 0 0 1", "stopAcquire"}},
        {"Skiv",
         VELMORA_HW_MODEL_SKIV,
         false,
         false,
         VELMORA_ERR_OK,
         {"startStimulus [1] 1 1 1 1", "startAcquire 1 1 0 0 0 1", "stopAcquire"}},
        {"Delvar",
         VELMORA_HW_MODEL_DELVAR,
         false,
         false,
         VELMORA_ERR_OK,
         {"startStimulus [1] 1 1 1 1", "startAcquire 1 1 0 0 0 1", "stopAcquire"}},
        {"continuous",
         VELMORA_HW_MODEL_CASTRA,
         true,
         true,
         VELMORA_ERR_OK,
         {"startStimulus [1] 1 0 1 1"}},
        {"finite", VELMORA_HW_MODEL_CASTRA, true, false, VELMORA_ERR_DEVICE_CONTENTION, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SweepDevice d(DeviceShape{.model = k.model});
        d.acquiring = k.acquiring;
        d.runsContinuous = k.continuous;
        d.follow(1, {0, 3});
        d.samples[3] = words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        Responses responses(4, std::vector<double>(12, 0.0));
        const VELMORA_ERRNUM code = codeOf([&] {
            autoCompensateAcquire(d, 1, 0, 12, 0, &responses, 1, 12, nullptr, nullptr, "");
        });
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(d.log, k.log);
        if (code == VELMORA_ERR_OK) {
            EXPECT_DOUBLE_EQ(d.lastPeriod, 1e-4);
            EXPECT_EQ(responses[3][11], 12);
        }
    }
}

// A geometry whose windows leave the sweep, repeats of zero, a stimulus index outside the
// device and result containers too small are refused before anything starts.
TEST_F(Frame, RefusesBadGeometryBeforeStarting) {
    struct Case {
        const char* name;
        int stimulus, hold, response, window, repeats, stride;
        std::size_t channels, samples;
        VELMORA_ERRNUM code;
    };
    const Case cases[] = {
        {"baseline before the sweep", 0, 2, 4, 3, 1, 6, 4, 4, VELMORA_ERR_INTERNAL},
        {"response past the sweep", 0, 2, 11, 2, 1, 13, 4, 11, VELMORA_ERR_INTERNAL},
        {"second repeat past the sweep", 0, 2, 4, 2, 2, 7, 4, 4, VELMORA_ERR_INTERNAL},
        {"zero repeats with a window", 0, 2, 4, 2, 0, 6, 4, 4, VELMORA_ERR_INTERNAL},
        {"negative stride", 0, 2, 4, 2, 1, -6, 4, 4, VELMORA_ERR_INTERNAL},
        {"response vector too short", 0, 2, 4, 2, 1, 6, 4, 3, VELMORA_ERR_INTERNAL},
        {"channel beyond the containers", 0, 2, 4, 2, 1, 6, 2, 4, VELMORA_ERR_INTERNAL},
        {"stimulus outside", 2, 2, 4, 2, 1, 6, 4, 4, VELMORA_ERR_INVALID_STIMULUS},
        {"negative stimulus", -1, 2, 4, 2, 1, 6, 4, 4, VELMORA_ERR_INVALID_STIMULUS},
        {"fits exactly", 0, 2, 4, 2, 2, 6, 4, 4, VELMORA_ERR_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SweepDevice d;
        d.follow(0, {0, 3});
        Responses responses(k.channels, std::vector<double>(k.samples, 0.0));
        std::vector<double> baselines(k.channels, 0.0);
        const VELMORA_ERRNUM code = codeOf([&] {
            autoCompensateAcquire(d, k.stimulus, k.hold, k.response, k.window, &responses,
                                  k.repeats, k.stride, &baselines, nullptr, "");
        });
        EXPECT_EQ(code, k.code);
        if (code != VELMORA_ERR_OK) {
            EXPECT_TRUE(d.log.empty()) << ::testing::PrintToString(d.log);
        }
    }
}

// A channel that delivers fewer samples: the results of the channels before it stay, the
// later ones are untouched, the acquisition is stopped, the dump closed, and the trace stream
// gets the short-read line and the location line.
TEST_F(Frame, ShortReadStopsAndReports) {
    SweepDevice d;
    d.sampleCount = 6;
    d.follow(0, {0, 1, 2});
    d.samples[0] = words({1, 1, 1, 1, 1, 1});
    d.delivered[1] = 4;
    std::ostringstream trace;
    vmu::set_trace_stream(&trace);
    Responses responses(3, std::vector<double>(6, -1.0));
    const VELMORA_ERRNUM code = codeOf([&] {
        autoCompensateAcquire(d, 0, 0, 6, 0, &responses, 1, 6, nullptr, nullptr, "sweep.vmr");
    });
    vmu::set_trace_stream(nullptr);
    EXPECT_EQ(code, VELMORA_ERR_INTERNAL);
    EXPECT_EQ(responses[0], std::vector<double>(6, 1.0));
    EXPECT_EQ(responses[2], std::vector<double>(6, -1.0));
    EXPECT_EQ(d.log, (std::vector<std::string>{"startAcquire 1 0 1 0 0 1", "stopAcquire"}));
    EXPECT_EQ(trace.str(), "actual!=sample ----> 4 != 6\n"
                           "src/auto_compensation/auto_comp, 694, autoCompensateAcquire, "
                           "throwing from here");
    EXPECT_EQ(files(), std::vector<std::string>{"s0_sweep.vmr"});
}

// A stimulus started into the caller's continuous run whose start takes effect late, as when a
// device's clock runs ahead of real time (a simulated one) while the host is still sending it:
// the stream carries more than its margin past the sweep before the copy begins. What the
// stream carried in less time than that margin on the host does not count the start as lost.
class LateStartDevice : public SweepDevice {
public:
    using SweepDevice::SweepDevice;
    ~LateStartDevice() override {
        if (late_.joinable()) {
            late_.join();
        }
    }
    void startStimulus(int*, int, bool, bool, int, bool) override {
        log.push_back("startStimulus late");
        late_ = std::thread([this] {
            OrvanecAPI::AcquisitionChannel* q = getQueue(0);
            long long looked = 0;
            {
                const vmu::LockGuard lock(q->lock);
                q->samplesTaken += streamed;
                looked = looks.load();
            }
            q->condition.notify_all();
            // The sweep has seen what the stream carried before the copy begins.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (looks.load() == looked && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            deliver();
        });
    }
    VELMORA_ERRNUM getAcquireError(int channel) override {
        ++looks;
        return SweepDevice::getAcquireError(channel);
    }
    // Words the stream carries before the copy begins.
    std::uint64_t streamed = 0;

private:
    std::atomic<long long> looks{0};
    std::thread late_;
};

TEST_F(Frame, AStartThatTakesEffectLateInTheCallersRunCompletes) {
    LateStartDevice d;
    d.acquiring = true;
    d.runsContinuous = true;
    d.follow(0, {0});
    d.samples[0] = words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // Three seconds of the stream at the sweep's 0.1 ms period, a second past its margin.
    d.streamed = 30000;
    {
        OrvanecAPI::AcquisitionChannel* q = d.getQueue(0);
        const vmu::LockGuard lock(q->lock);
        q->acquiring = true;
    }
    Responses responses(1, std::vector<double>(12, 0.0));
    EXPECT_EQ(codeOf([&] {
                  autoCompensateAcquire(d, 0, 0, 12, 0, &responses, 1, 12, nullptr, nullptr, "");
              }),
              VELMORA_ERR_OK);
    EXPECT_EQ(responses[0][11], 12);
    EXPECT_EQ(d.log, std::vector<std::string>{"startStimulus late"});
}

// A failed start of the routine's own acquisition is not followed by a stop (what runs then
// is not the routine's).
TEST_F(Frame, FailedStartIsNotStopped) {
    SweepDevice d;
    d.follow(0, {0});
    d.startFails = VELMORA_ERR_HW_BUFFER_OVERFLOW;
    Responses responses(1, std::vector<double>(12, 0.0));
    EXPECT_EQ(codeOf([&] {
                  autoCompensateAcquire(d, 0, 0, 12, 0, &responses, 1, 12, nullptr, nullptr, "");
              }),
              VELMORA_ERR_HW_BUFFER_OVERFLOW);
    EXPECT_EQ(d.log, std::vector<std::string>{"startAcquire 1 0 1 0 0 1"});
}

// The debug recording exists only while a trace stream is set, named after the stimulus and
// the procedure's name, and holds the channels that follow the stimulus.
TEST_F(Frame, DumpOnlyWithATraceStream) {
    SweepDevice d;
    d.follow(1, {2});
    Responses responses(4, std::vector<double>(12, 0.0));
    autoCompensateAcquire(d, 1, 0, 12, 0, &responses, 1, 12, nullptr, nullptr, "x_A.vmr");
    EXPECT_TRUE(files().empty());

    std::ostringstream trace;
    vmu::set_trace_stream(&trace);
    autoCompensateAcquire(d, 1, 0, 12, 0, &responses, 1, 12, nullptr, nullptr, "x_A.vmr");
    autoCompensateAcquire(d, 1, 0, 12, 0, &responses, 1, 12, nullptr, nullptr, "");
    vmu::set_trace_stream(nullptr);
    EXPECT_EQ(files(), std::vector<std::string>{"s1_x_A.vmr"});
    EXPECT_GT(std::filesystem::file_size("s1_x_A.vmr"), 24U);
}

// A stimulus that no channel follows: the acquisition is started and stopped, nothing read.
TEST_F(Frame, NoFollowingChannel) {
    SweepDevice d;
    d.follow(0, {});
    EXPECT_EQ(autoCompensateAcquire(d, 1, 0, 12, 0, nullptr, 1, 12, nullptr, nullptr, ""), 0);
    EXPECT_EQ(d.log, (std::vector<std::string>{"startAcquire 1 0 1 0 0 1", "stopAcquire"}));
}

// The slot form writes each channel's response into its slot of the per-register table.
TEST_F(Frame, SlotFormWritesTheRegistersSlot) {
    SweepDevice d;
    d.sampleCount = 4;
    d.follow(0, {1});
    d.samples[1] = words({2, 2, 6, 8});
    std::vector<std::vector<std::vector<double>>> table(
        2, std::vector<std::vector<double>>(3, std::vector<double>(2, 0.0)));
    autoCompensateAcquire(d, 0, 2, 2, 2, &table, 2, 1, 4, "");
    EXPECT_EQ(table[1][2], (std::vector<double>{4, 6}));
    EXPECT_EQ(table[1][1], (std::vector<double>{0, 0}));
    // A slot the table does not have is refused.
    EXPECT_EQ(codeOf([&] { autoCompensateAcquire(d, 0, 2, 2, 2, &table, 3, 1, 4, ""); }),
              VELMORA_ERR_INTERNAL);
}

TEST(WindowedAverage, MeanAndEmptyWindow) {
    const double values[] = {1.0, 2.0, 6.0};
    EXPECT_DOUBLE_EQ(windowed_average(values, 3), 3.0);
    EXPECT_DOUBLE_EQ(windowed_average(values, 1), 1.0);
    // The values are not read for an empty or negative count.
    EXPECT_EQ(codeOf([] { windowed_average(nullptr, 0); }), VELMORA_ERR_INTERNAL);
    EXPECT_EQ(codeOf([] { windowed_average(nullptr, -3); }), VELMORA_ERR_INTERNAL);
}

// The guard puts the holding level back before the stimulus, once; a failed holding level
// is thrown by restore() and dropped by the destructor, and the stimulus still goes back.
TEST(StimulusGuard, RestoresHoldThenStimulusOnce) {
    SweepDevice d;
    d.holds = {0.0, -0.07};
    d.vcmds[1].add_step(1, 0.01, 0.01, 0, 0);
    {
        RestoreStimulusOnDestruction guard(&d, 1);
        d.setVcmd(OrvanecAPI::makeTestStimulus(d, {{0.0, 0.03}, {0.0, 0.04}, {0.0, 0.03}}), 1);
        d.setStimulusHold(0.0, 1);
        EXPECT_EQ(d.vcmds[1].segment_count(), 3);
        d.log.clear();
    }
    EXPECT_EQ(d.log, (std::vector<std::string>{"setStimulusHold -0.07 1", "setVcmd 1 1"}));
    EXPECT_DOUBLE_EQ(d.holds[1], -0.07);
    EXPECT_EQ(d.vcmds[1].segment_count(), 1);

    d.log.clear();
    {
        RestoreStimulusOnDestruction guard(&d, 1);
        d.setVcmd(OrvanecAPI::makeTestStimulus(d, {{0.0, 0.03}, {0.0, 0.04}}), 1);
        d.log.clear();
        d.holdFails = VELMORA_ERR_NOT_SUPPORTED;
        EXPECT_EQ(codeOf([&] { guard.restore(); }), VELMORA_ERR_NOT_SUPPORTED);
        d.holdFails = VELMORA_ERR_OK;
    }
    EXPECT_EQ(d.log, (std::vector<std::string>{"setStimulusHold -0.07 1", "setVcmd 1 1"}));
    EXPECT_EQ(d.vcmds[1].segment_count(), 1);

    d.log.clear();
    {
        RestoreStimulusOnDestruction guard(&d, 1);
        d.setVcmd(OrvanecAPI::makeTestStimulus(d, {{0.0, 0.03}, {0.0, 0.04}}), 1);
        d.log.clear();
        d.holdFails = VELMORA_ERR_NOT_SUPPORTED;
    }
    d.holdFails = VELMORA_ERR_OK;
    EXPECT_EQ(d.log, (std::vector<std::string>{"setStimulusHold -0.07 1", "setVcmd 1 1"}));
    EXPECT_EQ(d.vcmds[1].segment_count(), 1);
}

} // namespace
