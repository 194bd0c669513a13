#include "sent_stamps.h"

#include <algorithm>

namespace velmora_sim {

void SentStamps::restart() {
    pending_.clear();
    sent_.clear();
}

void SentStamps::queued(long long first, int words, std::size_t queued) {
    const long long end = takenTotal_ + static_cast<long long>(queued);
    // Marks that lie beyond this packet's end belong to bytes that were dropped unread.
    while (!pending_.empty() && pending_.back().end >= end)
        pending_.pop_back();
    pending_.push_back({end, first, words});
}

void SentStamps::taken(std::size_t taken, std::size_t queued, long long nowNs) {
    takenTotal_ += static_cast<long long>(taken);
    while (!pending_.empty() && pending_.front().end <= takenTotal_) {
        const Pending& p = pending_.front();
        if (sent_.size() == kMaxPackets)
            sent_.pop_front();
        sent_.push_back({p.first, p.words, nowNs});
        pending_.pop_front();
    }
    // Whatever is left must still be queued; marks beyond the queue are stale.
    const long long last = takenTotal_ + static_cast<long long>(queued);
    while (!pending_.empty() && pending_.back().end > last)
        pending_.pop_back();
}

long long SentStamps::sentNs(long long word) const {
    // Packets are stamped in word order: the last one that starts at or before the word.
    const auto it = std::upper_bound(sent_.begin(), sent_.end(), word,
                                     [](long long w, const Sent& s) { return w < s.first; });
    if (it == sent_.begin())
        return -1;
    const Sent& s = *(it - 1);
    return word < s.first + s.words ? s.ns : -1;
}

} // namespace velmora_sim
