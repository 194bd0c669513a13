/*
 * VelmoraAmp: the C interface through which an acquisition program drives multi-channel
 * patch-clamp amplifiers.
 *
 * Handles. A device is opened into a handle, an index 0 .. 1023 of the library's device table,
 * and addressed by it until it is closed. A handle may be closed while other calls on it run
 * (see below for how the close meets them); the caller closes every handle before unloading the
 * library (devices still open are neither stopped nor closed then). A device still open when
 * the process exits (or the library is unloaded) has the library's own threads for it ended
 * first (the exit may wait for a pending USB read, up to 2 s), nothing sent to it, so that the
 * exit does not destroy what they use under them; this holds also for exit() called from an
 * acquisition or stimulus callback. Once the exit has begun no further callback is called.
 * The library's shared state (the device table, the device list, the loaded FrontPanel library
 * and the models' tables) stays in place for the process's life: a thread of the program that
 * still calls on an open device, lists the devices or switches a user configuration while
 * another thread calls exit() does not find it destroyed under it.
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
 * output, written whole (the lines of several threads never mix). Failures of functions that
 * take no handle and failures for a bad handle reach neither. Where a description says a code
 * is "returned" rather than reported, it is returned without a report. Refusals also write
 * diagnostic lines to standard error that name the library's source location that refused.
 *
 * Threads. Functions may be called from any thread. Calls on one device are not serialised by
 * the interface; the device serialises what its hardware needs. A handle stays valid while any
 * call on it runs: a close lets the calls in flight end and destroys the device after them, and
 * calls that begin after the close get VELMORA_ERR_BAD_HANDLE. A user-configuration switch
 * (velmora_user_config_set, and each switch of velmora_calibrate_all) rebuilds the device's
 * tables and runs alone on the device: it waits for the calls in flight, and calls made
 * meanwhile wait for it (a call from an acquisition or stimulus callback goes first while the
 * switch still waits for calls in flight: a stop may be waiting for that callback). Calls on
 * different devices never wait for each other. Callbacks run on the thread named where they are declared and must not
 * close the device that calls them.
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
 * Monitor results, diagnostics failures and user configurations
 * Each reads what the device measured or can describe and changes nothing. A null result
 * pointer gives VELMORA_ERR_RETURN_POINTER_NULL before the handle is checked. Any thread; a
 * read on one thread and a monitor or diagnostics run of the same device on another see the
 * previous run's results or the new ones.
 * ------------------------------------------------------------------------------------- */

/* Copies result result_index of the device's last system-monitor run. Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHOICE for an
 * index outside that run's results (every index before the first run, and on an amplifier
 * whose runs find nothing to measure); VELMORA_ERR_NOT_IMPLEMENTED on a device that provides
 * no system monitor (a device pair among them). */
VELMORA_API VELMORA_ERRNUM velmora_system_monitor_get(int h, int result_index,
                                                      velmora_system_monitor_result* result);

/* Describes dynamic monitor monitor_index. No device describes one: VELMORA_ERR_BAD_HANDLE or
 * VELMORA_ERR_NOT_IMPLEMENTED, and info is not written. */
VELMORA_API VELMORA_ERRNUM velmora_system_monitor_dynamic_enumerate_get(
    int h, int monitor_index, velmora_system_monitor_result* info);

/* Stores in *msg failure message fail_index of the device's last diagnostics run: the device's
 * own text, valid until its next diagnostics run or its closing; neither free nor change it.
 * An index outside that run's failures leaves *msg as it was and returns 0. Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL; VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_diagnostics_get_failure(int h, int fail_index,
                                                           const char16_t** msg);

/* Stores in *description the device's description in user configuration user_config without
 * selecting it. Results: 0; VELMORA_ERR_RETURN_POINTER_NULL; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_INVALID_CHOICE, returned without a report, for an index outside
 * 0 .. user_config_count - 1; VELMORA_ERR_NOT_IMPLEMENTED on a device without user
 * configurations. */
VELMORA_API VELMORA_ERRNUM velmora_user_config_get(int h, int user_config,
                                                   velmora_hw_props* description);

/* Stores in *user_config the index of the user configuration the device runs in. Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_NOT_IMPLEMENTED on a
 * device without user configurations. */
VELMORA_API VELMORA_ERRNUM velmora_user_config_get_current(int h, int* user_config);

/* ---------------------------------------------------------------------------------------
 * Callbacks (a null pointer is never called)
 * ------------------------------------------------------------------------------------- */

/* Called on the caller's thread when an export reports an error for a valid handle.
 * message is the text of velmora_error_message for the code and may be null. It is never
 * called for an acquisition or stimulus callback that throws (see "Callbacks" under the
 * acquisition functions). */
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

/* ---------------------------------------------------------------------------------------
 * Devices: listing, opening and closing
 *
 * Calling order: velmora_enumerate lists the attached amplifiers, velmora_enumerate_get reads
 * one entry of the list, velmora_initialize opens entry device_index into a handle, and
 * velmora_finalize (or velmora_finalize_to_file) closes the handle again. The list stays as the
 * last velmora_enumerate left it; velmora_initialize enumerates by itself when it is empty.
 *
 * Listed are the FPGA-based amplifiers, in the order the FrontPanel library lists their USB
 * modules. That library is loaded at run time by the first enumeration that finds it
 * ("okFrontPanel.dll", else "okFrontPanel_64.dll": the shared objects libokFrontPanel.so and
 * libokFrontPanel_64.so on the library search path) and stays loaded once it has shown a
 * module. A module that is open (in this process or another) is not listed. The Kovo
 * amplifiers follow, in USB bus order, each listed also while it is open: under its serial
 * number while this process has it open, as "NA" while another program holds it (the serial
 * number of a Kovo whose serial number cannot be read).
 *
 * Threads: any thread. Listing and opening are serialised by one lock of the library; an
 * opening holds it while it sets the device up (several seconds, the FPGA being configured),
 * so other listings and openings wait meanwhile. Closing does not take that lock (it takes only
 * its device's own for a moment, and waits for the calls in flight on the device); it may meet
 * other calls on the same handle (see velmora_finalize). Close a pair before either of its
 * members.
 *
 * The functions that take no handle report their errors to no error callback and no console
 * line; they return the code.
 * ------------------------------------------------------------------------------------- */

/* Lists the attached devices and stores their number in *device_count. Each module is opened
 * briefly to read its description; one that cannot be opened or identified now is left out.
 * Without a FrontPanel library no FPGA device is listed. Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL for a null device_count. */
VELMORA_API VELMORA_ERRNUM velmora_enumerate(int* device_count);

/* Copies entry device_index of the list into *description. Results: 0;
 * VELMORA_ERR_INVALID_DEVICE_INDEX for an index outside the list (every index before the
 * first enumeration); VELMORA_ERR_RETURN_POINTER_NULL for a null description. */
VELMORA_API VELMORA_ERRNUM velmora_enumerate_get(int device_index, velmora_hw_props* description);

/* Opens listed device device_index, found by its serial number, in user configuration 0 with
 * its default settings, and stores its handle (the lowest free one) in *ph. Results: 0; the
 * code of the enumeration it runs itself; VELMORA_ERR_DEVICE_OPEN_FAILED when no device is
 * listed, or when the device cannot be opened or identified (unplugged, or opened meanwhile by
 * someone else); VELMORA_ERR_DEVICE_INIT_FAILED for a Kovo that this process has open already
 * (its interface is claimed) or that refuses its set-up; VELMORA_ERR_INVALID_DEVICE_INDEX for an
 * index outside the list;
 * VELMORA_ERR_RETURN_POINTER_NULL for a null ph; VELMORA_ERR_OKLIB_NOT_FOUND when no
 * FrontPanel library is loaded; VELMORA_ERR_BAD_HANDLE when every handle is in use; or a code
 * of the device's set-up. A failure leaves *ph as it was, nothing open and the handle free. */
VELMORA_API VELMORA_ERRNUM velmora_initialize(int* ph, int device_index);

/* Closes device h: stops what it runs and releases it; h is free for the next opening.
 * From the start of the close, new calls on h (a second close included) get
 * VELMORA_ERR_BAD_HANDLE. Calls already running on h end first, each with its own result: while
 * any runs, the device's acquisition (or a start waiting for its trigger) is stopped, so that
 * a read waiting for samples returns (with what it has, code 0) and a waiting start returns;
 * a procedure's own run is left to end, and a pair leaves its members running, so its close
 * waits for what its calls wait for. The close returns once the device is released.
 * Results: 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_DEVICE_CONTENTION for a member of an open
 * pair, which stays open. */
VELMORA_API VELMORA_ERRNUM velmora_finalize(int h);

/* Writes the saved state of device h to the file filename (velmora_initialize_from_file opens
 * the device from it again), then closes the device. When the state is not written the device
 * stays open. Results: 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_ARGUMENT_POINTER_NULL for a null
 * filename; VELMORA_ERR_DEVICE_CONTENTION for a member of an open pair;
 * VELMORA_ERR_NOT_IMPLEMENTED for a device whose state this build cannot save (a pair);
 * VELMORA_ERR_NOT_SUPPORTED for a Kovo, which has no saved state, and for an FPGA device in a
 * user configuration whose channel or stimulus count differs from user configuration 0's (its
 * state could not be reopened);
 * VELMORA_ERR_FILE_DOES_NOT_EXIST when the file cannot be written; another
 * error of the device's save, which is returned unreported when the save returns it. */
