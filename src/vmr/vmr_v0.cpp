#include "vmr/vmr_v0.h"

#include "vmr/vmr_simd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace OrvanecAPI {

namespace {

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

} // namespace

// ---- Bit reader -----------------------------------------------------------------------

namespace {

// 64 bits of the stream from bit `bit` on (bit <= 8 * size), zeros past its end.
inline std::uint64_t peek_bits(const std::uint8_t* data, std::size_t size, std::uint64_t bit) {
    const auto byte = static_cast<std::size_t>(bit >> 3);
    std::uint64_t word;
    if (byte + 8 <= size) {
        word = load_be64(data + byte);
    } else {
        std::uint8_t tmp[8] = {};
        std::memcpy(tmp, data + byte, size - byte);
        word = load_be64(tmp);
    }
    return word << (bit & 7);
}

// Eight differences of width W at a time while 8 + W bytes are left, each read with one
// unaligned load at a position known up front, so the loads do not wait for one another.
template <unsigned W>
std::uint32_t read_differences_fast(const std::uint8_t* data, std::size_t size, std::uint64_t& bit,
                                    std::uint32_t count, std::int16_t* out, std::uint16_t& prev) {
    std::uint16_t s = prev;
    std::uint32_t j = 0;
    while (count - j >= 8 && (bit >> 3) + 8 + W <= size) {
        const std::uint8_t* base = data + (bit >> 3);
        const unsigned r = static_cast<unsigned>(bit & 7);
        for (unsigned k = 0; k < 8; ++k) {
            const unsigned at = r + k * W;
            const std::uint64_t word = load_be64(base + (at >> 3)) << (at & 7);
            s = static_cast<std::uint16_t>(s + (static_cast<std::int64_t>(word) >> (64 - W)));
            out[j + k] = static_cast<std::int16_t>(s);
        }
        j += 8;
        bit += 8 * W;
    }
    prev = s;
    return j;
}

using fast_reader = std::uint32_t (*)(const std::uint8_t*, std::size_t, std::uint64_t&,
                                      std::uint32_t, std::int16_t*, std::uint16_t&);

template <unsigned... W>
constexpr auto make_fast_readers(std::integer_sequence<unsigned, W...>) {
    return std::array<fast_reader, sizeof...(W)>{{&read_differences_fast<W + 1>...}};
}

constexpr auto fast_readers = make_fast_readers(std::make_integer_sequence<unsigned, 16>{});

// count differences of width w (1 to 16) from bit on, added to prev, written to out; the
// caller has checked that the stream holds count * w bits from bit on.
void read_differences_portable(const std::uint8_t* data, std::size_t size, std::uint64_t& bit,
                               unsigned w, std::uint32_t count, std::int16_t* out,
                               std::uint16_t& prev) {
    std::uint32_t j = fast_readers[w - 1](data, size, bit, count, out, prev);
    std::uint16_t s = prev;
    const unsigned drop = 64 - w;
    for (; j < count; ++j) {
        s = static_cast<std::uint16_t>(
            s + (static_cast<std::int64_t>(peek_bits(data, size, bit)) >> drop));
        out[j] = static_cast<std::int16_t>(s);
        bit += w;
    }
    prev = s;
}

// The same eight at a time in vector registers. The differences of a sub-frame start at one
// bit offset r within a byte and every group of eight is w bytes long, so one table serves
// the whole sub-frame. A short last group is decoded whole too when the frame has room for
// it: the samples past the sub-frame are overwritten by the next one. room is the number of
// samples the frame still has from out on.
__attribute__((target("sse4.1"))) void read_differences_sse(const std::uint8_t* data,
                                                            std::size_t size, std::uint64_t& bit,
                                                            unsigned w, std::uint32_t count,
                                                            std::int16_t* out, std::uint32_t room,
                                                            std::uint16_t& prev) {
    const auto r = static_cast<unsigned>(bit & 7);
    std::uint32_t done = 0;
    if (w < 16 || r == 0) {
        const auto byte = static_cast<std::size_t>(bit >> 3);
        const std::size_t loadable = size - byte >= 16 ? (size - byte - 16) / w + 1 : 0;
        const std::size_t groups = std::min({static_cast<std::size_t>((count + 7) / 8), loadable,
                                             static_cast<std::size_t>(room / 8)});
        if (groups != 0) {
            const std::uint8_t* p = data + byte;
            std::int16_t* o = out;
            vmr_sse_unpack_groups(p, w, r, groups, _mm_set1_epi16(static_cast<short>(prev)), o);
            done = std::min(count, static_cast<std::uint32_t>(8 * groups));
            prev = static_cast<std::uint16_t>(out[done - 1]);
            bit += static_cast<std::uint64_t>(done) * w;
        }
    }
    if (done < count) {
        read_differences_portable(data, size, bit, w, count - done, out + done, prev);
    }
}

} // namespace

bool vmr_bit_reader::read(unsigned n, std::uint32_t& value) {
    if (n == 0 || n > 32 || bits_left() < n) {
        return false;
    }
    value = static_cast<std::uint32_t>(peek_bits(data_, size_, bit_) >> (64 - n));
    bit_ += n;
    return true;
}

