// The register transport on simulated modules of every model: the bytes of each packet, where the
// module files the write (its own decoding of slot mask and channel code), the Orvane's wire-in
// writes, the Lorimel's hw_mode split, and writes without a module.
#include "sim_device.h"

#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <optional>

using namespace OrvanecAPI;

using FpgaCommandType = HardwareOpalKelly::FpgaCommandType;
using PacketFamily = HardwareOpalKelly::PacketFamily;

namespace {

// Tests here call the write methods of the device object and compare two things: the bytes that
// left, through packets(), and where the simulated module put the value after its own decoding,
// through storedValue(). The second check catches a wrong address that a mistaken expected packet
// would hide.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        resetSimulator();
        vmu::set_sleep_scale(0.0);
    }
};

enum class Write {
    Register,
    I2C,
    I2CIO,
};

// Maps a case's write kind onto the three public entry points, so one table can drive them all.
void send(HardwareOpalKelly& hw, Write write, int channel, int address, int value) {
    switch (write) {
    case Write::Register: hw.sendReg(channel, address, value, u"test"); break;
    case Write::I2C: hw.sendI2C(channel, address, value, u"test"); break;
    case Write::I2CIO: hw.sendI2Cio(channel, address, value, u"test"); break;
    }
}

// A register-file entry of the module: where the module filed the write.
struct Stored {
    int space;
    int slot; // -1 on models without slots
    int channel;
    int address;
    int value;
};

// Cases are written with designated initialisers, which must follow the order of these members.
// Members left out take their defaults, so a case without .write is a register write.
struct PacketCase {
    const char* name;
    int model;
    int version;
    // Slot layout replacing the usual one of the model.
    std::optional<std::vector<int>> slotIds{};
    // Replaces the slot that takes register writes to channels beyond the boards. A value of -1
    // means there is none, while an empty optional keeps what the model set up.
    std::optional<int> extraSlotId{};
    Write write = Write::Register;
    // On slot models this counts across the boards: channel / channelsPerSlot picks the entry of
    // slotIds and the remainder is the channel on that board. Channel 37 with 16 per slot is entry
    // 2, channel 5.
    int channel = 0;
    int address = 0;
    int value = 0;
    // Apart from the Lorimel, byte 0 is the value, byte 1 the slot mask, and the channel code is
    // split: its low two bits sit on top of the address in byte 2 and the rest in byte 3 beside
    // the command type. Channel 5, address 10 gives 0x40 | 0x0A = 0x4A and 0x08 | 1 = 0x09. The
    // Lorimel puts the channel whole in byte 1, with 0x80 for all, and its I/O-expander writes
    // carry the value in the low nibble of byte 3, leaving byte 0 at 0.
    Packet packet{};
    std::optional<Stored> stored{};
    // An entry the write must not reach.
    std::optional<Stored> untouched{};
};

constexpr int kAll = kAllChannels;
constexpr int R = FPSIM_SPACE_REGISTER;
constexpr int I = FPSIM_SPACE_I2C;
constexpr int IO = FPSIM_SPACE_I2C_IO;

