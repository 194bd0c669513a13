// A soak of the acquisition pipeline in real time: a simulated device streams 384 channels at
// 20 kHz (Castra frames of 128 samples, 156.25 frames a second, paced by its producer thread,
// which drops a frame and reports VELMORA_ERR_HW_BUFFER_OVERFLOW when the ring has no room),
// one reader thread per channel drains its channel through velmora_acquire_read_d in reads of
// 100 ms, and a counting acquisition callback runs on the notification thread.
//
//     acquisition_soak [seconds [ring MiB [split]]]
//
// Defaults: 60 s, 8 MiB (about 0.5 s of the stream), split 0 (the hand-over split over the
// system's processor count, as the library has it; 1: no split).
//
// Prints every 5 s the resident memory (/proc/self/statm), the frames written and dropped and
// the processor time so far; at the end the reads that failed with an overflow code (769, 770,
// 772) or any other (a reader that sees one keeps draining until the stop), the samples each
// reader received against those produced, and the parse thread's processor time (its own
// clock, pthread_getcpuclockid). Exit status 0 only without overflows and with every sample
// read. A plain program, not a test: it runs in wall-clock time.
#include "stream_device.h"

#include "api/orvane3000api.h"
#include "process_usage.h"
#include "velmoraamp.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using velmora_bench::processCpuSeconds;
using velmora_bench::residentMiB;

constexpr int kChannels = 384;
constexpr double kRate = 20000.0;
constexpr std::uint32_t kSamplesPerFrame = 128;
constexpr int kReadSamples = 2000; // 100 ms

std::atomic<std::uint64_t> g_callbackSamples{0};
std::atomic<std::uint64_t> g_errorReports{0};
std::atomic<bool> g_stopped{false};

void countSamples(int, int, unsigned int count) { g_callbackSamples.fetch_add(count); }
// Counted instead of printed: a failed read is reported once per read.
void countError(int, VELMORA_ERRNUM, const char16_t*) { g_errorReports.fetch_add(1); }

