#include "hardware_kovo/hardware_kovo_props.h"

#include "vmu/vmu.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace OrvanecAPI {

namespace {

constexpr const char* kGainFile = "kovo2_0.cfg";
constexpr const char* kRangeFile = "vcmd.range";

// 1/8190 V: the current-clamp command step before the feedback resistance.
constexpr double kCurrentClampVolts = 0.0001221001221001221;

struct UserConfigRow {
    const char16_t* name;
    bool currentClamp;
    double lsb; // volts, or for current clamp the feedback resistance in ohm
};

constexpr UserConfigRow kRows[] = {
    {u"VClamp Boost (+/-255mV)", false, 0.000125},
    {u"VClamp Boost (+/-2.048V)", false, 0.001},
    {u"IClamp (+/-2.5nA)", true, 1e8},
    {u"IClamp (+/-25nA)", true, 9090900.0},
    {u"IClamp (+/-25nA)", true, 990100.0},
};

const UserConfigRow& rowOf(int userConfig) {
    return userConfig >= 0 && userConfig < 5 ? kRows[userConfig] : kRows[0];
}

template <std::size_t N>
void copyText(char16_t (&field)[N], const char16_t* text) {
    vmu::copy_wstr(text, field, static_cast<int>(N));
}

// The stimulus range of "vcmd.range": a heading line, then lines of a key and a number. Keys
// beginning with "min", "max" or "lsb" replace that value. Reading ends at the first line
// that does not hold a key and a number. A step that is not above 0, or a range whose minimum
// is not below its maximum, is not taken.
void readStimulusRange(double& minimum, double& maximum, double& lsb) {
    std::ifstream in(kRangeFile);
    if (!in) {
        return;
    }
    double newMin = minimum;
    double newMax = maximum;
    double newLsb = lsb;
    while (in) {
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        std::string key;
        double value = 0.0;
        if (!(in >> key >> value)) {
            break;
        }
        if (!std::isfinite(value)) {
            continue;
        }
        if (key.compare(0, 3, "min") == 0) {
            newMin = value;
        } else if (key.compare(0, 3, "max") == 0) {
            newMax = value;
        } else if (key.compare(0, 3, "lsb") == 0) {
            newLsb = value;
        }
    }
    if (newLsb > 0.0) {
        lsb = newLsb;
    }
    if (newMin < newMax) {
        minimum = newMin;
        maximum = newMax;
    }
}

} // namespace

int kovo_configuration_code(int userConfig) {
    switch (userConfig) {
    case 1: return 11;
    case 2: return 4;
    case 3: return 5;
    case 4: return 6;
    default: return 10;
    }
}

bool kovo_is_current_clamp(int userConfig) { return rowOf(userConfig).currentClamp; }

