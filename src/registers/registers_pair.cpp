// Paired registers: two registers driven as one.
#include "registers/registers_classes.h"

namespace OrvanecAPI {

// ---- Integer pairs --------------------------------------------------------------------------

RegisterIntPair::RegisterIntPair(std::shared_ptr<IRegisterInt> first,
                                 std::shared_ptr<IRegisterInt> second)
    : a(std::move(first)), b(std::move(second)) {}

void RegisterIntPair::applyDefault() {
    // The members are written in turn, each as a complete register write, and the pair's own
    // signal follows once both are done. If the first throws, the second is not written and the
    // pair does not signal; the other writing methods of both pair classes follow the same order.
    a->applyDefault();
    b->applyDefault();
    changeSignal(kAllRegisterChannels);
}

// Sets defaults only, so no signal is fired.
void RegisterIntPair::setDefaultRaw(int code) {
    a->setDefaultRaw(code);
    b->setDefaultRaw(code);
}

void RegisterIntPair::refreshChannel(int channel) {
    // Each member rewrites its own cached entry, so two members holding different codes stay
    // different.
    a->refreshChannel(channel);
    b->refreshChannel(channel);
    changeSignal(channel);
}

void RegisterIntPair::setValue(int channel, int value) {
    // The value is passed on, not a code, so members with different ranges each work out their own
    // code.
    a->setValue(channel, value);
    b->setValue(channel, value);
    changeSignal(channel);
}

// Takes sole ownership of both registers and turns it into the shared ownership that the base
// stores.
RegisterPair::RegisterPair(std::unique_ptr<IRegisterInt> first,
                           std::unique_ptr<IRegisterInt> second)
    : RegisterIntPair(std::shared_ptr<IRegisterInt>(std::move(first)),
                      std::shared_ptr<IRegisterInt>(std::move(second))) {}

// ---- Double pair ----------------------------------------------------------------------------

RegisterDPair::RegisterDPair(std::shared_ptr<IRegisterDouble> first,
                             std::shared_ptr<IRegisterDouble> second)
    : a(std::move(first)), b(std::move(second)) {}

RegisterDPair::RegisterDPair(std::unique_ptr<IRegisterDouble> first,
                             std::unique_ptr<IRegisterDouble> second)
    : a(std::move(first)), b(std::move(second)) {}

void RegisterDPair::applyDefault() {
    a->applyDefault();
    b->applyDefault();
    changeSignal(kAllRegisterChannels);
}

void RegisterDPair::setDefaultRaw(int code) {
    a->setDefaultRaw(code);
    b->setDefaultRaw(code);
}

void RegisterDPair::refreshChannel(int channel) {
    a->refreshChannel(channel);
    b->refreshChannel(channel);
    changeSignal(channel);
}

void RegisterDPair::setDefault(double value) {
    a->setDefault(value);
    b->setDefault(value);
}

void RegisterDPair::setValue(int channel, double value) {
    a->setValue(channel, value);
    b->setValue(channel, value);
    changeSignal(channel);
}

double RegisterDPair::getValue(int channel) const {
    const double x = a->getValue(channel);
    const double y = b->getValue(channel);
    // The members can differ, through rounding or separate writes, so the pair reports their mean:
    // 10 and 20 read as 15.
    return (x + y) * 0.5;
}

void RegisterDPair::setPercent(int channel, double percent) {
    // A percentage refers to the code span, so members with different ranges receive different
    // values.
    a->setPercent(channel, percent);
    b->setPercent(channel, percent);
    changeSignal(channel);
}

void RegisterDPair::increment(int channel) {
    // Each member steps and clamps on its own. Two forward registers at codes 255 and 250 go to
    // 255 and 251, so a member at its end lets the other catch up.
    a->increment(channel);
    b->increment(channel);
    changeSignal(channel);
}

void RegisterDPair::decrement(int channel) {
    a->decrement(channel);
    b->decrement(channel);
    changeSignal(channel);
}

} // namespace OrvanecAPI
