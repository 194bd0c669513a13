// The Kovo data path end to end: a simulated Kovo (product 10) opened through the C interface
// streams a continuous acquisition (with the stored stimulus repeated, as velmora_acquire_start
// plays it) while the program reads channel 0 as an acquisition program does, with blocking
// velmora_acquire_read_i calls, and checks that it got every sample the device sent. The
// simulator's clock runs at a speed factor times real time; the program looks for the highest
// factor at which nothing is lost.
//
//     kovo_data_path [--logs] [--read=N] [seconds=5 [speeds...]]
//
// Without speeds: a run at real time, then 2, 5, 10, 20, 50, 100, 200, 500 and 1000 times real
// time until one loses samples, then halving steps between the last clean factor and the first
// lossy one. With speeds: one run at each. Every run is a new acquisition of `seconds` of wall
// time, after which the simulator's clock stops (the device converts nothing more) and the
// reader takes what is still on its way before the stop. A run is clean when the reads returned
// no error (the device's overflow report comes back as VELMORA_ERR_HW_BUFFER_OVERFLOW, the
// channel's as VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW), their sample numbers follow each other
// without a gap, and the samples read equal the words of every Sample Data packet the device
// sent (usbsim_kovo_samples_converted less the partly filled packet it still holds and the two
// pipeline words the library drops). Each run prints those counts, the samples read per second
// of the interval as a multiple of the device's real-time 40,000, the processor time of every
// thread the opening started (as a share of one core; the simulator's own work, the conversions
// under the bulk read, counts to the thread that reads), and the time from a Sample Data packet
// reaching the host's bulk read (usbsim_kovo_sample_sent_ns) to the return of the read that was
// waiting for it (p50, p99, largest).
//
// --logs: the library's trace stream is set before the opening, so the opening creates the USB
// debug logs and the parser writes every device packet to "usb_pkt_log.txt" (its size is printed
// at the end). The program runs in a temporary directory of its own either way and removes it at
// the end. --read=N: samples per read (default 2000). Exit status 0 when the real-time run lost
// nothing. A plain program, not a test: it runs in wall-clock time.
#include "percentile.h"
#include "usbsim.h"
#include "velmoraamp.h"
#include "vmu/vmu.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kDevice = "kovo";
constexpr int kPipelineWords = 2; // the library drops the converter's first two words
constexpr int kPacketWords = 200; // words per Sample Data packet
constexpr double kWordsPerSecond = 40000.0;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The threads of this process by kernel id.
std::vector<int> threadIds() {
    std::vector<int> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') {
                ids.push_back(std::atoi(e->d_name));
            }
        }
        ::closedir(dir);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Processor time of thread tid of this process in seconds: the kernel's per-thread CPU clock,
// whose id is built from the thread id (the encoding pthread_getcpuclockid uses).
double threadCpuSeconds(int tid) {
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6U);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) {
        return 0.0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The nice value of thread tid (field 19 of its stat line).
int threadNice(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
        if (i == 19) {
            return std::atoi(field.c_str());
        }
    }
    return 0;
}

struct Run {
    double speed = 0.0;
    double wallSeconds = 0.0;
    long long read = 0;
    long long readInInterval = 0; // before the clock stopped
    long long converted = 0;      // words the device converted
    long long sent = 0;           // samples in the packets it sent (the pipeline words dropped)
    long long gaps = 0;           // reads whose first sample was not the one expected
    int failures = 0;             // reads that returned an error code
    int firstFailure = 0;
    std::vector<double> latencyMs;
    std::vector<double> threadCpu; // seconds, one per watched thread
    bool lost() const { return failures > 0 || gaps > 0 || read != sent; }
};

// One read whose return a sample's arrival may have caused: the device word of its last sample
// and the times around the call.
struct ReadStamp {
    long long lastWord;
    long long calledNs;
    long long returnedNs;
};

