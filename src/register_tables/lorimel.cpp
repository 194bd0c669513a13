// The Lorimel register table (model 9): seven amplification steps through two stages (S1, S2),
// each with a base and a gain code. Variants 1 and 2 keep the stage registers in the members
// cfast .. cslow_c, whose changes recompute the channel's acquisition scale by the variant's
// formula (updateChannelScale, at the end of this file); variants 128 and 129 keep them in
// gain_s1d .. gain_s2n, driven by a gain choice. Source and high-pass selectors sit on the I2C
// I/O expander and accompany every I2C write through the hw_mode map.
#include "register_tables/table_rows.h"

#include "device/hardware.h"

namespace OrvanecAPI {

namespace {

using R = Registers;
using namespace tables;
constexpr auto I2C = Endpoint::i2c;
constexpr auto I2CIO = Endpoint::i2cio;

const GainRow kGains[] = {{u"1x", 1.001}, {u"10x", 10},   {u"20x", 20},  {u"40x", 40},
                          {u"100x", 100}, {u"170x", 170}, {u"217x", 217}};
// S1 base and S1 gain of each amplification step (variants 128 and 129).
const std::vector<double> kS1Base = {255, 28, 13, 6, 2, 1, 1};
const std::vector<double> kS1Gain = {1, 255, 255, 244, 218, 199, 255};

std::vector<Row> stages(DoubleMember base1, DoubleMember gain1, DoubleMember base2,
                        DoubleMember gain2, unsigned base1Address, unsigned gain1Address,
                        int gain2Default) {
    return {
        dbl(base1, u"S1 Base", I2C, base1Address, 20, 0, 255, "###.#", u""),
        dbl(gain1, u"S1 Gain", I2C, gain1Address, 180, 0, 255, "##.#", u""),
        dbl(base2, u"S2 Base", I2C, 0x31, 255, 0, 255, "##.#", u""),
        dbl(gain2, u"S2 Gain", I2C, 0x33, gain2Default, 0, 255, "##.#", u""),
    };
}

const std::vector<Row> kStagesScale1 =
    stages(&R::cfast, &R::cslow_a, &R::cslow_b, &R::cslow_c, 0x04, 0x00, 0);
const std::vector<Row> kStagesScale2 =
    stages(&R::cfast, &R::cslow_a, &R::cslow_b, &R::cslow_c, 0x32, 0x30, 20);
const std::vector<Row> kStagesGain128 =
    stages(&R::gain_s1d, &R::gain_s1n, &R::gain_s2d, &R::gain_s2n, 0x04, 0x00, 0);
const std::vector<Row> kStagesGain129 =
    stages(&R::gain_s1d, &R::gain_s1n, &R::gain_s2d, &R::gain_s2n, 0x32, 0x30, 20);

const std::vector<Row> kGainChoice = {
    choiceD(&R::gain_s1d_sel, &R::gain_s1d, 0, kS1Base),
    choiceD(&R::gain_s1n_sel, &R::gain_s1n, 0, kS1Gain),
    ipair(&R::gain, &R::gain_s1d_sel, &R::gain_s1n_sel),
};

std::vector<Row> bessel(unsigned aAddress, unsigned bAddress) {
    return {
        dbl(&R::bessel_a, u"besselA", I2C, aAddress, 64, 792, 159155, "##.##", u"kHz"),
        dbl(&R::bessel_b, u"besselB", I2C, bAddress, 64, 792, 159155, "##.##", u"kHz"),
        dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
        besselDefault(2.5),
    };
}
const std::vector<Row> kBesselHigh = bessel(0x30, 0x32);
const std::vector<Row> kBesselLow = bessel(0x00, 0x04);

const Row kSource[] = {
    intReg(&R::hwinput0_reg, u"Source", I2CIO, 0x00, 0, 255),
    choice(&R::source, &R::hwinput0_reg, 0, {0, 8}),
};
const Row kHpf[] = {
    intReg(&R::hpf, u"HPF", I2CIO, 0x30, 0, 255),
};

// The stage formula's full-scale factor, 5 / 32768.
constexpr double kScaleFactor = 5.0 / 32768.0;

} // namespace

void Registers::buildLorimel() {
    setGainTable(*hw, kGains, true);
    switch (hw->identity.hwVersion) {
    case 1:
        walk(*this, kStagesScale1);
        walk(*this, kBesselHigh);
        break;
    case 2:
        walk(*this, kStagesScale2);
        walk(*this, kBesselLow);
        break;
    case 128:
        walk(*this, kStagesGain128);
        walk(*this, kGainChoice);
        walk(*this, kBesselHigh);
        break;
    case 129:
        walk(*this, kStagesGain129);
        walk(*this, kGainChoice);
        walk(*this, kBesselLow);
        break;
    default: break;
    }
    // The acquisition scale follows the stage registers (variants 1 and 2; elsewhere these
    // members are absent and the slot changes nothing).
    for (auto* member : {&cfast, &cslow_a, &cslow_b, &cslow_c}) {
        (*member)->getSignal().connect([this](int channel) { updateChannelScale(channel); });
    }
    walk(*this, kSource);
    hw_mode[0] = hwinput0_reg;
    walk(*this, kHpf);
    hw_mode[3] = hpf;
}

void Registers::updateChannelScale(int channel) {
    int first = channel;
    int end = channel + 1;
    if (channel == kAllRegisterChannels) {
        first = 0;
        end = hw->hwProps.nchans;
    }
    const int variant = hw->identity.hwVersion;
    if (variant != 1 && variant != 2) {
        return;
    }
    for (int i = first; i < end; ++i) {
        double b = cfast->getValue(i);
        if (b == 0.0) {
            cfast->setValue(i, 1.0);
            b = 1.0;
        }
        const double c = cslow_a->getValue(i);
        double scale = 0.0;
        if (variant == 1) {
            double d = cslow_b->getValue(i);
            if (d == 0.0) {
                cslow_b->setValue(i, 1.0);
                d = 1.0;
            }
            const double e = cslow_c->getValue(i);
            scale = b * d * kScaleFactor / ((b + c) * (e + d));
        } else {
            scale = b * kScaleFactor / (c + b);
        }
        AcquisitionChannel* queue = hw->getQueue(i);
        const vmu::LockGuard lock(queue->lock);
        queue->scale = scale == 0.0 ? 1.0 : scale;
    }
}

} // namespace OrvanecAPI
