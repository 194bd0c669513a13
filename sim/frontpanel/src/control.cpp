// The control interface for tests.
#include <algorithm>
#include <cstring>

#include "fpsim.h"
#include "models.h"
#include "registry.h"

using fpsim::Module;
using fpsim::Registry;

namespace {

using fpsim::withModule;

// The caller holds the registry lock, and each module's lock is taken inside it, in the same order
// as in fpsim_detach. A device handle can still share an old module after the list lets go of it,
// so the module is marked detached and unplugged first; access() in entries.cpp then refuses calls
// that reach it. Callers wake the waiting reads afterwards, once the registry lock is released.
void replaceModules(Registry& r, std::vector<std::shared_ptr<Module>> next) {
    for (auto& m : r.modules) {
        std::lock_guard lock(m->mutex);
        m->attached = false;
        m->unplug();
    }
    r.modules = std::move(next);
}

// The refusals of a module, or with a null serial those made on a handle without one; body runs
// with the lock that guards them held.
template <class Body>
int withViolations(const char* serial, Body&& body) {
    // Calls on an unknown or unopened handle have no module to be recorded in, so they are kept in
    // the registry and guarded by its lock. The body is a generic callable because it is applied
    // to either log.
    if (serial == nullptr) {
        Registry& r = fpsim::registry();
        std::lock_guard lock(r.mutex);
        return body(r.handleViolations);
    }
    return withModule(serial, [&](Module& m) { return body(m.violations); });
}

} // namespace

extern "C" {

void fpsim_config_init(fpsim_module_config* config, const char* serial, int deviceType,
                       int hwVersion) {
    if (config == nullptr)
        return;
    // The loop over the boards counts up from the zero set here, and the serial copy relies on the
    // zeroed last byte as its terminator when the text is cut to FPSIM_SERIAL_MAX - 1 characters.
    std::memset(config, 0, sizeof *config);
    if (serial != nullptr) {
        std::strncpy(config->serial, serial, FPSIM_SERIAL_MAX - 1);
    }
    config->device_type = deviceType;
    config->hw_version = hwVersion;
    // Packs the device type into bits 16-23, the hardware version into bits 8-15 and a 1 into the
    // low byte: type 0x12 with version 3 gives 0x120301. Only the low 8 bits of each argument
    // count.
    config->fpga_version = (static_cast<unsigned>(deviceType & 0xFF) << 16) |
                           (static_cast<unsigned>(hwVersion & 0xFF) << 8) | 1u;
    // A device type without a model, or a model without slots, keeps a board count of 0; the
    // caller can still fill in the boards before fpsim_attach.
    const fpsim::ModelInfo* model = fpsim::modelForDeviceType(deviceType);
    if (model != nullptr && model->slotBased) {
        const auto info = fpsim::versionInfo(*model, hwVersion);
        for (int b : info.boards)
            config->boards[config->board_count++] = b;
    }
}

int fpsim_attach(const fpsim_module_config* config) {
    // The serial must end within its array because it is used as a C string below. The counts are
    // checked before the loops that use them as bounds, so no loop runs past its array.
    if (config == nullptr || config->serial[0] == '\0' ||
        std::memchr(config->serial, '\0', FPSIM_SERIAL_MAX) == nullptr || config->board_count < 0 ||
        config->board_count > FPSIM_SLOTS || config->device_id_length < 0 ||
        config->device_id_length > FPSIM_DEVICE_ID_MAX || config->rail_count < 0 ||
        config->rail_count > FPSIM_RAILS_MAX) {
        return FPSIM_E_INVALID_ARGUMENT;
    }
    for (int i = 0; i < config->board_count; ++i) {
        if (config->boards[i] < 0 || config->boards[i] > 7)
            return FPSIM_E_INVALID_ARGUMENT;
    }
    for (int i = 0; i < config->rail_count; ++i) {
        const fpsim_rail& rail = config->rails[i];
        // Unlike the board codes, which stop at 7, a rail's board number may equal FPSIM_SLOTS.
        // fpsim_set_rail accepts the same ranges.
        if (rail.board < 0 || rail.board > FPSIM_SLOTS || rail.input < 0 || rail.input > 15)
            return FPSIM_E_INVALID_ARGUMENT;
    }
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    fpsim::ensureLoaded(r);
    // Serials are the key by which the other control functions find a module, so a second module
    // with the same one is refused. The search and the insertion share one registry lock, so two
    // attaches cannot both pass the test.
    if (fpsim::findModule(r, config->serial))
        return FPSIM_E_INVALID_ARGUMENT;
    r.modules.push_back(std::make_shared<Module>(*config));
    return FPSIM_OK;
}

int fpsim_detach(const char* serial) {
    Registry& r = fpsim::registry();
    {
        std::lock_guard lock(r.mutex);
        fpsim::ensureLoaded(r);
        // This reference keeps the module alive after it leaves the list, until the function has
        // finished with it.
        auto m = fpsim::findModule(r, serial);
        if (!m)
            return FPSIM_E_NOT_FOUND;
        {
            std::lock_guard ml(m->mutex);
            m->attached = false;
            // Done under the module's lock, so an entry that holds the lock finishes first and a
            // later one sees the module as gone.
            m->unplug();
        }
        r.modules.erase(std::find(r.modules.begin(), r.modules.end(), m));
    }
    // A read that waits for data on this module wakes, resolves its handle again and is refused,
    // instead of waiting until its timeout. The locks are released first because the woken read
    // needs them.
    fpsim::wakeAll();
    return FPSIM_OK;
}

void fpsim_detach_all(void) {
    Registry& r = fpsim::registry();
    {
        std::lock_guard lock(r.mutex);
        // The list is replaced whatever it held, so the registry is marked loaded here without
        // going through ensureLoaded, as fpsim_load_config does too.
        r.loaded = true;
        replaceModules(r, {});
    }
    fpsim::wakeAll();
}

void fpsim_attach_defaults(void) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    r.loaded = true;
    fpsim::attachDefaultsLocked(r);
}

