// Requester ids of the register reads and the responses collected for them.
#include "hardware_kovo/kovo_parser.h"

#include "vmu/vmu.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace OrvanecAPI {

namespace {

constexpr const char* sourceName = "src/velmora_packet/velmora_packet";

} // namespace

int VelmoraPacketParser::reserveRequesterID() {
    const vmu::LockGuard lock(requesterMutex);
    if (freeRequesterIDs.empty()) {
        vmu::write_location_line(sourceName, 148, "reserveRequesterID");
        throw std::logic_error("Packet parser ran out of requester ids.");
    }
    const int id = freeRequesterIDs.front();
    RequesterEntry& entry = requesters[static_cast<std::size_t>(id)];
    if (entry.inUse.load()) {
        vmu::write_location_line(sourceName, 154, "reserveRequesterID");
        throw std::logic_error("Packet parser attempted to double reserve an id.");
    }
    entry.inUse.store(true);
    freeRequesterIDs.pop_front();
    return id;
}

int VelmoraPacketParser::waitForResponse(int id, char* buffer, int length, int timeoutMs) {
    if (id < 0 || id >= kovoRequesterCount) {
        vmu::write_location_line(sourceName, __LINE__, "waitForResponse");
        throw std::logic_error("Packet parser was given an unknown requester id.");
    }
    RequesterEntry& entry = requesters[static_cast<std::size_t>(id)];
    int n = -1;
    {
        vmu::UniqueLock lock(entry.mutex);
        // Handing back an id that is not reserved would put it in the free list twice.
        if (!entry.inUse.load()) {
            lock.unlock();
            vmu::write_location_line(sourceName, __LINE__, "waitForResponse");
            throw std::logic_error("Packet parser was given a requester id it did not reserve.");
        }
        const bool ready =
            entry.condition.wait_for(entry.mutex, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                     [&entry]() REQUIRES(entry.mutex) { return entry.ready; });
        if (ready) {
            n = std::min(static_cast<int>(std::min<std::size_t>(entry.response.size(), 0x7FFFFFFF)),
                         std::max(length, 0));
            if (n > 0 && buffer != nullptr) {
                std::memcpy(buffer, entry.response.data(), static_cast<std::size_t>(n));
            }
        }
        entry.ready = false;
        entry.response.clear();
        // From here a late answer to this id finds it free and is dropped.
        entry.inUse.store(false);
        const vmu::LockGuard listLock(requesterMutex);
        freeRequesterIDs.push_back(id);
    }
    return n;
}

void VelmoraPacketParser::processReadResponse(std::uint32_t size) {
    std::uint16_t id = 0;
    if (size < 2 || !readWord(id) || id >= kovoRequesterCount) {
        countMalformed();
        return;
    }
    RequesterEntry& entry = requesters[id];
    {
        const vmu::LockGuard lock(entry.mutex);
        // An answer nobody waits for (a request that timed out, or device noise) must not reach
        // the next holder of the id as its own.
        if (!entry.inUse.load()) {
            countMalformed();
            return;
        }
        const std::size_t n = payloadLeft();
        const std::size_t old = entry.response.size();
        entry.response.resize(old + n);
        readPayload(entry.response.data() + old, n);
        entry.ready = true;
    }
    entry.condition.notify_all();
}

} // namespace OrvanecAPI
