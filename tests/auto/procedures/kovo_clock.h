// The simulated clock of a Kovo test, moved by the test's hand: a millisecond at a time, never
// further than the library has consumed what the device sent (the bytes the device still holds
// for the host and those the transport took but the packet parser has not parsed yet stay below
// a bound) and, when a reader counts its samples, than the reader has taken from its queue. So
// no sample is lost however late the library's threads run, the transport's receive ring never
// fills, and no test waits for real time to pass. A playback that has started also holds the
// clock while the device does not convert yet, and lets it go on only as far as the player holds
// whole records for: the host sends the stimulus's words and its commands on separate paths, and
// on a busy machine the start mask, the acquisition's start and sync and the program's words can
// reach the device far apart; no time passes between them, so a stimulus never plays ahead of
// the samples that should record it, nor runs dry for want of words the host has yet to send. (A
// test that plays a stimulus without an acquisition moves the clock itself.)
#pragma once

#include "kovo_fixture.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kovo_device_test {

class KovoClock {
public:
    // Bytes the device holds for the host and the library holds unparsed, together, and
    // samples a reader may lag behind, before the clock waits (both far below what the
    // transport's receive ring and a channel can hold).
    static constexpr long long kUnconsumedBytesMax = 16384;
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

    // Manual pacing from here; a thread moves the clock on while the library consumes what the
    // device of handle h sends (and the reader counting its samples in `readerTotal`, when
    // given, keeps up), and no playback waits for its acquisition's start or its words. The
    // handle stays open until stop().
    void start(int h, const std::atomic<long long>* readerTotal = nullptr) {
        ASSERT_GE(linkUnparsed(h), 0) << "handle " << h << " is no open Kovo";
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
        stop();
        runs_ = true;
        heldForParser_ = false;
        thread_ = std::thread([this, h, readerTotal] {
            while (runs_.load()) {
                const bool readerBehind =
                    readerTotal != nullptr &&
                    usbsim_kovo_samples_converted(name_) - readerTotal->load() > kReaderLagMax;
                if (libraryBehind(h) || readerBehind) {
                    // Bytes the parser has yet to consume only grow while it gets no time.
                    heldForParser_ = linkUnparsed(h) > kUnconsumedBytesMax;
                    std::this_thread::yield();
                    continue;
                }
                heldForParser_ = false;
                // A playback goes on only as far as the player holds words for, and only once
                // the device converts.
                if (usbsim_kovo_clock_advance_playable(name_, kStepNs) <= 0) {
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

    // Manual pacing; moves the clock by `ms` milliseconds on this thread, waiting for the
    // library to consume what the device of handle h sent between steps.
    void advance(int h, int ms) {
        ASSERT_GE(linkUnparsed(h), 0) << "handle " << h << " is no open Kovo";
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
        for (int i = 0; i < ms; ++i) {
            const auto until = std::chrono::steady_clock::now() + kHang;
            while (libraryBehind(h) && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            usbsim_clock_advance_ns(kStepNs);
        }
    }

    // True while the clock thread stands still because the packet parser has yet to consume
    // more than the bound: it stays so until the parser runs again.
    bool heldForParser() const { return heldForParser_.load(); }

private:
    // The library has yet to consume more than the bound of what the device sent.
    bool libraryBehind(int h) const {
        return usbsim_in_pending(name_) + linkUnparsed(h) > kUnconsumedBytesMax;
    }

    const char* name_;
    std::atomic<bool> runs_{false};
    std::atomic<bool> heldForParser_{false};
    std::thread thread_;
};

} // namespace kovo_device_test
