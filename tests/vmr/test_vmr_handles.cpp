// Handles used from several threads: a call that vmrw_finalize or vmrr_close meets keeps its
// writer or reader until it ends and ends with its documented result; the file holds what the
// calls took.
#include "vmr.h"
#include "vmr/vmr_handles.h"
#include "vmr/vmr_reader.h"
#include "vmr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using vmr_test::bytes;
using vmr_test::samples;

namespace {

// Holds one thread's exported calls at the call hook, after they found their writer or
// reader and before they use it, until released; the test finalises or closes meanwhile.
class CallGate {
public:
    CallGate() {
        OrvanecAPI::vmr_set_call_hook([this] { at_hook(); });
    }
    ~CallGate() {
        finish();
        OrvanecAPI::vmr_set_call_hook({});
    }
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Runs call on a thread of its own and waits until it stands at the hook (true) or has
    // returned without reaching it (false).
    bool start(std::function<void()> call) {
        thread_ = std::thread([this, call = std::move(call)] {
            held_here = true;
            call();
            const std::lock_guard<std::mutex> lock(mutex_);
            returned_ = true;
            changed_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return arrived_ || returned_; });
        return arrived_;
    }
    // Lets the held call go on and waits for it to return.
    void finish() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void at_hook() {
        if (!held_here) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    static thread_local bool held_here;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool returned_ = false;
    bool released_ = false;
    std::thread thread_;
};

thread_local bool CallGate::held_here = false;

// Every channel's samples of a finished recording, and its total.
std::vector<samples> read_back(const std::string& path, std::uint16_t channels,
                               std::uint64_t& total) {
    OrvanecAPI::vmr_reader reader(path.c_str());
    EXPECT_EQ(reader.open_error(), VELMORA_ERR_OK);
    total = reader.header().total_samples;
    std::vector<samples> out(channels, samples(static_cast<std::size_t>(total)));
    for (int c = 0; c < channels && reader.open_error() == VELMORA_ERR_OK; ++c) {
        EXPECT_EQ(reader.read(c, 0, static_cast<std::uint32_t>(total),
                              out[static_cast<std::size_t>(c)].data()),
                  VELMORA_ERR_OK);
    }
    return out;
}

} // namespace

TEST(VmrHandles, WriterCallsThatFinalizeMeetEndWithTheirResults) {
    // A call stands between finding its writer and using it while vmrw_finalize runs to the
    // end on another thread. The handle is invalid at once; the call then goes on with its
    // writer, which lives until it returns: samples and a start are refused (2), values that
    // no longer reach the file are taken (0), and nothing of the file changes. Of two
    // vmrw_finalize, the one that took the writer finishes it and the other returns 1.
    vmr_test::TempDir dir;
    const std::string path = dir.file("w.vmr");
    const samples signal = vmr_test::edge_signals(100, 3)[5].values;
    struct Case {
        const char* name;
        bool started;
        std::function<int(int)> call;
        int expected;
    };
    const std::vector<Case> cases = {
        {"write_samples", true, [&](int h) { return vmrw_write_samples(h, 0, signal.data(), 60); },
         VELMORA_ERR_NOT_SUPPORTED},
        {"write_samples of no samples", true,
         [&](int h) { return vmrw_write_samples(h, 1, signal.data(), 0); },
         VELMORA_ERR_NOT_SUPPORTED},
        {"start_writing_frames of a started writer", true,
         [](int h) { return vmrw_start_writing_frames(h); }, VELMORA_ERR_NOT_SUPPORTED},
        {"start_writing_frames of a writer never started", false,
         [](int h) { return vmrw_start_writing_frames(h); }, VELMORA_ERR_NOT_SUPPORTED},
        {"write_samples of a writer never started", false,
         [&](int h) { return vmrw_write_samples(h, 0, signal.data(), 60); },
         VELMORA_ERR_NOT_SUPPORTED},
        {"set_channel_scale", true, [](int h) { return vmrw_set_channel_scale(h, 1, 2.5); }, 0},
        {"set_channel_label", false, [](int h) { return vmrw_set_channel_label(h, 0, "late", 4); },
         0},
        {"header_metadata_add", false,
         [](int h) { return vmrw_header_metadata_add(h, 7, "late", 4); }, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int h = -1;
        ASSERT_EQ(vmrw_initialize(&h, path.c_str(), 2, 1, 1e-4, 16, 16), 0);
        if (k.started) {
            ASSERT_EQ(vmrw_start_writing_frames(h), 0);
            for (int c = 0; c < 2; ++c) {
                ASSERT_EQ(vmrw_write_samples(h, c, signal.data(), 40), 0);
            }
        }
        int result = -1;
        CallGate gate;
        ASSERT_TRUE(gate.start([&] { result = k.call(h); }));
        EXPECT_EQ(vmrw_finalize(h), k.started ? 0 : VELMORA_ERR_NOT_SUPPORTED);
        EXPECT_EQ(vmrw_write_samples(h, 0, signal.data(), 1), 1);
        EXPECT_EQ(vmrw_finalize(h), 1);
        const bytes finished = vmr_test::read_file(path);
        gate.finish();
        EXPECT_EQ(result, k.expected);
        EXPECT_EQ(vmr_test::read_file(path), finished);
        if (k.started) {
            std::uint64_t total = 0;
            const auto back = read_back(path, 2, total);
            ASSERT_EQ(total, 40u);
            for (const auto& channel : back) {
                EXPECT_TRUE(std::equal(channel.begin(), channel.end(), signal.begin()));
            }
        } else {
            EXPECT_TRUE(finished.empty()) << "a writer never started leaves an empty file";
        }
    }

    for (const bool started : {true, false}) {
        SCOPED_TRACE(started ? "two vmrw_finalize" : "two vmrw_finalize of a writer never started");
        int h = -1;
        ASSERT_EQ(vmrw_initialize(&h, path.c_str(), 2, 1, 1e-4, 16, 16), 0);
        if (started) {
            ASSERT_EQ(vmrw_start_writing_frames(h), 0);
            for (int c = 0; c < 2; ++c) {
                ASSERT_EQ(vmrw_write_samples(h, c, signal.data(), 40), 0);
            }
        }
        int result = -1;
        CallGate gate;
        ASSERT_TRUE(gate.start([&] { result = vmrw_finalize(h); }));
        EXPECT_EQ(vmrw_finalize(h), 1);
        EXPECT_EQ(vmrw_write_samples(h, 0, signal.data(), 1), 1);
        gate.finish();
        EXPECT_EQ(result, started ? 0 : VELMORA_ERR_NOT_SUPPORTED);
        if (started) {
            std::uint64_t total = 0;
            read_back(path, 2, total);
            EXPECT_EQ(total, 40u);
        }
    }
}

TEST(VmrHandles, ReaderCallsThatCloseMeetsReadTheirReader) {
    // A call stands between finding its reader and using it while vmrr_close runs on another
    // thread: the handle is invalid at once, the call reads the reader, which lives until it
    // returns. Of two vmrr_close, one closes and the other returns 1.
    vmr_test::TempDir dir;
    const std::string path = dir.file("r.vmr");
    const samples signal = vmr_test::edge_signals(100, 5)[5].values;
    {
        int h = -1;
        ASSERT_EQ(vmrw_initialize(&h, path.c_str(), 1, 1, 1e-4, 16, 16), 0);
        ASSERT_EQ(vmrw_header_metadata_add(h, 3, "item", 4), 0);
        ASSERT_EQ(vmrw_start_writing_frames(h), 0);
        ASSERT_EQ(vmrw_write_samples(h, 0, signal.data(), 100), 0);
        ASSERT_EQ(vmrw_finalize(h), 0);
    }
    struct Case {
        const char* name;
        std::function<bool(int)> call; // true when it returned 0 and what it should
        bool closes;
    };
    const std::vector<Case> cases = {
        {"read_i",
         [&](int h) {
             samples got(100);
             return vmrr_read_i(h, 0, 0, 100, got.data()) == 0 && got == signal;
         },
         false},
        {"read_d",
         [&](int h) {
             std::vector<double> got(100);
             return vmrr_read_d(h, 0, 0, 100, got.data()) == 0 && got[99] == signal[99];
         },
         false},
        {"get_info",
         [](int h) {
             vmr_file_info info{};
             return vmrr_get_info(h, &info) == 0 && info.total_samples == 100;
         },
         false},
        {"header_metadata_get",
         [](int h) {
             char text[4] = {};
             return vmrr_header_metadata_get(h, 0, text, 4) == 0 && std::string(text, 4) == "item";
         },
         false},
        {"get_channel_label",
         [](int h) {
             char label[4] = {};
             return vmrr_get_channel_label(h, 0, label, 4) == 0 && std::string(label) == "Ch1";
         },
         false},
        {"close", [](int h) { return vmrr_close(h) == 0; }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int h = -1;
        ASSERT_EQ(vmrr_open(&h, path.c_str()), 0);
        bool read = false;
        CallGate gate;
        ASSERT_TRUE(gate.start([&] { read = k.call(h); }));
        EXPECT_EQ(vmrr_close(h), k.closes ? 1 : 0);
        samples one(1);
        EXPECT_EQ(vmrr_read_i(h, 0, 0, 1, one.data()), 1);
        gate.finish();
        EXPECT_TRUE(read);
        EXPECT_EQ(vmrr_close(h), 1);
    }
}

TEST(VmrHandles, FinalizeWhileAProducerWritesKeepsAPrefixOfWhatWasTaken) {
    // A producer writes 700-sample pieces to two channels in turn while the main thread calls
    // vmrw_finalize after a varying number of its calls, the way a stop button does. Each
    // call returns 0 until finalize meets one (2) and the handle is invalid after it (1);
    // the file holds on every channel the same prefix of what the calls took: whole frame
    // sets of what every channel was given, at most what the refused call offered more.
    constexpr std::uint32_t piece = 700;
    constexpr std::size_t pieces = 24; // per channel
    const samples signal = vmr_test::edge_signals(piece * pieces, 8)[5].values;
    vmr_test::TempDir dir;
    const std::string path = dir.file("stop.vmr");
    int round = 0;
    for (const std::uint32_t version : {1u, 0u}) {
        for (const std::uint32_t per_frame : {16u, 1024u}) {
            for (int r = 0; r < 8; ++r, ++round) {
                const std::string where = "version " + std::to_string(version) + ", " +
                                          std::to_string(per_frame) + " samples per frame, round " +
                                          std::to_string(r);
                int h = -1;
                ASSERT_EQ(vmrw_initialize_old(&h, version, path.c_str(), 2, 1, 1e-4, 16, per_frame),
                          0);
                ASSERT_EQ(vmrw_start_writing_frames(h), 0);
                std::mutex mutex;
                std::condition_variable changed;
                std::size_t calls = 0;
                std::vector<int> results;
                std::thread producer([&] {
                    for (std::size_t i = 0; i < 2 * pieces; ++i) {
                        const int c = static_cast<int>(i % 2);
                        const int code =
                            vmrw_write_samples(h, c, signal.data() + (i / 2) * piece, piece);
                        const std::lock_guard<std::mutex> lock(mutex);
                        results.push_back(code);
                        ++calls;
                        changed.notify_all();
                    }
                });
                const std::size_t moment = (static_cast<std::size_t>(round) * 7) % (2 * pieces);
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return calls >= moment; });
                }
                EXPECT_EQ(vmrw_finalize(h), 0) << where;
                producer.join();

                // 0 ... 0, then at most one call met by finalize (2), then invalid (1).
                std::size_t ok = 0;
                while (ok < results.size() && results[ok] == 0) {
                    ++ok;
                }
                std::size_t after = ok;
                if (after < results.size() && results[after] == VELMORA_ERR_NOT_SUPPORTED) {
                    ++after;
                }
                for (std::size_t i = after; i < results.size(); ++i) {
                    ASSERT_EQ(results[i], 1) << where << ", call " << i;
                }
                ASSERT_GE(ok, moment) << where;
                // Samples given per channel by calls that returned 0, and offered by the call
                // refused.
                std::uint64_t given[2] = {(ok + 1) / 2 * piece, ok / 2 * piece};
                std::uint64_t offered[2] = {given[0], given[1]};
                if (after > ok) {
                    offered[ok % 2] += piece;
                }
                std::uint64_t total = 0;
                const auto back = read_back(path, 2, total);
                const std::uint64_t least = std::min(given[0], given[1]);
                EXPECT_GE(total, least / per_frame * per_frame) << where;
                EXPECT_LE(total, std::min(offered[0], offered[1])) << where;
                for (const auto& channel : back) {
                    ASSERT_TRUE(std::equal(channel.begin(), channel.end(), signal.begin()))
                        << where;
                }
            }
        }
    }
}

