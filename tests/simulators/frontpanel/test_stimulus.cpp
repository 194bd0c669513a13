// Stimulus images as the modules store them, and what they play into the acquisition stream.
#include "acquire.h"

using namespace simtest;

namespace {

const ModelUnderTest kLorimel{"Lorimel", 8, 1, "lorimel", 9, {}, 0, 67, true};
const ModelUnderTest kSkiv{"Skiv130", 4, 130, "skiv", 3, {0, 1}, 16, 32, true};
const ModelUnderTest kDelvar{"Delvar129", 5, 129, "delvar", 4, {0}, 16, 16, true};
const ModelUnderTest kOrvane{"Orvane", 2, 1, "orvane", 1, {}, 0, 8, false};
const ModelUnderTest kOrvanePlus{"OrvanePlus", 3, 1, "orvaneplus", 2, {}, 0, 16, false};
const ModelUnderTest kKelvo{"Kelvo128", 7, 128, "kelvo", 8, {0, 1}, 32, 64, true};

class Stimulus : public SimTest {
protected:
    Host& open(const ModelUnderTest& m) {
        attach("UNIT", m.deviceType, m.version);
        host_ = std::make_unique<Host>();
        host_->openConfigured("UNIT", m.design);
        if (!m.slots.empty())
            configureSlots(*host_, m);
        fpsim_set_data_mode("UNIT", FPSIM_DATA_COMMAND);
        return *host_;
    }

    // Loads a stimulus as the host does: header on 0x90, images on 0x80 + k and 0x91 + k.
    void load(int model, int slot, const std::vector<TestSegment>& segs, int deltaCount,
              int repeatCount) {
        const int d = model == 2 ? deltaCount : deltaCount - 1;
        const int r = model == 2 ? repeatCount : repeatCount - 1;
        const uint8_t type = model >= 6 ? 0xC0 : 0x30;
        ASSERT_EQ(host_->packet(static_cast<uint8_t>(d), static_cast<uint8_t>(segs.size()),
                                static_cast<uint8_t>(((r << 4) | slot) & 0xFF),
                                static_cast<uint8_t>(type | ((r >> 4) & 7))),
                  4);
        ASSERT_EQ(host_->block(0x80 + slot, 1024, segmentImage(segs)), 1024);
        ASSERT_EQ(host_->block(0x91 + slot, 1024, extensionImage(segs)), 1024);
    }

    // Channel 0's words over `samples` samples, from a stream of C channels with or without headers.
    std::vector<int> channelWords(const ModelUnderTest& m, int samples,
                                  std::vector<uint16_t>* statuses = nullptr) {
        const int frames = (samples + 127) / 128;
        std::vector<uint8_t> data;
        const int bytes = frames * frameBytes(m);
        EXPECT_EQ(host_->read(0xA0, 2, bytes, data), bytes);
        std::vector<int> out;
        std::size_t w = 0;
        for (int f = 0; f < frames; ++f) {
            if (m.header) {
                if (statuses != nullptr)
                    statuses->push_back(word(data, w));
                w += 3;
            }
            for (int row = 0; row < 128; ++row, w += static_cast<std::size_t>(m.channels)) {
                if (static_cast<int>(out.size()) < samples)
                    out.push_back(word(data, w));
            }
        }
        return out;
    }

    std::unique_ptr<Host> host_;
};

// Expands runs of (code, samples) into a sample list.
std::vector<int> runs(std::initializer_list<std::pair<int, int>> r) {
    std::vector<int> out;
    for (const auto& [code, n] : r)
        out.insert(out.end(), static_cast<std::size_t>(n), code);
    return out;
}

TEST_F(Stimulus, TestEncoderMatchesTheDeviceFormat) {
    // Reference entries of the device format, checked here so the images below are trustworthy.
    TestSegment step;
    step.code = 2048;
    step.ticks = 1000;
    auto img = segmentImage({step});
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x08, 0xE8, 0x03}));
    TestSegment ramp;
    ramp.kind = 2;
    ramp.code = 2048;
    ramp.rampSteps = 300;
    ramp.ticks = 5;
    ramp.rampStepCode = 2;
    img = segmentImage({ramp});
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x38, 0x4B, 0x01}));
    const auto ext = extensionImage({ramp});
    EXPECT_EQ(ext[2], 0x12);
    EXPECT_EQ(ext[3], 0x00);
    TestSegment delta;
    delta.deltaCode = -2;
    delta.deltaTicks = 100;
    img = segmentImage({delta});
    EXPECT_EQ(std::vector<uint8_t>(img.begin() + 256, img.begin() + 260),
              (std::vector<uint8_t>{0xFE, 0x0F, 0x64, 0x00}));
}

