// Shared pieces of the Kovo link tests: a ring fed by hand and a credit receiver that records
// what it is given.
#pragma once

#include "hardware_kovo/kovo_usb.h"
#include "vmu/circular_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kovo_link_test {

using Bytes = std::vector<std::uint8_t>;

// Appends bytes to a ring as the transport would (whole, split at the end of the storage).
inline void feed(OrvanecAPI::CircularBuffer<std::uint8_t>& ring, const Bytes& bytes) {
    ASSERT_TRUE(ring.write(bytes.data(), bytes.size()));
}

// Every byte the ring holds, consumed.
inline Bytes drain(OrvanecAPI::CircularBuffer<std::uint8_t>& ring) {
    Bytes out(ring.size());
    out.resize(ring.read(out.data(), out.size()));
    return out;
}

struct RecordingCreditReceiver final : OrvanecAPI::BufferCreditReceiver {
    void receiveBufferCredit(int kind, int amount) override { credits.emplace_back(kind, amount); }
    std::vector<std::pair<int, int>> credits;
};

} // namespace kovo_link_test
