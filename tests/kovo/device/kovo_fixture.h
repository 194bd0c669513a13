// Shared frame of the Kovo back-end tests: every test runs in a fresh temporary working
// directory, with no simulated FPGA module and only the simulated USB devices it attaches, the
// simulated clock following real time and the library's fixed pauses scaled away. Devices the
// test opened are closed afterwards.
#pragma once

#include "kovo_link_probe.h"
#include "sim_symbol.h"
#include "usbsim.h"
#include "velmoraamp.h"
#include "vmu/vmu.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kovo_device_test {

inline std::u16string text(const char16_t* field) { return field; }

// The serial text of a descriptor string: two lower-case hexadecimal digits per byte.
inline std::u16string hexOf(const std::string& ascii) {
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string out;
    for (const unsigned char c : ascii) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// A segment that holds `volts` for `seconds`.
inline velmora_stimulus_segment levelFor(double volts, double seconds) {
    velmora_stimulus_segment s{};
    s.type = VELMORA_STIMULUS_SEGMENT_SET;
    s.value = volts;
    s.duration = seconds;
    return s;
}

// Puts channel 0 on the source of that label ("Head" is the pipette with the device's patched
// cell), as a recording program chooses it; false when the device has no such source.
inline bool selectSource(int h, const std::u16string& wanted) {
    velmora_hw_props p{};
    if (velmora_get_hw_props(h, &p) != VELMORA_ERR_OK) {
        return false;
    }
    for (int s = 0; s < p.nsources; ++s) {
        const char16_t* label = nullptr;
        if (velmora_get_source_label(h, s, &label) == VELMORA_ERR_OK && label != nullptr &&
            label == wanted) {
            return velmora_chan_set_source(h, 0, s) == VELMORA_ERR_OK;
        }
    }
    return false;
}

// One amplifier-register write (packet 0x82) the device received.
struct AmpWrite {
    int address;
    int value;
    bool operator==(const AmpWrite&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const AmpWrite& w) {
    return os << "{" << w.address << ", " << w.value << "}";
}

class KovoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vmu::set_sleep_scale(0.0);
        // The FPGA attempt of every opening goes through the simulated FrontPanel library.
        if (frontPanel() == nullptr) {
            frontPanel() = ::dlopen("libokFrontPanel.so", RTLD_NOW);
        }
    }

    // Every case removed its working folder: none of this process's is left in the
    // temporary folder once a suite has run.
    static void TearDownTestSuite() {
        const std::string prefix = "kovo-device-" + std::to_string(::getpid()) + "-";
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                ADD_FAILURE() << "left behind: " << entry.path();
            }
        }
    }

    void SetUp() override {
        ASSERT_NE(frontPanel(), nullptr)
            << "the simulated FrontPanel library is not on the run path";
        using DetachAll = void (*)();
        reinterpret_cast<DetachAll>(velmora_test::simulatorSymbol("fpsim_detach_all"))();
        usbsim_detach_all();
        ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
        previous_ = std::filesystem::current_path();
        // One folder, also for a parameterised case (whose name holds a '/'), so that the
        // tear-down removes all of it.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        directory_ = std::filesystem::temp_directory_path() /
                     ("kovo-device-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        std::filesystem::current_path(directory_);
    }

    void TearDown() override {
        for (const int h : opened_) {
            (void)velmora_finalize(h);
        }
        opened_.clear();
        usbsim_detach_all();
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
    }

    static void*& frontPanel() {
        static void* library = nullptr;
        return library;
    }

    // Attaches a Kovo (or, by product id, a Tavik) with these settings.
    static void attach(const char* name, int product, const char* serial, int bus = 1,
                       bool busy = false, int vendor = USBSIM_VENDOR) {
        usbsim_device_config config{};
        usbsim_config_init(&config, name, product, serial);
        config.bus = bus;
        config.busy = busy ? 1 : 0;
        config.vendor_id = vendor;
        ASSERT_EQ(usbsim_attach(&config), USBSIM_OK) << name;
        // The transport writes once per bulk read, and an idle device answers a read only with
        // its keep-alive: a shorter one keeps the tests' waits short. It stays above the 100 ms
        // of the opening's drain, which reads until the device is quiet that long.
        if (product >= 3) {
            ASSERT_EQ(usbsim_kovo_set_keepalive(name, 150), USBSIM_OK);
        }
    }

    static std::vector<velmora_hw_props> enumerate() {
        int count = -1;
        EXPECT_EQ(velmora_enumerate(&count), VELMORA_ERR_OK);
        std::vector<velmora_hw_props> list(static_cast<std::size_t>(count < 0 ? 0 : count));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(velmora_enumerate_get(i, &list[static_cast<std::size_t>(i)]), VELMORA_ERR_OK);
        }
        return list;
    }

    // Opens listed device `index`; the handle is closed after the test.
    int open(int index, VELMORA_ERRNUM expected = VELMORA_ERR_OK) {
        int h = -1;
        EXPECT_EQ(velmora_initialize(&h, index), expected);
        if (expected == VELMORA_ERR_OK && h >= 0) {
            opened_.push_back(h);
        }
        return h;
    }

    // Attaches two Kovos of product 10, "kovoA" (serial KV-0001, bus 1) and "kovoB" (KV-0002,
    // bus 2), lists and opens both: *hA is the one on "kovoA", whichever was listed first.
    void openTwo(int* hA, int* hB) {
        attach("kovoA", 10, "KV-0001");
        attach("kovoB", 10, "KV-0002", 2);
        ASSERT_EQ(enumerate().size(), 2U);
        const int h0 = open(0);
        const int h1 = open(1);
        ASSERT_GE(h0, 0);
        ASSERT_GE(h1, 0);
        velmora_hw_props props{};
        ASSERT_EQ(velmora_get_hw_props(h0, &props), VELMORA_ERR_OK);
        const bool firstIsA = text(props.serial_number) == hexOf("KV-0001");
        *hA = firstIsA ? h0 : h1;
        *hB = firstIsA ? h1 : h0;
    }

    // Attaches one Kovo of this product id, lists it and opens it; returns once everything
    // the opening sent has reached the device.
    int openKovo(const char* name, int product, const char* serial = "KV-0001") {
        attach(name, product, serial);
        const auto list = enumerate();
        EXPECT_EQ(list.size(), 1U);
        const int h = open(0);
        EXPECT_TRUE(h < 0 || settle(h, name)) << "the opening's packets did not reach " << name;
        return h;
    }

    // Waits until everything the library has queued for the device so far has reached it: the
    // library holds no packet any more (commands wait for credit, which the device returns as
    // it takes them), and the transport has begun a bulk read since, which it does only after
    // writing what it took. False when that did not happen within the bound.
    static bool settle(int h, const char* name) {
        if (!waitUntil([h] { return linkHolds(h) == 0; }, 10000)) {
            return false;
        }
        const long long reads = usbsim_reads_begun(name);
        return waitUntil([&] { return usbsim_reads_begun(name) > reads; }, 10000);
    }

    // Closes an opened handle before the end of the test.
    void close(int h) {
        std::erase(opened_, h);
        EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    }

    static void writeFile(const char* name, const std::string& content) {
        std::ofstream(name) << content;
    }

    // Device packets the device logged, from index `from` on.
    static std::vector<usbsim_kovo_packet> packets(const char* name, int from = 0) {
        std::vector<usbsim_kovo_packet> out;
        const int count = usbsim_kovo_packet_count(name);
        for (int i = from; i < count; ++i) {
            usbsim_kovo_packet p{};
            if (usbsim_kovo_packet_get(name, i, &p) == USBSIM_OK) {
                out.push_back(p);
            }
        }
        return out;
    }

    // The amplifier-register writes among them, in order.
    static std::vector<AmpWrite> ampWrites(const char* name, int from = 0) {
        std::vector<AmpWrite> out;
        for (const usbsim_kovo_packet& p : packets(name, from)) {
            if (p.type == 0x82 && p.length == 4) {
                out.push_back({p.payload[0] | p.payload[1] << 8, p.payload[2] | p.payload[3] << 8});
            }
        }
        return out;
    }

    static int ampRegister(const char* name, int address) {
        int value = -1;
        return usbsim_kovo_register_get(name, USBSIM_SPACE_AMPLIFIER, 0, address, &value) ==
                       USBSIM_OK
                   ? value
                   : -1;
    }

    // The offset and compensation registers the device holds for channel 0, its JP switch and
    // its holding level, in that order (-1 for a register never written): what a procedure that
    // fails must leave as it found it.
    static std::vector<int> offsetAndCompensationRegisters(const char* name) {
        std::vector<int> out;
        for (const int address : {0, 32, 50, 33, 34, 35, 2, 48}) {
            int v = -1;
            out.push_back(
                usbsim_kovo_register_get(name, USBSIM_SPACE_I2C, 0, address, &v) == USBSIM_OK ? v
                                                                                              : -1);
        }
        int v = -1;
        out.push_back(
            usbsim_kovo_register_get(name, USBSIM_SPACE_REGISTER, 0, 24, &v) == USBSIM_OK ? v : -1);
        out.push_back(ampRegister(name, 32));
        return out;
    }

    // Waits until the device has logged at least `count` packets (the transport sends in its
    // own time); false when they did not come within the bound.
    static bool waitForPackets(const char* name, int count) {
        for (int i = 0; i < 5000 && usbsim_kovo_packet_count(name) < count; ++i) {
            ::usleep(1000);
        }
        return usbsim_kovo_packet_count(name) >= count;
    }

    // Polls `done` once a millisecond until it holds or `ms` have passed; its last answer.
    template <class Predicate>
    static bool waitUntil(Predicate done, int ms = 5000) {
        for (int i = 0; i < ms && !done(); ++i) {
            ::usleep(1000);
        }
        return done();
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path directory_;
    std::vector<int> opened_;
};

} // namespace kovo_device_test
