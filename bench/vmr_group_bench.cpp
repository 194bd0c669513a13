// Version-1 decode of large frames on the decoder's thread group beside the calling thread
// alone, on an otherwise idle machine and while other threads load every core, measured in the
// same run:
//   GroupDecode/samples:N/threads:T          frames of N samples on a group of T (T = 1: the
//                                            calling thread alone), started once
//   SplitDecode/samples:N/threads:T          the ceiling: fixed shares of each frame and a
//                                            spinning barrier (see SplitCrew)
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
#include <random>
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

// The least any per-frame fork-join can cost: T threads, started once, each decode a fixed
// share of every frame's blocks straight into the output and meet at a spinning barrier. It
// neither copies nor takes anything back, so a thread held up holds up the frame, and it spins
// between frames; it is the ceiling the group is measured against, not a way to decode.
class SplitCrew {
public:
    explicit SplitCrew(unsigned threads) : threads_(threads) {
        for (unsigned i = 1; i < threads_; ++i) {
            crew_.emplace_back([this, i] {
                std::uint64_t seen = 0;
                for (;;) {
                    std::uint64_t g;
                    while ((g = generation_.load(std::memory_order_acquire)) == seen) {
                        __builtin_ia32_pause();
                    }
                    if (stop_.load(std::memory_order_relaxed)) {
                        return;
                    }
                    seen = g;
                    share(i);
                    done_.fetch_add(1, std::memory_order_acq_rel);
                }
            });
        }
    }
    ~SplitCrew() {
        stop_.store(true);
        generation_.fetch_add(1, std::memory_order_release);
        for (auto& t : crew_) {
            t.join();
        }
    }
    SplitCrew(const SplitCrew&) = delete;
    SplitCrew& operator=(const SplitCrew&) = delete;

