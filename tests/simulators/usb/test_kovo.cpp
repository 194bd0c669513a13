// The simulated Kovo's side of the packet link: reset, credits, register stores, read requests
// and the packet log, driven by bulk writes and reads as the transport makes them.
#include <cerrno>
#include <vector>

#include "host.h"

namespace {

using usbhost::kIn;
using usbhost::kOut;

class KovoTest : public usbhost::KovoHost {
protected:
    void reset() {
        for (int i = 0; i < 256; ++i)
            send({0x00, 0x00});
        send({0x00, 0x80});
        ASSERT_EQ(readAll(),
                  (std::vector<unsigned char>{0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x04, 0x02,
                                              0x03, 0x01, 0x00, 0x00, 0x20}));
    }
};

TEST_F(KovoTest, ResetAnswersWithAckAndCreditsAndClearsTheStores) {
    send({0x02, 0x82, 0x07, 0x00, 0x34, 0x12}); // before the reset: stored, then forgotten
    int value = 0;
    EXPECT_EQ(usbsim_kovo_register_get("kovo10", USBSIM_SPACE_AMPLIFIER, 0, 7, &value), USBSIM_OK);
    reset();
    EXPECT_EQ(usbsim_kovo_register_get("kovo10", USBSIM_SPACE_AMPLIFIER, 0, 7, &value),
              USBSIM_E_NOT_FOUND);
    // The log keeps every packet: the write, 256 NOPs and the reset.
    ASSERT_EQ(usbsim_kovo_packet_count("kovo10"), 258);
    usbsim_kovo_packet p{};
    ASSERT_EQ(usbsim_kovo_packet_get("kovo10", 257, &p), USBSIM_OK);
    EXPECT_EQ(p.type, 0x80);
    EXPECT_EQ(p.length, 0);
}

TEST_F(KovoTest, RegisterWritesLandInTheirStoresEvenWhenSplitAcrossWrites) {
    reset();
    send({0x02, 0x82, 0x20, 0x00}); // amplifier register 32 := 0x0800, in two writes
    send({0x00, 0x08});
    send({0x02, 0x83, 0x03, 0x05, 0x0F, 0x00,   // register 3 of channel 5 := 15
          0x02, 0x84, 0x10, 0x02, 0x2A, 0x01,   // I2C 16 of channel 2 := 42, mode 1
          0x02, 0x85, 0x01, 0x00, 0x07, 0x00}); // I2C I/O 1 of channel 0 := 7
    struct Case {
        int space, channel, address, value;
    };
    for (const Case& c :
         {Case{USBSIM_SPACE_AMPLIFIER, 0, 32, 0x0800}, Case{USBSIM_SPACE_REGISTER, 5, 3, 15},
          Case{USBSIM_SPACE_I2C, 2, 16, 42}, Case{USBSIM_SPACE_I2C_IO, 0, 1, 7}}) {
        int value = -1;
        EXPECT_EQ(usbsim_kovo_register_get("kovo10", c.space, c.channel, c.address, &value),
                  USBSIM_OK);
        EXPECT_EQ(value, c.value);
    }
    int value = 0;
    EXPECT_EQ(usbsim_kovo_register_get("kovo10", USBSIM_SPACE_REGISTER, 4, 3, &value),
              USBSIM_E_NOT_FOUND);
    usbsim_kovo_packet p{};
    ASSERT_EQ(usbsim_kovo_packet_get("kovo10", usbsim_kovo_packet_count("kovo10") - 2, &p),
              USBSIM_OK);
    EXPECT_EQ(p.type, 0x84);
    ASSERT_EQ(p.length, 4);
    EXPECT_EQ(p.payload[3], 1); // the mode byte is in the log
}

TEST_F(KovoTest, ReadRequestIsAnsweredWithTheRequesterIdAndTheValue) {
    reset();
    send({0x02, 0x82, 0x0B, 0x00, 0xCD, 0xAB});
    send({0x02, 0x86, 0x0B, 0x00, 0xFF, 0x03}); // read register 11 for requester 1023
    send({0x02, 0x86, 0x0C, 0x00, 0x05, 0x00}); // register 12, never written
    EXPECT_EQ(readAll(),
              (std::vector<unsigned char>{0x03, 0x04, 0xFF, 0x03, 0xCD, 0xAB, 0x00, 0x00, 0x03,
                                          0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(KovoTest, CommandWordsComeBackAsCreditInBatchesStimulusIsCounted) {
    reset();
    // 21 register writes of 3 words: 63 words owed, no credit yet.
    for (int i = 0; i < 21; ++i)
        send({0x02, 0x83, 0x01, 0x00, 0x01, 0x00});
    EXPECT_TRUE(readAll().empty());
    send({0x00, 0x00}); // a NOP: 64 words
    EXPECT_EQ(readAll(), (std::vector<unsigned char>{0x02, 0x03, 0x00, 0x00, 0x40, 0x00}));

    send({0x03, 0x81, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00});
    send({0x01, 0x81, 0x04}); // a packet split inside a word
    send({0x00});
    EXPECT_EQ(usbsim_kovo_stimulus_words("kovo10"), 4);
    EXPECT_TRUE(readAll().empty()); // stimulus earns no command credit

    send({0x01, 0xC8, 0xAA, 0xBB}); // unknown type: logged, skipped by its length
    usbsim_kovo_packet p{};
    ASSERT_EQ(usbsim_kovo_packet_get("kovo10", usbsim_kovo_packet_count("kovo10") - 1, &p),
              USBSIM_OK);
    EXPECT_EQ(p.type, 0xC8);
    EXPECT_EQ(p.length, 2);
    send({0x02, 0x82, 0x01, 0x00, 0x02, 0x00}); // framing held
    int value = 0;
    EXPECT_EQ(usbsim_kovo_register_get("kovo10", USBSIM_SPACE_AMPLIFIER, 0, 1, &value), USBSIM_OK);
    EXPECT_EQ(value, 2);
}

} // namespace
