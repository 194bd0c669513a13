#include "vmr/vmr_v1.h"

#include <algorithm>
#include <immintrin.h>
#include <array>
#include <cstring>
#include <thread>
#include <utility>

namespace OrvanecAPI {

namespace {

__extension__ typedef unsigned __int128 u128;

inline unsigned bit_length(std::uint32_t x) {
    return x == 0 ? 0u : 32u - static_cast<unsigned>(__builtin_clz(x));
}

// The difference cur - prev modulo 2^b, as a b-bit two's-complement number.
inline std::int32_t difference(std::int16_t cur, std::int16_t prev, unsigned shift) {
    const std::uint32_t d = static_cast<std::uint32_t>(cur - prev) << shift;
    return static_cast<std::int32_t>(d) >> shift;
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

// Bytes a group decoder reads from the start of a group of width W: the 4-byte window of
// the last difference.
constexpr std::size_t group_read_span(unsigned w) { return ((7 * w) >> 3) + 4; }

// Eight differences of width W from p, added to prev; writes eight samples.
template <unsigned W>
inline void unpack_group(const std::uint8_t* p, std::int16_t* out, std::uint16_t& prev) {
    std::uint16_t s = prev;
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned bit = j * W;
        const std::uint32_t window = load_be32(p + (bit >> 3)) << (bit & 7);
        s = static_cast<std::uint16_t>(s + (static_cast<std::int32_t>(window) >> (32 - W)));
        out[j] = static_cast<std::int16_t>(s);
    }
    prev = s;
}

// count (<= 8) differences of width w from a group whose bytes may end at `end`.
inline void unpack_group_tail(const std::uint8_t* p, const std::uint8_t* end, unsigned w,
                              unsigned count, std::int16_t* out, std::uint16_t& prev) {
    std::uint8_t tmp[24] = {};
    std::memcpy(tmp, p, std::min<std::size_t>(w, static_cast<std::size_t>(end - p)));
    std::uint16_t s = prev;
    for (unsigned j = 0; j < count; ++j) {
        const unsigned bit = j * w;
        const std::uint32_t window = load_be32(tmp + (bit >> 3)) << (bit & 7);
        s = static_cast<std::uint16_t>(s + (static_cast<std::int32_t>(window) >> (32 - w)));
        out[j] = static_cast<std::int16_t>(s);
    }
    prev = s;
}

// One run of `groups` groups of width W; `left` differences remain in the block.
template <unsigned W>
void unpack_run(const std::uint8_t*& p, const std::uint8_t* end, unsigned groups,
                std::uint32_t& left, std::int16_t*& out, std::uint16_t& prev) {
    for (unsigned g = 0; g < groups; ++g) {
        if (left >= 8 && static_cast<std::size_t>(end - p) >= group_read_span(W)) {
            unpack_group<W>(p, out, prev);
            out += 8;
            left -= 8;
        } else {
            const unsigned count = std::min<std::uint32_t>(left, 8);
            unpack_group_tail(p, end, W, count, out, prev);
            out += count;
            left -= count;
        }
        p += W;
    }
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Packs eight differences at w bits each, most significant bit first, into w bytes at p.
// Writes 16 bytes; those past the w bytes are zero and are overwritten by what follows.
inline void pack_group(const std::int32_t* d, unsigned w, std::uint8_t* p) {
    if (w == 0) {
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
    if (w <= 8) {
        std::uint64_t acc = 0;
        for (unsigned j = 0; j < 8; ++j) {
            acc |= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(d[j])) & mask)
                   << (64 - w * (j + 1));
        }
        store_be64(p, acc);
        store_be64(p + 8, 0);
        return;
    }
    u128 acc = 0;
    for (unsigned j = 0; j < 8; ++j) {
        acc |= static_cast<u128>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(d[j])) & mask)
               << (128 - w * (j + 1));
    }
    store_be64(p, static_cast<std::uint64_t>(acc >> 64));
    store_be64(p + 8, static_cast<std::uint64_t>(acc));
}