TEST(VmrHandles, CloseWhileAnotherThreadReads) {
    // A thread reads a recording frame by frame, again and again, while the main thread closes
    // the handle after a varying number of its reads: every read before the close returns the
    // samples, every one after it returns 1.
    constexpr std::uint32_t per_frame = 1024;
    const samples signal = vmr_test::edge_signals(8 * per_frame, 9)[4].values;
    vmr_test::TempDir dir;
    const std::string path = dir.file("read.vmr");
    int w = -1;
    ASSERT_EQ(vmrw_initialize(&w, path.c_str(), 1, 1, 1e-4, 16, per_frame), 0);
    ASSERT_EQ(vmrw_start_writing_frames(w), 0);
    ASSERT_EQ(vmrw_write_samples(w, 0, signal.data(), static_cast<std::uint32_t>(signal.size())),
              0);
    ASSERT_EQ(vmrw_finalize(w), 0);
    for (std::size_t moment = 0; moment < 24; moment += 3) {
        int h = -1;
        ASSERT_EQ(vmrr_open(&h, path.c_str()), 0);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t reads = 0;
        bool wrong = false;
        std::thread reader([&] {
            samples got(per_frame);
            for (std::size_t i = 0;; ++i) {
                const std::size_t first = (i * 5 % 8) * per_frame;
                const int code = vmrr_read_i(h, 0, first, per_frame, got.data());
                const std::lock_guard<std::mutex> lock(mutex);
                if (code == 1) {
                    return;
                }
                wrong =
                    wrong || code != 0 ||
                    !std::equal(got.begin(), got.end(), signal.begin() + static_cast<long>(first));
                ++reads;
                changed.notify_all();
            }
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return reads >= moment; });
        }
        EXPECT_EQ(vmrr_close(h), 0);
        reader.join();
        EXPECT_FALSE(wrong) << "closed after " << moment << " reads";
    }
}