VELMORA_API VELMORA_ERRNUM velmora_finalize_to_file(int h, const char* filename);

/* ---------------------------------------------------------------------------------------
 * Device description and labels
 * What device h is and what its choices are called, in its current user configuration. Any
 * thread while the device is open; a description read while another thread changes the user
 * configuration may mix old and new fields. Results are written only on success.
 * ------------------------------------------------------------------------------------- */

/* Copy the device's description records. Results: 0; VELMORA_ERR_RETURN_POINTER_NULL for a
 * null record pointer, checked before the handle (reported for a valid handle);
 * VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_get_hw_props(int h, velmora_hw_props* hwprops);
VELMORA_API VELMORA_ERRNUM velmora_get_hw_props_ex_01(int h, velmora_hw_props_ex_01* hwprops_ex_01);

/* Describes register r (a VELMORA_REGISTER, or 11 and 12 for the boost frequency and gain).
 * A register the device lacks, or a selector outside these, is described with supported
 * false. regprops->supported is cleared first, so it reads false after any failure. Results:
 * 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_RETURN_POINTER_NULL for a null regprops. */
VELMORA_API VELMORA_ERRNUM velmora_get_reg_props(int h, VELMORA_REGISTER r,
                                                 velmora_reg_props* regprops);

/* Labels of the gain, first- and second-stage gain, source and slew choices: *label receives a
 * pointer to the device's zero-terminated label of the index. The device owns the text: it is
 * valid until the device is closed or its labels are rebuilt (a user configuration applied, an
 * amplifier configuration file loaded); do not change or free it. Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL for a null label, checked before the handle;
 * VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHOICE for an index outside 0 .. ngains - 1
 * (gain), the stage counts of velmora_hw_props_ex_01 (gain1, gain2) or 0 .. nsources - 1
 * (source). A slew index without a label gives a placeholder text ("??F" on FPGA devices);
 * devices without slew labels give VELMORA_ERR_NOT_IMPLEMENTED. */
VELMORA_API VELMORA_ERRNUM velmora_get_gain_label(int h, int gain_index, const char16_t** label);
VELMORA_API VELMORA_ERRNUM velmora_get_gain1_label(int h, int gain_index, const char16_t** label);
VELMORA_API VELMORA_ERRNUM velmora_get_gain2_label(int h, int gain_index, const char16_t** label);
VELMORA_API VELMORA_ERRNUM velmora_get_source_label(int h, int source_index,
                                                    const char16_t** label);
VELMORA_API VELMORA_ERRNUM velmora_get_slew_label(int h, int slew_index, const char16_t** label);

/* ---------------------------------------------------------------------------------------
 * Service access
 * Raw access to device h for service tools. The writes go straight to the hardware, past the
 * device's register set: its cached settings and their listeners do not follow. Any thread
 * while the device is open; no trace lines.
 * ------------------------------------------------------------------------------------- */

/* Stores the device's hardware version in *config (FPGA devices: the version byte of the
 * module's device ID). Results: 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_RETURN_POINTER_NULL. */
VELMORA_API VELMORA_ERRNUM velmora_debug_get_amp_config(int h, int* config);

/* Write value to the head-stage I2C register (velmora_debug_write_i2c) or the device register
 * (velmora_debug_write_hw) address of channel (0x8000: every channel); address and value go to
 * the device as given. Results: 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHANNEL; an
 * error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_debug_write_i2c(int h, int channel, int address, int value);
VELMORA_API VELMORA_ERRNUM velmora_debug_write_hw(int h, int channel, int address, int value);

/* Writes value to amplifier register address. Results: 0; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_NOT_IMPLEMENTED on devices without amplifier registers (the FPGA devices); an
 * error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_debug_write_amp(int h, int address, int value);

/* ---------------------------------------------------------------------------------------
 * Stimuli
 * A device has stimulus outputs 0 .. nstimuli - 1 (velmora_hw_props). Each plays one stored
 * stimulus: a list of segments (velmora_stimulus_segment, or velmora_stimulus_segment_ex with
 * a digital output and a slew per segment), played delta_count times with the segments' deltas
 * applied once more at each iteration, the whole sequence repeat_count times. Any time after
 * the device is opened, from any thread; calls that replace and read the same stimulus from
 * two threads at once must be serialised by the caller. The functions below that take a
 * stimulus index (all but velmora_stimulus_steer, whose device checks it) refuse a negative
 * one before the handle is checked: VELMORA_ERR_INVALID_STIMULUS (5) even for a bad handle.
 * An index not below nstimuli is refused after the handle, with the same code (a bad handle
 * then gives VELMORA_ERR_BAD_HANDLE).
 * The Delvar reports 16 stimulus outputs, but its module has no pipe for the sixteenth one's
 * extension image: a stimulus on index 15 is refused with VELMORA_ERR_NOT_SUPPORTED (2) when it
 * is loaded (velmora_stimulus_set, velmora_stimulus_set_ex), and so is every automatic procedure
 * on stimulus index 15; the output plays nothing.
 * The Orvane plays a stimulus once, as a list of levels: it reports 1 in
 * stimulus_delta_count_max and stimulus_repeat_count_max and 0 in stimulus_ramp_steps_max, so
 * a higher delta or repeat count is refused (519, 520), and so is every ramp (517).
 * ------------------------------------------------------------------------------------- */

/* Replaces stimulus index with the segment_count records of segments and the two counts. The
 * records are converted to the device's DAC codes and duration ticks; a RAMP record given first is
 * stored as two segments (a step at its level, then the rest of the ramp), and records beyond the
 * 256 a stimulus holds are dropped, unread, before the checks below; on a device that holds fewer
 * (max_stimulus_segments), a segment_count above its limit is refused with 512 before any record is
 * read. The Orvane Plus, Skiv, Castra and Kelvo report 256 in max_stimulus_segments, but the
 * stimulus images of every FPGA module hold 64 segments: a stimulus of more than 64 segments is
 * refused there with 512 when it is loaded.
 * Results: 0; VELMORA_ERR_ARGUMENT_POINTER_NULL for a null segments (even with a count of 0);
 * VELMORA_ERR_INVALID_STIMULUS; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a
 * record whose type is not one of VELMORA_STIMULUS_SEGMENT_TYPE; the first limit of the device the
 * stimulus breaks, in this order: segment count (512), delta count (519), repeat count (520), first
 * or last segment not a level (521), then segment by segment duration (513), value (514), ramp
 * steps (517) and, at the last delta iteration, duration delta (515) and value delta (516); or an
 * error of the device while it loads the stimulus. A refused stimulus leaves the stored one as it
 * was. */
VELMORA_API VELMORA_ERRNUM velmora_stimulus_set(int h, const velmora_stimulus_segment* segments,
                                                int segment_count, int delta_count,
                                                int repeat_count, int index);
VELMORA_API VELMORA_ERRNUM velmora_stimulus_set_ex(int h,
                                                   const velmora_stimulus_segment_ex* segments,
                                                   int segment_count, int delta_count,
                                                   int repeat_count, int index);

/* Reads stimulus index back: its segment count into *segments_in_stimulus (the full count,
 * also when it exceeds segments_max: that is how a cut read shows), its first segments_max
 * segments into segments (room for segments_max records; null is allowed when segments_max is
 * 0 or less), and its two counts. Segments read back are the stored ones (a leading ramp as
 * two). Results: 0; VELMORA_ERR_RETURN_POINTER_NULL for a null count pointer, or a null
 * segments with segments_max above 0; VELMORA_ERR_INVALID_STIMULUS; VELMORA_ERR_BAD_HANDLE.
 * Nothing is written on failure. */
VELMORA_API VELMORA_ERRNUM velmora_stimulus_get(int h, velmora_stimulus_segment* segments,
                                                int segments_max, int* segments_in_stimulus,
                                                int* delta_count, int* repeat_count, int index);
VELMORA_API VELMORA_ERRNUM velmora_stimulus_get_ex(int h, velmora_stimulus_segment_ex* segments,
                                                   int segments_max, int* segments_in_stimulus,
                                                   int* delta_count, int* repeat_count, int index);

/* Sample counts. A count is the stimulus's duration over every delta iteration and repeat,
 * divided by sample_period (seconds), plus 0.5, truncated. The segments are converted and
 * checked as velmora_stimulus_set does, against device h's limits; nothing reaches the device.
 * These functions return the count, and 0 after a failure, which is reported (error callback
 * or console line) and not returned: VELMORA_ERR_ARGUMENT_POINTER_NULL for a null segments,
 * VELMORA_ERR_BAD_HANDLE, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a sample_period that is not
 * finite and above 0 or so short that the count does not fit 64 bits, or the stimulus's limit
 * code as for velmora_stimulus_set. A stimulus of no samples also gives 0. */
VELMORA_API uint64_t velmora_stimulus_sample_count(int h, const velmora_stimulus_segment* segments,
                                                   int segment_count, int delta_count,
                                                   int repeat_count, double sample_period);
VELMORA_API uint64_t velmora_stimulus_sample_count_ex(int h,
                                                      const velmora_stimulus_segment_ex* segments,
                                                      int segment_count, int delta_count,
                                                      int repeat_count, double sample_period);
/* One pass of the segments (delta and repeat counts 1); delta_iteration is not used. A count
 * above 4294967295 is refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (result 0). */
VELMORA_API uint32_t velmora_stimulus_sample_count_partial(int h,
                                                           const velmora_stimulus_segment* segments,
                                                           int segment_count, int delta_iteration,
                                                           double sample_period);
