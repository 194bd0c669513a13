// The parts of the device object that need no configured module: where the bit file is looked
// for, the channel-object vector, the table resizing of a user-configuration switch and the
// refusals of the user-configuration operations.
#include "fpga_device_support.h"

#include "frontpanel/frontpanel_library.h"

#include <cstring>
#include <filesystem>
#include <limits>

namespace fpga_device_test {
namespace {

using namespace OrvanecAPI;

// Each test starts from resetWorld, which matters here because the tests change process-wide state
// such as the loaded library and the modelIdentified flag.
class DeviceParts : public SimFixture {};

// A device object whose module could not be opened: the tests fill in what they need.
std::unique_ptr<HardwareOpalKelly> bareDevice() {
    // The failed open is reported through initError and not by a throw, so the object survives
    // with a null frontPanel and its host-side state can be filled in by hand. The checks are
    // EXPECT because ASSERT needs a function that returns void.
    auto device = std::make_unique<HardwareOpalKelly>("NO-SUCH-MODULE", 0, false);
    EXPECT_EQ(device->initError, VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(device->frontPanel, nullptr);
    return device;
}

// This helper and the three after it hold the channel's lock for a single field access. The
// readers return a copy, so the lock is free again before the caller compares the value.
int channelIndex(AcquisitionChannel& channel) {
    const vmu::LockGuard lock(channel.lock);
    return channel.channelIndex;
}
double channelScale(AcquisitionChannel& channel) {
    const vmu::LockGuard lock(channel.lock);
    return channel.scale;
}
void setChannelScale(AcquisitionChannel& channel, double scale) {
    const vmu::LockGuard lock(channel.lock);
    channel.scale = scale;
}
bool channelInvert(AcquisitionChannel& channel) {
    const vmu::LockGuard lock(channel.lock);
    return channel.invert;
}

TEST_F(DeviceParts, BitFileLiesInTheLibraryFolderOrTheWorkingDirectory) {
    const std::string folder = frontPanelLibraryFolder();
    ASSERT_FALSE(folder.empty());
    // Compares what the paths refer to on disk, so a different spelling or a symbolic link does
    // not matter.
    EXPECT_TRUE(std::filesystem::equivalent(folder, OKDEVICE_SIM_DIR)) << folder;

    struct Case {
        int model;
        const char* name;
    };
    // An empty name marks a code without a bit file. For those the whole path must be empty, not
    // the folder with nothing after it.
    const Case cases[] = {
        {VELMORA_HW_MODEL_ORVANE, "orvane.bit"},
        {VELMORA_HW_MODEL_ORVANE_PLUS, "orvaneplus.bit"},
        {VELMORA_HW_MODEL_SKIV, "skiv.bit"},
        {VELMORA_HW_MODEL_DELVAR, "delvar.bit"},
        {VELMORA_HW_MODEL_NIMBRA, "nimbra.bit"},
        {VELMORA_HW_MODEL_CASTRA, "castra.bit"},
        {VELMORA_HW_MODEL_KELVO, "kelvo.bit"},
        {VELMORA_HW_MODEL_LORIMEL, "lorimel.bit"},
        {VELMORA_HW_MODEL_AUTO_DETECT, ""},
        {7, ""},
        {VELMORA_HW_MODEL_KOVO, ""},
        {-1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const std::string path = bitFilePath(c.model);
        if (c.name[0] == '\0') {
            EXPECT_EQ(path, "");
            continue;
        }
        // Absolute, in the library's folder, and the simulator ships that file there.
        EXPECT_EQ(path, folder + "/" + c.name);
        EXPECT_TRUE(std::filesystem::path(path).is_absolute());
        EXPECT_TRUE(std::filesystem::exists(path));
    }

    // Without a loaded library the folder is unknown: the bare name, from the working directory.
    unloadFrontPanelLibrary();
    EXPECT_EQ(bitFilePath(VELMORA_HW_MODEL_SKIV), "skiv.bit");
    EXPECT_EQ(bitFilePath(VELMORA_HW_MODEL_ORVANE_PLUS), "orvaneplus.bit");
    EXPECT_EQ(bitFilePath(VELMORA_HW_MODEL_KOVO), "");
    // Shows that an unload is not final, and leaves the library loaded as the test found it.
    ASSERT_TRUE(loadFrontPanelLibrary());
}

TEST_F(DeviceParts, ChannelVectorGrowsWithFreshChannelsAndShrinksFromTheEnd) {
    auto device = bareDevice();
    // Differs from the sizes asked for below, so the vector's length has to come from the argument
    // and not from the properties.
    device->hwProps.nchans = 8;
    ASSERT_TRUE(device->channels.empty());

    resizeChannelVector(*device, 5);
    ASSERT_EQ(device->channels.size(), 5u);
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(device->channels[c].hw, device.get());
        EXPECT_EQ(channelIndex(device->channels[c]), c);
    }

    // Settings of the channels that stay are kept; channels that come back are fresh.
    for (int c = 0; c < 5; ++c) {
        // The scales 10 to 14 differ from one another and from the 1.0 of a fresh channel, so
        // kept, moved and newly made channels can be told apart.
        setChannelScale(device->channels[c], 10.0 + c);
    }
    resizeChannelVector(*device, 2);
    ASSERT_EQ(device->channels.size(), 2u);
    EXPECT_EQ(channelScale(device->channels[0]), 10.0);
    EXPECT_EQ(channelScale(device->channels[1]), 11.0);

    resizeChannelVector(*device, 4);
    ASSERT_EQ(device->channels.size(), 4u);
    // Channels 0 and 1 were never dropped and keep 10 and 11. Channels 2 and 3 went when the size
    // fell to 2, so they return with 1.0 and not with 12 and 13.
    const double expectedScales[] = {10.0, 11.0, 1.0, 1.0};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(channelScale(device->channels[c]), expectedScales[c]) << c;
        EXPECT_EQ(channelIndex(device->channels[c]), c);
        EXPECT_EQ(device->channels[c].hw, device.get());
    }

    // A negative count empties the vector; it must not turn into a huge unsigned size.
    resizeChannelVector(*device, -3);
    EXPECT_TRUE(device->channels.empty());
}

// Fills a hand-made device as the property builder would for (model, version, user
// configuration) with three channels, two gains and two stimuli, and calibration tables for two
// user configurations whose entries differ.
void handFill(HardwareOpalKelly& d, VELMORA_HW_MODEL model, int version, int userConfig) {
    d.identity.model = model;
    d.identity.hwVersion = version;
    d.identity.userConfig = userConfig;
    d.identity.propsUserConfig = userConfig;
    d.hwProps.hw_model = model;
    d.hwProps.nchans = 3;
    d.hwProps.ngains = 2;
    d.hwProps.nstimuli = 2;
    d.hwProps.nsources = 1;
    d.hwProps.user_config_count = 2;
    // The entries for both configurations are set up before shape sizes each one's tables, and the
    // sizing comes before the loops that fill their values.
    d.calibration.reset(2);
    for (int u = 0; u < 2; ++u) {
        d.calibration.shape(u, {1, 2, 1, 3, 2});
        // Runs on through all four tables, so values differ within a configuration, while the
        // factor u + 1 sets the two configurations apart. The first ADC offset, for example, is
        // 100 for configuration 0 and 200 for configuration 1.
        int n = 0;
        for (auto& v : d.calibration.adcOffsetTables.entry(u).values()) {
            v = 100 * (u + 1) + n++;
        }
        for (auto& v : d.calibration.scaleTables.entry(u).values()) {
            v = 1.5 * (u + 1) + n++;
        }
        for (auto& v : d.calibration.scaleOffsetTables.entry(u).values()) {
            v = -0.25 * (u + 1) - n++;
        }
        for (auto& v : d.calibration.stimulusDacOffsetTables.entry(u).values()) {
            v = 0.001 * (u + 1) + n++;
        }
    }
}

TEST_F(DeviceParts, TableResizingFollowsTheRecordsOfTheCurrentUserConfiguration) {
    auto device = bareDevice();
    HardwareOpalKelly& d = *device;
    // With configuration 1 current, a resize that always copied entry 0 is caught; with
    // configuration 0 it would pass unnoticed.
    handFill(d, VELMORA_HW_MODEL_ORVANE_PLUS, 140, 1);
    // Leftovers of an earlier configuration of other sizes.
    d.stimulusSteering = {5};
    // Some of these vectors start too long and others too short, so the resize has to cut as well
    // as grow.
    d.offsetAdjustModes = {2, 2, 2, 2, 2};
    d.offsetAdjustCoefficients = {0.5};
    d.feedbackResistances = {1e6, 1e7, 1e8, 1e9, 1e10};
    d.labels.gainLabels = {u"1M"};
    resizeChannelVector(d, 5);

    try {
        d.resizeChannelTables();
    } catch (VELMORA_ERRNUM code) {
        // The library throws bare error codes, which are not std::exception objects. Catching one
        // here puts its number in the failure message.
        FAIL() << "resizing the tables threw " << code;
    }

    // The working tables must equal the record of the current configuration, entry 1, in all four
    // kinds.
    EXPECT_EQ(d.calibration.adcOffsets, d.calibration.adcOffsetTables.entry(1));
    EXPECT_EQ(d.calibration.scales, d.calibration.scaleTables.entry(1));
    EXPECT_EQ(d.calibration.scaleOffsets, d.calibration.scaleOffsetTables.entry(1));
    EXPECT_EQ(d.calibration.stimulusDacOffsets, d.calibration.stimulusDacOffsetTables.entry(1));
    EXPECT_NE(d.calibration.scales, d.calibration.scaleTables.entry(0));

    EXPECT_EQ(d.boostSettings.extents(), (std::array<int, 2>{3, 2}));
    for (const BoostSetting& s : d.boostSettings.values()) {
        EXPECT_FALSE(s.enable);
        EXPECT_EQ(s.lpf, 0.0);
        EXPECT_EQ(s.gain, 0.0);
        EXPECT_EQ(s.frequency, 0.0);
    }
    // Four entries here and in the gain labels, although handFill sets ngains to 2; do not take
    // ngains as the length of these two.
    EXPECT_EQ(d.feedbackResistances, std::vector<double>(4, 0.0));
    EXPECT_EQ(d.labels.gainLabels, std::vector<std::u16string>(4));
    EXPECT_EQ(d.offsetAdjustModes, std::vector<int>(3, 0));
    EXPECT_EQ(d.offsetAdjustCoefficients, std::vector<double>(3, 0.0));
    // Unlike the vectors checked just above, the steering keeps what it held: the 5 stays and only
    // the added second entry is 0.
    EXPECT_EQ(d.stimulusSteering, (std::vector<std::int32_t>{5, 0}));
    ASSERT_EQ(d.channels.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(channelIndex(d.channels[c]), c);
    }

    EXPECT_EQ(d.vcmds.size(), 2u);
    {
        // stimulusHolds has its own mutex, and the block releases it before resizeChannelTables
        // runs again below.
        const vmu::LockGuard lock(d.stimulusHoldsMutex);
        EXPECT_EQ(d.stimulusHolds, std::vector<double>(2, 0.0));
    }
    // Version 140 in configuration 1 is an inverting case, and the choice has to reach the
    // device's flag as well as each channel's.
    EXPECT_TRUE(d.invertSamples);
    for (auto& channel : d.channels) {
        EXPECT_TRUE(channelInvert(channel));
    }

    // Only an Orvane Plus of versions 140, 144 and 145 in current clamp inverts its samples.
    struct Case {
        VELMORA_HW_MODEL model;
        int version;
        int userConfig;
        bool invert;
    };
    const Case cases[] = {
        {VELMORA_HW_MODEL_ORVANE_PLUS, 144, 1, true},
        {VELMORA_HW_MODEL_ORVANE_PLUS, 145, 1, true},
        {VELMORA_HW_MODEL_ORVANE_PLUS, 140, 0, false},
        {VELMORA_HW_MODEL_ORVANE_PLUS, 141, 1, false},
        {VELMORA_HW_MODEL_ORVANE_PLUS, 146, 1, false},
        {VELMORA_HW_MODEL_CASTRA, 2, 1, false},
        {VELMORA_HW_MODEL_SKIV, 3, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << "/" << c.version << "/" << c.userConfig);
        // The same device is refilled for each row, so the first row that expects false also
        // proves that the flag goes back down after the true ones.
        handFill(d, c.model, c.version, c.userConfig);
        d.resizeChannelTables();
        EXPECT_EQ(d.invertSamples, c.invert);
        for (auto& channel : d.channels) {
            EXPECT_EQ(channelInvert(channel), c.invert);
        }
    }
}

TEST_F(DeviceParts, UserConfigurationIndexesOutsideTheRecordsAreRefusedWithNothingChanged) {
    auto device = bareDevice();
    HardwareOpalKelly& d = *device;
    // Runs with one record and with two, so the limit has to follow user_config_count and not a
    // fixed number.
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count);
        d.hwProps.user_config_count = count;
        d.identity.userConfig = 0;
        d.identity.propsUserConfig = 0;
        const velmora_hw_props propsBefore = d.hwProps;
        // With a count of 2 the refused indexes are -1, 2, 3 and the two int limits. Index 2 is
        // the first past the end, and the largest int would overflow a check that adds to the
        // index before comparing.
        for (const int index : {-1, count, count + 1, std::numeric_limits<int>::min(),
                                std::numeric_limits<int>::max()}) {
            SCOPED_TRACE(index);
            velmora_hw_props props;
            velmora_hw_props_ex_01 ex;
            // Fills every byte, padding included, so the loops below can show that a refused call
            // wrote nothing at all, not even zeros.
            std::memset(&props, 0x5A, sizeof props);
            std::memset(&ex, 0x5A, sizeof ex);
            EXPECT_EQ(d.getUserConfig(index, &props, &ex), VELMORA_ERR_INVALID_CHOICE);
            for (std::size_t i = 0; i < sizeof props; ++i) {
                // ASSERT stops at the first changed byte, which avoids one failure for each byte
                // of the structure.
                ASSERT_EQ(reinterpret_cast<const unsigned char*>(&props)[i], 0x5A) << i;
            }
            for (std::size_t i = 0; i < sizeof ex; ++i) {
                ASSERT_EQ(reinterpret_cast<const unsigned char*>(&ex)[i], 0x5A) << i;
            }
            // The index is checked before the module is needed: this device has no frontPanel, yet
            // a bad index comes back as a code, while the valid index 0 at the end of the test
            // throws.
            EXPECT_EQ(d.setUserConfig(index), VELMORA_ERR_INVALID_CHOICE);
            EXPECT_EQ(d.getUserConfigCurrent(), 0);
            EXPECT_EQ(d.identity.propsUserConfig, 0);
            EXPECT_EQ(std::memcmp(&d.hwProps, &propsBefore, sizeof propsBefore), 0);
        }
    }
    // A valid index with nowhere to put the records.
    velmora_hw_props props{};
    velmora_hw_props_ex_01 ex{};
    // user_config_count is still 2 from the loop, so index 0 is valid and the null pointer is what
    // gets refused. Either pointer being null is enough, and the refusal is thrown, not returned.
    EXPECT_THROW(d.getUserConfig(0, nullptr, &ex), VELMORA_ERRNUM);
    EXPECT_THROW(d.getUserConfig(0, &props, nullptr), VELMORA_ERRNUM);
    // A device without a module cannot be switched.
    EXPECT_THROW(d.setUserConfig(0), VELMORA_ERRNUM);
}

