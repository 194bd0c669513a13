// The Kovo level stream byte for byte, and played back by the device's rules: a level record
// holds for 1 tick, a hold record of count c for c + 1 more, 0x8000 ends the program.
#include "stimulus_device.h"

#include "stimulus/stimulus_stream_kovo.h"

#include <limits>

using namespace velmora_test;
using OrvanecAPI::Vcmd;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One level record together with the hold records that follow it. Equality and printing let the
// tests compare whole vectors of runs and show the values when they differ.
struct PlayedRun {
    int level;
    std::int64_t ticks;
    int digital_out;
    bool operator==(const PlayedRun& o) const {
        return level == o.level && ticks == o.ticks && digital_out == o.digital_out;
    }
};

// GoogleTest uses this to print the runs of a failed comparison as readable values instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const PlayedRun& r) {
    return os << "{" << r.level << ", " << r.ticks << ", " << r.digital_out << "}";
}

// The outcome of a playback. On an error, runs keeps what was played before the bad record. A
// stream without an end marker is not an error, it just leaves ended false, so the bytes of a lone
// level can be played too.
struct Played {
    std::vector<PlayedRun> runs;
    bool ended = false;
    std::string error;
};

// What the device plays from a stream; a malformed stream stops with the reason.
Played play(const Bytes& s) {
    Played p;
    // Words are little-endian: 0x00, 0x08 reads as 0x0800, which is 2048. The index is not checked
    // here, so each use below must first know that the word exists.
    auto word = [&](std::size_t i) { return s[2 * i] | (s[2 * i + 1] << 8); };
    if (s.size() % 2 != 0) {
        p.error = "odd length";
        return p;
    }
    const std::size_t words = s.size() / 2;
    for (std::size_t i = 0; i < words;) {
        const int w = word(i);
        // Tested before the word is decoded, so anything after 0x8000 is an error, even a second
        // end marker.
        if (p.ended) {
            p.error = "words after the end marker";
            return p;
        }
        if (w & 0x8000) {
            if (w != 0x8000) {
                p.error = "unknown control word";
                return p;
            }
            p.ended = true;
            i += 1;
        } else if (w & 0x4000) {
            // A hold lengthens the run before it, so it cannot come first, and its count needs a
            // second word.
            if (p.runs.empty() || i + 1 >= words) {
                p.error = "hold without a level";
                return p;
            }
            // The count has 30 bits: the low 14 bits of this word above the 16 of the next.
            // 0x4001, 0xFFFF gives c = 0x1FFFF, which adds 0x20000 ticks. The widening to 64 bits
            // comes before the shift.
            const std::int64_t c = (std::int64_t{w & 0x3FFF} << 16) | word(i + 1);
            // Holds add up, so a level may be followed by several of them when one count is too
            // small for its duration.
            p.runs.back().ticks += c + 1;
            i += 2;
        } else {
            // Bits 15 and 14 are already known to be clear, so the mask rejects bits 13 and 12.
            // The length test must stay ahead of the byte tests, which read up to two words
            // further. The last two words may carry data only in their top nibble.
            if ((w & 0xF000) != 0 || i + 2 >= words || s[2 * i + 2] != 0 || s[2 * i + 4] != 0 ||
                (s[2 * i + 3] & 0x0F) != 0 || (s[2 * i + 5] & 0x0F) != 0) {
                p.error = "malformed level record";
                return p;
            }
            // The upper nibble of the digital output already sits in its final place, so the byte
            // is used unshifted.
            const int high = s[2 * i + 3];
            // The lower nibble is stored negated modulo 16: 0xB0 gives 16 - 11 = 5, so 0xA0 and
            // 0xB0 together make 0xA5. The mask turns the 16 that a stored 0 gives back into 0.
            const int low = (16 - (s[2 * i + 5] >> 4)) & 0x0F;
            // Each level record starts a new run, even at the level of the run before, so segment
            // borders stay visible in the result.
            p.runs.push_back({w & 0x0FFF, 1, high | low});
            i += 3;
        }
    }
    return p;
}

