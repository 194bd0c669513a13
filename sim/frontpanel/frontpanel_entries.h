/* Entry points of the simulated FrontPanel library (libokFrontPanel.so).
 *
 * These are the device ("okUsbFrontPanel_") and clock-configuration ("okPLL22150_") entries that
 * the library's FPGA back end binds by name after loading the FrontPanel library. Every entry
 * takes the handle returned by its Construct entry first. Integers are 32-bit; booleans are ints
 * (0 = false). Entries that report success return 0 (FPSIM_OK) and a negative FPSIM_E_* code on
 * failure; the transfer entries return the number of bytes moved or a negative code.
 *
 * Texts are written NUL-terminated into a caller buffer whose size the caller passes; a text
 * that does not fit is cut, so no entry ever writes beyond the buffer.
 */
#ifndef VELMORA_SIM_FRONTPANEL_ENTRIES_H
#define VELMORA_SIM_FRONTPANEL_ENTRIES_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FPSIM_EXPORT __attribute__((visibility("default")))
#else
#define FPSIM_EXPORT
#endif

/* Opaque handles: one per device object and one per clock-configuration object. */
typedef struct fpsim_device_handle* okUsbFrontPanel_HANDLE;
typedef struct fpsim_pll_handle* okPLL22150_HANDLE;

/* Result codes of the entries. */
enum {
    FPSIM_OK = 0,
    FPSIM_E_FAILED = -1,         /* generic failure */
    FPSIM_E_TIMEOUT = -2,        /* a pipe read found no data within the time-out */
    FPSIM_E_NOT_OPEN = -3,       /* the handle has no open module */
    FPSIM_E_NOT_FOUND = -4,      /* no attached module with that serial */
    FPSIM_E_BUSY = -5,           /* the module is open through another handle */
    FPSIM_E_UNPLUGGED = -6,      /* the module was unplugged */
    FPSIM_E_NOT_CONFIGURED = -7, /* the FPGA holds no design */
    FPSIM_E_INVALID_ENDPOINT =
        -8, /* endpoint outside the range of the operation or not in the design */
    FPSIM_E_INVALID_BLOCK_SIZE = -9, /* block size not accepted or not dividing the length */
    FPSIM_E_INVALID_ARGUMENT = -10,  /* null pointer, bad length, bad bit number */
    FPSIM_E_FILE = -11,              /* bit file missing or unreadable */
    FPSIM_E_BAD_BITFILE = -12,       /* bit file of another design or not a bit file */
    FPSIM_E_MALFORMED = -13,         /* a command packet or image the design does not accept */
    FPSIM_E_TRANSFER = -14           /* an injected transfer failure */
};

/* Device object. */
FPSIM_EXPORT okUsbFrontPanel_HANDLE okUsbFrontPanel_Construct(void);
FPSIM_EXPORT void okUsbFrontPanel_Destruct(okUsbFrontPanel_HANDLE h);
FPSIM_EXPORT int okUsbFrontPanel_GetDeviceCount(okUsbFrontPanel_HANDLE h);
FPSIM_EXPORT void okUsbFrontPanel_GetDeviceListSerial(okUsbFrontPanel_HANDLE h, int index,
                                                      char* buffer, int length);
FPSIM_EXPORT int okUsbFrontPanel_OpenBySerial(okUsbFrontPanel_HANDLE h, const char* serial);
FPSIM_EXPORT void okUsbFrontPanel_GetSerialNumber(okUsbFrontPanel_HANDLE h, char* buffer,
                                                  int length);
/* The device ID: byte 0 the device type, byte 1 the hardware version, then any further bytes. */
FPSIM_EXPORT void okUsbFrontPanel_GetDeviceID(okUsbFrontPanel_HANDLE h, char* buffer, int length);
FPSIM_EXPORT int okUsbFrontPanel_GetPLL22150Configuration(okUsbFrontPanel_HANDLE h,
                                                          okPLL22150_HANDLE pll);
FPSIM_EXPORT int okUsbFrontPanel_SetPLL22150Configuration(okUsbFrontPanel_HANDLE h,
                                                          okPLL22150_HANDLE pll);
FPSIM_EXPORT int okUsbFrontPanel_ConfigureFPGA(okUsbFrontPanel_HANDLE h, const char* bitFile);
FPSIM_EXPORT int okUsbFrontPanel_ResetFPGA(okUsbFrontPanel_HANDLE h);
FPSIM_EXPORT void okUsbFrontPanel_UpdateWireIns(okUsbFrontPanel_HANDLE h);
FPSIM_EXPORT int okUsbFrontPanel_SetWireInValue(okUsbFrontPanel_HANDLE h, int ep,
                                                unsigned int value, unsigned int mask);
FPSIM_EXPORT void okUsbFrontPanel_UpdateWireOuts(okUsbFrontPanel_HANDLE h);
FPSIM_EXPORT unsigned int okUsbFrontPanel_GetWireOutValue(okUsbFrontPanel_HANDLE h, int ep);
FPSIM_EXPORT int okUsbFrontPanel_ActivateTriggerIn(okUsbFrontPanel_HANDLE h, int ep, int bit);
FPSIM_EXPORT void okUsbFrontPanel_UpdateTriggerOuts(okUsbFrontPanel_HANDLE h);
FPSIM_EXPORT int okUsbFrontPanel_WriteToPipeIn(okUsbFrontPanel_HANDLE h, int ep, int length,
                                               const unsigned char* data);
FPSIM_EXPORT int okUsbFrontPanel_WriteToBlockPipeIn(okUsbFrontPanel_HANDLE h, int ep, int blockSize,
                                                    int length, const unsigned char* data);
FPSIM_EXPORT int okUsbFrontPanel_ReadFromPipeOut(okUsbFrontPanel_HANDLE h, int ep, int length,
                                                 unsigned char* data);
FPSIM_EXPORT int okUsbFrontPanel_ReadFromBlockPipeOut(okUsbFrontPanel_HANDLE h, int ep,
                                                      int blockSize, int length,
                                                      unsigned char* data);

/* Clock-configuration object of the module's PLL. The setters return 1 when they took the
 * values and 0 otherwise (an unknown handle or an output outside 0-5). */
FPSIM_EXPORT okPLL22150_HANDLE okPLL22150_Construct(void);
FPSIM_EXPORT void okPLL22150_Destruct(okPLL22150_HANDLE pll);
FPSIM_EXPORT int okPLL22150_SetVCOParameters(okPLL22150_HANDLE pll, int p, int q);
FPSIM_EXPORT int okPLL22150_SetOutputSource(okPLL22150_HANDLE pll, int output, int source);
FPSIM_EXPORT int okPLL22150_SetOutputEnable(okPLL22150_HANDLE pll, int output, int enable);

#ifdef __cplusplus
}
#endif

#endif
