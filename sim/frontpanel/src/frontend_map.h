// Where each model keeps the registers that shape a channel's analogue front end, and how their
// codes turn into engineering values: one row of data per model and hardware variant, read by the
// module when it simulates a cell.
#pragma once

#include <functional>
#include <optional>

#include "cell.h"

namespace fpsim {

// Looks up the code last written to (space, address) of the channel; nullopt when never written.
using RegisterLookup = std::function<std::optional<int>(int space, int address)>;

// The front end of a channel of that model and version as its registers set it. `channel` is the
// channel's number within its board (or device): registers shared by neighbouring channels sit at
// an address that depends on it. A setting whose registers were never written keeps the neutral
// value (1 GOhm gain, head input, no filter, no compensation, no offset correction), and so does
// a compensation or offset setting whose switch on the model is off or was never written; models
// without a register map get the neutral front end. The converter is left as the caller sets it.
velmora_sim::FrontEnd frontEndFromRegisters(int model, int hwVersion, int channel,
                                            const RegisterLookup& lookup);

// FPGA register address of the channel's stimulus selection on models that have one, else -1.
int stimulusSelectAddress(int model);

} // namespace fpsim
