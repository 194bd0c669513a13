/*
 * Turns a stream cut at arbitrary points into channel samples, in two stages. decode parses words
 * and gathers block bytes in bytes_, with remaining_ telling whether the next byte belongs to a
 * block or starts a new word. A marker makes flushChannel pass the decoder itself to the sink as a
 * TavikFlush, through which expandInto turns the gathered blocks into samples. Blocks with no
 * marker after them stay in the decoder, and decode consumes nothing until prepare has succeeded.
 */
#include "acquisition/block_decoder_tavik.h"

#include <algorithm>
#include <cstring>

namespace OrvanecAPI {

// A refusal leaves config_ and bytes_ alone, so the stored blocks still match the blockBytes they
// were collected with.
VELMORA_ERRNUM TavikBlockDecoder::prepare(const TavikStreamConfig& config) {
    if (config.blockBytes < 4 || config.blockBytes % 2 != 0) {
        prepared_ = false;
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    if (config.blockBytes != config_.blockBytes) {
        // Blocks of another length cannot be expanded with the new one.
        dropBlocks();
    }
    config_ = config;
    remaining_ = 0;
    word_ = 0;
    prepared_ = true;
    return VELMORA_ERR_OK;
}

const unsigned char* TavikBlockDecoder::decode(const unsigned char* data, std::size_t length,
                                               TavikSink& sink) {
    if (!prepared_) {
        return data;
    }
    const std::size_t blockBytes = config_.blockBytes;
    std::size_t n = length;
    while (n > 0) {
        while (n > 0 && remaining_ == 0) {
            if (n < 2) {
                return data;
            }
            const std::uint32_t w = static_cast<std::uint32_t>(data[0] | (data[1] << 8));
            word_ = w;
            data += 2;
            n -= 2;
            // Bytes 05 FF give 0xFF05, a marker for stream value 5; bytes 05 01 give 0x0105, which
            // opens a block.
            if ((w >> 8) == 0xFF) {
                const int c = sink.mapChannel(static_cast<int>(w & 0xFF));
                if (c >= 0 && c < sink.channelCount()) {
                    sink.channelMarker(c);
                }
                flushChannel(sink);
                remaining_ = 0;
                // Assigned after the flush, which still needs the previous channel's number.
                channel_ = w & 0xFF;
            } else {
                remaining_ = config_.blockBytes;
            }
        }
        const std::size_t take = std::min<std::size_t>(n, remaining_);
        // A block whose word maps to no channel is not stored, but its bytes still count off
        // remaining_, so parsing stays aligned.
        const int c = sink.mapChannel(static_cast<int>(word_));
        if (c >= 0 && c < sink.channelCount()) {
            std::size_t done = 0;
            while (done < take) {
                const std::size_t open = bytes_.size() - completeBlocks_ * blockBytes;
                const std::size_t part = std::min(take - done, blockBytes - open);
                bytes_.insert(bytes_.end(), data + done, data + done + part);
                done += part;
                if (open + part == blockBytes) {
                    // Complete: it replaces the block before it when both start at one slot.
                    if (completeBlocks_ > 0 &&
                        slotOf(completeBlocks_ - 1) == slotOf(completeBlocks_)) {
                        // With 4-byte blocks and completeBlocks_ at 2, bytes 8 to 11 move onto 4
                        // to 7 and the size returns to 8.
                        unsigned char* last = bytes_.data() + (completeBlocks_ - 1) * blockBytes;
                        std::memmove(last, last + blockBytes, blockBytes);
                        bytes_.resize(completeBlocks_ * blockBytes);
                    } else {
                        ++completeBlocks_;
                    }
                }
            }
        }
        remaining_ -= static_cast<std::uint32_t>(take);
        data += take;
        n -= take;
    }
    return data;
}

void TavikBlockDecoder::flushChannel(TavikSink& sink) {
    // The open block's bytes are lost.
    bytes_.resize(completeBlocks_ * config_.blockBytes);
    const int c = sink.mapChannel(static_cast<int>(channel_));
    if (c >= 0 && c < sink.channelCount()) {
        sink.flushChannel(c, *this);
    }
    dropBlocks();
}

// Position by position (word offsets of a block), slotCount samples each, every slot taken from
// the last block whose start slot is at or below it; without blocks, the channel's last raw
// sample.
void TavikBlockDecoder::expandInto(TavikChannelTarget& channel) {
    const std::size_t blockBytes = config_.blockBytes;
    for (std::size_t o = 0; o < blockBytes; o += 2) {
        if (config_.slotCount == 0) {
            continue;
        }
        if (channel.queueOverflow()) {
            channel.setQueueOverflow();
            continue;
        }
        std::size_t j = 0;
        for (std::uint32_t s = 0; s < config_.slotCount; ++s) {
            if (channel.queuedSamples() > config_.queueLimit) {
                channel.setQueueOverflow();
                break;
            }
            // j only moves forward and stops at the first block starting later than s. Blocks
            // starting at slots 0 and 2 with slotCount 3 give block 0, 0, 1 at each position;
            // slots ahead of the first block's start also use block 0.
            while (j + 1 < completeBlocks_ && slotOf(j + 1) <= s) {
                ++j;
            }
            std::int16_t sample = 0;
            if (completeBlocks_ == 0) {
                sample = static_cast<std::int16_t>(channel.lastRawSample() & 0x0FFF);
            } else {
                const unsigned char* p = bytes_.data() + j * blockBytes + o;
                // The mask removes the high nibble, which at offset 2 is the start slot: bytes 52
                // 34 give 0x234.
                sample = static_cast<std::int16_t>(((p[0] << 8) | p[1]) & 0x0FFF);
            }
            channel.pushSample(sample);
            if (channel.queueOverflow()) {
                break;
            }
        }
    }
}

} // namespace OrvanecAPI
