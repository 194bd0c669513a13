// How fast writing calls reach a simulated FPGA module through the C interface: the gain of
// every channel of the module with the most channels (a Castra, 384) set one call at a time,
// first at rest, then while the module streams a continuous acquisition to a reader thread.
// Each call returns once the module has taken its writes, so the time of a call is the time
// its setting takes to reach the module.
//
//     fpga_write_rate [--rounds=N] [--passes=P] [--serial=S] [LIBRARY...]
//
// Every LIBRARY is a build of libvelmoraamp.so (default: the one built beside this program);
// the first is ours, the others its peers. Each round measures every library once, each in a
// process of its own (the simulated modules start afresh), in an order that alternates from one
// round to the next. Every library runs on the simulated FrontPanel library built beside this
// program, so only the amplifier library differs. A measurement makes P passes over every
// channel at rest and P while streaming; it gives the median pass and the p50 and p99 of the
// single calls of all its passes. At the end the program prints, per library, the median of the
// rounds and their range, and each peer's time over ours (above 1.00x ours is faster).
//
// bench/fpga_write_rate_beside.sh builds the library of an earlier commit and runs both.
// A plain program, not a test: it measures wall-clock time.
#include "percentile.h"
#include "velmoraamp.h"

#include "fpsim.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What one measurement gives, in milliseconds.
struct Figures {
    double restPass = 0.0;
    double streamPass = 0.0;
    double restP50 = 0.0;
    double restP99 = 0.0;
    double streamP50 = 0.0;
    double streamP99 = 0.0;
    long failed = 0; // calls that did not return 0
};

constexpr const char* kFormat = "FIGURES %lf %lf %lf %lf %lf %lf %ld";

// The exports this program calls, from the library under measurement.
struct Library {
    decltype(&velmora_enumerate) enumerate = nullptr;
    decltype(&velmora_enumerate_get) enumerateGet = nullptr;
    decltype(&velmora_initialize) initialize = nullptr;
    decltype(&velmora_finalize) finalize = nullptr;
    decltype(&velmora_chan_set_gain) setGain = nullptr;
    decltype(&velmora_acquire_start) start = nullptr;
    decltype(&velmora_acquire_stop) stop = nullptr;
    decltype(&velmora_acquire_read_i) read = nullptr;

    template <class F>
    static bool bind(void* lib, const char* name, F& f) {
        f = reinterpret_cast<F>(dlsym(lib, name));
        return f != nullptr;
    }
    bool open(const char* path) {
        void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return false;
        }
        return bind(lib, "velmora_enumerate", enumerate) &&
               bind(lib, "velmora_enumerate_get", enumerateGet) &&
               bind(lib, "velmora_initialize", initialize) &&
               bind(lib, "velmora_finalize", finalize) &&
               bind(lib, "velmora_chan_set_gain", setGain) &&
               bind(lib, "velmora_acquire_start", start) &&
               bind(lib, "velmora_acquire_stop", stop) && bind(lib, "velmora_acquire_read_i", read);
    }
};

// One pass: the gain of every channel, one call each. Adds each call's time to calls.
double pass(const Library& lib, int h, int channels, int gain, std::vector<double>& calls,
            long& failed) {
    const auto begin = Clock::now();
    for (int c = 0; c < channels; ++c) {
        const auto t0 = Clock::now();
        if (lib.setGain(h, c, gain) != VELMORA_ERR_OK) {
            ++failed;
        }
        calls.push_back(ms(Clock::now() - t0));
    }
    return ms(Clock::now() - begin);
}

