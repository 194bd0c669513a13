// Version-1 frame codec: a channel block is a big-endian u16 table of block sizes followed by
// blocks of 1024 samples. A block stores its first sample, then the differences between
// successive samples in groups of eight, each group packed most significant bit first at the
// smallest two's-complement width that holds all eight, neighbouring groups of one width
// folded into runs. Blocks are self-contained, so the blocks of one frame decode in parallel
// on a group of threads.
#pragma once

#include "vmr/vmr_file.h"
#include "vmr/vmr_thread_group.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace OrvanecAPI {

inline constexpr std::uint32_t vmr_v1_block_samples = 1024;
inline constexpr std::size_t vmr_v1_max_block_bytes = 2 + 1 + 2 * 128 + 128 * 16; // 2307

// Blocks = ceil(n / 1024).
inline std::uint32_t vmr_v1_block_count(std::uint32_t n) {
    return (n + vmr_v1_block_samples - 1) / vmr_v1_block_samples;
}

// The most bytes a channel block of n samples can take: its size table and every block at its
// largest.
inline std::uint64_t vmr_v1_max_block_size(std::uint32_t n) {
    return std::uint64_t{vmr_v1_block_count(n)} * (2 + vmr_v1_max_block_bytes);
}

// Whether a channel block of n samples (n >= 1) shows its sample count. A block of m samples
// holds (m + 6) / 8 groups, the short last group padded with zero differences, so a channel
// block of n samples also decodes as n - 1 samples when both have the same number of blocks and
// of groups in the last block; it then cannot tell n samples whose last differences are zero
// from fewer samples. True when n - 1 samples need another layout (or n is 1).
inline bool vmr_v1_layout_fixes_count(std::uint32_t n) {
    if (n <= 1) {
        return true;
    }
    const std::uint32_t m = (n - 1) % vmr_v1_block_samples + 1; // samples of the last block
    return m == 1 || (m + 6) / 8 != (m + 5) / 8;
}

// Width of a difference: 0 for 0, else its two's-complement bit count, sign bit included.
unsigned vmr_v1_bits_needed(std::int32_t v);

// Encodes the m samples of one block (1 <= m <= 1024) with b significant bits into out,
// which must hold vmr_v1_max_block_bytes + 16 (the packing stores whole words); returns the
// block size.
std::size_t vmr_v1_encode_block(unsigned b, const std::int16_t* samples, std::uint32_t m,
                                std::uint8_t* out);

// Bytes vmr_v1_encode may write for n samples: every block at its largest, and 16 bytes
// that a group store may write past the end.
std::size_t vmr_v1_max_encoded_size(std::uint32_t n);

// Encodes n samples into a whole channel block at out, which holds
// vmr_v1_max_encoded_size(n) bytes; returns the block's size.
std::size_t vmr_v1_encode(unsigned b, const std::int16_t* samples, std::uint32_t n,
                          std::uint8_t* out);

// Encodes n samples into a whole channel block appended to out.
void vmr_v1_encode(unsigned b, const std::int16_t* samples, std::uint32_t n,
                   std::vector<std::uint8_t>& out);

// Decodes one block of m samples from exactly `size` bytes. False when the bytes are not a
// well-formed block of m samples (sizes, run table and data length must agree exactly);
// the output samples are then unspecified.
bool vmr_v1_decode_block(const std::uint8_t* block, std::size_t size, std::int16_t* out,
                         std::uint32_t m);

// Fills offsets[0..B] with the start of every block of a channel block of n samples relative
// to its first byte (offsets[B] = the end). False when the size table does not fit the
// channel block or its sizes do not add up to exactly `size` bytes.
bool vmr_v1_block_offsets(const std::uint8_t* data, std::size_t size, std::uint32_t n,
                          std::uint32_t* offsets);

// Decodes blocks first up to but excluding end of a channel block of `size` bytes whose
// offsets were found by vmr_v1_block_offsets; false when any of them fails.
bool vmr_v1_decode_blocks(std::uint32_t first, std::uint32_t end, const std::uint8_t* data,
                          std::size_t size, std::int16_t* out, std::uint32_t n,
                          const std::uint32_t* offsets);

// Frames of fewer blocks than this are decoded on the calling thread alone: handing work to
// other threads costs more than it saves there. Larger frames are cut into tasks of
// vmr_v1_blocks_per_task blocks, taken by whichever thread is free.
inline constexpr std::uint32_t vmr_v1_min_group_blocks = 32;
inline constexpr std::uint32_t vmr_v1_blocks_per_task = 8;

// Decodes a whole channel block of n samples into out (n samples); uses the group when one
// is given and the frame is large enough. False when the block is malformed.
bool vmr_v1_decode(const std::uint8_t* data, std::size_t size, std::uint32_t n, std::int16_t* out,
                   vmr_v1_thread_group* group);

// The frame of format version 1.
class vmr_v1_frame final : public vmr_frame {
public:
    // group: the decoding threads to use (not owned); null decodes on the calling thread.
    vmr_v1_frame(const vmr_file_header* owner_header, vmu::Mutex* owner_mutex,
                 vmu::ConditionVariable* owner_condition, vmr_v1_thread_group* group = nullptr)
        : vmr_frame(owner_header, owner_mutex, owner_condition), group_(group) {}

    bool decode(const std::uint8_t* data, std::size_t size, std::uint32_t n) override;
    void encode() override;
    std::uint32_t encoded_size() const override {
        return static_cast<std::uint32_t>(encoded_size_);
    }
    bool write(vmu::file_handle file) const override;
    void append_encoded(std::vector<std::uint8_t>& out) const override;

private:
    vmr_v1_thread_group* group_;
    std::vector<std::uint8_t> encoded_bytes_; // size table and blocks, as in the file, then room
    std::size_t encoded_size_ = 0;            // bytes of encoded_bytes_ in use
};

} // namespace OrvanecAPI
