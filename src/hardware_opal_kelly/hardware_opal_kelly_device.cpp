// Device-level settings of the FPGA device object: utility DACs, trigger output, slew, the
// channel-board slots, the two channel maps, the FPGA version word and the stimulus tables.
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "hardware_opal_kelly/fpga_endpoints.h"
#include "vmu/errnum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace OrvanecAPI {

namespace {

using FpgaCommandType = HardwareOpalKelly::FpgaCommandType;
using PacketFamily = HardwareOpalKelly::PacketFamily;

// Labels of the slew choices, by index.
constexpr std::array<const char16_t*, 4> kSlewLabels = {u" 0.01uF", u" 0.33uF", u"10.00uF",
                                                        u"10.33uF"};
constexpr const char16_t* kUnknownSlewLabel = u"??F";

// Three bits per slot id, from `first`, for `count` entries of the list (missing ones 0).
unsigned packSlotIds(const std::vector<int>& slotIds, std::size_t first, std::size_t count) {
    unsigned word = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = first + i;
        const unsigned id = at < slotIds.size() ? static_cast<unsigned>(slotIds[at]) & 7U : 0U;
        word |= id << (3 * i);
    }
    return word;
}

} // namespace

// ---- Utility DACs and trigger output -----------------------------------------------------------

void HardwareOpalKelly::setUtilityDAC(double value, int index) {
    if (index < 0 || index >= hwProps.n_utility_dacs) {
        vmu::raise(kOpalKellySource, __LINE__, "setUtilityDAC", VELMORA_ERR_INVALID_CHANNEL);
    }
    // Written so that a value that is not a number is refused too.
    if (!(value >= hwProps.utility_dac_min && value <= hwProps.utility_dac_max)) {
        vmu::raise(kOpalKellySource, __LINE__, "setUtilityDAC", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    const int model = identity.model;
    const bool packet = packetFamilyOfModel(model) != PacketFamily::None;
    if (!packet) {
        return; // the Orvane has no utility DAC to write
    }
    // A quotient without an integer value (an LSB of 0) is refused like a value out of range
    // rather than turned into an undefined code.
    // The nearest code: truncated, a quotient a hair below a whole number (5 V in 5/255 V
    // steps) would land one code low.
    const double steps = std::round(value / hwProps.utility_dac_lsb);
    if (!(steps >= static_cast<double>(std::numeric_limits<int>::min()) &&
          steps <= static_cast<double>(std::numeric_limits<int>::max()))) {
        vmu::raise(kOpalKellySource, __LINE__, "setUtilityDAC", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    const int code = static_cast<int>(steps) & 0xFF;
    if (model == VELMORA_HW_MODEL_LORIMEL) {
        sendReg(0, index + 8, code, u"Utility DAC");
        return;
    }
    writeCommand(FpgaCommandType::UtilityDac, static_cast<std::uint8_t>(code), 0x00,
                 static_cast<std::uint8_t>((index + 8) & 0x3F));
}

void HardwareOpalKelly::setTriggerOut(int index) {
    if (identity.model != VELMORA_HW_MODEL_ORVANE_PLUS) {
        return;
    }
    if (index != 0 && index != 1) {
        vmu::raise(kOpalKellySource, __LINE__, "setTriggerOut", VELMORA_ERR_INVALID_CHOICE);
    }
    if (!frontPanel) {
        return;
    }
    const vmu::LockGuard lock(frontPanel->commandMutex());
    frontPanel->ActivateTriggerIn(fpga_ep::kTriggerControl, index == 0 ? 4 : 5);
}

// ---- Slew ----------------------------------------------------------------------------------------

const char16_t* HardwareOpalKelly::getSlewLabel(int slew) {
    const bool hasSlew =
        (identity.model == VELMORA_HW_MODEL_ORVANE_PLUS && identity.hwVersion == 137) ||
        identity.model == VELMORA_HW_MODEL_LORIMEL;
    if (!hasSlew || slew < 0 || static_cast<std::size_t>(slew) >= kSlewLabels.size()) {
        return kUnknownSlewLabel;
    }
    return kSlewLabels[static_cast<std::size_t>(slew)];
}

VELMORA_ERRNUM HardwareOpalKelly::setSlew(int choice, int index) {
    if (index < 0 || index >= hwProps.nstimuli) {
        return VELMORA_ERR_INVALID_STIMULUS;
    }
    if (identity.model != VELMORA_HW_MODEL_ORVANE_PLUS) {
        return errnum::kErrNoSlew;
    }
    if (choice < 0 || choice >= hwPropsEx01.nslews) {
        vmu::raise(kOpalKellySource, __LINE__, "setSlew", VELMORA_ERR_INVALID_CHOICE);
    }
    if (!frontPanel) {
        return VELMORA_ERR_OK;
    }
    // The two choice bits go out swapped: choice bit 1 in wire bit 2, choice bit 0 in wire bit 3.
    const unsigned bits = static_cast<unsigned>(((choice & 2) >> 1) | ((choice & 1) << 1)) << 2;
    const vmu::LockGuard lock(frontPanel->commandMutex());
    frontPanel->SetWireInValue(fpga_ep::kWireControl, bits, 0x000C);
    frontPanel->UpdateWireIns();
    return VELMORA_ERR_OK;
}

// ---- Telegraphs ---------------------------------------------------------------

void HardwareOpalKelly::setTelegraphEnable(bool) {}
void HardwareOpalKelly::updateTelegraphs() {}

// ---- Device layout -------------------------------------------------------------------------------

void HardwareOpalKelly::sendInitCommands() {
    // Only the designs of family A know these DAC-pair packets: the Orvane has no packet pipe,
    // and in the Castra and Kelvo designs their type field names no command.
    if (packetFamilyOfModel(identity.model) != PacketFamily::A) {
        return;
    }
    writeCommand(FpgaCommandType::DacPair, 0x80, 0x80, 0x02);
    writeCommand(FpgaCommandType::DacPair, 0x80, 0x80, 0x03);
}

void HardwareOpalKelly::configureSlots() {
    const FpgaSlots slots = fpgaModel(identity.model).slots;
    if (slots == FpgaSlots::None) {
        return;
    }
    const bool boardWidth = slots == FpgaSlots::Boards;
    if (boardWidth && channelsPerSlot != 32 && channelsPerSlot != 48) {
        vmu::raise(kOpalKellySource, __LINE__, "configureSlots", VELMORA_ERR_INTERNAL);
    }
    const unsigned wordA = packSlotIds(slotIds, 0, 5);
    // (count - 1) modulo 8: an empty list gives 7.
    const unsigned countField = static_cast<unsigned>(static_cast<int>(slotIds.size()) - 1) & 7U;
    const unsigned wordB = packSlotIds(slotIds, 5, 3) | (countField << 13);
    if (!frontPanel) {
        return;
    }
    if (boardWidth) {
        frontPanel->SetWireInValue(fpga_ep::kWireAcquisitionMode,
                                   channelsPerSlot == 32 ? 0x0800 : 0x0000, 0x0800);
    }
    frontPanel->SetWireInValue(fpga_ep::kWireSlotsA, wordA, 0xFFFF);
    frontPanel->SetWireInValue(fpga_ep::kWireSlotsB, wordB, 0xFFFF);
    frontPanel->UpdateWireIns();
}

int HardwareOpalKelly::mapChannelAddress(int channel) {
    if (channel == kAllChannels ||
        fpgaModel(identity.model).channelOrder != FpgaChannelOrder::Reversed) {
        return channel;
    }
    return hwProps.nchans - 1 - channel;
}

int HardwareOpalKelly::mapChannel(int position) {
    switch (fpgaModel(identity.model).channelOrder) {
    case FpgaChannelOrder::AsStreamed: return position;
    case FpgaChannelOrder::Reversed: return hwProps.nchans - 1 - position;
    case FpgaChannelOrder::BoardInterleaved: {
        const auto boards = static_cast<unsigned>(slotIds.size());
        if (boards == 0) {
            return position;
        }
        const auto p = static_cast<unsigned>(position);
        return static_cast<int>((p % boards) * static_cast<unsigned>(channelsPerSlot) + p / boards);
    }
    case FpgaChannelOrder::HalvesAlternate:
        if (position >= 0 && position < 64) {
            return (position % 2) * 32 + position / 2;
        }
        return position;
    }
    return position;
}

int HardwareOpalKelly::getHWVersion() {
    if (!frontPanel) {
        return 0;
    }
    vmu::Mutex& busy = frontPanel->busyMutex();
    if (!busy.try_lock()) {
        vmu::raise(kOpalKellySource, __LINE__, "getHWVersion", VELMORA_ERR_DEVICE_CONTENTION);
    }
    const vmu::LockGuard lock(busy, vmu::adopt_lock);
    frontPanel->UpdateWireOuts();
    return static_cast<int>(frontPanel->GetWireOutValue(fpga_ep::kWireOutVersion));
}

TransferMark HardwareOpalKelly::transferMark() {
    if (!frontPanel) {
        return {};
    }
    const FrontPanelTransferMark mark = frontPanel->transferMark();
    return {mark.queued, mark.failed, mark.own};
}

void HardwareOpalKelly::confirmTransfers(const TransferMark& mark) {
    if (frontPanel && !frontPanel->confirmTransfers({mark.queued, mark.failed, mark.own})) {
        vmu::raise(kOpalKellySource, __LINE__, "confirmTransfers", VELMORA_ERR_DEVICE_INIT_FAILED);
    }
}

void HardwareOpalKelly::resizeStimulusTables() {
    const auto stimuli = static_cast<std::size_t>(std::max(hwProps.nstimuli, 0));
    {
        const vmu::LockGuard lock(vcmdsMutex);
        vcmds.clear();
        vcmds.assign(stimuli, Vcmd());
    }
    {
        const vmu::LockGuard lock(stimulusHoldsMutex);
        stimulusHolds.assign(stimuli, 0.0);
    }
    const vmu::LockGuard lock(stimulusChannelsMutex);
    stimulusChannels.clear();
    stimulusChannels.resize(stimuli + 1);
    if (stimuli > 0) {
        for (int c = 0; c < hwProps.nchans; ++c) {
            stimulusChannels[0].insert(c);
        }
    }
}

bool HardwareOpalKelly::loopbackTest() {
    if (identity.model != VELMORA_HW_MODEL_ORVANE_PLUS &&
        identity.model != VELMORA_HW_MODEL_LORIMEL) {
        return false;
    }
    if (!frontPanel) {
        return false;
    }
    constexpr std::array<unsigned, 6> kWords = {0x7ECE, 0x11A5, 0xC001, 0xFFFF, 0x0000, 0xFFFF};
    bool allEqual = true;
    for (const unsigned word : kWords) {
        frontPanel->SetWireInValue(fpga_ep::kWireLoopback, word, 0xFFFF);
        frontPanel->UpdateWireIns();
        frontPanel->UpdateWireOuts();
        allEqual = frontPanel->GetWireOutValue(fpga_ep::kWireOutLoopback) == word && allEqual;
    }
    return allEqual;
}

} // namespace OrvanecAPI
