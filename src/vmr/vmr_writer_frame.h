// Frames as the recording writer fills them: samples go in piece by piece, the channel block
// of the frame comes out. The bytes are those of the frame codecs (vmr_v0_frame::encode,
// vmr_v1_encode) for the same samples, whatever the pieces.
#pragma once

#include "vmr/vmr_v0.h"

#include "vmu/platform.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace OrvanecAPI {

class vmr_writer_frame {
public:
    virtual ~vmr_writer_frame() = default;

    // A frame of the given version (0 or 1) for the recording `header` describes (its bits
    // per sample and samples per frame; the header outlives the frame).
    static std::unique_ptr<vmr_writer_frame> make(const vmr_file_header& header);

    // Appends count samples; count is at most samples_per_frame - size().
    virtual void append(const std::int16_t* samples, std::uint32_t count) = 0;
    // Samples appended since construction or clear().
    std::uint32_t size() const { return size_; }

    // Completes the channel block of the samples appended: once the frame is full, or at the
    // end of a recording for a shorter (possibly empty) last frame. Then `encoded` is set.
    virtual void encode() = 0;
    virtual std::uint32_t encoded_size() const = 0;
    // Writes the channel block at the file's current position; false when the write failed.
    virtual bool write(vmu::file_handle file) const = 0;
    // Appends the channel block to a byte vector.
    virtual void append_encoded(std::vector<std::uint8_t>& out) const = 0;

    // Empty again, for another frame.
    virtual void clear() = 0;

    bool encoded = false;

protected:
    vmr_writer_frame() = default;
    std::uint32_t size_ = 0;
};

} // namespace OrvanecAPI
