// How many threads this process has, read from /proc. A joined thread can still be listed for
// a moment: `pthread_join` returns when the kernel clears the thread's id, a little before the
// task leaves the thread group. Checks that a count went back down therefore wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>

namespace velmora_test {

inline std::size_t threadCountNow() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// The thread count once it has come down to `expected` or a minute has gone by (a thread that
// leaves late on a busy machine still counts as gone); a count above `expected` after that is a
// thread left behind.
inline std::size_t threadCountSettledAt(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::size_t count = threadCountNow();
    while (count > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadCountNow();
    }
    return count;
}

// A baseline: the count once it has held for 20 ms, so that a thread still leaving is not
// counted. ThreadSanitizer starts a background thread of its own with the process's first
// thread: one thread is started and joined before the first baseline, so that thread is
// already there and not counted as one the code under test left behind.
inline std::size_t threadCountSteady() {
    static std::once_flag warmed;
    std::call_once(warmed, [] { std::thread([] {}).join(); });
    std::size_t count = threadCountNow();
    auto since = std::chrono::steady_clock::now();
    const auto deadline = since + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::size_t now = threadCountNow();
        if (now != count) {
            count = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(20)) {
            break;
        }
    }
    return count;
}

} // namespace velmora_test
