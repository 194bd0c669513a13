// The per-channel store of one register: the last code (or index, or field value) written to
// each channel. It has the device's channel count + 128 entries; the entries above the channel
// count are written only by a write that names such a channel directly.
//
// Any thread may read and write a cache at once (a setter on one, a getter or the acquisition's
// offsets on another). Every entry is an atomic: one entry is read without a lock (a getter
// costs no lock); writes, and the reads of several entries at one moment, take the cache's own
// lock, a leaf lock that nothing else is taken under.
#pragma once

#include "registers/hwreg.h"
#include "velmoraamp.h"
#include "vmu/lock.h"
#include "vmu/platform.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace OrvanecAPI {

class Hardware;

// The entries of every register cache of a device with `channelCount` channels (a negative
// count counts as none). A saved register block holds records of this length, so a reader can
// know their size before the table is built.
inline std::size_t cacheLengthFor(int channelCount) {
    return static_cast<std::size_t>(std::max(channelCount, 0)) + 128;
}

template <class T>
class ChannelRegisterCache {
public:
    // `size` entries, all zero. hw bounds every all-channels loop; it is not owned.
    ChannelRegisterCache(Hardware* hw, std::size_t size);

    // The entry of a channel; 0x8000 reads entry 0. Any other channel outside the cache
    // throws VELMORA_ERR_INVALID_CHANNEL.
    T get(int channel) const;

    // Stores value for the channel, or for every channel below the device's channel count
    // when channel is 0x8000 (the count asked again before each step). A cache that keeps no
    // values ignores the store. A channel outside the cache throws
    // VELMORA_ERR_INVALID_CHANNEL before anything changes.
    void store(int channel, T value) EXCLUDES(mutex);

    // True when the entries of channels 1 to channel count - 1 all equal entry 0.
    bool allChannelsEqual() const EXCLUDES(mutex);

    // The number of entries, fixed when the cache is made.
    std::size_t size() const { return length; }
    // Every entry at one moment.
    std::vector<T> snapshot() const EXCLUDES(mutex);
    // Every entry from `entries` when it has size() of them and the cache keeps values;
    // otherwise nothing changes. Returns whether the entries were taken.
    bool replace(const std::vector<T>& entries) EXCLUDES(mutex);

    // Reads one state record (a 16-bit count, then count 32-bit entries) from the file's
    // current position into this cache. A count other than the cache length, a record cut
    // short or an entry outside 0..255 throws VELMORA_ERR_BAD_FILE_FORMAT and leaves the
    // cache as it was. A cache that keeps no values reads the record and discards it.
    void loadStateFromFile(vmu::file_handle* file) EXCLUDES(mutex);

    // Reads one record of `length` entries into `entries` with the checks of
    // loadStateFromFile; the reader of the whole register block uses it to check every
    // record before it changes any cache.
    static void readRecord(vmu::file_handle file, std::size_t length, std::vector<T>& entries);

    // Checks the record of `length` entries at the start of `bytes` as readRecord does and
    // returns its size in bytes; stores nothing.
    static std::size_t checkRecord(std::string_view bytes, std::size_t length);

    // Appends this cache's record (count modulo 65536, then the entries) to a block in
    // little-endian order.
    void appendRecord(std::vector<std::uint8_t>& block) const EXCLUDES(mutex);

    const std::size_t length;
    mutable vmu::Mutex mutex;
    // The entries, `length` of them: written under mutex, one read without it.
    const std::unique_ptr<std::atomic<T>[]> codes;
    Hardware* hw;
    // False for the stand-ins of absent registers: they remember nothing, so a value written
    // through one absent register never shows through another.
    bool keepsValues = true;
};

extern template class ChannelRegisterCache<int>;

// What one write is about to replace in a cache, kept so that a write the device refused can
// be undone: made just before the store, it keeps the channel's entry (every entry for
// 0x8000); restore() puts it back. A channel outside the cache keeps nothing (the store
// refuses it).
//
// A write is undone only when the device refused it as busy (VELMORA_ERR_DEVICE_CONTENTION:
// nothing reached it, and it goes on with its old value), so the getter reads what the device
// holds. After any other failure the device may be lost, and the cache keeps the value the
// caller asked for, which a later setup sends.
template <class T>
class CachedEntries {
public:
    CachedEntries(ChannelRegisterCache<T>& cache, int channel) : cache_(cache), channel_(channel) {
        if (channel == kAllRegisterChannels) {
            entries_ = cache.snapshot();
            kept_ = true;
        } else if (channel >= 0 && static_cast<std::size_t>(channel) < cache.size()) {
            entry_ = cache.get(channel);
            kept_ = true;
        }
    }
    CachedEntries(const CachedEntries&) = delete;
    CachedEntries& operator=(const CachedEntries&) = delete;

    // Undoes the write when `code` says the device refused it as busy.
    void undoIfRefused(VELMORA_ERRNUM code) const {
        if (!kept_ || code != VELMORA_ERR_DEVICE_CONTENTION) {
            return;
        }
        if (channel_ == kAllRegisterChannels) {
            (void)cache_.replace(entries_);
        } else {
            cache_.store(channel_, entry_);
        }
    }

private:
    ChannelRegisterCache<T>& cache_;
    const int channel_;
    bool kept_ = false;
    T entry_{};
    std::vector<T> entries_;
};

} // namespace OrvanecAPI
