// Command packets, the wire-in register writes of the Orvane, and the register file they fill.
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "host.h"

using namespace simtest;

namespace {

// Describes one simulated device: serial, deviceType and version go to attach(), while serial and
// design go to Host::openConfigured(). Later lookups in the simulator go by the serial alone.
struct Module {
    const char* serial;
    int deviceType;
    int version;
    const char* design;
};

// Tests hold pointers to these constants in their case tables, and several repeat the serial as a
// literal ("SKIV", "LORIMEL", "ORVANE", "CASTRA"), so a serial changed here must be changed there
// too.
const Module kOrvanePlus{"OPLUS", 3, 1, "orvaneplus"};
const Module kSkiv{"SKIV", 4, 3, "skiv"};
const Module kDelvar{"DELVAR", 5, 128, "delvar"};
const Module kNimbra{"NIMBRA", 1, 2, "nimbra"};
const Module kCastra{"CASTRA", 6, 2, "castra"};
const Module kKelvo{"KELVO", 7, 1, "kelvo"};
const Module kLorimel{"LORIMEL", 8, 1, "lorimel"};
const Module kOrvane{"ORVANE", 2, 1, "orvane"};

// Fixture that owns the one Host in use and remembers the serial it was opened with. A test calls
// open() first, then sends requests through the returned Host and reads the effect back through
// reg(), commands() and violations().
class Packets : public SimTest {
protected:
    // Attaches the device before opening it, because openConfigured() looks for it by serial. The
    // returned reference is valid only until the next open(), which replaces host_ and destroys
    // the Host it held.
    Host& open(const Module& m) {
        attach(m.serial, m.deviceType, m.version);
        host_ = std::make_unique<Host>();
        host_->openConfigured(m.serial, m.design);
        serial_ = m.serial;
        // Drops whatever opening and configuring may have logged, so that tests can expect exact
        // numbers of commands and violations from their own requests.
        fpsim_clear_logs(m.serial);
        return *host_;
    }
    // Reads one entry of the register file of the module opened last. A failed lookup gives -1,
    // which keeps an input that was never written apart from one that holds 0. Slot -1 is used for
    // the models addressed without slots.
    int reg(int space, int slot, int channel, int address) {
        int value = -1;
        if (fpsim_register_get(serial_.c_str(), space, slot, channel, address, &value) != FPSIM_OK)
            return -1;
        return value;
    }
    std::unique_ptr<Host> host_;
    std::string serial_;
};

// One register or I2C packet and where it must land: which inputs hold the value afterwards.
struct WriteCase {
    // A pointer, not a copy, so it must refer to one of the constants above, which outlive the
    // case table.
    const Module* module;
    std::vector<uint8_t> packet;
    // Register, I2C and I2C I/O entries live in separate spaces: the same channel and address can
    // hold a different value in each.
    int space;
    int value;
    int address;
    std::vector<std::pair<int, int>> inputs; // (slot, channel) that receive it
    int expectedCount;                       // register file entries afterwards
};

// Lists the inputs of one slot in channel order: board(2, 3) gives (2,0), (2,1), (2,2). Slot -1
// does the same for a model without slots, and zero channels give an empty list.
std::vector<std::pair<int, int>> board(int slot, int channels) {
    std::vector<std::pair<int, int>> v;
    for (int c = 0; c < channels; ++c)
        v.emplace_back(slot, c);
    return v;
}

// Joins the lists of several boards, slot by slot: boards({1, 2}, 2) gives (1,0), (1,1), (2,0),
// (2,1).
std::vector<std::pair<int, int>> boards(std::initializer_list<int> slots, int channels) {
    std::vector<std::pair<int, int>> v;
    for (int s : slots) {
        const auto b = board(s, channels);
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

TEST_F(Packets, RegisterAndI2CWritesReachTheirSlotChannelAndAddress) {
    // In the slotted register packets, byte 0 is the value, byte 1 a slot mask, the low six bits
    // of byte 2 the address, and its top two bits the low bits of the channel, which continues in
    // byte 3. For Skiv {0x07, 0x04, 0x43, 0x09}, mask 0x04 is slot 2, 0x43 gives address 3 and
    // channel bits 01, and the low bits of 0x09 add 1 * 4, so channel 5. That is input 2 * 16 + 5
    // = 37. With 0x0C the channel code becomes 4 * 4 = 16, one past the last channel, which
    // addresses all of them.
    const std::vector<WriteCase> cases = {
        // Orvane Plus, channel 5, address 10, value 0x80.
        {&kOrvanePlus, {0x80, 0x00, 0x4A, 0x09}, FPSIM_SPACE_REGISTER, 0x80, 10, {{-1, 5}}, 1},
        {&kOrvanePlus, {0x11, 0x00, 0x05, 0x0C}, FPSIM_SPACE_REGISTER, 0x11, 5, board(-1, 16), 16},
        // Skiv, every slot, address 3, value 7; then channel 37 with 16 channels per slot.
        {&kSkiv,
         {0x07, 0xFF, 0x03, 0x0C},
         FPSIM_SPACE_REGISTER,
         7,
         3,
         boards({0, 1, 2, 3, 4, 5, 6, 7}, 16),
         128},
        {&kSkiv, {0x07, 0x04, 0x43, 0x09}, FPSIM_SPACE_REGISTER, 7, 3, {{2, 5}}, 1},
        // Castra, all channels of every board, and channel 50 with 48 channels per slot.
        {&kCastra,
         {0x07, 0xFF, 0x03, 0x30},
         FPSIM_SPACE_REGISTER,
         7,
         3,
         boards({0, 1, 2, 3, 4, 5, 6, 7}, 48),
         384},
        {&kCastra, {0x07, 0x02, 0x83, 0x20}, FPSIM_SPACE_REGISTER, 7, 3, {{1, 2}}, 1},
        {&kKelvo, {0x09, 0x01, 0xC4, 0x27}, FPSIM_SPACE_REGISTER, 9, 4, {{0, 31}}, 1},
        // Lorimel register write: channel 3, address 33 keeps 5 bits.
        {&kLorimel, {0x05, 0x03, 0x01, 0x20}, FPSIM_SPACE_REGISTER, 5, 1, {{-1, 3}}, 1},
        // Delvar I2C write to every channel of slots 1-6.
        {&kDelvar,
         {0x09, 0x7E, 0x22, 0x1C},
         FPSIM_SPACE_I2C,
         9,
         0x22,
         boards({1, 2, 3, 4, 5, 6}, 16),
         96},
        {&kDelvar, {0x09, 0x80, 0x62, 0x18}, FPSIM_SPACE_I2C, 9, 0x22, {{7, 1}}, 1},
        {&kNimbra, {0x33, 0x00, 0x47, 0x18}, FPSIM_SPACE_I2C, 0x33, 7, {{-1, 1}}, 1},
        // Lorimel I2C to all channels with a hw_mode nibble, and an I/O-expander write.
        {&kLorimel, {0x44, 128, 0x12, 0x65}, FPSIM_SPACE_I2C, 0x44, 0x12, board(-1, 67), 67},
        {&kLorimel, {0x00, 0x04, 0x3F, 0x4A}, FPSIM_SPACE_I2C_IO, 0x0A, 0x3F, {{-1, 4}}, 1},
    };
    for (const auto& c : cases) {
        // Byte 3 carries the command type, so it tells apart the cases that share a module.
        SCOPED_TRACE(std::string(c.module->serial) + " packet " + std::to_string(c.packet[3]));
        // Modules occur in more than one case. Detaching gives each case an empty register file,
        // without which the entry count below would include earlier writes.
        fpsim_detach_all();
        Host& host = open(*c.module);
        // A successful transfer returns its length in bytes, here one packet of four; a refused
        // one returns a negative FPSIM code.
        ASSERT_EQ(host.packets(c.packet), 4);
        EXPECT_TRUE(violations(c.module->serial).empty());
        for (const auto& [slot, channel] : c.inputs) {
            ASSERT_EQ(reg(c.space, slot, channel, c.address), c.value)
                << "slot " << slot << " channel " << channel;
        }
        // The loop above only proves that the expected inputs were written. The total shows that
        // no other input was, for example 8 * 48 = 384 entries for a Castra broadcast.
        EXPECT_EQ(fpsim_register_count(c.module->serial), c.expectedCount);
        const auto log = commands(c.module->serial);
        // A broadcast is still logged as one command, however many entries it fills. The assertion
        // also protects the log[0] accesses that follow.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].address, c.address);
        EXPECT_EQ(log[0].value, c.value);
    }
}

// In this Lorimel packet the second byte is the channel itself, not a slot mask, and the low
// nibble of the last byte is the hw_mode: 0x6C splits into type 6 and mode 0xC. A second byte of
// 128 would address all channels, as in the table above.
TEST_F(Packets, LorimelI2CCarriesItsHwModeAndChannel) {
    Host& host = open(kLorimel);
    ASSERT_EQ(host.packet(0x21, 7, 0x33, 0x6C), 4);
    const auto log = commands("LORIMEL");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, FPSIM_CMD_I2C);
    EXPECT_EQ(log[0].hw_mode, 0xC);
    EXPECT_EQ(log[0].channel, 7);
    EXPECT_EQ(log[0].all_channels, 0);
}

// The Orvane takes writes as wire-in values followed by a trigger: 0x01 selects the channel, 0x02
// the address and 0x03 the value. Trigger-in 0x41 bit 0 then writes a register and bit 2 an I2C
// entry. Bit 15 of the channel word (0x8000) addresses all eight channels.
TEST_F(Packets, OrvaneTakesRegisterAndI2CWritesOnWires) {
    Host& host = open(kOrvane);
    host.wire(0x01, 0x8000);
    host.wire(0x02, 0x0105);
    host.wire(0x03, 0x0234);
    host.update();
    ASSERT_EQ(host.trigger(0x41, 0), FPSIM_OK);
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, -1, c, 0x105), 0x234);
    // Wire-in 0x02 is not set again: the address 0x105 stays latched from the first write, so only
    // the channel and the value change.
    host.wire(0x01, 6);
    host.wire(0x03, 0x99);
    host.update();
    ASSERT_EQ(host.trigger(0x41, 2), FPSIM_OK);
    EXPECT_EQ(reg(FPSIM_SPACE_I2C, -1, 6, 0x105), 0x99);
    // Channel 5 got register 0x105 from the broadcast but no I2C write, so -1 here shows both that
    // one channel was addressed and that the two spaces are separate.
    EXPECT_EQ(reg(FPSIM_SPACE_I2C, -1, 5, 0x105), -1);
    // Channel 8 does not exist on an eight-channel device.
    host.wire(0x01, 8);
    host.update();
    EXPECT_EQ(host.trigger(0x41, 0), FPSIM_E_MALFORMED);
    const auto log = commands("ORVANE");
    // The trigger refused for channel 8 adds no command, which leaves the broadcast and the I2C
    // write.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].via_wires, 1);
    EXPECT_EQ(log[0].all_channels, 1);
    EXPECT_EQ(log[1].kind, FPSIM_CMD_I2C);
}

