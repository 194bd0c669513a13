#include "registers/hwreg.h"

#include "device/hardware.h"
#include "vmu/vmu.h"

#include <utility>

namespace OrvanecAPI {

HWReg::HWReg(Hardware* hw_, std::u16string label_, unsigned address_, int defaultCode_)
    : hw(hw_), address(address_), defaultCode(defaultCode_), label(std::move(label_)) {}

// Each send hands the device its own copy of the label, so a listener that relabels the
// endpoint while the device works cannot pull the text away under it.

void FPGAReg::send(int channel, int code) {
    const std::u16string text = label;
    hw->sendReg(channel, static_cast<int>(address), code, text.c_str());
}

void I2CReg::send(int channel, int code) {
    const std::u16string text = label;
    hw->sendI2C(channel, static_cast<int>(address), code, text.c_str());
}

void I2CioReg::send(int channel, int code) {
    const std::u16string text = label;
    hw->sendI2Cio(channel, static_cast<int>(address), code, text.c_str());
}

I2CRegShared::I2CRegShared(Hardware* hw_, std::u16string label_, unsigned address_,
                           int defaultCode_, int share_)
    : HWReg(hw_, std::move(label_), address_, defaultCode_), share(share_) {
    if (share < 1) {
        vmu::raise("hwreg", 35, "I2CRegShared", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
}

void I2CRegShared::send(int channel, int code) {
    const std::u16string text = label;
    if (channel != kAllRegisterChannels) {
        hw->sendI2C(channel, static_cast<int>(address) + channel % share, code, text.c_str());
        return;
    }
    for (int i = 0; i < hw->getChannelCount(); ++i) {
        hw->sendI2C(i, static_cast<int>(address) + i % share, code, text.c_str());
    }
}

} // namespace OrvanecAPI
