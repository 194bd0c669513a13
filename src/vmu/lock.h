// The library's one family of locks: thin wrappers over Boost.Thread's mutexes and condition
// variable that carry clang's thread-safety attributes, so that `-Wthread-safety` checks every
// shared member against the lock that guards it.
//
// How the pieces fit:
//
//     class Queue {
//     public:
//         void push(int v) EXCLUDES(mutex_) {
//             {
//                 const vmu::LockGuard lock(mutex_);
//                 items_.push_back(v);
//             }
//             changed_.notify_all();
//         }
//         // False when nothing came within 100 ms.
//         bool pop(int& v) EXCLUDES(mutex_) {
//             const vmu::LockGuard lock(mutex_);
//             auto ready = [this]() REQUIRES(mutex_) { return !items_.empty(); };
//             if (!changed_.wait_for(mutex_, std::chrono::milliseconds(100), ready)) {
//                 return false;
//             }
//             v = take();
//             return true;
//         }
//
//     private:
//         int take() REQUIRES(mutex_); // the caller holds mutex_
//
//         vmu::Mutex mutex_;
//         vmu::ConditionVariable changed_; // an item was added
//         std::deque<int> items_ GUARDED_BY(mutex_);
//     };
//
// A condition's waits name the mutex, not the lock object: the analysis can check that a
// capability is held, but cannot see which mutex a lock object holds. Any lock that holds the
// mutex will do (LockGuard, UniqueLock, or lock()/unlock() by hand).
//
// Limits of the analysis worth knowing: it works function by function (a REQUIRES on the
// callee is how a lock held by the caller becomes visible); it does not look inside
// constructors and destructors; it does not follow pointers or references that escape; it does
// not know that a RecursiveMutex may be taken again (see there). With g++ every attribute
// below expands to nothing.
#pragma once

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <algorithm>
#include <chrono>
#include <type_traits>

// Timed waits below promise a steady clock: Boost's condition variable must time its waits
// with CLOCK_MONOTONIC (it does on Linux), and the relative timed wait must exist.
#if !defined(BOOST_THREAD_INTERNAL_CLOCK_IS_MONO) || !defined(BOOST_THREAD_USES_DATETIME)
#error "vmu/lock.h needs Boost.Thread's monotonic condition variable and its timed_wait"
#endif

// ---- Thread-safety attributes -------------------------------------------------------------
// Meanings as in clang's thread-safety analysis documentation.

#if defined(__clang__)
#define VMU_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VMU_THREAD_ATTRIBUTE(x)
#endif

// On a class: its objects are locks ("mutex" is the kind the messages show).
#define CAPABILITY(kind) VMU_THREAD_ATTRIBUTE(capability(kind))
// On a class: an RAII object that holds a capability for its lifetime.
#define SCOPED_CAPABILITY VMU_THREAD_ATTRIBUTE(scoped_lockable)
// On a member or global: read and written only with the lock held.
#define GUARDED_BY(x) VMU_THREAD_ATTRIBUTE(guarded_by(x))
// On a pointer: what it points at is read and written only with the lock held.
#define PT_GUARDED_BY(x) VMU_THREAD_ATTRIBUTE(pt_guarded_by(x))
// On a lock: its place in the lock order. `a ACQUIRED_BEFORE(b)`: a thread that needs both
// takes a first; `a ACQUIRED_AFTER(b)`: b first. Reported where a lock is taken (a guard's
// construction, lock()) in a function that visibly holds one that must come after it; not
// across calls, and not when a UniqueLock takes its mutex again.
#define ACQUIRED_BEFORE(...) VMU_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VMU_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// On a function: the caller holds the locks, and still holds them on return.
#define REQUIRES(...) VMU_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// On a function: takes the locks (this object when none is named) and returns holding them.
#define ACQUIRE(...) VMU_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// On a function: releases locks the caller held (this object when none is named).
#define RELEASE(...) VMU_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// On a function: takes the lock when it returns `result`, otherwise leaves it free.
#define TRY_ACQUIRE(...) VMU_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) VMU_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// On a function: returns (a reference to) the named lock, so callers' uses count as that lock.
#define RETURN_CAPABILITY(x) VMU_THREAD_ATTRIBUTE(lock_returned(x))
// On a function: its body is not analysed. For the lock family itself and the few places
// whose locking the analysis cannot follow; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS VMU_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace vmu {

