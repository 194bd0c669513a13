// Metadata items: found by position whatever their number, and read from a file into no more
// memory than the file's own bytes plus a fixed amount.
#include "vmr/vmr_file.h"
#include "vmr_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

using OrvanecAPI::vmr_file_header;
using OrvanecAPI::vmr_header_status;
using OrvanecAPI::vmr_metadata;
using vmr_test::bytes;

// Item i: key 1000 + i and i % 7 bytes of value i.
void fill(vmr_metadata& m, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const bytes value(i % 7, static_cast<std::uint8_t>(i));
        m.add(static_cast<std::uint32_t>(1000 + i), value.data(),
              static_cast<std::uint32_t>(value.size()));
    }
}

void expect_items(const vmr_metadata& m, std::size_t n) {
    ASSERT_EQ(m.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const vmr_metadata::item it = m.at(i);
        ASSERT_EQ(it.key, 1000 + i) << i;
        ASSERT_EQ(it.size, i % 7) << i;
        for (std::uint32_t k = 0; k < it.size; ++k) {
            ASSERT_EQ(it.data[k], static_cast<std::uint8_t>(i)) << i;
        }
    }
}

TEST(VmrMetadata, ItemsAreFoundByPositionWhateverTheirNumber) {
    for (std::size_t n :
         {std::size_t{0}, std::size_t{1}, vmr_metadata::max_checkpoints,
          vmr_metadata::max_checkpoints + 1, 5 * vmr_metadata::max_checkpoints + 3}) {
        SCOPED_TRACE(n);
        vmr_metadata m;
        fill(m, n);
        expect_items(m, n);
    }
    // Stored as the file keeps them: key, length, bytes.
    vmr_metadata m;
    m.add(0x01020304, "ab", 2);
    EXPECT_EQ(m.stored_bytes(), (bytes{4, 3, 2, 1, 2, 0, 0, 0, 'a', 'b'}));
}

// Writes the header bytes to a file and reads them back.
vmr_header_status read_back(const bytes& file_bytes, vmr_file_header& header, std::int64_t& size) {
    vmr_test::TempDir dir;
    const std::string path = dir.file("header.vmr");
    vmr_test::write_file(path, file_bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    size = static_cast<std::int64_t>(file_bytes.size());
    const vmr_header_status status = header.read(fd, size);
    ::close(fd);
    return status;
}

TEST(VmrMetadata, ManyItemsTakeNoMoreMemoryThanTheFileHolds) {
    vmr_file_header written;
    written.version = 1;
    written.channels = 1;
    written.bits_per_sample = 16;
    written.samples_per_frame = 1024;
    written.scales = {1.0};
    written.labels = {"Ch1"};
    const std::size_t n = 200000; // empty and short items: the costliest per byte of file
    fill(written.metadata, n);
    bytes file_bytes = written.serialize();

    vmr_file_header header;
    std::int64_t size = 0;
    ASSERT_EQ(read_back(file_bytes, header, size), vmr_header_status::ok);
    expect_items(header.metadata, n);
    EXPECT_LE(header.metadata.stored_bytes().capacity(), static_cast<std::size_t>(size));

    // A block whose size field understates its items still stays within the file.
    const std::size_t declared_at = 39;
    std::memset(file_bytes.data() + declared_at, 0, 4);
    file_bytes[declared_at] = 4;
    vmr_file_header lied;
    ASSERT_EQ(read_back(file_bytes, lied, size), vmr_header_status::ok);
    EXPECT_EQ(lied.metadata.size(), n);
    EXPECT_LE(lied.metadata.stored_bytes().capacity(), static_cast<std::size_t>(size));
}

} // namespace
