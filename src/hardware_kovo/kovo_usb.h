// KovoUsb: the USB link of one Kovo amplifier.
//
// It opens the device through libusb 0.1 by its serial text, resets its packet protocol (a
// drain of stale device bytes, 256 NOPs, one Reset) and then runs one transport thread that,
// pass after pass, reads device-to-host bytes into the receive ring and writes host-to-device
// packets out of its transmit ring.
//
// Rings
// - receiveRing (4 MiB): the transport thread appends; the packet parser consumes.
// - commandRing (4 MiB): whole command packets back to back, stored under commandMutex by
//   queueCommandPacket and queueNopPackets; the transport thread takes them out.
// - stimulusRing (16 MiB): the stimulus stream as 16-bit little-endian words, appended under
//   stimulusMutex by the stimulus code; the transport thread cuts it into Stimulus Data packets
//   under the same lock.
// - transmit ring (4 MiB): private to the transport thread.
//
// Credits: the device grants room in Buffer Credit packets (kind 0: command words, kind 1:
// stimulus words). The transport books them itself as the bytes arrive, before the parser sees
// the packet, and in credit mode moves packets to the transmit ring only within them: a command
// packet uses its whole length in words, a Stimulus Data packet the number of words it carries.
// The counters are 64-bit and compared as differences, so they cannot wrap.
//
// Link failure: a failed bulk read or write (a stall, an error, an unplugged device, a short
// write, a write that timed out) or a receive ring the parser left full ends the transport
// thread and is recorded, before its location line is written. From then on every operation of this class that uses the link
// (queueCommandPacket, queueNopPackets, appendStimulus, checkLink) throws std::logic_error with
// the recorded text ("KovoUsb read failed.", "KovoUsb write failed." or "KovoUsb read buffer
// overflow."), after a location line. A bulk read that times out is not a failure: the device
// merely had nothing to say, and the pass goes on to the write.
//
// Threads and locks
// - The transport thread owns the transmit ring, the credit scanner and the counters; it is the
//   only consumer of commandRing and stimulusRing and the only producer of receiveRing.
// - Lock order: usb_pkt_log_mutex() (usb_debug_log.h) before stimulusMutex; commandMutex is
//   never held together with another lock of this class.
// - The thread runs at a raised priority where the system allows it without real-time
//   scheduling; it never sleeps: its pace is the blocking bulk read (up to 2000 ms).
// - At process exit a link still open has its thread ended (vmu/exit_stops.h): stopped and joined
//   like the destructor does, within one pass, before the exit destroys the USB library's
//   state; nothing is sent and the device stays open.
//
// Errors: location lines name "src/hardware_kovo/hardware_kovo_usb".
#pragma once

#include "vmu/circular_buffer.h"
#include "vmu/lock.h"

#include "hardware_kovo/kovo_packets.h"

#include <usb.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace OrvanecAPI {

// Whoever books the device's buffer credits; the packet parser calls it for every Buffer
// Credit packet it handles.
class BufferCreditReceiver {
public:
    virtual void receiveBufferCredit(int kind, int amount) = 0;

protected:
    ~BufferCreditReceiver() = default;
};

// The credit scanner of the transport: frames the device-to-host byte stream exactly as the
// packet parser does (header, then 2 x byte 0 payload bytes), keeps its place from one read to
// the next (a header or a field may be cut anywhere, even inside a two-byte unit), and totals
// the credits of the Buffer Credit packets with 4 or more payload bytes: kind 0 to the command
// total, kind 1 to the stimulus total, other kinds to neither. A pure function of the bytes.
class KovoCreditScanner {
public:
    void scan(const std::uint8_t* bytes, std::size_t count);
    std::int64_t commandCredits() const { return command_; }
    std::int64_t stimulusCredits() const { return stimulus_; }

private:
    // The bytes of the current two-byte unit, the step (0 header, 1 credit kind, 2 credit
    // amount, 3 skipping payload), the kind read in step 1 and the payload bytes still to skip.
    std::uint8_t unit_[2] = {0, 0};
    int unitBytes_ = 0;
    int step_ = 0;
    int kind_ = 0;
    std::size_t skip_ = 0;
    std::int64_t command_ = 0;
    std::int64_t stimulus_ = 0;
};

class KovoUsb final : public BufferCreditReceiver {
public:
    static constexpr std::size_t receiveRingBytes = 4 * 1024 * 1024;
    static constexpr std::size_t transmitRingBytes = 4 * 1024 * 1024;
    static constexpr std::size_t commandRingBytes = 4 * 1024 * 1024;
    static constexpr std::size_t stimulusRingBytes = 16 * 1024 * 1024;
    // One bulk read asks for this many bytes, into a contiguous region of the receive ring.
    static constexpr std::size_t readChunkBytes = 32768;
    // One bulk write sends at most this many bytes.
    static constexpr std::size_t writeChunkBytes = 65536;
    static constexpr int readTimeoutMs = 2000;
    static constexpr int writeTimeoutMs = 10000;
    // The drain of stale device bytes at opening ends after this long even if bytes keep
    // coming.
    static constexpr int drainLimitMs = 1000;

