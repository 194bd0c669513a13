// The ring between two threads: a producer of consecutive values in blocks of odd lengths
// (reserve/commit, with early wraps) or by write, a consumer by read_span/consume or read.
// Every value must arrive once and in order. A side that finds the ring full (or empty) sleeps
// until the other side has done something (every consumer call counts, since even one that
// takes nothing may move the read position over the early wrap), so that each hand-over costs one wake-up however busy the
// processors are; a side that waits a minute for the other (a hang) ends the test as failed.
#include "vmu/circular_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace {

using OrvanecAPI::CircularBuffer;

struct Case {
    bool reserveSide;
    bool spanSide;
    std::size_t capacity; // small rings wrap and fill constantly
};

// What each side has done: its steps, counted under a lock, and a wake-up for the other side.
class Progress {
public:
    std::uint64_t seen(const std::uint64_t& steps) {
        const std::lock_guard lock(m_);
        return steps;
    }
    void moved(std::uint64_t& steps) {
        {
            const std::lock_guard lock(m_);
            ++steps;
        }
        changed_.notify_all();
    }
    // Waits until `steps` has moved past `before`; false after a minute without it (a hang).
    bool awaitPast(const std::uint64_t& steps, std::uint64_t before) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return steps != before; });
    }

    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;

private:
    std::mutex m_;
    std::condition_variable changed_;
};

class RingThreaded : public ::testing::TestWithParam<Case> {};

TEST_P(RingThreaded, EveryValueArrivesOnceInOrder) {
    const Case c = GetParam();
    constexpr std::uint32_t total = 400000;
    CircularBuffer<std::uint32_t> ring;
    ring.resize(c.capacity);
    const std::uint32_t longest =
        static_cast<std::uint32_t>(std::min<std::size_t>(97, c.capacity - 1));
    std::atomic<bool> stop{false};
    std::atomic<bool> producerHung{false};
    bool consumerHung = false;
    Progress progress;

    std::thread producer([&] {
        std::uint32_t next = 0;
        std::uint32_t len = 1;
        std::uint32_t buf[97];
        std::uint32_t failures = 0;
        std::uint64_t consumedAtFirstFailure = 0;
        while (next < total && !stop.load()) {
            len = len % longest + 1;
            const std::uint32_t n = std::min(len, total - next);
            const std::uint64_t consumed = progress.seen(progress.consumed);
            // A block that does not fit may be followed by a shorter one that does: the
            // producer waits for the consumer only once every length has failed since the
            // consumer last moved.
            const auto awaitRoom = [&] {
                if (failures++ == 0) {
                    consumedAtFirstFailure = consumed;
                }
                if (failures < longest) {
                    return;
                }
                failures = 0;
                if (!progress.awaitPast(progress.consumed, consumedAtFirstFailure)) {
                    producerHung.store(true);
                    stop.store(true);
                }
            };
            if (c.reserveSide) {
                std::uint32_t* region = ring.reserve(n);
                if (region == nullptr) {
                    awaitRoom();
                    continue;
                }
                for (std::uint32_t i = 0; i < n; ++i) {
                    region[i] = next + i;
                }
                ring.commit(region + n);
            } else {
                for (std::uint32_t i = 0; i < n; ++i) {
                    buf[i] = next + i;
                }
                if (!ring.write(buf, n)) {
                    awaitRoom();
                    continue;
                }
            }
            next += n;
            failures = 0;
            progress.moved(progress.produced);
        }
    });

    std::uint32_t expected = 0;
    bool ordered = true;
    std::uint32_t out[61];
    while (expected < total && ordered && !stop.load()) {
        const std::uint64_t produced = progress.seen(progress.produced);
        // An empty stretch may only mean that the read position stands at the early wrap and
        // moves with this consume: the consumer waits only for an empty ring.
        const auto awaitValues = [&] {
            if (ring.size() != 0) {
                return;
            }
            if (!progress.awaitPast(progress.produced, produced)) {
                consumerHung = true;
            }
        };
        if (c.spanSide) {
            auto s = ring.read_span();
            for (std::uint32_t v : s) {
                ordered = ordered && v == expected;
                ++expected;
            }
            ring.consume(s.data() + s.size());
            progress.moved(progress.consumed);
            if (s.empty()) {
                awaitValues();
            }
        } else {
            const std::size_t got = ring.read(out, 61);
            for (std::size_t i = 0; i < got; ++i) {
                ordered = ordered && out[i] == expected;
                ++expected;
            }
            progress.moved(progress.consumed);
            if (got == 0) {
                awaitValues();
            }
        }
        if (consumerHung) {
            break;
        }
    }
    stop.store(true);
    producer.join();
    EXPECT_FALSE(producerHung.load()) << "the producer waited a minute for room";
    EXPECT_FALSE(consumerHung) << "the consumer waited a minute for values";
    EXPECT_TRUE(ordered);
    EXPECT_EQ(expected, total);
    EXPECT_EQ(ring.size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Sides, RingThreaded,
                         ::testing::Values(Case{true, true, 1021}, Case{true, false, 1021},
                                           Case{false, true, 1021}, Case{false, false, 1021},
                                           Case{true, true, 7}, Case{true, false, 7},
                                           Case{false, true, 7}, Case{false, false, 7}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.reserveSide ? "Reserve" : "Write") +
                                    (param.param.spanSide ? "Span" : "Read") +
                                    std::to_string(param.param.capacity);
                         });

} // namespace
