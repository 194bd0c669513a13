// A version-1 recording of many channels written through the exported vmrw_ functions, beside
// fwrite of the same samples, in the same order and the same pieces, to a file in the page
// cache; both measured in the same run, alternately, over wall-clock time. A plain program,
// not a Google Benchmark: one recording takes seconds.
//
//   vmr_writer_rate [seconds [channels [repetitions [folder]]]]     (60 384 5 /dev/shm)
//
// The default folder is a tmpfs, where both files stay in the page cache: the writer flushes
// its file after every batch of frame sets (fsync), which on a disk waits for the disk, while
// fwrite's file is never flushed. Give a disk folder to see that difference.
//
// Every channel gets 20,000 samples per second of recording, handed over 2,000 at a time per
// channel (100 ms of an acquisition), channel after channel; frames of 16,384 samples. The
// samples are the real recordings of the shared data folder end to end, each channel starting
// at its own place in them. For each run the program prints both rates, their ratio, the
// frame sets written and how often the writing thread woke up.
#include "vmr.h"
#include "vmr/vmr_writer.h"

#include "vmr_bench_data.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t rate = 20000;
constexpr std::uint32_t piece = 2000;
constexpr std::uint32_t per_frame = 16384;

struct Source {
    std::vector<std::int16_t> samples; // the recordings end to end, twice
    std::size_t length = 0;            // once
};

struct Run {
    double seconds = 0;
    std::uint64_t wakeups = 0;
    long long bytes = 0;
    bool ok = true;
};

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long long file_bytes(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return -1;
    }
    std::fseek(f, 0, SEEK_END);
    const long long size = std::ftell(f);
    std::fclose(f);
    return size;
}

// Calls put(channel, samples, count) for every piece in the order an acquisition hands them
// over.
template <class Put>
void feed(const Source& src, std::uint32_t channels, std::uint32_t per_channel, Put&& put) {
    for (std::uint32_t t = 0; t < per_channel; t += piece) {
        const std::uint32_t n = std::min(piece, per_channel - t);
        for (std::uint32_t c = 0; c < channels; ++c) {
            const std::size_t at = (std::size_t{c} * 11987 + t) % src.length;
            put(c, src.samples.data() + at, n);
        }
    }
}

Run run_fwrite(const Source& src, std::uint32_t channels, std::uint32_t per_channel,
               const std::string& path) {
    Run run;
    const auto start = std::chrono::steady_clock::now();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        run.ok = false;
        return run;
    }
    feed(src, channels, per_channel, [&](std::uint32_t, const std::int16_t* s, std::uint32_t n) {
        run.ok = std::fwrite(s, sizeof *s, n, f) == n && run.ok;
    });
    run.ok = std::fclose(f) == 0 && run.ok;
    run.seconds = since(start);
    run.bytes = file_bytes(path);
    ::unlink(path.c_str());
    return run;
}

Run run_vmrw(const Source& src, std::uint32_t channels, std::uint32_t per_channel,
             const std::string& path) {
    Run run;
    const std::uint64_t wakeups = OrvanecAPI::vmr_writer::all_thread_wakeups();
    const auto start = std::chrono::steady_clock::now();
    int h = -1;
    if (vmrw_initialize(&h, path.c_str(), static_cast<std::uint16_t>(channels), 0, rate, 16,
                        per_frame) != 0 ||
        vmrw_start_writing_frames(h) != 0) {
        run.ok = false;
        return run;
    }
    feed(src, channels, per_channel, [&](std::uint32_t c, const std::int16_t* s, std::uint32_t n) {
        run.ok = vmrw_write_samples(h, static_cast<int>(c), s, n) == 0 && run.ok;
    });
    run.ok = vmrw_finalize(h) == 0 && run.ok;
    run.seconds = since(start);
    run.wakeups = OrvanecAPI::vmr_writer::all_thread_wakeups() - wakeups;
    run.bytes = file_bytes(path);
    ::unlink(path.c_str());
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const auto channels = static_cast<std::uint32_t>(argc > 2 ? std::atoi(argv[2]) : 384);
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string folder = argc > 4 ? argv[4] : "/dev/shm";
    if (seconds <= 0 || channels == 0 || channels > 65535 || repetitions <= 0) {
        std::fprintf(stderr, "usage: %s [seconds [channels [repetitions [folder]]]]\n", argv[0]);
        return 2;
    }
    Source src;
    for (const auto& rec : velmora_bench::load_ephys(VMR_EPHYS_DIR)) {
        for (const auto& s : rec.channels) {
            src.samples.insert(src.samples.end(), s.begin(), s.end());
        }
    }
    src.length = src.samples.size();
    if (src.length < piece) {
        std::fprintf(stderr, "no recordings in %s\n", VMR_EPHYS_DIR);
        return 1;
    }
    src.samples.insert(src.samples.end(), src.samples.begin(), src.samples.end());

    const auto per_channel = static_cast<std::uint32_t>(seconds * rate);
    const double total = static_cast<double>(per_channel) * channels;
    const std::uint64_t sets = per_channel / per_frame;
    const std::string tag = std::to_string(::getpid());
    std::printf("%u channels x %u samples (%.0f s at %u Hz), pieces of %u, frames of %u: %.0f M "
                "samples, %.1f MB raw; %llu full frame sets\n",
                channels, per_channel, seconds, rate, piece, per_frame, total / 1e6,
                total * 2 / 1e6, static_cast<unsigned long long>(sets));
    std::printf("  %-4s %12s %12s %8s %10s %10s %12s\n", "run", "fwrite MS/s", "vmrw_ MS/s",
                "ratio", "wake-ups", "per set", "vmr MB");
    std::vector<double> ratios;
    double best_raw = 1e300; // seconds of the fastest run of each
    double best_ours = 1e300;
    bool ok = true;
    for (int r = 0; r < repetitions; ++r) {
        // Alternate which goes first, so that neither always finds the other's pages.
        Run raw;
        Run ours;
        if (r % 2 == 0) {
            raw = run_fwrite(src, channels, per_channel, folder + "/raw_" + tag + ".i16");
            ours = run_vmrw(src, channels, per_channel, folder + "/vmrw_" + tag + ".vmr");
        } else {
            ours = run_vmrw(src, channels, per_channel, folder + "/vmrw_" + tag + ".vmr");
            raw = run_fwrite(src, channels, per_channel, folder + "/raw_" + tag + ".i16");
        }
        ok = ok && raw.ok && ours.ok;
        const double ratio = raw.seconds / ours.seconds;
        ratios.push_back(ratio);
        best_raw = std::min(best_raw, raw.seconds);
        best_ours = std::min(best_ours, ours.seconds);
        std::printf("  %-4d %12.1f %12.1f %7.2fx %10llu %10.2f %12.1f%s\n", r + 1,
                    total / raw.seconds / 1e6, total / ours.seconds / 1e6, ratio,
                    static_cast<unsigned long long>(ours.wakeups),
                    sets != 0 ? static_cast<double>(ours.wakeups) / static_cast<double>(sets) : 0.0,
                    static_cast<double>(ours.bytes) / 1e6,
                    raw.ok && ours.ok ? "" : "  (a write failed)");
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio vmrw_ / fwrite: %.2fx; ratio of the best runs: %.2fx (above 1.00x "
                "the recording is faster)\n",
                ratios[ratios.size() / 2], best_raw / best_ours);
    return ok ? 0 : 1;
}
