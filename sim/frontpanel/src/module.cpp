/*
 * Simulates an amplifier's FPGA as the host sees it: wires, triggers and pipe packets go in, a
 * paced stream of converter words comes out. Host writes fill the wire images, the register file
 * and the stimulus slots. Starting an acquisition turns the latched wires into a frame layout;
 * tryRead then decides from the simulated time whether the wanted bytes exist, and produce makes
 * them row by row. Rows work from cached front ends and lanes, which generation counters mark as
 * stale when registers, cells, calibration faults or corners change. Refused host calls are
 * recorded as violations.
 */
#include "module.h"

#include "frontend_map.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fpsim {

namespace {

// Nominal rail voltages of the monitor inputs, as the host reports them.
constexpr std::array<double, 11> kMainRails{12,  -12, 1.21, 2.5, 3.3, 3.3,
                                            2.5, 5,   -5,   0,   0}; // words 5-15
// Indexed by the input number 0-4 of a channel board, while kMainRails starts at input 5.
constexpr std::array<double, 5> kBoardRails{5, 2.5, -5, 3.3, 0};
constexpr std::array<double, 16> kLorimelRails{0,   0,   0,   0, 12, -12,  2.5, 1.21,
                                               2.5, 3.3, 2.5, 5, -5, -2.5, 0.1, -0.1};
constexpr std::array<double, 16> kOrvanePlusRails{0,   0,   0.25, 0.25, 12, -12, 2.5, 1.21,
                                                  2.5, 3.3, 2.5,  5,    -5, 0,   0,   0};

// Offset binary over +-range: 0 V gives 32768, and 2.5 V on a 5 V range gives 32768 + 16383.5,
// rounded to 49152. The clamp holds a voltage beyond the range at the end of the scale, where the
// cast alone would wrap it.
uint16_t voltsToWord(double volts, double range) {
    const double w = std::round(32768.0 + volts * 32767.0 / range);
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

// The acquisition converters of every model span +-5 V in words of the model's sample width,
// offset binary: 0 V is the code 1 << (bits - 1) and one count is 5 V / 2^(bits - 1) (0x8000 and
// 5/32768 V at 16 bits, 0x2000 and 5/8192 V at 14 bits). The channel model rounds volts / full
// scale x 32767 to a signed code; this full scale makes one code one step of the converter.
constexpr double kConverterVolts = 5.0;
// At 16 bits this is just under 5 V, at 14 bits about 20 V: the channel model scales to 32767 at
// either width, so the full scale has to grow for one code to stay one converter step.
// converterWord then cuts the codes to the real +-5 V.
double converterFullScale(int bits) {
    return kConverterVolts * 32767.0 / static_cast<double>(1 << (bits - 1));
}

// The stream word of a signed converter code: clamped to the converter's range, offset binary.
uint16_t converterWord(int code, int bits) {
    // At 14 bits half is 8192: the code -9000 is clamped to -8192 and becomes word 0, and 8191
    // becomes 16383.
    const int half = 1 << (bits - 1);
    return static_cast<uint16_t>(std::clamp(code, -half, half - 1) + half);
}

// Cuts the text to the buffer and terminates it. The size must be at least 1, since size - 1 is
// unsigned.
void copyText(char* dst, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

} // namespace

// Without a device id in the configuration, the id becomes two bytes, type and version. The model
// stays null for a device type that has no design; version then keeps its defaults and
// channelCount() returns 0, so code that uses the model has to check it first.
Module::Module(const fpsim_module_config& config)
    : serial(config.serial), deviceType(config.device_type), hwVersion(config.hw_version),
      fpgaVersion(config.fpga_version) {
    if (config.device_id_length > 0) {
        deviceId.assign(config.device_id,
                        config.device_id + std::min(config.device_id_length, FPSIM_DEVICE_ID_MAX));
    } else {
        deviceId = {static_cast<uint8_t>(config.device_type),
                    static_cast<uint8_t>(config.hw_version)};
    }
    for (int i = 0; i < config.board_count && i < FPSIM_SLOTS; ++i)
        boards.push_back(config.boards[i]);
    for (int i = 0; i < config.rail_count && i < FPSIM_RAILS_MAX; ++i) {
        // Keyed the way railWord looks rails up: board 0 is the main board and board s + 1 the one
        // in slot s, so an override for slot 2 names board 3. A repeated key keeps the last value.
        railOverrides[{config.rails[i].board, config.rails[i].input}] = config.rails[i].volts;
    }
    model = modelForDeviceType(deviceType);
    if (model != nullptr)
        version = versionInfo(*model, hwVersion);
    resetDesign();
}

void Module::logCall(const fpsim_call& call) { calls.push(call); }

// Records the violation and hands the code back, so a caller can return the result directly.
// startAcquisition ignores the result on purpose of flow: it records the violation and carries on
// with a usable value or with empty positions.
int Module::refuse(int code, int callKind, int ep, const std::string& message) {
    fpsim_violation v{};
    v.code = code;
    v.call_kind = callKind;
    v.ep = ep;
    copyText(v.message, sizeof v.message, message);
    violations.push(v);
    return code;
}

void Module::addCommand(const fpsim_command& c) {
    // The command passed in is const, so it is stored first and the stored copy gets the time. The
    // steady clock has no fixed origin: only differences between two such times mean anything.
    commands.push(c);
    commands.back().received_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
}

// A model with offset 7 and one slot accepts slot 7 alone; one with offset 0 and 16 slots accepts
// 0-15. Code that indexes the per-slot arrays with a number from the host checks it here first.
bool Module::validSlot(int slot) const {
    return model != nullptr && slot >= model->slotOffset &&
           slot < model->slotOffset + model->stimulusSlots;
}

double Module::codeToVolts(int code) const {
    const int zero = zeroCode();
    return (model != nullptr && model->dacInverted ? zero - code : code - zero) *
           version.stimulusLsb;
}

// Slot models count the installed boards, whatever slots an acquisition reads: two boards of 48
// channels make 96.
int Module::channelCount() const {
    if (model == nullptr)
        return 0;
    if (!model->slotBased)
        return version.fixedChannels;
    return static_cast<int>(boards.size()) * model->boardChannels;
}

// ---- Reset -------------------------------------------------------------------------------------

void Module::resetDesign() {
    // Clears what the host has written. What the configuration and the tests set stays: rail
    // overrides, cell parameters, head-stage corners and faults still waiting to be injected.
    wirePending_.fill(0);
    wireLatched_.fill(0);
    wireOutLatched_.fill(0);
    overflowCounters_.fill(0);
    registerFile.clear();
    // Has to move although the file is now empty, because lanes built from the old registers
    // recognise by this number that they are stale.
    ++registerGeneration;
    frontEnds_.clear();
    // Code 0 is not 0 V: with zero at 512, an inverted DAC and 0.0005 V per code it would command
    // 0.256 V.
    holdCode.fill(zeroCode());
    dacWord.fill(0);
    utilityDac.fill(0);
    for (auto& s : stimuli)
        s = StoredStimulus{};
    for (auto& h : headers)
        h = StimulusHeader{};
    for (auto& p : playing_) {
        p.active = false;
        // Frame numbers start at 0, so -1 matches no frame and the slot has no start pending.
        p.startFrame = -1;
    }
    segmentImageSeen_.fill(false);
    headerFresh_.fill(false);
    // A negative count means that no staircase is armed; 0 would be an armed staircase without
    // entries.
    armedStaircaseEntries_ = -1;
    armedStartMask_ = 0;
    // Slot nibble 0 and input 14, a main-board input whose nominal value is 0 V.
    monitorSelector_ = 0x0E;
    lorimelMonitorInput_ = -1;
    captureReady_ = false;
    // Only the flags change, so acquisitionInfo still reports the counts of the last run after a
    // reset.
    acq_.running = false;
    acq_.waitingTrigger = false;
}

// ---- Wires and triggers ------------------------------------------------------------------------

void Module::setWireIn(int ep, uint32_t value, uint32_t mask) {
    // Bits outside the mask keep their pending value: 0x00FF written with value 0x1200 and mask
    // 0xFF00 becomes 0x12FF. The design sees none of it before updateWireIns.
    auto& w = wirePending_[static_cast<std::size_t>(ep)];
    w = (w & ~mask) | (value & mask);
}

void Module::updateWireIns() {
    // The reset acts on the change of wire 0x1F from zero to nonzero. Holding the wire high over
    // further updates does not reset again; the host has to latch a zero before the next pulse can
    // work.
    const uint32_t resetBefore = wireLatched_[0x1F];
    wireLatched_ = wirePending_;
    if (resetBefore == 0 && wireLatched_[0x1F] != 0) {
        // The reset pulse clears the design logic but keeps the wires just latched.
        const auto latched = wireLatched_;
        // resetDesign fills both wire images with zeros, so they are saved in a copy and put back.
        // Without the copy, wires set in the same update as the pulse would be lost.
        resetDesign();
        wireLatched_ = latched;
        wirePending_ = latched;
    }
}

void Module::updateWireOuts() {
    // The array starts at endpoint 0x20, hence the subtraction. The values are a snapshot: a host
    // that polls a state has to latch the outputs again before each look.
    wireOutLatched_[0x20 - 0x20] = fpgaVersion;
    // An acquisition that still waits for its trigger reports 0 here, although it counts as
    // running inside the module.
    wireOutLatched_[0x21 - 0x20] = (acq_.running && !acq_.waitingTrigger) ? 1u : 0u;
    wireOutLatched_[0x23 - 0x20] = wireLatched_[0x1E];
    // The monitor input is converted at this moment, so a new selection shows in the first latch
    // after it.
    int selector = monitorSelector_;
    if (isModel(9))
        selector = lorimelMonitorInput_;
    wireOutLatched_[0x25 - 0x20] = monitorWord(selector);
    for (std::size_t i = 0; i < 3; ++i)
        wireOutLatched_[0x3D - 0x20 + i] = overflowCounters_[i];
}

// Triggers act on the latched wires, not the pending ones: the host must call updateWireIns before
// it pulses a trigger that takes wire values. A trigger the model's design lacks is refused and
// changes nothing.
int Module::triggerIn(int ep, int bit) {
    const int m = modelCode();
    const auto unknown = [&] {
        return refuse(FPSIM_E_INVALID_ENDPOINT, FPSIM_CALL_TRIGGER_IN, ep,
                      "trigger-in " + std::to_string(ep) + " bit " + std::to_string(bit) +
                          " is not in the design");
    };
    switch (ep) {
    case 0x40:
        if (bit == 0) {
            const uint32_t w = wireLatched_[0x00];
            // Two layouts share wire 0x00: a 10-bit code below a 6-bit index, or a 12-bit code
            // below a 2-bit index. The word 0x0C05 is index 3 with code 5 in the first and index 0
            // with code 0xC05 in the second.
            const bool tenBit = m >= 3 && m <= 8;
            const int index =
                tenBit ? static_cast<int>((w >> 10) & 0x3F) : static_cast<int>((w >> 14) & 0x3);
            const int code = tenBit ? static_cast<int>(w & 0x3FF) : static_cast<int>(w & 0xFFF);
            dacWord[static_cast<std::size_t>(index)] = code;
            return FPSIM_OK;
        }
        if (bit == 2 && (m == 1 || m == 2 || m == 5)) {
            // The stimulus stop of Orvane and Orvane Plus: it stops every stimulus and leaves the
            // acquisition running, since a stimulus is stopped (and reloaded) during a run; the
            // acquisition ends only with trigger-in 0x42 bit 2. Nimbra stops its stimuli by packet
            // and receives this trigger only after the acquisition stop, where it has nothing left
            // to do.
            if (m != 5)
                stopStimuli(0xFFFF);
            return FPSIM_OK;
        }
        if (bit == 3 && m == 1) {
            // Takes only the entry count; the data follow on pipe 0x80, which then accepts exactly
            // four bytes per entry.
            armedStaircaseEntries_ = static_cast<int>(wireLatched_[0x0B] & 0xFFFF);
            fpsim_command c{};
            c.kind = FPSIM_CMD_STAIRCASE_ARM;
            c.via_wires = 1;
            c.value = armedStaircaseEntries_;
            addCommand(c);
            return FPSIM_OK;
        }
        if ((bit == 4 || bit == 5) && m == 2)
            return FPSIM_OK; // trigger outputs
        return unknown();
    case 0x41:
        if (m != 1)
            return unknown();
        if (bit == 0)
            return modelOneRegisterWrite(FPSIM_SPACE_REGISTER);
        if (bit == 2)
            return modelOneRegisterWrite(FPSIM_SPACE_I2C);
        if (bit == 1) {
            // The command is recorded for the test to look at; no register or cell changes.
            fpsim_command c{};
            c.kind = FPSIM_CMD_ZAP;
            c.via_wires = 1;
            c.address = static_cast<int>(wireLatched_[0x02] & 0xFFFF);
            c.value = static_cast<int>(wireLatched_[0x03] & 0xFFFF);
            c.second = static_cast<int>(wireLatched_[0x04] & 0xFFFF);
            addCommand(c);
            return FPSIM_OK;
        }
        return unknown();
    case 0x42:
        if (bit == 15) {
            // The host pulses it at every start and stop: it resets the FIFO and its overflow counters.
            overflowCounters_.fill(0);
            return FPSIM_OK;
        }
        if ((bit == 1 || bit == 2) && model != nullptr && model->acquisitionByTrigger) {
            if (bit == 1) {
                startAcquisition();
            } else {
                stopAcquisition();
            }
            return FPSIM_OK;
        }
        if (bit == 3 && m == 2) {
            // Takes all 16 monitor words at one moment, low byte first, for a single 32-byte read
            // of pipe 0xA1. A new capture replaces one not yet read.
            for (int i = 0; i < 16; ++i) {
                const uint16_t w = railWord(0, i);
                capture_[static_cast<std::size_t>(2 * i)] = static_cast<uint8_t>(w & 0xFF);
                capture_[static_cast<std::size_t>(2 * i + 1)] = static_cast<uint8_t>(w >> 8);
            }
            captureReady_ = true;
            return FPSIM_OK;
        }
        return unknown();
    case 0x44:
        // The trigger bit is the slot number itself, so a model with slot offset 7 takes its hold
        // value on bit 7 and has no bit 0.
        if (!validSlot(bit)) {
            return refuse(FPSIM_E_INVALID_ARGUMENT, FPSIM_CALL_TRIGGER_IN, ep,
                          "hold trigger for stimulus slot " + std::to_string(bit) +
                              " that the design lacks");
        }
        // computeRow reads the hold code for every row, so the new value acts from the next
        // sampled row on, even within a frame. A playing stimulus adds to it.
        holdCode[static_cast<std::size_t>(bit)] = static_cast<int>(wireLatched_[0x16] & 0xFFFF);
        return FPSIM_OK;
    case 0x5F:
        if (bit == 15)
            return FPSIM_OK;
        return unknown();
    default: return unknown();
    }
}

// Orvane register and I2C writes arrive on wire-ins 0x01-0x03 with trigger-in 0x41.
int Module::modelOneRegisterWrite(int space) {
    fpsim_command c{};
    c.kind = space == FPSIM_SPACE_REGISTER ? FPSIM_CMD_REGISTER : FPSIM_CMD_I2C;
    c.via_wires = 1;
    c.channel = static_cast<int>(wireLatched_[0x01] & 0xFFFF);
    c.address = static_cast<int>(wireLatched_[0x02] & 0xFFFF);
    c.value = static_cast<int>(wireLatched_[0x03] & 0xFFFF);
    c.all_channels = c.channel == 0x8000;
    const int n = version.fixedChannels;
    // 0x8000 addresses all channels; any other number from the channel count up is refused. The
    // check stands before addCommand, so a refused write appears neither in the command log nor in
    // the register file.
    if (!c.all_channels && c.channel >= n) {
        return refuse(FPSIM_E_MALFORMED, FPSIM_CALL_TRIGGER_IN, 0x41,
                      "register write to channel " + std::to_string(c.channel) +
                          " of an 8-channel device");
    }
    addCommand(c);
    // One command is logged, but the register is stored once per channel, since later lookups ask
    // for a single channel.
    if (c.all_channels) {
        for (int ch = 0; ch < n; ++ch)
            storeOnInput(space, -1, ch, c.address, c.value);
    } else {
        storeOnInput(space, -1, c.channel, c.address, c.value);
    }
    return FPSIM_OK;
}

// ---- Pipes -------------------------------------------------------------------------------------

int Module::writePipe(int ep, int blockSize, const uint8_t* data, int length, int callKind) {
    const int m = modelCode();
    if (m == 1) {
        if (ep != 0x80)
            return refuse(FPSIM_E_INVALID_ENDPOINT, callKind, ep,
                          "pipe-in not in the Orvane design");
        // Without an arm trigger the count is -1 and every length is refused. Three armed entries
        // need exactly 12 bytes.
        if (armedStaircaseEntries_ < 0 || length != 4 * armedStaircaseEntries_) {
            return refuse(FPSIM_E_MALFORMED, callKind, ep,
                          "staircase of " + std::to_string(length) + " bytes for " +
                              std::to_string(armedStaircaseEntries_) + " armed entries");
        }
        if (blockSize != length) {
            return refuse(FPSIM_E_INVALID_BLOCK_SIZE, callKind, ep,
                          "staircase not sent as one block");
        }
        StoredStimulus& s = stimuli[0];
        s.segments = decodeStaircase(data, static_cast<std::size_t>(length));
        s.deltaCount = 1;
        s.repeatCount = 1;
        s.loaded = true;
        // Each arm serves one staircase. The refusals above leave the count as it was, so the host
        // can send the data again without arming anew.
        armedStaircaseEntries_ = -1;
        return length;
    }
    if (ep == 0x90)
        return handlePackets(data, length);
    // Slot k takes its segment image on 0x80 + k and its extension image on 0x91 + k: slot 7 uses
    // 0x87 and 0x98. The order is header packet, segment image, extension image, and the stimulus
    // changes only when the third has passed its checks.
    const int slotSeg = ep - 0x80;
    const int slotExt = ep - 0x91;
    if (ep >= 0x80 && ep < 0x90 && validSlot(slotSeg)) {
        const std::string err = checkImage(data, static_cast<std::size_t>(length));
        if (!err.empty())
            return refuse(FPSIM_E_MALFORMED, callKind, ep, err);
        if (blockSize != length)
            return refuse(FPSIM_E_INVALID_BLOCK_SIZE, callKind, ep, "image not sent as one block");
        // Every load sends its own header first: an image never inherits the counts of an
        // earlier load.
        if (!headerFresh_[static_cast<std::size_t>(slotSeg)]) {
            return refuse(FPSIM_E_MALFORMED, callKind, ep,
                          "segment image without a stimulus header for its slot before it");
        }
        // Kept until the extension image arrives, because the two can only be decoded together.
        // Another segment image sent before that replaces this one.
        auto& img = segmentImage_[static_cast<std::size_t>(slotSeg)];
        img.assign(data, data + length);
        segmentImageSeen_[static_cast<std::size_t>(slotSeg)] = true;
        return length;
    }
    if (ep >= 0x91 && ep <= 0x9F && validSlot(slotExt)) {
        const auto k = static_cast<std::size_t>(slotExt);
        if (!segmentImageSeen_[k]) {
            return refuse(FPSIM_E_MALFORMED, callKind, ep,
                          "extension image without a segment image before it");
        }
        if (blockSize != length)
            return refuse(FPSIM_E_INVALID_BLOCK_SIZE, callKind, ep, "image not sent as one block");
        const DecodeResult r = decodeImages(segmentImage_[k].data(), segmentImage_[k].size(), data,
                                            static_cast<std::size_t>(length));
        if (!r.error.empty())
            return refuse(FPSIM_E_MALFORMED, callKind, ep, r.error);
        // The newest header of the slot counts, even if it came between the two images.
        const StimulusHeader& h = headers[k];
        const std::string unused = checkUnusedFields(segmentImage_[k].data(), data, h.segmentCount);
        if (!unused.empty())
            return refuse(FPSIM_E_MALFORMED, callKind, ep, unused);
        StoredStimulus& s = stimuli[k];
        // The images hold a fixed table; the header's count, which handlePacket limits to 1 up to
        // kTableEntries, cuts it to the segments in use.
        s.segments.assign(r.segments.begin(), r.segments.begin() + h.segmentCount);
        // Model 2 sends the counts themselves, the other models the count less one: a repeat field
        // of 0 there means one run.
        s.deltaCount = isModel(2) ? h.deltaField : h.deltaField + 1;
        s.repeatCount = isModel(2) ? h.repeatField : h.repeatField + 1;
        s.loaded = true;
        // Cleared only after success, so a refused extension image can be sent again alone,
        // without its header and segment image.
        segmentImageSeen_[k] = false;
        headerFresh_[k] = false;
        return length;
    }
    return refuse(FPSIM_E_INVALID_ENDPOINT, callKind, ep,
                  "pipe-in " + std::to_string(ep) + " is not in the design of this model");
}

int Module::handlePackets(const uint8_t* data, int length) {
    if (length % 4 != 0) {
        return refuse(FPSIM_E_MALFORMED, FPSIM_CALL_WRITE_BLOCK_PIPE, 0x90,
                      "command pipe transfer of " + std::to_string(length) +
                          " bytes, not whole packets");
    }
    // A refused packet does not stop the ones behind it; they are still carried out. The caller
    // gets the last error, or the full length when all packets were accepted.
    int result = length;
    for (int i = 0; i < length; i += 4) {
        const int r = handlePacket(data + i);
        if (r < 0)
            result = r;
    }
    return result;
}

int Module::handlePacket(const uint8_t* p) {
    const int m = modelCode();
    const bool familyB = model != nullptr && model->family == Family::B;
    // The last byte splits after five bits in family A and after three in family B: 0x21 is type 4
    // with field 1 in the first, type 1 with field 1 in the second. A new packet type must fit the
    // three bits of family B.
    const int type = familyB ? p[3] >> 5 : p[3] >> 3;
    const int field = familyB ? p[3] & 0x1F : p[3] & 0x07;
    fpsim_command c{};
    std::memcpy(c.raw, p, 4);
    c.kind = type;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X %02X %02X %02X", p[0], p[1], p[2], p[3]);
    // Every check stands before addCommand and before any state changes, so the command log holds
    // accepted packets and a refused one leaves the module as it was. Keep that order when adding
    // a case.
    const auto bad = [&](const std::string& why) {
        return refuse(FPSIM_E_MALFORMED, FPSIM_CALL_WRITE_BLOCK_PIPE, 0x90,
                      std::string("packet ") + hex + ": " + why);
    };
    const bool slotModel = model != nullptr && model->slotBased;

    switch (type) {
    case 1:   // register write
    case 3: { // I2C write
        const int space = type == 1 ? FPSIM_SPACE_REGISTER : FPSIM_SPACE_I2C;
        c.value = p[0];
        if (m == 9) {
            // Registers on this model have 5-bit addresses, I2C targets 6-bit ones, so this test
            // applies to type 1 and the one below to both.
            if (type == 1 && (p[2] & 0xE0) != 0)
                return bad("register address beyond 5 bits");
            if (type == 1 && field != 0)
                return bad("register write with low type bits set");
            if ((p[2] & 0xC0) != 0)
                return bad("address beyond 6 bits");
            c.channel = p[1];
            c.all_channels = p[1] == 128;
            c.address = p[2] & 0x3F;
            c.hw_mode = type == 3 ? field & 0x0F : 0;
            if (type == 3 && (field & 0x10) != 0)
                return bad("hw_mode beyond 4 bits");
            if (!c.all_channels && c.channel >= version.fixedChannels)
                return bad("channel beyond the device");
        } else {
            c.slot_mask = p[1];
            c.address = p[2] & 0x3F;
            // The channel is spread over two bytes, its low two bits above the address and the
            // rest in the type field: byte 0xC5 with field 2 is address 5, channel 3 + 8 = 11. The
            // code for all channels is 16 in family A (field 4) and 64 in family B (field 16).
            c.channel = (p[2] >> 6) | (field << 2);
            const int allCode = familyB ? 64 : 16;
            c.all_channels = c.channel == allCode;
            if (!slotModel) {
                if (c.slot_mask != 0)
                    return bad("slot mask on a model without slots");
                if (!c.all_channels && c.channel >= version.fixedChannels)
                    return bad("channel beyond the device");
            } else {
                // The channel counts within a board; the slot mask says which boards take the
                // write.
                const int perBoard = model->boardChannels;
                if (!c.all_channels && c.channel >= perBoard)
                    return bad("channel code beyond a channel board");
            }
        }
        addCommand(c);
        storeRegister(space, c.slot_mask, c.channel, c.all_channels != 0, c.address, c.value);
        return FPSIM_OK;
    }
    case 2:
        if (m == 9) {
            c.kind = FPSIM_CMD_I2C_IO;
            if (p[0] != 0)
                return bad("I/O-expander write with a data byte");
            if ((p[2] & 0xC0) != 0)
                return bad("address beyond 6 bits");
            if ((field & 0x10) != 0)
                return bad("I/O-expander value beyond 4 bits");
            c.channel = p[1];
            c.all_channels = p[1] == 128;
            c.address = p[2] & 0x3F;
            c.value = field & 0x0F;
            if (!c.all_channels && c.channel >= version.fixedChannels)
                return bad("channel beyond the device");
            addCommand(c);
            storeRegister(FPSIM_SPACE_I2C_IO, 0, c.channel, c.all_channels != 0, c.address,
                          c.value);
            return FPSIM_OK;
        }
        if (field != 0)
            return bad("DAC pair with low type bits set");
        if (p[2] > 3)
            return bad("DAC pair address beyond 3");
        // The pair is checked and recorded only; nothing else in the module depends on it.
        c.value = p[0];
        c.second = p[1];
        c.sub = p[2];
        addCommand(c);
        return FPSIM_OK;
    case 4: {
        if (m == 9)
            return bad("utility DAC packet on a model that takes utility DACs as registers");
        if (field != 0 || p[1] != 0 || (p[2] & 0xC0) != 0)
            return bad("utility DAC packet with stray bits");
        // The utility DACs sit at addresses 8-15, so address 10 is DAC 2 and an address below 8
        // gives a negative index, which is refused.
        const int index = (p[2] & 0x3F) - 8;
        if (index < 0 || index >= 8)
            return bad("utility DAC " + std::to_string(index) + " does not exist");
        c.value = p[0];
        c.index = index;
        addCommand(c);
        utilityDac[static_cast<std::size_t>(index)] = p[0];
        return FPSIM_OK;
    }
    case 5: {
        if (model == nullptr || !model->stimuliByPacket)
            return bad("control packet on a model controlled by triggers");
        if (field != 0)
            return bad("control packet with low type bits set");
        c.sub = p[2];
        if (c.sub == 0 || c.sub == 1) {
            c.mask = p[0] | (p[1] << 8);
            // Byte 0 holds slots 0-7 and byte 1 slots 8-15, so slot 7 alone is 80 00. All bits are
            // checked before anything starts: one bit without a slot refuses the whole packet.
            for (int k = 0; k < 16; ++k) {
                if ((c.mask & (1 << k)) != 0 && !validSlot(k)) {
                    return bad("stimulus mask bit " + std::to_string(k) +
                               " names no stimulus slot");
                }
            }
            addCommand(c);
            if (c.sub == 0) {
                startStimuli(c.mask);
            } else {
                stopStimuli(c.mask);
            }
            return FPSIM_OK;
        }
        if (c.sub == 2 || c.sub == 3) {
            if (model->acquisitionByTrigger)
                return bad("acquisition packet on a model started by trigger");
            if (p[0] != 0 || p[1] != 0)
                return bad("acquisition packet with data bytes");
            // A Kelvo board has 32 channels: without the 32-channel slot mode the design would
            // stream 48 positions per slot, 16 of them empty, and a host that forgot the mode
            // would not notice.
            if (c.sub == 2 && m == 8 && (wireLatched_[0x05] & 0x0800) == 0) {
                return refuse(FPSIM_E_INVALID_ARGUMENT, FPSIM_CALL_WRITE_BLOCK_PIPE, 0x90,
                              "acquisition start on a Kelvo without the 32-channel slot mode "
                              "(wire-in 0x05 bit 11)");
            }
            addCommand(c);
            if (c.sub == 2) {
                startAcquisition();
            } else {
                stopAcquisition();
            }
            return FPSIM_OK;
        }
        return bad("control sub-command " + std::to_string(c.sub));
    }
    case 6: {
        const StimulusHeader h = decodeHeader(p);
        // Has to come first, since the slot is an index into headers further down.
        if (!validSlot(h.slot))
            return bad("stimulus header for slot " + std::to_string(h.slot));
        c.index = h.slot;
        c.delta_field = h.deltaField;
        c.segment_count = h.segmentCount;
        c.repeat_field = h.repeatField;
        if ((field & ~0x07) != 0)
            return bad("stimulus header with stray type bits");
        // The count travels as its low 8 bits, so 0 stands for 256. The images carry 64 entries:
        // a longer stimulus would lose its tail, and a header announcing one is refused rather
        // than played cut short.
        if (h.segmentCount == 0 || h.segmentCount > kTableEntries) {
            return bad("stimulus header for " +
                       std::to_string(h.segmentCount == 0 ? 256 : h.segmentCount) +
                       " segments; an image carries " + std::to_string(kTableEntries));
        }
        addCommand(c);
        headers[static_cast<std::size_t>(h.slot)] = h;
        // Opens the slot for one load; writePipe closes it again once the extension image is
        // accepted.
        headerFresh_[static_cast<std::size_t>(h.slot)] = true;
        return FPSIM_OK;
    }
    case 7:
        if (!slotModel)
            return bad("monitor select on a model without the slot monitor");
        if (field != 0 || p[1] != 0 || p[2] != 0)
            return bad("monitor select with stray bits");
        c.value = p[0];
        addCommand(c);
        monitorSelector_ = p[0];
        return FPSIM_OK;
    default: return bad("command type " + std::to_string(type));
    }
}

void Module::storeOnInput(int space, int slot, int channel, int address, int value) {
    // Every stored register passes here, because three things must happen together: the value is
    // kept, the generation moves so that lanes are rebuilt, and the cached front end of this input
    // is dropped. Writing to registerFile directly would leave the stream on old settings.
    registerFile[{space, slot, channel, address}] = value;
    ++registerGeneration;
    // frontEndFor looks only at registers stored under the same slot and channel, so no other
    // cached front end can be stale.
    frontEnds_.erase({slot, channel});
    if (space == FPSIM_SPACE_REGISTER)
        onRegisterWrite(slot, channel, address, value);
}

void Module::storeRegister(int space, int slotMask, int channel, bool all, int address, int value) {
    if (model == nullptr)
        return;
    if (model->slotBased) {
        // A write to all channels is stored as one entry per channel, so lookups need no special
        // case for it. It reaches the boards installed in the masked slots, while a write to a
        // single channel is stored for each masked slot.
        for (int s = 0; s < 8; ++s) {
            if ((slotMask & (1 << s)) == 0)
                continue;
            if (!all) {
                storeOnInput(space, s, channel, address, value);
            } else if (std::find(boards.begin(), boards.end(), s) != boards.end()) {
                for (int ch = 0; ch < model->boardChannels; ++ch)
                    storeOnInput(space, s, ch, address, value);
            }
        }
        return;
    }
    if (all) {
        for (int ch = 0; ch < version.fixedChannels; ++ch)
            storeOnInput(space, -1, ch, address, value);
    } else {
        storeOnInput(space, -1, channel, address, value);
    }
}

// Device-level registers of the Lorimel: the monitor multiplexer and the utility DACs.
void Module::onRegisterWrite(int slot, int channel, int address, int value) {
    // A write to all channels arrives here channel by channel, so testing for channel 0 lets it
    // act exactly once.
    if (!isModel(9) || slot != -1 || channel != 0)
        return;
    if (address == 1) {
        // Bit 7 selects an input by the low four bits: 0x85 selects input 5. The value 0x02 clears
        // the selection, and other values leave it as it is.
        if ((value & 0x80) != 0) {
            lorimelMonitorInput_ = value & 0x0F;
        } else if (value == 0x02) {
            lorimelMonitorInput_ = -1;
        }
    } else if (address >= 8 && address < 16) {
        // The same array that packet type 4 fills on the other models.
        utilityDac[static_cast<std::size_t>(address - 8)] = value;
    }
}

// ---- Stimuli -----------------------------------------------------------------------------------

void Module::startStimuli(int mask) {
    // Without an acquisition there is no frame to start on, so the slots are collected in a mask.
    // Several calls add up, stopStimuli takes slots out again, and startAcquisition uses the mask
    // once.
    if (!acq_.running) {
        armedStartMask_ |= mask;
        return;
    }
    // A start during an acquisition takes effect at the next frame boundary not yet sent.
    const int64_t next = acq_.offset == 0 ? acq_.frame : acq_.frame + 1;
    for (int k = 0; k < 16; ++k) {
        if ((mask & (1 << k)) != 0)
            playing_[static_cast<std::size_t>(k)].startFrame = next;
    }
}

void Module::stopStimuli(int mask) {
    // Acts from the next sampled row, without waiting for a frame boundary; the slot's output
    // falls back to its hold code. Starts that are pending or armed are withdrawn as well, else
    // the stimulus would begin after its stop.
    for (int k = 0; k < 16; ++k) {
        if ((mask & (1 << k)) == 0)
            continue;
        auto& p = playing_[static_cast<std::size_t>(k)];
        p.active = false;
        p.startFrame = -1;
    }
    armedStartMask_ &= ~mask;
}

void Module::activatePending(int64_t frame) {
    const bool raise = model == nullptr || !model->dacInverted;
    acq_.status = 0;
    for (int k = 0; k < 16; ++k) {
        auto& p = playing_[static_cast<std::size_t>(k)];
        if (p.startFrame != frame)
            continue;
        p.startFrame = -1;
        // Plays a copy, so the host can load the slot anew while this one runs. The copy has to be
        // filled before the player is built on its address.
        p.copy = stimuli[static_cast<std::size_t>(k)];
        p.player = StimulusPlayer(&p.copy, raise);
        p.active = true;
        // Counted in samples from the start of the acquisition: with 128 samples per frame, frame
        // 3 begins at sample 384.
        p.startSample = frame * acq_.samplesPerFrame;
        // One bit per slot that starts in this frame. On models with a header, produce sends it as
        // the first header word, which is how the host finds the start.
        acq_.status = static_cast<uint16_t>(acq_.status | (1u << k));
    }
    // The injected fault hides the start from the header while the stimulus plays on. Each fault
    // is spent on one frame that has a start.
    if (acq_.status != 0 && lostStartFaults > 0) {
        --lostStartFaults;
        acq_.status = 0;
    }
}

int Module::slotOfInput(const InputKey& key) const {
    // A channel follows the stimulus slot its stimulus-select register names; without one, or
    // with a value naming no slot, the first slot of the model.
    if (model == nullptr)
        return 0;
    const int address = stimulusSelectAddress(model->model);
    if (address >= 0) {
        const auto it = registerFile.find({FPSIM_SPACE_REGISTER, key.slot, key.channel, address});
        if (it != registerFile.end() && validSlot(it->second))
            return it->second;
    }
    return model->slotOffset;
}

// Derives the front end from the registers once and keeps it. The returned reference holds until
// the next register write to this input, a reset or setSlowTracksCell, so callers that need it
// longer take a copy.
const velmora_sim::FrontEnd& Module::frontEndFor(const InputKey& key) {
    auto it = frontEnds_.find(key);
    if (it != frontEnds_.end())
        return it->second;
    const auto lookup = [&](int space, int address) -> std::optional<int> {
        const auto r = registerFile.find({space, key.slot, key.channel, address});
        if (r == registerFile.end())
            return std::nullopt;
        return r->second;
    };
    auto fe =
        frontEndFromRegisters(model != nullptr ? model->model : 0, hwVersion, key.channel, lookup);
    // The registers do not decide these two values, so they are filled in before the front end
    // goes into the cache.
    fe.converterFullScale = converterFullScale(version.sampleBits);
    fe.slowTracksCell = slowTracksCell;
    return frontEnds_.emplace(key, fe).first->second;
}

// ---- Acquisition -------------------------------------------------------------------------------

void Module::startAcquisition() {
    const int m = modelCode();
    Acquisition& a = acq_;
    // A start during a run replaces it completely: counts, position in the frame, overflow mark
    // and lanes begin anew. The layout is taken from the latched wires here and not read again, so
    // wire changes wait for the next start.
    a = Acquisition{};
    ++acquisitionStarts_;
    a.samplesPerFrame = 128;
    a.headerBytes = model != nullptr && model->header ? 6 : 0;
    // 20 kHz, for models whose period is not set by wires and for a period wire of 0, which is
    // recorded as a violation but does not prevent the start.
    a.period = 5e-5;
    if (m == 1 || m == 2) {
        const uint32_t w = wireLatched_[0x07] & 0x7FFF;
        if (w == 0) {
            refuse(FPSIM_E_INVALID_ARGUMENT, 0, 0x07, "acquisition started with no sample period");
        } else {
            a.period = static_cast<double>(w) * 1e-6;
        }
    } else if (m == 6 || m == 8) {
        // The wire holds clock ticks beyond 2400 at 48 MHz: 0 gives 50 us, 2400 gives 100 us.
        a.period = (static_cast<double>(wireLatched_[0x12] & 0xFFFF) + 2400.0) / 48e6;
    }
    // Turbo frames hold 3072 samples at 480 kHz, which last 6.4 ms, just as long as 128 samples at
    // 50 us.
    const bool turbo = m == 3 && (wireLatched_[0x05] & 0x0400) != 0;
    if (turbo) {
        a.period = 1.0 / 480000.0;
        a.samplesPerFrame = 3072;
    }

    if (model != nullptr && model->slotBased) {
        const uint32_t wa = wireLatched_[0x1B];
        const uint32_t wb = wireLatched_[0x1C];
        // The slot list has up to eight 3-bit ids, five in wire 0x1B and three in 0x1C, whose bits
        // 13-15 hold the count less one. With 0x1C = 0x2000 and 0x1B = 0x0008 there are two
        // entries, slots 0 and 1.
        const int n = static_cast<int>((wb >> 13) & 7) + 1;
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) {
            const uint32_t word = i < 5 ? wa : wb;
            const int shift = 3 * (i < 5 ? i : i - 5);
            ids.push_back(static_cast<int>((word >> shift) & 7));
        }
        // Positions per slot in the stream, which can be more than the channels of a board; the
        // surplus is marked as not present below.
        int cps = model->boardChannels;
        if (m == 6 || m == 8)
            cps = (wireLatched_[0x05] & 0x0800) != 0 ? 32 : 48;
        if (turbo)
            cps = 2;
        a.channels = n * cps;
        for (int p = 0; p < a.channels; ++p) {
            // The stream runs through the slots first and then through the channels: with two
            // slots of 16 channels, position 5 is the second slot, channel 2, logical channel 16 +
            // 2 = 18. The logical number follows the order in the slot list, the input names the
            // real slot.
            const int slotIndex = p % n;
            const int inSlot = p / n;
            Position pos;
            pos.logical = slotIndex * cps + inSlot;
            pos.input = {ids[static_cast<std::size_t>(slotIndex)], inSlot};
            // A position without a board or channel behind it stays in the layout and carries the
            // word 0, so the frame size does not depend on what is installed.
            pos.present = std::find(boards.begin(), boards.end(), pos.input.slot) != boards.end() &&
                          inSlot < model->boardChannels;
            a.positions.push_back(pos);
        }
        for (int id : ids) {
            if (std::find(boards.begin(), boards.end(), id) == boards.end()) {
                // Recorded once per list entry; the acquisition runs all the same, with zeros for
                // that slot.
                refuse(FPSIM_E_INVALID_ARGUMENT, 0, 0x1B,
                       "acquisition over slot " + std::to_string(id) +
                           " where no channel board is installed");
            }
        }
    } else {
        int c = version.fixedChannels;
        // These two models take their channel count from wire 0x0E; the others without slots
        // stream every channel of the device.
        if (m == 1 || m == 2)
            c = static_cast<int>(wireLatched_[0x0E] & 0xFFFF);
        if (c <= 0 || c > version.fixedChannels) {
            refuse(FPSIM_E_INVALID_ARGUMENT, 0, 0x0E,
                   "acquisition of " + std::to_string(c) + " channels on a device with " +
                       std::to_string(version.fixedChannels));
            c = std::clamp(c, 1, version.fixedChannels);
        }
        a.channels = c;
        for (int p = 0; p < c; ++p) {
            Position pos;
            pos.input = {-1, p};
            if (m == 1) {
                pos.logical = c - 1 - p;
            } else if (m == 9 && p < 64) {
                // The first 64 positions alternate between two halves of 32: positions 0, 1, 2, 3
                // carry channels 0, 32, 1, 33. The input follows the logical number, so that
                // registers written for a channel act on that channel's samples. Later positions
                // are in order.
                pos.logical = (p % 2) * 32 + p / 2;
                pos.input.channel = pos.logical;
            } else {
                pos.logical = p;
            }
            a.positions.push_back(pos);
        }
    }
    a.row.assign(static_cast<std::size_t>(a.channels), 0);

    if ((m == 1 || m == 2) && (wireLatched_[0x05] & 0x4000) != 0) {
        // A 31-bit count of words, its upper 15 bits in wire 0x09: 1 there and 0 in 0x08 is 65536
        // words or 131072 bytes. tryRead gives nothing beyond it.
        const int64_t words = static_cast<int64_t>(wireLatched_[0x08] & 0xFFFF) |
                              (static_cast<int64_t>(wireLatched_[0x09] & 0x7FFF) << 16);
        a.byteLimit = 2 * words;
    }
    // Stimuli armed before the start, and on the Orvane models every loaded stimulus unless the
    // mode word says otherwise, begin with the first sample.
    int startMask = armedStartMask_;
    // Used up here, so the next acquisition does not start the same stimuli again.
    armedStartMask_ = 0;
    if ((m == 1 || m == 2) && (wireLatched_[0x05] & 0x2000) == 0) {
        for (int k = 0; k < model->stimulusSlots; ++k)
            startMask |= 1 << (k + model->slotOffset);
    }
    for (int k = 0; k < 16; ++k) {
        auto& p = playing_[static_cast<std::size_t>(k)];
        if ((startMask & (1 << k)) != 0) {
            p.startFrame = 0;
        }
    }
    a.running = true;
    // While this is set tryRead returns nothing, and fireTrigger sets the start time anew.
    a.waitingTrigger = (wireLatched_[0x01] & 0x0002) != 0;
    a.startNs = simNowNs();
    // Needs the finished position list, so it comes after the layout.
    placeCells();
}

// The channel's own setting comes first, then the one for all channels, then the defaults.
velmora_sim::CellParams Module::cellParamsFor(int logicalChannel) const {
    const auto it = cellParams_.find(logicalChannel);
    if (it != cellParams_.end())
        return it->second;
    return allCellParams_.value_or(velmora_sim::CellParams{});
}

// Every present input of the stream gets a fresh cell (its noise restarts from its seed) and a
// fresh model cell.
void Module::placeCells() {
    cells_.clear();
    modelCells_.clear();
    // Without this the first samples would be smoothed from the level at which the last run ended.
    headBandwidth.restart();
    // Lanes hold pointers to the cells just cleared; moving the generation makes computeRow
    // rebuild them before it uses one.
    ++cellsGeneration_;
    for (const Position& pos : acq_.positions) {
        if (!pos.present)
            continue;
        // Parameters are set by logical channel, but the cell is kept by slot and channel, so the
        // same input finds it wherever it sits in the stream.
        cells_.insert_or_assign(pos.input, velmora_sim::CellChannel(cellParamsFor(pos.logical)));
        modelCells_.insert_or_assign(pos.input, velmora_sim::CellChannel(velmora_sim::modelCell()));
    }
}

void Module::stopAcquisition() {
    // Data not yet read is given up, since tryRead refuses from now on. The counts remain for
    // acquisitionInfo.
    acq_.running = false;
    acq_.waitingTrigger = false;
}

void Module::fireTrigger(int64_t nowNs) {
    // The sample clock starts at the trigger, so the waiting time produces no rows and cannot
    // overflow the FIFO. Further triggers during the run have no effect.
    if (acq_.running && acq_.waitingTrigger) {
        acq_.waitingTrigger = false;
        acq_.startNs = nowNs;
    }
}

int64_t Module::frameBytes() const {
    // With a header and 32 channels a frame of 128 samples has 6 + 128 x 32 x 2 = 8198 bytes.
    return acq_.headerBytes + static_cast<int64_t>(acq_.samplesPerFrame) * acq_.channels * 2;
}

int64_t Module::bytesForRows(int64_t rows) const {
    // The header of a frame becomes available with the frame's first row, so 0 rows give 0 bytes.
    // With frames of 8198 bytes and 32 channels, 130 rows give 8198 + 6 + 2 x 64 = 8332.
    const int64_t q = rows / acq_.samplesPerFrame;
    const int64_t r = rows % acq_.samplesPerFrame;
    return q * frameBytes() + (r > 0 ? acq_.headerBytes + r * acq_.channels * 2 : 0);
}

void Module::checkOverflow(int64_t availableBytes) {
    // What has been sampled but neither sent nor dropped. A backlog of exactly the capacity still
    // fits.
    const int64_t backlog = availableBytes - acq_.droppedBytes - acq_.bytesSent;
    if (backlog <= fifoCapacity)
        return;
    overflowNow();
    // The FIFO keeps what fits; the frames beyond are lost from the next frame boundary on.
    const int64_t excess = backlog - fifoCapacity;
    // Rounded up to whole frames, since the host relies on the frame layout: a capacity of 1000,
    // frames of 400 bytes and a backlog of 1100 lose one frame and leave 700.
    const int64_t frames = (excess + frameBytes() - 1) / frameBytes();
    acq_.skipFrames += frames;
    // Booked at once, although produce skips the frames later. Otherwise the next read would see
    // the same backlog and count a second overflow.
    acq_.droppedBytes += frames * frameBytes();
}

void Module::overflowNow() {
    for (auto& c : overflowCounters_)
        ++c;
    acq_.overflowed = true;
}

std::optional<int> Module::tryRead(int ep, uint8_t* data, int length, int64_t nowNs, bool unpaced,
                                   int64_t& needSimNs) {
    // Stays 0 when simulated time alone will not help: no capture, no running acquisition, no
    // trigger yet, or a read past the word limit. A nonzero value is the time at which the same
    // read can succeed.
    needSimNs = 0;
    if (ep == 0xA1) {
        if (!captureReady_ || length != 32)
            return std::nullopt;
        std::memcpy(data, capture_.data(), 32);
        captureReady_ = false;
        return 32;
    }
    if (!acq_.running || acq_.waitingTrigger)
        return std::nullopt;
    int64_t want = acq_.bytesSent + length;
    // A read that crosses the limit is refused whole, not shortened.
    if (acq_.byteLimit >= 0 && want > acq_.byteLimit)
        return std::nullopt;
    // An unpaced read skips the clock, so it neither waits nor overflows.
    if (!unpaced) {
        const double elapsed = static_cast<double>(nowNs - acq_.startNs) * 1e-9;
        // The small addend counts a row whose time is reached but whose quotient came out just
        // below the whole number by rounding.
        const auto rows = static_cast<int64_t>(std::floor(elapsed / acq_.period + 1e-9));
        const int64_t available = bytesForRows(rows);
        checkOverflow(available);
        // Dropped bytes are part of what was sampled, so they are added to compare with the
        // available count on the same scale.
        want = acq_.bytesSent + acq_.droppedBytes + length;
        if (available < want) {
            // Rows needed for the wanted bytes: find them from the frame layout.
            int64_t lo = rows;
            int64_t hi = rows + 1;
            // Doubles until hi is enough, then halves the gap. Throughout, lo rows are too few and
            // hi rows suffice, so the loop ends with hi as the smallest sufficient count.
            while (bytesForRows(hi) < want)
                hi *= 2;
            while (lo + 1 < hi) {
                const int64_t mid = lo + (hi - lo) / 2;
                if (bytesForRows(mid) >= want) {
                    hi = mid;
                } else {
                    lo = mid;
                }
            }
            // Rounded up, so that the wait does not end before the row is sampled.
            needSimNs = acq_.startNs + static_cast<int64_t>(
                                           std::ceil(static_cast<double>(hi) * acq_.period * 1e9));
            return std::nullopt;
        }
    }
    produce(data, length);
    return length;
}

// Lanes are stale as soon as one of these four numbers moves. Anything new that buildLanes reads
// has to move one of them when it changes, or the stream keeps the old value.
Module::Stamp Module::stamp() const {
    return {registerGeneration, cellsGeneration_, calibrationFaults.generation(),
            headBandwidth.generation()};
}

void Module::buildLanes(bool cellMode) {
    Acquisition& a = acq_;
    a.lanes.assign(a.positions.size(), Lane{});
    const std::optional<TrimRegister> trimRegister = icmdTrimRegister(modelCode());
    for (std::size_t i = 0; i < a.positions.size(); ++i) {
        const Position& pos = a.positions[i];
        Lane& lane = a.lanes[i];
        // Needed outside cell mode as well, because computeRow works out the command of every
        // present position.
        lane.slot = slotOfInput(pos.input);
        if (!cellMode || !pos.present)
            continue;
        const velmora_sim::FrontEnd& fe = frontEndFor(pos.input);
        // The front end can be switched from the head input to the built-in model cell; each has
        // its own map, so switching back finds the head's cell as it was left.
        const bool modelInput = fe.source == velmora_sim::FrontEnd::Source::Model;
        auto& cells = modelInput ? modelCells_ : cells_;
        auto it = cells.find(pos.input);
        if (it == cells.end()) {
            const auto params = modelInput ? velmora_sim::modelCell() : cellParamsFor(pos.logical);
            it = cells.emplace(pos.input, velmora_sim::CellChannel(params)).first;
        }
        lane.cell = &it->second;
        // The injected calibration faults (none unless a test set them): the gain error scales
        // the signal, the ADC offset of the nominal gain and the command-current offset add
        // counts.
        lane.frontEnd = fe;
        // Changes the lane's copy only. The cached front end keeps the nominal gain, by which the
        // corner and the ADC offset below are looked up.
        lane.frontEnd.gain *= calibrationFaults.gainFactor(pos.logical);
        lane.feedbackOhms = fe.gain;
        // Without any corner no pole is kept: the streams of modules that never set one cost no
        // more than before.
        if (headBandwidth.any()) {
            // This pointer lasts until the poles are restarted, which moves the generation and so
            // brings the lanes back here.
            lane.pole = &headBandwidth.pole(pos.logical);
            lane.cornerHz = headBandwidth.cornerOf(pos.logical, fe.gain);
            lane.poleCoefficient = HeadBandwidth::coefficient(lane.cornerHz, a.period);
        }
        std::optional<double> trim;
        if (trimRegister) {
            const auto r = registerFile.find(
                {trimRegister->space, pos.input.slot, pos.input.channel, trimRegister->address});
            if (r != registerFile.end()) {
                // The 8-bit code spans the trim range evenly: 0 is min, 255 is max and 51 lies a
                // fifth of the way up. A register not written leaves the trim empty rather than at
                // min.
                trim =
                    trimRegister->min + r->second * (trimRegister->max - trimRegister->min) / 255.0;
            }
        }
        lane.counts = calibrationFaults.adcCounts(pos.logical, fe.gain) +
                      calibrationFaults.icmdCounts(pos.logical, trim);
    }
    a.lanesOf = stamp();
    // Lanes built outside cell mode have no cell, so the mode is noted and computeRow builds them
    // again when cells are wanted.
    a.lanesCell = cellMode;
}

void Module::computeRow(int64_t sample) {
    // Taken from the sample number instead of a running sum, so rounding errors do not pile up
    // over a long run.
    const double t = static_cast<double>(sample) * acq_.period;
    // Advance every playing stimulus to this sample.
    std::array<int, 16> played{};
    // All slots advance before any position is worked out, so channels that share a slot see the
    // same command in a row.
    for (int k = 0; k < 16; ++k) {
        auto& p = playing_[static_cast<std::size_t>(k)];
        if (!p.active)
            continue;
        // Three samples of 50 us after the start are 1.5 ticks of 1e-4 s; the player takes
        // fractions of a tick.
        const double ticks =
            (t - static_cast<double>(p.startSample) * acq_.period) / version.durationLsb;
        const auto code = p.player.codeAt(ticks);
        if (code) {
            // Kept as the distance from the 0 V code, because it is added to the hold code. A
            // stimulus that has ended leaves 0 and the command returns to the hold value.
            played[static_cast<std::size_t>(k)] = *code - zeroCode();
        } else {
            p.active = false;
        }
    }
    // What the positions are made of changes only with the registers, cells and faults: derived
    // again after a change, not per row.
    const bool cellMode = dataMode == FPSIM_DATA_CELL;
    // The size differs after every start, since a fresh acquisition has no lanes; the stamp and
    // the mode catch changes during a run.
    if (acq_.lanes.size() != acq_.positions.size() || !(acq_.lanesOf == stamp()) ||
        (cellMode && !acq_.lanesCell)) {
        buildLanes(cellMode);
    }
    const Position* positions = acq_.positions.data();
    Lane* lanes = acq_.lanes.data();
    uint16_t* row = acq_.row.data();
    const std::size_t n = acq_.positions.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Position& pos = positions[i];
        uint16_t word = 0;
        if (pos.present) {
            Lane& lane = lanes[i];
            const int slot = lane.slot;
            const int command =
                holdCode[static_cast<std::size_t>(slot)] + played[static_cast<std::size_t>(slot)];
            switch (dataMode) {
            case FPSIM_DATA_PATTERN:
                // Sample 5 of logical channel 2 is 2005. The word wraps at 65536, and a jump
                // within a channel shows dropped frames.
                word = static_cast<uint16_t>((static_cast<int64_t>(pos.logical) * 1000 + sample) &
                                             0xFFFF);
                break;
            case FPSIM_DATA_COMMAND: word = static_cast<uint16_t>(command & 0xFFFF); break;
            case FPSIM_DATA_CELL: {
                // The model resistor replaces the model cell.
                const double volts = codeToVolts(command);
                // The cell steps even when the resistor then replaces its code, so its state keeps
                // pace with the stream.
                int code = lane.cell->step(volts, acq_.period, lane.frontEnd);
                if (const auto resistor = calibrationFaults.modelResistorCode(lane.frontEnd, volts))
                    code = *resistor;
                if (lane.pole != nullptr)
                    code = HeadBandwidth::filter(*lane.pole, lane.cornerHz, lane.poleCoefficient,
                                                 code);
                // Added after the pole, since counts that went through it would become part of its
                // level, and before the clamp, so that an offset can drive the word to the end of
                // its range.
                code += lane.counts;
                word = converterWord(code, version.sampleBits);
                break;
            }
            default: break;
            }
        }
        // Inputs that are not present, and an unknown data mode, send 0.
        row[i] = word;
    }
}

