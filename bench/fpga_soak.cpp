// A soak of an FPGA amplifier through the C interface: the 384-channel model of the simulated
// FrontPanel modules, opened with velmora_initialize, streams every channel at its fastest sample
// rate in a continuous acquisition; one reader thread per channel drains its channel through
// velmora_acquire_read_d, and a setter thread changes a channel's gain or the holding level of
// stimulus 0 every 50 to 101 ms (in turn) and measures how long the change takes to reach the
// module while the stream runs: from the call of velmora_chan_set_gain to the moment the
// simulated module took its first command, and from the call of velmora_stimulus_set_hold to
// its return (it returns once the module took the trigger that loads the level).
//
//     fpga_soak [seconds [speeds...]]      (SOAK_NO_SETTINGS=1: no setting changes)
//
// First a run of `seconds` (default 60) in real time, then runs of 10 s of wall time at each
// speed factor of the simulator's clock (default 2 3 4 5 6 8 10 12 16 20), each a new
// acquisition, until one overflows. Every run prints the resident memory every 5 s and at its
// end the failed reads, the samples each reader got against the rows the module sent, and the
// setting latencies (p50, p99, largest). Exit status 0 when the real-time run had no failed read
// and every sample arrived. A plain program, not a test: it runs in wall-clock time.
#include "percentile.h"
#include "process_usage.h"
#include "velmoraamp.h"

#include "fpsim.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora_bench::processCpuSeconds;
using velmora_bench::residentMiB;

constexpr int kReadSamples = 2000;
constexpr int kBlockRows = 1024; // the acquisition thread's read block

// The simulator's control entries, from the FrontPanel library the amplifier library loaded.
struct Simulator {
    decltype(&fpsim_set_pacing) setPacing = nullptr;
    decltype(&fpsim_acquisition_get) acquisitionGet = nullptr;
    decltype(&fpsim_command_count) commandCount = nullptr;
    decltype(&fpsim_command_get) commandGet = nullptr;
    decltype(&fpsim_set_data_mode) setDataMode = nullptr;
    decltype(&fpsim_clear_logs) clearLogs = nullptr;
    decltype(&fpsim_hold_get) holdGet = nullptr;

    bool bind() {
        void* sim = dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD);
        if (sim == nullptr) {
            return false;
        }
        setPacing = reinterpret_cast<decltype(setPacing)>(dlsym(sim, "fpsim_set_pacing"));
        acquisitionGet =
            reinterpret_cast<decltype(acquisitionGet)>(dlsym(sim, "fpsim_acquisition_get"));
        commandCount = reinterpret_cast<decltype(commandCount)>(dlsym(sim, "fpsim_command_count"));
        commandGet = reinterpret_cast<decltype(commandGet)>(dlsym(sim, "fpsim_command_get"));
        setDataMode = reinterpret_cast<decltype(setDataMode)>(dlsym(sim, "fpsim_set_data_mode"));
        clearLogs = reinterpret_cast<decltype(clearLogs)>(dlsym(sim, "fpsim_clear_logs"));
        holdGet = reinterpret_cast<decltype(holdGet)>(dlsym(sim, "fpsim_hold_get"));
        return setPacing != nullptr && acquisitionGet != nullptr && commandCount != nullptr &&
               commandGet != nullptr && setDataMode != nullptr && clearLogs != nullptr &&
               holdGet != nullptr;
    }
};

std::atomic<std::uint64_t> g_errorReports{0};
void countError(int, VELMORA_ERRNUM code, const char16_t*) {
    if (g_errorReports.fetch_add(1) < 5) {
        std::printf("  error reported: %d\n", static_cast<int>(code));
    }
}

struct ReaderResult {
    std::uint64_t samples = 0;
    std::uint64_t overflows = 0;   // reads failing with 769, 770 or 772
    std::uint64_t otherErrors = 0; // any other failed read
    int firstError = 0;
};

