// What a call through the C interface costs on the way in and out, on the simulated FPGA modules
// (the default set: one module of each of the 8 models), for one or more builds of the library:
//
//   a. velmora_chan_get_gain on one thread: processor time per call;
//   b. the same from 1, 4 and 8 threads, each on a device of its own: calls per second in all,
//      and 4 and 8 threads over 1 (the one thread's rate is the mean over the 4 modules of the
//      4-thread case, each alone for S / 4);
//   c. one-sample reads (velmora_acquire_read_d of 1 sample) of channel 0 of each of the 8
//      modules while all of them acquire: the reader's processor time per sample;
//   d. 4 recording writers, one thread each, 16 samples per vmrw_write_samples: calls per
//      second in all;
//   e. 4 recording readers, one thread each, 16 samples per vmrr_read_i from frames already
//      decoded: calls per second in all.
//
//     call_path [--rounds=N] [--seconds=S] [--pin] [--folder=DIR] [LIBRARY...]
//
// Every LIBRARY is a build of libvelmoraamp.so (default: the one built beside this program); the
// first is ours, the others its peers. The program calls only exports that every build of the
// C interface has, through dlsym, so an earlier commit's library serves as a peer. Each library
// runs in a process of its own, which opens the modules once (about a minute: the modules'
// fixed pauses run in real time; the processes open theirs at the same time). Each round
// measures every library once, in an order that alternates from one round to the next, while
// the other processes wait with their modules open and idle. Every library runs on the simulated
// FrontPanel library built beside this program, so only the amplifier library differs.
// S (default 1) is the time of each measured stretch of b, c and d; a takes S / 2 in slices of
// 50 ms and keeps the median slice. --pin pins the n-th thread of a measurement to the n-th
// processor the process may run on (see taskset). DIR (default /dev/shm) takes the writers'
// and readers' files, removed after each measurement.
//
// At the end the program prints, per figure and library, the median of the rounds and their
// range, and for each pair of libraries the median of the rounds' ratios, the earlier in the
// list over the later (each round's figure over the same round's figure of the other).
//
// bench/call_path_beside.sh builds the library of an earlier commit and runs both. A plain
// program, not a test: it measures processor and wall-clock time.
#include "percentile.h"
#include "velmoraamp.h"
#include "vmr.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the calling thread, in nanoseconds.
double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The figures of one measurement.
struct Figures {
    double getNs = 0.0;       // a: processor time per velmora_chan_get_gain, ns
    double rate1 = 0.0;       // b: calls per second, 1 thread
    double rate4 = 0.0;       // b: 4 threads, 4 devices
    double rate8 = 0.0;       // b: 8 threads, 8 devices
    double readNs = 0.0;      // c: reader's processor time per one-sample read, ns
    double writeRate = 0.0;   // d: vmrw_write_samples calls per second, 4 writers
    double vmrReadRate = 0.0; // e: vmrr_read_i calls per second, 4 readers
    long failed = 0;          // calls that did not return 0
};

constexpr const char* kFormat = "FIGURES %lf %lf %lf %lf %lf %lf %lf %ld";

// The exports this program calls, from the library under measurement.
struct Library {
    decltype(&velmora_enumerate) enumerate = nullptr;
    decltype(&velmora_enumerate_get) enumerateGet = nullptr;
    decltype(&velmora_initialize) initialize = nullptr;
    decltype(&velmora_finalize) finalize = nullptr;
    decltype(&velmora_chan_get_gain) getGain = nullptr;
    decltype(&velmora_acquire_set_buffer_size) setBufferSize = nullptr;
    decltype(&velmora_acquire_start) start = nullptr;
    decltype(&velmora_acquire_stop) stop = nullptr;
    decltype(&velmora_acquire_samples_available) available = nullptr;
    decltype(&velmora_acquire_read_d) read = nullptr;
    decltype(&vmrw_initialize) writerOpen = nullptr;
    decltype(&vmrw_start_writing_frames) writerStart = nullptr;
    decltype(&vmrw_write_samples) write = nullptr;
    decltype(&vmrw_finalize) writerClose = nullptr;
    decltype(&vmrr_open) readerOpen = nullptr;
    decltype(&vmrr_read_i) readRecording = nullptr;
    decltype(&vmrr_close) readerClose = nullptr;

