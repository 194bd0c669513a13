// The USB link's debug logs as a caller gets them: opening a Kovo through the C interface while
// the library's trace stream is set creates "usb_raw_log.txt" (empty) and "usb_pkt_log.txt" in
// the working directory, and the packet log receives one text per packet the device sent, in
// its line format; without the trace stream no file appears. The trace stream is the library's
// only switch for them (no export sets it), so these tests set it themselves.
#include "kovo_fixture.h"

#include "hardware_kovo/usb_debug_log.h"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kovo_device_test {
namespace {

constexpr double kTick = 25e-6;

std::string fileText(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The packet texts of a log: each begins with a line feed, so the text before the first one is
// empty and every later line is one packet.
std::vector<std::string> packetLines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = log.find('\n');
    while (at != std::string::npos) {
        const std::size_t next = log.find('\n', at + 1);
        lines.push_back(
            log.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    return lines;
}

// The log's kind text of a packet type.
std::string kindText(int type) {
    static const char* const kinds[] = {
        "NOP: ",           "Reset Ack: ",        "Error: ",
        "Buffer Credit: ", "Read Response: ",    "Stimulus Notify: ",
        "Sample Data: ",   "Acquire Stop Ack: ", "Debug Info: "};
    return type >= 0 && type <= 8 ? kinds[type] : "Unknown: ";
}

// One packet text taken apart: "D->H Packet " kind "[" length "] : " header bytes " " then
// each payload word as its two bytes in four hex digits and a blank.
struct PacketText {
    bool wellFormed = false;
    std::string kind;
    std::string length; // as written
    int words = 0;      // header byte 0
    int type = 0;       // header byte 1
    std::vector<std::string> payload;
};

PacketText parseLine(const std::string& line) {
    static const std::regex form(
        R"(D->H Packet ([A-Za-z ]+: )\[([0-9a-f]+)\] : ([0-9a-f]{2})([0-9a-f]{2}) ((?:[0-9a-f]{4} )*))");
    PacketText p;
    std::smatch m;
    if (!std::regex_match(line, m, form)) {
        return p;
    }
    p.wellFormed = true;
    p.kind = m[1];
    p.length = m[2];
    p.words = static_cast<int>(std::strtol(m[3].str().c_str(), nullptr, 16));
    p.type = static_cast<int>(std::strtol(m[4].str().c_str(), nullptr, 16));
    const std::string words = m[5];
    for (std::size_t i = 0; i + 5 <= words.size(); i += 5) {
        p.payload.push_back(words.substr(i, 4));
    }
    return p;
}

class DebugLogTest : public KovoTest {
protected:
    void TearDown() override {
        KovoTest::TearDown();
        vmu::set_trace_stream(nullptr);
        // The logs are library-wide and stay open once opened; closed here, so that they do not
        // hold files of the removed directory and a later test of this process starts as at
        // load.
        {
            const vmu::LockGuard lock(OrvanecAPI::usb_pkt_log_mutex());
            OrvanecAPI::usb_pkt_log().close();
            OrvanecAPI::usb_pkt_log().clear();
        }
        OrvanecAPI::usb_raw_log().close();
        OrvanecAPI::usb_raw_log().clear();
    }

    // A short stored-stimulus acquisition on device h, read to the end of its run; returns the
    // samples read.
    static std::size_t shortAcquisition(int h) {
        velmora_stimulus_segment s{};
        s.type = VELMORA_STIMULUS_SEGMENT_SET;
        s.value = 0.01;
        s.duration = 400 * kTick;
        EXPECT_EQ(velmora_stimulus_set(h, &s, 1, 1, 1, 0), VELMORA_ERR_OK);
        EXPECT_EQ(velmora_acquire_start(h, 1, false, true, false, false), VELMORA_ERR_OK);
        std::size_t total = 0;
        bool last = false;
        while (!last) {
            std::vector<short> chunk(1000);
            unsigned actual = 0;
            unsigned long long first = 0;
            if (velmora_acquire_read_i(h, 0, 1000, chunk.data(), &actual, &first, &last) !=
                VELMORA_ERR_OK) {
                ADD_FAILURE() << "read failed";
                break;
            }
            total += actual;
        }
        EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
        return total;
    }

    std::ostringstream trace_;
};

// With the trace stream set: an old packet log is truncated at the opening, the raw log is
// created empty, and after an acquisition every line of the packet log is one packet's text in
// its format, with the kind text of its type and its length agreeing with its header and its
// payload. The opening's answers and the acquisition's packets are all there.
TEST_F(DebugLogTest, OpeningWithTheTraceStreamLogsEveryDevicePacket) {
    writeFile("usb_pkt_log.txt", "left from an earlier run\n");
    vmu::set_trace_stream(&trace_);
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    const std::size_t samples = shortAcquisition(h);
    EXPECT_EQ(samples, 400U);
    ASSERT_TRUE(settle(h, "kovo"));

    ASSERT_TRUE(std::filesystem::exists("usb_raw_log.txt"));
    EXPECT_EQ(std::filesystem::file_size("usb_raw_log.txt"), 0U);
    const std::string log = fileText("usb_pkt_log.txt");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.find("earlier run"), std::string::npos) << "the old log was not truncated";
    EXPECT_EQ(log.front(), '\n') << "each packet text begins with a line feed";

    const std::vector<std::string> lines = packetLines(log);
    std::vector<PacketText> packets;
    int malformed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const PacketText p = parseLine(lines[i]);
        // The length is the payload's bytes; the log writes it in decimal only for the first
        // packet the library handles after loading, in lower-case hexadecimal afterwards.
        const long length = std::strtol(p.length.c_str(), nullptr, 16);
        const bool lengthAgrees =
            length == 2L * p.words ||
            (i == 0 && std::strtol(p.length.c_str(), nullptr, 10) == 2L * p.words);
        if (!p.wellFormed || p.kind != kindText(p.type) || !lengthAgrees ||
            static_cast<int>(p.payload.size()) != p.words) {
            ADD_FAILURE() << "line " << i << ": \"" << lines[i] << "\"";
            ++malformed;
        }
        packets.push_back(p);
    }
    ASSERT_EQ(malformed, 0);

    // The opening's Reset Ack and the two Buffer Credits of the Reset come first: 1024 command
    // words (kind 0) and 8192 stimulus words (kind 1), each word as its two bytes in order.
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines[0], "D->H Packet Reset Ack: [0] : 0001 ");
    EXPECT_EQ(lines[1], "D->H Packet Buffer Credit: [4] : 0203 0000 0004 ");
    EXPECT_EQ(lines[2], "D->H Packet Buffer Credit: [4] : 0203 0100 0020 ");

