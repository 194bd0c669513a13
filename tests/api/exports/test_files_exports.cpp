// The calibration file exports and opening a device from a saved-state file, through the C
// interface: the argument checks in their order with codes and location lines, the file's name
// and contents, a failed save that keeps the earlier file, a load that refuses another
// device's file and changes nothing, and the slot and *ph left alone by a failed opening.
#include "export_fixture.h"
#include "files_device.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace velmora_test;

namespace {

constexpr const char* kSave = "velmora_calibrate_save";
constexpr const char* kLoad = "velmora_calibrate_load";
constexpr const char* kFromFile = "velmora_initialize_from_file";

std::vector<ConfigShape> shapes() {
    return {ConfigShape{2, 3, 0, 4, 2}, ConfigShape{1, 2, 1, 4, 1}};
}

class FilesExports : public ExportTest {
protected:
    // A device of the given user configurations in a free slot, with the recording callback.
    FilesDevice& openFiles(std::vector<ConfigShape> configs = shapes(),
                           const char* serial = "1234ABCD") {
        int h = -1;
        velmora::hndl_new(&h);
        auto* device = new FilesDevice(std::move(configs), serial, h);
        velmora::setAmp(h, device);
        used_.push_back(h);
        EXPECT_EQ(velmora_error_set_callback(h, record_report), VELMORA_ERR_OK);
        return *device;
    }

    // The slot the next opening would take.
    static int nextSlot() {
        int h = -1;
        velmora::hndl_new(&h);
        return h;
    }

    TempFolder folder;
};

TEST_F(FilesExports, ChecksInOrder) {
    FilesDevice& device = openFiles();
    const int h = device.handle;
    const int bad = kBadHandle;
    const std::string dir = folder.path();
    write_file(folder.file("short.cal"), "\0\0\1\2"); // a block of another device's size
    int ph = -5;
    const std::vector<CheckRow> rows = {
        // the folder first, then the handle
        {"save null folder, bad handle", [&] { return velmora_calibrate_save(bad, nullptr, "x"); },
         VELMORA_ERR_STD_EXCEPTION, 2890, kSave, true},
        {"save null folder", [&] { return velmora_calibrate_save(h, nullptr, "x"); },
         VELMORA_ERR_STD_EXCEPTION, 2890, kSave, false},
        {"save bad handle", [&] { return velmora_calibrate_save(bad, dir.c_str(), "x"); },
         VELMORA_ERR_BAD_HANDLE, 0, kSave, true},
        {"save bad handle, no file name",
         [&] { return velmora_calibrate_save(bad, dir.c_str(), nullptr); }, VELMORA_ERR_BAD_HANDLE,
         0, kSave, true},
        {"save into a missing folder",
         [&] { return velmora_calibrate_save(h, (dir + "/none").c_str(), "x"); },
         VELMORA_ERR_FILE_DOES_NOT_EXIST, 2903, kSave, false},
        {"load null folder, bad handle", [&] { return velmora_calibrate_load(bad, nullptr, "x"); },
         VELMORA_ERR_STD_EXCEPTION, 2920, kLoad, true},
        {"load null folder", [&] { return velmora_calibrate_load(h, nullptr, nullptr); },
         VELMORA_ERR_STD_EXCEPTION, 2920, kLoad, false},
        {"load bad handle", [&] { return velmora_calibrate_load(bad, dir.c_str(), "x"); },
         VELMORA_ERR_BAD_HANDLE, 0, kLoad, true},
        // a missing file is the device operation's to refuse
        {"load missing file", [&] { return velmora_calibrate_load(h, dir.c_str(), "missing"); },
         VELMORA_ERR_BAD_FILE_FORMAT, 0, kLoad, false},
        {"load file of another size",
         [&] { return velmora_calibrate_load(h, dir.c_str(), "short.cal"); },
         VELMORA_ERR_BAD_FILE_FORMAT, 2935, kLoad, false},
        // opening: reported under no handle
        {"from file null ph", [&] { return velmora_initialize_from_file(nullptr, "x"); },
         VELMORA_ERR_RETURN_POINTER_NULL, 745, kFromFile, true},
        {"from file null ph and name",
         [&] { return velmora_initialize_from_file(nullptr, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 745, kFromFile, true},
        {"from file null name", [&] { return velmora_initialize_from_file(&ph, nullptr); },
         VELMORA_ERR_ARGUMENT_POINTER_NULL, 747, kFromFile, true},
        {"from file missing", [&] { return velmora_initialize_from_file(&ph, "/no/such/state"); },
         VELMORA_ERR_FILE_DOES_NOT_EXIST, 0, kFromFile, true},
    };
    check_rows(rows);
    EXPECT_EQ(ph, -5);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"short.cal"});

    // The load's refusal of a missing file names the device operation.
    const Outcome o = outcome_of([&] { return velmora_calibrate_load(h, dir.c_str(), "none"); });
    EXPECT_TRUE(
        is_location_line(o.lines.at(0), location("hardware", 147, "loadCalibrationFromFile")));
}

// The file is named after the serial number without a file name (null or empty), else the
// folder, "/" and the name as given; it holds the device's block and nothing else.
TEST_F(FilesExports, SaveNamesAndWritesTheCalibrationFile) {
    FilesDevice& device = openFiles();
    device.fillTables();
    const std::string block = block_by_hand(device);
    const int h = device.handle;

    EXPECT_EQ(velmora_calibrate_save(h, folder.path().c_str(), nullptr), VELMORA_ERR_OK);
    EXPECT_EQ(read_file(folder.file("vac_1234ABCD")), block);
    std::filesystem::remove(folder.file("vac_1234ABCD"));
    EXPECT_EQ(velmora_calibrate_save(h, folder.path().c_str(), ""), VELMORA_ERR_OK);
    EXPECT_EQ(read_file(folder.file("vac_1234ABCD")), block);
    EXPECT_EQ(velmora_calibrate_save(h, (folder.path() + "/").c_str(), "cal.bin"), VELMORA_ERR_OK);
    EXPECT_EQ(read_file(folder.file("cal.bin")), block);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"cal.bin", "vac_1234ABCD"}));
    EXPECT_TRUE(reported_codes().empty());

    // A bad handle touches no file, an existing one included.
    write_file(folder.file("cal.bin"), "kept");
    EXPECT_EQ(velmora_calibrate_save(kBadHandle, folder.path().c_str(), "cal.bin"),
              VELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(read_file(folder.file("cal.bin")), "kept");
}

