/*
 * Measures how fast each decoding path runs on this processor, settles on one, and routes running
 * sums to it. A trial encodes a synthetic frame, decodes it once untimed on each supported path,
 * then hands a timing callback to the selection rule, which knows nothing of clocks or processors.
 * The result is cached for the life of the process, while the path in use sits in a separate
 * atomic that a caller can set, so the measured best and the current path may differ.
 */
#include "vmr/vmr_v1_paths.h"

#include "vmr/vmr_simd.h"
#include "vmr/vmr_v1.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace OrvanecAPI {

namespace {

// Both wide paths also need BMI2, so a processor with AVX2 alone does not qualify. A value outside
// the four enumerators falls through to false.
bool cpu_supports(vmr_v1_decoder path) {
    __builtin_cpu_init();
    switch (path) {
    case vmr_v1_decoder::portable: return true;
    case vmr_v1_decoder::sse41: return __builtin_cpu_supports("sse4.1") != 0;
    case vmr_v1_decoder::avx2:
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi2") != 0;
    case vmr_v1_decoder::avx512vbmi:
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
    }
    return false;
}

// The trial's frame: 16 blocks of a recording's kind of signal, noise of 3 to 600 codes (the
// groups 3 to 11 bits wide) with a step now and then (a wide group in a narrow run).
std::vector<std::uint8_t> trial_frame(std::uint32_t n) {
    std::vector<std::int16_t> s(n);
    std::uint32_t state = 0x2545F491u;
    const auto next = [&state] {
        // The state wraps modulo 2^32 from a fixed seed, so every trial decodes identical data.
        // The shift drops the low bits, which repeat with short periods in such a generator.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    constexpr int amplitudes[] = {3, 12, 40, 150, 600, 40, 12, 150};
    int level = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // One amplitude per block, repeating after eight, so a 16-block frame uses each table
        // entry twice.
        const int a = amplitudes[(i / vmr_v1_block_samples) % std::size(amplitudes)];
        if (i % 2000 == 1999) {
            level = static_cast<int>(next() % 8001) - 4000;
        }
        // With a = 3 the remainder is 0 to 6, giving noise of -3 to 3 around the level. The
        // extremes are 4000 + 600 and its negative, well inside 16 bits.
        s[i] = static_cast<std::int16_t>(
            level + static_cast<int>(next() % (2u * static_cast<unsigned>(a) + 1)) - a);
    }
    std::vector<std::uint8_t> e;
    vmr_v1_encode(16, s.data(), n, e);
    return e;
}

} // namespace

