// Any bytes as samples and recording parameters: written through the exported writer and read
// back through the exported reader, every sample comes back exactly.
#include "fuzz_support.h"
#include "vmr.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vmr_fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const std::uint32_t version = data[0] & 1;
    const auto channels = static_cast<std::uint16_t>((data[0] >> 1 & 3) + 1);
    const unsigned bits = (data[1] & 15) + 1;
    const std::uint32_t per_frame = (static_cast<std::uint32_t>(data[2]) << 4 | (data[3] & 15)) + 1;
    data += 4;
    size -= 4;
    // With fewer than 16 significant bits a recording reproduces samples that lie in that
    // many bits and whose differences do too (the version-0 stream starts every frame with
    // a sample of that width): samples are kept to a quarter of the range.
    const std::size_t n = size / 2 / channels;
    std::vector<std::vector<std::int16_t>> signal(channels, std::vector<std::int16_t>(n));
    const int quarter = bits >= 2 ? 1 << (bits - 2) : 0;
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = 2 * (i * channels + c);
            const int raw = static_cast<std::int16_t>(data[at] | data[at + 1] << 8);
            signal[c][i] = static_cast<std::int16_t>(
                bits == 16     ? raw
                : quarter == 0 ? 0
                               : ((raw % (2 * quarter)) + 2 * quarter) % (2 * quarter) - quarter);
        }
    }
    const std::string path = "/tmp/vmr_roundtrip_fuzz_" + std::to_string(::getpid()) + ".vmr";
    int w = -1;
    if (vmrw_initialize_old(&w, version, path.c_str(), channels, 1, 1e-4,
                            static_cast<std::uint8_t>(bits), per_frame) != 0 ||
        vmrw_start_writing_frames(w) != 0) {
        __builtin_trap();
    }
    for (std::size_t c = 0; c < channels; ++c) {
        if (vmrw_write_samples(w, static_cast<int>(c), signal[c].data(),
                               static_cast<std::uint32_t>(n)) != 0) {
            __builtin_trap();
        }
    }
    if (vmrw_finalize(w) != 0) {
        __builtin_trap();
    }
    int r = -1;
    if (vmrr_open(&r, path.c_str()) != 0) {
        __builtin_trap();
    }
    vmr_file_info info{};
    vmrr_get_info(r, &info);
    if (info.total_samples != n || info.channels != channels) {
        __builtin_trap();
    }
    std::vector<std::int16_t> back(n);
    for (std::size_t c = 0; c < channels; ++c) {
        if (vmrr_read_i(r, static_cast<int>(c), 0, static_cast<std::uint32_t>(n), back.data()) !=
                0 ||
            back != signal[c]) {
            __builtin_trap();
        }
    }
    vmrr_close(r);
    ::unlink(path.c_str());
    return 0;
}
