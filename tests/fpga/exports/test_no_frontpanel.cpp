// Without any FrontPanel library: listing finds no FPGA device (and says so on the trace stream
// when one is set), and opening finds no device to open.
#include "export_fixture.h"
#include "usb_sim_quiet.h"

#include "frontpanel/frontpanel_library.h"
#include "vmu/vmu.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace velmora_test;

class NoFrontPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        detachSimulatedUsbDevices();
        if (loadFrontPanelLibrary(u"okFrontPanel.dll") ||
            loadFrontPanelLibrary(u"okFrontPanel_64.dll")) {
            unloadFrontPanelLibrary();
            GTEST_SKIP() << "a FrontPanel library is installed on this system";
        }
    }
};

TEST_F(NoFrontPanelTest, NothingIsListedAndNothingOpened) {
    std::ostringstream trace;
    vmu::set_trace_stream(&trace);
    int count = -1;
    const VELMORA_ERRNUM listed = velmora_enumerate(&count);
    vmu::set_trace_stream(nullptr);
    EXPECT_EQ(listed, VELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(trace.str(), "Warning: could not load OpalKelly DLL.");

    // Without a trace stream the warning goes nowhere.
    const Outcome quiet = outcome_of([&] { return velmora_enumerate(&count); });
    EXPECT_EQ(quiet.code, VELMORA_ERR_OK);
    EXPECT_TRUE(quiet.lines.empty()) << ::testing::PrintToString(quiet.lines);

    int h = -7;
    const Outcome o = outcome_of([&] { return velmora_initialize(&h, 0); });
    EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_TRUE(o.has_location(650, "velmora_initialize")) << ::testing::PrintToString(o.lines);
    EXPECT_EQ(h, -7);
    EXPECT_FALSE(frontPanelLibraryLoaded());
}

} // namespace
