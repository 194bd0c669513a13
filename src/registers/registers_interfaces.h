// The register interfaces. Every amplifier register is reached through IRegisterInt (an
// integer value: enables, selectors, choices, bit fields, pairs of them) or IRegisterDouble
// (an engineering value: capacitances, resistances, voltages, filter settings); both derive
// from IRegister, which carries what all registers share.
//
// Conventions of every register operation:
// - A channel is a channel index, or 0x8000 for all channels: a write to 0x8000 writes every
//   channel below the device's channel count, a read of 0x8000 reads channel 0. Channels are
//   checked by the device's channel operations; a register only refuses (with
//   VELMORA_ERR_INVALID_CHANNEL) a channel outside its cache.
// - A code is the raw 8-bit value the device receives (0..255).
// - Every write fires the register's change signal after the device has been written; its
//   listeners run synchronously on the writing thread, in the order they were connected, and
//   may write registers themselves (the register whose signal runs included).
#pragma once

#include "registers/channelregistercache.h"
#include "registers/hwreg.h"

#include <boost/signals2/signal.hpp>

#include <memory>
#include <string>

namespace OrvanecAPI {

// Fired after every write with the channel written (0x8000 after an all-channels write).
using ChangeSignal = boost::signals2::signal<void(int)>;

// The operations every register shares. Every register class replaces each of them; a class
// that misses one cannot be made. Each class owns its change signal: the signal a register
// fires is the one getSignal returns.
class IRegister {
public:
    virtual ~IRegister() = default;

    // Writes the default of the register to every channel.
    virtual void applyDefault() = 0;
    // Replaces the default code (or default index or field value); writes nothing.
    virtual void setDefaultRaw(int code) = 0;
    // Writes the cached entry of the channel again; 0x8000 writes channel 0's to all.
    virtual void refreshChannel(int channel) = 0;
    // True when every channel's cached entry equals channel 0's.
    virtual bool allChannelsEqual() = 0;
    // The endpoint; the caller does not own it.
    virtual HWReg* getHWReg() = 0;
    // Display text of the register.
    virtual std::u16string getText() = 0;
    // The per-channel cache (shared: the caller may keep it).
    virtual std::shared_ptr<ChannelRegisterCache<int>> getChannelCache() = 0;
    // The signal fired after every write of this register.
    virtual ChangeSignal& getSignal() = 0;

protected:
    IRegister() = default;
    IRegister(const IRegister&) = delete;
    IRegister& operator=(const IRegister&) = delete;
};

class IRegisterInt : public IRegister {
public:
    virtual void setValue(int channel, int value) = 0;
    virtual int getValue(int channel) const = 0;
};

class IRegisterDouble : public IRegister {
public:
    // Default code := the code of the value; writes nothing.
    virtual void setDefault(double value) = 0;
    virtual void setValue(int channel, double value) = 0;
    // Sets the range the codes 0..255 span. A range that is not finite or whose minimum is
    // not below its maximum throws VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE and changes nothing.
    virtual void setRange(double min, double max) = 0;
    virtual void setUnits(std::u16string units) = 0;
    virtual double getValue(int channel) const = 0;
    virtual double getMin() = 0;
    virtual double getMax() = 0;
    // Value step of one code: (max - min) / 255.
    virtual double getLsb() = 0;
    // Value of the default code.
    virtual double getDefault() = 0;
    virtual std::u16string getUnits() = 0;
    // Writes the code of a percentage of the code span (100 % = code 255).
    virtual void setPercent(int channel, double percent) = 0;
    virtual double getPercent(int channel) = 0;
    // A fraction 0..1 of the range snapped to whole multiples of the value step (counted
    // from 0, not from the minimum): lsb * int((span * fraction + min) / lsb + 0.5).
    // A result that is not finite or leaves the int range throws
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
    virtual double fractionToValue(double fraction);
    // The whole percentage of the range the value reaches, truncated: int(int(p * 255) / 255)
    // with p = (value - min) * 100 / span. Non-finite or int-overflowing intermediate values
    // throw VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
    virtual double valueToPercent(double value);
    // One code step up or down in value, clamped to the code span; writes (and signals)
    // even when the code stays where it was.
    virtual void increment(int channel) = 0;
    virtual void decrement(int channel) = 0;
};

} // namespace OrvanecAPI
