// Interim bodies: the operations of the device interface whose real bodies come with later
// parts of the library (the automatic procedures that measure). Each one writes a location
// line naming "hardware", a fixed line number of its own and the operation, then throws
// VELMORA_ERR_NOT_IMPLEMENTED.
//
// This file only shrinks: a body that becomes real moves to the source of its part, with the
// line numbers that part's location lines name. The line numbers here are fixed per site so
// that a location line does not change when another part of a file is edited. The calibration
// switches moved to src/auto_compensation; their measuring halves (autoCalibrateADC,
// autoScale, autoOffsetIcmd and autoOffsetIcmdDigital when enabled) still refuse there with
// the lines they had here.
#include "hardware.h"

namespace OrvanecAPI {

namespace {

[[noreturn]] void interim(unsigned line, const char* function) {
    vmu::raise("hardware", line, function, VELMORA_ERR_NOT_IMPLEMENTED);
}

} // namespace

// ---- Automatic procedures -------------------------------------------------------------------

void Hardware::autoScaleGain(bool, int) { interim(303, "autoScaleGain"); }
void Hardware::autoOffset(double, int) { interim(306, "autoOffset"); }

} // namespace OrvanecAPI
