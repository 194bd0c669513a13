// Acquisitions on the simulated Kovo through the C interface: the stored stimulus and a
// caller-streamed one as the device plays them, the samples that come back, a stimulus started
// while an acquisition runs, the link faults, and closing a running device.
#include "kovo_fixture.h"
#include "thread_count.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr double kTick = 25e-6;
constexpr double kLsb = 0.000125;

// DAC code of a level on the Kovo's inverting stimulus DAC (user configuration 0).
// The DAC code of a level: the nearest step, the code counting down as the level rises.
int levelCode(double volts) { return 2048 - static_cast<int>(std::lround(volts / kLsb)); }

velmora_stimulus_segment step(double volts, int ticks) {
    velmora_stimulus_segment s{};
    s.type = VELMORA_STIMULUS_SEGMENT_SET;
    s.value = volts;
    s.duration = ticks * kTick;
    return s;
}

std::vector<usbsim_kovo_level_run> playedLevels(const char* name) {
    const long long count = usbsim_kovo_played_levels(name, nullptr, 0);
    std::vector<usbsim_kovo_level_run> runs(static_cast<std::size_t>(count));
    usbsim_kovo_played_levels(name, runs.data(), static_cast<int>(count));
    return runs;
}

// The library's trace stream while it lives: it holds the USB transport inside the location
// line of its link failure until release(), as that line waits for a trace lock a caller's
// traced call holds, so that a test makes its calls while the transport has seen the failure
// but is not past its line. While it holds the transport it gives the trace lock up (taken
// back before the line goes on), so the test's own calls can write their location lines,
// which pass through like every other line (on a second stream over the same buffer: the held
// line's stream is in the middle of its output).
class HeldFailureLine : private std::streambuf {
public:
    HeldFailureLine() : stream_(this), aside_(this), caller_(std::this_thread::get_id()) {
        vmu::set_trace_stream(&stream_);
    }
    // Lets the transport go and waits until no thread is in the stream any more.
    ~HeldFailureLine() {
        // Released first: no hold begins after it, so nothing points the library at this
        // object once it is unset.
        release();
        vmu::set_trace_stream(nullptr);
        {
            std::unique_lock lock(m_);
            changed_.wait(lock, [this] { return !holding_; });
        }
        // Every other writer holds the trace lock while it is in the stream, and so does the
        // transport once it has left the hold, until its line is written.
        const vmu::LockGuard trace(vmu::trace_mutex());
    }
    HeldFailureLine(const HeldFailureLine&) = delete;
    HeldFailureLine& operator=(const HeldFailureLine&) = delete;

    // True once the transport is held (false when the bound passed first: only a hang does
    // that); `line` is then its location line.
    bool waitHeld(std::string* line) {
        std::unique_lock lock(m_);
        const bool held = changed_.wait_for(lock, std::chrono::seconds(20),
                                            [this] { return holding_ || released_; });
        *line = heldLine_;
        return held && holding_;
    }

    void release() {
        const std::lock_guard lock(m_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        put(std::string_view(text, static_cast<std::size_t>(count)));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char one = traits_type::to_char_type(c);
            put(std::string_view(&one, 1));
        }
        return traits_type::not_eof(c);
    }

    // A location line comes in pieces, under the trace lock, and ends with "throwing from
    // here"; the first whole one of the transport's source from a thread not the test's is
    // held. The transport's writer holds the trace lock exactly once here.
    void put(std::string_view piece) NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock lock(m_);
        std::string& text = pieces_[std::this_thread::get_id()];
        text += piece;
        constexpr std::string_view end = "throwing from here";
        if (text.size() < end.size() ||
            text.compare(text.size() - end.size(), end.size(), end) != 0) {
            return;
        }
        const std::string line = std::move(text);
        text.clear();
        if (std::this_thread::get_id() == caller_ || heldOnce_ || released_ ||
            line.find("hardware_kovo_usb") == std::string::npos) {
            return;
        }
        heldOnce_ = true;
        holding_ = true;
        heldLine_ = line;
        changed_.notify_all();
        vmu::set_trace_stream(&aside_);
        vmu::trace_mutex().unlock();
        changed_.wait(lock, [this] { return released_; });
        lock.unlock();
        vmu::trace_mutex().lock();
        lock.lock();
        holding_ = false;
        changed_.notify_all();
    }

    std::ostream stream_;
    std::ostream aside_;
    const std::thread::id caller_;
    std::mutex m_;
    std::condition_variable changed_;
    std::map<std::thread::id, std::string> pieces_;
    bool heldOnce_ = false;
    bool holding_ = false;
    bool released_ = false;
    std::string heldLine_;
};

