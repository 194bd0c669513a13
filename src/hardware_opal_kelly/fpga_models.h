// The models of the FPGA back end: one row per model of what the back end does differently for
// it (device types that identify it, design file, packets, channel addressing, board slots,
// property column, stream geometry, acquisition start and stop, stimulus words, system
// monitor). Every model of VELMORA_HW_MODEL is placed in fpgaModelRow's switch, which has no
// default: a model added to the enumeration does not compile with VELMORA_WERROR (as the test
// script builds; -Wswitch is then an error, otherwise a warning) until it has a row there or is
// named as one this back end does not drive. The static_asserts below
// check each row against itself and against the frame layouts of the acquisition layer
// (src/acquisition/frame_decoder_fpga.h), which every driven model needs. Besides its row, a
// model has its register table (src/register_tables/) and, for hardware versions that differ
// from the row, its variant rows (opal_kelly_props.cpp).
//
// Threads: any; the rows are constants.
#pragma once

#include "acquisition/frame_decoder_fpga.h"
#include "velmoraamp.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace OrvanecAPI {

// Where a model's packets carry the command type: family A in bits 3-7 of byte 3 with a 3-bit
// field below, family B in bits 5-7 with a 5-bit field. None: no packet pipe (the Orvane's writes
// go through wire-ins), as for every model this back end does not drive.
enum class FpgaPacketFamily {
    None,
    A,
    B,
};

// The wire-ins the acquisition start sets before its start command or trigger.
enum class FpgaStartWires {
    // None (the models this back end does not drive; a driven model must name its own).
    None,
    // Packet start words 2 and 0 and the acquisition mode cleared; the start command ends the
    // stream.
    PacketStart,
    // Setup words, packet start words 1 and 1 and the word count.
    PacketStartAndCount,
    // Mode word, sample period, word count and channel count, with the three extra start words
    // of the first design.
    ModeWordOrvane,
    // Mode word, sample period, word count and channel count.
    ModeWord,
};

// How a stream position maps to a channel (and, where the order is reversed, a channel to its
// register address).
enum class FpgaChannelOrder {
    AsStreamed,
    // The last channel first, in the stream and in the register addresses.
    Reversed,
    // The boards' samples interleaved: board by board for each channel of a board.
    BoardInterleaved,
    // The first 64 positions alternate between the two halves of the channels.
    HalvesAlternate,
};

// The channel-board slots of a model.
enum class FpgaSlots {
    None,
    // Slot words from slotIds; a single channel beyond the listed boards goes to the extra slot
    // (an I2C write to slot 7); an all-channel write names every listed slot.
    BoardsWithExtraSlot,
    // Slot words from slotIds and the board width (32 or 48) in the acquisition mode; a channel
    // beyond the listed boards reaches no board; an all-channel write names slots 0-13.
    Boards,
};

// What the system monitor reads.
enum class FpgaMonitor {
    None,
    // One capture of block pipe-out 0xA3 (16 words).
    BlockCapture,
    // The slot sweep: the main board and every channel board through the monitor selector.
    SlotSweep,
    // The register sweep of the Lorimel's multiplexer, which also steps on demand.
    RegisterSweep,
};

// The sample-period setup word written at initialisation.
enum class FpgaSetupPeriod {
    Untouched,
    Zero,
    // The word of the shortest sample period (ticks of 20.833 ns beyond an offset of 2400).
    FromShortestPeriod,
};

// How the board count and the channel count follow the slot list once the variants applied.
enum class FpgaBoardCount {
    // No boards: the column's counts stand.
    Fixed,
    // The board count follows the slot list; the channel count is the column's.
    Boards,
    // Both follow the slot list (channels: boards times their width).
    BoardsAndChannels,
};

// The values of a model's property records before its variant rows.
struct FpgaPropsColumn {
    std::u16string_view deviceName;
    int nchans = -1; // -1: left to the board count
    int channelsPerSlot = 16;
    int nsources = 0;
    int ngains = 0;
    int ncslows = 4;
    int nstimuli = 0;
    int maxStimulusSegments = 0;
    bool asyncStimulus = false;
    bool vcmd = false;
    double stimulusMin = 0.0;
    double stimulusMax = 0.0;
    double stimulusLsb = 0.0;
    bool fineDurations = false; // 10 us duration ticks, 32-bit counts
    int rampStepsMax = 256;
    bool zap = false;
    bool bessel = true; // false: no Bessel filter (setting range 0..0)
    bool oneVoltUtilityDacs = false;
    // The most delta iterations and repeats a loaded stimulus may ask for.
    int deltaCountMax = 255;
    int repeatCountMax = 127;
};

// Hardware versions first to last; unused ranges are {0, -1}.
struct FpgaVersionRange {
    int first = 0;
    int last = -1;
};

