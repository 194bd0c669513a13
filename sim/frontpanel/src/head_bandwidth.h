// The head stage's own bandwidth in cell mode: a first-order low-pass ahead of the converter
// whose corner depends on the feedback resistance in use, as the stray capacitance across a
// large feedback resistor limits a head stage's bandwidth at its high gains. None until a test
// sets a corner, so a module behaves as before.
#pragma once

#include <map>
#include <vector>

namespace fpsim {

class HeadBandwidth {
public:
    // The corner of a host channel (-1: every channel) at a feedback resistance (matched to one
    // part in a million, so that a value the host derived from its scale finds it); 0 removes it.
    void setCorner(int channel, double feedbackOhms, double hz);
    // Forgets what the poles hold: the next sample of every channel finds its pole settled.
    void restart() { state_.clear(); }
    // The converter code of one sample through the channel's pole at this feedback resistance,
    // dt seconds after the previous one. Without a corner the code passes unchanged and the pole
    // follows it, so a gain change during an acquisition starts from the present level.
    int filter(int channel, double feedbackOhms, int code, double dt);

private:
    double cornerOf(int channel, double feedbackOhms) const;
    struct Corner {
        int channel;
        double feedbackOhms;
        double hz;
    };
    std::vector<Corner> corners_;
    std::map<int, double> state_; // by host channel
};

} // namespace fpsim