class AcquireTest : public KovoTest {
protected:
    // An artifact template on channel 0 that shows every level change the channel believes in:
    // 100 nA per volt over eight samples, 5 nA at a 50 mV step, far above the cell's noise.
    static bool showLevelChanges(int h) {
        std::vector<double> dent(8, 1e-7);
        return velmora_auto_artifact_set(h, 0, dent.data(), static_cast<int>(dent.size())) ==
                   VELMORA_ERR_OK &&
               velmora_auto_artifact_enable(h, true, 0) == VELMORA_ERR_OK;
    }
    // The indices of the samples more than 40 counts from the median (such a template's dents
    // are hundreds), as " 12 13 ...": empty while the samples stand still.
    static std::string awayFromTheRest(const std::vector<short>& samples) {
        std::vector<short> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const int median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        std::string moved;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (std::abs(samples[i] - median) > 40) {
                moved += " " + std::to_string(i);
            }
        }
        return moved;
    }

    // Reads channel 0 until `wanted` samples came, the run ended, an error came, or the bound
    // passed; returns the samples and the last result.
    std::vector<short> readSamples(int h, std::size_t wanted, VELMORA_ERRNUM* result,
                                   bool* runEnded, int boundMs = 10000, bool acrossRuns = false) {
        std::vector<short> all;
        *result = VELMORA_ERR_OK;
        *runEnded = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (all.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            std::vector<short> chunk(std::min<std::size_t>(wanted - all.size(), 8192));
            unsigned actual = 0;
            unsigned long long first = 0;
            bool last = false;
            *result = velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()), chunk.data(),
                                             &actual, &first, &last);
            if (*result != VELMORA_ERR_OK) {
                break;
            }
            all.insert(all.end(), chunk.begin(), chunk.begin() + actual);
            if (last) {
                *runEnded = true;
                if (!acrossRuns) {
                    break;
                }
            }
        }
        return all;
    }
};

// A stored stimulus with 1- and 2-tick levels plays level by level for its ticks, and the
// channel delivers one sample per tick, ending its run with the stimulus.
TEST_F(AcquireTest, StoredStimulusPlaysItsLevelsAndTicks) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment segments[] = {step(0.0, 100), step(0.05, 1), step(-0.02, 2),
                                                 step(0.01, 1), step(0.03, 200)};
    ASSERT_EQ(velmora_stimulus_set(h, segments, 5, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    bool ended = false;
    const std::vector<short> samples = readSamples(h, 400, &result, &ended);
    EXPECT_EQ(result, VELMORA_ERR_OK);
    EXPECT_TRUE(ended);
    EXPECT_EQ(samples.size(), 304U);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);

    const std::vector<usbsim_kovo_level_run> runs = playedLevels("kovo");
    struct Level {
        double volts;
        int ticks;
    };
    const Level expected[] = {{0.0, 100}, {0.05, 1}, {-0.02, 2}, {0.01, 1}, {0.03, 200}};
    ASSERT_EQ(runs.size(), std::size(expected));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].level, levelCode(expected[i].volts));
        EXPECT_EQ(runs[i].ticks, expected[i].ticks);
    }
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo"), 0) << "stimulus credits never exceeded";
}

