// The automatic procedures as a client calls them, one row each, for tables of cases that run
// every procedure on one open device.
#pragma once

#include "velmoraamp.h"

#include <functional>
#include <vector>

namespace procedures_test {

struct ProcedureCall {
    const char* name;
    std::function<VELMORA_ERRNUM(int h)> call;
};

// Compensation (leak and fast capacitance, and the first slow component when `cslowA`),
// artifact capture, offset nulling, ADC offset calibration, scale calibration and every
// calibration, each on stimulus 0.
inline std::vector<ProcedureCall> everyProcedure(bool cslowA) {
    return {
        {"compensation",
         [cslowA](int h) {
             return velmora_auto_comp(h, 0.0, 0.01, 0.005, 0.01, true, false, true, cslowA, false,
                                      false, false, false, 0.0, 1, 0);
         }},
        {"artifact capture",
         [](int h) { return velmora_auto_artifact_update(h, 0.0, 0.01, 0.005, 0.01, 1, 0); }},
        {"offset nulling", [](int h) { return velmora_auto_offset(h, 0.0, 0); }},
        {"ADC offset calibration", [](int h) { return velmora_auto_calibrate(h, true, 0); }},
        {"scale calibration", [](int h) { return velmora_auto_scale(h, true, 0); }},
        {"every calibration", [](int h) { return velmora_calibrate_all(h); }},
    };
}

} // namespace procedures_test