// ---- SSE4.1 group decoder -----------------------------------------------------------------
// One shuffle gathers each difference's bytes into a lane, a multiply shifts its first bit to
// the lane's top, an arithmetic shift sign-extends it; a prefix sum in 16-bit lanes (which
// wraps like the format's arithmetic) turns the eight differences into samples. Widths up to 9
// fit 16-bit lanes; wider ones go through two vectors of 32-bit lanes.

template <unsigned W>
struct group_tables {
    std::uint8_t shuffle16[16] = {};    // widths up to 9: lane j <- bytes bo + 1, bo
    std::uint16_t multiply16[8] = {};   // 1 << (bit offset of difference j within its byte)
    std::uint8_t shuffle32[2][16] = {}; // wider: lane j <- bytes bo + 3 .. bo (0x80: zero)
    std::uint32_t multiply32[2][4] = {};
};

template <unsigned W>
constexpr group_tables<W> make_group_tables() {
    group_tables<W> t;
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned bo = (j * W) >> 3;
        const unsigned r = (j * W) & 7;
        t.shuffle16[2 * j] = static_cast<std::uint8_t>(W <= 9 ? bo + 1 : 0x80);
        t.shuffle16[2 * j + 1] = static_cast<std::uint8_t>(W <= 9 ? bo : 0x80);
        t.multiply16[j] = static_cast<std::uint16_t>(1u << r);
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned index = bo + 3 - k;
            t.shuffle32[j / 4][4 * (j % 4) + k] = static_cast<std::uint8_t>(index < 16 ? index : 0x80);
        }
        t.multiply32[j / 4][j % 4] = 1u << r;
    }
    return t;
}

template <unsigned W>
inline constexpr group_tables<W> tables = make_group_tables<W>();