// A caller-fed stream far longer than the device's stimulus buffer: every record plays for one
// tick with its level and digital outputs, in order, within the device's credits; the channel
// delivers a sample per tick meanwhile.
TEST_F(AcquireTest, CallerStreamedStimulusPlaysEveryRecord) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    constexpr int kRecords = 24000; // about 9 times the device's 8192-word buffer
    auto values = [](int first, int count) {
        std::vector<short> v;
        for (int i = first; i < first + count; ++i) {
            v.push_back(static_cast<short>(i & 0xFF));              // A: digital outputs
            v.push_back(static_cast<short>(1500 + (i * 7) % 1000)); // B: level
            v.push_back(0);
            v.push_back(0);
        }
        return v;
    };
    const std::vector<short> head = values(0, 2000);
    ASSERT_EQ(velmora_stimulus_stream_initialize(h, head.data(), static_cast<int>(head.size())),
              VELMORA_ERR_OK);
    // The channel's runs follow the stored stimulus, repeated; the device plays the stream.
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, true, false), VELMORA_ERR_OK);
    for (int first = 2000; first < kRecords; first += 2000) {
        const std::vector<short> block = values(first, 2000);
        ASSERT_EQ(velmora_stimulus_stream_write(h, block.data(), static_cast<int>(block.size())),
                  VELMORA_ERR_OK);
    }
    ASSERT_EQ(velmora_stimulus_stream_end(h), VELMORA_ERR_OK);
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    bool ended = false;
    const std::vector<short> samples = readSamples(h, kRecords, &result, &ended, 10000, true);
    EXPECT_EQ(result, VELMORA_ERR_OK);
    EXPECT_EQ(samples.size(), static_cast<std::size_t>(kRecords));
    ASSERT_TRUE(
        waitUntil([] { return usbsim_kovo_played_levels("kovo", nullptr, 0) >= kRecords; }));
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);

    const std::vector<usbsim_kovo_level_run> runs = playedLevels("kovo");
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRecords));
    int wrong = 0;
    for (int i = 0; i < kRecords; ++i) {
        const usbsim_kovo_level_run& r = runs[static_cast<std::size_t>(i)];
        if (r.level != 1500 + (i * 7) % 1000 || r.digital_out != (i & 0xFF) || r.ticks != 1) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(usbsim_kovo_stimulus_refusals("kovo"), 0) << "stimulus credits never exceeded";
}

// Stream sizes: not a multiple of four values, negative, or more than the stimulus ring can
// ever hold are refused with 522 before anything changes; an empty write changes nothing.
TEST_F(AcquireTest, StreamSizesAreChecked) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const long long before = usbsim_kovo_stimulus_words("kovo");
    const int packetsBefore = usbsim_kovo_packet_count("kovo");
    const short six[6] = {};
    EXPECT_EQ(velmora_stimulus_stream_write(h, six, 6), VELMORA_ERR_STIMULUS_INVALID_SIZE);
    EXPECT_EQ(velmora_stimulus_stream_initialize(h, six, 6), VELMORA_ERR_STIMULUS_INVALID_SIZE);
    EXPECT_EQ(velmora_stimulus_stream_write(h, six, -4), VELMORA_ERR_STIMULUS_INVALID_SIZE);
    EXPECT_EQ(velmora_stimulus_stream_initialize(h, six, -4), VELMORA_ERR_STIMULUS_INVALID_SIZE);
    EXPECT_EQ(velmora_stimulus_stream_write(h, six, 0x7FFFFFFC), VELMORA_ERR_STIMULUS_INVALID_SIZE);
    EXPECT_EQ(velmora_stimulus_stream_write(h, six, 0), VELMORA_ERR_OK);
    // None of the refusals stopped the stimulus or sent anything: once whatever they queued
    // has reached the device, no stimulus word and no packet came.
    ASSERT_TRUE(settle(h, "kovo"));
    EXPECT_EQ(usbsim_kovo_stimulus_words("kovo"), before);
    EXPECT_EQ(usbsim_kovo_packet_count("kovo"), packetsBefore);
}

// A stimulus loaded and started while an acquisition runs is the one the device plays.
TEST_F(AcquireTest, AStimulusStartedDuringAnAcquisitionIsSent) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment first[] = {step(0.05, 40)};
    ASSERT_EQ(velmora_stimulus_set(h, first, 1, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }));
    const velmora_stimulus_segment second[] = {step(-0.05, 80), step(0.02, 2)};
    ASSERT_EQ(velmora_stimulus_set(h, second, 2, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start_stimulus(h, 0, true, false, 1), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_played_levels("kovo", nullptr, 0) >= 2; }));
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    const std::vector<usbsim_kovo_level_run> runs = playedLevels("kovo");
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].level, levelCode(-0.05));
    EXPECT_EQ(runs[0].ticks, 80);
    EXPECT_EQ(runs[1].level, levelCode(0.02));
    EXPECT_EQ(runs[1].ticks, 2);
}

// What the device received between the first "Acquire Start" (register 0 = 1) from packet
// `from` on and the next register write: the number of NOP packets, and of other packets.
struct AfterAcquireStart {
    int nops = 0;
    int others = 0;
    bool found = false;
};
AfterAcquireStart afterAcquireStart(const std::vector<usbsim_kovo_packet>& packets) {
    AfterAcquireStart a;
    for (const usbsim_kovo_packet& p : packets) {
        const bool ampWrite = p.type == 0x82 && p.length == 4;
        if (!a.found) {
            a.found = ampWrite && (p.payload[0] | p.payload[1] << 8) == 0 && p.payload[2] == 1 &&
                      p.payload[3] == 0;
        } else if (ampWrite) {
            break;
        } else if (p.type == 0x00 && p.length == 0) {
            ++a.nops;
        } else {
            ++a.others;
        }
    }
    return a;
}

