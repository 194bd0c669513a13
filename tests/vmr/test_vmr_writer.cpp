// The writer's frames, filled in pieces of any size, against the frame codecs; when the
// writing thread wakes; and finalize with producers still at work.
#include "vmr/vmr_reader.h"
#include "vmr/vmr_v1.h"
#include "vmr/vmr_writer.h"
#include "vmr/vmr_writer_frame.h"
#include "vmr_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

using namespace OrvanecAPI;
using vmr_test::bytes;
using vmr_test::samples;

namespace {

// The channel block the frame codecs make of these samples.
bytes codec_block(std::uint32_t version, unsigned b, const std::int16_t* s, std::uint32_t n) {
    bytes out;
    if (version == 0) {
        vmr_v0_encode(b, s, n, out);
    } else {
        vmr_v1_encode(b, s, n, out);
    }
    return out;
}

// The codec's block of every frame of the signal; the last frame may be short. Made once and
// compared with the writer's frames for every size of piece.
std::vector<bytes> codec_frames(std::uint32_t version, unsigned b, std::uint32_t per_frame,
                                const samples& signal) {
    std::vector<bytes> blocks;
    for (std::size_t at = 0; at < signal.size(); at += per_frame) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(per_frame, signal.size() - at));
        blocks.push_back(codec_block(version, b, signal.data() + at, n));
    }
    return blocks;
}

// Every frame of the signal through one writer frame (cleared between frames), in pieces of
// `piece` samples; the last frame may be short. Compares each with the codec's block (`blocks`,
// from codec_frames).
void check_frames(std::uint32_t version, unsigned b, std::uint32_t per_frame, std::uint32_t piece,
                  const samples& signal, const std::string& what,
                  const std::vector<bytes>& blocks) {
    vmr_file_header header;
    header.version = static_cast<std::uint8_t>(version);
    header.bits_per_sample = static_cast<std::uint8_t>(b);
    header.samples_per_frame = per_frame;
    const auto frame = vmr_writer_frame::make(header);
    for (std::size_t at = 0; at < signal.size(); at += per_frame) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(per_frame, signal.size() - at));
        frame->clear();
        for (std::uint32_t done = 0; done < n;) {
            const std::uint32_t take = std::min(piece, n - done);
            frame->append(signal.data() + at + done, take);
            done += take;
        }
        ASSERT_EQ(frame->size(), n);
        frame->encode();
        ASSERT_TRUE(frame->encoded);
        bytes got;
        frame->append_encoded(got);
        ASSERT_EQ(got.size(), frame->encoded_size());
        ASSERT_EQ(got, blocks[at / per_frame])
            << what << " v" << version << " b=" << b << " frame of " << per_frame << " at " << at
            << " pieces of " << piece;
    }
}

} // namespace

TEST(VmrWriterFrame, PiecesOfAnySizeGiveTheCodecsBytes) {
    // Frames that are whole blocks, a block and a bit, less than a block; pieces that end on,
    // before and after block boundaries, and a frame handed over at once.
    // Version 0 keeps the samples until the frame is complete, so two piece sizes serve it.
    const std::uint32_t frame_sizes[] = {16384, 3000, 1024, 1000, 1};
    const std::vector<std::uint32_t> pieces[2] = {{7, 2000},
                                                  {1, 7, 1000, 1023, 1024, 1025, 2000, 16384}};
    for (const auto& signal : vmr_test::edge_signals(7000, 4)) {
        for (const std::uint32_t version : {1u, 0u}) {
            for (const std::uint32_t per_frame : frame_sizes) {
                const std::vector<bytes> blocks =
                    codec_frames(version, 16, per_frame, signal.values);
                for (const std::uint32_t piece : pieces[version]) {
                    check_frames(version, 16, per_frame, piece, signal.values, signal.name, blocks);
                }
            }
            check_frames(version, 12, 3000, 1025, signal.values, signal.name,
                         codec_frames(version, 12, 3000, signal.values));
        }
    }
}

TEST(VmrWriterFrame, RecordingsInPiecesGiveTheCodecsBytes) {
    const auto recordings = vmr_test::ephys_recordings();
    if (recordings.empty()) {
        GTEST_SKIP() << "no recordings in " << VMR_EPHYS_DIR;
    }
    for (const auto& rec : recordings) {
        for (const auto& channel : rec.channels) {
            for (const std::uint32_t version : {1u, 0u}) {
                check_frames(version, 16, 16384, 2000, channel, rec.name,
                             codec_frames(version, 16, 16384, channel));
            }
        }
    }
}