TEST_F(Stimulus, ImagesAreStoredAsTheSegmentsTheyEncode) {
    open(kSkiv);
    std::vector<TestSegment> segs(4);
    segs[0].code = 600;
    segs[0].ticks = 70000; // beyond 16 bits: the high bits travel in the extension image
    segs[0].digitalOut = 5;
    segs[0].slew = 1;
    segs[1].kind = 3;
    segs[1].code = 100;
    segs[1].rampSteps = 5000;
    segs[1].ticks = 2000;
    segs[1].rampStepCode = 9;
    segs[2].code = 4095;
    segs[2].ticks = 3;
    segs[2].deltaCode = -7;
    segs[2].deltaTicks = -1;
    segs[3].code = 512;
    segs[3].ticks = 1;
    load(3, 7, segs, 3, 20);
    EXPECT_TRUE(violations("UNIT").empty());

    fpsim_stimulus_info info{};
    ASSERT_EQ(fpsim_stimulus_get("UNIT", 7, &info), FPSIM_OK);
    EXPECT_EQ(info.loaded, 1);
    EXPECT_EQ(info.segment_count, 4);
    EXPECT_EQ(info.delta_count, 3);
    EXPECT_EQ(info.repeat_count, 20);
    fpsim_segment s{};
    ASSERT_EQ(fpsim_stimulus_segment_get("UNIT", 7, 0, &s), FPSIM_OK);
    EXPECT_EQ(s.kind, FPSIM_SEGMENT_STEP);
    EXPECT_EQ(s.code, 600);
    EXPECT_EQ(s.ticks, 70000);
    EXPECT_EQ(s.digital_out, 5);
    EXPECT_EQ(s.slew_byte, 3);
    ASSERT_EQ(fpsim_stimulus_segment_get("UNIT", 7, 1, &s), FPSIM_OK);
    EXPECT_EQ(s.kind, FPSIM_SEGMENT_RAMP_DOWN);
    EXPECT_EQ(s.code, 100);
    EXPECT_EQ(s.ramp_steps, 5000);
    EXPECT_EQ(s.ticks, 2000);
    EXPECT_EQ(s.ramp_step_code, 9);
    ASSERT_EQ(fpsim_stimulus_segment_get("UNIT", 7, 2, &s), FPSIM_OK);
    EXPECT_EQ(s.delta_code, -7);
    EXPECT_EQ(s.delta_ticks, -1);
    EXPECT_EQ(fpsim_stimulus_segment_get("UNIT", 7, 4, &s), FPSIM_E_INVALID_ARGUMENT);
}

TEST_F(Stimulus, MalformedImagesAreRefused) {
    open(kKelvo);
    std::vector<TestSegment> segs(1);
    segs[0].ticks = 10;
    auto seg = segmentImage(segs);
    seg[512] ^= 1; // the table copy differs
    ASSERT_EQ(host_->packet(0, 1, 7, 0xC0), 4);
    EXPECT_EQ(host_->block(0x87, 1024, seg), FPSIM_E_MALFORMED);
    seg = segmentImage(segs);
    seg[1023] = 1; // tail not zero
    EXPECT_EQ(host_->block(0x87, 1024, seg), FPSIM_E_MALFORMED);
    seg = segmentImage(segs);
    seg[1] |= 0x10; // kind bits 01: no such kind
    seg[513] |= 0x10;
    ASSERT_EQ(host_->block(0x87, 1024, seg), 1024);
    EXPECT_EQ(host_->block(0x98, 1024, extensionImage(segs)), FPSIM_E_MALFORMED);
    EXPECT_EQ(host_->block(0x87, 512, segmentImage(segs)), FPSIM_E_INVALID_BLOCK_SIZE);
    EXPECT_EQ(violations("UNIT").size(), 4u);
    fpsim_stimulus_info info{};
    fpsim_stimulus_get("UNIT", 7, &info);
    EXPECT_EQ(info.loaded, 0);
}

