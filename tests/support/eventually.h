// Waiting for what another thread does: a condition polled every millisecond up to a bound that
// only a hang reaches. The bound is a liveness limit, never a measure of speed.
#pragma once

#include <chrono>
#include <thread>

namespace velmora_test {

// True once condition() holds; when `bound` passes first, the condition's answer at that point.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds bound = std::chrono::minutes(1)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace velmora_test
