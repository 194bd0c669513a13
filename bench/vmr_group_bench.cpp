// Version-1 decode of large frames on the decoder's thread group beside the calling thread
// alone, on an otherwise idle machine and while other threads load every core, measured in the
// same run:
//   GroupDecode/samples:N/threads:T          frames of N samples on a group of T (T = 1: the
//                                            calling thread alone), started once
//   GroupDecodeLoaded/samples:N/threads:T    the same while one busy thread per core runs
// The frames are the real recordings of the shared data folder end to end. After the runs the
// program prints every group's ratio to one thread in the same condition, how many tasks the
// callers took back from workers that did not get on, and how many frames the group chose to
// decode on the caller alone because the group was the slower way. Then, because separate
// benchmarks meet a shared machine at different moments, it measures each group against one
// thread once more with the two in turn, pass after pass, and prints those ratios too.
#include "vmr/vmr_v1.h"

#include "ratio_reporter.h"
#include "vmr_bench_data.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace OrvanecAPI;

namespace {

std::vector<std::int16_t>& all_samples() {
    static std::vector<std::int16_t> all;
    return all;
}

struct Frames {
    std::vector<std::vector<std::uint8_t>> encoded;
    std::size_t samples = 0;
};

const Frames& frames(std::uint32_t per_frame) {
    static std::map<std::uint32_t, Frames> cache;
    Frames& out = cache[per_frame];
    if (out.encoded.empty()) {
        const auto& all = all_samples();
        for (std::size_t at = 0; at + per_frame <= all.size(); at += per_frame) {
            std::vector<std::uint8_t> e;
            vmr_v1_encode(16, all.data() + at, per_frame, e);
            out.encoded.push_back(std::move(e));
            out.samples += per_frame;
        }
    }
    return out;
}

// One busy thread per core, spinning on arithmetic, from construction to destruction.
class BackgroundLoad {
public:
    BackgroundLoad() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            threads_.emplace_back([this, i] {
                std::uint64_t x = i + 1;
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 1000; ++k) {
                        x = x * 6364136223846793005ull + 1442695040888963407ull;
                    }
                    benchmark::DoNotOptimize(x);
                }
            });
        }
    }
    ~BackgroundLoad() {
        stop_.store(true);
        for (auto& t : threads_) {
            t.join();
        }
    }
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::map<std::string, std::uint64_t>& taken_back() {
    static std::map<std::string, std::uint64_t> counts;
    return counts;
}

std::map<std::string, std::uint64_t>& jobs_alone() {
    static std::map<std::string, std::uint64_t> counts;
    return counts;
}

