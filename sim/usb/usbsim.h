/* Control interface of the simulated USB amplifiers behind the libusb 0.1 stand-in.
 *
 * Tests decide which devices are attached, drive the simulated clock, inject faults and read back
 * the calls the host made and the ones the bus refused. A device is named by its name, which the
 * attach call or the configuration file gives; functions that name a device return
 * USBSIM_E_NOT_FOUND when none of that name is attached.
 *
 * The attached set starts as the one described by "usbsim.conf" in the folder of the library, or,
 * when that file is absent or not valid, as the default set (usbsim_attach_defaults). The host
 * sees a change of the set after its next usb_find_busses and usb_find_devices.
 *
 * The devices play in real time, as real ones do, unless the configuration file or a test
 * chooses the manual clock (usbsim_clock_set_pacing).
 *
 * What the bus keeps does not grow with the time a program runs or the number of scans and
 * openings: the logs keep their most recent entries (the call log, a Kovo's packet log, the
 * times its samples reached the host) or their first ones (the bytes a device received, the
 * levels a Kovo played since its last Reset), each up to the bound stated with it, and the records
 * handed to the host are kept as usbsim_bus_records_get says.
 */
#ifndef VELMORA_SIM_USBSIM_H
#define VELMORA_SIM_USBSIM_H

#include "usb_entries.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    USBSIM_OK = 0,
    USBSIM_E_NOT_FOUND = -1,
    USBSIM_E_INVALID_ARGUMENT = -2,
    USBSIM_E_FILE = -3
};

#define USBSIM_VENDOR 0x1FEB
#define USBSIM_NAME_MAX 32
#define USBSIM_STRING_MAX 128

enum {
    USBSIM_KIND_KOVO = 0, /* product ids 3-255 */
    USBSIM_KIND_TAVIK = 1 /* product ids 0-2 */
};

typedef struct usbsim_device_config {
    char name[USBSIM_NAME_MAX]; /* unique, for this interface only */
    int kind;                   /* USBSIM_KIND_* */
    int vendor_id;
    int product_id;
    int bus;                        /* bus number 1-127; buses are listed in rising order */
    char serial[USBSIM_STRING_MAX]; /* serial-number string; "" = no descriptor (index 0) */
    int busy;                       /* usb_open fails, as for a device another program holds */
} usbsim_device_config;

/* Fills a configuration: vendor 0x1FEB, bus 1, the kind from the product id, not busy. */
USBSIM_EXPORT void usbsim_config_init(usbsim_device_config* config, const char* name,
                                      int product_id, const char* serial);
/* Appends a device to its bus. USBSIM_E_INVALID_ARGUMENT for an empty or duplicate name, a bus
 * outside 1-127, a product id outside 0-65535 or a kind that does not fit the product id. */
USBSIM_EXPORT int usbsim_attach(const usbsim_device_config* config);
/* Removes a device; handles that have it open see it as gone (-ENODEV). */
USBSIM_EXPORT int usbsim_detach(const char* name);
USBSIM_EXPORT void usbsim_detach_all(void);
/* Replaces the attached set by the default set: Kovo "kovo3", "kovo4", "kovo5", "kovo8" and
 * "kovo10" of those product ids with serials "KV3-0001" ... "KV10-0001", and Tavik "tavik0" of
 * product id 0 with serial "TV0-0001", all on bus 1 in that order. */
USBSIM_EXPORT void usbsim_attach_defaults(void);
/* Replaces the attached set by a configuration file: one line per device,
 * "kovo|tavik <name> <product id> [serial=<text>] [noserial] [bus=<n>] [vendor=<id>] [busy]",
 * '#' starts a comment. The default serial is none. At most one line
 * "pacing manual" or "pacing realtime [speed]" (speed as for usbsim_clock_set_pacing, default 1)
 * sets the pacing as usbsim_clock_set_pacing does; without one the pacing stays as it is. On
 * error nothing changes. */
USBSIM_EXPORT int usbsim_load_config(const char* path);
USBSIM_EXPORT int usbsim_device_count(void);
/* Unplugging keeps the device attached but makes every transfer on its handles fail with -ENODEV
 * and hides it from the next scan; replugging brings it back unconfigured and unclaimed. */
USBSIM_EXPORT int usbsim_unplug(const char* name);
USBSIM_EXPORT int usbsim_replug(const char* name);
USBSIM_EXPORT int usbsim_is_open(const char* name);
USBSIM_EXPORT int usbsim_is_claimed(const char* name);

