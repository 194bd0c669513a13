/*
 * Builds the six-byte command packets for the Kovo link, names the packets that come back, and
 * carries out a register read as one blocking call. The read ties the two directions together: the
 * parser lends a requester id, the link sends it with the request, and the parser's wait on that
 * id delivers the answer.
 */
#include "hardware_kovo/kovo_packets.h"

#include "hardware_kovo/kovo_parser.h"
#include "hardware_kovo/kovo_usb.h"
#include "vmu/vmu.h"

#include <stdexcept>

namespace OrvanecAPI {

namespace {

constexpr const char* sourceName = "src/hardware_kovo/hardware_kovo_usb";

// Indexed by the packet type, so the order must follow KovoDeviceType.
constexpr const char* deviceKinds[] = {
    "NOP: ",           "Reset Ack: ",        "Error: ",
    "Buffer Credit: ", "Read Response: ",    "Stimulus Notify: ",
    "Sample Data: ",   "Acquire Stop Ack: ", "Debug Info: ",
};

// The address goes out before the channel, the reverse of the parameter order. The leading 0x02
// counts the payload in 16-bit words, that is four bytes.
KovoCommandPacket bytePacket(std::uint8_t type, int channel, int address, int value, int last) {
    return {0x02,
            type,
            static_cast<std::uint8_t>(address & 0xFF),
            static_cast<std::uint8_t>(channel & 0xFF),
            static_cast<std::uint8_t>(value & 0xFF),
            static_cast<std::uint8_t>(last & 0xFF)};
}

// Both fields go out low byte first: an amplifier write of 0x0304 to address 0x0102 becomes 02 82
// 02 01 04 03.
KovoCommandPacket wordPacket(std::uint8_t type, int first, int second) {
    return {0x02,
            type,
            static_cast<std::uint8_t>(first & 0xFF),
            static_cast<std::uint8_t>((first >> 8) & 0xFF),
            static_cast<std::uint8_t>(second & 0xFF),
            static_cast<std::uint8_t>((second >> 8) & 0xFF)};
}

} // namespace

const char* kovoDevicePacketKind(std::uint8_t type) {
    if (type < std::size(deviceKinds)) {
        return deviceKinds[type];
    }
    return "Unknown: ";
}

KovoCommandPacket ampRegisterWritePacket(int address, int value) {
    return wordPacket(kovoHostAmpRegisterWrite, address, value);
}

KovoCommandPacket registerWritePacket(int channel, int address, int value) {
    return bytePacket(kovoHostRegisterWrite, channel, address, value, 0);
}

KovoCommandPacket i2cRegisterWritePacket(int channel, int address, int value, int mode) {
    return bytePacket(kovoHostI2CRegisterWrite, channel, address, value, mode);
}

KovoCommandPacket i2cioRegisterWritePacket(int channel, int address, int value) {
    return bytePacket(kovoHostI2CioRegisterWrite, channel, address, value, 0);
}

KovoCommandPacket registerReadRequestPacket(int address, int requesterId) {
    return wordPacket(kovoHostRegisterReadRequest, address, requesterId);
}

int requestRegisterRead(KovoUsb& usb, VelmoraPacketParser& parser, int address, char* data) {
    // Checked before an id is reserved, so a link that has already failed costs no id.
    usb.checkLink("requestRegisterRead");
    const int id = parser.reserveRequesterID();
    try {
        usb.queueCommandPacket(registerReadRequestPacket(address, id));
    } catch (...) {
        // The request never left: hand the id back without waiting for an answer.
        parser.waitForResponse(id, nullptr, 0, 0);
        throw;
    }
    const int n = parser.waitForResponse(id, data, 4);
    if (n < 0) {
        // A link that broke during the wait is reported as such first; the error below is left for
        // a working link that gave no answer.
        usb.checkLink("requestRegisterRead");
        vmu::write_location_line(sourceName, __LINE__, "requestRegisterRead");
        throw std::logic_error("Kovo register read got no answer.");
    }
    return n;
}

} // namespace OrvanecAPI
