// Test support of the FPGA stimulus operations: a device object of a chosen model set up by hand
// over a simulated module (the way the device's own opening will set it up), the simulator's
// logs, and capture of what an operation threw.
#pragma once

#include "fpsim.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace fpga_stimulus_test {

// The address of a control function of the loaded simulator; aborts when it is not loaded.
void* sim_symbol(const char* name);

#define FPSIM(name) (reinterpret_cast<decltype(&::name)>(::fpga_stimulus_test::sim_symbol(#name)))

// A model and the simulated module that stands for it.
struct ModelCase {
    const char* name;
    int model;
    int deviceType; // of the simulated module
    int hwVersion;
};

// One row per FPGA model.
const std::vector<ModelCase>& models();
const ModelCase& modelCase(int model);

// gtest parameter names, and the model's name in failure messages.
std::string caseName(const ::testing::TestParamInfo<ModelCase>& info);
inline void PrintTo(const ModelCase& m, std::ostream* os) { *os << m.name; }

// A device object of the model over a freshly attached, configured simulated module (serial
// "OKS-<model>", the only module attached): property records and slot layout from the property
// builder, stimulus tables
// (empty stimuli of the device, zero holds and steering entries), one channel object per
// channel, channel c following stimulus c % nstimuli, and a wrapper without logging that has
// the module open. The simulator's logs start empty; pauses are scaled to nothing.
struct TestDevice {
    explicit TestDevice(const ModelCase& m);
    ~TestDevice();
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    std::string serial;
    std::unique_ptr<OrvanecAPI::HardwareOpalKelly> hw;

    // Simulator logs and state of the module.
    std::vector<fpsim_call> calls() const;
    std::vector<fpsim_command> commands() const;
    std::vector<fpsim_violation> violations() const;
    void clearLogs() const;
    // Waits until the wrapper has performed every queued write (a direct operation waits for
    // the queue: a wire-out read is one).
    void flush() const;
    int hold(int slot) const;
    int dacWord(int dac) const;
    fpsim_stimulus_info stimulus(int slot) const;
    fpsim_segment segment(int slot, int index) const;
};

// What a call threw (0 when it returned normally) and the location text it wrote.
struct Thrown {
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    std::string trace;
    // True when the trace holds a location line of this back end's stimulus source naming the
    // function.
    bool locatedIn(const char* function) const;
};
template <class F>
Thrown thrown(F f);

// The stimulus source named by the location lines.
inline constexpr const char* kStimulusSource =
    "src/hardware_opal_kelly/hardware_opal_kelly_acquisition_stimulus";

// Trace capture for thrown().
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::string text() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <class F>
Thrown thrown(F f) {
    Thrown t;
    TraceCapture capture;
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        t.code = code;
    }
    t.trace = capture.text();
    return t;
}

} // namespace fpga_stimulus_test
