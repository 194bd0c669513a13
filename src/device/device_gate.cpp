// The gates' device-layer decisions: the procedure slot and the start claims.
#include "device/device_gate.h"
#include "acquisition/notification_thread.h"
#include "device/hardware.h"

#include <array>
#include <utility>

namespace OrvanecAPI {

namespace {

// Never destroyed: a thread of the caller's may still call while the process exits.
std::array<DeviceGate, kGateSlots>& gates() {
    static auto* table = new std::array<DeviceGate, kGateSlots>();
    return *table;
}

// The slots the calling thread holds, one entry per hold, in the order taken. Deeper nesting
// than this (calls inside callbacks inside calls) is refused.
constexpr int kMostHeld = 64;
struct HeldSlots {
    std::array<int, kMostHeld> slot{};
    int count = 0;
};
thread_local HeldSlots t_held;

// Refuses a hold the thread could not note.
void checkRoomToHold() {
    if (t_held.count == kMostHeld) {
        vmu::raise("device_gate", __LINE__, "enterSlot", VELMORA_ERR_DEVICE_CONTENTION);
    }
}

// After checkRoomToHold.
void noteHeld(int h) { t_held.slot[static_cast<std::size_t>(t_held.count++)] = h; }

void forgetHeld(int h) {
    for (int i = t_held.count - 1; i >= 0; --i) {
        if (t_held.slot[static_cast<std::size_t>(i)] == h) {
            for (int j = i; j + 1 < t_held.count; ++j) {
                t_held.slot[static_cast<std::size_t>(j)] =
                    t_held.slot[static_cast<std::size_t>(j + 1)];
            }
            --t_held.count;
            return;
        }
    }
}

int ownHolds(int h) {
    int n = 0;
    for (int i = 0; i < t_held.count; ++i) {
        n += t_held.slot[static_cast<std::size_t>(i)] == h ? 1 : 0;
    }
    return n;
}

// Whether the calling thread holds a slot that `rebuilder` waits for or has alone.
bool holdsSlotAlonedBy(std::thread::id rebuilder) {
    for (int i = 0; i < t_held.count; ++i) {
        if (gates()[static_cast<std::size_t>(t_held.slot[static_cast<std::size_t>(i)])]
                .alone.load() == rebuilder) {
            return true;
        }
    }
    return false;
}

// Whether a call of thread `self` waits before it holds the gate's slot.
bool mustWait(const DeviceGate& gate, std::thread::id self) REQUIRES(gate.mutex) {
    const std::thread::id rebuilder = gate.alone.load();
    if (rebuilder == std::thread::id{} || rebuilder == self) {
        return false;
    }
    if (onAnyNotificationThread() && !gate.aloneHeld) {
        return false;
    }
    return !holdsSlotAlonedBy(rebuilder);
}

// Takes one hold on slot s, waiting as mustWait says. `own`: the slot the call names (a free
// slot or one being closed refuses: null); a member of the call's pair is held as it is.
Hardware* holdOne(int s, bool own) {
    DeviceGate& gate = gates()[static_cast<std::size_t>(s)];
    checkRoomToHold();
    // The ordinary call: no flag that concerns it, one compare-and-swap.
    const std::uint64_t stops =
        DeviceGate::kEmpty | DeviceGate::kAlone | (own ? DeviceGate::kClosing : 0);
    std::uint64_t state = gate.state.load(std::memory_order_relaxed);
    while ((state & stops) == 0) {
        if (gate.state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            noteHeld(s);
            return gate.device;
        }
    }
    const std::thread::id self = std::this_thread::get_id();
    const vmu::LockGuard lock(gate.mutex);
    auto refused = [&]() {
        const std::uint64_t now = gate.state.load(std::memory_order_acquire);
        return (now & DeviceGate::kEmpty) != 0 || (own && (now & DeviceGate::kClosing) != 0);
    };
    auto decided = [&]() REQUIRES(gate.mutex) { return refused() || !mustWait(gate, self); };
    while (!decided()) {
        gate.waitUntil(decided);
    }
    if (refused()) {
        return nullptr;
    }
    gate.state.fetch_add(1, std::memory_order_acq_rel);
    noteHeld(s);
    return gate.device;
}

// Ends one hold on slot s; the device to destroy, if this hold was the last of a closed one.
Hardware* releaseOne(int s, bool own) {
    DeviceGate& gate = gates()[static_cast<std::size_t>(s)];
    forgetHeld(s);
    const std::uint64_t before = gate.state.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & (DeviceGate::kClosing | DeviceGate::kWatched)) == 0) {
        return nullptr;
    }
    const vmu::LockGuard lock(gate.mutex);
    gate.changed();
    // Of the holds that end during a close, only the last decides.
    if (own && (before & DeviceGate::kClosing) != 0 && (before & DeviceGate::kHoldMask) == 1 &&
        gate.destroyOnRelease) {
        return gate.device;
    }
    return nullptr;
}

} // namespace

