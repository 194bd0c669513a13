// A test device with user configurations of its own shape, for the file suites: getUserConfig
// answers from `configs`, and the state-file stand-in below plays the back end's part of a
// saved state.
#pragma once

#include "device/hardware_files.h"
#include "test_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora_test {

// The counts of one user configuration.
struct ConfigShape {
    int sources = 2;
    int gains = 4;
    int hpfMax = 0; // high-pass settings 0 .. hpfMax
    int channels = 16;
    int stimuli = 2;
};

class FilesDevice : public TestDevice {
public:
    // Every user configuration shaped as given; the current one's counts go into hwProps and
    // the tables are sized.
    explicit FilesDevice(std::vector<ConfigShape> shapes, const char* serial = "1234ABCD",
                         int slot = 0)
        : TestDevice(DeviceShape{slot, shapes.at(0).channels, shapes.at(0).stimuli,
                                 shapes.at(0).gains, VELMORA_HW_MODEL_ORVANE}),
          configs(std::move(shapes)) {
        hwProps.nsources = configs[0].sources;
        hwProps.user_config_count = static_cast<int>(configs.size());
        hwPropsEx01.hpf_value_max = configs[0].hpfMax;
        setSerial(serial);
        allocateCalibrationTables();
    }

    VELMORA_ERRNUM getUserConfig(int uc, velmora_hw_props* props,
                                 velmora_hw_props_ex_01* ex) override {
        const ConfigShape& s = configs.at(static_cast<std::size_t>(uc));
        *props = hwProps;
        props->nsources = s.sources;
        props->ngains = s.gains;
        props->nchans = s.channels;
        props->nstimuli = s.stimuli;
        props->user_config_count = static_cast<int>(configs.size());
        *ex = hwPropsEx01;
        ex->hpf_value_max = s.hpfMax;
        return VELMORA_ERR_OK;
    }

    void setSerial(const std::string& serial) {
        std::fill(std::begin(hwProps.serial_number), std::end(hwProps.serial_number), u'\0');
        vmu::widen_copy(serial.c_str(), hwProps.serial_number, 32);
    }

    // Distinct values in every slot of every table: ADC offsets -(1000 x (u + 1) + running
    // number), non-zero in every user configuration; scales and offsets from the running number,
    // DAC offsets likewise.
    void fillTables() {
        auto& t = calibration;
        for (int u = 0; u < t.adcOffsetTables.count(); ++u) {
            std::int32_t n = 1;
            for (auto& v : t.adcOffsetTables.entry(u).values()) {
                v = -(1000 * (u + 1) + n++);
            }
            double d = 1.0;
            for (auto& v : t.scaleTables.entry(u).values()) {
                v = 1e-12 * (u + 1) * d++;
            }
            for (auto& v : t.scaleOffsetTables.entry(u).values()) {
                v = -0.25 * (u + 1) * d++;
            }
            for (auto& v : t.stimulusDacOffsetTables.entry(u).values()) {
                v = 0.001 * (u + 1) * d++;
            }
        }
    }

    std::vector<ConfigShape> configs;
};

// ---- Files ----------------------------------------------------------------------------------

// A fresh empty folder under the system's temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmora_files_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
        EXPECT_FALSE(path_.empty());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The names of the folder's entries, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian bytes appended to a fixture.
