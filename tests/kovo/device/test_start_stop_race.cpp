// A stop called on one thread while a start of the Kovo runs on another, through the C
// interface on the simulated Kovo with the library's own threads. A hook holds the start where
// its packet parser already takes samples for the new run but its channels are not yet marked
// for it; the stop comes in exactly then. The stop waits for the start and ends the run it
// started: afterwards the parser and every channel agree that nothing runs, and a reader of
// the ended run gets what was delivered and returns, rather than waiting for ever for samples
// that nothing hands it.
#include "kovo_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

// Only a hang reaches these bounds.
constexpr auto kHangBound = std::chrono::seconds(20);

// The first start stands in the window until the test opens it; the test learns when the stop
// has either finished or begun to wait for the start.
class StartWindow {
public:
    // On the starting thread, inside the start.
    void inStart() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++starts_ != 1) {
            return;
        }
        held_ = true;
        condition_.notify_all();
        condition_.wait_for(lock, kHangBound, [this] { return open_; });
    }
    // On the stopping thread: it waits for the start, or it has returned.
    void stopWaits() { mark(stopWaiting_); }
    void stopReturned() { mark(stopReturned_); }

    bool waitHeld() {
        return waitFor([this] { return held_; });
    }
    bool waitStopWaitsOrReturned() {
        return waitFor([this] { return stopWaiting_ || stopReturned_; });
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
    int starts_ = 0;
    bool held_ = false;
    bool open_ = false;
    bool stopWaiting_ = false;
    bool stopReturned_ = false;
};

struct RunCase {
    const char* name;
    bool continuous;
    bool startStimuli;
};

void PrintTo(const RunCase& run, std::ostream* os) { *os << run.name; }

class StartStopRaceTest : public KovoTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(StartStopRaceTest, AStopDuringAStartEndsTheRunItStarted) {
    const RunCase& run = GetParam();
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    velmora_hw_props props{};
    ASSERT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);

    StartWindow window;
    ASSERT_TRUE(setRunHooks(
        h, [&] { window.inStart(); }, [&] { window.stopWaits(); }));
    std::atomic<int> startCode{-1};
    std::atomic<int> stopCode{-1};
    std::thread starter([&] {
        startCode = velmora_acquire_start(h, 1, run.continuous, run.startStimuli, false, false);
    });
    const bool held = window.waitHeld();
    EXPECT_TRUE(held) << "the start did not reach the window";
    std::thread stopper([&] {
        stopCode = velmora_acquire_stop(h);
        window.stopReturned();
    });
    EXPECT_TRUE(window.waitStopWaitsOrReturned());
    window.open();
    starter.join();
    stopper.join();
    ASSERT_TRUE(setRunHooks(h, nullptr, nullptr));
    EXPECT_EQ(startCode.load(), VELMORA_ERR_OK);
    EXPECT_EQ(stopCode.load(), VELMORA_ERR_OK);

    // The stop came last: nothing runs, as the parser and every channel see it.
    EXPECT_FALSE(parserAcquiring(h));
    for (int c = 0; c < props.nchans; ++c) {
        EXPECT_FALSE(channelAcquiring(h, c)) << "channel " << c;
    }

    // A reader takes what the run delivered and meets its end.
    std::atomic<int> readCode{-1};
    std::atomic<bool> ended{false};
    std::promise<void> returned;
    std::thread reader([&] {
        std::vector<short> data(65536);
        bool last = false;
        int code = VELMORA_ERR_OK;
        for (int i = 0; i < 1000 && code == VELMORA_ERR_OK && !last; ++i) {
            unsigned int actual = 0;
            unsigned long long first = 0;
            code = velmora_acquire_read_i(h, 0, static_cast<int>(data.size()), data.data(), &actual,
                                          &first, &last);
        }
        readCode = code;
        ended = last;
        returned.set_value();
    });
    const bool readerReturned =
        returned.get_future().wait_for(kHangBound) == std::future_status::ready;
    EXPECT_TRUE(readerReturned) << "a reader waits on the run that the stop ended";
    if (!readerReturned) {
        // Ends the reader's wait, so that a failing case does not hang the suite.
        (void)velmora_acquire_stop(h);
    }
    reader.join();
    EXPECT_EQ(readCode.load(), VELMORA_ERR_OK);
    EXPECT_TRUE(ended.load());
}

INSTANTIATE_TEST_SUITE_P(Runs, StartStopRaceTest,
                         ::testing::Values(RunCase{"continuous", true, false},
                                           RunCase{"finiteWithStimuli", false, true}),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace kovo_device_test