DeviceGate& gateAt(int h) { return gates()[static_cast<std::size_t>(h)]; }

Hardware* enterSlot(int h) {
    Hardware* device = holdOne(h, true);
    if (device == nullptr) {
        return nullptr;
    }
    // Fixed while the slot is held.
    const std::vector<int>& span = gateAt(h).span;
    std::size_t taken = 1;
    try {
        for (; taken < span.size(); ++taken) {
            holdOne(span[taken], false);
        }
    } catch (...) {
        while (taken-- > 1) {
            releaseOne(span[taken], false);
        }
        releaseOne(h, true);
        throw;
    }
    return device;
}

Hardware* leaveSlot(int h) {
    const std::vector<int>& span = gateAt(h).span;
    for (std::size_t i = span.size(); i-- > 1;) {
        releaseOne(span[i], false);
    }
    return releaseOne(h, true);
}

bool takeAlone(int h, std::vector<int>& flagged) {
    const std::thread::id self = std::this_thread::get_id();
    const std::vector<int>& span = gateAt(h).span;
    bool refused = false;
    for (const int s : span) {
        DeviceGate& gate = gateAt(s);
        const vmu::LockGuard lock(gate.mutex);
        const std::thread::id rebuilder = gate.alone.load();
        refused = (rebuilder != std::thread::id{} && rebuilder != self) ||
                  gate.procedureOfAnotherThreadLocked(self) ||
                  (gate.device != nullptr && gate.runForbidsRebuildLocked(*gate.device));
        if (refused) {
            break;
        }
        if (rebuilder == std::thread::id{}) {
            gate.alone.store(self);
            gate.state.fetch_or(DeviceGate::kAlone, std::memory_order_seq_cst);
            gate.aloneHeld = false;
            gate.aloneOwnHolds = ownHolds(s);
            gate.changed();
            flagged.push_back(s);
        }
    }
    // A slot the thread had alone already was drained by the outer rebuild.
    for (std::size_t i = 0; i < flagged.size() && !refused; ++i) {
        DeviceGate& gate = gateAt(flagged[i]);
        const vmu::LockGuard lock(gate.mutex);
        for (;;) {
            if (gate.holds() == gate.aloneOwnHolds) {
                break;
            }
            const bool procedure = gate.procedureOfAnotherThreadLocked(self);
            // A run's state changes only inside a caller's start (whose beginning and end
            // count as changes) or a procedure (refused above): read it at every change.
            const bool run = gate.device != nullptr && gate.runForbidsRebuildLocked(*gate.device);
            // From a callback whose device's run is ending: a holder may be the stop that
            // waits for this callback (a pair's stop holding this device, a failed call whose
            // error callback stops it).
            if (procedure || run || callbacksAwaitedToReturn()) {
                refused = true;
                break;
            }
            const std::uint64_t seen = gate.epoch;
            gate.waitUntil([&]() REQUIRES(gate.mutex) {
                return gate.epoch != seen || gate.holds() == gate.aloneOwnHolds;
            });
        }
    }
    if (refused) {
        releaseAlone(flagged);
        return false;
    }
    for (const int s : flagged) {
        DeviceGate& gate = gateAt(s);
        const vmu::LockGuard lock(gate.mutex);
        gate.aloneHeld = true;
        gate.changed();
    }
    return true;
}

void releaseAlone(std::vector<int>& flagged) {
    for (const int s : flagged) {
        DeviceGate& gate = gateAt(s);
        const vmu::LockGuard lock(gate.mutex);
        gate.alone.store(std::thread::id{});
        gate.state.fetch_and(~DeviceGate::kAlone, std::memory_order_seq_cst);
        gate.aloneHeld = false;
        gate.aloneOwnHolds = 0;
        gate.changed();
    }
    flagged.clear();
}

bool rebuildWaiting(int h) {
    DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    return gate.alone.load() != std::thread::id{} && !gate.aloneHeld &&
           gate.holds() > gate.aloneOwnHolds;
}

