// CircularBuffer: the single-producer, single-consumer ring through which raw device data
// passes from a transport thread to the thread that decodes it.
//
// One producer side (reserve/commit or write) and one consumer side (read_span/consume or
// read) may run on two threads at once without a lock; an owner with several writers or
// several readers guards them itself. Positions are atomics: the producer publishes elements
// with a release store of the write position, the consumer frees them with a release store of
// the read position, and each side sees the other's elements before the position that covers
// them.
//
// Early wrap: a producer that needs n contiguous elements and finds fewer than n before the end
// of the storage starts the region at the beginning instead, and marks the end of valid data
// with back_ptr. A consumer therefore reads up to back_ptr, not up to the end of the storage,
// when the data wraps; every reserved region is contiguous, so a transfer can write straight
// into it.
//
// The ring has no sleeping or waking of its own: the owner's mutex and condition variable do
// that, and never guard the positions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace OrvanecAPI {

template <class T>
class CircularBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as bytes");

public:
    CircularBuffer() = default;
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Owner, with neither side running: n elements of storage, empty ring. The only
    // allocation of the ring.
    void resize(std::size_t n) {
        storage_.assign(n, T{});
        capacity_ = n;
        back_.store(n, std::memory_order_relaxed);
        write_.store(0, std::memory_order_relaxed);
        regionStart_ = 0;
        readFull_.store(0, std::memory_order_release);
    }

    // Owner, with neither side running: empty ring, positions back at the start.
    void reset() {
        back_.store(capacity_, std::memory_order_relaxed);
        write_.store(0, std::memory_order_relaxed);
        regionStart_ = 0;
        readFull_.store(0, std::memory_order_release);
    }

    // Elements the storage holds.
    std::size_t capacity() const { return capacity_; }

    // Either side: elements stored. Exact only when the other side stands still; otherwise a
    // value that was true a moment ago.
    std::size_t size() const {
        const std::uint64_t rf = readFull_.load(std::memory_order_acquire);
        const std::size_t w = write_.load(std::memory_order_acquire);
        const std::size_t back = back_.load(std::memory_order_acquire);
        const std::size_t r = readOf(rf);
        if (w < r || fullOf(rf)) {
            return (back - r) + w;
        }
        return w - r;
    }

    // ---- Consumer side ------------------------------------------------------------------

    // The contiguous readable stretch at the read position; empty when the ring is. A wrapped
    // ring gives its first part; the second comes with the next call after consume.
    std::span<T> read_span() {
        const std::uint64_t rf = readFull_.load(std::memory_order_acquire);
        const std::size_t w = write_.load(std::memory_order_acquire);
        const std::size_t r = readOf(rf);
        std::size_t limit = w;
        if (w < r || fullOf(rf)) {
            limit = back_.load(std::memory_order_acquire);
        }
        return std::span<T>(storage_.data() + r, limit - r);
    }

    // Moves the read position to element, which must lie in a stretch that read_span handed
    // out (or at its end). A position at back_ptr wraps to the start unless the producer
    // stands there (it reserved an early-wrapped region and has not committed yet): the ring is
    // then empty and the read position stays until the next consume.
    void consume(const T* element) {
        const T* begin = storage_.data();
        const std::size_t back = back_.load(std::memory_order_acquire);
        if (element < begin) {
            invariantFailed(101, "element>=buffer_begin");
        }
        if (element > begin + back) {
            invariantFailed(102, "element<=back_ptr");
        }
        const auto pos = static_cast<std::size_t>(element - begin);
        if (pos == back && write_.load(std::memory_order_acquire) != back) {
            moveRead(0);
            return;
        }
        // Consuming nothing leaves the ring as it is: clearing the flag of a full ring here
        // would make its whole contents look empty.
        if (pos == readOf(readFull_.load(std::memory_order_relaxed))) {
            return;
        }
        moveRead(pos);
    }

    // Copies min(n, size()) elements into destination and consumes them; returns the count.
    std::size_t read(T* destination, std::size_t n) {
        const std::uint64_t rf = readFull_.load(std::memory_order_acquire);
        const std::size_t w = write_.load(std::memory_order_acquire);
        const std::size_t r = readOf(rf);
        T* base = storage_.data();
        if (w < r || fullOf(rf)) {
            const std::size_t back = back_.load(std::memory_order_acquire);
            const std::size_t p1 = back - r;
            if (n < p1) {
                copy(destination, base + r, n);
                consume(base + r + n);
                return n;
            }
            copy(destination, base + r, p1);
            const std::size_t p2 = std::min(w, n - p1);
            copy(destination + p1, base, p2);
            // The first part reached back_ptr (where the producer cannot stand while the data
            // wraps), so the position continues at the start; on a full ring read whole it
            // comes back to where it was, which consume would take for no move.
            moveRead(p2);
            return p1 + p2;
        }
        const std::size_t m = std::min(w - r, n);
        copy(destination, base + r, m);
        consume(base + r + m);
        return m;
    }

    // ---- Producer side ------------------------------------------------------------------

    // Start of a contiguous free region of n elements, or nullptr (nothing changes). The
    // region may use all of the free room: its commit then makes the ring full.
    T* reserve(std::size_t n) {
        const std::uint64_t rf = readFull_.load(std::memory_order_acquire);
        const std::size_t w = write_.load(std::memory_order_relaxed);
        const std::size_t r = readOf(rf);
        if (fullOf(rf)) {
            return nullptr;
        }
        if (w < r) {
            // A consumer standing at back_ptr has yet to wrap: a region that ended there would
            // put the write position at back_ptr too, where the data behind it reads as absent
            // (or, wrapped to the start, as empty). Such a region must stop one short.
            const std::size_t back = back_.load(std::memory_order_relaxed);
            if (r - w < n || (r == back && r - w == n)) {
                return nullptr;
            }
            regionStart_ = w;
            return storage_.data() + w;
        }
        if (capacity_ - w >= n) {
            back_.store(capacity_, std::memory_order_release);
            regionStart_ = w;
            return storage_.data() + w;
        }
        if (r >= n && n < w) {
            // Early wrap: valid data ends where the producer stands. (On an empty ring a region
            // as long as the read position would end at the new back_ptr and look empty.)
            back_.store(w, std::memory_order_release);
            regionStart_ = 0;
            return storage_.data();
        }
        return nullptr;
    }

    // Publishes the region written since the last reserve, up to end (fewer elements than
    // reserved is fine).
    void commit(const T* end) {
        std::size_t pos = static_cast<std::size_t>(end - storage_.data());
        // Committing nothing publishes nothing: comparing the unchanged position with the read
        // position would mark an empty ring full.
        if (pos == regionStart_) {
            return;
        }
        if (pos == back_.load(std::memory_order_relaxed)) {
            pos = 0;
        }
        publish(pos);
    }

    // Copies n elements in, split at the end of the storage when needed; false (nothing
    // changes) without room. Never fills the ring completely.
    bool write(const T* source, std::size_t n) {
        const std::uint64_t rf = readFull_.load(std::memory_order_acquire);
        const std::size_t w = write_.load(std::memory_order_relaxed);
        const std::size_t r = readOf(rf);
        T* base = storage_.data();
        if (fullOf(rf)) {
            return false;
        }
        std::size_t next = 0;
        if (w < r) {
            if (w + n >= r) {
                return false;
            }
            copy(base + w, source, n);
            next = w + n;
            if (next == back_.load(std::memory_order_relaxed)) {
                next = 0;
            }
        } else {
            const std::size_t tail = capacity_ - w;
            if (tail > n) {
                copy(base + w, source, n);
                back_.store(capacity_, std::memory_order_release);
                next = w + n;
            } else if (tail + r > n) {
                copy(base + w, source, tail);
                copy(base, source + tail, n - tail);
                back_.store(capacity_, std::memory_order_release);
                next = n - tail;
                if (next == capacity_) {
                    next = 0;
                }
            } else {
                return false;
            }
        }
        publish(next);
        return true;
    }

