// The acquisition pipeline from ring to channel queues against a plain de-interleave loop over
// the same bytes, in the same run, and the latency from a producer's commit to a reader:
//   Deinterleave/<channels>: the peer: one loop over the frames that skips each header and
//     writes every payload word into its channel's array (preallocated, no lock, no queue)
//   DecodePath/<channels>: ours: the parse thread with its real threads (notification thread,
//     the hand-over workers): prepareAcquisition, the body started on its thread, the same
//     bytes written into the ring in 64 KiB blocks by the benchmark's thread, stop (decode
//     everything), join; every channel in a continuous run, its queue emptied between
//     iterations outside the timing
//   DecodePathFir31Dec4/<channels>: the same with a 31-tap kernel on every channel (loaded with
//     setFilterKernel, enableFilter, auto-downsample) and decimation by 4 through
//     configureAcquisition's multiplier
//   CommitToReader/<channels>: a reader thread blocked in velmora_acquire_read_d for one
//     frame's samples of channel 0; the time from the producer's commit of one frame to the
//     reader's return, one frame per iteration; p50 and p99 as counters
// Stream: the Castra frame layout (6-byte header), 128 samples per frame, 64 frames per
// iteration (384 channels: 6.3 MB). Rates are stream bytes per second (words: items); after
// the runs the program prints the decode paths' ratios to the de-interleave loop.
#include "ratio_reporter.h"
#include "stream_device.h"

#include "acquisition/frame_decoder_fpga.h"
#include "api/orvane3000api.h"
#include "velmoraamp.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using velmora_test::DeviceShape;
using velmora_test::StreamDevice;

namespace {

constexpr std::uint32_t kSamplesPerFrame = 128;
constexpr std::uint32_t kFrames = 64;
constexpr std::size_t kBlock = 64 * 1024;
constexpr int kModel = VELMORA_HW_MODEL_CASTRA;

const OrvanecAPI::FrameLayout& layout() { return *OrvanecAPI::frameLayoutFor(kModel); }

// kFrames frames of the Castra layout for `channels` channels, payload words streamWord(k, c).
std::vector<unsigned char> makeStream(int channels) {
    std::vector<unsigned char> bytes;
    const auto header = static_cast<std::size_t>(layout().headerBytes);
    bytes.reserve(kFrames * (header + 2U * kSamplesPerFrame * static_cast<unsigned>(channels)));
    std::uint64_t k = 0;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        bytes.insert(bytes.end(), header, 0);
        for (std::uint32_t s = 0; s < kSamplesPerFrame; ++s, ++k) {
            for (int c = 0; c < channels; ++c) {
                const std::uint16_t w = velmora_test::streamWord(k, c);
                bytes.push_back(static_cast<unsigned char>(w & 0xFF));
                bytes.push_back(static_cast<unsigned char>(w >> 8));
            }
        }
    }
    return bytes;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void setRates(benchmark::State& state, std::size_t bytes, int channels) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames *
                            kSamplesPerFrame * channels);
}

