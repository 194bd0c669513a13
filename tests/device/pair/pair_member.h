// The member device of the pair suites: a test device that notes every operation a pair routes
// to it, with the channel as it arrived, in a journal shared by both members (so the order of
// A's and B's calls shows), on which thread it ran, and fails on command. The operations that
// take a channel check it first, as every device does, so a channel beyond the member is
// refused by the member.
#pragma once

#include "test_support.h"

#include <boost/thread/thread.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmora_test {

// What both members noted, in order, as "A: op args" / "B: op args".
class Journal {
public:
    void add(const std::string& entry, boost::thread::id thread) {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        entryThreads_.push_back(thread);
        threads_.insert(thread);
    }
    std::vector<std::string> entries() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // The thread of each entry, in the order of entries().
    std::vector<boost::thread::id> entryThreads() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entryThreads_;
    }
    std::set<boost::thread::id> threads() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        entryThreads_.clear();
        threads_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<boost::thread::id> entryThreads_;
    std::set<boost::thread::id> threads_;
};

// Two parties meet: each arrival waits until the other has arrived too. The wait is bounded
// only so that a pair that runs its members one after the other fails the test instead of
// hanging it; `met` tells whether both were inside at the same time.
class Rendezvous {
public:
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= 2; })) {
            missed_ = true;
        }
    }
    bool met() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return arrived_ >= 2 && !missed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool missed_ = false;
};

class PairMember : public TestDevice {
public:
    // Described as a device whose answers let the pair's checks before acting pass for the
    // arguments the suites use (three user configurations, levels of +-1 V, durations up to
    // 10 s on a 10 us grid, a 10 us sample period): what the suites look at is the routing.
    PairMember(const char* name, Journal& journal, DeviceShape shape)
        : TestDevice(shape), name_(name), journal_(journal) {
        hwProps.user_config_count = 3;
        hwProps.max_stimulus_segments = 64;
        hwProps.stimulus_delta_count_max = 16;
        hwProps.stimulus_repeat_count_max = 16;
        hwProps.stimulus_value_min = -1.0;
        hwProps.stimulus_value_max = 1.0;
        hwProps.stimulus_value_lsb = 1.0 / 32768;
        hwProps.stimulus_segment_duration_lsb = 1e-5;
        hwProps.stimulus_segment_duration_max = 10.0;
        hwProps.sample_period_min = 1e-5;
    }

    // The entry (without the "A: " prefix) that throws failWith instead of being noted.
    std::string failEntry;
    VELMORA_ERRNUM failWith = VELMORA_ERR_INTERNAL;
    // Throws a standard exception instead (for the 16 of the frame).
    bool failStd = false;
    // Called at every noted operation (before it is noted), e.g. to meet the other member.
    std::function<void(const std::string&)> onEntry;
    // Answers.
    bool acquiring = false;
    bool continuousRun = false;
    unsigned available = 0;
    VELMORA_ERRNUM userConfigResult = VELMORA_ERR_OK;
    VELMORA_ERRNUM startResult = VELMORA_ERR_OK;
    VELMORA_ERRNUM artifactResult = VELMORA_ERR_OK;
    VELMORA_ERRNUM regResult = VELMORA_ERR_OK;
    // Diagnostics messages the run adds.
    std::vector<std::u16string> passes;
    std::vector<std::u16string> failures;

