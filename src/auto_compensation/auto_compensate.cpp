// Capacitance and leak compensation: the leak, capacitance, pipette offset and offset-adjust
// settings of the channels of a stimulus from their responses to a test voltage step.
#include "auto_compensation/auto_frame.h"
#include "auto_compensation/comp_optimiser.h"
#include "device/hardware.h"
#include "device/model_traits.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_comp";
constexpr unsigned kLineArguments = 805;
constexpr unsigned kLinePeriod = 819;
constexpr unsigned kLineResults = 1010;

bool present(const std::shared_ptr<IRegisterDouble>& r) {
    return r != nullptr && !r->getHWReg()->isNop();
}
bool present(const std::shared_ptr<IRegisterInt>& r) {
    return r != nullptr && !r->getHWReg()->isNop();
}

int samplesOf(double seconds, double period) { return static_cast<int>(seconds / period + 0.5); }

// Whether a hold and a step of these durations (finite, above 0) give sample counts whose sum
// fits an int, the type every count and index of the measurement has.
bool countsFit(double tHold, double tStep, double period) {
    constexpr double kMost = std::numeric_limits<int>::max();
    return tHold / period + 0.5 < kMost && tStep / period + 0.5 < kMost &&
           tHold / period + tStep / period + 1.0 < kMost;
}

void setArtifactEnabled(Hardware& hw, int channel, bool on) {
    AcquisitionChannel* ch = hw.getQueue(channel);
    const vmu::LockGuard lock(ch->lock);
    ch->artifactEnabled = on;
}

// A capacitance register of the compensation list, with its switch (CFast has none).
struct CompRegister {
    std::shared_ptr<IRegisterDouble> reg;
    std::shared_ptr<IRegisterInt> enable;
};

// What the compensation may change on the channels it works on, as it was before: put back on
// every way out but success, so that a failed run leaves no register at a test setting (a
// capacitance register at full scale can make a head stage ring).
class RestoreCompensationOnFailure {
public:
    RestoreCompensationOnFailure(Hardware& hw, const std::vector<int>& chans) : hw_(hw) {
        Registers& r = hw.registers;
        const bool capacitance = !modelTraits(hw.identity.model).noCapacitanceCompensation;
        for (const auto& d : {r.leak, r.leak_fine, r.cfast, r.cslow_a, r.cslow_b, r.cslow_c,
                              r.cslow_d, r.jp, r.jp_fine}) {
            const bool isCapacitance = d == r.cfast || d == r.cslow_a || d == r.cslow_b ||
                                       d == r.cslow_c || d == r.cslow_d;
            if (present(d) && (capacitance || !isCapacitance)) {
                doubles_.push_back(d);
            }
        }
        for (const auto& i : {r.leak_en, r.cslow_a_en, r.cslow_b_en, r.cslow_c_en, r.cslow_d_en}) {
            if (present(i)) {
                ints_.push_back(i);
            }
        }
        for (const int c : chans) {
            Saved s;
            s.channel = c;
            for (const auto& d : doubles_) {
                s.percents.push_back(d->getPercent(c));
            }
            for (const auto& i : ints_) {
                s.codes.push_back(i->getValue(c));
            }
            {
                const vmu::LockGuard lock(hw.activeOffsetsMutex);
                const auto cs = static_cast<std::size_t>(c);
                s.coefficient =
                    cs < hw.offsetAdjustCoefficients.size() ? hw.offsetAdjustCoefficients[cs] : 0.0;
            }
            AcquisitionChannel* ch = hw.getQueue(c);
            {
                const vmu::LockGuard lock(ch->lock);
                s.artifactEnabled = ch->artifactEnabled;
            }
            saved_.push_back(std::move(s));
        }
    }
    RestoreCompensationOnFailure(const RestoreCompensationOnFailure&) = delete;
    RestoreCompensationOnFailure& operator=(const RestoreCompensationOnFailure&) = delete;

    // Keeps the new settings.
    void commit() { committed_ = true; }