class ConditionVariable;
class UniqueLock;

// Tag for LockGuard: the caller already holds the mutex (after a successful try_lock).
struct adopt_lock_t {
    explicit adopt_lock_t() = default;
};
inline constexpr adopt_lock_t adopt_lock{};

// ---- Mutexes ------------------------------------------------------------------------------
// The bodies below call Boost's own (unannotated) operations, so the analysis is told what
// they do and does not look inside them.

// A plain exclusive lock (boost::mutex): not recursive, no time-outs. Taking it twice on one
// thread deadlocks. Not copyable or movable: guarded members name it.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until this thread holds the mutex.
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { native_.lock(); }
    // Releases it; the calling thread must hold it.
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { native_.unlock(); }
    // Takes the mutex when it is free and returns true; returns false at once otherwise.
    bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return native_.try_lock(); }
    // lock(), calling beforeWait first (when it is set) if the mutex is taken: a test hook that
    // learns that the caller is about to wait.
    template <class Hook>
    void lock_noting_wait(const Hook& beforeWait) ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        if (native_.try_lock()) {
            return;
        }
        if (beforeWait) {
            beforeWait();
        }
        native_.lock();
    }

private:
    friend class ConditionVariable;
    friend class UniqueLock;
    boost::mutex native_;
};

// A plain exclusive lock, as Mutex, for an object of static storage that threads of the
// caller's may still take while the process exits: it is trivially destructible (the exit
// destroys nothing of it), and the lock itself lives on the heap for the process's life.
class CAPABILITY("mutex") LastingMutex {
public:
    LastingMutex() : native_(new boost::mutex) {}
    LastingMutex(const LastingMutex&) = delete;
    LastingMutex& operator=(const LastingMutex&) = delete;

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { native_->lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { native_->unlock(); }
    bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return native_->try_lock(); }

private:
    boost::mutex* native_;
};
static_assert(std::is_trivially_destructible_v<LastingMutex>);

// A recursive lock (boost::recursive_mutex): the thread that holds it may take it again and
// releases it after as many unlocks as locks. Only for the trace lock; every other lock of the
// library is a Mutex, and what runs under it calls a locked variant of what would take it again.
//
// The analysis treats it as a plain lock: taking it again inside one function that visibly
// holds it is reported. Nested takes that are meant go through a function call (a function
// that takes the lock, called while it is held, is not reported unless it says EXCLUDES).
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { native_.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { native_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return native_.try_lock(); }

private:
    boost::recursive_mutex native_;
};

// ---- Locks --------------------------------------------------------------------------------

// Holds a Mutex or RecursiveMutex from construction to the end of the scope, an exception
// included. `const vmu::LockGuard lock(mutex_);` The adopting form takes over a mutex the
// caller already holds (`if (!m.try_lock()) fail(); const vmu::LockGuard lock(m, adopt_lock);`).
template <class M>
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    LockGuard(M& mutex, adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
    ~LockGuard() RELEASE() { mutex_.unlock(); }

    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    M& mutex_;
};

// Holds a Mutex like LockGuard, but may release it and take it again within its scope, e.g.
// to run work or a callback without the lock between two waits. Releases it at the end of
// the scope only when it holds it then. unlock() without holding and lock() while holding
// throw boost::lock_error (the analysis reports both where it can see them).
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : native_(mutex.native_) {}
    ~UniqueLock() RELEASE() = default;

    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { native_.lock(); }
    void unlock() RELEASE() { native_.unlock(); }

private:
    boost::unique_lock<boost::mutex> native_;
};

