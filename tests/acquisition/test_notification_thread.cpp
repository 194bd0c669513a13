// The notification thread: delivery order, the end event, the posting rules, and what a
// callback may do (throw, stop its own acquisition) without taking the process or the
// acquisition down.
#include "acquisition/notification_thread.h"
#include "pipeline_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using OrvanecAPI::AcquireNotificationThread;
using OrvanecAPI::NotificationEvent;
using velmora_test::CallbackLog;
using velmora_test::Delivered;
using velmora_test::DeviceShape;
using TestDevice = velmora_test::PipelineDevice;
using velmora_test::PipelineDevice;

static_assert(offsetof(NotificationEvent, kind) == 0);
static_assert(offsetof(NotificationEvent, index) == 4);
static_assert(offsetof(NotificationEvent, value) == 8);

void post(AcquireNotificationThread& n, std::initializer_list<NotificationEvent> events) {
    {
        const vmu::LockGuard lock(n.eventMutex);
        n.events.insert(n.events.end(), events.begin(), events.end());
    }
    n.eventCondition.notify_all();
}

std::size_t queuedEvents(AcquireNotificationThread& n) {
    const vmu::LockGuard lock(n.eventMutex);
    return n.events.size();
}

TEST(NotificationThread, EndEventTakenWithTwoBehindItDeliversBothThenReturns) {
    TestDevice dev(DeviceShape{.handle = 7});
    CallbackLog log;
    log.attach(dev);
    AcquireNotificationThread n(&dev);
    post(n, {{1, 0, 5}, {0, 0, 0}, {1, 1, 6}, {2, 1, 0x1'0000'0000ULL}});
    std::thread t(std::ref(n));
    t.join();
    const std::vector<Delivered> got = log.events();
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0], (Delivered{1, 7, 0, 5, {}}));
    EXPECT_EQ(got[1], (Delivered{1, 7, 1, 6, {}}));
    EXPECT_EQ(got[2], (Delivered{2, 7, 1, 0x1'0000'0000ULL, {}}));
    for (const Delivered& d : got) {
        EXPECT_NE(d.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(queuedEvents(n), 0U);
}

TEST(NotificationThread, NullCallbacksDrainTheQueueAndAnUnknownKindEndsTheThread) {
    TestDevice dev;
    AcquireNotificationThread n(&dev);
    std::thread t(std::ref(n));
    post(n, {{1, 0, 1024}, {2, 0, 3}});
    post(n, {{5, 0, 0}});
    t.join();
    EXPECT_EQ(queuedEvents(n), 0U);
}

TEST(NotificationThread, DiscardDropsStaleEventsBeforeTheNextRun) {
    TestDevice dev;
    CallbackLog log;
    log.attach(dev);
    AcquireNotificationThread n(&dev);
    post(n, {{1, 0, 1}, {2, 0, 2}});
    n.discardEvents();
    std::thread t(std::ref(n));
    n.postEnd();
    t.join();
    EXPECT_TRUE(log.events().empty());
}

// The acquisition callback gets a 32-bit count, the stimulus callback the whole 64-bit index.
TEST(NotificationThread, CallbackArgumentsKeepTheirWidths) {
    TestDevice dev(DeviceShape{.handle = 3});
    CallbackLog log;
    log.attach(dev);
    AcquireNotificationThread n(&dev);
    std::thread t(std::ref(n));
    post(n, {{1, 2, 0xFFFF'FFFFULL}, {2, 1, 0xFEDC'BA98'7654'3210ULL}});
    n.postEnd();
    t.join();
    const std::vector<Delivered> got = log.events();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0], (Delivered{1, 3, 2, 0xFFFF'FFFFULL, {}}));
    EXPECT_EQ(got[1], (Delivered{2, 3, 1, 0xFEDC'BA98'7654'3210ULL, {}}));
}

// Every callback is the caller's code: whatever it throws is counted, the device's error
// callback (which runs only on the thread of a failed call) does not hear of it, and the next
// event is still delivered.
TEST(NotificationThread, ACallbackThatThrowsIsCountedAndDeliveryGoesOn) {
    static std::vector<VELMORA_ERRNUM> reported;
    reported.clear();
    TestDevice dev;
    CallbackLog log;
    log.attach(dev);
    dev.setErrorCallback(
        [](int, VELMORA_ERRNUM code, const char16_t*) { reported.push_back(code); });
    int calls = 0;
    log.hook = [&calls](const Delivered&) {
        ++calls;
        if (calls == 1) {
            throw VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        if (calls == 2) {
            throw std::runtime_error("not a code");
        }
    };
    AcquireNotificationThread n(&dev);
    std::thread t(std::ref(n));
    post(n, {{1, 0, 1}, {2, 0, 2}, {1, 1, 3}});
    n.postEnd();
    t.join();
    EXPECT_EQ(log.events().size(), 3U);
    EXPECT_EQ(n.callbackFailures(), 2U);
    EXPECT_EQ(n.lastCallbackError(), VELMORA_ERR_INTERNAL);
    EXPECT_TRUE(reported.empty());
}

// Stimulus events: one per set bit below the stimulus count, none for internal runs.
TEST(NotificationPosting, StimulusEventsFollowTheBitsBelowTheStimulusCount) {
    struct Case {
        std::uint16_t status;
        bool internalRun1;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {0x0000, false, {}},        {0x0003, false, {0, 1}},
        {0x0007, false, {0, 1, 2}}, {0xFFF8, false, {}}, // only bits at and above the count
        {0x0002, true, {}},                              // stimulus 1 is an internal run
        {0x0007, true, {0, 2}},
    };
    for (const Case& c : cases) {
        TestDevice dev(DeviceShape{.stimuli = 3});
        dev.vcmds[1].set_internal_run(c.internalRun1);
        velmora_test::ParseRig rig(dev);
        rig.parser.postStimulusEvents(c.status, 0x1'2345'6789ULL);
        std::vector<int> got;
        {
            const vmu::LockGuard lock(rig.parser.notifier.eventMutex);
            for (const NotificationEvent& e : rig.parser.notifier.events) {
                EXPECT_EQ(e.kind, 2);
                EXPECT_EQ(e.value, 0x1'2345'6789ULL);
                got.push_back(e.index);
            }
        }
        EXPECT_EQ(got, c.expected) << "status " << c.status;
    }
}

// A back end whose stop refuses on the notification thread: a callback that stops its own
// acquisition gets VELMORA_ERR_DEVICE_CONTENTION instead of waiting for itself.
class StoppableDevice : public TestDevice {
public:
    StoppableDevice()
        : PipelineDevice(DeviceShape{.channels = 2, .model = VELMORA_HW_MODEL_DELVAR}) {
        hwProps.nstimuli = 1;
    }
    void stopAcquire() override {
        if (rig.parser.onNotificationThread()) {
            throw VELMORA_ERR_DEVICE_CONTENTION;
        }
        rig.finish();
    }
    velmora_test::ParseRig rig{*this};
};

TEST(NotificationThread, StoppingFromInsideACallbackIsRefusedInsteadOfDeadlocking) {
    StoppableDevice dev;
    CallbackLog log;
    log.attach(dev);
    std::vector<VELMORA_ERRNUM> stopResults;
    log.hook = [&](const Delivered& d) {
        if (d.kind == 2) {
            try {
                dev.stopAcquire();
                stopResults.push_back(VELMORA_ERR_OK);
            } catch (VELMORA_ERRNUM code) {
                stopResults.push_back(code);
            }
        }
    };
    velmora_test::continuousRun(dev);
    dev.rig.start(*OrvanecAPI::frameLayoutFor(VELMORA_HW_MODEL_DELVAR), 2);
    velmora_test::FrameStream stream(*OrvanecAPI::frameLayoutFor(VELMORA_HW_MODEL_DELVAR), 2, 128);
    stream.frame(0x1);
    stream.frames(2);
    dev.rig.writer.write(stream.bytes, {0});
    EXPECT_FALSE(dev.rig.parser.onNotificationThread());
    dev.stopAcquire();
    EXPECT_EQ(stopResults, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_DEVICE_CONTENTION});
    EXPECT_FALSE(dev.rig.parser.isRunning());
}

} // namespace