    // The four rings, empty; counters 0; no device, no thread. creditMode true: packets move
    // only within the device's credits (the device object opens its link so); false: no
    // credit check, and each queued command packet costs a 1 ms pause under the command lock.
    explicit KovoUsb(bool creditMode);
    // Stops and joins the transport thread (it ends within one pass: at most one bulk read
    // and one bulk write), then releases interface 0 and closes the device. Sends nothing.
    ~KovoUsb();

    KovoUsb(const KovoUsb&) = delete;
    KovoUsb& operator=(const KovoUsb&) = delete;

    // Opens the device of that serial text, configures it (configuration 1, interface 0),
    // drains what it still had queued (for at most drainLimitMs), sends 256 NOPs (5 ms apart) and the Reset, zeroes the
    // credits and starts the transport thread. Throws VELMORA_ERR_DEVICE_OPEN_FAILED when no
    // device of that serial text can be opened, VELMORA_ERR_DEVICE_INIT_FAILED when configuring
    // it or a NOP or the Reset fails (a device whose configuration failed is closed again; one
    // whose NOP or Reset failed stays open until the destructor). Called once; the packet
    // parser reading receiveRing must exist before.
    void initialize(const std::u16string& serial, int readEndpoint, int writeEndpoint);

    // The first device (bus order, then libusb's order within a bus) of vendor 0x1FEB and
    // product 3-255 that opens and whose serial text equals serial; left open, neither
    // configured nor claimed. Null when there is none. Stores its product id in productId.
    // Relies on the bus scan that initialize has just made.
    usb_dev_handle* findDevice(const std::u16string& serial);

    // BufferCreditReceiver: books nothing. The transport booked the credit when the packet's
    // bytes arrived.
    void receiveBufferCredit(int kind, int amount) override;

    // ---- Producers (any caller thread) -----------------------------------------------------

    // Stores one command packet whole in commandRing under commandMutex. A ring without room
    // for it makes the caller wait (commandMutex released meanwhile) until the transport has
    // taken enough packets out, for at most commandRoomWait(); so a caller that outpaces the
    // device is slowed to its pace instead of losing settings. Throws std::logic_error when
    // the link has failed (also when it failed while the packet went in or while the caller
    // waited: the packet will not be sent), and VELMORA_ERR_DEVICE_CONTENTION when the bound
    // passed without room; in both cases nothing of the packet is stored.
    void queueCommandPacket(const KovoCommandPacket& packet) EXCLUDES(commandMutex);
    // Stores count NOPs (2 x count zero bytes) as one block; no pause, whatever creditMode
    // says. Same waits and failures as queueCommandPacket. count <= 0 stores nothing.
    void queueNopPackets(int count) EXCLUDES(commandMutex);
    // How long a producer waits for room in commandRing before it gives up: by default
    // kCommandRoomWaitMs. Tests shorten it. Any thread.
    static constexpr int kCommandRoomWaitMs = 10000;
    void setCommandRoomWait(std::chrono::milliseconds wait) { roomWait_.store(wait); }
    std::chrono::milliseconds commandRoomWait() const { return roomWait_.load(); }
    // Producers waiting for room in commandRing at this moment.
    int commandRoomWaiters() const { return roomWaiters_.load(); }
    // Appends one block of stimulus bytes (whole 16-bit little-endian words) to stimulusRing,
    // whole or not at all: false when the ring has no room for it (or size is odd), true
    // otherwise (an empty block stores nothing and is true). Throws std::logic_error when the
    // link has failed, also when it failed while the block went in. The caller holds
    // stimulusMutex, so that several blocks can go in under one hold.
    bool appendStimulus(const std::uint8_t* bytes, std::size_t size) REQUIRES(stimulusMutex);
    // Drops every stimulus word not yet cut into a Stimulus Data packet: what a stop gives up
    // is not sent at all, so the stop words that follow never wait behind it.
    void discardStimulus() REQUIRES(stimulusMutex);
    // The stimulus words appended from now on reach the device only after every command
    // packet queued so far (the words already in the ring keep their place). A stop uses it so
    // that the next stimulus cannot arrive ahead of the stop, which drops what the device
    // holds.
    void stimulusAfterCommands() REQUIRES(stimulusMutex);
    // Stimulus bytes ever appended: the position in the stream just past the last block.
    std::uint64_t stimulusAppended() const REQUIRES(stimulusMutex) { return stimulusAppended_; }
    // Waits until the stimulus words before stream position `mark` are sure to reach the
    // device ahead of any command packet queued after this returns: they have been cut into
    // packets (or discarded), or the device's credit already covers them (they are at the head
    // of the ring and the next packing step takes them before any later command). True then;
    // false when the link failed or timeoutMs passed first.
    bool waitStimulusAhead(std::uint64_t mark, int timeoutMs) const;

