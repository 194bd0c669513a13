/* The public recording header compiles as plain C11, with its layout checks. */
#include "vmr.h"

size_t vmr_h_c11_info_size(void);
size_t vmr_h_c11_info_size(void) { return sizeof(vmr_file_info); }