void Module::produce(uint8_t* out, int length) {
    Acquisition& a = acq_;
    const int64_t payloadBytes = static_cast<int64_t>(a.samplesPerFrame) * a.channels * 2;
    // A frame is the header followed by its rows, and a.offset is the position within it. It
    // survives between calls, so one read may end and the next begin anywhere in a frame, down to
    // the middle of a row.
    const int64_t frameEnd = a.headerBytes + payloadBytes;
    // Words go out little-endian; a read of an odd length ends with the low byte of its last word.
    const auto put = [&](int& i, uint16_t word) {
        out[i] = static_cast<uint8_t>(word & 0xFF);
        if (i + 1 < length)
            out[i + 1] = static_cast<uint8_t>(word >> 8);
        i += 2;
    };
    int i = 0;
    while (i < length) {
        // Skipped frames are jumped before anything of the new frame is made, so that stimulus
        // starts, status word and sample numbers all belong to the frame really sent.
        if (a.offset == 0) {
            if (a.skipFrames > 0) {
                a.frame += a.skipFrames;
                a.skipFrames = 0;
            }
            activatePending(a.frame);
            // Marks one frame and is then spent; on other models the request stays pending.
            a.endMark = endMarkPending && (isModel(3) || isModel(4));
            if (a.endMark)
                endMarkPending = false;
        }
        int64_t words = 1;
        if (a.offset < a.headerBytes) {
            // Word 0 is the status with the stimulus starts, word 1 the end mark, and word 2 stays
            // 0.
            const int64_t w = a.offset / 2;
            uint16_t word = 0;
            if (w == 0)
                word = a.status;
            if (w == 1)
                word = a.endMark ? 1 : 0;
            put(i, word);
        } else {
            // A row is sampled when its first word goes out; the rest of it, as far as the read
            // goes, follows from the row as sampled.
            const int64_t wi = (a.offset - a.headerBytes) / 2;
            const int64_t pos = wi % a.channels;
            if (pos == 0) {
                // The sample number comes from the frame number, so after dropped frames the time
                // of the rows jumps ahead as well.
                computeRow(a.frame * a.samplesPerFrame + wi / a.channels);
                ++a.rowsSent;
            }
            // The rest of the row or the room left in the read, whichever is smaller. An odd byte
            // counts as a word: 5 bytes left make 3 words.
            words = std::min<int64_t>(a.channels - pos, (length - i + 1) / 2);
            const uint16_t* row = a.row.data() + pos;
            int64_t k = 0;
            if constexpr (std::endian::native == std::endian::little) {
                // Whole words as they lie in memory.
                k = std::min<int64_t>(words, (length - i) / 2);
                std::memcpy(out + i, row, static_cast<std::size_t>(2 * k));
                i += static_cast<int>(2 * k);
            }
            for (; k < words; ++k)
                put(i, row[k]);
        }
        a.offset += 2 * words;
        if (a.offset >= frameEnd) {
            a.offset = 0;
            ++a.frame;
        }
    }
    a.bytesSent += length;
}