// The start sequence, a start on the trigger input, and a start while running (which stops
// first). An untriggered start puts a block of 1000 NOP packets between "Acquire Start" and
// "Start/Stop Sync"; a start on the trigger sends neither.
TEST_F(AcquireTest, StartAndStopSequences) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const std::size_t opened = ampWrites("kovo").size();
    const int openedPackets = usbsim_kovo_packet_count("kovo");
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }));
    std::vector<AmpWrite> w = ampWrites("kovo");
    const std::vector<AmpWrite> start(w.begin() + static_cast<std::ptrdiff_t>(opened), w.end());
    const std::vector<AmpWrite> expected = {{2, 1}, {7, 6}, {0, 1}, {4, 1}};
    EXPECT_EQ(start, expected);
    const AfterAcquireStart untriggered = afterAcquireStart(packets("kovo", openedPackets));
    EXPECT_TRUE(untriggered.found);
    EXPECT_EQ(untriggered.nops, 1000);
    EXPECT_EQ(untriggered.others, 0);
    const int startedPackets = usbsim_kovo_packet_count("kovo");

    // Start again while running: the stop sequence first.
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, false, true), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 1; }));
    w = ampWrites("kovo");
    const std::vector<AmpWrite> restart(
        w.begin() + static_cast<std::ptrdiff_t>(opened + expected.size()), w.end());
    // The stop sequence, once more when the device's acknowledgement did not come within the
    // stop's wait (a busy machine), then the start on the trigger.
    const std::vector<AmpWrite> stop = {{4, 0}, {1, 1}, {10, 1}, {3, 1}};
    const std::vector<AmpWrite> triggered = {{2, 1}, {7, 7}, {0, 1}};
    ASSERT_GE(restart.size(), stop.size() + triggered.size());
    const std::size_t stops = (restart.size() - triggered.size()) / stop.size();
    EXPECT_GE(stops, 1U);
    std::vector<AmpWrite> expectedRestart;
    for (std::size_t k = 0; k < stops; ++k) {
        expectedRestart.insert(expectedRestart.end(), stop.begin(), stop.end());
    }
    expectedRestart.insert(expectedRestart.end(), triggered.begin(), triggered.end());
    EXPECT_EQ(restart, expectedRestart);
    const AfterAcquireStart triggeredStart = afterAcquireStart(packets("kovo", startedPackets));
    EXPECT_TRUE(triggeredStart.found);
    EXPECT_EQ(triggeredStart.nops, 0);
    EXPECT_EQ(usbsim_kovo_trigger("kovo"), 1);
    EXPECT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }));

    EXPECT_EQ(velmora_acquire_start(h, 0, true, true, false, false),
              VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 0; }));
}

