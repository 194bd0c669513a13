#include "frontend_map.h"

#include <array>
#include <utility>
#include <vector>

#include "fpsim.h"

namespace fpsim {

namespace {

struct Address {
  int space = -1;  // FPSIM_SPACE_*, -1 = the model has no such register
  int address = 0;
};

// A register spanning min..max over the codes 0..255, forward or reversed.
struct Span {
  Address at;
  double min = 0.0;
  double max = 0.0;
  bool reversed = false;
  double value(int code) const {
    const double c = reversed ? 255 - code : code;
    return min + c * (max - min) / 255.0;
  }
};

struct RegisterMap {
  int model;
  bool (*applies)(int version);
  Address gain;
  std::vector<std::pair<int, double>> gainOhms;  // gain register code -> feedback resistance
  Address source;                                 // 0 current, 1 ground, 2 command monitor
  Address bessel;
  double besselCapacitance;                       // farad, of the filter's resistor ladder
  Span cfast;                                     // pF
  std::vector<Span> cslow;                        // pF, summed
  Span rseries;                                   // kOhm
  Span offset;                                    // mV
};

const std::vector<RegisterMap>& maps() {
  static const std::vector<RegisterMap> table = {
      // Delvar: compensation, offset and filter on I2C, gain and source selectors on FPGA registers.
      {4, [](int v) { return v != 128; }, {FPSIM_SPACE_REGISTER, 0x10}, {{1, 9.1e7}, {2, 5e8}, {4, 1e9}},
       {FPSIM_SPACE_REGISTER, 0x11}, {FPSIM_SPACE_I2C, 0x02}, 1.1e-9, {{FPSIM_SPACE_I2C, 0x30}, 0, 200},
       {{{FPSIM_SPACE_I2C, 0x33}, 0, 82}, {{FPSIM_SPACE_I2C, 0x31}, 0, 82}, {{FPSIM_SPACE_I2C, 0x32}, 0, 82}},
       {{FPSIM_SPACE_I2C, 0x01}, 0, 10000}, {{FPSIM_SPACE_I2C, 0x00}, -127, 128}},
      {4, [](int v) { return v == 128; }, {FPSIM_SPACE_REGISTER, 0x10}, {{1, 9.1e7}, {2, 5e8}, {4, 1e9}},
       {FPSIM_SPACE_REGISTER, 0x11}, {FPSIM_SPACE_I2C, 0x02}, 1.1e-9, {{FPSIM_SPACE_I2C, 0x30}, 0, 200},
       {{{FPSIM_SPACE_I2C, 0x33}, 0, 75}, {{FPSIM_SPACE_I2C, 0x31}, 0, 75}, {{FPSIM_SPACE_I2C, 0x32}, 0, 75}},
       {{FPSIM_SPACE_I2C, 0x01}, 0, 10000}, {{FPSIM_SPACE_I2C, 0x00}, -127, 128}},
  };
  return table;
}

}  // namespace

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

velmora_sim::FrontEnd frontEndFromRegisters(int model, int hwVersion, const RegisterLookup& lookup) {
  velmora_sim::FrontEnd fe;
  const RegisterMap* map = nullptr;
  for (const auto& m : maps()) {
    if (m.model == model && m.applies(hwVersion)) map = &m;
  }
  if (map == nullptr) return fe;
  const auto code = [&](const Address& a) -> std::optional<int> {
    if (a.space < 0) return std::nullopt;
    return lookup(a.space, a.address);
  };
  if (const auto g = code(map->gain)) {
    for (const auto& [c, ohms] : map->gainOhms) {
      if (c == *g) fe.gain = ohms;
    }
  }
  if (const auto s = code(map->source)) {
    fe.source = *s == 1   ? velmora_sim::FrontEnd::Source::Ground
                : *s == 2 ? velmora_sim::FrontEnd::Source::CommandMonitor
                          : velmora_sim::FrontEnd::Source::Current;
  }
  if (const auto b = code(map->bessel)) {
    const double ohms = *b * 200000.0 / 255.0 + 1000.0;
    fe.filterHz = 1.0 / (2.0 * 3.14159265358979323846 * ohms * map->besselCapacitance);
  }
  if (const auto c = code(map->cfast.at)) fe.cfast = map->cfast.value(*c) * 1e-12;
  for (const auto& span : map->cslow) {
    if (const auto c = code(span.at)) fe.cslow += span.value(*c) * 1e-12;
  }
  if (const auto r = code(map->rseries.at)) fe.rsComp = map->rseries.value(*r) * 1e3;
  if (const auto o = code(map->offset.at)) fe.offsetCorrection = map->offset.value(*o) * 1e-3;
  return fe;
}

}  // namespace fpsim
