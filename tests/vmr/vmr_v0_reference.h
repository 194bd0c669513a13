// The version-0 encoder written the plain way, one difference and one bit-writer call at a
// time, over a histogram of 16 counters: the oracle the library's encoder must match byte for
// byte. Kept deliberately simple; speed is not its business.
#pragma once

#include "vmr/vmr_v0.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace vmr_test {

namespace reference_detail {

using counts = std::array<std::uint32_t, 17>;

// A pending stretch joins the next wider one when promoting it wastes no more than 15 bits;
// widths 15 and 16 are never merged away.
inline void merge(counts& h) {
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

struct emitter {
    const std::int16_t* s;
    OrvanecAPI::vmr_bit_writer& bits;
    std::uint32_t start = 1;

    void sub_frame(unsigned w, std::uint32_t count) {
        bits.write(0, 4);
        bits.write(w - 1, 4);
        const unsigned code = count <= 0xF ? 0 : count <= 0xFF ? 1 : count <= 0xFFF ? 2 : 3;
        bits.write(code, 2);
        bits.write(count, 4 * (code + 1));
        for (std::uint32_t j = 0; j < count; ++j) {
            const auto d = static_cast<std::uint32_t>(s[start + j] - s[start + j - 1]);
            bits.write(d & ((1u << w) - 1), w);
        }
        start += count;
    }

    void emit(counts& h) {
        for (unsigned a = 16; a >= 1; --a) {
            while (h[a] != 0) {
                const std::uint32_t c = std::min(h[a], OrvanecAPI::vmr_v0_max_sub_frame);
                sub_frame(a, c);
                h[a] -= c;
            }
        }
    }
};

} // namespace reference_detail

// Appends the version-0 channel block of n samples (b significant bits, 1 to 16) to out.
inline void reference_v0_encode(unsigned b, const std::int16_t* s, std::uint32_t n,
                                std::vector<std::uint8_t>& out) {
    using reference_detail::counts;
    if (n == 0) {
        return;
    }
    OrvanecAPI::vmr_bit_writer bits(out);
    bits.write(static_cast<std::uint16_t>(s[0]) & ((1u << b) - 1), b);
    reference_detail::emitter e{s, bits};
    const unsigned shift = 32 - b;
    counts h{};
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint32_t raw = static_cast<std::uint32_t>(s[i] - s[i - 1]) << shift;
        const unsigned w = OrvanecAPI::vmr_v0_bits_needed(static_cast<std::int32_t>(raw) >> shift);
        std::uint32_t narrower = 0;
        for (unsigned a = 1; a < w; ++a) {
            narrower += h[a];
        }
        if (narrower > 16) {
            counts merged = h;
            reference_detail::merge(merged);
            std::int64_t cost = 0;
            for (unsigned a = 1; a < w; ++a) {
                if (merged[a] != 0) {
                    cost += static_cast<std::int64_t>(merged[a]) * (w - a) - 16;
                }
            }
            if (cost != 0) {
                e.emit(merged);
                h.fill(0);
                narrower = 0;
            }
        }
        h[w] += 1 + narrower;
        for (unsigned a = 1; a < w; ++a) {
            h[a] = 0;
        }
    }
    reference_detail::merge(h);
    e.emit(h);
    bits.finish();
}

} // namespace vmr_test