    // A failure while putting a setting back is dropped: the failure that ended the run is the
    // one reported, and the other settings are still put back.
    ~RestoreCompensationOnFailure() {
        if (committed_) {
            return;
        }
        for (const Saved& s : saved_) {
            for (std::size_t i = 0; i < ints_.size(); ++i) {
                attempt([&] { ints_[i]->setValue(s.channel, s.codes[i]); });
            }
            for (std::size_t i = 0; i < doubles_.size(); ++i) {
                attempt([&] { doubles_[i]->setPercent(s.channel, s.percents[i]); });
            }
            attempt([&] {
                {
                    const vmu::LockGuard lock(hw_.activeOffsetsMutex);
                    const auto cs = static_cast<std::size_t>(s.channel);
                    if (cs < hw_.offsetAdjustCoefficients.size()) {
                        hw_.offsetAdjustCoefficients[cs] = s.coefficient;
                    }
                }
                hw_.applyChannelOffsets(s.channel);
            });
            attempt([&] { setArtifactEnabled(hw_, s.channel, s.artifactEnabled); });
        }
    }

private:
    struct Saved {
        int channel = 0;
        std::vector<double> percents;
        std::vector<int> codes;
        double coefficient = 0.0;
        bool artifactEnabled = false;
    };
    template <class F>
    static void attempt(F f) noexcept {
        try {
            f();
        } catch (...) {
        }
    }

    Hardware& hw_;
    std::vector<std::shared_ptr<IRegisterDouble>> doubles_;
    std::vector<std::shared_ptr<IRegisterInt>> ints_;
    std::vector<Saved> saved_;
    bool committed_ = false;
};

// The settings chosen for one channel, computed whole before any is written.
struct ChannelResult {
    double leakPercent = 0.0;
    std::vector<double> capPercent;
    bool setJp = false;
    double jp = 0.0;
    bool setCoefficient = false;
    double coefficient = 0.0;
    bool reapplyOffsets = false;
};

} // namespace

