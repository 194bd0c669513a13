// CircularBuffer: the single-producer, single-consumer ring through which raw device data
// passes from a transport thread to the thread that decodes it.
//
// One producer side (reserve/commit or write) and one consumer side (read_span/consume or
// read) may run on two threads at once without a lock; an owner with several writers or
// several readers guards them itself. The read and write positions and the full flag live in
// one atomic word that each side changes by compare-exchange with release order: the producer
// publishes elements with the write position, the consumer frees them with the read position,
// and each side sees the other's elements before the position that covers them.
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
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace OrvanecAPI {

template <class T>
class CircularBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as bytes");

public:
    // Positions are kept in 31 bits each (see state_).
    static constexpr std::size_t max_capacity = (std::size_t{1} << 31) - 1;

    CircularBuffer() = default;
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Owner, with neither side running: n elements of storage, empty ring. The only
    // allocation of the ring. More than max_capacity elements throws std::length_error.
    // The storage is left uninitialised: an element is read only after the producer has
    // written it, and a ring of a module with many channels spans hundreds of megabytes that
    // zeroing would touch page by page before the first byte arrives.
    void resize(std::size_t n) {
        if (n > max_capacity) {
            throw std::length_error("CircularBuffer: capacity above 2^31 - 1 elements");
        }
        storage_.reset();
        capacity_ = 0;
        storage_ = std::make_unique_for_overwrite<T[]>(n);
        capacity_ = n;
        reset();
    }

    // Owner, with neither side running: empty ring, positions back at the start.
    void reset() {
        back_.store(capacity_, std::memory_order_relaxed);
        regionStart_ = 0;
        state_.store(pack(0, 0, false), std::memory_order_release);
    }

    // Elements the storage holds.
    std::size_t capacity() const { return capacity_; }

    // Either side: elements stored. Exact only when the other side stands still; otherwise a
    // value that was true a moment ago.
    std::size_t size() const {
        const std::uint64_t st = state_.load(std::memory_order_acquire);
        const std::size_t r = readOf(st);
        const std::size_t w = writeOf(st);
        if (w < r || fullOf(st)) {
            return (back_.load(std::memory_order_acquire) - r) + w;
        }
        return w - r;
    }

    // ---- Consumer side ------------------------------------------------------------------

    // The contiguous readable stretch at the read position; empty when the ring is. A wrapped
    // ring gives its first part; the second comes with the next call after consume.
    std::span<T> read_span() {
        const std::uint64_t st = state_.load(std::memory_order_acquire);
        const std::size_t r = readOf(st);
        const std::size_t w = writeOf(st);
        std::size_t limit = w;
        if (w < r || fullOf(st)) {
            limit = back_.load(std::memory_order_acquire);
        }
        return std::span<T>(storage_.get() + r, limit - r);
    }

    // Moves the read position to element, which must lie in a stretch that read_span handed
    // out (or at its end). A position at back_ptr wraps to the start unless the producer
    // stands there (it reserved an early-wrapped region and has not committed yet): the ring is
    // then empty and the read position stays until the next consume. Consuming nothing
    // changes nothing (a full ring stays full).
    void consume(const T* element) {
        const T* begin = storage_.get();
        const std::size_t back = back_.load(std::memory_order_acquire);
        if (element < begin) {
            invariantFailed(101, "element>=buffer_begin");
        }
        if (element > begin + back) {
            invariantFailed(102, "element<=back_ptr");
        }
        const auto pos = static_cast<std::size_t>(element - begin);
        std::uint64_t st = state_.load(std::memory_order_acquire);
        for (;;) {
            const std::size_t w = writeOf(st);
            std::size_t next = pos;
            if (pos == back && w != back) {
                next = 0;
            } else if (pos == readOf(st)) {
                return;
            }
            if (state_.compare_exchange_weak(st, pack(next, w, false), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                return;
            }
        }
    }

    // Copies min(n, size()) elements into destination and consumes them; returns the count.
    std::size_t read(T* destination, std::size_t n) {
        const std::uint64_t st = state_.load(std::memory_order_acquire);
        const std::size_t r = readOf(st);
        const std::size_t w = writeOf(st);
        T* base = storage_.get();
        if (w < r || fullOf(st)) {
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
        const std::uint64_t st = state_.load(std::memory_order_acquire);
        const std::size_t r = readOf(st);
        const std::size_t w = writeOf(st);
        if (fullOf(st)) {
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
            return storage_.get() + w;
        }
        if (capacity_ - w >= n) {
            back_.store(capacity_, std::memory_order_release);
            regionStart_ = w;
            return storage_.get() + w;
        }
        if (r >= n && n < w) {
            // Early wrap: valid data ends where the producer stands. (On an empty ring a region
            // as long as the read position would end at the new back_ptr and look empty.)
            back_.store(w, std::memory_order_release);
            regionStart_ = 0;
            return storage_.get();
        }
        return nullptr;
    }

    // Publishes the region written since the last reserve, up to end (fewer elements than
    // reserved is fine).
    void commit(const T* end) {
        std::size_t pos = static_cast<std::size_t>(end - storage_.get());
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
        const std::uint64_t st = state_.load(std::memory_order_acquire);
        const std::size_t r = readOf(st);
        const std::size_t w = writeOf(st);
        T* base = storage_.get();
        if (fullOf(st)) {
            return false;
        }
        std::size_t next = 0;
        if (w < r) {
            if (w + n >= r) {
                return false;
            }
            copy(base + w, source, n);
            next = w + n;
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
        if (n != 0) {
            publish(next);
        }
        return true;
    }

private:
    // state_: read position in bits 33-63, write position in bits 1-31 (bit 32 unused), full
    // flag in bit 0. One word, so that each side sees the other's position and the flag as one
    // snapshot, and a commit's test "the ring is now full" and a consumer's move can never
    // interleave: each is a single compare-exchange that fails when the other side moved.
    static std::uint64_t pack(std::size_t r, std::size_t w, bool full) {
        return (static_cast<std::uint64_t>(r) << 33) | (static_cast<std::uint64_t>(w) << 1) |
               (full ? 1U : 0U);
    }
    static std::size_t readOf(std::uint64_t st) { return static_cast<std::size_t>(st >> 33); }
    static std::size_t writeOf(std::uint64_t st) {
        return static_cast<std::size_t>((st >> 1) & max_capacity);
    }
    static bool fullOf(std::uint64_t st) { return (st & 1U) != 0; }

    static void copy(T* to, const T* from, std::size_t n) {
        if (n != 0) {
            std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(T));
        }
    }

    // Consumer: the read position moves to pos, the flag clears.
    void moveRead(std::size_t pos) {
        std::uint64_t st = state_.load(std::memory_order_acquire);
        while (!state_.compare_exchange_weak(st, pack(pos, writeOf(st), false),
                                             std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        }
    }

    // Producer: the write position moves to pos (the elements before it and back_ptr become
    // visible with it); the ring is full when the read position stands there at that instant.
    void publish(std::size_t pos) {
        std::uint64_t st = state_.load(std::memory_order_acquire);
        while (!state_.compare_exchange_weak(st, pack(readOf(st), pos, readOf(st) == pos),
                                             std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        }
    }

    [[noreturn]] static void invariantFailed(int line, const char* what) {
        std::fprintf(stderr, "./CircularBuffer:%d: Assertion `%s' failed.\n", line, what);
        std::abort();
    }

    std::unique_ptr<T[]> storage_;
    std::size_t capacity_ = 0;
    // Start of the region the last reserve handed out; producer only.
    std::size_t regionStart_ = 0;
    // One past the last valid element while the data wraps; written by the producer only,
    // always before the state change that makes it matter.
    std::atomic<std::size_t> back_{0};
    std::atomic<std::uint64_t> state_{0};
};

} // namespace OrvanecAPI
