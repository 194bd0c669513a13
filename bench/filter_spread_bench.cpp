// The software filter's spread of the longest kernel a caller may give (65,537 taps) over a
// decimation window: the filter's spread (running sums) beside a tap-by-tap spread kept here as
// the peer, which adds each tap to each of its window's entries (taps x window steps); then the
// same kernel through the C interface on the simulated FPGA module with the most channels, after
// a run at the widest window (multiplier 65535, auto-downsample on): velmora_sw_filter_set to
// every channel, and velmora_acquire_start, which spreads the kept kernel for every channel.
//
// The peer is measured at narrower windows and once at the widest (one spread takes seconds);
// for every channel of the module its widest time is multiplied by the channel count. The rates are bytes of spread kernel made per second (4 per entry; for the
// exports, every channel's).
#include "acquisition/sw_filter.h"
#include "fpsim.h"
#include "ratio_reporter.h"
#include "velmoraamp.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using OrvanecAPI::SoftwareFilter;

constexpr int kTaps = SoftwareFilter::kMaxTaps;
constexpr int kWidest = 65535;
constexpr int kPeerWindows[] = {256, 1024, 4096};

// The tap-by-tap spread: tap i added to entries i .. i + window - 1, each addition truncated
// toward zero and checked against the int range, then every entry divided by the window.
bool spreadTapByTap(const std::vector<double>& taps, int window, std::vector<int>* out) {
    constexpr double intMin = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double intMax = static_cast<double>(std::numeric_limits<int>::max());
    const std::size_t n = taps.size();
    const auto w = static_cast<std::size_t>(window);
    std::vector<int> kernel(n == 0 ? 0 : n + w - 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = taps[i] * 1000.0;
        if (!std::isfinite(t) || t < intMin || t > intMax) {
            return false;
        }
        for (std::size_t j = 0; j < w; ++j) {
            const double sum = static_cast<double>(kernel[i + j]) + t;
            if (sum <= intMin - 1.0 || sum >= intMax + 1.0) {
                return false;
            }
            kernel[i + j] = static_cast<int>(sum);
        }
    }
    for (int& k : kernel) {
        k /= window;
    }
    out->swap(kernel);
    return true;
}

std::vector<double> ones() { return std::vector<double>(kTaps, 1.0); }

double kernelBytes(int window) { return 4.0 * (kTaps + window - 1); }

