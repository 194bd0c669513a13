// Enumeration, descriptors and strings of the simulated devices; the open and claim rules.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "host.h"

namespace {

using usbhost::BusTest;
using usbhost::kIn;
using usbhost::kOut;

// A failed or empty read comes back as its code in angle brackets, for example "<-32>" for -EPIPE
// on Linux. A comparison with the expected text then fails with the code in view.
std::string stringOf(usb_dev_handle* h, int index) {
    char buf[256];
    const int n = usb_get_string_simple(h, index, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n))
                 : std::string("<") + std::to_string(n) + ">";
}

TEST_F(BusTest, DefaultSetListsEveryKovoVersionAndATavikWithTheirDescriptors) {
    const auto devices = usbhost::scan();
    struct Expected {
        int product;
        const char* serial;
        const char* productName;
    };
    // In attach order, which is also the scan order while all devices share one bus.
    const Expected expected[] = {{3, "KV3-0001", "Kovo"},   {4, "KV4-0001", "Kovo"},
                                 {5, "KV5-0001", "Kovo"},   {8, "KV8-0001", "Kovo"},
                                 {10, "KV10-0001", "Kovo"}, {0, "TV0-0001", "Tavik"}};
    // The loop indexes expected by the device number, so a different count has to stop the test
    // here.
    ASSERT_EQ(devices.size(), std::size(expected));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(expected[i].serial);
        struct usb_device* dev = devices[i];
        EXPECT_EQ(dev->descriptor.bLength, 18);
        EXPECT_EQ(dev->descriptor.bDescriptorType, 1);
        EXPECT_EQ(dev->descriptor.idVendor, 0x1FEB);
        EXPECT_EQ(dev->descriptor.idProduct, expected[i].product);
        EXPECT_EQ(dev->descriptor.bNumConfigurations, 1);
        EXPECT_NE(dev->descriptor.iSerialNumber, 0);
        EXPECT_EQ(dev->bus, devices[0]->bus);
        ASSERT_NE(dev->config, nullptr);
        EXPECT_EQ(dev->config->bConfigurationValue, 1);
        ASSERT_EQ(dev->config->bNumInterfaces, 1);
        const usb_interface_descriptor& alt = dev->config->interface[0].altsetting[0];
        EXPECT_EQ(alt.bInterfaceNumber, 0);
        ASSERT_EQ(alt.bNumEndpoints, 2);
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, kIn);
        EXPECT_EQ(alt.endpoint[1].bEndpointAddress, kOut);
        EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, 2); // bulk
        EXPECT_EQ(alt.endpoint[1].bmAttributes & 3, 2);

        // Strings need an open handle, nothing more.
        usb_dev_handle* h = open(dev);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(usb_device(h), dev);
        EXPECT_EQ(stringOf(h, dev->descriptor.iSerialNumber), expected[i].serial);
        EXPECT_EQ(stringOf(h, dev->descriptor.iManufacturer), "Velmora");
        EXPECT_EQ(stringOf(h, dev->descriptor.iProduct), expected[i].productName);
        // In USB, string index 0 holds the language table and not a text, so the simple call is
        // expected to fail.
        EXPECT_EQ(stringOf(h, 0), "<" + std::to_string(-EPIPE) + ">");
    }
    EXPECT_EQ(devices[0]->bus->devices, devices[0]);
    EXPECT_EQ(devices[0]->bus->next, nullptr);
}

