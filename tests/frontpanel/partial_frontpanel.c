/* A FrontPanel library with only three of its entries: the loader must refuse it. */
#include <stddef.h>

static int device_object;

__attribute__((visibility("default"))) void* okUsbFrontPanel_Construct(void) {
    return &device_object;
}

__attribute__((visibility("default"))) void okUsbFrontPanel_Destruct(void* handle) { (void)handle; }

__attribute__((visibility("default"))) int okUsbFrontPanel_GetDeviceCount(void* handle) {
    (void)handle;
    return 1;
}