// A device type of the module's device ID (byte 0) that stands for the model, with the hardware
// versions (byte 1) such a module may report; type -1: unused.
struct FpgaDeviceType {
    int type = -1;
    std::array<FpgaVersionRange, 3> versions{};
};

struct FpgaModel {
    VELMORA_HW_MODEL model = VELMORA_HW_MODEL_AUTO_DETECT;
    // False for the models this back end does not drive; their fields keep the defaults.
    bool driven = false;

    // ---- Identification, design and packets --------------------------------------------
    // The device types that identify the model; a type names one model only.
    std::array<FpgaDeviceType, 2> deviceTypes{};
    std::string_view bitFile;
    FpgaPacketFamily packets = FpgaPacketFamily::None;
    // The channel code of an all-channel register or I2C write (0x8000 stays itself).
    int allChannelsCode = 0x8000;
    FpgaChannelOrder channelOrder = FpgaChannelOrder::AsStreamed;
    FpgaSlots slots = FpgaSlots::None;

    // ---- Properties --------------------------------------------------------------------
    FpgaPropsColumn props{};
    FpgaBoardCount boardCount = FpgaBoardCount::Fixed;
    // The site's slot override file "<overrideFile>_0.comp" (none when empty) sets the board
    // count, then the channel count follows; with overrideWidth also the board width (32 or 48).
    std::string_view overrideFile;
    bool overrideWidth = false;
    // The back end records the stimuli it starts before the first frame: they replace the
    // first header's status.
    bool softwareStimulusStatus = false;

    // ---- Initialisation ----------------------------------------------------------------
    FpgaSetupPeriod setupPeriod = FpgaSetupPeriod::Untouched;
    // Setup-high word 0xFFFF right after the gains.
    bool setupHighAfterGains = false;

    // ---- Acquisition -------------------------------------------------------------------
    // Bytes of one stream row; 0: two per channel.
    int streamRowBytes = 0;
    // Hardware versions that stream frames of 3072 samples in user configuration 1 (the
    // acquisition mode's bit 0x0400 says which); -1: none.
    std::array<int, 2> longFrameVersions{-1, -1};
    FpgaStartWires startWires = FpgaStartWires::None;
    // The start also writes the converter's compare and mode registers (0x22, 0x81).
    bool startWritesConverterRegisters = false;
    // Started and stopped by trigger-in 0x42 rather than a control packet.
    bool triggerStartStop = false;
    // The stop leaves the acquisition mode as it is (else clears it, mask 0xF3FF).
    bool stopKeepsAcquisitionMode = false;
    // The FPGA counts its FIFO overflows in wire-outs 0x3D-0x3F.
    bool overflowCounters = false;

    // ---- Stimuli -----------------------------------------------------------------------
    // Stimuli start and stop by control packet (else with the acquisition, and by trigger).
    bool stimuliByPacket = false;
    // Bits of the stimulus DAC code: 10 (a 6-bit index above it) or 12.
    int dacBits = 12;
    // Byte 2 of the zap packet (a DAC-pair packet); -1: no zap packet.
    int zapPacketByte = -1;
    // The stimulus header carries the delta and repeat counts less one (else the counts).
    bool stimulusCountsLessOne = true;

    // ---- System monitor ----------------------------------------------------------------
    FpgaMonitor monitor = FpgaMonitor::None;
    // After every use (and at initialisation) the monitor goes back to its rest input.
    bool parksMonitor = false;
    // The voltage report reads the monitor (else it reports nothing).
    bool voltageReport = false;
};

