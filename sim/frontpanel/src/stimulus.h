// Stimulus images as the FPGA designs receive them, decoded into what a stimulus slot plays, and
// the player that walks a stored stimulus in time. Pure functions over byte spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fpsim {

enum class SegmentKind {
    Step = 1,
    RampUp = 2,
    RampDown = 3
};

struct Segment {
    SegmentKind kind = SegmentKind::Step;
    int code = 0;      // 12-bit level code, first step of a ramp
    int64_t ticks = 0; // of the level, or of each ramp step
    int rampSteps = 0;
    int rampStepCode = 0;   // 4 bits
    int deltaCode = 0;      // signed, per delta iteration (steps)
    int64_t deltaTicks = 0; // signed, per delta iteration (steps)
    int digitalOut = 0;
    int slewByte = 0;
};

struct StimulusHeader {
    int deltaField = 0;   // as sent
    int segmentCount = 0; // low 8 bits as sent (0 stands for 256)
    int slot = 0;
    int repeatField = 0; // as sent (7 bits)
};
StimulusHeader decodeHeader(const uint8_t packet[4]);

constexpr std::size_t kImageBytes = 1024;
constexpr int kTableEntries = 64;

// Decodes the 64 table entries of a segment image and an extension image into segments.
// Fails (with a reason) when an image is not well formed: the wrong length, a table copy that
// differs from the table, a non-zero tail, or an entry with an undefined kind.
struct DecodeResult {
    std::vector<Segment> segments; // all 64 entries
    std::string error;             // empty on success
};
DecodeResult decodeImages(const uint8_t* segmentImage, std::size_t segmentLength,
                          const uint8_t* extensionImage, std::size_t extensionLength);
// Checks one image alone (length, copy, tail) and returns the reason it is refused, or empty.
std::string checkImage(const uint8_t* image, std::size_t length);

// Checks what the decoder does not read of a pair of well-formed images against the header's
// segment count (1 to 64): the delta words of an entry that is not a step, and every entry, delta
// word and extension word past the count, must be zero. Returns the reason, or empty.
std::string checkUnusedFields(const uint8_t* segmentImage, const uint8_t* extensionImage,
                              int segmentCount);

// Orvane staircase: entries of {code & 0xFFF, ticks}.
std::vector<Segment> decodeStaircase(const uint8_t* data, std::size_t length);

// A stored stimulus: what a slot plays when started.
struct StoredStimulus {
    bool loaded = false;
    std::vector<Segment> segments; // the played ones (header count, at most 64)
    int deltaCount = 1;
    int repeatCount = 1;
};

// Walks a stimulus in time. Time is measured in ticks since the start; queries must not go back.
class StimulusPlayer {
public:
    StimulusPlayer() = default;
    // rampUpRaisesCode: false on the inverting DACs, where a rising ramp lowers the code.
    StimulusPlayer(const StoredStimulus* stimulus, bool rampUpRaisesCode);
    // The code played at tick time t (fractional), or nullopt once the stimulus has ended.
    std::optional<int> codeAt(double t);
    bool ended() const { return ended_; }

private:
    bool nextRun();
    bool loadRun();

    const StoredStimulus* stim_ = nullptr;
    bool up_ = true;
    bool ended_ = true;
    int repeat_ = 0;
    int delta_ = 0;
    std::size_t segment_ = 0;
    int rampStep_ = 0;
    int64_t runStart_ = 0;
    int64_t runEnd_ = 0;
    int runCode_ = 0;
};

} // namespace fpsim
