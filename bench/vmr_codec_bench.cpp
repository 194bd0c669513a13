// Speed and size of the recording codecs on the real recordings, each beside a general
// compressor measured in the same run on the same samples' first differences:
//   version-1 decode (one thread)  vs  LZ4 decompression, and vs LZ4 decompression followed by
//                                      the running sum the decoder uses (both end with samples)
//   version-1 encode               vs  zstd level 1 compression
//   version-0 decode               vs  zstd level 3 decompression
//   version-1 decode of a 262,144-sample frame on the thread group vs one thread
//   version-1 decode on the path chosen at the first decode vs the fastest of the paths measured
//   the trial that makes that choice (its cost, and the share of trials choosing each path)
// After the benchmarks the program prints the ratios and a table of compressed sizes beside
// zstd level 3 (first differences) and FLAC.
#include "vmr/vmr_v0.h"
#include "vmr/vmr_v1.h"
#include "vmr/vmr_v1_paths.h"

#include "ratio_reporter.h"
#include <FLAC/stream_encoder.h>

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace OrvanecAPI;

namespace {

// The codecs and their peers are cut at this same size, and the one-frame output buffers below are
// sized from it, so a longer frame would not fit them. A channel of 40,000 samples becomes frames
// of 16,384, 16,384 and 7,232.
constexpr std::uint32_t frame_samples = 16384; // the library's own frame size
// Sixteen times frame_samples, so that one frame holds enough work to be shared between threads.
constexpr std::uint32_t big_frame = 262144;

// Every channel of one recording has the same length, and diffs has the same shape as channels.
// Registered benchmarks keep a pointer to a Recording, so it must stay where it is until they have
// run.
struct Recording {
    std::string name;
    int rate = 0;
    std::vector<std::vector<std::int16_t>> channels;
    std::vector<std::vector<std::int16_t>> diffs; // first differences, per channel
    std::size_t samples = 0;                      // over all channels
};

// Filled by load before main registers anything. Growing the vector later could move its elements
// and leave the registered benchmarks with dangling pointers.
std::vector<Recording>& recordings() {
    static std::vector<Recording> all;
    return all;
}

// Appends one Recording for each manifest line that parses and whose data file has the size the
// line promises. Other lines are passed over without a message, so a heading row does no harm;
// main notices only when nothing at all was loaded.
void load(const std::string& dir) {
    std::ifstream manifest(dir + "/MANIFEST.tsv");
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream f(line);
        Recording rec;
        int channels = 0;
        // Read as a double because a rate written with a decimal point would stop an integer read
        // at the point and make the length field fail. The fraction is cut off when the rate is
        // stored.
        double rate = 0;
        std::size_t length = 0;
        if (!(f >> rec.name >> channels >> rate >> length) || channels <= 0) {
            continue;
        }
        std::ifstream in(dir + "/" + rec.name + ".i16", std::ios::binary);
        // The extra parentheses round the first iterator keep this from being parsed as a function
        // declaration.
        std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        // The indexing below relies on this exact size: length times channels samples of two
        // bytes. A file that could not be opened reads as empty and so fails the test for any
        // length above zero.
        if (raw.size() != length * static_cast<std::size_t>(channels) * 2) {
            continue;
        }
        rec.rate = static_cast<int>(rate);
        rec.channels.assign(static_cast<std::size_t>(channels), {});
        rec.diffs.assign(static_cast<std::size_t>(channels), {});
        for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
            auto& s = rec.channels[c];
            s.resize(length);
            for (std::size_t i = 0; i < length; ++i) {
                // Samples are interleaved, with one sample of every channel per time step. With 4
                // channels, sample 3 of channel 1 is sample 3 * 4 + 1 = 13 of the file and starts
                // at byte 26.
                const std::size_t at = 2 * (i * static_cast<std::size_t>(channels) + c);
                // The casts to an unsigned byte stop a negative char from spreading its sign over
                // the other byte. Bytes FE FF give 0xFFFE, which is -2 as a 16-bit sample.
                s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[at]) |
                                                 static_cast<std::uint8_t>(raw[at + 1]) << 8);
            }
            auto& d = rec.diffs[c];
            d.resize(length);
            for (std::size_t i = 0; i < length; ++i) {
                // The subtraction is done in int and then wrapped to 16 bits. A step from -30000
                // to 30000 is 60000 and is stored as -5536; adding that to -30000 in 16-bit
                // arithmetic gives 30000 again, so no information is lost.
                d[i] = static_cast<std::int16_t>(s[i] - (i == 0 ? 0 : s[i - 1]));
            }
        }
        rec.samples = length * static_cast<std::size_t>(channels);
        recordings().push_back(std::move(rec));
    }
}

