// The acquisition stream: frame layout, channel order and header of every model, pacing by the
// simulated clock, finite and triggered starts, and the read faults.
#include <thread>

#include "acquire.h"

using namespace simtest;

namespace {

// For slot models the channel count must equal the number of slots times channelsPerSlot, as in 6
// x 16 = 96 for Delvar128. Names become test names and lookup keys, so they must be unique and
// purely alphanumeric.
const std::vector<ModelUnderTest> kModels = {
    {"Orvane", 2, 1, "orvane", 1, {}, 0, 8, false},
    {"OrvanePlus", 3, 1, "orvaneplus", 2, {}, 0, 16, false},
    {"OrvanePlus141", 9, 141, "orvaneplus", 2, {}, 0, 4, false},
    {"Skiv3", 4, 3, "skiv", 3, {0, 1, 2, 3, 4, 5, 6, 7}, 16, 128, true},
    {"Skiv130", 4, 130, "skiv", 3, {0, 1}, 16, 32, true},
    {"Delvar128", 5, 128, "delvar", 4, {1, 2, 3, 4, 5, 6}, 16, 96, true},
    {"Delvar129", 5, 129, "delvar", 4, {0}, 16, 16, true},
    {"Nimbra2", 1, 2, "nimbra", 5, {}, 0, 2, false},
    {"Nimbra1", 1, 1, "nimbra", 5, {}, 0, 1, false},
    {"Castra2", 6, 2, "castra", 6, {0, 1, 2, 3, 4, 5, 6, 7}, 48, 384, true},
    {"Castra129", 6, 129, "castra", 6, {0}, 48, 48, true},
    {"Kelvo128", 7, 128, "kelvo", 8, {0, 1}, 32, 64, true},
    {"Kelvo1", 7, 1, "kelvo", 8, {0, 1, 2, 3, 4, 5, 6, 7}, 32, 256, true},
    {"Lorimel", 8, 1, "lorimel", 9, {}, 0, 67, true},
};

// Holds the Host as a member so that it outlives the reference open() returns and lasts until the
// test ends.
class Stream : public SimTest {
protected:
    // The module must be attached before it can be opened by serial, and slots are written only
    // after the bit file is loaded. The setup helpers' assertions do not stop the calling test, so
    // a failed setup shows up again in later checks.
    Host& open(const ModelUnderTest& m) {
        attach("UNIT", m.deviceType, m.version);
        host_ = std::make_unique<Host>();
        host_->openConfigured("UNIT", m.design);
        if (!m.slots.empty())
            configureSlots(*host_, m);
        return *host_;
    }
    std::unique_ptr<Host> host_;
};

class FrameLayout : public Stream, public ::testing::WithParamInterface<ModelUnderTest> {};

// Two frames read in uneven parts: the header words, then every channel's pattern word at
// its position, continuing across the frame boundary and the read boundaries.
TEST_P(FrameLayout, FramesCarryEveryChannelInTheHostsOrder) {
    // The fixture leaves the simulator unpaced, so data is ready at once and no clock needs
    // advancing.
    const ModelUnderTest& m = GetParam();
    Host& host = open(m);
    startAcquisition(host, m);
    fpsim_acquisition_info info{};
    ASSERT_EQ(fpsim_acquisition_get("UNIT", &info), FPSIM_OK);
    ASSERT_EQ(info.running, 1);
    ASSERT_EQ(info.channels, m.channels);
    ASSERT_EQ(info.header_bytes, m.header ? 6 : 0);

    const int total = 2 * frameBytes(m);
    std::vector<uint8_t> stream;
    int reads = 0;
    while (static_cast<int>(stream.size()) < total) {
        // The product is taken before the remainder, giving lengths of 1956, 3910, 5864 and then
        // 1816 bytes. They are always even, so no word is split, and they pass both below and
        // above the 1024-byte limit where Host::read changes to two transfers.
        const int length =
            std::min(total - static_cast<int>(stream.size()), 2 * (1 + 977 * ++reads % 3001));
        std::vector<uint8_t> part;
        ASSERT_EQ(host.read(0xA0, 2, length, part), length);
        stream.insert(stream.end(), part.begin(), part.end());
    }
    // The log also covers the slot setup and the start, so this catches a refused command that
    // their helpers dropped.
    EXPECT_TRUE(violations("UNIT").empty());

    // One running word index crosses both frames, so an extra or missing word shifts every later
    // comparison.
    std::size_t w = 0;
    for (int frame = 0; frame < 2; ++frame) {
        if (m.header) {
            EXPECT_EQ(word(stream, w++), 0) << "status";
            EXPECT_EQ(word(stream, w++), 0) << "end mark";
            EXPECT_EQ(word(stream, w++), 0);
        }
        for (int row = 0; row < 128; ++row) {
            // Sample numbers run on across frames: row 0 of the second frame is sample 128.
            const long long sample = frame * 128 + row;
            for (int p = 0; p < m.channels; ++p) {
                // The expected word is channel x 1000 + sample, cut to 16 bits: channel 66 at
                // sample 0 wraps to 464. The assertion stops at the first mismatch, since one
                // shift would otherwise report thousands.
                ASSERT_EQ(word(stream, w++), patternWord(channelAt(m, p), sample))
                    << "frame " << frame << " row " << row << " position " << p;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, FrameLayout, ::testing::ValuesIn(kModels),
                         [](const auto& param) { return std::string(param.param.name); });

// Returns a reference into kModels; tests that alter a field take a copy first. An unknown name
// throws, which fails the test instead of running it on a wrong model.
const ModelUnderTest& model(const char* name) {
    for (const auto& m : kModels) {
        if (std::string(name) == m.name)
            return m;
    }
    throw std::runtime_error("no such model");
}

TEST_F(Stream, SkivTurboStreamsTwoChannelsPerBoardInLongFrames) {
    ModelUnderTest m = model("Skiv3");
    // Eight slots of two channels make the row of 16. Both fields change together because
    // channelAt uses one and frameBytes the other.
    m.channelsPerSlot = 2;
    m.channels = 16;
    Host& host = open(m);
    // The acquisition start programs the mode bit for the Turbo configuration after its mode word.
    host.trigger(0x42, 15);
    host.wire(0x1D, 0);
    host.wire(0x05, 0, 0xF3FF);
    host.wire(0x0C, 0x0200);
    host.wire(0x13, 2);
    // Sets bit 10 alone. The mode word above left that bit out of its mask, and one update sends
    // both.
    host.wire(0x05, 0x0400, 0x0400);
    host.update();
    host.packet(0, 0, 2, 0x28);
    fpsim_acquisition_info info{};
    fpsim_acquisition_get("UNIT", &info);
    EXPECT_EQ(info.samples_per_frame, 3072);
    EXPECT_DOUBLE_EQ(info.sample_period, 1.0 / 480000.0);
    std::vector<uint8_t> frame;
    ASSERT_EQ(host.read(0xA0, 2, frameBytes(m, 3072) + 6, frame), frameBytes(m, 3072) + 6);
    // This is the last word of the frame: position 15 maps to slot index 7, second channel, which
    // is channel 15, so the value is 15000 + 3071.
    EXPECT_EQ(word(frame, 3 + 3071 * 16 + 15), patternWord(channelAt(m, 15), 3071));
    EXPECT_EQ(word(frame, 3 + 3072 * 16), 0); // next header
}

TEST_F(Stream, ManualClockPacesTheStreamAtTheProgrammedPeriod) {
    fpsim_set_pacing(FPSIM_PACE_MANUAL, 1.0);
    const ModelUnderTest& m = model("Castra129"); // 48 channels
    Host& host = open(m);
    // Sample-period word 2400: (2400 + 2400) / 48 MHz = 100 us.
    host.wire(0x12, 2400);
    // startAcquisition does not write this wire-in, so the period set here stays in force through
    // the start.
    host.update();
    startAcquisition(host, m);
    fpsim_acquisition_info info{};
    fpsim_acquisition_get("UNIT", &info);
    EXPECT_DOUBLE_EQ(info.sample_period, 1e-4);

    std::vector<uint8_t> data;
    // A row is 96 bytes, and the frame header is not delivered ahead of the first row.
    const int row = 2 * m.channels;
    EXPECT_EQ(host.read(0xA0, 2, 6, data), FPSIM_E_TIMEOUT); // no time has passed
    fpsim_clock_advance_ns(1'000'000);                       // 1 ms: ten rows
    ASSERT_EQ(host.read(0xA0, 2, 6 + 10 * row, data), 6 + 10 * row);
    EXPECT_EQ(word(data, 3 + 9 * m.channels), patternWord(0, 9));
    EXPECT_EQ(host.read(0xA0, 2, 2, data), FPSIM_E_TIMEOUT);
    // One nanosecond short of the 11th row nothing may be readable; the next nanosecond completes
    // it.
    fpsim_clock_advance_ns(99'999);
    EXPECT_EQ(host.read(0xA0, 2, 2, data), FPSIM_E_TIMEOUT);
    fpsim_clock_advance_ns(1);
    ASSERT_EQ(host.read(0xA0, 2, row, data), row);
    EXPECT_EQ(word(data, 0), patternWord(0, 10));

    // Over a long stretch the count stays exact: 12.8 ms more is 128 rows, one frame header on the way.
    fpsim_clock_advance_ns(12'800'000);
    // Eleven rows are already read, so 117 finish the first frame; then come 6 header bytes and 11
    // rows of the second, 128 rows in all.
    ASSERT_EQ(host.read(0xA0, 2, 117 * row + 6 + 11 * row, data), 117 * row + 6 + 11 * row);
    EXPECT_EQ(host.read(0xA0, 2, 2, data), FPSIM_E_TIMEOUT);
}

TEST_F(Stream, AWaitingReadProceedsWhenTheClockAdvances) {
    fpsim_set_pacing(FPSIM_PACE_MANUAL, 1.0);
    // The reader has to be able to wait for the clock; the long limit still ends the test if it is
    // never woken.
    fpsim_set_pipe_timeout_ms(60000);
    const ModelUnderTest& m = model("Delvar129");
    Host& host = open(m);
    startAcquisition(host, m);
    std::vector<uint8_t> data;
    int result = 0;
    // Either order of the two threads gives the same result: the read finds the rows ready or
    // waits for them. Its result and data are looked at only after join().
    std::thread reader([&] { result = host.read(0xA0, 2, 6 + 10 * 32, data); });
    fpsim_clock_advance_ns(500'000); // ten rows
    reader.join();
    EXPECT_EQ(result, 6 + 10 * 32);
    EXPECT_EQ(word(data, 3 + 9 * 16), patternWord(0, 9));
}

TEST_F(Stream, OrvaneSamplePeriodComesFromItsWireIn) {
    fpsim_set_pacing(FPSIM_PACE_MANUAL, 1.0);
    const ModelUnderTest& m = model("OrvanePlus");
    Host& host = open(m);
    StartOptions o;
    o.periodMicros = 200;
    startAcquisition(host, m, o);
    std::vector<uint8_t> data;
    // Without a header, the five rows of 16 channels are the whole 160 bytes, and the next word
    // must time out.
    fpsim_clock_advance_ns(1'000'000); // five rows at 200 us
    EXPECT_EQ(host.read(0xA0, 2, 5 * 32, data), 5 * 32);
    EXPECT_EQ(host.read(0xA0, 2, 2, data), FPSIM_E_TIMEOUT);
}

TEST_F(Stream, SpeedFactorRunsTheClockFasterThanWallTime) {
    fpsim_set_pacing(FPSIM_PACE_REALTIME, 1e6);
    fpsim_set_pipe_timeout_ms(5000);
    const ModelUnderTest& m = model("Lorimel");
    Host& host = open(m);
    startAcquisition(host, m);
    // One second of data at a million times real time is a microsecond away.
    std::vector<uint8_t> data;
    // 20000 rows of 67 channels are 2680000 bytes, cut to 2679808 so that the request is whole
    // blocks of 1024. Frame headers only add to what is available.
    const int bytes = 20000 * 67 * 2;
    EXPECT_EQ(host.read(0xA0, 1024, bytes - bytes % 1024, data), bytes - bytes % 1024);
}

TEST_F(Stream, FiniteOrvaneAcquisitionEndsAfterItsWords) {
    const ModelUnderTest& m = model("Orvane");
    Host& host = open(m);
    StartOptions o;
    o.finite = true;
    // 200 rows of 8 channels are 1600 words, or 3200 bytes.
    o.words = 8 * 200;
    startAcquisition(host, m, o);
    std::vector<uint8_t> data;
    ASSERT_EQ(host.read(0xA0, 1024, 3072, data), 3072);
    // Asks for 130 bytes when 128 remain. The timeout must take nothing, because the next read
    // still expects all 128.
    EXPECT_EQ(host.read(0xA0, 2, 2 * 1600 - 3072 + 2, data), FPSIM_E_TIMEOUT);
    ASSERT_EQ(host.read(0xA0, 2, 2 * 1600 - 3072, data), 2 * 1600 - 3072);
    EXPECT_EQ(host.read(0xA0, 2, 2, data), FPSIM_E_TIMEOUT);
}

TEST_F(Stream, StartOnTriggerHoldsTheDataUntilTheTriggerFires) {
    fpsim_set_pacing(FPSIM_PACE_MANUAL, 1.0);
    const ModelUnderTest& m = model("Delvar129");
    Host& host = open(m);
    StartOptions o;
    o.startOnTrigger = true;
    startAcquisition(host, m, o);
    // Ten milliseconds would be 200 rows if the run had started, so an empty stream shows that the
    // start is being held.
    fpsim_clock_advance_ns(10'000'000);
    EXPECT_EQ(host.wireOut(0x21) & 0x7FFF, 0u);
    std::vector<uint8_t> data;
    EXPECT_EQ(host.read(0xA0, 2, 6, data), FPSIM_E_TIMEOUT);
    ASSERT_EQ(fpsim_fire_trigger("UNIT"), FPSIM_OK);
    EXPECT_NE(host.wireOut(0x21) & 0x7FFF, 0u);
    // Time before the trigger does not count.
    EXPECT_EQ(host.read(0xA0, 2, 6, data), FPSIM_E_TIMEOUT);
    // One row period after the trigger gives the header and a single row, which must be sample 0.
    fpsim_clock_advance_ns(50'000);
    ASSERT_EQ(host.read(0xA0, 2, 6 + 32, data), 6 + 32);
    EXPECT_EQ(word(data, 3), patternWord(0, 0));
}

TEST_F(Stream, StopEndsTheDataAndARestartBeginsAFreshFrame) {
    const ModelUnderTest& m = model("Kelvo128");
    Host& host = open(m);
    startAcquisition(host, m);
    std::vector<uint8_t> data;
    // Stops in the middle of the first frame, whose 16390 bytes are far from used up, so what
    // follows the stop cannot be mistaken for a natural end.
    ASSERT_EQ(host.read(0xA0, 2, 1000, data), 1000);
    stopAcquisition(host, m);
    EXPECT_EQ(host.read(0xA0, 2, 2, data), FPSIM_E_TIMEOUT);
    startAcquisition(host, m);
    ASSERT_EQ(host.read(0xA0, 2, 6 + 2 * 64, data), 6 + 2 * 64);
    EXPECT_EQ(word(data, 3), patternWord(0, 0));
    // Position 1 belongs to the second slot, so its first channel is 32, not 1.
    EXPECT_EQ(word(data, 4), patternWord(32, 0));
}

// Nimbra takes the sample count wires but streams until the stop trigger; the stimulus stop
// trigger that follows the acquisition stop does not end a run by itself.
TEST_F(Stream, OnlyTheAcquisitionStopTriggerEndsANimbraRun) {
    const ModelUnderTest& m = model("Nimbra2");
    Host& host = open(m);
    StartOptions o;
    o.words = 2 * 10;
    startAcquisition(host, m, o);
    std::vector<uint8_t> data;
    ASSERT_EQ(host.read(0xA0, 1024, 4096, data), 4096); // well past the 20 words
    ASSERT_EQ(host.trigger(0x40, 2), FPSIM_OK);
    fpsim_acquisition_info info{};
    ASSERT_EQ(fpsim_acquisition_get("UNIT", &info), FPSIM_OK);
    EXPECT_EQ(info.running, 1);
    ASSERT_EQ(host.read(0xA0, 2, 4, data), 4);
    // 4096 bytes are 1024 rows of two channels, so the next word is sample 1024: the stimulus stop
    // neither ended nor restarted the stream.
    EXPECT_EQ(word(data, 0), patternWord(0, 1024));
    ASSERT_EQ(host.trigger(0x42, 2), FPSIM_OK);
    ASSERT_EQ(fpsim_acquisition_get("UNIT", &info), FPSIM_OK);
    EXPECT_EQ(info.running, 0);
    EXPECT_EQ(host.read(0xA0, 2, 2, data), FPSIM_E_TIMEOUT);
}

// The host reads whole blocks of 1024 bytes, and a last piece of at most 1024 bytes in blocks of
// 2. Other shapes are refused and take nothing from the stream.
TEST_F(Stream, ReadsOfOtherShapesAreRefused) {
    const ModelUnderTest& m = model("Skiv130");
    Host& host = open(m);
    startAcquisition(host, m);
    struct Case {
        int blockSize;
        int length;
        int result;
    };
    const Case cases[] = {
        {1024, 2048, 2048},
        {2, 1024, 1024},
        {2, 6, 6},
        {2, 1026, FPSIM_E_INVALID_BLOCK_SIZE},
        {512, 1024, FPSIM_E_INVALID_BLOCK_SIZE},
        {1024, 1536, FPSIM_E_INVALID_BLOCK_SIZE},
        {4, 8, FPSIM_E_INVALID_BLOCK_SIZE},
        {2048, 2048, FPSIM_E_INVALID_BLOCK_SIZE},
    };
    long long sent = 0;
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockSize) + " x " + std::to_string(c.length));
        std::vector<uint8_t> data(static_cast<std::size_t>(c.length), 0xAB);
        // Calls the C entry directly because Host::read would split the 1026-byte case into two
        // accepted transfers.
        EXPECT_EQ(okUsbFrontPanel_ReadFromBlockPipeOut(host.handle(), 0xA0, c.blockSize, c.length,
                                                       data.data()),
                  c.result);
        if (c.result > 0) {
            sent += c.result;
        } else {
            ++refused;
            // A refused read writes nothing into the buffer.
            EXPECT_EQ(data, std::vector<uint8_t>(static_cast<std::size_t>(c.length), 0xAB));
        }
        fpsim_acquisition_info info{};
        ASSERT_EQ(fpsim_acquisition_get("UNIT", &info), FPSIM_OK);
        // The total grows by accepted reads only, ending at 2048 + 1024 + 6 = 3078, which shows
        // that refusals consume nothing.
        EXPECT_EQ(info.bytes_sent, sent);
    }
    // Each refusal leaves exactly one violation, five in this table.
    EXPECT_EQ(static_cast<int>(violations("UNIT").size()), refused);
}

// A Kelvo board has 32 channels: a start without the 32-channel slot mode is refused and no data
// flows; Castra runs in either mode.
TEST_F(Stream, KelvoStartNeedsTheThirtyTwoChannelSlotMode) {
    ModelUnderTest m = model("Kelvo128");
    m.channelsPerSlot = 48; // the slot configuration clears wire-in 0x05 bit 11
    Host& host = open(m);
    // Sends the start packet itself, since startAcquisition would drop the result this test is
    // about.
    EXPECT_EQ(host.packet(0x00, 0x00, 0x02, 0xA0), FPSIM_E_INVALID_ARGUMENT);
    fpsim_acquisition_info info{};
    ASSERT_EQ(fpsim_acquisition_get("UNIT", &info), FPSIM_OK);
    EXPECT_EQ(info.running, 0);
    std::vector<uint8_t> data;
    EXPECT_EQ(host.read(0xA0, 2, 6, data), FPSIM_E_TIMEOUT);
    const auto refusals = violations("UNIT");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(std::string(refusals[0].message).find("slot mode"), std::string::npos);

    // Restores the mode bit on the same open module: a refused start does not block a later valid
    // one. Success is the 4 bytes written.
    configureSlots(host, model("Kelvo128"));
    EXPECT_EQ(host.packet(0x00, 0x00, 0x02, 0xA0), 4);
    ASSERT_EQ(fpsim_acquisition_get("UNIT", &info), FPSIM_OK);
    EXPECT_EQ(info.running, 1);
    EXPECT_EQ(info.channels, 64);
}

TEST_F(Stream, ReadFaultsAreSeenOnce) {
    const ModelUnderTest& m = model("Skiv130");
    Host& host = open(m);
    startAcquisition(host, m);
    std::vector<uint8_t> data;
    fpsim_inject_fault("UNIT", FPSIM_FAULT_TIMEOUT, 1);
    EXPECT_EQ(host.read(0xA0, 1024, 2048, data), FPSIM_E_TIMEOUT);
    // A count of 2 makes the next two reads fail, and the third is normal again.
    fpsim_inject_fault("UNIT", FPSIM_FAULT_FAILED_READ, 2);
    EXPECT_EQ(host.read(0xA0, 1024, 2048, data), FPSIM_E_TRANSFER);
    EXPECT_EQ(host.read(0xA0, 1024, 2048, data), FPSIM_E_TRANSFER);
    fpsim_inject_fault("UNIT", FPSIM_FAULT_SHORT_READ, 1);
    EXPECT_EQ(host.read(0xA0, 1024, 2048, data), 1024);
    // Nothing was lost: the stream goes on where the short read stopped.
    ASSERT_EQ(host.read(0xA0, 1024, 2048, data), 2048);
    // The short read took the header and 509 words. 509 is row 15, position 29, which maps to
    // channel 30, so the next word is 30015. The earlier timeout and failed reads must therefore
    // have consumed nothing.
    EXPECT_EQ(word(data, 0), patternWord(channelAt(m, (1024 - 6) / 2 % 32), (1024 - 6) / 2 / 32));
}

TEST_F(Stream, FifoOverflowShowsOnTheOverflowWireOuts) {
    const ModelUnderTest& m = model("Skiv130");
    Host& host = open(m);
    startAcquisition(host, m);
    for (int ep : {0x3D, 0x3E, 0x3F})
        EXPECT_EQ(host.wireOut(ep), 0u);
    // The zero check before this makes sure that the nonzero values come from the fault.
    ASSERT_EQ(fpsim_inject_fault("UNIT", FPSIM_FAULT_FIFO_OVERFLOW, 0), FPSIM_OK);
    for (int ep : {0x3D, 0x3E, 0x3F})
        EXPECT_GT(host.wireOut(ep), 0u);
    // The FIFO reset that every start and stop pulses clears them for the next acquisition.
    stopAcquisition(host, m);
    startAcquisition(host, m);
    for (int ep : {0x3D, 0x3E, 0x3F})
        EXPECT_EQ(host.wireOut(ep), 0u);
}

TEST_F(Stream, UnreadBacklogBeyondTheFifoOverflowsAndLosesWholeFrames) {
    fpsim_set_pacing(FPSIM_PACE_MANUAL, 1.0);
    const ModelUnderTest& m = model("Delvar129"); // 16 channels: frames of 6 + 4096 bytes
    Host& host = open(m);
    // Room for exactly three frames of 4102 bytes, so the loss below falls on frame boundaries.
    ASSERT_EQ(fpsim_set_fifo_capacity("UNIT", 3 * 4102), FPSIM_OK);
    startAcquisition(host, m);
    fpsim_clock_advance_ns(128 * 50'000 * 5); // five frames wait, three fit
    std::vector<uint8_t> data;
    // Frames 0 and 1 are gone, so the stream resumes at frame 2 with its header intact and sample
    // 256 first.
    ASSERT_EQ(host.read(0xA0, 2, 4102, data), 4102);
    EXPECT_GT(host.wireOut(0x3D), 0u);
    // The first frame read is the first that still fitted.
    EXPECT_EQ(word(data, 3), patternWord(0, 2 * 128));
    fpsim_acquisition_info info{};
    fpsim_acquisition_get("UNIT", &info);
    EXPECT_EQ(info.overflowed, 1);
}

TEST_F(Stream, EndMarkAppearsInTheNextFrameHeader) {
    const ModelUnderTest& m = model("Delvar129");
    Host& host = open(m);
    startAcquisition(host, m);
    std::vector<uint8_t> data;
    // Leaves the first frame partly read, so the mark can only show in a later header.
    ASSERT_EQ(host.read(0xA0, 2, 100, data), 100);
    fpsim_inject_fault("UNIT", FPSIM_FAULT_END_MARK, 0);
    ASSERT_EQ(host.read(0xA0, 2, 4102, data), 4102);
    // The first frame has 4002 bytes left, so the next header starts at word 2001 and its second
    // word, the end mark, is 2002.
    EXPECT_EQ(word(data, (4102 - 100) / 2 + 1), 1);
}

TEST_F(Stream, UnpluggingDuringAnAcquisitionFailsTheReads) {
    const ModelUnderTest& m = model("Lorimel");
    Host& host = open(m);
    startAcquisition(host, m);
    std::vector<uint8_t> data;
    // Less than half of the first 17158-byte frame is read, so the failure below comes from the
    // unplugging and not from a lack of data.
    ASSERT_EQ(host.read(0xA0, 1024, 8192, data), 8192);
    fpsim_unplug("UNIT");
    EXPECT_EQ(host.read(0xA0, 1024, 8192, data), FPSIM_E_UNPLUGGED);
}

} // namespace
