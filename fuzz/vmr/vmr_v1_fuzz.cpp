// Any bytes as a version-1 channel block: the decoder refuses or decodes, and what it decodes
// encodes back to a block that decodes to it. Every block decoder this processor can run
// (portable, SSE4.1, AVX2, AVX-512 VBMI) agrees with the portable one on every outcome and
// sample, and the vector and portable encoders on every byte.
#include "vmr/vmr_v1.h"
#include "vmr/vmr_v1_paths.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // Sample count from the first 3 bytes (up to 2^18 samples), the block after them.
    const std::uint32_t n =
        (static_cast<std::uint32_t>(data[0]) << 10 | data[1] << 2 | (data[2] & 3)) + 1;
    const std::uint8_t* block = data + 3;
    const std::size_t length = size - 3;
    OrvanecAPI::vmr_file_header header;
    header.bits_per_sample = 16;
    OrvanecAPI::vmr_v1_frame frame(&header, nullptr, nullptr);
    const bool vector = OrvanecAPI::vmr_vector_codecs(true);
    const bool ok = frame.decode(block, length, n);
    {
        std::vector<std::int16_t> portable(n);
        OrvanecAPI::vmr_v1_use_decoder(OrvanecAPI::vmr_v1_decoder::portable);
        const bool portable_ok =
            OrvanecAPI::vmr_v1_decode(block, length, n, portable.data(), nullptr);
        if (portable_ok != ok || (ok && portable != frame.samples)) {
            __builtin_trap();
        }
        std::vector<std::int16_t> other(n);
        for (const OrvanecAPI::vmr_v1_decoder path : OrvanecAPI::vmr_v1_all_decoders) {
            if (!OrvanecAPI::vmr_v1_use_decoder(path)) {
                continue;
            }
            const bool other_ok =
                OrvanecAPI::vmr_v1_decode(block, length, n, other.data(), nullptr);
            if (other_ok != portable_ok || (other_ok && other != portable)) {
                __builtin_trap();
            }
        }
        OrvanecAPI::vmr_vector_codecs(true);
    }
    if (!ok) {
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
    if (vector) {
        std::vector<std::uint8_t> portable;
        OrvanecAPI::vmr_vector_codecs(false);
        OrvanecAPI::vmr_v1_encode(16, frame.samples.data(), n, portable);
        OrvanecAPI::vmr_vector_codecs(true);
        if (portable != again) {
            __builtin_trap();
        }
    }
    std::vector<std::int16_t> back(n);
    if (!OrvanecAPI::vmr_v1_decode(again.data(), again.size(), n, back.data(), nullptr) ||
        back != frame.samples) {
        __builtin_trap();
    }
    return 0;
}
