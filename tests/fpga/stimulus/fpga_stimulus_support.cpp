/*
 * Gives the stimulus tests a device object wired to a simulated module, with the object's records
 * filled in by hand rather than by its own opening. A row of the model table picks the module; the
 * constructor attaches it, fills the device, opens and configures the module, then clears the
 * logs. Tests then act on the device and read the results back from the simulator by serial. Trace
 * text can be captured alongside and searched for the place a throw came from.
 */
#include "fpga_stimulus_support.h"
#include "fpga/support/fpga_sim.h"

#include "frontpanel/frontpanel_library.h"
#include "hardware_opal_kelly/opal_kelly_props.h"
#include "vmu/vmu.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace fpga_stimulus_test {

using namespace OrvanecAPI;

void* sim_symbol(const char* name) { return fpga_test::simSymbol(name); }

const std::vector<ModelCase>& models() {
    // Each row ends with the device type and hardware version given to the simulator: Nimbra is
    // type 1, version 2.
    static const std::vector<ModelCase> table = {
        {"Orvane", VELMORA_HW_MODEL_ORVANE, 2, 1},
        {"OrvanePlus", VELMORA_HW_MODEL_ORVANE_PLUS, 3, 1},
        {"Skiv", VELMORA_HW_MODEL_SKIV, 4, 1},
        {"Delvar", VELMORA_HW_MODEL_DELVAR, 5, 1},
        {"Nimbra", VELMORA_HW_MODEL_NIMBRA, 1, 2},
        {"Castra", VELMORA_HW_MODEL_CASTRA, 6, 1},
        {"Kelvo", VELMORA_HW_MODEL_KELVO, 7, 1},
        {"Lorimel", VELMORA_HW_MODEL_LORIMEL, 8, 1},
    };
    return table;
}

// The reference points into the static table, so it stays valid after the call. A model without a
// row ends the test program.
const ModelCase& modelCase(int model) {
    for (const ModelCase& m : models()) {
        if (m.model == model) {
            return m;
        }
    }
    std::abort();
}

std::string caseName(const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; }

// The serial comes from the model number, so model 3 would give "OKS-3". Modules left attached are
// detached first, which means two of these devices cannot be alive together.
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
    // Overwrites the error left by the failed opening, before the object is filled in as an opened
    // device.
    hw->initError = VELMORA_ERR_OK;
    hw->identity.model = static_cast<VELMORA_HW_MODEL>(m.model);
    hw->identity.hwVersion = m.hwVersion;

    // The records and the slot layout the device's opening builds for user configuration 0.
    OpalKellySlotLayout layout;
    bool softwareStatus = false;
    build_opal_kelly_props(m.model, m.hwVersion, 0, serial, &hw->hwProps, &hw->hwPropsEx01, &layout,
                           &softwareStatus);
    hw->channelsPerSlot = layout.channelsPerSlot;
    hw->slotIds = layout.slotIds;
    hw->extraSlotId = layout.extraSlotId;
    hw->softwareStimulusStatus = softwareStatus;
    const int nstimuli = hw->hwProps.nstimuli;
    const int nchans = hw->hwProps.nchans;

    hw->vcmds.assign(static_cast<std::size_t>(nstimuli), Vcmd(hw.get()));
    {
        const vmu::LockGuard lock(hw->stimulusHoldsMutex);
        hw->stimulusHolds.assign(static_cast<std::size_t>(nstimuli), 0.0);
    }
    hw->stimulusSteering.assign(static_cast<std::size_t>(nstimuli), 0);
    hw->channels.reserve(static_cast<std::size_t>(nchans));
    for (int c = 0; c < nchans; ++c) {
        hw->channels.emplace_back(hw.get(), c);
    }
    {
        const vmu::LockGuard lock(hw->stimulusChannelsMutex);
        // One set more than there are stimuli. Channels are dealt out in turn by remainder: with 8
        // stimuli, channel 10 goes to set 2. The remainder stays below the stimulus count, so the
        // last set starts empty; the count must not be 0.
        hw->stimulusChannels.assign(static_cast<std::size_t>(nstimuli) + 1, {});
        for (int c = 0; c < nchans; ++c) {
            hw->stimulusChannels[static_cast<std::size_t>(c % nstimuli)].insert(c);
        }
    }

    // The wrapper comes last, once the records are complete. The module has to be attached by now
    // to be found by serial, and opened before it is configured.
    hw->frontPanel = std::make_shared<okCUsbFrontPanelDebug>("hw_log.txt", false);
    EXPECT_EQ(hw->frontPanel->OpenBySerial(serial), 0);
    EXPECT_EQ(
        hw->frontPanel->ConfigureFPGA(frontPanelLibraryFolder() + "/" + bitFileOfModel(m.model)),
        0);
    // Drops the calls made by opening and configuring, so the logs start with the test's own.
    clearLogs();
}

// The object goes first because its closing still needs the attached module.
TestDevice::~TestDevice() {
    // The wrapper performs what is still queued and closes the module with the object.
    hw.reset();
    FPSIM(fpsim_detach_all)();
}

std::vector<fpsim_call> TestDevice::calls() const { return fpga_test::calls(serial); }

std::vector<fpsim_command> TestDevice::commands() const { return fpga_test::commands(serial); }

std::vector<fpsim_violation> TestDevice::violations() const {
    return fpga_test::violations(serial);
}

void TestDevice::clearLogs() const { FPSIM(fpsim_clear_logs)(serial.c_str()); }

void TestDevice::flush() const { hw->frontPanel->UpdateWireOuts(); }

// A failed read is recorded as a test failure and returns the initial -1.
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

// The tail is searched for only from the first head onwards, so a function named earlier in the
// trace does not count.
bool Thrown::locatedIn(const char* function) const {
    const std::string head = std::string(kStimulusSource) + ", ";
    const std::string tail = std::string(", ") + function + ", throwing from here";
    // Location lines to a trace stream have no line ends between them: look for the pair.
    const std::size_t at = trace.find(head);
    return at != std::string::npos && trace.find(tail, at) != std::string::npos;
}

struct TraceCapture::Impl {
    std::ostringstream text;
    std::ostream* previous = nullptr;
};

// The trace stream is shared, so captures that overlap must end in reverse order for each to
// restore the right one.
TraceCapture::TraceCapture() : impl_(std::make_unique<Impl>()) {
    impl_->previous = vmu::trace_stream();
    vmu::set_trace_stream(&impl_->text);
}

// Runs before impl_ is destroyed, so the trace stream never points at a freed buffer.
TraceCapture::~TraceCapture() { vmu::set_trace_stream(impl_->previous); }

std::string TraceCapture::text() const { return impl_->text.str(); }

} // namespace fpga_stimulus_test
