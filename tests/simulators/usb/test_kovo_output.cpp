// The simulated Kovo's output, byte for byte: a fixed script on the manual clock (a noisy cell, a
// playing stimulus, registers, offsets and the input changed while it converts, stops, restarts
// and a Reset) must give exactly the bytes it gave before, and a setting written between two
// ticks acts on the word of the very next tick.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace {

using usbhost::kIn;
using usbhost::kOut;

constexpr long long kTickNs = 25000;

std::vector<unsigned char> amp(int address, int value) {
    return {0x02,
            0x82,
            static_cast<unsigned char>(address & 0xFF),
            static_cast<unsigned char>(address >> 8),
            static_cast<unsigned char>(value & 0xFF),
            static_cast<unsigned char>((value >> 8) & 0xFF)};
}
// A register (0x83) or I2C register (0x84) of channel 0.
std::vector<unsigned char> reg(int address, int value) {
    return {
        0x02, 0x83, static_cast<unsigned char>(address), 0x00, static_cast<unsigned char>(value),
        0x00};
}
std::vector<unsigned char> i2c(int address, int value) {
    return {
        0x02, 0x84, static_cast<unsigned char>(address), 0x00, static_cast<unsigned char>(value),
        0x00};
}
// A Read Request of an amplifier register with a requester id.
std::vector<unsigned char> readRequest(int address, int id) {
    return {0x02,
            0x86,
            static_cast<unsigned char>(address & 0xFF),
            static_cast<unsigned char>(address >> 8),
            static_cast<unsigned char>(id & 0xFF),
            static_cast<unsigned char>(id >> 8)};
}

// A level held for ticks >= 2 (the level record and a hold of ticks - 2), with output 0's bits.
void level(std::vector<unsigned>& to, int code, long long ticks, int digital = 0) {
    to.insert(to.end(), {static_cast<unsigned>(code), static_cast<unsigned>((digital & 0xF0) << 8),
                         static_cast<unsigned>((digital & 0x0F) << 12)});
    if (ticks > 1)
        to.insert(to.end(), {0x4000u | static_cast<unsigned>((ticks - 2) >> 16),
                             static_cast<unsigned>((ticks - 2) & 0xFFFF)});
}

// Stimulus Data packets of at most 255 words.
std::vector<unsigned char> stimulusPackets(const std::vector<unsigned>& words) {
    std::vector<unsigned char> bytes;
    for (std::size_t at = 0; at < words.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, words.size() - at);
        bytes.push_back(static_cast<unsigned char>(n));
        bytes.push_back(0x81);
        for (std::size_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<unsigned char>(words[at + i] & 0xFF));
            bytes.push_back(static_cast<unsigned char>(words[at + i] >> 8));
        }
    }
    return bytes;
}

class KovoOutputTest : public usbhost::BusTest {
protected:
    void TearDown() override {
        usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0);
        BusTest::TearDown();
    }
    void openKovo(int product) {
        name_ = "kovo" + std::to_string(product);
        h_ = openClaimedTracked(usbhost::find(product));
        ASSERT_NE(h_, nullptr);
    }
    void send(std::vector<unsigned char> bytes) {
        ASSERT_EQ(usb_bulk_write(h_, kOut, reinterpret_cast<char*>(bytes.data()),
                                 static_cast<int>(bytes.size()), 10000),
                  static_cast<int>(bytes.size()));
    }
    void send(const std::vector<std::vector<unsigned char>>& packets) {
        std::vector<unsigned char> bytes;
        for (const auto& p : packets)
            bytes.insert(bytes.end(), p.begin(), p.end());
        send(bytes);
    }
    // Everything the device holds for the host now.
    std::vector<unsigned char> readAll() {
        std::vector<unsigned char> all;
        std::vector<char> chunk(32768);
        while (usbsim_in_pending(name_.c_str()) > 0) {
            const int n = usb_bulk_read(h_, kIn, chunk.data(), 32768, 10);
            if (n <= 0)
                break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        }
        return all;
    }
    // FNV-1a over every byte the device sent, and how many.
    void take() {
        for (unsigned char byte : readAll()) {
            hash_ = (hash_ ^ byte) * 0x100000001b3ULL;
            ++bytes_;
        }
    }
    void ticks(long long n, long long extraNs = 0) {
        usbsim_clock_advance_ns(n * kTickNs + extraNs);
        take();
    }
    // The host's start: stimulus mask, trigger mode, Acquire Start, 1000 NOPs and the sync.
    void start(bool stimulus) {
        std::vector<std::vector<unsigned char>> packets;
        if (stimulus)
            packets.push_back(amp(2, 1));
        packets.push_back(amp(7, 6));
        packets.push_back(amp(0, 1));
        packets.push_back(std::vector<unsigned char>(2000, 0x00));
        packets.push_back(amp(4, 1));
        send(packets);
    }
    void stop() { send({amp(4, 0), amp(1, 1), amp(10, 1), amp(3, 1)}); }

    std::string name_;
    usb_dev_handle* h_ = nullptr;
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
    long long bytes_ = 0;
};