/* ---- Clock --------------------------------------------------------------------------------- */

/* Simulated time starts at 0 when the library is first used and moves with the pacing, and by
 * usbsim_clock_advance_ns; device streams are produced as it moves. */
USBSIM_EXPORT void usbsim_clock_advance_ns(long long ns);
USBSIM_EXPORT long long usbsim_clock_now_ns(void);

enum {
    USBSIM_PACING_MANUAL = 0,   /* the clock moves only by usbsim_clock_advance_ns */
    USBSIM_PACING_REAL_TIME = 1 /* it also follows the host's steady clock, times the speed (the
                                 * default, at speed 1) */
};
/* Real-time pacing runs the simulated clock at speed times the host's steady clock from this
 * call on (speed 1: real time; 10: ten times faster); the clock catches up whenever a transfer
 * or usbsim_clock_now_ns is called, and a waiting bulk read looks at least once a millisecond.
 * The speed is ignored for MANUAL. USBSIM_E_INVALID_ARGUMENT for an unknown mode or a speed
 * outside 0 < speed <= 1000. */
USBSIM_EXPORT int usbsim_clock_set_pacing(int mode, double speed);

/* ---- Faults -------------------------------------------------------------------------------- */

enum {
    USBSIM_FAULT_TIMEOUT = 0, /* the next transfers on the endpoint fail with -ETIMEDOUT at once */
    USBSIM_FAULT_STALL = 1,   /* the endpoint halts: transfers fail with -EPIPE until clear_halt */
    USBSIM_FAULT_SHORT = 2,   /* the next transfers move half the bytes asked for (at least 0) */
    USBSIM_FAULT_MALFORMED = 3, /* queues the bytes 01 03 05 00 on the IN endpoint: a Buffer Credit
                                 * packet with one payload word, too short to carry a credit */
    USBSIM_FAULT_UNPLUG = 4     /* as usbsim_unplug */
};
/* endpoint: 0x81 or 0x02 (ignored by MALFORMED and UNPLUG); count: transfers affected
 * (TIMEOUT and SHORT). */
USBSIM_EXPORT int usbsim_inject_fault(const char* name, int fault, int endpoint, int count);
/* Queues raw bytes on the IN endpoint, after what is already queued. */
USBSIM_EXPORT int usbsim_queue_in(const char* name, const unsigned char* bytes, int count);
/* Bytes waiting on the IN endpoint. */
USBSIM_EXPORT int usbsim_in_pending(const char* name);
/* Bulk reads on the IN endpoint that reached the device (the bus let them through) since it was
 * attached, counted as they begin. A host that writes between its reads has performed every
 * write it began before a read once that read has begun: a test waits for the next read to
 * know that the device has taken what the host held. */
USBSIM_EXPORT long long usbsim_reads_begun(const char* name);

/* ---- Read-back ----------------------------------------------------------------------------- */

enum {
    USBSIM_CALL_OPEN = 1,
    USBSIM_CALL_CLOSE,
    USBSIM_CALL_GET_STRING,
    USBSIM_CALL_SET_CONFIGURATION,
    USBSIM_CALL_CLAIM,
    USBSIM_CALL_RELEASE,
    USBSIM_CALL_BULK_WRITE,
    USBSIM_CALL_BULK_READ,
    USBSIM_CALL_CLEAR_HALT,
    USBSIM_CALL_RESET
};
typedef struct usbsim_call {
    int call;                   /* USBSIM_CALL_* */
    char name[USBSIM_NAME_MAX]; /* the device, "" for a handle no longer known */
    int argument;               /* endpoint, configuration, interface or string index */
    int size;                   /* bytes asked for (transfers, string buffers) */
    int result;                 /* what the entry returned (1 = a handle for OPEN) */
    int refused;                /* 1 when the bus refused the call (see usbsim_refusal) */
} usbsim_call;
/* The calls that named a device, oldest first; the latest USBSIM_CALL_LOG_MAX are kept. A call
 * keeps the index it was logged at, counted from 0 at the last usbsim_calls_clear: the count is
 * the number logged since, dropped ones included, usbsim_call_first the index of the oldest kept,
 * and usbsim_call_get refuses an index outside first .. count - 1 (USBSIM_E_INVALID_ARGUMENT). So
 * a count taken before an action still starts what the action logged, as long as fewer than
 * USBSIM_CALL_LOG_MAX calls came since. After INT_MAX calls the numbering starts again at 0 from
 * the oldest kept. */
