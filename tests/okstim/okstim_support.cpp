/*
 * Builds a device object by hand on one simulated module, without the library's own opening, so
 * that tests can send it stimuli and read back what the module received. A row of the model table
 * supplies both the module to attach and the limits written into the device. The library is loaded
 * before anything touches the simulator, whose functions are looked up in the copy already in the
 * process, and the logs are cleared last so that a test sees its own traffic. Trace captures swap
 * the process-wide stream, so nested ones must end in reverse order.
 */
#include "okstim_support.h"

#include "frontpanel/frontpanel_library.h"
#include "vmu/vmu.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace okstim {

using namespace OrvanecAPI;

void* sim_symbol(const char* name) {
    // RTLD_NOLOAD yields a handle only when the library is already in the process, so a lookup
    // never loads a simulator of its own. The dlclose below gives back just the reference taken
    // here; the symbol stays usable as long as the loader keeps its own reference.
    void* library = ::dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
    if (library != nullptr) {
        ::dlclose(library);
    }
    if (symbol == nullptr) {
        std::fprintf(stderr, "simulator control function %s not found\n", name);
        std::abort();
    }
    return symbol;
}

// The limits are whole multiples of their steps: the Orvane runs from -2048 to 2047 steps of
// 0.000125, that is -0.256 to 0.255875, while the other models have their longer side positive.
// Durations end at the largest count, 65535 x 1e-4 = 6.5535 or 4294967295 x 1e-5 = 42949.67295.
const std::vector<ModelCase>& models() {
    // Values of the models' property records as the property builder gives them for these
    // hardware versions (every channel-board slot in use).
    static const std::vector<ModelCase> table = {
        {"Orvane", VELMORA_HW_MODEL_ORVANE, 2, 1, 1, 8, 64, -0.256, 0.255875, 0.000125, 1e-4,
         6.5535, 256, true, false, false, 0},
        {"OrvanePlus", VELMORA_HW_MODEL_ORVANE_PLUS, 3, 1, 1, 16, 256, -0.255875, 0.256, 0.000125,
         1e-4, 6.5535, 256, true, false, false, 0},
        {"Skiv", VELMORA_HW_MODEL_SKIV, 4, 1, 1, 128, 256, -0.2555, 0.256, 0.0005, 1e-4, 6.5535,
         256, true, false, true, 16},
        {"Delvar", VELMORA_HW_MODEL_DELVAR, 5, 1, 16, 128, 64, -0.2555, 0.256, 0.0005, 1e-4, 6.5535,
         256, true, false, true, 16},
        {"Nimbra", VELMORA_HW_MODEL_NIMBRA, 1, 2, 2, 2, 64, -0.2555, 0.256, 0.0005, 1e-4, 6.5535,
         256, false, false, false, 0},
        {"Castra", VELMORA_HW_MODEL_CASTRA, 6, 1, 1, 384, 256, -0.2555, 0.256, 0.0005, 1e-5,
         42949.67295, 256, true, false, true, 48},
        {"Kelvo", VELMORA_HW_MODEL_KELVO, 7, 1, 1, 256, 256, -0.2555, 0.256, 0.0005, 1e-5,
         42949.67295, 256, true, false, true, 32},
        {"Lorimel", VELMORA_HW_MODEL_LORIMEL, 8, 1, 2, 67, 64, -4.094, 4.096, 0.002, 1e-5,
         42949.67295, 16383, false, true, false, 0},
    };
    return table;
}

const ModelCase& modelCase(int model) {
    for (const ModelCase& m : models()) {
        if (m.model == model) {
            return m;
        }
    }
    std::abort();
}

std::string caseName(const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; }

