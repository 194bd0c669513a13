// When the simulated Kovo's Sample Data packets reached the host: the host's monotonic clock at
// the return of the bulk read that took each packet's last byte, kept for the latest packets of
// the acquisition so that a benchmark can match a reader's wake-up to the moment its sample left
// the device.
//
// The device's IN queue is a byte stream; a packet is placed in it by its end, counted in bytes
// the host has taken so far plus the bytes queued. A queue that is emptied without a read (a
// Reset, a port reset) leaves marks behind whose bytes never come: the next packet queued or
// the next read that leaves the queue shorter than a mark says drops them.
#pragma once

#include <cstddef>
#include <deque>

namespace velmora_sim {

class SentStamps {
public:
    // Words are counted from 0 at every acquisition start; restart forgets what was kept.
    void restart();
    // A Sample Data packet of `words` words, the first of them word `first`, was queued; the IN
    // queue holds `queued` bytes with it.
    void queued(long long first, int words, std::size_t queued);
    // A bulk read took `taken` bytes and leaves `queued` bytes; it returns at `nowNs`.
    void taken(std::size_t taken, std::size_t queued, long long nowNs);
    // The time at which the packet of `word` reached the host, or -1 when it has not (yet), was
    // never sent (the device dropped it) or lies before what is kept.
    long long sentNs(long long word) const;
    std::size_t kept() const { return sent_.size(); }

    // Packets kept: the stamps of the latest this many that reached the host.
    static constexpr std::size_t kMaxPackets = std::size_t{1} << 16;

private:
    struct Pending {
        long long end; // bytes taken by the host when this packet's last byte is taken
        long long first;
        int words;
    };
    struct Sent {
        long long first;
        int words;
        long long ns;
    };
    long long takenTotal_ = 0;
    std::deque<Pending> pending_;
    std::deque<Sent> sent_;
};

} // namespace velmora_sim