    // Throws the recorded failure (std::logic_error, after a location line naming function)
    // when the link has failed; otherwise nothing.
    void checkLink(const char* function = "checkLink") const;
    // True once the transport thread has ended on a failure.
    bool linkFailed() const { return failed_.load(std::memory_order_acquire); }

    // ---- State (read-only for others) -------------------------------------------------------

    // Credit counters in 16-bit words. Written by the transport thread only; others may read
    // them (for diagnostics and tests).
    std::int64_t commandCreditsGrantedNow() const { return commandCreditsGranted.load(); }
    std::int64_t commandCreditsUsedNow() const { return commandCreditsUsed.load(); }
    std::int64_t stimulusCreditsGrantedNow() const { return stimulusCreditsGranted.load(); }
    std::int64_t stimulusCreditsUsedNow() const { return stimulusCreditsUsed.load(); }

    const bool creditMode;
    // USB product id of the opened device (3-255), set by findDevice.
    int productId = 0;
    // The serial text given to initialize.
    std::u16string serial;

    // The parser reads here; only the transport thread writes.
    CircularBuffer<std::uint8_t> receiveRing;
    // Whole command packets; producers hold commandMutex.
    CircularBuffer<std::uint8_t> commandRing;
    vmu::Mutex commandMutex;
    // The stimulus stream, 16-bit little-endian words; every change under stimulusMutex.
    CircularBuffer<std::uint8_t> stimulusRing GUARDED_BY(stimulusMutex);
    vmu::Mutex stimulusMutex;

private:
    // The thread body: reads, then packs and writes, until stopped or failed.
    void operator()();
    void readFromUsb();
    void writeToUsb();
    bool fillTransmitBuffer();
    bool moveCommandPacket();
    // Wakes the producers waiting for room in commandRing, if any.
    void wakeRoomWaiters() EXCLUDES(commandMutex);
    void fail(const char* text, const char* function, unsigned line);
    void queueCommandBytes(const std::uint8_t* bytes, std::size_t size, bool pause,
                           const char* function) EXCLUDES(commandMutex);
    std::int64_t availableCommandCredit() const;
    std::int64_t availableStimulusCredit() const;

    usb_dev_handle* deviceHandle = nullptr;
    int readEndpoint = 0;
    int writeEndpoint = 0;
    std::atomic<bool> stopRequested{false};
    boost::thread transportThread;

    // Private to the transport thread.
    CircularBuffer<std::uint8_t> transmitRing;

    // Written by the transport thread (and by initialize before it starts); atomic so that
    // other threads may read them.
    std::atomic<std::int64_t> commandCreditsGranted{0};
    std::atomic<std::int64_t> commandCreditsUsed{0};
    std::atomic<std::int64_t> stimulusCreditsGranted{0};
    std::atomic<std::int64_t> stimulusCreditsUsed{0};

    // Transport thread only.
    KovoCreditScanner scanner;

    // Stream positions, in bytes since construction. Appended: under stimulusMutex. Taken
    // (cut into packets or discarded): changed under stimulusMutex, read by waiters without it.
    std::uint64_t stimulusAppended_ GUARDED_BY(stimulusMutex) = 0;
    std::atomic<std::uint64_t> stimulusTaken_{0};
    // While commandsMoved_ is below barrierCommands_, no stimulus byte at or past
    // barrierStimulus_ is packed (stimulusAfterCommands).
    std::uint64_t barrierCommands_ GUARDED_BY(stimulusMutex) = 0;
    std::uint64_t barrierStimulus_ GUARDED_BY(stimulusMutex) = 0;
    // Command bytes ever queued (written under commandMutex) and ever moved to the transmit
    // ring (by the transport thread).
    std::atomic<std::uint64_t> commandsQueued_{0};
    std::atomic<std::uint64_t> commandsMoved_{0};

    // Producers waiting for room in commandRing sleep on roomFreed_ under commandMutex; the
    // transport thread wakes them after it has taken command packets out (taking commandMutex
    // for a moment first, so that a producer between its test and its sleep is not missed)
    // and when it ends. They also look again every kRoomPollMs.
    static constexpr int kRoomPollMs = 10;
    vmu::ConditionVariable roomFreed_;
    std::atomic<int> roomWaiters_{0};
    std::atomic<std::chrono::milliseconds> roomWait_{std::chrono::milliseconds(kCommandRoomWaitMs)};

    // Link failure: set once by the transport thread; the text is written before the flag.
    std::atomic<bool> failed_{false};
    const char* failureText_ = nullptr;
};

} // namespace OrvanecAPI
