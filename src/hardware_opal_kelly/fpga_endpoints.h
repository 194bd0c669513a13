// The FrontPanel endpoints of the FPGA amplifiers, named for what they carry. Every FPGA model
// numbers its endpoints the same way; the groups below say which models use an endpoint, and
// the comment of each says what is written or read there (masks and bits as the back end uses
// them). A wire-in write takes effect at the next UpdateWireIns; a wire-out read needs an
// UpdateWireOuts first.
#pragma once

namespace OrvanecAPI::fpga_ep {

// ---- Shared by the FPGA models (those that use an endpoint are named where not all do) ----

// Wire-in 0x00: a stimulus DAC word, loaded by trigger-in 0x40 bit 0.
inline constexpr int kWireDacWord = 0x00;
// Wire-in 0x01: bit 0 14-bit samples (set up), bit 1 start on trigger (acquisition start),
// bits 2-3 slew selection, bit 4 cleared on the Orvane Plus when it is set up. On the Orvane the
// whole word is also the channel code of a register write (kWireRegisterChannel).
inline constexpr int kWireControl = 0x01;
// Wire-in 0x04: the zap duration word.
inline constexpr int kWireZapDuration = 0x04;
// Wire-in 0x05: the acquisition mode word (cleared with mask 0xF3FF at a stop; bit 10 Turbo,
// bit 11 32 channels per slot).
inline constexpr int kWireAcquisitionMode = 0x05;
// Wire-in 0x0C: read control, 0x0200 at a start and 1 before the last piece of a finite run.
inline constexpr int kWireReadControl = 0x0C;
// Wire-ins 0x10 and 0x11: written when the device is set up (0xFFFF and 0); the Nimbra writes
// them again when it starts (3 and 0).
inline constexpr int kWireSetupHigh = 0x10;
inline constexpr int kWireSetupLow = 0x11;
// Wire-in 0x12: the sample-period word of the set-up (0 on the models without one).
inline constexpr int kWireSetupPeriod = 0x12;
// Wire-in 0x16: a holding-level DAC code, loaded by trigger-in 0x44.
inline constexpr int kWireHoldCode = 0x16;
// Wire-ins 0x1B and 0x1C: the channel boards' ids and count (Skiv, Delvar, Castra, Kelvo).
inline constexpr int kWireSlotsA = 0x1B;
inline constexpr int kWireSlotsB = 0x1C;
// Wire-in 0x1E: the loopback test word, read back on wire-out 0x23 (Orvane Plus, Lorimel).
inline constexpr int kWireLoopback = 0x1E;
// Wire-in 0x1F: the FPGA reset pulse (1, then 0).
inline constexpr int kWireReset = 0x1F;

// Wire-out 0x20: the FPGA version word.
inline constexpr int kWireOutVersion = 0x20;
// Wire-out 0x21: low 15 bits not 0 once acquisition data flows (the start-on-trigger wait).
inline constexpr int kWireOutDataFlows = 0x21;
// Wire-out 0x23: the loopback test word as the module read it.
inline constexpr int kWireOutLoopback = 0x23;
// Wire-out 0x25: the monitor converter word (offset binary).
inline constexpr int kWireOutMonitor = 0x25;
// Wire-outs 0x3D-0x3F: greater than 0 in any of them when the module's buffer overflowed
// (Orvane Plus, Skiv, Delvar, Nimbra).
inline constexpr int kWireOutOverflowFirst = 0x3D;
inline constexpr int kWireOutOverflowCount = 3;

// Trigger-in 0x40: bit 0 loads the DAC word, bit 2 stops the stimuli (the acquisition goes on:
// a stimulus may be stopped and reloaded during a run), bit 3 arms the Orvane's stimulus staircase, bits 4 and 5 choose
// the trigger output's mode on the Orvane Plus.
inline constexpr int kTriggerControl = 0x40;
// Trigger-in 0x42: bit 1 starts and bit 2 stops an acquisition (trigger-started models), bit 3
// captures the monitor (Orvane Plus), bit 15 at every acquisition start and stop.
inline constexpr int kTriggerAcquisition = 0x42;
// Trigger-in 0x44: bit k loads the holding level of FPGA slot k (the stimulus index, plus 7 on
// the Skiv, Castra and Kelvo).
inline constexpr int kTriggerHold = 0x44;
// Trigger-in 0x5F: bit 15 at every acquisition stop.
inline constexpr int kTriggerEnd = 0x5F;

// Block pipe-ins 0x80 + k and 0x91 + k: the segment and extension images of FPGA slot k (as
// for trigger-in 0x44); 0x80 alone carries the Orvane's staircase.
inline constexpr int kPipeSegmentImage = 0x80;
inline constexpr int kPipeExtensionImage = 0x91;
inline constexpr int kPipeLastIn = 0x9F;
// Block pipe-out 0xA0: the acquisition data.
inline constexpr int kPipeAcquisition = 0xA0;
// Block pipe-out 0xA1: the monitor capture (Orvane Plus).
inline constexpr int kPipeCapture = 0xA1;

// ---- The Orvane: registers written on wires ----------------------------------------------------

// Wire-ins 0x01-0x03: channel code, address and value of a register or I2C write, sent by
// trigger-in 0x41 (bit 0 register, bit 2 I2C). 0x02 and 0x03 also carry the zap's address and
// steps (trigger-in 0x41 bit 1); 0x02 the Orvane Plus version 128's selection nibble.
inline constexpr int kWireRegisterChannel = 0x01;
inline constexpr int kWireRegisterAddress = 0x02;
inline constexpr int kWireRegisterValue = 0x03;
inline constexpr int kTriggerRegister = 0x41;
// The zap's address (0) and steps, on the register wires.
inline constexpr int kWireZapAddress = kWireRegisterAddress;
inline constexpr int kWireZapSteps = kWireRegisterValue;
// Wire-in 0x0B: the staircase's entry count (image length / 4).
inline constexpr int kWireStaircaseEntries = 0x0B;

// ---- The Orvane and Orvane Plus: acquisitions started by their mode word --------------------

// Wire-in 0x07: the sample period in microseconds, OR 0x8000.
inline constexpr int kWireSamplePeriod = 0x07;
// Wire-ins 0x08 and 0x09 (and the Nimbra's): the expected 16-bit words of a finite run, low 16
// and next 15 bits.
inline constexpr int kWireWordsLow = 0x08;
inline constexpr int kWireWordsHigh = 0x09;
// Wire-in 0x0E: the channel count of the run.
inline constexpr int kWireChannels = 0x0E;
// Wire-ins 0x0A, 0x0D and 0x0F: cleared by the Orvane at every start.
inline constexpr int kWireOrvaneStartA = 0x0A;
inline constexpr int kWireOrvaneStartD = 0x0D;
inline constexpr int kWireOrvaneStartF = 0x0F;

// ---- Every model but the Orvane: command packets ---------------------------------------------

// Block pipe-in 0x90: command packets (block size 2, length 4, queued).
inline constexpr int kPipeCommand = 0x90;
// Skiv, Delvar, Nimbra, Castra, Kelvo, Lorimel: wire-ins 0x13 and 0x1D: the start words of these models (2 and 0; the Nimbra 1 and 1).
inline constexpr int kWirePacketStartA = 0x13;
inline constexpr int kWirePacketStartB = 0x1D;

} // namespace OrvanecAPI::fpga_ep
