/*
 * Holds the facts of the simulated designs as constant tables and answers lookups on them. A
 * device type leads to a model code and the code to its row, so several types can share one row.
 * versionInfo then refines a row by hardware version, starting from the defaults of VersionInfo
 * and overriding what differs. The row pointers refer to static data and stay valid while the
 * library is loaded.
 */
#include "models.h"

#include <array>

namespace fpsim {

namespace {

// model, design, family, header, slots, board channels, stimulus slots, slot offset, DAC zero,
// inverted, acquisition by trigger, stimuli by packet
constexpr std::array<ModelInfo, 8> kModels{{
    {1, "orvane", Family::Wires, false, false, 0, 1, 0, 2048, false, true, false},
    {2, "orvaneplus", Family::A, false, false, 0, 1, 0, 2048, true, true, false},
    {3, "skiv", Family::A, true, true, 16, 1, 7, 512, true, false, true},
    {4, "delvar", Family::A, true, true, 16, 16, 0, 512, true, false, true},
    {5, "nimbra", Family::A, false, false, 0, 2, 0, 512, true, true, true},
    {6, "castra", Family::B, true, true, 48, 1, 7, 512, true, false, true},
    {8, "kelvo", Family::B, true, true, 32, 1, 7, 512, true, false, true},
    {9, "lorimel", Family::B, true, false, 0, 2, 0, 2048, false, false, true},
}};

struct TypeRow {
    int deviceType;
    int model;
};
// Types 3 and 9 both lead to model 2. Type and model codes differ, so a type must not be passed to
// modelByCode: type 7 is model 8.
constexpr std::array<TypeRow, 9> kTypes{{
    {1, 5},
    {2, 1},
    {3, 2},
    {4, 3},
    {5, 4},
    {6, 6},
    {7, 8},
    {8, 9},
    {9, 2},
}};

} // namespace

const char* const kBitFileMagic = "VELMORA SIMULATED FPGA BITSTREAM";

const ModelInfo* modelByCode(int model) {
    for (const auto& m : kModels) {
        if (m.model == model)
            return &m;
    }
    return nullptr;
}

const ModelInfo* modelForDeviceType(int deviceType) {
    for (const auto& t : kTypes) {
        if (t.deviceType == deviceType)
            return modelByCode(t.model);
    }
    return nullptr;
}

// A version without a rule of its own gets the model's general values, not an error: model 2 at
// version 150 has 16 channels, 0.000125 V per code, ticks of 1e-4 s and 16-bit words.
VersionInfo versionInfo(const ModelInfo& model, int v) {
    VersionInfo info;
    const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7};
    switch (model.model) {
    case 1:
        info.fixedChannels = 8;
        info.stimulusLsb = v == 128 ? 6.25e-5 : 0.000125;
        break;
    case 2:
        info.fixedChannels = v == 141 ? 4 : 16;
        info.stimulusLsb = v == 137 ? 0.001 : 0.000125;
        if (v == 129 || v == 139 || v == 146)
            info.durationLsb = 1e-5;
        if (v == 128 || (v >= 131 && v <= 134) || v == 138)
            info.sampleBits = 14;
        break;
    case 3:
        info.boards = v == 130 ? std::vector<int>{0, 1} : all;
        info.stimulusLsb = v == 4 ? 0.004 : 0.0005;
        break;
    case 4:
        // Version 128 carries boards 1-6 and a utility board in slot 7; version 129 board 0 and a
        // utility board in slot 1.
        if (v == 128) {
            info.boards = {1, 2, 3, 4, 5, 6, 7};
        } else if (v == 129) {
            info.boards = {0, 1};
        } else {
            info.boards = all;
        }
        break;
    // The volts per code, tick length and sample width stay at their defaults here.
    case 5: info.fixedChannels = v == 1 ? 1 : 2; break;
    case 6:
        info.boards = (v == 129 || v == 130) ? std::vector<int>{0} : all;
        info.stimulusLsb = (v == 129 || v == 130) ? 0.001 : 0.0005;
        info.durationLsb = 1e-5;
        break;
    case 8:
        info.boards = (v == 128 || v == 129) ? std::vector<int>{0, 1} : all;
        info.durationLsb = 1e-5;
        if (v == 128 || v == 129)
            info.sampleBits = 14;
        break;
    case 9:
        info.fixedChannels = 67;
        info.stimulusLsb = 0.002;
        info.durationLsb = 1e-5;
        break;
    // Each model in the table has a case above; another code would keep no channels and no boards.
    default: break;
    }
    return info;
}

std::string bitFileName(const ModelInfo& model) { return std::string(model.design) + ".bit"; }

} // namespace fpsim
