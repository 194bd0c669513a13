// A device's gate: where whole calls on a device are admitted beside one another.
//
// Every open device has one (the gates of the handle table's slots are kept here, in
// device_gate.cpp, for the life of the process; a device outside the table has one of its own).
// The gate holds, under its one mutex, what decides which calls may run beside which: the
// calls in flight, a rebuild that needs the device alone, a close, the procedure or switch that
// owns the device, a sweep's and a caller's start claims, and the procedure's wish for runs of
// its own; and it states the rules read from them (a procedure of another thread, a run a
// procedure's sweeps cannot join, a run that forbids a rebuild). Every change of any of it is
// counted (`epoch`) and wakes the gate's waiters, and only when someone waits; every wait is a
// predicate wait on the gate's condition. A thread's nesting of holds is bounded here too (a
// hold beyond 64 is refused; the count is the thread's own, not the gate's).
//
// The one exception is an ordinary call's hold: the count of holds and the flags that stop an
// ordinary call (an empty slot, a close, a rebuild) share one atomic word, `state`. A call takes
// its hold with one compare-and-swap while no flag is set, and ends it with one subtraction;
// only when the word carries a flag (or someone waits on the gate: `kWatched`) does the call
// take the mutex. (The export frame takes it once more at the end of a call that sent a
// transfer, to see whether the device is still the slot's before it confirms the transfers.)
// The flags are set and cleared under the mutex, so a waiter that sets `kWatched` before it
// reads the count misses no hold's end. The mutex is a leaf:
// held across no device operation, no other lock and no callback (the run state it reads,
// isAcquiring, isContinuous and startsStimuliInsideARun, is read without a lock by every back
// end), and no thread waits on a gate while it holds the enumeration lock or a device lock.
// docs/architecture.md ("Threads and their locks") tabulates what each kind of call runs
// beside, waits for and is refused by.
//
// Not everything that refuses a call lives here: the parts of a device refuse at what they
// guard. The FPGA back end refuses a start or stop made on the device's own notification thread
// and an acquisition start while an internal run (a procedure's sweep) goes on; its busy lock
// (src/frontpanel/) refuses, without waiting, a run, a user-configuration switch or a monitor
// run while another of them holds the module; a start, stop or close made from another
// device's callback is refused where it would close a cycle of waits (RunWaitMark,
// acquisition/notification_thread.h); a playing stimulus refuses another start's claim
// (stimulus/stimulus.h) and an enabled channel a change of the stimulus it follows while that
// plays (acquisition/acquisition_channel.h); the handle table refuses the close of a pair's
// member.
#pragma once

#include "acquisition/notification_thread.h"
#include "vmu/lock.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace OrvanecAPI {

class Hardware;

// Who owns a device's procedure slot.
enum class SlotClaim {
    // A calibration switch or load through the interface: short, met by waiting.
    Switch,
    // An automatic procedure: long (sweeps, seconds), met by refusing with
    // VELMORA_ERR_DEVICE_CONTENTION.
    Procedure,
};

class alignas(64) DeviceGate {
public:
    DeviceGate() = default;
    DeviceGate(const DeviceGate&) = delete;
    DeviceGate& operator=(const DeviceGate&) = delete;

    // ---- The procedure slot ----------------------------------------------------------------
    //
    // One procedure or switch owns a device at a time. The owner's thread claims again without
    // waiting (a procedure called by another, a switch inside a procedure) and gets
    // *outermost false: it must not release. Another thread's switch is waited for, whatever
    // claims; another thread's procedure refuses: claim returns false and takes nothing.
    bool claimProcedureSlot(SlotClaim kind, bool* outermost) EXCLUDES(mutex);
    void releaseProcedureSlot() EXCLUDES(mutex);
    // Whether a procedure of a thread other than the caller's owns the slot.
    bool procedureOfAnotherThread() EXCLUDES(mutex);
    // The same for thread `self`: the one statement of that rule, which the claim, a rebuild
    // (takeAlone) and procedureOfAnotherThread ask.
    bool procedureOfAnotherThreadLocked(std::thread::id self) const REQUIRES(mutex);

    // ---- The rule of a procedure and a run -----------------------------------------------------
    //
    // What a running acquisition of `device` is to the sweeps of the procedure that owns the
    // slot, read once: none runs; one runs that they join; or one runs that they cannot join: one
    // that is not continuous, one inside which the device cannot start a stimulus where its
    // stream shows the start (Hardware::startsStimuliInsideARun), and any run while the
    // procedure asked for runs of its own (setSweepsOwnRunOnly). The one statement of that rule:
    // a procedure's entry, a sweep's start claim, a pair's check of its members and the exports
    // that refuse before they claim ask it.
    enum class RunForSweeps {
        None,
        Joinable,
        NotJoinable
    };
    RunForSweeps runForSweeps(Hardware& device) EXCLUDES(mutex);
    RunForSweeps runForSweepsLocked(Hardware& device) REQUIRES(mutex);

