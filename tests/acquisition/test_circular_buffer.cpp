#include "vmu/circular_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace {

using OrvanecAPI::CircularBuffer;

// Fills n elements at a reserved region with consecutive values from next.
void fill(int* region, std::size_t n, int& next) {
    for (std::size_t i = 0; i < n; ++i) {
        region[i] = next++;
    }
}

std::vector<int> spanOf(CircularBuffer<int>& ring) {
    auto s = ring.read_span();
    return {s.begin(), s.end()};
}

TEST(CircularBuffer, ReserveExactlyTheFreeRoomMakesTheRingFull) {
    CircularBuffer<int> ring;
    ring.resize(8);
    int next = 0;
    int* a = ring.reserve(6);
    ASSERT_NE(a, nullptr);
    fill(a, 6, next);
    ring.commit(a + 6);
    ring.consume(ring.read_span().data() + 4); // read at 4, write at 6
    int* b = ring.reserve(2);                  // the tail [6, 8)
    ASSERT_EQ(b, a + 6);
    fill(b, 2, next);
    ring.commit(b + 2); // write wraps to 0
    int* c = ring.reserve(4);
    ASSERT_EQ(c, a); // [0, 4): exactly the room before the read position
    fill(c, 4, next);
    ring.commit(c + 4);
    EXPECT_EQ(ring.size(), 8U);
    EXPECT_EQ(ring.reserve(1), nullptr);
    EXPECT_FALSE(ring.write(&next, 1));
    EXPECT_EQ(spanOf(ring), (std::vector<int>{4, 5, 6, 7}));
    // Consuming nothing keeps a full ring full.
    ring.consume(ring.read_span().data());
    EXPECT_EQ(ring.size(), 8U);
    ring.consume(ring.read_span().data() + 4);
    EXPECT_EQ(spanOf(ring), (std::vector<int>{8, 9, 10, 11}));
}

TEST(CircularBuffer, EarlyWrapMovesBackAndTheConsumerWrapsAtIt) {
    CircularBuffer<int> ring;
    ring.resize(10);
    int next = 0;
    int* a = ring.reserve(7);
    fill(a, 7, next);
    ring.commit(a + 7);
    ring.consume(a + 5); // [5, 7) stored, 3 free at the end, 5 at the start
    int* b = ring.reserve(4);
    ASSERT_EQ(b, a); // early wrap
    fill(b, 4, next);
    ring.commit(b + 4);
    EXPECT_EQ(ring.size(), 6U);
    auto first = ring.read_span();
    EXPECT_EQ(std::vector<int>(first.begin(), first.end()), (std::vector<int>{5, 6}));
    ring.consume(first.data() + first.size()); // at back_ptr: wraps
    EXPECT_EQ(spanOf(ring), (std::vector<int>{7, 8, 9, 10}));
}

TEST(CircularBuffer, ConsumerStaysAtBackWhileTheProducerStandsThere) {
    CircularBuffer<int> ring;
    ring.resize(10);
    int next = 0;
    int* a = ring.reserve(7);
    fill(a, 7, next);
    ring.commit(a + 7);
    ring.consume(a + 5);
    int* b = ring.reserve(4); // early wrap, back := 7, not committed yet
    ASSERT_EQ(b, a);
    auto s = ring.read_span();
    ring.consume(s.data() + s.size()); // at back, producer at back: stays
    EXPECT_EQ(ring.size(), 0U);
    EXPECT_TRUE(ring.read_span().empty());
    fill(b, 3, next);
    ring.commit(b + 3); // fewer than reserved
    EXPECT_EQ(ring.size(), 3U);
    auto empty = ring.read_span();
    EXPECT_TRUE(empty.empty());
    ring.consume(empty.data()); // the empty stretch at back wraps
    EXPECT_EQ(spanOf(ring), (std::vector<int>{7, 8, 9}));
}

TEST(CircularBuffer, CommitOfNothingLeavesAnEmptyRingEmpty) {
    CircularBuffer<int> ring;
    ring.resize(4);
    int* a = ring.reserve(2);
    ring.commit(a);
    EXPECT_EQ(ring.size(), 0U);
    EXPECT_NE(ring.reserve(4), nullptr);
}

