// Listing the Kovo amplifiers beside the FPGA modules and opening them by their serial text.
#include "fpsim.h"
#include "kovo_fixture.h"
#include "thread_count.h"

#include <string>
#include <vector>

namespace kovo_device_test {
namespace {

using DiscoveryTest = KovoTest;

// Every Kovo product id is listed, in bus order and within a bus in attach order, with the
// description of user configuration 0 of its version; Taviks and other vendors are not.
TEST_F(DiscoveryTest, ListsEveryKovoVersionInBusOrderWithItsRecord) {
    struct Device {
        const char* name;
        int product;
        int bus;
        int vendor;
        const char* serial;
    };
    const Device devices[] = {
        {"k10", 10, 2, USBSIM_VENDOR, "KV10"}, {"k3", 3, 1, USBSIM_VENDOR, "KV3"},
        {"tavik", 2, 1, USBSIM_VENDOR, "TV2"}, {"k4", 4, 1, USBSIM_VENDOR, "KV4"},
        {"k5", 5, 1, USBSIM_VENDOR, "KV5"},    {"foreign", 10, 1, 0x1234, "XX"},
        {"k8", 8, 1, USBSIM_VENDOR, "KV8"},    {"k16", 16, 3, USBSIM_VENDOR, "KV16"},
        {"k17", 17, 3, USBSIM_VENDOR, "KV17"}, {"k255", 255, 3, USBSIM_VENDOR, "KV255"},
    };
    for (const Device& d : devices) {
        attach(d.name, d.product, d.serial, d.bus, false, d.vendor);
    }
    struct Expected {
        const char* serial;
        int ngains;
    };
    const Expected expected[] = {{"KV3", 5},  {"KV4", 5},  {"KV5", 5},  {"KV8", 5},
                                 {"KV10", 9}, {"KV16", 5}, {"KV17", 5}, {"KV255", 5}};
    const std::vector<velmora_hw_props> list = enumerate();
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < list.size(); ++i) {
        const velmora_hw_props& p = list[i];
        SCOPED_TRACE(expected[i].serial);
        EXPECT_EQ(p.hw_model, VELMORA_HW_MODEL_KOVO);
        EXPECT_EQ(text(p.serial_number), hexOf(expected[i].serial));
        EXPECT_EQ(text(p.device_name), u"Velmora Kovo");
        EXPECT_EQ(text(p.user_config_name), u"VClamp Boost (+/-255mV)");
        EXPECT_EQ(p.ngains, expected[i].ngains);
        EXPECT_EQ(p.nchans, 1);
        EXPECT_EQ(p.nstimuli, 1);
        EXPECT_EQ(p.nsources, 3);
        EXPECT_EQ(p.user_config_count, 5);
        EXPECT_EQ(p.bits_per_sample, 16);
        EXPECT_DOUBLE_EQ(p.sample_period_min, 25e-6);
        EXPECT_DOUBLE_EQ(p.sample_period_max, 25e-6);
        EXPECT_DOUBLE_EQ(p.stimulus_value_lsb, 0.000125);
        EXPECT_DOUBLE_EQ(p.stimulus_value_min, -0.255875);
        EXPECT_DOUBLE_EQ(p.stimulus_value_max, 0.256);
        EXPECT_TRUE(p.supports_vcmd);
        EXPECT_FALSE(p.supports_icmd);
        // Fields the description leaves open are zero, not left-over memory.
        EXPECT_EQ(p.hwvers, 0);
    }
    // Listing opens each device only for its serial and leaves none open.
    for (const Device& d : devices) {
        EXPECT_EQ(usbsim_is_open(d.name), 0) << d.name;
    }
}

// The serial text: each descriptor byte as two hexadecimal digits; "NA" without a readable
// descriptor or when the device cannot be opened; cut to 31 characters in the record.
TEST_F(DiscoveryTest, SerialTextsOfTheListing) {
    attach("abc", 10, "abc");
    attach("none", 10, "");
    attach("busy", 10, "BUSY", 1, true);
    attach("long", 10, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    const std::vector<velmora_hw_props> list = enumerate();
    ASSERT_EQ(list.size(), 4U);
    EXPECT_EQ(text(list[0].serial_number), u"616263");
    EXPECT_EQ(text(list[1].serial_number), u"NA");
    EXPECT_EQ(text(list[2].serial_number), u"NA");
    EXPECT_EQ(text(list[3].serial_number), hexOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ").substr(0, 31));
}

// Opening goes through the FPGA attempt (no module answers) to the Kovo of the listed serial
// text, which is then open and claimed. This also holds for a serial text the record had to
// cut (the search compares what the list holds) and for "NA", which opens the first device
// without a serial in bus order.
TEST_F(DiscoveryTest, OpensTheListedDeviceThroughTheFallback) {
    struct Case {
        const char* label;
        int index; // in the list below
        const char* opened;
    };
    attach("first", 5, "KV5-0001", 1);
    attach("long", 10, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1);
    attach("noserialA", 3, "", 2);
    attach("noserialB", 4, "", 2);
    const Case cases[] = {{"plain", 0, "first"},
                          {"cut serial", 1, "long"},
                          {"NA, first of two", 2, "noserialA"},
                          {"NA, second entry opens the first again", 3, "noserialA"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(enumerate().size(), 4U);
        const int h = open(c.index);
        ASSERT_GE(h, 0);
        EXPECT_EQ(usbsim_is_open(c.opened), 1);
        EXPECT_EQ(usbsim_is_claimed(c.opened), 1);
        velmora_hw_props props{};
        ASSERT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);
        EXPECT_EQ(props.hw_model, VELMORA_HW_MODEL_KOVO);
        close(h);
        EXPECT_EQ(usbsim_is_open(c.opened), 0) << "closing releases the device";
    }
}

// A Kovo opens beside the FPGA modules whether or not the FrontPanel library has one to show:
// with none attached (the library is let go again at the listing) and with one attached, whose
// library stays loaded, so that the opening first tries the FPGA back end with the Kovo's
// serial text, which no module answers. Either way the opening is the expected way to a Kovo
// and writes nothing to the console; the handle is the lowest free one and reaches the Kovo
// listed, not the module; the module is left closed and opens afterwards on the next handle.
TEST_F(DiscoveryTest, AKovoOpensThroughTheFpgaAttemptQuietlyWithOrWithoutAModule) {
    using ConfigInit = decltype(&fpsim_config_init);
    using Attach = decltype(&fpsim_attach);
    using IsOpen = decltype(&fpsim_is_open);
    const auto configInit =
        reinterpret_cast<ConfigInit>(velmora_test::simulatorSymbol("fpsim_config_init"));
    const auto attachModule =
        reinterpret_cast<Attach>(velmora_test::simulatorSymbol("fpsim_attach"));
    const auto moduleOpen =
        reinterpret_cast<IsOpen>(velmora_test::simulatorSymbol("fpsim_is_open"));
    constexpr const char* kModule = "SIMNIMBRA2";
    attach("kovo", 10, "KV10-0001");
    for (const bool withModule : {false, true}) {
        SCOPED_TRACE(withModule ? "a module attached" : "no module attached");
        if (withModule) {
            fpsim_module_config config;
            configInit(&config, kModule, 1, 2); // a Nimbra
            ASSERT_EQ(attachModule(&config), FPSIM_OK);
        }
        ::testing::internal::CaptureStderr();
        const std::vector<velmora_hw_props> list = enumerate();
        int kovoIndex = -1;
        int moduleIndex = -1;
        for (std::size_t i = 0; i < list.size(); ++i) {
            (list[i].hw_model == VELMORA_HW_MODEL_KOVO ? kovoIndex : moduleIndex) =
                static_cast<int>(i);
        }
        int h = -1;
        const VELMORA_ERRNUM opened =
            kovoIndex >= 0 ? velmora_initialize(&h, kovoIndex) : VELMORA_ERR_INVALID_DEVICE_INDEX;
        const std::string console = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(list.size(), withModule ? 2U : 1U);
        ASSERT_GE(kovoIndex, 0);
        ASSERT_EQ(opened, VELMORA_ERR_OK);
        EXPECT_EQ(console, "") << "the opening of a Kovo reports nothing";
        EXPECT_EQ(h, 0) << "the lowest free handle";

        velmora_hw_props props{};
        ASSERT_EQ(velmora_get_hw_props(h, &props), VELMORA_ERR_OK);
        EXPECT_EQ(props.hw_model, VELMORA_HW_MODEL_KOVO);
        EXPECT_EQ(text(props.serial_number), hexOf("KV10-0001"));
        EXPECT_EQ(usbsim_is_open("kovo"), 1);
        // The handle drives the Kovo: a gain reaches its feedback register.
        ASSERT_TRUE(settle(h, "kovo"));
        const auto gainCode = [] {
            int value = -1;
            return usbsim_kovo_register_get("kovo", USBSIM_SPACE_REGISTER, 0, 3, &value) ==
                           USBSIM_OK
                       ? value
                       : -1;
        };
        const int before = gainCode();
        ASSERT_EQ(velmora_chan_set_gain(h, 0, 3), VELMORA_ERR_OK);
        EXPECT_TRUE(waitUntil([&] { return gainCode() != before; }));

        if (withModule) {
            EXPECT_EQ(moduleOpen(kModule), 0) << "the FPGA attempt leaves the module closed";
            int hm = -1;
            ASSERT_EQ(velmora_initialize(&hm, moduleIndex), VELMORA_ERR_OK);
            EXPECT_EQ(hm, 1);
            EXPECT_EQ(moduleOpen(kModule), 1);
            velmora_hw_props moduleProps{};
            ASSERT_EQ(velmora_get_hw_props(hm, &moduleProps), VELMORA_ERR_OK);
            EXPECT_EQ(moduleProps.hw_model, VELMORA_HW_MODEL_NIMBRA);
            EXPECT_EQ(velmora_finalize(hm), VELMORA_ERR_OK);
        }
        EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
        EXPECT_EQ(usbsim_is_open("kovo"), 0);
    }
}

// A listed device that is gone, or held by another program, by the time it is opened: 257,
// nothing left open and no thread left behind; the slot stays free.
TEST_F(DiscoveryTest, AListedDeviceThatCannotBeOpenedGives257AndLeavesNothing) {
    const std::size_t threads = velmora_test::threadCountSteady();
    attach("gone", 10, "GONE");
    attach("other", 10, "OTHER");
    ASSERT_EQ(enumerate().size(), 2U);
    ASSERT_EQ(usbsim_detach("gone"), USBSIM_OK);
    int h = -1;
    EXPECT_EQ(velmora_initialize(&h, 0), VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(usbsim_is_open("other"), 0) << "the other device was compared and closed again";
    EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);
}

// A Kovo this process has open stays listed under its serial text. Opening its entry once more
// fails with 258 (its interface is claimed by the open handle) and leaves no second handle and
// no thread; the open handle keeps the device claimed and goes on reaching it.
TEST_F(DiscoveryTest, AKovoOpenHereIsListedAndOpeningItAgainGives258) {
    const int h = openKovo("held", 10, "HELD");
    ASSERT_GE(h, 0);
    const std::size_t threads = velmora_test::threadCountSteady();
    const std::vector<velmora_hw_props> list = enumerate();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(text(list[0].serial_number), hexOf("HELD"));

    int again = -7;
    EXPECT_EQ(velmora_initialize(&again, 0), VELMORA_ERR_DEVICE_INIT_FAILED);
    EXPECT_EQ(again, -7);
    EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);
    EXPECT_EQ(usbsim_is_claimed("held"), 1);
    EXPECT_EQ(velmora_utility_dac_set(h, 2.5, 0), VELMORA_ERR_OK);
    EXPECT_TRUE(waitUntil([] {
        double volts = 0.0;
        return usbsim_kovo_utility_dac("held", 0, &volts) == USBSIM_OK && volts > 2.4;
    }));
    close(h);
    EXPECT_EQ(usbsim_is_open("held"), 0);
}

// Every opening step the device refuses ends in 258 with the device closed again.
TEST_F(DiscoveryTest, ADeviceThatCannotBeResetGives258AndIsClosed) {
    const std::size_t threads = velmora_test::threadCountSteady();
    attach("stall", 10, "STALL");
    ASSERT_EQ(enumerate().size(), 1U);
    ASSERT_EQ(usbsim_inject_fault("stall", USBSIM_FAULT_STALL, 0x02, 1), USBSIM_OK);
    int h = -1;
    EXPECT_EQ(velmora_initialize(&h, 0), VELMORA_ERR_DEVICE_INIT_FAILED);
    EXPECT_EQ(usbsim_is_open("stall"), 0);
    EXPECT_EQ(velmora_test::threadCountSettledAt(threads), threads);
}

} // namespace
} // namespace kovo_device_test
