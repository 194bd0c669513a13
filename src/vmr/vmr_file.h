// The recording file: its fixed header, metadata block and channel table, the byte helpers
// shared by the writer, the reader and both frame codecs, and the abstract per-channel frame.
//
// File order: fixed header (39 bytes), metadata block, channel table, frames, index, trailer.
// Header, metadata, channel table, frame end-offset tables and index are little-endian; the
// block fields inside a version-1 channel block are big-endian.
#pragma once

#include "vmu/lock.h"
#include "vmu/platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace OrvanecAPI {

inline constexpr char vmr_magic[6] = {'V', 'M', 'R', 'a', 'v', 'e'};
inline constexpr std::size_t vmr_magic_size = sizeof vmr_magic;
inline constexpr std::size_t vmr_fixed_header_size = 39;
// Absolute offsets of the two fields patched when a writer is finalised.
inline constexpr std::int64_t vmr_total_samples_offset = 19;
inline constexpr std::int64_t vmr_index_offset_offset = 31;
// Metadata key that no writer accepts; a reader files the version-0 blob under it.
inline constexpr std::uint32_t vmr_reserved_key = 0xFFFF;
inline constexpr std::size_t vmr_max_label_bytes = 255;

// Limits both the writer and the reader enforce, so that no field of a file can make the
// library allocate more than a bounded multiple of the file's size: at most 2^24 samples per
// channel and frame (32 MiB of decoded samples), 1 to 16 significant bits per sample.
inline constexpr std::uint32_t vmr_max_samples_per_frame = 1u << 24;
inline constexpr unsigned vmr_min_bits_per_sample = 1;
inline constexpr unsigned vmr_max_bits_per_sample = 16;

// Chooses the vector (SSE4.1) paths of the frame codecs when enable is true and the
// processor has SSE4.1, else the portable ones; returns whether the vector paths are in use.
// They are chosen at load whenever the processor allows (the version-1 decoder: the fastest
// path the processor has, vmr_v1_best_decoder); tests and fuzz targets switch to check both
// against each other. Both produce the very same bytes and samples.
bool vmr_vector_codecs(bool enable);

// ---- Byte helpers ---------------------------------------------------------------------

inline std::uint16_t vmr_load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void vmr_store_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t vmr_load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void vmr_store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint64_t vmr_load_le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(vmr_load_le32(p)) |
           (static_cast<std::uint64_t>(vmr_load_le32(p + 4)) << 32);
}

// Appends little-endian fields to a byte vector.
class vmr_byte_appender {
public:
    explicit vmr_byte_appender(std::vector<std::uint8_t>& out) : out_(out) {}
    void bytes(const void* data, std::size_t size);
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void f64(double v);

private:
    void le(std::uint64_t v, int width);
    std::vector<std::uint8_t>& out_;
};

// ---- Header -----------------------------------------------------------------------------

// The metadata items of a header, kept as the file stores them: for each item its key (u32),
// its length (u32) and its bytes, back to back. Items are found through a sparse index of at
// most max_checkpoints positions, so the memory they take is their bytes in the file plus a
// fixed amount, however many items a file declares.
class vmr_metadata {
public:
    struct item {
        std::uint32_t key;
        const std::uint8_t* data;
        std::uint32_t size;
    };

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear();

    // Appends an item (a copy of size bytes at data).
    void add(std::uint32_t key, const void* data, std::uint32_t size);
    // Appends an item of size bytes whose contents the caller fills through the pointer
    // returned (valid until the next change). The storage never grows beyond capacity_limit
    // bytes in all unless the items themselves need more.
    std::uint8_t* add_uninitialized(std::uint32_t key, std::uint32_t size,
                                    std::size_t capacity_limit);
    // Reserves room for bytes of items as stored (8 bytes of key and length per item).
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

    // Item i (i < size()).
    item at(std::size_t i) const;

    // The items as the file stores them.
    const std::vector<std::uint8_t>& stored_bytes() const { return bytes_; }

    static constexpr std::size_t max_checkpoints = 4096;

private:
    std::uint8_t* append(std::uint32_t key, std::uint32_t size, std::size_t capacity_limit);

    std::vector<std::uint8_t> bytes_;
    std::size_t count_ = 0;
    // checkpoints_[k] is the offset of item k * stride_.
    std::vector<std::size_t> checkpoints_;
    std::size_t stride_ = 1;
};

