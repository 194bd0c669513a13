// Version-0 encode on the real recordings beside zstd level 3 compressing the same samples'
// first differences, and beside version-1 encode of the same samples, in frames of 16,384
// samples, measured in the same run. The program prints the ratios at the end.
//   V0Encode/<recording>      vmr_v0_encode_at into one buffer kept for every frame, as the
//                             writer's frames keep theirs
//   Zstd3Compress/<recording> ZSTD_compressCCtx, level 3, one context and one output buffer of
//                             ZSTD_compressBound; the differences made outside the timed loop
//   V1Encode/<recording>      vmr_v1_encode into one buffer of vmr_v1_max_encoded_size
#include "vmr/vmr_v0.h"
#include "vmr/vmr_v1.h"

#include "ratio_reporter.h"
#include "vmr_bench_data.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace OrvanecAPI;
using velmora_bench::EphysRecording;

namespace {

constexpr std::uint32_t frame_samples = 16384; // the library's own frame size

std::vector<EphysRecording>& recordings() {
    static std::vector<EphysRecording> all;
    return all;
}

std::int64_t raw_bytes(const EphysRecording& rec) {
    return static_cast<std::int64_t>(rec.samples * sizeof(std::int16_t));
}

// Calls f(pointer, count) for every frame of every channel.
template <class F>
void for_each_frame(const std::vector<std::vector<std::int16_t>>& channels, F&& f) {
    for (const auto& s : channels) {
        for (std::size_t at = 0; at < s.size(); at += frame_samples) {
            f(s.data() + at,
              static_cast<std::uint32_t>(std::min<std::size_t>(frame_samples, s.size() - at)));
        }
    }
}

void BM_V0Encode(benchmark::State& state, const EphysRecording* rec) {
    std::vector<std::uint8_t> buffer(2 * frame_samples + 64);
    for (auto _ : state) {
        for_each_frame(rec->channels, [&](const std::int16_t* s, std::uint32_t n) {
            benchmark::DoNotOptimize(vmr_v0_encode_at(16, s, n, buffer, 0));
            benchmark::DoNotOptimize(buffer.data());
        });
    }
    state.SetBytesProcessed(state.iterations() * raw_bytes(*rec));
}

void BM_Zstd3Compress(benchmark::State& state, const EphysRecording* rec) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    std::vector<char> out(ZSTD_compressBound(frame_samples * 2));
    for (auto _ : state) {
        for_each_frame(rec->diffs, [&](const std::int16_t* d, std::uint32_t n) {
            const std::size_t size =
                ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), d, 2 * std::size_t{n}, 3);
            if (ZSTD_isError(size)) {
                state.SkipWithError("zstd failed");
            }
            benchmark::DoNotOptimize(out.data());
        });
    }
    state.SetBytesProcessed(state.iterations() * raw_bytes(*rec));
}

void BM_V1Encode(benchmark::State& state, const EphysRecording* rec) {
    std::vector<std::uint8_t> out(vmr_v1_max_encoded_size(frame_samples));
    for (auto _ : state) {
        for_each_frame(rec->channels, [&](const std::int16_t* s, std::uint32_t n) {
            benchmark::DoNotOptimize(vmr_v1_encode(16, s, n, out.data()));
            benchmark::DoNotOptimize(out.data());
        });
    }
    state.SetBytesProcessed(state.iterations() * raw_bytes(*rec));
}

void print_ratio(const velmora_bench::RatioReporter& r, const std::string& ours,
                 const std::string& peer) {
    const auto a = r.rates.find(ours);
    const auto b = r.rates.find(peer);
    if (a == r.rates.end() || b == r.rates.end()) {
        return;
    }
    std::printf("  %-40s %8.1f MS/s  %-40s %8.1f MS/s  ratio %5.2fx\n", ours.c_str(),
                a->second / 2e6, peer.c_str(), b->second / 2e6, a->second / b->second);
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = VMR_EPHYS_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--ephys=", 0) == 0) {
            dir = arg.substr(8);
        }
    }
    recordings() = velmora_bench::load_ephys(dir);
    if (recordings().empty()) {
        std::fprintf(stderr, "no recordings found in %s (pass --ephys=DIR)\n", dir.c_str());
        return 1;
    }
    for (const auto& rec : recordings()) {
        const EphysRecording* r = &rec;
        benchmark::RegisterBenchmark(("V0Encode/" + rec.name).c_str(), BM_V0Encode, r);
        benchmark::RegisterBenchmark(("Zstd3Compress/" + rec.name).c_str(), BM_Zstd3Compress, r);
        benchmark::RegisterBenchmark(("V1Encode/" + rec.name).c_str(), BM_V1Encode, r);
    }
    benchmark::Initialize(&argc, argv);
    velmora_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios (this run; above 1.00x the first is faster)\n");
    for (const auto& rec : recordings()) {
        print_ratio(reporter, "V0Encode/" + rec.name, "Zstd3Compress/" + rec.name);
    }
    for (const auto& rec : recordings()) {
        print_ratio(reporter, "V0Encode/" + rec.name, "V1Encode/" + rec.name);
    }
    benchmark::Shutdown();
    return 0;
}
