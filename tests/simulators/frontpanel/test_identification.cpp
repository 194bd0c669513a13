// Listing, opening, identification and FPGA configuration of the simulated modules.
#include <cstring>
#include <set>

#include "host.h"

using namespace simtest;

namespace {

// One row of the table below. The versions are compared with a single byte of the device ID, so
// they have to lie between 0 and 255; `design` is the name handed to bitFile().
struct TypeCase {
    int deviceType;
    std::vector<int> versions;
    const char* design;
};

// Every device type and version the host identifies, with the bit file of its model.
const std::vector<TypeCase> kAccepted = {
    {1, {1, 2, 128}, "nimbra"},
    {2, {1, 128}, "orvane"},
    {3,
     {1,   2,   3,   4,   128, 129, 130, 131, 132, 133, 134,
      135, 136, 137, 138, 139, 140, 142, 143, 144, 145, 146},
     "orvaneplus"},
    {4, {1, 2, 3, 4, 128, 129, 130, 131}, "skiv"},
    {5, {1, 128, 129}, "delvar"},
    {6, {1, 2, 3, 129, 130, 131}, "castra"},
    {7, {1, 2, 128, 129}, "kelvo"},
    {8, {1, 2, 128, 129}, "lorimel"},
    {9, {141}, "orvaneplus"},
};

// The buffer is turned into a string up to its first zero byte, so an ID containing 0x00 would
// come back cut short. Type 6 with version 128 gives the two characters 0x06 0x80.
std::string deviceId(Host& host) {
    char buf[32];
    okUsbFrontPanel_GetDeviceID(host.handle(), buf, sizeof buf);
    return buf;
}

class Identification : public SimTest {};

// Each pair of type and version gets a fresh module and handle, which are then taken through open,
// identification, a refused bit file and the accepted one.
TEST_F(Identification, EveryAcceptedModelIdentifiesAndTakesOnlyItsOwnBitFile) {
    for (const auto& t : kAccepted) {
        for (int v : t.versions) {
            SCOPED_TRACE("device type " + std::to_string(t.deviceType) + " version " +
                         std::to_string(v));
            // Every round reuses the serial UNIT, so the module of the round before has to go
            // first.
            fpsim_detach_all();
            attach("UNIT", t.deviceType, v);
            Host host;
            ASSERT_EQ(host.open("UNIT"), FPSIM_OK);
            const std::string id = deviceId(host);
            // Guards the two index accesses that follow.
            ASSERT_GE(id.size(), 2u);
            EXPECT_EQ(static_cast<uint8_t>(id[0]), t.deviceType);
            // The cast matters from version 128 up: where char is signed, 0x80 would otherwise
            // compare as -128.
            EXPECT_EQ(static_cast<uint8_t>(id[1]), v);
            char serial[32];
            okUsbFrontPanel_GetSerialNumber(host.handle(), serial, sizeof serial);
            EXPECT_STREQ(serial, "UNIT");

            // A bit file of any other design leaves the FPGA unconfigured.
            const char* foreign = std::strcmp(t.design, "skiv") == 0 ? "kelvo" : "skiv";
            // The refusal is tried before the module's own file, so the state checked next is that
            // of a module never configured. The same handle must still accept the right file
            // afterwards.
            EXPECT_EQ(host.configure(bitFile(foreign)), FPSIM_E_BAD_BITFILE);
            EXPECT_EQ(fpsim_is_configured("UNIT"), 0);
            EXPECT_EQ(host.configure(bitFile(t.design)), FPSIM_OK);
            EXPECT_EQ(fpsim_is_configured("UNIT"), 1);
            // The version word of the module reads back on wire-out 0x20.
            EXPECT_NE(host.wireOut(0x20), 0u);
        }
    }
}

TEST_F(Identification, DeviceIdBytesAreWhatTheModuleWasGiven) {
    fpsim_module_config cfg;
    fpsim_config_init(&cfg, "SHORTID", 3, 141);
    // 7 differs from the device type 3 given above, so the ID read back can only come from these
    // bytes and not from the type.
    cfg.device_id[0] = 7;
    cfg.device_id_length = 1; // shorter than two bytes
    ASSERT_EQ(fpsim_attach(&cfg), FPSIM_OK);
    // The same struct is filled in again for the second module; its ID is expected to have two
    // bytes, so the length of 1 set above must not carry over.
    fpsim_config_init(&cfg, "DISALLOWED", 6, 128);
    cfg.fpga_version = 0x12345678;
    ASSERT_EQ(fpsim_attach(&cfg), FPSIM_OK);

    Host a;
    ASSERT_EQ(a.open("SHORTID"), FPSIM_OK);
    EXPECT_EQ(deviceId(a), std::string("\x07"));
    Host b;
    ASSERT_EQ(b.open("DISALLOWED"), FPSIM_OK);
    EXPECT_EQ(deviceId(b), std::string("\x06\x80"));
    // Version 128 is not in the type 6 row of kAccepted, yet the module still takes the castra
    // file.
    ASSERT_EQ(b.configure(bitFile("castra")), FPSIM_OK);
    EXPECT_EQ(b.wireOut(0x20), 0x12345678u);
}

// Type 10 has no row in kAccepted. All eight designs named in that table are tried, and each must
// be refused.
TEST_F(Identification, UnknownDeviceTypeTakesNoBitFile) {
    attach("TYPE10", 10, 1);
    Host host;
    ASSERT_EQ(host.open("TYPE10"), FPSIM_OK);
    for (const char* design :
         {"orvane", "orvaneplus", "skiv", "delvar", "nimbra", "castra", "kelvo", "lorimel"}) {
        EXPECT_EQ(host.configure(bitFile(design)), FPSIM_E_BAD_BITFILE) << design;
    }
}

TEST_F(Identification, MissingOrForeignBitFileFailsAndIsRecorded) {
    attach("SKIV", 4, 3);
    Host host;
    ASSERT_EQ(host.open("SKIV"), FPSIM_OK);
    EXPECT_EQ(host.configure(std::string(VELMORA_FRONTPANEL_SIM_DIR) + "/missing.bit"),
              FPSIM_E_FILE);
    // The library itself is no bit file.
    EXPECT_EQ(host.configure(std::string(VELMORA_FRONTPANEL_SIM_DIR) + "/libokFrontPanel.so"),
              FPSIM_E_BAD_BITFILE);
    // A null path cannot be passed as the string host.configure() is given, so the entry is called
    // directly.
    EXPECT_EQ(okUsbFrontPanel_ConfigureFPGA(host.handle(), nullptr), FPSIM_E_INVALID_ARGUMENT);
    // One record for each failure above: the missing file, the file that is no bit file, and the
    // null path.
    EXPECT_EQ(violations("SKIV").size(), 3u);

    // A module without a design refuses every transfer and says so.
    fpsim_clear_logs("SKIV");
    EXPECT_EQ(okUsbFrontPanel_SetWireInValue(host.handle(), 0x01, 1, 1), FPSIM_E_NOT_CONFIGURED);
    EXPECT_EQ(host.packet(0, 0, 2, 0x28), FPSIM_E_NOT_CONFIGURED);
    EXPECT_EQ(host.trigger(0x42, 15), FPSIM_E_NOT_CONFIGURED);
    std::vector<uint8_t> data;
    EXPECT_EQ(host.read(0xA0, 1024, 1024, data), FPSIM_E_NOT_CONFIGURED);
    EXPECT_EQ(okUsbFrontPanel_ResetFPGA(host.handle()), FPSIM_E_NOT_CONFIGURED);
    // One record each for the wire-in write, the packet, the trigger, the pipe read and the reset.
    // The count starts from the clear above, so the three failed configurations are not in it.
    EXPECT_EQ(violations("SKIV").size(), 5u);

    // A successful configuration after a failed one works, and a failed one undoes it.
    EXPECT_EQ(host.configure(bitFile("skiv")), FPSIM_OK);
    // The module held a working design until this call, so a host has to configure again after any
    // refused file.
    EXPECT_EQ(host.configure(bitFile("delvar")), FPSIM_E_BAD_BITFILE);
    EXPECT_EQ(fpsim_is_configured("SKIV"), 0);
}

TEST_F(Identification, ListingAndOpeningFollowTheAttachedModules) {
    attach("A1", 4, 3);
    attach("B2", 8, 1);
    attach("C3", 2, 1);
    // Opens nothing itself, so it takes no module off the list it reads.
    Host lister;
    ASSERT_EQ(okUsbFrontPanel_GetDeviceCount(lister.handle()), 3);
    std::set<std::string> serials;
    for (int i = 0; i < 3; ++i) {
        // The filler shows up in the set if the call leaves the buffer untouched. Comparing sets
        // ignores the order of the list, while a serial returned twice would leave the set one
        // short.
        char buf[32] = "junk";
        okUsbFrontPanel_GetDeviceListSerial(lister.handle(), i, buf, 32);
        serials.insert(buf);
    }
    EXPECT_EQ(serials, (std::set<std::string>{"A1", "B2", "C3"}));

    // A module open through another handle is neither listed nor opened twice.
    Host first;
    ASSERT_EQ(first.open("B2"), FPSIM_OK);
    Host second;
    EXPECT_EQ(second.open("B2"), FPSIM_E_BUSY);
    EXPECT_EQ(okUsbFrontPanel_GetDeviceCount(lister.handle()), 2);
    EXPECT_EQ(second.open("NOPE"), FPSIM_E_NOT_FOUND);
    // The refused second open must not have closed the module for its first owner.
    EXPECT_EQ(fpsim_is_open("B2"), 1);

    // Unplugged: gone from the list, and the open handle fails.
    fpsim_unplug("A1");
    // Only C3 is left: B2 is open through `first` and A1 is unplugged.
    EXPECT_EQ(okUsbFrontPanel_GetDeviceCount(lister.handle()), 1);
    char buf[32];
    // Index 5 is past the end of the list. The buffer is uninitialised, so the call has to write
    // the empty string itself.
    okUsbFrontPanel_GetDeviceListSerial(lister.handle(), 5, buf, 32);
    EXPECT_STREQ(buf, "");
    // Configured first, so that the failure after unplugging cannot come from a missing design.
    ASSERT_EQ(first.configure(bitFile("lorimel")), FPSIM_OK);
    fpsim_unplug("B2");
    EXPECT_EQ(first.packet(0, 0, 2, 0xA0), FPSIM_E_UNPLUGGED);
    EXPECT_EQ(fpsim_replug("B2"), FPSIM_OK);
    EXPECT_EQ(fpsim_is_configured("B2"), 0);
    // `first` still exists but no longer holds the module after the unplug and replug, so another
    // handle can open it.
    EXPECT_EQ(second.open("B2"), FPSIM_OK);

    // Destroying the handle closes the module.
    {
        // The inner scope ends the life of this handle before the check below.
        Host third;
        ASSERT_EQ(third.open("C3"), FPSIM_OK);
    }
    EXPECT_EQ(fpsim_is_open("C3"), 0);
}

TEST_F(Identification, TextsNeverOverrunTheCallerBuffer) {
    attach("SERIAL-0123456789", 4, 3);
    Host host;
    ASSERT_EQ(host.open("SERIAL-0123456789"), FPSIM_OK);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // A size of 5 leaves room for four characters and the terminator at buf[4]. buf[5] is the
    // first byte past the stated size and must keep its filler, although the real array has eight.
    okUsbFrontPanel_GetSerialNumber(host.handle(), buf, 5);
    EXPECT_STREQ(buf, "SERI");
    EXPECT_EQ(buf[5], 'x');
}

TEST_F(Identification, ClockConfigurationIsStoredAndRecorded) {
    attach("PLL", 4, 3);
    Host host;
    ASSERT_EQ(host.open("PLL"), FPSIM_OK);
    okPLL22150_HANDLE pll = okPLL22150_Construct();
    ASSERT_EQ(okUsbFrontPanel_GetPLL22150Configuration(host.handle(), pll), FPSIM_OK);
    EXPECT_EQ(okPLL22150_SetVCOParameters(pll, 400, 48), 1);
    EXPECT_EQ(okPLL22150_SetOutputSource(pll, 0, 0), 1);
    EXPECT_EQ(okPLL22150_SetOutputEnable(pll, 0, 1), 1);
    ASSERT_EQ(okUsbFrontPanel_SetPLL22150Configuration(host.handle(), pll), FPSIM_OK);
    // Destroyed before the log is read, so the recorded values cannot depend on this object still
    // being there.
    okPLL22150_Destruct(pll);

    const auto log = calls("PLL");
    // Also keeps log.back() from being called on an empty vector.
    ASSERT_GE(log.size(), 3u);
    const fpsim_call& set = log.back();
    EXPECT_EQ(set.kind, FPSIM_CALL_SET_PLL);
    EXPECT_EQ(set.pll_p, 400);
    EXPECT_EQ(set.pll_q, 48);
    EXPECT_EQ(set.pll_output_source, 0);
    EXPECT_EQ(set.pll_output_enable, 1);
}

TEST_F(Identification, ConfigurationFileDescribesTheAttachedSet) {
    const std::string path = ::testing::TempDir() + "fpsim_test.conf";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# two modules\nmodule CONF1 4 130 fpga=0x42 boards=0,1 rail=0:12:-4.25\nmodule "
               "CONF2 8 1 id=0801ff\n",
               f);
    // Closing flushes the text to disk before the library reads the file.
    std::fclose(f);
    ASSERT_EQ(fpsim_load_config(path.c_str()), FPSIM_OK);
    EXPECT_EQ(fpsim_module_count(), 2);
    Host host;
    ASSERT_EQ(host.open("CONF2"), FPSIM_OK);
    // The id option gives three bytes, 08 01 ff, one more than type and version would fill.
    EXPECT_EQ(deviceId(host), std::string("\x08\x01\xff"));
    Host other;
    ASSERT_EQ(other.open("CONF1"), FPSIM_OK);
    ASSERT_EQ(other.configure(bitFile("skiv")), FPSIM_OK);
    EXPECT_EQ(other.wireOut(0x20), 0x42u);
    // The rail given in the file: main-board word 12 (-5VA) reads -4.25 V.
    ASSERT_EQ(other.packet(12, 0, 0, 0x38), 4);
    // The word is an offset one with 32768 as zero: -4.25 V on the 5 V range is about 27852 steps
    // below it, so near 4916. One step is about 0.00015 V, well inside the tolerance.
    EXPECT_NEAR((static_cast<double>(other.wireOut(0x25)) - 32768.0) * 5.0 / 32767.0, -4.25, 1e-3);

    // A file with an error changes nothing.
    f = std::fopen(path.c_str(), "w");
    std::fputs("module BAD1 4 3 boards=9\n", f);
    std::fclose(f);
    EXPECT_EQ(fpsim_load_config(path.c_str()), FPSIM_E_FILE);
    // Still CONF1 and CONF2: the refused file neither adds BAD1 nor drops them.
    EXPECT_EQ(fpsim_module_count(), 2);

    fpsim_attach_defaults();
    EXPECT_EQ(fpsim_module_count(), 8);
    std::remove(path.c_str());
}

} // namespace
