// Stimulus loading and control of the FPGA device object: loading a stimulus into its slot,
// starting and stopping stimuli, holding levels, steering, stimulus DAC words and zap pulses.
//
// Every refusal here is decided before the device or the stored state changes, so a refused
// call leaves both as they were. Transfers go through the FrontPanel wrapper; an object without
// one (a module that could not be opened) keeps its state and sends nothing.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "acquisition/frame_decoder_fpga.h"
#include "device/model_traits.h"
#include "hardware_opal_kelly/fpga_endpoints.h"
#include "stimulus/stimulus_encoding_fpga.h"
#include "stimulus/stimulus_segment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kSource = "src/hardware_opal_kelly/hardware_opal_kelly_acquisition_stimulus";

[[noreturn]] void refuse(unsigned line, const char* function, VELMORA_ERRNUM code) {
    vmu::raise(kSource, line, function, code);
}

using namespace fpga_ep;
constexpr unsigned kWireMask = 0xFFFF;

// Bits of trigger-in 0x40.
constexpr int kBitLoadDacWord = 0;
constexpr int kBitStopStimulus = 2;
constexpr int kBitArmStaircase = 3;
// Bit of trigger-in 0x41 (Orvane).
constexpr int kBitZap = 1;

using CommandType = HardwareOpalKelly::FpgaCommandType;
using Control = HardwareOpalKelly::FpgaControl;
using Family = HardwareOpalKelly::PacketFamily;

// Longest zap the 16-bit duration word carries, in milliseconds.
constexpr int kZapDurationMaxMs = 0xFFFF;
// Amplitude range (volts) of the modules' zap, as their descriptions give it.
constexpr double kZapAmplitudeMin = -1.0;
constexpr double kZapAmplitudeMax = 127.0 / 128;
// Six destination bits and the enable bit per steering entry.
constexpr int kSteeringDestinationMax = 63;

// The FPGA's slot of a stimulus index (what the stimulus-select register holds).
int slotOf(int model, int stimulus) { return stimulus + modelTraits(model).stimulusSelectOffset; }

// Whether a model's stimuli start and stop by control packet. The Orvane Plus has packets too,
// but its stimuli start with the acquisition and stop by trigger, like the Orvane's.
bool stimuliByPacket(int model) { return fpgaModel(model).stimuliByPacket; }

// Models whose stream says in which frame a stimulus started during an acquisition (the status
// word of the frame headers). The Orvane models start their stimuli only with the acquisition,
// and the Nimbra's headerless stream does not say where its packet-started stimulus begins.
bool reportsStimulusStarts(int model) {
    const FrameLayout* layout = frameLayoutFor(model);
    return stimuliByPacket(model) && layout != nullptr && layout->hasHeader;
}

// Models that take a header and the two images (every packet model).
bool loadsImages(int model) {
    return HardwareOpalKelly::packetFamilyOfModel(model) != Family::None;
}

// Models whose stimulus DAC word is a 6-bit index over a 10-bit code.
bool tenBitDac(int model) { return fpgaModel(model).dacBits == 10; }

int dacCodeMax(int model) { return tenBitDac(model) ? 0x3FF : 0xFFF; }

int dacMidScale(int model) { return tenBitDac(model) ? 0x200 : 0x800; }

// Byte 2 of the zap packet (a DAC pair packet); false on the models without one.
bool zapPacketByte(int model, std::uint8_t* b2) {
    const int byte = fpgaModel(model).zapPacketByte;
    if (byte < 0) {
        return false;
    }
    *b2 = static_cast<std::uint8_t>(byte);
    return true;
}

// Bytes 0-2 and the type field of the stimulus header of a load into slot k: the delta count,
// the segment count, and the repeat count over seven bits (bits 0-3 above the slot in byte 2,
// bits 4-6 in the field). The Orvane Plus takes the counts themselves, the others the counts
// less one.
struct Header {
    std::uint8_t b0, b1, b2;
    int field;
};
Header stimulusHeader(int model, const Vcmd& vcmd, int k) {
    const int less = fpgaModel(model).stimulusCountsLessOne ? 1 : 0;
    const int d = vcmd.delta_count - less;
    const int r = vcmd.repeat_count - less;
    return {static_cast<std::uint8_t>(d & 0xFF),
            static_cast<std::uint8_t>(vcmd.segment_count() & 0xFF),
            static_cast<std::uint8_t>(((r << 4) | k) & 0xFF), (r >> 4) & 0x07};
}

