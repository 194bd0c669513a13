/*
 * Holds the constant differences between amplifier models as one table, so that code elsewhere can
 * read a trait instead of branching on the model. A lookup takes a model code and returns a
 * reference to its row, using the code itself as the index. That works only while the rows stand
 * in the order of the model codes, which is checked at compile time. The table is constexpr and
 * never changes, so lookups need no lock and the references stay valid for the whole run.
 */
#include "device/model_traits.h"

#include <array>

namespace OrvanecAPI {

namespace {

using B = ModelBackEnd;
using I = StimulusInversion;
using C = CalibrationSwitching;

// Fields a row does not name are false, 0 or the first choice.
constexpr ModelTraits kRows[] = {
    {.model = VELMORA_HW_MODEL_AUTO_DETECT,
     .backEnd = B::None,
     .stimulusZeroCode = 2048,
     .stimulusInversion = I::Never},
    {.model = VELMORA_HW_MODEL_ORVANE,
     .backEnd = B::Fpga,
     .stimulusZeroCode = 2048,
     .stimulusInversion = I::Never},
    {.model = VELMORA_HW_MODEL_ORVANE_PLUS,
     .backEnd = B::Fpga,
     .stimulusZeroCode = 2048,
     .stimulusInversion = I::WhenVcmdSupported,
     .slewByteSwapped = true,
     .adcOffsetsKeptOffOnVersion = 140,
     .calibrationSwitching = C::OrvanePlus},
    {.model = VELMORA_HW_MODEL_SKIV,
     .backEnd = B::Fpga,
     .stimulusSelectOffset = 7,
     .stimulusZeroCode = 512,
     .stimulusInversion = I::Always,
     .diagnosticsStartStimulusFirst = true,
     .proceduresStartStimulusFirst = true,
     .compensationSettles = true},
    {.model = VELMORA_HW_MODEL_DELVAR,
     .backEnd = B::Fpga,
     .stimulusZeroCode = 512,
     .stimulusInversion = I::Always,
     .stimulusSelectedPerChannel = true,
     .diagnosticsStartStimulusFirst = true,
     .proceduresStartStimulusFirst = true,
     .compensationSettles = true},
    {.model = VELMORA_HW_MODEL_NIMBRA,
     .backEnd = B::Fpga,
     .switchedGainAndSource = true,
     .stimulusZeroCode = 512,
     .stimulusInversion = I::Always},
    {.model = VELMORA_HW_MODEL_CASTRA,
     .backEnd = B::Fpga,
     .stimulusSelectOffset = 7,
     .stimulusZeroCode = 512,
     .stimulusInversion = I::Always,
     .diagnosticsStartStimulusFirst = true,
     .icmdTrimCleared = true,
     .calibrationSwitching = C::Castra},
    {.model = VELMORA_HW_MODEL_TAVIK,
     .backEnd = B::Tavik,
     .stimulusZeroCode = 2048,
     .stimulusInversion = I::Never,
     .blockStreamOnVersion1 = true,
     .twosComplementSamples = true},
    {.model = VELMORA_HW_MODEL_KELVO,
     .backEnd = B::Fpga,
     .stimulusSelectOffset = 7,
     .stimulusZeroCode = 512,
     .stimulusInversion = I::Always,
     .diagnosticsStartStimulusFirst = true},
    {.model = VELMORA_HW_MODEL_LORIMEL,
     .backEnd = B::Fpga,
     .gainWrittenTwice = true,
     .headFirstSourceLabels = true,
     .highPassConversions = true,
     .stimulusZeroCode = 2048,
     .stimulusInversion = I::Never,
     .noCapacitanceCompensation = true,
     .scaleCalibratedByGain = true,
     .noPipetteOffsetNulling = true,
     .calibrationSwitching = C::Lorimel},
    {.model = VELMORA_HW_MODEL_KOVO,
     .backEnd = B::Kovo,
     .stimulusZeroCode = 2048,
     .stimulusInversion = I::Always,
     .digitalIcmdTrim = true,
     .calibrationSwitching = C::Kovo},
};

// Compares each row's own model code with its position. Swapping the rows at 3 and 4, for example,
// makes i = 3 find code 4 and return false.
constexpr bool rowsInModelOrder() {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        if (static_cast<std::size_t>(kRows[i].model) != i) {
            return false;
        }
    }
    return true;
}
// A row inserted, removed or moved out of step stops the build here. A model code beyond the last
// row is not noticed, since only existing rows are visited.
static_assert(rowsInModelOrder(), "row i is the row of model i");

} // namespace

const ModelTraits& modelTraits(int model) {
    // The sign is tested before the cast, which would turn -1 into a huge index. With 11 rows,
    // codes 0 to 10 pass; others get the auto-detect row, whose back end is None.
    if (model < 0 || static_cast<std::size_t>(model) >= std::size(kRows)) {
        return kRows[0];
    }
    return kRows[static_cast<std::size_t>(model)];
}

} // namespace OrvanecAPI
