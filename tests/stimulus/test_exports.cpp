// The stimulus exports through the C interface, on the shared test device registered in the
// handle table: argument checks in order with their codes and location lines, out parameters
// on failure, forwarding to the device operations, set and get round trips and sample counts.
#include "stimulus_device.h"
#include "test_support.h"

#include <cstdint>
#include <limits>
#include <memory>

using namespace velmora_test;
using OrvanecAPI::Vcmd;

namespace {

// A stimulus device with two stimuli whose stimulus operations record their arguments; setVcmd
// stores the stimulus as a back end does.
class RecordingDevice : public StimulusDevice {
public:
    // The base sets the device up for one stimulus. The property and the list of stored stimuli
    // have to grow together, because setVcmd indexes the list with numbers that the exports check
    // against nstimuli.
    explicit RecordingDevice(const StimulusLimits& limits) : StimulusDevice(limits) {
        hwProps.nstimuli = 2;
        vcmds.emplace_back(this);
    }
    // The index is used unchecked, so this relies on the export having refused indices outside the
    // range. Storing the copy is what lets the get and index-count exports find the stimulus
    // later.
    void setVcmd(const Vcmd& v, int stimulus) override {
        ops.push_back("setVcmd " + std::to_string(stimulus));
        vcmds[static_cast<std::size_t>(stimulus)] = v;
    }
    void setStimulusHold(double value, int stimulus) override {
        ops.push_back("setStimulusHold " + text(value) + " " + std::to_string(stimulus));
    }
    // The result is whatever the test put into slewResult, so a test can see whether the export
    // passes a device's code on.
    VELMORA_ERRNUM setSlew(int choice, int index) override {
        ops.push_back("setSlew " + std::to_string(choice) + " " + std::to_string(index));
        return slewResult;
    }
    void steerStimulus(int stimulus, int destination, bool enable) override {
        ops.push_back("steerStimulus " + std::to_string(stimulus) + " " +
                      std::to_string(destination) + " " + std::to_string(enable));
    }
    // Logs the first sample and the size, which is enough to tell which pointer arrived. The array
    // must hold at least one sample.
    void stimulusStreamInitialize(const std::int16_t* samples, int size) override {
        ops.push_back("stimulusStreamInitialize " + std::to_string(samples[0]) + " " +
                      std::to_string(size));
    }
    void stimulusStreamWrite(const std::int16_t* samples, int size) override {
        ops.push_back("stimulusStreamWrite " + std::to_string(samples[0]) + " " +
                      std::to_string(size));
    }
    void stimulusStreamEnd() override { ops.push_back("stimulusStreamEnd"); }
    // The amplitude comes first here, while the export takes the duration first. The last list
    // element is logged to show that pointer and count belong together, so count must be at least
    // 1.
    void doZap(double amplitude, double duration, int* list, int count) override {
        ops.push_back("doZap " + text(amplitude) + " " + text(duration) + " " +
                      std::to_string(list[count - 1]) + " " + std::to_string(count));
    }

    // Uses the default stream format with six significant digits. Expected log lines with computed
    // levels are built with this same function, so both sides round alike.
    static std::string text(double v) {
        std::ostringstream os;
        os << v;
        return os.str();
    }

    // One line per operation in call order. Tests compare the whole list, so an extra or missing
    // call shows as well as a wrong argument.
    std::vector<std::string> ops;
    VELMORA_ERRNUM slewResult = VELMORA_ERR_OK;
};

// The error callback is a plain function without a context argument, so the codes go to one static
// list shared by all handles of the test program.
std::vector<VELMORA_ERRNUM>& reported() {
    static std::vector<VELMORA_ERRNUM> codes;
    return codes;
}
void on_error(int, VELMORA_ERRNUM code, const char16_t*) { reported().push_back(code); }

// Opens devices into handle slots with the error callback set, and closes them.
class StimulusExports : public ::testing::Test {
protected:
    // The list outlives a single test, so codes left by an earlier one have to be dropped first.
    void SetUp() override { reported().clear(); }
    // The fixture owns the devices that open created. Each is deleted while its slot still leads
    // to it, and then the slot is cleared so that the handle does not point to freed memory.
    void TearDown() override {
        for (int h : used_) {
            delete velmora::amp(h);
            velmora::setAmp(h, nullptr);
        }
    }
    // Takes a free slot, creates the device, tells it its handle and registers it before the
    // callback is set through the C interface, which needs a handle that resolves. The reference
    // stays valid until TearDown, and a test may open several devices.
    template <class Device = RecordingDevice>
    Device& open(const StimulusLimits& limits) {
        int h = -1;
        velmora::hndl_new(&h);
        auto* device = new Device(limits);
        device->handle = h;
        velmora::setAmp(h, device);
        used_.push_back(h);
        EXPECT_EQ(velmora_error_set_callback(h, on_error), VELMORA_ERR_OK);
        return *device;
    }
    // A slot that holds no device.
    static constexpr int kBadHandle = velmora::kMaxHandles - 1;

