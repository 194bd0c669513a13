// The per-channel store of one register: the last code (or index, or field value) written to
// each channel. It has the device's channel count + 128 entries; the entries above the channel
// count are written only by a write that names such a channel directly.
#pragma once

#include "vmu/platform.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvanecAPI {

class Hardware;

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
    void store(int channel, T value);

    // True when the entries of channels 1 to channel count - 1 all equal entry 0.
    bool allChannelsEqual() const;

    // Reads one state record (a 16-bit count, then count 32-bit entries) from the file's
    // current position into this cache. A count other than the cache length, a record cut
    // short or an entry outside 0..255 throws VELMORA_ERR_BAD_FILE_FORMAT and leaves the
    // cache as it was. A cache that keeps no values reads the record and discards it.
    void loadStateFromFile(vmu::file_handle* file);

    // Reads one record of `length` entries into `entries` with the checks of
    // loadStateFromFile; the reader of the whole register block uses it to check every
    // record before it changes any cache.
    static void readRecord(vmu::file_handle file, std::size_t length, std::vector<T>& entries);

    // Appends this cache's record (count modulo 65536, then the entries) to a block in
    // little-endian order.
    void appendRecord(std::vector<std::uint8_t>& block) const;

    std::vector<T> codes;
    Hardware* hw;
    // False for the stand-ins of absent registers: they remember nothing, so a value written
    // through one absent register never shows through another.
    bool keepsValues = true;
};

extern template class ChannelRegisterCache<int>;

} // namespace OrvanecAPI
