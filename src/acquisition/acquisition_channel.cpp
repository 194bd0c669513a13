#include "acquisition/acquisition_channel.h"

#include "vmu/vmu.h"

namespace OrvanecAPI {

template <class T, class Convert>
unsigned AcquisitionChannel::read_into(T* out, unsigned requested, std::uint64_t* first_index,
                                       bool* end_of_run, bool internal_queue, Convert convert) {
    if (out == nullptr) {
        vmu::raise("src/acquisition/acquisition_channel", 11, "read",
                   VELMORA_ERR_RETURN_POINTER_NULL);
    }
    auto& queue = internal_queue ? internal_samples : samples;
    auto& delivered = internal_queue ? internal_delivered_ : delivered_;
    if (first_index != nullptr) {
        *first_index = delivered;
    }
    unsigned n = 0;
    while (n < requested && !queue.empty()) {
        out[n++] = convert(queue.front());
        queue.pop_front();
    }
    delivered += n;
    if (end_of_run != nullptr) {
        *end_of_run = queue.empty();
    }
    return n;
}

unsigned AcquisitionChannel::read(std::int16_t* out, unsigned requested, std::uint64_t* first_index,
                                  bool* end_of_run, bool internal_queue) {
    return read_into(out, requested, first_index, end_of_run, internal_queue,
                     [](std::int16_t s) { return s; });
}

unsigned AcquisitionChannel::read(double* out, unsigned requested, std::uint64_t* first_index,
                                  bool* end_of_run, bool internal_queue) {
    const double k = scale;
    return read_into(out, requested, first_index, end_of_run, internal_queue,
                     [k](std::int16_t s) { return s * k; });
}

unsigned AcquisitionChannel::read(float* out, unsigned requested, std::uint64_t* first_index,
                                  bool* end_of_run, bool internal_queue) {
    const double k = scale;
    return read_into(out, requested, first_index, end_of_run, internal_queue,
                     [k](std::int16_t s) { return static_cast<float>(s * k); });
}

bool AcquisitionChannel::readClipDetect() {
    const bool was = clip;
    clip = false;
    return was;
}

void AcquisitionChannel::enableAutoZero(bool enable, int window_size) {
    if (enable && window_size < 1) {
        vmu::raise("src/acquisition/acquisition_channel", 59, "enableAutoZero",
                   VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    auto_zero = enable;
    auto_zero_window = window_size;
}

} // namespace OrvanecAPI