VELMORA_API uint32_t velmora_stimulus_sample_count_partial_ex(
    int h, const velmora_stimulus_segment_ex* segments, int segment_count, int delta_iteration,
    double sample_period);
/* The count of stored stimulus index; also reports VELMORA_ERR_INVALID_STIMULUS. */
VELMORA_API uint64_t velmora_stimulus_index_sample_count(int h, int index, double sample_period);

/* Sets the holding level (volts) of stimulus output index: the level it rests at outside a
 * stimulus. The output holds the level of the value's DAC code, the step nearest the value on
 * either side of zero, as a stimulus does; the ends of the reported range are DAC codes.
 * Results: 0; VELMORA_ERR_INVALID_STIMULUS; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a value more than 1e-14 V outside
 * stimulus_value_min .. stimulus_value_max (or not a number); VELMORA_ERR_NOT_SUPPORTED on a
 * device without settable holding levels; or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_stimulus_set_hold(int h, double value, int index);

/* Streamed stimulus output, on devices that provide it: initialize with the first size
 * samples, write further samples, end the stream. What data and size must satisfy is the
 * device's (for example a size that is a multiple of its output count, else
 * VELMORA_ERR_STIMULUS_INVALID_SIZE). Results: 0; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_NOT_IMPLEMENTED on a device without streaming; or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_stimulus_stream_initialize(int h, const short* data, int size);
VELMORA_API VELMORA_ERRNUM velmora_stimulus_stream_write(int h, const short* data, int size);
VELMORA_API VELMORA_ERRNUM velmora_stimulus_stream_end(int h);

/* Routes stimulus stimulus_index to destination destination_index (enable) or removes the
 * route, on devices that steer stimuli (supports_stimulus_steering). Results: 0;
 * VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_NOT_SUPPORTED on an FPGA device without steering;
 * VELMORA_ERR_NOT_IMPLEMENTED on the other devices without it; or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_stimulus_steer(int h, int stimulus_index, int destination_index,
                                                  bool enable);

/* Fires a zap pulse of amplitude volts for duration seconds (note the order) on the
 * channel_count channels of channel_list. The Lorimel has no zap and takes one as nothing,
 * checking it as the FPGA modules with zap do (amplitude -1 .. 127/128 V, duration 0 ..
 * 65.535 s). Results: 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_NOT_IMPLEMENTED on another device
 * without zap; VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for an amplitude outside zap_value_min ..
 * zap_value_max, a duration the device cannot give or a negative channel_count;
 * VELMORA_ERR_ARGUMENT_POINTER_NULL for a null channel_list with channel_count above 0 (a device
 * pair checks both before either member); or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_stimulus_zap(int h, double duration, double amplitude,
                                                int* channel_list, int channel_count);

/* Selects slew choice choice, one setting for the whole device; index only has to name a
 * stimulus output. Only the Orvane Plus takes a slew choice this way. Results: 0;
 * VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_STIMULUS for an index outside 0 .. nstimuli - 1
 * (returned, not reported); on the Orvane Plus VELMORA_ERR_INVALID_CHOICE for a choice outside
 * 0 .. nslews - 1 of velmora_hw_props_ex_01 (every choice on a version without slew choices);
 * 1034 on the other FPGA devices, returned, not reported (the Lorimel too, which reports slew
 * choices: its segments carry their slew, velmora_stimulus_segment_ex);
 * VELMORA_ERR_NOT_IMPLEMENTED on the Kovo and on a device pair. */
VELMORA_API VELMORA_ERRNUM velmora_stimulus_set_slew(int h, int choice, int index);

/* ---------------------------------------------------------------------------------------
 * Acquisition
 * An acquisition runs the device's channels 0 .. nchans - 1 (velmora_hw_props) from
 * velmora_acquire_start until velmora_acquire_stop (or, for a run that is not continuous,
 * until its stimuli have played). Each channel queues its samples, 16-bit codes with the ADC
 * zero, the channel offset and the stimulus artifact removed, numbered from 0 at every start
 * in device sample periods (as the stimulus callback numbers its events): with a sample-period
 * multiplier above 1 the samples of a run are numbered that many periods apart, the first at
 * the run's start; the caller takes them out with the reads, from any thread, while the
 * device's own threads fill the queues. Samples that follow each other without a gap in their
 * numbering form a run; a read never spans two runs. On the FPGA modules and the Kovo a start
 * keeps the samples of earlier runs that were not read: they are read first, up to the end of
 * their runs.
 * A channel that holds more than its queue limit (262144 unless velmora_acquire_set_buffer_size
 * says otherwise) stores nothing more until the next start, and its reads report
 * VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW once they have handed out what it did store.
 *
 * Callbacks: the acquisition and stimulus callbacks run on the device's notification thread,
 * never on the caller's thread and with no lock of the library held; they may read samples,
 * but must not start, stop or close the device (a close or a stop of its own pair from there is
 * refused with VELMORA_ERR_DEVICE_CONTENTION). A start, stop or close of another FPGA module,
 * or a start or stop of a pair, made from a callback is refused with
 * VELMORA_ERR_DEVICE_CONTENTION, changing nothing, when that module's (or a member's) callback
 * waits, directly or through other modules' callbacks, for a start, stop or close of the
 * calling callback's device (two modules whose callbacks stop or close each other: one of the
 * two calls is refused and the other goes ahead). A user-configuration switch
 * (velmora_user_config_set, velmora_calibrate_all) or a close made from a callback, while
 * another thread's call holds the device it switches or closes, is refused with
 * VELMORA_ERR_DEVICE_CONTENTION, changing nothing, once the callback's own device is being
 * stopped or closed (or its run ends): that call may be the stop, as a pair's stop holding
 * the device or a failed call whose error callback stops the callback's device are. A stop
 * (and a close) waits until every
 * notification already queued has been delivered: at most 16384 acquisition notifications
 * (beyond them the counts are added up per channel) and the stimulus notifications, so a slow
 * callback makes a stop wait for up to that many calls of it. An exception that leaves a callback is caught
 * on the notification thread and written as a line on standard error; it reaches neither the
 * error callback nor the console line of the error reports, and the next notification is
 * delivered as usual. A callback replaced while an acquisition runs
 * takes effect at the next notification, which calls either the old or the new one. A Kovo has
 * no notification thread and calls neither callback: read its samples with the reads, which
 * wait for them.
 *
 * Channel arguments: 0x8000 addresses every channel where a description allows it. Functions
 * that check a stimulus index or channel themselves do so before the handle when it is
 * negative (VELMORA_ERR_INVALID_STIMULUS or VELMORA_ERR_INVALID_CHANNEL even for a bad
 * handle) and after it when it is compared with the device's count.
 * ------------------------------------------------------------------------------------- */

