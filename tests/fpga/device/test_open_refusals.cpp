// Modules a device cannot be built on: not attached, held by another object, unplugged, or
// refusing the bit file (a module of another model's device type, a library folder without the
// bit files). Each gives initError 257 and leaves the module closed.
#include "fpga_device_support.h"

#include "frontpanel/frontpanel_library.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

namespace fpga_device_test {
namespace {

using namespace OrvanecAPI;

class OpenRefusals : public SimFixture {};

bool hasCall(const std::vector<fpsim_call>& log, int kind) {
    for (const auto& c : log) {
        if (c.kind == kind) {
            return true;
        }
    }
    return false;
}

TEST_F(OpenRefusals, ModulesThatCannotBeOpenedGiveOpenFailedAndStayClosed) {
    struct Case {
        const char* name;
        const char* serial;
        // Prepares the module; returns what must keep it held while the device is built.
        std::function<std::unique_ptr<HardwareOpalKelly>()> prepare;
        bool heldElsewhere;
    };
    const Case cases[] = {
        {"no such module", "SIMNOTTHERE", [] { return nullptr; }, false},
        {"held by another object", "SIMSKIV003",
         [] { return std::make_unique<HardwareOpalKelly>("SIMSKIV003", 2, true); }, true},
        {"unplugged", "SIMCASTRA2",
         [] {
             EXPECT_EQ(SIM(fpsim_unplug)("SIMCASTRA2"), FPSIM_OK);
             return nullptr;
         },
         false},
    };
    for (const Case& c : cases) {
        for (const bool probe : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (probe ? ", probe" : ", full"));
            resetWorld();
            const int before = threadCount();
            auto other = c.prepare();
            SIM(fpsim_clear_logs)(nullptr);
            const int threads = threadCount();
            {
                HardwareOpalKelly device(c.serial, 1, probe);
                EXPECT_EQ(device.initError, VELMORA_ERR_DEVICE_OPEN_FAILED);
                EXPECT_EQ(device.frontPanel, nullptr);
                EXPECT_EQ(isOpen(c.serial), c.heldElsewhere);
                // The wrapper made for the attempt is gone with its worker.
                EXPECT_EQ(threadCountSettledAt(threads), threads);
            }
            if (c.heldElsewhere) {
                // The holder's module was not touched: no configuration, no write.
                const auto log = calls(c.serial);
                EXPECT_FALSE(hasCall(log, FPSIM_CALL_CONFIGURE));
                EXPECT_FALSE(hasCall(log, FPSIM_CALL_SET_WIRE_IN));
                EXPECT_FALSE(hasCall(log, FPSIM_CALL_WRITE_BLOCK_PIPE));
                EXPECT_TRUE(isOpen(c.serial));
                other.reset();
            }
            EXPECT_FALSE(isOpen(c.serial));
            EXPECT_EQ(threadCountSettledAt(before), before);
        }
    }
}

// Checks a device built on a module that refused its bit file: 257, the module closed at once
// (before the owner destroys the object), one refused configuration from `path` and nothing
// written after it.
void expectRefusedBitFile(const std::string& serial, const std::string& path) {
    const std::string cwd = std::filesystem::current_path();
    std::unique_ptr<HardwareOpalKelly> device;
    try {
        device = std::make_unique<HardwareOpalKelly>(serial, 1, false);
    } catch (VELMORA_ERRNUM code) {
        FAIL() << "opening " << serial << " threw " << code;
    }
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    EXPECT_EQ(device->initError, VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(device->frontPanel, nullptr);
    EXPECT_FALSE(isOpen(serial));
    EXPECT_EQ(SIM(fpsim_is_configured)(serial.c_str()), 0);
    EXPECT_FALSE(fpgaConfigured().load());

    const auto log = calls(serial);
    std::size_t configure = log.size();
    int configures = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind == FPSIM_CALL_CONFIGURE) {
            configure = i;
            ++configures;
        }
    }
    ASSERT_EQ(configures, 1);
    EXPECT_EQ(log[configure].text, path);
    EXPECT_LT(log[configure].result, 0);
    for (std::size_t i = configure + 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].kind, FPSIM_CALL_CLOSE)
            << "call " << i << " of kind " << log[i].kind << " after the refused configuration";
    }
    // The only refusal the module recorded is the bit file's.
    const auto refused = violations(serial);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].call_kind, FPSIM_CALL_CONFIGURE) << describe(refused[0]);
    device.reset();
    EXPECT_FALSE(isOpen(serial));
}

TEST_F(OpenRefusals, ModuleOfAnotherModelsDesignRefusesTheBitFile) {
    ASSERT_TRUE(isSupportedDeviceVersion(3, 140));
    // A Skiv module whose device ID reads as an Orvane Plus: the library picks the Orvane Plus
    // bit file, which the Skiv's FPGA does not take.
    fpsim_module_config config{};
    SIM(fpsim_config_init)(&config, "SIMFOREIGN", 4, 3);
    config.device_id[0] = 3;
    config.device_id[1] = 140;
    config.device_id_length = 2;
    ASSERT_EQ(SIM(fpsim_attach)(&config), FPSIM_OK);
    expectRefusedBitFile("SIMFOREIGN", frontPanelLibraryFolder() + "/orvaneplus.bit");
}

TEST_F(OpenRefusals, LibraryFolderWithoutTheBitFileRefusesTheConfiguration) {
    ASSERT_TRUE(isSupportedDeviceVersion(4, 3));
    // A copy of the FrontPanel library alone in a folder of its own: the module is there, its
    // bit file is not. The simulator beside the test is put back afterwards.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("fpga-device-nobit-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / "libokFrontPanel.so";
    std::filesystem::copy_file(OKDEVICE_SIM_LIBRARY, copy);
    struct Restore {
        std::filesystem::path folder;
        ~Restore() {
            unloadFrontPanelLibrary();
            g_simLibrary = "libokFrontPanel.so";
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            resetWorld();
        }
    } restore{folder};

    unloadFrontPanelLibrary();
    g_simLibrary = copy.string();
    ASSERT_TRUE(loadFrontPanelLibrary(vmu::widen(copy.string())));
    ASSERT_TRUE(std::filesystem::equivalent(frontPanelLibraryFolder(), folder));
    SIM(fpsim_attach_defaults)();
    SIM(fpsim_clear_logs)(nullptr);
    expectRefusedBitFile("SIMSKIV003", frontPanelLibraryFolder() + "/skiv.bit");
}

} // namespace
} // namespace fpga_device_test
