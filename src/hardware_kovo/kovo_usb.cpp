#include "hardware_kovo/kovo_usb.h"

#include "hardware_kovo/usb_debug_log.h"
#include "vmu/exit_stops.h"
#include "vmu/usb_bus.h"
#include "vmu/vmu.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* sourceName = "src/hardware_kovo/hardware_kovo_usb";

// The transport thread's priority: raised where the system allows it, but never to real-time
// scheduling, which would let a busy link starve the rest of a small machine. Without the
// right to a lower nice value the thread keeps its priority.
void raiseTransportPriority() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, -10);
}

} // namespace

KovoUsb::KovoUsb(bool creditMode_) : creditMode(creditMode_) {
    receiveRing.resize(receiveRingBytes);
    transmitRing.resize(transmitRingBytes);
    commandRing.resize(commandRingBytes);
    const vmu::LockGuard lock(stimulusMutex);
    stimulusRing.resize(stimulusRingBytes);
}

KovoUsb::~KovoUsb() {
    vmu::removeExitStop(this);
    stopRequested.store(true);
    if (transportThread.joinable()) {
        transportThread.join();
    }
    vmu::usb_release_and_close(deviceHandle);
}

void KovoUsb::initialize(const std::u16string& serial_, int readEndpoint_, int writeEndpoint_) {
    serial = serial_;
    vmu::usb_rescan();
    deviceHandle = findDevice(serial);
    if (deviceHandle == nullptr) {
        vmu::raise(sourceName, __LINE__, "initialize", VELMORA_ERR_DEVICE_OPEN_FAILED);
    }
    if (usb_set_configuration(deviceHandle, 1) < 0 || usb_claim_interface(deviceHandle, 0) < 0) {
        usb_close(deviceHandle);
        deviceHandle = nullptr;
        vmu::raise(sourceName, __LINE__, "initialize", VELMORA_ERR_DEVICE_INIT_FAILED);
    }
    readEndpoint = readEndpoint_;
    writeEndpoint = writeEndpoint_;

    // Whatever the device still had queued from an earlier session is dropped unseen. The
    // drain is bounded: a device that never falls silent (one still streaming from an earlier
    // session, or sending its idle NOPs faster than the 100 ms read time-out) must not hold
    // the opening for ever.
    char stale[2];
    const auto drainEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs);
    while (usb_bulk_read(deviceHandle, readEndpoint, stale, 2, 100) > 0 &&
           std::chrono::steady_clock::now() < drainEnd) {
    }

    const char nop[2] = {0x00, 0x00};
    for (int i = 0; i < 256; ++i) {
        if (usb_bulk_write(deviceHandle, writeEndpoint, nop, 2, writeTimeoutMs) != 2) {
            vmu::raise(sourceName, __LINE__, "initialize", VELMORA_ERR_DEVICE_INIT_FAILED);
        }
        vmu::sleep_ms(5);
    }
    const char reset[2] = {0x00, static_cast<char>(kovoHostReset)};
    if (usb_bulk_write(deviceHandle, writeEndpoint, reset, 2, writeTimeoutMs) != 2) {
        vmu::raise(sourceName, __LINE__, "initialize", VELMORA_ERR_DEVICE_INIT_FAILED);
    }

    scanner = KovoCreditScanner{};
    commandCreditsGranted.store(0);
    commandCreditsUsed.store(0);
    stimulusCreditsGranted.store(0);
    stimulusCreditsUsed.store(0);
    // The USB library has been used and the packet log the thread takes is built: the exit
    // handler, registered after both, runs before either is destroyed.
    (void)usb_pkt_log_mutex();
    static const char kExitTag = 0;
    vmu::armExitStops(&kExitTag);
    transportThread = boost::thread([this] {
        raiseTransportPriority();
        (*this)();
    });
    vmu::addExitStop(this, [this] {
        stopRequested.store(true);
        if (transportThread.joinable() &&
            transportThread.get_id() != boost::this_thread::get_id()) {
            transportThread.join();
        }
    });
}

void KovoUsb::receiveBufferCredit(int /*kind*/, int /*amount*/) {}

// ---- Producers ----------------------------------------------------------------------------

void KovoUsb::checkLink(const char* function) const {
    if (failed_.load(std::memory_order_acquire)) {
        vmu::write_location_line(sourceName, __LINE__, function);
        throw std::logic_error(failureText_);
    }
}

