// BlockPoolAllocator: an allocator for the double-ended queues of the acquisition path that
// keeps the blocks a queue frees and hands them out again, so that a queue that grows at the
// back while its reader drains the front allocates nothing once it has reached its working
// size.
//
// A double-ended queue allocates its elements in blocks of one size and frees a block when its
// last element is taken from the front; its map of block pointers is freed only when it grows.
// The pool keeps up to `kept` freed blocks of the size freed last and serves requests of that
// size from them; a block of another size freed in between (the map) makes that size the kept
// one, which the next freed element block turns back. Every copy or rebind of an
// allocator shares its pool, which lives as long as the last of them; a copied queue gets a new
// pool.
//
// Not thread-safe: the pool is used under the lock that guards its queue (a channel's lock, the
// notification queue's mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace OrvanecAPI {

class BlockPool {
public:
    // Free blocks kept for reuse; beyond them freed blocks go back to operator delete, so a
    // queue that once grew large does not hold its peak for ever.
    static constexpr std::size_t kept = 64;

    BlockPool() { free_.reserve(kept); }
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() { release(); }

    void* allocate(std::size_t bytes) {
        if (bytes == size_ && !free_.empty()) {
            void* b = free_.back();
            free_.pop_back();
            return b;
        }
        ++fresh_;
        return ::operator new(bytes);
    }

    void deallocate(void* p, std::size_t bytes) noexcept {
        if (bytes != size_) {
            release();
            size_ = bytes;
        }
        if (free_.size() < kept) {
            free_.push_back(p); // within the reserved capacity: never allocates
            return;
        }
        ::operator delete(p);
    }

    // Blocks taken from operator new since construction (blocks reused are not counted).
    std::uint64_t freshAllocations() const { return fresh_; }

private:
    void release() noexcept {
        for (void* b : free_) {
            ::operator delete(b);
        }
        free_.clear();
    }

    std::vector<void*> free_;
    std::size_t size_ = 0;
    std::uint64_t fresh_ = 0;
};

template <class T>
class BlockPoolAllocator {
public:
    using value_type = T;

    BlockPoolAllocator() : pool_(std::make_shared<BlockPool>()) {}
    template <class U>
    BlockPoolAllocator(const BlockPoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

    // A copied queue gets a pool of its own: two queues under different locks never share one.
    BlockPoolAllocator select_on_container_copy_construction() const { return {}; }

    T* allocate(std::size_t n) { return static_cast<T*>(pool_->allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { pool_->deallocate(p, n * sizeof(T)); }

    const std::shared_ptr<BlockPool>& pool() const noexcept { return pool_; }

    template <class U>
    bool operator==(const BlockPoolAllocator<U>& other) const noexcept {
        return pool_ == other.pool();
    }

private:
    std::shared_ptr<BlockPool> pool_;
};

} // namespace OrvanecAPI