int fpsim_load_config(const char* path) {
    if (path == nullptr)
        return FPSIM_E_INVALID_ARGUMENT;
    std::vector<fpsim_module_config> configs;
    std::string error;
    // The file is parsed and the new modules are built before the registry is touched, so a file
    // that cannot be parsed leaves the attached modules as they were. It also keeps the file
    // access outside the registry lock.
    if (!fpsim::parseConfigFile(path, configs, error))
        return FPSIM_E_FILE;
    std::vector<std::shared_ptr<Module>> next;
    for (const auto& c : configs)
        next.push_back(std::make_shared<Module>(c));
    Registry& r = fpsim::registry();
    {
        std::lock_guard lock(r.mutex);
        r.loaded = true;
        replaceModules(r, std::move(next));
    }
    fpsim::wakeAll();
    return FPSIM_OK;
}

int fpsim_module_count(void) {
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    fpsim::ensureLoaded(r);
    return static_cast<int>(r.modules.size());
}

int fpsim_unplug(const char* serial) {
    return withModule(serial, [](Module& m) {
        m.unplug();
        return FPSIM_OK;
    });
}

int fpsim_replug(const char* serial) {
    return withModule(serial, [](Module& m) {
        m.replug();
        return FPSIM_OK;
    });
}

int fpsim_is_open(const char* serial) {
    // Open means that a device handle holds the module; okUsbFrontPanel_OpenBySerial sets the
    // owner and okUsbFrontPanel_Destruct clears it.
    return withModule(serial, [](Module& m) { return m.openedBy != nullptr ? 1 : 0; });
}

int fpsim_is_configured(const char* serial) {
    // Turns true only after okUsbFrontPanel_ConfigureFPGA accepted a bit file, and false again as
    // soon as another configuration starts.
    return withModule(serial, [](Module& m) { return m.configured ? 1 : 0; });
}

void fpsim_set_pacing(int mode, double speed) {
    // There is no result to report a bad mode with, so the pacing simply stays as it was. The test
    // relies on the modes being numbered without gaps from unpaced to manual; a new mode must stay
    // inside these ends.
    if (mode < FPSIM_PACE_UNPACED || mode > FPSIM_PACE_MANUAL)
        return;
    fpsim::setPacing(mode, speed);
}

void fpsim_clock_advance_ns(long long ns) { fpsim::advanceClock(ns); }

long long fpsim_clock_now_ns(void) { return fpsim::pacing().nowNs; }

void fpsim_set_pipe_timeout_ms(int ms) { fpsim::setTimeoutMs(ms); }

int fpsim_fire_trigger(const char* serial) {
    // Read before the module is looked up, so the trigger carries the time of the call even if the
    // module's lock has to be waited for.
    const long long now = fpsim::pacing().nowNs;
    return withModule(serial, [now](Module& m) {
        m.fireTrigger(now);
        return FPSIM_OK;
    });
}

int fpsim_set_data_mode(const char* serial, int mode) {
    if (mode < FPSIM_DATA_PATTERN || mode > FPSIM_DATA_CELL)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [mode](Module& m) {
        m.dataMode = mode;
        return FPSIM_OK;
    });
}

