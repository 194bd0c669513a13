#include "hardware_stm32/stm32_transport.h"

#include "vmu/usb_bus.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <stdexcept>
#include <thread>

namespace OrvanecAPI {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadEndpoint = 0x81;
constexpr int kWriteEndpoint = 0x02;
// A pass with nothing to write and nothing to read waits this long (or until woken).
constexpr std::chrono::milliseconds kIdleWait{10};
// The idle rule: more than this many empty reads in a row, over at least kIdleSpan.
constexpr long kIdleReads = 9999;
constexpr std::chrono::seconds kIdleSpan{10};
// Slice of the waits for an acknowledgement; every change wakes them, the slice only bounds a
// missed wake-up.
constexpr std::chrono::milliseconds kWaitSlice{50};

bool isTavikProduct(int product) { return product >= 0 && product <= 2; }

// The idle rule's clock once a scale was set: from realBase on it runs at `scale` times the
// steady clock, starting at scaledBase.
struct IdleClock {
    vmu::Mutex mutex;
    Clock::time_point realBase GUARDED_BY(mutex){};
    Clock::time_point scaledBase GUARDED_BY(mutex){};
    double scale GUARDED_BY(mutex) = 1.0;
};

constexpr double kIdleClockScaleMax = 1e6;
// Before any scale was set the clock is the steady clock itself, read without a lock.
std::atomic<bool> g_idleClockScaled{false};

IdleClock& idleClock() {
    static IdleClock clock;
    return clock;
}

Clock::time_point scaledIdleTime(IdleClock& clock, Clock::time_point real) REQUIRES(clock.mutex) {
    const double elapsed =
        std::chrono::duration<double, std::nano>(real - clock.realBase).count() * clock.scale;
    // About 30 years: far beyond any measured span, and no overflow of the time point.
    const double bounded = std::clamp(elapsed, 0.0, 1e18);
    return clock.scaledBase + std::chrono::nanoseconds(static_cast<long long>(bounded));
}

} // namespace

Clock::time_point LibUSB::idleClockNow() {
    const Clock::time_point real = Clock::now();
    if (!g_idleClockScaled.load(std::memory_order_acquire)) {
        return real;
    }
    IdleClock& clock = idleClock();
    const vmu::LockGuard lock(clock.mutex);
    return scaledIdleTime(clock, real);
}

void LibUSB::setIdleClockScale(double scale) {
    const double bounded = scale > 0.0 ? std::min(scale, kIdleClockScaleMax) : 0.0;
    IdleClock& clock = idleClock();
    const vmu::LockGuard lock(clock.mutex);
    const Clock::time_point real = Clock::now();
    const Clock::time_point base =
        g_idleClockScaled.load(std::memory_order_acquire) ? scaledIdleTime(clock, real) : real;
    clock.realBase = real;
    clock.scaledBase = base;
    clock.scale = bounded;
    g_idleClockScaled.store(true, std::memory_order_release);
}

LibUSB::LibUSB() {
    receiveRing.resize(kRingBytes);
    transmitRing.resize(kRingBytes);
}

LibUSB::~LibUSB() {
    stopRequested.store(true, std::memory_order_release);
    wake();
    if (transportThread.joinable()) {
        transportThread.join();
    }
    vmu::usb_release_and_close(deviceHandle);
}

usb_dev_handle* LibUSB::findDevice() {
    struct usb_device* device = vmu::usb_walk([](struct usb_device* d) {
        return d->descriptor.idVendor == kVendorId && isTavikProduct(d->descriptor.idProduct);
    });
    if (device == nullptr) {
        return nullptr;
    }
    productId = device->descriptor.idProduct;
    return usb_open(device);
}

