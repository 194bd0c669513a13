// Diagnostics on a test device: the run and its message lists, and the stimulus step's
// internal acquisitions, fed by a startAcquire of the test's own that fills the channels'
// internal queues. Shows pass, failure and the failure texts, the order of the device calls
// per model, and that an acquisition the diagnostics started is stopped on every way out.
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace velmora_test;

namespace {

using Results = std::vector<std::vector<std::int16_t>>;

// Sample i of channel c as the test device delivers it.
std::int16_t sampleOf(int c, int i) { return static_cast<std::int16_t>(1000 * (c + 1) + i); }

// A test device whose steps add the messages a test gives them, and whose acquisitions fill
// the internal queues: startAcquire pushes delivered[c] samples into channel c's internal
// queue (under the channel lock), as a back end's threads would during an internal run.
class DiagDevice : public TestDevice {
public:
    using TestDevice::TestDevice;

    void DiagnosticsRunCommon() override {
        for (const auto& m : commonPasses) {
            diagnosticsPassMessages.push_back(m);
        }
    }
    void DiagnosticsRunBoard() override {
        for (const auto& m : boardFailures) {
            diagnosticsFailureMessages.push_back(m);
        }
        if (boardThrows != VELMORA_ERR_OK) {
            throw boardThrows;
        }
    }

    // Moves every channel into the stimulus's set, as the channel operations do.
    void setStimulusSelect(int channel, int stimulus, bool writeRegister) override {
        calls.push_back("setStimulusSelect " + std::to_string(channel) + " " +
                        std::to_string(stimulus) + " " + flag(writeRegister));
        const vmu::LockGuard lock(stimulusChannelsMutex);
        stimulusChannels.assign(static_cast<std::size_t>(hwProps.nstimuli) + 1, {});
        for (int c = 0; c < hwProps.nchans; ++c) {
            stimulusChannels[static_cast<std::size_t>(stimulus)].insert(c);
        }
    }
    // Puts exactly these channels into the set of a stimulus.
    void follow(int stimulus, std::vector<int> list) {
        const vmu::LockGuard lock(stimulusChannelsMutex);
        stimulusChannels.assign(static_cast<std::size_t>(hwProps.nstimuli) + 1, {});
        stimulusChannels[static_cast<std::size_t>(stimulus)].insert(list.begin(), list.end());
    }

    std::uint64_t getStimulusSampleCount(int stimulus, double samplePeriod) override {
        calls.push_back("getStimulusSampleCount " + std::to_string(stimulus));
        lastSamplePeriod = samplePeriod;
        if (countThrows != VELMORA_ERR_OK) {
            throw countThrows;
        }
        return sampleCount;
    }