void Hardware::autoCompensate(double vHold, double tHold, double vStep, double tStep, bool useLeak,
                              bool /*reserved*/, bool useCfast, bool useCslowA, bool useCslowB,
                              bool useCslowC, bool useCslowD, bool updateArtifact, double tuning,
                              int iterations, int stimulus) {
    // Arguments that would crash the measurement, give settings that are not numbers or build a
    // test stimulus the device does not load are refused before anything changes.
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        vmu::raise(kUnit, kLineArguments, "autoCompensate", VELMORA_ERR_INVALID_STIMULUS);
    }
    const double period = hwProps.sample_period_min / static_cast<double>(downsampleFactor);
    if (!std::isfinite(vHold) || !std::isfinite(tHold) || !std::isfinite(vStep) ||
        !std::isfinite(tStep) || !std::isfinite(tuning) || vStep == 0.0 || iterations < 1 ||
        iterations > mostCompensationPairs(*this) || !(tHold > 0.0) || !(tStep > 0.0) ||
        (period > 0.0 &&
         (!countsFit(tHold, tStep, period) || samplesOf(tStep, period) < kCompMinimumResponse))) {
        vmu::raise(kUnit, kLineArguments, "autoCompensate", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }

    // 3. The test stimulus, built before anything changes: its hold and step as the device
    // plays them (on its duration grid) give the sweeps' windows, so that every repeat is
    // averaged in line with the others; a step that the grid makes too short is refused here.
    Vcmd test(this);
    for (int i = 0; i < iterations; ++i) {
        test.add_step(1, vHold, tHold, 0, 0);
        test.add_step(1, vHold + vStep, tStep, 0, 0);
    }
    const double held = test.segment(0)->duration_at(0);
    const double stepped = test.segment(1)->duration_at(0);
    if (period > 0.0 && samplesOf(stepped, period) < kCompMinimumResponse) {
        vmu::raise(kUnit, kLineArguments, "autoCompensate", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    refuseLevelsOutsideTheStimulus(test, "autoCompensate");
    // Claimed once every argument, the levels included, is found playable: a refused argument
    // is refused as such also while another thread's procedure runs.
    const ProcedureClaim claim(*this, "autoCompensate");

    // 1. Options whose register this model lacks are dropped, and so are the capacitance
    // options where the registers in their places are no compensation.
    Registers& regs = registers;
    const bool capacitance = !modelTraits(identity.model).noCapacitanceCompensation;
    useLeak = useLeak && present(regs.leak);
    useCfast = useCfast && capacitance && present(regs.cfast);
    useCslowA = useCslowA && capacitance && present(regs.cslow_a);
    useCslowB = useCslowB && capacitance && present(regs.cslow_b);
    useCslowC = useCslowC && capacitance && present(regs.cslow_c);
    useCslowD = useCslowD && capacitance && present(regs.cslow_d);

    const std::vector<int> chans = stimulusChannelsOf(*this, stimulus);
    RestoreCompensationOnFailure restore(*this, chans);
    {
        // 2. The stimulus guard; the test stimulus loaded.
        RestoreStimulusOnDestruction guard(this, stimulus);
        setStimulusHold(vHold, stimulus);
        setVcmd(test, stimulus);

        // 4. Geometry.
        if (!(period > 0.0)) {
            vmu::raise(kUnit, kLinePeriod, "autoCompensate", VELMORA_ERR_INTERNAL);
        }
        const int S = samplesOf(stepped, period);
        const int H = samplesOf(held, period);
        const int W = H / 4;
        const int P = H + S;

        // 5. The compensation register list, in its fixed order.
        std::vector<CompRegister> list;
        if (useCfast) {
            list.push_back({regs.cfast, nullptr});
        }
        const std::pair<bool, CompRegister> slow[] = {
            {useCslowA, {regs.cslow_a, regs.cslow_a_en}},
            {useCslowB, {regs.cslow_b, regs.cslow_b_en}},
            {useCslowC, {regs.cslow_c, regs.cslow_c_en}},
            {useCslowD, {regs.cslow_d, regs.cslow_d_en}},
        };
        for (const auto& [use, r] : slow) {
            if (use) {
                list.push_back(r);
            }
        }
        const std::size_t K = list.size();

        // 6. Working tables, indexed by channel.
        const auto nchans = static_cast<std::size_t>(std::max(hwProps.nchans, 0));
        const auto s = static_cast<std::size_t>(S);
        std::vector<double> leakLimit(nchans, 0.0);
        std::vector<std::vector<double>> resp0(nchans);
        std::vector<std::vector<double>> respLeak(nchans);
        std::vector<std::vector<std::vector<double>>> respCap(nchans);
        std::vector<double> baselines0(nchans, 0.0);
        std::vector<double> baselinesLeak(nchans, 0.0);
        std::vector<double> pulseAmp(nchans, 0.0);
        std::vector<double> leakFraction(nchans, 0.0);
        for (const int c : chans) {
            const auto cs = static_cast<std::size_t>(c);
            resp0[cs].assign(s, 0.0);
            if (useLeak) {
                respLeak[cs].assign(s, 0.0);
            }
            respCap[cs].assign(K, std::vector<double>(s, 0.0));
            leakLimit[cs] = getLeakLimit(c);
        }

        // 7. Each channel at the starting point: switches on, compensation at zero.
        const bool anyRequested =
            useCfast || useCslowA || useCslowB || useCslowC || useCslowD || updateArtifact;
        for (const int c : chans) {
            if (useLeak) {
                regs.leak_en->setValue(c, 1);
            }
            ChannelSetDigitalLeakEnable(c, false);
            for (const auto& [use, r] : slow) {
                if (use) {
                    r.enable->setValue(c, 1);
                }
            }
            if (useLeak) {
                regs.leak->setPercent(c, 0.0);
                regs.leak_fine->setPercent(c, 50.0);
                {
                    const vmu::LockGuard lock(activeOffsetsMutex);
                    const auto cs = static_cast<std::size_t>(c);
                    if (cs < offsetAdjustCoefficients.size()) {
                        offsetAdjustCoefficients[cs] = 0.0;
                    }
                }
                applyChannelOffsets(c);
            }
            if (K > 0) {
                setArtifactEnabled(*this, c, false);
                for (const auto& r : list) {
                    r.reg->setPercent(c, 0.0);
                }
            }
            if (anyRequested) {
                setArtifactEnabled(*this, c, false);
            }
            getQueue(c)->setDigitalLeak(0.0);
        }

        // 8. The Skiv and Delvar boards settle.
        if (modelTraits(identity.model).compensationSettles) {
            vmu::sleep_ms(100);
        }

        // 9, 10. Base sweep and the steady current of each channel.
        autoCompensateAcquire(*this, stimulus, H, S, W, &resp0, iterations, P, &baselines0, nullptr,
                              "autocomp_baseline.vmr");
        const int window = S / 4 - 2;
        for (const int c : chans) {
            const auto cs = static_cast<std::size_t>(c);
            double scale = 0.0;
            {
                AcquisitionChannel* ch = getQueue(c);
                const vmu::LockGuard lock(ch->lock);
                scale = ch->scale;
            }
            pulseAmp[cs] =
                windowed_average(resp0[cs].data() + 3 * resp0[cs].size() / 4, window) * scale;
        }

        // 11. Leak sweep at a first estimate.
        if (useLeak) {
            std::ostream* trace = vmu::trace_stream();
            for (const int c : chans) {
                const auto cs = static_cast<std::size_t>(c);
                const double x = pulseAmp[cs] / vStep * 1e6;
                const double f1 = regs.leak->valueToPercent(x) / 100.0;
                double f = std::min(std::max(f1, 0.01), 1.0);
                const double f2 = f;
                f = std::min(f, leakLimit[cs]);
                regs.leak->setPercent(c, 100.0 * f);
                leakFraction[cs] = regs.leak->getPercent(c) / 100.0;
                if (trace != nullptr) {
                    const vmu::LockGuard lock(vmu::trace_mutex());
                    *trace << c << "; pulse_amps=" << pulseAmp[cs] << "; Rleak_est=" << x
                           << "; RL1=" << f1 << "; RL2=" << f2 << "; RL3=" << f << '\n'
                           << "; RL4=" << leakFraction[cs] << '\n';
                }
            }
            autoCompensateAcquire(*this, stimulus, H, S, W, &respLeak, iterations, P,
                                  &baselinesLeak, nullptr, "autocomp_leak.vmr");
            for (const int c : chans) {
                regs.leak->setPercent(c, 0.0);
            }
        }

        // 12. One sweep per register at full scale.
        for (std::size_t k = 0; k < K; ++k) {
            for (const int c : chans) {
                list[k].reg->setPercent(c, 100.0);
            }
            autoCompensateAcquire(*this, stimulus, H, S, W, &respCap, static_cast<int>(k),
                                  iterations, P, "autocomp_cap_" + std::to_string(k) + ".vmr");
            for (const int c : chans) {
                list[k].reg->setPercent(c, 0.0);
            }
        }

        // 13. Settings per channel: every one computed and checked before the channel's
        // registers are written, so no value that is not a number reaches a register.
        for (const int c : chans) {
            const auto cs = static_cast<std::size_t>(c);
            const int g = regs.gain->getValue(c);
            const double leakValue = regs.leak->getValue(c);
            ChannelResult result;
            double unused = 0.0;
            autoCompensateStep(c, vStep, 0.0, resp0[cs], respLeak[cs], leakFraction[cs],
                               leakLimit[cs], 0, respCap[cs], 1.0, S, tuning, result.leakPercent,
                               unused, result.capPercent);

            const double b0 = baselines0[cs];
            double sc = 0.0;
            {
                const vmu::LockGuard lock(calibrationMutex);
                sc = calibration.scales.contains(g, c) ? calibration.scales.at(g, c) : 0.0;
            }
            const double jp = getJP(c);
            const double i0 = b0 * sc - pulseAmp[cs] * vHold / vStep;
            int mode = 0;
            {
                const vmu::LockGuard lock(activeOffsetsMutex);
                mode = cs < offsetAdjustModes.size() ? offsetAdjustModes[cs] : 0;
            }
            if ((mode == 1 || mode == 3) && present(regs.jp)) {
                result.setJp = true;
                result.jp = jp - i0 / (leakValue * 1e-6 + pulseAmp[cs] / vStep) * 1000.0;
            }
            double bL = b0;
            if (leakFraction[cs] > 0.0) {
                bL =
                    (baselinesLeak[cs] - b0) * (result.leakPercent / 100.0) / leakFraction[cs] + b0;
            }
            bool finite = std::isfinite(result.leakPercent) && std::isfinite(result.jp);
            for (const double p : result.capPercent) {
                finite = finite && std::isfinite(p);
            }
            if (!finite) {
                vmu::raise(kUnit, kLineResults, "autoCompensate", VELMORA_ERR_INTERNAL);
            }

            getQueue(c)->setDigitalLeak(0.0);
            if (useLeak) {
                regs.leak->setPercent(c, result.leakPercent);
            }
            for (std::size_t k = 0; k < K; ++k) {
                list[k].reg->setPercent(c, result.capPercent[k]);
            }
            if (result.setJp) {
                setJP(c, result.jp);
            }
            if (useLeak && (mode == 2 || mode == 3)) {
                const double jpLsb = regs.jp->getLsb();
                const double newLeak = regs.leak->getValue(c);
                if ((jp < -jpLsb || jp > jpLsb) && newLeak > regs.leak->getLsb()) {
                    const double coefficient = (bL - i0 / sc) / (newLeak * jp);
                    if (!std::isfinite(coefficient)) {
                        vmu::raise(kUnit, kLineResults, "autoCompensate", VELMORA_ERR_INTERNAL);
                    }
                    const vmu::LockGuard lock(activeOffsetsMutex);
                    if (cs < offsetAdjustCoefficients.size()) {
                        offsetAdjustCoefficients[cs] = coefficient;
                    }
                }
                applyChannelOffsets(c);
            }
        }

        // 14. The artifact from the residual the settings are predicted to leave.
        if (updateArtifact) {
            autoArtifactUpdateHelper(&resp0, S, vStep, stimulus);
        }
        // 15. The stimulus and its holding level back.
        guard.restore();
    }
    restore.commit();
}

} // namespace OrvanecAPI
