/* A program built against the installed library alone. */
#include <velmoraamp.h>

#include <stdio.h>
#include <string.h>

/* Checks that the installed header and library work from plain C: each failed check returns its
   own exit code, and success prints the library's version and returns 0. */
int main(void) {
    velmora_lib_props props;
    memset(&props, 0, sizeof props);
    if (velmora_get_lib_props(&props) != VELMORA_ERR_OK) {
        return 1;
    }
    const char16_t* message = velmora_error_message(VELMORA_ERR_BAD_HANDLE);
    if (message == NULL || message[0] != u'B') {
        return 2;
    }
    if (velmora_error_set_callback(5, NULL) != VELMORA_ERR_BAD_HANDLE) {
        return 3;
    }
    printf("%d.%d.%d\n", props.v_maj, props.v_min, props.v_dot);
    return 0;
}
