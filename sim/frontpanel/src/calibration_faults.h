// What the automatic calibrations of the host measure, injected into a module's cell-mode
// samples: an ADC offset per channel and feedback resistance, a gain error per channel, a model
// input that is a plain resistor to the command, and a command-current offset that the
// channel's command-current trim register cancels. Nothing is injected until a test asks for
// it, so a module behaves as before.
#pragma once

#include <map>
#include <optional>
#include <utility>

#include "cell.h"

namespace fpsim {

struct CalibrationFaults {
    // Host channel -> fraction added to the gain (0.01: 1 % more counts); key -1: every channel.
    std::map<int, double> gainError;
    // (host channel, feedback resistance in ohm) -> counts added; channel -1: every channel.
    std::map<std::pair<int, double>, int> adcOffset;
    // The model input's resistance to the command (ohm); 0: the head stage's model cell.
    double modelOhms = 0.0;
    // Host channel -> the trim value (in the trim register's units) that cancels the channel's
    // command-current offset, and the counts per unit of trim away from it.
    std::map<int, std::pair<double, double>> icmdOffset;

    double gainFactor(int channel) const;
    int adcCounts(int channel, double feedbackOhms) const;
    // The converter code of the model resistor for a command, or nothing when the input is not
    // the model or no resistor is set.
    std::optional<int> modelResistorCode(const velmora_sim::FrontEnd& fe, double command) const;
    // Counts of the command-current offset at a trim value; 0 without an offset for the channel
    // or without a trim (nullopt).
    int icmdCounts(int channel, std::optional<double> trim) const;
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
