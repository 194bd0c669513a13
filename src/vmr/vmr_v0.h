// Version-0 frame codec: one most-significant-bit-first bit stream per channel block: the
// first sample in bits_per_sample bits, then sub-frames, each coding a stretch of differences
// at one width. The encoder keeps a histogram of pending differences by width and cuts a
// sub-frame only where its 16-bit header costs less than promoting the narrower differences.
//
// Sub-frame: selector (4 bits, written 0), width - 1 (4), count code (2: count in 4, 8, 12
// or 16 bits), count, then count differences of that width.
#pragma once

#include "vmr/vmr_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvanecAPI {

inline constexpr std::uint32_t vmr_v0_max_sub_frame = 65535;

// Appends bits most significant first; the unused low bits of the last byte are 0 once
// finish() was called.
class vmr_bit_writer {
public:
    explicit vmr_bit_writer(std::vector<std::uint8_t>& out) : out_(out) {}
    // Appends the low n bits of value (n from 1 to 32).
    void write(std::uint32_t value, unsigned n) {
        acc_ = (acc_ << n) | (value & (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1)));
        bits_ += n;
        while (bits_ >= 8) {
            bits_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(acc_ >> bits_));
        }
    }
    // Writes the last partial byte.
    void finish() {
        if (bits_ != 0) {
            out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - bits_)));
            bits_ = 0;
        }
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    unsigned bits_ = 0; // bits of acc_ not yet appended (below 8 between calls)
};

// Reads bits most significant first from a byte span.
class vmr_bit_reader {
public:
    vmr_bit_reader(const std::uint8_t* data, std::size_t size)
        : data_(data), size_(size), end_bit_(static_cast<std::uint64_t>(size) * 8) {}

    // The next n bits (1 to 32) as an unsigned value; false, value untouched, when the
    // bytes run out.
    bool read(unsigned n, std::uint32_t& value);
    // The next n bits sign-extended from bit n - 1.
    bool read_signed(unsigned n, std::int32_t& value);
    std::uint64_t bits_left() const { return end_bit_ - bit_; }

    // Adds count differences of width w to prev, writing count samples; the caller has
    // checked bits_left() >= count * w.
    void read_differences(unsigned w, std::uint32_t count, std::int16_t* out, std::uint16_t& prev);

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint64_t end_bit_;
    std::uint64_t bit_ = 0;
};

// Width of a difference for version 0: its two's-complement bit count, sign bit included, at
// least 1 (1 for 0 and -1).
unsigned vmr_v0_bits_needed(std::int32_t v);

// Encodes n samples (b significant bits, 1 to 16) into a channel block placed in buffer from
// byte `at` on; returns the end of the block. The buffer's size is room, not content: it grows
// when the block needs more, and bytes past the block's end may be overwritten, so a buffer
// kept for every frame is neither cleared nor filled again.
std::size_t vmr_v0_encode_at(unsigned b, const std::int16_t* samples, std::uint32_t n,
                             std::vector<std::uint8_t>& buffer, std::size_t at);

// The most bytes a channel block of n samples can take, whatever the samples. A cut between
// sub-frames is made only where it saves its header (or a later one cannot be merged into
// width 16): every stretch coded narrower than the stretch before it saves at least as much
// as its header costs above 16 bits, except the widest stretch of a cut and the one below
// width 16, together at most 39 bits, and a cut covers at least 17 differences. So a
// difference costs at most 16 + 2/16 + 39/17 < 19 bits; the last cut, the first sample and
// the last byte's padding add at most 64 bits.
inline std::uint64_t vmr_v0_max_block_size(std::uint32_t n) {
    return (19 * std::uint64_t{n} + 64 + 7) / 8;
}

// Encodes n samples (b significant bits, 1 to 16) into a channel block appended to out.
void vmr_v0_encode(unsigned b, const std::int16_t* samples, std::uint32_t n,
                   std::vector<std::uint8_t>& out);

// Decodes exactly n samples from a channel block into out, which holds n samples. False
// when the stream ends early, holds a sub-frame that would pass n samples, starts with a
// selector other than 0, or goes on after the n samples beyond the zero low bits of its last
// byte; out is then partly overwritten.
bool vmr_v0_decode(unsigned b, const std::uint8_t* data, std::size_t size, std::uint32_t n,
                   std::int16_t* out);

// The same into a vector made n samples long, but only when the block has enough bits for
// n samples; empty after a failure.
bool vmr_v0_decode(unsigned b, const std::uint8_t* data, std::size_t size, std::uint32_t n,
                   std::vector<std::int16_t>& out);

// The frame of format version 0.
class vmr_v0_frame final : public vmr_frame {
public:
    vmr_v0_frame(const vmr_file_header* owner_header, vmu::Mutex* owner_mutex,
                 vmu::ConditionVariable* owner_condition);

    bool decode(const std::uint8_t* data, std::size_t size, std::uint32_t n) override;
    void encode() override;
    std::uint32_t encoded_size() const override {
        return static_cast<std::uint32_t>(encoded_size_);
    }
    bool write(vmu::file_handle file) const override;
    void append_encoded(std::vector<std::uint8_t>& out) const override;

private:
    std::vector<std::uint8_t> stream_; // the encoded block, then room
    std::size_t encoded_size_ = 0;     // bytes of stream_ in use
};

} // namespace OrvanecAPI