void LibUSB::initialize() {
    vmu::usb_rescan();
    deviceHandle = findDevice();
    if (deviceHandle == nullptr) {
        vmu::raise(kStm32Source, __LINE__, "initialize", VELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    if (usb_set_configuration(deviceHandle, 1) < 0) {
        (void)usb_close(deviceHandle);
        deviceHandle = nullptr;
        vmu::raise(kStm32Source, __LINE__, "initialize", VELMORA_ERR_DEVICE_INIT_FAILED);
    }
    if (usb_claim_interface(deviceHandle, 0) < 0) {
        (void)usb_close(deviceHandle);
        deviceHandle = nullptr;
        vmu::raise(kStm32Source, __LINE__, "initialize", VELMORA_ERR_DEVICE_INIT_FAILED);
    }
    readEndpoint = kReadEndpoint;
    writeEndpoint = kWriteEndpoint;
    // The thread keeps the scheduling it inherits: its reads and waits block, and real-time
    // scheduling, which could starve the rest of the machine, is not taken by default.
    try {
        transportThread = boost::thread(std::ref(*this));
    } catch (...) {
        vmu::usb_release_and_close(deviceHandle);
        vmu::raise(kStm32Source, __LINE__, "initialize", VELMORA_ERR_DEVICE_INIT_FAILED);
    }
}

bool LibUSB::queueBytes(const unsigned char* bytes, std::size_t count) {
    bool queued = false;
    {
        const vmu::LockGuard lock(transmitMutex);
        queued = transmitRing.write(bytes, count);
    }
    wake();
    return queued;
}

void LibUSB::wake() {
    {
        const vmu::LockGuard lock(wakeMutex);
        wakeRequested = true;
    }
    wakeCondition.notify_all();
}

bool LibUSB::waitAcknowledged(bool running, std::chrono::milliseconds limit) {
    if (!transportThread.joinable()) {
        return acquireRunning.load(std::memory_order_acquire) == running;
    }
    const auto deadline = Clock::now() + limit;
    const vmu::LockGuard lock(receiveMutex);
    for (;;) {
        if (acquireRunning.load(std::memory_order_acquire) == running) {
            return true;
        }
        if (running && runError.load(std::memory_order_acquire) != VELMORA_ERR_OK &&
            !linkFailed.load(std::memory_order_acquire)) {
            return true;
        }
        const auto now = Clock::now();
        if (threadEnded.load(std::memory_order_acquire) || now >= deadline) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        receiveCondition.wait_for(receiveMutex,
                                  std::min<std::chrono::nanoseconds>(left, kWaitSlice));
    }
}

bool LibUSB::waitSent(std::chrono::milliseconds limit) {
    if (!transportThread.joinable()) {
        return transmitRing.size() == 0;
    }
    // Rare and short (one pass of the transport): a plain poll.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (transmitRing.size() == 0) {
            return true;
        }
        if (threadEnded.load(std::memory_order_acquire) || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LibUSB::endRequestedRun(VELMORA_ERRNUM why) {
    if (acquireRequested.exchange(false, std::memory_order_acq_rel)) {
        VELMORA_ERRNUM none = VELMORA_ERR_OK;
        runError.compare_exchange_strong(none, why, std::memory_order_acq_rel);
    }
}

void LibUSB::operator()() {
    try {
        passes();
    } catch (...) {
        // A failed write (or anything else a pass threw): the link is gone for good. An
        // acquisition that was asked for ends with it, and the device object reports it.
        linkFailed.store(true, std::memory_order_release);
        endRequestedRun(VELMORA_ERR_HW_BUFFER_OVERFLOW);
    }
    {
        const vmu::LockGuard lock(receiveMutex);
        acquireRunning.store(false, std::memory_order_release);
        threadEnded.store(true, std::memory_order_release);
    }
    receiveCondition.notify_all();
}

void LibUSB::passes() {
    long idleReads = 0;
    Clock::time_point idleStart = idleClockNow();
    while (!stopRequested.load(std::memory_order_acquire)) {
        bool wrote = false;
        bool read = false;
        int lastRead = 0;

        // 1. Write: one piece of the transmit ring, at most 64 bytes.
        const std::span<unsigned char> pending = transmitRing.read_span();
        if (!pending.empty()) {
            const int n = static_cast<int>(std::min<std::size_t>(pending.size(), kMaxWrite));
            const int r =
                usb_bulk_write(deviceHandle, writeEndpoint, reinterpret_cast<char*>(pending.data()),
                               n, kWriteTimeoutMs);
            if (r > 0) {
                transmitRing.consume(pending.data() + std::min(r, n));
            }
            if (r != n) {
                vmu::write_location_line(kStm32Source, __LINE__, "operator()");
                throw std::logic_error("LibUSB write failed.");
            }
            wrote = true;
        }

        // 2. Read, while the acquisition is acknowledged.
        if (acquireRunning.load(std::memory_order_acquire)) {
            unsigned char* region = receiveRing.reserve(kReadSize);
            if (region == nullptr) {
                endRequestedRun(VELMORA_ERR_SW_BUFFER_OVERFLOW);
            } else {
                const int r =
                    usb_bulk_read(deviceHandle, readEndpoint, reinterpret_cast<char*>(region),
                                  kReadSize, kReadTimeoutMs);
                if (r > 0) {
                    receiveRing.commit(region + std::min(r, kReadSize));
                    receiveCondition.notify_all();
                    idleReads = 0;
                    read = true;
                    lastRead = r;
                } else if (r == 0) {
                    if (idleReads == 0) {
                        idleStart = idleClockNow();
                    }
                    ++idleReads;
                    read = true;
                } else {
                    // libusb reports a time-out as an error too: a device that stays silent
                    // for the whole time-out has stopped streaming.
                    endRequestedRun(VELMORA_ERR_HW_BUFFER_OVERFLOW);
                }
            }
            if (idleReads > kIdleReads && idleClockNow() - idleStart >= kIdleSpan) {
                idleReads = 0;
                endRequestedRun(VELMORA_ERR_HW_BUFFER_OVERFLOW);
            }
        }

        // 3. Acknowledge. After a stop the device is read on while its reads come back full,
        //    so that what it had sent before the stop leaves the pipe.
        const bool requested = acquireRequested.load(std::memory_order_acquire);
        if (acquireRunning.load(std::memory_order_acquire) != requested) {
            const bool drainOn =
                acquireRunning.load(std::memory_order_acquire) && read && lastRead >= kReadSize;
            if (!drainOn) {
                {
                    const vmu::LockGuard lock(receiveMutex);
                    acquireRunning.store(requested, std::memory_order_release);
                }
                receiveCondition.notify_all();
                // Each acquisition counts its own empty reads: what an earlier one left of
                // its count must not end the new one after a single empty read.
                if (requested) {
                    idleReads = 0;
                }
            }
        }

        // 4. Nothing done: wait for work, at most 10 ms.
        if (!wrote && !read) {
            const vmu::LockGuard lock(wakeMutex);
            if (!wakeRequested) {
                wakeCondition.wait_for(wakeMutex, kIdleWait);
            }
            wakeRequested = false;
        }
    }
}

} // namespace OrvanecAPI