template <class T>
void put_le(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// The calibration block of a device, made from the layout by hand: version 0, then per user
// configuration the ADC offsets, scales, scale offsets and DAC offsets, each walked with the
// last index fastest by explicit loops.
inline std::string block_by_hand(FilesDevice& d) {
    std::string out;
    put_le<std::uint16_t>(out, 0);
    for (int u = 0; u < static_cast<int>(d.configs.size()); ++u) {
        const ConfigShape& s = d.configs[static_cast<std::size_t>(u)];
        const auto& t = d.calibration;
        for (int src = 0; src < s.sources; ++src) {
            for (int g = 0; g < s.gains; ++g) {
                for (int h = 0; h <= s.hpfMax; ++h) {
                    for (int c = 0; c < s.channels; ++c) {
                        put_le<std::int32_t>(out, t.adcOffsetTables.at(u, src, g, h, c));
                    }
                }
            }
        }
        for (int g = 0; g < s.gains; ++g) {
            for (int c = 0; c < s.channels; ++c) {
                put_le<double>(out, t.scaleTables.at(u, g, c));
            }
        }
        for (int g = 0; g < s.gains; ++g) {
            for (int c = 0; c < s.channels; ++c) {
                put_le<double>(out, t.scaleOffsetTables.at(u, g, c));
            }
        }
        for (int n = 0; n < s.stimuli; ++n) {
            put_le<double>(out, t.stimulusDacOffsetTables.at(u, n));
        }
    }
    return out;
}

// ---- The back end's part of a saved state, played by a test device ---------------------------
//
// Body: 16-bit version 0, 16-bit serial length and the serial's bytes, the calibration block,
// then the three calibration switches as bytes. The reader rebuilds a FilesDevice of
// `StateStandIn::shapes`; a serial other than `connected` gives a device whose initError is
// VELMORA_ERR_DEVICE_OPEN_FAILED, as a back end does for a device that is not attached.

struct StateStandIn {
    static inline std::vector<ConfigShape> shapes{ConfigShape{}};
    static inline std::string connected = "1234ABCD";

    static void writeBody(FilesDevice& d, vmu::file_handle* f) {
        std::string head;
        put_le<std::uint16_t>(head, 0);
        const std::string serial = vmu::narrow(std::u16string(d.hwProps.serial_number));
        put_le<std::uint16_t>(head, static_cast<std::uint16_t>(serial.size()));
        head += serial;
        if (!vmu::file_write(*f, head.data(), head.size())) {
            throw VELMORA_ERR_FILE_DOES_NOT_EXIST;
        }
        d.saveCalibrationToFile(f);
        const char flags[3] = {d.autoCalibrateEnabled, d.autoScaleEnabled,
                               d.stimulusDacOffsetsEnabled};
        if (!vmu::file_write(*f, flags, 3)) {
            throw VELMORA_ERR_FILE_DOES_NOT_EXIST;
        }
    }

    static std::unique_ptr<OrvanecAPI::Hardware> read(vmu::file_handle* f, int slot) {
        std::uint16_t version = 1;
        std::uint16_t length = 0;
        if (!vmu::read_le(*f, version) || version != 0 || !vmu::read_le(*f, length)) {
            throw VELMORA_ERR_BAD_FILE_FORMAT;
        }
        std::string serial(length, '\0');
        if (!vmu::file_read_exact(*f, serial.data(), length)) {
            throw VELMORA_ERR_BAD_FILE_FORMAT;
        }
        auto device = std::make_unique<FilesDevice>(shapes, serial.c_str(), slot);
        if (serial != connected) {
            device->initError = VELMORA_ERR_DEVICE_OPEN_FAILED;
            return device;
        }
        device->loadCalibrationFromFile(f);
        char flags[3];
        if (!vmu::file_read_exact(*f, flags, 3)) {
            throw VELMORA_ERR_BAD_FILE_FORMAT;
        }
        device->autoCalibrateEnabled = flags[0] != 0;
        device->autoScaleEnabled = flags[1] != 0;
        device->stimulusDacOffsetsEnabled = flags[2] != 0;
        return device;
    }
};

// Puts the stand-in in the kind-0 entry for the life of the object.
class StandInBackEnd {
public:
    StandInBackEnd() : saved_(OrvanecAPI::Hardware::stateFileReaders()) {
        OrvanecAPI::Hardware::stateFileReaders()[OrvanecAPI::kStateKindFpga] = &StateStandIn::read;
    }
    ~StandInBackEnd() { OrvanecAPI::Hardware::stateFileReaders() = saved_; }

private:
    std::array<OrvanecAPI::Hardware::StateFileReader, 2> saved_;
};

} // namespace velmora_test
