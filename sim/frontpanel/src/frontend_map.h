// Where each model keeps the registers that shape a channel's analogue front end, and how their
// codes turn into engineering values: one row of data per model family, read by the module when
// it simulates a cell.
#pragma once

#include <functional>
#include <optional>

#include "cell.h"

namespace fpsim {

// Looks up the code last written to (space, address) of the channel; nullopt when never written.
using RegisterLookup = std::function<std::optional<int>(int space, int address)>;

// The front end of a channel of that model and version as its registers set it. Models without a
// register map get the neutral front end (1 GOhm gain, no filter, no compensation).
velmora_sim::FrontEnd frontEndFromRegisters(int model, int hwVersion, const RegisterLookup& lookup);

// FPGA register address of the channel's stimulus selection on models that have one, else -1.
int stimulusSelectAddress(int model);

}  // namespace fpsim