    // ---- Start claims (see Hardware::claimSweepStart) ---------------------------------------
    enum class SweepStart {
        Own,
        Joined,
        Refused
    };
    SweepStart claimSweepStart(Hardware& device) EXCLUDES(mutex);
    void releaseSweepStart() EXCLUDES(mutex);
    void setSweepsOwnRunOnly(bool on) EXCLUDES(mutex);
    // False (nothing taken) while a sweep holds its claim.
    bool beginCallerStart() EXCLUDES(mutex);
    void endCallerStart() EXCLUDES(mutex);

    // ---- The rule of a rebuild and a run ------------------------------------------------------
    //
    // A rebuild (a user-configuration switch) replaces the tables an acquisition reads and the
    // stimuli it follows: it is refused while `device` acquires or a caller's start is under way
    // on it. takeAlone asks this for every device it takes alone, and a back end's switch asks it
    // again for a caller that switches it without the table (tests, a device not yet opened).
    bool runForbidsRebuild(Hardware& device) EXCLUDES(mutex);
    bool runForbidsRebuildLocked(Hardware& device) REQUIRES(mutex);

    // Counts a change and wakes the waiters, if any.
    void changed() REQUIRES(mutex) {
        ++epoch;
        if (waiting > 0) {
            condition.notify_all();
        }
    }
    // Waits until ready() holds, counted among the waiters meanwhile. While anyone waits, the
    // end of every hold takes the mutex and counts as a change (kWatched is set before ready()
    // is first asked), so ready() may read holds().
    // On a notification thread the wait also returns after kCallbackWaitSlice, so that the
    // caller may ask callbacksAwaitedToReturn() again (every caller waits in a loop that asks
    // again what it waits for).
    template <class Ready>
    void waitUntil(Ready ready) REQUIRES(mutex) {
        if (waiting++ == 0) {
            state.fetch_or(kWatched, std::memory_order_seq_cst);
        }
        if (onAnyNotificationThread()) {
            condition.wait_for(mutex, kCallbackWaitSlice, ready);
        } else {
            condition.wait(mutex, ready);
        }
        if (--waiting == 0) {
            state.fetch_and(~kWatched, std::memory_order_seq_cst);
        }
    }

    // ---- The state word ------------------------------------------------------------------------
    // The low 32 bits: holds of calls in flight (a thread's nested calls count once each).
    static constexpr std::uint64_t kHoldMask = 0xffffffffU;
    // No device in the slot: every hold is refused.
    static constexpr std::uint64_t kEmpty = std::uint64_t{1} << 32;
    // A close: new holds of the slot's own calls are refused, the device goes once none is left.
    static constexpr std::uint64_t kClosing = std::uint64_t{1} << 33;
    // A thread waits for or has the slot alone (`alone`): new holds take the mutex.
    static constexpr std::uint64_t kAlone = std::uint64_t{1} << 34;
    // A thread waits on `condition`: the end of a hold takes the mutex and counts as a change.
    static constexpr std::uint64_t kWatched = std::uint64_t{1} << 35;

    // Holds of calls in flight.
    int holds() const {
        return static_cast<int>(state.load(std::memory_order_acquire) & kHoldMask);
    }
    bool closing() const { return (state.load(std::memory_order_acquire) & kClosing) != 0; }

    // ---- State, for the handle table (src/api/orvane3000api.cpp) -----------------------------
    vmu::Mutex mutex;
    vmu::ConditionVariable condition;
    std::atomic<std::uint64_t> state{kEmpty};
    // Threads waiting on `condition`.
    int waiting GUARDED_BY(mutex) = 0;
    // Counts every change of the state below, and every end of a hold while someone waits.
    std::uint64_t epoch GUARDED_BY(mutex) = 0;

    // The device of the slot, owned by the table; null while the slot is free. Written under the
    // lock while no call holds the slot (before kEmpty is cleared, after it is set); read by the
    // calls that hold it without the lock.
    Hardware* device = nullptr;
    // The slots a call on this one holds: this slot first, then a pair's members' (and theirs),
    // fixed when the device enters the table. Read without the lock by a call that holds the
    // slot (it changes only while the slot is free).
    std::vector<int> span;
    // An opening has chosen the free slot and fills it next: no other opening chooses it.
    bool reserved GUARDED_BY(mutex) = false;
    // The pairs that have this slot's device as a direct member, the pairings under way
    // included: its close is refused while there are any, and a pairing is refused once the
    // close has begun. Decided under this mutex, where the close is marked.
    int pairUsers GUARDED_BY(mutex) = 0;
    // For a pair's slot: the slots of its two members, whose pairUsers the pair counts in until
    // the slot is emptied.
    std::vector<int> pairMembers GUARDED_BY(mutex);
    // The closing thread held the device itself: its last hold destroys it.
    bool destroyOnRelease GUARDED_BY(mutex) = false;
    // The thread that waits for or has the device alone (a rebuild); none otherwise (kAlone
    // says which). Written under the lock, read without it by calls on other slots that look
    // for a rebuild waiting for their thread.
    std::atomic<std::thread::id> alone{};
    // The rebuild has the device alone (every other hold has ended).
    bool aloneHeld GUARDED_BY(mutex) = false;
    // The rebuilding thread's own holds on the slot (a device-layer rebuild inside a call).
    int aloneOwnHolds GUARDED_BY(mutex) = 0;