// Why a header could not be read.
enum class vmr_header_status {
    ok,
    bad_magic,   // not a recording (or too short to hold the magic)
    bad_version, // version 2 or above
    bad_field,   // channels 0, bits_per_sample or samples_per_frame out of range
    truncated,   // the file ends inside the header, metadata or channel table
    io_error,    // a read failed
};

// The in-memory header; one inside every writer and every reader.
struct vmr_file_header {
    std::uint8_t version = 0;
    std::uint16_t channels = 0;
    std::uint8_t value_is_rate = 0;
    double interval_or_rate = 0.0;
    std::uint8_t bits_per_sample = 0;
    std::uint64_t total_samples = 0;
    std::uint32_t samples_per_frame = 0;
    std::uint64_t index_offset = 0;

    vmr_metadata metadata;           // in the order added or read
    std::vector<double> scales;      // one per channel
    std::vector<std::string> labels; // one per channel; the file keeps 255 bytes

    // The bytes of magic, fixed fields, metadata block (form chosen by version) and channel
    // table, as the file begins.
    std::vector<std::uint8_t> serialize() const;

    // Writes serialize() at the file's current position; false when the write failed.
    bool write(vmu::file_handle file) const;

    // Reads the header from offset 0 of a file of file_size bytes. Every count and length is
    // checked against the bytes the file still holds before anything is allocated, so a
    // hostile header cannot make this allocate more than the file's size. On success the
    // file position is the end of the channel table. A metadata block whose size field
    // disagrees with its items writes a warning line to the standard output and is kept.
    vmr_header_status read(vmu::file_handle file, std::int64_t file_size);

    // Reads the metadata block at the current position (see read); false when its size field
    // disagrees with its items (already reported). Sets status to truncated or io_error when
    // the block cannot be read at all.
    bool read_metadata(vmu::file_handle file, std::int64_t file_size, vmr_header_status& status);
};

// True when the fields a codec and the frame arithmetic rely on are in range.
bool vmr_header_fields_valid(const vmr_file_header& header);

// ---- Frame ------------------------------------------------------------------------------

// One channel's samples of one frame: the unit that is encoded into and decoded from one
// channel block. The owner (a writer or a reader) keeps the header, the lock and the
// condition; a frame only points at them.
class vmr_frame {
public:
    vmr_frame(const vmr_file_header* owner_header, vmu::Mutex* owner_mutex,
              vmu::ConditionVariable* owner_condition)
        : header(owner_header), mutex(owner_mutex), condition(owner_condition) {}
    virtual ~vmr_frame() = default;

    vmr_frame(const vmr_frame&) = delete;
    vmr_frame& operator=(const vmr_frame&) = delete;

    // Makes `samples` the n samples decoded from the channel block [data, data + size).
    // False when the block does not decode to exactly n samples; `samples` is then empty,
    // so a failed frame never passes on samples of an earlier one.
    virtual bool decode(const std::uint8_t* data, std::size_t size, std::uint32_t n) = 0;

    // Sample i of `samples`; i must be below samples.size().
    std::int16_t sample(std::uint64_t i) const { return samples[static_cast<std::size_t>(i)]; }

    // Compresses `samples` into the frame's own buffers, then sets `encoded` and wakes every
    // waiter of `condition`. The writer calls it holding `mutex`, so it does not lock.
    virtual void encode() = 0;

    // Byte size of the encoded channel block.
    virtual std::uint32_t encoded_size() const = 0;

    // Writes the encoded block at the file's current position; false when the write failed.
    virtual bool write(vmu::file_handle file) const = 0;

    // Appends the encoded block to a byte vector (tests, fuzz targets, benchmarks).
    virtual void append_encoded(std::vector<std::uint8_t>& out) const = 0;

    const vmr_file_header* header;     // not owned
    std::vector<std::int16_t> samples; // owned
    vmu::Mutex* mutex;                 // the owner's lock; not owned
    vmu::ConditionVariable* condition; // the owner's condition; not owned
    // Guarded by *mutex. Not marked GUARDED_BY: the owner reads it under its own member lock,
    // and the analysis cannot see that this pointer designates that lock.
    bool encoded = false;

protected:
    // Sets `encoded` and wakes the waiters of `condition` (the caller holds the lock).
    void mark_encoded();
};

} // namespace OrvanecAPI
