// Exports that read what a device has measured or can describe: the records of its last
// system-monitor run, its dynamic monitors, the failure messages of its last diagnostics run,
// and its user configurations. None of them changes the device.
//
// A null result pointer is refused before the handle is looked at, so it wins over a bad
// handle (and is then reported to nobody). The device operations raise their own refusals,
// which the frame reports; only velmora_user_config_get returns its operation's code as it is,
// unreported.
#include "api/orvane3000api.h"

using namespace velmora;

namespace {

// Location lines of the exports' own refusals.
constexpr unsigned kLineMonitorGetNull = 1250;
constexpr unsigned kLineFailureNull = 1230;
constexpr unsigned kLineUserConfigNull = 880;
constexpr unsigned kLineUserConfigCurrentNull = 895;

} // namespace

extern "C" {

// The operation writes the whole record; an index outside the last run's records is its
// refusal (VELMORA_ERR_INVALID_CHOICE on the FPGA devices).
VELMORA_API VELMORA_ERRNUM velmora_system_monitor_get(int h, int result_index,
                                                      velmora_system_monitor_result* result) {
    return traced(__func__, "h, result_index, result", h, result_index, result)
        .run(h, [&](Call& call) {
            call.require(result != nullptr, kLineMonitorGetNull, VELMORA_ERR_RETURN_POINTER_NULL);
            (void)call.device().SystemMonitorGet(result_index, result);
        });
}

// info is handed on unchecked: no device describes a dynamic monitor, and none writes it.
VELMORA_API VELMORA_ERRNUM velmora_system_monitor_dynamic_enumerate_get(
    int h, int monitor_index, velmora_system_monitor_result* info) {
    return traced(__func__, "h, monitor_index, info", h, monitor_index, info)
        .run(h, [&](Call& call) {
            (void)call.device().SystemMonitorDynamicEnumerateGet(monitor_index, info);
        });
}

// *msg receives a pointer to the device's own text, valid until its next diagnostics run; an
// index outside the last run's failures leaves *msg as the caller set it.
VELMORA_API VELMORA_ERRNUM velmora_diagnostics_get_failure(int h, int fail_index,
                                                           const char16_t** msg) {
    return traced(__func__, "h, fail_index, msg", h, fail_index, msg).run(h, [&](Call& call) {
        call.require(msg != nullptr, kLineFailureNull, VELMORA_ERR_RETURN_POINTER_NULL);
        call.device().DiagnosticsGetFailure(fail_index, msg);
    });
}

// The description of a user configuration without selecting it; the extension record the
// operation also builds is not handed out. The operation's code is returned unreported (an
// index outside the configurations: VELMORA_ERR_INVALID_CHOICE on the FPGA devices).
VELMORA_API VELMORA_ERRNUM velmora_user_config_get(int h, int user_config,
                                                   velmora_hw_props* description) {
    return traced(__func__, "h, user_config, description", h, user_config, description)
        .run(h, [&](Call& call) {
            call.require(description != nullptr, kLineUserConfigNull,
                         VELMORA_ERR_RETURN_POINTER_NULL);
            velmora_hw_props_ex_01 scratch{};
            return call.device().getUserConfig(user_config, description, &scratch);
        });
}

VELMORA_API VELMORA_ERRNUM velmora_user_config_get_current(int h, int* user_config) {
    return traced(__func__, "h, user_config", h, user_config).run(h, [&](Call& call) {
        call.require(user_config != nullptr, kLineUserConfigCurrentNull,
                     VELMORA_ERR_RETURN_POINTER_NULL);
        const int current = call.device().getUserConfigCurrent();
        *user_config = current;
    });
}

} // extern "C"
