/*
 * Holds the process-wide services of the library: the clock counted from load, the trace lock and
 * stream, the raising of error codes, text conversion, filter kernels and scaled sleeping. The
 * load time and the lock are set up by static initialisers, and timestamp() counts from the
 * former. An error passes from raise() to write_location_line(), which picks the stream under the
 * lock, and is thrown once the line is out. The trace stream and the sleep scale are atomics, so
 * they are read without that lock.
 */
#include "vmu/vmu.h"

#include "vmu/platform.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace vmu {

namespace {

// The static is set by whichever call comes first, so an earlier static initialiser elsewhere gets
// the same start value.
std::int64_t& load_ticks() {
    static std::int64_t ticks = steady_ms();
    return ticks;
}

// Reads the clock while the library is being loaded, before any export can run.
[[maybe_unused]] const std::int64_t g_load_ticks_read = load_ticks();

// Null sends location lines to std::cerr. The stream is not owned and must outlive its use here.
std::atomic<std::ostream*> g_trace_stream{nullptr};
std::atomic<double> g_sleep_scale{1.0};

} // namespace

// Kept for the process's life: a thread of the library may still write a line while the
// process's exit runs the static destructors.
RecursiveMutex& trace_mutex() {
    static RecursiveMutex& mutex = *new RecursiveMutex;
    return mutex;
}

// Constructing the lock at load keeps its first use off any hot path.
namespace {
[[maybe_unused]] RecursiveMutex& g_trace_mutex_at_load = trace_mutex();
}

std::int64_t start_ticks() { return load_ticks(); }

double timestamp() {
    // 1500 ms after load gives 1.5. The 32-bit count covers 2147483647 ms, about 24.8 days.
    const auto elapsed = static_cast<std::int32_t>(steady_ms() - start_ticks());
    return static_cast<double>(elapsed) / 1000.0;
}

// Acquire pairs with the release in set_trace_stream, so a thread that sees the new pointer also
// sees the stream as it was set up before.
std::ostream* trace_stream() { return g_trace_stream.load(std::memory_order_acquire); }

void set_trace_stream(std::ostream* stream) {
    g_trace_stream.store(stream, std::memory_order_release);
}

void write_thread_id(std::ostream& os) {
    const auto id = static_cast<std::uintptr_t>(pthread_self());
    if (id == 0) {
        os << "{Not-any-thread}";
        return;
    }
    // std::hex sticks to a stream; without restoring the flags, the line number that follows in
    // print_location would come out in hexadecimal, 255 as "ff".
    const auto flags = os.flags();
    os << "0x" << std::hex << std::nouppercase << id;
    os.flags(flags);
}

std::ostream& print_location(std::ostream& os, const char* file, unsigned line,
                             const char* function) {
    os << to_string(file) << ", " << line << ", " << to_string(function) << ", throwing from here";
    return os;
}

void write_location_line(const char* file, unsigned line, const char* function) {
    const LockGuard lock(trace_mutex());
    std::ostream* stream = trace_stream();
    // Only std::cerr gets the prefix and a line end; a stream that was set receives the bare
    // location text.
    if (stream == nullptr) {
        std::cerr << "tid=";
        write_thread_id(std::cerr);
        std::cerr << "; ts=" << timestamp() << "; ";
        print_location(std::cerr, file, line, function);
        std::cerr << std::endl;
    } else {
        print_location(*stream, file, line, function);
    }
}

void raise(const char* file, unsigned line, const char* function, VELMORA_ERRNUM code) {
    // The lock is released again before the throw, so it is not held while the stack unwinds. The
    // bare enum value is thrown, which a handler for std::exception does not catch.
    write_location_line(file, line, function);
    throw code;
}

// ---- Text conversion ----------------------------------------------------------------------

std::string narrow(const std::u16string& text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(text[i] & 0xFF));
    }
    return out;
}

namespace {
char16_t widen_char(char c) {
    // Sign-extends: byte 0xE9 becomes 0xFFE9. The mask in narrow_char gives 0xE9 back, so a round
    // trip keeps each byte.
    return static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
}
char narrow_char(char16_t c) { return static_cast<char>(static_cast<unsigned char>(c & 0xFF)); }

// Returns the first character that did not fit, or 0 when the whole text was copied. Size counts
// the terminator: "abcd" with size 3 stores "ab" and returns 'c'. Compare the result with 0, since
// a char may come back negative. The terminator is written whatever the size, so the destination
// needs room for at least one element.
template <class Src, class Dst, class Convert>
int bounded_copy(const Src* source, Dst* destination, int size, Convert convert) {
    Src c = *source;
    while (c != 0) {
        if (--size <= 0) {
            break;
        }
        *destination++ = convert(c);
        c = *++source;
    }
    *destination = 0;
    return static_cast<int>(c);
}
} // namespace

