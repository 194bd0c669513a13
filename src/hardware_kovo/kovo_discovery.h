// Finding Kovo amplifiers on the USB buses (libusb 0.1) and naming them.
//
// A Kovo is a device of vendor 0x1FEB with a product id from 3 to 255 (the vendor's ids 0 to 2
// are the Tavik). It is named by its serial text: each byte of its serial-number string as two
// lower-case hexadecimal digits, or "NA" when the device cannot be opened or has no readable
// serial-number string. The device list keeps the first 31 characters of that text (the width
// of the record's field), and the search compares the same 31 characters, so that every listed
// device can be opened under the text it was listed with.
//
// Threads: the listing and the search use libusb's process-wide bus list; callers hold the
// enumeration lock around them (velmora_enumerate and the construction of a device).
#pragma once

#include "velmoraamp.h"

#include <string>
#include <vector>

struct usb_dev_handle;
struct usb_device;

namespace OrvanecAPI {

inline constexpr int kKovoVendorId = 0x1FEB;
inline constexpr int kKovoProductMin = 3;
inline constexpr int kKovoProductMax = 255;
// Characters of the serial text that the device list keeps and the search compares.
inline constexpr int kKovoSerialChars = 31;

// Whether a device descriptor with these ids is a Kovo.
bool kovo_device_matches(int vendorId, int productId);

// Writes the hexadecimal text of `text` (up to its first zero byte) into out: at most n - 1
// characters, then a terminating zero. Nothing is written for n below 1.
void kovo_serial_to_hex(const char* text, char16_t* out, int n);

// The serial text of an opened device, cut to kKovoSerialChars characters: "NA" when it has no
// serial-number string or the string cannot be read.
std::u16string kovo_serial_text(usb_dev_handle* handle, const struct usb_device* device);

// Appends one record per attached Kovo, in bus order and within a bus in libusb's device order,
// each the description of user configuration 0 of its product id. Rescans the buses first.
// Records already in the list stay.
void kovo_enumerate_devices(std::vector<velmora_hw_props>& list);

// Opens the first Kovo, in the listing's order, that can be opened and whose serial text equals
// serial (exactly, case included), and returns its handle, not configured and with no
// interface claimed; stores its product id in *productId. Every other device it opened is
// closed again. Null when none matches. The caller has rescanned the buses just before.
usb_dev_handle* kovo_find_device(const std::u16string& serial, int* productId);

} // namespace OrvanecAPI
