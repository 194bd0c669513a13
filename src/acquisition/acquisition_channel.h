// One channel's acquisition state and sample queues.
//
// Interim form: the queues, scale and flags the device interface reads, and a read that
// copies what is queued. Waiting reads, filtering, auto-zero and artifact subtraction arrive
// with the acquisition pipeline.
#pragma once

#include "velmoraamp.h"

#include <cstdint>
#include <deque>

namespace OrvanecAPI {

class Hardware;

class AcquisitionChannel {
public:
    explicit AcquisitionChannel(Hardware* device = nullptr, int index = 0)
        : device_(device), index_(index) {}

    Hardware* device() const { return device_; }
    int index() const { return index_; }

    std::deque<std::int16_t> samples;          // the caller's queue
    std::deque<std::int16_t> internal_samples; // the library's own procedures read these
    unsigned queue_limit = 262144;
    double scale = 1.0; // physical units per ADC count
    bool clip = false;
    bool invert = false;
    bool enabled = true;
    int stimulus_index = 0;
    bool auto_zero = false;
    int auto_zero_window = 0;

    // Copies up to `requested` queued samples, converted with the scale for the floating
    // forms. A null buffer throws VELMORA_ERR_RETURN_POINTER_NULL.
    unsigned read(std::int16_t* out, unsigned requested, std::uint64_t* first_index,
                  bool* end_of_run, bool internal_queue);
    unsigned read(double* out, unsigned requested, std::uint64_t* first_index, bool* end_of_run,
                  bool internal_queue);
    unsigned read(float* out, unsigned requested, std::uint64_t* first_index, bool* end_of_run,
                  bool internal_queue);

    // The clip flag, cleared by the read.
    bool readClipDetect();

    // Window sizes below 1 with enable true throw VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before
    // anything changes.
    void enableAutoZero(bool enable, int window_size);

private:
    template <class T, class Convert>
    unsigned read_into(T* out, unsigned requested, std::uint64_t* first_index, bool* end_of_run,
                       bool internal_queue, Convert convert);

    Hardware* device_;
    int index_;
    std::uint64_t delivered_ = 0;
    std::uint64_t internal_delivered_ = 0;
};

} // namespace OrvanecAPI
