/*
 * Checks the vmu platform layer on Linux: file access and its owning handle, loading of shared
 * libraries, and thread priorities. The tests that need real files write into a temporary folder
 * of their own, and ask the kernel about raw descriptors to see whether a handle has really
 * closed. The loading test relies on the system's libm, and the priority test works on a thread of
 * its own, so the test runner's thread keeps its settings.
 */
#include "vmu/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace {

// Removes the folder and its contents on destruction. Declare it before the file handles, as the
// tests do, so that they close first.
class TempDir {
public:
    TempDir() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/velmora_platform_XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// F_GETFD changes nothing and fails on a closed descriptor. The kernel reuses the lowest free
// number, so ask before another file is opened.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Files, LittleEndianRoundTripAndShortReads) {
    TempDir dir;
    const std::string path = dir.file("values.bin");
    {
        vmu::FileHandle file(vmu::file_create(path.c_str()));
        ASSERT_TRUE(file.valid());
        EXPECT_TRUE(vmu::write_le<std::uint16_t>(file.get(), 0x1234));
        EXPECT_TRUE(vmu::write_le<std::int32_t>(file.get(), -2));
        EXPECT_TRUE(vmu::write_le<double>(file.get(), 0.5));
        EXPECT_TRUE(vmu::file_flush(file.get()));
        // 2 + 4 + 8 bytes, with no padding between the values.
        EXPECT_EQ(vmu::file_size(file.get()), 14);
    }
    vmu::FileHandle file(vmu::file_open_read(path.c_str()));
    ASSERT_TRUE(file.valid());
    unsigned char first[2];
    ASSERT_TRUE(vmu::file_read_exact(file.get(), first, 2));
    EXPECT_EQ(first[0], 0x34); // little-endian on disk
    EXPECT_EQ(first[1], 0x12);
    std::int32_t i = 0;
    double d = 0;
    EXPECT_TRUE(vmu::read_le(file.get(), i));
    EXPECT_TRUE(vmu::read_le(file.get(), d));
    EXPECT_EQ(i, -2);
    EXPECT_EQ(d, 0.5);
    // At the end of the file a read comes back short, and the value is left alone.
    std::int32_t untouched = 77;
    EXPECT_FALSE(vmu::read_le(file.get(), untouched));
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(vmu::file_seek(file.get(), 1, SEEK_SET), 1);
    char buffer[64];
    // From offset 1 of 14 bytes, 13 are left. file_read returns the short count, where read_le
    // reports failure.
    EXPECT_EQ(vmu::file_read(file.get(), buffer, sizeof buffer), 13);
}

TEST(Files, FailuresAreReported) {
    EXPECT_EQ(vmu::file_open_read("/nonexistent/velmora/file"), vmu::invalid_file_handle);
    // Linux lets a folder be opened for reading, so file_open_read has to turn it down itself.
    EXPECT_EQ(vmu::file_open_read("/tmp"), vmu::invalid_file_handle); // a folder is no file
    EXPECT_EQ(vmu::file_create("/nonexistent/velmora/file"), vmu::invalid_file_handle);
    EXPECT_EQ(vmu::file_create(nullptr), vmu::invalid_file_handle);
    // A full device: the write fails instead of pretending.
    vmu::FileHandle full(vmu::file_create("/dev/full"));
    if (!full.valid()) {
        GTEST_SKIP() << "/dev/full is not available here";
    }
    const char data[4096] = {};
    EXPECT_FALSE(vmu::file_write(full.get(), data, sizeof data));
}

TEST(Files, GuardClosesExactlyOnce) {
    TempDir dir;
    const std::string path = dir.file("guard.bin");
    int raw = -1;
    {
        vmu::FileHandle file(vmu::file_create(path.c_str()));
        // The number is kept because the handle is gone once the block ends.
        raw = file.get();
        ASSERT_TRUE(fd_open(raw));
    }
    EXPECT_FALSE(fd_open(raw));

    vmu::FileHandle early(vmu::file_create(path.c_str()));
    EXPECT_TRUE(early.close());
    EXPECT_FALSE(early.valid());
    EXPECT_TRUE(early.close()); // a second close is a no-op

    { vmu::FileHandle empty; } // the empty value closes nothing
    vmu::FileHandle moved(vmu::file_create(path.c_str()));
    vmu::FileHandle target(std::move(moved));
    // The source must give up its descriptor, or both destructors would close the same one.
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(fd_open(target.get()));
}

TEST(DynamicLoading, NamesAndFolders) {
    // A name ending in .dll gains the prefix lib and ends in .so instead; the libm name below
    // passes unchanged.
    EXPECT_EQ(vmu::platform_library_name("okFrontPanel.dll"), "libokFrontPanel.so");
    EXPECT_EQ(vmu::platform_library_name("okFrontPanel_64.dll"), "libokFrontPanel_64.so");
    EXPECT_EQ(vmu::platform_library_name("libm.so.6"), "libm.so.6");

    vmu::DynamicLibrary missing;
    EXPECT_FALSE(missing.open("libvelmora_no_such_library.so"));
    EXPECT_FALSE(missing.error().empty());
    EXPECT_EQ(missing.symbol("anything"), nullptr);

    vmu::DynamicLibrary libm;
    ASSERT_TRUE(libm.open("libm.so.6"));
    void* cosine = libm.symbol("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(libm.symbol("velmora_no_such_symbol"), nullptr);
    const std::string folder = libm.folder();
    EXPECT_FALSE(folder.empty());
    EXPECT_TRUE(std::filesystem::exists(folder));
    // An address inside the library is enough to find its folder.
    EXPECT_EQ(vmu::module_folder(cosine), folder);
}

TEST(Threads, PriorityRequestNeverFails) {
    // Without the right to raise it the priority stays as it was; nothing is reported.
    std::thread worker([] {
        vmu::set_thread_priority(vmu::ThreadPriority::highest);
        vmu::set_thread_priority(vmu::ThreadPriority::time_critical);
        // Normal is requested last: if the raises were granted, this must bring the thread back to
        // SCHED_OTHER, and if they were refused, the policy never changed. The check holds either
        // way.
        vmu::set_thread_priority(vmu::ThreadPriority::normal);
        int policy = -1;
        sched_param param{};
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
        EXPECT_EQ(policy, SCHED_OTHER);
    });
    worker.join();
}

} // namespace
