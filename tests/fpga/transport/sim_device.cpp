/*
 * Builds a device on a simulated module without running the real identification: a module is
 * attached, an inert device gets its identity and layout by hand, and an opened and configured
 * wrapper is put into it. After that the accessors read the simulator's logs and registers by
 * serial. Queued writes reach the module later than the call that made them, so the accessors for
 * commands, violations and stored registers flush first, while the call log and the wire-ins are
 * read as they stand.
 */
#include "sim_device.h"
#include "fpga/support/fpga_sim.h"

#include "frontpanel/frontpanel_library.h"
#include "vmu/vmu.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace OrvanecAPI;

void* sim_symbol(const char* name) { return fpga_test::simSymbol(name); }

// Unlike fpga_test::resetWorld, this leaves no module attached, so a test sees only those it
// attaches itself.
void resetSimulator() {
    ASSERT_TRUE(loadFrontPanelLibrary());
    FPSIM(fpsim_detach_all)();
    FPSIM(fpsim_set_pipe_timeout_ms)(1000);
}

// Models not listed give 0.
int deviceTypeOfModel(int model) {
    switch (model) {
    case VELMORA_HW_MODEL_NIMBRA: return 1;
    case VELMORA_HW_MODEL_ORVANE: return 2;
    case VELMORA_HW_MODEL_ORVANE_PLUS: return 3;
    case VELMORA_HW_MODEL_SKIV: return 4;
    case VELMORA_HW_MODEL_DELVAR: return 5;
    case VELMORA_HW_MODEL_CASTRA: return 6;
    case VELMORA_HW_MODEL_KELVO: return 7;
    case VELMORA_HW_MODEL_LORIMEL: return 8;
    default: return 0;
    }
}

namespace {

// The usual layout of the simulated modules: channels, stimuli and the channel boards.
void describe(HardwareOpalKelly& hw, int model, int version) {
    hw.identity.model = static_cast<VELMORA_HW_MODEL>(model);
    hw.identity.hwVersion = version;
    hw.hwProps.hw_model = static_cast<VELMORA_HW_MODEL>(model);
    hw.hwProps.nstimuli = 1;
    hw.extraSlotId = -1;
    switch (model) {
    case VELMORA_HW_MODEL_ORVANE: hw.hwProps.nchans = 8; break;
    case VELMORA_HW_MODEL_ORVANE_PLUS: hw.hwProps.nchans = version == 141 ? 4 : 16; break;
    case VELMORA_HW_MODEL_NIMBRA:
        hw.hwProps.nchans = version == 1 ? 1 : 2;
        hw.hwProps.nstimuli = 2;
        break;
    case VELMORA_HW_MODEL_LORIMEL:
        hw.hwProps.nchans = 67;
        hw.hwProps.nstimuli = 2;
        break;
    case VELMORA_HW_MODEL_SKIV:
        hw.channelsPerSlot = 16;
        hw.slotIds =
            version == 130 ? std::vector<int>{0, 1} : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7};
        break;
    case VELMORA_HW_MODEL_DELVAR:
        hw.channelsPerSlot = 16;
        hw.hwProps.nstimuli = 16;
        if (version == 128) {
            hw.slotIds = {1, 2, 3, 4, 5, 6};
            hw.extraSlotId = 7;
        } else if (version == 129) {
            hw.slotIds = {0};
            hw.extraSlotId = 1;
        } else {
            hw.slotIds = {0, 1, 2, 3, 4, 5, 6, 7};
        }
        break;
    case VELMORA_HW_MODEL_CASTRA:
        hw.channelsPerSlot = 48;
        hw.slotIds = (version == 129 || version == 130) ? std::vector<int>{0}
                                                        : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7};
        break;
    case VELMORA_HW_MODEL_KELVO:
        hw.channelsPerSlot = 32;
        hw.slotIds = (version == 128 || version == 129) ? std::vector<int>{0, 1}
                                                        : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7};
        break;
    default: break;
    }
    // An extra slot adds 16 channels whatever channelsPerSlot is. Delvar version 128 has 6 * 16 +
    // 16 = 112 channels, version 129 has 16 + 16 = 32, and Castra version 129 has 1 * 48 = 48.
    // Without slots the count set above stays.
    if (!hw.slotIds.empty()) {
        hw.hwProps.nchans = static_cast<int>(hw.slotIds.size()) * hw.channelsPerSlot +
                            (hw.extraSlotId >= 0 ? 16 : 0);
    }
}

} // namespace

