#include "registers/registers.h"

#include "device/hardware.h"
#include "device/model_traits.h"
#include "vmu/errnum.h"
#include "vmu/vmu.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

namespace OrvanecAPI {

namespace {

constexpr const char* kSource = "registers";

// Each entry of the member list expands to +1, whichever of the three kinds it is, so the sum is
// the number of entries. A changed list stops the build at the assertion until the number there is
// changed too.
#define VELMORA_COUNT(name) +1
constexpr int kMemberCount =
    0 VELMORA_REGISTERS_MEMBERS(VELMORA_COUNT, VELMORA_COUNT, VELMORA_COUNT);
#undef VELMORA_COUNT
static_assert(kMemberCount == 93, "Registers holds 93 named members");

// Filter constants of the Bessel conversions.
constexpr double kBesselCapacitanceNop = 1.1e-9; // farads, no besselF register
constexpr double kBesselCapacitance = 2.045e-9;  // farads, with a besselF register
// The resistance runs linearly from 1000 ohms at code 0 to 201000 ohms at code 255.
constexpr double kBesselBaseOhms = 1000;
constexpr double kBesselSpanOhms = 200000;
constexpr double kBesselSteps = 255;
constexpr double kTwoPi = 6.2831852; // the filter's calibration uses these digits
constexpr double kHertzPerKilohertz = 1000;

// In hertz, indexed by selector. hpfFreq2Value switches at the midpoints of neighbouring corners,
// such as (0.1 + 1) / 2 = 0.55.
constexpr double kHpfCorners[] = {0.1, 1, 10, 100};

} // namespace

CompLimits compLimits;

// True for anything that exists at the path, a directory included. The error_code overload turns a
// failed query into false instead of an exception.
bool file_exists(const char* path) {
    if (path == nullptr) {
        return false;
    }
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(path), ec);
}

// ---- Construction and building ----------------------------------------------------------

Registers::Registers(Hardware* owner_) : hw(owner_) { resetToNull(); }

void Registers::resetToNull() {
    // The endpoint may take a null device because NopReg never touches it; the register itself
    // still gets hw.
    auto nullInt = std::make_shared<RegisterInt>(
        hw, 1, std::make_unique<NopReg>(nullptr, std::u16string(), 0, 0), "#", u"--");
    auto nullDouble = std::make_shared<RegisterDouble>(
        hw, 0.0, 1.0, std::make_unique<NopReg>(nullptr, std::u16string(), 0, 0), "#", u"--");
    nullInt->getChannelCache()->keepsValues = false;
    nullDouble->getChannelCache()->keepsValues = false;
    null_int = nullInt;
    null_double = nullDouble;
// The member list calls one of these macros per entry according to its kind. Entries of the third
// kind are left as they are.
#define VELMORA_RESET_DOUBLE(name) name = null_double;
#define VELMORA_RESET_INT(name) name = null_int;
#define VELMORA_LEAVE(name)
    VELMORA_REGISTERS_MEMBERS(VELMORA_RESET_DOUBLE, VELMORA_RESET_INT, VELMORA_LEAVE)
#undef VELMORA_RESET_DOUBLE
#undef VELMORA_RESET_INT
#undef VELMORA_LEAVE
}

void Registers::refuseAdd() { vmu::raise(kSource, 71, "add", VELMORA_ERR_INTERNAL); }

void Registers::applyDefaults() {
    // The size is read again on each pass, so the walk stays in bounds if the list changes, and an
    // entry appended meanwhile gets its default too. An exception from one register ends the walk
    // before the later ones.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Copied: a default write may run slots that change the list.
        const std::shared_ptr<IRegister> entry = objects[i];
        if (entry) {
            entry->applyDefault();
        }
    }
}

// ---- Lookups --------------------------------------------------------------------------------

IRegisterDouble* Registers::getRegister(int index) {
    switch (index) {
    case 0: return cfast.get();
    case 1: return cslow_a.get();
    case 2: return cslow_b.get();
    case 3: return cslow_c.get();
    case 4: return cslow_d.get();
    case 5: return rseries.get();
    case 6: return leak.get();
    case 7: return jp.get();
    case 8: return jp_fine.get();
    case 9: return leak_fine.get();
    case 10: return icmd_adj.get();
    case 11: return boost_freq.get();
    case 12: return boost_gain.get();
    default: return nullptr;
    }
}

// Indices match getRegister, so 1 is cslow_a there and its enable here. Index 0 and those from 9
// up have no enable and give null.
IRegisterInt* Registers::getRegisterEnable(int index) {
    switch (index) {
    case 1: return cslow_a_en.get();
    case 2: return cslow_b_en.get();
    case 3: return cslow_c_en.get();
    case 4: return cslow_d_en.get();
    case 5: return rseries_en.get();
    case 6: return leak_en.get();
    case 7: return jp_en.get();
    case 8: return jp_fine_en.get();
    default: return nullptr;
    }
}

// Only this member is redirected. The former register lives on while another shared_ptr holds it.
void Registers::disableRegister(std::shared_ptr<IRegisterDouble>& member) { member = null_double; }