TEST(VmrWriterFrame, EmptyFrameEncodesToNoBytes) {
    for (const std::uint32_t version : {1u, 0u}) {
        vmr_file_header header;
        header.version = static_cast<std::uint8_t>(version);
        header.bits_per_sample = 16;
        header.samples_per_frame = 5000;
        const auto frame = vmr_writer_frame::make(header);
        frame->encode();
        EXPECT_TRUE(frame->encoded);
        EXPECT_EQ(frame->encoded_size(), 0u) << "v" << version;
    }
}

TEST(VmrWriterFrame, NoChannelBlockOutgrowsItsBound) {
    // The bounds the writer judges a geometry by, against both codecs on the signals that cost
    // them most: full-scale noise and extremes, and stretches of random widths and lengths
    // made to cut version 0's stream into as many sub-frames as it will make.
    std::mt19937 rng(7);
    std::vector<samples> signals;
    for (const std::size_t n : {1u, 2u, 17u, 1024u, 1025u, 70000u}) {
        for (auto& signal : vmr_test::edge_signals(n, static_cast<std::uint32_t>(n))) {
            signals.push_back(std::move(signal.values));
        }
    }
    for (int trial = 0; trial < 200; ++trial) {
        samples s(1, 0);
        std::uniform_int_distribution<int> width(1, 16);
        std::uniform_int_distribution<int> length(1, trial % 2 == 0 ? 3 : 40);
        while (s.size() < 5000) {
            const int w = width(rng);
            for (int i = length(rng); i > 0; --i) {
                // A difference of exactly w bits (two's complement, sign included).
                const int d =
                    w == 1 ? -1 : (1 << (w - 2)) + static_cast<int>(rng() % (1u << (w - 2)));
                s.push_back(static_cast<std::int16_t>(s.back() + (rng() % 2 == 0 ? d : -d - 1)));
            }
        }
        signals.push_back(std::move(s));
    }
    for (const samples& s : signals) {
        const auto n = static_cast<std::uint32_t>(s.size());
        for (const unsigned b : {16u, 12u}) {
            EXPECT_LE(codec_block(0, b, s.data(), n).size(), vmr_v0_max_block_size(n)) << n;
            EXPECT_LE(codec_block(1, b, s.data(), n).size(), vmr_v1_max_block_size(n)) << n;
        }
    }
}

namespace {

class VmrWriter : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("w.vmr"); }

    // The samples of every channel of a finished recording.
    std::vector<samples> read_back(std::uint16_t channels, std::uint64_t& total) const {
        vmr_reader reader(path().c_str());
        total = reader.header().total_samples;
        std::vector<samples> out(channels, samples(total));
        for (int c = 0; c < channels; ++c) {
            EXPECT_EQ(reader.read(c, 0, static_cast<std::uint32_t>(total),
                                  out[static_cast<std::size_t>(c)].data()),
                      VELMORA_ERR_OK);
        }
        return out;
    }

    vmr_test::TempDir dir_;
};

// Gives a channel count samples of `signal` from `at` on, in calls of `piece` samples.
void feed(vmr_writer& writer, int channel, const samples& signal, std::size_t at, std::size_t count,
          std::size_t piece) {
    for (std::size_t done = 0; done < count; done += piece) {
        const auto n = static_cast<std::uint32_t>(std::min(piece, count - done));
        ASSERT_EQ(writer.write_samples(channel, signal.data() + at + done, n), VELMORA_ERR_OK);
    }
}

} // namespace

