/*
 * Keeps one register's last code per channel in an array of atomics and converts that array to and
 * from a byte record. Single reads take no lock; writes and reads of several entries hold the
 * mutex, so a multi-entry read never sees half of an all-channels write. Loading has two stages: a
 * record is first decoded and checked in a scratch vector, and only then does replace copy it into
 * the cache. The static record functions share the same checks without needing a cache object.
 */
#include "registers/channelregistercache.h"

#include "device/hardware.h"
#include "vmu/vmu.h"

#include <cstring>

namespace OrvanecAPI {

namespace {

constexpr const char* kSource = "channelregistercache";

// Codes, indices and field values of this system's registers are 8-bit.
constexpr int kMaxEntry = 255;

// The `length` little-endian 32-bit entries at `bytes`; an entry outside 0..kMaxEntry throws
// VELMORA_ERR_BAD_FILE_FORMAT.
template <class T>
void decodeEntries(const std::uint8_t* bytes, std::size_t length, std::vector<T>& entries) {
    // A throw part way through leaves entries partly filled, so callers pass a scratch vector and
    // never live data.
    entries.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        std::int32_t v = 0;
        // Copied because the source may be unaligned: checkRecord passes a pointer two bytes into
        // its buffer.
        std::memcpy(&v, bytes + 4 * i, 4);
        // The value is signed, so the bytes FF FF FF FF read as -1 and are refused here.
        if (v < 0 || v > kMaxEntry) {
            vmu::raise(kSource, 83, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
        }
        entries[i] = static_cast<T>(v);
    }
}

} // namespace

template <class T>
ChannelRegisterCache<T>::ChannelRegisterCache(Hardware* hw_, std::size_t size)
    : length(size), codes(std::make_unique<std::atomic<T>[]>(size)), hw(hw_) {
    for (std::size_t i = 0; i < size; ++i) {
        codes[i].store(T{}, std::memory_order_relaxed);
    }
}

template <class T>
T ChannelRegisterCache<T>::get(int channel) const {
    // This must come before the range check, which would otherwise test 0x8000 as an ordinary
    // index.
    if (channel == kAllRegisterChannels) {
        channel = 0;
    }
    if (channel < 0 || static_cast<std::size_t>(channel) >= length) {
        vmu::raise(kSource, 29, "get", VELMORA_ERR_INVALID_CHANNEL);
    }
    return codes[static_cast<std::size_t>(channel)].load(std::memory_order_relaxed);
}

template <class T>
void ChannelRegisterCache<T>::store(int channel, T value) {
    if (channel == kAllRegisterChannels) {
        if (!keepsValues) {
            return;
        }
        const vmu::LockGuard lock(mutex);
        // Entries from the channel count upward keep their values: with 2 channels and 130
        // entries, only 0 and 1 are written.
        for (std::size_t i = 0; i < length && static_cast<int>(i) < hw->getChannelCount(); ++i) {
            codes[i].store(value, std::memory_order_relaxed);
        }
        return;
    }
    // Checked before keepsValues is looked at, so a bad channel throws even on a cache that stores
    // nothing.
    if (channel < 0 || static_cast<std::size_t>(channel) >= length) {
        vmu::raise(kSource, 47, "store", VELMORA_ERR_INVALID_CHANNEL);
    }
    if (keepsValues) {
        const vmu::LockGuard lock(mutex);
        codes[static_cast<std::size_t>(channel)].store(value, std::memory_order_relaxed);
    }
}

template <class T>
bool ChannelRegisterCache<T>::allChannelsEqual() const {
    const vmu::LockGuard lock(mutex);
    // Starts at 1 because entry 0 is the reference; with no channels or just one, the loop does
    // not run and the answer is true.
    for (std::size_t i = 1; i < length && static_cast<int>(i) < hw->getChannelCount(); ++i) {
        if (codes[i].load(std::memory_order_relaxed) != codes[0].load(std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

template <class T>
std::vector<T> ChannelRegisterCache<T>::snapshot() const {
    const vmu::LockGuard lock(mutex);
    std::vector<T> entries(length);
    for (std::size_t i = 0; i < length; ++i) {
        entries[i] = codes[i].load(std::memory_order_relaxed);
    }
    return entries;
}

template <class T>
bool ChannelRegisterCache<T>::replace(const std::vector<T>& entries) {
    if (!keepsValues || entries.size() != length) {
        return false;
    }
    const vmu::LockGuard lock(mutex);
    // Unlike an all-channels store, this also overwrites the entries above the channel count.
    for (std::size_t i = 0; i < length; ++i) {
        codes[i].store(entries[i], std::memory_order_relaxed);
    }
    return true;
}

template <class T>
void ChannelRegisterCache<T>::readRecord(vmu::file_handle file, std::size_t length,
                                         std::vector<T>& entries) {
    std::uint16_t count = 0;
    if (!vmu::read_le(file, count)) {
        count = 0; // an unreadable count never matches a cache length
    }
    // Compared before the buffer is allocated, so its size comes from the caller's length and not
    // from the file.
    if (count != length) {
        vmu::raise(kSource, 39, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::vector<std::uint8_t> bytes(length * 4);
    if (!vmu::file_read_exact(file, bytes.data(), bytes.size())) {
        vmu::raise(kSource, 76, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    decodeEntries(bytes.data(), length, entries);
}

template <class T>
std::size_t ChannelRegisterCache<T>::checkRecord(std::string_view bytes, std::size_t length) {
    std::uint16_t count = 0;
    if (bytes.size() >= sizeof count) {
        std::memcpy(&count, bytes.data(), sizeof count);
    }
    if (count != length) {
        vmu::raise(kSource, 39, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    // For 130 entries this is 2 + 520 = 522 bytes. Bytes beyond that are ignored, and the returned
    // size lets a caller step to the next record.
    const std::size_t size = sizeof count + length * 4;
    if (bytes.size() < size) {
        vmu::raise(kSource, 76, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    // Decoded only for the range check; the values are dropped.
    std::vector<T> entries;
    decodeEntries(reinterpret_cast<const std::uint8_t*>(bytes.data()) + sizeof count, length,
                  entries);
    return size;
}

template <class T>
void ChannelRegisterCache<T>::loadStateFromFile(vmu::file_handle* file) {
    std::vector<T> entries;
    // A cache that keeps no values still reads its record, which moves the file on to whatever
    // follows.
    readRecord(*file, length, entries);
    (void)replace(entries);
}

template <class T>
void ChannelRegisterCache<T>::appendRecord(std::vector<std::uint8_t>& block) const {
    const vmu::LockGuard lock(mutex);
    const auto count = static_cast<std::uint16_t>(length & 0xFFFFu);
    block.push_back(static_cast<std::uint8_t>(count & 0xFFu));
    block.push_back(static_cast<std::uint8_t>(count >> 8));
    for (std::size_t i = 0; i < length; ++i) {
        const T entry = codes[i].load(std::memory_order_relaxed);
        const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(entry));
        // Shifting fixes the byte order whatever the host uses: entry 200 is written as C8 00 00
        // 00.
        for (int shift = 0; shift < 32; shift += 8) {
            block.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFFu));
        }
    }
}

// The member definitions live in this source file, so another element type needs its own
// instantiation here, paired with an extern declaration in the header.
template class ChannelRegisterCache<int>;

} // namespace OrvanecAPI