    std::vector<int> used_;
};

// What one call returned, reported and wrote as location lines.
struct Outcome {
    // Wide enough for both kinds of export: error codes and 64-bit sample counts.
    std::uint64_t result;
    std::vector<VELMORA_ERRNUM> reports;
    std::vector<std::string> lines;
};

Outcome outcome_of(const std::function<std::uint64_t()>& f) {
    // Starts from an empty list, so the reports belong to this one call. Standard output is
    // captured as well but is not part of the outcome; the location lines are taken from standard
    // error.
    reported().clear();
    StreamCapture err(std::cerr);
    StreamCapture out(std::cout);
    const std::uint64_t result = f();
    return {result, reported(), err.lines()};
}

// Looks for the expected line anywhere in the output, since a call may write more than one line on
// its way out.
bool has_location(const Outcome& o, unsigned line, const char* function) {
    const std::string tail = location(velmora::kApiSource, line, function);
    for (const std::string& l : o.lines) {
        if (is_location_line(l, tail)) {
            return true;
        }
    }
    return false;
}

// The plain and the extended exports share these helpers, so both forms must name the same
// function and line in their location text.
constexpr const char* kGet = "velmora_stimulus_get_helper";
constexpr const char* kSet = "velmora_stimulus_set_helper";
constexpr const char* kCount = "velmora_stimulus_sample_count_helper";

// Every refusal of the checked exports, in the order the checks run: a refusal made before
// the handle check wins over a bad handle. Code exports return the code (reported for a good
// handle); count exports return 0 and report the code.
TEST_F(StimulusExports, ArgumentChecksInOrder) {
    // All cases run on one device and must leave no trace on it, so their order does not matter.
    RecordingDevice& device = open(kCastra);
    const int h = device.handle;
    // With two stimuli this is 2, the first index past the end.
    const int nstim = device.hwProps.nstimuli;
    const double vmax = device.hwProps.stimulus_value_max;
    const double vmin = device.hwProps.stimulus_value_min;
    const velmora_stimulus_segment seg[] = {set(0.01, 0.001)};
    const velmora_stimulus_segment_ex seg_ex[] = {ex(set(0.01, 0.001))};
    velmora_stimulus_segment out[2];
    velmora_stimulus_segment_ex out_ex[2];
    int n = 0;
    int d = 0;
    int r = 0;
    // The flag counts decides how a refusal shows in the result: the code itself, or 0 with the
    // code going to the callback alone.
    struct Case {
        const char* what;
        std::function<std::uint64_t()> call;
        bool counts; // a count export: result 0, code only reported
        VELMORA_ERRNUM code;
        unsigned line; // 0: no location line of the export's own
        const char* function;
        bool bad_handle; // nothing is reported for a bad handle
    };
    using U = std::uint64_t;
    // Pairing two faults in one call shows which check runs first. For set, index -1 with a bad
    // handle gives INVALID_STIMULUS, index 0 with the same handle gives BAD_HANDLE, and index 2 on
    // a good handle gives INVALID_STIMULUS again: the upper bound can be tested only once the
    // device is known.
    const Case cases[] = {
        // set: segments, then a negative index, the handle, an index beyond the stimuli
        {"set null segments, bad handle",
         [&] { return U(velmora_stimulus_set(kBadHandle, nullptr, 0, 1, 1, -1)); }, false,
         VELMORA_ERR_ARGUMENT_POINTER_NULL, 2168, kSet, true},
        {"set_ex null segments", [&] { return U(velmora_stimulus_set_ex(h, nullptr, 1, 1, 1, 0)); },
         false, VELMORA_ERR_ARGUMENT_POINTER_NULL, 2168, kSet, false},
        {"set index -1, bad handle",
         [&] { return U(velmora_stimulus_set(kBadHandle, seg, 1, 1, 1, -1)); }, false,
         VELMORA_ERR_INVALID_STIMULUS, 2171, kSet, true},
        {"set bad handle", [&] { return U(velmora_stimulus_set(kBadHandle, seg, 1, 1, 1, 0)); },
         false, VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"set index nstimuli", [&] { return U(velmora_stimulus_set(h, seg, 1, 1, 1, nstim)); },
         false, VELMORA_ERR_INVALID_STIMULUS, 2171, kSet, false},
        {"set_ex index nstimuli",
         [&] { return U(velmora_stimulus_set_ex(h, seg_ex, 1, 1, 1, nstim)); }, false,
         VELMORA_ERR_INVALID_STIMULUS, 2171, kSet, false},
        // get: the count pointers, the records, then the index and the handle
        {"get null repeat_count, bad handle, index -1",
         [&] { return U(velmora_stimulus_get(kBadHandle, out, 2, &n, &d, nullptr, -1)); }, false,
         VELMORA_ERR_RETURN_POINTER_NULL, 2230, kGet, true},
        {"get null segments_in_stimulus",
         [&] { return U(velmora_stimulus_get(h, out, 2, nullptr, &d, &r, 0)); }, false,
         VELMORA_ERR_RETURN_POINTER_NULL, 2230, kGet, false},
        {"get null delta_count",
         [&] { return U(velmora_stimulus_get_ex(h, out_ex, 2, &n, nullptr, &r, 0)); }, false,
         VELMORA_ERR_RETURN_POINTER_NULL, 2230, kGet, false},
        {"get null segments with room",
         [&] { return U(velmora_stimulus_get(h, nullptr, 1, &n, &d, &r, 0)); }, false,
         VELMORA_ERR_RETURN_POINTER_NULL, 2230, kGet, false},
        {"get_ex null segments with room",
         [&] { return U(velmora_stimulus_get_ex(h, nullptr, 3, &n, &d, &r, 0)); }, false,
         VELMORA_ERR_RETURN_POINTER_NULL, 2230, kGet, false},
        {"get index -1, bad handle",
         [&] { return U(velmora_stimulus_get(kBadHandle, out, 2, &n, &d, &r, -1)); }, false,
         VELMORA_ERR_INVALID_STIMULUS, 2233, kGet, true},
        {"get bad handle",
         [&] { return U(velmora_stimulus_get(kBadHandle, out, 2, &n, &d, &r, 0)); }, false,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"get_ex index nstimuli",
         [&] { return U(velmora_stimulus_get_ex(h, out_ex, 2, &n, &d, &r, nstim)); }, false,
         VELMORA_ERR_INVALID_STIMULUS, 2233, kGet, false},
        // sample counts: segments, handle, sample period, the stimulus's own limits
        {"count null segments, bad handle",
         [&] { return velmora_stimulus_sample_count(kBadHandle, nullptr, 1, 1, 1, 1e-4); }, true,
         VELMORA_ERR_ARGUMENT_POINTER_NULL, 2304, kCount, true},
        {"count_ex null segments",
         [&] { return velmora_stimulus_sample_count_ex(h, nullptr, 1, 1, 1, 1e-4); }, true,
         VELMORA_ERR_ARGUMENT_POINTER_NULL, 2304, kCount, false},
        {"partial null segments",
         [&] { return U(velmora_stimulus_sample_count_partial(h, nullptr, 1, 0, 1e-4)); }, true,
         VELMORA_ERR_ARGUMENT_POINTER_NULL, 2304, kCount, false},
        {"count bad handle",
         [&] { return velmora_stimulus_sample_count(kBadHandle, seg, 1, 1, 1, 1e-4); }, true,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"count period 0", [&] { return velmora_stimulus_sample_count(h, seg, 1, 1, 1, 0.0); },
         true, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 2307, kCount, false},
        {"count period negative",
         [&] { return velmora_stimulus_sample_count_ex(h, seg_ex, 1, 1, 1, -1e-4); }, true,
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 2307, kCount, false},
        {"partial period NaN",
         [&] {
             // NaN compares false with everything, so a check written as "period <= 0" would let
             // it through. The period has to be required to be positive and finite.
             return U(velmora_stimulus_sample_count_partial_ex(
                 h, seg_ex, 1, 0, std::numeric_limits<double>::quiet_NaN()));
         },
         true, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 2307, kCount, false},
        {"count period infinite",
         [&] {
             // An infinite period is positive, so a sign check alone would accept it.
             return velmora_stimulus_sample_count(h, seg, 1, 1, 1,
                                                  std::numeric_limits<double>::infinity());
         },
         true, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 2307, kCount, false},
        {"count of no segments",
         [&] { return velmora_stimulus_sample_count(h, seg, 0, 1, 1, 1e-4); }, true,
         VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT, 0, nullptr, false},
        {"count repeat 0", [&] { return velmora_stimulus_sample_count(h, seg, 1, 1, 0, 1e-4); },
         true, VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT, 0, nullptr, false},
        // the count of a stored stimulus: index, handle, index, period
        {"index count -1, bad handle",
         [&] { return velmora_stimulus_index_sample_count(kBadHandle, -1, 1e-4); }, true,
         VELMORA_ERR_INVALID_STIMULUS, 2336, "velmora_stimulus_index_sample_count", true},
        {"index count bad handle",
         [&] { return velmora_stimulus_index_sample_count(kBadHandle, 0, 1e-4); }, true,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"index count nstimuli",
         [&] { return velmora_stimulus_index_sample_count(h, nstim, 1e-4); }, true,
         VELMORA_ERR_INVALID_STIMULUS, 2336, "velmora_stimulus_index_sample_count", false},
        {"index count period 0", [&] { return velmora_stimulus_index_sample_count(h, 0, 0.0); },
         true, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 2339, "velmora_stimulus_index_sample_count",
         false},
        // holding level: index, handle, index, range with its tolerance
        {"hold index -1, bad handle",
         [&] { return U(velmora_stimulus_set_hold(kBadHandle, 0.0, -1)); }, false,
         VELMORA_ERR_INVALID_STIMULUS, 2361, "velmora_stimulus_set_hold", true},
        {"hold bad handle", [&] { return U(velmora_stimulus_set_hold(kBadHandle, 0.0, 0)); }, false,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"hold index nstimuli", [&] { return U(velmora_stimulus_set_hold(h, 0.0, nstim)); }, false,
         VELMORA_ERR_INVALID_STIMULUS, 2361, "velmora_stimulus_set_hold", false},
        {"hold above the range", [&] { return U(velmora_stimulus_set_hold(h, vmax + 1e-13, 1)); },
         false, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 2365, "velmora_stimulus_set_hold", false},
        {"hold below the range", [&] { return U(velmora_stimulus_set_hold(h, vmin - 1e-13, 1)); },
         false, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 2365, "velmora_stimulus_set_hold", false},
        {"hold NaN",
         [&] {
             // NaN is neither above the maximum nor below the minimum, so the range check has to
             // refuse whatever is not inside the range.
             return U(velmora_stimulus_set_hold(h, std::numeric_limits<double>::quiet_NaN(), 0));
         },
         false, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 2365, "velmora_stimulus_set_hold", false},
        // the device operations: only the handle
        {"stream_initialize bad handle",
         [&] { return U(velmora_stimulus_stream_initialize(kBadHandle, nullptr, 0)); }, false,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"stream_write bad handle",
         [&] { return U(velmora_stimulus_stream_write(kBadHandle, nullptr, 0)); }, false,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"stream_end bad handle", [&] { return U(velmora_stimulus_stream_end(kBadHandle)); }, false,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"steer bad handle", [&] { return U(velmora_stimulus_steer(kBadHandle, 0, 0, true)); },
         false, VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"zap bad handle",
         [&] { return U(velmora_stimulus_zap(kBadHandle, 0.001, 0.5, nullptr, 0)); }, false,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"slew bad handle", [&] { return U(velmora_stimulus_set_slew(kBadHandle, 0, 0)); }, false,
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int sentinel = -7;
        // The three counts and the first record's type get values that a successful get would
        // overwrite, which makes a write before a failing check visible.
        n = d = r = sentinel;
        out[0].type = VELMORA_STIMULUS_SEGMENT_RAMP;
        const Outcome o = outcome_of(c.call);
        // A count export returns 0 on failure, which is also the count of an empty stimulus, so
        // the report checked below is what tells the two apart.
        EXPECT_EQ(o.result, c.counts ? 0u : static_cast<std::uint64_t>(c.code));
        if (c.bad_handle) {
            EXPECT_TRUE(o.reports.empty());
        } else {
            // The code must arrive exactly once; a second report from an outer layer would fail
            // here.
            EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{c.code});
        }
        if (c.line != 0) {
            EXPECT_TRUE(has_location(o, c.line, c.function)) << ::testing::PrintToString(o.lines);
        }
        // Nothing is written or sent when a check fails.
        EXPECT_EQ(n, sentinel);
        EXPECT_EQ(d, sentinel);
        EXPECT_EQ(r, sentinel);
        EXPECT_EQ(out[0].type, VELMORA_STIMULUS_SEGMENT_RAMP);
        // The log is not cleared between cases, so an operation that slipped through would fail
        // this case and the ones after it.
        EXPECT_TRUE(device.ops.empty()) << ::testing::PrintToString(device.ops);
    }
}

// The holding level accepts values within 1e-14 V outside the range, and forwards them.
TEST_F(StimulusExports, HoldToleranceAndForwarding) {
    RecordingDevice& device = open(kLorimel);
    const double vmax = device.hwProps.stimulus_value_max;
    const double vmin = device.hwProps.stimulus_value_min;
    // Doubles near 4.094 are about 8.9e-16 apart, so half of 1e-14 is still a distinct value
    // beyond the limit. The argument check table uses 1e-13, ten times the tolerance, for the
    // refused side.
    EXPECT_EQ(velmora_stimulus_set_hold(device.handle, vmax + 0.5e-14, 1), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_stimulus_set_hold(device.handle, vmin - 0.5e-14, 0), VELMORA_ERR_OK);
    EXPECT_EQ(device.ops, (std::vector<std::string>{
                              "setStimulusHold " + RecordingDevice::text(vmax + 0.5e-14) + " 1",
                              "setStimulusHold " + RecordingDevice::text(vmin - 0.5e-14) + " 0"}));
    EXPECT_TRUE(reported().empty());
}

TEST_F(StimulusExports, DeviceOperationsGetTheArguments) {
    RecordingDevice& device = open(kLorimel);
    const int h = device.handle;
    int channels[] = {3, 5};
    const short samples[] = {-12, 40};
    // A failing answer from the device shows that the slew export does not replace the code with
    // its own.
    device.slewResult = VELMORA_ERR_INVALID_CHOICE;
    // The export takes duration and then amplitude, and the device operation takes them the other
    // way round: 0.002 and 0.5 arrive as "doZap 0.5 0.002". The 5 in the log is the last channel
    // of the list.
    EXPECT_EQ(velmora_stimulus_zap(h, 0.002, 0.5, channels, 2), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_stimulus_steer(h, 1, 3, true), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_stimulus_stream_initialize(h, samples, 2), VELMORA_ERR_OK);
    // Passing samples + 1 with size 1 makes 40 the first sample, so a pointer that was reset to
    // the start of the array would log -12 instead.
    EXPECT_EQ(velmora_stimulus_stream_write(h, samples + 1, 1), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_stimulus_stream_end(h), VELMORA_ERR_OK);
    // The operation's code is returned as it is, without a report.
    EXPECT_EQ(velmora_stimulus_set_slew(h, 7, 1), VELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(device.ops, (std::vector<std::string>{"doZap 0.5 0.002 5 2", "steerStimulus 1 3 1",
                                                    "stimulusStreamInitialize -12 2",
                                                    "stimulusStreamWrite 40 1", "stimulusStreamEnd",
                                                    "setSlew 7 1"}));
    EXPECT_TRUE(reported().empty());
}

// A device without these operations keeps the interface's defaults: the exports report and
// return their codes.
TEST_F(StimulusExports, OperationsADeviceLacksAreRefused) {
    // Opens the plain stimulus device, which overrides none of the operations, instead of the
    // recording one.
    StimulusDevice& device = open<StimulusDevice>(kCastra);
    const int h = device.handle;
    const short samples[] = {1};
    int channels[] = {0};
    const std::pair<const char*, std::function<VELMORA_ERRNUM()>> calls[] = {
        {"stream_initialize", [&] { return velmora_stimulus_stream_initialize(h, samples, 1); }},
        {"stream_write", [&] { return velmora_stimulus_stream_write(h, samples, 1); }},
        {"stream_end", [&] { return velmora_stimulus_stream_end(h); }},
        {"steer", [&] { return velmora_stimulus_steer(h, 0, 0, true); }},
        {"zap", [&] { return velmora_stimulus_zap(h, 0.001, 0.5, channels, 1); }},
        {"set_slew", [&] { return velmora_stimulus_set_slew(h, 0, 0); }},
        {"set",
         [&] {
             // The stimulus itself is valid, 0.01 V for 1 ms, so the refusal comes from the
             // missing device operation and not from the stimulus checks.
             const velmora_stimulus_segment seg[] = {set(0.01, 0.001)};
             return velmora_stimulus_set(h, seg, 1, 1, 1, 0);
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.first);
        const Outcome o = outcome_of([&] { return std::uint64_t(c.second()); });
        EXPECT_EQ(o.result, std::uint64_t(VELMORA_ERR_NOT_IMPLEMENTED));
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_NOT_IMPLEMENTED});
    }
    // Kept out of the table because the default for the holding level answers with NOT_SUPPORTED,
    // while the others answer with NOT_IMPLEMENTED. The level 0.0 lies inside the range, so the
    // range check does not get in the way.
    const Outcome hold =
        outcome_of([&] { return std::uint64_t(velmora_stimulus_set_hold(h, 0.0, 0)); });
    EXPECT_EQ(hold.result, std::uint64_t(VELMORA_ERR_NOT_SUPPORTED));
    EXPECT_EQ(hold.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_NOT_SUPPORTED});
}

