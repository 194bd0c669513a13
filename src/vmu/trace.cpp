/*
 * Renders call arguments, records and segment arrays as trace text, and writes the line that
 * closes a traced call. A record function hands a literal of names and a tuple of values to
 * RecordText, which passes them to print_tuple_locked; that splits the names and picks a to_string
 * overload for each value, so names and values are matched by position alone. The tracers in the
 * header print an export's arguments through the same overloads. Output to the shared file is kept
 * whole by the trace lock, which must be recursive because record texts take it again while a
 * tracer holds it.
 */
#include "vmu/trace.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <sstream>

// Built on the first call, so code that runs during static initialisation can already use it. It
// starts closed, and the tracers test is_open() before they write.
std::ofstream& trace_file() {
    static std::ofstream file;
    return file;
}

namespace vmu {

namespace {

// Every conversion starts from a fresh stream in its default state.
template <class T>
std::string stream_text(const T& value) {
    // Default precision means six significant digits: 0.1234567 becomes "0.123457" and 1234567.0
    // becomes "1.23457e+06".
    std::ostringstream os;
    os << value;
    return os.str();
}

// Joins the texts of consecutive field groups with ", ".
class RecordText {
public:
    // Values are paired with names by index. The space after a comma in the literal stays with the
    // next name, so "a, b" with 1 and 2 gives "a=1, b=2" even though print_tuple writes a bare
    // comma.
    template <class Tuple>
    RecordText& group(const char* names, const Tuple& values) {
        // The first name of a group has no leading space, so the full ", " is added here to make
        // the joint between groups look like the joints inside one.
        if (!first_) {
            os_ << ", ";
        }
        first_ = false;
        // The stream is private to this object, yet the call takes the trace lock. Inside a tracer
        // that is a nested take on the same thread.
        print_tuple_locked(os_, names, values);
        return *this;
    }
    std::string str() const { return os_.str(); }

private:
    std::ostringstream os_;
    bool first_ = true;
};

// One segment per line, each with a trailing comma. A null or empty array still gives the
// brackets: a line end, "[", a line end and "];".
template <class T, class TextOf>
std::string array_text(const trace_array<T>& segments, TextOf text_of) {
    std::string out = "\n[\n";
    if (segments.first != nullptr) {
        for (const T* p = segments.first; p < segments.last; ++p) {
            out += "  ";
            out += text_of(*p);
            out += ",\n";
        }
    }
    out += "];";
    return out;
}

} // namespace

std::string to_string(int value) { return stream_text(value); }
std::string to_string(unsigned int value) { return stream_text(value); }
std::string to_string(unsigned long value) { return stream_text(value); }
std::string to_string(unsigned long long value) { return stream_text(value); }
std::string to_string(short value) { return stream_text(value); }
std::string to_string(bool value) { return value ? "1" : "0"; }
std::string to_string(double value) { return stream_text(value); }
std::string to_string(float value) { return stream_text(static_cast<double>(value)); }
std::string to_string(VELMORA_ERRNUM value) { return errnum_name(value); }
std::string to_string(VELMORA_REGISTER value) { return register_name(value); }
std::string to_string(VELMORA_HW_MODEL value) { return hw_model_name(value); }
// Shown as its number, unlike the enums above, which show a name.
std::string to_string(VELMORA_STIMULUS_SEGMENT_TYPE value) {
    return stream_text(static_cast<std::int32_t>(value));
}

// For a char* argument this plain overload wins over the to_string(T*) template, so a name such as
// "ab.cfg" shows as "a(ab.cfg)" and not with an address.
std::string to_string(char* text) {
    if (text == nullptr) {
        return "<NULL>()";
    }
    std::string out(1, text[0]);
    out += '(';
    out += text;
    out += ')';
    return out;
}

namespace {
std::string callback_text(bool set) { return set ? "1(1)" : "<NULL>(0)"; }
} // namespace

std::string to_string(velmora_acquire_callback callback) {
    return callback_text(callback != nullptr);
}
std::string to_string(velmora_stimulus_callback callback) {
    return callback_text(callback != nullptr);
}
std::string to_string(velmora_error_callback callback) {
    return callback_text(callback != nullptr);
}

// Written by hand because the look of a streamed void pointer is left to the library. The hex
// setting ends with the local stream.
std::string address_text(const void* address) {
    if (address == nullptr) {
        return "0";
    }
    std::ostringstream os;
    os << "0x" << std::hex << std::nouppercase << reinterpret_cast<std::uintptr_t>(address);
    return os.str();
}

std::string to_string(wide_field value) {
    std::string out;
    // The length is tested before the character is read, so a field filled to its last element,
    // with no terminating zero, is not read past its end.
    for (std::size_t i = 0; i < value.length && value.text[i] != 0; ++i) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(value.text[i] & 0xFF)));
    }
    return out;
}

