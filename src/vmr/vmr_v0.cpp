#include "vmr/vmr_v0.h"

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

// Bits a sub-frame header takes beside its differences, as the cut decision charges it.
constexpr std::int64_t sub_frame_cost = 16;

// The merge pass: a pending stretch joins the next wider one when promoting it wastes no
// more than 15 bits. Widths 15 and 16 are never merged away.
void merge_pending(std::array<std::uint32_t, 17>& h) {
    for (unsigned a = 1; a <= 14; ++a) {
        if (h[a] == 0) {
            continue;
        }
        for (unsigned t = a + 1; t <= 15; ++t) {
            if (h[t] != 0) {
                if (static_cast<std::uint64_t>(t - a) * h[a] <= 15) {
                    h[t] += h[a];
                    h[a] = 0;
                }
                break;
            }
        }
    }
}

class encoder {
public:
    encoder(unsigned b, const std::int16_t* s, std::vector<std::uint8_t>& out)
        : s_(s), bits_(out), mask_(b == 32 ? 0xFFFFFFFFu : (1u << b) - 1) {}

    vmr_bit_writer& bits() { return bits_; }

    // Writes the pending stretches from the widest (oldest) to the narrowest (newest), at
    // most 65535 differences per sub-frame.
    void emit(std::array<std::uint32_t, 17>& h) {
        for (unsigned a = 16; a >= 1; --a) {
            while (h[a] != 0) {
                const std::uint32_t c = std::min(h[a], vmr_v0_max_sub_frame);
                sub_frame(a, c);
                h[a] -= c;
            }
        }
    }

private:
    void sub_frame(unsigned w, std::uint32_t count) {
        bits_.write(0, 4); // selector
        bits_.write(w - 1, 4);
        const unsigned code = count <= 0xF ? 0 : count <= 0xFF ? 1 : count <= 0xFFF ? 2 : 3;
        bits_.write(code, 2);
        bits_.write(count, 4 * (code + 1));
        const std::uint32_t mask = (1u << w) - 1;
        for (std::uint32_t j = 0; j < count; ++j) {
            const auto d = static_cast<std::uint32_t>(s_[start_ + j] - s_[start_ + j - 1]);
            bits_.write(d & mask & mask_, w);
        }
        start_ += count;
    }

    const std::int16_t* s_;
    vmr_bit_writer bits_;
    std::uint32_t mask_;
    std::uint32_t start_ = 1; // first difference not yet written
};

} // namespace

unsigned vmr_v0_bits_needed(std::int32_t v) {
    const auto magnitude = static_cast<std::uint32_t>(v ^ (v >> 31));
    return (magnitude == 0 ? 0u : 32u - static_cast<unsigned>(__builtin_clz(magnitude))) + 1;
}

void vmr_v0_encode(unsigned b, const std::int16_t* s, std::uint32_t n,
                   std::vector<std::uint8_t>& out) {
    if (n == 0) {
        return;
    }
    encoder enc(b, s, out);
    enc.bits().write(static_cast<std::uint16_t>(s[0]), b);

    const unsigned shift = 32 - b;
    std::array<std::uint32_t, 17> h{};
    std::array<std::uint32_t, 17> merged{};
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint32_t raw = static_cast<std::uint32_t>(s[i] - s[i - 1]) << shift;
        const unsigned w = vmr_v0_bits_needed(static_cast<std::int32_t>(raw) >> shift);
        if (w == 1) {
            ++h[1];
            continue;
        }
        std::uint32_t narrower = 0;
        for (unsigned a = 1; a < w; ++a) {
            narrower += h[a];
        }
        if (narrower > 16) {
            merged = h;
            merge_pending(merged);
            std::int64_t cost = 0;
            for (unsigned a = 1; a < w; ++a) {
                if (merged[a] != 0) {
                    cost += static_cast<std::int64_t>(merged[a]) * (w - a) - sub_frame_cost;
                }
            }
            if (cost != 0) {
                enc.emit(merged);
                h.fill(0);
                narrower = 0;
            }
        }
        h[w] += 1 + narrower;
        for (unsigned a = 1; a < w; ++a) {
            h[a] = 0;
        }
    }
    merge_pending(h);
    enc.emit(h);
    enc.bits().finish();
}

// ---- Bit reader -----------------------------------------------------------------------

std::uint64_t vmr_bit_reader::peek64() const {
    const std::size_t byte = static_cast<std::size_t>(bit_ >> 3);
    std::uint64_t word;
    if (byte + 8 <= size_) {
        word = load_be64(data_ + byte);
    } else {
        std::uint8_t tmp[8] = {};
        std::memcpy(tmp, data_ + byte, size_ - byte);
        word = load_be64(tmp);
    }
    return word << (bit_ & 7);
}