    // ---- Routed by channel ---------------------------------------------------------------
    VELMORA_ERRNUM ChannelSetGain(int c, int g) override {
        checkChannel(c, true);
        note("ChannelSetGain", c, g);
        return regResult;
    }
    VELMORA_ERRNUM ChannelGetGain(int c, int* g) override {
        checkChannel(c, true);
        note("ChannelGetGain", c);
        *g = 100 + c;
        return VELMORA_ERR_OK;
    }
    VELMORA_ERRNUM ChannelSetGain1(int c, int v) override {
        checkChannel(c, true);
        note("ChannelSetGain1", c, v);
        return VELMORA_ERR_OK;
    }
    VELMORA_ERRNUM ChannelSetHPF(int c, int v) override {
        checkChannel(c, true);
        note("ChannelSetHPF", c, v);
        return VELMORA_ERR_OK;
    }
    VELMORA_ERRNUM ChannelSetReg(VELMORA_REGISTER reg, int c, double v, bool percent) override {
        checkChannel(c, true);
        note("ChannelSetReg", static_cast<int>(reg), c, v, percent);
        return VELMORA_ERR_OK;
    }
    VELMORA_ERRNUM ChannelGetRegEnable(VELMORA_REGISTER reg, int c, bool* on) override {
        checkChannel(c, true);
        note("ChannelGetRegEnable", static_cast<int>(reg), c);
        *on = c % 2 == 1;
        return VELMORA_ERR_OK;
    }
    VELMORA_ERRNUM ChannelSetDigitalLeak(int c, double v) override {
        checkChannel(c, true);
        note("ChannelSetDigitalLeak", c, v);
        return VELMORA_ERR_OK;
    }
    VELMORA_ERRNUM ChannelGetBoostEnableSupported(bool* supported) override {
        note("ChannelGetBoostEnableSupported");
        *supported = boostSupported;
        return VELMORA_ERR_OK;
    }
    bool boostSupported = true;
    void enableChannel(int c, bool on) override {
        checkChannel(c, true);
        note("enableChannel", c, on);
    }
    void setStimulusSelect(int c, int s, bool write) override {
        checkChannel(c, true);
        note("setStimulusSelect", c, s, write);
    }
    void setGain(int c, int g, bool write) override {
        checkChannel(c, true);
        note("setGain", c, g, write);
    }
    int getSource(int c) override {
        checkChannel(c, true);
        note("getSource", c);
        return 10 + c;
    }
    VELMORA_ERRNUM getAcquireError(int c) override {
        note("getAcquireError", c);
        return TestDevice::getAcquireError(c);
    }
    unsigned getSamplesAvailable(int c) override {
        checkChannel(c, true);
        note("getSamplesAvailable", c);
        return available;
    }
    using TestDevice::read;
    unsigned read(int c, double*, std::int64_t n, std::uint64_t*, bool*) override {
        checkChannel(c, false);
        note("read", c, static_cast<int>(n));
        return static_cast<unsigned>(n);
    }
    void enableAutoZero(int c, bool on, int window) override {
        checkChannel(c, true);
        note("enableAutoZero", c, on, window);
    }
    void swFilterSet(std::vector<double> kernel, int c) override {
        checkChannel(c, true);
        note("swFilterSet", static_cast<int>(kernel.size()), c);
    }
    bool readClipDetect(int c) override {
        checkChannel(c, false);
        note("readClipDetect", c);
        return c == 1;
    }
    void autoArtifactSet(int c, const double*, int size) override {
        checkChannel(c, false);
        note("autoArtifactSet", c, size);
    }
    void autoCompOffsetAdjustModeSet(int c, int mode) override {
        checkChannel(c, true);
        note("autoCompOffsetAdjustModeSet", c, mode);
    }

    // ---- A only, both agree, A then B -----------------------------------------------------
    VELMORA_ERRNUM GetRegProps(VELMORA_REGISTER reg, velmora_reg_props*) override {
        note("GetRegProps", static_cast<int>(reg));
        return VELMORA_ERR_OK;
    }
    const char16_t* getGainLabel(int g) override {
        note("getGainLabel", g);
        return name_[0] == 'A' ? u"A gain" : u"B gain";
    }
    int getHWVersion() override {
        note("getHWVersion");
        return name_[0] == 'A' ? 11 : 22;
    }
    bool isAcquiring() override {
        note("isAcquiring");
        return acquiring;
    }
    bool isContinuous() override {
        note("isContinuous");
        return continuousRun;
    }
    void setTelegraphEnable(bool on) override { note("setTelegraphEnable", on); }
    void updateTelegraphs() override { note("updateTelegraphs"); }
    void setDebugOutput(bool on) override { note("setDebugOutput", on); }
    VELMORA_ERRNUM startAcquire(int m, bool cont, bool stim, bool contStim, bool trig,
                                bool internal) override {
        note("startAcquire", m, cont, stim, contStim, trig, internal);
        return startResult;
    }
    VELMORA_ERRNUM setUserConfig(int uc) override {
        note("setUserConfig", uc);
        hwProps.nchans = nextChannelCount > 0 ? nextChannelCount : hwProps.nchans;
        return userConfigResult;
    }
    int nextChannelCount = 0;
    VELMORA_ERRNUM autoArtifactDecayStart(double f) override {
        note("autoArtifactDecayStart", f);
        return artifactResult;
    }
    VELMORA_ERRNUM calibrateAll() override {
        note("calibrateAll");
        return VELMORA_ERR_OK;
    }
    void autoCalibrateEnable(bool on) override { note("autoCalibrateEnable", on); }

