/*
 * Resets the simulated bus around each test and reads back what the device, the call log and the
 * channels hold. The simulator's state is shared by the tests of a process, so set-up and
 * tear-down both detach every device and select manual pacing. The readers return copies that
 * later traffic does not change.
 */
#include "stm32_support.h"

#include <atomic>
#include <cstring>

namespace stm32_test {

void TavikBus::SetUp() {
    usbsim_detach_all();
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    usbsim_calls_clear();
}

void TavikBus::TearDown() {
    (void)usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0);
    usbsim_detach_all();
}

void TavikBus::attach(const std::vector<Attached>& devices) {
    usbsim_detach_all();
    for (const Attached& d : devices) {
        usbsim_device_config c;
        usbsim_config_init(&c, d.name, d.product, "");
        c.bus = d.bus;
        c.vendor_id = d.vendor;
        c.busy = d.busy ? 1 : 0;
        ASSERT_EQ(usbsim_attach(&c), USBSIM_OK) << d.name;
    }
}

std::vector<unsigned char> outBytes(const char* name) {
    // The null buffer asks only for the count, which sizes the vector for the second call; zero or
    // a negative result gives an empty vector.
    const int total = usbsim_out_bytes(name, nullptr, 0);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(total > 0 ? total : 0));
    if (total > 0) {
        usbsim_out_bytes(name, bytes.data(), total);
    }
    return bytes;
}

std::vector<Transfer> transfers(const char* name, int call) {
    std::vector<Transfer> out;
    const int n = usbsim_call_count();
    for (int i = 0; i < n; ++i) {
        usbsim_call c{};
        if (usbsim_call_get(i, &c) == USBSIM_OK && c.call == call &&
            std::strcmp(c.name, name) == 0) {
            out.push_back(Transfer{c.size, c.result});
        }
    }
    return out;
}

std::vector<std::int16_t> queuedSamples(OrvanecAPI::Hardware& hw, int channel) {
    OrvanecAPI::AcquisitionChannel& ch = *hw.getQueue(channel);
    // The library's threads may still be adding samples, so the lock is held until the copy is
    // complete.
    const vmu::LockGuard lock(ch.lock);
    return std::vector<std::int16_t>(ch.queue.begin(), ch.queue.end());
}

void withWaitingReadsEnded(const char* name, const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread ender([&] {
        while (!done.load()) {
            // An empty read is requested only if none is pending, so at most one is left over.
            if (usbsim_in_pending(name) == 0 &&
                usbsim_fail_pending(name, USBSIM_FAIL_EMPTY_READ) == 0) {
                (void)usbsim_fail_next(name, USBSIM_FAIL_EMPTY_READ, 0, 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    call();
    done.store(true);
    // Joining first keeps the thread from requesting another empty read after the leftover is
    // cleared.
    ender.join();
    (void)usbsim_fail_next(name, USBSIM_FAIL_EMPTY_READ, 0, 0);
}

} // namespace stm32_test