// A zap uses the same wires as a write, with the amplitude on 0x03, the duration on 0x04 and bit 1
// of trigger-in 0x41. It is logged, with the duration in the field named second, but must leave
// the register file empty.
TEST_F(Packets, OrvaneZapIsLoggedWithItsAmplitudeAndDuration) {
    Host& host = open(kOrvane);
    host.wire(0x02, 0);
    host.wire(0x03, 64);
    host.wire(0x04, 12);
    host.update();
    ASSERT_EQ(host.trigger(0x41, 1), FPSIM_OK);
    const auto log = commands("ORVANE");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, FPSIM_CMD_ZAP);
    EXPECT_EQ(log[0].value, 64);
    EXPECT_EQ(log[0].second, 12);
    EXPECT_EQ(fpsim_register_count("ORVANE"), 0);
}

TEST_F(Packets, WireInsTakeEffectOnlyWhenUpdated) {
    Host& host = open(kOrvane);
    host.wire(0x01, 3);
    host.wire(0x02, 9);
    host.wire(0x03, 0x77);
    // Not yet latched: the trigger still sees the old (zero) values.
    ASSERT_EQ(host.trigger(0x41, 0), FPSIM_OK);
    // A stored 0, not -1: the trigger did perform a write, but with the latched zeros as channel,
    // address and value.
    EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, -1, 0, 0), 0);
    EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, -1, 3, 9), -1);
    host.update();
    ASSERT_EQ(host.trigger(0x41, 0), FPSIM_OK);
    EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, -1, 3, 9), 0x77);
    // Masks keep the bits outside them.
    host.wire(0x05, 0xFFFF);
    // The mask applies to the pending value even before an update. Only bit 11 is selected, so
    // 0xFFFF becomes 0xFFFF & ~0x0800 = 0xF7FF.
    host.wire(0x05, 0x0000, 0x0800);
    host.update();
    unsigned latched = 0;
    ASSERT_EQ(fpsim_wire_in_get("ORVANE", 0x05, &latched), FPSIM_OK);
    EXPECT_EQ(latched, 0xF7FFu);
    // The loopback word comes back on wire-out 0x23 once latched.
    host.wire(0x1E, 0x7ECE);
    EXPECT_EQ(host.wireOut(0x23), 0u);
    host.update();
    EXPECT_EQ(host.wireOut(0x23), 0x7ECEu);
}

