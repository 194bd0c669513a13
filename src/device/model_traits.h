// What the code above the back ends (the device interface, the stimulus and acquisition layers,
// the automatic procedures, the C interface) needs to know about an amplifier model: one row
// per model. The back ends and the register tables know their own models; everything else asks
// here, so a new model is a new row here beside its register table, its back end or link, and
// its simulated device.
#pragma once

#include "velmoraamp.h"

namespace OrvanecAPI {

// Which back end opens a model.
enum class ModelBackEnd {
    None,
    Fpga,
    Kovo,
    Tavik
};

// Whether a stimulus DAC code falls as the level rises.
enum class StimulusInversion {
    Never,
    Always,
    WhenVcmdSupported
};

// The source and filter switching a model's automatic calibration measures through.
enum class CalibrationSwitching {
    Common,
    OrvanePlus,
    Castra,
    Lorimel,
    Kovo
};

struct ModelTraits {
    VELMORA_HW_MODEL model;
    ModelBackEnd backEnd;

    // ---- Channel settings ----------------------------------------------------------------
    // The gain is four one-hot stage registers and the source two switches, JP's enable is
    // active low, and the device keeps no gains of its own where the table has no gain register.
    bool switchedGainAndSource;
    // What the stimulus-select register holds beyond the stimulus index.
    int stimulusSelectOffset;
    // The gain register is written once more after the rest of a gain change: it drives the
    // stage registers whose listeners compute the channel scale.
    bool gainWrittenTwice;
    // The source labels are "Head", "Loopback", "NA", "NA" (else "None", "Head", "Model", ...).
    bool headFirstSourceLabels;
    // The high-pass register converts to and from hertz (else codes 1030 and 1031).
    bool highPassConversions;

    // ---- Stimulus ------------------------------------------------------------------------
    // The DAC code of 0 V, and whether codes fall as the level rises.
    int stimulusZeroCode;
    StimulusInversion stimulusInversion;
    // The slew's byte and the level's byte change places in a segment word.
    bool slewByteSwapped;
    // Each channel selects its stimulus: a finite run lasts as long as the longest stimulus any
    // channel selects (else as long as stimulus 0).
    bool stimulusSelectedPerChannel;

    // ---- Acquisition -----------------------------------------------------------------------
    // Hardware version 1 streams blocks (not frames) with two's-complement samples.
    bool blockStreamOnVersion1;
    // Samples are two's complement: code 0 is 0 V (else offset binary).
    bool twosComplementSamples;

    // ---- Diagnostics and automatic procedures ----------------------------------------------
    // A diagnostics run loads its stimulus with a start of its own before the acquisition.
    bool diagnosticsStartStimulusFirst;
    // A procedure that starts its own acquisition starts the stimulus first, then the
    // acquisition; and the compensation waits 100 ms for the channel boards to settle.
    bool proceduresStartStimulusFirst;
    bool compensationSettles;
    // The registers in the capacitance compensation's places (CFast, CSlow A to D) are no
    // compensation (the Lorimel keeps its amplifier stages there): the compensation leaves them.
    bool noCapacitanceCompensation;
    // The scale calibration adjusts the gain stages (else the scale tables).
    bool scaleCalibratedByGain;
    // The pipette offset is not nulled: autoOffset does nothing.
    bool noPipetteOffsetNulling;
    // The ADC offsets stay uncorrected on this hardware version when the user configuration
    // has a command-current offset (0: never).
    int adcOffsetsKeptOffOnVersion;
    // The command-current offset is trimmed digitally (a DAC reference), not by a register.
    bool digitalIcmdTrim;
    // The command-current trim is cleared, never measured.
    bool icmdTrimCleared;
    // The source and filter switching of the automatic calibration.
    CalibrationSwitching calibrationSwitching;
};

// The row of a model; a value that names no model gets the row of VELMORA_HW_MODEL_AUTO_DETECT
// (nothing special about it).
const ModelTraits& modelTraits(int model);

} // namespace OrvanecAPI
