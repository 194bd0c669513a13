// Stimulus: any segment records, counts, sample period and holding level, on any model (or
// on a device record made of the input), through append, verify, the sample counts, the
// read-back and every encoder. Nothing may crash, allocate without bound, or write into an
// output it refuses; what the encoders build has the size they promise.
//
// Input: byte 0 model (0xF0 and above: device record from the input), byte 1 flags (bit 0
// extended records, bit 1 use repeats, bit 2 use deltas), then delta count, repeat count,
// iteration (int32 each), sample period and holding level (doubles), then for a record from
// the input 5 doubles (lsb, duration lsb, value min, value max, duration max) and 4 int32
// (segments, ramp steps, delta and repeat count maxima); the rest is records of 48 or 56
// bytes.
//
// The same records then go through the stimulus exports on the device in a handle slot (set,
// read back, sample count: each must agree with the stimulus built here), and a claim and its
// releases run on the built stimulus.
#include "api/orvane3000api.h"
#include "device/hardware.h"
#include "stimulus/stimulus.h"
#include "stimulus/stimulus_encoding_fpga.h"
#include "stimulus/stimulus_stream_kovo.h"
#include "test_device.h"
#include "vmu/vmu.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <streambuf>
#include <vector>

namespace {

// The shared test device without channels, storing the stimuli it is given.
class Device : public velmora_test::TestDevice {
public:
    Device() : TestDevice({.channels = 0, .stimuli = 0}) {}
    void setVcmd(const OrvanecAPI::Vcmd& v, int stimulus) override {
        vcmds[static_cast<std::size_t>(stimulus)] = v;
    }
};

void ignore_error(int, VELMORA_ERRNUM, const char16_t*) {}

struct Preset {
    int model;
    bool vcmd;
    int segments;
    double min, max, lsb, dlsb, dmax;
    int ramp_steps;
};

const Preset kPresets[] = {
    {1, true, 64, -0.256, 0.255875, 0.000125, 1e-4, 65535 * 1e-4, 256},
    {2, true, 256, -0.255875, 0.256, 0.000125, 1e-4, 65535 * 1e-4, 256},
    {2, false, 256, -2047 * 6.25e-12, 2048 * 6.25e-12, 6.25e-12, 1e-4, 65535 * 1e-4, 256},
    {3, true, 256, -0.2555, 0.256, 0.0005, 1e-4, 65535 * 1e-4, 256},
    {4, true, 64, -0.2555, 0.256, 0.0005, 1e-4, 65535 * 1e-4, 256},
    {6, true, 256, -0.2555, 0.256, 0.0005, 1e-5, 42949.67295, 256},
    {8, true, 256, -0.2555, 0.256, 0.0005, 1e-5, 42949.67295, 256},
    {9, true, 64, -4.094, 4.096, 0.002, 1e-5, 42949.67295, 16383},
    {10, true, 64, -0.255875, 0.256, 0.000125, 2.5e-5, 68719476735 * 2.5e-5, 256},
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    template <class T>
    T get() {
        T value{};
        if (size_ - pos_ >= sizeof(T)) {
            std::memcpy(&value, data_ + pos_, sizeof(T));
            pos_ += sizeof(T);
        } else {
            pos_ = size_;
        }
        return value;
    }
    std::size_t left() const { return size_ - pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

[[noreturn]] void fail() { __builtin_trap(); }

// Runs an encoder: on a refusal the output must be as it was.
template <class Encode>
bool encode(std::vector<std::uint8_t>& out, Encode f) {
    const std::vector<std::uint8_t> before = out;
    try {
        f();
        return true;
    } catch (VELMORA_ERRNUM) {
        if (out != before) {
            fail();
        }
        return false;
    }
}

int add(OrvanecAPI::Vcmd& v, const velmora_stimulus_segment& r) { return v.add_segment(r); }
int add(OrvanecAPI::Vcmd& v, const velmora_stimulus_segment_ex& r) { return v.add_segment_ex(r); }

bool known_type(VELMORA_STIMULUS_SEGMENT_TYPE type) {
    return type == VELMORA_STIMULUS_SEGMENT_SET || type == VELMORA_STIMULUS_SEGMENT_DELTA ||
           type == VELMORA_STIMULUS_SEGMENT_RAMP;
}

// Appends every whole record left in the input; a full stimulus refuses and stays full.
// Returns whether a record the exports read (every one appended while the stimulus had room)
// has a type the enumeration does not name: the exports refuse it, the stimulus stores it.
template <class Record>
bool append_all(OrvanecAPI::Vcmd& v, Reader& in, std::vector<Record>& records) {
    bool unknown_type = false;
    while (in.left() >= sizeof(Record)) {
        const int before = v.segment_count();
        records.push_back(in.get<Record>());
        if (before < OrvanecAPI::Vcmd::kMaxSegments && !known_type(records.back().type)) {
            unknown_type = true;
        }
        const int result = add(v, records.back());
        if ((result == 0) != (before == OrvanecAPI::Vcmd::kMaxSegments) ||
            v.segment_count() > OrvanecAPI::Vcmd::kMaxSegments) {
            fail();
        }
    }
    return unknown_type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    struct Sink : std::streambuf {
        int overflow(int c) override { return c; }
    };
    static Sink sink;
    static std::ostream quiet(&sink);
    vmu::set_trace_stream(&quiet); // location lines go nowhere

    Reader in(data, size);
    const auto model_byte = in.get<std::uint8_t>();
    const auto flags = in.get<std::uint8_t>();
    const auto deltas = in.get<std::int32_t>();
    const auto repeats = in.get<std::int32_t>();
    const auto iteration = in.get<std::int32_t>();
    const auto period = in.get<double>();
    const auto hold = in.get<double>();

    Device hw;
    velmora_hw_props& p = hw.hwProps;
    p.stimulus_delta_count_max = 255;
    p.stimulus_repeat_count_max = 127;
    if (model_byte >= 0xF0) {
        hw.identity.model = static_cast<VELMORA_HW_MODEL>(model_byte & 0x0F);
        p.supports_vcmd = (model_byte & 1) != 0;
        p.stimulus_value_lsb = in.get<double>();
        p.stimulus_segment_duration_lsb = in.get<double>();
        p.stimulus_value_min = in.get<double>();
        p.stimulus_value_max = in.get<double>();
        p.stimulus_segment_duration_max = in.get<double>();
        p.max_stimulus_segments = in.get<std::int32_t>();
        p.stimulus_ramp_steps_max = in.get<std::int32_t>();
        p.stimulus_delta_count_max = in.get<std::int32_t>();
        p.stimulus_repeat_count_max = in.get<std::int32_t>();
    } else {
        const Preset& m = kPresets[model_byte % (sizeof(kPresets) / sizeof(kPresets[0]))];
        hw.identity.model = static_cast<VELMORA_HW_MODEL>(m.model);
        p.supports_vcmd = m.vcmd;
        p.max_stimulus_segments = m.segments;
        p.stimulus_value_min = m.min;
        p.stimulus_value_max = m.max;
        p.stimulus_value_lsb = m.lsb;
        p.stimulus_segment_duration_lsb = m.dlsb;
        p.stimulus_segment_duration_max = m.dmax;
        p.stimulus_ramp_steps_max = m.ramp_steps;
        p.stimulus_ramp_step_size = 0.001;
    }
    p.hw_model = hw.identity.model;

    OrvanecAPI::Vcmd v(&hw);
    std::vector<velmora_stimulus_segment> plain_records;
    std::vector<velmora_stimulus_segment_ex> ex_records;
    const bool unknown_type =
        (flags & 1) ? append_all(v, in, ex_records) : append_all(v, in, plain_records);
    v.delta_count = deltas;
    v.repeat_count = repeats;

    bool valid = true;
    try {
        v.verify();
    } catch (VELMORA_ERRNUM) {
        valid = false;
    }
    if (valid) {
        // A verified stimulus has a positive duration.
        if (!(v.duration(-1) > 0.0)) {
            fail();
        }
    }
    (void)v.sample_count(period, -1);
    (void)v.sample_count(period, iteration);
    (void)v.duration(iteration);
    (void)v.best_ramp_steps(iteration, hold, period);

    for (int i = 0; i < v.segment_count(); ++i) {
        const OrvanecAPI::StimulusSegment& s = *v.segment(i);
        velmora_stimulus_segment plain{};
        velmora_stimulus_segment_ex extended{};
        s.to_public(&plain);
        s.to_public_ex(&extended);
        (void)s.check(iteration);
        (void)s.value_at(iteration);
        (void)s.duration_at(iteration);
        (void)s.value_delta();
        if (s.step_count() < 1) {
            fail();
        }
    }

    const OrvanecAPI::Vcmd copy(v);
    std::vector<std::uint8_t> out(7, 0xA5);
    if (encode(out, [&] { copy.encode_staircase(out); })) {
        if (out.size() % 4 != 0 || out.size() > 4 * static_cast<std::size_t>(v.segment_count())) {
            fail();
        }
    }
    if (encode(out, [&] { copy.encode_segment_image(out); }) &&
        out.size() != OrvanecAPI::kStimulusImageBytes) {
        fail();
    }
    if (encode(out, [&] { copy.encode_extension_image(out); }) &&
        out.size() != OrvanecAPI::kStimulusImageBytes) {
        fail();
    }
    const bool use_repeat = (flags & 2) != 0;
    const bool use_delta = (flags & 4) != 0;
    std::size_t expected = 0;
    const bool sized =
        encode(out, [&] { expected = copy.stream_size(use_repeat, use_delta, hold); });
    const bool built = encode(out, [&] { copy.encode_stream(out, use_repeat, use_delta, hold); });
    if (sized != built ||
        (built && (out.size() != expected || out.size() > OrvanecAPI::kKovoStreamMaxBytes))) {
        fail();
    }

    // The exports, on the device in a handle slot.
    int h = -1;
    velmora::hndl_new(&h);
    hw.handle = h;
    p.nstimuli = 1;
    hw.vcmds.emplace_back(&hw);
    velmora::setAmp(h, &hw);
    velmora_error_set_callback(h, ignore_error);
    const int n = static_cast<int>(plain_records.size() + ex_records.size());
    VELMORA_ERRNUM set_code;
    std::uint64_t count;
    if (flags & 1) {
        set_code = velmora_stimulus_set_ex(h, ex_records.data(), n, deltas, repeats, 0);
        count = velmora_stimulus_sample_count_ex(h, ex_records.data(), n, deltas, repeats, period);
    } else {
        set_code = velmora_stimulus_set(h, plain_records.data(), n, deltas, repeats, 0);
        count = velmora_stimulus_sample_count(h, plain_records.data(), n, deltas, repeats, period);
    }
    // An empty record list may be passed as null: refused either way, as verify refuses it.
    // The exports refuse what verify refuses and a record of an unknown type besides.
    const bool accepted = valid && !unknown_type;
    if ((set_code == VELMORA_ERR_OK) != accepted) {
        fail();
    }
    // A count that does not fit 64 bits (saturated by the stimulus) is refused: 0.
    const bool period_ok = std::isfinite(period) && period > 0.0;
    const std::uint64_t direct = accepted && period_ok ? v.sample_count(period, -1) : 0;
    if (count != (direct == std::numeric_limits<std::uint64_t>::max() ? 0 : direct)) {
        fail();
    }
    std::vector<velmora_stimulus_segment_ex> back(8);
    int stored = -1;
    int stored_deltas = -1;
    int stored_repeats = -1;
    if (velmora_stimulus_get_ex(h, back.data(), static_cast<int>(back.size()), &stored,
                                &stored_deltas, &stored_repeats, 0) != VELMORA_ERR_OK ||
        stored != (accepted ? v.segment_count() : 0)) {
        fail();
    }
    velmora::setAmp(h, nullptr);

    // Ownership: a claim of this thread, its releases, and a forced release at the end.
    try {
        v.claim_ownership(deltas, (flags & 8) != 0, "startStimulus(0)");
    } catch (VELMORA_ERRNUM) {
    }
    v.release_claim();
    v.release_ownership((flags & 16) != 0);
    v.release_ownership(true);
    if (v.owned()) {
        fail();
    }
    return 0;
}