TEST_F(Transport, EachWriteIsOnePacketThatTheModuleFilesWhereAddressed) {
    // The slot byte is the low 8 bits of a mask with bit 1 << id for each board. Boards 1 to 6
    // give 0x7E, and id 8 falls outside the byte, so such a board is never addressed. For all
    // channels the code is one past the highest: 16 gives 0x0C in byte 3, 64 on the Castra gives
    // 0x20 | 0x10 = 0x30. Checking the last channel of the last board shows that a broadcast
    // reached that far. Beyond the boards, register writes use the extra slot, but the I2C write
    // on the Skiv goes to slot 7 even without one.
    const std::vector<PacketCase> cases = {
        {.name = "Orvane Plus, one channel",
         .model = 2,
         .version = 140,
         .channel = 5,
         .address = 10,
         .value = 0x80,
         .packet = {0x80, 0x00, 0x4A, 0x09},
         .stored = Stored{R, -1, 5, 10, 0x80}},
        {.name = "Orvane Plus, all channels",
         .model = 2,
         .version = 140,
         .channel = kAll,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x00, 0x03, 0x0C},
         .stored = Stored{R, -1, 15, 3, 7}},
        {.name = "Orvane Plus, a value above 255 keeps its low 8 bits",
         .model = 2,
         .version = 140,
         .channel = 1,
         .address = 2,
         .value = 0x1A5,
         .packet = {0xA5, 0x00, 0x42, 0x08},
         .stored = Stored{R, -1, 1, 2, 0xA5}},
        {.name = "Nimbra I2C, one channel",
         .model = 5,
         .version = 2,
         .write = Write::I2C,
         .channel = 1,
         .address = 0x21,
         .value = 0x42,
         .packet = {0x42, 0x00, 0x61, 0x18},
         .stored = Stored{I, -1, 1, 0x21, 0x42}},
        {.name = "Skiv, all channels of eight boards",
         .model = 3,
         .version = 1,
         .channel = kAll,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0xFF, 0x03, 0x0C},
         .stored = Stored{R, 7, 15, 3, 7}},
        {.name = "Skiv, channel 37 is channel 5 of the third board",
         .model = 3,
         .version = 1,
         .channel = 37,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x04, 0x43, 0x09},
         .stored = Stored{R, 2, 5, 3, 7},
         .untouched = Stored{R, 0, 5, 3, 0}},
        {.name = "Skiv, a register write beyond the boards without an extra slot reaches none",
         .model = 3,
         .version = 1,
         .slotIds = std::vector<int>{0, 1},
         .extraSlotId = -1,
         .channel = 40,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x00, 0x03, 0x0A},
         .untouched = Stored{R, 2, 8, 3, 0}},
        {.name = "Skiv, an I2C write beyond the boards goes to slot 7",
         .model = 3,
         .version = 1,
         .slotIds = std::vector<int>{0, 1},
         .extraSlotId = -1,
         .write = Write::I2C,
         .channel = 40,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x80, 0x03, 0x1A},
         .stored = Stored{I, 7, 8, 3, 7}},
        {.name = "Skiv, a slot id of 8 sets no bit of an all-channel mask",
         .model = 3,
         .version = 1,
         .slotIds = std::vector<int>{0, 8},
         .channel = kAll,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x01, 0x03, 0x0C},
         .stored = Stored{R, 0, 15, 3, 7}},
        {.name = "Skiv, a channel on a board with slot id 8 gets mask 0",
         .model = 3,
         .version = 1,
         .slotIds = std::vector<int>{0, 8},
         .channel = 20,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x00, 0x03, 0x09},
         .untouched = Stored{R, 0, 4, 3, 0}},
        {.name = "Delvar I2C to all channels of boards 1-6",
         .model = 4,
         .version = 128,
         .write = Write::I2C,
         .channel = kAll,
         .address = 0x22,
         .value = 9,
         .packet = {0x09, 0x7E, 0x22, 0x1C},
         .stored = Stored{I, 6, 15, 0x22, 9},
         .untouched = Stored{I, 7, 0, 0x22, 0}},
        {.name = "Delvar 128, a register write beyond the boards goes to the extra slot 7",
         .model = 4,
         .version = 128,
         .channel = 100,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x80, 0x03, 0x09},
         .stored = Stored{R, 7, 4, 3, 7}},
        {.name = "Delvar 129, a register write beyond the board goes to the extra slot 1",
         .model = 4,
         .version = 129,
         .channel = 20,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x02, 0x03, 0x09},
         .stored = Stored{R, 1, 4, 3, 7}},
        {.name = "Castra, all channels: mask 0x3FFF goes out as 0xFF, channel code 64",
         .model = 6,
         .version = 1,
         .channel = kAll,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0xFF, 0x03, 0x30},
         .stored = Stored{R, 3, 47, 3, 7}},
        {.name = "Castra, channel 50 is channel 2 of the second board",
         .model = 6,
         .version = 1,
         .channel = 50,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x02, 0x83, 0x20},
         .stored = Stored{R, 1, 2, 3, 7}},
        {.name = "Castra, a channel beyond the boards reaches no board",
         .model = 6,
         .version = 129,
         .channel = 60,
         .address = 3,
         .value = 7,
         .packet = {0x07, 0x00, 0x03, 0x23},
         .untouched = Stored{R, 0, 12, 3, 0}},
        {.name = "Kelvo I2C, channel 33 is channel 1 of the second board",
         .model = 8,
         .version = 128,
         .write = Write::I2C,
         .channel = 33,
         .address = 5,
         .value = 0x11,
         .packet = {0x11, 0x02, 0x45, 0x60},
         .stored = Stored{I, 1, 1, 5, 0x11}},
        {.name = "Lorimel, the register address keeps 5 bits",
         .model = 9,
         .version = 1,
         .channel = 3,
         .address = 33,
         .value = 5,
         .packet = {0x05, 0x03, 0x01, 0x20},
         .stored = Stored{R, -1, 3, 1, 5}},
        {.name = "Lorimel, all channels",
         .model = 9,
         .version = 1,
         .channel = kAll,
         .address = 4,
         .value = 0x22,
         .packet = {0x22, 0x80, 0x04, 0x20},
         .stored = Stored{R, -1, 66, 4, 0x22}},
        {.name = "Lorimel I/O expander, all channels",
         .model = 9,
         .version = 1,
         .write = Write::I2CIO,
         .channel = kAll,
         .address = 7,
         .value = 0x1B,
         .packet = {0x00, 0x80, 0x07, 0x4B},
         .stored = Stored{IO, -1, 0, 7, 0x0B}},
        {.name = "Lorimel I/O expander, one channel",
         .model = 9,
         .version = 1,
         .write = Write::I2CIO,
         .channel = 3,
         .address = 0x41,
         .value = 5,
         .packet = {0x00, 0x03, 0x01, 0x45},
         .stored = Stored{IO, -1, 3, 1, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FPSIM(fpsim_detach_all)();
        SimDevice sim(c.model, c.version);
        if (c.slotIds) {
            // The layout is replaced after the device has opened, since opening gives it the usual
            // layout of the model.
            sim.hw().slotIds = *c.slotIds;
        }
        if (c.extraSlotId) {
            sim.hw().extraSlotId = *c.extraSlotId;
        }
        send(sim.hw(), c.write, c.channel, c.address, c.value);
        // Comparing with a one-element vector also checks that no second packet was sent.
        EXPECT_EQ(sim.packets(), std::vector<Packet>{c.packet});
        EXPECT_TRUE(sim.violations().empty());
        int value = -1;
        if (c.stored) {
            const Stored& s = *c.stored;
            // The assertion stops here if nothing was filed, so that the next line does not
            // compare the -1 from above.
            ASSERT_TRUE(sim.storedValue(s.space, s.slot, s.channel, s.address, &value));
            EXPECT_EQ(value, s.value);
        }
        if (c.untouched) {
            const Stored& s = *c.untouched;
            // storedValue returning false means the module has no entry at that place, which is
            // stronger than finding a 0 there.
            EXPECT_FALSE(sim.storedValue(s.space, s.slot, s.channel, s.address, &value));
        }
    }
}

