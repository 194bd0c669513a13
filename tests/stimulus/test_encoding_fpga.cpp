// FPGA stimulus formats byte for byte against fixtures worked out by hand from the layouts,
// and the refusal of whatever a format cannot carry.
#include "stimulus_device.h"

#include "stimulus.h" // the simulated modules' decoder and player
#include "stimulus/stimulus_encoding_fpga.h"

#include <array>
#include <optional>
#include <stdexcept>

using namespace velmora_test;
using OrvanecAPI::Vcmd;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Entry = std::array<std::uint8_t, 4>;

// An image as the layout places it: the table at 0 and again at 512, the words at 256, the
// rest zero.
Bytes image(const std::vector<Entry>& table, const std::vector<Entry>& words) {
    // Each area has room for 64 entries of four bytes, 256 bytes in all, so a longer table would
    // run into the words at 256. With lists of that size or less, bytes 768 to 1023 stay zero.
    Bytes out(1024, 0);
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::copy(table[i].begin(), table[i].end(), out.begin() + static_cast<long>(4 * i));
        std::copy(table[i].begin(), table[i].end(), out.begin() + static_cast<long>(512 + 4 * i));
    }
    // A short or empty word list leaves the rest of the area zero, so a fixture for segments
    // without deltas can pass an empty list.
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::copy(words[i].begin(), words[i].end(), out.begin() + static_cast<long>(256 + 4 * i));
    }
    return out;
}

// Adds the records through add_segment_ex and sets the two counts directly, without calling
// verify. The tests can therefore build stimuli beyond a device's limits or a format's fields, and
// the refusals they expect come from the encode calls.
Vcmd build_ex(StimulusDevice& hw, const std::vector<velmora_stimulus_segment_ex>& records,
              int deltas = 1, int repeats = 1) {
    Vcmd v(&hw);
    for (const auto& r : records) {
        v.add_segment_ex(r);
    }
    v.delta_count = deltas;
    v.repeat_count = repeats;
    return v;
}

// On this inverting model a value of n LSB gives code 2048 - n, so -8 LSB becomes 2056. With three
// delta iterations the last one plays code 2056 - 6 = 2050 for 70000 - 200 = 69800 ticks, which
// still fits the fields.
TEST(FpgaImages, OrvanePlusStepRampAndDeltaByteForByte) {
    StimulusDevice hw(kOrvanePlus); // inverting, zero code 2048, 125 uV, 0.1 ms
    const double lsb = hw.lsb();
    const Vcmd v = build_ex(hw,
                            {
                                // code 2048, 1000 ticks, outputs 0x5A, slew 1
                                ex(set(0.0, 0.1), 0x5A, 1),
                                // rising ramp from code 2048: 300 steps of 5 ticks, 2 codes each
                                ex(ramp(0.0, 2 * lsb, 5e-4, 300), 0, 2),
                                // code 2056 (-8 LSB), 70000 ticks; per iteration -3 codes
                                // (+3 LSB on this inverting DAC) and -100 ticks
                                ex(delta(-8 * lsb, 3 * lsb, 7.0, -0.01)),
                            },
                            3);
    // The five stale bytes must be gone afterwards: encode_segment_image replaces the vector's
    // content, while the table encoders append to it.
    Bytes segment(5, 0xEE);
    Bytes extension;
    v.encode_segment_image(segment);
    v.encode_extension_image(extension);

    // Entries are 32-bit words stored low byte first. The ramp adds up to 0x800 + 0x3000 + 0xB0000
    // + 0x1400000 = 0x14B3800, hence 00 38 4B 01. Its 300 steps are 0x12C: the low byte 44 goes
    // here and the remaining 1 goes into the extension table.
    const Bytes expected_segment = image(
        {
            {0x00, 0x08, 0xE8, 0x03}, // 0x800 | 1000 << 16
            {0x00, 0x38, 0x4B, 0x01}, // 0x800 | 3 << 12 | 44 << 14 | 5 << 22
            {0x08, 0x08, 0x70, 0x11}, // 0x808 | (70000 & 0xFFFF) << 16
        },
        {
            {0x00, 0x00, 0x00, 0x00}, // no delta
            {0x00, 0x00, 0x00, 0x00}, // ramps have no delta word
            {0xFD, 0x0F, 0x9C, 0xFF}, // -3 & 0xFFF | (-100 & 0xFFFF) << 16
        });
    // The extension holds the high parts of fields that the segment image cuts off, next to the
    // digital output and slew. A segment whose ticks exceed 16 bits needs both images: 1 << 16
    // from here plus 0x1170 from the segment table gives 70000.
    const Bytes expected_extension = image(
        {
            {0x5A, 0x05, 0x00, 0x00}, // slew 1 swapped to 2 on this model: 1 | 2 << 1
            {0x00, 0x03, 0x12, 0x00}, // slew 2 swapped to 1; 300 >> 8 = 1, step 2; ticks 5
            {0x00, 0x00, 0x01, 0x00}, // 70000 >> 16 = 1
        },
        {
            {0x5A, 0x03, 0x00, 0x00}, // the word area's slew byte is not swapped
            {0x00, 0x00, 0x00, 0x00},
            {0x00, 0x00, 0xFF, 0xFF}, // -100 bits 16-31
        });
    EXPECT_EQ(segment, expected_segment);
    EXPECT_EQ(extension, expected_extension);
}