Run runAt(int h, double speed, double seconds, int readSize, const std::vector<int>& watched) {
    Run run;
    run.speed = speed;
    if (usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, speed) != USBSIM_OK) {
        std::fprintf(stderr, "speed %g refused by the simulator\n", speed);
        std::exit(1);
    }
    std::vector<double> cpuBefore;
    for (const int tid : watched) {
        cpuBefore.push_back(threadCpuSeconds(tid));
    }
    const VELMORA_ERRNUM started = velmora_acquire_start(h, 1, true, true, true, false);
    if (started != VELMORA_ERR_OK) {
        std::fprintf(stderr, "velmora_acquire_start: %d\n", static_cast<int>(started));
        std::exit(1);
    }
    std::vector<short> data(static_cast<std::size_t>(readSize));
    std::vector<ReadStamp> stamps;
    stamps.reserve(1 << 20);
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    unsigned long long expected = 0;
    auto account = [&](VELMORA_ERRNUM r, unsigned actual, unsigned long long first) {
        if (r != VELMORA_ERR_OK) {
            if (run.failures++ == 0) {
                run.firstFailure = static_cast<int>(r);
            }
            return;
        }
        if (actual > 0 && first != expected) {
            ++run.gaps;
        }
        expected = first + actual;
        run.read += actual;
    };
    while (std::chrono::steady_clock::now() < end && run.failures == 0) {
        unsigned actual = 0;
        unsigned long long first = 0;
        bool last = false;
        const long long called = nowNs();
        const VELMORA_ERRNUM r =
            velmora_acquire_read_i(h, 0, readSize, data.data(), &actual, &first, &last);
        const long long returned = nowNs();
        account(r, actual, first);
        if (r == VELMORA_ERR_OK && actual > 0) {
            stamps.push_back(
                {static_cast<long long>(first + actual - 1) + kPipelineWords, called, returned});
        }
    }
    // The clock stops: the device converts nothing more, and what it sent must all reach the
    // reader. The words of its last, partly filled packet stay in the device.
    usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0);
    run.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.readInInterval = run.read;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        run.threadCpu.push_back(threadCpuSeconds(watched[i]) - cpuBefore[i]);
    }
    run.converted = usbsim_kovo_samples_converted(kDevice);
    run.sent = run.converted - run.converted % kPacketWords - kPipelineWords;
    const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (run.read < run.sent && run.failures == 0 &&
           std::chrono::steady_clock::now() < drainEnd) {
        unsigned actual = 0;
        unsigned long long first = 0;
        bool last = false;
        const int want = static_cast<int>(std::min<long long>(readSize, run.sent - run.read));
        const VELMORA_ERRNUM r =
            velmora_acquire_read_i(h, 0, want, data.data(), &actual, &first, &last);
        account(r, actual, first);
    }
    const VELMORA_ERRNUM stopped = velmora_acquire_stop(h);
    if (stopped != VELMORA_ERR_OK) {
        std::fprintf(stderr, "velmora_acquire_stop: %d\n", static_cast<int>(stopped));
    }
    // A read counts when its last sample reached the host after the call: the read was waiting
    // for it.
    for (const ReadStamp& s : stamps) {
        const long long sent = usbsim_kovo_sample_sent_ns(kDevice, s.lastWord);
        if (sent >= s.calledNs && sent <= s.returnedNs) {
            run.latencyMs.push_back(static_cast<double>(s.returnedNs - sent) * 1e-6);
        }
    }
    usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0);
    return run;
}

