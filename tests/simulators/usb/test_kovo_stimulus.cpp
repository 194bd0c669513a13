// The simulated Kovo's stimulus buffer and player: records sent in Stimulus Data packets within
// the stimulus credit, played one tick per 25 us of the simulated clock, and the credit that
// comes back as the player consumes them. The words are built here from the record format.
#include <cstdint>
#include <vector>

#include "host.h"

namespace {

using usbhost::kIn;
using usbhost::kOut;

constexpr long long kTickNs = 25000;

using Words = std::vector<std::uint16_t>;

// Level record: DAC level in word 0, output 0's high nibble in the top of word 1 and its low
// nibble in the top of word 2.
Words level(int code, int digital) {
    return {static_cast<std::uint16_t>(code & 0x0FFF),
            static_cast<std::uint16_t>((digital & 0xF0) << 8),
            static_cast<std::uint16_t>((digital & 0x0F) << 12)};
}
Words hold(long long count) {
    return {static_cast<std::uint16_t>(0x4000 | ((count >> 16) & 0x3FFF)),
            static_cast<std::uint16_t>(count & 0xFFFF)};
}
void append(Words& to, const Words& more) { to.insert(to.end(), more.begin(), more.end()); }

// Stimulus Data packets of at most 255 words each, as one byte string.
std::vector<unsigned char> packets(const Words& words) {
    std::vector<unsigned char> bytes;
    for (std::size_t at = 0; at < words.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, words.size() - at);
        bytes.push_back(static_cast<unsigned char>(n));
        bytes.push_back(0x81);
        for (std::size_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<unsigned char>(words[at + i] & 0xFF));
            bytes.push_back(static_cast<unsigned char>(words[at + i] >> 8));
        }
    }
    return bytes;
}

struct PlayedRun {
    int level;
    int digital;
    long long ticks;
    bool operator==(const PlayedRun&) const = default;
};
void PrintTo(const PlayedRun& r, std::ostream* os) {
    *os << "(" << r.level << ", 0x" << std::hex << r.digital << std::dec << ", " << r.ticks << ")";
}

class KovoStimulusTest : public usbhost::KovoHost {
protected:
    void sendWords(const Words& words) { send(packets(words)); }
    // The kind-1 credit amounts among the device's answers since the last look, in order.
    std::vector<int> stimulusCredits() {
        const std::vector<unsigned char> all = readAll();
        std::vector<int> credits;
        for (std::size_t at = 0; at + 2 <= all.size();) {
            const std::size_t length = 2 + 2 * std::size_t{all[at]};
            if (all[at + 1] == 0x03 && length >= 6 && at + 6 <= all.size() && all[at + 2] == 1 &&
                all[at + 3] == 0)
                credits.push_back(all[at + 4] | (all[at + 5] << 8));
            at += length;
        }
        return credits;
    }
    void reset() {
        send({0x00, 0x80});
        EXPECT_EQ(stimulusCredits(), std::vector<int>{8192});
    }
    void writeAmpRegister(int address, int value) {
        send({0x02, 0x82, static_cast<unsigned char>(address), 0x00,
              static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>(value >> 8)});
    }
    void start() { writeAmpRegister(2, 1); }
    std::vector<PlayedRun> played() {
        std::vector<usbsim_kovo_level_run> runs(1000);
        const long long n = usbsim_kovo_played_levels("kovo10", runs.data(), 1000);
        EXPECT_GE(n, 0);
        std::vector<PlayedRun> out;
        for (long long i = 0; i < std::min(n, 1000LL); ++i)
            out.push_back({runs[i].level, runs[i].digital_out, runs[i].ticks});
        return out;
    }
};

