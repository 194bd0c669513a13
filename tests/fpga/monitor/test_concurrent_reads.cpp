// Results read on one thread while runs of the same device rebuild them on another: a reader
// sees the previous run's results or the new ones, whole, never a list being rebuilt.
#include "fpga_monitor_support.h"

#include <atomic>
#include <string>
#include <thread>

namespace fpga_monitor_test {
namespace {

using namespace OrvanecAPI;

class ConcurrentReads : public MonitorFixture {};

constexpr int kRuns = 12;

// Runs `runs` times on a thread of its own once the reader has started, while `read` is called
// on this thread until the runs are done. Returns how many reads were made.
template <class Run, class Read>
long overlap(Run run, Read read) {
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!readerStarted.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kRuns; ++i) {
            run(i);
        }
        done.store(true);
    });
    long reads = 0;
    readerStarted.store(true);
    do {
        read();
        ++reads;
    } while (!done.load());
    writer.join();
    return reads;
}

// Every index of the run's records is readable at every moment, with the label it has in every
// run and one of the two readings the runs alternate between.
TEST_F(ConcurrentReads, MonitorRecordsAreNeverReadHalfBuilt) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_CASTRA);
    HardwareOpalKelly& device = open(m);
    const std::vector<ExpectedRecord> expected = expectedRecords(m);
    int count = 0;
    int perController = 0;
    int perSlot = 0;
    device.SystemMonitorRun(&count, &perController, &perSlot);
    ASSERT_EQ(count, static_cast<int>(expected.size()));
    // The main board's +5VA (record 7) alternates between 5.0 and 4.0 from run to run.
    const auto run = [&](int i) {
        SIM(fpsim_set_rail)(m.serial, 0, 12, i % 2 == 0 ? 4.0 : 5.0);
        int c = 0;
        int pc = 0;
        int ps = 0;
        device.SystemMonitorRun(&c, &pc, &ps);
    };
    int failures = 0;
    const auto read = [&] {
        for (int i = 0; i < count && failures < 5; ++i) {
            velmora_system_monitor_result r{};
            const VELMORA_ERRNUM code = codeOf([&] { device.SystemMonitorGet(i, &r); });
            const auto& e = expected[static_cast<std::size_t>(i)];
            const bool whole =
                code == VELMORA_ERR_OK && std::u16string(r.label) == e.label &&
                r.board_index == e.board && r.board_result_index == e.index &&
                (i != 7 ? std::abs(r.value - e.nominal) < 0.002
                        : std::abs(r.value - 5.0) < 0.002 || std::abs(r.value - 4.0) < 0.002);
            if (!whole) {
                ++failures;
                ADD_FAILURE() << "record " << i << " read with code " << code << ", label "
                              << vmu::narrow(r.label) << ", value " << r.value;
            }
        }
    };
    EXPECT_GT(overlap(run, read), 0);
    EXPECT_EQ(failures, 0);
}

// The diagnostics getters find every message of a run at every moment, also while the next run
// is building its lists. (The texts are not read: a message handed out ends with the next run.)
TEST_F(ConcurrentReads, DiagnosticsListsAreNeverReadHalfBuilt) {
    const Module& m = moduleOf(VELMORA_HW_MODEL_SKIV);
    HardwareOpalKelly& device = open(m);
    int passes = 0;
    int failures = 0;
    device.DiagnosticsRun(&passes, &failures);
    ASSERT_EQ(passes, 51);
    const auto run = [&](int) {
        int p = 0;
        int f = 0;
        device.DiagnosticsRun(&p, &f);
    };
    int missing = 0;
    const auto read = [&] {
        for (int i = 0; i < passes && missing < 5; ++i) {
            const char16_t marker[] = u"marker";
            const char16_t* out = marker;
            device.DiagnosticsGetPass(i, &out);
            if (out == marker || out == nullptr) {
                ++missing;
                ADD_FAILURE() << "pass message " << i << " missing while a run was building";
            }
        }
    };
    EXPECT_GT(overlap(run, read), 0);
    EXPECT_EQ(missing, 0);
}

} // namespace
} // namespace fpga_monitor_test
