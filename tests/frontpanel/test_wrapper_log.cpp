// The wrapper's call log and block log: record shapes, dumps, and no files without logging.
#include "sim_control.h"

#include "frontpanel/frontpanel_debug.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// Drives okCUsbFrontPanelDebug against the simulated FrontPanel module and checks the text it
// leaves on disk. The fixture gives each of its tests an empty working folder, so the relative log
// names land there and can be read back with this helper. One test holds the wrapper's worker back
// to make queued writes merge, the others cover odd lengths and logging switched off. The last
// test needs no files and looks at the simulator's call list instead. A file that cannot be opened
// reads as empty text, so a missing log shows up as a failed search.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs in an empty folder of its own, since the block log's name is relative.
class WrapperLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        attach_test_module();
        // Saved before the folder changes, since TearDown needs it to get back.
        previous = std::filesystem::current_path();
        // Process id and test name keep runs in parallel from sharing a folder.
        folder = std::filesystem::temp_directory_path() /
                 ("velmora_fplog_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(folder);
    }
    void TearDown() override {
        // Leaves the folder before deleting it, so the process is not left in a removed directory.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path previous;
    std::filesystem::path folder;
};

TEST_F(WrapperLogTest, RecordsShowMergedWritesAndReadsAsTheyWereMade) {
    {
        okCUsbFrontPanelDebug device("hw_log.txt", true);
        ASSERT_EQ(device.OpenBySerial(kSerial), 0);
        ASSERT_EQ(device.ConfigureFPGA(frontPanelLibraryFolder() + "/orvaneplus.bit"), 0);
        // A read that waits for data holds the transfer lock, so the worker cannot take the
        // writes before all five are queued, however slowly this thread runs; the time-out only
        // bounds a hang. The read ends as a timed-out transfer, and the worker takes the writes.
        FPSIM(fpsim_set_pipe_timeout_ms)(60000);
        std::atomic<bool> readReturned{false};
        // Captures locals by reference, so the thread must be joined before this block ends.
        std::thread reader([&device, &readReturned] {
            unsigned char held[64];
            (void)device.ReadFromBlockPipeOut(0xA1, 2, 64, held);
            readReturned = true;
        });
        // Also stops when the read has returned, since a read that never waits would otherwise
        // keep this loop spinning forever.
        while (FPSIM(fpsim_waiting_reads)() == 0 && !readReturned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // EXPECT, not ASSERT: an early return here would destroy a joinable thread and terminate
        // the program.
        EXPECT_FALSE(readReturned) << "the read did not wait, so nothing held the writes back";
        const unsigned char packet[4] = {0x12, 0x34, 0x56, 0x78};
        for (int i = 0; i < 5; ++i) {
            device.WriteToBlockPipeIn(0x90, 2, 4, packet, true);
        }
        // Comes after all five writes are queued; ending the read sooner would let the worker take
        // only some of them.
        FPSIM(fpsim_inject_fault)(kSerial, FPSIM_FAULT_TIMEOUT, 1);
        reader.join();
        FPSIM(fpsim_set_pipe_timeout_ms)(0);
        (void)device.GetWireOutValue(0x20);
        device.logMarker("acquire start");
        unsigned char buffer[0x40];
        // Byte i holds the value i, so each dumped word shows which offset it came from.
        for (int i = 0; i < 0x40; ++i) {
            buffer[i] = static_cast<unsigned char>(i);
        }
        // Nothing to read: the read fails, and the dumps still cover the requested length.
        (void)device.ReadFromBlockPipeOut(0xA0, 0x40, 0x40, buffer);
    }
    // Read only after the block above has destroyed the device.
    const std::string log = read_text("hw_log.txt");
    EXPECT_NE(log.find("################################################## timestamp = "),
              std::string::npos);
    // Numbers are hexadecimal: five writes of 4 bytes make 20, shown as 14. Each group is two
    // little-endian 16-bit words, the later one first, so 12 34 56 78 becomes 7856_3412.
    EXPECT_NE(log.find("WriteToBlockPipeIn epAddr=90, blockSize=2, length=14, data=\n\t"
                       "7856_3412 7856_3412 7856_3412 7856_3412 7856_3412\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("WriteToBlockPipeIn", log.find("length=14") + 1), std::string::npos)
        << "five merged writes are one record";
    EXPECT_NE(log.find("GetWireOutValue epAddr=20, val="), std::string::npos);
    EXPECT_NE(log.find("acquire start"), std::string::npos);
    EXPECT_NE(log.find("ReadFromBlockPipeOut epAddr=a0, blockSize=40, length=40, data=\n"),
              std::string::npos);
    // A row covers 32 bytes, so row 1 begins with byte 0x20 and reads 2322_2120.
    EXPECT_NE(log.find("\n0       0302_0100 0706_0504"), std::string::npos) << log;
    EXPECT_NE(log.find("\n1       2322_2120"), std::string::npos) << log;
    EXPECT_NE(log.find("\n\t actual_length="), std::string::npos);

    const std::string block = read_text("hw_log_block_pipe_out_a0.txt");
    // Searching backwards from position 0 can match only at the very start of the file.
    ASSERT_EQ(block.rfind("acquire start", 0), 0U) << block;
    // Skips the marker's text, so the first getline yields the empty remainder of its line.
    std::istringstream lines(block.substr(std::string("acquire start").size()));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.size(), 4U) << line;
        ++count;
    }
    // 0x40 bytes at one 16-bit word per line give 32 lines.
    EXPECT_EQ(count, 32);
    EXPECT_NE(block.find("\n0100\n0302\n"), std::string::npos);
}

TEST_F(WrapperLogTest, ALengthOfOddBytesIsDumpedWithoutReadingPastIt) {
    // The sanitizer catches a read past the six bytes; the dump marks the missing bytes.
    okCUsbFrontPanelDebug device("hw_log.txt", true);
    ASSERT_EQ(device.OpenBySerial(kSerial), 0);
    // Allocated at exactly six bytes, so reading a full second group of four would leave the
    // allocation.
    auto bytes = std::make_unique<unsigned char[]>(6);
    for (int i = 0; i < 6; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i + 1);
    }
    device.WriteToPipeIn(0x80, 6, bytes.get(), false);
    device.logMarker("");
    // Bytes 1 to 6 form the words 0201, 0403 and 0605; the second group lacks its upper word,
    // hence the dots.
    EXPECT_NE(read_text("hw_log.txt").find("length=6, data=\n\t0403_0201 ...._0605\n"),
              std::string::npos)
        << read_text("hw_log.txt");
}

