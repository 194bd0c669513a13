// The packets of the Kovo USB link, both directions, and the builders of the host-to-device
// command packets.
//
// Every packet is a KovoPacketHeader (byte 0: payload length in 16-bit words, 0-255; byte 1:
// type) and 2 x byte 0 payload bytes; multi-byte fields are little-endian. Host-to-device types
// have bit 7 set, except the NOP.
//
// Host to device (bytes in link order):
//   NOP                        00 00
//   Reset                      00 80
//   Stimulus data              N 81, then N stimulus words (N 1-255)
//   Amplifier register write   02 82, u16 address, u16 value (low 16 bits of each)
//   Register write             02 83, address, channel, value (low 8 bits each), 0
//   I2C register write         02 84, address, channel, value (low 8 bits each), mode
//   I2C I/O register write     02 85, address, channel, value (low 8 bits each), 0
//   Register read request      02 86, u16 address, u16 requester id (0-1023)
// A channel of 0x8000 (all channels) goes out as channel byte 0.
//
// Device to host: the types of KovoDeviceType; kovoDevicePacketKind gives each one's name as the
// packet log writes it.
//
// The command packets are queued with KovoUsb::queueCommandPacket (kovo_usb.h); a device object
// maps its raw register writes onto them:
//   sendAmpReg (address, value)        -> queueCommandPacket (ampRegisterWritePacket (...))
//   sendReg (channel, address, value)  -> queueCommandPacket (registerWritePacket (...))
//   sendI2C (channel, address, value)  -> queueCommandPacket (i2cRegisterWritePacket (...,
//                                         the hw_mode of the address for that channel))
//   sendI2Cio (channel, address, value)-> queueCommandPacket (i2cioRegisterWritePacket (...))
//   requestRegisterRead (address, data)-> requestRegisterRead (usb, parser, address, data)
//   queueNopPackets (count)            -> KovoUsb::queueNopPackets (count)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace OrvanecAPI {

class KovoUsb;
class VelmoraPacketParser;

// The two bytes that open every packet on the link.
struct KovoPacketHeader {
    std::uint8_t words; // payload length in 16-bit words
    std::uint8_t type;

    // Payload bytes that follow the header.
    std::size_t payloadBytes() const { return std::size_t{words} * 2; }
};
static_assert(sizeof(KovoPacketHeader) == 2);

// Largest payload and largest packet on the link, in bytes.
inline constexpr std::size_t kovoMaxPayloadBytes = 510;
inline constexpr std::size_t kovoMaxPacketBytes = 512;

// Host-to-device packet types.
enum KovoHostType : std::uint8_t {
    kovoHostNop = 0x00,
    kovoHostReset = 0x80,
    kovoHostStimulusData = 0x81,
    kovoHostAmpRegisterWrite = 0x82,
    kovoHostRegisterWrite = 0x83,
    kovoHostI2CRegisterWrite = 0x84,
    kovoHostI2CioRegisterWrite = 0x85,
    kovoHostRegisterReadRequest = 0x86,
};

// Device-to-host packet types; 9-255 are unknown and dropped.
enum KovoDeviceType : std::uint8_t {
    kovoDeviceNop = 0,
    kovoDeviceResetAck = 1,
    kovoDeviceError = 2,
    kovoDeviceBufferCredit = 3,
    kovoDeviceReadResponse = 4,
    kovoDeviceStimulusNotify = 5,
    kovoDeviceSampleData = 6,
    kovoDeviceAcquireStopAck = 7,
    kovoDeviceDebugInfo = 8,
};

// The kind text of a device-to-host packet in the packet log ("Buffer Credit: ", ...;
// "Unknown: " for types 9-255).
const char* kovoDevicePacketKind(std::uint8_t type);

// Credit kinds of a Buffer Credit packet (u16 kind, u16 amount in words).
enum KovoCreditKind : int {
    kovoCommandCredit = 0,
    kovoStimulusCredit = 1,
};

// Requester ids of register reads: 0 .. kovoRequesterCount - 1.
inline constexpr int kovoRequesterCount = 1024;

// One 6-byte command packet: header 02 <type>, then 4 payload bytes.
using KovoCommandPacket = std::array<std::uint8_t, 6>;

KovoCommandPacket ampRegisterWritePacket(int address, int value);
KovoCommandPacket registerWritePacket(int channel, int address, int value);
KovoCommandPacket i2cRegisterWritePacket(int channel, int address, int value, int mode);
KovoCommandPacket i2cioRegisterWritePacket(int channel, int address, int value);
KovoCommandPacket registerReadRequestPacket(int address, int requesterId);

// One register read: reserves a requester id of the parser, queues the read request on the
// link and waits for the device's answer; the first 4 bytes of the answer land in data (bytes
// the answer lacks are left as they were). Returns the bytes copied. Throws std::logic_error
// when no requester id is free, when the link has failed (before or during the wait) or when
// no answer came within the parser's response time limit; the id is handed back in every case.
int requestRegisterRead(KovoUsb& usb, VelmoraPacketParser& parser, int address, char* data);

} // namespace OrvanecAPI