void KovoUsb::queueCommandBytes(const std::uint8_t* bytes, std::size_t size, bool pause,
                                const char* function) {
    checkLink(function);
    bool stored = false;
    {
        const vmu::LockGuard lock(commandMutex);
        stored = commandRing.write(bytes, size);
        if (!stored) {
            // A full ring is the device's pace, not a fault: the caller waits until the
            // transport has taken enough out, as long as the link lives and the bound allows.
            const auto deadline = std::chrono::steady_clock::now() + roomWait_.load();
            roomWaiters_.fetch_add(1);
            // Pairs with the fence in wakeRoomWaiters: either the transport sees this waiter,
            // or this test sees the room it freed.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            while (!(stored = commandRing.write(bytes, size)) && !linkFailed()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    break;
                }
                roomFreed_.wait_for(commandMutex,
                                    std::min<std::chrono::nanoseconds>(
                                        deadline - now, std::chrono::milliseconds(kRoomPollMs)));
            }
            roomWaiters_.fetch_sub(1);
        }
        if (stored) {
            commandsQueued_.fetch_add(size);
        }
        if (stored && pause) {
            vmu::sleep_ms(1);
        }
    }
    if (!stored) {
        checkLink(function);
        vmu::raise(sourceName, __LINE__, function, VELMORA_ERR_DEVICE_CONTENTION);
    }
    // A failure recorded while the packet went in: the transport takes nothing more, so the
    // packet is reported lost rather than sent.
    checkLink(function);
}

void KovoUsb::wakeRoomWaiters() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (roomWaiters_.load() == 0) {
        return;
    }
    // A waiter holds commandMutex from its last look at the ring until it sleeps.
    { const vmu::LockGuard lock(commandMutex); }
    roomFreed_.notify_all();
}

void KovoUsb::queueCommandPacket(const KovoCommandPacket& packet) {
    queueCommandBytes(packet.data(), packet.size(), !creditMode, "queueCommandPacket");
}

void KovoUsb::queueNopPackets(int count) {
    if (count <= 0) {
        return;
    }
    const std::vector<std::uint8_t> nops(static_cast<std::size_t>(count) * 2, 0);
    queueCommandBytes(nops.data(), nops.size(), false, "queueNopPackets");
}

bool KovoUsb::appendStimulus(const std::uint8_t* bytes, std::size_t size) {
    checkLink("appendStimulus");
    if (size % 2 != 0) {
        return false;
    }
    if (!stimulusRing.write(bytes, size)) {
        return false;
    }
    stimulusAppended_ += size;
    // As for a command packet: words stored after the transport's end are reported lost.
    checkLink("appendStimulus");
    return true;
}

void KovoUsb::discardStimulus() {
    for (std::span<std::uint8_t> unsent = stimulusRing.read_span(); !unsent.empty();
         unsent = stimulusRing.read_span()) {
        stimulusRing.consume(unsent.data() + unsent.size());
        stimulusTaken_.fetch_add(unsent.size());
    }
}

void KovoUsb::stimulusAfterCommands() {
    barrierCommands_ = commandsQueued_.load();
    barrierStimulus_ = stimulusAppended_;
}

