// LibUSB: the USB transport of the STM32-based Tavik amplifier, held by its device object
// (HardwareSTM32). It opens the first Tavik on the buses through libusb 0.1 and runs one
// transport thread that sends the bytes queued in transmitRing and, while an acquisition runs,
// reads the device's sample stream into receiveRing, from which the device object's parse
// thread decodes it. No framing, credits or reset sequence: bytes pass through as they are.
//
// Transport thread, one pass after another until the object is destroyed:
// 1. Write: up to 64 bytes of the transmit ring in one bulk write (1000 ms); a write that moves
//    other than the bytes asked for ends the thread, and the link counts as failed from then on
//    (linkFailed).
// 2. Read, while acquireRunning: 16384 bytes straight into a contiguous region of the receive
//    ring (2000 ms), receiveCondition woken after every read that delivered bytes. The
//    transport ends a requested acquisition by itself (acquireRequested := false) on a failed or
//    timed-out read, when the receive ring has no room, or after at least 10 s (idleClockNow) of
//    more than 9999 reads in a row of that acquisition that delivered nothing (zero-length
//    packets); runError then tells why.
// 3. Acknowledge: acquireRunning follows acquireRequested, under receiveMutex, with
//    receiveCondition woken; after a stop the device is read on while its reads come back full.
// 4. A pass that neither wrote nor read waits up to 10 ms; wake() cuts the wait short.
//
// Threads and locks
// - transmitRing: producers are caller threads, serialised by transmitMutex (queueBytes); the
//   transport thread is its one consumer.
// - receiveRing: the transport thread is its one producer and commits without a lock; the
//   device object's parse thread (or its stop, once that thread is joined) is its one consumer.
// - acquireRunning changes only on the transport thread, only under receiveMutex.
// - The flags are atomics; the thread reads deviceHandle and the endpoints, which are written
//   before it starts and after it is joined.
//
// Errors: initialize writes a location line naming "src/hardware_tavik/hardware_stm32" and
// throws a VELMORA_ERRNUM; the thread body catches everything at its top.
#pragma once

#include "velmoraamp.h"
#include "vmu/circular_buffer.h"
#include "vmu/lock.h"

#include <usb.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace OrvanecAPI {

// Location text of the Tavik's throw sites.
inline constexpr const char* kStm32Source = "src/hardware_tavik/hardware_stm32";

class LibUSB {
public:
    static constexpr int kVendorId = 0x1FEB;
    static constexpr std::size_t kRingBytes = 4194304;
    static constexpr int kMaxWrite = 64;
    static constexpr int kReadSize = 16384;
    static constexpr int kWriteTimeoutMs = 1000;
    static constexpr int kReadTimeoutMs = 2000;
    // productId before a device was found: none of the Tavik's product ids.
    static constexpr int kNoProduct = -1;

    // Both rings allocated, empty; no device, no thread.
    LibUSB();
    // Stops and joins the transport thread (it ends after its current pass, at most one read
    // time-out), then releases interface 0 and closes the device when one is open. Sends
    // nothing to the device.
    ~LibUSB();

    LibUSB(const LibUSB&) = delete;
    LibUSB& operator=(const LibUSB&) = delete;

    // Opens the first Tavik, sets configuration 1, claims interface 0 and starts the transport
    // thread. Throws VELMORA_ERR_DEVICE_OPEN_FAILED when no Tavik is found or it cannot be
    // opened, VELMORA_ERR_DEVICE_INIT_FAILED when the configuration or the interface is refused
    // (the device is closed again then). Nothing is drained, sent or reset. Called once.
    void initialize();

    // The first device on the buses (bus order, then libusb's device order) of vendor 0x1FEB
    // and product 0, 1 or 2: records its product id and returns usb_open of it, which may be
    // null. Null when there is none; later devices are never tried.
    usb_dev_handle* findDevice();

    // Appends bytes to the transmit ring for the transport thread; false (nothing queued) when
    // the ring has no room. Any thread; wakes the transport thread.
    bool queueBytes(const unsigned char* bytes, std::size_t count) EXCLUDES(transmitMutex);

    // Cuts the transport thread's idle wait short. Any thread.
    void wake();

    // Waits until the transport has acknowledged a start (running true: acquireRunning is set,
    // or the transport already ended the requested run by itself, see runError, on a link that
    // still works) or a stop (running false: acquireRunning is clear); woken by every change,
    // at most `limit`. False when the limit passed or the transport thread has ended without
    // that acknowledgement, or at once without a transport thread (no device open).
    // Caller threads only (it reads transportThread).
    bool waitAcknowledged(bool running, std::chrono::milliseconds limit) EXCLUDES(receiveMutex);

    // Waits until the transmit ring is empty (everything queued was sent), at most `limit`;
    // false when the limit passed or the transport thread has ended first; at once without a
    // transport thread. Caller threads only.
    bool waitSent(std::chrono::milliseconds limit);

    // The transport thread's body (see the header comment).
    void operator()();

    // The clock of the idle rule: the steady clock as it is, unless setIdleClockScale was
    // called. Any thread.
    static std::chrono::steady_clock::time_point idleClockNow();
    // Runs the idle rule's clock at `scale` times the steady clock from now on (0: it stands
    // still; at most 1e6; negative or NaN taken as 0), continuous across the change, for every
    // transport of the process. Tests reach the rule's 10 s without waiting them out, as
    // vmu::set_sleep_scale lets them skip fixed pauses; nothing else uses this clock.
    static void setIdleClockScale(double scale);

    // Product id of the opened device (0, 1 or 2), kNoProduct until one was found.
    int productId = kNoProduct;
    // Set by the device object to start, cleared to stop (or by the transport itself).
    std::atomic<bool> acquireRequested{false};
    // The transport thread's acknowledged state: reading while true.
    std::atomic<bool> acquireRunning{false};
    // Why the transport ended a requested acquisition by itself: VELMORA_ERR_HW_BUFFER_OVERFLOW
    // (a failed or timed-out read, a long silence, the link lost), VELMORA_ERR_SW_BUFFER_OVERFLOW
    // (no room in the receive ring). VELMORA_ERR_OK until then; the device object clears it
    // at every start.
    std::atomic<VELMORA_ERRNUM> runError{VELMORA_ERR_OK};
    // The transport thread ended on a failed write (or anything else thrown in a pass): nothing
    // is sent or read any more.
    std::atomic<bool> linkFailed{false};

    // The parse thread's producer lock and condition.
    vmu::Mutex receiveMutex;
    vmu::ConditionVariable receiveCondition;

    usb_dev_handle* deviceHandle = nullptr;
    boost::thread transportThread;
    std::atomic<bool> stopRequested{false};
    int readEndpoint = 0;
    int writeEndpoint = 0;

    CircularBuffer<unsigned char> receiveRing;
    CircularBuffer<unsigned char> transmitRing;
    // Serialises the producers of transmitRing.
    vmu::Mutex transmitMutex;

private:
    // The passes; throws what a failed write throws.
    void passes();
    // The transport ends a requested acquisition: records why, unless a stop got there first.
    void endRequestedRun(VELMORA_ERRNUM why);

    vmu::Mutex wakeMutex;
    vmu::ConditionVariable wakeCondition;
    bool wakeRequested GUARDED_BY(wakeMutex) = false;
    std::atomic<bool> threadEnded{false};
};

} // namespace OrvanecAPI