TEST(VmrHandles, ReadsFromSeveralThreadsOnOneReaderTakeTurns) {
    // Four threads read one reader at once, each its own pieces of every channel, across frame
    // boundaries and with the three reads: each read returns the recording's samples, as one
    // thread's reads would.
    constexpr std::uint32_t per_frame = 1000;
    constexpr std::uint32_t total = 20 * per_frame;
    vmr_test::TempDir dir;
    for (const std::uint32_t version : {1u, 0u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string path = dir.file("shared.vmr");
        const auto signals = vmr_test::edge_signals(total, 10 + version);
        const std::vector<samples> truth = {signals[5].values, signals[4].values,
                                            signals[3].values};
        int w = -1;
        ASSERT_EQ(vmrw_initialize_old(&w, version, path.c_str(), 3, 1, 1e-4, 16, per_frame), 0);
        ASSERT_EQ(vmrw_start_writing_frames(w), 0);
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(vmrw_write_samples(w, c, truth[static_cast<std::size_t>(c)].data(), total),
                      0);
        }
        ASSERT_EQ(vmrw_finalize(w), 0);
        int h = -1;
        ASSERT_EQ(vmrr_open(&h, path.c_str()), 0);
        std::vector<std::string> faults(4);
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::uint32_t x = t + 1;
                for (int i = 0; i < 300 && faults[t].empty(); ++i) {
                    x = x * 1664525u + 1013904223u;
                    const int c = static_cast<int>((x >> 8) % 3);
                    const std::uint32_t first = (x >> 12) % (total - 1500);
                    const std::uint32_t n = 1 + (x >> 4) % 1500;
                    const samples& want = truth[static_cast<std::size_t>(c)];
                    samples got(n);
                    std::vector<double> scaled(n);
                    const int kind = i % 3;
                    const int code = kind == 0 ? vmrr_read_i(h, c, first, n, got.data())
                                               : vmrr_read_d(h, c, first, n, scaled.data());
                    if (kind != 0) {
                        std::transform(scaled.begin(), scaled.end(), got.begin(),
                                       [](double v) { return static_cast<std::int16_t>(v); });
                    }
                    if (code != 0 || !std::equal(got.begin(), got.end(), want.begin() + first)) {
                        faults[t] = "thread " + std::to_string(t) + ", channel " +
                                    std::to_string(c) + " samples " + std::to_string(first) +
                                    " to " + std::to_string(first + n) + ": code " +
                                    std::to_string(code);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(vmrr_close(h), 0);
        for (const auto& fault : faults) {
            EXPECT_EQ(fault, "");
        }
    }
}

TEST(VmrHandles, ThreadsReadingOneReaderWhileItCloses) {
    // Four threads read one reader in small pieces, taking turns, while the main thread closes
    // the handle after a varying number of reads: reads that began before the close, those
    // waiting for their turn included, return the samples, later ones return 1, and the reader
    // goes when the last of them ends (the sanitizers see any use after that).
    constexpr std::uint32_t per_frame = 512;
    constexpr std::uint32_t total = 4 * per_frame;
    const samples signal = vmr_test::edge_signals(total, 12)[5].values;
    vmr_test::TempDir dir;
    const std::string path = dir.file("four.vmr");
    int w = -1;
    ASSERT_EQ(vmrw_initialize(&w, path.c_str(), 1, 1, 1e-4, 16, per_frame), 0);
    ASSERT_EQ(vmrw_start_writing_frames(w), 0);
    ASSERT_EQ(vmrw_write_samples(w, 0, signal.data(), total), 0);
    ASSERT_EQ(vmrw_finalize(w), 0);
    for (std::size_t moment = 0; moment < 400; moment += 57) {
        int h = -1;
        ASSERT_EQ(vmrr_open(&h, path.c_str()), 0);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t reads = 0;
        std::string fault;
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                samples got(40);
                for (std::uint32_t i = 0;; ++i) {
                    const std::uint32_t first = (t * 997 + i * 131) % (total - 40);
                    const int code = t % 2 == 0 ? vmrr_read_i(h, 0, first, 40, got.data()) : [&] {
                        std::vector<double> d(40);
                        const int r = vmrr_read_d(h, 0, first, 40, d.data());
                        std::transform(d.begin(), d.end(), got.begin(),
                                       [](double v) { return static_cast<std::int16_t>(v); });
                        return r;
                    }();
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (code == 1) {
                        return;
                    }
                    if (code != 0 || !std::equal(got.begin(), got.end(), signal.begin() + first)) {
                        fault = "thread " + std::to_string(t) + " at " + std::to_string(first) +
                                ": code " + std::to_string(code);
                    }
                    ++reads;
                    changed.notify_all();
                }
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return reads >= moment; });
        }
        EXPECT_EQ(vmrr_close(h), 0);
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(fault, "") << "closed after " << moment << " reads";
    }
}
