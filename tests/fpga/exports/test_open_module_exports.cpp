// An opened simulated module through the C interface: channel settings made through the channel
// exports land in the module's register file, per channel and for every channel, and read back;
// the description, label, register and debug exports answer for the module, and the raw writes
// reach its register file only for a channel the device has.
#include "fpga_exports_fixture.h"

#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include <functional>

namespace {

using namespace velmora_test;
using namespace fpga_exports_test;

// Where host channel c of a module's channel registers lands: (slot, channel) in the module's
// register file.
struct Place {
    int slot;
    int channel;
};

// A module to open and where its channel settings land.
struct ModuleCase {
    const char* serial;
    int type;
    int version;
    int nchans;
    std::function<Place(int)> place;
    int gainAddress;                // device register
    std::vector<int> gainCodes;     // by gain index
    int cfastAddress;               // head-stage register
    int seriesResistanceEnableAddr; // device register
};

const std::vector<ModuleCase>& moduleCases() {
    static const std::vector<ModuleCase> cases = {
        // Orvane Plus: sixteen channels straight on the module.
        {"CHAN-OPL",
         3,
         1,
         16,
         [](int c) {
             return Place{-1, c};
         },
         0x18,
         {8, 4, 2, 1},
         0x32,
         0x12},
        // Delvar version 128: six boards of 16 channels in slots 1 to 6.
        {"CHAN-DEL",
         5,
         128,
         96,
         [](int c) {
             return Place{1 + c / 16, c % 16};
         },
         0x10,
         {1, 2},
         0x30,
         0x12},
        // Kelvo version 128: two boards of 32 channels in slots 0 and 1.
        {"CHAN-KEL",
         7,
         128,
         64,
         [](int c) {
             return Place{c / 32, c % 32};
         },
         0x00,
         {1, 0},
         0x32,
         0x02},
    };
    return cases;
}

// The code in the module's register file; -1 when never written.
int module_register(const char* serial, int space, Place p, int address) {
    int value = -1;
    if (FPSIM(fpsim_register_get)(serial, space, p.slot, p.channel, address, &value) != FPSIM_OK) {
        return -1;
    }
    return value;
}

class OpenModuleTest : public SimTest {
protected:
    // Opens the module as the only listed device; -1 (and a failure) when it does not open.
    int openModule(const char* serial, int type, int version) {
        empty_device_list();
        attach(serial, type, version);
        return open_listed(0);
    }

    // Returns once the module has every write the device queued.
    static void settle(int h) {
        auto* device = dynamic_cast<OrvanecAPI::HardwareOpalKelly*>(velmora::amp(h));
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->frontPanel);
        device->frontPanel->UpdateWireOuts();
    }
};

