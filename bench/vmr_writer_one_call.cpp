// One large vmrw_write_samples call on one channel at small frames, version 1 beside version 0
// in the same run, alternately: the time to write and finalise, and how far the process's
// resident memory rose above what it held before the writer existed. A plain program: one
// recording takes seconds.
//
//   vmr_writer_one_call [samples [repetitions [folder]]]     (1000000 5 /dev/shm)
//
// Frames of 1 and of 16 samples. The samples are white noise, the costliest to encode. The
// writer waits for room before every frame it completes, so its memory stays within a few
// frames whatever the size of the call; the ratio shows what a version-1 frame costs beyond a
// version-0 one when frames are this small.
#include "vmr.h"

#include "process_usage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Run {
    double seconds = 0;
    double rise_mib = 0; // resident memory above the start, at its highest
    bool ok = true;
};

Run write_once(std::uint32_t version, std::uint32_t per_frame, const std::vector<std::int16_t>& s,
               const std::string& path) {
    Run run;
    const double before = velmora_bench::residentMiB();
    std::atomic<bool> done{false};
    double highest = before;
    std::thread sampler([&] {
        while (!done.load()) {
            highest = std::max(highest, velmora_bench::residentMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    int h = -1;
    run.ok = vmrw_initialize_old(&h, version, path.c_str(), 1, 1, 1e-4, 16, per_frame) == 0 &&
             vmrw_start_writing_frames(h) == 0;
    if (run.ok) {
        run.ok = vmrw_write_samples(h, 0, s.data(), static_cast<std::uint32_t>(s.size())) == 0;
        run.ok = vmrw_finalize(h) == 0 && run.ok;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    run.rise_mib = std::max(highest, velmora_bench::residentMiB()) - before;
    ::unlink(path.c_str());
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string folder = argc > 3 ? argv[3] : "/dev/shm";
    if (count <= 0 || count > 0x7FFFFFFF || repetitions <= 0) {
        std::fprintf(stderr, "usage: %s [samples [repetitions [folder]]]\n", argv[0]);
        return 2;
    }
    std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
    std::mt19937 rng(1);
    for (auto& v : samples) {
        v = static_cast<std::int16_t>(rng());
    }
    const std::string path = folder + "/vmr_writer_one_call_" + std::to_string(::getpid()) + ".vmr";
    std::printf("one call of %ld samples (%.1f MB) on one channel\n", count, count * 2 / 1e6);
    std::printf("  %-6s %-4s %10s %10s %8s %12s %12s\n", "frame", "run", "v0 s", "v1 s", "v1/v0",
                "v0 rise MiB", "v1 rise MiB");
    bool ok = true;
    for (const std::uint32_t per_frame : {1u, 16u}) {
        std::vector<double> ratios;
        for (int r = 0; r < repetitions; ++r) {
            // Alternate which goes first, so that neither always finds the other's pages.
            Run v0;
            Run v1;
            if (r % 2 == 0) {
                v0 = write_once(0, per_frame, samples, path);
                v1 = write_once(1, per_frame, samples, path);
            } else {
                v1 = write_once(1, per_frame, samples, path);
                v0 = write_once(0, per_frame, samples, path);
            }
            ok = ok && v0.ok && v1.ok;
            ratios.push_back(v1.seconds / v0.seconds);
            std::printf("  %-6u %-4d %10.3f %10.3f %7.2fx %12.1f %12.1f\n", per_frame, r + 1,
                        v0.seconds, v1.seconds, ratios.back(), v0.rise_mib, v1.rise_mib);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("  frames of %u: median time of version 1 over version 0 %.2fx\n", per_frame,
                    ratios[ratios.size() / 2]);
    }
    if (!ok) {
        std::printf("a write failed\n");
        return 1;
    }
    return 0;
}
