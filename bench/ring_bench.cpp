// The acquisition ring between two threads against memcpy of the same bytes, in the same run:
//   RingSpsc/<ring KiB>: a producer thread reserves 64 KiB blocks, copies a source block into
//     each (as a transfer writes into the ring) and commits it; the consumer takes each
//     stretch with read_span, copies it out (as a decoder reads it) and consumes it
//   Memcpy: the same bytes copied once in 64 KiB blocks on one thread
//   HandOff/<storage KiB>: the floor of any two-thread hand-over on this machine: the same two
//     copies through fixed 64 KiB slots, each with one atomic full flag and nothing else (no
//     positions, no wrap, no partial blocks)
// Rates are bytes through per second; after the runs the program prints the ratio of each
// ring size to memcpy (above 1.00x the ring moves bytes faster than one copy) and to the
// hand-over floor of the same storage size (1.00x: the ring costs nothing beyond the transfer
// between the two cores).
#include "vmu/circular_buffer.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using OrvanecAPI::CircularBuffer;

namespace {

constexpr std::size_t block = 64 * 1024;
constexpr std::size_t blocks_per_pass = 1024; // 64 MiB per pass

void RingSpsc(benchmark::State& state) {
    const auto ring_bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    CircularBuffer<unsigned char> ring;
    ring.resize(ring_bytes);
    std::vector<unsigned char> source(block, 0x5A);
    std::vector<unsigned char> sink(block);
    for (auto _ : state) {
        std::thread producer([&] {
            for (std::size_t b = 0; b < blocks_per_pass;) {
                unsigned char* region = ring.reserve(block);
                if (region == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                std::memcpy(region, source.data(), block);
                ring.commit(region + block);
                ++b;
            }
        });
        std::size_t received = 0;
        while (received < block * blocks_per_pass) {
            auto span = ring.read_span();
            if (span.empty()) {
                // The producer may stand at back_ptr: consuming the empty stretch wraps.
                ring.consume(span.data());
                std::this_thread::yield();
                continue;
            }
            std::size_t done = 0;
            while (done < span.size()) {
                const std::size_t n = std::min(block, span.size() - done);
                std::memcpy(sink.data(), span.data() + done, n);
                done += n;
            }
            benchmark::DoNotOptimize(sink.data());
            ring.consume(span.data() + span.size());
            received += span.size();
        }
        producer.join();
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * block * blocks_per_pass));
}
BENCHMARK(RingSpsc)->Arg(256)->Arg(1024)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

void Memcpy(benchmark::State& state) {
    // Source and destination as far apart in memory as the ring's copies are: a ring-sized
    // source walked block by block into one block of destination.
    std::vector<unsigned char> source(1024 * 1024, 0x5A);
    std::vector<unsigned char> sink(block);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocks_per_pass; ++b) {
            std::memcpy(sink.data(), source.data() + (b % 16) * block, block);
            benchmark::DoNotOptimize(sink.data());
        }
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * block * blocks_per_pass));
}
BENCHMARK(Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

void HandOff(benchmark::State& state) {
    const std::size_t slots = static_cast<std::size_t>(state.range(0)) * 1024 / block;
    std::vector<unsigned char> storage(slots * block);
    std::vector<std::atomic<bool>> full(slots);
    std::vector<unsigned char> source(block, 0x5A);
    std::vector<unsigned char> sink(block);
    for (auto _ : state) {
        std::thread producer([&] {
            for (std::size_t b = 0; b < blocks_per_pass; ++b) {
                auto& flag = full[b % slots];
                while (flag.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                std::memcpy(storage.data() + (b % slots) * block, source.data(), block);
                flag.store(true, std::memory_order_release);
            }
        });
        for (std::size_t b = 0; b < blocks_per_pass; ++b) {
            auto& flag = full[b % slots];
            while (!flag.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            std::memcpy(sink.data(), storage.data() + (b % slots) * block, block);
            benchmark::DoNotOptimize(sink.data());
            flag.store(false, std::memory_order_release);
        }
        producer.join();
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * block * blocks_per_pass));
}
BENCHMARK(HandOff)->Arg(256)->Arg(1024)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

using velmora_bench::RatioReporter;

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto peer = reporter.rates.find("Memcpy/real_time");
    if (peer == reporter.rates.end()) {
        return 0;
    }
    std::printf("\nRatios to memcpy of the same bytes:\n");
    for (const auto& [name, rate] : reporter.rates) {
        if (name.rfind("RingSpsc", 0) == 0) {
            std::printf("  %-28s %8.2f GB/s  Memcpy %8.2f GB/s  ratio %5.2fx\n", name.c_str(),
                        rate / 1e9, peer->second / 1e9, rate / peer->second);
        }
    }
    std::printf("\nRatios to the two-thread hand-over floor of the same storage size:\n");
    for (const auto& [name, rate] : reporter.rates) {
        if (name.rfind("RingSpsc", 0) != 0) {
            continue;
        }
        const auto floor = reporter.rates.find("HandOff" + name.substr(8));
        if (floor != reporter.rates.end()) {
            std::printf("  %-28s %8.2f GB/s  HandOff %8.2f GB/s  ratio %5.2fx (floor/memcpy "
                        "%5.2fx)\n",
                        name.c_str(), rate / 1e9, floor->second / 1e9, rate / floor->second,
                        floor->second / peer->second);
        }
    }
    return 0;
}