// One channel cut into frames, encoded.
struct Encoded {
    // Holds the frames of all channels, channel after channel, with no mark where one channel
    // ends. Entry i belongs with entry i of counts, which the decoders need because they are told
    // the sample count by the caller.
    std::vector<std::vector<std::uint8_t>> frames; // per channel frame, in order
    std::vector<std::uint32_t> counts;             // samples of each
    std::size_t bytes = 0;
};

// Cuts each channel separately, so a frame never spans two channels and the last frame of a
// channel may be short. The encode callback receives the samples, their count and an empty vector
// to fill; bytes adds up what it produced.
template <class Encode>
Encoded encode_frames(const Recording& rec, std::uint32_t per_frame, Encode encode) {
    Encoded out;
    for (const auto& s : rec.channels) {
        for (std::size_t at = 0; at < s.size(); at += per_frame) {
            // The template argument is spelled out because the two operands may differ in type,
            // which std::min would not accept otherwise.
            const auto n =
                static_cast<std::uint32_t>(std::min<std::size_t>(per_frame, s.size() - at));
            std::vector<std::uint8_t> e;
            encode(s.data() + at, n, e);
            out.bytes += e.size();
            out.frames.push_back(std::move(e));
            out.counts.push_back(n);
        }
    }
    return out;
}

Encoded encode_v1(const Recording& rec, std::uint32_t per_frame = frame_samples) {
    return encode_frames(rec, per_frame, [](const std::int16_t* s, std::uint32_t n, auto& e) {
        vmr_v1_encode(16, s, n, e);
    });
}

Encoded encode_v0(const Recording& rec) {
    return encode_frames(rec, frame_samples, [](const std::int16_t* s, std::uint32_t n, auto& e) {
        vmr_v0_encode(16, s, n, e);
    });
}

// Throughput on both sides of every comparison is counted in these uncompressed bytes, not in
// compressed ones. That is what makes the rates of different codecs comparable.
std::size_t raw_bytes(const Recording& rec) { return rec.samples * sizeof(std::int16_t); }

// ---- Version 1 against LZ4 ------------------------------------------------------------

// Version-1 decode on one path (the one chosen at load unless a benchmark names another).
void v1_decode_bench(benchmark::State& state, const Recording* rec, vmr_v1_decoder path) {
    // The path is a shared setting rather than an argument of vmr_v1_decode, so it has to be
    // selected before the loop and put back afterwards.
    if (!vmr_v1_use_decoder(path)) {
        state.SkipWithError("this processor cannot run the path");
        return;
    }
    // Encoding happens before the timed loop, so only decoding is measured.
    const Encoded enc = encode_v1(*rec);
    std::vector<std::int16_t> out(frame_samples);
    for (auto _ : state) {
        for (std::size_t f = 0; f < enc.frames.size(); ++f) {
            // The null last argument means no thread group, which keeps this a single-thread
            // measurement.
            if (!vmr_v1_decode(enc.frames[f].data(), enc.frames[f].size(), enc.counts[f],
                               out.data(), nullptr)) {
                state.SkipWithError("decode failed");
            }
            // Makes the output count as used, so that the compiler cannot drop the decode as dead
            // work.
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(*rec)));
    // Restores the chosen path. Without this, later benchmarks that decode or call
    // vmr_v1_running_sum would run on whatever path was measured last.
    vmr_v1_use_decoder(vmr_v1_best_decoder());
}

void BM_V1Decode(benchmark::State& state, const Recording* rec) {
    v1_decode_bench(state, rec, vmr_v1_best_decoder());
}

