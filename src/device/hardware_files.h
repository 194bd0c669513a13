// What the device's own files share: the file that replaces its predecessor whole or not at
// all, and the frame of the saved-state file.
//
// Files the library writes (the calibration file, the saved-state file) are complete or
// absent: they are written to a temporary file in the same folder, flushed to the storage
// device and renamed over the old file, so a failed save leaves the previous file as it was.
// Every failure to write such a file is VELMORA_ERR_FILE_DOES_NOT_EXIST, after a location line
// naming the caller's site.
#pragma once

#include "velmoraamp.h"
#include "vmu/platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace OrvanecAPI {

// A new version of the file at `path`, written through handle() and put in place by commit().
// Until then the file at `path` (if any) is untouched; a ReplacementFile destroyed without a
// commit removes what it wrote.
class ReplacementFile {
public:
    // Creates the temporary file beside `path`. A path whose folder cannot take a new file, or
    // that names something other than a regular file (a folder, a device such as /dev/full),
    // throws VELMORA_ERR_FILE_DOES_NOT_EXIST after a location line for (file, line, function).
    ReplacementFile(const std::string& path, const char* file, unsigned line, const char* function);
    ~ReplacementFile();

    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The open temporary file, positioned where the last write ended.
    vmu::file_handle* handle() { return &handle_; }

    // Flushes the temporary file to the storage device, closes it and renames it over `path`.
    // Any failure removes the temporary file and throws VELMORA_ERR_FILE_DOES_NOT_EXIST after
    // the location line given at construction.
    void commit();

private:
    [[noreturn]] void fail();

    std::string path_;
    std::string temporary_;
    vmu::file_handle handle_ = vmu::invalid_file_handle;
    const char* file_;
    unsigned line_;
    const char* function_;
};

// ---- Saved-state file frame -----------------------------------------------------------------
//
// Offset 0: the 18 bytes "VelmoraAmpState001" (no terminator); offset 18: the back-end kind,
// unsigned 16-bit little-endian; offset 20: the body of that back end, to the end of the file.

inline constexpr char kStateMagic[] = "VelmoraAmpState001";
inline constexpr std::size_t kStateMagicSize = sizeof kStateMagic - 1;
inline constexpr std::size_t kStateFrameSize = kStateMagicSize + 2;

// Back-end kinds of the frame.
inline constexpr std::uint16_t kStateKindFpga = 0;
inline constexpr std::uint16_t kStateKindKovo = 1;
inline constexpr std::uint16_t kStateKindCount = 2;

class Hardware;

// The FPGA back end's reader of a kind-0 body (hardware_opal_kelly_state.cpp): the device
// rebuilt from the file, as Hardware::StateFileReader promises.
std::unique_ptr<Hardware> readOpalKellyStateFile(vmu::file_handle* file, int handle);
// The Kovo back end's reader of a kind-1 body (hardware_kovo.cpp): this model keeps no state,
// so every such file is refused with VELMORA_ERR_BAD_FILE_FORMAT and no device is opened.
std::unique_ptr<Hardware> readKovoStateFile(vmu::file_handle* file, int handle);

} // namespace OrvanecAPI
