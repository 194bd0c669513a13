// A test producer of acquisition streams: builds FPGA frames for a model's frame layout
// (frameLayouts in acquisition/frame_decoder_fpga.h) and writes the bytes into a parse thread's
// ring the way a back end's acquisition thread does.
//
//     FrameStream stream(*frameLayoutFor(VELMORA_HW_MODEL_DELVAR), 4, 128);
//     stream.frame(0x1);            // stimulus 0 starts with this frame
//     stream.frames(9);             // nine frames without a stimulus start
//     stream.endMark();             // models with an end mark: the stream ends here
//     RingWriter writer(ring, mutex, condition);
//     writer.write(stream.bytes, {512, 6, 1000});   // block sizes, repeated to the end
//
// Frame: the header (when the layout has one: status word shifted into place, the end-mark
// word, zero words up to the header length), then samplesPerFrame x channels payload words,
// interleaved by stream position. Payload word values come from payloadWord, so a test can
// tell which sample of which position a channel received.
#pragma once

#include "acquisition/frame_decoder_fpga.h"
#include "vmu/circular_buffer.h"
#include "vmu/lock.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora_test {

class FrameStream {
public:
    FrameStream(const OrvanecAPI::FrameLayout& layout, int channels, std::uint32_t samplesPerFrame,
                bool continuous = false)
        : layout_(layout), channels_(channels), samplesPerFrame_(samplesPerFrame) {
        if (continuous && !layout.hasHeader && layout.continuousLead) {
            bytes.insert(bytes.end(), 10, 0xEE);
        }
    }

    // The raw word of stream position `position` at per-channel sample `sample`: distinct for
    // every (sample, position) with sample x 256 + position below 32,767, and never zero.
    static std::uint16_t payloadWord(std::uint64_t sample, int position) {
        return static_cast<std::uint16_t>(
            ((sample * 256 + static_cast<unsigned>(position)) % 0x7FFF) + 1);
    }

    // One frame; stimulusBits: the stimuli that start with its first sample (bit k =
    // stimulus k, shifted as the model's status word wants it). Headerless layouts carry no
    // status.
    void frame(std::uint16_t stimulusBits = 0) { append(stimulusBits, false); }
    void frames(int count) {
        for (int i = 0; i < count; ++i) {
            frame();
        }
    }
    // A frame header whose end-mark word is set, followed by a payload that must never be
    // decoded.
    void endMark() { append(0, true); }

    std::uint64_t framesWritten() const { return frames_; }

    std::vector<unsigned char> bytes;

private:
    void word(std::uint16_t w) {
        bytes.push_back(static_cast<unsigned char>(w & 0xFF));
        bytes.push_back(static_cast<unsigned char>(w >> 8));
    }
    void append(std::uint16_t stimulusBits, bool end) {
        if (layout_.hasHeader) {
            word(static_cast<std::uint16_t>(stimulusBits << layout_.statusShift));
            for (int b = 2; b < layout_.headerBytes; b += 2) {
                word(b == 2 && end ? 1 : 0);
            }
        }
        for (std::uint32_t s = 0; s < samplesPerFrame_; ++s) {
            for (int p = 0; p < channels_; ++p) {
                word(payloadWord(frames_ * samplesPerFrame_ + s, p));
            }
        }
        ++frames_;
    }

    OrvanecAPI::FrameLayout layout_;
    int channels_;
    std::uint32_t samplesPerFrame_;
    std::uint64_t frames_ = 0;
};

// Writes bytes into a ring in blocks, as a back end's acquisition thread does: each block is
// written whole (waiting, with short yields, while the ring has no room for it), under the
// producer mutex unless told otherwise, and followed by a notification of the producer
// condition after the unlock (none with notify false).
class RingWriter {
public:
    RingWriter(OrvanecAPI::CircularBuffer<unsigned char>& ring, vmu::Mutex& mutex,
               vmu::ConditionVariable& condition)
        : ring_(ring), mutex_(mutex), condition_(condition) {}

    bool underMutex = true;
    bool notify = true;
    // When set, a write waiting for room gives up once this turns false (the consumer may have
    // stopped for good), and the rest of the bytes are dropped.
    const std::atomic<bool>* feeding = nullptr;

    // Block sizes are taken in turn and repeated; the last block may be shorter. A size of 0
    // writes everything at once.
    void write(const std::vector<unsigned char>& bytes, const std::vector<std::size_t>& sizes) {
        std::size_t at = 0;
        std::size_t turn = 0;
        while (at < bytes.size()) {
            std::size_t n = sizes.empty() ? 0 : sizes[turn++ % sizes.size()];
            if (n == 0 || n > bytes.size() - at) {
                n = bytes.size() - at;
            }
            if (!writeBlock(bytes.data() + at, n)) {
                return;
            }
            at += n;
        }
    }

    // One block, no longer than the ring; waits for room. False when it gave up (see feeding).
    bool writeBlock(const unsigned char* data, std::size_t n) {
        if (n > ring_.capacity()) {
            throw std::length_error("RingWriter: block longer than the ring");
        }
        for (;;) {
            bool written = false;
            if (underMutex) {
                const vmu::LockGuard lock(mutex_);
                written = put(data, n);
            } else {
                written = put(data, n);
            }
            if (written) {
                break;
            }
            if (feeding != nullptr && !feeding->load()) {
                return false;
            }
            std::this_thread::yield();
        }
        if (notify) {
            condition_.notify_all();
        }
        return true;
    }

private:
    // reserve/commit like the back ends (it fills the ring completely when the block fits
    // exactly); where no contiguous region is free, the copying write, which splits the
    // block at the end of the storage.
    bool put(const unsigned char* data, std::size_t n) {
        unsigned char* region = ring_.reserve(n);
        if (region == nullptr) {
            return ring_.write(data, n);
        }
        std::copy(data, data + n, region);
        ring_.commit(region + n);
        return true;
    }

    OrvanecAPI::CircularBuffer<unsigned char>& ring_;
    vmu::Mutex& mutex_;
    vmu::ConditionVariable& condition_;
};

} // namespace velmora_test