std::uint8_t low(unsigned mask) { return static_cast<std::uint8_t>(mask & 0xFF); }
std::uint8_t high(unsigned mask) { return static_cast<std::uint8_t>((mask >> 8) & 0xFF); }

// The channels that follow a stimulus, ascending, copied under their lock so that no register
// or channel operation runs with it held.
std::vector<int> followers(Hardware& hw, int stimulus) {
    const vmu::LockGuard lock(hw.stimulusChannelsMutex);
    const auto s = static_cast<std::size_t>(stimulus);
    if (s >= hw.stimulusChannels.size()) {
        return {};
    }
    return {hw.stimulusChannels[s].begin(), hw.stimulusChannels[s].end()};
}

} // namespace

// ---- Loading ----------------------------------------------------------------------------------

void HardwareOpalKelly::setVcmd(const Vcmd& vcmd, int stimulus) {
    if (stimulus < 0 || stimulus >= hwProps.nstimuli ||
        stimulus >= static_cast<int>(vcmds.size())) {
        refuse(__LINE__, "setVcmd", VELMORA_ERR_INVALID_STIMULUS);
    }
    const VELMORA_ERRNUM verified = vcmd.verify();
    if (verified != VELMORA_ERR_OK) {
        refuse(__LINE__, "setVcmd", verified);
    }

    // Everything is encoded before the slot is touched: a stimulus the model's format cannot
    // carry (more than the 64 segments an image holds, say) is refused with the previous one
    // still stored and still loaded.
    const int model = identity.model;
    const int k = slotOf(model, stimulus);
    std::vector<std::uint8_t> staircase;
    std::vector<std::uint8_t> segmentImage;
    std::vector<std::uint8_t> extensionImage;
    const bool images = loadsImages(model);
    if (model == VELMORA_HW_MODEL_ORVANE) {
        vcmd.encode_staircase(staircase);
    } else if (images) {
        // The Delvar's sixteenth slot would put its extension image on 0x91 + 15 = 0xA0, which
        // is not a pipe-in (it is the acquisition pipe-out): refuse the slot rather than lose
        // the image's half of the stimulus on the way.
        if (kPipeExtensionImage + k > kPipeLastIn) {
            refuse(__LINE__, "setVcmd", VELMORA_ERR_NOT_SUPPORTED);
        }
        vcmd.encode_segment_image(segmentImage);
        vcmd.encode_extension_image(extensionImage);
    }

    vmu::sleep_ms(100);
    stopStimulus(stimulus, true);
    storeVcmd(stimulus, vcmd);

    okCUsbFrontPanelDebug* fp = frontPanel.get();
    if (fp == nullptr) {
        return;
    }
    if (model == VELMORA_HW_MODEL_ORVANE) {
        const int n = static_cast<int>(staircase.size());
        const vmu::LockGuard lock(fp->commandMutex());
        fp->SetWireInValue(kWireStaircaseEntries, static_cast<unsigned>(n / 4), kWireMask);
        fp->UpdateWireIns();
        fp->ActivateTriggerIn(kTriggerControl, kBitArmStaircase);
        fp->WriteToBlockPipeIn(kPipeSegmentImage, n, n, staircase.data(), true);
    } else if (images) {
        const auto header = stimulusHeader(model, vcmd, k);
        const int n = static_cast<int>(kStimulusImageBytes);
        // One locked group: no other command sequence falls between the header and its images.
        const vmu::LockGuard lock(fp->commandMutex());
        writeCommand(CommandType::StimulusHeader, header.b0, header.b1, header.b2, header.field);
        fp->WriteToBlockPipeIn(kPipeSegmentImage + k, n, n, segmentImage.data(), true);
        fp->WriteToBlockPipeIn(kPipeExtensionImage + k, n, n, extensionImage.data(), true);
    }
}

int HardwareOpalKelly::mostStimulusSegments() const {
    const int most = Hardware::mostStimulusSegments();
    return loadsImages(identity.model) ? std::min(most, kStimulusImageSegments) : most;
}

// ---- Start and stop ---------------------------------------------------------------------------