std::u16string widen(const std::string& text) {
    std::u16string out(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = widen_char(text[i]);
    }
    return out;
}

std::string to_string(const char* text) { return text == nullptr ? "<NULL>" : std::string(text); }

std::string to_string(const char16_t* text) {
    if (text == nullptr) {
        return "<NULL>";
    }
    std::string out;
    for (; *text != 0; ++text) {
        out.push_back(narrow_char(*text));
    }
    return out;
}

std::string utf8(const char16_t* text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (; *text != 0; ++text) {
        std::uint32_t cp = *text;
        // text[1] can be read because *text is not zero; at worst it is the terminator, which
        // fails the test. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(text[1]) - 0xDC00);
            ++text;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD; // unpaired surrogate
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // Two bytes carry 5 and 6 bits: 0xB5 becomes C2 B5.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

int copy_cstr(const char* source, char* destination, int size) {
    return bounded_copy(source, destination, size, [](char c) { return c; });
}

int copy_wstr(const char16_t* source, char16_t* destination, int size) {
    return bounded_copy(source, destination, size, [](char16_t c) { return c; });
}

int narrow_copy(const char16_t* source, char* destination, int size) {
    return bounded_copy(source, destination, size, narrow_char);
}

int widen_copy(const char* source, char16_t* destination, int size) {
    return bounded_copy(source, destination, size, widen_char);
}

// ---- Kernels ----------------------------------------------------------------------------

std::vector<double> box_kernel(int width) {
    std::vector<double> kernel;
    if (width <= 0) {
        return kernel;
    }
    // The taps add up to 1 within rounding, so a constant signal keeps its level: width 4 gives
    // four taps of 0.25.
    const double tap = 1.0 / width;
    kernel.assign(static_cast<std::size_t>(width), tap);
    return kernel;
}

std::vector<double> lanczos_kernel(double width, int quality) {
    // The product is the span in samples. Width 4.5 with quality 3 gives 13.5, cut to 13, so half
    // is 6 and the kernel has 13 taps; the length is odd so that there is a centre.
    const double product = static_cast<double>(quality) * width;
    // Out-of-range products take the most negative int, as the conversion does on x86.
    const int n = (std::isfinite(product) && product > -2147483649.0 && product < 2147483648.0)
                      ? static_cast<int>(product)
                      : INT32_MIN;
    // Reached by negative products of -1 or below and, through INT32_MIN, by NaN, infinite and
    // out-of-range ones.
    if (n < 0) {
        throw std::length_error("vector::reserve");
    }
    // Filled from the centre outwards in place: one pass, whatever the length.
    const auto half = static_cast<std::size_t>(n / 2);
    std::vector<double> kernel(2 * half + 1);
    // Set directly, as the formula below is 0/0 at the centre; 1 is its limit. A product of 0
    // leaves this single tap and skips the division by width.
    kernel[half] = 1.0;
    const double q = static_cast<double>(quality);
    for (std::size_t i = 1; i <= half; ++i) {
        const double t = 6.283185307179586 * static_cast<double>(i) / width;
        // A sine ratio times a wider one that reaches zero at t = q * pi, near the kernel's ends.
        // The taps are not scaled to add up to 1.
        const double tap = ((q * std::sin(t)) * std::sin(t / q)) / (t * t);
        kernel[half - i] = tap;
        kernel[half + i] = tap;
    }
    return kernel;
}

std::ostream& operator<<(std::ostream& os, const std::vector<double>& values) {
    for (double v : values) {
        os << '\t' << v;
    }
    os << '\n';
    return os;
}

// ---- Sleeping ---------------------------------------------------------------------------

void sleep_ms(std::int64_t milliseconds) {
    // Loaded once, so that the test and the product use the same scale even if another thread
    // changes it.
    const double scale = g_sleep_scale.load();
    if (scale == 0.0) {
        return;
    }
    const double scaled = static_cast<double>(milliseconds) * scale;
    // With a nonzero scale, a wait of zero or less still gives up the time slice; a zero scale
    // returns above without doing so. 20 ms at scale 0.5 sleeps for at least 10 ms.
    if (scaled <= 0.0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(scaled));
}

// A negative scale is stored as 0, which turns sleeping off.
void set_sleep_scale(double scale) { g_sleep_scale.store(scale < 0.0 ? 0.0 : scale); }
double sleep_scale() { return g_sleep_scale.load(); }

std::uint64_t& thread_transfer_count() {
    // Each thread has its own count, starting at 0, so no lock is needed. The reference belongs to
    // the calling thread and ends with it.
    thread_local std::uint64_t count = 0;
    return count;
}

} // namespace vmu
