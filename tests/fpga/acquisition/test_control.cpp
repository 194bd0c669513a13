// Starting and stopping: refusals that change nothing, runs that end by themselves and start
// again, a start that replaces a running acquisition, the busy module, internal runs, callbacks
// that try to stop, and what is thrown on the acquisition thread.
#include "fpga_acquisition_support.h"
#include "support/lock_holder.h"

#include <boost/thread/thread.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace fpga_acquisition_test {
namespace {

using Control = SimFixture;
using OrvanecAPI::AcquireNotificationThread;

constexpr const char* kModule = "SIMORVPLUS";

using velmora_test::LockHolder;

int countCalls(const std::string& serial, int kind, int ep) {
    int n = 0;
    for (const fpsim_call& c : calls(serial)) {
        n += c.kind == kind && c.ep == ep ? 1 : 0;
    }
    return n;
}

TEST_F(Control, MultiplierBelowOneIsRefusedAndTheRunGoesOn) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    dev.driveClock();
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_EQ(drain(dev.h, 0, 500).error, VELMORA_ERR_OK);
    for (const int multiplier : {0, -1, INT_MIN}) {
        EXPECT_EQ(velmora_acquire_start(dev.h, multiplier, false, true, false, false),
                  VELMORA_ERR_INVALID_SAMPLE_PERIOD)
            << multiplier;
        EXPECT_TRUE(dev.device->isAcquiring());
        EXPECT_TRUE(dev.device->isContinuous());
    }
    const Drained more = drain(dev.h, 0, 2000);
    EXPECT_EQ(more.error, VELMORA_ERR_OK);
    EXPECT_EQ(more.values.size(), 2000U);
    EXPECT_EQ(more.gaps, 0);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

// A channel disabled during a continuous run stores nothing more: reads of it take what it
// queued before and then return at once with nothing and the end of its run flagged, where they
// waited for the stop before. Enabling it again is refused while the run goes on, and allowed
// after the stop.
TEST_F(Control, ReadsOfAChannelDisabledDuringARunDoNotWaitForItsEnd) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    ASSERT_GE(dev.device->hwProps.nchans, 2);
    dev.driveClock();
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, false, false), VELMORA_ERR_OK);
    ASSERT_EQ(drain(dev.h, 0, 500).error, VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_enable_channel(dev.h, 1, false), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_enable_channel(dev.h, 1, true), VELMORA_ERR_DEVICE_CONTENTION);

    // Reads until one finds nothing: the queued samples, then the disabled stretch.
    struct Read {
        VELMORA_ERRNUM code = VELMORA_ERR_OK;
        unsigned actual = 0;
        bool last = false;
    };
    std::promise<std::vector<Read>> done;
    std::future<std::vector<Read>> result = done.get_future();
    std::thread reader([h = dev.h, &done] {
        std::vector<Read> reads;
        std::vector<double> data(1 << 16);
        do {
            Read r;
            unsigned long long first = 0;
            r.code = velmora_acquire_read_d(h, 1, static_cast<int>(data.size()), data.data(),
                                            &r.actual, &first, &r.last);
            reads.push_back(r);
        } while (reads.back().code == VELMORA_ERR_OK && reads.back().actual > 0 &&
                 reads.size() < 100);
        done.set_value(reads);
    });
    const bool returned = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A read still waiting returns at the stop.
    EXPECT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    reader.join();
    EXPECT_TRUE(returned) << "a read waited for the end of the run";
    const std::vector<Read> reads = result.get();
    const Read& last = reads.back();
    EXPECT_EQ(last.code, VELMORA_ERR_OK);
    EXPECT_EQ(last.actual, 0U);
    EXPECT_TRUE(last.last);
    EXPECT_EQ(velmora_acquire_enable_channel(dev.h, 1, true), VELMORA_ERR_OK);
}

