// The console error lines of a device without an error callback, written by two threads at
// once: every line comes out whole, one per failure. One case holds every piece of a line that
// reaches the console stream until the other thread has written too, so that a line written in
// pieces is met mid-line on every run; the other sends standard output's descriptor to a file
// and has two threads fail many times, so the lines are seen as a terminal or a pipe gets them.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using velmora_test::TestDevice;

// What the process writes to its standard output descriptor while it exists.
class StdoutToFile {
public:
    StdoutToFile() {
        std::cout.flush();
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = ::dup(STDOUT_FILENO);
        if (file_ != nullptr && saved_ >= 0) {
            ::dup2(::fileno(file_), STDOUT_FILENO);
        }
    }
    ~StdoutToFile() { restore(); }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

    bool ok() const { return file_ != nullptr && saved_ >= 0; }

    // Puts standard output back and returns what was written meanwhile.
    std::string text() {
        restore();
        std::string out;
        if (file_ == nullptr) {
            return out;
        }
        std::rewind(file_);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            out.append(buffer, n);
        }
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::cout.flush();
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// A stream buffer that holds each write that does not end a line until another thread has
// written too (a second at most, which only a line written whole never waits for): where a
// line reaches the stream in pieces, two threads' pieces come between each other's.
class MeetingBuffer : public std::streambuf {
public:
    std::string text() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::thread::id self = std::this_thread::get_id();
        text_.append(s, static_cast<std::size_t>(n));
        ++writes_[self];
        changed_.notify_all();
        if (n > 0 && s[n - 1] != '\n') {
            const int before = othersWrites(self);
            changed_.wait_for(lock, std::chrono::seconds(1),
                              [&] { return othersWrites(self) > before; });
        }
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }

private:
    int othersWrites(std::thread::id self) {
        int n = 0;
        for (const auto& [thread, count] : writes_) {
            n += thread == self ? 0 : count;
        }
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::map<std::thread::id, int> writes_;
};

// One failure on each of two threads, the console stream holding every piece of a line for the
// other thread: two whole lines.
TEST(ConsoleLines, ALineReachesTheConsoleStreamWhole) {
    int h = -1;
    velmora::hndl_new(&h);
    velmora::setAmp(h, new TestDevice({.handle = h}));
    std::ostringstream locations;
    vmu::set_trace_stream(&locations);
    MeetingBuffer buffer;
    std::streambuf* const old = std::cout.rdbuf(&buffer);
    std::thread channel([h] { static_cast<void>(velmora_chan_set_gain(h, 1000, 0)); });
    std::thread stimulus(
        [h] { static_cast<void>(velmora_acquire_start_stimulus(h, 99, true, false, 1)); });
    channel.join();
    stimulus.join();
    std::cout.rdbuf(old);
    vmu::set_trace_stream(nullptr);
    delete velmora::amp(h);
    velmora::setAmp(h, nullptr);

    const std::string channelLine =
        "Error 4: " + vmu::utf8(velmora_error_message(VELMORA_ERR_INVALID_CHANNEL)) + "\n";
    const std::string stimulusLine =
        "Error 5: " + vmu::utf8(velmora_error_message(VELMORA_ERR_INVALID_STIMULUS)) + "\n";
    const std::string text = buffer.text();
    EXPECT_TRUE(text == channelLine + stimulusLine || text == stimulusLine + channelLine) << text;
}

// Two threads fail many times each on one device, one with an invalid channel, the other with
// an invalid stimulus index, in rounds that both threads start together: standard output holds
// exactly one whole line per failure.
TEST(ConsoleLines, TwoThreadsFailuresGiveWholeLines) {
    constexpr int kRounds = 20;
    constexpr int kFailures = 500; // per thread and round
    int h = -1;
    velmora::hndl_new(&h);
    velmora::setAmp(h, new TestDevice({.handle = h}));
    // The location lines go to a stream of the test's own instead of the standard error.
    std::ostringstream locations;
    vmu::set_trace_stream(&locations);

    const auto lineOf = [](VELMORA_ERRNUM code) {
        return "Error " + std::to_string(static_cast<int>(code)) + ": " +
               vmu::utf8(velmora_error_message(code));
    };
    VELMORA_ERRNUM channelCode = VELMORA_ERR_OK;
    VELMORA_ERRNUM stimulusCode = VELMORA_ERR_OK;
    std::atomic<int> arrived{0};
    // Waits until both threads have reached round r.
    const auto meet = [&arrived](int r) {
        arrived.fetch_add(1);
        while (arrived.load() < 2 * (r + 1)) {
            std::this_thread::yield();
        }
    };
    std::string text;
    {
        StdoutToFile out;
        ASSERT_TRUE(out.ok());
        std::thread channels([&] {
            for (int r = 0; r < kRounds; ++r) {
                meet(r);
                for (int i = 0; i < kFailures; ++i) {
                    channelCode = velmora_chan_set_gain(h, 1000, 0);
                }
            }
        });
        std::thread stimuli([&] {
            for (int r = 0; r < kRounds; ++r) {
                meet(r);
                for (int i = 0; i < kFailures; ++i) {
                    stimulusCode = velmora_acquire_start_stimulus(h, 99, true, false, 1);
                }
            }
        });
        channels.join();
        stimuli.join();
        text = out.text();
    }
    vmu::set_trace_stream(nullptr);
    delete velmora::amp(h);
    velmora::setAmp(h, nullptr);

    ASSERT_EQ(channelCode, VELMORA_ERR_INVALID_CHANNEL);
    ASSERT_EQ(stimulusCode, VELMORA_ERR_INVALID_STIMULUS);
    const std::string channelLine = lineOf(VELMORA_ERR_INVALID_CHANNEL);
    const std::string stimulusLine = lineOf(VELMORA_ERR_INVALID_STIMULUS);
    int channelLines = 0;
    int stimulusLines = 0;
    std::vector<std::string> broken;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line == channelLine) {
            ++channelLines;
        } else if (line == stimulusLine) {
            ++stimulusLines;
        } else {
            broken.push_back(line);
        }
    }
    EXPECT_EQ(channelLines, kRounds * kFailures);
    EXPECT_EQ(stimulusLines, kRounds * kFailures);
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken lines, the first: \"" << broken.front()
                                << '"';
    EXPECT_TRUE(text.empty() || text.back() == '\n');
}

} // namespace
