// What the acquisition tests share beyond the FPGA support (fpga/support/fpga_sim.h): the
// default set of simulated modules, a fixture that puts the process-wide state back, a device opened into a handle slot so that the C interface reaches
// it, and readers that drain a channel through velmora_acquire_read_d.
#pragma once

#include "fpga/support/fpga_sim.h"
#include "fpsim.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fpga_acquisition_test {

using OrvanecAPI::HardwareOpalKelly;

using fpga_test::calls;
using fpga_test::commands;
using fpga_test::simSymbol;
using fpga_test::violations;

// One module of the simulator's default set.
struct ModuleCase {
    const char* serial;
    VELMORA_HW_MODEL model;
};
std::ostream& operator<<(std::ostream& os, const ModuleCase& c);
const std::vector<ModuleCase>& defaultModules();

// The indices 0 .. n - 1 for which pred holds, as "2, 5, 7" (empty when none), for a failure
// message that names the channels.
template <class Pred>
std::string indicesWhere(std::size_t n, Pred pred) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) {
        if (pred(i)) {
            list += (list.empty() ? "" : ", ") + std::to_string(i);
        }
    }
    return list;
}

// The indices whose element differs between before and after (as far as both reach).
template <class T>
std::string changedIndices(const std::vector<T>& before, const std::vector<T>& after) {
    return indicesWhere(std::min(before.size(), after.size()),
                        [&](std::size_t i) { return !(before[i] == after[i]); });
}
// The test-name suffix of a module case.
std::string caseName(const ::testing::TestParamInfo<ModuleCase>& info);

// Models whose FPGA counts FIFO overflows in wire-outs 0x3D-0x3F (and whose host reads them).
bool reportsOverflow(int model);
// Models whose frame header can carry the end mark.
bool hasEndMark(int model);

// Puts back what the tests rely on: pauses scaled to nothing, the simulator beside the test
// loaded with its default modules, empty logs, unpaced data, the process-wide flags and slot
// overrides at their load values, no trace stream.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Logs and state of a module.
std::string describe(const std::vector<fpsim_violation>& v);
fpsim_acquisition_info acquisitionInfo(const std::string& serial);

// A device of a module behind a handle: opened through velmora_enumerate and
// velmora_initialize, or, for a device class of the test's own, built by a factory into a free
// slot of the handle table. Closed with velmora_finalize by close() or the destructor.
class ClockDriver;

class OpenDevice {
public:
    using Factory = std::function<HardwareOpalKelly*(const std::string& serial, int handle)>;

    OpenDevice() = default;
    ~OpenDevice() { close(); }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    // Opens the module fully; false, with the failure recorded, when it did not open with a
    // channel object per channel.
    bool open(const std::string& serial, const Factory& factory = {});
    // Stops the clock driver (if any), then closes the device.
    void close();

    // Puts the simulator on its manual clock and moves it for this device's runs from a thread
    // of the test's own (see ClockDriver), until close(): the module streams exactly as fast as
    // the host takes its data, however slowly any thread runs. `channel` is the channel the
    // test reads; the clock stands while it holds `ahead` samples or more.
    void driveClock(int channel = 0, std::size_t ahead = 4096);
    // The driver of driveClock (nullptr before it).
    ClockDriver* clock() { return clock_.get(); }

    int h = -1;
    HardwareOpalKelly* device = nullptr;
    std::string serial;

private:
    std::unique_ptr<ClockDriver> clock_;
};

// Moves the simulator's manual clock for the runs of one device, from a thread of its own, by
// a read block's rows (1,024) at a time, and only when all of these hold:
// - a pipe read waits for its data, and the module has sent data since the last move (so the
//   module's FIFO never holds more than a read block and a piece, and never overflows because a
//   thread of the host ran late);
// - the device's byte ring holds at most a read block (the parse thread keeps up);
// - the watched channel holds fewer than `ahead` samples (its reader keeps up), unless a stop
//   was asked for, a command waits for the transfer lock or release() was called: a stop or a
//   command waits for the read in progress, which the clock must end (the reader may be the
//   thread that sends it).
// Pipe reads wait two minutes for their data: only a hang reaches that.
class ClockDriver {
public:
    ClockDriver(int h, HardwareOpalKelly& device, std::string serial, int channel,
                std::size_t ahead);
    ~ClockDriver();
    ClockDriver(const ClockDriver&) = delete;
    ClockDriver& operator=(const ClockDriver&) = delete;

