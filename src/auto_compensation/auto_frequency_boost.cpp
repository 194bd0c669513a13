// The frequency-boost filter estimate: per channel of a stimulus, the software filter that turns
// the channel's step response at its present gain into its step response at gain index 0.
#include "auto_compensation/auto_frame.h"
#include "auto_compensation/frequency_boost.h"
#include "device/hardware.h"
#include "vmu/vmu.h"

#include <cmath>
#include <cstddef>
#include <iostream>
#include <vector>

namespace OrvanecAPI {

namespace {

// Two sweeps of one repeated test step are recorded, the first at each channel's own gain and the
// second with every following channel at gain index 0. Both responses are multiplied by the
// channel scale in effect after their sweep, and frequencyBoostKernel solves for the taps that
// carry the first into the second. Filters go in and gains go back only once all kernels exist.
// The gain list lives outside the try block because the handler needs it, whereas the stimulus
// guard inside is unwound before the handler runs.
constexpr const char* kUnit = "src/auto_compensation/auto_frequency_boost";
// Passed with kUnit to name the failing step in the location line. The period check and the
// tap-count check share kLinePeriod.
constexpr unsigned kLineArguments = 40;
constexpr unsigned kLinePeriod = 46;
constexpr unsigned kLineSweepA = 73;
constexpr unsigned kLineSweepB = 109;
constexpr unsigned kLineKernel = 140;
constexpr unsigned kLineCaught = 167;

// Repeats of the test pattern; level and duration of its step.
constexpr int kRepeats = 10;
constexpr double kStepLevel = 0.05;
constexpr double kSegmentSeconds = 0.1;

void printVector(const char* label, const std::vector<double>& v) {
    std::cout << label;
    for (const double x : v) {
        std::cout << '\t' << x;
    }
    std::cout << '\n';
}

// Copies the scale under the queue's lock, which is released on return, so no lock is held while
// responses are being scaled.
double channelScale(Hardware& hw, int channel) {
    AcquisitionChannel* ch = hw.getQueue(channel);
    const vmu::LockGuard lock(ch->lock);
    return ch->scale;
}

} // namespace

void Hardware::autoFrequencyBoostFilter(int /*filterWidth*/, int stimulus) {
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        vmu::raise(kUnit, kLineArguments, "autoFrequencyBoostFilter", VELMORA_ERR_INVALID_STIMULUS);
    }
    const ProcedureClaim claim(*this, "autoFrequencyBoostFilter");
    // Gains this run has set to index 0 and not yet put back, with the gain to put back: a
    // failed run leaves no channel at gain 0.
    std::vector<std::pair<int, int>> gainsToRestore;
    try {
        RestoreStimulusOnDestruction guard(this, stimulus);
        setStimulusHold(0.0, stimulus);
        Vcmd test(this);
        // Each repeat is a hold at 0 V followed by a step to 0.05 V, 0.1 s each, so ten repeats
        // make a sweep of 2 s.
        for (int i = 0; i < kRepeats; ++i) {
            test.add_step(1, 0.0, kSegmentSeconds, 0, 0);
            test.add_step(1, kStepLevel, kSegmentSeconds, 0, 0);
        }
        setVcmd(test, stimulus);

        const double period = hwProps.sample_period_min / static_cast<double>(downsampleFactor);
        // Written as a negation so that a NaN period is refused along with zero and negative ones.
        if (!(period > 0.0)) {
            vmu::raise(kUnit, kLinePeriod, "autoFrequencyBoostFilter", VELMORA_ERR_INTERNAL);
        }
        // Samples per segment, rounded to nearest: a period of 0.00001 s gives L = 10000.
        const int L = static_cast<int>(kSegmentSeconds / period + 0.5);
        // The kernel's taps need that many samples of each response.
        if (L < kBoostTaps) {
            vmu::raise(kUnit, kLinePeriod, "autoFrequencyBoostFilter", VELMORA_ERR_INTERNAL);
        }
        const std::vector<int> chans = stimulusChannelsOf(*this, stimulus);
        const auto nchans = static_cast<std::size_t>(std::max(hwProps.nchans, 0));
        // Indexed by channel number; channels that do not follow the stimulus keep empty vectors.
        std::vector<std::vector<double>> A(nchans);
        std::vector<std::vector<double>> B(nchans);
        std::vector<std::vector<double>> r0(nchans);
        std::vector<std::vector<double>> r1(nchans);
        for (const int c : chans) {
            const auto cs = static_cast<std::size_t>(c);
            A[cs].assign(static_cast<std::size_t>(L), 0.0);
            B[cs].assign(static_cast<std::size_t>(L), 0.0);
            r0[cs].assign(static_cast<std::size_t>(L), 0.0);
            r1[cs].assign(static_cast<std::size_t>(L), 0.0);
        }
        // The last quarter of each hold serves as baseline, when the previous step has had longest
        // to settle. With L = 10000 that is 2500 samples, 7500 to 9999 of each repeat.
        const int baselineWindow =
            static_cast<int>(test.segment(0)->duration_at(0) / period + 0.5) / 4;

        // The stride 2 * L spans one hold and one step, so the average over repeats lines up
        // sample by sample.
        int rc = autoCompensateAcquire(*this, stimulus, L, L, baselineWindow, &A, kRepeats, 2 * L,
                                       nullptr, nullptr, "auto_freq_boost_A.vmr");
        if (rc != 0) {
            vmu::raise(kUnit, kLineSweepA, "autoFrequencyBoostFilter",
                       static_cast<VELMORA_ERRNUM>(rc));
        }
        for (const int c : chans) {
            const auto cs = static_cast<std::size_t>(c);
            const double scale = channelScale(*this, c);
            for (std::size_t j = 0; j < r0[cs].size(); ++j) {
                r0[cs][j] = (r0[cs][j] + A[cs][j]) * scale;
            }
        }
        for (const int c : chans) {
            // Recorded before the gain is changed, so a setGain that throws still has its channel
            // put back by the handler.
            gainsToRestore.emplace_back(c, getGain(c));
            setGain(c, 0, true);
        }
        rc = autoCompensateAcquire(*this, stimulus, L, L, baselineWindow, &B, kRepeats, 2 * L,
                                   nullptr, nullptr, "auto_freq_boost_B.vmr");
        if (rc != 0) {
            vmu::raise(kUnit, kLineSweepB, "autoFrequencyBoostFilter",
                       static_cast<VELMORA_ERRNUM>(rc));
        }
        for (const int c : chans) {
            const auto cs = static_cast<std::size_t>(c);
            const double scale = channelScale(*this, c);
            for (std::size_t j = 0; j < r1[cs].size(); ++j) {
                r1[cs][j] = (r1[cs][j] + B[cs][j]) * scale;
            }
        }
        // Channel 1's responses, on devices that have a channel 1.
        if (nchans > 1) {
            printVector("r0 = ", r0[1]);
            printVector("r1 = ", r1[1]);
        }
        // Every kernel is computed before the first filter is installed.
        std::vector<std::vector<double>> kernels;
        for (const int c : chans) {
            const auto cs = static_cast<std::size_t>(c);
            kernels.push_back(frequencyBoostKernel(r0[cs], r1[cs]));
        }
        // chans, kernels and gainsToRestore were filled in the same order, so index i means the
        // same channel in all three.
        for (std::size_t i = 0; i < chans.size(); ++i) {
            if (chans[i] == 1) {
                printVector("kernel = ", kernels[i]);
            }
            swFilterSet(kernels[i], chans[i]);
            setGain(chans[i], gainsToRestore[i].second, true);
        }
        // Emptied before guard.restore(), so a failure there does not make the handler write the
        // gains again.
        gainsToRestore.clear();
        guard.restore();
    } catch (...) {
        vmu::write_location_line(kUnit, kLineCaught, "autoFrequencyBoostFilter");
        for (const auto& [c, gain] : gainsToRestore) {
            try {
                setGain(c, gain, true);
            } catch (...) {
                // The failure that ended the run is the one reported.
            }
        }
        throw;
    }
}