TestDevice::TestDevice(const ModelCase& m) : serial("OKS-" + std::to_string(m.model)) {
    vmu::set_sleep_scale(0.0);
    if (!loadFrontPanelLibrary()) {
        ADD_FAILURE() << "the simulated FrontPanel library did not load";
        std::abort();
    }
    FPSIM(fpsim_detach_all)();
    FPSIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
    fpsim_module_config config{};
    FPSIM(fpsim_config_init)(&config, serial.c_str(), m.deviceType, m.hwVersion);
    EXPECT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK);

    // An object whose own opening failed: it has no wrapper yet and sends nothing.
    hw = std::make_unique<HardwareOpalKelly>("no-such", 0, true);
    hw->initError = VELMORA_ERR_OK;
    hw->identity.model = static_cast<VELMORA_HW_MODEL>(m.model);
    hw->identity.hwVersion = m.hwVersion;

    velmora_hw_props& p = hw->hwProps;
    p.hw_model = static_cast<VELMORA_HW_MODEL>(m.model);
    p.nchans = m.nchans;
    p.nstimuli = m.nstimuli;
    p.max_stimulus_segments = m.maxSegments;
    p.supports_vcmd = true;
    p.stimulus_value_min = m.valueMin;
    p.stimulus_value_max = m.valueMax;
    p.stimulus_value_lsb = m.valueLsb;
    p.stimulus_segment_duration_lsb = m.durationLsb;
    p.stimulus_segment_duration_max = m.durationMax;
    p.stimulus_delta_count_max = 255;
    p.stimulus_repeat_count_max = 127;
    p.stimulus_ramp_steps_max = m.rampStepsMax;
    p.supports_zap = m.zap;
    p.zap_value_min = m.zap ? -1.0 : 0.0;
    p.zap_value_max = m.zap ? 127.0 / 128.0 : 0.0;
    p.zap_value_lsb = m.zap ? 1.0 / 128.0 : 0.0;
    p.bits_per_sample = 16;
    hw->hwPropsEx01.supports_stimulus_steering = m.steering;
    hw->softwareStimulusStatus = m.softwareStatus;
    // A model with 0 channels per slot keeps the slot list it was constructed with, and the
    // division below is never reached. The Skiv gets 128 / 16 = 8 slots, numbered 0 to 7.
    if (m.channelsPerSlot > 0) {
        hw->channelsPerSlot = m.channelsPerSlot;
        hw->slotIds.clear();
        for (int s = 0; s < m.nchans / m.channelsPerSlot; ++s) {
            hw->slotIds.push_back(s);
        }
        hw->extraSlotId = -1;
        p.nslots = static_cast<int>(hw->slotIds.size());
    }

    hw->vcmds.assign(static_cast<std::size_t>(m.nstimuli), Vcmd(hw.get()));
    hw->stimulusHolds.assign(static_cast<std::size_t>(m.nstimuli), 0.0);
    hw->stimulusSteering.assign(static_cast<std::size_t>(m.nstimuli), 0);
    hw->channels.reserve(static_cast<std::size_t>(m.nchans));
    for (int c = 0; c < m.nchans; ++c) {
        hw->channels.emplace_back(hw.get(), c);
    }
    {
        const vmu::LockGuard lock(hw->stimulusChannelsMutex);
        // One set more than there are stimuli; the loop leaves the last one empty, since c %
        // nstimuli stays below nstimuli. The rest share the channels in turn: with the Delvar's 16
        // stimuli, channel 17 goes to stimulus 1 and set 16 holds nothing.
        hw->stimulusChannels.assign(static_cast<std::size_t>(m.nstimuli) + 1, {});
        for (int c = 0; c < m.nchans; ++c) {
            hw->stimulusChannels[static_cast<std::size_t>(c % m.nstimuli)].insert(c);
        }
    }

    hw->frontPanel = std::make_shared<okCUsbFrontPanelDebug>("hw_log.txt", false);
    EXPECT_EQ(hw->frontPanel->OpenBySerial(serial), 0);
    EXPECT_EQ(
        hw->frontPanel->ConfigureFPGA(frontPanelLibraryFolder() + "/" + bitFileOfModel(m.model)),
        0);
    clearLogs();
}

TestDevice::~TestDevice() {
    // The wrapper performs what is still queued and closes the module with the object.
    hw.reset();
    // Detached only after the object is gone, because the work still queued needs a module to go
    // to.
    FPSIM(fpsim_detach_all)();
}

