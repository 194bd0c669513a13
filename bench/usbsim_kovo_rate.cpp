// The simulated Kovo under real-time pacing: a host that reads the way the transport does (32 KiB
// reads with a 2000 ms time-out) counts the sample words it receives over a wall-clock interval
// and compares the rate with the device's 40,000 words per second times the speed.
//
//   usbsim_kovo_rate [seconds=2] [speed=1] ...   (several speeds: one line each)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "usbsim.h"

namespace {

usb_dev_handle* openKovo() {
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next)
            if (dev->descriptor.idVendor == USBSIM_VENDOR && dev->descriptor.idProduct == 10) {
                usb_dev_handle* h = usb_open(dev);
                if (h != nullptr && usb_set_configuration(h, 1) == 0 &&
                    usb_claim_interface(h, 0) == 0)
                    return h;
                return nullptr;
            }
    return nullptr;
}

int write(usb_dev_handle* h, std::vector<unsigned char> bytes) {
    return usb_bulk_write(h, 0x02, reinterpret_cast<char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 10000);
}

// Sample words in the bytes of one read; packets may straddle reads, so the framing state is
// kept between calls.
struct Counter {
    std::vector<unsigned char> header;
    int skip = 0;
    bool sample = false;
    long long words = 0;
    long long errors = 0; // Error packets: the device's buffer overflowed
    void feed(const unsigned char* p, int n) {
        for (int i = 0; i < n; ++i) {
            if (skip > 0) {
                --skip;
                if (sample && skip % 2 == 0)
                    ++words;
                continue;
            }
            header.push_back(p[i]);
            if (header.size() == 2) {
                skip = 2 * header[0];
                sample = header[1] == 6;
                errors += header[1] == 2 ? 1 : 0;
                header.clear();
            }
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::vector<double> speeds;
    for (int i = 2; i < argc; ++i)
        speeds.push_back(std::atof(argv[i]));
    if (speeds.empty())
        speeds.push_back(1.0);
    usbsim_attach_defaults();
    // The device stays still until each measured interval starts.
    usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0);
    usb_dev_handle* h = openKovo();
    if (h == nullptr || !(seconds > 0.0)) {
        std::fprintf(stderr, "no simulated Kovo of product 10, or a bad interval\n");
        return 1;
    }
    std::printf("%8s %10s %14s %14s %8s %8s\n", "speed", "seconds", "words/s", "expected", "ratio",
                "errors");
    std::vector<char> buffer(32768);
    for (double speed : speeds) {
        write(h, {0x00, 0x80});
        std::vector<unsigned char> start = {0x02, 0x82, 0x07, 0x00, 0x06, 0x00,
                                            0x02, 0x82, 0x00, 0x00, 0x01, 0x00};
        start.insert(start.end(), 2000, 0x00);
        for (unsigned char b : {0x02, 0x82, 0x04, 0x00, 0x01, 0x00})
            start.push_back(b);
        if (usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, speed) != USBSIM_OK) {
            std::fprintf(stderr, "speed %g refused\n", speed);
            return 1;
        }
        // The device starts at the clock time at which the write arrives, before its bytes are
        // handled: the interval starts there too.
        Counter counter;
        const auto begin = std::chrono::steady_clock::now();
        const long long clockBegin = usbsim_clock_now_ns();
        write(h, start);
        for (;;) {
            const int n = usb_bulk_read(h, 0x81, buffer.data(), 32768, 2000);
            if (n < 0) {
                std::fprintf(stderr, "read failed: %d\n", n);
                return 1;
            }
            counter.feed(reinterpret_cast<unsigned char*>(buffer.data()), n);
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            if (elapsed >= seconds) {
                const double rate = static_cast<double>(counter.words) / elapsed;
                const double simulated =
                    static_cast<double>(usbsim_clock_now_ns() - clockBegin) * 1e-9;
                std::printf("%8g %10.3f %14.0f %14.0f %8.4f %8lld   (simulated %.3f s)\n", speed,
                            elapsed, rate, 40000.0 * speed, rate / (40000.0 * speed),
                            counter.errors, simulated);
                break;
            }
        }
        write(h, {0x02, 0x82, 0x04, 0x00, 0x00, 0x00, 0x02, 0x82, 0x01, 0x00, 0x01, 0x00});
        usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0);
        while (usb_bulk_read(h, 0x81, buffer.data(), 32768, 10) > 0) {
        }
    }
    usb_release_interface(h, 0);
    usb_close(h);
    return 0;
}