void decode_frames(benchmark::State& state, bool loaded) {
    const auto per_frame = static_cast<std::uint32_t>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const Frames& f = frames(per_frame);
    // The group is started once, outside the timed loop, as a reader does.
    std::unique_ptr<vmr_v1_thread_group> group;
    if (threads > 1) {
        group = std::make_unique<vmr_v1_thread_group>(threads);
    }
    std::unique_ptr<BackgroundLoad> load;
    if (loaded) {
        load = std::make_unique<BackgroundLoad>();
    }
    std::vector<std::int16_t> out(per_frame);
    for (auto _ : state) {
        for (const auto& e : f.encoded) {
            if (!vmr_v1_decode(e.data(), e.size(), per_frame, out.data(), group.get())) {
                state.SkipWithError("decode failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.samples * 2));
    if (group) {
        const std::string key = std::string(loaded ? "GroupDecodeLoaded" : "GroupDecode") +
                                "/samples:" + std::to_string(per_frame) +
                                "/threads:" + std::to_string(threads) + "/";
        taken_back()[key] += group->taken_back();
        jobs_alone()[key] += group->jobs_alone();
    }
}

void BM_GroupDecode(benchmark::State& state) { decode_frames(state, false); }
void BM_GroupDecodeLoaded(benchmark::State& state) { decode_frames(state, true); }

// One thread and the group in turn, pass after pass over the same frames, so that both meet
// the same machine; returns the group's rate over the calling thread's alone.
double interleaved(std::uint32_t per_frame, unsigned threads, bool loaded, int passes,
                   std::uint64_t& alone_frames) {
    const Frames& f = frames(per_frame);
    vmr_v1_thread_group group(threads);
    std::unique_ptr<BackgroundLoad> load;
    if (loaded) {
        load = std::make_unique<BackgroundLoad>();
    }
    std::vector<std::int16_t> out(per_frame);
    double seconds[2] = {0, 0}; // one thread, the group
    for (int pass = 0; pass < 2 * passes; ++pass) {
        const bool on_group = pass % 2 == 1;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& e : f.encoded) {
            vmr_v1_decode(e.data(), e.size(), per_frame, out.data(), on_group ? &group : nullptr);
            benchmark::DoNotOptimize(out.data());
        }
        seconds[on_group ? 1 : 0] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    alone_frames = group.jobs_alone();
    return seconds[0] / seconds[1];
}

} // namespace

int main(int argc, char** argv) {
    for (const auto& rec : velmora_bench::load_ephys(VMR_EPHYS_DIR)) {
        for (const auto& s : rec.channels) {
            all_samples().insert(all_samples().end(), s.begin(), s.end());
        }
    }
    if (all_samples().size() < (1u << 20)) {
        std::fprintf(stderr, "too few recordings in %s\n", VMR_EPHYS_DIR);
        return 1;
    }
    const auto cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (const int t : {1, 2, 4, 8, cores}) {
        if (t <= cores && std::find(counts.begin(), counts.end(), t) == counts.end()) {
            counts.push_back(t);
        }
    }
    const int sizes[] = {262144, 65536};
    for (const int per_frame : sizes) {
        for (const int t : counts) {
            benchmark::RegisterBenchmark("GroupDecode", BM_GroupDecode)
                ->Args({per_frame, t})
                ->ArgNames({"samples", "threads"})
                ->UseRealTime();
        }
        for (const int t : counts) {
            benchmark::RegisterBenchmark("GroupDecodeLoaded", BM_GroupDecodeLoaded)
                ->Args({per_frame, t})
                ->ArgNames({"samples", "threads"})
                ->UseRealTime();
        }
    }
    // Passes of the interleaved measurement (--interleaved=N, 0 to leave it out).
    int interleaved_passes = 40;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--interleaved=", 0) == 0) {
            interleaved_passes = std::atoi(arg.c_str() + 14);
        }
    }
    benchmark::Initialize(&argc, argv);
    velmora_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios to one thread in the same condition (this run; above 1.00x the group "
                "is faster)\n");
    for (const char* name : {"GroupDecode", "GroupDecodeLoaded"}) {
        for (const int per_frame : sizes) {
            const std::string prefix =
                std::string(name) + "/samples:" + std::to_string(per_frame) + "/threads:";
            const auto one = reporter.rates.find(prefix + "1/real_time");
            if (one == reporter.rates.end()) {
                continue;
            }
            for (const int t : counts) {
                const auto it = reporter.rates.find(prefix + std::to_string(t) + "/real_time");
                if (t == 1 || it == reporter.rates.end()) {
                    continue;
                }
                const std::string key = prefix + std::to_string(t) + "/";
                std::printf("  %-48s %9.1f MS/s  one thread %9.1f MS/s  ratio %5.2fx  (%llu tasks "
                            "taken back, %llu frames alone)\n",
                            (prefix + std::to_string(t)).c_str(), it->second / 2e6,
                            one->second / 2e6, it->second / one->second,
                            static_cast<unsigned long long>(taken_back()[key]),
                            static_cast<unsigned long long>(jobs_alone()[key]));
            }
        }
    }
    std::printf("\nInterleaved: one thread and the group pass after pass over the same frames, "
                "%d passes each (ratio of total times; above 1.00x the group is faster)\n",
                interleaved_passes);
    for (const bool loaded : {false, true}) {
        for (const int per_frame : sizes) {
            for (const int t : counts) {
                if (t == 1) {
                    continue;
                }
                std::uint64_t alone = 0;
                const double ratio =
                    interleaved(static_cast<std::uint32_t>(per_frame), static_cast<unsigned>(t),
                                loaded, interleaved_passes, alone);
                std::printf("  %-8s samples:%-7d threads:%-3d ratio %5.2fx  (%llu frames of %zu "
                            "alone)\n",
                            loaded ? "loaded" : "idle", per_frame, t, ratio,
                            static_cast<unsigned long long>(alone),
                            frames(static_cast<std::uint32_t>(per_frame)).encoded.size() *
                                interleaved_passes);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
