// Frame decoding: hand-worked streams, and split invariance for the layout of every model
// (one call against a cut at every even offset and at random offsets).
#include "acquisition/frame_decoder_fpga.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace OrvanecAPI;

// Feeds hand-built byte streams to FpgaFrameDecoder and checks what it reports to a sink. stream()
// turns a config from configFor() and a list of header words into bytes. decode() then calls back
// into the Recorder, which keeps the samples by channel and the other calls as strings in one
// list, so their relative order can be compared too. prepare() has to accept the config before
// decode() takes bytes. The last test runs the same stream whole and in pieces through decodeCut()
// and requires equal results, so state carried between decode() calls is covered as well.
class Recorder : public FrameSink {
public:
    explicit Recorder(int channels) : words(static_cast<std::size_t>(channels)) {}
    int mapChannel(int position) override { return map ? map(position) : position; }
    bool hasSoftwareStimulusStatus() override { return software != 0; }
    std::uint32_t takeSoftwareStimulusStatus() override { return software; }
    // The bounds-checked at() throws for a channel outside the recorder, so a position mapped out
    // of range must be dropped by the decoder before it gets here.
    void push(int channel, std::int16_t word) override {
        words.at(static_cast<std::size_t>(channel)).push_back(word);
    }
    void endFrame(std::uint16_t status) override {
        events.push_back("end " + std::to_string(status));
    }
    void finish() override { ++finishes; }
    void acquireEvents(bool started) override { events.push_back(started ? "acq 1" : "acq 0"); }
    // A zero status leaves no entry, so the expected lists name only frames with stimulus bits set
    // and do not show whether a call with zero took place.
    void stimulusEvents(std::uint16_t status, std::uint64_t total) override {
        if (status != 0) {
            events.push_back("stim " + std::to_string(status) + " @" + std::to_string(total));
        }
    }
    void streamEnded() override { events.push_back("ended"); }

    std::function<int(int)> map;
    // Zero means no software status is pending. Taking the value does not clear it, so it stays on
    // offer for the whole test.
    std::uint32_t software = 0;
    std::vector<std::vector<std::int16_t>> words;
    std::vector<std::string> events;
    int finishes = 0;
};

// Low byte first, and bits above the 16th are cut off: 1002 is 0x03EA and becomes EA 03.
void put(std::vector<unsigned char>& s, unsigned w) {
    s.push_back(static_cast<unsigned char>(w & 0xFF));
    s.push_back(static_cast<unsigned char>(w >> 8));
}

// Frames of S x C words valued 1000 x frame + word index; header words as given.
std::vector<unsigned char> stream(const FrameStreamConfig& c,
                                  const std::vector<std::vector<unsigned>>& headers, int frames) {
    std::vector<unsigned char> s;
    for (int f = 0; f < frames; ++f) {
        if (c.hasHeader) {
            for (int h = 0; h < c.headerBytes / 2; ++h) {
                // Header words that the caller did not list are written as zero, so a test names
                // only the words it cares about and may pass an empty list.
                put(s,
                    f < static_cast<int>(headers.size()) && h < static_cast<int>(headers[f].size())
                        ? headers[f][h]
                        : 0);
            }
        }
        // The step of 1000 shows in a failed comparison which frame a word came from: 2002 is word
        // 2 of the third frame. This holds while a frame has at most 1000 words and the values fit
        // a signed 16-bit sample.
        for (unsigned i = 0; i < c.samplesPerFrame * static_cast<unsigned>(c.channelCount); ++i) {
            put(s, 1000U * static_cast<unsigned>(f) + i);
        }
    }
    return s;
}

// Takes the header shape from the model's layout row. The allStimuliFirst and continuous flags are
// not touched here; tests that need them set them afterwards.
FrameStreamConfig configFor(const FrameLayout& row, int channels, unsigned samples) {
    FrameStreamConfig c;
    c.model = row.model;
    c.channelCount = channels;
    c.hasHeader = row.hasHeader;
    c.headerBytes = row.headerBytes;
    c.samplesPerFrame = samples;
    return c;
}