TEST(FpgaImages, KelvoLongStepAndWideRampByteForByte) {
    StimulusDevice hw(kKelvo); // inverting, zero code 512, 0.5 mV, 10 us
    const double lsb = hw.lsb();
    // 10843 steps are far above this model's limit of 256, and they encode because the images are
    // bounded by their own 14-bit step field. Both ramp numbers spread over split fields: 0x2A5B
    // into 0x5B, 0xA and 2, and 0x1234 into 0x234 and 4.
    const Vcmd v = build_ex(hw, {
                                    // code 512, 70000 ticks, outputs 1, slew 1
                                    ex(set(0.0, 0.7), 1, 1),
                                    // falling ramp from code 492 (+20 LSB):
                                    // 10843 = 0x2A5B steps of 4660 = 0x1234 ticks, 15 codes
                                    ex(ramp(20 * lsb, -15 * lsb, 0.0466, 10843)),
                                    // code 512, 100 ticks
                                    ex(set(0.0, 1e-3)),
                                });
    Bytes segment;
    Bytes extension;
    v.encode_segment_image(segment);
    v.encode_extension_image(extension);
    // The ramp's start of +20 LSB gives 512 - 20 = 492 = 0x1EC. Its type bits are 2 for a falling
    // value, where the rising ramp of the Orvane Plus fixture has 3.
    const Bytes expected_segment = image(
        {
            {0x00, 0x02, 0x70, 0x11},
            // 0x1EC | 2 << 12 | 0x5B << 14 | 0x234 << 22
            {0xEC, 0xE1, 0x16, 0x8D},
            {0x00, 0x02, 0x64, 0x00},
        },
        {});
    // The last byte of the ramp entry packs two fields: 4 << 2 for the high tick bits and 2 for
    // the high step bits, together 0x12.
    const Bytes expected_extension = image(
        {
            {0x01, 0x03, 0x01, 0x00}, // slew 1 not swapped here
            // steps bits 8-11 = 0xA, step 0xF; ticks bits 10-15 = 4, steps bits 12-13 = 2
            {0x00, 0x00, 0xAF, 0x12},
            {0x00, 0x00, 0x00, 0x00},
        },
        {
            {0x01, 0x03, 0x00, 0x00},
        });
    EXPECT_EQ(segment, expected_segment);
    EXPECT_EQ(extension, expected_extension);

    // The tables alone are appended to what the vector holds.
    Bytes tables{0xAB};
    // One byte is already there, and each table adds 256, which makes 513. The segment table must
    // come out first, at 1 to 256, and the extension table directly behind it.
    v.encode_segment_table(tables);
    v.encode_extension_table(tables);
    ASSERT_EQ(tables.size(), 513u);
    EXPECT_EQ(tables[0], 0xAB);
    EXPECT_TRUE(std::equal(tables.begin() + 1, tables.begin() + 257, expected_segment.begin()));
    EXPECT_TRUE(std::equal(tables.begin() + 257, tables.end(), expected_extension.begin()));
}

