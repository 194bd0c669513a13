#include "vmu/platform.h"

#include "vmu/lock.h"

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/velmora_platform_XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Files, LittleEndianRoundTripAndShortReads) {
    TempDir dir;
    const std::string path = dir.file("values.bin");
    {
        vmu::FileHandle file(vmu::file_create(path.c_str()));
        ASSERT_TRUE(file.valid());
        EXPECT_TRUE(vmu::write_le<std::uint16_t>(file.get(), 0x1234));
        EXPECT_TRUE(vmu::write_le<std::int32_t>(file.get(), -2));
        EXPECT_TRUE(vmu::write_le<double>(file.get(), 0.5));
        EXPECT_TRUE(vmu::file_flush(file.get()));
        EXPECT_EQ(vmu::file_size(file.get()), 14);
    }
    vmu::FileHandle file(vmu::file_open_read(path.c_str()));
    ASSERT_TRUE(file.valid());
    unsigned char first[2];
    ASSERT_TRUE(vmu::file_read_exact(file.get(), first, 2));
    EXPECT_EQ(first[0], 0x34); // little-endian on disk
    EXPECT_EQ(first[1], 0x12);
    std::int32_t i = 0;
    double d = 0;
    EXPECT_TRUE(vmu::read_le(file.get(), i));
    EXPECT_TRUE(vmu::read_le(file.get(), d));
    EXPECT_EQ(i, -2);
    EXPECT_EQ(d, 0.5);
    // At the end of the file a read comes back short, and the value is left alone.
    std::int32_t untouched = 77;
    EXPECT_FALSE(vmu::read_le(file.get(), untouched));
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(vmu::file_seek(file.get(), 1, SEEK_SET), 1);
    char buffer[64];
    EXPECT_EQ(vmu::file_read(file.get(), buffer, sizeof buffer), 13);
}

TEST(Files, FailuresAreReported) {
    EXPECT_EQ(vmu::file_open_read("/nonexistent/velmora/file"), vmu::invalid_file_handle);
    EXPECT_EQ(vmu::file_open_read("/tmp"), vmu::invalid_file_handle); // a folder is no file
    EXPECT_EQ(vmu::file_create("/nonexistent/velmora/file"), vmu::invalid_file_handle);
    EXPECT_EQ(vmu::file_create(nullptr), vmu::invalid_file_handle);
    // A full device: the write fails instead of pretending.
    vmu::FileHandle full(vmu::file_create("/dev/full"));
    if (!full.valid()) {
        GTEST_SKIP() << "/dev/full is not available here";
    }
    const char data[4096] = {};
    EXPECT_FALSE(vmu::file_write(full.get(), data, sizeof data));
}

TEST(Files, GuardClosesExactlyOnce) {
    TempDir dir;
    const std::string path = dir.file("guard.bin");
    int raw = -1;
    {
        vmu::FileHandle file(vmu::file_create(path.c_str()));
        raw = file.get();
        ASSERT_TRUE(fd_open(raw));
    }
    EXPECT_FALSE(fd_open(raw));

    vmu::FileHandle early(vmu::file_create(path.c_str()));
    EXPECT_TRUE(early.close());
    EXPECT_FALSE(early.valid());
    EXPECT_TRUE(early.close()); // a second close is a no-op

    { vmu::FileHandle empty; } // the empty value closes nothing
    vmu::FileHandle moved(vmu::file_create(path.c_str()));
    vmu::FileHandle target(std::move(moved));
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(fd_open(target.get()));
}