vmr_v1_decoder vmr_v1_run_trial() {
    constexpr std::uint32_t blocks = 16;
    constexpr std::uint32_t n = blocks * vmr_v1_block_samples;
    const std::vector<std::uint8_t> frame = trial_frame(n);
    std::vector<std::int16_t> out(n);
    const auto decode = [&](vmr_v1_decoder path) {
        // The frame opens with one big-endian 16-bit size per block, 32 bytes for 16 blocks. The
        // blocks follow back to back, so each start is found by adding up the sizes before it.
        std::size_t at = 2 * blocks;
        for (std::uint32_t k = 0; k < blocks; ++k) {
            const std::size_t size = vmr_load_be16(frame.data() + 2 * static_cast<std::size_t>(k));
            vmr_v1_decode_block_on(path, frame.data() + at, size,
                                   out.data() + k * vmr_v1_block_samples, vmr_v1_block_samples);
            at += size;
        }
    };
    std::array<bool, vmr_v1_decoder_count> supported{};
    for (const vmr_v1_decoder path : vmr_v1_all_decoders) {
        supported[static_cast<std::size_t>(path)] = cpu_supports(path);
        if (supported[static_cast<std::size_t>(path)]) {
            decode(path); // untimed: brings code, tables and the frame into the caches
        }
    }
    return vmr_v1_choose_decoder(supported, [&](vmr_v1_decoder path) {
        const auto start = std::chrono::steady_clock::now();
        decode(path);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
}

vmr_v1_decoder vmr_v1_choose_decoder(const std::array<bool, vmr_v1_decoder_count>& supported,
                                     const vmr_v1_trial_round& round) {
    std::size_t count = 0;
    // Ends as the last supported path. With one supported path that is the answer without timing
    // anything; with none it stays portable.
    vmr_v1_decoder only = vmr_v1_decoder::portable;
    for (const vmr_v1_decoder path : vmr_v1_all_decoders) {
        if (supported[static_cast<std::size_t>(path)]) {
            ++count;
            only = path;
        }
    }
    if (count <= 1) {
        return only;
    }
    std::array<double, vmr_v1_decoder_count> fastest_round{};
    fastest_round.fill(std::numeric_limits<double>::infinity());
    for (int r = 0; r < vmr_v1_trial_rounds; ++r) {
        for (std::size_t k = 0; k < vmr_v1_decoder_count; ++k) {
            // Round 0 visits 0, 1, 2, 3 and round 1 visits 1, 2, 3, 0. The index serves both
            // arrays, so enumerator values must match their positions in vmr_v1_all_decoders.
            const std::size_t i = (k + static_cast<std::size_t>(r)) % vmr_v1_decoder_count;
            if (supported[i]) {
                fastest_round[i] = std::min(fastest_round[i], round(vmr_v1_all_decoders[i]));
            }
        }
    }
    double fastest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < vmr_v1_decoder_count; ++i) {
        if (supported[i]) {
            fastest = std::min(fastest, fastest_round[i]);
        }
    }
    vmr_v1_decoder best = vmr_v1_decoder::portable;
    for (std::size_t i = 0; i < vmr_v1_decoder_count; ++i) {
        // Later matches overwrite earlier ones, so the widest within the margin wins. With fastest
        // rounds of 120, 100, 104 and 106 the bound is 105, and the third path is chosen over the
        // quicker second.
        if (supported[i] && fastest_round[i] <= fastest * (1 + vmr_v1_trial_margin)) {
            best = vmr_v1_all_decoders[i];
        }
    }
    return best;
}

std::atomic<vmr_v1_decoder> vmr_v1_decoder_in_use{vmr_v1_unchosen};

// The trial runs before the exchange, so another thread may store a path meanwhile. The exchange
// then fails and loads that path into in_use, which is returned instead of best.
vmr_v1_decoder vmr_v1_choose_at_first_use() {
    const vmr_v1_decoder best = vmr_v1_best_decoder();
    vmr_v1_decoder in_use = vmr_v1_unchosen;
    // A path a caller set meanwhile stays.
    return vmr_v1_decoder_in_use.compare_exchange_strong(in_use, best) ? best : in_use;
}

const char* vmr_v1_decoder_name(vmr_v1_decoder path) {
    switch (path) {
    case vmr_v1_decoder::portable: return "portable";
    case vmr_v1_decoder::sse41: return "sse41";
    case vmr_v1_decoder::avx2: return "avx2";
    case vmr_v1_decoder::avx512vbmi: return "avx512vbmi";
    }
    return "unknown";
}

bool vmr_v1_decoder_supported(vmr_v1_decoder path) { return cpu_supports(path); }

vmr_v1_decoder vmr_v1_best_decoder() {
    // If the trial throws, for instance when out of memory, the static stays uninitialised and the
    // next call tries again.
    static const vmr_v1_decoder best = vmr_v1_run_trial();
    return best;
}

bool vmr_v1_use_decoder(vmr_v1_decoder path) {
    // Checked before the store, so a refused path leaves the current choice untouched.
    if (!cpu_supports(path)) {
        return false;
    }
    vmr_v1_decoder_in_use.store(path);
    return true;
}

vmr_v1_decoder vmr_v1_current_decoder() { return vmr_v1_decoder_for_block(); }

void vmr_v1_running_sum(const std::int16_t* d, std::size_t n, std::int16_t start,
                        std::int16_t* out) {
    switch (vmr_v1_decoder_for_block()) {
    case vmr_v1_decoder::portable: vmr_v1_running_sum_portable(d, n, start, out); return;
    case vmr_v1_decoder::sse41: vmr_v1_running_sum_sse41(d, n, start, out); return;
    case vmr_v1_decoder::avx2: vmr_v1_running_sum_avx2(d, n, start, out); return;
    case vmr_v1_decoder::avx512vbmi: vmr_v1_running_sum_avx512(d, n, start, out); return;
    }
}

void vmr_v1_running_sum_portable(const std::int16_t* d, std::size_t n, std::int16_t start,
                                 std::int16_t* out) {
    auto s = static_cast<std::uint16_t>(start);
    for (std::size_t i = 0; i < n; ++i) {
        // The sum is cut back to 16 unsigned bits, so 32767 + 1 becomes -32768 without signed
        // overflow. d[i] is read before out[i] is written, which lets the two arrays be the same.
        s = static_cast<std::uint16_t>(s + static_cast<std::uint16_t>(d[i]));
        out[i] = static_cast<std::int16_t>(s);
    }
}

__attribute__((target("sse4.1"))) void vmr_v1_running_sum_sse41(const std::int16_t* d,
                                                                std::size_t n, std::int16_t start,
                                                                std::int16_t* out) {
    __m128i carry = _mm_set1_epi16(start);
    std::size_t i = 0;
    // Written as i + 8 <= n because n - 8 would wrap around for n below 8.
    for (; i + 8 <= n; i += 8) {
        carry = vmr_sse_accumulate(vmr_sse_load(d + i), carry, out + i);
    }
    // For n = 19 two vectors cover 16 values and the portable loop finishes 3, continuing from the
    // sum in lane 0 of carry. For n below 8 that lane still holds start.
    vmr_v1_running_sum_portable(d + i, n - i,
                                static_cast<std::int16_t>(_mm_extract_epi16(carry, 0)), out + i);
}

} // namespace OrvanecAPI
