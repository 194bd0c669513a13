// Pipette offset nulling: the current of every channel of a stimulus measured at two pipette
// offset (JP) settings, JP set where the line through the two crosses zero current, then three
// rounds of the compensation without options to refine it. A failure anywhere, the refining
// rounds included, puts back every setting the nulling changed.
#include "auto_compensation/auto_frame.h"
#include "auto_compensation/auto_restore.h"
#include "device/hardware.h"
#include "device/model_traits.h"

#include <cmath>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "src/auto_compensation/auto_offset";

constexpr unsigned kLineNoJP = 15;
constexpr unsigned kLineArguments = 17;
constexpr unsigned kLineStimulus = 19;
constexpr unsigned kLineFlatResponse = 98;
constexpr unsigned kLineFailed = 105;

// JP's switch value that lets the offset act: the Nimbra's switch is active low.
int jpEnabledValue(const Hardware& hw) {
    return modelTraits(hw.identity.model).switchedGainAndSource ? 0 : 1;
}

// Whether the nulling can use a step of jpDelta millivolts: the JP pair reaches it (its
// registers would otherwise clamp the second setting, and the line through the two sweeps
// would cross zero at the wrong place), and the refining rounds can play it as a command step
// of as many millivolts from 0 V.
bool stepFits(Hardware& hw, double jpDelta) {
    double lo = 0.0;
    double hi = 0.0;
    for (IRegisterDouble* r : {hw.registers.jp.get(), hw.registers.jp_fine.get()}) {
        if (r != nullptr && !r->getHWReg()->isNop()) {
            lo += r->getMin();
            hi += r->getMax();
        }
    }
    if (!(jpDelta >= lo && jpDelta <= hi)) {
        return false;
    }
    // A device that reports no command range has nothing to refuse here.
    const double volts = jpDelta * 0.001;
    const velmora_hw_props& p = hw.hwProps;
    return !(p.stimulus_value_max > p.stimulus_value_min) ||
           (volts >= p.stimulus_value_min && volts <= p.stimulus_value_max);
}

} // namespace

void Hardware::autoOffset(double pipetteOffsetStep, int stimulus) {
    // A model without a pipette offset to null returns at once, in every state of the device:
    // nothing is measured, so nothing meets the caller's acquisition.
    if (modelTraits(identity.model).noPipetteOffsetNulling) {
        return;
    }
    if (registers.jp->getHWReg()->isNop()) {
        vmu::raise(kUnit, kLineNoJP, "autoOffset", VELMORA_ERR_NOT_SUPPORTED);
    }
    const double jpDelta = pipetteOffsetStep == 0.0 ? 40.0 : pipetteOffsetStep;
    if (!stepFits(*this, jpDelta)) {
        vmu::raise(kUnit, kLineArguments, "autoOffset", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        vmu::raise(kUnit, kLineStimulus, "autoOffset", VELMORA_ERR_INVALID_STIMULUS);
    }
    const ProcedureClaim claim(*this, "autoOffset");
    const std::vector<int> chans = stimulusChannelsOf(*this, stimulus);

    // What the measurement changes, put back when it fails.
    SavedRegisters saved;
    std::vector<double> savedCoefficients;
    {
        const vmu::LockGuard lock(activeOffsetsMutex);
        savedCoefficients = offsetAdjustCoefficients;
    }
    for (int c : chans) {
        saved.save(registers.jp_en.get(), c);
        saved.save(registers.jp.get(), c);
        saved.save(registers.jp_fine.get(), c);
        saved.save(registers.leak_en.get(), c);
    }

    try {
        {
            RestoreStimulusOnDestruction guard(this, stimulus);
            setStimulusHold(0.0, stimulus);
            setVcmd(makeTestStimulus(*this, {{0.0, 0.03}, {0.0, 0.04}, {0.0, 0.03}}), stimulus);
            const int n = sweepSampleCount(*this, stimulus);
            std::vector<std::vector<double>> responseA(
                static_cast<std::size_t>(std::max(hwProps.nchans, 0)));
            std::vector<std::vector<double>> responseB(responseA.size());
            for (int c : chans) {
                responseA.at(static_cast<std::size_t>(c)).assign(static_cast<std::size_t>(n), 0.0);
                responseB.at(static_cast<std::size_t>(c)).assign(static_cast<std::size_t>(n), 0.0);
            }
            std::vector<int> savedLeakEnable(responseA.size(), 0);
            for (int c : chans) {
                registers.jp_en->setValue(c, jpEnabledValue(*this));
                setJP(c, 0.0);
                savedLeakEnable.at(static_cast<std::size_t>(c)) = registers.leak_en->getValue(c);
                registers.leak_en->setValue(c, 0);
                const vmu::LockGuard lock(activeOffsetsMutex);
                offsetAdjustCoefficients.at(static_cast<std::size_t>(c)) = 0.0;
            }
            autoCompensateAcquire(*this, stimulus, 0, n, 0, &responseA, 1, 0, nullptr, nullptr,
                                  "auto_offset_A.vmr");
            for (int c : chans) {
                setJP(c, jpDelta);
            }
            autoCompensateAcquire(*this, stimulus, 0, n, 0, &responseB, 1, 0, nullptr, nullptr,
                                  "auto_offset_B.vmr");
            // Every channel's new setting is computed before any is written: a channel whose
            // two sweeps do not differ (a clipped or open input) has no zero crossing, and the
            // measurement then fails as a whole.
            std::vector<double> nulled;
            for (int c : chans) {
                const auto i = static_cast<std::size_t>(c);
                const double ia = windowed_average(responseA[i].data(), n);
                const double ib = windowed_average(responseB[i].data(), n);
                const double jp = ia / (ia - ib) * jpDelta;
                if (!std::isfinite(jp)) {
                    vmu::raise(kUnit, kLineFlatResponse, "autoOffset", VELMORA_ERR_INTERNAL);
                }
                nulled.push_back(jp);
            }
            for (std::size_t k = 0; k < chans.size(); ++k) {
                setJP(chans[k], nulled[k]);
                registers.leak_en->setValue(chans[k],
                                            savedLeakEnable[static_cast<std::size_t>(chans[k])]);
            }
            guard.restore();
        }
        // The refinement is part of the procedure: a round that fails takes the nulling back
        // with it (each round puts back its own changes, these the nulling's).
        for (int round = 0; round < 3; ++round) {
            autoCompensate(0.0, 0.1, jpDelta * 0.001, 0.1, false, false, false, false, false, false,
                           false, false, 0.0, 1, stimulus);
        }
    } catch (...) {
        saved.restoreQuietly();
        {
            const vmu::LockGuard lock(activeOffsetsMutex);
            if (offsetAdjustCoefficients.size() == savedCoefficients.size()) {
                offsetAdjustCoefficients = savedCoefficients;
            }
        }
        vmu::write_location_line(kUnit, kLineFailed, "autoOffset");
        throw;
    }
}

} // namespace OrvanecAPI
