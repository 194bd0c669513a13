/* The public headers compiled as C11: the layout checks run in the C compiler too, and the
 * sizes and offsets C sees are handed to the C++ test for comparison. */
#include "velmoraamp.h"
#include "vmr.h"

#include <stddef.h>

#define VELMORA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#include "record_layout.inc"

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L
#error "this file must be compiled as C11"
#endif

size_t velmora_c_sizeof(int which) {
    switch (which) {
    case 0: return sizeof(velmora_hw_props);
    case 1: return sizeof(velmora_hw_props_ex_01);
    case 2: return sizeof(velmora_reg_props);
    case 3: return sizeof(velmora_lib_props);
    case 4: return sizeof(velmora_stimulus_segment);
    case 5: return sizeof(velmora_stimulus_segment_ex);
    case 6: return sizeof(velmora_system_monitor_result);
    default: return 0;
    }
}

/* A few offsets whose alignment C and C++ could disagree on. */
size_t velmora_c_offset(int which) {
    switch (which) {
    case 0: return offsetof(velmora_hw_props, stimulus_segment_duration_max);
    case 1: return offsetof(velmora_hw_props, user_config_name);
    case 2: return offsetof(velmora_hw_props_ex_01, gain2_name);
    case 3: return offsetof(velmora_reg_props, pct_lsb);
    case 4: return offsetof(velmora_lib_props, description);
    case 5: return offsetof(velmora_stimulus_segment_ex, slew);
    case 6: return offsetof(velmora_system_monitor_result, value_expected_max);
    default: return 0;
    }
}
