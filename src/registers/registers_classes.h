// The register classes behind the interfaces:
// - Reg<T>: the base of every register that sits on an endpoint, with the one write path
//   setRaw (cache, then endpoint, then change signal);
// - RegisterInt: enables (0..1) and selectors (0..255);
// - RegisterDouble / RegisterDoubleRev: an engineering value over an 8-bit code, forward or
//   reversed (code 255 = minimum);
// - RegisterIntPair / RegisterPair / RegisterDPair: two registers driven as one;
// - RegisterField, RegisterChoice, RegisterChoiceD, RegisterChoiceExclusiveEnable: bit fields,
//   index-to-code choices and exclusive enables over other registers.
//
// Every code a register sends is held to 0..255: a conversion whose result falls outside
// (a value beyond the range, a percentage above 100, an integer above the maximum) sends the
// nearest end instead, so no 9-bit code ever reaches an 8-bit device register. A value that
// is not a number cannot be converted and throws VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before
// anything changes.
#pragma once

#include "registers/registers_interfaces.h"

#include <memory>
#include <string>
#include <vector>

namespace OrvanecAPI {

// Largest raw code of the 8-bit registers.
inline constexpr int kMaxRegisterCode = 255;

// The nearest code of 0..255.
int clampRegisterCode(long long code);

template <class T>
struct RegInterface;
template <>
struct RegInterface<int> {
    using type = IRegisterInt;
};
template <>
struct RegInterface<double> {
    using type = IRegisterDouble;
};

template <class T>
class Reg : public RegInterface<T>::type {
public:
    // Takes ownership of the endpoint and creates the channel cache (channel count + 128
    // entries, all 0). Sends nothing. A range that is not finite or whose minimum is not below
    // its maximum throws VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (the endpoint is then deleted).
    Reg(Hardware* hw, T rangeMin, T rangeMax, std::unique_ptr<HWReg> endpoint, std::string format,
        std::u16string units);

    // setRaw(0x8000, default code).
    void applyDefault() override;
    // Stores the code, held to 0..255, as the endpoint's default code.
    void setDefaultRaw(int code) override;
    void refreshChannel(int channel) override;
    HWReg* getHWReg() override { return hwReg.get(); }
    std::shared_ptr<ChannelRegisterCache<int>> getChannelCache() override { return cache; }
    ChangeSignal& getSignal() override { return changeSignal; }

    // The write path: stores the code (held to 0..255) for the channel (every channel below
    // the channel count for 0x8000), sends it through the endpoint with the channel unchanged,
    // then fires the change signal with the channel. When the send throws, the signal is not
    // fired and the cache holds the code, unless the device refused the write as busy (the
    // send or a listener threw VELMORA_ERR_DEVICE_CONTENTION): then the entries are put back
    // as they were (CachedEntries).
    void setRaw(int channel, int code);
    // The cached code of a channel (channel 0 for 0x8000).
    int getRaw(int channel) const { return cache->get(channel); }
    const std::string& getFormat() const { return format; }

protected:
    void storeRange(T rangeMin, T rangeMax);
    // (max - min) / 255 in T arithmetic (an integer division for int).
    T stepSize() const { return static_cast<T>((max - min) / 255); }
    // Cached code + delta, clamped to 0..255, written with setRaw.
    void stepCode(int channel, int delta);

    T min;
    T max;
    std::unique_ptr<HWReg> hwReg;
    std::string format;
    std::u16string units;
    std::shared_ptr<ChannelRegisterCache<int>> cache;
    Hardware* hw;
    ChangeSignal changeSignal;
};

extern template class Reg<int>;
extern template class Reg<double>;

// An integer register over 0..max (min is always 0): code = value * 255 / max and
// value = max * code / 255, both in integer arithmetic. With max 1 value 1 is code 255 and
// only code 255 reads as 1.
class RegisterInt : public Reg<int> {
public:
    RegisterInt(Hardware* hw, int rangeMax, std::unique_ptr<HWReg> endpoint, std::string format,
                std::u16string units);

    // Writes the default code to every channel, then fires the change signal with 0x8000
    // once more (listeners hear the default twice; the device gets it once).
    void applyDefault() override;
    bool allChannelsEqual() override;
    // getValue(0) in decimal.
    std::u16string getText() override;
    void setValue(int channel, int value) override;
    int getValue(int channel) const override;