    template <class F>
    static bool bind(void* lib, const char* name, F& f) {
        f = reinterpret_cast<F>(dlsym(lib, name));
        if (f == nullptr) {
            std::fprintf(stderr, "the library has no %s\n", name);
        }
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
               bind(lib, "velmora_chan_get_gain", getGain) &&
               bind(lib, "velmora_acquire_set_buffer_size", setBufferSize) &&
               bind(lib, "velmora_acquire_start", start) &&
               bind(lib, "velmora_acquire_stop", stop) &&
               bind(lib, "velmora_acquire_samples_available", available) &&
               bind(lib, "velmora_acquire_read_d", read) &&
               bind(lib, "vmrw_initialize", writerOpen) &&
               bind(lib, "vmrw_start_writing_frames", writerStart) &&
               bind(lib, "vmrw_write_samples", write) && bind(lib, "vmrw_finalize", writerClose) &&
               bind(lib, "vmrr_open", readerOpen) && bind(lib, "vmrr_read_i", readRecording) &&
               bind(lib, "vmrr_close", readerClose);
    }
};

// The processors this process may run on, in order; thread n of a measurement takes the n-th
// (modulo their count) when pinning.
std::vector<int> allowedProcessors() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

struct Pinning {
    bool on = false;
    std::vector<int> cpus;

    void pin(int n) const {
        if (!on || cpus.empty()) {
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus[static_cast<std::size_t>(n) % cpus.size()], &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
};

// a: velmora_chan_get_gain in slices of 50 ms of wall time; the median slice's processor time
// per call.
double getGainCpu(const Library& lib, int h, double duration, const Pinning& pinning,
                  long& failed) {
    double result = 0.0;
    std::thread t([&] {
        pinning.pin(0);
        std::vector<double> slices;
        const auto end = Clock::now() + std::chrono::duration<double>(duration);
        while (Clock::now() < end) {
            const auto sliceEnd = Clock::now() + std::chrono::milliseconds(50);
            long calls = 0;
            const double cpu0 = threadCpuNs();
            while (Clock::now() < sliceEnd) {
                for (int i = 0; i < 1000; ++i) {
                    int g = -1;
                    if (lib.getGain(h, 0, &g) != VELMORA_ERR_OK) {
                        ++failed;
                    }
                }
                calls += 1000;
            }
            slices.push_back((threadCpuNs() - cpu0) / static_cast<double>(calls));
        }
        result = percentile(slices, 0.5);
    });
    t.join();
    return result;
}

// b: velmora_chan_get_gain from one thread per device in handles, all at once; calls per second
// in all over the stretch.
double getGainRate(const Library& lib, const std::vector<int>& handles, double duration,
                   const Pinning& pinning, long& failed) {
    const int n = static_cast<int>(handles.size());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<long> calls(handles.size(), 0);
    std::atomic<long> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k) {
        threads.emplace_back([&, k] {
            pinning.pin(k);
            const int h = handles[static_cast<std::size_t>(k)];
            long count = 0;
            long errors = 0;
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 256; ++i) {
                    int g = -1;
                    if (lib.getGain(h, 0, &g) != VELMORA_ERR_OK) {
                        ++errors;
                    }
                }
                count += 256;
            }
            calls[static_cast<std::size_t>(k)] = count;
            bad.fetch_add(errors);
        });
    }
    while (ready.load() < n) {
        std::this_thread::yield();
    }
    const auto begin = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    const double wall = seconds(Clock::now() - begin);
    failed += bad.load();
    long total = 0;
    for (long c : calls) {
        total += c;
    }
    return static_cast<double>(total) / wall;
}

