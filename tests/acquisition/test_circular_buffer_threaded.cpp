// The ring between two threads: a producer of consecutive values in blocks of odd lengths
// (reserve/commit, with early wraps) or by write, a consumer by read_span/consume or read.
// Every value must arrive once and in order. Waits are bounded: both sides yield and retry,
// and a side that makes no progress for a long time ends the test as failed instead of hanging.
#include "circular_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using OrvanecAPI::CircularBuffer;

struct Case {
    bool reserveSide;
    bool spanSide;
    std::size_t capacity; // small rings wrap and fill constantly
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);

    std::thread producer([&] {
        std::uint32_t next = 0;
        std::uint32_t len = 1;
        std::uint32_t buf[97];
        while (next < total && !stop.load()) {
            len = len % longest + 1;
            const std::uint32_t n = std::min(len, total - next);
            if (c.reserveSide) {
                std::uint32_t* region = ring.reserve(n);
                if (region == nullptr) {
                    std::this_thread::yield();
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
                    std::this_thread::yield();
                    continue;
                }
            }
            next += n;
        }
    });

    std::uint32_t expected = 0;
    bool ordered = true;
    std::uint32_t out[61];
    while (expected < total && ordered) {
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        if (c.spanSide) {
            auto s = ring.read_span();
            for (std::uint32_t v : s) {
                ordered = ordered && v == expected;
                ++expected;
            }
            ring.consume(s.data() + s.size());
            if (s.empty()) {
                std::this_thread::yield();
            }
        } else {
            const std::size_t got = ring.read(out, 61);
            for (std::size_t i = 0; i < got; ++i) {
                ordered = ordered && out[i] == expected;
                ++expected;
            }
            if (got == 0) {
                std::this_thread::yield();
            }
        }
    }
    stop.store(true);
    producer.join();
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