// The order is what makes the write work: the three wires are set, the update latches them
// together, and only then does the trigger tell the module to use them. Triggered any earlier, the
// module would act on the words of the previous write.
TEST_F(Transport, OrvaneWritesGoThroughThreeWireInsAndATrigger) {
    struct Case {
        const char* name;
        Write write;
        int channel;
        // For a single channel this is 7 - channel on the eight-channel module, so channel 2
        // becomes 5. All channels is the marker 0x8000, which is not reversed.
        unsigned wireChannel; // the Orvane numbers its channels backwards
        // Bit of trigger endpoint 0x41 that says which kind of write the wires hold: 0 for a
        // register, 2 for I2C.
        int triggerBit;
        int space;
        int storedChannel;
    };
    const std::vector<Case> cases = {
        {"register write, all channels", Write::Register, kAll, 0x8000, 0, R, 7},
        {"register write, channel 2", Write::Register, 2, 5, 0, R, 5},
        {"I2C write, channel 0", Write::I2C, 0, 7, 2, I, 7},
        {"I2C write, all channels", Write::I2C, kAll, 0x8000, 2, I, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FPSIM(fpsim_detach_all)();
        SimDevice sim(VELMORA_HW_MODEL_ORVANE, 1);
        // Address and value travel as whole 16-bit words.
        send(sim.hw(), c.write, c.channel, 0x123, 0x4567);
        // The log is taken before commands() is called, since fetching the commands adds a
        // wire-out read that would break the count of five.
        const auto calls = sim.calls();
        ASSERT_EQ(calls.size(), 5u);
        const std::vector<std::vector<unsigned>> expected = {
            {FPSIM_CALL_SET_WIRE_IN, 0x01, c.wireChannel, 0xFFFF},
            {FPSIM_CALL_SET_WIRE_IN, 0x02, 0x123, 0xFFFF},
            {FPSIM_CALL_SET_WIRE_IN, 0x03, 0x4567, 0xFFFF},
            {FPSIM_CALL_UPDATE_WIRE_INS, 0, 0, 0},
            {FPSIM_CALL_TRIGGER_IN, 0x41, static_cast<unsigned>(c.triggerBit), 0}};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& call = calls[i];
            const bool wire = call.kind == FPSIM_CALL_SET_WIRE_IN;
            // Value and mask are compared only for the calls that use them; for the others they
            // are replaced with 0 to match the expected rows.
            EXPECT_EQ((std::vector<unsigned>{
                          static_cast<unsigned>(call.kind), static_cast<unsigned>(call.ep),
                          wire || call.kind == FPSIM_CALL_TRIGGER_IN ? call.value : 0U,
                          wire ? call.mask : 0U}),
                      expected[i])
                << "call " << i;
        }
        const auto commands = sim.commands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].via_wires, 1);
        EXPECT_TRUE(sim.violations().empty());
        int value = -1;
        ASSERT_TRUE(sim.storedValue(c.space, -1, c.storedChannel, 0x123, &value));
        // The full 16 bits arrive, whereas the packet models keep only the low 8 bits of a
        // register value.
        EXPECT_EQ(value, 0x4567);
    }
}

