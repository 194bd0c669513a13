// The test device of every suite: a Hardware that records what it is sent and fails on
// command. It records
// - every raw register write (the four send operations of the register endpoints), in order,
//   in `writes`; failSend makes one of them throw instead;
// - every call that the interface's generic bodies and the register slots make into the back
//   end (offset correction, telegraphs, user configuration, the calibration and compensation
//   procedures, acquisition control), as one text entry each in `calls`; the entry equal to
//   `failOn` throws `failCode` instead of being recorded.
// Everything else is the interface's own body, so a test of a generic body runs the code the
// back ends inherit. A test that wants the interface's default of a recorded operation calls
// it qualified (device.Hardware::setUserConfig(0)).
#pragma once

#include "device/hardware.h"
#include "vmu/vmu.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora_test {

// Channel argument that addresses every channel.
inline constexpr int kAll = 0x8000;

// The bus a raw register write went to.
enum class Bus {
    fpga,  // sendReg
    i2c,   // sendI2C
    i2cio, // sendI2Cio
    amp    // sendAmpReg (channel -1)
};

struct Write {
    Bus bus;
    int channel;
    int address;
    int code;
    std::u16string label;

    bool operator==(const Write& o) const {
        return bus == o.bus && channel == o.channel && address == o.address && code == o.code &&
               label == o.label;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Write& w) {
    static const char* const names[] = {"fpga", "i2c", "i2cio", "amp"};
    return os << "{" << names[static_cast<int>(w.bus)] << " ch=" << w.channel
              << " addr=" << w.address << " code=" << w.code << " '" << vmu::narrow(w.label)
              << "'}";
}

// How a test device is made: its handle, its counts (written into hwProps) and its model.
struct DeviceShape {
    int handle = 0;
    int channels = 4;
    int stimuli = 2;
    int gains = 4;
    VELMORA_HW_MODEL model = VELMORA_HW_MODEL_ORVANE;
};

class TestDevice : public OrvanecAPI::Hardware {
public:
    // One channel object per channel, one stimulus object per stimulus, and a register set
    // whose absent-register stand-ins are sized for the channel count.
    explicit TestDevice(const DeviceShape& shape = {}) : Hardware(shape.handle) {
        identity.model = shape.model;
        hwProps.hw_model = shape.model;
        hwProps.nchans = shape.channels;
        hwProps.nstimuli = shape.stimuli;
        hwProps.ngains = shape.gains;
        for (int c = 0; c < shape.channels; ++c) {
            channels.emplace_back(this, c);
        }
        for (int s = 0; s < shape.stimuli; ++s) {
            vcmds.emplace_back(this);
        }
        // Members built while the channel count was still unknown are rebuilt for it.
        registers.resetToNull();
    }

    // ---- Raw register writes -------------------------------------------------------------

    void sendAmpReg(int address, int value, const char16_t* label) override {
        recordWrite(Bus::amp, -1, address, value, label);
    }
    void sendReg(int channel, int address, int value, const char16_t* label) override {
        recordWrite(Bus::fpga, channel, address, value, label);
    }
    void sendI2C(int channel, int address, int value, const char16_t* label) override {
        recordWrite(Bus::i2c, channel, address, value, label);
    }
    void sendI2Cio(int channel, int address, int value, const char16_t* label) override {
        recordWrite(Bus::i2cio, channel, address, value, label);
    }

    // The send with this index (counted from 0 over all sends) throws `code` instead of being
    // recorded.
    void failSend(std::size_t index, VELMORA_ERRNUM code) {
        failAt = index;
        failSendCode = code;
    }

    std::vector<Write> writes;
    std::size_t sendCount = 0;
    // Called after each recorded write (tests use it to watch the order of events).
    std::function<void(const Write&)> onWrite;

    // ---- Calls into the back end -----------------------------------------------------------

    void applyChannelOffsets(int channel) override {
        record("offsets " + std::to_string(channel));
        offsetCalls.push_back(channel);
    }
    void updateTelegraphs() override {
        record("updateTelegraphs");
        ++telegraphCalls;
    }
    VELMORA_ERRNUM setUserConfig(int uc) override {
        record("setUserConfig " + std::to_string(uc));
        identity.userConfig = uc;
        return VELMORA_ERR_OK;
    }
    void autoCalibrateEnable(bool enable) override {
        record(std::string("autoCalibrateEnable ") + (enable ? "1" : "0"));
        autoCalibrateEnabled = enable;
    }
    void autoScaleEnable(bool enable) override {
        record(std::string("autoScaleEnable ") + (enable ? "1" : "0"));
        autoScaleEnabled = enable;
    }
    void autoCalibrate(bool enable, int stimulus) override {
        record("autoCalibrate " + std::to_string(enable) + " " + std::to_string(stimulus));
    }
    void autoScale(bool enable, int stimulus) override {
        record("autoScale " + std::to_string(enable) + " " + std::to_string(stimulus));
    }
    void autoCompensate(double vHold, double, double, double, bool useLeak, bool reserved, bool,
                        bool, bool, bool, bool, bool updateArtifact, double, int iterations,
                        int stimulus) override {
        record("autoCompensate " + std::to_string(vHold) + " " + std::to_string(useLeak) +
               std::to_string(reserved) + std::to_string(updateArtifact) + " " +
               std::to_string(iterations) + " " + std::to_string(stimulus));
    }
    using Hardware::autoCompensate;

    VELMORA_ERRNUM startAcquire(int, bool, bool, bool, bool, bool) override {
        record("startAcquire");
        return VELMORA_ERR_OK;
    }
    void stopAcquire() override { record("stopAcquire"); }
    bool isAcquiring() override { return false; }
    bool isContinuous() override { return false; }
    void setTelegraphEnable(bool enable) override {
        record(std::string("setTelegraphEnable ") + (enable ? "1" : "0"));
    }

