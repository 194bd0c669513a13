// The Orvane register table (model 1): compensation, offset and Bessel registers on the head
// stage's I2C bus; gain, head select and the compensation enables in FPGA registers, the head
// select and two enables packed as bit fields into p_en.
#include "register_tables/table_rows.h"

#include "device/hardware.h"

namespace OrvanecAPI {

namespace {

using R = Registers;
using namespace tables;
constexpr auto FPGA = Endpoint::fpga;
constexpr auto I2C = Endpoint::i2c;

// Both tables have four rows, one for each gain code in kRows, matched by position: index 0 is the
// lowest resistance and goes with code 4.
const GainRow kGains128[] = {{u"100M", 9.9e7}, {u"1.6G", 1.667e9}, {u"5G", 5e9}, {u"10G", 1e10}};
const GainRow kGains[] = {{u"10M", 9950000}, {u"100M", 9.52e7}, {u"1G", 1e9}, {u"2G", 2e9}};

// Parents come before what is built over them, since walkRow hands a composite row the register
// its target member holds at that moment: p_en precedes its three fields, gain_reg and hwinput_reg
// precede their choices, and besselDefault needs the pair that dpair has just put into bessel. The
// fields keep to separate bits of p_en: 0 to 2 for hwinput_reg, 3 for icmp_en and 5 for
// cslow_a_en.
const Row kRows[] = {
    dbl(&R::cfast, u"CFast", I2C, 0x30, 0, 0, 300, "###.#", u"pF"),
    dbl(&R::cslow_a, u"CSlowA", I2C, 0x21, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_b, u"CSlowB", I2C, 0x22, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_c, u"CSlowC", I2C, 0x23, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::cslow_d, u"CSlowD", I2C, 0x31, 0, 0, 47, "##.#", u"pF"),
    dbl(&R::leak, u"Leak", I2C, 0x32, 0, 0, 255, "###", u"units"),
    dbl(&R::jp, u"JP", I2C, 0x20, 128, -127, 128, "###", u"mV"),
    dbl(&R::chanoff, u"chanoff", I2C, 0x01, 128, 0, 255, "###", u"mV?"),
    dbl(&R::rseries, u"RSeries", I2C, 0x02, 0, 0, 20000, "#####", u"kOhm"),
    dbl(&R::tau_fine, u"tau_fine", I2C, 0x33, 128, 0, 47, "##.#", u"pF"),
    dbl(&R::bessel_a, u"besselA", I2C, 0x00, 64, 792, 159155, "##.##", u"kHz"),
    dbl(&R::bessel_b, u"besselB", I2C, 0x03, 64, 792, 159155, "##.##", u"kHz"),
    intReg(&R::gain_reg, u"gain", FPGA, 0x09, 4, 255),
    intReg(&R::tau_coarse, u"tau_coarse", FPGA, 0x0a, 15, 255),
    intReg(&R::p_en, u"p_en", FPGA, 0x0b, 0, 255),
    field(&R::hwinput_reg, &R::p_en, 4, 0x7, 0, 0),
    field(&R::cslow_a_en, &R::p_en, 0, 0x1, 5, 1),
    intReg(&R::cslow_b_en, u"cslow_b_en", FPGA, 0x07, 0, 1),
    intReg(&R::cslow_c_en, u"cslow_c_en", FPGA, 0x00, 0, 1),
    intReg(&R::cslow_d_en, u"cslow_d_en", FPGA, 0x01, 0, 1),
    intReg(&R::leak_en, u"leak_en", FPGA, 0x02, 0, 1),
    intReg(&R::rseries_en, u"rseries_en", FPGA, 0x03, 0, 1),
    intReg(&R::zap_en, u"zap_en", FPGA, 0x04, 0, 1),
    intReg(&R::jp_en, u"jp_en", FPGA, 0x05, 0, 1),
    intReg(&R::offset_en, u"offset_en", FPGA, 0x06, 0, 1),
    intReg(&R::monitor_addr, u"monitor_addr", FPGA, 0x08, 24, 255),
    field(&R::icmp_en, &R::p_en, 0, 0x1, 3, 0),
    choice(&R::gain, &R::gain_reg, 0, {4, 2, 1, 0}),
    choice(&R::source, &R::hwinput_reg, 0, {0, 4, 1, 2}),
    dpair(&R::bessel, &R::bessel_a, &R::bessel_b),
    besselDefault(2.5),
};

} // namespace

void Registers::buildOrvane() {
    // The built-in table goes in before loadGainTable, because setGainTable writes indices 0 to 3
    // unconditionally and would cover anything a load had put there. Version 128 differs from the
    // others only in this table.
    setGainTable(*hw, hw->identity.hwVersion == 128 ? kGains128 : kGains, false);
    loadGainTable("orvane", 0);
    walk(*this, kRows);
}

} // namespace OrvanecAPI
