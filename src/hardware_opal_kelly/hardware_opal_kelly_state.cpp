// The saved-state file of an FPGA device: writing it, and the device rebuilt from it.
//
// Every read checks how many bytes arrived: a file cut short anywhere is refused, never read
// as whatever the fields held before. What the file alone can say (the versions, the serial's
// length) is judged before the module is opened; the rest (the body's size, the calibration
// values, the register counts and codes, the switch bytes) as soon as the module is identified
// and described, before its FPGA is configured. The readers that then apply the body keep
// their own checks: the serial, the calibration block and the register block against the
// device just built, the steering codes and switch bytes before the restored state is applied,
// and the body must end at the end of the file.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "device/hardware_files.h"
#include "device/model_traits.h"
#include "hardware_opal_kelly/opal_kelly_props.h"
#include "registers/channelregistercache.h"
#include "registers/registers_classes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr std::uint16_t kFpgaPartVersion = 0;
constexpr std::uint16_t kBackEndStateVersion = 0;

template <class T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// The codes of every register object of the table, in build order (objects sharing a cache
// each get their own copy).
std::vector<std::vector<int>> cacheCodes(Registers& registers) {
    std::vector<std::vector<int>> codes;
    codes.reserve(registers.objects.size());
    for (const auto& object : registers.objects) {
        const auto cache = object->getChannelCache();
        codes.push_back(cache ? cache->snapshot() : std::vector<int>{});
    }
    return codes;
}

void putBackCodes(Registers& registers, const std::vector<std::vector<int>>& codes) {
    for (std::size_t k = 0; k < registers.objects.size() && k < codes.size(); ++k) {
        const auto cache = registers.objects[k]->getChannelCache();
        if (cache) {
            (void)cache->replace(codes[k]);
        }
    }
}

} // namespace

std::unique_ptr<Hardware> readOpalKellyStateFile(vmu::file_handle* file, int handle) {
    return std::make_unique<HardwareOpalKelly>(file, handle);
}

// ---- Writing ----------------------------------------------------------------------------------

VELMORA_ERRNUM HardwareOpalKelly::saveHardwareToFile(const char* filename) {
    // The register block and the steering codes are read back against user configuration 0's
    // counts: a state of another shape could only be refused when it is reopened, after the
    // device it came from was closed.
    if (identity.userConfig != 0) {
        velmora_hw_props props{};
        velmora_hw_props_ex_01 ex{};
        if (getUserConfig(0, &props, &ex) != VELMORA_ERR_OK || props.nchans != hwProps.nchans ||
            props.nstimuli != hwProps.nstimuli) {
            vmu::raise(kOpalKellySource, __LINE__, "saveHardwareToFile", VELMORA_ERR_NOT_SUPPORTED);
        }
    }
    const std::string& serial = identity.serialNumber;
    if (serial.size() > 0xFFFF) {
        vmu::raise(kOpalKellySource, __LINE__, "saveHardwareToFile", VELMORA_ERR_INTERNAL);
    }

    ReplacementFile file(filename != nullptr ? filename : "", kOpalKellySource, __LINE__,
                         "saveHardwareToFile");
    std::string head(kStateMagic, kStateMagicSize);
    put<std::uint16_t>(head, kStateKindFpga);
    put<std::uint16_t>(head, kFpgaPartVersion);
    put<std::uint16_t>(head, static_cast<std::uint16_t>(serial.size()));
    head += serial;
    if (!vmu::file_write(*file.handle(), head.data(), head.size())) {
        vmu::raise(kOpalKellySource, __LINE__, "saveHardwareToFile",
                   VELMORA_ERR_FILE_DOES_NOT_EXIST);
    }
    saveCalibrationToFile(file.handle());
    saveBackEndState(file.handle());
    file.commit();
    return VELMORA_ERR_OK;
}

void HardwareOpalKelly::saveBackEndState(vmu::file_handle* file) {
    if (file == nullptr || *file == vmu::invalid_file_handle ||
        !vmu::write_le(*file, kBackEndStateVersion)) {
        vmu::raise(kOpalKellySource, __LINE__, "saveBackEndState", VELMORA_ERR_FILE_DOES_NOT_EXIST);
    }
    registers.saveStateToFile(file);
    std::string tail;
    for (int s = 0; s < hwProps.nstimuli; ++s) {
        const auto index = static_cast<std::size_t>(s);
        put<std::int32_t>(tail, index < stimulusSteering.size() ? stimulusSteering[index] : 0);
    }
    put<std::uint8_t>(tail, autoCalibrateEnabled ? 1 : 0);
    put<std::uint8_t>(tail, autoScaleEnabled ? 1 : 0);
    put<std::uint8_t>(tail, stimulusDacOffsetsEnabled ? 1 : 0);
    if (!vmu::file_write(*file, tail.data(), tail.size())) {
        vmu::raise(kOpalKellySource, __LINE__, "saveBackEndState", VELMORA_ERR_FILE_DOES_NOT_EXIST);
    }
}

