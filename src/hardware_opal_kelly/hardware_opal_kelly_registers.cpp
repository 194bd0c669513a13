// Command packets and the register transport of the FPGA device object.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "hardware_opal_kelly/fpga_endpoints.h"

#include <cstddef>

namespace OrvanecAPI {

namespace {

using FpgaCommandType = HardwareOpalKelly::FpgaCommandType;
using FpgaCommandPacket = HardwareOpalKelly::FpgaCommandPacket;
using PacketFamily = HardwareOpalKelly::PacketFamily;

constexpr const char* kRegistersSource = "src/hardware_opal_kelly/hardware_opal_kelly_registers";

using namespace fpga_ep;

// The Lorimel's channel code of an all-channel write, which its I2C packets test.
constexpr int kAllChannelsLorimel = fpgaModel(VELMORA_HW_MODEL_LORIMEL).allChannelsCode;

// Where the command type sits in byte 3 of each family, and how wide the field below it is.
struct FamilyLayout {
    int typeShift;
    int fieldMask;
};

constexpr FamilyLayout layoutOf(PacketFamily family) {
    switch (family) {
    case PacketFamily::A: return {3, 0x07};
    case PacketFamily::B: return {5, 0x1F};
    case PacketFamily::None: break;
    }
    return {0, 0};
}

// The bit of a slot in a slot mask; a slot id the mask byte cannot carry sets none.
int slotBit(int slotId) { return slotId >= 0 && slotId < 8 ? 1 << slotId : 0; }

// The slot mask and channel code of a register or I2C write.
struct ChannelAddress {
    int slotMask = 0;
    int channelCode = 0;
};

} // namespace

// ---- Packets ---------------------------------------------------------------------------------

HardwareOpalKelly::PacketFamily HardwareOpalKelly::packetFamilyOfModel(int model) {
    return fpgaModel(model).packets;
}

HardwareOpalKelly::FpgaCommandPacket
HardwareOpalKelly::makeCommandPacket(PacketFamily family, FpgaCommandType type, std::uint8_t b0,
                                     std::uint8_t b1, std::uint8_t b2, int field) {
    if (family == PacketFamily::None) {
        return {};
    }
    const FamilyLayout layout = layoutOf(family);
    const int b3 = (static_cast<int>(type) << layout.typeShift) | (field & layout.fieldMask);
    return {{b0, b1, b2, static_cast<std::uint8_t>(b3 & 0xFF)}};
}

void HardwareOpalKelly::writeCommandPacket(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                                           std::uint8_t b3) {
    if (!frontPanel) {
        return;
    }
    const unsigned char packet[4] = {b0, b1, b2, b3};
    frontPanel->WriteToBlockPipeIn(kPipeCommand, 2, 4, packet, true);
}

void HardwareOpalKelly::writeCommand(FpgaCommandType type, std::uint8_t b0, std::uint8_t b1,
                                     std::uint8_t b2, int field) {
    const PacketFamily family = packetFamilyOfModel(identity.model);
    if (family == PacketFamily::None) {
        return;
    }
    const FpgaCommandPacket p = makeCommandPacket(family, type, b0, b1, b2, field);
    writeCommandPacket(p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3]);
}

// ---- Register transport ------------------------------------------------------------------------

namespace {

// The slot mask and channel code of a write to `channel` (0x8000: all), before the channel map.
// An I2C write to a Skiv or Delvar channel beyond the listed boards goes to slot 7, a register
// write to the extra slot. The slot list is never read outside its entries: a Castra or Kelvo
// channel beyond it gets no slot bit, so the write reaches no board.
ChannelAddress addressChannel(const HardwareOpalKelly& hw, int channel, bool i2c) {
    const FpgaModel row = fpgaModel(hw.identity.model);
    const bool all = channel == kAllChannels;
    ChannelAddress a;
    a.channelCode = all ? row.allChannelsCode : channel;
    if (row.slots == FpgaSlots::None) {
        return a;
    }
    if (all) {
        if (row.slots == FpgaSlots::Boards) {
            a.slotMask = 0x3FFF;
        } else {
            for (const int id : hw.slotIds) {
                a.slotMask |= slotBit(id);
            }
        }
        return a;
    }
    if (hw.channelsPerSlot <= 0) {
        vmu::raise(kRegistersSource, __LINE__, i2c ? "sendI2C" : "sendReg", VELMORA_ERR_INTERNAL);
    }
    const int slot = channel / hw.channelsPerSlot;
    a.channelCode = channel % hw.channelsPerSlot;
    if (slot >= 0 && static_cast<std::size_t>(slot) < hw.slotIds.size()) {
        a.slotMask = slotBit(hw.slotIds[static_cast<std::size_t>(slot)]);
    } else if (row.slots == FpgaSlots::BoardsWithExtraSlot) {
        a.slotMask = i2c ? 0x80 : slotBit(hw.extraSlotId);
    } else {
        a.slotMask = 0;
    }
    return a;
}

// Bytes 1-3 of a register or I2C packet of the slot and channel models: slot mask, address with
// the channel code's low two bits, and the code's higher bits below the command type.
FpgaCommandPacket addressedPacket(PacketFamily family, FpgaCommandType type, int value,
                                  const ChannelAddress& a, int address) {
    const int c = a.channelCode;
    return HardwareOpalKelly::makeCommandPacket(
        family, type, static_cast<std::uint8_t>(value & 0xFF),
        static_cast<std::uint8_t>(a.slotMask & 0xFF),
        static_cast<std::uint8_t>(((address & 0x3F) | (c << 6)) & 0xFF), c >> 2);
}

} // namespace