// The Lorimel's I2C packets carry the channel's hw_mode nibble, taken from the register that
// the address selects (bits 4-7): "HPF" at 0x30, "Source" at 0x00-0x0F.
class LorimelI2C : public Transport {
protected:
    // The hw_mode registers exist only after build(). The assertion covers the two keys used
    // below, because cache() looks them up with at(), which throws on a missing key.
    void SetUp() override {
        Transport::SetUp();
        sim = std::make_unique<SimDevice>(VELMORA_HW_MODEL_LORIMEL, 1);
        sim->hw().registers.build();
        ASSERT_TRUE(sim->hw().registers.hw_mode.count(0) == 1 &&
                    sim->hw().registers.hw_mode.count(3) == 1);
    }

    // The key is the high nibble of the I2C address: 3 for address 0x30 and 0 for 0x05. Tests
    // write to this cache to set the modes that the next packets will carry.
    std::shared_ptr<OrvanecAPI::ChannelRegisterCache<int>> cache(int key) {
        return sim->hw().registers.hw_mode.at(key)->getChannelCache();
    }

    std::unique_ptr<SimDevice> sim;
};

// Equal modes allow one packet for all channels, with 0x80 as the channel byte. Its last byte is
// the I2C type 0x60 plus the low nibble of the mode: 0x12 gives 2, hence 0x62. The address keeps
// more bits than in a register write, so 0x30 arrives whole.
TEST_F(LorimelI2C, OneBroadcastWhenEveryChannelHasTheSameHwMode) {
    // A mode beyond four bits goes out as its low nibble.
    ASSERT_TRUE(cache(3)->replace(std::vector<int>(cache(3)->size(), 0x12)));
    sim->hw().sendI2C(kAll, 0x30, 0x5A, u"test");
    EXPECT_EQ(sim->packets(), (std::vector<Packet>{{0x5A, 0x80, 0x30, 0x62}}));
    EXPECT_TRUE(sim->violations().empty());
    int value = -1;
    // Channel 66 is the last of the 67, so the broadcast covered the extra channels after the
    // first 64 as well.
    ASSERT_TRUE(sim->storedValue(I, -1, 66, 0x30, &value));
    EXPECT_EQ(value, 0x5A);
}