#define USBSIM_CALL_LOG_MAX 16384
USBSIM_EXPORT int usbsim_call_count(void);
USBSIM_EXPORT int usbsim_call_first(void);
USBSIM_EXPORT int usbsim_call_get(int index, usbsim_call* call);
USBSIM_EXPORT void usbsim_calls_clear(void);
/* Refusals: transfers or claims the device rules forbid (handle closed, configuration not set,
 * interface not claimed or claimed by another handle, unknown endpoint or direction). */
USBSIM_EXPORT int usbsim_refusal_count(void);

/* The records the bus keeps for the host. A scan's bus and device records stay while the scan is
 * the latest or a handle opened from one of its records is open (usb_device answers with that
 * record); the next usb_find_devices frees the others. A closed handle stays known, so that a late
 * call through it is refused as on a closed handle, until USBSIM_CLOSED_HANDLES_KEPT handles have
 * been closed after it; then it is freed and a call through it is refused as on an unknown one. */
#define USBSIM_CLOSED_HANDLES_KEPT 64
typedef struct usbsim_bus_records {
    int scans;          /* scans whose records are kept */
    int open_handles;   /* handles opened and not closed */
    int closed_handles; /* closed handles still known */
} usbsim_bus_records;
USBSIM_EXPORT int usbsim_bus_records_get(usbsim_bus_records* records);

/* Tavik stream, produced as the clock moves from the start command on (frame n at n periods):
 * product 0: frames of 8 little-endian words at 12 kHz, word p of frame n = (p * 1000 + n) mod
 * 65536; product 2: frames of 6 little-endian words at 16 kHz, word p = (p * 100 + n) mod 4096;
 * product 1: the block stream, one frame per 256 samples at 16 kHz: for channel c = 0-5 the
 * marker word 0xFF00 | c, then 16 blocks, block s (start slot s) being the block-start word c
 * and 16 big-endian words, word o holding sample o * 16 + s of the frame, (c * 100 + sample
 * index) mod 4096, in its low 12 bits, and word 1 holding s in its top 4 bits. A stop command
 * drops what was not read yet and silences the device.
 * Tavik: 1 while its stream runs, 0 when stopped; commands it received and did not know. */
USBSIM_EXPORT int usbsim_tavik_running(const char* name);
USBSIM_EXPORT int usbsim_tavik_unknown_commands(const char* name);
/* Bytes the host wrote to a device's OUT endpoint, in order (the first max of them; only the
 * first 1 MiB is kept). Returns the total count. */
USBSIM_EXPORT int usbsim_out_bytes(const char* name, unsigned char* bytes, int max);

/* ---- Kovo ---------------------------------------------------------------------------------- */

/* The Kovo takes the host's bytes as packets (byte 0: payload length in 16-bit words, byte 1:
 * type), which may straddle bulk writes. A Reset (00 80) clears its stores and queues a Reset
 * Ack (00 01) and two Buffer Credits: 1024 command words (kind 0) and 8192 stimulus words (kind
 * 1). After the first Reset every packet but stimulus data earns its words back as command
 * credit, returned in one Buffer Credit once 64 words or more are owed. Register writes (0x82
 * amplifier u16 address and value; 0x83, 0x84, 0x85 address, channel and value bytes) go to the
 * stores; a Read Request (0x86) is answered at once with a Read Response (03 04, the requester
 * id, the amplifier register's value as 4 little-endian bytes, 0 when never written). Every
 * packet but stimulus data is logged, unknown types included; the log keeps the latest
 * USBSIM_KOVO_PACKET_LOG_MAX and numbers them as the call log does (usbsim_call_count), from 0
 * when the device was attached: usbsim_kovo_packet_count is the number logged, dropped ones
 * included, usbsim_kovo_packet_first the index of the oldest kept.
 *
 * Stimulus data (0x81) fills an 8192-word stimulus buffer, all of it granted to the host at
 * Reset. A packet with more words than the host's remaining stimulus credit (none before the
 * first Reset) is refused and dropped whole. The player plays stimulus 0 from the buffer one
 * tick every 25 us of the clock: it starts when amplifier register 2 (start mask) is written with
 * bit 0 set and stops at an end word (0x8000), when register 3 (stop) is written with bit 0 set,
 * which also drops every word the buffer holds, or when a stop word (0x8001) arrives, which also
 * drops every word queued before it. Records:
 * level (3 words, bits 14-15 of the first clear): DAC level = word 0 & 0xFFF, digital outputs =
 * (word 1 >> 8 & 0xF0) | word 2 >> 12, held 1 tick; hold (2 words, first 0x4000 | count bits
 * 16-29, then count bits 0-15): the output stays for count + 1 more ticks; any other word is
 * skipped. While the buffer lacks a whole record the player waits and those ticks are lost. An
 * idle player drops end and stop words at the head of the buffer. Consumed and dropped words
 * return as stimulus credit (kind 1) once 64 or more are owed, and all that is owed when the
 * player stops or register 3 is written with bit 0 set. So a stop always frees the whole
 * buffer: the host's stop words and next program find room however long the stopped program
 * was. */