    // ---- Both at once ----------------------------------------------------------------------
    void setAcquireBufferSize(unsigned n) override {
        note("setAcquireBufferSize", static_cast<int>(n));
    }
    void autoCalibrate(bool on, int s) override { note("autoCalibrate", on, s); }
    void autoCalibrateHook(bool on, int s) override { note("autoCalibrateHook", on, s); }
    void autoScale(bool on, int s) override { note("autoScale", on, s); }
    void autoOffset(double step, int s) override { note("autoOffset", step, s); }
    void autoCompensate(double vHold, double, double, double, bool useLeak, bool reserved, bool,
                        bool, bool, bool, bool, bool updateArtifact, double, int iterations,
                        int stimulus) override {
        note("autoCompensate", vHold, useLeak, reserved, updateArtifact, iterations, stimulus);
    }
    using TestDevice::autoCompensate;
    void autoArtifactEnable(bool on, int s) override { note("autoArtifactEnable", on, s); }
    void setUtilityDAC(double v, int i) override { note("setUtilityDAC", v, i); }
    void setTriggerOut(int i) override { note("setTriggerOut", i); }
    void setTriggerInMode(bool activeHigh, double debounce) override {
        note("setTriggerInMode", activeHigh, debounce);
        TestDevice::setTriggerInMode(activeHigh, debounce);
    }
    void setStimulusHold(double v, int s) override { note("setStimulusHold", v, s); }
    void setVcmd(const OrvanecAPI::Vcmd& vcmd, int s) override {
        note("setVcmd", static_cast<int>(vcmd.segment_count()), s);
    }
    void startStimulus(int* list, int count, bool start, bool cont, int m, bool internal) override {
        std::string l;
        for (int i = 0; i < count; ++i) {
            l += (i ? "," : "") + std::to_string(list[i]);
        }
        listSeen = list;
        note("startStimulus", l, count, start, cont, m, internal);
    }
    const int* listSeen = nullptr;
    void stopStimulus(int s, bool cont) override { note("stopStimulus", s, cont); }
    void stopAcquire() override { note("stopAcquire"); }
    void setDACValue(int dac, int code) override { note("setDACValue", dac, code); }
    void doZap(double amplitude, double duration, int* list, int count) override {
        std::string l;
        for (int i = 0; i < count; ++i) {
            l += (i ? "," : "") + std::to_string(list[i]);
        }
        note("doZap", amplitude, duration, l);
    }
    VELMORA_ERRNUM autoArtifactUpdate(double hl, double, double, double, int it, int s) override {
        note("autoArtifactUpdate", hl, it, s);
        return artifactResult;
    }

    // ---- Diagnostics -------------------------------------------------------------------------
    void DiagnosticsRunBoard() override {
        note("DiagnosticsRunBoard");
        for (const auto& m : passes) {
            diagnosticsPassMessages.push_back(m);
        }
        for (const auto& m : failures) {
            diagnosticsFailureMessages.push_back(m);
        }
    }

private:
    template <class... Args>
    void note(const std::string& op, const Args&... args) {
        std::ostringstream text;
        text << op;
        ((text << " " << args), ...);
        const std::string entry = text.str();
        if (onEntry) {
            onEntry(entry);
        }
        if (!failEntry.empty() && entry == failEntry) {
            if (failStd) {
                throw std::runtime_error("member failed");
            }
            throw failWith;
        }
        journal_.add(std::string(name_) + ": " + entry, boost::this_thread::get_id());
    }

    const char* name_;
    Journal& journal_;
};

} // namespace velmora_test