    // ---- Acquisition channels ---------------------------------------------------------------
    // The holding level of each stimulus and the acquisition error, settable by a test, and
    // locked access to the channel settings that a test reads or sets directly.

    // holds[s] is the holding level of stimulus s; a stimulus beyond the vector holds 0.0.
    double getStimulusHold(int stimulus) override {
        if (stimulus >= 0 && static_cast<std::size_t>(stimulus) < holds.size()) {
            return holds[static_cast<std::size_t>(stimulus)];
        }
        return 0.0;
    }
    // acquireError when set; else VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW when the channel's queue
    // overflowed; else VELMORA_ERR_OK. Takes no channel lock (the channel's read holds it).
    VELMORA_ERRNUM getAcquireError(int channel) override {
        if (acquireError != VELMORA_ERR_OK) {
            return acquireError;
        }
        if (channel >= 0 && static_cast<std::size_t>(channel) < channels.size() &&
            channels[static_cast<std::size_t>(channel)].overflow.load()) {
            return VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
        }
        return VELMORA_ERR_OK;
    }
    // Whether the device plays its stimuli on their own (a channel waiting for its stimulus
    // drops words).
    void setSupportsAsyncStimulus(bool on) { hwProps.supports_async_stimulus = on; }

    double channelScale(int channel) {
        OrvanecAPI::AcquisitionChannel* q = getQueue(channel);
        const vmu::LockGuard lock(q->lock);
        return q->scale;
    }
    void setChannelScale(int channel, double scale) {
        OrvanecAPI::AcquisitionChannel* q = getQueue(channel);
        const vmu::LockGuard lock(q->lock);
        q->scale = scale;
    }
    std::uint32_t channelQueueLimit(int channel) {
        OrvanecAPI::AcquisitionChannel* q = getQueue(channel);
        const vmu::LockGuard lock(q->lock);
        return q->queueLimit;
    }

    std::vector<double> holds;
    std::atomic<VELMORA_ERRNUM> acquireError{VELMORA_ERR_OK};

    // ---- End of the acquisition channel block ----------------------------------------------

    // ---- Acquisition exports: the operations they forward to -----------------------------
    //
    // Recorded in `calls` with their arguments, flags as 0 or 1, e.g.
    // "startStimulus [1,0] 2 0 1 7 0" (list, count, start, continuous, multiplier, internal
    // run) or "setUtilityDAC 1.25 3". getOffsets fills channel c with 100 x gain + c;
    // both offset operations return offsetsResult.

    void startStimulus(int* stimuli, int count, bool start, bool continuous, int multiplier,
                       bool internalRun) override {
        stimulusList = stimuli;
        std::string list = "[";
        for (int i = 0; i < count; ++i) {
            list += (i > 0 ? "," : "") + std::to_string(stimuli[i]);
        }
        record("startStimulus " + list + "] " + std::to_string(count) + " " + flag(start) + " " +
               flag(continuous) + " " + std::to_string(multiplier) + " " + flag(internalRun));
    }
    void stopStimulus(int stimulus, bool continuous) override {
        record("stopStimulus " + std::to_string(stimulus) + " " + flag(continuous));
    }
    void enableChannel(int channel, bool enable) override {
        record("enableChannel " + std::to_string(channel) + " " + flag(enable));
    }
    void setUtilityDAC(double value, int index) override {
        std::ostringstream text;
        text << "setUtilityDAC " << value << " " << index;
        record(text.str());
    }
    VELMORA_ERRNUM getOffsets(int gain, double* offsets) override {
        record("getOffsets " + std::to_string(gain));
        for (int c = 0; c < hwProps.nchans; ++c) {
            offsets[c] = 100.0 * gain + c;
        }
        return offsetsResult;
    }
    VELMORA_ERRNUM setOffsets(int gain, const double* offsets) override {
        std::ostringstream text;
        text << "setOffsets " << gain;
        for (int c = 0; c < hwProps.nchans; ++c) {
            text << " " << offsets[c];
        }
        record(text.str());
        return offsetsResult;
    }

    // The list pointer of the last startStimulus call.
    const int* stimulusList = nullptr;
    VELMORA_ERRNUM offsetsResult = VELMORA_ERR_OK;

    static std::string flag(bool on) { return on ? "1" : "0"; }

    // ---- End of the acquisition exports' operations ----------------------------------------

    std::vector<std::string> calls;
    // The entry that throws failCode instead of being recorded; empty: none.
    std::string failOn;
    VELMORA_ERRNUM failCode = VELMORA_ERR_INTERNAL;
    // The channels of the applyChannelOffsets calls, and the number of updateTelegraphs calls.
    std::vector<int> offsetCalls;
    int telegraphCalls = 0;

private:
    void record(const std::string& entry) {
        if (!failOn.empty() && entry == failOn) {
            throw failCode;
        }
        calls.push_back(entry);
    }
    void recordWrite(Bus bus, int channel, int address, int code, const char16_t* label) {
        const std::size_t index = sendCount++;
        if (failAt && *failAt == index) {
            throw failSendCode;
        }
        writes.push_back(Write{bus, channel, address, code, label ? label : u""});
        if (onWrite) {
            onWrite(writes.back());
        }
    }

    std::optional<std::size_t> failAt;
    VELMORA_ERRNUM failSendCode = VELMORA_ERR_OK;
};

// Records the channels a change signal fires with.
struct SignalLog {
    explicit SignalLog(OrvanecAPI::IRegister& reg) {
        reg.getSignal().connect([this](int channel) { channels.push_back(channel); });
    }
    std::vector<int> channels;
};

} // namespace velmora_test