    // The acquisition: the stimulus's start notice, Sample Data packets carrying at least the
    // words read (and the two the channel drops at the start), and the stop's acknowledgement.
    std::size_t sampleWords = 0;
    int starts = 0;
    int stopAcks = 0;
    for (const PacketText& p : packets) {
        if (p.type == 6) {
            sampleWords += p.payload.size();
        } else if (p.type == 5 && p.payload == std::vector<std::string>{"0100"}) {
            ++starts;
        } else if (p.type == 7) {
            ++stopAcks;
        }
    }
    EXPECT_GE(sampleWords, samples + 2);
    EXPECT_GE(starts, 1);
    EXPECT_GE(stopAcks, 1);
}

// A second opening while the logs are open does not reopen them: the packet log stops growing
// (and the file is not truncated under the first device), although the first device's packets
// keep coming.
TEST_F(DebugLogTest, ASecondOpeningStopsThePacketLog) {
    attach("first", 10, "KV-0001");
    attach("second", 10, "KV-0002");
    ASSERT_EQ(enumerate().size(), 2U);
    vmu::set_trace_stream(&trace_);
    const int first = open(0);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(settle(first, "first"));
    EXPECT_EQ(shortAcquisition(first), 400U);
    ASSERT_TRUE(settle(first, "first"));
    const std::string before = fileText("usb_pkt_log.txt");
    ASSERT_NE(before.find("Sample Data: "), std::string::npos);

    const int second = open(1);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(settle(second, "second"));
    // The file keeps what it held (the first device's keep-alives may have come on until the
    // second opening), and grows no more.
    const std::string opened = fileText("usb_pkt_log.txt");
    EXPECT_EQ(opened.substr(0, before.size()), before) << "the file was truncated";
    EXPECT_EQ(shortAcquisition(first), 400U);
    ASSERT_TRUE(settle(first, "first"));
    EXPECT_EQ(fileText("usb_pkt_log.txt"), opened);
}

// Without the trace stream neither file is created, however many packets arrive.
TEST_F(DebugLogTest, WithoutTheTraceStreamNoLogIsCreated) {
    const int h = openKovo("kovo", 10);
    ASSERT_GE(h, 0);
    EXPECT_EQ(shortAcquisition(h), 400U);
    ASSERT_TRUE(settle(h, "kovo"));
    EXPECT_FALSE(std::filesystem::exists("usb_pkt_log.txt"));
    EXPECT_FALSE(std::filesystem::exists("usb_raw_log.txt"));
}

} // namespace
} // namespace kovo_device_test