// c: one reader thread takes channel 0 of each acquiring device in turn, one sample a call, as
// many samples as the channel holds; when no channel holds any it sleeps 5 ms. Only the reads
// are timed: the reader's processor time per sample read.
double readCpu(const Library& lib, const std::vector<int>& handles, double duration,
               const Pinning& pinning, long& failed, long long& samples) {
    double result = 0.0;
    std::thread t([&] {
        pinning.pin(0);
        double cpu = 0.0;
        long long read = 0;
        const auto end = Clock::now() + std::chrono::duration<double>(duration);
        while (Clock::now() < end) {
            bool any = false;
            for (int h : handles) {
                unsigned int waiting = 0;
                if (lib.available(h, 0, &waiting) != VELMORA_ERR_OK) {
                    ++failed;
                    continue;
                }
                if (waiting == 0) {
                    continue;
                }
                any = true;
                const double cpu0 = threadCpuNs();
                for (unsigned int i = 0; i < waiting; ++i) {
                    double sample = 0.0;
                    unsigned int got = 0;
                    unsigned long long first = 0;
                    bool last = false;
                    if (lib.read(h, 0, 1, &sample, &got, &first, &last) != VELMORA_ERR_OK) {
                        ++failed;
                        break;
                    }
                    read += got;
                }
                cpu += threadCpuNs() - cpu0;
            }
            if (!any) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        samples = read;
        result = read > 0 ? cpu / static_cast<double>(read) : 0.0;
    });
    t.join();
    return result;
}

// d: writers of version-1 recordings of 8 channels, one thread each, 16 samples a call, the
// channels in turn; calls per second in all. The samples are a slow sine with a little
// deterministic noise, as an amplifier's channel gives.
double writeRate(const Library& lib, int writers, const std::string& folder, double duration,
                 const Pinning& pinning, long& failed) {
    constexpr int kChannels = 8;
    constexpr int kPerCall = 16;
    std::vector<int16_t> signal(1 << 16);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double v = 2000.0 * std::sin(static_cast<double>(i) * 0.002) +
                         static_cast<double>(noise >> 26) - 32.0;
        signal[i] = static_cast<int16_t>(std::lround(v));
    }
    std::vector<int> handles;
    std::vector<std::string> paths;
    for (int k = 0; k < writers; ++k) {
        paths.push_back(folder + "/call_path_" + std::to_string(getpid()) + "_" +
                        std::to_string(k) + ".vmr");
        int w = -1;
        if (lib.writerOpen(&w, paths.back().c_str(), kChannels, 0, 20000.0, 16, 16384) !=
                VELMORA_ERR_OK ||
            lib.writerStart(w) != VELMORA_ERR_OK) {
            std::fprintf(stderr, "no writer on %s\n", paths.back().c_str());
            ++failed;
            if (w >= 0) {
                handles.push_back(w);
            }
            for (std::size_t j = 0; j < handles.size(); ++j) {
                lib.writerClose(handles[j]);
                std::remove(paths[j].c_str());
            }
            return 0.0;
        }
        handles.push_back(w);
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<long> calls(handles.size(), 0);
    std::atomic<long> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < writers; ++k) {
        threads.emplace_back([&, k] {
            pinning.pin(k);
            const int w = handles[static_cast<std::size_t>(k)];
            long count = 0;
            long errors = 0;
            std::size_t at = 0;
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            while (!stop.load(std::memory_order_relaxed)) {
                for (int c = 0; c < kChannels; ++c) {
                    if (lib.write(w, c, signal.data() + at, kPerCall) != VELMORA_ERR_OK) {
                        ++errors;
                    }
                }
                at = (at + kPerCall) % signal.size();
                count += kChannels;
            }
            calls[static_cast<std::size_t>(k)] = count;
            bad.fetch_add(errors);
        });
    }
    while (ready.load() < writers) {
        std::this_thread::yield();
    }
    const auto begin = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    const double wall = seconds(Clock::now() - begin);
    failed += bad.load();
    for (std::size_t k = 0; k < handles.size(); ++k) {
        if (lib.writerClose(handles[k]) != VELMORA_ERR_OK) {
            ++failed;
        }
        std::remove(paths[k].c_str());
    }
    long total = 0;
    for (long c : calls) {
        total += c;
    }
    return static_cast<double>(total) / wall;
}

