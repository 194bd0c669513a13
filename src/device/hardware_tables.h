// The data groups of the device interface that register tables, back ends and the automatic
// procedures fill and read: the device's identity, its labels, its boost tables and its
// calibration tables. Tables of more than one index are dense grids read and written through
// checked indexes, so no caller walks nested vectors or reaches outside a table.
//
// None of these types takes a lock: they belong to one device object, and the device's
// operations say which thread may change them (see hardware.h).
#pragma once

#include "velmoraamp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace OrvanecAPI {

// A dense table of N indexes, stored in row-major order (the last index varies fastest), so
// that values() walks it in the order the calibration block stores it.
template <class T, std::size_t N>
class Grid {
public:
    Grid() { extents_.fill(0); }
    // Every entry value-initialised (0, false). A negative extent counts as 0: the grid is
    // then empty.
    explicit Grid(const std::array<int, N>& extents) { resize(extents); }

    // Discards every entry and makes the new shape, every entry value-initialised.
    void resize(const std::array<int, N>& extents) {
        std::size_t count = 1;
        for (std::size_t d = 0; d < N; ++d) {
            extents_[d] = extents[d] > 0 ? extents[d] : 0;
            count *= static_cast<std::size_t>(extents_[d]);
        }
        values_.assign(count, T{});
    }

    const std::array<int, N>& extents() const { return extents_; }
    int extent(std::size_t dimension) const { return extents_.at(dimension); }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

    // True when every index lies inside its extent.
    template <class... I>
    bool contains(I... index) const {
        static_assert(sizeof...(I) == N, "one index per dimension");
        const std::array<int, N> at{static_cast<int>(index)...};
        for (std::size_t d = 0; d < N; ++d) {
            if (at[d] < 0 || at[d] >= extents_[d]) {
                return false;
            }
        }
        return true;
    }

    // The entry at the indexes; an index outside its extent throws std::out_of_range.
    template <class... I>
    T& at(I... index) {
        return values_[offset({static_cast<int>(index)...})];
    }
    template <class... I>
    const T& at(I... index) const {
        return values_[offset({static_cast<int>(index)...})];
    }

    // Every entry in row-major order.
    std::span<T> values() { return values_; }
    std::span<const T> values() const { return values_; }

    void fill(const T& value) { values_.assign(values_.size(), value); }

    bool operator==(const Grid& other) const = default;

private:
    std::size_t offset(const std::array<int, N>& index) const {
        std::size_t flat = 0;
        for (std::size_t d = 0; d < N; ++d) {
            if (index[d] < 0 || index[d] >= extents_[d]) {
                throw std::out_of_range("table index outside its extent");
            }
            flat =
                flat * static_cast<std::size_t>(extents_[d]) + static_cast<std::size_t>(index[d]);
        }
        return flat;
    }

    std::array<int, N> extents_;
    std::vector<T> values_;
};

// One grid per user configuration; the shapes may differ between user configurations.
template <class T, std::size_t N>
class UserConfigTables {
public:
    // Discards every entry and makes `count` empty ones (none for a count below 1).
    void reset(int count) { entries_.assign(count > 0 ? static_cast<std::size_t>(count) : 0, {}); }
    int count() const { return static_cast<int>(entries_.size()); }

    // The grid of a user configuration; one outside 0..count - 1 throws std::out_of_range.
    Grid<T, N>& entry(int userConfig) { return entries_.at(checked(userConfig)); }
    const Grid<T, N>& entry(int userConfig) const { return entries_.at(checked(userConfig)); }

    // The entry at the indexes of a user configuration's grid (std::out_of_range outside).
    template <class... I>
    T& at(int userConfig, I... index) {
        return entry(userConfig).at(index...);
    }
    template <class... I>
    const T& at(int userConfig, I... index) const {
        return entry(userConfig).at(index...);
    }

private:
    static std::size_t checked(int userConfig) {
        if (userConfig < 0) {
            throw std::out_of_range("user configuration below 0");
        }
        return static_cast<std::size_t>(userConfig);
    }

    std::vector<Grid<T, N>> entries_;
};

// The counts that shape one user configuration's calibration tables.
struct CalibrationShape {
    int sources = 0;  // nsources
    int gains = 0;    // ngains
    int filters = 0;  // high-pass settings: hpf_value_max + 1 (none when that is negative)
    int channels = 0; // nchans
    int stimuli = 0;  // nstimuli

