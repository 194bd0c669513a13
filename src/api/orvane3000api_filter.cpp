// Exports of the software-filter family: standard kernels built here and loaded into the
// channels, and the two switches of the channels' filters.
//
// The channel selector is the device operation's to check (0 .. nchans - 1 or 0x8000) and is
// not traced. The handle is checked before a kernel is built, so a bad handle wins over a bad
// width.
#include "api/orvane3000api.h"

#include <cmath>

using namespace velmora;

namespace {

// Location lines of the refusals of oversized kernels.
constexpr unsigned kLineLanczosSize = 3188;
constexpr unsigned kLineBoxSize = 3172;

// Largest n = quality x width of a Lanczos kernel (n + 1 taps at most). Far beyond a filter a
// channel can run at its sample rate, and it bounds what every addressed channel keeps for the
// kernel (the history, about 128 KiB a channel, and the taps and the integer kernel, one copy
// for the channels of a call); a larger request is refused before anything is allocated
// instead of exhausting memory.
constexpr double kMaxLanczosN = 65536.0;
// Widest box a channel's filter can run: the filter scales taps by 1000 to integers, so each
// tap of a wider box (1 / width) becomes 0 and the kernel is refused; refusing it here spares
// building a kernel of up to 2^31 taps first.
constexpr int kMaxBoxWidth = 1000;

} // namespace

extern "C" {

// A width of 0 or less gives an empty kernel, which loads no filter; one above the limit is
// refused before anything is allocated.
VELMORA_API VELMORA_ERRNUM velmora_sw_filter_set_box(int h, int width, int channel) {
    return traced(__func__, "h, width", h, width).run(h, [&](Call& call) {
        Hardware& device = call.device();
        call.require(width <= kMaxBoxWidth, kLineBoxSize, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        device.swFilterSet(vmu::box_kernel(width), channel);
    });
}

// A negative (or not a number) quality x width fails in the kernel construction with a
// standard exception; one above the limit is refused here.
VELMORA_API VELMORA_ERRNUM velmora_sw_filter_set_lanczos(int h, double width, int quality,
                                                         int channel) {
    return traced(__func__, "h, width, quality", h, width, quality).run(h, [&](Call& call) {
        Hardware& device = call.device();
        const double n = std::trunc(static_cast<double>(quality) * width);
        call.require(!(n > kMaxLanczosN), kLineLanczosSize, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        device.swFilterSet(vmu::lanczos_kernel(width, quality), channel);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_sw_filter_auto_downsample(int h, bool enable, int channel) {
    return traced(__func__, "h, enable", h, enable).run(h, [&](Call& call) {
        call.device().swFilterAutoDownsample(enable, channel);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_sw_filter_enable(int h, bool enable, int channel) {
    return traced(__func__, "h, enable", h, enable).run(h, [&](Call& call) {
        call.device().swFilterEnable(enable, channel);
    });
}

} // extern "C"