// e: readers of version-1 recordings of 8 channels and one frame of 16384 samples each, which
// the library's writer makes first, one reader and thread each, 16 samples a call, the channels
// in turn; calls per second in all. After the first pass every frame is decoded and kept, so
// the calls measure the way in and out and a copy.
double vmrReadRate(const Library& lib, int readers, const std::string& folder, double duration,
                   const Pinning& pinning, long& failed) {
    constexpr int kChannels = 8;
    constexpr std::uint32_t kSamples = 16384;
    constexpr std::uint32_t kPerCall = 16;
    std::vector<int16_t> signal(kSamples);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] =
            static_cast<int16_t>(std::lround(2000.0 * std::sin(static_cast<double>(i) * 0.002)));
    }
    std::vector<int> handles;
    std::vector<std::string> paths;
    auto closeAll = [&] {
        for (std::size_t j = 0; j < paths.size(); ++j) {
            if (j < handles.size() && lib.readerClose(handles[j]) != VELMORA_ERR_OK) {
                ++failed;
            }
            std::remove(paths[j].c_str());
        }
    };
    for (int k = 0; k < readers; ++k) {
        paths.push_back(folder + "/call_path_read_" + std::to_string(getpid()) + "_" +
                        std::to_string(k) + ".vmr");
        int w = -1;
        bool ok = lib.writerOpen(&w, paths.back().c_str(), kChannels, 0, 20000.0, 16, kSamples) ==
                      VELMORA_ERR_OK &&
                  lib.writerStart(w) == VELMORA_ERR_OK;
        for (int c = 0; c < kChannels && ok; ++c) {
            ok = lib.write(w, c, signal.data(), kSamples) == VELMORA_ERR_OK;
        }
        if (w >= 0 && lib.writerClose(w) != VELMORA_ERR_OK) {
            ok = false;
        }
        int r = -1;
        if (!ok || lib.readerOpen(&r, paths.back().c_str()) != VELMORA_ERR_OK) {
            std::fprintf(stderr, "no reader on %s\n", paths.back().c_str());
            ++failed;
            closeAll();
            return 0.0;
        }
        handles.push_back(r);
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<long> calls(handles.size(), 0);
    std::atomic<long> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < readers; ++k) {
        threads.emplace_back([&, k] {
            pinning.pin(k);
            const int r = handles[static_cast<std::size_t>(k)];
            int16_t out[kPerCall];
            long count = 0;
            long errors = 0;
            std::uint32_t at = 0;
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            while (!stop.load(std::memory_order_relaxed)) {
                for (int c = 0; c < kChannels; ++c) {
                    if (lib.readRecording(r, c, at, kPerCall, out) != VELMORA_ERR_OK) {
                        ++errors;
                    }
                }
                at = (at + kPerCall) % kSamples;
                count += kChannels;
            }
            calls[static_cast<std::size_t>(k)] = count;
            bad.fetch_add(errors);
        });
    }
    while (ready.load() < readers) {
        std::this_thread::yield();
    }
    const auto begin = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    const double wall = seconds(Clock::now() - begin);
    failed += bad.load();
    closeAll();
    long total = 0;
    for (long c : calls) {
        total += c;
    }
    return static_cast<double>(total) / wall;
}

std::string narrow(const char16_t* s) {
    std::string out;
    for (; *s != 0 && out.size() < 32; ++s) {
        out.push_back(static_cast<char>(*s));
    }
    return out;
}