TEST(CircularBuffer, ReserveOfTheWholeRingFillsIt) {
    CircularBuffer<int> ring;
    ring.resize(4);
    int next = 0;
    int* a = ring.reserve(4);
    ASSERT_NE(a, nullptr);
    fill(a, 4, next);
    ring.commit(a + 4);
    EXPECT_EQ(ring.size(), 4U);
    EXPECT_EQ(spanOf(ring), (std::vector<int>{0, 1, 2, 3}));
}

TEST(CircularBuffer, WriteNeverFillsAndSplitsAtTheEnd) {
    CircularBuffer<int> ring;
    ring.resize(8);
    std::vector<int> src(8);
    std::iota(src.begin(), src.end(), 0);
    EXPECT_FALSE(ring.write(src.data(), 8)); // exactly the free room
    ASSERT_TRUE(ring.write(src.data(), 6));
    std::vector<int> out(4);
    EXPECT_EQ(ring.read(out.data(), 4), 4U);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_TRUE(ring.write(src.data(), 5));  // 2 at the end, 3 at the start
    EXPECT_FALSE(ring.write(src.data(), 1)); // 1 free: would fill
    EXPECT_EQ(ring.size(), 7U);
    std::vector<int> all(20, -1);
    EXPECT_EQ(ring.read(all.data(), 20), 7U); // more than stored: what is there
    all.resize(7);
    EXPECT_EQ(all, (std::vector<int>{4, 5, 0, 1, 2, 3, 4}));
    EXPECT_EQ(ring.size(), 0U);
}

TEST(CircularBuffer, ReadAcrossTheWrapInTwoParts) {
    CircularBuffer<int> ring;
    ring.resize(6);
    std::vector<int> src{1, 2, 3, 4, 5};
    ASSERT_TRUE(ring.write(src.data(), 4));
    std::vector<int> out(3);
    ring.read(out.data(), 3);
    ASSERT_TRUE(ring.write(src.data(), 3)); // [3, 6) holds 4 1 2, then 3 at 0
    std::vector<int> two(2);
    EXPECT_EQ(ring.read(two.data(), 2), 2U); // inside the first part
    EXPECT_EQ(two, (std::vector<int>{4, 1}));
    std::vector<int> rest(5);
    EXPECT_EQ(ring.read(rest.data(), 5), 2U);
    rest.resize(2);
    EXPECT_EQ(rest, (std::vector<int>{2, 3}));
}

TEST(CircularBuffer, EarlyWrapOnAnEmptyRingNearTheEnd) {
    CircularBuffer<int> ring;
    ring.resize(8);
    std::vector<int> src(6, 1);
    ASSERT_TRUE(ring.write(src.data(), 6));
    std::vector<int> out(6);
    ring.read(out.data(), 6); // empty, positions at 6
    int* a = ring.reserve(5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, ring.read_span().data() - 6);
    a[0] = 42;
    ring.commit(a + 1);
    auto s = ring.read_span();
    ring.consume(s.data() + s.size());
    EXPECT_EQ(spanOf(ring), (std::vector<int>{42}));
}

TEST(CircularBufferDeathTest, ConsumeOutsideTheStorageIsAnInvariantFailure) {
    CircularBuffer<int> ring;
    ring.resize(4);
    const int* begin = ring.read_span().data();
    EXPECT_DEATH(ring.consume(begin + 5), "element<=back_ptr");
}

} // namespace

