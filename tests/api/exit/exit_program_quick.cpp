// The quick form of the exit program: the same program linked with the library's static
// archive, whose device pauses (about eight seconds of each FPGA module's opening) it skips
// from the start.
#include "vmu/vmu.h"

namespace {

const bool kPausesSkipped = [] {
    vmu::set_sleep_scale(0.0);
    return true;
}();

} // namespace
