// A device double that records every raw register write it receives, in order, and can be
// told to fail one of them.
#pragma once

#include "hardware.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora_test {

enum class Bus {
    fpga,
    i2c,
    i2cio,
    amp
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

class RecordingHardware : public OrvanecAPI::Hardware {
public:
    explicit RecordingHardware(int nchans = 4, int model_ = VELMORA_HW_MODEL_ORVANE) : Hardware(0) {
        model = model_;
        hwProps.hw_model = static_cast<VELMORA_HW_MODEL>(model_);
        hwProps.nchans = nchans;
        for (int c = 0; c < nchans; ++c) {
            channels.emplace_back(this, c);
        }
        // Members built while the channel count was still unknown are rebuilt for it.
        registers.resetToNull();
    }

    void sendAmpReg(int address, int value, const char16_t* label) override {
        record(Bus::amp, -1, address, value, label);
    }
    void sendReg(int channel, int address, int value, const char16_t* label) override {
        record(Bus::fpga, channel, address, value, label);
    }
    void sendI2C(int channel, int address, int value, const char16_t* label) override {
        record(Bus::i2c, channel, address, value, label);
    }
    void sendI2Cio(int channel, int address, int value, const char16_t* label) override {
        record(Bus::i2cio, channel, address, value, label);
    }
    void applyChannelOffsets(int channel) override { offsetCalls.push_back(channel); }
    void updateTelegraphs() override { ++telegraphCalls; }

    VELMORA_ERRNUM getAcquireError(int) override { return VELMORA_ERR_OK; }
    VELMORA_ERRNUM startAcquire(int, bool, bool, bool, bool, bool) override {
        return VELMORA_ERR_OK;
    }
    void stopAcquire() override {}
    bool isAcquiring() override { return false; }
    bool isContinuous() override { return false; }
    void setTelegraphEnable(bool) override {}

    // The send with this index (counted from 0 over all sends) throws `failCode` instead of
    // being recorded.
    void failSend(std::size_t index, VELMORA_ERRNUM code) {
        failAt = index;
        failCode = code;
    }

    std::vector<Write> writes;
    std::vector<int> offsetCalls;
    int telegraphCalls = 0;
    std::size_t sendCount = 0;
    // Called after each recorded write (tests use it to watch the order of events).
    std::function<void(const Write&)> onWrite;

private:
    void record(Bus bus, int channel, int address, int code, const char16_t* label) {
        const std::size_t index = sendCount++;
        if (failAt && *failAt == index) {
            throw failCode;
        }
        writes.push_back(Write{bus, channel, address, code, label ? label : u""});
        if (onWrite) {
            onWrite(writes.back());
        }
    }

    std::optional<std::size_t> failAt;
    VELMORA_ERRNUM failCode = VELMORA_ERR_OK;
};

// Records the channels a change signal fires with.
struct SignalLog {
    explicit SignalLog(OrvanecAPI::IRegister& reg) {
        reg.getSignal().connect([this](int channel) { channels.push_back(channel); });
    }
    std::vector<int> channels;
};

inline constexpr int kAll = 0x8000;

} // namespace velmora_test
