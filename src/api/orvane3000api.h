// The interface layer: the handle table, the error reporter and the frame every export runs
// in.
//
// An export is written as
//
//     VELMORA_API VELMORA_ERRNUM velmora_chan_set_gain(int h, int channel, int g) {
//         return traced(__func__, "h, channel, g", h, channel, g).run(h, [&](Call& call) {
//             return call.device().ChannelSetGain(channel, g);
//         });
//     }
//
// `traced` writes the Enter line now and the Exit line when the export returns (after any
// error report); the parameter-name literal must name exactly as many values as are traced,
// or the export does not compile. `run` is the guarded region: what the body throws becomes
// the returned code, reported for the handle given to `run`. Inside the body:
// - `call.device()` checks the handle (location line 336 or 339, VELMORA_ERR_BAD_HANDLE) and
//   gives the device, which the call then holds to its end (a close waits for it); call it
//   where the export's handle check belongs: first as a rule, after the checks that an export
//   makes before it otherwise; `call.deviceAlone()` instead for an export that rebuilds the
//   device's tables;
// - `call.require(condition, line, code)` refuses an argument: a location line naming the
//   export at that line, then the code is thrown;
// - `call.report(code)` reports a code without a location line and gives it back, for exports
//   that return a report instead of throwing.
// The body returns nothing (the export returns 0) or a code (returned unreported). Exports
// that return a value other than a code use `run_value`, which returns a fallback value after
// a reported error. Exports without a handle pass kNoHandle. An export that writes no trace
// lines runs in `untraced(h)` instead.
#pragma once

#include "device/hardware.h"
#include "velmoraamp.h"
#include "vmu/lock.h"
#include "vmu/trace.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

using OrvanecAPI::Hardware;

// Number of slots of the handle table; a handle is a slot index.
inline constexpr int kMaxHandles = OrvanecAPI::kGateSlots;

// The handle that exports without a device report their errors under.
inline constexpr int kNoHandle = -1;

// Location text of the interface layer's throw sites.
inline constexpr const char* kApiSource = "orvane3000api";

// The handle table: one gate per slot (device/device_gate.h), which holds the slot's device from
// the opening to the end of its closing and decides which calls on it may run beside which.
// Every call on a handle holds the device (DevicePin) while it runs, and the device is
// destroyed only once no call holds it. There is no table-wide lock: a call takes only the
// mutexes of its own slot's gate (and a pair's members'), each for a moment, so that calls on
// different devices never wait for each other.

// The lock of enumeration and opening: the device list, and an opening of a listed device or a
// state file from the choice of the list entry to the filling of its slot. Not recursive: an
// opening that finds no device list makes one under its own hold (enumerateLocked), and no user
// callback runs under it. Taken before every lock of a device (a device is constructed under
// it; docs/architecture.md, "Lock order"), never while a call holds a device or a device lock:
// a pairing, which holds its members, does not take it.
// Kept for the process's life (never destroyed), as the device list: a thread of the caller's
// may still list or open while the process exits.
extern vmu::LastingMutex g_enumerationMutex ACQUIRED_BEFORE(
    OrvanecAPI::DeviceGate::mutex, OrvanecAPI::Hardware::calibrationMutex,
    OrvanecAPI::Hardware::filterLoadMutex, OrvanecAPI::Hardware::stimulusChannelsMutex,
    OrvanecAPI::Hardware::diagnosticsRunMutex);

// The enumeration lock as a function.
vmu::LastingMutex& enumerationMutex() RETURN_CAPABILITY(g_enumerationMutex);

// Stores in *h the lowest free slot (without taking it); throws VELMORA_ERR_BAD_HANDLE when
// every slot is taken. A slot whose device is still being closed is not free, nor one that an
// opening has reserved.
void hndl_new(int* h);

// The slot an opening fills: the lowest free one, reserved from here until fill() or the
// reservation's end (a failed opening gives it back), so that openings made at once, a pairing
// among them, never choose the same slot. Throws VELMORA_ERR_BAD_HANDLE when every slot is taken.
class SlotReservation {
public:
    SlotReservation();
    ~SlotReservation();
    SlotReservation(const SlotReservation&) = delete;
    SlotReservation& operator=(const SlotReservation&) = delete;

    int handle() const { return handle_; }
    // setAmp for the reserved slot; the slot is the device's from here on. A pair names its
    // members' slots, which it has counted in (OrvanecAPI::joinPair).
    void fill(Hardware* device, std::vector<int> pairMembers = {});

private:
    int handle_ = -1;
    bool filled_ = false;
};

// Stores the device pointer in slot h, which the table then owns (null empties the slot without
// destroying anything); throws VELMORA_ERR_BAD_HANDLE for an index outside the table.
void setAmp(int h, Hardware* device);