TEST_F(OpenModuleTest, ChannelSettingsLandInTheRegisterFilePerChannelAndForAll) {
    for (const ModuleCase& m : moduleCases()) {
        SCOPED_TRACE(m.serial);
        const int h = openModule(m.serial, m.type, m.version);
        ASSERT_GE(h, 0);
        const int last = m.nchans - 1;
        const int one = last - 2; // a channel on the last board of a board model
        const auto reg = [&](int space, int channel, int address) {
            return module_register(m.serial, space, m.place(channel), address);
        };
        const auto every_channel_holds = [&](int space, int address, int code) {
            for (int c = 0; c < m.nchans; ++c) {
                ASSERT_EQ(reg(space, c, address), code) << "channel " << c;
            }
        };

        // Gain: one channel from gain 0 to gain 1, then every channel.
        ASSERT_EQ(velmora_chan_set_gain(h, one, 1), VELMORA_ERR_OK);
        settle(h);
        EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, one, m.gainAddress), m.gainCodes[1]);
        EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, one + 1, m.gainAddress), m.gainCodes[0])
            << "the neighbour keeps its gain";
        EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, 0, m.gainAddress), m.gainCodes[0]);
        int g = -1;
        ASSERT_EQ(velmora_chan_get_gain(h, one, &g), VELMORA_ERR_OK);
        EXPECT_EQ(g, 1);
        ASSERT_EQ(velmora_chan_get_gain(h, one + 1, &g), VELMORA_ERR_OK);
        EXPECT_EQ(g, 0);
        ASSERT_EQ(velmora_chan_set_gain(h, kAll, 1), VELMORA_ERR_OK);
        settle(h);
        every_channel_holds(FPSIM_SPACE_REGISTER, m.gainAddress, m.gainCodes[1]);
        ASSERT_EQ(velmora_chan_get_gain(h, last, &g), VELMORA_ERR_OK);
        EXPECT_EQ(g, 1);

        // Fast capacitance, a head-stage register: the top of its range is an end code (which
        // end depends on the head stage), and 0 the code every channel starts with.
        velmora_reg_props cfast{};
        ASSERT_EQ(velmora_get_reg_props(h, VELMORA_REG_CFAST, &cfast), VELMORA_ERR_OK);
        ASSERT_TRUE(cfast.supported);
        ASSERT_DOUBLE_EQ(cfast.v_min, 0.0);
        const int zeroCode = reg(FPSIM_SPACE_I2C, one, m.cfastAddress);
        ASSERT_TRUE(zeroCode == 0 || zeroCode == 255) << zeroCode;
        ASSERT_EQ(velmora_chan_set(h, VELMORA_REG_CFAST, one, cfast.v_max), VELMORA_ERR_OK);
        settle(h);
        EXPECT_EQ(reg(FPSIM_SPACE_I2C, one, m.cfastAddress), 255 - zeroCode);
        EXPECT_EQ(reg(FPSIM_SPACE_I2C, one + 1, m.cfastAddress), zeroCode);
        double value = -1.0;
        ASSERT_EQ(velmora_chan_get(h, VELMORA_REG_CFAST, one, &value), VELMORA_ERR_OK);
        EXPECT_DOUBLE_EQ(value, cfast.v_max);
        ASSERT_EQ(velmora_chan_set(h, VELMORA_REG_CFAST, kAll, 0.0), VELMORA_ERR_OK);
        settle(h);
        every_channel_holds(FPSIM_SPACE_I2C, m.cfastAddress, zeroCode);
        ASSERT_EQ(velmora_chan_get(h, VELMORA_REG_CFAST, one, &value), VELMORA_ERR_OK);
        EXPECT_DOUBLE_EQ(value, 0.0);

        // The series-resistance switch: every channel on, then one off.
        ASSERT_EQ(velmora_chan_set_enable(h, VELMORA_REG_RSERIES, kAll, true), VELMORA_ERR_OK);
        settle(h);
        const int onCode = reg(FPSIM_SPACE_REGISTER, one, m.seriesResistanceEnableAddr);
        EXPECT_NE(onCode, 0);
        every_channel_holds(FPSIM_SPACE_REGISTER, m.seriesResistanceEnableAddr, onCode);
        ASSERT_EQ(velmora_chan_set_enable(h, VELMORA_REG_RSERIES, one, false), VELMORA_ERR_OK);
        settle(h);
        EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, one, m.seriesResistanceEnableAddr), 0);
        EXPECT_EQ(reg(FPSIM_SPACE_REGISTER, last, m.seriesResistanceEnableAddr), onCode);
        bool enabled = true;
        ASSERT_EQ(velmora_chan_get_enable(h, VELMORA_REG_RSERIES, one, &enabled), VELMORA_ERR_OK);
        EXPECT_FALSE(enabled);
        ASSERT_EQ(velmora_chan_get_enable(h, VELMORA_REG_RSERIES, last, &enabled), VELMORA_ERR_OK);
        EXPECT_TRUE(enabled);

        ASSERT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
        EXPECT_EQ(FPSIM(fpsim_is_open)(m.serial), 0);
    }
}

