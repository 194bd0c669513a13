/* The layout as the system's libusb 0.1 header declares it (only compiled against, never linked). */
#include "layout.h"

#ifdef VELMORA_HAVE_SYSTEM_USB_H
#include <usb.h>

#define X(record, field) {#record "." #field, offsetof(struct record, field)},
#define S(record) {"sizeof " #record, sizeof(struct record)},
static const usb_layout_entry table[] = {
#include "layout_fields.inc"
};

int usb_layout_system(const usb_layout_entry** entries) {
    *entries = table;
    return static_cast<int>(sizeof table / sizeof table[0]);
}
#else
int usb_layout_system(const usb_layout_entry** entries) {
    *entries = nullptr;
    return 0;
}
#endif