// Switching every channel off at once while a stimulus plays on some of them is refused, and
// refused whole: the channels before the first that refuses stay on and record on (once off,
// they could not be switched on again before the stop).
TEST_F(Control, ARefusedSwitchOfEveryChannelChangesNone) {
    for (const char* serial : {"SIMDELV128", "SIMNIMBRA2"}) {
        SCOPED_TRACE(serial);
        OpenDevice dev;
        ASSERT_TRUE(dev.open(serial));
        const int h = dev.h;
        const int channels = dev.device->hwProps.nchans;
        ASSERT_GE(channels, 2);
        ASSERT_GE(dev.device->hwProps.nstimuli, 2);
        const velmora_stimulus_segment level{VELMORA_STIMULUS_SEGMENT_SET, 0.01, 0.0, 0.5, 0.0, 0};
        ASSERT_EQ(velmora_stimulus_set(h, &level, 1, 1, 1, 1), VELMORA_ERR_OK);
        for (int c = channels / 2; c < channels; ++c) {
            ASSERT_EQ(velmora_chan_set_stimulus(h, c, 1), VELMORA_ERR_OK);
        }
        dev.driveClock();
        ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
        ASSERT_EQ(drain(h, 0, 500).error, VELMORA_ERR_OK);
        ASSERT_EQ(velmora_acquire_start_stimulus(h, 1, true, false, 1), VELMORA_ERR_OK);

        EXPECT_EQ(velmora_acquire_enable_channel(h, 0x8000, false), VELMORA_ERR_DEVICE_CONTENTION);
        // Channel 0 still records.
        const Drained after = drain(h, 0, 2000);
        EXPECT_EQ(after.error, VELMORA_ERR_OK);
        EXPECT_EQ(after.values.size(), 2000U);
        EXPECT_FALSE(after.hung) << "channel 0 was switched off";
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
}

TEST_F(Control, AFiniteRunEndsByItselfAndStartsAgain) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    const auto stimulus = threeSteps(0.02);
    ASSERT_TRUE(loadEverywhere(dev.h, stimulus));
    const std::uint64_t samples =
        predictedSamples(dev.h, stimulus, dev.device->hwProps.sample_period_min);
    SIM(fpsim_clear_logs)(kModule);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // No stop in between: each start joins the run that ended by itself.
        ASSERT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_OK);
        const Drained d = drain(dev.h, 0);
        EXPECT_EQ(d.error, VELMORA_ERR_OK);
        EXPECT_EQ(d.values.size(), samples);
        ASSERT_TRUE(eventually([&] { return !dev.device->isAcquiring(); }));
    }
    // Three starts and three stops reached the module (trigger-in 0x42 bits 1 and 2).
    int starts = 0;
    int stops = 0;
    for (const fpsim_call& c : calls(kModule)) {
        if (c.kind == FPSIM_CALL_TRIGGER_IN && c.ep == 0x42) {
            starts += c.value == 1 ? 1 : 0;
            stops += c.value == 2 ? 1 : 0;
        }
    }
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(stops, 3);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

TEST_F(Control, AStartEndsTheRunningAcquisitionFirst) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMCASTRA2"));
    const auto stimulus = threeSteps(0.02);
    ASSERT_TRUE(loadEverywhere(dev.h, stimulus));
    const std::uint64_t samples =
        predictedSamples(dev.h, stimulus, dev.device->hwProps.sample_period_min);
    dev.driveClock();
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_EQ(drain(dev.h, 0, 500).error, VELMORA_ERR_OK);

    ASSERT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_OK);
    EXPECT_FALSE(dev.device->isContinuous());
    // What the ended run stored and nobody read comes first, up to the end of its run.
    std::vector<double> buffer(4096);
    bool last = false;
    unsigned long long first = 0;
    for (int reads = 0; !last; ++reads) {
        ASSERT_LT(reads, 10000) << "the ended run never ended";
        unsigned int got = 0;
        unsigned long long index = 0;
        ASSERT_EQ(velmora_acquire_read_d(dev.h, 0, static_cast<int>(buffer.size()), buffer.data(),
                                         &got, &index, &last),
                  VELMORA_ERR_OK);
        first = reads == 0 ? index : first;
    }
    EXPECT_EQ(first, 500U);
    // Then the new run's samples, numbered from its own start.
    const Drained d = drain(dev.h, 0);
    EXPECT_EQ(d.first, 0U);
    EXPECT_EQ(d.error, VELMORA_ERR_OK);
    EXPECT_EQ(d.values.size(), samples);
    ASSERT_TRUE(eventually([&] { return !dev.device->isAcquiring(); }));
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

