/*
 * Turns model-neutral requests into the wire, trigger and packet sequences that each model code
 * expects, and maps stream positions back to host channels. Wire values are only staged on the
 * Host until update(), so a start or register write updates before the trigger or packet that
 * relies on them. Slot models need configureSlots before the start, and channelAt is right only
 * for that same slot list. Results of the Host calls are dropped here, so a refused command shows
 * only in the simulator's logs or state.
 */
#include "acquire.h"

namespace simtest {

void writeRegister(Host& host, const ModelUnderTest& m, int channel, int space, int address,
                   int value) {
    const auto byte = static_cast<uint8_t>(value);
    switch (m.model) {
    case 1:
        // Channels count backwards on this model, as in channelAt: of 8 channels, channel 0 is
        // sent as 7.
        host.wire(0x01, static_cast<unsigned>(m.channels - 1 - channel));
        host.wire(0x02, static_cast<unsigned>(address));
        host.wire(0x03, static_cast<unsigned>(value));
        host.update();
        host.trigger(0x41, space == FPSIM_SPACE_REGISTER ? 0 : 2);
        return;
    case 9:
        if (space == FPSIM_SPACE_I2C_IO) {
            // The value shares the last byte with the 0x40 flag, so only its low six bits are
            // free.
            host.packet(0, static_cast<uint8_t>(channel), static_cast<uint8_t>(address),
                        static_cast<uint8_t>(0x40 | value));
        } else {
            host.packet(byte, static_cast<uint8_t>(channel), static_cast<uint8_t>(address),
                        space == FPSIM_SPACE_REGISTER ? 0x20 : 0x60);
        }
        return;
    default: {
        const bool slots = !m.slots.empty();
        const int code = slots ? channel % m.channelsPerSlot : channel;
        const int mask =
            slots ? 1 << m.slots[static_cast<std::size_t>(channel / m.channelsPerSlot)] : 0;
        const bool familyB = m.model == 6 || m.model == 8;
        const bool reg = space == FPSIM_SPACE_REGISTER;
        const int type = familyB ? (reg ? 0x20 : 0x60) | ((code >> 2) & 0x1F)
                                 : (reg ? 0x08 : 0x18) | ((code >> 2) & 0x07);
        // The code is split: its low two bits top the third byte, the rest goes into the type.
        // Castra channel 53 at 48 per slot is slot index 1, code 5: mask 1 << slots[1], third byte
        // 0x40 | address, register type 0x21.
        host.packet(byte, static_cast<uint8_t>(mask),
                    static_cast<uint8_t>((address & 0x3F) | (code << 6)),
                    static_cast<uint8_t>(type));
        return;
    }
    }
}

void configureSlots(Host& host, const ModelUnderTest& m) {
    if (m.model == 6 || m.model == 8)
        host.wire(0x05, m.channelsPerSlot == 32 ? 0x0800 : 0, 0x0800);
    unsigned a = 0;
    unsigned b = 0;
    for (std::size_t i = 0; i < m.slots.size() && i < 8; ++i) {
        const auto id = static_cast<unsigned>(m.slots[i]) & 7;
        if (i < 5) {
            a |= id << (3 * i);
        } else {
            b |= id << (3 * (i - 5));
        }
    }
    // Holds the slot count less one, so eight slots fit in three bits. Ids 0 to 7 give a = 0x4688
    // and b = 0xE1F5.
    b |= ((static_cast<unsigned>(m.slots.size()) - 1) & 7) << 13;
    host.wire(0x1B, a);
    host.wire(0x1C, b);
    host.update();
}

void startAcquisition(Host& host, const ModelUnderTest& m, const StartOptions& o) {
    host.trigger(0x42, 15);
    host.wire(0x01, o.startOnTrigger ? 2 : 0, 0x0002);
    const auto w = static_cast<unsigned long long>(o.words);
    switch (m.model) {
    case 3:
    case 4:
    case 6:
    case 8:
    case 9:
        host.wire(0x1D, 0);
        // The mask spares bits 10 and 11, so the slot mode set by configureSlots survives the
        // start.
        host.wire(0x05, 0, 0xF3FF);
        host.wire(0x0C, 0x0200);
        host.wire(0x13, 2);
        break;
    case 5:
        host.wire(0x05, 0);
        host.wire(0x10, 3);
        host.wire(0x11, 0);
        host.wire(0x0C, 0x0200);
        host.wire(0x13, 1);
        host.wire(0x1D, 1);
        host.wire(0x08, w & 0xFFFF);
        host.wire(0x09, (w >> 16) & 0x7FFF);
        break;
    default:
        host.wire(0x05, 0x8000u | (o.finite ? 0x4000u : 0u) | (o.startStimuli ? 0u : 0x2000u));
        host.wire(0x07, static_cast<unsigned>(o.periodMicros) | 0x8000u);
        host.wire(0x08, w & 0xFFFF);
        host.wire(0x09, (w >> 16) & 0x7FFF);
        host.wire(0x0C, 0x0200);
        if (m.model == 1) {
            host.wire(0x0A, 0);
            host.wire(0x0D, 0);
            host.wire(0x0F, 0);
        }
        host.wire(0x0E, static_cast<unsigned>(m.channels));
        break;
    }
    host.update();
    if (m.model == 6 || m.model == 8 || m.model == 9) {
        host.packet(0x00, 0x00, 0x02, 0xA0);
    } else if (m.model == 3 || m.model == 4) {
        host.packet(0x00, 0x00, 0x02, 0x28);
    } else {
        host.trigger(0x42, 1);
    }
}

void stopAcquisition(Host& host, const ModelUnderTest& m) {
    if (m.model == 6 || m.model == 8 || m.model == 9) {
        host.packet(0x00, 0x00, 0x03, 0xA0);
    } else if (m.model == 3 || m.model == 4) {
        host.packet(0x00, 0x00, 0x03, 0x28);
    } else {
        host.trigger(0x42, 2);
        host.trigger(0x40, 2);
    }
    if (m.model != 1 && m.model != 2) {
        host.wire(0x05, 0, 0xF3FF);
        host.update();
    }
    host.trigger(0x42, 15);
    host.trigger(0x5F, 15);
}

int sampleBits(const ModelUnderTest& m) {
    const int v = m.version;
    if (m.model == 2 && (v == 128 || (v >= 131 && v <= 134) || v == 138))
        return 14;
    if (m.model == 8 && (v == 128 || v == 129))
        return 14;
    return 16;
}

int channelAt(const ModelUnderTest& m, int p) {
    switch (m.model) {
    case 1: return m.channels - 1 - p;
    case 3:
    case 4:
    case 6:
    case 8: {
        // Slots take turns along a row, so the list must not be empty. With 8 slots of 16,
        // position 9 is the second channel of slot index 1, channel 17.
        const int s = static_cast<int>(m.slots.size());
        return (p % s) * m.channelsPerSlot + p / s;
    }
    case 9: return p < 64 ? (p % 2) * 32 + p / 2 : p;
    default: return p;
    }
}

} // namespace simtest
