// The register base Reg<T>, the integer register and the shared conversions of the double
// interface.
#include "registers/registers_classes.h"

#include "device/hardware.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace OrvanecAPI {

namespace {

// Holds the write path shared by the integer and double registers, along with the default snapping
// and percentage conversions of the double interface. Steps, defaults and refreshes all end in
// setRaw, which clamps the code, updates the cache, sends the code and then fires the change
// signal, in that order. RegisterInt adds a linear mapping between an integer range starting at 0
// and the codes 0..255.
constexpr const char* kSource = "registers";

// A double that must become an int: NaN, infinities and values outside the int range have
// no int and are refused.
int checkedTruncate(double x, const char* function) {
    // The limits lie one beyond the int range because the cast truncates toward zero:
    // -2147483648.5 still becomes the smallest int, while -2147483649 is refused.
    if (!std::isfinite(x) || x <= static_cast<double>(std::numeric_limits<int>::min()) - 1.0 ||
        x >= static_cast<double>(std::numeric_limits<int>::max()) + 1.0) {
        vmu::raise(kSource, 24, function, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    return static_cast<int>(x);
}

} // namespace

// Takes a long long so that callers can pass a sum or product that would not fit an int.
int clampRegisterCode(long long code) {
    return static_cast<int>(std::clamp<long long>(code, 0, kMaxRegisterCode));
}

// ---- IRegisterDouble ------------------------------------------------------------------------

double IRegisterDouble::fractionToValue(double fraction) {
    const double lo = getMin();
    const double span = getMax() - getMin();
    const double lsb = getLsb();
    // With a range 0..510 the step is 2; fraction 0.25 gives 127.5 / 2 + 0.5 = 64.25, so 64 steps
    // and a result of 128.
    const int steps = checkedTruncate((span * fraction + lo) / lsb + 0.5, "fractionToValue");
    return lsb * steps;
}

double IRegisterDouble::valueToPercent(double value) {
    const double lo = getMin();
    const double span = getMax() - getMin();
    const double p = (value - lo) * 100 / span;
    // In a range 0..8, value 3 gives p = 37.5 and n = 9562; the integer division by 255 then
    // leaves 37.
    const int n = checkedTruncate(p * 255, "valueToPercent");
    return static_cast<double>(n / 255);
}

// ---- Reg<T> ---------------------------------------------------------------------------------

template <class T>
Reg<T>::Reg(Hardware* hw_, T rangeMin, T rangeMax, std::unique_ptr<HWReg> endpoint,
            std::string format_, std::u16string units_)
    : min(rangeMin), max(rangeMax), hwReg(std::move(endpoint)), format(std::move(format_)),
      units(std::move(units_)), hw(hw_) {
    // The members already hold the range, but this call checks it and throws before a cache is
    // made.
    storeRange(rangeMin, rangeMax);
    // Without a device the cache length is worked out from a channel count of 0.
    cache = std::make_shared<ChannelRegisterCache<int>>(
        hw, cacheLengthFor(hw != nullptr ? hw->getChannelCount() : 0));
}

template <class T>
void Reg<T>::storeRange(T rangeMin, T rangeMax) {
    // Equal ends are refused, so later divisions by max - min never divide by zero. A NaN end
    // fails this comparison as well.
    bool valid = rangeMin < rangeMax;
    if constexpr (std::is_floating_point_v<T>) {
        // Two finite ends can still have an infinite span: -1e308 to 1e308 overflows a double,
        // hence the third test.
        valid = valid && std::isfinite(rangeMin) && std::isfinite(rangeMax) &&
                std::isfinite(rangeMax - rangeMin);
    }
    if (!valid) {
        vmu::raise(kSource, 73, "setRange", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    min = rangeMin;
    max = rangeMax;
}

template <class T>
void Reg<T>::applyDefault() {
    if (hwReg) {
        setRaw(kAllRegisterChannels, hwReg->defaultCode);
    }
}

template <class T>
void Reg<T>::setDefaultRaw(int code) {
    hwReg->defaultCode = clampRegisterCode(code);
}

template <class T>
void Reg<T>::refreshChannel(int channel) {
    setRaw(channel, getRaw(channel));
}

template <class T>
void Reg<T>::setRaw(int channel, int code) {
    code = clampRegisterCode(code);
    // The snapshot must be taken before the store, or there would be no old entries to go back to.
    const CachedEntries<int> before(*cache, channel);
    // Stored before the signal fires, so a listener that reads the register sees the new code.
    cache->store(channel, code);
    try {
        hwReg->send(channel, code);
        changeSignal(channel);
    } catch (VELMORA_ERRNUM refused) {
        // The snapshot is given the error itself, and the rethrow lets the caller see the refusal
        // as well. A VELMORA_ERRNUM thrown by a listener also arrives here, because the signal
        // fires inside the try.
        before.undoIfRefused(refused);
        throw;
    }
}

template <class T>
void Reg<T>::stepCode(int channel, int delta) {
    // Widened before adding so the sum cannot overflow. A step past 0 or 255 writes the same code
    // again.
    setRaw(channel, clampRegisterCode(static_cast<long long>(getRaw(channel)) + delta));
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here.
template class Reg<int>;
template class Reg<double>;

// ---- RegisterInt ----------------------------------------------------------------------------

RegisterInt::RegisterInt(Hardware* hw_, int rangeMax, std::unique_ptr<HWReg> endpoint,
                         std::string format_, std::u16string units_)
    : Reg<int>(hw_, 0, rangeMax, std::move(endpoint), std::move(format_), std::move(units_)) {}

void RegisterInt::applyDefault() {
    Reg<int>::applyDefault();
    // Fires even when there is no endpoint and the base call wrote nothing.
    changeSignal(kAllRegisterChannels);
}

bool RegisterInt::allChannelsEqual() { return cache->allChannelsEqual(); }

std::u16string RegisterInt::getText() { return vmu::widen(std::to_string(getValue(0))); }

void RegisterInt::setValue(int channel, int value) {
    // The division truncates: with a maximum of 1000, value 500 becomes code 127 and getValue
    // returns 498. A range of 0..1 is exact, since 1 maps to 255 and back.
    const long long code = (static_cast<long long>(value) - min) * 255 / (max - min);
    setRaw(channel, clampRegisterCode(code));
}

int RegisterInt::getValue(int channel) const {
    const long long code = getRaw(channel);
    return static_cast<int>(min + static_cast<long long>(max - min) * code / 255);
}

int RegisterInt::getDefault() const { return min + hwReg->defaultCode * stepSize(); }

} // namespace OrvanecAPI