// The script and the checksum of its bytes on each family: the simulator's output for it, taken
// when the device looked up its registers at every tick. Any change in the conversion, the
// player, the packets or the order in which a setting takes effect changes the checksum.
TEST_F(KovoOutputTest, AFixedScriptGivesTheSameBytes) {
    struct Case {
        int product;
        long long bytes;
        std::uint64_t checksum;
    };
    for (const Case c :
         {Case{10, 5132, 0xf2040c32f3015cccULL}, Case{4, 5132, 0xec8eded68b074e8dULL}}) {
        SCOPED_TRACE(c.product);
        BusTest::TearDown();
        handles_.clear();
        usbsim_attach_defaults();
        usbhost::scan();
        openKovo(c.product);
        hash_ = 0xcbf29ce484222325ULL;
        bytes_ = 0;

        send({0x00, 0x80});
        take();
        usbsim_kovo_cell cell{8e6, 25e-12, 400e6, 4e-12, 0.003, 2e-12};
        ASSERT_EQ(usbsim_kovo_set_cell(name_.c_str(), &cell), USBSIM_OK);
        send({reg(3, 15), i2c(50, 40), amp(32, 2048 - 16)});
        std::vector<unsigned> program;
        for (int i = 0; i < 12; ++i)
            level(program, 2048 - 37 * (i % 5) + 11 * (i % 3), 40 + 13 * i, i * 7);
        level(program, 1900, 1);
        level(program, 2200, 1);
        program.push_back(0x8000);
        send(stimulusPackets(program));
        start(true);
        take();

        ticks(97, kTickNs / 3);
        send(reg(3, 13)); // feedback
        ticks(61);
        send({i2c(33, 60), i2c(34, 9), i2c(2, 180)}); // slow compensation
        ticks(45, kTickNs / 2);
        send(i2c(48, 7)); // leak
        ticks(33);
        send({reg(24, 1), i2c(0, 131), i2c(32, 90)}); // pipette offset on
        ticks(52);
        ASSERT_EQ(usbsim_kovo_set_adc_offset(name_.c_str(), 2, 13, 250), USBSIM_OK);
        ticks(29);
        ASSERT_EQ(usbsim_kovo_set_adc_offset(name_.c_str(), 1, 13, -300), USBSIM_OK);
        send(reg(0, 9)); // the model cell
        ticks(80);
        send(reg(0, 10)); // the cell again
        ticks(17);
        send(amp(64, 2100)); // DAC reference
        ticks(250);          // the program ends: the holding level
        send(amp(32, 2048 + 40));
        ticks(40);
        send(reg(3, 99)); // a code without its own resistance
        ticks(33);
        send({readRequest(32, 0x1234), readRequest(64, 7)});
        ticks(5);
        send(reg(0, 8)); // nothing on the input
        ticks(12);
        send({reg(0, 10), reg(24, 0), i2c(50, 200)});
        ticks(66);
        // A second program started while the device converts, then stopped by its register.
        std::vector<unsigned> second;
        for (int i = 0; i < 8; ++i)
            level(second, 2048 + 25 * (i % 4) - 40, 3 + i);
        second.push_back(0x8000);
        send(stimulusPackets(second));
        send(amp(2, 1));
        ticks(30);
        ASSERT_EQ(usbsim_kovo_set_adc_offset(name_.c_str(), 2, 99, 17), USBSIM_OK);
        ticks(20);
        send(amp(3, 1));
        ticks(40);
        stop();
        take();

        // A new acquisition restarts the cell with its new settings; the registers stay.
        usbsim_kovo_cell other{12e6, 40e-12, 300e6, 2e-12, -0.004, 1e-12};
        ASSERT_EQ(usbsim_kovo_set_cell(name_.c_str(), &other), USBSIM_OK);
        start(false);
        ticks(300, 7);
        send({i2c(33, 0), i2c(34, 0), amp(32, 2048 - 200)});
        ticks(450);
        stop();
        take();

        // A Reset forgets the registers (the converter offsets stay): the defaults act again.
        send({0x00, 0x80});
        take();
        ASSERT_EQ(usbsim_kovo_set_adc_offset(name_.c_str(), 2, 1, -5), USBSIM_OK);
        start(false);
        ticks(210);
        send({reg(3, 0), amp(64, 2048 + 8)});
        ticks(500);
        stop();
        take();

        EXPECT_EQ(bytes_, c.bytes);
        EXPECT_EQ(hash_, c.checksum);
    }
}

