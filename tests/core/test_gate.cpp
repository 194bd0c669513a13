// A device's gate counts every change of what decides admission (its epoch), so that a thread
// waiting at the gate for "anything changed" reads the state again after each one.
#include "test_support.h"

#include "device/device_gate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace {

using OrvanecAPI::DeviceGate;
using OrvanecAPI::SlotClaim;
using velmora_test::TestDevice;

std::uint64_t epochOf(DeviceGate& gate) {
    const vmu::LockGuard lock(gate.mutex);
    return gate.epoch;
}

// Every operation that changes the gate's claims, in an order in which each one changes
// something: each must count.
TEST(DeviceGate, EveryChangeOfAClaimCounts) {
    TestDevice device({});
    DeviceGate& gate = device.gate();
    bool outermost = false;
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"procedure slot claimed",
         [&] { ASSERT_TRUE(gate.claimProcedureSlot(SlotClaim::Procedure, &outermost)); }},
        {"own runs only set", [&] { gate.setSweepsOwnRunOnly(true); }},
        {"sweep start claimed",
         [&] { ASSERT_EQ(gate.claimSweepStart(device), DeviceGate::SweepStart::Own); }},
        {"sweep start released", [&] { gate.releaseSweepStart(); }},
        {"own runs only cleared", [&] { gate.setSweepsOwnRunOnly(false); }},
        {"procedure slot released", [&] { gate.releaseProcedureSlot(); }},
        {"caller's start begun", [&] { ASSERT_TRUE(gate.beginCallerStart()); }},
        {"caller's start ended", [&] { gate.endCallerStart(); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::uint64_t before = epochOf(gate);
        step.change();
        EXPECT_GT(epochOf(gate), before);
    }
}

} // namespace
