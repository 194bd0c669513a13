/*
 * Checks the behaviour of the Hardware base class through TestDevice, whose calls list shows in
 * order which device operations a request led to. Refusals are thrown as VELMORA_ERRNUM values and
 * leave a location line on std::cerr, so the tests wrap such calls in run, which turns both
 * effects into an Outcome to compare. Samples enter a channel through fill, under the channel's
 * lock, and come back scaled through read. The closing tests use Grid and CalibrationTables
 * without a device: tables are sized per user configuration, filled, and then copied into the
 * active set by activate.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using OrvanecAPI::AutoCompArgs;
using OrvanecAPI::kAllChannels;
using velmora_test::is_location_line;
using velmora_test::location;
using velmora_test::StreamCapture;
using velmora_test::TestDevice;

// Runs `call` and returns the code it threw (VELMORA_ERR_OK when it returned), with the
// location lines it wrote.
struct Outcome {
    // Records thrown codes only. A call that returns a failure code instead of throwing it still
    // shows as VELMORA_ERR_OK here.
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    std::vector<std::string> lines;
};
// The capture is set up before the call, so the lines collected are those written while it ran.
// Just VELMORA_ERRNUM is caught: another exception type, such as the std::out_of_range of a
// container, goes on to the test framework.
Outcome run(const std::function<void()>& call) {
    StreamCapture err(std::cerr);
    Outcome o;
    try {
        call();
    } catch (VELMORA_ERRNUM code) {
        o.code = code;
    }
    // Placed after the try block so that the lines are collected whether the call returned or
    // threw.
    o.lines = err.lines();
    return o;
}

// Other tests build a TestDevice without options and depend on the four channels and two stimuli
// checked here, for example when they use vcmds[1] or loop over channels 0 to 3.
TEST(HardwareDefaults, AJustOpenedDevice) {
    TestDevice hw({.handle = 7});
    EXPECT_EQ(hw.handle, 7);
    EXPECT_EQ(hw.getAcquireCallbackCount(), 1024);
    EXPECT_TRUE(hw.triggerInActiveHigh);
    EXPECT_EQ(hw.triggerInDebounce, 0.001);
    EXPECT_EQ(hw.artifactDecayStart, 0.8);
    EXPECT_EQ(hw.samplePeriodMultiplier, 1);
    EXPECT_EQ(hw.downsampleFactor, 1);
    EXPECT_EQ(hw.acquireCallback.load(), nullptr);
    EXPECT_EQ(hw.stimulusCallback.load(), nullptr);
    EXPECT_EQ(hw.errorCallback.load(), nullptr);
    EXPECT_EQ(hw.initError, VELMORA_ERR_OK);
    EXPECT_FALSE(hw.autoCalibrateEnableGet());
    EXPECT_FALSE(hw.autoScaleEnableGet());
    EXPECT_EQ(hw.getChannelCount(), 4);
    EXPECT_EQ(hw.getGainCount(), 4);
    EXPECT_EQ(hw.getStimulusCount(), 2);
    // 262144 is 2 to the power of 18. It holds until setAcquireBufferSize replaces it.
    EXPECT_EQ(hw.channelQueueLimit(0), 262144u);
    EXPECT_EQ(hw.getI2DScale(0), 1.0);
}

TEST(HardwareDefaults, ADeviceWhoseTablesWereNeverSizedIsDestroyedCleanly) {
    auto* hw = new TestDevice({.channels = 0, .stimuli = 0});
    // Deleting through the base pointer needs a virtual destructor in Hardware. Nothing is
    // asserted: the test passes when destruction with empty tables completes.
    delete static_cast<OrvanecAPI::Hardware*>(hw);
}

TEST(ChannelChecks, ValidChannelsAndTheAllChannelsValue) {
    TestDevice hw({.channels = 4});
    struct Case {
        int channel;
        bool all;
        bool ok;
    };
    // With four channels the valid indexes are 0 to 3. The flag admits the one value kAllChannels,
    // so its neighbour kAllChannels + 1, the index 4 and -1 must still fail when the flag is set.
    const Case cases[] = {
        {0, false, true},
        {3, false, true},
        {4, false, false},
        {4, true, false},
        {-1, true, false},
        {kAllChannels, true, true},
        {kAllChannels, false, false},
        {kAllChannels + 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channel << " all=" << c.all);
        const Outcome o = run([&] { hw.checkChannel(c.channel, c.all); });
        if (c.ok) {
            EXPECT_EQ(o.code, VELMORA_ERR_OK);
            EXPECT_TRUE(o.lines.empty());
        } else {
            EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHANNEL);
            // Asserted rather than expected, because lines[0] below is undefined on an empty
            // vector.
            ASSERT_EQ(o.lines.size(), 1u);
            EXPECT_TRUE(is_location_line(o.lines[0], location("./hardware", 208, "checkChannel")));
        }
    }
    // The range is half open: all channels give 0 to 4, channel 2 gives 2 to 3, so a loop can run
    // while index < end. Starting both at -1 makes an output that was not written visible.
    int first = -1;
    int end = -1;
    hw.getChannelRange(kAllChannels, &first, &end);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(end, 4);
    hw.getChannelRange(2, &first, &end);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(end, 3);

    // getQueue hands out one channel's object, so kAllChannels is refused like any bad index. The
    // location must name getQueue itself, not checkChannel.
    for (int bad : {-1, 4, kAllChannels}) {
        const Outcome o = run([&] { hw.getQueue(bad); });
        EXPECT_EQ(o.code, VELMORA_ERR_INVALID_CHANNEL);
        ASSERT_EQ(o.lines.size(), 1u);
        EXPECT_TRUE(is_location_line(o.lines[0], location("./hardware", 477, "getQueue")));
    }
}

TEST(DefaultOperations, RefuseUntilABackEndReplacesThem) {
    // The lambdas in the table capture these locals by reference, so they have to be declared
    // before it and live as long as it does.
    TestDevice hw;
    velmora_hw_props props{};
    velmora_hw_props_ex_01 ex{};
    velmora_system_monitor_result result{};
    int n = 0;
    int channelList[1] = {0};
    const std::int16_t samples[2] = {};
    struct Case {
        // Serves both as the trace label and as the function name expected in the location line,
        // so it must match the operation's spelling exactly.
        const char* name;
        unsigned line;
        VELMORA_ERRNUM code;
        std::function<void()> call;
    };
    // The form hw.Hardware::name bypasses virtual dispatch and reaches the base body even where
    // TestDevice has its own version, as it does for setUserConfig. The two stimulus hold
    // operations report NOT_SUPPORTED; the others report NOT_IMPLEMENTED.
    const Case cases[] = {
        {"saveHardwareToFile", 193, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.saveHardwareToFile("x"); }},
        {"getUserConfig", 227, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.getUserConfig(0, &props, &ex); }},
        {"setUserConfig", 228, VELMORA_ERR_NOT_IMPLEMENTED, [&] { hw.Hardware::setUserConfig(0); }},
        {"getUserConfigCurrent", 229, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.getUserConfigCurrent(); }},
        {"SystemMonitorRun", 239, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.SystemMonitorRun(&n, &n, &n); }},
        {"SystemMonitorGet", 240, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.SystemMonitorGet(0, &result); }},
        {"SystemMonitorDynamicEnumerateGet", 241, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.SystemMonitorDynamicEnumerateGet(0, &result); }},
        {"SystemMonitorDynamicSet", 242, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.SystemMonitorDynamicSet(0); }},
        {"sendAmpReg", 262, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.Hardware::sendAmpReg(1, 2, u"User"); }},
        {"sendReg", 263, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.Hardware::sendReg(0, 1, 2, u"User"); }},
        {"sendI2C", 264, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.Hardware::sendI2C(0, 1, 2, u"User"); }},
        {"sendI2Cio", 265, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.Hardware::sendI2Cio(0, 1, 2, u"User"); }},
        {"setUtilityDAC", 389, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.Hardware::setUtilityDAC(0.1, 0); }},
        {"setTriggerOut", 390, VELMORA_ERR_NOT_IMPLEMENTED, [&] { hw.setTriggerOut(0); }},
        {"setStimulusHold", 392, VELMORA_ERR_NOT_SUPPORTED, [&] { hw.setStimulusHold(0.0, 0); }},
        {"getStimulusHold", 393, VELMORA_ERR_NOT_SUPPORTED,
         [&] { hw.Hardware::getStimulusHold(0); }},
        {"setVcmd", 394, VELMORA_ERR_NOT_IMPLEMENTED, [&] { hw.setVcmd(hw.vcmds[0], 0); }},
        {"getSlewLabel", 396, VELMORA_ERR_NOT_IMPLEMENTED, [&] { hw.getSlewLabel(0); }},
        {"setSlew", 397, VELMORA_ERR_NOT_IMPLEMENTED, [&] { hw.setSlew(0, 0); }},
        {"steerStimulus", 401, VELMORA_ERR_NOT_IMPLEMENTED, [&] { hw.steerStimulus(0, 0, true); }},
        {"stimulusStreamInitialize", 404, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.stimulusStreamInitialize(samples, 2); }},
        {"stimulusStreamWrite", 405, VELMORA_ERR_NOT_IMPLEMENTED,
         [&] { hw.stimulusStreamWrite(samples, 2); }},
        {"stimulusStreamEnd", 406, VELMORA_ERR_NOT_IMPLEMENTED, [&] { hw.stimulusStreamEnd(); }},
        {"doZap", 483, VELMORA_ERR_NOT_IMPLEMENTED, [&] { hw.doZap(0.001, 0.5, channelList, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.call);
        EXPECT_EQ(o.code, c.code);
        ASSERT_EQ(o.lines.size(), 1u);
        EXPECT_TRUE(is_location_line(o.lines[0], location("./hardware", c.line, c.name)))
            << o.lines[0];
    }
}

TEST(DefaultOperations, NeutralBodiesAndStoredSettings) {
    TestDevice hw;
    // One capture covers the whole group, so a throw or a location line from any of these calls
    // fails the test. A throw also skips the calls after it.
    const Outcome o = run([&] {
        hw.DiagnosticsRunCommon();
        hw.DiagnosticsRunBoard();
        int stimuli[1] = {0};
        hw.Hardware::startStimulus(stimuli, 1, true, false, 1, false);
        hw.Hardware::stopStimulus(0, false);
        hw.setDebugOutput(true);
        hw.setDACValue(1, 2);
        hw.sendInitCommands();
        hw.configureSlots();
        hw.autoCalibrateHook(true, 0);
        hw.autoOffsetIcmdEnable(true);
    });
    EXPECT_EQ(o.code, VELMORA_ERR_OK);
    EXPECT_TRUE(o.lines.empty());
    EXPECT_EQ(hw.debugWriteAmpReg(1, 2, 3), VELMORA_ERR_OK);
    EXPECT_EQ(hw.debugWriteHWReg(1, 2, 3), VELMORA_ERR_OK);
    EXPECT_EQ(hw.debugWriteI2CReg(1, 2, 3), VELMORA_ERR_OK);
    EXPECT_FALSE(hw.hasSoftwareStimulusStatus());
    EXPECT_EQ(hw.takeSoftwareStimulusStatus(), 0);
    EXPECT_EQ(hw.getHWVersion(), 0);
    // The default mappings return their argument unchanged and do no range check: 9 is past the
    // four channels and -3 is negative, yet both come back as they are.
    EXPECT_EQ(hw.mapChannelAddress(9), 9);
    EXPECT_EQ(hw.mapChannel(-3), -3);

    hw.setTriggerInMode(false, -2.5); // stored without checks
    EXPECT_FALSE(hw.triggerInActiveHigh);
    EXPECT_EQ(hw.triggerInDebounce, -2.5);
    hw.setAcquireCallbackCount(-1);
    EXPECT_EQ(hw.getAcquireCallbackCount(), -1);
    EXPECT_EQ(hw.autoArtifactDecayStart(0.3), VELMORA_ERR_OK);
    EXPECT_EQ(hw.artifactDecayStart, 0.3);
    // Comparing addresses shows that the caller gets the device's own stimulus, not a copy, so
    // changes made through the pointer change the device.
    EXPECT_EQ(hw.getVcmd(1), &hw.vcmds[1]);
    // One call sets the limit of each channel, replacing the default of 262144.
    hw.setAcquireBufferSize(100);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(hw.channelQueueLimit(c), 100u);
    }
}

// The callback is a plain function with no user-data argument, so what it receives has to go into
// static members. These outlive a single test; the handle starts at -1 so that 12 proves the
// callback ran.
struct NotifyLog {
    static inline int handle = -1;
    static inline VELMORA_ERRNUM code = VELMORA_ERR_OK;
    static inline const char16_t* message = nullptr;
    static void callback(int h, VELMORA_ERRNUM c, const char16_t* m) {
        handle = h;
        code = c;
        message = m;
    }
};

TEST(DefaultOperations, NotifyErrorCallsTheCallbackWhenSet) {
    TestDevice hw({.handle = 12});
    // The result tells whether a callback was there to be called, not whether the error was
    // handled.
    EXPECT_FALSE(hw.notifyError(VELMORA_ERR_INVALID_CHANNEL));
    hw.setErrorCallback(NotifyLog::callback);
    EXPECT_TRUE(hw.notifyError(VELMORA_ERR_INVALID_CHANNEL));
    EXPECT_EQ(NotifyLog::handle, 12);
    EXPECT_EQ(NotifyLog::code, VELMORA_ERR_INVALID_CHANNEL);
    // Compares pointers, not text: the callback must receive the very string velmora_error_message
    // returns.
    EXPECT_EQ(NotifyLog::message, velmora_error_message(VELMORA_ERR_INVALID_CHANNEL));
    EXPECT_TRUE(hw.notifyError(VELMORA_ERR_BAD_FIRMWARE_VERSION));
    // For this code the callback gets a null message, so a callback must check the pointer before
    // reading the text.
    EXPECT_EQ(NotifyLog::message, nullptr);
}

// Pushes `n` words of value `v` into a channel that was reset for an acquisition.
void fill(TestDevice& hw, int channel, int n, std::int16_t v) {
    OrvanecAPI::AcquisitionChannel* q = hw.getQueue(channel);
    q->resetForAcquisition();
    // The lock is taken after the reset and held across all pushes; the clip check further down
    // also holds it around pushSample.
    const vmu::LockGuard lock(q->lock);
    for (int i = 0; i < n; ++i) {
        q->pushSample(v);
    }
}

TEST(ChannelObjects, SamplesScaleClipAndReads) {
    TestDevice hw({.channels = 3});
    fill(hw, 0, 10, 1);
    fill(hw, 1, 4, 2);
    fill(hw, 2, 7, 3);
    // For all channels the answer is the smallest count, here the 4 of 10, 4 and 7, which is what
    // every channel can deliver.
    EXPECT_EQ(hw.getSamplesAvailable(kAllChannels), 4u);
    EXPECT_EQ(hw.getSamplesAvailable(2), 7u);
    EXPECT_EQ(run([&] { hw.getSamplesAvailable(3); }).code, VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(run([&] { hw.getI2DScale(kAllChannels); }).code, VELMORA_ERR_INVALID_CHANNEL);

    hw.setChannelScale(2, 0.5);
    EXPECT_EQ(hw.getI2DScale(2), 0.5);
    double out[8] = {};
    std::uint64_t first = 99;
    bool last = false;
    // Eight samples are asked for but seven are stored, so the count returned is the number to
    // trust, not the size requested. Each word is multiplied by the channel's scale: 3 * 0.5 =
    // 1.5. The start value 99 shows that first is really written.
    EXPECT_EQ(hw.read(2, out, 8, &first, &last), 7u);
    EXPECT_EQ(out[0], 1.5);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(run([&] { hw.read(2, static_cast<double*>(nullptr), 8, &first, &last); }).code,
              VELMORA_ERR_RETURN_POINTER_NULL);

    // A negative count is refused before the channel is looked at; so is a bad channel.
    const Outcome negative = run([&] { hw.read(0, out, -1, &first, &last); });
    EXPECT_EQ(negative.code, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    ASSERT_EQ(negative.lines.size(), 1u);
    EXPECT_TRUE(is_location_line(negative.lines[0], location("./hardware", 441, "read")));
    // The refused read consumed nothing: all ten words pushed by fill are still there.
    EXPECT_EQ(hw.getSamplesAvailable(0), 10u);
    EXPECT_EQ(run([&] { hw.read(3, out, 1, &first, &last); }).code, VELMORA_ERR_INVALID_CHANNEL);

    {
        // The inner block releases the channel's lock before readClipDetect is called.
        OrvanecAPI::AcquisitionChannel* q = hw.getQueue(1);
        const vmu::LockGuard lock(q->lock);
        q->pushSample(32767); // full scale
    }
    EXPECT_TRUE(hw.readClipDetect(1));
    EXPECT_FALSE(hw.readClipDetect(1)); // cleared by the read
}

// The flag lives in the channel object and is read under that channel's lock.
bool autoZeroOf(TestDevice& hw, int channel) {
    OrvanecAPI::AcquisitionChannel* q = hw.getQueue(channel);
    const vmu::LockGuard lock(q->lock);
    return q->autoZeroEnabled;
}

TEST(ChannelObjects, AutoZeroAndOffsetAdjustModeReapplyOffsetsPerChannel) {
    TestDevice hw({.channels = 3});
    hw.enableAutoZero(1, true, 8);
    // Changing one channel reapplies the offsets of that channel alone; the entry "offsets 1"
    // carries its index.
    EXPECT_EQ(hw.calls, std::vector<std::string>{"offsets 1"});
    EXPECT_TRUE(autoZeroOf(hw, 1));
    EXPECT_FALSE(autoZeroOf(hw, 0));

    // A window below 1 fails on the first channel and changes nothing.
    hw.calls.clear();
    EXPECT_EQ(run([&] { hw.enableAutoZero(kAllChannels, true, 0); }).code,
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_TRUE(hw.calls.empty());
    EXPECT_FALSE(autoZeroOf(hw, 0));

    // A window of 0 is accepted here although it was refused above: its size matters when auto
    // zero is switched on, not when it is switched off.
    hw.enableAutoZero(kAllChannels, false, 0);
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"offsets 0", "offsets 1", "offsets 2"}));

    hw.calls.clear();
    hw.autoCompOffsetAdjustModeSet(2, 5);
    EXPECT_EQ(hw.calls, std::vector<std::string>{"offsets 2"});
    EXPECT_EQ(hw.autoCompOffsetAdjustModeGet(2), 5);
    EXPECT_EQ(hw.autoCompOffsetAdjustModeGet(0), 0);
    hw.autoCompOffsetAdjustModeSet(kAllChannels, -7); // stored unchecked
    EXPECT_EQ(hw.autoCompOffsetAdjustModeGet(1), -7);
    EXPECT_EQ(run([&] { hw.autoCompOffsetAdjustModeSet(3, 1); }).code, VELMORA_ERR_INVALID_CHANNEL);
    // The getter returns a single value, so it refuses kAllChannels, while the setter accepts it
    // and stores the mode in each channel.
    EXPECT_EQ(run([&] { hw.autoCompOffsetAdjustModeGet(kAllChannels); }).code,
              VELMORA_ERR_INVALID_CHANNEL);
}

// A stimulus of `seconds` in one SET segment, in ticks of 0.1 ms.
void set_duration(OrvanecAPI::Vcmd& v, double seconds) {
    // The tick length is a property of the device, not of this stimulus, so it applies to all
    // stimuli of the device. It is set first so that it is in place when the segment is added;
    // 0.010 s is then 100 ticks.
    v.hardware()->hwProps.stimulus_segment_duration_lsb = 1e-4;
    v.add_segment(velmora_stimulus_segment{VELMORA_STIMULUS_SEGMENT_SET, 0, 0, seconds, 0, 0});
}

// A stimulus-select register whose values the test sets directly.
class SelectRegister : public OrvanecAPI::IRegisterInt {
public:
    // Indexed by channel. It needs an entry for each channel that is asked for, because at()
    // throws std::out_of_range otherwise, also for a negative channel, which the cast turns into a
    // huge index.
    std::vector<int> values;
    void setValue(int channel, int value) override {
        values.at(static_cast<std::size_t>(channel)) = value;
    }
    int getValue(int channel) const override {
        return values.at(static_cast<std::size_t>(channel));
    }
    // The members from here on exist so that the class can be instantiated. They do nothing or
    // return neutral values, and getSignal needs a real object to refer to.
    void applyDefault() override {}
    void setDefaultRaw(int) override {}
    void refreshChannel(int) override {}
    bool allChannelsEqual() override { return false; }
    OrvanecAPI::HWReg* getHWReg() override { return nullptr; }
    std::u16string getText() override { return {}; }
    std::shared_ptr<OrvanecAPI::ChannelRegisterCache<int>> getChannelCache() override {
        return nullptr;
    }
    OrvanecAPI::ChangeSignal& getSignal() override { return signal; }

private:
    OrvanecAPI::ChangeSignal signal;
};

TEST(StimulusCounts, LargestCountOfTheStimuliInUse) {
    TestDevice hw({.channels = 3, .stimuli = 4});
    set_duration(hw.vcmds[0], 0.010);
    set_duration(hw.vcmds[1], 0.050);
    set_duration(hw.vcmds[2], 0.030);
    set_duration(hw.vcmds[3], 0.090);
    hw.vcmds[2].repeat_count = 2;
    // Repeats count: 0.030 s played twice is 0.060 s, which at 0.001 s per sample makes 60.
    EXPECT_EQ(hw.getStimulusSampleCount(2, 0.001), 60u);

    // Other models look at stimulus 0 alone, whatever the others hold.
    EXPECT_EQ(hw.getMaxSampleCount(0.001), 10u);

    // Delvar looks at the stimuli its channels select; values outside the range are skipped.
    hw.identity.model = VELMORA_HW_MODEL_DELVAR;
    auto select = std::make_shared<SelectRegister>();
    // Stimulus 1 needs 50 samples and stimulus 2, with its repeat, 60; 9 does not exist and is
    // skipped. The 90 of stimulus 3 must not appear, because no channel selects it.
    select->values = {1, 2, 9};
    hw.registers.vcmd_select = select;
    EXPECT_EQ(hw.getMaxSampleCount(0.001), 60u);
    // The device holds the same register object, so new values take effect at once. 4 is the first
    // index past the four stimuli; with nothing valid selected the count is 0.
    select->values = {-1, 4, 77};
    EXPECT_EQ(hw.getMaxSampleCount(0.001), 0u);
}

TEST(Calibration, EveryUserConfigurationInTurnThenTheCurrentOne) {
    TestDevice hw;
    hw.hwProps.user_config_count = 2;
    hw.identity.userConfig = 1;
    EXPECT_EQ(hw.calibrateAll(), VELMORA_ERR_OK);
    // The order matters: a configuration is selected first, both enable calls with 0 come next,
    // and calibration runs before scaling.
    const std::vector<std::string> pass0 = {"setUserConfig 0", "autoCalibrateEnable 0",
                                            "autoScaleEnable 0", "autoCalibrate 1 0",
                                            "autoScale 1 0"};
    std::vector<std::string> expected = pass0;
    // Taken by value because the entry is edited. The passes differ in the configuration selected
    // and in nothing else.
    for (std::string s : pass0) {
        if (s == "setUserConfig 0") {
            s = "setUserConfig 1";
        }
        expected.push_back(s);
    }
    // The configuration that was current at the start is selected again at the end, even though
    // the last pass has just used it.
    expected.push_back("setUserConfig 1");
    EXPECT_EQ(hw.calls, expected);

    // No user configurations: only the current one is selected again.
    TestDevice none;
    none.hwProps.user_config_count = 0;
    EXPECT_EQ(none.calibrateAll(), VELMORA_ERR_OK);
    EXPECT_EQ(none.calls, std::vector<std::string>{"setUserConfig 0"});
}

TEST(Calibration, AFailureLeavesTheCurrentConfigurationAndSwitchesAsTheyWere) {
    TestDevice hw;
    hw.hwProps.user_config_count = 3;
    hw.identity.userConfig = 2;
    hw.autoCalibrateEnabled = true;
    hw.autoScaleEnabled = true;
    // This call comes in the first pass, while configuration 0 is selected, so finding 2
    // afterwards shows that it was restored and not simply left alone. The switches start as true
    // for the same reason, since each pass calls their enables with 0.
    hw.failOn = "autoCalibrate 1 0";
    EXPECT_EQ(run([&] { hw.calibrateAll(); }).code, VELMORA_ERR_INTERNAL);
    EXPECT_EQ(hw.identity.userConfig, 2);
    EXPECT_EQ(hw.calls.back(), "setUserConfig 2");
    EXPECT_TRUE(hw.autoCalibrateEnabled);
    EXPECT_TRUE(hw.autoScaleEnabled);
}

TEST(Compensation, TheRecordFormNeverPassesTheReservedFlag) {
    TestDevice hw;
    AutoCompArgs args;
    args.v_hold = -0.07;
    args.use_leak = true;
    args.reserved = true;
    args.update_artifact = true;
    args.iterations = 5;
    args.stimulus_index = 1;
    hw.autoCompensate(args);
    // The three digits are the flags in the order leak, reserved, artifact: the middle one is 0
    // although args.reserved is true. The iterations and the stimulus index follow.
    EXPECT_EQ(hw.calls, std::vector<std::string>{"autoCompensate -0.070000 101 5 1"});
}

} // namespace

namespace {

using OrvanecAPI::CalibrationShape;
using OrvanecAPI::CalibrationTables;
using OrvanecAPI::Grid;

TEST(Tables, AGridIsRowMajorAndRefusesIndexesOutsideItsExtents) {
    Grid<int, 3> g({2, 3, 4});
    EXPECT_EQ(g.size(), 24u);
    int n = 0;
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int c = 0; c < 4; ++c) {
                // Counting in loop order gives each element the position it should have in
                // storage, a * 12 + b * 4 + c; the last one, (1, 2, 3), is 12 + 8 + 3 = 23.
                g.at(a, b, c) = n++;
            }
        }
    }
    // The last index varies fastest: the order of the calibration block.
    for (std::size_t i = 0; i < g.size(); ++i) {
        EXPECT_EQ(g.values()[i], static_cast<int>(i));
    }
    struct Case {
        int a, b, c;
        bool inside;
    };
    // Each refused case breaks a single extent. Checking the flat position would not be enough:
    // (0, 0, 4) works out to 4, the place of (0, 1, 0), and (0, 3, 0) to 12, the place of (1, 0,
    // 0).
    const Case cases[] = {{1, 2, 3, true},  {2, 0, 0, false},  {0, 3, 0, false},
                          {0, 0, 4, false}, {-1, 0, 0, false}, {0, 0, -1, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.a << "," << k.b << "," << k.c);
        EXPECT_EQ(g.contains(k.a, k.b, k.c), k.inside);
        if (!k.inside) {
            EXPECT_THROW(g.at(k.a, k.b, k.c), std::out_of_range);
        }
    }
    // A negative extent (no high-pass setting at all) makes an empty grid, not a huge one.
    Grid<int, 2> none({-1, 16});
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none.contains(0, 0));
}

TEST(Tables, CalibrationEntriesHaveTheShapeOfTheirUserConfiguration) {
    CalibrationTables t;
    // reset fixes the number of user configurations, and shape then sizes each one separately. The
    // extents are sources, gains, high-pass filters, channels and stimuli.
    t.reset(3);
    t.shape(0, {2, 4, 1, 16, 2});
    t.shape(1, {1, 2, 0, 8, 1}); // no high-pass slot: no ADC offsets at all
    t.shape(2, {2, 4, 1, 16, 2});
    // Four bytes per ADC offset, eight per scale, scale offset and stimulus DAC offset: the
    // 1552-byte user-configuration block of a 2-source, 4-gain, 16-channel, 2-stimulus device.
    const std::size_t bytes =
        4 * t.adcOffsetTables.entry(0).size() +
        8 * (t.scaleTables.entry(0).size() + t.scaleOffsetTables.entry(0).size() +
             t.stimulusDacOffsetTables.entry(0).size());
    // ADC offsets: 2 * 4 * 1 * 16 = 128 entries, 512 bytes. Scales and scale offsets have 4 * 16 =
    // 64 entries each and the stimulus DAC offsets 2, so 130 * 8 = 1040 bytes, 1552 together.
    EXPECT_EQ(bytes, 1552u);
    EXPECT_TRUE(t.adcOffsetTables.entry(1).empty());
    // Scales depend on gain and channel but not on the filter, so this configuration still has
    // them while its ADC offsets are empty.
    EXPECT_EQ(t.scaleTables.entry(1).extents(), (std::array<int, 2>{2, 8}));

    // The first index of a table is the user configuration; the active grids below take the same
    // indexes without it. The values must be written before activate, which copies them.
    t.adcOffsetTables.at(2, 1, 3, 0, 15) = -7;
    t.scaleTables.at(2, 3, 15) = 0.25;
    t.stimulusDacOffsetTables.at(2, 1) = 0.5;
    t.activate(2);
    EXPECT_EQ(t.adcOffsets.at(1, 3, 0, 15), -7);
    EXPECT_EQ(t.scales.at(3, 15), 0.25);
    EXPECT_EQ(t.stimulusDacOffsets.at(1), 0.5);
    // The active copies are copies: the table entry keeps its value when they change.
    t.scales.at(3, 15) = 1.0;
    EXPECT_EQ(t.scaleTables.at(2, 3, 15), 0.25);

    EXPECT_THROW(t.scaleTables.at(3, 0, 0), std::out_of_range);
    EXPECT_THROW(t.scaleTables.at(-1, 0, 0), std::out_of_range);
    // Configuration 1 exists, but its ADC offset grid is empty, so even the all-zero index is
    // refused.
    EXPECT_THROW(t.adcOffsetTables.at(1, 0, 0, 0, 0), std::out_of_range);

    velmora_hw_props props{};
    velmora_hw_props_ex_01 ex{};
    props.nsources = 2;
    props.ngains = 4;
    props.nchans = 16;
    props.nstimuli = 2;
    // A maximum of -1 means there is no high-pass setting. It must become a filter count of 0, the
    // same shape as configuration 1 above.
    ex.hpf_value_max = -1;
    const CalibrationShape s = CalibrationShape::of(props, ex);
    EXPECT_EQ(s.filters, 0);
    EXPECT_EQ(s.channels, 16);
}

} // namespace
