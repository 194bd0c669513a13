// Utilities shared by the whole library: text conversion, bounded copies into the fixed text
// fields of the public records, the software-filter kernels, sleeps, and the three objects
// that tracing rests on (the trace lock, the load clock and the optional trace stream).
#pragma once

#include "velmoraamp.h"

#include "vmu/lock.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace vmu {

// ---- Process-wide tracing objects ------------------------------------------------------

// Recursive lock held around every trace line, every location line and every console error
// line. Tracing takes it up to three deep on one thread. It guards output streams (the standard
// error stream, the error lines on standard output, the trace file, the trace stream's target),
// not members, so nothing names it in GUARDED_BY.
RecursiveMutex& trace_mutex();

// Milliseconds of the steady clock when the library was loaded.
std::int64_t start_ticks();

// Seconds since load, in whole milliseconds divided by 1000.
double timestamp();

// Optional destination of location lines and debug dumps; null unless a caller sets it.
std::ostream* trace_stream();
void set_trace_stream(std::ostream* stream);

// Writes the identifier of the calling thread as the trace and location lines show it
// ("0x" and lower-case hexadecimal digits).
void write_thread_id(std::ostream& os);

// ---- Location lines and throwing --------------------------------------------------------

// Writes "<file>, <line>, <function>, throwing from here" to os and returns it.
std::ostream& print_location(std::ostream& os, const char* file, unsigned line,
                             const char* function);

// Writes the location line of a throw site under the trace lock: to the standard error
// stream with the "tid=...; ts=...; " prefix and a line end, or the bare location text to the
// trace stream when one is set.
void write_location_line(const char* file, unsigned line, const char* function);

// Writes the location line, then throws code.
[[noreturn]] void raise(const char* file, unsigned line, const char* function, VELMORA_ERRNUM code);

// ---- Text conversion ----------------------------------------------------------------------
// No code page is consulted: a 16-bit character becomes a byte by keeping its low 8 bits, a
// byte becomes a 16-bit character by sign extension (0x80..0xFF -> 0xFF80..0xFFFF).

std::string narrow(const std::u16string& text);
std::u16string widen(const std::string& text);

// The text up to its terminating zero; "<NULL>" for a null pointer.
std::string to_string(const char* text);
// The low 8 bits of each character up to the first zero; "<NULL>" for a null pointer.
std::string to_string(const char16_t* text);

// Proper UTF-16 to UTF-8 conversion, for text shown on the console.
std::string utf8(const char16_t* text);

// Bounded copies into a buffer of `size` characters (terminator included): at most size - 1
// characters are copied and a zero always follows. Each returns the first source character
// that did not fit, or 0 when the whole text was copied.
int copy_cstr(const char* source, char* destination, int size);
int copy_wstr(const char16_t* source, char16_t* destination, int size);
int narrow_copy(const char16_t* source, char* destination, int size);
int widen_copy(const char* source, char16_t* destination, int size);

// ---- Software-filter kernels ----------------------------------------------------------------

// `width` taps of 1.0 / width; empty for a width of 0 or less.
std::vector<double> box_kernel(int width);

// Symmetric Lanczos kernel of 2 * (n / 2) + 1 taps with n = int(quality * width), centre
// tap 1.0, not normalised. A negative n raises std::length_error.
std::vector<double> lanczos_kernel(double width, int quality);

// Writes each element after a tab, then a newline.
std::ostream& operator<<(std::ostream& os, const std::vector<double>& values);

// ---- Sleeping ---------------------------------------------------------------------------

// Blocks the calling thread for `milliseconds` times the sleep scale (1.0 unless a test
// changes it). 0 yields at most the rest of the time slice. At a scale of 0 it returns at once,
// without yielding: on a busy processor each yield would cost a whole time slice, and a device
// opening alone makes dozens.
void sleep_ms(std::int64_t milliseconds);

// Scales every later sleep_ms; tests use it to run fixed device pauses quickly (0: not at all).
void set_sleep_scale(double scale);
double sleep_scale();

// ---- Transfers of a thread --------------------------------------------------------------------

// How many transfers the calling thread has made to a device (the FPGA wrapper counts every
// write, wire-in value and trigger-in it makes or queues): a call compares it before and after
// to learn whether it sent anything itself. A thread that works for another adds its count to
// that thread's when it has ended.
std::uint64_t& thread_transfer_count();

} // namespace vmu