// A save that fails part-way or cannot write its file leaves the earlier file as it was.
TEST_F(FilesExports, FailedSaveKeepsTheEarlierFile) {
    FilesDevice& device = openFiles();
    const int h = device.handle;
    ASSERT_EQ(velmora_calibrate_save(h, folder.path().c_str(), "cal.bin"), VELMORA_ERR_OK);
    const std::string earlier = read_file(folder.file("cal.bin"));

    // The device can no longer describe its second user configuration: the block fails after
    // its first part.
    device.configs.pop_back();
    const Outcome o =
        outcome_of([&] { return velmora_calibrate_save(h, folder.path().c_str(), "cal.bin"); });
    EXPECT_EQ(o.code, VELMORA_ERR_STD_EXCEPTION);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_STD_EXCEPTION});
    EXPECT_EQ(read_file(folder.file("cal.bin")), earlier);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"cal.bin"});
    device.configs = shapes();

    struct stat st {};
    if (::stat("/dev/full", &st) == 0) {
        const Outcome full = outcome_of([&] { return velmora_calibrate_save(h, "/dev", "full"); });
        EXPECT_EQ(full.code, VELMORA_ERR_FILE_DOES_NOT_EXIST);
        EXPECT_TRUE(full.has_location(2903, kSave));
        ASSERT_EQ(::stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// A folder the caller may not write to.
TEST_F(FilesExports, SaveIntoAReadOnlyFolderKeepsTheEarlierFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "running as root: folder permissions do not bind";
    }
    FilesDevice& device = openFiles();
    const int h = device.handle;
    ASSERT_EQ(velmora_calibrate_save(h, folder.path().c_str(), "cal.bin"), VELMORA_ERR_OK);
    const std::string earlier = read_file(folder.file("cal.bin"));
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    const Outcome locked =
        outcome_of([&] { return velmora_calibrate_save(h, folder.path().c_str(), "cal.bin"); });
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(locked.code, VELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_TRUE(locked.has_location(2903, kSave));
    EXPECT_EQ(read_file(folder.file("cal.bin")), earlier);
}

// A saved file loads into another device of the same counts: every table of every user
// configuration, both calibrations switched on. A file of a device with another channel or
// user-configuration count is refused and changes nothing.
TEST_F(FilesExports, LoadReadsTheFileOfTheSameCountsOnly) {
    FilesDevice& source = openFiles();
    source.fillTables();
    ASSERT_EQ(velmora_calibrate_save(source.handle, folder.path().c_str(), "cal.bin"),
              VELMORA_ERR_OK);

    FilesDevice& target = openFiles();
    ASSERT_EQ(velmora_calibrate_load(target.handle, folder.path().c_str(), "cal.bin"),
              VELMORA_ERR_OK);
    for (int u = 0; u < 2; ++u) {
        EXPECT_EQ(target.calibration.adcOffsetTables.entry(u),
                  source.calibration.adcOffsetTables.entry(u));
        EXPECT_EQ(target.calibration.scaleOffsetTables.entry(u),
                  source.calibration.scaleOffsetTables.entry(u));
        EXPECT_EQ(target.calibration.stimulusDacOffsetTables.entry(u),
                  source.calibration.stimulusDacOffsetTables.entry(u));
    }
    EXPECT_EQ(target.calls,
              (std::vector<std::string>{"autoCalibrateEnable 1", "autoScaleEnable 1"}));

    for (const auto& other : {std::vector<ConfigShape>{{2, 3, 0, 5, 2}, {1, 2, 1, 4, 1}},
                              std::vector<ConfigShape>{{2, 3, 0, 4, 2}},
                              std::vector<ConfigShape>{{2, 3, 0, 4, 2}, {1, 2, 1, 4, 1}, {}}}) {
        FilesDevice& foreign = openFiles(other);
        foreign.fillTables();
        const auto before = foreign.calibration.adcOffsetTables.entry(0);
        const Outcome o = outcome_of([&] {
            return velmora_calibrate_load(foreign.handle, folder.path().c_str(), "cal.bin");
        });
        EXPECT_EQ(o.code, VELMORA_ERR_BAD_FILE_FORMAT);
        EXPECT_TRUE(o.has_location(2935, kLoad));
        EXPECT_EQ(foreign.calibration.adcOffsetTables.entry(0), before);
        EXPECT_TRUE(foreign.calls.empty());
    }
}

// Opening from a saved state: the device its back end builds takes the lowest free slot and
// its handle goes to *ph; a device that is not attached, a file cut anywhere or a kind no back
// end reads gives its code, leaves *ph and the slot free, and reaches no error callback.
TEST_F(FilesExports, InitializeFromFileOpensTheSavedDevice) {
    const StandInBackEnd backEnd;
    StateStandIn::shapes = shapes();
    StateStandIn::connected = "1234ABCD";
    FilesDevice saved(shapes());
    saved.fillTables();
    saved.autoScaleEnabled = true;
    const std::string path = folder.file("state.vst");
    OrvanecAPI::Hardware::writeStateFile(
        path.c_str(), OrvanecAPI::kStateKindFpga,
        [&](vmu::file_handle* f) { StateStandIn::writeBody(saved, f); });

    const int slot = nextSlot();
    int ph = -5;
    ASSERT_EQ(velmora_initialize_from_file(&ph, path.c_str()), VELMORA_ERR_OK);
    ASSERT_EQ(ph, slot);
    used_.push_back(ph);
    auto* opened = dynamic_cast<FilesDevice*>(velmora::amp(ph));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->handle, ph);
    EXPECT_EQ(opened->calibration.scaleTables.entry(1), saved.calibration.scaleTables.entry(1));
    EXPECT_TRUE(opened->autoScaleEnabled);

    const int next = nextSlot();
    StateStandIn::connected = "ANOTHER";
    int kept = -5;
    Outcome o = outcome_of([&] { return velmora_initialize_from_file(&kept, path.c_str()); });
    EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_TRUE(o.has_location(758, kFromFile));
    EXPECT_TRUE(o.reports.empty());
    EXPECT_EQ(kept, -5);
    EXPECT_EQ(nextSlot(), next);
    StateStandIn::connected = "1234ABCD";

    const std::string whole = read_file(path);
    for (std::size_t n = 0; n < whole.size(); n += 7) {
        write_file(path, whole.substr(0, n));
        o = outcome_of([&] { return velmora_initialize_from_file(&kept, path.c_str()); });
        EXPECT_EQ(o.code, VELMORA_ERR_BAD_FILE_FORMAT) << "cut at " << n;
        EXPECT_TRUE(o.reports.empty());
    }
    EXPECT_EQ(kept, -5);
    EXPECT_EQ(nextSlot(), next);

    write_file(path, whole);
    OrvanecAPI::Hardware::stateFileReaders()[OrvanecAPI::kStateKindFpga] = nullptr;
    EXPECT_EQ(outcome_of([&] { return velmora_initialize_from_file(&kept, path.c_str()); }).code,
              VELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kept, -5);
    EXPECT_EQ(nextSlot(), next);
}

} // namespace
