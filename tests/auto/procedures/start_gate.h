// A gate on the library's own acquisition starts, for device classes of the tests' own: the
// first internal start waits at the gate until the test opens it, so that a procedure stands
// still between deciding how to run its sweep and running it while another call is made. A
// later internal start runs what the test gave it (then goes on).
#pragma once

#include "velmoraamp.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace procedures_test {

class StartGate {
public:
    // Called by the device class on the thread of an internal start, before the start.
    void atInternalStart() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++starts_;
        if (starts_ == 1) {
            held_ = true;
            condition_.notify_all();
            // Only a hang reaches the bound.
            condition_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; });
            return;
        }
        const std::function<void()> later = later_;
        lock.unlock();
        if (later) {
            later();
        }
    }

    // Waits until the first internal start stands at the gate; false when none came.
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, std::chrono::minutes(2), [this] { return held_; });
    }

    void open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }

    // What a later internal start runs first.
    void onLaterStart(std::function<void()> f) {
        const std::lock_guard<std::mutex> lock(mutex_);
        later_ = std::move(f);
    }

    int starts() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    int starts_ = 0;
    bool held_ = false;
    bool open_ = false;
    std::function<void()> later_;
};

// A device class whose internal acquisition starts pass the gate first.
template <class Device>
class Gated : public Device {
public:
    using Device::Device;
    VELMORA_ERRNUM startAcquire(int multiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override {
        if (internalRun) {
            gate.atInternalStart();
        }
        return Device::startAcquire(multiplier, continuous, startStimuli, continuousStimuli,
                                    startOnTrigger, internalRun);
    }
    StartGate gate;
};

} // namespace procedures_test