// Decodes one full group of width W into 8 samples following carry (the previous sample in
// every lane); returns the new carry. Reads 16 bytes from p.
template <unsigned W>
__attribute__((target("sse4.1"), always_inline)) inline __m128i sse_group(const std::uint8_t* p,
                                                                           __m128i carry,
                                                                           std::int16_t* out) {
    const auto load = [](const void* a) { return _mm_loadu_si128(static_cast<const __m128i*>(a)); };
    const __m128i raw = load(p);
    __m128i v;
    if constexpr (W <= 9) {
        v = _mm_shuffle_epi8(raw, load(tables<W>.shuffle16));
        v = _mm_mullo_epi16(v, load(tables<W>.multiply16));
        v = _mm_srai_epi16(v, 16 - W);
    } else {
        __m128i a = _mm_shuffle_epi8(raw, load(tables<W>.shuffle32[0]));
        __m128i b = _mm_shuffle_epi8(raw, load(tables<W>.shuffle32[1]));
        a = _mm_srai_epi32(_mm_mullo_epi32(a, load(tables<W>.multiply32[0])), 32 - W);
        b = _mm_srai_epi32(_mm_mullo_epi32(b, load(tables<W>.multiply32[1])), 32 - W);
        const __m128i low_halves =
            _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
        v = _mm_unpacklo_epi64(_mm_shuffle_epi8(a, low_halves), _mm_shuffle_epi8(b, low_halves));
    }
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi16(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    return _mm_shuffle_epi8(v, _mm_set1_epi16(0x0F0E));
}

template <unsigned W>
__attribute__((target("sse4.1"), always_inline)) inline __m128i sse_groups(const std::uint8_t*& p,
                                                                            unsigned n,
                                                                            __m128i carry,
                                                                            std::int16_t*& out) {
    for (unsigned i = 0; i < n; ++i) {
        carry = sse_group<W>(p, carry, out);
        p += W;
        out += 8;
    }
    return carry;
}

using run_decoder = void (*)(const std::uint8_t*&, const std::uint8_t*, unsigned,
                             std::uint32_t&, std::int16_t*&, std::uint16_t&);

template <unsigned... W>
constexpr auto make_run_decoders(std::integer_sequence<unsigned, W...>) {
    return std::array<run_decoder, sizeof...(W)>{{&unpack_run<W + 1>...}};
}

constexpr auto run_decoders = make_run_decoders(std::make_integer_sequence<unsigned, 16>{});

// The runs of a validated block, groups decoded eight samples at a time in vector registers;
// the previous sample travels between runs in a register. Groups too near the block's end
// for a 16-byte load, and the short last group, go through the scalar decoders.
__attribute__((target("sse4.1"))) void decode_runs_sse(const std::uint8_t* block,
                                                       std::size_t size, std::size_t header,
                                                       unsigned runs, std::uint32_t m,
                                                       std::int16_t* out) {
    const std::uint8_t* p = block + header;
    const std::uint8_t* end = block + size;
    std::uint32_t left = m - 1;
    std::int16_t* o = out + 1;
    __m128i carry = _mm_set1_epi16(static_cast<short>(vmr_load_be16(block)));
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned count = block[3 + 2 * r] + 1u;
        const unsigned w = block[4 + 2 * r];
        unsigned n = std::min<unsigned>(count, left / 8);
        if (w == 0) {
            for (unsigned i = 0; i < n; ++i) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), carry);
                o += 8;
            }
        } else {
            const std::size_t room = static_cast<std::size_t>(end - p);
            n = room < 16 ? 0u : std::min<unsigned>(n, static_cast<unsigned>((room - 16) / w + 1));
            switch (w) {
#define VMR_SSE_CASE(W)                                                                        \
    case W:                                                                                    \
        carry = sse_groups<W>(p, n, carry, o);                                                 \
        break;
                VMR_SSE_CASE(1) VMR_SSE_CASE(2) VMR_SSE_CASE(3) VMR_SSE_CASE(4)
                VMR_SSE_CASE(5) VMR_SSE_CASE(6) VMR_SSE_CASE(7) VMR_SSE_CASE(8)
                VMR_SSE_CASE(9) VMR_SSE_CASE(10) VMR_SSE_CASE(11) VMR_SSE_CASE(12)
                VMR_SSE_CASE(13) VMR_SSE_CASE(14) VMR_SSE_CASE(15) VMR_SSE_CASE(16)
#undef VMR_SSE_CASE
            default:
                break;
            }
        }
        left -= 8 * n;
        if (n < count && left > 0) {
            auto prev = static_cast<std::uint16_t>(_mm_extract_epi16(carry, 0));
            if (w == 0) {
                const std::uint32_t k = std::min<std::uint32_t>(left, 8 * (count - n));
                std::fill(o, o + k, static_cast<std::int16_t>(prev));
                o += k;
                left -= k;
            } else {
                run_decoders[w - 1](p, end, count - n, left, o, prev);
            }
            carry = _mm_set1_epi16(static_cast<short>(prev));
        }
    }
}

bool sse_available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") != 0;
}

std::atomic<bool> use_sse{sse_available()};

} // namespace

bool vmr_v1_vector_decoding(bool enable) {
    use_sse.store(enable && sse_available());
    return use_sse.load();
}

unsigned vmr_v1_bits_needed(std::int32_t v) {
    if (v == 0) {
        return 0;
    }
    const std::uint32_t magnitude = static_cast<std::uint32_t>(v ^ (v >> 31));
    return bit_length(magnitude) + 1;
}

