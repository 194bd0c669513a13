// User configurations on the simulated modules: a switch rebuilds the records, the tables and
// the register file; a query changes nothing; a switch is refused while an acquisition holds the
// device; the FPGA is configured again only when another object was constructed in between.
#include "fpga_device_support.h"

#include <cstring>

namespace fpga_device_test {
namespace {

using namespace OrvanecAPI;

class UserConfigs : public SimFixture {};

// Finds the expected record for a serial. A serial missing from defaultModules() gets the Orvane
// Plus record below whatever its text, so a mistyped serial shows up later as mismatched
// expectations, not as a failed lookup.
const ModuleCase& moduleOf(const std::string& serial) {
    for (const ModuleCase& m : defaultModules()) {
        if (serial == m.serial) {
            return m;
        }
    }
    // Static because the function returns a reference, which must stay valid after the call.
    static const ModuleCase orvanePlus140{
        "SIMORVP140", 3, 140, VELMORA_HW_MODEL_ORVANE_PLUS, "orvaneplus.bit", 16, {}, 0, -1};
    return orvanePlus140;
}

// Type 3 and version 140 must agree with the record in moduleOf(), which supplies the expectations
// for this serial. A failed ASSERT leaves only this helper; the test goes on and then stops at
// openFull().
void attachOrvanePlus140() {
    fpsim_module_config config{};
    SIM(fpsim_config_init)(&config, "SIMORVP140", 3, 140);
    ASSERT_EQ(SIM(fpsim_attach)(&config), FPSIM_OK);
}

// Reads the flag under the channel's own lock and returns a copy, so the caller compares a value
// after the lock is released.
bool channelInvert(AcquisitionChannel& channel) {
    const vmu::LockGuard lock(channel.lock);
    return channel.invert;
}

int channelIndex(AcquisitionChannel& channel) {
    const vmu::LockGuard lock(channel.lock);
    return channel.channelIndex;
}

// Counts what is in the simulator's call log at this moment, so a test that wants the calls of one
// step clears the log just before that step.
std::size_t countCalls(const std::string& serial, int kind) {
    std::size_t n = 0;
    for (const auto& c : calls(serial)) {
        n += c.kind == kind ? 1 : 0;
    }
    return n;
}

// Checks the device against the records of user configuration `uc` and the module against the
// device's tables.
void expectSwitched(HardwareOpalKelly& d, ModuleCase m, int uc, int nchans, int channelsPerSlot,
                    const std::u16string& name, bool invert, int icmp) {
    EXPECT_EQ(d.getUserConfigCurrent(), uc);
    EXPECT_EQ(d.identity.propsUserConfig, uc);
    EXPECT_EQ(std::u16string(d.hwProps.user_config_name), name);
    // Both sizes are asserted before the loop: a short channel list would otherwise be indexed
    // past its end.
    ASSERT_EQ(d.hwProps.nchans, nchans);
    ASSERT_EQ(d.channels.size(), static_cast<std::size_t>(nchans));
    for (int c = 0; c < nchans; ++c) {
        ASSERT_EQ(channelIndex(d.channels[static_cast<std::size_t>(c)]), c);
        ASSERT_EQ(channelInvert(d.channels[static_cast<std::size_t>(c)]), invert) << c;
    }
    EXPECT_EQ(d.invertSamples, invert);
    EXPECT_EQ(d.offsetAdjustModes.size(), static_cast<std::size_t>(nchans));
    EXPECT_EQ(d.boostSettings.extent(0), nchans);
    // A negative icmp marks a model without this register, so icmp_en is not dereferenced for it.
    if (icmp >= 0) {
        for (int c = 0; c < nchans; ++c) {
            ASSERT_EQ(d.registers.icmp_en->getValue(c), icmp) << c;
        }
    }
    for (const auto& v : violations(m.serial)) {
        ADD_FAILURE() << "refused: " << describe(v);
    }
    // The record came in by value, so the shared one from moduleOf() keeps its own numbers. The
    // copy takes the sizes of the configuration under test: for Skiv's "Turbo", 128 channels at 16
    // per slot become 16 at 2.
    m.nchans = nchans;
    m.channelsPerSlot = channelsPerSlot;
    int places = 0;
    for (const auto& mismatch : compareRegisterFile(d, m, &places)) {
        ADD_FAILURE() << mismatch;
    }
    // An empty mismatch list would also result from comparing nothing; a positive count of places
    // rules that out.
    EXPECT_GT(places, 0);
}

// Each model is opened in configuration 0, switched to 1 and switched back. Configuration 0 is
// thus checked twice, once as built by opening and once as rebuilt by a switch, and leftovers of
// configuration 1 would show in the second check.
TEST_F(UserConfigs, SwitchRebuildsTheTablesAndTheRegisterFileFollows) {
    struct Side {
        int nchans;
        int channelsPerSlot;
        std::u16string name;
        bool invert;
        int icmp; // -1: the model has no icmp_en
    };
    struct Case {
        const char* serial;
        Side uc0;
        Side uc1;
    };
    // Orvane Plus and Castra keep their channel count and change the clamp mode, so name and icmp
    // tell their sides apart, and for Orvane Plus the inversion too. Skiv changes the channel
    // count, which resizes the tables.
    const Case cases[] = {
        {"SIMSKIV003", {128, 16, u"Default", false, -1}, {16, 2, u"Turbo", false, -1}},
        {"SIMORVP140", {16, 0, u"VClamp", false, 0}, {16, 0, u"IClamp or I=0", true, 1}},
        {"SIMCASTRA2", {384, 48, u"VClamp", false, 0}, {384, 48, u"IClamp or I=0", false, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        resetWorld();
        attachOrvanePlus140();
        std::unique_ptr<HardwareOpalKelly> device;
        ASSERT_TRUE(openFull(c.serial, device));
        HardwareOpalKelly& d = *device;
        const ModuleCase& m = moduleOf(c.serial);
        ASSERT_EQ(d.hwProps.user_config_count, 2);
        expectSwitched(d, m, 0, c.uc0.nchans, c.uc0.channelsPerSlot, c.uc0.name, c.uc0.invert,
                       c.uc0.icmp);
        // The first settle() comes before the log is cleared, so that work left from opening is
        // not counted as part of the switch; the second lets the switch's own writes arrive before
        // they are checked. A failed ASSERT in here ends only the lambda, not the test.
        const auto switchTo = [&](int uc, const Side& side) {
            SCOPED_TRACE(uc);
            settle(d);
            SIM(fpsim_clear_logs)(c.serial);
            ASSERT_EQ(d.setUserConfig(uc), VELMORA_ERR_OK);
            settle(d);
            // The FPGA stays configured: no other object was made meanwhile.
            EXPECT_EQ(countCalls(c.serial, FPSIM_CALL_CONFIGURE), 0u);
            EXPECT_EQ(countCalls(c.serial, FPSIM_CALL_RESET), 0u);
            expectSwitched(d, m, uc, side.nchans, side.channelsPerSlot, side.name, side.invert,
                           side.icmp);
        };
        switchTo(1, c.uc1);
        switchTo(0, c.uc0);
    }
}

TEST_F(UserConfigs, QueryDescribesAConfigurationWithoutSwitching) {
    std::unique_ptr<HardwareOpalKelly> device;
    ASSERT_TRUE(openFull("SIMSKIV003", device));
    HardwareOpalKelly& d = *device;
    const velmora_hw_props before = d.hwProps;
    const auto slots = d.slotIds;
    settle(d);
    SIM(fpsim_clear_logs)("SIMSKIV003");

    // The same record serves both queries, so the second must overwrite 16 channels with 128. The
    // first asks for a configuration that is not active, which a query returning the current
    // record would fail.
    velmora_hw_props props{};
    velmora_hw_props_ex_01 ex{};
    ASSERT_EQ(d.getUserConfig(1, &props, &ex), VELMORA_ERR_OK);
    EXPECT_EQ(std::u16string(props.user_config_name), u"Turbo");
    EXPECT_EQ(props.nchans, 16);
    ASSERT_EQ(d.getUserConfig(0, &props, &ex), VELMORA_ERR_OK);
    EXPECT_EQ(props.nchans, 128);

    EXPECT_EQ(std::memcmp(&d.hwProps, &before, sizeof before), 0);
    EXPECT_EQ(d.getUserConfigCurrent(), 0);
    EXPECT_EQ(d.channels.size(), 128u);
    EXPECT_EQ(d.channelsPerSlot, 16);
    EXPECT_EQ(d.slotIds, slots);
    EXPECT_EQ(SIM(fpsim_command_count)("SIMSKIV003"), 0);
    // Reading the serial number is the one call a query may make on the module; an empty log
    // passes too.
    for (const auto& call : calls("SIMSKIV003")) {
        EXPECT_EQ(call.kind, FPSIM_CALL_GET_SERIAL);
    }
}

TEST_F(UserConfigs, IndexesOutsideTheModelsConfigurationsChangeNothing) {
    struct Case {
        const char* serial;
        int count;
    };
    const Case cases[] = {{"SIMNIMBRA2", 1}, {"SIMSKIV003", 2}, {"SIMLORIME1", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        resetWorld();
        std::unique_ptr<HardwareOpalKelly> device;
        ASSERT_TRUE(openFull(c.serial, device));
        HardwareOpalKelly& d = *device;
        ASSERT_EQ(d.hwProps.user_config_count, c.count);
        const velmora_hw_props before = d.hwProps;
        settle(d);
        SIM(fpsim_clear_logs)(c.serial);
        // Valid indexes run from 0 to count - 1, so count itself is the first one past the end.
        // With two configurations the loop tries -1, 2 and 7.
        for (const int index : {-1, c.count, c.count + 5}) {
            velmora_hw_props props{};
            velmora_hw_props_ex_01 ex{};
            EXPECT_EQ(d.getUserConfig(index, &props, &ex), VELMORA_ERR_INVALID_CHOICE) << index;
            EXPECT_EQ(d.setUserConfig(index), VELMORA_ERR_INVALID_CHOICE) << index;
        }
        EXPECT_EQ(std::memcmp(&d.hwProps, &before, sizeof before), 0);
        EXPECT_EQ(d.getUserConfigCurrent(), 0);
        // Stricter than for a valid query: a bad index is turned down before the module is called
        // at all, even for its serial number.
        EXPECT_TRUE(calls(c.serial).empty());
    }
}

TEST_F(UserConfigs, SwitchIsRefusedWhileAnAcquisitionHoldsTheDevice) {
    std::unique_ptr<HardwareOpalKelly> device;
    ASSERT_TRUE(openFull("SIMSKIV003", device));
    HardwareOpalKelly& d = *device;
    settle(d);
    SIM(fpsim_clear_logs)("SIMSKIV003");
    // Kept to show that the refused switch did not replace the register table.
    const auto table = d.registers.objects;
    {
        // Held until the end of this block, so the switch after the block finds the device free.
        LockHolder acquisition(d.frontPanel->busyMutex());
        // Contention arrives as a thrown code, unlike a bad index, which is a return value.
        // Getting past the call therefore means that the switch was not refused.
        try {
            d.setUserConfig(1);
            ADD_FAILURE() << "the switch went ahead during the acquisition";
        } catch (VELMORA_ERRNUM code) {
            EXPECT_EQ(code, VELMORA_ERR_DEVICE_CONTENTION);
        }
        EXPECT_EQ(d.getUserConfigCurrent(), 0);
        EXPECT_EQ(d.hwProps.nchans, 128);
        EXPECT_EQ(d.channels.size(), 128u);
        EXPECT_EQ(d.registers.objects, table);
        EXPECT_TRUE(calls("SIMSKIV003").empty());
    }
    // Once the device is free the same switch goes through.
    ASSERT_EQ(d.setUserConfig(1), VELMORA_ERR_OK);
    EXPECT_EQ(d.hwProps.nchans, 16);
}

TEST_F(UserConfigs, AnObjectMadeInBetweenMakesTheNextSwitchConfigureTheFpgaAgain) {
    for (const bool probeInBetween : {false, true}) {
        SCOPED_TRACE(probeInBetween ? "probe in between" : "nothing in between");
        resetWorld();
        std::unique_ptr<HardwareOpalKelly> device;
        ASSERT_TRUE(openFull("SIMSKIV003", device));
        if (probeInBetween) {
            // The probe opens a different module, yet it lowers the flag that the Skiv device's
            // next switch consults: the flag is shared by all device objects. It stays lowered
            // after the probe is destroyed at the end of this block.
            HardwareOpalKelly probe("SIMKELV128", 0, true);
            EXPECT_FALSE(fpgaConfigured().load());
        }
        settle(*device);
        SIM(fpsim_clear_logs)("SIMSKIV003");
        // Configuration 0 is already active. Choosing it again still runs the whole switch, so the
        // FPGA is configured when the flag is down: one configuration and one reset after a probe,
        // none without.
        ASSERT_EQ(device->setUserConfig(0), VELMORA_ERR_OK);
        settle(*device);
        const std::size_t expected = probeInBetween ? 1 : 0;
        EXPECT_EQ(countCalls("SIMSKIV003", FPSIM_CALL_CONFIGURE), expected);
        EXPECT_EQ(countCalls("SIMSKIV003", FPSIM_CALL_RESET), expected);
        EXPECT_TRUE(fpgaConfigured().load());
        // The switch leaves this flag down, so that a later switch can tell whether a model was
        // identified in the meantime.
        EXPECT_FALSE(modelIdentified().load());
        // Either way the register file holds what the new table says.
        int places = 0;
        for (const auto& mismatch : compareRegisterFile(*device, moduleOf("SIMSKIV003"), &places)) {
            ADD_FAILURE() << mismatch;
        }
        for (const auto& v : violations("SIMSKIV003")) {
            ADD_FAILURE() << "refused: " << describe(v);
        }
    }
}

TEST_F(UserConfigs, CastraClearsItsCurrentClampOnlyWhenNoIdentificationCameBetween) {
    // Castra in current clamp has the current-clamp switch (FPGA register 7). Leaving that
    // configuration switches it off on every channel first, unless a model was identified since
    // the last switch: then the FPGA is configured again anyway.
    for (const bool probeInBetween : {false, true}) {
        SCOPED_TRACE(probeInBetween ? "probe in between" : "nothing in between");
        resetWorld();
        std::unique_ptr<HardwareOpalKelly> device;
        ASSERT_TRUE(openFull("SIMCASTRA2", device));
        ASSERT_EQ(device->setUserConfig(1), VELMORA_ERR_OK);
        // The probe has to come after the switch to configuration 1, because only an
        // identification since the last switch counts.
        if (probeInBetween) {
            HardwareOpalKelly probe("SIMKELV128", 0, true);
        }
        settle(*device);
        SIM(fpsim_clear_logs)("SIMCASTRA2");
        ASSERT_EQ(device->setUserConfig(0), VELMORA_ERR_OK);
        settle(*device);
        const auto sent = commands("SIMCASTRA2");
        ASSERT_FALSE(sent.empty());
        // Only the first command is examined, because the clearing has to precede everything else
        // the switch sends. The ASSERT above keeps front() from being called on an empty list.
        const fpsim_command& first = sent.front();
        const bool clearsCurrentClamp = first.kind == FPSIM_CMD_REGISTER &&
                                        first.all_channels != 0 && first.address == 0x07 &&
                                        first.value == 0;
        EXPECT_EQ(clearsCurrentClamp, !probeInBetween);

        // The two paths exclude each other: without a probe the register is cleared and the FPGA
        // is not configured; with one, it is configured once and the clearing is left out.
        EXPECT_EQ(countCalls("SIMCASTRA2", FPSIM_CALL_CONFIGURE), probeInBetween ? 1u : 0u);
    }
}

} // namespace
} // namespace fpga_device_test