namespace {

int lowestFreeSlot(bool reserve) {
    for (int i = 0; i < kGateSlots; ++i) {
        DeviceGate& gate = gateAt(i);
        const vmu::LockGuard lock(gate.mutex);
        if (gate.device == nullptr && !gate.reserved) {
            gate.reserved = reserve;
            return i;
        }
    }
    return -1;
}

// Counts a pair out of each member slot (each under its own gate's lock, one at a time).
void leavePairs(const std::vector<int>& members) {
    for (const int m : members) {
        leavePair(m);
    }
}

} // namespace

int reserveFreeSlot() { return lowestFreeSlot(true); }

int freeSlotIndex() { return lowestFreeSlot(false); }

void releaseReservation(int h) {
    DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    gate.reserved = false;
}

bool joinPair(int h, Hardware* device) {
    DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    if (gate.device != device || device == nullptr || gate.closing()) {
        return false;
    }
    ++gate.pairUsers;
    gate.changed();
    return true;
}

void leavePair(int h) {
    DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    if (gate.pairUsers > 0) {
        --gate.pairUsers;
        gate.changed();
    }
}

int pairUsers(int h) {
    DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    return gate.pairUsers;
}

CloseMark markClosing(int h, Hardware* device) {
    DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    if (gate.device != device || device == nullptr || gate.closing()) {
        return CloseMark::NotOpen;
    }
    // Decided here, where a pairing counts itself in: a pairing either counted in before (the
    // close is refused before anything changes) or meets the mark (the pairing is refused).
    if (gate.pairUsers > 0) {
        return CloseMark::PairMember;
    }
    gate.state.fetch_or(DeviceGate::kClosing, std::memory_order_seq_cst);
    // A call waiting for a rebuild on the device is refused now rather than after it.
    gate.changed();
    return CloseMark::Marked;
}

void unmarkClosing(int h) {
    DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    gate.state.fetch_and(~DeviceGate::kClosing, std::memory_order_seq_cst);
    gate.changed();
}

bool waitOthersDone(int h, bool stopOwnRun) {
    DeviceGate& gate = gateAt(h);
    const int own = ownHolds(h);
    // The change after which the last stop was sent: stopped again only after a later one.
    std::uint64_t stoppedAt = 0;
    bool stopped = false;
    for (;;) {
        Hardware* toStop = nullptr;
        {
            const vmu::LockGuard lock(gate.mutex);
            for (;;) {
                if (gate.holds() == own) {
                    return true;
                }
                // From a callback whose device's run is ending: a holder may be the stop that
                // waits for this callback.
                if (callbacksAwaitedToReturn()) {
                    return false;
                }
                const bool procedure = gate.procedureOwner != std::thread::id{} &&
                                       gate.procedureKind == SlotClaim::Procedure;
                const bool run = gate.callerStartsUnderWay > 0 || gate.device->isAcquiring();
                if (stopOwnRun && !procedure && run && (!stopped || stoppedAt != gate.epoch)) {
                    toStop = gate.device;
                    stoppedAt = gate.epoch;
                    stopped = true;
                    break;
                }
                const std::uint64_t seen = gate.epoch;
                gate.waitUntil([&]() REQUIRES(gate.mutex) {
                    return gate.epoch != seen || gate.holds() == own;
                });
            }
        }
        try {
            toStop->stopAcquire();
        } catch (...) {
            // The destructor stops once more; the calls in flight end either way.
        }
    }
}

Hardware* finishClosing(int h) {
    DeviceGate& gate = gateAt(h);
    const vmu::LockGuard lock(gate.mutex);
    if (gate.holds() == 0) {
        return gate.device;
    }
    gate.destroyOnRelease = true;
    return nullptr;
}

void freeSlot(int h) {
    std::vector<int> members;
    {
        DeviceGate& gate = gateAt(h);
        const vmu::LockGuard lock(gate.mutex);
        members.swap(gate.pairMembers);
        gate.resetLocked();
    }
    leavePairs(members);
}

void fillSlot(int h, Hardware* device, std::vector<int> span, std::vector<int> members) {
    std::vector<int> previous;
    {
        DeviceGate& gate = gateAt(h);
        const vmu::LockGuard lock(gate.mutex);
        previous.swap(gate.pairMembers);
        gate.resetLocked();
        gate.device = device;
        gate.span = std::move(span);
        if (device != nullptr) {
            gate.pairMembers = std::move(members);
            // After the device and span: a call that sees the slot filled sees them.
            gate.state.fetch_and(~DeviceGate::kEmpty, std::memory_order_seq_cst);
            gate.changed();
        }
    }
    leavePairs(previous);
}

