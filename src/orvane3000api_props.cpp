// Exports of the property, label and debug family.
#include "orvane3000api.h"

using namespace velmora;

namespace {

constexpr int kVersionMajor = 106;
constexpr int kVersionMinor = 119;
constexpr int kVersionDot = 8;

} // namespace

extern "C" {

VELMORA_API VELMORA_ERRNUM velmora_get_lib_props(velmora_lib_props* props) {
    return traced(__func__, "props", props).run(kNoHandle, [&](Call& call) {
        call.require(props != nullptr, 898, VELMORA_ERR_RETURN_POINTER_NULL);
        props->v_maj = kVersionMajor;
        props->v_min = kVersionMinor;
        props->v_dot = kVersionDot;
    });
}

// The trace file is never opened: both are accepted and do nothing, with no frame.
VELMORA_API VELMORA_ERRNUM velmora_debug(const char* /*filename*/) { return VELMORA_ERR_OK; }

VELMORA_API VELMORA_ERRNUM velmora_debug_default(void) {
    return velmora_debug("velmora_debug.txt");
}

} // extern "C"
