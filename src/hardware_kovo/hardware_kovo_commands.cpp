/*
 * Queues what goes out to the device: register writes as command packets, and stimulus bytes into
 * the transport's ring under its mutex. Both pass through one wrapper that checks the link before
 * the transport is used. A stop combines the two paths: the ring is emptied and given its closing
 * words first, then the stop command is queued.
 */
#include "hardware_kovo/hardware_kovo.h"

#include "hardware_kovo/hardware_kovo_stream.h"
#include "hardware_kovo/kovo_packets.h"
#include "hardware_kovo/kovo_sample_parser.h"
#include "hardware_kovo/kovo_usb.h"

#include <stdexcept>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr unsigned kLineLink = 60;

} // namespace

bool HardwareKovo::linkAlive() const { return usb && !usb->linkFailed(); }

// The link can fail between the check and the call. A logic_error is therefore answered with a
// second check: a dead link raises the device's code, while on a live one the original exception
// goes on to the caller.
template <class Call>
decltype(auto) HardwareKovo::onLink(const char* source, unsigned line, const char* function,
                                    Call&& call) const {
    requireLink(source, line, function);
    try {
        return call();
    } catch (const std::logic_error&) {
        requireLink(source, line, function);
        throw;
    }
}

// Every writer refuses a dead link with the device's code first, so that an export reports
// VELMORA_ERR_DEVICE_INIT_FAILED rather than the transport's text.
void HardwareKovo::sendAmpReg(int address, int value, const char16_t*) {
    onLink(kKovoSource, kLineLink, "sendAmpReg",
           [&] { usb->queueCommandPacket(ampRegisterWritePacket(address, value)); });
}

void HardwareKovo::sendReg(int channel, int address, int value, const char16_t*) {
    onLink(kKovoSource, kLineLink, "sendReg",
           [&] { usb->queueCommandPacket(registerWritePacket(channel, address, value)); });
}

void HardwareKovo::sendI2C(int channel, int address, int value, const char16_t*) {
    const int mode = registers.getHwMode(address, channel);
    onLink(kKovoSource, kLineLink, "sendI2C",
           [&] { usb->queueCommandPacket(i2cRegisterWritePacket(channel, address, value, mode)); });
}

void HardwareKovo::sendI2Cio(int channel, int address, int value, const char16_t*) {
    onLink(kKovoSource, kLineLink, "sendI2Cio",
           [&] { usb->queueCommandPacket(i2cioRegisterWritePacket(channel, address, value)); });
}

void HardwareKovo::queueNopPackets(int count) {
    onLink(kKovoSource, kLineLink, "queueNopPackets", [&] { usb->queueNopPackets(count); });
}

// False means the ring did not take the block; sendStimulusProgram and stimulusStreamWrite turn
// that into an overflow error.
bool HardwareKovo::appendStimulus(const std::vector<std::uint8_t>& bytes) {
    return onLink(kKovoAcquireSource, kLineLink, "appendStimulus", [&] {
        const vmu::LockGuard lock(usb->stimulusMutex);
        return usb->appendStimulus(bytes.data(), bytes.size());
    });
}

void HardwareKovo::appendStopWords() {
    std::vector<std::uint8_t> end;
    std::vector<std::uint8_t> stop;
    kovo_append_word(end, kKovoEndWord);
    kovo_append_word(stop, kKovoStopWord);
    onLink(kKovoAcquireSource, kLineLink, "stopStimulus", [&] {
        const vmu::LockGuard lock(usb->stimulusMutex);
        usb->discardStimulus();
        // An empty ring always takes them.
        (void)usb->appendStimulus(end.data(), end.size());
        (void)usb->appendStimulus(stop.data(), stop.size());
        // Noted under the same lock as the appends, so that no other block counts into the
        // position waitStopWordsAhead waits for.
        stopWordsEnd = usb->stimulusAppended();
        // With the stream marked inactive, the next start sends the stored program again.
        streamActive = false;
    });
}

void HardwareKovo::stopOnStimulusRing(int stimulus) {
    appendStopWords();
    sendAmpReg(3, 1 << stimulus, u"Stimulus Stop");
    // Taken only now because appendStopWords locks the same mutex itself.
    const vmu::LockGuard lock(usb->stimulusMutex);
    usb->stimulusAfterCommands();
}

} // namespace OrvanecAPI
