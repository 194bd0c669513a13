// The Kovo tests' clock against a library that gets no time: while the packet parser stands still
// (a crowded machine gives it none), the clock stands still too, with or without a reader, so the
// device never overruns the transport's receive ring; once the parser runs again, the
// acquisition goes on with every sample.
#include "kovo_clock.h"
#include "kovo_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr const char* kName = "kovo";
constexpr auto kHang = KovoClock::kHang;

struct PauseCase {
    const char* name;
    bool reader; // a reader takes the samples throughout and the clock waits for it too
};

const PauseCase kPauses[] = {{"without_a_reader", false}, {"with_a_reader", true}};

class KovoClockPause : public KovoTest, public ::testing::WithParamInterface<PauseCase> {
protected:
    void TearDown() override {
        clock_.stop();
        KovoTest::TearDown();
    }
    KovoClock clock_{kName};
};

TEST_P(KovoClockPause, TheDeviceNeverOverrunsAPausedParser) {
    const PauseCase& c = GetParam();
    const int h = openKovo(kName, 10);
    ASSERT_GE(h, 0);

    std::atomic<long long> total{0};
    std::atomic<bool> stopReading{false};
    std::atomic<long long> gaps{0};
    std::atomic<int> readError{VELMORA_ERR_OK};
    const auto read = [&] {
        std::vector<short> chunk(4000);
        unsigned long long next = 0;
        while (!stopReading.load()) {
            unsigned actual = 0;
            unsigned long long first = 0;
            bool last = false;
            const VELMORA_ERRNUM rc = velmora_acquire_read_i(h, 0, static_cast<int>(chunk.size()),
                                                             chunk.data(), &actual, &first, &last);
            if (rc != VELMORA_ERR_OK) {
                readError = rc;
                return;
            }
            if (actual > 0 && first != next) {
                ++gaps;
            }
            next = first + actual;
            total += actual;
        }
    };
    std::thread reader;
    clock_.start(h, c.reader ? &total : nullptr);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, false, false), VELMORA_ERR_OK);
    if (c.reader) {
        reader = std::thread(read);
    }
    ASSERT_TRUE(waitUntil([] { return usbsim_kovo_samples_converted(kName) > 4000; }, 20000));

    {
        ParserPause pause;
        const long long pausedAt = usbsim_clock_now_ns();
        // Until the clock stands still for the parser, or the device has overrun the library.
        const auto until = std::chrono::steady_clock::now() + kHang;
        while (!clock_.heldForParser() && !linkFailed(h) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(linkFailed(h))
            << "the device overran the library's receive ring; the clock moved "
            << (usbsim_clock_now_ns() - pausedAt) / 1000000 << " ms past the pause";
        EXPECT_TRUE(clock_.heldForParser()) << "the clock did not stand still for the parser";
    }

    // The parser runs again: the acquisition goes on, and the reader gets every sample.
    if (!c.reader) {
        reader = std::thread(read);
    }
    const long long target = usbsim_kovo_samples_converted(kName) + 8000;
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (total.load() < target && readError.load() == VELMORA_ERR_OK &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    EXPECT_GE(total.load(), target) << "no samples after the pause";
    stopReading = true;
    clock_.stop();
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    reader.join();
    EXPECT_EQ(readError.load(), VELMORA_ERR_OK);
    EXPECT_EQ(gaps.load(), 0) << "samples were lost";
    EXPECT_FALSE(linkFailed(h));
}

INSTANTIATE_TEST_SUITE_P(Readers, KovoClockPause, ::testing::ValuesIn(kPauses),
                         [](const auto& tested) { return std::string(tested.param.name); });

} // namespace
} // namespace kovo_device_test