TEST_F(Packets, DeviceCommandsAreDecoded) {
    struct Case {
        const Module* module;
        std::vector<uint8_t> packet;
        int kind;
        // Expected values by field name. Only the fields listed are compared, so a case names just
        // those its command kind uses.
        std::map<std::string, int> fields;
    };
    // The type bits in byte 3 differ between models: a utility DAC packet is 0x20 on Skiv but 0x80
    // on Kelvo. Its byte 2 is 8 plus the index, so 0x0B is DAC 3. A stimulus header has the index
    // in the low nibble of byte 2 and splits the repeat field: its low four bits are the high
    // nibble of byte 2 and the rest are the low bits of byte 3. Castra's 0x07, 0xC1 therefore
    // gives index 7 and repeat 1 * 16 + 0 = 16.
    const std::vector<Case> cases = {
        {&kSkiv, {0x40, 0x00, 0x0B, 0x20}, FPSIM_CMD_UTILITY_DAC, {{"index", 3}, {"value", 0x40}}},
        {&kKelvo, {0xFF, 0x00, 0x0F, 0x80}, FPSIM_CMD_UTILITY_DAC, {{"index", 7}, {"value", 0xFF}}},
        {&kOrvanePlus,
         {0x01, 0x03, 0x10, 0x30},
         FPSIM_CMD_STIMULUS_HEADER,
         {{"index", 0}, {"delta", 1}, {"segments", 3}, {"repeat", 1}}},
        {&kCastra,
         {0x01, 0x05, 0x07, 0xC1},
         FPSIM_CMD_STIMULUS_HEADER,
         {{"index", 7}, {"delta", 1}, {"segments", 5}, {"repeat", 16}}},
        {&kSkiv, {0x80, 0x00, 0x00, 0x28}, FPSIM_CMD_CONTROL, {{"sub", 0}, {"mask", 0x80}}},
        {&kDelvar, {0x03, 0x00, 0x01, 0x28}, FPSIM_CMD_CONTROL, {{"sub", 1}, {"mask", 3}}},
        {&kLorimel, {0x02, 0x00, 0x00, 0xA0}, FPSIM_CMD_CONTROL, {{"sub", 0}, {"mask", 2}}},
        {&kNimbra,
         {0x7F, 0x80, 0x00, 0x10},
         FPSIM_CMD_DAC_PAIR,
         {{"value", 0x7F}, {"second", 0x80}, {"sub", 0}}},
        {&kCastra,
         {0x80, 0x80, 0x02, 0x40},
         FPSIM_CMD_DAC_PAIR,
         {{"value", 0x80}, {"second", 0x80}, {"sub", 2}}},
        {&kDelvar, {0x33, 0x00, 0x00, 0x38}, FPSIM_CMD_MONITOR_SELECT, {{"value", 0x33}}},
        {&kKelvo, {0x0F, 0x00, 0x00, 0xE0}, FPSIM_CMD_MONITOR_SELECT, {{"value", 0x0F}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module->serial) + " kind " + std::to_string(c.kind));
        fpsim_detach_all();
        Host& host = open(*c.module);
        ASSERT_EQ(host.packets(c.packet), 4);
        EXPECT_TRUE(violations(c.module->serial).empty());
        const auto log = commands(c.module->serial);
        ASSERT_EQ(log.size(), 1u);
        const fpsim_command& cmd = log[0];
        EXPECT_EQ(cmd.kind, c.kind);
        for (const auto& [name, expected] : c.fields) {
            // Maps the name to the struct member. The last branch takes every name not listed, not
            // just "second", so a new field name needs its own branch here.
            const int actual = name == "index"      ? cmd.index
                               : name == "value"    ? cmd.value
                               : name == "delta"    ? cmd.delta_field
                               : name == "segments" ? cmd.segment_count
                               : name == "repeat"   ? cmd.repeat_field
                               : name == "sub"      ? cmd.sub
                               : name == "mask"     ? cmd.mask
                                                    : cmd.second;
            EXPECT_EQ(actual, expected) << name;
        }
    }
}

