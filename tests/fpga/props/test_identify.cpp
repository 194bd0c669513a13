// Model identification from the module's serial number and device ID, on a device object whose
// module could not be opened (no FrontPanel library is loaded), so that nothing else runs.
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "hardware_opal_kelly/opal_kelly_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using OrvanecAPI::HardwareOpalKelly;

std::string bytes(std::initializer_list<int> values) {
    std::string id;
    for (int v : values) {
        id.push_back(static_cast<char>(v));
    }
    return id;
}

class Identify : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_unique<HardwareOpalKelly>("no-such-serial", 0, true);
        ASSERT_EQ(device->initError, VELMORA_ERR_DEVICE_OPEN_FAILED);
        ASSERT_FALSE(device->frontPanel);
    }

    std::unique_ptr<HardwareOpalKelly> device;
};

struct IdCase {
    std::string id;
    VELMORA_ERRNUM code;
    int model;   // expected when identified; 0 otherwise
    int version; // expected when identified; 0 otherwise
};

constexpr VELMORA_ERRNUM kOk = VELMORA_ERR_OK;
constexpr VELMORA_ERRNUM kNo = VELMORA_ERR_DEVICE_OPEN_FAILED;

// The ends of every allowed version range of every device type, and the versions just outside
// them. The rows run on one object in this order, so each refusal also shows that a refused
// module leaves no model or version from the identification before it.
const std::vector<IdCase>& deviceIdCases() {
    static const std::vector<IdCase> cases = {
        // Nimbra: 1, 2, 128
        {bytes({1, 1}), kOk, 5, 1},
        {bytes({1, 2}), kOk, 5, 2},
        {bytes({1, 3}), kNo, 0, 0},
        {bytes({1, 128}), kOk, 5, 128},
        {bytes({1, 129}), kNo, 0, 0},
        // Orvane: 1, 128
        {bytes({2, 1}), kOk, 1, 1},
        {bytes({2, 2}), kNo, 0, 0},
        {bytes({2, 127}), kNo, 0, 0},
        {bytes({2, 128}), kOk, 1, 128},
        // Orvane Plus: 1-4, 128-140, 142-146; 141 only as type 9
        {bytes({3, 4}), kOk, 2, 4},
        {bytes({3, 5}), kNo, 0, 0},
        {bytes({3, 127}), kNo, 0, 0},
        {bytes({3, 128}), kOk, 2, 128},
        {bytes({3, 137}), kOk, 2, 137},
        {bytes({3, 140}), kOk, 2, 140},
        {bytes({3, 141}), kNo, 0, 0},
        {bytes({3, 142}), kOk, 2, 142},
        {bytes({3, 146}), kOk, 2, 146},
        {bytes({3, 147}), kNo, 0, 0},
        {bytes({9, 141}), kOk, 2, 141},
        {bytes({9, 140}), kNo, 0, 0},
        {bytes({9, 1}), kNo, 0, 0},
        // Skiv: 1-4, 128-131
        {bytes({4, 1}), kOk, 3, 1},
        {bytes({4, 4}), kOk, 3, 4},
        {bytes({4, 5}), kNo, 0, 0},
        {bytes({4, 131}), kOk, 3, 131},
        {bytes({4, 132}), kNo, 0, 0},
        // Delvar: 1, 128, 129
        {bytes({5, 1}), kOk, 4, 1},
        {bytes({5, 2}), kNo, 0, 0},
        {bytes({5, 129}), kOk, 4, 129},
        {bytes({5, 130}), kNo, 0, 0},
        // Castra: 1-3, 129-131
        {bytes({6, 3}), kOk, 6, 3},
        {bytes({6, 4}), kNo, 0, 0},
        {bytes({6, 128}), kNo, 0, 0},
        {bytes({6, 129}), kOk, 6, 129},
        {bytes({6, 131}), kOk, 6, 131},
        {bytes({6, 132}), kNo, 0, 0},
        // Kelvo and Lorimel: 1, 2, 128, 129
        {bytes({7, 2}), kOk, 8, 2},
        {bytes({7, 3}), kNo, 0, 0},
        {bytes({7, 129}), kOk, 8, 129},
        {bytes({8, 1}), kOk, 9, 1},
        {bytes({8, 128}), kOk, 9, 128},
        {bytes({8, 130}), kNo, 0, 0},
        // Version 0 is never allowed.
        {bytes({7, 0}), kNo, 0, 0},
        {bytes({8, 0}), kNo, 0, 0},
        // Types without amplifiers.
        {bytes({0, 1}), kNo, 0, 0},
        {bytes({10, 1}), kNo, 0, 0},
        {bytes({255, 128}), kNo, 0, 0},
        // Bytes after the version are ignored.
        {bytes({4, 3, 'x', 0, 7}), kOk, 3, 3},
        // Shorter than two bytes.
        {"", kNo, 0, 0},
        {bytes({3}), kNo, 0, 0},
        {bytes({2, 1}), kOk, 1, 1},
    };
    return cases;
}