std::size_t vmr_v1_encode_block(unsigned b, const std::int16_t* s, std::uint32_t m,
                                std::uint8_t* out) {
    vmr_store_be16(out, static_cast<std::uint16_t>(s[0]));
    if (m <= 1) {
        return 2;
    }
    const unsigned shift = 32 - b;
    const std::uint32_t diffs = m - 1;
    const unsigned groups = (m + 6) / 8;

    std::int32_t d[vmr_v1_block_samples + 8];
    std::uint8_t widths[128];
    for (std::uint32_t i = 0; i < diffs; ++i) {
        d[i] = difference(s[i + 1], s[i], shift);
    }
    for (unsigned g = 0; g < groups; ++g) {
        const std::uint32_t first = 8 * g;
        const std::uint32_t count = std::min<std::uint32_t>(8, diffs - first);
        std::uint32_t magnitude = 0;
        std::uint32_t any = 0;
        for (std::uint32_t j = 0; j < count; ++j) {
            const std::int32_t v = d[first + j];
            magnitude |= static_cast<std::uint32_t>(v ^ (v >> 31));
            any |= static_cast<std::uint32_t>(v);
        }
        widths[g] = static_cast<std::uint8_t>(any == 0 ? 0 : bit_length(magnitude) + 1);
    }

    // Runs: equal widths of neighbouring groups, at most 256 groups each.
    unsigned runs = 0;
    for (unsigned g = 0; g < groups;) {
        unsigned length = 1;
        while (g + length < groups && widths[g + length] == widths[g] && length < 256) {
            ++length;
        }
        out[3 + 2 * runs] = static_cast<std::uint8_t>(length - 1);
        out[4 + 2 * runs] = widths[g];
        ++runs;
        g += length;
    }
    out[2] = static_cast<std::uint8_t>(runs - 1);

    // The short last group is padded with zero differences.
    for (std::uint32_t i = diffs; i < 8 * groups; ++i) {
        d[i] = 0;
    }
    std::uint8_t* p = out + 3 + 2 * runs;
    for (unsigned g = 0; g < groups; ++g) {
        const unsigned w = widths[g];
        pack_group(d + 8 * g, w, p);
        p += w;
    }
    return static_cast<std::size_t>(p - out);
}

void vmr_v1_encode(unsigned b, const std::int16_t* samples, std::uint32_t n,
                   std::vector<std::uint8_t>& out) {
    const std::uint32_t blocks = vmr_v1_block_count(n);
    const std::size_t table = out.size();
    // Room for the largest blocks and the 16 bytes a group store may write past its end.
    out.resize(table + 2 * static_cast<std::size_t>(blocks) +
               static_cast<std::size_t>(blocks) * vmr_v1_max_block_bytes + 16);
    std::size_t at = table + 2 * static_cast<std::size_t>(blocks);
    for (std::uint32_t k = 0; k < blocks; ++k) {
        const std::uint32_t first = k * vmr_v1_block_samples;
        const std::uint32_t m = std::min(vmr_v1_block_samples, n - first);
        const std::size_t size = vmr_v1_encode_block(b, samples + first, m, out.data() + at);
        vmr_store_be16(out.data() + table + 2 * k, static_cast<std::uint16_t>(size));
        at += size;
    }
    out.resize(at);
}

bool vmr_v1_decode_block(const std::uint8_t* block, std::size_t size, std::int16_t* out,
                         std::uint32_t m) {
    if (size < 2 || m == 0) {
        return false;
    }
    std::uint16_t prev = vmr_load_be16(block);
    out[0] = static_cast<std::int16_t>(prev);
    if (m == 1) {
        return size == 2;
    }
    if (size < 5) {
        return false;
    }
    const unsigned runs = block[2] + 1u;
    const std::size_t header = 3 + 2 * static_cast<std::size_t>(runs);
    if (header > size) {
        return false;
    }
    // The run table must cover exactly the block's groups and its data exactly the bytes
    // after the header; then no group can reach outside the block.
    const unsigned groups = (m + 6) / 8;
    unsigned covered = 0;
    std::size_t data = 0;
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned count = block[3 + 2 * r] + 1u;
        const unsigned w = block[4 + 2 * r];
        if (w > 16) {
            return false;
        }
        covered += count;
        data += static_cast<std::size_t>(count) * w;
    }
    if (covered != groups || header + data != size) {
        return false;
    }

    if (use_sse.load(std::memory_order_relaxed)) {
        decode_runs_sse(block, size, header, runs, m, out);
        return true;
    }
    const std::uint8_t* p = block + header;
    const std::uint8_t* end = block + size;
    std::uint32_t left = m - 1;
    std::int16_t* o = out + 1;
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned count = block[3 + 2 * r] + 1u;
        const unsigned w = block[4 + 2 * r];
        if (w == 0) {
            const std::uint32_t n = std::min<std::uint32_t>(left, 8 * count);
            std::fill(o, o + n, static_cast<std::int16_t>(prev));
            o += n;
            left -= n;
        } else {
            run_decoders[w - 1](p, end, count, left, o, prev);
        }
    }
    return true;
}

