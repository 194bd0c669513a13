/*
 * Turns stretches of acquisition bytes into samples, frame ends and stimulus events on a sink. A
 * successful prepare must come first: it looks up the model's layout row and resets the counters
 * that decode then carries from call to call. Each pass of decode's loop consumes header or
 * lead-in bytes, then as much payload as the stretch holds, so a cut can fall at any word. A frame
 * is closed only when bytes of its successor arrive.
 */
#include "acquisition/frame_decoder_fpga.h"

#include <algorithm>

namespace OrvanecAPI {

namespace {

std::uint16_t wordAt(const unsigned char* p) {
    // Built from single bytes, so neither the alignment of p nor the host's byte order matters:
    // 0x34, 0x12 gives 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

const FrameLayout* frameLayoutFor(int model) {
    for (const FrameLayout& row : frameLayouts) {
        if (row.model == model) {
            return &row;
        }
    }
    return nullptr;
}

VELMORA_ERRNUM FpgaFrameDecoder::prepare(const FrameStreamConfig& config) {
    // Cleared before the checks, so a refused configuration leaves decode inert even if an earlier
    // stream was prepared.
    prepared_ = false;
    if (config.channelCount < 1 || config.samplesPerFrame < 1 ||
        (config.hasHeader && (config.headerBytes < 2 || config.headerBytes % 2 != 0))) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    // A model without a row is still accepted: its status is unshifted, and it has no end mark and
    // no lead-in.
    const FrameLayout* layout = frameLayoutFor(config.model);
    config_ = config;
    statusShift_ = layout != nullptr ? layout->statusShift : 0;
    // The mark is header word 1, so a header under 4 bytes has no room for it.
    hasEndMark_ = layout != nullptr && layout->hasEndMark && config.headerBytes >= 4;
    ended_ = false;
    totalSamples_ = 0;
    firstFrame_ = true;
    allStimuliFirst_ = config.allStimuliFirst;
    leadRemaining_ =
        (!config.hasHeader && config.continuous && layout != nullptr && layout->continuousLead) ? 10
                                                                                                : 0;
    headerRemaining_ = 0;
    payloadRemaining_ = 0;
    // Widened before multiplying, since the product can exceed 32 bits. 128 samples of 32 channels
    // make 4096 words.
    wordsPerFrame_ =
        std::uint64_t{config.samplesPerFrame} * static_cast<std::uint64_t>(config.channelCount);
    streamPosition_ = 0;
    eventsPending_ = false;
    frameStatus_ = 0;
    // Positions are mapped once per stream, on first use; an absurd channel count is mapped
    // word by word instead of being given a table.
    channelOf_.assign(config.channelCount <= kMaxMappedPositions
                          ? static_cast<std::size_t>(config.channelCount)
                          : 0,
                      kUnmapped);
    prepared_ = true;
    return VELMORA_ERR_OK;
}

int FpgaFrameDecoder::channelOf(int position, FrameSink& sink) {
    const auto at = static_cast<std::size_t>(position);
    // A position found to be dropped is cached too (kDropped differs from kUnmapped), so the sink
    // isn't asked about it again.
    if (at < channelOf_.size() && channelOf_[at] != kUnmapped) {
        return channelOf_[at];
    }
    int c = sink.mapChannel(position);
    if (c < 0 || c >= config_.channelCount) {
        c = kDropped;
    }
    if (at < channelOf_.size()) {
        channelOf_[at] = c;
    }
    return c;
}

const unsigned char* FpgaFrameDecoder::decode(const unsigned char* data, std::size_t length,
                                              FrameSink& sink) {
    if (!prepared_ || ended_) {
        return data;
    }
    // A length of 7 is decoded as 6; the returned pointer then stands on the odd byte.
    std::size_t n = length & ~std::size_t{1};
    const auto header = static_cast<std::uint32_t>(config_.headerBytes);
    const int channels = config_.channelCount;
    while (n > 0) {
        if (config_.hasHeader) {
            if (payloadRemaining_ == 0) {
                if (headerRemaining_ == 0) {
                    // A frame begins: word 0 is its status; the frame before it ends here.
                    auto status = static_cast<std::uint16_t>(wordAt(data) >> statusShift_);
                    data += 2;
                    n -= 2;
                    // The first status closes no frame, so nothing is added to the total; its
                    // endFrame waits until the end-mark test below has passed.
                    if (firstFrame_) {
                        if (sink.hasSoftwareStimulusStatus()) {
                            status = static_cast<std::uint16_t>(sink.takeSoftwareStimulusStatus());
                        }
                    } else {
                        // Added before the events go out: with 128 samples per frame, stimuli in
                        // the second header start at sample 128.
                        totalSamples_ += config_.samplesPerFrame;
                        sink.endFrame(status);
                        sink.acquireEvents(status != 0);
                    }
                    headerRemaining_ = header - 2;
                    frameStatus_ = status;
                    eventsPending_ = true;
                }
                // This remainder means that only word 0 has been consumed. A 6-byte header has 4
                // left here; once the skip below moves on, the test can't run twice.
                if (hasEndMark_ && headerRemaining_ == header - 2) {
                    // Word 1 is next: when the stretch ends before it, its test (and the
                    // frame's stimulus events, which wait for the test) go to the next call.
                    if (n == 0) {
                        break;
                    }
                    if (wordAt(data) != 0) {
                        ended_ = true;
                        eventsPending_ = false;
                        sink.streamEnded();
                        return data;
                    }
                }
                const auto skip =
                    static_cast<std::uint32_t>(std::min<std::size_t>(headerRemaining_, n));
                data += skip;
                n -= skip;
                headerRemaining_ -= skip;
                if (headerRemaining_ == 0) {
                    payloadRemaining_ = wordsPerFrame_;
                }
                // Sent once per header, even if the rest of the header is still to come.
                if (eventsPending_) {
                    eventsPending_ = false;
                    sink.stimulusEvents(frameStatus_, totalSamples_);
                    if (firstFrame_) {
                        sink.endFrame(frameStatus_);
                        firstFrame_ = false;
                    }
                }
            }
        } else {
            if (leadRemaining_ > 0) {
                // The 10-byte lead-in of a continuous stream, dropped even when it is cut.
                const auto skip =
                    static_cast<std::uint32_t>(std::min<std::size_t>(leadRemaining_, n));
                data += skip;
                n -= skip;
                leadRemaining_ -= skip;
                if (n == 0) {
                    break;
                }
            }
            std::uint16_t status = 0;
            // Taken only after the lead-in is gone, so a stretch ending inside it keeps the flag
            // for the next call.
            if (firstFrame_ && allStimuliFirst_) {
                allStimuliFirst_ = false;
                status = 0xFFFF;
            }
            // Also true at the stream's start, where there is no earlier frame to close.
            if (payloadRemaining_ == 0) {
                if (!firstFrame_) {
                    totalSamples_ += config_.samplesPerFrame;
                    sink.endFrame(0);
                    sink.acquireEvents(false);
                }
                payloadRemaining_ = wordsPerFrame_;
            }
            if (status != 0) {
                sink.stimulusEvents(status, totalSamples_);
            }
            if (firstFrame_) {
                sink.endFrame(status);
                firstFrame_ = false;
            }
        }
        // Payload words, sorted by stream position.
        const std::size_t k = static_cast<std::size_t>(
            std::min<std::uint64_t>(payloadRemaining_ * 2, static_cast<std::uint64_t>(n)));
        // k is even, being the smaller of two even byte counts, so whole words are read.
        for (std::size_t i = 0; i < k; i += 2) {
            const int c = channelOf(streamPosition_, sink);
            if (c >= 0) {
                sink.push(c, static_cast<std::int16_t>(wordAt(data + i)));
            }
            // Advances for dropped words too; otherwise later samples would land on the wrong
            // channels.
            if (++streamPosition_ == channels) {
                streamPosition_ = 0;
            }
        }
        payloadRemaining_ -= k / 2;
        data += k;
        n -= k;
    }
    sink.finish();
    return data;
}

} // namespace OrvanecAPI