/* Starts an acquisition on every channel: one sample every sample_period_multiplier device
 * sample periods; continuous runs until velmora_acquire_stop, otherwise the run ends with its
 * stimuli (on the Kovo its samples end with its stimuli, but the run holds the device until
 * velmora_acquire_stop: a user-configuration change and the automatic procedures are refused
 * with VELMORA_ERR_DEVICE_CONTENTION until then); start_stimuli starts the stimuli with it, continuous_stimuli repeats them (on the
 * FPGA modules, without start_stimuli only the stimuli started since the last run play; on the
 * FPGA modules and the Kovo a continuous run delivers every sample whatever its stimuli do);
 * start_on_trigger waits for the trigger input. A running acquisition is stopped first. The
 * multiplier runs from 1 to 65535. Results: 0; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_INVALID_SAMPLE_PERIOD for a multiplier below 1 (the Tavik takes one below 1 as 1)
 * or above 65535, refused before anything changes (a running acquisition keeps running);
 * VELMORA_ERR_DEVICE_CONTENTION while the library's own procedures use the device (from the
 * moment a procedure's sweep has decided to run as an acquisition of its own, or to join this
 * device's continuous acquisition, until the sweep is over: the start changes nothing then);
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE when a channel's kept software filter kernel cannot be
 * spread over the window the start gives it (velmora_sw_filter_auto_downsample), when the
 * kernels the channels would apply pass the software filter's bound (see Software filter), or
 * when a channel's window (this multiplier times the channel's stimulus multiplier) does not
 * fit 31 bits, all refused before anything changes or is built (on the FPGA modules the start
 * checks again once a running acquisition has ended: a filter load of another thread meanwhile
 * may have it refused then, with that acquisition ended); or an error of the device. May
 * wait
 * until the device's acquisition thread has started; with start_on_trigger until the trigger
 * has made data flow, or a stop, a close or an unplug has ended the wait. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_start(int h, int sample_period_multiplier,
                                                 bool continuous, bool start_stimuli,
                                                 bool continuous_stimuli, bool start_on_trigger);

/* Stops the acquisition and returns when the device's acquisition threads have ended. A
 * device's acquisition starts and stops take effect one at a time (on the Kovo its stimulus
 * starts and stops too): a stop called while a start runs on another thread waits for that
 * start and then ends the run it started, and the reads of the ended run return what it
 * delivered.
 * Results: 0; VELMORA_ERR_BAD_HANDLE; or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_stop(int h);

/* Starts stimulus stimulus_index (start) on the channels that follow it, once or repeated
 * (continuous), with the acquisition's sample_period_multiplier (during an acquisition the
 * channels' sample period is the acquisition's times this one). On the FPGA modules and the
 * Kovo a stimulus started into a continuous acquisition plays within it: the channels go on
 * delivering every sample until the stop; on the FPGA modules the stimulus callback reports the
 * start where the stream shows it (the Nimbra's stream does not, so it reports none; the Orvane
 * and Orvane Plus start their stimuli with an acquisition only, and play none during one). On
 * the Orvane, Orvane Plus and Nimbra, whose streams show neither where such a stimulus starts
 * nor where it ends, it stays in use until velmora_acquire_stop_stimulus or the acquisition's
 * stop, once started as well as repeated: until then enabling or disabling a channel that
 * follows it is refused with VELMORA_ERR_DEVICE_CONTENTION. A stop of the stimulus
 * (velmora_acquire_stop_stimulus with continuous false) ends its playback in the channels
 * however the stop and the report of the start meet there: a start the stop overtook, that the
 * channels had not reached yet, sets none of them playing (the stimulus callback still reports
 * it). On
 * the Kovo a stimulus started before the acquisition's start has reached the device (up to
 * about 0.5 s after velmora_acquire_start) does not play apart from the others started then:
 * such starts play as one sweep.
 * Results: 0; VELMORA_ERR_INVALID_STIMULUS for an index outside 0 .. nstimuli - 1;
 * VELMORA_ERR_INVALID_SAMPLE_PERIOD for a multiplier outside 1 .. 65535; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_DEVICE_CONTENTION when the stimulus is in use by another thread;
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, before anything starts or is built, when the kept
 * software filter kernel of a channel that follows it cannot be spread over its new window (the
 * acquisition's multiplier times this one), when that window does not fit 31 bits (2^31 - 1),
 * or when the kernels the channels would then apply pass the software filter's bound (see
 * Software filter); or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_start_stimulus(int h, int stimulus_index, bool start,
                                                          bool continuous,
                                                          int sample_period_multiplier);

/* The list form: the stimulus_count indices of stimulus_indices, checked in list order (the
 * first bad one refuses the call and nothing starts), then the multiplier. A count of 0 or
 * less checks no index and reaches the device with that count. Results as
 * velmora_acquire_start_stimulus, and VELMORA_ERR_ARGUMENT_POINTER_NULL for a null list with a
 * count above 0. Writes one trace line of its own instead of the Enter and Exit lines. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_start_stimuli(int h, int* stimulus_indices,
                                                         int stimulus_count, bool start,
                                                         bool continuous,
                                                         int sample_period_multiplier);

/* Stops stimulus stimulus_index. With continuous set only the stop command is sent; clear, the
 * runs of the channels that follow it end as well and the stimulus is released (on the FPGA
 * modules and the Kovo during a continuous acquisition the channels go on delivering every
 * sample until the acquisition's stop). Results: 0; VELMORA_ERR_INVALID_STIMULUS;
 * VELMORA_ERR_BAD_HANDLE; or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_stop_stimulus(int h, int stimulus_index,
                                                         bool continuous);

/* Polarity and debounce delay (seconds) of the trigger input, for the acquisitions started
 * afterwards; stored unchecked (default: active high, 0.001); a pair stores them in both
 * members. Devices without a settable trigger input ignore them. Results: 0, or
 * VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_set_trigger_in_mode(int h, bool active_high,
                                                               double debounce_delay);

/* Switches automatic zeroing of channel (0x8000: every channel): at the next start, and at
 * each start of the stimulus the channel follows, the mean of the first window_size words the
 * device converts for the channel becomes the channel's zero. The window counts the device's
 * words at its own sample period, before the sample-period multiplier's decimation and the
 * software filter: with a multiplier of 4 a window of 100 holds 25 samples, and the new zero
 * applies from sample number 100. The channel holds the window's samples back until it has
 * filled and then queues them with the ones that follow; a run that ends before the window has
 * filled queues the samples it held, corrected by the calibrated offset only and with no new
 * zero, and they still count toward the window at the next start. The window's own samples are
 * queued as they were collected, corrected by the calibrated offset only; the new zero applies
 * from the sample after the window. The
 * window is at most the channel's queue limit (262144 unless velmora_acquire_set_buffer_size
 * changed it). Results: 0; VELMORA_ERR_INVALID_CHANNEL;
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for enable with a window below 1 or above the queue limit
 * (the same for every channel), leaving every channel's setting as it was;
 * VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_enable_auto_zero(int h, int channel, bool enable,
                                                            int window_size);

/* Enables or disables the acquisition of channel (0x8000: every channel); a disabled channel
 * queues nothing, and a read of it takes what it queued before and returns at once. A channel
 * does not join a stimulus during its run: enabling a disabled channel is refused while a
 * stimulus plays on it or a continuous acquisition runs (except, on a device with
 * supports_async_stimulus, while the run waits for the channel's stimulus). Results: 0;
 * VELMORA_ERR_INVALID_CHANNEL; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_DEVICE_CONTENTION while the
 * channel's stimulus is in use (playing; see velmora_acquire_start_stimulus for the models whose
 * streams do not show its end), and for such an enabling; or an error of the device. With
 * 0x8000 every channel that would refuse is found before any changes: a refused call leaves
 * every channel as it was. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_enable_channel(int h, int channel, bool enable);

/* The queue limit of every channel, for the samples stored from now on: a channel stops
 * storing once its queue holds more than samples_per_chan samples, so it keeps at most one
 * more. Stored unchecked. Channels that a later change of user configuration creates start
 * with 262144. Results: 0, or VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_set_buffer_size(int h, unsigned int samples_per_chan);

/* Sets the acquisition callback of device h (null: none) and the number of new samples of a
 * channel between its calls, samples_per_callback (stored unchecked; default 1024). The
 * callback is called on the device's notification thread with (h, channel, new samples), in
 * blocks of samples_per_callback while samples are still expected and with the remainder at
 * the end of a run. A Kovo stores the callback and never calls it. Results: 0, or
 * VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_set_callback(int h, velmora_acquire_callback f,
                                                        int samples_per_callback);

/* Sets the stimulus callback of device h (null: none), called on the device's notification
 * thread with (h, stimulus, number of the channel sample at which the stimulus started). A
 * Kovo stores the callback and never calls it. Results: 0, or VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_stimulus_set_callback(int h, velmora_stimulus_callback f);

/* Reads up to requested_samples samples of channel chan from the front run of its queue into
 * data (room for requested_samples values): 16-bit codes, or codes times the channel's scale
 * (velmora_acquire_i2d_scale) as float or double. Stores the count read in *actual_samples, the
 * number of the first sample read in *first_sample_timestamp, and in *last_sample_flag whether
 * the read ended its run. A read that takes exactly the samples an ended acquisition's last
 * run has left returns the flag clear, and the next read of the channel returns no samples
 * with the flag set (a run that a later one follows sets it on the read that empties it).
 * While the channel is acquiring and samples are still expected, waits
 * (in the calling thread) until requested_samples samples are there or the run ends; it
 * returns early at the end of a run, and where a stimulus starts within a run (which goes on:
 * the flag stays clear). The samples of one read stand one sample period apart, the first at
 * *first_sample_timestamp, and no number is handed out twice: a new period (a stimulus started
 * with another multiplier) ends the run where the call finds the channel, and the samples at
 * the new period form a run of their own. A disabled channel expects no samples: a read of it
 * takes what is queued and returns at once, with the flag set when that was less than
 * requested (a channel disabled during a run does not wait for the run's end). Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL for a null actual_samples (before the handle), data,
 * first_sample_timestamp or last_sample_flag; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_INVALID_CHANNEL (0x8000 included);
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a negative requested_samples; the acquisition's
 * overflow code once the samples stored before it have been read. An FPGA module unplugged
 * during a run also ends it with VELMORA_ERR_HW_BUFFER_OVERFLOW: to tell the two apart, stop
 * the acquisition and start it again, which fails with VELMORA_ERR_DEVICE_INIT_FAILED once the
 * module is gone (and velmora_enumerate no longer lists it) but succeeds after an overflow.
 * After any failure *actual_samples is 0, whatever was copied into data. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_read_i(int h, int chan, int requested_samples,
                                                  short* data, unsigned int* actual_samples,
                                                  unsigned long long* first_sample_timestamp,
                                                  bool* last_sample_flag);
VELMORA_API VELMORA_ERRNUM velmora_acquire_read_f(int h, int chan, int requested_samples,
                                                  float* data, unsigned int* actual_samples,
                                                  unsigned long long* first_sample_timestamp,
                                                  bool* last_sample_flag);
VELMORA_API VELMORA_ERRNUM velmora_acquire_read_d(int h, int chan, int requested_samples,
                                                  double* data, unsigned int* actual_samples,
                                                  unsigned long long* first_sample_timestamp,
                                                  bool* last_sample_flag);

/* Stores in *samples_available the number of samples waiting in channel chan's queue (cut to
 * 32 bits). One channel only. Results: 0; VELMORA_ERR_INVALID_CHANNEL for a channel outside
 * 0 .. nchans - 1 (0x8000 included); VELMORA_ERR_RETURN_POINTER_NULL; VELMORA_ERR_BAD_HANDLE.
 * Nothing is written on failure. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_samples_available(int h, int chan,
                                                             unsigned int* samples_available);

/* Stores in *clipping_detected whether a sample of channel chan reached the end of the 16-bit
 * range since the last call, and clears that flag. Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL (before the handle); VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_INVALID_CHANNEL (0x8000 included). */
VELMORA_API VELMORA_ERRNUM velmora_acquire_read_clip_detect(int h, int chan,
                                                            bool* clipping_detected);

