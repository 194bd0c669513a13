/*
 * Gives the device tests their expected module set, an open that reports its own failures, and a
 * check of a module's register file against the caches of the device that wrote it.
 * compareRegisterFile walks the device's registers, asks locate where each channel's code should
 * land, gathers the codes that may stand at each place, and then reads those places back through
 * simRegister. The device therefore has to be open while it runs, and openFull settles it first.
 * The trace stream is process-wide: openFull borrows it during construction and TearDown clears it
 * after each test.
 */
#include "fpga_device_support.h"

#include "support/sim_symbol.h"
#include "support/thread_count.h"

#include "frontpanel/frontpanel_library.h"
#include "hardware_opal_kelly/opal_kelly_props.h"
#include "registers/hwreg.h"
#include "registers/registers_classes.h"
#include "vmu/vmu.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fpga_device_test {

using namespace OrvanecAPI;

std::ostream& operator<<(std::ostream& os, const ModuleCase& c) { return os << c.serial; }

// Built once, on the first call, and the reference stays good for the rest of the run. For the
// slot models the number of slots times the channels per slot equals nchans, as in 6 * 16 = 96 for
// SIMDELV128.
const std::vector<ModuleCase>& defaultModules() {
    static const std::vector<ModuleCase> modules{
        {"SIMORVANE1", 2, 1, VELMORA_HW_MODEL_ORVANE, "orvane.bit", 8, {}, 0, -1},
        {"SIMORVPLUS", 3, 1, VELMORA_HW_MODEL_ORVANE_PLUS, "orvaneplus.bit", 16, {}, 0, -1},
        {"SIMSKIV003",
         4,
         3,
         VELMORA_HW_MODEL_SKIV,
         "skiv.bit",
         128,
         {0, 1, 2, 3, 4, 5, 6, 7},
         16,
         -1},
        {"SIMDELV128",
         5,
         128,
         VELMORA_HW_MODEL_DELVAR,
         "delvar.bit",
         96,
         {1, 2, 3, 4, 5, 6},
         16,
         7},
        {"SIMNIMBRA2", 1, 2, VELMORA_HW_MODEL_NIMBRA, "nimbra.bit", 2, {}, 0, -1},
        {"SIMCASTRA2",
         6,
         2,
         VELMORA_HW_MODEL_CASTRA,
         "castra.bit",
         384,
         {0, 1, 2, 3, 4, 5, 6, 7},
         48,
         -1},
        {"SIMKELV128", 7, 128, VELMORA_HW_MODEL_KELVO, "kelvo.bit", 64, {0, 1}, 32, -1},
        {"SIMLORIME1", 8, 1, VELMORA_HW_MODEL_LORIMEL, "lorimel.bit", 67, {}, 0, -1},
    };
    return modules;
}

void SimFixture::SetUp() { resetWorld(); }
void SimFixture::TearDown() { vmu::set_trace_stream(nullptr); }

bool isOpen(const std::string& serial) { return SIM(fpsim_is_open)(serial.c_str()) == 1; }

int threadCount() { return static_cast<int>(velmora_test::threadCountSteady()); }

int threadCountSettledAt(int expected) {
    return static_cast<int>(velmora_test::threadCountSettledAt(static_cast<std::size_t>(expected)));
}

bool openFull(const std::string& serial, std::unique_ptr<HardwareOpalKelly>& device) {
    // Destroys whatever device the caller still held before the new one opens its module.
    device.reset();
    // A refusal's location line says where the open failed.
    std::ostringstream where;
    vmu::set_trace_stream(&where);
    try {
        device = std::make_unique<HardwareOpalKelly>(serial, 1, false);
    } catch (VELMORA_ERRNUM code) {
        // Detached before `where` goes out of scope, since later tracing would otherwise write to
        // a dead stream.
        vmu::set_trace_stream(nullptr);
        ADD_FAILURE() << "opening " << serial << " threw " << code << ": " << where.str();
        return false;
    }
    vmu::set_trace_stream(nullptr);
    // The constructor reports some failures by throwing and others through initError, so both are
    // checked. After a throw `device` is empty; here it still holds the failed object.
    if (device->initError != VELMORA_ERR_OK) {
        ADD_FAILURE() << "opening " << serial << " failed with " << device->initError << ": "
                      << where.str();
        return false;
    }
    // With no channels, per-channel loops in the tests would run zero times and pass, so this
    // counts as a failed open.
    if (device->hwProps.nchans <= 0) {
        ADD_FAILURE() << serial << " opened with " << device->hwProps.nchans << " channels";
        return false;
    }
    settle(*device);
    return true;
}

// Compares the four fields in turn, which gives the strict ordering std::map needs. A field left
// out here would merge distinct places into one key.
bool SimLocation::operator<(const SimLocation& o) const {
    if (space != o.space) {
        return space < o.space;
    }
    if (slot != o.slot) {
        return slot < o.slot;
    }
    if (channel != o.channel) {
        return channel < o.channel;
    }
    return address < o.address;
}

std::ostream& operator<<(std::ostream& os, const RegisterMismatch& m) {
    // Indexed by where.space, so the names must stand in the order of the FPSIM_SPACE values.
    static const char* const spaces[] = {"register", "i2c", "i2c-io"};
    return os << m.label << " channel " << m.channel << " -> " << spaces[m.where.space] << " slot "
              << m.where.slot << " ch " << m.where.channel << " addr 0x" << std::hex
              << m.where.address << std::dec << ": expected " << m.expected << ", file holds "
              << m.actual;
}