    VELMORA_ERRNUM startAcquire(int multiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override {
        calls.push_back("startAcquire " + std::to_string(multiplier) + " " + flag(continuous) +
                        " " + flag(startStimuli) + " " + flag(continuousStimuli) + " " +
                        flag(startOnTrigger) + " " + flag(internalRun));
        if (startThrows != VELMORA_ERR_OK) {
            throw startThrows;
        }
        for (int c = 0; c < hwProps.nchans; ++c) {
            OrvanecAPI::AcquisitionChannel* q = getQueue(c);
            const int n = delivered.count(c) ? delivered[c] : static_cast<int>(sampleCount);
            {
                const vmu::LockGuard lock(q->lock);
                q->internalQueue.clear();
                for (int i = 0; i < n; ++i) {
                    q->internalQueue.push_back(sampleOf(c, i));
                }
            }
            q->condition.notify_all();
        }
        return startResult;
    }

    // Counts every stop tried, also one that fails.
    void stopAcquire() override {
        ++stopsTried;
        TestDevice::stopAcquire();
    }

    std::size_t internalLeft(int c) {
        OrvanecAPI::AcquisitionChannel* q = getQueue(c);
        const vmu::LockGuard lock(q->lock);
        return q->internalQueue.size();
    }

    std::vector<std::u16string> commonPasses;
    std::vector<std::u16string> boardFailures;
    VELMORA_ERRNUM boardThrows = VELMORA_ERR_OK;
    std::uint64_t sampleCount = 5;
    std::map<int, int> delivered;
    VELMORA_ERRNUM startThrows = VELMORA_ERR_OK;
    VELMORA_ERRNUM startResult = VELMORA_ERR_OK;
    VELMORA_ERRNUM countThrows = VELMORA_ERR_OK;
    double lastSamplePeriod = 0.0;
    int stopsTried = 0;
};

DeviceShape shapeOf(VELMORA_HW_MODEL model, int channels = 4, int stimuli = 2) {
    DeviceShape s;
    s.model = model;
    s.channels = channels;
    s.stimuli = stimuli;
    return s;
}

// ---- The run and its lists ---------------------------------------------------------------

TEST(Diagnostics, RunCountsAndHandsOutTheMessagesOfItsSteps) {
    DiagDevice device;
    device.commonPasses = {u"Rail +5V: 5.01 V", u"Rail -5V: -4.98 V"};
    device.boardFailures = {u"Rail +12V: 10.2 V out of limits"};
    int passes = -1;
    int failures = -1;
    device.DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(failures, 1);

    const char16_t* text = nullptr;
    device.DiagnosticsGetPass(1, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"Rail -5V: -4.98 V");
    device.DiagnosticsGetFailure(0, &text);
    EXPECT_EQ(std::u16string(text), u"Rail +12V: 10.2 V out of limits");
    // The same pointer until the next run.
    const char16_t* again = nullptr;
    device.DiagnosticsGetFailure(0, &again);
    EXPECT_EQ(again, text);

    // Indexes outside a list leave the output as it was and report nothing.
    const char16_t marker[] = u"unchanged";
    for (int index : {-1, 2, 1000}) {
        const char16_t* out = marker;
        EXPECT_NO_THROW(device.DiagnosticsGetPass(index, &out));
        EXPECT_EQ(out, marker) << index;
    }
    for (int index : {-1, 1}) {
        const char16_t* out = marker;
        device.DiagnosticsGetFailure(index, &out);
        EXPECT_EQ(out, marker) << index;
    }
}

TEST(Diagnostics, ASecondRunReplacesTheFirst) {
    DiagDevice device;
    device.commonPasses = {u"a", u"b", u"c"};
    device.boardFailures = {u"x"};
    int passes = 0;
    int failures = 0;
    device.DiagnosticsRun(&passes, &failures);
    device.commonPasses = {u"d"};
    device.boardFailures = {};
    device.DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(failures, 0);
    const char16_t* text = nullptr;
    device.DiagnosticsGetPass(0, &text);
    EXPECT_EQ(std::u16string(text), u"d");
    const char16_t* marker = u"none";
    const char16_t* out = marker;
    device.DiagnosticsGetFailure(0, &out);
    EXPECT_EQ(out, marker);
}

// A device without steps of its own (the interface's): nothing passes, nothing fails.
TEST(Diagnostics, TheInterfaceStepsAddNothing) {
    TestDevice device;
    int passes = -1;
    int failures = -1;
    device.DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(failures, 0);
}

TEST(Diagnostics, AFailingStepLeavesTheCountsUnwrittenAndKeepsWhatWasAdded) {
    DiagDevice device;
    device.commonPasses = {u"ok"};
    device.boardFailures = {u"half"};
    device.boardThrows = VELMORA_ERR_DEVICE_CONTENTION;
    int passes = -7;
    int failures = -7;
    EXPECT_THROW(
        {
            try {
                device.DiagnosticsRun(&passes, &failures);
            } catch (VELMORA_ERRNUM code) {
                EXPECT_EQ(code, VELMORA_ERR_DEVICE_CONTENTION);
                throw;
            }
        },
        VELMORA_ERRNUM);
    EXPECT_EQ(passes, -7);
    EXPECT_EQ(failures, -7);
    const char16_t* text = nullptr;
    device.DiagnosticsGetPass(0, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"ok");
    device.DiagnosticsGetFailure(0, &text);
    EXPECT_EQ(std::u16string(text), u"half");
}

// ---- Internal acquisitions -------------------------------------------------------------

// Every stimulus is played once with every channel following it; the calls per model.
TEST(DiagnosticsStimuli, EachStimulusStartsReadsAndStopsOneInternalRun) {
    struct Case {
        VELMORA_HW_MODEL model;
        bool stimulusFirst;
    };
    const Case cases[] = {
        {VELMORA_HW_MODEL_ORVANE, false}, {VELMORA_HW_MODEL_ORVANE_PLUS, false},
        {VELMORA_HW_MODEL_SKIV, true},    {VELMORA_HW_MODEL_DELVAR, true},
        {VELMORA_HW_MODEL_NIMBRA, false}, {VELMORA_HW_MODEL_CASTRA, true},
        {VELMORA_HW_MODEL_KELVO, true},   {VELMORA_HW_MODEL_LORIMEL, false},
        {VELMORA_HW_MODEL_KOVO, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.model));
        DiagDevice device(shapeOf(k.model, 3, 2));
        device.hwProps.sample_period_min = 5e-6;
        device.DiagnosticsRunStimuli();
        std::vector<std::string> expected;
        for (int n = 0; n < 2; ++n) {
            const std::string s = std::to_string(n);
            expected.push_back("setStimulusSelect 32768 " + s + " 1");
            if (k.stimulusFirst) {
                expected.push_back("startStimulus [" + s + "] 1 1 0 1 1");
                expected.push_back("startAcquire 1 0 0 0 0 1");
            } else {
                expected.push_back("startAcquire 1 0 1 0 0 1");
            }
            expected.push_back("getStimulusSampleCount " + s);
            expected.push_back("stopAcquire");
        }
        EXPECT_EQ(device.calls, expected);
        EXPECT_DOUBLE_EQ(device.lastSamplePeriod, 5e-6);
        // Every channel's samples were taken.
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(device.internalLeft(c), 0u) << c;
        }
    }
}

