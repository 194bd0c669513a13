// What the acquisition tests share: the simulator's control interface reached through the
// loaded FrontPanel library, the default set of simulated modules, a fixture that puts the
// process-wide state back, a device opened into a handle slot so that the C interface reaches
// it, and readers that drain a channel through velmora_acquire_read_d.
#pragma once

#include "fpsim.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace okacq_test {

using OrvanecAPI::HardwareOpalKelly;

// The address of a control function of the loaded simulator; aborts when it is not loaded.
void* simSymbol(const char* name);
#define SIM(name) (reinterpret_cast<decltype(&::name)>(okacq_test::simSymbol(#name)))

// One module of the simulator's default set.
struct ModuleCase {
    const char* serial;
    VELMORA_HW_MODEL model;
};
std::ostream& operator<<(std::ostream& os, const ModuleCase& c);
const std::vector<ModuleCase>& defaultModules();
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
std::vector<fpsim_call> calls(const std::string& serial);
std::vector<fpsim_command> commands(const std::string& serial);
std::vector<fpsim_violation> violations(const std::string& serial);
std::string describe(const std::vector<fpsim_violation>& v);
fpsim_acquisition_info acquisitionInfo(const std::string& serial);

// A device of a module behind a handle: opened through velmora_enumerate and
// velmora_initialize, or, for a device class of the test's own, built by a factory into a free
// slot of the handle table. Closed with velmora_finalize by close() or the destructor.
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
    void close();

    int h = -1;
    HardwareOpalKelly* device = nullptr;
    std::string serial;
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

// Paces the module's data for a continuous run that every build keeps up with. The models of
// small rows stream in real time at about 0.5 MB/s (unpaced, the simulator would outrun the
// parser and fill their small rings); the models of 64 channels and more stream unpaced, since
// the simulator produces their rows slower than the host takes them, while in real time a
// debug build's simulator could not keep up with them and would overflow.
void paceModerately(const HardwareOpalKelly& device);

// Waits (a minute at most) until f() holds; false when it never did.
bool eventually(const std::function<bool()>& f,
                std::chrono::milliseconds limit = std::chrono::minutes(1));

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

} // namespace okacq_test
