// Sample numbers while other threads start and stop a stimulus in a continuous acquisition,
// through the C interface on the simulated Skiv and Lorimel: a reader takes channel 0 in reads of
// 256 samples while one or two threads start stimulus 0 with multiplier 1 or 2 and stop it, each
// step waiting for the reader to take a few samples more. The module sends its pattern (channel
// 0's word at sample n is n mod 2^16), so each sample shows the number it came from. Whatever
// thread runs late: every read's samples stand one spacing apart (1 or 2 periods) and each
// carries its own number, and no number is handed out twice. With auto-zero the values move
// with each window's mean, so only the numbers are checked there.
#include "fpga_acquisition_support.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fpga_acquisition_test {
namespace {

struct CallsCase {
    const char* serial;
    int callers;   // threads that start and stop the stimulus
    bool autoZero; // auto-zero on channel 0 (a window of 256 samples)
};

std::ostream& operator<<(std::ostream& os, const CallsCase& c) {
    return os << c.serial << " " << c.callers << (c.autoZero ? " callers, auto-zero" : " callers");
}

std::string callsName(const ::testing::TestParamInfo<CallsCase>& info) {
    return std::string(info.param.serial) + "_" + std::to_string(info.param.callers) + "_callers" +
           (info.param.autoZero ? "_auto_zero" : "");
}

struct Read {
    std::uint64_t first = 0;
    std::vector<short> codes;
};

// The reader's progress, for the callers to pace their calls by.
class Progress {
public:
    void add(std::uint64_t n) {
        {
            const std::lock_guard lock(m_);
            taken_ += n;
        }
        changed_.notify_all();
    }
    void finish() {
        {
            const std::lock_guard lock(m_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    std::uint64_t taken() {
        const std::lock_guard lock(m_);
        return taken_;
    }
    // Until the reader has taken `until` samples or finished; false when it finished.
    bool waitFor(std::uint64_t until) {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return taken_ >= until || finished_; });
        return !finished_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::uint64_t taken_ = 0;
    bool finished_ = false;
};

class StimulusCallsNumbers : public SimFixture, public ::testing::WithParamInterface<CallsCase> {};

TEST_P(StimulusCallsNumbers, EveryReadHoldsOneSpacingAndEachNumberOnce) {
    const CallsCase& k = GetParam();
    OpenDevice dev;
    ASSERT_TRUE(dev.open(k.serial));
    const int h = dev.h;
    const double period = dev.device->hwProps.sample_period_min;
    const auto stimulus = threeSteps(300 * period);
    ASSERT_EQ(velmora_stimulus_set(h, stimulus.data(), static_cast<int>(stimulus.size()), 1, 1, 0),
              VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, 1U << 19), VELMORA_ERR_OK);
    if (k.autoZero) {
        ASSERT_EQ(velmora_acquire_enable_auto_zero(h, 0, true, 256), VELMORA_ERR_OK);
    }
    dev.driveClock(0, 4096);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);

    // Each caller: start (multiplier 2, then 1, in turn; with auto-zero 1 only, so that the
    // numbers alone tell where each read ends), wait for the reader to take 30 to 200 samples
    // more, stop, wait again; 60 rounds. A start may meet the stimulus still held by the other
    // caller.
    constexpr int kCalls = 120;
    std::atomic<int> unexpected{0};
    std::atomic<int> starts{0};
    struct Caller {
        std::mt19937 random;
        int call = 0;
        std::uint64_t due = 0; // the reader's progress at which the next call is made
    };
    const auto makeCall = [&](Caller& c, std::uint64_t taken) {
        if (c.call % 2 == 0) {
            const int multiplier = c.call % 4 == 0 && !k.autoZero ? 2 : 1;
            const VELMORA_ERRNUM started =
                velmora_acquire_start_stimulus(h, 0, true, false, multiplier);
            if (started == VELMORA_ERR_OK) {
                starts.fetch_add(1);
            } else if (started != VELMORA_ERR_DEVICE_CONTENTION) {
                unexpected.fetch_add(1);
            }
        } else if (velmora_acquire_stop_stimulus(h, 0, false) != VELMORA_ERR_OK) {
            unexpected.fetch_add(1);
        }
        ++c.call;
        c.due = taken + std::uniform_int_distribution<std::uint64_t>(30, 200)(c.random);
    };
    Progress progress;
    std::vector<std::thread> callers;
    for (int t = 0; t < k.callers; ++t) {
        callers.emplace_back([&, t] {
            Caller c{std::mt19937(58U + static_cast<unsigned>(t))};
            while (c.call < kCalls && progress.waitFor(c.due)) {
                makeCall(c, progress.taken());
            }
        });
    }
    std::atomic<bool> callersDone{false};
    std::thread joiner([&] {
        for (std::thread& c : callers) {
            c.join();
        }
        callersDone.store(true);
    });