    void increment(int channel) { stepCode(channel, 1); }
    void decrement(int channel) { stepCode(channel, -1); }
    void setRange(int rangeMin, int rangeMax) { storeRange(rangeMin, rangeMax); }
    void setUnits(std::u16string text) { units = std::move(text); }
    int getMin() const { return min; }
    int getMax() const { return max; }
    int getLsb() const { return stepSize(); }
    int getDefault() const;
    std::u16string getUnits() const { return units; }
};

// A value over an 8-bit code: code c stands for min + c * (max - min) / 255; a value converts
// to trunc((value - min) * 255 / (max - min) + 0.5), held to 0..255.
class RegisterDouble : public Reg<double> {
public:
    RegisterDouble(Hardware* hw, double rangeMin, double rangeMax, std::unique_ptr<HWReg> endpoint,
                   std::string format, std::u16string units);

    bool allChannelsEqual() override;
    // The endpoint's label.
    std::u16string getText() override;
    void setDefault(double value) override;
    void setValue(int channel, double value) override;
    void setRange(double rangeMin, double rangeMax) override;
    void setUnits(std::u16string text) override;
    double getValue(int channel) const override;
    double getMin() override { return min; }
    double getMax() override { return max; }
    double getLsb() override { return stepSize(); }
    double getDefault() override;
    std::u16string getUnits() override { return units; }
    void setPercent(int channel, double percent) override;
    double getPercent(int channel) override;
    void increment(int channel) override;
    void decrement(int channel) override;

    // The code of a value, held to 0..255; a NaN or infinite value throws
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
    virtual int valueToRaw(double value);

protected:
    // The forward code of a value, held to 0..255.
    int forwardCode(double value) const;
    // The code of a percentage (100 % = 255), held to 0..255.
    static int percentCode(double percent);
};

// The same register for hardware whose code runs the other way: code 255 is the minimum and
// code 0 the maximum, and increment raises the value (lowers the code).
class RegisterDoubleRev final : public RegisterDouble {
public:
    using RegisterDouble::RegisterDouble;

    // Channel 0's value in general notation with up to six significant digits ("-5.08").
    std::u16string getText() override;
    void increment(int channel) override;
    void decrement(int channel) override;
    double getValue(int channel) const override;
    double getDefault() override;
    int valueToRaw(double value) override;
    void setPercent(int channel, double percent) override;
    double getPercent(int channel) override;
    // Same effect as applyDefault.
    void reapplyDefault() { applyDefault(); }
};

// Two integer registers driven as one. Writes and defaults reach a, then b, then the pair's own
// signal fires (not for setDefaultRaw); reads, text, endpoint and cache are a's. The members
// are shared with their other owners.
class RegisterIntPair : public IRegisterInt {
public:
    RegisterIntPair(std::shared_ptr<IRegisterInt> first, std::shared_ptr<IRegisterInt> second);

    void applyDefault() override;
    void setDefaultRaw(int code) override;
    void refreshChannel(int channel) override;
    bool allChannelsEqual() override { return a->allChannelsEqual(); }
    HWReg* getHWReg() override { return a->getHWReg(); }
    std::u16string getText() override { return a->getText(); }
    std::shared_ptr<ChannelRegisterCache<int>> getChannelCache() override {
        return a->getChannelCache();
    }
    ChangeSignal& getSignal() override { return changeSignal; }
    void setValue(int channel, int value) override;
    int getValue(int channel) const override { return a->getValue(channel); }

protected:
    std::shared_ptr<IRegisterInt> a;
    std::shared_ptr<IRegisterInt> b;
    ChangeSignal changeSignal;
};

// The integer pair over two newly made registers that it alone owns.
class RegisterPair final : public RegisterIntPair {
public:
    RegisterPair(std::unique_ptr<IRegisterInt> first, std::unique_ptr<IRegisterInt> second);
};

// Two double registers driven as one: writes reach a, then b, then the pair's signal; getValue
// is the mean of the two values; every other read and property is a's, and setRange and
// setUnits change a alone.
class RegisterDPair final : public IRegisterDouble {
public:
    // Members shared with their other owners.
    RegisterDPair(std::shared_ptr<IRegisterDouble> first, std::shared_ptr<IRegisterDouble> second);
    // Newly made members (double registers or inner pairs) owned by the pair alone.
    RegisterDPair(std::unique_ptr<IRegisterDouble> first, std::unique_ptr<IRegisterDouble> second);

    void applyDefault() override;
    void setDefaultRaw(int code) override;
    void refreshChannel(int channel) override;
    bool allChannelsEqual() override { return a->allChannelsEqual(); }
    HWReg* getHWReg() override { return a->getHWReg(); }
    std::u16string getText() override { return a->getText(); }
    std::shared_ptr<ChannelRegisterCache<int>> getChannelCache() override {
        return a->getChannelCache();
    }
    ChangeSignal& getSignal() override { return changeSignal; }

