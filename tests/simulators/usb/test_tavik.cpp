// The simulated Tavik: start and stop commands and the sample stream of each product id, paced
// by the simulated clock.
#include <cerrno>
#include <vector>

#include "host.h"

namespace {

using usbhost::kIn;
using usbhost::kOut;

// Checks the simulated Tavik's command parser and its three sample stream formats against exact
// byte counts and values. Each test opens one product, sends two-byte commands on the OUT
// endpoint, moves the simulated clock and then decodes what the IN endpoint delivers. Samples are
// a function of channel and sample number, so a lost, repeated or misplaced word shows up as a
// wrong value.
constexpr long long kMs = 1000000;

class TavikTest : public usbhost::BusTest {
protected:
    // Product 0 uses the fixture's tavik0; another product replaces it with a device named
    // "tavik", and name_ must follow because the usbsim queries go by name. The scan comes after
    // the attach so that find can see the new device.
    void open(int product) {
        if (product != 0) {
            usbsim_detach("tavik0");
            usbsim_device_config c;
            usbsim_config_init(&c, "tavik", product, "");
            ASSERT_EQ(usbsim_attach(&c), USBSIM_OK);
            name_ = "tavik";
        }
        usbhost::scan();
        h_ = openClaimedTracked(usbhost::find(product));
        ASSERT_NE(h_, nullptr);
    }
    int send(std::vector<unsigned char> bytes) {
        return usb_bulk_write(h_, kOut, reinterpret_cast<char*>(bytes.data()),
                              static_cast<int>(bytes.size()), 1000);
    }
    // Reads until a timeout or an error, which look the same to the caller. The exact sizes
    // checked below need the simulated clock to stand still while a read waits.
    std::vector<unsigned char> readAll() {
        std::vector<unsigned char> all;
        std::vector<char> chunk(16384);
        for (;;) {
            const int n = usb_bulk_read(h_, kIn, chunk.data(), 16384, 10);
            if (n <= 0)
                break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        }
        return all;
    }
    usb_dev_handle* h_ = nullptr;
    const char* name_ = "tavik0";
};

unsigned le(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (static_cast<unsigned>(b[at + 1]) << 8);
}
unsigned be(const std::vector<unsigned char>& b, std::size_t at) {
    return (static_cast<unsigned>(b[at]) << 8) | b[at + 1];
}

TEST_F(TavikTest, StartStreamsFramesAsTheClockMovesAndStopSilencesIt) {
    open(0);
    usbsim_clock_advance_ns(5 * kMs);
    EXPECT_EQ(usbsim_in_pending(name_), 0); // not started: silent
    ASSERT_EQ(send({0x81, 0x00}), 2);
    EXPECT_EQ(usbsim_tavik_running(name_), 1);
    usbsim_clock_advance_ns(kMs); // 12 frames at 12 kHz
    const auto bytes = readAll();
    ASSERT_EQ(bytes.size(), 12u * 8u * 2u);
    // Word p of frame n is p * 1000 + n: word 3 of frame 5 is 3005, at byte 86.
    for (unsigned n = 0; n < 12; ++n)
        for (unsigned p = 0; p < 8; ++p)
            ASSERT_EQ(le(bytes, (n * 8 + p) * 2), (p * 1000 + n) & 0xFFFF) << n << " " << p;

    // Another millisecond goes unread so that the stop has queued data to drop.
    usbsim_clock_advance_ns(kMs);
    ASSERT_EQ(send({0x80, 0x00}), 2);
    EXPECT_EQ(usbsim_tavik_running(name_), 0);
    EXPECT_EQ(usbsim_in_pending(name_), 0); // what was not read went with the stop
    usbsim_clock_advance_ns(10 * kMs);
    char byte[2];
    EXPECT_EQ(usb_bulk_read(h_, kIn, byte, 2, 10), -ETIMEDOUT);

    // A new start counts its frames from 0 again.
    ASSERT_EQ(send({0x81, 0x00}), 2);
    // A frame lasts 83333.3 ns and the division rounds down, so the extra nanosecond is what
    // completes the first frame.
    usbsim_clock_advance_ns(kMs / 12 + 1);
    const auto again = readAll();
    ASSERT_EQ(again.size(), 16u);
    EXPECT_EQ(le(again, 2), 1000u);
}

TEST_F(TavikTest, CommandsSplitOrJoinedAcrossWritesAreTakenWhole) {
    open(0);
    ASSERT_EQ(send({0x81}), 1);
    EXPECT_EQ(usbsim_tavik_running(name_), 0);
    ASSERT_EQ(send({0x00}), 1);
    EXPECT_EQ(usbsim_tavik_running(name_), 1);
    // Stop, start, stop in one write: the last command decides the state.
    ASSERT_EQ(send({0x80, 0x00, 0x81, 0x00, 0x80, 0x00}), 6);
    EXPECT_EQ(usbsim_tavik_running(name_), 0);
    EXPECT_EQ(usbsim_tavik_unknown_commands(name_), 0);
    // Both pairs are unknown: 0x81 starts the stream only when 0x00 follows it.
    ASSERT_EQ(send({0x81, 0x01, 0x00, 0x00}), 4);
    EXPECT_EQ(usbsim_tavik_unknown_commands(name_), 2);
    EXPECT_EQ(usbsim_tavik_running(name_), 0);
    EXPECT_EQ(usbhost::outBytes(name_).size(), 12u);
}

TEST_F(TavikTest, ProductTwoSendsSixTwelveBitWordsAtSixteenKilohertz) {
    open(2);
    ASSERT_EQ(send({0x81, 0x00}), 2);
    usbsim_clock_advance_ns(2 * kMs); // 32 frames
    const auto bytes = readAll();
    ASSERT_EQ(bytes.size(), 32u * 6u * 2u);
    for (unsigned n = 0; n < 32; ++n)
        for (unsigned p = 0; p < 6; ++p)
            ASSERT_EQ(le(bytes, (n * 6 + p) * 2), (p * 100 + n) & 0xFFF);
}

// Product 1: per 256 samples, each channel's marker and sixteen blocks, one per start slot.
TEST_F(TavikTest, ProductOneSendsMarkersAndBlocksThatRebuildEverySample) {
    open(1);
    ASSERT_EQ(send({0x81, 0x00}), 2);
    usbsim_clock_advance_ns(32 * kMs); // 512 samples: two block frames
    const auto bytes = readAll();
    // A block is a start word and 16 samples, 34 bytes; a channel is a marker and 16 blocks, 546
    // bytes.
    constexpr std::size_t kBlock = 2 + 16 * 2;
    constexpr std::size_t kChannel = 2 + 16 * kBlock;
    ASSERT_EQ(bytes.size(), 2u * 6u * kChannel);
    for (unsigned frame = 0; frame < 2; ++frame) {
        for (unsigned c = 0; c < 6; ++c) {
            const std::size_t at = (frame * 6 + c) * kChannel;
            ASSERT_EQ(le(bytes, at), 0xFF00u | c);
            for (unsigned s = 0; s < 16; ++s) {
                const std::size_t block = at + 2 + s * kBlock;
                ASSERT_EQ(le(bytes, block), c); // block start: not a marker
                // The top four bits of a block's second sample word carry its slot number.
                EXPECT_EQ(be(bytes, block + 2 + 2) >> 12, s);
                for (unsigned o = 0; o < 16; ++o) {
                    // Slots interleave: slot 3 holds samples 3, 19, 35 and so on. In frame 1, its
                    // word 2 is sample 256 + 32 + 3 = 291, which on channel 2 reads 491.
                    const unsigned sample = frame * 256 + o * 16 + s;
                    ASSERT_EQ(be(bytes, block + 2 + o * 2) & 0xFFF, (c * 100 + sample) & 0xFFF);
                }
            }
        }
    }
}

TEST_F(TavikTest, StreamStopsWhenTheDeviceIsUnplugged) {
    open(0);
    ASSERT_EQ(send({0x81, 0x00}), 2);
    usbsim_clock_advance_ns(kMs);
    ASSERT_EQ(usbsim_unplug(name_), USBSIM_OK);
    char bytes[64];
    // The millisecond streamed before the unplug is still unread, yet the read reports the missing
    // device instead of delivering it.
    EXPECT_EQ(usb_bulk_read(h_, kIn, bytes, 64, 10), -ENODEV);
    EXPECT_EQ(usbsim_tavik_running(name_), 0);
}

} // namespace
