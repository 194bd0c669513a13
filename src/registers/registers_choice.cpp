// Bit fields, choices and exclusive enables: integer registers that own no endpoint and write
// other registers.
#include "registers/registers_classes.h"

#include "device/hardware.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <cmath>

namespace OrvanecAPI {

namespace {

constexpr const char* kSource = "registers";

// Channel count + 128 entries, as every register cache.
std::shared_ptr<ChannelRegisterCache<int>> makeCache(Hardware* hw) {
    // The length is fixed here from the channel count at construction. A null device counts as
    // zero channels, which leaves just the 128 extra entries.
    return std::make_shared<ChannelRegisterCache<int>>(
        hw, cacheLengthFor(hw != nullptr ? hw->getChannelCount() : 0));
}

// An index of a list of `size` entries; anything else is refused before anything changes.
std::size_t checkedIndex(int index, std::size_t size, const char* function) {
    // The sign is tested before the cast, because a negative int turns into a huge unsigned
    // number. An empty list refuses every index, 0 included.
    if (index < 0 || static_cast<std::size_t>(index) >= size) {
        vmu::raise(kSource, 26, function, VELMORA_ERR_INVALID_CHOICE);
    }
    return static_cast<std::size_t>(index);
}

} // namespace

// ---- Common part ----------------------------------------------------------------------------

RegisterComposite::RegisterComposite(Hardware* hw, int defaultEntry)
    : device(hw), defaultValue(defaultEntry), cache(makeCache(hw)) {}

// The default takes the same virtual path as a caller's write, so for the choice classes a default
// index outside the list is refused here, not in the constructor.
void RegisterComposite::applyDefault() { setValue(kAllRegisterChannels, defaultValue); }

// This is a full write, so the other registers are written and the change signal fires again
// although the entry stays the same.
void RegisterComposite::refreshChannel(int channel) { setValue(channel, cache->get(channel)); }

// ---- RegisterField --------------------------------------------------------------------------

RegisterField::RegisterField(Hardware* hw, std::shared_ptr<IRegisterInt> parent_, int defaultValue_,
                             int mask_, int shift_, int invert_)
    : RegisterComposite(hw, defaultValue_), parent(std::move(parent_)), mask(mask_), shift(shift_),
      invert(invert_) {
    if (mask < 0 || shift < 0 || shift > 23) {
        vmu::raise(kSource, 49, "RegisterField", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
}

void RegisterField::writeChannel(int channel, int value) {
    const auto m = static_cast<unsigned>(mask);
    // The parent's current value is the starting point, so fields that share this parent keep
    // their bits.
    const auto p = static_cast<unsigned>(parent->getValue(channel));
    // With mask 7, shift 2 and invert 0, value 5 gives 5 << 2 = 20. With mask 1, shift 3 and
    // invert 1, value 0 gives 1 << 3 = 8, an active-low bit.
    const unsigned bits = ((static_cast<unsigned>(value) & m) ^ static_cast<unsigned>(invert))
                          << static_cast<unsigned>(shift);
    // The field is cleared before the OR, otherwise a bit going from 1 to 0 would stay set. A
    // parent value of 255 with the mask 7, shift 2, value 5 example becomes 227 | 20 = 247.
    const unsigned updated = (p & ~(m << static_cast<unsigned>(shift))) | bits;
    parent->setValue(channel, static_cast<int>(updated));
}

void RegisterField::setValue(int channel, int value) {
    // The old entries must be captured before the store below overwrites them.
    const CachedEntries<int> before(*cache, channel);
    // The value is kept unmasked: with mask 7, writing 9 puts 1 into the parent but getValue
    // returns 9.
    cache->store(channel, value);
    try {
        if (channel == kAllRegisterChannels) {
            // The parent's remaining bits may differ between channels, so each channel needs its
            // own read and write; a single broadcast would copy one channel's bits to the others.
            for (int c = 0; c < device->getChannelCount(); ++c) {
                writeChannel(c, value);
            }
        } else {
            writeChannel(channel, value);
        }
        // Listeners hear one signal with the caller's channel, after the last parent write. It
        // sits inside the try, so a listener that throws is handled like a failed write.
        changeSignal(channel);
    } catch (VELMORA_ERRNUM refused) {
        before.undoIfRefused(refused);
        throw;
    }
}

// ---- RegisterChoice -------------------------------------------------------------------------

RegisterChoice::RegisterChoice(Hardware* hw, std::shared_ptr<IRegisterInt> target_,
                               int defaultIndex, std::vector<unsigned> codes_)
    : RegisterComposite(hw, defaultIndex), target(std::move(target_)), codes(std::move(codes_)) {}

void RegisterChoice::setValue(int channel, int index) {
    const std::size_t i = checkedIndex(index, codes.size(), "RegisterChoice::setValue");
    const CachedEntries<int> before(*cache, channel);
    // The index is cached rather than the code, so two indexes with equal codes remain
    // distinguishable on reading.
    cache->store(channel, index);
    try {
        // The entry goes through the target's own setValue, so a target that scales its values
        // treats it as a value, not as a raw code.
        target->setValue(channel, static_cast<int>(codes[i]));
        changeSignal(channel);
    } catch (VELMORA_ERRNUM refused) {
        before.undoIfRefused(refused);
        throw;
    }
}

// ---- RegisterChoiceD ------------------------------------------------------------------------

RegisterChoiceD::RegisterChoiceD(Hardware* hw, std::shared_ptr<IRegisterDouble> target_,
                                 int defaultIndex, std::vector<double> values_)
    : RegisterComposite(hw, defaultIndex), target(std::move(target_)), values(std::move(values_)) {}

void RegisterChoiceD::setValue(int channel, int index) {
    const std::size_t i = checkedIndex(index, values.size(), "RegisterChoiceD::setValue");
    const CachedEntries<int> before(*cache, channel);
    cache->store(channel, index);
    try {
        target->setValue(channel, std::trunc(values[i]));
        changeSignal(channel);
    } catch (VELMORA_ERRNUM refused) {
        before.undoIfRefused(refused);
        throw;
    }
}

// ---- RegisterChoiceExclusiveEnable ----------------------------------------------------------

RegisterChoiceExclusiveEnable::RegisterChoiceExclusiveEnable(
    Hardware* hw, std::shared_ptr<IRegisterInt> target_, int defaultIndex,
    std::vector<std::shared_ptr<IRegisterInt>> enables_)
    : RegisterComposite(hw, defaultIndex), target(std::move(target_)),
      enables(std::move(enables_)) {}

void RegisterChoiceExclusiveEnable::setValue(int channel, int index) {
    const std::size_t e =
        checkedIndex(index, enables.size(), "RegisterChoiceExclusiveEnable::setValue");
    const CachedEntries<int> before(*cache, channel);
    cache->store(channel, index);
    try {
        // The others are switched off before the chosen one goes on, so this sequence does not
        // turn on a second enable beside an active one. Choosing an empty slot leaves them all
        // off: with {a, empty, b}, index 1 writes 0 to a and b.
        for (std::size_t k = 0; k < enables.size(); ++k) {
            if (k != e && enables[k]) {
                enables[k]->setValue(channel, 0);
            }
        }
        if (enables[e]) {
            enables[e]->setValue(channel, 1);
        }
        changeSignal(channel);
    } catch (VELMORA_ERRNUM refused) {
        before.undoIfRefused(refused);
        throw;
    }
}

} // namespace OrvanecAPI
