/*
 * Unpacks stimulus images into segments and plays a stored stimulus as a code per tick time. An
 * image holds a table in bytes 0 to 255, delta words up to 511, a copy of the table up to 767 and
 * zeros after that; decodeImages joins the entries of a segment image and an extension image. The
 * player walks runs of constant code: codeAt calls nextRun to step the counters, and loadRun turns
 * them into a code and an end time.
 */
#include "stimulus.h"

#include <cstring>

namespace fpsim {

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int signExtend12(uint32_t v) {
    // Masking first lets a caller pass a whole word: 0x7FF stays 2047, 0x800 gives -2048 and 0xFFF
    // gives -1.
    v &= 0xFFF;
    return (v & 0x800) ? static_cast<int>(v) - 0x1000 : static_cast<int>(v);
}

} // namespace

StimulusHeader decodeHeader(const uint8_t p[4]) {
    StimulusHeader h;
    h.deltaField = p[0];
    h.segmentCount = p[1];
    h.slot = p[2] & 0x0F;
    // The low four bits come from the top of p[2], the upper three from p[3]: 0x52 and 0x01 give
    // slot 2 and repeat field 5 + 16 = 21.
    h.repeatField = ((p[2] >> 4) & 0x0F) | ((p[3] & 0x07) << 4);
    return h;
}

std::string checkImage(const uint8_t* image, std::size_t length) {
    if (length != kImageBytes)
        return "stimulus image of " + std::to_string(length) + " bytes, not 1024";
    if (std::memcmp(image, image + 512, 256) != 0)
        return "stimulus image table copy differs from the table";
    for (std::size_t i = 768; i < kImageBytes; ++i) {
        if (image[i] != 0)
            return "stimulus image tail is not zero";
    }
    return {};
}

DecodeResult decodeImages(const uint8_t* seg, std::size_t segLength, const uint8_t* ext,
                          std::size_t extLength) {
    DecodeResult result;
    result.error = checkImage(seg, segLength);
    if (result.error.empty())
        result.error = checkImage(ext, extLength);
    if (!result.error.empty())
        return result;
    result.segments.resize(kTableEntries);
    for (int i = 0; i < kTableEntries; ++i) {
        const uint32_t entry = le32(seg + 4 * i);
        const uint8_t* e = ext + 4 * i;
        Segment& s = result.segments[static_cast<std::size_t>(i)];
        s.code = static_cast<int>(entry & 0xFFF);
        s.digitalOut = e[0];
        s.slewByte = e[1];
        const uint32_t kindBits = (entry >> 12) & 0x3;
        if (kindBits == 3 || kindBits == 2) {
            s.kind = kindBits == 3 ? SegmentKind::RampUp : SegmentKind::RampDown;
            // The count has 14 bits in three pieces: 0x10 in entry bits 14 to 21, e[2] = 0x23 and
            // e[3] = 0x05 give 16 + 512 + 4096 = 4624 steps. The top six bits of e[3] extend the
            // ticks, here by 1024.
            s.rampSteps = static_cast<int>((entry >> 14) & 0xFF) | (((e[2] >> 4) & 0x0F) << 8) |
                          ((e[3] & 0x03) << 12);
            s.rampStepCode = e[2] & 0x0F;
            s.ticks = static_cast<int64_t>(((entry >> 22) & 0x3FF) |
                                           (static_cast<uint32_t>(e[3] >> 2) << 10));
        } else if (kindBits == 0 && ((entry >> 14) & 0x3) == 0) {
            s.kind = SegmentKind::Step;
            s.ticks = static_cast<int64_t>((entry >> 16) | (static_cast<uint32_t>(e[2]) << 16) |
                                           (static_cast<uint32_t>(e[3]) << 24));
            const uint32_t dw = le32(seg + 256 + 4 * i);
            const uint8_t* de = ext + 256 + 4 * i;
            s.deltaCode = signExtend12(dw);
            const uint32_t dt = (dw >> 16) | (static_cast<uint32_t>(de[2]) << 16) |
                                (static_cast<uint32_t>(de[3]) << 24);
            // The cast to 32 signed bits makes 0xFFFFFFFF mean one tick less per iteration.
            s.deltaTicks = static_cast<int32_t>(dt);
        } else {
            // Reached by kind 1, or by kind 0 with bit 14 or 15 set; one such entry voids all 64.
            result.error = "stimulus table entry " + std::to_string(i) + " has an undefined kind";
            result.segments.clear();
            return result;
        }
    }
    return result;
}