void DeviceGate::resetLocked() {
    // No call holds the slot; the watched flag stays with the waiters.
    state.store(kEmpty | (state.load(std::memory_order_relaxed) & kWatched),
                std::memory_order_seq_cst);
    device = nullptr;
    span.clear();
    destroyOnRelease = false;
    reserved = false;
    pairUsers = 0;
    pairMembers.clear();
    alone.store(std::thread::id{});
    aloneHeld = false;
    aloneOwnHolds = 0;
    procedureOwner = std::thread::id{};
    procedureKind = SlotClaim::Switch;
    sweepStartClaimed = false;
    callerStartsUnderWay = 0;
    sweepsOwnRunOnly = false;
    changed();
}

bool DeviceGate::claimProcedureSlot(SlotClaim kind, bool* outermost) {
    const std::thread::id self = std::this_thread::get_id();
    const vmu::LockGuard lock(mutex);
    *outermost = false;
    if (procedureOwner == self) {
        return true;
    }
    // A switch goes by in microseconds: wait for it; a procedure refuses.
    auto decided = [&]() REQUIRES(mutex) {
        return procedureOwner == std::thread::id{} || procedureKind == SlotClaim::Procedure;
    };
    while (!decided()) {
        waitUntil(decided);
    }
    if (procedureOfAnotherThreadLocked(self)) {
        return false;
    }
    procedureOwner = self;
    procedureKind = kind;
    *outermost = true;
    changed();
    return true;
}

void DeviceGate::releaseProcedureSlot() {
    const vmu::LockGuard lock(mutex);
    procedureOwner = std::thread::id{};
    procedureKind = SlotClaim::Switch;
    changed();
}

bool DeviceGate::procedureOfAnotherThread() {
    const std::thread::id self = std::this_thread::get_id();
    const vmu::LockGuard lock(mutex);
    return procedureOfAnotherThreadLocked(self);
}

bool DeviceGate::procedureOfAnotherThreadLocked(std::thread::id self) const {
    return procedureOwner != std::thread::id{} && procedureOwner != self &&
           procedureKind == SlotClaim::Procedure;
}

DeviceGate::RunForSweeps DeviceGate::runForSweeps(Hardware& hw) {
    const vmu::LockGuard lock(mutex);
    return runForSweepsLocked(hw);
}

DeviceGate::RunForSweeps DeviceGate::runForSweepsLocked(Hardware& hw) {
    // The back ends keep their run state in atomics: read without a lock of theirs.
    if (!hw.isAcquiring()) {
        return RunForSweeps::None;
    }
    if (!hw.isContinuous() || !hw.startsStimuliInsideARun() || sweepsOwnRunOnly) {
        return RunForSweeps::NotJoinable;
    }
    return RunForSweeps::Joinable;
}

DeviceGate::SweepStart DeviceGate::claimSweepStart(Hardware& hw) {
    const vmu::LockGuard lock(mutex);
    if (callerStartsUnderWay > 0 || sweepStartClaimed) {
        return SweepStart::Refused;
    }
    const RunForSweeps run = runForSweepsLocked(hw);
    if (run == RunForSweeps::NotJoinable) {
        return SweepStart::Refused;
    }
    sweepStartClaimed = true;
    changed();
    return run == RunForSweeps::Joinable ? SweepStart::Joined : SweepStart::Own;
}

void DeviceGate::releaseSweepStart() {
    const vmu::LockGuard lock(mutex);
    sweepStartClaimed = false;
    changed();
}

void DeviceGate::setSweepsOwnRunOnly(bool on) {
    const vmu::LockGuard lock(mutex);
    sweepsOwnRunOnly = on;
    changed();
}

bool DeviceGate::beginCallerStart() {
    const vmu::LockGuard lock(mutex);
    if (sweepStartClaimed) {
        return false;
    }
    ++callerStartsUnderWay;
    changed();
    return true;
}

void DeviceGate::endCallerStart() {
    const vmu::LockGuard lock(mutex);
    --callerStartsUnderWay;
    changed();
}

bool DeviceGate::runForbidsRebuild(Hardware& hw) {
    const vmu::LockGuard lock(mutex);
    return runForbidsRebuildLocked(hw);
}

bool DeviceGate::runForbidsRebuildLocked(Hardware& hw) {
    // The back ends keep their run state in atomics: read without a lock of theirs.
    return callerStartsUnderWay > 0 || hw.isAcquiring();
}

} // namespace OrvanecAPI