std::vector<fpsim_call> TestDevice::calls() const {
    std::vector<fpsim_call> out(static_cast<std::size_t>(FPSIM(fpsim_call_count)(serial.c_str())));
    for (std::size_t i = 0; i < out.size(); ++i) {
        FPSIM(fpsim_call_get)(serial.c_str(), static_cast<int>(i), &out[i]);
    }
    return out;
}

std::vector<fpsim_command> TestDevice::commands() const {
    std::vector<fpsim_command> out(
        static_cast<std::size_t>(FPSIM(fpsim_command_count)(serial.c_str())));
    for (std::size_t i = 0; i < out.size(); ++i) {
        FPSIM(fpsim_command_get)(serial.c_str(), static_cast<int>(i), &out[i]);
    }
    return out;
}

std::vector<fpsim_violation> TestDevice::violations() const {
    std::vector<fpsim_violation> out(
        static_cast<std::size_t>(FPSIM(fpsim_violation_count)(serial.c_str())));
    for (std::size_t i = 0; i < out.size(); ++i) {
        FPSIM(fpsim_violation_get)(serial.c_str(), static_cast<int>(i), &out[i]);
    }
    return out;
}

void TestDevice::clearLogs() const { FPSIM(fpsim_clear_logs)(serial.c_str()); }

void TestDevice::flush() const { hw->frontPanel->UpdateWireOuts(); }

// Returns -1, with a failure recorded, when the simulator refuses the slot.
int TestDevice::hold(int slot) const {
    int code = -1;
    EXPECT_EQ(FPSIM(fpsim_hold_get)(serial.c_str(), slot, &code), FPSIM_OK);
    return code;
}

int TestDevice::dacWord(int dac) const {
    int code = -1;
    EXPECT_EQ(FPSIM(fpsim_dac_word_get)(serial.c_str(), dac, &code), FPSIM_OK);
    return code;
}

fpsim_stimulus_info TestDevice::stimulus(int slot) const {
    fpsim_stimulus_info info{};
    EXPECT_EQ(FPSIM(fpsim_stimulus_get)(serial.c_str(), slot, &info), FPSIM_OK);
    return info;
}

fpsim_segment TestDevice::segment(int slot, int index) const {
    fpsim_segment s{};
    EXPECT_EQ(FPSIM(fpsim_stimulus_segment_get)(serial.c_str(), slot, index, &s), FPSIM_OK);
    return s;
}

// Probes once per process by sending a packet from a device without a wrapper. Only
// VELMORA_ERR_NOT_IMPLEMENTED means not ready; another code, or no throw at all, counts as ready.
// The capture keeps the probe's trace lines out of the test output.
bool transportReady() {
    static const bool ready = [] {
        // Without a wrapper the transport sends nothing; its placeholder refuses instead.
        HardwareOpalKelly probe("no-such", 0, true);
        TraceCapture quiet;
        try {
            probe.writeCommandPacket(0, 0, 0, 0);
        } catch (VELMORA_ERRNUM code) {
            return code != VELMORA_ERR_NOT_IMPLEMENTED;
        }
        return true;
    }();
    return ready;
}

bool Thrown::locatedIn(const char* function) const {
    const std::string head = std::string(kStimulusSource) + ", ";
    // The leading comma makes the whole function name match: "run" is not found in ", rerun,
    // throwing from here".
    const std::string tail = std::string(", ") + function + ", throwing from here";
    // Location lines to a trace stream have no line ends between them: look for the pair.
    const std::size_t at = trace.find(head);
    return at != std::string::npos && trace.find(tail, at) != std::string::npos;
}

struct TraceCapture::Impl {
    std::ostringstream text;
    std::ostream* previous = nullptr;
};

TraceCapture::TraceCapture() : impl_(std::make_unique<Impl>()) {
    impl_->previous = vmu::trace_stream();
    vmu::set_trace_stream(&impl_->text);
}

// Runs before impl_ is destroyed, so the process-wide pointer never refers to a dead stream.
TraceCapture::~TraceCapture() { vmu::set_trace_stream(impl_->previous); }

std::string TraceCapture::text() const { return impl_->text.str(); }

} // namespace okstim
