/* A first recording: the amplifiers attached with what each one offers; one of them opened, a
 * voltage step loaded, a few sweeps of every channel recorded into a recording file while the
 * step plays, the file read back with each channel's sample count and steady-state currents,
 * and the amplifier closed again.
 *
 * The library built in the build tree finds the simulated FPGA modules and USB amplifiers
 * beside it, so this runs without hardware; an installed library finds the real ones. The
 * program records from the smallest FPGA module, or from a Kovo when no module is attached. On
 * a simulated module the program asks the simulator for its model cell on every channel, so
 * that there is a current to record; a simulated Kovo records its own cell.
 *
 * Usage: velmora_example [recording file]   (default: velmora_example.vmr) */
#include "velmoraamp.h"
#include "vmr.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The sweep: hold, step, hold; the step is 10 mV above the holding level. */
#define HOLD_BEFORE_S 0.02
#define STEP_S 0.06
#define HOLD_AFTER_S 0.02
#define STEP_MV 10.0
#define SWEEPS 5
#define READ_BLOCK 4096

/* Texts of the library are ASCII; show them byte for byte. Record fields may be full. */
static void write_text(FILE* out, const char16_t* text, size_t max) {
    for (size_t i = 0; i < max && text[i] != 0; ++i) {
        fputc(text[i] < 0x80 ? (int)text[i] : '?', out);
    }
}

static void print_text(const char16_t* text, size_t max) { write_text(stdout, text, max); }

#define PRINT_FIELD(field) print_text((field), sizeof(field) / sizeof((field)[0]))

static int fail(const char* what, int rc) {
    const char16_t* message = velmora_error_message((VELMORA_ERRNUM)rc);
    fprintf(stderr, "velmora_example: %s failed with %d", what, rc);
    if (message != NULL && message[0] != 0) {
        fputs(": ", stderr);
        write_text(stderr, message, 256);
    }
    fputc('\n', stderr);
    return 1;
}

static void describe(int index, const velmora_hw_props* p) {
    printf("[%d] ", index);
    PRINT_FIELD(p->device_name);
    printf(", serial ");
    PRINT_FIELD(p->serial_number);
    printf(" (model %d): %d channels, %d stimulus output%s, %d user configuration%s\n",
           (int)p->hw_model, p->nchans, p->nstimuli, p->nstimuli == 1 ? "" : "s",
           p->user_config_count, p->user_config_count == 1 ? "" : "s");
}

/* On the simulated modules only: the simulator's model cell on every channel. The simulator is
 * the FrontPanel library the amplifier library has loaded; a real FrontPanel library has no such
 * entry, and then nothing happens. */
static void use_simulated_cells(const velmora_hw_props* p) {
    void* sim = dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD);
    if (sim == NULL) {
        return;
    }
    typedef int (*set_data_mode_fn)(const char*, int);
    set_data_mode_fn set_data_mode = NULL;
    void* entry = dlsym(sim, "fpsim_set_data_mode");
    memcpy(&set_data_mode, &entry, sizeof set_data_mode); /* ISO C has no cast for this */
    if (set_data_mode != NULL) {
        char serial[33];
        size_t i = 0;
        for (; i + 1 < sizeof serial && p->serial_number[i] != 0; ++i) {
            serial[i] = (char)p->serial_number[i];
        }
        serial[i] = 0;
        if (set_data_mode(serial, 2 /* the patched cell's current */) == 0) {
            printf("Simulated module: recording the simulator's model cell on every channel\n");
        }
    }
    dlclose(sim);
}

/* The feedback resistance a gain label names ("10M", "1G", "500k"), or 0 when it names none. */
static double label_ohms(const char16_t* label) {
    char text[33];
    size_t i = 0;
    for (; label != NULL && i + 1 < sizeof text && label[i] != 0; ++i) {
        text[i] = label[i] < 0x80 ? (char)label[i] : '?';
    }
    text[i] = 0;
    char* end = NULL;
    const double value = strtod(text, &end);
    if (end == text || value <= 0.0) {
        return 0.0;
    }
    switch (*end) {
    case 'k': return value * 1e3;
    case 'M': return value * 1e6;
    case 'G': return value * 1e9;
    default: return value;
    }
}