void Module::acquisitionInfo(fpsim_acquisition_info& info) const {
    info.running = acq_.running ? 1 : 0;
    info.waiting_for_trigger = acq_.waitingTrigger ? 1 : 0;
    info.channels = acq_.channels;
    info.samples_per_frame = acq_.samplesPerFrame;
    info.header_bytes = acq_.headerBytes;
    info.sample_period = acq_.period;
    info.bytes_sent = acq_.bytesSent;
    info.samples_sent = acq_.rowsSent;
    info.overflowed = acq_.overflowed ? 1 : 0;
    info.starts = acquisitionStarts_;
}

void Module::setSlowTracksCell(bool on) {
    // The flag is part of each cached front end and of the copies in the lanes: clearing the cache
    // renews the first, moving the generation the second.
    slowTracksCell = on;
    frontEnds_.clear();
    ++cellsGeneration_;
}

void Module::setCell(int logicalChannel, const velmora_sim::CellParams& params) {
    // Setting all channels drops the settings made for single channels before; one made afterwards
    // takes precedence again.
    if (logicalChannel == 0x8000) {
        allCellParams_ = params;
        cellParams_.clear();
    } else {
        cellParams_[logicalChannel] = params;
    }
    ++cellsGeneration_;
    // With no acquisition running the parameters wait for placeCells at the next start.
    if (!acq_.running)
        return;
    for (const Position& pos : acq_.positions) {
        if (pos.present && (logicalChannel == 0x8000 || pos.logical == logicalChannel)) {
            // A fresh cell takes the old one's place in mid-stream, so its state begins anew. The
            // model cells are left alone.
            cells_.insert_or_assign(pos.input, velmora_sim::CellChannel(params));
        }
    }
}