// A sample-period multiplier beyond 65535 is refused before anything is sent, also during a
// run, which goes on; the largest one is taken.
TEST_F(AcquireTest, MultipliersBeyondTheRangeAreRefusedBeforeAnythingIsSent) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }));
    const std::size_t written = ampWrites("kovo").size();
    int stimuli[] = {0};
    for (const int multiplier : {65536, 1 << 20, INT_MAX}) {
        SCOPED_TRACE(multiplier);
        EXPECT_EQ(velmora_acquire_start(h, multiplier, true, true, false, false),
                  VELMORA_ERR_INVALID_SAMPLE_PERIOD);
        EXPECT_EQ(velmora_acquire_start_stimulus(h, 0, true, false, multiplier),
                  VELMORA_ERR_INVALID_SAMPLE_PERIOD);
        EXPECT_EQ(velmora_acquire_start_stimuli(h, stimuli, 1, true, false, multiplier),
                  VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    }
    EXPECT_EQ(ampWrites("kovo").size(), written);
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo"), 2);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 0; }));

    EXPECT_EQ(velmora_acquire_start(h, 65535, true, true, false, false), VELMORA_ERR_OK);
    EXPECT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }));
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// The device's buffer overflows while the host is away (its clock jumps far past what the
// buffer holds): the device drops the packets that do not fit and says so once, in the stream,
// where the words went missing. The reads hand out the words before that place, then end with
// the overflow's code; none of the words after it comes back under a lost word's number.
TEST_F(AcquireTest, NoSampleAfterTheDevicesOverflowIsHandedOut) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }));
    constexpr long long kTickNs = 25000;
    usbsim_clock_advance_ns(1000 * kTickNs);
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    bool ended = false;
    std::vector<short> samples = readSamples(h, 500, &result, &ended);
    ASSERT_EQ(samples.size(), 500U);
    // Far more words than the device holds for the host (131,072 bytes), then some more once
    // the host has emptied it: the device sends again after the gap.
    usbsim_clock_advance_ns(200000 * kTickNs);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_samples_converted("kovo") >= 200000; }));
    ASSERT_TRUE(waitUntil([] { return usbsim_in_pending("kovo") == 0; }, 20000));
    usbsim_clock_advance_ns(2000 * kTickNs);
    const std::vector<short> rest = readSamples(h, 100000000, &result, &ended, 20000);
    EXPECT_EQ(result, VELMORA_ERR_HW_BUFFER_OVERFLOW);
    samples.insert(samples.end(), rest.begin(), rest.end());
    // Sample n is the device's word n + 2 (the channel drops the converter's two pipeline
    // words): each one handed out must be a word that reached the host.
    std::size_t lost = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        if (usbsim_kovo_sample_sent_ns("kovo", static_cast<long long>(n) + 2) < 0) {
            ++lost;
        }
    }
    EXPECT_EQ(lost, 0U) << "of " << samples.size() << " samples handed out";
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// A run started without its stimuli plays none, so the channels follow none: an artifact
// template is never subtracted at the level changes of a stimulus that stays loaded but
// silent, from the run's first sample on.
TEST_F(AcquireTest, ARunWithoutStimuliFollowsNone) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment stimulus[] = {step(0.05, 128), step(-0.05, 192)};
    ASSERT_EQ(velmora_stimulus_set(h, stimulus, 2, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_TRUE(showLevelChanges(h));
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    bool ended = false;
    const std::vector<short> samples = readSamples(h, 400, &result, &ended);
    ASSERT_EQ(samples.size(), 400U);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_EQ(usbsim_kovo_played_levels("kovo", nullptr, 0), 0) << "nothing was started";
    EXPECT_EQ(awayFromTheRest(samples), "") << "the cell saw no command change";
}

// The caller stops a stimulus it has just started into the run before the device's report of
// its start has come in (here the report is put on the wire behind the stop, while the
// simulated clock stands and the commands wait for the next transfer). The report must not
// set the channel playing the stimulus the caller stopped: an artifact template on channel 0
// would show every level change the channel believes in.
TEST_F(AcquireTest, AStopThatOvertakesTheStartReportLeavesTheChannelStill) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment stimulus[] = {step(0.05, 400), step(-0.05, 400)};
    ASSERT_EQ(velmora_stimulus_set(h, stimulus, 2, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_TRUE(showLevelChanges(h));
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_acquisition_state("kovo") == 2; }));
    constexpr long long kTickNs = 25000;
    usbsim_clock_advance_ns(1000 * kTickNs);
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    bool ended = false;
    ASSERT_EQ(readSamples(h, 500, &result, &ended).size(), 500U);
    ASSERT_FALSE(ended);

    ASSERT_EQ(velmora_acquire_start_stimulus(h, 0, true, false, 1), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop_stimulus(h, 0, false), VELMORA_ERR_OK);
    const unsigned char started[] = {0x01, 0x05, 0x01, 0x00};
    ASSERT_EQ(usbsim_queue_in("kovo", started, 4), USBSIM_OK);
    usbsim_clock_advance_ns(3000 * kTickNs);
    const std::vector<short> rest = readSamples(h, 2800, &result, &ended);
    EXPECT_EQ(result, VELMORA_ERR_OK);
    ASSERT_EQ(rest.size(), 2800U);
    EXPECT_EQ(awayFromTheRest(rest), "") << "nothing changed the cell's command";
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// Unplugging during an acquisition: the waiting read ends with the link error in bounded time,
// every later call reports it, and closing still releases the device and its threads.
TEST_F(AcquireTest, UnplugDuringAnAcquisition) {
    const std::size_t threads = velmora_test::threadCountSteady();
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, false, false), VELMORA_ERR_OK);
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    bool ended = false;
    ASSERT_EQ(readSamples(h, 1000, &result, &ended).size(), 1000U);
    ASSERT_EQ(usbsim_unplug("kovo"), USBSIM_OK);
    const std::vector<short> rest = readSamples(h, 100000000, &result, &ended, 60000, true);
    EXPECT_EQ(result, VELMORA_ERR_DEVICE_INIT_FAILED);
    EXPECT_EQ(velmora_acquire_start(h, 1, true, true, false, false),
              VELMORA_ERR_DEVICE_INIT_FAILED);
    EXPECT_EQ(velmora_stimulus_set_hold(h, 0.01, 0), VELMORA_ERR_DEVICE_INIT_FAILED);
    close(h);
    EXPECT_EQ(usbsim_is_open("kovo"), 0);
    EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);
}