TEST_F(Packets, UtilityDacsReachTheirOutputs) {
    Host& host = open(kSkiv);
    // Two packets in one transfer, hence 8 bytes: 0x08 addresses DAC 0 and 0x0F DAC 7, the two
    // ends of the range.
    ASSERT_EQ(host.packets({0x40, 0x00, 0x08, 0x20, 0xC0, 0x00, 0x0F, 0x20}), 8);
    int code = -1;
    ASSERT_EQ(fpsim_utility_dac_get("SKIV", 0, &code), FPSIM_OK);
    EXPECT_EQ(code, 0x40);
    ASSERT_EQ(fpsim_utility_dac_get("SKIV", 7, &code), FPSIM_OK);
    EXPECT_EQ(code, 0xC0);

    // The Lorimel takes them as register writes to channel 0, address index + 8.
    fpsim_detach_all();
    // This open() replaces the Skiv host, so the earlier reference must not be used from here on.
    Host& lorimel = open(kLorimel);
    // Address byte 0x0A is 10, and 10 - 8 = 2 is the DAC read back below.
    ASSERT_EQ(lorimel.packet(0x55, 0x00, 0x0A, 0x20), 4);
    ASSERT_EQ(fpsim_utility_dac_get("LORIMEL", 2, &code), FPSIM_OK);
    EXPECT_EQ(code, 0x55);
}

