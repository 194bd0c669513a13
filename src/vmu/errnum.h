// The library's names for the error codes the public header leaves unnamed (1025-1034, the
// requests one model or another does not support). Callers see only the values and their
// messages; the names printed for them stay "VELMORA_ERR_(0x...)".
#pragma once

#include "velmoraamp.h"
#include "vmu/errnum_table.h"

namespace errnum {

#define VELMORA_ERRNUM_IGNORE(...)
#define VELMORA_ERRNUM_INTERNAL(internal, value, message)                                          \
    inline constexpr VELMORA_ERRNUM internal = static_cast<VELMORA_ERRNUM>(value);
VELMORA_ERRNUM_TABLE(VELMORA_ERRNUM_IGNORE, VELMORA_ERRNUM_INTERNAL, VELMORA_ERRNUM_IGNORE)
#undef VELMORA_ERRNUM_INTERNAL
#undef VELMORA_ERRNUM_IGNORE

} // namespace errnum