// ---- Condition variable -------------------------------------------------------------------

// A condition variable (boost::condition_variable) for waits under a Mutex. Every wait
// requires the calling thread to hold the mutex; it releases the mutex while it sleeps and
// holds it again whenever it returns or throws. A wait may wake without a notification, so
// the waiter tests its condition again: the predicate forms do that loop. Timed waits measure
// their bound on a steady clock, so changes of the wall clock neither shorten nor stretch
// them. One condition is used with one mutex at a time.
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Wake one waiter / every waiter. The notifier need not hold the mutex.
    void notify_one() noexcept { native_.notify_one(); }
    void notify_all() noexcept { native_.notify_all(); }

    // Sleeps until notified (or a spurious wake-up). No bound: only for waits whose wake-up
    // is certain (a stop request notifies too).
    void wait(Mutex& mutex) REQUIRES(mutex) {
        adopted(mutex, [this](boost::unique_lock<boost::mutex>& native) { native_.wait(native); });
    }

    // Sleeps until notified (or a spurious wake-up) or until `timeout` has passed. False when
    // the bound has passed (a timeout of 0 or less returns false without releasing the
    // mutex), true otherwise.
    bool wait_for(Mutex& mutex, std::chrono::nanoseconds timeout) REQUIRES(mutex) {
        return wait_until(mutex, deadline_after(timeout));
    }

    // Returns once ready() is true. ready() runs with the mutex held: write the predicate as
    // `[this]() REQUIRES(mutex_) { ... }` so the analysis checks its body. (Inside this
    // template the analysis cannot match the predicate's REQUIRES to `mutex`, hence no
    // analysis here; callers are still checked to hold `mutex`.)
    template <class Predicate>
    void wait(Mutex& mutex, Predicate ready) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
        while (!ready()) {
            wait(mutex);
        }
    }

    // Returns ready() once it is true or once `timeout` has passed, whichever comes first;
    // ready() is tested before the first sleep and after every wake-up, with the mutex held
    // (written as for wait above).
    template <class Predicate>
    bool wait_for(Mutex& mutex, std::chrono::nanoseconds timeout, Predicate ready)
        REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
        const auto deadline = deadline_after(timeout);
        while (!ready()) {
            if (!wait_until(mutex, deadline)) {
                return ready();
            }
        }
        return true;
    }

private:
    using clock = std::chrono::steady_clock;

    // now + timeout, saturated at the clock's largest time.
    static clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
        const clock::time_point now = clock::now();
        if (timeout > clock::time_point::max() - now) {
            return clock::time_point::max();
        }
        return now + std::chrono::duration_cast<clock::duration>(timeout);
    }

    // One sleep of at most an hour, ending at the deadline at the latest; false when the
    // deadline has passed. The cap keeps Boost's nanosecond arithmetic far from overflow; a
    // capped sleep counts as a wake-up.
    bool wait_until(Mutex& mutex, clock::time_point deadline) REQUIRES(mutex) {
        const clock::time_point now = clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto slice = std::chrono::ceil<std::chrono::microseconds>(
            std::min<clock::duration>(deadline - now, std::chrono::hours(1)));
        adopted(mutex, [this, slice](boost::unique_lock<boost::mutex>& native) {
            native_.timed_wait(native, boost::posix_time::microseconds(slice.count()));
        });
        return clock::now() < deadline;
    }

    // Runs wait(native) on a Boost lock that adopts the caller's hold of the mutex and gives
    // it back, still held, on every exit: Boost re-locks before it returns or throws.
    template <class Wait>
    static void adopted(Mutex& mutex, Wait wait) {
        boost::unique_lock<boost::mutex> native(mutex.native_, boost::adopt_lock);
        struct GiveBack {
            boost::unique_lock<boost::mutex>& lock;
            ~GiveBack() { lock.release(); }
        } give_back{native};
        wait(native);
    }

    boost::condition_variable native_;
};

} // namespace vmu
