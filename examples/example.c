/* A first look at the library: its version, the amplifiers attached with what each one offers,
 * and one of them opened, a channel set and read back, and closed again.
 *
 * The library built in the build tree finds the simulated FPGA modules beside it, so this runs
 * without hardware; an installed library finds the real ones. */
#include "velmoraamp.h"

#include <stdio.h>
#include <string.h>

/* Texts of the library are ASCII; show them byte for byte. Record fields may be full. */
static void write_text(FILE* out, const char16_t* text, size_t max) {
    for (size_t i = 0; i < max && text[i] != 0; ++i) {
        fputc(text[i] < 0x80 ? (int)text[i] : '?', out);
    }
}

static void print_text(const char16_t* text, size_t max) { write_text(stdout, text, max); }

#define PRINT_FIELD(field) print_text((field), sizeof(field) / sizeof((field)[0]))

static int fail(const char* what, VELMORA_ERRNUM rc) {
    const char16_t* message = velmora_error_message(rc);
    fprintf(stderr, "%s failed with %d: ", what, (int)rc);
    if (message != NULL) {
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
    printf(" (model %d)\n", (int)p->hw_model);
    printf("    %d channels", p->nchans);
    if (p->nslots > 0) {
        printf(" on %d channel boards", p->nslots);
    }
    printf(", %d stimulus output%s, %d gains, %d sources, %d user configuration%s (", p->nstimuli,
           p->nstimuli == 1 ? "" : "s", p->ngains, p->nsources, p->user_config_count,
           p->user_config_count == 1 ? "" : "s");
    PRINT_FIELD(p->user_config_name);
    printf(")\n");
    printf("    stimulus %g .. %g V in steps of %g V, up to %d segments of at most %g s\n",
           p->stimulus_value_min, p->stimulus_value_max, p->stimulus_value_lsb,
           p->max_stimulus_segments, p->stimulus_segment_duration_max);
    printf("    sample period %g .. %g s, %d bits per sample", p->sample_period_min,
           p->sample_period_max, p->bits_per_sample);
    if (p->supports_bessel) {
        printf(", Bessel filter settings %d .. %d", p->bessel_value_min, p->bessel_value_max);
    }
    if (p->supports_zap) {
        printf(", zap %g .. %g V", p->zap_value_min, p->zap_value_max);
    }
    printf("\n");
}

int main(void) {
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
    for (int i = 0; i < count; ++i) {
        velmora_hw_props p;
        rc = velmora_enumerate_get(i, &p);
        if (rc != VELMORA_ERR_OK) {
            return fail("velmora_enumerate_get", rc);
        }
        describe(i, &p);
        if (smallest < 0 || p.nchans < smallestChannels) {
            smallest = i;
            smallestChannels = p.nchans;
        }
    }
    if (smallest < 0) {
        return 0;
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
    printf("Handle %d, FPGA version 0x%x; gains:", h, (unsigned)p.hwvers);
    for (int g = 0; g < p.ngains; ++g) {
        const char16_t* label = NULL;
        if (velmora_get_gain_label(h, g, &label) == VELMORA_ERR_OK) {
            putchar(' ');
            print_text(label, 32);
        }
    }
    putchar('\n');

    /* The last gain on channel 0, read back. */
    const int gain = p.ngains - 1;
    rc = velmora_chan_set_gain(h, 0, gain);
    int readBack = -1;
    if (rc == VELMORA_ERR_OK) {
        rc = velmora_chan_get_gain(h, 0, &readBack);
    }
    if (rc != VELMORA_ERR_OK) {
        velmora_finalize(h);
        return fail("setting the gain", rc);
    }
    const char16_t* label = NULL;
    velmora_get_gain_label(h, readBack, &label);
    printf("Channel 0 gain set to %d, reads %d (", gain, readBack);
    if (label != NULL) {
        print_text(label, 32);
    }
    printf(")\n");

    rc = velmora_finalize(h);
    if (rc != VELMORA_ERR_OK) {
        return fail("velmora_finalize", rc);
    }
    printf("Closed.\n");
    return 0;
}
