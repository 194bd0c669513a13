#include "frontend_map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "fpsim.h"

namespace fpsim {

namespace {

using Source = velmora_sim::FrontEnd::Source;

constexpr double kPi = 3.14159265358979323846;
// Capacitance of the Bessel filter's resistor ladder: heads with the six-section filter (a
// "besselF" register) carry the larger capacitor.
constexpr double kBesselSmallC = 1.1e-9;
constexpr double kBesselLargeC = 2.045e-9;

// One register: its space and address; `share` > 1 spreads neighbouring channels over that many
// consecutive addresses (channel n at address + n % share); `mask` picks a bit field.
struct Reg {
    int space = -1; // FPSIM_SPACE_*, -1 = the model has no such register
    int address = 0;
    int share = 1;
    int mask = 0xFF;
    bool present() const { return space >= 0; }
};
Reg fpga(int address, int mask = 0xFF) { return {FPSIM_SPACE_REGISTER, address, 1, mask}; }
Reg i2c(int address) { return {FPSIM_SPACE_I2C, address, 1, 0xFF}; }
Reg i2cShared(int address, int share) { return {FPSIM_SPACE_I2C, address, share, 0xFF}; }
Reg i2cIo(int address) { return {FPSIM_SPACE_I2C_IO, address, 1, 0x0F}; }

// The switch that lets a compensation or offset setting act: on while its register's code (its
// bit field, with `mask`) is non-zero, or zero when it is active low. A switch whose register was
// never written is off, whatever its polarity, so an untouched channel stays uncompensated. A
// model without the switch (`at` absent) lets the setting act whenever it is set.
struct Enable {
    Reg at;
    bool activeLow = false;
};
Enable enable(Reg at) { return {at, false}; }
Enable enableActiveLow(Reg at) { return {at, true}; }

// A register spanning min..max over the codes 0..255, forward or reversed. A section of a summed
// setting can have a switch of its own (the slow capacitance sections of the Orvane).
struct Span {
    Reg at;
    double min = 0.0;
    double max = 0.0;
    bool reversed = false;
    Enable enable;
    double value(int code) const {
        const double c = reversed ? 255 - code : code;
        return min + c * (max - min) / 255.0;
    }
};
Span span(Reg at, double min, double max) { return {at, min, max, false, {}}; }
Span reversed(Reg at, double min, double max) { return {at, min, max, true, {}}; }
Span switched(Span s, Enable e) {
    s.enable = e;
    return s;
}

// A code that selects a setting: the first pick whose register holds its code wins.
struct Pick {
    Reg at;
    int code = 0;
    double value = 0.0;
};
std::vector<Pick> choice(Reg at, const std::vector<int>& codes, const std::vector<double>& values) {
    std::vector<Pick> picks;
    for (std::size_t i = 0; i < codes.size() && i < values.size(); ++i)
        picks.push_back({at, codes[i], values[i]});
    return picks;
}

double sourceValue(Source s) { return static_cast<double>(static_cast<int>(s)); }
// The inputs by source index: "None", "Head", "Model", "Model 2" (the second model input shows
// the same model cell).
const std::vector<double>& sourcesByIndex() {
    static const std::vector<double> v{sourceValue(Source::None), sourceValue(Source::Head),
                                       sourceValue(Source::Model), sourceValue(Source::Model)};
    return v;
}
// Inputs selected by an enable each, the first of two enables the head, the second the model.
std::vector<Pick> exclusiveSources(Reg head, Reg model) {
    return {{head, 1, sourceValue(Source::Head)}, {model, 1, sourceValue(Source::Model)}};
}

struct RegisterMap {
    int model = 0;
    std::vector<int> versions; // empty: every version no other row of the model names
    std::vector<Pick> gain;    // feedback resistance, ohm
    std::vector<Pick> source;  // FrontEnd::Source; registers written but no pick held: None
    Reg bessel;                // Bessel code 0-255 of the filter's first section
    double besselCapacitance = kBesselSmallC;
    std::vector<Span> cfast; // pF, summed
    std::vector<Span> cslow; // pF, summed over the sections whose switch is on
    Span rseries;            // kOhm, the slow compensation's series resistance
    Enable rseriesEnable;
    std::vector<Span> offset; // mV, summed (coarse and fine)
    Enable offsetEnable;      // switches the pipette offset, coarse and fine together
    Span leak;                // MOhm^-1
    Enable leakEnable;        // no model with a leak in its map has a leak switch
    // Voltage recorders: the membrane potential through two stages of (base, gain) registers,
    // each amplifying by 1 + gain / base.
    bool voltage = false;
    std::array<Reg, 4> stages{}; // stage 1 base, stage 1 gain, stage 2 base, stage 2 gain
    Reg highPass;                // corner selector 0-3
};

// Feedback resistances (ohm) of the gain indices, by table.
const std::vector<double> kOrvanePlusG1{1e7, 1e8, 1e9, 5e9};
const std::vector<double> kOrvanePlusG2{1e7, 1e8, 5e8, 1e9};
const std::vector<double> kOrvanePlusG3{1e7, 5e7, 1e9, 5e9};
const std::vector<double> kOrvanePlusG4{1e8, 5e8, 1e9, 1e9};
const std::vector<double> kOrvanePlusG5{1e5, 1e8, 1e9, 1.875e9};
const std::vector<double> kOrvanePlusG6{1e7, 1e8, 1e9, 1e10};
const std::vector<double> kOrvanePlusG7{
    325814536.3408521, 5e8, 935251798.561151, 1.3e9, 3333333333.3333335, 5e9, 1e10};
const std::vector<double> kOrvanePlusG8{1e7, 1e8, 5e8, 1e9};
const std::vector<double> kOrvanePlusG9{1e7, 5e7, 2e8, 1e9};

RegisterMap orvane(std::vector<int> versions, const std::vector<double>& ohms) {
    RegisterMap m;
    m.model = 1;
    m.versions = std::move(versions);
    m.gain = choice(fpga(0x09), {4, 2, 1, 0}, ohms);
    m.source =
        choice(fpga(0x0B, 0x07), {0, 4, 1, 2}, sourcesByIndex()); // head-select field of p_en
    m.bessel = i2c(0x00);
    m.cfast = {span(i2c(0x30), 0, 300)};
    // CSlowA's switch is bit 5 of p_en, set while the section is off.
    m.cslow = {switched(span(i2c(0x21), 0, 47), enableActiveLow(fpga(0x0B, 0x20))),
               switched(span(i2c(0x22), 0, 47), enable(fpga(0x07))),
               switched(span(i2c(0x23), 0, 47), enable(fpga(0x00))),
               switched(span(i2c(0x31), 0, 47), enable(fpga(0x01)))};
    m.rseries = span(i2c(0x02), 0, 20000);
    m.rseriesEnable = enable(fpga(0x03));
    m.offset = {span(i2c(0x20), -127, 128)};
    m.offsetEnable = enable(fpga(0x05));
    return m;
}

// The Orvane Plus common registers; the variant rows change what their blocks rebuild.
RegisterMap orvanePlus(std::vector<int> versions, const std::vector<double>& ohms) {
    RegisterMap m;
    m.model = 2;
    m.versions = std::move(versions);
    m.gain = choice(fpga(0x18), {8, 4, 2, 1}, ohms);
    m.source = choice(fpga(0x19), {0, 2, 1, 4}, sourcesByIndex());
    m.bessel = i2c(0x00);
    m.besselCapacitance = kBesselLargeC;
    m.cfast = {span(i2c(0x32), 0, 300)};
    m.cslow = {span(i2c(0x21), 0, 47), span(i2c(0x22), 0, 47), span(i2c(0x23), 0, 47),
               span(i2c(0x30), 0, 50)};
    m.rseries = span(i2c(0x01), 0, 10000);
    m.rseriesEnable = enable(fpga(0x12));
    m.offset = {reversed(i2c(0x02), -127, 128)};
    m.offsetEnable = enable(fpga(0x10));
    m.leak = span(i2c(0x31), 0, 0.5); // no leak switch on any variant
    return m;
}

// Orvane Plus blocks with one slow capacitance at 0x30 and a leak at 0x31.
RegisterMap orvanePlusSingleSlow(std::vector<int> versions, const std::vector<double>& ohms,
                                 double cslowMax, double leakMax) {
    RegisterMap m = orvanePlus(std::move(versions), ohms);
    m.cfast = {span(i2c(0x32), 0, 200)};
    m.cslow = {span(i2c(0x30), 0, cslowMax)};
    m.leak = span(i2c(0x31), 0, leakMax);
    m.offset = {reversed(i2c(0x02), -254, 256)};
    return m;
}

RegisterMap delvar(int model, std::vector<int> versions, const std::vector<double>& ohms,
                   double cslowMax) {
    RegisterMap m;
    m.model = model;
    m.versions = std::move(versions);
    m.gain = choice(fpga(0x10), {1, 2, 4, 4}, ohms);
    m.source = choice(fpga(0x11), {0, 1, 2, 2}, sourcesByIndex());
    m.bessel = i2c(0x02);
    m.cfast = {span(i2c(0x30), 0, 200)};
    m.cslow = {span(i2c(0x33), 0, cslowMax), span(i2c(0x31), 0, cslowMax),
               span(i2c(0x32), 0, cslowMax)};
    m.rseries = span(i2c(0x01), 0, 10000);
    m.rseriesEnable = enable(fpga(0x12));
    m.offset = {span(i2c(0x00), -127, 128)};
    m.offsetEnable = enable(fpga(0x14));
    return m;
}

RegisterMap skivB(std::vector<int> versions, const std::vector<double>& ohms) {
    RegisterMap m;
    m.model = 3;
    m.versions = std::move(versions);
    m.gain = choice(fpga(0x10), {1, 2, 4}, ohms);
    m.source = choice(fpga(0x11), {0, 1, 2, 2}, sourcesByIndex());
    m.cfast = {span(i2c(0x30), 0, 100)};
    m.cslow = {span(i2c(0x31), 0, 75), span(i2c(0x32), 0, 75)};
    m.rseries = span(i2c(0x33), 0, 20000);
    m.rseriesEnable = enable(fpga(0x12));
    return m;
}

// Castra and Kelvo: gain code 1 selects index 0, code 0 index 1; "Head" and "Model 1" enables;
// the series resistance and pipette offset switches of the common registers.
RegisterMap slotB(int model, std::vector<int> versions, const std::vector<double>& ohms) {
    RegisterMap m;
    m.model = model;
    m.versions = std::move(versions);
    m.gain = choice(fpga(0x00), {1, 0}, ohms);
    m.source = exclusiveSources(fpga(0x01), fpga(0x04));
    m.rseriesEnable = enable(fpga(0x02));
    m.offsetEnable = enable(fpga(0x03));
    return m;
}

const std::vector<RegisterMap>& maps() {
    static const std::vector<RegisterMap> table = [] {
        std::vector<RegisterMap> t;

        // Orvane: compensation, offset and filter on I2C; gain and head select on FPGA registers.
        t.push_back(orvane({128}, {9.9e7, 1.667e9, 5e9, 1e10}));
        t.push_back(orvane({}, {9950000, 9.52e7, 1e9, 2e9}));

        // Orvane Plus: the common registers, then what each variant's block rebuilds. Ranges taken
        // from the compensation limits are those the builder sets when no limit file is present.
        {
            RegisterMap m = orvanePlus({1, 2}, kOrvanePlusG1);
            m.cfast = {reversed(i2c(0x32), 0, 200)};
            m.leak = span(i2c(0x31), 0, 0.05);
            t.push_back(m);
            m.versions = {3};
            m.cfast = {span(i2c(0x32), 0, 200)};
            t.push_back(m);
        }
        t.push_back(orvanePlus({4}, kOrvanePlusG1));
        t.push_back(orvanePlusSingleSlow({128}, kOrvanePlusG1, 200, 0.5));
        {
            RegisterMap m = orvanePlus({129, 139}, kOrvanePlusG2);
            m.cslow = {span(i2c(0x22), 0, 47), span(i2c(0x23), 0, 47), span(i2c(0x31), 0, 47),
                       span(i2c(0x30), 0, 50)};
            m.leak = Span{};
            t.push_back(m);
        }
        {
            RegisterMap m = orvanePlus({130}, kOrvanePlusG1);
            m.cslow.back() = span(i2c(0x30), 0, 37);
            t.push_back(m);
            m.versions = {136};
            m.leak = span(i2c(0x31), 0, 2);
            t.push_back(m);
        }
        // Variant 131's leak is two sections (0x31, 0x33) written alike; the first stands for both.
        t.push_back(orvanePlusSingleSlow({131, 132}, kOrvanePlusG1, 200, 2));
        {
            RegisterMap m = orvanePlusSingleSlow({133}, kOrvanePlusG1, 200, 2);
            m.offset.push_back(reversed(i2c(0x33), -5.08, 5.12));
            t.push_back(m);
            m = orvanePlusSingleSlow({134}, kOrvanePlusG3, 440, 2);
            m.offset.push_back(reversed(i2c(0x33), -5.08, 5.12));
            t.push_back(m);
            m = orvanePlusSingleSlow({138}, kOrvanePlusG3, 440, 2);
            m.offset.push_back(reversed(i2c(0x20), -5.08, 5.12));
            t.push_back(m);
            m = orvanePlusSingleSlow({137}, kOrvanePlusG5, 400, 2);
            m.offset.push_back(reversed(i2c(0x33), -5.08, 5.12));
            t.push_back(m);
        }
        {
            RegisterMap m = orvanePlus({135}, kOrvanePlusG4);
            m.cfast = {span(i2c(0x32), 0, 200)};
            m.cslow = {span(i2c(0x21), 0, 82), span(i2c(0x22), 0, 82), span(i2c(0x23), 0, 82)};
            m.leak = Span{};
            t.push_back(m);
        }
        t.push_back(orvanePlus({140, 141}, kOrvanePlusG6));
        {
            // Boost: CSlowB's address carries the boost low-pass setting, CSlowC and CSlowD are gone.
            RegisterMap m = orvanePlus({142}, kOrvanePlusG7);
            m.gain = choice(fpga(0x18), {15, 8, 7, 4, 3, 2, 1}, kOrvanePlusG7);
            m.cslow = {span(i2c(0x21), 0, 47)};
            t.push_back(m);
        }
        {
            // Follower blocks: the follower sits at 0x21, CSlowA moves to 0x22.
            RegisterMap m = orvanePlus({143}, kOrvanePlusG8);
            m.cfast = {span(i2c(0x32), 0, 200)};
            m.cslow = {span(i2c(0x22), 0, 100), span(i2c(0x23), 0, 100), span(i2c(0x30), 0, 100)};
            m.leak = Span{};
            m.offset = {reversed(i2c(0x02), -254, 256), reversed(i2c(0x20), -5.08, 5.12)};
            t.push_back(m);
            m.versions = {146};
            m.gain = choice(fpga(0x18), {8, 4, 2, 1}, kOrvanePlusG2);
            t.push_back(m);
        }
        {
            // Duo heads in their voltage-clamp configurations: their own head select.
            RegisterMap m = orvanePlusSingleSlow({144}, kOrvanePlusG9, 440, 2);
            m.source = choice(fpga(0x19), {4, 6, 5, 4}, sourcesByIndex());
            m.offset.push_back(reversed(i2c(0x20), -5.08, 5.12));
            t.push_back(m);
            m = orvanePlus({145}, kOrvanePlusG6);
            m.source = choice(fpga(0x19), {4, 6, 5, 4}, sourcesByIndex());
            m.offset.push_back(reversed(i2c(0x20), -5.08, 5.12));
            t.push_back(m);
        }
        t.push_back(orvanePlus({}, kOrvanePlusG1));

        // Skiv, group D: the Delvar table.
        t.push_back(delvar(3, {129}, {5e6, 5e8, 5e9, 5e9}, 82));
        t.push_back(delvar(3, {2}, {9.1e7, 5e8, 1e9, 1e9}, 82));
        {
            // Group S: ten gains, the six-section Bessel filter with its larger capacitor, offsets
            // but no compensation.
            RegisterMap m;
            m.model = 3;
            m.versions = {3, 130};
            m.gain =
                choice(fpga(0x10), {0, 1, 2, 3, 4, 7, 8, 15, 16, 31},
                       {5e9, 2.5e9, 8.33e8, 7.14e8, 4.55e8, 2.94e8, 9.8e7, 7.46e7, 1.99e7, 1.58e7});
            m.source = choice(fpga(0x11), {0, 1, 2, 2}, sourcesByIndex());
            m.bessel = i2c(0x31);
            m.besselCapacitance = kBesselLargeC;
            m.offset = {reversed(i2c(0x30), -254, 256), reversed(i2c(0x32), -5.08, 5.12)};
            m.offsetEnable = enable(fpga(0x14));
            t.push_back(m);
        }
        {
            // Group H: head and model enables, compensation, no filter.
            RegisterMap m;
            m.model = 3;
            m.versions = {131};
            m.gain = choice(fpga(0x00), {1, 0}, {9090000, 1e8});
            m.source = exclusiveSources(fpga(0x01), fpga(0x04));
            m.cfast = {span(i2c(0x30), 0, 200)};
            m.cslow = {span(i2c(0x31), 0, 88), span(i2c(0x32), 0, 88)};
            m.rseries = span(i2c(0x00), 0, 20000);
            m.rseriesEnable = enable(fpga(0x02));
            m.offset = {reversed(i2c(0x33), -254, 256), reversed(i2c(0x01), -5.08, 5.12)};
            m.offsetEnable = enable(fpga(0x03));
            t.push_back(m);
        }
        {
            // Group B; variant 128 has no fast or slow compensation and no series resistance switch,
            // variant 4 no slow compensation but an offset and a filter.
            RegisterMap m = skivB({128}, {2.5e8, 3.33e8, 5e8});
            m.cfast.clear();
            m.cslow.clear();
            m.rseriesEnable = Enable{};
            t.push_back(m);
            m = skivB({4}, {5.06e8, 1.6e9, 8e9});
            m.cslow.clear();
            m.rseries = Span{};
            m.rseriesEnable = Enable{};
            m.offset = {span(i2c(0x00), -2048, 2047)};
            m.offsetEnable = enable(fpga(0x14));
            m.bessel = i2c(0x02);
            t.push_back(m);
            t.push_back(skivB({}, {4e8, 1e9, 2e9}));
        }

        // Delvar: compensation, offset and filter on I2C, gain and source selectors on FPGA registers.
        t.push_back(delvar(4, {128}, {9.1e7, 5e8, 1e9, 1e9}, 75));
        t.push_back(delvar(4, {}, {9.1e7, 5e8, 1e9, 1e9}, 82));

        {
            // Nimbra: one selector per gain and per input, each on at code 2; the first input
            // selector is the model, the second the head. The pipette offset switch is active low.
            RegisterMap m;
            m.model = 5;
            m.gain = {{fpga(0x0B), 2, 9998000},
                      {fpga(0x0C), 2, 9.98e7},
                      {fpga(0x0D), 2, 1e9},
                      {fpga(0x0E), 2, 5e9}};
            m.source = {{fpga(0x08), 2, sourceValue(Source::Model)},
                        {fpga(0x09), 2, sourceValue(Source::Head)}};
            m.bessel = i2c(0x00);
            m.cfast = {span(i2c(0x30), 0, 200)};
            m.cslow = {span(i2c(0x31), 0, 47), span(i2c(0x21), 0, 47), span(i2c(0x22), 0, 47),
                       span(i2c(0x23), 0, 47)};
            m.rseries = span(i2c(0x02), 0, 20000);
            m.rseriesEnable = enable(fpga(0x03));
            m.offset = {reversed(i2c(0x20), -127, 128)};
            m.offsetEnable = enableActiveLow(fpga(0x05));
            t.push_back(m);
        }

        {
            // Castra: the common registers (series resistance shared by four neighbouring channels),
            // or the variant's block in their place.
            RegisterMap m = slotB(6, {2, 3, 131}, {9090000, 1e8});
            m.cfast = {span(i2c(0x30), 0, 200)};
            m.cslow = {span(i2c(0x31), 0, 88), span(i2c(0x32), 0, 88)};
            m.rseries = span(i2c(0x00), 0, 30000);
            m.offset = {reversed(i2c(0x33), -254, 256), reversed(i2c(0x04), -5.08, 5.12)};
            t.push_back(m);
            m.versions = {129, 130};
            m.gain = choice(fpga(0x00), {1, 0}, {1e8, 5e9});
            m.cslow.clear();
            m.rseries = Span{};
            t.push_back(m);
            m = slotB(6, {}, {9.1e7, 1e9});
            m.cfast = {span(i2c(0x32), 0, 200)};
            m.cslow = {span(i2c(0x31), 0, 75), span(i2c(0x30), 0, 75)};
            m.rseries = span(i2cShared(0x00, 4), 0, 20000);
            m.offset = {reversed(i2c(0x33), -127, 128)};
            t.push_back(m);
        }

        {
            // Kelvo: as the Castra, with a leak and a single slow capacitance in the variant blocks.
            RegisterMap m = slotB(8, {1, 128}, {1e7, 1e8});
            m.cfast = {span(i2c(0x32), 0, 200)};
            m.cslow = {span(i2c(0x31), 0, 200)};
            m.leak = span(i2c(0x30), 0, 0.5);
            m.offset = {reversed(i2c(0x33), -254, 256)};
            m.rseries = span(i2cShared(0x00, 4), 0, 10000);
            t.push_back(m);
            m.versions = {2};
            m.gain = choice(fpga(0x00), {1, 0}, {8600000, 5e7});
            m.cfast = {span(i2c(0x30), 0, 200)};
            m.leak = span(i2c(0x32), 0, 0.5);
            m.offset.push_back(reversed(i2c(0x04), -5.08, 5.12));
            m.rseries = span(i2c(0x00), 0, 10000);
            t.push_back(m);
            m.versions = {129};
            m.cslow = {span(i2c(0x31), 0, 440)};
            m.leak = span(i2c(0x32), 0, 2);
            t.push_back(m);
            m = slotB(8, {}, {1e7, 1e8});
            m.cfast = {span(i2c(0x32), 0, 200)};
            m.cslow = {span(i2c(0x31), 0, 75), span(i2c(0x30), 0, 75)};
            m.rseries = span(i2cShared(0x00, 4), 0, 20000);
            m.offset = {reversed(i2c(0x33), -127, 128)};
            t.push_back(m);
        }

        {
            // Lorimel: a voltage recorder; input and high-pass selector on the I/O expander. Variants
            // 1 and 128 use both stages, 2 and 129 the first alone.
            RegisterMap m;
            m.model = 9;
            m.voltage = true;
            m.source = {{i2cIo(0x00), 0, sourceValue(Source::Head)},
                        {i2cIo(0x00), 8, sourceValue(Source::Loopback)}};
            m.highPass = i2cIo(0x30);
            m.versions = {1, 128};
            m.stages = {i2c(0x04), i2c(0x00), i2c(0x31), i2c(0x33)};
            m.bessel = i2c(0x30);
            t.push_back(m);
            m.versions = {2, 129};
            m.stages = {i2c(0x32), i2c(0x30), Reg{}, Reg{}};
            m.bessel = i2c(0x00);
            t.push_back(m);
            m.versions = {};
            m.stages = {};
            m.bessel = Reg{};
            t.push_back(m);
        }
        return t;
    }();
    return table;
}

const RegisterMap* mapFor(int model, int hwVersion) {
    const RegisterMap* fallback = nullptr;
    for (const auto& m : maps()) {
        if (m.model != model)
            continue;
        if (m.versions.empty()) {
            if (fallback == nullptr)
                fallback = &m;
        } else if (std::find(m.versions.begin(), m.versions.end(), hwVersion) != m.versions.end()) {
            return &m;
        }
    }
    return fallback;
}

} // namespace

int stimulusSelectAddress(int model) {
    switch (model) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 8: return 0x1F;
    default: return -1;
    }
}