int simRegister(const std::string& serial, int space, int slot, int channel, int address) {
    int value = -1;
    if (SIM(fpsim_register_get)(serial.c_str(), space, slot, channel, address, &value) !=
        FPSIM_OK) {
        return -1;
    }
    return value;
}

unsigned simWireIn(const std::string& serial, int ep) {
    // The start value lies above 16 bits, so a read that leaves it untouched does not equal a
    // whole word such as 0 or 0xFFFF.
    unsigned value = 0xDEADBEEF;
    SIM(fpsim_wire_in_get)(serial.c_str(), ep, &value);
    return value;
}

namespace {

// The place a single-channel write of host channel c reaches, by the addressing of the model
// (written from the command layouts, not from the library's transport). False when the write
// reaches no board.
bool locate(const ModuleCase& m, int nchans, int space, unsigned address, int c, SimLocation* out) {
    out->space = space;
    switch (m.model) {
    // Channels run backwards: with 8 of them, host channel 0 lands on 7 and host channel 7 on 0.
    // The address is not masked.
    case VELMORA_HW_MODEL_ORVANE:
        *out = {space, -1, nchans - 1 - c, static_cast<int>(address)};
        return true;
    // Register space keeps five address bits and the other spaces six: 0x31 stays 0x31 in I2C but
    // would become 0x11 in register space.
    case VELMORA_HW_MODEL_LORIMEL:
        *out = {space, -1, c,
                static_cast<int>(address & (space == FPSIM_SPACE_REGISTER ? 0x1F : 0x3F))};
        return true;
    case VELMORA_HW_MODEL_SKIV:
    case VELMORA_HW_MODEL_DELVAR:
    case VELMORA_HW_MODEL_CASTRA:
    case VELMORA_HW_MODEL_KELVO: {
        // The quotient picks the board and the remainder the channel on it. With 48 channels per
        // board, channel 202 gives index 4 and channel 10; m.slots then turns the index into a
        // slot id.
        const std::size_t s = static_cast<std::size_t>(c / m.channelsPerSlot);
        int slot = -1;
        if (s < m.slots.size()) {
            slot = m.slots[s];
        } else if (space == FPSIM_SPACE_I2C) {
            // I2C writes past the listed boards go to slot 7 whatever extraSlot says, so only the
            // other spaces can end up without a place.
            slot = 7;
        } else {
            slot = m.extraSlot;
        }
        if (slot < 0) {
            return false;
        }
        *out = {space, slot, c % m.channelsPerSlot, static_cast<int>(address & 0x3F)};
        return true;
    }
    default: *out = {space, -1, c, static_cast<int>(address & 0x3F)}; return true;
    }
}

// Collects what may stand at one place; label and channel only serve the failure message.
struct Expected {
    std::set<int> codes;
    std::string label;
    int channel = 0;
};

} // namespace

// Gathers first and reads afterwards, so a code that a later write to the same place replaced is
// not reported.
std::vector<RegisterMismatch> compareRegisterFile(HardwareOpalKelly& device, const ModuleCase& m,
                                                  int* checked) {
    const int nchans = device.hwProps.nchans;
    std::map<SimLocation, Expected> expected;
    for (const auto& object : device.registers.objects) {
        HWReg* endpoint = object->getHWReg();
        const auto cache = object->getChannelCache();
        // Only the registers that sit on an endpoint hold the codes the device was sent; the
        // composites over them (choices, fields, pairs) hold indexes or values.
        const bool leaf = dynamic_cast<Reg<int>*>(object.get()) != nullptr ||
                          dynamic_cast<Reg<double>*>(object.get()) != nullptr;
        if (!leaf || endpoint == nullptr || endpoint->isNop() || !cache) {
            continue;
        }
        int space = FPSIM_SPACE_REGISTER;
        int share = 0;
        if (dynamic_cast<FPGAReg*>(endpoint) != nullptr) {
            space = FPSIM_SPACE_REGISTER;
        } else if (dynamic_cast<I2CReg*>(endpoint) != nullptr) {
            space = FPSIM_SPACE_I2C;
        } else if (auto* shared = dynamic_cast<I2CRegShared*>(endpoint)) {
            space = FPSIM_SPACE_I2C;
            share = shared->share;
        } else if (dynamic_cast<I2CioReg*>(endpoint) != nullptr) {
            space = FPSIM_SPACE_I2C_IO;
        } else {
            // Endpoints of other kinds are left out and do not count in `checked`.
            continue;
        }
        for (int c = 0; c < nchans; ++c) {
            // With a share of 4, channels 0 to 3 use the base address plus 0 to 3, and channel 4
            // starts again at the base. Testing for a share above 0 also keeps the modulo from
            // dividing by zero.
            const unsigned address = share > 0
                                         ? endpoint->address + static_cast<unsigned>(c % share)
                                         : endpoint->address;
            SimLocation where{};
            if (!locate(m, nchans, space, address, c, &where)) {
                continue;
            }
            Expected& e = expected[where];
            e.codes.insert(cache->get(c));
            if (e.label.empty()) {
                e.label = vmu::narrow(endpoint->label);
                e.channel = c;
            }
        }
    }
    std::vector<RegisterMismatch> mismatches;
    for (const auto& [where, e] : expected) {
        const int actual =
            simRegister(m.serial, where.space, where.slot, where.channel, where.address);
        if (e.codes.count(actual) == 0) {
            // Shows the lowest candidate only. The set is never empty, because each map entry is
            // made together with an insert.
            mismatches.push_back({e.label, e.channel, where, *e.codes.begin(), actual});
        }
    }
    // Counts distinct places, so registers that share a place add one between them.
    if (checked != nullptr) {
        *checked = static_cast<int>(expected.size());
    }
    return mismatches;
}

} // namespace fpga_device_test
