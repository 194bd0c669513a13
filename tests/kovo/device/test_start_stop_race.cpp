// Starts and stops of the Kovo called on two threads at once, through the C interface on the
// simulated Kovo with the library's own threads. A hook holds one call in the window where it
// has looked at or switched the run's state but not yet the channels; the other call comes in
// exactly then. The later call waits for the held one, so the device ends up as the two calls
// made one after the other leave it: the packet parser and every channel agree, and a reader
// gets its samples, or the end of an ended run, rather than waiting for ever for samples that
// nothing hands it.
#include "kovo_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

// Only a hang reaches these bounds.
constexpr auto kHangBound = std::chrono::seconds(20);

// The first call that reaches a hook stands in its window until the test opens it; the test
// learns when the other call has either returned or begun to wait for the held one.
class Window {
public:
    // On the held call's thread, at the hook.
    void inWindow() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++entries_ != 1) {
            return;
        }
        held_ = true;
        condition_.notify_all();
        condition_.wait_for(lock, kHangBound, [this] { return open_; });
    }
    // On the other call's thread: it waits for the held call, or it has returned.
    void otherWaits() { mark(otherWaiting_); }
    void otherReturned() { mark(otherReturned_); }

    bool waitHeld() {
        return waitFor([this] { return held_; });
    }
    bool waitOtherWaitsOrReturned() {
        return waitFor([this] { return otherWaiting_ || otherReturned_; });
    }
    void open() { mark(open_); }

private:
    void mark(bool& flag) {
        const std::lock_guard<std::mutex> lock(mutex_);
        flag = true;
        condition_.notify_all();
    }
    template <class Predicate>
    bool waitFor(Predicate done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, kHangBound, done);
    }

    std::mutex mutex_;
    std::condition_variable condition_;
    int entries_ = 0;
    bool held_ = false;
    bool open_ = false;
    bool otherWaiting_ = false;
    bool otherReturned_ = false;
};

// Runs `held` on a thread until it stands in the window, then `other` on a second thread until
// it waits or returns, then lets both finish. Their results go to heldCode and otherCode.
void runAgainstHeldCall(Window& window, const std::function<VELMORA_ERRNUM()>& held,
                        const std::function<VELMORA_ERRNUM()>& other, int& heldCode,
                        int& otherCode) {
    std::thread heldThread([&] { heldCode = held(); });
    const bool inWindow = window.waitHeld();
    EXPECT_TRUE(inWindow) << "the held call did not reach the window";
    std::thread otherThread([&] {
        otherCode = other();
        window.otherReturned();
    });
    EXPECT_TRUE(window.waitOtherWaitsOrReturned());
    window.open();
    heldThread.join();
    otherThread.join();
}

struct ReadOutcome {
    bool returned = false;
    int code = -1;
    bool endOfRun = false;
    long long samples = 0;
};

// Reads channel 0 until `wanted` samples or the end of the run have come. A reader still
// waiting after the bound is a failure; the acquisition is then stopped so that it returns and
// the case ends.
ReadOutcome readChannel0(int h, long long wanted) {
    ReadOutcome outcome;
    std::promise<void> done;
    std::thread reader([&] {
        std::vector<short> data(4096);
        bool last = false;
        int code = VELMORA_ERR_OK;
        long long samples = 0;
        while (code == VELMORA_ERR_OK && !last && samples < wanted) {
            unsigned int actual = 0;
            unsigned long long first = 0;
            const auto count = static_cast<int>(
                std::min<long long>(static_cast<long long>(data.size()), wanted - samples));
            code = velmora_acquire_read_i(h, 0, count, data.data(), &actual, &first, &last);
            samples += actual;
        }
        outcome.code = code;
        outcome.endOfRun = last;
        outcome.samples = samples;
        done.set_value();
    });
    outcome.returned = done.get_future().wait_for(kHangBound) == std::future_status::ready;
    if (!outcome.returned) {
        (void)velmora_acquire_stop(h);
    }
    reader.join();
    return outcome;
}