void print(const Run& r, const std::vector<int>& watched) {
    const double rate = static_cast<double>(r.readInInterval) / r.wallSeconds;
    std::printf("%7g %7.2f %11lld %11lld %7.2f %5lld %5d", r.speed, r.wallSeconds, r.read, r.sent,
                rate / kWordsPerSecond, r.gaps, r.firstFailure);
    for (std::size_t i = 0; i < watched.size(); ++i) {
        std::printf(" %6.1f%%", 100.0 * r.threadCpu[i] / r.wallSeconds);
    }
    std::printf(" %6zu %7.3f %7.3f %7.3f  %s\n", r.latencyMs.size(), percentile(r.latencyMs, 0.5),
                percentile(r.latencyMs, 0.99), percentile(r.latencyMs, 1.0),
                r.lost() ? "LOST" : "all");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    bool logs = false;
    int readSize = 2000;
    std::vector<double> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--logs") == 0) {
            logs = true;
        } else if (std::strncmp(argv[i], "--read=", 7) == 0) {
            readSize = std::atoi(argv[i] + 7);
        } else {
            numbers.push_back(std::atof(argv[i]));
        }
    }
    const double seconds = numbers.empty() ? 5.0 : numbers.front();
    std::vector<double> speeds(numbers.size() > 1 ? numbers.begin() + 1 : numbers.end(),
                               numbers.end());
    if (!(seconds > 0.0) || readSize < 1) {
        std::fprintf(stderr, "usage: kovo_data_path [--logs] [--read=N] [seconds [speeds...]]\n");
        return 1;
    }

    const std::filesystem::path previous = std::filesystem::current_path();
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("kovo_data_path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::filesystem::current_path(directory);
    std::ofstream trace;
    if (logs) {
        trace.open("trace.txt");
        vmu::set_trace_stream(&trace);
    }

    // Only the one Kovo: no simulated FPGA module, no other USB device.
    if (void* fp = ::dlopen("libokFrontPanel.so", RTLD_NOW)) {
        if (void* detach = ::dlsym(fp, "fpsim_detach_all")) {
            reinterpret_cast<void (*)()>(detach)();
        }
    }
    usbsim_detach_all();
    usbsim_device_config config{};
    usbsim_config_init(&config, kDevice, 10, "KV10-BENCH");
    if (usbsim_attach(&config) != USBSIM_OK ||
        usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0) != USBSIM_OK) {
        std::fprintf(stderr, "the simulated Kovo could not be attached\n");
        return 1;
    }
    int count = 0;
    const std::vector<int> before = threadIds();
    int h = -1;
    if (velmora_enumerate(&count) != VELMORA_ERR_OK || count != 1 ||
        velmora_initialize(&h, 0) != VELMORA_ERR_OK) {
        std::fprintf(stderr, "the simulated Kovo did not open (%d devices listed)\n", count);
        return 1;
    }
    // The threads the opening started: the packet parser's first, then the transport's (the
    // transport thread asks for nice -10 where it may).
    std::vector<int> watched;
    for (const int tid : threadIds()) {
        if (!std::binary_search(before.begin(), before.end(), tid)) {
            watched.push_back(tid);
        }
    }
    ::usleep(100000); // the transport thread sets its priority when it starts
    std::printf("logs %s, %d samples per read, threads started by the opening:",
                logs ? "on" : "off", readSize);
    for (const int tid : watched) {
        std::printf(" %d (nice %d)", tid, threadNice(tid));
    }
    std::printf("\n%7s %7s %11s %11s %7s %5s %5s", "speed", "wall s", "read", "sent", "x real",
                "gaps", "error");
    for (std::size_t i = 0; i < watched.size(); ++i) {
        std::printf(" cpu%-4zu", i);
    }
    std::printf(" %6s %7s %7s %7s  %s\n", "waits", "p50 ms", "p99 ms", "max ms", "samples");

    bool realTimeClean = true;
    if (!speeds.empty()) {
        for (const double speed : speeds) {
            const Run r = runAt(h, speed, seconds, readSize, watched);
            print(r, watched);
            if (speed == 1.0 && r.lost()) {
                realTimeClean = false;
            }
        }
    } else {
        const Run first = runAt(h, 1.0, seconds, readSize, watched);
        print(first, watched);
        realTimeClean = !first.lost();
        double good = first.lost() ? 0.0 : 1.0;
        double bad = 0.0;
        for (const double speed : {2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0}) {
            if (good == 0.0) {
                break;
            }
            const Run r = runAt(h, speed, seconds, readSize, watched);
            print(r, watched);
            if (r.lost()) {
                bad = speed;
                break;
            }
            good = speed;
        }
        // Halving steps between the last clean factor and the first lossy one.
        for (int step = 0; step < 4 && good > 0.0 && bad > 0.0 && bad / good > 1.1; ++step) {
            const double speed = std::round((good + bad) / 2.0);
            const Run r = runAt(h, speed, seconds, readSize, watched);
            print(r, watched);
            (r.lost() ? bad : good) = speed;
        }
        std::printf("highest speed without a lost sample: %gx real time", good);
        if (bad > 0.0) {
            std::printf(" (%gx lost samples)", bad);
        }
        std::printf("\n");
    }

    (void)velmora_finalize(h);
    usbsim_detach_all();
    if (logs) {
        vmu::set_trace_stream(nullptr);
        std::error_code error;
        const auto size = std::filesystem::file_size("usb_pkt_log.txt", error);
        std::printf("usb_pkt_log.txt: %.1f MiB\n",
                    error ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0));
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(directory);
    return realTimeClean ? 0 : 1;
}