// Measures one library in this process; prints its figures on one line.
int child(const char* path, double duration, const Pinning& pinning, const std::string& folder) {
    Library lib;
    if (!lib.open(path)) {
        return 1;
    }
    int count = 0;
    if (lib.enumerate(&count) != VELMORA_ERR_OK) {
        std::fprintf(stderr, "velmora_enumerate failed\n");
        return 1;
    }
    // The FPGA modules, by model: the same devices in the same order for every library.
    struct Listed {
        int index;
        velmora_hw_props props;
    };
    std::vector<Listed> modules;
    for (int i = 0; i < count; ++i) {
        velmora_hw_props p{};
        if (lib.enumerateGet(i, &p) != VELMORA_ERR_OK) {
            continue;
        }
        if (p.hw_model != VELMORA_HW_MODEL_TAVIK && p.hw_model != VELMORA_HW_MODEL_KOVO &&
            p.hw_model != VELMORA_HW_MODEL_AUTO_DETECT) {
            modules.push_back({i, p});
        }
    }
    std::sort(modules.begin(), modules.end(),
              [](const Listed& a, const Listed& b) { return a.props.hw_model < b.props.hw_model; });
    if (modules.size() < 8) {
        std::fprintf(stderr, "%zu simulated FPGA modules found, 8 wanted\n", modules.size());
        return 1;
    }
    modules.resize(8);
    std::vector<int> handles;
    std::string names;
    auto mark = Clock::now();
    auto lap = [&mark] {
        const auto now = Clock::now();
        const double s = seconds(now - mark);
        mark = now;
        return s;
    };
    for (const Listed& m : modules) {
        int h = -1;
        if (lib.initialize(&h, m.index) != VELMORA_ERR_OK) {
            std::fprintf(stderr, "velmora_initialize of %s failed\n",
                         narrow(m.props.serial_number).c_str());
            return 1;
        }
        handles.push_back(h);
        names += (names.empty() ? "" : " ") + narrow(m.props.device_name);
    }

    std::printf("%s: %s, opened in %.1f s\n", path, names.c_str(), lap());
    std::printf("READY\n");
    std::fflush(stdout);

    // One measurement for each line read, until the input ends.
    char command[64];
    while (std::fgets(command, sizeof command, stdin) != nullptr &&
           std::strncmp(command, "measure", 7) == 0) {
        Figures f;
        // A first stretch settles the caches and the processor's clock: not counted.
        getGainCpu(lib, handles[0], duration / 4, pinning, f.failed);
        f.getNs = getGainCpu(lib, handles[0], duration / 2, pinning, f.failed);
        // One thread on each of the 4 modules of the 4-thread case in turn, a quarter each: the
        // mean of their rates, so that the ratio does not depend on which module is alone.
        f.rate1 = 0.0;
        for (int k = 0; k < 4; ++k) {
            f.rate1 += getGainRate(lib, {handles[static_cast<std::size_t>(k)]}, duration / 4,
                                   pinning, f.failed) /
                       4;
        }
        f.rate4 =
            getGainRate(lib, {handles.begin(), handles.begin() + 4}, duration, pinning, f.failed);
        f.rate8 = getGainRate(lib, handles, duration, pinning, f.failed);

        // Every module acquires; the queues of the channels nobody reads stop storing at the
        // limit.
        lap();
        for (int h : handles) {
            if (lib.setBufferSize(h, 65536) != VELMORA_ERR_OK ||
                lib.start(h, 1, true, false, false, false) != VELMORA_ERR_OK) {
                std::fprintf(stderr, "velmora_acquire_start failed\n");
                return 1;
            }
        }
        const double startSeconds = lap();
        long long samples = 0;
        readCpu(lib, handles, duration / 4, pinning, f.failed, samples); // until all flow
        f.readNs = readCpu(lib, handles, duration, pinning, f.failed, samples);
        lap();
        for (int h : handles) {
            lib.stop(h);
        }
        const double stopSeconds = lap();
        if (samples == 0) {
            std::fprintf(stderr, "the modules streamed nothing\n");
            return 1;
        }

        f.writeRate = writeRate(lib, 4, folder, duration, pinning, f.failed);
        f.vmrReadRate = vmrReadRate(lib, 4, folder, duration, pinning, f.failed);
        std::printf("%lld samples read; the acquisitions started in %.1f s, stopped in %.1f s\n",
                    samples, startSeconds, stopSeconds);
        std::printf(kFormat, f.getNs, f.rate1, f.rate4, f.rate8, f.readNs, f.writeRate,
                    f.vmrReadRate, f.failed);
        std::printf("\n");
        std::fflush(stdout);
    }
    for (int h : handles) {
        lib.finalize(h);
    }
    return 0;
}

