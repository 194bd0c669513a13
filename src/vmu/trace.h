// Call tracing: the text of traced values and records, and the per-call tracers that write
// an Enter line when an export starts and an Exit line when it returns, both only while the
// trace file is open. Nothing in the library opens the trace file, so in normal use every
// tracer costs one open test.
#pragma once

#include "velmoraamp.h"
#include "vmu/enum_text.h"
#include "vmu/vmu.h"

#include <cstddef>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// The interface layer's trace file: closed from load to unload. Tests may open it through
// this accessor; no export does.
std::ofstream& trace_file();

namespace vmu {

// ---- Values -------------------------------------------------------------------------------

std::string to_string(int value);
std::string to_string(unsigned int value);
std::string to_string(unsigned long value);
std::string to_string(unsigned long long value);
std::string to_string(short value);
std::string to_string(bool value);
std::string to_string(double value);
std::string to_string(float value);
std::string to_string(VELMORA_ERRNUM value);
std::string to_string(VELMORA_REGISTER value);
std::string to_string(VELMORA_HW_MODEL value);
std::string to_string(VELMORA_STIMULUS_SEGMENT_TYPE value);

// A state-file name: its first character, then the whole text in parentheses;
// "<NULL>()" for a null pointer.
std::string to_string(char* text);

// A callback shows only whether it is set: "1(1)" or "<NULL>(0)".
std::string to_string(velmora_acquire_callback callback);
std::string to_string(velmora_stimulus_callback callback);
std::string to_string(velmora_error_callback callback);

// "0x" and lower-case hexadecimal digits; "0" for a null address.
std::string address_text(const void* address);

// A fixed-size wide text field of a record: the low 8 bits of each character up to the first
// zero and at most the field's length.
struct wide_field {
    const char16_t* text;
    std::size_t length;
};
template <std::size_t N>
wide_field field(const char16_t (&text)[N]) {
    return wide_field{text, N};
}
std::string to_string(wide_field value);

// Record texts: name=value pairs of the record's fields, joined by ", ".
std::string reg_props_text(const velmora_reg_props& record);
std::string hw_props_text(const velmora_hw_props& record);
std::string hw_props_ex_01_text(const velmora_hw_props_ex_01& record);
std::string lib_props_text(const velmora_lib_props& record);
std::string segment_text(const velmora_stimulus_segment& record);
std::string segment_ex_text(const velmora_stimulus_segment_ex& record);
std::string monitor_result_text(const velmora_system_monitor_result& record);

// What a pointer argument shows of its target.
template <class T>
std::string pointee_text(const T& value) {
    return to_string(value);
}
inline std::string pointee_text(const char16_t* label) { return address_text(label); }
inline std::string pointee_text(const velmora_reg_props& r) { return reg_props_text(r); }
inline std::string pointee_text(const velmora_hw_props& r) { return hw_props_text(r); }
inline std::string pointee_text(const velmora_hw_props_ex_01& r) { return hw_props_ex_01_text(r); }
inline std::string pointee_text(const velmora_lib_props& r) { return lib_props_text(r); }
inline std::string pointee_text(const velmora_stimulus_segment& r) { return segment_text(r); }
inline std::string pointee_text(const velmora_stimulus_segment_ex& r) { return segment_ex_text(r); }
inline std::string pointee_text(const velmora_system_monitor_result& r) {
    return monitor_result_text(r);
}

// Pointer form: the target's text (or "<NULL>"), then the address in parentheses. For a
// buffer only the first element shows; for an out-parameter the Exit line shows what the
// export stored.
template <class T>
std::string to_string(T* pointer) {
    std::string text = pointer != nullptr ? pointee_text(*pointer) : std::string("<NULL>");
    text += '(';
    text += address_text(static_cast<const void*>(pointer));
    text += ')';
    return text;
}

// A traced array of stimulus segments: [first, last).
template <class T>
struct trace_array {
    const T* first = nullptr;
    const T* last = nullptr;
    trace_array(const T* segments, int count)
        : first(segments), last(segments != nullptr && count > 0 ? segments + count : segments) {}
};
std::string to_string(const trace_array<velmora_stimulus_segment>& segments);
std::string to_string(const trace_array<velmora_stimulus_segment_ex>& segments);

// ---- Pair lists -----------------------------------------------------------------------

// Splits at every "," with nothing trimmed: "h, channel" gives "h" and " channel".
std::vector<std::string> split_names(const char* list);

// Writes names[i]=text(value i) for every element, with "," between pairs. The caller holds
// the trace lock when the stream is shared.
template <class Tuple>
void print_tuple(std::ostream& os, const std::vector<std::string>& names, const Tuple& values) {
    std::apply(
        [&](const auto&... value) {
            std::size_t i = 0;
            auto one = [&](const auto& v) {
                if (i > 0) {
                    os << ',';
                }
                os << (i < names.size() ? names[i] : std::string()) << '=' << to_string(v);
                ++i;
            };
            (one(value), ...);
        },
        values);
}

// print_tuple under the trace lock, splitting the name literal itself.
template <class Tuple>
void print_tuple_locked(std::ostream& os, const char* names, const Tuple& values) {
    const LockGuard lock(trace_mutex());
    print_tuple(os, split_names(names), values);
}

// ---- Tracers ------------------------------------------------------------------------------

class scoped_variable_tracer_base {
public:
    virtual ~scoped_variable_tracer_base() = default;
};

// Holds copies of an export's arguments and writes their pairs when made and again when
// destroyed (a pointer argument then shows what the export stored through it).
template <class Tuple>
class scoped_variable_tracer final : public scoped_variable_tracer_base {
public:
    scoped_variable_tracer(std::ostream* stream, const char* names, const Tuple& values)
        : stream_(stream), values_(values) {
        const LockGuard lock(trace_mutex());
        names_ = split_names(names);
        print_pairs();
    }
    ~scoped_variable_tracer() override {
        const LockGuard lock(trace_mutex());
        print_pairs();
    }
    scoped_variable_tracer(const scoped_variable_tracer&) = delete;
    scoped_variable_tracer& operator=(const scoped_variable_tracer&) = delete;

private:
    // Takes the trace lock once more around the pairs. The nested take sits in a function of
    // its own because the analysis does not know the lock is recursive.
    void print_pairs() {
        const LockGuard lock(trace_mutex());
        print_tuple(*stream_, names_, values_);
    }

    std::ostream* stream_;
    std::vector<std::string> names_;
    Tuple values_;
};

// Writes the line prefix "tid=<id>; ts=<seconds>; ".
void write_line_prefix(std::ostream& os);

// One per export call: the Enter line at construction and the Exit line at destruction,
// only while the trace file is open.
class scoped_function_tracer {
public:
    template <class Tuple>
    scoped_function_tracer(const char* function, const char* names, const Tuple& values)
        : stream_(&trace_file()), function_(function) {
        if (!trace_file().is_open()) {
            return;
        }
        const LockGuard lock(trace_mutex());
        write_line_prefix(*stream_);
        *stream_ << "Enter: " << function_ << '(';
        arguments_ = std::make_unique<scoped_variable_tracer<Tuple>>(stream_, names, values);
        *stream_ << ");" << '\n';
        stream_->flush();
    }
    virtual ~scoped_function_tracer();

    scoped_function_tracer(const scoped_function_tracer&) = delete;
    scoped_function_tracer& operator=(const scoped_function_tracer&) = delete;

private:
    std::ofstream* stream_;
    const char* function_;
    std::unique_ptr<scoped_variable_tracer_base> arguments_;
};

} // namespace vmu