void HardwareOpalKelly::sendAmpReg(int, int, const char16_t*) {
    vmu::raise("./hardware_opal_kelly", __LINE__, "sendAmpReg", VELMORA_ERR_NOT_IMPLEMENTED);
}

namespace {

// The trigger bits that send what the register wires hold.
constexpr int kBitRegisterWrite = 0;
constexpr int kBitI2CWrite = 2;

// The Orvane takes channel, address and value as whole 16-bit words on the register wires, sent
// by the trigger bit of the write.
void writeOnRegisterWires(okCUsbFrontPanelDebug& fp, int channelCode, int address, int value,
                          int triggerBit) {
    fp.SetWireInValue(kWireRegisterChannel, static_cast<unsigned>(channelCode), 0xFFFF);
    fp.SetWireInValue(kWireRegisterAddress, static_cast<unsigned>(address), 0xFFFF);
    fp.SetWireInValue(kWireRegisterValue, static_cast<unsigned>(value), 0xFFFF);
    fp.UpdateWireIns();
    fp.ActivateTriggerIn(kTriggerRegister, triggerBit);
}

// The register write itself, with the command lock held by the caller.
void transferRegister(HardwareOpalKelly& hw, const ChannelAddress& a, int address, int value) {
    const int model = hw.identity.model;
    const PacketFamily family = HardwareOpalKelly::packetFamilyOfModel(model);
    if (model == VELMORA_HW_MODEL_LORIMEL) {
        hw.writeCommand(FpgaCommandType::RegisterWrite, static_cast<std::uint8_t>(value & 0xFF),
                        static_cast<std::uint8_t>(a.channelCode & 0xFF),
                        static_cast<std::uint8_t>(address & 0x1F));
    } else if (family != PacketFamily::None) {
        const FpgaCommandPacket p =
            addressedPacket(family, FpgaCommandType::RegisterWrite, value, a, address);
        hw.writeCommandPacket(p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3]);
    } else {
        writeOnRegisterWires(*hw.frontPanel, a.channelCode, address, value, kBitRegisterWrite);
    }
    vmu::sleep_ms(0);
}

} // namespace

void HardwareOpalKelly::sendReg(int channel, int address, int value, const char16_t*) {
    ChannelAddress a = addressChannel(*this, channel, false);
    a.channelCode = mapChannelAddress(a.channelCode);
    if (!frontPanel) {
        return;
    }
    const vmu::LockGuard lock(frontPanel->commandMutex());
    transferRegister(*this, a, address, value);
}

void HardwareOpalKelly::sendRegLocked(int channel, int address, int value) {
    ChannelAddress a = addressChannel(*this, channel, false);
    a.channelCode = mapChannelAddress(a.channelCode);
    if (!frontPanel) {
        return;
    }
    transferRegister(*this, a, address, value);
}

void HardwareOpalKelly::sendI2C(int channel, int address, int value, const char16_t*) {
    ChannelAddress a = addressChannel(*this, channel, true);
    a.channelCode = mapChannelAddress(a.channelCode);
    if (!frontPanel) {
        return;
    }
    const int model = identity.model;
    const PacketFamily family = packetFamilyOfModel(model);
    const auto data = static_cast<std::uint8_t>(value & 0xFF);
    const auto lorimelAddress = static_cast<std::uint8_t>(address & 0x3F);
    const vmu::LockGuard lock(frontPanel->commandMutex());
    if (model == VELMORA_HW_MODEL_LORIMEL) {
        // Each packet carries the hw_mode of its channel; a broadcast can only carry one.
        if (a.channelCode == kAllChannelsLorimel && registers.isHwModeUniform(address)) {
            writeCommand(FpgaCommandType::I2CWrite, data, kAllChannelsLorimel, lorimelAddress,
                         registers.getHwMode(address, 0) & 0x0F);
        } else if (a.channelCode == kAllChannelsLorimel) {
            for (int i = 0; i < hwProps.nchans; ++i) {
                writeCommand(FpgaCommandType::I2CWrite, data, static_cast<std::uint8_t>(i & 0xFF),
                             lorimelAddress, registers.getHwMode(address, i) & 0x0F);
            }
        } else {
            writeCommand(FpgaCommandType::I2CWrite, data,
                         static_cast<std::uint8_t>(a.channelCode & 0xFF), lorimelAddress,
                         registers.getHwMode(address, a.channelCode) & 0x0F);
        }
    } else if (family != PacketFamily::None) {
        const FpgaCommandPacket p =
            addressedPacket(family, FpgaCommandType::I2CWrite, value, a, address);
        writeCommandPacket(p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3]);
    } else {
        writeOnRegisterWires(*frontPanel, a.channelCode, address, value, kBitI2CWrite);
    }
    vmu::sleep_ms(0);
}

void HardwareOpalKelly::sendI2Cio(int channel, int address, int value, const char16_t*) {
    const bool lorimel = identity.model == VELMORA_HW_MODEL_LORIMEL;
    int code = lorimel && channel == kAllChannels ? kAllChannelsLorimel : channel;
    code = mapChannelAddress(code);
    if (!frontPanel) {
        return;
    }
    if (!lorimel) {
        vmu::raise(kRegistersSource, __LINE__, "sendI2Cio", VELMORA_ERR_NOT_IMPLEMENTED);
    }
    const vmu::LockGuard lock(frontPanel->commandMutex());
    writeCommand(FpgaCommandType::DacPair, 0x00, static_cast<std::uint8_t>(code & 0xFF),
                 static_cast<std::uint8_t>(address & 0x3F), value & 0x0F);
    vmu::sleep_ms(0);
}

} // namespace OrvanecAPI