// Lorimel: 50 us samples and 10 us ticks, so five ticks per sample; codes rise with the volts.
TEST_F(Stimulus, LoadedStimulusPlaysItsLevelsAndTicksFromTheFirstFrame) {
    const ModelUnderTest& m = kLorimel;
    open(m);
    std::vector<TestSegment> segs(4);
    segs[0].code = 2148;
    segs[0].ticks = 50; // 10 samples
    segs[1].code = 1948;
    segs[1].ticks = 25; // 5 samples
    segs[2].kind = 2;   // ramp up: 3 steps of 10 ticks, 3 codes apart
    segs[2].code = 2048;
    segs[2].rampSteps = 3;
    segs[2].ticks = 10;
    segs[2].rampStepCode = 3;
    segs[3].kind = 3; // ramp down
    segs[3].code = 2000;
    segs[3].rampSteps = 2;
    segs[3].ticks = 5;
    segs[3].rampStepCode = 10;
    load(9, 0, segs, 1, 1);
    // Started before the acquisition: it begins with sample 0 and the first header says so.
    ASSERT_EQ(host_->packet(0x01, 0x00, 0x00, 0xA0), 4);
    startAcquisition(*host_, m);
    std::vector<uint16_t> status;
    const auto words = channelWords(m, 256, &status);
    const auto expected =
        runs({{2148, 10}, {1948, 5}, {2048, 2}, {2051, 2}, {2054, 2}, {2000, 1}, {1990, 1}});
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(words[i], expected[i]) << "sample " << i;
    for (std::size_t i = expected.size(); i < words.size(); ++i)
        ASSERT_EQ(words[i], 2048) << "sample " << i;
    EXPECT_EQ(status, (std::vector<uint16_t>{1, 0}));
}

TEST_F(Stimulus, DeltaIterationsAndRepeatsPlayInOrder) {
    const ModelUnderTest& m = kLorimel;
    open(m);
    std::vector<TestSegment> segs(2);
    segs[0].code = 2100;
    segs[0].ticks = 10; // 2 samples, one more per iteration
    segs[0].deltaCode = 10;
    segs[0].deltaTicks = 5;
    segs[1].code = 2048;
    segs[1].ticks = 5;
    load(9, 1, segs, 2, 2);
    // Every channel follows the first stimulus: stimulus 1 is started but not heard, so start both.
    load(9, 0, segs, 2, 2);
    ASSERT_EQ(host_->packet(0x03, 0x00, 0x00, 0xA0), 4);
    startAcquisition(*host_, m);
    const auto words = channelWords(m, 20);
    const auto once = runs({{2100, 2}, {2048, 1}, {2110, 3}, {2048, 1}});
    std::vector<int> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(words[i], expected[i]) << "sample " << i;
}

