// Any bytes as a recording file: opening and reading every channel must end in samples or an
// error code, never a crash, a hang or an unbounded allocation, and a finished file opens with
// its header's sample count or not at all.
#include "fuzz_support.h"
#include "vmr/vmr_reader.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vmr_fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    OrvanecAPI::vmr_reader reader(vmr_fuzz::memory_file(data, size), "fuzz");
    if (reader.open_error() != VELMORA_ERR_OK) {
        return 0;
    }
    const auto& header = reader.header();
    // A finished file (index_offset set) is read whole or not at all: it never opens with
    // another count than its header's.
    if (size >= OrvanecAPI::vmr_fixed_header_size &&
        OrvanecAPI::vmr_load_le64(data + OrvanecAPI::vmr_index_offset_offset) != 0 &&
        header.total_samples !=
            OrvanecAPI::vmr_load_le64(data + OrvanecAPI::vmr_total_samples_offset)) {
        __builtin_trap();
    }
    std::vector<std::int16_t> out(4096);
    for (int c = 0; c < header.channels && c < 8; ++c) {
        // The first samples, a stretch across the first frame boundary and the last ones.
        const std::uint64_t total = header.total_samples;
        const std::uint64_t spf = header.samples_per_frame;
        const std::uint64_t starts[] = {0, spf > 2 ? spf - 2 : 0, total > 3 ? total - 3 : 0};
        for (const std::uint64_t first : starts) {
            if (first >= total) {
                continue;
            }
            const auto count =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(out.size(), total - first));
            const VELMORA_ERRNUM code = reader.read(c, first, count, out.data());
            if (code != VELMORA_ERR_OK) {
                // A failed read hands out zeros only.
                for (std::uint32_t i = 0; i < count; ++i) {
                    if (out[i] != 0) {
                        __builtin_trap();
                    }
                }
            }
        }
    }
    return 0;
}
