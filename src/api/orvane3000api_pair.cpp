// The device pair's opening export, and the closing of a handle-table slot, which respects the
// pairs that use a device.
#include "acquisition/notification_thread.h"
#include "api/orvane3000api.h"
#include "device/device_gate.h"
#include "device/hardware_pair.h"

#include <memory>
#include <optional>

using namespace velmora;
using OrvanecAPI::HardwarePair;

namespace {

// Location lines of the refusals.
constexpr unsigned kLinePairPointer = 699;
constexpr unsigned kLinePairSameHandle = 702;
constexpr unsigned kLinePairOverlap = 706;
constexpr unsigned kLineCloseMember = 390;
constexpr unsigned kLinePairMemberClosing = 339;

// A pairing's count on a member's slot: refused (VELMORA_ERR_BAD_HANDLE) once the member is
// being closed; given back at the end unless the pair was made, whose slot then keeps it.
class PairMembership {
public:
    PairMembership(int h, Hardware* device) : handle_(h) {
        if (!OrvanecAPI::joinPair(h, device)) {
            vmu::raise(kApiSource, kLinePairMemberClosing, "checkHandle", VELMORA_ERR_BAD_HANDLE);
        }
    }
    ~PairMembership() {
        if (!kept_) {
            OrvanecAPI::leavePair(handle_);
        }
    }
    PairMembership(const PairMembership&) = delete;
    PairMembership& operator=(const PairMembership&) = delete;
    void keep() { kept_ = true; }

private:
    int handle_;
    bool kept_ = false;
};

} // namespace

namespace velmora {

void closeAmp(int h) {
    // Held to the end of the close: the device stays in place while the close looks at it, and
    // goes when the last hold ends (this one, or the caller's own).
    const DevicePin pin(h);
    Hardware* device = &pin.device();
    const bool isPair = dynamic_cast<HardwarePair*>(device) != nullptr;
    // From a callback: the device's destruction joins its threads, its notification thread
    // among them. Refused before anything changes when that thread waits, directly or through
    // other devices' callbacks, for the caller's device (or is the caller's). A pair leaves its
    // members running.
    std::optional<OrvanecAPI::RunWaitMark> waitForRun;
    if (!isPair) {
        waitForRun.emplace(*device);
    }
    // A member of a pair, or of a pairing under way, is refused here, before anything changes;
    // a pairing that comes after the mark is refused instead.
    switch (OrvanecAPI::markClosing(h, device)) {
    case OrvanecAPI::CloseMark::Marked: break;
    case OrvanecAPI::CloseMark::NotOpen:
        vmu::raise(kApiSource, 339, "checkHandle", VELMORA_ERR_BAD_HANDLE);
    case OrvanecAPI::CloseMark::PairMember:
        vmu::raise(kApiSource, kLineCloseMember, "closeAmp", VELMORA_ERR_DEVICE_CONTENTION);
    }
    // A pair leaves its members running: only a device of its own is stopped.
    // From a callback whose device's run is ending, a call in flight may be the stop that
    // waits for that callback: refused rather than waited for.
    if (!OrvanecAPI::waitOthersDone(h, !isPair)) {
        OrvanecAPI::unmarkClosing(h);
        vmu::raise(kApiSource, kLineCloseMember, "closeAmp", VELMORA_ERR_DEVICE_CONTENTION);
    }
    if (waitForRun && OrvanecAPI::notifyingDevice() != nullptr) {
        // The callbacks' threads end here, under the mark, rather than in the destructor.
        try {
            device->endCallbacksForClose();
        } catch (...) {
            // The destructor stops once more.
        }
    }
    finishClosing(h);
}

} // namespace velmora

extern "C" {

VELMORA_API VELMORA_ERRNUM velmora_initialize_pair(int* ph, int hA, int hB) {
    return traced(__func__, "ph, hA, hB", ph, hA, hB).run(kNoHandle, [&](Call& call) {
        call.require(ph != nullptr, kLinePairPointer, VELMORA_ERR_RETURN_POINTER_NULL);
        call.require(hA != hB, kLinePairSameHandle, VELMORA_ERR_BAD_HANDLE);
        // Held while the pair reads them: no rebuild changes them meanwhile. The pairing takes
        // no lock that an opening holds: it waits for no other device.
        const DevicePin pinA(hA);
        const DevicePin pinB(hB);
        Hardware* a = &pinA.device();
        Hardware* b = &pinB.device();
        // A device reached through both sides would run one operation twice at once.
        call.require(!HardwarePair::overlaps(a, b), kLinePairOverlap, VELMORA_ERR_BAD_HANDLE);
        // Counted in as members before anything is made: a close that began first refuses the
        // pairing here (its handle is going), one that begins later is refused itself.
        PairMembership memberA(hA, a);
        PairMembership memberB(hB, b);
        SlotReservation slot;
        const int h = slot.handle();
        auto pair = std::make_unique<HardwarePair>(h, a, b);
        slot.fill(pair.get(), {hA, hB});
        pair.release();
        memberA.keep();
        memberB.keep();
        *ph = h;
    });
}

} // extern "C"