// ---- Monitor -----------------------------------------------------------------------------------

uint16_t Module::railWord(int board, int input) const {
    // An input or board that does not exist reads 0x8000, the word for 0 V, and is not a
    // violation.
    const int m = modelCode();
    double volts = 0.0;
    double range = 5.0;
    double scale = 1.0;
    if (m == 9) {
        if (input < 0 || input >= 16)
            return 0x8000;
        volts = kLorimelRails[static_cast<std::size_t>(input)];
        range = (input == 3 || input == 4) ? 15.0 : 5.0;
        scale = 3.0;
    } else if (m == 2) {
        if (input < 0 || input >= 16)
            return 0x8000;
        volts = kOrvanePlusRails[static_cast<std::size_t>(input)];
        range = (input == 4 || input == 5) ? 15.0 : 5.0;
        if (input == 0)
            scale = -20.0 / 392.0;
        if (input == 1)
            scale = -1.0 / 5.0;
    } else if (board == 0) {
        if (input < 5 || input > 15)
            return 0x8000;
        volts = kMainRails[static_cast<std::size_t>(input - 5)];
        range = (input == 5 || input == 6) ? 15.0 : 5.0;
    } else {
        if (input < 0 || input > 4)
            return 0x8000;
        // Board s + 1 stands for slot s, so an empty slot reads as 0 V.
        if (std::find(boards.begin(), boards.end(), board - 1) == boards.end())
            return 0x8000;
        volts = kBoardRails[static_cast<std::size_t>(input)];
    }
    // An override replaces the nominal rail before the scaling, so tests give the voltage the host
    // should report, not the one at the converter.
    const auto it = railOverrides.find({board, input});
    if (it != railOverrides.end())
        volts = it->second;
    // The scale is reported volts per volt at the converter: 1 V on input 1 of model 2, scale
    // -1/5, is converted as -5 V. A 12 V main rail with scale 1 and range 15 V gives the word
    // 58982.
    return voltsToWord(volts / scale, range);
}

uint16_t Module::monitorWord(int selector) const {
    if (isModel(9))
        return selector < 0 ? 0x8000 : railWord(0, selector);
    if (model == nullptr || !model->slotBased)
        return 0x8000;
    // The high nibble names the slot, the low one the input. 0x23 is input 3 of slot 2, read as
    // board 3 with a nominal 3.3 V. Inputs from 5 up belong to the main board and are reached
    // through slot 0.
    const int slot = (selector >> 4) & 0x0F;
    const int k = selector & 0x0F;
    if (slot == 0 && k >= 5)
        return railWord(0, k);
    if (slot < 8 && k <= 4)
        return railWord(slot + 1, k);
    return 0x8000;
}

void Module::unplug() {
    // Registers and stimuli are left in place here; replug clears them. Closing the acquisition
    // keeps a later read from getting data out of a missing device.
    plugged = false;
    configured = false;
    openedBy = nullptr;
    stopAcquisition();
}

void Module::replug() {
    plugged = true;
    // A device that returns has lost its configuration and its owner, so the host must open and
    // configure it again before use.
    configured = false;
    openedBy = nullptr;
    resetDesign();
}

} // namespace fpsim
