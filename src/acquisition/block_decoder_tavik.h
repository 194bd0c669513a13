// TavikBlockDecoder: the Tavik amplifier's sample stream of channel markers and sample blocks.
//
// Top level: 16-bit little-endian words. A word whose high byte is 0xFF is a channel marker
// (low byte: stream channel number) that ends the current channel's blocks; any other word
// opens a block of blockBytes bytes of big-endian words, each sample the low 12 bits of a word,
// the high nibble of the block's byte 2 its start slot. At each marker the blocks collected for
// the previous channel are expanded into samples and pushed into it.
//
// Stretches may be cut anywhere; all state lives in the decoder, and collected blocks carry
// over from one stream to the next.
#pragma once

#include "velmoraamp.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvanecAPI {

// A channel as a flush sees it, with the channel's lock held.
class TavikChannelTarget {
public:
    virtual ~TavikChannelTarget() = default;
    virtual bool queueOverflow() = 0;
    virtual void setQueueOverflow() = 0;
    virtual std::size_t queuedSamples() = 0;
    virtual std::int16_t lastRawSample() = 0;
    virtual void pushSample(std::int16_t sample) = 0;
};

// The expansion of one flush; run by TavikSink::flushChannel with the channel locked.
class TavikFlush {
public:
    virtual ~TavikFlush() = default;
    virtual void expandInto(TavikChannelTarget& channel) = 0;
};

class TavikSink {
public:
    virtual ~TavikSink() = default;
    // The channel of a stream value, valid when in [0, channelCount()).
    virtual int mapChannel(int value) = 0;
    virtual int channelCount() = 0;
    // A marker selects channel: it takes over its pending filter kernel (no stimulus starts).
    virtual void channelMarker(int channel) = 0;
    // Locks channel, runs flush.expandInto on it, unlocks and wakes its readers.
    virtual void flushChannel(int channel, TavikFlush& flush) = 0;
};

struct TavikStreamConfig {
    std::uint32_t blockBytes = 0; // even, at least 4 (the start slot is in byte 2)
    std::uint32_t slotCount = 0;  // samples a flush emits per word position
    std::uint64_t queueLimit = 0; // no more samples into a channel that holds more
};

class TavikBlockDecoder : private TavikFlush {
public:
    TavikBlockDecoder() = default;

    // Starts a stream. Refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (nothing is decoded
    // until a prepare succeeds): a block length that is odd or below 4. The collected blocks
    // and the current channel carry over.
    VELMORA_ERRNUM prepare(const TavikStreamConfig& config);

    // Decodes one stretch; returns the position past the last byte examined. An odd last byte
    // outside a block is left.
    const unsigned char* decode(const unsigned char* data, std::size_t length, TavikSink& sink);

    // Complete blocks waiting for the next marker.
    std::size_t collectedBlocks() const { return completeBlocks_; }

private:
    void flushChannel(TavikSink& sink);
    void expandInto(TavikChannelTarget& channel) override;
    unsigned slotOf(std::size_t block) const { return bytes_[block * config_.blockBytes + 2] >> 4; }
    void dropBlocks() {
        bytes_.clear();
        completeBlocks_ = 0;
    }

    bool prepared_ = false;
    TavikStreamConfig config_{};
    std::uint32_t remaining_ = 0;
    std::uint32_t word_ = 0;
    std::uint32_t channel_ = 0;
    // The complete blocks one after another, then the open block's bytes. Storage is reused
    // from flush to flush.
    std::vector<unsigned char> bytes_;
    std::size_t completeBlocks_ = 0;
};

} // namespace OrvanecAPI
