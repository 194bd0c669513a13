// The device pair's opening export, and the closing of a handle-table slot, which respects the
// pairs that use a device.
#include "api/orvane3000api.h"
#include "device/hardware_pair.h"

#include <memory>

using namespace velmora;
using OrvanecAPI::HardwarePair;

namespace {

// Location lines of the refusals.
constexpr unsigned kLinePairPointer = 699;
constexpr unsigned kLinePairSameHandle = 702;
constexpr unsigned kLinePairOverlap = 706;
constexpr unsigned kLineCloseMember = 390;

} // namespace

namespace velmora {

void closeAmp(int h) {
    checkHandle(h);
    Hardware* device = amp(h);
    if (HardwarePair::pairsUsing(device) > 0) {
        vmu::raise(kApiSource, kLineCloseMember, "closeAmp", VELMORA_ERR_DEVICE_CONTENTION);
    }
    if (!OrvanecAPI::markClosing(h, device)) {
        vmu::raise(kApiSource, 339, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    }
    // A pair leaves its members running: only a device of its own is stopped.
    OrvanecAPI::waitOthersDone(h, dynamic_cast<HardwarePair*>(device) == nullptr);
    // A pairing that held the device before the close began may have made it a member since.
    if (HardwarePair::pairsUsing(device) > 0) {
        OrvanecAPI::unmarkClosing(h);
        vmu::raise(kApiSource, kLineCloseMember, "closeAmp", VELMORA_ERR_DEVICE_CONTENTION);
    }
    finishClosing(h);
}

} // namespace velmora

extern "C" {

VELMORA_API VELMORA_ERRNUM velmora_initialize_pair(int* ph, int hA, int hB) {
    return traced(__func__, "ph, hA, hB", ph, hA, hB).run(kNoHandle, [&](Call& call) {
        call.require(ph != nullptr, kLinePairPointer, VELMORA_ERR_RETURN_POINTER_NULL);
        call.require(hA != hB, kLinePairSameHandle, VELMORA_ERR_BAD_HANDLE);
        // Held while the pair reads them: no rebuild changes them meanwhile, and a close waits
        // for the pairing, then sees the pair. Taken before the enumeration lock: no thread
        // waits on a gate while it holds that lock.
        const DevicePin pinA(hA);
        const DevicePin pinB(hB);
        const vmu::LockGuard lock(g_enumerationMutex);
        int h = -1;
        hndl_new(&h);
        Hardware* a = &pinA.device();
        Hardware* b = &pinB.device();
        // A device reached through both sides would run one operation twice at once.
        call.require(!HardwarePair::overlaps(a, b), kLinePairOverlap, VELMORA_ERR_BAD_HANDLE);
        auto pair = std::make_unique<HardwarePair>(h, a, b);
        setAmp(h, pair.get());
        pair.release();
        *ph = h;
    });
}

} // extern "C"
