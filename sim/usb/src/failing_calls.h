// Calls that fail on request (usbsim_fail_next): which set-up calls and transfers of a named
// device are to fail next, and how. The libusb entries of bus.cpp ask here with the bus lock
// held; this part keeps its own lock, always taken after the bus lock and never while calling
// back into the bus.
#ifndef VELMORA_SIM_USB_FAILING_CALLS_H
#define VELMORA_SIM_USB_FAILING_CALLS_H

#include <vector>

namespace usbsim_failing {

// Whether a call of this kind (USBSIM_FAIL_*) on the device is to end as requested instead of
// going ahead; if so, uses up one of the pending ones and stores what the call returns in
// result: the negative errno of the failing kinds, 0 for an empty read.
bool take(const char* device, int kind, int* result);

// Whether a bulk write of these bytes to a Kovo holds the header of a Reset packet (type 0x80),
// the packets framed from where the device's reception stands: `partial` holds the bytes of the
// packet it has begun to receive (empty at a packet boundary).
bool carriesKovoReset(const unsigned char* bytes, int count,
                      const std::vector<unsigned char>& partial);

// Wakes the bulk reads that wait, so that they see a zero-length packet asked for meanwhile.
// Called without this part's lock.
void wakeWaitingReads();

// Drops what is pending for the device (null: for every device); the bus calls it whenever a
// device of that name is attached or detached, so that nothing carries over to another device.
void forget(const char* device);

} // namespace usbsim_failing

#endif
