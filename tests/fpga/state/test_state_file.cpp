// A device closed into a saved-state file (velmora_finalize_to_file) and reopened from it
// (velmora_initialize_from_file), on the simulated modules: the reopened device holds the
// registers, settings and switches it was closed with, and the module holds them too; files cut
// short, damaged or naming a module that is not there are refused with the right code, no
// handle taken and no module left open.
#include "fpga_device_support.h"

#include "api/orvane3000api.h"
#include "device/hardware_files.h"
#include "registers/registers.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace fpga_device_test;
using OrvanecAPI::Hardware;

// A folder of its own for the files of one test.
class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "okstate.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
T at(const std::string& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T>
void poke(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The lowest free handle slot.
int nextFreeHandle() {
    for (int h = 0; h < 1024; ++h) {
        if (velmora::amp(h) == nullptr) {
            return h;
        }
    }
    return -1;
}

// Opens a module of the simulator through the C interface; -1 when it is not listed or fails.
int openModule(const std::string& serial) {
    int count = 0;
    if (velmora_enumerate(&count) != VELMORA_ERR_OK) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        velmora_hw_props props{};
        velmora_enumerate_get(i, &props);
        std::string listed;
        for (char16_t ch : props.serial_number) {
            if (ch == 0) {
                break;
            }
            listed.push_back(static_cast<char>(ch));
        }
        int h = -1;
        if (listed == serial && velmora_initialize(&h, i) == VELMORA_ERR_OK) {
            return h;
        }
    }
    return -1;
}

HardwareOpalKelly* device(int h) { return dynamic_cast<HardwareOpalKelly*>(velmora::amp(h)); }

// Every register cache of the table, in build order.
std::vector<std::vector<int>> caches(Hardware& d) {
    std::vector<std::vector<int>> out;
    for (const auto& object : d.registers.objects) {
        const auto cache = object->getChannelCache();
        out.push_back(cache ? cache->snapshot() : std::vector<int>{});
    }
    return out;
}

// What the state file carries, as a reopened device shows it.
struct Snapshot {
    std::vector<std::vector<int>> codes;
    std::vector<int> gains;
    std::vector<double> scales;
    std::vector<std::set<int>> stimulusSets;
    std::vector<std::int32_t> steering;
    bool switches[3];
};

Snapshot snapshot(int h) {
    HardwareOpalKelly& d = *device(h);
    Snapshot s{caches(d), {}, {}, {}, d.stimulusSteering, {}};
    for (int c = 0; c < d.hwProps.nchans; ++c) {
        int g = -1;
        EXPECT_EQ(velmora_chan_get_gain(h, c, &g), VELMORA_ERR_OK);
        s.gains.push_back(g);
        double scale = 0.0;
        EXPECT_EQ(velmora_acquire_i2d_scale(h, c, &scale), VELMORA_ERR_OK);
        s.scales.push_back(scale);
    }
    {
        const vmu::LockGuard lock(d.stimulusChannelsMutex);
        s.stimulusSets = d.stimulusChannels;
    }
    s.switches[0] = d.autoCalibrateEnabled;
    s.switches[1] = d.autoScaleEnabled;
    s.switches[2] = d.stimulusDacOffsetsEnabled;
    return s;
}

const ModuleCase& moduleOf(VELMORA_HW_MODEL model) {
    for (const ModuleCase& m : defaultModules()) {
        if (m.model == model) {
            return m;
        }
    }
    throw std::runtime_error("no such module");
}

class StateFile : public SimFixture {
protected:
    void TearDown() override {
        for (int h = 0; h < 1024; ++h) {
            if (velmora::amp(h) != nullptr) {
                velmora_finalize(h);
            }
        }
        SimFixture::TearDown();
    }

    // Opens the module, changes settings away from their defaults and closes it into `path`.
    // Returns the device's state as it was closed, or nothing when the model could not be
    // opened.
    Snapshot closeWithSettings(const ModuleCase& m, const std::string& path) {
        const int h = openModule(m.serial);
        EXPECT_GE(h, 0) << m;
        HardwareOpalKelly& d = *device(h);
        const int nchans = d.hwProps.nchans;
        const int ngains = d.hwProps.ngains;
        const int nstimuli = d.hwProps.nstimuli;
        if (ngains > 1) {
            EXPECT_EQ(velmora_chan_set_gain(h, 0, 1), VELMORA_ERR_OK);
            EXPECT_EQ(velmora_chan_set_gain(h, nchans - 1, 1), VELMORA_ERR_OK);
            // A model whose gain register is absent (the Lorimel 1 keeps its gain in the stage
            // registers alone) holds the gain index nowhere the file could keep it: its gains go
            // back to 0 here, so that the round trip compares what the file carries.
            int g = -1;
            EXPECT_EQ(velmora_chan_get_gain(h, 0, &g), VELMORA_ERR_OK);
            if (g != 1) {
                EXPECT_EQ(velmora_chan_set_gain(h, 0x8000, 0), VELMORA_ERR_OK);
            }
        }
        if (d.hwPropsEx01.supports_stimulus_select && nstimuli > 1) {
            EXPECT_EQ(velmora_chan_set_stimulus(h, 1, nstimuli - 1), VELMORA_ERR_OK);
        }
        EXPECT_EQ(velmora_stimulus_set_hold(h, d.hwProps.stimulus_value_max / 2, 0),
                  VELMORA_ERR_OK);
        for (int s = 0; s < nstimuli; ++s) {
            d.stimulusSteering[static_cast<std::size_t>(s)] = 2 * s + 1;
        }
        d.autoCalibrateApply(true);
        d.stimulusDacOffsetsEnabled = true;
        settle(d);
        int checked = 0;
        EXPECT_TRUE(compareRegisterFile(d, m, &checked).empty()) << "before the save";
        Snapshot s = snapshot(h);
        EXPECT_EQ(velmora_finalize_to_file(h, path.c_str()), VELMORA_ERR_OK) << m;
        EXPECT_EQ(velmora::amp(h), nullptr);
        EXPECT_FALSE(isOpen(m.serial));
        return s;
    }
};

class RoundTrip : public StateFile, public ::testing::WithParamInterface<ModuleCase> {};

// The reopened device has the register codes, gains, scales, stimulus sets, steering codes and
// switches it was closed with, the module's register file holds the restored codes, and the
// holding levels (not kept) are back at 0.
TEST_P(RoundTrip, ReopenedDeviceHasTheStateItWasClosedWith) {
    const ModuleCase& m = GetParam();
    Folder folder;
    const std::string path = folder.file("state.vst");
    const Snapshot before = closeWithSettings(m, path);

    const std::string bytes = readFile(path);
    ASSERT_GE(bytes.size(), 27U);
    EXPECT_EQ(bytes.substr(0, 18), "VelmoraAmpState001");
    EXPECT_EQ(at<std::uint16_t>(bytes, 18), 0);
    EXPECT_EQ(at<std::uint16_t>(bytes, 20), 0);
    EXPECT_EQ(at<std::uint16_t>(bytes, 22), std::strlen(m.serial));
    EXPECT_EQ(bytes.substr(24, std::strlen(m.serial)), m.serial);
    EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("\x01\x00\x01", 3))
        << "the calibration switches close the file";

    int h = -5;
    ASSERT_EQ(velmora_initialize_from_file(&h, path.c_str()), VELMORA_ERR_OK);
    ASSERT_NE(h, -5);
    HardwareOpalKelly& d = *device(h);
    EXPECT_TRUE(isOpen(m.serial));
    EXPECT_EQ(d.getUserConfigCurrent(), 0);
    const Snapshot after = snapshot(h);
    EXPECT_EQ(after.codes, before.codes) << "register caches";
    EXPECT_EQ(after.gains, before.gains);
    EXPECT_EQ(after.scales, before.scales);
    EXPECT_EQ(after.stimulusSets, before.stimulusSets);
    EXPECT_EQ(after.steering, before.steering);
    EXPECT_TRUE(after.switches[0]);
    EXPECT_EQ(after.switches[1], before.switches[1]);
    EXPECT_TRUE(after.switches[2]);
    for (int s = 0; s < d.hwProps.nstimuli; ++s) {
        EXPECT_EQ(d.getStimulusHold(s), 0.0) << "holding levels are not kept";
    }
    settle(d);
    int checked = 0;
    const auto mismatches = compareRegisterFile(d, m, &checked);
    EXPECT_GT(checked, 0);
    EXPECT_TRUE(mismatches.empty()) << "the module holds what the registers report: "
                                    << ::testing::PrintToString(mismatches.size()) << " first "
                                    << (mismatches.empty() ? std::string() : [&] {
                                           std::ostringstream os;
                                           os << mismatches.front();
                                           return os.str();
                                       }());
    for (int c = 0; c < d.hwProps.nchans && d.hwPropsEx01.supports_stimulus_select; ++c) {
        int s = -1;
        EXPECT_EQ(velmora_chan_get_stimulus(h, c, &s), VELMORA_ERR_OK);
        EXPECT_TRUE(s >= 0 && s < d.hwProps.nstimuli) << "channel " << c << " reports " << s;
    }
    EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    EXPECT_FALSE(isOpen(m.serial));
}

