/* Control interface of the simulated FPGA modules behind libokFrontPanel.so.
 *
 * Tests use these functions to decide which modules are attached, to drive the simulated clock,
 * to inject faults and to read back what a module received. Functions that name a module take its
 * serial number and return FPSIM_E_NOT_FOUND when no module with that serial is attached.
 *
 * The attached set starts as the one described by "fpsim.conf" in the folder of the library, or,
 * when that file is absent or not valid, as the default set (one module of each model, see
 * fpsim_attach_defaults).
 *
 * The logs (commands, calls, refusals) keep their most recent entries: beyond its bound a log
 * drops its oldest. An entry keeps the index it was logged at, counted from 0 at the last
 * fpsim_clear_logs: *_count is the number logged since, dropped ones included, *_first the index
 * of the oldest kept, and *_get refuses an index outside first .. count - 1. So a count taken
 * before an action still starts what the action logged, as long as fewer entries than the bound
 * were logged since. After INT_MAX entries the numbering starts again at 0 from the oldest kept.
 * Nothing else a module keeps grows with the time it runs or the times it is opened: its register
 * file holds one value per register written since its design was last configured or reset.
 */
#ifndef VELMORA_SIM_FPSIM_H
#define VELMORA_SIM_FPSIM_H

#include "frontpanel_entries.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Attached modules ------------------------------------------------------------------------ */

#define FPSIM_SERIAL_MAX 32 /* serial buffer size including the terminating zero */
#define FPSIM_DEVICE_ID_MAX 16
#define FPSIM_SLOTS 8
#define FPSIM_RAILS_MAX 16

/* One monitor input read at other than its nominal value (see fpsim_set_rail). */
typedef struct fpsim_rail {
    int board;
    int input;
    double volts;
} fpsim_rail;

typedef struct fpsim_module_config {
    char serial[FPSIM_SERIAL_MAX];
    int device_type;                              /* device ID byte 0 */
    int hw_version;                               /* device ID byte 1 */
    unsigned char device_id[FPSIM_DEVICE_ID_MAX]; /* raw device ID when device_id_length > 0 */
    int device_id_length;
    unsigned int fpga_version; /* wire-out 0x20 */
    int board_count;           /* channel boards installed (slot models) */
    int boards[FPSIM_SLOTS];   /* their slot ids 0-7 */
    int rail_count;            /* monitor inputs away from their nominal value */
    fpsim_rail rails[FPSIM_RAILS_MAX];
} fpsim_module_config;

/* Fills a configuration for a module of that device type and hardware version with the model's
 * usual boards and a version word; the device ID is [device_type, hw_version]. */
FPSIM_EXPORT void fpsim_config_init(fpsim_module_config* config, const char* serial,
                                    int device_type, int hw_version);
/* Attaches a module (appended to the device list). Fails with FPSIM_E_INVALID_ARGUMENT for an empty
 * or duplicate serial or bad board ids. */
FPSIM_EXPORT int fpsim_attach(const fpsim_module_config* config);
/* Removes a module from the device list; a handle that has it open sees it as unplugged. */
FPSIM_EXPORT int fpsim_detach(const char* serial);
FPSIM_EXPORT void fpsim_detach_all(void);
/* Replaces the attached set by the default set: one module of each model. */
FPSIM_EXPORT void fpsim_attach_defaults(void);
/* Replaces the attached set by the modules described in a configuration file (format: one
 * "module <serial> <device type> <hw version> [fpga=<word>] [boards=<id>,<id>...]
 * [id=<hex bytes>] [rail=<board>:<input>:<volts>]..." line per module, '#' starts a comment).
 * On error nothing changes. */
FPSIM_EXPORT int fpsim_load_config(const char* path);
FPSIM_EXPORT int fpsim_module_count(void);
/* Unplugging keeps the module attached but makes every transfer fail and hides it from the list;
 * replugging brings it back unconfigured and closed. */
FPSIM_EXPORT int fpsim_unplug(const char* serial);
FPSIM_EXPORT int fpsim_replug(const char* serial);
FPSIM_EXPORT int fpsim_is_open(const char* serial);
FPSIM_EXPORT int fpsim_is_configured(const char* serial);

/* ---- Clock and pacing ------------------------------------------------------------------------ */