struct ReaderResult {
    std::uint64_t samples = 0;
    // Reads that failed with an overflow code, and with any other.
    std::uint64_t overflows = 0;
    std::uint64_t otherErrors = 0;
};

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int ringMiB = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const int split = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
    int h = -1;
    velmora::hndl_new(&h);
    velmora_test::StreamDevice dev(
        velmora_test::DeviceShape{h, kChannels, 2, 4, VELMORA_HW_MODEL_CASTRA});
    velmora::setAmp(h, &dev);
    dev.plan.samplesPerFrame = kSamplesPerFrame;
    dev.plan.framesPerSecond = kRate / kSamplesPerFrame;
    dev.plan.blockFrames = 1;
    dev.plan.ringBytes = static_cast<std::size_t>(ringMiB) << 20;
    if (split > 0) {
        dev.parser.decoupler.setProcessorCount(static_cast<unsigned>(split));
    }
    velmora_acquire_set_callback(h, countSamples, 1024);
    velmora_error_set_callback(h, countError);

    std::printf("soak: %d channels x %.0f Hz for %d s, %u samples per frame, frame %zu bytes, "
                "ring %zu bytes, split %d\n",
                kChannels, kRate, seconds, kSamplesPerFrame, dev.frameBytes(), dev.plan.ringBytes,
                split);
    // The readers are made before the start and wait for it: making 384 threads takes this
    // machine long enough to hold up the stream's first second.
    std::mutex startMutex;
    std::condition_variable startCondition;
    bool started = false;
    auto release = [&] {
        {
            const std::lock_guard<std::mutex> lock(startMutex);
            started = true;
        }
        startCondition.notify_all();
    };
    std::vector<ReaderResult> results(kChannels);
    std::vector<std::thread> readers;
    for (int c = 0; c < kChannels; ++c) {
        readers.emplace_back([h, c, &results, &startMutex, &startCondition, &started] {
            std::vector<double> buffer(kReadSamples);
            {
                std::unique_lock<std::mutex> lock(startMutex);
                startCondition.wait(lock, [&started] { return started; });
            }
            ReaderResult& r = results[static_cast<std::size_t>(c)];
            for (;;) {
                unsigned int got = 0;
                unsigned long long first = 0;
                bool last = false;
                const VELMORA_ERRNUM code =
                    velmora_acquire_read_d(h, c, kReadSamples, buffer.data(), &got, &first, &last);
                if (code != VELMORA_ERR_OK) {
                    if (code == VELMORA_ERR_HW_BUFFER_OVERFLOW ||
                        code == VELMORA_ERR_SW_BUFFER_OVERFLOW ||
                        code == VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) {
                        ++r.overflows;
                    } else {
                        ++r.otherErrors;
                    }
                    // The error stays until the next start: every read that finds the queue
                    // empty fails at once. Keep draining, at a pace, until the stop.
                    if (g_stopped.load()) {
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                r.samples += got;
                if (got == 0 && last) {
                    return;
                }
            }
        });
    }

    const auto start = std::chrono::steady_clock::now();
    if (velmora_acquire_start(h, 1, true, false, false, false) != VELMORA_ERR_OK) {
        std::printf("start refused\n");
        release();
        for (auto& t : readers) {
            t.join();
        }
        return 1;
    }
    release();

    // The first 2 s in steps of 100 ms: how far the parse thread lags (bytes in the ring).
    if (std::getenv("SOAK_TRACE_START") != nullptr) {
        for (int i = 1; i <= 20; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
            std::printf("  %4.1f s: ring %8zu bytes, dropped %llu, parse cpu %.3f s\n", i / 10.0,
                        dev.ring.size(), static_cast<unsigned long long>(dev.framesDropped.load()),
                        dev.parseThreadCpuSeconds());
        }
    }
    std::printf("%6s %10s %10s %8s %10s %10s\n", "t_s", "rss_MiB", "frames", "dropped", "cpu_s",
                "parse_cpu_s");
    std::printf("%6.1f %10.1f %10llu %8llu %10.2f %10.2f\n", 0.0, residentMiB(), 0ULL, 0ULL,
                processCpuSeconds(), dev.parseThreadCpuSeconds());
    for (int t = 5; t <= seconds; t += 5) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        std::printf("%6d %10.1f %10llu %8llu %10.2f %10.2f\n", t, residentMiB(),
                    static_cast<unsigned long long>(dev.framesProduced.load()),
                    static_cast<unsigned long long>(dev.framesDropped.load()), processCpuSeconds(),
                    dev.parseThreadCpuSeconds());
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    const double parseCpu = dev.parseThreadCpuSeconds();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const VELMORA_ERRNUM stopCode = velmora_acquire_stop(h);
    g_stopped.store(true);
    for (auto& t : readers) {
        t.join();
    }

    std::uint64_t overflows = 0;
    std::uint64_t otherErrors = 0;
    std::uint64_t least = ~0ULL;
    std::uint64_t most = 0;
    for (const ReaderResult& r : results) {
        overflows += r.overflows;
        otherErrors += r.otherErrors;
        least = std::min(least, r.samples);
        most = std::max(most, r.samples);
    }
    const std::uint64_t produced = dev.framesProduced.load() * kSamplesPerFrame;
    std::printf("\nstop: %d; wall %.1f s; frames written %llu, dropped %llu\n", stopCode, wall,
                static_cast<unsigned long long>(dev.framesProduced.load()),
                static_cast<unsigned long long>(dev.framesDropped.load()));
    std::printf("overflows (reads failing with 769/770/772): %llu; other read errors: %llu; "
                "errors reported %llu\n",
                static_cast<unsigned long long>(overflows),
                static_cast<unsigned long long>(otherErrors),
                static_cast<unsigned long long>(g_errorReports.load()));
    std::printf("samples per channel: produced %llu, read %llu..%llu; callback total %llu of "
                "%llu\n",
                static_cast<unsigned long long>(produced), static_cast<unsigned long long>(least),
                static_cast<unsigned long long>(most),
                static_cast<unsigned long long>(g_callbackSamples.load()),
                static_cast<unsigned long long>(produced * kChannels));
    std::printf("parse thread cpu %.2f s (%.1f %% of one core); process cpu %.2f s (%.2f cores); "
                "rss %.1f MiB\n",
                parseCpu, 100.0 * parseCpu / wall, processCpuSeconds(), processCpuSeconds() / wall,
                residentMiB());
    velmora::setAmp(h, nullptr);
    return overflows == 0 && otherErrors == 0 && least == produced && most == produced ? 0 : 2;
}