INSTANTIATE_TEST_SUITE_P(DefaultModules, RoundTrip, ::testing::ValuesIn(defaultModules()),
                         [](const ::testing::TestParamInfo<ModuleCase>& param) {
                             return std::string(param.param.serial);
                         });

// Offsets of the sections of a saved file of a device.
struct Sections {
    std::size_t serial;      // the serial bytes
    std::size_t calibration; // the calibration block
    std::size_t backEnd;     // the back-end version
    std::size_t registers;   // the register block
    std::size_t steering;    // the steering codes
    std::size_t switches;    // the three switch bytes
    std::size_t end;
};

Sections sectionsOf(const std::string& bytes, std::size_t calibrationBytes, int nstimuli) {
    Sections s{};
    s.serial = 24;
    s.calibration = s.serial + at<std::uint16_t>(bytes, 22);
    s.backEnd = s.calibration + calibrationBytes;
    s.registers = s.backEnd + 2;
    s.end = bytes.size();
    s.switches = s.end - 3;
    s.steering = s.switches - 4 * static_cast<std::size_t>(nstimuli);
    return s;
}

// The calls that configure or reset a module's design, in its call log.
int configurations(const std::string& serial) {
    int n = 0;
    for (const fpsim_call& call : calls(serial)) {
        n += call.kind == FPSIM_CALL_CONFIGURE || call.kind == FPSIM_CALL_RESET ? 1 : 0;
    }
    return n;
}