// Returns normally when slot h holds an open device; otherwise writes a location line (336 out
// of range, 339 empty slot or a device being closed) and throws VELMORA_ERR_BAD_HANDLE.
void checkHandle(int h);

// The open device of slot h; null for an empty slot or a device being closed. The pointer stays
// valid only while a call holds the device (see DevicePin).
Hardware* amp(int h);

// Whether any slot holds a device, one being closed included.
bool anySlotTaken();

// For tests: whether a call that rebuilds the device of slot h waits for other calls to end.
bool rebuildWaiting(int h);

// One call's hold on the device of a slot and, for a device pair, on its members' slots (known
// since the pair was made), taken one slot at a time (OrvanecAPI::enterSlot says when the taking
// waits for a rebuild). Refuses as checkHandle does. No allocation, no process-wide lock.
class DevicePin {
public:
    explicit DevicePin(int h);
    ~DevicePin();
    DevicePin(const DevicePin&) = delete;
    DevicePin& operator=(const DevicePin&) = delete;

    Hardware& device() const { return *device_; }

    // Makes this call the only one on the device (and a pair's members) until the pin goes,
    // for a call that rebuilds the device's tables: new calls wait, and this returns once the
    // other calls in flight have ended. Refused with VELMORA_ERR_DEVICE_CONTENTION (a location
    // line naming `function`) before anything changes, and the pin stays shared, as
    // OrvanecAPI::takeAlone says: another rebuild, another thread's procedure, a run or a
    // start under way.
    void holdAlone(const char* function);

private:
    int handle_;
    Hardware* device_ = nullptr;
    // The slots this pin has alone, or waits to have alone (freed when the pin goes).
    std::vector<int> flagged_;
    bool alone_ = false;
};

// The device list of the last enumeration, one description per device in discovery order
// (the FPGA modules in the order the FrontPanel library lists them, then the USB devices).
// Replaced whole by every enumeration; what velmora_initialize opens by index.
extern std::vector<velmora_hw_props>& g_devices GUARDED_BY(g_enumerationMutex);

// Whether a loaded FrontPanel library has ever reported a module. Once it has, that library
// stays loaded for the life of the process.
extern bool g_frontPanelDevicesSeen GUARDED_BY(g_enumerationMutex);

// Makes sure a FrontPanel library is loaded and tells whether one is: the library that has
// shown modules before, else "okFrontPanel.dll" when it shows any, else "okFrontPanel_64.dll"
// whatever it shows. The library is never swapped while a device is open.
bool probeFrontPanel() REQUIRES(g_enumerationMutex);

// Closes slot h. checkHandle's refusals come first; a device that an open pair uses as a member
// is refused with VELMORA_ERR_DEVICE_CONTENTION (the pair must be closed first) and stays open,
// also when a pairing that held it before the close began made it a member meanwhile.
// Otherwise new calls on h are refused as on a closed handle at once; while calls are still in
// flight on the device, its acquisition (or a start under way) is stopped, unless a procedure
// runs it (a pair's members are left running), so that waiting reads and starts return; once no
// other call holds the device it is destroyed and the slot is free. When the calling thread
// holds the device itself (velmora_finalize_to_file), the device goes when that hold ends.
void closeAmp(int h);

// closeAmp's last step on the table (the others are OrvanecAPI::markClosing and the rest):
// destroys the device and frees the slot, or leaves that to the caller's last hold.
void finishClosing(int h);

// Reports one error of an export and returns the code the export returns: the ERROR trace
// line, then the device's error callback or, without one, a line on the console. Handle -1
// (exports without a device) and bad handles report nothing beyond checkHandle's location
// line. Code 0 reports nothing.
VELMORA_ERRNUM reportError(int h, VELMORA_ERRNUM code);

// What the body of an export sees of its call: the export's name, for location lines, and
// its handle.
class Call {
public:
    Call(const char* function, int h) : function_(function), handle_(h) {}

    const char* function() const { return function_; }
    int handle() const { return handle_; }

    // Checks the handle (checkHandle) and returns the device behind it, which the call holds
    // from the first time to its end (DevicePin); later calls give the held device unchecked.
    // The first time, it also takes the device's transfer mark, which confirmTransfers checks
    // against.
    Hardware& device() const;

    // device(), for a call that rebuilds the device's tables: no other call runs on the device
    // from here to the call's end (DevicePin::holdAlone, whose refusal names the export).
    Hardware& deviceAlone() const;

    // After a body that succeeded: the device the call reached confirms the transfers made
    // since (Hardware::confirmTransfers), unless the call closed it or skipped the check.
    // Nothing when the call reached no device.
    void confirmTransfers() const;
    // For a call that succeeds whatever became of its transfers.
    void skipTransferCheck() const { confirm_ = false; }

    // Returns when the condition holds; otherwise writes a location line naming the export at
    // `line` and throws `code`.
    void require(bool condition, unsigned line, VELMORA_ERRNUM code) const {
        if (!condition) {
            fail(line, code);
        }
    }