// clang-format off
constexpr FpgaModel fpgaModelRow(VELMORA_HW_MODEL model) {
    using F = FpgaPacketFamily;
    using W = FpgaStartWires;
    using O = FpgaChannelOrder;
    using S = FpgaSlots;
    using M = FpgaMonitor;
    using P = FpgaSetupPeriod;
    using B = FpgaBoardCount;
    switch (model) {
    case VELMORA_HW_MODEL_ORVANE:
        return {.model = model, .driven = true,
                .deviceTypes = {{{2, {{{1, 1}, {128, 128}}}}}},
                .bitFile = "orvane.bit",
                .channelOrder = O::Reversed,
                // name              nchans cps sources gains cslows stimuli segments
                // async  vcmd  stimulus min max      lsb       fine   ramp zap   Bessel 1 V DACs
                // deltas repeats
                // Its staircase list carries levels and durations only: no delta iteration, no
                // repeat and no ramp.
                .props = {u"Velmora Orvane",       8,  16, 4, 4, 4, 1,  64,
                          false, true, -0.256,    0.255875, 0.000125, false,   0, true, true, false,
                          1, 1},
                .startWires = W::ModeWordOrvane, .triggerStartStop = true,
                .stopKeepsAcquisitionMode = true};
    case VELMORA_HW_MODEL_ORVANE_PLUS:
        return {.model = model, .driven = true,
                .deviceTypes = {{{3, {{{1, 4}, {128, 140}, {142, 146}}}},
                                 // version 141 reports a type of its own; type 3 never allows it
                                 {9, {{{141, 141}}}}}},
                .bitFile = "orvaneplus.bit",
                .packets = F::A, .allChannelsCode = 16,
                .props = {u"Velmora Orvane Plus", 16,  16, 3, 4, 4, 1, 256,
                          false, true, -0.255875, 0.256,    0.000125, false, 256, true, true, false},
                .startWires = W::ModeWord, .triggerStartStop = true,
                .stopKeepsAcquisitionMode = true, .overflowCounters = true,
                .zapPacketByte = 0x00, .stimulusCountsLessOne = false,
                .monitor = M::BlockCapture, .voltageReport = true};
    case VELMORA_HW_MODEL_SKIV:
        return {.model = model, .driven = true,
                .deviceTypes = {{{4, {{{1, 4}, {128, 131}}}}}},
                .bitFile = "skiv.bit",
                .packets = F::A, .allChannelsCode = 16,
                .channelOrder = O::BoardInterleaved, .slots = S::BoardsWithExtraSlot,
                .props = {u"Velmora Skiv",       128,  16, 3, 3, 4, 1, 256,
                          true,  true, -0.2555,   0.256,    0.0005,   false, 256, true, false, false},
                .boardCount = B::Boards, .overrideFile = "skiv",
                .softwareStimulusStatus = true,
                .setupPeriod = P::Zero, .setupHighAfterGains = true,
                .longFrameVersions = {3, 130}, .startWires = W::PacketStart,
                .overflowCounters = true,
                .stimuliByPacket = true, .dacBits = 10, .zapPacketByte = 0x02,
                .monitor = M::SlotSweep, .parksMonitor = true, .voltageReport = true};
    case VELMORA_HW_MODEL_DELVAR:
        return {.model = model, .driven = true,
                .deviceTypes = {{{5, {{{1, 1}, {128, 129}}}}}},
                .bitFile = "delvar.bit",
                .packets = F::A, .allChannelsCode = 16,
                .channelOrder = O::BoardInterleaved, .slots = S::BoardsWithExtraSlot,
                .props = {u"Velmora Delvar",      -1,  16, 3, 3, 4, 16, 64,
                          true,  true, -0.2555,   0.256,    0.0005,   false, 256, true, true, true},
                .boardCount = B::BoardsAndChannels, .softwareStimulusStatus = true,
                .setupPeriod = P::Zero, .setupHighAfterGains = true,
                .startWires = W::PacketStart,
                .overflowCounters = true,
                .stimuliByPacket = true, .dacBits = 10, .zapPacketByte = 0x02,
                .monitor = M::SlotSweep, .parksMonitor = true, .voltageReport = true};
    case VELMORA_HW_MODEL_NIMBRA:
        return {.model = model, .driven = true,
                .deviceTypes = {{{1, {{{1, 2}, {128, 128}}}}}},
                .bitFile = "nimbra.bit",
                .packets = F::A, .allChannelsCode = 16,
                .props = {u"Velmora Nimbra",       2,  16, 3, 4, 4, 2,  64,
                          true,  true, -0.2555,   0.256,    0.0005,   false, 256, false, true, false},
                .setupHighAfterGains = true,
                .startWires = W::PacketStartAndCount, .triggerStartStop = true,
                .overflowCounters = true,
                .stimuliByPacket = true, .dacBits = 10, .zapPacketByte = 0x00};
    case VELMORA_HW_MODEL_CASTRA:
        return {.model = model, .driven = true,
                .deviceTypes = {{{6, {{{1, 3}, {129, 131}}}}}},
                .bitFile = "castra.bit",
                .packets = F::B, .allChannelsCode = 64,
                .channelOrder = O::BoardInterleaved, .slots = S::Boards,
                .props = {u"Velmora Castra",      -1,  48, 3, 2, 4, 1, 256,
                          false, true, -0.2555,   0.256,    0.0005,   true,  256, true, false, false},
                .boardCount = B::BoardsAndChannels, .overrideFile = "castra",
                .overrideWidth = true, .softwareStimulusStatus = true,
                .setupPeriod = P::FromShortestPeriod, .setupHighAfterGains = true,
                .startWires = W::PacketStart,
                .stimuliByPacket = true, .dacBits = 10, .zapPacketByte = 0x02,
                .monitor = M::SlotSweep};
    case VELMORA_HW_MODEL_KELVO:
        return {.model = model, .driven = true,
                .deviceTypes = {{{7, {{{1, 2}, {128, 129}}}}}},
                .bitFile = "kelvo.bit",
                .packets = F::B, .allChannelsCode = 64,
                .channelOrder = O::BoardInterleaved, .slots = S::Boards,
                .props = {u"Velmora Kelvo",       -1,  32, 3, 2, 4, 1, 256,
                          false, true, -0.2555,   0.256,    0.0005,   true,  256, true, false, false},
                .boardCount = B::BoardsAndChannels, .softwareStimulusStatus = true,
                .setupPeriod = P::FromShortestPeriod, .setupHighAfterGains = true,
                .startWires = W::PacketStart,
                .stimuliByPacket = true, .dacBits = 10, .zapPacketByte = 0x02,
                .monitor = M::SlotSweep};
    case VELMORA_HW_MODEL_LORIMEL:
        return {.model = model, .driven = true,
                .deviceTypes = {{{8, {{{1, 2}, {128, 129}}}}}},
                .bitFile = "lorimel.bit",
                .packets = F::B, .allChannelsCode = 128,
                .channelOrder = O::HalvesAlternate,
                .props = {u"Lorimel",             67,  16, 2, 7, 0, 2,  64,
                          true,  true, -4.094,    4.094,    0.002,    true, 16383, false, true, false},
                .setupPeriod = P::Zero,
                .streamRowBytes = 8, .startWires = W::PacketStart,
                .startWritesConverterRegisters = true,
                .stimuliByPacket = true,
                .monitor = M::RegisterSweep, .parksMonitor = true};
    case VELMORA_HW_MODEL_AUTO_DETECT:
    case VELMORA_HW_MODEL_TAVIK:
    case VELMORA_HW_MODEL_KOVO:
        return {.model = model};
    }
    // A code outside the enumeration (a module may report one): a model not driven here.
    return {.model = model};
}
// clang-format on