// Solves to[j] = sum of k[i] * from[j - i] over i = 0 .. j by forward substitution, one tap at a
// time. For from = 2, 1 and to = 4, 4 the first taps are k[0] = 4 / 2 = 2 and k[1] = (4 - 2 * 1) /
// 2 = 1.
std::vector<double> frequencyBoostKernel(const std::vector<double>& from,
                                         const std::vector<double>& to) {
    constexpr auto taps = static_cast<std::size_t>(kBoostTaps);
    // from[0] divides every tap, so it must be finite and nonzero.
    if (from.size() < taps || to.size() < taps || from[0] == 0.0 || !std::isfinite(from[0])) {
        vmu::raise(kUnit, kLineKernel, "frequencyBoostKernel", VELMORA_ERR_INTERNAL);
    }
    std::vector<double> k(taps, 0.0);
    for (std::size_t j = 0; j < taps; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < j; ++i) {
            sum += k[i] * from[j - i];
        }
        k[j] = (to[j] - sum) / from[0];
        // Also catches a non-finite later sample or an overflow before it spreads into the
        // following taps.
        if (!std::isfinite(k[j])) {
            vmu::raise(kUnit, kLineKernel, "frequencyBoostKernel", VELMORA_ERR_INTERNAL);
        }
    }
    // The taps are stored in reverse, k[0] last among them, and any places the resize adds after
    // it are zero.
    std::vector<double> kernel(k.rbegin(), k.rend());
    kernel.resize(static_cast<std::size_t>(kBoostKernelLength), 0.0);
    return kernel;
}

} // namespace OrvanecAPI
