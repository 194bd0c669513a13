// What the automatic calibrations of the host measure, injected into a module's cell-mode
// samples: an ADC offset per channel and feedback resistance, a gain error per channel, a model
// input that is a plain resistor to the command, and a command-current offset that the
// channel's command-current trim register cancels. Nothing is injected until a test asks for
// it, so a module behaves as before.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "cell.h"

namespace fpsim {

class CalibrationFaults {
public:
    // Host channel -> fraction added to the gain (0.01: 1 % more counts); channel -1: every
    // channel.
    void setGainError(int channel, double fraction);
    // (host channel, feedback resistance in ohm) -> counts added; channel -1: every channel.
    void setAdcOffset(int channel, double feedbackOhms, int counts);
    // The model input's resistance to the command (ohm); 0: the head stage's model cell.
    void setModelOhms(double ohms);
    // Host channel -> the trim value (in the trim register's units) that cancels the channel's
    // command-current offset, and the counts per unit of trim away from it.
    void setIcmdOffset(int channel, double trimZero, double countsPerUnit);
    // Moves with every change: what a module derived from the faults is stale once it moved.
    uint64_t generation() const { return generation_; }

    double gainFactor(int channel) const;
    int adcCounts(int channel, double feedbackOhms) const;
    // The converter code of the model resistor for a command, or nothing when the input is not
    // the model or no resistor is set.
    std::optional<int> modelResistorCode(const velmora_sim::FrontEnd& fe, double command) const;
    // Counts of the command-current offset at a trim value; 0 without an offset for the channel
    // or without a trim (nullopt).
    int icmdCounts(int channel, std::optional<double> trim) const;

private:
    std::map<int, double> gainError_;
    std::map<std::pair<int, double>, int> adcOffset_;
    double modelOhms_ = 0.0;
    std::map<int, std::pair<double, double>> icmdOffset_;
    uint64_t generation_ = 0;
};

// The trim register of a model (space, address, min, max) when the simulated head has one.
struct TrimRegister {
    int space;
    int address;
    double min;
    double max;
};
std::optional<TrimRegister> icmdTrimRegister(int model);

} // namespace fpsim