TEST_F(Packets, MergedTransferIsSplitIntoPackets) {
    Host& host = open(kCastra);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 5; ++i) {
        // Packet i writes value i to address i of slot 0, channel 0. Since value and address
        // differ in each packet, a lost or misaligned one shows up in the readback.
        const std::vector<uint8_t> p = {static_cast<uint8_t>(i), 0x01, static_cast<uint8_t>(i),
                                        0x20};
        burst.insert(burst.end(), p.begin(), p.end());
    }
    // The burst goes out in blocks of 2 bytes, smaller than a packet, so the packet limits must
    // come from the byte count: 20 bytes make five commands.
    ASSERT_EQ(host.block(0x90, 2, burst), 20);
    const auto log = commands("CASTRA");
    ASSERT_EQ(log.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, 0, 0, i), i);
}

// Requests the modules refuse, each with the code it returns.
TEST_F(Packets, ProtocolViolationsAreRefusedAndRecorded) {
    struct Case {
        const char* what;
        const Module* module;
        // A callable, because the requests range from packets and pipe blocks to wires, triggers
        // and reads. It returns the code the host call gave.
        std::function<int(Host&)> request;
        int code;
    };
    // The codes separate the reasons for refusal: MALFORMED for content the design cannot decode,
    // INVALID_BLOCK_SIZE for the shape of a transfer, INVALID_ENDPOINT for an address the model
    // does not have, and INVALID_ARGUMENT for a bad trigger bit. As an example of content, Skiv's
    // 0x43, 0x0C gives channel code 4 * 4 + 1 = 17, one above the code 16 that means all channels.
    const std::vector<Case> cases = {
        {"command type 0", &kSkiv, [](Host& h) { return h.packet(1, 2, 3, 0x00); },
         FPSIM_E_MALFORMED},
        {"slot mask on Orvane Plus", &kOrvanePlus, [](Host& h) { return h.packet(1, 1, 3, 0x08); },
         FPSIM_E_MALFORMED},
        {"channel code beyond the board", &kSkiv,
         [](Host& h) { return h.packet(1, 1, 0x43, 0x0C); }, FPSIM_E_MALFORMED},
        {"Skiv start without the slot offset", &kSkiv,
         [](Host& h) { return h.packet(1, 0, 0, 0x28); }, FPSIM_E_MALFORMED},
        {"Skiv header for slot 0", &kSkiv, [](Host& h) { return h.packet(0, 3, 0x00, 0x30); },
         FPSIM_E_MALFORMED},
        {"utility DAC 8", &kDelvar, [](Host& h) { return h.packet(1, 0, 16, 0x20); },
         FPSIM_E_MALFORMED},
        {"control sub-command 4", &kCastra, [](Host& h) { return h.packet(0, 0, 4, 0xA0); },
         FPSIM_E_MALFORMED},
        {"Nimbra acquisition packet", &kNimbra, [](Host& h) { return h.packet(0, 0, 2, 0x28); },
         FPSIM_E_MALFORMED},
        {"Orvane Plus stimulus start packet", &kOrvanePlus,
         [](Host& h) { return h.packet(1, 0, 0, 0x28); }, FPSIM_E_MALFORMED},
        {"Lorimel utility DAC packet", &kLorimel, [](Host& h) { return h.packet(1, 0, 8, 0x80); },
         FPSIM_E_MALFORMED},
        {"Lorimel register address 33", &kLorimel, [](Host& h) { return h.packet(5, 3, 33, 0x20); },
         FPSIM_E_MALFORMED},
        {"monitor select on Lorimel", &kLorimel, [](Host& h) { return h.packet(5, 0, 0, 0xE0); },
         FPSIM_E_MALFORMED},
        {"partial packet", &kKelvo,
         [](Host& h) {
             // The block size of 2 is acceptable here. The fault is the length: 6 bytes are one
             // packet and a half.
             return h.block(0x90, 2, {1, 2, 3, 4, 5, 6});
         },
         FPSIM_E_MALFORMED},
        {"odd block size", &kKelvo,
         [](Host& h) {
             return h.block(0x90, 3, {1, 2, 3});
         },
         FPSIM_E_INVALID_BLOCK_SIZE},
        {"block size not dividing the length", &kKelvo,
         [](Host& h) {
             // The bytes are three well-formed packets, so the refusal comes from the block size
             // alone: 12 is not a multiple of 8.
             return h.block(0x90, 8, {0, 1, 0, 0x20, 0, 1, 0, 0x20, 0, 1, 0, 0x20});
         },
         FPSIM_E_INVALID_BLOCK_SIZE},
        {"oversized block", &kKelvo,
         [](Host& h) { return h.block(0x80, 2048, std::vector<uint8_t>(2048)); },
         FPSIM_E_INVALID_BLOCK_SIZE},
        {"pipe-in 0xA0 (Delvar extension of stimulus 15)", &kDelvar,
         [](Host& h) { return h.block(0xA0, 1024, std::vector<uint8_t>(1024)); },
         FPSIM_E_INVALID_ENDPOINT},
        {"stimulus pipe of a slot the model lacks", &kSkiv,
         [](Host& h) { return h.block(0x80, 1024, std::vector<uint8_t>(1024)); },
         FPSIM_E_INVALID_ENDPOINT},
        {"image of the wrong size", &kSkiv,
         [](Host& h) { return h.block(0x87, 512, std::vector<uint8_t>(512)); }, FPSIM_E_MALFORMED},
        {"extension before its segment image", &kSkiv,
         [](Host& h) { return h.block(0x98, 1024, std::vector<uint8_t>(1024)); },
         FPSIM_E_MALFORMED},
        {"wire-in 0x20", &kSkiv,
         [](Host& h) { return okUsbFrontPanel_SetWireInValue(h.handle(), 0x20, 1, 1); },
         FPSIM_E_INVALID_ENDPOINT},
        {"trigger-in 0x60", &kSkiv, [](Host& h) { return h.trigger(0x60, 0); },
         FPSIM_E_INVALID_ENDPOINT},
        {"trigger bit 32", &kSkiv, [](Host& h) { return h.trigger(0x42, 32); },
         FPSIM_E_INVALID_ARGUMENT},
        {"Orvane wire register trigger on Skiv", &kSkiv, [](Host& h) { return h.trigger(0x41, 0); },
         FPSIM_E_INVALID_ENDPOINT},
        {"hold trigger of a missing slot", &kCastra, [](Host& h) { return h.trigger(0x44, 0); },
         FPSIM_E_INVALID_ARGUMENT},
        {"pipe-out 0xA1 on Skiv", &kSkiv,
         [](Host& h) {
             std::vector<uint8_t> d;
             return h.read(0xA1, 2, 32, d);
         },
         FPSIM_E_INVALID_ENDPOINT},
        {"pipe-out 0x80", &kSkiv,
         [](Host& h) {
             std::vector<uint8_t> d;
             return h.read(0x80, 2, 32, d);
         },
         FPSIM_E_INVALID_ENDPOINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh module for each case keeps the violation count below at exactly one.
        fpsim_detach_all();
        Host& host = open(*c.module);
        EXPECT_EQ(c.request(host), c.code);
        const auto v = violations(c.module->serial);
        // A refusal is reported twice, as the return value and as one recorded violation, and both
        // must carry the same code.
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].code, c.code);
        // A refused request must not leave a command behind.
        EXPECT_TRUE(commands(c.module->serial).empty());
    }
}

