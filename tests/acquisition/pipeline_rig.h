// What the pipeline suites share: a log of the callbacks the notification thread delivers,
// and a rig that runs a parse thread over a test device, a ring and a producer's lock, the
// way a back end does.
#pragma once

#include "acquisition/acquire_parse_thread.h"
#include "frame_producer.h"
#include "test_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace velmora_test {

// The test device of the pipeline suites: the channels call applyChannelOffsets on the
// delivering threads (several at once in a split hand-over), so it records nothing here.
class PipelineDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    void applyChannelOffsets(int) override {}
};

// One delivered callback.
struct Delivered {
    int kind; // 1 acquisition, 2 stimulus
    int handle;
    int index;
    std::uint64_t value;
    std::thread::id thread;

    bool operator==(const Delivered& o) const {
        return kind == o.kind && handle == o.handle && index == o.index && value == o.value;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Delivered& d) {
    return os << "{" << (d.kind == 1 ? "acq" : "stim") << " h=" << d.handle << " i=" << d.index
              << " v=" << d.value << "}";
}

// Records the callbacks of every device whose callbacks point here; one log at a time (the
// callbacks are plain functions). `hook` runs inside each callback, after it was recorded.
class CallbackLog {
public:
    CallbackLog() { current() = this; }
    ~CallbackLog() { current() = nullptr; }
    CallbackLog(const CallbackLog&) = delete;
    CallbackLog& operator=(const CallbackLog&) = delete;

    void attach(OrvanecAPI::Hardware& hw) {
        hw.acquireCallback = &CallbackLog::acquire;
        hw.stimulusCallback = &CallbackLog::stimulus;
    }

    std::vector<Delivered> events() {
        const vmu::LockGuard lock(mutex_);
        return events_;
    }

    std::function<void(const Delivered&)> hook;

private:
    static CallbackLog*& current() {
        static CallbackLog* log = nullptr;
        return log;
    }
    static void acquire(int h, int channel, unsigned int count) {
        current()->add(Delivered{1, h, channel, count, std::this_thread::get_id()});
    }
    static void stimulus(int h, int s, unsigned long long index) {
        current()->add(Delivered{2, h, s, index, std::this_thread::get_id()});
    }
    void add(const Delivered& d) {
        {
            const vmu::LockGuard lock(mutex_);
            events_.push_back(d);
        }
        if (hook) {
            hook(d);
        }
    }

    vmu::Mutex mutex_;
    std::vector<Delivered> events_ GUARDED_BY(mutex_);
};

// A producer's side of an acquisition: the ring, its lock and condition, the parse thread
// object and the thread that runs its body.
class ParseRig {
public:
    explicit ParseRig(OrvanecAPI::Hardware& hw, std::size_t ringBytes = 1 << 16)
        : parser(&hw, &mutex, &condition, &ring), writer(ring, mutex, condition) {
        ring.resize(ringBytes);
    }
    // A test that failed half-way leaves no body running.
    ~ParseRig() {
        if (body.joinable()) {
            parser.stop(true, true);
            join();
        }
    }

    // prepareAcquisition for a model's layout, then starts the body.
    void start(const OrvanecAPI::FrameLayout& layout, int channels,
               std::uint32_t samplesPerFrame = 128, bool allStimuliFirst = false,
               bool continuous = false) {
        parser.prepareAcquisition(channels, layout.hasHeader, layout.headerBytes,
                                  static_cast<int>(samplesPerFrame), allStimuliFirst, continuous);
        startBody();
    }
    void startBody() { body = std::thread(std::ref(parser)); }

    // stop as the FPGA back end does, then join.
    void finish(bool abort = false, bool takeLock = true) {
        parser.stop(abort, takeLock);
        join();
    }
    void join() {
        if (body.joinable()) {
            body.join();
        }
    }

    // Waits (bounded: a hang fails the test instead of blocking the suite) until the ring is
    // empty.
    bool waitRingEmpty() {
        // Short slices: the parse thread notifies without taking its lock.
        vmu::Mutex& m = parser.getMutex();
        const vmu::LockGuard lock(m);
        for (int slice = 0; slice < 3000; ++slice) {
            if (ring.size() == 0) {
                return true;
            }
            parser.getCondition().wait_for(m, std::chrono::milliseconds(10));
        }
        return ring.size() == 0;
    }

    OrvanecAPI::CircularBuffer<unsigned char> ring;
    vmu::Mutex mutex;
    vmu::ConditionVariable condition;
    OrvanecAPI::AcquireParseThread parser;
    RingWriter writer;
    std::thread body;
};

// Every channel of the device in a continuous run, ready to store what it is given.
inline void continuousRun(OrvanecAPI::Hardware& hw) {
    for (auto& ch : hw.channels) {
        ch.configureAcquisition(false, true, false, 1);
        ch.resetForAcquisition();
        ch.setAcquiring(true);
    }
}

// The samples queued in a channel's main queue.
inline std::vector<std::int16_t> queued(OrvanecAPI::AcquisitionChannel& ch) {
    const vmu::LockGuard lock(ch.lock);
    return {ch.queue.begin(), ch.queue.end()};
}

} // namespace velmora_test