    // The shape that a user configuration's property records give.
    static CalibrationShape of(const velmora_hw_props& props, const velmora_hw_props_ex_01& ex) {
        return {props.nsources, props.ngains, ex.hpf_value_max + 1, props.nchans, props.nstimuli};
    }
};

// The calibration tables of every user configuration, filled by the automatic procedures and
// saved in the calibration block, and the active copies of the current user configuration's
// entries that the channel operations use.
struct CalibrationTables {
    // ADC offset counts, [user configuration][source][gain][filter setting][channel].
    UserConfigTables<std::int32_t, 4> adcOffsetTables;
    // Channel scales (physical units per ADC count), [user configuration][gain][channel].
    UserConfigTables<double, 2> scaleTables;
    // Offset terms of the scale calibration, [user configuration][gain][channel].
    UserConfigTables<double, 2> scaleOffsetTables;
    // Stimulus DAC offsets, [user configuration][stimulus].
    UserConfigTables<double, 1> stimulusDacOffsetTables;

    // Active copies: [source][gain][filter setting][channel], [gain][channel], [gain][channel]
    // and [stimulus].
    Grid<std::int32_t, 4> adcOffsets;
    Grid<double, 2> scales;
    Grid<double, 2> scaleOffsets;
    Grid<double, 1> stimulusDacOffsets;

    // Discards every entry of the four tables and makes `userConfigs` empty ones; the active
    // copies are left as they are.
    void reset(int userConfigs) {
        adcOffsetTables.reset(userConfigs);
        scaleTables.reset(userConfigs);
        scaleOffsetTables.reset(userConfigs);
        stimulusDacOffsetTables.reset(userConfigs);
    }

    // Entry `userConfig` of each of the four tables := zeros of that shape.
    void shape(int userConfig, const CalibrationShape& s) {
        adcOffsetTables.entry(userConfig).resize({s.sources, s.gains, s.filters, s.channels});
        scaleTables.entry(userConfig).resize({s.gains, s.channels});
        scaleOffsetTables.entry(userConfig).resize({s.gains, s.channels});
        stimulusDacOffsetTables.entry(userConfig).resize({s.stimuli});
    }

    // Copies entry `userConfig` of each of the four tables into its active copy.
    void activate(int userConfig) {
        adcOffsets = adcOffsetTables.entry(userConfig);
        scales = scaleTables.entry(userConfig);
        scaleOffsets = scaleOffsetTables.entry(userConfig);
        stimulusDacOffsets = stimulusDacOffsetTables.entry(userConfig);
    }
};

// What the device is and which user configuration it runs in. The back end sets every field
// while it opens the device (the model before the register table is built) and the two user
// configurations on a change of user configuration; the register tables and every per-model
// branch read them.
struct DeviceIdentity {
    // Amplifier model. An unknown code is possible (a module that reports one): every switch
    // over the model handles it after the switch.
    VELMORA_HW_MODEL model = VELMORA_HW_MODEL_AUTO_DETECT;
    // Hardware version or variant of the model (FPGA: the module's device identity; Kovo: the
    // USB product id).
    int hwVersion = 0;
    // The user configuration for which hwProps and hwPropsEx01 were last built (Kovo: the
    // configuration code of the selected user configuration).
    int propsUserConfig = 0;
    // The current user configuration: the row of the per-user-configuration tables.
    int userConfig = 0;
    // Serial number of the FPGA module as the module reports it; written into the saved-state
    // file and read by the Orvane Plus register table.
    std::string serialNumber;
};

// The labels of the device's settings, one per index. The register tables and the
// configuration files replace them; the label exports hand out pointers into them, valid
// until the next replacement.
struct DeviceLabels {
    std::vector<std::u16string> gainLabels;   // [gain]
    std::vector<std::u16string> gain1Labels;  // [first-stage gain]
    std::vector<std::u16string> gain2Labels;  // [second-stage gain]
    std::vector<std::u16string> sourceLabels; // [source]
};

// One channel's boost filter setting at one gain.
struct BoostSetting {
    bool enable = false;
    double lpf = 0.0;
    double gain = 0.0;
    double frequency = 0.0;
};

// The boost filter of each feedback gain, as the boost table file and the Kovo register table
// give it: entry g belongs to gain index g. Empty until a register table sizes it.
struct BoostTable {
    std::vector<int> boostEnables;        // boost enable code
    std::vector<double> boostFrequencies; // boost frequency value
    std::vector<double> boostGains;       // boost gain value
};

} // namespace OrvanecAPI
