// FPGA frame decoder: any layout row, channel count, samples per frame, flags and cuts, on
// arbitrary bytes. Nothing may crash, a word may reach only a channel in [0, count), and the
// words and events must not depend on where the stream was cut.
//
// Input: byte 0 layout row, byte 1 channel count - 1 (mod 16), byte 2 samples per frame - 1
// (mod 8), byte 3 flags (bit 0 all stimuli first, bit 1 continuous, bit 2 software status,
// bit 3 a mapping that leaves positions out), byte 4 cut stride (mod 64); the rest is the
// stream.
#include "acquisition/frame_decoder_fpga.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace {

using namespace OrvanecAPI;

class Sink : public FrameSink {
public:
    Sink(int channels, bool sparse, bool software)
        : channels_(channels), sparse_(sparse), software_(software),
          words(static_cast<std::size_t>(channels)) {}
    int mapChannel(int position) override {
        return sparse_ && position % 3 == 2 ? channels_ + position : (position * 7) % channels_;
    }
    bool hasSoftwareStimulusStatus() override { return software_; }
    std::uint32_t takeSoftwareStimulusStatus() override { return 0x12345; }
    void push(int channel, std::int16_t word) override {
        if (channel < 0 || channel >= channels_) {
            std::abort();
        }
        words[static_cast<std::size_t>(channel)].push_back(word);
    }
    void endFrame(std::uint16_t status) override { events.push_back(0x10000U | status); }
    void finish() override {}
    void acquireEvents(bool started) override { events.push_back(0x20000U | (started ? 1U : 0U)); }
    void stimulusEvents(std::uint16_t status, std::uint64_t total) override {
        if (status != 0) {
            events.push_back(0x30000U | status);
            events.push_back(static_cast<std::uint32_t>(total));
        }
    }
    void streamEnded() override { events.push_back(0x40000U); }

private:
    int channels_;
    bool sparse_;
    bool software_;

public:
    std::vector<std::vector<std::int16_t>> words;
    std::vector<std::uint32_t> events;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    const FrameLayout& row = frameLayouts[data[0] % std::size(frameLayouts)];
    FrameStreamConfig config;
    config.model = row.model;
    config.channelCount = data[1] % 16 + 1;
    config.samplesPerFrame = data[2] % 8U + 1U;
    config.hasHeader = row.hasHeader;
    config.headerBytes = row.headerBytes;
    config.allStimuliFirst = (data[3] & 1) != 0;
    config.continuous = (data[3] & 2) != 0;
    const bool software = (data[3] & 4) != 0;
    const bool sparse = (data[3] & 8) != 0;
    const std::size_t stride = 2U * (data[4] % 32U) + 2U;
    const unsigned char* stream = data + 5;
    const std::size_t n = (size - 5) & ~std::size_t{1};

    FpgaFrameDecoder whole;
    if (whole.prepare(config) != VELMORA_ERR_OK) {
        std::abort();
    }
    Sink a(config.channelCount, sparse, software);
    const unsigned char* stop = whole.decode(stream, n, a);
    if (stop < stream || stop > stream + n) {
        std::abort();
    }

    FpgaFrameDecoder cut;
    cut.prepare(config);
    Sink b(config.channelCount, sparse, software);
    for (std::size_t at = 0; at < n && !cut.streamEnded(); at += stride) {
        cut.decode(stream + at, std::min(stride, n - at), b);
    }
    if (a.words != b.words || a.events != b.events || whole.totalSamples() != cut.totalSamples()) {
        std::abort();
    }
    return 0;
}