    bool decode(const std::uint8_t* data, std::size_t size, std::uint32_t n, std::int16_t* out) {
        blocks_ = vmr_v1_block_count(n);
        offsets_.resize(std::size_t{blocks_} + 1);
        if (!vmr_v1_block_offsets(data, size, n, offsets_.data())) {
            return false;
        }
        data_ = data;
        size_ = size;
        n_ = n;
        out_ = out;
        ok_.store(true, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        share(0);
        while (done_.load(std::memory_order_acquire) != threads_ - 1) {
            __builtin_ia32_pause();
        }
        return ok_.load(std::memory_order_relaxed);
    }

private:
    void share(unsigned i) {
        const auto first = static_cast<std::uint32_t>(std::uint64_t{blocks_} * i / threads_);
        const auto end = static_cast<std::uint32_t>(std::uint64_t{blocks_} * (i + 1) / threads_);
        if (!vmr_v1_decode_blocks(first, end, data_, size_, out_, n_, offsets_.data())) {
            ok_.store(false, std::memory_order_relaxed);
        }
    }

    const unsigned threads_;
    std::vector<std::thread> crew_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<unsigned> done_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ok_{true};
    // Written by the caller before a frame's generation is published.
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t n_ = 0;
    std::uint32_t blocks_ = 0;
    std::int16_t* out_ = nullptr;
    std::vector<std::uint32_t> offsets_;
};

void BM_SplitDecode(benchmark::State& state) {
    const auto per_frame = static_cast<std::uint32_t>(state.range(0));
    const Frames& f = frames(per_frame);
    SplitCrew crew(static_cast<unsigned>(state.range(1)));
    std::vector<std::int16_t> out(per_frame);
    for (auto _ : state) {
        for (const auto& e : f.encoded) {
            if (!crew.decode(e.data(), e.size(), per_frame, out.data())) {
                state.SkipWithError("decode failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.samples * 2));
}

void BM_GroupDecode(benchmark::State& state) { decode_frames(state, false); }
void BM_GroupDecodeLoaded(benchmark::State& state) { decode_frames(state, true); }

// One thread and the group in turn, pass after pass over the same frames, so that both meet
// the same machine; returns the group's rate over the calling thread's alone. On an idle
// machine the split crew takes a turn too (started before and stopped after its pass, so that
// its spinning threads never run beside the others), and third_ratio gets its rate over the
// calling thread's. Under load the third turn is the calling thread alone once more: its ratio
// to the first shows how far two measures of the same code differ in that condition.
double interleaved(std::uint32_t per_frame, unsigned threads, bool loaded, int passes,
                   std::uint64_t& alone_frames, double& third_ratio) {
    const Frames& f = frames(per_frame);
    vmr_v1_thread_group group(threads);
    std::unique_ptr<BackgroundLoad> load;
    if (loaded) {
        load = std::make_unique<BackgroundLoad>();
    }
    std::vector<std::int16_t> out(per_frame);
    const int ways = 3;
    double seconds[3] = {0, 0, 0}; // one thread, the group, the split crew or one thread
    // Each round runs every way once in an order drawn afresh, so that a disturbance that
    // comes back at a fixed period (a scheduler tick) does not fall on one way every time.
    std::mt19937 draw(12345);
    int order[3] = {0, 1, 2};
    for (int pass = 0; pass < ways * passes; ++pass) {
        if (pass % ways == 0) {
            std::shuffle(order, order + ways, draw);
        }
        const int way = order[pass % ways];
        std::unique_ptr<SplitCrew> crew;
        if (way == 2 && !loaded) {
            crew = std::make_unique<SplitCrew>(threads);
        }
        const auto start = std::chrono::steady_clock::now();
        for (const auto& e : f.encoded) {
            if (crew) {
                crew->decode(e.data(), e.size(), per_frame, out.data());
            } else {
                vmr_v1_decode(e.data(), e.size(), per_frame, out.data(),
                              way == 1 ? &group : nullptr);
            }
            benchmark::DoNotOptimize(out.data());
        }
        seconds[way] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    alone_frames = group.jobs_alone();
    third_ratio = seconds[0] / seconds[2];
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
            benchmark::RegisterBenchmark("SplitDecode", BM_SplitDecode)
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
    std::printf("\nThe least a per-frame fork-join costs (SplitDecode: fixed shares, no copies, a "
                "spinning barrier) against one thread, and the group against it\n");
    for (const int per_frame : sizes) {
        const std::string size = "/samples:" + std::to_string(per_frame) + "/threads:";
        const auto one = reporter.rates.find("GroupDecode" + size + "1/real_time");
        if (one == reporter.rates.end()) {
            continue;
        }
        for (const int t : counts) {
            const auto split =
                reporter.rates.find("SplitDecode" + size + std::to_string(t) + "/real_time");
            const auto group =
                reporter.rates.find("GroupDecode" + size + std::to_string(t) + "/real_time");
            if (t == 1 || split == reporter.rates.end() || group == reporter.rates.end()) {
                continue;
            }
            std::printf("  samples:%-7d threads:%-3d split / one thread %5.2fx   group / split "
                        "%5.2fx\n",
                        per_frame, t, split->second / one->second, group->second / split->second);
        }
    }
    std::printf("\nInterleaved: one thread and the group pass after pass over the same frames, "
                "%d passes each (ratio of total times; above 1.00x the group is faster)\n",
                interleaved_passes);
    for (const bool loaded : {false, true}) {
        for (const int per_frame : sizes) {
            for (const int t : counts) {
                if (t == 1 || interleaved_passes <= 0) {
                    continue;
                }
                std::uint64_t alone = 0;
                double split = 0;
                const double ratio =
                    interleaved(static_cast<std::uint32_t>(per_frame), static_cast<unsigned>(t),
                                loaded, interleaved_passes, alone, split);
                std::printf("  %-8s samples:%-7d threads:%-3d ratio %5.2fx  (%llu frames of %zu "
                            "alone)",
                            loaded ? "loaded" : "idle", per_frame, t, ratio,
                            static_cast<unsigned long long>(alone),
                            frames(static_cast<std::uint32_t>(per_frame)).encoded.size() *
                                interleaved_passes);
                if (loaded) {
                    std::printf("  one thread / one thread %5.2fx", split);
                } else {
                    std::printf("  split / one thread %5.2fx, group / split %5.2fx", split,
                                ratio / split);
                }
                std::printf("\n");
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