TEST_F(Packets, ValidPacketsOfATransferStillApplyAroundARefusedOne) {
    Host& host = open(kSkiv);
    // The middle packet is all zeros, so its command type is 0 and it is refused. The whole
    // transfer then returns the error, although packets one and three take effect: a negative
    // result does not mean that nothing was written.
    EXPECT_EQ(
        host.packets({0x01, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x08}),
        FPSIM_E_MALFORMED);
    EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, 0, 0, 0), 1);
    EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, 0, 0, 1), 2);
    EXPECT_EQ(violations("SKIV").size(), 1u);
}

TEST_F(Packets, ResetClearsTheDesignState) {
    Host& host = open(kSkiv);
    ASSERT_EQ(host.packet(0x07, 0x01, 0x03, 0x08), 4);
    ASSERT_EQ(reg(FPSIM_SPACE_REGISTER, 0, 0, 3), 7);
    // The reset pulse on wire-in 0x1F clears the register file.
    host.wire(0x1F, 1);
    // Each level needs its own update. Setting 1 and then 0 before a single update would latch
    // only the 0, and no pulse would reach the design.
    host.update();
    host.wire(0x1F, 0);
    host.update();
    EXPECT_EQ(fpsim_register_count("SKIV"), 0);
    // Shows that writes work again after the pulse, and refills the register file so that the FPGA
    // reset below has something to clear.
    ASSERT_EQ(host.packet(0x07, 0x01, 0x03, 0x08), 4);
    ASSERT_EQ(okUsbFrontPanel_ResetFPGA(host.handle()), FPSIM_OK);
    EXPECT_EQ(fpsim_register_count("SKIV"), 0);
}

} // namespace