// 0x8000 + round(I x Rf x 32768 / 5 V)
int code(double amperes, double rf) {
    return 0x8000 + static_cast<int>(std::lround(amperes * rf * 32768.0 / 5.0));
}

// A setting changed between two ticks: the word of the tick before shows the old one, the word of
// the next tick the new one. A resistor of 10 MOhm that settles within a tick, held at +10 mV:
// 1 nA through the unwritten gain of 0.9 GOhm.
TEST_F(KovoOutputTest, ASettingActsFromTheNextTick) {
    openKovo(10);
    const char* name = name_.c_str();
    struct Case {
        const char* what;
        std::vector<std::vector<unsigned char>> packets; // empty: the converter offset below
        int after;
    };
    const int before = code(1e-9, 0.9e9);
    for (const Case& c : {Case{"holding level", {amp(32, 2048)}, 0x8000},
                          Case{"DAC reference", {amp(64, 2048 - 80)}, 0x8000},
                          Case{"feedback code", {reg(3, 15)}, code(1e-9, 0.5e9)},
                          Case{"head select", {reg(0, 8)}, 0x8000},
                          Case{"model cell", {reg(0, 9)}, code(0.010 / 110e6, 0.9e9)},
                          Case{"leak", {i2c(48, 255)}, 0x8000},
                          Case{"pipette offset", {reg(24, 1), i2c(0, 132), i2c(32, 127)}, 0x8000},
                          Case{"converter offset", {}, before + 100}}) {
        SCOPED_TRACE(c.what);
        send({0x00, 0x80});
        readAll();
        usbsim_kovo_cell resistor{1e6, 1e-15, 9e6, 0.0, 0.0, 0.0};
        ASSERT_EQ(usbsim_kovo_set_cell(name, &resistor), USBSIM_OK);
        ASSERT_EQ(usbsim_kovo_set_adc_offset(name, 2, 1, 0), USBSIM_OK);
        send(amp(32, 2048 - 80)); // +10 mV
        start(false);
        usbsim_clock_advance_ns(150 * kTickNs);
        if (c.packets.empty())
            ASSERT_EQ(usbsim_kovo_set_adc_offset(name, 2, 1, 100), USBSIM_OK);
        else
            send(c.packets);
        usbsim_clock_advance_ns(48 * kTickNs); // the 200th word: one whole packet
        std::vector<unsigned char> all = readAll();
        std::vector<int> words;
        for (std::size_t at = 0; at + 2 <= all.size();) {
            const std::size_t n = all[at];
            for (std::size_t i = 0; all[at + 1] == 6 && i < n && at + 3 + 2 * i < all.size(); ++i)
                words.push_back(all[at + 2 + 2 * i] | (all[at + 3 + 2 * i] << 8));
            at += 2 + 2 * n;
        }
        ASSERT_EQ(words.size(), 200u);
        // Words 2 + k are ticks k: tick 149 is the last before the change, tick 150 the first.
        EXPECT_NEAR(words[151], before, 1);
        EXPECT_NEAR(words[152], c.after, 1);
        EXPECT_NEAR(words[199], c.after, 1);
        stop();
        readAll();
    }
}

} // namespace