/* Stores in *scale the factor from channel chan's codes to the values of velmora_acquire_read_f
 * and _d. Results: 0; VELMORA_ERR_INVALID_CHANNEL (0x8000 included);
 * VELMORA_ERR_RETURN_POINTER_NULL; VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_i2d_scale(int h, int chan, double* scale);

/* ADC offsets (volts) of every channel for gain index g: set stores nchans values from offs in
 * the device's active offset tables, get writes nchans values into offs. Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL for a null offs (checked before the handle; set reports it
 * without a diagnostic line); VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHOICE for g outside
 * 0 .. ngains - 1; or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_acquire_set_offsets(int h, int g, double* offs);
VELMORA_API VELMORA_ERRNUM velmora_acquire_get_offsets(int h, int g, double* offs);

/* ---------------------------------------------------------------------------------------
 * Device outputs
 * ------------------------------------------------------------------------------------- */

/* Puts value volts on utility output index, at the output's code nearest the value. Results:
 * 0; VELMORA_ERR_BAD_HANDLE; the device's VELMORA_ERR_INVALID_CHANNEL for an index outside
 * 0 .. n_utility_dacs - 1 and, on a Kovo whose telegraph outputs are on
 * (velmora_telegraph_enable), for every index but 0: outputs 1 .. 3 then carry the telegraphs;
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a value outside utility_dac_min .. utility_dac_max
 * (on a Kovo, more than half a code step outside); VELMORA_ERR_NOT_IMPLEMENTED on a device
 * without utility outputs. */
VELMORA_API VELMORA_ERRNUM velmora_utility_dac_set(int h, double value, int index);

/* Switches the telegraph outputs (gain and filter as voltages) on devices that have them;
 * others accept and ignore it. Results: 0; VELMORA_ERR_BAD_HANDLE; or an error of the device. */
VELMORA_API VELMORA_ERRNUM velmora_telegraph_enable(int h, bool enable);

/* ---------------------------------------------------------------------------------------
 * Software filter
 * Each channel can pass its samples through a FIR filter before they are queued. A kernel is
 * kept per channel and loaded with unity gain (the taps are scaled to integers and divided by
 * their sum); a loaded kernel replaces the running one at the channel's next block of samples,
 * and every start of an acquisition or stimulus loads the kept kernel when the filter is
 * enabled, the identity when it is not. channel is the last argument: 0 .. nchans - 1, or
 * 0x8000 for every channel; anything else gives VELMORA_ERR_INVALID_CHANNEL and changes no
 * channel. A call for every channel checks every channel first: when one refuses, none changes.
 * Any time, also during an acquisition.
 * Bound: the kernels a device's channels apply (each the kept kernel or the identity, spread
 * over the channel's window with automatic downsampling: taps + window - 1 taps) may have at
 * most 2^26 (67,108,864) taps in all, summed over the channels. Each channel keeps a history of
 * 16-bit samples as long as its kernel, and channels that apply the same kernel share one copy
 * of it: at most about 6 bytes a tap, 384 MiB (and the running kernels while new ones wait for
 * the next block). A start whose windows would pass the bound is refused (velmora_acquire_start,
 * velmora_acquire_start_stimulus), and so is, during an acquisition, a kernel load that would;
 * between acquisitions such a kernel is kept and the next start decides. On the FPGA modules a
 * start and a filter load of another thread do not come between each other's check and build:
 * the load is checked against the windows the start built, or the start against the kernels
 * the load made. With automatic
 * downsampling on every channel the widest window within it is about 2^26 / nchans (on 8
 * channels 65535 x 128, on 384 channels 65535 x 2).
 * ------------------------------------------------------------------------------------- */

/* Keeps and loads a moving average over width samples (width taps of 1 / width); a width of 0
 * or less loads no filter. Results: 0; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a width above 1000 (its taps would scale to 0),
 * refused before a kernel is built; VELMORA_ERR_INVALID_CHANNEL; and the refusals of
 * velmora_sw_filter_set for the kernel, with no channel changed. */
VELMORA_API VELMORA_ERRNUM velmora_sw_filter_set_box(int h, int width, int channel);

/* Keeps and loads a Lanczos kernel: with n = quality x width cut to an integer, 2 x (n / 2) + 1
 * taps around a centre tap of 1.0, tap i on each side quality x sin(t) x sin(t / quality) / t^2
 * with t = 2 pi i / width; n of 0 or 1 gives the single tap 1.0. Results: 0;
 * VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_STD_EXCEPTION for a negative (or not a number) n;
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for an n above 65536; VELMORA_ERR_INVALID_CHANNEL; and the
 * refusals of velmora_sw_filter_set for the kernel, with no channel changed. */
VELMORA_API VELMORA_ERRNUM velmora_sw_filter_set_lanczos(int h, double width, int quality,
                                                         int channel);

/* Spreads every kernel loaded from now on over the channel's decimation window (the
 * acquisition's sample-period multiplier): a kernel of n taps becomes one of n + window - 1
 * taps, tap m the sum of the given taps m - window + 1 .. m (those there are) divided by the
 * window, so a 65537-tap kernel at a multiplier of 65535 is applied as 131071 taps. The taps
 * keep their whole thousandths at every window. Each start spreads the kept kernel over its own
 * window; one whose spread the filter's integers cannot carry, or whose spreads pass the bound
 * (see Software filter), refuses the start (see velmora_acquire_start). Only the flag changes
 * here, so nothing is refused but the handle and the channel. Results: 0;
 * VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHANNEL. */
VELMORA_API VELMORA_ERRNUM velmora_sw_filter_auto_downsample(int h, bool enable, int channel);

/* Enables (loads the kept kernel again) or disables (loads the identity) the filter. Results:
 * 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHANNEL; VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE
 * during an acquisition, when the kernel to load, spread over an addressed channel's window
 * with automatic downsampling, is one the filter's integers cannot carry, or when the kernels
 * would then pass the bound (see above); no channel changes then. Between acquisitions such a
 * kernel is taken (unbuilt) and the next start decides. */
VELMORA_API VELMORA_ERRNUM velmora_sw_filter_enable(int h, bool enable, int channel);

/* ---------------------------------------------------------------------------------------
 * Device pair
 *
 * Two devices already open under their own handles, A and B, are driven as one device behind
 * a third handle: its channels are A's followed by B's (pair channel c is A's channel c below
 * A's channel count, else B's channel c minus that count); its description is A's with the
 * channel count of both. Channel settings go to the member that owns the channel (0x8000: A,
 * then B); acquisitions, stimuli and the automatic procedures run on both members, several
 * of them at the same time on two threads of the call. An error of either member is returned
 * as the function's code (A's when both fail). Callbacks set on the pair's handle are set on
 * both members too; the members call them with their own handles.
 *
 * A start on the pair (velmora_acquire_start, velmora_acquire_start_stimulus,
 * velmora_acquire_start_stimuli) first asks both members what they would refuse before changing
 * anything and starts neither when one refuses: both members' acquisitions stay as they were,
 * idle or running at their windows. Asked first: a kept software filter kernel that does not
 * fit the new window (FPGA modules, Tavik and Kovo); a multiplier below 1, a stimulus index and
 * the library's own run going (FPGA modules and Kovo); a Kovo's lost link; for
 * velmora_acquire_start, a procedure's sweep starting on a member
 * (VELMORA_ERR_DEVICE_CONTENTION). A failure a member meets only while it starts (a transfer; a
 * stimulus another thread's start holds) is returned, but does not undo the other member's
 * start.
 *
 * Likewise a software filter load for every channel of the pair (0x8000 to
 * velmora_sw_filter_set, velmora_sw_filter_set_box, velmora_sw_filter_set_lanczos,
 * velmora_sw_filter_enable) first asks both members what they would refuse (each as on its own
 * handle: a kernel a channel's filter refuses, one that does not fit a running window, the taps
 * past the device's bound) and loads neither when one refuses: every channel of both keeps its
 * kernels and its filter on or off. A failure a member meets only while it loads (the memory
 * for a kernel; a start on another thread between the question and the load) is returned, but
 * does not undo the other member's load.
 *
 * Every other call the pair passes to both members likewise first asks both what their
 * descriptions already answer, and changes neither when one refuses, with the code that member
 * gives: a stimulus index (velmora_stimulus_set, velmora_stimulus_set_hold,
 * velmora_acquire_stop_stimulus, the procedures), a level outside a member's range
 * (velmora_stimulus_set, velmora_stimulus_set_hold, velmora_auto_artifact_update with the rest
 * of that procedure's arguments), a zap channel of neither member, a user configuration a
 * member lacks, and for 0x8000 a gain, gain stage, source or stimulus choice, a compensation
 * register or its enable a member lacks, or a register value beyond a member's range. The
 * procedures (velmora_auto_comp, velmora_auto_offset, velmora_auto_calibrate, velmora_auto_scale,
 * velmora_auto_artifact_update, velmora_calibrate_all) and velmora_user_config_set first ask
 * both whether they can run: another thread's procedure on a member, an acquisition a member's
 * sweeps cannot join, a member that acquires while a switch of its configuration needs it idle
 * (VELMORA_ERR_DEVICE_CONTENTION). A stimulus the pair starts belongs to the calling thread, as
 * on a single device: it may start it again while it plays.
 *
 * What a member finds only by acting is still found A, then B, or by both at once, and a
 * refusal of B then leaves A changed: a transfer that fails, a measurement that does not
 * converge, a stimulus a member's stored format cannot carry (velmora_stimulus_set: a Kovo's
 * stream, the Delvar's last index), a holding level the DAC code cannot reach, a zap amplitude
 * or duration outside a member's zap circuit, the Rs/leak pairing of velmora_chan_set_reg, a
 * channel's stimulus switch refused during a run (0x8000 to velmora_chan_set_stimulus,
 * velmora_acquire_enable_channel), a utility output or trigger output index a member lacks
 * (velmora_utility_dac_set, velmora_utility_trigger_out), and the
 * calibration and configuration switches of velmora_calibrate_all and velmora_user_config_set
 * once begun; and a procedure of another thread or a caller's start that reaches a member
 * between the question and the act.
 *
 * A and B stay open and usable under their own handles. Close the pair (velmora_finalize on
 * its handle, which closes neither member) before either member: closing a member of an open
 * pair, or of a pairing under way, is refused with VELMORA_ERR_DEVICE_CONTENTION before anything
 * changes (its run goes on). A pairing waits for no other device's opening.
 * ------------------------------------------------------------------------------------- */

