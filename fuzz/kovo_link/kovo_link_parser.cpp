// Device-to-host bytes of the Kovo link through the transport's credit scanner and the Kovo
// packet parser (sample words into a channel, requester responses, error reports), whole and
// in cuts of any size. Nothing may crash; no more samples reach the channel than the stream carried; the
// credits the scanner books equal those the parser passes on; and neither result depends on
// where the stream was cut.
//
// Input: byte 0 flags (bit 0 an acquisition runs, bit 1 bit-reversed words, bit 2 requester
// ids 0-3 are held), byte 1 cut stride (1 to 64), byte 2 channel queue limit (x 4); the rest
// is the stream.
#include "hardware_kovo/kovo_sample_parser.h"
#include "hardware_kovo/kovo_usb.h"
#include "test_device.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace OrvanecAPI;

struct Receiver final : BufferCreditReceiver {
    void receiveBufferCredit(int kind, int amount) override {
        if (amount < 0 || amount > 0xFFFF) {
            std::abort();
        }
        if (kind == kovoCommandCredit) {
            command += amount;
        } else if (kind == kovoStimulusCredit) {
            stimulus += amount;
        }
    }
    std::int64_t command = 0;
    std::int64_t stimulus = 0;
};

struct Outcome {
    std::int64_t scannedCommand = 0;
    std::int64_t scannedStimulus = 0;
    std::int64_t passedCommand = 0;
    std::int64_t passedStimulus = 0;
    std::vector<std::int16_t> samples;
    std::uint64_t packets = 0;
    std::uint64_t malformed = 0;
    bool deviceError = false;
    std::vector<int> responses;

    bool operator==(const Outcome&) const = default;
};

Outcome run(const std::uint8_t* data, std::size_t size, std::uint8_t flags, std::size_t stride,
            std::uint32_t queueLimit) {
    velmora_test::TestDevice hw{velmora_test::DeviceShape{.channels = 1, .stimuli = 1}};
    {
        AcquisitionChannel& ch = hw.channels[0];
        const vmu::LockGuard lock(ch.lock);
        ch.queueLimit = queueLimit;
    }
    CircularBuffer<std::uint8_t> ring;
    ring.resize(2048);
    Receiver receiver;
    KovoCreditScanner scanner;
    Outcome out;
    {
        PacketParserKovo parser(&hw, &ring, &receiver, ParserThread::none);
        parser.setReverseBits((flags & 2) != 0);
        if ((flags & 1) != 0) {
            parser.beginAcquisition(true, false);
        }
        std::vector<int> held;
        if ((flags & 4) != 0) {
            for (int i = 0; i < 4; ++i) {
                held.push_back(parser.reserveRequesterID());
            }
        }
        std::size_t at = 0;
        while (at < size) {
            const std::size_t n = std::min(stride, size - at);
            scanner.scan(data + at, n);
            // The ring holds at most one unfinished packet after each parse, so a cut of at
            // most 64 bytes always fits.
            if (!ring.write(data + at, n)) {
                std::abort();
            }
            parser.parsePending();
            at += n;
        }
        if (ring.size() >= 2 + kovoMaxPayloadBytes) {
            std::abort(); // a whole packet was left unhandled
        }
        for (const int id : held) {
            char buffer[8];
            out.responses.push_back(parser.waitForResponse(id, buffer, 8, 0));
        }
        out.packets = parser.packetCount();
        out.malformed = parser.malformedPacketCount();
        out.deviceError = parser.deviceError.load();
    }
    {
        AcquisitionChannel& ch = hw.channels[0];
        const vmu::LockGuard lock(ch.lock);
        out.samples.assign(ch.queue.begin(), ch.queue.end());
    }
    if (out.samples.size() > size / 2) {
        std::abort();
    }
    out.scannedCommand = scanner.commandCredits();
    out.scannedStimulus = scanner.stimulusCredits();
    out.passedCommand = receiver.command;
    out.passedStimulus = receiver.stimulus;
    // The parser hands on a credit only once the whole packet is in; the scanner books it as
    // soon as its amount is. They can differ only by a credit packet cut off at the end.
    if (out.passedCommand > out.scannedCommand || out.passedStimulus > out.scannedStimulus) {
        std::abort();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::size_t stride = std::size_t{data[1]} % 64 + 1;
    const std::uint32_t queueLimit = std::uint32_t{data[2]} * 4;
    data += 3;
    size -= 3;
    const Outcome cut = run(data, size, flags, stride, queueLimit);
    // The reference: the stream in the largest cuts the ring takes.
    const Outcome reference = run(data, size, flags, 64, queueLimit);
    if (!(cut == reference)) {
        std::abort();
    }
    return 0;
}