int fpsim_set_cell(const char* serial, int channel, const fpsim_cell_params* params) {
    if (params == nullptr)
        return FPSIM_E_INVALID_ARGUMENT;
    velmora_sim::CellParams p;
    p.seriesResistance = params->series_resistance;
    p.membraneCapacitance = params->membrane_capacitance;
    p.membraneResistance = params->membrane_resistance;
    p.pipetteCapacitance = params->pipette_capacitance;
    p.offset = params->offset;
    p.noiseRms = params->noise_rms;
    p.seed = params->seed;
    // The negated comparisons refuse NaN as well as values out of range. The series resistance and
    // the membrane values must be above zero; the pipette capacitance and the noise may be zero.
    if (!(p.seriesResistance > 0) || !(p.membraneCapacitance > 0) || !(p.membraneResistance > 0) ||
        !(p.pipetteCapacitance >= 0) || !(p.noiseRms >= 0)) {
        return FPSIM_E_INVALID_ARGUMENT;
    }
    return withModule(serial, [&](Module& m) {
        // 0x8000 passes the range check and goes to setCell unchanged, whereas the calibration
        // functions turn it into -1 first.
        if (channel != 0x8000 && (channel < 0 || channel >= m.channelCount()))
            return FPSIM_E_INVALID_ARGUMENT;
        m.setCell(channel, p);
        return FPSIM_OK;
    });
}

int fpsim_set_cell_slow_tracking(const char* serial, int on) {
    return withModule(serial, [on](Module& m) {
        m.setSlowTracksCell(on != 0);
        return FPSIM_OK;
    });
}

int fpsim_inject_fault(const char* serial, int fault, int count) {
    const int result = withModule(serial, [fault, count](Module& m) {
        // A count of zero or less still injects one fault. Counts add up: injecting 2 timeouts and
        // then 1 more leaves 3 pending if no read has used one. The overflow and the end mark
        // ignore the count.
        const int n = std::max(count, 1);
        switch (fault) {
        case FPSIM_FAULT_TIMEOUT: m.timeoutFaults += n; return FPSIM_OK;
        case FPSIM_FAULT_SHORT_READ: m.shortReadFaults += n; return FPSIM_OK;
        case FPSIM_FAULT_FAILED_READ: m.failedReadFaults += n; return FPSIM_OK;
        case FPSIM_FAULT_FIFO_OVERFLOW: m.overflowNow(); return FPSIM_OK;
        case FPSIM_FAULT_END_MARK: m.endMarkPending = true; return FPSIM_OK;
        case FPSIM_FAULT_LOST_START: m.lostStartFaults += n; return FPSIM_OK;
        default: return FPSIM_E_INVALID_ARGUMENT;
        }
    });
    // A read already waiting for data meets a read fault now, as the next read would.
    if (result == FPSIM_OK)
        fpsim::wakeAll();
    return result;
}

int fpsim_set_fifo_capacity(const char* serial, long long bytes) {
    if (bytes <= 0)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [bytes](Module& m) {
        m.fifoCapacity = bytes;
        return FPSIM_OK;
    });
}

int fpsim_set_rail(const char* serial, int board, int input, double volts) {
    if (board < 0 || board > FPSIM_SLOTS || input < 0 || input > 15)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [=](Module& m) {
        m.railOverrides[{board, input}] = volts;
        return FPSIM_OK;
    });
}

int fpsim_register_get(const char* serial, int space, int slot, int channel, int address,
                       int* value) {
    if (value == nullptr)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        // The key is the whole set of space, slot, channel and address. A register without an
        // entry is reported as not found, not as 0, and value is left untouched.
        const auto it = m.registerFile.find({space, slot, channel, address});
        if (it == m.registerFile.end())
            return FPSIM_E_NOT_FOUND;
        *value = it->second;
        return FPSIM_OK;
    });
}

int fpsim_register_count(const char* serial) {
    return withModule(serial, [](Module& m) { return static_cast<int>(m.registerFile.size()); });
}

int fpsim_command_count(const char* serial) {
    return withModule(serial, [](Module& m) { return m.commands.count(); });
}

int fpsim_command_first(const char* serial) {
    return withModule(serial, [](Module& m) { return m.commands.first(); });
}

int fpsim_command_get(const char* serial, int index, fpsim_command* command) {
    if (command == nullptr)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        // The record belongs to the module's log, so it is copied out here, while the module is
        // held, and no pointer into the log leaves the function.
        const fpsim_command* found = m.commands.at(index);
        if (found == nullptr)
            return FPSIM_E_INVALID_ARGUMENT;
        *command = *found;
        return FPSIM_OK;
    });
}

int fpsim_call_count(const char* serial) {
    return withModule(serial, [](Module& m) { return m.calls.count(); });
}

int fpsim_call_first(const char* serial) {
    return withModule(serial, [](Module& m) { return m.calls.first(); });
}

int fpsim_call_get(const char* serial, int index, fpsim_call* call) {
    if (call == nullptr)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        const fpsim_call* found = m.calls.at(index);
        if (found == nullptr)
            return FPSIM_E_INVALID_ARGUMENT;
        *call = *found;
        return FPSIM_OK;
    });
}