TEST_F(DeviceParts, SwitchWhileTheDeviceIsHeldIsRefusedBeforeAnythingChanges) {
    // A probe keeps its module open without setting the device up, whatever parts this build
    // holds; the switch's refusal comes before anything the other parts do.
    const std::string serial = "SIMSKIV003";
    HardwareOpalKelly d(serial, 0, true);
    ASSERT_NE(d.frontPanel, nullptr);
    // Makes index 1 valid. With a smaller count the switch would be refused for its index and the
    // held lock would never come into play.
    d.hwProps.user_config_count = 2;
    d.hwProps.nchans = 4;
    resizeChannelVector(d, 4);
    // Raised by hand so that a switch which cleared the flag before being refused would show in
    // the check below.
    modelIdentified().store(true);
    const velmora_hw_props propsBefore = d.hwProps;
    // Taken after the probe's own calls, so any call the refused switch makes to the module
    // lengthens the log.
    const std::size_t callsBefore = calls(serial).size();

    {
        // The block bounds the time the lock is held; it must be over before the try_lock at the
        // end can succeed.
        LockHolder acquisition(d.frontPanel->busyMutex());
        try {
            d.setUserConfig(1);
            // Contention has to be thrown. Reaching this line means that setUserConfig returned,
            // which is a failure whatever code it gave.
            ADD_FAILURE() << "the switch went ahead while the device was held";
        } catch (VELMORA_ERRNUM code) {
            EXPECT_EQ(code, VELMORA_ERR_DEVICE_CONTENTION);
        }
    }
    EXPECT_EQ(d.getUserConfigCurrent(), 0);
    EXPECT_EQ(d.identity.propsUserConfig, 0);
    EXPECT_EQ(std::memcmp(&d.hwProps, &propsBefore, sizeof propsBefore), 0);
    EXPECT_EQ(d.channels.size(), 4u);
    EXPECT_TRUE(modelIdentified().load());
    EXPECT_EQ(calls(serial).size(), callsBefore);
    // The refusal released nothing it did not take: the lock is free again.
    vmu::Mutex& busy = d.frontPanel->busyMutex();
    // try_lock reports a lock left taken, where a plain lock could hang the test. It is released
    // at once because a mutex must not be held when it is destroyed with its device.
    if (busy.try_lock()) {
        busy.unlock();
    } else {
        ADD_FAILURE() << "the refused switch left the busy lock taken";
    }
}

} // namespace
} // namespace fpga_device_test
