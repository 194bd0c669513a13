// Moving the simulated USB bus's manual clock no faster than the library consumes what the
// device sends. A file that also has the system's <usb.h> includes "usbsim.h" its own way before
// this header.
#pragma once

#include "support/eventually.h"
#include "usbsim.h"

namespace velmora_test {

// Bytes the library may hold unparsed (unparsed() below) when the clock moves on: a bound far
// below what a transport's receive ring holds, and above what a parser may leave of a record
// that has not fully arrived.
constexpr long long kUnparsedBytesMax = 16384;

// Moves the clock in steps of `stepNs`, each once the host has read everything the named device
// queued and the library has parsed all but kUnparsedBytesMax of it (unparsed(): the bytes its
// transport took from the device that its parser has not consumed yet), until condition() holds
// (false when a generous bound passes first): the device never runs ahead of its reader nor of
// the parser behind it, however late the library's threads run.
template <class Unparsed, class Condition>
bool advanceUntil(const char* name, long long stepNs, Unparsed&& unparsed, Condition&& condition) {
    return eventually([&] {
        if (condition()) {
            return true;
        }
        if (usbsim_in_pending(name) == 0 &&
            static_cast<long long>(unparsed()) <= kUnparsedBytesMax) {
            usbsim_clock_advance_ns(stepNs);
        }
        return false;
    });
}

} // namespace velmora_test
