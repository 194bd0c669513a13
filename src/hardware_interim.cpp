// Interim bodies: the operations of the device interface whose real bodies come with later
// parts of the library (the automatic procedures that measure). Each one writes a location
// line naming "hardware", a fixed line number of its own and the operation, then throws
// VELMORA_ERR_NOT_IMPLEMENTED.
//
// This file only shrinks: a body that becomes real moves to the source of its part, with the
// line numbers that part's location lines name. The line numbers here are fixed per site so
// that a location line does not change when another part of a file is edited.
#include "hardware.h"

namespace OrvanecAPI {

namespace {

[[noreturn]] void interim(unsigned line, const char* function) {
    vmu::raise("hardware", line, function, VELMORA_ERR_NOT_IMPLEMENTED);
}

} // namespace

// ---- Automatic procedures -------------------------------------------------------------------

void Hardware::autoCompensate(double, double, double, double, bool, bool, bool, bool, bool, bool,
                              bool, bool, double, int, int) {
    interim(336, "autoCompensate");
}
VELMORA_ERRNUM Hardware::autoArtifactUpdate(double, double, double, double, int, int) {
    interim(350, "autoArtifactUpdate");
}
void Hardware::autoArtifactEnable(bool, int) { interim(352, "autoArtifactEnable"); }
double Hardware::autoArtifactGetCapacitance(int) { interim(354, "autoArtifactGetCapacitance"); }
int Hardware::autoArtifactGetSize(int) { interim(356, "autoArtifactGetSize"); }
void Hardware::autoArtifactGet(int, double*, int, int*) { interim(358, "autoArtifactGet"); }
void Hardware::autoArtifactSet(int, const double*, int) { interim(361, "autoArtifactSet"); }
void Hardware::autoFrequencyBoostFilter(int, int) { interim(364, "autoFrequencyBoostFilter"); }

} // namespace OrvanecAPI