TEST(FpgaImages, SixtyFourSegmentsFill) {
    StimulusDevice hw(kKelvo);
    // 1e-3 s is 100 ticks of 10 us, or 0x64, and the tick count starts at the third byte of an
    // entry. Entry 63 starts at 252, so its ticks are at 254 and, 512 bytes later, at 766.
    const Vcmd v = build_ex(hw, std::vector<velmora_stimulus_segment_ex>(64, ex(set(0.0, 1e-3))));
    Bytes segment;
    v.encode_segment_image(segment);
    ASSERT_EQ(segment.size(), 1024u);
    EXPECT_EQ(segment[252], 0x00);
    EXPECT_EQ(segment[254], 0x64); // entry 63 in the table
    EXPECT_EQ(segment[766], 0x64); // and in its copy
}

// The line field is the number that the location text must carry. Both image encoders are checked
// against the same number for a case; the texts differ in the function name alone.
struct RefusalCase {
    const char* name;
    const StimulusLimits* model;
    std::vector<velmora_stimulus_segment_ex> records;
    int deltas;
    VELMORA_ERRNUM code;
    unsigned line;
};

TEST(FpgaImages, WhatTheImagesCannotCarryIsRefused) {
    const auto step = ex(set(0.0, 1e-3));
    const double kelvo = kKelvo.value_lsb;
    const double lorimel = kLorimel.value_lsb;
    // Most cases sit one past a field's width: 8 bits of output, 12 of code, 16 of ramp ticks, 14
    // of steps, 4 of step size. The 2048-code delta starts at 48 and would end at 2096, a valid
    // code, but the delta itself exceeds a signed 12-bit field. The last case plays 4048, 4088 and
    // 4128, so iteration 2 is the one that passes 4095.
    const RefusalCase cases[] = {
        {"65 segments", &kKelvo, std::vector<velmora_stimulus_segment_ex>(65, step), 1,
         VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT, 1230},
        {"digital output 256",
         &kKelvo,
         {step, ex(set(0, 1e-3), 256)},
         1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         1234},
        {"digital output -1",
         &kKelvo,
         {ex(set(0, 1e-3), -1)},
         1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         1234},
        {"slew 4 on the Orvane Plus",
         &kOrvanePlus,
         {ex(set(0, 1e-3), 0, 4)},
         1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         1237},
        {"slew 128",
         &kKelvo,
         {ex(set(0, 1e-3), 0, 128)},
         1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         1237},
        {"code 4096",
         &kLorimel,
         {ex(set(4.096, 1e-3))},
         1,
         VELMORA_ERR_STIMULUS_INVALID_VALUE,
         1241},
        {"ramp of 65536 ticks a step",
         &kKelvo,
         {step, ex(ramp(0, kelvo, 0.65536, 2))},
         1,
         VELMORA_ERR_STIMULUS_INVALID_DURATION,
         1245},
        {"ramp of 16384 steps",
         &kLorimel,
         {step, ex(ramp(0, lorimel, 1e-5, 16384))},
         1,
         VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT,
         1248},
        {"ramp step of 16 codes",
         &kKelvo,
         {step, ex(ramp(0, 16 * kelvo, 1e-5, 2))},
         1,
         VELMORA_ERR_STIMULUS_INVALID_VALUE,
         1251},
        {"negative ticks",
         &kKelvo,
         {ex(set(0, -1.0))},
         1,
         VELMORA_ERR_STIMULUS_INVALID_DURATION,
         1255},
        {"delta of 2048 codes",
         &kLorimel,
         {ex(delta(-4.0, 2048 * lorimel, 1e-3, 0))},
         2,
         VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA,
         1259},
        {"last iteration above 12 bits",
         &kLorimel,
         {ex(delta(4.0, 0.08, 1e-3, 0))},
         3,
         VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA,
         1259},
    };
    for (const RefusalCase& c : cases) {
        StimulusDevice hw(*c.model);
        const Vcmd v = build_ex(hw, c.records, c.deltas);
        // Filler of different lengths and values in the two vectors shows that a refusal leaves
        // the caller's data alone, so the checks have to run before the vector is touched.
        Bytes segment(3, 0xEE);
        Bytes extension(2, 0xDD);
        const Thrown s = thrown_by([&] { v.encode_segment_image(segment); });
        const Thrown e = thrown_by([&] { v.encode_extension_image(extension); });
        EXPECT_EQ(s.code, c.code) << c.name;
        EXPECT_EQ(s.location, stimulus_location(c.line, "encode_segment_image")) << c.name;
        EXPECT_EQ(e.code, c.code) << c.name;
        EXPECT_EQ(e.location, stimulus_location(c.line, "encode_extension_image")) << c.name;
        EXPECT_EQ(segment, Bytes(3, 0xEE)) << c.name; // nothing written
        EXPECT_EQ(extension, Bytes(2, 0xDD)) << c.name;
        Bytes tables;
        // The table encoders apply the same checks. They are held to the error code here, not to a
        // location line.
        EXPECT_EQ(thrown_by([&] { v.encode_segment_table(tables); }).code, c.code);
        EXPECT_EQ(thrown_by([&] { v.encode_extension_table(tables); }).code, c.code);
        EXPECT_TRUE(tables.empty());
    }
}

