// Probe objects of simulated FPGA modules: the module's own serial and device ID travel through
// the FrontPanel library into identification and the property records, as device enumeration
// reads them. Probes never configure or write the FPGA, so nothing else of the back end runs.
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "hardware_opal_kelly/opal_kelly_props.h"
#include "hardware_opal_kelly/opal_kelly_units.h"
#include "sim_control.h"

#include "frontpanel/frontpanel_library.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using OrvanecAPI::HardwareOpalKelly;

// Every probe runs in an empty working directory, so that no override file is read.
class ProbeSim : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory is saved first, because TearDown has to step back into it before the
        // temporary one is removed.
        previous = std::filesystem::current_path();
        // The process ID keeps test processes running side by side out of each other's directory.
        // Anything left under the same name is removed first, so the directory really starts
        // empty.
        dir = std::filesystem::path(::testing::TempDir()) /
              ("fpga_props_sim_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        OrvanecAPI::resetSlotOverrides();
        ASSERT_TRUE(loadFrontPanelLibrary());
        // Reached only once the library has loaded, since a failed ASSERT_TRUE leaves SetUp; each
        // test then starts with no simulated module attached.
        FPSIM(fpsim_detach_all)();
    }
    void TearDown() override {
        FPSIM(fpsim_detach_all)();
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
    }

    // Returns void because ASSERT_EQ needs that. A failed attach ends only this helper; the
    // calling loop goes on to its next case.
    static void attach(const std::string& serial, std::vector<int> deviceId) {
        fpsim_module_config config{};
        // Missing bytes count as 0 for the init call: {4} gives type 4, version 0. The length and
        // bytes set afterwards then cut the ID to that one byte.
        const int type = deviceId.size() > 0 ? deviceId[0] : 0;
        const int version = deviceId.size() > 1 ? deviceId[1] : 0;
        FPSIM(fpsim_config_init)(&config, serial.c_str(), type, version);
        config.device_id_length = static_cast<int>(deviceId.size());
        for (std::size_t i = 0; i < deviceId.size(); ++i) {
            config.device_id[i] = static_cast<unsigned char>(deviceId[i]);
        }
        ASSERT_EQ(FPSIM(fpsim_attach)(&config), FPSIM_OK) << serial;
    }

    std::filesystem::path previous, dir;
};

TEST_F(ProbeSim, ModuleIsIdentifiedAndDescribedFromItsDeviceId) {
    struct Case {
        std::string serial;
        std::vector<int> deviceId;
        VELMORA_ERRNUM code;
        int model, version, nchans;
        std::u16string name;
    };
    const std::string unit(OrvanecAPI::opalKellyUnits[2].serial); // a Delvar 128 unit
    // The first ID byte selects the model and the second gives the version: {4, 3} becomes model
    // 3, version 3. The row for the listed unit shows that its serial outranks the ID, as {3, 137}
    // still yields model 4, version 128. Version 141 is accepted with type 9 but refused with type
    // 3.
    const std::vector<Case> cases = {
        {"SIMORVANE1", {2, 1}, VELMORA_ERR_OK, 1, 1, 8, u"Velmora Orvane"},
        {"SIMORVP137", {3, 137}, VELMORA_ERR_OK, 2, 137, 16, u"Velmora Orvane Plus"},
        {"SIMORVP141", {9, 141}, VELMORA_ERR_OK, 2, 141, 4, u"Velmora Orvane Plus"},
        {"SIMSKIV003", {4, 3}, VELMORA_ERR_OK, 3, 3, 128, u"Velmora Skiv"},
        {"SIMDELV128", {5, 128}, VELMORA_ERR_OK, 4, 128, 96, u"Velmora Delvar"},
        {"SIMCASTR129", {6, 129}, VELMORA_ERR_OK, 6, 129, 48, u"Velmora Castra"},
        {"SIMKELV128", {7, 128, 0x55, 0xAA}, VELMORA_ERR_OK, 8, 128, 64, u"Velmora Kelvo"},
        {"SIMLORIME1", {8, 1}, VELMORA_ERR_OK, 9, 1, 67, u"Lorimel"},
        {unit, {3, 137}, VELMORA_ERR_OK, 4, 128, 96, u"Velmora Delvar"},
        {"SIMCASTR128", {6, 128}, VELMORA_ERR_DEVICE_OPEN_FAILED, 0, 0, 0, u""},
        {"SIMORVP141X", {3, 141}, VELMORA_ERR_DEVICE_OPEN_FAILED, 0, 0, 0, u""},
        {"SIMSHORTID", {4}, VELMORA_ERR_DEVICE_OPEN_FAILED, 0, 0, 0, u""},
    };
    // All modules are attached before the first probe, so each probe has to pick its own by
    // serial.
    for (const Case& c : cases) {
        attach(c.serial, c.deviceId);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        HardwareOpalKelly probe(c.serial, 0, true);
        EXPECT_EQ(probe.initError, c.code);
        EXPECT_EQ(probe.identity.serialNumber, c.serial);
        EXPECT_EQ(probe.identity.model, c.model);
        EXPECT_EQ(probe.identity.hwVersion, c.version);
        // A failed probe keeps its serial but has model and version 0; its property record is not
        // examined.
        if (c.code != VELMORA_ERR_OK) {
            continue;
        }
        EXPECT_EQ(probe.hwProps.hw_model, c.model);
        EXPECT_EQ(probe.hwProps.nchans, c.nchans);
        EXPECT_EQ(std::u16string(probe.hwProps.device_name), c.name);
        EXPECT_EQ(vmu::narrow(probe.hwProps.serial_number), c.serial);
        EXPECT_FALSE(FPSIM(fpsim_is_configured)(c.serial.c_str()));
    }
}

} // namespace
