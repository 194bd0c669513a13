// What the measuring procedures put back: single registers of the channels they measure, the
// channels' gain, source and high-pass settings, and the scale calibration's guard of those
// settings with the leak. A procedure that fails leaves the device as it found it, so a
// compensation or trim register is never left at a test setting (full-scale compensation can
// make a head stage ring).
#pragma once

#include "device/hardware.h"

#include <utility>
#include <vector>

namespace OrvanecAPI {

// Values of single registers of single channels, written back in reverse order of saving.
class SavedRegisters {
public:
    void save(IRegisterDouble* reg, int channel) {
        doubles_.push_back({reg, channel, reg->getValue(channel)});
        order_.push_back(false);
    }
    void save(IRegisterInt* reg, int channel) {
        ints_.push_back({reg, channel, reg->getValue(channel)});
        order_.push_back(true);
    }
    // Writes every saved value back; a write that fails is skipped (its location line is
    // written by the failing operation) so that the others still happen. Runs on the way out
    // of a failed procedure, whose own failure is the one its caller sees.
    void restoreQuietly() noexcept {
        std::size_t d = doubles_.size();
        std::size_t i = ints_.size();
        for (std::size_t k = order_.size(); k-- > 0;) {
            try {
                if (order_[k]) {
                    const IntEntry& e = ints_[--i];
                    e.reg->setValue(e.channel, e.value);
                } else {
                    const DoubleEntry& e = doubles_[--d];
                    e.reg->setValue(e.channel, e.value);
                }
            } catch (...) {
                // Dropped: see above.
            }
        }
    }

private:
    struct DoubleEntry {
        IRegisterDouble* reg;
        int channel;
        double value;
    };
    struct IntEntry {
        IRegisterInt* reg;
        int channel;
        int value;
    };
    std::vector<DoubleEntry> doubles_;
    std::vector<IntEntry> ints_;
    std::vector<bool> order_;
};

// The gain, source and high-pass value of each listed channel, put back in that order per
// channel (setGain with register writing, setSource, ChannelSetHPF).
class SavedChannelSettings {
public:
    SavedChannelSettings(Hardware& hw, std::vector<int> channels)
        : hw_(hw), channels_(std::move(channels)) {
        for (int c : channels_) {
            Setting s{};
            s.gain = hw_.getGain(c);
            s.source = hw_.getSource(c);
            hw_.ChannelGetHPF(c, &s.filter);
            settings_.push_back(s);
        }
    }
    // Throws the first failure.
    void restore() {
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            restoreChannel(i);
        }
    }
    // Every channel is tried; failures are dropped (see SavedRegisters::restoreQuietly).
    void restoreQuietly() noexcept {
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            try {
                restoreChannel(i);
            } catch (...) {
                // Dropped.
            }
        }
    }
    // Only the gains, as the ADC offset calibration's failure path has always done first.
    void restoreGainsQuietly() noexcept {
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            try {
                hw_.setGain(channels_[i], settings_[i].gain, true);
            } catch (...) {
                // Dropped.
            }
        }
    }

private:
    struct Setting {
        int gain;
        int source;
        int filter;
    };
    void restoreChannel(std::size_t i) {
        const int c = channels_[i];
        hw_.setGain(c, settings_[i].gain, true);
        hw_.setSource(c, settings_[i].source);
        hw_.ChannelSetHPF(c, settings_[i].filter);
    }

    Hardware& hw_;
    std::vector<int> channels_;
    std::vector<Setting> settings_;
};

// The scale calibration's guard: saves the leak, gain, source and high-pass value of every
// channel of the device, and puts them back on the channels that follow the stimulus (leak,
// digital leak 0, gain with register writing, source, high-pass value). Not copyable.
class RestoreChannelSettingsOnDestruction {
public:
    RestoreChannelSettingsOnDestruction(Hardware* hw, int stimulus);
    // Restores unless restore() already did; failures are dropped (the procedure is then
    // either already failing or past its explicit restore()).
    ~RestoreChannelSettingsOnDestruction();
    RestoreChannelSettingsOnDestruction(const RestoreChannelSettingsOnDestruction&) = delete;
    RestoreChannelSettingsOnDestruction&
    operator=(const RestoreChannelSettingsOnDestruction&) = delete;

    // Once only; throws the first failure after trying every channel.
    void restore();

private:
    Hardware* hw_;
    int stimulus_;
    std::vector<double> leak_;
    std::vector<int> gain_;
    std::vector<int> source_;
    std::vector<int> filter_;
    bool restored_ = false;
};

} // namespace OrvanecAPI