TEST_F(Stimulus, StartDuringAnAcquisitionBeginsAtTheNextFrame) {
    const ModelUnderTest& m = kSkiv; // slot 7, inverted 10-bit DAC with zero at 512
    open(m);
    std::vector<TestSegment> segs(1);
    segs[0].code = 400;
    segs[0].ticks = 2; // 100 us ticks: 4 samples
    load(3, 7, segs, 1, 1);
    // Holding level first: wire-in 0x16 and trigger-in 0x44 bit 7.
    host_->wire(0x16, 500);
    host_->update();
    ASSERT_EQ(host_->trigger(0x44, 7), FPSIM_OK);
    int hold = 0;
    ASSERT_EQ(fpsim_hold_get("UNIT", 7, &hold), FPSIM_OK);
    EXPECT_EQ(hold, 500);

    startAcquisition(*host_, m);
    std::vector<uint8_t> data;
    ASSERT_EQ(host_->read(0xA0, 2, 100, data), 100); // inside frame 0
    ASSERT_EQ(host_->packet(0x80, 0x00, 0x00, 0x28), 4);
    ASSERT_EQ(host_->read(0xA0, 2, 2 * frameBytes(m) - 100, data), 2 * frameBytes(m) - 100);
    // Frame 0 plays the hold; frame 1 carries raw status bit 7 and the stimulus on top of the hold.
    const std::size_t frame1 = (static_cast<std::size_t>(frameBytes(m)) - 100) / 2;
    EXPECT_EQ(word(data, frame1 - 32), 500);
    EXPECT_EQ(word(data, frame1), 0x80);
    for (int row = 0; row < 6; ++row) {
        EXPECT_EQ(word(data, frame1 + 3 + static_cast<std::size_t>(row) * 32),
                  row < 4 ? 500 + 400 - 512 : 500)
            << row;
    }
    // Stopping the slot returns the channel to its hold at once.
    ASSERT_EQ(host_->packet(0x80, 0x00, 0x01, 0x28), 4);
    fpsim_stimulus_info info{};
    fpsim_stimulus_get("UNIT", 7, &info);
    EXPECT_EQ(info.playing, 0);
}

TEST_F(Stimulus, HoldingDacWordsLandOnTheirIndex) {
    open(kSkiv);
    host_->wire(0x00, 0x3800 | (530 & 0x3FF));
    host_->update();
    ASSERT_EQ(host_->trigger(0x40, 0), FPSIM_OK);
    host_->wire(0x00, 0x3E00);
    host_->update();
    ASSERT_EQ(host_->trigger(0x40, 0), FPSIM_OK);
    int code = 0;
    fpsim_dac_word_get("UNIT", 14, &code);
    EXPECT_EQ(code, 530);
    fpsim_dac_word_get("UNIT", 15, &code);
    EXPECT_EQ(code, 0x200);

    fpsim_detach_all();
    open(kOrvane);
    host_->wire(0x00, 0x4800);
    host_->update();
    ASSERT_EQ(host_->trigger(0x40, 0), FPSIM_OK);
    fpsim_dac_word_get("UNIT", 1, &code);
    EXPECT_EQ(code, 0x800);
}

TEST_F(Stimulus, OrvaneStaircasePlaysWithTheAcquisition) {
    const ModelUnderTest& m = kOrvane;
    open(m);
    // Entries {code, ticks}: 100 us ticks, so each tick is two samples at 50 us.
    const std::vector<uint8_t> staircase = {0x10, 0x08, 0x02, 0x00, 0xF0, 0x07, 0x01, 0x00};
    host_->wire(0x0B, 2);
    host_->update();
    ASSERT_EQ(host_->trigger(0x40, 3), FPSIM_OK);
    ASSERT_EQ(host_->block(0x80, 8, staircase), 8);
    fpsim_stimulus_info info{};
    fpsim_stimulus_get("UNIT", 0, &info);
    EXPECT_EQ(info.segment_count, 2);
    startAcquisition(*host_, m);
    const auto words = channelWords(m, 8);
    // Channel 0 of the host is the last position of an Orvane row; every channel plays the same.
    EXPECT_EQ(words, (std::vector<int>{0x810, 0x810, 0x810, 0x810, 0x7F0, 0x7F0, 0x800, 0x800}));

    // An image whose length does not match the armed count is refused.
    host_->wire(0x0B, 3);
    host_->update();
    host_->trigger(0x40, 3);
    EXPECT_EQ(host_->block(0x80, 8, staircase), FPSIM_E_MALFORMED);
}

TEST_F(Stimulus, OrvanePlusStartsItsStimulusWithTheAcquisitionUnlessTold) {
    const ModelUnderTest& m = kOrvanePlus;
    std::vector<TestSegment> segs(1);
    segs[0].code = 1000;
    segs[0].ticks = 1;
    for (bool start : {true, false}) {
        SCOPED_TRACE(start);
        fpsim_detach_all();
        open(m);
        load(2, 0, segs, 1, 1); // counts sent as they are on this model
        fpsim_stimulus_info info{};
        fpsim_stimulus_get("UNIT", 0, &info);
        EXPECT_EQ(info.delta_count, 1);
        EXPECT_EQ(info.repeat_count, 1);
        StartOptions o;
        o.startStimuli = start;
        startAcquisition(*host_, m, o);
        const auto words = channelWords(m, 3);
        EXPECT_EQ(words[0], start ? 1000 : 2048);
        EXPECT_EQ(words[2], 2048);
    }
}