// A broadcast has room for only one mode nibble, so as soon as the channels differ the write has
// to be split into 67 packets, each with its own channel and mode.
TEST_F(LorimelI2C, OnePacketPerChannelInChannelOrderWhenTheHwModesDiffer) {
    for (int c = 0; c < 67; ++c) {
        // The modes run 0, 1, 2, 0, and so on, so neighbouring channels differ and a packet that
        // took the mode of the wrong channel would be noticed.
        cache(0)->store(c, c % 3);
    }
    sim->hw().sendI2C(kAll, 0x05, 0x33, u"test");
    std::vector<Packet> expected;
    for (int c = 0; c < 67; ++c) {
        expected.push_back(
            {0x33, static_cast<std::uint8_t>(c), 0x05, static_cast<std::uint8_t>(0x60 | (c % 3))});
    }
    EXPECT_EQ(sim->packets(), expected);
    EXPECT_TRUE(sim->violations().empty());

    // A single channel carries its own mode.
    sim->clearLogs();
    sim->hw().sendI2C(5, 0x05, 0x34, u"test");
    EXPECT_EQ(sim->packets(), (std::vector<Packet>{{0x34, 0x05, 0x05, 0x62}}));
}

// Two sorts of refusal are covered: writes the model has no command for, which give
// NOT_IMPLEMENTED, and a slot layout that cannot be used, which gives INTERNAL. In both the
// exception must leave before any packet is sent and without a lock held.
TEST_F(Transport, RefusedWritesSendNothing) {
    struct Case {
        const char* name;
        int model;
        std::function<void(HardwareOpalKelly&)> write;
        VELMORA_ERRNUM code;
        const char* file; // of the location line
        const char* function;
    };
    const std::vector<Case> cases = {
        {"amplifier register write", 2, [](HardwareOpalKelly& hw) { hw.sendAmpReg(1, 2, u"User"); },
         VELMORA_ERR_NOT_IMPLEMENTED, "./hardware_opal_kelly", "sendAmpReg"},
        {"I/O-expander write on a Nimbra", 5,
         [](HardwareOpalKelly& hw) { hw.sendI2Cio(0, 1, 2, u"User"); }, VELMORA_ERR_NOT_IMPLEMENTED,
         "src/hardware_opal_kelly/hardware_opal_kelly_registers", "sendI2Cio"},
        {"I/O-expander write on an Orvane", 1,
         [](HardwareOpalKelly& hw) { hw.sendI2Cio(kAll, 1, 2, u"User"); },
         VELMORA_ERR_NOT_IMPLEMENTED, "src/hardware_opal_kelly/hardware_opal_kelly_registers",
         "sendI2Cio"},
        {"single-channel write on a Skiv without channels per slot", 3,
         [](HardwareOpalKelly& hw) {
             // Splitting a channel into board and remainder divides by this number, so zero has to
             // be caught first.
             hw.channelsPerSlot = 0;
             hw.sendReg(3, 1, 2, u"User");
         },
         VELMORA_ERR_INTERNAL, "src/hardware_opal_kelly/hardware_opal_kelly_registers", "sendReg"},
        {"single-channel I2C write on a Castra with negative channels per slot", 6,
         [](HardwareOpalKelly& hw) {
             // A negative count would pass a check for zero alone and give a negative board index,
             // so the refusal must cover everything below 1.
             hw.channelsPerSlot = -48;
             hw.sendI2C(3, 1, 2, u"User");
         },
         VELMORA_ERR_INTERNAL, "src/hardware_opal_kelly/hardware_opal_kelly_registers", "sendI2C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FPSIM(fpsim_detach_all)();
        SimDevice sim(c.model, c.model == 2 ? 140 : 1);
        std::string location;
        EXPECT_EQ(thrownCode([&] { c.write(sim.hw()); }, &location), c.code);
        // With start position 0, rfind matches only at the beginning, so the location has to start
        // with this file name.
        EXPECT_EQ(location.rfind(std::string(c.file) + ", ", 0), 0u) << location;
        EXPECT_NE(location.find(std::string(", ") + c.function + ", throwing from here"),
                  std::string::npos)
            << location;
        EXPECT_TRUE(sim.commands().empty());
        // This must follow the commands() check above: fetching the commands costs one wire-out
        // read, and that read has to be the only call in the log.
        EXPECT_TRUE(sim.calls().size() == 1 && sim.calls()[0].kind == FPSIM_CALL_GET_WIRE_OUT)
            << "only the test's own flush reached the module";
        // The command lock was not left held.
        EXPECT_TRUE(isFree(sim.hw().frontPanel->commandMutex()));
    }
}

// The missing module is noticed before the model is judged: sendI2Cio throws on an Orvane that has
// a module but is silently ignored here.
TEST_F(Transport, WithoutAModuleWritesDoNothingAndDoNotFail) {
    for (const int model : {1, 2, 3, 6, 9}) {
        SCOPED_TRACE(model);
        HardwareOpalKelly hw("no-such-module", 0, true);
        ASSERT_FALSE(hw.frontPanel);
        hw.identity.model = static_cast<VELMORA_HW_MODEL>(model);
        hw.hwProps.nchans = 16;
        // A usable layout with one board lets the slot models get as far as the missing module,
        // and does not stop them at the layout check.
        hw.channelsPerSlot = 16;
        hw.slotIds = {0};
        EXPECT_EQ(thrownCode(
                      [&] {
                          hw.sendReg(kAll, 1, 2, u"User");
                          hw.sendReg(3, 1, 2, u"User");
                          hw.sendI2C(3, 1, 2, u"User");
                          hw.sendI2Cio(kAll, 1, 2, u"User");
                          // The lower-level calls are tried directly as well, so each must cope
                          // with the absent module itself and not rely on its callers.
                          hw.sendRegLocked(3, 1, 2);
                          hw.writeCommandPacket(1, 2, 3, 4);
                      },
                      nullptr),
                  VELMORA_ERR_OK);
    }
}

// Family A puts the type at bit 3 and keeps three bits of the field: the stimulus header is 6 << 3
// = 0x30, and field 0x0F is cut to 7, giving 0x37. Family B puts the type at bit 5 and keeps five:
// I2C is 3 << 5 = 0x60, and 0x2F is cut to 0x0F, giving 0x6F. Without the cut, an oversized field
// would change the command type.
TEST(CommandPackets, TypeAndFieldSitInByteThreeByFamily) {
    struct Case {
        PacketFamily family;
        FpgaCommandType type;
        int field;
        std::uint8_t byte3;
    };
    const std::vector<Case> cases = {
        {PacketFamily::A, FpgaCommandType::RegisterWrite, 0, 0x08},
        {PacketFamily::A, FpgaCommandType::StimulusHeader, 0x0F, 0x37},
        {PacketFamily::A, FpgaCommandType::MonitorSelect, 0, 0x38},
        {PacketFamily::B, FpgaCommandType::RegisterWrite, 0, 0x20},
        {PacketFamily::B, FpgaCommandType::Control, 0, 0xA0},
        {PacketFamily::B, FpgaCommandType::I2CWrite, 0x2F, 0x6F},
        {PacketFamily::B, FpgaCommandType::MonitorSelect, 0, 0xE0},
    };
    for (const auto& c : cases) {
        const auto p = HardwareOpalKelly::makeCommandPacket(c.family, c.type, 1, 2, 3, c.field);
        // Bytes 0 to 2 must come out as they were passed in, which the distinct values 1, 2 and 3
        // make visible.
        EXPECT_EQ(p.bytes, (std::array<std::uint8_t, 4>{1, 2, 3, c.byte3}))
            << static_cast<int>(c.type) << " field " << c.field;
    }
    // Model 1, the Orvane, belongs to no family because it writes through wires; 0, 7 and 10 check
    // that other numbers do not fall into a neighbouring family.
    for (const int model : {0, 1, 7, 10}) {
        EXPECT_EQ(HardwareOpalKelly::packetFamilyOfModel(model), PacketFamily::None) << model;
    }
}

} // namespace