/* Pairs devices hA and hB and stores the pair's handle in *ph. Results: 0;
 * VELMORA_ERR_RETURN_POINTER_NULL for a null ph; VELMORA_ERR_BAD_HANDLE when hA equals hB,
 * when either is not an open handle (a device whose close has begun included), when the two
 * reach a common device (a device paired with a pair that contains it) or when every handle is
 * in use. A failure leaves *ph as it was and
 * reaches no error callback. */
VELMORA_API VELMORA_ERRNUM velmora_initialize_pair(int* ph, int hA, int hB);

/* ---------------------------------------------------------------------------------------
 * Channel settings
 * The analogue front end of a channel: gain (one index, or the two stages of two-stage
 * models), signal source, the stimulus the channel follows, Bessel and high-pass filter
 * settings, the compensation registers selected by VELMORA_REGISTER (as a value in the
 * register's units or as a percentage 0..100 of its code span) and their enables, and the
 * front-end switches. channel / chan: 0 .. nchans - 1, or 0x8000 for every channel where the
 * setting allows it (a getter then reads channel 0). Every function returns 0 or one of:
 * VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHANNEL; VELMORA_ERR_RETURN_POINTER_NULL for a
 * null result pointer; VELMORA_ERR_INVALID_CHOICE for a gain, stage or source index outside
 * the device's; VELMORA_ERR_INVALID_STIMULUS for a stimulus index outside 0 .. nstimuli - 1;
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a filter setting outside 0 .. 255 or a register
 * value outside its range (half a code step beyond either end passes); 1025 and 1026 for a
 * register selector outside 0 .. 12, 1027 and 1028 for the enable of CFAST, LEAK_FINE,
 * ICMD_OFFSET, 11, 12 or a selector outside 0 .. 12 (none has one), 1029 for a stimulus
 * selection on a device that selects none; an error of the device. A refusal changes nothing.
 * A setting the device does not have is taken, with 0, and does nothing; its getter reads 0
 * (false): a front-end switch it lacks (the current-clamp enable on every device; IclampOn,
 * Rs100, the command switch and boost where its model has none,
 * velmora_chan_get_boost_enable_supported for boost), the Bessel setting where supports_bessel
 * is 0, the high-pass setting where supports_hpf is 0, and a compensation register that
 * velmora_get_reg_props describes as not supported (its range is 0 .. 1) and its enable.
 * On the Kovo a setting reaches the device as commands queued in the library's command buffer
 * (4 MiB), which the device takes at its own pace: a setting that finds the buffer full waits
 * (in the calling thread) until the device has taken enough, so settings made faster than the
 * device takes them are slowed to its pace, not lost. When the device takes none for 10 s the
 * setting is refused with VELMORA_ERR_DEVICE_CONTENTION: the command that found no room is not
 * sent and its register reads back as before, so a setting refused at its first command
 * changes nothing (one whose device stops taking commands midway keeps the commands already
 * queued). The same wait and refusal apply to every call that sends the Kovo commands.
 * ------------------------------------------------------------------------------------- */

/* Sets the gain and with it the channel's scale (velmora_acquire_i2d_scale): the scale of that
 * gain, measured or nominal as the scale calibration is switched (velmora_auto_scale_enable).
 * A switch of the scale calibration on another thread comes wholly before or wholly after the
 * gain setting, so the channel keeps the gain set and the scale of that gain. */
VELMORA_API VELMORA_ERRNUM velmora_chan_set_gain(int h, int channel, int g);
/* The two gain stages: ngains1 and ngains2 choices (velmora_hw_props_ex_01). The FPGA devices
 * report none, and their stage setters refuse every index, except on the Lorimel of hardware
 * versions 1 and 2, which keeps its gain in no register: there the stage setters set the gain
 * as velmora_chan_set_gain does (index 0 .. ngains - 1), and the stage getters read 0. */
VELMORA_API VELMORA_ERRNUM velmora_chan_set_gain1(int h, int channel, int g);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_gain2(int h, int channel, int g);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_gain(int h, int chan, int* g);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_gain1(int h, int chan, int* g);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_gain2(int h, int chan, int* g);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_source(int h, int chan, int src);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_source(int h, int chan, int* src);
/* A disabled channel takes the new index in the register only and follows it once enabled. */
VELMORA_API VELMORA_ERRNUM velmora_chan_set_stimulus(int h, int chan, int index);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_stimulus(int h, int chan, int* index);