TEST(FpgaFrameDecoder, HeaderStreamWorkedByHand) {
    FrameStreamConfig c = configFor(*frameLayoutFor(VELMORA_HW_MODEL_DELVAR), 2, 2);
    std::vector<unsigned char> s = stream(c, {{0x0001}, {0x0000}, {0x0004}}, 3);
    FpgaFrameDecoder d;
    ASSERT_EQ(d.prepare(c), VELMORA_ERR_OK);
    Recorder r(2);
    EXPECT_EQ(d.decode(s.data(), s.size(), r), s.data() + s.size());
    // A frame's own status comes with its "end" entry. The first frame reports its stimulus ahead
    // of that and has no "acq" entry; later frames give "end", "acq", then the stimulus with the
    // number of the frame's first sample, here 4 for the third frame of two samples each.
    EXPECT_EQ(r.events, (std::vector<std::string>{"stim 1 @0", "end 1", "end 0", "acq 0", "end 4",
                                                  "acq 1", "stim 4 @4"}));
    // Words are interleaved by channel within a sample: the first frame holds 0 1 2 3, so channel
    // 0 gets 0 and 2 and channel 1 gets 1 and 3.
    EXPECT_EQ(r.words[0], (std::vector<std::int16_t>{0, 2, 1000, 1002, 2000, 2002}));
    EXPECT_EQ(r.words[1], (std::vector<std::int16_t>{1, 3, 1001, 1003, 2001, 2003}));
    // Three frames of two samples were decoded, yet the total stands at 4: it is still the start
    // of the last frame, which no following frame has closed.
    EXPECT_EQ(d.totalSamples(), 4U);
}

TEST(FpgaFrameDecoder, StatusBitsByModel) {
    struct Row {
        int model;
        const char* first;
    };
    // The same header word 0x0080 has to arrive as 1 on the first three models and unchanged as
    // 128 on the other two, so the place of the stimulus bits depends on the model.
    for (const Row& row :
         {Row{VELMORA_HW_MODEL_SKIV, "stim 1 @0"}, Row{VELMORA_HW_MODEL_CASTRA, "stim 1 @0"},
          Row{VELMORA_HW_MODEL_KELVO, "stim 1 @0"}, Row{VELMORA_HW_MODEL_DELVAR, "stim 128 @0"},
          Row{VELMORA_HW_MODEL_LORIMEL, "stim 128 @0"}}) {
        FrameStreamConfig c = configFor(*frameLayoutFor(row.model), 1, 1);
        std::vector<unsigned char> s = stream(c, {{0x0080}}, 1);
        FpgaFrameDecoder d;
        d.prepare(c);
        Recorder r(1);
        d.decode(s.data(), s.size(), r);
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events[0], row.first) << "model " << row.model;
    }
}

TEST(FpgaFrameDecoder, EndMarkStopsBeforeTheFramesStimulusEvents) {
    FrameStreamConfig c = configFor(*frameLayoutFor(VELMORA_HW_MODEL_SKIV), 1, 2);
    // The second frame carries status 0x0100, which this model reports as 2, and a nonzero header
    // word 1 as its end mark. The third frame is there to show that nothing behind the mark is
    // decoded.
    std::vector<unsigned char> s = stream(c, {{0x0080}, {0x0100, 1}}, 3);
    FpgaFrameDecoder d;
    d.prepare(c);
    Recorder r(1);
    const unsigned char* stop = d.decode(s.data(), s.size(), r);
    // Frame one takes 6 header bytes and 4 sample bytes, and word 0 of the next header another 2,
    // so decoding stops at offset 12 with the marking word itself not consumed.
    EXPECT_EQ(stop, s.data() + 6 + 4 + 2); // at word 1 of the second frame
    EXPECT_TRUE(d.streamEnded());
    EXPECT_EQ(r.events,
              (std::vector<std::string>{"stim 1 @0", "end 1", "end 2", "acq 1", "ended"}));
    EXPECT_EQ(r.words[0], (std::vector<std::int16_t>{0, 1}));
    EXPECT_EQ(d.decode(stop, 2, r), stop); // nothing after the end
}

TEST(FpgaFrameDecoder, SoftwareStatusReplacesTheFirstHeader) {
    FrameStreamConfig c = configFor(*frameLayoutFor(VELMORA_HW_MODEL_DELVAR), 1, 1);
    std::vector<unsigned char> s = stream(c, {{0x0001}, {0x0001}}, 2);
    FpgaFrameDecoder d;
    d.prepare(c);
    Recorder r(1);
    // Only the low 16 bits reach the events, so 0x10006 shows as 6 in place of the first header's
    // 1. The recorder still offers the value at the second frame, whose own header status 1 must
    // be used nevertheless.
    r.software = 0x10006;
    d.decode(s.data(), s.size(), r);
    EXPECT_EQ(r.events,
              (std::vector<std::string>{"stim 6 @0", "end 6", "end 1", "acq 1", "stim 1 @1"}));
}