// Only the channels that follow the stimulus are read, each into its own slot of the store.
TEST(DiagnosticsStimuli, ReadsExactlyTheFollowingChannelsIntoTheStore) {
    DiagDevice device(shapeOf(VELMORA_HW_MODEL_ORVANE, 6, 2));
    device.sampleCount = 4;
    device.follow(1, {2, 5});
    Results results;
    device.DiagnosticsAcquire(1, results);
    ASSERT_GE(results.size(), 6u);
    for (int c = 0; c < 6; ++c) {
        const auto& got = results[static_cast<std::size_t>(c)];
        if (c == 2 || c == 5) {
            const std::vector<std::int16_t> want = {sampleOf(c, 0), sampleOf(c, 1), sampleOf(c, 2),
                                                    sampleOf(c, 3)};
            EXPECT_EQ(got, want) << c;
            EXPECT_EQ(device.internalLeft(c), 0u) << c;
        } else {
            EXPECT_TRUE(got.empty()) << c;
            EXPECT_EQ(device.internalLeft(c), 4u) << c;
        }
    }
    EXPECT_EQ(device.stopsTried, 1);
}

TEST(DiagnosticsStimuli, AStimulusNobodyFollowsStartsAndStopsAndReadsNothing) {
    DiagDevice device(shapeOf(VELMORA_HW_MODEL_ORVANE, 3, 2));
    device.follow(0, {0, 1, 2});
    Results results;
    device.DiagnosticsAcquire(1, results);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(device.calls, (std::vector<std::string>{"startAcquire 1 0 1 0 0 1",
                                                      "getStimulusSampleCount 1", "stopAcquire"}));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(device.internalLeft(c), 5u);
    }
}