bool KovoUsb::waitStimulusAhead(std::uint64_t mark, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::uint64_t taken = stimulusTaken_.load();
        if (taken >= mark || (!creditMode || availableStimulusCredit() >=
                                                 static_cast<std::int64_t>((mark - taken) / 2))) {
            return true;
        }
        if (linkFailed() || std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- Transport thread ---------------------------------------------------------------------

void KovoUsb::fail(const char* text, const char* function, unsigned line) {
    // The writers learn of the failure before the location line is written: that waits for the
    // trace lock, which the callers' own calls take too, and every packet a caller queued
    // meanwhile would be reported as sent and never reach the device.
    failureText_ = text;
    failed_.store(true, std::memory_order_release);
    vmu::write_location_line(sourceName, line, function);
    throw std::logic_error(text);
}

void KovoUsb::operator()() {
    try {
        while (!stopRequested.load()) {
            readFromUsb();
            writeToUsb();
        }
    } catch (...) {
        // fail() has recorded a link failure for the callers; anything else is recorded below.
    }
    if (!stopRequested.load() && !failed_.load()) {
        failureText_ = "KovoUsb transport failed.";
        failed_.store(true, std::memory_order_release);
    }
    // Producers waiting for room learn of the end now rather than at their next look.
    wakeRoomWaiters();
}

void KovoUsb::readFromUsb() {
    std::uint8_t* region = receiveRing.reserve(readChunkBytes);
    if (region == nullptr) {
        fail("KovoUsb read buffer overflow.", "readFromUsb", __LINE__);
    }
    const int r = usb_bulk_read(deviceHandle, readEndpoint, reinterpret_cast<char*>(region),
                                static_cast<int>(readChunkBytes), readTimeoutMs);
    // A time-out means the device had nothing to say; only an error ends the link.
    if (r == -ETIMEDOUT || r == 0) {
        return;
    }
    if (r < 0 || static_cast<std::size_t>(r) > readChunkBytes) {
        fail("KovoUsb read failed.", "readFromUsb", __LINE__);
    }
    // Credits are booked before the commit, so the parser never sees a credit packet that the
    // packing step does not know yet.
    scanner.scan(region, static_cast<std::size_t>(r));
    commandCreditsGranted.store(scanner.commandCredits());
    stimulusCreditsGranted.store(scanner.stimulusCredits());
    receiveRing.commit(region + r);
}

void KovoCreditScanner::scan(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        if (step_ == 3) {
            const std::size_t n = std::min(skip_, count - i);
            i += n;
            skip_ -= n;
            if (skip_ == 0) {
                step_ = 0;
            }
            continue;
        }
        unit_[unitBytes_++] = bytes[i++];
        if (unitBytes_ < 2) {
            continue;
        }
        unitBytes_ = 0;
        const int word = unit_[0] | (unit_[1] << 8);
        switch (step_) {
        case 0: {
            const std::size_t length = std::size_t{unit_[0]} * 2;
            if (unit_[1] == kovoDeviceBufferCredit && length >= 4) {
                step_ = 1;
                skip_ = length - 4;
            } else if (length > 0) {
                step_ = 3;
                skip_ = length;
            }
            break;
        }
        case 1:
            kind_ = word;
            step_ = 2;
            break;
        default:
            if (kind_ == kovoCommandCredit) {
                command_ += word;
            } else if (kind_ == kovoStimulusCredit) {
                stimulus_ += word;
            }
            step_ = skip_ > 0 ? 3 : 0;
            break;
        }
    }
}

std::int64_t KovoUsb::availableCommandCredit() const {
    return commandCreditsGranted.load() - commandCreditsUsed.load();
}

std::int64_t KovoUsb::availableStimulusCredit() const {
    return stimulusCreditsGranted.load() - stimulusCreditsUsed.load();
}

void KovoUsb::writeToUsb() {
    const std::uint64_t commandsBefore = commandsMoved_.load();
    bool moved = true;
    while (moved && transmitRing.size() < writeChunkBytes) {
        moved = false;
        // A look at the fill level without the stimulus lock (the ring's size is safe to read
        // from any thread); fillTransmitBuffer decides again under the lock.
        const std::size_t stimulusBytes = [this]() NO_THREAD_SAFETY_ANALYSIS {
            return stimulusRing.size();
        }();
        if (stimulusBytes >= 2 && (!creditMode || availableStimulusCredit() > 0)) {
            moved = fillTransmitBuffer();
        }
        if (commandRing.size() >= 6) {
            const std::int64_t bound = creditMode ? 2 * availableCommandCredit() : 131070;
            const std::int64_t headLength = 2 + 2 * std::int64_t{commandRing.read_span()[0]};
            if (headLength <= bound && moveCommandPacket()) {
                moved = true;
            }
        }
    }
    if (commandsMoved_.load() != commandsBefore) {
        wakeRoomWaiters();
    }

    const std::span<std::uint8_t> pending = transmitRing.read_span();
    if (pending.empty()) {
        return;
    }
    const std::size_t n = std::min(pending.size(), writeChunkBytes);
    const int r =
        usb_bulk_write(deviceHandle, writeEndpoint, reinterpret_cast<const char*>(pending.data()),
                       static_cast<int>(n), writeTimeoutMs);
    if (r > 0) {
        transmitRing.consume(pending.data() + std::min(static_cast<std::size_t>(r), n));
    }
    if (r != static_cast<int>(n)) {
        fail("KovoUsb write failed.", "writeToUsb", __LINE__);
    }
}

bool KovoUsb::fillTransmitBuffer() {
    const vmu::LockGuard logLock(usb_pkt_log_mutex());
    const vmu::LockGuard lock(stimulusMutex);
    std::size_t n = std::min<std::size_t>(stimulusRing.size(), kovoMaxPayloadBytes);
    if (creditMode) {
        const std::int64_t credit = availableStimulusCredit();
        n = std::min<std::size_t>(n, credit > 0 ? static_cast<std::size_t>(credit) * 2 : 0);
    }
    // Words behind a stop wait until the commands queued before them have gone.
    if (commandsMoved_.load() < barrierCommands_) {
        const std::uint64_t taken = stimulusTaken_.load();
        n = std::min<std::size_t>(
            n, barrierStimulus_ > taken ? static_cast<std::size_t>(barrierStimulus_ - taken) : 0);
    }
    n &= ~std::size_t{1};
    if (n == 0) {
        return false;
    }
    std::uint8_t packet[kovoMaxPacketBytes];
    packet[0] = static_cast<std::uint8_t>(n / 2);
    packet[1] = kovoHostStimulusData;
    stimulusRing.read(packet + 2, n);
    stimulusTaken_.fetch_add(n);
    transmitRing.write(packet, n + 2);
    stimulusCreditsUsed.fetch_add(static_cast<std::int64_t>(n / 2));
    return true;
}

bool KovoUsb::moveCommandPacket() {
    const std::size_t available = commandRing.size();
    if (available < 2) {
        return false;
    }
    const std::size_t length = 2 + 2 * std::size_t{commandRing.read_span()[0]};
    if (available < length) {
        return false;
    }
    std::uint8_t packet[kovoMaxPacketBytes];
    commandRing.read(packet, length);
    transmitRing.write(packet, length);
    commandCreditsUsed.fetch_add(static_cast<std::int64_t>(length / 2));
    commandsMoved_.fetch_add(length);
    return true;
}

} // namespace OrvanecAPI