// Trigger-in 0x40 bit 2 is how the host stops (and, before a reload, silences) the stimulus of
// Orvane and Orvane Plus, also during a run: the data must keep flowing until the acquisition
// stop trigger.
TEST_F(Stimulus, OrvaneStimulusStopLeavesTheAcquisitionRunning) {
    struct Case {
        const ModelUnderTest* model;
        int code; // what the stimulus plays on every channel
    };
    for (const Case& c : {Case{&kOrvane, 0x810}, Case{&kOrvanePlus, 1000}}) {
        const ModelUnderTest& m = *c.model;
        SCOPED_TRACE(m.name);
        fpsim_detach_all();
        open(m);
        // One level of 60000 ticks of 100 us: far longer than the test reads.
        const auto loadLong = [&] {
            if (m.model == 1) {
                host_->wire(0x0B, 1);
                host_->update();
                ASSERT_EQ(host_->trigger(0x40, 3), FPSIM_OK);
                ASSERT_EQ(host_->block(0x80, 4, {0x10, 0x08, 0x60, 0xEA}), 4);
            } else {
                std::vector<TestSegment> segs(1);
                segs[0].code = c.code;
                segs[0].ticks = 60000;
                load(2, 0, segs, 1, 1);
            }
        };
        loadLong();
        startAcquisition(*host_, m);
        auto words = channelWords(m, 128);
        EXPECT_EQ(words[0], c.code);
        EXPECT_EQ(words[127], c.code);

        ASSERT_EQ(host_->trigger(0x40, 2), FPSIM_OK);
        fpsim_acquisition_info info{};
        ASSERT_EQ(fpsim_acquisition_get("UNIT", &info), FPSIM_OK);
        EXPECT_EQ(info.running, 1);
        fpsim_stimulus_info stim{};
        fpsim_stimulus_get("UNIT", 0, &stim);
        EXPECT_EQ(stim.playing, 0);
        words = channelWords(m, 128);
        EXPECT_EQ(words, std::vector<int>(128, 2048)); // back on the holding level

        // A reload during the run keeps the stream going; the stimulus waits for the next start.
        loadLong();
        words = channelWords(m, 128);
        EXPECT_EQ(words, std::vector<int>(128, 2048));

        // Only the acquisition stop ends the data.
        ASSERT_EQ(host_->trigger(0x42, 2), FPSIM_OK);
        ASSERT_EQ(fpsim_acquisition_get("UNIT", &info), FPSIM_OK);
        EXPECT_EQ(info.running, 0);
        std::vector<uint8_t> data;
        EXPECT_EQ(host_->read(0xA0, 2, 2, data), FPSIM_E_TIMEOUT);
        EXPECT_TRUE(violations("UNIT").empty());
    }
}

