// PacketParserKovo: the packet parser of the Kovo device object. It carries the 16-bit samples
// of Sample Data packets into the device's channel objects while an acquisition runs, records
// the device's hardware-overflow reports, and holds the acquisition's run-state flags that the
// device object switches with beginAcquisition and endAcquisition.
//
// There is no notification thread on this device: the parser pushes the samples into channel
// 0 (the model has one channel) under the channel's lock, once per packet, and wakes its
// readers; no acquisition or stimulus callback is posted. Reset Ack payloads are dropped, and
// so are Stimulus Notify payloads but one: the device's report that a playback started (word 1)
// while a start into the running acquisition is expected (expectStimulusStart). The device
// sends it between the last sample word before the stimulus and the first word of it, so the
// channels start their copy of the stimulus there. Sample data that arrives while no
// acquisition runs is dropped.
//
// Every sample word of an acquisition goes to the channel, also once its queue has
// overflowed: the channel then stores nothing more until the next beginAcquisition (and
// reports the overflow), but its stimulus playback still follows each word, so a run still
// ends, and its stimulus is given back, where the device's stimulus ends.
// An Error packet with a code of 7 or below sets deviceError (a hardware buffer overflow)
// until the next beginAcquisition or endAcquisition; codes above 7 are ignored; an Error whose
// payload is not exactly one 16-bit code is dropped and counted as malformed.
//
// Threads: the handlers run on the parser thread; beginAcquisition and endAcquisition on the
// thread that starts or stops the acquisition. The flags are atomic.
#pragma once

#include "hardware_kovo/kovo_parser.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace OrvanecAPI {

class Hardware;

class PacketParserKovo : public VelmoraPacketParser {
public:
    // owner: the device whose channel objects (Hardware::getQueue) receive the samples and
    // whose hwProps.nchans bounds the channel loops; not owned, outlives the parser.
    PacketParserKovo(Hardware* owner, CircularBuffer<std::uint8_t>* ring,
                     BufferCreditReceiver* receiver, ParserThread thread = ParserThread::start);
    ~PacketParserKovo() override;

    // Start hook: sets acquiring, keeps the two flags, clears deviceError, then for every
    // channel: resetForAcquisition (keeping the samples nobody has read ahead of the new run),
    // finishAcquisition, setAcquiring (true). The device object calls it and endAcquisition
    // only while it holds its run control (HardwareKovo::runControlMutex), so that the flags
    // and the channels never tell of different runs.
    void beginAcquisition(bool continuous, bool internalRun);
    // Stop hook: clears the four flags, then for every channel: finishAcquisition,
    // setAcquiring (false). The channels keep their queued samples.
    void endAcquisition();
    // The stimuli of `mask` are being started into the running acquisition: at the device's
    // next report of a playback start, every channel's onStimulusStart(mask) runs. A start or
    // stop of the acquisition forgets it.
    void expectStimulusStart(std::uint32_t mask) { pendingStart.store(mask); }
    // The stimuli of `mask` were stopped: a report of their start that comes in after this was
    // overtaken by the stop and starts nothing in the channels.
    void forgetStimulusStart(std::uint32_t mask) { pendingStart.fetch_and(~mask); }

    // Sample words are bit-reversed before they are pushed while this is set (false at
    // construction).
    void setReverseBits(bool on) { reverseBits.store(on); }
    // Bit i of word becomes bit 15 - i.
    static std::uint16_t reverseBits16(std::uint16_t word);

    // The channel that receives the samples; always 0.
    const int currentChannel = 0;
    std::atomic<bool> acquiring{false};
    std::atomic<bool> continuous{false};
    std::atomic<bool> internalRun{false};
    // The device reported a hardware buffer overflow (Error code 0-7) since the last start or
    // stop.
    std::atomic<bool> deviceError{false};
    std::atomic<bool> reverseBits{false};
    // The stimuli whose start the device is yet to report (expectStimulusStart).
    std::atomic<std::uint32_t> pendingStart{0};

    // For tests: called by beginAcquisition on the starting thread once the flags are set and
    // before the channels are marked, so that a test can hold a start there. Set while no
    // acquisition starts.
    std::function<void()> beginAcquisitionHook;

protected:
    void processResetAck(std::uint32_t size) override;
    void processError(std::uint32_t size) override;
    void processStimulusNotify(std::uint32_t size) override;
    void processSampleData(std::uint32_t size) override;

private:
    Hardware* hardware;
};

} // namespace OrvanecAPI
