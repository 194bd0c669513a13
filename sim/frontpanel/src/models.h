// What the simulated FPGA designs of the amplifier models are: one row per model, plus the rules
// that depend on the hardware version. The module reads these facts; it never learns them from
// the host.
#pragma once

#include <string>
#include <vector>

namespace fpsim {

enum class Family {
    Wires,
    A,
    B
};

struct ModelInfo {
    int model;                 // the amplifier model code
    const char* design;        // design name, also the bit-file stem ("skiv" -> "skiv.bit")
    Family family;             // how register writes arrive
    bool header;               // frames carry a 3-word header
    bool slotBased;            // channels live on boards in slots 0-7
    int boardChannels;         // channels of one channel board (slot models)
    int stimulusSlots;         // number of stimulus slots
    int slotOffset;            // slot number of stimulus 0
    int dacZero;               // DAC code of 0 V
    bool dacInverted;          // higher code = lower volts
    bool acquisitionByTrigger; // acquisition starts and stops through trigger-in 0x42
    bool stimuliByPacket;      // stimuli start and stop through command packets
};

// The model behind a device type byte, or nullptr for a type no design exists for.
const ModelInfo* modelForDeviceType(int deviceType);
const ModelInfo* modelByCode(int model);

// Facts of one (model, hardware version).
struct VersionInfo {
    int fixedChannels = 0;       // models without slots: channels of the device
    std::vector<int> boards;     // slot models: usual boards
    double stimulusLsb = 0.0005; // volts per stimulus DAC code
    double durationLsb = 1e-4;   // seconds per stimulus tick
    int sampleBits = 16;         // width of the acquisition converter's words
};
VersionInfo versionInfo(const ModelInfo& model, int hwVersion);

// Bit file names and contents: a small text whose first line is the magic and whose second line
// names the design. Written by the build beside the library.
extern const char* const kBitFileMagic;
std::string bitFileName(const ModelInfo& model);

} // namespace fpsim