TEST_F(BusTest, StringIsCutToTheBufferAndTerminated) {
    usb_dev_handle* h = open(usbhost::find(10));
    ASSERT_NE(h, nullptr);
    char buf[5];
    std::memset(buf, 'x', sizeof buf);
    // "KV10-0001" has nine characters. Five bytes take four of them and the terminator, and the
    // result does not count the terminator. The 'x' fill would expose a missing one.
    EXPECT_EQ(usb_get_string_simple(h, 3, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "KV10");
}

// Adds temporary configuration files to the bus fixture; write() records each path so that
// TearDown can delete the file.
class ConfigFileTest : public BusTest {
protected:
    std::string write(const std::string& text) {
        // A writable array, because mkstemp puts the real name in place of the X characters.
        char path[] = "/tmp/usbsim_conf_XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned to the loader.
        std::ofstream(path) << text;
        paths_.emplace_back(path);
        return path;
    }
    void TearDown() override {
        BusTest::TearDown();
        for (const auto& p : paths_)
            std::remove(p.c_str());
    }
    std::vector<std::string> paths_;
};

TEST_F(ConfigFileTest, FileDescribesBusesSerialsAndBusyDevices) {
    // The first line puts its device on bus 2 and the others name no bus, so file order and scan
    // order differ: products 12, 9, 1, 7 are scanned as 9, 1, 7, 12.
    const std::string path = write("# two buses\n"
                                   "kovo late 12 serial=abc bus=2\n"
                                   "kovo bare 9 noserial   # no serial descriptor\n"
                                   "tavik t1 1\n"
                                   "kovo other 7 vendor=0x1234 busy\n");
    ASSERT_EQ(usbsim_load_config(path.c_str()), USBSIM_OK);
    EXPECT_EQ(usbsim_device_count(), 4);
    const auto devices = usbhost::scan();
    ASSERT_EQ(devices.size(), 4u);
    // Bus 1 first, its devices in attach order, then bus 2.
    EXPECT_EQ(devices[0]->descriptor.idProduct, 9);
    EXPECT_EQ(devices[0]->descriptor.iSerialNumber, 0);
    EXPECT_EQ(devices[1]->descriptor.idProduct, 1);
    EXPECT_EQ(devices[2]->descriptor.idVendor, 0x1234);
    EXPECT_EQ(devices[3]->descriptor.idProduct, 12);
    EXPECT_STREQ(devices[0]->bus->dirname, "001");
    EXPECT_STREQ(devices[3]->bus->dirname, "002");
    EXPECT_EQ(devices[0]->bus->next, devices[3]->bus);

    usb_dev_handle* h = open(devices[3]);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(stringOf(h, 3), "abc");
    usb_dev_handle* bare = open(devices[0]);
    ASSERT_NE(bare, nullptr);
    // The index is asked for although the descriptor has none; the call must fail even with no
    // buffer to fill.
    EXPECT_LT(usb_get_string_simple(bare, 3, nullptr, 0), 0);
    EXPECT_EQ(usb_open(devices[2]), nullptr); // busy: held elsewhere
}

// A "pacing" line sets the clock's pacing as usbsim_clock_set_pacing does; a file without one
// leaves the pacing as it was.
TEST_F(ConfigFileTest, FileSetsThePacing) {
    // Whether the clock moves by itself while reads wait 20 ms each for an idle device: under
    // manual pacing it stays where it was; under real-time pacing it moves within the bound.
    const auto clockMoves = [](int reads) {
        // Loading a file replaces the devices, and find() looks only at the latest scan.
        usbhost::scan();
        const long long before = usbsim_clock_now_ns();
        usb_dev_handle* h = usbhost::openClaimed(usbhost::find(10));
        // The lambda returns a value, so ASSERT_NE cannot be used; the null checks below take its
        // place.
        EXPECT_NE(h, nullptr);
        char byte = 0;
        bool moved = false;
        // Stops at the first movement, so 500 reads are only the limit, at most 500 x 20 ms = 10 s
        // of waiting. The manual case always makes its three reads.
        for (int i = 0; i < reads && !moved && h != nullptr; ++i) {
            (void)usb_bulk_read(h, kIn, &byte, 1, 20);
            moved = usbsim_clock_now_ns() != before;
        }
        if (h != nullptr) {
            usb_release_interface(h, 0);
            usb_close(h);
        }
        return moved;
    };
    ASSERT_EQ(usbsim_load_config(write("pacing realtime 2\nkovo k 10\n").c_str()), USBSIM_OK);
    EXPECT_EQ(usbsim_device_count(), 1);
    EXPECT_TRUE(clockMoves(500));
    ASSERT_EQ(usbsim_load_config(write("kovo k 10\n").c_str()), USBSIM_OK);
    EXPECT_TRUE(clockMoves(500)) << "a file without pacing leaves it";
    // The pacing line may follow the devices and may carry a comment.
    ASSERT_EQ(usbsim_load_config(write("kovo k 10\npacing manual # tests move it\n").c_str()),
              USBSIM_OK);
    EXPECT_FALSE(clockMoves(3));
}

// A file is taken whole or not at all. In the first text the line "kovo a 3" is good by itself,
// but the repeated name in the second line must keep both out, so the six default devices remain.
// 0x10000 is one more than a 16-bit vendor id can hold.
TEST_F(ConfigFileTest, BadFileChangesNothing) {
    for (const char* text :
         {"kovo a 3\nkovo a 4\n", "tavik t 5\n", "kovo k 3 bus=0\n", "kovo k 3 colour=red\n",
          "mouse m 3\n", "kovo k\n", "kovo k 3 vendor=0x10000\n", "pacing\n", "pacing slow\n",
          "pacing realtime 0\n", "pacing realtime 1001\n", "pacing realtime fast\n",
          "pacing manual 2\n", "pacing manual\npacing manual\n", "pacing realtime 1 extra\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(usbsim_load_config(write(text).c_str()), USBSIM_E_FILE);
        EXPECT_EQ(usbsim_device_count(), 6);
    }
    EXPECT_EQ(usbsim_load_config("/nonexistent/usbsim.conf"), USBSIM_E_FILE);
    EXPECT_EQ(usbsim_device_count(), 6);
}

TEST_F(BusTest, AttachRejectsBadConfigurations) {
    usbsim_device_config c;
    // Each case fills c anew, so that a bad kind or bus from one case does not reach the next.
    usbsim_config_init(&c, "kovo3", 3, "x"); // name of a default device
    EXPECT_EQ(usbsim_attach(&c), USBSIM_E_INVALID_ARGUMENT);
    usbsim_config_init(&c, "", 3, "x");
    EXPECT_EQ(usbsim_attach(&c), USBSIM_E_INVALID_ARGUMENT);
    usbsim_config_init(&c, "t", 5, "x");
    c.kind = USBSIM_KIND_TAVIK;
    EXPECT_EQ(usbsim_attach(&c), USBSIM_E_INVALID_ARGUMENT);
    usbsim_config_init(&c, "b", 3, "x");
    c.bus = 128;
    EXPECT_EQ(usbsim_attach(&c), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_attach(nullptr), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_device_count(), 6);

    // Product 3 is already on the bus under the name kovo3. A second one is accepted because its
    // name is new.
    usbsim_config_init(&c, "second", 3, "KV3-0002");
    EXPECT_EQ(usbsim_attach(&c), USBSIM_OK);
    EXPECT_EQ(usbhost::scan().size(), 6u + 1u);
}

// A transfer that breaks a rule is refused with a code, recorded, and moves no byte.
TEST_F(BusTest, TransfersNeedAnOpenConfiguredClaimedHandleAndTheRightEndpoint) {
    struct usb_device* dev = usbhost::find(10);
    unsigned char bytes[2] = {0, 0};
    struct Case {
        const char* what;
        bool configure;
        bool claim;
        int readEp;
        int writeEp;
        int code;
    };
    const Case cases[] = {
        {"not configured", false, false, kIn, kOut, -EPERM},
        {"configured, not claimed", true, false, kIn, kOut, -EPERM},
        {"endpoints swapped", true, true, kOut, kIn, -EINVAL},
        {"unknown endpoints", true, true, 0x83, 0x04, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty log, so the count of 2 below is its own write and read.
        usbsim_calls_clear();
        usb_dev_handle* h = usb_open(dev);
        ASSERT_NE(h, nullptr);
        if (c.configure) {
            ASSERT_EQ(usb_set_configuration(h, 1), 0);
        }
        if (c.claim) {
            ASSERT_EQ(usb_claim_interface(h, 0), 0);
        }
        // The first two cases use the right endpoints, so their -EPERM comes from the missing
        // step; the last two have every step done, so their -EINVAL comes from the endpoint.
        EXPECT_EQ(usb_bulk_write(h, c.writeEp, reinterpret_cast<char*>(bytes), 2, 100), c.code);
        EXPECT_EQ(usb_bulk_read(h, c.readEp, reinterpret_cast<char*>(bytes), 2, 100), c.code);
        EXPECT_EQ(usbsim_refusal_count(), 2);
        usbsim_call last{};
        // The read was the last call made, so its record is the last in the log.
        ASSERT_EQ(usbsim_call_get(usbsim_call_count() - 1, &last), USBSIM_OK);
        EXPECT_EQ(last.call, USBSIM_CALL_BULK_READ);
        EXPECT_EQ(last.refused, 1);
        EXPECT_STREQ(last.name, "kovo10");
        EXPECT_EQ(last.result, c.code);
        // The result is not checked, because two of the cases never claimed the interface.
        usb_release_interface(h, 0);
        usb_close(h);
    }
    // Four refused writes, and none of their bytes reached the device's log.
    EXPECT_TRUE(usbhost::outBytes("kovo10").empty());

    // A closed handle is refused as well.
    usb_dev_handle* h = usbhost::openClaimed(dev);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(usb_close(h), 0);
    EXPECT_EQ(usb_bulk_write(h, kOut, reinterpret_cast<char*>(bytes), 2, 100), -EBADF);
    EXPECT_EQ(usb_close(h), -EBADF);
    EXPECT_EQ(usb_device(h), nullptr);
    EXPECT_EQ(usbsim_is_open("kovo10"), 0);
}

TEST_F(BusTest, ConfigurationAndInterfaceRules) {
    struct usb_device* dev = usbhost::find(10);
    usb_dev_handle* first = open(dev);
    usb_dev_handle* second = open(dev);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(usbsim_is_open("kovo10"), 1);
    EXPECT_EQ(usb_claim_interface(first, 0), -EPERM); // configuration first
    EXPECT_EQ(usb_set_configuration(first, 2), -EINVAL);
    EXPECT_EQ(usb_set_configuration(first, 1), 0);
    EXPECT_EQ(usb_claim_interface(first, 1), -EINVAL);
    EXPECT_EQ(usb_claim_interface(first, 0), 0);
    EXPECT_EQ(usbsim_is_claimed("kovo10"), 1);
    // A claim held through one handle also blocks the configuration call of another handle to the
    // same device.
    EXPECT_EQ(usb_set_configuration(second, 1), -EBUSY);  // the interface is taken
    EXPECT_EQ(usb_release_interface(second, 0), -EINVAL); // harmless, not claimed
    EXPECT_EQ(usb_release_interface(first, 0), 0);
    EXPECT_EQ(usbsim_is_claimed("kovo10"), 0);
    EXPECT_EQ(usb_set_configuration(second, 1), 0);
    EXPECT_EQ(usb_claim_interface(second, 0), 0);
    EXPECT_EQ(usb_set_configuration(first, 1), -EBUSY);
    // The three -EINVAL results are not counted here, whereas a bulk transfer refused with -EINVAL
    // is, as the test above shows.
    EXPECT_EQ(usbsim_refusal_count(), 3); // the two EBUSY and the early claim
    EXPECT_EQ(usb_close(second), 0);      // closing frees the interface
    EXPECT_EQ(usbsim_is_claimed("kovo10"), 0);
    // second was opened last and is closed already; removing it leaves first for TearDown.
    handles_.pop_back();
}

TEST_F(BusTest, DetachedDeviceIsGoneForItsHandlesAndTheNextScan) {
    struct usb_device* dev = usbhost::find(4);
    usb_dev_handle* h = usbhost::openClaimed(dev);
    ASSERT_NE(h, nullptr);
    // openClaimed does not track its handle, so it is added by hand. It stays open after the
    // detach and is closed by TearDown.
    handles_.push_back(h);
    ASSERT_EQ(usbsim_detach("kovo4"), USBSIM_OK);
    char byte[2];
    EXPECT_EQ(usb_bulk_read(h, kIn, byte, 2, 100), -ENODEV);
    EXPECT_EQ(usb_bulk_write(h, kOut, byte, 2, 100), -ENODEV);
    // dev comes from the scan made before the detach; opening it must fail without a new scan.
    EXPECT_EQ(usb_open(dev), nullptr); // the record of the old scan stays readable
    EXPECT_EQ(usbhost::scan().size(), 5u);
    EXPECT_EQ(usbhost::find(4), nullptr);
    EXPECT_EQ(usbsim_detach("kovo4"), USBSIM_E_NOT_FOUND);
}

TEST_F(BusTest, CallLogNamesDeviceArgumentsAndResults) {
    // Opened without tracking, because the test closes the handle itself to get the release and
    // close into the log.
    usb_dev_handle* h = usbhost::openClaimed(usbhost::find(3));
    ASSERT_NE(h, nullptr);
    const char nop[2] = {0, 0};
    EXPECT_EQ(usb_bulk_write(h, kOut, nop, 2, 10000), 2);
    usb_release_interface(h, 0);
    usb_close(h);
    // SetUp cleared the log and scanning adds no entry, so the open is entry 0 and the bulk write
    // entry 3.
    const int expected[] = {USBSIM_CALL_OPEN,    USBSIM_CALL_SET_CONFIGURATION,
                            USBSIM_CALL_CLAIM,   USBSIM_CALL_BULK_WRITE,
                            USBSIM_CALL_RELEASE, USBSIM_CALL_CLOSE};
    ASSERT_EQ(usbsim_call_count(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < usbsim_call_count(); ++i) {
        usbsim_call c{};
        ASSERT_EQ(usbsim_call_get(i, &c), USBSIM_OK);
        EXPECT_EQ(c.call, expected[i]);
        EXPECT_STREQ(c.name, "kovo3");
        EXPECT_EQ(c.refused, 0);
    }
    usbsim_call write{};
    usbsim_call_get(3, &write);
    EXPECT_EQ(write.argument, kOut);
    EXPECT_EQ(write.size, 2);
    EXPECT_EQ(write.result, 2);
    EXPECT_EQ(usbhost::outBytes("kovo3"), (std::vector<unsigned char>{0, 0}));
    // Valid indexes end at count - 1, so the count itself is the first one refused.
    EXPECT_EQ(usbsim_call_get(usbsim_call_count(), &write), USBSIM_E_INVALID_ARGUMENT);
}

} // namespace