int kovo_read_gain_count(int fallback) {
    std::ifstream in(kGainFile);
    if (!in) {
        return fallback;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    std::string word;
    if (!(in >> word) || word.size() > 31) {
        return fallback;
    }
    const int count = std::atoi(word.c_str());
    return count >= 1 && count <= fallback ? count : fallback;
}

void build_kovo_props(int model, int hwVersion, int userConfig, const std::u16string& serial,
                      velmora_hw_props* props, velmora_hw_props_ex_01* propsEx,
                      int* decimationFactor, int* configurationCode) {
    velmora_hw_props p{};
    velmora_hw_props_ex_01 x{};
    std::memset(&p, 0, sizeof p);
    std::memset(&x, 0, sizeof x);
    const UserConfigRow& row = rowOf(userConfig);

    p.hw_model = static_cast<VELMORA_HW_MODEL>(model);
    copyText(p.device_name, u"Velmora Kovo");
    copyText(p.serial_number, serial.c_str());
    p.nchans = 1;
    p.nslots = 0;
    p.nsources = 3;
    p.ncslows = 4;
    p.n_utility_dacs = 4;
    p.nstimuli = 1;
    p.max_stimulus_segments = 64;
    p.supports_async_stimulus = true;
    p.supports_oscope = false;
    p.stimulus_ramp_step_size = 0.001;
    // 2^31 - 1 ticks of 25 us: the device's tick field has 36 bits, but a segment's tick count
    // is a signed 32-bit number, so a longer segment could not be taken.
    p.stimulus_segment_duration_max = 2147483647 * 2.5e-5;
    p.stimulus_segment_duration_lsb = 2.5e-5;
    p.stimulus_delta_count_max = 255;
    p.stimulus_repeat_count_max = 127;
    p.stimulus_ramp_steps_max = 256;
    p.supports_zap = true;
    p.zap_value_min = -0.99951171875;
    p.zap_value_max = 1.0;
    p.zap_value_lsb = 0.00048828125;
    p.supports_bessel = true;
    p.bessel_value_min = 0;
    p.bessel_value_max = 255;
    p.utility_dac_min = 0.0;
    p.utility_dac_max = 5.0;
    p.utility_dac_lsb = 5.0 / 1023.0;
    p.sample_period_min = 25e-6;
    p.sample_period_max = 25e-6;
    p.sample_period_lsb = 1e-6;
    p.bits_per_sample = 16;
    p.user_config_count = 5;
    copyText(p.user_config_name, row.name);

    const int gainStages = hwVersion == 10 ? 9 : 5;
    // The first family (hardware versions 9 to 16) switches the model in or out of the head in
    // current clamp, two sources, and selects no feedback gain there: the x-gain is the only
    // gain stage. The records offer what the register table of the configuration holds.
    const bool firstFamily = hwVersion >= 9 && hwVersion <= 16;
    const bool feedbackGainSelectable = !(row.currentClamp && firstFamily);
    if (row.currentClamp && firstFamily) {
        p.nsources = 2;
    }
    if (row.currentClamp) {
        const double lsb = kCurrentClampVolts / row.lsb;
        p.ngains = 5;
        p.stimulus_value_lsb = lsb;
        p.stimulus_value_min = -2047.5 * lsb;
        p.stimulus_value_max = 2047.5 * lsb;
        p.supports_vcmd = false;
        p.supports_icmd = true;
        copyText(x.acquire_units, u"V");
        copyText(x.stimulus_units, u"A");
        x.current_clamp = true;
        x.voltage_clamp = false;
    } else {
        p.ngains = kovo_read_gain_count(gainStages);
        p.stimulus_value_lsb = row.lsb;
        p.stimulus_value_min = -2047.0 * row.lsb;
        p.stimulus_value_max = 2048.0 * row.lsb;
        p.supports_vcmd = true;
        p.supports_icmd = false;
        copyText(x.acquire_units, u"A");
        copyText(x.stimulus_units, u"V");
        x.current_clamp = false;
        x.voltage_clamp = true;
    }
    readStimulusRange(p.stimulus_value_min, p.stimulus_value_max, p.stimulus_value_lsb);

    x.nslews = 4;
    x.stimulus_lsb15_min = -15.0 * p.stimulus_value_lsb;
    x.stimulus_lsb15_max = 15.0 * p.stimulus_value_lsb;
    x.supports_hpf = false;
    x.hpf_value_min = 0;
    x.hpf_value_max = 0;
    x.supports_stimulus_select = true;
    x.supports_stimulus_steering = false;
    x.trigger_in_debounce_max = 1.0;
    x.trigger_in_debounce_lsb = 1.0 / 255.0;
    x.aux_flag = true;
    x.supports_telegraph = hwVersion == 5 || hwVersion == 6 || (hwVersion >= 8 && hwVersion <= 16);
    x.ngains1 = feedbackGainSelectable ? gainStages : 0;
    copyText(x.gain1_name, u"VClamp Gain");
    x.ngains2 = 5;
    copyText(x.gain2_name, u"IClamp Gain");

    if (props != nullptr) {
        std::memcpy(props, &p, sizeof p);
    }
    if (propsEx != nullptr) {
        std::memcpy(propsEx, &x, sizeof x);
    }
    if (decimationFactor != nullptr) {
        *decimationFactor = 1;
    }
    if (configurationCode != nullptr) {
        *configurationCode = kovo_configuration_code(userConfig);
    }
}

} // namespace OrvanecAPI