typedef struct usbsim_kovo_packet {
    int type;
    int length; /* payload bytes */
    unsigned char payload[510];
} usbsim_kovo_packet;
#define USBSIM_KOVO_PACKET_LOG_MAX 32768
USBSIM_EXPORT int usbsim_kovo_packet_count(const char* name);
USBSIM_EXPORT int usbsim_kovo_packet_first(const char* name);
USBSIM_EXPORT int usbsim_kovo_packet_get(const char* name, int index, usbsim_kovo_packet* packet);

enum {
    USBSIM_SPACE_AMPLIFIER = 0, /* 0x82 */
    USBSIM_SPACE_REGISTER = 1,  /* 0x83, per channel */
    USBSIM_SPACE_I2C = 2,       /* 0x84, per channel */
    USBSIM_SPACE_I2C_IO = 3     /* 0x85, per channel */
};
/* USBSIM_E_NOT_FOUND when the register was never written since the last Reset. */
USBSIM_EXPORT int usbsim_kovo_register_get(const char* name, int space, int channel, int address,
                                           int* value);
/* Stimulus words taken into the buffer since the last Reset (refused packets not counted). */
USBSIM_EXPORT long long usbsim_kovo_stimulus_words(const char* name);
/* Stimulus Data packets refused since the last Reset for want of credit. */
USBSIM_EXPORT int usbsim_kovo_stimulus_refusals(const char* name);
/* Words waiting in the stimulus buffer. */
USBSIM_EXPORT int usbsim_kovo_stimulus_buffered(const char* name);
/* 1 while the player runs, 0 when idle. */
USBSIM_EXPORT int usbsim_kovo_stimulus_playing(const char* name);
/* Moves the clock as usbsim_clock_advance_ns does, by at most ns, but not past the time a running
 * player could play from what it holds, and not at all while a player runs and the device does
 * not convert: a test's clock then never lets a stimulus run dry for want of words the host has
 * yet to send, nor play ahead of the acquisition that records it. Returns the ns moved. */
USBSIM_EXPORT long long usbsim_kovo_clock_advance_playable(const char* name, long long ns);

/* One played level: a level record and the holds that extended it, with the ticks played so
 * far. */
typedef struct usbsim_kovo_level_run {
    int level;       /* 12-bit DAC level */
    int digital_out; /* the 8 digital outputs */
    long long ticks;
} usbsim_kovo_level_run;
/* Copies the first max played levels since the last Reset, oldest first, into runs; returns how
 * many levels were played (only the first 100000 are kept). USBSIM_E_INVALID_ARGUMENT for a
 * negative max or null runs with max above 0. */
USBSIM_EXPORT long long usbsim_kovo_played_levels(const char* name, usbsim_kovo_level_run* runs,
                                                  int max);