    // Writes a location line naming the export at `line` and throws `code`.
    [[noreturn]] void fail(unsigned line, VELMORA_ERRNUM code) const;

    // Reports `code` for the handle without a location line or a throw and returns it.
    VELMORA_ERRNUM report(VELMORA_ERRNUM code) const { return reportError(handle_, code); }

private:
    const char* function_;
    int handle_;
    // The device the call reached first, and its transfer mark then.
    mutable Hardware* reached_ = nullptr;
    mutable OrvanecAPI::TransferMark mark_{};
    mutable bool confirm_ = true;
    // The call's hold on its device, from the first device() to the end of the call.
    mutable std::optional<DevicePin> pin_;
};

// Number of names in a parameter-name literal: "h, channel, g" holds three, "" none.
consteval std::size_t count_names(const char* text) {
    if (*text == '\0') {
        return 0;
    }
    std::size_t count = 1;
    for (; *text != '\0'; ++text) {
        count += *text == ',' ? 1 : 0;
    }
    return count;
}

// The parameter-name literal of an export that traces the values Values...; made from a
// string literal at compile time, and only when it names as many values as are traced.
template <class... Values>
class traced_names {
public:
    template <std::size_t N>
    consteval traced_names(const char (&text)[N]) : text_(text) { // NOLINT: implicit on purpose
        if (count_names(text) != sizeof...(Values)) {
            // Not a constant expression: a mismatched literal does not compile.
            throw "the parameter-name literal does not name every traced value";
        }
    }
    const char* text() const { return text_; }

private:
    const char* text_;
};

namespace detail {

// Runs a body in the guarded region: a thrown code is reported for h, any other standard
// exception as VELMORA_ERR_STD_EXCEPTION and anything else as VELMORA_ERRO_UNKNOWN_EXCEPTION.
template <class Result, class Run>
Result guarded(int h, Run&& run, Result onError) {
    VELMORA_ERRNUM code;
    try {
        return run();
    } catch (VELMORA_ERRNUM thrown) {
        code = thrown;
    } catch (const std::exception&) {
        code = VELMORA_ERR_STD_EXCEPTION;
    } catch (...) {
        code = VELMORA_ERRO_UNKNOWN_EXCEPTION;
    }
    const VELMORA_ERRNUM reported = reportError(h, code);
    if constexpr (std::is_same_v<Result, VELMORA_ERRNUM>) {
        return reported;
    } else {
        return onError;
    }
}

// The body's result as a code: nothing means VELMORA_ERR_OK. A body that succeeded has its
// transfers confirmed.
template <class Body>
VELMORA_ERRNUM run_body(Body& body, Call& call) {
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, Call&>>) {
        body(call);
    } else {
        code = body(call);
    }
    if (code == VELMORA_ERR_OK) {
        call.confirmTransfers();
    }
    return code;
}

} // namespace detail

// One traced export call: the Enter line when made, the Exit line when it goes, which is
// after `run` has returned and any error has been reported.
template <class... Values>
class traced_call {
public:
    traced_call(const char* function, traced_names<Values...> names, const Values&... values)
        : function_(function), tracer_(function, names.text(), std::make_tuple(values...)) {}

    traced_call(const traced_call&) = delete;
    traced_call& operator=(const traced_call&) = delete;

    // The guarded region of an export that returns a code; errors are reported for h.
    template <class Body>
    VELMORA_ERRNUM run(int h, Body&& body) {
        Call call(function_, h);
        return detail::guarded<VELMORA_ERRNUM>(
            h, [&] { return detail::run_body(body, call); }, VELMORA_ERR_OK);
    }

    // The guarded region of an export that returns a value: the body's value, or `onError`
    // after a reported error.
    template <class Result, class Body>
    Result run_value(int h, Result onError, Body&& body) {
        Call call(function_, h);
        return detail::guarded<Result>(
            h,
            [&]() -> Result {
                Result result = body(call);
                call.confirmTransfers();
                return result;
            },
            onError);
    }

private:
    const char* function_;
    vmu::scoped_function_tracer tracer_;
};

// Starts a traced export call. The name is the export's own (`__func__`); the literal lists
// the traced values' names, separated by commas.
template <class... Values>
traced_call<Values...> traced(const char* function,
                              std::type_identity_t<traced_names<Values...>> names,
                              const Values&... values) {
    return traced_call<Values...>(function, names, values...);
}

// The guarded region of an export that writes no trace lines.
class untraced {
public:
    untraced(const char* function, int h) : call_(function, h) {}

    template <class Body>
    VELMORA_ERRNUM run(Body&& body) {
        return detail::guarded<VELMORA_ERRNUM>(
            call_.handle(), [&] { return detail::run_body(body, call_); }, VELMORA_ERR_OK);
    }

private:
    Call call_;
};

} // namespace velmora
