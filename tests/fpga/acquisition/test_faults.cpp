// Faults of a running acquisition: whatever the module does wrong (its FIFO overflows, its
// stream ends, a read fails, times out or comes short, it is unplugged) and whatever the host
// cannot keep up with (the byte ring, a channel's queue), the readers get every good sample,
// then the fault's code, within a bounded time; no stale byte reaches them; the device can be
// stopped and closed, and the next start begins with no error.
#include "fpga_acquisition_support.h"

namespace fpga_acquisition_test {
namespace {

using Faults = SimFixture;

struct FaultCase {
    const char* name;
    const char* serial;
    int fault; // an FPSIM_FAULT_*, or kUnplug
    VELMORA_ERRNUM expected;
};
constexpr int kUnplug = -1;

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

std::string faultName(const ::testing::TestParamInfo<FaultCase>& c) { return c.param.name; }

class RunningFault : public SimFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RunningFault, EndsTheRunWithItsCodeAfterTheGoodSamples) {
    const FaultCase& f = GetParam();
    OpenDevice dev;
    ASSERT_TRUE(dev.open(f.serial));
    const int h = dev.h;
    HardwareOpalKelly& d = *dev.device;
    const int lastChannel = d.hwProps.nchans - 1;
    dev.driveClock();
    std::ostringstream trace;
    vmu::set_trace_stream(&trace);

    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    const Drained before = drain(h, 0, 1500);
    ASSERT_EQ(before.error, VELMORA_ERR_OK);
    if (f.fault == kUnplug) {
        ASSERT_EQ(SIM(fpsim_unplug)(f.serial), FPSIM_OK);
    } else {
        ASSERT_EQ(SIM(fpsim_inject_fault)(f.serial, f.fault, 1), FPSIM_OK);
    }
    const Drained after = drain(h, 0);
    ASSERT_FALSE(after.hung) << "the run did not end";
    EXPECT_EQ(after.error, f.expected);
    ASSERT_TRUE(eventually([&] { return !d.isAcquiring(); }));

    // Every sample handed out belongs to the stream: no stale or foreign bytes.
    std::vector<double> all = before.values;
    all.insert(all.end(), after.values.begin(), after.values.end());
    const auto words = rawWords(h, 0, all);
    EXPECT_EQ(firstBreak(words), words.size());
    EXPECT_EQ(after.gaps, 0);
    // The other channels end the same way.
    const Drained other = drain(h, lastChannel);
    EXPECT_EQ(other.error, f.expected);
    EXPECT_EQ(d.getAcquireError(lastChannel), f.expected);

    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    vmu::set_trace_stream(nullptr);
    // The host reports the FPGA's overflow once.
    std::size_t reported = 0;
    for (std::size_t at = trace.str().find("New HW_OVERFLOW Detected.\n"); at != std::string::npos;
         at = trace.str().find("New HW_OVERFLOW Detected.\n", at + 1)) {
        ++reported;
    }
    EXPECT_EQ(reported, f.fault == FPSIM_FAULT_FIFO_OVERFLOW ? 1U : 0U);