/* Acquisition. Amplifier register 0 (Acquire Start) written with bit 0 set arms an acquisition;
 * it starts when register 4 (Start/Stop Sync) is written with bit 0 set, or, when bit 0 of
 * register 7 (TriggerIn Mode) is set, also at usbsim_kovo_trigger. From the start the device
 * converts one sample per 25 us tick of the clock: first two words from the converter's pipeline
 * (taken at the output before the start), then the sample of tick k as word k + 2, so that a
 * host that drops the first two words sees tick 0 first. The words travel in Sample Data packets
 * (type 6) of 200 words. A stimulus started while an acquisition is armed waits for its start and
 * then plays in step with the samples: the word of tick k is converted at the level of tick k.
 * Register 4 written with bit 0 clear or register 1 (Acquire stop.) with bit 0 set ends the
 * conversions, or the wait of an armed acquisition; the words of a partly filled packet go out as a shorter last packet. Register 1
 * with bit 0 set is answered with an Acquire Stop Ack (00 07), also when nothing ran. Register
 * 10 (Flush ADC buffer.) is only stored. A Reset or a port reset ends an acquisition silently.
 *
 * Sample word = 0x8000 + round(I x Rf x 32768 / 5 V), clamped to 0-65535: I is the current the
 * head stage measures from the cell (sim/cell) at the command voltage (reference - level) x
 * 0.000125 V (x 0.001 V while register 2, the command range, holds 2), with reference = amplifier register 64 (Stimulus DAC Reference; 2048 until
 * written) and level = the level the player outputs, or the holding level of register 32
 * (Stimulus Hold; 2048 until written) while no level of a playback is out. Register 3 (gain) of
 * channel 0 (packet 0x83) selects Rf by its feedback code: 15, 13, 1, 6, 2, 12, 10, 8, 0 give
 * 0.5, 0.7, 0.9, 1.25, 1.7, 2.5, 3.333, 5 and 10 GOhm; unwritten is code 1; other codes 1 GOhm.
 * Register 0 of channel 0 (head select) selects the input by its low two bits: 2 the cell, 1 the
 * amplifier's model cell (10 MOhm in series with 100 MOhm and 33 pF: 110 MOhm, the calibration
 * input whose current the scale calibration expects), 0 or 3 nothing (0 A); unwritten is the
 * cell. The converter adds the offset usbsim_kovo_set_adc_offset gives the input and feedback
 * code (0 unless set) to the word before it is clamped. The cell restarts settled
 * at every acquisition start. The I2C registers of channel 0 (packet 0x84) compensate, as the
 * cell model describes, with their 8-bit codes spread linearly over their ranges: CFast
 * (address 50) 0-200 pF, on products 9-16 -28.24 to 171.76 pF (0 pF at code 36, which is also
 * what an unwritten CFast means there); CSlowA-C (33,
 * 34, 35) 0-100 pF each, summed; RSeries (2) 0-10 MOhm, the resistance of the slow
 * compensation's model; Leak (48) 0-0.1 uS. While register 24 (jp_en, packet 0x83) is not 0, JP
 * (I2C 0, -254 to 256 mV, unwritten code 128) plus JP Fine (I2C 32, -5.08 to 5.12 mV, unwritten
 * code 128) is taken off the pipette's offset.
 *
 * Current clamp: while register 25 (vcmd_en) holds 0 the stimulus DAC drives a current of
 * (reference - level) x (1/8190 V) / R, R by register 4 (0, 1, 2: 100 MOhm, 9.0909 MOhm,
 * 990.1 kOhm), and the word is 0x8000 + round(V x X x 32768 / 5 V) plus the converter's offset:
 * V is that current through the model cell at rest (110 MOhm) while the model is switched to the
 * head (products 9-16: register 27 not 0; the others: head select bits 2-4 = 0b110), else 0;
 * X the x-gain, (d + n) / d of the I2C codes 16 and 18, on products outside 9-16 times that of
 * 17 and 19. The patched cell is not modelled in current clamp.
 *
 * The device holds at most 131072 bytes for the host; a Sample Data packet that does not fit is
 * dropped and the host is told once per episode by an Error packet (01 02) with code 1, a
 * hardware buffer overflow.
 *
 * Other device packets: a Stimulus Notify (01 05) with the word 1 when a playback starts and
 * with the word 3 when a playing stimulus runs out of records (once until the next record is
 * taken); a playback started while the device converts sends the words converted before it
 * first (a shorter Sample Data packet), so that its Stimulus Notify stands in the stream
 * between the last word before the stimulus and the word of its first tick; a NOP (00 00) after every keep-alive interval (500 ms by default) of clock time in
 * which the device had nothing queued for the host, counted from the Reset. */
typedef struct usbsim_kovo_cell {
    double series_resistance;    /* ohm */
    double membrane_capacitance; /* farad */
    double membrane_resistance;  /* ohm */
    double pipette_capacitance;  /* farad */
    double offset;               /* volt, junction offset at the pipette */
    double noise_rms;            /* ampere, white, from a fixed seed */
} usbsim_kovo_cell;
/* Replaces the patched cell (default: 10 MOhm, 30 pF, 500 MOhm, 5 pF, 5 mV, 1 pA rms); it takes
 * effect at the next acquisition start. USBSIM_E_INVALID_ARGUMENT for a null cell, a resistance
 * or capacitance not above 0 (the pipette capacitance may be 0) or a negative noise. */
