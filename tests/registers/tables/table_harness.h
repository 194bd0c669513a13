// Test harness of the register tables: parses the expected tables (expected_*.inc), predicts
// the writes applyDefaults must send from those rows alone, and resolves member names.
#pragma once

#include "registers/registers.h"
#include "test_device.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace velmora_test {

// A register member of Registers by name, with its kind: 'D' (double, reset to the absent
// double), 'I' (integer, reset to the absent integer) or 'U' (left alone by the reset).
struct MemberRef {
    std::shared_ptr<OrvanecAPI::IRegisterDouble> OrvanecAPI::Registers::*d = nullptr;
    std::shared_ptr<OrvanecAPI::IRegisterInt> OrvanecAPI::Registers::*i = nullptr;
    char kind = 'D';

    OrvanecAPI::IRegister* get(OrvanecAPI::Registers& r) const {
        return d != nullptr ? static_cast<OrvanecAPI::IRegister*>((r.*d).get())
                            : static_cast<OrvanecAPI::IRegister*>((r.*i).get());
    }
};
const std::map<std::string, MemberRef>& memberTable();

struct ExpRow {
    std::string kind; // I D R choice choiceD field excl dpair ipair nest dpairnew pairnew
    std::string member;
    std::string label;
    Bus bus = Bus::fpga;
    int share = 0;
    int address = 0;
    int def = 0;
    double lo = 0, hi = 0;
    std::string format, units;
    std::vector<std::string> refs; // target / parent / pair halves / enables
    std::vector<double> list;      // codes, values, or mask shift invert
    std::vector<int> parts;        // rows resolved for composites (-1: absent)
    bool entry = true;             // false: a half built only for its pair
};

// A listener's writes that follow a register's default: `count` times the target's cached
// channel-0 code to channel 0 ("ch0"), or `value` written to each channel ("each").
struct Echo {
    int trigger = -1;
    std::string target;
    std::string mode;
    int count = 1;
    double value = 0;
};

struct ExpCase {
    std::string name;
    int model = 0, version = 0, userConfig = 0;
    std::vector<ExpRow> rows;
    std::map<std::string, int> members; // final member -> row (-1 absent)
    std::vector<std::pair<std::u16string, double>> gains;
    std::vector<std::u16string> sources;
    std::vector<Echo> echoes;
    bool hasGains = false, hasSources = false;
};

// Every case of the tables, in order (or only the one with that number); a malformed table
// throws.
std::vector<ExpCase> loadCases();
std::vector<ExpCase> loadCasesMatching(int only);
// The case with that number, parsed on first use.
const ExpCase& caseAt(std::size_t index);
// The names of every case, in order, without parsing them.
const std::vector<std::string>& caseNames();

// The writes applyDefaults must send on a device of `nchans` channels.
std::vector<Write> predictDefaults(const ExpCase& c, int nchans);

std::u16string u16(const std::string& s);

} // namespace velmora_test
