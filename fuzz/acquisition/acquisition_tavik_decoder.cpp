// Tavik block decoder: any block length, slot count and queue limit, on arbitrary bytes, whole
// and cut. Nothing may crash, samples reach only channels in range and fit 12 bits, and the
// samples do not depend on where the stream was cut.
//
// Input: byte 0 block length (mod 32), byte 1 slot count (mod 20), byte 2 queue limit, byte 3
// cut stride (2 to 64, even); the rest is the stream.
#include "acquisition/block_decoder_tavik.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace OrvanecAPI;

class Channel : public TavikChannelTarget {
public:
    bool queueOverflow() override { return overflow; }
    void setQueueOverflow() override { overflow = true; }
    std::size_t queuedSamples() override { return samples.size(); }
    std::int16_t lastRawSample() override { return samples.empty() ? -1 : samples.back(); }
    void pushSample(std::int16_t s) override {
        if (s < 0 || s > 0x0FFF) {
            std::abort();
        }
        samples.push_back(s);
    }
    bool overflow = false;
    std::vector<std::int16_t> samples;
};

class Sink : public TavikSink {
public:
    int mapChannel(int value) override { return value % 5 == 4 ? -1 : value % 5; }
    int channelCount() override { return 3; }
    void channelMarker(int channel) override {
        if (channel < 0 || channel >= 3) {
            std::abort();
        }
    }
    void flushChannel(int channel, TavikFlush& flush) override {
        if (channel < 0 || channel >= 3) {
            std::abort();
        }
        flush.expandInto(channels[channel]);
    }
    Channel channels[3];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    TavikStreamConfig config{data[0] % 32U, data[1] % 20U, data[2]};
    const std::size_t stride = 2U * (data[3] % 32U) + 2U;
    const unsigned char* stream = data + 4;
    const std::size_t n = size - 4;

    TavikBlockDecoder whole;
    whole.prepare(config);
    Sink a;
    const unsigned char* stop = whole.decode(stream, n, a);
    if (stop < stream || stop > stream + n) {
        std::abort();
    }

    // Words and blocks start at even offsets, so even cuts never split a word.
    TavikBlockDecoder cut;
    cut.prepare(config);
    Sink b;
    for (std::size_t at = 0; at < n; at += stride) {
        cut.decode(stream + at, std::min(stride, n - at), b);
    }
    for (int c = 0; c < 3; ++c) {
        if (a.channels[c].samples != b.channels[c].samples ||
            a.channels[c].overflow != b.channels[c].overflow) {
            std::abort();
        }
    }
    return 0;
}
