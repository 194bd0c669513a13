// Every model of the simulator's default set: what a probe does and does not do, a full open
// (FPGA configured from its bit file, register table written, device set up), and teardown.
#include "fpga_device_support.h"

#include "device/model_traits.h"
#include "frontpanel/frontpanel_library.h"
#include "hardware_opal_kelly/fpga_models.h"

#include <cmath>
#include <filesystem>

namespace fpga_device_test {
namespace {

using namespace OrvanecAPI;

class EveryModel : public SimFixture, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(EveryModel, ProbeOnlyReadsTheModuleAndClearsTheConfiguredFlag) {
    const ModuleCase& m = GetParam();
    fpgaConfigured().store(true);
    const int threads = threadCount();
    VELMORA_ERRNUM initError = VELMORA_ERR_OK;
    velmora_hw_props props{};
    {
        HardwareOpalKelly probe(m.serial, 0, true);
        EXPECT_FALSE(fpgaConfigured().load());
        EXPECT_TRUE(isOpen(m.serial));
        initError = probe.initError;
        props = probe.hwProps;
        EXPECT_TRUE(probe.registers.objects.empty());
        EXPECT_TRUE(probe.channels.empty());
    }
    EXPECT_FALSE(isOpen(m.serial));
    EXPECT_EQ(threadCountSettledAt(threads), threads);
    for (const fpsim_call& call : calls(m.serial)) {
        EXPECT_TRUE(call.kind == FPSIM_CALL_OPEN || call.kind == FPSIM_CALL_GET_SERIAL ||
                    call.kind == FPSIM_CALL_GET_DEVICE_ID || call.kind == FPSIM_CALL_CLOSE)
            << "a probe made a call of kind " << call.kind;
    }
    EXPECT_EQ(SIM(fpsim_command_count)(m.serial), 0);
    EXPECT_EQ(SIM(fpsim_is_configured)(m.serial), 0);

    EXPECT_TRUE(isSupportedDeviceVersion(static_cast<std::uint8_t>(m.deviceType),
                                         static_cast<std::uint8_t>(m.version)));
    EXPECT_EQ(initError, VELMORA_ERR_OK);
    EXPECT_EQ(props.hw_model, m.model);
    EXPECT_EQ(props.nchans, m.nchans);
}

TEST_P(EveryModel, DestroyingTheDeviceClosesTheModuleAndEndsItsThread) {
    const ModuleCase& m = GetParam();
    const int threads = threadCount();
    std::unique_ptr<HardwareOpalKelly> device;
    try {
        device = std::make_unique<HardwareOpalKelly>(m.serial, 1, false);
    } catch (VELMORA_ERRNUM code) {
        // A throw out of the constructor took the module with it.
        EXPECT_FALSE(isOpen(m.serial));
        EXPECT_EQ(threadCountSettledAt(threads), threads);
        FAIL() << "opening " << m.serial << " threw " << code;
    }
    // Opened (a module whose identification failed stays open until its object goes).
    ASSERT_NE(device->frontPanel, nullptr);
    EXPECT_TRUE(isOpen(m.serial));
    EXPECT_EQ(threadCount(), threads + 1); // the wrapper's worker
    device.reset();
    EXPECT_FALSE(isOpen(m.serial));
    EXPECT_EQ(threadCountSettledAt(threads), threads);
}

// The index of the one call of a kind, or the log's size when there is not exactly one.
std::size_t onlyCall(const std::vector<fpsim_call>& log, int kind) {
    std::size_t found = log.size();
    int n = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind == kind) {
            found = i;
            ++n;
        }
    }
    return n == 1 ? found : log.size();
}