namespace {

using OrvanecAPI::CircularBuffer;

// The consumer waits at back_ptr (it emptied the ring while the producer stood there); a
// region that would end exactly at back_ptr is refused, one element shorter is not, and
// nothing written is lost.
TEST(CircularBuffer, RegionEndingAtBackWhileTheConsumerWaitsThereIsRefused) {
    CircularBuffer<int> ring;
    ring.resize(10);
    int* a = ring.reserve(7);
    ring.commit(a + 7);
    ring.consume(a + 7);      // empty at 7
    int* b = ring.reserve(4); // early wrap: back := 7
    ASSERT_EQ(b, a);
    b[0] = 1;
    b[1] = 2;
    ring.commit(b + 2); // write at 2, read waits at 7 = back
    EXPECT_EQ(ring.reserve(5), nullptr);
    int* c = ring.reserve(4);
    ASSERT_EQ(c, a + 2);
    for (int i = 0; i < 4; ++i) {
        c[i] = 3 + i;
    }
    ring.commit(c + 4);
    EXPECT_EQ(ring.size(), 6U);
    auto s = ring.read_span();
    ring.consume(s.data() + s.size()); // the empty stretch at back wraps
    auto t = ring.read_span();
    EXPECT_EQ(std::vector<int>(t.begin(), t.end()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// An empty ring whose positions stand at p cannot hand out an early-wrapped region of p
// elements: its commit would end at the new back_ptr.
TEST(CircularBuffer, EarlyWrapAsLongAsTheReadPositionOnAnEmptyRingIsRefused) {
    CircularBuffer<int> ring;
    ring.resize(10);
    int* a = ring.reserve(6);
    ring.commit(a + 6);
    ring.consume(a + 6);
    EXPECT_EQ(ring.reserve(6), nullptr);
    int* b = ring.reserve(5);
    ASSERT_EQ(b, a);
    for (int i = 0; i < 5; ++i) {
        b[i] = i;
    }
    ring.commit(b + 5);
    EXPECT_EQ(ring.size(), 5U);
    auto s = ring.read_span();
    ring.consume(s.data() + s.size());
    auto t = ring.read_span();
    EXPECT_EQ(std::vector<int>(t.begin(), t.end()), (std::vector<int>{0, 1, 2, 3, 4}));
}

} // namespace

namespace {

// Random interleavings of every operation on rings of many sizes, against a plain counter:
// every value comes out once, in order, and size() agrees between operations.
TEST(CircularBuffer, RandomOperationsKeepOrderAndSize) {
    std::mt19937 rng(7);
    for (unsigned cap = 1; cap < 24; ++cap) {
        OrvanecAPI::CircularBuffer<unsigned> ring;
        ring.resize(cap);
        unsigned next = 0;
        unsigned expect = 0;
        unsigned* region = nullptr;
        unsigned reserved = 0;
        std::vector<unsigned> out(cap + 1);
        for (int step = 0; step < 20000; ++step) {
            switch (rng() % 5) {
            case 0:
                if (region == nullptr) {
                    reserved = rng() % cap + 1;
                    region = ring.reserve(reserved);
                }
                break;
            case 1:
                if (region != nullptr) {
                    const unsigned k = rng() % (reserved + 1);
                    for (unsigned i = 0; i < k; ++i) {
                        region[i] = next++;
                    }
                    ring.commit(region + k);
                    region = nullptr;
                }
                break;
            case 2: {
                auto s = ring.read_span();
                const std::size_t m = s.empty() ? 0 : rng() % (s.size() + 1);
                for (std::size_t i = 0; i < m; ++i) {
                    ASSERT_EQ(s[i], expect++) << "capacity " << cap << " step " << step;
                }
                ring.consume(s.data() + m);
                break;
            }
            case 3: {
                const std::size_t m = ring.read(out.data(), rng() % (cap + 1));
                for (std::size_t i = 0; i < m; ++i) {
                    ASSERT_EQ(out[i], expect++) << "capacity " << cap << " step " << step;
                }
                break;
            }
            default:
                if (region == nullptr) {
                    const unsigned k = rng() % cap + 1;
                    for (unsigned i = 0; i < k; ++i) {
                        out[i] = next + i;
                    }
                    if (ring.write(out.data(), k)) {
                        next += k;
                    }
                }
                break;
            }
            if (region == nullptr) {
                ASSERT_EQ(ring.size(), next - expect) << "capacity " << cap << " step " << step;
            }
        }
    }
}

} // namespace