private:
    static std::size_t readOf(std::uint64_t rf) { return static_cast<std::size_t>(rf >> 1); }
    static bool fullOf(std::uint64_t rf) { return (rf & 1U) != 0; }

    static void copy(T* to, const T* from, std::size_t n) {
        if (n != 0) {
            std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(T));
        }
    }

    // Moving the read position clears the flag in the same atomic step, so a commit that
    // tests for a full ring never sees the old position with a cleared flag or the reverse.
    void moveRead(std::size_t pos) {
        readFull_.store(static_cast<std::uint64_t>(pos) << 1, std::memory_order_release);
    }

    // Stores the write position, then sets the full flag from the read position the consumer
    // holds at that moment. The flag changes only through a compare-exchange on the word that
    // also holds the read position, so a consumer that moves in between makes the exchange
    // fail and the test is repeated against its new position.
    void publish(std::size_t pos) {
        write_.store(pos, std::memory_order_release);
        std::uint64_t rf = readFull_.load(std::memory_order_acquire);
        for (;;) {
            const bool nowFull = readOf(rf) == pos;
            const std::uint64_t wanted = (rf & ~std::uint64_t{1}) | (nowFull ? 1U : 0U);
            if (wanted == rf) {
                return;
            }
            if (readFull_.compare_exchange_weak(rf, wanted, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                return;
            }
        }
    }

    [[noreturn]] static void invariantFailed(int line, const char* what) {
        std::fprintf(stderr, "./CircularBuffer:%d: Assertion `%s' failed.\n", line, what);
        std::abort();
    }

    std::vector<T> storage_;
    std::size_t capacity_ = 0;
    // Start of the region the last reserve handed out; producer only.
    std::size_t regionStart_ = 0;
    // One past the last valid element while the data wraps; written by the producer only.
    std::atomic<std::size_t> back_{0};
    // Next element to write; written by the producer only.
    std::atomic<std::size_t> write_{0};
    // Next element to read (shifted left by one) and the full flag (bit 0): the consumer moves
    // the position and clears the flag in one store; the producer sets or clears the flag by
    // compare-exchange.
    std::atomic<std::uint64_t> readFull_{0};
};

} // namespace OrvanecAPI
