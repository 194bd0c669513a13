// Built twice: as it stands it must compile; with VELMORA_MISMATCHED_NAMES the parameter-name
// literal names one value fewer than the export traces, and the build must fail.
#include "api/orvane3000api.h"

using namespace velmora;

VELMORA_ERRNUM example_export(int h, int channel, int g) {
#ifdef VELMORA_MISMATCHED_NAMES
    return traced(__func__, "h, channel", h, channel, g).run(h, [&](Call& call) {
        call.device().getChannelCount();
        (void)g;
    });
#else
    return traced(__func__, "h, channel, g", h, channel, g).run(h, [&](Call& call) {
        call.device().getChannelCount();
        (void)g;
    });
#endif
}

int main() { return example_export(-1, 0, 0) == VELMORA_ERR_BAD_HANDLE ? 0 : 1; }
