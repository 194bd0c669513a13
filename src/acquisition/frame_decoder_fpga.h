// FpgaFrameDecoder: cuts an FPGA acquisition stream (and the STM32 back end's headerless
// streams) into frames and hands every sample word, frame end and event to a FrameSink.
//
// Stream: frame after frame, 16-bit little-endian words. A frame is an optional header (word 0
// stimulus status, word 1 end mark on the models that have one, further words unread) and a
// payload of samplesPerFrame x channelCount words, position-interleaved: payload word i belongs
// to stream position i mod channelCount, positions continuing across frames and calls.
//
// The stream arrives in stretches cut at any even byte offset (ring wrap, transfer blocks).
// All decoding state lives in the decoder, and what reaches the sink does not depend on where
// the stream was cut, except for FrameSink::finish, which ends every call.
#pragma once

#include "velmoraamp.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace OrvanecAPI {

// One model's frame layout.
struct FrameLayout {
    int model;
    bool hasHeader;
    int headerBytes;
    int statusShift;     // status = header word 0 >> statusShift
    bool hasEndMark;     // header word 1 non-zero ends the stream
    bool continuousLead; // a headerless continuous stream starts with 10 bytes to drop
};

// The layouts of every model that streams frames, one row each (the Tavik row is the STM32
// back end's headerless stream; its hardware version 1 sends Tavik blocks instead).
inline constexpr FrameLayout frameLayouts[] = {
    {VELMORA_HW_MODEL_ORVANE, false, 2, 0, false, false},
    {VELMORA_HW_MODEL_ORVANE_PLUS, false, 2, 0, false, false},
    {VELMORA_HW_MODEL_SKIV, true, 6, 7, true, false},
    {VELMORA_HW_MODEL_DELVAR, true, 6, 0, true, false},
    {VELMORA_HW_MODEL_NIMBRA, false, 2, 0, false, false},
    {VELMORA_HW_MODEL_CASTRA, true, 6, 7, false, true},
    {VELMORA_HW_MODEL_TAVIK, false, 0, 0, false, false},
    {VELMORA_HW_MODEL_KELVO, true, 6, 7, false, true},
    {VELMORA_HW_MODEL_LORIMEL, true, 6, 0, false, true},
};

// The row of a model, or nullptr for a model without frames.
const FrameLayout* frameLayoutFor(int model);

// Where the decoded stream goes: on the parse thread, the channel decoupler and the event
// posting; in tests, a recorder.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // The channel of a stream position; words of positions outside [0, channelCount) are
    // dropped. Asked once per position and stream (the mapping changes only with a user
    // configuration, which no acquisition outlives).
    virtual int mapChannel(int position) = 0;
    // The back end's own record of the stimuli it started before the first frame, which
    // replaces the first header's status.
    virtual bool hasSoftwareStimulusStatus() { return false; }
    virtual std::uint32_t takeSoftwareStimulusStatus() { return 0; }
    // One sample word of a channel.
    virtual void push(int channel, std::int16_t word) = 0;
    // A frame ended (or, at the first frame, the stream begins); status: the stimuli that
    // start with the next frame's first sample.
    virtual void endFrame(std::uint16_t status) = 0;
    // The call ends: words still buffered go to their channels.
    virtual void finish() = 0;
    // A frame ended; stimulusStarted: its successor's status is non-zero.
    virtual void acquireEvents(bool stimulusStarted) = 0;
    // Stimuli of status start at sample totalSamples (nothing to do for status 0).
    virtual void stimulusEvents(std::uint16_t status, std::uint64_t totalSamples) = 0;
    // The end mark: the stream ends here.
    virtual void streamEnded() = 0;
};

struct FrameStreamConfig {
    int model = 0;
    int channelCount = 0;
    bool hasHeader = false;
    int headerBytes = 0;
    std::uint32_t samplesPerFrame = 128;
    bool allStimuliFirst = false;
    bool continuous = false;
};

class FpgaFrameDecoder {
public:
    // Starts a stream. Refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (the decoder then
    // decodes nothing): a channel count or samples per frame below 1, or a header shorter
    // than its status word or of an odd length.
    VELMORA_ERRNUM prepare(const FrameStreamConfig& config);

    // Decodes one stretch (an odd last byte is left) and returns the position where it
    // stopped: the end of the stretch, or the end mark. After the end mark, or without a
    // prepared stream, nothing is decoded.
    const unsigned char* decode(const unsigned char* data, std::size_t length, FrameSink& sink);

    bool streamEnded() const { return ended_; }
    std::uint64_t totalSamples() const { return totalSamples_; }

private:
    static constexpr int kUnmapped = -2;
    static constexpr int kDropped = -1;
    static constexpr int kMaxMappedPositions = 1 << 16;

    // The channel of a stream position (kDropped: none), from the table once it is known.
    int channelOf(int position, FrameSink& sink);

    bool prepared_ = false;
    bool ended_ = false;
    FrameStreamConfig config_{};
    int statusShift_ = 0;
    bool hasEndMark_ = false;
    std::uint64_t totalSamples_ = 0;
    bool firstFrame_ = true;
    bool allStimuliFirst_ = false;
    std::uint32_t leadRemaining_ = 0;
    std::uint32_t headerRemaining_ = 0;
    std::uint64_t payloadRemaining_ = 0;
    std::uint64_t wordsPerFrame_ = 0;
    int streamPosition_ = 0;
    std::vector<int> channelOf_;
    // The current frame's status waits here until its end-mark test has passed.
    bool eventsPending_ = false;
    std::uint16_t frameStatus_ = 0;
};

} // namespace OrvanecAPI