// The row of a model code; any int names a row (a code outside the enumeration one that is not
// driven).
constexpr FpgaModel fpgaModel(int model) {
    return fpgaModelRow(static_cast<VELMORA_HW_MODEL>(model));
}

// Codes 0 to kModelCodeBound - 1 cover the enumeration with room to spare; beyond, no row.
inline constexpr int kModelCodeBound = 64;

// The rows of codes 0 to kModelCodeBound - 1, for the checks below and for iterating.
inline constexpr std::array<FpgaModel, kModelCodeBound> kFpgaModelTable = [] {
    std::array<FpgaModel, kModelCodeBound> table{};
    for (int code = 0; code < kModelCodeBound; ++code) {
        table[static_cast<std::size_t>(code)] = fpgaModel(code);
    }
    return table;
}();

namespace fpga_models_check {

constexpr bool hasFrameLayout(int model) {
    for (const FrameLayout& layout : frameLayouts) {
        if (layout.model == model) {
            return true;
        }
    }
    return false;
}

// Each row names its own model. A driven model has its frame layout, its design file, its
// device name, its start wires and a device type; a model not driven has no device type.
constexpr bool rowsHold() {
    for (int code = 0; code < kModelCodeBound; ++code) {
        const FpgaModel& row = kFpgaModelTable[static_cast<std::size_t>(code)];
        if (row.model != code) {
            return false;
        }
        const bool identified = row.deviceTypes[0].type >= 0;
        if (row.driven != identified) {
            return false;
        }
        if (row.driven &&
            (!hasFrameLayout(code) || row.bitFile.empty() || row.props.deviceName.empty() ||
             row.startWires == FpgaStartWires::None)) {
            return false;
        }
    }
    return true;
}
static_assert(rowsHold(), "every row names its own model; a driven model has its frame layout "
                          "(frame_decoder_fpga.h), device type, design file, device name and "
                          "start wires");

// No device type stands for two models (or twice for one).
constexpr bool deviceTypesUnique() {
    std::array<bool, 256> seen{};
    for (const FpgaModel& row : kFpgaModelTable) {
        for (const FpgaDeviceType& t : row.deviceTypes) {
            if (t.type < 0) {
                continue;
            }
            if (t.type > 255 || seen[static_cast<std::size_t>(t.type)]) {
                return false;
            }
            seen[static_cast<std::size_t>(t.type)] = true;
        }
    }
    return true;
}
static_assert(deviceTypesUnique(), "a device type identifies one model");

} // namespace fpga_models_check

// Whether a model has channel-board slots.
constexpr bool isSlotModel(int model) { return fpgaModel(model).slots != FpgaSlots::None; }

// Whether a hardware version streams long frames in user configuration 1.
constexpr bool hasLongFrames(const FpgaModel& row, int hwVersion) {
    return hwVersion >= 0 &&
           (row.longFrameVersions[0] == hwVersion || row.longFrameVersions[1] == hwVersion);
}

} // namespace OrvanecAPI
