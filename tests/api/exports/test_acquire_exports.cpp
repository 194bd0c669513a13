// The acquisition exports through the C interface, on test devices registered in the handle
// table: argument checks in order with their codes and location lines, out parameters on
// failure, forwarding to the device operations, the stored callbacks and settings, the list
// start's own trace line, and reads of samples queued in a channel.
#include "export_fixture.h"
#include "trace_capture.h"

#include "vmu/trace.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>

using namespace velmora_test;

namespace {

constexpr const char* kStartStimulus = "velmora_acquire_start_stimulus";
constexpr const char* kStartStimuli = "velmora_acquire_start_stimuli";
constexpr const char* kStopStimulus = "velmora_acquire_stop_stimulus";
constexpr const char* kEnableChannel = "velmora_acquire_enable_channel";
constexpr const char* kReadI = "velmora_acquire_read_i";
constexpr const char* kReadF = "velmora_acquire_read_f";
constexpr const char* kReadD = "velmora_acquire_read_d";
constexpr const char* kAvailable = "velmora_acquire_samples_available";
constexpr const char* kClip = "velmora_acquire_read_clip_detect";
constexpr const char* kSetOffsets = "velmora_acquire_set_offsets";
constexpr const char* kGetOffsets = "velmora_acquire_get_offsets";
constexpr const char* kScale = "velmora_acquire_i2d_scale";

// A test device that also records the arguments of startAcquire.
class AcquireDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    VELMORA_ERRNUM startAcquire(int multiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override {
        TestDevice::startAcquire(multiplier, continuous, startStimuli, continuousStimuli,
                                 startOnTrigger, internalRun);
        startArgs = std::to_string(multiplier) + " " + flag(continuous) + " " + flag(startStimuli) +
                    " " + flag(continuousStimuli) + " " + flag(startOnTrigger) + " " +
                    flag(internalRun);
        return startResult;
    }
    std::string startArgs;
    VELMORA_ERRNUM startResult = VELMORA_ERR_OK;
};

using AcquireExports = ExportTest;

// ---- Argument checks ---------------------------------------------------------------------

// Control exports: a negative index or channel is refused before the handle, a comparison
// with a device count after it; the list form checks its indices in order, testing the
// handle for each. Nothing reaches the device when a check fails.
TEST_F(AcquireExports, ControlChecksInOrder) {
    AcquireDevice& device = open<AcquireDevice>({.channels = 4, .stimuli = 2});
    const int h = device.handle;
    const int bad = kBadHandle;
    int good_list[] = {1, 0};
    int late_bad[] = {0, 7};
    int negative_second[] = {0, -1};
    int negative_first[] = {-1, 0};
    const std::vector<CheckRow> rows = {
        {"start, bad handle",
         [&] { return velmora_acquire_start(bad, 1, false, false, false, false); },
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        // single start: index, handle, index against nstimuli, multiplier
        {"start_stimulus -1, bad handle",
         [&] { return velmora_acquire_start_stimulus(bad, -1, true, false, 0); },
         VELMORA_ERR_INVALID_STIMULUS, 1893, kStartStimulus, true},
        {"start_stimulus bad handle",
         [&] { return velmora_acquire_start_stimulus(bad, 0, true, false, 0); },
         VELMORA_ERR_BAD_HANDLE, 0, kStartStimulus, true},
        {"start_stimulus nstimuli, multiplier 0",
         [&] { return velmora_acquire_start_stimulus(h, 2, true, false, 0); },
         VELMORA_ERR_INVALID_STIMULUS, 1893, kStartStimulus, false},
        {"start_stimulus multiplier 0",
         [&] { return velmora_acquire_start_stimulus(h, 1, true, false, 0); },
         VELMORA_ERR_INVALID_SAMPLE_PERIOD, 1896, kStartStimulus, false},
        {"start_stimulus multiplier -1",
         [&] { return velmora_acquire_start_stimulus(h, 0, false, true, -1); },
         VELMORA_ERR_INVALID_SAMPLE_PERIOD, 1896, kStartStimulus, false},
        // list start: the list pointer, each index in order, the multiplier, the handle
        {"start_stimuli null list, bad handle",
         [&] { return velmora_acquire_start_stimuli(bad, nullptr, 1, true, false, 0); },
         VELMORA_ERR_ARGUMENT_POINTER_NULL, 1926, kStartStimuli, true},
        {"start_stimuli null list",
         [&] { return velmora_acquire_start_stimuli(h, nullptr, 3, true, false, 1); },
         VELMORA_ERR_ARGUMENT_POINTER_NULL, 1926, kStartStimuli, false},
        {"start_stimuli first index -1, bad handle",
         [&] { return velmora_acquire_start_stimuli(bad, negative_first, 2, true, false, 0); },
         VELMORA_ERR_INVALID_STIMULUS, 1928, kStartStimuli, true},
        {"start_stimuli second index -1, bad handle: the first index tests the handle",
         [&] { return velmora_acquire_start_stimuli(bad, negative_second, 2, true, false, 1); },
         VELMORA_ERR_BAD_HANDLE, 0, kStartStimuli, true},
        {"start_stimuli {0, 7}",
         [&] { return velmora_acquire_start_stimuli(h, late_bad, 2, true, false, 1); },
         VELMORA_ERR_INVALID_STIMULUS, 1928, kStartStimuli, false},
        {"start_stimuli {0, -1}",
         [&] { return velmora_acquire_start_stimuli(h, negative_second, 2, true, false, 1); },
         VELMORA_ERR_INVALID_STIMULUS, 1928, kStartStimuli, false},
        {"start_stimuli multiplier 0",
         [&] { return velmora_acquire_start_stimuli(h, good_list, 2, true, false, 0); },
         VELMORA_ERR_INVALID_SAMPLE_PERIOD, 1932, kStartStimuli, false},
        {"start_stimuli count 0, multiplier 0, bad handle",
         [&] { return velmora_acquire_start_stimuli(bad, good_list, 0, true, false, 0); },
         VELMORA_ERR_INVALID_SAMPLE_PERIOD, 1932, kStartStimuli, true},
        {"start_stimuli count 0, bad handle",
         [&] { return velmora_acquire_start_stimuli(bad, nullptr, 0, true, false, 1); },
         VELMORA_ERR_BAD_HANDLE, 0, kStartStimuli, true},
        // stop: index, handle, index against nstimuli
        {"stop_stimulus -1, bad handle",
         [&] { return velmora_acquire_stop_stimulus(bad, -1, false); },
         VELMORA_ERR_INVALID_STIMULUS, 1951, kStopStimulus, true},
        {"stop_stimulus bad handle", [&] { return velmora_acquire_stop_stimulus(bad, 0, false); },
         VELMORA_ERR_BAD_HANDLE, 0, kStopStimulus, true},
        {"stop_stimulus nstimuli", [&] { return velmora_acquire_stop_stimulus(h, 2, true); },
         VELMORA_ERR_INVALID_STIMULUS, 1951, kStopStimulus, false},
        // channel switch: channel, handle, channel against nchans (0x8000 allowed)
        {"enable_channel -1, bad handle",
         [&] { return velmora_acquire_enable_channel(bad, -1, true); }, VELMORA_ERR_INVALID_CHANNEL,
         1817, kEnableChannel, true},
        {"enable_channel bad handle", [&] { return velmora_acquire_enable_channel(bad, 0, true); },
         VELMORA_ERR_BAD_HANDLE, 0, kEnableChannel, true},
        {"enable_channel nchans", [&] { return velmora_acquire_enable_channel(h, 4, true); },
         VELMORA_ERR_INVALID_CHANNEL, 1817, kEnableChannel, false},
        {"enable_channel 0x8001", [&] { return velmora_acquire_enable_channel(h, 0x8001, false); },
         VELMORA_ERR_INVALID_CHANNEL, 1817, kEnableChannel, false},
        // only the handle
        {"set_trigger_in_mode bad handle",
         [&] { return velmora_acquire_set_trigger_in_mode(bad, false, 0.5); },
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"enable_auto_zero -1, bad handle: the device checks the channel",
         [&] { return velmora_acquire_enable_auto_zero(bad, -1, true, 0); }, VELMORA_ERR_BAD_HANDLE,
         0, nullptr, true},
        {"stimulus_set_callback bad handle",
         [&] { return velmora_stimulus_set_callback(bad, nullptr); }, VELMORA_ERR_BAD_HANDLE, 0,
         nullptr, true},
        {"stop bad handle", [&] { return velmora_acquire_stop(bad); }, VELMORA_ERR_BAD_HANDLE, 0,
         nullptr, true},
        {"set_buffer_size bad handle", [&] { return velmora_acquire_set_buffer_size(bad, 10); },
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"set_callback bad handle", [&] { return velmora_acquire_set_callback(bad, nullptr, 1); },
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"utility_dac_set bad handle", [&] { return velmora_utility_dac_set(bad, 0.0, 0); },
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
        {"telegraph_enable bad handle", [&] { return velmora_telegraph_enable(bad, true); },
         VELMORA_ERR_BAD_HANDLE, 0, nullptr, true},
    };
    check_rows(rows);
    EXPECT_TRUE(device.calls.empty()) << ::testing::PrintToString(device.calls);
    EXPECT_TRUE(device.startArgs.empty());
}

// Data exports: the reads test only their count pointer before the handle; the queue size
// checks its channel around the handle and its pointer after; the offsets refuse a gain index
// outside the device's gains after the handle.
TEST_F(AcquireExports, DataChecksInOrder) {
    AcquireDevice& device = open<AcquireDevice>({.channels = 4, .gains = 3});
    const int h = device.handle;
    const int bad = kBadHandle;
    short codes[4];
    float floats[4];
    double doubles[4];
    unsigned long long first = 0;
    bool last = false;
    bool clip = false;
    double scale = 0.0;
    double offsets[4] = {};
    unsigned available = 77;
    const std::vector<CheckRow> rows = {
        {"read_i null count, bad handle",
         [&] { return velmora_acquire_read_i(bad, 0, 4, codes, nullptr, &first, &last); },
         VELMORA_ERR_RETURN_POINTER_NULL, 2021, kReadI, true},
        {"read_f null count, bad handle",
         [&] { return velmora_acquire_read_f(bad, 0, 4, floats, nullptr, &first, &last); },
         VELMORA_ERR_RETURN_POINTER_NULL, 2002, kReadF, true},
        {"read_d null count, bad handle, channel -1",
         [&] { return velmora_acquire_read_d(bad, -1, 4, doubles, nullptr, &first, &last); },
         VELMORA_ERR_RETURN_POINTER_NULL, 1983, kReadD, true},
        {"read_i null count",
         [&] { return velmora_acquire_read_i(h, 0, 4, codes, nullptr, &first, &last); },
         VELMORA_ERR_RETURN_POINTER_NULL, 2021, kReadI, false},
        // queue size: channel, handle, channel against nchans, pointer
        {"samples_available -1, bad handle",
         [&] { return velmora_acquire_samples_available(bad, -1, nullptr); },
         VELMORA_ERR_INVALID_CHANNEL, 2058, kAvailable, true},
        {"samples_available bad handle, null",
         [&] { return velmora_acquire_samples_available(bad, 0, nullptr); }, VELMORA_ERR_BAD_HANDLE,
         0, kAvailable, true},
        {"samples_available -1, bad handle, with a count",
         [&] { return velmora_acquire_samples_available(bad, -1, &available); },
         VELMORA_ERR_INVALID_CHANNEL, 2058, kAvailable, true},
        {"samples_available nchans",
         [&] { return velmora_acquire_samples_available(h, 4, &available); },
         VELMORA_ERR_INVALID_CHANNEL, 2058, kAvailable, false},
        {"samples_available 0x8000",
         [&] { return velmora_acquire_samples_available(h, 0x8000, &available); },
         VELMORA_ERR_INVALID_CHANNEL, 2058, kAvailable, false},
        {"samples_available nchans, null",
         [&] { return velmora_acquire_samples_available(h, 4, nullptr); },
         VELMORA_ERR_INVALID_CHANNEL, 2058, kAvailable, false},
        {"samples_available 0x8000, null",
         [&] { return velmora_acquire_samples_available(h, 0x8000, nullptr); },
         VELMORA_ERR_INVALID_CHANNEL, 2058, kAvailable, false},
        {"samples_available null", [&] { return velmora_acquire_samples_available(h, 3, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 2061, kAvailable, false},
        // clip flag: pointer, handle (the device checks the channel)
        {"read_clip_detect null, bad handle, channel -1",
         [&] { return velmora_acquire_read_clip_detect(bad, -1, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 2040, kClip, true},
        {"read_clip_detect bad handle, channel -1",
         [&] { return velmora_acquire_read_clip_detect(bad, -1, &clip); }, VELMORA_ERR_BAD_HANDLE,
         0, kClip, true},
        // scale: channel, handle, channel against nchans, pointer
        {"i2d_scale -1, bad handle", [&] { return velmora_acquire_i2d_scale(bad, -1, nullptr); },
         VELMORA_ERR_INVALID_CHANNEL, 2078, kScale, true},
        {"i2d_scale bad handle, null", [&] { return velmora_acquire_i2d_scale(bad, 0, nullptr); },
         VELMORA_ERR_BAD_HANDLE, 0, kScale, true},
        {"i2d_scale nchans", [&] { return velmora_acquire_i2d_scale(h, 4, &scale); },
         VELMORA_ERR_INVALID_CHANNEL, 2078, kScale, false},
        {"i2d_scale 0x8000", [&] { return velmora_acquire_i2d_scale(h, 0x8000, &scale); },
         VELMORA_ERR_INVALID_CHANNEL, 2078, kScale, false},
        {"i2d_scale null", [&] { return velmora_acquire_i2d_scale(h, 3, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 2081, kScale, false},
        // set offsets: a null offs is reported without a line of its own, before the handle
        {"set_offsets null, bad handle",
         [&] { return velmora_acquire_set_offsets(bad, -1, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 0, kSetOffsets, true},
        {"set_offsets null", [&] { return velmora_acquire_set_offsets(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 0, kSetOffsets, false},
        {"set_offsets gain -1, bad handle",
         [&] { return velmora_acquire_set_offsets(bad, -1, offsets); }, VELMORA_ERR_BAD_HANDLE, 0,
         kSetOffsets, true},
        {"set_offsets gain -1", [&] { return velmora_acquire_set_offsets(h, -1, offsets); },
         VELMORA_ERR_INVALID_CHOICE, 2123, kSetOffsets, false},
        {"set_offsets gain ngains", [&] { return velmora_acquire_set_offsets(h, 3, offsets); },
         VELMORA_ERR_INVALID_CHOICE, 2123, kSetOffsets, false},
        // get offsets: pointer, handle, gain
        {"get_offsets null, bad handle",
         [&] { return velmora_acquire_get_offsets(bad, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 2101, kGetOffsets, true},
        {"get_offsets gain -1, bad handle",
         [&] { return velmora_acquire_get_offsets(bad, -1, offsets); }, VELMORA_ERR_BAD_HANDLE, 0,
         kGetOffsets, true},
        {"get_offsets gain ngains", [&] { return velmora_acquire_get_offsets(h, 3, offsets); },
         VELMORA_ERR_INVALID_CHOICE, 2104, kGetOffsets, false},
        {"get_offsets gain -1", [&] { return velmora_acquire_get_offsets(h, -1, offsets); },
         VELMORA_ERR_INVALID_CHOICE, 2104, kGetOffsets, false},
    };
    check_rows(rows);
    EXPECT_TRUE(device.calls.empty()) << ::testing::PrintToString(device.calls);
    for (double v : offsets) {
        EXPECT_EQ(v, 0.0); // nothing written on a refusal
    }
    EXPECT_EQ(scale, 0.0);
    EXPECT_EQ(available, 77u);
    EXPECT_FALSE(clip);
}

// After any failed read the count is 0: a refused pointer leaves nothing to store, every other
// failure stores 0 before it is reported.
TEST_F(AcquireExports, FailedReadsStoreACountOfZero) {
    TestDevice& device = open({.channels = 2});
    const int h = device.handle;
    short codes[4];
    float floats[4];
    double doubles[4];
    unsigned long long first = 0;
    bool last = false;
    unsigned count = 77;
    // The count the error callback sees, stored before the report.
    static unsigned* watched = nullptr;
    static std::vector<unsigned> seen;
    watched = &count;
    seen.clear();
    ASSERT_EQ(velmora_error_set_callback(h,
                                         [](int, VELMORA_ERRNUM code, const char16_t*) {
                                             reported_codes().push_back(code);
                                             seen.push_back(*watched);
                                         }),
              VELMORA_ERR_OK);
    struct Row {
        const char* what;
        std::function<VELMORA_ERRNUM()> call;
        VELMORA_ERRNUM code;
        bool reported;
        bool channelRefused = false; // by the channel lookup, with its own location line
    };
    const Row rows[] = {
        {"bad handle",
         [&] { return velmora_acquire_read_i(kBadHandle, 0, 4, codes, &count, &first, &last); },
         VELMORA_ERR_BAD_HANDLE, false},
        {"channel -1",
         [&] { return velmora_acquire_read_f(h, -1, 4, floats, &count, &first, &last); },
         VELMORA_ERR_INVALID_CHANNEL, true, true},
        {"channel nchans",
         [&] { return velmora_acquire_read_d(h, 2, 4, doubles, &count, &first, &last); },
         VELMORA_ERR_INVALID_CHANNEL, true, true},
        {"channel 0x8000",
         [&] { return velmora_acquire_read_i(h, 0x8000, 4, codes, &count, &first, &last); },
         VELMORA_ERR_INVALID_CHANNEL, true, true},
        {"negative count",
         [&] { return velmora_acquire_read_i(h, 0, -1, codes, &count, &first, &last); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, true},
        {"most negative count",
         [&] { return velmora_acquire_read_d(h, 1, INT32_MIN, doubles, &count, &first, &last); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, true},
        {"null data",
         [&] { return velmora_acquire_read_i(h, 0, 4, nullptr, &count, &first, &last); },
         VELMORA_ERR_RETURN_POINTER_NULL, true},
        {"null first index",
         [&] { return velmora_acquire_read_f(h, 0, 4, floats, &count, nullptr, &last); },
         VELMORA_ERR_RETURN_POINTER_NULL, true},
        {"null last flag",
         [&] { return velmora_acquire_read_d(h, 0, 4, doubles, &count, &first, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        count = 77;
        seen.clear();
        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, row.code);
        EXPECT_EQ(count, 0u);
        if (row.reported) {
            EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{row.code});
            EXPECT_EQ(seen, std::vector<unsigned>{0u});
        } else {
            EXPECT_TRUE(o.reports.empty());
        }
        EXPECT_FALSE(o.names(kReadI));
        if (row.channelRefused) {
            // The lookup of the channel's queue refuses it; no other check writes a line first.
            ASSERT_EQ(o.lines.size(), 1u) << ::testing::PrintToString(o.lines);
            EXPECT_TRUE(is_location_line(o.lines[0], location("./hardware", 477, "getQueue")))
                << o.lines[0];
        }
    }
}

// A refusal by the device operation behind the offsets is raised with the export's location
// line.
TEST_F(AcquireExports, OffsetOperationFailuresAreRaised) {
    TestDevice& device = open({.channels = 2, .gains = 2});
    const int h = device.handle;
    double offsets[2] = {0.5, -0.5};
    device.offsetsResult = VELMORA_ERR_INTERNAL;
    const Outcome set = outcome_of([&] { return velmora_acquire_set_offsets(h, 1, offsets); });
    EXPECT_EQ(set.code, VELMORA_ERR_INTERNAL);
    EXPECT_EQ(set.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INTERNAL});
    EXPECT_TRUE(set.has_location(2126, kSetOffsets)) << ::testing::PrintToString(set.lines);
    const Outcome get = outcome_of([&] { return velmora_acquire_get_offsets(h, 0, offsets); });
    EXPECT_EQ(get.code, VELMORA_ERR_INTERNAL);
    EXPECT_EQ(get.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INTERNAL});
    EXPECT_TRUE(get.has_location(2107, kGetOffsets)) << ::testing::PrintToString(get.lines);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"setOffsets 1 0.5 -0.5", "getOffsets 0"}));
}

// Failures of the device operations pass through the frame: reported and returned.
TEST_F(AcquireExports, DeviceFailuresAreReportedAndReturned) {
    AcquireDevice& device = open<AcquireDevice>({.channels = 2, .stimuli = 2});
    const int h = device.handle;
    int list[] = {0};
    struct Row {
        const char* entry; // the recorded call that fails
        std::function<VELMORA_ERRNUM()> call;
    };
    const Row rows[] = {
        {"stopAcquire", [&] { return velmora_acquire_stop(h); }},
        {"startStimulus [0] 1 1 0 1 0",
         [&] { return velmora_acquire_start_stimulus(h, 0, true, false, 1); }},
        {"startStimulus [0] 1 0 1 2 0",
         [&] { return velmora_acquire_start_stimuli(h, list, 1, false, true, 2); }},
        {"stopStimulus 1 0", [&] { return velmora_acquire_stop_stimulus(h, 1, false); }},
        {"enableChannel 1 1", [&] { return velmora_acquire_enable_channel(h, 1, true); }},
        {"setUtilityDAC 0.5 1", [&] { return velmora_utility_dac_set(h, 0.5, 1); }},
        {"setTelegraphEnable 0", [&] { return velmora_telegraph_enable(h, false); }},
    };
    device.failCode = VELMORA_ERR_DEVICE_CONTENTION;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        device.failOn = row.entry;
        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_CONTENTION);
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_DEVICE_CONTENTION});
    }
    EXPECT_TRUE(device.calls.empty()) << ::testing::PrintToString(device.calls);

    // The back end's own refusal of the multiplier, and a code returned instead of thrown.
    device.failOn = "startAcquire";
    device.failCode = VELMORA_ERR_INVALID_SAMPLE_PERIOD;
    Outcome o = outcome_of([&] { return velmora_acquire_start(h, 0, false, false, false, false); });
    EXPECT_EQ(o.code, VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INVALID_SAMPLE_PERIOD});
    device.failOn.clear();
    device.startResult = VELMORA_ERR_DEVICE_CONTENTION;
    o = outcome_of([&] { return velmora_acquire_start(h, 1, false, false, false, false); });
    EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_DEVICE_CONTENTION});

    // The interface's own defaults: no utility outputs; auto-zero checks channel and window.
    TestDevice& plain = open({.channels = 2});
    o = outcome_of([&] { return velmora_acquire_enable_auto_zero(plain.handle, 2, true, 5); });
    EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHANNEL);
    o = outcome_of([&] { return velmora_acquire_enable_auto_zero(plain.handle, 0, true, 0); });
    EXPECT_EQ(o.code, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE});
}

// ---- Forwarding ------------------------------------------------------------------------------

// Each export passes its arguments to its operation in the operation's order; distinct values
// show where each one lands.
TEST_F(AcquireExports, ArgumentsReachTheDeviceInItsOrder) {
    AcquireDevice& device = open<AcquireDevice>({.channels = 4, .stimuli = 3, .gains = 3});
    const int h = device.handle;

    EXPECT_EQ(velmora_acquire_start(h, 3, true, false, true, false), VELMORA_ERR_OK);
    EXPECT_EQ(device.startArgs, "3 1 0 1 0 0"); // the internal-run flag is always clear
    EXPECT_EQ(velmora_acquire_start(h, 7, false, true, false, true), VELMORA_ERR_OK);
    EXPECT_EQ(device.startArgs, "7 0 1 0 1 0");

    int list[] = {2, 0, 1};
    EXPECT_EQ(velmora_acquire_start_stimulus(h, 2, true, false, 5), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_start_stimuli(h, list, 3, false, true, 7), VELMORA_ERR_OK);
    EXPECT_EQ(device.stimulusList, list); // the caller's list itself
    // A count of 0 or less checks nothing and is passed on; the list is then not read.
    EXPECT_EQ(velmora_acquire_start_stimuli(h, list, 0, true, true, 1), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_start_stimuli(h, nullptr, -2, false, false, 4), VELMORA_ERR_OK);
    EXPECT_EQ(device.stimulusList, nullptr);
    EXPECT_EQ(velmora_acquire_stop_stimulus(h, 1, true), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_stop_stimulus(h, 2, false), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_enable_channel(h, 3, false), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_enable_channel(h, 0x8000, true), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_utility_dac_set(h, 1.25, 3), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_telegraph_enable(h, true), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_stop(h), VELMORA_ERR_OK);
    double offsets[4] = {0.25, -0.5, 1.5, 2.0};
    EXPECT_EQ(velmora_acquire_set_offsets(h, 2, offsets), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_get_offsets(h, 1, offsets), VELMORA_ERR_OK);
    EXPECT_EQ(device.calls, (std::vector<std::string>{
                                "startAcquire",
                                "startAcquire",
                                "startStimulus [2] 1 1 0 5 0",
                                "startStimulus [2,0,1] 3 0 1 7 0",
                                "startStimulus [] 0 1 1 1 0",
                                "startStimulus [] -2 0 0 4 0",
                                "stopStimulus 1 1",
                                "stopStimulus 2 0",
                                "enableChannel 3 0",
                                "enableChannel 32768 1",
                                "setUtilityDAC 1.25 3",
                                "setTelegraphEnable 1",
                                "stopAcquire",
                                "setOffsets 2 0.25 -0.5 1.5 2",
                                "getOffsets 1",
                            }));
    EXPECT_EQ(offsets[0], 100.0);
    EXPECT_EQ(offsets[3], 103.0);
    EXPECT_TRUE(reported_codes().empty());
}

// The settings the interface stores itself: trigger input, callbacks and their count.
TEST_F(AcquireExports, StoredSettingsAndCallbacks) {
    TestDevice& device = open();
    const int h = device.handle;
    EXPECT_EQ(velmora_acquire_set_trigger_in_mode(h, false, 0.25), VELMORA_ERR_OK);
    EXPECT_FALSE(device.triggerInActiveHigh);
    EXPECT_EQ(device.triggerInDebounce, 0.25);

    const velmora_acquire_callback acquired = [](int, int, unsigned) {};
    const velmora_stimulus_callback started = [](int, int, unsigned long long) {};
    EXPECT_EQ(velmora_acquire_set_callback(h, acquired, 256), VELMORA_ERR_OK);
    EXPECT_EQ(device.acquireCallback.load(), acquired);
    EXPECT_EQ(device.acquireCallbackCount.load(), 256);
    EXPECT_EQ(velmora_stimulus_set_callback(h, started), VELMORA_ERR_OK);
    EXPECT_EQ(device.stimulusCallback.load(), started);
    // A null function removes the callback; the count is stored as given.
    EXPECT_EQ(velmora_acquire_set_callback(h, nullptr, 0), VELMORA_ERR_OK);
    EXPECT_EQ(device.acquireCallback.load(), nullptr);
    EXPECT_EQ(device.acquireCallbackCount.load(), 0);
    EXPECT_EQ(velmora_stimulus_set_callback(h, nullptr), VELMORA_ERR_OK);
    EXPECT_EQ(device.stimulusCallback.load(), nullptr);
    EXPECT_TRUE(reported_codes().empty());
}

// ---- Samples -------------------------------------------------------------------------------

// Queues raw words in a channel the way a delivering thread does, after the reset that every
// acquisition starts with; the ADC zero is 0 so that the codes read back are the words.
void deliver(OrvanecAPI::AcquisitionChannel& channel, const std::vector<int>& words) {
    const vmu::LockGuard lock(channel.lock);
    for (int w : words) {
        channel.pushSample(static_cast<std::int16_t>(w));
    }
}
void reset(OrvanecAPI::AcquisitionChannel& channel) {
    channel.resetForAcquisition();
    const vmu::LockGuard lock(channel.lock);
    channel.zeroCode = 0;
}

// The reads hand out the queued samples in order, as codes or times the channel's scale, with
// the number of the first one; a read stops at the end of a run.
TEST_F(AcquireExports, ReadsHandOutTheQueuedSamples) {
    TestDevice& device = open({.channels = 2});
    const int h = device.handle;
    OrvanecAPI::AcquisitionChannel& channel = device.channels[1];
    reset(channel);
    device.setChannelScale(1, 0.25);
    deliver(channel, {100, -200, 300, 400, -500});
    unsigned available = 99;
    ASSERT_EQ(velmora_acquire_samples_available(h, 1, &available), VELMORA_ERR_OK);
    EXPECT_EQ(available, 5u);
    ASSERT_EQ(velmora_acquire_samples_available(h, 0, &available), VELMORA_ERR_OK);
    EXPECT_EQ(available, 0u);
    double scale = 0.0;
    ASSERT_EQ(velmora_acquire_i2d_scale(h, 1, &scale), VELMORA_ERR_OK);
    EXPECT_EQ(scale, 0.25);

    short codes[3] = {};
    float floats[3] = {};
    double doubles[3] = {};
    unsigned count = 99;
    unsigned long long first = 99;
    bool last = true;
    ASSERT_EQ(velmora_acquire_read_i(h, 1, 2, codes, &count, &first, &last), VELMORA_ERR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(codes[0], 100);
    EXPECT_EQ(codes[1], -200);
    EXPECT_EQ(first, 0u);
    EXPECT_FALSE(last);
    ASSERT_EQ(velmora_acquire_read_f(h, 1, 2, floats, &count, &first, &last), VELMORA_ERR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(floats[0], 75.0f);
    EXPECT_EQ(floats[1], 100.0f);
    EXPECT_EQ(first, 2u);
    // Asking for more than is queued, outside an acquisition: what there is, and the end of
    // the run.
    ASSERT_EQ(velmora_acquire_read_d(h, 1, 3, doubles, &count, &first, &last), VELMORA_ERR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(doubles[0], -125.0);
    EXPECT_EQ(first, 4u);
    EXPECT_TRUE(last);
    ASSERT_EQ(velmora_acquire_samples_available(h, 1, &available), VELMORA_ERR_OK);
    EXPECT_EQ(available, 0u);
    // A read of nothing is no failure.
    count = 99;
    ASSERT_EQ(velmora_acquire_read_i(h, 1, 0, codes, &count, &first, &last), VELMORA_ERR_OK);
    EXPECT_EQ(count, 0u);

    // Words that a disabled channel counts but does not store start a new run: the first read
    // ends with the first run, the next one names the first sample of the second.
    deliver(channel, {1, 2});
    {
        const vmu::LockGuard lock(channel.lock);
        channel.enabled = false;
    }
    deliver(channel, {0, 0, 0});
    {
        const vmu::LockGuard lock(channel.lock);
        channel.enabled = true;
    }
    deliver(channel, {7, 8});
    ASSERT_EQ(velmora_acquire_read_i(h, 1, 3, codes, &count, &first, &last), VELMORA_ERR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(first, 5u);
    EXPECT_TRUE(last);
    ASSERT_EQ(velmora_acquire_read_i(h, 1, 3, codes, &count, &first, &last), VELMORA_ERR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(codes[0], 7);
    EXPECT_EQ(first, 10u);
    EXPECT_TRUE(reported_codes().empty());
}

// A channel whose queue overflowed hands out what it stored, then reports the overflow; the
// count of the failed read is 0.
TEST_F(AcquireExports, AnOverflowComesAfterTheStoredSamples) {
    TestDevice& device = open({.channels = 1});
    const int h = device.handle;
    OrvanecAPI::AcquisitionChannel& channel = device.channels[0];
    reset(channel);
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, 2), VELMORA_ERR_OK);
    deliver(channel, {1, 2, 3, 4, 5});
    short codes[8] = {};
    unsigned count = 99;
    unsigned long long first = 0;
    bool last = false;
    ASSERT_EQ(velmora_acquire_read_i(h, 0, 8, codes, &count, &first, &last), VELMORA_ERR_OK);
    EXPECT_EQ(count, 3u); // the limit is passed by one before the channel stops storing
    EXPECT_EQ(codes[2], 3);
    count = 99;
    const Outcome o =
        outcome_of([&] { return velmora_acquire_read_i(h, 0, 8, codes, &count, &first, &last); });
    EXPECT_EQ(o.code, VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
    EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW});
    EXPECT_EQ(count, 0u);
}

// The clip flag: set by a sample at the end of the 16-bit range, cleared by reading it.
TEST_F(AcquireExports, ClipDetectIsReadOnce) {
    TestDevice& device = open({.channels = 2});
    const int h = device.handle;
    reset(device.channels[0]);
    reset(device.channels[1]);
    deliver(device.channels[1], {5, 32767, 6});
    bool clipped = false;
    ASSERT_EQ(velmora_acquire_read_clip_detect(h, 1, &clipped), VELMORA_ERR_OK);
    EXPECT_TRUE(clipped);
    ASSERT_EQ(velmora_acquire_read_clip_detect(h, 1, &clipped), VELMORA_ERR_OK);
    EXPECT_FALSE(clipped);
    ASSERT_EQ(velmora_acquire_read_clip_detect(h, 0, &clipped), VELMORA_ERR_OK);
    EXPECT_FALSE(clipped);
    const Outcome o = outcome_of([&] { return velmora_acquire_read_clip_detect(h, 2, &clipped); });
    EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHANNEL);
}

// Queue limits and auto-zero reach every channel addressed.
TEST_F(AcquireExports, ChannelSettingsReachTheChannels) {
    TestDevice& device = open({.channels = 3});
    const int h = device.handle;
    ASSERT_EQ(velmora_acquire_set_buffer_size(h, 1000), VELMORA_ERR_OK);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(device.channelQueueLimit(c), 1000u) << c;
    }
    ASSERT_EQ(velmora_acquire_enable_auto_zero(h, 0x8000, true, 5), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_enable_auto_zero(h, 1, false, 0), VELMORA_ERR_OK);
    for (int c = 0; c < 3; ++c) {
        auto& channel = device.channels[static_cast<std::size_t>(c)];
        const vmu::LockGuard lock(channel.lock);
        EXPECT_EQ(channel.autoZeroEnabled, c != 1) << c;
        if (c != 1) {
            EXPECT_EQ(channel.autoZeroWindow, 5) << c;
        }
    }
    EXPECT_EQ(device.offsetCalls, (std::vector<int>{0, 1, 2, 1}));
}

// ---- Tracing ---------------------------------------------------------------------------------

// Opens the trace file at a temporary path for one test and reads back what was traced.
class TracedExports : public ExportTest {
protected:
    std::vector<std::string> lines() const { return capture_->lines(); }

    // Opened in SetUp, after the devices of the fixture.
    std::unique_ptr<velmora_test::TraceCapture> capture_;

    void SetUp() override {
        ExportTest::SetUp();
        capture_ = std::make_unique<velmora_test::TraceCapture>();
    }
    void TearDown() override {
        capture_.reset();
        ExportTest::TearDown();
    }
};

// The list start writes one line of its own before its checks, and no Enter or Exit line.
TEST_F(TracedExports, TheListStartWritesItsOwnLine) {
    TestDevice& device = open({.stimuli = 3});
    const int h = device.handle;
    int list[] = {2, 0, 1};
    ASSERT_EQ(velmora_acquire_start_stimuli(h, list, 3, true, false, 4), VELMORA_ERR_OK);
    const std::regex own(R"(^thread_id = 0x[0-9a-f]+\tvelmora_acquire_start_stimuli\()" +
                         std::to_string(h) + R"(, \[2,0,1\], 1, 0, 4\);$)");
    std::vector<std::string> traced = lines();
    ASSERT_EQ(traced.size(), 1u) << ::testing::PrintToString(traced);
    EXPECT_TRUE(std::regex_match(traced[0], own)) << traced[0];

    // Written before the checks: also for a refused call, whose error line follows; a null
    // list shows as such and an empty one as [].
    StreamCapture err(std::cerr);
    EXPECT_EQ(velmora_acquire_start_stimuli(h, list, 2, false, true, 0),
              VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    EXPECT_EQ(velmora_acquire_start_stimuli(h, nullptr, 2, false, false, 1),
              VELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(velmora_acquire_start_stimuli(h, list, 0, false, false, 1), VELMORA_ERR_OK);
    // The lines of this export and the error lines (the error report also traces the message
    // lookup).
    traced.clear();
    for (const std::string& line : lines()) {
        if (line.rfind("thread_id = ", 0) == 0) {
            traced.push_back(line);
        }
    }
    ASSERT_EQ(traced.size(), 6u) << ::testing::PrintToString(traced);
    EXPECT_NE(traced[1].find("\tvelmora_acquire_start_stimuli(" + std::to_string(h) +
                             ", [2,0], 0, 1, 0);"),
              std::string::npos)
        << traced[1];
    EXPECT_NE(
        traced[2].find("\tERROR:(" + std::to_string(h) + ", VELMORA_ERR_INVALID_SAMPLE_PERIOD);"),
        std::string::npos)
        << traced[2];
    EXPECT_NE(traced[3].find(", [<NULL>], 0, 0, 1);"), std::string::npos) << traced[3];
    EXPECT_NE(
        traced[4].find("\tERROR:(" + std::to_string(h) + ", VELMORA_ERR_ARGUMENT_POINTER_NULL);"),
        std::string::npos)
        << traced[4];
    EXPECT_NE(traced[5].find(", [], 0, 0, 1);"), std::string::npos) << traced[5];
}

// The traced exports name exactly their traced values; the untraced count of the callback
// registration does not show.
TEST_F(TracedExports, EnterLinesNameTheTracedValues) {
    TestDevice& device = open({.stimuli = 3});
    const int h = device.handle;
    ASSERT_EQ(velmora_acquire_start_stimulus(h, 2, true, false, 5), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_set_callback(h, nullptr, 512), VELMORA_ERR_OK);
    const std::vector<std::string> traced = lines();
    ASSERT_EQ(traced.size(), 4u) << ::testing::PrintToString(traced);
    const std::string hs = std::to_string(h);
    EXPECT_NE(traced[0].find("Enter: velmora_acquire_start_stimulus(h=" + hs +
                             ", stimulus_index=2, start=1, continuous=0, "
                             "sample_period_multiplier=5);"),
              std::string::npos)
        << traced[0];
    EXPECT_NE(traced[1].find("Exit:  velmora_acquire_start_stimulus("), std::string::npos);
    EXPECT_NE(traced[2].find("Enter: velmora_acquire_set_callback(h=" + hs + ", f=<NULL>(0));"),
              std::string::npos)
        << traced[2];
}

} // namespace
