/*
 * Applies gain, clamp, boost and telegraph settings through register writes, and looks up the
 * labels for slew and source choices. A gain change also resends the capacitor discharge timing.
 * The telegraph outputs report the gain codes as voltages, and are driven only while telegraphs
 * are enabled.
 */
#include "hardware_kovo/hardware_kovo.h"

#include <array>
#include <iterator>

namespace OrvanecAPI {

namespace {

constexpr unsigned kLineSourceLabel = 572;
constexpr unsigned kLineBoostGetNull = 667;
constexpr unsigned kLineBoostSupportedNull = 678;

// The discharge timing that every gain change sends.
constexpr int kCapDischargePeriod = 1800;

// Telegraph voltages of the first-stage gain (select 3) and the second-stage gain (select 2).
constexpr std::array<double, 5> kGain1Volts = {0.0, 0.5, 1.0, 1.5, 2.0};
constexpr std::array<double, 6> kGain2Volts = {2.5, 3.0, 3.5, 4.0, 4.5, 5.0};
constexpr int kGain1Select = 3;
constexpr int kGain2Select = 2;

constexpr const char16_t* kSlewLabels[] = {u" 0.01uF", u" 0.33uF", u"10.00uF", u"10.33uF"};
constexpr const char16_t* kNoLabel = u"N/A";

} // namespace

// The base class applies the gain first. writeRegisters governs only that call: the discharge
// registers below are sent either way, with the enable cleared before the timing changes.
void HardwareKovo::setGainLocked(int channel, int gain, bool writeRegisters) {
    Hardware::setGainLocked(channel, gain, writeRegisters);
    sendAmpReg(17, 0, u"Cap Discharge Enable");
    configureCapDischarge(kCapDischargePeriod);
}

void HardwareKovo::configureCapDischarge(int period) {
    sendAmpReg(14, 0, u"Downsample Window");
    sendAmpReg(13, period, u"Systick Reset Counter");
    sendAmpReg(18, period, u"Cap Discharge Period");
    // The pulse is a tenth of the period in integer division: 1800 gives 180, and a period below
    // 10 would give 0.
    sendAmpReg(19, period / 10, u"Cap Discharge Pulse");
}

VELMORA_ERRNUM HardwareKovo::ChannelSetIclampOn(int channel, bool on) {
    checkChannel(channel, true);
    registers.iclamp_on->setValue(channel, on ? 8 : 0);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM HardwareKovo::ChannelGetBoostEnableSupported(bool* supported) {
    if (supported == nullptr) {
        vmu::raise(kKovoConfigSource, kLineBoostSupportedNull, "ChannelGetBoostEnableSupported",
                   VELMORA_ERR_RETURN_POINTER_NULL);
    }
    *supported = hwPropsEx01.voltage_clamp;
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM HardwareKovo::ChannelSetBoostEnable(int channel, bool enable) {
    checkChannel(channel, true);
    bool supported = false;
    ChannelGetBoostEnableSupported(&supported);
    // An unsupported request still succeeds, but sends nothing and leaves boostEnabled as it was.
    if (!supported) {
        return VELMORA_ERR_OK; // current clamp: nothing to boost
    }
    // Hardware version 8 switches boost through an amplifier register that takes no channel; other
    // versions use the channel's own boost_en setting.
    if (identity.hwVersion == 8) {
        sendAmpReg(11, enable ? 1 : 0, u"AD_ADDR");
    } else {
        registers.boost_en->setValue(channel, enable ? 1 : 0);
    }
    boostEnabled = enable;
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM HardwareKovo::ChannelGetBoostEnable(int channel, bool* enable) {
    checkChannel(channel, true);
    if (enable == nullptr) {
        vmu::raise(kKovoConfigSource, kLineBoostGetNull, "ChannelGetBoostEnable",
                   VELMORA_ERR_RETURN_POINTER_NULL);
    }
    *enable = boostEnabled;
    return VELMORA_ERR_OK;
}

void HardwareKovo::setTelegraphEnable(bool enable) {
    // A request to enable is stored as false where the device has no telegraph support, so
    // updateTelegraphs then returns without sending anything.
    telegraphEnabled.store(enable && hwPropsEx01.supports_telegraph);
    updateTelegraphs();
}

void HardwareKovo::updateTelegraphs() {
    if (!telegraphEnabled.load()) {
        return;
    }
    // Channel 0's codes stand for the gain. Code 2 in both stages, for example, puts 1.0 V on
    // select 3 and 3.5 V on select 2. A code outside its table leaves that output untouched.
    const int g1 = registers.gain1->getValue(0);
    if (g1 >= 0 && static_cast<std::size_t>(g1) < kGain1Volts.size()) {
        setUtilityDACInternal(kGain1Volts[static_cast<std::size_t>(g1)], kGain1Select);
    }
    const int g2 = registers.gain2->getValue(0);
    if (g2 >= 0 && static_cast<std::size_t>(g2) < kGain2Volts.size()) {
        setUtilityDACInternal(kGain2Volts[static_cast<std::size_t>(g2)], kGain2Select);
    }
}

// An index out of range yields the placeholder label, whereas getSourceLabel raises an error.
const char16_t* HardwareKovo::getSlewLabel(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= std::size(kSlewLabels)) {
        return kNoLabel;
    }
    return kSlewLabels[index];
}

const char16_t* HardwareKovo::getSourceLabel(int index) {
    // The register table may hold fewer labels than nsources (two in current clamp): both
    // bounds are checked.
    if (index < 0 || index >= hwProps.nsources ||
        static_cast<std::size_t>(index) >= labels.sourceLabels.size()) {
        vmu::raise(kKovoConfigSource, kLineSourceLabel, "getSourceLabel",
                   VELMORA_ERR_INVALID_CHOICE);
    }
    // The pointer refers to the stored string's own buffer, so it holds only as long as that label
    // is neither changed nor removed.
    return labels.sourceLabels[static_cast<std::size_t>(index)].c_str();
}

} // namespace OrvanecAPI