std::string to_string(const trace_array<velmora_stimulus_segment>& segments) {
    return array_text(segments, segment_text);
}

std::string to_string(const trace_array<velmora_stimulus_segment_ex>& segments) {
    return array_text(segments, segment_ex_text);
}

// Empty items are kept, because dropping one would shift the later names onto the wrong values:
// "a,,b" gives "a", "" and "b". Null and "" both give a single empty name.
std::vector<std::string> split_names(const char* list) {
    std::vector<std::string> names;
    const std::string text = list != nullptr ? list : "";
    boost::algorithm::split(names, text, boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_off);
    return names;
}

// ---- Record texts ---------------------------------------------------------------------

std::string reg_props_text(const velmora_reg_props& r) {
    return RecordText()
        .group("regprops.label, regprops.units, regprops.supported, regprops.can_be_disabled, "
               "regprops.v_min, regprops.v_max, regprops.v_lsb, regprops.v_divisions, "
               "regprops.v_default, regprops.pct_lsb",
               std::make_tuple(field(r.label), field(r.units), r.supported, r.can_be_disabled,
                               r.v_min, r.v_max, r.v_lsb, r.v_divisions, r.v_default, r.pct_lsb))
        .str();
}

// The groups come out as one flat list. A new field has to be added at the same position in the
// names and in the tuple of the same group.
std::string hw_props_text(const velmora_hw_props& r) {
    return RecordText()
        .group("hwprops.hw_model, hwprops.device_name, hwprops.serial_number, hwprops.hwvers, "
               "hwprops.nchans, hwprops.nslots, hwprops.nsources, hwprops.ngains, "
               "hwprops.ncslows, hwprops.n_utility_dacs",
               std::make_tuple(r.hw_model, field(r.device_name), field(r.serial_number), r.hwvers,
                               r.nchans, r.nslots, r.nsources, r.ngains, r.ncslows,
                               r.n_utility_dacs))
        .group("hwprops.nstimuli, hwprops.max_stimulus_segments, "
               "hwprops.supports_async_stimulus, hwprops.supports_oscope, hwprops.supports_vcmd, "
               "hwprops.stimulus_value_min, hwprops.stimulus_value_max, "
               "hwprops.stimulus_value_lsb, hwprops.stimulus_ramp_step_size, "
               "hwprops.supports_icmd",
               std::make_tuple(r.nstimuli, r.max_stimulus_segments, r.supports_async_stimulus,
                               r.supports_oscope, r.supports_vcmd, r.stimulus_value_min,
                               r.stimulus_value_max, r.stimulus_value_lsb,
                               r.stimulus_ramp_step_size, r.supports_icmd))
        .group("hwprops.stimulus_segment_duration_max, hwprops.stimulus_segment_duration_lsb, "
               "hwprops.stimulus_delta_count_max, hwprops.stimulus_repeat_count_max, "
               "hwprops.stimulus_ramp_steps_max, hwprops.supports_zap, hwprops.zap_value_min, "
               "hwprops.zap_value_max, hwprops.zap_value_lsb, hwprops.supports_bessel",
               std::make_tuple(r.stimulus_segment_duration_max, r.stimulus_segment_duration_lsb,
                               r.stimulus_delta_count_max, r.stimulus_repeat_count_max,
                               r.stimulus_ramp_steps_max, r.supports_zap, r.zap_value_min,
                               r.zap_value_max, r.zap_value_lsb, r.supports_bessel))
        .group("hwprops.bessel_value_min, hwprops.bessel_value_max, hwprops.utility_dac_min, "
               "hwprops.utility_dac_max, hwprops.utility_dac_lsb, hwprops.sample_period_min, "
               "hwprops.sample_period_max, hwprops.sample_period_lsb, hwprops.bits_per_sample, "
               "hwprops.user_config_count",
               std::make_tuple(r.bessel_value_min, r.bessel_value_max, r.utility_dac_min,
                               r.utility_dac_max, r.utility_dac_lsb, r.sample_period_min,
                               r.sample_period_max, r.sample_period_lsb, r.bits_per_sample,
                               r.user_config_count))
        .group("hwprops.user_config_name", std::make_tuple(field(r.user_config_name)))
        .str();
}

