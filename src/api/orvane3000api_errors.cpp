// Exports of the error family: messages and the error callback.
#include "api/orvane3000api.h"
#include "vmu/enum_text.h"

using namespace velmora;

extern "C" {

VELMORA_API const char16_t* velmora_error_message(VELMORA_ERRNUM errnum) {
    // Traced, but nothing here can fail: no guarded region.
    auto call = traced(__func__, "errnum", errnum);
    return error_message(errnum);
}

VELMORA_API VELMORA_ERRNUM velmora_error_set_callback(int h, velmora_error_callback f) {
    return untraced(__func__, h).run([&](Call& call) { call.device().setErrorCallback(f); });
}

} // extern "C"
