// Templates replaced while a delivering thread subtracts them: the sample path reads the
// template for every sample, so a template swapped outside the channel's lock would be freed
// under the reader (AddressSanitizer and ThreadSanitizer see it).
#include "test_device.h"

#include "velmoraamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using velmora_test::TestDevice;

TEST(TemplateSwap, ReplacedWhileTheSamplePathSubtractsIt) {
    TestDevice d;
    {
        const vmu::LockGuard lock(d.stimulusChannelsMutex);
        d.stimulusChannels.assign(static_cast<std::size_t>(d.hwProps.nstimuli) + 1, {});
        d.stimulusChannels[0].insert(0);
    }
    OrvanecAPI::AcquisitionChannel* ch = d.getQueue(0);
    {
        const vmu::LockGuard lock(ch->lock);
        ch->artifactEnabled = true;
        ch->useInternalQueue = true;
        ch->lastStep = 0.01;
    }
    std::atomic<bool> stop{false};
    std::thread deliverer([&] {
        const std::vector<std::int16_t> words(64, 100);
        while (!stop.load()) {
            const vmu::LockGuard lock(ch->lock);
            // Every batch is the start of a level change, so each word reads the template.
            ch->segmentSample = 0;
            ch->pushSamples(words.data(), words.size());
            ch->internalQueue.clear();
        }
    });

    std::vector<double> small(1, 1e-9);
    std::vector<double> large(4096, 2e-9);
    std::vector<std::vector<double>> pulses(static_cast<std::size_t>(d.hwProps.nchans),
                                            std::vector<double>(300, 50.0));
    for (int i = 0; i < 300; ++i) {
        const auto& t = i % 2 == 0 ? large : small;
        d.autoArtifactSet(0, t.data(), static_cast<int>(t.size()));
        d.autoArtifactUpdateHelper(&pulses, 300 - i % 7, 0.01, 0);
    }
    d.autoArtifactSet(0, large.data(), 17);
    stop = true;
    deliverer.join();

    EXPECT_EQ(d.autoArtifactGetSize(0), 17);
}

} // namespace
