// The device's files: the calibration tables and their block, the saved-state file frame and
// the two amplifier configuration files.
//
// Readers of the binary files read a whole part into temporaries, with exact byte counts,
// before anything of the device changes; a file cut short or not matching the device changes
// nothing. The text readers never throw for what a file holds: they read fields as tokens in
// the C locale (a CR before a line feed is white space like any other), skip records that do
// not apply and stop at the first field they cannot read.
#include "device/hardware_files.h"
#include "device/hardware.h"
#include "device/model_traits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kSource = "hardware";
// Table sources of each user configuration of the Kovo's calibration block.
constexpr int kKovoTableSources = 3;

// Location lines of this file's throw sites.
constexpr unsigned kLineSaveHandle = 131;
constexpr unsigned kLineSaveShape = 133;
constexpr unsigned kLineSaveWrite = 140;
constexpr unsigned kLineLoadHandle = 147;
constexpr unsigned kLineLoadVersion = 154;
constexpr unsigned kLineLoadShort = 158;
constexpr unsigned kLineLoadValue = 161;
constexpr unsigned kLineStateOpen = 2530;
constexpr unsigned kLineStateFrame = 2532;
constexpr unsigned kLineStateKind = 2536;
constexpr unsigned kLineStateTrailing = 2538;
constexpr unsigned kLineStateWrite = 2540;

// ---- Little-endian bytes ------------------------------------------------------------------

