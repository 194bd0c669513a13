// The simulator's control interface, reached through the FrontPanel library that the loader
// opened (the tests do not link the simulator either), and small helpers around it.
#pragma once

#include "fpsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

// The address of a control function of the loaded simulator; aborts the test run when the
// simulator is not loaded (the suites load it first).
void* sim_symbol(const char* name);

#define FPSIM(name) (reinterpret_cast<decltype(&::name)>(sim_symbol(#name)))

// Loads the FrontPanel library and attaches one Orvane Plus module "FPW-0001" (device type 3,
// version 140) to a fresh simulator; opens nothing.
inline const char* const kSerial = "FPW-0001";
void attach_test_module();

// The simulator's call log of the test module.
std::vector<fpsim_call> sim_calls();

// Runs f on its own thread and waits for it; a run that has not ended after five minutes is a
// hang, and the test program stops there rather than wait for good. (A procedure inside a
// running acquisition took over a minute under ThreadSanitizer on two processors shared with
// two busy loops.)
template <class F>
auto finishes(F f) -> decltype(f()) {
    auto result = std::async(std::launch::async, std::move(f));
    if (result.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end";
        std::abort();
    }
    return result.get();
}