TEST(FpgaImages, WhatFitsIsAccepted) {
    // Each field at the widest value it can carry.
    StimulusDevice kelvo(kKelvo);
    const double lsb = kelvo.lsb();
    // 0.65535 s is 65535 ticks, the last count that fits 16 bits. The other numbers are likewise
    // one below the refused ones: output 255, slew 127, a step of 15 codes and 16383 steps.
    const Vcmd wide = build_ex(kelvo, {
                                          ex(set(0.0, 1e-3), 255, 127),
                                          ex(ramp(0.0, 15 * lsb, 0.65535, 16383)),
                                      });
    Bytes out;
    EXPECT_EQ(thrown_by([&] { wide.encode_segment_image(out); }).code, VELMORA_ERR_OK);
    StimulusDevice plus(kOrvanePlus);
    // The Orvane Plus takes slews up to 3, where the Kelvo takes 127; the value 4 is refused in
    // the test above.
    const Vcmd slew3 = build_ex(plus, {ex(set(0.0, 1e-3), 0, 3)});
    EXPECT_EQ(thrown_by([&] { slew3.encode_extension_image(out); }).code, VELMORA_ERR_OK);
    EXPECT_EQ(out[1], 0x07); // 3 swapped is 3: 1 | 3 << 1
    // A delta that does not fit is harmless while only iteration 0 plays.
    StimulusDevice lorimel(kLorimel);
    // This is the record refused above with two iterations. With a delta count of 1 the increment
    // is never applied, so the encoder must look at the count before it judges the delta.
    const Vcmd once = build_ex(lorimel, {ex(delta(-4.0, 2048 * lorimel.lsb(), 1e-3, 0))}, 1);
    EXPECT_EQ(thrown_by([&] { once.encode_segment_image(out); }).code, VELMORA_ERR_OK);
}

