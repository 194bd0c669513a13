// The small platform layer under the library: file handles with checked little-endian
// transfers, the steady clock, dynamic loading, module paths and thread priority.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace vmu {

// ---- Clock --------------------------------------------------------------------------------

// Milliseconds of a monotonic clock (wall time, unaffected by clock changes).
std::int64_t steady_ms();

// ---- Files ------------------------------------------------------------------------------

using file_handle = int;
inline constexpr file_handle invalid_file_handle = -1;

// Creates (or truncates) a file for writing and reading. invalid_file_handle on failure.
file_handle file_create(const char* path);
// Opens an existing file for reading. invalid_file_handle on failure.
file_handle file_open_read(const char* path);
// Opens an existing file for reading and writing. invalid_file_handle on failure.
file_handle file_open_read_write(const char* path);
// Closes a handle; does nothing for invalid_file_handle. Returns false when close failed.
bool file_close(file_handle handle);

// Reads up to `size` bytes, retrying after interruptions and partial reads, until `size`
// bytes are read, the file ends or an error occurs. Returns the bytes read, or -1 on error.
std::ptrdiff_t file_read(file_handle handle, void* buffer, std::size_t size);
// Writes all `size` bytes. Returns false on any failure (a short write included).
bool file_write(file_handle handle, const void* buffer, std::size_t size);
// Moves the file position; returns the new position, or -1 on failure.
std::int64_t file_seek(file_handle handle, std::int64_t offset, int whence);
// Current size of the file, or -1 on failure.
std::int64_t file_size(file_handle handle);
// Pushes written data to the storage device. Returns false on failure.
bool file_flush(file_handle handle);

// Exactly `size` bytes or false (a short read is a failure).
inline bool file_read_exact(file_handle handle, void* buffer, std::size_t size) {
    return file_read(handle, buffer, size) == static_cast<std::ptrdiff_t>(size);
}

// Little-endian values of fixed width. The library runs on little-endian x86-64 only; the
// static_assert in platform.cpp guards that assumption.
template <class T>
bool read_le(file_handle handle, T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    T tmp;
    if (!file_read_exact(handle, &tmp, sizeof tmp)) {
        return false;
    }
    value = tmp;
    return true;
}

template <class T>
bool write_le(file_handle handle, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return file_write(handle, &value, sizeof value);
}

// Owns one file handle and closes it on scope exit. Owners that close the file themselves
// call close() (or release()), so a handle is never closed twice.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(file_handle handle) : handle_(handle) {}
    ~FileHandle() { close(); }

    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : handle_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }

    file_handle get() const { return handle_; }
    bool valid() const { return handle_ != invalid_file_handle; }
    explicit operator bool() const { return valid(); }

    // Closes the handle (if any) and empties the guard; false when the close failed.
    bool close() {
        if (handle_ == invalid_file_handle) {
            return true;
        }
        const bool ok = file_close(handle_);
        handle_ = invalid_file_handle;
        return ok;
    }

    file_handle release() {
        const file_handle h = handle_;
        handle_ = invalid_file_handle;
        return h;
    }

    void reset(file_handle handle) {
        close();
        handle_ = handle;
    }

private:
    file_handle handle_ = invalid_file_handle;
};

// ---- Dynamic loading ----------------------------------------------------------------------

// The shared-object name that stands for a Windows library name:
// "okFrontPanel.dll" -> "libokFrontPanel.so". Names without ".dll" are returned unchanged.
std::string platform_library_name(const std::string& windows_name);

// A loaded shared library. Closing is explicit or happens on destruction.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { close(); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads the named library (searched the usual way); false with error() set on failure.
    bool open(const std::string& name);
    void close();
    bool is_open() const { return handle_ != nullptr; }

    // The entry point of that name, or null when missing.
    void* symbol(const char* name) const;

    // The folder the library was loaded from (no trailing '/'); empty when unknown.
    std::string folder() const;

    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// The folder of the loaded module that contains `address` (for example a function of it).
std::string module_folder(const void* address);

// ---- Threads ------------------------------------------------------------------------------

enum class ThreadPriority {
    normal,
    highest,
    time_critical
};

// Sets the calling thread's priority within the normal scheduling policy (never a real-time
// one): `normal` is the process's own nice value, `highest` and `time_critical` a lower nice
// value where the system allows it; otherwise the nice value stays as it is, silently.
void set_thread_priority(ThreadPriority priority);

} // namespace vmu
