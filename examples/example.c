/* A first look at the library: its version and the error messages it knows. */
#include "velmoraamp.h"

#include <stdio.h>
#include <string.h>

/* Messages are ASCII; show them byte for byte. */
static void print_text(const char16_t* text) {
    for (; *text != 0; ++text) {
        putchar(*text < 0x80 ? (int)*text : '?');
    }
}

int main(void) {
    velmora_lib_props props;
    memset(&props, 0, sizeof props);
    VELMORA_ERRNUM rc = velmora_get_lib_props(&props);
    if (rc != VELMORA_ERR_OK) {
        fprintf(stderr, "velmora_get_lib_props failed: %d\n", (int)rc);
        return 1;
    }
    printf("VelmoraAmp %d.%d.%d\n", props.v_maj, props.v_min, props.v_dot);

    printf("Error messages:\n");
    for (int code = 0; code <= 1100; ++code) {
        const char16_t* message = velmora_error_message((VELMORA_ERRNUM)code);
        if (message != NULL) {
            printf("%5d  ", code);
            print_text(message);
            putchar('\n');
        }
    }
    return 0;
}