/* Real time (speed 1) until a test says otherwise; pipe reads wait at most 1000 ms. */
enum {
    FPSIM_PACE_UNPACED = 0,  /* acquisition data is always available */
    FPSIM_PACE_REALTIME = 1, /* simulated time runs at speed x wall time */
    FPSIM_PACE_MANUAL = 2    /* simulated time moves only by fpsim_clock_advance_ns */
};
FPSIM_EXPORT void fpsim_set_pacing(int mode, double speed);
FPSIM_EXPORT void fpsim_clock_advance_ns(long long ns);
FPSIM_EXPORT long long fpsim_clock_now_ns(void);
/* How long a pipe read waits (wall time) for data before it fails with FPSIM_E_TIMEOUT. A read
 * returns its whole length (unless a short read is injected) or a negative code, and a failed
 * read leaves the buffer alone. Block-pipe reads are whole blocks of 1024 bytes, or at most 1024
 * bytes in blocks of 2; other shapes are refused. */
FPSIM_EXPORT void fpsim_set_pipe_timeout_ms(int ms);
/* Pipe reads (of any module) now waiting for their data: a test that needs a read in progress
 * waits for this instead of for a time. */
FPSIM_EXPORT int fpsim_waiting_reads(void);
/* The external trigger input: starts the data of an acquisition that waits for it. */
FPSIM_EXPORT int fpsim_fire_trigger(const char* serial);

/* ---- Data ------------------------------------------------------------------------------------ */

enum {
    FPSIM_DATA_PATTERN = 0, /* word of channel c at sample n = (c * 1000 + n) mod 65536 */
    FPSIM_DATA_COMMAND =
        1,              /* word = the command DAC code applied to the channel (hold + stimulus) */
    FPSIM_DATA_CELL = 2 /* word = ADC code of the patched-cell current through the front end */
};
/* FPSIM_DATA_CELL words are what the acquisition converter sends: offset binary of the model's
 * sample width, +-5 V full scale. At 16 bits 0 V is 0x8000 and a count is 5/32768 V; on the 14-bit
 * variants (Orvane Plus 128, 131-134, 138, Kelvo 128, 129) 0 V is 0x2000 and a count is 5/8192 V,
 * the words spanning 0x0000-0x3FFF. A current I at a feedback resistance Rf is I x Rf volts. */
FPSIM_EXPORT int fpsim_set_data_mode(const char* serial, int mode);

typedef struct fpsim_cell_params {
    double series_resistance;    /* ohm */
    double membrane_capacitance; /* farad */
    double membrane_resistance;  /* ohm */
    double pipette_capacitance;  /* farad */
    double offset;               /* volt, pipette junction offset */
    double noise_rms;            /* ampere, white current noise at the headstage */
    unsigned int seed;           /* noise seed */
} fpsim_cell_params;
/* Sets the cell on a channel (0x8000 = every channel, replacing the cells set before). The channel
 * is the host's channel number: the cell is placed when an acquisition starts (at once during
 * one) on the input that the stream geometry the host programmed gives that number. On slot
 * models that is slot index x channels per slot + channel on the board, with the slot list and
 * channels per slot of the acquisition (2 channels per board on Skiv Turbo). Every channel
 * without its own cell has the default cell (10 MOhm, 30 pF, 500 MOhm, 5 pF, 5 mV, 1 pA, seed
 * 12345). The cell acts in FPSIM_DATA_CELL mode, through the channel's front-end registers of its
 * model and hardware version: gain, input source ("None": no signal, "Head": the cell, "Model":
 * the head stage's model cell of 10 MOhm, 33 pF, 500 MOhm without noise, Lorimel "Loopback": the
 * command), Bessel and high-pass filters, fast and slow capacitance compensation, series
 * resistance, leak and offset correction. A setting whose registers were never written stays
 * neutral: 1 GOhm gain, the head input, no filter, no compensation. Where the model has a switch
 * for a compensation or offset setting (series resistance, pipette offset, leak, a slow
 * capacitance section), the setting acts only while its switch is on, in the switch's polarity;
 * a switch never written is off. A setting without a switch on its model acts whenever it is
 * set. The Lorimel records the membrane potential through its two amplifier stages. */