    // From now on no channel is watched: the clock moves whenever a read waits for it.
    void release() { released_.store(true); }
    // The clock moves by the watched channel again (with the same bound).
    void watch() { released_.store(false); }

private:
    void loop();
    bool mayMove();

    const int h_;
    HardwareOpalKelly& device_;
    const std::string serial_;
    const int channel_;
    const std::size_t ahead_;
    std::atomic<bool> released_{false};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A stimulus of three levels: 0 V, a step to `level`, back to 0 V; `seconds` in all.
std::vector<velmora_stimulus_segment> threeSteps(double seconds, double level = 0.01);
// A stimulus with its counts, as velmora_stimulus_set_ex takes it.
struct StimulusPlan {
    std::vector<velmora_stimulus_segment_ex> segments;
    int deltaCount = 1;
    int repeatCount = 1;
};
// Steps, a step that moves with every delta iteration, a ramp and digital outputs, played
// `deltas` delta iterations and repeated twice; the Orvane, whose stimulus is a staircase of
// plain levels, gets steps alone.
StimulusPlan stepsRampAndDeltas(const HardwareOpalKelly& device, int deltas = 2);
// Loads the stimulus into every stimulus index that takes it and returns those indices (the
// Delvar's last index has no extension pipe and is refused with VELMORA_ERR_NOT_SUPPORTED;
// any other refusal fails the test).
std::vector<int> loadEverywhere(int h, const StimulusPlan& stimulus);
std::uint64_t predictedSamples(int h, const StimulusPlan& stimulus, double samplePeriod);
// The slot of a stimulus index on the module: index + 7 on the Skiv, Castra and Kelvo.
int stimulusSlot(int model, int index);

// Loads the segments into every stimulus index that takes them; false (with a failure) when
// none did.
bool loadEverywhere(int h, const std::vector<velmora_stimulus_segment>& segments);
// The samples one stimulus run of the segments lasts at the device's base sample period.
std::uint64_t predictedSamples(int h, const std::vector<velmora_stimulus_segment>& segments,
                               double samplePeriod);
// The 16-bit words of a finite acquisition of `samples` rows of a model with `channels`
// channels: one word per channel and row, and 3 words per frame of `rowsPerFrame` rows on the
// models whose frames carry a header. Written apart from the library's own geometry.
std::uint64_t expectedWords(int model, int channels, std::uint64_t samples,
                            std::uint64_t rowsPerFrame = 128);

// What one channel's reads took out.
struct Drained {
    std::vector<double> values;
    // The number of the first sample read.
    std::uint64_t first = 0;
    // Reads whose first-sample number did not continue the previous read.
    int gaps = 0;
    // The code that ended the reading (0 when the run ended without one).
    VELMORA_ERRNUM error = VELMORA_ERR_OK;
    // The reading did not end before its deadline (a hang).
    bool hung = false;
};

// Reads channel c, at most `chunk` samples a read, until the run ends, a read fails, or
// `enough` samples are in (0: no limit); a minute at most.
Drained drain(int h, int c, std::size_t enough = 0, std::size_t chunk = 4096);

// The raw words of a channel's values, back through its scale.
std::vector<std::uint16_t> rawWords(int h, int c, const std::vector<double>& values);
// The position of the first raw word that does not follow its predecessor by one (mod 2^16);
// words.size() when all do.
std::size_t firstBreak(const std::vector<std::uint16_t>& words);

using velmora_test::eventually;

// Counts the acquisition callback's samples per channel for the device of handle h; calls
// for another handle or a channel outside the device count as stray.
struct CallbackCounts {
    static CallbackCounts& instance();
    void reset(int h, int channels);
    static void callback(int h, int channel, unsigned int samples);
    std::vector<std::uint64_t> totals();
    int stray() const { return stray_.load(); }

private:
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    int channels_ = 0;
    int h_ = -1;
    std::atomic<int> stray_{0};
};

// Records the stimulus callback's events: (handle, stimulus, sample number).
struct StimulusEvents {
    struct Event {
        int h;
        int stimulus;
        unsigned long long position;
        bool operator<(const Event& o) const {
            return std::tie(h, stimulus, position) < std::tie(o.h, o.stimulus, o.position);
        }
        bool operator==(const Event& o) const {
            return h == o.h && stimulus == o.stimulus && position == o.position;
        }
    };
    static void reset();
    static void callback(int h, int stimulus, unsigned long long position);
    // The events so far, sorted.
    static std::vector<Event> sorted();
};
std::ostream& operator<<(std::ostream& os, const StimulusEvents::Event& e);

} // namespace fpga_acquisition_test