// A stop of a run whose stream keeps the parser busy: the clock moves whenever the module may
// send, so the byte ring never runs dry while the 96-channel frames (128 rows each) are decoded. The stop
// returns once the stream has stopped and the ring is decoded, however long the stream would
// have gone on (the bound is a hang's).
TEST_F(Control, AStopIsNotHeldUpByAStreamThatKeepsTheParserBusy) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMDELV128"));
    dev.driveClock();
    dev.clock()->release();
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, false, false), VELMORA_ERR_OK);
    // Streaming: channel 0 got a few read blocks.
    ASSERT_TRUE(eventually([&] {
        unsigned int held = 0;
        return velmora_acquire_samples_available(dev.h, 0, &held) == VELMORA_ERR_OK &&
               held >= 4 * 1024;
    }));

    std::mutex m;
    std::condition_variable changed;
    bool returned = false;
    VELMORA_ERRNUM code = VELMORA_ERR_INTERNAL;
    std::thread stopper([&] {
        const VELMORA_ERRNUM c = velmora_acquire_stop(dev.h);
        {
            const std::lock_guard lock(m);
            code = c;
            returned = true;
        }
        changed.notify_all();
    });
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return returned; }))
            << "the stop waited for the stream to pause";
    }
    // Held up or not, the stop ends once the clock stands (the channel is full).
    dev.clock()->watch();
    stopper.join();
    EXPECT_EQ(code, VELMORA_ERR_OK);
    EXPECT_FALSE(dev.device->isAcquiring());
}

// Another task owns the module: the start fails with VELMORA_ERR_DEVICE_CONTENTION and the
// acquisition thread sends nothing; a failed start, internal or not, refuses no later start.
TEST_F(Control, BusyModuleRefusesTheStartAndLeavesNoFlag) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    {
        LockHolder monitor(dev.device->frontPanel->busyMutex());
        SIM(fpsim_clear_logs)(kModule);
        EXPECT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false),
                  VELMORA_ERR_DEVICE_CONTENTION);
        EXPECT_THROW(dev.device->startAcquire(1, true, false, true, false, true), VELMORA_ERRNUM);
        EXPECT_FALSE(dev.device->isAcquiring());
        EXPECT_FALSE(dev.device->acquireThread.internalRun.load());
        EXPECT_EQ(countCalls(kModule, FPSIM_CALL_SET_WIRE_IN, 0x05), 0);
        EXPECT_EQ(countCalls(kModule, FPSIM_CALL_TRIGGER_IN, 0x42), 0);
        EXPECT_EQ(countCalls(kModule, FPSIM_CALL_READ_BLOCK_PIPE, 0xA0), 0);
    }
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    EXPECT_EQ(drain(dev.h, 0, 500).error, VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

// The first stimulus slot that a start packet of the log named and no later stop packet named
// again; -1 when every started slot was stopped after its start.
int slotLeftStarted(const std::vector<fpsim_command>& log) {
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind != FPSIM_CMD_CONTROL || log[i].sub != FPSIM_CONTROL_START_STIMULI) {
            continue;
        }
        int pending = log[i].mask;
        for (std::size_t j = i + 1; j < log.size(); ++j) {
            if (log[j].kind == FPSIM_CMD_CONTROL && log[j].sub == FPSIM_CONTROL_STOP_STIMULI) {
                pending &= ~log[j].mask;
            }
        }
        for (int k = 0; k < 32; ++k) {
            if ((pending & (1 << k)) != 0) {
                return k;
            }
        }
    }
    return -1;
}

int countStimulusStarts(const std::vector<fpsim_command>& log) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const fpsim_command& c) {
        return c.kind == FPSIM_CMD_CONTROL && c.sub == FPSIM_CONTROL_START_STIMULI;
    }));
}

class FailedStart : public SimFixture, public ::testing::WithParamInterface<ModuleCase> {};