    void setDefault(double value) override;
    void setValue(int channel, double value) override;
    void setRange(double rangeMin, double rangeMax) override { a->setRange(rangeMin, rangeMax); }
    void setUnits(std::u16string text) override { a->setUnits(std::move(text)); }
    double getValue(int channel) const override;
    double getMin() override { return a->getMin(); }
    double getMax() override { return a->getMax(); }
    double getLsb() override { return a->getLsb(); }
    double getDefault() override { return a->getDefault(); }
    std::u16string getUnits() override { return a->getUnits(); }
    void setPercent(int channel, double percent) override;
    double getPercent(int channel) override { return a->getPercent(channel); }
    void increment(int channel) override;
    void decrement(int channel) override;

private:
    std::shared_ptr<IRegisterDouble> a;
    std::shared_ptr<IRegisterDouble> b;
    ChangeSignal changeSignal;
};

// Common part of the registers that own no endpoint and keep, per channel, the entry last
// written (a field value or a chosen index) rather than a hardware code.
class RegisterComposite : public IRegisterInt {
public:
    // setValue(0x8000, default entry).
    void applyDefault() override;
    // Replaces the default entry; writes nothing.
    void setDefaultRaw(int value) override { defaultValue = value; }
    // setValue(channel, cached entry); 0x8000 writes channel 0's entry to all.
    void refreshChannel(int channel) override;
    bool allChannelsEqual() override { return cache->allChannelsEqual(); }
    std::shared_ptr<ChannelRegisterCache<int>> getChannelCache() override { return cache; }
    ChangeSignal& getSignal() override { return changeSignal; }
    // The cached entry; no device access.
    int getValue(int channel) const override { return cache->get(channel); }

protected:
    RegisterComposite(Hardware* hw, int defaultEntry);

    Hardware* device;
    int defaultValue;
    std::shared_ptr<ChannelRegisterCache<int>> cache;
    ChangeSignal changeSignal;
};

// A bit field of a parent integer register. A write stores the field value, then for each
// channel (every channel for 0x8000, each written separately) replaces the field's bits of the
// parent's value with ((value & mask) ^ invert) << shift, then fires its own signal.
class RegisterField final : public RegisterComposite {
public:
    // mask is right-aligned (1 for one bit, 7 for three); shift is the lowest bit's position.
    // A negative mask or a shift outside 0..23 throws VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
    RegisterField(Hardware* hw, std::shared_ptr<IRegisterInt> parent, int defaultValue, int mask,
                  int shift, int invert);

    HWReg* getHWReg() override { return parent->getHWReg(); }
    std::u16string getText() override { return parent->getText(); }
    void setValue(int channel, int value) override;

private:
    void writeChannel(int channel, int value);

    std::shared_ptr<IRegisterInt> parent;
    int mask;
    int shift;
    int invert;
};

// An index into a list of codes: choosing index i stores i and writes codes[i] to the target
// once with the same channel argument, then fires its own signal. An index outside the list
// throws VELMORA_ERR_INVALID_CHOICE before anything changes.
class RegisterChoice final : public RegisterComposite {
public:
    RegisterChoice(Hardware* hw, std::shared_ptr<IRegisterInt> target, int defaultIndex,
                   std::vector<unsigned> codes);

    HWReg* getHWReg() override { return target->getHWReg(); }
    std::u16string getText() override { return {}; }
    void setValue(int channel, int index) override;

private:
    std::shared_ptr<IRegisterInt> target;
    std::vector<unsigned> codes;
};

// The same over a list of values and a double target; the value written is the list entry
// truncated toward zero (2.9 -> 2.0, -2.9 -> -2.0).
class RegisterChoiceD final : public RegisterComposite {
public:
    RegisterChoiceD(Hardware* hw, std::shared_ptr<IRegisterDouble> target, int defaultIndex,
                    std::vector<double> values);

    HWReg* getHWReg() override { return target->getHWReg(); }
    std::u16string getText() override { return {}; }
    void setValue(int channel, int index) override;

private:
    std::shared_ptr<IRegisterDouble> target;
    std::vector<double> values;
};

// An index into a list of enable registers: choosing e writes 0 to every other non-empty
// enable in list order, then 1 to enable e (when it is not empty), then fires its own signal.
// The target is only reported (getHWReg), never written. An index outside the list throws
// VELMORA_ERR_INVALID_CHOICE before anything changes.
class RegisterChoiceExclusiveEnable final : public RegisterComposite {
public:
    RegisterChoiceExclusiveEnable(Hardware* hw, std::shared_ptr<IRegisterInt> target,
                                  int defaultIndex,
                                  std::vector<std::shared_ptr<IRegisterInt>> enables);

    HWReg* getHWReg() override { return target->getHWReg(); }
    std::u16string getText() override { return {}; }
    void setValue(int channel, int index) override;

private:
    std::shared_ptr<IRegisterInt> target;
    std::vector<std::shared_ptr<IRegisterInt>> enables;
};

} // namespace OrvanecAPI