// Measures one library in this process; prints its figures on one line.
int child(const char* path, int passes, const std::string& wanted) {
    Library lib;
    if (!lib.open(path)) {
        return 1;
    }
    int count = 0;
    if (lib.enumerate(&count) != VELMORA_ERR_OK) {
        std::fprintf(stderr, "velmora_enumerate failed\n");
        return 1;
    }
    int index = -1;
    velmora_hw_props props{};
    std::string serial;
    for (int i = 0; i < count; ++i) {
        velmora_hw_props p{};
        if (lib.enumerateGet(i, &p) != VELMORA_ERR_OK) {
            continue;
        }
        std::string s;
        for (const char16_t* c = p.serial_number; *c != 0 && s.size() < 32; ++c) {
            s.push_back(static_cast<char>(*c));
        }
        if (wanted.empty() ? p.nchans > props.nchans : s == wanted) {
            props = p;
            index = i;
            serial = s;
        }
    }
    void* sim = dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD);
    auto setPacing =
        sim ? reinterpret_cast<decltype(&fpsim_set_pacing)>(dlsym(sim, "fpsim_set_pacing"))
            : nullptr;
    auto setDataMode =
        sim ? reinterpret_cast<decltype(&fpsim_set_data_mode)>(dlsym(sim, "fpsim_set_data_mode"))
            : nullptr;
    if (index < 0 || setPacing == nullptr || setDataMode == nullptr) {
        std::fprintf(stderr, "no simulated FPGA module found\n");
        return 1;
    }
    setPacing(FPSIM_PACE_REALTIME, 1.0);
    int h = -1;
    if (lib.initialize(&h, index) != VELMORA_ERR_OK) {
        std::fprintf(stderr, "velmora_initialize failed\n");
        return 1;
    }
    // The counting pattern: the cell model cannot run 384 channels in real time.
    setDataMode(serial.c_str(), FPSIM_DATA_PATTERN);
    const int channels = props.nchans;
    const int gains = props.ngains;
    int gain = 0;
    auto nextGain = [&] { return gain = gains > 1 ? 1 - gain : 0; };

    Figures f;
    std::vector<double> restPasses;
    std::vector<double> restCalls;
    pass(lib, h, channels, nextGain(), restCalls, f.failed); // settles the caches: not counted
    restCalls.clear();
    for (int p = 0; p < passes; ++p) {
        restPasses.push_back(pass(lib, h, channels, nextGain(), restCalls, f.failed));
    }

    // A continuous acquisition, drained by one thread that reads every channel in turn.
    if (lib.start(h, 1, true, false, false, false) != VELMORA_ERR_OK) {
        std::fprintf(stderr, "velmora_acquire_start failed\n");
        return 1;
    }
    std::atomic<bool> stopping{false};
    std::atomic<long long> samples{0};
    std::thread reader([&] {
        std::vector<short> buffer(128);
        while (!stopping.load()) {
            for (int c = 0; c < channels && !stopping.load(); ++c) {
                unsigned int got = 0;
                unsigned long long first = 0;
                bool last = false;
                if (lib.read(h, c, 128, buffer.data(), &got, &first, &last) != VELMORA_ERR_OK) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                samples.fetch_add(got);
            }
        }
    });
    const auto flowing = Clock::now() + std::chrono::seconds(10);
    while (samples.load() == 0 && Clock::now() < flowing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<double> streamPasses;
    std::vector<double> streamCalls;
    for (int p = 0; p < passes; ++p) {
        streamPasses.push_back(pass(lib, h, channels, nextGain(), streamCalls, f.failed));
    }
    const bool streamed = samples.load() > 0;
    stopping.store(true);
    lib.stop(h);
    reader.join();
    lib.finalize(h);
    if (!streamed) {
        std::fprintf(stderr, "the module streamed nothing\n");
        return 1;
    }

    f.restPass = percentile(restPasses, 0.5);
    f.streamPass = percentile(streamPasses, 0.5);
    f.restP50 = percentile(restCalls, 0.5);
    f.restP99 = percentile(restCalls, 0.99);
    f.streamP50 = percentile(streamCalls, 0.5);
    f.streamP99 = percentile(streamCalls, 0.99);
    std::printf("%s: %s, %d channels\n", path, serial.c_str(), channels);
    std::printf(kFormat, f.restPass, f.streamPass, f.restP50, f.restP99, f.streamP50, f.streamP99,
                f.failed);
    std::printf("\n");
    return 0;
}

