// The saved-state file frame: written whole or not at all, with the magic, the kind and the
// body at their offsets; read back through the back end of its kind (a test device plays the
// FPGA back end's part), and refused with its code when it is not a saved state, is cut
// short, carries bytes after its body or was written by a device of other counts.
#include "files_device.h"
#include "test_support.h"

#include <sys/stat.h>

using namespace velmora_test;
using OrvanecAPI::Hardware;

namespace {

std::vector<ConfigShape> shapes() {
    return {ConfigShape{2, 3, 0, 4, 2}, ConfigShape{1, 2, 1, 4, 1}};
}

// Writes the state of `d` through the frame writer; returns the code thrown (0 when none).
VELMORA_ERRNUM save_state(FilesDevice& d, const std::string& path,
                          const std::function<void(vmu::file_handle*)>& body = {}) {
    StreamCapture err(std::cerr);
    try {
        Hardware::writeStateFile(
            path.c_str(), OrvanecAPI::kStateKindFpga,
            body ? body : [&](vmu::file_handle* f) { StateStandIn::writeBody(d, f); });
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

// Opens a state file; the code thrown (0 when a device came back) and the device.
std::pair<VELMORA_ERRNUM, std::unique_ptr<Hardware>> open_state(const std::string& path,
                                                                int handle = 7) {
    StreamCapture err(std::cerr);
    try {
        return {VELMORA_ERR_OK, Hardware::loadHardwareFromFile(path.c_str(), handle)};
    } catch (VELMORA_ERRNUM code) {
        return {code, nullptr};
    }
}

class StateFrame : public ::testing::Test {
protected:
    void SetUp() override {
        StateStandIn::shapes = shapes();
        StateStandIn::connected = "1234ABCD";
        saved.fillTables();
        saved.autoCalibrateEnabled = true;
        saved.stimulusDacOffsetsEnabled = true;
    }

    // The whole file made by hand: magic, kind 0, then the stand-in's body.
    std::string by_hand() {
        std::string out = "VelmoraAmpState001";
        put_le<std::uint16_t>(out, 0);
        put_le<std::uint16_t>(out, 0);
        put_le<std::uint16_t>(out, 8);
        out += "1234ABCD";
        out += block_by_hand(saved);
        out += std::string("\1\0\1", 3);
        return out;
    }

    StandInBackEnd backEnd;
    TempFolder folder;
    FilesDevice saved{shapes()};
};

TEST_F(StateFrame, WrittenWithMagicKindAndBodyAtTheirOffsets) {
    const std::string path = folder.file("state.vst");
    ASSERT_EQ(save_state(saved, path), VELMORA_ERR_OK);
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.substr(0, 18), "VelmoraAmpState001");
    EXPECT_EQ(bytes.substr(18, 2), std::string("\0\0", 2));
    EXPECT_EQ(bytes, by_hand());
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"state.vst"}); // no temporary left
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The device comes back from the body: its handle, its serial, every calibration table and
// the switches the body carries.
TEST_F(StateFrame, ReadBackThroughTheBackEndOfItsKind) {
    const std::string path = folder.file("state.vst");
    write_file(path, by_hand());
    auto [code, device] = open_state(path, 9);
    ASSERT_EQ(code, VELMORA_ERR_OK);
    auto* d = dynamic_cast<FilesDevice*>(device.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->handle, 9);
    EXPECT_EQ(d->initError, VELMORA_ERR_OK);
    for (int u = 0; u < 2; ++u) {
        EXPECT_EQ(d->calibration.adcOffsetTables.entry(u),
                  saved.calibration.adcOffsetTables.entry(u));
        EXPECT_EQ(d->calibration.scaleTables.entry(u), saved.calibration.scaleTables.entry(u));
        EXPECT_EQ(d->calibration.stimulusDacOffsetTables.entry(u),
                  saved.calibration.stimulusDacOffsetTables.entry(u));
    }
    EXPECT_TRUE(d->autoCalibrateEnabled);
    EXPECT_FALSE(d->autoScaleEnabled);
    EXPECT_TRUE(d->stimulusDacOffsetsEnabled);

    // A device that is not attached comes back with its initError for the caller to discard.
    StateStandIn::connected = "OTHER";
    auto [code2, absent] = open_state(path);
    ASSERT_EQ(code2, VELMORA_ERR_OK);
    EXPECT_EQ(absent->initError, VELMORA_ERR_DEVICE_OPEN_FAILED);
}

// Every way a file can fail to be a saved state of this device gives its code and no device.
TEST_F(StateFrame, RefusedFilesGiveTheirCodes) {
    const std::string good = by_hand();
    const std::string path = folder.file("state.vst");
    for (std::size_t n = 0; n < good.size(); ++n) {
        write_file(path, good.substr(0, n));
        const auto [code, device] = open_state(path);
        ASSERT_EQ(code, VELMORA_ERR_BAD_FILE_FORMAT) << "cut at " << n;
        EXPECT_EQ(device, nullptr);
    }

    auto with = [&](std::size_t at, const std::string& bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    const struct {
        const char* what;
        std::string bytes;
        VELMORA_ERRNUM code;
    } cases[] = {
        {"another magic", with(0, "velmoraAmpState001"), VELMORA_ERR_BAD_FILE_FORMAT},
        {"magic of another version", with(15, "002"), VELMORA_ERR_BAD_FILE_FORMAT},
        {"kind 1 (the Kovo keeps no state)", with(18, std::string("\1\0", 2)),
         VELMORA_ERR_BAD_FILE_FORMAT},
        {"kind 2", with(18, std::string("\2\0", 2)), VELMORA_ERR_BAD_FILE_FORMAT},
        {"kind 256", with(18, std::string("\0\1", 2)), VELMORA_ERR_BAD_FILE_FORMAT},
        {"body of another version", with(20, std::string("\1\0", 2)), VELMORA_ERR_BAD_FILE_FORMAT},
        {"bytes after the body", good + "x", VELMORA_ERR_BAD_FILE_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.bytes);
        EXPECT_EQ(open_state(path).first, c.code);
    }

    // A device whose counts differ from the saving one's reads a block of another size.
    write_file(path, good);
    for (const auto& other : {std::vector<ConfigShape>{{2, 3, 0, 5, 2}, {1, 2, 1, 4, 1}},
                              std::vector<ConfigShape>{{2, 3, 0, 3, 2}, {1, 2, 1, 4, 1}},
                              std::vector<ConfigShape>{{2, 3, 0, 4, 2}}}) {
        StateStandIn::shapes = other;
        EXPECT_EQ(open_state(path).first, VELMORA_ERR_BAD_FILE_FORMAT);
    }
    StateStandIn::shapes = shapes();

    EXPECT_EQ(open_state(folder.file("missing")).first, VELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(open_state(folder.path()).first, VELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_TRUE(folder.entries() == std::vector<std::string>{"state.vst"});

    // Without a back end for kind 0 the kind is refused as not provided.
    OrvanecAPI::Hardware::stateFileReaders()[OrvanecAPI::kStateKindFpga] = nullptr;
    EXPECT_EQ(open_state(path).first, VELMORA_ERR_NOT_IMPLEMENTED);
}

// A save that fails leaves the file it would have replaced as it was and nothing beside it.
TEST_F(StateFrame, FailedSaveKeepsThePreviousFile) {
    const std::string path = folder.file("state.vst");
    ASSERT_EQ(save_state(saved, path), VELMORA_ERR_OK);
    const std::string previous = read_file(path);

    // The body fails after it has written part of itself.
    EXPECT_EQ(save_state(saved, path,
                         [](vmu::file_handle* f) {
                             vmu::file_write(*f, "partial", 7);
                             throw VELMORA_ERR_DEVICE_CONTENTION;
                         }),
              VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(read_file(path), previous);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"state.vst"});

    // Places no file can be written to.
    EXPECT_EQ(save_state(saved, folder.file("no/such/folder")), VELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(save_state(saved, folder.path()), VELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(save_state(saved, ""), VELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(save_state(saved, path + "/inside"), VELMORA_ERR_FILE_DOES_NOT_EXIST);
    struct stat before {};
    if (::stat("/dev/full", &before) == 0) {
        EXPECT_EQ(save_state(saved, "/dev/full"), VELMORA_ERR_FILE_DOES_NOT_EXIST);
        struct stat after {};
        ASSERT_EQ(::stat("/dev/full", &after), 0);
        EXPECT_TRUE(S_ISCHR(after.st_mode)); // the device is not replaced by a file
    }
    EXPECT_EQ(read_file(path), previous);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"state.vst"});
}

// A folder the caller may not write to.
TEST_F(StateFrame, SaveIntoAReadOnlyFolderKeepsThePreviousFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "running as root: folder permissions do not bind";
    }
    const std::string path = folder.file("state.vst");
    ASSERT_EQ(save_state(saved, path), VELMORA_ERR_OK);
    const std::string previous = read_file(path);
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    EXPECT_EQ(save_state(saved, path), VELMORA_ERR_FILE_DOES_NOT_EXIST);
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(read_file(path), previous);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"state.vst"});
}

} // namespace
