// Interim bodies: the operations of the device interface whose real bodies come with later
// parts of the library. Each one writes a location line naming "hardware", a fixed line number
// of its own and the operation, then throws VELMORA_ERR_NOT_IMPLEMENTED.
//
// This file only shrinks: a body that becomes real moves to the source of its part, with the
// line numbers that part's location lines name. Every automatic procedure has its real body
// now, so no operation is left here.
#include "hardware.h"