velmora_sim::FrontEnd frontEndFromRegisters(int model, int hwVersion, int channel,
                                            const RegisterLookup& lookup) {
    velmora_sim::FrontEnd fe;
    const RegisterMap* map = mapFor(model, hwVersion);
    if (map == nullptr)
        return fe;
    const auto code = [&](const Reg& r) -> std::optional<int> {
        if (!r.present())
            return std::nullopt;
        const auto c = lookup(r.space, r.address + (r.share > 1 ? channel % r.share : 0));
        if (!c)
            return std::nullopt;
        return *c & r.mask;
    };
    const auto on = [&](const Enable& e) {
        if (!e.at.present())
            return true;
        const auto c = code(e.at);
        return c.has_value() && (*c != 0) != e.activeLow;
    };
    const auto sum = [&](const std::vector<Span>& spans) {
        double total = 0.0;
        for (const auto& s : spans) {
            const auto c = code(s.at);
            if (c && on(s.enable))
                total += s.value(*c);
        }
        return total;
    };
    // A selection: the first pick held; registers written but none held: `none`; never written:
    // nullopt.
    const auto select = [&](const std::vector<Pick>& picks,
                            std::optional<double> none) -> std::optional<double> {
        bool written = false;
        for (const auto& p : picks) {
            const auto c = code(p.at);
            written = written || c.has_value();
            if (c && *c == p.code)
                return p.value;
        }
        return written ? none : std::nullopt;
    };

    if (const auto g = select(map->gain, std::nullopt))
        fe.gain = *g;
    if (const auto s = select(map->source, sourceValue(Source::None))) {
        fe.source = static_cast<Source>(static_cast<int>(*s));
    }
    if (const auto b = code(map->bessel)) {
        const double ohms = *b * 200000.0 / 255.0 + 1000.0;
        fe.filterHz = 1.0 / (2.0 * kPi * ohms * map->besselCapacitance);
    }
    fe.cfast = sum(map->cfast) * 1e-12;
    fe.cslow = sum(map->cslow) * 1e-12;
    const auto r = code(map->rseries.at);
    if (r && on(map->rseriesEnable))
        fe.rsComp = map->rseries.value(*r) * 1e3;
    if (on(map->offsetEnable))
        fe.offsetCorrection = sum(map->offset) * 1e-3;
    const auto l = code(map->leak.at);
    if (l && on(map->leakEnable))
        fe.leakConductance = map->leak.value(*l) * 1e-6;

    if (map->voltage) {
        fe.voltageRecording = true;
        double gain = 1.0;
        for (std::size_t s = 0; s < 4; s += 2) {
            const auto base = code(map->stages[s]);
            const auto stageGain = code(map->stages[s + 1]);
            if (!base && !stageGain)
                continue;
            const double b = base && *base != 0 ? *base : 1.0; // a base of 0 acts as 1
            gain *= 1.0 + stageGain.value_or(0) / b;
        }
        fe.gain = gain;
        if (const auto h = code(map->highPass)) {
            static constexpr std::array<double, 4> kCorners{0.1, 1.0, 10.0, 100.0};
            if (*h >= 0 && *h < 4)
                fe.highPassHz = kCorners[static_cast<std::size_t>(*h)];
        }
    }
    return fe;
}

} // namespace fpsim