// Set then get gives the records back on every model, in both record forms, with the counts.
TEST_F(StimulusExports, GetAfterSetReturnsWhatWasStored) {
    for (const StimulusLimits& m : all_models()) {
        SCOPED_TRACE(m.name);
        // Each pass takes another handle slot; the devices of all models stay open until TearDown.
        RecordingDevice& device = open(m);
        const int h = device.handle;
        const double lsb = device.lsb();
        const double dlsb = device.dlsb();
        // Levels and durations are given in the model's own LSB and tick, so the same records fit
        // ranges from picoamperes to volts. With four iterations the delta segment ends at -24 LSB
        // and 49 ticks.
        const velmora_stimulus_segment records[] = {set(10 * lsb, 20 * dlsb),
                                                    delta(-30 * lsb, 2 * lsb, 40 * dlsb, 3 * dlsb),
                                                    set(0.0, 5 * dlsb)};
        // The counts 3, 4 and 2 all differ, so swapped out parameters would show. Stimulus 1 is
        // used first, which leaves stimulus 0 for the extended form.
        ASSERT_EQ(velmora_stimulus_set(h, records, 3, 4, 2, 1), VELMORA_ERR_OK);
        velmora_stimulus_segment back[3]{};
        int n = 0;
        int d = 0;
        int r = 0;
        ASSERT_EQ(velmora_stimulus_get(h, back, 3, &n, &d, &r, 1), VELMORA_ERR_OK);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(d, 4);
        EXPECT_EQ(r, 2);
        // The segments as stored: the device's conversion to codes and ticks and back (on
        // the inverting models a level can read back one code off).
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            velmora_stimulus_segment stored{};
            // Builds the expected record with the same conversion the library uses, which allows
            // exact comparison below. Comparing with the input needs a tolerance.
            OrvanecAPI::StimulusSegment(&device, records[i]).to_public(&stored);
            EXPECT_EQ(back[i].type, records[i].type);
            EXPECT_EQ(back[i].value, stored.value);
            EXPECT_EQ(back[i].value_delta, stored.value_delta);
            EXPECT_EQ(back[i].duration, stored.duration);
            EXPECT_EQ(back[i].duration_delta, stored.duration_delta);
            // One LSB allows for a level that reads back one code off, and the other half for
            // rounding. A duration has no such shift, so a quarter tick is enough.
            EXPECT_NEAR(back[i].value, records[i].value, 1.5 * lsb);
            EXPECT_NEAR(back[i].duration, records[i].duration, dlsb / 4);
        }

        // The extended form keeps the digital output and slew; stimulus 0 is its own.
        const velmora_stimulus_segment_ex records_ex[] = {ex(records[0], 0x5, 1),
                                                          ex(records[2], 0x2, 0)};
        ASSERT_EQ(velmora_stimulus_set_ex(h, records_ex, 2, 1, 3, 0), VELMORA_ERR_OK);
        velmora_stimulus_segment_ex back_ex[2]{};
        ASSERT_EQ(velmora_stimulus_get_ex(h, back_ex, 2, &n, &d, &r, 0), VELMORA_ERR_OK);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(d, 1);
        EXPECT_EQ(r, 3);
        EXPECT_EQ(back_ex[0].digital_out, 0x5);
        EXPECT_EQ(back_ex[0].slew, 1);
        EXPECT_EQ(back_ex[1].digital_out, 0x2);
        // Both forms were set from the same record, so the level must be identical although the
        // two went to different stimuli.
        EXPECT_EQ(back_ex[0].value, back[0].value);
        EXPECT_EQ(device.ops, (std::vector<std::string>{"setVcmd 1", "setVcmd 0"}));
        // Reads stimulus 1 again after stimulus 0 was written. The count was 2 from the previous
        // read and must return to 3, which shows that the two are stored apart.
        ASSERT_EQ(velmora_stimulus_get(h, back, 3, &n, &d, &r, 1), VELMORA_ERR_OK);
        EXPECT_EQ(n, 3);
    }
    EXPECT_TRUE(reported().empty());
}