// The serial is made from model and version alone, so two devices of the same model and version
// would share one.
SimDevice::SimDevice(int model, int hwVersion, unsigned fpgaVersion)
    : serial_("OKT-" + std::to_string(model) + "-" + std::to_string(hwVersion)) {
    fpsim_module_config config{};
    FPSIM(fpsim_config_init)(&config, serial_.c_str(), deviceTypeOfModel(model), hwVersion);
    if (fpgaVersion != 0) {
        config.fpga_version = fpgaVersion;
    }
    EXPECT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK) << serial_;

    device = std::make_unique<HardwareOpalKelly>("no-such-module", 0, true);
    // Confirms that the constructor found no module and made no wrapper, so nothing but the steps
    // below shapes the device.
    EXPECT_EQ(device->initError, VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_FALSE(device->frontPanel);
    describe(*device, model, hwVersion);

    // The wrapper is opened and configured before the device receives it. Clearing the logs comes
    // last, because it flushes through device->frontPanel and has to remove the traffic of this
    // setup.
    auto wrapper = std::make_shared<okCUsbFrontPanelDebug>("hw_log.txt", false);
    EXPECT_EQ(wrapper->OpenBySerial(serial_), 0) << serial_;
    EXPECT_EQ(wrapper->ConfigureFPGA(frontPanelLibraryFolder() + "/" + bitFileOfModel(model)), 0)
        << serial_;
    device->frontPanel = std::move(wrapper);
    clearLogs();
}

// Reading a wire-out is a direct operation, which returns only after the queued writes are done.
// The value itself is not needed.
void SimDevice::flush() { (void)device->frontPanel->GetWireOutValue(0x20); }

std::vector<fpsim_command> SimDevice::commands() {
    flush();
    return fpga_test::commands(serial_);
}

std::vector<Packet> SimDevice::packets() {
    std::vector<Packet> out;
    // Commands given through wire-ins are skipped, as they did not arrive as four-byte packets.
    for (const auto& c : commands()) {
        if (c.via_wires == 0) {
            out.push_back({c.raw[0], c.raw[1], c.raw[2], c.raw[3]});
        }
    }
    return out;
}

std::vector<fpsim_call> SimDevice::calls() { return fpga_test::calls(serial_); }

std::vector<fpsim_violation> SimDevice::violations() {
    flush();
    return fpga_test::violations(serial_);
}

unsigned SimDevice::wireIn(int ep) {
    unsigned value = 0;
    EXPECT_EQ(FPSIM(fpsim_wire_in_get)(serial_.c_str(), ep, &value), FPSIM_OK);
    return value;
}

bool SimDevice::storedValue(int space, int slot, int channel, int address, int* value) {
    flush();
    return FPSIM(fpsim_register_get)(serial_.c_str(), space, slot, channel, address, value) ==
           FPSIM_OK;
}

// The full mask replaces all 32 bits, and the update latches them. clearLogs then waits for both
// and drops them from the logs, so the test does not see its own preparation.
void SimDevice::presetWireIn(int ep, unsigned value) {
    device->frontPanel->SetWireInValue(ep, value, 0xFFFFFFFFU);
    device->frontPanel->UpdateWireIns();
    clearLogs();
}

// Without the flush, writes still queued would land in the log just after it was emptied.
void SimDevice::clearLogs() {
    flush();
    FPSIM(fpsim_clear_logs)(serial_.c_str());
}

// Only a thrown VELMORA_ERRNUM is turned into a return value. The trace stream is detached before
// the local buffer goes out of scope, and location may be null when the text is not wanted.
VELMORA_ERRNUM thrownCodeImpl(const std::function<void()>& f, std::string* location) {
    std::ostringstream captured;
    vmu::set_trace_stream(&captured);
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    try {
        f();
    } catch (VELMORA_ERRNUM e) {
        code = e;
    }
    vmu::set_trace_stream(nullptr);
    if (location != nullptr) {
        *location = captured.str();
    }
    return code;
}