// Another task owns the module, so the acquisition a call starts fails: the caller's own start
// with stimuli, or the internal run of a procedure. The call returns
// VELMORA_ERR_DEVICE_CONTENTION and leaves no stimulus it started armed for a later run: every
// stimulus start the module took is followed by a stop of those stimuli, and the device arms
// none for its next run.
TEST_P(FailedStart, LeavesNoStimulusStarted) {
    struct Case {
        const char* name;
        std::function<VELMORA_ERRNUM(int h)> call;
    };
    const Case cases[] = {
        {"finite start with stimuli",
         [](int h) { return velmora_acquire_start(h, 1, false, true, false, false); }},
        {"continuous start with continuous stimuli",
         [](int h) { return velmora_acquire_start(h, 1, true, true, true, false); }},
        {"artifact capture",
         [](int h) { return velmora_auto_artifact_update(h, 0.0, 0.002, 0.01, 0.002, 1, 0); }},
        {"compensation",
         [](int h) {
             return velmora_auto_comp(h, 0.0, 0.002, 0.01, 0.002, false, false, true, false, false,
                                      false, false, false, 1.0, 1, 0);
         }},
    };
    const ModuleCase& m = GetParam();
    OpenDevice dev;
    ASSERT_TRUE(dev.open(m.serial));
    ASSERT_TRUE(loadEverywhere(dev.h, threeSteps(0.02)));
    // The Orvane models start their stimuli with the acquisition, never by a packet.
    const bool startsByPacket =
        m.model != VELMORA_HW_MODEL_ORVANE && m.model != VELMORA_HW_MODEL_ORVANE_PLUS;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fpsim_command> log;
        {
            LockHolder monitor(dev.device->frontPanel->busyMutex());
            SIM(fpsim_clear_logs)(m.serial);
            EXPECT_EQ(c.call(dev.h), VELMORA_ERR_DEVICE_CONTENTION);
            // A direct transfer returns once the module has every command queued before it.
            dev.device->frontPanel->UpdateWireOuts();
            log = commands(m.serial);
        }
        EXPECT_EQ(countStimulusStarts(log) > 0, startsByPacket);
        EXPECT_EQ(slotLeftStarted(log), -1) << "a started stimulus slot was never stopped";
        EXPECT_FALSE(dev.device->acquireThread.stimulusStart.load())
            << "the next run would start the stimuli";
        EXPECT_FALSE(dev.device->isAcquiring());
    }
    EXPECT_EQ(violations(m.serial).size(), 0U) << describe(violations(m.serial));
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, FailedStart, ::testing::ValuesIn(defaultModules()), caseName);

TEST_F(Control, InternalRunRefusesOtherStarts) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    dev.driveClock();
    ASSERT_EQ(dev.device->startAcquire(1, true, false, true, false, true), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false),
              VELMORA_ERR_DEVICE_CONTENTION);
    // The internal run goes on.
    EXPECT_TRUE(dev.device->isAcquiring());
    const fpsim_acquisition_info before = acquisitionInfo(kModule);
    ASSERT_TRUE(
        eventually([&] { return acquisitionInfo(kModule).bytes_sent > before.bytes_sent; }));
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    EXPECT_FALSE(dev.device->acquireThread.internalRun.load());
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

// The acquisition callback runs on the notification thread, which a stop would wait for: a
// stop (or start) from there is refused, and the run goes on.
struct StopFromCallback {
    static inline std::atomic<int> stopResult{-1};
    static inline std::atomic<int> startResult{-1};
    static void callback(int h, int, unsigned int) {
        if (stopResult.load() == -1) {
            stopResult.store(velmora_acquire_stop(h));
            startResult.store(velmora_acquire_start(h, 1, true, false, true, false));
        }
    }
};