bool vmr_bit_reader::read(unsigned n, std::uint32_t& value) {
    if (n == 0 || n > 32 || bits_left() < n) {
        return false;
    }
    value = static_cast<std::uint32_t>(peek64() >> (64 - n));
    bit_ += n;
    return true;
}

bool vmr_bit_reader::read_signed(unsigned n, std::int32_t& value) {
    if (n == 0 || n > 32 || bits_left() < n) {
        return false;
    }
    value = static_cast<std::int32_t>(static_cast<std::int64_t>(peek64()) >> (64 - n));
    bit_ += n;
    return true;
}

namespace {

// Eight differences of width W at a time while 8 + W bytes are left, each read with one
// unaligned load at a position known up front, so the loads do not wait for one another.
template <unsigned W>
std::uint32_t read_differences_fast(const std::uint8_t* data, std::size_t size,
                                    std::uint64_t& bit, std::uint32_t count, std::int16_t* out,
                                    std::uint16_t& prev) {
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

} // namespace

void vmr_bit_reader::read_differences(unsigned w, std::uint32_t count, std::int16_t* out,
                                      std::uint16_t& prev) {
    std::uint32_t j = 0;
    if (w >= 1 && w <= 16) {
        j = fast_readers[w - 1](data_, size_, bit_, count, out, prev);
    }
    std::uint16_t s = prev;
    const unsigned drop = 64 - w;
    for (; j < count; ++j) {
        s = static_cast<std::uint16_t>(s + (static_cast<std::int64_t>(peek64()) >> drop));
        out[j] = static_cast<std::int16_t>(s);
        bit_ += w;
    }
    prev = s;
}

bool vmr_v0_decode(unsigned b, const std::uint8_t* data, std::size_t size, std::uint32_t n,
                   std::vector<std::int16_t>& out) {
    out.clear();
    if (n == 0) {
        return true;
    }
    if (b < vmr_min_bits_per_sample || b > vmr_max_bits_per_sample) {
        return false;
    }
    // Every difference takes one bit at least: fewer bits than samples cannot decode, so
    // the output buffer is never larger than eight times the block's bits allow.
    vmr_bit_reader in(data, size);
    if (in.bits_left() < static_cast<std::uint64_t>(b) + (n - 1)) {
        return false;
    }
    std::int32_t first = 0;
    if (!in.read_signed(b, first)) {
        return false;
    }
    out.resize(n);
    out[0] = static_cast<std::int16_t>(first);
    auto prev = static_cast<std::uint16_t>(first);
    std::uint32_t have = 1;
    bool any_sub_frame = false;
    while (have < n) {
        std::uint32_t selector = 0;
        std::uint32_t width = 0;
        std::uint32_t code = 0;
        std::uint32_t count = 0;
        if (!in.read(4, selector) || (selector != 0 && !any_sub_frame) ||
            !in.read(4, width) || !in.read(2, code) || !in.read(4 * (code + 1), count)) {
            out.clear();
            return false;
        }
        any_sub_frame = true;
        const unsigned w = width + 1;
        if (count > n - have || in.bits_left() < static_cast<std::uint64_t>(count) * w) {
            out.clear();
            return false;
        }
        in.read_differences(w, count, out.data() + have, prev);
        have += count;
    }
    return true;
}

// ---- Frame ------------------------------------------------------------------------------

vmr_v0_frame::vmr_v0_frame(const vmr_file_header* owner_header, boost::mutex* owner_mutex,
                           boost::condition_variable* owner_condition)
    : vmr_frame(owner_header, owner_mutex, owner_condition) {
    if (header != nullptr) {
        samples.reserve(header->samples_per_frame);
    }
}

bool vmr_v0_frame::decode(const std::uint8_t* data, std::size_t size, std::uint32_t n) {
    const unsigned b = header != nullptr ? header->bits_per_sample : 16u;
    const bool ok = vmr_v0_decode(b, data, size, n, samples);
    if (mutex != nullptr) {
        boost::lock_guard<boost::mutex> lock(*mutex);
        mark_encoded();
    }
    return ok;
}

void vmr_v0_frame::encode() {
    stream_.clear();
    const unsigned b = header != nullptr ? header->bits_per_sample : 16u;
    vmr_v0_encode(b, samples.data(), static_cast<std::uint32_t>(samples.size()), stream_);
    mark_encoded();
}

bool vmr_v0_frame::write(vmu::file_handle file) const {
    return vmu::file_write(file, stream_.data(), stream_.size());
}

void vmr_v0_frame::append_encoded(std::vector<std::uint8_t>& out) const {
    out.insert(out.end(), stream_.begin(), stream_.end());
}

} // namespace OrvanecAPI
