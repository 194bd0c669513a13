/* The libusb 0.1 entries of the simulated USB bus, with the structures they hand out.
 *
 * The structures follow the public binary layout of libusb 0.1 on Linux field by field, so a
 * program built against the system's <usb.h> reads them unchanged; tests compare the sizes and
 * offsets with the installed header. Only the fields a host reads are filled in meaningfully.
 */
#ifndef VELMORA_SIM_USB_ENTRIES_H
#define VELMORA_SIM_USB_ENTRIES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define USBSIM_EXPORT __attribute__((visibility("default")))
#else
#define USBSIM_EXPORT
#endif

#define USBSIM_PATH_MAX 4096 /* the path length the layout of the bus and device records uses */

struct usb_endpoint_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
    uint8_t bRefresh;
    uint8_t bSynchAddress;
    unsigned char* extra;
    int extralen;
};

struct usb_interface_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
    struct usb_endpoint_descriptor* endpoint;
    unsigned char* extra;
    int extralen;
};

struct usb_interface {
    struct usb_interface_descriptor* altsetting;
    int num_altsetting;
};

struct usb_config_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
    struct usb_interface* interface;
    unsigned char* extra;
    int extralen;
};

/* 18 bytes, no padding, as on the wire. */
struct usb_device_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
} __attribute__((packed));

struct usb_bus;

struct usb_device {
    struct usb_device* next;
    struct usb_device* prev;
    char filename[USBSIM_PATH_MAX + 1];
    struct usb_bus* bus;
    struct usb_device_descriptor descriptor;
    struct usb_config_descriptor* config;
    void* dev;
    uint8_t devnum;
    unsigned char num_children;
    struct usb_device** children;
};

struct usb_bus {
    struct usb_bus* next;
    struct usb_bus* prev;
    char dirname[USBSIM_PATH_MAX + 1];
    struct usb_device* devices;
    uint32_t location;
    struct usb_device* root_dev;
};

/* Opaque to callers. */
typedef struct usb_dev_handle usb_dev_handle;

USBSIM_EXPORT void usb_init(void);
USBSIM_EXPORT int usb_find_busses(void);
USBSIM_EXPORT int usb_find_devices(void);
USBSIM_EXPORT struct usb_bus* usb_get_busses(void);
USBSIM_EXPORT usb_dev_handle* usb_open(struct usb_device* dev);
USBSIM_EXPORT int usb_close(usb_dev_handle* dev);
/* The entry has the name of the record, as in libusb 0.1; C++ code names the record with its
 * struct tag. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif
USBSIM_EXPORT struct usb_device* usb_device(usb_dev_handle* dev);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
USBSIM_EXPORT int usb_get_string_simple(usb_dev_handle* dev, int index, char* buf, size_t buflen);
USBSIM_EXPORT int usb_set_configuration(usb_dev_handle* dev, int configuration);
USBSIM_EXPORT int usb_claim_interface(usb_dev_handle* dev, int interface);
USBSIM_EXPORT int usb_release_interface(usb_dev_handle* dev, int interface);
USBSIM_EXPORT int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size,
                                 int timeout);
USBSIM_EXPORT int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout);
USBSIM_EXPORT int usb_clear_halt(usb_dev_handle* dev, unsigned int ep);
USBSIM_EXPORT int usb_reset(usb_dev_handle* dev);
USBSIM_EXPORT char* usb_strerror(void);

#ifdef __cplusplus
}
#endif

#endif