USBSIM_EXPORT int usbsim_kovo_set_cell(const char* name, const usbsim_kovo_cell* cell);
/* The converter's offset in codes while the input (0-3, the low bits of the head select) and the
 * feedback code (register 3 of channel 0, 1 while unwritten) are selected; kept until the device
 * is detached. USBSIM_E_INVALID_ARGUMENT for an input outside 0-3, a code outside 0-65535 or an
 * offset outside -32768 to 32767. */
USBSIM_EXPORT int usbsim_kovo_set_adc_offset(const char* name, int input, int feedback_code,
                                             int codes);
/* The trigger input: starts an armed acquisition whose TriggerIn Mode has bit 0 set. Returns 1
 * when it started one, 0 when it was ignored. The mode's polarity and debounce bits are stored
 * only: this call is the trigger as the device's input logic has already seen it. */
USBSIM_EXPORT int usbsim_kovo_trigger(const char* name);
/* 0 idle, 1 armed (waiting for its sync or trigger), 2 converting. */
USBSIM_EXPORT int usbsim_kovo_acquisition_state(const char* name);
/* Words converted since the last acquisition start, the two pipeline words included. */
USBSIM_EXPORT long long usbsim_kovo_samples_converted(const char* name);
/* The keep-alive interval in ms; 0 turns the device's own NOPs off. */
USBSIM_EXPORT int usbsim_kovo_set_keepalive(const char* name, int ms);
/* The telegraph and utility outputs: the volts on utility DAC select 0-3, from the last word
 * written to amplifier register 16 (Utility DAC) with that select: code (bits 0-9) x 5 / 1023.
 * USBSIM_E_NOT_FOUND when the select was never written since the last Reset. */
USBSIM_EXPORT int usbsim_kovo_utility_dac(const char* name, int select, double* volts);

/* ---- Failing calls --------------------------------------------------------------------------- */

enum {
    USBSIM_FAIL_SET_CONFIGURATION = 0, /* usb_set_configuration fails with -error, configuring
                                        * nothing */
    USBSIM_FAIL_CLAIM = 1,             /* usb_claim_interface fails with -error, claiming nothing */
    USBSIM_FAIL_KOVO_RESET = 2, /* a bulk write that carries the header of a Reset packet (type
                                 * 0x80, the packets framed from where the Kovo's reception
                                 * stands) fails with -error; the device receives none of its
                                 * bytes. Kovo only. */
    USBSIM_FAIL_EMPTY_READ = 3  /* a bulk read on the IN endpoint returns 0 at once, as for a
                                 * zero-length packet, and takes nothing that is queued; a read
                                 * that already waits with nothing queued returns so too (a test
                                 * ends it while the clock stands still); error is not used */
};
/* The next count calls of that kind on the named device that the bus rules let through (a call
 * the bus refuses uses up nothing) end as described, with the latest error given, and are logged
 * with that result but not as refusals; then such calls go ahead again. A new call adds its count to what is pending; count 0 drops it. Attaching or
 * detaching a device of that name drops what is pending for it. USBSIM_E_INVALID_ARGUMENT for an
 * unknown kind, a negative count, an error outside 1-4095 for a failing kind (count above 0),
 * or USBSIM_FAIL_KOVO_RESET on a Tavik. */
USBSIM_EXPORT int usbsim_fail_next(const char* name, int kind, int error, int count);
/* The calls of that kind still to end so on the device; errors as for usbsim_fail_next. */
USBSIM_EXPORT int usbsim_fail_pending(const char* name, int kind);

/* ---- Kovo: when samples reached the host ---------------------------------------------------- */

/* The time at which the Sample Data packet holding word `word` of the current (or last)
 * acquisition reached the host: the host's steady clock (CLOCK_MONOTONIC, in ns) at the return
 * of the bulk read that took the packet's last byte. Words are counted as
 * usbsim_kovo_samples_converted counts them, from 0 at the acquisition start. USBSIM_E_NOT_FOUND
 * when no Kovo has that name, or the word has not reached the host yet, was dropped by the
 * device's overflow, or lies before the latest 65536 packets that reached the host. */
USBSIM_EXPORT long long usbsim_kovo_sample_sent_ns(const char* name, long long word);

#ifdef __cplusplus
}
#endif

#endif