    std::vector<Read> reads;
    std::vector<short> buffer(256);
    bool failed = false;
    bool stopped = false;
    for (int n = 0; !failed; ++n) {
        if (n > 200000) {
            ADD_FAILURE() << "the reading never ended";
            break;
        }
        if (callersDone.load() && !stopped) {
            EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
            stopped = true;
        }
        unsigned int got = 0;
        unsigned long long first = 0;
        bool last = false;
        const VELMORA_ERRNUM code = velmora_acquire_read_i(h, 0, static_cast<int>(buffer.size()),
                                                           buffer.data(), &got, &first, &last);
        if (code != VELMORA_ERR_OK) {
            ADD_FAILURE() << "read failed with " << code;
            failed = true;
        }
        if (got > 0) {
            reads.push_back({first, {buffer.begin(), buffer.begin() + got}});
            progress.add(got);
        }
        if (last && stopped) {
            break;
        }
    }
    progress.finish();
    joiner.join();
    if (!stopped) {
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
    EXPECT_EQ(unexpected.load(), 0) << "a stimulus call failed";
    // Each caller's first start finds the stimulus free unless another caller holds it.
    EXPECT_GT(starts.load(), 0);
    RecordProperty("starts", starts.load());
    RecordProperty("reads", static_cast<int>(reads.size()));
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front().first, 0U);

    // The code of sample n is n less a constant (the zero code and the channel's offset).
    const auto constant = static_cast<std::uint16_t>(reads.front().codes.front());
    int wrong = 0;
    const auto report = [&](std::size_t i, const std::string& what) {
        if (++wrong <= 5) {
            const Read& r = reads[i];
            std::ostringstream os;
            os << "read " << i << " at " << r.first << " of " << r.codes.size() << ": " << what;
            if (i > 0) {
                os << " (the read before: at " << reads[i - 1].first << " of "
                   << reads[i - 1].codes.size() << ")";
            }
            ADD_FAILURE() << os.str();
        }
    };
    std::uint64_t nextFree = 0; // the lowest number not handed out yet
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const Read& r = reads[i];
        const auto word = [&](std::size_t j) {
            return static_cast<std::uint16_t>(static_cast<std::uint16_t>(r.codes[j]) - constant);
        };
        std::uint64_t step = 1;
        if (!k.autoZero) {
            if (word(0) != static_cast<std::uint16_t>(r.first)) {
                report(i, "the first sample is the module's word " + std::to_string(word(0)));
            }
            if (r.codes.size() > 1) {
                step = static_cast<std::uint16_t>(word(1) - word(0));
            }
            if (step != 1 && step != 2) {
                report(i, "two samples stand " + std::to_string(step) + " periods apart");
                step = 1;
            }
            for (std::size_t j = 1; j < r.codes.size(); ++j) {
                if (static_cast<std::uint16_t>(word(j) - word(j - 1)) != step) {
                    report(i,
                           "samples of two spacings (" + std::to_string(step) + " and " +
                               std::to_string(static_cast<std::uint16_t>(word(j) - word(j - 1))) +
                               " from sample " + std::to_string(j) + ")");
                    break;
                }
            }
        }
        if (r.first < nextFree) {
            report(i, "numbers from " + std::to_string(r.first) + " handed out again");
        }
        nextFree = std::max(nextFree, r.first + (r.codes.size() - 1) * step + 1);
    }
    EXPECT_EQ(wrong, 0) << "of " << reads.size() << " reads";
    EXPECT_EQ(violations(dev.serial).size(), 0U) << describe(violations(dev.serial));
}

INSTANTIATE_TEST_SUITE_P(Models, StimulusCallsNumbers,
                         ::testing::Values(CallsCase{"SIMSKIV003", 1, false},
                                           CallsCase{"SIMLORIME1", 1, false},
                                           CallsCase{"SIMSKIV003", 2, true}),
                         callsName);

} // namespace
} // namespace fpga_acquisition_test