TEST_P(EveryModel, FullOpenConfiguresTheFpgaAndTheRegisterFileFollowsTheTable) {
    const ModuleCase& m = GetParam();
    const std::string cwd = std::filesystem::current_path();
    std::unique_ptr<HardwareOpalKelly> device;
    ASSERT_TRUE(openFull(m.serial, device));
    HardwareOpalKelly& d = *device;
    ASSERT_EQ(d.initError, VELMORA_ERR_OK);
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    EXPECT_EQ(d.identity.model, m.model);
    ASSERT_EQ(d.hwProps.nchans, m.nchans);
    EXPECT_EQ(d.channels.size(), static_cast<std::size_t>(m.nchans));
    EXPECT_TRUE(fpgaConfigured().load());
    EXPECT_FALSE(modelIdentified().load());
    EXPECT_EQ(SIM(fpsim_is_configured)(m.serial), 1);

    // Clock, configuration from the bit file beside the library, reset pulse: one each, in
    // this order and nothing between them.
    const auto log = calls(m.serial);
    const std::size_t i = onlyCall(log, FPSIM_CALL_CONFIGURE);
    ASSERT_LT(i, log.size()) << "not exactly one configuration";
    ASSERT_GE(i, 2u);
    ASSERT_LT(i + 5, log.size());
    EXPECT_EQ(onlyCall(log, FPSIM_CALL_RESET), i + 1);
    EXPECT_EQ(log[i].text, std::string(OKDEVICE_SIM_DIR) + "/" + m.bitFile);
    EXPECT_TRUE(
        std::filesystem::equivalent(log[i].text, std::string(OKDEVICE_SIM_DIR) + "/" + m.bitFile));
    EXPECT_EQ(log[i].result, 0);
    EXPECT_EQ(log[i - 2].kind, FPSIM_CALL_GET_PLL);
    EXPECT_EQ(log[i - 1].kind, FPSIM_CALL_SET_PLL);
    EXPECT_EQ(log[i - 1].pll_p, 400);
    EXPECT_EQ(log[i - 1].pll_q, 48);
    EXPECT_EQ(log[i - 1].pll_output_source, 0);
    EXPECT_EQ(log[i - 1].pll_output_enable, 1);
    const struct {
        int kind;
        int ep;
        unsigned value;
    } pulse[] = {{FPSIM_CALL_SET_WIRE_IN, 0x1F, 1},
                 {FPSIM_CALL_UPDATE_WIRE_INS, 0, 0},
                 {FPSIM_CALL_SET_WIRE_IN, 0x1F, 0},
                 {FPSIM_CALL_UPDATE_WIRE_INS, 0, 0}};
    for (std::size_t k = 0; k < 4; ++k) {
        const fpsim_call& c = log[i + 2 + k];
        EXPECT_EQ(c.kind, pulse[k].kind) << k;
        if (pulse[k].kind == FPSIM_CALL_SET_WIRE_IN) {
            EXPECT_EQ(c.ep, pulse[k].ep);
            EXPECT_EQ(c.value, pulse[k].value);
            EXPECT_EQ(c.mask, 0xFFFFu);
        }
    }

    // Every request was taken, and every register the table built holds its code in the
    // module's register file.
    for (const auto& v : violations(m.serial)) {
        ADD_FAILURE() << "refused: " << describe(v);
    }
    EXPECT_GT(SIM(fpsim_command_count)(m.serial), 0);
    int places = 0;
    for (const auto& mismatch : compareRegisterFile(d, m, &places)) {
        ADD_FAILURE() << mismatch;
    }
    EXPECT_GT(places, m.nchans);

    // Device set-up: the version word, enables, sample-period word, sample width, slots.
    fpsim_module_config sim{};
    SIM(fpsim_config_init)(&sim, m.serial, m.deviceType, m.version);
    EXPECT_EQ(static_cast<unsigned>(d.hwProps.hwvers), sim.fpga_version);
    EXPECT_EQ(simWireIn(m.serial, 0x10), 0xFFFFu);
    EXPECT_EQ(simWireIn(m.serial, 0x11), 0u);
    EXPECT_EQ(simWireIn(m.serial, 0x01) & 1u, d.hwProps.bits_per_sample == 14 ? 1u : 0u);
    if (m.model == VELMORA_HW_MODEL_ORVANE_PLUS) {
        EXPECT_EQ(simWireIn(m.serial, 0x01) & 0x10u, 0u);
    }
    const unsigned period = simWireIn(m.serial, 0x12);
    if (m.model == VELMORA_HW_MODEL_CASTRA || m.model == VELMORA_HW_MODEL_KELVO) {
        // The module's period for the word is the shortest period, to a tick.
        const double seconds = (period + 2400.0) * 2.0833e-8;
        EXPECT_LE(std::fabs(seconds - d.hwProps.sample_period_min), 2.0833e-8) << period;
    } else {
        EXPECT_EQ(period, 0u);
    }
    if (!m.slots.empty()) {
        unsigned a = 0;
        unsigned b = 0;
        for (std::size_t s = 0; s < m.slots.size(); ++s) {
            const unsigned id = static_cast<unsigned>(m.slots[s]);
            if (s < 5) {
                a |= id << (3 * s);
            } else {
                b |= id << (3 * (s - 5));
            }
        }
        b |= ((static_cast<unsigned>(m.slots.size()) - 1) & 7u) << 13;
        EXPECT_EQ(simWireIn(m.serial, 0x1B), a);
        EXPECT_EQ(simWireIn(m.serial, 0x1C), b);
        if (m.model == VELMORA_HW_MODEL_CASTRA || m.model == VELMORA_HW_MODEL_KELVO) {
            EXPECT_EQ((simWireIn(m.serial, 0x05) >> 11) & 1u, m.channelsPerSlot == 32 ? 1u : 0u);
        }
    }

    // Utility outputs at their lowest level.
    for (int u = 0; u < d.hwProps.n_utility_dacs; ++u) {
        const int code =
            static_cast<int>(d.hwProps.utility_dac_min / d.hwProps.utility_dac_lsb) & 0xFF;
        int sent = -1;
        if (m.model == VELMORA_HW_MODEL_LORIMEL) {
            sent = simRegister(m.serial, FPSIM_SPACE_REGISTER, -1, 0, u + 8);
        } else if (m.model != VELMORA_HW_MODEL_ORVANE) {
            SIM(fpsim_utility_dac_get)(m.serial, u, &sent);
        } else {
            continue;
        }
        EXPECT_EQ(sent, code) << "utility output " << u;
    }

    // Every stimulus slot holds the default stimulus of three steps and a zero holding level
    // (written twice on the Orvane Plus), but for the Delvar's sixteenth slot, whose images
    // the module cannot take.
    EXPECT_EQ(d.getUserConfigCurrent(), 0);
    const int nstimuli = d.hwProps.nstimuli;
    ASSERT_EQ(d.vcmds.size(), static_cast<std::size_t>(nstimuli));
    const bool offset7 = m.model == VELMORA_HW_MODEL_SKIV || m.model == VELMORA_HW_MODEL_CASTRA ||
                         m.model == VELMORA_HW_MODEL_KELVO;
    for (int s = 0; s < nstimuli; ++s) {
        SCOPED_TRACE(testing::Message() << "stimulus " << s);
        const int slot = s + (offset7 ? 7 : 0);
        const bool loadable = !(m.model == VELMORA_HW_MODEL_DELVAR && s == 15);
        fpsim_stimulus_info info{};
        ASSERT_EQ(SIM(fpsim_stimulus_get)(m.serial, slot, &info), FPSIM_OK);
        EXPECT_EQ(info.loaded != 0, loadable);
        EXPECT_EQ(d.vcmds[static_cast<std::size_t>(s)].segment_count(), loadable ? 3 : 0);
        if (loadable) {
            EXPECT_EQ(info.segment_count, 3);
            EXPECT_EQ(info.delta_count, 1);
            EXPECT_EQ(info.repeat_count, 1);
        }
        int holdLoads = 0;
        for (const fpsim_call& call : log) {
            holdLoads += call.kind == FPSIM_CALL_TRIGGER_IN && call.ep == 0x44 &&
                                 call.value == static_cast<unsigned>(slot)
                             ? 1
                             : 0;
        }
        EXPECT_EQ(holdLoads, m.model == VELMORA_HW_MODEL_ORVANE_PLUS ? 2 : 1);
    }
    const vmu::LockGuard lock(d.stimulusHoldsMutex);
    EXPECT_EQ(d.stimulusHolds, std::vector<double>(static_cast<std::size_t>(nstimuli)));
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, EveryModel, ::testing::ValuesIn(defaultModules()),
                         [](const auto& test) { return std::string(test.param.serial); });