TEST_F(Control, CallbacksCannotStopOrStart) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    dev.driveClock();
    StopFromCallback::stopResult.store(-1);
    StopFromCallback::startResult.store(-1);
    ASSERT_EQ(velmora_acquire_set_callback(dev.h, &StopFromCallback::callback, 256),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([] { return StopFromCallback::startResult.load() != -1; }));
    EXPECT_EQ(StopFromCallback::stopResult.load(), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(StopFromCallback::startResult.load(), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(dev.device->isAcquiring());
    EXPECT_EQ(drain(dev.h, 0, 2000).error, VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_set_callback(dev.h, nullptr, 256), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

// The error callback runs only on the thread of a call that failed: acquisition and stimulus
// callbacks that throw on the notification thread do not reach it, and the run goes on.
struct ThrowingCallbacks {
    static inline std::atomic<int> acquired{0};
    static inline std::mutex mutex;
    static inline std::vector<std::pair<VELMORA_ERRNUM, std::thread::id>> reports;
    static void acquire(int, int, unsigned int) {
        if (acquired.fetch_add(1) % 2 == 0) {
            throw VELMORA_ERR_ACQ_CRC_FAILED;
        }
        throw std::runtime_error("acquisition callback failed");
    }
    static void stimulus(int, int, unsigned long long) {
        throw std::runtime_error("stimulus callback failed");
    }
    static void error(int, VELMORA_ERRNUM code, const char16_t*) {
        const std::lock_guard<std::mutex> lock(mutex);
        reports.emplace_back(code, std::this_thread::get_id());
    }
};

TEST_F(Control, CallbacksThatThrowDoNotReachTheErrorCallback) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    dev.driveClock();
    ThrowingCallbacks::acquired.store(0);
    ThrowingCallbacks::reports.clear();
    ASSERT_EQ(velmora_error_set_callback(dev.h, &ThrowingCallbacks::error), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_set_callback(dev.h, &ThrowingCallbacks::acquire, 256),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_callback(dev.h, &ThrowingCallbacks::stimulus), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, true, true, false), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([] { return ThrowingCallbacks::acquired.load() >= 4; }));
    EXPECT_EQ(drain(dev.h, 0, 2000).error, VELMORA_ERR_OK);
    EXPECT_TRUE(dev.device->isAcquiring());
    ASSERT_EQ(velmora_acquire_set_callback(dev.h, nullptr, 256), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_callback(dev.h, nullptr), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    // A call refused on this thread is reported here, and it is the only report.
    EXPECT_EQ(velmora_acquire_enable_auto_zero(dev.h, 0, true, 0),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    const std::lock_guard<std::mutex> lock(ThrowingCallbacks::mutex);
    EXPECT_EQ(ThrowingCallbacks::reports,
              (std::vector<std::pair<VELMORA_ERRNUM, std::thread::id>>{
                  {VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, std::this_thread::get_id()}}));
    ASSERT_EQ(velmora_error_set_callback(dev.h, nullptr), VELMORA_ERR_OK);
}

// The callbacks are the caller's code: they run under the normal scheduling policy at the
// process's own nice value, however high the acquisition's threads run.
struct PriorityInCallback {
    static inline std::atomic<int> policy{-1};
    static inline std::atomic<int> nice{INT_MIN};
    static void callback(int, int, unsigned int) {
        if (policy.load() == -1) {
            errno = 0;
            nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))));
            policy.store(sched_getscheduler(0));
        }
    }
};

TEST_F(Control, CallbacksRunAtTheNormalPriority) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    dev.driveClock();
    PriorityInCallback::policy.store(-1);
    PriorityInCallback::nice.store(INT_MIN);
    ASSERT_EQ(velmora_acquire_set_callback(dev.h, &PriorityInCallback::callback, 256),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([] { return PriorityInCallback::policy.load() != -1; }));
    EXPECT_EQ(PriorityInCallback::policy.load(), SCHED_OTHER);
    EXPECT_EQ(PriorityInCallback::nice.load(), getpriority(PRIO_PROCESS, getpid()));
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_set_callback(dev.h, nullptr, 256), VELMORA_ERR_OK);
}

// A callback that blocks until released, counting the samples announced per channel.
class BlockingCallback {
public:
    static BlockingCallback& instance() {
        static BlockingCallback self;
        return self;
    }
    void reset(int channels) {
        const std::lock_guard lock(m_);
        released_ = false;
        entered_ = false;
        counts_.assign(static_cast<std::size_t>(channels), 0);
    }
    static void callback(int, int channel, unsigned int samples) {
        BlockingCallback& self = instance();
        std::unique_lock lock(self.m_);
        self.entered_ = true;
        self.changed_.notify_all();
        self.changed_.wait(lock, [&] { return self.released_; });
        if (channel >= 0 && static_cast<std::size_t>(channel) < self.counts_.size()) {
            self.counts_[static_cast<std::size_t>(channel)] += samples;
        }
    }
    bool waitEntered() {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_; });
    }
    void release() {
        {
            const std::lock_guard lock(m_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::uint64_t> counts() {
        const std::lock_guard lock(m_);
        return counts_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool released_ = false;
    bool entered_ = false;
    std::vector<std::uint64_t> counts_;
};

// A notification per sample and a callback that does not return: the events queued stay
// bounded (later counts are added up), the stop returns once the callback does, and every
// stored sample is still announced.
TEST_F(Control, NotificationQueueStaysBoundedWhileACallbackBlocks) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule));
    const int channels = dev.device->hwProps.nchans;
    auto& notifier = dev.device->acquireThread.parser.notifier;
    const std::size_t bound = AcquireNotificationThread::kQueueBound;
    BlockingCallback& blocking = BlockingCallback::instance();
    blocking.reset(channels);
    // Enough samples stored for four times the bound of one-sample notifications, and two
    // frames.
    const unsigned int enough = static_cast<unsigned int>(4 * bound / channels + 256);
    dev.driveClock(0, enough);
    ASSERT_EQ(velmora_acquire_set_callback(dev.h, &BlockingCallback::callback, 1), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_TRUE(blocking.waitEntered());
    ASSERT_TRUE(eventually([&] {
        unsigned int available = 0;
        return velmora_acquire_samples_available(dev.h, 0, &available) == VELMORA_ERR_OK &&
               available >= enough;
    }));
    std::size_t queued = 0;
    {
        const vmu::LockGuard lock(notifier.eventMutex);
        queued = notifier.events.size();
    }
    // The bound, the counts of every channel added up while it was reached, and the stimulus
    // events of the run (it starts none).
    EXPECT_LE(queued, bound + static_cast<std::size_t>(channels));

    std::thread stopper([&] { EXPECT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK); });
    blocking.release();
    stopper.join();
    ASSERT_FALSE(dev.device->isAcquiring());
    ASSERT_EQ(velmora_acquire_set_callback(dev.h, nullptr, 1024), VELMORA_ERR_OK);
    // No count was lost: every channel announced what it stored.
    const std::vector<std::uint64_t> announced = blocking.counts();
    for (int c = 0; c < channels; ++c) {
        const Drained d = drain(dev.h, c);
        EXPECT_EQ(d.error, VELMORA_ERR_OK) << "channel " << c;
        EXPECT_EQ(announced[static_cast<std::size_t>(c)], d.values.size()) << "channel " << c;
    }
}

