// The head stage's own bandwidth in cell mode: a first-order low-pass ahead of the converter
// whose corner depends on the feedback resistance in use, as the stray capacitance across a
// large feedback resistor limits a head stage's bandwidth at its high gains. None until a test
// sets a corner, so a module behaves as before.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace fpsim {

class HeadBandwidth {
public:
    // The state of one channel's pole, kept until restart.
    struct Pole {
        bool settled = false; // false: the next sample sets the level
        double level = 0.0;
    };

    // The corner of a host channel (-1: every channel) at a feedback resistance (matched to one
    // part in a million, so that a value the host derived from its scale finds it); 0 removes it.
    void setCorner(int channel, double feedbackOhms, double hz);
    // Forgets what the poles hold: the next sample of every channel finds its pole settled.
    // References to poles taken before are invalid after it.
    void restart() {
        state_.clear();
        ++generation_;
    }
    // Moves with every change of the corners and with every restart.
    uint64_t generation() const { return generation_; }
    // Whether any corner is set: without one, samples pass and no pole is kept.
    bool any() const { return !corners_.empty(); }
    // The corner of a channel at a feedback resistance; 0 without one.
    double cornerOf(int channel, double feedbackOhms) const;
    // The pole of a host channel; valid until the next restart.
    Pole& pole(int channel) { return state_[channel]; }
    // The coefficient of a pole of that corner (0: none) for samples dt seconds apart.
    static double coefficient(double hz, double dt);
    // The converter code of one sample through the pole, with the pole's coefficient; without a
    // corner (hz 0) the code passes unchanged and the pole follows it, so a gain change during an
    // acquisition starts from the present level.
    static int filter(Pole& pole, double hz, double coefficient, int code);

private:
    struct Corner {
        int channel;
        double feedbackOhms;
        double hz;
    };
    std::vector<Corner> corners_;
    std::map<int, Pole> state_; // by host channel
    uint64_t generation_ = 0;
};

} // namespace fpsim