TEST_F(OpenModuleTest, TheQueriesAndRawWritesAnswerForTheModule) {
    const char* const serial = "QUERY-OPL";
    const int h = openModule(serial, 3, 1); // Orvane Plus, 16 channels, no slew choices
    ASSERT_GE(h, 0);
    fpsim_module_config config{};
    FPSIM(fpsim_config_init)(&config, serial, 3, 1);

    velmora_hw_props hw{};
    velmora_hw_props_ex_01 ex{};
    velmora_reg_props reg{};
    const char16_t* const kUnset = u"unset";
    const char16_t* label = kUnset;
    int config_value = -1;
    const auto reg_file = [&](int space, int channel, int address) {
        return module_register(serial, space, Place{-1, channel}, address);
    };
    const auto label_is = [&](const char16_t* text) {
        return [&label, text] {
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(std::u16string(label), std::u16string(text));
        };
    };
    const auto untouched = [&] { EXPECT_EQ(label, kUnset); };

    struct Row {
        const char* what;
        std::function<VELMORA_ERRNUM()> call;
        VELMORA_ERRNUM code;
        std::function<void()> then;
    };
    const std::vector<Row> rows = {
        {"description", [&] { return velmora_get_hw_props(h, &hw); }, VELMORA_ERR_OK,
         [&] {
             EXPECT_EQ(hw.hw_model, VELMORA_HW_MODEL_ORVANE_PLUS);
             EXPECT_EQ(hw.nchans, 16);
             EXPECT_EQ(static_cast<unsigned>(hw.hwvers), config.fpga_version)
                 << "the module's FPGA version word";
         }},
        {"further description", [&] { return velmora_get_hw_props_ex_01(h, &ex); }, VELMORA_ERR_OK,
         [&] {
             EXPECT_EQ(ex.ngains1, 0);
             EXPECT_EQ(ex.ngains2, 0);
             EXPECT_EQ(ex.nslews, 0);
             EXPECT_TRUE(ex.supports_stimulus_select);
         }},
        {"fast capacitance", [&] { return velmora_get_reg_props(h, VELMORA_REG_CFAST, &reg); },
         VELMORA_ERR_OK,
         [&] {
             EXPECT_TRUE(reg.supported);
             EXPECT_EQ(std::u16string(reg.label), u"CFast");
             EXPECT_EQ(std::u16string(reg.units), u"pF");
             EXPECT_DOUBLE_EQ(reg.v_min, 0.0);
             EXPECT_GT(reg.v_max, 0.0);
         }},
        {"a selector past the registers",
         [&] { return velmora_get_reg_props(h, static_cast<VELMORA_REGISTER>(13), &reg); },
         VELMORA_ERR_OK, [&] { EXPECT_FALSE(reg.supported); }},
        {"gain label", [&] { return velmora_get_gain_label(h, 3, &label); }, VELMORA_ERR_OK,
         [&] {
             ASSERT_NE(label, nullptr);
             EXPECT_FALSE(std::u16string(label).empty());
         }},
        {"gain label: index = ngains", [&] { return velmora_get_gain_label(h, 4, &label); },
         VELMORA_ERR_INVALID_CHOICE, untouched},
        {"first-stage label: no stages", [&] { return velmora_get_gain1_label(h, 0, &label); },
         VELMORA_ERR_INVALID_CHOICE, untouched},
        {"second-stage label: no stages", [&] { return velmora_get_gain2_label(h, 0, &label); },
         VELMORA_ERR_INVALID_CHOICE, untouched},
        {"source label: the last source", [&] { return velmora_get_source_label(h, 2, &label); },
         VELMORA_ERR_OK, [&] { ASSERT_NE(label, kUnset); }},
        {"source label: index = nsources", [&] { return velmora_get_source_label(h, 3, &label); },
         VELMORA_ERR_INVALID_CHOICE, untouched},
        {"slew label of a module without slews",
         [&] { return velmora_get_slew_label(h, 0, &label); }, VELMORA_ERR_OK, label_is(u"??F")},
        {"hardware version", [&] { return velmora_debug_get_amp_config(h, &config_value); },
         VELMORA_ERR_OK, [&] { EXPECT_EQ(config_value, 1); }},
        {"raw device register", [&] { return velmora_debug_write_hw(h, 3, 0x05, 0x5A); },
         VELMORA_ERR_OK,
         [&] {
             settle(h);
             EXPECT_EQ(reg_file(FPSIM_SPACE_REGISTER, 3, 0x05), 0x5A);
         }},
        {"raw head-stage register", [&] { return velmora_debug_write_i2c(h, 2, 0x32, 77); },
         VELMORA_ERR_OK,
         [&] {
             settle(h);
             EXPECT_EQ(reg_file(FPSIM_SPACE_I2C, 2, 0x32), 77);
         }},
        {"raw device register of a channel past the device",
         [&] { return velmora_debug_write_hw(h, 16, 0x05, 0x33); }, VELMORA_ERR_INVALID_CHANNEL,
         nullptr},
        {"raw head-stage register of a negative channel",
         [&] { return velmora_debug_write_i2c(h, -1, 0x32, 0x33); }, VELMORA_ERR_INVALID_CHANNEL,
         nullptr},
        {"amplifier register: the FPGA devices have none",
         [&] { return velmora_debug_write_amp(h, 9, 1); }, VELMORA_ERR_NOT_IMPLEMENTED, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        label = kUnset;
        settle(h);
        const int commands = FPSIM(fpsim_command_count)(serial);
        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, row.code) << ::testing::PrintToString(o.lines);
        EXPECT_EQ(o.reports, row.code == VELMORA_ERR_OK ? std::vector<VELMORA_ERRNUM>{}
                                                        : std::vector<VELMORA_ERRNUM>{row.code});
        if (row.code != VELMORA_ERR_OK) {
            settle(h);
            EXPECT_EQ(FPSIM(fpsim_command_count)(serial), commands) << "nothing reached the module";
        }
        if (row.then) {
            row.then();
        }
    }
}

} // namespace

// A user-configuration switch gives the device a new stimulus table whose holding levels are 0 V,
// and the module is given them too: the level the module holds is the one the library reports,
// whether or not the switch configures the FPGA again.
TEST_F(OpenModuleTest, AUserConfigurationSwitchGivesTheModuleItsNewHoldingLevels) {
    const char* serial = "HOLD-SKV";
    const int h = openModule(serial, 4, 3); // Skiv, two user configurations
    ASSERT_GE(h, 0);
    constexpr int kSlot = 7; // the Skiv's stimulus 0
    const auto held = [&] {
        settle(h);
        int code = -1;
        EXPECT_EQ(FPSIM(fpsim_hold_get)(serial, kSlot, &code), FPSIM_OK);
        return code;
    };
    const int zero = held();
    for (const int config : {1, 0}) {
        SCOPED_TRACE("to user configuration " + std::to_string(config));
        ASSERT_EQ(velmora_stimulus_set_hold(h, 0.1, 0), VELMORA_ERR_OK);
        ASSERT_NE(held(), zero);
        ASSERT_EQ(velmora_user_config_set(h, config), VELMORA_ERR_OK);
        EXPECT_EQ(held(), zero);
    }
}