bool HardwareOpalKelly::hasSoftwareStimulusStatus() { return softwareStimulusStatus; }

int HardwareOpalKelly::takeSoftwareStimulusStatus() {
    return softwareStimulusStartMask.exchange(0);
}

bool HardwareOpalKelly::startsStimuliInsideARun() { return reportsStimulusStarts(identity.model); }

bool HardwareOpalKelly::stimulusStartRefusals(const int* stimuli, int n, bool start, int multiplier,
                                              bool internalRun) {
    if (n > 0 && stimuli == nullptr) {
        refuse(__LINE__, "startStimulus", VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    for (int i = 0; i < n; ++i) {
        if (stimuli[i] < 0 || stimuli[i] >= hwProps.nstimuli ||
            stimuli[i] >= static_cast<int>(vcmds.size())) {
            refuse(__LINE__, "startStimulus", VELMORA_ERR_INVALID_STIMULUS);
        }
    }

    // The library's own run inside the caller's continuous acquisition: the caller's channels
    // keep their run and every sample, and the stimulus run is copied for the library from
    // the frame whose header reports its start. A model that cannot place that start in its
    // stream would hand the library samples of something else: refused before anything changes.
    const bool intoRunningAcquisition = start && internalRun && isAcquiring() && isContinuous();
    if (intoRunningAcquisition && !reportsStimulusStarts(identity.model)) {
        refuse(__LINE__, "startStimulus", VELMORA_ERR_DEVICE_CONTENTION);
    }

    // The channels that follow the stimuli take the multiplier: a kept filter kernel that does
    // not fit a new window refuses the start before anything is claimed or sent.
    if (!intoRunningAcquisition) {
        const VELMORA_ERRNUM fits =
            filtersFit(samplePeriodMultiplier, startMultipliers(stimuli, n, multiplier), false);
        if (fits != VELMORA_ERR_OK) {
            refuse(__LINE__, "startStimulus", fits);
        }
    }
    return intoRunningAcquisition;
}

void HardwareOpalKelly::checkStimulusStart(const int* stimuli, int count, bool start,
                                           bool continuous, int multiplier, bool internalRun) {
    if (start || continuous) {
        stimulusStartRefusals(stimuli, count > 0 ? count : 0, start, multiplier, internalRun);
    }
}

void HardwareOpalKelly::startStimulus(int* stimuli, int count, bool start, bool continuous,
                                      int multiplier, bool internalRun) {
    if (!start && !continuous) {
        return;
    }
    const int n = count > 0 ? count : 0;
    // No filter load comes between the check of the following channels' filters and their
    // build for the new window (configureAcquisition below).
    const vmu::LockGuard loads(filterLoadMutex);
    const bool intoRunningAcquisition =
        stimulusStartRefusals(stimuli, n, start, multiplier, internalRun);

    // The stimuli this call has claimed, in claim order, so that a failure gives them back.
    std::vector<int> claimed;
    const auto releaseClaimed = [&] {
        for (auto it = claimed.rbegin(); it != claimed.rend(); ++it) {
            vcmds[static_cast<std::size_t>(*it)].release_ownership(false);
        }
    };
    if (start) {
        for (int i = 0; i < n; ++i) {
            const int s = stimuli[i];
            const int claimants = static_cast<int>(followers(*this, s).size());
            try {
                vcmds[static_cast<std::size_t>(s)].claim_ownership(
                    claimants, false, "startStimulus(" + std::to_string(s) + ")");
            } catch (VELMORA_ERRNUM code) {
                releaseClaimed();
                refuse(__LINE__, "startStimulus", code);
            }
            claimed.push_back(s);
        }
    }

    if (start && hasSoftwareStimulusStatus() && !isAcquiring()) {
        std::int32_t bits = 0;
        for (int i = 0; i < n; ++i) {
            bits |= static_cast<std::int32_t>(1u << (stimuli[i] & 31));
        }
        softwareStimulusStartMask.fetch_or(bits);
    }
    acquireThread.stimulusStart.store(start);

    const int model = identity.model;
    if (intoRunningAcquisition) {
        // Armed before the start goes out, so that no frame reporting it comes first.
        for (int i = 0; i < n; ++i) {
            const int s = stimuli[i];
            vcmds[static_cast<std::size_t>(s)].set_internal_run(true);
            for (const int c : followers(*this, s)) {
                if (c >= 0 && c < static_cast<int>(channels.size())) {
                    channels[static_cast<std::size_t>(c)].copyNextStimulusRun();
                }
            }
        }
    }
    if (start && isAcquiring()) {
        // Before the start goes out: its report stands at or after what the stream has
        // published so far, and a stop called before this start no longer overtakes it.
        std::uint32_t started = 0;
        for (int i = 0; i < n; ++i) {
            started |= 1u << (stimuli[i] & 31);
        }
        acquireThread.parser.noteStimulusStart(started, acquireThread.bytesPublished.load());
    }
    if (start && stimuliByPacket(model) && frontPanel) {
        unsigned mask = 0;
        for (int i = 0; i < n; ++i) {
            mask |= 1u << slotOf(model, stimuli[i]);
        }
        try {
            writeCommand(CommandType::Control, low(mask), high(mask),
                         static_cast<std::uint8_t>(Control::StartStimuli));
        } catch (...) {
            // Nothing plays: the stimuli must not stay claimed and refuse every later start.
            releaseClaimed();
            throw;
        }
    }

    if (intoRunningAcquisition) {
        return;
    }
    // A continuous acquisition records every sample until its stop, whatever its stimuli do: a
    // stimulus started into it plays inside the channels' continuous recording (its run starts
    // where the stream shows the start), rather than making them wait for it, dropping what
    // comes before it, and end with it.
    const bool keepRecording = continuous || (isAcquiring() && isContinuous());
    const bool internal = acquireThread.internalRun.load() || internalRun;
    if (filterBuildHook) {
        filterBuildHook();
    }
    for (int i = 0; i < n; ++i) {
        const int s = stimuli[i];
        vcmds[static_cast<std::size_t>(s)].set_internal_run(internalRun);
        for (const int c : followers(*this, s)) {
            if (c >= 0 && c < static_cast<int>(channels.size())) {
                channels[static_cast<std::size_t>(c)].configureAcquisition(start, keepRecording,
                                                                           internal, multiplier);
            }
        }
    }
}

void HardwareOpalKelly::stopStimulus(int stimulus, bool continuous) {
    // The callers pass valid indices; one outside would name no slot bit.
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        refuse(__LINE__, "stopStimulus", VELMORA_ERR_INVALID_STIMULUS);
    }
    const int model = identity.model;
    if (okCUsbFrontPanelDebug* fp = frontPanel.get(); fp != nullptr) {
        if (stimuliByPacket(model)) {
            const unsigned mask = 1u << slotOf(model, stimulus);
            writeCommand(CommandType::Control, low(mask), high(mask),
                         static_cast<std::uint8_t>(Control::StopStimulus));
        } else {
            // Orvane and Orvane Plus: one trigger stops the stimulus, whatever the index.
            fp->ActivateTriggerIn(kTriggerControl, kBitStopStimulus);
        }
    }
    if (continuous) {
        return;
    }
    // A start report of this stimulus that the channels have not reached yet is one this stop
    // overtook: it must not set them playing what the device has stopped.
    acquireThread.parser.noteStimulusStop(1u << stimulus);
    // A continuous acquisition records every sample until its stop, whatever its stimuli do:
    // the channels of a stimulus stopped during it go on recording (they would otherwise leave
    // continuous mode and drop every word after it). The end of the run finishes them.
    const bool keepRecording = isAcquiring() && isContinuous();
    for (const int c : followers(*this, stimulus)) {
        if (c >= 0 && c < static_cast<int>(channels.size())) {
            AcquisitionChannel& channel = channels[static_cast<std::size_t>(c)];
            if (keepRecording) {
                channel.endStimulusInRecording();
            } else {
                channel.finishAcquisition();
            }
        }
    }
    if (stimulus < static_cast<int>(vcmds.size())) {
        vcmds[static_cast<std::size_t>(stimulus)].release_ownership(false);
    }
}

// ---- Holding levels -----------------------------------------------------------------------

void HardwareOpalKelly::setStimulusHold(double value, int stimulus) {
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        refuse(__LINE__, "setStimulusHold", VELMORA_ERR_INVALID_STIMULUS);
    }
    const int model = identity.model;
    const StimulusSegment level(this, kStimulusStep, value, 0.1, 0, 0);
    const int code = level.value_code();
    // The description's range lies on the DAC's codes; a code outside the DAC's field (from a
    // site's range file) is refused: the DAC word would cut it to some other level.
    if (code < 0 || code > dacCodeMax(model)) {
        refuse(__LINE__, "setStimulusHold", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    {
        const auto s = static_cast<std::size_t>(stimulus);
        const vmu::LockGuard lock(stimulusHoldsMutex);
        if (stimulusHolds.size() <= s) {
            stimulusHolds.resize(static_cast<std::size_t>(hwProps.nstimuli), 0.0);
        }
        stimulusHolds[s] = level.value_at(0);
    }

    const int k = slotOf(model, stimulus);
    setDACValue(2 * k, code);
    setDACValue(2 * k + 1, dacMidScale(model));
    if (okCUsbFrontPanelDebug* fp = frontPanel.get(); fp != nullptr) {
        // Locked, so that two threads loading the holds of two stimuli cannot hand one slot the
        // other's code on the shared wire-in.
        const vmu::LockGuard lock(fp->commandMutex());
        fp->SetWireInValue(kWireHoldCode, static_cast<unsigned>(code), kWireMask);
        fp->UpdateWireIns();
        fp->ActivateTriggerIn(kTriggerHold, k);
    }
}

double HardwareOpalKelly::getStimulusHold(int stimulus) {
    const vmu::LockGuard lock(stimulusHoldsMutex);
    if (stimulus < 0 || stimulus >= hwProps.nstimuli ||
        stimulus >= static_cast<int>(stimulusHolds.size())) {
        refuse(__LINE__, "getStimulusHold", VELMORA_ERR_INVALID_STIMULUS);
    }
    return stimulusHolds[static_cast<std::size_t>(stimulus)];
}

// ---- Steering -------------------------------------------------------------------------------

void HardwareOpalKelly::steerStimulus(int stimulus, int destination, bool enable) {
    if (!hwPropsEx01.supports_stimulus_steering) {
        refuse(__LINE__, "steerStimulus", VELMORA_ERR_NOT_SUPPORTED);
    }
    if (stimulus < 0 || stimulus >= hwProps.nstimuli) {
        refuse(__LINE__, "steerStimulus", VELMORA_ERR_INVALID_STIMULUS);
    }
    if (identity.model != VELMORA_HW_MODEL_LORIMEL) {
        return;
    }
    // The channel count itself is a destination; beyond 63 the entry's six bits would send
    // the stimulus somewhere else.
    if (destination < 0 || destination > hwProps.nchans || destination > kSteeringDestinationMax) {
        refuse(__LINE__, "steerStimulus", VELMORA_ERR_INVALID_CHOICE);
    }
    if (stimulusSteering.size() <= static_cast<std::size_t>(stimulus)) {
        stimulusSteering.resize(static_cast<std::size_t>(hwProps.nstimuli), 0);
    }
    stimulusSteering[static_cast<std::size_t>(stimulus)] = (destination << 1) | (enable ? 1 : 0);

    const auto entry = [&](std::size_t i) {
        return i < stimulusSteering.size() ? stimulusSteering[i] & 0x7F : 0;
    };
    const int c = entry(0) | (entry(1) << 7);
    int a = 0;
    int b = 0;
    for (int i = 0; i < 7; ++i) {
        a |= ((c >> (2 * i)) & 1) << i;
        b |= ((c >> (2 * i + 1)) & 1) << i;
    }
    sendReg(0, 2, a, u"Vcmd Steering A");
    sendReg(0, 3, b, u"Vcmd Steering B");
}

// ---- DAC words and zap ------------------------------------------------------------------------

void HardwareOpalKelly::setDACValue(int dac, int code) {
    okCUsbFrontPanelDebug* fp = frontPanel.get();
    if (fp == nullptr) {
        return;
    }
    const unsigned word =
        tenBitDac(identity.model)
            ? ((static_cast<unsigned>(dac) << 10) & 0xFFFF) | (static_cast<unsigned>(code) & 0x3FF)
            : ((static_cast<unsigned>(dac) << 14) & 0xFFFF) | (static_cast<unsigned>(code) & 0xFFF);
    const vmu::LockGuard lock(fp->commandMutex());
    fp->SetWireInValue(kWireDacWord, word, kWireMask);
    fp->UpdateWireIns();
    fp->ActivateTriggerIn(kTriggerControl, kBitLoadDacWord);
}

void HardwareOpalKelly::doZap(double amplitude, double duration, int* channelList,
                              int channelCount) {
    const int model = identity.model;
    // The Lorimel has no zap circuit: a zap it is given does nothing, but its arguments are
    // checked as everywhere else, against the amplitude range and duration word of the other
    // modules' zap (its own description has no zap range).
    const bool lorimel = model == VELMORA_HW_MODEL_LORIMEL;
    if (lorimel && !(amplitude >= kZapAmplitudeMin && amplitude <= kZapAmplitudeMax &&
                     duration >= 0.0 && duration * 1000.0 + 0.5 < kZapDurationMaxMs + 1.0)) {
        refuse(__LINE__, "doZap", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    // Without a zap description there is no step size to turn the amplitude into steps.
    const double lsb = hwProps.zap_value_lsb;
    if (!lorimel && (!hwProps.supports_zap || !(lsb > 0.0) || !std::isfinite(lsb))) {
        refuse(__LINE__, "doZap", VELMORA_ERR_NOT_IMPLEMENTED);
    }
    // Outside its range an amplitude would wrap to another level in the 8-bit step field, and
    // a duration beyond the 16-bit word to another length.
    if (!lorimel && !(amplitude >= hwProps.zap_value_min && amplitude <= hwProps.zap_value_max)) {
        refuse(__LINE__, "doZap", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (!lorimel && !(duration >= 0.0 && duration * 1000.0 + 0.5 < kZapDurationMaxMs + 1.0)) {
        refuse(__LINE__, "doZap", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (channelCount < 0) {
        refuse(__LINE__, "doZap", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (channelCount > 0 && channelList == nullptr) {
        refuse(__LINE__, "doZap", VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    for (int i = 0; i < channelCount; ++i) {
        if (channelList[i] < 0 || channelList[i] >= hwProps.nchans) {
            refuse(__LINE__, "doZap", VELMORA_ERR_INVALID_CHANNEL);
        }
    }
    if (lorimel) {
        return;
    }

    okCUsbFrontPanelDebug* fp = frontPanel.get();
    if (fp != nullptr) {
        fp->logMarker("Zap Start");
    }
    const int ms = static_cast<int>(duration * 1000.0 + 0.5);
    // The nearest step on both signs: -1 V is -128 steps of 1/128 V, not -127.
    const int steps = static_cast<int>(std::lround(amplitude / lsb));

    registers.zap_en->setValue(kAllChannels, 0);
    for (int i = 0; i < channelCount; ++i) {
        registers.zap_en->setValue(channelList[i], 1);
    }

    if (fp != nullptr) {
        if (model == VELMORA_HW_MODEL_ORVANE) {
            const vmu::LockGuard lock(fp->commandMutex());
            fp->SetWireInValue(kWireZapAddress, 0, kWireMask);
            fp->SetWireInValue(kWireZapSteps, static_cast<unsigned>(steps) & 0xFF, kWireMask);
            fp->SetWireInValue(kWireZapDuration, static_cast<unsigned>(ms), kWireMask);
            fp->UpdateWireIns();
            fp->ActivateTriggerIn(kTriggerRegister, kBitZap);
        } else if (std::uint8_t b2 = 0; zapPacketByte(model, &b2)) {
            // The packet's byte counts down from 128 at zero, so its lowest level is 127 steps
            // below zero: a pulse nearer -1 V than that is given at that end, not wrapped to
            // byte 0 (+1 V).
            const auto p = static_cast<std::uint8_t>((128 - std::max(steps, -127)) & 0xFF);
            const std::uint8_t q = ms != 0 ? 0x80 : p;
            const unsigned word = ms != 0 ? static_cast<unsigned>(ms) : 1u;
            const vmu::LockGuard lock(fp->commandMutex());
            fp->SetWireInValue(kWireZapDuration, word, kWireMask);
            fp->UpdateWireIns();
            writeCommand(CommandType::DacPair, p, q, b2);
        }
        fp->logMarker("Zap End");
    }
}

} // namespace OrvanecAPI