// Refused files: the code, no handle taken (*ph kept, the slot still free), the module closed
// and never configured (a damaged file is judged before the seconds a configuration takes),
// and the device already open elsewhere untouched.
TEST_F(StateFile, CutOrDamagedFilesAreRefusedWithNothingLeftOpen) {
    const ModuleCase& m = moduleOf(VELMORA_HW_MODEL_DELVAR);
    const ModuleCase& other = moduleOf(VELMORA_HW_MODEL_ORVANE_PLUS);
    Folder folder;
    const std::string path = folder.file("state.vst");

    // The calibration block size and stimulus count of the device, from a device of the model.
    std::size_t calibrationBytes = 0;
    int nstimuli = 0;
    {
        const int h = openModule(m.serial);
        ASSERT_GE(h, 0);
        calibrationBytes = static_cast<std::size_t>(device(h)->calibrationBlockSize());
        nstimuli = device(h)->hwProps.nstimuli;
        velmora_finalize(h);
    }
    closeWithSettings(m, path);
    const std::string good = readFile(path);
    const Sections s = sectionsOf(good, calibrationBytes, nstimuli);
    ASSERT_LT(s.registers, s.steering);

    const int kept = openModule(other.serial);
    ASSERT_GE(kept, 0);
    Hardware* keptDevice = velmora::amp(kept);
    const int gainsBefore = [&] {
        int g = -1;
        velmora_chan_set_gain(kept, 0, 1);
        velmora_chan_get_gain(kept, 0, &g);
        return g;
    }();

    struct Case {
        std::string what;
        std::string bytes;
        VELMORA_ERRNUM code;
    };
    std::vector<Case> cases;
    const std::vector<std::pair<const char*, std::size_t>> cuts = {
        {"empty", 0},
        {"inside the magic", 10},
        {"inside the kind", 19},
        {"inside the version", 21},
        {"inside the serial length", 23},
        {"inside the serial", s.serial + 3},
        {"before the calibration block", s.calibration},
        {"inside the calibration version", s.calibration + 1},
        {"inside the calibration block", (s.calibration + s.backEnd) / 2},
        {"at the end of the calibration block", s.backEnd},
        {"inside the back-end version", s.backEnd + 1},
        {"inside the register version", s.registers + 1},
        {"inside the first register count", s.registers + 3},
        {"inside the register block", (s.registers + s.steering) / 2},
        {"before the steering codes", s.steering},
        {"inside the steering codes", s.steering + 2},
        {"before the switches", s.switches},
        {"before the last switch", s.end - 1},
    };
    for (const auto& [what, n] : cuts) {
        cases.push_back(
            {std::string("cut ") + what, good.substr(0, n), VELMORA_ERR_BAD_FILE_FORMAT});
    }
    auto damaged = [&](const char* what, auto change, VELMORA_ERRNUM code) {
        std::string bytes = good;
        change(bytes);
        cases.push_back({what, bytes, code});
    };
    damaged(
        "another magic", [](std::string& b) { b[0] = 'X'; }, VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "kind 2", [](std::string& b) { poke<std::uint16_t>(b, 18, 2); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "kind 1 (the Kovo back end, which keeps no state)",
        [](std::string& b) { poke<std::uint16_t>(b, 18, 1); }, VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "FPGA part version 1", [](std::string& b) { poke<std::uint16_t>(b, 20, 1); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "serial longer than the file", [](std::string& b) { poke<std::uint16_t>(b, 22, 0xFFFF); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "calibration version 1", [&](std::string& b) { poke<std::uint16_t>(b, s.calibration, 1); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "back-end version 1", [&](std::string& b) { poke<std::uint16_t>(b, s.backEnd, 1); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "register version 1", [&](std::string& b) { poke<std::uint16_t>(b, s.registers, 1); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "a register count one short",
        [&](std::string& b) {
            poke<std::uint16_t>(b, s.registers + 2, at<std::uint16_t>(b, s.registers + 2) - 1);
        },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "a register code above 255",
        [&](std::string& b) { poke<std::int32_t>(b, s.registers + 4, 256); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    const std::size_t recordBytes = 2 + 4 * std::size_t{at<std::uint16_t>(good, s.registers + 2)};
    damaged(
        "the last register count one more",
        [&](std::string& b) {
            const std::size_t count = s.steering - recordBytes;
            poke<std::uint16_t>(b, count,
                                static_cast<std::uint16_t>(at<std::uint16_t>(b, count) + 1));
        },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "the top byte of the last register code flipped",
        [&](std::string& b) { b[s.steering - 1] = static_cast<char>(b[s.steering - 1] ^ 0x80); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "the serial length one more",
        [](std::string& b) {
            poke<std::uint16_t>(b, 22, static_cast<std::uint16_t>(at<std::uint16_t>(b, 22) + 1));
        },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "the last stimulus DAC offset not a number",
        [&](std::string& b) { poke<double>(b, s.backEnd - 8, std::nan("")); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "a register record inserted",
        [&](std::string& b) {
            b.insert(s.steering, good.substr(s.steering - recordBytes, recordBytes));
        },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "one steering code missing", [&](std::string& b) { b.erase(s.steering, 4); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "one steering code too many", [&](std::string& b) { b.insert(s.switches, 4, '\0'); },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "a switch byte of 2", [&](std::string& b) { b[s.end - 2] = 2; },
        VELMORA_ERR_BAD_FILE_FORMAT);
    damaged(
        "a byte after the end", [](std::string& b) { b.push_back('\0'); },
        VELMORA_ERR_BAD_FILE_FORMAT);

    const int free = nextFreeHandle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.bytes);
        SIM(fpsim_clear_logs)(nullptr);
        int h = -5;
        EXPECT_EQ(velmora_initialize_from_file(&h, path.c_str()), c.code);
        EXPECT_EQ(h, -5);
        EXPECT_EQ(nextFreeHandle(), free) << "no handle taken";
        EXPECT_FALSE(isOpen(m.serial)) << "no module left open";
        EXPECT_EQ(configurations(m.serial), 0) << "the module was configured or reset";
        EXPECT_EQ(readFile(path), c.bytes) << "the file is only read";
    }
    EXPECT_EQ(velmora::amp(kept), keptDevice);
    int g = -1;
    EXPECT_EQ(velmora_chan_get_gain(kept, 0, &g), VELMORA_ERR_OK);
    EXPECT_EQ(g, gainsBefore);

    // The good file still opens after all that.
    writeFile(path, good);
    int h = -5;
    EXPECT_EQ(velmora_initialize_from_file(&h, path.c_str()), VELMORA_ERR_OK);
}

// A version the FPGA part does not know is refused before the module is even opened.
TEST_F(StateFile, UnknownVersionOpensNoModule) {
    const ModuleCase& m = moduleOf(VELMORA_HW_MODEL_SKIV);
    Folder folder;
    const std::string path = folder.file("state.vst");
    closeWithSettings(m, path);
    std::string bytes = readFile(path);
    poke<std::uint16_t>(bytes, 20, 7);
    writeFile(path, bytes);
    SIM(fpsim_clear_logs)(nullptr);
    int h = -5;
    EXPECT_EQ(velmora_initialize_from_file(&h, path.c_str()), VELMORA_ERR_BAD_FILE_FORMAT);
    for (const fpsim_call& call : calls(m.serial)) {
        EXPECT_NE(call.kind, FPSIM_CALL_OPEN);
    }
}

// The file names its module by serial: with that module gone the opening fails as for any
// module that is not there; with another model attached under the serial the file does not
// match the device and is refused. Nothing is left open either way.
TEST_F(StateFile, FileOfAModuleThatIsNotThere) {
    const ModuleCase& m = moduleOf(VELMORA_HW_MODEL_KELVO);
    Folder folder;
    const std::string path = folder.file("state.vst");
    closeWithSettings(m, path);
    const int free = nextFreeHandle();

    ASSERT_EQ(SIM(fpsim_detach)(m.serial), FPSIM_OK);
    int h = -5;
    EXPECT_EQ(velmora_initialize_from_file(&h, path.c_str()), VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(h, -5);
    EXPECT_EQ(nextFreeHandle(), free);

    // The same serial on an Orvane Plus.
    fpsim_module_config config{};
    SIM(fpsim_config_init)(&config, m.serial, 3, 1);
    ASSERT_EQ(SIM(fpsim_attach)(&config), FPSIM_OK);
    EXPECT_EQ(velmora_initialize_from_file(&h, path.c_str()), VELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(h, -5);
    EXPECT_EQ(nextFreeHandle(), free);
    EXPECT_FALSE(isOpen(m.serial));

    // Another module of the same model under another serial is not the file's.
    const ModuleCase& castra = moduleOf(VELMORA_HW_MODEL_CASTRA);
    ASSERT_EQ(SIM(fpsim_detach)(m.serial), FPSIM_OK);
    EXPECT_EQ(velmora_initialize_from_file(&h, path.c_str()), VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_FALSE(isOpen(castra.serial));
}

// A device in another user configuration: when that configuration has user configuration 0's
// counts the state comes back in user configuration 0 with the saved codes; otherwise the save
// is refused and the device stays open, since its file could not be read back.
TEST_F(StateFile, UserConfigurationIsNotKept) {
    int tried = 0;
    for (const ModuleCase& m : defaultModules()) {
        const int h = openModule(m.serial);
        ASSERT_GE(h, 0) << m;
        HardwareOpalKelly& d = *device(h);
        if (d.hwProps.user_config_count < 2) {
            velmora_finalize(h);
            continue;
        }
        SCOPED_TRACE(m.serial);
        ++tried;
        const int nchans0 = d.hwProps.nchans;
        const int nstimuli0 = d.hwProps.nstimuli;
        ASSERT_EQ(d.setUserConfig(1), VELMORA_ERR_OK);
        const bool sameShape = d.hwProps.nchans == nchans0 && d.hwProps.nstimuli == nstimuli0;
        if (d.hwProps.ngains > 1) {
            EXPECT_EQ(velmora_chan_set_gain(h, 0, 1), VELMORA_ERR_OK);
        }
        Folder folder;
        const std::string path = folder.file("state.vst");
        if (!sameShape) {
            EXPECT_EQ(velmora_finalize_to_file(h, path.c_str()), VELMORA_ERR_NOT_SUPPORTED);
            EXPECT_EQ(velmora::amp(h), &d) << "the device stays open";
            EXPECT_FALSE(std::filesystem::exists(path));
            velmora_finalize(h);
            continue;
        }
        ASSERT_EQ(velmora_finalize_to_file(h, path.c_str()), VELMORA_ERR_OK);
        int h2 = -1;
        ASSERT_EQ(velmora_initialize_from_file(&h2, path.c_str()), VELMORA_ERR_OK);
        HardwareOpalKelly& d2 = *device(h2);
        EXPECT_EQ(d2.getUserConfigCurrent(), 0);
        int g = -1;
        EXPECT_EQ(velmora_chan_get_gain(h2, 0, &g), VELMORA_ERR_OK);
        EXPECT_EQ(g, d2.hwProps.ngains > 1 ? 1 : 0);
        velmora_finalize(h2);
    }
    if (tried == 0) {
        GTEST_SKIP() << "no module of the default set offers a second user configuration";
    }
}

} // namespace