// A write made once the device has answered a transfer with its loss reports the lost link
// (VELMORA_ERR_DEVICE_INIT_FAILED), on every path a write takes to the device: amplifier
// registers, channel registers, I2C registers, the stimulus program and the caller-fed stream.
// None may answer 0 for a packet that can no longer reach the device.
TEST_F(AcquireTest, AWriteAfterTheDeviceIsGoneReportsTheLostLink) {
    struct Path {
        const char* what;
        VELMORA_ERRNUM (*write)(int h);
    };
    const Path paths[] = {
        {"amplifier register", [](int h) { return velmora_stimulus_set_hold(h, 0.01, 0); }},
        {"channel register", [](int h) { return velmora_chan_set_source(h, 0, 2); }},
        {"I2C register", [](int h) { return velmora_chan_set_bessel(h, 0, 100); }},
        {"stimulus program",
         [](int h) {
             const velmora_stimulus_segment s[] = {step(0.01, 40)};
             return velmora_stimulus_set(h, s, 1, 1, 1, 0);
         }},
        {"stimulus stream",
         [](int h) {
             const short records[4] = {0, 2048, 0, 0};
             return velmora_stimulus_stream_write(h, records, 4);
         }},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.what);
        usbsim_detach_all();
        const int h = openKovo("kovo", 10);
        ASSERT_GE(h, 0);
        usbsim_calls_clear();
        HeldFailureLine held;
        ASSERT_EQ(usbsim_unplug("kovo"), USBSIM_OK);
        // The host's pending read (or its next transfer) has been answered with the loss, and
        // the transport is held in the location line it writes for it: the write comes while
        // the transport has seen the failure and not yet ended.
        std::string line;
        ASSERT_TRUE(held.waitHeld(&line));
        const auto answered = [] {
            for (int i = 0; i < usbsim_call_count(); ++i) {
                usbsim_call c{};
                if (usbsim_call_get(i, &c) == USBSIM_OK && std::string(c.name) == "kovo" &&
                    (c.call == USBSIM_CALL_BULK_READ || c.call == USBSIM_CALL_BULK_WRITE) &&
                    c.result < 0) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(answered()) << line;
        EXPECT_EQ(p.write(h), VELMORA_ERR_DEVICE_INIT_FAILED) << line;
        held.release();
        close(h);
    }
}

// Bulk reads that time out are a quiet device, not a dead link: the acquisition goes on and
// every sample still arrives.
TEST_F(AcquireTest, ReadTimeOutsDoNotEndTheLink) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, true, false), VELMORA_ERR_OK);
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    bool ended = false;
    ASSERT_EQ(readSamples(h, 1000, &result, &ended, 10000, true).size(), 1000U);
    ASSERT_EQ(usbsim_inject_fault("kovo", USBSIM_FAULT_TIMEOUT, 0x81, 3), USBSIM_OK);
    const std::vector<short> more = readSamples(h, 20000, &result, &ended, 10000, true);
    EXPECT_EQ(result, VELMORA_ERR_OK);
    EXPECT_EQ(more.size(), 20000U);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// Closing a device whose acquisition and stimulus run stops both on the amplifier first, and
// leaves no thread behind.
TEST_F(AcquireTest, ClosingStopsTheAmplifier) {
    const std::size_t threads = velmora_test::threadCountSteady();
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const velmora_stimulus_segment longStep[] = {step(0.05, 400000)}; // 10 s
    ASSERT_EQ(velmora_stimulus_set(h, longStep, 1, 1, 1, 0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, true, false, false), VELMORA_ERR_OK);
    ASSERT_TRUE(waitUntil([] {
        return usbsim_kovo_acquisition_state("kovo") == 2 && usbsim_kovo_stimulus_playing("kovo");
    }));
    close(h);
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo"), 0);
    EXPECT_EQ(usbsim_kovo_stimulus_playing("kovo"), 0);
    EXPECT_EQ(usbsim_is_open("kovo"), 0);
    EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);
}

} // namespace
} // namespace kovo_device_test