TEST_F(KovoStimulusTest, LevelsOfOneTwoAndThreeTicksAndLongHoldsPlayTickByTick) {
    reset();
    Words program;
    append(program, level(100, 0x00)); // 1 tick
    append(program, level(200, 0x5A)); // 2 ticks
    append(program, hold(0));
    append(program, level(300, 0xF0)); // 3 ticks
    append(program, hold(1));
    append(program, level(4095, 0x0F)); // a count with bits above 16: 0x12345 + 2 ticks
    append(program, hold(0x12345));
    append(program, level(7, 0x81)); // the largest count twice, then 1 tick more
    append(program, hold(0x3FFFFFFF));
    append(program, hold(0x3FFFFFFF));
    program.push_back(0x8000);
    sendWords(program);
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 0);
    usbsim_clock_advance_ns(10 * kTickNs); // nothing plays before the start
    EXPECT_TRUE(played().empty());

    start();
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 1);
    usbsim_clock_advance_ns(kTickNs);
    EXPECT_EQ(played(), (std::vector<PlayedRun>{{100, 0x00, 1}}));
    usbsim_clock_advance_ns(kTickNs / 2); // half a tick plays nothing
    EXPECT_EQ(played(), (std::vector<PlayedRun>{{100, 0x00, 1}}));
    usbsim_clock_advance_ns(kTickNs / 2);
    EXPECT_EQ(played(), (std::vector<PlayedRun>{{100, 0x00, 1}, {200, 0x5A, 1}}));
    usbsim_clock_advance_ns(3 * kTickNs);
    EXPECT_EQ(played(), (std::vector<PlayedRun>{{100, 0x00, 1}, {200, 0x5A, 2}, {300, 0xF0, 2}}));
    usbsim_clock_advance_ns((1 + 0x12345 + 2) * kTickNs);
    EXPECT_EQ(played(), (std::vector<PlayedRun>{
                            {100, 0, 1}, {200, 0x5A, 2}, {300, 0xF0, 3}, {4095, 0x0F, 0x12347}}));
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 1);

    const long long last = 1 + 2 * (0x3FFFFFFFLL + 1);
    usbsim_clock_advance_ns(last * kTickNs); // exactly to the end of the last level
    EXPECT_EQ(played().back(), (PlayedRun{7, 0x81, last}));
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 1); // the end word is not read yet
    EXPECT_TRUE(stimulusCredits().empty());               // 19 words owed, below a batch

    usbsim_clock_advance_ns(100 * kTickNs);
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 0);
    EXPECT_EQ(played().size(), 5u);
    EXPECT_EQ(played().back().ticks, last); // nothing after the end
    EXPECT_EQ(usbsim_kovo_stimulus_buffered("kovo10"), 0);
    // Stopping returns all that is owed: every word of the program.
    EXPECT_EQ(stimulusCredits(), std::vector<int>{static_cast<int>(program.size())});
}

TEST_F(KovoStimulusTest, StreamSplitAcrossManyBulkWritesPlaysWholeAndReturnsItsCreditInBatches) {
    reset();
    Words program;
    std::vector<PlayedRun> expected;
    for (int i = 0; i < 300; ++i) {
        const int ticks = i % 3 + 1;
        append(program, level(i * 13 % 4096, i % 256));
        if (ticks >= 2)
            append(program, hold(ticks - 2));
        expected.push_back({i * 13 % 4096, i % 256, ticks});
    }
    program.push_back(0x8000);
    const std::vector<unsigned char> bytes = packets(program);
    ASSERT_GT(bytes.size(), 3 * 512u); // several packets
    // Seven bytes at a time: writes end inside words, inside headers and inside records.
    for (std::size_t at = 0; at < bytes.size(); at += 7)
        send(std::vector<unsigned char>(
            bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + 7, bytes.size()))));
    EXPECT_EQ(usbsim_kovo_stimulus_words("kovo10"), static_cast<long long>(program.size()));
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo10"), 0);

    start();
    usbsim_clock_advance_ns(600 * kTickNs + kTickNs);
    EXPECT_EQ(played(), expected);
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 0);

    const std::vector<int> credits = stimulusCredits();
    ASSERT_GE(credits.size(), 2u);
    long long total = 0;
    for (std::size_t i = 0; i < credits.size(); ++i) {
        if (i + 1 < credits.size()) {
            EXPECT_GE(credits[i], 64) << "credit " << i;
        }
        EXPECT_LT(credits[i], 64 + 3) << "credit " << i; // one record past the batch at most
        total += credits[i];
    }
    EXPECT_EQ(total, static_cast<long long>(program.size()));
}

