// Builds property records inside an empty working directory of the test's own (the builder
// reads its override files from the working directory), from the load values of the
// process-wide slot overrides. The working directory and the overrides are restored afterwards.
#pragma once

#include "hardware_opal_kelly/opal_kelly_props.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fpga_props_test {

// One build's outputs, started from records filled with one byte pattern so that a test can
// tell written bytes from untouched ones.
struct Built {
    velmora_hw_props props;
    velmora_hw_props_ex_01 ex;
    OrvanecAPI::OpalKellySlotLayout layout;
    bool softwareStimulusStatus = false;
};

inline Built build(int model, int version, int userConfig, const std::string& serial = "SER-1",
                   unsigned char fill = 0xA5) {
    Built b;
    std::memset(&b.props, fill, sizeof b.props);
    std::memset(&b.ex, fill, sizeof b.ex);
    // Something the builder must replace.
    b.layout.channelsPerSlot = -7;
    b.layout.slotIds = {9, 9};
    b.layout.extraSlotId = 99;
    b.softwareStimulusStatus = fill & 1;
    OrvanecAPI::build_opal_kelly_props(model, version, userConfig, serial, &b.props, &b.ex,
                                       &b.layout, &b.softwareStimulusStatus);
    return b;
}

class InWorkDir : public ::testing::Test {
protected:
    void SetUp() override {
        previous = std::filesystem::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(::testing::TempDir()) /
              ("fpga_props_" + std::to_string(::getpid()) + "_" + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        OrvanecAPI::resetSlotOverrides();
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
        OrvanecAPI::resetSlotOverrides();
    }

    static void writeFile(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }

    std::filesystem::path previous, dir;
};

} // namespace fpga_props_test
