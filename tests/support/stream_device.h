// StreamDevice: a simulated acquisition back end for the end-to-end tests and the benchmarks.
// It owns what a real back end owns for its stream (the byte ring, the producer's lock and
// condition, the parse thread object) and a producer thread that plays the device: it builds
// FPGA frames of one model's layout on the fly and writes them into the ring.
//
//     StreamDevice dev({h, 384, 2, 4, VELMORA_HW_MODEL_CASTRA});
//     dev.plan.frameLimit = 100;             // a finite stream
//     dev.startAcquire(1, true, false, false, false, false);
//     dev.waitProducerDone();                // every frame is in the ring
//     dev.stopAcquire();                     // decodes what is left, ends the threads
//
// Payload: the k-th sample of channel c (counted from 0 at every start, across frames) is the
// raw word streamWord(k, c); the frame header (on layouts that have one) carries status 0 and
// no end mark. Stream position p is channel p (the interface's default mapChannel).
//
// Producer: writes blocks of plan.blockFrames frames, each straight into a region reserved in
// the ring and committed whole, then notifies the producer condition with no lock held, as the
// back ends commit.
// Unpaced (framesPerSecond 0) it waits for room; paced it plays a device that cannot wait: a
// block that finds no room is dropped, counted, and the acquisition reports
// VELMORA_ERR_HW_BUFFER_OVERFLOW from then on. plan.manual starts no producer thread: the
// caller writes frames itself with produce().
//
// Threads: startAcquire and stopAcquire on the caller's thread (serialised by controlMutex);
// the parse thread, its notification thread and the producer thread between the two.
#pragma once

#include "acquisition/acquire_parse_thread.h"
#include "acquisition/frame_decoder_fpga.h"
#include "test_device.h"
#include "vmu/circular_buffer.h"
#include "vmu/lock.h"
#include "vmu/vmu.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <thread>

namespace velmora_test {

// The raw word of channel c's k-th sample: distinct between channels at every k (below 676
// channels), and every value of 16 bits over a channel's first 65536 samples.
inline std::uint16_t streamWord(std::uint64_t k, int c) {
    return static_cast<std::uint16_t>((k + 97U * static_cast<unsigned>(c)) & 0xFFFFU);
}

// What the producer makes of an acquisition; read at startAcquire.
struct StreamPlan {
    // Model whose frame layout the stream follows; the device's own model by default.
    int model = 0;
    std::uint32_t samplesPerFrame = 128;
    // Frames per block written into the ring.
    std::uint32_t blockFrames = 1;
    // Frames per second; 0: as fast as the ring takes them.
    double framesPerSecond = 0.0;
    // Frames after which the producer stops writing; 0: until the stop.
    std::uint64_t frameLimit = 0;
    // Ring size in bytes (at least one block).
    std::size_t ringBytes = std::size_t{8} << 20;
    // No producer thread: the caller writes with produce().
    bool manual = false;
};

class StreamDevice : public TestDevice {
public:
    explicit StreamDevice(const DeviceShape& shape = {})
        : TestDevice(shape), parser(this, &producerMutex, &producerCondition, &ring) {
        hwProps.bits_per_sample = 16;
        hwProps.sample_period_min = 50e-6;
        // The channels take their ADC zero from the sample width: rebuilt for 16 bits.
        channels.clear();
        channels.reserve(static_cast<std::size_t>(shape.channels));
        for (int c = 0; c < shape.channels; ++c) {
            channels.emplace_back(this, c);
        }
        plan.model = shape.model;
    }
    ~StreamDevice() override {
        try {
            endThreads();
        } catch (...) {
        }
    }

    // The channels call it on the delivering threads; nothing to record here.
    void applyChannelOffsets(int) override {}

