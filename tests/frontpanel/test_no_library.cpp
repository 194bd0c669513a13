// Without a FrontPanel library: the loader fails, opening needs the library (256), and a device
// object still behaves, answering with neutral values. A library that lacks entries is refused.
#include "frontpanel/frontpanel_debug.h"
#include "frontpanel/frontpanel_library.h"
#include "velmoraamp.h"

#include <gtest/gtest.h>

namespace {

// These tests need a process with no library bound. If the probe finds one, it is unloaded again
// and the skip in SetUp keeps the test body from running.
class NoLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (loadFrontPanelLibrary()) {
            unloadFrontPanelLibrary();
            GTEST_SKIP() << "a FrontPanel library is installed on this system";
        }
    }
};

TEST_F(NoLibraryTest, NoLibraryUnderEitherNameIsError256) {
    EXPECT_FALSE(loadFrontPanelLibrary(u"okFrontPanel.dll"));
    EXPECT_FALSE(loadFrontPanelLibrary(u"okFrontPanel_64.dll"));
    EXPECT_FALSE(frontPanelLibraryLoaded());
    EXPECT_TRUE(frontPanelLibraryFolder().empty());
    // The error is thrown as a bare enum value; catching it by hand lets both the enumerator and
    // its number be checked.
    try {
        requireFrontPanelLibrary();
        ADD_FAILURE() << "no error raised";
    } catch (VELMORA_ERRNUM code) {
        EXPECT_EQ(code, VELMORA_ERR_OKLIB_NOT_FOUND);
        EXPECT_EQ(static_cast<int>(code), 256);
    }
}

TEST_F(NoLibraryTest, ADeviceWithoutLibraryAnswersNeutrally) {
    okCUsbFrontPanelDebug device("hw_log.txt", false);
    EXPECT_EQ(device.GetDeviceCount(), 0);
    EXPECT_EQ(device.GetDeviceListSerial(0), "");
    // The neutral answer depends on the return type: status calls give this error, while counts
    // and wire values give 0 and strings come back empty.
    EXPECT_EQ(device.OpenBySerial("FPW-0001"), kFrontPanelNeutralError);
    EXPECT_EQ(device.GetSerialNumber(), "");
    EXPECT_EQ(device.GetDeviceID(), "");
    EXPECT_EQ(device.ConfigureFPGA("orvane.bit"), kFrontPanelNeutralError);
    EXPECT_EQ(device.SetWireInValue(0, 1, 1), kFrontPanelNeutralError);
    EXPECT_EQ(device.GetWireOutValue(0x20), 0U);
    okPLL22150 pll;
    EXPECT_FALSE(pll.SetVCOParameters(400, 48));
    const unsigned char packet[4] = {};
    // A queued write reports its length when it is accepted, so it returns 4 even though no
    // library can perform it.
    EXPECT_EQ(device.WriteToBlockPipeIn(0x90, 2, 4, packet, true), 4);
    unsigned char buffer[4];
    EXPECT_EQ(device.ReadFromPipeOut(0xA0, 4, buffer), 0);
    device.WriteToBlockPipeIn(0x90, 2, 4, packet, true); // still queued when the device goes
}

TEST_F(NoLibraryTest, ALibraryThatLacksEntriesIsRefused) {
    ::testing::internal::CaptureStdout();
    // Adjacent literals join, and the u prefix makes the whole path a char16_t string.
    const bool loaded = loadFrontPanelLibrary(u"" VELMORA_PARTIAL_FRONTPANEL);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(frontPanelLibraryLoaded());
    EXPECT_NE(out.find("Failed to load okUsbFrontPanel_OpenBySerial. Error code "),
              std::string::npos)
        << out;
    // Finding this second name as well shows that the loader goes on past the first missing entry
    // and reports later ones too.
    EXPECT_NE(out.find("Failed to load okPLL22150_Construct. Error code "), std::string::npos);
    EXPECT_EQ(out.find("okUsbFrontPanel_GetDeviceCount"), std::string::npos)
        << "an entry the library has is not named";
    EXPECT_THROW(requireFrontPanelLibrary(), VELMORA_ERRNUM);
    okCUsbFrontPanel device;
    // The partial library's own GetDeviceCount returns 1, so 0 shows that the call no longer
    // reaches it.
    EXPECT_EQ(device.GetDeviceCount(), 0) << "nothing of the refused library stays bound";
}

} // namespace
