// The analogue front end of one amplifier channel with a patched cell on its pipette.
//
// The cell is a pipette capacitance Cp to ground at the pipette, a series (access) resistance Rs,
// and a membrane of capacitance Cm in parallel with resistance Rm. The headstage holds the
// pipette at the command voltage plus the junction offset less the offset correction, and
// measures the current it supplies, less what the compensation circuits inject:
//   - fast capacitance compensation cancels Cfast of the pipette's charging current;
//   - slow capacitance compensation feeds an RC model of the cell (Cslow through Rs_comp) and
//     subtracts its current, so Cslow = Cm and Rs_comp = Rs cancel the membrane transient;
//   - series-resistance correction removes a fraction of Rs from the path (faster settling);
//   - leak subtraction removes command / Rleak.
// The result goes through the gain, a high-pass (one pole) and a low-pass (Bessel-like, four real
// poles) filter and a 16-bit converter. A voltage-recording front end measures the membrane
// potential instead of the current. Noise is white and comes from a generator with a fixed seed,
// so runs repeat.
//
// Time advances one sample at a time with exact exponential updates for a command held over the
// sample, so step responses match the analytic ones at the sample instants.
#pragma once

#include <cstdint>
#include <random>

namespace velmora_sim {

struct CellParams {
    double seriesResistance = 10e6;      // ohm
    double membraneCapacitance = 30e-12; // farad
    double membraneResistance = 500e6;   // ohm
    double pipetteCapacitance = 5e-12;   // farad
    double offset = 0.005;               // volt, junction offset at the pipette
    double noiseRms = 1e-12;             // ampere
    uint32_t seed = 12345;
};

// The front-end settings that act on the signal, in engineering units.
struct FrontEnd {
    // The input: the pipette with its cell ("Head"), nothing ("None"), the amplifier's own model
    // cell ("Model"; the module steps a model cell in place of the patched one) or the command
    // looped back ("Loopback").
    enum class Source {
        Head,
        None,
        Model,
        Loopback
    };
    Source source = Source::Head;
    bool voltageRecording = false;    // measures the membrane potential, gain in volts per volt
    double gain = 1e9;                // volts at the converter per ampere (1 mV/pA), or per volt
    double filterHz = 0.0;            // low-pass corner; 0 = no filter
    double highPassHz = 0.0;          // high-pass corner; 0 = none
    double cfast = 0.0;               // farad of pipette capacitance compensated
    double cslow = 0.0;               // farad of membrane capacitance compensated
    double rsComp = 0.0;              // ohm of the slow compensation's RC model
    double rsCorrection = 0.0;        // fraction 0-1 of Rs removed
    double leakConductance = 0.0;     // siemens subtracted
    double offsetCorrection = 0.0;    // volt subtracted from the junction offset
    double converterFullScale = 10.0; // volt at code 32767
    // The slow compensation's RC model takes the cell's own membrane time constant instead of
    // Cslow x Rs_comp, so that its current is proportional to Cslow and acts without a series
    // resistance setting: every compensation then acts linearly, as a linear optimiser assumes.
    bool slowTracksCell = false;
};

// The model cell built into an amplifier's head stage: 10 MOhm, 33 pF, 500 MOhm, no pipette
// capacitance, no offset, no noise.
CellParams modelCell();

class CellChannel {
public:
    explicit CellChannel(const CellParams& params = CellParams{});

    void setParams(const CellParams& params);
    const CellParams& params() const { return params_; }

    // Advances by dt seconds with the command voltage `command` applied over the interval and
    // returns the converter code at the end of it.
    int16_t step(double command, double dt, const FrontEnd& fe);

    // The current the headstage measured over the last step, before gain and filter (ampere).
    double lastCurrent() const { return lastCurrent_; }

private:
    CellParams params_;
    std::mt19937 rng_;
    std::normal_distribution<double> noise_{0.0, 1.0};
    bool started_ = false;
    double vp_ = 0.0;    // pipette potential
    double vm_ = 0.0;    // membrane potential
    double vslow_ = 0.0; // slow compensation model node
    double filter_[4] = {0, 0, 0, 0};
    double highPass_ = 0.0; // the high-pass filter's low-frequency part
    bool highPassStarted_ = false;
    double lastCurrent_ = 0.0;
};

} // namespace velmora_sim
