// Exports of the device's files: the calibration file (save and load) and opening a device
// from a saved-state file.
//
// The calibration file holds the calibration block and nothing else. Its path is the folder
// as given, then "/" and the file name, or "/vac_" and the device's serial number when no
// file name is given; nothing is normalised. The serial comes from the device, not the caller:
// it is used in a name only when it holds nothing but letters, digits, '_' and '-', so that no
// serial can lead a save or a load outside the caller's folder. A save replaces the file whole or not at all; a
// load accepts only a file of exactly the device's block size, so a file of a device with
// other counts changes nothing.
#include "api/orvane3000api.h"
#include "auto_compensation/auto_frame.h"
#include "device/hardware_files.h"

#include <memory>
#include <string>

using namespace velmora;

namespace {

// Location lines of the exports' refusals.
constexpr unsigned kLineSaveFolder = 2890;
constexpr unsigned kLineSaveCreate = 2903;
constexpr unsigned kLineSaveSerial = 2895;
constexpr unsigned kLineLoadFolder = 2920;
constexpr unsigned kLineLoadSize = 2935;
constexpr unsigned kLineLoadSerial = 2925;
constexpr unsigned kLineFromFilePointer = 745;
constexpr unsigned kLineFromFileName = 747;
constexpr unsigned kLineFromFileInit = 758;

bool isNameCharacter(char16_t ch) {
    return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') ||
           ch == u'_' || ch == u'-';
}

// The calibration file's path for the device. A serial with any other character (a separator,
// a dot, a character beyond ASCII whose low byte would be one) is refused with `code` at
// `line` before any path is built.
std::string calibrationPath(const Call& call, Hardware& device, const char* foldername,
                            const char* filename, unsigned line, VELMORA_ERRNUM code) {
    std::string path = foldername;
    if (filename == nullptr || *filename == '\0') {
        std::u16string serial;
        for (char16_t ch : device.hwProps.serial_number) {
            if (ch == 0) {
                break;
            }
            call.require(isNameCharacter(ch), line, code);
            serial.push_back(ch);
        }
        path += "/vac_" + vmu::narrow(serial);
    } else {
        path += "/";
        path += filename;
    }
    return path;
}

} // namespace

// A null folder is refused before the handle is looked at.
VELMORA_API VELMORA_ERRNUM velmora_calibrate_save(int h, const char* foldername,
                                                  const char* filename) {
    return traced(__func__, "h, foldername, filename", h, foldername, filename)
        .run(h, [&](Call& call) {
            call.require(foldername != nullptr, kLineSaveFolder, VELMORA_ERR_STD_EXCEPTION);
            Hardware& device = call.device();
            OrvanecAPI::ReplacementFile file(calibrationPath(call, device, foldername, filename,
                                                             kLineSaveSerial,
                                                             VELMORA_ERR_FILE_DOES_NOT_EXIST),
                                             kApiSource, kLineSaveCreate, call.function());
            device.saveCalibrationToFile(file.handle());
            file.commit();
        });
}

VELMORA_API VELMORA_ERRNUM velmora_calibrate_load(int h, const char* foldername,
                                                  const char* filename) {
    return traced(__func__, "h, foldername, filename", h, foldername, filename)
        .run(h, [&](Call& call) {
            call.require(foldername != nullptr, kLineLoadFolder, VELMORA_ERR_STD_EXCEPTION);
            Hardware& device = call.device();
            // The load replaces the tables a measurement writes into and switches both
            // calibrations on: refused, as the switches are, while another thread's procedure
            // runs.
            const OrvanecAPI::SwitchClaim claim(device, "loadCalibrationFromFile");
            const std::string path = calibrationPath(call, device, foldername, filename,
                                                     kLineLoadSerial, VELMORA_ERR_BAD_FILE_FORMAT);
            vmu::FileHandle file(vmu::file_open_read(path.c_str()));
            vmu::file_handle handle = file.get();
            // A file that cannot be opened is the device operation's to refuse.
            if (file) {
                call.require(vmu::file_size(handle) == device.calibrationBlockSize(), kLineLoadSize,
                             VELMORA_ERR_BAD_FILE_FORMAT);
            }
            device.loadCalibrationFromFile(&handle);
        });
}

// Errors are reported under no handle: no error callback and no console line. The slot chosen
// for the device is taken only by a device that opened; after a failure it is free again and
// *ph keeps its value.
VELMORA_API VELMORA_ERRNUM velmora_initialize_from_file(int* ph, const char* filename) {
    return traced(__func__, "ph, filename", ph, filename).run(kNoHandle, [&](Call& call) {
        call.require(ph != nullptr, kLineFromFilePointer, VELMORA_ERR_RETURN_POINTER_NULL);
        call.require(filename != nullptr, kLineFromFileName, VELMORA_ERR_ARGUMENT_POINTER_NULL);
        const vmu::LockGuard lock(enumerationMutex());
        SlotReservation slot;
        const int h = slot.handle();
        std::unique_ptr<Hardware> device = Hardware::loadHardwareFromFile(filename, h);
        const VELMORA_ERRNUM initError = device->initError;
        if (initError != VELMORA_ERR_OK) {
            device.reset();
            call.fail(kLineFromFileInit, initError);
        }
        slot.fill(device.release());
        *ph = h;
    });
}
