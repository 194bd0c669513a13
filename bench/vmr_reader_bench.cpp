// The recording reader through the vmrr_ exports, beside a peer measured in the same run:
//
//   opening an unfinished one-channel file (its frames found by walking them), in processor
//   time and read system calls, beside one pass of read() over the same file in 64 KiB pieces:
//     "writer, 1 sample per frame"  a version-1 recording the writer left at 1 sample per frame
//     "crafted, 5-byte frames"      a file of 5-byte frames that do not decode
//   reading every channel of the real recordings with vmrr_read_i, in frames of 16,384 samples,
//   beside decoding the same channel blocks in memory with the version-1 codec alone (the
//   reader's cost beyond the codec: finding, checking and reading the blocks).
//
// A plain program:  vmr_reader_bench [megabytes [repetitions [folder]]]     (10 3 /dev/shm)
// Read system calls come from /proc/self/io (syscr); "-" when it cannot be read.
#include "vmr.h"
#include "vmr/vmr_file.h"
#include "vmr/vmr_v1.h"

#include "process_usage.h"
#include "vmr_bench_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace OrvanecAPI;

namespace {

using bytes = std::vector<std::uint8_t>;

// Read system calls of this process so far; -1 when /proc/self/io cannot be read.
long read_calls() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (f == nullptr) {
        return -1;
    }
    long value = -1;
    char name[64];
    long v = 0;
    while (std::fscanf(f, "%63[^:]: %ld\n", name, &v) == 2) {
        if (std::strcmp(name, "syscr") == 0) {
            value = v;
        }
    }
    std::fclose(f);
    return value;
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A finished one-channel version-1 recording of n samples at per_frame samples per frame.
bool write_recording(const std::string& path, std::size_t n, std::uint32_t per_frame) {
    std::vector<std::int16_t> s(n);
    std::uint32_t x = 1;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(x >> 16);
    }
    int h = -1;
    if (vmrw_initialize(&h, path.c_str(), 1, 1, 1e-4, 16, per_frame) != 0 ||
        vmrw_start_writing_frames(h) != 0) {
        return false;
    }
    const bool ok = vmrw_write_samples(h, 0, s.data(), static_cast<std::uint32_t>(n)) == 0;
    return vmrw_finalize(h) == 0 && ok;
}

// The same file as the writer leaves it when stopped before finalising: no index or trailer,
// total_samples and index_offset 0.
bytes unfinished(const bytes& finished) {
    const auto at = static_cast<std::size_t>(vmr_load_le64(finished.data() + 31));
    bytes b(finished.begin(), finished.begin() + static_cast<long>(at));
    std::fill(b.begin() + 19, b.begin() + 27, 0);
    std::fill(b.begin() + 31, b.begin() + 39, 0);
    return b;
}

struct Cost {
    double seconds = 0;
    long reads = -1;
    bool ok = true;
};

Cost open_cost(const std::string& path, std::uint64_t& total) {
    Cost cost;
    std::fflush(stdout);
    const long reads = read_calls();
    const double start = velmora_bench::processCpuSeconds();
    int h = -1;
    // The reader prints a line for an unfinished file: out of the way, to /dev/null.
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    cost.ok = vmrr_open(&h, path.c_str()) == 0;
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    vmr_file_info info{};
    cost.ok = cost.ok && vmrr_get_info(h, &info) == 0;
    total = info.total_samples;
    vmrr_close(h);
    cost.seconds = velmora_bench::processCpuSeconds() - start;
    const long after = read_calls();
    cost.reads = reads < 0 || after < 0 ? -1 : after - reads;
    return cost;
}

Cost read_pass_cost(const std::string& path) {
    Cost cost;
    const long reads = read_calls();
    const double start = velmora_bench::processCpuSeconds();
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<std::uint8_t> piece(65536);
    unsigned sum = 0;
    ssize_t got = 0;
    while ((got = ::read(fd, piece.data(), piece.size())) > 0) {
        for (ssize_t i = 0; i < got; i += 64) {
            sum += piece[static_cast<std::size_t>(i)];
        }
    }
    ::close(fd);
    cost.ok = got == 0 && sum != 1; // keeps the sum
    cost.seconds = velmora_bench::processCpuSeconds() - start;
    const long after = read_calls();
    cost.reads = reads < 0 || after < 0 ? -1 : after - reads;
    return cost;
}