TEST_F(VmrWriter, ThreadSleepsThroughCallsThatCompleteNoFrameSet) {
    // Two of three channels fill frames in small pieces: no frame set is complete, so the
    // writing thread is never woken and nothing but the header reaches the file. Finalize
    // wakes it once (or finds it not yet asleep).
    constexpr std::uint32_t per_frame = 100;
    vmr_writer writer(1, path().c_str(), 3, 1, 1e-4, 16, per_frame);
    ASSERT_EQ(writer.start_writing_frames(), VELMORA_ERR_OK);
    const samples signal = vmr_test::edge_signals(1000, 2)[5].values;
    const auto header_bytes = vmr_test::read_file(path()).size();
    for (int c = 0; c < 2; ++c) {
        feed(writer, c, signal, 0, 250, 7);
    }
    EXPECT_EQ(writer.queued_frames(0), 3u); // two full frames and the open one
    EXPECT_EQ(writer.queued_frames(2), 0u);
    EXPECT_EQ(writer.thread_wakeups(), 0u);
    EXPECT_EQ(vmr_test::read_file(path()).size(), header_bytes);

    ASSERT_EQ(writer.finalize(), VELMORA_ERR_OK);
    EXPECT_LE(writer.thread_wakeups(), 1u);
    std::uint64_t total = 0;
    read_back(3, total);
    EXPECT_EQ(total, 0u); // channel 2 never had a frame: no set was ever complete
}

TEST_F(VmrWriter, ThreadWakesAtMostOncePerFrameSet) {
    // Twenty frame sets over four channels in pieces of 7 samples: about 1,150 calls, each of
    // which used to wake the writing thread. Now it wakes for a complete set (or finds several
    // ready at once) and for finalize. The calls begin once the thread waits for work, so that
    // it has a wait to end however late it runs: finalize ends it at the latest.
    constexpr int channels = 4;
    constexpr std::uint32_t per_frame = 400;
    constexpr std::uint32_t sets = 20;
    vmr_writer writer(1, path().c_str(), channels, 1, 1e-4, 16, per_frame);
    std::mutex mutex;
    std::condition_variable changed;
    bool asleep = false;
    vmr_writer::test_hooks hooks;
    hooks.on_thread_wait = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        asleep = true;
        changed.notify_all();
    };
    writer.set_test_hooks(std::move(hooks));
    ASSERT_EQ(writer.start_writing_frames(), VELMORA_ERR_OK);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return asleep; });
    }
    std::vector<samples> data;
    for (int c = 0; c < channels; ++c) {
        data.push_back(
            vmr_test::edge_signals(per_frame * sets + 50, static_cast<std::uint32_t>(c))[5].values);
    }
    // Channels take turns, 350 samples each, so frames fill at different times per channel.
    for (std::size_t at = 0; at < data[0].size(); at += 350) {
        for (int c = 0; c < channels; ++c) {
            const auto& s = data[static_cast<std::size_t>(c)];
            feed(writer, c, s, at, std::min<std::size_t>(350, s.size() - at), 7);
        }
    }
    ASSERT_EQ(writer.finalize(), VELMORA_ERR_OK);
    EXPECT_GE(writer.thread_wakeups(), 1u);
    EXPECT_LE(writer.thread_wakeups(), sets + 1);
    std::uint64_t total = 0;
    EXPECT_EQ(read_back(channels, total), data);
    EXPECT_EQ(total, per_frame * sets + 50);
}

TEST_F(VmrWriter, FinalizeReleasesAWaitingProducerAndKeepsEveryQueuedSet) {
    // The writing thread is held before its first frame set; a producer fills four frames per
    // channel and then waits for room. Finalize, called meanwhile from another thread, sends
    // the producer away with its samples refused; released, the writing thread writes every
    // set that was queued, then the short last set, and finalize completes the file.
    constexpr int channels = 2;
    constexpr std::uint32_t per_frame = 4096; // large enough for a queue limit of three
    vmr_writer writer(1, path().c_str(), channels, 1, 1e-4, 16, per_frame);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    bool producer_waits = false;
    vmr_writer::test_hooks hooks;
    hooks.before_write_set = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    hooks.on_wait = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        producer_waits = true;
        changed.notify_all();
    };
    writer.set_test_hooks(std::move(hooks));
    ASSERT_EQ(writer.start_writing_frames(), VELMORA_ERR_OK);
    const samples signal = vmr_test::edge_signals(per_frame * 8, 6)[5].values;

    VELMORA_ERRNUM refused = VELMORA_ERR_OK;
    std::thread producer([&] {
        // Three full frames and 10 samples more per channel in one call each (room is
        // looked for before a call), then a call that must wait.
        for (int c = 0; c < channels; ++c) {
            feed(writer, c, signal, 0, 3 * per_frame + 10, 3 * per_frame + 10);
        }
        refused = writer.write_samples(0, signal.data(), per_frame);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held && producer_waits; });
    }
    VELMORA_ERRNUM finalized = VELMORA_ERR_INTERNAL;
    std::thread finisher([&] { finalized = writer.finalize(); });
    producer.join(); // returns although the writing thread is still held
    EXPECT_EQ(refused, VELMORA_ERR_NOT_SUPPORTED);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    finisher.join();
    EXPECT_EQ(finalized, VELMORA_ERR_OK);
    EXPECT_EQ(writer.finalize(), VELMORA_ERR_OK); // a second call repeats the result

    std::uint64_t total = 0;
    const auto back = read_back(channels, total);
    ASSERT_EQ(total, 3 * per_frame + 10);
    for (const auto& channel : back) {
        EXPECT_TRUE(std::equal(channel.begin(), channel.end(), signal.begin()));
    }
}

