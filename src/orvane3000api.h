// The interface layer: the handle table, the error reporter and the frame every export runs
// in.
#pragma once

#include "hardware.h"
#include "velmoraamp.h"
#include "vmu/trace.h"

#include <exception>
#include <type_traits>
#include <utility>

namespace velmora {

using OrvanecAPI::Hardware;

// Number of slots of the handle table; a handle is a slot index.
inline constexpr int kMaxHandles = 1024;

// Location text of the interface layer's throw sites.
inline constexpr const char* kApiSource = "orvane3000api";

// Stores in *h the lowest free slot (without taking it); throws VELMORA_ERR_BAD_HANDLE when
// every slot is taken. Callers hold the enumeration lock from here until setAmp.
void hndl_new(int* h);

// Stores the device pointer in slot h (null empties it); throws VELMORA_ERR_BAD_HANDLE for an
// index outside the table.
void setAmp(int h, Hardware* device);

// Returns normally when slot h holds a device; otherwise writes a location line (336 out of
// range, 339 empty slot) and throws VELMORA_ERR_BAD_HANDLE.
void checkHandle(int h);

// The device of slot h, which checkHandle has found occupied.
Hardware* amp(int h);

// Reports one error of an export and returns the code the export returns: the ERROR trace
// line, then the device's error callback or, without one, a line on the console. Handle -1
// (exports without a device) and bad handles report nothing beyond checkHandle's location
// line. Code 0 reports nothing.
VELMORA_ERRNUM reportError(int h, VELMORA_ERRNUM code);

namespace detail {

template <class Body>
VELMORA_ERRNUM guarded(int h, Body& body) {
    try {
        return body();
    } catch (VELMORA_ERRNUM code) {
        return reportError(h, code);
    } catch (const std::exception&) {
        return reportError(h, VELMORA_ERR_STD_EXCEPTION);
    } catch (...) {
        return reportError(h, VELMORA_ERRO_UNKNOWN_EXCEPTION);
    }
}

template <class Result>
VELMORA_ERRNUM as_code(Result&& run) {
    if constexpr (std::is_void_v<decltype(run())>) {
        run();
        return VELMORA_ERR_OK;
    } else {
        return run();
    }
}

} // namespace detail

// The frame of an export: traces the call (Enter now, Exit when the frame returns, after any
// error report), runs the body and turns what it throws into the returned code, reported for
// handle h. The body does its own handle check where its order differs from the usual one;
// it returns a code, or nothing for 0. Exports without a device pass h = -1.
template <class Tuple, class Body>
VELMORA_ERRNUM export_frame(const char* function, const char* names, const Tuple& args, int h,
                            Body&& body) {
    vmu::scoped_function_tracer tracer(function, names, args);
    auto run = [&] { return detail::as_code(body); };
    return detail::guarded(h, run);
}

// The usual frame of an export on a device: the handle check first, then the body with the
// device. The body's result (a code, or nothing for 0) is returned unreported.
template <class Tuple, class Body>
VELMORA_ERRNUM device_export(const char* function, const char* names, const Tuple& args, int h,
                             Body&& body) {
    return export_frame(function, names, args, h, [&]() -> VELMORA_ERRNUM {
        checkHandle(h);
        Hardware& device = *amp(h);
        return detail::as_code([&] { return body(device); });
    });
}

} // namespace velmora
