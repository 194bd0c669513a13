// Interim bodies: the operations of the device interface whose real bodies come with later
// parts of the library (the channel settings on registers, diagnostics, labels, the software
// filter and the automatic procedures). Each one
// writes a location line naming "hardware", a fixed line number of its own and the operation,
// then throws VELMORA_ERR_NOT_IMPLEMENTED; the two slots bound to register changes do nothing
// instead, so that building a register table and writing its defaults work before then.
//
// This file only shrinks: a body that becomes real moves to the source of its part, with the
// line numbers that part's location lines name. The line numbers here are fixed per site so
// that a location line does not change when another part of a file is edited.
#include "hardware.h"

namespace OrvanecAPI {

namespace {

[[noreturn]] void interim(unsigned line, const char* function) {
    vmu::raise("hardware", line, function, VELMORA_ERR_NOT_IMPLEMENTED);
}

} // namespace

// ---- Diagnostics ----------------------------------------------------------------------------

void Hardware::DiagnosticsRun(int*, int*) { interim(122, "DiagnosticsRun"); }
void Hardware::DiagnosticsGetPass(int, const char16_t**) { interim(124, "DiagnosticsGetPass"); }
void Hardware::DiagnosticsGetFailure(int, const char16_t**) {
    interim(127, "DiagnosticsGetFailure");
}
void Hardware::DiagnosticsRunStimuli() { interim(131, "DiagnosticsRunStimuli"); }

// ---- Channel settings -------------------------------------------------------------------

VELMORA_ERRNUM Hardware::ChannelSetGain(int, int) { interim(153, "ChannelSetGain"); }
VELMORA_ERRNUM Hardware::ChannelSetGain1(int, int) { interim(154, "ChannelSetGain1"); }
VELMORA_ERRNUM Hardware::ChannelSetGain2(int, int) { interim(155, "ChannelSetGain2"); }
VELMORA_ERRNUM Hardware::ChannelGetGain(int, int*) { interim(156, "ChannelGetGain"); }
VELMORA_ERRNUM Hardware::ChannelGetGain1(int, int*) { interim(157, "ChannelGetGain1"); }
VELMORA_ERRNUM Hardware::ChannelGetGain2(int, int*) { interim(158, "ChannelGetGain2"); }
VELMORA_ERRNUM Hardware::ChannelSetSource(int, int) { interim(159, "ChannelSetSource"); }
VELMORA_ERRNUM Hardware::ChannelGetSource(int, int*) { interim(161, "ChannelGetSource"); }
VELMORA_ERRNUM Hardware::ChannelSetStimulus(int, int) { interim(164, "ChannelSetStimulus"); }
VELMORA_ERRNUM Hardware::ChannelGetStimulus(int, int*) { interim(167, "ChannelGetStimulus"); }
VELMORA_ERRNUM Hardware::ChannelSetIClampEnable(int, bool) {
    interim(170, "ChannelSetIClampEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetIClampEnable(int, bool*) {
    interim(173, "ChannelGetIClampEnable");
}
VELMORA_ERRNUM Hardware::ChannelSetVcmdEnable(int, bool) { interim(176, "ChannelSetVcmdEnable"); }
VELMORA_ERRNUM Hardware::ChannelGetVcmdEnable(int, bool*) { interim(179, "ChannelGetVcmdEnable"); }
VELMORA_ERRNUM Hardware::ChannelSetRs100Enable(int, bool) { interim(182, "ChannelSetRs100Enable"); }
VELMORA_ERRNUM Hardware::ChannelGetRs100Enable(int, bool*) {
    interim(185, "ChannelGetRs100Enable");
}
VELMORA_ERRNUM Hardware::ChannelSetIclampOn(int, bool) { interim(188, "ChannelSetIclampOn"); }
VELMORA_ERRNUM Hardware::ChannelGetIclampOn(int, bool*) { interim(191, "ChannelGetIclampOn"); }
VELMORA_ERRNUM Hardware::ChannelSetBoostEnable(int, bool) { interim(194, "ChannelSetBoostEnable"); }
VELMORA_ERRNUM Hardware::ChannelGetBoostEnable(int, bool*) {
    interim(197, "ChannelGetBoostEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetBoostEnableSupported(bool*) {
    interim(200, "ChannelGetBoostEnableSupported");
}
VELMORA_ERRNUM Hardware::ChannelSetBessel(int, int) { interim(202, "ChannelSetBessel"); }
VELMORA_ERRNUM Hardware::ChannelGetBessel(int, int*) { interim(204, "ChannelGetBessel"); }
VELMORA_ERRNUM Hardware::ChannelSetHPF(int, int) { interim(206, "ChannelSetHPF"); }
VELMORA_ERRNUM Hardware::ChannelGetHPF(int, int*) { interim(207, "ChannelGetHPF"); }
VELMORA_ERRNUM Hardware::ChannelSetReg(VELMORA_REGISTER, int, double, bool) {
    interim(209, "ChannelSetReg");
}
VELMORA_ERRNUM Hardware::ChannelGetReg(VELMORA_REGISTER, int, double*, bool) {
    interim(212, "ChannelGetReg");
}
VELMORA_ERRNUM Hardware::ChannelSetRegEnable(VELMORA_REGISTER, int, bool) {
    interim(215, "ChannelSetRegEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetRegEnable(VELMORA_REGISTER, int, bool*) {
    interim(218, "ChannelGetRegEnable");
}
VELMORA_ERRNUM Hardware::ChannelSetDigitalLeak(int, double) {
    interim(221, "ChannelSetDigitalLeak");
}
VELMORA_ERRNUM Hardware::ChannelGetDigitalLeak(int, double*) {
    interim(224, "ChannelGetDigitalLeak");
}
VELMORA_ERRNUM Hardware::ChannelSetDigitalLeakEnable(int, bool) {
    interim(227, "ChannelSetDigitalLeakEnable");
}
VELMORA_ERRNUM Hardware::ChannelGetDigitalLeakEnable(int, bool*) {
    interim(230, "ChannelGetDigitalLeakEnable");
}
double Hardware::getLeakLimit(int) { interim(232, "getLeakLimit"); }
double Hardware::getJP(int) { interim(233, "getJP"); }
void Hardware::setJP(int, double) { interim(234, "setJP"); }
double Hardware::getLeak(int) { interim(235, "getLeak"); }
void Hardware::setLeak(int, double) { interim(236, "setLeak"); }
VELMORA_ERRNUM Hardware::GetRegProps(VELMORA_REGISTER, velmora_reg_props*) {
    interim(238, "GetRegProps");
}
void Hardware::enableChannel(int, bool) { interim(240, "enableChannel"); }

// ---- Automatic procedures -------------------------------------------------------------------

void Hardware::autoCalibrate(bool, int) { interim(291, "autoCalibrate"); }
void Hardware::autoCalibrateEnable(bool) { interim(292, "autoCalibrateEnable"); }
void Hardware::autoCalibrateADC(bool, int) { interim(294, "autoCalibrateADC"); }
void Hardware::autoCalibrateApply(bool) { interim(295, "autoCalibrateApply"); }
// No correction to write until the offset tables are in place.
void Hardware::applyChannelOffsets(int) {}
// Nothing to apply until the boost channel operations are in place.
void Hardware::applyBoostSettings(int) {}
void Hardware::autoCalibrateGet(int, unsigned*) { interim(299, "autoCalibrateGet"); }
void Hardware::autoCalibrateSet(int, int) { interim(300, "autoCalibrateSet"); }
void Hardware::autoScale(bool, int) { interim(302, "autoScale"); }
void Hardware::autoScaleGain(bool, int) { interim(303, "autoScaleGain"); }
void Hardware::autoScaleEnable(bool) { interim(304, "autoScaleEnable"); }
void Hardware::autoOffset(double, int) { interim(306, "autoOffset"); }
void Hardware::autoOffsetIcmd(bool, int) { interim(307, "autoOffsetIcmd"); }
void Hardware::autoOffsetIcmdDigital(bool, int) { interim(310, "autoOffsetIcmdDigital"); }
void Hardware::autoOffsetIcmdApply(bool) { interim(312, "autoOffsetIcmdApply"); }
void Hardware::autoCompensate(double, double, double, double, bool, bool, bool, bool, bool, bool,
                              bool, bool, double, int, int) {
    interim(336, "autoCompensate");
}
VELMORA_ERRNUM Hardware::autoArtifactUpdate(double, double, double, double, int, int) {
    interim(350, "autoArtifactUpdate");
}
void Hardware::autoArtifactEnable(bool, int) { interim(352, "autoArtifactEnable"); }
double Hardware::autoArtifactGetCapacitance(int) { interim(354, "autoArtifactGetCapacitance"); }
int Hardware::autoArtifactGetSize(int) { interim(356, "autoArtifactGetSize"); }
void Hardware::autoArtifactGet(int, double*, int, int*) { interim(358, "autoArtifactGet"); }
void Hardware::autoArtifactSet(int, const double*, int) { interim(361, "autoArtifactSet"); }
void Hardware::autoFrequencyBoostFilter(int, int) { interim(364, "autoFrequencyBoostFilter"); }

// ---- Channel helpers ------------------------------------------------------------------------

void Hardware::setSource(int, int) { interim(490, "setSource"); }
int Hardware::getSource(int) { interim(491, "getSource"); }
int Hardware::getGain(int) { interim(492, "getGain"); }
void Hardware::setGain(int, int, bool) { interim(493, "setGain"); }
void Hardware::setStimulusSelect(int, int, bool) { interim(494, "setStimulusSelect"); }
void Hardware::setUtilityStimulusSelect(int, int) { interim(496, "setUtilityStimulusSelect"); }

// ---- Counts and labels ----------------------------------------------------------------------

const char16_t* Hardware::getGainLabel(int) { interim(516, "getGainLabel"); }
const char16_t* Hardware::getGain1Label(int) { interim(517, "getGain1Label"); }
const char16_t* Hardware::getGain2Label(int) { interim(518, "getGain2Label"); }
const char16_t* Hardware::getSourceLabel(int) { interim(519, "getSourceLabel"); }

} // namespace OrvanecAPI