    // The procedure slot's owner and what it claimed for.
    std::thread::id procedureOwner GUARDED_BY(mutex){};
    SlotClaim procedureKind GUARDED_BY(mutex) = SlotClaim::Switch;
    // The start claims.
    bool sweepStartClaimed GUARDED_BY(mutex) = false;
    int callerStartsUnderWay GUARDED_BY(mutex) = 0;
    bool sweepsOwnRunOnly GUARDED_BY(mutex) = false;

    // For the handle table: empties the state for a device entering the slot.
    void resetLocked() REQUIRES(mutex);
};

// ---- The handle table's gates ------------------------------------------------------------------

// Number of slots of the handle table; a handle is a slot index.
inline constexpr int kGateSlots = 1024;

// The gate of slot h (0 <= h < kGateSlots).
DeviceGate& gateAt(int h);

// A call's hold on slot h and the slots of its span (a pair's members), taken one slot at a
// time. On each slot the call waits while another thread waits for or has the slot alone,
// unless that rebuild waits for this thread (the thread holds a slot the rebuild is to have
// alone: a call inside a call, or a pair's call made by a callback of its member), or this
// thread runs callbacks that a holder may be joining and the rebuild has not begun
// (a device's notification thread, which the stop of a run joins). Returns the device, or null (nothing held) for a free slot or one
// being closed. No allocation, no process-wide lock.
Hardware* enterSlot(int h);
// Ends the hold enterSlot took. Returns the device to destroy when this was the last hold of a
// device whose closer left that to it (finishClosing), null otherwise.
Hardware* leaveSlot(int h);

// Makes the calling thread, which holds slot h, the only one on the slot's span: flags every
// slot of the span, then waits until the other holds have ended. Refused (false, nothing kept)
// while another thread waits for or has one of them alone, while another thread's procedure
// owns one of them, and while a device of the span acquires or a caller's start is under way on
// it (runForbidsRebuild, asked again at every change while the rebuild waits).
// `flagged` receives the slots flagged here (a slot the thread has alone already stays the
// outer rebuild's); releaseAlone gives them back.
bool takeAlone(int h, std::vector<int>& flagged);
void releaseAlone(std::vector<int>& flagged);
// For tests: a rebuild of slot h waits for calls to end.
bool rebuildWaiting(int h);

// ---- Openings and pairings ---------------------------------------------------------------------

// The lowest slot that holds no device and that no opening has reserved, or -1 when there is
// none. reserveFreeSlot reserves it for the caller, which fills it (fillSlot) or gives it back
// (releaseReservation); freeSlotIndex only looks.
int reserveFreeSlot();
int freeSlotIndex();
void releaseReservation(int h);

// A pairing counts itself in on slot h, whose `device` the caller holds: false, nothing counted,
// once the device is being closed (or is no longer the slot's). leavePair counts it out again
// (a pairing that failed; the pair's own slot does it for its members as it is emptied).
bool joinPair(int h, Hardware* device);
void leavePair(int h);
// The pairs (and pairings under way) that count slot h's device as a member.
int pairUsers(int h);

// The closing steps (see closeAmp). markClosing refuses new calls on slot h if it still holds
// `device` open and no pair counts it as a member (NotOpen or PairMember otherwise, nothing
// changed); unmarkClosing opens it again. waitOthersDone returns once no
// thread but the caller holds the slot; while it waits, and `stopOwnRun`, it stops the device's
// acquisition or start whenever one runs and no procedure owns the device, so that waiting reads
// and starts return; it returns false instead, still marked, when it runs on a notification
// thread whose device's run is ending (callbacksAwaitedToReturn). finishClosing returns the device to destroy now, or null when the caller's
// own hold is to destroy it.
enum class CloseMark {
    Marked,
    NotOpen,
    PairMember
};
CloseMark markClosing(int h, Hardware* device);
void unmarkClosing(int h);
bool waitOthersDone(int h, bool stopOwnRun);
Hardware* finishClosing(int h);
// Empties slot h after its device was destroyed; a pair's members are counted out.
void freeSlot(int h);
// Fills free slot h with `device` (null empties it), whose calls then hold `span` (h first); a
// pair names its members' slots (`members`, already counted in by joinPair), which it counts out
// when the slot is emptied.
void fillSlot(int h, Hardware* device, std::vector<int> span, std::vector<int> members = {});

} // namespace OrvanecAPI