// A writer whose thread is held before each frame set it writes, and a producer call on a
// thread of its own: the test sees the call wait for room (or return) before it releases the
// writing thread.
struct HeldWritingThread {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool producer_waits = false;
    bool returned = false;

    void hold(vmr_writer& writer) {
        vmr_writer::test_hooks hooks;
        hooks.before_write_set = [this] {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return released; });
        };
        hooks.on_wait = [this] {
            const std::lock_guard<std::mutex> lock(mutex);
            producer_waits = true;
            changed.notify_all();
        };
        writer.set_test_hooks(std::move(hooks));
    }
    // Runs call on a new thread, noting when it returns.
    std::thread produce(std::function<void()> call) {
        return std::thread([this, call = std::move(call)] {
            call();
            const std::lock_guard<std::mutex> lock(mutex);
            returned = true;
            changed.notify_all();
        });
    }
    void wait_for_wait_or_return() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return producer_waits || returned; });
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

TEST_F(VmrWriter, OneLargeCallHoldsAFewFramesPerChannel) {
    // The last channel to start gets a call of many frames while the writing thread is held
    // before its first frame set. The call must wait for room after three frame sets (of small
    // frames, as many as hold 4096 samples) instead of queuing all of its frames; released, the
    // thread writes them all. The other channels were given their samples first in one call
    // each (no frame set was complete then, so they could run ahead). At most the queue limit
    // of complete sets not yet written and the open frame.
    struct Case {
        std::uint32_t version;
        std::uint16_t channels;
        std::uint32_t per_frame;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {1, 1, 1, 10000}, {0, 1, 1, 10000}, {1, 1, 16, 1000}, {0, 1, 16, 1000},
        {1, 3, 100, 200}, {0, 3, 100, 200}, {1, 2, 5000, 8},  {0, 1, 2000, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("v" + std::to_string(k.version) + " channels " + std::to_string(k.channels) +
                     " frames of " + std::to_string(k.per_frame));
        vmr_writer writer(k.version, path().c_str(), k.channels, 1, 1e-4, 16, k.per_frame);
        HeldWritingThread held;
        held.hold(writer);
        ASSERT_EQ(writer.start_writing_frames(), VELMORA_ERR_OK);
        const std::size_t n = std::size_t{k.per_frame} * k.frames + 3;
        std::vector<samples> data;
        for (std::uint32_t c = 0; c < k.channels; ++c) {
            data.push_back(vmr_test::edge_signals(n, c + 1)[5].values);
        }
        for (int c = 0; c + 1 < k.channels; ++c) {
            feed(writer, c, data[static_cast<std::size_t>(c)], 0, n, n);
        }
        const int last = k.channels - 1;
        VELMORA_ERRNUM result = VELMORA_ERR_INTERNAL;
        std::thread producer = held.produce([&] {
            result = writer.write_samples(last, data.back().data(), static_cast<std::uint32_t>(n));
        });
        held.wait_for_wait_or_return();
        const std::size_t peak = writer.queued_frames(last);
        held.release();
        producer.join();
        EXPECT_EQ(result, VELMORA_ERR_OK);
        // Three frames, or of small frames as many as hold 4096 samples, and the open one.
        const std::size_t limit = std::max<std::size_t>(3, (4096 + k.per_frame - 1) / k.per_frame);
        EXPECT_EQ(writer.queue_limit(), limit);
        EXPECT_LE(peak, limit + 1);
        EXPECT_TRUE(held.producer_waits) << "the call never waited for room";
        ASSERT_EQ(writer.finalize(), VELMORA_ERR_OK);
        std::uint64_t total = 0;
        EXPECT_EQ(read_back(k.channels, total), data);
        EXPECT_EQ(total, n);
    }
}

TEST_F(VmrWriter, FinalizeStopsACallWaitingForRoomInsideIt) {
    // One call waits for room before publishing its fourth frame (the writing thread is held);
    // finalize, from another thread, must not wait for that call to end: the call stops there.
    // A call of ten frames had samples left that it did not take: they are refused (2). A call
    // of four frames had taken all of its samples into that frame: it returns 0. Either way the
    // file holds the four frames the call had filled.
    constexpr std::uint32_t per_frame = 4096; // large enough for a queue limit of three
    const samples signal = vmr_test::edge_signals(per_frame * 10, 4)[5].values;
    for (const std::uint32_t frames : {10u, 4u}) {
        SCOPED_TRACE("a call of " + std::to_string(frames) + " frames");
        vmr_writer writer(1, path().c_str(), 1, 1, 1e-4, 16, per_frame);
        HeldWritingThread held;
        held.hold(writer);
        ASSERT_EQ(writer.start_writing_frames(), VELMORA_ERR_OK);
        VELMORA_ERRNUM result = VELMORA_ERR_INTERNAL;
        std::thread producer = held.produce(
            [&] { result = writer.write_samples(0, signal.data(), per_frame * frames); });
        held.wait_for_wait_or_return();
        ASSERT_TRUE(held.producer_waits) << "the call never waited for room";
        VELMORA_ERRNUM finalized = VELMORA_ERR_INTERNAL;
        std::thread finisher([&] { finalized = writer.finalize(); });
        producer.join(); // returns although the writing thread is still held
        EXPECT_EQ(result, frames > 4 ? VELMORA_ERR_NOT_SUPPORTED : VELMORA_ERR_OK);
        held.release();
        finisher.join();
        EXPECT_EQ(finalized, VELMORA_ERR_OK);
        std::uint64_t total = 0;
        const auto back = read_back(1, total);
        ASSERT_EQ(total, 4 * per_frame);
        EXPECT_TRUE(std::equal(back[0].begin(), back[0].end(), signal.begin()));
    }
}

TEST_F(VmrWriter, ACallThatFillsNoFrameWaitsWhileEveryQueueIsFull) {
    // Every channel holds three full frames the disk has not taken (the writing thread is held
    // before its first frame set) and an empty open one: a call of a few samples, which would
    // complete no frame, still waits before it begins, and takes its samples once the queues
    // drain. A call before that, while a channel still had room, did not wait.
    constexpr std::uint32_t per_frame = 4096; // a queue limit of three
    const samples signal = vmr_test::edge_signals(per_frame * 4, 7)[5].values;
    for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{3}}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        vmr_writer writer(1, path().c_str(), channels, 1, 1e-4, 16, per_frame);
        HeldWritingThread held;
        held.hold(writer);
        ASSERT_EQ(writer.start_writing_frames(), VELMORA_ERR_OK);
        for (int c = 0; c < channels; ++c) {
            feed(writer, c, signal, 0, 3 * per_frame, 3 * per_frame);
        }
        EXPECT_FALSE(held.producer_waits);
        VELMORA_ERRNUM result = VELMORA_ERR_INTERNAL;
        std::thread producer = held.produce(
            [&] { result = writer.write_samples(0, signal.data() + 3 * per_frame, 10); });
        held.wait_for_wait_or_return();
        EXPECT_TRUE(held.producer_waits) << "the call did not wait for room";
        EXPECT_EQ(writer.queued_frames(0), 4u);
        held.release();
        producer.join();
        EXPECT_EQ(result, VELMORA_ERR_OK);
        for (int c = 0; c < channels; ++c) {
            feed(writer, c, signal, 3 * per_frame + (c == 0 ? 10 : 0),
                 per_frame - (c == 0 ? 10 : 0), per_frame);
        }
        ASSERT_EQ(writer.finalize(), VELMORA_ERR_OK);
        std::uint64_t total = 0;
        const auto back = read_back(channels, total);
        ASSERT_EQ(total, 4 * per_frame);
        for (const auto& channel : back) {
            EXPECT_TRUE(std::equal(channel.begin(), channel.end(), signal.begin()));
        }
    }
}
