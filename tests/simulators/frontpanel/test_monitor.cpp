// The supply monitor: the slot sweep, the Lorimel register sweep and the Orvane Plus capture,
// read back with the host's conversions.
#include "host.h"

using namespace simtest;

namespace {

// 0x8000 is 0 V and 0xFFFF is the full positive range: 32767 * 5 / 32767 = 5 V. Bits above the low
// 16 are dropped first.
double volts(unsigned word, double range) {
    return (static_cast<double>(word & 0xFFFF) - 32768.0) * range / 32767.0;
}

// host_ is empty until open() has run, so a test calls that before sweepWord() or any use of
// host_.
class Monitor : public SimTest {
protected:
    Host& open(const char* serial, int type, int version, const char* design) {
        attach(serial, type, version);
        host_ = std::make_unique<Host>();
        host_->openConfigured(serial, design);
        return *host_;
    }
    // Selects one input with a packet and returns what wire-out 0x25 holds after the second of two
    // updates. `type` is the packet's last byte, which differs between models: 0x38 for skiv, 0xE0
    // for kelvo.
    unsigned sweepWord(uint8_t selector, uint8_t type) {
        EXPECT_EQ(host_->packet(selector, 0, 0, type), 4);
        okUsbFrontPanel_UpdateWireOuts(host_->handle());
        okUsbFrontPanel_UpdateWireOuts(host_->handle());
        return okUsbFrontPanel_GetWireOutValue(host_->handle(), 0x25);
    }
    std::unique_ptr<Host> host_;
};

TEST_F(Monitor, SlotSweepReadsEveryRailOfTheMainBoardAndTheBoards) {
    open("SKIV", 4, 130, "skiv"); // boards in slots 0 and 1
    const double main[] = {12, -12, 1.21, 2.5, 3.3, 3.3, 2.5, 5, -5, 0, 0};
    for (int w = 5; w <= 15; ++w) {
        // Words 5 and 6 carry +12 V and -12 V, which do not fit the 5 V scale of the others.
        const double range = (w == 5 || w == 6) ? 15.0 : 5.0;
        EXPECT_NEAR(volts(sweepWord(static_cast<uint8_t>(w), 0x38), range), main[w - 5], 1e-3)
            << "main word " << w;
    }
    const double board[] = {5, 2.5, -5, 3.3, 0};
    for (int slot = 0; slot < 2; ++slot) {
        for (int k = 0; k < 5; ++k) {
            // The high four bits pick the slot and the low four the rail: slot 1, rail 2 is 0x12
            // and reads -5 V.
            EXPECT_NEAR(volts(sweepWord(static_cast<uint8_t>((slot << 4) | k), 0x38), 5.0),
                        board[k], 1e-3);
        }
    }
    // Wire-outs hold what the last update latched: a new selection shows only after the next one.
    const unsigned before = sweepWord(0x05, 0x38);
    // Moves from the +12 V word to the -12 V word, so the two readings are sure to differ.
    ASSERT_EQ(host_->packet(0x06, 0, 0, 0x38), 4);
    EXPECT_EQ(okUsbFrontPanel_GetWireOutValue(host_->handle(), 0x25), before);
    EXPECT_NE(host_->wireOut(0x25), before);
    // An empty slot reads mid-scale; the park selector reads the VCMD word.
    EXPECT_EQ(sweepWord(0x52, 0x38), 0x8000u);
    EXPECT_EQ(sweepWord(0x0E, 0x38), 0x8000u);
}

TEST_F(Monitor, RailOverrideMovesOneReading) {
    open("KELVO", 7, 128, "kelvo");
    // Board 0 is the main board here, so slot n is board n + 1, while the sweep selector counts
    // slots from 0: this rail is read with 0x10.
    ASSERT_EQ(fpsim_set_rail("KELVO", 2, 0, 4.2), FPSIM_OK);  // slot 1, +5VA
    ASSERT_EQ(fpsim_set_rail("KELVO", 0, 5, 10.0), FPSIM_OK); // main +12VA
    EXPECT_NEAR(volts(sweepWord(0x10, 0xE0), 5.0), 4.2, 1e-3);
    // The same rail in slot 0 must keep its nominal 5 V.
    EXPECT_NEAR(volts(sweepWord(0x00, 0xE0), 5.0), 5.0, 1e-3);
    EXPECT_NEAR(volts(sweepWord(0x05, 0xE0), 15.0), 10.0, 1e-3);
}

TEST_F(Monitor, LorimelSelectsItsInputsThroughRegisterOne) {
    open("LORIMEL", 8, 1, "lorimel");
    ASSERT_EQ(fpsim_set_rail("LORIMEL", 0, 12, -4.0), FPSIM_OK);
    const double expected[] = {0,   0,   0,   0, 12,   -12,  2.5, 1.21,
                               2.5, 3.3, 2.5, 5, -4.0, -2.5, 0.1, -0.1};
    for (int i = 0; i < 16; ++i) {
        // The input number sits in the low four bits of the first byte, with 0x80 set beside it:
        // input 12 is sent as 0x8C.
        ASSERT_EQ(host_->packet(static_cast<uint8_t>(0x80 | i), 0x00, 0x01, 0x20), 4);
        okUsbFrontPanel_UpdateWireOuts(host_->handle());
        const double range = (i == 3 || i == 4) ? 15.0 : 5.0;
        // The word carries a third of the rail voltage, so -12 V on input 5 arrives as -4 V and
        // fits the 5 V range. Multiplying by 3 also triples the rounding error, hence the wider
        // tolerance.
        EXPECT_NEAR(3.0 * volts(okUsbFrontPanel_GetWireOutValue(host_->handle(), 0x25), range),
                    expected[i], 2e-3)
            << i;
    }
    ASSERT_EQ(host_->packet(0x02, 0x00, 0x01, 0x20), 4); // park
    EXPECT_EQ(host_->wireOut(0x25), 0x8000u);
}

TEST_F(Monitor, OrvanePlusCapturesSixteenWordsOnItsMonitorPipe) {
    open("OPLUS", 3, 137, "orvaneplus");
    std::vector<uint8_t> data;
    EXPECT_EQ(host_->read(0xA1, 2, 32, data), FPSIM_E_TIMEOUT); // nothing captured yet
    // The rail is changed before the trigger, so the capture has to contain the new value.
    ASSERT_EQ(fpsim_set_rail("OPLUS", 0, 11, 4.0), FPSIM_OK);
    ASSERT_EQ(host_->trigger(0x42, 3), FPSIM_OK);
    // 32 bytes are the sixteen words of one capture, two bytes each.
    ASSERT_EQ(host_->read(0xA1, 2, 32, data), 32);
    EXPECT_NEAR(volts(word(data, 0), 5.0) * -20.0 / 392.0, 0.0, 1e-3);
    EXPECT_NEAR(volts(word(data, 4), 15.0), 12.0, 1e-3);
    EXPECT_NEAR(volts(word(data, 5), 15.0), -12.0, 1e-3);
    EXPECT_NEAR(volts(word(data, 7), 5.0), 1.21, 1e-3);
    // Rail 11 set above comes back as word 11, in place of a nominal reading.
    EXPECT_NEAR(volts(word(data, 11), 5.0), 4.0, 1e-3);
    EXPECT_NEAR(volts(word(data, 12), 5.0), -5.0, 1e-3);
}

} // namespace