TEST_F(WrapperLogTest, WithoutLoggingNoFileIsMade) {
    {
        okCUsbFrontPanelDebug device("hw_log.txt", false);
        ASSERT_EQ(device.OpenBySerial(kSerial), 0);
        const unsigned char packet[4] = {};
        device.WriteToBlockPipeIn(0x90, 2, 4, packet, true);
        device.logMarker("Zap Start");
        (void)device.GetWireOutValue(0x20);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Uses no fixture folder, as logging is off.
TEST(WrapperInput, BadWriteArgumentsAreRefusedAndQueueNothing) {
    attach_test_module();
    okCUsbFrontPanelDebug device("hw_log.txt", false);
    ASSERT_EQ(device.OpenBySerial(kSerial), 0);
    ASSERT_EQ(device.ConfigureFPGA(frontPanelLibraryFolder() + "/orvaneplus.bit"), 0);
    // Drops the calls made while opening and configuring, so the list below holds only what
    // follows.
    FPSIM(fpsim_clear_logs)(nullptr);
    const unsigned char packet[4] = {};
    // Both the queued and the direct path must refuse a negative length and a null buffer.
    for (const bool queued : {true, false}) {
        EXPECT_EQ(device.WriteToBlockPipeIn(0x90, 2, -4, packet, queued), kFrontPanelNeutralError);
        EXPECT_EQ(device.WriteToBlockPipeIn(0x90, 2, 4, nullptr, queued), kFrontPanelNeutralError);
        EXPECT_EQ(device.WriteToPipeIn(0x80, -1, packet, queued), kFrontPanelNeutralError);
        EXPECT_EQ(device.WriteToPipeIn(0x80, 4, nullptr, queued), kFrontPanelNeutralError);
    }
    (void)device.GetWireOutValue(0x20);
    for (const auto& call : sim_calls()) {
        EXPECT_NE(call.kind, FPSIM_CALL_WRITE_PIPE);
        EXPECT_NE(call.kind, FPSIM_CALL_WRITE_BLOCK_PIPE);
    }
}

} // namespace
