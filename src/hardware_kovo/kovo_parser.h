// VelmoraPacketParser: the receiving half of the Kovo USB link.
//
// It takes device-to-host packets out of the receive ring that the transport fills, writes one
// text per packet to the packet log (usb_debug_log.h), and hands each payload to one of seven
// handlers chosen by the type (1 Reset Ack ... 7 Acquire Stop Ack; types 0, 8 and 9-255 are
// dropped). This base class passes buffer credits on to the credit receiver, collects register
// read responses for the callers that wait on them, and records the acknowledgement of an
// acquisition stop; its other handlers drop the payload. A derived parser overrides handlers.
//
// Framing: the parser waits for a whole packet (header and payload) before it handles it, and
// copies the payload out of the ring first, so a handler reads exactly its own packet and can
// neither run into the next one nor leave bytes of its own behind. Bytes a handler does not
// read are dropped. A packet that breaks its type's rules (a Buffer Credit shorter than 4
// bytes, a Read Response without a whole id or for an id that no caller holds, an Error whose
// payload is not exactly one code) is dropped and counted (malformedPacketCount); it never
// ends the parser.
//
// The parse step itself (parsePending) works on the ring alone, without a thread, so that it
// can be tested and fuzzed; the parser thread calls it and sleeps 10 ms whenever no whole
// packet is waiting.
//
// Requester ids (register reads): reserveRequesterID hands out the ids 0-1023 in turn;
// the caller queues its read request with the id, then waitForResponse collects the answer
// (bounded wait) and hands the id back.
//
// Threads and locks
// - The parser thread runs parsePending and every handler, one packet at a time.
// - Requester pool: an entry's mutex before requesterMutex; the parser thread takes only
//   entry mutexes.
// - The packet log lock is held only while one packet's text is written, never during a
//   handler.
// - At process exit a running parser thread is stopped and joined (vmu/exit_stops.h) before the
//   exit destroys the packet log and its lock.
#pragma once

#include "vmu/circular_buffer.h"
#include "vmu/lock.h"

#include "hardware_kovo/kovo_packets.h"

#include <boost/thread/thread.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace OrvanecAPI {

class BufferCreditReceiver;

// Whether a parser starts its own thread. Tests and fuzz targets drive parsePending
// themselves.
enum class ParserThread {
    start,
    none
};

// One requester id's slot: the response collected for it.
struct RequesterEntry {
    // Reserved by a caller. Set under requesterMutex, cleared under mutex.
    std::atomic<bool> inUse{false};
    vmu::Mutex mutex;
    vmu::ConditionVariable condition; // a response was stored
    bool ready GUARDED_BY(mutex) = false;
    std::vector<std::uint8_t> response GUARDED_BY(mutex);
};

class VelmoraPacketParser {
public:
    // How long waitForResponse waits by default.
    static constexpr int responseTimeoutMs = 2000;
    // How long the parser thread sleeps when no whole packet is waiting.
    static constexpr int pollMs = 10;

    // Keeps both pointers (not owned; both must outlive the parser), builds the requester pool
    // and, unless told otherwise, starts the parser thread, which polls the ring at once.
    VelmoraPacketParser(CircularBuffer<std::uint8_t>* receiveRing,
                        BufferCreditReceiver* creditReceiver,
                        ParserThread thread = ParserThread::start);
    // Stops and joins the parser thread (within one poll, or as soon as the running handler
    // returns).
    virtual ~VelmoraPacketParser();

    VelmoraPacketParser(const VelmoraPacketParser&) = delete;
    VelmoraPacketParser& operator=(const VelmoraPacketParser&) = delete;

    // Handles every whole packet now in the ring, in order; returns how many. A header whose
    // payload has not fully arrived stays in the ring. On the parser thread (or, without one,
    // on the test's thread).
    std::size_t parsePending();

    // ---- Requester ids ----------------------------------------------------------------------

    // A free id (0-1023), now reserved. Throws std::logic_error "Packet parser ran out of
    // requester ids." when all are reserved.
    int reserveRequesterID();
    // Waits up to timeoutMs for the response to a reserved id, copies at most length of its
    // bytes into buffer and returns the count (0 for an answer without data); -1 when nothing
    // came in time. Either way the id is handed back. Throws std::logic_error for an id that is
    // out of range or not reserved.
    int waitForResponse(int id, char* buffer, int length, int timeoutMs = responseTimeoutMs);

    // ---- State ------------------------------------------------------------------------------

    // True from construction, cleared by the device object when it starts or stops an
    // acquisition, set again when an Acquire Stop Ack is handled.
    std::atomic<bool> stopAcknowledged{true};

    // Packets dropped for breaking their type's rules (see above), since construction.
    std::uint64_t malformedPacketCount() const { return malformed_.load(); }
    // Packets handled since construction.
    std::uint64_t packetCount() const { return packets_.load(); }

protected:
    // Handlers, one per device-to-host type 1-7, called with the payload length in bytes
    // (0-510). A handler reads its payload with readPayload/readWord and may leave the rest;
    // what it leaves is dropped. Handlers must not throw; the parser thread nonetheless counts
    // an escaping exception as a malformed packet and goes on.
    virtual void processResetAck(std::uint32_t size);
    virtual void processError(std::uint32_t size);
    virtual void processBufferCredit(std::uint32_t size);
    virtual void processReadResponse(std::uint32_t size);
    virtual void processStimulusNotify(std::uint32_t size);
    virtual void processSampleData(std::uint32_t size);
    virtual void processAcquireStopAck(std::uint32_t size);

    // Payload access for the handlers: bytes of the current packet not read yet.
    std::size_t payloadLeft() const { return payloadSize_ - payloadPos_; }
    // Copies the next n payload bytes; false (nothing read) when fewer are left.
    bool readPayload(void* destination, std::size_t n);
    // The next little-endian 16-bit word; false when fewer than 2 bytes are left.
    bool readWord(std::uint16_t& word);
    // Drops the next n payload bytes (or all that are left).
    void discard(std::size_t n);
    // Counts the current packet as malformed.
    void countMalformed() { malformed_.fetch_add(1); }

    // A derived parser builds its base with ParserThread::none and starts the thread at the
    // end of its own constructor, and stops it first thing in its destructor: the thread must
    // never run a handler of an object that is not (or no longer) whole. stopThread is safe to
    // call more than once.
    void startThread();
    void stopThread();

private:
    void operator()();
    void dispatch(std::uint8_t type, std::uint32_t size);
    void logPacket();

    CircularBuffer<std::uint8_t>* receiveRing;
    BufferCreditReceiver* creditReceiver;

    // The packet being handled (parse step only).
    std::array<std::uint8_t, 2> header_{};
    bool haveHeader_ = false;
    std::array<std::uint8_t, kovoMaxPayloadBytes> payload_{};
    std::size_t payloadSize_ = 0;
    std::size_t payloadPos_ = 0;

    std::atomic<std::uint64_t> malformed_{0};
    std::atomic<std::uint64_t> packets_{0};

    // Taken after a requester entry's lock (waitForResponse hands its id back with it held).
    vmu::Mutex requesterMutex ACQUIRED_AFTER(RequesterEntry::mutex);
    std::deque<int> freeRequesterIDs GUARDED_BY(requesterMutex);
    std::unique_ptr<RequesterEntry[]> requesters;

    std::atomic<bool> stopRequested{false};
    boost::thread parserThread;
};

} // namespace OrvanecAPI
