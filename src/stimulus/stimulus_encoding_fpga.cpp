/*
 * Turns a stimulus into the byte layouts of the FPGA models: a staircase list, or segment and
 * extension tables and the larger images built from them. Each encoder checks the whole stimulus
 * before it touches the output vector, so a refusal by exception leaves the vector as it was. The
 * packing helpers only mask and shift, and rely on those checks to have ruled out values that
 * would lose bits. A segment is spread over two entries at the same index, one in the segment
 * table and one in the extension table, so changing a field split means changing both entry
 * builders and the limits in the check together.
 */
#include "stimulus/stimulus_encoding_fpga.h"

#include "device/hardware.h"
#include "device/model_traits.h"
#include "stimulus/stimulus.h"
#include "stimulus/stimulus_units.h"
#include "vmu/vmu.h"

#include <array>
#include <stdexcept>

namespace OrvanecAPI {

namespace {

namespace su = stimulus_units;

// Location lines of the staircase's refusals.
constexpr unsigned kLineStaircaseDeltaCount = 1190;
constexpr unsigned kLineStaircaseRepeatCount = 1193;
constexpr unsigned kLineStaircaseRamp = 1198;
constexpr unsigned kLineStaircaseCode = 1201;
constexpr unsigned kLineStaircaseTicks = 1204;
constexpr unsigned kLineStaircaseOutputs = 1207;
// Location lines of the images' refusals.
constexpr unsigned kLineImageSegmentCount = 1230;
constexpr unsigned kLineImageDigitalOut = 1234;
constexpr unsigned kLineImageSlew = 1237;
constexpr unsigned kLineImageCode = 1241;
constexpr unsigned kLineImageRampTicks = 1245;
constexpr unsigned kLineImageRampSteps = 1248;
constexpr unsigned kLineImageRampStepCode = 1251;
constexpr unsigned kLineImageStepTicks = 1255;
constexpr unsigned kLineImageDelta = 1259;

// Largest value of the 12-bit code field, which the segment entry stores in bits 0 to 11.
constexpr int kCodeMax = 0xFFF;

// Every kind other than the two ramps takes the step layout in the entry builders, whereas the
// delta words are filled for kStimulusStep alone and stay zero for the rest.
bool is_ramp(const StimulusSegment& s) {
    return s.kind() == kStimulusRampUp || s.kind() == kStimulusRampDown;
}

// A stimulus without a device counts as not swapped. The answer sets both the slew limit in
// check_images and the byte order in the extension table, so the two must keep using the same
// test.
bool swaps_slew(const Vcmd& v) {
    return v.hardware() != nullptr && modelTraits(v.hardware()->identity.model).slewByteSwapped;
}

// The slew byte of a slew that fits it (checked before encoding).
std::uint8_t slew_byte(int slew, bool swap_low_bits) {
    int s = slew;
    // Exchanges bits 0 and 1 and drops all higher bits, which is why a swapped slew may not exceed
    // 3.
    if (swap_low_bits) {
        s = ((slew & 1) << 1) | ((slew & 2) >> 1);
    }
    // Bit 0 marks a nonzero slew and the value sits above it: slew 1 gives 3, or 5 when swapped,
    // and slew 0 gives 0.
    return static_cast<std::uint8_t>((s > 0 ? 1 : 0) | (s << 1));
}

// Writes the low byte first by shifting, so the layout does not depend on the host's byte order.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The cast to unsigned gives negative values their two's complement bits, so a 12-bit field of -1
// becomes 0xFFF. The count must stay below 32 for the mask shift to be defined.
std::uint32_t bits(int value, int first, int count) {
    return (static_cast<std::uint32_t>(value) >> first) & ((1u << count) - 1u);
}

using Entry = std::array<std::uint8_t, 4>;

Entry segment_entry(const StimulusSegment& s) {
    std::uint32_t word = bits(s.value_code(), 0, 12);
    if (is_ramp(s)) {
        // Bits 12 and 13 tell the kinds apart: 3 for a rising ramp, 2 for a falling one, and 0 for
        // a step, whose bits 12 to 15 stay clear.
        word |= (s.kind() == kStimulusRampUp ? 3u : 2u) << 12;
        // Only the low parts of the step count and ticks fit here; extension_entry carries the
        // rest. With 300 steps of 1500 ticks this word holds 44 and 476, and the extension entry
        // holds 1 and 1, since 300 = 256 + 44 and 1500 = 1024 + 476.
        word |= bits(s.ramp_steps(), 0, 8) << 14;
        word |= bits(s.ticks(), 0, 10) << 22;
    } else {
        word |= bits(s.ticks(), 0, 16) << 16;
    }
    Entry e{};
    put_u32(e.data(), word);
    return e;
}

Entry extension_entry(const StimulusSegment& s, bool swap_slew) {
    Entry e{};
    e[0] = static_cast<std::uint8_t>(bits(s.digital_out(), 0, 8));
    e[1] = slew_byte(s.slew(), swap_slew);
    if (is_ramp(s)) {
        e[2] = static_cast<std::uint8_t>(bits(s.ramp_steps(), 8, 4) << 4 |
                                         bits(s.ramp_step_code(), 0, 4));
        e[3] = static_cast<std::uint8_t>(bits(s.ticks(), 10, 6) << 2 | bits(s.ramp_steps(), 12, 2));
    } else {
        // Upper half of a step's 32-bit ticks; the lower 16 bits are in the segment entry.
        e[2] = static_cast<std::uint8_t>(bits(s.ticks(), 16, 8));
        e[3] = static_cast<std::uint8_t>(bits(s.ticks(), 24, 8));
    }
    return e;
}

Entry segment_delta_word(const StimulusSegment& s) {
    Entry e{};
    if (s.kind() == kStimulusStep) {
        // Deltas may be negative and are stored in two's complement: a code delta of -1 with a
        // tick delta of 5 gives 0x00050FFF. The upper half of the tick delta goes into
        // extension_delta_word.
        put_u32(e.data(), bits(s.delta_code(), 0, 12) | bits(s.delta_ticks(), 0, 16) << 16);
    }
    return e;
}

Entry extension_delta_word(const StimulusSegment& s) {
    Entry e{};
    if (s.kind() == kStimulusStep) {
        e[0] = static_cast<std::uint8_t>(bits(s.digital_out(), 0, 8));
        e[1] = slew_byte(s.slew(), false);
        e[2] = static_cast<std::uint8_t>(bits(s.delta_ticks(), 16, 8));
        e[3] = static_cast<std::uint8_t>(bits(s.delta_ticks(), 24, 8));
    }
    return e;
}

// Both ends are inclusive, and the 64-bit parameters let callers pass sums that would overflow an
// int.
bool fits(std::int64_t value, std::int64_t low, std::int64_t high) {
    return value >= low && value <= high;
}

// Everything the images cannot carry, in segment order.
void check_images(const Vcmd& v, const char* function) {
    // Must come first among the guarantees append_area needs, because that function writes a fixed
    // number of entries and would drop any segment beyond it.
    if (v.segment_count() > kStimulusImageSegments) {
        vmu::raise(su::kUnit, kLineImageSegmentCount, function,
                   VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    }
    // Without the swap, seven bits remain above the marker bit of the slew byte, hence 127.
    const int slew_max = swaps_slew(v) ? 3 : 127;
    for (int i = 0; i < v.segment_count(); ++i) {
        const StimulusSegment& s = *v.segment(i);
        if (!fits(s.digital_out(), 0, 0xFF)) {
            vmu::raise(su::kUnit, kLineImageDigitalOut, function,
                       VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
        if (!fits(s.slew(), 0, slew_max)) {
            vmu::raise(su::kUnit, kLineImageSlew, function, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
        if (!fits(s.value_code(), 0, kCodeMax)) {
            vmu::raise(su::kUnit, kLineImageCode, function, VELMORA_ERR_STIMULUS_INVALID_VALUE);
        }
        if (is_ramp(s)) {
            // The ramp limits follow from the split fields: ticks have 10 + 6 bits, the step count
            // 8 + 4 + 2 bits and the step code 4 bits.
            if (!fits(s.ticks(), 0, 0xFFFF)) {
                vmu::raise(su::kUnit, kLineImageRampTicks, function,
                           VELMORA_ERR_STIMULUS_INVALID_DURATION);
            }
            if (!fits(s.ramp_steps(), 0, 0x3FFF)) {
                vmu::raise(su::kUnit, kLineImageRampSteps, function,
                           VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT);
            }
            if (!fits(s.ramp_step_code(), 0, 0xF)) {
                vmu::raise(su::kUnit, kLineImageRampStepCode, function,
                           VELMORA_ERR_STIMULUS_INVALID_VALUE);
            }
            continue;
        }
        if (s.ticks() < 0) {
            vmu::raise(su::kUnit, kLineImageStepTicks, function,
                       VELMORA_ERR_STIMULUS_INVALID_DURATION);
        }
        if (s.kind() == kStimulusStep && v.delta_count > 1) {
            // The value changes linearly, so if the first and last iterations are in range, those
            // between are too. Code 4000 with delta 50 passes for two iterations (4050) but is
            // refused for three (4100 exceeds 4095).
            const std::int64_t last =
                std::int64_t{s.value_code()} + std::int64_t{v.delta_count - 1} * s.delta_code();
            if (!fits(s.delta_code(), -2048, 2047) || !fits(last, 0, kCodeMax)) {
                vmu::raise(su::kUnit, kLineImageDelta, function,
                           VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA);
            }
        }
    }
}

template <class Make>
void append_area(const Vcmd& v, std::vector<std::uint8_t>& out, Make make) {
    for (int i = 0; i < kStimulusImageSegments; ++i) {
        // Unused slots become four zero bytes, so an area has the same length whatever the segment
        // count.
        const Entry e = i < v.segment_count() ? make(*v.segment(i)) : Entry{};
        out.insert(out.end(), e.begin(), e.end());
    }
}

void append_segment_table(const Vcmd& v, std::vector<std::uint8_t>& out) {
    append_area(v, out, segment_entry);
}

void append_extension_table(const Vcmd& v, std::vector<std::uint8_t>& out) {
    const bool swap = swaps_slew(v);
    append_area(v, out, [swap](const StimulusSegment& s) { return extension_entry(s, swap); });
}

} // namespace

int write_staircase_entry(std::span<std::uint8_t> buffer, int word_index, int code, int ticks) {
    // The index counts 16-bit words and an entry takes two of them: index 2 needs a buffer of at
    // least 8 bytes and fills bytes 4 to 7. Halving the size, not doubling the index, keeps the
    // test free of overflow.
    if (word_index < 0 || buffer.size() / 2 < static_cast<std::size_t>(word_index) + 2) {
        throw std::out_of_range("write_staircase_entry: entry outside the buffer");
    }
    std::uint8_t* p = buffer.data() + 2 * static_cast<std::size_t>(word_index);
    p[0] = static_cast<std::uint8_t>(code);
    p[1] = static_cast<std::uint8_t>(code >> 8);
    p[2] = static_cast<std::uint8_t>(ticks);
    p[3] = static_cast<std::uint8_t>(ticks >> 8);
    return word_index + 2;
}

void Vcmd::encode_staircase(std::vector<std::uint8_t>& out) const {
    constexpr const char* kFunction = "encode_staircase";
    if (delta_count != 1) {
        vmu::raise(su::kUnit, kLineStaircaseDeltaCount, kFunction,
                   VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT);
    }
    if (repeat_count != 1) {
        vmu::raise(su::kUnit, kLineStaircaseRepeatCount, kFunction,
                   VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT);
    }
    std::size_t entries = 0;
    for (const StimulusSegment& s : segments_) {
        if (is_ramp(s)) {
            vmu::raise(su::kUnit, kLineStaircaseRamp, kFunction,
                       VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT);
        }
        if (!fits(s.value_code(), 0, kCodeMax)) {
            vmu::raise(su::kUnit, kLineStaircaseCode, kFunction,
                       VELMORA_ERR_STIMULUS_INVALID_VALUE);
        }
        if (!fits(s.ticks(), 0, 0xFFFF)) {
            vmu::raise(su::kUnit, kLineStaircaseTicks, kFunction,
                       VELMORA_ERR_STIMULUS_INVALID_DURATION);
        }
        if (s.digital_out() != 0 || s.slew() != 0) {
            vmu::raise(su::kUnit, kLineStaircaseOutputs, kFunction,
                       VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
        // Segments of zero ticks are still checked above but get no entry: ticks of 100, 0 and 50
        // give two entries, 8 bytes. The writing loop must skip by the same condition, or the
        // buffer size would not match.
        entries += s.ticks() != 0 ? 1 : 0;
    }
    out.assign(4 * entries, 0);
    int word = 0;
    for (const StimulusSegment& s : segments_) {
        if (s.ticks() != 0) {
            word = write_staircase_entry(out, word, s.value_code(), s.ticks());
        }
    }
}

void Vcmd::encode_segment_table(std::vector<std::uint8_t>& out) const {
    // Appends to what the vector already holds, unlike the image encoders, which replace it.
    check_images(*this, "encode_segment_table");
    append_segment_table(*this, out);
}

void Vcmd::encode_extension_table(std::vector<std::uint8_t>& out) const {
    check_images(*this, "encode_extension_table");
    append_extension_table(*this, out);
}

void Vcmd::encode_segment_image(std::vector<std::uint8_t>& out) const {
    check_images(*this, "encode_segment_image");
    // Clearing only after the check keeps the caller's bytes intact when the stimulus is refused.
    out.clear();
    out.reserve(kStimulusImageBytes);
    append_segment_table(*this, out);
    append_area(*this, out, segment_delta_word);
    // The segment table is written a second time, after the delta words; the three areas take 768
    // bytes and the resize fills the remaining 256 with zeros.
    append_segment_table(*this, out);
    out.resize(kStimulusImageBytes, 0);
}

void Vcmd::encode_extension_image(std::vector<std::uint8_t>& out) const {
    check_images(*this, "encode_extension_image");
    out.clear();
    out.reserve(kStimulusImageBytes);
    // Same order of areas as in the segment image, so a segment's two halves lie at equal offsets
    // in both images.
    append_extension_table(*this, out);
    append_area(*this, out, extension_delta_word);
    append_extension_table(*this, out);
    out.resize(kStimulusImageBytes, 0);
}

} // namespace OrvanecAPI