/* Every channel on the pipette input (the source labelled "Head"), at the most sensitive gain
 * of at most 1 GOhm, so that the step's charging transient stays inside the converter's range.
 * A device without such labels keeps its own settings. */
static int choose_front_end(int h, const velmora_hw_props* p) {
    for (int s = 0; s < p->nsources; ++s) {
        const char16_t* label = NULL;
        if (velmora_get_source_label(h, s, &label) == VELMORA_ERR_OK && label != NULL &&
            label[0] == 'H' && label[1] == 'e' && label[2] == 'a' && label[3] == 'd' &&
            label[4] == 0) {
            for (int c = 0; c < p->nchans; ++c) {
                const int rc = velmora_chan_set_source(h, c, s);
                if (rc != VELMORA_ERR_OK) {
                    return fail("velmora_chan_set_source", rc);
                }
            }
        }
    }
    int best = -1;
    double bestOhms = 0.0;
    for (int g = 0; g < p->ngains; ++g) {
        const char16_t* label = NULL;
        if (velmora_get_gain_label(h, g, &label) == VELMORA_ERR_OK) {
            const double ohms = label_ohms(label);
            if (ohms > bestOhms && ohms <= 1e9) {
                best = g;
                bestOhms = ohms;
            }
        }
    }
    for (int c = 0; best >= 0 && c < p->nchans; ++c) {
        const int rc = velmora_chan_set_gain(h, c, best);
        if (rc != VELMORA_ERR_OK) {
            return fail("velmora_chan_set_gain", rc);
        }
    }
    if (best >= 0) {
        printf("Every channel on gain %g Ohm\n", bestOhms);
    }
    return 0;
}

/* The mean of count samples from first on, read back from the file. */
static int file_mean(int reader, int channel, unsigned long long first, unsigned count,
                     double* buffer, double* mean) {
    const int rc = vmrr_read_d(reader, channel, first, count, buffer);
    if (rc != 0) {
        return rc;
    }
    double sum = 0.0;
    for (unsigned i = 0; i < count; ++i) {
        sum += buffer[i];
    }
    *mean = count > 0 ? sum / count : 0.0;
    return 0;
}

/* Records SWEEPS sweeps of every channel of device h into path. */
static int record(int h, const velmora_hw_props* p, const char* path, double period,
                  unsigned long long expected) {
    int writer = -1;
    int rc = vmrw_initialize(&writer, path, (uint16_t)p->nchans, 1, period, 16, 4096);
    if (rc != 0) {
        return fail("vmrw_initialize", rc);
    }
    for (int c = 0; c < p->nchans && rc == 0; ++c) {
        double scale = 1.0;
        rc = velmora_acquire_i2d_scale(h, c, &scale);
        if (rc != 0) {
            vmrw_finalize(writer);
            return fail("velmora_acquire_i2d_scale", rc);
        }
        rc = vmrw_set_channel_scale(writer, c, scale);
    }
    const char note[] = "VelmoraAmp example: 10 mV steps";
    if (rc == 0) {
        rc = vmrw_header_metadata_add(writer, 1, note, (uint32_t)sizeof note);
    }
    if (rc == 0) {
        rc = vmrw_start_writing_frames(writer);
    }
    if (rc != 0) {
        vmrw_finalize(writer);
        return fail("preparing the recording file", rc);
    }

    short* block = malloc(READ_BLOCK * sizeof *block);
    unsigned char* done = calloc((size_t)p->nchans, 1);
    if (block == NULL || done == NULL) {
        free(block);
        free(done);
        vmrw_finalize(writer);
        return fail("allocating the read buffers", VELMORA_ERR_STD_EXCEPTION);
    }

    /* Not continuous: the run ends when the stimuli have played their sweeps. */
    rc = velmora_acquire_start(h, 1, false, true, false, false);
    if (rc != 0) {
        free(block);
        free(done);
        vmrw_finalize(writer);
        return fail("velmora_acquire_start", rc);
    }
    printf("Recording %d sweeps of %.0f ms on %d channels (%llu samples each) ...\n", SWEEPS,
           (HOLD_BEFORE_S + STEP_S + HOLD_AFTER_S) * 1e3, p->nchans, expected);
    fflush(stdout);

    /* The channels fill at the same pace: take a block of each in turn until every run has
     * ended. A read waits for its block, or returns early at the end of the run. */
    int remaining = p->nchans;
    const char* failed = NULL;
    while (remaining > 0 && failed == NULL) {
        for (int c = 0; c < p->nchans && failed == NULL; ++c) {
            if (done[c]) {
                continue;
            }
            unsigned int got = 0;
            unsigned long long first = 0;
            bool last = false;
            rc = velmora_acquire_read_i(h, c, READ_BLOCK, block, &got, &first, &last);
            if (rc != 0) {
                failed = "velmora_acquire_read_i";
                break;
            }
            if (got > 0) {
                rc = vmrw_write_samples(writer, c, (const int16_t*)block, got);
                if (rc != 0) {
                    failed = "vmrw_write_samples";
                    break;
                }
            }
            if (last) {
                done[c] = 1;
                --remaining;
            }
        }
    }
    free(block);
    free(done);
    const int stop = velmora_acquire_stop(h);
    const int finalized = vmrw_finalize(writer);
    if (failed != NULL) {
        return fail(failed, rc);
    }
    if (stop != 0) {
        return fail("velmora_acquire_stop", stop);
    }
    if (finalized != 0) {
        return fail("vmrw_finalize", finalized);
    }
    return 0;
}

