// A Kovo that refuses a step of its opening (its configuration, its interface, the Reset that
// starts its packet protocol), opened through velmora_initialize: the opening fails with
// VELMORA_ERR_DEVICE_INIT_FAILED and returns, leaves no thread and no handle behind, and the
// same listed device opens once the device accepts the step again.
#include "kovo_fixture.h"
#include "thread_count.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace kovo_device_test {
namespace {

// The result of f, run on a thread of its own. A call that has not returned after a generous
// bound is a hang: it is reported and ends the program, since it cannot be abandoned. A
// liveness bound, not a measure of speed.
template <class F>
auto returnsInBoundedTime(F f) {
    auto result = std::async(std::launch::async, std::move(f));
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the call has not returned after 60 s";
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    return result.get();
}

// How often the device was opened by the host and how often a handle of it was closed.
struct HandleCounts {
    int opened = 0;
    int closed = 0;
    int released = 0;
};

HandleCounts handleCounts(const char* name) {
    HandleCounts counts;
    for (int i = 0; i < usbsim_call_count(); ++i) {
        usbsim_call c{};
        if (usbsim_call_get(i, &c) != USBSIM_OK || std::string(c.name) != name) {
            continue;
        }
        counts.opened += c.call == USBSIM_CALL_OPEN && c.result == 1 ? 1 : 0;
        counts.closed += c.call == USBSIM_CALL_CLOSE && c.result == 0 ? 1 : 0;
        counts.released += c.call == USBSIM_CALL_RELEASE && c.result == 0 ? 1 : 0;
    }
    return counts;
}

using OpenFaultTest = KovoTest;

struct OpenFault {
    const char* label;
    int kind; // USBSIM_FAIL_*
    int error;
    bool claimed; // the interface was claimed when the step failed
};

TEST_F(OpenFaultTest, ARefusedOpeningStepGives258LeavesNothingAndTheDeviceOpensAfterwards) {
    const OpenFault cases[] = {
        {"configuration refused", USBSIM_FAIL_SET_CONFIGURATION, EIO, false},
        {"interface held elsewhere", USBSIM_FAIL_CLAIM, EBUSY, false},
        {"Reset write stalled", USBSIM_FAIL_KOVO_RESET, EPIPE, true},
        {"Reset write timed out", USBSIM_FAIL_KOVO_RESET, ETIMEDOUT, true},
    };
    attach("kovo", 10, "KV-0001");
    ASSERT_EQ(enumerate().size(), 1U);
    const std::size_t threads = velmora_test::threadCountSteady();
    for (const OpenFault& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(usbsim_fail_next("kovo", c.kind, c.error, 1), USBSIM_OK);
        usbsim_calls_clear();
        const int refusals = usbsim_refusal_count();

        int h = -1;
        EXPECT_EQ(returnsInBoundedTime([&h] { return velmora_initialize(&h, 0); }),
                  VELMORA_ERR_DEVICE_INIT_FAILED);
        EXPECT_EQ(usbsim_fail_pending("kovo", c.kind), 0) << "the opening reached the step";
        EXPECT_EQ(usbsim_is_open("kovo"), 0);
        EXPECT_EQ(usbsim_is_claimed("kovo"), 0);
        const HandleCounts counts = handleCounts("kovo");
        EXPECT_GE(counts.opened, 1);
        EXPECT_EQ(counts.closed, counts.opened) << "every handle closed, once";
        EXPECT_EQ(counts.released, c.claimed ? 1 : 0);
        EXPECT_EQ(usbsim_refusal_count(), refusals) << "nothing went through a closed handle";
        EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);

        // The device accepts the step again: the same entry opens and works.
        const int opened = returnsInBoundedTime([this] { return open(0); });
        ASSERT_GE(opened, 0);
        EXPECT_EQ(usbsim_is_claimed("kovo"), 1);
        EXPECT_EQ(velmora_utility_dac_set(opened, 2.5, 0), VELMORA_ERR_OK);
        EXPECT_TRUE(waitUntil([] {
            double volts = 0.0;
            return usbsim_kovo_utility_dac("kovo", 0, &volts) == USBSIM_OK && volts > 2.4;
        }));
        close(opened);
        EXPECT_EQ(usbsim_is_open("kovo"), 0);
        EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);
    }
}

} // namespace
} // namespace kovo_device_test