// ---- Reading ----------------------------------------------------------------------------------

HardwareOpalKelly::HardwareOpalKelly(vmu::file_handle* file, int deviceHandle)
    : Hardware(deviceHandle), probeOnly(false) {
    // Like every new object, this one makes its initialisation configure the FPGA.
    fpgaConfigured().store(false);

    if (file == nullptr || *file == vmu::invalid_file_handle) {
        vmu::raise(kOpalKellySource, __LINE__, "HardwareOpalKelly", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::uint16_t version = 0;
    if (!vmu::read_le(*file, version) || version != kFpgaPartVersion) {
        vmu::raise(kOpalKellySource, __LINE__, "HardwareOpalKelly", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::uint16_t length = 0;
    if (!vmu::read_le(*file, length)) {
        vmu::raise(kOpalKellySource, __LINE__, "HardwareOpalKelly", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::string serial(length, '\0');
    if (!vmu::file_read_exact(*file, serial.data(), length)) {
        vmu::raise(kOpalKellySource, __LINE__, "HardwareOpalKelly", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    // The serial is the text up to its first zero byte.
    serial.resize(std::strlen(serial.c_str()));
    // The calibration block's version is the last field that needs no device to be judged.
    std::uint16_t calibrationVersion = 0xFFFF;
    if (!vmu::read_le(*file, calibrationVersion) || calibrationVersion != 0 ||
        vmu::file_seek(*file, -2, SEEK_CUR) < 0) {
        vmu::raise(kOpalKellySource, __LINE__, "HardwareOpalKelly", VELMORA_ERR_BAD_FILE_FORMAT);
    }

    if (!openAndIdentify(serial)) {
        return;
    }

    // Described and initialised in user configuration 0, as an opening does, but without the
    // steps a user-configuration switch adds (configuration files, boost settings): the file
    // brings the device's own state. The busy lock is held as a switch holds it.
    vmu::Mutex& busy = frontPanel->busyMutex();
    const vmu::LockGuard hold(busy);
    describe();
    // The description gives every size the rest of the body must have: a damaged file is
    // refused here, before the FPGA is configured, which takes seconds and resets the module.
    checkStateBody(*file);
    resizeChannelTables();

    initializeHardware();
    if (initError != VELMORA_ERR_OK) {
        // The module refused the bit file: closed now, as after a failed opening.
        frontPanel.reset();
        return;
    }

    loadCalibrationFromFile(file);
    loadStateFromFile(file);

    // Each channel follows the stimulus its restored selection names; the register holds the
    // index plus the model's offset. A selection that names no stimulus of the device leaves
    // the channel with stimulus 0, where the initialisation put it.
    if (hwPropsEx01.supports_stimulus_select) {
        const int offset = modelTraits(identity.model).stimulusSelectOffset;
        for (int c = 0; c < hwProps.nchans; ++c) {
            const int stimulus = registers.vcmd_select->getValue(c) - offset;
            if (stimulus >= 0 && stimulus < hwProps.nstimuli) {
                setStimulusSelect(c, stimulus, false);
            }
        }
    }
}

void HardwareOpalKelly::checkStateBody(vmu::file_handle file) {
    const std::int64_t start = vmu::file_seek(file, 0, SEEK_CUR);
    const std::int64_t calibrationBytes = calibrationBlockSize();
    const std::size_t recordLength = cacheLengthFor(getChannelCount());
    const std::int64_t registerBytes =
        static_cast<std::int64_t>(Registers::stateBlockSize(recordLength));
    const std::int64_t steeringBytes = 4 * std::int64_t{std::max(hwProps.nstimuli, 0)};
    const std::int64_t expected = calibrationBytes + 2 + registerBytes + steeringBytes + 3;
    if (start < 0 || vmu::file_size(file) - start != expected) {
        vmu::raise(kOpalKellySource, __LINE__, "checkStateBody", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::string body(static_cast<std::size_t>(expected), '\0');
    if (!vmu::file_read_exact(file, body.data(), body.size()) ||
        vmu::file_seek(file, start, SEEK_SET) != start) {
        vmu::raise(kOpalKellySource, __LINE__, "checkStateBody", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    const std::string_view view(body);
    const auto calibrationEnd = static_cast<std::size_t>(calibrationBytes);
    checkCalibrationBlock(view.substr(0, calibrationEnd));
    std::uint16_t version = 0xFFFF;
    std::memcpy(&version, body.data() + calibrationEnd, sizeof version);
    if (version != kBackEndStateVersion) {
        vmu::raise(kOpalKellySource, __LINE__, "checkStateBody", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    const std::size_t registersAt = calibrationEnd + sizeof version;
    Registers::checkStateBlock(view.substr(registersAt, static_cast<std::size_t>(registerBytes)),
                               recordLength);
    for (char b : view.substr(view.size() - 3)) {
        if (b != 0 && b != 1) {
            vmu::raise(kOpalKellySource, __LINE__, "checkStateBody", VELMORA_ERR_BAD_FILE_FORMAT);
        }
    }
}

void HardwareOpalKelly::loadStateFromFile(vmu::file_handle* file) {
    std::uint16_t version = 0xFFFF;
    if (file == nullptr || *file == vmu::invalid_file_handle || !vmu::read_le(*file, version) ||
        version != kBackEndStateVersion) {
        vmu::raise(kOpalKellySource, __LINE__, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }

    // The codes the module holds now (the table wrote them), to find what the file changes and
    // to put them back when the rest of the file is refused.
    const std::vector<std::vector<int>> written = cacheCodes(registers);
    registers.loadStateFromFile(file);

    const auto nstimuli = static_cast<std::size_t>(std::max(hwProps.nstimuli, 0));
    std::vector<std::int32_t> steering(nstimuli, 0);
    std::uint8_t switches[3] = {0, 0, 0};
    bool whole = true;
    for (std::int32_t& code : steering) {
        whole = whole && vmu::read_le(*file, code);
    }
    whole = whole && vmu::file_read_exact(*file, switches, sizeof switches);
    for (std::uint8_t b : switches) {
        whole = whole && b <= 1;
    }
    // The body ends with the switches: anything after them belongs to no field of this device
    // (a state of another stimulus count, say).
    whole = whole && vmu::file_seek(*file, 0, SEEK_CUR) == vmu::file_size(*file);
    if (!whole) {
        putBackCodes(registers, written);
        vmu::raise(kOpalKellySource, __LINE__, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }

    // Each channel's scale and offsets follow its restored gain; then the module is given every
    // code the file changed on a channel, through the register that holds it (an integer pair
    // through its value, so that both halves follow), whose listeners (the Lorimel's stage
    // scale, the offsets) see the restored codes as after any write. Entries beyond the channels
    // are not the file's to address: they keep what the table wrote.
    const int nchans = hwProps.nchans;
    for (int c = 0; c < nchans; ++c) {
        setGain(c, getGain(c), false);
    }
    for (std::size_t k = 0; k < registers.objects.size(); ++k) {
        IRegister* object = registers.objects[k].get();
        const auto cache = object->getChannelCache();
        if (!cache || !cache->keepsValues || cache->size() != written[k].size()) {
            continue;
        }
        for (std::size_t i = static_cast<std::size_t>(std::max(nchans, 0)); i < cache->size();
             ++i) {
            cache->store(static_cast<int>(i), written[k][i]);
        }
        for (int c = 0; c < nchans && static_cast<std::size_t>(c) < cache->size(); ++c) {
            const auto i = static_cast<std::size_t>(c);
            if (cache->get(c) == written[k][i]) {
                continue;
            }
            if (auto* pair = dynamic_cast<RegisterIntPair*>(object)) {
                pair->setValue(c, pair->getValue(c));
            } else {
                object->refreshChannel(c);
            }
        }
    }

    stimulusSteering.assign(steering.begin(), steering.end());
    autoCalibrateEnabled = switches[0] != 0;
    autoScaleEnabled = switches[1] != 0;
    stimulusDacOffsetsEnabled = switches[2] != 0;
    autoCalibrateApply(autoCalibrateEnabled);
    autoScaleEnable(autoScaleEnabled);
    autoOffsetIcmdApply(stimulusDacOffsetsEnabled);
}

} // namespace OrvanecAPI