FPSIM_EXPORT int fpsim_set_cell(const char* serial, int channel, const fpsim_cell_params* params);
/* Slow capacitance compensation of the module's channels (default off): on, its RC model takes
 * the patched cell's own membrane time constant, so its current is Cslow / tau x the model's
 * voltage and it acts without a series-resistance setting; every compensation then changes the
 * current linearly, each with a shape of its own (fast: the pipette's charging sample; slow: the
 * membrane's exponential), and Cslow = Cm x (Rm / (Rs + Rm))^2 cancels the membrane transient. */
FPSIM_EXPORT int fpsim_set_cell_slow_tracking(const char* serial, int on);

/* ---- Calibration faults (cell mode) ------------------------------------------------------------ */

/* What the host's automatic calibrations measure, added to the FPSIM_DATA_CELL words; nothing
 * until set, and kept until the module is attached again. channel: the host's channel number,
 * 0x8000 for every channel (a channel's own setting wins). */
/* The channel's signal is (1 + fraction) times what its gain gives (fraction above -1). */
FPSIM_EXPORT int fpsim_set_gain_error(const char* serial, int channel, double fraction);
/* counts added to the converter code while the channel's feedback resistance is feedback_ohms
 * (the value of the gain in the module's front-end map). */
FPSIM_EXPORT int fpsim_set_adc_offset(const char* serial, int channel, double feedback_ohms,
                                      int counts);
/* The "Model" input becomes a plain resistor of ohms from the command to ground (the current
 * command / ohms, no noise); 0 gives back the head stage's model cell. */
FPSIM_EXPORT int fpsim_set_model_resistor(const char* serial, double ohms);
/* A command-current offset on the channel: counts_per_unit x (trim - trim_zero) are added, trim
 * being the value of the channel's command-current trim register (Orvane Plus: I2C 0x33, -127
 * to 128 mV over its codes); nothing on models without that register or before it is written. */
FPSIM_EXPORT int fpsim_set_icmd_offset(const char* serial, int channel, double trim_zero,
                                       double counts_per_unit);
/* The head stage's bandwidth at a gain: while the channel's feedback resistance is feedback_ohms
 * (the value of the gain in the module's front-end map), its cell-mode signal passes a first-order
 * low-pass of corner hz ahead of the converter (after the model resistor, before the ADC offset
 * and command-current offset counts): code y of sample n = y(n-1) + a x (x(n) - y(n-1)), a = 1 -
 * exp(-2 pi hz x the sample period), x the code without it, y rounded to a whole code. The pole
 * starts settled at each acquisition start; at a gain without a corner it follows the signal.
 * channel: the host's channel number, 0x8000 for every channel (a channel's own setting wins);
 * hz 0 removes the corner. None until set. */
FPSIM_EXPORT int fpsim_set_head_bandwidth(const char* serial, int channel, double feedback_ohms,
                                          double hz);

/* ---- Faults ---------------------------------------------------------------------------------- */

enum {
    FPSIM_FAULT_TIMEOUT = 0,       /* the next pipe reads time out */
    FPSIM_FAULT_SHORT_READ = 1,    /* the next pipe reads return half the requested bytes */
    FPSIM_FAULT_FAILED_READ = 2,   /* the next pipe reads fail with FPSIM_E_TRANSFER */
    FPSIM_FAULT_FIFO_OVERFLOW = 3, /* the hardware FIFO overflows now (wire-outs 0x3D-0x3F) */
    FPSIM_FAULT_END_MARK = 4,      /* the next frame header carries the end mark (models 3 and 4) */
    FPSIM_FAULT_LOST_START = 5     /* the next stimulus starts play without their frame header
                                      bits, as when the frame that showed them was lost */
};
/* count: number of reads affected (time-out, short and failed reads), a read already waiting for
 * data among them, or of stimulus starts (lost starts: a frame starting several stimuli counts
 * once); ignored otherwise. */
FPSIM_EXPORT int fpsim_inject_fault(const char* serial, int fault, int count);
/* FIFO capacity in bytes: an unread backlog beyond it overflows (default 4 MiB). */
FPSIM_EXPORT int fpsim_set_fifo_capacity(const char* serial, long long bytes);
/* Monitor input: board 0 = main board (or the single monitor of Orvane Plus and Lorimel), board
 * s + 1 = channel board in slot s; input = the monitor word index; volts as the rail reads. */
FPSIM_EXPORT int fpsim_set_rail(const char* serial, int board, int input, double volts);

