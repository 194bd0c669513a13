#include "vmr/vmr_v1_paths.h"

#include "vmr/vmr_simd.h"

#include <immintrin.h>

namespace OrvanecAPI {

namespace {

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

vmr_v1_decoder find_best() {
    std::array<bool, vmr_v1_decoder_count> supported{};
    for (const vmr_v1_decoder path : vmr_v1_all_decoders) {
        supported[static_cast<std::size_t>(path)] = cpu_supports(path);
    }
    return vmr_v1_choose_decoder(supported, [](vmr_v1_decoder) { return 0.0; });
}

} // namespace

vmr_v1_decoder vmr_v1_choose_decoder(const std::array<bool, vmr_v1_decoder_count>& supported,
                                     const vmr_v1_trial_round& /*round*/) {
    vmr_v1_decoder best = vmr_v1_decoder::portable;
    for (const vmr_v1_decoder path : vmr_v1_all_decoders) {
        if (supported[static_cast<std::size_t>(path)]) {
            best = path;
        }
    }
    return best;
}

std::atomic<vmr_v1_decoder> vmr_v1_decoder_in_use{find_best()};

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
    static const vmr_v1_decoder best = find_best();
    return best;
}

bool vmr_v1_use_decoder(vmr_v1_decoder path) {
    if (!cpu_supports(path)) {
        return false;
    }
    vmr_v1_decoder_in_use.store(path);
    return true;
}

vmr_v1_decoder vmr_v1_current_decoder() { return vmr_v1_decoder_in_use.load(); }

void vmr_v1_running_sum(const std::int16_t* d, std::size_t n, std::int16_t start,
                        std::int16_t* out) {
    switch (vmr_v1_decoder_in_use.load(std::memory_order_relaxed)) {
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
        s = static_cast<std::uint16_t>(s + static_cast<std::uint16_t>(d[i]));
        out[i] = static_cast<std::int16_t>(s);
    }
}

__attribute__((target("sse4.1"))) void vmr_v1_running_sum_sse41(const std::int16_t* d,
                                                                std::size_t n, std::int16_t start,
                                                                std::int16_t* out) {
    __m128i carry = _mm_set1_epi16(start);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        carry = vmr_sse_accumulate(vmr_sse_load(d + i), carry, out + i);
    }
    vmr_v1_running_sum_portable(d + i, n - i,
                                static_cast<std::int16_t>(_mm_extract_epi16(carry, 0)), out + i);
}

} // namespace OrvanecAPI
