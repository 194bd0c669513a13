// The simulated clock of a Kovo test, moved by the test's hand: a millisecond at a time, never
// further than the host has taken from the device (and, when a reader counts its samples, than
// the reader has taken from its queue), so that no sample is lost however late the threads run
// and no test waits for real time to pass. A playback that has started also holds the clock while
// the device does not convert yet, and lets it go on only as far as the player holds whole
// records for: the host sends the stimulus's words and its commands on separate paths, and on a
// busy machine the start mask, the acquisition's start and sync and the program's words can reach
// the device far apart; no time passes between them, so a stimulus never plays ahead of the
// samples that should record it, nor runs dry for want of words the host has yet to send. (A
// test that plays a stimulus without an acquisition moves the clock itself.)
#pragma once

#include "usbsim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kovo_device_test {

class KovoClock {
public:
    // Bytes the device may hold for the host, and samples a reader may lag behind, before the
    // clock waits (both far below what the device and a channel can hold).
    static constexpr int kPendingBytesMax = 16384;
    static constexpr long long kReaderLagMax = 40000;
    // A bound only a hang reaches.
    static constexpr std::chrono::seconds kHang{20};
    // The clock thread's step: a millisecond, less where a playback would run dry sooner.
    static constexpr long long kStepNs = 1000000;

    explicit KovoClock(const char* name) : name_(name) {}
    ~KovoClock() {
        stop();
        (void)usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0);
    }
    KovoClock(const KovoClock&) = delete;
    KovoClock& operator=(const KovoClock&) = delete;

    // Manual pacing from here; a thread moves the clock on while the host (and the reader
    // counting its samples in `readerTotal`, when given) keeps up, and no playback waits for
    // its acquisition's start or its words.
    void start(const std::atomic<long long>* readerTotal = nullptr) {
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
        runs_ = true;
        thread_ = std::thread([this, readerTotal] {
            while (runs_.load()) {
                const bool hostBehind = usbsim_in_pending(name_) > kPendingBytesMax;
                const bool readerBehind =
                    readerTotal != nullptr &&
                    usbsim_kovo_samples_converted(name_) - readerTotal->load() > kReaderLagMax;
                // A playback goes on only as far as the player holds words for, and only once
                // the device converts.
                if (hostBehind || readerBehind ||
                    usbsim_kovo_clock_advance_playable(name_, kStepNs) <= 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    // The clock stands still (manual pacing stays).
    void stop() {
        runs_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Manual pacing; moves the clock by `ms` milliseconds on this thread, waiting for the host
    // between steps.
    void advance(int ms) {
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
        for (int i = 0; i < ms; ++i) {
            const auto until = std::chrono::steady_clock::now() + kHang;
            while (usbsim_in_pending(name_) > kPendingBytesMax &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            usbsim_clock_advance_ns(1000000);
        }
    }

private:
    const char* name_;
    std::atomic<bool> runs_{false};
    std::thread thread_;
};

} // namespace kovo_device_test