void BM_TapByTap(benchmark::State& state) {
    const int window = static_cast<int>(state.range(0));
    const std::vector<double> taps = ones();
    std::vector<int> kernel;
    for (auto _ : state) {
        if (!spreadTapByTap(taps, window, &kernel)) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::DoNotOptimize(kernel.data());
    }
    state.counters["bytes_per_second"] = benchmark::Counter(
        kernelBytes(window) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TapByTap)
    ->ArgName("window")
    ->Arg(kPeerWindows[0])
    ->Arg(kPeerWindows[1])
    ->Arg(kPeerWindows[2])
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The worst case, once: taps x window is about 4.3e9 steps.
BENCHMARK(BM_TapByTap)
    ->ArgName("window")
    ->Arg(kWidest)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Spread(benchmark::State& state) {
    const int window = static_cast<int>(state.range(0));
    const std::vector<double> taps = ones();
    std::vector<int> kernel;
    long long divisor = 0;
    for (auto _ : state) {
        if (SoftwareFilter::spread(taps, false, window, &kernel, &divisor) != VELMORA_ERR_OK) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::DoNotOptimize(kernel.data());
    }
    state.counters["bytes_per_second"] = benchmark::Counter(
        kernelBytes(window) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Spread)
    ->ArgName("window")
    ->Arg(kPeerWindows[0])
    ->Arg(kPeerWindows[1])
    ->Arg(kPeerWindows[2])
    ->Arg(kWidest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The simulated module with the most channels, opened once, after a run at the widest window
// with auto-downsample on and the filter enabled.
struct Module {
    int h = -1;
    int channels = 0;
    bool ready = false;
};

Module& module() {
    static Module m = [] {
        Module opened;
        int count = 0;
        if (velmora_enumerate(&count) != VELMORA_ERR_OK) {
            return opened;
        }
        int index = -1;
        for (int i = 0; i < count; ++i) {
            velmora_hw_props p{};
            if (velmora_enumerate_get(i, &p) == VELMORA_ERR_OK && p.nchans > opened.channels) {
                opened.channels = p.nchans;
                index = i;
            }
        }
        if (index < 0 || velmora_initialize(&opened.h, index) != VELMORA_ERR_OK) {
            return opened;
        }
        // The module streams in real time, so the run between start and stop stays small.
        if (void* sim = dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD); sim != nullptr) {
            if (auto pace =
                    reinterpret_cast<decltype(&fpsim_set_pacing)>(dlsym(sim, "fpsim_set_pacing"));
                pace != nullptr) {
                pace(FPSIM_PACE_REALTIME, 1.0);
            }
        }
        std::vector<double> taps = ones();
        opened.ready =
            velmora_sw_filter_auto_downsample(opened.h, true, 0x8000) == VELMORA_ERR_OK &&
            velmora_sw_filter_set(opened.h, taps.data(), kTaps, 0x8000) == VELMORA_ERR_OK &&
            velmora_sw_filter_enable(opened.h, true, 0x8000) == VELMORA_ERR_OK &&
            velmora_acquire_start(opened.h, kWidest, true, false, false, false) == VELMORA_ERR_OK &&
            velmora_acquire_stop(opened.h) == VELMORA_ERR_OK;
        std::printf("module: %d channels\n", opened.channels);
        return opened;
    }();
    return m;
}

// Two kernels taken in turn, so that each call spreads one the device did not spread last.
std::vector<double> kernelOfTurn(std::size_t turn) {
    return std::vector<double>(kTaps, turn % 2 == 0 ? 1.0 : 2.0);
}

void BM_ExportSetAll(benchmark::State& state) {
    Module& m = module();
    if (!m.ready) {
        state.SkipWithError("no simulated FPGA module");
        return;
    }
    const std::vector<double> kernels[] = {kernelOfTurn(0), kernelOfTurn(1)};
    std::size_t turn = 0;
    for (auto _ : state) {
        std::vector<double> taps = kernels[turn++ % 2];
        if (velmora_sw_filter_set(m.h, taps.data(), kTaps, 0x8000) != VELMORA_ERR_OK) {
            state.SkipWithError("refused");
            break;
        }
    }
    state.counters["bytes_per_second"] = benchmark::Counter(
        kernelBytes(kWidest) * m.channels * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExportSetAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// The start reloads the kept kernel for the run's window; the kernel kept before it is changed
// with auto-downsample off (a spread over no window), so each start spreads a new one.
void BM_ExportAcquireStart(benchmark::State& state) {
    Module& m = module();
    if (!m.ready) {
        state.SkipWithError("no simulated FPGA module");
        return;
    }
    const std::vector<double> kernels[] = {kernelOfTurn(0), kernelOfTurn(1)};
    std::size_t turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> taps = kernels[turn++ % 2];
        const bool set = velmora_sw_filter_auto_downsample(m.h, false, 0x8000) == VELMORA_ERR_OK &&
                         velmora_sw_filter_set(m.h, taps.data(), kTaps, 0x8000) == VELMORA_ERR_OK &&
                         velmora_sw_filter_auto_downsample(m.h, true, 0x8000) == VELMORA_ERR_OK;
        state.ResumeTiming();
        if (!set ||
            velmora_acquire_start(m.h, kWidest, true, false, false, false) != VELMORA_ERR_OK) {
            state.SkipWithError("refused");
            break;
        }
        state.PauseTiming();
        velmora_acquire_stop(m.h);
        state.ResumeTiming();
    }
    state.counters["bytes_per_second"] = benchmark::Counter(
        kernelBytes(kWidest) * m.channels * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExportAcquireStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds for one iteration of bytes, from a rate of this run (0 when it was not measured).
double secondsOf(const velmora_bench::RatioReporter& r, const std::string& name, double bytes) {
    const auto it = r.rates.find(name + "/real_time");
    return it == r.rates.end() || it->second <= 0.0 ? 0.0 : bytes / it->second;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    velmora_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const int w : kPeerWindows) {
        const std::string arg = "/window:" + std::to_string(w);
        const double peer = secondsOf(reporter, "BM_TapByTap" + arg, kernelBytes(w));
        const double ours = secondsOf(reporter, "BM_Spread" + arg, kernelBytes(w));
        if (peer > 0.0 && ours > 0.0) {
            std::printf("window %5d: tap by tap %9.2f ms, spread %7.3f ms, %8.1fx\n", w, peer * 1e3,
                        ours * 1e3, peer / ours);
        }
    }
    const std::string widest = "/window:" + std::to_string(kWidest);
    const double ours = secondsOf(reporter, "BM_Spread" + widest, kernelBytes(kWidest));
    const double peer =
        secondsOf(reporter, "BM_TapByTap" + widest + "/iterations:1", kernelBytes(kWidest));
    if (peer > 0.0 && ours > 0.0) {
        std::printf("window %5d: tap by tap %9.2f s, spread %7.3f ms, %8.0fx\n", kWidest, peer,
                    ours * 1e3, peer / ours);
    }
    const Module& m = module();
    for (const char* name : {"BM_ExportSetAll", "BM_ExportAcquireStart"}) {
        const double call = secondsOf(reporter, name, kernelBytes(kWidest) * m.channels);
        if (call > 0.0 && peer > 0.0) {
            std::printf("%s, %d channels: %.1f ms; tap by tap on every channel %.0f s "
                        "(one channel's measured time x channels), %.0fx\n",
                        name, m.channels, call * 1e3, peer * m.channels, peer * m.channels / call);
        }
    }
    if (m.h >= 0) {
        velmora_finalize(m.h);
    }
    return 0;
}