std::string calls(long n) { return n < 0 ? "-" : std::to_string(n); }

void report_open(const char* name, const std::string& path, int repetitions) {
    Cost best_open;
    Cost best_pass;
    std::uint64_t total = 0;
    bool ok = true;
    for (int r = 0; r < repetitions; ++r) {
        const Cost open = open_cost(path, total);
        const Cost pass = read_pass_cost(path);
        ok = ok && open.ok && pass.ok;
        if (r == 0 || open.seconds < best_open.seconds) {
            best_open = open;
        }
        if (r == 0 || pass.seconds < best_pass.seconds) {
            best_pass = pass;
        }
    }
    const double mb = static_cast<double>(read_file(path).size()) / 1e6;
    std::printf("%-28s %7.2f MB  open %8.3f s (%.3f s per 10 MB), %9s reads, %llu samples  |"
                "  read pass %6.3f s, %5s reads  |  ratio %7.1f%s\n",
                name, mb, best_open.seconds, best_open.seconds * 10 / mb,
                calls(best_open.reads).c_str(), static_cast<unsigned long long>(total),
                best_pass.seconds, calls(best_pass.reads).c_str(),
                best_open.seconds / std::max(best_pass.seconds, 1e-9), ok ? "" : "  FAILED");
}

// Every channel of every real recording read through vmrr_read_i, against the same channel
// blocks decoded in memory by the codec alone.
void report_reads(const std::string& folder, int repetitions) {
    constexpr std::uint32_t per_frame = 16384;
    const auto recordings = velmora_bench::load_ephys(VMR_EPHYS_DIR);
    if (recordings.empty()) {
        std::printf("reads: no recordings in %s\n", VMR_EPHYS_DIR);
        return;
    }
    double reader_best = 0;
    double codec_best = 0;
    std::size_t samples = 0;
    bool ok = true;
    const std::string path = folder + "/vmr_reader_bench_read_" + std::to_string(::getpid());
    std::vector<std::string> paths;
    std::vector<bytes> blocks; // per recording and channel, frame by frame
    for (std::size_t r = 0; r < recordings.size(); ++r) {
        const auto& rec = recordings[r];
        const std::string p = path + "_" + std::to_string(r) + ".vmr";
        int h = -1;
        const auto channels = static_cast<std::uint16_t>(rec.channels.size());
        ok = ok && vmrw_initialize(&h, p.c_str(), channels, 1, 1e-4, 16, per_frame) == 0 &&
             vmrw_start_writing_frames(h) == 0;
        const std::size_t n = rec.channels[0].size();
        for (std::uint16_t c = 0; c < channels; ++c) {
            ok = ok && vmrw_write_samples(h, c, rec.channels[c].data(),
                                          static_cast<std::uint32_t>(n)) == 0;
        }
        ok = vmrw_finalize(h) == 0 && ok;
        paths.push_back(p);
        for (std::uint16_t c = 0; c < channels; ++c) {
            for (std::size_t first = 0; first < n; first += per_frame) {
                const auto m =
                    static_cast<std::uint32_t>(std::min<std::size_t>(per_frame, n - first));
                bytes block;
                vmr_v1_encode(16, rec.channels[c].data() + first, m, block);
                blocks.push_back(std::move(block));
            }
            samples += n;
        }
    }
    std::vector<std::int16_t> out(per_frame);
    constexpr int passes = 20; // over all recordings, in each repetition
    for (int rep = 0; rep < repetitions; ++rep) {
        // The reader: open, every channel in frame-sized pieces, close.
        double start = velmora_bench::processCpuSeconds();
        for (std::size_t pr = 0; pr < passes * recordings.size(); ++pr) {
            const std::size_t r = pr % recordings.size();
            int h = -1;
            ok = ok && vmrr_open(&h, paths[r].c_str()) == 0;
            const std::size_t n = recordings[r].channels[0].size();
            for (std::size_t c = 0; c < recordings[r].channels.size(); ++c) {
                for (std::size_t first = 0; first < n; first += per_frame) {
                    const auto m =
                        static_cast<std::uint32_t>(std::min<std::size_t>(per_frame, n - first));
                    ok = ok && vmrr_read_i(h, static_cast<int>(c), first, m, out.data()) == 0;
                }
            }
            vmrr_close(h);
        }
        const double reader = velmora_bench::processCpuSeconds() - start;
        // The codec alone on the same blocks.
        start = velmora_bench::processCpuSeconds();
        for (int pass = 0; pass < passes; ++pass) {
            std::size_t b = 0;
            for (const auto& rec : recordings) {
                const std::size_t n = rec.channels[0].size();
                for (std::size_t c = 0; c < rec.channels.size(); ++c) {
                    for (std::size_t first = 0; first < n; first += per_frame, ++b) {
                        const auto m =
                            static_cast<std::uint32_t>(std::min<std::size_t>(per_frame, n - first));
                        const bytes& block = blocks[b];
                        ok =
                            ok && vmr_v1_decode(block.data(), block.size(), m, out.data(), nullptr);
                    }
                }
            }
        }
        const double codec = velmora_bench::processCpuSeconds() - start;
        if (rep == 0 || reader < reader_best) {
            reader_best = reader;
        }
        if (rep == 0 || codec < codec_best) {
            codec_best = codec;
        }
    }
    for (const auto& p : paths) {
        ::unlink(p.c_str());
    }
    samples *= passes;
    std::printf("reads: %zu samples of %zu recordings through vmrr_read_i %.4f s (%.0f Msamples/s)"
                "  |  codec alone %.4f s (%.0f Msamples/s)  |  ratio %.2f%s\n",
                samples, recordings.size(), reader_best, samples / reader_best / 1e6, codec_best,
                samples / codec_best / 1e6, reader_best / codec_best, ok ? "" : "  FAILED");
}

} // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 10;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string folder = argc > 3 ? argv[3] : "/dev/shm";
    if (megabytes <= 0 || repetitions <= 0) {
        std::fprintf(stderr, "usage: %s [megabytes [repetitions [folder]]]\n", argv[0]);
        return 2;
    }
    const std::string base = folder + "/vmr_reader_bench_" + std::to_string(::getpid());

    // The writer's file: a version-1 frame of one sample takes 8 bytes (table 4, block 4).
    const std::string written = base + "_written.vmr";
    const auto n = static_cast<std::size_t>(megabytes * 1e6 / 8);
    if (!write_recording(written, n, 1)) {
        std::fprintf(stderr, "writing the recording failed\n");
        return 1;
    }
    write_file(written, unfinished(read_file(written)));

    // The crafted file: the writer's header, then 5-byte frames (a table of one end offset, 5,
    // and one byte of block, which does not decode).
    const std::string crafted = base + "_crafted.vmr";
    bytes c = read_file(written);
    c.resize(vmr_fixed_header_size + 4 + 8 + 1 + 3); // empty metadata, a scale, label "Ch1"
    const auto frames = static_cast<std::size_t>(megabytes * 1e6 / 5);
    c.reserve(c.size() + frames * 5);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t frame[5] = {5, 0, 0, 0, static_cast<std::uint8_t>(f)};
        c.insert(c.end(), frame, frame + 5);
    }
    write_file(crafted, c);

    std::printf("opening unfinished files (best of %d; processor time of the whole process)\n",
                repetitions);
    report_open("writer, 1 sample per frame", written, repetitions);
    report_open("crafted, 5-byte frames", crafted, repetitions);
    ::unlink(written.c_str());
    ::unlink(crafted.c_str());
    report_reads(folder, repetitions);
    return 0;
}