// The records of a single level with no end marker, for comparing bytes or feeding to play.
Bytes level(int code, std::int64_t ticks, int digital_out = 0) {
    Bytes out;
    OrvanecAPI::append_stream_level(out, code, ticks, digital_out, 0);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Pins the encoding of one level at the points where its form changes: no hold, the first holds,
// the largest hold and the first duration that needs a second one.
TEST(KovoStreamRecords, LevelAndHoldBytes) {
    // The most ticks one hold record can add: its largest count is 2^30 - 1, and it holds for one
    // tick more than its count.
    const std::int64_t chunk = std::int64_t{1} << 30;
    struct Case {
        int code;
        std::int64_t ticks;
        int digital_out;
        Bytes bytes;
    };
    // The level record itself accounts for one tick, so n ticks need a hold count of n - 2:
    // 0x10001 ticks give 0xFFFF. At chunk + 2 the first hold is full and one tick is left, which
    // takes a second hold of count 0. Durations of zero or less produce no bytes.
    const Case cases[] = {
        {2048, 1, 0, {0x00, 0x08, 0x00, 0x00, 0x00, 0x00}},
        {2048, 2, 0, {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}},
        {2048, 3, 0, {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00}},
        {2048, 4, 0, {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x02, 0x00}},
        {2048, chunk + 1, 0, {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0xFF}},
        {2048,
         chunk + 2,
         0,
         {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x40, 0x00, 0x00}},
        {0xFFF, 0x10001, 0xA5, {0xFF, 0x0F, 0x00, 0xA0, 0x00, 0xB0, 0x00, 0x40, 0xFF, 0xFF}},
        {0xFFF, 0x20001, 0, {0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x01, 0x40, 0xFF, 0xFF}},
        {2048, 1, 1, {0x00, 0x08, 0x00, 0x00, 0x00, 0xF0}},
        {2048, 1, 0x1F, {0x00, 0x08, 0x00, 0x10, 0x00, 0x10}},
        {0x1ABC, 1, 0, {0xBC, 0x0A, 0x00, 0x00, 0x00, 0x00}}, // 12 bits kept
        {2048, 0, 0, {}},
        {2048, -5, 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(level(c.code, c.ticks, c.digital_out), c.bytes) << c.ticks;
        // The size follows from the ticks alone: 6 bytes for the level and 4 for each hold,
        // whatever the code and the digital output are.
        EXPECT_EQ(OrvanecAPI::stream_level_size(c.ticks), c.bytes.size()) << c.ticks;
    }
    Bytes end;
    OrvanecAPI::append_stream_end(end);
    EXPECT_EQ(end, (Bytes{0x00, 0x80}));
}

TEST(KovoStreamRecords, EveryTickCountPlaysAsAsked) {
    const std::int64_t chunk = std::int64_t{1} << 30;
    // The durations lie around the places where a count carries into the upper word or a further
    // hold begins. For 3 * chunk + 7, the level takes one tick, three full holds take 3 * chunk,
    // and a last hold of count 5 takes the remaining 6.
    for (std::int64_t ticks :
         {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{65536},
          std::int64_t{65537}, chunk - 1, chunk, chunk + 1, chunk + 2, 2 * chunk, 2 * chunk + 1,
          std::int64_t{INT32_MAX}, 3 * chunk + 7}) {
        const Played p = play(level(0x123, ticks, 0x3C));
        EXPECT_EQ(p.error, "") << ticks;
        EXPECT_EQ(p.runs, (std::vector<PlayedRun>{{0x123, ticks, 0x3C}})) << ticks;
    }
    // Every digital output byte survives the split over two nibbles.
    for (int d = 0; d < 256; ++d) {
        const Played p = play(level(1, 1, d));
        // Stops the test here if nothing was played, since the next line reads the first run.
        ASSERT_EQ(p.runs.size(), 1u);
        EXPECT_EQ(p.runs[0].digital_out, d);
    }
}

// Kovo: inverting DAC, zero code 2048, 125 uV, 25 us ticks.
Vcmd stored(StimulusDevice& hw) {
    const double lsb = hw.lsb();
    Vcmd v(&hw);
    v.add_segment(set(0.0, 5e-5));                          // 2048, 2 ticks
    v.add_segment(ramp(0.0, lsb, 2.5e-5, 3));               // rising: 2048, 2047, 2046, 1 tick each
    // The inverting DAC turns -lsb into 2049, and each further -10 lsb raises the code by 10, so
    // the iterations give 2049, 2059 and 2069 for 1, 6 and 11 ticks.
    v.add_segment(delta(-lsb, -10 * lsb, 2.5e-5, 1.25e-4)); // 2049 + 10 j, 1 + 5 j ticks
    v.add_segment(set(0.0, 2.5e-5));                        // 2048, 1 tick
    v.delta_count = 3;
    v.repeat_count = 2;
    return v;
}

TEST(KovoStream, StoredStimulusByteForByte) {
    StimulusDevice hw(kKovo);
    const Vcmd v = stored(hw);
    // Per delta iteration j: 2048 for 2 ticks (a hold of 0), the rising ramp 2048, 2047,
    // 2046 (this DAC inverts), 2049 + 10 j for 1 + 5 j ticks (holds of 4 and 9), 2048.
    auto pass = [](int j) {
        // Iteration 0 lasts one tick and needs no hold. The 6 and 11 ticks of the others give
        // counts of 4 and 9.
        static const Bytes holds[] = {{}, {0x00, 0x40, 0x04, 0x00}, {0x00, 0x40, 0x09, 0x00}};
        const std::uint8_t step_low[] = {0x01, 0x0B, 0x15};
        return cat({{0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00},
                    {0x00, 0x08, 0x00, 0x00, 0x00, 0x00},
                    {0xFF, 0x07, 0x00, 0x00, 0x00, 0x00},
                    {0xFE, 0x07, 0x00, 0x00, 0x00, 0x00},
                    {step_low[j], 0x08, 0x00, 0x00, 0x00, 0x00},
                    holds[static_cast<std::size_t>(j)],
                    {0x00, 0x08, 0x00, 0x00, 0x00, 0x00}});
    };
    const Bytes repetition = cat({pass(0), pass(1), pass(2)});
    const Bytes end{0x00, 0x80};

    // Starts with leftover bytes to show that encode_stream replaces the contents of the vector
    // instead of appending to them.
    Bytes out(7, 0xEE);
    v.encode_stream(out, true, true, 0.0);
    EXPECT_EQ(out, cat({repetition, repetition, end}));
    EXPECT_EQ(v.stream_size(true, true, 0.0), out.size());
    // The passes take 40, 44 and 44 bytes, so two repetitions make 256, and the end marker adds 2.
    EXPECT_EQ(out.size(), 258u);

    // The first flag chooses whether the repeats are played, the second whether the delta
    // iterations are. Without the latter, each repetition plays iteration 0 only.
    v.encode_stream(out, false, true, 0.0);
    EXPECT_EQ(out, cat({repetition, end}));
    v.encode_stream(out, true, false, 0.0);
    EXPECT_EQ(out, cat({pass(0), pass(0), end}));
    v.encode_stream(out, false, false, 0.0);
    EXPECT_EQ(out, cat({pass(0), end}));
    EXPECT_EQ(v.stream_size(false, false, 0.0), out.size());
}

TEST(KovoStream, PlaysTheStimulusTickForTick) {
    StimulusDevice hw(kKovo);
    const Vcmd v = stored(hw);
    Bytes out;
    v.encode_stream(out, true, true, 0.0);
    const Played p = play(out);
    ASSERT_EQ(p.error, "");
    EXPECT_TRUE(p.ended);
    std::vector<PlayedRun> expected;
    for (int r = 0; r < 2; ++r) {
        for (int j = 0; j < 3; ++j) {
            // The first segment and the first ramp step share level 2048 but remain two runs, as
            // each has its own level record.
            expected.push_back({2048, 2, 0});
            expected.push_back({2048, 1, 0});
            expected.push_back({2047, 1, 0});
            expected.push_back({2046, 1, 0});
            expected.push_back({2049 + 10 * j, 1 + 5 * j, 0});
            expected.push_back({2048, 1, 0});
        }
    }
    EXPECT_EQ(p.runs, expected);
    // The device plays as many ticks as the stimulus lasts.
    std::int64_t ticks = 0;
    for (const PlayedRun& r : p.runs) {
        ticks += r.ticks;
    }
    // Both sides come to 72 ticks: an iteration lasts 7 + 5 j, so 7 + 12 + 17 = 36, played twice.
    EXPECT_EQ(static_cast<std::uint64_t>(ticks), v.sample_count(hw.dlsb(), -1));
}

TEST(KovoStream, HoldingLevelShiftsEveryLevel) {
    StimulusDevice hw(kKovo);
    const Vcmd v = stored(hw);
    Bytes out;
    v.encode_stream(out, false, false, -8 * hw.lsb()); // 8 codes up on this DAC
    const Played p = play(out);
    ASSERT_EQ(p.error, "");
    // One pass of six levels, as neither repeats nor delta iterations are asked for. The indexes
    // below rely on it.
    ASSERT_EQ(p.runs.size(), 6u);
    EXPECT_EQ(p.runs[0].level, 2056);
    EXPECT_EQ(p.runs[3].level, 2054);
    EXPECT_EQ(p.runs[4].level, 2057);
}

TEST(KovoStream, RampsFollowTheModelsDac) {
    // On a plain DAC a rising ramp raises the code.
    StimulusDevice hw(kOrvane);
    // Both ramps follow a step, so neither is split, and each starts from its own value of 0 V,
    // code 2048, not from where the previous one ended.
    Vcmd v(&hw);
    v.add_segment(set(0.0, 1e-4));
    v.add_segment(ramp(0.0, 2 * hw.lsb(), 1e-4, 3));
    v.add_segment(ramp(0.0, -2 * hw.lsb(), 1e-4, 2));
    Bytes out;
    v.encode_stream(out, true, true, 0.0);
    const Played p = play(out);
    EXPECT_EQ(
        p.runs,
        (std::vector<PlayedRun>{
            {2048, 1, 0}, {2048, 1, 0}, {2050, 1, 0}, {2052, 1, 0}, {2048, 1, 0}, {2046, 1, 0}}));
}

// With no segments there is not even an end marker, and the old contents of the vector are
// dropped.
TEST(KovoStream, EmptyStimulusGivesAnEmptyStream) {
    StimulusDevice hw(kKovo);
    const Vcmd v(&hw);
    Bytes out{1, 2, 3};
    v.encode_stream(out, true, true, 0.0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(v.stream_size(true, true, 0.0), 0u);
}

// One refused stimulus, with the error code and the location number expected from both
// encode_stream and stream_size.
struct RefusalCase {
    const char* name;
    std::vector<velmora_stimulus_segment_ex> records;
    int deltas;
    int repeats;
    double hold;
    VELMORA_ERRNUM code;
    unsigned line;
};

TEST(KovoStream, WhatTheStreamCannotCarryIsRefused) {
    const double lsb = kKovo.value_lsb;
    const double tick = kKovo.duration_lsb;
    const auto step = ex(set(0.0, tick));
    // With 2048 as zero and 125 uV a code, 0.2 V is code 448, but 0.3 V would be 2048 - 2400,
    // below 0. The ramp starts validly at code 48 and fails only at its last step, 0.25 + 9 *
    // 0.001 V. The shrinking duration goes 3, 1, -1 ticks, so only the last of its three
    // iterations fails.
    const RefusalCase cases[] = {
        {"repeat count 0", {step}, 1, 0, 0.0, VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT, 1280},
        {"delta count 0", {step}, 0, 1, 0.0, VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT, 1283},
        {"holding level not a number",
         {step},
         1,
         1,
         std::numeric_limits<double>::quiet_NaN(),
         VELMORA_ERR_STIMULUS_INVALID_VALUE,
         1285},
        {"digital output 256",
         {ex(set(0.0, tick), 256)},
         1,
         1,
         0.0,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
         1287},
        {"ramp of no steps",
         {step, ex(ramp(0, lsb, tick, 0))},
         1,
         1,
         0.0,
         VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT,
         1290},
        {"ramp of no ticks",
         {step, ex(ramp(0, lsb, 0.0, 3))},
         1,
         1,
         0.0,
         VELMORA_ERR_STIMULUS_INVALID_DURATION,
         1293},
        {"level of no ticks",
         {ex(set(0.0, 0.0))},
         1,
         1,
         0.0,
         VELMORA_ERR_STIMULUS_INVALID_DURATION,
         1293},
        {"no ticks left at the last iteration",
         {ex(delta(0.0, 0.0, 3 * tick, -3 * tick))},
         3,
         1, // -3 ticks round to -2
         0.0,
         VELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA,
         1296},
        {"holding level pushes below code 0",
         {ex(set(0.2, tick))},
         1,
         1,
         0.1,
         VELMORA_ERR_STIMULUS_INVALID_VALUE,
         1299},
        {"last iteration below code 0",
         {ex(delta(0.2, 0.1, tick, 0.0))},
         2,
         1,
         0.0,
         VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA,
         1302},
        {"ramp running past the DAC",
         {step, ex(ramp(0.25, 0.001, tick, 10))},
         1,
         1,
         0.0,
         VELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE,
         1305},
    };
    for (const RefusalCase& c : cases) {
        // A new device and stimulus for each case, so nothing carries over from the one before.
        StimulusDevice hw(kKovo);
        Vcmd v(&hw);
        for (const auto& r : c.records) {
            v.add_segment_ex(r);
        }
        v.delta_count = c.deltas;
        v.repeat_count = c.repeats;
        Bytes out(3, 0xEE);
        const Thrown t = thrown_by([&] { v.encode_stream(out, true, true, c.hold); });
        EXPECT_EQ(t.code, c.code) << c.name;
        EXPECT_EQ(t.location, stimulus_location(c.line, "encode_stream")) << c.name;
        // A refused call must leave the caller's vector as it was, so the checks have to come
        // before the first write.
        EXPECT_EQ(out, Bytes(3, 0xEE)) << c.name;
        const Thrown s = thrown_by([&] { v.stream_size(true, true, c.hold); });
        EXPECT_EQ(s.code, c.code) << c.name;
        EXPECT_EQ(s.location, stimulus_location(c.line, "stream_size")) << c.name;
    }
    // Counts that are not played need not be valid.
    StimulusDevice hw(kKovo);
    Vcmd v(&hw);
    v.add_segment_ex(step);
    v.delta_count = 0;
    v.repeat_count = 0;
    // 6 bytes for the level and 2 for the end marker, although both counts are 0.
    EXPECT_EQ(v.stream_size(false, false, 0.0), 8u);
}

TEST(KovoStream, ATooLargeStreamIsRefusedBeforeItIsBuilt) {
    StimulusDevice hw(kKovo);
    const double lsb = hw.lsb();
    const double tick = hw.dlsb();
    // Valid for the device: 64 segments, 62 ramps of 256 one-tick steps, 255 delta iterations
    // and 127 repeats: about 3 GB of level records.
    Vcmd big(&hw);
    big.add_segment(set(0.0, tick));
    for (int i = 0; i < 62; ++i) {
        big.add_segment(ramp(0.0, lsb, tick, 256));
    }
    big.add_segment(set(0.0, tick));
    big.delta_count = 255;
    big.repeat_count = 127;
    // The device's own limits accept this stimulus, so the refusal below comes from the size of
    // the stream alone.
    EXPECT_EQ(big.verify(), VELMORA_ERR_OK);
    Bytes out(3, 0xEE);
    // An unchanged capacity shows that no memory was reserved before the size was checked.
    const std::size_t capacity = out.capacity();
    const Thrown t = thrown_by([&] { big.encode_stream(out, true, true, 0.0); });
    EXPECT_EQ(t.code, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    EXPECT_EQ(t.location, stimulus_location(1310, "encode_stream"));
    EXPECT_EQ(out, Bytes(3, 0xEE));
    EXPECT_EQ(out.capacity(), capacity);
    // Counts far beyond the device's still end in the same refusal, not in an overflow.
    big.delta_count = std::numeric_limits<int>::max();
    // The two counts multiply to nearly 2^62, and a pass takes 95,244 bytes, so a plain 64-bit
    // product would wrap and could pass for a small size.
    big.repeat_count = std::numeric_limits<int>::max();
    EXPECT_EQ(thrown_by([&] { big.stream_size(true, true, 0.0); }).code,
              VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
}

TEST(KovoStream, TheLargestStreamIsBuiltWhole) {
    StimulusDevice hw(kKovo);
    const double tick = hw.dlsb();
    // Two one-tick steps and a flat ramp of one-tick steps: 6 bytes a level, 2 for the end.
    const int levels = static_cast<int>((OrvanecAPI::kKovoStreamMaxBytes - 2) / 6);
    Vcmd v(&hw);
    v.add_segment(set(0.0, tick));
    v.add_segment(ramp(0.0, 0.0, tick, levels - 2));
    v.add_segment(set(0.0, tick));
    Bytes out;
    v.encode_stream(out, true, true, 0.0);
    // The limit is inclusive: a stream of exactly this size is still built.
    EXPECT_EQ(out.size(), OrvanecAPI::kKovoStreamMaxBytes);
    // The high byte of 0x8000, so the end marker was written in full.
    EXPECT_EQ(out[out.size() - 1], 0x80);
    // One level more does not fit.
    Vcmd over(&hw);
    over.add_segment(set(0.0, tick));
    over.add_segment(ramp(0.0, 0.0, tick, levels - 1));
    over.add_segment(set(0.0, tick));
    EXPECT_EQ(thrown_by([&] { over.stream_size(true, true, 0.0); }).code,
              VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    // Nor does one hold record more.
    Vcmd held(&hw);
    // The second tick needs a hold record, which puts the stream 4 bytes over the limit with the
    // number of levels unchanged.
    held.add_segment(set(0.0, 2 * tick));
    held.add_segment(ramp(0.0, 0.0, tick, levels - 2));
    held.add_segment(set(0.0, tick));
    EXPECT_EQ(thrown_by([&] { held.stream_size(true, true, 0.0); }).code,
              VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
}

} // namespace
