/*
 * Wraps Linux file, loader and scheduling calls so that failures come back as plain values:
 * invalid_file_handle, -1, false, null or an empty string. File functions work on a raw descriptor
 * that the caller owns from opening until file_close; reads and writes advance its one position,
 * which file_seek moves. DynamicLibrary keeps one dlopen handle that symbol and folder depend on
 * until close or the next open. The priority code changes only the calling thread, measured from
 * the process's own nice value.
 */
#include "vmu/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

// read_le and write_le copy object bytes without swapping them; on a big-endian machine the bytes
// 01 00 would read as 256 instead of 1.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file formats are little-endian");

namespace vmu {

std::int64_t steady_ms() {
    using namespace std::chrono;
    // The clock's starting point is arbitrary, so only the difference of two results means
    // anything. The cast drops the fraction: 1999 microseconds give 1.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- Files ------------------------------------------------------------------------------

file_handle file_create(const char* path) {
    if (path == nullptr) {
        return invalid_file_handle;
    }
    int fd;
    // A signal can interrupt open before it yields a descriptor; only that error is tried again.
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? invalid_file_handle : fd;
}

namespace {
// Shared by both ways of opening: mode is O_RDONLY or O_RDWR, and without O_CREAT a missing file
// is a failure.
file_handle open_existing(const char* path, int mode) {
    if (path == nullptr) {
        return invalid_file_handle;
    }
    int fd;
    do {
        fd = ::open(path, mode | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return invalid_file_handle;
    }
    struct stat st {};
    // Opening a directory for reading succeeds, so the type is checked on the open descriptor.
    // Directories, pipes and devices are refused, and the descriptor is closed first so that it
    // does not leak.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return invalid_file_handle;
    }
    return fd;
}
} // namespace

file_handle file_open_read(const char* path) { return open_existing(path, O_RDONLY); }

file_handle file_open_read_write(const char* path) { return open_existing(path, O_RDWR); }

bool file_close(file_handle handle) {
    if (handle == invalid_file_handle) {
        return true;
    }
    // A close interrupted by a signal has still released the descriptor on Linux.
    return ::close(handle) == 0 || errno == EINTR;
}

std::ptrdiff_t file_read(file_handle handle, void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(handle, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // Zero means the end of the file, so the count may be short: asking for 16 bytes of a
        // 10-byte file reads 10, then 0, and returns 10.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(done);
}

bool file_write(file_handle handle, const void* buffer, std::size_t size) {
    const auto* in = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(handle, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // No progress without an error would repeat this loop forever, so it counts as a failure.
        // Bytes written by earlier rounds stay in the file.
        if (n == 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t file_seek(file_handle handle, std::int64_t offset, int whence) {
    const off_t pos = ::lseek(handle, static_cast<off_t>(offset), whence);
    return pos < 0 ? -1 : static_cast<std::int64_t>(pos);
}

std::int64_t file_size(file_handle handle) {
    struct stat st {};
    // Asking the descriptor rather than seeking to the end leaves the file position where it was.
    if (::fstat(handle, &st) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(st.st_size);
}

bool file_flush(file_handle handle) { return ::fsync(handle) == 0; }

// ---- Dynamic loading ----------------------------------------------------------------------

std::string platform_library_name(const std::string& windows_name) {
    const std::string suffix = ".dll";
    // The match is case-sensitive, and the strict comparison leaves a bare ".dll" unchanged, as it
    // has no name to put after "lib".
    if (windows_name.size() > suffix.size() &&
        windows_name.compare(windows_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return "lib" + windows_name.substr(0, windows_name.size() - suffix.size()) + ".so";
    }
    return windows_name;
}

bool DynamicLibrary::open(const std::string& name) {
    // The previous library goes first, so a failed open leaves nothing loaded.
    close();
    error_.clear();
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "dlopen failed";
        return false;
    }
    return true;
}

// Addresses obtained from symbol() must not be used afterwards, since the code may be unmapped.
// Clearing the handle makes a second call, such as the destructor's, do nothing.
void DynamicLibrary::close() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void* DynamicLibrary::symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) {
        return nullptr;
    }
    return ::dlsym(handle_, name);
}

std::string DynamicLibrary::folder() const {
    if (handle_ == nullptr) {
        return {};
    }
    // Any symbol of the library tells dladdr which file it came from; the link map names it
    // even when the library exports nothing we know.
    void* link_map = nullptr;
    if (::dlinfo(handle_, RTLD_DI_LINKMAP, &link_map) == 0 && link_map != nullptr) {
        // The local variable hides the type of the same name, so the struct keyword is required
        // here.
        const auto* map = static_cast<const struct link_map*>(link_map);
        const std::string path = map->l_name != nullptr ? map->l_name : "";
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            return path.substr(0, slash);
        }
        return ".";
    }
    return {};
}

std::string module_folder(const void* address) {
    Dl_info info{};
    // Unlike dlinfo, dladdr reports failure with 0.
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// ---- Threads ------------------------------------------------------------------------------

void set_thread_priority(ThreadPriority priority) {
    // Always the normal policy: a real-time policy would pass to every thread started from this
    // one (the thread that runs the caller's callbacks among them) and let it run above every
    // normal task of its core.
    const sched_param param{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);

    // The nice value of the process (its main thread's), which `normal` gives back.
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    // -1 is also a valid nice value; only errno, cleared before the call, tells the two apart.
    if (base == -1 && errno != 0) {
        return;
    }
    int offset = 0;
    switch (priority) {
    case ThreadPriority::normal: offset = 0; break;
    case ThreadPriority::highest: offset = -10; break;
    case ThreadPriority::time_critical: offset = -15; break;
    }
    // Lower values get more processor time. With a base of -10, time_critical asks for -25 and is
    // held at -20.
    const int nice = std::clamp(base + offset, -20, 19);
    // Without the right to a lower nice value this fails with EACCES; the thread then keeps its
    // priority as it was.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
}

} // namespace vmu
