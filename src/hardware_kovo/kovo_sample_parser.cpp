#include "hardware_kovo/kovo_sample_parser.h"

#include "acquisition/acquisition_channel.h"
#include "device/hardware.h"

namespace OrvanecAPI {

PacketParserKovo::PacketParserKovo(Hardware* owner, CircularBuffer<std::uint8_t>* ring,
                                   BufferCreditReceiver* receiver, ParserThread thread)
    : VelmoraPacketParser(ring, receiver, ParserThread::none), hardware(owner) {
    if (thread == ParserThread::start) {
        startThread();
    }
}

PacketParserKovo::~PacketParserKovo() { stopThread(); }

std::uint16_t PacketParserKovo::reverseBits16(std::uint16_t word) {
    std::uint16_t out = 0;
    for (int i = 0; i < 16; ++i) {
        if ((word >> i) & 1U) {
            out = static_cast<std::uint16_t>(out | (1U << (15 - i)));
        }
    }
    return out;
}

void PacketParserKovo::beginAcquisition(bool continuous_, bool internalRun_) {
    pendingStart.store(0);
    acquiring.store(true);
    continuous.store(continuous_);
    internalRun.store(internalRun_);
    deviceError.store(false);
    if (beginAcquisitionHook) {
        beginAcquisitionHook();
    }
    for (int c = 0; c < hardware->hwProps.nchans; ++c) {
        AcquisitionChannel* channel = hardware->getQueue(c);
        // What an earlier run stored and nobody read stays readable ahead of this run; the
        // library's own run leaves it, and its overflow, to the caller's reads.
        channel->resetForAcquisition(true, internalRun_);
        channel->finishAcquisition();
        channel->setAcquiring(true);
    }
}

void PacketParserKovo::endAcquisition() {
    pendingStart.store(0);
    acquiring.store(false);
    continuous.store(false);
    internalRun.store(false);
    deviceError.store(false);
    for (int c = 0; c < hardware->hwProps.nchans; ++c) {
        AcquisitionChannel* channel = hardware->getQueue(c);
        channel->finishAcquisition();
        channel->setAcquiring(false);
    }
}

void PacketParserKovo::processResetAck(std::uint32_t size) { discard(size); }

void PacketParserKovo::processStimulusNotify(std::uint32_t size) {
    constexpr std::uint16_t kPlaybackStarted = 1;
    std::uint16_t what = 0;
    if (!readWord(what) || what != kPlaybackStarted || !acquiring.load()) {
        discard(size);
        return;
    }
    discard(size);
    const std::uint32_t mask = pendingStart.exchange(0);
    if (mask == 0) {
        return;
    }
    // The sample words handled so far came before the stimulus, the next ones belong to it.
    for (int c = 0; c < hardware->hwProps.nchans; ++c) {
        AcquisitionChannel* channel = hardware->getQueue(c);
        {
            const vmu::LockGuard lock(channel->lock);
            channel->onStimulusStart(mask);
        }
        channel->condition.notify_all();
    }
}

void PacketParserKovo::processError(std::uint32_t size) {
    std::uint16_t code = 0;
    if (size != 2 || !readWord(code)) {
        countMalformed();
        return;
    }
    if (code <= 7) {
        deviceError.store(true);
    }
}

void PacketParserKovo::processSampleData(std::uint32_t size) {
    // The device's overflow report stands in the stream where its words went missing: the
    // words after it do not follow the ones before, so none of them is handed out under the
    // numbers of the lost ones. The reads end with the overflow once the words before it are
    // taken.
    if (!acquiring.load() || deviceError.load()) {
        discard(size);
        return;
    }
    AcquisitionChannel* channel = hardware->getQueue(currentChannel);
    const bool reverse = reverseBits.load();
    {
        const vmu::LockGuard lock(channel->lock);
        // Every word goes to the channel, also past an overflow: the channel drops what it
        // cannot store, but its playback follows every word, as the device's does.
        std::uint16_t word = 0;
        while (readWord(word)) {
            if (reverse) {
                word = reverseBits16(word);
            }
            channel->pushSample(static_cast<std::int16_t>(word));
        }
    }
    channel->condition.notify_all();
}

} // namespace OrvanecAPI
