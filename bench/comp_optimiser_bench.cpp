// The compensation optimiser's time per channel on a 4,000-sample template with four
// capacitance registers, against the time the template takes to acquire at 20 kHz (0.2 s). The
// ratio is printed after the run; below 0.25 the optimiser adds less than a quarter of the
// measurement's own time to a compensation.
#include "auto_compensation/comp_optimiser.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t kSamples = 4000;
constexpr double kAcquireSeconds = kSamples / 20000.0;

// A cell whose four registers act with different time constants (samples), seen through a
// first-order filter, plus a steady leak current; the leak response has 10 % of the leak applied.
struct Template {
    std::vector<double> base;
    std::vector<double> leak;
    std::vector<std::vector<double>> registers;
};

Template makeTemplate() {
    const double taus[] = {2.0, 8.0, 30.0, 120.0};
    const double amplitudes[] = {3000.0, 1500.0, 800.0, 400.0};
    const double fractions[] = {0.3, 0.55, 0.2, 0.7};
    Template t;
    t.base.assign(kSamples, 150.0);
    std::vector<std::vector<double>> shapes;
    for (int k = 0; k < 4; ++k) {
        std::vector<double> s(kSamples);
        for (std::size_t j = 0; j < kSamples; ++j) {
            const double x = static_cast<double>(j);
            s[j] = amplitudes[k] * (std::exp(-x / taus[k]) - std::exp(-x / 1.2));
            t.base[j] += fractions[k] * s[j];
        }
        shapes.push_back(std::move(s));
    }
    t.leak = t.base;
    for (double& v : t.leak) {
        v -= 0.1 * 600.0;
    }
    for (const auto& s : shapes) {
        t.registers.push_back(t.base);
        for (std::size_t j = 0; j < kSamples; ++j) {
            t.registers.back()[j] -= s[j];
        }
    }
    return t;
}

double secondsPerChannel = 0.0;

void BM_OptimiserPerChannel(benchmark::State& state) {
    const Template original = makeTemplate();
    for (auto _ : state) {
        state.PauseTiming();
        Template t = original;
        state.ResumeTiming();
        double leak = 0.0;
        double unused = 0.0;
        std::vector<double> cap;
        OrvanecAPI::autoCompensateStep(0, 0.01, 1e-12, t.base, t.leak, 0.1, 1.0, 0, t.registers,
                                       1.0, static_cast<int>(kSamples), 0.0, leak, unused, cap);
        benchmark::DoNotOptimize(cap.data());
    }
}
BENCHMARK(BM_OptimiserPerChannel)->Unit(benchmark::kMillisecond);

// Keeps the mean real time per iteration of the optimiser's runs.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration && run.iterations > 0) {
                secondsPerChannel = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (secondsPerChannel > 0.0) {
        std::printf("optimiser per channel: %.2f ms; acquiring the template at 20 kHz: %.0f ms; "
                    "ratio %.3f (goal below 0.25)\n",
                    secondsPerChannel * 1e3, kAcquireSeconds * 1e3,
                    secondsPerChannel / kAcquireSeconds);
    }
    return 0;
}