// A channel that delivers fewer samples than the stimulus has: VELMORA_ERR_INTERNAL with its
// location line, later channels unread, and the acquisition stopped all the same.
TEST(DiagnosticsStimuli, AShortChannelFailsWithItsLocationLineAndTheRunIsStopped) {
    DiagDevice device(shapeOf(VELMORA_HW_MODEL_DELVAR, 4, 1));
    device.sampleCount = 10;
    device.delivered = {{1, 7}};
    StreamCapture err(std::cerr);
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    try {
        device.DiagnosticsRunStimuli();
    } catch (VELMORA_ERRNUM thrown) {
        code = thrown;
    }
    EXPECT_EQ(code, VELMORA_ERR_INTERNAL);
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        is_location_line(lines[0], location("hardware_diagnostics", 81, "DiagnosticsAcquire")))
        << lines[0];
    EXPECT_EQ(device.calls.back(), "stopAcquire");
    EXPECT_EQ(device.stopsTried, 1);
    EXPECT_EQ(device.internalLeft(0), 0u);
    EXPECT_EQ(device.internalLeft(1), 0u);
    EXPECT_EQ(device.internalLeft(2), 10u); // not read after the failure
    EXPECT_EQ(device.internalLeft(3), 10u);
}

// Every way out after the start stops the acquisition; a start that failed stops nothing
// (what runs then may be the caller's own acquisition). The first error is the one seen.
TEST(DiagnosticsStimuli, TheAcquisitionIsStoppedOnEveryWayOutAfterItsStart) {
    struct Case {
        const char* what;
        std::function<void(DiagDevice&)> arrange;
        VELMORA_ERRNUM code;
        int stops; // stops tried
    };
    const std::vector<Case> cases = {
        {"completes", [](DiagDevice&) {}, VELMORA_ERR_OK, 1},
        {"short channel",
         [](DiagDevice& d) {
             d.delivered = {{0, 1}};
         },
         VELMORA_ERR_INTERNAL, 1},
        {"read error",
         [](DiagDevice& d) {
             d.delivered = {{0, 0}};
             d.acquireError = VELMORA_ERR_HW_BUFFER_OVERFLOW;
         },
         VELMORA_ERR_HW_BUFFER_OVERFLOW, 1},
        {"sample count throws", [](DiagDevice& d) { d.countThrows = VELMORA_ERR_INVALID_STIMULUS; },
         VELMORA_ERR_INVALID_STIMULUS, 1},
        {"stop fails after a short channel",
         [](DiagDevice& d) {
             d.delivered = {{0, 1}};
             d.failOn = "stopAcquire";
             d.failCode = VELMORA_ERR_DEVICE_CONTENTION;
         },
         VELMORA_ERR_INTERNAL, 1},
        {"stop fails after a good run",
         [](DiagDevice& d) {
             d.failOn = "stopAcquire";
             d.failCode = VELMORA_ERR_DEVICE_CONTENTION;
         },
         VELMORA_ERR_DEVICE_CONTENTION, 1},
        {"start throws", [](DiagDevice& d) { d.startThrows = VELMORA_ERR_DEVICE_CONTENTION; },
         VELMORA_ERR_DEVICE_CONTENTION, 0},
        {"start returns a code", [](DiagDevice& d) { d.startResult = VELMORA_ERR_NOT_SUPPORTED; },
         VELMORA_ERR_NOT_SUPPORTED, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DiagDevice device(shapeOf(VELMORA_HW_MODEL_ORVANE_PLUS, 2, 1));
        device.follow(0, {0, 1});
        k.arrange(device);
        StreamCapture err(std::cerr);
        VELMORA_ERRNUM code = VELMORA_ERR_OK;
        Results results;
        try {
            device.DiagnosticsAcquire(0, results);
        } catch (VELMORA_ERRNUM thrown) {
            code = thrown;
        }
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(device.stopsTried, k.stops);
    }
}

} // namespace