    if (f.fault == kUnplug) {
        // The run ends with the overflow's code; what tells the unplug apart is the next start,
        // which fails where it succeeds after an overflow.
        EXPECT_EQ(velmora_acquire_start(h, 1, true, false, true, false),
                  VELMORA_ERR_DEVICE_INIT_FAILED);
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
    if (f.fault != kUnplug) {
        // The next run starts clean.
        ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
        const Drained again = drain(h, 0, 1500);
        EXPECT_EQ(again.error, VELMORA_ERR_OK);
        EXPECT_EQ(d.getAcquireError(0), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
    dev.close();
    EXPECT_EQ(SIM(fpsim_is_open)(f.serial), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Simulated, RunningFault,
    ::testing::Values(
        FaultCase{"OrvanePlusFifoOverflow", "SIMORVPLUS", FPSIM_FAULT_FIFO_OVERFLOW,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"SkivFifoOverflow", "SIMSKIV003", FPSIM_FAULT_FIFO_OVERFLOW,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"DelvarFifoOverflow", "SIMDELV128", FPSIM_FAULT_FIFO_OVERFLOW,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"NimbraFifoOverflow", "SIMNIMBRA2", FPSIM_FAULT_FIFO_OVERFLOW,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"SkivEndMark", "SIMSKIV003", FPSIM_FAULT_END_MARK,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"DelvarEndMark", "SIMDELV128", FPSIM_FAULT_END_MARK,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"OrvaneFailedRead", "SIMORVANE1", FPSIM_FAULT_FAILED_READ,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"CastraFailedRead", "SIMCASTRA2", FPSIM_FAULT_FAILED_READ,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"LorimelTimeout", "SIMLORIME1", FPSIM_FAULT_TIMEOUT,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"KelvoTimeout", "SIMKELV128", FPSIM_FAULT_TIMEOUT,
                  VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"OrvanePlusUnplugged", "SIMORVPLUS", kUnplug, VELMORA_ERR_HW_BUFFER_OVERFLOW},
        FaultCase{"CastraUnplugged", "SIMCASTRA2", kUnplug, VELMORA_ERR_HW_BUFFER_OVERFLOW}),
    faultName);

// The module's FIFO overflows while the host is away (here the clock jumps far past what the
// FIFO holds): the rows it kept are the caller's, the rows after the gap are never handed out
// under the numbers of the lost ones, and the reads end with the overflow's code.
TEST_F(Faults, NoSampleAfterAnOverflowGapIsHandedOut) {
    for (const ModuleCase& m : defaultModules()) {
        if (!reportsOverflow(m.model)) {
            continue;
        }
        SCOPED_TRACE(m.serial);
        OpenDevice dev;
        ASSERT_TRUE(dev.open(m.serial));
        const int h = dev.h;
        HardwareOpalKelly& d = *dev.device;
        const auto geometry = OrvanecAPI::AcquireThread_OpalKelly::geometryFor(
            d.identity.model, d.identity.hwVersion, d.identity.propsUserConfig, d.hwProps.nchans,
            0);
        const long long capacity = 16 * static_cast<long long>(geometry.readBlockBytes);
        ASSERT_EQ(SIM(fpsim_set_fifo_capacity)(m.serial, capacity), FPSIM_OK);
        dev.driveClock();
        ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
        const Drained before = drain(h, 0, 1500);
        ASSERT_EQ(before.error, VELMORA_ERR_OK);
        // Three FIFOs' worth of rows arrive at once.
        const double rows =
            3.0 * static_cast<double>(capacity) / static_cast<double>(geometry.rowBytes);
        SIM(fpsim_clock_advance_ns)
        (static_cast<long long>(std::ceil(rows * acquisitionInfo(m.serial).sample_period * 1e9)));
        const Drained after = drain(h, 0);
        ASSERT_FALSE(after.hung);
        EXPECT_EQ(after.error, VELMORA_ERR_HW_BUFFER_OVERFLOW);
        EXPECT_EQ(after.gaps, 0);
        std::vector<double> all = before.values;
        all.insert(all.end(), after.values.begin(), after.values.end());
        const auto words = rawWords(h, 0, all);
        EXPECT_EQ(firstBreak(words), words.size())
            << "of " << words.size() << " samples, " << before.values.size() << " before the jump";
        ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
}

// A module whose overflow the host does not read (Orvane, Castra, Kelvo, Lorimel) drops data
// silently: the run goes on.
TEST_F(Faults, OverflowIsNotReadWhereTheModelHasNoCounters) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMCASTRA2"));
    dev.driveClock();
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    ASSERT_EQ(drain(dev.h, 0, 500).error, VELMORA_ERR_OK);
    ASSERT_EQ(SIM(fpsim_inject_fault)("SIMCASTRA2", FPSIM_FAULT_FIFO_OVERFLOW, 1), FPSIM_OK);
    const Drained more = drain(dev.h, 0, 3000);
    EXPECT_EQ(more.error, VELMORA_ERR_OK);
    EXPECT_EQ(more.values.size(), 3000U);
    EXPECT_TRUE(dev.device->isAcquiring());
    EXPECT_EQ(dev.device->getAcquireError(0), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

// Reads that return less than asked publish only what came, and the rest follows: a finite run
// still delivers every sample, in order, and reads exactly its words.
TEST_F(Faults, ShortReadsLoseAndAddNothing) {
    for (const char* serial : {"SIMORVPLUS", "SIMSKIV003", "SIMLORIME1"}) {
        SCOPED_TRACE(serial);
        OpenDevice dev;
        ASSERT_TRUE(dev.open(serial));
        const int h = dev.h;
        const auto stimulus = threeSteps(0.1);
        ASSERT_TRUE(loadEverywhere(h, stimulus));
        const double period = dev.device->hwProps.sample_period_min;
        const std::uint64_t samples = predictedSamples(h, stimulus, period);
        SIM(fpsim_clear_logs)(serial);
        ASSERT_EQ(SIM(fpsim_inject_fault)(serial, FPSIM_FAULT_SHORT_READ, 5), FPSIM_OK);
        ASSERT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
        const int channels = dev.device->hwProps.nchans;
        for (const int c : {0, channels - 1}) {
            const Drained d = drain(h, c);
            ASSERT_EQ(d.error, VELMORA_ERR_OK);
            ASSERT_EQ(d.values.size(), samples);
            const auto words = rawWords(h, c, d.values);
            EXPECT_EQ(firstBreak(words), words.size()) << "channel " << c;
        }
        ASSERT_TRUE(eventually([&] { return !dev.device->isAcquiring(); }));
        int shortReads = 0;
        for (const fpsim_call& call : calls(serial)) {
            if (call.kind == FPSIM_CALL_READ_BLOCK_PIPE && call.result > 0 &&
                call.result < call.length) {
                ++shortReads;
            }
        }
        EXPECT_EQ(shortReads, 5);
        EXPECT_EQ(acquisitionInfo(serial).bytes_sent,
                  static_cast<long long>(
                      2 * expectedWords(dev.device->identity.model, channels, samples)));
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    }
}

// The byte ring fills when the parser cannot keep up (here: it is held up): the run ends with
// VELMORA_ERR_SW_BUFFER_OVERFLOW after the samples the ring held, and the next start is clean.
TEST_F(Faults, FullRingEndsTheRun) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMORVPLUS"));
    const int h = dev.h;
    OrvanecAPI::AcquireThread_OpalKelly& t = dev.device->acquireThread;
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    {
        // The parser decodes only while it holds this lock.
        const vmu::LockGuard hold(t.mutex);
        ASSERT_TRUE(eventually([&] { return t.skidOverflow(); })) << "the ring never filled";
    }
    const Drained d = drain(h, 0);
    ASSERT_FALSE(d.hung);
    EXPECT_EQ(d.error, VELMORA_ERR_SW_BUFFER_OVERFLOW);
    EXPECT_GT(d.values.size(), 0U);
    const auto words = rawWords(h, 0, d.values);
    EXPECT_EQ(firstBreak(words), words.size());
    ASSERT_TRUE(eventually([&] { return !dev.device->isAcquiring(); }));
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    EXPECT_EQ(dev.device->getAcquireError(0), VELMORA_ERR_SW_BUFFER_OVERFLOW);

    dev.driveClock();
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    EXPECT_EQ(dev.device->getAcquireError(0), VELMORA_ERR_OK);
    EXPECT_EQ(drain(h, 0, 1000).error, VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

// A channel whose queue overflows reports it alone, after its stored samples; the run goes on.
TEST_F(Faults, QueueOverflowIsTheChannelsOwn) {
    OpenDevice dev;
    ASSERT_TRUE(dev.open("SIMORVPLUS"));
    const int h = dev.h;
    // Above one read block of rows, which the parser may hand over at once.
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, 3000), VELMORA_ERR_OK);
    // The module streams only while channel 0 holds fewer than 512 samples: with the read block
    // the ring may hold and the one the clock releases, channel 0 never holds 3000, however late
    // its reader runs; channel 1 is not read at all.
    dev.driveClock(0, 512);
    ASSERT_EQ(velmora_acquire_start(h, 1, true, false, true, false), VELMORA_ERR_OK);
    // Channel 0 is read as the data comes; channel 1 is left to fill up.
    const Drained kept = drain(h, 0, 12000, 500);
    EXPECT_EQ(kept.error, VELMORA_ERR_OK);
    EXPECT_EQ(dev.device->getAcquireError(0), VELMORA_ERR_OK);
    EXPECT_EQ(dev.device->getAcquireError(1), VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
    const Drained full = drain(h, 1);
    EXPECT_EQ(full.error, VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
    EXPECT_EQ(full.values.size(), 3001U);
    EXPECT_TRUE(dev.device->isAcquiring());
    ASSERT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
}

} // namespace
} // namespace fpga_acquisition_test