std::string checkUnusedFields(const uint8_t* seg, const uint8_t* ext, int segmentCount) {
    const auto zero = [](const uint8_t* p) { return le32(p) == 0; };
    for (int i = 0; i < kTableEntries; ++i) {
        const auto at = static_cast<std::size_t>(4 * i);
        const std::string entry = "stimulus table entry " + std::to_string(i);
        if (i >= segmentCount) {
            if (!zero(seg + at) || !zero(ext + at))
                return entry + " lies past the segment count but is not empty";
            if (!zero(seg + 256 + at) || !zero(ext + 256 + at))
                return entry + " lies past the segment count but has delta words";
            continue;
        }
        // Tests bits 12 to 15 together, the same condition under which decodeImages reads the
        // delta words.
        const bool step = ((le32(seg + at) >> 12) & 0xF) == 0;
        if (!step && (!zero(seg + 256 + at) || !zero(ext + 256 + at)))
            return entry + " is a ramp but has delta words";
    }
    return {};
}

std::vector<Segment> decodeStaircase(const uint8_t* data, std::size_t length) {
    std::vector<Segment> out;
    // One to three bytes left over at the end are ignored. The hex bytes 34 12 0A 00 give code
    // 0x234 for 10 ticks.
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        Segment s;
        s.code = (data[i] | (data[i + 1] << 8)) & 0xFFF;
        s.ticks = data[i + 2] | (data[i + 3] << 8);
        out.push_back(s);
    }
    return out;
}

// Keeps the pointer, not a copy, so the stimulus must outlive the player and stay unchanged while
// it plays.
StimulusPlayer::StimulusPlayer(const StoredStimulus* stimulus, bool rampUpRaisesCode)
    : stim_(stimulus), up_(rampUpRaisesCode), ended_(false) {
    if (stim_ == nullptr || !stim_->loaded || stim_->segments.empty() || stim_->repeatCount < 1 ||
        stim_->deltaCount < 1) {
        ended_ = true;
        return;
    }
    runStart_ = 0;
    runEnd_ = 0;
    if (!loadRun())
        ended_ = !nextRun();
}

// Sets the run at the current cursor; false when it lasts no time.
bool StimulusPlayer::loadRun() {
    const Segment& s = stim_->segments[segment_];
    int64_t ticks = 0;
    if (s.kind == SegmentKind::Step) {
        // A negative delta can use a step up: 100 ticks with -30 per iteration last 100, 70, 40
        // and 10, then the step is skipped.
        ticks = s.ticks + static_cast<int64_t>(delta_) * s.deltaTicks;
        runCode_ = s.code + delta_ * s.deltaCode;
    } else {
        ticks = s.rampSteps > 0 ? s.ticks : 0;
        // With up_ false both ramp kinds swap direction. From code 2000, step code 4 and rampStep_
        // 3 give 2012 when raising and 1988 otherwise.
        const bool raise = (s.kind == SegmentKind::RampUp) == up_;
        runCode_ = s.code + (raise ? 1 : -1) * rampStep_ * s.rampStepCode;
    }
    if (ticks <= 0)
        return false;
    runStart_ = runEnd_;
    runEnd_ = runStart_ + ticks;
    return true;
}

// Moves the cursor to the next run that lasts; false at the end of the stimulus.
bool StimulusPlayer::nextRun() {
    for (;;) {
        const Segment& s = stim_->segments[segment_];
        // The cursor counts like an odometer: ramp step fastest, then segment, delta iteration and
        // repeat. Two step segments, three iterations and two repeats make up to 12 runs.
        if (s.kind != SegmentKind::Step && rampStep_ + 1 < s.rampSteps) {
            ++rampStep_;
        } else {
            rampStep_ = 0;
            if (++segment_ >= stim_->segments.size()) {
                segment_ = 0;
                if (++delta_ >= stim_->deltaCount) {
                    delta_ = 0;
                    if (++repeat_ >= stim_->repeatCount)
                        return false;
                }
            }
        }
        if (loadRun())
            return true;
    }
}

std::optional<int> StimulusPlayer::codeAt(double t) {
    if (ended_)
        return std::nullopt;
    // Loops because one query may pass several runs. A run excludes its end; the small margin
    // hands a t that rounding left just below the end to the next run.
    while (t >= static_cast<double>(runEnd_) - 1e-9) {
        if (!nextRun()) {
            ended_ = true;
            return std::nullopt;
        }
    }
    return runCode_;
}

} // namespace fpsim