template <class T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Sequential reads out of a buffer that the file's bytes were read into.
class Bytes {
public:
    explicit Bytes(const std::string& data) : data_(data) {}
    template <class T>
    T take() {
        T value;
        std::memcpy(&value, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

private:
    const std::string& data_;
    std::size_t pos_ = 0;
};

// The shape of user configuration u as the device reports it.
CalibrationShape shapeOf(Hardware& hw, int userConfig) {
    velmora_hw_props props{};
    velmora_hw_props_ex_01 ex{};
    hw.getUserConfig(userConfig, &props, &ex);
    CalibrationShape s = CalibrationShape::of(props, ex);
    // The Kovo's ADC offset calibration fills three table sources in every user configuration,
    // and its calibration block has always held three, also in the configurations that offer
    // two sources: the stored files keep their shape.
    if (modelTraits(hw.identity.model).calibrationSwitching == CalibrationSwitching::Kovo) {
        s.sources = std::max(s.sources, kKovoTableSources);
    }
    // Negative counts describe empty tables, as the grids treat them.
    s.sources = std::max(s.sources, 0);
    s.gains = std::max(s.gains, 0);
    s.filters = std::max(s.filters, 0);
    s.channels = std::max(s.channels, 0);
    s.stimuli = std::max(s.stimuli, 0);
    return s;
}

std::int64_t blockBytes(const CalibrationShape& s) {
    const std::int64_t offsets = std::int64_t{s.sources} * s.gains * s.filters * s.channels;
    const std::int64_t scales = std::int64_t{s.gains} * s.channels;
    return 4 * offsets + 16 * scales + 8 * std::int64_t{s.stimuli};
}

// The tables of user configuration u, of shape s, out of `data` (blockBytes(s) bytes) into
// `staged`. A scale, scale offset or stimulus DAC offset that is not a finite number throws
// VELMORA_ERR_BAD_FILE_FORMAT.
void stageTables(CalibrationTables& staged, int u, const CalibrationShape& s,
                 const std::string& data) {
    staged.shape(u, s);
    Bytes in(data);
    for (std::int32_t& v : staged.adcOffsetTables.entry(u).values()) {
        v = in.take<std::int32_t>();
    }
    auto takeFinite = [&](double& v) {
        v = in.take<double>();
        if (!std::isfinite(v)) {
            vmu::raise(kSource, kLineLoadValue, "loadCalibrationFromFile",
                       VELMORA_ERR_BAD_FILE_FORMAT);
        }
    };
    for (double& v : staged.scaleTables.entry(u).values()) {
        takeFinite(v);
    }
    for (double& v : staged.scaleOffsetTables.entry(u).values()) {
        takeFinite(v);
    }
    for (double& v : staged.stimulusDacOffsetTables.entry(u).values()) {
        takeFinite(v);
    }
}

// The number of user configurations the block holds: user_config_count of the current
// properties (none when it is below 1).
int userConfigCount(const Hardware& hw) { return std::max(hw.hwProps.user_config_count, 0); }

// ---- Text fields ------------------------------------------------------------------------

std::string lower(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}

// A line without the CR of a CR LF line end.
std::string chomp(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The bytes of a file the process can open for reading; false when it cannot be opened. A file
// that opens but cannot be read (a folder) gives no bytes.
bool readWholeFile(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The device's serial number as narrow text, up to its terminator.
std::string serialText(const velmora_hw_props& props) {
    std::u16string serial;
    for (char16_t ch : props.serial_number) {
        if (ch == 0) {
            break;
        }
        serial.push_back(ch);
    }
    return vmu::narrow(serial);
}

// The register a custom configuration keyword addresses; null for other words.
std::shared_ptr<IRegisterDouble>* registerOf(Registers& r, const std::string& keyword) {
    struct Entry {
        const char* keyword;
        std::shared_ptr<IRegisterDouble> Registers::*member;
    };
    static constexpr Entry kEntries[] = {
        {"leak", &Registers::leak},       {"leak_fine", &Registers::leak_fine},
        {"rseries", &Registers::rseries}, {"cfast", &Registers::cfast},
        {"cslowa", &Registers::cslow_a},  {"cslowb", &Registers::cslow_b},
        {"cslowc", &Registers::cslow_c},  {"cslowd", &Registers::cslow_d},
        {"jp", &Registers::jp},           {"jp_fine", &Registers::jp_fine},
        {"iadj", &Registers::icmd_adj},
    };
    for (const Entry& e : kEntries) {
        if (keyword == e.keyword) {
            return &(r.*(e.member));
        }
    }
    return nullptr;
}

// Entry `gain` of the gain labels and feedback resistances := label and value; both lists
// grow to ngains when they are shorter.
void setGainEntry(Hardware& hw, int gain, double value, const std::string& label) {
    const auto n = static_cast<std::size_t>(std::max(hw.hwProps.ngains, 0));
    if (hw.feedbackResistances.size() < n) {
        hw.feedbackResistances.resize(n, 0.0);
    }
    if (hw.labels.gainLabels.size() < n) {
        hw.labels.gainLabels.resize(n);
    }
    hw.feedbackResistances[static_cast<std::size_t>(gain)] = value;
    hw.labels.gainLabels[static_cast<std::size_t>(gain)] = vmu::widen(label);
}

bool positive(double value) { return std::isfinite(value) && value > 0.0; }

} // namespace

// ---- ReplacementFile ------------------------------------------------------------------------

ReplacementFile::ReplacementFile(const std::string& path, const char* file, unsigned line,
                                 const char* function)
    : path_(path), file_(file), line_(line), function_(function) {
    struct stat st {};
    if (path_.empty() || (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        fail();
    }
    std::string name = path_ + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        fail();
    }
    temporary_ = name;
    handle_ = fd;
    // mkstemp makes the file private; the saved file is readable like any other the library
    // creates.
    (void)::fchmod(fd, 0644);
}

ReplacementFile::~ReplacementFile() {
    if (!temporary_.empty()) {
        vmu::file_close(handle_);
        (void)::unlink(temporary_.c_str());
    }
}

void ReplacementFile::commit() {
    const bool flushed = vmu::file_flush(handle_);
    const bool closed = vmu::file_close(handle_);
    handle_ = vmu::invalid_file_handle;
    if (!flushed || !closed || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
        fail();
    }
    temporary_.clear();
}

void ReplacementFile::fail() {
    if (!temporary_.empty()) {
        vmu::file_close(handle_);
        handle_ = vmu::invalid_file_handle;
        (void)::unlink(temporary_.c_str());
        temporary_.clear();
    }
    vmu::raise(file_, line_, function_, VELMORA_ERR_FILE_DOES_NOT_EXIST);
}

// ---- Calibration tables ---------------------------------------------------------------------

void Hardware::allocateCalibrationTables() {
    velmora_hw_props props{};
    velmora_hw_props_ex_01 ex{};
    getUserConfig(0, &props, &ex);
    const int count = std::max(props.user_config_count, 0);
    calibration.reset(count);
    for (int u = 0; u < count; ++u) {
        calibration.shape(u, shapeOf(*this, u));
    }
    if (identity.userConfig >= 0 && identity.userConfig < count) {
        activateCalibration();
    }
}

void Hardware::activateCalibration() {
    const vmu::LockGuard calibrationLock(calibrationMutex);
    const vmu::LockGuard lock(activeOffsetsMutex);
    calibration.activate(identity.userConfig);
}

std::int64_t Hardware::calibrationBlockSize() {
    std::int64_t bytes = 2;
    for (int u = 0; u < userConfigCount(*this); ++u) {
        bytes += blockBytes(shapeOf(*this, u));
    }
    return bytes;
}

VELMORA_ERRNUM Hardware::saveCalibrationToFile(vmu::file_handle* file) {
    if (file == nullptr || *file == vmu::invalid_file_handle) {
        vmu::raise(kSource, kLineSaveHandle, "saveCalibrationToFile",
                   VELMORA_ERR_FILE_DOES_NOT_EXIST);
    }
    const int count = userConfigCount(*this);
    std::vector<CalibrationShape> shapes;
    for (int u = 0; u < count; ++u) {
        shapes.push_back(shapeOf(*this, u));
    }
    std::string block;
    put<std::uint16_t>(block, 0);
    {
        // The stored tables are copied under the lock that a load replaces them under and a
        // procedure writes them under, so that the block holds one state of them; the file is
        // written after.
        const vmu::LockGuard calibrationLock(calibrationMutex);
        if (calibration.adcOffsetTables.count() < count) {
            vmu::raise(kSource, kLineSaveShape, "saveCalibrationToFile", VELMORA_ERR_INTERNAL);
        }
        for (int u = 0; u < count; ++u) {
            const CalibrationShape& s = shapes[static_cast<std::size_t>(u)];
            const auto& offsets = calibration.adcOffsetTables.entry(u);
            const auto& scales = calibration.scaleTables.entry(u);
            const auto& scaleOffsets = calibration.scaleOffsetTables.entry(u);
            const auto& dacOffsets = calibration.stimulusDacOffsetTables.entry(u);
            if (offsets.extents() !=
                    std::array<int, 4>{s.sources, s.gains, s.filters, s.channels} ||
                scales.extents() != std::array<int, 2>{s.gains, s.channels} ||
                scaleOffsets.extents() != std::array<int, 2>{s.gains, s.channels} ||
                dacOffsets.extents() != std::array<int, 1>{s.stimuli}) {
                vmu::raise(kSource, kLineSaveShape, "saveCalibrationToFile", VELMORA_ERR_INTERNAL);
            }
            for (std::int32_t v : offsets.values()) {
                put(block, v);
            }
            for (double v : scales.values()) {
                put(block, v);
            }
            for (double v : scaleOffsets.values()) {
                put(block, v);
            }
            for (double v : dacOffsets.values()) {
                put(block, v);
            }
        }
    }
    if (!vmu::file_write(*file, block.data(), block.size())) {
        vmu::raise(kSource, kLineSaveWrite, "saveCalibrationToFile",
                   VELMORA_ERR_FILE_DOES_NOT_EXIST);
    }
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM Hardware::loadCalibrationFromFile(vmu::file_handle* file) {
    if (file == nullptr || *file == vmu::invalid_file_handle) {
        vmu::raise(kSource, kLineLoadHandle, "loadCalibrationFromFile",
                   VELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::uint16_t version = 0;
    if (!vmu::read_le(*file, version)) {
        vmu::raise(kSource, kLineLoadShort, "loadCalibrationFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    if (version != 0) {
        vmu::raise(kSource, kLineLoadVersion, "loadCalibrationFromFile",
                   VELMORA_ERR_BAD_FILE_FORMAT);
    }
    // Everything is read into a new set of tables first; the device's own change only once
    // the whole block has been read.
    const int count = userConfigCount(*this);
    CalibrationTables staged;
    staged.reset(count);
    for (int u = 0; u < count; ++u) {
        const CalibrationShape s = shapeOf(*this, u);
        std::string data(static_cast<std::size_t>(blockBytes(s)), '\0');
        if (!vmu::file_read_exact(*file, data.data(), data.size())) {
            vmu::raise(kSource, kLineLoadShort, "loadCalibrationFromFile",
                       VELMORA_ERR_BAD_FILE_FORMAT);
        }
        stageTables(staged, u, s, data);
    }
    // The tables in one step for the threads that read them; then the switches, each of which
    // copies them under its own hold. Nothing comes between that could copy or write the
    // tables: the load runs under a switch claim of the device (SwitchClaim), so another
    // thread's switch waits for it and a procedure is refused, and a gain set meanwhile takes
    // the active scale, which the scale switch then replaces for every channel.
    {
        const vmu::LockGuard calibrationLock(calibrationMutex);
        calibration.adcOffsetTables = std::move(staged.adcOffsetTables);
        calibration.scaleTables = std::move(staged.scaleTables);
        calibration.scaleOffsetTables = std::move(staged.scaleOffsetTables);
        calibration.stimulusDacOffsetTables = std::move(staged.stimulusDacOffsetTables);
    }
    autoCalibrateEnable(true);
    autoScaleEnable(true);
    return VELMORA_ERR_OK;
}

void Hardware::checkCalibrationBlock(std::string_view block) {
    if (static_cast<std::int64_t>(block.size()) != calibrationBlockSize()) {
        vmu::raise(kSource, kLineLoadShort, "loadCalibrationFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::uint16_t version = 0xFFFF;
    std::memcpy(&version, block.data(), sizeof version);
    if (version != 0) {
        vmu::raise(kSource, kLineLoadVersion, "loadCalibrationFromFile",
                   VELMORA_ERR_BAD_FILE_FORMAT);
    }
    const int count = userConfigCount(*this);
    CalibrationTables staged;
    staged.reset(count);
    std::size_t at = sizeof version;
    for (int u = 0; u < count; ++u) {
        const CalibrationShape s = shapeOf(*this, u);
        const auto size = static_cast<std::size_t>(blockBytes(s));
        stageTables(staged, u, s, std::string(block.substr(at, size)));
        at += size;
    }
}

// ---- Saved-state file frame -----------------------------------------------------------------

std::array<Hardware::StateFileReader, 2>& Hardware::stateFileReaders() {
    // Kind 0 is the FPGA back end's, kind 1 the Kovo back end's.
    static std::array<StateFileReader, 2> readers{&readOpalKellyStateFile, &readKovoStateFile};
    return readers;
}

std::unique_ptr<Hardware> Hardware::loadHardwareFromFile(const char* filename, int handle) {
    vmu::FileHandle file(vmu::file_open_read(filename));
    if (!file) {
        vmu::raise(kSource, kLineStateOpen, "loadHardwareFromFile",
                   VELMORA_ERR_FILE_DOES_NOT_EXIST);
    }
    char magic[kStateMagicSize];
    std::uint16_t kind = 0;
    if (!vmu::file_read_exact(file.get(), magic, sizeof magic) || !vmu::read_le(file.get(), kind) ||
        std::memcmp(magic, kStateMagic, kStateMagicSize) != 0) {
        vmu::raise(kSource, kLineStateFrame, "loadHardwareFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    if (kind >= kStateKindCount) {
        vmu::raise(kSource, kLineStateKind, "loadHardwareFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    const StateFileReader reader = stateFileReaders()[kind];
    if (reader == nullptr) {
        vmu::raise(kSource, kLineStateKind, "loadHardwareFromFile", VELMORA_ERR_NOT_IMPLEMENTED);
    }
    vmu::file_handle fh = file.get();
    std::unique_ptr<Hardware> device = reader(&fh, handle);
    if (device == nullptr) {
        vmu::raise(kSource, kLineStateKind, "loadHardwareFromFile", VELMORA_ERR_INTERNAL);
    }
    // A device that could not be opened read only part of the body; the caller discards it by
    // its initError. Otherwise the body must end where the file ends.
    if (device->initError == VELMORA_ERR_OK &&
        vmu::file_seek(fh, 0, SEEK_CUR) != vmu::file_size(fh)) {
        vmu::raise(kSource, kLineStateTrailing, "loadHardwareFromFile",
                   VELMORA_ERR_BAD_FILE_FORMAT);
    }
    return device;
}

void Hardware::writeStateFile(const char* filename, std::uint16_t kind,
                              const std::function<void(vmu::file_handle*)>& writeBody) {
    ReplacementFile file(filename != nullptr ? filename : "", kSource, kLineStateWrite,
                         "writeStateFile");
    if (!vmu::file_write(*file.handle(), kStateMagic, kStateMagicSize) ||
        !vmu::write_le(*file.handle(), kind)) {
        vmu::raise(kSource, kLineStateWrite, "writeStateFile", VELMORA_ERR_FILE_DOES_NOT_EXIST);
    }
    writeBody(file.handle());
    file.commit();
}

// ---- Amplifier configuration files ----------------------------------------------------------

std::string Hardware::loadSystemConfig() {
    std::string text;
    if (readWholeFile("velconfig.sys", text)) {
        readSystemConfig(text);
    }
    return "Ok";
}

void Hardware::readSystemConfig(std::string_view text) {
    vmu::TextCursor in(text);
    while (true) {
        const auto tag = in.token();
        const auto index = tag ? in.streamInteger() : std::nullopt;
        const auto value = index ? in.streamNumber() : std::nullopt;
        const auto label = value ? in.token() : std::nullopt;
        if (!label) {
            return;
        }
        if (*tag == "rf" && *index >= 0 && *index < hwProps.ngains && positive(*value)) {
            setGainEntry(*this, *index, *value, std::string(*label));
        }
        in.skipLine();
    }
}

std::string Hardware::loadCustomAmpConfig(const char* filename) {
    std::string text;
    if (filename == nullptr || !readWholeFile(filename, text)) {
        return "Could not open amplifier config file.";
    }
    vmu::TextCursor in(text);
    std::string line;
    while (const auto next = in.line()) {
        line = chomp(std::string(*next));
        if (!line.empty() && line[0] != ';') {
            break;
        }
        line.clear();
    }
    if (line != "VelmoraCustomAmpConfig") {
        return "Not a valid stimulus.";
    }
    const auto version = in.line();
    if (!version || chomp(std::string(*version)) != "Version 1") {
        return "The version of the stimulus is not compatible with this version of VelmoraLab";
    }
    return parseCustomAmpConfig(in);
}

std::string Hardware::parseCustomAmpConfig(vmu::TextCursor& in) {
    const std::string serial = serialText(hwProps);
    bool amplifierSelected = true;
    bool userConfigSelected = true;
    while (true) {
        const int next = in.peek();
        if (next < 0) {
            break;
        }
        if (next == '\n' || next == '\r' || next == ';') {
            in.skipLine();
            continue;
        }
        const auto word = in.token();
        if (!word) {
            break;
        }
        const std::string keyword = lower(std::string(*word));
        const bool selected = amplifierSelected && userConfigSelected;
        std::shared_ptr<IRegisterDouble>* reg = registerOf(registers, keyword);
        bool read = true;
        if (keyword == "amplifier") {
            const auto name = in.token();
            if (!name) {
                break;
            }
            amplifierSelected = *name == serial;
            userConfigSelected = true;
        } else if (keyword == "user_config" && amplifierSelected) {
            const auto n = in.streamInteger();
            if (!n) {
                break;
            }
            userConfigSelected = *n == identity.propsUserConfig;
        } else if (!selected) {
            // A record for another device or user configuration: its fields are skipped with
            // the rest of the line.
        } else if (keyword == "gain") {
            const auto index = in.streamInteger();
            const auto value = index ? in.streamNumber() : std::nullopt;
            const auto label = value ? in.token() : std::nullopt;
            if (!label) {
                break;
            }
            if (*index >= 0 && *index < hwProps.ngains && positive(*value)) {
                setGainEntry(*this, *index, *value, std::string(*label));
            }
        } else if (keyword == "stimulus") {
            const auto min = in.streamNumber();
            const auto max = min ? in.streamNumber() : std::nullopt;
            const auto steps = max ? in.streamInteger() : std::nullopt;
            if (!steps) {
                break;
            }
            if (std::isfinite(*min) && std::isfinite(*max) && *max > *min && *steps > 0) {
                hwProps.stimulus_value_min = *min;
                hwProps.stimulus_value_max = *max;
                hwProps.stimulus_value_lsb = (*max - *min) / *steps;
            }
        } else if (reg != nullptr) {
            read = parseCustomAmpConfigRegister(in, *reg);
        } else if (keyword == "boost") {
            read = parseCustomAmpConfigBoost(in);
        }
        if (!read) {
            break;
        }
        in.skipLine();
    }
    return "";
}

bool Hardware::parseCustomAmpConfigRegister(vmu::TextCursor& in,
                                            std::shared_ptr<IRegisterDouble>& reg) {
    const auto min = in.streamNumber();
    const auto max = min ? in.streamNumber() : std::nullopt;
    const auto units = max ? in.token() : std::nullopt;
    const auto option = units ? in.token() : std::nullopt;
    if (!option) {
        return false;
    }
    // A register the model does not have stays absent: the stand-in is shared by every absent
    // register, so its range is not the record's to change.
    if (reg == nullptr || reg == registers.null_double) {
        return true;
    }
    if (lower(std::string(*option)) == "disable") {
        registers.disableRegister(reg);
        return true;
    }
    if (std::isfinite(*min) && std::isfinite(*max) && *max > *min) {
        reg->setRange(*min, *max);
        reg->setUnits(vmu::widen(std::string(*units)));
    }
    return true;
}

bool Hardware::parseCustomAmpConfigBoost(vmu::TextCursor& in) {
    const auto channelRead = in.streamInteger();
    const auto gainRead = channelRead ? in.streamInteger() : std::nullopt;
    const auto enableRead = gainRead ? in.streamInteger() : std::nullopt;
    const auto lpfRead = enableRead ? in.streamNumber() : std::nullopt;
    const auto gainValueRead = lpfRead ? in.streamNumber() : std::nullopt;
    const auto frequencyRead = gainValueRead ? in.streamNumber() : std::nullopt;
    if (!frequencyRead) {
        return false;
    }
    int channel = *channelRead;
    const int gain = *gainRead;
    const int enable = *enableRead;
    const double lpf = *lpfRead;
    const double gainValue = *gainValueRead;
    const double frequency = *frequencyRead;
    if (channel == -1) {
        channel = kAllChannels;
    }
    try {
        checkChannel(channel, true);
    } catch (VELMORA_ERRNUM) {
        return true; // a channel outside the device: the record is dropped
    }
    if (gain < 0 || gain >= hwProps.ngains || !std::isfinite(lpf) || !std::isfinite(gainValue) ||
        !std::isfinite(frequency)) {
        return true;
    }
    if (boostSettings.empty()) {
        boostSettings.resize({hwProps.nchans, hwProps.ngains});
    }
    int first = 0;
    int end = 0;
    getChannelRange(channel, &first, &end);
    for (int c = first; c < end; ++c) {
        if (boostSettings.contains(c, gain)) {
            boostSettings.at(c, gain) = BoostSetting{enable != 0, lpf, gainValue, frequency};
        }
    }
    return true;
}

} // namespace OrvanecAPI