VELMORA_API VELMORA_ERRNUM velmora_chan_set_boost_enable(int h, int channel, bool enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_boost_enable(int h, int channel, bool* enable);
/* Whether the device has a boost switch. */
VELMORA_API VELMORA_ERRNUM velmora_chan_get_boost_enable_supported(int h, bool* supported);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_iclamp_enable(int h, int channel, bool enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_iclamp_enable(int h, int channel, bool* enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_vcmd_enable(int h, int channel, bool enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_vcmd_enable(int h, int channel, bool* enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_Rs100_enable(int h, int channel, bool enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_Rs100_enable(int h, int channel, bool* enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_IclampOn(int h, int channel, bool enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_IclampOn(int h, int channel, bool* enable);

/* Filter settings 0 .. 255: the Bessel setting spans the Bessel register's range in 255
 * steps; the high-pass setting is the register's code. A device that reports supports_hpf
 * takes the high-pass settings hpf_value_min .. hpf_value_max and refuses another with
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE; one that does not takes any setting 0 .. 255, does
 * nothing with it and reads back 0. */
VELMORA_API VELMORA_ERRNUM velmora_chan_set_bessel(int h, int channel, int value);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_bessel(int h, int channel, int* value);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_hpf(int h, int channel, int value);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_hpf(int h, int channel, int* value);

/* Compensation registers. With the file "check_leak_rseries" in the working directory, a
 * series resistance above the leak resistance is refused with
 * VELMORA_ERR_INVALID_REGISTER_COMBINATION. */
VELMORA_API VELMORA_ERRNUM velmora_chan_set(int h, VELMORA_REGISTER r, int chan, double value);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_pct(int h, VELMORA_REGISTER r, int chan, double value);
VELMORA_API VELMORA_ERRNUM velmora_chan_get(int h, VELMORA_REGISTER r, int chan, double* value);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_pct(int h, VELMORA_REGISTER r, int chan, double* value);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_enable(int h, VELMORA_REGISTER r, int chan, bool value);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_enable(int h, VELMORA_REGISTER r, int chan,
                                                   bool* value);

/* The digital leak is always off: the setters store 0.0 and false whatever they are given.
 * The getters take no 0x8000. */
VELMORA_API VELMORA_ERRNUM velmora_chan_set_digital_leak(int h, int channel, double digital_leak);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_digital_leak(int h, int channel, double* digital_leak);
VELMORA_API VELMORA_ERRNUM velmora_chan_set_digital_leak_enable(int h, int channel, bool enable);
VELMORA_API VELMORA_ERRNUM velmora_chan_get_digital_leak_enable(int h, int channel, bool* enable);

/* Filter value conversions of the device, without touching it. A null result pointer is
 * refused (VELMORA_ERR_RETURN_POINTER_NULL) before the handle is checked; the result is stored
 * only on success. Bessel values outside 0 .. 255 and cutoffs that are not positive give
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE; the high-pass conversions exist on the Lorimel only:
 * elsewhere velmora_hpf_value2freq is refused with 1030 and velmora_hpf_freq2value with 1031. */
VELMORA_API VELMORA_ERRNUM velmora_bessel_freq2value(int h, double kHz, int* value);
VELMORA_API VELMORA_ERRNUM velmora_bessel_value2freq(int h, int value, double* kHz);
VELMORA_API VELMORA_ERRNUM velmora_hpf_freq2value(int h, double Hz, int* value);
VELMORA_API VELMORA_ERRNUM velmora_hpf_value2freq(int h, int value, double* Hz);

/* ---------------------------------------------------------------------------------------
 * Calibration file and saved state
 * A device's calibration (for every user configuration: the ADC offsets, the scales and scale
 * offsets, the stimulus DAC offsets) can be kept in a file: in folder foldername, named
 * filename, or "vac_" and the device's serial number when filename is null or empty ("/" is
 * put between the two as given). A serial number is used in a name only when it holds
 * nothing but letters A-Z and a-z, digits, '_' and '-'. A save replaces an earlier file whole
 * or leaves it as it was. Call while the device is otherwise idle, from one thread.
 * ------------------------------------------------------------------------------------- */

/* Writes the device's calibration file. Results: 0; VELMORA_ERR_STD_EXCEPTION for a null
 * foldername (before the handle is checked); VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_FILE_DOES_NOT_EXIST when the file cannot be written (an earlier file of that name
 * is kept) or when a name from the serial number is asked for and the serial number holds
 * another character (nothing is written). */
VELMORA_API VELMORA_ERRNUM velmora_calibrate_save(int h, const char* foldername,
                                                  const char* filename);

/* Reads the device's calibration file into every user configuration's tables and switches the
 * offset and scale calibrations on. Results: 0; VELMORA_ERR_STD_EXCEPTION for a null
 * foldername; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_BAD_FILE_FORMAT for a file that is missing,
 * of another version or size (another device's counts) or holds a value that is not a number,
 * and for a name from a serial number that holds another character (nothing is opened);
 * VELMORA_ERR_DEVICE_CONTENTION while an automatic procedure of another thread runs on the
 * device, as for the calibration switches; the device's calibration is then as it was. */
VELMORA_API VELMORA_ERRNUM velmora_calibrate_load(int h, const char* foldername,
                                                  const char* filename);

/* Opens a device from the saved-state file filename and stores its handle in *ph. Errors are
 * not reported to any callback. Results: 0; VELMORA_ERR_RETURN_POINTER_NULL for a null ph;
 * VELMORA_ERR_ARGUMENT_POINTER_NULL for a null filename; VELMORA_ERR_FILE_DOES_NOT_EXIST when
 * the file cannot be opened; VELMORA_ERR_BAD_FILE_FORMAT for a file that is not a saved state,
 * is cut short or does not match the device; VELMORA_ERR_NOT_IMPLEMENTED for the state of a
 * device kind this build cannot reopen; VELMORA_ERR_BAD_HANDLE when every handle is taken; or
 * the code of a device that cannot be opened (VELMORA_ERR_DEVICE_OPEN_FAILED when it is not
 * connected). *ph is unchanged after an error. */
VELMORA_API VELMORA_ERRNUM velmora_initialize_from_file(int* ph, const char* filename);

/* ---------------------------------------------------------------------------------------
 * Services: caller's filter kernels, utility outputs and trigger outputs, diagnostics, the
 * system monitor, user configurations and calibrating them all
 * Each function checks its own arguments (a negative channel or a null pointer before the
 * handle) and then asks the device; failures of the device are reported and returned.
 * ------------------------------------------------------------------------------------- */

/* Keeps and loads the caller's FIR kernel (kernel_size taps, copied) into channel, 0 .. nchans
 * - 1 or 0x8000 for every channel, as the software filter functions above do; a kernel_size
 * of 0 loads the empty kernel and kernel is not read. At most 65537 taps (the longest Lanczos
 * kernel): the limit is on the taps given here. With auto-downsampling the filter a channel
 * applies is this kernel spread over its decimation window, taps + window - 1 taps (see
 * velmora_sw_filter_auto_downsample). Results: 0; VELMORA_ERR_STD_EXCEPTION for a negative
 * kernel_size, VELMORA_ERR_ARGUMENT_POINTER_NULL for a null kernel with taps and
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for a kernel_size above 65537 (all three before the
 * handle, and before kernel is read); VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHANNEL;
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for taps an addressed channel's filter cannot take (during
 * an acquisition, also taps that cannot be spread over its window, or kernels that would pass
 * the software filter's bound), with no channel changed. */
VELMORA_API VELMORA_ERRNUM velmora_sw_filter_set(int h, double* kernel, int kernel_size,
                                                 int channel);

/* Routes stimulus stimulus_index (0 .. nstimuli; nstimuli selects none) to utility output
 * channel. Results: 0; VELMORA_ERR_INVALID_CHANNEL for a channel below 0 (before the handle)
 * or neither below nchans nor 0x8000, and from the device for a channel that is not one of its
 * utility outputs (0 .. n_utility_dacs - 1; 0x8000 is not accepted either);
 * VELMORA_ERR_INVALID_STIMULUS for stimulus_index below 0 or above nstimuli;
 * VELMORA_ERR_BAD_HANDLE. A device pair accepts it and does nothing. */
VELMORA_API VELMORA_ERRNUM velmora_utility_set_stimulus(int h, int channel, int stimulus_index);

/* Fires trigger output index (0 or 1) on devices that have trigger outputs (the Orvane Plus);
 * the other FPGA devices accept any index and do nothing. Results: 0; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_INVALID_CHOICE for another index on the Orvane Plus; VELMORA_ERR_NOT_IMPLEMENTED
 * on devices without trigger outputs. */
VELMORA_API VELMORA_ERRNUM velmora_utility_trigger_out(int h, int index);

/* Runs the device's diagnostics and stores the numbers of pass and failure messages. Results:
 * 0; VELMORA_ERR_RETURN_POINTER_NULL for a null count (before the handle);
 * VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_DEVICE_CONTENTION while an FPGA device is busy (a Kovo's
 * diagnostics send nothing to it and run during an acquisition or procedure too); or an error
 * of the run. */
VELMORA_API VELMORA_ERRNUM velmora_diagnostics_run(int h, int* pass_count, int* fail_count);

/* Stores in *msg the text of pass message pass_index of the last diagnostics run; it stays
 * valid until the next run. An index outside 0 .. pass count - 1 leaves *msg as it was and
 * returns 0. Results: 0; VELMORA_ERR_RETURN_POINTER_NULL for a null msg (before the handle);
 * VELMORA_ERR_BAD_HANDLE. */
VELMORA_API VELMORA_ERRNUM velmora_diagnostics_get_pass(int h, int pass_index,
                                                        const char16_t** msg);

/* Measures the monitored quantities and stores the number of results (each read with
 * velmora_system_monitor_get), the results per controller and per slot. A Kovo has no
 * monitored quantity: it stores three zeros, also during an acquisition or procedure.
 * Results: 0; VELMORA_ERR_BAD_HANDLE (checked first); VELMORA_ERR_RETURN_POINTER_NULL for a
 * null pointer, from the device (after the handle);
 * VELMORA_ERR_DEVICE_CONTENTION while an acquisition holds an FPGA device;
 * VELMORA_ERR_NOT_IMPLEMENTED on devices without a monitor (a device pair among them, before
 * the pointers are looked at). */
VELMORA_API VELMORA_ERRNUM velmora_system_monitor_run(int h, int* result_count,
                                                      int* results_per_controller,
                                                      int* results_per_slot);

/* Selects the device's dynamic monitor inputs. Results: 0; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_DEVICE_CONTENTION while the device is busy; VELMORA_ERR_NOT_IMPLEMENTED on
 * devices without a monitor. */
VELMORA_API VELMORA_ERRNUM velmora_system_monitor_dynamic_set(int h, int monitor_index);

/* Selects user configuration user_config (0 .. user_config_count - 1): the device's
 * description, registers and calibration change with it. The switch rebuilds the device's
 * tables and runs alone on the device (and, on a pair, on both members): it waits for the
 * calls in flight on it, and calls made meanwhile wait until it has returned. Before anything
 * changes it is refused with VELMORA_ERR_DEVICE_CONTENTION while an automatic procedure runs on
 * the device, while another switch or calibration waits for or has the device, and while the
 * device (or a pair's member) acquires or a start is under way on it, whatever the index.
 * Results: 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_INVALID_CHOICE for another index;
 * VELMORA_ERR_DEVICE_CONTENTION during an acquisition and as above; or an error of the
 * device. */
VELMORA_API VELMORA_ERRNUM velmora_user_config_set(int h, int user_config);

/* Calibrates every user configuration in turn (offset and scale calibration measured with
 * stimulus 0), then selects again the one that was current. Occupies the calling thread for
 * the whole calibration. On failure the device is back in its user configuration with its
 * calibration switches as they were. Each selection of a user configuration sets the device
 * up anew, as velmora_user_config_set does: once the call has selected the first one, every
 * channel's gain, Bessel setting and offset-adjust mode are back at their defaults when it
 * returns, whether it succeeded or failed; set them again afterwards. Each switch of user
 * configuration runs alone on the device as velmora_user_config_set does (it waits for the
 * calls in flight, and calls made meanwhile wait for it); the measurements between the
 * switches run beside other calls, as every procedure's do. Results: 0; VELMORA_ERR_BAD_HANDLE;
 * VELMORA_ERR_DEVICE_CONTENTION during any acquisition, continuous ones included (a user
 * configuration cannot be selected while one runs), and while another procedure runs, before
 * anything changes; VELMORA_ERR_DEVICE_CONTENTION also when a switch is refused as
 * velmora_user_config_set is (the device is then put back as after any failure); or the error
 * of the step that failed. */
VELMORA_API VELMORA_ERRNUM velmora_calibrate_all(int h);

/* ---------------------------------------------------------------------------------------
 * Automatic procedures: compensation, offset nulling, calibration, artifact templates
 * A procedure occupies the calling thread until it has finished: it plays test steps through
 * the given stimulus (whose waveform and holding level it puts back afterwards) and runs
 * acquisitions of its own. During a finite acquisition of the application it fails with
 * VELMORA_ERR_DEVICE_CONTENTION; during a continuous one it only plays its stimulus, except on
 * the Orvane, Orvane Plus and Nimbra, where it fails with VELMORA_ERR_DEVICE_CONTENTION during
 * any acquisition (the Orvane models start stimuli only with an acquisition, and the Nimbra's
 * stream does not show where a stimulus starts inside a run), and the Lorimel's scale
 * calibration likewise (see velmora_auto_scale). One procedure runs on a device at a time: a
 * procedure called from another thread while one runs on the device (a pair's members each
 * count as a device) fails with VELMORA_ERR_DEVICE_CONTENTION before it changes anything, and
 * the running one is not disturbed; its arguments, the levels included, are checked first, so
 * an argument out of range is refused as such also then. The calibration switches count as
 * procedures there: velmora_auto_scale and velmora_auto_calibrate with enable false,
 * velmora_auto_scale_enable and velmora_auto_calibrate_enable fail likewise while another
 * thread's procedure runs, and
 * change nothing (a measurement switches its calibration on when it ends, which would undo
 * them); an acquisition does not refuse them. Two switches on two threads (or a switch and a
 * procedure's start) do not refuse each other: the later waits for the earlier, which takes
 * microseconds. A procedure puts back the waveform and holding
 * level it found, so the calls that replace the same stimulus (velmora_stimulus_set,
 * velmora_stimulus_set_hold) must not run on another thread meanwhile. Likewise a procedure
 * measures the channels of its stimulus at settings of its own (gain, source, filter, leak)
 * and puts back those it found: a setting of one of those channels changed from another
 * thread meanwhile is not refused, but it enters the measurement unseen (a scale calibration
 * then stores scales measured at other gains and returns 0 all the same) and is replaced by
 * the one the procedure found when it ends. A procedure that fails part-way puts back the
 * settings it changed. Stimulus indexes run from 0 to nstimuli - 1
 * (VELMORA_ERR_INVALID_STIMULUS otherwise, decided before the handle for a negative index),
 * channels from 0 to nchans - 1 (VELMORA_ERR_INVALID_CHANNEL otherwise).
 * Other results: 0; VELMORA_ERR_BAD_HANDLE; VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for an argument
 * that is not a finite number or not in its range; VELMORA_ERR_INTERNAL when a measurement
 * cannot give a result (a channel delivered fewer samples, or its sweeps did not differ); or
 * an error of the device.
 * ------------------------------------------------------------------------------------- */

/* Not available in this library: always VELMORA_ERR_NOT_IMPLEMENTED, reported also for a
 * valid handle; the handle is not checked. */
VELMORA_API VELMORA_ERRNUM velmora_auto_frequency_boost_filter(int h, int lpf_width, int stimulus);

/* The artifact template of a channel (physical units per volt of level change): set replaces
 * it with size values (0 empties it, and artifact is not read), get writes at most max_size
 * values and stores the number written in *actual_size, get_size stores its length (a null
 * size: VELMORA_ERR_RETURN_POINTER_NULL, decided before the handle). */
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_set(int h, int channel, double* artifact,
                                                     int size);
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_get(int h, int channel, double* data, int max_size,
                                                     int* actual_size);
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_get_size(int h, int channel, int* size);

/* Measures the artifact template of every channel following stimulus_index: iterations (1 to 1000
 * on every device, each one more sweep of the same test stimulus of ten pulses; others:
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before the device is touched) sweeps of a step of v_step
 * volts (not 0) for t_step seconds from v_hold volts held for t_hold seconds (both durations above
 * 0, and together no more samples of the device's shortest sample period than an int holds; longer
 * ones: VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before the device is touched). v_hold and v_hold + v_step
 * are levels of the stimulus in its present units (amperes in a current-clamp user
 * configuration): a level outside the stimulus's range is refused with
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before the device is touched. Returns the procedure's
 * code without reporting it (its failures are reported). */
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_update(int h, double v_hold, double t_hold,
                                                        double v_step, double t_step,
                                                        int iterations, int stimulus_index);

/* Capacitance and leak compensation of the channels following stimulus_index; spare is not
 * used. The steps are as for velmora_auto_artifact_update; iterations counts the hold and step
 * pairs of one sweep, which its test stimulus holds as two segments each: from 1 to half the
 * segments a stimulus of the device holds, that is 1 to 32 on every FPGA module (the stimulus
 * images hold 64 segments, also where max_stimulus_segments reports 256) and on the Kovo (64
 * segments); others: VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before the device is touched. tuning must
 * be finite. No trace lines. use_leak and use_cfast .. use_cslow_d choose the registers measured
 * and set; an option whose register the device lacks is dropped, and so are the capacitance
 * options on the Lorimel, whose registers in those places (VELMORA_REG_CFAST ..
 * VELMORA_REG_CSLOW_C on its hardware versions 1 and 2) are its amplifier's gain stages, no
 * compensation: they and the channel's scale stay as they were. */
VELMORA_API VELMORA_ERRNUM velmora_auto_comp(int h, double v_hold, double t_hold, double v_step,
                                             double t_step, bool use_leak, bool spare,
                                             bool use_cfast, bool use_cslow_a, bool use_cslow_b,
                                             bool use_cslow_c, bool use_cslow_d,
                                             bool update_artifact, double tuning, int iterations,
                                             int stimulus_index);

/* Nulls the pipette offset of the channels following stimulus_index, measuring at a second
 * pipette-offset setting of jp_delta millivolts (0: 40 mV), then refining it with three rounds of
 * compensation on a command step of jp_delta millivolts. A jp_delta outside what the pipette-offset
 * registers reach, or that the device cannot play as that step:
 * VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE before the device is touched. The Lorimel has no pipette
 * offset to null: there, after the checks of stimulus_index and of a finite jp_delta, it returns 0
 * at once and touches nothing, during an acquisition too. */
VELMORA_API VELMORA_ERRNUM velmora_auto_offset(int h, double jp_delta, int stimulus_index);

/* The active ADC offset of a channel at its present source, gain and filter, in ADC counts.
 * The stored calibration is not changed by set. A null offset for get:
 * VELMORA_ERR_RETURN_POINTER_NULL, decided before the handle. */
VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate_set(int h, int channel, int offset);
VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate_get(int h, int channel, int* offset);

/* The scale calibration: enable_get stores whether it is on (a null enable:
 * VELMORA_ERR_ARGUMENT_POINTER_NULL, decided before the handle); enable switches between the
 * measured scales of the current user configuration and the nominal ones; velmora_auto_scale
 * with enable false switches it off and plays no stimulus, so stimulus_index is not looked at
 * (any value returns 0); with true it measures every gain's scale through stimulus_index, which
 * is checked as above, and switches it on. Every channel then has the scale of its present gain
 * (see velmora_chan_set_gain). A measurement that fails keeps in the stored tables the gains it
 * measured before the failure, and leaves the switch as it was. On the Lorimel the measurement
 * is refused with VELMORA_ERR_DEVICE_CONTENTION during any acquisition, continuous ones
 * included, and the scale calibration stays as it was: it measures with the front end's
 * high-pass filter at its slowest corner, which inside a run carries the run's level into the
 * measurement. */
VELMORA_API VELMORA_ERRNUM velmora_auto_scale_enable_get(int h, bool* enable);
VELMORA_API VELMORA_ERRNUM velmora_auto_scale_enable(int h, bool enable);
VELMORA_API VELMORA_ERRNUM velmora_auto_scale(int h, bool enable, int stimulus_index);

/* The ADC offset calibration: switched off, then (enable) measured for every source, gain and
 * filter setting through stimulus_index and switched on with the new table; on devices with a
 * command current the command-current offsets of the stimulus's channels follow. A channel
 * whose measurement reaches either end of the converter's range (an input at the rail, or a
 * channel of an empty board slot, which reads a flat word at the lowest code) has no offset to
 * measure: VELMORA_ERR_INTERNAL, and nothing of the call is stored, for any channel. Any other
 * failure keeps in the stored table the entries measured before it. On every failure the
 * calibration is switched on or off again as it was before the call (on: with the stored
 * table as the call left it). */
VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate(int h, bool enable, int unused_stimulus_index);
/* Switches the stored ADC offset calibration on or off; enable_get stores whether it is on (a
 * null enable: VELMORA_ERR_ARGUMENT_POINTER_NULL, decided before the handle). */
VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate_enable(int h, bool enable);
VELMORA_API VELMORA_ERRNUM velmora_auto_calibrate_enable_get(int h, bool* enable);

/* The offset-adjust mode of a channel's compensation (set: 0x8000 for every channel; the mode
 * is stored as given). A null mode for get: VELMORA_ERR_RETURN_POINTER_NULL, decided before
 * the handle. */
VELMORA_API VELMORA_ERRNUM
velmora_auto_comp_offset_adjust_mode_set(int h, int channel, VELMORA_OFFSET_ADJUST_MODE mode);
VELMORA_API VELMORA_ERRNUM
velmora_auto_comp_offset_adjust_mode_get(int h, int channel, VELMORA_OFFSET_ADJUST_MODE* mode);

/* Where the decay fit of the artifact capture starts, as a fraction of the step (any finite
 * number is stored). */
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_decay_start(int h, double time_fraction);
/* Switches the artifact subtraction of the channels that now follow stimulus_index. */
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_enable(int h, bool enable, int stimulus_index);
/* Stores the capacitance of a channel's artifact template (0.0 while its subtraction is off);
 * a null capacitance: VELMORA_ERR_RETURN_POINTER_NULL, decided before the handle. */
VELMORA_API VELMORA_ERRNUM velmora_auto_artifact_get_capacitance(int h, int channel,
                                                                 double* capacitance);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELMORAAMP_H */