namespace {

// The two fixed initialisation packets are DAC-pair commands of the family A designs; the Castra
// and Kelvo designs have no such command (their type field reads 0) and the Orvane has no packet
// pipe at all, so a host must not rely on them there.
TEST_F(Packets, FixedInitialisationPacketsAreDacPairsOnlyOnFamilyA) {
    struct Case {
        const Module* module;
        // Whether the module decodes both packets as DAC pairs; otherwise both must fail.
        bool accepted;
    };
    for (const Case& c :
         {Case{&kOrvanePlus, true}, Case{&kSkiv, true}, Case{&kDelvar, true}, Case{&kNimbra, true},
          Case{&kCastra, false}, Case{&kKelvo, false}, Case{&kOrvane, false}}) {
        SCOPED_TRACE(c.module->serial);
        fpsim_detach_all();
        Host& host = open(*c.module);
        // The two packets differ only in byte 2, which becomes the sub field: 2 for the first and
        // 3 for the second.
        const int first = host.packet(0x80, 0x80, 0x02, 0x10);
        const int second = host.packet(0x80, 0x80, 0x03, 0x10);
        if (c.accepted) {
            EXPECT_EQ(first, 4);
            EXPECT_EQ(second, 4);
            const auto log = commands(c.module->serial);
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[0].kind, FPSIM_CMD_DAC_PAIR);
            EXPECT_EQ(log[0].sub, 2);
            EXPECT_EQ(log[1].sub, 3);
        } else {
            // Only the sign is checked, because the cause differs: an unknown command type on
            // Castra and Kelvo, a missing packet pipe on the Orvane.
            EXPECT_LT(first, 0);
            EXPECT_LT(second, 0);
            EXPECT_TRUE(commands(c.module->serial).empty());
            // The second packet is sent even though the first failed, and each refusal is recorded
            // on its own.
            EXPECT_EQ(violations(c.module->serial).size(), 2u);
        }
    }
}

} // namespace