/* ---- Read-back ------------------------------------------------------------------------------- */

enum {
    FPSIM_SPACE_REGISTER = 0,
    FPSIM_SPACE_I2C = 1,
    FPSIM_SPACE_I2C_IO = 2
};
/* Register file: slot -1 on models without channel-board slots; channel = the hardware channel
 * number within the slot (or of the device). Returns FPSIM_E_NOT_FOUND when never written. */
FPSIM_EXPORT int fpsim_register_get(const char* serial, int space, int slot, int channel,
                                    int address, int* value);
/* Registers written since the design was last configured or reset. */
FPSIM_EXPORT int fpsim_register_count(const char* serial);

enum {
    FPSIM_CMD_REGISTER = 1,
    FPSIM_CMD_DAC_PAIR = 2,
    FPSIM_CMD_I2C = 3,
    FPSIM_CMD_UTILITY_DAC = 4,
    FPSIM_CMD_CONTROL = 5,
    FPSIM_CMD_STIMULUS_HEADER = 6,
    FPSIM_CMD_MONITOR_SELECT = 7,
    FPSIM_CMD_I2C_IO = 8,
    FPSIM_CMD_ZAP = 9,           /* Orvane: the wire-in zap */
    FPSIM_CMD_STAIRCASE_ARM = 10 /* Orvane: entry count armed for the next staircase image */
};
enum {
    FPSIM_CONTROL_START_STIMULI = 0,
    FPSIM_CONTROL_STOP_STIMULI = 1,
    FPSIM_CONTROL_START_ACQ = 2,
    FPSIM_CONTROL_STOP_ACQ = 3
};

typedef struct fpsim_command {
    int kind;             /* FPSIM_CMD_* */
    int via_wires;        /* 1 when sent through wire-ins and a trigger (Orvane) */
    unsigned char raw[4]; /* the packet, pipe order (zero for wire-in commands) */
    int slot_mask;        /* register and I2C writes of the slot models */
    int channel;          /* channel code as sent (all-channel codes 16, 64, 128, 0x8000) */
    int all_channels;
    int address;
    int value;             /* register/I2C value, DAC code, utility DAC code, selector */
    int hw_mode;           /* Lorimel I2C writes */
    int sub;               /* control sub-command, DAC pair address */
    int mask;              /* stimulus start/stop mask */
    int index;             /* utility DAC index, stimulus slot of a header */
    int second;            /* second byte of a DAC pair */
    int delta_field;       /* header: delta byte as sent */
    int segment_count;     /* header */
    int repeat_field;      /* header: repeat field as sent */
    long long received_ns; /* when the module took it, on the monotonic clock (CLOCK_MONOTONIC) */
} fpsim_command;
/* The decoded commands, in arrival order; the latest FPSIM_COMMAND_LOG_MAX are kept. */
#define FPSIM_COMMAND_LOG_MAX 65536
FPSIM_EXPORT int fpsim_command_count(const char* serial);
FPSIM_EXPORT int fpsim_command_first(const char* serial);
FPSIM_EXPORT int fpsim_command_get(const char* serial, int index, fpsim_command* command);

enum {
    FPSIM_CALL_OPEN = 1,
    FPSIM_CALL_CLOSE,
    FPSIM_CALL_GET_SERIAL,
    FPSIM_CALL_GET_DEVICE_ID,
    FPSIM_CALL_GET_PLL,
    FPSIM_CALL_SET_PLL,
    FPSIM_CALL_CONFIGURE,
    FPSIM_CALL_RESET,
    FPSIM_CALL_UPDATE_WIRE_INS,
    FPSIM_CALL_SET_WIRE_IN,
    FPSIM_CALL_UPDATE_WIRE_OUTS,
    FPSIM_CALL_GET_WIRE_OUT,
    FPSIM_CALL_TRIGGER_IN,
    FPSIM_CALL_UPDATE_TRIGGER_OUTS,
    FPSIM_CALL_WRITE_PIPE,
    FPSIM_CALL_WRITE_BLOCK_PIPE,
    FPSIM_CALL_READ_PIPE,
    FPSIM_CALL_READ_BLOCK_PIPE
};
/* The call log holds every entry called on the module, whether the module acts on it or not
 * (wire-ins that only the real design reads are recorded as set); the latest FPSIM_CALL_LOG_MAX
 * are kept. */
