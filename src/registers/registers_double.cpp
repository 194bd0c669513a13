// The 8-bit floating registers, forward and reversed.
#include "registers/registers_classes.h"

#include "vmu/vmu.h"

#include <cmath>
#include <locale>
#include <sstream>

namespace OrvanecAPI {

namespace {

// Maps engineering values and percentages to 8-bit codes and back over the range min..max, once
// with the code rising with the value and once with it falling. Writes turn the input into a code
// and hand it to setRaw or stepCode of the base; reads start from getRaw and never alter the
// register. The reversed class reuses the forward arithmetic and mirrors its result as 255 - code,
// so both directions share one set of rounding and range checks.
constexpr const char* kSource = "registers";

// trunc(x) held to 0..255; x must be a number.
int codeOf(double x, const char* function) {
    if (!std::isfinite(x)) {
        vmu::raise(kSource, 19, function, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (x <= 0.0) {
        return 0;
    }
    // Compared before the cast because converting a double beyond the int range to int is
    // undefined.
    if (x >= kMaxRegisterCode) {
        return kMaxRegisterCode;
    }
    return static_cast<int>(x);
}

} // namespace

RegisterDouble::RegisterDouble(Hardware* hw_, double rangeMin, double rangeMax,
                               std::unique_ptr<HWReg> endpoint, std::string format_,
                               std::u16string units_)
    : Reg<double>(hw_, rangeMin, rangeMax, std::move(endpoint), std::move(format_),
                  std::move(units_)) {}

bool RegisterDouble::allChannelsEqual() { return cache->allChannelsEqual(); }

std::u16string RegisterDouble::getText() { return hwReg->label; }

int RegisterDouble::forwardCode(double value) const {
    if (!std::isfinite(value)) {
        vmu::raise(kSource, 42, "valueToRaw", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    // Adding 0.5 makes the truncation in codeOf round to the nearest code: in a range 0..200,
    // value 100 gives 127.5 + 0.5 = 128. Values outside the range land on code 0 or 255, but a
    // finite value so large that the product overflows to infinity is refused by codeOf.
    return codeOf((value - min) * 255 / (max - min) + 0.5, "valueToRaw");
}

int RegisterDouble::percentCode(double percent) {
    if (!std::isfinite(percent)) {
        vmu::raise(kSource, 49, "setPercent", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    return codeOf(percent * 255 / 100 + 0.5, "setPercent");
}

int RegisterDouble::valueToRaw(double value) { return forwardCode(value); }

void RegisterDouble::setDefault(double value) { hwReg->defaultCode = valueToRaw(value); }

void RegisterDouble::setValue(int channel, double value) { setRaw(channel, valueToRaw(value)); }

void RegisterDouble::setRange(double rangeMin, double rangeMax) { storeRange(rangeMin, rangeMax); }

void RegisterDouble::setUnits(std::u16string text) { units = std::move(text); }

double RegisterDouble::getValue(int channel) const {
    // Reads back the value of the stored code, not the value once set: 100 in a range 0..200
    // became code 128 and returns about 100.39.
    return getRaw(channel) * (max - min) / 255 + min;
}

double RegisterDouble::getDefault() { return min + (max - min) / 255 * hwReg->defaultCode; }

void RegisterDouble::setPercent(int channel, double percent) {
    setRaw(channel, percentCode(percent));
}

double RegisterDouble::getPercent(int channel) { return getRaw(channel) / 255.0 * 100; }

void RegisterDouble::increment(int channel) { stepCode(channel, 1); }

void RegisterDouble::decrement(int channel) { stepCode(channel, -1); }

// ---- RegisterDoubleRev ----------------------------------------------------------------------

std::u16string RegisterDoubleRev::getText() {
    std::ostringstream out;
    // The classic locale keeps a plain decimal point whatever the global locale is.
    out.imbue(std::locale::classic());
    out << getValue(0);
    return vmu::widen(out.str());
}

// A higher value is a lower code here, so stepping up subtracts one.
void RegisterDoubleRev::increment(int channel) { stepCode(channel, -1); }

void RegisterDoubleRev::decrement(int channel) { stepCode(channel, 1); }

double RegisterDoubleRev::getValue(int channel) const {
    return (kMaxRegisterCode - getRaw(channel)) * (max - min) / 255 + min;
}

double RegisterDoubleRev::getDefault() {
    return min + (max - min) / 255 * (kMaxRegisterCode - hwReg->defaultCode);
}

// Rounding happens before the mirroring: 100 in a range 0..200 is forward code 128 and so 127
// here, where plain rounding of the mirrored scale would give 128.
int RegisterDoubleRev::valueToRaw(double value) { return kMaxRegisterCode - forwardCode(value); }

void RegisterDoubleRev::setPercent(int channel, double percent) {
    setRaw(channel, kMaxRegisterCode - percentCode(percent));
}

double RegisterDoubleRev::getPercent(int channel) {
    return (kMaxRegisterCode - getRaw(channel)) / 255.0 * 100;
}

} // namespace OrvanecAPI