TEST_F(KovoStimulusTest, PacketsBeyondTheStimulusCreditAreRefusedWhole) {
    sendWords(level(1, 0)); // before the first Reset the host holds no credit
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo10"), 1);
    reset();
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo10"), 0);

    // 8192 words of level-0 records fill the buffer and the credit exactly.
    sendWords(Words(8192, 0));
    EXPECT_EQ(usbsim_kovo_stimulus_buffered("kovo10"), 8192);
    sendWords(Words{0}); // one word over
    sendWords(level(5, 0));
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo10"), 2);
    EXPECT_EQ(usbsim_kovo_stimulus_buffered("kovo10"), 8192);
    EXPECT_EQ(usbsim_kovo_stimulus_words("kovo10"), 8192);

    // 21 records are 63 words: below a batch; the 22nd brings 66 back at once.
    start();
    usbsim_clock_advance_ns(21 * kTickNs);
    EXPECT_TRUE(stimulusCredits().empty());
    usbsim_clock_advance_ns(kTickNs);
    EXPECT_EQ(stimulusCredits(), std::vector<int>{66});
    EXPECT_EQ(usbsim_kovo_stimulus_buffered("kovo10"), 8192 - 66);

    // The returned credit takes 66 words more, and not one beyond.
    sendWords(Words(66, 0));
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo10"), 2);
    sendWords(Words{0});
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo10"), 3);
    EXPECT_EQ(usbsim_kovo_stimulus_buffered("kovo10"), 8192);

    // The stop register halts the player and drops what the buffer holds: the whole buffer
    // comes back as credit at once (the record played since, and the 8189 words behind it).
    usbsim_clock_advance_ns(kTickNs);
    writeAmpRegister(3, 1);
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 0);
    EXPECT_EQ(usbsim_kovo_stimulus_buffered("kovo10"), 0);
    EXPECT_EQ(stimulusCredits(), std::vector<int>{8192});
    usbsim_clock_advance_ns(10 * kTickNs);
    EXPECT_EQ(played().size(), 23u);

    // The room is the host's again: a new program fills it, and the next start plays that
    // program, not the rest of the stopped one.
    Words next = level(77, 0);
    next.push_back(0x8000);
    sendWords(next);
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo10"), 3);
    start();
    usbsim_clock_advance_ns(2 * kTickNs);
    EXPECT_EQ(played().back(), (PlayedRun{77, 0, 1}));
}

TEST_F(KovoStimulusTest, StopWordAbandonsWhatWasQueuedAndTheNextProgramPlaysOnTheNextStart) {
    reset();
    Words first{0x0010, 0x8001, 0x0000}; // a level whose second word looks like a stop word
    append(first, level(10, 0));
    append(first, hold(1000));
    first.push_back(0x8000);
    sendWords(first);
    start();
    usbsim_clock_advance_ns(5 * kTickNs);
    EXPECT_EQ(played(), (std::vector<PlayedRun>{{16, 0x80, 1}, {10, 0, 4}}));

    // The host gives up the rest: end and stop words, then the next program, in one packet.
    Words next{0x8000, 0x8001};
    append(next, level(20, 0x03));
    next.push_back(0x8000);
    sendWords(next);
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 0);
    EXPECT_EQ(usbsim_kovo_stimulus_buffered("kovo10"), 4);
    // Every word of the first program and the two stop words came back.
    EXPECT_EQ(stimulusCredits(), std::vector<int>{static_cast<int>(first.size()) + 2});
    usbsim_clock_advance_ns(10 * kTickNs);
    EXPECT_EQ(played().size(), 2u);

    start();
    usbsim_clock_advance_ns(3 * kTickNs);
    EXPECT_EQ(played(), (std::vector<PlayedRun>{{16, 0x80, 1}, {10, 0, 4}, {20, 0x03, 1}}));
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 0);
    EXPECT_EQ(stimulusCredits(), std::vector<int>{4});

    // Idle, an end or stop word at the head is dropped and its credit returned at once.
    sendWords(Words{0x8000});
    EXPECT_EQ(usbsim_kovo_stimulus_buffered("kovo10"), 0);
    EXPECT_EQ(stimulusCredits(), std::vector<int>{1});

    // A word of no known kind is skipped and counted as consumed; exactly 64 owed words make a
    // batch: that word, a level and 30 holds of one tick each.
    Words batch{0xC000};
    append(batch, level(9, 0));
    for (int i = 0; i < 31; ++i)
        append(batch, hold(0));
    batch.push_back(0x8000);
    sendWords(batch);
    start();
    usbsim_clock_advance_ns(31 * kTickNs);
    EXPECT_EQ(played().back(), (PlayedRun{9, 0, 31}));
    EXPECT_EQ(stimulusCredits(), std::vector<int>{64});
    usbsim_clock_advance_ns(2 * kTickNs);
    EXPECT_EQ(played().back(), (PlayedRun{9, 0, 32}));
    EXPECT_EQ(stimulusCredits(), std::vector<int>{3});
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo10"), 0);

    // A Reset forgets the played levels and restores the whole credit.
    reset();
    EXPECT_TRUE(played().empty());
    EXPECT_EQ(usbsim_kovo_played_levels("kovo10", nullptr, -1), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_kovo_played_levels("nosuch", nullptr, 0), USBSIM_E_NOT_FOUND);
}

} // namespace
