// A test device for the automatic procedures' frame: its acquisitions deliver scripted samples
// into the channels' internal queues (as a back end's threads do during an internal run), its
// acquisition state is set by the test, and it records the calls of the frame in order.
#pragma once

#include "auto_compensation/auto_frame.h"
#include "test_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace procedures_test {

using velmora_test::DeviceShape;
using velmora_test::TestDevice;

class SweepDevice : public TestDevice {
public:
    explicit SweepDevice(const DeviceShape& shape = {}) : TestDevice(shape) {
        holds.assign(static_cast<std::size_t>(shape.stimuli), 0.0);
        hwProps.sample_period_min = 1e-4;
        // Stimuli of up to 64 segments, as the modules and the Kovo load.
        hwProps.max_stimulus_segments = 64;
    }

    // Puts exactly these channels into the set of a stimulus.
    void follow(int stimulus, const std::vector<int>& list) {
        const vmu::LockGuard lock(stimulusChannelsMutex);
        stimulusChannels.assign(static_cast<std::size_t>(hwProps.nstimuli) + 1, {});
        stimulusChannels[static_cast<std::size_t>(stimulus)].insert(list.begin(), list.end());
    }

    std::uint64_t getStimulusSampleCount(int, double samplePeriod) override {
        lastPeriod = samplePeriod;
        return sampleCount;
    }
    VELMORA_ERRNUM startAcquire(int multiplier, bool continuous, bool startStimuli,
                                bool continuousStimuli, bool startOnTrigger,
                                bool internalRun) override {
        log.push_back("startAcquire " + std::to_string(multiplier) + " " + flag(continuous) + " " +
                      flag(startStimuli) + " " + flag(continuousStimuli) + " " +
                      flag(startOnTrigger) + " " + flag(internalRun));
        if (startFails != VELMORA_ERR_OK) {
            return startFails;
        }
        deliver();
        return VELMORA_ERR_OK;
    }
    void startStimulus(int* stimuli, int count, bool start, bool continuous, int multiplier,
                       bool internalRun) override {
        std::string list;
        for (int i = 0; i < count; ++i) {
            list += (i > 0 ? "," : "") + std::to_string(stimuli[i]);
        }
        log.push_back("startStimulus [" + list + "] " + flag(start) + " " + flag(continuous) + " " +
                      std::to_string(multiplier) + " " + flag(internalRun));
        // During a running continuous acquisition the stimulus run is what delivers.
        if (acquiring) {
            deliver();
        }
    }
    void stopAcquire() override { log.push_back("stopAcquire"); }
    bool isAcquiring() override { return acquiring; }
    bool isContinuous() override { return runsContinuous; }

    void setStimulusHold(double value, int stimulus) override {
        std::ostringstream text;
        text << "setStimulusHold " << value << " " << stimulus;
        log.push_back(text.str());
        if (holdFails != VELMORA_ERR_OK) {
            throw holdFails;
        }
        holds.at(static_cast<std::size_t>(stimulus)) = value;
    }
    void setVcmd(const OrvanecAPI::Vcmd& vcmd, int stimulus) override {
        log.push_back("setVcmd " + std::to_string(vcmd.segment_count()) + " " +
                      std::to_string(stimulus));
        vcmds.at(static_cast<std::size_t>(stimulus)) = vcmd;
    }

    // The samples of each channel's sweep (a channel without an entry gets sampleCount zeros;
    // `delivered` cuts a channel short).
    // sweeps[k], when given, replaces `samples` for the k-th delivery.
    void deliver() {
        const std::size_t k = deliveries++;
        if (k < sweeps.size()) {
            samples = sweeps[k];
        }
        for (int c = 0; c < hwProps.nchans; ++c) {
            OrvanecAPI::AcquisitionChannel* q = getQueue(c);
            std::vector<std::int16_t> words =
                samples.count(c) ? samples[c]
                                 : std::vector<std::int16_t>(static_cast<std::size_t>(sampleCount));
            if (delivered.count(c)) {
                words.resize(static_cast<std::size_t>(delivered[c]));
            }
            {
                const vmu::LockGuard lock(q->lock);
                q->internalQueue.clear();
                for (std::int16_t w : words) {
                    q->internalQueue.push_back(w);
                }
            }
            q->condition.notify_all();
        }
    }

    std::uint64_t sampleCount = 12;
    std::map<int, std::vector<std::int16_t>> samples;
    std::map<int, int> delivered;
    std::vector<std::map<int, std::vector<std::int16_t>>> sweeps;
    std::size_t deliveries = 0;
    bool acquiring = false;
    bool runsContinuous = false;
    double lastPeriod = 0.0;
    VELMORA_ERRNUM startFails = VELMORA_ERR_OK;
    VELMORA_ERRNUM holdFails = VELMORA_ERR_OK;
    std::vector<std::string> log;
};

// Runs each test in an empty working directory of its own, with no trace stream installed
// afterwards and pauses scaled to nothing.
class WorkDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora_procedures_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        vmu::set_sleep_scale(0.0);
    }
    void TearDown() override {
        vmu::set_trace_stream(nullptr);
        std::filesystem::current_path(saved_);
        std::filesystem::remove_all(dir_);
    }
    // The names of the files in the working directory.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    std::filesystem::path saved_;
    std::filesystem::path dir_;
};

} // namespace procedures_test
