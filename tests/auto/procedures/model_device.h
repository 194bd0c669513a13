// A device with a real model's register table whose sweeps are a linear model of the amplifier:
// each internal acquisition delivers, for every channel, `sampleCount` samples that a function
// of the test computes from the device's present settings (registers, gain, source, the
// stimulus DAC reference, the holding level). Acquisitions can be made to fail or to come up
// short at a given sweep. Everything else is the interface's own body.
#pragma once

#include "calib_device.h"

#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace procedures_test {

using velmora_test::CalibDevice;
using velmora_test::ConfigShape;

class ModelDevice : public CalibDevice {
public:
    using CalibDevice::CalibDevice;

    // The raw count of channel c at sample i of a sweep of n samples.
    using Signal = std::function<double(ModelDevice& d, int c, int i, int n)>;

    std::uint64_t getStimulusSampleCount(int, double) override { return sampleCount; }
    bool isAcquiring() override { return false; }
    bool isContinuous() override { return false; }

    VELMORA_ERRNUM startAcquire(int, bool, bool, bool, bool, bool) override {
        const int sweep = sweeps++;
        events.push_back("sweep");
        if (failAtSweep && *failAtSweep == sweep) {
            return failCode;
        }
        const int n = static_cast<int>(sampleCount);
        for (int c = 0; c < hwProps.nchans; ++c) {
            OrvanecAPI::AcquisitionChannel* q = getQueue(c);
            const int count = shortAtSweep && *shortAtSweep == sweep ? n / 2 : n;
            {
                const vmu::LockGuard lock(q->lock);
                q->internalQueue.clear();
                for (int i = 0; i < count; ++i) {
                    const double v = signal ? std::round(signal(*this, c, i, n)) : 0.0;
                    q->internalQueue.push_back(static_cast<std::int16_t>(v));
                }
            }
            q->condition.notify_all();
        }
        return VELMORA_ERR_OK;
    }
    void stopAcquire() override { events.push_back("stop"); }

    void setStimulusHold(double value, int stimulus) override {
        holds.resize(static_cast<std::size_t>(hwProps.nstimuli), 0.0);
        holds.at(static_cast<std::size_t>(stimulus)) = value;
    }
    void setVcmd(const OrvanecAPI::Vcmd& vcmd, int stimulus) override {
        vcmds.at(static_cast<std::size_t>(stimulus)) = vcmd;
    }
    void sendAmpReg(int address, int value, const char16_t* label) override {
        CalibDevice::sendAmpReg(address, value, label);
        if (address == 64) {
            reference = value;
            references.push_back(value);
        }
    }
    void autoCompensate(double vHold, double, double vStep, double, bool, bool, bool, bool, bool,
                        bool, bool, bool, double, int iterations, int stimulus) override {
        std::ostringstream text;
        text << "autoCompensate " << vHold << " " << vStep << " " << iterations << " " << stimulus;
        events.push_back(text.str());
    }
    using Hardware::autoCompensate;

    // The holding level of a stimulus (0.0 before any was set).
    double holdOf(int stimulus) const {
        return static_cast<std::size_t>(stimulus) < holds.size()
                   ? holds[static_cast<std::size_t>(stimulus)]
                   : 0.0;
    }

    Signal signal;
    std::uint64_t sampleCount = 300;
    int sweeps = 0;
    std::optional<int> failAtSweep;
    std::optional<int> shortAtSweep;
    VELMORA_ERRNUM failCode = VELMORA_ERR_HW_BUFFER_OVERFLOW;
    int reference = 2048;
    std::vector<int> references;
    std::vector<std::string> events;
};

// What a thrown code was; VELMORA_ERR_OK when nothing was thrown.
template <class F>
VELMORA_ERRNUM thrownBy(F&& f) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

} // namespace procedures_test
