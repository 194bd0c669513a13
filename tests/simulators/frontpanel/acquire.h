// The host's acquisition programming of each model, and the stream layout it expects back.
#pragma once

#include <ostream>
#include <vector>

#include "host.h"

namespace simtest {

struct ModelUnderTest {
    const char* name;
    int deviceType;
    int version;
    const char* design;
    int model;              // amplifier model code
    std::vector<int> slots; // slot ids the host configures (slot models)
    int channelsPerSlot;    // slot models
    int channels;           // channels of a row
    bool header;
};

inline void PrintTo(const ModelUnderTest& m, std::ostream* os) { *os << m.name; }

// Writes the slot words (and the Castra/Kelvo channels-per-slot bit) as the host's slot
// configuration does.
void configureSlots(Host& host, const ModelUnderTest& m);

// Writes one register, I2C or I/O-expander value (space: an FPSIM_SPACE_*) to a host channel,
// addressed the way the host's register transport addresses its channels.
void writeRegister(Host& host, const ModelUnderTest& m, int channel, int space, int address,
                   int value);

struct StartOptions {
    bool startOnTrigger = false;
    bool finite = false;
    long long words = 0;      // finite acquisitions of models 1 and 2
    bool startStimuli = true; // models 1 and 2
    int periodMicros = 50;    // models 1 and 2
};
// Programs the acquisition wire-ins and sends the start command, as the acquisition thread does.
void startAcquisition(Host& host, const ModelUnderTest& m, const StartOptions& options = {});
void stopAcquisition(Host& host, const ModelUnderTest& m);

// The host's channel of stream position p.
int channelAt(const ModelUnderTest& m, int position);

// Bytes of one frame.
inline int frameBytes(const ModelUnderTest& m, int samplesPerFrame = 128) {
    return (m.header ? 6 : 0) + samplesPerFrame * m.channels * 2;
}

// The acquisition converter behind the cell data: +-5 V in words of the variant's sample width,
// offset binary, so 0 V is the word 1 << (bits - 1) and one count is 5 V / 2^(bits - 1).
int sampleBits(const ModelUnderTest& m); // 14 on Orvane Plus 128, 131-134, 138, Kelvo 128, 129
inline int zeroWord(int bits) { return 1 << (bits - 1); }
inline double countsOfVolts(double volts, int bits) { return volts * zeroWord(bits) / 5.0; }
inline double signedCount(uint16_t word, int bits) { return word - zeroWord(bits); }

inline uint16_t patternWord(int channel, long long sample) {
    return static_cast<uint16_t>((static_cast<long long>(channel) * 1000 + sample) & 0xFFFF);
}

} // namespace simtest