bool vmr_v1_block_offsets(const std::uint8_t* data, std::size_t size, std::uint32_t n,
                          std::uint32_t* offsets) {
    const std::uint32_t blocks = vmr_v1_block_count(n);
    if (size < 2 * static_cast<std::size_t>(blocks) || size > 0xFFFFFFFFu) {
        return false;
    }
    std::uint64_t at = 2 * static_cast<std::uint64_t>(blocks);
    offsets[0] = static_cast<std::uint32_t>(at);
    for (std::uint32_t k = 0; k < blocks; ++k) {
        at += vmr_load_be16(data + 2 * static_cast<std::size_t>(k));
        if (at > size) {
            return false;
        }
        offsets[k + 1] = static_cast<std::uint32_t>(at);
    }
    return at == size;
}

bool vmr_v1_decode_blocks(std::uint32_t first, std::uint32_t end, const std::uint8_t* data,
                          std::int16_t* out, std::uint32_t n, const std::uint32_t* offsets) {
    bool ok = true;
    for (std::uint32_t k = first; k < end; ++k) {
        const std::uint32_t start = k * vmr_v1_block_samples;
        const std::uint32_t m = std::min(vmr_v1_block_samples, n - start);
        ok = vmr_v1_decode_block(data + offsets[k], offsets[k + 1] - offsets[k], out + start,
                                 m) &&
             ok;
    }
    return ok;
}

// ---- Thread group -----------------------------------------------------------------------

vmr_v1_thread_group::vmr_v1_thread_group(unsigned threads) {
    if (threads == 0) {
        threads = std::thread::hardware_concurrency();
    }
    size_ = std::max(1u, threads);
    for (unsigned i = 1; i < size_; ++i) {
        threads_.create_thread([this] { worker(); });
    }
}

vmr_v1_thread_group::~vmr_v1_thread_group() {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    threads_.join_all();
}

void vmr_v1_thread_group::take_tasks() {
    for (;;) {
        const unsigned i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= tasks_) {
            return;
        }
        task_(context_, i);
    }
}

namespace {
// Polls of a worker between jobs before it sleeps (about 50 microseconds).
constexpr int spin_polls = 20000;

inline void cpu_relax() { __builtin_ia32_pause(); }
} // namespace