// A library measured in a process of its own (this program with --child), which opens the
// modules once and measures at each request.
class Child {
public:
    // Starts the process; false when it cannot.
    bool spawn(const std::string& self, const std::string& library,
               const std::vector<std::string>& options) {
        int down[2];
        int up[2];
        // Close-on-exec: a process started later must not hold this one's pipes open.
        if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ < 0) {
            return false;
        }
        if (pid_ == 0) {
            dup2(down[0], 0);
            dup2(up[1], 1);
            close(down[0]);
            close(down[1]);
            close(up[0]);
            close(up[1]);
            std::vector<std::string> words = {self, "--child"};
            words.insert(words.end(), options.begin(), options.end());
            words.push_back(library);
            std::vector<char*> argv;
            for (std::string& w : words) {
                argv.push_back(w.data());
            }
            argv.push_back(nullptr);
            execv(self.c_str(), argv.data());
            _exit(127);
        }
        close(down[0]);
        close(up[1]);
        to_ = fdopen(down[1], "w");
        from_ = fdopen(up[0], "r");
        return to_ != nullptr && from_ != nullptr;
    }

    // Waits until the modules are open; prints what the process says meanwhile.
    bool ready() {
        char line[4096];
        while (std::fgets(line, sizeof line, from_) != nullptr) {
            if (std::strncmp(line, "READY", 5) == 0) {
                return true;
            }
            std::printf("    %s", line);
        }
        return false;
    }

    // One measurement; false when it gave no figures.
    bool measure(Figures& out) {
        std::fputs("measure\n", to_);
        std::fflush(to_);
        char line[4096];
        while (std::fgets(line, sizeof line, from_) != nullptr) {
            if (std::sscanf(line, kFormat, &out.getNs, &out.rate1, &out.rate4, &out.rate8,
                            &out.readNs, &out.writeRate, &out.vmrReadRate, &out.failed) == 8) {
                return true;
            }
            std::printf("    %s", line);
        }
        return false;
    }

    // Lets the process close its modules and end.
    void finish() {
        if (to_ != nullptr) {
            std::fclose(to_);
            to_ = nullptr;
        }
        if (from_ != nullptr) {
            char line[4096];
            while (std::fgets(line, sizeof line, from_) != nullptr) {
                std::printf("    %s", line);
            }
            std::fclose(from_);
            from_ = nullptr;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// A figure of the table at the end: how it is read off a measurement.
struct Field {
    const char* name;
    double (*of)(const Figures&);
};

const Field kFields[] = {
    {"a get_gain, 1 thread, cpu ns/call", [](const Figures& f) { return f.getNs; }},
    {"b get_gain, 1 thread, M calls/s", [](const Figures& f) { return f.rate1 / 1e6; }},
    {"b get_gain, 4 threads, M calls/s", [](const Figures& f) { return f.rate4 / 1e6; }},
    {"b get_gain, 8 threads, M calls/s", [](const Figures& f) { return f.rate8 / 1e6; }},
    {"b 4 threads / 1 thread", [](const Figures& f) { return f.rate4 / f.rate1; }},
    {"b 8 threads / 1 thread", [](const Figures& f) { return f.rate8 / f.rate1; }},
    {"c read 1 sample, cpu ns/sample", [](const Figures& f) { return f.readNs; }},
    {"d 4 writers x 16 samples, M calls/s", [](const Figures& f) { return f.writeRate / 1e6; }},
    {"e 4 readers x 16 samples, M calls/s", [](const Figures& f) { return f.vmrReadRate / 1e6; }},
};

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    double duration = 1.0;
    bool isChild = false;
    Pinning pinning;
    std::string folder = "/dev/shm";
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(a.c_str() + 9));
        } else if (a.rfind("--seconds=", 0) == 0) {
            duration = std::max(0.1, std::atof(a.c_str() + 10));
        } else if (a.rfind("--folder=", 0) == 0) {
            folder = a.substr(9);
        } else if (a == "--pin") {
            pinning.on = true;
        } else if (a == "--child") {
            isChild = true;
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        } else {
            libraries.push_back(a);
        }
    }
    if (libraries.empty()) {
        libraries.push_back(VELMORA_LIBRARY_FILE);
    }
    pinning.cpus = allowedProcessors();
    if (isChild) {
        return child(libraries.front().c_str(), duration, pinning, folder);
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
    std::vector<std::string> options = {"--seconds=" + std::to_string(duration),
                                        "--folder=" + folder};
    if (pinning.on) {
        options.emplace_back("--pin");
    }
    std::printf("%zu processors allowed%s; %d rounds of %g s stretches\n", pinning.cpus.size(),
                pinning.on ? ", threads pinned" : "", rounds, duration);
    std::fflush(stdout);

    // The processes open their modules at the same time; then they measure in turns.
    std::vector<Child> children(libraries.size());
    for (std::size_t k = 0; k < libraries.size(); ++k) {
        if (!children[k].spawn(self, libraries[k], options)) {
            std::printf("[%zu] did not start\n", k);
            return 1;
        }
    }
    for (std::size_t k = 0; k < libraries.size(); ++k) {
        std::printf("[%zu] opening the modules\n", k);
        std::fflush(stdout);
        if (!children[k].ready()) {
            std::printf("[%zu] did not open the modules\n", k);
            return 1;
        }
    }

    std::vector<std::vector<Figures>> results(libraries.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < libraries.size(); ++k) {
            const std::size_t which = r % 2 == 0 ? k : libraries.size() - 1 - k;
            std::printf("round %d: [%zu]\n", r + 1, which);
            std::fflush(stdout);
            Figures f;
            if (!children[which].measure(f)) {
                std::printf("  no figures\n");
                return 1;
            }
            std::printf("  a %.1f ns/call; b %.2f / %.2f / %.2f M calls/s (x%.2f, x%.2f); "
                        "c %.1f ns/sample; d %.2f M calls/s; e %.2f M calls/s; failed calls %ld\n",
                        f.getNs, f.rate1 / 1e6, f.rate4 / 1e6, f.rate8 / 1e6, f.rate4 / f.rate1,
                        f.rate8 / f.rate1, f.readNs, f.writeRate / 1e6, f.vmrReadRate / 1e6,
                        f.failed);
            std::fflush(stdout);
            results[which].push_back(f);
        }
    }
    for (Child& c : children) {
        c.finish();
    }

    // Every pair of libraries, earlier over later: [0] / [1], [0] / [2], ..., [1] / [2], ...
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        for (std::size_t j = i + 1; j < libraries.size(); ++j) {
            pairs.emplace_back(i, j);
        }
    }
    std::printf("\nmedians of %d rounds (range)", rounds);
    for (const auto& [i, j] : pairs) {
        std::printf("; [%zu] / [%zu]", i, j);
    }
    std::printf("%s\n", pairs.empty() ? "" : ": medians of the rounds' ratios (range)");
    for (const Field& field : kFields) {
        std::printf("  %-37s", field.name);
        for (std::size_t k = 0; k < libraries.size(); ++k) {
            std::vector<double> v;
            for (const Figures& f : results[k]) {
                v.push_back(field.of(f));
            }
            std::printf(" [%zu] %8.2f (%.2f-%.2f)", k, percentile(v, 0.5),
                        *std::min_element(v.begin(), v.end()),
                        *std::max_element(v.begin(), v.end()));
        }
        for (const auto& [i, j] : pairs) {
            std::vector<double> ratios;
            for (int r = 0; r < rounds; ++r) {
                ratios.push_back(field.of(results[i][static_cast<std::size_t>(r)]) /
                                 field.of(results[j][static_cast<std::size_t>(r)]));
            }
            std::printf("  %5.2fx (%.2f-%.2f)", percentile(ratios, 0.5),
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
        }
        std::printf("\n");
    }
    for (std::size_t k = 0; k < libraries.size(); ++k) {
        std::printf("[%zu] %s%s\n", k, libraries[k].c_str(), k == 0 ? " (ours)" : "");
    }
    std::printf("ratios earlier / later: for ns (a, c) below 1.00x the earlier is faster; for "
                "calls per second (b, d, e) and the thread ratios above 1.00x\n");
    return 0;
}