TEST(FpgaFrameDecoder, HeaderlessAllStimuliFirstAndLeadIn) {
    FrameStreamConfig c = configFor(*frameLayoutFor(VELMORA_HW_MODEL_ORVANE), 2, 1);
    // With this flag the first frame reports all 16 status bits, 65535, although the stream has no
    // header to read them from; the second frame reports 0.
    c.allStimuliFirst = true;
    std::vector<unsigned char> s = stream(c, {}, 2);
    FpgaFrameDecoder d;
    d.prepare(c);
    Recorder r(2);
    d.decode(s.data(), s.size(), r);
    // A headerless frame ends when the next one's first word arrives.
    EXPECT_EQ(r.events, (std::vector<std::string>{"stim 65535 @0", "end 65535", "end 0", "acq 0"}));
    // One word is enough to close the second frame, which adds two events to the four above and
    // brings the total to 2.
    d.decode(s.data(), 2, r); // the third frame begins
    EXPECT_EQ(r.events.size(), 6U);
    EXPECT_EQ(d.totalSamples(), 2U);

    // A headerless continuous stream begins with a 10-byte lead-in on the Castra, Kelvo and
    // Lorimel only; on every other model its first bytes are samples.
    for (const FrameLayout& row : frameLayouts) {
        SCOPED_TRACE("model " + std::to_string(row.model));
        const bool leadIn = row.model == VELMORA_HW_MODEL_CASTRA ||
                            row.model == VELMORA_HW_MODEL_KELVO ||
                            row.model == VELMORA_HW_MODEL_LORIMEL;
        FrameStreamConfig lead = configFor(row, 1, 2);
        // Forced off even for models whose layout has a header, so that each row is tried as a
        // headerless stream.
        lead.hasHeader = false;
        lead.continuous = true;
        std::vector<unsigned char> t(10, 0xEE);
        const std::vector<unsigned char> payload = stream(lead, {}, 1);
        t.insert(t.end(), payload.begin(), payload.end());
        FpgaFrameDecoder e;
        e.prepare(lead);
        Recorder q(1);
        // Fourteen bytes go in as seven calls of one word, so the decoder has to remember between
        // calls how much of the lead-in it has already skipped.
        for (std::size_t i = 0; i < t.size(); i += 2) { // cut inside the lead-in too
            e.decode(t.data() + i, 2, q);
        }
        const auto ee = static_cast<std::int16_t>(0xEEEE);
        const std::vector<std::int16_t> expected =
            leadIn ? std::vector<std::int16_t>{0, 1}
                   : std::vector<std::int16_t>{ee, ee, ee, ee, ee, 0, 1};
        EXPECT_EQ(q.words[0], expected);
    }
}