#define FPSIM_CALL_LOG_MAX 16384
#define FPSIM_CALL_DATA_MAX 16
typedef struct fpsim_call {
    int kind; /* FPSIM_CALL_* */
    int ep;
    int block_size;
    int length;
    unsigned int value; /* wire value, trigger bit */
    unsigned int mask;
    int result;
    char text[128];                                         /* bit-file path, serial */
    int pll_p, pll_q, pll_output_source, pll_output_enable; /* the PLL state passed to SET_PLL */
    unsigned char data[FPSIM_CALL_DATA_MAX]; /* pipe writes: their first bytes, as sent */
} fpsim_call;
FPSIM_EXPORT int fpsim_call_count(const char* serial);
FPSIM_EXPORT int fpsim_call_first(const char* serial);
FPSIM_EXPORT int fpsim_call_get(const char* serial, int index, fpsim_call* call);

/* Refusals: every request the module would not accept, in order; the latest
 * FPSIM_VIOLATION_LOG_MAX are kept. serial NULL: those made on a handle without a module. */
#define FPSIM_VIOLATION_LOG_MAX 4096
typedef struct fpsim_violation {
    int code;      /* the FPSIM_E_* code returned */
    int call_kind; /* FPSIM_CALL_* of the request */
    int ep;
    char message[160];
} fpsim_violation;
FPSIM_EXPORT int fpsim_violation_count(const char* serial);
FPSIM_EXPORT int fpsim_violation_first(const char* serial);
FPSIM_EXPORT int fpsim_violation_get(const char* serial, int index, fpsim_violation* violation);

/* Clears the command log, the call log and the refusals of a module (NULL: of every module and
 * the handle-level refusals); their counts start again at 0. */
FPSIM_EXPORT void fpsim_clear_logs(const char* serial);

FPSIM_EXPORT int fpsim_wire_in_get(const char* serial, int ep, unsigned int* value);
FPSIM_EXPORT int fpsim_hold_get(const char* serial, int slot, int* code);
FPSIM_EXPORT int fpsim_dac_word_get(const char* serial, int dac_index, int* code);
FPSIM_EXPORT int fpsim_utility_dac_get(const char* serial, int index, int* code);

/* A stored stimulus slot, decoded from the images the module received. A load is a header packet
 * on pipe-in 0x90, then the segment image, then the extension image (the header's counts apply
 * when the extension image arrives). Refused, leaving the slot as it was: images without a header
 * for their slot since its last load; a header whose segment count exceeds the 64 entries an
 * image holds (the count byte 0 stands for 256); non-zero fields the decoder would not read (delta
 * words of ramps, anything past the header's count). */
typedef struct fpsim_stimulus_info {
    int loaded;        /* images received */
    int segment_count; /* from the header (Orvane: staircase entries) */
    int delta_count;   /* iterations, decoded from the header */
    int repeat_count;
    int playing;
} fpsim_stimulus_info;
enum {
    FPSIM_SEGMENT_STEP = 1,
    FPSIM_SEGMENT_RAMP_UP = 2,
    FPSIM_SEGMENT_RAMP_DOWN = 3
};
typedef struct fpsim_segment {
    int kind;
    int code;        /* 12-bit level code (first step of a ramp) */
    long long ticks; /* of the level, or of each ramp step */
    int ramp_steps;
    int ramp_step_code;
    int delta_code; /* signed */
    int delta_ticks;
    int digital_out;
    int slew_byte;
} fpsim_segment;
FPSIM_EXPORT int fpsim_stimulus_get(const char* serial, int slot, fpsim_stimulus_info* info);
FPSIM_EXPORT int fpsim_stimulus_segment_get(const char* serial, int slot, int index,
                                            fpsim_segment* segment);

typedef struct fpsim_acquisition_info {
    int running;
    int waiting_for_trigger;
    int channels; /* channels per row of the stream */
    int samples_per_frame;
    int header_bytes;     /* 6 or 0 */
    double sample_period; /* seconds */
    long long bytes_sent;
    long long samples_sent; /* rows */
    int overflowed;
    long long starts; /* acquisitions started since the module was attached: a new run */
} fpsim_acquisition_info;
FPSIM_EXPORT int fpsim_acquisition_get(const char* serial, fpsim_acquisition_info* info);

#ifdef __cplusplus
}
#endif

#endif
