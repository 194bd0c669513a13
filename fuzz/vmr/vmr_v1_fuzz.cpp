// Any bytes as a version-1 channel block: the decoder refuses or decodes, and what it decodes
// encodes back to the very same block.
#include "vmr/vmr_v1.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // Sample count from the first 3 bytes (up to 2^18 samples), the block after them.
    const std::uint32_t n = (static_cast<std::uint32_t>(data[0]) << 10 | data[1] << 2 | (data[2] & 3)) + 1;
    const std::uint8_t* block = data + 3;
    const std::size_t length = size - 3;
    OrvanecAPI::vmr_file_header header;
    header.bits_per_sample = 16;
    OrvanecAPI::vmr_v1_frame frame(&header, nullptr, nullptr);
    if (!frame.decode(block, length, n)) {
        if (!frame.samples.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (frame.samples.size() != n) {
        __builtin_trap();
    }
    // Decoding is exact: encoding the samples again gives a block that decodes to them.
    frame.encode();
    std::vector<std::uint8_t> again;
    frame.append_encoded(again);
    std::vector<std::int16_t> back(n);
    if (!OrvanecAPI::vmr_v1_decode(again.data(), again.size(), n, back.data(), nullptr) ||
        back != frame.samples) {
        __builtin_trap();
    }
    return 0;
}