TEST(FpgaFrameDecoder, UnmappedPositionsAreDroppedAndBadConfigsRefused) {
    FrameStreamConfig c = configFor(*frameLayoutFor(VELMORA_HW_MODEL_NIMBRA), 3, 2);
    std::vector<unsigned char> s = stream(c, {}, 1);
    FpgaFrameDecoder d;
    d.prepare(c);
    Recorder r(3);
    // Position 1 goes to channel 7, which does not exist here, while positions 0 and 2 swap ends.
    // Of the words 0 to 5, channel 2 therefore gets 0 and 3, channel 0 gets 2 and 5, and 1 and 4
    // vanish.
    r.map = [](int p) { return p == 1 ? 7 : 2 - p; };
    d.decode(s.data(), s.size(), r);
    EXPECT_EQ(r.words[2], (std::vector<std::int16_t>{0, 3}));
    EXPECT_TRUE(r.words[1].empty());
    EXPECT_EQ(r.words[0], (std::vector<std::int16_t>{2, 5}));

    // In turn: no channels, no samples per frame, an odd header length, and a header announced
    // with zero bytes. After the refusal decode() must consume nothing and return its input
    // pointer.
    for (FrameStreamConfig bad : {FrameStreamConfig{4, 0, true, 6, 128, false, false},
                                  FrameStreamConfig{4, 2, true, 6, 0, false, false},
                                  FrameStreamConfig{4, 2, true, 5, 128, false, false},
                                  FrameStreamConfig{4, 2, true, 0, 128, false, false}}) {
        FpgaFrameDecoder e;
        EXPECT_EQ(e.prepare(bad), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        Recorder q(2);
        EXPECT_EQ(e.decode(s.data(), s.size(), q), s.data());
    }
}

struct Decoded {
    std::vector<std::vector<std::int16_t>> words;
    std::vector<std::string> events;
    std::uint64_t total;
    std::size_t consumed;
};

// Decodes s in pieces that end at the given offsets, then the remainder. The cuts must ascend and
// stay within s, as cut - at is unsigned; equal neighbours are allowed and give an empty piece.
Decoded decodeCut(const FrameStreamConfig& c, const std::vector<unsigned char>& s,
                  const std::vector<std::size_t>& cuts) {
    FpgaFrameDecoder d;
    EXPECT_EQ(d.prepare(c), VELMORA_ERR_OK);
    Recorder r(c.channelCount);
    // The last position maps beyond the channel count, for five channels position 4 to 8, so
    // dropped words are part of the comparison too.
    r.map = [n = c.channelCount](int p) { return p == n - 1 ? n + 3 : (p * 5 + 1) % n; };
    std::size_t at = 0;
    const unsigned char* stop = s.data();
    for (std::size_t cut : cuts) {
        stop = d.decode(s.data() + at, cut - at, r);
        at = cut;
        // Once ended, decode() returns the start of whatever it is given, so feeding further
        // pieces would move stop past the end mark and spoil the consumed count.
        if (d.streamEnded()) {
            break;
        }
    }
    if (!d.streamEnded()) {
        stop = d.decode(s.data() + at, s.size() - at, r);
    }
    return {r.words, r.events, d.totalSamples(), static_cast<std::size_t>(stop - s.data())};
}

TEST(FpgaFrameDecoder, SplitInvariantForEveryModel) {
    // The fixed seed repeats the same random cuts on every run with the same standard library, so
    // a failure can be reproduced.
    std::mt19937 rng(20261214);
    for (const FrameLayout& row : frameLayouts) {
        for (bool endMark : {false, true}) {
            if (endMark && !row.hasEndMark) {
                continue;
            }
            FrameStreamConfig c = configFor(row, 5, 3);
            c.allStimuliFirst = !row.hasHeader;
            c.continuous = row.continuousLead && !row.hasHeader;
            std::vector<std::vector<unsigned>> headers = {
                {0x0180, 0}, {0}, {0x0081, 0}, {0x7F00, endMark ? 5U : 0U}, {0x0100}};
            std::vector<unsigned char> s = stream(c, headers, 5);
            const Decoded whole = decodeCut(c, s, {});
            // Two empty event lists would compare equal, so the reference run must have produced
            // something.
            ASSERT_FALSE(whole.events.empty());
            // Offsets 0 and s.size() are included, which makes the first or the last piece empty.
            // Steps of two keep every 16-bit word whole.
            for (std::size_t cut = 0; cut <= s.size(); cut += 2) {
                const Decoded two = decodeCut(c, s, {cut});
                ASSERT_EQ(two.words, whole.words) << "model " << row.model << " cut " << cut;
                ASSERT_EQ(two.events, whole.events) << "model " << row.model << " cut " << cut;
                ASSERT_EQ(two.total, whole.total);
                ASSERT_EQ(two.consumed, whole.consumed);
            }
            for (int trial = 0; trial < 50; ++trial) {
                std::vector<std::size_t> cuts;
                std::size_t at = 0;
                while (true) {
                    // Steps of 0 to 18 bytes: a zero repeats the previous cut and so tests an
                    // empty call in mid-stream.
                    at += 2 * std::uniform_int_distribution<std::size_t>(0, 9)(rng);
                    if (at > s.size()) {
                        break;
                    }
                    cuts.push_back(at);
                }
                const Decoded many = decodeCut(c, s, cuts);
                ASSERT_EQ(many.words, whole.words) << "model " << row.model;
                ASSERT_EQ(many.events, whole.events) << "model " << row.model;
                ASSERT_EQ(many.total, whole.total);
            }
        }
    }
}

} // namespace