// A device whose operations throw on the acquisition thread when told to.
class ThrowingDevice : public HardwareOpalKelly {
public:
    using HardwareOpalKelly::HardwareOpalKelly;

    enum class Where {
        nowhere,
        sampleCount, // before the run programs the module
        stimulusStop // in the stop path, after the data
    };
    std::atomic<Where> where{Where::nowhere};
    std::thread::id testThread = std::this_thread::get_id();

    std::uint64_t getMaxSampleCount(double samplePeriod) override {
        if (where.load() == Where::sampleCount && std::this_thread::get_id() != testThread) {
            throw VELMORA_ERR_INTERNAL;
        }
        return HardwareOpalKelly::getMaxSampleCount(samplePeriod);
    }
    void stopStimulus(int stimulus, bool continuous) override {
        if (where.load() == Where::stimulusStop && std::this_thread::get_id() != testThread) {
            throw std::runtime_error("stimulus stop failed");
        }
        HardwareOpalKelly::stopStimulus(stimulus, continuous);
    }
};

TEST_F(Control, WhatTheThreadThrowsBecomesTheAcquisitionsError) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open(kModule, [](const std::string& serial, int h) {
        return new ThrowingDevice(serial, h, false);
    }));
    auto& d = dynamic_cast<ThrowingDevice&>(*dev.device);
    const auto stimulus = threeSteps(0.02);
    ASSERT_TRUE(loadEverywhere(dev.h, stimulus));

    // Before the data: the start fails with the code, internal or not, and leaves no flag.
    d.where.store(ThrowingDevice::Where::sampleCount);
    EXPECT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_INTERNAL);
    EXPECT_THROW(d.startAcquire(1, false, true, false, false, true), VELMORA_ERRNUM);
    EXPECT_FALSE(d.isAcquiring());
    EXPECT_FALSE(d.acquireThread.internalRun.load());

    // After the data: the samples arrive, then the reads report the failure.
    d.where.store(ThrowingDevice::Where::stimulusStop);
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_OK);
    const Drained first = drain(dev.h, 0);
    EXPECT_EQ(first.values.size(), predictedSamples(dev.h, stimulus, d.hwProps.sample_period_min));
    ASSERT_TRUE(eventually([&] { return !d.isAcquiring(); }));
    ASSERT_TRUE(eventually([&] { return d.getAcquireError(0) != VELMORA_ERR_OK; }));
    EXPECT_EQ(d.getAcquireError(0), VELMORA_ERR_STD_EXCEPTION);
    EXPECT_EQ(drain(dev.h, 0).error, VELMORA_ERR_STD_EXCEPTION);

    d.where.store(ThrowingDevice::Where::nowhere);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, false, true, false, false), VELMORA_ERR_OK);
    EXPECT_EQ(drain(dev.h, 0).error, VELMORA_ERR_OK);
    EXPECT_EQ(d.getAcquireError(0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

} // namespace
} // namespace fpga_acquisition_test
