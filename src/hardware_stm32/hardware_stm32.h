// HardwareSTM32: the device object of the Tavik, the STM32-based amplifier (model
// VELMORA_HW_MODEL_TAVIK). It owns its USB transport (LibUSB, stm32_transport.h) and a parse
// thread object that decodes the Tavik sample stream out of the transport's receive ring into
// the channels. It supplies only what an acquisition needs (start, stop, the channel of each
// stream position, the acquisition state); every other operation is the Hardware default, and
// the register table holds no register (the Tavik has none).
//
// No opening sequence of the interface selects this back end; it is built directly.
//
// Variants, by the USB product id of the opened device:
//   product  hardware version  channels  bits  sample period  zero code  scale
//   0        0                 8         16    1/12000 s      0x8000     1.0
//   1        1                 6         12    62.5 us        2048       4.8828125e-7
//   2        2                 6         12    62.5 us        2048       4.8828125e-7
//   none     255               0
// Streams: products 0 and 2 send frames of one little-endian word per channel (product 0's
// positions 4-7 feed channels 7-4); product 1 sends the Tavik block stream (channel markers and
// blocks of 16 words, each word position expanded into 16 start slots).
//
// Commands (2 bytes each, through the transport): start 0x81 0x00, stop 0x80 0x00.
//
// Threads and locks: startAcquire, stopAcquire and the destructor run on caller threads and
// are serialised by controlMutex; the parse thread runs from a start to the next stop (or the
// destruction), the transport thread from opening to destruction. getAcquireError,
// isAcquiring and isContinuous read atomics only (a channel's read calls getAcquireError with
// the channel's lock held).
#pragma once

#include "acquisition/acquire_parse_thread.h"
#include "device/hardware.h"
#include "hardware_stm32/stm32_transport.h"
#include "velmoraamp.h"
#include "vmu/lock.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>

namespace OrvanecAPI {

class HardwareSTM32 : public Hardware {
public:
    // Command bytes.
    static constexpr unsigned char kStartCommand[2] = {0x81, 0x00};
    static constexpr unsigned char kStopCommand[2] = {0x80, 0x00};
    // The Tavik block stream of hardware version 1: blocks of 16 big-endian words, each word
    // position expanded into 16 start slots (256 samples per channel between two markers).
    static constexpr std::uint32_t kTavikBlockBytes = 32;
    static constexpr std::uint32_t kTavikSlotCount = 16;
    // How long a start waits for the transport's acknowledgement, and a stop for the transport
    // to stop reading (a pass may take a write time-out and a read time-out).
    static constexpr std::chrono::milliseconds kHandshakeLimit{5000};

    // Builds the device and opens the first Tavik on the buses (setupModel). Never throws for a
    // missing or unusable device: initError then holds VELMORA_ERR_DEVICE_OPEN_FAILED or
    // VELMORA_ERR_DEVICE_INIT_FAILED and the device has no channel (hardware version 255).
    explicit HardwareSTM32(int handle);
    // Stops a running acquisition (joining the parse thread), then closes the transport.
    ~HardwareSTM32() override;

    // Fills the property records, opens the transport, sets the variant of the product id,
    // sizes the calibration tables and builds the (empty) register table.
    void setupModel();

    // Starts an acquisition: a running one is stopped first; the multiplier is taken as 1 when
    // below 1; every channel is reset and set for a stimulus run (continuous as given,
    // internalRun as the internal-queue flag); the start command is queued; the call waits
    // for the transport's acknowledgement, then starts the parse thread. startStimuli,
    // continuousStimuli and startOnTrigger are not used. Refused with
    // VELMORA_ERR_DEVICE_INIT_FAILED, the channels left stopped, when no device is open, the
    // link has failed or the transport does not acknowledge within kHandshakeLimit.
    VELMORA_ERRNUM startAcquire(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override EXCLUDES(controlMutex);
    // The refusal startAcquire makes before it changes anything: a kept filter kernel that does
    // not fit the device's window.
    void checkAcquireStart(int samplePeriodMultiplier, bool continuous, bool startStimuli,
                           bool continuousStimuli, bool internalRun) override;
    // Finishes the channels, queues the stop command, stops and joins the parse thread
    // (dropping what it had not decoded), waits (bounded) until the transport has stopped
    // reading, empties the receive ring and waits (bounded) until the stop command is sent.
    // Harmless when nothing runs.
    void stopAcquire() override EXCLUDES(controlMutex);
    // Between a successful start and the next stop.
    bool isAcquiring() override;
    bool isContinuous() override;
    // The error of the current or last acquisition: the transport's reason for ending it by
    // itself (a failed or silent read or a lost link: VELMORA_ERR_HW_BUFFER_OVERFLOW; no room
    // in the receive ring: VELMORA_ERR_SW_BUFFER_OVERFLOW), the parse thread's failure, then
    // the channel's queue overflow (VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW); else VELMORA_ERR_OK.
    // A channel outside the device: VELMORA_ERR_INVALID_CHANNEL. Takes no lock.
    VELMORA_ERRNUM getAcquireError(int channel) override;
    // The Tavik has no telegraph outputs: enabling them is refused with
    // VELMORA_ERR_NOT_SUPPORTED, disabling does nothing; updateTelegraphs does nothing.
    void setTelegraphEnable(bool enable) override;
    void updateTelegraphs() override;
    // The Tavik has one configuration, 0, described by the device's records. Another index:
    // VELMORA_ERR_INVALID_CHOICE; a null record: VELMORA_ERR_RETURN_POINTER_NULL.
    VELMORA_ERRNUM getUserConfig(int userConfig, velmora_hw_props* props,
                                 velmora_hw_props_ex_01* propsEx01) override;
    // The Tavik plays no stimulus: the holding level of its one stimulus slot is 0 V. Another
    // index: VELMORA_ERR_INVALID_STIMULUS.
    double getStimulusHold(int stimulus) override;
    // Hardware version 0: positions 4, 5, 6, 7 feed channels 7, 6, 5, 4; every other position
    // (and every position of the other variants) its own channel.
    int mapChannel(int position) override;

    LibUSB usb;
    AcquireParseThread parser;
    boost::thread parseThreadHandle;

private:
    // Hardware version 1: sets the block layout and ends the block decoder's state of the
    // previous stream, before the channels are reset. The caller holds controlMutex, and no
    // parse thread runs.
    void startBlockStream() REQUIRES(controlMutex);
    // The stop sequence; the caller holds controlMutex.
    void stopLocked() REQUIRES(controlMutex);

    vmu::Mutex controlMutex ACQUIRED_BEFORE(AcquisitionChannel::lock);
    std::atomic<bool> acquiring{false};
    std::atomic<bool> continuousRun{false};
};

} // namespace OrvanecAPI