    // Refuses a multiplier below 1 (768) and a start while running or from a callback (12).
    // Otherwise configures every channel for the run (continuous, or waiting for the stimuli
    // when startStimuli), resets and arms them, then starts the parse thread and the producer.
    VELMORA_ERRNUM startAcquire(int multiplier, bool continuous_, bool startStimuli, bool, bool,
                                bool internalRun) override {
        if (multiplier < 1) {
            vmu::raise(kUnit, __LINE__, "startAcquire", VELMORA_ERR_INVALID_SAMPLE_PERIOD);
        }
        if (parser.onNotificationThread()) {
            vmu::raise(kUnit, __LINE__, "startAcquire", VELMORA_ERR_DEVICE_CONTENTION);
        }
        const vmu::LockGuard control(controlMutex);
        if (running_.load()) {
            vmu::raise(kUnit, __LINE__, "startAcquire", VELMORA_ERR_DEVICE_CONTENTION);
        }
        layout_ = OrvanecAPI::frameLayoutFor(plan.model);
        if (layout_ == nullptr || plan.samplesPerFrame == 0 || plan.blockFrames == 0) {
            vmu::raise(kUnit, __LINE__, "startAcquire", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
        samplePeriodMultiplier = multiplier;
        continuous = continuous_;
        for (auto& ch : channels) {
            ch.updateDecimation();
            if (continuous_ || startStimuli) {
                ch.configureAcquisition(startStimuli, continuous_, internalRun, 1);
            }
        }
        for (auto& ch : channels) {
            ch.resetForAcquisition();
            ch.setAcquiring(true);
        }
        const std::size_t blockBytes = frameBytes() * plan.blockFrames;
        ring.resize(plan.ringBytes < blockBytes ? blockBytes : plan.ringBytes);
        framesProduced.store(0);
        framesDropped.store(0);
        hwOverflow.store(false);
        producerDone.store(false);
        stopProducer.store(false);
        nextSample_ = 0;
        parser.prepareAcquisition(hwProps.nchans, layout_->hasHeader, layout_->headerBytes,
                                  static_cast<int>(plan.samplesPerFrame), false, continuous_);
        parseThread = std::thread(std::ref(parser));
        if (!plan.manual) {
            producerThread = std::thread([this] { producerBody(); });
        }
        running_.store(true);
        return VELMORA_ERR_OK;
    }

    // Refused with 12 on the notification thread (the stop would wait for the callback that
    // called it). Otherwise ends the producer, lets the parse thread decode what the ring
    // still holds and end, and disarms the channels. A device that is not acquiring: nothing.
    void stopAcquire() override {
        if (parser.onNotificationThread()) {
            vmu::raise(kUnit, __LINE__, "stopAcquire", VELMORA_ERR_DEVICE_CONTENTION);
        }
        const vmu::LockGuard control(controlMutex);
        endThreads();
    }

    bool isAcquiring() override { return running_.load(); }
    bool isContinuous() override { return continuous.load(); }

    // The parse thread's failure; else a dropped block (769); else the channel's overflow
    // (772); else 0. Takes no lock (the channel's read holds its own).
    VELMORA_ERRNUM getAcquireError(int channel) override {
        const VELMORA_ERRNUM failure = parser.failure();
        if (failure != VELMORA_ERR_OK) {
            return failure;
        }
        if (hwOverflow.load(std::memory_order_acquire)) {
            return VELMORA_ERR_HW_BUFFER_OVERFLOW;
        }
        if (channel >= 0 && static_cast<std::size_t>(channel) < channels.size() &&
            channels[static_cast<std::size_t>(channel)].overflow.load()) {
            return VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
        }
        return VELMORA_ERR_OK;
    }

    // Bytes of one frame of the planned layout.
    std::size_t frameBytes() const {
        const OrvanecAPI::FrameLayout* layout = OrvanecAPI::frameLayoutFor(plan.model);
        const std::size_t header = layout != nullptr && layout->hasHeader
                                       ? static_cast<std::size_t>(layout->headerBytes)
                                       : 0;
        return header +
               std::size_t{2} * plan.samplesPerFrame * static_cast<std::size_t>(hwProps.nchans);
    }

    // Producer side (the producer thread, or the caller with plan.manual): writes `frames`
    // more frames in blocks; false when a stop ended it first. Paced producers drop blocks
    // that find no room (see the header comment).
    bool produce(std::uint64_t frames) {
        const bool paced = plan.framesPerSecond > 0.0;
        while (frames > 0) {
            if (stopProducer.load(std::memory_order_acquire)) {
                return false;
            }
            const std::uint64_t n = frames < plan.blockFrames ? frames : plan.blockFrames;
            const std::size_t bytes = frameBytes() * n;
            unsigned char* region = ring.reserve(bytes);
            if (region == nullptr) {
                if (paced) {
                    framesDropped.fetch_add(n);
                    hwOverflow.store(true, std::memory_order_release);
                    nextSample_ += n * plan.samplesPerFrame;
                    frames -= n;
                    continue;
                }
                // A parse thread that ended (a failure) frees no more room.
                if (!parser.isRunning()) {
                    return false;
                }
                // The parse thread notifies its own condition after every read advance, with
                // no lock held: short slices make up for a notification that comes between
                // the look at the ring and the wait.
                vmu::Mutex& m = parser.getMutex();
                const vmu::LockGuard lock(m);
                parser.getCondition().wait_for(m, std::chrono::milliseconds(1));
                continue;
            }
            for (std::uint64_t f = 0; f < n; ++f) {
                region = writeFrame(region);
            }
            ring.commit(region);
            lastCommit.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                             std::memory_order_release);
            framesProduced.fetch_add(n, std::memory_order_acq_rel);
            producerCondition.notify_all();
            frames -= n;
        }
        return true;
    }

    // Waits (bounded) until the producer thread has written its frameLimit frames (never true
    // with plan.manual).
    bool waitProducerDone(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!producerDone.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // CPU time of the parse thread so far, in seconds; only while it runs (-1 otherwise).
    double parseThreadCpuSeconds() {
        if (!parseThread.joinable()) {
            return -1.0;
        }
        clockid_t clock{};
        timespec ts{};
        if (pthread_getcpuclockid(parseThread.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &ts) != 0) {
            return -1.0;
        }
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }

    StreamPlan plan;

    OrvanecAPI::CircularBuffer<unsigned char> ring;
    vmu::Mutex producerMutex;
    vmu::ConditionVariable producerCondition;
    OrvanecAPI::AcquireParseThread parser;
    std::thread parseThread;
    std::thread producerThread;

    // Serialises startAcquire and stopAcquire.
    vmu::Mutex controlMutex;
    std::atomic<bool> continuous{false};

    // Producer counters of the current acquisition.
    std::atomic<std::uint64_t> framesProduced{0};
    std::atomic<std::uint64_t> framesDropped{0};
    std::atomic<bool> hwOverflow{false};
    std::atomic<bool> producerDone{false};
    std::atomic<bool> stopProducer{false};
    // steady_clock ticks of the last commit.
    std::atomic<std::chrono::steady_clock::rep> lastCommit{0};

private:
    static constexpr const char* kUnit = "tests/support/stream_device";

    void producerBody() {
        try {
            const bool paced = plan.framesPerSecond > 0.0;
            const auto start = std::chrono::steady_clock::now();
            std::uint64_t written = 0;
            while (plan.frameLimit == 0 || written < plan.frameLimit) {
                std::uint64_t n = plan.blockFrames;
                if (plan.frameLimit != 0 && plan.frameLimit - written < n) {
                    n = plan.frameLimit - written;
                }
                if (paced) {
                    // The block is due when its last frame would have left the device.
                    const auto due =
                        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(written + n) /
                                                                  plan.framesPerSecond));
                    while (!stopProducer.load(std::memory_order_acquire) &&
                           std::chrono::steady_clock::now() < due) {
                        std::this_thread::sleep_until(std::min(
                            due, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
                    }
                }
                if (!produce(n)) {
                    break;
                }
                written += n;
            }
        } catch (...) {
            hwOverflow.store(true);
        }
        producerDone.store(true, std::memory_order_release);
    }

    // One frame at `out`: the header, then the payload interleaved by channel.
    unsigned char* writeFrame(unsigned char* out) {
        auto put = [&out](std::uint16_t w) {
            out[0] = static_cast<unsigned char>(w & 0xFF);
            out[1] = static_cast<unsigned char>(w >> 8);
            out += 2;
        };
        if (layout_->hasHeader) {
            for (int b = 0; b < layout_->headerBytes; b += 2) {
                put(0);
            }
        }
        const int n = hwProps.nchans;
        for (std::uint32_t s = 0; s < plan.samplesPerFrame; ++s) {
            for (int c = 0; c < n; ++c) {
                put(streamWord(nextSample_, c));
            }
            ++nextSample_;
        }
        return out;
    }

    void endThreads() {
        if (!running_.load()) {
            return;
        }
        stopProducer.store(true, std::memory_order_release);
        if (producerThread.joinable()) {
            producerThread.join();
        }
        parser.stop(false, true);
        if (parseThread.joinable()) {
            parseThread.join();
        }
        for (auto& ch : channels) {
            ch.setAcquiring(false);
        }
        running_.store(false);
    }

    const OrvanecAPI::FrameLayout* layout_ = nullptr;
    // Sample number of the next frame's first sample; producer side only.
    std::uint64_t nextSample_ = 0;
    std::atomic<bool> running_{false};
};

} // namespace velmora_test
