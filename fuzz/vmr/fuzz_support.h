// Helpers of the recording fuzz targets.
#pragma once

#include "vmu/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>

namespace vmr_fuzz {

// An anonymous in-memory file holding the bytes, positioned at 0.
inline vmu::FileHandle memory_file(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("vmr_fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        return vmu::FileHandle();
    }
    vmu::FileHandle file(fd);
    if (size != 0 && !vmu::file_write(fd, data, size)) {
        return vmu::FileHandle();
    }
    vmu::file_seek(fd, 0, SEEK_SET);
    return file;
}

// Sends the reader's diagnostic lines nowhere while fuzzing.
inline void silence_stdout() {
    struct null_buffer : std::streambuf {
        int overflow(int c) override { return c; }
    };
    static null_buffer sink;
    std::cout.rdbuf(&sink);
}

} // namespace vmr_fuzz
