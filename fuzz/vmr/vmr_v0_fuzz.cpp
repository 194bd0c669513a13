// Any bytes as a version-0 channel block: the decoder refuses or decodes exactly n samples,
// and what it decodes survives an encode and decode. The vector and portable decoders agree
// on every outcome and sample.
#include "vmr/vmr_v0.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const unsigned b = (data[0] & 15) + 1;
    const std::uint32_t n = (static_cast<std::uint32_t>(data[1]) << 8 | data[2]) + 1;
    std::vector<std::int16_t> out;
    const bool vector = OrvanecAPI::vmr_vector_codecs(true);
    const bool ok = OrvanecAPI::vmr_v0_decode(b, data + 3, size - 3, n, out);
    if (vector) {
        std::vector<std::int16_t> portable;
        OrvanecAPI::vmr_vector_codecs(false);
        const bool portable_ok = OrvanecAPI::vmr_v0_decode(b, data + 3, size - 3, n, portable);
        OrvanecAPI::vmr_vector_codecs(true);
        if (portable_ok != ok || portable != out) {
            __builtin_trap();
        }
    }
    if (!ok) {
        if (!out.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (out.size() != n) {
        __builtin_trap();
    }
    // With 16 significant bits every sample sequence comes back exactly.
    std::vector<std::uint8_t> stream;
    OrvanecAPI::vmr_v0_encode(16, out.data(), n, stream);
    std::vector<std::int16_t> back;
    if (!OrvanecAPI::vmr_v0_decode(16, stream.data(), stream.size(), n, back) || back != out) {
        __builtin_trap();
    }
    return 0;
}