class HandChecked : public SimFixture {};

// A few codes worked out by hand from the register tables, per model: the gain the set-up
// selects (gain index 0), the stimulus every channel follows (code 7 on the models that number
// their stimuli from 7), the Delvar's utility board behind the amplifier channels, a default
// nothing changes. Places are the module's own: Orvane numbers its channels backwards, the
// slot models address a board and a channel on it.
TEST_F(HandChecked, RegisterCodesAfterTheOpen) {
    constexpr int REG = FPSIM_SPACE_REGISTER;
    constexpr int I2C = FPSIM_SPACE_I2C;
    constexpr int IO = FPSIM_SPACE_I2C_IO;
    struct Code {
        int space;
        int slot;
        int channel;
        int address;
        int value;
        const char* what;
    };
    struct Case {
        const char* serial;
        std::vector<Code> codes;
    };
    const Case cases[] = {
        {"SIMORVANE1",
         {{REG, -1, 7, 0x09, 4, "gain of channel 0"}, {REG, -1, 0, 0x09, 4, "gain of channel 7"}}},
        {"SIMORVPLUS",
         {{REG, -1, 0, 0x18, 8, "gain of channel 0"},
          {REG, -1, 15, 0x18, 8, "gain of channel 15"},
          {REG, -1, 3, 0x14, 0, "icmp_en in voltage clamp"}}},
        {"SIMSKIV003",
         {{REG, 0, 0, 0x1F, 7, "stimulus of channel 0"},
          {REG, 7, 15, 0x1F, 7, "stimulus of channel 127"},
          {REG, 3, 5, 0x10, 0, "gain of channel 53"}}},
        {"SIMDELV128",
         {{REG, 1, 0, 0x10, 1, "gain of channel 0 (first board in slot 1)"},
          {REG, 6, 15, 0x10, 1, "gain of channel 95"},
          {REG, 7, 0, 0x11, 1, "source 1 of utility channel 96"},
          {REG, 7, 15, 0x10, 1, "gain of utility channel 111"},
          {I2C, 7, 0, 0x00, 127, "JP 0 mV of utility channel 96"},
          {I2C, 7, 15, 0x00, 127, "JP 0 mV of utility channel 111"}}},
        {"SIMNIMBRA2",
         {{REG, -1, 0, 0x0b, 2, "gain stage 0 on, channel 0"},
          {REG, -1, 1, 0x0b, 2, "gain stage 0 on, channel 1"},
          {REG, -1, 0, 0x0c, 0, "gain stage 1 off"},
          {REG, -1, 1, 0x0e, 0, "gain stage 3 off"}}},
        {"SIMCASTRA2",
         {{REG, 0, 0, 0x1F, 7, "stimulus of channel 0"},
          {REG, 7, 47, 0x1F, 7, "stimulus of channel 383"},
          {REG, 4, 10, 0x00, 1, "gain of channel 202"},
          {REG, 0, 0, 0x06, 0, "icmp_en in voltage clamp"}}},
        {"SIMKELV128",
         {{REG, 1, 31, 0x1F, 7, "stimulus of channel 63"},
          {REG, 0, 0, 0x00, 1, "gain of channel 0"}}},
        {"SIMLORIME1",
         {{I2C, -1, 0, 0x31, 255, "S2 Base default, channel 0"},
          {I2C, -1, 66, 0x31, 255, "S2 Base default, channel 66"},
          {IO, -1, 0, 0x00, 0, "source 0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        resetWorld();
        std::unique_ptr<HardwareOpalKelly> device;
        ASSERT_TRUE(openFull(c.serial, device));
        ASSERT_EQ(device->initError, VELMORA_ERR_OK);
        for (const Code& code : c.codes) {
            EXPECT_EQ(simRegister(c.serial, code.space, code.slot, code.channel, code.address),
                      code.value)
                << code.what;
        }
    }
}

// The back end's rows and the model traits name the same FPGA models: a model the traits send
// to this back end has a row it drives, and no other model does.
TEST(ModelRows, TheBackEndDrivesExactlyTheModelsTheTraitsSendIt) {
    for (int code = -1; code <= kModelCodeBound; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(fpgaModel(code).driven, modelTraits(code).backEnd == ModelBackEnd::Fpga);
    }
}

// Every simulated module's model has a row it drives, with its design file.
TEST_P(EveryModel, ItsModelHasARow) {
    const ModuleCase& m = GetParam();
    const FpgaModel row = fpgaModel(m.model);
    EXPECT_TRUE(row.driven);
    EXPECT_EQ(row.model, m.model);
    EXPECT_FALSE(bitFileOfModel(m.model).empty());
}

} // namespace
} // namespace fpga_device_test