// The trial that chooses the path at the first decode, run afresh each iteration: its cost, and
// in counters the share of trials that chose each path (on a busy machine, how steady it is).
void BM_V1PathTrial(benchmark::State& state) {
    // Local to the call, so each run of the benchmark counts its own trials. A path that no trial
    // chose has no entry and therefore gets no counter.
    std::map<vmr_v1_decoder, std::int64_t> chosen;
    for (auto _ : state) {
        ++chosen[vmr_v1_run_trial()];
    }
    for (const auto& [path, count] : chosen) {
        // The shares of one run add up to 1: if 950 of 1,000 trials pick a path, its counter reads
        // 0.95.
        state.counters[std::string("chose_") + vmr_v1_decoder_name(path)] =
            static_cast<double>(count) / static_cast<double>(state.iterations());
    }
}

// The same frames of first differences, compressed by LZ4 (outside the timed loop).
struct Lz4Frames {
    // Entry i of blocks unpacks to exactly sizes[i] bytes. The decompression benchmarks use that
    // number both as the output limit and as the expected result.
    std::vector<std::vector<char>> blocks;
    std::vector<int> sizes; // bytes of differences of each
};

Lz4Frames lz4_frames(const Recording& rec) {
    Lz4Frames out;
    for (const auto& d : rec.diffs) {
        for (std::size_t at = 0; at < d.size(); at += frame_samples) {
            // Counted in bytes, two per difference, so a full frame is 32,768. The cut points are
            // the same as those of encode_frames.
            const int n = static_cast<int>(std::min<std::size_t>(frame_samples, d.size() - at) * 2);
            std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(n)));
            const int size = LZ4_compress_default(reinterpret_cast<const char*>(d.data() + at),
                                                  block.data(), n, static_cast<int>(block.size()));
            // The block was allocated at the worst-case size. It must shrink to the bytes really
            // written, because LZ4_decompress_safe takes the block's size as the exact compressed
            // length.
            block.resize(static_cast<std::size_t>(size));
            out.blocks.push_back(std::move(block));
            out.sizes.push_back(n);
        }
    }
    return out;
}

