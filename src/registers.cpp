#include "registers.h"

#include "vmu/vmu.h"

namespace OrvanecAPI {

Registers::Registers(Hardware* owner)
    : vcmd_select(std::make_shared<NullRegisterInt>()), owner_(owner) {}

// The filter conversions arrive with the register model; until then they are refused.
double Registers::besselValue2Freq(int) const {
    vmu::raise("registers", __LINE__, "besselValue2Freq", VELMORA_ERR_NOT_IMPLEMENTED);
}
int Registers::besselFreq2Value(double) const {
    vmu::raise("registers", __LINE__, "besselFreq2Value", VELMORA_ERR_NOT_IMPLEMENTED);
}
double Registers::hpfValue2Freq(int) const {
    vmu::raise("registers", __LINE__, "hpfValue2Freq", VELMORA_ERR_NOT_IMPLEMENTED);
}
int Registers::hpfFreq2Value(double) const {
    vmu::raise("registers", __LINE__, "hpfFreq2Value", VELMORA_ERR_NOT_IMPLEMENTED);
}

} // namespace OrvanecAPI