// The names carry the same "hwprops." prefix as the main hardware record, so in a trace only the
// field names tell the two apart.
std::string hw_props_ex_01_text(const velmora_hw_props_ex_01& r) {
    return RecordText()
        .group("hwprops.supports_hpf, hwprops.hpf_value_min, hwprops.hpf_value_max",
               std::make_tuple(r.supports_hpf, r.hpf_value_min, r.hpf_value_max))
        .str();
}

std::string lib_props_text(const velmora_lib_props& r) {
    return RecordText()
        .group("libprops.description, libprops.v_maj, libprops.v_min, libprops.v_dot",
               std::make_tuple(field(r.description), r.v_maj, r.v_min, r.v_dot))
        .str();
}

// Serves a single segment behind a pointer as well as each element of a traced array, through
// array_text.
std::string segment_text(const velmora_stimulus_segment& r) {
    return RecordText()
        .group("segment.type, segment.value, segment.value_delta, segment.duration, "
               "segment.duration_delta, segment.ramp_steps",
               std::make_tuple(r.type, r.value, r.value_delta, r.duration, r.duration_delta,
                               r.ramp_steps))
        .str();
}

// Repeats the six fields of the plain segment in the same order, then adds digital_out and slew.
std::string segment_ex_text(const velmora_stimulus_segment_ex& r) {
    return RecordText()
        .group("segment.type, segment.value, segment.value_delta, segment.duration, "
               "segment.duration_delta, segment.ramp_steps, segment.digital_out, segment.slew",
               std::make_tuple(r.type, r.value, r.value_delta, r.duration, r.duration_delta,
                               r.ramp_steps, r.digital_out, r.slew))
        .str();
}

std::string monitor_result_text(const velmora_system_monitor_result& r) {
    return RecordText()
        .group("result.label, result.units, result.board_index, result.board_result_index, "
               "result.value, result.value_expected, result.value_expected_min, "
               "result.value_expected_max",
               std::make_tuple(field(r.label), field(r.units), r.board_index, r.board_result_index,
                               r.value, r.value_expected, r.value_expected_min,
                               r.value_expected_max))
        .str();
}

// ---- Tracers ------------------------------------------------------------------------------

void write_line_prefix(std::ostream& os) {
    // The prefix is written in several pieces, so a caller on a shared stream holds the trace lock
    // until its line is complete.
    os << "tid=";
    write_thread_id(os);
    os << "; ts=" << timestamp() << "; ";
}

// The file is tested again here, independently of the constructor. If it was opened in between,
// arguments_ is null and the Exit line has nothing between its parentheses.
scoped_function_tracer::~scoped_function_tracer() {
    if (!stream_->is_open()) {
        return;
    }
    const LockGuard lock(trace_mutex());
    write_line_prefix(*stream_);
    *stream_ << "Exit:  " << function_ << '(';
    // Destroying the argument tracer is what prints the pairs, so it must happen between the two
    // parentheses; left to the member's own destruction, they would follow the finished line.
    // Pointer arguments are read again at this point and must still be valid.
    arguments_.reset();
    *stream_ << ");" << '\n';
    // Flushed per line, so that a later crash of the process does not lose it in the stream's
    // buffer.
    stream_->flush();
}

} // namespace vmu