// Runs this program on one library in a process of its own; false when it gave no figures.
bool measure(const std::string& self, const std::string& library, int passes,
             const std::string& serial, Figures& out) {
    std::string command = "'" + self + "' --child --passes=" + std::to_string(passes);
    if (!serial.empty()) {
        command += " --serial='" + serial + "'";
    }
    command += " '" + library + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    bool got = false;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        Figures f;
        if (std::sscanf(line, kFormat, &f.restPass, &f.streamPass, &f.restP50, &f.restP99,
                        &f.streamP50, &f.streamP99, &f.failed) == 7) {
            out = f;
            got = true;
        } else if (std::strncmp(line, "FIGURES", 7) != 0) {
            std::printf("    %s", line);
        }
    }
    return pclose(p) == 0 && got;
}

struct Summary {
    double median = 0.0;
    double least = 0.0;
    double most = 0.0;
};

Summary summarise(const std::vector<Figures>& runs, double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : runs) {
        v.push_back(f.*field);
    }
    std::sort(v.begin(), v.end());
    return {percentile(v, 0.5), v.front(), v.back()};
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int passes = 3;
    bool isChild = false;
    std::string serial;
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(a.c_str() + 9));
        } else if (a.rfind("--passes=", 0) == 0) {
            passes = std::max(1, std::atoi(a.c_str() + 9));
        } else if (a.rfind("--serial=", 0) == 0) {
            serial = a.substr(9);
        } else if (a == "--child") {
            isChild = true;
        } else {
            libraries.push_back(a);
        }
    }
    if (libraries.empty()) {
        libraries.push_back(VELMORA_LIBRARY_FILE);
    }
    if (isChild) {
        return child(libraries.front().c_str(), passes, serial);
    }

    // Every library loads the simulated FrontPanel library built beside this program.
    std::string path = VELMORA_FRONTPANEL_SIM_DIR;
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old != nullptr && *old != 0) {
        path += ":" + std::string(old);
    }
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return 1;
    }

    std::vector<std::vector<Figures>> results(libraries.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < libraries.size(); ++k) {
            const std::size_t which = r % 2 == 0 ? k : libraries.size() - 1 - k;
            std::printf("round %d: %s\n", r + 1, libraries[which].c_str());
            std::fflush(stdout);
            Figures f;
            if (!measure(self, libraries[which], passes, serial, f)) {
                std::printf("  no figures\n");
                return 1;
            }
            std::printf("  every channel: at rest %.1f ms, streaming %.1f ms; one call p50/p99 at "
                        "rest %.3f/%.3f ms, streaming %.3f/%.3f ms; failed calls %ld\n",
                        f.restPass, f.streamPass, f.restP50, f.restP99, f.streamP50, f.streamP99,
                        f.failed);
            std::fflush(stdout);
            results[which].push_back(f);
        }
    }

    struct Field {
        const char* name;
        double Figures::*field;
    };
    const Field fields[] = {
        {"every channel at rest", &Figures::restPass},
        {"every channel streaming", &Figures::streamPass},
        {"one call p50 at rest", &Figures::restP50},
        {"one call p99 at rest", &Figures::restP99},
        {"one call p50 streaming", &Figures::streamP50},
        {"one call p99 streaming", &Figures::streamP99},
    };
    std::printf("\nmedians of %d rounds (range), %d passes each, ms:\n", rounds, passes);
    for (const Field& field : fields) {
        std::printf("  %-26s", field.name);
        const Summary ours = summarise(results[0], field.field);
        for (std::size_t k = 0; k < libraries.size(); ++k) {
            const Summary s = summarise(results[k], field.field);
            std::printf("  [%zu] %8.3f (%.3f-%.3f)", k, s.median, s.least, s.most);
            if (k > 0) {
                std::printf(" %6.2fx", ours.median > 0.0 ? s.median / ours.median : 0.0);
            }
        }
        std::printf("\n");
    }
    for (std::size_t k = 0; k < libraries.size(); ++k) {
        std::printf("[%zu] %s%s\n", k, libraries[k].c_str(), k == 0 ? " (ours)" : "");
    }
    std::printf("each peer's time over ours: above 1.00x ours is faster\n");
    return 0;
}