struct RunCase {
    const char* name;
    bool continuous;
    bool startStimuli;
};

void PrintTo(const RunCase& run, std::ostream* os) { *os << run.name; }

class StartStopRaceTest : public KovoTest, public ::testing::WithParamInterface<RunCase> {};

// The start stands where its parser takes samples for the new run and its channels are not yet
// marked; a stop comes in then. The stop ends the run the start began.
TEST_P(StartStopRaceTest, AStopDuringAStartEndsTheRunItStarted) {
    const RunCase& run = GetParam();
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    velmora_hw_props props{};
    ASSERT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);

    Window window;
    ASSERT_TRUE(setRunHooks(
        h, [&] { window.inWindow(); }, [&] { window.otherWaits(); }));
    int startCode = -1;
    int stopCode = -1;
    runAgainstHeldCall(
        window,
        [&] { return velmora_acquire_start(h, 1, run.continuous, run.startStimuli, false, false); },
        [&] { return velmora_acquire_stop(h); }, startCode, stopCode);
    ASSERT_TRUE(setRunHooks(h, nullptr, nullptr));
    EXPECT_EQ(startCode, VELMORA_ERR_OK);
    EXPECT_EQ(stopCode, VELMORA_ERR_OK);

    // The stop came last: nothing runs, as the parser and every channel see it.
    EXPECT_FALSE(parserAcquiring(h));
    for (int c = 0; c < props.nchans; ++c) {
        EXPECT_FALSE(channelAcquiring(h, c)) << "channel " << c;
    }
    // A reader takes what the run delivered and meets its end.
    const ReadOutcome read = readChannel0(h, 1LL << 40);
    EXPECT_TRUE(read.returned) << "a reader waits on the run that the stop ended";
    EXPECT_EQ(read.code, VELMORA_ERR_OK);
    EXPECT_TRUE(read.endOfRun);
}

INSTANTIATE_TEST_SUITE_P(Runs, StartStopRaceTest,
                         ::testing::Values(RunCase{"continuous", true, false},
                                           RunCase{"finiteWithStimuli", false, true}),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             return info.param.name;
                         });

// A stimulus start on an idle device stands where it has found no acquisition running; a
// continuous acquisition starts on another thread then. The acquisition start follows the
// stimulus start, so its channels record every sample until the stop, rather than being turned
// back by the late stimulus start into following one stimulus and ending their run with it
// while the acquisition goes on.
class StimulusStartRaceTest : public KovoTest {};

TEST_F(StimulusStartRaceTest, AnAcquisitionStartDuringAStimulusStartRecordsEverySample) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);

    Window window;
    ASSERT_TRUE(setRunHooks(
        h, nullptr, [&] { window.otherWaits(); }, [&] { window.inWindow(); }));
    int stimulusCode = -1;
    int startCode = -1;
    runAgainstHeldCall(
        window, [&] { return velmora_acquire_start_stimulus(h, 0, true, false, 1); },
        [&] { return velmora_acquire_start(h, 1, true, false, false, false); }, stimulusCode,
        startCode);
    ASSERT_TRUE(setRunHooks(h, nullptr, nullptr));
    EXPECT_EQ(stimulusCode, VELMORA_ERR_OK);
    EXPECT_EQ(startCode, VELMORA_ERR_OK);
    EXPECT_TRUE(parserAcquiring(h));
    EXPECT_TRUE(channelAcquiring(h, 0));

    // Half a second of the continuous run, in one run.
    const ReadOutcome read = readChannel0(h, 20000);
    EXPECT_TRUE(read.returned) << "a reader of the continuous run waits for samples";
    EXPECT_EQ(read.code, VELMORA_ERR_OK);
    EXPECT_EQ(read.samples, 20000);
    EXPECT_FALSE(read.endOfRun);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

} // namespace
} // namespace kovo_device_test