void BM_Lz4Decompress(benchmark::State& state, const Recording* rec) {
    const Lz4Frames lz4 = lz4_frames(*rec);
    std::vector<char> out(frame_samples * 2);
    for (auto _ : state) {
        for (std::size_t b = 0; b < lz4.blocks.size(); ++b) {
            // The call returns the number of bytes produced, or a negative value on bad input, so
            // one comparison catches both an error and a short result.
            if (LZ4_decompress_safe(lz4.blocks[b].data(), out.data(),
                                    static_cast<int>(lz4.blocks[b].size()),
                                    lz4.sizes[b]) != lz4.sizes[b]) {
                state.SkipWithError("lz4 failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(*rec)));
}

// The fair peer of version-1 decode: LZ4 decompression of the differences, then the running sum
// the decoder in use applies (vmr_v1_running_sum), so that it too ends with samples. Each frame's
// differences start from 0, so the sum from 0 gives the frame's samples (checked before timing).
void BM_Lz4DecompressSum(benchmark::State& state, const Recording* rec) {
    const Lz4Frames lz4 = lz4_frames(*rec);
    std::vector<std::int16_t> diffs(frame_samples);
    std::vector<std::int16_t> out(frame_samples);
    // Unpacks block b into diffs and sums it into out, returning false if LZ4 fails. The check
    // before timing and the timed loop share it, so the work that was checked is the work that is
    // measured.
    const auto frame = [&](std::size_t b) {
        if (LZ4_decompress_safe(lz4.blocks[b].data(), reinterpret_cast<char*>(diffs.data()),
                                static_cast<int>(lz4.blocks[b].size()),
                                lz4.sizes[b]) != lz4.sizes[b]) {
            return false;
        }
        // The size is in bytes, so it is halved to give the number of differences: 32,768 bytes
        // are 16,384 of them.
        vmr_v1_running_sum(diffs.data(), static_cast<std::size_t>(lz4.sizes[b]) / 2, 0, out.data());
        return true;
    };
    // Block 0 opens channel 0, where the first stored difference is the sample itself, so a sum
    // from 0 must give that channel's first samples. The order of the two tests matters: out holds
    // nothing to compare until frame(0) has succeeded.
    if (!frame(0) ||
        !std::equal(out.begin(), out.begin() + lz4.sizes[0] / 2, rec->channels[0].begin())) {
        state.SkipWithError("the peer does not reproduce the samples");
        return;
    }
    for (auto _ : state) {
        for (std::size_t b = 0; b < lz4.blocks.size(); ++b) {
            if (!frame(b)) {
                state.SkipWithError("lz4 failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(*rec)));
}

// ---- Version 1 encode against zstd -1 ----------------------------------------------------

void BM_V1Encode(benchmark::State& state, const Recording* rec) {
    // Into one buffer of the largest encoded size, as zstd gets one of ZSTD_compressBound.
    std::vector<std::uint8_t> out(vmr_v1_max_encoded_size(frame_samples));
    for (auto _ : state) {
        for (const auto& s : rec->channels) {
            for (std::size_t at = 0; at < s.size(); at += frame_samples) {
                const auto n =
                    static_cast<std::uint32_t>(std::min<std::size_t>(frame_samples, s.size() - at));
                // This form of the encoder writes to a caller's buffer, unlike the one in
                // encode_v1 that fills a vector, so no allocation falls within the timed loop.
                // Each frame overwrites the one before.
                benchmark::DoNotOptimize(vmr_v1_encode(16, s.data() + at, n, out.data()));
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(*rec)));
}

// Times zstd at the given level on the ready-made differences, so computing them is not charged to
// zstd. One context serves all frames, which avoids setting up its working memory for every call;
// the unique_ptr frees it on return.
void zstd_compress_bench(benchmark::State& state, const Recording* rec, int level) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    std::vector<char> out(ZSTD_compressBound(frame_samples * 2));
    for (auto _ : state) {
        for (const auto& d : rec->diffs) {
            for (std::size_t at = 0; at < d.size(); at += frame_samples) {
                const std::size_t n = std::min<std::size_t>(frame_samples, d.size() - at) * 2;
                const std::size_t size =
                    ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), d.data() + at, n, level);
                // zstd reports errors as special values of the returned size, so the size has to
                // go through ZSTD_isError before it means anything.
                if (ZSTD_isError(size)) {
                    state.SkipWithError("zstd failed");
                }
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(*rec)));
}

void BM_Zstd1Compress(benchmark::State& state, const Recording* rec) {
    zstd_compress_bench(state, rec, 1);
}

// ---- Version 0 decode against zstd -3 decompression ----------------------------------------

void BM_V0Decode(benchmark::State& state, const Recording* rec) {
    // Into one buffer of a frame's samples, as zstd decompresses into one.
    const Encoded enc = encode_v0(*rec);
    std::vector<std::int16_t> out(frame_samples);
    for (auto _ : state) {
        for (std::size_t f = 0; f < enc.frames.size(); ++f) {
            if (!vmr_v0_decode(16, enc.frames[f].data(), enc.frames[f].size(), enc.counts[f],
                               out.data())) {
                state.SkipWithError("decode failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(*rec)));
}

void BM_Zstd3Decompress(benchmark::State& state, const Recording* rec) {
    std::vector<std::vector<char>> blocks;
    std::vector<std::size_t> sizes;
    for (const auto& d : rec->diffs) {
        for (std::size_t at = 0; at < d.size(); at += frame_samples) {
            const std::size_t n = std::min<std::size_t>(frame_samples, d.size() - at) * 2;
            std::vector<char> block(ZSTD_compressBound(n));
            // The arguments are evaluated before resize acts, so the compressor sees the full
            // worst-case capacity and the block is then cut to the compressed length.
            block.resize(ZSTD_compress(block.data(), block.size(), d.data() + at, n, 3));
            blocks.push_back(std::move(block));
            sizes.push_back(n);
        }
    }
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::vector<char> out(frame_samples * 2);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            // Comparing with the expected size also catches errors, since zstd's error codes are
            // huge size_t values that no frame's size equals.
            if (ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), blocks[b].data(),
                                    blocks[b].size()) != sizes[b]) {
                state.SkipWithError("zstd failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(*rec)));
}

// ---- Thread group ---------------------------------------------------------------------------

// All recordings' channels end to end, cut into frames of `per_frame` samples.
struct BigFrames {
    std::vector<std::vector<std::uint8_t>> frames;
    // Zero marks an entry of the cache that has not been built yet.
    std::uint32_t per_frame = 0;
    // Counts only the samples that went into whole frames, and is therefore the right base for
    // throughput.
    std::size_t samples = 0;
};

// Builds the frames of one size on first request and keeps them, because the benchmark library may
// call a benchmark several times and each thread count needs the same frames. References into a
// std::map stay valid when another size is added, so the returned one can be held.
const BigFrames& big_frames(std::uint32_t per_frame) {
    static std::map<std::uint32_t, BigFrames> cache;
    BigFrames& out = cache[per_frame];
    if (out.per_frame == 0) {
        out.per_frame = per_frame;
        std::vector<std::int16_t> all;
        for (const auto& rec : recordings()) {
            for (const auto& s : rec.channels) {
                // Joining the channels lets recordings with channels shorter than a big frame
                // still fill one. The jumps at the joins become part of the data being coded.
                all.insert(all.end(), s.begin(), s.end());
            }
        }
        // Only full frames are made, so per_frame is the sample count of each. From 600,000
        // samples, frames of 262,144 give two frames and leave out the last 75,712.
        for (std::size_t at = 0; at + per_frame <= all.size(); at += per_frame) {
            std::vector<std::uint8_t> e;
            vmr_v1_encode(16, all.data() + at, per_frame, e);
            out.frames.push_back(std::move(e));
            out.samples += per_frame;
        }
    }
    return out;
}

void BM_V1DecodeFrame(benchmark::State& state) {
    const auto per_frame = static_cast<std::uint32_t>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const BigFrames& frames = big_frames(per_frame);
    // The group is started once, outside the timed loop, as a reader does.
    std::unique_ptr<vmr_v1_thread_group> group;
    // With one thread the group stays null, so the baseline carries no cost of handing out work.
    if (threads > 1) {
        group = std::make_unique<vmr_v1_thread_group>(threads);
    }
    std::vector<std::int16_t> out(per_frame);
    for (auto _ : state) {
        for (const auto& f : frames.frames) {
            if (!vmr_v1_decode(f.data(), f.size(), per_frame, out.data(), group.get())) {
                state.SkipWithError("decode failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.samples * 2));
}

// ---- Ratios -----------------------------------------------------------------------------

using velmora_bench::RatioReporter;

// Prints nothing if either name has no rate, for instance when a filter on the command line left
// it out. This lets main ask for paths that were never registered.
void print_ratio(const RatioReporter& r, const std::string& ours, const std::string& peer) {
    const auto a = r.rates.find(ours);
    const auto b = r.rates.find(peer);
    if (a == r.rates.end() || b == r.rates.end()) {
        return;
    }
    // The rates are in bytes per second. Dividing by 2e6 turns them into millions of 16-bit
    // samples per second, so 8e9 prints as 4000.0.
    std::printf("  %-48s %8.1f MS/s  %-44s %8.1f MS/s  ratio %5.2fx\n", ours.c_str(),
                a->second / 2e6, peer.c_str(), b->second / 2e6, a->second / b->second);
}

// Compressed size of one recording with FLAC (level 5), all channels interleaved.
std::size_t flac_size(const Recording& rec) {
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    if (enc == nullptr) {
        return 0;
    }
    const auto channels = static_cast<unsigned>(rec.channels.size());
    FLAC__stream_encoder_set_channels(enc, channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, 16);
    FLAC__stream_encoder_set_sample_rate(enc, static_cast<unsigned>(rec.rate));
    FLAC__stream_encoder_set_compression_level(enc, 5);
    std::size_t bytes = 0;
    // Keeps no output: the callback only adds each chunk's length to the counter passed as client
    // data. It captures nothing, which is what lets it convert to the plain function pointer FLAC
    // expects.
    auto write = [](const FLAC__StreamEncoder*, const FLAC__byte[], size_t n, uint32_t, uint32_t,
                    void* client) -> FLAC__StreamEncoderWriteStatus {
        *static_cast<std::size_t*>(client) += n;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    // The settings above must be made before this call, which also checks them. FLAC takes at most
    // eight channels, so a recording with more ends here with size 0, and the table shows 0 for
    // it.
    if (FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, &bytes) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        FLAC__stream_encoder_delete(enc);
        return 0;
    }
    const std::size_t n = rec.channels[0].size();
    // FLAC takes samples as 32-bit integers whatever their real width. With 4 channels, sample 2
    // of channel 1 goes to index 2 * 4 + 1 = 9.
    std::vector<FLAC__int32> interleaved(n * channels);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            interleaved[i * channels + c] = rec.channels[c][i];
        }
    }
    FLAC__stream_encoder_process_interleaved(enc, interleaved.data(), static_cast<unsigned>(n));
    // Flushes the last, partly filled block through the callback, so bytes is complete only after
    // this call.
    FLAC__stream_encoder_finish(enc);
    FLAC__stream_encoder_delete(enc);
    return bytes;
}

// Compresses everything again, outside any timing. The units differ by column: vmr works on frames
// of frame_samples, zstd on a whole channel's differences at once, and FLAC on all channels
// together. The zstd sizes are therefore not those of the blocks that Zstd3Decompress unpacks.
void print_sizes() {
    std::printf("\nCompressed size per recording (bytes; percentage of the raw 16-bit samples)\n");
    std::printf("  %-24s %10s %18s %18s %18s %18s\n", "recording", "raw", "vmr v1", "vmr v0",
                "zstd -3 diffs", "FLAC -5");
    for (const auto& rec : recordings()) {
        const double raw = static_cast<double>(raw_bytes(rec));
        const std::size_t v1 = encode_v1(rec).bytes;
        const std::size_t v0 = encode_v0(rec).bytes;
        std::size_t zstd = 0;
        for (const auto& d : rec.diffs) {
            std::vector<char> out(ZSTD_compressBound(d.size() * 2));
            zstd += ZSTD_compress(out.data(), out.size(), d.data(), d.size() * 2, 3);
        }
        const std::size_t flac = flac_size(rec);
        auto cell = [&](std::size_t b) {
            // The four buffers are used in turn because one printf below needs four results alive
            // at once. A fifth call in the same statement would overwrite the first.
            static char text[4][32];
            static int k = 0;
            k = (k + 1) % 4;
            std::snprintf(text[k], sizeof text[k], "%9zu %5.1f%%", b,
                          100.0 * static_cast<double>(b) / raw);
            return text[k];
        };
        std::printf("  %-24s %10zu %18s %18s %18s %18s\n", rec.name.c_str(), raw_bytes(rec),
                    cell(v1), cell(v0), cell(zstd), cell(flac));
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = VMR_EPHYS_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--ephys=", 0) == 0) {
            // The prefix is 8 characters long. If the option is given more than once, the last one
            // wins.
            dir = arg.substr(8);
        }
    }
    load(dir);
    if (recordings().empty()) {
        std::fprintf(stderr, "no recordings found in %s (pass --ephys=DIR)\n", dir.c_str());
        return 1;
    }
    for (const auto& rec : recordings()) {
        // The benchmarks run much later, so they get the address of the element in recordings(),
        // not of anything local to this loop.
        const Recording* r = &rec;
        // The names built here are the keys the ratio tables look up after the run. Changing one
        // without the other makes its ratio line vanish silently.
        benchmark::RegisterBenchmark(("V1Decode/" + rec.name).c_str(), BM_V1Decode, r);
        benchmark::RegisterBenchmark(("Lz4Decompress/" + rec.name).c_str(), BM_Lz4Decompress, r);
        benchmark::RegisterBenchmark(("Lz4DecompressSum/" + rec.name).c_str(), BM_Lz4DecompressSum,
                                     r);
        // The other vector paths this processor has, for comparison with the chosen one.
        for (const vmr_v1_decoder path : vmr_v1_all_decoders) {
            // The chosen path is left out because V1Decode already measures it.
            if (path != vmr_v1_decoder::portable && path != vmr_v1_best_decoder() &&
                vmr_v1_decoder_supported(path)) {
                benchmark::RegisterBenchmark(
                    ("V1Decode_" + std::string(vmr_v1_decoder_name(path)) + "/" + rec.name).c_str(),
                    v1_decode_bench, r, path);
            }
        }
        benchmark::RegisterBenchmark(("V1Encode/" + rec.name).c_str(), BM_V1Encode, r);
        benchmark::RegisterBenchmark(("Zstd1Compress/" + rec.name).c_str(), BM_Zstd1Compress, r);
        benchmark::RegisterBenchmark(("V0Decode/" + rec.name).c_str(), BM_V0Decode, r);
        benchmark::RegisterBenchmark(("Zstd3Decompress/" + rec.name).c_str(), BM_Zstd3Decompress,
                                     r);
    }
    benchmark::RegisterBenchmark("V1PathTrial", BM_V1PathTrial)->Unit(benchmark::kMicrosecond);
    // 1, 2, 4, 8 and every core, as far as the machine has them.
    const auto cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> thread_counts;
    // A count above the number of cores or already listed is dropped: 6 cores give 1, 2, 4, 6 and
    // 8 cores give 1, 2, 4, 8. One thread is always in the list, which the ratios need as their
    // baseline.
    for (const int threads : {1, 2, 4, 8, cores}) {
        if (threads <= cores &&
            std::find(thread_counts.begin(), thread_counts.end(), threads) == thread_counts.end()) {
            thread_counts.push_back(threads);
        }
    }
    for (const int per_frame : {static_cast<int>(frame_samples), static_cast<int>(big_frame)}) {
        for (const int threads : thread_counts) {
            // Wall-clock time is used because the main thread's CPU time would miss work done by
            // the group's other threads. It also adds "/real_time" to the reported name, which the
            // lookup at the end of main spells out.
            benchmark::RegisterBenchmark("V1DecodeFrame", BM_V1DecodeFrame)
                ->Args({per_frame, threads})
                ->ArgNames({"samples", "threads"})
                ->UseRealTime();
        }
    }
    // Takes out the library's own flags and leaves --ephys in argv, where nothing objects to it.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The reporter collects the rates during this call, so the tables below can only be printed
    // after it.
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios (this run; above 1.00x the recording codec is faster; version-1 decode "
                "on the %s path unless named)\n",
                vmr_v1_decoder_name(vmr_v1_best_decoder()));
    for (const auto& rec : recordings()) {
        print_ratio(reporter, "V1Decode/" + rec.name, "Lz4Decompress/" + rec.name);
        print_ratio(reporter, "V1Decode/" + rec.name, "Lz4DecompressSum/" + rec.name);
        for (const vmr_v1_decoder path : vmr_v1_all_decoders) {
            print_ratio(reporter,
                        "V1Decode_" + std::string(vmr_v1_decoder_name(path)) + "/" + rec.name,
                        "Lz4Decompress/" + rec.name);
        }
        print_ratio(reporter, "V1Encode/" + rec.name, "Zstd1Compress/" + rec.name);
        print_ratio(reporter, "V0Decode/" + rec.name, "Zstd3Decompress/" + rec.name);
    }
    // The chosen path beside the fastest path measured, per recording (1.00x: the fastest one).
    std::printf("\nThe chosen path (%s) beside the fastest path measured\n",
                vmr_v1_decoder_name(vmr_v1_best_decoder()));
    for (const auto& rec : recordings()) {
        std::string fastest;
        double fastest_rate = 0;
        for (const vmr_v1_decoder path : vmr_v1_all_decoders) {
            // The chosen path was registered under the plain V1Decode name and the others under
            // names carrying the path, so the key depends on which one this is.
            const std::string name =
                path == vmr_v1_best_decoder()
                    ? "V1Decode/" + rec.name
                    : "V1Decode_" + std::string(vmr_v1_decoder_name(path)) + "/" + rec.name;
            const auto found = reporter.rates.find(name);
            // Paths without a rate are passed over, and on a tie the earlier path is kept.
            if (found != reporter.rates.end() && found->second > fastest_rate) {
                fastest = name;
                fastest_rate = found->second;
            }
        }
        if (!fastest.empty()) {
            // A ratio of 0.80x means the chosen path reached 80% of the best rate, for example 8e9
            // against 10e9 bytes per second.
            print_ratio(reporter, "V1Decode/" + rec.name, fastest);
        }
    }
    for (const int per_frame : {static_cast<int>(frame_samples), static_cast<int>(big_frame)}) {
        // These strings must match the names the library builds from the arguments, their labels
        // and the real-time suffix, such as V1DecodeFrame/samples:16384/threads:1/real_time.
        const std::string one =
            "V1DecodeFrame/samples:" + std::to_string(per_frame) + "/threads:1/real_time";
        for (const int threads : thread_counts) {
            // One thread is the baseline itself, so only larger groups are set against it, at the
            // same frame size.
            if (threads > 1) {
                print_ratio(reporter,
                            "V1DecodeFrame/samples:" + std::to_string(per_frame) +
                                "/threads:" + std::to_string(threads) + "/real_time",
                            one);
            }
        }
    }
    print_sizes();
    benchmark::Shutdown();
    return 0;
}