void Deinterleave(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const std::vector<unsigned char> bytes = makeStream(channels);
    const auto header = static_cast<std::size_t>(layout().headerBytes);
    std::vector<std::vector<std::int16_t>> out(
        static_cast<std::size_t>(channels),
        std::vector<std::int16_t>(std::size_t{kFrames} * kSamplesPerFrame));
    for (auto _ : state) {
        const unsigned char* p = bytes.data();
        std::size_t k = 0;
        for (std::uint32_t f = 0; f < kFrames; ++f) {
            p += header;
            for (std::uint32_t s = 0; s < kSamplesPerFrame; ++s, ++k) {
                for (int c = 0; c < channels; ++c) {
                    std::int16_t w = 0;
                    std::memcpy(&w, p, 2);
                    out[static_cast<std::size_t>(c)][k] = w;
                    p += 2;
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRates(state, bytes.size(), channels);
}
BENCHMARK(Deinterleave)->Arg(384)->UseRealTime()->Unit(benchmark::kMillisecond);

// Writes the bytes into the device's ring in kBlock blocks as a back end's transfer thread
// does: reserve, copy, commit, then notify with no lock held (the parse thread holds the
// producer lock for whole passes). Without room it sleeps on the parse thread's condition
// (which is notified after every read advance) instead of spinning on a core the decoder
// wants.
void writeStream(StreamDevice& dev, const std::vector<unsigned char>& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(kBlock, bytes.size() - at);
        unsigned char* region = dev.ring.reserve(n);
        if (region == nullptr) {
            vmu::Mutex& m = dev.parser.getMutex();
            const vmu::LockGuard lock(m);
            dev.parser.getCondition().wait_for(m, std::chrono::milliseconds(1));
            continue;
        }
        std::memcpy(region, bytes.data() + at, n);
        dev.ring.commit(region + n);
        dev.producerCondition.notify_all();
        at += n;
    }
}

// One pass of the parse thread over the stream per iteration.
void decodePath(benchmark::State& state, bool fir) {
    const int channels = static_cast<int>(state.range(0));
    const std::vector<unsigned char> bytes = makeStream(channels);
    StreamDevice dev(DeviceShape{0, channels, 2, 4, static_cast<VELMORA_HW_MODEL>(kModel)});
    if (state.range(1) > 0) {
        dev.parser.decoupler.setProcessorCount(static_cast<unsigned>(state.range(1)));
    }
    std::vector<double> taps(31);
    for (std::size_t i = 0; i < taps.size(); ++i) {
        taps[i] = 1.0 + static_cast<double>(std::min(i, taps.size() - 1 - i));
    }
    for (auto& ch : dev.channels) {
        if (fir) {
            ch.setAutoDownsample(true);
            ch.setFilterKernel(taps, true, true);
            ch.enableFilter(true);
        }
    }
    // Room for the whole stream: the producer never waits, so the pass measures the
    // consumer side.
    dev.ring.resize(std::size_t{8} << 20);
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        // As a start does: the end of the last pass left the continuous run.
        for (auto& ch : dev.channels) {
            ch.configureAcquisition(false, true, false, fir ? 4 : 1);
            ch.resetForAcquisition();
            ch.setAcquiring(true);
        }
        dev.ring.reset();
        const double cpu0 = processCpuSeconds();
        state.ResumeTiming();

        dev.parser.prepareAcquisition(channels, layout().hasHeader, layout().headerBytes,
                                      kSamplesPerFrame, false, true);
        std::thread body(std::ref(dev.parser));
        writeStream(dev, bytes);
        dev.parser.stop(false, true);
        body.join();

        state.PauseTiming();
        cpu += processCpuSeconds() - cpu0;
        const std::size_t expected = std::size_t{kFrames} * kSamplesPerFrame / (fir ? 4 : 1);
        // (The filter's warm-up holds back a few outputs.)
        if (dev.channels.front().samplesAvailable() < expected / 2 ||
            dev.parser.failure() != VELMORA_ERR_OK) {
            state.SkipWithError("the channels did not receive the stream");
        }
        state.ResumeTiming();
    }
    setRates(state, bytes.size(), channels);
    // Processor time of every thread of the process per second of the timed passes: how many
    // cores the path kept busy.
    state.counters["cores"] = benchmark::Counter(cpu, benchmark::Counter::kIsRate);
}

void DecodePath(benchmark::State& state) { decodePath(state, false); }
// Second argument: the processor count that splits the hand-over (0: the system's, as the
// library has it; 1: no split, the parse thread alone).
BENCHMARK(DecodePath)
    ->Args({384, 0})
    ->Args({384, 1})
    ->Args({384, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void DecodePathFir31Dec4(benchmark::State& state) { decodePath(state, true); }
BENCHMARK(DecodePathFir31Dec4)
    ->Args({384, 0})
    ->Args({384, 1})
    ->Args({384, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void CommitToReader(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    int h = -1;
    velmora::hndl_new(&h);
    StreamDevice dev(DeviceShape{h, channels, 2, 4, static_cast<VELMORA_HW_MODEL>(kModel)});
    velmora::setAmp(h, &dev);
    dev.plan.samplesPerFrame = kSamplesPerFrame;
    dev.plan.manual = true;
    if (velmora_acquire_start(h, 1, true, false, false, false) != VELMORA_ERR_OK) {
        state.SkipWithError("start refused");
        velmora::setAmp(h, nullptr);
        return;
    }

    std::atomic<std::uint64_t> entered{0};  // reads begun
    std::atomic<std::uint64_t> returned{0}; // reads returned with a frame
    std::atomic<std::chrono::steady_clock::rep> returnedAt{0};
    std::atomic<bool> quit{false};
    std::thread reader([&] {
        std::vector<double> buffer(kSamplesPerFrame);
        while (!quit.load()) {
            unsigned int got = 0;
            unsigned long long first = 0;
            bool last = false;
            entered.fetch_add(1);
            const VELMORA_ERRNUM code = velmora_acquire_read_d(
                h, 0, static_cast<int>(kSamplesPerFrame), buffer.data(), &got, &first, &last);
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            if (code != VELMORA_ERR_OK || got == 0) {
                break;
            }
            returnedAt.store(now);
            returned.fetch_add(1);
        }
    });

    std::vector<double> latencies;
    std::uint64_t n = 0;
    for (auto _ : state) {
        // The reader has called the read for this frame, and had time to block in it.
        while (entered.load() <= n) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dev.produce(1);
        while (returned.load() <= n) {
            std::this_thread::yield();
        }
        ++n;
        const double seconds =
            std::chrono::duration<double>(
                std::chrono::steady_clock::duration(returnedAt.load() - dev.lastCommit.load()))
                .count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds);
    }
    quit.store(true);
    velmora_acquire_stop(h);
    reader.join();
    velmora::setAmp(h, nullptr);

    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies.empty()
                   ? 0.0
                   : latencies[std::min(latencies.size() - 1,
                                        static_cast<std::size_t>(q * latencies.size()))] *
                         1e6;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = latencies.empty() ? 0.0 : latencies.back() * 1e6;
}
BENCHMARK(CommitToReader)
    ->Arg(4)
    ->Arg(384)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    velmora_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto peer = reporter.rates.find("Deinterleave/384/real_time");
    if (peer == reporter.rates.end()) {
        return 0;
    }
    std::printf("\nRatios to the de-interleave loop over the same bytes (targets: DecodePath "
                "1/25 = 0.040x, DecodePathFir31Dec4 1/50 = 0.020x):\n");
    for (const auto& [name, rate] : reporter.rates) {
        if (name.rfind("DecodePath", 0) == 0) {
            // 2 bytes a word; the headers are a thousandth of the stream.
            std::printf("  %-34s %8.1f M words/s  Deinterleave %8.1f M words/s  ratio %6.3fx "
                        "(1/%.0f)\n",
                        name.c_str(), rate / 2e6, peer->second / 2e6, rate / peer->second,
                        peer->second / rate);
        }
    }
    return 0;
}