// Every load brings its own header: images never reuse the counts of an earlier load, and a
// header that announces more segments than an image carries is refused instead of played cut.
TEST_F(Stimulus, ImagesNeedAFreshHeaderWithinTheirSixtyFourEntries) {
    open(kKelvo);
    std::vector<TestSegment> segs(2);
    segs[0].code = 300;
    segs[0].ticks = 10;
    segs[1].code = 512;
    segs[1].ticks = 1;
    const auto stored = [] {
        fpsim_stimulus_info info{};
        EXPECT_EQ(fpsim_stimulus_get("UNIT", 7, &info), FPSIM_OK);
        return info.loaded != 0 ? info.segment_count : -1;
    };
    // No header at all.
    EXPECT_EQ(host_->block(0x87, 1024, segmentImage(segs)), FPSIM_E_MALFORMED);
    EXPECT_EQ(stored(), -1);
    load(8, 7, segs, 1, 1);
    EXPECT_EQ(stored(), 2);
    // A second load without its header.
    EXPECT_EQ(host_->block(0x87, 1024, segmentImage({segs[0]})), FPSIM_E_MALFORMED);
    EXPECT_EQ(stored(), 2);

    // The count byte: 65 and 0 (the low byte of 256) exceed the 64 entries of an image.
    for (const uint8_t count : {uint8_t{65}, uint8_t{0}}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(host_->packet(0, count, 0x07, 0xC0), FPSIM_E_MALFORMED);
        EXPECT_EQ(host_->block(0x87, 1024, segmentImage(segs)), FPSIM_E_MALFORMED);
        EXPECT_EQ(stored(), 2);
    }
    EXPECT_EQ(violations("UNIT").size(), 6u);

    // A full image of 64 entries loads and plays all of them.
    std::vector<TestSegment> full(64);
    for (int i = 0; i < 64; ++i) {
        full[static_cast<std::size_t>(i)].code = 100 + i;
        full[static_cast<std::size_t>(i)].ticks = 1;
    }
    load(8, 7, full, 1, 1);
    EXPECT_EQ(stored(), 64);
    fpsim_segment last{};
    ASSERT_EQ(fpsim_stimulus_segment_get("UNIT", 7, 63, &last), FPSIM_OK);
    EXPECT_EQ(last.code, 163);
}

// What the decoder would otherwise skip must be empty: delta words of ramps, and everything past
// the header's count. A refused load keeps the stimulus stored before.
TEST_F(Stimulus, StrayFieldsInImagesAreRefused) {
    open(kKelvo);
    std::vector<TestSegment> segs(3);
    segs[0].code = 300;
    segs[0].ticks = 10;
    segs[1].kind = 2;
    segs[1].code = 300;
    segs[1].rampSteps = 4;
    segs[1].ticks = 2;
    segs[1].rampStepCode = 1;
    segs[2].code = 512;
    segs[2].ticks = 1;
    load(8, 7, segs, 1, 1);

    struct Case {
        const char* name;
        int count; // header segment count
        bool extension;
        std::size_t at; // byte to set in the image
    };
    const Case cases[] = {
        {"entry past the count", 2, false, 2 * 4},
        {"extension entry past the count", 3, true, 5 * 4 + 2},
        {"delta word past the count", 3, false, 256 + 10 * 4},
        {"extension delta word past the count", 3, true, 256 + 63 * 4 + 3},
        {"delta word of a ramp", 3, false, 256 + 1 * 4},
        {"extension delta word of a ramp", 3, true, 256 + 1 * 4 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seg = segmentImage(segs);
        auto ext = extensionImage(segs);
        auto& image = c.extension ? ext : seg;
        image[c.at] = 1;
        if (c.at < 256)
            image[c.at + 512] = 1; // keep the table copy equal
        ASSERT_EQ(host_->packet(0, static_cast<uint8_t>(c.count), 0x07, 0xC0), 4);
        ASSERT_EQ(host_->block(0x87, 1024, seg), 1024);
        EXPECT_EQ(host_->block(0x98, 1024, ext), FPSIM_E_MALFORMED);
        fpsim_stimulus_info info{};
        fpsim_stimulus_get("UNIT", 7, &info);
        EXPECT_EQ(info.segment_count, 3);
    }
    EXPECT_EQ(violations("UNIT").size(), std::size(cases));
    // The same images, clean, still load.
    load(8, 7, segs, 1, 1);
}

TEST_F(Stimulus, DelvarStatusBitsAreTheStimulusIndex) {
    const ModelUnderTest& m = kDelvar;
    open(m);
    std::vector<TestSegment> segs(1);
    segs[0].code = 500;
    segs[0].ticks = 1;
    load(4, 0, segs, 1, 1);
    load(4, 5, segs, 1, 1);
    ASSERT_EQ(host_->packet(0x21, 0x00, 0x00, 0x28), 4);
    startAcquisition(*host_, m);
    std::vector<uint16_t> status;
    channelWords(m, 128, &status);
    EXPECT_EQ(status, (std::vector<uint16_t>{0x21}));
}

} // namespace
