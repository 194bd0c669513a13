/*
 * VelmoraAmp: the C interface through which an acquisition program drives multi-channel
 * patch-clamp amplifiers.
 *
 * Handles. A device is opened into a handle, an index 0 .. 1023 of the library's device table,
 * and addressed by it until it is closed. Handles are not locked: the caller must not close a
 * handle while another call on it is running, and closes every handle before unloading the
 * library (devices still open are neither stopped nor closed then).
 *
 * Results. Every function but velmora_error_message returns a VELMORA_ERRNUM: 0 for success,
 * otherwise the code of the first refusal. Common codes, whatever the function:
 *   VELMORA_ERR_BAD_HANDLE (3)           the handle addresses no open device
 *   VELMORA_ERR_INVALID_CHANNEL (4)      channel outside 0 .. channels - 1 (or 0x8000, for
 *                                        "every channel", where a function does not allow it)
 *   VELMORA_ERR_RETURN_POINTER_NULL (8)  a pointer for a result is null
 *   VELMORA_ERR_ARGUMENT_POINTER_NULL (9) a pointer to input data is null
 *   VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (10) a value outside what the device accepts
 *   VELMORA_ERR_NOT_IMPLEMENTED (1)      the device does not provide the operation
 *   VELMORA_ERR_STD_EXCEPTION (16)       an unexpected failure inside the library (for example
 *                                        out of memory); VELMORA_ERRO_UNKNOWN_EXCEPTION (17)
 *                                        for anything else
 * A function refuses before it changes anything, unless its description says otherwise.
 *
 * Error reports. A failure is also reported, before the function returns and on the calling
 * thread: to the device's error callback (velmora_error_set_callback) with the handle, the code
 * and its message, or, without a callback, as one line "Error <code>: <message>" on standard
 * output. Failures of functions that take no handle and failures for a bad handle reach
 * neither. Where a description says a code is "returned" rather than reported, it is returned
 * without a report. Refusals also write diagnostic lines to standard error that name the
 * library's source location that refused.
 *
 * Threads. Functions may be called from any thread. Calls on one device are not serialised by
 * the interface; the device serialises what its hardware needs. Callbacks run on the thread
 * named where they are declared and must not close the device that calls them.
 *
 * Text is 16-bit UTF-16 (char16_t); file names are narrow, byte-for-byte paths. Records keep a
 * fixed byte layout: little-endian, natural alignment, 4-byte int and enumerations, 1-byte bool.
 */
#ifndef VELMORAAMP_H
#define VELMORAAMP_H

#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
/* char16_t and bool are built in. */
#else
#include <stdbool.h>
#include <uchar.h>
#endif

#if defined(VELMORA_BUILDING_LIBRARY)
#define VELMORA_API __attribute__((visibility("default")))
#else
#define VELMORA_API
#endif

/* Enumerations have a 4-byte representation; C++ callers get a fixed underlying type so that
 * any 32-bit value may be passed (as C callers can). */
