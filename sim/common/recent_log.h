// A log that keeps its most recent entries: beyond its capacity the oldest are dropped. Entries
// keep the index they were logged at, counted from 0 at the last clear, so that a reader who took
// the count before an action reads what the action logged from there, however many entries were
// dropped in between (as long as fewer than the capacity were logged since). Not locked: its
// owner's lock guards it.
#pragma once

#include <climits>
#include <cstddef>
#include <deque>
#include <utility>

namespace velmora_sim {

template <class Entry>
class RecentLog {
public:
    explicit RecentLog(std::size_t capacity) : capacity_(capacity) {}

    void push(Entry entry) {
        // Indices are ints at the control interface: after INT_MAX entries the numbering starts
        // again at 0 from the oldest entry kept.
        if (count_ == INT_MAX)
            count_ = static_cast<long long>(entries_.size());
        if (entries_.size() == capacity_)
            entries_.pop_front();
        entries_.push_back(std::move(entry));
        ++count_;
    }
    // The entry logged last; the log must not be empty.
    Entry& back() { return entries_.back(); }

    // Entries logged since the last clear, dropped ones included.
    int count() const { return static_cast<int>(count_); }
    // The index of the oldest entry kept (count() when none is).
    int first() const { return static_cast<int>(count_ - static_cast<long long>(entries_.size())); }
    std::size_t kept() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }
    // The entry of that index, or null when it was dropped or not logged yet.
    const Entry* at(int index) const {
        if (index < first() || index >= count())
            return nullptr;
        return &entries_[static_cast<std::size_t>(index - first())];
    }

    void clear() {
        entries_.clear();
        entries_.shrink_to_fit();
        count_ = 0;
    }

private:
    std::size_t capacity_;
    std::deque<Entry> entries_;
    long long count_ = 0;
};

} // namespace velmora_sim
