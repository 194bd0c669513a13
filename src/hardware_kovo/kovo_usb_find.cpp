// The search of one Kovo device by its serial text, which the opening of the link needs.
#include "hardware_kovo/kovo_usb.h"

#include <string>

namespace OrvanecAPI {

namespace {

constexpr int kovoVendor = 0x1FEB;

bool isKovo(const struct usb_device* device) {
    return device->descriptor.idVendor == kovoVendor && device->descriptor.idProduct >= 3 &&
           device->descriptor.idProduct <= 255;
}

// The serial text of an open device: each byte of its serial-number string as two lower-case
// hexadecimal digits, or "NA" when it has none or it cannot be read; at most 255 characters.
std::u16string serialText(usb_dev_handle* handle, const struct usb_device* device) {
    char text[256] = {};
    if (device->descriptor.iSerialNumber == 0 ||
        usb_get_string_simple(handle, device->descriptor.iSerialNumber, text, sizeof text) <= 0) {
        return u"NA";
    }
    text[sizeof text - 1] = '\0';
    static constexpr char digits[] = "0123456789abcdef";
    std::u16string out;
    for (const char* p = text; *p != '\0' && out.size() < 255; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        out.push_back(static_cast<char16_t>(digits[b >> 4]));
        if (out.size() < 255) {
            out.push_back(static_cast<char16_t>(digits[b & 0xF]));
        }
    }
    return out;
}

} // namespace

usb_dev_handle* KovoUsb::findDevice(const std::u16string& wanted) {
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device != nullptr; device = device->next) {
            if (!isKovo(device)) {
                continue;
            }
            usb_dev_handle* handle = usb_open(device);
            if (handle == nullptr) {
                continue;
            }
            if (serialText(handle, device) == wanted) {
                productId = device->descriptor.idProduct;
                return handle;
            }
            (void)usb_release_interface(handle, 0);
            (void)usb_close(handle);
        }
    }
    return nullptr;
}

} // namespace OrvanecAPI