#ifdef __cplusplus
#define VELMORA_ENUM_BASE : int32_t
extern "C" {
#else
#define VELMORA_ENUM_BASE
#endif

/* ---------------------------------------------------------------------------------------
 * Error codes
 * ------------------------------------------------------------------------------------- */

typedef enum VELMORA_ERRNUM VELMORA_ENUM_BASE {
    VELMORA_ERR_OK = 0,
    VELMORA_ERR_NOT_IMPLEMENTED = 1,
    VELMORA_ERR_NOT_SUPPORTED = 2,
    VELMORA_ERR_BAD_HANDLE = 3,
    VELMORA_ERR_INVALID_CHANNEL = 4,
    VELMORA_ERR_INVALID_STIMULUS = 5,
    VELMORA_ERR_INVALID_CHOICE = 6,
    VELMORA_ERR_ALLCHAN_NOT_ALLOWED = 7,
    VELMORA_ERR_RETURN_POINTER_NULL = 8,
    VELMORA_ERR_ARGUMENT_POINTER_NULL = 9,
    VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE = 10,
    VELMORA_ERR_INVALID_REGISTER_COMBINATION = 11,
    VELMORA_ERR_DEVICE_CONTENTION = 12,
    VELMORA_ERR_INTERNAL = 13,
    VELMORA_ERR_FILE_DOES_NOT_EXIST = 14,
    VELMORA_ERR_BAD_FILE_FORMAT = 15,
    VELMORA_ERR_STD_EXCEPTION = 16,
    VELMORA_ERRO_UNKNOWN_EXCEPTION = 17,

    VELMORA_ERR_OKLIB_NOT_FOUND = 256,
    VELMORA_ERR_DEVICE_OPEN_FAILED = 257,
    VELMORA_ERR_DEVICE_INIT_FAILED = 258,
    VELMORA_ERR_INVALID_DEVICE_INDEX = 259,
    VELMORA_ERR_BAD_FIRMWARE_VERSION = 260,

    VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT = 512,
    VELMORA_ERR_STIMULUS_INVALID_DURATION = 513,
    VELMORA_ERR_STIMULUS_INVALID_VALUE = 514,
    VELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA = 515,
    VELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA = 516,
    VELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT = 517,
    VELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE = 518,
    VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT = 519,
    VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT = 520,
    VELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE = 521,
    VELMORA_ERR_STIMULUS_INVALID_SIZE = 522,

    VELMORA_ERR_INVALID_SAMPLE_PERIOD = 768,
    VELMORA_ERR_HW_BUFFER_OVERFLOW = 769,
    VELMORA_ERR_SW_BUFFER_OVERFLOW = 770,
    VELMORA_ERR_ACQ_CRC_FAILED = 771,
    VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW = 772
    /* 1025 to 1034: requests a hardware model does not support; they have messages
     * ("The request is not supported by the hardware 01." ...) but no names. */
} VELMORA_ERRNUM;

/* ---------------------------------------------------------------------------------------
 * Enumerations
 * ------------------------------------------------------------------------------------- */

/* Register identities of the channel register exports. 11 and 12 (boost frequency and
 * boost gain) are accepted too but have no constant. */
typedef enum VELMORA_REGISTER VELMORA_ENUM_BASE {
    VELMORA_REG_CFAST = 0,
    VELMORA_REG_CSLOW_A = 1,
    VELMORA_REG_CSLOW_B = 2,
    VELMORA_REG_CSLOW_C = 3,
    VELMORA_REG_CSLOW_D = 4,
    VELMORA_REG_RSERIES = 5,
    VELMORA_REG_LEAK = 6,
    VELMORA_REG_JP = 7,
    VELMORA_REG_JP_FINE = 8,
    VELMORA_REG_LEAK_FINE = 9,
    VELMORA_REG_ICMD_OFFSET = 10
} VELMORA_REGISTER;

typedef enum VELMORA_HW_MODEL VELMORA_ENUM_BASE {
    VELMORA_HW_MODEL_AUTO_DETECT = 0,
    VELMORA_HW_MODEL_ORVANE = 1,
    VELMORA_HW_MODEL_ORVANE_PLUS = 2,
    VELMORA_HW_MODEL_SKIV = 3,
    VELMORA_HW_MODEL_DELVAR = 4,
    VELMORA_HW_MODEL_NIMBRA = 5,
    VELMORA_HW_MODEL_CASTRA = 6,
    VELMORA_HW_MODEL_TAVIK = 7,
    VELMORA_HW_MODEL_KELVO = 8,
    VELMORA_HW_MODEL_LORIMEL = 9,
    VELMORA_HW_MODEL_KOVO = 10
} VELMORA_HW_MODEL;

typedef enum VELMORA_STIMULUS_SEGMENT_TYPE VELMORA_ENUM_BASE {
    VELMORA_STIMULUS_SEGMENT_SET = 0,
    VELMORA_STIMULUS_SEGMENT_DELTA = 1,
    VELMORA_STIMULUS_SEGMENT_RAMP = 2
} VELMORA_STIMULUS_SEGMENT_TYPE;

/* Per-channel offset-adjust mode of the compensation; no value has a named constant. */
typedef int32_t VELMORA_OFFSET_ADJUST_MODE;

/* ---------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------- */

/* Description of one device in its current user configuration (440 bytes). */
typedef struct velmora_hw_props {
    VELMORA_HW_MODEL hw_model;
    char16_t device_name[32];
    char16_t serial_number[32];
    int32_t hwvers;
    int32_t nchans;
    int32_t nslots;
    int32_t nsources;
    int32_t ngains;
    int32_t ncslows;
    int32_t n_utility_dacs;
    int32_t nstimuli;
    int32_t max_stimulus_segments;
    bool supports_async_stimulus;
    bool supports_oscope;
    bool supports_vcmd;
    double stimulus_value_min;
    double stimulus_value_max;
    double stimulus_value_lsb;
    double stimulus_ramp_step_size;
    bool supports_icmd;
    uint8_t reserved[39];
    double stimulus_segment_duration_max;
    double stimulus_segment_duration_lsb;
    int32_t stimulus_delta_count_max;
    int32_t stimulus_repeat_count_max;
    int32_t stimulus_ramp_steps_max;
    bool supports_zap;
    double zap_value_min;
    double zap_value_max;
    double zap_value_lsb;
    bool supports_bessel;
    int32_t bessel_value_min;
    int32_t bessel_value_max;
    double utility_dac_min;
    double utility_dac_max;
    double utility_dac_lsb;
    double sample_period_min;
    double sample_period_max;
    double sample_period_lsb;
    int32_t bits_per_sample;
    int32_t user_config_count;
    char16_t user_config_name[32];
} velmora_hw_props;

/* Further properties of the device in its current user configuration (352 bytes). */
typedef struct velmora_hw_props_ex_01 {
    char16_t acquire_units[32];
    char16_t stimulus_units[32];
    int32_t nslews;
    double stimulus_lsb15_min;
    double stimulus_lsb15_max;
    bool supports_hpf;
    int32_t hpf_value_min;
    int32_t hpf_value_max;
    bool supports_stimulus_select;
    bool supports_stimulus_steering;
    int32_t aux_value_min;
    int32_t aux_value_max;
    bool aux_enable;
    int32_t aux_count;
    double trigger_in_debounce_min;
    double trigger_in_debounce_max;
    double trigger_in_debounce_lsb;
    bool current_clamp;
    bool voltage_clamp;
    bool aux_flag;
    bool supports_telegraph;
    int32_t ngains1;
    char16_t gain1_name[32];
    int32_t ngains2;
    char16_t gain2_name[32];
} velmora_hw_props_ex_01;

/* Description of one register identity of a device (184 bytes). */
typedef struct velmora_reg_props {
    char16_t label[32];
    char16_t units[32];
    bool supported;
    bool can_be_disabled;
    double v_min;
    double v_max;
    double v_lsb;
    uint32_t v_divisions;
    double v_default;
    double pct_lsb;
} velmora_reg_props;

/* Description of the library (520 bytes). The library writes nothing into description. */
typedef struct velmora_lib_props {
    int32_t v_maj;
    int32_t v_min;
    int32_t v_dot;
    char16_t description[254];
} velmora_lib_props;

/* One segment of a stimulus (48 bytes); arrays have a stride of 48 bytes. */
typedef struct velmora_stimulus_segment {
    VELMORA_STIMULUS_SEGMENT_TYPE type;
    double value;
    double value_delta;
    double duration;
    double duration_delta;
    int32_t ramp_steps;
} velmora_stimulus_segment;

/* One segment with digital output and slew (56 bytes); arrays have a stride of 56 bytes. */
typedef struct velmora_stimulus_segment_ex {
    VELMORA_STIMULUS_SEGMENT_TYPE type;
    double value;
    double value_delta;
    double duration;
    double duration_delta;
    int32_t ramp_steps;
    int32_t digital_out;
    int32_t slew;
} velmora_stimulus_segment_ex;

/* One monitored quantity (168 bytes). */
typedef struct velmora_system_monitor_result {
    char16_t label[32];
    char16_t units[32];
    int32_t board_index;
    int32_t board_result_index;
    double value;
    double value_expected;
    double value_expected_min;
    double value_expected_max;
} velmora_system_monitor_result;

/* ---------------------------------------------------------------------------------------
 * Callbacks (a null pointer is never called)
 * ------------------------------------------------------------------------------------- */

/* Called on the caller's thread when an export reports an error for a valid handle.
 * message is the text of velmora_error_message for the code and may be null. */
typedef void (*velmora_error_callback)(int handle, VELMORA_ERRNUM code, const char16_t* message);
/* Called from the notification thread with the number of new samples of a channel. */
typedef void (*velmora_acquire_callback)(int handle, int channel, unsigned int new_samples);
/* Called from the notification thread at stimulus events. */
typedef void (*velmora_stimulus_callback)(int handle, int stimulus, unsigned long long position);

/* ---------------------------------------------------------------------------------------
 * Errors: messages and the error callback
 * Any time, from any thread. The callback is the device's: it goes with the device when the
 * handle is closed.
 * ------------------------------------------------------------------------------------- */

VELMORA_API const char16_t* velmora_error_message(VELMORA_ERRNUM errnum);

/* Sets the error callback of device h; a null f removes it (reports go to standard output
 * again). Results: 0, or VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_error_set_callback(int h, velmora_error_callback f);

/* ---------------------------------------------------------------------------------------
 * Library properties and debugging
 * Any time, from any thread; no device is needed.
 * ------------------------------------------------------------------------------------- */

/* Stores the library version (106.119.8) in props; description is left as it is.
 * Results: 0, or VELMORA_ERR_RETURN_POINTER_NULL for a null props. */
VELMORA_API VELMORA_ERRNUM velmora_get_lib_props(velmora_lib_props* props);

/* Accepted for compatibility: both return VELMORA_ERR_OK and open no trace file. */
VELMORA_API VELMORA_ERRNUM velmora_debug(const char* filename);
VELMORA_API VELMORA_ERRNUM velmora_debug_default(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELMORAAMP_H */
