// The register set of a device.
//
// Interim form: only the members and conversions the device interface reaches today. The
// register classes, the per-model tables and the filter conversions replace this file.
#pragma once

#include "velmoraamp.h"

#include <memory>
#include <vector>

namespace OrvanecAPI {

class Hardware;

// An integer register: one cached value per channel.
class IRegisterInt {
public:
    virtual ~IRegisterInt() = default;
    virtual void setValue(int channel, int value) = 0;
    virtual int getValue(int channel) const = 0;
};

// A register backed by nothing: it keeps no value and reads 0 for every channel.
class NullRegisterInt final : public IRegisterInt {
public:
    void setValue(int, int) override {}
    int getValue(int) const override { return 0; }
};

class IRegisterDouble;

class Registers {
public:
    explicit Registers(Hardware* owner);

    Hardware* owner() const { return owner_; }

    // Stimulus each channel (then each utility output) follows.
    std::shared_ptr<IRegisterInt> vcmd_select;

    // Bessel cutoff in kHz of a filter code, and the nearest code of a cutoff.
    double besselValue2Freq(int code) const;
    int besselFreq2Value(double khz) const;
    // High-pass cutoff in Hz of a selector, and the nearest selector of a cutoff.
    double hpfValue2Freq(int selector) const;
    int hpfFreq2Value(double hz) const;

private:
    Hardware* owner_;
};

} // namespace OrvanecAPI