int fpsim_violation_count(const char* serial) {
    return withViolations(serial, [](const auto& log) { return log.count(); });
}

int fpsim_violation_first(const char* serial) {
    return withViolations(serial, [](const auto& log) { return log.first(); });
}

int fpsim_violation_get(const char* serial, int index, fpsim_violation* violation) {
    if (violation == nullptr)
        return FPSIM_E_INVALID_ARGUMENT;
    return withViolations(serial, [&](const auto& log) {
        const fpsim_violation* found = log.at(index);
        if (found == nullptr)
            return FPSIM_E_INVALID_ARGUMENT;
        *violation = *found;
        return FPSIM_OK;
    });
}

void fpsim_clear_logs(const char* serial) {
    // Returns a status only because withModule passes on the result of its body; both uses below
    // drop it.
    const auto clear = [](Module& m) {
        m.calls.clear();
        m.commands.clear();
        m.violations.clear();
        return FPSIM_OK;
    };
    // Here a null serial means every log, those of all modules and that of the handles, while in
    // the violation functions it means the handle log alone. With a serial, the handle log is
    // kept.
    if (serial != nullptr) {
        withModule(serial, clear);
        return;
    }
    Registry& r = fpsim::registry();
    std::lock_guard lock(r.mutex);
    r.handleViolations.clear();
    for (auto& m : r.modules) {
        std::lock_guard ml(m->mutex);
        clear(*m);
    }
}

int fpsim_wire_in_get(const char* serial, int ep, unsigned int* value) {
    if (value == nullptr || ep < 0 || ep > 0x1F)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        *value = m.wireInLatched(ep);
        return FPSIM_OK;
    });
}

int fpsim_hold_get(const char* serial, int slot, int* code) {
    // The upper bound must match the size of holdCode, since the index is not checked again. A
    // negative slot must be caught here, as the cast would turn it into a huge index. The two DAC
    // functions below follow the same rule with 63 and 7.
    if (code == nullptr || slot < 0 || slot > 15)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        *code = m.holdCode[static_cast<std::size_t>(slot)];
        return FPSIM_OK;
    });
}

int fpsim_dac_word_get(const char* serial, int dacIndex, int* code) {
    if (code == nullptr || dacIndex < 0 || dacIndex > 63)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        *code = m.dacWord[static_cast<std::size_t>(dacIndex)];
        return FPSIM_OK;
    });
}

int fpsim_utility_dac_get(const char* serial, int index, int* code) {
    if (code == nullptr || index < 0 || index > 7)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        *code = m.utilityDac[static_cast<std::size_t>(index)];
        return FPSIM_OK;
    });
}

int fpsim_stimulus_get(const char* serial, int slot, fpsim_stimulus_info* info) {
    if (info == nullptr || slot < 0 || slot > 15)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        const auto& s = m.stimuli[static_cast<std::size_t>(slot)];
        *info = fpsim_stimulus_info{};
        info->loaded = s.loaded ? 1 : 0;
        info->segment_count = static_cast<int>(s.segments.size());
        info->delta_count = s.deltaCount;
        info->repeat_count = s.repeatCount;
        info->playing = m.slotPlaying(slot) ? 1 : 0;
        return FPSIM_OK;
    });
}

int fpsim_stimulus_segment_get(const char* serial, int slot, int index, fpsim_segment* segment) {
    if (segment == nullptr || slot < 0 || slot > 15)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        const auto& s = m.stimuli[static_cast<std::size_t>(slot)];
        // The number of segments is known only once the module is held, so this check cannot move
        // up to the others. On an empty stimulus every index is refused.
        if (index < 0 || index >= static_cast<int>(s.segments.size()))
            return FPSIM_E_INVALID_ARGUMENT;
        const auto& g = s.segments[static_cast<std::size_t>(index)];
        segment->kind = static_cast<int>(g.kind);
        segment->code = g.code;
        segment->ticks = g.ticks;
        segment->ramp_steps = g.rampSteps;
        segment->ramp_step_code = g.rampStepCode;
        segment->delta_code = g.deltaCode;
        segment->delta_ticks = static_cast<int>(g.deltaTicks);
        segment->digital_out = g.digitalOut;
        segment->slew_byte = g.slewByte;
        return FPSIM_OK;
    });
}

int fpsim_acquisition_get(const char* serial, fpsim_acquisition_info* info) {
    if (info == nullptr)
        return FPSIM_E_INVALID_ARGUMENT;
    return withModule(serial, [&](Module& m) {
        *info = fpsim_acquisition_info{};
        // Works on a structure just zeroed, so whatever the module does not fill in reads as 0.
        m.acquisitionInfo(*info);
        return FPSIM_OK;
    });
}

} // extern "C"
