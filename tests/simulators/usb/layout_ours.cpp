/* The layout of the simulator's own declarations. */
#include "layout.h"
#include "usb_entries.h"

// X and S turn the lines of layout_fields.inc into name and value pairs; the system table uses the
// same text for names.
#define X(record, field) {#record "." #field, offsetof(struct record, field)},
#define S(record) {"sizeof " #record, sizeof(struct record)},
static const usb_layout_entry table[] = {
#include "layout_fields.inc"
};

int usb_layout_ours(const usb_layout_entry** entries) {
    *entries = table;
    return static_cast<int>(sizeof table / sizeof table[0]);
}
