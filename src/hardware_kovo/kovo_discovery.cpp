/*
 * Lists the attached Kovo amplifiers and opens one by its serial text. Both paths walk the USB bus
 * list, filter by vendor and product id and build the text through the same function, so a text
 * from the list matches again in the search. Listing rescans the buses and closes each handle it
 * opened; the search relies on an earlier rescan and hands the matching handle to its caller, who
 * then owns it.
 */
#include "hardware_kovo/kovo_discovery.h"

#include "hardware_kovo/hardware_kovo_props.h"
#include "hardware_kovo/kovo_usb.h"
#include "vmu/usb_bus.h"

#include <usb.h>

#include <array>

namespace OrvanecAPI {

namespace {

constexpr int kStringBufferSize = 256;
constexpr char16_t kNoSerial[] = u"NA";

} // namespace

bool kovo_device_matches(int vendorId, int productId) {
    return vendorId == kKovoVendorId && productId >= kKovoProductMin &&
           productId <= kKovoProductMax;
}

void kovo_serial_to_hex(const char* text, char16_t* out, int n) {
    if (out == nullptr || n < 1) {
        return;
    }
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    int written = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        // The unsigned cast keeps bytes from 0x80 up from turning negative, which would make the
        // shifted nibble a negative index into kDigits.
        const auto byte = static_cast<unsigned char>(*p);
        for (const int nibble : {byte >> 4, byte & 0xF}) {
            // The limit is checked per digit, so the cut can fall inside a byte: with n = 32, 15
            // whole bytes fit and the 16th gives just its high digit.
            if (written >= n - 1) {
                out[written] = u'\0';
                return;
            }
            out[written++] = kDigits[nibble];
        }
    }
    out[written] = u'\0';
}

std::u16string kovo_serial_text(usb_dev_handle* handle, const struct usb_device* device) {
    // An index of 0 is how a USB descriptor says that there is no serial-number string, so no
    // request is sent.
    if (handle == nullptr || device == nullptr || device->descriptor.iSerialNumber == 0) {
        return kNoSerial;
    }
    // One element more than the size passed to the read, so that the terminator below has a place
    // even when the read fills all 256 bytes.
    std::array<char, kStringBufferSize + 1> text{};
    const int length = usb_get_string_simple(handle, device->descriptor.iSerialNumber, text.data(),
                                             kStringBufferSize);
    if (length <= 0) {
        return kNoSerial;
    }
    // The string ends at its first zero byte, and never past what the call wrote.
    text[static_cast<std::size_t>(length < kStringBufferSize ? length : kStringBufferSize)] = '\0';
    std::array<char16_t, kKovoSerialChars + 1> hex{};
    kovo_serial_to_hex(text.data(), hex.data(), static_cast<int>(hex.size()));
    return hex.data();
}

void kovo_enumerate_devices(std::vector<velmora_hw_props>& list) {
    vmu::usb_rescan();
    vmu::usb_walk([&list](struct usb_device* device) {
        if (!kovo_device_matches(device->descriptor.idVendor, device->descriptor.idProduct)) {
            return false;
        }
        // Stays "NA" when the open fails, so such a device is still listed, although the search
        // cannot open it.
        std::u16string serial = kNoSerial;
        if (usb_dev_handle* handle = usb_open(device)) {
            serial = kovo_serial_text(handle, device);
            usb_release_interface(handle, 0);
            usb_close(handle);
        }
        velmora_hw_props props{};
        velmora_hw_props_ex_01 propsEx{};
        build_kovo_props(VELMORA_HW_MODEL_KOVO, device->descriptor.idProduct, 0, serial, &props,
                         &propsEx);
        list.push_back(props);
        // False keeps the walk going to the next device; the search returns true to end it at its
        // first match.
        return false;
    });
}

usb_dev_handle* kovo_find_device(const std::u16string& serial, int* productId) {
    usb_dev_handle* found = nullptr;
    vmu::usb_walk([&](struct usb_device* device) {
        if (!kovo_device_matches(device->descriptor.idVendor, device->descriptor.idProduct)) {
            return false;
        }
        usb_dev_handle* handle = usb_open(device);
        if (handle == nullptr) {
            return false; // a device that cannot be opened is never found, not even as "NA"
        }
        if (kovo_serial_text(handle, device) == serial) {
            if (productId != nullptr) {
                *productId = device->descriptor.idProduct;
            }
            found = handle;
            return true;
        }
        usb_release_interface(handle, 0);
        usb_close(handle);
        return false;
    });
    return found;
}

usb_dev_handle* KovoUsb::findDevice(const std::u16string& wanted) {
    return kovo_find_device(wanted, &productId);
}

} // namespace OrvanecAPI