// A read writes at most segments_max records and always the full count.
TEST_F(StimulusExports, ReadsAreCutAtSegmentsMax) {
    RecordingDevice& device = open(kCastra);
    const int h = device.handle;
    std::vector<velmora_stimulus_segment> records;
    for (int i = 0; i < 10; ++i) {
        // Record i lasts i + 1 ticks, so a duration tells which record was read: the fourth must
        // have 4 ticks.
        records.push_back(set(i * device.lsb(), (i + 1) * device.dlsb()));
    }
    ASSERT_EQ(velmora_stimulus_set(h, records.data(), 10, 1, 1, 0), VELMORA_ERR_OK);
    // The array has one element more than the read may fill. Its type is set to a value that none
    // of the stored records has, so a write past segments_max shows.
    velmora_stimulus_segment back[5]{};
    back[4].type = VELMORA_STIMULUS_SEGMENT_RAMP;
    int n = 0;
    int d = 0;
    int r = 0;
    ASSERT_EQ(velmora_stimulus_get(h, back, 4, &n, &d, &r, 0), VELMORA_ERR_OK);
    EXPECT_EQ(n, 10);
    EXPECT_NEAR(back[3].duration, 4 * device.dlsb(), device.dlsb() / 4);
    EXPECT_EQ(back[4].type, VELMORA_STIMULUS_SEGMENT_RAMP); // untouched
    n = d = r = 0;
    // A null record pointer is accepted when there is room for no records. This is how a caller
    // asks for the count before allocating; with room above 0 the same pointer is refused.
    EXPECT_EQ(velmora_stimulus_get(h, nullptr, 0, &n, &d, &r, 0), VELMORA_ERR_OK);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(r, 1);
}