TEST_F(Identify, DeviceIdGivesModelAndVersionOrRefusesTheModule) {
    for (const IdCase& c : deviceIdCases()) {
        SCOPED_TRACE(::testing::PrintToString(c.id));
        EXPECT_EQ(device->identifyModel("SIMNOUNIT1", c.id), c.code);
        EXPECT_EQ(device->identity.model, c.model);
        EXPECT_EQ(device->identity.hwVersion, c.version);
    }
}

TEST_F(Identify, SupportedVersionsAgreeWithIdentification) {
    for (const IdCase& c : deviceIdCases()) {
        if (c.id.size() < 2) {
            continue;
        }
        EXPECT_EQ(OrvanecAPI::isSupportedDeviceVersion(static_cast<std::uint8_t>(c.id[0]),
                                                       static_cast<std::uint8_t>(c.id[1])),
                  c.code == kOk)
            << ::testing::PrintToString(c.id);
    }
}

// Three groups of units: Orvane version 0, Orvane version 128, Delvar version 128. Every unit
// of the table belongs to one, every group has a unit, and a unit's serial decides alone.
TEST_F(Identify, UnitTableSerialWinsOverAnyDeviceId) {
    const std::vector<std::pair<int, int>> groups = {{1, 0}, {1, 128}, {4, 128}};
    std::set<std::pair<int, int>> seen;
    const std::vector<std::string> ids = {"", bytes({3}), bytes({6, 128}), bytes({3, 137}),
                                          bytes({5, 1})};
    for (const OrvanecAPI::OpalKellyUnit& unit : OrvanecAPI::opalKellyUnits) {
        EXPECT_EQ(unit.serial.size(), 10u) << unit.serial;
        for (const std::string& id : ids) {
            SCOPED_TRACE(std::string(unit.serial) + " " + ::testing::PrintToString(id));
            EXPECT_EQ(device->identifyModel(std::string(unit.serial), id), VELMORA_ERR_OK);
            const std::pair<int, int> outcome{device->identity.model, device->identity.hwVersion};
            EXPECT_NE(std::find(groups.begin(), groups.end(), outcome), groups.end());
            seen.insert(outcome);
        }
    }
    EXPECT_EQ(seen.size(), groups.size());
}

TEST_F(Identify, UnitSerialsMatchOnlyAsWholeCaseSensitiveText) {
    const std::string serial(OrvanecAPI::opalKellyUnits[2].serial); // a Delvar 128 unit
    std::string lower = serial;
    for (char& ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    ASSERT_NE(lower, serial);
    for (const std::string& near : {lower, serial.substr(0, 9), serial + "0", " " + serial}) {
        SCOPED_TRACE(near);
        // Falls back to the device ID: an Orvane Plus 137 here, a refusal without one.
        EXPECT_EQ(device->identifyModel(near, bytes({3, 137})), VELMORA_ERR_OK);
        EXPECT_EQ(device->identity.model, VELMORA_HW_MODEL_ORVANE_PLUS);
        EXPECT_EQ(device->identity.hwVersion, 137);
        EXPECT_EQ(device->identifyModel(near, ""), VELMORA_ERR_DEVICE_OPEN_FAILED);
        EXPECT_EQ(device->identity.model, 0);
    }
}

TEST_F(Identify, EveryRunMarksTheModelIdentifiedWhateverItsOutcome) {
    struct Run {
        std::string serial, id;
    };
    for (const Run& r :
         {Run{"SIMNOUNIT1", bytes({3, 137})}, Run{"SIMNOUNIT1", bytes({0, 0})},
          Run{"SIMNOUNIT1", ""}, Run{std::string(OrvanecAPI::opalKellyUnits[0].serial), ""}}) {
        OrvanecAPI::modelIdentified().store(false);
        device->identifyModel(r.serial, r.id);
        EXPECT_TRUE(OrvanecAPI::modelIdentified().load()) << ::testing::PrintToString(r.id);
    }
    OrvanecAPI::modelIdentified().store(false);
    OrvanecAPI::isSupportedDeviceVersion(0, 0);
    EXPECT_TRUE(OrvanecAPI::modelIdentified().load());
}

} // namespace
