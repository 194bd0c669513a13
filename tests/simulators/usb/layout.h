// Sizes and field offsets of the libusb 0.1 records, gathered once from the system's <usb.h> and
// once from the simulator's own declarations, so that a test can compare them.
#ifndef VELMORA_TESTS_SIM_USB_LAYOUT_H
#define VELMORA_TESTS_SIM_USB_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct usb_layout_entry {
    const char* name;
    size_t value;
} usb_layout_entry;

/* Both return the number of entries and set *entries; the system one returns 0 without a header. */
int usb_layout_system(const usb_layout_entry** entries);
int usb_layout_ours(const usb_layout_entry** entries);

#ifdef __cplusplus
}
#endif

#endif
