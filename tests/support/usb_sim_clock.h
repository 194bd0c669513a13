// Moving the simulated USB bus's manual clock no faster than the host reads. A file that also
// has the system's <usb.h> includes "usbsim.h" its own way before this header.
#pragma once

#include "support/eventually.h"
#include "usbsim.h"

namespace velmora_test {

// Moves the clock in steps of `stepNs`, each once the host has read everything the named device
// queued, until condition() holds (false when a generous bound passes first): the device never
// runs ahead of its reader, however late the transport's thread runs.
template <class Condition>
bool advanceUntil(const char* name, long long stepNs, Condition&& condition) {
    return eventually([&] {
        if (condition()) {
            return true;
        }
        if (usbsim_in_pending(name) == 0) {
            usbsim_clock_advance_ns(stepNs);
        }
        return false;
    });
}

} // namespace velmora_test