bool vmr_bit_reader::read_signed(unsigned n, std::int32_t& value) {
    if (n == 0 || n > 32 || bits_left() < n) {
        return false;
    }
    value = static_cast<std::int32_t>(static_cast<std::int64_t>(peek_bits(data_, size_, bit_)) >>
                                      (64 - n));
    bit_ += n;
    return true;
}

void vmr_bit_reader::read_differences(unsigned w, std::uint32_t count, std::int16_t* out,
                                      std::uint16_t& prev) {
    if (w >= 1 && w <= 16) {
        read_differences_portable(data_, size_, bit_, w, count, out, prev);
    }
}

bool vmr_v0_decode(unsigned b, const std::uint8_t* data, std::size_t size, std::uint32_t n,
                   std::int16_t* out) {
    if (n == 0) {
        return true;
    }
    if (b < vmr_min_bits_per_sample || b > vmr_max_bits_per_sample) {
        return false;
    }
    const std::uint64_t end_bit = static_cast<std::uint64_t>(size) * 8;
    if (end_bit < static_cast<std::uint64_t>(b) + (n - 1)) {
        return false;
    }
    const bool vector = vmr_use_vector.load(std::memory_order_relaxed);
    out[0] =
        static_cast<std::int16_t>(static_cast<std::int64_t>(peek_bits(data, size, 0)) >> (64 - b));
    auto prev = static_cast<std::uint16_t>(out[0]);
    std::uint64_t bit = b;
    std::uint32_t have = 1;
    bool any_sub_frame = false;
    while (have < n) {
        // Selector (4 bits), width - 1 (4), count code (2), count (4 to 16): 30 bits at most,
        // read in one piece.
        const std::uint64_t left = end_bit - bit;
        const std::uint64_t word = peek_bits(data, size, bit);
        const auto selector = static_cast<unsigned>(word >> 60);
        const auto w = static_cast<unsigned>((word >> 56) & 15) + 1;
        const unsigned count_bits = 4 * (static_cast<unsigned>((word >> 54) & 3) + 1);
        const auto count = static_cast<std::uint32_t>((word << 10) >> (64 - count_bits));
        const unsigned head = 10 + count_bits;
        if (left < head || (selector != 0 && !any_sub_frame)) {
            return false;
        }
        any_sub_frame = true;
        bit += head;
        if (count > n - have || left - head < static_cast<std::uint64_t>(count) * w) {
            return false;
        }
        if (vector) {
            read_differences_sse(data, size, bit, w, count, out + have, n - have, prev);
        } else {
            read_differences_portable(data, size, bit, w, count, out + have, prev);
        }
        have += count;
    }
    // The stream ends with its last sample: only the low bits of the last byte may follow it,
    // and the writer leaves them 0. More is a block of other samples read at a wrong count (a
    // lowered total, another samples_per_frame, a version-1 block).
    const std::uint64_t left = end_bit - bit;
    return left < 8 && (left == 0 || (data[size - 1] & ((1u << left) - 1)) == 0);
}

bool vmr_v0_decode(unsigned b, const std::uint8_t* data, std::size_t size, std::uint32_t n,
                   std::vector<std::int16_t>& out) {
    // Every difference takes one bit at least: fewer bits than samples cannot decode, so
    // the buffer is never made larger than the block's bits allow.
    if (n == 0 ||
        static_cast<std::uint64_t>(size) * 8 < std::uint64_t{n} - 1 + vmr_min_bits_per_sample) {
        out.clear();
        return n == 0;
    }
    out.resize(n);
    if (!vmr_v0_decode(b, data, size, n, out.data())) {
        out.clear();
        return false;
    }
    return true;
}

// ---- Frame ------------------------------------------------------------------------------

vmr_v0_frame::vmr_v0_frame(const vmr_file_header* owner_header, vmu::Mutex* owner_mutex,
                           vmu::ConditionVariable* owner_condition)
    : vmr_frame(owner_header, owner_mutex, owner_condition) {
    if (header != nullptr) {
        samples.reserve(header->samples_per_frame);
    }
}

bool vmr_v0_frame::decode(const std::uint8_t* data, std::size_t size, std::uint32_t n) {
    const unsigned b = header != nullptr ? header->bits_per_sample : 16u;
    const bool ok = vmr_v0_decode(b, data, size, n, samples);
    if (mutex != nullptr) {
        const vmu::LockGuard lock(*mutex);
        mark_encoded();
    }
    return ok;
}

void vmr_v0_frame::encode() {
    const unsigned b = header != nullptr ? header->bits_per_sample : 16u;
    const auto n = static_cast<std::uint32_t>(samples.size());
    // Room for the usual block up front, so that the buffer grows once and stays.
    const std::size_t room = 2 * static_cast<std::size_t>(n) + 64;
    if (stream_.size() < room) {
        stream_.resize(room);
    }
    encoded_size_ = vmr_v0_encode_at(b, samples.data(), n, stream_, 0);
    mark_encoded();
}

bool vmr_v0_frame::write(vmu::file_handle file) const {
    return vmu::file_write(file, stream_.data(), encoded_size_);
}

void vmr_v0_frame::append_encoded(std::vector<std::uint8_t>& out) const {
    out.insert(out.end(), stream_.begin(),
               stream_.begin() + static_cast<std::ptrdiff_t>(encoded_size_));
}

} // namespace OrvanecAPI