TEST(DynamicLoading, NamesAndFolders) {
    EXPECT_EQ(vmu::platform_library_name("okFrontPanel.dll"), "libokFrontPanel.so");
    EXPECT_EQ(vmu::platform_library_name("okFrontPanel_64.dll"), "libokFrontPanel_64.so");
    EXPECT_EQ(vmu::platform_library_name("libm.so.6"), "libm.so.6");

    vmu::DynamicLibrary missing;
    EXPECT_FALSE(missing.open("libvelmora_no_such_library.so"));
    EXPECT_FALSE(missing.error().empty());
    EXPECT_EQ(missing.symbol("anything"), nullptr);

    vmu::DynamicLibrary libm;
    ASSERT_TRUE(libm.open("libm.so.6"));
    void* cosine = libm.symbol("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(libm.symbol("velmora_no_such_symbol"), nullptr);
    const std::string folder = libm.folder();
    EXPECT_FALSE(folder.empty());
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(vmu::module_folder(cosine), folder);
}

TEST(Threads, PriorityRequestNeverFails) {
    // Without the right to raise it the priority stays as it was; nothing is reported.
    std::thread worker([] {
        vmu::set_thread_priority(vmu::ThreadPriority::highest);
        vmu::set_thread_priority(vmu::ThreadPriority::time_critical);
        vmu::set_thread_priority(vmu::ThreadPriority::normal);
        int policy = -1;
        sched_param param{};
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
        EXPECT_EQ(policy, SCHED_OTHER);
    });
    worker.join();
}

// A raised priority stays within the normal policy, so that threads started from the raised
// thread never inherit a real-time one; `normal` gives the process's nice value back.
TEST(Threads, RaisedPriorityStaysWithinTheNormalPolicy) {
    const int processNice = getpriority(PRIO_PROCESS, getpid());
    for (const auto priority : {vmu::ThreadPriority::highest, vmu::ThreadPriority::time_critical}) {
        std::thread worker([&] {
            const auto tid = static_cast<id_t>(syscall(SYS_gettid));
            vmu::set_thread_priority(priority);
            EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
            EXPECT_LE(getpriority(PRIO_PROCESS, tid), processNice);
            int inherited = -1;
            std::thread([&] { inherited = sched_getscheduler(0); }).join();
            EXPECT_EQ(inherited, SCHED_OTHER);
            vmu::set_thread_priority(vmu::ThreadPriority::normal);
            EXPECT_EQ(getpriority(PRIO_PROCESS, tid), processNice);
        });
        worker.join();
    }
}

// ---- Locks ----------------------------------------------------------------------------------

// Whether another thread can take the mutex now (it is released again at once).
template <class M>
bool takenElsewhere(M& mutex) {
    bool taken = false;
    std::thread([&] {
        if (mutex.try_lock()) {
            taken = true;
            mutex.unlock();
        }
    }).join();
    return taken;
}

// One way of waiting until `ready` is true; each runs with the mutex held.
struct WaitStyle {
    const char* name;
    void (*wait)(vmu::Mutex& mutex, vmu::ConditionVariable& changed, const bool& ready);
};

const WaitStyle kWaitStyles[] = {
    {"wait in a loop",
     [](vmu::Mutex& mutex, vmu::ConditionVariable& changed, const bool& ready) REQUIRES(mutex) {
         while (!ready) {
             changed.wait(mutex);
         }
     }},
    {"wait with a predicate",
     [](vmu::Mutex& mutex, vmu::ConditionVariable& changed, const bool& ready)
         REQUIRES(mutex) { changed.wait(mutex, [&] { return ready; }); }},
    {"bounded waits in a loop",
     [](vmu::Mutex& mutex, vmu::ConditionVariable& changed, const bool& ready) REQUIRES(mutex) {
         while (!ready) {
             changed.wait_for(mutex, std::chrono::milliseconds(10));
         }
     }},
    {"bounded wait with a predicate",
     [](vmu::Mutex& mutex, vmu::ConditionVariable& changed, const bool& ready) REQUIRES(mutex) {
         EXPECT_TRUE(changed.wait_for(mutex, std::chrono::hours(1), [&] { return ready; }));
     }},
    {"bound beyond the clock's range",
     [](vmu::Mutex& mutex, vmu::ConditionVariable& changed, const bool& ready) REQUIRES(mutex) {
         EXPECT_TRUE(
             changed.wait_for(mutex, std::chrono::nanoseconds::max(), [&] { return ready; }));
     }},
};

// A waiter announces under the mutex that it is about to wait; the notifier can see that only
// once the wait has released the mutex. After the wake-up the waiter holds the mutex again.
// The waiter holds it through a LockGuard, or through a UniqueLock that it released and took
// again first.
TEST(Locks, WaitsReleaseTheMutexAndHoldItAgainOnWakeUp) {
    for (const WaitStyle& style : kWaitStyles) {
        for (const bool relocked : {false, true}) {
            SCOPED_TRACE(std::string(style.name) + (relocked ? ", relocked UniqueLock" : ""));
            vmu::Mutex mutex;
            vmu::ConditionVariable changed;
            bool waiting = false;
            bool ready = false;
            bool heldAfterWait = false;
            std::thread waiter([&] {
                auto body = [&]() REQUIRES(mutex) {
                    waiting = true;
                    style.wait(mutex, changed, ready);
                    heldAfterWait = !takenElsewhere(mutex);
                };
                if (relocked) {
                    vmu::UniqueLock lock(mutex);
                    lock.unlock();
                    lock.lock();
                    body();
                } else {
                    const vmu::LockGuard lock(mutex);
                    body();
                }
            });
            for (bool seen = false; !seen; std::this_thread::yield()) {
                const vmu::LockGuard lock(mutex);
                seen = waiting;
                ready = seen;
            }
            changed.notify_all();
            waiter.join();
            EXPECT_TRUE(heldAfterWait);
            EXPECT_TRUE(takenElsewhere(mutex));
        }
    }
}

TEST(Locks, BoundedWaitsEndAtTheirBoundStillHoldingTheMutex) {
    vmu::Mutex mutex;
    vmu::ConditionVariable changed;
    const vmu::LockGuard lock(mutex);
    EXPECT_FALSE(changed.wait_for(mutex, std::chrono::milliseconds(1), [] { return false; }));
    EXPECT_FALSE(changed.wait_for(mutex, std::chrono::milliseconds(0)));
    EXPECT_FALSE(changed.wait_for(mutex, std::chrono::milliseconds(-5)));
    EXPECT_FALSE(changed.wait_for(mutex, std::chrono::nanoseconds::min(), [] { return false; }));
    // The predicate decides even when no time is left.
    EXPECT_TRUE(changed.wait_for(mutex, std::chrono::milliseconds(0), [] { return true; }));
    EXPECT_FALSE(takenElsewhere(mutex));
}

// A wait that ends in an exception (here Boost's interruption) still gives the mutex back held,
// so the lock that holds it releases it exactly once.
TEST(Locks, InterruptedWaitLeavesTheMutexHeld) {
    vmu::Mutex mutex;
    vmu::ConditionVariable changed;
    bool heldWhenThrown = false;
    boost::thread waiter([&] {
        const vmu::LockGuard lock(mutex);
        try {
            changed.wait(mutex, [] { return false; });
        } catch (const boost::thread_interrupted&) {
            heldWhenThrown = !takenElsewhere(mutex);
        }
    });
    waiter.interrupt();
    waiter.join();
    EXPECT_TRUE(heldWhenThrown);
    EXPECT_TRUE(takenElsewhere(mutex));
}

TEST(Locks, UniqueLockReleasesAndTakesAgain) {
    vmu::Mutex mutex;
    {
        vmu::UniqueLock lock(mutex);
        EXPECT_FALSE(takenElsewhere(mutex));
        lock.unlock();
        EXPECT_TRUE(takenElsewhere(mutex));
        lock.lock();
        EXPECT_FALSE(takenElsewhere(mutex));
    }
    EXPECT_TRUE(takenElsewhere(mutex));
    {
        vmu::UniqueLock lock(mutex);
        lock.unlock(); // nothing is left to release at the end of the scope
    }
    EXPECT_TRUE(takenElsewhere(mutex));
}

TEST(Locks, TryLockAndAdoptingGuard) {
    vmu::Mutex mutex;
    if (!mutex.try_lock()) {
        FAIL() << "a free mutex could not be taken";
    }
    {
        const vmu::LockGuard lock(mutex, vmu::adopt_lock);
        EXPECT_FALSE(takenElsewhere(mutex));
    }
    EXPECT_TRUE(takenElsewhere(mutex));
}

// Takes the lock once per level through nested calls, as tracing does, and notes whether
// another thread could take it at each level, on the way in and on the way out.
void holdNested(vmu::RecursiveMutex& mutex, int levels, std::vector<bool>& takenAt) {
    const vmu::LockGuard lock(mutex);
    takenAt.push_back(takenElsewhere(mutex));
    if (levels > 1) {
        holdNested(mutex, levels - 1, takenAt);
    }
    takenAt.push_back(takenElsewhere(mutex));
}

TEST(Locks, RecursiveMutexIsHeldUntilTheLastRelease) {
    vmu::RecursiveMutex mutex;
    std::vector<bool> takenAt;
    holdNested(mutex, 3, takenAt);
    EXPECT_EQ(takenAt, std::vector<bool>(6, false));
    EXPECT_TRUE(takenElsewhere(mutex));
}

} // namespace