// Records beyond the 256 a stimulus holds are dropped (a leading ramp counts twice); the count
// kept is then checked against the device's segment limit.
TEST_F(StimulusExports, SetKeepsAtMost256Segments) {
    // One model takes 256 segments and the other 64, so the same 300 records are cut and accepted
    // on the first and cut but still refused on the second.
    for (const StimulusLimits* m : {&kCastra, &kOrvane}) {
        SCOPED_TRACE(m->name);
        RecordingDevice& device = open(*m);
        const double lsb = device.lsb();
        const double dlsb = device.dlsb();
        std::vector<velmora_stimulus_segment> records{ramp(0.0, 2 * lsb, 10 * dlsb, 4)};
        for (int i = 1; i < 300; ++i) {
            // The levels cycle through 0 to 6 LSB, which stays inside both ranges, so the number
            // of segments is the one thing left to refuse.
            records.push_back(set(i % 7 * lsb, 10 * dlsb));
        }
        const VELMORA_ERRNUM code =
            velmora_stimulus_set(device.handle, records.data(), 300, 1, 1, 0);
        int n = 0;
        int d = 0;
        int r = 0;
        ASSERT_EQ(velmora_stimulus_get(device.handle, nullptr, 0, &n, &d, &r, 0), VELMORA_ERR_OK);
        if (m->max_segments == 256) {
            EXPECT_EQ(code, VELMORA_ERR_OK);
            EXPECT_EQ(n, 256);
        } else {
            EXPECT_EQ(code, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
            // The stimulus was empty before the call, and a refused set leaves it that way.
            EXPECT_EQ(n, 0);
        }
    }
}

// A refused stimulus never reaches the device; the stored one reads back unchanged.
TEST_F(StimulusExports, RefusedSetLeavesTheStoredStimulus) {
    RecordingDevice& device = open(kSkiv);
    const int h = device.handle;
    const double lsb = device.lsb();
    const double dlsb = device.dlsb();
    const velmora_stimulus_segment good[] = {set(4 * lsb, 10 * dlsb), set(8 * lsb, 20 * dlsb)};
    ASSERT_EQ(velmora_stimulus_set(h, good, 2, 3, 2, 1), VELMORA_ERR_OK);
    velmora_stimulus_segment stored[2]{};
    int count = 0;
    int deltas = 0;
    int repeats = 0;
    // The reference is what the device gives back after the good set, not the records passed in,
    // because the conversion to codes can shift a level.
    ASSERT_EQ(velmora_stimulus_get(h, stored, 2, &count, &deltas, &repeats, 1), VELMORA_ERR_OK);
    // The good set has logged its setVcmd; from here on the log must stay empty.
    device.ops.clear();
    struct Bad {
        std::vector<velmora_stimulus_segment> records;
        int deltas;
        int repeats;
        VELMORA_ERRNUM code;
    };
    // Each entry breaks one rule: no segments, a delta count of 0, a repeat count one above the
    // limit of 127, a level of 1 V against a maximum of 0.256 V, and a ramp as the last segment.
    const Bad bads[] = {
        {{}, 1, 1, VELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT},
        {{set(0.0, dlsb)}, 0, 1, VELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT},
        {{set(0.0, dlsb)}, 1, 128, VELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT},
        {{set(1.0, dlsb)}, 1, 1, VELMORA_ERR_STIMULUS_INVALID_VALUE},
        {{set(0.0, dlsb), ramp(0.0, lsb, dlsb, 3)},
         1,
         1,
         VELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.code);
        reported().clear();
        // A non-null pointer also for an empty list.
        const velmora_stimulus_segment* records = b.records.empty() ? good : b.records.data();
        EXPECT_EQ(velmora_stimulus_set(h, records, static_cast<int>(b.records.size()), b.deltas,
                                       b.repeats, 1),
                  b.code);
        EXPECT_EQ(reported(), std::vector<VELMORA_ERRNUM>{b.code});
        velmora_stimulus_segment back[2]{};
        int n = 0;
        int d = 0;
        int r = 0;
        // The stored counts, 3 iterations and 2 repeats, differ from those in each bad entry, so a
        // count taken over before the refusal would show up here.
        ASSERT_EQ(velmora_stimulus_get(h, back, 2, &n, &d, &r, 1), VELMORA_ERR_OK);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(d, 3);
        EXPECT_EQ(r, 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(back[i].value, stored[i].value);
            EXPECT_EQ(back[i].duration, stored[i].duration);
        }
    }
    EXPECT_TRUE(device.ops.empty());
}

TEST_F(StimulusExports, SampleCounts) {
    RecordingDevice& device = open(kCastra);
    const int h = device.handle;
    // 1 ms and 2 ms, two delta iterations, three repeats: 18 ms, or 180 samples of 0.1 ms.
    const velmora_stimulus_segment records[] = {set(0.0, 0.001), set(0.01, 0.002)};
    const velmora_stimulus_segment_ex records_ex[] = {ex(records[0]), ex(records[1])};
    // One pass is 10 + 20 = 30 samples of 0.1 ms, times 2 iterations and 3 repeats.
    EXPECT_EQ(velmora_stimulus_sample_count(h, records, 2, 2, 3, 1e-4), 180u);
    EXPECT_EQ(velmora_stimulus_sample_count_ex(h, records_ex, 2, 2, 3, 1e-4), 180u);
    // One pass, whatever delta iteration is named.
    EXPECT_EQ(velmora_stimulus_sample_count_partial(h, records, 2, 0, 1e-4), 30u);
    EXPECT_EQ(velmora_stimulus_sample_count_partial(h, records, 2, 7, 1e-4), 30u);
    EXPECT_EQ(velmora_stimulus_sample_count_partial_ex(h, records_ex, 2, 7, 1e-4), 30u);
    ASSERT_EQ(velmora_stimulus_set(h, records, 2, 2, 3, 1), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_stimulus_index_sample_count(h, 1, 1e-4), 180u);
    // A stored stimulus that was never set counts as 0 without an error, whereas passing zero
    // records to the count export is refused.
    EXPECT_EQ(velmora_stimulus_index_sample_count(h, 0, 1e-4), 0u); // empty stimulus
    EXPECT_TRUE(reported().empty());
    EXPECT_EQ(device.ops, std::vector<std::string>{"setVcmd 1"}); // counting sends nothing
}

// Counts of 2^32 samples or more: the full count, or a refusal from the 32-bit forms.
TEST_F(StimulusExports, LargeSampleCounts) {
    // This model's ticks run up to 2^31 - 1, about 21474 s. Each level of 20000 s is 2e9 ticks and
    // fits, so the size problem arises only in the sum.
    RecordingDevice& device = open(kCastra);
    const int h = device.handle;
    // Three levels of 20000 s in 10 us ticks: 6e9 samples of 10 us.
    const velmora_stimulus_segment records[] = {set(0.0, 20000.0), set(0.01, 20000.0),
                                                set(0.0, 20000.0)};
    EXPECT_EQ(velmora_stimulus_sample_count(h, records, 3, 1, 1, 1e-5), 6000000000u);
    EXPECT_TRUE(reported().empty());
    const Outcome partial = outcome_of([&] {
        return std::uint64_t(velmora_stimulus_sample_count_partial(h, records, 3, 0, 1e-5));
    });
    // 6e9 does not fit 32 bits and would wrap to 1705032704, a believable but wrong count. The
    // partial form returns 0 and reports the range error instead.
    EXPECT_EQ(partial.result, 0u);
    EXPECT_EQ(partial.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE});
    EXPECT_TRUE(has_location(partial, 2316, kCount));
    ASSERT_EQ(velmora_stimulus_set(h, records, 3, 1, 1, 0), VELMORA_ERR_OK);
    // The count of a stored stimulus is 64 bits wide like the full count, so it gives the number
    // that the partial form refuses.
    EXPECT_EQ(velmora_stimulus_index_sample_count(h, 0, 1e-5), 6000000000u);
}

} // namespace