void vmr_v1_thread_group::worker() {
    std::uint64_t seen = 0;
    for (;;) {
        bool ready = false;
        for (int i = 0; i < spin_polls && !ready; ++i) {
            ready = generation_.load(std::memory_order_acquire) != seen ||
                    stop_.load(std::memory_order_relaxed);
            if (!ready) {
                cpu_relax();
            }
        }
        if (!ready) {
            boost::unique_lock<boost::mutex> lock(mutex_);
            while (!stop_.load() && generation_.load(std::memory_order_acquire) == seen) {
                wake_.wait(lock);
            }
        }
        if (stop_.load()) {
            return;
        }
        seen = generation_.load(std::memory_order_acquire);
        take_tasks();
        busy_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void vmr_v1_thread_group::run(unsigned tasks, void (*task)(void*, unsigned), void* context) {
    if (tasks == 0) {
        return;
    }
    boost::lock_guard<boost::mutex> serial(run_mutex_);
    if (size_ == 1 || tasks == 1) {
        for (unsigned i = 0; i < tasks; ++i) {
            task(context, i);
        }
        return;
    }
    task_ = task;
    context_ = context;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    busy_.store(size_ - 1, std::memory_order_relaxed);
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    take_tasks();
    // Every task is taken; the others finish theirs, which are short.
    for (unsigned polls = 0; busy_.load(std::memory_order_acquire) != 0; ++polls) {
        if (polls < 1000) {
            cpu_relax();
        } else {
            boost::this_thread::yield();
        }
    }
}

// ---- Frame decoding ---------------------------------------------------------------------

namespace {

struct decode_job {
    const std::uint8_t* data;
    std::int16_t* out;
    std::uint32_t n;
    const std::uint32_t* offsets;
    std::uint32_t blocks;
    unsigned tasks;
    std::atomic<bool> failed{false};
};

void decode_task(void* context, unsigned i) {
    auto* job = static_cast<decode_job*>(context);
    const auto first = static_cast<std::uint32_t>(std::uint64_t{job->blocks} * i / job->tasks);
    const auto end = static_cast<std::uint32_t>(std::uint64_t{job->blocks} * (i + 1) / job->tasks);
    if (!vmr_v1_decode_blocks(first, end, job->data, job->out, job->n, job->offsets)) {
        job->failed.store(true, std::memory_order_relaxed);
    }
}

} // namespace

bool vmr_v1_decode(const std::uint8_t* data, std::size_t size, std::uint32_t n,
                   std::int16_t* out, vmr_v1_thread_group* group) {
    const std::uint32_t blocks = vmr_v1_block_count(n);
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(blocks) + 1);
    if (!vmr_v1_block_offsets(data, size, n, offsets.data())) {
        return false;
    }
    unsigned tasks = 1;
    if (group != nullptr && group->size() > 1 && blocks >= vmr_v1_min_group_blocks) {
        tasks = (blocks + vmr_v1_blocks_per_task - 1) / vmr_v1_blocks_per_task;
    }
    if (tasks <= 1) {
        return vmr_v1_decode_blocks(0, blocks, data, out, n, offsets.data());
    }
    decode_job job{data, out, n, offsets.data(), blocks, tasks};
    group->run(tasks, &decode_task, &job);
    return !job.failed.load(std::memory_order_relaxed);
}

// ---- Frame ------------------------------------------------------------------------------

bool vmr_v1_frame::decode(const std::uint8_t* data, std::size_t size, std::uint32_t n) {
    // Every block takes 2 bytes in the size table and 2 at least itself, so fewer bytes
    // cannot hold n samples: refused before a buffer of n samples is made.
    if (size < 4 * static_cast<std::size_t>(vmr_v1_block_count(n))) {
        samples.clear();
        return false;
    }
    samples.resize(n);
    const bool ok = n == 0 ? size == 0 : vmr_v1_decode(data, size, n, samples.data(), group_);
    if (!ok) {
        samples.clear();
    }
    return ok;
}

void vmr_v1_frame::encode() {
    encoded_bytes_.clear();
    const unsigned b = header != nullptr ? header->bits_per_sample : 16u;
    vmr_v1_encode(b, samples.data(), static_cast<std::uint32_t>(samples.size()),
                  encoded_bytes_);
    mark_encoded();
}

bool vmr_v1_frame::write(vmu::file_handle file) const {
    return vmu::file_write(file, encoded_bytes_.data(), encoded_bytes_.size());
}

void vmr_v1_frame::append_encoded(std::vector<std::uint8_t>& out) const {
    out.insert(out.end(), encoded_bytes_.begin(), encoded_bytes_.end());
}

} // namespace OrvanecAPI
