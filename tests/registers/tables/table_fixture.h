// A device of a given model for the register-table tests, built in an empty temporary working
// directory (so that only the files a test writes there are read) and from the initial
// compensation limits. The working directory and the limits are restored afterwards; tests that
// use it must not run beside other tests that depend on the working directory in one process.
#pragma once

#include "device/hardware.h"
#include "test_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace velmora_test {

class TableFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved = std::filesystem::current_path();
        dir = std::filesystem::temp_directory_path() /
              ("velmora_tables_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        resetLimits();
    }
    void TearDown() override {
        std::filesystem::current_path(saved);
        std::filesystem::remove_all(dir);
        resetLimits();
    }

    // The initial compensation limits again, under the build lock that guards them.
    static void resetLimits() {
        const vmu::LockGuard lock(OrvanecAPI::tableBuildMutex());
        OrvanecAPI::compLimits = OrvanecAPI::CompLimits{};
    }

    // A device as the back ends prepare it before a build: four empty gain entries.
    std::unique_ptr<TestDevice> device(int model, int version, int userConfig = 0, int nchans = 4) {
        auto hw = std::make_unique<TestDevice>(
            DeviceShape{.channels = nchans, .model = static_cast<VELMORA_HW_MODEL>(model)});
        hw->identity.hwVersion = version;
        hw->identity.propsUserConfig = userConfig;
        hw->labels.gainLabels.assign(4, u"");
        hw->feedbackResistances.assign(4, 0.0);
        return hw;
    }

    // Builds and writes the defaults, then forgets the writes of both.
    std::unique_ptr<TestDevice> opened(int model, int version, int userConfig = 0) {
        auto hw = device(model, version, userConfig);
        hw->registers.build();
        hw->registers.applyDefaults();
        hw->writes.clear();
        hw->offsetCalls.clear();
        return hw;
    }

    static void writeFile(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }

    std::filesystem::path saved, dir;
};

// The last code written to an address of a bus for a channel (0x8000 writes count for every
// channel); -1 when none was.
inline int lastCode(const std::vector<Write>& writes, Bus bus, int address, int channel) {
    int code = -1;
    for (const Write& w : writes) {
        if (w.bus == bus && w.address == address && (w.channel == channel || w.channel == kAll)) {
            code = w.code;
        }
    }
    return code;
}

} // namespace velmora_test
