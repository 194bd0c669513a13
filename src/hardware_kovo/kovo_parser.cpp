/*
 * Cuts the byte stream in the receive ring into packets, logs each one and passes it to the
 * handler for its type. The work is done by parsePending, which a thread of the parser's own calls
 * in a loop, sleeping briefly when no whole packet was ready. Header, payload and read position
 * are members: the handlers take their fields from them through readPayload, readWord and discard.
 * Credits go on to the credit receiver, and a stop request ends the loop between two packets.
 */
#include "hardware_kovo/kovo_parser.h"

#include "hardware_kovo/kovo_usb.h"
#include "hardware_kovo/usb_debug_log.h"
#include "vmu/exit_stops.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace OrvanecAPI {

namespace {

// The packet log writes the length of the first packet it handles in decimal and every later
// one in hexadecimal (its stream switches to hexadecimal for the header bytes and never back).
// Library-wide, like the log; guarded by usb_pkt_log_mutex().
bool logLengthsInHex = false;

void appendHex2(std::string& out, std::uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

} // namespace

VelmoraPacketParser::VelmoraPacketParser(CircularBuffer<std::uint8_t>* receiveRing_,
                                         BufferCreditReceiver* creditReceiver_, ParserThread thread)
    : receiveRing(receiveRing_), creditReceiver(creditReceiver_),
      requesters(new RequesterEntry[kovoRequesterCount]) {
    {
        const vmu::LockGuard lock(requesterMutex);
        for (int id = 0; id < kovoRequesterCount; ++id) {
            freeRequesterIDs.push_back(id);
        }
    }
    // Started last, so that the thread finds the list of free ids filled. Any other value leaves
    // the start to a later startThread call.
    if (thread == ParserThread::start) {
        startThread();
    }
}

VelmoraPacketParser::~VelmoraPacketParser() { stopThread(); }

void VelmoraPacketParser::startThread() {
    if (!parserThread.joinable()) {
        parserThread = boost::thread([this] { (*this)(); });
        // The callback captures this object, so its entry has to be gone before the object is;
        // stopThread takes it off first.
        vmu::addExitStop(this, [this] {
            stopRequested.store(true);
            // A thread cannot join itself, and the exit may have been started from the parser
            // thread.
            if (parserThread.joinable() && parserThread.get_id() != boost::this_thread::get_id()) {
                parserThread.join();
            }
        });
    }
}

void VelmoraPacketParser::stopThread() {
    vmu::removeExitStop(this);
    stopRequested.store(true);
    if (parserThread.joinable()) {
        parserThread.join();
    }
}

void VelmoraPacketParser::operator()() {
    while (!stopRequested.load()) {
        if (parsePending() == 0) {
            // A poll, not a device pause: it is not scaled with the library's sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
        }
    }
}

// Handles every packet that is complete and returns how many there were. It keeps its place
// between calls: a header whose payload has not fully arrived stays in header_, and the next call
// goes on from there. With header 02 03 and three bytes in the ring it stops, because four are
// needed.
std::size_t VelmoraPacketParser::parsePending() {
    std::size_t handled = 0;
    while (!stopRequested.load()) {
        if (!haveHeader_) {
            if (receiveRing->size() < 2) {
                break;
            }
            receiveRing->read(header_.data(), 2);
            haveHeader_ = true;
        }
        const std::size_t size = std::size_t{header_[0]} * 2;
        // Nothing of the payload is taken until all of it is there. A packet without payload has
        // size 0 and passes at once.
        if (receiveRing->size() < size) {
            break;
        }
        receiveRing->read(payload_.data(), size);
        haveHeader_ = false;
        payloadSize_ = size;
        payloadPos_ = 0;
        // Logged before the handler runs, so a packet whose handler fails is in the log as well.
        logPacket();
        dispatch(header_[1], static_cast<std::uint32_t>(size));
        packets_.fetch_add(1);
        ++handled;
    }
    return handled;
}

void VelmoraPacketParser::logPacket() {
    vmu::Mutex& mutex = usb_pkt_log_mutex();
    const vmu::LockGuard lock(mutex);
    // The first packet uses up the decimal form even when the log is not open. A 16-byte payload
    // reads [16] as the first packet and [10] as a later one.
    const bool decimal = !logLengthsInHex;
    logLengthsInHex = true;
    std::ofstream& log = usb_pkt_log();
    if (!log.is_open() || !log.good()) {
        return;
    }
    std::string text = "\nD->H Packet ";
    text += kovoDevicePacketKind(header_[1]);
    text += '[';
    char length[16];
    std::snprintf(length, sizeof length, decimal ? "%zu" : "%zx", payloadSize_);
    text += length;
    text += "] : ";
    appendHex2(text, header_[0]);
    appendHex2(text, header_[1]);
    text += ' ';
    for (std::size_t i = 0; i + 1 < payloadSize_; i += 2) {
        appendHex2(text, payload_[i]);
        appendHex2(text, payload_[i + 1]);
        text += ' ';
    }
    log.write(text.data(), static_cast<std::streamsize>(text.size()));
    log.flush();
}

// The whole payload has left the ring by now, so a handler that reads too little or throws cannot
// shift the start of the next packet.
void VelmoraPacketParser::dispatch(std::uint8_t type, std::uint32_t size) {
    try {
        switch (type) {
        case kovoDeviceResetAck: processResetAck(size); break;
        case kovoDeviceError: processError(size); break;
        case kovoDeviceBufferCredit: processBufferCredit(size); break;
        case kovoDeviceReadResponse: processReadResponse(size); break;
        case kovoDeviceStimulusNotify: processStimulusNotify(size); break;
        case kovoDeviceSampleData: processSampleData(size); break;
        case kovoDeviceAcquireStopAck: processAcquireStopAck(size); break;
        default:
            // NOP, Debug Info and unknown types: logged, payload dropped.
            break;
        }
    } catch (...) {
        // A handler that fails loses its packet, never the parser.
        countMalformed();
    }
}

// All or nothing: when fewer than n bytes are left, neither the destination nor the read position
// changes.
bool VelmoraPacketParser::readPayload(void* destination, std::size_t n) {
    if (payloadLeft() < n) {
        return false;
    }
    if (n != 0) {
        std::memcpy(destination, payload_.data() + payloadPos_, n);
    }
    payloadPos_ += n;
    return true;
}

bool VelmoraPacketParser::readWord(std::uint16_t& word) {
    std::uint8_t b[2];
    if (!readPayload(b, 2)) {
        return false;
    }
    word = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return true;
}

// Limited to what is left, so the position never passes the end of the payload and payloadLeft
// cannot wrap round.
void VelmoraPacketParser::discard(std::size_t n) { payloadPos_ += std::min(n, payloadLeft()); }

// ---- Base handlers ------------------------------------------------------------------------

void VelmoraPacketParser::processResetAck(std::uint32_t size) { discard(size); }
void VelmoraPacketParser::processError(std::uint32_t size) { discard(size); }
void VelmoraPacketParser::processStimulusNotify(std::uint32_t size) { discard(size); }
void VelmoraPacketParser::processSampleData(std::uint32_t size) { discard(size); }

void VelmoraPacketParser::processBufferCredit(std::uint32_t size) {
    std::uint16_t kind = 0;
    std::uint16_t amount = 0;
    // Payload 00 00 40 00 reads as kind 0, amount 64. Bytes after the first four are ignored, and
    // a shorter packet is counted as malformed without giving credit.
    if (size < 4 || !readWord(kind) || !readWord(amount)) {
        countMalformed();
        return;
    }
    if (creditReceiver != nullptr) {
        creditReceiver->receiveBufferCredit(kind, amount);
    }
}

void VelmoraPacketParser::processAcquireStopAck(std::uint32_t size) {
    discard(size);
    // An atomic flag, so another thread can watch for the acknowledgement without a lock.
    stopAcknowledged.store(true);
}

} // namespace OrvanecAPI