void Registers::disableIntRegister(std::shared_ptr<IRegisterInt>& member) { member = null_int; }

int Registers::getHwMode(int address, int channel) {
    // Bits 4 to 7 of the address pick the mode register, so 0x30 to 0x3F all use key 3. Higher
    // bits are ignored. Without a register for the key, the mode reads as 0 for any channel.
    const auto it = hw_mode.find((address >> 4) & 0xF);
    if (it == hw_mode.end() || !it->second) {
        return 0;
    }
    return it->second->getValue(channel);
}

bool Registers::isHwModeUniform(int address) {
    const auto it = hw_mode.find((address >> 4) & 0xF);
    if (it == hw_mode.end() || !it->second) {
        // False therefore means either that the channels differ or that the block has no mode
        // register.
        return false;
    }
    return it->second->allChannelsEqual();
}

// ---- Slots ------------------------------------------------------------------------------------

void Registers::notifyChannelOffsets(int channel) { hw->applyChannelOffsets(channel); }

void Registers::notifyTelegraphs(int) { hw->updateTelegraphs(); }

void Registers::enforceCslowBMinimum(int channel) {
    const double v = cslow_b->getValue(channel);
    // Truncation makes the limit 3: 2.9 becomes 2 and is raised to 3.0, while 3.0 passes and is
    // not written again.
    if (std::trunc(v) > 2) {
        return;
    }
    cslow_b->setValue(channel, 3.0);
}

void Registers::refreshRseries(int) { rseries->refreshChannel(0); }

// ---- Filter value conversions -------------------------------------------------------------

double Registers::besselValue2Freq(int code) {
    // The cast turns a negative code into a very large number, so one comparison covers both ends.
    if (static_cast<unsigned>(code) > 255u) {
        vmu::raise(kSource, 3761, "besselValue2Freq", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    const double c = bessel_f->getHWReg()->isNop() ? kBesselCapacitanceNop : kBesselCapacitance;
    const double ohms = code * kBesselSpanOhms / kBesselSteps + kBesselBaseOhms;
    // The frequency is 1 / (2 pi R C), and the factor 1000 makes it kilohertz. With a besselF
    // register, code 0 gives about 77.8 kHz and code 255 about 0.387 kHz, so a higher code means a
    // lower cutoff.
    const double d = ohms * kTwoPi * c * kHertzPerKilohertz;
    return 1 / d;
}

int Registers::besselFreq2Value(double khz) {
    if (!std::isfinite(khz) || khz <= 0.0) {
        vmu::raise(kSource, 203, "besselFreq2Value", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    const double c = bessel_f->getHWReg()->isNop() ? kBesselCapacitanceNop : kBesselCapacitance;
    const double ohms = 1 / (kTwoPi * khz * c * kHertzPerKilohertz);
    // Solves the besselValue2Freq formula for the code; adding 0.5 makes the later truncation
    // round to nearest. With a besselF register, 1 kHz needs about 77826 ohms, which gives 98.45
    // and so code 98. The result is not limited to 255: 0.1 kHz gives 991.
    const double value = (ohms - kBesselBaseOhms) * kBesselSteps / kBesselSpanOhms + 0.5;
    // A tiny frequency can push the value past int, where the cast would be undefined. No lower
    // check is needed: resistance stays at or above zero, so the value is at least about -0.775,
    // which truncates to 0.
    if (!std::isfinite(value) ||
        value >= static_cast<double>(std::numeric_limits<int>::max()) + 1.0) {
        vmu::raise(kSource, 210, "besselFreq2Value", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    return static_cast<int>(value);
}

double Registers::hpfValue2Freq(int selector) {
    // The model is tested first, so an unsupported model reports its own error even when the
    // selector is bad as well.
    if (!modelTraits(hw->identity.model).highPassConversions) {
        vmu::raise(kSource, 3801, "hpfValue2Freq", errnum::kErrNoHighPassToFrequency);
    }
    if (selector < 0 || selector > 255) {
        vmu::raise(kSource, 220, "hpfValue2Freq", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (selector <= 3) {
        return kHpfCorners[selector];
    }
    // Selectors 4 to 255 are accepted but have no corner in the table.
    return 0.0;
}

int Registers::hpfFreq2Value(double hz) {
    if (!modelTraits(hw->identity.model).highPassConversions) {
        vmu::raise(kSource, 3816, "hpfFreq2Value", errnum::kErrNoHighPassFromFrequency);
    }
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(hz > 0.0)) {
        vmu::raise(kSource, 230, "hpfFreq2Value", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    // A frequency exactly on a threshold goes to the higher selector: 0.55 gives 1. The four table
    // corners map back to their own selectors, and anything from 55 up, infinity included, gives
    // 3.
    if (0.55 > hz) {
        return 0;
    }
    if (5.5 > hz) {
        return 1;
    }
    if (55 > hz) {
        return 2;
    }
    return 3;
}

} // namespace OrvanecAPI
