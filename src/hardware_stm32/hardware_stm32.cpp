#include "hardware_stm32/hardware_stm32.h"

#include "vmu/vmu.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

namespace OrvanecAPI {

namespace {

constexpr int kNoVariant = 255;

// One row per product id of the Tavik.
struct TavikVariant {
    int productId;
    int hwVersion;
    int channels;
    int bitsPerSample;
    double samplePeriod;
    int zeroCode;
    double scale;
    int samplesPerFrame;
};

constexpr TavikVariant kVariants[] = {
    {0, 0, 8, 16, 1.0 / 12000.0, 0x8000, 1.0, 1},
    {1, 1, 6, 12, 6.25e-05, 0x800, 4.8828125e-07, 256},
    {2, 2, 6, 12, 6.25e-05, 0x800, 4.8828125e-07, 256},
};

const TavikVariant* variantOf(int productId) {
    for (const TavikVariant& v : kVariants) {
        if (v.productId == productId) {
            return &v;
        }
    }
    return nullptr;
}

void copyText(char16_t (&field)[32], const char* text) {
    std::fill(std::begin(field), std::end(field), u'\0');
    for (std::size_t i = 0; i + 1 < std::size(field) && text[i] != '\0'; ++i) {
        field[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
}

// Empties the ring from its consumer side, which is safe while the transport may still commit.
void drain(CircularBuffer<unsigned char>& ring) {
    for (;;) {
        const std::span<unsigned char> piece = ring.read_span();
        if (piece.empty()) {
            return;
        }
        ring.consume(piece.data() + piece.size());
    }
}

} // namespace

HardwareSTM32::HardwareSTM32(int deviceHandle)
    : Hardware(deviceHandle),
      parser(this, &usb.receiveMutex, &usb.receiveCondition, &usb.receiveRing) {
    setupModel();
}

HardwareSTM32::~HardwareSTM32() {
    // A running acquisition ends here: its parse thread uses the channels and the transport's
    // ring, which go with this object.
    try {
        const vmu::LockGuard lock(controlMutex);
        if (acquiring.load() || parseThreadHandle.joinable()) {
            stopLocked();
        }
    } catch (...) {
        // Nothing to report to from a destructor; the parse thread is joined either way.
        if (parseThreadHandle.joinable()) {
            parser.stop(true, true);
            parseThreadHandle.join();
        }
    }
}

void HardwareSTM32::setupModel() {
    identity.model = VELMORA_HW_MODEL_TAVIK;
    velmora_hw_props& p = hwProps;
    p.hw_model = VELMORA_HW_MODEL_TAVIK;
    copyText(p.device_name, "Velmora Tavik");
    copyText(p.serial_number, "0");
    p.nchans = 0;
    p.nsources = 1;
    p.ngains = 1;
    p.ncslows = 0;
    p.n_utility_dacs = 0;
    p.nstimuli = 1;
    p.max_stimulus_segments = 0;
    p.supports_async_stimulus = false;
    p.supports_oscope = false;
    p.supports_vcmd = false;
    p.supports_icmd = false;
    p.supports_zap = false;
    p.supports_bessel = false;
    p.stimulus_value_min = 0.0;
    p.stimulus_value_max = 0.0;
    p.stimulus_value_lsb = 0.0;
    p.stimulus_ramp_step_size = 0.0;
    p.stimulus_segment_duration_max = 6.5535;
    p.stimulus_segment_duration_lsb = 0.0001;
    p.stimulus_delta_count_max = 0;
    p.stimulus_repeat_count_max = 0;
    p.stimulus_ramp_steps_max = 0;
    p.zap_value_min = 0.0;
    p.zap_value_max = 0.0;
    p.zap_value_lsb = 0.0;
    p.bessel_value_min = 0;
    p.bessel_value_max = 0;
    p.utility_dac_min = 0.0;
    p.utility_dac_max = 0.0;
    p.utility_dac_lsb = 0.0;
    p.sample_period_min = 0.0;
    p.sample_period_max = 0.0;
    p.sample_period_lsb = 0.0;

    try {
        usb.initialize();
    } catch (VELMORA_ERRNUM code) {
        initError = code;
    }

    const TavikVariant* v = variantOf(usb.productId);
    if (v == nullptr || initError != VELMORA_ERR_OK) {
        identity.hwVersion = kNoVariant;
    } else {
        identity.hwVersion = v->hwVersion;
        p.sample_period_min = v->samplePeriod;
        p.sample_period_max = v->samplePeriod;
        p.sample_period_lsb = 0.0;
        p.nchans = v->channels;
        p.bits_per_sample = v->bitsPerSample;
        channels.clear();
        channels.reserve(static_cast<std::size_t>(v->channels));
        for (int c = 0; c < v->channels; ++c) {
            channels.emplace_back(this, c);
        }
        for (AcquisitionChannel& channel : channels) {
            {
                const vmu::LockGuard lock(channel.lock);
                channel.zeroCode = v->zeroCode;
                channel.scale = v->scale;
                channel.signedRange = true;
            }
            channel.setDigitalLeak(0.0);
            channel.setDigitalLeak2(0.0);
        }
    }
    // The one stimulus slot the records describe, followed by every channel; the Tavik plays
    // no stimulus.
    vcmds.assign(1, Vcmd(this));
    {
        const vmu::LockGuard lock(stimulusChannelsMutex);
        stimulusChannels.assign(2, {});
        for (int c = 0; c < p.nchans; ++c) {
            stimulusChannels[0].insert(c);
        }
    }

    allocateCalibrationTables();
    registers.build();
}

VELMORA_ERRNUM HardwareSTM32::getUserConfig(int userConfig, velmora_hw_props* props,
                                            velmora_hw_props_ex_01* propsEx01) {
    if (props == nullptr || propsEx01 == nullptr) {
        vmu::raise(kStm32Source, __LINE__, "getUserConfig", VELMORA_ERR_RETURN_POINTER_NULL);
    }
    if (userConfig != 0) {
        return VELMORA_ERR_INVALID_CHOICE;
    }
    *props = hwProps;
    *propsEx01 = hwPropsEx01;
    return VELMORA_ERR_OK;
}

double HardwareSTM32::getStimulusHold(int stimulus) {
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        vmu::raise(kStm32Source, __LINE__, "getStimulusHold", VELMORA_ERR_INVALID_STIMULUS);
    }
    return 0.0;
}

int HardwareSTM32::mapChannel(int position) {
    if (identity.model == VELMORA_HW_MODEL_TAVIK && identity.hwVersion == 0 && position > 3) {
        return 11 - position;
    }
    return position;
}

void HardwareSTM32::checkAcquireStart(int multiplier, bool, bool, bool, bool) {
    const std::vector<int> ones(channels.size(), 1);
    if (const VELMORA_ERRNUM fits = filtersFit(std::max(multiplier, 1), ones, true);
        fits != VELMORA_ERR_OK) {
        vmu::raise(kStm32Source, __LINE__, "checkAcquireStart", fits);
    }
}

VELMORA_ERRNUM HardwareSTM32::startAcquire(int multiplier, bool continuous, bool, bool, bool,
                                           bool internalRun) {
    const vmu::LockGuard lock(controlMutex);
    // Every channel runs at the device's multiplier: a kept filter kernel that does not fit
    // that window refuses the start before anything changes.
    const std::vector<int> ones(channels.size(), 1);
    if (const VELMORA_ERRNUM fits = filtersFit(std::max(multiplier, 1), ones, true);
        fits != VELMORA_ERR_OK) {
        vmu::raise(kStm32Source, __LINE__, "startAcquire", fits);
    }
    // A second start ends the running acquisition first: its parse thread is joined before
    // the same parser serves the next one.
    if (acquiring.load() || parseThreadHandle.joinable()) {
        stopLocked();
    }
    if (usb.deviceHandle == nullptr || usb.linkFailed.load()) {
        vmu::raise(kStm32Source, __LINE__, "startAcquire", VELMORA_ERR_DEVICE_INIT_FAILED);
    }

    samplePeriodMultiplier = std::max(multiplier, 1);
    if (identity.hwVersion == 1) {
        startBlockStream();
    }
    for (AcquisitionChannel& channel : channels) {
        channel.resetForAcquisition();
        channel.configureAcquisition(true, continuous, internalRun, 1);
    }
    // The transport is not reading (it acknowledged the last stop): nothing of an earlier run
    // may reach this one.
    drain(usb.receiveRing);
    usb.runError.store(VELMORA_ERR_OK);

    // The ring holds 4 MiB and only these commands: a command without room is dropped, and the
    // acknowledgement below still comes.
    (void)usb.queueBytes(kStartCommand, sizeof kStartCommand);
    usb.acquireRequested.store(true);
    usb.wake();
    if (!usb.waitAcknowledged(true, kHandshakeLimit)) {
        // A slow transport may still send the start: the stop follows it.
        usb.acquireRequested.store(false);
        (void)usb.queueBytes(kStopCommand, sizeof kStopCommand);
        for (AcquisitionChannel& channel : channels) {
            channel.finishAcquisition();
        }
        vmu::raise(kStm32Source, __LINE__, "startAcquire", VELMORA_ERR_DEVICE_INIT_FAILED);
    }

    parser.prepareAcquisition(hwProps.nchans, false, 0, identity.hwVersion == 0 ? 1 : 256, false,
                              continuous);
    for (AcquisitionChannel& channel : channels) {
        channel.setAcquiring(true);
    }
    continuousRun.store(continuous);
    acquiring.store(true);
    try {
        parseThreadHandle = boost::thread(std::ref(parser));
    } catch (...) {
        stopLocked();
        vmu::raise(kStm32Source, __LINE__, "startAcquire", VELMORA_ERR_STD_EXCEPTION);
    }
    return VELMORA_ERR_OK;
}

void HardwareSTM32::startBlockStream() {
    std::uint32_t limit = 0;
    if (!channels.empty()) {
        const vmu::LockGuard channelLock(channels.front().lock);
        limit = channels.front().queueLimit;
    }
    parser.prepareTavik(TavikStreamConfig{kTavikBlockBytes, kTavikSlotCount, limit});
    parser.prepareAcquisition(hwProps.nchans, false, 0, 256, false, false);
    // The block decoder keeps its current channel and that channel's blocks from one stream to
    // the next, and expands them at the next marker: the last channel of the previous run (or,
    // before the first run, channel 0 with no block) would open this run with 256 samples the
    // device did not send in it. A marker of stream channel 255, which names no channel, ends
    // them here; the channel resets that follow drop what it expanded.
    const unsigned char noChannel[2] = {0xFF, 0xFF};
    parser.decode(noChannel, sizeof noChannel);
}

void HardwareSTM32::stopAcquire() {
    const vmu::LockGuard lock(controlMutex);
    stopLocked();
}

void HardwareSTM32::stopLocked() {
    for (AcquisitionChannel& channel : channels) {
        channel.finishAcquisition();
    }
    (void)usb.queueBytes(kStopCommand, sizeof kStopCommand);
    usb.acquireRequested.store(false);
    usb.wake();
    parser.stop(true, true);
    if (parseThreadHandle.joinable()) {
        parseThreadHandle.join();
    }
    // The transport reads on while its reads come back full; the ring is emptied once it has
    // stopped, so no byte of this run is left for the next. Should the transport not stop in
    // time, the ring is still emptied from its consumer side, which the transport's commits
    // cannot disturb.
    (void)usb.waitAcknowledged(false, kHandshakeLimit);
    drain(usb.receiveRing);
    // The transport sends the stop command once it has stopped reading; the device is told
    // before the stop returns (unless the link has failed).
    (void)usb.waitSent(kHandshakeLimit);
    for (AcquisitionChannel& channel : channels) {
        channel.setAcquiring(false);
    }
    acquiring.store(false);
}

bool HardwareSTM32::isAcquiring() { return acquiring.load(); }

bool HardwareSTM32::isContinuous() { return continuousRun.load(); }

VELMORA_ERRNUM HardwareSTM32::getAcquireError(int channel) {
    AcquisitionChannel* queue = getQueue(channel);
    if (const VELMORA_ERRNUM transport = usb.runError.load(); transport != VELMORA_ERR_OK) {
        return transport;
    }
    if (acquiring.load() && usb.linkFailed.load()) {
        return VELMORA_ERR_HW_BUFFER_OVERFLOW;
    }
    if (const VELMORA_ERRNUM parse = parser.failure(); parse != VELMORA_ERR_OK) {
        return parse;
    }
    if (queue->overflow.load(std::memory_order_acquire)) {
        return VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
    }
    return VELMORA_ERR_OK;
}

void HardwareSTM32::setTelegraphEnable(bool enable) {
    if (enable) {
        vmu::raise(kStm32Source, __LINE__, "setTelegraphEnable", VELMORA_ERR_NOT_SUPPORTED);
    }
}

void HardwareSTM32::updateTelegraphs() {}

} // namespace OrvanecAPI
