#include "auto_compensation/comp_optimiser.h"

#include "auto_compensation/auto_frame.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_comp";
constexpr unsigned kLineStepGeometry = 1021;
constexpr unsigned kLineStepValues = 1024;

// Steps of the blend between two neighbouring registers, and passes of the search.
constexpr int kBlendSteps = 1000;
constexpr int kSearchPasses = 1000;

// Which blend of two neighbouring registers has its effect peak at a sample.
struct PathRecord {
    double t = 0.0;
    double value = 0.0;
    int k = 0;
};

// Limits to 0 .. 1; a value that is not a number becomes 0.
double unitFraction(double x) {
    if (!(x > 0.0)) {
        return 0.0;
    }
    return std::min(x, 1.0);
}

bool allFinite(const std::vector<double>& v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

bool compareScoreDescending(const CompLobe& a, const CompLobe& b) { return a.area > b.area; }

void autoCompensateStep(int /*channel*/, double /*stepAmplitude*/, double /*channelScale*/,
                        std::vector<double>& R, const std::vector<double>& L, double fL,
                        double leakLimit, int /*reserved*/, std::vector<std::vector<double>>& C,
                        double unitScale, int /*responseLength*/, double tuning,
                        double& leakPercent, double& unused,
                        std::vector<double>& capacitancePercent) {
    const std::size_t n = R.size();
    const std::size_t K = C.size();
    // Everything is checked before anything is changed: the windows below need a steady window
    // of at least one sample, and every row must be as long as the base response.
    if (n < static_cast<std::size_t>(kCompMinimumResponse) || (!L.empty() && L.size() != n)) {
        vmu::raise(kUnit, kLineStepGeometry, "autoCompensateStep", VELMORA_ERR_INTERNAL);
    }
    for (const auto& row : C) {
        if (row.size() != n) {
            vmu::raise(kUnit, kLineStepGeometry, "autoCompensateStep", VELMORA_ERR_INTERNAL);
        }
    }
    bool finite = allFinite(R, n) && allFinite(L, L.size()) && std::isfinite(tuning) &&
                  (K == 0 || (std::isfinite(unitScale) && unitScale != 0.0));
    for (const auto& row : C) {
        finite = finite && allFinite(row, n);
    }
    if (!finite) {
        vmu::raise(kUnit, kLineStepValues, "autoCompensateStep", VELMORA_ERR_INTERNAL);
    }

    const std::size_t start = 3 * n / 4;
    const int window = static_cast<int>(n / 4) - 2;
    const std::size_t M = 3 * n / 4;

    // A. Leak: a linear extrapolation of the steady level between the two responses.
    double m = windowed_average(R.data() + start, window);
    leakPercent = 0.0;
    if (!L.empty()) {
        const double d = m - windowed_average(L.data() + start, window);
        // A leak sweep taken at no leak at all says nothing about the leak's effect (and would
        // divide by zero): the leak stays at 0.
        if (d != 0.0 && fL > 0.0 && std::isfinite(fL)) {
            double x = m * fL / d - tuning / 255.0;
            x = std::min(x, leakLimit);
            x = std::trunc(x * 255.0) / 255.0;
            x = std::min(x, 1.0);
            x = x > 0.0 ? x : 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const double delta = (L[j] - R[j]) * x / fL;
                R[j] += delta;
                for (auto& row : C) {
                    row[j] += delta;
                }
            }
            m -= (d / fL) * x;
            leakPercent = 100.0 * x;
        }
    }

    // B. Register effects at full scale, and the base response about its steady level.
    unused = 0.0;
    capacitancePercent.assign(K, 0.0);
    if (K == 0) {
        return;
    }
    for (std::size_t j = 0; j < n; ++j) {
        for (auto& row : C) {
            row[j] = (row[j] - R[j]) / unitScale;
        }
        R[j] -= m;
    }

    // C. Path: along the register list, the blend of neighbouring registers whose effect peaks
    // at each sample (register 0 peaks earliest).
    std::vector<PathRecord> path(n);
    std::size_t peakIndex = 0;
    double peak = C[0][0];
    for (std::size_t j = 1; j < M; ++j) {
        if (std::fabs(C[0][j]) > std::fabs(peak)) {
            peak = C[0][j];
            peakIndex = j;
        }
    }
    const bool peakNegative = peak < 0.0;
    std::size_t b = 0;
    if (peakIndex == 0 || M <= 1) {
        path[0] = {0.0, peak, 0};
        b = 1;
    } else {
        for (std::size_t j = 0; j < peakIndex; ++j) {
            path[j] = {0.0, peak, 0};
        }
        b = peakIndex;
    }
    // The walk stops at the last sample whose neighbours exist.
    for (std::size_t k = 0; k + 1 < K; ++k) {
        for (int s = 0; s < kBlendSteps && b + 1 < n; ++s) {
            const double t = s * 0.001;
            const double u = 1.0 - t;
            const auto& a = C[k];
            const auto& c = C[k + 1];
            if (std::fabs(u * a[b + 1] + t * c[b + 1]) > std::fabs(u * a[b - 1] + t * c[b - 1])) {
                path[b] = {t, u * a[b] + t * c[b], static_cast<int>(k)};
                ++b;
            }
        }
    }
    for (std::size_t j = b; j < M; ++j) {
        path[j] = path[j - 1];
    }

    // D. Search: always work on the largest lobe of the weighted residual (now and then the
    // second largest), stepping the blend of registers whose effect peaks there.
    const double wA = tuning > 0.0 ? 1.0 : 1.0 - tuning;
    const double wB = tuning < 0.0 ? 1.0 : 1.0 + tuning;
    double bestScore = 1e100;
    std::vector<double> X(K, 0.0);
    std::vector<double> best(K, 0.0);
    std::vector<double> Y(M, 0.0);
    std::vector<double> w(M, 0.0);
    std::vector<CompLobe> lobes;
    lobes.reserve(M);
    CompRandom random;
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        for (std::size_t i = 0; i < M; ++i) {
            double y = R[i];
            for (std::size_t k = 0; k < K; ++k) {
                y += X[k] * C[k][i];
            }
            Y[i] = y;
        }
        double score = 0.0;
        for (std::size_t i = 0; i < M; ++i) {
            double wi = 1.0;
            if (L.empty() && i <= 1) {
                const double h = 0.5 * static_cast<double>(i);
                const double c = 1.0 - h * h;
                if ((!peakNegative && Y[i] > -m) || (peakNegative && Y[i] < -m)) {
                    wi = 10.0;
                }
                Y[i] += c * m;
            }
            const bool peakSide = peakNegative ? Y[i] <= 0.0 : Y[i] > 0.0;
            wi *= peakSide ? wB : wA;
            w[i] = wi;
            score += std::fabs(wi * Y[i]);
        }
        if (score < bestScore) {
            bestScore = score;
            best = X;
        }

        lobes.clear();
        lobes.push_back({0, Y[0], std::fabs(w[0] * Y[0])});
        for (std::size_t i = 1; i < M; ++i) {
            CompLobe& last = lobes.back();
            const double p = last.peak;
            const double area = std::fabs(w[i] * Y[i]);
            if ((p < 0.0 && Y[i] >= 0.0) || (p >= 0.0 && Y[i] < 0.0)) {
                lobes.push_back({static_cast<int>(i), Y[i], area});
            } else {
                if (p < 0.0 ? Y[i] < p : Y[i] > p) {
                    last.peak = Y[i];
                    last.index = static_cast<int>(i);
                }
                last.area += area;
            }
        }
        // Stable, so that lobes of equal area keep their order on every platform.
        std::stable_sort(lobes.begin(), lobes.end(), compareScoreDescending);

        std::size_t pick = random.next() % 100 > 69 ? 1 : 0;
        pick = std::min(pick, lobes.size() - 1);
        const CompLobe& lobe = lobes[pick];
        const PathRecord& p = path[static_cast<std::size_t>(lobe.index)];
        const double step = p.value != 0.0 ? lobe.peak * 0.5 / p.value : 0.5;
        const double t =
            std::clamp(p.t + static_cast<double>(random.next() % 1000 - 500) / 10000.0, 0.0, 1.0);
        const auto k = static_cast<std::size_t>(p.k);
        if (k < K) {
            X[k] -= (1.0 - t) * step;
        }
        if (k + 1 < K) {
            X[k + 1] -= t * step;
        }
        for (double& x : X) {
            x = unitFraction(x);
        }
    }

    // E. The residual predicted for the last pass's fractions on the register grid, and the
    // best fractions found as the settings.
    for (std::size_t k = 0; k < K; ++k) {
        const double q = std::trunc(X[k] * 255.0) / 255.0;
        for (std::size_t j = 0; j < n; ++j) {
            R[j] += q * C[k][j];
        }
        capacitancePercent[k] = 100.0 * best[k];
    }
}

} // namespace OrvanecAPI