struct RunResult {
    bool started = false;
    std::uint64_t overflows = 0;
    std::uint64_t otherErrors = 0;
    std::uint64_t least = 0;
    std::uint64_t most = 0;
    long long rowsSent = 0;
    bool moduleOverflowed = false;
    std::vector<double> latenciesMs;
    std::vector<double> holdLatenciesMs;
    std::uint64_t holdsUnseen = 0; // holding-level changes whose code the module did not show
    double wall = 0.0;
    double cpu = 0.0;
};

RunResult run(int h, const std::string& serial, const Simulator& sim, int channels, int ngains,
              double seconds, double speed) {
    RunResult out;
    sim.setPacing(FPSIM_PACE_REALTIME, speed);
    std::atomic<bool> stopped{false};
    std::mutex startMutex;
    std::condition_variable startCondition;
    bool released = false;
    std::vector<ReaderResult> results(static_cast<std::size_t>(channels));
    std::vector<std::thread> readers;
    readers.reserve(static_cast<std::size_t>(channels));
    // The readers are made before the start and wait for it.
    for (int c = 0; c < channels; ++c) {
        readers.emplace_back([&, c] {
            std::vector<double> buffer(kReadSamples);
            {
                std::unique_lock<std::mutex> lock(startMutex);
                startCondition.wait(lock, [&] { return released; });
            }
            ReaderResult& r = results[static_cast<std::size_t>(c)];
            for (;;) {
                unsigned int got = 0;
                unsigned long long first = 0;
                bool last = false;
                const VELMORA_ERRNUM code =
                    velmora_acquire_read_d(h, c, kReadSamples, buffer.data(), &got, &first, &last);
                if (code != VELMORA_ERR_OK) {
                    if (code == VELMORA_ERR_HW_BUFFER_OVERFLOW ||
                        code == VELMORA_ERR_SW_BUFFER_OVERFLOW ||
                        code == VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) {
                        ++r.overflows;
                    } else {
                        ++r.otherErrors;
                    }
                    if (r.firstError == 0) {
                        r.firstError = code;
                    }
                    if (stopped.load()) {
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                r.samples += got;
                // A continuous run ends only with the stop; an empty read that ends a run before
                // it (the previous run's end) is passed over.
                if (got == 0 && stopped.load()) {
                    return;
                }
                if (got == 0 && last) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    auto release = [&] {
        {
            const std::lock_guard<std::mutex> lock(startMutex);
            released = true;
        }
        startCondition.notify_all();
    };

    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const VELMORA_ERRNUM startCode = velmora_acquire_start(h, 1, true, false, false, false);
    if (startCode != VELMORA_ERR_OK) {
        std::printf("velmora_acquire_start refused: %d\n", startCode);
        stopped.store(true);
        release();
        for (auto& t : readers) {
            t.join();
        }
        return out;
    }
    out.started = true;
    release();

    // A setting change every 50 to 101 ms, a gain change and a holding-level change in turn (a
    // random pause, so that changes meet the module's block reads at every phase; the seed is
    // fixed), gains on channels taken in turn: for a gain, the time from the call until the
    // module took the first command of it, by the module's own receive time.
    std::thread setter([&] {
        int channel = 0;
        int gain = 0;
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> pauseUs(50000, 101200);
        sim.clearLogs(serial.c_str());
        bool holdTurn = false;
        // Every run starts from 0 V (untimed), so that each change moves the level.
        double hold = 0.0;
        velmora_stimulus_set_hold(h, hold, 0);
        while (!stopped.load() && std::getenv("SOAK_NO_SETTINGS") == nullptr) {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
            holdTurn = !holdTurn;
            if (holdTurn) {
                // The holding level of stimulus 0 between 0 and 10 mV: the call returns once
                // the module took the level's trigger; the module's slot codes show it.
                hold = hold == 0.0 ? 0.01 : 0.0;
                std::vector<int> before(16, -1);
                for (int slot = 0; slot < 16; ++slot) {
                    sim.holdGet(serial.c_str(), slot, &before[static_cast<std::size_t>(slot)]);
                }
                const auto h0 = std::chrono::steady_clock::now();
                if (velmora_stimulus_set_hold(h, hold, 0) != VELMORA_ERR_OK) {
                    continue;
                }
                const auto h1 = std::chrono::steady_clock::now();
                bool seen = false;
                for (int slot = 0; slot < 16 && !seen; ++slot) {
                    int code = -1;
                    seen = sim.holdGet(serial.c_str(), slot, &code) == FPSIM_OK &&
                           code != before[static_cast<std::size_t>(slot)];
                }
                if (stopped.load()) {
                    break;
                }
                if (seen) {
                    out.holdLatenciesMs.push_back(
                        std::chrono::duration<double, std::milli>(h1 - h0).count());
                } else {
                    ++out.holdsUnseen;
                }
                continue;
            }
            gain = ngains > 1 ? 1 - gain : 0;
            const auto t0 = std::chrono::steady_clock::now();
            if (velmora_chan_set_gain(h, channel, gain) != VELMORA_ERR_OK) {
                continue;
            }
            // The first command taken after the call: a packet of the previous change that the
            // module took after its log was emptied is not this change's.
            const long long t0Ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
            fpsim_command first{};
            bool taken = false;
            for (;;) {
                const int count = sim.commandCount(serial.c_str());
                for (int i = 0; i < count && !taken; ++i) {
                    taken = sim.commandGet(serial.c_str(), i, &first) == FPSIM_OK &&
                            first.received_ns >= t0Ns;
                }
                if (taken || stopped.load()) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            // The module's logs are bounded: empty them (outside the timed span), so that the
            // next change is the next entry.
            sim.clearLogs(serial.c_str());
            if (!stopped.load() && taken) {
                const auto t1 = std::chrono::steady_clock::time_point(
                    std::chrono::nanoseconds(first.received_ns));
                out.latenciesMs.push_back(
                    std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
            channel = (channel + 1) % channels;
        }
    });

    std::printf("%6s %10s %12s %10s %s\n", "t_s", "rss_MiB", "rows_sent", "cpu_s", "fifo");
    for (int t = 5; t <= static_cast<int>(seconds); t += 5) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        fpsim_acquisition_info info{};
        sim.acquisitionGet(serial.c_str(), &info);
        std::printf("%6d %10.1f %12lld %10.2f %s\n", t, residentMiB(), info.samples_sent,
                    processCpuSeconds() - cpuBefore, info.overflowed ? "overflowed" : "");
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
    const auto stopCall = std::chrono::steady_clock::now();
    const VELMORA_ERRNUM stopCode = velmora_acquire_stop(h);
    const double stopSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopCall).count();
    stopped.store(true);
    out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    setter.join();
    for (auto& t : readers) {
        t.join();
    }
    out.cpu = processCpuSeconds() - cpuBefore;
    fpsim_acquisition_info info{};
    sim.acquisitionGet(serial.c_str(), &info);
    out.rowsSent = info.samples_sent;
    out.moduleOverflowed = info.overflowed != 0;
    out.least = ~0ULL;
    int firstError = 0;
    for (const ReaderResult& r : results) {
        out.overflows += r.overflows;
        out.otherErrors += r.otherErrors;
        out.least = std::min(out.least, r.samples);
        out.most = std::max(out.most, r.samples);
        if (firstError == 0) {
            firstError = r.firstError;
        }
    }
    std::printf("speed %.0fx: stop %d (%.2f s); wall %.1f s; rows sent %lld%s; failed reads: "
                "%llu overflow, %llu other (first %d)\n",
                speed, stopCode, stopSeconds, out.wall, out.rowsSent,
                out.moduleOverflowed ? " (the module's FIFO overflowed)" : "",
                static_cast<unsigned long long>(out.overflows),
                static_cast<unsigned long long>(out.otherErrors), firstError);
    std::printf("  samples per reader %llu..%llu of %lld; process cpu %.1f s (%.2f cores); "
                "rss %.1f MiB\n",
                static_cast<unsigned long long>(out.least),
                static_cast<unsigned long long>(out.most), out.rowsSent, out.cpu,
                out.cpu / out.wall, residentMiB());
    std::printf("  gain change to module: %zu changes, p50 %.2f ms, p99 %.2f ms, largest %.2f ms\n",
                out.latenciesMs.size(), percentile(out.latenciesMs, 0.5),
                percentile(out.latenciesMs, 0.99), percentile(out.latenciesMs, 1.0));
    std::printf("  holding level to module: %zu changes (%llu not seen), p50 %.2f ms, p99 %.2f "
                "ms, largest %.2f ms\n",
                out.holdLatenciesMs.size(), static_cast<unsigned long long>(out.holdsUnseen),
                percentile(out.holdLatenciesMs, 0.5), percentile(out.holdLatenciesMs, 0.99),
                percentile(out.holdLatenciesMs, 1.0));
    std::fflush(stdout);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    std::vector<double> speeds;
    for (int i = 2; i < argc; ++i) {
        speeds.push_back(std::atof(argv[i]));
    }
    if (speeds.empty()) {
        speeds = {2, 3, 4, 5, 6, 8, 10, 12, 16, 20};
    }

    int count = 0;
    if (velmora_enumerate(&count) != VELMORA_ERR_OK) {
        std::printf("velmora_enumerate failed\n");
        return 1;
    }
    int index = -1;
    velmora_hw_props props{};
    for (int i = 0; i < count; ++i) {
        velmora_hw_props p{};
        if (velmora_enumerate_get(i, &p) == VELMORA_ERR_OK && p.nchans > props.nchans) {
            props = p;
            index = i;
        }
    }
    Simulator sim;
    if (index < 0 || !sim.bind()) {
        std::printf("no simulated FPGA module found\n");
        return 1;
    }
    std::string serial;
    for (const char16_t* s = props.serial_number; *s != 0 && serial.size() < 32; ++s) {
        serial.push_back(static_cast<char>(*s));
    }
    int h = -1;
    const VELMORA_ERRNUM openCode = velmora_initialize(&h, index);
    if (openCode != VELMORA_ERR_OK) {
        std::printf("velmora_initialize failed: %d\n", openCode);
        return 1;
    }
    velmora_error_set_callback(h, countError);
    // The module's counting pattern: the simulator computes its cell model inside the reads,
    // on the acquisition thread, and cannot do that for 384 channels in real time
    // (SOAK_CELLS=1 shows it).
    const bool cells = std::getenv("SOAK_CELLS") != nullptr;
    sim.setDataMode(serial.c_str(), cells ? FPSIM_DATA_CELL : FPSIM_DATA_PATTERN);
    const double rate = 1.0 / props.sample_period_min;
    std::printf("fpga soak: %s, %d channels x %.0f Hz (%.1f MB/s), read block %d rows "
                "(%.1f ms)\n",
                serial.c_str(), props.nchans, rate, props.nchans * 2.0 * rate / 1e6, kBlockRows,
                kBlockRows * 1e3 / rate);

    std::printf("\n-- real time, %.0f s\n", seconds);
    const RunResult realTime = run(h, serial, sim, props.nchans, props.ngains, seconds, 1.0);
    // The module counts a row as sent with its first word; the row cut by the stop is read by
    // no one.
    const bool realTimeClean = realTime.started && realTime.overflows == 0 &&
                               realTime.otherErrors == 0 && !realTime.moduleOverflowed &&
                               static_cast<long long>(realTime.least) + 1 >= realTime.rowsSent &&
                               static_cast<long long>(realTime.most) <= realTime.rowsSent;

    double fastestClean = realTimeClean ? 1.0 : 0.0;
    if (realTimeClean) {
        for (const double speed : speeds) {
            std::printf("\n-- speed %.0fx, 10 s\n", speed);
            const RunResult r = run(h, serial, sim, props.nchans, props.ngains, 10.0, speed);
            if (!r.started || r.overflows != 0 || r.otherErrors != 0 || r.moduleOverflowed) {
                break;
            }
            fastestClean = speed;
        }
    }
    sim.setPacing(FPSIM_PACE_REALTIME, 1.0);
    velmora_finalize(h);
    std::printf("\nreal time: %s; highest speed factor without an overflow: %.0fx; errors "
                "reported %llu\n",
                realTimeClean ? "no failed read, every sample read" : "FAILED", fastestClean,
                static_cast<unsigned long long>(g_errorReports.load()));
    return realTimeClean ? 0 : 2;
}