/* Reads the recording back: per channel its sample count, and the steady-state current at the
 * holding level and at the end of the step, averaged over the sweeps. */
static int report(const char* path, unsigned long long expected) {
    int reader = -1;
    int rc = vmrr_open(&reader, path);
    if (rc != 0) {
        return fail("vmrr_open", rc);
    }
    vmr_file_info info;
    rc = vmrr_get_info(reader, &info);
    if (rc != 0) {
        vmrr_close(reader);
        return fail("vmrr_get_info", rc);
    }
    const double period = info.sample_interval;
    const unsigned sweep = (unsigned)((HOLD_BEFORE_S + STEP_S + HOLD_AFTER_S) / period + 0.5);
    const unsigned steady = (unsigned)(0.01 / period + 0.5); /* the last 10 ms of a level */
    const unsigned hold_end = (unsigned)(HOLD_BEFORE_S / period + 0.5);
    const unsigned step_end = (unsigned)((HOLD_BEFORE_S + STEP_S) / period + 0.5);
    double* buffer = malloc((size_t)steady * sizeof *buffer);
    if (buffer == NULL) {
        vmrr_close(reader);
        return fail("allocating the read buffer", VELMORA_ERR_STD_EXCEPTION);
    }
    printf("%s: %u channels, %llu samples per channel (%llu expected), %.1f kHz\n", path,
           (unsigned)info.channels, (unsigned long long)info.total_samples, expected,
           info.sample_rate / 1e3);
    const unsigned sweeps = sweep > 0 ? (unsigned)(info.total_samples / sweep) : 0;
    for (int c = 0; c < info.channels && rc == 0; ++c) {
        double holding = 0.0;
        double stepped = 0.0;
        for (unsigned s = 0; s < sweeps && rc == 0; ++s) {
            const unsigned long long base = (unsigned long long)s * sweep;
            double mean = 0.0;
            rc = file_mean(reader, c, base + hold_end - steady, steady, buffer, &mean);
            holding += mean / sweeps;
            if (rc == 0) {
                rc = file_mean(reader, c, base + step_end - steady, steady, buffer, &mean);
                stepped += mean / sweeps;
            }
        }
        if (rc == 0) {
            printf("  channel %3d: %llu samples, steady state %8.2f pA at the holding level, "
                   "%8.2f pA at +%.0f mV (difference %.2f pA)\n",
                   c, (unsigned long long)info.total_samples, holding * 1e12, stepped * 1e12,
                   STEP_MV, (stepped - holding) * 1e12);
        }
    }
    free(buffer);
    vmrr_close(reader);
    if (rc != 0) {
        return fail("vmrr_read_d", rc);
    }
    if (info.total_samples != expected) {
        fprintf(stderr, "velmora_example: the file holds %llu samples per channel, not %llu\n",
                (unsigned long long)info.total_samples, expected);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "velmora_example.vmr";
    velmora_lib_props props;
    memset(&props, 0, sizeof props);
    VELMORA_ERRNUM rc = velmora_get_lib_props(&props);
    if (rc != VELMORA_ERR_OK) {
        return fail("velmora_get_lib_props", rc);
    }
    printf("VelmoraAmp %d.%d.%d\n", props.v_maj, props.v_min, props.v_dot);

    int count = 0;
    rc = velmora_enumerate(&count);
    if (rc != VELMORA_ERR_OK) {
        return fail("velmora_enumerate", rc);
    }
    printf("%d amplifier%s attached\n", count, count == 1 ? "" : "s");
    int smallest = -1;
    int smallestChannels = 0;
    bool smallestIsKovo = false;
    for (int i = 0; i < count; ++i) {
        velmora_hw_props p;
        rc = velmora_enumerate_get(i, &p);
        if (rc != VELMORA_ERR_OK) {
            return fail("velmora_enumerate_get", rc);
        }
        describe(i, &p);
        /* The patched cell this program describes, with the step below it, is the FPGA
         * simulator's: a module is preferred, a Kovo taken only when no module is attached. */
        const bool kovo = p.hw_model == VELMORA_HW_MODEL_KOVO;
        if (smallest < 0 || (smallestIsKovo && !kovo) ||
            (smallestIsKovo == kovo && p.nchans < smallestChannels)) {
            smallest = i;
            smallestChannels = p.nchans;
            smallestIsKovo = kovo;
        }
    }
    if (smallest < 0) {
        fprintf(stderr, "velmora_example: no amplifier to record from\n");
        return 1;
    }

    /* Opening sets the device up: its FPGA is configured and every setting written, which
     * takes several seconds. */
    printf("Opening [%d] ...\n", smallest);
    fflush(stdout);
    int h = -1;
    rc = velmora_initialize(&h, smallest);
    if (rc != VELMORA_ERR_OK) {
        return fail("velmora_initialize", rc);
    }
    velmora_hw_props p;
    rc = velmora_get_hw_props(h, &p);
    if (rc != VELMORA_ERR_OK) {
        velmora_finalize(h);
        return fail("velmora_get_hw_props", rc);
    }
    use_simulated_cells(&p);
    if (choose_front_end(h, &p) != 0) {
        velmora_finalize(h);
        return 1;
    }

    /* The channels rest at -70 mV. Where the output has a holding level the stimulus plays on
     * top of it; elsewhere the stimulus's own levels carry it. */
    const double hold = -0.07 > p.stimulus_value_min ? -0.07 : p.stimulus_value_min;
    const char* what = "velmora_stimulus_set_hold";
    double base = 0.0;
    rc = velmora_stimulus_set_hold(h, hold, 0);
    if (rc == VELMORA_ERR_NOT_SUPPORTED) {
        base = hold;
        rc = VELMORA_ERR_OK;
    }
    /* Stimulus 0: the holding level, a 10 mV step, the holding level again, SWEEPS times;
     * every channel follows it. */
    const velmora_stimulus_segment sweep[3] = {
        {VELMORA_STIMULUS_SEGMENT_SET, base, 0.0, HOLD_BEFORE_S, 0.0, 0},
        {VELMORA_STIMULUS_SEGMENT_SET, base + STEP_MV * 1e-3, 0.0, STEP_S, 0.0, 0},
        {VELMORA_STIMULUS_SEGMENT_SET, base, 0.0, HOLD_AFTER_S, 0.0, 0},
    };
    if (rc == VELMORA_ERR_OK) {
        what = "velmora_stimulus_set";
        rc = velmora_stimulus_set(h, sweep, 3, 1, SWEEPS, 0);
    }
    for (int c = 0; c < p.nchans && rc == VELMORA_ERR_OK; ++c) {
        what = "velmora_chan_set_stimulus";
        rc = velmora_chan_set_stimulus(h, c, 0);
    }
    if (rc != VELMORA_ERR_OK) {
        velmora_finalize(h);
        return fail(what, rc);
    }
    const double period = p.sample_period_min;
    const unsigned long long expected = velmora_stimulus_index_sample_count(h, 0, period);

    int result = record(h, &p, path, period, expected);
    if (result == 0) {
        result = report(path, expected);
    }
    rc = velmora_finalize(h);
    if (rc != VELMORA_ERR_OK) {
        return fail("velmora_finalize", rc);
    }
    if (result == 0) {
        printf("Closed.\n");
    }
    return result;
}