TEST(FpgaStaircase, OneEntryPerSegmentWithTicks) {
    StimulusDevice hw(kOrvane); // plain, zero code 2048, 125 uV, 0.1 ms
    const double lsb = hw.lsb();
    // An entry is the code and then the ticks, each 16 bits, low byte first: 2040 for 65535 ticks
    // is F8 07 FF FF. The delta segment counts as a plain step because there is a single
    // iteration, and 0.255875 V is 2047 LSB above 2048, or 4095.
    const Vcmd v = build_ex(hw, {
                                    ex(set(0.0, 0.1)),                     // 2048, 1000 ticks
                                    ex(set(-8 * lsb, 6.5535)),             // 2040, 65535 ticks
                                    ex(set(8 * lsb, 0.0)),                 // no ticks: no entry
                                    ex(delta(0.255875, 0.01, 5e-4, 1e-3)), // 4095, 5 ticks
                                });
    // The 100 old bytes shrink to the 12 of three entries, so the list replaces the content and
    // its size alone tells how many entries there are.
    Bytes out(100, 0xEE);
    v.encode_staircase(out);
    const Bytes expected{
        0x00, 0x08, 0xE8, 0x03, //
        0xF8, 0x07, 0xFF, 0xFF, //
        0xFF, 0x0F, 0x05, 0x00, //
    };
    EXPECT_EQ(out, expected);
    Bytes empty{1, 2, 3};
    // A stimulus without segments is not an error for this format; it clears the vector.
    Vcmd(&hw).encode_staircase(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(FpgaStaircase, WhatTheListCannotCarryIsRefused) {
    struct Case {
        const char* name;
        std::vector<velmora_stimulus_segment_ex> records;
        int deltas;
        int repeats;
        VELMORA_ERRNUM code;
        unsigned line;
    };
    const auto step = ex(set(0.0, 0.1));
    // The list has no place for counts, ramps, outputs or slew, so anything beyond plain steps
    // played once has to be refused rather than dropped. Code 4128 comes from 0.26 V: 2080 LSB of
    // 125 uV above 2048.
    const Case cases[] = {
        {"2 delta iterations", {step}, 2, 1, VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT, 1190},
        {"2 repeats", {step}, 1, 2, VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT, 1193},
        {"a ramp",
         {step, ex(ramp(0, 1e-3, 1e-3, 4)), step},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT,
         1198},
        {"code 4128", {ex(set(0.26, 0.1))}, 1, 1, VELMORA_ERR_STIMULUS_INVALID_VALUE, 1201},
        {"65536 ticks",
         {step, ex(set(0.0, 6.5536))},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_DURATION,
         1204},
        {"negative ticks", {ex(set(0.0, -0.1))}, 1, 1, VELMORA_ERR_STIMULUS_INVALID_DURATION, 1204},
        {"a digital output",
         {ex(set(0.0, 0.1), 1)},
         1,
         1,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         1207},
        {"a slew", {ex(set(0.0, 0.1), 0, 1)}, 1, 1, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 1207},
    };
    for (const Case& c : cases) {
        StimulusDevice hw(kOrvane);
        const Vcmd v = build_ex(hw, c.records, c.deltas, c.repeats);
        // A bad record behind a good one must not leave a partial list, so the five filler bytes
        // have to survive.
        Bytes out(5, 0xEE);
        const Thrown t = thrown_by([&] { v.encode_staircase(out); });
        EXPECT_EQ(t.code, c.code) << c.name;
        EXPECT_EQ(t.location, stimulus_location(c.line, "encode_staircase")) << c.name;
        EXPECT_EQ(out, Bytes(5, 0xEE)) << c.name;
    }
}

// Positions count 16-bit halves, not bytes or entries: writing at 0 returns 2, and writing at 2
// fills bytes 4 to 7 and returns 4. The writer keeps the low 16 bits, so 0x12345 ticks are stored
// as 0x2345; range checks are left to encode_staircase.
TEST(FpgaStaircase, EntryWriter) {
    Bytes buffer(8, 0);
    EXPECT_EQ(OrvanecAPI::write_staircase_entry(buffer, 0, 0x1ABC, 0x12345), 2);
    EXPECT_EQ(OrvanecAPI::write_staircase_entry(buffer, 2, 0x0800, 1000), 4);
    EXPECT_EQ(buffer, (Bytes{0xBC, 0x1A, 0x45, 0x23, 0x00, 0x08, 0xE8, 0x03}));
    // Position 3 would need bytes 6 to 9 of an 8-byte buffer, and a negative position lies before
    // its start; both throw instead of writing.
    EXPECT_THROW(OrvanecAPI::write_staircase_entry(buffer, 3, 0, 0), std::out_of_range);
    EXPECT_THROW(OrvanecAPI::write_staircase_entry(buffer, -1, 0, 0), std::out_of_range);
}

} // namespace

namespace {

// The codes a stimulus should play, tick by tick: every repetition and delta iteration, each
// step at its code and ticks for the iteration, each ramp step by step.
std::vector<int> expected_codes(const Vcmd& v, bool inverting) {
    std::vector<int> codes;
    for (int r = 0; r < v.repeat_count; ++r) {
        for (int j = 0; j < v.delta_count; ++j) {
            for (int i = 0; i < v.segment_count(); ++i) {
                const OrvanecAPI::StimulusSegment& s = *v.segment(i);
                if (s.kind() == OrvanecAPI::kStimulusStep) {
                    // The sum of ticks and increments must not be negative, since the cast to an
                    // unsigned size would turn it into a huge count.
                    codes.insert(codes.end(),
                                 static_cast<std::size_t>(s.ticks() + j * s.delta_ticks()),
                                 s.value_code() + j * s.delta_code());
                    continue;
                }
                // The ramp kind follows the value, not the code. On an inverting model a rising
                // value needs falling codes, so the direction flips there.
                const bool raise = (s.kind() == OrvanecAPI::kStimulusRampUp) != inverting;
                // Step 0 plays the start code itself, so a ramp of n steps ends at n - 1 step
                // sizes from the start. Ramps do not depend on the delta iteration j.
                for (int k = 0; k < s.ramp_steps(); ++k) {
                    codes.insert(codes.end(), static_cast<std::size_t>(s.ticks()),
                                 s.value_code() + (raise ? k : -k) * s.ramp_step_code());
                }
            }
        }
    }
    return codes;
}

// What the simulated module plays from the two images, tick by tick.
std::vector<int> simulated_codes(const Vcmd& v, bool inverting) {
    Bytes segment;
    Bytes extension;
    v.encode_segment_image(segment);
    v.encode_extension_image(extension);
    const fpsim::DecodeResult decoded =
        fpsim::decodeImages(segment.data(), segment.size(), extension.data(), extension.size());
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // vector, so a decoding error is recorded as a failure and the function goes on.
    EXPECT_EQ(decoded.error, "");
    fpsim::StoredStimulus stored;
    stored.loaded = true;
    // The table has a fixed size and does not say how many entries are in use, so the segment
    // count comes from the stimulus, as do the delta and repeat counts below.
    stored.segments.assign(decoded.segments.begin(), decoded.segments.begin() + v.segment_count());
    stored.deltaCount = v.delta_count;
    stored.repeatCount = v.repeat_count;
    fpsim::StimulusPlayer player(&stored, !inverting);
    std::vector<int> codes;
    // Sampling in the middle of each tick, at 0.5, 1.5 and so on, keeps rounding at a segment
    // boundary from picking the neighbouring code. The loop ends when the player has no code left.
    for (double t = 0.5;; t += 1.0) {
        const std::optional<int> code = player.codeAt(t);
        if (!code) {
            break;
        }
        codes.push_back(*code);
    }
    return codes;
}

TEST(FpgaImages, TheSimulatedModulePlaysWhatTheStimulusSays) {
    struct Case {
        const StimulusLimits* model;
        bool inverting;
    };
    for (const Case& c : {Case{&kOrvanePlus, true}, Case{&kKelvo, true}, Case{&kLorimel, false},
                          Case{&kOrvanePlusIClamp, false}}) {
        StimulusDevice hw(*c.model);
        const double lsb = hw.lsb();
        const double tick = hw.dlsb();
        // One pass lasts 3 + 8 + (4 + 2j) + 3 + (5 - j) = 23 + j ticks. Iterations 0 to 3 add up
        // to 98, and three repeats to 294. The shrinking segment still has 2 ticks in the last
        // iteration.
        const Vcmd v = build_ex(hw,
                                {
                                    ex(set(-20 * lsb, 3 * tick), 1),
                                    ex(ramp(-10 * lsb, 3 * lsb, 2 * tick, 4)),
                                    ex(delta(-10 * lsb, 7 * lsb, 4 * tick, 2 * tick)),
                                    ex(ramp(10 * lsb, -2 * lsb, 1 * tick, 3)),
                                    ex(delta(0.0, -5 * lsb, 5 * tick, -tick)),
                                },
                                4, 3);
        EXPECT_EQ(v.verify(), VELMORA_ERR_OK) << c.model->name;
        const std::vector<int> expected = expected_codes(v, c.inverting);
        EXPECT_EQ(simulated_codes(v, c.inverting), expected) << c.model->name;
        // With -1 as the iteration, sample_count covers all iterations and repeats, so at a period
        // of one tick it must equal the number of codes.
        EXPECT_EQ(expected.size(), v.sample_count(tick, -1)) << c.model->name;
    }
}

} // namespace
